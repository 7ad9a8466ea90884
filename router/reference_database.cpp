// The reference label database: its table, creation and deletion, the record
// pools, the label indexes' shared helpers and the registration index with
// its queue of registration changes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "router/reference_database_internal.hpp"
#include "router/router_database_internal.hpp"

namespace qor_internal::label_database {
namespace {

// Keeps, for each domain and label, the endpoints, protocols and bridges registered there, and
// supplies the operations table through which the database is called. A typical call takes the
// writer lock, finds or makes the label, and moves registration records between the pools and the
// label's lists. The first and last counted registration of a label become a record on the pending
// queue or a status telling the caller to announce the change. Records and queries come from pools
// seeded in the private area and grown in blocks, while index nodes are allocated singly. Creation
// must precede every other use of an area, and deletion must come last.
static_assert(offsetof(DomainNode, tree_link) == 0 && offsetof(LabelNode, tree_link) == 0,
              "tree nodes start their records");

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  // Rounds up by division, so the alignment must be non-zero but need not be a power of two: 41 at
  // 16 gives 56 / 16 * 16 = 48, and 48 stays 48.
  return (value + alignment - 1) / alignment * alignment;
}

// The private area: the database record, then the initial query records,
// then the initial registration records.
struct AreaLayout {
  uint64_t queries_offset;
  uint64_t records_offset;
  uint64_t total;
};

// Used both to report the size of the area and to place the records in it, so both calls must see
// the same configuration. The counts are widened to 64 bits before multiplying.
AreaLayout layout_for(const zu_router_database_configuration_structure &configuration) {
  AreaLayout layout{};
  layout.queries_offset = align_up(sizeof(ReferenceDatabase), alignof(QueryNode));
  const uint64_t queries_end =
      layout.queries_offset + uint64_t{configuration.INITIAL_NUMBER_QUERIES} * sizeof(QueryNode);
  layout.records_offset = align_up(queries_end, alignof(RegistrationNode));
  layout.total = layout.records_offset +
                 uint64_t{configuration.INITIAL_NUMBER_OBJECTS} * sizeof(RegistrationNode);
  return layout;
}

// A growth block: its link in the database's block list, then its records.
struct PoolBlock {
  zu_dlist_node link;
};
// Rounded up to the strictest ordinary alignment, so the records behind the header are properly
// aligned for their type.
constexpr uint64_t kBlockHeader = align_up(sizeof(PoolBlock), alignof(std::max_align_t));

void *allocate_block(ReferenceDatabase &database, uint64_t record_size, uint32_t count) {
  // A block size of zero in the configuration therefore means a pool that cannot grow: its callers
  // turn the null into NO_MEMORY.
  if (count == 0) return nullptr;
  const uint64_t bytes = kBlockHeader + record_size * count;
  // Keeps the narrowing to size_t below from cutting off high bits on hosts where size_t has 32
  // bits.
  if (bytes > SIZE_MAX / 2) return nullptr;
  auto *block = static_cast<PoolBlock *>(allocate_record(static_cast<size_t>(bytes)));
  if (block == nullptr) return nullptr;
  zu_dlist_init_node(&block->link);
  // The block is linked before its records are used, so that database_delete can find and free it.
  // Single records are never freed, only returned to their pool.
  zu_dlist_add_at_end(&database.blocks, &block->link);
  return reinterpret_cast<char *>(block) + kBlockHeader;
}

void add_free_records(ReferenceDatabase &database, RegistrationNode *records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    zu_dlist_init_node(&records[i].link);
    zu_dlist_add_at_end(&database.free_records, &records[i].link);
  }
  database.total_records += count;
}

void add_free_queries(ReferenceDatabase &database, QueryNode *queries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    zu_dlist_init_node(&queries[i].free_link);
    // A query sits on all_queries for its whole life and on free_queries only while unused; the
    // first list lets database_delete reach queries that are still handed out.
    zu_dlist_init_node(&queries[i].all_link);
    queries[i].more_handed_out = nullptr;
    queries[i].more_capacity = 0;
    queries[i].use = 0;
    for (HandedOut &slot : queries[i].handed_out) slot.use = 0;
    zu_dlist_add_at_end(&database.free_queries, &queries[i].free_link);
    zu_dlist_add_at_end(&database.all_queries, &queries[i].all_link);
  }
  database.total_queries += count;
}

ZU_Status grow_records(ReferenceDatabase &database) {
  void *room = allocate_block(database, sizeof(RegistrationNode), database.objects_per_block);
  if (room == nullptr) return ZU_Status_NO_MEMORY;
  add_free_records(database, static_cast<RegistrationNode *>(room), database.objects_per_block);
  return ZU_Status_SUCCESS;
}

// Works because database_create places the database record at the very start of the area.
ReferenceDatabase &database_of(void *area) { return *static_cast<ReferenceDatabase *>(area); }

template <class Record>
Record *allocate_cleared() {
  // Callers count on zeroed memory: find_or_make_label leaves a new label's options, description
  // and registration count as they come.
  return static_cast<Record *>(allocate_record(sizeof(Record)));
}

// Atomic, so that the allocator can be exchanged while other threads allocate. A substitute must
// return zeroed memory that ZU_Free can release.
std::atomic<RecordAllocator> record_allocator{&ZU_Allocate_Cleared};

// The casts hold because the tree link is the first member of both records, which the static
// assertion above enforces; they also turn a null node into a null record.
DomainNode *domain_of_tree(avl_tree_node *node) { return reinterpret_cast<DomainNode *>(node); }
LabelNode *label_of_tree(avl_tree_node *node) { return reinterpret_cast<LabelNode *>(node); }

// Links a new tree node into its sorted list after its in-order predecessor.
template <class Record>
void link_sorted(avl_tree *tree, zu_dlist *list, Record *record) {
  // The record must already be in the tree, as its position there gives its place in the list.
  // With 10 and 30 listed, a new 20 has predecessor 10 and is linked right after it; the smallest
  // key has no predecessor and goes first.
  avl_tree_node *previous = avl_tree_Previous(tree, &record->tree_link);
  if (previous == nullptr)
    zu_dlist_add_at_beginning(list, &record->list_link);
  else
    zu_dlist_insert_after(list, &record->list_link,
                          &reinterpret_cast<Record *>(previous)->list_link);
}

