// The memory-mapped I/O media binding: a table of device entries at the
// bottom of a protocol stack.
//
// Ownership: the layer's private data holds a copy of the configuration
// record (the entries by pointer) and the periodic read object, which the
// layer starts at initialize and shuts down at delete; the object's thread
// sends periodic reads up from this layer. Transmit runs on the sender's
// thread and may touch the same device memory as that thread, without a
// lock, as the transfer functions allow. Every buffer transmit takes is
// released here (or handed up as a reply); buffers come from the stack's
// pool without waiting, so neither the sender nor the read thread can be
// held up by an exhausted fixed pool.
#include <atomic>
#include <new>

#include "bindings/common/binding_operations.hpp"
#include "bindings/memory_mapped/memory_mapped_internal.hpp"
#include "core/objects/object.hpp"
#include "qor/zu_message.h"
#include "qor/zu_router_database.h"
#include "router/router_internal.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

struct Binding {
  uint32_t entry_count = 0;
  uint32_t domain = 0;
  const zu_memory_mapped_entry_structure *entries = nullptr;
  uint32_t tick_period_ms = 0;
  zu_memory_mapped_periodic_read_structure *periodic_read = nullptr;
  ZU_Router_Protocol_Type layer = nullptr;
  // Between a successful enable and the next disable; transmit reads it
  // without taking the layer's mutex.
  std::atomic<bool> enabled{false};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> short_writes{0};
  std::atomic<uint64_t> bad_address{0};
  std::atomic<uint64_t> not_labeled{0};
  std::atomic<uint64_t> unmatched{0};
  std::atomic<uint64_t> replies_skipped{0};
};
static_assert(alignof(Binding) <= ZU_ROUTER_PRIVATE_DATA_ALIGNMENT);

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_release); }

uint32_t binding_size(const void *) { return sizeof(Binding); }

ZU_Status binding_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  Binding *binding = new (zu_router_protocol_private_data(layer)) Binding;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto &record =
      *static_cast<const zu_media_binding_memory_mapped_io_configuration_structure *>(
          configuration);
  binding->entry_count = record.entry_count;
  binding->domain = record.domain;
  binding->entries = record.entries;
  binding->tick_period_ms = record.tick_period_ms;
  binding->layer = layer;
  return memory_mapped_periodic_read_begin(record.entry_count, record.entries,
                                           record.tick_period_ms, &record.periodic_read_thread,
                                           layer, nullptr, nullptr, &binding->periodic_read);
}

// The database of the layer's router, or null.
ZU_Router_Database_Type database_of(ZU_Router_Protocol_Type layer) {
  ZU_Router_Record *router = live_router(layer->router);
  return router != nullptr ? router->database : nullptr;
}

// The distinct non-zero labels of one entry.
template <class Act>
void for_each_label(const zu_memory_mapped_entry_structure &entry, Act act) {
  if (entry.write_label != 0) act(entry.write_label);
  if (entry.read_request_label != 0 && entry.read_request_label != entry.write_label)
    act(entry.read_request_label);
}

void withdraw(const Binding &binding, ZU_Router_Database_Type database,
              ZU_Router_Protocol_Type top, uint32_t entries, ZU_Status *last) {
  for (uint32_t i = 0; i < entries; ++i)
    for_each_label(binding.entries[i], [&](uint32_t label) {
      const ZU_Status status = ZU_Router_Database_Deregister_Protocol(database, top, i, label,
                                                                      binding.domain, 0, 1);
      if (status != ZU_Status_SUCCESS) *last = status;
    });
}

ZU_Status binding_enable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  ZU_Router_Record *router = live_router(layer->router);
  ZU_Router_Database_Type database = database_of(layer);
  if (router == nullptr || database == nullptr) return ZU_Status_NOT_FOUND;
  ZU_Router_Protocol_Type top = ZU_Router_Protocol_Get_Top_Of_Stack(layer);
  {
    RouterLock lock(router);
    for (uint32_t i = 0; i < binding.entry_count; ++i) {
      ZU_Status failed = ZU_Status_SUCCESS;
      for_each_label(binding.entries[i], [&](uint32_t label) {
        if (failed != ZU_Status_SUCCESS) return;
        failed = ZU_Router_Database_Register_Protocol(database, top, i, label, binding.domain, 0,
                                                      0, 1);
        // A label this entry holds twice is one registration.
        if (failed == ZU_Status_ALREADY_EXISTS) failed = ZU_Status_SUCCESS;
      });
      if (failed != ZU_Status_SUCCESS) {
        ZU_Status ignored = ZU_Status_SUCCESS;
        withdraw(binding, database, top, i + 1, &ignored);
        return failed;
      }
    }
  }
  binding.enabled.store(true, std::memory_order_release);
  return zu_memory_mapped_periodic_read_enable(binding.periodic_read,
                                               ZU_MEMORY_MAPPED_ENABLE_TICK_READS);
}

