// The endpoint calls an application makes: creation and deletion, label
// registration, sending, receiving, waiting, peeking, emptying, aborting, and
// the trigger, callback and override settings. The record, delivery into
// the queue and dequeue are in endpoint_queue.cpp.
//
// Lifetime: a named endpoint is shared through the registry. Creation and
// deletion take one process-wide lifecycle lock, under which every endpoint
// counts its holders, so that exactly the last delete removes the endpoint
// from its router and frees it, and a create that attaches to an endpoint
// whose last holder is deleting it waits and makes a new one. The last delete
// runs its waits outside every lock: the endpoint leaves the database and
// every delivery that already had it ends; then its handle is cleared, and
// every call still inside it ends (waiting receivers are aborted); only then
// does the registry free the record. Every call holds the endpoint (see
// router_internal.hpp) for its duration, so none runs on a freed endpoint.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/objects/object.hpp"
#include "core/port/port_wait.hpp"
#include "qor/data_interchange.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_log.h"
#include "qor/zu_router.h"
#include "router/endpoint_internal.hpp"
#include "router/router_internal.hpp"

namespace qor_internal {
namespace {

// The registry object behind every endpoint handle made here.
struct EndpointObject : ZU_Endpoint_Record {
  uint32_t holders;  // references handed out; under lifecycle().guard
  bool closing;      // the last holder is deleting it; under lifecycle().guard
};

// A label registered with a payload description routine, per domain. The
// queue's conversion reads the leading EndpointLabelRecord.
struct DomainLabelRecord {
  EndpointLabelRecord record;
  uint32_t domain;
};

// The endpoints' lifecycle lock and the signal that a last delete ended.
// Made on first use and never destroyed, so that a create or delete from a
// static constructor or destructor of the application finds them whatever
// the order in which the process runs those.
struct Lifecycle {
  std::mutex guard;
  std::condition_variable closing_finished;
  uint64_t closings_finished = 0;  // under guard
};
Lifecycle &lifecycle() {
  static Lifecycle *instance = new Lifecycle;
  return *instance;
}

EndpointObject *object_of(ZU_Endpoint_Type endpoint) { return static_cast<EndpointObject *>(endpoint); }

// Keeps the endpoint for the duration of one call: the hold is published
// before the handle is checked, so a delete either waits for this call or
// this call finds the handle cleared.
class EndpointCall {
 public:
  explicit EndpointCall(ZU_Endpoint_Type endpoint)
      : hold_(endpoint, HoldKind::kEndpointCall),
        status_(!hold_.ok()            ? ZU_Status_NOT_ALLOWED
                : is_live(endpoint)    ? ZU_Status_SUCCESS
                                       : ZU_Status_INVALID_HANDLE) {}
  ZU_Status status() const { return status_; }

