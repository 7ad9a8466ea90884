// The built-in clock drivers with their real tick threads: period rounding
// and its limits, refused starts, stops that wake a sleeping thread or come
// from the tick routine itself or outlive a blocked routine, tick-to-tick
// measurement, the time and resolution queries, and one clock handler with a
// timer on the default driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/time/clock_internal.hpp"
#include "fake_clock.hpp"
#include "qor/port.h"
#include "qor/zu_environment.h"

namespace time_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Runs the three built-in clock drivers on real tick threads and checks their periods, starts,
// stops and time queries. A cell passes start a configuration, a TickLog and TickLog::routine; the
// routine records each tick on the driver's thread while the cell waits on the log. The context
// that start returns is used for later calls and ends with stop, and FreeWatch observes its
// release through the port free hook. Log and captured locals live on the cell's stack, so the
// tick thread must be finished with them before the cell returns.
constexpr auto kGenerous = std::chrono::seconds(10);  // only reached when something is broken

// One interface serves the three drivers, so loops over this table hold them to the same
// behaviour.
const zu_clock_driver_structure *const kDrivers[] = {zu_get_default_clock_driver(),
                                                     zu_get_precision_time_clock_driver(),
                                                     zu_get_precision_tick_clock_driver()};

// The tick routine's side: counts ticks, keeps what they reported, and runs
// an optional action inside the routine.
struct TickLog {
  // Guards the members below it, including the action, as the tick thread and the cell both touch
  // them.
  std::mutex guard;
  std::condition_variable ticked;
  int ticks = 0;
  std::vector<ZU_Clock_Time> elapsed;
  std::vector<Clock::time_point> seen_at;
  // Cells set it before start, so even the first tick runs it. Left empty, the routine only
  // records.
  std::function<void()> inside;

  static ZU_Status routine(void *argument, const ZU_Clock_Time *elapsed) {
    auto *log = static_cast<TickLog *>(argument);
    std::function<void()> inside;
    {
      std::lock_guard lock(log->guard);
      // Both vectors grow under one lock, so the same index in each belongs to the same tick.
      log->seen_at.push_back(Clock::now());
      log->elapsed.push_back(*elapsed);
      ++log->ticks;
      // Copied so that it can run with the lock released. An action that blocks would otherwise
      // hold guard and stall wait_for and count in the cell.
      inside = log->inside;
    }
    // Sent before the action runs, so a cell can learn of a tick whose routine is still blocked.
    log->ticked.notify_all();
    if (inside) inside();
    return ZU_Status_SUCCESS;
  }
  bool wait_for(int count) {
    std::unique_lock lock(guard);
    // Tests for at least the count, because further ticks may arrive before the waiter wakes.
    // Gives false once kGenerous has passed.
    return ticked.wait_for(lock, kGenerous, [&] { return ticks >= count; });
  }
  int count() {
    std::lock_guard lock(guard);
    return ticks;
  }
};

