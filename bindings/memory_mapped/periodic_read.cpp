// Periodic reads of a table of memory-mapped entries.
//
// Ownership: the object's record comes from the type-stable block store and
// belongs to whoever started it; its thread is the only one that reads the
// devices and touches the countdowns. The timer signals the object's event,
// which sets the tick bit in the object's event flag; initiate sets event
// bits there. Every call publishes a hold on the record before it checks the
// magic word, and the shutdown clears the word first and then waits until no
// call still holds the record, so nothing a late caller or the timer uses is
// deleted under it: the shutdown disables the event and cancels the timer,
// stops and joins the thread, and only then deletes the timer, the event and
// the flag and frees the record. A call with the handle afterwards gives 33.
#include <cstring>
#include <new>

#include "bindings/memory_mapped/memory_mapped_internal.hpp"
#include "core/objects/object.hpp"
#include "qor/zu_environment.h"
#include "qor/zu_router_buffer.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_internal.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kStopBit = 0x40000000u;
constexpr uint32_t kTickBit = 0x80000000u;

using Object = zu_memory_mapped_periodic_read_structure;

size_t object_bytes(uint32_t entry_count) {
  return sizeof(Object) + size_t{entry_count} * sizeof(uint32_t);
}

void perform_read(Object &object, const zu_memory_mapped_entry_structure &entry) {
  const zu_memory_mapped_device_structure &device = entry.device;
  if (device.local_address != nullptr) {
    entry.transfer_function(&device, ZU_MEMORY_MAPPED_READ, nullptr, 0);
    return;
  }
  if (object.binding_layer != nullptr) {
    if (!memory_mapped_send_read_up(object.binding_layer, entry, entry.reply_label, entry.domain))
      object.reads_skipped.fetch_add(1, std::memory_order_release);
    return;
  }
  if (object.endpoint == nullptr || object.message == nullptr) return;
  uint32_t size = 0;
  memory_mapped_transfer_size(device, device.element_count, &size);
  void *buffer = ZU_Message_get_Buffer_Address(object.message, nullptr);
  if (buffer == nullptr || ZU_Message_get_Size(object.message, nullptr) < size ||
      entry.transfer_function(&device, ZU_MEMORY_MAPPED_READ, buffer, 0) != ZU_Status_SUCCESS) {
    object.reads_skipped.fetch_add(1, std::memory_order_release);
    return;
  }
  ZU_Message_set_Label(object.message, entry.reply_label);
  ZU_Message_set_Domain(object.message, entry.domain);
  ZU_Message_set_Data_Size(object.message, size);
  const ZU_Status sent = memory_mapped_send(object.endpoint, object.message);
  if (sent != ZU_Status_SUCCESS) object.reads_skipped.fetch_add(1, std::memory_order_release);
}

void tick_reads(Object &object) {
  uint32_t *countdowns = object.countdowns();
  for (uint32_t i = 0; i < object.entry_count; ++i) {
    if (countdowns[i] == 0 || --countdowns[i] != 0) continue;
    countdowns[i] = object.entries[i].period;
    perform_read(object, object.entries[i]);
  }
}

void event_reads(Object &object, uint32_t bits) {
  for (uint32_t i = 0; i < object.entry_count; ++i)
    if ((object.entries[i].event_mask & bits) != 0) perform_read(object, object.entries[i]);
}

unsigned periodic_read_thread(void *argument) {
  Object &object = *static_cast<Object *>(argument);
  while (object.running.load(std::memory_order_acquire) != 0) {
    uint32_t seen = 0;
    // The flag lives until this thread is joined, so a failed wait cannot
    // be met again by waiting again: the thread ends instead of spinning.
    if (ZU_Event_Flag_Wait(object.event_flag, 0xFFFFFFFFu, 0xFFFFFFFFu, ZU_EVENT_FLAG_WAIT_ANY,
                           QOR_WAIT_FOREVER, &seen) != ZU_Status_SUCCESS)
      break;
    if ((seen & kStopBit) != 0) break;
    const uint32_t mask = object.enable_mask.load(std::memory_order_acquire);
    if ((seen & kTickBit) != 0 && (mask & ZU_MEMORY_MAPPED_ENABLE_TICK_READS) != 0)
      tick_reads(object);
    if ((seen & ZU_MEMORY_MAPPED_EVENT_BITS) != 0 &&
        (mask & ZU_MEMORY_MAPPED_ENABLE_EVENT_READS) != 0)
      event_reads(object, seen & ZU_MEMORY_MAPPED_EVENT_BITS);
    object.cycles.fetch_add(1, std::memory_order_release);
  }
  object.running.store(0, std::memory_order_release);
  return 0;
}

void keep_failure(ZU_Status *last, ZU_Status status) {
  if (status != ZU_Status_SUCCESS) *last = status;
}

