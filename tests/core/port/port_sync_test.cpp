// Mutex and semaphore cells.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qor/port.h"

namespace {

using namespace std::chrono_literals;

// Pins down the statuses that port mutexes and semaphores give for ownership, recursion, timeouts,
// contention and null handles. Cells built on this fixture get a fresh mutex from SetUp, and
// TearDown expects to delete it, so a cell must end with its helper threads joined and no other
// thread holding the mutex. Ownership belongs to a thread, so it is probed from a second
// std::thread with a zero timeout, which answers without waiting. The other cells create and
// delete their own objects.
struct MutexFixture : ::testing::Test {
  port_Mutex_Type mutex = nullptr;
  void SetUp() override { ASSERT_EQ(port_Mutex_Create(&mutex), port_Status_SUCCESS); }
  void TearDown() override { EXPECT_EQ(port_Mutex_Delete(mutex), port_Status_SUCCESS); }
};

TEST_F(MutexFixture, IsRecursiveForItsOwner) {
  ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
  // The second lock takes the hold to depth two, so a single unlock must still keep every other
  // thread out.
  ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
  std::thread other([&] { EXPECT_EQ(port_Mutex_Lock(mutex, 0), port_Status_TIMEOUT); });
  other.join();
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
  std::thread still_held([&] { EXPECT_EQ(port_Mutex_Lock(mutex, 0), port_Status_TIMEOUT); });
  still_held.join();
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
  // The probe runs in a new thread because the former owner could lock again through recursion
  // whether or not the mutex was free.
  std::thread free_now([&] {
    EXPECT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
  });
  free_now.join();
}

TEST_F(MutexFixture, UnlockByNonOwnerFails) {
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_ERROR);  // nobody holds it
  ASSERT_EQ(port_Mutex_Lock(mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
  std::thread other([&] { EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_ERROR); });
  other.join();
  // Succeeds only because the refused unlock from the other thread left this thread's hold in
  // place.
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
}

TEST_F(MutexFixture, TimedLockWaitsAboutItsTimeout) {
  ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
  std::thread other([&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_Mutex_Lock(mutex, 50), port_Status_TIMEOUT);
    // The bound is 1 ms under the timeout, so a wait measured at 49.5 ms passes while an early
    // return does not.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 49ms);
  });
  other.join();
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
}

TEST_F(MutexFixture, WaiterGetsTheMutexWhenReleased) {
  ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_EQ(port_Mutex_Lock(mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
    acquired = true;
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
  });
  // Gives the waiter time to block. If it starts late the next check still holds, since this
  // thread owns the mutex throughout.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(acquired);
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
  other.join();
  EXPECT_TRUE(acquired);
}

TEST_F(MutexFixture, AbandonedMutexIsOwnedByTheNextLocker) {
  std::thread owner([&] { ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS); });
  owner.join();  // ends while holding it
  // A hold left behind by an ended thread passes on as plain success, with no separate status. The
  // probe below shows that it is a real hold.
  EXPECT_EQ(port_Mutex_Lock(mutex, 100), port_Status_SUCCESS);
  std::thread other([&] { EXPECT_EQ(port_Mutex_Lock(mutex, 0), port_Status_TIMEOUT); });
  other.join();
  EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
}

TEST_F(MutexFixture, DeleteOfAMutexHeldElsewhereIsRefused) {
  // The two flags keep the owner inside its hold for the whole delete attempt: locked says that it
  // has begun, release lets it end.
  std::atomic<bool> locked{false}, release{false};
  std::thread owner([&] {
    ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
    locked = true;
    while (!release) std::this_thread::yield();
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
  });
  while (!locked) std::this_thread::yield();
  // The refusal must leave the mutex intact, because the owner still unlocks it and TearDown still
  // deletes it.
  EXPECT_EQ(port_Mutex_Delete(mutex), port_Status_ERROR);
  release = true;
  owner.join();
}

