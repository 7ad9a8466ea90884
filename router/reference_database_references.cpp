// The reference label database's reference index: which labels each
// endpoint and each protocol stack (per media address, for a stack that
// serves several) refers to.
//
// Each reference is kept twice, on the owner's side and on the label's side,
// and the halves point at each other: a removal goes through the label (whose
// lists hold one entry per endpoint or stack) and never walks an owner's list,
// which for a stack can hold every label its peers registered.
#include "qor/zu_log.h"
#include "router/reference_database_internal.hpp"

namespace qor_internal::label_database {
namespace {

ReferenceDatabase &database_of(void *area) { return *static_cast<ReferenceDatabase *>(area); }

// The flag picks which of the stack's two lists is in use: with it set, references hang on the
// AddressNodes in `addresses`; without it, they hang directly on `references` and the media
// address passed by callers is ignored.
bool address_mode(const ProtocolNode *protocol) {
  return (protocol->flags & ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES) != 0;
}

// Makes one half of a reference with its links and sibling list ready. The caller still has to set
// the owner, partner and, where used, address and sequence. The counters are not set here or by
// the callers, so `media_address_count` relies on allocate_record handing out zeroed memory.
LabelReference *new_reference(LabelNode *label) {
  auto *reference = static_cast<LabelReference *>(allocate_record(sizeof(LabelReference)));
  if (reference == nullptr) return nullptr;
  zu_dlist_init_node(&reference->link);
  zu_dlist_init_node(&reference->sibling_link);
  zu_dlist_init(&reference->siblings);
  reference->label = label;
  return reference;
}

// Frees a record of the reference index; a query walking references finds
// its place again afterwards.
void free_reference_record(ReferenceDatabase &database, void *record) {
  ZU_Free(record);
  // Records that were never linked, as in the failure paths of the add functions, are freed with
  // plain ZU_Free instead, since no walk can have met them.
  ++database.reference_generation;
}

// `reference_count` counts references, not entries in the label's lists: a label held by one
// endpoint and by one stack under two media addresses has count 3 but only two entries. At zero
// the label itself may be freed, so callers unlink everything from its lists first and don't touch
// it afterwards.
void drop_label_reference(ReferenceDatabase &database, LabelNode *label) {
  if (label->reference_count != 0) --label->reference_count;
  if (label->reference_count == 0) free_label(database, database.reference, label);
}

// The label's entry for the endpoint (label side), or null.
LabelReference *endpoint_entry(LabelNode *label, const EndpointNode *endpoint) {
  for (zu_dlist_node *at = label->endpoint_list.first; at != nullptr; at = at->next)
    if (reference_of(at)->endpoint == endpoint) return reference_of(at);
  return nullptr;
}

// The label's entry for the stack (label side), or null.
LabelReference *protocol_entry(LabelNode *label, const ProtocolNode *protocol) {
  for (zu_dlist_node *at = label->protocol_list.first; at != nullptr; at = at->next)
    if (reference_of(at)->protocol == protocol) return reference_of(at);
  return nullptr;
}

// The key uses the address of the ProtocolNode, not the stack's handle. Insert, find and remove
// must all build it this way, or an address would stay in the table after its record is freed.
uint64_t address_key(const ProtocolNode *protocol, uint32_t media_address) {
  return hash_of(reinterpret_cast<uintptr_t>(protocol), 0, media_address);
}

// Built from the label-side entry and the address record, so it can be computed without finding
// the owner-side reference first. Both records must still be the ones used at insertion when the
// reference is taken out again.
uint64_t reference_key(const LabelReference *entry, const AddressNode *address) {
  return hash_of(reinterpret_cast<uintptr_t>(entry), reinterpret_cast<uintptr_t>(address), 0);
}

// Lists this short are walked rather than looked up: their records are
// usually in the cache, a lookup's slot seldom is.
constexpr uint32_t kShortList = 32;

// The owner-side reference of the stack (through `address`, or directly when
// null) to the label whose entry is given, or null. Without addresses a
// label has one reference per stack. Through addresses it can have one per
// media address, and an address one per label: the shorter of the two lists
// is walked when it is short, else the reference is looked up.
LabelReference *protocol_reference(ReferenceDatabase &database, LabelReference *entry,
                                   const AddressNode *address) {
  // A null address settles this as true, which is what keeps the later uses of
  // `address->references` from dereferencing null. On a tie the label's side wins.
  const bool by_label = address == nullptr ||
                        entry->siblings.number_of_items <= address->references.number_of_items;
  // Without an address the siblings are walked whatever their number, because such references are
  // never put into `reference_lookup`. With one, 10 siblings against 500 references of the address
  // means walking the 10.
  if (by_label && (address == nullptr || entry->siblings.number_of_items <= kShortList)) {
    for (zu_dlist_node *at = entry->siblings.first; at != nullptr; at = at->next) {
      LabelReference *reference = QOR_DB_OWNER(LabelReference, sibling_link, at);
      if (reference->address == address) return reference;
    }
    return nullptr;
  }
  // The opposite case: 500 siblings against 10 references of the address walks the address's list,
  // comparing partners, since each label has its own entry for this stack.
  if (!by_label && address->references.number_of_items <= kShortList) {
    for (zu_dlist_node *at = address->references.first; at != nullptr; at = at->next)
      if (reference_of(at)->partner == entry) return reference_of(at);
    return nullptr;
  }
  // Reached only with an address, when both lists are longer than kShortList, for example 40
  // siblings and 100 references. Different pairs can share a hash, so partner and address are both
  // compared.
  return hash_find<LabelReference>(database.reference_lookup, reference_key(entry, address),
                                   [&](const LabelReference *reference) {
                                     return reference->partner == entry &&
                                            reference->address == address;
                                   });
}

// One reference more or less of the stack, against its limit.
void count_reference(ReferenceDatabase &database, const ProtocolNode *protocol, bool added) {
  // Usage is kept under the stack's handle, the same key add_label_to_protocol uses when it asks
  // for room. If there is no usage record, nothing is counted.
  StackUsage *usage =
      stack_usage(database, reinterpret_cast<uintptr_t>(protocol->protocol), added);
  if (usage == nullptr) return;
  if (added)
    ++usage->references;
  else if (usage->references != 0)
    --usage->references;
}

// Takes the endpoint's half, not the label's: the two `link` members sit in different lists, and
// passing the wrong half would unlink each from the other's list. Partner and label are read first
// because both halves are freed before the label's count is dropped.
void remove_endpoint_reference(ReferenceDatabase &database, LabelReference *owned) {
  LabelReference *entry = owned->partner;
  LabelNode *label = owned->label;
  zu_dlist_remove(&owned->endpoint->references, &owned->link);
  zu_dlist_remove(&label->endpoint_list, &entry->link);
  free_reference_record(database, owned);
  free_reference_record(database, entry);
  drop_label_reference(database, label);
}

// Removes one reference of a stack; an address left without references goes
// with it. True when the address went.
bool remove_protocol_reference(ReferenceDatabase &database, LabelReference *owned) {
  LabelReference *entry = owned->partner;
  LabelNode *label = owned->label;
  ProtocolNode *protocol = owned->protocol;
  AddressNode *address = owned->address;
  // The sibling list lives inside the entry, so the reference has to leave it before the entry may
  // be freed below.
  zu_dlist_remove(&entry->siblings, &owned->sibling_link);
  // The key is made from the entry and address pointers, so this runs while both records still
  // exist. References without an address were never inserted.
  if (address != nullptr) hash_remove(database.reference_lookup, owned, reference_key(entry, address));
  count_reference(database, protocol, false);
  if (entry->media_address_count != 0) --entry->media_address_count;
  // One entry serves all of the stack's references to this label. With the label under media
  // addresses 5 and 9 the count is 2: removing 5 leaves the entry in place, removing 9 takes it
  // off the label's list.
  if (entry->media_address_count == 0) {
    zu_dlist_remove(&label->protocol_list, &entry->link);
    free_reference_record(database, entry);
  }
  zu_dlist_remove(address != nullptr ? &address->references : &protocol->references, &owned->link);
  free_reference_record(database, owned);
  bool address_gone = false;
  // An address exists only while it holds references. Its list head is inside the record, so once
  // it is freed the caller must not look at that list again, which is what the return value tells.
  if (address != nullptr && address->references.number_of_items == 0) {
    zu_dlist_remove(&protocol->addresses, &address->link);
    // The key reads `media_address` from the record, so the table entry goes before the record
    // does.
    hash_remove(database.address_lookup, address, address_key(protocol, address->media_address));
    free_reference_record(database, address);
    address_gone = true;
  }
  // Last, because it may free the label whose `protocol_list` was used above.
  drop_label_reference(database, label);
  return address_gone;
}

// Removes every reference of the list from the front (the list belongs to
// the stack or to one of its addresses, which may go with the last one).
void remove_protocol_references(ReferenceDatabase &database, zu_dlist *list) {
  // The count is taken up front as a bound on the loop. For an address's list the last removal
  // returns true and the break comes before `list` is read again; for a stack's own list every
  // removal returns false and the loop runs until the list is empty.
  const uint32_t count = list->number_of_items;
  for (uint32_t i = 0; i < count && list->first != nullptr; ++i)
    if (remove_protocol_reference(database, reference_of(list->first))) break;
}

}  // namespace

// Compares the handle as a number and never dereferences it. Takes no lock itself: the functions
// below call it with the writer lock held.
EndpointNode *find_endpoint_node(ReferenceDatabase &database, uintptr_t endpoint) {
  for (zu_dlist_node *at = database.endpoints.first; at != nullptr; at = at->next) {
    EndpointNode *node = QOR_DB_OWNER(EndpointNode, link, at);
    if (reinterpret_cast<uintptr_t>(node->endpoint) == endpoint) return node;
  }
  return nullptr;
}

ProtocolNode *find_protocol_node(ReferenceDatabase &database, uintptr_t protocol) {
  for (zu_dlist_node *at = database.protocols.first; at != nullptr; at = at->next) {
    ProtocolNode *node = QOR_DB_OWNER(ProtocolNode, link, at);
    if (reinterpret_cast<uintptr_t>(node->protocol) == protocol) return node;
  }
  return nullptr;
}

// Matches the stack node as well as the address, since several stacks can use the same media
// address and distinct keys can hash alike.
AddressNode *find_address_node(ReferenceDatabase &database, ProtocolNode *protocol,
                               uint32_t media_address) {
  return hash_find<AddressNode>(database.address_lookup, address_key(protocol, media_address),
                                [&](const AddressNode *node) {
                                  return node->protocol == protocol &&
                                         node->media_address == media_address;
                                });
}

// Registers an endpoint with no references. Labels can be added to it only after this, as
// add_label_to_endpoint looks the node up and fails with NOT_FOUND otherwise.
ZU_Status reg_e(void *area, ZU_Endpoint_Type endpoint, uint32_t flags) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  if (find_endpoint_node(database, reinterpret_cast<uintptr_t>(endpoint)) != nullptr)
    return ZU_Status_ALREADY_EXISTS;
  auto *node = static_cast<EndpointNode *>(allocate_record(sizeof(EndpointNode)));
  if (node == nullptr) return ZU_Status_NO_MEMORY;
  zu_dlist_init_node(&node->link);
  zu_dlist_init(&node->references);
  node->endpoint = endpoint;
  node->flags = flags;
  zu_dlist_add_at_end(&database.endpoints, &node->link);
  return ZU_Status_SUCCESS;
}

