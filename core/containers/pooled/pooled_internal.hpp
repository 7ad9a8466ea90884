// Records of the pooled containers, reachable by the library's own code and
// by tests that look inside them. A handle record comes from the object block
// store (a deleted handle reads a cleared magic word); its list headers or
// buckets and its initial items share one heap block, and grow blocks are
// heap blocks of their own (see item_pool.hpp).
#pragma once

#include <cstdint>

#include "core/containers/pooled/item_pool.hpp"
#include "core/objects/object.hpp"
#include "qor/avl_tree.h"
#include "qor/zu_pooled_containers.h"

namespace qor_internal {

struct ListHeader;

struct alignas(kContainerAlignment) ListItem {
  zu_dlist_node node;
  ZU_List_Record *owner;
  ListHeader *list;   // the list the item is linked into, null otherwise
  uint32_t priority;  // 0xFFFFFFFF when new
  uint32_t state;
  zu_dlist_node *link() { return &node; }
};

enum : uint32_t { kListForward = 0, kListBackward = 1 };

struct ListHeader {
  zu_dlist items;
  ListItem *cursor;  // null: none
  uint32_t direction;
};

struct alignas(kContainerAlignment) HashItem {
  zu_dlist_node node;
  ZU_HashTable_Record *owner;
  zu_dlist *bucket;  // the bucket the item is inserted in, null otherwise
  const void *key;
  uint32_t state;
  zu_dlist_node *link() { return &node; }
};

// A free item's free-list node shares the words of its tree node: an item is
// never in both, and its state tells which one is in use.
struct alignas(kContainerAlignment) TreeItem {
  union {
    avl_tree_node tree_node;
    zu_dlist_node free_node;
  };
  ZU_Tree_Record *owner;
  uint32_t state;
  uint32_t reserved;
  zu_dlist_node *link() { return &free_node; }
};

}  // namespace qor_internal

struct ZU_List_Record {
  uint32_t magic;
  uint32_t list_count;
  qor_internal::ItemPool<qor_internal::ListItem> pool;
  qor_internal::ListHeader *lists;
};

struct ZU_HashTable_Record {
  uint32_t magic;
  uint32_t inserted;
  uint32_t bucket_count;
  uint32_t key_kind;
  qor_internal::ItemPool<qor_internal::HashItem> pool;
  zu_dlist *buckets;
};

struct ZU_Tree_Record {
  uint32_t magic;
  uint32_t key_kind;
  qor_internal::ItemPool<qor_internal::TreeItem> pool;
  avl_tree tree;
  qor_internal::TreeItem *cursor;  // null: none
};

namespace qor_internal {

// Creation shared by the three containers: the caller has checked its own
// arguments. Makes the handle record in the block store and the first block
// (structure of `structure_bytes`, then the initial items); `setup(record,
// structure)` lays out the structure. The magic word is written last.
template <class Record, class Fresh, class Setup>
Record *create_pooled(uint32_t block_kind, uint64_t structure_bytes, uint32_t item_size,
                      uint32_t initial_items, uint32_t grow_items, ZU_Status *status,
                      Fresh fresh, Setup setup) {
  const auto plan = plan_item_pool<typename decltype(Record::pool)::HeaderType>(
      structure_bytes, item_size, initial_items, grow_items);
  if (!plan) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  void *block = allocate_object_block(block_kind, sizeof(Record));
  if (block == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *record = new (block) Record{};
  char *structure =
      record->pool.create(*plan, item_size, initial_items, grow_items, record, fresh);
  if (structure == nullptr) {
    free_object_block(block, block_kind, sizeof(Record));
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  setup(record, structure);
  mark_live(record);
  set_status(status, ZU_Status_SUCCESS);
  return record;
}

// The header of an item in `state` whose owner is live (and is `owner` when
// one is given), or null.
template <class Header>
Header *item_in_state(void *item, uint32_t state, const void *owner = nullptr) {
  Header *header = ItemPool<Header>::header_of(item);
  if (header == nullptr || !is_live(header->owner) || header->state != state) return nullptr;
  return owner == nullptr || header->owner == owner ? header : nullptr;
}

// The free of every pooled container, decided by the item's state alone: a
// linked item is unlinked first, an allocated or cleared one goes back to the
// pool, and a free one stays in the pool once.
template <class Header, class Unlink>
void *free_item(void *item, Unlink unlink) {
  Header *header = ItemPool<Header>::header_of(item);
  if (header == nullptr || !is_live(header->owner)) return nullptr;
  if (header->state == kItemLinked) unlink(header);
  if (header->state == kItemAllocated || header->state == kItemCleared)
    header->owner->pool.release(header);
  return item;
}

template <class Record>
ZU_Status delete_pooled(Record *record, uint32_t block_kind) {
  if (!is_live(record)) return ZU_Status_INVALID_HANDLE;
  mark_dead(record);
  record->pool.destroy();
  free_object_block(record, block_kind, sizeof(Record));
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal
