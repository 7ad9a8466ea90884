// The reference label database: its records and the helpers that its update
// operations, its print and its queries share. Everything here is used with
// the database lock held unless a comment says otherwise.
//
// Two independent label indexes:
// - the registration index (who receives a label: endpoint, protocol and
//   bridge registrations, all pooled RegistrationNode records; the labels of
//   this index live until the database is deleted) with the queue of
//   registration changes;
// - the reference index (which labels each endpoint and each stack, per
//   media address, refers to; ordinary allocation; a label lives exactly
//   while something refers to it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/avl_tree.h"
#include "qor/zu_dlist.h"
#include "qor/zu_router_database.h"
#include "qor/zu_rw_lock.h"

namespace qor_internal::label_database {

// The record that holds a link at `offset`, or null for a null link.
template <class Record>
Record *owner_at(zu_dlist_node *node, size_t offset) {
  if (node == nullptr) return nullptr;
  return reinterpret_cast<Record *>(reinterpret_cast<char *>(node) - offset);
}
// The Type record whose `member` link is `node` (every record here is
// standard-layout).
#define QOR_DB_OWNER(Type, member, node) \
  (::qor_internal::label_database::owner_at<Type>((node), offsetof(Type, member)))

struct LabelNode;
struct AllLabelsEntry;

// ---- lookup tables ----

// An open-addressing hash table of record pointers with their hashes. A
// lookup reads one run of slots and touches a record only when its hash
// matches, so that finding one registration among hundreds of thousands
// costs about one cache line. Room is reserved before a change is made, so
// that an insert never fails half-way through an operation.
struct HashSlot {
  uint64_t hash;
  void *record;  // null: free
};
struct HashTable {
  HashSlot *slots;
  uint32_t mask;   // slot count - 1 (a power of two)
  uint32_t count;  // records held
};
uint64_t hash_of(uintptr_t first, uintptr_t second, uint32_t third);
// 0, or 1 when the first slots cannot be had.
ZU_Status hash_init(HashTable &table);
void hash_free(HashTable &table);
// Room for `more` records beyond those held, growing the table when it
// fills up; false when there is no room and the table cannot grow.
bool hash_reserve(HashTable &table, uint32_t more);
// After a successful hash_reserve.
void hash_insert(HashTable &table, void *record, uint64_t hash);
void hash_remove(HashTable &table, const void *record, uint64_t hash);
template <class Record, class Match>
Record *hash_find(const HashTable &table, uint64_t hash, Match match) {
  if (table.slots == nullptr) return nullptr;
  for (uint32_t at = static_cast<uint32_t>(hash) & table.mask;; at = (at + 1) & table.mask) {
    const HashSlot &slot = table.slots[at];
    if (slot.record == nullptr) return nullptr;
    if (slot.hash == hash && match(static_cast<const Record *>(slot.record)))
      return static_cast<Record *>(slot.record);
  }
}

struct DomainNode {
  avl_tree_node tree_link;
  avl_tree labels;  // LabelNode by label (signed 32-bit order)
  uint32_t domain;
  zu_dlist_node list_link;  // in the index's ascending domain list
  zu_dlist label_list;      // the domain's labels in ascending order
};

// One record for both indexes; each index uses its own fields.
struct LabelNode {
  avl_tree_node tree_link;
  uint32_t label;
  uint32_t options;             // Label_Configure; ORed into result flags
  void *description;            // Label_Configure; opaque
  uint32_t registration_count;  // counted registrations (registration index)
  zu_dlist endpoint_registrations;
  zu_dlist protocol_registrations;
  zu_dlist bridge_registrations;
  uint32_t reference_count;  // endpoint references + protocol references per address
  zu_dlist_node list_link;   // in the domain's ascending label list
  DomainNode *domain;
  zu_dlist endpoint_list;  // LabelReference, one per endpoint
  zu_dlist protocol_list;  // LabelReference, one per protocol
  AllLabelsEntry *all_labels_entry;  // registration index only
  // Registration index: a label that holds no registration, options or
  // description is idle; it stays known (REGISTRATION_TYPE 0 sends known
  // labels to every stack) but does not count against the label limit, and
  // the oldest idle label that no query stands on makes room for a new one
  // at the limit.
  zu_dlist_node idle_link;
  uint32_t idle;
  uint32_t query_holds;  // open queries that walk one of its lists
};

struct AllLabelsEntry {
  zu_dlist_node link;
  uint32_t domain;
  LabelNode *label;
};

// Bits of RegistrationNode::marks.
enum : uint32_t {
  kRecordLookedUp = 1,     // in the database's registration lookup
  kRecordOfAStack = 2,     // counts against its stack's registration limit
};

// Pooled. In the change queue: id = label, media_address = domain,
// value = action.
struct RegistrationNode {
  zu_dlist_node link;
  zu_dlist *list;  // the label's list it is in (looked up by list, id, media address)
  uint32_t marks;
  uintptr_t id;  // endpoint or protocol handle
  uint32_t media_address;
  uint32_t value;
  uint32_t direct;   // protocol registrations: registered other than from a bridge
  uint32_t bridged;  // protocol registrations: registrations from a bridge
  uint32_t in_use;   // queries standing on this record
  uint32_t delete_pending;
  uint32_t counted;  // this registration holds one unit of its label's registration count
  uint64_t stamp;    // when it was made (queries opened before it pass it over)
};

struct EndpointNode;
struct ProtocolNode;
struct AddressNode;

// A reference of the reference index. Owner side (an endpoint's or a
// protocol's or address's references) and label side (a label's
// EndpointList or ProtocolList) are kept cross-linked, so that a removal
// finds its other half through the label without walking an owner's
// (possibly long) list.
struct LabelReference {
  zu_dlist_node link;
  LabelNode *label;
  EndpointNode *endpoint;    // endpoint references (both sides)
  ProtocolNode *protocol;    // protocol references (both sides)
  AddressNode *address;      // owner side, through an address; else null
  uint32_t media_address_count;  // label side of a protocol: addresses referring
  LabelReference *partner;   // endpoint pair: the other half; protocol owner side: label side
  zu_dlist_node sibling_link;  // protocol owner side: in the label side's siblings
  zu_dlist siblings;           // protocol label side: the owner-side references
  uint64_t sequence;           // owner side: creation order (query cursors)
};

// What one stack holds in the database, against
// MAXIMUM_REGISTRATIONS_PER_STACK: its protocol and bridge registrations in
// the registration index and its label references in the reference index
// (every media address together).
struct StackUsage {
  zu_dlist_node link;
  uintptr_t protocol;
  uint32_t registrations;
  uint32_t references;
};

struct EndpointNode {
  zu_dlist_node link;
  ZU_Endpoint_Type endpoint;
  uint32_t flags;
  zu_dlist references;
};

struct AddressNode {
  zu_dlist_node link;
  ProtocolNode *protocol;  // looked up by (protocol node, media address)
  uint32_t media_address;
  zu_dlist references;
};

struct ProtocolNode {
  zu_dlist_node link;
  ZU_Router_Protocol_Type protocol;
  uint32_t flags;  // bit 2: several media addresses, references kept per AddressNode
  zu_dlist references;
  zu_dlist addresses;
};

// List kinds of a query source.
enum : uint32_t {
  kListAllLabels = 0,
  kListAllProtocols = 1,
  kListEndpointRegistrations = 2,
  kListProtocolRegistrations = 3,
  kListBridgeRegistrations = 4,
  kListProtocolReferences = 5,
  kListEndpointReferences = 6
};

constexpr uint32_t kMaximumSources = 8;
// A routing query remembers the destinations it handed out in a small hash
// table of its own: kHandedOutSlots slots in place, holding up to
// kRememberedDestinations; beyond that a larger table that the query record
// keeps for its next uses (and, should that table not grow, it compares with
// the earlier sources' lists instead). A slot belongs to the current use of
// the query when its use number is the query's, so nothing is cleared
// between uses.
constexpr uint32_t kHandedOutSlots = 64;
constexpr uint32_t kRememberedDestinations = kHandedOutSlots / 2;

struct QuerySource {
  uint32_t list_kind;
  uint32_t result_kind;
  zu_dlist *list;
  LabelNode *label;  // whose options join the flags, or null
  DomainNode *domain;
  LabelNode *owner;  // the registration-index label whose list it is, or null
};

struct HandedOut {
  uintptr_t id;
  uint32_t media_address;
  uint32_t kind;
  uint64_t use;
};

struct ReferenceDatabase;

struct QueryNode {
  zu_dlist_node free_link;
  zu_dlist_node all_link;  // in the database's list of every query record
  zu_router_query_handle_structure handle;  // the caller's query handle points here
  ReferenceDatabase *database;
  zu_router_query_result result;
  void *current;  // the record last handed out, or null
  uint32_t type;
  uint32_t no_duplicates;
  uint32_t source_count;
  uint32_t current_source;
  uint32_t started;
  QuerySource sources[kMaximumSources];
  // De-duplication: the first source of each result kind needs no check, and
  // only a kind with several sources remembers what it handed out.
  uint32_t first_source_of_kind[2];
  uint32_t several_sources_of_kind[2];
  uint64_t use;  // counts the query record's uses
  uint32_t handed_out_count;
  uint32_t handed_out_overflow;
  uint32_t handed_out_in_more;  // the larger table holds this use's destinations
  HandedOut handed_out[kHandedOutSlots];
  HandedOut *more_handed_out;  // kept across uses, freed with the database
  uint32_t more_capacity;      // slots, a power of two
  // Registrations made after the query opened are not part of its walk: a
  // destination that leaves and comes back meanwhile is not met twice.
  uint64_t opened_stamp;
  // Reference walks (types 5 and 6) carry no in-use count: the query keeps
  // the owner and the creation number of the last reference it handed out,
  // and finds its place again when the reference index changed meanwhile.
  uintptr_t owner;
  uint32_t owner_media_address;
  uint64_t last_sequence;
  uint64_t generation;
};

struct LabelIndex {
  avl_tree domains;      // DomainNode by domain
  zu_dlist domain_list;  // ascending
  uint32_t label_count;  // label nodes, idle ones included
};

struct ReferenceDatabase {
  LabelIndex registration;
  LabelIndex reference;
  ZU_RW_Lock_Type lock;
  ZU_Event_Flag_Type wake_flag;  // of the last waiting Query_Registration
  uint32_t wake_bits;
  zu_dlist all_protocols;  // RegistrationNode, in the order added
  zu_dlist all_labels;     // AllLabelsEntry, in creation order
  zu_dlist free_queries;
  zu_dlist free_records;
  zu_dlist blocks;   // growth blocks of both pools
  zu_dlist pending;  // registration changes, oldest first
  uint32_t objects_per_block;
  uint32_t queries_per_block;
  uint32_t do_all_labels;
  uint32_t registration_type;
  uint32_t maximum_labels;
  uint32_t maximum_stack_registrations;
  zu_dlist idle_labels;   // registration-index labels that hold nothing, oldest first
  zu_dlist stack_usage;   // StackUsage, one per stack that ever held something
  uint32_t stack_limit_logged;
  HashTable registration_lookup;  // live RegistrationNodes of the label lists
  HashTable address_lookup;       // AddressNodes
  HashTable reference_lookup;     // owner-side references through an address, by (partner, address)
  zu_dlist endpoints;  // EndpointNode, in the order added
  zu_dlist protocols;  // ProtocolNode, in the order added
  uint32_t total_records;
  uint32_t total_queries;
  uint32_t limit_logged;
  uint64_t reference_generation;  // changes whenever a reference record is freed
  uint64_t next_sequence;
  uint64_t registration_stamp;    // the stamp of the newest registration record
  zu_dlist all_queries;           // every query record, free or open
};

// ---- locking ----

// Holds the database lock as writer (or reader) for a scope.
class DatabaseLock {
 public:
  DatabaseLock(ReferenceDatabase *database, uint32_t mode);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock &) = delete;
  DatabaseLock &operator=(const DatabaseLock &) = delete;
  ZU_Status status() const { return status_; }
  bool locked() const { return status_ == ZU_Status_SUCCESS; }

