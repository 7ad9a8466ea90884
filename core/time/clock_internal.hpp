// Clock handler and timer records, the handler's tick routine and the time
// arithmetic shared by the drivers, the handlers and the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/objects/zu_event_internal.hpp"
#include "qor/port.h"
#include "qor/zu_clock.h"
#include "qor/zu_dlist.h"

namespace qor_internal {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
inline constexpr uint32_t kTimerEntryMagic = 0xBEEFFACEu;

}  // namespace qor_internal

// Embedded in its timer. Every field but `handler` and `event` is read and
// written under the handler mutex.
struct ZU_Timer_Entry {
  zu_dlist_node node;  // first: a list node is the entry's address
  // Null once the handler was deleted (the entry is then in no list).
  std::atomic<ZU_Clock_Handler_Struct *> handler{nullptr};
  // The handler's serial: a later handler in the same memory is not this one.
  uint64_t handler_serial = 0;
  uint32_t reserved = 0;
  ZU_Clock_Time interval{};
  ZU_Clock_Time remaining{};
  bool active = false;
  bool linked = false;  // in the handler's list
  bool one_shot = false;
  uint32_t magic = 0;  // kTimerEntryMagic while the timer lives
  std::atomic<ZU_Event_Record *> event{nullptr};
  // The handler's tick number when this entry was last run down, so that an
  // entry re-armed during a walk is not run down (or fired) twice per tick.
  uint64_t handled_in_tick = 0;
};

struct ZU_Timer_Record {
  uint32_t magic = 0;
  uint32_t format = 0;
  uint32_t kind_type = 0;
  ZU_Clock_Handler_Struct *handler = nullptr;
  std::atomic<uint32_t> trigger{0};
  uint32_t reserved = 0;
  ZU_Timer_Entry entry;
};

struct ZU_Clock_Walk;

struct ZU_Clock_Handler_Struct {
  uint32_t magic = 0;
  const zu_clock_driver_structure *driver = nullptr;
  void *context = nullptr;  // the driver's tick context
  uint32_t reserved = 0;
  // Guarded by `mutex`, as are the list and every entry in it.
  ZU_Clock_Time running_time{};
  zu_dlist timers{};
  port_Mutex_Type mutex = nullptr;  // recursive
  // The walk of the tick in progress (on the tick's stack), or null.
  ZU_Clock_Walk *walk = nullptr;
  uint64_t tick_number = 0;
  // Unique among all handlers of the process, so that a timer can tell its
  // own deleted handler from a new one that reuses its memory.
  std::atomic<uint64_t> serial{0};
};

// The state of a tick's walk over the timers. `next` is the next entry the
// walk visits; removing that entry moves it on, and an entry appended when
// the walk has nothing left becomes it. It lives on the tick's stack, so an
// event routine that deletes the handler can tell the tick without the tick
// touching the deleted handler again.
struct ZU_Clock_Walk {
  zu_dlist_node *next = nullptr;
  bool handler_deleted = false;
};

namespace qor_internal {

// The tick routine every clock handler gives its driver: adds the elapsed
// time to the running time and runs the armed timers down. 33 for a dead
// handler, 3 for a null elapsed time, 2 when the mutex fails, 16 when called
// again from an event routine of the same tick.
ZU_Status clock_handler_tick(void *handler, const ZU_Clock_Time *elapsed);

// Carries and borrows whole seconds until the nanoseconds have the sign of
// the seconds and |nanoseconds| < 10^9; seconds saturate instead of wrapping.
ZU_Clock_Time normalise(int64_t seconds, int64_t nanoseconds);
ZU_Clock_Time add(const ZU_Clock_Time &a, const ZU_Clock_Time &b);
ZU_Clock_Time subtract(const ZU_Clock_Time &a, const ZU_Clock_Time &b);
inline bool expired(const ZU_Clock_Time &t) { return t.seconds <= 0 && t.nanoseconds <= 0; }

// A tick period checked and rounded down to whole milliseconds: 0 with the
// milliseconds, 24 when a positive period below 1 ms was raised to 1 ms, 5
// for a period of zero or less or above 2147483647 ms.
ZU_Status period_milliseconds(const ZU_Clock_Time &period, uint32_t *milliseconds);

// The default driver's time: seconds since the start of the month (day of
// the month counted from 1, so the 1st at midnight is 86400) and the
// milliseconds as nanoseconds.
ZU_Clock_Time month_time(const std::tm &local, int32_t milliseconds);

// Fraction of a second as a 32-bit binary fraction, truncated.
uint32_t nanoseconds_to_fraction(int32_t nanoseconds);

// Holds a handler's mutex for a scope.
class HandlerLock {
 public:
  explicit HandlerLock(ZU_Clock_Handler_Struct *handler, uint32_t timeout_ms = QOR_WAIT_FOREVER)
      : mutex_(handler->mutex),
        locked_(port_Mutex_Lock(mutex_, timeout_ms) == port_Status_SUCCESS) {}
  ~HandlerLock() {
    if (locked_) (void)port_Mutex_Unlock(mutex_);
  }
  HandlerLock(const HandlerLock &) = delete;
  HandlerLock &operator=(const HandlerLock &) = delete;
  bool locked() const { return locked_; }

 private:
  port_Mutex_Type mutex_;
  bool locked_;
};

// A serial for a new handler, never given out before.
uint64_t next_handler_serial();

// List changes, under the handler mutex. They keep a walk in progress on
// course: the walk neither skips an entry nor visits one that left the list.
void link_entry(ZU_Clock_Handler_Struct *handler, ZU_Timer_Entry *entry);
void unlink_entry(ZU_Clock_Handler_Struct *handler, ZU_Timer_Entry *entry);

// The event a timer's expiry signals, or null.
ZU_Event_Type timer_event(ZU_Timer_Type timer);
// Makes `replacement` (may be null) the timer's event when it still signals
// `expected`. Done under the handler's lock, which a tick holds while it
// signals, so that afterwards no tick signals `expected` any more.
void timer_exchange_event(ZU_Timer_Type timer, ZU_Event_Type expected,
                          ZU_Event_Type replacement);
// The same unconditionally, with the trigger kept for a replacement; writes
// the event the timer had (or null) to *previous, which no tick signals any
// more. 0, or 33 for a dead timer (nothing changed).
ZU_Status timer_swap_event(ZU_Timer_Type timer, ZU_Event_Type replacement, uint32_t trigger,
                           ZU_Event_Type *previous);
// The kind (ZU_TIMER_PERIODIC or ZU_TIMER_ONE_SHOT) that the next
// ZU_Timer_Set_Relative arms the timer with; a timer already armed keeps its
// own. 5 for another kind, 33 for a dead timer.
ZU_Status timer_set_kind(ZU_Timer_Type timer, uint32_t kind_type);

}  // namespace qor_internal
