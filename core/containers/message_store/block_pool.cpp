// block_pool (see block_pool.hpp). No lock: the owner guards the pool.
#include "core/containers/message_store/block_pool.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "qor/zu_object.h"

namespace qor_internal {
namespace {

// Hands out equally sized elements from areas of memory, each cut into blocks at a fixed stride
// with a small record in front of every element. carve feeds the free list, Allocate takes blocks
// from its front and Free returns them to its end, so total_blocks equals the free blocks plus
// in_use. The first area lies directly behind the pool header; further ones come from growth or
// from Add_Memory. The magic word is set last on creation and cleared first on deletion, and the
// public calls test it before using a pool.
constexpr size_t kHeaderBytes = round_up(sizeof(block_pool), kContainerAlignment);

bool valid(const block_pool *pool) { return pool != nullptr && pool->magic == ZU_Object_MAGIC; }

// The sum is formed in 64 bits, so an element size near the 32-bit limit is refused instead of
// wrapping to a small stride. Rounding up keeps the same alignment from block to block.
std::optional<uint32_t> stride_for(uint32_t element_size) {
  const uint64_t stride =
      round_up(uint64_t{sizeof(block_pool_block)} + element_size, kContainerAlignment);
  if (stride > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(stride);
}

// The mask works only for a power of two. If the alignment were 16, address 0x1005 would move on
// by 11 to 0x1010, and an aligned address would stay.
char *align(void *address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  return static_cast<char *>(address) +
         (((at + kContainerAlignment - 1) & ~(kContainerAlignment - 1)) - at);
}

void *element_of(block_pool_block *block) {
  return reinterpret_cast<char *>(block) + sizeof(block_pool_block);
}

// Links the area record at `at` into the pool and carves up to `blocks`
// blocks behind it (fewer when the 32-bit total would pass its limit).
void carve(block_pool *pool, char *at, void *heap_block, uint64_t blocks) {
  // The caller must have room for the area record and `blocks` strides behind it. `heap_block` is
  // null unless the area is a heap allocation of its own, which tells block_pool_Delete what to
  // free.
  auto *area = new (at) block_pool_area{};
  area->heap_block = heap_block;
  area->first_block = at + sizeof(block_pool_area);
  area->blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX - pool->total_blocks));
  zu_dlist_init_node(&area->link);
  zu_dlist_add_at_end(&pool->areas, &area->link);
  for (uint32_t k = 0; k < area->blocks; ++k) {
    auto *block = new (area->first_block + size_t{k} * pool->block_stride) block_pool_block{};
    block->owner = pool;
    block->state = kPoolBlockFree;
    zu_dlist_init_node(&block->link);
    zu_dlist_add_at_end(&pool->free_list, &block->link);
  }
  // Added only after the loop, since the clipping above uses the total from before this area.
  pool->total_blocks += area->blocks;
}

void set_up(block_pool *pool, uint32_t flags, uint32_t stride, uint32_t element_size,
            uint32_t grow_count, size_t grow_block_bytes, void *heap_block) {
  pool->flags = flags;
  pool->block_stride = stride;
  pool->element_size = element_size;
  pool->grow_count = grow_count;
  pool->grow_block_bytes = grow_block_bytes;
  pool->heap_block = heap_block;
  zu_dlist_init(&pool->free_list);
  zu_dlist_init(&pool->areas);
}

}  // namespace

block_pool *block_pool_Create(uint32_t element_size, uint32_t count, uint32_t grow_count,
                              ZU_Status *status) {
  // A zero element size or too large a stride leaves this empty. That makes `bytes` empty too, so
  // the single test below catches it even though `grow_bytes` is then 0.
  const std::optional<uint32_t> stride = element_size > 0 ? stride_for(element_size) : std::nullopt;
  const std::optional<size_t> bytes =
      stride ? block_bytes(kHeaderBytes + sizeof(block_pool_area), count, *stride) : std::nullopt;
  // Worked out now so that a growth size that cannot be formed fails the creation, not a later
  // allocation.
  const std::optional<size_t> grow_bytes =
      stride && grow_count > 0 ? block_bytes(sizeof(block_pool_area), grow_count, *stride)
                               : std::optional<size_t>(0);
  if (count == 0 || !bytes || !grow_bytes) {
    if (status != nullptr) *status = ZU_Status_INVALID_PARAMETER;
    return nullptr;
  }
  const ContainerBlock block = allocate_container_block(*bytes);
  if (block.raw == nullptr) {
    if (status != nullptr) *status = ZU_Status_NO_MEMORY;
    return nullptr;
  }
  auto *pool = new (block.start) block_pool{};
  set_up(pool, 0, *stride, element_size, grow_count, *grow_bytes, block.raw);
  // The null is right for this area: it shares the pool's own heap block, which set_up has
  // recorded.
  carve(pool, block.start + kHeaderBytes, nullptr, count);
  pool->magic = ZU_Object_MAGIC;
  if (status != nullptr) *status = ZU_Status_SUCCESS;
  return pool;
}

block_pool *block_pool_Initialize(void *memory, size_t memory_size, uint32_t element_size) {
  if (memory == nullptr || element_size == 0) return nullptr;
  const std::optional<uint32_t> stride = stride_for(element_size);
  char *start = align(memory);
  const size_t skipped = static_cast<size_t>(start - static_cast<char *>(memory));
  const size_t header = kHeaderBytes + sizeof(block_pool_area);
  // The `skipped` test comes first so that the subtraction cannot wrap. Memory with room for the
  // headers but not for a block still gives a pool, one with 0 blocks that block_pool_Add_Memory
  // can fill.
  if (!stride || memory_size < skipped || memory_size - skipped < header) return nullptr;
  auto *pool = new (start) block_pool{};
  // A grow count of 0 and the caller-memory flag both keep block_pool_Allocate from turning to the
  // heap.
  set_up(pool, kBlockPoolCallerMemory, *stride, element_size, 0, 0, nullptr);
  carve(pool, start + kHeaderBytes, nullptr, (memory_size - skipped - header) / *stride);
  pool->magic = ZU_Object_MAGIC;
  return pool;
}

