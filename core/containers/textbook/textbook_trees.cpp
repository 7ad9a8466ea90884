// Textbook trees: the plain binary tree and the AVL search tree built on it,
// whose removal only hides a node so that its position stays put.
#include <cstring>

#include "core/containers/textbook/textbook_internal.hpp"
#include "qor/port.h"

namespace {

binary_tree_node *new_node(void *data) {
  auto *node = static_cast<binary_tree_node *>(port_Malloc(sizeof(binary_tree_node)));
  if (node == nullptr) return nullptr;
  node->data = data;
  node->left = nullptr;
  node->right = nullptr;
  return node;
}

// A search tree is the one binary tree with a compare routine; its node data
// words point to node records that the tree owns.
bool is_search_tree(const binary_tree *tree) { return tree->compare != nullptr; }

void finish_node(binary_tree *tree, binary_tree_node *node) {
  if (is_search_tree(tree)) {
    auto *record = static_cast<binary_search_tree_node *>(node->data);
    if (record != nullptr) {
      if (tree->destroy != nullptr) tree->destroy(record->data);
      port_Free(record);
    }
  } else if (tree->destroy != nullptr) {
    tree->destroy(node->data);
  }
  port_Free(node);
  tree->size--;
}

// Post-order removal of the subtree hanging at *position, in constant stack
// space whatever its depth: on the way down, the link to the child being
// entered is turned around to point at the parent, and on the way back up it
// is read and cleared. `top_marker` stands for "above the subtree" so that a
// turned-around link is never null.
void remove_subtree(binary_tree *tree, binary_tree_node **position) {
  binary_tree_node *node = *position;
  if (node == nullptr) return;
  *position = nullptr;
  binary_tree_node top_marker{};
  binary_tree_node *parent = &top_marker;
  for (;;) {
    // Down to the first node in post-order.
    for (;;) {
      binary_tree_node *child = nullptr;
      if (node->left != nullptr) {
        child = node->left;
        node->left = parent;
      } else if (node->right != nullptr) {
        child = node->right;
        node->right = parent;
      } else {
        break;
      }
      parent = node;
      node = child;
    }
    // Up, finishing each node whose subtrees are gone, until a right subtree
    // is still to be removed.
    bool descend = false;
    while (!descend) {
      finish_node(tree, node);
      if (parent == &top_marker) return;
      binary_tree_node *above = parent;
      if (above->left != nullptr) {
        // Back from the left subtree: the left link holds the way up.
        parent = above->left;
        above->left = nullptr;
        if (above->right != nullptr) {
          node = above->right;
          above->right = parent;
          parent = above;
          descend = true;
          continue;
        }
      } else {
        parent = above->right;
        above->right = nullptr;
      }
      node = above;
    }
  }
}

binary_search_tree_node *record_of(const binary_tree_node *node) {
  return static_cast<binary_search_tree_node *>(node->data);
}

// The subtree at *position is two higher on the left: rotate it back. Its
// height afterwards is what it was before the insert.
void rebalance_left_heavy(binary_tree_node **position) {
  binary_tree_node *node = *position;
  binary_tree_node *left = node->left;
  if (record_of(left)->factor == 1) {
    node->left = left->right;
    left->right = node;
    record_of(node)->factor = 0;
    record_of(left)->factor = 0;
    *position = left;
    return;
  }
  binary_tree_node *grandchild = left->right;
  const int32_t grandchild_factor = record_of(grandchild)->factor;
  left->right = grandchild->left;
  grandchild->left = left;
  node->left = grandchild->right;
  grandchild->right = node;
  record_of(node)->factor = grandchild_factor == 1 ? -1 : 0;
  record_of(left)->factor = grandchild_factor == -1 ? 1 : 0;
  record_of(grandchild)->factor = 0;
  *position = grandchild;
}

void rebalance_right_heavy(binary_tree_node **position) {
  binary_tree_node *node = *position;
  binary_tree_node *right = node->right;
  if (record_of(right)->factor == -1) {
    node->right = right->left;
    right->left = node;
    record_of(node)->factor = 0;
    record_of(right)->factor = 0;
    *position = right;
    return;
  }
  binary_tree_node *grandchild = right->left;
  const int32_t grandchild_factor = record_of(grandchild)->factor;
  right->left = grandchild->right;
  grandchild->right = right;
  node->right = grandchild->left;
  grandchild->left = node;
  record_of(node)->factor = grandchild_factor == -1 ? 1 : 0;
  record_of(right)->factor = grandchild_factor == 1 ? -1 : 0;
  record_of(grandchild)->factor = 0;
  *position = grandchild;
}

// Recursion depth is the tree's height, which the balancing keeps below
// 1.45 log2(size) + 2.
int insert_at(binary_tree *tree, binary_tree_node **position, void *data, bool &grown) {
  binary_tree_node *node = *position;
  if (node == nullptr) {
    auto *record =
        static_cast<binary_search_tree_node *>(port_Malloc(sizeof(binary_search_tree_node)));
    if (record == nullptr) return -1;
    record->data = data;
    record->hidden = 0;
    record->factor = 0;
    binary_tree_node *added = new_node(record);
    if (added == nullptr) {
      port_Free(record);
      return -1;
    }
    *position = added;
    tree->size++;
    grown = true;
    return 0;
  }
  binary_search_tree_node *record = record_of(node);
  const int order = tree->compare(data, record->data);
  if (order == 0) {
    if (!record->hidden) return 1;
    // The same data inserted again after its removal is still the caller's.
    if (tree->destroy != nullptr && record->data != data) tree->destroy(record->data);
    record->data = data;
    record->hidden = 0;
    return 0;
  }
  const bool go_left = order < 0;
  const int result = insert_at(tree, go_left ? &node->left : &node->right, data, grown);
  if (result != 0 || !grown) return result;
  const int32_t higher_side = go_left ? 1 : -1;
  if (record->factor == -higher_side) {
    record->factor = 0;
    grown = false;
  } else if (record->factor == 0) {
    record->factor = higher_side;
  } else {
    if (go_left)
      rebalance_left_heavy(position);
    else
      rebalance_right_heavy(position);
    grown = false;
  }
  return 0;
}

// The visible or hidden node with a key equal to `key`, or null.
binary_search_tree_node *find_record(const binary_tree *tree, const void *key) {
  for (const binary_tree_node *node = tree->root; node != nullptr;) {
    binary_search_tree_node *record = record_of(node);
    const int order = tree->compare(key, record->data);
    if (order == 0) return record;
    node = order < 0 ? node->left : node->right;
  }
  return nullptr;
}

void walk(const binary_tree_node *node, binary_search_tree_walk_callback callback,
          void *argument) {
  if (node == nullptr) return;
  callback(record_of(node)->data, argument);
  walk(node->left, callback, argument);
  walk(node->right, callback, argument);
}

int insert_child(binary_tree *tree, binary_tree_node *node, void *data, bool left) {
  if (tree == nullptr) return -1;
  binary_tree_node **position = nullptr;
  if (node == nullptr) {
    if (tree->size != 0 || tree->root != nullptr) return -1;
    position = &tree->root;
  } else {
    position = left ? &node->left : &node->right;
    if (*position != nullptr) return -1;
  }
  binary_tree_node *added = new_node(data);
  if (added == nullptr) return -1;
  *position = added;
  tree->size++;
  return 0;
}

void remove_child(binary_tree *tree, binary_tree_node *node, bool left) {
  if (tree == nullptr || tree->size == 0) return;
  if (node == nullptr)
    remove_subtree(tree, &tree->root);
  else
    remove_subtree(tree, left ? &node->left : &node->right);
}

}  // namespace

