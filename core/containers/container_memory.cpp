// Heap blocks of the containers (see container_memory.hpp).
#include "core/containers/container_memory.hpp"

#include <atomic>
#include <cstring>

#include "qor/zu_log.h"

namespace qor_internal {
namespace {

// Supplies zeroed heap blocks through a replaceable allocator, where null selects ZU_Allocate.
// Sizes are meant to pass through block_bytes first, because the block allocation adds alignment
// slack without checking the sum again.
std::atomic<ContainerAllocator> container_allocator{nullptr};

}  // namespace

std::optional<size_t> block_bytes(uint64_t fixed, uint64_t count, uint64_t stride) {
  uint64_t product = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(count, stride, &product)) return std::nullopt;
  if (__builtin_add_overflow(product, fixed, &total)) return std::nullopt;
  // Room for aligning the start inside the block.
  if (__builtin_add_overflow(total, uint64_t{kContainerAlignment - 1}, &total))
    return std::nullopt;
  // The limit is tested with the slack included, but the slack is taken off the result, as
  // allocate_container_block adds it itself.
  if (total > static_cast<uint64_t>(PTRDIFF_MAX)) return std::nullopt;
  return static_cast<size_t>(total - (kContainerAlignment - 1));
}

void *allocate_container_bytes(size_t bytes) {
  // The acquire load pairs with the release store in set_container_allocator.
  ContainerAllocator allocator = container_allocator.load(std::memory_order_acquire);
  void *raw = allocator != nullptr ? allocator(bytes) : ZU_Allocate(bytes);
  if (raw != nullptr) std::memset(raw, 0, bytes);
  return raw;
}

ContainerBlock allocate_container_block(size_t bytes) {
  // block_bytes left the room for the alignment.
  void *raw = allocate_container_bytes(bytes + kContainerAlignment - 1);
  if (raw == nullptr) return {};
  const auto address = reinterpret_cast<uintptr_t>(raw);
  // Rounds up to the next multiple: with an alignment of 16, address 0x1008 becomes 0x1010, so
  // start lies 8 bytes past raw.
  const uintptr_t aligned = (address + kContainerAlignment - 1) & ~(kContainerAlignment - 1);
  return ContainerBlock{raw, static_cast<char *>(raw) + (aligned - address)};
}

void free_container_block(void *raw) { ZU_Free(raw); }

void set_container_allocator(ContainerAllocator allocator) {
  container_allocator.store(allocator, std::memory_order_release);
}

}  // namespace qor_internal
