// Mutex-guarded queue of length-prefixed records written in place. A record
// is a u32 data length (the length word not included) followed by the data;
// the word kRecordQueueWrap at a record position sends the reader to the
// start. A writer holds the queue's mutex from record_queue_Reserve to
// record_queue_Commit.
#pragma once

#include <cstdint>

#include "qor/zu_mutex.h"

namespace qor_internal {

constexpr uint32_t kRecordQueueWrap = 0xFFFFDEADu;
constexpr uint32_t kRecordQueueReady = 0xBEEFFEEDu;

struct record_queue {
  uint8_t *buffer;
  ZU_Mutex_Type mutex;
  uint32_t read;  // offsets into the buffer
  uint32_t write;
  uint32_t count;
  uint32_t end;  // buffer size
  uint32_t ready;
};

// Null when the header, the buffer or the mutex cannot be made.
record_queue *record_queue_Create(uint32_t buffer_size);
// Deletes the mutex and frees the buffer and the header; -1 for an invalid
// queue. No writer may hold a reservation.
int record_queue_Destroy(record_queue *queue);
// Where `length` data bytes are to be written, with the mutex now held by the
// caller until record_queue_Commit. Null with the mutex released when there
// is no room (logged), or for an invalid queue.
void *record_queue_Reserve(record_queue *queue, uint32_t length);
// Counts the reserved record and releases the mutex; -1 for an invalid queue.
int record_queue_Commit(record_queue *queue);
// Data address of the oldest record (its length is the u32 before it); null
// when empty or invalid.
void *record_queue_Oldest(record_queue *queue);
// Drops the oldest record; 0, or -1 when empty or invalid.
int record_queue_Release(record_queue *queue);
int record_queue_Is_Valid(const record_queue *queue);
// 1 when a record of `length` data bytes fits, else 0; the caller holds the
// mutex. May place the wrap marker and move the write position to the start.
int record_queue_Has_Room(record_queue *queue, uint32_t length);

}  // namespace qor_internal
