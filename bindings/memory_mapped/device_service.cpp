// The memory-mapped device service: an endpoint whose messages write to and
// read from the devices of a table of entries.
//
// Ownership: the service record comes from the type-stable block store and
// belongs to whoever started it. Its thread is the only user of the receive
// and reply messages; the periodic read object it owns has a message of its
// own and sends from the same endpoint (sending needs no lock). The shutdown
// clears the magic word and the running flag and withdraws the labels, then
// aborts the endpoint's waiters again and again until the thread has ended
// (a delivery that slips in after one abort is served, and the thread then
// sees the flag), joins it, and only then shuts the periodic reads down and
// deletes the endpoint and the messages.
#include <algorithm>
#include <new>
#include <vector>

#include "bindings/memory_mapped/memory_mapped_internal.hpp"
#include "core/objects/object.hpp"
#include "router/endpoint_internal.hpp"

struct zu_memory_mapped_service_structure {
  uint32_t magic;
  std::atomic<uint32_t> running;
  uint32_t entry_count;
  uint32_t domain;
  const zu_memory_mapped_entry_structure *entries;
  uint32_t tick_period_ms;
  ZU_Thread_Type thread;
  zu_memory_mapped_periodic_read_structure *periodic_read;
  ZU_Router_Type router;
  ZU_Endpoint_Type endpoint;
  ZU_Message_Type message;        // receives
  ZU_Message_Type reply_message;  // carries read replies, so a received message stays intact
  ZU_Message_Type read_message;   // the periodic read object's
  std::atomic<bool> thread_ended;
  std::atomic<uint64_t> writes;
  std::atomic<uint64_t> replies;
  std::atomic<uint64_t> short_writes;
  std::atomic<uint64_t> dropped;
  std::atomic<uint64_t> receive_errors;
};

