// Ordered singly linked list.
#include "core/containers/buffers/ordered_list.hpp"

#include "qor/port.h"

namespace qor_internal {

// Links heap elements between a head and a tail pointer, with the place of each chosen at
// insertion by the compare function given here. Init must run before the first insert, and it
// drops whatever the header held without freeing it. Removal works from the element before the one
// taken out, and Destroy is built on repeated removal of the head.
ordered_list *ordered_list_Init(ordered_list *list, ordered_list_destroy destroy,
                                ordered_list_compare compare) {
  if (list == nullptr) return nullptr;
  *list = ordered_list{0, compare, destroy, nullptr, nullptr};
  return list;
}

int ordered_list_Insert(ordered_list *list, uint32_t key, uintptr_t data) {
  if (list == nullptr) return -1;
  auto *added = static_cast<ordered_list_element *>(port_Malloc(sizeof(ordered_list_element)));
  if (added == nullptr) return -1;
  *added = ordered_list_element{data, key, nullptr};

  // Before the first element the new key compares greater than.
  ordered_list_element *previous = nullptr;
  ordered_list_element *at = list->head;
  if (list->compare != nullptr) {
    // Passing equal elements keeps arrival order among them: under a plain numeric compare, a new
    // 3 in 5, 3, 3, 1 stops at the 1 and is linked before it.
    while (at != nullptr && list->compare(&added->key, &at->key) <= 0) {
      previous = at;
      at = at->next;
    }
  } else {
    previous = list->tail;
    at = nullptr;
  }
  added->next = at;
  if (previous == nullptr)
    list->head = added;
  else
    previous->next = added;
  if (at == nullptr) list->tail = added;
  ++list->count;
  return 0;
}

int ordered_list_Remove_Next(ordered_list *list, ordered_list_element *element,
                             uintptr_t *data) {
  if (list == nullptr || list->head == nullptr) return -1;
  ordered_list_element *removed = element == nullptr ? list->head : element->next;
  if (removed == nullptr) return -1;
  if (element == nullptr)
    list->head = removed->next;
  else
    element->next = removed->next;
  // The predecessor becomes the tail; when the only element goes, that is null, so head and tail
  // are empty together.
  if (list->tail == removed) list->tail = element;
  if (data != nullptr) *data = removed->data;
  port_Free(removed);
  --list->count;
  return 0;
}

void ordered_list_Destroy(ordered_list *list) {
  if (list == nullptr) return;
  uintptr_t data = 0;
  // Each element is unlinked and freed before its data word is handed over, so the callback must
  // deal with the data only.
  while (ordered_list_Remove_Next(list, nullptr, &data) == 0) {
    if (list->destroy != nullptr) list->destroy(data);
  }
  *list = ordered_list{};
}

}  // namespace qor_internal
