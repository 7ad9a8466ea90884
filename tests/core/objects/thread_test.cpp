// Object-interface threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/objects/zu_thread_internal.hpp"
#include "qor/port.h"
#include "qor/zu_log.h"
#include "qor/zu_object.h"
#include "qor/zu_semaphore.h"
#include "qor/zu_thread.h"

namespace {

using namespace std::chrono_literals;

#if QOR_OLDER_EDITION
// Runs threads through the object interface and checks their records, joins, deletion, ending and
// delays. An entry function fills a Probe from its own thread, and the test reads it after
// joining. A join leaves the record to the caller, who releases it with ZU_Free or
// ZU_Thread_Delete; deleting a thread that still runs terminates it first. The editions differ in
// their priority numbers and in whether a join reports a status, which the constants and the join
// helper hide from most tests.
constexpr int32_t kNormal = 128;
constexpr int32_t kAboveNormal = 115;
constexpr int32_t kInvalid = 256;
#else
// The scales run in opposite directions: here above normal is the larger number, 1 over 0, while
// in the older edition it is the smaller one, 115 under 128.
constexpr int32_t kNormal = 0;
constexpr int32_t kAboveNormal = 1;
constexpr int32_t kInvalid = 16;
#endif

// Joins without limit in either edition; the older edition's join has no status.
ZU_Status join(ZU_Thread_Type thread) {
#if QOR_OLDER_EDITION
  ZU_Thread_Join(thread);
  // A fixed value: in this edition, checking the helper's result shows only that the join
  // returned.
  return ZU_Status_SUCCESS;
#else
  return ZU_Thread_Join(thread);
#endif
}

// Filled by the new thread and read by the test. The start values are ones the tests do not
// expect, so a field the thread left unwritten is noticed.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<void *> argument{nullptr};
  std::atomic<int32_t> priority{-100};
  std::atomic<uint32_t> id{0};
  std::atomic<bool> past_end{false};
  ZU_Semaphore_Type release = nullptr;  // when set, the thread waits for a count
};

// Stores what it finds before it counts the run, and only then blocks on release if there is one.
// A held thread stays alive until the test unlocks that semaphore.
unsigned probe_entry(void *argument) {
  auto *probe = static_cast<Probe *>(argument);
  probe->argument = argument;
  int32_t priority = -100;
  port_Thread_Get_Priority(&priority);
  probe->priority = priority;
  probe->id = ZU_Thread_Get_ID();
  ++probe->runs;
  if (probe->release != nullptr) ZU_Semaphore_Lock(probe->release, QOR_WAIT_FOREVER);
  return 0;
}

TEST(Thread, RunsTheEntryWithItsArgumentAndFillsTheRecord) {
  Probe probe;
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("probe", 0, kAboveNormal, 0, probe_entry, &probe, &thread),
            ZU_Status_SUCCESS);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->magic, ZU_Object_MAGIC);
  EXPECT_EQ(thread->reserved, 0u);
  EXPECT_EQ(thread->priority, kAboveNormal);
  EXPECT_EQ(thread->priority_again, kAboveNormal);
  EXPECT_EQ(thread->entry, &probe_entry);
  EXPECT_EQ(thread->argument, &probe);
  // The thread may already have ended by now, but its handle stays in the record until a join
  // takes it.
  EXPECT_NE(thread->handle.load(), 0u);
  EXPECT_EQ(join(thread), ZU_Status_SUCCESS);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.argument, &probe);
  EXPECT_EQ(probe.priority, kAboveNormal);
  EXPECT_NE(probe.id, ZU_Thread_Get_ID());
  // Joined: the port handle is gone, so freeing the record leaks nothing.
  EXPECT_EQ(thread->handle.load(), 0u);
  ZU_Free(thread);
}

TEST(Thread, JoinedRecordJoinsAgainAtOnce) {
  Probe probe;
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("twice", 64 * 1024, kNormal, 0, probe_entry, &probe, &thread),
            ZU_Status_SUCCESS);
  EXPECT_EQ(join(thread), ZU_Status_SUCCESS);
  // The first join set the handle to 0, so this one has nothing to wait for and succeeds again.
  EXPECT_EQ(join(thread), ZU_Status_SUCCESS);
#if !QOR_OLDER_EDITION
  EXPECT_EQ(ZU_Thread_JoinTimed(thread, 0), ZU_Status_SUCCESS);
#endif
  EXPECT_EQ(probe.runs, 1);
  ZU_Free(thread);
}