// Unregisters the endpoint and drops all its references; labels that nothing else refers to go
// with them.
ZU_Status del_e(void *area, ZU_Endpoint_Type endpoint) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  EndpointNode *node = find_endpoint_node(database, reinterpret_cast<uintptr_t>(endpoint));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  // Each call unlinks the front record, so the list is read afresh every time instead of following
  // a `next` pointer from a freed record.
  while (node->references.first != nullptr)
    remove_endpoint_reference(database, reference_of(node->references.first));
  zu_dlist_remove(&database.endpoints, &node->link);
  // Goes through free_reference_record so that the generation moves even when the endpoint held no
  // references.
  free_reference_record(database, node);
  return ZU_Status_SUCCESS;
}

// Finds or makes the label, then builds both halves before linking either, so a failed allocation
// leaves the lists and counts as they were.
ZU_Status add_label_to_endpoint(void *area, uint32_t domain, uint32_t label,
                                ZU_Endpoint_Type endpoint) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  EndpointNode *node = find_endpoint_node(database, reinterpret_cast<uintptr_t>(endpoint));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  LabelNode *label_node = nullptr;
  MadeLabel made;
  const ZU_Status status =
      find_or_make_label(database, database.reference, domain, label, &label_node, &made);
  if (status != ZU_Status_SUCCESS) return status;
  // No undo is needed here: a label just made for this call has empty lists, so finding an entry
  // means the label existed before.
  if (endpoint_entry(label_node, node) != nullptr) return ZU_Status_ALREADY_EXISTS;
  LabelReference *owned = new_reference(label_node);
  LabelReference *entry = new_reference(label_node);
  if (owned == nullptr || entry == nullptr) {
    ZU_Free(owned);
    ZU_Free(entry);
    // A label made for this call holds nothing: it goes again.
    undo_made_label(database, database.reference, label_node, made);
    return ZU_Status_NO_MEMORY;
  }
  owned->endpoint = node;
  owned->partner = entry;
  // Only the owner's half is numbered, so a reference added later carries a higher number than the
  // earlier ones.
  owned->sequence = ++database.next_sequence;
  entry->endpoint = node;
  entry->partner = owned;
  zu_dlist_add_at_end(&node->references, &owned->link);
  zu_dlist_add_at_end(&label_node->endpoint_list, &entry->link);
  // One per pair of halves, matched by the single drop_label_reference in
  // remove_endpoint_reference.
  ++label_node->reference_count;
  return ZU_Status_SUCCESS;
}

