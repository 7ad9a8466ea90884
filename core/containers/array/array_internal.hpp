// The heap collection's record, reachable by tests that look inside it. The
// record comes from the object block store (a deleted handle reads a cleared
// magic word); the user data and the initial items share one heap block, and
// each grow block is a link node followed by grow count items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_array_containers.h"
#include "qor/zu_dlist.h"

namespace qor_internal {

struct CollectionGrowBlock {
  zu_dlist_node link;
};

}  // namespace qor_internal

struct ZU_Collection_Record {
  uint32_t magic;
  uint16_t initial_count;
  uint16_t grow_count;                      // 0: never grows
  zu_dlist grow_blocks;                     // in creation order
  uint32_t read_index;                      // what ZU_Collection_Get_Next returns
  uint8_t *append_address;                  // where the next item goes
  uint8_t *read_address;                    // item at the read index, null: to be located
  qor_internal::CollectionGrowBlock *read_block;  // null: the initial area
  ZU_collection embedded;                   // count, item size, user data, initial items
  size_t grow_block_bytes;
  void *initial_block;
};