 private:
  ObjectHold hold_;
  ZU_Status status_;
};

void abort_waiters(const void *endpoint) {
  port_Pend_Abort_All(static_cast<const ZU_Endpoint_Record *>(endpoint)->pend);
}

struct EndpointTeardown {
  ZU_Status operator()(EndpointObject *endpoint) const {
    return endpoint_release_resources(endpoint);
  }
};

ZU_Status lock_endpoint(ZU_Endpoint_Record *endpoint) {
  return port_Mutex_Lock(endpoint->mutex, QOR_WAIT_FOREVER) == port_Status_SUCCESS
             ? ZU_Status_SUCCESS
             : ZU_Status_PORT_ERROR;
}
ZU_Status unlock_endpoint(ZU_Endpoint_Record *endpoint) {
  return port_Mutex_Unlock(endpoint->mutex) == port_Status_SUCCESS ? ZU_Status_SUCCESS
                                                                    : ZU_Status_PORT_ERROR;
}

ZU_Endpoint_Type create_endpoint(const char *name, uint32_t type, ZU_Router_Type router,
                                 uint32_t domain, uint32_t sizing_a, uint32_t depth,
                                 uint32_t sizing_b, uint32_t maximum_data_size,
                                 uint32_t memory_attribute, ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  // The type and the two sizing words take part in these tests only.
  if (type > 2 || (sizing_a == 0 && depth == 0 && sizing_b == 0 && maximum_data_size == 0) ||
      domain > 0xFFFF) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  ZU_Router_Type owner = router != nullptr ? router : ZU_Router_Get_Default();
  std::unique_lock lock(lifecycle().guard);
  for (;;) {
    bool made = false;
    ZU_Status created = ZU_Status_SUCCESS;
    EndpointObject *endpoint = create_object<EndpointObject>(
        name, ZU_Object_ENDPOINT, memory_attribute, &created, [&](EndpointObject *fresh) {
          made = true;
          fresh->holders = 1;
          fresh->closing = false;
          return endpoint_initialise(fresh, owner, domain, depth, maximum_data_size,
                                     memory_attribute);
        });
    if (endpoint == nullptr) {
      set_status(status, created);
      return nullptr;
    }
    if (made) {
      // A failure is logged by the router; the endpoint exists all the same.
      ZU_Router_Register_Endpoint(owner, endpoint, 0);
      return endpoint;
    }
    if (!endpoint->closing) {
      ++endpoint->holders;
      return endpoint;
    }
    // Its last holder is deleting it: give the reference back, wait until it
    // is gone, and make a new endpoint under the name.
    release_object(endpoint, EndpointTeardown{});
    const uint64_t seen = lifecycle().closings_finished;
    lifecycle().closing_finished.wait(
        lock, [&] { return lifecycle().closings_finished != seen; });
  }
}

// The last holder's delete: out of the router, waiters aborted, deliveries in
// progress ended, then the record freed.
ZU_Status close_endpoint(EndpointObject *endpoint, std::unique_lock<std::mutex> &lock) {
  endpoint->closing = true;
  lock.unlock();
  ZU_Router_Type router = endpoint->router;
  // Out of the router: no route finds the endpoint any more, and deliveries
  // that already had it end before ZU_Router_Delete_Endpoint returns.
  ZU_Router_Deregister_Endpoint(router, endpoint);
  ZU_Router_Delete_Endpoint(router, endpoint);
  // No new call gets past the handle check; calls in progress end, and
  // receivers waiting for a message are aborted (10) until they have.
  mark_dead(endpoint);
  wait_until_released(endpoint, HoldsToWaitFor::kAll, &abort_waiters);
  lock.lock();
  endpoint->holders = 0;
  const ZU_Status released = release_object(endpoint, EndpointTeardown{});
  ++lifecycle().closings_finished;
  lifecycle().closing_finished.notify_all();
  return released;
}

data_interchange_Format_Packet *describe(uint32_t kind, const void *routine, uint32_t label) {
  data_interchange_Format_Packet *packet = nullptr;
  switch (kind) {
    case 0:
      reinterpret_cast<ZU_Endpoint_Format_Routine>(const_cast<void *>(routine))(&packet);
      break;
    case 1:
      reinterpret_cast<ZU_Endpoint_Format_Routine_Ex>(const_cast<void *>(routine))(label, &packet);
      break;
    default:
      packet = reinterpret_cast<ZU_Endpoint_Format_Routine_Ex2>(const_cast<void *>(routine))(label);
      break;
  }
  return packet;
}

// The label list element holding (label, domain), and the one before it.
linked_list_element *find_label(ZU_Endpoint_Record *endpoint, uint32_t label, uint32_t domain,
                                linked_list_element **previous) {
  linked_list_element *before = nullptr;
  for (linked_list_element *element = endpoint->labels.head; element != nullptr;
       before = element, element = element->next) {
    const auto *entry = static_cast<const DomainLabelRecord *>(element->data);
    if (entry->record.label == label && entry->domain == domain) {
      if (previous != nullptr) *previous = before;
      return element;
    }
  }
  return nullptr;
}

ZU_Status register_label(ZU_Endpoint_Type endpoint, uint32_t label, uint32_t domain,
                         uint32_t kind, const void *routine) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (domain > 0xFFFF) return ZU_Status_INVALID_PARAMETER;
  ZU_Status status = ZU_Status_SUCCESS;
  if (routine != nullptr) {
    if (kind > 2) return ZU_Status_PORT_ERROR;
    if (data_interchange_Test_Size(describe(kind, routine, label)) != 1) {
      ZU_Log(1, "ERROR: ZU_Endpoint_Register - data interchange packet invalid\n");
      ZU_Log(1, "\t\tin message label 0x%x\n", label);
      status = ZU_Status_INVALID_FORMAT_PACKET;
    }
    if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
    if (find_label(endpoint, label, domain, nullptr) != nullptr) {
      unlock_endpoint(endpoint);
      return status;
    }
    auto *entry = static_cast<DomainLabelRecord *>(
        ZU_Allocate_Cleared(sizeof(DomainLabelRecord), endpoint->memory_attribute));
    // Without memory the label goes without its record: it is registered
    // with the router but its payloads are not converted.
    if (entry != nullptr) {
      entry->record.label = label;
      entry->record.kind = kind;
      entry->domain = domain;
      switch (kind) {
        case 0:
          entry->record.routine.kind0 =
              reinterpret_cast<ZU_Endpoint_Format_Routine>(const_cast<void *>(routine));
          break;
        case 1:
          entry->record.routine.kind1 =
              reinterpret_cast<ZU_Endpoint_Format_Routine_Ex>(const_cast<void *>(routine));
          break;
        default:
          entry->record.routine.kind2 =
              reinterpret_cast<ZU_Endpoint_Format_Routine_Ex2>(const_cast<void *>(routine));
          break;
      }
      if (linked_list_Insert_Next(&endpoint->labels, nullptr, entry) != 0) ZU_Free(entry);
    }
    unlock_endpoint(endpoint);
  }
  const ZU_Status registered = ZU_Router_Register_Label(endpoint->router, endpoint, label, domain);
  if (registered != ZU_Status_SUCCESS) {
    ZU_Log(2, "ERROR: ZU_Endpoint_Register - labeled message router register local error\n");
    status = registered;
  }
  return status;
}

ZU_Status deregister_label(ZU_Endpoint_Type endpoint, uint32_t label, uint32_t domain) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (domain > 0xFFFF) return ZU_Status_INVALID_PARAMETER;
  if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  linked_list_element *previous = nullptr;
  if (find_label(endpoint, label, domain, &previous) != nullptr) {
    void *removed = nullptr;
    if (linked_list_Remove_Next(&endpoint->labels, previous, &removed) == 0) ZU_Free(removed);
  }
  unlock_endpoint(endpoint);
  const ZU_Status deregistered =
      ZU_Router_Deregister_Label(endpoint->router, endpoint, label, domain);
  if (deregistered != ZU_Status_SUCCESS) {
    ZU_Log(2, "ERROR: ZU_Endpoint_Deregister - labeled message router deregister local error\n");
  }
  return deregistered;
}

