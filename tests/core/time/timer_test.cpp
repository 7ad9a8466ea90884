// Timers on a hand-ticked clock handler: first expiries, periodic re-arming
// with dropped periods, cancel and resume, list order, event routines that
// change the list during the walk, handlers deleted under armed timers, and
// arming from several threads while the handler ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/time/clock_internal.hpp"
#include "qor/zu_environment.h"
#include "qor/zu_object.h"
#include "fake_clock.hpp"

namespace time_test {
namespace {

using TimerTest = FakeClockTest;

TEST_F(TimerTest, FirstExpiryIsTheFirstTickThatReachesTheInterval) {
  const struct {
    uint32_t kind_type;
    uint32_t interval_us;
    int64_t tick_ms;
    int expected_tick;
  } cases[] = {
      {ZU_TIMER_ONE_SHOT, 25000, 10, 3},   {ZU_TIMER_ONE_SHOT, 30000, 10, 3},
      {ZU_TIMER_ONE_SHOT, 10000, 10, 1},   {ZU_TIMER_ONE_SHOT, 1, 10, 1},
      {ZU_TIMER_ONE_SHOT, 0, 10, 1},       {ZU_TIMER_PERIODIC, 10000, 3, 4},
      {ZU_TIMER_ONE_SHOT, 1500000, 1000, 2}, {ZU_TIMER_ONE_SHOT, 2000000, 1000, 2},
      {ZU_TIMER_ONE_SHOT, 2000001, 1000, 3},
  };
  char label = 'a';
  for (const auto &c : cases) {
    ZU_Timer_Type timer = make_timer(c.kind_type, label);
    ASSERT_EQ(ZU_Timer_Set_Relative(timer, c.interval_us), ZU_Status_SUCCESS);
    EXPECT_EQ(ticks_until(label, 1, c.tick_ms), c.expected_tick) << c.interval_us;
    EXPECT_EQ(ZU_Timer_Cancel(timer), ZU_Status_SUCCESS);
    ++label;
  }
}

TEST_F(TimerTest, OneShotIsDisarmedAfterItsExpiryAndResumeFiresItAtTheNextTick) {
  ZU_Timer_Type timer = make_timer(ZU_TIMER_ONE_SHOT, 'o');
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 25000), ZU_Status_SUCCESS);
  EXPECT_EQ(ticks_until('o', 1, 10), 3);
  EXPECT_EQ(ticks_until('o', 1, 10, 20), -1);  // never again on its own
  // Inactive, so it can be resumed; its remaining time is 0.
  EXPECT_EQ(ZU_Timer_Resume(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(ticks_until('o', 1, 10), 1);
  EXPECT_EQ(ZU_Timer_Set_Relative(timer, 5000), ZU_Status_SUCCESS);  // not armed any more
  EXPECT_EQ(ticks_until('o', 1, 10), 1);
}

TEST_F(TimerTest, PeriodicTimerKeepsItsPeriodAcrossUnevenTicks) {
  make_timer(ZU_TIMER_PERIODIC, 'p');
  ASSERT_EQ(ZU_Timer_Set_Relative(timers_.back().timer, 10000), ZU_Status_SUCCESS);
  std::vector<int> fired_at;
  for (int tick = 1; tick <= 30; ++tick) {
    const size_t before = fired_.size();
    ASSERT_EQ(clock_.advance_ms(3), ZU_Status_SUCCESS);
    if (fired_.size() != before) fired_at.push_back(tick);
  }
  // Expiry n at the first tick where 3 ms x tick >= 10 ms x n.
  EXPECT_EQ(fired_at, (std::vector<int>{4, 7, 10, 14, 17, 20, 24, 27, 30}));
}

TEST_F(TimerTest, PeriodicTimerDropsPeriodsMissedInOneLongTick) {
  ZU_Timer_Type timer = make_timer(ZU_TIMER_PERIODIC, 'p');
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 10000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(35), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_.size(), 1u);  // once, not three times
  EXPECT_EQ(ticks_until('p', 1, 10), 1);
  EXPECT_EQ(ticks_until('p', 1, 10), 1);
}

TEST_F(TimerTest, CancelKeepsTheRemainingTimeForResume) {
  ZU_Timer_Type timer = make_timer(ZU_TIMER_ONE_SHOT, 'c');
  EXPECT_EQ(ZU_Timer_Cancel(timer), ZU_Status_SUCCESS);  // not armed: still 0
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 10000), ZU_Status_SUCCESS);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Cancel(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Cancel(timer), ZU_Status_SUCCESS);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_TRUE(fired_.empty());
  ASSERT_EQ(ZU_Timer_Resume(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Resume(timer), ZU_Status_PORT_ERROR);  // armed already
  EXPECT_EQ(ticks_until('c', 1, 1), 6);
}

