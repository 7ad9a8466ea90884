// The endpoint queue: delivery of message streams into an endpoint's fixed
// pool of elements, in priority order, and dequeue of the head entry into a
// message with its verification, decryption and payload conversion. Neither
// allocates: a stream is written once, straight into its element, and read
// once, straight out of it.
//
// Elements: the numbers of the free elements are in a lock-free ring
// (slot_ring.hpp). A sender reserves an element from it and writes its stream
// there without the endpoint's mutex. Into an endpoint that keeps more than
// the latest message and has no callback, it then raises the count and
// pushes the element onto the arrivals stack: no lock at all, and the pend
// is activated (under the mutex) only while a receiver waits on it.
// Whoever holds the mutex takes the arrivals and links them into the
// priority-ordered queue before it looks at the queue. Other deliveries
// link their element under the mutex.
// An element belongs to exactly one of: the free ring, the sender that
// reserved it, the arrivals, the queue (under the mutex).
//
// The count is raised before the element goes onto the arrivals and lowered
// only under the mutex after an entry is unlinked, so it never falls below
// the entries linked; a holder of the mutex that finds the count above an
// empty queue waits for the sender that is about to push (a few
// instructions away, holding nothing).
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/objects/object.hpp"
#include "core/objects/zu_event_internal.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "core/port/port_wait.hpp"
#include "core/port/receive_lending.hpp"
#include "qor/data_interchange.h"
#include "qor/zu_log.h"
#include "router/endpoint_internal.hpp"
#include "router/message_internal.hpp"
#include "router/slot_ring.hpp"