ZU_Status send_labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type message, uint32_t qos,
                       ZU_Endpoint_Type excluded) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (const zu_timestamp_routine stamp = endpoint_timestamp_routine();
      stamp != nullptr && is_live(message)) {
    uint64_t seconds = 0;
    uint32_t fraction = 0;
    stamp(&seconds, &fraction);
    ZU_Message_set_Transmit_Timestamp(message, static_cast<uint32_t>(seconds),
                                      static_cast<uint32_t>(seconds >> 32), fraction);
  }
  return ZU_Router_Send(endpoint->router, message, qos, excluded);
}

// A receive's time limit (QOR_WAIT_FOREVER: none), in whole milliseconds.
class ReceiveDeadline {
 public:
  explicit ReceiveDeadline(uint32_t timeout_ms)
      : timeout_ms_(timeout_ms),
        until_ns_(timeout_ms == QOR_WAIT_FOREVER ? 0 : now_ns() + uint64_t{timeout_ms} * 1000000) {}
  uint32_t remaining_ms() const {
    if (timeout_ms_ == QOR_WAIT_FOREVER) return QOR_WAIT_FOREVER;
    const uint64_t now = now_ns();
    if (now >= until_ns_) return 0;
    // Rounded up: a wait never ends before the limit.
    return static_cast<uint32_t>((until_ns_ - now + 999999) / 1000000);
  }
  bool passed() const { return remaining_ms() == 0; }

