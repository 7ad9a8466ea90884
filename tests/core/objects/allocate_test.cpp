// Allocation calls: cleared blocks, null frees, and every block passing the
// port layer's allocation and free hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "qor/port.h"
#include "qor/zu_log.h"

namespace {

// Records what the port layer's allocation and free hooks are told, so the tests can compare it
// with the blocks ZU_Allocate and ZU_Allocate_Cleared return and ZU_Free takes back. The record
// functions append to the vectors under hook_mutex and the saw_ helpers search them under the same
// mutex. SetUp empties the records and TearDown removes the hooks; a test that needs records calls
// install_hooks itself.
std::mutex hook_mutex;
std::vector<std::pair<void *, size_t>> allocations_seen;
std::vector<void *> frees_seen;
// Returned by both hooks, the free hook included, so one assignment makes both report failure.
int alloc_hook_result = 0;

int record_alloc(void *address, size_t size) {
  std::lock_guard lock(hook_mutex);
  allocations_seen.emplace_back(address, size);
  return alloc_hook_result;
}

int record_free(void *address) {
  std::lock_guard lock(hook_mutex);
  frees_seen.push_back(address);
  return alloc_hook_result;
}

class AllocateTest : public testing::Test {
 protected:
  // The records are globals that outlive each fixture object, so entries or a failing result left
  // by one test would otherwise reach the next.
  void SetUp() override {
    std::lock_guard lock(hook_mutex);
    allocations_seen.clear();
    frees_seen.clear();
    alloc_hook_result = 0;
  }
  void TearDown() override {
    port_Set_Memory_Alloc_Handler_Callback(nullptr);
    port_Set_Memory_Free_Handler_Callback(nullptr);
  }

  static void install_hooks() {
    ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(record_alloc), port_Status_SUCCESS);
    ASSERT_EQ(port_Set_Memory_Free_Handler_Callback(record_free), port_Status_SUCCESS);
  }
  // Address and size must match as a pair, so a hook told a rounded-up size would not count.
  static bool saw_allocation(void *address, size_t size) {
    std::lock_guard lock(hook_mutex);
    return std::find(allocations_seen.begin(), allocations_seen.end(),
                     std::make_pair(address, size)) != allocations_seen.end();
  }
  static bool saw_free(void *address) {
    std::lock_guard lock(hook_mutex);
    return std::find(frees_seen.begin(), frees_seen.end(), address) != frees_seen.end();
  }
};

TEST_F(AllocateTest, ClearedBlocksAreZeroEvenWhereMemoryWasUsedBefore) {
  for (size_t size : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // Dirty a block of the same size first so a reused block would show.
    auto *dirty = static_cast<unsigned char *>(ZU_Allocate(size));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xA5, size);
    ZU_Free(dirty);

    auto *block = static_cast<unsigned char *>(ZU_Allocate_Cleared(size, 0xFFFFFFFFu));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + size, [](unsigned char b) { return b == 0; }));
    ZU_Free(block);
  }
}

TEST_F(AllocateTest, PlainBlockIsWritableOverItsWholeSize) {
  constexpr size_t kSize = 300;
  auto *block = static_cast<unsigned char *>(ZU_Allocate(kSize));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, kSize);
  EXPECT_EQ(block[0], 0x5A);
  EXPECT_EQ(block[kSize - 1], 0x5A);
  ZU_Free(block);
}

TEST_F(AllocateTest, EveryBlockPassesThePortHooks) {
  install_hooks();
  void *plain = ZU_Allocate(48);
  void *cleared = ZU_Allocate_Cleared(96, 0);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(cleared, nullptr);
  EXPECT_TRUE(saw_allocation(plain, 48));
  EXPECT_TRUE(saw_allocation(cleared, 96));
  ZU_Free(plain);
  ZU_Free(cleared);
  EXPECT_TRUE(saw_free(plain));
  EXPECT_TRUE(saw_free(cleared));
}

TEST_F(AllocateTest, FailingHooksNeverBlockAllocationOrFree) {
  install_hooks();
  {
    // The inner scope releases the mutex before the allocation below: the hooks lock the same
    // non-recursive mutex on this thread and would deadlock.
    std::lock_guard lock(hook_mutex);
    alloc_hook_result = -1;
  }
  auto *block = static_cast<unsigned char *>(ZU_Allocate_Cleared(32, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[31], 0);
  EXPECT_TRUE(saw_allocation(block, 32));
  ZU_Free(block);  // freed for real: AddressSanitizer reports a leak otherwise
  EXPECT_TRUE(saw_free(block));
}

TEST_F(AllocateTest, FreeOfNullDoesNothing) {
  install_hooks();
  ZU_Free(nullptr);
  // Taken after ZU_Free, because record_free would need this mutex if it were called.
  std::lock_guard lock(hook_mutex);
  EXPECT_TRUE(frees_seen.empty());
}

}  // namespace
