// Record queue. Every record placed behind the read position keeps 4 bytes
// free after it, so that there is always room for the wrap marker where the
// writer turns back to the start.
#include "core/containers/buffers/record_queue.hpp"

#include <cstring>

#include "qor/port.h"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

constexpr uint32_t kWord = 4;
constexpr uint32_t kLockPolicy = 1;

uint32_t load_word(const record_queue *queue, uint32_t at) {
  uint32_t word;
  std::memcpy(&word, queue->buffer + at, kWord);
  return word;
}

void store_word(record_queue *queue, uint32_t at, uint32_t word) {
  std::memcpy(queue->buffer + at, &word, kWord);
}

bool lock(record_queue *queue) {
  return ZU_Mutex_Lock(queue->mutex, kLockPolicy, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS;
}

void unlock(record_queue *queue) { (void)ZU_Mutex_Unlock(queue->mutex); }

// Follows a wrap marker (or the end of the buffer) at the read position.
void settle_read(record_queue *queue) {
  if (queue->end - queue->read < kWord) {
    queue->read = 0;
  } else if (load_word(queue, queue->read) == kRecordQueueWrap) {
    store_word(queue, queue->read, 0);
    queue->read = 0;
  }
}

// The oldest record's data length, or false for a length word that does not
// fit the buffer (never written by this queue).
bool oldest_length(const record_queue *queue, uint32_t *length) {
  if (queue->end - queue->read < kWord) return false;
  *length = load_word(queue, queue->read);
  return uint64_t{*length} + kWord <= queue->end - queue->read;
}

}  // namespace

record_queue *record_queue_Create(uint32_t buffer_size) {
  auto *queue = static_cast<record_queue *>(port_Malloc(sizeof(record_queue)));
  if (queue == nullptr) return nullptr;
  *queue = record_queue{};
  // A queue of size 0 still gets a block, so that every call sees a buffer.
  queue->buffer = static_cast<uint8_t *>(port_Malloc(buffer_size == 0 ? 1 : buffer_size));
  ZU_Status status = ZU_Status_SUCCESS;
  if (queue->buffer != nullptr)
    queue->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED,
                                           ZU_MUTEX_PRIORITY_LIBRARY, 0, &status);
  if (queue->mutex == nullptr) {
    port_Free(queue->buffer);
    port_Free(queue);
    return nullptr;
  }
  queue->end = buffer_size;
  queue->ready = kRecordQueueReady;
  return queue;
}

int record_queue_Destroy(record_queue *queue) {
  if (!record_queue_Is_Valid(queue)) return -1;
  queue->ready = 0;
  (void)ZU_Mutex_Delete(queue->mutex);
  port_Free(queue->buffer);
  port_Free(queue);
  return 0;
}

int record_queue_Has_Room(record_queue *queue, uint32_t length) {
  if (!record_queue_Is_Valid(queue)) return 0;
  const uint64_t need = uint64_t{length} + kWord;
  const uint64_t end = queue->end;
  if (queue->count == 0) {
    queue->read = 0;
    queue->write = 0;
    return need + kWord <= end ? 1 : 0;
  }
  const uint64_t read = queue->read;
  const uint64_t write = queue->write;
  if (write <= read) return write + need < read ? 1 : 0;
  if (write + need + kWord <= end) return 1;
  if (need < read) {
    if (end - write >= kWord) store_word(queue, queue->write, kRecordQueueWrap);
    queue->write = 0;
    return 1;
  }
  return 0;
}

void *record_queue_Reserve(record_queue *queue, uint32_t length) {
  if (!record_queue_Is_Valid(queue) || !lock(queue)) return nullptr;
  if (!record_queue_Has_Room(queue, length)) {
    unlock(queue);
    ZU_Log(1, "\nThrowing Data away QUEUE FULL!");
    return nullptr;
  }
  store_word(queue, queue->write, length);
  uint8_t *data = queue->buffer + queue->write + kWord;
  queue->write += length + kWord;
  if (queue->write == queue->end) queue->write = 0;
  return data;
}

int record_queue_Commit(record_queue *queue) {
  if (!record_queue_Is_Valid(queue)) return -1;
  ++queue->count;
  unlock(queue);
  return 0;
}

void *record_queue_Oldest(record_queue *queue) {
  if (!record_queue_Is_Valid(queue) || !lock(queue)) return nullptr;
  void *data = nullptr;
  uint32_t length = 0;
  if (queue->count != 0) {
    settle_read(queue);
    if (oldest_length(queue, &length)) data = queue->buffer + queue->read + kWord;
  }
  unlock(queue);
  return data;
}

int record_queue_Release(record_queue *queue) {
  if (!record_queue_Is_Valid(queue) || !lock(queue)) return -1;
  int result = -1;
  uint32_t length = 0;
  if (queue->count != 0) {
    settle_read(queue);
    if (oldest_length(queue, &length)) {
      queue->read += length + kWord;
      if (queue->read == queue->end) queue->read = 0;
      --queue->count;
      result = 0;
    }
  }
  unlock(queue);
  return result;
}

int record_queue_Is_Valid(const record_queue *queue) {
  return queue != nullptr && queue->ready == kRecordQueueReady ? 1 : 0;
}

}  // namespace qor_internal
