// Priority-ordered pool of fixed-size buffers: the queue behind every
// endpoint and the named pipe's transmit queue. Every buffer and entry is made
// at creation, so taking and releasing never allocate. The pool has no lock;
// its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_internal {

// (key of an entry in the used list, key of the buffer being taken) → signed
// result; a new buffer goes behind every leading entry that compares >= 0.
using buffer_pool_compare = int32_t (*)(uint32_t entry_key, uint32_t new_key);

struct buffer_pool_entry {
  uint32_t key;
  uint8_t *buffer;
  buffer_pool_entry *next;
};

// Embedded in its owner's record; buffer_pool_Create sets every field.
struct buffer_pool {
  buffer_pool_compare compare;
  buffer_pool_entry *free_list;  // a stack: the last buffer released is taken next
  buffer_pool_entry *used_list;  // in compare order
  buffer_pool_entry *used_tail;
  // Keys never increase (as signed numbers) from the head to the tail; lost
  // when a peek lowers the head's key below the next one.
  bool keys_descending;
  uint8_t *buffer_memory;        // all buffers, one stride apart
  buffer_pool_entry *entries;    // all entries, one block
  uint32_t entry_count;
  uint32_t used_count;
  size_t stride;
};

// The key a looked-at first buffer gets, so that later buffers of keys up to
// this one queue behind it under buffer_pool_Compare_Priority.
constexpr uint32_t kBufferPoolPeekKey = 256;

// Distance between buffers: the size rounded down to the alignment, plus the
// alignment (4, or 8 in the older edition), so every buffer has a spare byte.
uint64_t buffer_pool_Stride(uint32_t buffer_size);

// 0, or -1 for a null pool, a count of 0, a compare of null or memory that
// cannot be had; whatever was made stays in the pool for buffer_pool_Destroy.
int buffer_pool_Create(buffer_pool *pool, uint32_t buffer_size, uint32_t count,
                       buffer_pool_compare compare);
// A free buffer moved into the used list at its place for `key`; null when
// none is free.
void *buffer_pool_Take(buffer_pool *pool, uint32_t key);
// The first used buffer, given back to the free list (its content stays
// until it is taken again); null when none is used.
void *buffer_pool_Release_First(buffer_pool *pool);
// The same two steps on entries, for an owner that keeps free entries
// elsewhere (the endpoint queue reserves them without its lock):
// an entry off the free list (not queued), or null;
buffer_pool_entry *buffer_pool_Pop_Free(buffer_pool *pool);
// an entry that is on neither list, queued at its place for `key`;
void buffer_pool_Queue(buffer_pool *pool, buffer_pool_entry *entry, uint32_t key);
// the first used entry, off the used list and on neither list, or null.
buffer_pool_entry *buffer_pool_Unqueue_First(buffer_pool *pool);
// The first used buffer, which stays used with its key raised to
// kBufferPoolPeekKey; null when none is used.
void *buffer_pool_Peek_First(buffer_pool *pool);
uint32_t buffer_pool_Count(const buffer_pool *pool);
// Leading entries from `first` that compare >= 0 against `key`.
uint32_t buffer_pool_Count_Before(const buffer_pool_entry *first, uint32_t key,
                                  buffer_pool_compare compare);
// Releases every used buffer and frees the entries and the buffer memory;
// the pool is left empty, so a second destroy does nothing.
void buffer_pool_Destroy(buffer_pool *pool);

// The library's two orders. Pools made with one of these queue a buffer of
// the lowest priority so far behind the tail without walking the used list.
//
// Endpoint order: 1 when the entry key is greater, 0 when equal, -1 when
// smaller, as signed numbers; the highest key leaves first, equal keys in
// arrival order.
int32_t buffer_pool_Compare_Priority(uint32_t entry_key, uint32_t new_key);
// Named-pipe order: 1 when the entry key is greater (signed), else -1; among
// equal keys the newest leaves first.
int32_t buffer_pool_Compare_Priority_Newest_First(uint32_t entry_key, uint32_t new_key);

}  // namespace qor_internal
