// The route cache (see route_cache.hpp).
#include "router/route_cache.hpp"

#include <new>

#include "qor/zu_log.h"
#include "router/router_internal.hpp"

namespace qor_internal {

// Readers and publishers meet in an array of atomic slots, so find takes no lock. A slot holds one
// list, and a key that hashes to the same slot displaces it; find therefore compares the whole key
// and the generation and reports a mismatch as a miss. publish swaps its list in, chains the
// replaced one under retired_guard_ and lets reclaim_locked free what no reader can hold.
RouteCache *RouteCache::make() {
  void *block = ZU_Allocate_Cleared(sizeof(RouteCache), 0);
  if (block == nullptr) return nullptr;
  auto *cache = new (block) RouteCache;
  for (auto &slot : cache->slots_) slot.store(nullptr, std::memory_order_relaxed);
  return cache;
}

void RouteCache::destroy(RouteCache *cache) {
  if (cache == nullptr) return;
  for (auto &slot : cache->slots_) ZU_Free(slot.exchange(nullptr, std::memory_order_acquire));
  for (RouteList *list = cache->retired_; list != nullptr;) {
    RouteList *next = list->next_retired;
    ZU_Free(list);
    list = next;
  }
  cache->~RouteCache();
  ZU_Free(cache);
}

uint32_t RouteCache::slot_of(uint32_t label, uint32_t domain, uint32_t query_type) {
  uint32_t hash = label * 0x9E3779B1u;
  hash ^= (domain + 0x7F4A7C15u * (query_type + 1)) * 0x85EBCA6Bu;
  // Without this step labels 0x100 and 0x200 would share a slot for the same domain and type,
  // since the modulo keeps only the low byte. The shift mixes bits 15 to 22 into it.
  hash ^= hash >> 15;
  return hash % kSlots;
}

const RouteList *RouteCache::find(uint32_t label, uint32_t domain, uint32_t query_type,
                                  uint64_t generation) const {
  const RouteList *list =
      slots_[slot_of(label, domain, query_type)].load(std::memory_order_acquire);
  if (list == nullptr || list->generation != generation || list->label != label ||
      list->domain != domain || list->query_type != query_type)
    return nullptr;
  return list;
}

RouteList *RouteCache::make_list() {
  return static_cast<RouteList *>(ZU_Allocate_Cleared(sizeof(RouteList), 0));
}

void RouteCache::publish(RouteList *list) {
  RouteList *replaced = slots_[slot_of(list->label, list->domain, list->query_type)].exchange(
      list, std::memory_order_acq_rel);
  if (replaced == nullptr) return;
  // Readers that may still hold it are inside windows open now.
  replaced->retired_at = open_retirement_epoch();
  std::lock_guard guard(retired_guard_);
  replaced->next_retired = retired_;
  retired_ = replaced;
  reclaim_locked();
}

void RouteCache::reclaim_locked() {
  for (RouteList **at = &retired_; *at != nullptr;) {
    // After a removal the link stays put, as it already names the next list; head and middle need
    // no separate cases.
    RouteList *list = *at;
    if (windows_closed_since(list->retired_at)) {
      *at = list->next_retired;
      ZU_Free(list);
    } else {
      at = &list->next_retired;
    }
  }
}

}  // namespace qor_internal