 private:
  static uint64_t now_ns() { return monotonic_ns(); }
  uint32_t timeout_ms_;
  uint64_t until_ns_;
};

// The count, read without the endpoint's lock (deliveries and dequeues
// change it under the lock).
ZU_Status queued_count(ZU_Endpoint_Record *endpoint, uint32_t *count) {
  *count = endpoint->count.load(std::memory_order_acquire);
  return ZU_Status_SUCCESS;
}

ZU_Status receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message, uint32_t timeout_ms) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (message == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (timeout_ms == 0) return Endpoint_Dequeue(endpoint, *message, 1, 1);
  const ReceiveDeadline deadline(timeout_ms);
  for (;;) {
    uint32_t count = 0;
    const ZU_Status read = queued_count(endpoint, &count);
    if (read != ZU_Status_SUCCESS) return read;
    if (count == 0) {
      AdaptiveSpin::Watch watch(endpoint->arrival_spin);
      if (!endpoint_arrival_within_spin(endpoint, watch.budget_ns())) {
        const ZU_Status waited = endpoint_pend_wait(endpoint, deadline.remaining_ms());
        if (waited != ZU_Status_SUCCESS) return waited;
      }
      watch.satisfied();
    }
    const ZU_Status status = Endpoint_Dequeue(endpoint, *message, 1, 1);
    // Another receive of this endpoint took the message first: the wait
    // goes on for the rest of its time.
    if (status != ZU_Status_EMPTY) return status;
    if (deadline.passed()) return ZU_Status_TIMEOUT;
  }
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Endpoint_Type ZU_Endpoint_Create_Dynamic_With_Domain(
    const char *name, uint32_t type, ZU_Router_Type router, uint32_t domain, uint32_t sizing_a,
    uint32_t depth, uint32_t sizing_b, uint32_t maximum_data_size, uint32_t memory_attribute,
    ZU_Status *status) {
  return create_endpoint(name, type, router, domain, sizing_a, depth, sizing_b, maximum_data_size,
                         memory_attribute, status);
}

QOR_API ZU_Endpoint_Type ZU_Endpoint_Create_Dynamic(const char *name, uint32_t type,
                                                    uint32_t sizing_a, uint32_t depth,
                                                    uint32_t sizing_b, uint32_t maximum_data_size,
                                                    uint32_t memory_attribute, ZU_Status *status) {
  return create_endpoint(name, type, nullptr, 0, sizing_a, depth, sizing_b, maximum_data_size,
                         memory_attribute, status);
}

QOR_API ZU_Status ZU_Endpoint_Delete(ZU_Endpoint_Type endpoint) {
  if (!is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  EndpointObject *object = object_of(endpoint);
  std::unique_lock lock(lifecycle().guard);
  if (!is_live(endpoint) || object->closing || object->holders == 0)
    return ZU_Status_INVALID_HANDLE;
  if (object->holders > 1) {
    // Other holders keep the endpoint, its labels and its traffic.
    --object->holders;
    return release_object(object, EndpointTeardown{});
  }
  // From the endpoint's own callback or override: after that delivery.
  if (defer_delete_while_held(endpoint)) return ZU_Status_SUCCESS;
  return close_endpoint(object, lock);
}

QOR_API ZU_Status ZU_Endpoint_Register(ZU_Endpoint_Type endpoint, uint32_t label,
                                       ZU_Endpoint_Format_Routine routine) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  return register_label(endpoint, label, endpoint->domain, 0,
                        reinterpret_cast<const void *>(routine));
}

QOR_API ZU_Status ZU_Endpoint_Register_Ex(ZU_Endpoint_Type endpoint, uint32_t label,
                                          ZU_Endpoint_Format_Routine_Ex routine) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  return register_label(endpoint, label, endpoint->domain, 1,
                        reinterpret_cast<const void *>(routine));
}