namespace qor_internal {
namespace {

using Service = zu_memory_mapped_service_structure;

uint32_t transfer_size_of(const zu_memory_mapped_entry_structure &entry) {
  uint32_t size = 0;
  memory_mapped_transfer_size(entry.device, entry.device.element_count, &size);
  return size;
}

ZU_Status receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Receive(endpoint, message, 0, QOR_WAIT_FOREVER);
#else
  return ZU_Endpoint_Receive(endpoint, message, QOR_WAIT_FOREVER);
#endif
}

void serve(Service &service) {
  const uint32_t label = ZU_Message_get_Label(service.message, nullptr);
  if (label == 0) return;  // 0 names no label of any entry
  const uint32_t data_size = ZU_Message_get_Data_Size(service.message, nullptr);
  void *data = ZU_Message_get_Buffer_Address(service.message, nullptr);
  void *reply_data = ZU_Message_get_Buffer_Address(service.reply_message, nullptr);
  for (uint32_t i = 0; i < service.entry_count; ++i) {
    const zu_memory_mapped_entry_structure &entry = service.entries[i];
    const uint32_t size = transfer_size_of(entry);
    if (entry.write_label == label) {
      // A shorter message would leave the device with bytes of an earlier one.
      if (data_size < size) {
        service.short_writes.fetch_add(1, std::memory_order_release);
        continue;
      }
      if (entry.transfer_function(&entry.device, ZU_MEMORY_MAPPED_WRITE, data, 0) ==
          ZU_Status_SUCCESS)
        service.writes.fetch_add(1, std::memory_order_release);
    } else if (entry.read_request_label == label) {
      if (entry.transfer_function(&entry.device, ZU_MEMORY_MAPPED_READ, reply_data, 0) !=
          ZU_Status_SUCCESS)
        continue;
      ZU_Message_set_Label(service.reply_message, entry.reply_label);
      ZU_Message_set_Domain(service.reply_message, entry.domain);
      ZU_Message_set_Data_Size(service.reply_message, size);
      if (memory_mapped_send(service.endpoint, service.reply_message) == ZU_Status_SUCCESS)
        service.replies.fetch_add(1, std::memory_order_release);
    }
  }
}

unsigned service_thread(void *argument) {
  Service &service = *static_cast<Service *>(argument);
  while (service.running.load(std::memory_order_acquire) != 0) {
    const ZU_Status status = receive(service.endpoint, &service.message);
    if (status == ZU_Status_PORT_ERROR || status == ZU_Status_ABORTED ||
        status == ZU_Status_INVALID_HANDLE)
      break;
    if (service.running.load(std::memory_order_acquire) == 0) break;
    if (status == ZU_Status_SUCCESS) {
      serve(service);
    } else if (status == ZU_Status_NOT_SUPPORTED) {
      // An entry the service's message cannot open: the endpoint reports it
      // once and takes it out, so the next receive gets what follows.
      service.dropped.fetch_add(1, std::memory_order_release);
    } else {
      service.receive_errors.fetch_add(1, std::memory_order_release);
    }
  }
  service.thread_ended.store(true, std::memory_order_release);
  return 0;
}

// Calls `act` once for every distinct non-zero label of the entries.
template <class Act>
void for_each_label(const Service &service, Act act) {
  std::vector<uint32_t> labels;
  for (uint32_t i = 0; i < service.entry_count; ++i)
    for (uint32_t label : {service.entries[i].write_label, service.entries[i].read_request_label})
      if (label != 0 && std::find(labels.begin(), labels.end(), label) == labels.end())
        labels.push_back(label);
  for (uint32_t label : labels) act(label);
}

void keep_failure(ZU_Status *last, ZU_Status status) {
  if (status != ZU_Status_SUCCESS) *last = status;
}

// Ends the thread: the running flag is already clear; waiters are aborted
// until it has ended, then it is joined.
void stop_thread(Service &service) {
  if (service.thread == nullptr) return;
  while (!service.thread_ended.load(std::memory_order_acquire)) {
    ZU_Endpoint_Abort(service.endpoint);
    if (!service.thread_ended.load(std::memory_order_acquire)) ZU_Thread_Delay(1);
  }
  ZU_Thread_Join(service.thread);
  ZU_Thread_Delete(service.thread);
  service.thread = nullptr;
}

ZU_Status tear_down(Service *service, bool registered) {
  ZU_Status last = ZU_Status_SUCCESS;
  service->running.store(0, std::memory_order_release);
  if (registered)
    for_each_label(*service, [&](uint32_t label) {
      keep_failure(&last, ZU_Endpoint_Deregister(service->endpoint, label));
    });
  stop_thread(*service);
  if (service->periodic_read != nullptr) {
    keep_failure(&last, zu_memory_mapped_periodic_read_enable(service->periodic_read, 0));
    keep_failure(&last, zu_memory_mapped_periodic_read_shutdown(service->periodic_read));
  }
  if (service->endpoint != nullptr) keep_failure(&last, ZU_Endpoint_Delete(service->endpoint));
  for (ZU_Message_Type message : {service->message, service->reply_message, service->read_message})
    if (message != nullptr) keep_failure(&last, ZU_Message_Delete(message));
  service->~Service();
  free_object_block(service, kBlockMemoryMappedService, sizeof(Service));
  return last;
}

ZU_Status make_message(uint32_t size, ZU_Message_Type *message) {
  ZU_Status status = ZU_Status_SUCCESS;
  *message = ZU_Message_Create(nullptr, size, 0, 0, &status);
  if (*message == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  return ZU_Status_SUCCESS;
}

}  // namespace

bool memory_mapped_service_counters(const Service *service, MemoryMappedServiceCounters *counters) {
  if (!is_live(service) || counters == nullptr) return false;
  *counters = {service->writes.load(), service->replies.load(), service->short_writes.load(),
               service->dropped.load(), service->receive_errors.load()};
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status zu_memory_mapped_service_start(
    ZU_Router_Type router, uint32_t entry_count, uint32_t domain,
    const zu_memory_mapped_entry_structure *entries, uint32_t tick_period_ms,
    const thread_spec *service_thread_spec, const thread_spec *periodic_read_thread,
    zu_memory_mapped_service_structure **made,
    zu_memory_mapped_periodic_read_structure **periodic_read) {
  if (made == nullptr) return ZU_Status_NULL_ARGUMENT;
  *made = nullptr;
  if (periodic_read != nullptr) *periodic_read = nullptr;
  if (entry_count != 0 && entries == nullptr) return ZU_Status_NULL_ARGUMENT;
  uint32_t largest = 1;
  for (uint32_t i = 0; i < entry_count; ++i) {
    if (!memory_mapped_entry_usable(entries[i])) return ZU_Status_INVALID_PARAMETER;
    largest = std::max(largest, transfer_size_of(entries[i]));
  }

  void *block = allocate_object_block(kBlockMemoryMappedService, sizeof(Service));
  if (block == nullptr) return ZU_Status_NO_MEMORY;
  Service *service = new (block) Service{};
  service->entry_count = entry_count;
  service->domain = domain;
  service->entries = entries;
  service->tick_period_ms = tick_period_ms;
  service->router = router;

  ZU_Status status = ZU_Status_SUCCESS;
  service->endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router, domain, 0, 1, 0,
                                                             largest, 0, &status);
  if (service->endpoint == nullptr) {
    tear_down(service, false);
    return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  }
  if ((status = make_message(largest, &service->message)) != ZU_Status_SUCCESS ||
      (status = make_message(largest, &service->reply_message)) != ZU_Status_SUCCESS ||
      (status = make_message(largest, &service->read_message)) != ZU_Status_SUCCESS) {
    tear_down(service, false);
    return status;
  }
  for_each_label(*service, [&](uint32_t label) {
    const ZU_Status registered = ZU_Endpoint_Register(service->endpoint, label, nullptr);
    if (status == ZU_Status_SUCCESS) status = registered;
  });
  if (status == ZU_Status_SUCCESS)
    status = memory_mapped_periodic_read_begin(entry_count, entries, tick_period_ms,
                                               periodic_read_thread, nullptr, service->endpoint,
                                               service->read_message, &service->periodic_read);
  if (status == ZU_Status_SUCCESS)
    status = zu_memory_mapped_periodic_read_enable(service->periodic_read,
                                                   ZU_MEMORY_MAPPED_ENABLE_TICK_READS);
  if (status != ZU_Status_SUCCESS) {
    tear_down(service, true);
    return status;
  }

  const thread_spec spec = memory_mapped_thread_spec(service_thread_spec);
  service->running.store(1, std::memory_order_release);
  ZU_Thread_Type started = nullptr;
  status = ZU_Thread_Create_Ex(spec.name, spec.stack_size, spec.priority, spec.affinity_mask,
                               &service_thread, service, &started);
  if (status != ZU_Status_SUCCESS) {
    if (started != nullptr) ZU_Thread_Delete(started);
    tear_down(service, true);
    return status;
  }
  service->thread = started;
  mark_live(service);
  if (periodic_read != nullptr) *periodic_read = service->periodic_read;
  *made = service;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status zu_memory_mapped_service_shutdown(zu_memory_mapped_service_structure *service) {
  if (service == nullptr) return ZU_Status_INVALID_HANDLE;
  uint32_t expected = ZU_Object_MAGIC;
  if (!std::atomic_ref<uint32_t>(service->magic)
           .compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
    return ZU_Status_INVALID_HANDLE;
  return tear_down(service, true);
}

}  // extern "C"
