/* Intrusive AVL tree: nodes live inside the caller's records and keys are
 * pointers handed to the compare routine; no allocation, no locking. */
#ifndef QOR_AVL_TREE_H
#define QOR_AVL_TREE_H

#include "qor_base.h"

/* Declares an ordered index over records the caller owns: each record embeds a node, and the
   compare routine given to avl_tree_Init decides where its key belongs. Initialization comes
   before the other calls. Threads sharing a tree must serialize their own access. */
QOR_EXTERN_C_BEGIN

typedef int32_t (*avl_tree_compare)(const void *a, const void *b);

typedef struct avl_tree_node {
  struct avl_tree_node *parent;
  struct avl_tree_node *left;
  struct avl_tree_node *right;
  /* Stays within -1 to 1 in a balanced tree; left height 3 against right height 1 gives 2, which
     needs a rotation. */
  int32_t balance; /* height(left) - height(right) */
  /* The key's storage must stay valid and its order unchanged while the node is linked, or
     searches descend the wrong way. */
  const void *key;
} avl_tree_node;

typedef struct avl_tree {
  avl_tree_node *root;
  avl_tree_compare compare;
  uint32_t count;
  uint16_t cursor_depth;
  uint16_t cursor_side; /* 0 none or root, 1 left child, 2 right child */
} avl_tree;

typedef void (*avl_tree_walk_callback)(avl_tree_node *node, void *argument);

QOR_API avl_tree *avl_tree_Init(avl_tree *tree, avl_tree_compare compare);
QOR_API avl_tree_node *avl_tree_Insert(avl_tree *tree, avl_tree_node *node, const void *key);
QOR_API avl_tree_node *avl_tree_Find(avl_tree *tree, const void *key);
QOR_API void avl_tree_Remove(avl_tree *tree, avl_tree_node *node);
QOR_API avl_tree_node *avl_tree_Remove_Key(avl_tree *tree, const void *key);
QOR_API avl_tree_node *avl_tree_First(avl_tree *tree);
QOR_API avl_tree_node *avl_tree_Last(avl_tree *tree);
QOR_API avl_tree_node *avl_tree_Next(avl_tree *tree, avl_tree_node *node);
QOR_API avl_tree_node *avl_tree_Previous(avl_tree *tree, avl_tree_node *node);
QOR_API void avl_tree_Walk(avl_tree *tree, avl_tree_walk_callback callback, void *argument);

/* These four fit avl_tree_compare, so each can be passed to avl_tree_Init. */
QOR_API int32_t avl_tree_Compare_String(const void *a, const void *b);
QOR_API int32_t avl_tree_Compare_Int(const void *a, const void *b);
QOR_API int32_t avl_tree_Compare_Float(const void *a, const void *b);
QOR_API int32_t avl_tree_Compare_Double(const void *a, const void *b);

QOR_EXTERN_C_END

#endif
