// The byte ring. Ownership: the ring's mutex guards the positions, the bytes
// held and the contents; every operation that touches them holds it for its
// whole duration. The bytes held are also written through an atomic
// reference, so that the lock-free queries read a whole, current word. The
// ring's header comes from the object block store, so that a call with a
// freed ring reads a cleared magic word (-5) instead of freed memory.
#include "core/containers/fifo/byte_ring.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "core/containers/container_memory.hpp"
#include "core/objects/object.hpp"

namespace qor_internal {

namespace {

// Keeps bytes in first-in, first-out order in a fixed buffer whose two indices stay below the
// capacity. Plain forms end in their timed forms with an endless wait. A timed form checks the
// ring before touching its mutex, then works under a RingLock, with push_locked and pop_locked as
// the shared cores for single bytes and blocks. A transfer drains its source by pushing straight
// out of the source's buffer into the target, so it relies on the target's own push for locking
// and overwriting there.
constexpr uint32_t kLockPolicy = 1;
constexpr uint32_t kPeekLockPolicy = 0;

bool usable(const zu_fifo *ring) { return is_live(ring); }

// The cast is there for atomic_ref, which is given a non-const word; nothing is written. The
// acquire load pairs with the release store in set_held. Code that holds the mutex may read
// bytes_held directly, because set_held is called only under that mutex.
uint32_t held(const zu_fifo *ring) {
  return std::atomic_ref<uint32_t>(const_cast<zu_fifo *>(ring)->bytes_held)
      .load(std::memory_order_acquire);
}
void set_held(zu_fifo *ring, uint32_t value) {
  std::atomic_ref<uint32_t>(ring->bytes_held).store(value, std::memory_order_release);
}

// The capacity must not be 0, which zu_fifo_alloc ensures. In a ring of 8, moving index 6 on by 5
// gives 11 % 8 = 3.
uint32_t wrapped(uint64_t position, uint32_t capacity) {
  return static_cast<uint32_t>(position % capacity);
}

// Holds a ring's mutex for its lifetime; `status` is the lock's.
class RingLock {
 public:
  RingLock(zu_fifo *ring, uint32_t policy, uint32_t timeout_ms)
      : ring_(ring), status_(ZU_Mutex_Lock(ring->mutex, policy, timeout_ms)) {}
  ~RingLock() {
    // After a failed lock this thread does not own the mutex, so there is nothing to release.
    if (status_ == ZU_Status_SUCCESS) ZU_Mutex_Unlock(ring_->mutex);
  }
  // A copy would unlock the same mutex a second time when it is destroyed.
  RingLock(const RingLock &) = delete;
  RingLock &operator=(const RingLock &) = delete;
  bool held() const { return status_ == ZU_Status_SUCCESS; }
  // Meaningful only when held() is false; callers return it unchanged as their own result.
  int32_t failure() const { return -static_cast<int32_t>(status_); }

