// The memory-mapped transfer functions and the calls that run one.
//
// Every device element is touched exactly once at its width: an aligned one
// with one relaxed atomic access (a volatile one where the width has no
// lock-free atomic), an unaligned one with a byte copy. The compiler may
// neither merge nor drop such accesses, so a register that must be read or
// written once per transfer is. The local side is ordinary memory.
//
// Every check comes before the first byte is moved: a refused call touches
// no memory.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "bindings/memory_mapped/memory_mapped_internal.hpp"

namespace qor_internal {
namespace {

template <class T>
T load_device(const uint8_t *address) {
  if (reinterpret_cast<uintptr_t>(address) % std::atomic_ref<T>::required_alignment == 0) {
    T *element = reinterpret_cast<T *>(const_cast<uint8_t *>(address));
    if constexpr (std::atomic_ref<T>::is_always_lock_free)
      return std::atomic_ref<T>(*element).load(std::memory_order_relaxed);
    else
      return *const_cast<volatile T *>(element);
  }
  T value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

template <class T>
void store_device(uint8_t *address, T value) {
  if (reinterpret_cast<uintptr_t>(address) % std::atomic_ref<T>::required_alignment == 0) {
    T *element = reinterpret_cast<T *>(address);
    if constexpr (std::atomic_ref<T>::is_always_lock_free)
      std::atomic_ref<T>(*element).store(value, std::memory_order_relaxed);
    else
      *const_cast<volatile T *>(element) = value;
    return;
  }
  std::memcpy(address, &value, sizeof value);
}

template <class T>
T load_local(const uint8_t *address) {
  T value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

template <class T>
void store_local(uint8_t *address, T value) {
  std::memcpy(address, &value, sizeof value);
}

// Element access by width code, as values: a narrower store keeps the
// low-order bytes of the value, a wider one is zero-extended.
using Load = uint64_t (*)(const uint8_t *);
using Store = void (*)(uint8_t *, uint64_t);

template <class T, bool kDevice>
uint64_t load_as_value(const uint8_t *address) {
  if constexpr (kDevice)
    return load_device<T>(address);
  else
    return load_local<T>(address);
}
template <class T, bool kDevice>
void store_value(uint8_t *address, uint64_t value) {
  if constexpr (kDevice)
    store_device<T>(address, static_cast<T>(value));
  else
    store_local<T>(address, static_cast<T>(value));
}

template <bool kDevice>
constexpr Load kLoads[4] = {load_as_value<uint8_t, kDevice>, load_as_value<uint16_t, kDevice>,
                            load_as_value<uint32_t, kDevice>, load_as_value<uint64_t, kDevice>};
template <bool kDevice>
constexpr Store kStores[4] = {store_value<uint8_t, kDevice>, store_value<uint16_t, kDevice>,
                              store_value<uint32_t, kDevice>, store_value<uint64_t, kDevice>};

// Bytes from the first element to the end of the last one, in 64 bits.
uint64_t span(uint32_t count, uint32_t stride, uint32_t width) {
  return count == 0 ? 0 : uint64_t{count - 1} * stride + width;
}

bool span_fits(const void *address, uint64_t bytes) {
  return bytes <= UINT32_MAX && bytes <= UINTPTR_MAX - reinterpret_cast<uintptr_t>(address);
}

// A checked transfer: both sides' first elements and the element count.
struct Plan {
  uint8_t *local = nullptr;
  uint8_t *device = nullptr;
  uint32_t count = 0;
  bool move = false;  // operation 2 or 3 with elements to move
};

using Accepts = bool (*)(const zu_memory_mapped_device_structure &);

ZU_Status plan_transfer(const zu_memory_mapped_device_structure *device, uint32_t operation,
                        void *local_override, uint32_t count_override, Accepts accepts,
                        Plan *plan) {
  if (device == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (operation > ZU_MEMORY_MAPPED_WRITE) return ZU_Status_INVALID_PARAMETER;
  const uint32_t local_width = memory_mapped_width(device->local_type);
  const uint32_t device_width = memory_mapped_width(device->device_type);
  if (local_width == 0 || device_width == 0) return ZU_Status_INVALID_PARAMETER;
  if (accepts != nullptr && !accepts(*device)) return ZU_Status_INVALID_PARAMETER;
  if (count_override > device->element_count) return ZU_Status_INVALID_PARAMETER;
  uint32_t transfer_size = 0;
  if (!memory_mapped_transfer_size(*device, device->element_count, &transfer_size))
    return ZU_Status_INVALID_PARAMETER;
  const uint32_t count = count_override != 0 ? count_override : device->element_count;
  void *local = local_override != nullptr ? local_override : device->local_address;
  const uint64_t device_span = span(count, device->device_stride, device_width);
  const uint64_t local_span = span(count, device->local_stride, local_width);
  if (operation == ZU_MEMORY_MAPPED_INITIALIZE || operation == ZU_MEMORY_MAPPED_SHUTDOWN)
    return ZU_Status_SUCCESS;
  if (count == 0) return ZU_Status_SUCCESS;
  if (local == nullptr || device->device_address == nullptr) return ZU_Status_INVALID_PARAMETER;
  if (!span_fits(device->device_address, device_span) || !span_fits(local, local_span))
    return ZU_Status_INVALID_PARAMETER;
  plan->local = static_cast<uint8_t *>(local);
  plan->device = static_cast<uint8_t *>(device->device_address);
  plan->count = count;
  plan->move = true;
  return ZU_Status_SUCCESS;
}

bool accepts_bytes(const zu_memory_mapped_device_structure &device) {
  return device.local_type == ZU_MEMORY_MAPPED_WIDTH_8 &&
         device.device_type == ZU_MEMORY_MAPPED_WIDTH_8 && device.local_stride == 1 &&
         device.device_stride == 1;
}

bool accepts_words(const zu_memory_mapped_device_structure &device) {
  return device.local_type == ZU_MEMORY_MAPPED_WIDTH_32 &&
         device.device_type == ZU_MEMORY_MAPPED_WIDTH_32 && device.local_stride == 4 &&
         device.device_stride == 4;
}

ZU_Status run_operation(const zu_memory_mapped_device_structure *device, uint32_t operation,
                        void *local_override, uint32_t count_override,
                        zu_memory_mapped_transfer_function transfer) {
  if (transfer == nullptr) return ZU_Status_NULL_ARGUMENT;
  return transfer(device, operation, local_override, count_override);
}

}  // namespace

bool memory_mapped_transfer_size(const zu_memory_mapped_device_structure &device, uint32_t count,
                                 uint32_t *size) {
  const uint32_t width = memory_mapped_width(device.local_type);
  if (width == 0 || memory_mapped_width(device.device_type) == 0) return false;
  const uint64_t by_width = uint64_t{width} * count;
  const uint64_t by_stride = uint64_t{device.local_stride} * count;
  const uint64_t bytes = by_width > by_stride ? by_width : by_stride;
  if (bytes > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(bytes);
  return true;
}

bool memory_mapped_entry_usable(const zu_memory_mapped_entry_structure &entry) {
  uint32_t size = 0;
  return entry.transfer_function != nullptr &&
         memory_mapped_transfer_size(entry.device, entry.device.element_count, &size);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status zu_memory_mapped_transfer_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  Plan plan;
  const ZU_Status status =
      plan_transfer(device, operation, local_override, count_override, nullptr, &plan);
  if (status != ZU_Status_SUCCESS || !plan.move) return status;
  const uint32_t local_stride = device->local_stride;
  const uint32_t device_stride = device->device_stride;
  const uint8_t *from;
  uint8_t *to;
  uint32_t from_stride, to_stride;
  Load load;
  Store store;
  if (operation == ZU_MEMORY_MAPPED_WRITE) {
    from = plan.local, from_stride = local_stride, load = kLoads<false>[device->local_type];
    to = plan.device, to_stride = device_stride, store = kStores<true>[device->device_type];
  } else {
    from = plan.device, from_stride = device_stride, load = kLoads<true>[device->device_type];
    to = plan.local, to_stride = local_stride, store = kStores<false>[device->local_type];
  }
  for (uint32_t i = 0; i < plan.count; ++i) {
    store(to, load(from));
    // The pointers move only while another element follows, so that they
    // never point beyond the spans checked above.
    if (i + 1 < plan.count) from += from_stride, to += to_stride;
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status zu_memory_mapped_transfer_byte_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  Plan plan;
  const ZU_Status status =
      plan_transfer(device, operation, local_override, count_override, accepts_bytes, &plan);
  if (status != ZU_Status_SUCCESS || !plan.move) return status;
  if (operation == ZU_MEMORY_MAPPED_WRITE) {
    for (uint32_t i = 0; i < plan.count; ++i) store_device<uint8_t>(plan.device + i, plan.local[i]);
  } else {
    for (uint32_t i = 0; i < plan.count; ++i) plan.local[i] = load_device<uint8_t>(plan.device + i);
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status zu_memory_mapped_transfer_int_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  Plan plan;
  const ZU_Status status =
      plan_transfer(device, operation, local_override, count_override, accepts_words, &plan);
  if (status != ZU_Status_SUCCESS || !plan.move) return status;
  if (operation == ZU_MEMORY_MAPPED_WRITE) {
    for (uint32_t i = 0; i < plan.count; ++i)
      store_device<uint32_t>(plan.device + 4 * i, load_local<uint32_t>(plan.local + 4 * i));
  } else {
    for (uint32_t i = 0; i < plan.count; ++i)
      store_local<uint32_t>(plan.local + 4 * i, load_device<uint32_t>(plan.device + 4 * i));
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status zu_memory_mapped_transfer_memcpy_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  Plan plan;
  const ZU_Status status =
      plan_transfer(device, operation, local_override, count_override, accepts_bytes, &plan);
  if (status != ZU_Status_SUCCESS || !plan.move) return status;
  if (operation == ZU_MEMORY_MAPPED_WRITE)
    std::memcpy(plan.device, plan.local, plan.count);
  else
    std::memcpy(plan.local, plan.device, plan.count);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status zu_memory_mapped_initialize(const zu_memory_mapped_device_structure *device,
                                              zu_memory_mapped_transfer_function transfer) {
  return run_operation(device, ZU_MEMORY_MAPPED_INITIALIZE, nullptr, 0, transfer);
}

QOR_API ZU_Status zu_memory_mapped_shutdown(const zu_memory_mapped_device_structure *device,
                                            zu_memory_mapped_transfer_function transfer) {
  return run_operation(device, ZU_MEMORY_MAPPED_SHUTDOWN, nullptr, 0, transfer);
}

QOR_API ZU_Status zu_memory_mapped_read(const zu_memory_mapped_device_structure *device,
                                        void *local_override, uint32_t count_override,
                                        zu_memory_mapped_transfer_function transfer) {
  return run_operation(device, ZU_MEMORY_MAPPED_READ, local_override, count_override, transfer);
}

QOR_API ZU_Status zu_memory_mapped_write(const zu_memory_mapped_device_structure *device,
                                         void *local_override, uint32_t count_override,
                                         zu_memory_mapped_transfer_function transfer) {
  return run_operation(device, ZU_MEMORY_MAPPED_WRITE, local_override, count_override, transfer);
}

}  // extern "C"
