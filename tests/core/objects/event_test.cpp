// Events: enabling, notifications and their protection while enabled, what a
// signal runs and reports, chains through event flags, the bound on chains
// that lead back to themselves, and handle checks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/objects/zu_event_internal.hpp"
#include "core/objects/zu_log_internal.hpp"
#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "qor/zu_object.h"

namespace {

using qor_internal::kEventChainLimit;

// Checks events through their side effects: a test makes events and flags with small helpers,
// attaches a flag mask, a counting routine or both, enables the event, signals it, and compares
// the flag's mask and the routine's count with what it expects. A notification is accepted only
// while the event is disabled, so setups attach first and enable afterwards. Chains arise when a
// flag is associated with an event whose notification sets another flag, or the same one. The set
// then signals from inside itself, and its status travels back out through the nested calls.
ZU_Event_Flag_Type make_flag() {
  // Starts at a value other than success, so the check below passes only if the create call writes
  // the status.
  ZU_Status status = 99;
  ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return flag;
}

// The new event is disabled and has no notification, so callers attach and enable what they need.
// A failed create is recorded but does not stop the test, which is why several callers assert that
// the handle is not null.
ZU_Event_Type make_event() {
  ZU_Status status = 99;
  ZU_Event_Type event = ZU_Event_Create_Dynamic("not registered", 1, 10, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return event;
}

uint32_t mask_of(ZU_Event_Flag_Type flag) {
  // If the peek left the output untouched, this pattern would be returned, and it matches no mask
  // the tests expect.
  uint32_t mask = 0xDEADBEEF;
  EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag, &mask), ZU_Status_SUCCESS);
  return mask;
}

// Serves as the argument of counting_routine. The event is given its address, so it has to outlive
// every signal that may run the routine.
struct Calls {
  // Atomic because the stress test runs the routine from several signalling threads at once.
  std::atomic<int> count{0};
  // What the routine returns; a test sets it to a non-zero value to make that step of a signal
  // fail.
  ZU_Status result = ZU_Status_SUCCESS;
};

ZU_Status counting_routine(void *argument) {
  auto *calls = static_cast<Calls *>(argument);
  ++calls->count;
  return calls->result;
}

