/* Small containers in the classic textbook form: the caller owns the header,
 * elements are allocated one by one with port_Malloc and freed with port_Free,
 * and the data word of an element is stored unchanged (usually a pointer to
 * the caller's record). Results are 0 for success and -1 for failure unless a
 * comment says otherwise. None of them locks: callers serialise their calls. */
#ifndef QOR_ZU_TEXTBOOK_H
#define QOR_ZU_TEXTBOOK_H

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

/* Called on each stored data word when a container removes it for good. */
typedef void (*textbook_destroy)(void *data);
/* Negative, 0 or positive as the key data orders before, equal to or after
 * the stored data. */
typedef int (*textbook_compare)(const void *key, const void *stored);

/* ---- singly linked list and the queue built on it ---- */

typedef struct linked_list_element {
  void *data;
  struct linked_list_element *next;
} linked_list_element;

typedef struct linked_list {
  int32_t size;
  void *reserved;
  textbook_destroy destroy;
  linked_list_element *head;
  linked_list_element *tail;
} linked_list;

/* Size 0, no head or tail; the destroy routine may be null. */
QOR_API void linked_list_Init(linked_list *list, textbook_destroy destroy);
/* Inserts behind `element`, or at the head for a null element. -1 when the
 * list is null or there is no memory. */
QOR_API int linked_list_Insert_Next(linked_list *list, linked_list_element *element, void *data);
/* Removes the element behind `element` (the head for null) and writes its
 * data. -1 when the list is empty, `element` is the last one, or `data` or
 * the list is null. */
QOR_API int linked_list_Remove_Next(linked_list *list, linked_list_element *element, void **data);
/* Removes every element from the head, calling the destroy routine (when
 * set) on each data word, then clears the header. */
QOR_API void linked_list_Destroy(linked_list *list);

/* A linked list used as a queue: enqueue behind the tail, dequeue the head. */
QOR_API int queue_Enqueue(linked_list *list, void *data);
QOR_API int queue_Dequeue(linked_list *list, void **data);

/* ---- binary tree ---- */

typedef struct binary_tree_node {
  void *data;
  struct binary_tree_node *left;
  struct binary_tree_node *right;
} binary_tree_node;

typedef struct binary_tree {
  int32_t size;
  textbook_compare compare; /* set by binary_search_tree_Init only */
  textbook_destroy destroy;
  binary_tree_node *root;
} binary_tree;

QOR_API void binary_tree_Init(binary_tree *tree, textbook_destroy destroy);
/* A null node makes the data the root and is allowed only while the tree is
 * empty; otherwise the node's left (right) child must be free. A refused
 * insert changes nothing. */
QOR_API int binary_tree_Insert_Left(binary_tree *tree, binary_tree_node *node, void *data);
QOR_API int binary_tree_Insert_Right(binary_tree *tree, binary_tree_node *node, void *data);
/* Removes the node's left (right) subtree, or the whole tree for a null node,
 * in post-order. The destroy routine receives each node's data word; on a
 * tree made by binary_search_tree_Init it receives the caller's data of each
 * node and the tree's node records are freed as well. Any depth is handled
 * without recursion. */
QOR_API void binary_tree_Remove_Left(binary_tree *tree, binary_tree_node *node);
QOR_API void binary_tree_Remove_Right(binary_tree *tree, binary_tree_node *node);
/* The merged tree gets the left tree's destroy routine, a root holding
 * `data` with the two trees' roots as its subtrees, and both sizes plus one;
 * both given trees become empty. -1 (no memory) leaves an empty merged tree
 * and the given trees unchanged. */
QOR_API int binary_tree_Merge(binary_tree *merged, binary_tree *left, binary_tree *right,
                              void *data);
QOR_API void binary_tree_Destroy(binary_tree *tree);

/* ---- AVL search tree with lazy removal ---- */

/* The search tree is a binary tree whose node data words point to these. */
typedef struct binary_search_tree_node {
  void *data;
  uint32_t hidden; /* 1 when removed; the node stays in the tree and its size */
  int32_t factor;  /* +1 left subtree higher, 0 balanced, -1 right higher */
} binary_search_tree_node;

typedef binary_tree binary_search_tree;

typedef void (*binary_search_tree_walk_callback)(void *data, void *argument);

QOR_API void binary_search_tree_Init(binary_search_tree *tree, textbook_compare compare,
                                     textbook_destroy destroy);
/* 0 inserted, or revived when a removed node has an equal key (its old data
 * goes to the destroy routine); 1 when a visible node with an equal key
 * exists; -1 no memory or bad arguments. Only a new node adds to the size. */
QOR_API int binary_search_tree_Insert(binary_search_tree *tree, void *data);
/* Marks the node with an equal key removed: 0, or -1 when no visible node has
 * an equal key. */
QOR_API int binary_search_tree_Remove(binary_search_tree *tree, void *data);
/* *data holds the key; 0 with the stored data written over it, -1 when no
 * visible node has an equal key. */
QOR_API int binary_search_tree_Lookup(binary_search_tree *tree, void **data);
/* Calls callback(data, argument) for every node, removed ones included, in
 * pre-order (node, left subtree, right subtree). */
QOR_API void binary_search_tree_Walk(binary_search_tree *tree,
                                     binary_search_tree_walk_callback callback, void *argument);
QOR_API void binary_search_tree_Destroy(binary_search_tree *tree);

QOR_EXTERN_C_END

#endif