 private:
  ReferenceDatabase *database_;
  uint32_t mode_;
  ZU_Status status_;
};

// ---- pools ----

ZU_Status take_record(ReferenceDatabase &database, RegistrationNode **record);
void give_record(ReferenceDatabase &database, RegistrationNode *record);
// Grows the record pool until it holds `count` free records: 0, or 1 when a
// block cannot be had.
ZU_Status reserve_records(ReferenceDatabase &database, uint32_t count);
ZU_Status take_query(ReferenceDatabase &database, QueryNode **query);
void give_query(ReferenceDatabase &database, QueryNode *query);

// Removes a registration from its list: back to the pool, or, while queries
// stand on it, marked for deletion (the last query to leave frees it).
void remove_registration(ReferenceDatabase &database, zu_dlist *list, RegistrationNode *record);
// The live registration of `id` (and, by_address, of the media address) in
// the list, or null. O(1) for a label's lists.
RegistrationNode *find_registration(ReferenceDatabase &database, zu_dlist *list, uintptr_t id,
                                    bool by_address, uint32_t media_address);
// A query leaves a record: its in-use count goes down and a record waiting
// for deletion goes back to the pool when no query is left on it.
// `owner` is the label whose list it is (null for the all-protocols list).
void leave_registration(ReferenceDatabase &database, zu_dlist *list, RegistrationNode *record,
                        LabelNode *owner);