QOR_API ZU_Status ZU_Endpoint_Register_Ex2(ZU_Endpoint_Type endpoint, uint32_t label,
                                           ZU_Endpoint_Format_Routine_Ex2 routine) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  return register_label(endpoint, label, endpoint->domain, 2,
                        reinterpret_cast<const void *>(routine));
}

QOR_API ZU_Status ZU_Endpoint_Register_With_Domain(ZU_Endpoint_Type endpoint, uint32_t label,
                                                   uint32_t domain,
                                                   ZU_Endpoint_Format_Routine routine) {
  return register_label(endpoint, label, domain, 0, reinterpret_cast<const void *>(routine));
}

QOR_API ZU_Status ZU_Endpoint_Register_With_Domain_Ex(ZU_Endpoint_Type endpoint, uint32_t label,
                                                      uint32_t domain,
                                                      ZU_Endpoint_Format_Routine_Ex routine) {
  return register_label(endpoint, label, domain, 1, reinterpret_cast<const void *>(routine));
}

QOR_API ZU_Status ZU_Endpoint_Register_With_Domain_Ex2(ZU_Endpoint_Type endpoint, uint32_t label,
                                                       uint32_t domain,
                                                       ZU_Endpoint_Format_Routine_Ex2 routine) {
  return register_label(endpoint, label, domain, 2, reinterpret_cast<const void *>(routine));
}

QOR_API ZU_Status ZU_Endpoint_Deregister(ZU_Endpoint_Type endpoint, uint32_t label) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  return deregister_label(endpoint, label, endpoint->domain);
}

QOR_API ZU_Status ZU_Endpoint_Deregister_Ex(ZU_Endpoint_Type endpoint, uint32_t label,
                                            uint32_t domain) {
  return deregister_label(endpoint, label, domain);
}

#if QOR_OLDER_EDITION
QOR_API ZU_Status ZU_Endpoint_Send_Labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                           uint32_t qos, uint32_t /*reserved*/) {
  return send_labeled(endpoint, message, qos, nullptr);
}
QOR_API ZU_Status ZU_Endpoint_Send_Labeled_Exclusive(ZU_Endpoint_Type endpoint,
                                                     ZU_Message_Type message, uint32_t qos,
                                                     uint32_t /*reserved*/) {
  return send_labeled(endpoint, message, qos, endpoint);
}
QOR_API ZU_Status ZU_Endpoint_Receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message,
                                      uint32_t /*reserved*/, uint32_t timeout_ms) {
  return receive(endpoint, message, timeout_ms);
}
#else
QOR_API ZU_Status ZU_Endpoint_Send_Labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                           uint32_t qos) {
  return send_labeled(endpoint, message, qos, nullptr);
}
QOR_API ZU_Status ZU_Endpoint_Send_Labeled_Exclusive(ZU_Endpoint_Type endpoint,
                                                     ZU_Message_Type message, uint32_t qos) {
  return send_labeled(endpoint, message, qos, endpoint);
}
QOR_API ZU_Status ZU_Endpoint_Receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message,
                                      uint32_t timeout_ms) {
  return receive(endpoint, message, timeout_ms);
}
#endif

