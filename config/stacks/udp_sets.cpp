// The UDP configuration sets.
//
// Ownership: the set table owns every set but set 0, which is a static that
// is never released. One lock, the table's, is held for the whole of every
// set function (making, reading into, building, shutting down, releasing a
// set, and the pool accessors), so sets made and released on several
// threads never see a half-changed table or a half-copied set 0. The
// shut-downs also hold the named mutex "udp_shutdown" (taken before the
// table's lock), which applications may take to hold shut-downs off.
#include "config/stacks/udp_sets.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "config/readers/section_tables.hpp"
#include "config/stacks/compiled_records.hpp"
#include "qor/zu_log.h"
#include "qor/zu_mutex.h"
#include "qor/zu_transport_stacks.h"

namespace qor_internal {
namespace {

// Manages a table of indexed UDP stack configurations behind a C interface. A new set starts from
// set 0's records; the readers then fill its records and pool list from sections of a
// configuration database, the pool accessors adjust the first pool entry, and the builder turns
// what it finds there into a protocol stack through UdpSet::row(). Shutting a stack down also
// gives back the slot of a set other than 0, so its index may go to a later set. The configure,
// shut-down and pool calls without an index work on set 0.
constexpr const char kShutdownMutexName[] = "udp_shutdown";
// Missing: the reader's default name ("UDP_MB%d" or empty).
constexpr std::array<SectionKey, 1> kSetRouterNameKeys = {required_text_key(
    "PROTOCOL_NAME",
    QOR_RECORD_FIELD(zu_router_protocol_configuration_structure, PROTOCOL_NAME))};
constexpr auto kSetRegistrationKeys = simple_registration_keys(kMostThreads);
// Room of the formatted default name: at most 43 characters.
constexpr size_t kDefaultNameRoom = 44;

// Not recursive: code that already holds it must use find_locked(), because find_udp_set() or
// with_set() would lock it a second time on the same thread.
std::mutex table_guard;
UdpSet set_zero;
// Slot 0 is filled from the start; the remaining 24 are value-initialised to null, and null is
// what marks a slot as free.
std::array<UdpSet *, kUdpSetCount> sets = {&set_zero};  // guarded by table_guard

// The caller must hold table_guard. The range test comes before the cast to size_t, since a
// negative index such as -1 would turn into a huge subscript.
UdpSet *find_locked(int32_t index) {
  if (index < 0 || index >= kUdpSetCount) return nullptr;
  return sets[static_cast<size_t>(index)];
}

// Runs `work` on the set under the table's lock; `missing` when there is no
// such set.
template <class Work>
auto with_set(int32_t index, decltype(std::declval<Work>()(std::declval<UdpSet &>())) missing,
              Work &&work) {
  // One lock spans the lookup and the work, so the set cannot be released between them. The result
  // type is taken from what `work` returns, and `missing` has to convert to it.
  std::lock_guard lock(table_guard);
  UdpSet *set = find_locked(index);
  return set != nullptr ? work(*set) : missing;
}

// `record` is a pointer to member, so one body serves the registration, decoupler and binding
// readers; the keys passed with it must describe that same record type. A null section falls back
// to `standard`. A missing set gives -1, the same as a null database.
template <size_t N, class Record>
int32_t read_set_section(const config_database *database, int32_t index, const char *section,
                         const char *standard, const std::array<SectionKey, N> &keys,
                         HeldRecord<Record> UdpSet::*record) {
  if (database == nullptr) return -1;
  return with_set(index, -1, [&](UdpSet &set) {
    HeldRecord<Record> &held = set.*record;
    return read_section(database, section != nullptr ? section : standard, keys, &held.value,
                        held.texts);
  });
}

// A missing "PROTOCOL_NAME" names the set's router layer after its index
// (older edition: leaves it unnamed).
bool name_by_default(UdpSet &set, int32_t index) {
  // This must stay the field that kSetRouterNameKeys reads, so that the default lands in the name
  // and not in another part of the record.
  constexpr size_t kField = offsetof(zu_router_protocol_configuration_structure, PROTOCOL_NAME);
#if QOR_OLDER_EDITION
  (void)index;
  set.router.texts.refer(&set.router.value, kField, "");
  return true;
#else
  char name[kDefaultNameRoom];
  // The callers pass an index that find_locked() has accepted, so the name fits: index 12 gives
  // "UDP_MB12" with length 8, and 9 bytes are allocated for it.
  const int length = std::snprintf(name, sizeof name, "UDP_MB%d", static_cast<int>(index));
  auto *copy = static_cast<char *>(ZU_Allocate_Cleared(static_cast<size_t>(length) + 1, 0));
  if (copy == nullptr) return false;
  // Only the characters are copied; the terminating zero is the last byte of the cleared
  // allocation.
  std::memcpy(copy, name, static_cast<size_t>(length));
  // The heap copy now belongs to the set's texts, which free it with the record, so it must not be
  // freed here.
  set.router.texts.adopt(&set.router.value, kField, copy);
  return true;
#endif
}

// Must be entered without table_guard: the named mutex is taken first and the table's lock inside
// it, and the reverse order could deadlock with another thread that is shutting a set down.
int32_t shut_down_set(int32_t index) {
  ZU_Status status = ZU_Status_SUCCESS;
  ZU_Mutex_Type serialiser = ZU_Mutex_Create_Dynamic(kShutdownMutexName, 0, ZU_MUTEX_UNLOCKED,
                                                     ZU_MUTEX_PRIORITY_NONE, 0, &status);
  if (serialiser == nullptr) {
    ZU_Log(1, "udp_media_binding_shutdown_by_index: no mutex %s (%u): set %d stays\n",
           kShutdownMutexName, static_cast<unsigned>(status), static_cast<int>(index));
    return static_cast<int32_t>(ZU_Status_PORT_ERROR);
  }
  // Stays the answer when the mutex cannot be locked, the set is gone or it has no stack; only the
  // done and busy cases replace it.
  int32_t result = static_cast<int32_t>(ZU_Status_PORT_ERROR);
  if (ZU_Mutex_Lock(serialiser, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {
    {
      std::lock_guard lock(table_guard);
      // Looked up afresh, because another thread may have shut the set down and freed its slot
      // since the caller's check.
      UdpSet *set = find_locked(index);
      if (set != nullptr) {
        // The row only points into the set, so it must not be used once the set is deleted below.
        StackRow row = set->row();
        ZU_Status unbound = ZU_Status_SUCCESS;
        switch (shut_down_stack(row, &unbound)) {
          case ShutdownResult::done:
            result = static_cast<int32_t>(unbound);
            // The slot is cleared and the set deleted even when `unbound` reports an error, since
            // the stack has been taken apart by then. Set 0 is static, so it keeps its place and
            // its records for another build.
            if (index != 0) {
              sets[static_cast<size_t>(index)] = nullptr;
              delete set;
            }
            break;
          case ShutdownResult::busy:
            // The set keeps its slot and its records, so the same shut-down can be asked for again
            // later.
            result = static_cast<int32_t>(ZU_Status_BUSY);
            break;
          case ShutdownResult::not_built:
            break;
        }
      }
    }
    ZU_Mutex_Unlock(serialiser);
  }
  // Also reached when the lock failed, so the mutex handle made above is released on both paths.
  ZU_Mutex_Delete(serialiser);
  return result;
}

}  // namespace

// The set gets its own array, copied from kUdpPool, so that the pool accessors change this set and
// not the shared list.
UdpSet::UdpSet() : default_pool_(kUdpPool) {
  // These pointers lead into the object itself. A member-wise copy would go on using the
  // original's array, so a set has to stay where it was made.
  pools = PoolList{{static_cast<uint32_t>(default_pool_.size()), default_pool_.data()},
                   default_pool_.data(), static_cast<uint32_t>(default_pool_.size())};
  router.value = kCompiledNamedRouterLayer;
  registration.value = kCompiledRegistration;
  decoupler.value = kCompiledDecoupler;
  binding.value = kCompiledUdpBinding;
}

// Does not look at `built`: a standing stack must be taken apart before the set is deleted,
// because the records it was built from go away here.
UdpSet::~UdpSet() {
  pools.restore_defaults();
  router.texts.free_all(&router.value);
  registration.texts.free_all(&registration.value);
  decoupler.texts.free_all(&decoupler.value);
  binding.texts.free_all(&binding.value);
}

// Copies one record after the other and stops at the first that fails. `built` is left alone, so
// the new set starts without a stack even when the other one has one.
bool UdpSet::copy_records_from(const UdpSet &other) {
  return router.copy_from(other.router, kCompiledNamedRouterLayer) &&
         registration.copy_from(other.registration, kCompiledRegistration) &&
         decoupler.copy_from(other.decoupler, kCompiledDecoupler) &&
         binding.copy_from(other.binding, kCompiledUdpBinding);
}

// The first two steps belong together: one returns to the set's own array, the other undoes what
// the pool accessors wrote into that array.
void UdpSet::reset() {
  pools.restore_defaults();
  default_pool_ = kUdpPool;
  router.reset(kCompiledNamedRouterLayer);
  registration.reset(kCompiledRegistration);
  decoupler.reset(kCompiledDecoupler);
  binding.reset(kCompiledUdpBinding);
}

// The row carries addresses of the set's members, not copies, so the next build sees whatever the
// readers changed. The 4 counts the layer entries listed before it and must change with them.
StackRow UdpSet::row() {
  return StackRow{&pools,
                  &router.value,
                  RouterLayerName::from_record,
                  {{{&zu_get_router_protocol_module, &router.value},
                    {&zu_get_zu_router_protocol_simple_registration, &registration.value},
                    {&zu_get_zu_router_protocol_decoupling_layer, &decoupler.value},
                    {&zu_get_media_binding_udp, &binding.value}}},
                  4,
                  &built};
}

UdpSet *find_udp_set(int32_t index) {
  std::lock_guard lock(table_guard);
  return find_locked(index);
}

void reset_udp_sets() {
  std::lock_guard lock(table_guard);
  // Taken by reference, so that the slot itself can be set to null once its set is deleted.
  for (UdpSet *&set : sets) {
    if (set == nullptr) continue;
    StackRow row = set->row();
    // The layer count is tested too, so that layers[0] is read only when there is a layer.
    if (set->built.built && set->built.layer_count > 0)
      ZU_Router_Protocol_Disable_Stack(set->built.layers[0]);
    shut_down_stack(row);
    // The static set cannot be deleted; it is put back in place and its slot stays filled.
    if (set == &set_zero) {
      set->reset();
    } else {
      delete set;
      set = nullptr;
    }
  }
}

}  // namespace qor_internal

using namespace qor_internal;

namespace {

// The entry the default-pool accessors of a set change: the first of the
// list its next build uses.
zu_router_buffer_pool_entry &first_pool_entry(UdpSet &set) {
  // Until a reader supplies another list, this is the first element of the set's own writable
  // array, which is why the const of the entries pointer can be cast away.
  return *const_cast<zu_router_buffer_pool_entry *>(set.pools.configuration.entries);
}

}  // namespace

extern "C" {

// Takes the lowest free slot: with sets 0, 1 and 3 in use it returns 2. Slot 0 is never free, so
// the search starts at 1 and at most 24 sets can be added. A full table or a lack of memory gives
// -1.
QOR_API int32_t create_new_udp_config_index(void) {
  std::lock_guard lock(table_guard);
  for (int32_t index = 1; index < kUdpSetCount; ++index) {
    if (sets[static_cast<size_t>(index)] != nullptr) continue;
    // With nothrow, a lack of memory for the set becomes a return value instead of an exception
    // leaving a C function.
    auto *set = new (std::nothrow) UdpSet;
    if (set == nullptr) return -1;
    if (!set->copy_records_from(set_zero)) {
      delete set;
      return -1;
    }
    // Only a completely copied set enters the table; after a failed copy the slot is still free.
    sets[static_cast<size_t>(index)] = set;
    return index;
  }
  return -1;
}

// ---- Readers --------------------------------------------------------------------------

QOR_API int32_t configure_udp_buffer_pools_params_by_name(const config_database *database,
                                                          int32_t index, const char *section) {
  if (database == nullptr) return -1;
  return with_set(index, -1, [&](UdpSet &set) {
    return read_pool_list(database, section != nullptr ? section : kPoolSection, set.pools);
  });
}

// Reads the same section twice, first for the name and then for the switches. A missing name is no
// error, since a default takes its place; the first pass fails the call only when that default
// cannot be stored. Otherwise the result is that of the second pass.
QOR_API int32_t configure_udp_router_protocol_params_by_name(const config_database *database,
                                                             int32_t index, const char *section) {
  if (database == nullptr) return -1;
  const char *name = section != nullptr ? section : kRouterProtocolSection;
  return with_set(index, -1, [&](UdpSet &set) {
    if (read_section(database, name, kSetRouterNameKeys, &set.router.value, set.router.texts) !=
            0 &&
        !name_by_default(set, index))
      return -1;
    return read_section(database, name, kRouterSwitchKeys, &set.router.value, set.router.texts);
  });
}

QOR_API int32_t configure_udp_simple_registration_protocol_params_by_name(
    const config_database *database, int32_t index, const char *section) {
  return read_set_section(database, index, section, kRegistrationSection, kSetRegistrationKeys,
                          &UdpSet::registration);
}

QOR_API int32_t configure_udp_decoupler_protocol_params_by_name(const config_database *database,
                                                                int32_t index,
                                                                const char *section) {
  return read_set_section(database, index, section, kDecouplerSection, kDecouplerKeys,
                          &UdpSet::decoupler);
}

QOR_API int32_t configure_udp_media_binding_params_by_name(const config_database *database,
                                                           int32_t index, const char *section) {
  return read_set_section(database, index, section, kUdpSection, kUdpBindingKeys,
                          &UdpSet::binding);
}

#if !QOR_OLDER_EDITION
// The by_index readers pass a null section, which selects the standard section name. Two sets
// filled this way from one database get the same values, except for a router name made from the
// index.
QOR_API int32_t configure_udp_buffer_pools_params_by_index(const config_database *database,
                                                           int32_t index) {
  return configure_udp_buffer_pools_params_by_name(database, index, nullptr);
}
QOR_API int32_t configure_udp_router_protocol_params_by_index(const config_database *database,
                                                              int32_t index) {
  return configure_udp_router_protocol_params_by_name(database, index, nullptr);
}
QOR_API int32_t configure_udp_simple_registration_protocol_params_by_index(
    const config_database *database, int32_t index) {
  return configure_udp_simple_registration_protocol_params_by_name(database, index, nullptr);
}
QOR_API int32_t configure_udp_media_binding_params_by_index(const config_database *database,
                                                            int32_t index) {
  return configure_udp_media_binding_params_by_name(database, index, nullptr);
}
#endif

// What the readers without an index put into set 0's records carries over to sets created
// afterwards; its pool list does not.
QOR_API int32_t configure_udp_buffer_pools_params(const config_database *database) {
  return configure_udp_buffer_pools_params_by_name(database, 0, nullptr);
}
QOR_API int32_t configure_udp_router_protocol_params(const config_database *database) {
  return configure_udp_router_protocol_params_by_name(database, 0, nullptr);
}
QOR_API int32_t configure_udp_simple_registration_protocol_params(
    const config_database *database) {
  return configure_udp_simple_registration_protocol_params_by_name(database, 0, nullptr);
}
QOR_API int32_t configure_udp_decoupler_protocol_params(const config_database *database) {
  return configure_udp_decoupler_protocol_params_by_name(database, 0, nullptr);
}
QOR_API int32_t configure_udp_media_binding_params(const config_database *database) {
  return configure_udp_media_binding_params_by_name(database, 0, nullptr);
}
// The row of this transport has no fragmentation layer, so no section is read; the answer depends
// only on whether a database was given.
QOR_API int32_t configure_udp_fragmentation_params(const config_database *database) {
  return database != nullptr ? 0 : -1;
}

// ---- Builders and shut-downs -------------------------------------------------------------

QOR_API ZU_Router_Protocol_Type udp_media_binding_configure_by_index(ZU_Router_Type router,
                                                                     int32_t index) {
  // The whole build runs under the table's lock, so no reader or shut-down changes the records
  // meanwhile. A missing set and a failed build give the same answer; on success the first layer
  // is the handle of the stack.
  return with_set(index, ZU_STACK_BUILD_FAILED, [&](UdpSet &set) {
    const StackRow row = set.row();
    return build_stack(row, router) ? set.built.layers[0] : ZU_STACK_BUILD_FAILED;
  });
}

QOR_API ZU_Router_Protocol_Type udp_media_binding_configure(ZU_Router_Type router) {
  return udp_media_binding_configure_by_index(router, 0);
}

QOR_API int32_t udp_media_binding_shutdown_by_index(int32_t index) {
  // A set that does not exist, or has no stack, asks for no serialiser.
  const bool built = with_set(index, false, [](UdpSet &set) { return set.built.built; });
  if (!built) return static_cast<int32_t>(ZU_Status_PORT_ERROR);
  // The lock of the test above is already released here, as shut_down_set() has to take the named
  // mutex first.
  return shut_down_set(index);
}

QOR_API int32_t udp_media_binding_shutdown(void) { return udp_media_binding_shutdown_by_index(0); }

#if !QOR_OLDER_EDITION
QOR_API int32_t udp_media_binding_shutdown_all(void) {
  // Every set there is, also past a free slot.
  int32_t result = 0;
  for (int32_t index = 0; index < kUdpSetCount; ++index) {
    if (find_udp_set(index) == nullptr) continue;
    const int32_t status = udp_media_binding_shutdown_by_index(index);
    // A failure does not end the loop, so the sets after it are still shut down. The last non-zero
    // status wins: 0, BUSY, 0 gives BUSY.
    if (status != 0) result = status;
  }
  return result;
}
#endif

// ---- Default pool entries ------------------------------------------------------------------

QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_pool_bin_by_index(
    uint32_t number_of_buffers, uint32_t buffer_size, int32_t index) {
  return with_set(index, -1, [&](UdpSet &set) {
    first_pool_entry(set) = zu_router_buffer_pool_entry{number_of_buffers, buffer_size};
    return 0;
  });
}
QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_size_by_index(
    uint32_t buffer_size, int32_t index) {
  return with_set(index, -1, [&](UdpSet &set) {
    // The entry keeps its number of buffers; only the size changes.
    first_pool_entry(set).buffer_size = buffer_size;
    return 0;
  });
}
QOR_API int32_t configure_udp_media_binding_set_default_max_number_buffers_by_index(
    uint32_t number_of_buffers, int32_t index) {
  return with_set(index, -1, [&](UdpSet &set) {
    first_pool_entry(set).number_of_buffers = number_of_buffers;
    return 0;
  });
}
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_pool_bin_by_index(
    uint32_t *number_of_buffers, uint32_t *buffer_size, int32_t index) {
  return with_set(index, -1, [&](UdpSet &set) {
    // Both numbers are read under one lock, so they belong together. A null pointer skips that
    // output, and a missing set leaves both outputs untouched.
    const zu_router_buffer_pool_entry &entry = first_pool_entry(set);
    if (number_of_buffers != nullptr) *number_of_buffers = entry.number_of_buffers;
    if (buffer_size != nullptr) *buffer_size = entry.buffer_size;
    return 0;
  });
}
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_size_by_index(int32_t index) {
  return with_set(index, -1, [](UdpSet &set) {
    // The unsigned size comes back as a signed number, next to -1 for a missing set; sizes up to
    // 2147483647 are returned unchanged.
    return static_cast<int32_t>(first_pool_entry(set).buffer_size);
  });
}
QOR_API int32_t configure_udp_media_binding_get_default_max_number_buffers_by_index(
    int32_t index) {
  return with_set(index, -1, [](UdpSet &set) {
    return static_cast<int32_t>(first_pool_entry(set).number_of_buffers);
  });
}

QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_pool_bin(
    uint32_t number_of_buffers, uint32_t buffer_size) {
  // The number of buffers comes before the size. Both are uint32_t, so the compiler does not
  // notice a swap.
  return configure_udp_media_binding_set_default_max_buffer_pool_bin_by_index(number_of_buffers,
                                                                              buffer_size, 0);
}
QOR_API int32_t configure_udp_media_binding_set_default_max_number_buffers(
    uint32_t number_of_buffers) {
  return configure_udp_media_binding_set_default_max_number_buffers_by_index(number_of_buffers, 0);
}
QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_size(uint32_t buffer_size) {
  return configure_udp_media_binding_set_default_max_buffer_size_by_index(buffer_size, 0);
}
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size) {
  return configure_udp_media_binding_get_default_max_buffer_pool_bin_by_index(number_of_buffers,
                                                                              buffer_size, 0);
}
QOR_API int32_t configure_udp_media_binding_get_default_max_number_buffers(void) {
  return configure_udp_media_binding_get_default_max_number_buffers_by_index(0);
}
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_size(void) {
  return configure_udp_media_binding_get_default_max_buffer_size_by_index(0);
}

}  // extern "C"
