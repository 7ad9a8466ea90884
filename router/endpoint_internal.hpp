// The endpoint record, delivery into its queue and dequeue out of it, and the
// helpers the endpoint calls use to make and unmake a record's queue, pend
// and lock.
//
// Guards: the queue's list, the label list and the four callback fields
// are changed only while `mutex` is held. `count` is raised by senders
// without the mutex (before they put their element on `arrivals`) and
// lowered only under it; it and the statistics are read without it. The trigger slots
// and the flags are atomics that may be set at any time. The override pair is
// changed only through endpoint_set_override, which delivery reads without a
// lock. `domain`, `router`, `depth`, `element_size` and `memory_attribute`
// are fixed once the record is made.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/containers/buffers/buffer_pool.hpp"
#include "core/port/port_wait.hpp"
#include "router/slot_ring.hpp"
#include "qor/port.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_event.h"
#include "qor/zu_message.h"
#include "qor/zu_router_types.h"
#include "qor/zu_textbook.h"

namespace qor_internal {

// Trigger slots.
enum : uint32_t {
  kEndpointTriggerDelivered = 0,  // a message was queued
  kEndpointTriggerEmptied = 1,    // a dequeue left the queue empty
  kEndpointTriggerFull = 2,       // the queue was full: the message was dropped
  kEndpointTriggerCount = 3,
};

// Bits of the flags word.
enum : uint32_t {
  kEndpointAutoDecrypt = 1,
};

// Head of every queue element; the stream follows it. Elements are only
// 4-byte aligned in the newer edition, so the head is read and written by
// byte copies.
struct EndpointEntryHead {
  uint32_t stream_size;
  uint32_t receive_fraction;
  uint64_t receive_seconds;
};
static_assert(sizeof(EndpointEntryHead) == 16);
constexpr uint32_t kEndpointEntryHeadSize = sizeof(EndpointEntryHead);
// The longest that a receive which found the queue empty watches the count
// before it waits on the pend: a little longer than a delivery takes.
constexpr uint32_t kEndpointArrivalSpinNs = 4000;

// Element size = maximum data size + this: the entry head and a stream header.
constexpr uint32_t kEndpointElementOverhead = kEndpointEntryHeadSize + ZU_MESSAGE_STREAM_HEADER_SIZE;

// One record per label registered with a payload description routine.
struct EndpointLabelRecord {
  uint32_t label;
  union {
    ZU_Endpoint_Format_Routine kind0;
    ZU_Endpoint_Format_Routine_Ex kind1;
    ZU_Endpoint_Format_Routine_Ex2 kind2;
  } routine;
  uint32_t kind;  // 0, 1 or 2
};

}  // namespace qor_internal

struct ZU_Endpoint_Record {
  // Read by every delivery and receive, written seldom: apart from the lines
  // that the two sides write per message (below), so that reading them costs
  // no cache miss.
  uint32_t magic;
  uint32_t memory_attribute;  // for the label-record allocations
  uint32_t domain;            // 0..65535
  ZU_Router_Type router;
  std::atomic<ZU_Event_Type> triggers[qor_internal::kEndpointTriggerCount];
  uint32_t element_size;  // maximum data size + kEndpointElementOverhead
  uint32_t depth;         // 0: keep only the latest message
  std::atomic<uint32_t> flags;  // kEndpointAutoDecrypt
  port_Pend_Type pend;
  port_Mutex_Type mutex;  // recursive: a callback may call the endpoint again
  // The queue's entries and element memory (from `queue`), for senders: the
  // queue's own fields and the entries share lines that the receiver writes,
  // so a sender works an element's address out instead of reading it.
  qor_internal::buffer_pool_entry *elements;
  uint8_t *element_memory;
  size_t element_stride;
  linked_list labels;  // of EndpointLabelRecord, allocated with ZU_Allocate_Cleared
  // Also read without the mutex, atomically (endpoint_publish_callback).
  ZU_Endpoint_Callback callback;
  ZU_Message_Type callback_message;
  void *callback_argument;
  uint32_t callback_remove;
  // Read by delivery without the lock: a version word, odd while a change is
  // being written, keeps the routine and its argument a matching pair.
  std::atomic<ZU_Endpoint_Override> override_routine;
  std::atomic<void *> override_argument;
  std::atomic<uint32_t> override_version;