// Searches from the label's side, then hands over the partner, because the removal expects the
// endpoint's half. NOT_FOUND covers an unknown endpoint, an unknown label and a label not held by
// this endpoint.
ZU_Status del_label_from_endpoint(void *area, uint32_t domain, uint32_t label,
                                  ZU_Endpoint_Type endpoint) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  EndpointNode *node = find_endpoint_node(database, reinterpret_cast<uintptr_t>(endpoint));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  LabelNode *label_node = find_label(database.reference, domain, label);
  if (label_node == nullptr) return ZU_Status_NOT_FOUND;
  LabelReference *entry = endpoint_entry(label_node, node);
  if (entry == nullptr) return ZU_Status_NOT_FOUND;
  remove_endpoint_reference(database, entry->partner);
  return ZU_Status_SUCCESS;
}

// The flags stored here decide for the node's whole life which of its two lists is filled, so
// changing the multiple-addresses flag while references exist would make lookups and removals
// search the wrong one.
ZU_Status reg_p(void *area, ZU_Router_Protocol_Type protocol, uint32_t flags) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  if (find_protocol_node(database, reinterpret_cast<uintptr_t>(protocol)) != nullptr)
    return ZU_Status_ALREADY_EXISTS;
  auto *node = static_cast<ProtocolNode *>(allocate_record(sizeof(ProtocolNode)));
  if (node == nullptr) return ZU_Status_NO_MEMORY;
  zu_dlist_init_node(&node->link);
  zu_dlist_init(&node->references);
  zu_dlist_init(&node->addresses);
  node->protocol = protocol;
  node->flags = flags;
  zu_dlist_add_at_end(&database.protocols, &node->link);
  return ZU_Status_SUCCESS;
}

