// Intrusive AVL tree. The caller owns every node and serialises access; the
// engine only relinks pointers, so nothing here allocates, locks or logs.
#include "qor/avl_tree.h"

#include <cstring>

namespace qor_internal {
namespace {

// A tree of 2^32 nodes is at most 46 levels high; a longer parent chain can
// only come from a node that is not linked where it claims to be.
constexpr int kMaxHeight = 64;

// Puts `replacement` where `old_child` hangs under `parent` (or at the root).
void replace_child(avl_tree *tree, avl_tree_node *parent, avl_tree_node *old_child,
                   avl_tree_node *replacement) {
  if (parent == nullptr)
    tree->root = replacement;
  else if (parent->left == old_child)
    parent->left = replacement;
  else
    parent->right = replacement;
  if (replacement != nullptr) replacement->parent = parent;
}

void set_left(avl_tree_node *node, avl_tree_node *child) {
  node->left = child;
  if (child != nullptr) child->parent = node;
}

void set_right(avl_tree_node *node, avl_tree_node *child) {
  node->right = child;
  if (child != nullptr) child->parent = node;
}

// Each rotation returns the new root of the rotated subtree.
avl_tree_node *rotate_left(avl_tree *tree, avl_tree_node *a) {
  avl_tree_node *b = a->right;
  replace_child(tree, a->parent, a, b);
  set_right(a, b->left);
  set_left(b, a);
  b->balance += 1;
  a->balance = -b->balance;
  return b;
}

avl_tree_node *rotate_right(avl_tree *tree, avl_tree_node *a) {
  avl_tree_node *b = a->left;
  replace_child(tree, a->parent, a, b);
  set_left(a, b->right);
  set_right(b, a);
  b->balance -= 1;
  a->balance = -b->balance;
  return b;
}

avl_tree_node *rotate_left_right(avl_tree *tree, avl_tree_node *a) {
  avl_tree_node *b = a->left;
  avl_tree_node *c = b->right;
  replace_child(tree, a->parent, a, c);
  set_right(b, c->left);
  set_left(a, c->right);
  set_left(c, b);
  set_right(c, a);
  if (c->balance == -1) {
    a->balance = 0;
    b->balance = 1;
  } else if (c->balance == 1) {
    a->balance = -1;
    b->balance = 0;
  } else {
    a->balance = 0;
    b->balance = 0;
  }
  c->balance = 0;
  return c;
}

avl_tree_node *rotate_right_left(avl_tree *tree, avl_tree_node *a) {
  avl_tree_node *b = a->right;
  avl_tree_node *c = b->left;
  replace_child(tree, a->parent, a, c);
  set_left(b, c->right);
  set_right(a, c->left);
  set_right(c, b);
  set_left(c, a);
  if (c->balance == 1) {
    a->balance = 0;
    b->balance = -1;
  } else if (c->balance == -1) {
    a->balance = 1;
    b->balance = 0;
  } else {
    a->balance = 0;
    b->balance = 0;
  }
  c->balance = 0;
  return c;
}

// `change` is +1 when the left subtree of `node` grew, -1 when the right did.
void rebalance_after_insert(avl_tree *tree, avl_tree_node *node, int32_t change) {
  for (;;) {
    node->balance += change;
    if (node->balance == 0) return;
    if (node->balance == 2) {
      if (node->left->balance == 1)
        rotate_right(tree, node);
      else
        rotate_left_right(tree, node);
      return;
    }
    if (node->balance == -2) {
      if (node->right->balance == -1)
        rotate_left(tree, node);
      else
        rotate_right_left(tree, node);
      return;
    }
    avl_tree_node *parent = node->parent;
    if (parent == nullptr) return;
    change = parent->left == node ? 1 : -1;
    node = parent;
  }
}

// `change` is +1 when the right subtree of `node` shrank, -1 when the left
// did, and 0 when `node` itself just took the place of a shorter subtree.
void rebalance_after_remove(avl_tree *tree, avl_tree_node *node, int32_t change) {
  for (;;) {
    node->balance += change;
    avl_tree_node *top = node;
    if (node->balance == 2) {
      if (node->left->balance >= 0) {
        top = rotate_right(tree, node);
        if (top->balance == -1) return;
      } else {
        top = rotate_left_right(tree, node);
      }
    } else if (node->balance == -2) {
      if (node->right->balance <= 0) {
        top = rotate_left(tree, node);
        if (top->balance == 1) return;
      } else {
        top = rotate_right_left(tree, node);
      }
    } else if (node->balance != 0) {
      return;
    }
    avl_tree_node *parent = top->parent;
    if (parent == nullptr) return;
    change = parent->right == top ? 1 : -1;
    node = parent;
  }
}

// True when the links from `node` up to the root of `tree` all agree, which
// holds exactly for the nodes of this tree: a removed node keeps its stale
// pointers, but no linked node points down to it any more.
bool is_linked_in(const avl_tree *tree, const avl_tree_node *node) {
  for (int steps = 0; steps <= kMaxHeight; ++steps) {
    const avl_tree_node *parent = node->parent;
    if (parent == nullptr) return tree->root == node;
    if (parent->left != node && parent->right != node) return false;
    node = parent;
  }
  return false;
}

void unlink(avl_tree *tree, avl_tree_node *node) {
  avl_tree_node *parent = node->parent;
  if (node->left == nullptr) {
    if (node->right != nullptr) {
      avl_tree_node *child = node->right;
      replace_child(tree, parent, node, child);
      rebalance_after_remove(tree, child, 0);
    } else if (parent == nullptr) {
      tree->root = nullptr;
    } else {
      int32_t change = parent->right == node ? 1 : -1;
      replace_child(tree, parent, node, nullptr);
      rebalance_after_remove(tree, parent, change);
    }
  } else if (node->right == nullptr) {
    avl_tree_node *child = node->left;
    replace_child(tree, parent, node, child);
    rebalance_after_remove(tree, child, 0);
  } else if (node->right->left == nullptr) {
    avl_tree_node *heir = node->right;
    replace_child(tree, parent, node, heir);
    set_left(heir, node->left);
    heir->balance = node->balance;
    rebalance_after_remove(tree, heir, 1);
  } else {
    avl_tree_node *successor = node->right->left;
    while (successor->left != nullptr) successor = successor->left;
    avl_tree_node *successor_parent = successor->parent;
    set_left(successor_parent, successor->right);
    replace_child(tree, parent, node, successor);
    set_left(successor, node->left);
    set_right(successor, node->right);
    successor->balance = node->balance;
    rebalance_after_remove(tree, successor_parent, -1);
  }
  tree->count--;
}

uint16_t side_of(const avl_tree_node *node) {
  if (node == nullptr || node->parent == nullptr) return 0;
  return node->parent->left == node ? 1 : 2;
}

template <typename T>
int32_t compare_ordered(const void *a, const void *b) {
  // Keys are pointers to possibly unaligned caller storage.
  T x;
  T y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  if (x > y) return 1;
  if (y > x) return -1;
  return 0;
}

// A missing key sorts before every present one, so a null key handed in by a
// caller is an ordinary (absent) key instead of a crash.
bool compare_missing(const void *a, const void *b, int32_t *result) {
  if (a != nullptr && b != nullptr) return false;
  *result = (a == nullptr) == (b == nullptr) ? 0 : (a == nullptr ? -1 : 1);
  return true;
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API avl_tree *avl_tree_Init(avl_tree *tree, avl_tree_compare compare) {
  if (tree == nullptr) return nullptr;
  tree->root = nullptr;
  tree->compare = compare;
  tree->count = 0;
  tree->cursor_depth = 0;
  tree->cursor_side = 0;
  return tree;
}

QOR_API avl_tree_node *avl_tree_Insert(avl_tree *tree, avl_tree_node *node, const void *key) {
  if (tree == nullptr || tree->compare == nullptr || node == nullptr) return nullptr;
  avl_tree_node *parent = nullptr;
  int32_t order = 0;
  for (avl_tree_node *at = tree->root; at != nullptr;) {
    order = tree->compare(key, at->key);
    if (order == 0) return nullptr;
    parent = at;
    at = order < 0 ? at->left : at->right;
  }
  node->parent = parent;
  node->left = nullptr;
  node->right = nullptr;
  node->balance = 0;
  node->key = key;
  if (parent == nullptr) {
    tree->root = node;
  } else if (order < 0) {
    parent->left = node;
    rebalance_after_insert(tree, parent, 1);
  } else {
    parent->right = node;
    rebalance_after_insert(tree, parent, -1);
  }
  tree->count++;
  return node;
}

QOR_API avl_tree_node *avl_tree_Find(avl_tree *tree, const void *key) {
  if (tree == nullptr || tree->compare == nullptr) return nullptr;
  avl_tree_node *at = tree->root;
  while (at != nullptr) {
    int32_t order = tree->compare(key, at->key);
    if (order == 0) return at;
    at = order < 0 ? at->left : at->right;
  }
  return nullptr;
}

QOR_API void avl_tree_Remove(avl_tree *tree, avl_tree_node *node) {
  // A node that is not in this tree (never inserted, already removed, or in
  // another tree) is left alone: unlinking it would corrupt the tree.
  if (tree == nullptr || node == nullptr || !is_linked_in(tree, node)) return;
  unlink(tree, node);
}

QOR_API avl_tree_node *avl_tree_Remove_Key(avl_tree *tree, const void *key) {
  avl_tree_node *node = avl_tree_Find(tree, key);
  if (node != nullptr) unlink(tree, node);
  return node;
}

QOR_API avl_tree_node *avl_tree_First(avl_tree *tree) {
  if (tree == nullptr) return nullptr;
  uint16_t depth = 0;
  avl_tree_node *node = tree->root;
  if (node != nullptr) {
    while (node->left != nullptr) {
      node = node->left;
      ++depth;
    }
  }
  tree->cursor_depth = depth;
  tree->cursor_side = depth > 0 ? 1 : 0;
  return node;
}

QOR_API avl_tree_node *avl_tree_Last(avl_tree *tree) {
  if (tree == nullptr) return nullptr;
  uint16_t depth = 0;
  avl_tree_node *node = tree->root;
  if (node != nullptr) {
    while (node->right != nullptr) {
      node = node->right;
      ++depth;
    }
  }
  tree->cursor_depth = depth;
  tree->cursor_side = depth > 0 ? 2 : 0;
  return node;
}

QOR_API avl_tree_node *avl_tree_Next(avl_tree *tree, avl_tree_node *node) {
  if (tree == nullptr || node == nullptr) return nullptr;
  if (node->right != nullptr) {
    node = node->right;
    tree->cursor_depth++;
    tree->cursor_side = 2;
    while (node->left != nullptr) {
      node = node->left;
      tree->cursor_depth++;
      tree->cursor_side = 1;
    }
    return node;
  }
  // Climb until arriving from a left subtree; that ancestor comes next.
  for (;;) {
    avl_tree_node *parent = node->parent;
    if (parent == nullptr) {
      tree->cursor_side = 0;
      return nullptr;
    }
    tree->cursor_depth--;
    if (parent->left == node) {
      tree->cursor_side = side_of(parent);
      return parent;
    }
    node = parent;
  }
}

QOR_API avl_tree_node *avl_tree_Previous(avl_tree *tree, avl_tree_node *node) {
  if (tree == nullptr || node == nullptr) return nullptr;
  if (node->left != nullptr) {
    node = node->left;
    tree->cursor_depth++;
    tree->cursor_side = 1;
    while (node->right != nullptr) {
      node = node->right;
      tree->cursor_depth++;
      tree->cursor_side = 2;
    }
    return node;
  }
  for (;;) {
    avl_tree_node *parent = node->parent;
    if (parent == nullptr) {
      tree->cursor_side = 0;
      return nullptr;
    }
    tree->cursor_depth--;
    if (parent->right == node) {
      tree->cursor_side = side_of(parent);
      return parent;
    }
    node = parent;
  }
}

QOR_API void avl_tree_Walk(avl_tree *tree, avl_tree_walk_callback callback, void *argument) {
  if (tree == nullptr || callback == nullptr) return;
  for (avl_tree_node *node = avl_tree_First(tree); node != nullptr; node = avl_tree_Next(tree, node))
    callback(node, argument);
}

QOR_API int32_t avl_tree_Compare_String(const void *a, const void *b) {
  int32_t result = 0;
  if (compare_missing(a, b, &result)) return result;
  const signed char *x = static_cast<const signed char *>(a);
  const signed char *y = static_cast<const signed char *>(b);
  for (;; ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) return 0;
  }
}

QOR_API int32_t avl_tree_Compare_Int(const void *a, const void *b) {
  int32_t result = 0;
  if (compare_missing(a, b, &result)) return result;
  return compare_ordered<int32_t>(a, b);
}

QOR_API int32_t avl_tree_Compare_Float(const void *a, const void *b) {
  int32_t result = 0;
  if (compare_missing(a, b, &result)) return result;
  return compare_ordered<float>(a, b);
}

QOR_API int32_t avl_tree_Compare_Double(const void *a, const void *b) {
  int32_t result = 0;
  if (compare_missing(a, b, &result)) return result;
  return compare_ordered<double>(a, b);
}

}  // extern "C"
