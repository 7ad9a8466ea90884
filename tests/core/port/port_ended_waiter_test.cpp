// Threads that end inside a wait or while holding a mutex leave every
// primitive as if they had left it themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "core/port/port_internal.hpp"
#include "qor/port.h"

namespace {

using namespace std::chrono_literals;
using qor_internal::release_thread_handle;

#if QOR_OLDER_EDITION
constexpr int32_t kNormal = 128;
port_Status wait_for(port_Thread_Handle thread, uint32_t) { return port_Thread_Wait(thread); }
#else
constexpr int32_t kNormal = 0;
port_Status wait_for(port_Thread_Handle thread, uint32_t timeout) {
  return port_Thread_Wait(thread, timeout);
}
#endif

// The thread's scheduler state from /proc ('S' while it sleeps in a wait).
char state_of(uint32_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  std::FILE *file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return '?';
  char buffer[512] = {};
  const size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, length);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

struct BlockedWaiter {
  std::function<port_Status()> wait;
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> returned{false};
};

unsigned blocked_waiter_entry(void *argument) {
  auto *waiter = static_cast<BlockedWaiter *>(argument);
  waiter->tid = port_Thread_Get_ID();
  waiter->wait();
  waiter->returned = true;  // never reached: the thread is terminated in the wait
  return 0;
}

// Starts a thread that blocks in `wait`, sees it asleep there, terminates it
// and waits for it to end.
void terminate_while_blocked(std::function<port_Status()> wait) {
  BlockedWaiter waiter;
  waiter.wait = std::move(wait);
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("blocked", 0, kNormal, 0, blocked_waiter_entry, &waiter, &thread),
            port_Status_SUCCESS);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while ((waiter.tid == 0 || state_of(waiter.tid) != 'S') &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  EXPECT_EQ(port_Thread_Terminate(thread), port_Status_SUCCESS);
  EXPECT_EQ(wait_for(thread, 10000), port_Status_SUCCESS);
  EXPECT_FALSE(waiter.returned);
  release_thread_handle(thread);
}

// A waiter terminated in its wait no longer counts as one: the object can be
// deleted and still works for the threads that remain.
TEST(PortEndedWaiter, TerminatedInAWaitTheObjectCanStillBeUsedAndDeleted) {
  {
    SCOPED_TRACE("mutex held by the test thread");
    port_Mutex_Type mutex = nullptr;
    ASSERT_EQ(port_Mutex_Create(&mutex), port_Status_SUCCESS);
    ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
    terminate_while_blocked([&] { return port_Mutex_Lock(mutex, QOR_WAIT_FOREVER); });
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Delete(mutex), port_Status_SUCCESS);
  }
  {
    SCOPED_TRACE("mutex, timed lock");
    port_Mutex_Type mutex = nullptr;
    ASSERT_EQ(port_Mutex_Create(&mutex), port_Status_SUCCESS);
    ASSERT_EQ(port_Mutex_Lock(mutex, 0), port_Status_SUCCESS);
    terminate_while_blocked([&] { return port_Mutex_Lock(mutex, 600000); });
    EXPECT_EQ(port_Mutex_Unlock(mutex), port_Status_SUCCESS);
    EXPECT_EQ(port_Mutex_Delete(mutex), port_Status_SUCCESS);
  }
  {
    SCOPED_TRACE("empty semaphore");
    port_Semaphore_Type semaphore = nullptr;
    ASSERT_EQ(port_Semaphore_Create(&semaphore, 1, 0, 0), port_Status_SUCCESS);
    terminate_while_blocked([&] { return port_Semaphore_Lock(semaphore, QOR_WAIT_FOREVER); });
    EXPECT_EQ(port_Semaphore_Unlock(semaphore), port_Status_SUCCESS);
    EXPECT_EQ(port_Semaphore_Lock(semaphore, 0), port_Status_SUCCESS);
    EXPECT_EQ(port_Semaphore_Delete(semaphore), port_Status_SUCCESS);
  }
  {
    SCOPED_TRACE("event flag");
    port_Event_Flag_Type flag = nullptr;
    ASSERT_EQ(port_Event_Flag_Create(&flag, 0), port_Status_SUCCESS);
    uint32_t seen = 0;
    terminate_while_blocked(
        [&] { return port_Event_Flag_Wait(flag, 0x1, 0, 0, QOR_WAIT_FOREVER, &seen); });
    EXPECT_EQ(port_Event_Flag_Set(flag, 0x1), port_Status_SUCCESS);
    uint32_t mine = 0;
    EXPECT_EQ(port_Event_Flag_Wait(flag, 0x1, 0x1, 0, 0, &mine), port_Status_SUCCESS);
    EXPECT_EQ(mine, 0x1u);
    EXPECT_EQ(port_Event_Flag_Delete(flag), port_Status_SUCCESS);
  }
  {
    SCOPED_TRACE("pend");
    port_Pend_Type pend = nullptr;
    ASSERT_EQ(port_Pend_Configure(&pend), port_Status_SUCCESS);
    terminate_while_blocked([&] { return port_Pend(pend, QOR_WAIT_FOREVER); });
    // The lock the waiter slept with was released as it ended.
    EXPECT_EQ(port_Pend_Lock(pend), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend_Unlock(pend), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend_Activate(pend), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend(pend, 0), port_Status_SUCCESS);
    EXPECT_EQ(port_Pend_Destroy(pend), port_Status_SUCCESS);
  }
}

// Holds the ending thread between the end of its entry routine and the
// release of its per-thread records (thread-local objects made later are
// destroyed earlier), for as long as the test needs to look at it.
struct EndingThreadHold {
  std::atomic<bool> *release = nullptr;
  ~EndingThreadHold() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (release != nullptr && !release->load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  }
};
thread_local EndingThreadHold ending_thread_hold;

struct HoldingThread {
  port_Mutex_Type mutex = nullptr;
  std::atomic<bool> release{false};
};

unsigned lock_and_return_entry(void *argument) {
  auto *holding = static_cast<HoldingThread *>(argument);
  port_Mutex_Lock(holding->mutex, QOR_WAIT_FOREVER);
  port_Mutex_Lock(holding->mutex, QOR_WAIT_FOREVER);  // held twice, abandoned at once
  ending_thread_hold.release = &holding->release;
  return 0;
}

// Once a wait on a thread reports its end, the mutexes it left are free: the
// next locker gets them at once, and they can be deleted.
TEST(PortEndedWaiter, MutexesOfAThreadAreFreeOnceItsWaitReportsTheEnd) {
  HoldingThread holding;
  ASSERT_EQ(port_Mutex_Create(&holding.mutex), port_Status_SUCCESS);
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("holder", 0, kNormal, 0, lock_and_return_entry, &holding, &thread),
            port_Status_SUCCESS);
  EXPECT_EQ(wait_for(thread, 10000), port_Status_SUCCESS);
  EXPECT_EQ(port_Mutex_Lock(holding.mutex, 0), port_Status_SUCCESS);
  EXPECT_EQ(port_Mutex_Unlock(holding.mutex), port_Status_SUCCESS);
  EXPECT_EQ(port_Mutex_Unlock(holding.mutex), port_Status_ERROR);  // one level only
  holding.release = true;
  release_thread_handle(thread);  // joins the thread
  EXPECT_EQ(port_Mutex_Delete(holding.mutex), port_Status_SUCCESS);
}

}  // namespace
