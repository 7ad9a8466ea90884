// ZU_collection (a fixed array in caller memory) and ZU_Collection (a heap
// collection that grows by blocks and never moves a stored item). Items are
// copied bytewise: in caller memory they may lie at any address. No lock: the
// caller serialises, reads included (they move the read position).
#include <algorithm>
#include <cstring>
#include <new>

#include "core/containers/array/array_internal.hpp"
#include "core/containers/container_memory.hpp"
#include "core/objects/object.hpp"

using namespace qor_internal;

namespace {

// Stores items of one fixed size, either in a block the caller supplies or in heap memory that
// grows. The heap record embeds the fixed collection for its count, limit and initial area, and
// chains grow blocks once that area is full. Adding follows an append address, while reading
// follows a cached position that locate sets and advance moves, so reading in sequence needs no
// walk from the first block. Creation and clearing both end in reset, which expects that no grow
// blocks are left.
constexpr uint32_t kMostItems = 0xFFFF;  // counts are 16-bit

// The magic word is read from the caller's memory, so ZU_collection_Initialize must have run on it
// first.
bool valid(const ZU_collection *collection) {
  return collection != nullptr && collection->magic == ZU_COLLECTION_MAGIC;
}

uint8_t *slot(const ZU_collection &collection, uint32_t index) {
  // The index is widened before multiplying so that the offset is computed in size_t; index 3 with
  // 12-byte items gives offset 36. No bound is checked here, that is up to the callers.
  return static_cast<uint8_t *>(collection.items) + size_t{index} * collection.item_size;
}

uint8_t *first_item(CollectionGrowBlock *block) {
  return reinterpret_cast<uint8_t *>(block) + sizeof(CollectionGrowBlock);
}

CollectionGrowBlock *as_block(zu_dlist_node *node) {
  // Holds because the link is the first member of the block, so both share one address. Freeing a
  // block through its node relies on the same layout.
  return reinterpret_cast<CollectionGrowBlock *>(node);
}

// Back to the state after creation, the grow blocks already freed.
void reset(ZU_Collection_Record *collection) {
  collection->embedded.count = 0;
  collection->embedded.maximum_count = collection->initial_count;
  collection->append_address = slot(collection->embedded, 0);
  collection->read_index = 0;
  // With no initial area there is nothing to point at yet; null makes the first read locate its
  // item in a grow block.
  collection->read_address =
      collection->initial_count > 0 ? slot(collection->embedded, 0) : nullptr;
  collection->read_block = nullptr;
}

void free_grow_blocks(ZU_Collection_Record *collection) {
  // Each node is unlinked before it is freed, so the list is never left pointing at freed memory
  // and ends up empty.
  while (zu_dlist_node *node = zu_dlist_remove_first(&collection->grow_blocks))
    free_container_block(node);
}

// Places the read position on item `index` by walking the grow blocks.
void locate(ZU_Collection_Record *collection, uint32_t index) {
  // The index must be below the count. That guarantees that the block walked to exists and that
  // grow_count is not zero when it divides below.
  if (index < collection->initial_count) {
    collection->read_block = nullptr;
    collection->read_address = slot(collection->embedded, index);
    return;
  }
  // With 4 initial items and grow count 3, index 9 is 5 past the initial area: 5 / 3 = 1 steps to
  // the second block, and 5 % 3 = 2 picks its third slot.
  const uint32_t past = index - collection->initial_count;
  zu_dlist_node *node = collection->grow_blocks.first;
  for (uint32_t k = past / collection->grow_count; k > 0; --k) node = zu_dlist_next(node);
  collection->read_block = as_block(node);
  collection->read_address = first_item(collection->read_block) +
                             size_t{past % collection->grow_count} * collection->embedded.item_size;
}

// Moves the read position from the item just read to the next one.
void advance(ZU_Collection_Record *collection) {
  // The caller has already raised the read index, so it names the item to move to, while the
  // address and block still belong to the one just read.
  const uint32_t next = collection->read_index;
  if (next >= collection->embedded.count) {
    // The next slot may lie in a block that does not exist yet. Null makes a later read locate it,
    // after an add has put it there.
    collection->read_address = nullptr;
  } else if (next == collection->initial_count) {
    // The first item past the initial area. It is below the count, so the first grow block exists.
    collection->read_block = as_block(collection->grow_blocks.first);
    collection->read_address = first_item(collection->read_block);
  } else if (next > collection->initial_count &&
             (next - collection->initial_count) % collection->grow_count == 0) {
    // The next item opens a new block: with 4 initial items and grow count 3 this happens at
    // indexes 7 and 10.
    collection->read_block = as_block(zu_dlist_next(&collection->read_block->link));
    collection->read_address = first_item(collection->read_block);
  } else {
    collection->read_address += collection->embedded.item_size;
  }
}

// The queries clear their out-parameter before they check the handle.
template <class Value, class Read>
ZU_Status query(ZU_Collection_Record *collection, Value *value, Read read) {
  if (value != nullptr) *value = Value{};
  // A dead handle is reported before a null out-parameter, so a call with both faults returns the
  // handle error.
  if (!is_live(collection)) return ZU_Status_INVALID_HANDLE;
  if (value == nullptr) return ZU_Status_NULL_ARGUMENT;
  *value = read(collection->embedded);
  return ZU_Status_SUCCESS;
}

}  // namespace

