// Library start-up and shut-down; the section readers that fill the router,
// label database and start barrier records; the router and label database
// set-up from those records; the bulk calls over protocol stacks.
#include <algorithm>
#include <mutex>

#include "config/startup_internal.hpp"
#include "config/thread_settings.hpp"
#include "core/objects/object.hpp"
#include "qor/port.h"
#include "qor/zu_log.h"
#include "qor/zu_router_registration.h"
#include "router/router_internal.hpp"
#if !QOR_OLDER_EDITION
#include "router/synchronization_internal.hpp"
#endif

namespace {

using qor_internal::is_live;

// Brings the library's clock up and down and turns configuration sections into a running router.
// The start call sets up the port and then the clock handler. The configure functions overwrite
// records that begin with compiled-in values, and initialize_qor_router() makes a label database
// and a router on top of it from those records, so a section has to be read before the router is
// created to have an effect on it. One mutex guards the clock handler and another the records. The
// register, deregister and bridge calls walk arrays supplied by the caller and keep no state here.
constexpr const char kTickThreadName[] = "systemClock";
constexpr const char kRegistrationThreadName[] = "RouterRegistration";
#if QOR_OLDER_EDITION
constexpr int32_t kRegistrationThreadPriority = qor_internal::kOlderDefaultThreadPriority;
#else
constexpr int32_t kRegistrationThreadPriority = 0;
#endif

// ---- system clock handler ----------------------------------------------------

std::mutex initialization_guard;
// Null before the first start and after a shut-down. It is written only once creation has
// succeeded, so a failed start does not leave a handler here.
ZU_Clock_Handler_Type system_clock_handler = nullptr;  // guarded by initialization_guard

// ---- configuration records -----------------------------------------------------

constexpr zu_router_configuration_structure kCompiledRouterConfiguration = {
    0,    0, 0, 0,  // debug switches
    0,              // NODE_ID
    256,            // BUFFER_SIZE
    1,              // ENABLE_REGISTRATION_MESSAGES
    0,              // ENABLE_PRIORITY_REGISTRATION
    0,              // REQUIRE_AUTHENTICATION
    0,              // TRANSMIT_OPTIONS
    {kRegistrationThreadName, qor_internal::kDefaultThreadStackSize, kRegistrationThreadPriority, 0},
};

// Serves twice: as the starting record and as the defaults of configure_database_params(). The
// router reader instead repeats its defaults as literals, such as 256 for BUFFER_SIZE, so those
// have to be changed together with the compiled-in router record.
constexpr zu_router_database_configuration_structure kCompiledDatabaseConfiguration = {
    ZU_ROUTER_REGISTRATION_TYPE_QUEUED, 4, 4, 128, 32, 0, 0, 0};

// Guards the router and database records and the name ownership; the
// router creation holds it, so that a reader never changes a record under
// it.
std::mutex records_guard;

// The thread name begins as a literal, which is why the flag below begins false. Name and flag
// must change together, through replace_thread_name().
zu_router_configuration_structure router_configuration = kCompiledRouterConfiguration;
zu_router_database_configuration_structure database_configuration =
    kCompiledDatabaseConfiguration;
// True while the record's thread name is a heap copy made by a reader.
bool router_thread_name_copied = false;

#if !QOR_OLDER_EDITION
// Used when the section has no THREAD_NAME. It differs in its first letter from the compiled-in
// "syncThread", so a read without that key changes the name.
constexpr const char kSyncThreadDefaultName[] = "SyncThread";

// The synchronization record belongs to the synchronization service, which
// makes the start barrier from it; these are its compiled-in values.
constexpr zu_synchronization_configuration_structure kCompiledSyncConfiguration = {
    30,       // NUM_NODES
    2,        // NUM_FINAL_PACKETS_SENT
    273,      // LABEL
    0,        // DOMAIN
    nullptr,  // router: set by initialize_qor_sync
    100,      // INTERVAL
    {"syncThread", 1024, 0, 0},
};
bool sync_thread_name_copied = false;
#endif

// Replaces a record's thread name, freeing the copy a reader made before.
void replace_thread_name(thread_spec &spec, bool &copied, const char *name, bool name_copied) {
  // A literal must not reach ZU_Free(), hence the flag; and passing the current name again must
  // not free the text the record goes on using, hence the comparison. The caller holds
  // records_guard and calls this before overwriting the whole record, as the old pointer would be
  // lost otherwise.
  if (copied && spec.name != name) ZU_Free(const_cast<char *>(spec.name));
  spec.name = name;
  copied = name_copied;
}

// Looks up one decimal (or other base) number; the default when the key is
// missing or its value does not convert.
uint32_t read_number(const config_database *database, const char *section, const char *key,
                     uint32_t default_value, int32_t base = 10) {
  // Converted as a signed number and returned as unsigned, so the text -1 gives 4294967295;
  // callers with a signed field cast it back.
  int32_t value = 0;
  if (get_element(database, section, key, CONFIG_TYPE_INT, &value, base) != CONFIG_STATUS_SUCCESS)
    return default_value;
  return static_cast<uint32_t>(value);
}

#if !QOR_OLDER_EDITION
// A size: an unsigned number, so that a negative one is refused (logged)
// instead of wrapping into a size near 4 GiB.
uint32_t read_size(const config_database *database, const char *section, const char *key,
                   uint32_t default_value) {
  uint32_t value = 0;
  if (get_element(database, section, key, CONFIG_TYPE_UINT, &value, 10) != CONFIG_STATUS_SUCCESS)
    return default_value;
  return value;
}
#endif

// A database object passes get_qor_router_database only while the router
// that holds it lives.
ZU_Router_Database_Type database_of(ZU_Router_Type router) {
  // A handle that is not a live router gives null, and its record is not read.
  ZU_Router_Record *live = qor_internal::live_router(router);
  return live != nullptr ? live->database : nullptr;
}

}  // namespace

