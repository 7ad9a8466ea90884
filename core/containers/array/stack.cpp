// ZU_Stack: a double-ended ring of typed elements. The bottom end pushes by
// stepping down and pops by stepping up; the top end pushes by stepping up and
// pops by stepping down; both wrap between the ring's first and last slots.
// A heap stack's record comes from the object block store (a deleted handle
// reads a cleared magic word) and its ring is a heap block of its own; a stack
// in caller memory has its ring directly behind the record. Elements are
// copied bytewise, since caller memory may put them at any address. No lock:
// the caller serialises.
#include <cstring>
#include <new>

#include "core/containers/container_memory.hpp"
#include "core/objects/object.hpp"
#include "qor/zu_array_containers.h"

using namespace qor_internal;

namespace {

constexpr uint32_t kLastFixedType = 4;      // types 0..4 have their own size
constexpr uint32_t kBytewiseType = 6;       // copied byte by byte
constexpr uint16_t kFixedSizes[] = {1, 2, 4, 8, 4};
constexpr uint16_t kSmallestDepth = 2;

// The element size a stack of this type and depth takes, or 0 when refused.
uint16_t element_size_of(uint32_t type, uint16_t size, uint16_t depth) {
  if (depth < kSmallestDepth || type > kBytewiseType) return 0;
  return type <= kLastFixedType ? kFixedSizes[type] : size;
}

void lay_out(ZU_Stack *stack, uint8_t *ring, uint32_t type, uint16_t size, uint16_t depth,
             uint16_t allocated) {
  stack->element_type = type;
  stack->allocated = allocated;
  stack->depth = depth;
  stack->count = 0;
  stack->element_size = size;
  stack->ring_start = ring;
  stack->ring_last = ring + size_t{depth - 1u} * size;
  stack->top = ring;
  stack->bottom = ring;
  mark_live(stack);
}

void copy(const ZU_Stack *stack, void *to, const void *from) {
  if (stack->element_type == kBytewiseType) {
    auto *out = static_cast<volatile uint8_t *>(to);
    const auto *in = static_cast<const volatile uint8_t *>(from);
    for (uint16_t i = 0; i < stack->element_size; ++i) out[i] = in[i];
  } else {
    std::memcpy(to, from, stack->element_size);
  }
}

uint8_t *step_up(const ZU_Stack *stack, uint8_t *slot) {
  return slot == stack->ring_last ? stack->ring_start : slot + stack->element_size;
}

uint8_t *step_down(const ZU_Stack *stack, uint8_t *slot) {
  return slot == stack->ring_start ? stack->ring_last : slot - stack->element_size;
}

ZU_Status check(ZU_Stack *stack, const void *element) {
  if (!is_live(stack)) return ZU_Status_INVALID_HANDLE;
  return element == nullptr ? ZU_Status_NULL_ARGUMENT : ZU_Status_SUCCESS;
}

ZU_Stack_Type make_stack(uint32_t type, uint16_t size, uint16_t depth, ZU_Status *status) {
  void *record = allocate_object_block(kBlockStack, sizeof(ZU_Stack));
  void *ring = record != nullptr ? allocate_container_bytes(size_t{depth} * size) : nullptr;
  if (ring == nullptr) {
    if (record != nullptr) free_object_block(record, kBlockStack, sizeof(ZU_Stack));
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *stack = new (record) ZU_Stack{};
  lay_out(stack, static_cast<uint8_t *>(ring), type, size, depth, 1);
  set_status(status, ZU_Status_SUCCESS);
  return stack;
}

}  // namespace

extern "C" {

QOR_API ZU_Stack_Type ZU_Stack_Create(uint32_t element_type, uint16_t depth, ZU_Status *status) {
  if (element_type > kLastFixedType || depth < kSmallestDepth) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return make_stack(element_type, kFixedSizes[element_type], depth, status);
}

QOR_API ZU_Stack_Type ZU_Stack_Create_Ex(uint32_t element_type, uint16_t element_size,
                                         uint16_t depth, ZU_Status *status) {
  if (element_type <= kLastFixedType || element_type > kBytewiseType)
    return ZU_Stack_Create(element_type, depth, status);
  if (element_size == 0 || depth < kSmallestDepth) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return make_stack(element_type, element_size, depth, status);
}

QOR_API ZU_Stack_Type ZU_Stack_Initialize(void *memory, uint32_t element_type,
                                          uint16_t element_size, uint16_t depth) {
  auto *stack = static_cast<ZU_Stack *>(memory);
  const uint16_t size = element_size_of(element_type, element_size, depth);
  if (stack == nullptr || size == 0) return stack;
  lay_out(stack, static_cast<uint8_t *>(memory) + sizeof(ZU_Stack), element_type, size, depth, 0);
  return stack;
}

QOR_API ZU_Status ZU_Stack_Push(ZU_Stack_Type stack, const void *element) {
  if (const ZU_Status status = check(stack, element)) return status;
  if (stack->count >= stack->depth) return ZU_Status_TOO_BIG;
  stack->bottom = step_down(stack, stack->bottom);
  copy(stack, stack->bottom, element);
  stack->count++;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Stack_Pop(ZU_Stack_Type stack, void *element) {
  if (const ZU_Status status = check(stack, element)) return status;
  if (stack->count == 0) return ZU_Status_EMPTY;
  copy(stack, element, stack->bottom);
  stack->bottom = step_up(stack, stack->bottom);
  stack->count--;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Stack_Push_Top(ZU_Stack_Type stack, const void *element) {
  if (const ZU_Status status = check(stack, element)) return status;
  if (stack->count >= stack->depth) return ZU_Status_TOO_BIG;
  copy(stack, stack->top, element);
  stack->top = step_up(stack, stack->top);
  stack->count++;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Stack_Pop_Top(ZU_Stack_Type stack, void *element) {
  if (const ZU_Status status = check(stack, element)) return status;
  if (stack->count == 0) return ZU_Status_EMPTY;
  stack->top = step_down(stack, stack->top);
  copy(stack, element, stack->top);
  stack->count--;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Stack_Clear(ZU_Stack_Type stack) {
  if (!is_live(stack)) return ZU_Status_INVALID_HANDLE;
  stack->count = 0;
  stack->top = stack->ring_start;
  stack->bottom = stack->ring_start;
  return ZU_Status_SUCCESS;
}

QOR_API uint16_t ZU_Stack_Count(ZU_Stack_Type stack) { return is_live(stack) ? stack->count : 0; }

QOR_API ZU_Status ZU_Stack_Delete(ZU_Stack_Type stack) {
  if (!is_live(stack)) return ZU_Status_INVALID_HANDLE;
  mark_dead(stack);
  if (stack->allocated) {
    free_container_block(stack->ring_start);
    free_object_block(stack, kBlockStack, sizeof(ZU_Stack));
  }
  return ZU_Status_SUCCESS;
}

}  // extern "C"
