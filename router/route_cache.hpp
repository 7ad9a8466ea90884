// The route cache of a router: for a label, a domain and a query type, the
// destinations the label database named the last time, in the database's
// order, so that a send finds them without a database query.
//
// Ownership: a list is immutable once published in its slot. It is valid
// while the database's change count is still the one read before the query
// that made it (every change of the database through its interface counts),
// so a send never uses destinations from before a registration change. A
// list replaced in its slot is retired and freed once every hand-off window
// that was open at its replacement has closed (readers only read a list
// inside a window, router_internal.hpp); the rest go with the router.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qor/zu_router_database.h"

namespace qor_internal {

struct RouteDestination {
  uint32_t kind;  // ZU_ROUTER_RESULT_ENDPOINT or ZU_ROUTER_RESULT_PROTOCOL
  uint32_t media_address;
  uintptr_t destination;
};

// Destinations a cached list holds at most; a label with more is routed by
// the database query every time (its list says so).
constexpr uint32_t kMaxCachedDestinations = 8;

struct RouteList {
  uint32_t label;
  uint32_t domain;
  uint32_t query_type;
  uint32_t count;
  // The database named more than kMaxCachedDestinations: routes query it.
  bool overflow;
  uint64_t generation;  // the database's change count the list belongs to
  uint64_t retired_at;  // the window epoch of its replacement
  RouteList *next_retired;
  RouteDestination destinations[kMaxCachedDestinations];
};

class RouteCache {
 public:
  // Null when the cache cannot be made (the router then always queries).
  static RouteCache *make();
  // Frees every list; no route may use the cache any more.
  static void destroy(RouteCache *cache);

  // The valid list for the key, or null. Called inside a hand-off window,
  // which keeps the list from being freed until it closes.
  const RouteList *find(uint32_t label, uint32_t domain, uint32_t query_type,
                        uint64_t generation) const;
  // Publishes a list made from a query that started at `generation`; the
  // list's key and destinations are filled by the caller. Takes it over.
  void publish(RouteList *list);
  // A list to fill, or null without memory.
  static RouteList *make_list();

 private:
  static constexpr uint32_t kSlots = 256;
  static uint32_t slot_of(uint32_t label, uint32_t domain, uint32_t query_type);
  void reclaim_locked();

  std::atomic<RouteList *> slots_[kSlots];
  std::mutex retired_guard_;
  RouteList *retired_ = nullptr;  // under retired_guard_
};

}  // namespace qor_internal