void note_label_limit(ReferenceDatabase &database) {
  // The flag is set once and not cleared again here, so repeated refusals do not fill the log.
  if (database.limit_logged != 0) return;
  database.limit_logged = 1;
  ZU_Log(1, "Label database: limit of %u labels reached, new labels are refused\n",
         database.maximum_labels);
}

uint64_t registration_key(const zu_dlist *list, uintptr_t id, uint32_t media_address) {
  // The list's address is part of the key, so one endpoint registered at two labels has two
  // separate entries. Label nodes must stay where they are while their records are in the lookup.
  return hash_of(reinterpret_cast<uintptr_t>(list), id, media_address);
}

// Takes a record (reserve first where the call must not fail half-way) and
// appends it to the list as a fresh registration. A record of a label's list
// goes into the lookup; one of a stack (`usage`) counts against its limit.
ZU_Status make_registration(ReferenceDatabase &database, zu_dlist *list, uintptr_t id,
                            uint32_t media_address, RegistrationNode **made,
                            StackUsage *usage = nullptr) {
  // The list of all protocols is searched by walking it, so its records get no lookup entry.
  const bool looked_up = list != &database.all_protocols;
  // Done before a record is taken, so that a failure here leaves no record outside the pool.
  if (looked_up && !hash_reserve(database.registration_lookup, 1)) return ZU_Status_NO_MEMORY;
  RegistrationNode *record = nullptr;
  const ZU_Status status = take_record(database, &record);
  if (status != ZU_Status_SUCCESS) return status;
  record->id = id;
  record->media_address = media_address;
  // Records are reused, so every field that an earlier use may have changed is set again.
  record->value = 0;
  record->direct = 0;
  record->bridged = 0;
  record->in_use = 0;
  record->delete_pending = 0;
  record->counted = 0;
  record->marks = 0;
  record->list = nullptr;
  // Numbers the registrations in the order in which they are made.
  record->stamp = ++database.registration_stamp;
  zu_dlist_add_at_end(list, &record->link);
  if (looked_up) {
    // withdraw_record rebuilds the hash key from this list, the id and the address, so these must
    // not change while the record is in the lookup.
    record->list = list;
    record->marks |= kRecordLookedUp;
    hash_insert(database.registration_lookup, record, registration_key(list, id, media_address));
  }
  if (usage != nullptr) {
    record->marks |= kRecordOfAStack;
    ++usage->registrations;
  }
  *made = record;
  return ZU_Status_SUCCESS;
}

// A withdrawn registration leaves the lookup and its stack's count at once,
// also while a query still stands on it.
void withdraw_record(ReferenceDatabase &database, RegistrationNode *record) {
  // Must run before the record returns to the pool, because the key is computed from its fields.
  if ((record->marks & kRecordLookedUp) != 0)
    hash_remove(database.registration_lookup, record,
                registration_key(record->list, record->id, record->media_address));
  if ((record->marks & kRecordOfAStack) != 0) {
    StackUsage *usage = stack_usage(database, record->id, false);
    if (usage != nullptr && usage->registrations != 0) --usage->registrations;
  }
  // With the marks cleared, a second withdrawal would neither touch the lookup nor lower the
  // stack's count again.
  record->marks = 0;
}

// The oldest idle label that no query stands on goes, to make room for a new
// one at the limit. False when there is none.
bool evict_idle_label(ReferenceDatabase &database) {
  // Labels are appended when they become idle, so the first one without query holds has been idle
  // the longest. The loop ends right after freeing because the node it stands on is gone.
  for (zu_dlist_node *at = database.idle_labels.first; at != nullptr; at = at->next) {
    LabelNode *label = QOR_DB_OWNER(LabelNode, idle_link, at);
    if (label->query_holds != 0) continue;
    free_label(database, database.registration, label);
    return true;
  }
  return false;
}

// A counted registration of the label went away: its count goes down, and the
// last one is announced (or, with announce_now, left to the caller).
// Returns true when this was the label's last counted registration.
bool drop_counted(ReferenceDatabase &database, LabelNode *label, bool queue) {
  if (label->registration_count == 0) return false;
  // A count going from 2 to 1 is no change for others and returns false; going from 1 to 0 is the
  // event to announce.
  if (--label->registration_count != 0) return false;
  if (queue && database.registration_type == ZU_ROUTER_REGISTRATION_TYPE_QUEUED &&
      queue_change(database, label->label, label->domain->domain,
                   ZU_ROUTER_REGISTRATION_DEREGISTER) != ZU_Status_SUCCESS) {
    // The registration has already been removed at this point, so a failed announcement is logged
    // and the function still returns true.
    ZU_Log(1, "Label database: deregistration of %u:%u could not be queued\n",
           label->domain->domain, label->label);
  }
  return true;
}

// Whether removing a registration that queries may hold needs a record of
// its own for the change it queues (a free one otherwise comes back from the
// removal itself).
uint32_t records_for_removal(const ReferenceDatabase &database, const LabelNode *label,
                             const RegistrationNode *record, bool queue) {
  // Must be asked before the removal, as it reads the count and the record as they still stand.
  // With a count of 1 and a queued feed, a record with in_use 2 needs one spare record, while one
  // with in_use 0 needs none.
  const bool last = record->counted != 0 && label->registration_count == 1;
  return last && queue && database.registration_type == ZU_ROUTER_REGISTRATION_TYPE_QUEUED &&
                 record->in_use != 0
             ? 1
             : 0;
}

}  // namespace

void *allocate_record(size_t bytes) {
  // The acquire load pairs with the release store in set_record_allocator, so a thread that sees a
  // new allocator also sees what was written before it was set.
  return record_allocator.load(std::memory_order_acquire)(bytes, 0);
}

void set_record_allocator(RecordAllocator allocator) {
  // A null allocator brings back the default.
  record_allocator.store(allocator != nullptr ? allocator : &ZU_Allocate_Cleared,
                         std::memory_order_release);
}

// ---- locking ----

DatabaseLock::DatabaseLock(ReferenceDatabase *database, uint32_t mode)
    : database_(database), mode_(mode) {
  // Waits without a time limit. A constructor cannot return the status, so it is kept, and callers
  // must test locked() before touching the database.
  status_ = ZU_RW_Lock_Lock(database->lock, mode, QOR_WAIT_FOREVER);
}

DatabaseLock::~DatabaseLock() {
  // Unlocks only what was really locked. As a destructor it covers each early return in the calls
  // below.
  if (status_ == ZU_Status_SUCCESS) ZU_RW_Lock_Unlock(database_->lock, mode_);
}

// ---- pools ----

