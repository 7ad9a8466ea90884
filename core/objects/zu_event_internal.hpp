// The event-flag and event records, shared by the flag and event calls, the
// event mapper and the library's other users of events.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qor/port.h"
#include "qor/zu_event.h"

struct ZU_Event_Flag_Record {
  uint32_t magic;
  port_Event_Flag_Type port_flag;
  std::atomic<ZU_Event_Record *> event;  // signalled on every set when trigger is 1
  std::atomic<uint32_t> trigger;
  // Sets that are signalling the associated event now; whoever replaces the
  // event waits for them before it deletes the old one.
  std::atomic<uint32_t> signalling;
};

struct ZU_Event_Record {
  uint32_t magic;
  uint32_t value;
  // reserved[0]: which part of the library made the event for itself
  // (qor_internal::EventMaker), 0 for an application's event.
  uint32_t reserved[3];
  // The enabled flag and the notification are read and written under
  // `guard`, so a signal always runs one whole notification, never half of a
  // changed one; the notification itself runs outside it.
  bool enabled;
  ZU_Event_Flag_Record *flag;
  uint32_t mask;
  uint32_t persistence;
  ZU_Event_Routine routine;
  void *argument;
  std::mutex guard;
};

namespace qor_internal {

// Links of an event chain (signals nested on one thread) that may run; the
// signal that would be one more is refused with kEventChainTooLong.
inline constexpr int kEventChainLimit = 16;
inline constexpr ZU_Status kEventChainTooLong = ZU_Status_NOT_ALLOWED;

// True while the calling thread runs inside an event signal (a flag set, a
// routine, a tick's expiry): it may then be the very signal another call
// would wait for.
bool inside_event_signal();

// Events the library makes to connect a source to an event flag carry their
// maker, so that it deletes only its own.
enum class EventMaker : uint32_t { kApplication = 0, kLegacyInterface = 0x4C454731 };
void set_event_maker(ZU_Event_Type event, EventMaker maker);
EventMaker event_maker(ZU_Event_Type event);

// The flag notification of an event (null flag for none, or a dead event).
ZU_Event_Flag_Type event_notified_flag(ZU_Event_Type event, uint32_t *mask);
// Points the event's flag notification at (flag, mask) in one step, enabled
// or not: a signal runs either the old notification or the new one, so none
// is lost while it changes. 33 for a dead event.
ZU_Status event_redirect_flag_notification(ZU_Event_Type event, ZU_Event_Flag_Type flag,
                                           uint32_t mask);

// The event a flag signals on every set (or null).
ZU_Event_Type event_flag_event(ZU_Event_Flag_Type flag);
// Makes `replacement` (may be null) the flag's event, with `trigger`, when
// the flag still signals `expected`; then waits until no set that could
// still be signalling `expected` is running. True when that wait was made,
// so `expected` may be deleted; false when the calling
// thread is itself inside an event signal (then nothing is waited for, and
// `expected` must be kept). A dead flag signals nothing more: true.
bool event_flag_exchange_event(ZU_Event_Flag_Type flag, ZU_Event_Type expected,
                               ZU_Event_Type replacement, uint32_t trigger);
// The same unconditionally: makes `replacement` the flag's event and writes
// the event it had (or null) to *previous, which may be deleted when *quiet
// is true. 0, or 33 for a dead flag (nothing changed).
ZU_Status event_flag_swap_event(ZU_Event_Flag_Type flag, ZU_Event_Type replacement,
                                uint32_t trigger, ZU_Event_Type *previous, bool *quiet);

}  // namespace qor_internal