TEST_F(TimerTest, SetRelativeOnAnArmedTimerIsRefusedAndLeavesItRunning) {
  ZU_Timer_Type timer = make_timer(ZU_TIMER_ONE_SHOT, 's');
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 30000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Set_Relative(timer, 100000), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ticks_until('s', 1, 10), 2);  // on its first schedule
}

TEST_F(TimerTest, TimersExpireInArmingOrderAndPeriodicOnesKeepTheirPlace) {
  ZU_Timer_Type a = make_timer(ZU_TIMER_ONE_SHOT, 'a');
  ZU_Timer_Type b = make_timer(ZU_TIMER_ONE_SHOT, 'b');
  ZU_Timer_Type p = make_timer(ZU_TIMER_PERIODIC, 'p');
  ZU_Timer_Type c = make_timer(ZU_TIMER_ONE_SHOT, 'c');
  ASSERT_EQ(ZU_Timer_Set_Relative(p, 10000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(b, 20000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(c, 20000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 20000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'p', 'p', 'b', 'c', 'a'}));
}

TEST_F(TimerTest, TimerWithoutAnEventExpiresNormally) {
  ZU_Status status = 99;
  ZU_Timer_Type timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE,
                                                ZU_TIMER_ONE_SHOT, handler_, 0, &status);
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 5000), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Resume(timer), ZU_Status_PORT_ERROR);  // armed
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Resume(timer), ZU_Status_SUCCESS);  // expired, so disarmed
  EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
}

TEST_F(TimerTest, ExpirySetsTheEventFlagBitsOfItsEvent) {
  ZU_Status status = 99;
  ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ZU_Timer_Type timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE,
                                                ZU_TIMER_PERIODIC, handler_, 0, &status);
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, flag, 0x80000000u), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 20000), ZU_Status_SUCCESS);
  // Associated after arming: the armed timer signals it all the same.
  ASSERT_EQ(ZU_Timer_Associate(timer, event, 1), ZU_Status_SUCCESS);
  uint32_t seen = 0;
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Wait(flag, 0x80000000u, 0x80000000u, ZU_EVENT_FLAG_WAIT_ALL, 0, &seen),
            ZU_Status_TIMEOUT);
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Wait(flag, 0x80000000u, 0x80000000u, ZU_EVENT_FLAG_WAIT_ALL, 0, &seen),
            ZU_Status_SUCCESS);
  EXPECT_EQ(seen, 0x80000000u);
  EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST_F(TimerTest, AssociateChecksBothHandles) {
  ZU_Timer_Type timer = make_timer(ZU_TIMER_ONE_SHOT, 'x');
  ZU_Status status = 99;
  ZU_Event_Type gone = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ASSERT_EQ(ZU_Event_Delete(gone), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Associate(timer, gone, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Timer_Associate(timer, nullptr, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Timer_Associate(nullptr, timers_.back().event, 1), ZU_Status_INVALID_HANDLE);
  // The refusals left the first association in place.
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ticks_until('x', 1, 1), 1);
}

TEST_F(TimerTest, CreationChecksItsArguments) {
  const struct {
    uint32_t kind, format, kind_type;
    bool valid;
  } cases[] = {{0, 1, 0, true},  {2, 1, 1, true},  {3, 1, 0, false},
               {0, 0, 0, false}, {0, 2, 0, false}, {0, 1, 2, false}};
  const uint32_t named_before = name_server_Count();
  for (const auto &c : cases) {
    ZU_Status status = 99;
    ZU_Timer_Type timer =
        ZU_Timer_Create_Dynamic("checked", c.kind, c.format, c.kind_type, handler_, 0, &status);
    if (c.valid) {
      ASSERT_NE(timer, nullptr);
      EXPECT_EQ(status, ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
    } else {
      EXPECT_EQ(timer, nullptr);
      EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
    }
    EXPECT_EQ(name_server_Count(), named_before);
  }
}

TEST_F(TimerTest, NullHandlerMeansTheSystemClockHandler) {
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), handler_);
  ZU_Status status = 99;
  ZU_Timer_Type timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE,
                                                ZU_TIMER_ONE_SHOT, nullptr, 0, &status);
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(ZU_Timer_Set_Relative(timer, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Resume(timer), ZU_Status_SUCCESS);  // it ran on this handler
  EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
}