TEST(PortMutex, CountsUnderContention) {
  port_Mutex_Type mutex = nullptr;
  ASSERT_EQ(port_Mutex_Create(&mutex), port_Status_SUCCESS);
  // A plain long, so the mutex alone prevents lost increments: three threads of 20000 rounds must
  // give exactly 60000.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(port_Mutex_Lock(mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
      ++counter;
      ASSERT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000);
  EXPECT_EQ(port_Mutex_Delete(mutex), port_Status_SUCCESS);
}

TEST(PortMutex, NullHandlesAreRefused) {
  EXPECT_EQ(port_Mutex_Create(nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Mutex_Lock(nullptr, 0), port_Status_ERROR);
  EXPECT_EQ(port_Mutex_Unlock(nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Mutex_Delete(nullptr), port_Status_ERROR);
}

TEST(PortSemaphore, CountsUpToItsMaximum) {
  port_Semaphore_Type semaphore = nullptr;
  // The last argument makes the semaphore start full, at its maximum of 3. The next test passes 0
  // there and its first lock times out.
  ASSERT_EQ(port_Semaphore_Create(&semaphore, 3, 0, 1), port_Status_SUCCESS);
  uint32_t count = 99, state = 99;
  ASSERT_EQ(port_Semaphore_Get_Count(semaphore, &count), port_Status_SUCCESS);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(port_Semaphore_Get_Count(semaphore, &count), port_Status_SUCCESS);
  EXPECT_EQ(count, 3u);  // the probe leaves the count as it was
  EXPECT_EQ(port_Semaphore_Unlock(semaphore), port_Status_ERROR);  // at the maximum
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port_Semaphore_Lock(semaphore, 0), port_Status_SUCCESS);
  // Three locks took the count from 3 to 0, so a zero timeout finds nothing to take.
  EXPECT_EQ(port_Semaphore_Lock(semaphore, 0), port_Status_TIMEOUT);
  ASSERT_EQ(port_Semaphore_Get_State(semaphore, &state), port_Status_SUCCESS);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(port_Semaphore_Unlock(semaphore), port_Status_SUCCESS);
  ASSERT_EQ(port_Semaphore_Get_State(semaphore, &state), port_Status_SUCCESS);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(port_Semaphore_Delete(semaphore), port_Status_SUCCESS);
}

TEST(PortSemaphore, StartsEmptyAndHandsOverBetweenThreads) {
  port_Semaphore_Type semaphore = nullptr;
  ASSERT_EQ(port_Semaphore_Create(&semaphore, 1, 0, 0), port_Status_SUCCESS);
  EXPECT_EQ(port_Semaphore_Lock(semaphore, 0), port_Status_TIMEOUT);
  std::thread giver([&] {
    std::this_thread::sleep_for(5ms);
    // The giver never locked the semaphore: unlike a mutex, it has no owner and any thread may
    // unlock it.
    EXPECT_EQ(port_Semaphore_Unlock(semaphore), port_Status_SUCCESS);
  });
  // The limit of 10000 only bounds a failure; the wait normally ends after the giver's 5 ms.
  EXPECT_EQ(port_Semaphore_Lock(semaphore, 10000), port_Status_SUCCESS);
  giver.join();
  EXPECT_EQ(port_Semaphore_Delete(semaphore), port_Status_SUCCESS);
}

TEST(PortSemaphore, NullHandlesAreRefused) {
  uint32_t value = 0;
  EXPECT_EQ(port_Semaphore_Lock(nullptr, 0), port_Status_ERROR);
  EXPECT_EQ(port_Semaphore_Unlock(nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Semaphore_Get_Count(nullptr, &value), port_Status_ERROR);
  EXPECT_EQ(port_Semaphore_Get_State(nullptr, &value), port_Status_ERROR);
  EXPECT_EQ(port_Semaphore_Delete(nullptr), port_Status_ERROR);
}

}  // namespace