  char before_queue[qor_internal::kCacheLineSize];
  qor_internal::buffer_pool queue;  // max(depth, 1) elements, highest priority first
  // Entries taken out of the queue without reaching a caller: unreadable,
  // not openable by this endpoint's messages, or failing verification or
  // decryption. Guarded by `mutex`.
  uint32_t discarded_entries;
  // How long receivers watch the count before they wait, from how long their
  // recent waits took: a queue whose waits always outlast the watch (a
  // receiver of round trips over a network) is hardly watched, any other
  // for the whole of the longest watch (a failed watch costs a sleep and a
  // wake-up, many times longer). Senders note the time only when they
  // activate a waiting receiver.
  qor_internal::AdaptiveSpin arrival_spin{qor_internal::kEndpointArrivalSpinNs,
                                          qor_internal::kEndpointArrivalSpinNs};
  // The numbers of the elements that are not queued and not reserved by a
  // sender (see endpoint_queue.cpp); its cursors have lines of their own.
  qor_internal::SlotRing free_elements;

  // Written by both sides per message, on lines of their own.
  // The elements that senders have written and counted but that are not
  // yet linked into `queue`: a stack through the entries' `next`, the latest
  // first. The holder of the mutex takes it whole and links it in the order
  // it was given (endpoint_take_arrivals) before it looks at the queue. Next
  // to `count` and the statistics, which a delivery changes with it.
  std::atomic<qor_internal::buffer_pool_entry *> arrivals;
  // Entries in the queue: linked, on `arrivals`, or about to be put there.
  std::atomic<uint32_t> count;
  // Changed by 32-bit atomic operations (senders count before they take the
  // mutex), so that a reader through the statistics pointer never sees a
  // torn counter.
  ZU_Endpoint_Statistics_Struct statistics;
  // Threads inside endpoint_pend_wait; the record's pend is freed only after
  // they have all left it. A sender activates the pend only while one is
  // counted here, and a waiter counts itself in before it looks at `count`,
  // so that one of the two sees the other.
  std::atomic<uint32_t> pend_waiters;
  // The receive socket whose reading delivered the last message (a
  // receive-lending token, 0: none): a receiver about to sleep reads it.
  std::atomic<uint64_t> last_source;
  char after_counts[qor_internal::kCacheLineSize];
};