TEST(TimerWithoutHandler, NullHandlerBeforeAnySystemClockHandlerIsRefused) {
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE, ZU_TIMER_ONE_SHOT,
                                    nullptr, 0, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  auto *not_a_handler = reinterpret_cast<ZU_Clock_Handler_Type>(&status);
  status = 99;
  EXPECT_EQ(ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE, ZU_TIMER_ONE_SHOT,
                                    not_a_handler, 0, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  for (auto call : {ZU_Timer_Cancel, ZU_Timer_Resume, ZU_Timer_Delete})
    EXPECT_EQ(call(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Timer_Set_Relative(nullptr, 5), ZU_Status_INVALID_HANDLE);
}

TEST_F(TimerTest, SameNameAttachesUntilTheLastDelete) {
  ZU_Status status = 99;
  ZU_Timer_Type first = ZU_Timer_Create_Dynamic("pinger", 0, ZU_TIMER_FORMAT_RELATIVE,
                                                ZU_TIMER_PERIODIC, handler_, 0, &status);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(ZU_Timer_Set_Relative(first, 1000), ZU_Status_SUCCESS);
  ZU_Timer_Type second = ZU_Timer_Create_Dynamic("pinger", 0, ZU_TIMER_FORMAT_RELATIVE,
                                                 ZU_TIMER_ONE_SHOT, handler_, 0, &status);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ZU_Timer_Set_Relative(second, 1000), ZU_Status_PORT_ERROR);  // same armed timer
  EXPECT_EQ(ZU_Timer_Delete(first), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(ZU_Timer_Cancel(first), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Resume(first), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Delete(first), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Timer_Delete(first), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(clock_.advance_ms(5), ZU_Status_SUCCESS);  // the deleted timer left the list
}

// ---- event routines that change the list while the tick walks it ----

TEST_F(TimerTest, RoutineCancellingTheNextTimerSkipsOnlyThatTimer) {
  ZU_Timer_Type b = nullptr;
  ZU_Timer_Type a = make_timer(ZU_TIMER_ONE_SHOT, 'a', [&] {
    EXPECT_EQ(ZU_Timer_Cancel(b), ZU_Status_SUCCESS);
  });
  b = make_timer(ZU_TIMER_ONE_SHOT, 'b');
  ZU_Timer_Type c = make_timer(ZU_TIMER_ONE_SHOT, 'c');
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 2000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(b, 10000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(c, 2000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(2), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'a', 'c'}));
  // b was cancelled before this tick reached it: it still has all 10 ms.
  ASSERT_EQ(ZU_Timer_Resume(b), ZU_Status_SUCCESS);
  EXPECT_EQ(ticks_until('b', 1, 2), 5);
}

TEST_F(TimerTest, RoutineDeletingTheNextTimerLetsTheWalkGoOn) {
  ZU_Timer_Type b = nullptr;
  ZU_Timer_Type a = make_timer(ZU_TIMER_PERIODIC, 'a', [&] {
    if (b == nullptr) return;
    EXPECT_EQ(ZU_Timer_Delete(b), ZU_Status_SUCCESS);
    forget_timer(b);
    b = nullptr;
  });
  b = make_timer(ZU_TIMER_PERIODIC, 'b');
  ZU_Timer_Type c = make_timer(ZU_TIMER_PERIODIC, 'c');
  for (ZU_Timer_Type t : {a, b, c}) ASSERT_EQ(ZU_Timer_Set_Relative(t, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'a', 'c', 'a', 'c'}));
}

TEST_F(TimerTest, RoutineDeletingItsOwnTimerLetsTheWalkGoOn) {
  ZU_Timer_Type a = nullptr;
  a = make_timer(ZU_TIMER_PERIODIC, 'a', [&] {
    EXPECT_EQ(ZU_Timer_Delete(a), ZU_Status_SUCCESS);
    forget_timer(a);
  });
  ZU_Timer_Type b = make_timer(ZU_TIMER_PERIODIC, 'b');
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(b, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'a', 'b', 'b'}));
}