extern "C" {

QOR_API void binary_tree_Init(binary_tree *tree, textbook_destroy destroy) {
  if (tree == nullptr) return;
  tree->size = 0;
  tree->compare = nullptr;
  tree->destroy = destroy;
  tree->root = nullptr;
}

QOR_API int binary_tree_Insert_Left(binary_tree *tree, binary_tree_node *node, void *data) {
  return insert_child(tree, node, data, true);
}

QOR_API int binary_tree_Insert_Right(binary_tree *tree, binary_tree_node *node, void *data) {
  return insert_child(tree, node, data, false);
}

QOR_API void binary_tree_Remove_Left(binary_tree *tree, binary_tree_node *node) {
  remove_child(tree, node, true);
}

QOR_API void binary_tree_Remove_Right(binary_tree *tree, binary_tree_node *node) {
  remove_child(tree, node, false);
}

QOR_API int binary_tree_Merge(binary_tree *merged, binary_tree *left, binary_tree *right,
                              void *data) {
  if (merged == nullptr || left == nullptr || right == nullptr) return -1;
  // One tree on both sides would have its nodes freed twice.
  if (left == right && left->root != nullptr) return -1;
  // The merged tree may be one of the given trees: both are read and emptied
  // before the merged header is written, so no subtree is lost.
  const bool merged_is_given = merged == left || merged == right;
  binary_tree_node *root = new_node(data);
  if (root == nullptr) {
    if (!merged_is_given) std::memset(merged, 0, sizeof(*merged));
    return -1;
  }
  root->left = left->root;
  root->right = right->root;
  const int32_t size = 1 + left->size + (left == right ? 0 : right->size);
  const textbook_destroy destroy = left->destroy;
  left->root = nullptr;
  left->size = 0;
  right->root = nullptr;
  right->size = 0;
  binary_tree_Init(merged, destroy);
  merged->root = root;
  merged->size = size;
  return 0;
}

QOR_API void binary_tree_Destroy(binary_tree *tree) {
  if (tree == nullptr) return;
  binary_tree_Remove_Left(tree, nullptr);
  std::memset(tree, 0, sizeof(*tree));
}

QOR_API void binary_search_tree_Init(binary_search_tree *tree, textbook_compare compare,
                                     textbook_destroy destroy) {
  if (tree == nullptr) return;
  binary_tree_Init(tree, destroy);
  tree->compare = compare;
}

QOR_API int binary_search_tree_Insert(binary_search_tree *tree, void *data) {
  if (tree == nullptr || tree->compare == nullptr) return -1;
  bool grown = false;
  return insert_at(tree, &tree->root, data, grown);
}

QOR_API int binary_search_tree_Remove(binary_search_tree *tree, void *data) {
  if (tree == nullptr || tree->compare == nullptr) return -1;
  binary_search_tree_node *record = find_record(tree, data);
  if (record == nullptr || record->hidden) return -1;
  record->hidden = 1;
  return 0;
}

QOR_API int binary_search_tree_Lookup(binary_search_tree *tree, void **data) {
  if (tree == nullptr || tree->compare == nullptr || data == nullptr) return -1;
  binary_search_tree_node *record = find_record(tree, *data);
  if (record == nullptr || record->hidden) return -1;
  *data = record->data;
  return 0;
}

QOR_API void binary_search_tree_Walk(binary_search_tree *tree,
                                     binary_search_tree_walk_callback callback, void *argument) {
  if (tree == nullptr || callback == nullptr || tree->compare == nullptr) return;
  walk(tree->root, callback, argument);
}

QOR_API void binary_search_tree_Destroy(binary_search_tree *tree) { binary_tree_Destroy(tree); }

}  // extern "C"