// Shuts the first `initialised` devices down, last first.
ZU_Status shut_devices_down(const Object &object, uint32_t initialised) {
  ZU_Status last = ZU_Status_SUCCESS;
  for (uint32_t i = initialised; i-- > 0;) {
    const zu_memory_mapped_entry_structure &entry = object.entries[i];
    keep_failure(&last, entry.transfer_function(&entry.device, ZU_MEMORY_MAPPED_SHUTDOWN,
                                                nullptr, 0));
  }
  return last;
}

// Deletes what the start made, in the order that leaves nothing able to
// signal into a deleted object: the event is disabled and the timer
// cancelled before the thread is stopped and joined, and the timer, the
// event and the flag go only after that.
ZU_Status tear_down(Object *object, uint32_t initialised) {
  ZU_Status last = ZU_Status_SUCCESS;
  if (object->event != nullptr) keep_failure(&last, ZU_Event_Disable(object->event));
  if (object->timer != nullptr) keep_failure(&last, ZU_Timer_Cancel(object->timer));
  if (object->thread != nullptr) {
    keep_failure(&last, ZU_Event_Flag_Set(object->event_flag, kStopBit));
    ZU_Thread_Join(object->thread);
    keep_failure(&last, ZU_Thread_Delete(object->thread));
  }
  if (object->timer != nullptr) keep_failure(&last, ZU_Timer_Delete(object->timer));
  if (object->event != nullptr) keep_failure(&last, ZU_Event_Delete(object->event));
  if (object->event_flag != nullptr) keep_failure(&last, ZU_Event_Flag_Delete(object->event_flag));
  keep_failure(&last, shut_devices_down(*object, initialised));
  const uint32_t count = object->entry_count;
  object->~Object();
  free_object_block(object, kBlockMemoryMappedPeriodicRead, object_bytes(count));
  return last;
}

// Arms the tick: a periodic timer on the system clock handler whose event
// sets the tick bit.
ZU_Status start_tick(Object *object) {
  ZU_Clock_Handler_Type handler = ZU_Environment_get_The_System_Clock_Handler();
  if (handler == nullptr) return ZU_Status_NOT_FOUND;
  ZU_Time_Interval interval = 0;
  ZU_Status status = ZU_Clock_Handler_Convert_To_Time_Interval(
      handler, object->tick_period_ms, ZU_RESOLUTION_MILLISECONDS, &interval);
  if (status != ZU_Status_SUCCESS && status != ZU_Status_VALUE_CLAMPED) return status;
  object->timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE, ZU_TIMER_PERIODIC,
                                          handler, 0, &status);
  if (object->timer == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  if ((status = ZU_Event_Set_Event_Flag_Notification(object->event, object->event_flag,
                                                     kTickBit)) != ZU_Status_SUCCESS ||
      (status = ZU_Timer_Associate(object->timer, object->event, 0)) != ZU_Status_SUCCESS ||
      (status = ZU_Event_Enable(object->event)) != ZU_Status_SUCCESS)
    return status;
  return ZU_Timer_Set_Relative(object->timer, interval);
}

// A published hold on a live object for the length of a call.
class Call {
 public:
  explicit Call(Object *object) : hold_(object, HoldKind::kEndpointCall) {
    live_ = hold_.ok() && is_live(object);
  }
  bool live() const { return live_; }

 private:
  ObjectHold hold_;
  bool live_ = false;
};

}  // namespace

ZU_Status memory_mapped_periodic_read_begin(uint32_t entry_count,
                                            const zu_memory_mapped_entry_structure *entries,
                                            uint32_t tick_period_ms, const thread_spec *thread,
                                            ZU_Router_Protocol_Type layer,
                                            ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                            Object **made) {
  if (made == nullptr) return ZU_Status_NULL_ARGUMENT;
  *made = nullptr;
  if (entry_count != 0 && entries == nullptr) return ZU_Status_NULL_ARGUMENT;
  for (uint32_t i = 0; i < entry_count; ++i)
    if (!memory_mapped_entry_usable(entries[i])) return ZU_Status_INVALID_PARAMETER;
  if (entry_count > (SIZE_MAX - sizeof(Object)) / sizeof(uint32_t)) return ZU_Status_NO_MEMORY;

  void *block = allocate_object_block(kBlockMemoryMappedPeriodicRead, object_bytes(entry_count));
  if (block == nullptr) return ZU_Status_NO_MEMORY;
  Object *object = new (block) Object{};
  object->entry_count = entry_count;
  object->tick_period_ms = tick_period_ms;
  object->entries = entries;
  object->binding_layer = layer;
  object->endpoint = endpoint;
  object->message = message;
  for (uint32_t i = 0; i < entry_count; ++i) object->countdowns()[i] = entries[i].period;

  for (uint32_t i = 0; i < entry_count; ++i) {
    const ZU_Status status = entries[i].transfer_function(
        &entries[i].device, ZU_MEMORY_MAPPED_INITIALIZE, nullptr, 0);
    if (status != ZU_Status_SUCCESS) {
      tear_down(object, i);
      return status;
    }
  }

  ZU_Status status = ZU_Status_SUCCESS;
  object->event_flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (object->event_flag != nullptr)
    object->event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (object->event != nullptr && tick_period_ms != 0) status = start_tick(object);
  if (object->event == nullptr || status != ZU_Status_SUCCESS) {
    if (status == ZU_Status_SUCCESS) status = ZU_Status_NO_MEMORY;
    tear_down(object, entry_count);
    return status;
  }

  const thread_spec spec = memory_mapped_thread_spec(thread);
  object->running.store(1, std::memory_order_release);
  ZU_Thread_Type started = nullptr;
  status = ZU_Thread_Create_Ex(spec.name, spec.stack_size, spec.priority, spec.affinity_mask,
                               &periodic_read_thread, object, &started);
  if (status != ZU_Status_SUCCESS) {
    if (started != nullptr) ZU_Thread_Delete(started);
    tear_down(object, entry_count);
    return status;
  }
  object->thread = started;
  mark_live(object);
  *made = object;
  return ZU_Status_SUCCESS;
}

