// The legacy timer calls on a fake-clocked system clock handler: the three
// kinds, clamped intervals, timers_Modify on a running timer (the new mask at
// once and no expiry lost, the new kind at the next start), and deletion of a
// timer another holder keeps.
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <atomic>
#include <thread>

#include "api/legacy/legacy_internal.hpp"
#include "core/time/fake_clock.hpp"

namespace {

class LegacyTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    time_test::start_fake_system_clock(clock_, system_);
    ASSERT_EQ(event_flag_Create(&flag_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(event_flag_Delete(flag_), 0);
    time_test::stop_fake_system_clock(system_);
  }
  void tick(int64_t ms) { ASSERT_EQ(clock_.advance_ms(ms), ZU_Status_SUCCESS); }
  // The bits of the flag, which are then cleared.
  uint32_t take() {
    uint32_t seen = 0;
    EXPECT_EQ(event_flag_Wait(flag_, &seen, 0, 0xFFFFFFFF, ZU_EVENT_FLAG_WAIT_ALL, 0), 0);
    return seen;
  }
  // Ticks of `ms` until the flag shows a bit; the number of ticks, or -1.
  int ticks_until_set(int64_t ms, int limit = 100) {
    for (int t = 1; t <= limit; ++t) {
      tick(ms);
      if (take() != 0) return t;
    }
    return -1;
  }

  time_test::FakeClock clock_;
  ZU_Clock_Handler_Type system_ = nullptr;
  ZU_Event_Flag_Type flag_ = nullptr;
};

TEST_F(LegacyTimer, TheKindsGiveTheirUnitAndTheirTimerKind) {
  const struct {
    uint32_t kind;
    uint32_t interval;
    ZU_Time_Interval microseconds;
    bool periodic;
  } rows[] = {
      {LEGACY_TIMER_PERIODIC_MS, 30, 30000, true},
      {LEGACY_TIMER_ONE_SHOT_MS, 30, 30000, false},
      {LEGACY_TIMER_PERIODIC_TICKS, 3, 99000, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.kind);
    legacy_timer_Type timer = nullptr;
    ASSERT_EQ(timers_Create(&timer, row.kind, row.interval, 0x1, flag_), 0);
    EXPECT_EQ(timer->interval, row.microseconds);
    ASSERT_EQ(timers_Start(timer), 0);
    EXPECT_EQ(ticks_until_set(1, 1000), static_cast<int>(row.microseconds / 1000));
    EXPECT_EQ(ticks_until_set(1, 1000), row.periodic ? static_cast<int>(row.microseconds / 1000) : -1);
    EXPECT_EQ(timers_Stop(timer), 0);
    EXPECT_EQ(timers_Delete(timer), 0);
  }
}

TEST_F(LegacyTimer, AClampedIntervalReportsMinus1AndTheTimerKeepsAndUsesIt) {
  legacy_timer_Type timer = nullptr;
  EXPECT_EQ(timers_Create(&timer, LEGACY_TIMER_ONE_SHOT_MS, 2147484, 0x1, flag_),
            LEGACY_TIMER_FAILED);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval, 2147483000u);
  EXPECT_EQ(timers_Start(timer), 0);
  tick(2147482);
  EXPECT_EQ(take(), 0u);
  tick(1);
  EXPECT_EQ(take(), 0x1u);
  // A -1 with a handle written still needs timers_Delete.
  EXPECT_EQ(timers_Delete(timer), 0);

  ASSERT_EQ(timers_Create(&timer, LEGACY_TIMER_PERIODIC_TICKS, 65076, 0x1, flag_),
            LEGACY_TIMER_FAILED);
  EXPECT_EQ(timer->interval, 2147475000u);
  EXPECT_EQ(timers_Delete(timer), 0);
}

