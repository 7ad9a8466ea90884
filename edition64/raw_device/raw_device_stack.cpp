// The raw-device stack: its records with their compiled-in values, its row
// of the one stack builder (router layer "XRD_MB", adaptation layer, xrd
// binding) and its section readers, which are rows of the key tables. The
// records are read and changed under transport_guard(), on the
// application's set-up thread, as every transport's are.
#include "edition64/raw_device/raw_device_stack.hpp"

#include <array>
#include <mutex>

#include "config/readers/section_tables.hpp"
#include "config/stacks/compiled_records.hpp"
#include "config/stacks/stack_builder.hpp"
#include "config/stacks/transport_records.hpp"
#include "qor/zu_protocols.h"
#include "qor/zu_raw_device.h"

namespace qor_internal {
namespace {

inline constexpr const char kRawDeviceSection[] = "XRD_MEDIA_PROTOCOL_CONFIG";
inline constexpr const char kRouterLayerName[] = "XRD_MB";
constexpr uint32_t kRawDeviceThreadStackSize = 4096;
constexpr uint32_t kRawDeviceTimeoutMs = 100;

using RawBindingRecord = HeldRecord<raw_media_binding_configuration_structure>;

// The adapter's keys and "ENABLE_XRD", which only this stack reads.
consteval std::array<SectionKey, 5> raw_adapter_keys() {
  using R = adapter_protocol_configuration_structure;
  // Only the first four shared adapter keys are taken over, by index. A key added to kAdapterKeys
  // later does not appear here until it is listed and the array size raised.
  return {kAdapterKeys[0], kAdapterKeys[1], kAdapterKeys[2], kAdapterKeys[3],
          number_key("ENABLE_XRD", QOR_RECORD_FIELD(R, skip_format), 0)};
}
constexpr auto kRawAdapterKeys = raw_adapter_keys();

// The binding record starts all zero, so the timeouts, stack size and names come from these rows.
// MESSAGE_DEFINITIONS has no row, because it is a pointer that configure_raw_media_binding_params
// stores itself.
consteval std::array<SectionKey, 9> raw_binding_keys() {
  using R = raw_media_binding_configuration_structure;
  return {
      number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_SEND), 0),
      number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_RECV), 0),
      number_key("RXTIMEOUT", QOR_RECORD_FIELD(R, RXTIMEOUT), kRawDeviceTimeoutMs),
      number_key("TXTIMEOUT", QOR_RECORD_FIELD(R, TXTIMEOUT), kRawDeviceTimeoutMs),
      text_key("THREAD_NAME", QOR_RECORD_FIELD(R, RECV_THREAD.name), "RawReceiverMB"),
      unsigned_key("THREAD_STACK_SIZE", QOR_RECORD_FIELD(R, RECV_THREAD.stack_size),
                   kRawDeviceThreadStackSize),
      number_key("THREAD_PRIORITY", QOR_RECORD_FIELD(R, RECV_THREAD.priority),
                 static_cast<uint32_t>(kOlderRawDeviceThreadPriority)),
      number_key("THREAD_AFFINITY", QOR_RECORD_FIELD(R, RECV_THREAD.affinity_mask), 0),
      text_key("PROTOCOL_NAME", QOR_RECORD_FIELD(R, PROTOCOL_NAME), kRouterLayerName),
  };
}
constexpr auto kRawBindingKeys = raw_binding_keys();

// The unchanging copy of the pool entries. The records point at raw_device_pool instead, and
// reset_raw_device_stack refills that from here.
inline constexpr PoolEntries3 kRawDevicePool = {{{100, 8}, {50, 128}, {50, 1456}}};
// The router layer is always "XRD_MB": no reader changes its name.
inline const zu_router_protocol_configuration_structure kCompiledRawRouterLayer = {
    kNoRouterYet, kRouterLayerName, 0, 0};

// Everything the stack can change sits in one object, so a reset can replace it with a single
// assignment. The row below holds addresses of these members, so the object must stay where it is.
struct RawDeviceRecords {
  PoolList pools;
  RouterLayerRecord router;
  AdapterRecord adapter;
  RawBindingRecord binding;  // all zero until its reader runs
  BuiltStack built;
};

// Must be defined before records, whose initializer takes this array's address and size.
PoolEntries3 raw_device_pool = kRawDevicePool;

// Value initialization leaves the binding zero, the definition set null and the stack marked as
// not built; only the pools, router and adapter get other values.
RawDeviceRecords compiled_records() {
  RawDeviceRecords r{};
  // The pool list receives the same array twice, once as the configuration and once as the pointer
  // and count behind it. Nothing is copied, so a change to raw_device_pool shows through both.
  r.pools = PoolList{{static_cast<uint32_t>(raw_device_pool.size()), raw_device_pool.data()},
                     raw_device_pool.data(), static_cast<uint32_t>(raw_device_pool.size())};
  r.router.value = kCompiledRawRouterLayer;
  r.adapter.value = kCompiledAdapter;
  return r;
}

