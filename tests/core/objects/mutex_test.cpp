// Object-interface mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qor/port.h"
#include "qor/zu_mutex.h"

namespace {

#if QOR_OLDER_EDITION
// Drives a mutex through create, lock, state query, unlock and delete, and follows the thread
// priority that goes with a hold. A holder may lock again, so checks on who is kept out need a
// second thread. The priority tests compare current_priority() with the ordinary and ceiling
// values of the edition being built, before, during and after a hold. Helper threads are joined
// before the mutex they use is deleted, since they reach it through a captured handle.
constexpr int32_t kCeiling = 39;
constexpr int32_t kOrdinary = 128;
#else
constexpr int32_t kCeiling = 15;
constexpr int32_t kOrdinary = 0;
#endif

// Each row breaks one argument and leaves the other two at 0, so a refusal can be put down to that
// argument alone.
TEST(Mutex, ArgumentsOutOfRangeAreRefused) {
  const struct {
    uint32_t kind, state, policy;
  } bad[] = {{3, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 0, 3}};
  for (const auto &c : bad) {
    // Reset for every row, so an error left by the previous row cannot pass for this one.
    ZU_Status status = 0;
    EXPECT_EQ(ZU_Mutex_Create_Dynamic("bad", c.kind, c.state, c.policy, 0, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  }
}

TEST(Mutex, CreatedLockedBelongsToItsCreator) {
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_LOCKED, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_LOCKED);
  // The attempt has to come from another thread: the creator is the holder, and its own second
  // lock would succeed as a further level.
  std::thread other([&] { EXPECT_EQ(ZU_Mutex_Lock(mutex, 1, 0), ZU_Status_TIMEOUT); });
  other.join();
  // Creation in the locked state counts as one level, so a single unlock is enough to free the
  // mutex.
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

TEST(Mutex, CountsLevelsOfItsHolder) {
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("levels", 0, 0, 1, 0, &status);
  ASSERT_NE(mutex, nullptr);
  // Three locks by one thread make three levels. The unlocks below take them 3, 2, 1, 0, and the
  // state reads locked until the last level is gone.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_LOCKED);
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED);
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);  // no effect
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

// An unlock by a thread that does not hold the mutex changes nothing.
TEST(Mutex, UnlockByANonHolderIsRefusedUntouched) {
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, 0), ZU_Status_SUCCESS);
  // A mutex held by someone else answers with a port error, unlike a free mutex, where a surplus
  // unlock reports success and has no effect.
  std::thread other([&] { EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_PORT_ERROR); });
  other.join();
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_LOCKED);
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);  // the one level is still there
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

int32_t current_priority() {
  // The start value equals none of the priorities used in these tests, so a port call that writes
  // nothing shows up as a mismatch.
  int32_t priority = -100;
  port_Thread_Get_Priority(&priority);
  return priority;
}

TEST(Mutex, CeilingRaisesTheHolderUntilItsLastUnlock) {
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, ZU_MUTEX_PRIORITY_CEILING, 0,
                                                &status);
  ASSERT_NE(mutex, nullptr);
  // The priority is watched in a thread of its own, which begins at the ordinary value. A failed
  // ASSERT in the lambda ends only the lambda; the join and the delete below still run.
  std::thread holder([&] {
    ASSERT_EQ(current_priority(), kOrdinary);
    ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
    EXPECT_EQ(current_priority(), kCeiling);
    ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
    // Level 2 drops to 1 here. The mutex is still held, so the priority must not fall back yet.
    EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
    EXPECT_EQ(current_priority(), kCeiling);
    EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
    EXPECT_EQ(current_priority(), kOrdinary);
  });
  holder.join();
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

// Two threads of different priorities hand a ceiling mutex back and forth:
// each gets its own priority back, never the other's.
TEST(Mutex, CeilingRestoresEachHoldersOwnPriority) {
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, ZU_MUTEX_PRIORITY_CEILING, 0,
                                                &status);
  ASSERT_NE(mutex, nullptr);
#if QOR_OLDER_EDITION
  // The two values differ from each other and from the ceiling, so a priority handed to the wrong
  // thread, or one never restored, is visible.
  const int32_t priorities[2] = {128, 140};
#else
  const int32_t priorities[2] = {0, -1};
#endif
  // Both workers add to this, hence the atomic. It folds 2 x 2000 = 4000 comparisons into one
  // result.
  std::atomic<int> wrong{0};
  auto worker = [&](int32_t own) {
    // Must come before the first lock, because this is the priority expected back after each
    // unlock.
    port_Thread_Set_Priority(own);
    for (int i = 0; i < 2000; ++i) {
      ZU_Mutex_Lock(mutex, 1, QOR_WAIT_FOREVER);
      ZU_Mutex_Unlock(mutex);
      // Read after the unlock, when the other worker may already hold the mutex. A saved priority
      // that the next holder could overwrite would come back wrong here.
      if (current_priority() != own) ++wrong;
    }
  };
  std::thread a(worker, priorities[0]), b(worker, priorities[1]);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

