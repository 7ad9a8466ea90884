// Priority-ordered buffer pool. A take finds its place in the used list by the
// compare order (walking the list unless it can go straight behind the tail);
// the free list is a stack so the most recently released, cache-warm buffer
// is reused first.
#include "core/containers/buffers/buffer_pool.hpp"

#include <limits>

#include "qor/port.h"

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
constexpr uint64_t kBufferAlignment = 8;
#else
constexpr uint64_t kBufferAlignment = 4;
#endif

// With the library's two orders and descending keys, a buffer that the tail
// accepts is accepted by every entry before it, so the walk of the whole list
// would end at the tail: a buffer of the lowest priority so far (the common
// case of equal priorities) is queued without walking.
bool goes_behind_tail(const buffer_pool *pool, uint32_t key) {
  if (!pool->keys_descending) return false;
  const auto tail = static_cast<int32_t>(pool->used_tail->key);
  const auto added = static_cast<int32_t>(key);
  if (pool->compare == buffer_pool_Compare_Priority) return tail >= added;
  if (pool->compare == buffer_pool_Compare_Priority_Newest_First) return tail > added;
  return false;
}

}  // namespace

uint64_t buffer_pool_Stride(uint32_t buffer_size) {
  return (uint64_t{buffer_size} & ~(kBufferAlignment - 1)) + kBufferAlignment;
}

int buffer_pool_Create(buffer_pool *pool, uint32_t buffer_size, uint32_t count,
                       buffer_pool_compare compare) {
  if (pool == nullptr) return -1;
  *pool = buffer_pool{};
  pool->compare = compare;
  if (count == 0 || compare == nullptr) return -1;

  const uint64_t stride = buffer_pool_Stride(buffer_size);
  const uint64_t memory_bytes = stride * count;  // < 2^65 / 2: no wrap in 64 bits
  const uint64_t entry_bytes = uint64_t{sizeof(buffer_pool_entry)} * count;
  constexpr uint64_t kMaxBlock = std::numeric_limits<size_t>::max() / 2;
  if (memory_bytes > kMaxBlock || entry_bytes > kMaxBlock) return -1;

  pool->stride = static_cast<size_t>(stride);
  pool->buffer_memory = static_cast<uint8_t *>(port_Malloc(static_cast<size_t>(memory_bytes)));
  if (pool->buffer_memory == nullptr) return -1;
  pool->entries = static_cast<buffer_pool_entry *>(port_Malloc(static_cast<size_t>(entry_bytes)));
  if (pool->entries == nullptr) return -1;
  pool->entry_count = count;

  // Built back to front so that the first free entry is buffer 0.
  for (uint32_t i = count; i-- > 0;) {
    buffer_pool_entry &entry = pool->entries[i];
    entry.key = 0;
    entry.buffer = pool->buffer_memory + static_cast<size_t>(i) * pool->stride;
    entry.next = pool->free_list;
    pool->free_list = &entry;
  }
  return 0;
}

uint32_t buffer_pool_Count_Before(const buffer_pool_entry *first, uint32_t key,
                                  buffer_pool_compare compare) {
  uint32_t before = 0;
  for (const buffer_pool_entry *entry = first; entry != nullptr; entry = entry->next) {
    if (compare(entry->key, key) < 0) break;
    ++before;
  }
  return before;
}

buffer_pool_entry *buffer_pool_Pop_Free(buffer_pool *pool) {
  if (pool == nullptr || pool->free_list == nullptr) return nullptr;
  buffer_pool_entry *entry = pool->free_list;
  pool->free_list = entry->next;
  entry->next = nullptr;
  return entry;
}

void buffer_pool_Queue(buffer_pool *pool, buffer_pool_entry *entry, uint32_t key) {
  entry->key = key;
  if (pool->used_list == nullptr) {
    entry->next = nullptr;
    pool->used_list = entry;
    pool->used_tail = entry;
    pool->keys_descending = true;
  } else if (goes_behind_tail(pool, key)) {
    entry->next = nullptr;
    pool->used_tail->next = entry;
    pool->used_tail = entry;
  } else {
    // Behind every leading entry comparing >= 0. Under the library's orders
    // this keeps the keys descending.
    buffer_pool_entry **link = &pool->used_list;
    while (*link != nullptr && pool->compare((*link)->key, key) >= 0) link = &(*link)->next;
    entry->next = *link;
    *link = entry;
    if (entry->next == nullptr) pool->used_tail = entry;
  }
  ++pool->used_count;
}

buffer_pool_entry *buffer_pool_Unqueue_First(buffer_pool *pool) {
  if (pool == nullptr || pool->used_list == nullptr) return nullptr;
  buffer_pool_entry *entry = pool->used_list;
  pool->used_list = entry->next;
  if (pool->used_list == nullptr) pool->used_tail = nullptr;
  entry->next = nullptr;
  --pool->used_count;
  return entry;
}

void *buffer_pool_Take(buffer_pool *pool, uint32_t key) {
  buffer_pool_entry *entry = buffer_pool_Pop_Free(pool);
  if (entry == nullptr) return nullptr;
  buffer_pool_Queue(pool, entry, key);
  return entry->buffer;
}

void *buffer_pool_Release_First(buffer_pool *pool) {
  buffer_pool_entry *entry = buffer_pool_Unqueue_First(pool);
  if (entry == nullptr) return nullptr;
  entry->next = pool->free_list;
  pool->free_list = entry;
  return entry->buffer;
}

void *buffer_pool_Peek_First(buffer_pool *pool) {
  if (pool == nullptr || pool->used_list == nullptr) return nullptr;
  buffer_pool_entry *first = pool->used_list;
  first->key = kBufferPoolPeekKey;
  if (first->next != nullptr &&
      static_cast<int32_t>(first->next->key) > static_cast<int32_t>(kBufferPoolPeekKey))
    pool->keys_descending = false;
  return first->buffer;
}

uint32_t buffer_pool_Count(const buffer_pool *pool) {
  return pool == nullptr ? 0 : pool->used_count;
}

void buffer_pool_Destroy(buffer_pool *pool) {
  if (pool == nullptr) return;
  while (buffer_pool_Release_First(pool) != nullptr) {
  }
  port_Free(pool->entries);
  port_Free(pool->buffer_memory);
  const buffer_pool_compare compare = pool->compare;
  *pool = buffer_pool{};
  pool->compare = compare;
}

int32_t buffer_pool_Compare_Priority(uint32_t entry_key, uint32_t new_key) {
  const auto entry = static_cast<int32_t>(entry_key);
  const auto added = static_cast<int32_t>(new_key);
  return entry > added ? 1 : (entry == added ? 0 : -1);
}

int32_t buffer_pool_Compare_Priority_Newest_First(uint32_t entry_key, uint32_t new_key) {
  return static_cast<int32_t>(entry_key) > static_cast<int32_t>(new_key) ? 1 : -1;
}

}  // namespace qor_internal
