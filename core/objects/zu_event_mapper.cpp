// The event mapper: one registry block holding the header, the slots and the
// driver's private data; one proxy thread per registered slot turns the
// driver's wake-ups into event-flag bits or routine calls.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "core/objects/object.hpp"
#include "qor/zu_event_mapper.h"
#include "qor/zu_log.h"
#include "qor/zu_thread.h"

namespace {

struct MapperSlot {
  std::atomic<uint32_t> active;
  const zu_event_mapper_driver_operations *driver;
  void *driver_data;
  uint32_t index;
  ZU_Thread_Type proxy;  // kept until joined, so a slow proxy is never doubled
  ZU_Event_Flag_Type flag;
  uint32_t mask;
  ZU_Event_Mapper_Routine routine;
  void *argument;
  // From the start of the slot's proxy until its last use of the slot.
  std::atomic<bool> proxy_running;
  // Serialises registration and deregistration of this slot (a join may take
  // up to a second, so each slot has its own).
  std::mutex control;
};

}  // namespace

struct ZU_Event_Mapper_Record {
  uint32_t magic;
  uint32_t slot_count;
  const zu_event_mapper_driver_operations *driver;
  MapperSlot *slots;
  void *driver_data;
};

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
constexpr uint32_t kProxyJoinTimeout = QOR_WAIT_FOREVER;
constexpr ZU_Status kNotRegistered = ZU_Status_SUCCESS;
#else
constexpr uint32_t kProxyJoinTimeout = 1000;
constexpr ZU_Status kNotRegistered = ZU_Status_PORT_ERROR;
#endif