namespace qor_internal {

// Fills a new record (inside the registry's create initialiser): router,
// domain, auto-decrypt on, element size, depth, empty queue of max(depth, 1)
// elements in priority order, idle pend, mutex, no labels, no callback, no
// override, no triggers. 0; 1 when the queue cannot be made (a maximum data
// size that leaves no room for the element overhead included); 2 when the
// pend or the mutex cannot. On failure whatever was made is released again.
ZU_Status endpoint_initialise(ZU_Endpoint_Record *endpoint, ZU_Router_Type router,
                              uint32_t domain, uint32_t depth, uint32_t maximum_data_size,
                              uint32_t memory_attribute);

// Releases what endpoint_initialise made and the label records: aborts the
// threads waiting on the pend and waits until they have left it, waits for a
// holder of the mutex to let go, then frees the label records, the queue,
// the pend and the mutex. 0, or ZU_Status_INVALID_STATE when the port layer
// refused to delete the mutex (it is then left allocated). Not for the
// endpoint's own callback or override, which run inside a delivery.
ZU_Status endpoint_release_resources(ZU_Endpoint_Record *endpoint);

// Watches the count for up to `budget_ns` before a receive waits on the pend:
// true when it rose. A streaming receiver that finds its queue empty
// between two messages thus takes the next one without counting itself in
// as a waiter, and its sender has no pend to activate.
bool endpoint_arrival_within_spin(const ZU_Endpoint_Record *endpoint, uint32_t budget_ns);

// Waits on the endpoint's pend, counted as a waiter: 0 when activated, 14 on
// timeout, 10 when aborted, 2 for another port failure.
ZU_Status endpoint_pend_wait(ZU_Endpoint_Record *endpoint, uint32_t timeout_ms);

// Installs (or, with a null routine, removes) the override pair.
void endpoint_set_override(ZU_Endpoint_Record *endpoint, ZU_Endpoint_Override routine,
                           void *argument);

// Signals the event in a trigger slot, when one is set there.
void endpoint_signal_trigger(ZU_Endpoint_Record *endpoint, uint32_t slot);
// Clears the notification bits of the delivered-trigger event in that
// event's flag, so that a waiter on the flag does not see a stale arrival.
void endpoint_clear_arrival_bits(ZU_Endpoint_Record *endpoint);

// The head entry's buffer, marked as looked at so that it stays first: a
// head of priority 256 or less is held at 256 (buffer_pool_Peek_First); one
// above keeps its own priority, so that no later message of lower priority
// overtakes it. Null for an empty queue. Called with the mutex held.
void *endpoint_look_at_head(buffer_pool *queue);

// Removes every entry (their elements go back to the free ring) and sets
// the count to 0; the number removed. Called with the mutex held.
uint32_t endpoint_remove_all(ZU_Endpoint_Record *endpoint);

// Installs the callback routine (the other callback fields first), with the
// mutex held. Senders that deliver without the mutex read the routine.
void endpoint_publish_callback(ZU_Endpoint_Record *endpoint, ZU_Endpoint_Callback callback);

// Links the counted arrivals into the queue in priority order. Called with
// the mutex held, before the queue's list is looked at.
void endpoint_take_arrivals(ZU_Endpoint_Record *endpoint);

// The process's timestamp routine, or null.
zu_timestamp_routine endpoint_timestamp_routine();

// Delivery into the queue, on the sending thread: from a message (its stream
// written with the given secure argument) or from a stream given with its
// size. 0 (also when a full queue dropped the message), 2 for a lock
// failure, 5 when neither a message nor a stream is given or the stream is
// shorter than its own header says, 8 for a stream that does not fit a queue
// element (or an encrypted stream whose clear data is larger than the
// endpoint's maximum data size), 33 for a bad endpoint, or the message's
// stream-writing status. A callback installed on the endpoint runs before
// the return, on this thread, with the mutex held.
ZU_Status Endpoint_Deliver(ZU_Endpoint_Type endpoint, ZU_Message_Type message, const void *stream,
                           uint32_t stream_size, uint32_t secure);

// Takes the head entry into the message. With `remove` set the entry leaves
// the queue (never at depth 0); with `lock` set the call takes the
// endpoint's mutex itself, else the caller holds it.
//
// An entry that this message cannot read but a larger one could (8) stays
// queued, and the read's status is returned. An entry that no message of
// this endpoint could read, because of the message's security state (57: no
// encryptor for an encrypted payload) or because the entry is not laid out as
// its header says, is reported once and removed (as `remove` says), so that
// it never holds the head of the queue. Once read, the entry is removed
// whatever follows: a verify, decrypt or conversion failure is reported with
// the message filled, since the same entry would fail the same way again.
// Entries removed without reaching the caller are counted
// (endpoint_discarded_entries).
// 0; 6 for an empty queue; the read, verify (57, 58, 59) or decrypt status;
// with auto-decrypt off 60 for a signed and 61 for an encrypted message;
// 27 when the payload description could not be applied to the whole
// payload; 2 for a lock failure; 33 for a bad endpoint.
ZU_Status Endpoint_Dequeue(ZU_Endpoint_Type endpoint, ZU_Message_Type message, uint32_t remove,
                           uint32_t lock);

// The endpoint's domain; 0 for a bad handle.
uint32_t Endpoint_Get_Domain(ZU_Endpoint_Type endpoint);

// Entries removed from the queue without reaching a caller (see
// Endpoint_Dequeue); 0 for a bad handle.
uint32_t endpoint_discarded_entries(ZU_Endpoint_Type endpoint);
// ---- for the application interfaces that connect triggers themselves ----

// The event in a trigger slot (null for none, a bad handle or slot).
ZU_Event_Type endpoint_trigger_event(ZU_Endpoint_Type endpoint, uint32_t slot);
// Puts `replacement` (may be null) into the trigger slot when the slot holds
// `expected`, and then waits until no other thread's delivery into the
// endpoint can still be signalling `expected` (the emptied and full triggers
// are signalled under the endpoint's mutex, the delivered trigger inside the
// delivery). True when `expected` is no longer signalled through this
// endpoint and may be deleted: also for a dead endpoint. False for a slot
// above 2, and when the calling thread itself delivers into the endpoint or
// runs one of its calls (it cannot wait for itself): `expected` must then be
// kept.
bool endpoint_exchange_trigger(ZU_Endpoint_Type endpoint, uint32_t slot, ZU_Event_Type expected,
                               ZU_Event_Type replacement);
// The same unconditionally: puts `replacement` into the slot and writes the
// event that was there (or null) to *previous, which may be deleted when
// *quiet is true. 0; 33 for a dead endpoint, 5 for a slot above 2, 2 for a
// lock failure (nothing changed then).
ZU_Status endpoint_swap_trigger(ZU_Endpoint_Type endpoint, uint32_t slot,
                                ZU_Event_Type replacement, ZU_Event_Type *previous, bool *quiet);
// Entries in the queue and the queue depth, read under the endpoint's
// mutex. 33 for a bad handle, 2 for a lock failure.
ZU_Status endpoint_queue_fill(ZU_Endpoint_Type endpoint, uint32_t *count, uint32_t *depth);

}  // namespace qor_internal
