// The built-in clock drivers. Each started driver owns one tick thread that
// sleeps to absolute deadlines on the monotonic clock, one period apart, and
// reports the time measured from one tick to the next, so the time spent in
// the tick routine is never lost from the running time. Stop wakes the
// thread out of its sleep at once.
//
// The tick context is shared by the thread and the driver's owner and freed
// by whichever lets go of it last: a thread that outlives stop's join (its
// tick routine blocked) still finds its context.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "core/time/clock_internal.hpp"

namespace qor_internal {
namespace {

using std::chrono::nanoseconds;

constexpr const char *kDefaultTickThreadName = "systemClock";
constexpr uint32_t kStopJoinMs = 1000;

struct TickContext {
  void *callback_argument = nullptr;
  zu_clock_tick_routine tick = nullptr;
  std::atomic<bool> running{false};
  port_Thread_Handle thread = 0;
  // Guarded by `guard`; a change wakes the thread so that it sleeps for the
  // new period from its last tick.
  ZU_Clock_Time period{};
  uint32_t period_ms = 0;
  bool period_changed = false;
  std::mutex guard;
  std::condition_variable wake;
  std::atomic<int> references{2};  // the tick thread and the driver's owner
};

// The context whose tick thread is the calling thread.
thread_local TickContext *own_tick_context = nullptr;

void release(TickContext *context) {
  if (context->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  context->~TickContext();
  port_Free(context);
}

nanoseconds period_of(const TickContext &context) {
  return std::chrono::milliseconds(context.period_ms);
}

ZU_Clock_Time clock_time_of(nanoseconds span) {
  const int64_t count = span.count();
  return normalise(count / kNanosecondsPerSecond, count % kNanosecondsPerSecond);
}

unsigned tick_thread(void *argument) {
  auto *context = static_cast<TickContext *>(argument);
  own_tick_context = context;
  std::unique_lock lock(context->guard);
  auto last_tick = MonotonicClock::now();
  auto deadline = last_tick + period_of(*context);
  while (context->running.load(std::memory_order_acquire)) {
    const bool woken = context->wake.wait_until(lock, deadline, [&] {
      return !context->running.load(std::memory_order_acquire) || context->period_changed;
    });
    if (!context->running.load(std::memory_order_acquire)) break;
    if (woken) {  // a new period: the next tick is one new period after the last
      context->period_changed = false;
      deadline = last_tick + period_of(*context);
      continue;
    }
    const auto now = MonotonicClock::now();
    const ZU_Clock_Time elapsed = clock_time_of(now - last_tick);
    last_tick = now;
    // Deadlines stay on the grid of the start time; ones already missed
    // (a tick routine that took longer than a period) are dropped, since the
    // next tick reports the whole time anyway.
    const nanoseconds period = period_of(*context);
    deadline += period;
    if (deadline <= now) deadline += ((now - deadline) / period + 1) * period;
    lock.unlock();
    context->tick(context->callback_argument, &elapsed);
    lock.lock();
  }
  lock.unlock();
  own_tick_context = nullptr;
  release(context);
  return 0;
}

ZU_Status set_period(void *handle, const ZU_Clock_Time *period) {
  auto *context = static_cast<TickContext *>(handle);
  if (context == nullptr || period == nullptr) return ZU_Status_NULL_ARGUMENT;
  uint32_t ms = 0;
  const ZU_Status checked = period_milliseconds(*period, &ms);
  if (checked != ZU_Status_SUCCESS && checked != ZU_Status_VALUE_CLAMPED) return checked;
  {
    std::lock_guard guard(context->guard);
    context->period_ms = ms;
    context->period = {static_cast<int64_t>(ms / 1000),
                       static_cast<int32_t>(ms % 1000) * 1000000};
    context->period_changed = true;
  }
  context->wake.notify_all();
  return checked;
}

ZU_Status get_period(void *handle, ZU_Clock_Time *period) {
  auto *context = static_cast<TickContext *>(handle);
  if (context == nullptr || period == nullptr) return ZU_Status_NULL_ARGUMENT;
  std::lock_guard guard(context->guard);
  *period = context->period;
  return ZU_Status_SUCCESS;
}

ZU_Status plain_start(const zu_clock_driver_configuration_structure *configuration,
                      void * /*driver_argument*/, void *callback_argument,
                      zu_clock_tick_routine tick, void **context_out) {
  if (context_out != nullptr) *context_out = nullptr;
  if (configuration == nullptr || tick == nullptr || context_out == nullptr)
    return ZU_Status_INVALID_PARAMETER;
  uint32_t ms = 0;
  const ZU_Status checked = period_milliseconds(configuration->period, &ms);
  if (checked != ZU_Status_SUCCESS && checked != ZU_Status_VALUE_CLAMPED) return checked;
  void *block = port_Malloc(sizeof(TickContext));
  if (block == nullptr) return ZU_Status_NO_MEMORY;
  auto *context = new (block) TickContext;
  context->callback_argument = callback_argument;
  context->tick = tick;
  context->running.store(true, std::memory_order_relaxed);
  (void)set_period(context, &configuration->period);
  context->period_changed = false;
  const thread_spec &spec = configuration->tick_thread;
  const char *name = spec.name != nullptr ? spec.name : kDefaultTickThreadName;
  port_Thread_Handle thread = 0;
  if (port_Thread_Create(name, spec.stack_size, spec.priority, spec.affinity_mask, &tick_thread,
                         context, &thread) != port_Status_SUCCESS) {
    // The entry never ran: no timer would ever fire, so nothing is kept.
    context->~TickContext();
    port_Free(context);
    return ZU_Status_PORT_ERROR;
  }
  context->thread = thread;
  *context_out = context;
  return ZU_Status_SUCCESS;
}

ZU_Status plain_stop(void *handle) {
  auto *context = static_cast<TickContext *>(handle);
  if (context == nullptr) return ZU_Status_NULL_ARGUMENT;
  {
    std::lock_guard guard(context->guard);
    context->running.store(false, std::memory_order_release);
  }
  context->wake.notify_all();
  ZU_Status result = ZU_Status_SUCCESS;
  if (own_tick_context != context) {
#if QOR_OLDER_EDITION
    result = status_from_port(port_Thread_Wait(context->thread));
#else
    result = status_from_port(port_Thread_Wait(context->thread, kStopJoinMs));
#endif
  }
  // From its own tick routine the thread cannot be joined; it ends when the
  // routine returns. Either way the thread frees the context if it is the
  // last to let go.
  release_thread_handle(context->thread);
  release(context);
  return result;
}

// Multimedia timer resolution has no counterpart here: the tick thread
// already sleeps to absolute deadlines at the kernel's timer precision.
ZU_Status precision_start(const zu_clock_driver_configuration_structure *configuration,
                          void *driver_argument, void *callback_argument,
                          zu_clock_tick_routine tick, void **context) {
  return plain_start(configuration, driver_argument, callback_argument, tick, context);
}

ZU_Status precision_stop(void *context) { return plain_stop(context); }

ZU_Status kernel_timer_resolution(ZU_Clock_Time *resolution) {
  if (resolution == nullptr) return ZU_Status_NULL_ARGUMENT;
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  if (!io::monotonic_resolution(&seconds, &nanoseconds)) return ZU_Status_PORT_ERROR;
  *resolution = normalise(seconds, nanoseconds);
  return ZU_Status_SUCCESS;
}

// The precision drivers' shortest period.
ZU_Status minimum_period_resolution(ZU_Clock_Time *resolution) {
  if (resolution == nullptr) return ZU_Status_NULL_ARGUMENT;
  *resolution = {0, 1000000};
  return ZU_Status_SUCCESS;
}

ZU_Status local_time_of_month(int64_t *seconds, int32_t *nanoseconds) {
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  std::tm local{};
  int32_t milliseconds = 0;
  if (!io::local_time_now(&local, &milliseconds)) return ZU_Status_PORT_ERROR;
  const ZU_Clock_Time t = month_time(local, milliseconds);
  *seconds = t.seconds;
  *nanoseconds = t.nanoseconds;
  return ZU_Status_SUCCESS;
}

// Wall-clock time since 1970 counted in 100-ns units.
ZU_Status hundred_nanosecond_time(int64_t *seconds, int32_t *nanoseconds) {
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  int64_t now_seconds = 0;
  int32_t now_nanoseconds = 0;
  if (!io::realtime_now(&now_seconds, &now_nanoseconds)) return ZU_Status_PORT_ERROR;
  const int64_t t = now_seconds * 10000000 + now_nanoseconds / 100;
  *seconds = t / 10000000;
  *nanoseconds = static_cast<int32_t>(t % 10000000) * 100;
  return ZU_Status_SUCCESS;
}

// The monotonic clock as a counter of frequency 10^9.
ZU_Status performance_counter_time(int64_t *seconds, int32_t *nanoseconds) {
  if (seconds == nullptr || nanoseconds == nullptr) return ZU_Status_NULL_ARGUMENT;
  int64_t now_seconds = 0;
  int32_t now_nanoseconds = 0;
  if (!io::monotonic_now(&now_seconds, &now_nanoseconds)) return ZU_Status_PORT_ERROR;
  const int64_t counter = now_seconds * kNanosecondsPerSecond + now_nanoseconds;
  *seconds = counter / kNanosecondsPerSecond;
  *nanoseconds = static_cast<int32_t>(counter % kNanosecondsPerSecond);
  return ZU_Status_SUCCESS;
}

constexpr zu_clock_driver_structure kDefaultDriver = {
    plain_start, plain_stop, set_period, get_period, kernel_timer_resolution,
    local_time_of_month};
constexpr zu_clock_driver_structure kPrecisionTimeDriver = {
    precision_start, precision_stop, set_period, get_period, minimum_period_resolution,
    hundred_nanosecond_time};
constexpr zu_clock_driver_structure kPrecisionTickDriver = {
    precision_start, precision_stop, set_period, get_period, minimum_period_resolution,
    performance_counter_time};

}  // namespace

ZU_Status period_milliseconds(const ZU_Clock_Time &period, uint32_t *milliseconds) {
  constexpr int64_t kLongestMs = 2147483647;
  // Checked before multiplying, so that no seconds value can overflow.
  if (period.seconds > kLongestMs / 1000 + 1 || period.seconds < -(kLongestMs / 1000 + 1))
    return ZU_Status_INVALID_PARAMETER;
  const int64_t total_ns = period.seconds * kNanosecondsPerSecond + period.nanoseconds;
  if (total_ns <= 0) return ZU_Status_INVALID_PARAMETER;
  const int64_t ms = period.seconds * 1000 + period.nanoseconds / 1000000;
  if (ms > kLongestMs) return ZU_Status_INVALID_PARAMETER;
  if (ms <= 0) {
    *milliseconds = 1;
    return ZU_Status_VALUE_CLAMPED;
  }
  *milliseconds = static_cast<uint32_t>(ms);
  return ZU_Status_SUCCESS;
}

ZU_Clock_Time month_time(const std::tm &local, int32_t milliseconds) {
  const int64_t seconds = static_cast<int64_t>(local.tm_mday) * 86400 +
                          static_cast<int64_t>(local.tm_hour) * 3600 + local.tm_min * 60 +
                          local.tm_sec;
  return {seconds, milliseconds * 1000000};
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API const zu_clock_driver_structure *zu_get_default_clock_driver(void) {
  return &kDefaultDriver;
}

QOR_API const zu_clock_driver_structure *zu_get_precision_time_clock_driver(void) {
  return &kPrecisionTimeDriver;
}

QOR_API const zu_clock_driver_structure *zu_get_precision_tick_clock_driver(void) {
  return &kPrecisionTickDriver;
}

}  // extern "C"
