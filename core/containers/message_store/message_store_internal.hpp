// The message store's record, reachable by tests that look inside it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/containers/message_store/block_pool.hpp"
#include "qor/port.h"
#include "qor/zu_message_store.h"

namespace qor_internal {

enum : uint32_t { kMessageFree = 0, kMessageReserved = 1, kMessageQueued = 2 };

// The head of every element of the store's pool; the message area follows it
// and the attribute record follows the message area.
struct alignas(kContainerAlignment) StoredMessage {
  zu_dlist_node link;  // in the queue while queued
  uint32_t size;
  uint32_t state;
};

}  // namespace qor_internal

struct ZU_Message_Store_Record {
  uint32_t magic;
  uint32_t maximum_message_size;
  uint32_t initial_count;
  uint32_t attribute_size;  // 0: no attributes
  uint32_t message_area_size;  // the maximum size rounded up to a multiple of 4
  port_Mutex_Type mutex;       // null for a store made without the locked flag
  // Levels of ZU_Message_Store_Lock that the holding thread has taken (on a
  // store without a mutex: the held mark). Changed only under the mutex.
  uint32_t held;
  qor_internal::block_pool *pool;
  zu_dlist queue;  // first = next to be read
  ZU_Message_Store_Compare compare;
  ZU_Message_Store_Notify notify;
  void *notify_argument;
  // Threads inside a call or waiting for the mutex. The record (with its
  // mutex) is given up by the last of them to leave a deleted store.
  std::atomic<uint32_t> users;
};