TEST(Event, PersistenceMustBeZeroOrOne) {
  // Taken before any event is created, so that the equal count at the end shows that neither
  // accepted nor refused creates registered a name.
  const uint32_t named = name_server_Count();
  for (uint32_t persistence : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    ZU_Status status = 99;
    ZU_Event_Type event = ZU_Event_Create_Dynamic("evt", persistence, 0, 0, &status);
    if (persistence <= 1) {
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(status, ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
    } else {
      EXPECT_EQ(event, nullptr);
      EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(name_server_Count(), named);  // event names are never registered
}

TEST(Event, OnlyAnEnabledEventRunsItsNotification) {
  ZU_Event_Flag_Type flag = make_flag();
  ZU_Event_Type event = make_event();
  ASSERT_NE(flag, nullptr);
  ASSERT_NE(event, nullptr);
  Calls calls;
  ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, flag, 0x12), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Set_Callback_Notification(event, counting_routine, &calls),
            ZU_Status_SUCCESS);
  // Signalling a disabled event is no error: it reports success and leaves both the flag and the
  // routine alone.
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(mask_of(flag), 0u);
  EXPECT_EQ(calls.count.load(), 0);

  ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(mask_of(flag), 0x12u);
  EXPECT_EQ(calls.count.load(), 1);

  ASSERT_EQ(ZU_Event_Disable(event), ZU_Status_SUCCESS);
  // 0xFF covers the 0x12 set earlier, so a zero mask after the next signal shows that the signal
  // set nothing, not that old bits were lost.
  ASSERT_EQ(ZU_Event_Flag_Clear(flag, 0xFF), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(mask_of(flag), 0u);
  EXPECT_EQ(calls.count.load(), 1);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(Event, NotificationsAreRefusedWhileEnabledAndTheOldOnesStay) {
  ZU_Event_Flag_Type old_flag = make_flag(), new_flag = make_flag();
  ZU_Event_Type event = make_event();
  ASSERT_NE(event, nullptr);
  Calls old_calls, new_calls;
  ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, old_flag, 0x1), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Set_Callback_Notification(event, counting_routine, &old_calls),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
  // The refused notification uses another flag, another bit and another counter, so the checks
  // after the signal tell exactly which of the two ran.
  EXPECT_EQ(ZU_Event_Set_Event_Flag_Notification(event, new_flag, 0x2), ZU_Status_BUSY);
  EXPECT_EQ(ZU_Event_Set_Callback_Notification(event, counting_routine, &new_calls),
            ZU_Status_BUSY);
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(mask_of(old_flag), 0x1u);
  EXPECT_EQ(mask_of(new_flag), 0u);
  EXPECT_EQ(old_calls.count.load(), 1);
  EXPECT_EQ(new_calls.count.load(), 0);

  // Disabled again, the change is taken.
  ASSERT_EQ(ZU_Event_Disable(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Set_Event_Flag_Notification(event, new_flag, 0x2), ZU_Status_SUCCESS);
  // A null routine removes the callback, so old_calls stays at 1 after the next signal while the
  // new flag is still set.
  EXPECT_EQ(ZU_Event_Set_Callback_Notification(event, nullptr, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(mask_of(new_flag), 0x2u);
  EXPECT_EQ(old_calls.count.load(), 1);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(old_flag), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(new_flag), ZU_Status_SUCCESS);
}

// Stores the pointer it receives in the very slot that pointer names. The slot ends up holding its
// own address only if the argument arrived unchanged.
ZU_Status remember_argument(void *argument) {
  *static_cast<void **>(argument) = argument;
  return ZU_Status_SUCCESS;
}

TEST(Event, RoutineGetsItsArgument) {
  ZU_Event_Type event = make_event();
  ASSERT_NE(event, nullptr);
  void *slot = nullptr;
  ASSERT_EQ(ZU_Event_Set_Callback_Notification(event, remember_argument, &slot),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(slot, &slot);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
}

// Both steps of a signal run even when the first fails; any failure is 2.
TEST(Event, SignalRunsBothStepsAndReportsFailures) {
  const struct {
    bool flag_fails, routine_fails;
    ZU_Status expected;
  } cases[] = {{false, false, ZU_Status_SUCCESS},
               {false, true, ZU_Status_PORT_ERROR},
               {true, false, ZU_Status_PORT_ERROR},
               {true, true, ZU_Status_PORT_ERROR}};
  for (const auto &c : cases) {
    // The flag's set fails when its own associated event's routine fails.
    ZU_Event_Flag_Type flag = make_flag();
    ZU_Event_Type inner = make_event(), outer = make_event();
    Calls inner_calls, outer_calls;
    // 77 here and 78 below differ from the expected status, so the table also shows that a
    // routine's own failure code is not passed on but reported as ZU_Status_PORT_ERROR.
    inner_calls.result = c.flag_fails ? 77u : 0u;
    outer_calls.result = c.routine_fails ? 78u : 0u;
    ASSERT_EQ(ZU_Event_Set_Callback_Notification(inner, counting_routine, &inner_calls), 0u);
    ASSERT_EQ(ZU_Event_Enable(inner), 0u);
    // Builds the path outer signal, flag set, inner signal, inner routine. A failing inner routine
    // makes the flag's set fail, which is the only way this test fails the flag step of outer.
    ASSERT_EQ(ZU_Event_Flag_Associate(flag, inner, ZU_EVENT_FLAG_TRIGGER_ON_SET), 0u);
    ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(outer, flag, 0x4), 0u);
    ASSERT_EQ(ZU_Event_Set_Callback_Notification(outer, counting_routine, &outer_calls), 0u);
    ASSERT_EQ(ZU_Event_Enable(outer), 0u);

    EXPECT_EQ(ZU_Event_Signal(outer), c.expected);
    // The bit stays in the flag even when the set that put it there reported a failure.
    EXPECT_EQ(mask_of(flag), 0x4u);
    EXPECT_EQ(inner_calls.count.load(), 1);
    EXPECT_EQ(outer_calls.count.load(), 1);
    EXPECT_EQ(ZU_Event_Delete(outer), 0u);
    EXPECT_EQ(ZU_Event_Delete(inner), 0u);
    EXPECT_EQ(ZU_Event_Flag_Delete(flag), 0u);
  }
}

// A notification naming a flag that is gone skips the flag and still runs
// the routine.
TEST(Event, DeletedNotificationFlagIsSkipped) {
  ZU_Event_Flag_Type flag = make_flag();
  ZU_Event_Type event = make_event();
  Calls calls;
  ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, flag, 0x1), 0u);
  ASSERT_EQ(ZU_Event_Set_Callback_Notification(event, counting_routine, &calls), 0u);
  ASSERT_EQ(ZU_Event_Enable(event), 0u);
  // The flag can be deleted although an enabled event still names it; the signal then meets a
  // handle that no longer exists.
  ASSERT_EQ(ZU_Event_Flag_Delete(flag), 0u);
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_SUCCESS);
  EXPECT_EQ(calls.count.load(), 1);
  EXPECT_EQ(ZU_Event_Delete(event), 0u);
}

// flags[0] -> events[0] -> flags[1] -> ... -> flags[links]: each flag with
// trigger 1 signals the event that sets bit 1 in the next flag.
struct Chain {
  // Holds one flag more than there are events, since each event sits between two flags.
  std::vector<ZU_Event_Flag_Type> flags;
  std::vector<ZU_Event_Type> events;

  // All flags are made first because event i names flag i + 1. Each event gets its notification
  // before it is enabled, as an enabled one would refuse it. With links = 2 this gives three flags
  // and two events.
  explicit Chain(int links) {
    for (int i = 0; i <= links; ++i) flags.push_back(make_flag());
    for (int i = 0; i < links; ++i) {
      events.push_back(make_event());
      EXPECT_EQ(ZU_Event_Set_Event_Flag_Notification(events[i], flags[i + 1], 0x1), 0u);
      EXPECT_EQ(ZU_Event_Enable(events[i]), 0u);
      EXPECT_EQ(ZU_Event_Flag_Associate(flags[i], events[i], ZU_EVENT_FLAG_TRIGGER_ON_SET), 0u);
    }
  }
  // Deletes the events while flags are still associated with them, then the flags; each delete is
  // expected to succeed.
  ~Chain() {
    for (ZU_Event_Type e : events) EXPECT_EQ(ZU_Event_Delete(e), 0u);
    for (ZU_Event_Flag_Type f : flags) EXPECT_EQ(ZU_Event_Flag_Delete(f), 0u);
  }
};

// Runs the action with the logger enabled at level 1 and returns everything written to standard
// output. That may include text from enabling the logger itself, so callers count a line's
// occurrences instead of comparing the whole output.
template <typename Action>
std::string logged(Action &&action) {
  // Read before the logger is enabled, because enabling a new logger starts it at its own level;
  // the saved value is put back at the end.
  const int32_t level = ZU_Get_Log_Level();
  testing::internal::CaptureStdout();
  ZU_Enable_Logger();
  ZU_Set_Log_Level(1);
  action();
#if QOR_OLDER_EDITION
  qor_internal::disable_logger();
#else
  ZU_Disable_Logger();
#endif
  ZU_Set_Log_Level(level);
  return testing::internal::GetCapturedStdout();
}

// Built from the limit, so the expected text follows if the limit changes.
const std::string kChainLine = "ZU_Event_Signal ERROR: event chain longer than " +
                               std::to_string(kEventChainLimit) + " links stopped\n";

size_t occurrences(const std::string &text, const std::string &line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++count;
  return count;
}

TEST(EventChain, ChainsRunUpToTheLimitAndStopBeyondIt) {
  // Covers both sides of the boundary. With exactly the limit, the last event sets the last flag.
  // With one link more, that extra signal is refused, so the flag behind it keeps a zero mask.
  for (int links : {1, 2, kEventChainLimit, kEventChainLimit + 1, kEventChainLimit + 5}) {
    Chain chain(links);
    ZU_Status result = 99;
    const std::string output =
        logged([&] { result = ZU_Event_Flag_Set(chain.flags[0], 0x1); });
    const bool fits = links <= kEventChainLimit;
    // Unlike a routine's failure, which turns into ZU_Status_PORT_ERROR, the refusal reaches the
    // outermost set as ZU_Status_NOT_ALLOWED.
    EXPECT_EQ(result, fits ? ZU_Status_SUCCESS : ZU_Status_NOT_ALLOWED) << links;
    // One line only: the stop is logged where it happens, not again at each level on the way back.
    EXPECT_EQ(occurrences(output, kChainLine), fits ? 0u : 1u) << output;
    // Every flag up to the limit got its bit; none beyond.
    for (int i = 0; i <= links; ++i)
      EXPECT_EQ(mask_of(chain.flags[i]), i <= kEventChainLimit ? 0x1u : 0u) << links << " " << i;
  }
}

// A flag whose event sets the flag itself: without a bound the set would
// recurse until the stack is gone.
TEST(EventChain, ChainLeadingBackToItsFirstFlagIsStopped) {
  ZU_Event_Flag_Type flag = make_flag();
  ZU_Event_Type event = make_event();
  Calls calls;
  // The event sets bit 0x2 while the test sets 0x1, so the final mask 0x3 shows both the outer and
  // a nested set. Setting 0x2 again must trigger the event again, or the loop would end by itself
  // after the second signal.
  ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, flag, 0x2), 0u);
  ASSERT_EQ(ZU_Event_Set_Callback_Notification(event, counting_routine, &calls), 0u);
  ASSERT_EQ(ZU_Event_Enable(event), 0u);
  ASSERT_EQ(ZU_Event_Flag_Associate(flag, event, ZU_EVENT_FLAG_TRIGGER_ON_SET), 0u);
  ZU_Status result = 99;
  const std::string output = logged([&] { result = ZU_Event_Flag_Set(flag, 0x1); });
  EXPECT_EQ(result, ZU_Status_NOT_ALLOWED);
  EXPECT_EQ(occurrences(output, kChainLine), 1u) << output;
  // Each permitted signal runs its routine once, even though the set nested in it failed; the
  // refused signal runs nothing.
  EXPECT_EQ(calls.count.load(), kEventChainLimit);
  EXPECT_EQ(mask_of(flag), 0x3u);

  // The bound is per chain: after the stop a fresh, short chain runs fully.
  {
    // A chain of exactly the limit leaves no slack, so even one link still counted from the
    // stopped chain would make this set fail.
    Chain fresh(kEventChainLimit);
    EXPECT_EQ(ZU_Event_Flag_Set(fresh.flags[0], 0x1), ZU_Status_SUCCESS);
    EXPECT_EQ(mask_of(fresh.flags[kEventChainLimit]), 0x1u);
  }
  // A signal of the looping event itself is stopped in the same way.
  EXPECT_EQ(ZU_Event_Signal(event), ZU_Status_NOT_ALLOWED);
  EXPECT_EQ(ZU_Event_Delete(event), 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), 0u);
}

