// Bridge rules: which labels a router relays between two of its stacks.
//
// Three levels, each record allocated cleared and appended in order: a source
// stack, the destination stacks it is bridged to, and per destination the
// label and domain ranges. Rules are read and changed only with the router
// mutex held, and live until the router is deleted.
#include <cstddef>
#include <cstdint>

#include "core/objects/object.hpp"
#include "qor/zu_log.h"
#include "qor/zu_router_registration.h"
#include "router/router_internal.hpp"
#include "router/router_registration.hpp"

namespace qor_internal {
namespace {

// Answers whether a label may be relayed from one stack to another, from rules kept per source and
// destination. add_rule finds or makes the two stack records and then appends a range;
// label_bridged_locked follows the same path, and one matching range is enough. Records hang in
// their lists by the link member, and record_of leads from a node back to its record. The exported
// calls take the router mutex through RouterLock; the functions below them rely on it being held.
struct BridgeRange {
  zu_dlist_node link;
  // Both ends belong to the range, so equal values name a single label. A low end above the high
  // end matches nothing.
  uint32_t label_low;
  uint32_t label_high;
  uint32_t domain_low;
  uint32_t domain_high;
  // Zero keeps the range to messages that did not come over a bridge; any other value lets bridged
  // ones be relayed again.
  uint32_t pass_on;
};

struct BridgeDestination {
  zu_dlist_node link;
  ZU_Router_Protocol_Type protocol;
  uint32_t media_address;  // kept, not used by the routing
  zu_dlist ranges;
};

struct BridgeSource {
  zu_dlist_node link;
  ZU_Router_Protocol_Type protocol;
  zu_dlist destinations;
};

template <class Record>
Record *record_of(zu_dlist_node *node) {
  // The cast below is right only while link is the first member, so a record that moves it must
  // not compile.
  static_assert(offsetof(Record, link) == 0);
  return reinterpret_cast<Record *>(node);
}

template <class Record>
Record *allocate_record() {
  // Any list inside the record is not set up here; add_rule does that before it links the record
  // in.
  auto *record = static_cast<Record *>(ZU_Allocate_Cleared(sizeof(Record), 0));
  if (record != nullptr) zu_dlist_init_node(&record->link);
  return record;
}

// With labels 10 to 20, domains 1 to 1 and pass_on 0, label 20 in domain 1 matches, but not if it
// came from a bridge; label 21 fails at the first test.
bool range_matches(const BridgeRange &range, uint32_t label, uint32_t domain,
                   bool came_from_bridge) {
  if (label < range.label_low || label > range.label_high) return false;
  if (domain < range.domain_low || domain > range.domain_high) return false;
  return !came_from_bridge || range.pass_on != 0;
}

bool destination_matches(BridgeDestination &destination, uint32_t label, uint32_t domain,
                         bool came_from_bridge) {
  for (zu_dlist_node *node = zu_dlist_first(&destination.ranges); node != nullptr;
       node = zu_dlist_next(node)) {
    if (range_matches(*record_of<BridgeRange>(node), label, domain, came_from_bridge))
      return true;
  }
  return false;
}

BridgeSource *find_source(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol) {
  for (zu_dlist_node *node = zu_dlist_first(&router->bridge_rules); node != nullptr;
       node = zu_dlist_next(node)) {
    BridgeSource *source = record_of<BridgeSource>(node);
    if (source->protocol == protocol) return source;
  }
  return nullptr;
}

BridgeDestination *find_destination(BridgeSource *source, ZU_Router_Protocol_Type protocol) {
  for (zu_dlist_node *node = zu_dlist_first(&source->destinations); node != nullptr;
       node = zu_dlist_next(node)) {
    BridgeDestination *destination = record_of<BridgeDestination>(node);
    // The first hit is the only one, because add_rule makes a record only when this search finds
    // none.
    if (destination->protocol == protocol) return destination;
  }
  return nullptr;
}

ZU_Status add_rule(ZU_Router_Record *router, ZU_Router_Protocol_Type source_protocol,
                   ZU_Router_Protocol_Type destination_protocol, uint32_t media_address,
                   const BridgeRange &values) {
  BridgeSource *source = find_source(router, source_protocol);
  if (source == nullptr) {
    source = allocate_record<BridgeSource>();
    if (source == nullptr) return ZU_Status_NO_MEMORY;
    source->protocol = source_protocol;
    zu_dlist_init(&source->destinations);
    zu_dlist_add_at_end(&router->bridge_rules, &source->link);
  }
  BridgeDestination *destination = find_destination(source, destination_protocol);
  if (destination == nullptr) {
    destination = allocate_record<BridgeDestination>();
    // A source made just above stays in the rules without destinations. It matches nothing, the
    // next call for that source uses it again, and it is freed with the others.
    if (destination == nullptr) return ZU_Status_NO_MEMORY;
    destination->protocol = destination_protocol;
    // Set only when the record is made: a later rule for the same pair of stacks keeps the first
    // address.
    destination->media_address = media_address;
    zu_dlist_init(&destination->ranges);
    zu_dlist_add_at_end(&source->destinations, &destination->link);
  }
  auto *range = allocate_record<BridgeRange>();
  if (range == nullptr) return ZU_Status_NO_MEMORY;
  range->label_low = values.label_low;
  range->label_high = values.label_high;
  range->domain_low = values.domain_low;
  range->domain_high = values.domain_high;
  range->pass_on = values.pass_on;
  // Ranges are neither merged nor compared. The same range added twice is stored twice, with no
  // effect on the answer.
  zu_dlist_add_at_end(&destination->ranges, &range->link);
  return ZU_Status_SUCCESS;
}

}  // namespace

bool label_bridged_locked(ZU_Router_Record *router, ZU_Router_Protocol_Type destination,
                          ZU_Router_Protocol_Type source, uint32_t label, uint32_t domain,
                          bool came_from_bridge) {
  for (zu_dlist_node *node = zu_dlist_first(&router->bridge_rules); node != nullptr;
       node = zu_dlist_next(node)) {
    BridgeSource *rule_source = record_of<BridgeSource>(node);
    // A null source stands for any source: all of them are tried until one has a matching range
    // for the destination.
    if (source != nullptr && rule_source->protocol != source) continue;
    BridgeDestination *rule_destination = find_destination(rule_source, destination);
    if (rule_destination != nullptr &&
        destination_matches(*rule_destination, label, domain, came_from_bridge))
      return true;
  }
  return false;
}

void router_free_bridge_rules(ZU_Router_Record *router) {
  // Children go before their parent, because the list heads are inside the parent record. Each
  // record is unlinked before it is freed, so the loops never read a link of freed memory.
  while (zu_dlist_node *source_node = zu_dlist_remove_first(&router->bridge_rules)) {
    BridgeSource *source = record_of<BridgeSource>(source_node);
    while (zu_dlist_node *destination_node = zu_dlist_remove_first(&source->destinations)) {
      BridgeDestination *destination = record_of<BridgeDestination>(destination_node);
      while (zu_dlist_node *range = zu_dlist_remove_first(&destination->ranges))
        ZU_Free(record_of<BridgeRange>(range));
      ZU_Free(destination);
    }
    ZU_Free(source);
  }
  // The core calls this hook once when it deletes the router; the peer
  // registrations learnt by the registration traffic go with it.
  router_forget_peer_registrations(router);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status ZU_Router_Bridge_Protocol(ZU_Router_Type router,
                                            ZU_Router_Protocol_Type source,
                                            ZU_Router_Protocol_Type destination,
                                            uint32_t media_address, uint32_t label_low,
                                            uint32_t label_high, uint32_t domain_low,
                                            uint32_t domain_high, uint32_t pass_on) {
  // Only the handles are checked; the range bounds are stored as given.
  if (!is_live(router) || !is_live(source) || !is_live(destination))
    return ZU_Status_INVALID_HANDLE;
  RouterLock lock(router);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  BridgeRange values{};
  values.label_low = label_low;
  values.label_high = label_high;
  values.domain_low = domain_low;
  values.domain_high = domain_high;
  values.pass_on = pass_on;
  return add_rule(router, source, destination, media_address, values);
}

QOR_API uint32_t isLabelBridged(ZU_Router_Type router, ZU_Router_Protocol_Type destination,
                                ZU_Router_Protocol_Type source, uint32_t label, uint32_t domain,
                                uint32_t came_from_bridge) {
  // 0 means not bridged, but also a router that is not live or a mutex that could not be taken, so
  // in doubt the answer is not to relay.
  if (!is_live(router)) return 0;
  RouterLock lock(router);
  if (!lock.locked()) return 0;
  // Code that already holds the router mutex calls label_bridged_locked directly.
  return label_bridged_locked(router, destination, source, label, domain, came_from_bridge != 0)
             ? 1u
             : 0u;
}

}  // extern "C"