RawDeviceRecords records = compiled_records();

// The row keeps pointers and no values, so whatever the section readers store before the build is
// what the builder sees. The 3 is the number of layer entries above it and must change with them.
const StackRow row = {&records.pools,
                      &records.router.value,
                      RouterLayerName::from_record,
                      {{{&zu_get_router_protocol_module, &records.router.value},
                        {&zu_get_zu_router_protocol_adaptation_layer, &records.adapter.value},
                        {&zu_get_media_binding_xrd, &records.binding.value}}},
                      3,
                      &records.built};

}  // namespace

// This and the next three functions return references into the live records and take no lock. The
// caller holds transport_guard() while using them, and a later reader or reset changes what they
// show.
const zu_router_buffer_configuration_structure &raw_device_pool_list() {
  return records.pools.configuration;
}
const zu_router_protocol_configuration_structure &raw_device_router_record() {
  return records.router.value;
}
const adapter_protocol_configuration_structure &raw_device_adapter_record() {
  return records.adapter.value;
}
const raw_media_binding_configuration_structure &raw_device_binding_record() {
  return records.binding.value;
}

void reset_raw_device_stack() {
  std::lock_guard lock(transport_guard());
  // A running stack is taken down first, since its layers were configured from the records and
  // texts released below.
  if (records.built.built) {
    // A stack without layers has no layers[0] to disable.
    if (records.built.layer_count > 0) ZU_Router_Protocol_Disable_Stack(records.built.layers[0]);
    shut_down_stack(row);
  }
  // The texts are freed while the records still hold their pointers; the assignment at the end
  // overwrites those pointers.
  records.router.texts.free_all(&records.router.value);
  records.adapter.texts.free_all(&records.adapter.value);
  records.binding.texts.free_all(&records.binding.value);
  records.pools.restore_defaults();
  // compiled_records() only points at this array, so its entries have to be restored separately.
  raw_device_pool = kRawDevicePool;
  // This also clears the definition set, so raw_media_binding_configure fails until
  // configure_raw_media_binding_params supplies one again.
  records = compiled_records();
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API int32_t configure_raw_buffer_pools_params(const config_database *database) {
  if (database == nullptr) return -1;
  std::lock_guard lock(transport_guard());
  return read_pool_list(database, kPoolSection, records.pools);
}

QOR_API int32_t configure_raw_router_protocol_params(const config_database *database) {
  return read_transport_section(database, kRouterProtocolSection, kRouterSwitchKeys,
                                records.router);
}

QOR_API int32_t configure_raw_adapter_protocol_params(const config_database *database) {
  return read_transport_section(database, kAdapterSection, kRawAdapterKeys, records.adapter);
}

QOR_API int32_t configure_raw_media_binding_params(const config_database *database,
                                                   xrd_message_definition_set *definitions) {
  if (database == nullptr) return -1;
  std::lock_guard lock(transport_guard());
  // The pointer is stored, not the set, so the set must outlive its use by the binding. Null is
  // accepted here and refused later by raw_media_binding_configure.
  records.binding.value.MESSAGE_DEFINITIONS = definitions;
  return read_section(database, kRawDeviceSection, kRawBindingKeys, &records.binding.value,
                      records.binding.texts);
}

QOR_API ZU_Router_Protocol_Type raw_media_binding_configure(ZU_Router_Type router) {
  std::lock_guard lock(transport_guard());
  // A second call fails and leaves the existing stack alone. This check comes first so that the
  // pool defaults are not restored beneath a stack that is in use.
  if (records.built.built) return ZU_STACK_BUILD_FAILED;
  // Without a definition set the binding could not be made: nothing is.
  if (records.binding.value.MESSAGE_DEFINITIONS == nullptr) {
    records.pools.restore_defaults();
    return ZU_STACK_BUILD_FAILED;
  }
  // layers[0] is read only after a successful build and is the handle the caller gets for the
  // whole stack.
  return build_stack(row, router) ? records.built.layers[0] : ZU_STACK_BUILD_FAILED;
}

QOR_API int32_t raw_media_binding_shutdown(void) {
  std::lock_guard lock(transport_guard());
  // Any result other than done becomes -1. Freeing the texts and restoring the compiled values is
  // left to reset_raw_device_stack.
  return shut_down_stack(row) == ShutdownResult::done ? 0 : -1;
}

}  // extern "C"
