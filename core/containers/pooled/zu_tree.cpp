// ZU_Tree: items in key order in an AVL tree, with an iteration cursor. No
// lock: the caller serialises.
#include "core/containers/pooled/pooled_internal.hpp"

using namespace qor_internal;

namespace {

using Pool = ItemPool<TreeItem>;

// The cast holds because the union with tree_node is the first member of TreeItem, so node and
// item share one address. Moving another field in front of it would break this.
TreeItem *as_item(avl_tree_node *node) { return reinterpret_cast<TreeItem *>(node); }

// The node must leave the tree while its words are still a tree node, since a release to the pool
// reuses them for the free list. A cursor on the item becomes none instead of stepping back as in
// ZU_List, so a loop that removes its current item has to fetch the neighbour first.
void unlink_item(TreeItem *item) {
  ZU_Tree_Record *tree = item->owner;
  avl_tree_Remove(&tree->tree, &item->tree_node);
  if (tree->cursor == item) tree->cursor = nullptr;
  item->state = kItemAllocated;
}

void *set_cursor(ZU_Tree_Record *tree, avl_tree_node *node) {
  tree->cursor = node == nullptr ? nullptr : as_item(node);
  return Pool::item_of(tree->cursor);
}

// Without a cursor there is no step, unlike in ZU_List, where a step then enters at an end. Once a
// walk has run past either end, both directions give null until ZU_Tree_First or ZU_Tree_Last sets
// the cursor again.
void *step(ZU_Tree_Record *tree, bool forward) {
  if (!is_live(tree) || tree->cursor == nullptr) return nullptr;
  avl_tree_node *at = &tree->cursor->tree_node;
  return set_cursor(tree, forward ? avl_tree_Next(&tree->tree, at)
                                  : avl_tree_Previous(&tree->tree, at));
}

void fresh_item(TreeItem *) {}

}  // namespace

extern "C" {

QOR_API ZU_Tree_Type ZU_Tree_Create(uint32_t key_kind, uint32_t item_size,
                                    uint32_t initial_items, uint32_t grow_items,
                                    ZU_Status *status) {
  if (key_kind > ZU_CONTAINER_KEY_STRING || item_size == 0 ||
      (initial_items == 0 && grow_items == 0)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  // The tree needs no structure ahead of its items, so it asks for 0 bytes and the setup ignores
  // the pointer. The comparison routine is fixed here for the life of the tree.
  return create_pooled<ZU_Tree_Record>(
      kBlockTree, 0, item_size, initial_items, grow_items, status, fresh_item,
      [key_kind](ZU_Tree_Record *tree, char *) {
        tree->key_kind = key_kind;
        avl_tree_Init(&tree->tree, key_kind == ZU_CONTAINER_KEY_INTEGER ? avl_tree_Compare_Int
                                                                        : avl_tree_Compare_String);
      });
}

QOR_API ZU_Status ZU_Tree_Delete(ZU_Tree_Type tree) { return delete_pooled(tree, kBlockTree); }

QOR_API void *ZU_Tree_Allocate(ZU_Tree_Type tree) {
  if (!is_live(tree)) return nullptr;
  return Pool::item_of(tree->pool.allocate(tree, fresh_item));
}

// The state decides, not the node's words: the tree engine leaves a removed
// node's fields as they were, and those same words are the free-list node.
QOR_API void *ZU_Tree_Free(void *item) { return free_item<TreeItem>(item, unlink_item); }

QOR_API void *ZU_Tree_Insert(ZU_Tree_Type tree, void *item, const void *key) {
  // The allocated state also shows that the shared words are not in use as a free-list node, so
  // the tree may take them over.
  TreeItem *header = is_live(tree) ? item_in_state<TreeItem>(item, kItemAllocated, tree) : nullptr;
  if (header == nullptr) return nullptr;
  // As in the hash table, the item itself stands in for a missing key.
  if (key == nullptr) key = item;
  // Keys are unique; a duplicate returns null and leaves the item allocated and the tree
  // unchanged.
  if (avl_tree_Find(&tree->tree, key) != nullptr) return nullptr;
  avl_tree_Insert(&tree->tree, &header->tree_node, key);
  header->state = kItemLinked;
  return item;
}

// A lookup leaves the iteration cursor alone, so it can be used in the middle of a walk.
QOR_API void *ZU_Tree_Find(ZU_Tree_Type tree, const void *key) {
  if (!is_live(tree) || key == nullptr) return nullptr;
  avl_tree_node *node = avl_tree_Find(&tree->tree, key);
  return node == nullptr ? nullptr : Pool::item_of(as_item(node));
}

QOR_API void *ZU_Tree_Remove(void *item) {
  TreeItem *header = item_in_state<TreeItem>(item, kItemLinked);
  if (header == nullptr) return nullptr;
  unlink_item(header);
  return item;
}

QOR_API void *ZU_Tree_Remove_From_Key(ZU_Tree_Type tree, const void *key) {
  if (!is_live(tree) || key == nullptr) return nullptr;
  avl_tree_node *node = avl_tree_Find(&tree->tree, key);
  if (node == nullptr) return nullptr;
  // The node is still valid for the return below, because unlinking leaves the item allocated and
  // does not release it to the pool.
  unlink_item(as_item(node));
  return Pool::item_of(as_item(node));
}

QOR_API void *ZU_Tree_First(ZU_Tree_Type tree) {
  return is_live(tree) ? set_cursor(tree, avl_tree_First(&tree->tree)) : nullptr;
}

QOR_API void *ZU_Tree_Last(ZU_Tree_Type tree) {
  return is_live(tree) ? set_cursor(tree, avl_tree_Last(&tree->tree)) : nullptr;
}

QOR_API void *ZU_Tree_Next(ZU_Tree_Type tree) { return step(tree, true); }

QOR_API void *ZU_Tree_Previous(ZU_Tree_Type tree) { return step(tree, false); }

QOR_API uint32_t ZU_Tree_Count(ZU_Tree_Type tree) { return is_live(tree) ? tree->tree.count : 0; }

}  // extern "C"