ZU_Status take_record(ReferenceDatabase &database, RegistrationNode **record) {
  if (database.free_records.first == nullptr) {
    // The pool grows only when it is empty. The record handed out still carries the values of its
    // last use, so the caller has to fill it in.
    const ZU_Status grown = grow_records(database);
    if (grown != ZU_Status_SUCCESS) return grown;
  }
  *record = registration_of(zu_dlist_remove_first(&database.free_records));
  return ZU_Status_SUCCESS;
}

void give_record(ReferenceDatabase &database, RegistrationNode *record) {
  // The record must already be off its former list, since the same link serves both. Returned
  // records go to the front and are reused first.
  zu_dlist_add_at_beginning(&database.free_records, &record->link);
}

ZU_Status reserve_records(ReferenceDatabase &database, uint32_t count) {
  // With blocks of one record and an empty pool, a count of 2 grows it twice. The reservation
  // holds only while the caller keeps the lock, as the records stay on the common free list.
  while (database.free_records.number_of_items < count) {
    const ZU_Status grown = grow_records(database);
    if (grown != ZU_Status_SUCCESS) return grown;
  }
  return ZU_Status_SUCCESS;
}

ZU_Status take_query(ReferenceDatabase &database, QueryNode **query) {
  if (database.free_queries.first == nullptr) {
    // Works like the record pool, but the new queries also join the list of all queries.
    void *room = allocate_block(database, sizeof(QueryNode), database.queries_per_block);
    if (room == nullptr) return ZU_Status_NO_MEMORY;
    add_free_queries(database, static_cast<QueryNode *>(room), database.queries_per_block);
  }
  *query = QOR_DB_OWNER(QueryNode, free_link, zu_dlist_remove_first(&database.free_queries));
  return ZU_Status_SUCCESS;
}

void give_query(ReferenceDatabase &database, QueryNode *query) {
  zu_dlist_add_at_beginning(&database.free_queries, &query->free_link);
}

RegistrationNode *find_registration(ReferenceDatabase &database, zu_dlist *list, uintptr_t id,
                                    bool by_address, uint32_t media_address) {
  // On this list, by_address false means any media address will do; for the label lists below it
  // means address 0.
  if (list == &database.all_protocols) {
    for (zu_dlist_node *at = list->first; at != nullptr; at = at->next) {
      RegistrationNode *record = registration_of(at);
      // Withdrawn records that queries still stand on remain linked here. Label lists need no such
      // test, as withdrawn records have already left the lookup.
      if (record->delete_pending != 0) continue;  // already withdrawn
      if (record->id == id && (!by_address || record->media_address == media_address))
        return record;
    }
    return nullptr;
  }
  // A label's endpoint registrations all stand at media address 0.
  const uint32_t address = by_address ? media_address : 0;
  return hash_find<RegistrationNode>(
      database.registration_lookup, registration_key(list, id, address),
      [&](const RegistrationNode *record) {
        // Different registrations can hash to the same key, so the fields themselves decide.
        return record->list == list && record->id == id && record->media_address == address;
      });
}

// Takes effect at once for lookups and counts, but a record that queries stand on stays linked
// until leave_registration releases it. The same id can meanwhile register again and gets a new
// record.
void remove_registration(ReferenceDatabase &database, zu_dlist *list, RegistrationNode *record) {
  withdraw_record(database, record);
  if (record->in_use != 0) {
    // With in_use at 2, the record survives this call and the first leave, and goes back to the
    // pool at the second.
    record->delete_pending = 1;
    return;
  }
  zu_dlist_remove(list, &record->link);
  give_record(database, record);
}

void leave_registration(ReferenceDatabase &database, zu_dlist *list, RegistrationNode *record,
                        LabelNode *owner) {
  // The counterpart of the deferred removal: whoever leaves last unlinks the record. A record that
  // was not withdrawn simply stays in its list.
  if (record->in_use != 0) --record->in_use;
  if (record->in_use == 0 && record->delete_pending != 0) {
    zu_dlist_remove(list, &record->link);
    give_record(database, record);
    // The list may have just become empty, which can make the label idle. The owner is null for a
    // list that belongs to no label.
    if (owner != nullptr) refresh_idle(database, owner);
  }
}

void refresh_idle(ReferenceDatabase &database, LabelNode *label) {
  // Has to be called after each change to a label's lists, options or description. Records waiting
  // for deletion still count as items, so such a label does not become idle under a query.
  const bool holds = label->endpoint_registrations.number_of_items != 0 ||
                     label->protocol_registrations.number_of_items != 0 ||
                     label->bridge_registrations.number_of_items != 0 || label->options != 0 ||
                     label->description != nullptr;
  if (!holds && label->idle == 0) {
    zu_dlist_init_node(&label->idle_link);
    zu_dlist_add_at_end(&database.idle_labels, &label->idle_link);
    // The flag tells whether idle_link is on the list, which keeps the label from being linked
    // twice or removed when it is absent.
    label->idle = 1;
  } else if (holds && label->idle != 0) {
    zu_dlist_remove(&database.idle_labels, &label->idle_link);
    label->idle = 0;
  }
}

uint32_t held_labels(const ReferenceDatabase &database, const LabelIndex &index) {
  // Only the registration index keeps idle labels; in the other index every label counts as held.
  if (&index != &database.registration) return index.label_count;
  const uint32_t idle = database.idle_labels.number_of_items;
  // 100 labels of which 30 are idle count as 70. The comparison keeps the unsigned subtraction
  // from wrapping.
  return index.label_count > idle ? index.label_count - idle : 0;
}

// ---- label indexes ----

DomainNode *find_domain(LabelIndex &index, uint32_t domain) {
  return domain_of_tree(avl_tree_Find(&index.domains, &domain));
}

LabelNode *find_label(DomainNode *domain, uint32_t label) {
  // Accepting a null domain lets the overload below chain both searches without a test in between.
  if (domain == nullptr) return nullptr;
  return label_of_tree(avl_tree_Find(&domain->labels, &label));
}

LabelNode *find_label(LabelIndex &index, uint32_t domain, uint32_t label) {
  return find_label(find_domain(index, domain), label);
}

