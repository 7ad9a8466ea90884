// Stack of 32-bit values, one heap node per value. No lock: the caller
// serialises access.
#pragma once

#include <cstdint>

namespace qor_internal {

constexpr uint32_t kPointerStackEmpty = 0xFFFFFFFFu;

struct pointer_stack_node {
  uint32_t value;
  pointer_stack_node *next;
};

struct pointer_stack {
  uint32_t reserved;
  pointer_stack_node *top;
};

// Null when there is no memory.
pointer_stack *pointer_stack_Create();
// 0, or -1 for a null stack or no memory.
int pointer_stack_Push(uint32_t value, pointer_stack *stack);
// The top value, whose node is freed; kPointerStackEmpty when empty.
uint32_t pointer_stack_Pop(pointer_stack *stack);
// The top value; kPointerStackEmpty when empty.
uint32_t pointer_stack_Top(const pointer_stack *stack);
int pointer_stack_Is_Empty(const pointer_stack *stack);
void pointer_stack_Clear(pointer_stack *stack);
// Clears and frees the stack.
void pointer_stack_Destroy(pointer_stack *stack);

}  // namespace qor_internal