namespace qor_internal {
namespace {

std::atomic<zu_timestamp_routine> process_timestamp_routine{nullptr};

constexpr uint32_t kPausesBetweenLooks = 8;
// How long a receiver watches for a counted element's push before it yields.
constexpr uint32_t kPushWaitNs = 2000;

EndpointEntryHead load_entry_head(const uint8_t *element) {
  EndpointEntryHead head;
  std::memcpy(&head, element, sizeof head);
  return head;
}

void store_entry_head(uint8_t *element, const EndpointEntryHead &head) {
  std::memcpy(element, &head, sizeof head);
}

uint8_t *entry_stream(uint8_t *element) { return element + kEndpointEntryHeadSize; }

uint32_t stream_capacity(const ZU_Endpoint_Record *endpoint) {
  return endpoint->element_size - kEndpointEntryHeadSize;
}

uint32_t maximum_data_size(const ZU_Endpoint_Record *endpoint) {
  return endpoint->element_size - kEndpointElementOverhead;
}

// Counters are read through the statistics pointer without the lock.
void store_statistic(uint32_t &counter, uint32_t value) {
  std::atomic_ref<uint32_t>(counter).store(value, std::memory_order_relaxed);
}

// Senders that have not taken the mutex update these counters too.
void raise_statistic(uint32_t &counter, uint32_t value) {
  std::atomic_ref<uint32_t> shared(counter);
  uint32_t seen = shared.load(std::memory_order_relaxed);
  while (seen < value && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}
void count_statistic(uint32_t &counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

// The statistic follows the count; a store that raced with another thread's
// change is corrected by the last of them, so it settles on the count.
void publish_count(ZU_Endpoint_Record *endpoint, uint32_t count) {
  uint32_t &statistic = endpoint->statistics.current_queue_count;
  for (;;) {
    store_statistic(statistic, count);
    const uint32_t now = endpoint->count.load(std::memory_order_acquire);
    if (now == count) return;
    count = now;
  }
}

// Under the mutex: `removed` entries have been unlinked.
void lower_count(ZU_Endpoint_Record *endpoint, uint32_t removed) {
  if (removed == 0) return;
  publish_count(endpoint, endpoint->count.fetch_sub(removed, std::memory_order_seq_cst) - removed);
}

void publish_raised_count(ZU_Endpoint_Record *endpoint, uint32_t count) {
  publish_count(endpoint, count);
  raise_statistic(endpoint->statistics.queue_high_water_mark, count);
}

// One entry more, linked or in the arrivals.
uint32_t raise_count(ZU_Endpoint_Record *endpoint) {
  const uint32_t count = endpoint->count.fetch_add(1, std::memory_order_seq_cst) + 1;
  publish_raised_count(endpoint, count);
  return count;
}

uint32_t element_number(const ZU_Endpoint_Record *endpoint, const buffer_pool_entry *entry) {
  return static_cast<uint32_t>(entry - endpoint->elements);
}

// Unlinks the head entry and gives its element back to the ring.
void remove_head(ZU_Endpoint_Record *endpoint) {
  buffer_pool_entry *entry = buffer_pool_Unqueue_First(&endpoint->queue);
  if (entry != nullptr) endpoint->free_elements.push(element_number(endpoint, entry));
}

uint32_t byte_swapped32(uint32_t value) { return __builtin_bswap32(value); }
uint16_t byte_swapped16(uint16_t value) { return __builtin_bswap16(value); }

// What a stream's header says about its own layout, in host order.
struct StreamLayout {
  bool present = false;  // the stream holds a whole header
  uint32_t flags = 0;
  uint32_t data_size = 0;
  uint32_t payload_size = 0;
  uint32_t signature_size = 0;
};

StreamLayout read_layout(const uint8_t *stream, uint32_t stream_size) {
  StreamLayout layout;
  if (stream == nullptr || stream_size < kHeaderSize) return layout;
  const bool foreign =
      ((stream[kHeaderSenderFormat] ^ host_data_format()) & ZU_MESSAGE_FORMAT_BIG_ENDIAN) != 0;
  auto u32 = [&](size_t offset) {
    const uint32_t value = load_field<uint32_t>(stream, offset);
    return foreign ? byte_swapped32(value) : value;
  };
  const uint16_t signature = load_field<uint16_t>(stream, kHeaderSignatureSize);
  layout.present = true;
  layout.flags = stream[kHeaderFlags] & kStreamFlagMask;
  layout.data_size = u32(kHeaderDataSize);
  layout.payload_size = u32(kHeaderPayloadSize);
  layout.signature_size = foreign ? byte_swapped16(signature) : signature;
  return layout;
}

// The sizes in the header fit inside the stream, measured the way
// ZU_Message_Input_Stream reads it: the ciphertext for an encrypted payload,
// else the clear data, then the signature when one is announced.
bool layout_fits_stream(const StreamLayout &layout, uint32_t stream_size) {
  if (!layout.present) return false;
  const bool encrypted = (layout.flags & ZU_MESSAGE_STREAM_FLAG_ENCRYPTED) != 0;
  const bool signed_ = (layout.flags & ZU_MESSAGE_STREAM_FLAG_SIGNED) != 0;
  const uint64_t body = encrypted ? layout.payload_size : layout.data_size;
  const uint64_t signature = signed_ ? layout.signature_size : 0;
  return uint64_t{kHeaderSize} + body + signature <= stream_size;
}

ZU_Status port_failure_to_status(port_Status result) {
  return result == port_Status_SUCCESS ? ZU_Status_SUCCESS : ZU_Status_PORT_ERROR;
}

// The override pair as one consistent snapshot (see override_version).
struct OverrideSnapshot {
  ZU_Endpoint_Override routine;
  void *argument;
};

OverrideSnapshot read_override(const ZU_Endpoint_Record *endpoint) {
  for (;;) {
    const uint32_t before = endpoint->override_version.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      io::yield_thread();
      continue;
    }
    OverrideSnapshot snapshot{endpoint->override_routine.load(std::memory_order_relaxed),
                              endpoint->override_argument.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (endpoint->override_version.load(std::memory_order_relaxed) == before) return snapshot;
  }
}

// Reads the stream of one element into the message, with the receive time
// the element was stamped with.
ZU_Status read_entry(const ZU_Endpoint_Record *endpoint, const uint8_t *element,
                     ZU_Message_Type message) {
  const EndpointEntryHead head = load_entry_head(element);
  if (head.stream_size > stream_capacity(endpoint)) return ZU_Status_TOO_BIG;
  const ZU_Status stamped = ZU_Message_set_Receive_Timestamp(
      message, static_cast<uint32_t>(head.receive_seconds),
      static_cast<uint32_t>(head.receive_seconds >> 32), head.receive_fraction);
  if (stamped != ZU_Status_SUCCESS) return stamped;
  return ZU_Message_Input_Stream(message, element + kEndpointEntryHeadSize, 0, 0,
                                 head.stream_size, nullptr);
}

// An element whose stream is laid out as its header says can be read by a
// message that is large enough and has the encryptor its payload needs; any
// other element would never be read by any message.
bool entry_is_readable(const ZU_Endpoint_Record *endpoint, const uint8_t *element) {
  const EndpointEntryHead head = load_entry_head(element);
  if (head.stream_size > stream_capacity(endpoint)) return false;
  return layout_fits_stream(read_layout(element + kEndpointEntryHeadSize, head.stream_size),
                            head.stream_size);
}

const EndpointLabelRecord *find_label_record(const ZU_Endpoint_Record *endpoint, uint32_t label) {
  for (const linked_list_element *item = endpoint->labels.head; item != nullptr;
       item = item->next) {
    const auto *record = static_cast<const EndpointLabelRecord *>(item->data);
    if (record != nullptr && record->label == label) return record;
  }
  return nullptr;
}

const data_interchange_Format_Packet *describe_payload(const EndpointLabelRecord &record) {
  data_interchange_Format_Packet *packet = nullptr;
  switch (record.kind) {
    case 0:
      if (record.routine.kind0 != nullptr) record.routine.kind0(&packet);
      break;
    case 1:
      if (record.routine.kind1 != nullptr) record.routine.kind1(record.label, &packet);
      break;
    case 2:
      if (record.routine.kind2 != nullptr) packet = record.routine.kind2(record.label);
      break;
    default:
      break;
  }
  return packet;
}

// Verifies and decrypts a message just read, as the endpoint's auto-decrypt
// flag says, then converts its payload to this host's data format.
ZU_Status open_message(const ZU_Endpoint_Record *endpoint, ZU_Message_Type message) {
  const uint32_t state = message->options;
  const bool signed_ = (state & kStateSigned) != 0;
  const bool encrypted = (state & kStateEncrypted) != 0;
  if ((endpoint->flags.load(std::memory_order_acquire) & kEndpointAutoDecrypt) == 0) {
    if (signed_) return ZU_Status_SIGNED_NOT_VERIFIED;
    if (encrypted) return ZU_Status_ENCRYPTED_NOT_DECRYPTED;
  } else {
    // A signature over the ciphertext is checked before decrypting; one over
    // the clear data can only be checked after.
    const bool signature_first = signed_ && (!encrypted || (state & kStateSignedCiphertext) != 0);
    if (signature_first) {
      const ZU_Status verified = ZU_Message_Verify(message);
      if (verified != ZU_Status_SUCCESS) return verified;
    }
    if (encrypted) {
      const ZU_Status decrypted = ZU_Message_Decrypt(message);
      if (decrypted != ZU_Status_SUCCESS) return decrypted;
    }
    if (signed_ && !signature_first) {
      const ZU_Status verified = ZU_Message_Verify(message);
      if (verified != ZU_Status_SUCCESS) return verified;
    }
  }

  const uint8_t host_format = host_data_format();
  const auto payload_format = static_cast<uint8_t>(ZU_Message_Get_Data_Format(message));
  if (payload_format == host_format) return ZU_Status_SUCCESS;
  const EndpointLabelRecord *record = find_label_record(endpoint, ZU_Message_get_Label(message, nullptr));
  if (record == nullptr) return ZU_Status_SUCCESS;
  const data_interchange_Format_Packet *packet = describe_payload(*record);
  if (packet == nullptr) return ZU_Status_SUCCESS;
  // The clear data size bounds the conversion: a description longer than
  // this payload stops at its end instead of running into the buffer beyond.
  const int32_t converted = data_interchange_Process_Packet(
      packet, message->data, message->data_size, payload_format, host_format);
  return converted == 1 ? ZU_Status_SUCCESS : ZU_Status_INVALID_FORMAT_PACKET;
}

// After a dequeue: an empty queue idles the pend and reports the emptying; a
// non-empty one has its new head looked at, which keeps it first.
void after_dequeue(ZU_Endpoint_Record *endpoint) {
  if (endpoint->count.load(std::memory_order_relaxed) == 0) {
    port_Pend_Reset(endpoint->pend);
    endpoint_signal_trigger(endpoint, kEndpointTriggerEmptied);
    endpoint_clear_arrival_bits(endpoint);
  } else {
    endpoint_look_at_head(&endpoint->queue);
  }
}

// Whether a read that failed with this status may succeed with another
// message: one with a larger buffer (8), a message at all (33), or once
// memory for its crypto area can be had (1). Any other failure, the message's
// security state in particular (57: no encryptor for an encrypted payload),
// is the same for every receive of this endpoint.
bool read_may_succeed_later(ZU_Status status) {
  return status == ZU_Status_TOO_BIG || status == ZU_Status_INVALID_HANDLE ||
         status == ZU_Status_NO_MEMORY;
}

// Whether an entry taken out with this status reached the caller: opened,
// or filled and reported unopened as auto-decrypt off asks, or filled with a
// conversion that could not cover the whole payload.
bool reached_the_caller(ZU_Status status) {
  return status == ZU_Status_SUCCESS || status == ZU_Status_SIGNED_NOT_VERIFIED ||
         status == ZU_Status_ENCRYPTED_NOT_DECRYPTED || status == ZU_Status_INVALID_FORMAT_PACKET;
}

// Dequeue with the endpoint's mutex held.
ZU_Status dequeue_locked(ZU_Endpoint_Record *endpoint, ZU_Message_Type message, bool remove) {
  if (endpoint->count.load(std::memory_order_acquire) == 0) return ZU_Status_EMPTY;
  endpoint_take_arrivals(endpoint);
  const auto *element = static_cast<const uint8_t *>(endpoint_look_at_head(&endpoint->queue));
  if (element == nullptr) return ZU_Status_EMPTY;

  ZU_Status status = read_entry(endpoint, element, message);
  // A readable entry that this message could not take waits for a receive
  // with a message that can. One that no receive could take would hold the
  // head for good, and everything behind it: it is reported once and goes.
  if (status != ZU_Status_SUCCESS && read_may_succeed_later(status) &&
      entry_is_readable(endpoint, element))
    return status;
  const bool removed = remove && endpoint->depth != 0;
  if (removed) {
    remove_head(endpoint);
    lower_count(endpoint, 1);
  }
  if (status == ZU_Status_SUCCESS) status = open_message(endpoint, message);
  if (removed && !reached_the_caller(status)) ++endpoint->discarded_entries;
  after_dequeue(endpoint);
  return status;
}

// Gives the receive callback its message: the head entry when the callback
// takes entries out, else a copy of the entry just delivered, which stays
// queued for a receive.
void run_callback(ZU_Endpoint_Record *endpoint, const uint8_t *delivered) {
  const ZU_Endpoint_Callback callback = endpoint->callback;
  ZU_Message_Type message = endpoint->callback_message;
  void *argument = endpoint->callback_argument;
  ZU_Status status;
  if (endpoint->callback_remove != 0) {
    status = dequeue_locked(endpoint, message, true);
  } else {
    status = read_entry(endpoint, delivered, message);
    if (status == ZU_Status_SUCCESS) status = open_message(endpoint, message);
  }
  if (status == ZU_Status_SUCCESS) callback(message, argument);
}

struct DeliveryOutcome {
  ZU_Status status = ZU_Status_SUCCESS;
  bool dropped = false;  // the queue was full
};

// One delivery, worked out before the mutex is taken.
struct Delivery {
  ZU_Message_Type message;
  const uint8_t *stream;
  uint32_t stream_size;
  uint32_t secure;
  int32_t priority = 0;
  bool reserved = false;  // `element` is reserved and written
  uint32_t element = 0;
};

// Counts a delivery that came past the stream's sizing: every one, queued
// or refused.
uint32_t payload_size(const Delivery &d) {
  return d.stream_size > kHeaderSize ? d.stream_size - kHeaderSize : 0;
}

void note_delivery(ZU_Endpoint_Record *endpoint, const Delivery &d) {
  // The write first: a read would fetch the line shared, and the write
  // after it would fetch it a second time.
  count_statistic(endpoint->statistics.messages_delivered);
  raise_statistic(endpoint->statistics.largest_payload, payload_size(d));
}

// The stream's size and priority, and the checks that need no element: 0,
// or the status that ends the delivery (counted in the statistics).
ZU_Status prepare_delivery(ZU_Endpoint_Record *endpoint, Delivery &d) {
  if (d.message != nullptr) {
    const ZU_Status sized =
        ZU_Message_Output_Stream(d.message, nullptr, 0, 0, &d.stream_size, nullptr, d.secure, 0);
    if (sized != ZU_Status_SUCCESS) return sized;
    d.priority = ZU_Message_get_Priority(d.message, nullptr);
  } else {
    ZU_Message_Peek_Stream(d.stream, 0, d.stream_size, nullptr, nullptr, nullptr, &d.priority);
  }

  ZU_Status status = ZU_Status_SUCCESS;
  if (uint64_t{d.stream_size} + kEndpointEntryHeadSize > endpoint->element_size) {
    status = ZU_Status_TOO_BIG;
  } else if (d.message == nullptr) {
    // A stream from a stack is queued only when a message could read it.
    const StreamLayout layout = read_layout(d.stream, d.stream_size);
    if (!layout_fits_stream(layout, d.stream_size))
      status = ZU_Status_INVALID_PARAMETER;
    else if (layout.data_size > maximum_data_size(endpoint))
      status = ZU_Status_TOO_BIG;
  }
  // A refused delivery is counted at once; a queued one beside its count.
  if (status != ZU_Status_SUCCESS) note_delivery(endpoint, d);
  return status;
}

// Writes the entry (head and stream) into an element that the caller owns.
ZU_Status write_element(ZU_Endpoint_Record *endpoint, const Delivery &d, uint32_t number) {
  uint8_t *element = endpoint->element_memory + size_t{number} * endpoint->element_stride;
  uint32_t written = d.stream_size;
  if (d.message != nullptr) {
    const ZU_Status status = ZU_Message_Output_Stream(d.message, entry_stream(element), 0,
                                                      stream_capacity(endpoint), &written,
                                                      nullptr, d.secure, 0);
    if (status != ZU_Status_SUCCESS) return status;
  } else if (d.stream_size != 0) {
    std::memcpy(entry_stream(element), d.stream, d.stream_size);
  }
  EndpointEntryHead head{written, 0, 0};
  if (const zu_timestamp_routine stamp = endpoint_timestamp_routine(); stamp != nullptr)
    stamp(&head.receive_seconds, &head.receive_fraction);
  store_entry_head(element, head);
  return ZU_Status_SUCCESS;
}

// Reserves an element and writes the entry into it without the mutex; false
// (and nothing reserved) when no element is free now or the write failed,
// the failure being in `status`.
bool reserve_and_write(ZU_Endpoint_Record *endpoint, Delivery &d, ZU_Status *status) {
  if (!endpoint->free_elements.pop(&d.element)) return false;
  *status = write_element(endpoint, d, d.element);
  if (*status != ZU_Status_SUCCESS) {
    endpoint->free_elements.push(d.element);
    return false;
  }
  d.reserved = true;
  return true;
}

// The rest of a delivery, with the endpoint's mutex held: the element
// linked into the queue in priority order, the counts, and the callback.
DeliveryOutcome deliver_locked(ZU_Endpoint_Record *endpoint, Delivery &d) {
  DeliveryOutcome outcome;
  endpoint_take_arrivals(endpoint);
  if (endpoint->depth == 0 && endpoint->queue.used_list != nullptr) {
    remove_head(endpoint);
    lower_count(endpoint, 1);
  }
  if (!d.reserved) {
    // An element may have come back since: the queue is full only when none has.
    if (!endpoint->free_elements.pop(&d.element)) {
      endpoint_signal_trigger(endpoint, kEndpointTriggerFull);
      outcome.dropped = true;
      return outcome;
    }
    outcome.status = write_element(endpoint, d, d.element);
    if (outcome.status != ZU_Status_SUCCESS) {
      endpoint->free_elements.push(d.element);
      return outcome;
    }
    d.reserved = true;
  }
  buffer_pool_entry *entry = &endpoint->elements[d.element];
  buffer_pool_Queue(&endpoint->queue, entry, static_cast<uint32_t>(d.priority));
  raise_count(endpoint);

  if (endpoint->callback != nullptr) run_callback(endpoint, entry->buffer);
  return outcome;
}

// A callback installed while this thread delivered without the mutex: the
// delivery is handed to it as a locked one would have been. With the mutex
// held, after the arrivals were taken.
void run_late_callback(ZU_Endpoint_Record *endpoint, const buffer_pool_entry *delivered) {
  if (endpoint->callback == nullptr) return;
  if (endpoint->callback_remove != 0) {
    run_callback(endpoint, nullptr);
    return;
  }
  // A receive may have taken the entry meanwhile: then there is nothing to copy.
  for (const buffer_pool_entry *entry = endpoint->queue.used_list; entry != nullptr;
       entry = entry->next) {
    if (entry == delivered) {
      run_callback(endpoint, entry->buffer);
      return;
    }
  }
}

bool installed_callback(ZU_Endpoint_Record *endpoint, std::memory_order order) {
  return std::atomic_ref<ZU_Endpoint_Callback>(endpoint->callback).load(order) != nullptr;
}

// The delivery of an element already reserved and written, without the
// mutex (see the top of this file).
ZU_Status deliver_to_arrivals(ZU_Endpoint_Record *endpoint, const Delivery &d) {
  buffer_pool_entry *entry = &endpoint->elements[d.element];
  entry->key = static_cast<uint32_t>(d.priority);  // linked with this priority
  // The count and the push follow each other closely, and the statistics
  // come after them: a receiver that sees the count takes the line away.
  count_statistic(endpoint->statistics.messages_delivered);
  const uint32_t count = endpoint->count.fetch_add(1, std::memory_order_seq_cst) + 1;
  buffer_pool_entry *top = endpoint->arrivals.load(std::memory_order_relaxed);
  do {
    entry->next = top;
  } while (!endpoint->arrivals.compare_exchange_weak(top, entry, std::memory_order_release,
                                                     std::memory_order_relaxed));
  publish_raised_count(endpoint, count);
  raise_statistic(endpoint->statistics.largest_payload, payload_size(d));
  // Both seen after the count was raised: a waiter or a callback that came
  // before would be missed otherwise (each side counts itself in first).
  const bool late_callback = installed_callback(endpoint, std::memory_order_seq_cst);
  const bool waiter = endpoint->pend_waiters.load(std::memory_order_seq_cst) != 0;
  ZU_Status status = ZU_Status_SUCCESS;
  bool queued = true;
  if (late_callback || waiter) {
    if (port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS)
      return ZU_Status_PORT_ERROR;
    if (late_callback) {
      endpoint_take_arrivals(endpoint);
      run_late_callback(endpoint, entry);
    }
    // As a locked delivery does: never activated over an emptied queue.
    queued = endpoint->count.load(std::memory_order_relaxed) != 0;
    if (queued && waiter) endpoint->arrival_spin.note_ready();
    int deferred = -1;
    if (queued && port_pend_activate_deferring(endpoint->pend, &deferred) != port_Status_SUCCESS)
      status = ZU_Status_PORT_ERROR;
    const ZU_Status unlocked = port_failure_to_status(port_Mutex_Unlock(endpoint->mutex));
    port_pend_signal_deferred(deferred);
    if (status == ZU_Status_SUCCESS) status = unlocked;
  }
  if (queued) endpoint_signal_trigger(endpoint, kEndpointTriggerDelivered);
  return status;
}

void destroy_label_record(void *record) { ZU_Free(record); }

}  // namespace

void endpoint_publish_callback(ZU_Endpoint_Record *endpoint, ZU_Endpoint_Callback callback) {
  std::atomic_ref<ZU_Endpoint_Callback>(endpoint->callback).store(callback,
                                                                  std::memory_order_seq_cst);
}

void endpoint_take_arrivals(ZU_Endpoint_Record *endpoint) {
  if (endpoint->count.load(std::memory_order_acquire) == endpoint->queue.used_count) return;
  buffer_pool_entry *taken = endpoint->arrivals.exchange(nullptr, std::memory_order_acquire);
  // Counted above an empty queue: its sender is about to push (a receiver
  // that watched the count comes here right after the raise). Watched
  // without taking the line, which the push needs; yielded to only when the
  // sender seems to have been preempted.
  while (taken == nullptr && endpoint->queue.used_list == nullptr) {
    if (!spin_until(
            [&] { return endpoint->arrivals.load(std::memory_order_relaxed) != nullptr; },
            kPushWaitNs))
      io::yield_thread();
    taken = endpoint->arrivals.exchange(nullptr, std::memory_order_acquire);
  }
  buffer_pool_entry *in_order = nullptr;
  while (taken != nullptr) {
    buffer_pool_entry *next = taken->next;
    taken->next = in_order;
    in_order = taken;
    taken = next;
  }
  while (in_order != nullptr) {
    buffer_pool_entry *next = in_order->next;
    buffer_pool_Queue(&endpoint->queue, in_order, in_order->key);
    in_order = next;
  }
}

uint32_t endpoint_remove_all(ZU_Endpoint_Record *endpoint) {
  endpoint_take_arrivals(endpoint);
  uint32_t removed = 0;
  while (endpoint->queue.used_list != nullptr) {
    remove_head(endpoint);
    ++removed;
  }
  lower_count(endpoint, removed);
  return removed;
}

void *endpoint_look_at_head(buffer_pool *queue) {
  const buffer_pool_entry *first = queue->used_list;
  if (first == nullptr) return nullptr;
  // Lowering a higher priority to 256 would let later messages of priorities
  // between the two overtake the entry that was looked at.
  if (static_cast<int32_t>(first->key) > static_cast<int32_t>(kBufferPoolPeekKey))
    return first->buffer;
  return buffer_pool_Peek_First(queue);
}

zu_timestamp_routine endpoint_timestamp_routine() {
  return process_timestamp_routine.load(std::memory_order_acquire);
}

void endpoint_signal_trigger(ZU_Endpoint_Record *endpoint, uint32_t slot) {
  ZU_Event_Type event = endpoint->triggers[slot].load(std::memory_order_acquire);
  if (event != nullptr) ZU_Event_Signal(event);
}

void endpoint_clear_arrival_bits(ZU_Endpoint_Record *endpoint) {
  ZU_Event_Type event =
      endpoint->triggers[kEndpointTriggerDelivered].load(std::memory_order_acquire);
  if (!is_live(event)) return;
  ZU_Event_Flag_Type flag = nullptr;
  uint32_t mask = 0;
  {
    std::lock_guard guard(event->guard);
    flag = event->flag;
    mask = event->mask;
  }
  if (flag != nullptr && mask != 0) ZU_Event_Flag_Clear(flag, mask);
}

ZU_Status endpoint_initialise(ZU_Endpoint_Record *endpoint, ZU_Router_Type router,
                              uint32_t domain, uint32_t depth, uint32_t maximum_data_size,
                              uint32_t memory_attribute) {
  const uint64_t element_size = uint64_t{maximum_data_size} + kEndpointElementOverhead;
  if (element_size > UINT32_MAX) return ZU_Status_NO_MEMORY;
  endpoint->memory_attribute = memory_attribute;
  endpoint->domain = domain;
  endpoint->router = router;
  for (auto &trigger : endpoint->triggers) trigger.store(nullptr, std::memory_order_relaxed);
  endpoint->element_size = static_cast<uint32_t>(element_size);
  endpoint->depth = depth;
  endpoint->flags.store(kEndpointAutoDecrypt, std::memory_order_relaxed);
  endpoint->pend = nullptr;
  endpoint->elements = nullptr;
  endpoint->element_memory = nullptr;
  endpoint->element_stride = 0;
  endpoint->mutex = nullptr;
  endpoint->count.store(0, std::memory_order_relaxed);
  endpoint->arrivals.store(nullptr, std::memory_order_relaxed);
  endpoint->statistics = ZU_Endpoint_Statistics_Struct{};
  linked_list_Init(&endpoint->labels, &destroy_label_record);
  endpoint->callback = nullptr;
  endpoint->callback_message = nullptr;
  endpoint->callback_argument = nullptr;
  endpoint->callback_remove = 0;
  endpoint->override_routine.store(nullptr, std::memory_order_relaxed);
  endpoint->override_argument.store(nullptr, std::memory_order_relaxed);
  endpoint->override_version.store(0, std::memory_order_relaxed);
  endpoint->pend_waiters.store(0, std::memory_order_relaxed);
  endpoint->last_source.store(0, std::memory_order_relaxed);
  endpoint->discarded_entries = 0;

  const uint32_t elements = std::max(depth, 1u);
  if (buffer_pool_Create(&endpoint->queue, endpoint->element_size, elements,
                         &buffer_pool_Compare_Priority) != 0 ||
      !endpoint->free_elements.create(elements)) {
    buffer_pool_Destroy(&endpoint->queue);
    endpoint->free_elements.destroy();
    return ZU_Status_NO_MEMORY;
  }
  endpoint->elements = endpoint->queue.entries;
  endpoint->element_memory = endpoint->queue.buffer_memory;
  endpoint->element_stride = endpoint->queue.stride;
  // Every element starts free, in the ring (element 0 first).
  while (buffer_pool_entry *entry = buffer_pool_Pop_Free(&endpoint->queue))
    endpoint->free_elements.push(element_number(endpoint, entry));
  if (port_Pend_Configure(&endpoint->pend) != port_Status_SUCCESS) {
    buffer_pool_Destroy(&endpoint->queue);
    endpoint->free_elements.destroy();
    endpoint->pend = nullptr;
    return ZU_Status_PORT_ERROR;
  }
  if (port_Mutex_Create(&endpoint->mutex) != port_Status_SUCCESS) {
    port_Pend_Destroy(endpoint->pend);
    buffer_pool_Destroy(&endpoint->queue);
    endpoint->free_elements.destroy();
    endpoint->pend = nullptr;
    endpoint->mutex = nullptr;
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
}

ZU_Status endpoint_release_resources(ZU_Endpoint_Record *endpoint) {
  port_Pend_Abort_All(endpoint->pend);
  for (uint32_t waiting = endpoint->pend_waiters.load(std::memory_order_acquire); waiting != 0;
       waiting = endpoint->pend_waiters.load(std::memory_order_acquire)) {
    endpoint->pend_waiters.wait(waiting, std::memory_order_acquire);
  }
  // A delivery or dequeue still inside the mutex finishes first.
  if (port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) == port_Status_SUCCESS)
    port_Mutex_Unlock(endpoint->mutex);
  // A thread still waiting for the mutex would use everything below: then
  // nothing is freed (it leaks rather than dangles).
  if (port_Mutex_Delete(endpoint->mutex) != port_Status_SUCCESS) return ZU_Status_INVALID_STATE;
  endpoint->mutex = nullptr;
  linked_list_Destroy(&endpoint->labels);
  buffer_pool_Destroy(&endpoint->queue);
  endpoint->free_elements.destroy();
  endpoint->arrivals.store(nullptr, std::memory_order_relaxed);
  endpoint->count.store(0, std::memory_order_relaxed);
  port_Pend_Destroy(endpoint->pend);
  endpoint->pend = nullptr;
  return ZU_Status_SUCCESS;
}

bool endpoint_arrival_within_spin(const ZU_Endpoint_Record *endpoint, uint32_t budget_ns) {
  // Looked at every few pauses only: each look takes the line that the
  // sender raises the count in away from it.
  return spin_until(
      [&] {
        for (uint32_t pause = 0; pause < kPausesBetweenLooks; ++pause) cpu_relax();
        return endpoint->count.load(std::memory_order_acquire) != 0;
      },
      budget_ns, 1);
}

ZU_Status endpoint_pend_wait(ZU_Endpoint_Record *endpoint, uint32_t timeout_ms) {
  endpoint->pend_waiters.fetch_add(1, std::memory_order_seq_cst);
  // Counted in first: a sender that raised the count before that activates nothing.
  const port_Status result =
      endpoint->count.load(std::memory_order_seq_cst) != 0
          ? port_Status_SUCCESS
          : port_pend_wait_reading(endpoint->pend, timeout_ms,
                                   endpoint->last_source.load(std::memory_order_relaxed));
  if (endpoint->pend_waiters.fetch_sub(1, std::memory_order_acq_rel) == 1)
    endpoint->pend_waiters.notify_all();
  switch (result) {
    case port_Status_SUCCESS:
      return ZU_Status_SUCCESS;
    case port_Status_TIMEOUT:
      return ZU_Status_TIMEOUT;
    case port_Status_ABORTED:
      return ZU_Status_ABORTED;
    default:
      return ZU_Status_PORT_ERROR;
  }
}

void endpoint_set_override(ZU_Endpoint_Record *endpoint, ZU_Endpoint_Override routine,
                           void *argument) {
  // Writers take turns under the mutex; readers never block them.
  const bool locked = port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) == port_Status_SUCCESS;
  const uint32_t version = endpoint->override_version.load(std::memory_order_relaxed);
  endpoint->override_version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  endpoint->override_routine.store(routine, std::memory_order_relaxed);
  endpoint->override_argument.store(argument, std::memory_order_relaxed);
  endpoint->override_version.store(version + 2, std::memory_order_release);
  if (locked) port_Mutex_Unlock(endpoint->mutex);
}

ZU_Status Endpoint_Deliver(ZU_Endpoint_Type endpoint, ZU_Message_Type message, const void *stream,
                           uint32_t stream_size, uint32_t secure) {
  if (!is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  if (const OverrideSnapshot hook = read_override(endpoint); hook.routine != nullptr) {
    // A local send hands over the message alone: the override gets the size
    // of the stream it would be delivered as, not the 0 the router passes.
    if (message != nullptr && stream == nullptr &&
        ZU_Message_Output_Stream(message, nullptr, 0, 0, &stream_size, nullptr, secure, 0) !=
            ZU_Status_SUCCESS)
      stream_size = 0;
    hook.routine(endpoint, hook.argument, message, stream, stream_size, secure);
    return ZU_Status_SUCCESS;
  }
  if (message == nullptr && stream == nullptr) return ZU_Status_INVALID_PARAMETER;
  if (const uint64_t source = current_receive_source();
      source != endpoint->last_source.load(std::memory_order_relaxed))
    endpoint->last_source.store(source, std::memory_order_relaxed);
  Delivery d{message, static_cast<const uint8_t *>(stream), stream_size, secure};
  const ZU_Status prepared = prepare_delivery(endpoint, d);
  if (prepared != ZU_Status_SUCCESS) return prepared;
  // Keep-latest replaces the one element under the mutex.
  if (endpoint->depth != 0) {
    ZU_Status written = ZU_Status_SUCCESS;
    if (reserve_and_write(endpoint, d, &written)) {
      if (!installed_callback(endpoint, std::memory_order_acquire))
        return deliver_to_arrivals(endpoint, d);
    } else if (written != ZU_Status_SUCCESS) {
      note_delivery(endpoint, d);
      return written;
    }
  }
  note_delivery(endpoint, d);
  if (port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS) {
    if (d.reserved) endpoint->free_elements.push(d.element);
    return ZU_Status_PORT_ERROR;
  }

  DeliveryOutcome outcome = deliver_locked(endpoint, d);
  // Activated while the queue is still locked, so the pend is never left
  // activated over a queue that a receiver has meanwhile emptied; a callback
  // that took the message out leaves nothing to wake for.
  const bool waiting = outcome.status == ZU_Status_SUCCESS && !outcome.dropped &&
                       endpoint->count.load(std::memory_order_relaxed) != 0;
  if (waiting) endpoint->arrival_spin.note_ready();
  int deferred = -1;
  if (waiting && port_pend_activate_deferring(endpoint->pend, &deferred) != port_Status_SUCCESS)
    outcome.status = ZU_Status_PORT_ERROR;
  const ZU_Status unlocked = port_failure_to_status(port_Mutex_Unlock(endpoint->mutex));
  port_pend_signal_deferred(deferred);
  if (outcome.status == ZU_Status_SUCCESS) outcome.status = unlocked;
  if (waiting) endpoint_signal_trigger(endpoint, kEndpointTriggerDelivered);
  return outcome.status;
}

ZU_Status Endpoint_Dequeue(ZU_Endpoint_Type endpoint, ZU_Message_Type message, uint32_t remove,
                           uint32_t lock) {
  if (!is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  if (lock != 0 && port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;
  ZU_Status status = dequeue_locked(endpoint, message, remove != 0);
  if (lock != 0) {
    const ZU_Status unlocked = port_failure_to_status(port_Mutex_Unlock(endpoint->mutex));
    if (status == ZU_Status_SUCCESS) status = unlocked;
  }
  return status;
}

uint32_t Endpoint_Get_Domain(ZU_Endpoint_Type endpoint) {
  return is_live(endpoint) ? endpoint->domain : 0;
}

uint32_t endpoint_discarded_entries(ZU_Endpoint_Type endpoint) {
  if (!is_live(endpoint)) return 0;
  if (port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS) return 0;
  const uint32_t discarded = endpoint->discarded_entries;
  port_Mutex_Unlock(endpoint->mutex);
  return discarded;
}

}  // namespace qor_internal

extern "C" {

QOR_API zu_timestamp_routine ZU_Set_Timestamp_Function(zu_timestamp_routine routine) {
  qor_internal::process_timestamp_routine.store(routine, std::memory_order_release);
  return routine;
}

}  // extern "C"
