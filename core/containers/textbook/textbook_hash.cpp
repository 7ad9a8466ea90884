// Textbook chained hash table, bit arrays and string hash.
#include <cstring>

#include "core/containers/pjw_hash.hpp"
#include "core/containers/textbook/textbook_internal.hpp"
#include "qor/port.h"

namespace qor_internal {
namespace {

// Hash values are taken as unsigned so that a negative hash still names a
// bucket inside the table.
linked_list &bucket_of(chained_hash &table, const void *key) {
  // With 10 buckets a hash of -1 becomes 4294967295 and lands in bucket 5, where a signed
  // remainder would give the index -1.
  const uint32_t hash = static_cast<uint32_t>(table.hash(key));
  return table.table[hash % static_cast<uint32_t>(table.buckets)];
}

bool usable(const chained_hash *table) {
  return table != nullptr && table->table != nullptr && table->buckets > 0;
}

}  // namespace

int chained_hash_Init(chained_hash *table, int32_t buckets, chained_hash_function hash,
                      chained_hash_match match, textbook_destroy destroy) {
  if (table == nullptr) return -1;
  // Cleared before the arguments are checked, so after a failed call the table has no buckets: the
  // other routines return -1 and chained_hash_Destroy finds nothing to free.
  std::memset(table, 0, sizeof(*table));
  if (buckets < 1 || hash == nullptr || match == nullptr) return -1;
  const size_t bytes = static_cast<size_t>(buckets) * sizeof(linked_list);
  // Dividing back detects a product that wrapped, which can happen where size_t has 32 bits.
  if (bytes / sizeof(linked_list) != static_cast<size_t>(buckets)) return -1;
  auto *lists = static_cast<linked_list *>(port_Malloc(bytes));
  if (lists == nullptr) return -1;
  std::memset(lists, 0, bytes);
  for (int32_t i = 0; i < buckets; ++i) linked_list_Init(&lists[i], destroy);
  table->buckets = buckets;
  table->hash = hash;
  table->match = match;
  table->destroy = destroy;
  table->size = 0;
  table->table = lists;
  return 0;
}

void chained_hash_Destroy(chained_hash *table) {
  if (table == nullptr) return;
  if (table->table != nullptr) {
    // The buckets are emptied before their array is freed, since the list headers live in that
    // array. The final clearing makes a second call harmless.
    for (int32_t i = 0; i < table->buckets; ++i) linked_list_Destroy(&table->table[i]);
    port_Free(table->table);
  }
  std::memset(table, 0, sizeof(*table));
}

int chained_hash_Insert(chained_hash *table, void *data) {
  if (!usable(table)) return -1;
  // Lookup writes the stored data over its argument, so it gets a copy and `data` still holds the
  // new pointer. When 1 is returned the table has not taken the data, and it remains the caller's.
  void *found = data;
  if (chained_hash_Lookup(table, &found) == 0) return 1;
  if (linked_list_Insert_Next(&bucket_of(*table, data), nullptr, data) != 0) return -1;
  table->size++;
  return 0;
}

int chained_hash_Remove(chained_hash *table, void **data) {
  if (!usable(table) || data == nullptr) return -1;
  linked_list &bucket = bucket_of(*table, *data);
  // The buckets are singly linked, so removal needs the element before the match; null stands for
  // the head. The function returns right after removing, so the loop does not read the removed
  // element's next pointer.
  linked_list_element *previous = nullptr;
  for (linked_list_element *at = bucket.head; at != nullptr; previous = at, at = at->next) {
    if (!table->match(*data, at->data)) continue;
    if (linked_list_Remove_Next(&bucket, previous, data) != 0) return -1;
    table->size--;
    return 0;
  }
  return -1;
}

int chained_hash_Lookup(chained_hash *table, void **data) {
  if (!usable(table) || data == nullptr) return -1;
  linked_list &bucket = bucket_of(*table, *data);
  for (linked_list_element *at = bucket.head; at != nullptr; at = at->next) {
    if (table->match(*data, at->data)) {
      *data = at->data;
      return 0;
    }
  }
  return -1;
}

int bit_Get(const unsigned char *bits, int32_t position) {
  if (bits == nullptr || position < 0) return 0;
  // Position 10 lies in byte 1 with the mask 0x80 >> 2 = 0x20.
  const unsigned mask = 0x80u >> (position % 8);
  return (bits[position / 8] & mask) != 0 ? 1 : 0;
}

// Only a negative position is caught; the array's length is not known here, so the caller must
// keep the position inside it.
void bit_Set(unsigned char *bits, int32_t position, int state) {
  if (bits == nullptr || position < 0) return;
  const auto mask = static_cast<unsigned char>(0x80u >> (position % 8));
  if (state)
    bits[position / 8] = static_cast<unsigned char>(bits[position / 8] | mask);
  else
    bits[position / 8] = static_cast<unsigned char>(bits[position / 8] & ~mask);
}

void bit_Xor(const unsigned char *bits1, const unsigned char *bits2, unsigned char *result,
             int32_t size) {
  if (bits1 == nullptr || bits2 == nullptr || result == nullptr) return;
  // Bit i of the result depends on bit i of the inputs alone, so the result may be one of the
  // input arrays. Bits of the last byte beyond the size keep their values.
  for (int32_t i = 0; i < size; ++i) bit_Set(result, i, bit_Get(bits1, i) != bit_Get(bits2, i));
}

void bit_Rotate_Left(unsigned char *bits, int32_t size, int32_t count) {
  if (bits == nullptr || size < 1 || count < 0) return;
  // A rotation by the whole size is no rotation, so only the rest is done.
  const int32_t passes = count % size;
  const int32_t bytes = size / 8 + (size % 8 != 0 ? 1 : 0);  // size + 7 could overflow
  for (int32_t pass = 0; pass < passes; ++pass) {
    // The first bit is saved because the shift pushes it out. For 12 bits in 0x80 0x10, the shift
    // gives 0x00 0x20 and writing the saved 1 to position 11 gives 0x00 0x30.
    const int first = bit_Get(bits, 0);
    for (int32_t j = 0; j < bytes; ++j) {
      // The top bit of the next byte moves into the lowest bit of this one. Going upwards reads
      // that byte before it is shifted itself.
      const unsigned carry = j + 1 < bytes ? (bits[j + 1] >> 7) & 1u : 0u;
      bits[j] = static_cast<unsigned char>((static_cast<unsigned>(bits[j]) << 1) | carry);
    }
    bit_Set(bits, size - 1, first);
  }
}

uint32_t string_hash_modulo(const char *text) {
  if (text == nullptr) return 0;
  uint32_t hash = 0;
  for (const char *at = text; *at != '\0'; ++at) {
    // Widening through signed char gives the same hash whether plain char is signed or not: byte
    // 0xE9 enters as 0xFFFFFFE9. ZU_HashTable feeds the same step with unsigned bytes, so the two
    // are not interchangeable.
    const auto byte = static_cast<int32_t>(static_cast<signed char>(*at));
    hash = pjw_hash_step(hash, static_cast<uint32_t>(byte));
  }
  return hash % 1699u;
}

}  // namespace qor_internal