ZU_Status find_or_make_label(ReferenceDatabase &database, LabelIndex &index, uint32_t domain,
                             uint32_t label, LabelNode **found, MadeLabel *made) {
  *made = MadeLabel{};
  DomainNode *domain_node = find_domain(index, domain);
  if (LabelNode *existing = find_label(domain_node, label); existing != nullptr) {
    *found = existing;
    return ZU_Status_SUCCESS;
  }
  // The limit counts what is held now: labels that came and went make no
  // difference, and an idle label makes room for a new one.
  if (held_labels(database, index) >= database.maximum_labels) {
    note_label_limit(database);
    return ZU_Status_NO_MEMORY;
  }
  const bool registration_index = &index == &database.registration;
  if (registration_index && index.label_count >= database.maximum_labels)
    evict_idle_label(database);
  auto *label_node = allocate_cleared<LabelNode>();
  // The flat list of all labels exists for the registration index alone; delete_protocol walks it
  // instead of going domain by domain.
  AllLabelsEntry *entry = registration_index ? allocate_cleared<AllLabelsEntry>() : nullptr;
  DomainNode *new_domain = domain_node == nullptr ? allocate_cleared<DomainNode>() : nullptr;
  // All allocations come before any linking, so a failure has only these blocks to release and no
  // half-built label to take out of the index.
  if (label_node == nullptr || (registration_index && entry == nullptr) ||
      (domain_node == nullptr && new_domain == nullptr)) {
    ZU_Free(label_node);
    ZU_Free(entry);
    ZU_Free(new_domain);
    return ZU_Status_NO_MEMORY;
  }
  if (new_domain != nullptr) {
    new_domain->domain = domain;
    avl_tree_Init(&new_domain->labels, avl_tree_Compare_Int);
    zu_dlist_init(&new_domain->label_list);
    zu_dlist_init_node(&new_domain->list_link);
    // The domain number must be set before this, as it is the key, and the tree insertion must
    // precede link_sorted, which asks the tree for the predecessor.
    avl_tree_Insert(&index.domains, &new_domain->tree_link, &new_domain->domain);
    link_sorted(&index.domains, &index.domain_list, new_domain);
    domain_node = new_domain;
    made->domain_made = true;
  }
  label_node->label = label;
  label_node->domain = domain_node;
  zu_dlist_init(&label_node->endpoint_registrations);
  zu_dlist_init(&label_node->protocol_registrations);
  zu_dlist_init(&label_node->bridge_registrations);
  zu_dlist_init(&label_node->endpoint_list);
  zu_dlist_init(&label_node->protocol_list);
  zu_dlist_init_node(&label_node->list_link);
  zu_dlist_init_node(&label_node->idle_link);
  avl_tree_Insert(&domain_node->labels, &label_node->tree_link, &label_node->label);
  link_sorted(&domain_node->labels, &domain_node->label_list, label_node);
  // The entry and the label point at each other: the entry leads the walk to the label, and the
  // label lets unlink_label find its entry.
  if (entry != nullptr) {
    zu_dlist_init_node(&entry->link);
    entry->domain = domain;
    entry->label = label_node;
    zu_dlist_add_at_end(&database.all_labels, &entry->link);
    label_node->all_labels_entry = entry;
  }
  ++index.label_count;
  made->label_made = true;
  *found = label_node;
  return ZU_Status_SUCCESS;
}

namespace {

void free_domain(LabelIndex &index, DomainNode *domain) {
  // Expects a domain without labels; any still linked would be left pointing at freed memory.
  avl_tree_Remove(&index.domains, &domain->tree_link);
  zu_dlist_remove(&index.domain_list, &domain->list_link);
  ZU_Free(domain);
}

void unlink_label(ReferenceDatabase &database, LabelIndex &index, LabelNode *label) {
  // Frees the label without looking at its registration lists, so callers must pass one whose
  // lists are empty. The domain is left in place even if this was its last label.
  DomainNode *domain = label->domain;
  avl_tree_Remove(&domain->labels, &label->tree_link);
  zu_dlist_remove(&domain->label_list, &label->list_link);
  if (label->all_labels_entry != nullptr) {
    zu_dlist_remove(&database.all_labels, &label->all_labels_entry->link);
    ZU_Free(label->all_labels_entry);
  }
  // Without this, a later eviction would walk over a freed node.
  if (label->idle != 0) zu_dlist_remove(&database.idle_labels, &label->idle_link);
  if (index.label_count != 0) --index.label_count;
  ZU_Free(label);
}

}  // namespace

void free_label(ReferenceDatabase &database, LabelIndex &index, LabelNode *label) {
  // Read first, because the label no longer exists after unlink_label.
  DomainNode *domain = label->domain;
  unlink_label(database, index, label);
  if (domain->label_list.number_of_items == 0) free_domain(index, domain);
}

void undo_made_label(ReferenceDatabase &database, LabelIndex &index, LabelNode *label,
                     const MadeLabel &made) {
  // A label that was there before the failed call is left alone. A new label in an existing domain
  // is removed by itself; the domain goes too only if the same call made it.
  if (!made.label_made) return;
  DomainNode *domain = label->domain;
  unlink_label(database, index, label);
  if (made.domain_made && domain->label_list.number_of_items == 0) free_domain(index, domain);
}

// ---- creation and deletion ----

size_t database_size(const zu_router_database_configuration_structure *configuration) {
  if (configuration == nullptr) return sizeof(ReferenceDatabase);
  const uint64_t total = layout_for(*configuration).total;
  // An oversized configuration reports SIZE_MAX instead of a truncated size, which would pass for
  // a small area that the records then overrun.
  return total > SIZE_MAX / 2 ? SIZE_MAX : static_cast<size_t>(total);
}