TEST(Event, BadHandlesAreRefusedEverywhere) {
  ZU_Event_Type deleted = make_event();
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_Event_Delete(deleted), ZU_Status_SUCCESS);
  // Readable, aligned memory that is not an event. Its first word is compared afterwards to show
  // that the refused calls did not write there.
  alignas(8) uint32_t fake[16] = {0x12345678};
  ZU_Event_Flag_Type flag = make_flag();
  Calls calls;
  // Null needs the cast so that all three list elements have the same type. The deleted handle
  // also checks that a second delete is refused.
  for (ZU_Event_Type bad : {static_cast<ZU_Event_Type>(nullptr),
                            reinterpret_cast<ZU_Event_Type>(fake), deleted}) {
    EXPECT_EQ(ZU_Event_Enable(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Disable(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Set_Event_Flag_Notification(bad, flag, 1), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Set_Callback_Notification(bad, counting_routine, &calls),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Signal(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
  EXPECT_EQ(fake[0], 0x12345678u);
  // The flag and the counter were offered to every bad handle, and neither may have been touched.
  EXPECT_EQ(mask_of(flag), 0u);
  EXPECT_EQ(calls.count.load(), 0);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

// Signallers on several threads while another thread keeps disabling the
// event, swapping its notification and enabling it again: each signal runs
// one whole notification, the old or the new one.
TEST(EventStress, SignalsRaceNotificationChanges) {
  ZU_Event_Flag_Type flags[2] = {make_flag(), make_flag()};
  ZU_Event_Type event = make_event();
  ASSERT_NE(event, nullptr);
  Calls calls[2];
  std::atomic<bool> running{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> signallers;
  for (int t = 0; t < 3; ++t) {
    signallers.emplace_back([&] {
      while (running.load())
        if (ZU_Event_Signal(event) != ZU_Status_SUCCESS) ++failures;
    });
  }
  for (int round = 0; round < 2000; ++round) {
    // Alternates 0 and 1: even rounds pair flag 0 with bit 0x1, odd rounds pair flag 1 with bit
    // 0x2. A signal that mixed one round's flag with the other's mask would leave a foreign bit
    // behind.
    const int which = round % 2;
    ASSERT_EQ(ZU_Event_Disable(event), 0u);
    ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, flags[which], 1u << which), 0u);
    ASSERT_EQ(ZU_Event_Set_Callback_Notification(event, counting_routine, &calls[which]), 0u);
    ASSERT_EQ(ZU_Event_Enable(event), 0u);
    // The event is enabled here, so the change has to be refused. Bit 0x4 belongs to neither pair
    // and would show in the final masks if the change were ever taken.
    if (ZU_Event_Set_Event_Flag_Notification(event, flags[1 - which], 0x4) != ZU_Status_BUSY)
      ++failures;
  }
  running = false;
  // The signallers must be finished before the masks are read and the event is deleted, since they
  // use the event handle until they see running turn false.
  for (auto &t : signallers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Only the bit paired with each flag was ever set in it.
  for (int which = 0; which < 2; ++which)
    EXPECT_EQ(mask_of(flags[which]) & ~(1u << which), 0u);
  EXPECT_EQ(ZU_Event_Delete(event), 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flags[0]), 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flags[1]), 0u);
}

}  // namespace
