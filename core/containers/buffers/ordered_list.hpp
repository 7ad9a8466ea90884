// Singly linked list kept in descending order of its compare function; a new
// element goes behind those it compares equal to. Elements come from the
// heap one by one. No lock: the caller serialises access.
#pragma once

#include <cstdint>

namespace qor_internal {

// Receives pointers to the two key words: (new key, element key).
using ordered_list_compare = int32_t (*)(const uint32_t *a, const uint32_t *b);
// Called on each stored data word when the list is destroyed.
using ordered_list_destroy = void (*)(uintptr_t data);

struct ordered_list_element {
  uintptr_t data;  // pointer-width: usually the address of the caller's record
  uint32_t key;
  ordered_list_element *next;
};

struct ordered_list {
  int32_t count;
  ordered_list_compare compare;  // null keeps arrival order
  ordered_list_destroy destroy;
  ordered_list_element *head;
  ordered_list_element *tail;
};

ordered_list *ordered_list_Init(ordered_list *list, ordered_list_destroy destroy,
                                ordered_list_compare compare);
// 0, or -1 for a null list or no memory.
int ordered_list_Insert(ordered_list *list, uint32_t key, uintptr_t data);
// Unlinks the element after `element` (null: the head), stores its data and
// frees it; -1 when the list is empty or `element` is the last.
int ordered_list_Remove_Next(ordered_list *list, ordered_list_element *element,
                             uintptr_t *data);
// Removes every element from the head, handing each data word to the destroy
// function when one is set, then clears the header.
void ordered_list_Destroy(ordered_list *list);

}  // namespace qor_internal