// Drops all the stack's references before the node itself, since every removal still reads the
// node for its handle, lists and address keys.
ZU_Status del_p(void *area, ZU_Router_Protocol_Type protocol) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  ProtocolNode *node = find_protocol_node(database, reinterpret_cast<uintptr_t>(protocol));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  if (address_mode(node)) {
    while (node->addresses.first != nullptr) {
      AddressNode *address = QOR_DB_OWNER(AddressNode, link, node->addresses.first);
      // An empty address must be unlinked here: remove_protocol_references does nothing on an
      // empty list, so the address would stay at the front and the loop would never end.
      if (address->references.first == nullptr) {
        zu_dlist_remove(&node->addresses, &address->link);
        hash_remove(database.address_lookup, address, address_key(node, address->media_address));
        free_reference_record(database, address);
        continue;
      }
      // The address is freed together with its last reference, so the loop takes the new front of
      // the list rather than using `address` again.
      remove_protocol_references(database, &address->references);
    }
  } else {
    remove_protocol_references(database, &node->references);
  }
  zu_dlist_remove(&database.protocols, &node->link);
  free_reference_record(database, node);
  return ZU_Status_SUCCESS;
}

// Works in stages: duplicate checks, then room and table space, then allocation, and only then
// linking. Everything that can be refused comes before the first link, so a failure has no partial
// reference to unpick, only unlinked records and perhaps a label made for this call.
ZU_Status add_label_to_protocol(void *area, uint32_t domain, uint32_t label,
                                ZU_Router_Protocol_Type protocol, uint32_t media_address) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  ProtocolNode *node = find_protocol_node(database, reinterpret_cast<uintptr_t>(protocol));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  LabelNode *label_node = nullptr;
  MadeLabel made;
  const ZU_Status status =
      find_or_make_label(database, database.reference, domain, label, &label_node, &made);
  if (status != ZU_Status_SUCCESS) return status;
  LabelReference *entry = protocol_entry(label_node, node);
  AddressNode *address = nullptr;
  if (address_mode(node)) {
    address = find_address_node(database, node, media_address);
    // Both must already exist for a duplicate to be possible: a missing address has no references,
    // and a missing entry means the stack doesn't hold this label under any address. A label made
    // just now has no entry, so returning without undoing it leaves nothing behind.
    if (address != nullptr && entry != nullptr &&
        protocol_reference(database, entry, address) != nullptr)
      return ZU_Status_ALREADY_EXISTS;
  } else if (entry != nullptr) {
    // Without addresses the entry alone proves the duplicate, as it exists only while the stack
    // holds the label.
    return ZU_Status_ALREADY_EXISTS;
  }
  // A stack at its limit is also reported as NO_MEMORY. Table space is reserved ahead so that the
  // inserts below come after the last point of failure; the address table needs a slot only when
  // the address is new.
  if (!stack_has_room(database, stack_usage(database, reinterpret_cast<uintptr_t>(protocol), true),
                      true) ||
      (address_mode(node) && !hash_reserve(database.reference_lookup, 1)) ||
      (address_mode(node) && address == nullptr && !hash_reserve(database.address_lookup, 1))) {
    undo_made_label(database, database.reference, label_node, made);
    return ZU_Status_NO_MEMORY;
  }
  // Kept apart from `address` so that the failure path frees only a record made here, never one
  // already in use by other references.
  AddressNode *new_address = nullptr;
  if (address_mode(node) && address == nullptr) {
    new_address = static_cast<AddressNode *>(allocate_record(sizeof(AddressNode)));
    address = new_address;
  }
  LabelReference *owned = new_reference(label_node);
  // An entry is shared across media addresses. If the label is already held under address 5 and is
  // now added under 9, this stays null and just the owner's half and the address record are
  // allocated.
  LabelReference *new_entry = entry == nullptr ? new_reference(label_node) : nullptr;
  if (owned == nullptr || (entry == nullptr && new_entry == nullptr) ||
      (address_mode(node) && address == nullptr)) {
    ZU_Free(owned);
    ZU_Free(new_entry);
    ZU_Free(new_address);
    undo_made_label(database, database.reference, label_node, made);
    return ZU_Status_NO_MEMORY;
  }
  // From here on nothing returns early: the records are all allocated and are linked into the
  // lists and tables.
  if (new_address != nullptr) {
    zu_dlist_init_node(&new_address->link);
    zu_dlist_init(&new_address->references);
    new_address->protocol = node;
    new_address->media_address = media_address;
    zu_dlist_add_at_end(&node->addresses, &new_address->link);
    hash_insert(database.address_lookup, new_address, address_key(node, media_address));
  }
  if (new_entry != nullptr) {
    new_entry->protocol = node;
    zu_dlist_add_at_end(&label_node->protocol_list, &new_entry->link);
    entry = new_entry;
  }
  owned->protocol = node;
  owned->address = address;
  owned->partner = entry;
  owned->sequence = ++database.next_sequence;
  zu_dlist_add_at_end(&entry->siblings, &owned->sibling_link);
  // Must follow the choice of `entry` above, because the key contains its pointer;
  // remove_protocol_reference rebuilds the same key from `partner` and `address`.
  if (address != nullptr) hash_insert(database.reference_lookup, owned, reference_key(entry, address));
  count_reference(database, node, true);
  // Keeps pace with the entry's sibling list: it rises with each reference linked there, and the
  // removal that brings it to zero frees the entry.
  ++entry->media_address_count;
  ++label_node->reference_count;
  zu_dlist_add_at_end(address != nullptr ? &address->references : &node->references, &owned->link);
  return ZU_Status_SUCCESS;
}

