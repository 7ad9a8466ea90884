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

constexpr uint32_t kFirstSlots = 64;
constexpr uint32_t kMostSlots = uint32_t{1} << 30;

HashSlot *allocate_slots(uint32_t count) {
  return static_cast<HashSlot *>(allocate_record(sizeof(HashSlot) * size_t{count}));
}

void place(HashSlot *slots, uint32_t mask, void *record, uint64_t hash) {
  uint32_t at = static_cast<uint32_t>(hash) & mask;
  while (slots[at].record != nullptr) at = (at + 1) & mask;
  slots[at] = {hash, record};
}

// Every bit of the input reaches every bit of the result, so that the low
// bits that pick a slot differ for keys that differ anywhere.
uint64_t mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  return value ^ (value >> 33);
}

}  // namespace

uint64_t hash_of(uintptr_t first, uintptr_t second, uint32_t third) {
  return mix(static_cast<uint64_t>(first) ^
             mix(static_cast<uint64_t>(second) ^ mix(uint64_t{third} + 0x9E3779B97F4A7C15ull)));
}

ZU_Status hash_init(HashTable &table) {
  table.slots = allocate_slots(kFirstSlots);
  table.mask = kFirstSlots - 1;
  table.count = 0;
  return table.slots != nullptr ? ZU_Status_SUCCESS : ZU_Status_NO_MEMORY;
}

void hash_free(HashTable &table) {
  ZU_Free(table.slots);
  table.slots = nullptr;
  table.mask = 0;
  table.count = 0;
}

bool hash_reserve(HashTable &table, uint32_t more) {
  if (table.slots == nullptr) return false;
  const uint64_t needed = uint64_t{table.count} + more;
  uint64_t capacity = uint64_t{table.mask} + 1;
  // Kept at most half full, so that runs of taken slots stay short.
  if (needed * 2 <= capacity) return true;
  uint64_t grown = capacity;
  while (needed * 2 > grown && grown < kMostSlots) grown *= 2;
  HashSlot *slots = grown > capacity ? allocate_slots(static_cast<uint32_t>(grown)) : nullptr;
  if (slots == nullptr) return needed < capacity;  // fuller, while one slot stays free
  const auto mask = static_cast<uint32_t>(grown - 1);
  for (uint64_t i = 0; i < capacity; ++i)
    if (table.slots[i].record != nullptr)
      place(slots, mask, table.slots[i].record, table.slots[i].hash);
  ZU_Free(table.slots);
  table.slots = slots;
  table.mask = mask;
  return true;
}

void hash_insert(HashTable &table, void *record, uint64_t hash) {
  place(table.slots, table.mask, record, hash);
  ++table.count;
}

void hash_remove(HashTable &table, const void *record, uint64_t hash) {
  if (table.slots == nullptr) return;
  uint32_t at = static_cast<uint32_t>(hash) & table.mask;
  while (table.slots[at].record != record) {
    if (table.slots[at].record == nullptr) return;
    at = (at + 1) & table.mask;
  }
  // Later records of the run move back into the hole when their own slot
  // lies at or before it, so that no lookup stops early at a free slot.
  uint32_t hole = at;
  for (uint32_t next = (hole + 1) & table.mask; table.slots[next].record != nullptr;
       next = (next + 1) & table.mask) {
    const uint32_t home = static_cast<uint32_t>(table.slots[next].hash) & table.mask;
    if (((next - home) & table.mask) >= ((next - hole) & table.mask)) {
      table.slots[hole] = table.slots[next];
      hole = next;
    }
  }
  table.slots[hole] = {0, nullptr};
  --table.count;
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
