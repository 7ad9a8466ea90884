// Message store across threads (run under TSan too): a thread that holds the
// store across calls is not interleaved with other threads' calls, and a
// delete never frees what a thread inside a call or waiting for the store
// still uses; those threads get 33. Waits are bounded generously; no sleeps
// decide an outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/containers/message_store/message_store_internal.hpp"
#include "qor/zu_message_store.h"

namespace {

using namespace std::chrono_literals;

ZU_Message_Store_Type make_locked_store(uint32_t blocks, uint32_t grow = 0) {
  return ZU_Message_Store_Create(16, blocks, grow, 0, 1, nullptr, nullptr, nullptr, nullptr);
}

// Spins until the store counts `users` threads inside its calls.
bool wait_for_users(ZU_Message_Store_Type store, uint32_t users) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (store->users.load() != users) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Mended: the held mark could not tell the holder from other threads, so
// another thread's calls ran unlocked while a caller held the store. Now a
// holder's sequence of calls sees no other thread's writes or reads.
TEST(MessageStoreThreads, AHolderIsNotInterleavedWithOtherThreads) {
  ZU_Message_Store_Type store = make_locked_store(16, 16);
  ASSERT_NE(store, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> other_writes{0};
  std::thread other([&] {
    const char text[] = "other";
    while (!stop.load()) {
      if (ZU_Message_Store_Write_Message(store, text, 5, nullptr) == ZU_Status_SUCCESS)
        other_writes++;
      ZU_Message_Store_Delete_Next_Message(store);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (other_writes.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Rounds go on until the other thread has had its turns between them.
  const uint32_t writes_before = other_writes.load();
  uint32_t interleaved = 0;
  for (int round = 0; round < 300 || (other_writes.load() < writes_before + 50 &&
                                      std::chrono::steady_clock::now() < deadline);
       ++round) {
    ASSERT_EQ(ZU_Message_Store_Lock(store), ZU_Status_SUCCESS);
    const uint32_t before = ZU_Message_Store_Count(store, nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ZU_Message_Store_Write_Message(store, "mine", 4, nullptr), ZU_Status_SUCCESS);
      std::this_thread::yield();  // room for the other thread, were it let in
    }
    if (ZU_Message_Store_Count(store, nullptr) != before + 3) interleaved++;
    for (int i = 0; i < 3; ++i) ZU_Message_Store_Delete_Next_Message(store);
    ASSERT_EQ(ZU_Message_Store_Unlock(store), ZU_Status_SUCCESS);
    std::this_thread::yield();
  }
  stop = true;
  other.join();
  EXPECT_EQ(interleaved, 0u);
  EXPECT_GE(other_writes.load(), writes_before + 50);
  EXPECT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
}

// Only the holder can unlock; another thread's unlock is refused and leaves
// the store held.
TEST(MessageStoreThreads, OnlyTheHolderUnlocks) {
  ZU_Message_Store_Type store = make_locked_store(4);
  ASSERT_EQ(ZU_Message_Store_Lock(store), ZU_Status_SUCCESS);
  ZU_Status unlocked = 99;
  std::thread([&] { unlocked = ZU_Message_Store_Unlock(store); }).join();
  EXPECT_EQ(unlocked, ZU_Status_PORT_ERROR);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(ZU_Message_Store_Write_Message(store, "w", 1, nullptr), ZU_Status_SUCCESS);
    written = true;
  });
  ASSERT_TRUE(wait_for_users(store, 1));  // the writer waits for the holder
  EXPECT_FALSE(written.load());
  EXPECT_EQ(ZU_Message_Store_Unlock(store), ZU_Status_SUCCESS);
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
}

// Mended: deleting a locked store freed its mutex under the threads waiting
// for it. The holder deletes it while two threads wait: they get 33, and the
// mutex and record go only when the last of them has left.
TEST(MessageStoreThreads, DeletingUnderWaitingThreadsGivesThem33) {
  for (int round = 0; round < 20; ++round) {
    ZU_Message_Store_Type store = make_locked_store(4);
    ASSERT_EQ(ZU_Message_Store_Lock(store), ZU_Status_SUCCESS);
    ZU_Status results[3] = {99, 99, 99};
    std::vector<std::thread> waiting;
    waiting.emplace_back([&] { results[0] = ZU_Message_Store_Write_Message(store, "a", 1, nullptr); });
    waiting.emplace_back([&] {
      results[1] = ZU_Message_Store_Read_Message(store, nullptr, 0, nullptr, nullptr);
    });
    waiting.emplace_back([&] { results[2] = ZU_Message_Store_Lock(store); });
    ASSERT_TRUE(wait_for_users(store, 3));
    EXPECT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
    for (std::thread &thread : waiting) thread.join();
    for (ZU_Status result : results) EXPECT_EQ(result, ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Count(store, nullptr), 0u);
  }
}

// Another thread's delete waits for the holder, whose calls keep working on
// the whole store until it unlocks; its next call then gets 33.
TEST(MessageStoreThreads, ADeleteWaitsForTheHolder) {
  ZU_Message_Store_Type store = make_locked_store(4);
  ASSERT_EQ(ZU_Message_Store_Lock(store), ZU_Status_SUCCESS);
  std::atomic<ZU_Status> deleted{99};
  std::thread deleter([&] { deleted = ZU_Message_Store_Delete(store); });
  ASSERT_TRUE(wait_for_users(store, 1));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ZU_Message_Store_Write_Message(store, "held", 4, nullptr), ZU_Status_SUCCESS);
  char buffer[16];
  uint32_t size = 0;
  EXPECT_EQ(ZU_Message_Store_Read_Message(store, buffer, sizeof buffer, &size, nullptr), 0u);
  EXPECT_EQ(std::memcmp(buffer, "held", 4), 0);
  EXPECT_EQ(deleted.load(), 99u);
  EXPECT_EQ(ZU_Message_Store_Unlock(store), ZU_Status_SUCCESS);
  deleter.join();
  EXPECT_EQ(deleted.load(), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_Store_Write_Message(store, "late", 4, nullptr), ZU_Status_INVALID_HANDLE);
}

// Many threads writing and reading one locked store lose no message.
TEST(MessageStoreThreads, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kEach = 500;
  ZU_Message_Store_Type store = ZU_Message_Store_Create(
      sizeof(uint32_t), 8, 8, 0, 1, nullptr, nullptr, nullptr, nullptr);
  std::atomic<int> read{0};
  std::atomic<uint64_t> sum{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < kEach; ++i) {
        const uint32_t value = w * kEach + i;
        ASSERT_EQ(ZU_Message_Store_Write_Message(store, &value, sizeof value, nullptr), 0u);
      }
    });
  threads.emplace_back([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read.load() < kWriters * kEach && std::chrono::steady_clock::now() < deadline) {
      uint32_t value = 0;
      if (ZU_Message_Store_Read_Message(store, &value, sizeof value, nullptr, nullptr) == 0) {
        sum += value;
        read++;
      }
    }
  });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(read.load(), kWriters * kEach);
  const uint64_t n = kWriters * kEach;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
}

}  // namespace