ZU_Status database_create(void *area,
                          const zu_router_database_configuration_structure *configuration) {
  // The area must have at least database_size bytes for this same configuration and be aligned for
  // the database record; neither can be checked here.
  if (area == nullptr || configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  auto *database = new (area) ReferenceDatabase{};
  database->registration_type = configuration->REGISTRATION_TYPE;
  database->queries_per_block = configuration->QUERIES_PER_ALLOC_BLOCK;
  database->objects_per_block = configuration->OBJECTS_PER_ALLOC_BLOCK;
  database->do_all_labels = configuration->DO_ALL_LABELS_REGISTRATION;
  // Zero selects the default limit and does not mean unlimited; the same holds for the stack limit
  // below.
  database->maximum_labels = configuration->MAXIMUM_NUMBER_LABELS != 0
                                 ? configuration->MAXIMUM_NUMBER_LABELS
                                 : ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_LABELS;
  database->maximum_stack_registrations =
      configuration->MAXIMUM_REGISTRATIONS_PER_STACK != 0
          ? configuration->MAXIMUM_REGISTRATIONS_PER_STACK
          : ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_REGISTRATIONS_PER_STACK;
  for (HashTable *table : {&database->registration_lookup, &database->address_lookup,
                           &database->reference_lookup}) {
    if (hash_init(*table) != ZU_Status_SUCCESS) {
      // All three tables are released, also those not yet initialised, so hash_free must accept a
      // table in the state ReferenceDatabase{} gave it.
      for (HashTable *made : {&database->registration_lookup, &database->address_lookup,
                              &database->reference_lookup})
        hash_free(*made);
      return ZU_Status_NO_MEMORY;
    }
  }
  ZU_Status status = ZU_Status_SUCCESS;
  database->lock = ZU_RW_Lock_Create_Dynamic(nullptr, 0, &status);
  if (database->lock == nullptr) {
    for (HashTable *made : {&database->registration_lookup, &database->address_lookup,
                            &database->reference_lookup})
      hash_free(*made);
    // A null lock counts as a failure even if the status claims success.
    return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  }
  for (LabelIndex *index : {&database->registration, &database->reference}) {
    avl_tree_Init(&index->domains, avl_tree_Compare_Int);
    zu_dlist_init(&index->domain_list);
  }
  // Must come before the pools are filled below, as that appends to four of these lists.
  for (zu_dlist *list : {&database->all_protocols, &database->all_labels, &database->free_queries,
                         &database->free_records, &database->blocks, &database->pending,
                         &database->endpoints, &database->protocols, &database->all_queries,
                         &database->idle_labels, &database->stack_usage})
    zu_dlist_init(list);
  // Gives the same offsets that database_size counted, so the initial records end within the
  // reported size.
  const AreaLayout layout = layout_for(*configuration);
  char *base = static_cast<char *>(area);
  add_free_queries(*database, reinterpret_cast<QueryNode *>(base + layout.queries_offset),
                   configuration->INITIAL_NUMBER_QUERIES);
  add_free_records(*database, reinterpret_cast<RegistrationNode *>(base + layout.records_offset),
                   configuration->INITIAL_NUMBER_OBJECTS);
  return ZU_Status_SUCCESS;
}

namespace {

void free_references(zu_dlist *list) {
  while (zu_dlist_node *node = zu_dlist_remove_first(list)) ZU_Free(reference_of(node));
}

// Empties the index through its sorted lists and leaves the trees alone until the end.
// Registration records still linked to a label are not freed one by one, as they lie in the
// private area or in growth blocks.
void free_index(LabelIndex &index) {
  while (zu_dlist_node *domain_link = zu_dlist_remove_first(&index.domain_list)) {
    DomainNode *domain = domain_of_list_link(domain_link);
    while (zu_dlist_node *label_link = zu_dlist_remove_first(&domain->label_list)) {
      LabelNode *label = label_of_list_link(label_link);
      free_references(&label->endpoint_list);
      free_references(&label->protocol_list);
      ZU_Free(label->all_labels_entry);
      ZU_Free(label);
    }
    ZU_Free(domain);
  }
  // The tree still refers to the freed nodes, so it is reset as a whole.
  avl_tree_Init(&index.domains, avl_tree_Compare_Int);
  index.label_count = 0;
}

}  // namespace

// Takes no lock, and deletes the lock itself, so no other call may be using the database. The
// area's memory stays with the caller.
ZU_Status database_delete(void *area) {
  if (area == nullptr) return ZU_Status_NULL_ARGUMENT;
  ReferenceDatabase &database = database_of(area);
  // Registration records live in the blocks and the private area; the
  // reference index's records were allocated one by one.
  while (zu_dlist_node *node = zu_dlist_remove_first(&database.endpoints)) {
    EndpointNode *endpoint = QOR_DB_OWNER(EndpointNode, link, node);
    free_references(&endpoint->references);
    ZU_Free(endpoint);
  }
  while (zu_dlist_node *node = zu_dlist_remove_first(&database.protocols)) {
    ProtocolNode *protocol = QOR_DB_OWNER(ProtocolNode, link, node);
    free_references(&protocol->references);
    while (zu_dlist_node *address_link = zu_dlist_remove_first(&protocol->addresses)) {
      AddressNode *address = QOR_DB_OWNER(AddressNode, link, address_link);
      free_references(&address->references);
      ZU_Free(address);
    }
    ZU_Free(protocol);
  }
  free_index(database.registration);
  free_index(database.reference);
  // Must precede the freeing of the blocks, because many query records may lie in them and their
  // extra tables could no longer be reached.
  while (zu_dlist_node *node = zu_dlist_remove_first(&database.all_queries))
    ZU_Free(QOR_DB_OWNER(QueryNode, all_link, node)->more_handed_out);
  // The entries of this list were already freed with their labels in free_index; the lists below
  // hold records of the pools.
  zu_dlist_init(&database.all_labels);
  zu_dlist_init(&database.all_protocols);
  zu_dlist_init(&database.pending);
  zu_dlist_init(&database.free_records);
  zu_dlist_init(&database.free_queries);
  while (zu_dlist_node *node = zu_dlist_remove_first(&database.blocks))
    ZU_Free(QOR_DB_OWNER(PoolBlock, link, node));
  while (zu_dlist_node *node = zu_dlist_remove_first(&database.stack_usage))
    ZU_Free(QOR_DB_OWNER(StackUsage, link, node));
  zu_dlist_init(&database.idle_labels);
  hash_free(database.registration_lookup);
  hash_free(database.address_lookup);
  hash_free(database.reference_lookup);
  if (database.lock != nullptr) ZU_RW_Lock_Delete(database.lock);
  database.lock = nullptr;
  database.~ReferenceDatabase();
  return ZU_Status_SUCCESS;
}

// ---- the registration feed: producer side ----

ZU_Status queue_change(ReferenceDatabase &database, uint32_t label, uint32_t domain,
                       uint32_t action) {
  // A change borrows a registration record: the label goes into id, the domain into media_address
  // and the action into value. Label 7 in domain 2 is queued as id 7, address 2.
  RegistrationNode *change = nullptr;
  // Cannot fail for a caller that has reserved a record under the same lock.
  const ZU_Status status = take_record(database, &change);
  if (status != ZU_Status_SUCCESS) return status;
  change->id = label;
  change->media_address = domain;
  change->value = action;
  change->in_use = 0;
  change->delete_pending = 0;
  change->counted = 0;
  // Appending keeps the changes in the order in which they happened.
  zu_dlist_add_at_end(&database.pending, &change->link);
  if (database.wake_flag != nullptr) ZU_Event_Flag_Set(database.wake_flag, database.wake_bits);
  return ZU_Status_SUCCESS;
}

// ---- registration index ----

ZU_Status label_configure(void *area, uint32_t label, uint32_t domain, void *description,
                          uint32_t options, uint32_t create) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  LabelNode *node = nullptr;
  // Without create, an unknown label is an error and nothing is added.
  if (create != 0) {
    MadeLabel made;
    const ZU_Status status =
        find_or_make_label(database, database.registration, domain, label, &node, &made);
    if (status != ZU_Status_SUCCESS) return status;
  } else {
    node = find_label(database.registration, domain, label);
    if (node == nullptr) return ZU_Status_NOT_FOUND;
  }
  // The pointer itself is stored, so what it points at must outlive its use here. A null
  // description with options 0 drops what this call holds, and the label can become idle again.
  node->description = description;
  node->options = options;
  refresh_idle(database, node);
  return ZU_Status_SUCCESS;
}