TEST_F(TimerTest, TimerArmedByARoutineIsRunDownInTheSameTick) {
  ZU_Timer_Type late = nullptr;
  ZU_Timer_Type now = nullptr;
  ZU_Timer_Type a = make_timer(ZU_TIMER_ONE_SHOT, 'a', [&] {
    EXPECT_EQ(ZU_Timer_Set_Relative(late, 25000), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Timer_Set_Relative(now, 0), ZU_Status_SUCCESS);
  });
  ZU_Timer_Type b = make_timer(ZU_TIMER_ONE_SHOT, 'b');
  late = make_timer(ZU_TIMER_ONE_SHOT, 'l');
  now = make_timer(ZU_TIMER_ONE_SHOT, 'n');
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 10000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(b, 10000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(10), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'a', 'b', 'n'}));
  // 'l' lost 10 of its 25 ms in the tick that armed it.
  EXPECT_EQ(ticks_until('l', 1, 10), 2);
}

TEST_F(TimerTest, RoutineOfTheLastTimerArmingAnotherOneReachesIt) {
  ZU_Timer_Type next = nullptr;
  ZU_Timer_Type a = make_timer(ZU_TIMER_ONE_SHOT, 'a', [&] {
    EXPECT_EQ(ZU_Timer_Set_Relative(next, 0), ZU_Status_SUCCESS);
  });
  next = make_timer(ZU_TIMER_ONE_SHOT, 'n');
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'a', 'n'}));
}

TEST_F(TimerTest, TimerRearmingItselfFiresOncePerTick) {
  ZU_Timer_Type one_shot = nullptr;
  ZU_Timer_Type periodic = nullptr;
  one_shot = make_timer(ZU_TIMER_ONE_SHOT, 'o', [&] {
    EXPECT_EQ(ZU_Timer_Set_Relative(one_shot, 0), ZU_Status_SUCCESS);
  });
  periodic = make_timer(ZU_TIMER_PERIODIC, 'p', [&] {
    EXPECT_EQ(ZU_Timer_Cancel(periodic), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Timer_Resume(periodic), ZU_Status_SUCCESS);
  });
  ASSERT_EQ(ZU_Timer_Set_Relative(one_shot, 0), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(periodic, 0), ZU_Status_SUCCESS);
  for (int tick = 0; tick < 5; ++tick) ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(std::count(fired_.begin(), fired_.end(), 'o'), 5);
  EXPECT_EQ(std::count(fired_.begin(), fired_.end(), 'p'), 5);
}

