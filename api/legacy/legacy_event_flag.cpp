// The legacy event-flag calls.
#include "api/legacy/legacy_internal.hpp"
#include "core/objects/zu_event_internal.hpp"

using namespace qor_internal;

namespace {

// Folds every status but success into one code. A caller that reports some status separately, as
// event_flag_Wait does with a timeout, must test for it before coming here.
int32_t flag_result(ZU_Status status) {
  return status == ZU_Status_SUCCESS ? LEGACY_SUCCESS : LEGACY_EVENT_FLAG_FAILED;
}

}  // namespace

extern "C" {

QOR_API int32_t event_flag_Create(ZU_Event_Flag_Type *flag) {
  return event_flag_Create_Named(flag, "");
}

QOR_API int32_t event_flag_Create_Named(ZU_Event_Flag_Type *flag, const char *name) {
  // The handle is written through `flag`, so a null pointer is refused before anything is created.
  if (flag == nullptr) return LEGACY_EVENT_FLAG_FAILED;
  ZU_Status status = ZU_Status_SUCCESS;
  *flag = ZU_Event_Flag_Create_Dynamic(name, 0, 0, 0, &status);
  // A null handle is a failure whatever the status says; otherwise the status decides.
  return *flag != nullptr ? flag_result(status) : LEGACY_EVENT_FLAG_FAILED;
}

QOR_API int32_t event_flag_Set(ZU_Event_Flag_Type flag, uint32_t mask) {
  return flag_result(ZU_Event_Flag_Set(flag, mask));
}

QOR_API int32_t event_flag_Clear(ZU_Event_Flag_Type flag, uint32_t mask) {
  return flag_result(ZU_Event_Flag_Clear(flag, mask));
}

QOR_API int32_t event_flag_Peek(ZU_Event_Flag_Type flag, uint32_t *mask) {
  // Refused here, before the flag itself is looked at.
  if (mask == nullptr) return LEGACY_EVENT_FLAG_FAILED;
  return flag_result(ZU_Event_Flag_Peek_Mask(flag, mask));
}

// The place for the mask seen comes second here but last in the underlying call, after the
// timeout.
QOR_API int32_t event_flag_Wait(ZU_Event_Flag_Type flag, uint32_t *mask_seen,
                                uint32_t wait_mask, uint32_t clear_mask, uint32_t wait_policy,
                                uint32_t timeout_ms) {
  const ZU_Status waited =
      ZU_Event_Flag_Wait(flag, wait_mask, clear_mask, wait_policy, timeout_ms, mask_seen);
  // Has to come before flag_result, which would turn a timeout into the general failure code.
  if (waited == ZU_Status_TIMEOUT) return LEGACY_EVENT_FLAG_WAIT_TIMEOUT;
  return flag_result(waited);
}

// Deletes the flag and then the event that its trigger signalled, if the legacy interface made
// that event.
QOR_API int32_t event_flag_Delete(ZU_Event_Flag_Type flag) {
  // Fetched before the delete, because afterwards the flag may no longer be there to ask.
  ZU_Event_Type event = event_flag_event(flag);
  const ZU_Status deleted = ZU_Event_Flag_Delete(flag);
  // Another holder keeps the flag, and with it what it signals.
  if (deleted == ZU_Status_STILL_REFERENCED) return LEGACY_SUCCESS;
  // Gone (also when its port flag refused to go, 13): nothing sets it.
  if (deleted != ZU_Status_SUCCESS && deleted != ZU_Status_INVALID_STATE)
    return LEGACY_EVENT_FLAG_DELETE_FAILED;
  // Quiet is passed as true without asking, since a flag that is gone signals nothing. No event,
  // or one made elsewhere, counts as retired.
  const bool retired = retire_legacy_event(event, true);
  // After ZU_Status_INVALID_STATE the event has been retired all the same, but the caller still
  // gets the failure code.
  return deleted == ZU_Status_SUCCESS && retired ? LEGACY_SUCCESS
                                                 : LEGACY_EVENT_FLAG_DELETE_FAILED;
}

// Makes a set of `flag` also set `mask` in `target`, through an event of its own. A flag holds one
// such event, so a second call replaces the first connection.
QOR_API int32_t event_flag_Associate_Trigger(ZU_Event_Flag_Type flag, uint32_t kind,
                                             uint32_t mask, ZU_Event_Flag_Type target) {
  // A flag that set itself would do so for ever.
  if (kind != LEGACY_TRIGGER_FLAG_SET || flag == target) return LEGACY_EVENT_FLAG_TRIGGER_FAILED;
  // Made before the swap, so that if it cannot be made the flag keeps its present connection.
  ZU_Event_Type event = make_legacy_event("", target, mask);
  if (event == nullptr) return LEGACY_EVENT_FLAG_TRIGGER_FAILED;
  ZU_Event_Type previous = nullptr;
  bool quiet = false;
  if (event_flag_swap_event(flag, event, ZU_EVENT_FLAG_TRIGGER_ON_SET, &previous, &quiet) !=
      ZU_Status_SUCCESS) {
    ZU_Event_Delete(event);  // never reached the flag
    return LEGACY_EVENT_FLAG_TRIGGER_FAILED;
  }
  // The new connection is in place by now; a failure here concerns only the deletion of the event
  // it replaced.
  return retire_legacy_event(previous, quiet) ? LEGACY_SUCCESS
                                              : LEGACY_EVENT_FLAG_TRIGGER_FAILED;
}

}  // extern "C"
