// block_pool: a pool of equal-size blocks that grows by a set number of
// blocks when it runs dry; the message store keeps its messages in one. It
// has no lock: its owner guards it.
//
// Memory is carved in areas: the pool's own block (its header and its first
// blocks), each grow block, and each area given to block_pool_Add_Memory.
// An area begins with a record that links it into the pool, so that an
// address can be checked against the pool's own blocks without reading
// memory outside them. Every block records its owner and whether it is
// handed out, and a free of a block that is not handed out is refused.
// Blocks lie one stride apart, the stride rounded up to the platform's
// largest alignment, so every block header and element is aligned for any
// type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/containers/container_memory.hpp"
#include "qor/zu_dlist.h"
#include "qor/zu_status.h"

namespace qor_internal {

struct block_pool;

enum : uint32_t { kPoolBlockFree = 0, kPoolBlockInUse = 1 };

// In front of every element.
struct alignas(kContainerAlignment) block_pool_block {
  zu_dlist_node link;
  block_pool *owner;
  uint32_t state;
};

// At the start of every carved area.
struct alignas(kContainerAlignment) block_pool_area {
  zu_dlist_node link;
  void *heap_block;  // what the pool frees at its deletion; null when not its own
  char *first_block;
  uint32_t blocks;
};

constexpr uint32_t kBlockPoolCallerMemory = 1;  // flag bit 0: never grows, cannot be deleted

struct block_pool {
  uint32_t magic;
  uint32_t flags;
  uint32_t block_stride;  // block header + element size, aligned
  uint32_t grow_count;    // 0: never grows
  uint32_t total_blocks;
  uint32_t high_water;
  uint32_t in_use;
  zu_dlist free_list;
  zu_dlist areas;  // every carved area, in carving order
  uint32_t element_size;
  size_t grow_block_bytes;
  void *heap_block;  // the pool's own block, null in caller memory
};

// Status 5 for an element size or count of 0, or sizes the host cannot hold;
// 1 no memory.
block_pool *block_pool_Create(uint32_t element_size, uint32_t count, uint32_t grow_count,
                              ZU_Status *status);
// A pool in caller memory: its header at the first aligned address of the
// memory, as many blocks behind it as fit, no growth. Null when the memory
// cannot hold the header, or the element size is 0.
block_pool *block_pool_Initialize(void *memory, size_t memory_size, uint32_t element_size);
// Carves the area into further free blocks: 0; 33 bad pool; 3 null area; 5
// an area too small for its own record.
ZU_Status block_pool_Add_Memory(block_pool *pool, void *area, size_t area_size);
void *block_pool_Allocate(block_pool *pool);
// The element, or null when it is not a block handed out by a live pool.
void *block_pool_Free(void *element);
// 0; 33 bad pool; 34 (ZU_Status_NOT_ALLOWED) for a pool in caller memory.
ZU_Status block_pool_Delete(block_pool *pool);
uint32_t block_pool_Total_Count(const block_pool *pool);
uint32_t block_pool_Free_Count(const block_pool *pool);
uint32_t block_pool_Used_Count(const block_pool *pool);
uint32_t block_pool_High_Water(const block_pool *pool);
// The header of the block whose element starts at `element`, or null when
// no block of this pool does.
block_pool_block *block_pool_Block_Of(const block_pool *pool, const void *element);

}  // namespace qor_internal
