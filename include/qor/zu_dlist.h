/* Intrusive doubly linked list: nodes live inside the caller's records; no
 * allocation, no locking. A node whose next is ZU_DLIST_UNLINKED is in no list.
 *
 * The newer edition exports the list operations from the library. The older
 * edition compiles them into each caller: the same bodies below become static
 * inline functions of every translation unit that includes this header. */
#ifndef QOR_ZU_DLIST_H
#define QOR_ZU_DLIST_H

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

typedef struct zu_dlist_node {
  struct zu_dlist_node *next;
  struct zu_dlist_node *prev;
} zu_dlist_node;

typedef struct zu_dlist {
  zu_dlist_node *first;
  zu_dlist_node *last;
  uint32_t number_of_items;
} zu_dlist;

#define ZU_DLIST_UNLINKED ((zu_dlist_node *)(~(uintptr_t)0))

#if QOR_OLDER_EDITION
#define ZU_DLIST_FUNCTION static inline
#ifndef ZU_DLIST_DEFINE_OPERATIONS
#define ZU_DLIST_DEFINE_OPERATIONS 1
#endif
#else
#define ZU_DLIST_FUNCTION QOR_API
#endif

ZU_DLIST_FUNCTION void zu_dlist_init(zu_dlist *list);
ZU_DLIST_FUNCTION void zu_dlist_init_node(zu_dlist_node *node);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_first(zu_dlist *list);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_last(zu_dlist *list);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_next(zu_dlist_node *node);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_previous(zu_dlist_node *node);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_add_at_end(zu_dlist *list, zu_dlist_node *node);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_add_at_beginning(zu_dlist *list, zu_dlist_node *node);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_insert_after(zu_dlist *list, zu_dlist_node *node,
                                                       zu_dlist_node *anchor);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_insert_before(zu_dlist *list, zu_dlist_node *node,
                                                        zu_dlist_node *anchor);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_remove(zu_dlist *list, zu_dlist_node *node);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_remove_first(zu_dlist *list);
ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_remove_last(zu_dlist *list);

#ifdef ZU_DLIST_DEFINE_OPERATIONS
/* Membership is not recorded in a node, so the checks below are the cheap
 * ones: a refused call changes nothing. An anchor or a removed node must be
 * linked, and where it claims to be an end of its list it must be that end of
 * the given list (this catches most nodes of another list without a walk). */

ZU_DLIST_FUNCTION void zu_dlist_init(zu_dlist *list) {
  if (list == NULL) return;
  list->first = NULL;
  list->last = NULL;
  list->number_of_items = 0;
}

ZU_DLIST_FUNCTION void zu_dlist_init_node(zu_dlist_node *node) {
  if (node == NULL) return;
  node->next = ZU_DLIST_UNLINKED;
  node->prev = NULL;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_first(zu_dlist *list) {
  return list == NULL ? NULL : list->first;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_last(zu_dlist *list) {
  return list == NULL ? NULL : list->last;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_next(zu_dlist_node *node) {
  if (node == NULL || node->next == ZU_DLIST_UNLINKED) return NULL;
  return node->next;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_previous(zu_dlist_node *node) {
  if (node == NULL || node->next == ZU_DLIST_UNLINKED) return NULL;
  return node->prev;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_add_at_end(zu_dlist *list, zu_dlist_node *node) {
  if (list == NULL || node == NULL || node->next != ZU_DLIST_UNLINKED) return NULL;
  node->next = NULL;
  node->prev = list->last;
  if (list->last != NULL)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  list->number_of_items++;
  return node;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_add_at_beginning(zu_dlist *list, zu_dlist_node *node) {
  if (list == NULL || node == NULL || node->next != ZU_DLIST_UNLINKED) return NULL;
  node->next = list->first;
  node->prev = NULL;
  if (list->first != NULL)
    list->first->prev = node;
  else
    list->last = node;
  list->first = node;
  list->number_of_items++;
  return node;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_insert_after(zu_dlist *list, zu_dlist_node *node,
                                                       zu_dlist_node *anchor) {
  if (anchor == NULL) return zu_dlist_add_at_end(list, node);
  if (list == NULL || node == NULL || node->next != ZU_DLIST_UNLINKED) return NULL;
  if (anchor->next == ZU_DLIST_UNLINKED || list->number_of_items == 0) return NULL;
  if (anchor->next == NULL && anchor != list->last) return NULL;
  node->next = anchor->next;
  node->prev = anchor;
  anchor->next = node;
  if (node->next != NULL)
    node->next->prev = node;
  else
    list->last = node;
  list->number_of_items++;
  return node;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_insert_before(zu_dlist *list, zu_dlist_node *node,
                                                        zu_dlist_node *anchor) {
  if (anchor == NULL) return zu_dlist_add_at_beginning(list, node);
  if (list == NULL || node == NULL || node->next != ZU_DLIST_UNLINKED) return NULL;
  if (anchor->next == ZU_DLIST_UNLINKED || list->number_of_items == 0) return NULL;
  if (anchor->prev == NULL && anchor != list->first) return NULL;
  node->prev = anchor->prev;
  node->next = anchor;
  anchor->prev = node;
  if (node->prev != NULL)
    node->prev->next = node;
  else
    list->first = node;
  list->number_of_items++;
  return node;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_remove(zu_dlist *list, zu_dlist_node *node) {
  if (list == NULL || node == NULL || node->next == ZU_DLIST_UNLINKED) return NULL;
  if (list->number_of_items == 0) return NULL;
  if (node->prev == NULL && node != list->first) return NULL;
  if (node->next == NULL && node != list->last) return NULL;
  if (node->prev == NULL)
    list->first = node->next;
  else
    node->prev->next = node->next;
  if (node->next == NULL)
    list->last = node->prev;
  else
    node->next->prev = node->prev;
  node->next = ZU_DLIST_UNLINKED;
  list->number_of_items--;
  return node;
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_remove_first(zu_dlist *list) {
  if (list == NULL || list->first == NULL) return NULL;
  return zu_dlist_remove(list, list->first);
}

ZU_DLIST_FUNCTION zu_dlist_node *zu_dlist_remove_last(zu_dlist *list) {
  if (list == NULL || list->last == NULL) return NULL;
  return zu_dlist_remove(list, list->last);
}
#endif /* ZU_DLIST_DEFINE_OPERATIONS */

QOR_EXTERN_C_END

#endif
