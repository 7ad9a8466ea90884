// Heap blocks of the pooled containers, the array containers and the message
// store: size arithmetic that refuses instead of wrapping, and blocks whose
// usable start is aligned for any type (the heap is only asked for bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qor_internal {

constexpr size_t kContainerAlignment = alignof(std::max_align_t);

constexpr uint64_t round_up(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// fixed + count × stride bytes as a size the heap can be asked for, or
// nothing when the sum or the product wraps 64 bits or the host's size_t, or
// passes the largest object the host can address.
std::optional<size_t> block_bytes(uint64_t fixed, uint64_t count, uint64_t stride);

// A cleared block with room for `bytes` from its aligned start. The raw
// pointer is what free_container_block takes.
struct ContainerBlock {
  void *raw = nullptr;
  char *start = nullptr;
};
ContainerBlock allocate_container_block(size_t bytes);
// A cleared block of exactly `bytes`, for contents that need no alignment.
void *allocate_container_bytes(size_t bytes);
void free_container_block(void *raw);

// Replaces the allocator behind allocate_container_block (null restores the
// default, ZU_Allocate), so that tests can make an allocation fail; what it
// returns is freed with ZU_Free.
using ContainerAllocator = void *(*)(size_t bytes);
void set_container_allocator(ContainerAllocator allocator);

}  // namespace qor_internal
