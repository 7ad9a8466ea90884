// Clock handlers: a running time and a list of armed timers, paced by a clock
// driver whose tick thread calls clock_handler_tick once per tick.
#include <iterator>
#include <mutex>

#include "core/objects/object.hpp"
#include "core/time/clock_internal.hpp"
#include "qor/zu_environment.h"

namespace qor_internal {
namespace {

// Makes "is there a system clock handler yet, else take this one" and "drop
// it if it is this one" single steps among the handler calls.
std::mutex system_handler_guard;

// The slot is filled only while it is empty, so a later handler leaves the first one in place.
// Once the slot has been emptied, the next handler created takes it.
void adopt_as_system_handler(ZU_Clock_Handler_Struct *handler) {
  std::lock_guard guard(system_handler_guard);
  if (ZU_Environment_get_The_System_Clock_Handler() == nullptr)
    ZU_Environment_set_The_System_Clock_Handler(handler);
}

// Only the pointer's value is compared and the handler is not read, because
// ZU_Clock_Handler_Delete calls this after the object has been released.
void forget_as_system_handler(ZU_Clock_Handler_Struct *handler) {
  std::lock_guard guard(system_handler_guard);
  if (ZU_Environment_get_The_System_Clock_Handler() == handler)
    ZU_Environment_set_The_System_Clock_Handler(nullptr);
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end was passed: INT64_MAX + 1 gives INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// A difference overflows only when the operands' signs differ, so a negative b means the result
// was too large and a positive b that it was too small.
int64_t saturating_subtract(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// The cast holds only while the list node is the first member of ZU_Timer_Entry; the list stores
// &entry->node and this turns it back into the entry.
ZU_Timer_Entry *entry_of(zu_dlist_node *node) { return reinterpret_cast<ZU_Timer_Entry *>(node); }

// Checked once at creation, so that later calls through handler->driver need no null check for
// each routine.
bool driver_complete(const zu_clock_driver_structure *driver) {
  return driver != nullptr && driver->start != nullptr && driver->stop != nullptr &&
         driver->set_period != nullptr && driver->get_period != nullptr &&
         driver->get_resolution != nullptr && driver->get_time != nullptr;
}

constexpr uint32_t kStopJoinMs = 1000;

// The driver is stopped before the handler's mutex is taken: a tick in progress needs that mutex
// to finish, so joining its thread with the mutex held would stall. Only then is the list emptied,
// and the mutex goes last.
struct HandlerTeardown {
  ZU_Status operator()(ZU_Clock_Handler_Struct *handler) const {
    ZU_Status result = handler->driver->stop(handler->context);
    handler->context = nullptr;
    bool inside_own_tick = false;
    {
      // When the tick thread may still run, it may be waiting for a lock this
      // caller holds (the registry's, for a named handler), so the wait for
      // the handler mutex is bounded.
      HandlerLock lock(handler, result == ZU_Status_SUCCESS ? QOR_WAIT_FOREVER : kStopJoinMs);
      if (lock.locked()) {
        // Armed timers stay behind; they are taken out of the list so that no
        // later call on them reaches this block, whatever it becomes.
        while (zu_dlist_node *node = zu_dlist_remove_first(&handler->timers)) {
          ZU_Timer_Entry *entry = entry_of(node);
          entry->linked = false;
          entry->active = false;
          // The release store comes after the two flags, so a thread that loads the null handler
          // with acquire order also sees the entry as unlinked and inactive.
          entry->handler.store(nullptr, std::memory_order_release);
        }
        // Holding the lock during a walk means being an event routine of it:
        // the tick stops walking and deletes the mutex when it lets go.
        if (ZU_Clock_Walk *walk = handler->walk) {
          // The walk record lies on the ticking thread's stack, not in the handler, so the tick
          // can still read handler_deleted after the handler's block is gone.
          walk->next = nullptr;
          walk->handler_deleted = true;
          inside_own_tick = true;
        }
      }
    }
    // A tick thread that stop could not confirm ended may still take the
    // mutex, so it is left to it (a small leak instead of a dangling lock).
    if (!inside_own_tick && result == ZU_Status_SUCCESS &&
        port_Mutex_Delete(handler->mutex) != port_Status_SUCCESS)
      result = ZU_Status_PORT_ERROR;
    return result;
  }
};

// Copies the time under the mutex, so seconds and nanoseconds belong to the same tick; on failure
// the output is left untouched.
ZU_Status read_running_time(ZU_Clock_Handler_Struct *handler, ZU_Clock_Time *time) {
  HandlerLock lock(handler);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  *time = handler->running_time;
  return ZU_Status_SUCCESS;
}

// The running time of the system handler, which starts at zero and follows
// ZU_Clock_Handler_Set_Time. Without a live system handler the answer is zero with success, not an
// error.
ZU_Status default_time(int64_t *seconds, int32_t *nanoseconds) {
  *seconds = 0;
  *nanoseconds = 0;
  ZU_Clock_Handler_Struct *handler = ZU_Environment_get_The_System_Clock_Handler();
  if (!is_live(handler)) return ZU_Status_SUCCESS;
  ZU_Clock_Time time{};
  const ZU_Status result = read_running_time(handler, &time);
  if (result != ZU_Status_SUCCESS) return result;
  *seconds = time.seconds;
  *nanoseconds = time.nanoseconds;
  return ZU_Status_SUCCESS;
}

// Asks the driver's own clock rather than the running time, so setting the handler's time has no
// effect here and the handler's mutex is not needed.
ZU_Status system_time(int64_t *seconds, int32_t *nanoseconds) {
  *seconds = 0;
  *nanoseconds = 0;
  ZU_Clock_Handler_Struct *handler = ZU_Environment_get_The_System_Clock_Handler();
  if (!is_live(handler)) return ZU_Status_SUCCESS;
  // Read into locals first, so a driver that fails halfway leaves the caller's zeros in place.
  int64_t s = 0;
  int32_t ns = 0;
  const ZU_Status result = handler->driver->get_time(&s, &ns);
  if (result != ZU_Status_SUCCESS) return result;
  *seconds = s;
  *nanoseconds = ns;
  return ZU_Status_SUCCESS;
}

// Microseconds per unit, and the largest value accepted before clamping. For the first row 35 *
// 60000000 = 2100000000 stays below 2^31 = 2147483648, while 36 would pass it.
struct Conversion {
  uint32_t factor_us;
  uint32_t largest_value;
};

// Indexed by ResolutionType; the largest values keep every interval but the
// microsecond one below 2^31.
constexpr Conversion kConversions[] = {
    {60000000, 35}, {1000000, 2147}, {1000, 2147483}, {1, UINT32_MAX}, {33000, 65075}};

}  // namespace

// Counting starts at 1, so 0 is not handed out. Relaxed order is enough because only the
// uniqueness of the number matters, not what other memory is seen with it.
uint64_t next_handler_serial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Brings the nanoseconds within one second and makes both parts agree in sign: {2, -300000000}
// becomes {1, 700000000}. With zero seconds the nanoseconds alone carry the sign, so minus half a
// second is {0, -500000000}.
ZU_Clock_Time normalise(int64_t seconds, int64_t nanoseconds) {
  // Division and remainder both truncate toward zero: -1500000000 ns carries -1 second and leaves
  // -500000000.
  seconds = saturating_add(seconds, nanoseconds / kNanosecondsPerSecond);
  nanoseconds %= kNanosecondsPerSecond;
  if (seconds > 0 && nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += kNanosecondsPerSecond;
  } else if (seconds < 0 && nanoseconds > 0) {
    seconds += 1;
    nanoseconds -= kNanosecondsPerSecond;
  }
  return {seconds, static_cast<int32_t>(nanoseconds)};
}

// The nanoseconds are widened to 64 bits before they are summed, so the carry is left to
// normalise: {1, 700000000} + {2, 600000000} gives {4, 300000000}.
ZU_Clock_Time add(const ZU_Clock_Time &a, const ZU_Clock_Time &b) {
  return normalise(saturating_add(a.seconds, b.seconds),
                   static_cast<int64_t>(a.nanoseconds) + b.nanoseconds);
}

// The result may be negative, which the tick relies on to see how far a timer is overdue: {0,
// 500000000} - {1, 0} gives {0, -500000000}.
ZU_Clock_Time subtract(const ZU_Clock_Time &a, const ZU_Clock_Time &b) {
  return normalise(saturating_subtract(a.seconds, b.seconds),
                   static_cast<int64_t>(a.nanoseconds) - b.nanoseconds);
}

// Converts to units of 2^-32 second, so 500000000 gives 2147483648. For 0 to 999999999 the shifted
// value fits 64 bits and the quotient fits 32.
uint32_t nanoseconds_to_fraction(int32_t nanoseconds) {
  const uint64_t unsigned_ns = static_cast<uint32_t>(nanoseconds);
  return static_cast<uint32_t>((unsigned_ns << 32) / kNanosecondsPerSecond);
}

// Call with the handler's mutex held, since the list and the walk are changed. An entry already
// linked is left where it is, so linking twice does no harm.
void link_entry(ZU_Clock_Handler_Struct *handler, ZU_Timer_Entry *entry) {
  if (entry->linked) return;
  if (zu_dlist_add_at_end(&handler->timers, &entry->node) == nullptr) return;
  entry->linked = true;
  // Appended behind everything the walk has left: it is reached in this walk.
  if (ZU_Clock_Walk *walk = handler->walk; walk != nullptr && walk->next == nullptr)
    walk->next = &entry->node;
}

// The walk's next pointer is moved on before the removal, while the entry's links still lead to
// its successor. If a routine signalled for A removes B from A, B, C, the walk goes on with C.
// Needs the handler's mutex, as link_entry does.
void unlink_entry(ZU_Clock_Handler_Struct *handler, ZU_Timer_Entry *entry) {
  if (!entry->linked) return;
  if (ZU_Clock_Walk *walk = handler->walk; walk != nullptr && walk->next == &entry->node)
    walk->next = zu_dlist_next(&entry->node);
  (void)zu_dlist_remove(&handler->timers, &entry->node);
  entry->linked = false;
}

// Advances the running time and counts down each armed timer by the measured step. The mutex stays
// held through the whole walk, event routines included, so other threads cannot change the list
// meanwhile; the signalled routines can, and the walk record keeps the loop in step with them.
ZU_Status clock_handler_tick(void *argument, const ZU_Clock_Time *elapsed) {
  auto *handler = static_cast<ZU_Clock_Handler_Struct *>(argument);
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  if (elapsed == nullptr) return ZU_Status_NULL_ARGUMENT;
  // Kept in a local because an event routine may delete the handler, and the mutex must still be
  // unlocked and deleted afterwards.
  port_Mutex_Type mutex = handler->mutex;
  if (port_Mutex_Lock(mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;
  if (handler->walk != nullptr) {  // an event routine ticking its own handler
    (void)port_Mutex_Unlock(mutex);
    return ZU_Status_BUSY;
  }
  const ZU_Clock_Time step = *elapsed;
  handler->running_time = add(handler->running_time, step);
  // Identifies this walk. An entry that a routine takes out and links again at the end is met
  // twice in one walk, and the number keeps it from losing the step twice.
  const uint64_t tick = ++handler->tick_number;
  ZU_Clock_Walk walk;
  handler->walk = &walk;
  zu_dlist_node *node = zu_dlist_first(&handler->timers);
  while (node != nullptr) {
    // Saved in the walk record, not in a local, so that link_entry and unlink_entry can correct it
    // while a routine runs.
    walk.next = zu_dlist_next(node);
    ZU_Timer_Entry *entry = entry_of(node);
    // An entry that is no longer active may still be linked; it is dropped when the walk reaches
    // it.
    if (entry->magic != kTimerEntryMagic || !entry->active) {
      unlink_entry(handler, entry);
    } else if (entry->handled_in_tick != tick) {
      entry->handled_in_tick = tick;
      entry->remaining = subtract(entry->remaining, step);
      if (expired(entry->remaining)) {
        // A one-shot timer is fully disarmed before its event is signalled, so a routine that arms
        // it again is not undone afterwards.
        if (entry->one_shot) {
          entry->active = false;
          entry->remaining = {0, 0};
          unlink_entry(handler, entry);
        } else {
          // The overshoot is carried into the next period. With a 10 ms interval, 2 ms remaining
          // and a 5 ms step, the remainder is -3 ms and the next expiry is 7 ms away.
          entry->remaining = add(entry->remaining, entry->interval);
          // When the step skipped more than a whole period, the timer restarts with a full
          // interval and signals once, not once per missed period: 2 ms remaining, a 25 ms step
          // and a 10 ms interval give -13 ms, so 10 ms is set.
          if (expired(entry->remaining)) entry->remaining = entry->interval;
        }
        // The routines behind the signal may delete this entry's timer, any
        // other timer, or the handler itself.
        if (ZU_Event_Record *event = entry->event.load(std::memory_order_acquire))
          (void)ZU_Event_Signal(event);
        // From here neither the handler nor the entry may be touched; only the locals are still
        // valid.
        if (walk.handler_deleted) break;
      }
    }
    node = walk.next;
  }
  if (!walk.handler_deleted) handler->walk = nullptr;
  (void)port_Mutex_Unlock(mutex);
  // The teardown leaves the mutex alone when it runs inside a walk, as this thread still holds it,
  // so it is deleted here after the unlock.
  if (walk.handler_deleted) (void)port_Mutex_Delete(mutex);
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// Builds the handler and starts its driver inside the object's initialiser, so a failed start
// yields no handler. The first handler created also becomes the system clock handler.
QOR_API ZU_Clock_Handler_Type ZU_Clock_Handler_Create_Dynamic(
    const char *name, const zu_clock_driver_structure *driver,
    const zu_clock_driver_configuration_structure *configuration, void *driver_argument,
    uint32_t memory_attribute, ZU_Status *status) {
  if (!driver_complete(driver) || configuration == nullptr) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  // Separates a failure of the initialiser, whose status is passed on, from one of the object's
  // creation, which is reported as out of memory unless the name server failed.
  bool initialiser_failed = false;
  ZU_Status made = ZU_Status_SUCCESS;
  ZU_Clock_Handler_Struct *handler = create_object<ZU_Clock_Handler_Struct>(
      name, ZU_Object_CLOCK_HANDLER, memory_attribute, &made,
      [&](ZU_Clock_Handler_Struct *fresh) -> ZU_Status {
        // Set on entry and cleared only on the last step, so that each early return counts as a
        // failure without setting it itself.
        initialiser_failed = true;
        if (port_Mutex_Create(&fresh->mutex) != port_Status_SUCCESS)
          return ZU_Status_PORT_ERROR;
        fresh->serial.store(next_handler_serial(), std::memory_order_relaxed);
        zu_dlist_init(&fresh->timers);
        fresh->running_time = {0, 0};
        fresh->driver = driver;
        void *context = nullptr;
        // The tick thread may run before start returns, so the mutex, list, running time and
        // driver that a tick may depend on are set up before this call.
        const ZU_Status started = driver->start(configuration, driver_argument, fresh,
                                                &clock_handler_tick, &context);
        // A clamped period still counts as started. The caller gets plain success and can read the
        // period in use with ZU_Clock_Handler_Get_Frequency.
        if (started != ZU_Status_SUCCESS && started != ZU_Status_VALUE_CLAMPED) {
          // Timers on a handler whose driver never ticks would never fire.
          (void)port_Mutex_Delete(fresh->mutex);
          return started;
        }
        fresh->context = context;
        initialiser_failed = false;
        return ZU_Status_SUCCESS;
      });
  if (handler == nullptr) {
    if (!initialiser_failed && made != ZU_Status_NAME_SERVER_ERROR) made = ZU_Status_NO_MEMORY;
    set_status(status, made);
    return nullptr;
  }
  adopt_as_system_handler(handler);
  set_status(status, ZU_Status_SUCCESS);
  return handler;
}

// The system slot is cleared whatever the teardown reports, so it does not keep pointing at a
// handler that was released with an error.
QOR_API ZU_Status ZU_Clock_Handler_Delete(ZU_Clock_Handler_Type handler) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  const ZU_Status result = release_object(handler, HandlerTeardown{});
  forget_as_system_handler(handler);
  return result;
}

// The table is indexed by resolution: 3 at index 1 gives 3000000 microseconds. At index 0 a value
// of 40 is clamped to 35, giving 2100000000 and ZU_Status_VALUE_CLAMPED. An unknown resolution
// sets the interval to 0.
QOR_API ZU_Status ZU_Clock_Handler_Convert_To_Time_Interval(ZU_Clock_Handler_Type handler,
                                                            uint32_t value, uint32_t resolution,
                                                            ZU_Time_Interval *interval) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  if (interval == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (resolution >= std::size(kConversions)) {
    *interval = 0;
    return ZU_Status_INVALID_PARAMETER;
  }
  const Conversion &conversion = kConversions[resolution];
  const bool clamped = value > conversion.largest_value;
  *interval = (clamped ? conversion.largest_value : value) * conversion.factor_us;
  return clamped ? ZU_Status_VALUE_CLAMPED : ZU_Status_SUCCESS;
}

// The answer is in milliseconds whatever unit the interval was made from, and the rest is cut off:
// 1999 microseconds give 1.
QOR_API ZU_Status ZU_Clock_Handler_Convert_From_Time_Interval(ZU_Clock_Handler_Type handler,
                                                              ZU_Time_Interval interval,
                                                              uint32_t *value,
                                                              uint32_t *resolution) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  if (value == nullptr || resolution == nullptr) return ZU_Status_NULL_ARGUMENT;
  *value = interval / 1000;
  *resolution = ZU_RESOLUTION_MILLISECONDS;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Clock_Handler_Get_Time(ZU_Clock_Handler_Type handler, int64_t *seconds,
                                            int32_t *nanoseconds) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  ZU_Clock_Time time{};
  const ZU_Status result = read_running_time(handler, &time);
  if (result != ZU_Status_SUCCESS) return result;
  *seconds = time.seconds;
  *nanoseconds = time.nanoseconds;
  return ZU_Status_SUCCESS;
}

// Only the running time changes. Armed timers count down their own remaining time by the measured
// steps, so they neither fire early nor late because of it.
QOR_API ZU_Status ZU_Clock_Handler_Set_Time(ZU_Clock_Handler_Type handler, int64_t seconds,
                                            int32_t nanoseconds) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  HandlerLock lock(handler);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  handler->running_time = normalise(seconds, nanoseconds);
  return ZU_Status_SUCCESS;
}

// Despite its name this gives the tick period, not a rate: a 15 ms period is returned as 0 seconds
// and 15000000 nanoseconds.
QOR_API ZU_Status ZU_Clock_Handler_Get_Frequency(ZU_Clock_Handler_Type handler, int64_t *seconds,
                                                 int32_t *nanoseconds) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  ZU_Clock_Time period{};
  const ZU_Status result = handler->driver->get_period(handler->context, &period);
  if (result != ZU_Status_SUCCESS) return result;
  *seconds = period.seconds;
  *nanoseconds = period.nanoseconds;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Clock_Handler_Get_Resolution(ZU_Clock_Handler_Type handler,
                                                  int64_t *seconds, int32_t *nanoseconds) {
  if (!is_live(handler)) return ZU_Status_INVALID_HANDLE;
  return ZU_Clock_Handler_Get_Driver_Resolution(handler->driver, seconds, nanoseconds);
}

// The driver may come straight from the caller without having passed driver_complete, so its
// routine is checked here.
QOR_API ZU_Status ZU_Clock_Handler_Get_Driver_Resolution(const zu_clock_driver_structure *driver,
                                                         int64_t *seconds,
                                                         int32_t *nanoseconds) {
  if (driver == nullptr) return ZU_Status_INVALID_HANDLE;
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (driver->get_resolution == nullptr) return ZU_Status_INVALID_PARAMETER;
  ZU_Clock_Time resolution{};
  const ZU_Status result = driver->get_resolution(&resolution);
  if (result != ZU_Status_SUCCESS) return result;
  *seconds = resolution.seconds;
  *nanoseconds = resolution.nanoseconds;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Clock_Handler_Get_Default_Time(int64_t *seconds, int32_t *nanoseconds) {
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  return default_time(seconds, nanoseconds);
}

QOR_API ZU_Status ZU_Clock_Handler_Get_System_Time(int64_t *seconds, int32_t *nanoseconds) {
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  return system_time(seconds, nanoseconds);
}

// The fraction is written on failure too; default_time zeroes its outputs first, so it is then 0.
QOR_API ZU_Status ZU_Clock_Handler_Get_Default_Time_With_Fractions(int64_t *seconds,
                                                                   uint32_t *fraction) {
  if (seconds == nullptr || fraction == nullptr) return ZU_Status_NULL_ARGUMENT;
  int32_t nanoseconds = 0;
  const ZU_Status result = default_time(seconds, &nanoseconds);
  *fraction = nanoseconds_to_fraction(nanoseconds);
  return result;
}

// As with the default time, a failing driver leaves 0 in both outputs, because system_time copies
// the driver's values only on success.
QOR_API ZU_Status ZU_Clock_Handler_Get_System_Time_With_Fractions(int64_t *seconds,
                                                                  uint32_t *fraction) {
  if (seconds == nullptr || fraction == nullptr) return ZU_Status_NULL_ARGUMENT;
  int32_t nanoseconds = 0;
  const ZU_Status result = system_time(seconds, &nanoseconds);
  *fraction = nanoseconds_to_fraction(nanoseconds);
  return result;
}

}  // extern "C"