 private:
  zu_fifo *ring_;
  ZU_Status status_;
};

// Writes `count` bytes from the write index on, in at most two pieces.
void write_bytes(zu_fifo *ring, const uint8_t *data, uint32_t count) {
  // `count` must not exceed the capacity, or the second piece would run past the buffer. With
  // capacity 8 and write index 6, 5 bytes split into 2 at 6 and 3 at 0; without a wrap the second
  // piece is 0 bytes long. The caller moves the index afterwards.
  const uint32_t first = std::min(count, ring->capacity - ring->write_index);
  std::memcpy(ring->buffer + ring->write_index, data, first);
  std::memcpy(ring->buffer, data + first, count - first);
}

// Reads the `count` oldest bytes, in at most two pieces; null `out` reads
// nothing.
void read_bytes(const zu_fifo *ring, uint8_t *out, uint32_t count) {
  // The caller still advances the read index, which is how a pop with a null buffer discards
  // bytes.
  if (out == nullptr) return;
  const uint32_t first = std::min(count, ring->capacity - ring->read_index);
  std::memcpy(out, ring->buffer + ring->read_index, first);
  std::memcpy(out + first, ring->buffer, count - first);
}

// The push with the lock held.
int32_t push_locked(zu_fifo *ring, const uint8_t *data, uint32_t count) {
  const uint32_t holding = ring->bytes_held;
  if (holding == ring->capacity) {
    if (ring->overwrite == 0) return kRingRefused;
    // Every byte goes in and as many of the oldest go out; of a write longer
    // than the ring only its newest capacity bytes can stay.
    const uint32_t kept = std::min(count, ring->capacity);
    // With capacity 8, a full ring and write index 3, a write of 10 skips its first 2 bytes,
    // stores 8 and ends at index 3 again. A write of 2 fills 3 and 4 and moves both indices to 5,
    // the oldest byte left.
    write_bytes(ring, data + (count - kept), kept);
    ring->write_index = wrapped(uint64_t{ring->write_index} + kept, ring->capacity);
    ring->read_index = ring->write_index;
    // bytes_held needs no update, since the ring was full and stays full.
    return static_cast<int32_t>(count);
  }
  // A ring with some room takes only what fits, whatever its overwrite setting: capacity 8 holding
  // 6 stores 2 of 5 bytes and returns 2.
  const uint32_t stored = std::min(count, ring->capacity - holding);
  write_bytes(ring, data, stored);
  ring->write_index = wrapped(uint64_t{ring->write_index} + stored, ring->capacity);
  set_held(ring, holding + stored);
  return static_cast<int32_t>(stored);
}

// The pop with the lock held.
int32_t pop_locked(zu_fifo *ring, uint8_t *out, uint32_t count) {
  const uint32_t holding = ring->bytes_held;
  // Emptiness is tested before the count, so a pop of 0 bytes gives -1 on an empty ring and 0 on
  // any other.
  if (holding == 0) return kRingRefused;
  const uint32_t taken = std::min(count, holding);
  read_bytes(ring, out, taken);
  ring->read_index = wrapped(uint64_t{ring->read_index} + taken, ring->capacity);
  set_held(ring, holding - taken);
  return static_cast<int32_t>(taken);
}

}  // namespace

int32_t zu_fifo_alloc(zu_fifo **ring, uint32_t capacity, uint32_t overwrite) {
  // Counts are returned as signed 32-bit numbers.
  if (ring == nullptr || capacity == 0 || capacity > INT32_MAX) return kRingBad;
  *ring = nullptr;
  void *record = allocate_object_block(kBlockByteRing, sizeof(zu_fifo));
  if (record == nullptr) return kRingRefused;
  auto *made = new (record) zu_fifo{};
  made->capacity = capacity;
  made->overwrite = overwrite;
  made->buffer = static_cast<uint8_t *>(allocate_container_bytes(capacity));
  ZU_Status status = ZU_Status_SUCCESS;
  // The mutex is made only once the buffer exists. The record starts zeroed, so a null mutex below
  // stands for either failure and one cleanup path serves both.
  if (made->buffer != nullptr)
    made->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE, 0,
                                          &status);
  if (made->mutex == nullptr) {
    if (made->buffer != nullptr) free_container_block(made->buffer);
    free_object_block(made, kBlockByteRing, sizeof(zu_fifo));
    return kRingRefused;
  }
  // Marked live only when complete, and handed to the caller after that.
  mark_live(made);
  *ring = made;
  return 0;
}

int32_t zu_fifo_free(zu_fifo *ring) { return zu_fifo_free_timed(ring, QOR_WAIT_FOREVER); }

