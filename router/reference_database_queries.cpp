// The reference label database's queries and its registration feed.
//
// A routing query walks up to eight lists in a fixed order and hands each
// destination out once. The registration record it stands on carries an
// in-use count, so a registration withdrawn between two calls is only marked
// and goes back to the pool when the last query leaves it. Queries over the
// reference index (labels of a protocol or an endpoint) hold no count; they
// find their place again by creation number when that index changed.
#include <cstddef>

#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "router/reference_database_internal.hpp"

namespace qor_internal::label_database {
namespace {

// Opens, steps and closes queries on the label database, and hands queued label changes to a
// waiting caller. Opening collects the lists a query type needs as sources of a query node, each
// step walks them in order to one more result, and closing drops the holds and gives the node
// back. These calls take the lock as writer, since even a step changes counts on shared records,
// and release it on return. What a query stands on must therefore survive changes between calls,
// by a hold or by being looked up again.
constexpr uint32_t kNoSource = UINT32_MAX;

// A handle is the address of the `handle` member inside its node, so stepping back by the member's
// offset gives the node. It must come from query_open and not have been closed.
QueryNode *query_of(ZU_Router_Database_Query_Type handle) {
  return reinterpret_cast<QueryNode *>(reinterpret_cast<char *>(handle) -
                                       offsetof(QueryNode, handle));
}

void reset_query(QueryNode &query, ReferenceDatabase &database, uint32_t type) {
  query.database = &database;
  query.result = zu_router_query_result{};
  query.result.kind = ZU_ROUTER_RESULT_LABEL;
  query.current = nullptr;
  query.type = type;
  query.no_duplicates = 0;
  query.source_count = 0;
  query.current_source = 0;
  query.started = 0;
  query.first_source_of_kind[0] = query.first_source_of_kind[1] = kNoSource;
  query.several_sources_of_kind[0] = query.several_sources_of_kind[1] = 0;
  // A new use number empties both tables of handed-out destinations without touching them: a slot
  // counts as taken only when its use equals the query's. A slot left from use 7 is free in use 8.
  ++query.use;
  query.handed_out_count = 0;
  query.handed_out_overflow = 0;
  query.handed_out_in_more = 0;
  query.owner = 0;
  query.owner_media_address = 0;
  query.last_sequence = 0;
  // Tells next_reference whether the list and the reference it stands on can still be followed.
  query.generation = database.reference_generation;
  // next_registration passes over records with a higher stamp, so what is registered while the
  // query is open does not come out of it.
  query.opened_stamp = database.registration_stamp;
}

// `label` gives its options to the results (or null); `owner` is the
// registration-index label whose list it is (or null), which the query keeps
// from being forgotten while it is open.
void add_source(QueryNode &query, uint32_t list_kind, uint32_t result_kind, zu_dlist *list,
                LabelNode *label, LabelNode *owner) {
  if (list == nullptr || list->number_of_items == 0 || query.source_count >= kMaximumSources)
    return;
  // A label found in two roles (the all-labels label asked for in another
  // domain) would only repeat itself.
  for (uint32_t i = 0; i < query.source_count; ++i)
    if (query.sources[i].list == list) return;
  // An empty list never gets this far, so a source count of zero tells open_query that there is
  // nothing to walk. A list that fills after opening is not picked up either.
  QuerySource &source = query.sources[query.source_count];
  source.list_kind = list_kind;
  source.result_kind = result_kind;
  source.list = list;
  source.label = label;
  source.domain = label != nullptr ? label->domain : nullptr;
  source.owner = owner;
  // One hold for each source, not each label: a label that gives both its endpoint and its
  // protocol list is held twice. query_close walks the sources and drops the same number.
  if (owner != nullptr) ++owner->query_holds;
  if (result_kind <= ZU_ROUTER_RESULT_PROTOCOL) {
    // The first source of a kind has no earlier one to repeat, so handed_out_before lets it pass.
    // While a kind has just one source, remember stores nothing for it.
    if (query.first_source_of_kind[result_kind] == kNoSource)
      query.first_source_of_kind[result_kind] = query.source_count;
    else
      query.several_sources_of_kind[result_kind] = 1;
  }
  ++query.source_count;
}

uint32_t slot_of(uintptr_t id, uint32_t media_address, uint32_t kind, uint32_t mask) {
  // The kind takes the two low bits, so it must stay below 4: address 5 with kind 1 gives 5 * 4 +
  // 1 = 21. The widening to 64 bits comes first, or the shift would lose the address's top bits.
  const uint64_t key = (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) ^
                       ((uint64_t{media_address} << 2 | kind) * 0xC2B2AE3D27D4EB4Full);
  // Taken from the upper half because a product's low bits depend only on the low bits of its
  // factors. The mask must be a power of two less one.
  return static_cast<uint32_t>(key >> 32) & mask;
}

// A view that owns nothing. It goes stale when grow_handed_out replaces the larger table, so it is
// fetched anew for each use.
struct HandedOutTable {
  HandedOut *slots;
  uint32_t mask;
};

HandedOutTable handed_out_table(const QueryNode &query) {
  if (query.handed_out_in_more != 0) return {query.more_handed_out, query.more_capacity - 1};
  return {const_cast<HandedOut *>(query.handed_out), kHandedOutSlots - 1};
}

// The slot of the destination in this use's table, or the free slot where it
// belongs (the table is never more than half full).
HandedOut &probe(const HandedOutTable &table, uint64_t use, uint32_t kind, uintptr_t id,
                 uint32_t media_address) {
  for (uint32_t at = slot_of(id, media_address, kind, table.mask);; at = (at + 1) & table.mask) {
    HandedOut &slot = table.slots[at];
    // A slot from another use is free and ends the search. That is right because entries are not
    // taken out during a use, so no gap can open in front of a stored one.
    if (slot.use != use) return slot;
    if (slot.kind == kind && slot.id == id && slot.media_address == media_address) return slot;
  }
}

// Endpoints are one destination whatever the address; stacks per address.
uint32_t address_key(uint32_t kind, uint32_t media_address) {
  // The same endpoint under addresses 3 and 7 shares key 0 and counts as one destination, while a
  // stack under 3 and 7 counts as two.
  return kind == ZU_ROUTER_RESULT_ENDPOINT ? 0 : media_address;
}

// Whether an earlier source of the same result kind already stands for the
// record's destination (endpoints: the handle; stacks: handle and address).
bool handed_out_before(const QueryNode &query, uint32_t source_index,
                       const RegistrationNode &record) {
  const uint32_t kind = query.sources[source_index].result_kind;
  if (query.no_duplicates == 0 || kind > ZU_ROUTER_RESULT_PROTOCOL ||
      source_index == query.first_source_of_kind[kind])
    return false;
  // While the table is complete, one probe answers: a slot of the current use means the
  // destination was handed out, a free slot means it was not.
  if (query.handed_out_overflow == 0)
    return probe(handed_out_table(query), query.use, kind, record.id,
                 address_key(kind, record.media_address))
               .use == query.use;
  // Once the table has overflowed, the lists of the earlier sources are searched instead. That
  // takes longer for each record but needs no memory.
  for (uint32_t s = 0; s < source_index; ++s) {
    if (query.sources[s].result_kind != kind) continue;
    for (const zu_dlist_node *at = query.sources[s].list->first; at != nullptr; at = at->next) {
      const RegistrationNode *other = registration_of(const_cast<zu_dlist_node *>(at));
      if (other->delete_pending == 0 && other->id == record.id &&
          address_key(kind, other->media_address) == address_key(kind, record.media_address))
        return true;
    }
  }
  return false;
}

// Moves this use's destinations into a larger table (the one kept from an
// earlier use when it is large enough). False when no table can be had.
bool grow_handed_out(QueryNode &query) {
  const HandedOutTable from = handed_out_table(query);
  // From S built-in slots the first larger table has 4S, the next 8S. Staying with powers of two
  // keeps capacity - 1 usable as the mask.
  const uint64_t needed = query.handed_out_in_more != 0 ? uint64_t{query.more_capacity} * 2
                                                         : uint64_t{kHandedOutSlots} * 4;
  HandedOut *slots = query.more_handed_out;
  uint32_t capacity = query.more_capacity;
  // The kept table can serve only while this use is still in the built-in slots; otherwise source
  // and target would be the same array.
  if (capacity < needed || query.handed_out_in_more != 0) {
    // The capacity is kept in 32 bits, so doubling 2^31 slots is refused here. The second test
    // keeps the byte count within size_t.
    if (needed > UINT32_MAX || needed * sizeof(HandedOut) > SIZE_MAX / 2) return false;
    // probe reads `use` in the fresh slots, so the memory must not come with the current use
    // number in it.
    slots = static_cast<HandedOut *>(allocate_record(static_cast<size_t>(needed * sizeof(HandedOut))));
    if (slots == nullptr) return false;
    capacity = static_cast<uint32_t>(needed);
  }
  const HandedOutTable to{slots, capacity - 1};
  for (uint32_t i = 0; i <= from.mask; ++i) {
    const HandedOut &entry = from.slots[i];
    // Each entry is probed anew, because its slot depends on the mask. Its address already went
    // through address_key and is passed on as stored.
    if (entry.use == query.use) probe(to, query.use, entry.kind, entry.id, entry.media_address) = entry;
  }
  if (slots != query.more_handed_out) {
    // Freed only after the move, since the entries may just have been read from this very table.
    ZU_Free(query.more_handed_out);
    query.more_handed_out = slots;
    query.more_capacity = capacity;
  }
  query.handed_out_in_more = 1;
  return true;
}

void remember(QueryNode &query, uint32_t kind, const RegistrationNode &record) {
  if (query.no_duplicates == 0 || kind > ZU_ROUTER_RESULT_PROTOCOL ||
      query.several_sources_of_kind[kind] == 0 || query.handed_out_overflow != 0)
    return;
  // Half the capacity is the limit, checked before the insert. With 256 slots, 128 entries fit and
  // the 129th first moves them all to 512, so probe always finds a free slot to stop at.
  const uint32_t limit =
      query.handed_out_in_more != 0 ? query.more_capacity / 2 : kRememberedDestinations;
  if (query.handed_out_count >= limit && !grow_handed_out(query)) {
    // The destination is not stored, so from here on the table is incomplete. The mark stays until
    // the node is reset and sends handed_out_before to the lists.
    query.handed_out_overflow = 1;
    return;
  }
  const uint32_t media_address = address_key(kind, record.media_address);
  probe(handed_out_table(query), query.use, kind, record.id, media_address) =
      HandedOut{record.id, media_address, kind, query.use};
  // Also goes up when probe found the destination already stored, so the count is never below the
  // number of taken slots and growth can only come early.
  ++query.handed_out_count;
}

bool holds_registrations(uint32_t list_kind) {
  // Depends on the order of the list kinds. query_close treats the current item of a kind in this
  // range as a RegistrationNode, so a kind added between these two must hold such records.
  return list_kind >= kListAllProtocols && list_kind <= kListBridgeRegistrations;
}

// Types 0, 1, 2 and 4.
zu_router_query_result *next_registration(QueryNode &query) {
  ReferenceDatabase &database = *query.database;
  auto *previous = static_cast<RegistrationNode *>(query.current);
  const uint32_t previous_source = query.current_source;
  uint32_t source = 0;
  zu_dlist_node *at = nullptr;
  // Three states: not started begins at the first source, started without a current record is at
  // its end and stays there, and otherwise the walk goes on behind the record it stands on.
  if (query.started == 0) {
    query.started = 1;
    at = query.source_count != 0 ? query.sources[0].list->first : nullptr;
  } else if (previous == nullptr) {
    return nullptr;  // exhausted
  } else {
    source = previous_source;
    at = previous->link.next;  // a held record stays linked
  }
  RegistrationNode *taken = nullptr;
  while (source < query.source_count) {
    for (; at != nullptr; at = at->next) {
      RegistrationNode *record = registration_of(at);
      // A record is passed over when it is withdrawn, was registered after the query opened (stamp
      // 11 against an opened stamp of 10), or has a destination that an earlier source already
      // stands for.
      if (record->delete_pending != 0 || record->stamp > query.opened_stamp ||
          handed_out_before(query, source, *record))
        continue;
      taken = record;
      break;
    }
    if (taken != nullptr) break;
    if (++source < query.source_count) at = query.sources[source].list->first;
  }
  // Left only now: the walk above went on from it.
  if (previous != nullptr)
    leave_registration(database, query.sources[previous_source].list, previous,
                       query.sources[previous_source].owner);
  if (taken == nullptr) {
    // With no current record and the source index past the last source, query_close finds no
    // record to leave a second time.
    query.current = nullptr;
    query.current_source = query.source_count;
    return nullptr;
  }
  // This hold keeps the record linked, so that the next call can go on from it even if it is
  // withdrawn meanwhile. That call, or query_close, gives it back through leave_registration.
  ++taken->in_use;
  query.current = taken;
  query.current_source = source;
  const QuerySource &from = query.sources[source];
  zu_router_query_result &result = query.result;
  result.kind = from.result_kind;
  result.destination = taken->id;
  result.media_address = taken->media_address;
  // Registration value 1 under a label with options 4 gives flags 5. Sources added without a
  // label, such as bridges and the list of all stacks, give the value alone.
  result.flags = taken->value | (from.label != nullptr ? from.label->options : 0);
  remember(query, from.result_kind, *taken);
  return &result;
}

bool has_live(const zu_dlist &list) {
  // The list's item count would not do, since withdrawn records stay linked while a query stands
  // on them. The walk ends at the first live record.
  for (const zu_dlist_node *at = list.first; at != nullptr; at = at->next)
    if (registration_of(const_cast<zu_dlist_node *>(at))->delete_pending == 0) return true;
  return false;
}

// Type 3. The label the query stands on is held, so that it stays while
// other threads change the database between two calls.
zu_router_query_result *next_label(QueryNode &query) {
  auto *previous = static_cast<AllLabelsEntry *>(query.current);
  zu_dlist_node *at = nullptr;
  // A query that has run out is started but has no previous entry, so neither branch applies, `at`
  // stays null and the end is reported again.
  if (query.started == 0) {
    query.started = 1;
    at = query.database->all_labels.first;
  } else if (previous != nullptr) {
    at = previous->link.next;
    // Dropped after the link was read. The lock is held throughout, so the next entry cannot go
    // away in between.
    --previous->label->query_holds;
  }
  for (; at != nullptr; at = at->next) {
    AllLabelsEntry *entry = QOR_DB_OWNER(AllLabelsEntry, link, at);
    const LabelNode *label = entry->label;
    // Registrations already withdrawn (waiting for a query to leave them)
    // no longer count.
    const uint32_t flags = (has_live(label->endpoint_registrations) ? ZU_ROUTER_LABEL_HAS_ENDPOINTS : 0) |
                           (has_live(label->protocol_registrations) ? ZU_ROUTER_LABEL_HAS_PROTOCOLS : 0) |
                           (has_live(label->bridge_registrations) ? ZU_ROUTER_LABEL_HAS_BRIDGES : 0);
    // A label whose registrations are all withdrawn may still be in the list, but is not reported.
    if (flags == 0) continue;
    query.current = entry;
    // Dropped by the next step, or by query_close when the caller stops at this label.
    ++entry->label->query_holds;
    query.result.kind = ZU_ROUTER_RESULT_LABEL;
    query.result.label = label->label;
    query.result.domain = entry->domain;
    query.result.media_address = 0;
    query.result.flags = flags;
    return &query.result;
  }
  query.current = nullptr;
  return nullptr;
}

// The references list that a type-5 or type-6 query walks, looked up again.
zu_dlist *owner_references(QueryNode &query) {
  // Null means that the owner, or the address asked for, is not there now. Both callers treat that
  // as an empty list.
  ReferenceDatabase &database = *query.database;
  if (query.type == ZU_ROUTER_QUERY_ENDPOINT_LABELS) {
    EndpointNode *endpoint = find_endpoint_node(database, query.owner);
    return endpoint != nullptr ? &endpoint->references : nullptr;
  }
  ProtocolNode *protocol = find_protocol_node(database, query.owner);
  if (protocol == nullptr) return nullptr;
  // Without the flag the references hang on the stack itself and the query's media address plays
  // no part.
  if ((protocol->flags & ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES) == 0)
    return &protocol->references;
  AddressNode *address = find_address_node(database, protocol, query.owner_media_address);
  return address != nullptr ? &address->references : nullptr;
}

// Types 5 and 6.
zu_router_query_result *next_reference(QueryNode &query) {
  ReferenceDatabase &database = *query.database;
  // When the index changed, the old list and reference may be gone and must not be followed. The
  // list is looked up again and searched by number: after reference 7, a list of 3, 5, 9 goes on
  // at 9.
  const bool changed = query.generation != database.reference_generation;
  if (changed) {
    query.sources[0].list = owner_references(query);
    query.generation = database.reference_generation;
  }
  zu_dlist *list = query.sources[0].list;
  zu_dlist_node *at = nullptr;
  if (query.started == 0) {
    query.started = 1;
    at = list != nullptr ? list->first : nullptr;
  } else if (query.current == nullptr) {
    return nullptr;
  } else if (!changed) {
    at = static_cast<LabelReference *>(query.current)->link.next;
  } else {
    // References are appended in creation order: the next one is the first
    // made after the last one handed out.
    at = list != nullptr ? list->first : nullptr;
    while (at != nullptr && reference_of(at)->sequence <= query.last_sequence) at = at->next;
  }
  if (at == nullptr) {
    // Ends the query for good: later calls return at the null check above, even if new references
    // are added.
    query.current = nullptr;
    return nullptr;
  }
  LabelReference *reference = reference_of(at);
  query.current = reference;
  // Copied into the query, so that its place can be found again without reading the reference,
  // which nothing holds.
  query.last_sequence = reference->sequence;
  zu_router_query_result &result = query.result;
  result.label = reference->label->label;
  result.domain = reference->label->domain->domain;
  if (query.type == ZU_ROUTER_QUERY_ENDPOINT_LABELS) {
    result.kind = ZU_ROUTER_RESULT_ENDPOINT;
    result.destination = reinterpret_cast<uintptr_t>(reference->endpoint->endpoint);
    result.media_address = 0;
  } else {
    result.kind = ZU_ROUTER_RESULT_PROTOCOL;
    result.destination = reinterpret_cast<uintptr_t>(reference->protocol->protocol);
    result.media_address = reference->address != nullptr ? reference->address->media_address : 0;
  }
  result.flags = reference->label->options;
  return &result;
}

// The labels that one routing query draws on. A member is null when its label is not registered or
// its case does not apply. The pointers hold nothing, so they must become sources before the lock
// is released.
struct RoutingLabels {
  LabelNode *label = nullptr;               // L: the key's label in the key's domain
  LabelNode *label_domain_zero = nullptr;   // L0
  LabelNode *all_labels = nullptr;          // A: all labels in the key's domain
  LabelNode *all_labels_zero = nullptr;     // A0
  bool any() const {
    return label != nullptr || label_domain_zero != nullptr || all_labels != nullptr ||
           all_labels_zero != nullptr;
  }
};

RoutingLabels routing_labels(ReferenceDatabase &database, const zu_router_query_key &key) {
  RoutingLabels found;
  DomainNode *domain = find_domain(database.registration, key.domain);
  found.label = find_label(domain, key.label);
  // A key for label 500 in domain 3 also finds 500 and the all-labels label in domain 0. For a key
  // in domain 0 both lookups would repeat the ones made with its own domain.
  if (key.domain != 0) {
    DomainNode *domain_zero = find_domain(database.registration, 0);
    found.label_domain_zero = find_label(domain_zero, key.label);
    found.all_labels_zero = find_label(domain_zero, ZU_Router_ALL_LABELS);
  }
  // A key that names the all-labels label already has it in `label`. The same overlap in domain
  // zero is left to add_source, which drops a list it has seen.
  if (domain != nullptr && database.do_all_labels != 0 && key.label != ZU_Router_ALL_LABELS)
    found.all_labels = find_label(domain, ZU_Router_ALL_LABELS);
  return found;
}

ZU_Status open_routing(ReferenceDatabase &database, const zu_router_query_key &key,
                       uint32_t type, QueryNode **opened) {
  const RoutingLabels found = routing_labels(database, key);
  if (!found.any()) return ZU_Status_NOT_FOUND;
  // Tested after the lookup, so an unknown type gives this status only when a label was found, and
  // NOT_FOUND otherwise. No node has been taken yet, so nothing needs giving back.
  if (type != ZU_ROUTER_QUERY_LOCAL_SEND && type != ZU_ROUTER_QUERY_RECEIVED)
    return ZU_Status_INVALID_PARAMETER;
  QueryNode *query = nullptr;
  const ZU_Status status = take_query(database, &query);
  if (status != ZU_Status_SUCCESS) return status;
  reset_query(*query, database, type);
  query->no_duplicates = 1;
  query->result.label = key.label;
  query->result.domain = key.domain;
  // The order decides whose flags a destination carries. An endpoint registered under both the
  // label and the all-labels label comes out once, with the options of the label that stands first
  // here.
  LabelNode *const order[] = {found.label, found.label_domain_zero, found.all_labels,
                              found.all_labels_zero};
  for (LabelNode *label : order)
    if (label != nullptr)
      add_source(*query, kListEndpointRegistrations, ZU_ROUTER_RESULT_ENDPOINT,
                 &label->endpoint_registrations, label, label);
  if (type == ZU_ROUTER_QUERY_LOCAL_SEND) {
    // With the all-protocols type, every label leads to the one list of all stacks, and the stack
    // lists of the four labels are not looked at.
    if (database.registration_type != ZU_ROUTER_REGISTRATION_TYPE_ALL_PROTOCOLS) {
      for (LabelNode *label : order)
        if (label != nullptr)
          add_source(*query, kListProtocolRegistrations, ZU_ROUTER_RESULT_PROTOCOL,
                     &label->protocol_registrations, label, label);
    } else {
      add_source(*query, kListAllProtocols, ZU_ROUTER_RESULT_PROTOCOL, &database.all_protocols,
                 nullptr, nullptr);
    }
  } else if (found.label != nullptr) {
    // Bridges come only from the exact label in the key's own domain; the other three labels add
    // just their endpoints to a received query.
    add_source(*query, kListBridgeRegistrations, ZU_ROUTER_RESULT_PROTOCOL,
               &found.label->bridge_registrations, nullptr, found.label);
  }
  *opened = query;
  // Success even when the labels' lists were all empty. open_query looks at the source count
  // afterwards and turns that into NOT_FOUND.
  return ZU_Status_SUCCESS;
}

ZU_Status open_query(ReferenceDatabase &database, const void *key, uint32_t type,
                     QueryNode **opened) {
  // Valid only for types whose key is a structure. For endpoint labels the key is the endpoint
  // handle itself and must not be read through this pointer.
  const auto *words = static_cast<const zu_router_query_key *>(key);
  QueryNode *query = nullptr;
  ZU_Status status = ZU_Status_SUCCESS;
  switch (type) {
    case ZU_ROUTER_QUERY_ALL_PROTOCOLS:
    case ZU_ROUTER_QUERY_ALL_LABELS:
      status = take_query(database, &query);
      if (status != ZU_Status_SUCCESS) return status;
      reset_query(*query, database, type);
      if (type == ZU_ROUTER_QUERY_ALL_PROTOCOLS)
        add_source(*query, kListAllProtocols, ZU_ROUTER_RESULT_PROTOCOL, &database.all_protocols,
                   nullptr, nullptr);
      else
        add_source(*query, kListAllLabels, ZU_ROUTER_RESULT_LABEL, &database.all_labels, nullptr,
                   nullptr);
      break;
    case ZU_ROUTER_QUERY_BRIDGES: {
      if (words == nullptr) return ZU_Status_NULL_ARGUMENT;
      LabelNode *label = find_label(database.registration, words->domain, words->label);
      // Looked up before a node is taken, so this return has nothing to give back.
      if (label == nullptr) return ZU_Status_NOT_FOUND;
      status = take_query(database, &query);
      if (status != ZU_Status_SUCCESS) return status;
      reset_query(*query, database, type);
      query->no_duplicates = 1;
      query->result.label = words->label;
      query->result.domain = words->domain;
      // Without the label: bridge results carry no label options.
      add_source(*query, kListBridgeRegistrations, ZU_ROUTER_RESULT_PROTOCOL,
                 &label->bridge_registrations, nullptr, label);
      break;
    }
    case ZU_ROUTER_QUERY_PROTOCOL_LABELS: {
      if (words == nullptr) return ZU_Status_NULL_ARGUMENT;
      status = take_query(database, &query);
      if (status != ZU_Status_SUCCESS) return status;
      reset_query(*query, database, type);
      // The owner and its address must be set before owner_references runs, which reads them from
      // the query. They are kept so that next_reference can repeat the lookup later.
      query->owner = reinterpret_cast<uintptr_t>(words->protocol);
      query->owner_media_address = words->media_address;
      add_source(*query, kListProtocolReferences, ZU_ROUTER_RESULT_PROTOCOL,
                 owner_references(*query), nullptr, nullptr);
      break;
    }
    case ZU_ROUTER_QUERY_ENDPOINT_LABELS:
      status = take_query(database, &query);
      if (status != ZU_Status_SUCCESS) return status;
      reset_query(*query, database, type);
      query->owner = reinterpret_cast<uintptr_t>(key);
      add_source(*query, kListEndpointReferences, ZU_ROUTER_RESULT_ENDPOINT,
                 owner_references(*query), nullptr, nullptr);
      break;
    default:
      if (words == nullptr)
        return type == ZU_ROUTER_QUERY_LOCAL_SEND || type == ZU_ROUTER_QUERY_RECEIVED
                   ? ZU_Status_NULL_ARGUMENT
                   : ZU_Status_INVALID_PARAMETER;
      status = open_routing(database, *words, type, &query);
      if (status != ZU_Status_SUCCESS) return status;
      break;
  }
  if (query->source_count == 0) {
    // Known labels with empty lists and owners without references end here. The node goes back at
    // once and the caller gets no handle to close.
    give_query(database, query);
    return ZU_Status_NOT_FOUND;
  }
  // (No source was added, so no label is held.)
  *opened = query;
  return ZU_Status_SUCCESS;
}

}  // namespace

// The handle is set to null before the lock is taken, so it stays null on any failure after that.
// After a success the caller owes a query_close, or the labels stay held and the node stays out.
ZU_Status query_open(void *area, const void *key, uint32_t type,
                     ZU_Router_Database_Query_Type *query) {
  if (query == nullptr) return ZU_Status_NULL_ARGUMENT;
  *query = nullptr;
  ReferenceDatabase &database = *static_cast<ReferenceDatabase *>(area);
  // Writer, because opening takes a node from the database and raises the hold counts of labels.
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  QueryNode *opened = nullptr;
  const ZU_Status status = open_query(database, key, type, &opened);
  if (status != ZU_Status_SUCCESS) return status;
  *query = &opened->handle;
  return ZU_Status_SUCCESS;
}

// The result returned lies inside the query node: the next call overwrites it, and it must not be
// read after query_close. Null stands for the end, but also for a null handle or a failed lock.
zu_router_query_result *query_next(ZU_Router_Database_Query_Type handle) {
  if (handle == nullptr) return nullptr;
  QueryNode &query = *query_of(handle);
  DatabaseLock lock(query.database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return nullptr;
  // Cleared so that nothing of the last destination is left when the walk ends. Label and domain
  // stay, because next_registration does not write them and routing results carry the key's values
  // set at opening.
  query.result.destination = 0;
  query.result.flags = 0;
  query.result.kind = ZU_ROUTER_RESULT_LABEL;
  switch (query.type) {
    case ZU_ROUTER_QUERY_ALL_LABELS:
      return next_label(query);
    case ZU_ROUTER_QUERY_PROTOCOL_LABELS:
    case ZU_ROUTER_QUERY_ENDPOINT_LABELS:
      return next_reference(query);
    default:
      return next_registration(query);
  }
}

// May be called at any point of the walk, not only at its end. The handle is invalid afterwards,
// since the node can serve another query.
ZU_Status query_close(ZU_Router_Database_Query_Type handle) {
  if (handle == nullptr) return ZU_Status_NULL_ARGUMENT;
  QueryNode &query = *query_of(handle);
  ReferenceDatabase &database = *query.database;
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  // Only a registration query still standing on a record passes this test. For the label and
  // reference queries `current` points to another type, which the list kind rules out before the
  // cast.
  if (query.started != 0 && query.current != nullptr && query.current_source < query.source_count &&
      holds_registrations(query.sources[query.current_source].list_kind))
    leave_registration(database, query.sources[query.current_source].list,
                       static_cast<RegistrationNode *>(query.current),
                       query.sources[query.current_source].owner);
  if (query.type == ZU_ROUTER_QUERY_ALL_LABELS && query.current != nullptr)
    --static_cast<AllLabelsEntry *>(query.current)->label->query_holds;
  // Comes after leave_registration, which is still given the owner label: the hold must keep that
  // label until the record has been left.
  for (uint32_t i = 0; i < query.source_count; ++i)
    if (LabelNode *owner = query.sources[i].owner; owner != nullptr) --owner->query_holds;
  query.current = nullptr;
  give_query(database, &query);
  return ZU_Status_SUCCESS;
}

// Takes one queued change, waiting for it if asked to. A queued change is a RegistrationNode with
// other contents: the label in `id`, the domain in `media_address` and the action in `value`.
ZU_Status query_registration(void *area, uint32_t *label, uint32_t *domain, uint32_t *action,
                             uint32_t *remaining, ZU_Event_Flag_Type flag, uint32_t bits,
                             uint32_t timeout_ms) {
  if (label == nullptr || domain == nullptr || action == nullptr) return ZU_Status_NULL_ARGUMENT;
  ReferenceDatabase &database = *static_cast<ReferenceDatabase *>(area);
  // Locked by hand instead of through DatabaseLock, because the lock has to be let go in the
  // middle for the wait. Each return below must therefore unlock first if it holds the lock.
  if (ZU_RW_Lock_Lock(database.lock, ZU_RW_LOCK_WRITER, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;
  if (database.pending.first == nullptr && flag != nullptr && timeout_ms != 0) {
    // Stays set after this call returns, so the flag must outlive its use by the database.
    database.wake_flag = flag;
    database.wake_bits = bits;
    // Nothing is queued, so any of the bits still set is stale and would end
    // the wait at once with nothing to take.
    ZU_Event_Flag_Clear(flag, bits);
    // Nothing could be queued during the wait if the lock were kept. The bits were cleared while
    // it was held, so bits set from here on survive and end the wait at once.
    ZU_RW_Lock_Unlock(database.lock, ZU_RW_LOCK_WRITER);
    uint32_t seen = 0;
    const ZU_Status waited =
        ZU_Event_Flag_Wait(flag, 0xFFFFFFFFu, 0, ZU_EVENT_FLAG_WAIT_ANY, timeout_ms, &seen);
    // The wait wakes for any of the 32 bits, so a foreign one can end it: with bits 1 and seen 3,
    // 3 & ~1 leaves 2. That and a timeout both give INVALID_STATE, and no change is taken.
    if (waited != ZU_Status_SUCCESS || (seen & ~bits) != 0) return ZU_Status_INVALID_STATE;
    if (ZU_RW_Lock_Lock(database.lock, ZU_RW_LOCK_WRITER, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS)
      return ZU_Status_PORT_ERROR;
  }
  RegistrationNode *change = registration_of(zu_dlist_remove_first(&database.pending));
  // Reached without a wait when the queue was empty, or after one when another caller took the
  // change first. The test follows the conversion, so registration_of has to map null to null.
  if (change == nullptr) {
    ZU_RW_Lock_Unlock(database.lock, ZU_RW_LOCK_WRITER);
    return ZU_Status_NOT_FOUND;
  }
  *label = static_cast<uint32_t>(change->id);
  *domain = change->media_address;
  *action = change->value;
  // Counted after the removal: with three changes queued, the first call reports 2.
  if (remaining != nullptr) *remaining = database.pending.number_of_items;
  // Only now, after its fields were copied out, may the record go back for reuse.
  give_record(database, change);
  if (database.pending.first == nullptr) {
    // Drained: the wake-up bits go, whether or not this call named the flag,
    // so that the next wait does not wake for a change already taken.
    if (flag != nullptr) ZU_Event_Flag_Clear(flag, bits);
    if (database.wake_flag != nullptr)
      ZU_Event_Flag_Clear(database.wake_flag, database.wake_bits);
  }
  ZU_RW_Lock_Unlock(database.lock, ZU_RW_LOCK_WRITER);
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal::label_database