// Reports when one given block goes back through port_Free.
struct FreeWatch {
  // The hook has no context argument, so the watched block and the flag are static. Only one
  // FreeWatch can therefore be in use at a time.
  static std::atomic<void *> &watched() {
    static std::atomic<void *> block{nullptr};
    return block;
  }
  static std::atomic<bool> &freed() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static int hook(void *address) {
    // The null test keeps a free of nullptr from matching the cleared watch. The free may come
    // from the tick thread, hence the atomics.
    if (address != nullptr && address == watched().load()) freed() = true;
    return 0;
  }
  // Clears the flag and sets the block before installing the hook, so no free is compared with
  // values from an earlier watch. Build it before anything can free the block.
  explicit FreeWatch(void *block) {
    freed() = false;
    watched() = block;
    port_Set_Memory_Free_Handler_Callback(&hook);
  }
  ~FreeWatch() {
    port_Set_Memory_Free_Handler_Callback(nullptr);
    watched() = nullptr;
  }
  // Polls every millisecond and reads the flag once more at the end, so false means that the block
  // was not freed within kGenerous.
  bool wait() const {
    const auto give_up = Clock::now() + kGenerous;
    while (!freed() && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
    return freed();
  }
};

// Fractions of a millisecond are cut off, so 10500000 ns gives 10. Negative nanoseconds count
// against the seconds: 1 s less 500000000 ns is 500 ms. A positive period under one millisecond is
// raised to 1 and reported as clamped.
TEST(ClockDriver, PeriodsAreWholeMillisecondsWithinLimits) {
  using qor_internal::period_milliseconds;
  // The upper limit is 2147483647 ms, the largest signed 32-bit value; one millisecond more is
  // refused. The INT64 extremes check that turning seconds into milliseconds cannot overflow into
  // an acceptable value.
  const struct {
    ZU_Clock_Time period;
    ZU_Status status;
    uint32_t ms;
  } cases[] = {
      {{0, 10500000}, ZU_Status_SUCCESS, 10},
      {{1, 500000000}, ZU_Status_SUCCESS, 1500},
      {{1, -500000000}, ZU_Status_SUCCESS, 500},
      {{0, 1000000}, ZU_Status_SUCCESS, 1},
      {{0, 999999}, ZU_Status_VALUE_CLAMPED, 1},
      {{0, 1}, ZU_Status_VALUE_CLAMPED, 1},
      {{2147483, 647000000}, ZU_Status_SUCCESS, 2147483647u},
      {{0, 0}, ZU_Status_INVALID_PARAMETER, 0},
      {{0, -1}, ZU_Status_INVALID_PARAMETER, 0},
      {{-1, 0}, ZU_Status_INVALID_PARAMETER, 0},
      {{2147483, 648000000}, ZU_Status_INVALID_PARAMETER, 0},
      {{INT64_MAX, 0}, ZU_Status_INVALID_PARAMETER, 0},
      {{INT64_MIN, 0}, ZU_Status_INVALID_PARAMETER, 0},
  };
  for (const auto &c : cases) {
    uint32_t ms = 0;
    EXPECT_EQ(period_milliseconds(c.period, &ms), c.status)
        << c.period.seconds << " s " << c.period.nanoseconds << " ns";
    // The output is not checked for a refused period, so the 0 in those rows is only a filler.
    if (c.status != ZU_Status_INVALID_PARAMETER) {
      EXPECT_EQ(ms, c.ms);
    }
  }
}

TEST(ClockDriver, SetPeriodRoundsAndGetPeriodReportsTheRoundedValue) {
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  // With 5 s between ticks the thread mostly sleeps while the cell changes the period.
  zu_clock_driver_configuration_structure configuration = configuration_ms(5000);
  TickLog log;
  void *context = nullptr;
  ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
            ZU_Status_SUCCESS);
  ASSERT_NE(context, nullptr);
  // The rows run in order on one context, so a refused row reports what the row before it left.
  // For example 2.999999999 s is cut to 2999 ms and read back as 2 s and 999000000 ns.
  const struct {
    ZU_Clock_Time period;
    ZU_Status status;
    ZU_Clock_Time reported;
  } cases[] = {
      {{0, 10500000}, ZU_Status_SUCCESS, {0, 10000000}},
      {{2, 999999999}, ZU_Status_SUCCESS, {2, 999000000}},
      {{0, 500000}, ZU_Status_VALUE_CLAMPED, {0, 1000000}},
      {{0, 0}, ZU_Status_INVALID_PARAMETER, {0, 1000000}},  // refused: unchanged
      {{-3, 0}, ZU_Status_INVALID_PARAMETER, {0, 1000000}},
      {{60, 0}, ZU_Status_SUCCESS, {60, 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(driver->set_period(context, &c.period), c.status);
    ZU_Clock_Time reported{-1, -1};
    ASSERT_EQ(driver->get_period(context, &reported), ZU_Status_SUCCESS);
    EXPECT_EQ(reported.seconds, c.reported.seconds);
    EXPECT_EQ(reported.nanoseconds, c.reported.nanoseconds);
  }
  EXPECT_EQ(driver->set_period(context, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(driver->get_period(nullptr, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(driver->stop(context), ZU_Status_SUCCESS);
}

TEST(ClockDriver, StartRefusesBadConfigurationsAndUnstartableThreads) {
  TickLog log;
  for (const zu_clock_driver_structure *driver : kDrivers) {
    zu_clock_driver_configuration_structure zero = configuration_ms(0);
    zu_clock_driver_configuration_structure good = configuration_ms(1);
    zu_clock_driver_configuration_structure bad_priority = configuration_ms(1);
    // This configuration fails only when the thread is created, so the status is a port error and
    // not an invalid parameter.
    bad_priority.tick_thread.priority = 1000;
    const struct {
      const zu_clock_driver_configuration_structure *configuration;
      zu_clock_tick_routine tick;
      ZU_Status status;
    } cases[] = {{&zero, &TickLog::routine, ZU_Status_INVALID_PARAMETER},
                 {nullptr, &TickLog::routine, ZU_Status_INVALID_PARAMETER},
                 {&good, nullptr, ZU_Status_INVALID_PARAMETER},
                 {&bad_priority, &TickLog::routine, ZU_Status_PORT_ERROR}};
    for (const auto &c : cases) {
      // Starts as a non-null pointer, so the null check below proves that a failed start clears
      // it.
      void *context = &log;
      EXPECT_EQ(driver->start(c.configuration, nullptr, &log, c.tick, &context), c.status);
      EXPECT_EQ(context, nullptr);
    }
    // Without a place for the context the caller could never stop the driver, so start refuses.
    EXPECT_EQ(driver->start(&good, nullptr, &log, &TickLog::routine, nullptr),
              ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(driver->stop(nullptr), ZU_Status_NULL_ARGUMENT);
  }
  // Twenty periods of the 1 ms configurations, long enough for a stray tick thread to show up in
  // the shared log.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(log.count(), 0);  // nothing was left ticking
}

TEST(ClockDriver, HandlerOnADriverWhoseThreadCannotStartIsNotMade) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(1);
  configuration.tick_thread.priority = 1000;
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Clock_Handler_Create_Dynamic("no ticks", zu_get_default_clock_driver(),
                                            &configuration, nullptr, 0, &status),
            nullptr);
  // The driver's own failure status reaches the caller of the handler's creation unchanged.
  EXPECT_EQ(status, ZU_Status_PORT_ERROR);
  // A handler that failed to start must not stay registered as the system clock handler.
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
}

TEST(ClockDriver, EveryDriverTicksAndStops) {
  for (const zu_clock_driver_structure *driver : kDrivers) {
    zu_clock_driver_configuration_structure configuration = configuration_ms(1);
    configuration.tick_thread.name = nullptr;  // "systemClock"
    TickLog log;
    void *context = nullptr;
    ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
              ZU_Status_SUCCESS);
    // Three ticks show that the thread repeats, which a single tick would not.
    EXPECT_TRUE(log.wait_for(3));
    EXPECT_EQ(driver->stop(context), ZU_Status_SUCCESS);
    const int after_stop = log.count();
    std::this_thread::sleep_for(milliseconds(10));
    // Ten more periods without a tick show that the thread had finished by the time stop returned.
    EXPECT_EQ(log.count(), after_stop);
  }
}

TEST(ClockDriver, StopWakesATickThreadInALongSleep) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(5000);
  TickLog log;
  void *context = nullptr;
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
            ZU_Status_SUCCESS);
  std::this_thread::sleep_for(milliseconds(20));  // let it fall asleep
  FreeWatch watch(context);
  const auto before = Clock::now();
  EXPECT_EQ(driver->stop(context), ZU_Status_SUCCESS);
  // A stop that waited out the sleep would need almost the full 5 s, so a limit of 4 s tells the
  // two apart even on a slow machine.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(4));
  EXPECT_TRUE(watch.freed());  // joined, then freed
  // Waking the thread in order to stop it must not count as a tick.
  EXPECT_EQ(log.count(), 0);
}

TEST(ClockDriver, NewPeriodTakesEffectWithoutWaitingOutTheOldOne) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(60000);
  TickLog log;
  void *context = nullptr;
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
            ZU_Status_SUCCESS);
  const ZU_Clock_Time short_period{0, 2000000};
  // The old period of 60 s is longer than the 10 s wait_for allows, so the cell passes only if the
  // sleeping thread picks up the new one early.
  ASSERT_EQ(driver->set_period(context, &short_period), ZU_Status_SUCCESS);
  EXPECT_TRUE(log.wait_for(3));
  EXPECT_EQ(driver->stop(context), ZU_Status_SUCCESS);
}