namespace qor_internal {

ZU_Clock_Time tick_period_from_microseconds(uint32_t microseconds) {
  // Splits off the whole seconds: 1500000 microseconds become 1 second and 500000000 nanoseconds.
  // The remainder is at most 999999, so the product of at most 999999000 fits the signed 32-bit
  // field.
  ZU_Clock_Time period{};
  period.seconds = static_cast<int64_t>(microseconds / 1000000u);
  period.nanoseconds = static_cast<int32_t>((microseconds % 1000000u) * 1000u);
  return period;
}

ZU_Clock_Handler_Type startup_clock_handler() {
  // A caller that arrives during a start or shut-down waits here and sees the outcome, not a state
  // in between.
  std::lock_guard guard(initialization_guard);
  return system_clock_handler;
}

zu_router_configuration_structure startup_router_configuration() {
  std::lock_guard guard(records_guard);
  // The structure is copied, but its thread name is a pointer. A later configure_router_params()
  // or reset_startup_records() may free that text, so the copy's name must not be used after them.
  return router_configuration;
}

zu_router_database_configuration_structure startup_database_configuration() {
  std::lock_guard guard(records_guard);
  return database_configuration;
}

void reset_startup_records() {
  std::lock_guard guard(records_guard);
  // The name goes first, while the record still holds the pointer to a possible heap copy; the
  // assignment after it would lose that pointer. The flag ends up false, which matches the literal
  // in the compiled-in record.
  replace_thread_name(router_configuration.REGISTRATION_THREAD, router_thread_name_copied,
                      kCompiledRouterConfiguration.REGISTRATION_THREAD.name, false);
  router_configuration = kCompiledRouterConfiguration;
  database_configuration = kCompiledDatabaseConfiguration;
#if !QOR_OLDER_EDITION
  zu_synchronization_configuration_structure &sync = synchronization_startup_configuration();
  replace_thread_name(sync.SYNC_THREAD, sync_thread_name_copied,
                      kCompiledSyncConfiguration.SYNC_THREAD.name, false);
  // This also sets the record's router back to null, so initialize_qor_sync has to supply it
  // again.
  sync = kCompiledSyncConfiguration;
#endif
}

}  // namespace qor_internal

