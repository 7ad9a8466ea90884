// The exported section readers, builders, shut-downs and default-pool
// accessors of the single-stack transports: each is one line over the key
// tables, the pool reader and the builder's rows.
#include <mutex>

#include "config/readers/section_tables.hpp"
#include "config/stacks/transport_records.hpp"
#include "qor/zu_transport_stacks.h"

namespace qor_internal {
namespace {

// The tables whose defaults differ per transport (the older edition's
// thread priorities; the router layer's default name).
constexpr auto kRegistrationKeys = simple_registration_keys(kMostThreads);
// Used by the two message-queue transports, mq and mqf, while udpf and serial read the same
// section with kRegistrationKeys. The tables differ only in the thread argument.
constexpr auto kQueueRegistrationKeys = simple_registration_keys(kQueueThreads);
// The two sizes repeat those of kCompiledUdpfFragmentation, so udpf has the same sizes with or
// without its reader. Change both places together. The two thread arguments differ here, unlike in
// the serial and mqf tables.
constexpr auto kUdpfFragmentationKeys =
    fragmentation_keys(65536, 65536, kMostThreads, kQueueThreads);
// 1024 and 256 match kCompiledSerialFragmentation. The serial pool list has classes of just these
// two sizes, so a change here also concerns kSerialPool.
constexpr auto kSerialFragmentationKeys = fragmentation_keys(1024, 256, kMostThreads, kMostThreads);
// 1472 and 512 match kCompiledMqfFragmentation and the two largest classes of kMqPool. Both thread
// arguments are kQueueThreads, since mqf runs over the message queue.
constexpr auto kMqfFragmentationKeys = fragmentation_keys(1472, 512, kQueueThreads, kQueueThreads);
// Default name for the router layers of udpf and mqf. The builder uses a name from the record only
// for rows marked RouterLayerName::from_record, which are udpf, udp_raw and mqf.
constexpr auto kUdpRouterNameKeys = router_name_keys("UDP_MB");
constexpr auto kUdpRawRouterNameKeys = router_name_keys("UDP_RAW_MB");

// N and Record are deduced from the key table and the held record, so one template serves the
// registration, fragmentation, decoupler, adapter and binding readers. The table must be written
// for the record type it is paired with, as nothing here checks that the two belong together.
template <size_t N, class Record>
int32_t read(const config_database *database, const char *section,
             const std::array<SectionKey, N> &keys, HeldRecord<Record> &record) {
  return read_transport_section(database, section, keys, record);
}

// "PROTOCOL_NAME" from the media-binding section, the switches from
// "ROUTER_PROTOCOL_CONFIG".
int32_t read_router_layer(const config_database *database, const char *binding_section,
                          const std::array<SectionKey, 1> &name_keys, RouterLayerRecord &record) {
  // Tested before the lock and before the record is touched, so a null database gives -1 and
  // leaves the name and switches as they were.
  if (database == nullptr) return -1;
  // One lock covers both sections, so a build cannot run between them and create the router layer
  // with the new name but the old switches.
  std::lock_guard lock(transport_guard());
  // Both reads fill the same record and share its text holder. The result of this first read is
  // not passed on: the caller gets the result for the switches section alone.
  read_section(database, binding_section, name_keys, &record.value, record.texts);
  return read_section(database, kRouterProtocolSection, kRouterSwitchKeys, &record.value,
                      record.texts);
}

// Replaces the list the next build takes its pool from. The list lasts for one stack: a failed
// build and a completed shut-down both put the compiled-in list back, so a caller who wants the
// file's list again must read it again before the next build.
int32_t read_pools(const config_database *database, PoolList &pools) {
  if (database == nullptr) return -1;
  std::lock_guard lock(transport_guard());
  // The lock is already held here, so read_pool_list runs against a list that no builder or
  // default-pool accessor is using.
  return read_pool_list(database, kPoolSection, pools);
}

// The router layers of these stacks are always unnamed with both switches
// 0: nothing to read.
int32_t read_nothing(const config_database *database) { return database != nullptr ? 0 : -1; }

// Builds under the guard and returns the top layer, which is the router layer in every row that
// has layers. A stack that already stands also gives ZU_STACK_BUILD_FAILED, and is left untouched.
ZU_Router_Protocol_Type build(Transport transport, ZU_Router_Type router) {
  std::lock_guard lock(transport_guard());
  const StackRow &row = transport_row(transport);
  // build_stack stores the finished state in row.built before it returns true, so layers[0] is
  // valid here. For local, which has no layers, the handle is null on success. Null therefore does
  // not mean failure: compare with ZU_STACK_BUILD_FAILED.
  return build_stack(row, router) ? row.built->layers[0] : ZU_STACK_BUILD_FAILED;
}

// Folds three outcomes into two: 0 when the stack was taken apart, -1 both when nothing was built
// and when a layer is still enabled. After -1 from an enabled stack, everything still stands, and
// the call can be repeated once the stack is deregistered. The unbind status is not asked for, so
// it does not affect the result.
int32_t shut_down(Transport transport) {
  std::lock_guard lock(transport_guard());
  return shut_down_stack(transport_row(transport)) == ShutdownResult::done ? 0 : -1;
}

// Callers form a reference into the records before the lock is taken. That only computes an
// address; the contents are read and written later, under the guard. The addresses stay valid
// across a reset, which assigns the records in place.
TransportRecords &records() { return transport_records(); }

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// ---- "ROUTER_BUFFER_POOLS" --------------------------------------------------------

QOR_API int32_t configure_udpf_buffer_pools_params(const config_database *database) {
  // Like the six pool readers after it, this must run before the transport's builder to have an
  // effect on that stack, because the pool is created in the first build step.
  return read_pools(database, records().udpf.pools);
}
// The udp_raw list has three compiled-in entries, not four, and is the one list without
// default-pool accessors below. Reading a section is the way to change it through these exports.
QOR_API int32_t configure_udp_raw_buffer_pools_params(const config_database *database) {
  return read_pools(database, records().udp_raw.pools);
}
// For local the pool is the whole stack, so this list is the only setting its build uses.
QOR_API int32_t configure_local_buffer_pools_params(const config_database *database) {
  return read_pools(database, records().local.pools);
}
// Serves the serial stack with and without fragmentation, whose rows point to the same list.
QOR_API int32_t configure_serial_buffer_pools_params(const config_database *database) {
  return read_pools(database, records().serial.pools);
}
QOR_API int32_t configure_tcp_buffer_pools_params(const config_database *database) {
  return read_pools(database, records().tcp.pools);
}
QOR_API int32_t configure_mq_buffer_pools_params(const config_database *database) {
  return read_pools(database, records().mq.pools);
}
QOR_API int32_t configure_mqf_buffer_pools_params(const config_database *database) {
  return read_pools(database, records().mqf.pools);
}

// ---- Router layer -------------------------------------------------------------------

QOR_API int32_t configure_udpf_router_protocol_params(const config_database *database) {
  // The name matters for udpf because its row takes the layer's name from the record. It must be
  // read before the build, which passes it on when it creates the layer.
  return read_router_layer(database, kUdpSection, kUdpRouterNameKeys, records().udpf.router);
}
// Reads its name from the raw UDP section and falls back to "UDP_RAW_MB", so udpf and udp_raw can
// carry different names in one process.
QOR_API int32_t configure_udp_raw_router_protocol_params(const config_database *database) {
  return read_router_layer(database, kUdpRawSection, kUdpRawRouterNameKeys,
                           records().udp_raw.router);
}
QOR_API int32_t configure_mqf_router_protocol_params(const config_database *database) {
  return read_router_layer(database, kUdpSection, kUdpRouterNameKeys, records().mqf.router);
}
// The local row has no router record and no layers at all, so the result only tells a null
// database (-1) from any other (0).
QOR_API int32_t configure_local_router_protocol_params(const config_database *database) {
  return read_nothing(database);
}
QOR_API int32_t configure_serial_router_protocol_params(const config_database *database) {
  return read_nothing(database);
}
QOR_API int32_t configure_tcp_router_protocol_params(const config_database *database) {
  return read_nothing(database);
}
QOR_API int32_t configure_mq_router_protocol_params(const config_database *database) {
  return read_nothing(database);
}

// ---- Protocol modules ---------------------------------------------------------------

QOR_API int32_t configure_udpf_simple_registration_protocol_params(
    const config_database *database) {
  // The record exists apart for each transport, so reading the shared registration section for
  // udpf leaves the serial, mq and mqf records as they are.
  return read(database, kRegistrationSection, kRegistrationKeys, records().udpf.registration);
}
QOR_API int32_t configure_serial_simple_registration_protocol_params(
    const config_database *database) {
  return read(database, kRegistrationSection, kRegistrationKeys, records().serial.registration);
}
// Takes the queue table, as mqf does, so a default thread priority may differ from that of udpf
// and serial although the section is the same.
QOR_API int32_t configure_mq_simple_registration_protocol_params(const config_database *database) {
  return read(database, kRegistrationSection, kQueueRegistrationKeys, records().mq.registration);
}
QOR_API int32_t configure_mqf_simple_registration_protocol_params(
    const config_database *database) {
  return read(database, kRegistrationSection, kQueueRegistrationKeys, records().mqf.registration);
}
QOR_API int32_t configure_udpf_fragmentation_params(const config_database *database) {
  return read(database, kFragmentSection, kUdpfFragmentationKeys, records().udpf.fragmentation);
}
// Affects the serial stack with fragmentation only. The row without it has no fragmentation layer
// and never looks at this record.
QOR_API int32_t configure_serial_fragmentation_params(const config_database *database) {
  return read(database, kFragmentSection, kSerialFragmentationKeys,
              records().serial.fragmentation);
}
QOR_API int32_t configure_mqf_fragmentation_params(const config_database *database) {
  return read(database, kFragmentSection, kMqfFragmentationKeys, records().mqf.fragmentation);
}
// The mq decoupler reader is exported in both editions; the three below exist only in the older
// one.
QOR_API int32_t configure_mq_decoupler_protocol_params(const config_database *database) {
  return read(database, kDecouplerSection, kDecouplerKeys, records().mq.decoupler);
}
#if QOR_OLDER_EDITION
// Without QOR_OLDER_EDITION this reader and the next two are not built, but the udpf, serial and
// mqf rows still contain a decoupling layer. It is then created from the compiled-in record, with
// both values 0.
QOR_API int32_t configure_udpf_decoupler_protocol_params(const config_database *database) {
  return read(database, kDecouplerSection, kDecouplerKeys, records().udpf.decoupler);
}
QOR_API int32_t configure_serial_decoupler_protocol_params(const config_database *database) {
  return read(database, kDecouplerSection, kDecouplerKeys, records().serial.decoupler);
}
QOR_API int32_t configure_mqf_decoupler_protocol_params(const config_database *database) {
  return read(database, kDecouplerSection, kDecouplerKeys, records().mqf.decoupler);
}
#endif
// Only the udp_raw row has an adaptation layer, between its router and its binding.
QOR_API int32_t configure_udp_raw_adapter_protocol_params(const config_database *database) {
  return read(database, kAdapterSection, kAdapterKeys, records().udp_raw.adapter);
}

// ---- Media bindings -----------------------------------------------------------------

QOR_API int32_t configure_udpf_media_binding_params(const config_database *database) {
  return read(database, kUdpSection, kUdpBindingKeys, records().udpf.binding);
}
QOR_API int32_t configure_udp_raw_media_binding_params(const config_database *database) {
  return read(database, kUdpRawSection, kUdpRawBindingKeys, records().udp_raw.binding);
}
// Both serial stacks open their binding from this one record, so it holds for whichever is built
// next.
QOR_API int32_t configure_serial_media_binding_params(const config_database *database) {
  return read(database, kSerialSection, kSerialBindingKeys, records().serial.binding);
}
QOR_API int32_t configure_tcp_media_binding_params(const config_database *database) {
  return read(database, kTcpSection, kTcpBindingKeys, records().tcp.binding);
}
QOR_API int32_t configure_mq_media_binding_params(const config_database *database) {
  return read(database, kMqSection, kMqBindingKeys, records().mq.binding);
}
// Same section and keys as mq, but a record of its own: a database with one MQ section configures
// both transports, and each reader must be called for its own stack.
QOR_API int32_t configure_mqf_media_binding_params(const config_database *database) {
  return read(database, kMqSection, kMqBindingKeys, records().mqf.binding);
}

// ---- Builders and shut-downs --------------------------------------------------------

QOR_API ZU_Router_Protocol_Type udpf_media_binding_configure(ZU_Router_Type router) {
  // The layers are created from the records as they stand at this moment, so the readers must have
  // run before this call.
  return build(Transport::udpf, router);
}
// Deregister the stack first: while one of its layers is enabled this returns -1 and frees
// nothing.
QOR_API int32_t udpf_media_binding_shutdown(void) { return shut_down(Transport::udpf); }

QOR_API ZU_Router_Protocol_Type udp_raw_media_binding_configure(ZU_Router_Type router) {
  return build(Transport::udp_raw, router);
}
QOR_API int32_t udp_raw_media_binding_shutdown(void) { return shut_down(Transport::udp_raw); }

QOR_API int32_t local_media_binding_configure(void) {
  // The router argument is null because the row has no router record to write it to. A successful
  // build returns a null layer handle, so the result is compared with the failure value and turned
  // into 0 or -1.
  return build(Transport::local, nullptr) != ZU_STACK_BUILD_FAILED ? 0 : -1;
}
QOR_API int32_t local_media_binding_shutdown(void) { return shut_down(Transport::local); }

QOR_API ZU_Router_Protocol_Type mq_media_binding_configure(ZU_Router_Type router) {
  return build(Transport::mq, router);
}
QOR_API int32_t mq_media_binding_shutdown(void) { return shut_down(Transport::mq); }

QOR_API ZU_Router_Protocol_Type mqf_media_binding_configure(ZU_Router_Type router) {
  return build(Transport::mqf, router);
}
QOR_API int32_t mqf_media_binding_shutdown(void) { return shut_down(Transport::mqf); }
// The two serial stacks share their records and built state: building
// either while one stands fails, and either shut-down takes apart the one
// that stands.
QOR_API ZU_Router_Protocol_Type serial_media_binding_configure(ZU_Router_Type router) {
  return build(Transport::serial, router);
}
QOR_API int32_t serial_media_binding_shutdown(void) { return shut_down(Transport::serial); }
QOR_API ZU_Router_Protocol_Type serial_media_binding_configure_no_frag(ZU_Router_Type router) {
  // Fails while the five-layer serial stack stands, because the builder looks at the shared built
  // state before it touches the pool or the records.
  return build(Transport::serial_no_frag, router);
}
QOR_API int32_t serial_media_binding_shutdown_no_frag(void) {
  // Works from the built state, not from the row's layer list. If the five-layer stack stands, its
  // stored count of 5 is used and all five layers are deleted, although this row lists four.
  return shut_down(Transport::serial_no_frag);
}

QOR_API ZU_Router_Protocol_Type tcp_media_binding_configure(ZU_Router_Type router) {
  // The shortest stack with layers: the router layer sits directly on the socket binding, with no
  // registration or fragmentation between them.
  return build(Transport::tcp, router);
}
QOR_API int32_t tcp_media_binding_shutdown(void) { return shut_down(Transport::tcp); }

// ---- Compiled-in pool lists -----------------------------------------------------------

#define QOR_DEFAULT_POOL_ACCESSORS(t, first)                                                 \
  QOR_API void configure_##t##_media_binding_set_default_max_buffer_pool_bin(               \
      uint32_t number_of_buffers, uint32_t buffer_size) {                                    \
    std::lock_guard lock(transport_guard());                                                 \
    default_pool_entry(records().t.pools, first) = {number_of_buffers, buffer_size};         \
  }                                                                                          \
  QOR_API void configure_##t##_media_binding_set_default_max_number_buffers(                \
      uint32_t number_of_buffers) {                                                          \
    std::lock_guard lock(transport_guard());                                                 \
    default_pool_entry(records().t.pools, first).number_of_buffers = number_of_buffers;      \
  }                                                                                          \
  QOR_API void configure_##t##_media_binding_set_default_max_buffer_size(                   \
      uint32_t buffer_size) {                                                                \
    std::lock_guard lock(transport_guard());                                                 \
    default_pool_entry(records().t.pools, first).buffer_size = buffer_size;                  \
  }                                                                                          \
  QOR_API void configure_##t##_media_binding_get_default_max_buffer_pool_bin(               \
      uint32_t *number_of_buffers, uint32_t *buffer_size) {                                  \
    std::lock_guard lock(transport_guard());                                                 \
    const zu_router_buffer_pool_entry &entry = default_pool_entry(records().t.pools, first); \
    if (number_of_buffers != nullptr) *number_of_buffers = entry.number_of_buffers;          \
    if (buffer_size != nullptr) *buffer_size = entry.buffer_size;                            \
  }                                                                                          \
  QOR_API uint32_t configure_##t##_media_binding_get_default_max_number_buffers(void) {     \
    std::lock_guard lock(transport_guard());                                                 \
    return default_pool_entry(records().t.pools, first).number_of_buffers;                   \
  }                                                                                          \
  QOR_API uint32_t configure_##t##_media_binding_get_default_max_buffer_size(void) {        \
    std::lock_guard lock(transport_guard());                                                 \
    return default_pool_entry(records().t.pools, first).buffer_size;                         \
  }

// The flag says where the largest class stands: first in the udpf list ({10, 65536}), last in the
// others, such as {50, 1024} for serial. Setting the serial size to 2048 gives {50, 2048} and
// keeps the count. The setters write to the compiled-in list, so the next build without a list
// from a file uses the new value. They check neither zero nor the order of the classes.
QOR_DEFAULT_POOL_ACCESSORS(udpf, true)
QOR_DEFAULT_POOL_ACCESSORS(local, false)
QOR_DEFAULT_POOL_ACCESSORS(serial, false)
QOR_DEFAULT_POOL_ACCESSORS(tcp, false)
QOR_DEFAULT_POOL_ACCESSORS(mq, false)
QOR_DEFAULT_POOL_ACCESSORS(mqf, false)
#undef QOR_DEFAULT_POOL_ACCESSORS

}  // extern "C"
