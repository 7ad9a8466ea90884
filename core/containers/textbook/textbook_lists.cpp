// Textbook lists: the singly linked list (and the queue on it), the doubly
// linked list and the circular list.
#include <cstring>

#include "core/containers/textbook/textbook_internal.hpp"
#include "qor/port.h"

namespace {

// Keeps caller data pointers in three kinds of linked list: singly linked (with a queue on top),
// doubly linked and circular. Each insert takes its element from new_element; each remove hands
// the data pointer back through `data` and frees only the element. The Destroy functions drain a
// list through its own remove function and pass the data to the destroy callback, if one is set.
// Inserts and removes return 0 or -1, and a failed one leaves the list as it was.
template <class Element>
Element *new_element(void *data) {
  auto *element = static_cast<Element *>(port_Malloc(sizeof(Element)));
  if (element == nullptr) return nullptr;
  // Clearing leaves the links null, so an element put into an empty doubly linked list needs no
  // link set.
  std::memset(element, 0, sizeof(Element));
  element->data = data;
  return element;
}

}  // namespace

extern "C" {

QOR_API void linked_list_Init(linked_list *list, textbook_destroy destroy) {
  if (list == nullptr) return;
  list->size = 0;
  list->reserved = nullptr;
  list->destroy = destroy;
  list->head = nullptr;
  list->tail = nullptr;
}

// A null `element` inserts at the head, whatever the size; the doubly linked and circular lists
// take null only while they are empty.
QOR_API int linked_list_Insert_Next(linked_list *list, linked_list_element *element, void *data) {
  if (list == nullptr) return -1;
  auto *added = new_element<linked_list_element>(data);
  if (added == nullptr) return -1;
  if (element == nullptr) {
    // The first element is also the last. Without this, the next queue_Enqueue would see a null
    // tail and insert at the head.
    if (list->size == 0) list->tail = added;
    added->next = list->head;
    list->head = added;
  } else {
    // Tested before element->next is overwritten below, while it still tells whether `element` was
    // the last.
    if (element->next == nullptr) list->tail = added;
    added->next = element->next;
    element->next = added;
  }
  list->size++;
  return 0;
}

// A null `element` removes the head. The result is -1 when the list is empty or nothing follows
// `element`.
QOR_API int linked_list_Remove_Next(linked_list *list, linked_list_element *element, void **data) {
  if (list == nullptr || data == nullptr || list->size == 0) return -1;
  linked_list_element *removed = nullptr;
  if (element == nullptr) {
    removed = list->head;
    list->head = removed->next;
    // The size is not yet lowered, so 1 means the element being removed was the only one and the
    // tail must not keep pointing at it.
    if (list->size == 1) list->tail = nullptr;
  } else {
    if (element->next == nullptr) return -1;
    removed = element->next;
    element->next = removed->next;
    if (element->next == nullptr) list->tail = element;
  }
  *data = removed->data;
  port_Free(removed);
  list->size--;
  return 0;
}

QOR_API void linked_list_Destroy(linked_list *list) {
  if (list == nullptr) return;
  void *data = nullptr;
  while (list->size > 0) {
    if (linked_list_Remove_Next(list, nullptr, &data) != 0) break;
    if (list->destroy != nullptr) list->destroy(data);
  }
  // This clears the destroy callback too, so the list needs linked_list_Init again before reuse if
  // its data is to be destroyed.
  std::memset(list, 0, sizeof(*list));
}

// The tail of an empty list is null, which turns the first enqueue into a head insert. Enqueuing
// A, then B gives A, B, and queue_Dequeue returns A first.
QOR_API int queue_Enqueue(linked_list *list, void *data) {
  if (list == nullptr) return -1;
  return linked_list_Insert_Next(list, list->tail, data);
}

QOR_API int queue_Dequeue(linked_list *list, void **data) {
  return linked_list_Remove_Next(list, nullptr, data);
}

}  // extern "C"