TEST_F(LegacyTimer, ANamedTimerAndItsResume) {
  legacy_timer_Type timer = nullptr;
  ASSERT_EQ(timers_Create_Named(&timer, LEGACY_TIMER_PERIODIC_MS, 10, 0x2, flag_, "legacyTick"),
            0);
  ASSERT_EQ(timers_Start(timer), 0);
  EXPECT_EQ(timers_Start(timer), LEGACY_TIMER_FAILED);  // running already
  tick(4);
  EXPECT_EQ(timers_Stop(timer), 0);
  tick(20);
  EXPECT_EQ(take(), 0u);
  EXPECT_EQ(timers_Resume(timer), 0);
  EXPECT_EQ(ticks_until_set(1), 6);  // what was left of the period
  EXPECT_EQ(timers_Delete(timer), 0);
}

TEST_F(LegacyTimer, ModifyingARunningTimerChangesItsMaskAtOnceAndItsKindAtTheNextStart) {
  legacy_timer_Type timer = nullptr;
  ASSERT_EQ(timers_Create(&timer, LEGACY_TIMER_PERIODIC_MS, 10, 0x1, flag_), 0);
  ASSERT_EQ(timers_Start(timer), 0);
  EXPECT_EQ(ticks_until_set(10), 1);
  ASSERT_EQ(timers_Modify(timer, LEGACY_TIMER_ONE_SHOT_MS, 20, 0x4), 0);
  // Still periodic every 10 ms, now with the new mask.
  for (int i = 0; i < 3; ++i) {
    tick(10);
    EXPECT_EQ(take(), 0x4u) << i;
  }
  EXPECT_EQ(timers_Stop(timer), 0);
  ASSERT_EQ(timers_Start(timer), 0);  // one-shot of 20 ms from now on
  EXPECT_EQ(ticks_until_set(10), 2);
  EXPECT_EQ(ticks_until_set(10, 10), -1);
  // A kind that is not 0, 1 or 2 changes nothing.
  EXPECT_EQ(timers_Modify(timer, 3, 50, 0x8), LEGACY_TIMER_FAILED);
  EXPECT_EQ(timer->interval, 20000u);
  ASSERT_EQ(timers_Start(timer), 0);
  EXPECT_EQ(ticks_until_set(10), 2);
  EXPECT_EQ(timers_Delete(timer), 0);
}

// A timer that expires at every tick while another thread keeps changing
// its mask: every tick still sets one of the masks.
TEST_F(LegacyTimer, NoExpiryIsLostWhileTheMaskChanges) {
  legacy_timer_Type timer = nullptr;
  ASSERT_EQ(timers_Create(&timer, LEGACY_TIMER_PERIODIC_MS, 1, 0x1, flag_), 0);
  ASSERT_EQ(timers_Start(timer), 0);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (uint32_t i = 0; !done.load(); ++i)
      EXPECT_EQ(timers_Modify(timer, LEGACY_TIMER_PERIODIC_MS, 1, (i % 2) != 0 ? 0x1 : 0x2), 0);
  });
  int lost = 0;
  for (int t = 0; t < 2000; ++t) {
    tick(1);
    if (take() == 0) ++lost;
  }
  done = true;
  changer.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(timers_Delete(timer), 0);
}

TEST_F(LegacyTimer, ATimerAnotherHolderKeepsKeepsItsEvent) {
  legacy_timer_Type first = nullptr, second = nullptr;
  ASSERT_EQ(timers_Create_Named(&first, LEGACY_TIMER_PERIODIC_MS, 10, 0x1, flag_, "legacyKept"),
            0);
  ASSERT_EQ(timers_Create_Named(&second, LEGACY_TIMER_PERIODIC_MS, 10, 0x2, flag_, "legacyKept"),
            0);
  ASSERT_EQ(first->timer, second->timer);
  ASSERT_EQ(timers_Start(first), 0);
  EXPECT_EQ(ticks_until_set(10), 1);
  EXPECT_EQ(timers_Delete(first), 0);  // another holder keeps it
  tick(10);
  EXPECT_EQ(take(), 0x2u);  // the second connection replaced the first
  EXPECT_EQ(timers_Delete(second), 0);
}

}  // namespace
