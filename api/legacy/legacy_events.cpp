// The events through which the legacy calls connect endpoint triggers,
// event flags and timers to an event flag.
//
// Ownership: such an event belongs to the legacy interface and is referred
// to only by the one source it was made for. It is deleted when a later
// connection replaces it, or when its source is really deleted, and only
// after the source can no longer be signalling it; while another holder
// keeps a shared source, it stays with that source.
#include "api/legacy/legacy_internal.hpp"
#include "core/objects/zu_event_internal.hpp"

namespace qor_internal {

ZU_Event_Type make_legacy_event(const char *name, ZU_Event_Flag_Type flag, uint32_t mask) {
  ZU_Status status = ZU_Status_SUCCESS;
  ZU_Event_Type event = ZU_Event_Create_Dynamic(name, 1, 1, 0, &status);
  if (event == nullptr) return nullptr;
  set_event_maker(event, EventMaker::kLegacyInterface);
  if (ZU_Event_Set_Event_Flag_Notification(event, flag, mask) != ZU_Status_SUCCESS ||
      ZU_Event_Enable(event) != ZU_Status_SUCCESS) {
    ZU_Event_Delete(event);
    return nullptr;
  }
  return event;
}

bool made_by_legacy(ZU_Event_Type event) {
  return event_maker(event) == EventMaker::kLegacyInterface;
}

bool retire_legacy_event(ZU_Event_Type event, bool quiet) {
  if (event == nullptr || !quiet || !made_by_legacy(event)) return true;
  return ZU_Event_Delete(event) == ZU_Status_SUCCESS;
}

}  // namespace qor_internal
