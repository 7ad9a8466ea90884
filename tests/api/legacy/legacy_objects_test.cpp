// The legacy event-flag, message, mutex, semaphore and thread calls.
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <atomic>
#include <string>

#include "core/objects/object.hpp"
#include "support/log_capture.hpp"

namespace {

// Waits for a legacy thread to end and frees its record.
void join_and_delete(ZU_Thread_Type thread) {
#if QOR_OLDER_EDITION
  // Here the join is a bare statement, so only the result of thread_Delete is checked.
  ZU_Thread_Join(thread);
#else
  EXPECT_EQ(ZU_Thread_Join(thread), ZU_Status_SUCCESS);
#endif
  EXPECT_EQ(thread_Delete(thread), 0);
}

// Reads the mask without clearing it, so a test has to clear a flag itself before it can see the
// same bit set again.
uint32_t peek(ZU_Event_Flag_Type flag) {
  uint32_t mask = 0;
  EXPECT_EQ(event_flag_Peek(flag, &mask), 0);
  return mask;
}

TEST(LegacyEventFlag, ATriggeredFlagSetsItsMaskInTheTargetOnEverySet) {
  ZU_Event_Flag_Type source = nullptr, target = nullptr;
  ASSERT_EQ(event_flag_Create_Named(&source, "legacySource"), 0);
  ASSERT_EQ(event_flag_Create(&target), 0);
  ASSERT_EQ(event_flag_Associate_Trigger(source, LEGACY_TRIGGER_FLAG_SET, 0x30, target), 0);
  EXPECT_EQ(event_flag_Set(source, 0x1), 0);
  EXPECT_EQ(peek(target), 0x30u);
  // Without this clear, the 0x30 left from the first set would hide whether the second set
  // triggered at all.
  EXPECT_EQ(event_flag_Clear(target, 0x30), 0);
  EXPECT_EQ(event_flag_Set(source, 0x2), 0);
  EXPECT_EQ(peek(target), 0x30u);
  // The source collects its own bits, 0x1 and 0x2, and takes nothing from the trigger's mask.
  EXPECT_EQ(peek(source), 0x3u);

  // Connected again: the earlier event goes, the new mask holds.
  const size_t blocks = qor_internal::live_object_blocks();
  ASSERT_EQ(event_flag_Associate_Trigger(source, LEGACY_TRIGGER_FLAG_SET, 0x40, target), 0);
  EXPECT_EQ(qor_internal::live_object_blocks(), blocks);
  // Clearing 0xFF also removes the old 0x30, so reading 0x40 alone proves that the earlier
  // connection no longer signals.
  EXPECT_EQ(event_flag_Clear(target, 0xFF), 0);
  // Bit 0x1 is already set in the source; the trigger answers the call to set, not a change of the
  // mask.
  EXPECT_EQ(event_flag_Set(source, 0x1), 0);
  EXPECT_EQ(peek(target), 0x40u);
  // Deleting the flag deletes the event it signals (the object check).
  EXPECT_EQ(event_flag_Delete(source), 0);
  EXPECT_EQ(event_flag_Delete(target), 0);
}

TEST(LegacyEventFlag, AFlagCannotTriggerItself) {
  ZU_Event_Flag_Type flag = nullptr;
  ASSERT_EQ(event_flag_Create(&flag), 0);
  EXPECT_EQ(event_flag_Associate_Trigger(flag, LEGACY_TRIGGER_FLAG_SET, 1, flag),
            LEGACY_EVENT_FLAG_TRIGGER_FAILED);
  // The refused connection leaves the flag usable.
  EXPECT_EQ(event_flag_Set(flag, 1), 0);
  EXPECT_EQ(event_flag_Delete(flag), 0);
}

TEST(LegacyEventFlag, AFlagAnotherHolderKeepsKeepsItsTrigger) {
  ZU_Event_Flag_Type first = nullptr, second = nullptr, target = nullptr;
  ASSERT_EQ(event_flag_Create_Named(&first, "legacyKept"), 0);
  ASSERT_EQ(event_flag_Create_Named(&second, "legacyKept"), 0);
  ASSERT_EQ(event_flag_Create(&target), 0);
  ASSERT_EQ(event_flag_Associate_Trigger(first, LEGACY_TRIGGER_FLAG_SET, 0x2, target), 0);
  // Both creates by name hold the same flag, so this delete gives up one hold. The set through
  // `second` still fires the trigger that was connected through `first`.
  EXPECT_EQ(event_flag_Delete(first), 0);
  EXPECT_EQ(event_flag_Set(second, 1), 0);
  EXPECT_EQ(peek(target), 0x2u);
  EXPECT_EQ(event_flag_Delete(second), 0);
  EXPECT_EQ(event_flag_Delete(target), 0);
}

TEST(LegacyMessage, ACreatedMessageHasItsSizeAndLabelAndTheLargestIsFound) {
  ZU_Message_Type small = nullptr, large = nullptr;
  void *small_buffer = nullptr, *large_buffer = nullptr;
  ASSERT_EQ(message_Create(&small, 12, 0x11, &small_buffer), 0);
  ASSERT_EQ(message_Create(&large, 300, 0x12, &large_buffer), 0);
  EXPECT_EQ(ZU_Message_get_Buffer_Address(small, nullptr), small_buffer);
  // The data size starts as the size asked for at creation, with no call to set it.
  EXPECT_EQ(ZU_Message_get_Data_Size(small, nullptr), 12u);
  EXPECT_EQ(ZU_Message_get_Label(large, nullptr), 0x12u);
  // The call takes ten messages and skips null ones wherever they stand. Here 12 sits in the
  // second place and 300 in the last, and the result is the larger size, not a message or a sum.
  EXPECT_EQ(message_Largest(nullptr, small, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, large),
            300);
  EXPECT_EQ(message_Delete(small), 0);
  EXPECT_EQ(message_Delete(large), 0);
  EXPECT_EQ(message_Delete(large), LEGACY_MESSAGE_DELETE_FAILED);
}

TEST(LegacyMutex, AMutexCreatedLockedTimesOutForAnotherThreadWithAPositive3) {
  ZU_Mutex_Type mutex = nullptr;
  // The 1 makes the creating thread the owner from the start, so the other thread's attempt has to
  // run into its timeout.
  ASSERT_EQ(mutex_Create(&mutex, 1), 0);
  ZU_Thread_Type thread = nullptr;
  // Carries the mutex in and the result out, as the entry takes a single pointer. The starting
  // value of -100 is neither success nor the timeout, so a thread that never ran would be noticed.
  struct Attempt {
    ZU_Mutex_Type mutex;
    std::atomic<int32_t> result{-100};
  } attempt{mutex};
  ASSERT_EQ(thread_Create(0, 0,
                          [](void *argument) -> unsigned {
                            auto *a = static_cast<Attempt *>(argument);
                            a->result = mutex_Lock(a->mutex, 20);
                            return 0;
                          },
                          &attempt, &thread),
            0);
  // The join comes before the result is read, and it also keeps `attempt`, a local of this test,
  // alive for as long as the thread uses it.
  join_and_delete(thread);
  EXPECT_EQ(attempt.result.load(), LEGACY_MUTEX_LOCK_TIMEOUT);
  // Releases the lock taken at creation. The lock with a timeout of 0 that follows succeeds only
  // if the mutex is really free.
  EXPECT_EQ(mutex_Unlock(mutex), 0);
  EXPECT_EQ(mutex_Lock(mutex, 0), 0);
  EXPECT_EQ(mutex_Unlock(mutex), 0);
  EXPECT_EQ(mutex_Delete(mutex), 0);
}

TEST(LegacySemaphore, TheInitialCountIsTakenWithoutWaiting) {
  ZU_Semaphore_Type semaphore = nullptr;
  ASSERT_EQ(semaphore_Create(&semaphore, 3), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(semaphore_Take(semaphore, 0), 0);
  // Three takes used up the count of 3, so the fourth fails at once; one give then allows exactly
  // one more take.
  EXPECT_EQ(semaphore_Take(semaphore, 0), LEGACY_SEMAPHORE_TAKE_TIMEOUT);
  EXPECT_EQ(semaphore_Give(semaphore), 0);
  EXPECT_EQ(semaphore_Take(semaphore, 0), 0);
  EXPECT_EQ(semaphore_Delete(semaphore), 0);

  // The largest count is given at once.
  ASSERT_EQ(semaphore_Create(&semaphore, 65535), 0);
  EXPECT_EQ(ZU_Semaphore_get_Count(semaphore, nullptr), 65535u);
  EXPECT_EQ(semaphore_Give(semaphore), LEGACY_SEMAPHORE_GIVE_FAILED);  // at its maximum
  EXPECT_EQ(semaphore_Delete(semaphore), 0);
}

TEST(LegacySemaphore, OnlyTheCreatingCallGivesTheInitialCount) {
  ZU_Semaphore_Type first = nullptr, second = nullptr;
  ASSERT_EQ(semaphore_Create_Named(&first, 2, "legacyCount"), 0);
  ASSERT_EQ(semaphore_Create_Named(&second, 5, "legacyCount"), 0);
  ASSERT_EQ(first, second);
  // The count stays at 2: the 5 of the second create neither replaces it nor is added to make 7.
  EXPECT_EQ(ZU_Semaphore_get_Count(first, nullptr), 2u);
  EXPECT_EQ(semaphore_Delete(second), 0);
  EXPECT_EQ(semaphore_Delete(first), 0);
}

// Shared between the test and its thread: the test sets `go`, the thread leaves the result of its
// wait in `waited`. The object must outlive the thread.
struct DefaultBody {
  ZU_Event_Flag_Type go = nullptr;
  std::atomic<int32_t> waited{-100};
};

unsigned log_and_wait(void *argument) {
  auto *body = static_cast<DefaultBody *>(argument);
  ZU_Log(1, "default thread %s %d waiting\n", "body", 1);
  uint32_t seen = 0;
  // The flag keeps its bits, so this works whether `go` is set before or after the wait begins.
  // The long timeout only keeps a failing run from hanging; `seen` holds the 0x1 that the second
  // log line prints.
  body->waited = event_flag_Wait(body->go, &seen, 0x1, 0x1, ZU_EVENT_FLAG_WAIT_ANY, 30000);
  ZU_Log(1, "default thread saw 0x%x\n", seen);
  return 0;
}

// The default stack is the smallest the platform gives: a body that logs
// and waits fits in it (the sanitizer builds check it with their larger
// frames).
TEST(LegacyThread, ADefaultThreadThatLogsAndWaitsRunsToItsEnd) {
  DefaultBody body;
  ASSERT_EQ(event_flag_Create(&body.go), 0);
  const std::string out = qor_test::logged([&] {
    ZU_Thread_Type thread = nullptr;
    ASSERT_EQ(thread_Create_Default(log_and_wait, &body, &thread), 0);
    EXPECT_EQ(thread_Delay(5), 0);
    EXPECT_EQ(event_flag_Set(body.go, 0x1), 0);
    // Joined inside the captured block, so both of the thread's log lines are written while the
    // capture is still on. An ASSERT in this lambda leaves the lambda only, and the checks after
    // it still run.
    join_and_delete(thread);
  });
  EXPECT_EQ(body.waited.load(), 0);
  EXPECT_NE(out.find("default thread body 1 waiting"), std::string::npos);
  EXPECT_NE(out.find("default thread saw 0x1"), std::string::npos);
  EXPECT_EQ(event_flag_Delete(body.go), 0);
}

TEST(LegacyThread, NamedAndAffineThreadsRunTheirEntry) {
  std::atomic<int> runs{0};
  // The lambda captures nothing, so it converts to a plain function pointer; the counter has to
  // travel through the argument.
  auto entry = [](void *argument) -> unsigned {
    ++*static_cast<std::atomic<int> *>(argument);
    return 0;
  };
  ZU_Thread_Type named = nullptr, affine = nullptr;
  ASSERT_EQ(thread_Create_Named("legacyNamed", 0, 0, entry, &runs, &named), 0);
  ASSERT_EQ(thread_Create_With_Affinity("legacyAffine", 0, 0, 0, entry, &runs, &affine), 0);
  // Both threads are joined before `runs` is read or goes out of scope.
  join_and_delete(named);
  join_and_delete(affine);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