TEST(ClockDriver, StopFromTheTickRoutineLetsTheThreadEndAndFreeItsContext) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(1);
  TickLog log;
  void *context = nullptr;
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  std::atomic<int> stop_result{-1};
  // The thread may tick before start has returned the context here, so the action does nothing
  // until the context is published through this atomic.
  std::atomic<void *> shared_context{nullptr};
  {
    std::lock_guard lock(log.guard);
    log.inside = [&] {
      // The exchange hands the context out once, so a later tick could not stop it a second time.
      void *own = shared_context.exchange(nullptr);
      if (own != nullptr) stop_result = static_cast<int>(driver->stop(own));
    };
  }
  ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
            ZU_Status_SUCCESS);
  // Must come before the context is published, because the very next tick may stop the driver and
  // have the context freed.
  FreeWatch watch(context);
  shared_context = context;
  // A thread cannot join itself, so the context is freed only after the routine has returned to
  // it. By then stop_result is written too.
  EXPECT_TRUE(watch.wait());
  EXPECT_EQ(stop_result.load(), static_cast<int>(ZU_Status_SUCCESS));
  const int ticks = log.count();
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(log.count(), ticks);
}

TEST(ClockDriver, StopOutlivedByABlockedRoutineLeavesTheContextToTheThread) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(1);
  TickLog log;
  std::mutex gate_guard;
  std::condition_variable gate_changed;
  // Read and written under gate_guard. The wait tests it as a condition, so opening the gate
  // before the routine gets there is not missed.
  bool open = false;
  {
    std::lock_guard lock(log.guard);
    log.inside = [&] {
      std::unique_lock lock(gate_guard);
      gate_changed.wait(lock, [&] { return open; });
    };
  }
  void *context = nullptr;
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
            ZU_Status_SUCCESS);
  ASSERT_TRUE(log.wait_for(1));  // the routine now blocks
  // The blocked routine keeps the context alive, so the watch is in place before any free can
  // happen.
  FreeWatch watch(context);
  auto open_gate = [&] {
    {
      std::lock_guard lock(gate_guard);
      open = true;
    }
    gate_changed.notify_all();
  };
