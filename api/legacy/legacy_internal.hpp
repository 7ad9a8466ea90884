// What the legacy calls share: the legacy timer record and the events the
// calls make to connect a source to an event flag.
#pragma once

#include "qor/qor_legacy.h"
#include "qor/zu_clock.h"

struct legacy_timer_record {
  ZU_Timer_Type timer;
  ZU_Time_Interval interval;  // what timers_Start arms the timer with
};

namespace qor_internal {

// An enabled event that sets `mask` in `flag`, marked as made by the legacy
// interface; null when it cannot be made. Its name is not registered.
ZU_Event_Type make_legacy_event(const char *name, ZU_Event_Flag_Type flag, uint32_t mask);
// Deletes an event that left its source, when the legacy interface made it
// and `quiet` says that nothing can still be signalling it; any other event
// stays. False only when a deletion failed.
bool retire_legacy_event(ZU_Event_Type event, bool quiet);
// True for an event the legacy interface made.
bool made_by_legacy(ZU_Event_Type event);

}  // namespace qor_internal