TEST_F(TimerTest, RoutineTickingItsOwnHandlerIsRefused) {
  ZU_Status nested = 99;
  ZU_Timer_Type a = make_timer(ZU_TIMER_PERIODIC, 'a', [&] { nested = clock_.advance_ms(1); });
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(nested, ZU_Status_BUSY);
  EXPECT_EQ(fired_.size(), 1u);
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  ASSERT_EQ(ZU_Clock_Handler_Get_Time(handler_, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(nanoseconds, 1000000);  // the refused tick added nothing
}

// ---- handlers deleted under armed timers ----

void expect_detached(ZU_Timer_Type timer) {
  EXPECT_EQ(ZU_Timer_Cancel(timer), ZU_Status_INVALID_STATE);
  EXPECT_EQ(ZU_Timer_Set_Relative(timer, 1000), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Timer_Resume(timer), ZU_Status_PORT_ERROR);
}

TEST_F(TimerTest, TimersOutliveTheirDeletedHandlerWithoutTouchingItsSuccessor) {
  ZU_Timer_Type armed = make_timer(ZU_TIMER_PERIODIC, 'a');
  ZU_Timer_Type idle = make_timer(ZU_TIMER_ONE_SHOT, 'i');
  ASSERT_EQ(ZU_Timer_Set_Relative(armed, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
  EXPECT_EQ(clock_.stops, 1);
  handler_ = nullptr;
  expect_detached(armed);
  expect_detached(idle);

  // A new handler (which may reuse the deleted one's memory) is not
  // disturbed by the old timers.
  zu_clock_driver_configuration_structure configuration = configuration_ms(1);
  ZU_Status status = 99;
  handler_ = ZU_Clock_Handler_Create_Dynamic(nullptr, FakeClock::driver(), &configuration,
                                             nullptr, 0, &status);
  ASSERT_NE(handler_, nullptr);
  ZU_Timer_Type fresh = make_timer(ZU_TIMER_PERIODIC, 'f');
  ASSERT_EQ(ZU_Timer_Set_Relative(fresh, 1000), ZU_Status_SUCCESS);
  expect_detached(armed);
  EXPECT_EQ(ZU_Timer_Delete(armed), ZU_Status_SUCCESS);
  forget_timer(armed);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'f', 'f'}));
}

// Timers that were not armed when their handler went (never armed, cancelled,
// or a one-shot that had expired) belong to no handler afterwards, also once
// a new handler has taken the deleted one's memory: they answer as detached
// and never run on the newcomer.
TEST_F(TimerTest, UnarmedTimersOfADeletedHandlerStayOffTheHandlerInItsPlace) {
  const struct {
    const char *state;
    std::function<void(ZU_Timer_Type)> bring;
  } cases[] = {
      {"never armed", [](ZU_Timer_Type) {}},
      {"cancelled",
       [](ZU_Timer_Type timer) {
         ASSERT_EQ(ZU_Timer_Set_Relative(timer, 50000), ZU_Status_SUCCESS);
         ASSERT_EQ(ZU_Timer_Cancel(timer), ZU_Status_SUCCESS);
       }},
      {"expired one-shot",
       [this](ZU_Timer_Type timer) {
         ASSERT_EQ(ZU_Timer_Set_Relative(timer, 1000), ZU_Status_SUCCESS);
         ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
       }},
  };
  char label = 'a';
  for (const auto &c : cases) {
    ZU_Timer_Type timer = make_timer(ZU_TIMER_ONE_SHOT, label);
    c.bring(timer);
    fired_.clear();
    ZU_Clock_Handler_Type deleted = handler_;
    ASSERT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
    zu_clock_driver_configuration_structure configuration = configuration_ms(1);
    ZU_Status status = 99;
    handler_ = ZU_Clock_Handler_Create_Dynamic(nullptr, FakeClock::driver(), &configuration,
                                               nullptr, 0, &status);
    ASSERT_NE(handler_, nullptr);
    ASSERT_EQ(handler_, deleted) << "the new handler is expected in the deleted one's block";
    expect_detached(timer);
    ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
    ASSERT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);
    EXPECT_TRUE(fired_.empty()) << c.state;
    EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
    forget_timer(timer);
    ++label;
  }
}