// Removes a single reference. In address mode the label stays with the stack if other media
// addresses still hold it, and the address itself goes if this was its last label.
ZU_Status del_label_from_protocol(void *area, uint32_t domain, uint32_t label,
                                  ZU_Router_Protocol_Type protocol, uint32_t media_address) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  ProtocolNode *node = find_protocol_node(database, reinterpret_cast<uintptr_t>(protocol));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  LabelNode *label_node = find_label(database.reference, domain, label);
  if (label_node == nullptr) return ZU_Status_NOT_FOUND;
  LabelReference *entry = protocol_entry(label_node, node);
  if (entry == nullptr) return ZU_Status_NOT_FOUND;
  // Stays null for a stack without addresses, which makes protocol_reference look for the one
  // sibling whose address is null.
  AddressNode *address = nullptr;
  if (address_mode(node)) {
    address = find_address_node(database, node, media_address);
    if (address == nullptr) return ZU_Status_NOT_FOUND;
  }
  LabelReference *owned = protocol_reference(database, entry, address);
  if (owned == nullptr) return ZU_Status_NOT_FOUND;
  // The result can be ignored because `address` isn't used again, whether or not it was freed.
  remove_protocol_reference(database, owned);
  return ZU_Status_SUCCESS;
}

// Clears one media address in address mode, or the whole stack otherwise, while the stack stays
// registered. A cleared address goes away, so a second call for it gives NOT_FOUND, whereas a
// stack without addresses gives SUCCESS even when it has no labels.
ZU_Status del_all_labels_from_protocol(void *area, ZU_Router_Protocol_Type protocol,
                                       uint32_t media_address) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return lock.status();
  ProtocolNode *node = find_protocol_node(database, reinterpret_cast<uintptr_t>(protocol));
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  if (address_mode(node)) {
    AddressNode *address = find_address_node(database, node, media_address);
    if (address == nullptr) return ZU_Status_NOT_FOUND;
    remove_protocol_references(database, &address->references);
  } else {
    remove_protocol_references(database, &node->references);
  }
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal::label_database
