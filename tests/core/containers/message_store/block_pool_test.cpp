// block_pool: the message store's private pool of equal blocks, on the heap
// and in caller memory; its counters, growth, refusals and address checks.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "core/containers/message_store/block_pool.hpp"

namespace {

using namespace qor_internal;

TEST(BlockPool, CountsWhatItHandsOutAndGrowsByWholeBlocks) {
  ZU_Status status = 99;
  // Elements of 24 bytes, two blocks to start with and three more at each growth.
  block_pool *pool = block_pool_Create(24, 2, 3, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(block_pool_Total_Count(pool), 2u);
  // With the stride a multiple of the largest alignment, an aligned first block makes the blocks
  // after it aligned as well.
  EXPECT_EQ(pool->block_stride % alignof(std::max_align_t), 0u);
  std::vector<void *> taken;
  // The third allocation finds both first blocks taken and adds 3, which gives 5 in total, 3 used
  // and 2 free.
  for (int i = 0; i < 3; ++i) taken.push_back(block_pool_Allocate(pool));
  EXPECT_EQ(block_pool_Total_Count(pool), 5u);
  EXPECT_EQ(block_pool_Free_Count(pool), 2u);
  EXPECT_EQ(block_pool_Used_Count(pool), 3u);
  EXPECT_EQ(block_pool_High_Water(pool), 3u);
  for (void *element : taken) {
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(element) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(block_pool_Block_Of(pool, element) != nullptr, true);
  }
  // Free answers with the element's address when it took the block back and with null when it
  // refused.
  EXPECT_EQ(block_pool_Free(taken[1]), taken[1]);
  EXPECT_EQ(block_pool_Free(taken[1]), nullptr);  // not handed out: refused
  EXPECT_EQ(block_pool_Used_Count(pool), 2u);
  // The high-water mark keeps the largest number in use at one time, so giving a block back does
  // not lower it.
  EXPECT_EQ(block_pool_High_Water(pool), 3u);
  EXPECT_EQ(block_pool_Free(nullptr), nullptr);
  EXPECT_EQ(block_pool_Delete(pool), ZU_Status_SUCCESS);
}

TEST(BlockPool, CreationRefusesEmptyElementsAndCounts) {
  ZU_Status status = 99;
  EXPECT_EQ(block_pool_Create(0, 2, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  // A start count of 0 is refused even though the grow count of 2 could supply blocks later.
  EXPECT_EQ(block_pool_Create(8, 0, 2, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(block_pool_Create(0xFFFFFFF0u, 2, 0, &status), nullptr);  // the stride passes 32 bits
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(block_pool_Delete(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(block_pool_Allocate(nullptr), nullptr);
  EXPECT_EQ(block_pool_Total_Count(nullptr), 0u);
}

// Mended: caller memory smaller than the pool's header is refused instead of
// being carved past its end.
TEST(BlockPool, CallerMemoryHoldsWhatFitsAndNeverGrows) {
  constexpr size_t kRoom = 4096;
  // An array of max_align_t gives a start address with the alignment the pool's header and blocks
  // need.
  std::unique_ptr<std::max_align_t[]> memory(new std::max_align_t[kRoom / sizeof(std::max_align_t)]);
  void *start = memory.get();
  EXPECT_EQ(block_pool_Initialize(start, sizeof(block_pool) / 2, 16), nullptr);
  // Room for the header alone is still too little, as the record of the first area has to fit
  // behind it.
  EXPECT_EQ(block_pool_Initialize(start, sizeof(block_pool), 16), nullptr);
  EXPECT_EQ(block_pool_Initialize(nullptr, kRoom, 16), nullptr);
  EXPECT_EQ(block_pool_Initialize(start, kRoom, 0), nullptr);

  // Exactly the header and its area record: a pool without blocks.
  const size_t header = (sizeof(block_pool) + alignof(std::max_align_t) - 1) /
                            alignof(std::max_align_t) * alignof(std::max_align_t) +
                        sizeof(block_pool_area);
  // header is the pool structure rounded up to the largest alignment plus one area record, the
  // smallest room accepted here.
  block_pool *empty = block_pool_Initialize(start, header, 16);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(block_pool_Total_Count(empty), 0u);
  EXPECT_EQ(block_pool_Allocate(empty), nullptr);

  // Room for three blocks and a little: three, and no growth.
  block_pool *pool = block_pool_Initialize(start, header, 16);
  // The pool works out its stride itself, so it is read from a first, blockless pool before the
  // same memory is set up again.
  const size_t stride = pool->block_stride;
  // The half stride left over is no block: 3.5 strides give 3.
  pool = block_pool_Initialize(start, header + 3 * stride + stride / 2, 16);
  ASSERT_EQ(pool, start);
  EXPECT_EQ(block_pool_Total_Count(pool), 3u);
  std::set<void *> taken;
  for (int i = 0; i < 3; ++i) taken.insert(block_pool_Allocate(pool));
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(block_pool_Allocate(pool), nullptr);
  // The 16 bytes of each element must end within the three strides, not in the leftover half.
  for (void *element : taken)
    EXPECT_LE(static_cast<char *>(element) + 16, static_cast<char *>(start) + header + 3 * stride);
  // Delete is refused for a pool in caller memory; the unique_ptr above remains the owner.
  EXPECT_EQ(block_pool_Delete(pool), ZU_Status_NOT_ALLOWED);

  // Further memory carves further blocks; a too small area is refused.
  std::unique_ptr<std::max_align_t[]> more(new std::max_align_t[kRoom / sizeof(std::max_align_t)]);
  EXPECT_EQ(block_pool_Add_Memory(pool, more.get(), 8), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(block_pool_Add_Memory(pool, nullptr, kRoom), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(block_pool_Add_Memory(nullptr, more.get(), kRoom), ZU_Status_INVALID_HANDLE);
  // An added area needs its own record but no second pool header; two strides raise the total from
  // 3 to 5.
  ASSERT_EQ(block_pool_Add_Memory(pool, more.get(), sizeof(block_pool_area) + 2 * stride), 0u);
  EXPECT_EQ(block_pool_Total_Count(pool), 5u);
  // The first three blocks are still out, so this one comes from the added area and shows that the
  // address check covers it. An address 8 bytes into the element, or the pool's own start, names
  // no block.
  void *added = block_pool_Allocate(pool);
  EXPECT_NE(block_pool_Block_Of(pool, added), nullptr);
  EXPECT_EQ(block_pool_Block_Of(pool, static_cast<char *>(added) + 8), nullptr);
  EXPECT_EQ(block_pool_Block_Of(pool, memory.get()), nullptr);
}

}  // namespace