QOR_API ZU_Status ZU_Endpoint_Wait(ZU_Endpoint_Type endpoint, uint32_t timeout_ms) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  uint32_t count = 0;
  const ZU_Status read = queued_count(endpoint, &count);
  if (read != ZU_Status_SUCCESS) return read;
  if (count != 0) return ZU_Status_SUCCESS;
  if (timeout_ms == 0) return ZU_Status_EMPTY;
  return endpoint_pend_wait(endpoint, timeout_ms);
}

QOR_API ZU_Status ZU_Endpoint_Peek(ZU_Endpoint_Type endpoint, uint32_t *label,
                                   uint32_t *data_size, int32_t *priority) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  endpoint_take_arrivals(endpoint);
  const auto *element =
      endpoint->count.load(std::memory_order_relaxed) != 0
          ? static_cast<const uint8_t *>(endpoint_look_at_head(&endpoint->queue))
                           : nullptr;
  ZU_Status status = ZU_Status_SUCCESS;
  if (element == nullptr) {
    if (label != nullptr) *label = 0;
    if (data_size != nullptr) *data_size = 0;
    if (priority != nullptr) *priority = 0;
    endpoint_clear_arrival_bits(endpoint);
    status = ZU_Status_EMPTY;
  } else {
    EndpointEntryHead head;
    std::memcpy(&head, element, sizeof head);
    // Never read past the element, whatever its head says.
    const uint32_t stream_size =
        std::min(head.stream_size, endpoint->element_size - kEndpointEntryHeadSize);
    ZU_Message_Peek_Stream(element + kEndpointEntryHeadSize, 0, stream_size, label, nullptr,
                           data_size, priority);
  }
  const ZU_Status unlocked = unlock_endpoint(endpoint);
  return status != ZU_Status_SUCCESS ? status : unlocked;
}

QOR_API ZU_Status ZU_Endpoint_Empty(ZU_Endpoint_Type endpoint) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  endpoint_remove_all(endpoint);
  port_Pend_Reset(endpoint->pend);
  // Under the mutex, as a dequeue that empties the queue signals it, so that
  // a trigger replaced under the mutex is no longer signalled afterwards.
  endpoint_signal_trigger(endpoint, kEndpointTriggerEmptied);
  return unlock_endpoint(endpoint);
}

QOR_API ZU_Status ZU_Endpoint_Abort(ZU_Endpoint_Type endpoint) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  return status_from_port(port_Pend_Abort_All(endpoint->pend));
}

QOR_API ZU_Status ZU_Endpoint_Release(ZU_Endpoint_Type endpoint) {
  return ZU_Endpoint_Abort(endpoint);
}

}  // extern "C"

namespace qor_internal {

ZU_Event_Type endpoint_trigger_event(ZU_Endpoint_Type endpoint, uint32_t slot) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS || slot >= kEndpointTriggerCount) return nullptr;
  return endpoint->triggers[slot].load(std::memory_order_acquire);
}

namespace {

// Changes a trigger slot under the endpoint's mutex (`change` gets the
// slot), then waits for the deliveries in progress on other threads: 0 and
// *quiet true when that wait was made; 33 for a dead endpoint.
template <class Change>
ZU_Status change_trigger(ZU_Endpoint_Type endpoint, uint32_t slot, bool *quiet, Change change) {
  *quiet = false;
  if (slot >= kEndpointTriggerCount) return ZU_Status_INVALID_PARAMETER;
  const bool own = held_by_this_thread(endpoint);
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  change(endpoint->triggers[slot]);
  unlock_endpoint(endpoint);
  if (own) return ZU_Status_SUCCESS;
  wait_until_released(endpoint, HoldsToWaitFor::kDeliveriesAndRoutes);
  *quiet = true;
  return ZU_Status_SUCCESS;
}

}  // namespace

