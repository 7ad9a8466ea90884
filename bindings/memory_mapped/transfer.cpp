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
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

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

// The general copy, one loop per pair of widths and direction, so that the
// loop body is one load and one store: a narrower destination keeps the
// low-order bytes of each value, a wider one is zero-extended.
template <uint32_t kCode>
using Element = std::tuple_element_t<kCode, std::tuple<uint8_t, uint16_t, uint32_t, uint64_t>>;

using CopyLoop = void (*)(const uint8_t *from, uint32_t from_stride, uint8_t *to,
                          uint32_t to_stride, uint32_t count);

// Kept out of line: inlined into a caller with constant strides the loop
// came out at half the speed.
template <class From, class To, bool kToDevice>
[[gnu::noinline]] void copy_elements(const uint8_t *from, uint32_t from_stride, uint8_t *to,
                                     uint32_t to_stride, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const From value = kToDevice ? load_local<From>(from) : load_device<From>(from);
    if constexpr (kToDevice)
      store_device<To>(to, static_cast<To>(value));
    else
      store_local<To>(to, static_cast<To>(value));
    // The pointers move only while another element follows, so that they
    // never point beyond the spans checked before.
    if (i + 1 < count) from += from_stride, to += to_stride;
  }
}

// Indexed by from-code x 4 + to-code.
template <bool kToDevice, size_t... kPair>
constexpr std::array<CopyLoop, 16> make_copy_loops(std::index_sequence<kPair...>) {
  return {&copy_elements<Element<kPair / 4>, Element<kPair % 4>, kToDevice>...};
}
constexpr auto kWriteLoops = make_copy_loops<true>(std::make_index_sequence<16>{});
constexpr auto kReadLoops = make_copy_loops<false>(std::make_index_sequence<16>{});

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

// How a transfer function moves the elements of a checked plan.
using Copy = void (*)(const zu_memory_mapped_device_structure &device, uint32_t operation,
                      const Plan &plan);

// The general copy: any widths, both strides.
void copy_converting(const zu_memory_mapped_device_structure &device, uint32_t operation,
                     const Plan &plan) {
  if (operation == ZU_MEMORY_MAPPED_WRITE)
    kWriteLoops[device.local_type * 4 + device.device_type](
        plan.local, device.local_stride, plan.device, device.device_stride, plan.count);
  else
    kReadLoops[device.device_type * 4 + device.local_type](
        plan.device, device.device_stride, plan.local, device.local_stride, plan.count);
}

// The byte and word copies: elements of one width packed on both sides.
template <uint32_t kCode>
void copy_same_width(const zu_memory_mapped_device_structure &, uint32_t operation,
                     const Plan &plan) {
  constexpr uint32_t kWidth = memory_mapped_width(kCode);
  if (operation == ZU_MEMORY_MAPPED_WRITE)
    kWriteLoops[kCode * 5](plan.local, kWidth, plan.device, kWidth, plan.count);
  else
    kReadLoops[kCode * 5](plan.device, kWidth, plan.local, kWidth, plan.count);
}

void copy_block(const zu_memory_mapped_device_structure &, uint32_t operation, const Plan &plan) {
  if (operation == ZU_MEMORY_MAPPED_WRITE)
    std::memcpy(plan.device, plan.local, plan.count);
  else
    std::memcpy(plan.local, plan.device, plan.count);
}

ZU_Status checked_transfer(const zu_memory_mapped_device_structure *device, uint32_t operation,
                           void *local_override, uint32_t count_override, Accepts accepts,
                           Copy copy) {
  Plan plan;
  const ZU_Status status =
      plan_transfer(device, operation, local_override, count_override, accepts, &plan);
  if (status == ZU_Status_SUCCESS && plan.move) copy(*device, operation, plan);
  return status;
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
  return checked_transfer(device, operation, local_override, count_override, nullptr,
                          copy_converting);
}

QOR_API ZU_Status zu_memory_mapped_transfer_byte_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  return checked_transfer(device, operation, local_override, count_override, accepts_bytes,
                          copy_same_width<ZU_MEMORY_MAPPED_WIDTH_8>);
}

QOR_API ZU_Status zu_memory_mapped_transfer_int_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  return checked_transfer(device, operation, local_override, count_override, accepts_words,
                          copy_same_width<ZU_MEMORY_MAPPED_WIDTH_32>);
}

QOR_API ZU_Status zu_memory_mapped_transfer_memcpy_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override) {
  return checked_transfer(device, operation, local_override, count_override, accepts_bytes,
                          copy_block);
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