// Registering the same endpoint twice succeeds without changing the stored value or the count.
// REGISTRATION_CHANGED is returned only for the label's first counted registration with
// announce_now set, and then the caller has to announce it.
ZU_Status register_endpoint(void *area, ZU_Endpoint_Type endpoint, uint32_t label,
                            uint32_t domain, uint32_t value, uint32_t announce_now) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  const auto id = reinterpret_cast<uintptr_t>(endpoint);
  LabelNode *node = nullptr;
  MadeLabel made;
  ZU_Status status =
      find_or_make_label(database, database.registration, domain, label, &node, &made);
  if (status != ZU_Status_SUCCESS) return status;
  // A label made just now has no registrations, so this return leaves no new label to undo.
  if (find_registration(database, &node->endpoint_registrations, id, false, 0) != nullptr)
    return ZU_Status_SUCCESS;
  const bool first = node->registration_count == 0;
  const bool queue = first && announce_now == 0 &&
                     database.registration_type == ZU_ROUTER_REGISTRATION_TYPE_QUEUED;
  // Both records up front, so that a registration never stands without its
  // announcement.
  status = reserve_records(database, queue ? 2 : 1);
  if (status == ZU_Status_SUCCESS && !hash_reserve(database.registration_lookup, 1))
    status = ZU_Status_NO_MEMORY;
  if (status != ZU_Status_SUCCESS) {
    undo_made_label(database, database.registration, node, made);
    return status;
  }
  RegistrationNode *record = nullptr;
  // The status is not needed: record and lookup room were both reserved under this lock.
  make_registration(database, &node->endpoint_registrations, id, 0, &record);
  record->value = value;
  record->counted = 1;
  ++node->registration_count;
  refresh_idle(database, node);
  if (!first) return ZU_Status_SUCCESS;
  if (announce_now != 0) return ZU_Status_REGISTRATION_CHANGED;
  if (queue) queue_change(database, label, domain, ZU_ROUTER_REGISTRATION_REGISTER);
  return ZU_Status_SUCCESS;
}

namespace {

// Removes an endpoint registration; true when it was the label's last
// counted registration.
bool withdraw_endpoint(ReferenceDatabase &database, LabelNode *node, RegistrationNode *record,
                       bool queue) {
  // Read before the removal, since the record may be back in the pool afterwards. Removing before
  // drop_counted also lets the freed record serve for the announcement.
  const bool counted = record->counted != 0;
  remove_registration(database, &node->endpoint_registrations, record);
  refresh_idle(database, node);
  return counted && drop_counted(database, node, queue);
}

}  // namespace

ZU_Status deregister_endpoint(void *area, ZU_Endpoint_Type endpoint, uint32_t label,
                              uint32_t domain, uint32_t announce_now) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  LabelNode *node = find_label(database.registration, domain, label);
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  RegistrationNode *record = find_registration(
      database, &node->endpoint_registrations, reinterpret_cast<uintptr_t>(endpoint), false, 0);
  if (record == nullptr) return ZU_Status_NOT_FOUND;
  const bool queue = announce_now == 0;
  // Reserved before anything changes, so on NO_MEMORY the registration is still in place and the
  // call can be repeated.
  const ZU_Status reserved =
      reserve_records(database, records_for_removal(database, node, record, queue));
  if (reserved != ZU_Status_SUCCESS) return reserved;
  const bool last = withdraw_endpoint(database, node, record, queue);
  return last && announce_now != 0 ? ZU_Status_REGISTRATION_CHANGED : ZU_Status_SUCCESS;
}

// Visits every label and leaves emptied ones in the index as idle, so the links being walked stay
// valid.
ZU_Status delete_endpoint(void *area, ZU_Endpoint_Type endpoint) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  const auto id = reinterpret_cast<uintptr_t>(endpoint);
  for (zu_dlist_node *d = database.registration.domain_list.first; d != nullptr; d = d->next) {
    DomainNode *domain = domain_of_list_link(d);
    for (zu_dlist_node *l = domain->label_list.first; l != nullptr; l = l->next) {
      LabelNode *node = label_of_list_link(l);
      RegistrationNode *record =
          find_registration(database, &node->endpoint_registrations, id, false, 0);
      if (record == nullptr) continue;
      // The result is not used: the endpoint goes away even when memory is short, and drop_counted
      // then logs the change it could not queue.
      reserve_records(database, records_for_removal(database, node, record, true));
      withdraw_endpoint(database, node, record, true);
    }
  }
  return ZU_Status_SUCCESS;
}

// Enters the protocol in the general list, without a label, lookup entry or announcement. With the
// address-zero flag only an entry at address 0 counts as a duplicate, so a protocol listed for all
// addresses can gain a second entry; without it, any entry does.
ZU_Status add_protocol(void *area, ZU_Router_Protocol_Type protocol, uint32_t flags) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  const auto id = reinterpret_cast<uintptr_t>(protocol);
  const bool keyed_by_address_zero = (flags & ZU_ROUTER_PROTOCOL_FLAG_ADDRESS_ZERO) != 0;
  if (find_registration(database, &database.all_protocols, id, keyed_by_address_zero, 0) !=
      nullptr)
    return ZU_Status_SUCCESS;
  // The address-zero flag wins over the multiple-addresses flag; a protocol with neither is also
  // listed at address 0.
  const uint32_t media_address =
      !keyed_by_address_zero && (flags & ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES) != 0
          ? ZU_ROUTER_ALL_MEDIA_ADDRESSES
          : 0;
  RegistrationNode *record = nullptr;
  const ZU_Status status =
      make_registration(database, &database.all_protocols, id, media_address, &record);
  if (status != ZU_Status_SUCCESS) return status;
  record->value = flags;
  return ZU_Status_SUCCESS;
}