inline RegistrationNode *registration_of(zu_dlist_node *node) {
  return QOR_DB_OWNER(RegistrationNode, link, node);
}

// ---- label indexes ----

DomainNode *find_domain(LabelIndex &index, uint32_t domain);
LabelNode *find_label(DomainNode *domain, uint32_t label);
LabelNode *find_label(LabelIndex &index, uint32_t domain, uint32_t label);

// What a find-or-create made, so that a call that fails afterwards can take
// it away again.
struct MadeLabel {
  bool domain_made = false;
  bool label_made = false;
};
// Finds the label, or makes the missing domain and label (the registration
// index also gets an AllLabelsEntry). 1 when memory or the label limit runs
// out; nothing is left made then.
ZU_Status find_or_make_label(ReferenceDatabase &database, LabelIndex &index, uint32_t domain,
                             uint32_t label, LabelNode **found, MadeLabel *made);
// Unlinks and frees a label, and its domain when that holds no label then.
void free_label(ReferenceDatabase &database, LabelIndex &index, LabelNode *label);
// Takes back what a failed call made.
void undo_made_label(ReferenceDatabase &database, LabelIndex &index, LabelNode *label,
                     const MadeLabel &made);
// Puts a registration-index label on the idle list when it holds nothing,
// or takes it off when it holds something again.
void refresh_idle(ReferenceDatabase &database, LabelNode *label);
// Labels that count against MAXIMUM_NUMBER_LABELS: those that hold something.
uint32_t held_labels(const ReferenceDatabase &database, const LabelIndex &index);

