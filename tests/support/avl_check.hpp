// Structural check of an avl_tree, shared by the engine's tests, the tree
// container's tests and the container harness: every balance equals the real
// height difference of its node's subtrees and lies in -1..+1, children point
// back to their parent, keys strictly ascend in order, and the count matches
// the nodes. Free of allocation and of the test framework (fuzz targets use
// it), so that it can run after every step.
#pragma once

#include <algorithm>
#include <cstdint>

#include "qor/avl_tree.h"

namespace qor_test {

struct AvlChecked {
  int height = 0;
  uint32_t nodes = 0;
};

// Checks the subtree under `node` (`previous` carries the last key seen in
// order); returns what is wrong, or nullptr.
inline const char *check_avl_subtree(const avl_tree &tree, const avl_tree_node *node,
                                     const avl_tree_node *parent, const void *&previous,
                                     AvlChecked &out, uint32_t limit) {
  out = {};
  if (node == nullptr) return nullptr;
  if (node->parent != parent) return "parent pointer broken";
  AvlChecked left;
  AvlChecked right;
  if (const char *error = check_avl_subtree(tree, node->left, node, previous, left, limit))
    return error;
  if (previous != nullptr && tree.compare(previous, node->key) >= 0)
    return "in-order keys do not strictly ascend";
  previous = node->key;
  if (const char *error = check_avl_subtree(tree, node->right, node, previous, right, limit))
    return error;
  const int difference = left.height - right.height;
  if (node->balance != difference) return "balance differs from the real height difference";
  if (difference < -1 || difference > 1) return "out of balance";
  out.height = 1 + std::max(left.height, right.height);
  out.nodes = 1 + left.nodes + right.nodes;
  if (out.nodes > limit) return "more nodes than counted";
  return nullptr;
}

// nullptr when the whole tree is sound, else what is wrong.
inline const char *check_avl_tree(const avl_tree &tree) {
  const void *previous = nullptr;
  AvlChecked all;
  if (const char *error = check_avl_subtree(tree, tree.root, nullptr, previous, all, tree.count))
    return error;
  if (all.nodes != tree.count) return "count differs from the nodes in the tree";
  return nullptr;
}

}  // namespace qor_test
