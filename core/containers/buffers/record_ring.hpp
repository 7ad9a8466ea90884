// Ring of length-prefixed records copied in and out. A record is a u32 total
// length (its own 4 bytes included) followed by the data; a zero length word
// sends the reader back to the start of the buffer. Equal read and write
// positions mean empty, so a put that would close the gap is refused. No
// lock: the caller serialises access.
#pragma once

#include <cstdint>

namespace qor_internal {

struct record_ring {
  uint8_t *buffer;  // null for a ring of size 0
  uint32_t read;    // offsets into the buffer
  uint32_t write;
  uint32_t size;
  uint32_t count;
};

// 0, or -1 for a null pointer or no memory. The buffer starts filled with
// 0xFF bytes, so space never written cannot read as a wrap marker.
int record_ring_Create(record_ring **ring, uint32_t buffer_size);
// Frees the ring and sets *ring to null.
void record_ring_Destroy(record_ring **ring);
// 0, or -1 for length 0 or no room.
int record_ring_Put(record_ring *ring, const void *data, uint32_t length);
// *length holds the room in `buffer` on entry and the record's data length on
// return. 0 with the oldest record's data copied out and removed; -1 when the
// ring is empty, or when the buffer is too small (the record stays and
// *length tells the room it needs).
int record_ring_Get(record_ring *ring, void *buffer, uint32_t *length);
// As record_ring_Get, and the record stays.
int record_ring_Peek(record_ring *ring, void *buffer, uint32_t *length);
uint32_t record_ring_Count(const record_ring *ring);

}  // namespace qor_internal
