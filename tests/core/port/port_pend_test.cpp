// Pends and port event flags, and what their wakers leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qor/port.h"

namespace {

using namespace std::chrono_literals;

struct PendFixture : ::testing::Test {
  port_Pend_Type pend = nullptr;
  void SetUp() override { ASSERT_EQ(port_Pend_Configure(&pend), port_Status_SUCCESS); }
  void TearDown() override { EXPECT_EQ(port_Pend_Destroy(pend), port_Status_SUCCESS); }
};

TEST_F(PendFixture, ActivatedPendLetsEveryWaitThroughUntilReset) {
  EXPECT_EQ(port_Pend(pend, 0), port_Status_TIMEOUT);
  ASSERT_EQ(port_Pend_Activate(pend), port_Status_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(port_Pend(pend, 0), port_Status_SUCCESS);
  ASSERT_EQ(port_Pend_Reset(pend), port_Status_SUCCESS);
  EXPECT_EQ(port_Pend(pend, 0), port_Status_TIMEOUT);
  ASSERT_EQ(port_Pend_Abort_All(pend), port_Status_SUCCESS);
  EXPECT_EQ(port_Pend(pend, 0), port_Status_ABORTED);
  EXPECT_EQ(port_Pend(pend, QOR_WAIT_FOREVER), port_Status_ABORTED);
}

TEST_F(PendFixture, TimedWaitEndsAfterItsTimeout) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port_Pend(pend, 30), port_Status_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
}

TEST_F(PendFixture, ActivateAllWakesEveryWaiter) {
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(port_Pend(pend, 10000), port_Status_SUCCESS);
      ++woken;
    });
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(port_Pend_Activate_All(pend), port_Status_SUCCESS);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

// The lock mark belongs to the thread that took the lock: another thread's
// pend wait must still take the lock itself (and so wait for the holder).
TEST_F(PendFixture, LockMarkBelongsToTheHoldingThread) {
  ASSERT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);
  std::atomic<bool> returned{false};
  std::thread other([&] {
    EXPECT_EQ(port_Pend(pend, 0), port_Status_TIMEOUT);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // blocked on the lock the main thread holds
  // The holder may wait on the pend with its own hold; the wait releases it.
  EXPECT_EQ(port_Pend(pend, 1), port_Status_TIMEOUT);
  ASSERT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
  other.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(port_Pend_Unlock(pend), port_Status_ERROR);  // not held any more
}

// A wake-up given between the holder's test and its sleep is not lost.
TEST_F(PendFixture, ActivationUnderTheHoldersLockIsNotLost) {
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(port_Pend_Reset(pend), port_Status_SUCCESS);
    ASSERT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);
    std::thread activator([&] { EXPECT_EQ(port_Pend_Activate(pend), port_Status_SUCCESS); });
    EXPECT_EQ(port_Pend(pend, 10000), port_Status_SUCCESS);
    ASSERT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
    activator.join();
  }
}

// While the holder sleeps in a wait, another thread takes and releases the
// lock; the holder still holds it afterwards and its unlock succeeds.
TEST_F(PendFixture, HolderKeepsItsMarkAcrossAWait) {
  ASSERT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);
  std::thread other([&] {
    EXPECT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend_Activate(pend), port_Status_SUCCESS);
  });
  EXPECT_EQ(port_Pend(pend, 10000), port_Status_SUCCESS);
  EXPECT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
  other.join();
  EXPECT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);  // not left locked
  EXPECT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
}

TEST_F(PendFixture, CloneSharesTheLockButNotTheState) {
  port_Pend_Type clone = nullptr;
  ASSERT_EQ(port_Pend_Clone(&clone, pend), port_Status_SUCCESS);
  ASSERT_EQ(port_Pend_Activate(pend), port_Status_SUCCESS);
  EXPECT_EQ(port_Pend(clone, 0), port_Status_TIMEOUT);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)  // several first waiters on the clone at once
    waiters.emplace_back([&] { EXPECT_EQ(port_Pend(clone, 10000), port_Status_SUCCESS); });
  ASSERT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);
  ASSERT_EQ(port_Pend_Activate_All(clone), port_Status_SUCCESS);  // uses the shared hold
  ASSERT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(port_Pend_Destroy(clone), port_Status_SUCCESS);
}