namespace qor_internal {

void double_list_Init(double_list *list, textbook_destroy destroy) {
  if (list == nullptr) return;
  std::memset(list, 0, sizeof(*list));
  list->destroy = destroy;
}

// Removes from the tail, so data is destroyed last to first.
void double_list_Destroy(double_list *list) {
  if (list == nullptr) return;
  void *data = nullptr;
  while (list->size > 0) {
    if (double_list_Remove(list, list->tail, &data) != 0) break;
    if (list->destroy != nullptr) list->destroy(data);
  }
  std::memset(list, 0, sizeof(*list));
}

int double_list_Insert_Next(double_list *list, double_list_element *element, void *data) {
  if (list == nullptr || (element == nullptr && list->size != 0)) return -1;
  auto *added = new_element<double_list_element>(data);
  if (added == nullptr) return -1;
  if (list->size == 0) {
    list->head = added;
    list->tail = added;
  } else {
    added->next = element->next;
    added->previous = element;
    // Needs the old element->next, so element->next changes last. Putting B between A and C sets
    // B's two links, then C's previous, then A's next.
    if (element->next == nullptr)
      list->tail = added;
    else
      element->next->previous = added;
    element->next = added;
  }
  list->size++;
  return 0;
}

// Mirror of double_list_Insert_Next: here the head may move, and the tail only when the list was
// empty.
int double_list_Insert_Previous(double_list *list, double_list_element *element, void *data) {
  if (list == nullptr || (element == nullptr && list->size != 0)) return -1;
  auto *added = new_element<double_list_element>(data);
  if (added == nullptr) return -1;
  if (list->size == 0) {
    list->head = added;
    list->tail = added;
  } else {
    added->next = element;
    added->previous = element->previous;
    if (element->previous == nullptr)
      list->head = added;
    else
      element->previous->next = added;
    element->previous = added;
  }
  list->size++;
  return 0;
}

// `element` must belong to this list; only null is rejected.
int double_list_Remove(double_list *list, double_list_element *element, void **data) {
  if (list == nullptr || element == nullptr || data == nullptr || list->size == 0) return -1;
  *data = element->data;
  if (element == list->head) {
    list->head = element->next;
    if (list->head == nullptr)
      list->tail = nullptr;
    else
      element->next->previous = nullptr;
  } else {
    element->previous->next = element->next;
    if (element->next == nullptr)
      list->tail = element->previous;
    else
      element->next->previous = element->previous;
  }
  port_Free(element);
  list->size--;
  return 0;
}

void circular_list_Init(circular_list *list, textbook_destroy destroy) {
  if (list == nullptr) return;
  std::memset(list, 0, sizeof(*list));
  list->destroy = destroy;
}

void circular_list_Destroy(circular_list *list) {
  if (list == nullptr) return;
  void *data = nullptr;
  while (list->size > 0) {
    // Removing after the head takes the head itself last: a ring A, B, C is destroyed as B, C, A.
    if (circular_list_Remove_Next(list, list->head, &data) != 0) break;
    if (list->destroy != nullptr) list->destroy(data);
  }
  std::memset(list, 0, sizeof(*list));
}

int circular_list_Insert_Next(circular_list *list, circular_list_element *element, void *data) {
  if (list == nullptr || (element == nullptr && list->size != 0)) return -1;
  auto *added = new_element<circular_list_element>(data);
  if (added == nullptr) return -1;
  if (list->size == 0) {
    // A lone element points to itself, so no link in the ring is ever null.
    added->next = added;
    list->head = added;
  } else {
    // The head stays put: inserting C after B in the ring A, B gives A, B, C and back to A.
    added->next = element->next;
    element->next = added;
  }
  list->size++;
  return 0;
}

int circular_list_Remove_Next(circular_list *list, circular_list_element *element, void **data) {
  if (list == nullptr || element == nullptr || data == nullptr || list->size == 0) return -1;
  circular_list_element *removed = element->next;
  *data = removed->data;
  // An element is its own successor only when it is alone, so the ring is now empty.
  if (removed == element) {
    list->head = nullptr;
  } else {
    element->next = removed->next;
    if (removed == list->head) list->head = removed->next;
  }
  port_Free(removed);
  list->size--;
  return 0;
}

}  // namespace qor_internal