// ---- what each stack holds ----

// The stack's record, made on first use when `make` is set; null when it
// has none (or none can be made).
StackUsage *stack_usage(ReferenceDatabase &database, uintptr_t protocol, bool make);
// True when the stack may hold one more record of the kind (`references`:
// the reference index); logs the first refusal.
bool stack_has_room(ReferenceDatabase &database, StackUsage *usage, bool references);

inline LabelNode *label_of_list_link(zu_dlist_node *node) {
  return QOR_DB_OWNER(LabelNode, list_link, node);
}
inline DomainNode *domain_of_list_link(zu_dlist_node *node) {
  return QOR_DB_OWNER(DomainNode, list_link, node);
}

// ---- the reference index, for the print and the reference queries ----

EndpointNode *find_endpoint_node(ReferenceDatabase &database, uintptr_t endpoint);
ProtocolNode *find_protocol_node(ReferenceDatabase &database, uintptr_t protocol);
AddressNode *find_address_node(ReferenceDatabase &database, ProtocolNode *protocol,
                               uint32_t media_address);
inline LabelReference *reference_of(zu_dlist_node *node) {
  return QOR_DB_OWNER(LabelReference, link, node);
}

// ---- ordinary allocation ----

// Every record the database allocates one by one (labels, domains, indexes'
// nodes, references, pool blocks) comes from here: cleared memory, or null.
void *allocate_record(size_t bytes);
// Tests replace the allocator to make allocations fail; null restores
// ZU_Allocate_Cleared.
using RecordAllocator = void *(*)(size_t bytes, uint32_t memory_attribute);
void set_record_allocator(RecordAllocator allocator);

// ---- the slots, one definition each, gathered into the table ----

size_t database_size(const zu_router_database_configuration_structure *configuration);
ZU_Status database_create(void *area, const zu_router_database_configuration_structure *configuration);
ZU_Status database_delete(void *area);

ZU_Status reg_e(void *area, ZU_Endpoint_Type endpoint, uint32_t flags);
ZU_Status del_e(void *area, ZU_Endpoint_Type endpoint);
ZU_Status add_label_to_endpoint(void *area, uint32_t domain, uint32_t label,
                                ZU_Endpoint_Type endpoint);
ZU_Status del_label_from_endpoint(void *area, uint32_t domain, uint32_t label,
                                  ZU_Endpoint_Type endpoint);