ZU_Status remove_protocol(void *area, ZU_Router_Protocol_Type protocol) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  // Searches by protocol alone, so it takes the first entry not yet withdrawn, whatever its
  // address, and only that one.
  RegistrationNode *record = find_registration(
      database, &database.all_protocols, reinterpret_cast<uintptr_t>(protocol), false, 0);
  if (record == nullptr) return ZU_Status_NOT_FOUND;
  remove_registration(database, &database.all_protocols, record);
  return ZU_Status_SUCCESS;
}

// A protocol has one record per label and media address, and repeated calls only update its direct
// mark and bridged count. With remote at zero the registration is counted and can be announced;
// otherwise it leaves the label's count unchanged.
ZU_Status register_protocol(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address,
                            uint32_t label, uint32_t domain, uint32_t value, uint32_t from_bridge,
                            uint32_t remote) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  const auto id = reinterpret_cast<uintptr_t>(protocol);
  LabelNode *node = nullptr;
  MadeLabel made;
  ZU_Status status =
      find_or_make_label(database, database.registration, domain, label, &node, &made);
  if (status != ZU_Status_SUCCESS) return status;
  ZU_Status result = ZU_Status_SUCCESS;
  RegistrationNode *record =
      find_registration(database, &node->protocol_registrations, id, true, media_address);
  if (record == nullptr) {
    const bool counted = remote == 0;
    const bool queue = counted && node->registration_count == 0 &&
                       database.registration_type == ZU_ROUTER_REGISTRATION_TYPE_QUEUED;
    StackUsage *usage = stack_usage(database, id, true);
    // A stack at its limit gets the same NO_MEMORY as a failed allocation, and a label made for
    // this call is removed again.
    status = stack_has_room(database, usage, false) ? reserve_records(database, queue ? 2 : 1)
                                                    : ZU_Status_NO_MEMORY;
    if (status == ZU_Status_SUCCESS && !hash_reserve(database.registration_lookup, 1))
      status = ZU_Status_NO_MEMORY;
    if (status != ZU_Status_SUCCESS) {
      undo_made_label(database, database.registration, node, made);
      return status;
    }
    make_registration(database, &node->protocol_registrations, id, media_address, &record, usage);
    record->value = value;
    if (counted) {
      record->counted = 1;
      if (++node->registration_count == 1 && queue)
        queue_change(database, label, domain, ZU_ROUTER_REGISTRATION_REGISTER);
    } else {
      // With remote 2 and a label count of 1, the caller is told of a change; remote 1 gives plain
      // success at any count.
      if (node->registration_count == 1) result = ZU_Status_REGISTRATION_CHANGED;
      if (remote == 1) result = ZU_Status_SUCCESS;
    }
  }
  if (from_bridge != 0) {
    // Bridged registrations are counted one by one, stopping at the maximum instead of wrapping to
    // 0, while direct is a mark that repeated calls set again.
    if (record->bridged != UINT32_MAX) ++record->bridged;
  } else {
    record->direct = 1;
  }
  refresh_idle(database, node);
  return result;
}

ZU_Status deregister_protocol(void *area, ZU_Router_Protocol_Type protocol,
                              uint32_t media_address, uint32_t label, uint32_t domain,
                              uint32_t from_bridge, uint32_t remote) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  LabelNode *node = find_label(database.registration, domain, label);
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  RegistrationNode *record =
      find_registration(database, &node->protocol_registrations,
                        reinterpret_cast<uintptr_t>(protocol), true, media_address);
  if (record == nullptr) return ZU_Status_NOT_FOUND;
  // The new values are worked out first and stored only after the reservation has succeeded, so a
  // failed call changes nothing.
  const uint32_t bridged_after =
      from_bridge != 0 && record->bridged > 0 ? record->bridged - 1 : record->bridged;
  const uint32_t direct_after = from_bridge != 0 ? record->direct : 0;
  // With bridged 2 and direct 1, a direct deregistration leaves 2 and 0, the next bridged one 1
  // and 0, and the record goes with the last bridged one.
  const bool goes = bridged_after == 0 && direct_after == 0;
  if (goes) {
    const ZU_Status reserved =
        reserve_records(database, records_for_removal(database, node, record, true));
    if (reserved != ZU_Status_SUCCESS) return reserved;
  }
  record->bridged = bridged_after;
  record->direct = direct_after;
  if (!goes) return ZU_Status_SUCCESS;
  const bool counted = record->counted != 0;
  remove_registration(database, &node->protocol_registrations, record);
  refresh_idle(database, node);
  if (counted) drop_counted(database, node, true);
  if (remote == 0) return ZU_Status_SUCCESS;
  // Looked at after the removal, so a count of 0 means that no counted registration remains.
  // Remote 1 again reports plain success.
  ZU_Status result = node->registration_count == 0 ? ZU_Status_REGISTRATION_CHANGED
                                                   : ZU_Status_SUCCESS;
  if (remote == 1) result = ZU_Status_SUCCESS;
  return result;
}

// Removes the protocol's registrations and bridges at exactly this media address from all labels,
// regardless of the direct mark and bridged count. The general protocol list is not touched.
ZU_Status delete_protocol(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  const auto id = reinterpret_cast<uintptr_t>(protocol);
  for (zu_dlist_node *at = database.all_labels.first; at != nullptr; at = at->next) {
    LabelNode *node = QOR_DB_OWNER(AllLabelsEntry, link, at)->label;
    if (RegistrationNode *record =
            find_registration(database, &node->protocol_registrations, id, true, media_address)) {
      // A counted registration takes its unit of the label's count with it,
      // so that the label's last deregistration is still announced.
      const bool counted = record->counted != 0;
      reserve_records(database, records_for_removal(database, node, record, true));
      remove_registration(database, &node->protocol_registrations, record);
      if (counted) drop_counted(database, node, true);
    }
    if (RegistrationNode *bridge =
            find_registration(database, &node->bridge_registrations, id, true, media_address))
      remove_registration(database, &node->bridge_registrations, bridge);
    // Done once after both removals, and only marks the label idle, so the walk can go on.
    refresh_idle(database, node);
  }
  return ZU_Status_SUCCESS;
}