ZU_Status binding_disable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  binding.enabled.store(false, std::memory_order_release);
  zu_memory_mapped_periodic_read_enable(binding.periodic_read, 0);
  ZU_Router_Record *router = live_router(layer->router);
  ZU_Router_Database_Type database = database_of(layer);
  if (router == nullptr || database == nullptr) return ZU_Status_NOT_FOUND;
  ZU_Status last = ZU_Status_SUCCESS;
  RouterLock lock(router);
  withdraw(binding, database, ZU_Router_Protocol_Get_Top_Of_Stack(layer), binding.entry_count,
           &last);
  return last;
}

ZU_Status binding_destroy(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  if (binding.periodic_read != nullptr) zu_memory_mapped_periodic_read_shutdown(binding.periodic_read);
  binding.periodic_read = nullptr;
  binding.~Binding();
  return ZU_Status_SUCCESS;
}

void serve(Binding &binding, routerProtocolHeaderStructure *buffer) {
  if (buffer->router_header.type != ROUTER_LABELED_MESSAGE) return count(binding.not_labeled);
  ZU_Router_Check_Endian(&buffer->router_header);
  if (!router_message_header_valid(buffer) ||
      buffer->router_header.size < ZU_MESSAGE_STREAM_HEADER_SIZE)
    return count(binding.not_labeled);
  // The media address is the entry's index, as the labels were registered.
  if (buffer->media_address >= binding.entry_count) return count(binding.bad_address);
  const zu_memory_mapped_entry_structure &entry = binding.entries[buffer->media_address];

  uint8_t *stream = router_message_area(buffer);
  const uint32_t stream_size = buffer->router_header.size;
  uint32_t label = 0, domain = 0, data_size = 0;
  ZU_Message_Peek_Stream(stream, 0, stream_size, &label, &domain, &data_size, nullptr);
  if (label == 0) return count(binding.unmatched);  // 0 names no label of any entry

  if (label == entry.write_label) {
    uint32_t size = 0;
    memory_mapped_transfer_size(entry.device, entry.device.element_count, &size);
    const uint32_t present = stream_size - ZU_MESSAGE_STREAM_HEADER_SIZE;
    // A shorter payload would leave the device with bytes from beyond it.
    if ((data_size < present ? data_size : present) < size) return count(binding.short_writes);
    if (entry.transfer_function(&entry.device, ZU_MEMORY_MAPPED_WRITE,
                                stream + ZU_MESSAGE_STREAM_HEADER_SIZE, 0) == ZU_Status_SUCCESS)
      count(binding.writes);
  } else if (label == entry.read_request_label) {
    if (memory_mapped_send_read_up(binding.layer, entry, entry.reply_label, domain))
      count(binding.replies);
    else
      count(binding.replies_skipped);
  } else {
    count(binding.unmatched);
  }
}

ZU_Status binding_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  Binding &binding = binding_of(layer);
  if (!binding.enabled.load(std::memory_order_acquire)) return ZU_Status_INVALID_STATE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  serve(binding, buffer);
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

constexpr zu_router_protocol_operations_structure kOperations = [] {
  zu_router_protocol_operations_structure operations{};
  operations.size = binding_size;
  operations.initialize = binding_initialize;
  operations.enable = binding_enable;
  operations.disable = binding_disable;
  operations.destroy = binding_destroy;
  operations.transmit = binding_transmit;
  operations.receive = binding_receive_from_above;
  return operations;
}();

}  // namespace

bool memory_mapped_binding_counters(ZU_Router_Protocol_Type layer,
                                    MemoryMappedBindingCounters *counters) {
  if (!is_live(layer) || layer->operations != &kOperations || counters == nullptr) return false;
  const Binding &binding = binding_of(layer);
  *counters = {binding.writes.load(),       binding.replies.load(),
               binding.short_writes.load(), binding.bad_address.load(),
               binding.not_labeled.load(),  binding.unmatched.load(),
               binding.replies_skipped.load()};
  return true;
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_media_binding_memory_mapped_io(void) {
  return &qor_internal::kOperations;
}
