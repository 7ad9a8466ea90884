// ZU_Message_Store: a queue of copied messages in the blocks of a block_pool.
//
// Ownership and locking. On a store made with the locked flag every call
// takes the store's recursive port mutex (waiting without limit) and gives it
// back before returning; ZU_Message_Store_Lock takes one more level that the
// calling thread keeps across its calls, which re-enter the mutex, while
// other threads' calls wait for it. Everything in the record and its pool is
// read and changed only under that mutex, except `users`, an atomic count of
// the threads inside a call or waiting for the mutex.
//
// A delete takes the mutex like any call (so it waits for a thread that
// holds the store), clears the magic word, frees the pool and gives back
// every level the deleting thread holds. Calls that were waiting then find
// the magic word cleared and return 33. The record and its mutex stay until
// the last of those threads has left: that thread deletes the mutex and
// returns the record to the block store. The pool itself is guarded by the
// store's mutex and has no lock of its own. On a store made without the
// locked flag the caller serialises every call.
#include <cstring>
#include <new>

#include "core/containers/message_store/message_store_internal.hpp"
#include "core/objects/object.hpp"
#include "core/port/port_internal.hpp"

using namespace qor_internal;

namespace {

// Marks a deleted record that its last user has already given up.
constexpr uint32_t kGivenUp = 0x80000000u;

uint8_t *message_of(StoredMessage *stored) {
  return reinterpret_cast<uint8_t *>(stored) + sizeof(StoredMessage);
}

uint8_t *attributes_of(const ZU_Message_Store_Record *store, StoredMessage *stored) {
  return message_of(stored) + store->message_area_size;
}

StoredMessage *as_message(zu_dlist_node *node) { return reinterpret_cast<StoredMessage *>(node); }

void give_up(ZU_Message_Store_Record *store) {
  if (store->mutex != nullptr) port_Mutex_Delete(store->mutex);
  store->~ZU_Message_Store_Record();
  free_object_block(store, kBlockMessageStore, sizeof(ZU_Message_Store_Record));
}

bool enter(ZU_Message_Store_Record *store) {
  if (!is_live(store)) return false;
  store->users.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void leave(ZU_Message_Store_Record *store) {
  if (store->users.fetch_sub(1, std::memory_order_acq_rel) != 1 || is_live(store)) return;
  uint32_t none = 0;
  if (store->users.compare_exchange_strong(none, kGivenUp, std::memory_order_acq_rel))
    give_up(store);
}

// One call on a store: counted as a user, holding the store's mutex when it
// has one, and inside a live store when status() is 0.
class StoreCall {
 public:
  explicit StoreCall(ZU_Message_Store_Record *store) {
    if (!enter(store)) return;
    store_ = store;
    if (store->mutex != nullptr) {
      held_before_ = port_mutex_held_by_caller(store->mutex);
      if (port_Mutex_Lock(store->mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS) {
        status_ = ZU_Status_PORT_ERROR;
        return;
      }
      locked_ = true;
    }
    status_ = is_live(store) ? ZU_Status_SUCCESS : ZU_Status_INVALID_HANDLE;
  }
  ~StoreCall() {
    if (store_ == nullptr) return;
    if (locked_) port_Mutex_Unlock(store_->mutex);
    leave(store_);
  }
  StoreCall(const StoreCall &) = delete;
  StoreCall &operator=(const StoreCall &) = delete;

  ZU_Status status() const { return status_; }
  // Whether the calling thread held the mutex before this call took it.
  bool held_before() const { return held_before_; }
  // Keeps the mutex level this call took (ZU_Message_Store_Lock).
  void keep_lock() { locked_ = false; }

 private:
  ZU_Message_Store_Record *store_ = nullptr;
  ZU_Status status_ = ZU_Status_INVALID_HANDLE;
  bool locked_ = false;
  bool held_before_ = false;
};

// The message header of a block of this store's pool, or null.
StoredMessage *message_at(ZU_Message_Store_Record *store, void *message) {
  if (message == nullptr) return nullptr;
  void *element = static_cast<uint8_t *>(message) - sizeof(StoredMessage);
  if (block_pool_Block_Of(store->pool, element) == nullptr) return nullptr;
  return static_cast<StoredMessage *>(element);
}

StoredMessage *take_block(ZU_Message_Store_Record *store, uint32_t state) {
  auto *stored = static_cast<StoredMessage *>(block_pool_Allocate(store->pool));
  if (stored == nullptr) return nullptr;
  zu_dlist_init_node(&stored->link);
  stored->size = 0;
  stored->state = state;
  return stored;
}

void release(StoredMessage *stored) {
  stored->state = kMessageFree;
  block_pool_Free(stored);
}

void remove_queued(ZU_Message_Store_Record *store, StoredMessage *stored) {
  zu_dlist_remove(&store->queue, &stored->link);
  release(stored);
}

// Queues a written block: before the first stored message the compare
// function puts it in front of, else at the end; then tells the notify
// routine, still under the store's lock.
void queue(ZU_Message_Store_Record *store, StoredMessage *stored) {
  stored->state = kMessageQueued;
  uint8_t *attributes = store->attribute_size > 0 ? attributes_of(store, stored) : nullptr;
  zu_dlist_node *before = nullptr;
  if (store->compare != nullptr && attributes != nullptr) {
    for (zu_dlist_node *node = store->queue.first; node != nullptr; node = zu_dlist_next(node)) {
      if (store->compare(attributes, attributes_of(store, as_message(node))) > 0) {
        before = node;
        break;
      }
    }
  }
  if (before != nullptr)
    zu_dlist_insert_before(&store->queue, &stored->link, before);
  else
    zu_dlist_add_at_end(&store->queue, &stored->link);
  if (store->notify != nullptr)
    store->notify(store, store->notify_argument, message_of(stored), attributes);
}

}  // namespace

extern "C" {

QOR_API int32_t message_store_compare_less(const void *a, const void *b) {
  if (a == nullptr || b == nullptr) return 0;
  uint32_t x;
  uint32_t y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x < y ? 1 : 0;
}

QOR_API ZU_Message_Store_Type ZU_Message_Store_Create(
    uint32_t maximum_message_size, uint32_t initial_count, uint32_t grow_count,
    uint32_t attribute_size, uint32_t locked, ZU_Message_Store_Compare compare,
    ZU_Message_Store_Notify notify, void *notify_argument, ZU_Status *status) {
  // Worked out in 64 bits: the block pool takes 32-bit element sizes.
  const uint64_t area = round_up(maximum_message_size, 4);
  const uint64_t element = sizeof(StoredMessage) + area + round_up(attribute_size, 4);
  if (maximum_message_size == 0 || initial_count == 0 || element > UINT32_MAX) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  void *record = allocate_object_block(kBlockMessageStore, sizeof(ZU_Message_Store_Record));
  if (record == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  ZU_Status pool_status = ZU_Status_SUCCESS;
  block_pool *pool =
      block_pool_Create(static_cast<uint32_t>(element), initial_count, grow_count, &pool_status);
  port_Mutex_Type mutex = nullptr;
  ZU_Status failure = pool == nullptr ? pool_status : ZU_Status_SUCCESS;
  if (pool != nullptr && locked != 0 && port_Mutex_Create(&mutex) != port_Status_SUCCESS)
    failure = ZU_Status_PORT_ERROR;
  if (failure != ZU_Status_SUCCESS) {
    if (pool != nullptr) block_pool_Delete(pool);
    free_object_block(record, kBlockMessageStore, sizeof(ZU_Message_Store_Record));
    set_status(status, failure);
    return nullptr;
  }
  auto *store = new (record) ZU_Message_Store_Record{};
  store->maximum_message_size = maximum_message_size;
  store->initial_count = initial_count;
  store->attribute_size = attribute_size;
  store->message_area_size = static_cast<uint32_t>(area);
  store->mutex = mutex;
  store->pool = pool;
  zu_dlist_init(&store->queue);
  store->compare = compare;
  store->notify = notify;
  store->notify_argument = notify_argument;
  mark_live(store);
  set_status(status, ZU_Status_SUCCESS);
  return store;
}

QOR_API ZU_Status ZU_Message_Store_Write_Message(ZU_Message_Store_Type store, const void *message,
                                                 uint32_t size, const void *attributes) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (size > store->maximum_message_size) return ZU_Status_TOO_BIG;
  if (store->attribute_size > 0 && attributes == nullptr) return ZU_Status_INVALID_PARAMETER;
  if (size > 0 && message == nullptr) return ZU_Status_NULL_ARGUMENT;
  StoredMessage *stored = take_block(store, kMessageReserved);
  if (stored == nullptr) return ZU_Status_NO_MEMORY;
  if (size > 0) std::memcpy(message_of(stored), message, size);
  if (store->attribute_size > 0)
    std::memcpy(attributes_of(store, stored), attributes, store->attribute_size);
  stored->size = size;
  queue(store, stored);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Get_Storage(ZU_Message_Store_Type store, void **message,
                                               uint32_t *maximum_size, void **attributes) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (message == nullptr) return ZU_Status_NULL_ARGUMENT;
  StoredMessage *stored = take_block(store, kMessageReserved);
  if (stored == nullptr) return ZU_Status_NO_MEMORY;
  *message = message_of(stored);
  if (maximum_size != nullptr) *maximum_size = store->maximum_message_size;
  if (attributes != nullptr && store->attribute_size > 0)
    *attributes = attributes_of(store, stored);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Write_Storage(ZU_Message_Store_Type store, void *message,
                                                 uint32_t size) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  StoredMessage *stored = message_at(store, message);
  if (stored == nullptr || stored->state != kMessageReserved) return ZU_Status_INVALID_PARAMETER;
  if (size > store->maximum_message_size) return ZU_Status_TOO_BIG;
  stored->size = size;
  queue(store, stored);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Read_Message(ZU_Message_Store_Type store, void *buffer,
                                                uint32_t buffer_size, uint32_t *size,
                                                void *attributes) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  zu_dlist_node *first = store->queue.first;
  if (first == nullptr) return ZU_Status_EMPTY;
  StoredMessage *stored = as_message(first);
  if (buffer != nullptr && buffer_size < stored->size) return ZU_Status_TOO_BIG;
  if (buffer != nullptr && stored->size > 0) std::memcpy(buffer, message_of(stored), stored->size);
  if (size != nullptr) *size = stored->size;
  if (attributes != nullptr && store->attribute_size > 0)
    std::memcpy(attributes, attributes_of(store, stored), store->attribute_size);
  remove_queued(store, stored);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Access_Message(ZU_Message_Store_Type store, void **message,
                                                  uint32_t *size, void **attributes) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  const bool with_attributes = attributes != nullptr && store->attribute_size > 0;
  if (message != nullptr) *message = nullptr;
  if (size != nullptr) *size = 0;
  if (with_attributes) *attributes = nullptr;
  zu_dlist_node *first = store->queue.first;
  if (first == nullptr) return ZU_Status_EMPTY;
  StoredMessage *stored = as_message(first);
  if (message != nullptr) *message = message_of(stored);
  if (size != nullptr) *size = stored->size;
  if (with_attributes) *attributes = attributes_of(store, stored);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Delete_Message(ZU_Message_Store_Type store, void *message) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  StoredMessage *stored = message_at(store, message);
  if (stored == nullptr) return ZU_Status_INVALID_PARAMETER;
  if (stored->state == kMessageQueued)
    remove_queued(store, stored);
  else if (stored->state == kMessageReserved)
    release(stored);  // a reserved block the caller decided not to write
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Delete_Next_Message(ZU_Message_Store_Type store) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (zu_dlist_node *first = store->queue.first) remove_queued(store, as_message(first));
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_Message_Store_Count(ZU_Message_Store_Type store, ZU_Status *status) {
  StoreCall call(store);
  set_status(status, call.status());
  return call.status() == ZU_Status_SUCCESS ? store->queue.number_of_items : 0;
}

QOR_API ZU_Status ZU_Message_Store_Lock(ZU_Message_Store_Type store) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (store->mutex == nullptr) {
    store->held = 1;
    return ZU_Status_SUCCESS;
  }
  // A count left by a holder that ended holding the store is not ours.
  if (!call.held_before()) store->held = 0;
  store->held++;
  call.keep_lock();
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Store_Unlock(ZU_Message_Store_Type store) {
  if (!enter(store)) return ZU_Status_INVALID_HANDLE;
  ZU_Status result = ZU_Status_SUCCESS;
  if (store->mutex == nullptr) {
    store->held = 0;
  } else if (!port_mutex_held_by_caller(store->mutex) || store->held == 0 || !is_live(store)) {
    result = is_live(store) ? ZU_Status_PORT_ERROR : ZU_Status_INVALID_HANDLE;
  } else {
    store->held--;
    if (port_Mutex_Unlock(store->mutex) != port_Status_SUCCESS) result = ZU_Status_PORT_ERROR;
  }
  leave(store);
  return result;
}

QOR_API ZU_Status ZU_Message_Store_Delete(ZU_Message_Store_Type store) {
  StoreCall call(store);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  mark_dead(store);
  block_pool_Delete(store->pool);
  store->pool = nullptr;
  // The deleting thread gives back the levels it held the store by; the
  // call's own level goes when the call ends.
  if (store->mutex != nullptr && call.held_before()) {
    for (; store->held > 0; --store->held) port_Mutex_Unlock(store->mutex);
  }
  store->held = 0;
  return ZU_Status_SUCCESS;
}

}  // extern "C"
