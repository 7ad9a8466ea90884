// The pool of fixed-size items behind ZU_List, ZU_HashTable and ZU_Tree.
//
// An item is a header followed by the caller's item bytes; the calls take and
// return the address of those bytes. Headers are a multiple of the platform's
// largest alignment and items lie one stride (header + item size, rounded up
// to that alignment) apart, so every header and every item is aligned for any
// type. The container's structure and its initial items share one block; a
// grow block adds exactly the grow count of items and is freed only with the
// container. Every size is worked out once, at creation, with arithmetic that
// refuses instead of wrapping.
//
// What an item's header says is decided by its state alone, never by the
// fields of a link that may be stale: 0 free (in the free list), 1 allocated
// (held by the caller), 2 linked (in the container), 3 cleared (unlinked by a
// clear of the whole container; only a free takes it back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "core/containers/container_memory.hpp"
#include "qor/zu_dlist.h"

namespace qor_internal {

enum : uint32_t { kItemFree = 0, kItemAllocated = 1, kItemLinked = 2, kItemCleared = 3 };

struct alignas(kContainerAlignment) ItemGrowBlock {
  zu_dlist_node link;
  void *raw;
};

// Sizes of one container's memory, fixed at creation.
struct ItemPoolPlan {
  size_t structure_bytes = 0;  // in front of the initial items, aligned
  size_t stride = 0;
  size_t first_block_bytes = 0;
  size_t grow_block_bytes = 0;  // 0 when the pool never grows
};

template <class Header>
std::optional<ItemPoolPlan> plan_item_pool(uint64_t structure_bytes, uint32_t item_size,
                                           uint32_t initial_items, uint32_t grow_items) {
  static_assert(sizeof(Header) % kContainerAlignment == 0);
  ItemPoolPlan plan;
  const uint64_t stride = round_up(uint64_t{sizeof(Header)} + item_size, kContainerAlignment);
  const uint64_t structure = round_up(structure_bytes, kContainerAlignment);
  const std::optional<size_t> first = block_bytes(structure, initial_items, stride);
  if (!first) return std::nullopt;
  if (grow_items != 0) {
    const std::optional<size_t> grow = block_bytes(sizeof(ItemGrowBlock), grow_items, stride);
    if (!grow) return std::nullopt;
    plan.grow_block_bytes = *grow;
  }
  plan.structure_bytes = static_cast<size_t>(structure);
  plan.stride = static_cast<size_t>(stride);
  plan.first_block_bytes = *first;
  return plan;
}

// Header needs: `link()` (the free-list node, at offset 0), `owner` and `state`.
template <class Header>
struct ItemPool {
  using HeaderType = Header;
  uint32_t item_size = 0;
  uint32_t grow_count = 0;
  zu_dlist free_list{};
  zu_dlist grow_blocks{};
  size_t stride = 0;
  size_t grow_block_bytes = 0;
  void *first_block = nullptr;  // raw block of the structure and the initial items

  static Header *header_of(void *item) {
    return item == nullptr
               ? nullptr
               : reinterpret_cast<Header *>(static_cast<char *>(item) - sizeof(Header));
  }
  static void *item_of(Header *header) {
    return header == nullptr ? nullptr : reinterpret_cast<char *>(header) + sizeof(Header);
  }
  static Header *from_link(zu_dlist_node *node) { return reinterpret_cast<Header *>(node); }

  // Makes the first block; returns the structure's start, or null.
  template <class Owner, class Fresh>
  char *create(const ItemPoolPlan &plan, uint32_t item_bytes, uint32_t initial_items,
               uint32_t grow_items, Owner *owner, Fresh fresh) {
    item_size = item_bytes;
    grow_count = grow_items;
    stride = plan.stride;
    grow_block_bytes = plan.grow_block_bytes;
    zu_dlist_init(&free_list);
    zu_dlist_init(&grow_blocks);
    const ContainerBlock block = allocate_container_block(plan.first_block_bytes);
    if (block.raw == nullptr) return nullptr;
    first_block = block.raw;
    carve(block.start + plan.structure_bytes, initial_items, owner, fresh);
    return block.start;
  }

  // Takes the first free item, growing by one block when none is free.
  template <class Owner, class Fresh>
  Header *allocate(Owner *owner, Fresh fresh) {
    if (free_list.first == nullptr && grow_block_bytes != 0) {
      const ContainerBlock block = allocate_container_block(grow_block_bytes);
      if (block.raw != nullptr) {  // a failed growth only adds nothing
        auto *grown = new (block.start) ItemGrowBlock{};
        grown->raw = block.raw;
        zu_dlist_init_node(&grown->link);
        zu_dlist_add_at_end(&grow_blocks, &grown->link);
        carve(block.start + sizeof(ItemGrowBlock), grow_count, owner, fresh);
      }
    }
    zu_dlist_node *node = zu_dlist_remove_first(&free_list);
    if (node == nullptr) return nullptr;
    Header *header = from_link(node);
    header->state = kItemAllocated;
    return header;
  }

  // The item must be out of every container list (allocated or cleared).
  void release(Header *header) {
    zu_dlist_init_node(header->link());
    zu_dlist_add_at_end(&free_list, header->link());
    header->state = kItemFree;
  }

  void destroy() {
    while (zu_dlist_node *node = zu_dlist_remove_first(&grow_blocks))
      free_container_block(reinterpret_cast<ItemGrowBlock *>(node)->raw);
    free_container_block(first_block);
    first_block = nullptr;
  }

  uint32_t free_count() const { return free_list.number_of_items; }

 private:
  template <class Owner, class Fresh>
  void carve(char *area, uint32_t count, Owner *owner, Fresh fresh) {
    for (uint32_t k = 0; k < count; ++k) {
      auto *header = new (area + size_t{k} * stride) Header{};
      header->owner = owner;
      header->state = kItemFree;
      fresh(header);
      zu_dlist_init_node(header->link());
      zu_dlist_add_at_end(&free_list, header->link());
    }
  }
};

}  // namespace qor_internal
