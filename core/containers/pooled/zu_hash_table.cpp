// ZU_HashTable: items in chained buckets under an integer or string key held
// by pointer. No lock: the caller serialises.
#include <cstring>

#include "core/containers/pjw_hash.hpp"
#include "core/containers/pooled/pooled_internal.hpp"

using namespace qor_internal;

namespace {

using Pool = ItemPool<HashItem>;

// ZU_HashTable_Create refuses smaller tables, so the modulo in bucket_of never divides by zero.
constexpr uint32_t kSmallestBucketCount = 16;

// Undoes link(): the list engine hands back nodes, and the pool turns a node into the header that
// holds it.
HashItem *as_item(zu_dlist_node *node) { return Pool::from_link(node); }

// Keys may lie anywhere in the caller's memory, so integers are read bytewise.
uint32_t integer_key(const void *key) {
  uint32_t value;
  std::memcpy(&value, key, sizeof value);
  return value;
}

// An integer key is its own hash, so with 16 buckets the keys 5 and 21 share bucket 5. A string is
// hashed over its bytes taken as unsigned up to the terminator, and the empty string gives 0.
uint32_t hash_of(const ZU_HashTable_Record *table, const void *key) {
  if (table->key_kind == ZU_CONTAINER_KEY_INTEGER) return integer_key(key);
  uint32_t hash = 0;
  for (const auto *at = static_cast<const unsigned char *>(key); *at != 0; ++at)
    hash = pjw_hash_step(hash, *at);
  return hash;
}

// Integers are compared by value and strings by content, so two different pointers can name the
// same key. hash_of follows the same split; equal keys must hash alike or find would look in the
// wrong bucket.
bool equal_keys(const ZU_HashTable_Record *table, const void *a, const void *b) {
  if (table->key_kind == ZU_CONTAINER_KEY_INTEGER) return integer_key(a) == integer_key(b);
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

zu_dlist *bucket_of(ZU_HashTable_Record *table, const void *key) {
  return &table->buckets[hash_of(table, key) % table->bucket_count];
}

// Reads each stored key through the pointer kept in the item. The caller's key memory must
// therefore stay readable and unchanged while the item is in the table. A null key must be turned
// away before this call.
HashItem *find(ZU_HashTable_Record *table, const void *key) {
  zu_dlist *bucket = bucket_of(table, key);
  for (zu_dlist_node *node = bucket->first; node != nullptr; node = zu_dlist_next(node)) {
    HashItem *item = as_item(node);
    if (equal_keys(table, key, item->key)) return item;
  }
  return nullptr;
}

// The bucket pointer is needed for the removal and is cleared only afterwards. The state left
// behind matters to free_item, which reads it again after this call and releases the item because
// it is now kItemAllocated.
void unlink_item(HashItem *item) {
  zu_dlist_remove(item->bucket, &item->node);
  item->bucket = nullptr;
  item->state = kItemAllocated;
  item->owner->inserted--;
}

void fresh_item(HashItem *) {}

}  // namespace

extern "C" {

QOR_API ZU_HashTable_Type ZU_HashTable_Create(uint32_t key_kind, uint32_t bucket_count,
                                              uint32_t item_size, uint32_t initial_items,
                                              uint32_t grow_items, ZU_Status *status) {
  if (key_kind > ZU_CONTAINER_KEY_STRING || bucket_count < kSmallestBucketCount ||
      item_size == 0 || (initial_items == 0 && grow_items == 0)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  // The count is widened to 64 bits before the multiplication, so a large bucket count reaches the
  // pool plan unwrapped.
  uint64_t bucket_bytes = 0;
  if (__builtin_mul_overflow(uint64_t{bucket_count}, uint64_t{sizeof(zu_dlist)}, &bucket_bytes)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_pooled<ZU_HashTable_Record>(
      kBlockHashTable, bucket_bytes, item_size, initial_items, grow_items, status, fresh_item,
      [key_kind, bucket_count](ZU_HashTable_Record *table, char *structure) {
        // The buckets lie at the start of the first heap block, ahead of the initial items. The
        // inserted count needs no line here because create_pooled value-initialises the record to
        // zero.
        table->key_kind = key_kind;
        table->bucket_count = bucket_count;
        table->buckets = reinterpret_cast<zu_dlist *>(structure);
        for (uint32_t i = 0; i < bucket_count; ++i) zu_dlist_init(&table->buckets[i]);
      });
}

QOR_API ZU_Status ZU_HashTable_Delete(ZU_HashTable_Type table) {
  return delete_pooled(table, kBlockHashTable);
}

QOR_API void *ZU_HashTable_Allocate(ZU_HashTable_Type table) {
  if (!is_live(table)) return nullptr;
  return Pool::item_of(table->pool.allocate(table, fresh_item));
}

QOR_API void *ZU_HashTable_Free(void *item) { return free_item<HashItem>(item, unlink_item); }

QOR_API void *ZU_HashTable_Insert(ZU_HashTable_Type table, void *item, const void *key) {
  // The item must be allocated, not yet linked, and owned by this same table.
  HashItem *header = is_live(table) ? item_in_state<HashItem>(item, kItemAllocated, table) : nullptr;
  if (header == nullptr) return nullptr;
  // Without a key the item's own first bytes serve as the key, so they must not change while it is
  // inserted.
  if (key == nullptr) key = item;
  // Keys are unique. On a duplicate the item stays allocated, and the caller can insert it under
  // another key or free it.
  if (find(table, key) != nullptr) return nullptr;
  header->key = key;
  header->bucket = bucket_of(table, key);
  zu_dlist_add_at_end(header->bucket, &header->node);
  header->state = kItemLinked;
  table->inserted++;
  return item;
}

QOR_API void *ZU_HashTable_Lookup(ZU_HashTable_Type table, const void *key) {
  if (!is_live(table) || key == nullptr) return nullptr;
  return Pool::item_of(find(table, key));
}

// Needs no table handle, since the header names its owner and bucket. The item stays allocated and
// can be inserted again.
QOR_API void *ZU_HashTable_Remove(void *item) {
  HashItem *header = item_in_state<HashItem>(item, kItemLinked);
  if (header == nullptr) return nullptr;
  unlink_item(header);
  return item;
}

QOR_API void *ZU_HashTable_Remove_From_Key(ZU_HashTable_Type table, const void *key) {
  if (!is_live(table) || key == nullptr) return nullptr;
  HashItem *header = find(table, key);
  if (header == nullptr) return nullptr;
  unlink_item(header);
  return Pool::item_of(header);
}

QOR_API ZU_Status ZU_HashTable_Clear(ZU_HashTable_Type table) {
  if (!is_live(table)) return ZU_Status_INVALID_HANDLE;
  // Stops as soon as nothing is left: if the only items are in bucket 3, bucket 4 and those after
  // it are not visited.
  for (uint32_t i = 0; i < table->bucket_count && table->inserted > 0; ++i) {
    while (zu_dlist_node *node = zu_dlist_remove_first(&table->buckets[i])) {
      HashItem *item = as_item(node);
      item->bucket = nullptr;
      // Cleared items are not given back to the pool here. Insert refuses them, as it wants
      // kItemAllocated, while ZU_HashTable_Free accepts them and skips the unlinking, for which
      // they no longer have a bucket.
      item->state = kItemCleared;
      table->inserted--;
    }
  }
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_HashTable_Count(ZU_HashTable_Type table) {
  return is_live(table) ? table->inserted : 0;
}

QOR_API uint32_t ZU_HashTable_Free_Count(ZU_HashTable_Type table) {
  return is_live(table) ? table->pool.free_count() : 0;
}

}  // extern "C"