#if !QOR_OLDER_EDITION
TEST(Thread, TimedJoinOnARunningThreadTimesOutThenJoins) {
  Probe probe;
  ZU_Status status = 99;
  // Created taken, so the thread blocks in its entry until the test unlocks it, and the timed
  // joins below are sure to find it running.
  probe.release = ZU_Semaphore_Create_Dynamic(nullptr, 0, 1, ZU_SEMAPHORE_TAKEN, 0, &status);
  ASSERT_NE(probe.release, nullptr);
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("held", 0, kNormal, 0, probe_entry, &probe, &thread),
            ZU_Status_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Thread_JoinTimed(thread, 10), ZU_Status_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  EXPECT_EQ(ZU_Thread_JoinTimed(thread, 0), ZU_Status_TIMEOUT);
  EXPECT_NE(thread->handle.load(), 0u);  // still running: the handle stays
  ASSERT_EQ(ZU_Semaphore_Unlock(probe.release), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Thread_Join(thread), ZU_Status_SUCCESS);
  EXPECT_EQ(probe.runs, 1);
  ZU_Free(thread);
  // Only after the join, since until then the thread may still be using the semaphore.
  EXPECT_EQ(ZU_Semaphore_Delete(probe.release), ZU_Status_SUCCESS);
}

// A thread cannot wait for itself to end.
unsigned self_join_entry(void *argument) {
  // The thread can start before its creator has stored the record, so the argument is an atomic
  // slot, and the loop waits until the test fills it.
  auto *self = static_cast<std::atomic<ZU_Thread_Type> *>(argument);
  ZU_Thread_Type thread = nullptr;
  while ((thread = self->load()) == nullptr) std::this_thread::yield();
  // The time limit lets the thread end even if the join were to wait for itself instead of
  // failing.
  EXPECT_EQ(ZU_Thread_JoinTimed(thread, 10), ZU_Status_PORT_ERROR);
  return 0;
}

TEST(Thread, JoinFromTheThreadItselfFails) {
  std::atomic<ZU_Thread_Type> self{nullptr};
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("self", 0, kNormal, 0, self_join_entry, &self, &thread),
            ZU_Status_SUCCESS);
  // Hands the record over through the atomic; the plain local variable is not shared with the new
  // thread.
  self = thread;
  EXPECT_EQ(ZU_Thread_Join(thread), ZU_Status_SUCCESS);
  ZU_Free(thread);
}
#endif

// A start the port layer refuses still writes the record, without a thread;
// the entry never runs, a join has nothing to wait for, and delete frees it.
TEST(Thread, RefusedStartLeavesARecordWithoutAThread) {
  Probe probe;
  ZU_Thread_Type thread = nullptr;
  EXPECT_EQ(ZU_Thread_Create_Ex("bad", 0, kInvalid, 0, probe_entry, &probe, &thread),
            ZU_Status_PORT_ERROR);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->magic, ZU_Object_MAGIC);
  EXPECT_EQ(thread->priority, kInvalid);
  EXPECT_EQ(thread->handle.load(), 0u);
  // With no handle in the record, the join returns success at once instead of reporting an invalid
  // handle: the record itself is valid.
  EXPECT_EQ(join(thread), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Thread_Delete(thread), ZU_Status_SUCCESS);
  EXPECT_EQ(probe.runs, 0);

  // Reset so that the check after the next call proves a record was written again, this time for a
  // missing entry function.
  thread = nullptr;
  EXPECT_EQ(ZU_Thread_Create_Ex("null", 0, kNormal, 0, nullptr, &probe, &thread),
            ZU_Status_PORT_ERROR);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(ZU_Thread_Delete(thread), ZU_Status_SUCCESS);
}

TEST(Thread, CreationWithoutAPlaceForTheRecordIsRefused) {
  Probe probe;
  EXPECT_EQ(ZU_Thread_Create_Ex("nowhere", 0, kNormal, 0, probe_entry, &probe, nullptr),
            ZU_Status_NULL_ARGUMENT);
  // Without a place for the record the caller could neither join nor free the thread, so none is
  // started.
  EXPECT_EQ(probe.runs, 0);
}

// Has no return statement and relies on ZU_Thread_End not coming back.
unsigned ending_entry(void *argument) {
  auto *probe = static_cast<Probe *>(argument);
  ++probe->runs;
  ZU_Thread_End();
}

TEST(Thread, EndStopsTheCallingThread) {
  Probe probe;
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("end", 0, kNormal, 0, ending_entry, &probe, &thread),
            ZU_Status_SUCCESS);
  EXPECT_EQ(join(thread), ZU_Status_SUCCESS);
  EXPECT_EQ(probe.runs, 1);
  ZU_Free(thread);
}

struct Sleeper {
  ZU_Semaphore_Type started = nullptr;
  ZU_Semaphore_Type unwound = nullptr;
};