bool endpoint_exchange_trigger(ZU_Endpoint_Type endpoint, uint32_t slot, ZU_Event_Type expected,
                               ZU_Event_Type replacement) {
  bool quiet = false;
  const ZU_Status changed =
      change_trigger(endpoint, slot, &quiet, [&](std::atomic<ZU_Event_Type> &trigger) {
        ZU_Event_Type seen = expected;
        trigger.compare_exchange_strong(seen, replacement, std::memory_order_acq_rel);
      });
  // A dead endpoint signals nothing any more.
  return changed == ZU_Status_INVALID_HANDLE || (changed == ZU_Status_SUCCESS && quiet);
}

ZU_Status endpoint_swap_trigger(ZU_Endpoint_Type endpoint, uint32_t slot,
                                ZU_Event_Type replacement, ZU_Event_Type *previous, bool *quiet) {
  *previous = nullptr;
  return change_trigger(endpoint, slot, quiet, [&](std::atomic<ZU_Event_Type> &trigger) {
    *previous = trigger.exchange(replacement, std::memory_order_acq_rel);
  });
}

ZU_Status endpoint_queue_fill(ZU_Endpoint_Type endpoint, uint32_t *count, uint32_t *depth) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  if (count != nullptr) *count = endpoint->count.load(std::memory_order_relaxed);
  if (depth != nullptr) *depth = endpoint->depth;
  return unlock_endpoint(endpoint);
}

}  // namespace qor_internal

extern "C" {

QOR_API ZU_Status ZU_Endpoint_Associate(ZU_Endpoint_Type endpoint, ZU_Event_Type event,
                                        uint32_t trigger) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (trigger >= kEndpointTriggerCount) return ZU_Status_INVALID_PARAMETER;
  if (event != nullptr && !is_live(event)) return ZU_Status_INVALID_HANDLE;
  endpoint->triggers[trigger].store(event, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Endpoint_Set_Callback(ZU_Endpoint_Type endpoint,
                                           ZU_Endpoint_Callback callback,
                                           ZU_Message_Type callback_message, void *argument,
                                           uint32_t remove) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  // A callback that deletes its endpoint during the drain below has the
  // delete carried out when this call ends: the call holds the endpoint.
  if (lock_endpoint(endpoint) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  endpoint->callback_message = callback_message;
  endpoint->callback_argument = argument;
  endpoint->callback_remove = remove;
  // Senders that deliver without the mutex look at the routine after they
  // counted their message, and the drain below looks at the count after it.
  endpoint_publish_callback(endpoint, callback);
  ZU_Status status = ZU_Status_SUCCESS;
  if (callback != nullptr && remove != 0) {
    // At most the messages queued now: a depth-0 endpoint never gives its
    // latest message up, and a callback may send to its own label.
    for (uint32_t queued = endpoint->count.load(std::memory_order_seq_cst);
         queued != 0 && endpoint->count.load(std::memory_order_relaxed) != 0; --queued) {
      status = Endpoint_Dequeue(endpoint, callback_message, 1, 0);
      if (status != ZU_Status_SUCCESS) break;
      callback(callback_message, argument);
    }
  }
  const ZU_Status unlocked = unlock_endpoint(endpoint);
  return status != ZU_Status_SUCCESS ? status : unlocked;
}

QOR_API ZU_Status ZU_Endpoint_Set_Override(ZU_Endpoint_Type endpoint,
                                           ZU_Endpoint_Override routine, void *argument) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  endpoint_set_override(endpoint, routine, argument);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Endpoint_Auto_Decrypt(ZU_Endpoint_Type endpoint, uint32_t on) {
  EndpointCall call(endpoint);
  if (call.status() != ZU_Status_SUCCESS) return call.status();
  if (on != 0)
    endpoint->flags.fetch_or(kEndpointAutoDecrypt, std::memory_order_acq_rel);
  else
    endpoint->flags.fetch_and(~uint32_t{kEndpointAutoDecrypt}, std::memory_order_acq_rel);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Endpoint_Statistics_Struct *ZU_Endpoint_Get_Statistics(ZU_Endpoint_Type endpoint) {
  if (!is_live(endpoint)) return nullptr;
  return &endpoint->statistics;
}

}  // extern "C"