#if QOR_OLDER_EDITION
  // The older edition joins without limit.
  std::thread opener([&] {
    std::this_thread::sleep_for(milliseconds(100));
    open_gate();
  });
  // Blocks this thread until the routine returns, which is why a second thread has to open the
  // gate.
  EXPECT_EQ(driver->stop(context), ZU_Status_SUCCESS);
  EXPECT_TRUE(watch.freed());
  opener.join();
#else
  // A timed-out stop still leaves its request standing; the thread acts on it once the routine
  // returns.
  EXPECT_EQ(driver->stop(context), ZU_Status_TIMEOUT);
  EXPECT_FALSE(watch.freed());  // the thread still uses it
  open_gate();
  // Also keeps this cell from returning while the routine still uses the gate and the log on its
  // stack.
  EXPECT_TRUE(watch.wait());  // freed by the thread as it ends
#endif
  // The thread saw the stop request before it could start a second tick.
  EXPECT_EQ(log.count(), 1);
}

TEST(ClockDriver, ElapsedTimeIsMeasuredFromTickToTick) {
  // The routine takes most of a period; a driver that measured only its
  // sleep would lose that time at every tick.
  constexpr int kTicks = 20;
  zu_clock_driver_configuration_structure configuration = configuration_ms(5);
  TickLog log;
  {
    std::lock_guard lock(log.guard);
    log.inside = [] { std::this_thread::sleep_for(milliseconds(4)); };
  }
  void *context = nullptr;
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  ASSERT_EQ(driver->start(&configuration, nullptr, &log, &TickLog::routine, &context),
            ZU_Status_SUCCESS);
  ASSERT_TRUE(log.wait_for(kTicks));
  EXPECT_EQ(driver->stop(context), ZU_Status_SUCCESS);
  std::lock_guard lock(log.guard);
  ZU_Clock_Time reported{0, 0};
  // Starts at 1 because the first entry covers the time before the first tick. That leaves 19
  // intervals, the same span that seen_at gives from first to last.
  for (int i = 1; i < kTicks; ++i) reported = qor_internal::add(reported, log.elapsed[i]);
  const int64_t reported_us = reported.seconds * 1000000 + reported.nanoseconds / 1000;
  // The two sums may differ by 30 ms: enough for jitter, yet well below the 76 ms that a driver
  // timing only its sleep would lose.
  const int64_t observed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  log.seen_at[kTicks - 1] - log.seen_at[0])
                                  .count();
  // 19 ticks x 4 ms in the routine would be 76 ms missing.
  EXPECT_NEAR(static_cast<double>(reported_us), static_cast<double>(observed_us), 30000.0);
}