// The local object unlocks unwound in its destructor, so the test can tell that termination
// unwinds the stack. It is built before started is unlocked; otherwise the deletion could arrive
// while there was nothing to unwind. The loop has no exit, so only termination ends the thread.
unsigned sleeper_entry(void *argument) {
  auto *sleeper = static_cast<Sleeper *>(argument);
  struct Unwound {
    ZU_Semaphore_Type semaphore;
    ~Unwound() { ZU_Semaphore_Unlock(semaphore); }
  } unwound{sleeper->unwound};
  ZU_Semaphore_Unlock(sleeper->started);
  for (;;) ZU_Thread_Delay(5);
}

TEST(Thread, DeleteTerminatesARunningThreadAndFreesTheRecord) {
  Sleeper sleeper;
  ZU_Status status = 99;
  sleeper.started = ZU_Semaphore_Create_Dynamic(nullptr, 0, 1, ZU_SEMAPHORE_TAKEN, 0, &status);
  sleeper.unwound = ZU_Semaphore_Create_Dynamic(nullptr, 0, 1, ZU_SEMAPHORE_TAKEN, 0, &status);
  ASSERT_NE(sleeper.started, nullptr);
  ASSERT_NE(sleeper.unwound, nullptr);
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("sleeper", 0, kNormal, 0, sleeper_entry, &sleeper, &thread),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Semaphore_Lock(sleeper.started, 10000), ZU_Status_SUCCESS);
  // Frees the record as well, so there is no ZU_Free here and the pointer must not be used again.
  EXPECT_EQ(ZU_Thread_Delete(thread), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Lock(sleeper.unwound, 10000), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Delete(sleeper.started), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Delete(sleeper.unwound), ZU_Status_SUCCESS);
}

TEST(Thread, DeleteAfterAJoinFreesTheRecord) {
  Probe probe;
  ZU_Thread_Type thread = nullptr;
  ASSERT_EQ(ZU_Thread_Create_Ex("joined", 0, kNormal, 0, probe_entry, &probe, &thread),
            ZU_Status_SUCCESS);
  EXPECT_EQ(join(thread), ZU_Status_SUCCESS);
  // The join has already taken the handle, so no thread is left to terminate and only the record
  // is freed.
  EXPECT_EQ(ZU_Thread_Delete(thread), ZU_Status_SUCCESS);
}

// Many short threads, each joined and freed: nothing of the port threads is
// left behind (the sanitizer builds check for leaks).
TEST(Thread, ManyThreadsJoinAndFreeCleanly) {
  std::atomic<int> runs{0};
  // Captures nothing, so it converts to the plain function pointer the creation takes; the counter
  // comes in through the argument.
  auto count = [](void *argument) -> unsigned {
    ++*static_cast<std::atomic<int> *>(argument);
    return 0;
  };
  for (int i = 0; i < 64; ++i) {
    ZU_Thread_Type thread = nullptr;
    ASSERT_EQ(ZU_Thread_Create_Ex("short", 0, kNormal, 0, count, &runs, &thread),
              ZU_Status_SUCCESS);
    ASSERT_EQ(join(thread), ZU_Status_SUCCESS);
    ZU_Free(thread);
  }
  EXPECT_EQ(runs, 64);
}

TEST(Thread, BadHandlesAreRefused) {
  // Lives on the stack, so a delete that skipped the magic check would hand memory to the
  // allocator that did not come from it.
  ZU_Thread_Record fake{};  // magic word 0
  for (ZU_Thread_Type bad : {static_cast<ZU_Thread_Type>(nullptr), &fake}) {
#if QOR_OLDER_EDITION
    ZU_Thread_Join(bad);  // returns at once, touching nothing
#else
    EXPECT_EQ(ZU_Thread_Join(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Thread_JoinTimed(bad, 0), ZU_Status_INVALID_HANDLE);
#endif
    EXPECT_EQ(ZU_Thread_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
  EXPECT_EQ(fake.magic, 0u);
}

TEST(Thread, DelayWaitsAtLeastItsTime) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Thread_Delay(20), ZU_Status_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(ZU_Thread_Delay(0), ZU_Status_SUCCESS);
}

TEST(Thread, IdIsTheCallingThreads) {
  EXPECT_EQ(ZU_Thread_Get_ID(), port_Thread_Get_ID());
  uint32_t other = 0;
  // This thread was not made through the object interface and must still get an id of its own. The
  // join makes reading other afterwards well defined.
  std::thread([&] { other = ZU_Thread_Get_ID(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, ZU_Thread_Get_ID());
}

}  // namespace
