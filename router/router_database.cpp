// The label database object: one operations table bound to the private data
// of one database instance, and the wrappers that dispatch into the table.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/objects/object.hpp"
#include "qor/zu_router_database.h"
#include "router/router_database_internal.hpp"

// Creates and deletes label database instances and forwards calls on them to the implementation's
// operations table. One allocated block holds a size prefix, this record and then the
// implementation's private data; the handle points at the record. Most calls go through one
// dispatch template, which checks the handle and the slot, runs the slot on the private data and,
// where answers may have changed, advances the change counter that route caches read. Queries are
// objects of their own: opening one goes through the database, while stepping and closing use the
// table pointer stored in the query.
struct ZU_Router_Database_Record {
  uint32_t magic;  // ZU_Object_MAGIC while the database lives
  const zu_router_database_operations_structure *operations;
  // Calls that may have changed what a query answers, counted after each
  // returns (route caches compare it, route_cache.hpp).
  std::atomic<uint64_t> changes;
};

namespace qor_internal {
namespace {

// The block: its size (the delete needs it), the record, the private data.
constexpr size_t kPrefix = 16;
// Rounds the record size up to the strictest fundamental alignment, so the implementation may
// place any ordinary type at the start of its private data. With a 24-byte record and an alignment
// of 16 this is (24 + 15) / 16 * 16 = 32.
constexpr size_t kPrivateOffset =
    (sizeof(ZU_Router_Database_Record) + alignof(std::max_align_t) - 1) /
    alignof(std::max_align_t) * alignof(std::max_align_t);
// The prefix must hold the size and also be a multiple of the alignment; otherwise the record and
// the private data behind it would be misaligned even in a well aligned block.
static_assert(kPrefix >= sizeof(size_t) && kPrefix % alignof(std::max_align_t) == 0);

// Steps back from the handle to the start of the block. Valid only for handles that Create made,
// because nothing else has this prefix in front of it.
size_t &block_size_of(ZU_Router_Database_Type database) {
  return *reinterpret_cast<size_t *>(reinterpret_cast<char *>(database) - kPrefix);
}

// Pure address arithmetic without a liveness check; callers check or claim the handle first, or
// are still building the database.
void *private_of(ZU_Router_Database_Type database) {
  return reinterpret_cast<char *>(database) + kPrivateOffset;
}

// Releases the memory only; it does not run the implementation's destroy. Both a failed Create and
// Delete end here.
void free_database_block(ZU_Router_Database_Type database) {
  // Copied out first, since the size is stored inside the block that is about to go.
  const size_t bytes = block_size_of(database);
  // The pointer, kind and size must match what Create got from allocate_object_block, so the
  // prefix is subtracted again here.
  free_object_block(reinterpret_cast<char *>(database) - kPrefix, kBlockRouterDatabase, bytes,
                    kPrefix);
}

using Table = zu_router_database_operations_structure;

// Checks the handle and the slot, then calls the slot with the private data
// and the caller's arguments unchanged. A slot that may change what a query
// answers counts as a change (whatever it returned: a failure may have
// changed something on its way); the print and the registration feed do not.
enum class Changes : bool { kNo, kYes };
// The slot is a template argument, so a wrapper whose arguments do not fit its slot fails to
// compile. Counting is the default: a new wrapper has to opt out explicitly, and forgetting to do
// so costs cached routes rather than leaving stale ones.
template <auto Slot, Changes kChanges = Changes::kYes, class... Arguments>
ZU_Status dispatch(ZU_Router_Database_Type database, Arguments... arguments) {
  if (!is_live(database)) return ZU_Status_INVALID_HANDLE;
  // An implementation may leave slots null; the caller then gets NOT_SUPPORTED and the counter
  // stays as it was, since nothing ran.
  const auto slot = database->operations->*Slot;
  if (slot == nullptr) return ZU_Status_NOT_SUPPORTED;
  const ZU_Status result = slot(private_of(database), arguments...);
  // Counting after the slot returns matters. If a reader loads 7 while a change is still running
  // and caches an old answer under 7, the later step to 8 exposes it. Counted beforehand, the
  // reader could have stored that old answer under 8 and kept it. The record is touched here after
  // the slot, so a slot must not delete its own database.
  if constexpr (kChanges == Changes::kYes)
    database->changes.fetch_add(1, std::memory_order_seq_cst);
  return result;
}

// Claims a live handle's magic word for the caller alone, so that of two
// racing closes or deletes only one goes on.
bool claim(uint32_t *magic) {
  // compare_exchange overwrites this with the value it found when it fails, so it has to be a
  // local variable and not the constant.
  uint32_t expected = ZU_Object_MAGIC;
  // The magic word is a plain integer in the record, so atomic_ref supplies the atomic step.
  // Swapping it to 0 tests and invalidates the handle at once: the first caller gets true, a
  // second finds 0 and gets false.
  return std::atomic_ref<uint32_t>(*magic).compare_exchange_strong(expected, 0,
                                                                   std::memory_order_acq_rel);
}

}  // namespace

// For callers outside this unit, so unlike private_of it checks the handle before doing the
// arithmetic.
void *router_database_private_data(ZU_Router_Database_Type database) {
  return is_live(database) ? private_of(database) : nullptr;
}

// On false, *changes is left untouched, so callers must test the result before using the number. A
// caller that caches should read the number before it runs its query, so that a change during the
// query shows up as a difference.
bool router_database_cacheable(ZU_Router_Database_Type database, uint64_t *changes) {
  // Compares table addresses, not contents: a copy of the reference table, even with identical
  // slots, does not count as cacheable.
  if (!is_live(database) || database->operations != zu_get_router_reference_database())
    return false;
  *changes = database->changes.load(std::memory_order_acquire);
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// Builds the database in a fixed order: size, block, prefix, record, private data, and the magic
// word last. Each failure returns null with the reason in status.
QOR_API ZU_Router_Database_Type ZU_Router_Database_Create(
    const zu_router_database_operations_structure *operations,
    const zu_router_database_configuration_structure *configuration, ZU_Status *status) {
  // Success is stored up front; only the failure paths below overwrite it.
  set_status(status, ZU_Status_SUCCESS);
  if (operations == nullptr) {
    set_status(status, ZU_Status_NULL_ARGUMENT);
    return nullptr;
  }
  // The size slot is optional. Without it the implementation gets no private bytes, and the
  // private pointer then marks the end of the rounded record.
  const uint64_t private_bytes = operations->size != nullptr ? operations->size(configuration) : 0;
  const uint64_t total = uint64_t{kPrefix} + kPrivateOffset + private_bytes;
  // Both tests are needed. A private size close to the 64-bit maximum would wrap total round to a
  // small number, which only the first test catches; the second covers the added prefix and
  // record. What passes also fits size_t, so the cast below loses nothing.
  if (private_bytes > SIZE_MAX / 2 || total > SIZE_MAX / 2) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(total);
  char *block = static_cast<char *>(allocate_object_block(kBlockRouterDatabase, bytes));
  if (block == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  // The handle lies kPrefix bytes into the block, so it must never be passed to the allocator's
  // free as it is.
  auto *database = reinterpret_cast<ZU_Router_Database_Type>(block + kPrefix);
  // Has to be stored before create runs, because the failure path reads it back to free the block.
  block_size_of(database) = bytes;
  // Only the pointer is kept, so the table must stay valid and in place for as long as the
  // database and its queries are used.
  database->operations = operations;
  // The block is raw memory, so the atomic is constructed in place before anything may load or add
  // to it.
  new (&database->changes) std::atomic<uint64_t>(0);
  // Create receives the private data, not the handle. A missing create slot counts as success.
  const ZU_Status made = operations->create != nullptr
                             ? operations->create(private_of(database), configuration)
                             : ZU_Status_SUCCESS;
  // Destroy is not called after a failed create, so an implementation must undo its own partial
  // work before it returns an error. Its status reaches the caller unchanged.
  if (made != ZU_Status_SUCCESS) {
    free_database_block(database);
    set_status(status, made);
    return nullptr;
  }
  // Live only once the implementation stands.
  mark_live(database);
  return database;
}

// Claiming the magic word comes first: from then on new calls with this handle are refused, and a
// second delete gets INVALID_HANDLE instead of running destroy again.
QOR_API ZU_Status ZU_Router_Database_Delete(ZU_Router_Database_Type database) {
  if (database == nullptr || !claim(&database->magic)) return ZU_Status_INVALID_HANDLE;
  // Destroy must run before the block is freed, since its private data lies inside. The handle is
  // already dead by now, so destroy cannot reach its database through the public calls.
  if (database->operations->destroy != nullptr) database->operations->destroy(private_of(database));
  free_database_block(database);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Database_Reg_E(ZU_Router_Database_Type database,
                                           ZU_Endpoint_Type endpoint, uint32_t flags) {
  return dispatch<&Table::reg_e>(database, endpoint, flags);
}

QOR_API ZU_Status ZU_Router_Database_Del_E(ZU_Router_Database_Type database,
                                           ZU_Endpoint_Type endpoint) {
  return dispatch<&Table::del_e>(database, endpoint);
}

// Domain comes before label here, while Label_Configure and the register and deregister calls take
// label first. Both are uint32_t, so a swapped pair compiles without complaint.
QOR_API ZU_Status ZU_Router_Database_Add_Label_To_Endpoint(ZU_Router_Database_Type database,
                                                           uint32_t domain, uint32_t label,
                                                           ZU_Endpoint_Type endpoint) {
  return dispatch<&Table::add_label_to_endpoint>(database, domain, label, endpoint);
}

QOR_API ZU_Status ZU_Router_Database_Del_Label_From_Endpoint(ZU_Router_Database_Type database,
                                                             uint32_t domain, uint32_t label,
                                                             ZU_Endpoint_Type endpoint) {
  return dispatch<&Table::del_label_from_endpoint>(database, domain, label, endpoint);
}

QOR_API ZU_Status ZU_Router_Database_Reg_P(ZU_Router_Database_Type database,
                                           ZU_Router_Protocol_Type protocol, uint32_t flags) {
  return dispatch<&Table::reg_p>(database, protocol, flags);
}

QOR_API ZU_Status ZU_Router_Database_Del_P(ZU_Router_Database_Type database,
                                           ZU_Router_Protocol_Type protocol) {
  return dispatch<&Table::del_p>(database, protocol);
}

QOR_API ZU_Status ZU_Router_Database_Add_Label_To_Protocol(ZU_Router_Database_Type database,
                                                           uint32_t domain, uint32_t label,
                                                           ZU_Router_Protocol_Type protocol,
                                                           uint32_t media_address) {
  return dispatch<&Table::add_label_to_protocol>(database, domain, label, protocol,
                                                 media_address);
}

QOR_API ZU_Status ZU_Router_Database_Del_Label_From_Protocol(ZU_Router_Database_Type database,
                                                             uint32_t domain, uint32_t label,
                                                             ZU_Router_Protocol_Type protocol,
                                                             uint32_t media_address) {
  return dispatch<&Table::del_label_from_protocol>(database, domain, label, protocol,
                                                   media_address);
}

QOR_API ZU_Status ZU_Router_Database_Del_All_Labels_From_Protocol(ZU_Router_Database_Type database,
                                                                  ZU_Router_Protocol_Type protocol,
                                                                  uint32_t media_address) {
  return dispatch<&Table::del_all_labels_from_protocol>(database, protocol, media_address);
}

// The request is handed on unchecked; judging it is up to the slot.
QOR_API ZU_Status ZU_Router_Database_Print(ZU_Router_Database_Type database,
                                           const zu_router_database_print_request *request) {
  return dispatch<&Table::print, Changes::kNo>(database, request);
}

QOR_API ZU_Status ZU_Router_Database_Label_Configure(ZU_Router_Database_Type database,
                                                     uint32_t label, uint32_t domain,
                                                     void *description, uint32_t options,
                                                     uint32_t create) {
  return dispatch<&Table::label_configure>(database, label, domain, description, options, create);
}

QOR_API ZU_Status ZU_Router_Database_Register_Endpoint(ZU_Router_Database_Type database,
                                                       ZU_Endpoint_Type endpoint, uint32_t label,
                                                       uint32_t domain, uint32_t value,
                                                       uint32_t announce_now) {
  return dispatch<&Table::register_endpoint>(database, endpoint, label, domain, value,
                                             announce_now);
}

QOR_API ZU_Status ZU_Router_Database_Deregister_Endpoint(ZU_Router_Database_Type database,
                                                         ZU_Endpoint_Type endpoint,
                                                         uint32_t label, uint32_t domain,
                                                         uint32_t announce_now) {
  return dispatch<&Table::deregister_endpoint>(database, endpoint, label, domain, announce_now);
}

QOR_API ZU_Status ZU_Router_Database_Delete_Endpoint(ZU_Router_Database_Type database,
                                                     ZU_Endpoint_Type endpoint) {
  return dispatch<&Table::delete_endpoint>(database, endpoint);
}

QOR_API ZU_Status ZU_Router_Database_Add_Protocol(ZU_Router_Database_Type database,
                                                  ZU_Router_Protocol_Type protocol,
                                                  uint32_t flags) {
  return dispatch<&Table::add_protocol>(database, protocol, flags);
}

QOR_API ZU_Status ZU_Router_Database_Remove_Protocol(ZU_Router_Database_Type database,
                                                     ZU_Router_Protocol_Type protocol) {
  return dispatch<&Table::remove_protocol>(database, protocol);
}

QOR_API ZU_Status ZU_Router_Database_Register_Protocol(ZU_Router_Database_Type database,
                                                       ZU_Router_Protocol_Type protocol,
                                                       uint32_t media_address, uint32_t label,
                                                       uint32_t domain, uint32_t value,
                                                       uint32_t from_bridge, uint32_t remote) {
  return dispatch<&Table::register_protocol>(database, protocol, media_address, label, domain,
                                             value, from_bridge, remote);
}

QOR_API ZU_Status ZU_Router_Database_Deregister_Protocol(ZU_Router_Database_Type database,
                                                         ZU_Router_Protocol_Type protocol,
                                                         uint32_t media_address, uint32_t label,
                                                         uint32_t domain, uint32_t from_bridge,
                                                         uint32_t remote) {
  return dispatch<&Table::deregister_protocol>(database, protocol, media_address, label, domain,
                                               from_bridge, remote);
}

QOR_API ZU_Status ZU_Router_Database_Delete_Protocol(ZU_Router_Database_Type database,
                                                     ZU_Router_Protocol_Type protocol,
                                                     uint32_t media_address) {
  return dispatch<&Table::delete_protocol>(database, protocol, media_address);
}

QOR_API ZU_Status ZU_Router_Database_Register_Bridge(ZU_Router_Database_Type database,
                                                     ZU_Router_Protocol_Type protocol,
                                                     uint32_t media_address, uint32_t label,
                                                     uint32_t domain, uint32_t value) {
  return dispatch<&Table::register_bridge>(database, protocol, media_address, label, domain,
                                           value);
}

// Runs through dispatch like the exported calls, so a bridge withdrawal by the router also
// advances the change counter.
ZU_Status ZU_Router_Database_Deregister_Bridge(ZU_Router_Database_Type database,
                                               ZU_Router_Protocol_Type protocol,
                                               uint32_t media_address, uint32_t label,
                                               uint32_t domain) {
  return dispatch<&Table::deregister_bridge>(database, protocol, media_address, label, domain);
}

// Does not use dispatch, because the new query has to be completed here before the caller sees it.
// Opening a query changes no answers and is not counted.
QOR_API ZU_Status ZU_Router_Database_Query_Open(ZU_Router_Database_Type database, const void *key,
                                                uint32_t type,
                                                ZU_Router_Database_Query_Type *query) {
  // Cleared before any check, so that after every failure the caller holds null and not an old
  // handle.
  if (query != nullptr) *query = nullptr;
  if (!is_live(database)) return ZU_Status_INVALID_HANDLE;
  // Without a place for the handle an opened query could never be closed.
  if (query == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto slot = database->operations->query_open;
  if (slot == nullptr) return ZU_Status_NOT_SUPPORTED;
  ZU_Router_Database_Query_Type opened = nullptr;
  const ZU_Status status = slot(private_of(database), key, type, &opened);
  // A slot that reports success but delivers no query is turned into NOT_FOUND, so SUCCESS
  // guarantees a usable handle.
  if (status != ZU_Status_SUCCESS || opened == nullptr)
    return status != ZU_Status_SUCCESS ? status : ZU_Status_NOT_FOUND;
  // Next and Close take only the query, so it carries the table itself. This must be set before
  // the query is marked live, as both read it once the handle passes their check.
  opened->operations = database->operations;
  mark_live(opened);
  *query = opened;
  return ZU_Status_SUCCESS;
}

// Null stands for a dead handle and a missing slot as well as for whatever the slot returns as
// null, so callers cannot tell these cases apart.
QOR_API zu_router_query_result *ZU_Router_Database_Query_Next(ZU_Router_Database_Query_Type query) {
  if (!is_live(query)) return nullptr;
  const zu_router_database_operations_structure *operations = query->operations;
  if (operations == nullptr || operations->query_next == nullptr) return nullptr;
  return operations->query_next(query);
}

// The query is claimed before its slot runs, so of two closes only one reaches query_close. The
// handle is dead afterwards whatever status comes back, NOT_SUPPORTED included.
QOR_API ZU_Status ZU_Router_Database_Query_Close(ZU_Router_Database_Query_Type query) {
  if (query == nullptr || !claim(&query->magic)) return ZU_Status_INVALID_HANDLE;
  const zu_router_database_operations_structure *operations = query->operations;
  if (operations == nullptr || operations->query_close == nullptr) return ZU_Status_NOT_SUPPORTED;
  return operations->query_close(query);
}

// Leaves the counter alone, so reading the feed does not make cached routes look outdated.
QOR_API ZU_Status ZU_Router_Database_Query_Registration(ZU_Router_Database_Type database,
                                                        uint32_t *label, uint32_t *domain,
                                                        uint32_t *action, uint32_t *remaining,
                                                        ZU_Event_Flag_Type flag, uint32_t bits,
                                                        uint32_t timeout_ms) {
  return dispatch<&Table::query_registration, Changes::kNo>(database, label, domain, action, remaining, flag,
                                              bits, timeout_ms);
}

// The two arguments are opaque here, so the call is counted as a possible change.
QOR_API ZU_Status ZU_Router_Database_Extended_Routine(ZU_Router_Database_Type database,
                                                      uintptr_t first, uintptr_t second) {
  return dispatch<&Table::extended_routine>(database, first, second);
}

}  // extern "C"
