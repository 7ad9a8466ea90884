// A clock driver table without a thread: start captures the handler's tick
// routine, and the test ticks by hand, so every timing case is exact.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "qor/zu_clock.h"
#include "qor/zu_environment.h"
#include "qor/zu_event.h"

namespace time_test {

#if QOR_OLDER_EDITION
inline constexpr int32_t kNormalPriority = 128;
#else
inline constexpr int32_t kNormalPriority = 0;
#endif

inline zu_clock_driver_configuration_structure configuration_ms(uint32_t period_ms) {
  zu_clock_driver_configuration_structure configuration{};
  configuration.period = {static_cast<int64_t>(period_ms / 1000),
                          static_cast<int32_t>(period_ms % 1000) * 1000000};
  configuration.tick_thread = {"systemClock", 0, kNormalPriority, 0};
  return configuration;
}

// One fake driver at a time (each test runs in its own process, and the
// fixtures below make at most one current).
struct FakeClock {
  zu_clock_tick_routine tick = nullptr;
  void *argument = nullptr;
  ZU_Clock_Time period{};
  int starts = 0;
  int stops = 0;
  ZU_Status start_result = ZU_Status_SUCCESS;
  ZU_Status stop_result = ZU_Status_SUCCESS;
  ZU_Clock_Time resolution{0, 250000};
  ZU_Clock_Time wall{1234, 500000000};

  static FakeClock *&current() {
    static FakeClock *clock = nullptr;
    return clock;
  }

  // One tick that measured `microseconds`.
  ZU_Status advance_us(int64_t microseconds) {
    const ZU_Clock_Time elapsed{microseconds / 1000000,
                                static_cast<int32_t>(microseconds % 1000000) * 1000};
    EXPECT_NE(tick, nullptr);
    return tick(argument, &elapsed);
  }
  ZU_Status advance_ms(int64_t milliseconds) { return advance_us(milliseconds * 1000); }

  static ZU_Status start(const zu_clock_driver_configuration_structure *configuration, void *,
                         void *callback_argument, zu_clock_tick_routine routine,
                         void **context) {
    FakeClock *clock = current();
    clock->starts++;
    if (clock->start_result != ZU_Status_SUCCESS) return clock->start_result;
    clock->tick = routine;
    clock->argument = callback_argument;
    clock->period = configuration->period;
    *context = clock;
    return ZU_Status_SUCCESS;
  }
  static ZU_Status stop(void *context) {
    auto *clock = static_cast<FakeClock *>(context);
    clock->stops++;
    clock->tick = nullptr;
    return clock->stop_result;
  }
  static ZU_Status set_period(void *context, const ZU_Clock_Time *period) {
    static_cast<FakeClock *>(context)->period = *period;
    return ZU_Status_SUCCESS;
  }
  static ZU_Status get_period(void *context, ZU_Clock_Time *period) {
    *period = static_cast<FakeClock *>(context)->period;
    return ZU_Status_SUCCESS;
  }
  static ZU_Status get_resolution(ZU_Clock_Time *resolution) {
    *resolution = current()->resolution;
    return ZU_Status_SUCCESS;
  }
  static ZU_Status get_time(int64_t *seconds, int32_t *nanoseconds) {
    *seconds = current()->wall.seconds;
    *nanoseconds = current()->wall.nanoseconds;
    return ZU_Status_SUCCESS;
  }
  static const zu_clock_driver_structure *driver() {
    static const zu_clock_driver_structure table = {start,          stop,           set_period,
                                                    get_period,     get_resolution, get_time};
    return &table;
  }
};

// Makes a handler over `clock` that becomes the system clock handler, as the
// library's own start-up does, so that services ticking on it can be driven
// by hand.
inline void start_fake_system_clock(FakeClock &clock, ZU_Clock_Handler_Type &handler) {
  FakeClock::current() = &clock;
  zu_clock_driver_configuration_structure configuration = configuration_ms(10);
  ZU_Status status = 99;
  handler = ZU_Clock_Handler_Create_Dynamic(nullptr, FakeClock::driver(), &configuration, nullptr,
                                            0, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), handler);
}

// Deletes what start_fake_system_clock made (a test may have deleted it
// itself and cleared the handle).
inline void stop_fake_system_clock(ZU_Clock_Handler_Type &handler) {
  if (handler != nullptr) {
    EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
    handler = nullptr;
  }
  FakeClock::current() = nullptr;
}

// A test whose system clock handler runs on a fake driver, ticked by hand.
class FakeSystemClockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_fake_system_clock(clock_, handler_)); }
  void TearDown() override { stop_fake_system_clock(handler_); }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
};

// Calls a std::function from an event's callback notification.
struct Callback {
  std::function<void()> body;
  static ZU_Status run(void *argument) {
    static_cast<Callback *>(argument)->body();
    return ZU_Status_SUCCESS;
  }
};

// A fake-clocked handler plus timers that record their expiries in order.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::current() = &clock_;
    zu_clock_driver_configuration_structure configuration = configuration_ms(10);
    ZU_Status status = 99;
    handler_ = ZU_Clock_Handler_Create_Dynamic(nullptr, FakeClock::driver(), &configuration,
                                               nullptr, 0, &status);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
    ASSERT_NE(handler_, nullptr);
    ASSERT_NE(clock_.tick, nullptr);
  }
  void TearDown() override {
    for (auto it = timers_.rbegin(); it != timers_.rend(); ++it) {
      if (it->timer != nullptr) {
        EXPECT_EQ(ZU_Timer_Delete(it->timer), ZU_Status_SUCCESS);
      }
      EXPECT_EQ(ZU_Event_Delete(it->event), ZU_Status_SUCCESS);
      delete it->callback;
    }
    if (handler_ != nullptr) {
      EXPECT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
    }
    FakeClock::current() = nullptr;
  }

  // A timer whose expiry appends `label` to fired_ and then runs `extra`.
  ZU_Timer_Type make_timer(uint32_t kind_type, char label,
                           std::function<void()> extra = nullptr) {
    ZU_Status status = 99;
    ZU_Timer_Type timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE,
                                                  kind_type, handler_, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    auto *callback = new Callback{[this, label, extra] {
      fired_.push_back(label);
      if (extra) extra();
    }};
    EXPECT_EQ(ZU_Event_Set_Callback_Notification(event, &Callback::run, callback),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Timer_Associate(timer, event, 1), ZU_Status_SUCCESS);
    timers_.push_back({timer, event, callback});
    return timer;
  }

  // Deletes a timer made by make_timer ahead of the teardown.
  void forget_timer(ZU_Timer_Type timer) {
    for (auto &made : timers_)
      if (made.timer == timer) made.timer = nullptr;
  }

  // Ticks of `tick_ms` until `label` has fired `times` more times, at most
  // `limit` ticks; the number of ticks it took, or -1.
  int ticks_until(char label, int times, int64_t tick_ms, int limit = 1000) {
    auto count = [&] { return static_cast<int>(std::count(fired_.begin(), fired_.end(), label)); };
    const int target = count() + times;
    for (int tick = 1; tick <= limit; ++tick) {
      EXPECT_EQ(clock_.advance_ms(tick_ms), ZU_Status_SUCCESS);
      if (count() >= target) return tick;
    }
    return -1;
  }

  struct Made {
    ZU_Timer_Type timer;
    ZU_Event_Type event;
    Callback *callback;
  };
  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  std::vector<Made> timers_;
  std::vector<char> fired_;
};

}  // namespace time_test
