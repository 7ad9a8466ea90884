// The reference label database's lookup tables and its count of what each
// stack holds.
//
// A stack's peers can make the database hold a registration per label and
// media address: finding one of them must not walk the others, or the cost
// of every registration grows with their number. The lookup tables find a
// registration, an address node or a stack's reference in constant time;
// the stack counts bound what the peers of one stack can make the database
// hold. Everything here runs with the database lock held.
#include <cstdint>

#include "qor/zu_log.h"
#include "router/reference_database_internal.hpp"

namespace qor_internal::label_database {
namespace {

constexpr uint32_t kFirstBuckets = 64;

HashLink **allocate_buckets(uint32_t count) {
  return static_cast<HashLink **>(allocate_record(sizeof(HashLink *) * size_t{count}));
}

// Doubles the buckets once the table holds more records than buckets; a
// table that cannot grow stays as it is.
void grow(HashTable &table) {
  const uint64_t buckets = uint64_t{table.mask} + 1;
  if (table.count <= buckets || buckets * 2 > (uint64_t{1} << 30)) return;
  const auto doubled = static_cast<uint32_t>(buckets * 2);
  HashLink **fresh = allocate_buckets(doubled);
  if (fresh == nullptr) return;
  for (uint64_t i = 0; i < buckets; ++i) {
    HashLink *at = table.buckets[i];
    while (at != nullptr) {
      HashLink *next = at->next;
      HashLink **slot = &fresh[at->hash & (doubled - 1)];
      at->next = *slot;
      *slot = at;
      at = next;
    }
  }
  ZU_Free(table.buckets);
  table.buckets = fresh;
  table.mask = doubled - 1;
}

}  // namespace

uint64_t hash_of(uintptr_t first, uintptr_t second, uint32_t third) {
  uint64_t h = static_cast<uint64_t>(first) * 0x9E3779B97F4A7C15ull;
  h ^= (static_cast<uint64_t>(second) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= (uint64_t{third} + 0x165667B19E3779F9ull) * 0x27D4EB2F165667C5ull;
  return h ^ (h >> 29);
}

ZU_Status hash_init(HashTable &table) {
  table.buckets = allocate_buckets(kFirstBuckets);
  table.mask = kFirstBuckets - 1;
  table.count = 0;
  return table.buckets != nullptr ? ZU_Status_SUCCESS : ZU_Status_NO_MEMORY;
}

void hash_free(HashTable &table) {
  ZU_Free(table.buckets);
  table.buckets = nullptr;
  table.mask = 0;
  table.count = 0;
}

void hash_insert(HashTable &table, HashLink *link, uint64_t hash) {
  link->hash = hash;
  HashLink **slot = &table.buckets[hash & table.mask];
  link->next = *slot;
  *slot = link;
  ++table.count;
  grow(table);
}

void hash_remove(HashTable &table, HashLink *link) {
  for (HashLink **at = &table.buckets[link->hash & table.mask]; *at != nullptr;
       at = &(*at)->next) {
    if (*at == link) {
      *at = link->next;
      link->next = nullptr;
      --table.count;
      return;
    }
  }
}

StackUsage *stack_usage(ReferenceDatabase &database, uintptr_t protocol, bool make) {
  for (zu_dlist_node *at = database.stack_usage.first; at != nullptr; at = at->next) {
    StackUsage *usage = QOR_DB_OWNER(StackUsage, link, at);
    if (usage->protocol == protocol) return usage;
  }
  if (!make) return nullptr;
  auto *usage = static_cast<StackUsage *>(allocate_record(sizeof(StackUsage)));
  if (usage == nullptr) return nullptr;
  zu_dlist_init_node(&usage->link);
  usage->protocol = protocol;
  zu_dlist_add_at_end(&database.stack_usage, &usage->link);
  return usage;
}

bool stack_has_room(ReferenceDatabase &database, StackUsage *usage, bool references) {
  if (usage == nullptr) return false;
  const uint32_t held = references ? usage->references : usage->registrations;
  if (held < database.maximum_stack_registrations) return true;
  if (database.stack_limit_logged == 0) {
    database.stack_limit_logged = 1;
    ZU_Log(1,
           "Label database: limit of %u registrations of one stack reached, new "
           "registrations of its peers are refused\n",
           database.maximum_stack_registrations);
  }
  return false;
}

}  // namespace qor_internal::label_database