// The thread let through may free the object at once, while the thread that
// let it through is still finishing its wake-up: a waiter that destroys the
// pend it was woken from, and a locker that deletes the mutex it got from an
// unlock (the sanitizers see a touch of the freed object).
TEST(PortWake, AnObjectFreedByTheThreadItLetThroughIsNoLongerTouched) {
  for (int round = 0; round < 300; ++round) {
    port_Pend_Type pend = nullptr;
    ASSERT_EQ(port_Pend_Configure(&pend), port_Status_SUCCESS);
    std::thread activator([&] { port_Pend_Activate(pend); });
    EXPECT_EQ(port_Pend(pend, QOR_WAIT_FOREVER), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend_Destroy(pend), port_Status_SUCCESS);
    activator.join();

    port_Mutex_Type mutex = nullptr;
    ASSERT_EQ(port_Mutex_Create(&mutex), port_Status_SUCCESS);
    std::atomic<bool> locked{false};
    std::thread holder([&] {
      port_Mutex_Lock(mutex, QOR_WAIT_FOREVER);
      locked.store(true);
      std::this_thread::yield();
      port_Mutex_Unlock(mutex);
    });
    while (!locked.load()) std::this_thread::yield();
    EXPECT_EQ(port_Mutex_Lock(mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Delete(mutex), port_Status_SUCCESS);
    holder.join();
  }
}

TEST(PortPend, NullArgumentsAreRefused) {
  EXPECT_EQ(port_Pend_Configure(nullptr), port_Status_ERROR);
  port_Pend_Type clone = reinterpret_cast<port_Pend_Type>(1);
  EXPECT_EQ(port_Pend_Clone(&clone, nullptr), port_Status_ERROR);
  EXPECT_EQ(clone, nullptr);
  EXPECT_EQ(port_Pend(nullptr, 0), port_Status_ERROR);
  EXPECT_EQ(port_Pend_Activate(nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Pend_Destroy(nullptr), port_Status_ERROR);
}

struct FlagFixture : ::testing::Test {
  port_Event_Flag_Type flag = nullptr;
  void SetUp() override { ASSERT_EQ(port_Event_Flag_Create(&flag, 0), port_Status_SUCCESS); }
  void TearDown() override { EXPECT_EQ(port_Event_Flag_Delete(flag), port_Status_SUCCESS); }
};

struct WaitCase {
  uint32_t mask, wait_mask, clear_mask, policy;
  port_Status result;
  uint32_t seen, mask_after;
};

TEST_F(FlagFixture, ImmediateWaitResults) {
  const WaitCase cases[] = {
      {0x0, 0x0, 0x0, 0, port_Status_SUCCESS, 0x0, 0x0},      // all of nothing holds
      {0x5, 0x0, 0x0, 1, port_Status_TIMEOUT, 0, 0x5},        // any of nothing never
      {0x5, 0x5, 0x1, 0, port_Status_SUCCESS, 0x5, 0x4},
      {0x4, 0x5, 0x5, 0, port_Status_TIMEOUT, 0, 0x4},        // unmet: mask unchanged
      {0x4, 0x5, 0x4, 1, port_Status_SUCCESS, 0x4, 0x0},
      {0xF0, 0x0F, 0xFF, 1, port_Status_TIMEOUT, 0, 0xF0},
      {0xFF, 0xFF, 0x0, 2, port_Status_TIMEOUT, 0, 0xFF},     // bad policy never holds
  };
  for (const auto &c : cases) {
    ASSERT_EQ(port_Event_Flag_Clear(flag, ~0u), port_Status_SUCCESS);
    ASSERT_EQ(port_Event_Flag_Set(flag, c.mask), port_Status_SUCCESS);
    uint32_t seen = 0, after = 0;
    EXPECT_EQ(port_Event_Flag_Wait(flag, c.wait_mask, c.clear_mask, c.policy, 0, &seen), c.result);
    if (c.result == port_Status_SUCCESS) {
      EXPECT_EQ(seen, c.seen);
    }
    ASSERT_EQ(port_Event_Flag_Peek(flag, &after), port_Status_SUCCESS);
    EXPECT_EQ(after, c.mask_after) << "mask " << c.mask << " wait " << c.wait_mask;
  }
}

TEST_F(FlagFixture, BadPolicyWithoutLimitIsRefusedAtOnce) {
  uint32_t seen = 0;
  EXPECT_EQ(port_Event_Flag_Wait(flag, 1, 0, 7, QOR_WAIT_FOREVER, &seen), port_Status_ERROR);
  EXPECT_EQ(port_Event_Flag_Wait(flag, 1, 0, 7, 5, &seen), port_Status_TIMEOUT);
}

TEST_F(FlagFixture, TwoSetsBeforeTheWaitAreBothSeen) {
  ASSERT_EQ(port_Event_Flag_Set(flag, 0x1), port_Status_SUCCESS);
  ASSERT_EQ(port_Event_Flag_Set(flag, 0x2), port_Status_SUCCESS);
  uint32_t seen = 0;
  EXPECT_EQ(port_Event_Flag_Wait(flag, 0x3, 0x3, 0, 1000, &seen), port_Status_SUCCESS);
  EXPECT_EQ(seen, 0x3u);
}

// One set satisfies two waiters with different conditions: both wake.
TEST_F(FlagFixture, EveryWaiterWhoseConditionHoldsWakes) {
  std::atomic<int> woken{0};
  auto waiter = [&](uint32_t bits) {
    uint32_t seen = 0;
    EXPECT_EQ(port_Event_Flag_Wait(flag, bits, 0, 1, 10000, &seen), port_Status_SUCCESS);
    ++woken;
  };
  std::thread a(waiter, 0x1), b(waiter, 0x2);
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(port_Event_Flag_Set(flag, 0x3), port_Status_SUCCESS);
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
}

// Set and clear churn that never meets the condition does not extend the
// waiter's timeout.
TEST_F(FlagFixture, ChurnDoesNotExtendTheTimeout) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      port_Event_Flag_Set(flag, 0x1);
      port_Event_Flag_Clear(flag, 0x1);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  uint32_t seen = 0;
  EXPECT_EQ(port_Event_Flag_Wait(flag, 0x3, 0, 0, 100, &seen), port_Status_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  stop = true;
  churn.join();
}

TEST(PortEventFlag, NullArgumentsAreRefused) {
  uint32_t mask = 0;
  port_Event_Flag_Type flag = nullptr;
  EXPECT_EQ(port_Event_Flag_Set(nullptr, 1), port_Status_NULL_ARGUMENT);
  EXPECT_EQ(port_Event_Flag_Clear(nullptr, 1), port_Status_NULL_ARGUMENT);
  EXPECT_EQ(port_Event_Flag_Wait(nullptr, 1, 0, 0, 0, &mask), port_Status_NULL_ARGUMENT);
  EXPECT_EQ(port_Event_Flag_Peek(nullptr, &mask), port_Status_NULL_ARGUMENT);
  EXPECT_EQ(port_Event_Flag_Delete(nullptr), port_Status_NULL_ARGUMENT);
  ASSERT_EQ(port_Event_Flag_Create(&flag, 0), port_Status_SUCCESS);
  EXPECT_EQ(port_Event_Flag_Wait(flag, 1, 0, 0, 0, nullptr), port_Status_NULL_ARGUMENT);
  EXPECT_EQ(port_Event_Flag_Peek(flag, nullptr), port_Status_NULL_ARGUMENT);
  EXPECT_EQ(port_Event_Flag_Delete(flag), port_Status_SUCCESS);
}

}  // namespace
