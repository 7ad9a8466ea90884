// zu_fifo: the library's byte ring shared between two threads (a writer and
// a reader), guarded by a ZU mutex of its own.
//
// Every operation that reads or changes the contents holds the mutex for its
// whole duration; each exists as a plain form that waits for the mutex
// without limit and a timed form that waits at most `timeout_ms`. The four
// queries take no lock: they read one word atomically. A transfer holds the
// source's mutex while each write takes the target's, so the lock order is
// source, then target.
//
// Results: a count or 0 on success; -5 for a null ring, a wrong magic word
// or a bad argument; -1 for full, empty or no memory; the negated ZU status
// when the mutex cannot be taken or deleted (-14 on a timeout).
//
// Unlike ZU_FIFO a ring can be completely full (read index = write index);
// the bytes held tell empty from full.
#pragma once

#include <cstdint>

#include "qor/zu_mutex.h"

namespace qor_internal {

struct zu_fifo {
  uint32_t magic;
  uint32_t capacity;
  uint32_t overwrite;  // non-zero: a write into a full ring replaces its oldest bytes
  uint32_t reserved;
  uint32_t read_index;
  uint32_t write_index;
  uint32_t bytes_held;  // written under the mutex, read atomically
  ZU_Mutex_Type mutex;
  uint8_t *buffer;
};

constexpr int32_t kRingBad = -5;
constexpr int32_t kRingRefused = -1;

// A ring of `capacity` bytes (1 to INT32_MAX), zeroed. -1 when the ring, its
// buffer or its mutex cannot be made (nothing is left allocated).
int32_t zu_fifo_alloc(zu_fifo **ring, uint32_t capacity, uint32_t overwrite);

// Waits until no other thread holds the mutex, then deletes it and frees the
// ring. When the mutex cannot be taken or deleted the ring stays in place.
int32_t zu_fifo_free(zu_fifo *ring);
int32_t zu_fifo_free_timed(zu_fifo *ring, uint32_t timeout_ms);

// Moves bytes from source to target and returns how many. Into a target with
// overwrite off, or one with room at the start, it moves what fits and
// leaves the rest in the source; into a full target with overwrite on it
// moves everything and the target keeps the newest bytes. Two transfers in
// opposite directions between the same rings must not run at once.
int32_t zu_fifo_transfer(zu_fifo *source, zu_fifo *target);
int32_t zu_fifo_transfer_timed(zu_fifo *source, zu_fifo *target, uint32_t timeout_ms);

// 0, or -1 when full with overwrite off; full with overwrite on, the byte
// replaces the oldest.
int32_t zu_fifo_put_byte(zu_fifo *ring, uint8_t byte);
int32_t zu_fifo_put_byte_timed(zu_fifo *ring, uint8_t byte, uint32_t timeout_ms);

// Bytes stored, clipped to the room (also with overwrite on); -1 when full
// with overwrite off. Into a full ring with overwrite on every byte goes in
// and as many of the oldest go out (of a write longer than the ring, only
// its newest capacity bytes stay): the result is then `count`. A count above
// INT32_MAX is a bad argument.
int32_t zu_fifo_push(zu_fifo *ring, const void *data, uint32_t count);
int32_t zu_fifo_push_timed(zu_fifo *ring, const void *data, uint32_t count, uint32_t timeout_ms);

// 0 with the oldest byte removed, -1 when empty (*byte is then 0); byte may
// be null.
int32_t zu_fifo_get_byte(zu_fifo *ring, uint8_t *byte);
int32_t zu_fifo_get_byte_timed(zu_fifo *ring, uint8_t *byte, uint32_t timeout_ms);

// Removes min(count, bytes held) bytes into `buffer` (null: discards them)
// and returns that number; -1 when empty.
int32_t zu_fifo_pop(zu_fifo *ring, void *buffer, uint32_t count);
int32_t zu_fifo_pop_timed(zu_fifo *ring, void *buffer, uint32_t count, uint32_t timeout_ms);

// The byte `offset` places behind the oldest, without removing it: 0, or -1
// with *byte 0 when offset is not below the bytes held.
int32_t zu_fifo_peek(zu_fifo *ring, uint8_t *byte);
int32_t zu_fifo_peek_timed(zu_fifo *ring, uint8_t *byte, uint32_t timeout_ms);
int32_t zu_fifo_peek_at(zu_fifo *ring, uint8_t *byte, uint32_t offset);
int32_t zu_fifo_peek_at_timed(zu_fifo *ring, uint8_t *byte, uint32_t offset, uint32_t timeout_ms);

// Empties the ring.
int32_t zu_fifo_clear(zu_fifo *ring);
int32_t zu_fifo_clear_timed(zu_fifo *ring, uint32_t timeout_ms);

// Lock-free queries.
int32_t zu_fifo_is_empty(const zu_fifo *ring);
int32_t zu_fifo_is_full(const zu_fifo *ring);
int32_t zu_fifo_count(const zu_fifo *ring);
int32_t zu_fifo_capacity(const zu_fifo *ring);

}  // namespace qor_internal
