// Stack of 32-bit values.
#include "core/containers/buffers/pointer_stack.hpp"

#include "qor/port.h"

namespace qor_internal {

// Pushes and pops values at the head of a linked chain, taking a heap node for each push and
// freeing it on the pop. Create gives an empty stack, and Destroy empties it before freeing the
// header, after which the pointer must not be used.
pointer_stack *pointer_stack_Create() {
  auto *stack = static_cast<pointer_stack *>(port_Malloc(sizeof(pointer_stack)));
  if (stack != nullptr) *stack = pointer_stack{0, nullptr};
  return stack;
}

int pointer_stack_Push(uint32_t value, pointer_stack *stack) {
  if (stack == nullptr) return -1;
  auto *node = static_cast<pointer_stack_node *>(port_Malloc(sizeof(pointer_stack_node)));
  if (node == nullptr) return -1;
  *node = pointer_stack_node{value, stack->top};
  stack->top = node;
  return 0;
}

// A stored 0xFFFFFFFF reads the same as an empty stack, so a caller that pushes that value must
// ask pointer_stack_Is_Empty first.
uint32_t pointer_stack_Pop(pointer_stack *stack) {
  if (stack == nullptr || stack->top == nullptr) return kPointerStackEmpty;
  pointer_stack_node *node = stack->top;
  const uint32_t value = node->value;
  stack->top = node->next;
  port_Free(node);
  return value;
}

uint32_t pointer_stack_Top(const pointer_stack *stack) {
  if (stack == nullptr || stack->top == nullptr) return kPointerStackEmpty;
  return stack->top->value;
}

int pointer_stack_Is_Empty(const pointer_stack *stack) {
  return stack == nullptr || stack->top == nullptr ? 1 : 0;
}

// Loops on the top pointer, not on the popped value, so a stored value equal to kPointerStackEmpty
// does not end it early.
void pointer_stack_Clear(pointer_stack *stack) {
  if (stack == nullptr) return;
  while (stack->top != nullptr) (void)pointer_stack_Pop(stack);
}

void pointer_stack_Destroy(pointer_stack *stack) {
  if (stack == nullptr) return;
  pointer_stack_Clear(stack);
  port_Free(stack);
}

}  // namespace qor_internal
