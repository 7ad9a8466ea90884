// Ring of fixed-size slots.
#include "core/containers/buffers/ring_buffer.hpp"

#include <cstring>

#include "qor/port.h"

namespace qor_internal {
namespace {

// Keeps a fixed number of equal-sized slots and overwrites the oldest one when full. Creation sets
// the slot layout and empties the ring; after that puts advance write_slot, takes advance
// read_slot, and both wrap to 0 after the last slot. used_count and free_count move in opposite
// directions, so their sum stays slot_count, and they tell a full ring from an empty one when the
// two positions are equal.
bool aligned_for_header(const void *block) {
  return reinterpret_cast<uintptr_t>(block) % alignof(ring_buffer) == 0;
}

uint8_t *slot_address(const ring_buffer *ring, uint32_t slot) {
  // The product is formed in 64 bits because slot times slot_size can pass 32 bits.
  return ring->slots + static_cast<size_t>(uint64_t{slot} * ring->slot_size);
}

uint32_t next_slot(const ring_buffer *ring, uint32_t slot) {
  return slot + 1 == ring->slot_count ? 0 : slot + 1;
}

// A ready ring found in a caller block is kept only when everything it
// records lies inside that block, so that using it cannot run past the block.
bool fits_block(const ring_buffer *ring, uint32_t block_size) {
  auto *behind_header = reinterpret_cast<const uint8_t *>(ring) + kRingHeaderSize;
  // The caller has already checked that block_size covers the header, so the subtraction cannot
  // wrap; the 64-bit product and sum keep large recorded counts from wrapping into a match.
  return ring->placement == kRingInCallerMemory && ring->slots == behind_header &&
         ring->slot_size != 0 && ring->slot_count != 0 &&
         uint64_t{ring->slot_count} * ring->slot_size <= block_size - kRingHeaderSize &&
         ring->read_slot < ring->slot_count && ring->write_slot < ring->slot_count &&
         uint64_t{ring->used_count} + ring->free_count == ring->slot_count;
}

// slot_count must be set before this runs, since free_count is copied from it. The slot bytes are
// left as they were.
void empty(ring_buffer *ring) {
  ring->write_slot = 0;
  ring->read_slot = 0;
  ring->used_count = 0;
  ring->free_count = ring->slot_count;
}

}  // namespace

ring_buffer *ring_buffer_Create(uint32_t slot_size, uint32_t block_size, void *block) {
  if (slot_size == 0) return nullptr;
  ring_buffer *ring = nullptr;
  if (block != nullptr) {
    if (block_size < kRingHeaderSize || !aligned_for_header(block)) return nullptr;
    ring = static_cast<ring_buffer *>(block);
    // An adopted ring keeps its held slots, positions and recorded slot size; the slot_size
    // argument does not change them.
    if (ring->ready == kRingReady) return fits_block(ring, block_size) ? ring : nullptr;
    // Division rounds down: 60 bytes behind the header with 16-byte slots give 3 slots, and the
    // last 12 bytes stay unused.
    const uint32_t slot_count = (block_size - kRingHeaderSize) / slot_size;
    if (slot_count == 0) return nullptr;
    ring->slots = static_cast<uint8_t *>(block) + kRingHeaderSize;
    ring->placement = kRingInCallerMemory;
    ring->slot_count = slot_count;
  } else {
    const uint32_t slot_count = block_size / slot_size;
    if (slot_count == 0) return nullptr;
    ring = static_cast<ring_buffer *>(port_Malloc(sizeof(ring_buffer)));
    if (ring == nullptr) return nullptr;
    ring->slots = static_cast<uint8_t *>(port_Malloc(block_size));
    if (ring->slots == nullptr) {
      port_Free(ring);
      return nullptr;
    }
    ring->placement = 0;
    ring->slot_count = slot_count;
  }
  ring->slot_size = slot_size;
  empty(ring);
  ring->ready = kRingReady;
  return ring;
}

// A successful resize drops the held slots, because the positions and counts start over for the
// new layout.
int ring_buffer_Resize(ring_buffer *ring, uint32_t slot_size, uint32_t block_size) {
  if (!ring_buffer_Is_Valid(ring) || slot_size == 0 || block_size < slot_size) return -1;
  if (ring->placement == kRingInCallerMemory) {
    if (block_size < kRingHeaderSize) return -1;
    const uint32_t slot_count = (block_size - kRingHeaderSize) / slot_size;
    if (slot_count == 0) return -1;
    ring->slot_count = slot_count;
  } else {
    // The new area is obtained before the old one is freed, so a failed allocation leaves the ring
    // and its content as they were.
    auto *slots = static_cast<uint8_t *>(port_Malloc(block_size));
    if (slots == nullptr) return -1;
    port_Free(ring->slots);
    ring->slots = slots;
    ring->slot_count = block_size / slot_size;
  }
  ring->slot_size = slot_size;
  empty(ring);
  return 0;
}

int ring_buffer_Destroy(ring_buffer *ring) {
  if (!ring_buffer_Is_Valid(ring)) return -1;
  // In caller memory the header outlives this call; with the word cleared, later calls refuse the
  // ring and a new create on the block sets it up afresh.
  ring->ready = 0;
  if (ring->placement != kRingInCallerMemory) {
    port_Free(ring->slots);
    port_Free(ring);
  }
  return 0;
}

int ring_buffer_Reset(ring_buffer *ring) {
  if (!ring_buffer_Is_Valid(ring)) return -1;
  empty(ring);
  return 0;
}

int ring_buffer_Put(ring_buffer *ring, const void *data) {
  if (!ring_buffer_Is_Valid(ring) || data == nullptr) return -1;
  if (ring->free_count == 0) {
    // In a full ring both positions name the same slot. With 3 slots and both at 0, the put
    // overwrites slot 0 and both move to 1, while the counts stay unchanged.
    ring->read_slot = next_slot(ring, ring->read_slot);  // the oldest slot is given up
  } else {
    --ring->free_count;
    ++ring->used_count;
  }
  std::memcpy(slot_address(ring, ring->write_slot), data, ring->slot_size);
  ring->write_slot = next_slot(ring, ring->write_slot);
  return 0;
}

void *ring_buffer_Next(ring_buffer *ring, uint32_t *cursor) {
  if (!ring_buffer_Is_Valid(ring) || cursor == nullptr || ring->used_count == 0) return nullptr;
  const uint32_t slot = *cursor == kRingCursorStart ? ring->read_slot : *cursor;
  if (slot >= ring->slot_count) return nullptr;
  // How far the slot lies behind the oldest one; beyond the held slots the
  // cursor is stale.
  const uint32_t age = slot >= ring->read_slot ? slot - ring->read_slot
                                               : slot + (ring->slot_count - ring->read_slot);
  // With 4 slots, read_slot 3 and 2 used, slot 0 has age 0 + (4 - 3) = 1: it is the newest, so the
  // cursor resets. Slot 1 has age 2 and is refused.
  if (age >= ring->used_count) return nullptr;
  *cursor = age + 1 == ring->used_count ? kRingCursorStart : next_slot(ring, slot);
  return slot_address(ring, slot);
}

void *ring_buffer_Take(ring_buffer *ring) {
  if (!ring_buffer_Is_Valid(ring) || ring->used_count == 0) return nullptr;
  uint8_t *oldest = slot_address(ring, ring->read_slot);
  ring->read_slot = next_slot(ring, ring->read_slot);
  --ring->used_count;
  ++ring->free_count;
  return oldest;
}

uint32_t ring_buffer_Used_Count(const ring_buffer *ring) {
  return ring_buffer_Is_Valid(ring) ? ring->used_count : kRingInvalid;
}

uint32_t ring_buffer_Free_Count(const ring_buffer *ring) {
  return ring_buffer_Is_Valid(ring) ? ring->free_count : kRingInvalid;
}

// An invalid ring yields kRingInvalid, which is nonzero, so compare with 1 instead of testing for
// truth.
uint32_t ring_buffer_Is_Full(const ring_buffer *ring) {
  if (!ring_buffer_Is_Valid(ring)) return kRingInvalid;
  return ring->free_count == 0 ? 1 : 0;
}

int ring_buffer_Is_Valid(const ring_buffer *ring) {
  return ring != nullptr && ring->ready == kRingReady ? 1 : 0;
}

}  // namespace qor_internal