TEST_F(TimerTest, RoutineDeletingItsHandlerEndsTheWalkSafely) {
  ZU_Timer_Type a = make_timer(ZU_TIMER_PERIODIC, 'a', [&] {
    EXPECT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
  });
  ZU_Timer_Type b = make_timer(ZU_TIMER_PERIODIC, 'b');
  ASSERT_EQ(ZU_Timer_Set_Relative(a, 1000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Timer_Set_Relative(b, 1000), ZU_Status_SUCCESS);
  auto tick = clock_.tick;
  void *argument = clock_.argument;
  const ZU_Clock_Time elapsed{0, 1000000};
  EXPECT_EQ(tick(argument, &elapsed), ZU_Status_SUCCESS);
  EXPECT_EQ(fired_, (std::vector<char>{'a'}));
  EXPECT_EQ(clock_.stops, 1);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  EXPECT_EQ(tick(argument, &elapsed), ZU_Status_INVALID_HANDLE);  // a late tick is harmless
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  EXPECT_EQ(ZU_Clock_Handler_Get_Time(handler_, &seconds, &nanoseconds),
            ZU_Status_INVALID_HANDLE);
  handler_ = nullptr;
  expect_detached(a);
  expect_detached(b);
}

// ---- threads ----

TEST_F(TimerTest, ArmingFromOtherThreadsWhileTheHandlerTicks) {
  constexpr int kTicks = 3000;
  constexpr int kWorkers = 3;
  std::atomic<int> expiries{0};
  std::vector<ZU_Timer_Type> worker_timers;
  for (int i = 0; i < kWorkers; ++i) {
    worker_timers.push_back(make_timer(i % 2 ? ZU_TIMER_PERIODIC : ZU_TIMER_ONE_SHOT,
                                       static_cast<char>('0' + i), [&] { ++expiries; }));
  }
  // A routine on the tick thread re-arms timers too.
  ZU_Timer_Type juggler = nullptr;
  juggler = make_timer(ZU_TIMER_PERIODIC, 'j', [&] {
    (void)ZU_Timer_Cancel(worker_timers[0]);
    (void)ZU_Timer_Set_Relative(worker_timers[0], 500);
  });
  ASSERT_EQ(ZU_Timer_Set_Relative(juggler, 2000), ZU_Status_SUCCESS);

  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    for (int i = 0; i < kTicks; ++i) EXPECT_EQ(clock_.advance_us(700), ZU_Status_SUCCESS);
    ticking = false;
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, timer = worker_timers[static_cast<size_t>(i)]] {
      while (ticking) {
        const ZU_Status armed = ZU_Timer_Set_Relative(timer, 1000);
        EXPECT_TRUE(armed == ZU_Status_SUCCESS || armed == ZU_Status_PORT_ERROR);
        EXPECT_EQ(ZU_Timer_Cancel(timer), ZU_Status_SUCCESS);
        const ZU_Status resumed = ZU_Timer_Resume(timer);
        EXPECT_TRUE(resumed == ZU_Status_SUCCESS || resumed == ZU_Status_PORT_ERROR);
      }
    });
  }
  std::thread reader([&] {
    ZU_Clock_Time last{0, 0};
    while (ticking) {
      int64_t seconds = 0;
      int32_t nanoseconds = 0;
      ASSERT_EQ(ZU_Clock_Handler_Get_Time(handler_, &seconds, &nanoseconds), ZU_Status_SUCCESS);
      ASSERT_GE(nanoseconds, 0);
      ASSERT_LT(nanoseconds, 1000000000);
      ASSERT_TRUE(seconds > last.seconds ||
                  (seconds == last.seconds && nanoseconds >= last.nanoseconds));
      last = {seconds, nanoseconds};
    }
  });
  ticker.join();
  for (auto &worker : workers) worker.join();
  reader.join();
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  ASSERT_EQ(ZU_Clock_Handler_Get_Time(handler_, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 2);  // 3000 x 700 us = 2.1 s
  EXPECT_EQ(nanoseconds, 100000000);
  EXPECT_GT(std::count(fired_.begin(), fired_.end(), 'j'), 0);
}

TEST_F(TimerTest, NamedTimerDeletesBesideRoutinesThatUseTheRegistry) {
  // The routine takes the registry lock under the handler mutex; deleting a
  // named timer takes both too, and must take them in the same order.
  constexpr int kRounds = 2000;
  constexpr int kRoutineRuns = 500;
  std::atomic<int> routine_runs{0};
  ZU_Timer_Type user = make_timer(ZU_TIMER_PERIODIC, 'u', [&] {
    ++routine_runs;
    ZU_Status status = 99;
    ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic("registry user", 0, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
  });
  ASSERT_EQ(ZU_Timer_Set_Relative(user, 0), ZU_Status_SUCCESS);
  std::atomic<bool> churning{true};
  std::thread ticker([&] {
    while (churning) EXPECT_EQ(clock_.advance_us(100), ZU_Status_SUCCESS);
  });
  for (int round = 0; round < kRounds || routine_runs < kRoutineRuns; ++round) {
    ZU_Status status = 99;
    ZU_Timer_Type timer = ZU_Timer_Create_Dynamic("churn", 0, ZU_TIMER_FORMAT_RELATIVE,
                                                  ZU_TIMER_ONE_SHOT, handler_, 0, &status);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(ZU_Timer_Set_Relative(timer, 1000000), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Timer_Delete(timer), ZU_Status_SUCCESS);
  }
  churning = false;
  ticker.join();
  EXPECT_GE(routine_runs.load(), kRoutineRuns);
}

}  // namespace
}  // namespace time_test