ZU_Status block_pool_Add_Memory(block_pool *pool, void *area, size_t area_size) {
  if (!valid(pool)) return ZU_Status_INVALID_HANDLE;
  if (area == nullptr) return ZU_Status_NULL_ARGUMENT;
  char *start = align(area);
  const size_t skipped = static_cast<size_t>(start - static_cast<char *>(area));
  if (area_size < skipped || area_size - skipped < sizeof(block_pool_area))
    return ZU_Status_INVALID_PARAMETER;
  // The memory stays the caller's, but must remain readable and writable until the pool is deleted
  // or no longer used, because the area record and the list links live in it.
  carve(pool, start, nullptr, (area_size - skipped - sizeof(block_pool_area)) / pool->block_stride);
  return ZU_Status_SUCCESS;
}

void *block_pool_Allocate(block_pool *pool) {
  if (!valid(pool)) return nullptr;
  // Growth happens only when no block is free, and only if the whole step fits the 32-bit total:
  // at 4294967290 blocks a step of 10 is not tried.
  if (pool->free_list.first == nullptr && pool->grow_count > 0 &&
      (pool->flags & kBlockPoolCallerMemory) == 0 &&
      pool->total_blocks <= UINT32_MAX - pool->grow_count) {
    const ContainerBlock grown = allocate_container_block(pool->grow_block_bytes);
    // A failed growth needs no handling here; the list stays empty and the removal below yields
    // null.
    if (grown.raw != nullptr) carve(pool, grown.start, grown.raw, pool->grow_count);
  }
  zu_dlist_node *node = zu_dlist_remove_first(&pool->free_list);
  if (node == nullptr) return nullptr;
  // The cast relies on the link being the first member of the block record; the area casts further
  // down rely on the same.
  auto *block = reinterpret_cast<block_pool_block *>(node);
  block->state = kPoolBlockInUse;
  pool->in_use++;
  pool->high_water = std::max(pool->high_water, pool->in_use);
  return element_of(block);
}

void *block_pool_Free(void *element) {
  if (element == nullptr) return nullptr;
  // The owner is read from the record in front of the element before anything can be checked, so
  // the pointer must be one that block_pool_Allocate returned and whose pool memory still exists.
  auto *block = reinterpret_cast<block_pool_block *>(static_cast<char *>(element) -
                                                     sizeof(block_pool_block));
  block_pool *pool = block->owner;
  // A second free of the same element finds the block marked free and returns null, so the block
  // is not linked twice.
  if (!valid(pool) || block->state != kPoolBlockInUse) return nullptr;
  block->state = kPoolBlockFree;
  zu_dlist_init_node(&block->link);
  zu_dlist_add_at_end(&pool->free_list, &block->link);
  pool->in_use--;
  return element;
}

ZU_Status block_pool_Delete(block_pool *pool) {
  if (!valid(pool)) return ZU_Status_INVALID_HANDLE;
  if ((pool->flags & kBlockPoolCallerMemory) != 0) return ZU_Status_NOT_ALLOWED;
  pool->magic = 0;
  // Saved first and freed last, because the pool header and the first area record both lie inside
  // this block. Elements still in use do not stop the deletion; their memory goes as well.
  void *own = pool->heap_block;
  while (zu_dlist_node *node = zu_dlist_remove_first(&pool->areas)) {
    // Read before the free, since the area record lies inside the block being freed. Areas without
    // a heap block are only unlinked.
    void *heap_block = reinterpret_cast<block_pool_area *>(node)->heap_block;
    if (heap_block != nullptr) free_container_block(heap_block);
  }
  free_container_block(own);
  return ZU_Status_SUCCESS;
}

uint32_t block_pool_Total_Count(const block_pool *pool) {
  return valid(pool) ? pool->total_blocks : 0;
}

uint32_t block_pool_Free_Count(const block_pool *pool) {
  return valid(pool) ? pool->free_list.number_of_items : 0;
}

uint32_t block_pool_Used_Count(const block_pool *pool) { return valid(pool) ? pool->in_use : 0; }

uint32_t block_pool_High_Water(const block_pool *pool) {
  return valid(pool) ? pool->high_water : 0;
}

// Finds the block by address arithmetic alone, without reading the memory at `element`, so it
// suits pointers of unknown origin. The block's state is not checked: a free block is returned
// too.
block_pool_block *block_pool_Block_Of(const block_pool *pool, const void *element) {
  if (!valid(pool) || element == nullptr) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(element) - sizeof(block_pool_block);
  for (zu_dlist_node *node = pool->areas.first; node != nullptr; node = zu_dlist_next(node)) {
    const auto *area = reinterpret_cast<const block_pool_area *>(node);
    const auto first = reinterpret_cast<uintptr_t>(area->first_block);
    if (at < first) continue;
    const uintptr_t offset = at - first;
    // With a stride of 48 and 4 blocks, offset 96 is block 2, offset 100 leaves a remainder and
    // gives null, and offset 192 would be block 4, past this area, so the search goes on.
    if (offset / pool->block_stride >= area->blocks) continue;
    if (offset % pool->block_stride != 0) return nullptr;
    return reinterpret_cast<block_pool_block *>(area->first_block + offset);
  }
  return nullptr;
}

}  // namespace qor_internal