int32_t zu_fifo_free_timed(zu_fifo *ring, uint32_t timeout_ms) {
  if (!usable(ring)) return kRingBad;
  // A mutex is never deleted while held: wait for a holder to leave first.
  const ZU_Status locked = ZU_Mutex_Lock(ring->mutex, kLockPolicy, timeout_ms);
  // RingLock does not fit here: its destructor would unlock a mutex that is already deleted,
  // through a ring that is already freed.
  if (locked != ZU_Status_SUCCESS) return -static_cast<int32_t>(locked);
  ZU_Mutex_Unlock(ring->mutex);
  const ZU_Status deleted = ZU_Mutex_Delete(ring->mutex);
  if (deleted != ZU_Status_SUCCESS) return -static_cast<int32_t>(deleted);
  // Nothing is released before the mutex deletion has succeeded, so a failure up to here leaves
  // the ring usable. The mark is cleared while the record still belongs to this ring.
  mark_dead(ring);
  free_container_block(ring->buffer);
  free_object_block(ring, kBlockByteRing, sizeof(zu_fifo));
  return 0;
}

int32_t zu_fifo_transfer(zu_fifo *source, zu_fifo *target) {
  return zu_fifo_transfer_timed(source, target, QOR_WAIT_FOREVER);
}

int32_t zu_fifo_transfer_timed(zu_fifo *source, zu_fifo *target, uint32_t timeout_ms) {
  // With one ring as both ends, the push would ask for the mutex this call already holds.
  if (!usable(source) || !usable(target) || source == target) return kRingBad;
  RingLock lock(source, kLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  // Decided once, before anything moves. A target that has room now and fills up on the way must
  // stop the loop rather than start losing its oldest bytes.
  const bool overwrite_all = target->overwrite != 0 && zu_fifo_is_full(target) == 1;
  const uint32_t holding = source->bytes_held;
  uint32_t moved = 0;
  while (moved < holding) {
    if (!overwrite_all && zu_fifo_is_full(target) == 1) break;
    const uint32_t left = holding - moved;
    // A push needs contiguous bytes, so a piece ends at the buffer's end. With capacity 8, read
    // index 6 and 5 bytes held, the pieces are 2 and then 3. Each push waits up to timeout_ms anew
    // for the target's mutex.
    const uint32_t piece = std::min(left, source->capacity - source->read_index);
    const int32_t stored =
        zu_fifo_push_timed(target, source->buffer + source->read_index, piece, timeout_ms);
    if (stored < 0) return stored;
    // Without progress `moved` would not grow and the loop would not end.
    if (stored == 0) break;
    const auto taken = static_cast<uint32_t>(stored);
    // The source is brought up to date after each piece, by what the target really took, so a
    // later failed push leaves it consistent: moved bytes are gone from it, the rest remain.
    source->read_index = wrapped(uint64_t{source->read_index} + taken, source->capacity);
    set_held(source, source->bytes_held - taken);
    moved += taken;
  }
  return static_cast<int32_t>(moved);
}

int32_t zu_fifo_put_byte(zu_fifo *ring, uint8_t byte) {
  return zu_fifo_put_byte_timed(ring, byte, QOR_WAIT_FOREVER);
}

int32_t zu_fifo_put_byte_timed(zu_fifo *ring, uint8_t byte, uint32_t timeout_ms) {
  if (!usable(ring)) return kRingBad;
  RingLock lock(ring, kLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  const int32_t stored = push_locked(ring, &byte, 1);
  return stored < 0 ? stored : 0;
}

int32_t zu_fifo_push(zu_fifo *ring, const void *data, uint32_t count) {
  return zu_fifo_push_timed(ring, data, count, QOR_WAIT_FOREVER);
}

int32_t zu_fifo_push_timed(zu_fifo *ring, const void *data, uint32_t count, uint32_t timeout_ms) {
  // A null pointer is accepted with a count of 0. The upper bound keeps the count representable in
  // the signed result, which is `count` itself when a full ring is overwritten.
  if (!usable(ring) || (data == nullptr && count > 0) || count > INT32_MAX) return kRingBad;
  RingLock lock(ring, kLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  return push_locked(ring, static_cast<const uint8_t *>(data), count);
}

int32_t zu_fifo_get_byte(zu_fifo *ring, uint8_t *byte) {
  return zu_fifo_get_byte_timed(ring, byte, QOR_WAIT_FOREVER);
}

int32_t zu_fifo_get_byte_timed(zu_fifo *ring, uint8_t *byte, uint32_t timeout_ms) {
  // Cleared before any check, so a bad ring, a failed lock and an empty ring all leave 0 behind.
  if (byte != nullptr) *byte = 0;
  if (!usable(ring)) return kRingBad;
  RingLock lock(ring, kLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  const int32_t taken = pop_locked(ring, byte, 1);
  return taken < 0 ? taken : 0;
}

int32_t zu_fifo_pop(zu_fifo *ring, void *buffer, uint32_t count) {
  return zu_fifo_pop_timed(ring, buffer, count, QOR_WAIT_FOREVER);
}

int32_t zu_fifo_pop_timed(zu_fifo *ring, void *buffer, uint32_t count, uint32_t timeout_ms) {
  if (!usable(ring)) return kRingBad;
  RingLock lock(ring, kLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  // The count needs no upper limit: it is clipped to the bytes held, which never exceed the
  // capacity and so fit the signed result.
  return pop_locked(ring, static_cast<uint8_t *>(buffer), count);
}

int32_t zu_fifo_peek(zu_fifo *ring, uint8_t *byte) { return zu_fifo_peek_at(ring, byte, 0); }

int32_t zu_fifo_peek_timed(zu_fifo *ring, uint8_t *byte, uint32_t timeout_ms) {
  return zu_fifo_peek_at_timed(ring, byte, 0, timeout_ms);
}

int32_t zu_fifo_peek_at(zu_fifo *ring, uint8_t *byte, uint32_t offset) {
  return zu_fifo_peek_at_timed(ring, byte, offset, QOR_WAIT_FOREVER);
}

int32_t zu_fifo_peek_at_timed(zu_fifo *ring, uint8_t *byte, uint32_t offset,
                              uint32_t timeout_ms) {
  if (byte == nullptr) return kRingBad;
  *byte = 0;
  if (!usable(ring)) return kRingBad;
  RingLock lock(ring, kPeekLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  // This also covers the empty ring, where even offset 0 is not below 0.
  if (offset >= ring->bytes_held) return kRingRefused;
  *byte = ring->buffer[wrapped(uint64_t{ring->read_index} + offset, ring->capacity)];
  return 0;
}

int32_t zu_fifo_clear(zu_fifo *ring) { return zu_fifo_clear_timed(ring, QOR_WAIT_FOREVER); }

int32_t zu_fifo_clear_timed(zu_fifo *ring, uint32_t timeout_ms) {
  if (!usable(ring)) return kRingBad;
  RingLock lock(ring, kLockPolicy, timeout_ms);
  if (!lock.held()) return lock.failure();
  // Only the positions and the count are reset; the old bytes stay in the buffer until
  // overwritten.
  ring->read_index = 0;
  ring->write_index = 0;
  set_held(ring, 0);
  return 0;
}

int32_t zu_fifo_is_empty(const zu_fifo *ring) {
  if (!usable(ring)) return kRingBad;
  return held(ring) == 0 ? 1 : 0;
}

int32_t zu_fifo_is_full(const zu_fifo *ring) {
  if (!usable(ring)) return kRingBad;
  return held(ring) == ring->capacity ? 1 : 0;
}

int32_t zu_fifo_count(const zu_fifo *ring) {
  if (!usable(ring)) return kRingBad;
  // A snapshot: another thread may change the count before the caller uses it.
  return static_cast<int32_t>(held(ring));
}

int32_t zu_fifo_capacity(const zu_fifo *ring) {
  if (!usable(ring)) return kRingBad;
  return static_cast<int32_t>(ring->capacity);
}

}  // namespace qor_internal
