// Ring of length-prefixed records. Positions with fewer than 4 bytes before
// the end of the buffer cannot hold a length word: the writer moves on to the
// start from there, and the reader does the same, so no marker is needed.
#include "core/containers/buffers/record_ring.hpp"

#include <cstring>

#include "qor/port.h"

namespace qor_internal {
namespace {

constexpr uint32_t kWord = 4;

uint32_t load_word(const record_ring *ring, uint32_t at) {
  uint32_t word;
  std::memcpy(&word, ring->buffer + at, kWord);
  return word;
}

void store_word(record_ring *ring, uint32_t at, uint32_t word) {
  std::memcpy(ring->buffer + at, &word, kWord);
}

// Where a record begins when the reader stands at `at`.
bool wraps_at(const record_ring *ring, uint32_t at) {
  return ring->size - at < kWord || load_word(ring, at) == 0;
}

int read_oldest(record_ring *ring, void *buffer, uint32_t *length, bool remove) {
  if (ring == nullptr || ring->buffer == nullptr || length == nullptr) return -1;
  if (ring->read == ring->write) return -1;
  uint32_t at = ring->read;
  if (wraps_at(ring, at)) at = 0;
  const uint32_t total = load_word(ring, at);
  if (total < kWord || total > ring->size - at) return -1;  // not a record the ring wrote
  const uint32_t data_length = total - kWord;
  if (*length < data_length || (data_length != 0 && buffer == nullptr)) {
    *length = data_length;
    return -1;
  }
  std::memcpy(buffer, ring->buffer + at + kWord, data_length);
  *length = data_length;
  if (remove) {
    uint32_t next = at + total;
    if (next != ring->write && wraps_at(ring, next)) next = 0;
    ring->read = next;
    --ring->count;
  }
  return 0;
}

}  // namespace

int record_ring_Create(record_ring **ring, uint32_t buffer_size) {
  if (ring == nullptr) return -1;
  auto *made = static_cast<record_ring *>(port_Malloc(sizeof(record_ring)));
  if (made == nullptr) return -1;
  *made = record_ring{};
  if (buffer_size != 0) {
    made->buffer = static_cast<uint8_t *>(port_Malloc(buffer_size));
    if (made->buffer == nullptr) {
      port_Free(made);
      return -1;
    }
    std::memset(made->buffer, 0xFF, buffer_size);
  }
  made->size = buffer_size;
  *ring = made;
  return 0;
}

void record_ring_Destroy(record_ring **ring) {
  if (ring == nullptr || *ring == nullptr) return;
  port_Free((*ring)->buffer);
  port_Free(*ring);
  *ring = nullptr;
}

int record_ring_Put(record_ring *ring, const void *data, uint32_t length) {
  if (ring == nullptr || ring->buffer == nullptr || length == 0 || data == nullptr) return -1;
  if (ring->read == ring->write) {
    // Empty: starting over at the front gives the whole buffer to the record.
    ring->read = 0;
    ring->write = 0;
  }
  const uint64_t total = uint64_t{length} + kWord;
  const uint64_t read = ring->read;
  const uint64_t write = ring->write;
  const uint64_t end = ring->size;
  uint64_t at;
  uint64_t next;
  bool wrap_marker = false;
  if (write < read) {
    if (read - write <= total) return -1;
    at = write;
    next = write + total;
  } else if (end - write >= total) {
    at = write;
    next = write + total;
    if (end - next < kWord) next = 0;
  } else if (read > total) {
    wrap_marker = end - write >= kWord;
    at = 0;
    next = total;
  } else {
    return -1;
  }
  if (next == read) return -1;  // equal positions would read as empty

  if (wrap_marker) store_word(ring, static_cast<uint32_t>(write), 0);
  store_word(ring, static_cast<uint32_t>(at), static_cast<uint32_t>(total));
  std::memcpy(ring->buffer + at + kWord, data, length);
  ring->write = static_cast<uint32_t>(next);
  ++ring->count;
  return 0;
}

int record_ring_Get(record_ring *ring, void *buffer, uint32_t *length) {
  return read_oldest(ring, buffer, length, true);
}

int record_ring_Peek(record_ring *ring, void *buffer, uint32_t *length) {
  return read_oldest(ring, buffer, length, false);
}

uint32_t record_ring_Count(const record_ring *ring) { return ring == nullptr ? 0 : ring->count; }

}  // namespace qor_internal