ZU_Status reg_p(void *area, ZU_Router_Protocol_Type protocol, uint32_t flags);
ZU_Status del_p(void *area, ZU_Router_Protocol_Type protocol);
ZU_Status add_label_to_protocol(void *area, uint32_t domain, uint32_t label,
                                ZU_Router_Protocol_Type protocol, uint32_t media_address);
ZU_Status del_label_from_protocol(void *area, uint32_t domain, uint32_t label,
                                  ZU_Router_Protocol_Type protocol, uint32_t media_address);
ZU_Status del_all_labels_from_protocol(void *area, ZU_Router_Protocol_Type protocol,
                                       uint32_t media_address);
ZU_Status print(void *area, const zu_router_database_print_request *request);

ZU_Status label_configure(void *area, uint32_t label, uint32_t domain, void *description,
                          uint32_t options, uint32_t create);
ZU_Status register_endpoint(void *area, ZU_Endpoint_Type endpoint, uint32_t label,
                            uint32_t domain, uint32_t value, uint32_t announce_now);
ZU_Status deregister_endpoint(void *area, ZU_Endpoint_Type endpoint, uint32_t label,
                              uint32_t domain, uint32_t announce_now);
ZU_Status delete_endpoint(void *area, ZU_Endpoint_Type endpoint);
ZU_Status add_protocol(void *area, ZU_Router_Protocol_Type protocol, uint32_t flags);
ZU_Status remove_protocol(void *area, ZU_Router_Protocol_Type protocol);
ZU_Status register_protocol(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address,
                            uint32_t label, uint32_t domain, uint32_t value, uint32_t from_bridge,
                            uint32_t remote);
ZU_Status deregister_protocol(void *area, ZU_Router_Protocol_Type protocol,
                              uint32_t media_address, uint32_t label, uint32_t domain,
                              uint32_t from_bridge, uint32_t remote);
ZU_Status delete_protocol(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address);
ZU_Status register_bridge(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address,
                          uint32_t label, uint32_t domain, uint32_t value);
ZU_Status deregister_bridge(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address,
                            uint32_t label, uint32_t domain);

ZU_Status query_open(void *area, const void *key, uint32_t type,
                     ZU_Router_Database_Query_Type *query);
zu_router_query_result *query_next(ZU_Router_Database_Query_Type query);
ZU_Status query_close(ZU_Router_Database_Query_Type query);
ZU_Status query_registration(void *area, uint32_t *label, uint32_t *domain, uint32_t *action,
                             uint32_t *remaining, ZU_Event_Flag_Type flag, uint32_t bits,
                             uint32_t timeout_ms);
ZU_Status extended_routine(void *area, uintptr_t first, uintptr_t second);

// ---- the registration feed ----

// Queues a change (REGISTRATION_TYPE 2 only; the caller checks) and sets the
// wake-up bits on the wake-up flag when one is known: 0, or 1 when no record
// can be had (nothing is queued then).
ZU_Status queue_change(ReferenceDatabase &database, uint32_t label, uint32_t domain,
                       uint32_t action);

// ---- inspection for tests and diagnostics (takes the lock itself) ----

struct DatabaseCounts {
  uint32_t free_queries;
  uint32_t total_queries;
  uint32_t free_records;
  uint32_t total_records;
  uint32_t pending_changes;
  uint32_t registration_labels;
  uint32_t reference_labels;
  uint32_t reference_domains;
  uint32_t registration_domains;
  uint32_t all_protocols;
  uint32_t held_registration_labels;  // registration labels that hold something
};
struct LabelState {
  bool present;
  uint32_t registration_count;
  uint32_t endpoint_registrations;  // records in the list, deletion-pending ones included
  uint32_t protocol_registrations;
  uint32_t bridge_registrations;
  uint32_t pending_deletions;
  uint32_t options;
  void *description;
};
bool database_counts(ZU_Router_Database_Type database, DatabaseCounts *counts);
// What the stack holds: protocol and bridge registrations, label references.
// False when the database is not a reference database.
bool stack_counts(ZU_Router_Database_Type database, ZU_Router_Protocol_Type protocol,
                  uint32_t *registrations, uint32_t *references);
bool registration_label_state(ZU_Router_Database_Type database, uint32_t domain, uint32_t label,
                              LabelState *state);

}  // namespace qor_internal::label_database