TEST(ClockDriver, TimeAndResolutionQueries) {
  using qor_internal::month_time;
  // month_time counts the day of the month as it stands, without taking off one: day 3 at 01:00 is
  // 259200 + 3600 = 262800 s. The 250 milliseconds become 250000000 ns.
  std::tm third{};
  third.tm_mday = 3;
  third.tm_hour = 1;
  const ZU_Clock_Time t = month_time(third, 250);
  EXPECT_EQ(t.seconds, 3 * 86400 + 3600);
  EXPECT_EQ(t.nanoseconds, 250000000);
  std::tm last{};
  last.tm_mday = 31;
  last.tm_hour = 23;
  last.tm_min = 59;
  last.tm_sec = 60;  // a leap second
  // The leap second brings the sum to 2764800 s, exactly 32 days, the largest value these fields
  // give.
  EXPECT_EQ(month_time(last, 999).seconds, 31 * 86400 + 23 * 3600 + 59 * 60 + 60);

  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  ASSERT_EQ(zu_get_default_clock_driver()->get_time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  // The day number is at least 1, which gives the lower bound of one day. The largest value is 32
  // days, which stays under the upper bound.
  EXPECT_GE(seconds, 86400);
  EXPECT_LT(seconds, 33 * 86400);
  // This driver's time moves in whole milliseconds.
  EXPECT_EQ(nanoseconds % 1000000, 0);

  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  ASSERT_EQ(zu_get_precision_time_clock_driver()->get_time(&seconds, &nanoseconds),
            ZU_Status_SUCCESS);
  // The two clocks are read one after the other, so a few seconds of delay between them are
  // allowed.
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(real.tv_sec), 5.0);
  // The precision time driver reports in steps of 100 ns.
  EXPECT_EQ(nanoseconds % 100, 0);
  EXPECT_GE(nanoseconds, 0);
  EXPECT_LT(nanoseconds, 1000000000);

  timespec monotonic{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  ASSERT_EQ(zu_get_precision_tick_clock_driver()->get_time(&seconds, &nanoseconds),
            ZU_Status_SUCCESS);
  // The tick driver follows the monotonic clock, so its seconds do not count from a calendar date.
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(monotonic.tv_sec), 5.0);

  for (const zu_clock_driver_structure *driver : kDrivers) {
    EXPECT_EQ(driver->get_time(nullptr, &nanoseconds), ZU_Status_NULL_ARGUMENT);
    EXPECT_EQ(driver->get_resolution(nullptr), ZU_Status_NULL_ARGUMENT);
    // Neither field can pass as -1, so a driver that reported success without writing would be
    // caught.
    ZU_Clock_Time resolution{-1, -1};
    ASSERT_EQ(driver->get_resolution(&resolution), ZU_Status_SUCCESS);
    EXPECT_EQ(resolution.seconds, 0);
    EXPECT_GT(resolution.nanoseconds, 0);
    EXPECT_LE(resolution.nanoseconds, 1000000);
  }
  ASSERT_EQ(ZU_Clock_Handler_Get_Driver_Resolution(zu_get_precision_tick_clock_driver(), &seconds,
                                                   &nanoseconds),
            ZU_Status_SUCCESS);
  EXPECT_EQ(nanoseconds, 1000000);
}

// The real tick thread pacing a handler: a periodic timer signals an event
// flag, and the running time keeps up with the monotonic clock.
TEST(ClockDriver, DefaultDriverPacesAHandlerAndItsTimers) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(5);
  ZU_Status status = 99;
  // Taken before the handler exists, so the handler's running time cannot exceed the time measured
  // from here.
  const auto created = Clock::now();
  ZU_Clock_Handler_Type handler = ZU_Clock_Handler_Create_Dynamic(
      nullptr, zu_get_default_clock_driver(), &configuration, nullptr, 0, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), handler);
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  ASSERT_EQ(ZU_Clock_Handler_Get_Frequency(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(nanoseconds, 5000000);

  ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ZU_Timer_Type timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE,
                                                ZU_TIMER_PERIODIC, nullptr, 0, &status);
  ASSERT_NE(timer, nullptr);
  // Completes the chain from timer to event to flag: an expiry signals the event, which sets bit
  // 0x1 for the wait below.
  ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, flag, 0x1), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Associate(timer, event, 1), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 10000), ZU_Status_SUCCESS);
  for (int expiry = 0; expiry < 5; ++expiry) {
    uint32_t seen = 0;
    // The wait sleeps until the tick thread has driven the timer to expiry; its timeout matters
    // only when ticks stop coming.
    ASSERT_EQ(ZU_Event_Flag_Wait(flag, 0x1, 0x1, ZU_EVENT_FLAG_WAIT_ALL, 10000, &seen),
              ZU_Status_SUCCESS);
  }
  // Read before the real clock, so any delay between the two readings only adds to the real time
  // and the upper bound below still holds.
  ASSERT_EQ(ZU_Clock_Handler_Get_Default_Time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  const auto since_creation = Clock::now() - created;
  const int64_t running_us = seconds * 1000000 + nanoseconds / 1000;
  const int64_t real_us =
      std::chrono::duration_cast<std::chrono::microseconds>(since_creation).count();
  EXPECT_GE(running_us, 40000);  // five expiries of 10 ms, the first one maybe early
  EXPECT_LE(running_us, real_us);
  EXPECT_GE(running_us, real_us - 500000);  // at most the last period (and a slow scheduler)

  // Taken down from the user to the used: the timer points to the event and the event to the flag,
  // and the handler that drives them goes last.
  EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
  // Deleting the handler also clears its registration as the system clock handler.
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
}

}  // namespace
}  // namespace time_test
