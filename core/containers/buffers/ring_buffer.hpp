// Ring of fixed-size slots, in the caller's memory or on the heap. When full,
// a put gives up the oldest slot. No lock: the caller serialises access.
// Results follow the family's convention: 0 or -1, an address or null, a
// count or 0xFFFFFFFF for an invalid ring.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_internal {

constexpr uint32_t kRingInCallerMemory = 0xA5FACE5Au;
constexpr uint32_t kRingReady = 0xBEEFFEEDu;
constexpr uint32_t kRingCursorStart = 0xFFFFFFFFu;
constexpr uint32_t kRingInvalid = 0xFFFFFFFFu;

// In caller memory this header starts the block and the slots follow it.
struct ring_buffer {
  uint8_t *slots;
  uint32_t placement;  // kRingInCallerMemory, or 0 for a heap ring
  uint32_t write_slot;
  uint32_t read_slot;
  uint32_t slot_size;
  uint32_t slot_count;
  uint32_t used_count;
  uint32_t free_count;
  uint32_t ready;  // kRingReady once initialised
};

constexpr size_t kRingHeaderSize = sizeof(ring_buffer);

// With `block` (aligned for ring_buffer, `block_size` bytes including the
// header) the ring lives there; without, the header and a slot area of
// `block_size` bytes come from the heap. Null for a slot size of 0, a block
// with no room for one slot, a misaligned block, or no memory. A block that
// already holds a ready ring fitting the block is returned as it is.
ring_buffer *ring_buffer_Create(uint32_t slot_size, uint32_t block_size, void *block);
int ring_buffer_Resize(ring_buffer *ring, uint32_t slot_size, uint32_t block_size);
// A heap ring is freed; a ring in caller memory is left in place, no longer
// ready.
int ring_buffer_Destroy(ring_buffer *ring);
int ring_buffer_Reset(ring_buffer *ring);
// Copies one slot of `data`; when no slot is free the oldest is replaced.
int ring_buffer_Put(ring_buffer *ring, const void *data);
// Walks the held slots oldest first: a cursor of kRingCursorStart starts the
// walk, and becomes kRingCursorStart again after the newest slot.
void *ring_buffer_Next(ring_buffer *ring, uint32_t *cursor);
// The oldest slot, now free; its content stays readable until the next put.
void *ring_buffer_Take(ring_buffer *ring);
uint32_t ring_buffer_Used_Count(const ring_buffer *ring);
uint32_t ring_buffer_Free_Count(const ring_buffer *ring);
uint32_t ring_buffer_Is_Full(const ring_buffer *ring);
int ring_buffer_Is_Valid(const ring_buffer *ring);

}  // namespace qor_internal