constexpr uint64_t round_up(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

constexpr uint64_t kAlignment = alignof(std::max_align_t);
constexpr uint64_t kHeaderBytes = round_up(sizeof(ZU_Event_Mapper_Record), kAlignment);
constexpr uint64_t kSlotBytes = round_up(sizeof(MapperSlot), alignof(MapperSlot));
// Larger blocks are refused: they would not fit the registry's 32-bit size, or
// (in a 32-bit address space) could not be one object at all.
constexpr uint64_t kLargestMapperBytes =
    std::min<uint64_t>(UINT32_MAX, static_cast<uint64_t>(PTRDIFF_MAX));

// Header, slots and the driver's private data (fixed part plus a part per
// slot), in 64 bits so that no product or sum can wrap.
uint64_t mapper_bytes(uint32_t slot_count, const zu_event_mapper_driver_operations &driver) {
  const uint64_t slots_end = round_up(kHeaderBytes + kSlotBytes * slot_count, kAlignment);
  return slots_end + driver.private_size +
         static_cast<uint64_t>(driver.private_size_per_slot) * slot_count;
}

bool complete(const zu_event_mapper_driver_operations *driver) {
  return driver != nullptr && driver->init != nullptr && driver->destroy != nullptr &&
         driver->pend != nullptr && driver->signal != nullptr;
}

struct Creation {
  const char *name;
  uint32_t slot_count;
  const zu_event_mapper_driver_operations *driver;
  void *driver_argument;
};

void destroy_slots(ZU_Event_Mapper_Record *mapper) {
  for (uint32_t i = 0; i < mapper->slot_count; ++i) mapper->slots[i].~MapperSlot();
}

ZU_Status initialise(void *object, void *context) {
  const Creation &c = *static_cast<Creation *>(context);
  auto *base = static_cast<char *>(object);
  auto *mapper = new (object) ZU_Event_Mapper_Record{};
  mapper->slot_count = c.slot_count;
  mapper->driver = c.driver;
  mapper->slots = reinterpret_cast<MapperSlot *>(base + kHeaderBytes);
  mapper->driver_data =
      base + round_up(kHeaderBytes + kSlotBytes * c.slot_count, kAlignment);
  for (uint32_t i = 0; i < c.slot_count; ++i) {
    auto *slot = new (&mapper->slots[i]) MapperSlot{};
    slot->driver = c.driver;
    slot->driver_data = mapper->driver_data;
    slot->index = i;
  }
  const ZU_Status initialised =
      c.driver->init(c.driver_argument, mapper->driver_data, c.name, c.slot_count);
  if (initialised != ZU_Status_SUCCESS) {
    // Not handed out: a mapper whose driver is not running would only fail
    // later, so the creator gets the driver's status and no mapper.
    destroy_slots(mapper);
    mapper->~ZU_Event_Mapper_Record();
  }
  return initialised;
}

ZU_Status destroy(void *object) {
  auto *mapper = static_cast<ZU_Event_Mapper_Record *>(object);
  mark_dead(mapper);
  const ZU_Status result = mapper->driver->destroy(mapper->driver_data);
  destroy_slots(mapper);
  mapper->~ZU_Event_Mapper_Record();
  return result;
}

unsigned proxy_main(void *argument) {
  auto *slot = static_cast<MapperSlot *>(argument);
  while (slot->active.load(std::memory_order_acquire) != 0) {
    slot->driver->pend(slot->driver_data, slot->index);
    if (slot->active.load(std::memory_order_acquire) == 0) break;
    if (slot->flag != nullptr)
      ZU_Event_Flag_Set(slot->flag, slot->mask);
    else if (slot->routine != nullptr)
      slot->routine(slot->argument, slot->index);
  }
  slot->proxy_running.store(false, std::memory_order_release);
  return 0;
}

// Joins the slot's proxy; once it has ended its record is freed and the slot
// is free for a new proxy. A proxy that outlives the join keeps its record.
ZU_Status join_proxy(MapperSlot &slot, uint32_t timeout_ms) {
  if (slot.proxy == nullptr) return ZU_Status_SUCCESS;
#if QOR_OLDER_EDITION
  (void)timeout_ms;
  ZU_Thread_Join(slot.proxy);
  const ZU_Status joined = slot.proxy_running.load(std::memory_order_acquire)
                               ? ZU_Status_PORT_ERROR
                               : ZU_Status_SUCCESS;
#else
  const ZU_Status joined = ZU_Thread_JoinTimed(slot.proxy, timeout_ms);
#endif
  if (joined == ZU_Status_SUCCESS) {
    ZU_Free(slot.proxy);
    slot.proxy = nullptr;
  }
  return joined;
}

ZU_Status register_slot(ZU_Event_Mapper_Record *mapper, uint32_t index, ZU_Event_Flag_Type flag,
                        uint32_t mask, ZU_Event_Mapper_Routine routine, void *argument,
                        uint32_t stack_size, int32_t priority, uintptr_t affinity_mask) {
  if (!is_live(mapper)) return ZU_Status_INVALID_HANDLE;
  if (index >= mapper->slot_count) return ZU_Status_INVALID_PARAMETER;
  MapperSlot &slot = mapper->slots[index];
  std::lock_guard control(slot.control);
  if (slot.active.load(std::memory_order_acquire) != 0) return ZU_Status_INVALID_PARAMETER;
  if (slot.proxy != nullptr) {
    // The proxy of an earlier registration has not been joined yet.
    if (slot.proxy_running.load(std::memory_order_acquire)) return ZU_Status_BUSY;
    if (join_proxy(slot, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) return ZU_Status_BUSY;
  }
  slot.flag = flag;
  slot.mask = mask;
  slot.routine = routine;
  slot.argument = argument;
  slot.active.store(1, std::memory_order_release);
  slot.proxy_running.store(true, std::memory_order_release);
  ZU_Thread_Type proxy = nullptr;
  const ZU_Status made = ZU_Thread_Create_Ex("QOR_Proxy", stack_size, priority, affinity_mask,
                                             proxy_main, &slot, &proxy);
  if (made != ZU_Status_SUCCESS) {
    // The proxy never ran; a record written without a thread is freed.
    slot.active.store(0, std::memory_order_release);
    slot.proxy_running.store(false, std::memory_order_release);
    if (proxy != nullptr) ZU_Thread_Delete(proxy);
    slot.flag = nullptr;
    slot.routine = nullptr;
    return made;
  }
  slot.proxy = proxy;
  return ZU_Status_SUCCESS;
}

ZU_Status deregister_locked(ZU_Event_Mapper_Record *mapper, MapperSlot &slot) {
  slot.active.store(0, std::memory_order_release);
  mapper->driver->signal(mapper->driver_data, slot.index);  // lets the proxy leave its pend
  return join_proxy(slot, kProxyJoinTimeout);
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Event_Mapper_Type ZU_Event_Mapper_Create_Dynamic(
    const char *name, uint32_t /*reserved*/, uint32_t slot_count,
    const zu_event_mapper_driver_operations *driver, void *driver_argument,
    uint32_t memory_attribute, ZU_Status *status) {
  if (!complete(driver)) {
    set_status(status, ZU_Status_NULL_ARGUMENT);
    return nullptr;
  }
  const uint64_t bytes = mapper_bytes(slot_count, *driver);
  if (bytes > kLargestMapperBytes) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  Creation creation{name, slot_count, driver, driver_argument};
  return static_cast<ZU_Event_Mapper_Type>(
      create_registry_object(name, ZU_Object_EVENT_MAPPER, static_cast<size_t>(bytes),
                             memory_attribute, &initialise, &creation, nullptr, status));
}

QOR_API ZU_Status ZU_Event_Mapper_Register_Event_Flag(ZU_Event_Mapper_Type mapper, uint32_t slot,
                                                      ZU_Event_Flag_Type flag, uint32_t mask,
                                                      uint32_t stack_size, int32_t priority,
                                                      uintptr_t affinity_mask) {
  return register_slot(mapper, slot, flag, mask, nullptr, nullptr, stack_size, priority,
                       affinity_mask);
}

QOR_API ZU_Status ZU_Event_Mapper_Register_Event_Routine(ZU_Event_Mapper_Type mapper,
                                                         uint32_t slot,
                                                         ZU_Event_Mapper_Routine routine,
                                                         void *argument, uint32_t stack_size,
                                                         int32_t priority,
                                                         uintptr_t affinity_mask) {
  return register_slot(mapper, slot, nullptr, 0, routine, argument, stack_size, priority,
                       affinity_mask);
}

QOR_API ZU_Status ZU_Event_Mapper_Deregister_Event(ZU_Event_Mapper_Type mapper, uint32_t slot) {
  if (!is_live(mapper)) return ZU_Status_INVALID_HANDLE;
  if (slot >= mapper->slot_count) return kNotRegistered;
  MapperSlot &s = mapper->slots[slot];
  std::lock_guard control(s.control);
  if (s.active.load(std::memory_order_acquire) == 0) return kNotRegistered;
  return deregister_locked(mapper, s);
}

QOR_API ZU_Status ZU_Event_Mapper_Pend(ZU_Event_Mapper_Type mapper, uint32_t slot) {
  if (!is_live(mapper)) return ZU_Status_INVALID_HANDLE;
  if (slot >= mapper->slot_count) return ZU_Status_INVALID_PARAMETER;
  mapper->driver->pend(mapper->driver_data, slot);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Event_Mapper_Signal(ZU_Event_Mapper_Type mapper, uint32_t slot) {
  if (!is_live(mapper)) return ZU_Status_INVALID_HANDLE;
  if (slot >= mapper->slot_count) return ZU_Status_INVALID_PARAMETER;
  mapper->driver->signal(mapper->driver_data, slot);
  return ZU_Status_SUCCESS;
}

// Every proxy is stopped and joined first; while one of them is still running
// the mapper (its slots and the driver's data) stays, and the call reports
// the timeout so that it can be repeated.
QOR_API ZU_Status ZU_Event_Mapper_Delete(ZU_Event_Mapper_Type mapper) {
  if (!is_live(mapper)) return ZU_Status_INVALID_HANDLE;
  bool proxies_left = false;
  for (uint32_t i = 0; i < mapper->slot_count; ++i) {
    MapperSlot &slot = mapper->slots[i];
    std::lock_guard control(slot.control);
    if (slot.active.load(std::memory_order_acquire) != 0)
      deregister_locked(mapper, slot);
    else
      join_proxy(slot, kProxyJoinTimeout);
    if (slot.proxy != nullptr) proxies_left = true;
  }
  if (proxies_left) return ZU_Status_TIMEOUT;
  return name_server_Release(mapper, &destroy);
}

}  // extern "C"