extern "C" {

QOR_API ZU_collection *ZU_collection_Initialize(void *memory, uint16_t item_size,
                                                uint16_t maximum_count,
                                                uint16_t user_data_size) {
  if (memory == nullptr) return nullptr;
  auto *collection = static_cast<ZU_collection *>(memory);
  // The block must hold the header, the user data and maximum_count items, in that order. Nothing
  // here can check its size.
  uint8_t *behind = static_cast<uint8_t *>(memory) + sizeof(ZU_collection);
  collection->item_size = item_size;
  collection->count = 0;
  collection->maximum_count = maximum_count;
  collection->user_data = user_data_size > 0 ? behind : nullptr;
  collection->items = behind + user_data_size;
  collection->magic = ZU_COLLECTION_MAGIC;
  return collection;
}

QOR_API ZU_Status ZU_collection_Add(ZU_collection *collection, const void *item) {
  if (!valid(collection)) return ZU_Status_NOT_FOUND;
  if (item == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (collection->count >= collection->maximum_count) return ZU_Status_NO_MEMORY;
  std::memcpy(slot(*collection, collection->count), item, collection->item_size);
  collection->count++;
  return ZU_Status_SUCCESS;
}

QOR_API void *ZU_collection_Get(ZU_collection *collection, uint16_t index) {
  // The bound is the maximum count, not the count, so slots that no item was added to can be
  // reached as well. ZU_Collection_Get stops at the count.
  if (!valid(collection) || index >= collection->maximum_count) return nullptr;
  return slot(*collection, index);
}

QOR_API ZU_Status ZU_collection_Clear(ZU_collection *collection) {
  if (!valid(collection)) return ZU_Status_NOT_FOUND;
  // Only the count changes; the item bytes and the user data stay in place.
  collection->count = 0;
  return ZU_Status_SUCCESS;
}

QOR_API uint16_t ZU_collection_Count(ZU_collection *collection) {
  // Zero also stands for an invalid collection, so it does not prove that an empty one exists.
  return valid(collection) ? collection->count : 0;
}

QOR_API uint16_t ZU_collection_Maximum_Count(ZU_collection *collection) {
  return valid(collection) ? collection->maximum_count : 0;
}

QOR_API uint16_t ZU_collection_Item_Size(ZU_collection *collection) {
  return valid(collection) ? collection->item_size : 0;
}

QOR_API void *ZU_collection_Get_User_Data(ZU_collection *collection) {
  return valid(collection) ? collection->user_data : nullptr;
}

QOR_API ZU_Collection_Type ZU_Collection_Create(uint16_t item_size, uint16_t initial_count,
                                                uint16_t user_data_size, uint16_t grow_count,
                                                ZU_Status *status) {
  // 16-bit sizes cannot pass the host's limits except on a 32-bit host,
  // where the only answer is that there is no such memory.
  const std::optional<size_t> initial_bytes =
      block_bytes(user_data_size, initial_count, item_size);
  // With grow count 0 this is just the link node's size, and no such block is ever requested.
  const std::optional<size_t> grow_bytes =
      block_bytes(sizeof(CollectionGrowBlock), grow_count, item_size);
  void *record = initial_bytes && grow_bytes
                     ? allocate_object_block(kBlockCollection, sizeof(ZU_Collection_Record))
                     : nullptr;
  // One byte at least, so that an empty area is a block too.
  void *initial =
      record != nullptr ? allocate_container_bytes(std::max<size_t>(*initial_bytes, 1)) : nullptr;
  // Covers all three failures: sizes out of range, no record and no initial block. Only the last
  // leaves a record to give back.
  if (initial == nullptr) {
    if (record != nullptr) free_object_block(record, kBlockCollection, sizeof(ZU_Collection_Record));
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *collection = new (record) ZU_Collection_Record{};
  collection->initial_count = initial_count;
  collection->grow_count = grow_count;
  collection->grow_block_bytes = *grow_bytes;
  collection->initial_block = initial;
  zu_dlist_init(&collection->grow_blocks);
  ZU_collection_Initialize(&collection->embedded, item_size, initial_count, 0);
  // The initialiser has pointed the items right behind the embedded header, inside the record.
  // These two lines redirect to the heap block and must come before reset, which derives its
  // addresses from the items pointer.
  collection->embedded.user_data = user_data_size > 0 ? initial : nullptr;
  collection->embedded.items = static_cast<uint8_t *>(initial) + user_data_size;
  reset(collection);
  // Marked live last, so that the handle checks accept the record only once it is complete.
  mark_live(collection);
  set_status(status, ZU_Status_SUCCESS);
  return collection;
}

QOR_API ZU_Status ZU_Collection_Add(ZU_Collection_Type collection, const void *item) {
  if (!is_live(collection)) return ZU_Status_INVALID_HANDLE;
  if (item == nullptr) return ZU_Status_NULL_ARGUMENT;
  ZU_collection &embedded = collection->embedded;
  // Checked before growing: at 65535 items the count would wrap to 0 on the next add.
  if (embedded.count >= kMostItems) return ZU_Status_NO_MEMORY;
  if (embedded.count >= embedded.maximum_count) {
    if (collection->grow_count == 0) return ZU_Status_NO_MEMORY;
    // Allocated before anything is changed, so a failure leaves the collection as it was and a
    // later add can try again.
    void *block = allocate_container_bytes(collection->grow_block_bytes);
    if (block == nullptr) return ZU_Status_NO_MEMORY;
    auto *grown = new (block) CollectionGrowBlock{};
    zu_dlist_init_node(&grown->link);
    zu_dlist_add_at_end(&collection->grow_blocks, &grown->link);
    // The last block may hold more slots than the 16-bit count can reach.
    embedded.maximum_count = static_cast<uint16_t>(
        std::min<uint32_t>(kMostItems, uint32_t{embedded.maximum_count} + collection->grow_count));
    // Growth happens only when all earlier slots are used, so no gap is left behind. Stored items
    // do not move, and pointers handed out earlier stay good until a clear or delete.
    collection->append_address = first_item(grown);
  }
  std::memcpy(collection->append_address, item, embedded.item_size);
  // After the last slot of an area this points past its end; the next add replaces it with a new
  // block's first slot before writing.
  collection->append_address += embedded.item_size;
  embedded.count++;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Collection_Get(ZU_Collection_Type collection, uint16_t index, void **item) {
  if (item != nullptr) *item = nullptr;
  if (!is_live(collection)) return ZU_Status_INVALID_HANDLE;
  if (item == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (index >= collection->embedded.count) return ZU_Status_NOT_FOUND;
  // A read at the cached position skips the walk. Any other index, or a position lost at the end,
  // is located from the start of the block list.
  if (index != collection->read_index || collection->read_address == nullptr)
    locate(collection, index);
  *item = collection->read_address;
  // The index is raised first because advance works from the new value. The item's address has
  // already been handed out, so moving the position does not affect it.
  collection->read_index = uint32_t{index} + 1;
  advance(collection);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Collection_Get_Next(ZU_Collection_Type collection, void **item) {
  if (item != nullptr) *item = nullptr;
  // Checked here as well because the read index is taken from the record before ZU_Collection_Get
  // can check the handle. At the end the call returns not found and the position stays, so an item
  // added later is returned next.
  if (!is_live(collection)) return ZU_Status_INVALID_HANDLE;
  // The read index never passes the count, itself at most 65535.
  return ZU_Collection_Get(collection, static_cast<uint16_t>(collection->read_index), item);
}

QOR_API ZU_Status ZU_Collection_Clear(ZU_Collection_Type collection) {
  if (!is_live(collection)) return ZU_Status_INVALID_HANDLE;
  // Pointers into the grow blocks are invalid from here on. The initial block stays allocated, and
  // the user data in it is kept.
  free_grow_blocks(collection);
  reset(collection);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Collection_Delete(ZU_Collection_Type collection) {
  if (!is_live(collection)) return ZU_Status_INVALID_HANDLE;
  // Marked dead before anything is freed, so a later call with this handle is refused instead of
  // reaching freed blocks.
  mark_dead(collection);
  free_grow_blocks(collection);
  // Read from the record, so it must be freed before the record itself.
  free_container_block(collection->initial_block);
  free_object_block(collection, kBlockCollection, sizeof(ZU_Collection_Record));
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Collection_Count(ZU_Collection_Type collection, uint16_t *count) {
  return query(collection, count, [](const ZU_collection &c) { return c.count; });
}

QOR_API ZU_Status ZU_Collection_Maximum_Count(ZU_Collection_Type collection, uint16_t *count) {
  // The limit rises with each grow block and falls back to the initial count on a clear, so it
  // shows the present capacity, not a final one.
  return query(collection, count, [](const ZU_collection &c) { return c.maximum_count; });
}

QOR_API ZU_Status ZU_Collection_Item_Size(ZU_Collection_Type collection, uint16_t *size) {
  return query(collection, size, [](const ZU_collection &c) { return c.item_size; });
}

QOR_API ZU_Status ZU_Collection_Get_User_Data(ZU_Collection_Type collection, void **user_data) {
  // Null with a success status means that the collection was created without user data.
  return query(collection, user_data, [](const ZU_collection &c) { return c.user_data; });
}

}  // extern "C"