extern "C" {

// ---- start-up and shut-down --------------------------------------------------------

QOR_API ZU_Status ZU_Initialization_Configure(uint32_t tick_thread_stack_size,
                                              uint32_t tick_thread_priority,
                                              uint32_t tick_thread_affinity,
                                              uint32_t tick_microseconds) {
  if (tick_microseconds == 0) {
    // A tick thread with no period would spin; nothing is started.
    ZU_Log(1, "ZU_Initialization_Configure: a tick period of 0 microseconds is refused\n");
    return ZU_Status_INVALID_PARAMETER;
  }
  // Held through the whole start, so that two threads starting at once make one handler. The
  // second finds the first one's handler live and gets success, but its own stack size, priority,
  // affinity and period are not applied.
  std::lock_guard guard(initialization_guard);
  // A second start keeps the first clock handler and its tick thread; making
  // another one would leave the first running with nobody to stop it.
  if (is_live(system_clock_handler)) return ZU_Status_SUCCESS;

  zu_clock_driver_configuration_structure configuration{};
  configuration.period = qor_internal::tick_period_from_microseconds(tick_microseconds);
  // The priority arrives unsigned and is stored signed, so a negative one passed by the caller
  // survives: 4294967295 becomes -1.
  configuration.tick_thread = {kTickThreadName, tick_thread_stack_size,
                               static_cast<int32_t>(tick_thread_priority),
                               static_cast<uintptr_t>(tick_thread_affinity)};

  // The port comes before the clock handler; ZU_Initialization_Shutdown() undoes the two in the
  // opposite order.
  if (port_Configure() != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;

  ZU_Status status = ZU_Status_SUCCESS;
  ZU_Clock_Handler_Type handler = ZU_Clock_Handler_Create_Dynamic(
      nullptr, zu_get_default_clock_driver(), &configuration, nullptr, 0, &status);
  if (handler == nullptr || status != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  system_clock_handler = handler;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Initialization_Shutdown(void) {
  std::lock_guard guard(initialization_guard);
  ZU_Clock_Handler_Type handler = system_clock_handler;
  system_clock_handler = nullptr;  // a delete releases the handler whatever it reports
  // The port is destroyed only after the handler's delete has succeeded; when the delete fails,
  // the port is left standing.
  if (ZU_Clock_Handler_Delete(handler) != ZU_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  if (port_Destroy() != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  return ZU_Status_SUCCESS;
}

// ---- configuration readers ---------------------------------------------------------

QOR_API int32_t configure_router_params(const config_database *database) {
  // A null database leaves the record as it was.
  if (database == nullptr) return -1;
  static constexpr const char kSection[] = "ROUTER_CONFIG";
  std::lock_guard guard(records_guard);
  zu_router_configuration_structure &record = router_configuration;
  // Each number is written on every read: a missing key puts the default back instead of keeping
  // what an earlier read left. After one database with BUFFER_SIZE 512, a second one without that
  // key gives 256 again.
  record.DISPLAY_DEBUG_STATE = read_number(database, kSection, "DISPLAY_DEBUG_STATE", 0);
  record.DISPLAY_DEBUG_LABEL_MESSAGE =
      read_number(database, kSection, "DISPLAY_DEBUG_LABEL_MESSAGE", 0);
  record.DISPLAY_DEBUG_BRIDGE_REGISTRATION =
      read_number(database, kSection, "DISPLAY_DEBUG_BRIDGE_REGISTRATION", 0);
  record.DISPLAY_DEBUG_ROUTER_DATABASE =
      read_number(database, kSection, "DISPLAY_DEBUG_ROUTER_DATABASE", 0);
  // Only the low 16 bits are kept, so 65537 would be stored as 1.
  record.NODE_ID = static_cast<uint16_t>(read_number(database, kSection, "NODE_ID", 0));
  record.BUFFER_SIZE = read_number(database, kSection, "BUFFER_SIZE", 256);
  record.ENABLE_REGISTRATION_MESSAGES =
      read_number(database, kSection, "ENABLE_REGISTRATION_MESSAGES", 1);
  record.ENABLE_PRIORITY_REGISTRATION =
      read_number(database, kSection, "ENABLE_PRIORITY_REGISTRATION", 0);
  record.REQUIRE_AUTHENTICATION = read_number(database, kSection, "REQUIRE_AUTHENTICATION", 0);
  // The one field read in base 16: the text 10 means 16 here.
  record.TRANSMIT_OPTIONS = read_number(database, kSection, "TRANSMIT_OPTIONS", 0, 16);

  // The thread reader leaves a fresh copy of the name (null only when none
  // could be allocated, which the router takes as the default name) and
  // does not free the one before.
  thread_spec thread = record.REGISTRATION_THREAD;
#if QOR_OLDER_EDITION
  // This edition hands over its own default priority, the same one the compiled-in record holds.
  qor_internal::parse_thread_spec(database, &thread, kSection, kRegistrationThreadName,
                                 kRegistrationThreadPriority);
#else
  qor_internal::parse_thread_spec(database, &thread, kSection, kRegistrationThreadName);
#endif
  // Frees the previous copy before the assignment below replaces the whole thread record. A null
  // name is marked as not copied, so nothing is freed for it later.
  replace_thread_name(record.REGISTRATION_THREAD, router_thread_name_copied, thread.name,
                      thread.name != nullptr);
  record.REGISTRATION_THREAD = thread;
  return 0;
}

QOR_API int32_t configure_database_params(const config_database *database) {
  if (database == nullptr) return -1;
  static constexpr const char kSection[] = "DATABASE_CONFIG";
  std::lock_guard guard(records_guard);
  zu_router_database_configuration_structure &record = database_configuration;
  const zu_router_database_configuration_structure &defaults = kCompiledDatabaseConfiguration;
  // The fallback is the compiled-in record and not the current one, so the result does not depend
  // on earlier reads. The type is given as a number in the section, not by its name.
  record.REGISTRATION_TYPE =
      read_number(database, kSection, "REGISTRATION_TYPE", defaults.REGISTRATION_TYPE);
  record.INITIAL_NUMBER_QUERIES =
      read_number(database, kSection, "INITIAL_NUMBER_QUERIES", defaults.INITIAL_NUMBER_QUERIES);
  record.QUERIES_PER_ALLOC_BLOCK = read_number(database, kSection, "QUERIES_PER_ALLOC_BLOCK",
                                               defaults.QUERIES_PER_ALLOC_BLOCK);
  record.INITIAL_NUMBER_OBJECTS =
      read_number(database, kSection, "INITIAL_NUMBER_OBJECTS", defaults.INITIAL_NUMBER_OBJECTS);
  record.OBJECTS_PER_ALLOC_BLOCK = read_number(database, kSection, "OBJECTS_PER_ALLOC_BLOCK",
                                               defaults.OBJECTS_PER_ALLOC_BLOCK);
  record.DO_ALL_LABELS_REGISTRATION = read_number(
      database, kSection, "DO_ALL_LABELS_REGISTRATION", defaults.DO_ALL_LABELS_REGISTRATION);
  record.MAXIMUM_NUMBER_LABELS =
      read_number(database, kSection, "MAXIMUM_NUMBER_LABELS", defaults.MAXIMUM_NUMBER_LABELS);
  record.MAXIMUM_REGISTRATIONS_PER_STACK =
      read_number(database, kSection, "MAXIMUM_REGISTRATIONS_PER_STACK",
                  defaults.MAXIMUM_REGISTRATIONS_PER_STACK);
  // Missing or unreadable keys do not count as a failure; only a null database gives -1.
  return 0;
}

#if !QOR_OLDER_EDITION
QOR_API int32_t configure_sync_params(const config_database *database) {
  if (database == nullptr) return -1;
  static constexpr const char kSection[] = "SYNC_CONFIG";
  std::lock_guard guard(records_guard);
  // A reference into the synchronization service's own record, so the values below take their
  // place there directly. The router field is not touched.
  zu_synchronization_configuration_structure &record =
      qor_internal::synchronization_startup_configuration();
  // The defaults here are the reader's own and differ in part from the compiled-in values: without
  // the keys, NUM_NODES goes from 30 to 1 and the thread's stack size from 1024 to 2048. A program
  // that does not call this reader keeps the compiled-in ones.
  record.NUM_NODES = read_number(database, kSection, "NUM_NODES", 1);
  record.NUM_FINAL_PACKETS_SENT = read_number(database, kSection, "NUM_FINAL_PACKETS_SENT", 2);
  record.LABEL = read_number(database, kSection, "LABEL", 273);
  record.DOMAIN = read_number(database, kSection, "DOMAIN", 0);
  record.INTERVAL = read_number(database, kSection, "INTERVAL", 100);

  char *name = nullptr;
  // A name that is found arrives as a heap string, which the record then owns. When there is none,
  // a heap copy of the default is made, so that both ways end with the same ownership.
  if (get_element(database, kSection, "THREAD_NAME", CONFIG_TYPE_STRING_ALLOC, &name, 0) !=
      CONFIG_STATUS_SUCCESS) {
    // The size counts the terminating zero: 11 bytes for the 10 characters, and the copy below
    // brings the terminator along.
    name = static_cast<char *>(ZU_Allocate_Cleared(sizeof kSyncThreadDefaultName, 0));
    if (name != nullptr) std::copy_n(kSyncThreadDefaultName, sizeof kSyncThreadDefaultName, name);
  }
  // Without memory for a copy the name stays the literal default.
  if (name != nullptr)
    replace_thread_name(record.SYNC_THREAD, sync_thread_name_copied, name, true);
  else
    replace_thread_name(record.SYNC_THREAD, sync_thread_name_copied, kSyncThreadDefaultName,
                        false);
  record.SYNC_THREAD.stack_size = read_size(database, kSection, "THREAD_STACK_SIZE", 2048);
  // The two casts cancel out for a negative priority: -5 comes back from read_number() as
  // 4294967291 and is stored as -5.
  record.SYNC_THREAD.priority =
      static_cast<int32_t>(read_number(database, kSection, "THREAD_PRIORITY", 0));
  record.SYNC_THREAD.affinity_mask = read_number(database, kSection, "THREAD_AFFINITY", 0);
  return 0;
}
#endif

// ---- router and label database ---------------------------------------------------

QOR_API ZU_Router_Type initialize_qor_router(void) {
  // Held over both creations, so that the database and the router are made from the same state of
  // the records.
  std::lock_guard guard(records_guard);
  ZU_Status status = ZU_Status_SUCCESS;
  // The database has to exist first, because the router is created on it.
  ZU_Router_Database_Type database = ZU_Router_Database_Create(
      zu_get_router_reference_database(), &database_configuration, &status);
  if (database == nullptr || status != ZU_Status_SUCCESS) return nullptr;
  ZU_Router_Type router =
      ZU_Router_Create(database, nullptr, nullptr, &router_configuration, &status);
  if (router == nullptr || status != ZU_Status_SUCCESS) {
    // The caller gets only null and has no way to reach this database, so it is deleted here.
    ZU_Router_Database_Delete(database);
    return nullptr;
  }
  return router;
}

QOR_API ZU_Status shutdown_qor_router(ZU_Router_Type router) {
  // Fetched before the router is deleted, since the database can be reached only through a live
  // router.
  ZU_Router_Database_Type database = database_of(router);
  if (database == nullptr) return ZU_Status_INVALID_HANDLE;
  // When the router cannot be deleted, the database is kept, because that router still refers to
  // it. Each of the failures here is reported as INVALID_HANDLE.
  if (ZU_Router_Delete(router) != ZU_Status_SUCCESS) return ZU_Status_INVALID_HANDLE;
  if (ZU_Router_Database_Delete(database) != ZU_Status_SUCCESS) return ZU_Status_INVALID_HANDLE;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Router_Database_Type get_qor_router_database(ZU_Router_Type router) {
  // The database still belongs to the router's life cycle: shutdown_qor_router() deletes it, so
  // the caller must not.
  return database_of(router);
}

// ---- protocol stacks -----------------------------------------------------------------

QOR_API int32_t register_qor_router_protocols(ZU_Router_Type router,
                                              const ZU_Router_Protocol_Type *stacks,
                                              const uint32_t *arguments, uint32_t count) {
  if (stacks == nullptr || arguments == nullptr || count == 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    // Empty entries are skipped but keep their position: with stacks[1] null and a count of 3,
    // stacks[0] and stacks[2] are registered with arguments[0] and arguments[2].
    if (stacks[i] == nullptr) continue;
    // The first failure ends the call, and the stacks registered before it stay registered; the
    // caller has to undo them if it wants all or nothing.
    if (ZU_Router_Register_Protocol(router, stacks[i], arguments[i]) != ZU_Status_SUCCESS)
      return -1;
  }
  return 0;
}

QOR_API int32_t deregister_qor_router_protocols(ZU_Router_Type router,
                                                const ZU_Router_Protocol_Type *stacks,
                                                uint32_t count) {
  if (stacks == nullptr || count == 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (stacks[i] == nullptr) continue;
    // Stops at the first failure as well: the stacks before it are already deregistered, the ones
    // after it have not been tried.
    if (ZU_Router_Deregister_Protocol(router, stacks[i]) != ZU_Status_SUCCESS) return -1;
  }
  return 0;
}

}  // extern "C"

namespace {

// Bridges each ordered pair of different stacks, so two stacks are joined in both directions by
// two calls: three stacks take 3 * 2 = 6 calls, four take 12. A failure ends the work at once and
// leaves the bridges made so far in place.
int32_t bridge_every_pair(ZU_Router_Type router, const ZU_Router_Protocol_Type *stacks,
                          uint32_t count, uint32_t media_address, uint32_t label_low,
                          uint32_t label_high, uint32_t domain_low, uint32_t domain_high,
                          uint32_t pass_on) {
  // The count includes null entries, so two slots with one of them null pass this test, bridge
  // nothing and return 0.
  if (stacks == nullptr || count < 2) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (stacks[i] == nullptr) continue;
    for (uint32_t j = 0; j < count; ++j) {
      // A stack is not bridged to itself, and a null partner is passed over like a null source.
      if (j == i || stacks[j] == nullptr) continue;
      if (ZU_Router_Bridge_Protocol(router, stacks[i], stacks[j], media_address, label_low,
                                    label_high, domain_low, domain_high,
                                    pass_on) != ZU_Status_SUCCESS)
        return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

QOR_API int32_t bridge_qor_router_protocols(ZU_Router_Type router,
                                            const ZU_Router_Protocol_Type *stacks,
                                            uint32_t count) {
  // Covers the full 32-bit range of labels and of domains, 0 to 0xFFFFFFFF, with 0 for both the
  // media address and pass_on.
  return bridge_every_pair(router, stacks, count, 0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0);
}

#if !QOR_OLDER_EDITION
QOR_API int32_t bridge_qor_router_protocols_specify_everything(
    ZU_Router_Type router, const ZU_Router_Protocol_Type *stacks, uint32_t count,
    uint32_t media_address, uint32_t label_low, uint32_t label_high, uint32_t domain_low,
    uint32_t domain_high, uint32_t pass_on) {
  // The address, the ranges and pass_on go to each pair as given, so one call cannot use different
  // ranges for the two directions of a pair.
  return bridge_every_pair(router, stacks, count, media_address, label_low, label_high,
                           domain_low, domain_high, pass_on);
}

#endif

}  // extern "C"