// A thread holding two ceiling mutexes stays at the ceiling until it has let
// go of both, whichever it releases first, and then has its own priority.
TEST(Mutex, CeilingHeldThroughTwoMutexesInEitherReleaseOrder) {
  // Releasing the first locked mutex first is the harder order. If each mutex simply put back the
  // priority it found, with 0 as ordinary and 15 as ceiling, outer would restore 0 while inner is
  // still held, and inner would then restore 15 with nothing held.
  const struct {
    const char *order;
    bool first_locked_released_first;
  } cases[] = {{"last locked first", false}, {"first locked first", true}};
  for (const auto &c : cases) {
    ZU_Status status = 0;
    ZU_Mutex_Type outer = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, ZU_MUTEX_PRIORITY_CEILING, 0,
                                                  &status);
    ZU_Mutex_Type inner = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, ZU_MUTEX_PRIORITY_CEILING, 0,
                                                  &status);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    std::thread holder([&] {
      ASSERT_EQ(current_priority(), kOrdinary);
      ASSERT_EQ(ZU_Mutex_Lock(outer, 1, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Mutex_Lock(inner, 1, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
      EXPECT_EQ(current_priority(), kCeiling) << c.order;
      ZU_Mutex_Type first = c.first_locked_released_first ? outer : inner;
      ZU_Mutex_Type second = c.first_locked_released_first ? inner : outer;
      EXPECT_EQ(ZU_Mutex_Unlock(first), ZU_Status_SUCCESS);
      EXPECT_EQ(current_priority(), kCeiling) << c.order << ": one ceiling mutex still held";
      EXPECT_EQ(ZU_Mutex_Unlock(second), ZU_Status_SUCCESS);
      EXPECT_EQ(current_priority(), kOrdinary) << c.order << ": nothing held any more";
    });
    holder.join();
    EXPECT_EQ(ZU_Mutex_Delete(inner), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Mutex_Delete(outer), ZU_Status_SUCCESS);
  }
}

// A holder that ends without unlocking leaves the mutex to the next locker
// (the port layer hands it over as abandoned): the new holder starts at one
// level of its own, gets the ceiling, and one unlock frees the mutex.
TEST(Mutex, MutexLeftByAnEndedHolderStartsAfreshForItsNextHolder) {
  // The priority expected during the hold depends on the policy: the library policy leaves the
  // thread at its ordinary value, the ceiling policy raises it.
  const struct {
    uint32_t policy;
    int32_t held_priority;
  } cases[] = {{ZU_MUTEX_PRIORITY_LIBRARY, kOrdinary}, {ZU_MUTEX_PRIORITY_CEILING, kCeiling}};
  for (const auto &c : cases) {
    ZU_Status status = 0;
    ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, c.policy, 0, &status);
    ASSERT_NE(mutex, nullptr);
    std::thread leaver([&] {
      // Two levels are left behind on purpose of the count: if they were carried over, the next
      // lock would make 3 and the single unlock further down would leave 2.
      ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
    });
    // The leaver must have ended before the next locker starts, otherwise the mutex would still
    // have a live holder.
    leaver.join();
    std::thread next([&] {
      ASSERT_EQ(current_priority(), kOrdinary);
      // A finite timeout turns a mutex that is not handed over into a failed check instead of a
      // test that hangs.
      ASSERT_EQ(ZU_Mutex_Lock(mutex, 1, 1000), ZU_Status_SUCCESS);
      EXPECT_EQ(current_priority(), c.held_priority) << c.policy;
      EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED) << c.policy;
      EXPECT_EQ(current_priority(), kOrdinary) << c.policy;
    });
    next.join();
    EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
  }
}

TEST(Mutex, BadHandles) {
  ZU_Status status = 0;
  alignas(8) uint32_t fake[8] = {0x12345678};
  // A handle that is not null but came from no create call, so a null test alone would not refuse
  // it.
  auto *bogus = reinterpret_cast<ZU_Mutex_Type>(fake);
  EXPECT_EQ(ZU_Mutex_Lock(nullptr, 1, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Mutex_Unlock(bogus), ZU_Status_INVALID_HANDLE);
  // A failed query returns 0, and the reason is found only in the status.
  EXPECT_EQ(ZU_Mutex_get_State(bogus, &status), 0u);
  EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Mutex_Delete(nullptr), ZU_Status_INVALID_HANDLE);
}

}  // namespace
