// The legacy timer calls: a ZU timer on the system clock handler kept with
// the interval timers_Start arms it with.
//
// Ownership: the record belongs to the caller from timers_Create to
// timers_Delete. The timer's event is the legacy interface's (see
// legacy_events.cpp): replaced or deleted only once no tick signals it.
#include <cstdio>
#include <new>

#include "api/legacy/legacy_internal.hpp"
#include "core/objects/zu_event_internal.hpp"
#include "core/port/port_internal.hpp"
#include "core/time/clock_internal.hpp"
#include "qor/zu_environment.h"

using namespace qor_internal;

namespace {

struct TimerKind {
  uint32_t kind_type;   // ZU_TIMER_PERIODIC or ZU_TIMER_ONE_SHOT
  uint32_t resolution;  // the unit of the interval argument
};

constexpr TimerKind kTimerKinds[] = {
    {ZU_TIMER_PERIODIC, ZU_RESOLUTION_MILLISECONDS},  // LEGACY_TIMER_PERIODIC_MS
    {ZU_TIMER_ONE_SHOT, ZU_RESOLUTION_MILLISECONDS},  // LEGACY_TIMER_ONE_SHOT_MS
    {ZU_TIMER_PERIODIC, ZU_RESOLUTION_TICKS},         // LEGACY_TIMER_PERIODIC_TICKS
};
constexpr uint32_t kTimerKindCount = sizeof kTimerKinds / sizeof kTimerKinds[0];

// "Event_" and the timer's name, cut to fit 85 characters.
constexpr size_t kEventNameSize = 86;

// The interval in microseconds (a clamped one included); false unless the
// conversion reported 0.
bool convert_interval(uint32_t interval, uint32_t resolution, ZU_Time_Interval *converted) {
  return ZU_Clock_Handler_Convert_To_Time_Interval(ZU_Environment_get_The_System_Clock_Handler(),
                                                   interval, resolution,
                                                   converted) == ZU_Status_SUCCESS;
}

int32_t timer_result(ZU_Status status) {
  return status == ZU_Status_SUCCESS ? LEGACY_SUCCESS : LEGACY_TIMER_FAILED;
}

int32_t create_timer(legacy_timer_Type *timer, uint32_t kind, uint32_t interval, uint32_t mask,
                     ZU_Event_Flag_Type flag, const char *name) {
  if (timer == nullptr) return LEGACY_TIMER_FAILED;
  *timer = nullptr;
  if (kind >= kTimerKindCount) return LEGACY_TIMER_FAILED;
  auto *record = static_cast<legacy_timer_record *>(port_Malloc(sizeof(legacy_timer_record)));
  if (record == nullptr) return LEGACY_TIMER_FAILED;
  *record = {nullptr, 0};
  *timer = record;
  const TimerKind &row = kTimerKinds[kind];
  const bool named = name != nullptr && name[0] != '\0';

  ZU_Status status = ZU_Status_SUCCESS;
  record->timer = ZU_Timer_Create_Dynamic(named ? name : "", 0, ZU_TIMER_FORMAT_RELATIVE,
                                          row.kind_type,
                                          ZU_Environment_get_The_System_Clock_Handler(), 0,
                                          &status);
  bool failed = status != ZU_Status_SUCCESS || record->timer == nullptr;
  if (record->timer != nullptr) {
    char event_name[kEventNameSize] = "";
    if (named) std::snprintf(event_name, sizeof event_name, "Event_%s", name);
    ZU_Event_Type event = make_legacy_event(event_name, flag, mask);
    failed |= event == nullptr;
    if (event != nullptr) {
      ZU_Event_Type previous = nullptr;
      if (timer_swap_event(record->timer, event, 1, &previous) == ZU_Status_SUCCESS) {
        failed |= !retire_legacy_event(previous, true);
      } else {
        ZU_Event_Delete(event);  // never reached the timer
        failed = true;
      }
    }
  }
  failed |= !convert_interval(interval, row.resolution, &record->interval);
  return failed ? LEGACY_TIMER_FAILED : LEGACY_SUCCESS;
}

}  // namespace

extern "C" {

QOR_API int32_t timers_Create(legacy_timer_Type *timer, uint32_t kind, uint32_t interval,
                              uint32_t mask, ZU_Event_Flag_Type flag) {
  return create_timer(timer, kind, interval, mask, flag, nullptr);
}

QOR_API int32_t timers_Create_Named(legacy_timer_Type *timer, uint32_t kind, uint32_t interval,
                                    uint32_t mask, ZU_Event_Flag_Type flag, const char *name) {
  return create_timer(timer, kind, interval, mask, flag, name);
}

QOR_API int32_t timers_Start(legacy_timer_Type timer) {
  if (timer == nullptr) return LEGACY_TIMER_FAILED;
  return timer_result(ZU_Timer_Set_Relative(timer->timer, timer->interval));
}

QOR_API int32_t timers_Stop(legacy_timer_Type timer) {
  if (timer == nullptr) return LEGACY_TIMER_FAILED;
  return timer_result(ZU_Timer_Cancel(timer->timer));
}

QOR_API int32_t timers_Resume(legacy_timer_Type timer) {
  if (timer == nullptr) return LEGACY_TIMER_FAILED;
  return timer_result(ZU_Timer_Resume(timer->timer));
}

QOR_API int32_t timers_Modify(legacy_timer_Type timer, uint32_t kind, uint32_t interval,
                              uint32_t mask) {
  if (timer == nullptr || kind >= kTimerKindCount) return LEGACY_TIMER_FAILED;
  const TimerKind &row = kTimerKinds[kind];
  bool failed = timer_set_kind(timer->timer, row.kind_type) != ZU_Status_SUCCESS;
  failed |= !convert_interval(interval, row.resolution, &timer->interval);
  // The event is enabled and may be signalled meanwhile: it is re-pointed in
  // one step, so an expiry sets either the old mask or the new one.
  ZU_Event_Type event = timer_event(timer->timer);
  ZU_Event_Flag_Type flag = event_notified_flag(event, nullptr);
  failed |= event_redirect_flag_notification(event, flag, mask) != ZU_Status_SUCCESS;
  return failed ? LEGACY_TIMER_FAILED : LEGACY_SUCCESS;
}

QOR_API int32_t timers_Delete(legacy_timer_Type timer) {
  if (timer == nullptr) return LEGACY_TIMER_FAILED;
  bool failed = false;
  if (timer->timer != nullptr) {
    ZU_Event_Type event = timer_event(timer->timer);
    const ZU_Status deleted = ZU_Timer_Delete(timer->timer);
    // Another holder keeps the timer, and with it its event.
    if (deleted != ZU_Status_STILL_REFERENCED) {
      failed |= deleted != ZU_Status_SUCCESS;
      if (deleted == ZU_Status_SUCCESS) failed |= !retire_legacy_event(event, true);
    }
  }
  port_Free(timer);
  return failed ? LEGACY_TIMER_DELETE_FAILED : LEGACY_SUCCESS;
}

}  // extern "C"