bool memory_mapped_send_read_up(ZU_Router_Protocol_Type layer,
                                const zu_memory_mapped_entry_structure &entry, uint32_t label,
                                uint32_t domain) {
  uint32_t size = 0;
  if (!memory_mapped_transfer_size(entry.device, entry.device.element_count, &size) ||
      size > UINT32_MAX - ZU_MESSAGE_STREAM_HEADER_SIZE)
    return false;
  ZU_Router_Buffer_Type pool = layer->buffer_pool;
  if (pool == nullptr) return false;
  const uint32_t message_size = size + ZU_MESSAGE_STREAM_HEADER_SIZE;
  routerProtocolHeaderStructure *buffer = obtain_buffer_without_waiting(pool, message_size);
  if (buffer == nullptr) return false;
  uint8_t *area = ZU_Router_Buffer_Get_Buffer(buffer);
  if (area == nullptr ||
      entry.transfer_function(&entry.device, ZU_MEMORY_MAPPED_READ,
                              area + ZU_MESSAGE_STREAM_HEADER_SIZE, 0) != ZU_Status_SUCCESS ||
      ZU_Message_Format_Stream_Header(area, size, size, 0, label, domain, 0, 0, 0) !=
          ZU_Status_SUCCESS) {
    ZU_Router_Buffer_Release(buffer);
    return false;
  }
  buffer->data_size = message_size;
  ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0,
                               ZU_ROUTER_MESSAGE_HEADER_SIZE, message_size);
  ZU_Router_Set_Endian(&buffer->router_header);
  if (ZU_Router_Protocol_Send_Up_Stack(layer, buffer) != ZU_Status_SUCCESS) {
    ZU_Router_Buffer_Release(buffer);
    return false;
  }
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status zu_memory_mapped_periodic_read_start(
    uint32_t entry_count, const zu_memory_mapped_entry_structure *entries,
    uint32_t tick_period_ms, const thread_spec *thread,
    zu_memory_mapped_periodic_read_structure **object) {
  return memory_mapped_periodic_read_begin(entry_count, entries, tick_period_ms, thread, nullptr,
                                           nullptr, nullptr, object);
}

QOR_API ZU_Status zu_memory_mapped_periodic_read_enable(
    zu_memory_mapped_periodic_read_structure *object, uint32_t enable_mask) {
  Call call(object);
  if (!call.live()) return ZU_Status_INVALID_HANDLE;
  object->enable_mask.store(enable_mask, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status zu_memory_mapped_periodic_read_initiate(
    zu_memory_mapped_periodic_read_structure *object, uint32_t event_bits) {
  Call call(object);
  if (!call.live()) return ZU_Status_INVALID_HANDLE;
  return ZU_Event_Flag_Set(object->event_flag, event_bits & ZU_MEMORY_MAPPED_EVENT_BITS);
}

QOR_API ZU_Status zu_memory_mapped_periodic_read_shutdown(
    zu_memory_mapped_periodic_read_structure *object) {
  if (object == nullptr) return ZU_Status_INVALID_HANDLE;
  // Only the call that clears the magic word shuts the object down.
  uint32_t expected = ZU_Object_MAGIC;
  if (!std::atomic_ref<uint32_t>(object->magic)
           .compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
    return ZU_Status_INVALID_HANDLE;
  wait_until_released(object, HoldsToWaitFor::kAll);
  object->enable_mask.store(0, std::memory_order_release);
  return tear_down(object, object->entry_count);
}

}  // extern "C"