// A bridge registration does not enter the label's count and causes no announcement, but it counts
// against the stack's limit. A repeated call keeps the first value.
ZU_Status register_bridge(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address,
                          uint32_t label, uint32_t domain, uint32_t value) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  const auto id = reinterpret_cast<uintptr_t>(protocol);
  LabelNode *node = nullptr;
  MadeLabel made;
  ZU_Status status =
      find_or_make_label(database, database.registration, domain, label, &node, &made);
  if (status != ZU_Status_SUCCESS) return status;
  if (find_registration(database, &node->bridge_registrations, id, true, media_address) !=
      nullptr)
    return ZU_Status_SUCCESS;
  RegistrationNode *record = nullptr;
  StackUsage *usage = stack_usage(database, id, true);
  // One record is enough here, and make_registration undoes nothing on failure because it links
  // nothing before its last check; only a new label has to be taken back.
  status = stack_has_room(database, usage, false)
               ? make_registration(database, &node->bridge_registrations, id, media_address,
                                   &record, usage)
               : ZU_Status_NO_MEMORY;
  if (status != ZU_Status_SUCCESS) {
    undo_made_label(database, database.registration, node, made);
    return status;
  }
  record->value = value;
  refresh_idle(database, node);
  return ZU_Status_SUCCESS;
}

ZU_Status deregister_bridge(void *area, ZU_Router_Protocol_Type protocol, uint32_t media_address,
                            uint32_t label, uint32_t domain) {
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  LabelNode *node = find_label(database.registration, domain, label);
  if (node == nullptr) return ZU_Status_NOT_FOUND;
  RegistrationNode *record =
      find_registration(database, &node->bridge_registrations,
                        reinterpret_cast<uintptr_t>(protocol), true, media_address);
  if (record == nullptr) return ZU_Status_NOT_FOUND;
  // No reservation is needed first, as removing a bridge queues no change.
  remove_registration(database, &node->bridge_registrations, record);
  refresh_idle(database, node);
  return ZU_Status_SUCCESS;
}

// Fills its place in the operations table; the arguments are ignored and every request succeeds.
ZU_Status extended_routine(void *, uintptr_t, uintptr_t) { return ZU_Status_SUCCESS; }

// ---- inspection ----

bool database_counts(ZU_Router_Database_Type handle, DatabaseCounts *counts) {
  void *area = router_database_private_data(handle);
  if (area == nullptr || counts == nullptr) return false;
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return false;
  // All figures are read under one lock, so they fit together: total minus free gives the queries
  // or records in use at that moment.
  counts->free_queries = database.free_queries.number_of_items;
  counts->total_queries = database.total_queries;
  counts->free_records = database.free_records.number_of_items;
  counts->total_records = database.total_records;
  counts->pending_changes = database.pending.number_of_items;
  counts->registration_labels = database.registration.label_count;
  counts->reference_labels = database.reference.label_count;
  counts->registration_domains = database.registration.domain_list.number_of_items;
  counts->reference_domains = database.reference.domain_list.number_of_items;
  counts->all_protocols = database.all_protocols.number_of_items;
  // Leaves out idle labels, which registration_labels includes.
  counts->held_registration_labels = held_labels(database, database.registration);
  return true;
}

bool stack_counts(ZU_Router_Database_Type handle, ZU_Router_Protocol_Type protocol,
                  uint32_t *registrations, uint32_t *references) {
  void *area = router_database_private_data(handle);
  if (area == nullptr) return false;
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return false;
  // Looks the stack up without creating an entry, so a stack that has none reads as 0 and asking
  // does not change the database.
  const StackUsage *usage = stack_usage(database, reinterpret_cast<uintptr_t>(protocol), false);
  if (registrations != nullptr) *registrations = usage != nullptr ? usage->registrations : 0;
  if (references != nullptr) *references = usage != nullptr ? usage->references : 0;
  return true;
}

bool registration_label_state(ZU_Router_Database_Type handle, uint32_t domain, uint32_t label,
                              LabelState *state) {
  void *area = router_database_private_data(handle);
  if (area == nullptr || state == nullptr) return false;
  ReferenceDatabase &database = database_of(area);
  DatabaseLock lock(&database, ZU_RW_LOCK_WRITER);
  if (!lock.locked()) return false;
  *state = LabelState{};
  LabelNode *node = find_label(database.registration, domain, label);
  // An unknown label is a valid answer: true with present left false. False means that the
  // database could not be examined.
  if (node == nullptr) return true;
  state->present = true;
  state->registration_count = node->registration_count;
  state->endpoint_registrations = node->endpoint_registrations.number_of_items;
  state->protocol_registrations = node->protocol_registrations.number_of_items;
  state->bridge_registrations = node->bridge_registrations.number_of_items;
  // These records are also part of the three item counts above, so the live registrations are the
  // items less the pending deletions.
  for (zu_dlist *list : {&node->endpoint_registrations, &node->protocol_registrations,
                         &node->bridge_registrations})
    for (zu_dlist_node *at = list->first; at != nullptr; at = at->next)
      state->pending_deletions += registration_of(at)->delete_pending != 0 ? 1 : 0;
  state->options = node->options;
  state->description = node->description;
  return true;
}

}  // namespace qor_internal::label_database

namespace qor_internal {
namespace {

using namespace label_database;

// The entries are matched by position, so their order must be that of the operations structure;
// exchanging two functions of the same signature would compile without complaint.
const zu_router_database_operations_structure kReferenceDatabase = {
    database_size,
    reg_e,
    del_e,
    add_label_to_endpoint,
    del_label_from_endpoint,
    reg_p,
    del_p,
    add_label_to_protocol,
    del_label_from_protocol,
    del_all_labels_from_protocol,
    label_database::print,
    database_create,
    database_delete,
    label_configure,
    register_endpoint,
    deregister_endpoint,
    delete_endpoint,
    add_protocol,
    remove_protocol,
    register_protocol,
    deregister_protocol,
    delete_protocol,
    register_bridge,
    deregister_bridge,
    query_open,
    query_next,
    query_close,
    query_registration,
    extended_routine,
};

}  // namespace
}  // namespace qor_internal

extern "C" QOR_API const zu_router_database_operations_structure *
zu_get_router_reference_database(void) {
  // One constant table serves all databases, as their state lives in the area passed to each call;
  // the pointer stays valid for the life of the program.
  return &qor_internal::kReferenceDatabase;
}
