// The single-stack transports' records with their compiled-in values, and
// the builder's rows over them. Everything here is read and changed under
// transport_guard(), on the application's set-up thread.
#include "config/stacks/transport_records.hpp"

#include <array>

#include "config/stacks/compiled_records.hpp"

namespace qor_internal {
namespace {

// The compiled-in pool lists themselves: the default-pool accessors change
// them, and a build without a list read from a file uses them.
PoolEntries4 udpf_pool = kUdpPool;
// A list of three. The length travels with the array through pool_list, so it needs no separate
// count.
PoolEntries3 udp_raw_pool = kUdpRawPool;
PoolEntries4 local_pool = kLocalPool;
PoolEntries4 serial_pool = kSerialPool;
// Starts with the same values as serial_pool but is a separate array, so the tcp accessors do not
// change the serial list.
PoolEntries4 tcp_pool = kTcpPool;
PoolEntries4 mq_pool = kMqPool;
// Also a copy of its own: mq and mqf start equal and can then be changed apart.
PoolEntries4 mqf_pool = kMqPool;

// Points the active configuration and the defaults at the same array. A change made through a
// default-pool accessor is therefore seen by the next build at once, unless a list read from a
// file has taken the configuration's place. The array must outlive the list, which is why the
// arrays above have static lifetime.
template <size_t N>
PoolList pool_list(std::array<zu_router_buffer_pool_entry, N> &entries) {
  return PoolList{{static_cast<uint32_t>(N), entries.data()}, entries.data(),
                  static_cast<uint32_t>(N)};
}

// Used for the first start and for every reset, so both begin from the same values. A record left
// out here would start zeroed instead of with its compiled-in values.
TransportRecords compiled_records() {
  // The empty braces also give each transport a built state of "not built" with null handles.
  TransportRecords r{};
  r.udpf.pools = pool_list(udpf_pool);
  // Named here because the udpf row uses from_record. The record chosen for a transport and its
  // row's naming must agree: for the unnamed rows the name is null and the builder does not read
  // it.
  r.udpf.router.value = kCompiledNamedRouterLayer;
  r.udpf.registration.value = kCompiledRegistration;
  r.udpf.decoupler.value = kCompiledDecoupler;
  r.udpf.fragmentation.value = kCompiledUdpfFragmentation;
  r.udpf.binding.value = kCompiledUdpBinding;

  r.udp_raw.pools = pool_list(udp_raw_pool);
  r.udp_raw.router.value = kCompiledNamedRouterLayer;
  r.udp_raw.adapter.value = kCompiledAdapter;
  r.udp_raw.binding.value = kCompiledUdpRawBinding;

  // Nothing but the pool, as the local row has no layers.
  r.local.pools = pool_list(local_pool);

  // These values serve two rows, the serial stack with fragmentation and the one without.
  r.serial.pools = pool_list(serial_pool);
  r.serial.router.value = kCompiledUnnamedRouterLayer;
  r.serial.registration.value = kCompiledRegistration;
  r.serial.decoupler.value = kCompiledDecoupler;
  r.serial.fragmentation.value = kCompiledSerialFragmentation;
  r.serial.binding.value = kCompiledSerialBinding;

  r.tcp.pools = pool_list(tcp_pool);
  r.tcp.router.value = kCompiledUnnamedRouterLayer;
  r.tcp.binding.value = kCompiledTcpBinding;

  r.mq.pools = pool_list(mq_pool);
  r.mq.router.value = kCompiledUnnamedRouterLayer;
  r.mq.registration.value = kCompiledRegistration;
  r.mq.decoupler.value = kCompiledDecoupler;
  r.mq.binding.value = kCompiledMqBinding;

  r.mqf.pools = pool_list(mqf_pool);
  r.mqf.router.value = kCompiledNamedRouterLayer;
  r.mqf.registration.value = kCompiledRegistration;
  r.mqf.decoupler.value = kCompiledDecoupler;
  r.mqf.fragmentation.value = kCompiledMqfFragmentation;
  // Starts from the same binding values as mq, queue names included, in a record of its own.
  r.mqf.binding.value = kCompiledMqBinding;
  return r;
}

// One object for the life of the process. The rows below keep pointers into it, so it may be
// assigned to but never moved or replaced by another object.
TransportRecords records = compiled_records();
// Not recursive: a function that holds it must not call one that takes it again, such as the
// exported readers, builders and shut-downs.
std::mutex guard;

// One row per stack, in the order of Transport.
const StackRow rows[] = {
    // udpf: router; simple registration; decoupling; fragmentation; UDP.
    {&records.udpf.pools,
     &records.udpf.router.value,
     RouterLayerName::from_record,
     {{{&zu_get_router_protocol_module, &records.udpf.router.value},
       {&zu_get_zu_router_protocol_simple_registration, &records.udpf.registration.value},
       {&zu_get_zu_router_protocol_decoupling_layer, &records.udpf.decoupler.value},
       {&zu_get_zu_router_protocol_fragmentation_layer, &records.udpf.fragmentation.value},
       {&zu_get_media_binding_udp, &records.udpf.binding.value}}},
     5,
     &records.udpf.built},
    // udp_raw: router; adaptation; raw UDP.
    {&records.udp_raw.pools,
     &records.udp_raw.router.value,
     RouterLayerName::from_record,
     {{{&zu_get_router_protocol_module, &records.udp_raw.router.value},
       {&zu_get_zu_router_protocol_adaptation_layer, &records.udp_raw.adapter.value},
       {&zu_get_media_binding_udp_raw, &records.udp_raw.binding.value}}},
     3,
     &records.udp_raw.built},
    // local: a buffer pool only.
    {&records.local.pools, nullptr, RouterLayerName::unnamed, {}, 0, &records.local.built},
    // mq: router (unnamed); simple registration; decoupling; MQ.
    {&records.mq.pools,
     &records.mq.router.value,
     RouterLayerName::unnamed,
     {{{&zu_get_router_protocol_module, &records.mq.router.value},
       {&zu_get_zu_router_protocol_simple_registration, &records.mq.registration.value},
       {&zu_get_zu_router_protocol_decoupling_layer, &records.mq.decoupler.value},
       {&zu_get_media_binding_mq, &records.mq.binding.value}}},
     4,
     &records.mq.built},
    // mqf: router; simple registration; decoupling; fragmentation; MQ.
    {&records.mqf.pools,
     &records.mqf.router.value,
     RouterLayerName::from_record,
     {{{&zu_get_router_protocol_module, &records.mqf.router.value},
       {&zu_get_zu_router_protocol_simple_registration, &records.mqf.registration.value},
       {&zu_get_zu_router_protocol_decoupling_layer, &records.mqf.decoupler.value},
       {&zu_get_zu_router_protocol_fragmentation_layer, &records.mqf.fragmentation.value},
       {&zu_get_media_binding_mq, &records.mqf.binding.value}}},
     5,
     &records.mqf.built},
    // serial: router; simple registration; decoupling; fragmentation; serial.
    {&records.serial.pools,
     &records.serial.router.value,
     RouterLayerName::unnamed,
     {{{&zu_get_router_protocol_module, &records.serial.router.value},
       {&zu_get_zu_router_protocol_simple_registration, &records.serial.registration.value},
       {&zu_get_zu_router_protocol_decoupling_layer, &records.serial.decoupler.value},
       {&zu_get_zu_router_protocol_fragmentation_layer, &records.serial.fragmentation.value},
       {&zu_get_media_binding_serial, &records.serial.binding.value}}},
     5,
     &records.serial.built},
    // serial without fragmentation: router; simple registration; decoupling;
    // serial. Its records and built state are the serial stack's.
    {&records.serial.pools,
     &records.serial.router.value,
     RouterLayerName::unnamed,
     {{{&zu_get_router_protocol_module, &records.serial.router.value},
       {&zu_get_zu_router_protocol_simple_registration, &records.serial.registration.value},
       {&zu_get_zu_router_protocol_decoupling_layer, &records.serial.decoupler.value},
       {&zu_get_media_binding_serial, &records.serial.binding.value}}},
     4,
     &records.serial.built},
    // tcp: router; TCP socket.
    {&records.tcp.pools,
     &records.tcp.router.value,
     RouterLayerName::unnamed,
     {{{&zu_get_router_protocol_module, &records.tcp.router.value},
       {&zu_get_media_binding_tcp_socket, &records.tcp.binding.value}}},
     2,
     &records.tcp.built},
};
// transport_row uses the enum value as an index, so these checks fix the numbers the table was
// laid out for. They test the enum, not the rows: a new transport needs its enum value, its row at
// the same position and its own check. A serial_no_frag of 5, for example, would pick the
// five-layer row.
static_assert(static_cast<size_t>(Transport::udpf) == 0);
static_assert(static_cast<size_t>(Transport::udp_raw) == 1);
static_assert(static_cast<size_t>(Transport::local) == 2);
static_assert(static_cast<size_t>(Transport::mq) == 3);
static_assert(static_cast<size_t>(Transport::mqf) == 4);
static_assert(static_cast<size_t>(Transport::serial) == 5);
static_assert(static_cast<size_t>(Transport::serial_no_frag) == 6);
static_assert(static_cast<size_t>(Transport::tcp) == 7);

// Every record with its text ownership, for the reset.
template <class Visit>
void for_each_held_record(TransportRecords &r, Visit &&visit) {
  // A new record must be added here as well, or the reset will not free the texts its reader left
  // in it. The local transport is absent because it has only a pool list.
  visit(r.udpf.router), visit(r.udpf.registration), visit(r.udpf.decoupler),
      visit(r.udpf.fragmentation), visit(r.udpf.binding);
  visit(r.udp_raw.router), visit(r.udp_raw.adapter), visit(r.udp_raw.binding);
  visit(r.serial.router), visit(r.serial.registration), visit(r.serial.decoupler),
      visit(r.serial.fragmentation), visit(r.serial.binding);
  visit(r.tcp.router), visit(r.tcp.binding);
  visit(r.mq.router), visit(r.mq.registration), visit(r.mq.decoupler), visit(r.mq.binding);
  visit(r.mqf.router), visit(r.mqf.registration), visit(r.mqf.decoupler),
      visit(r.mqf.fragmentation), visit(r.mqf.binding);
}

}  // namespace

// Takes no lock. Callers hold transport_guard() while they use the contents.
TransportRecords &transport_records() { return records; }

std::mutex &transport_guard() { return guard; }

const StackRow &transport_row(Transport transport) {
  // No range check: the value must be one of the eight the checks above cover.
  return rows[static_cast<size_t>(transport)];
}

zu_router_buffer_pool_entry &default_pool_entry(PoolList &pools, bool first) {
  // For a list of four the last index is 3, so mq gives {50, 1472}. The lists here have three or
  // four entries; a count of 0 would wrap around to a huge index. The result refers to the
  // compiled-in array itself, so writing to it changes the defaults.
  return pools.defaults[first ? 0 : pools.default_count - 1];
}

void reset_transport_records() {
  // Locks the guard itself, so the caller must not hold it. For the same reason the loop calls the
  // builder's shut_down_stack directly.
  std::lock_guard lock(guard);
  for (const StackRow &row : rows) {
    // Also handles the shared serial state: the serial row, which comes first, takes apart
    // whichever serial stack stands, and the row without fragmentation then finds nothing built.
    if (!row.built->built) continue;
    // The stack has to be disabled first, because shut_down_stack refuses one with an enabled
    // layer. A local stack has no top layer to pass, hence the count test.
    if (row.built->layer_count > 0) ZU_Router_Protocol_Disable_Stack(row.built->layers[0]);
    shut_down_stack(row);
  }
  // Comes after the shut-downs, so no layer taken apart above can still use a text, and before the
  // records are overwritten, which would lose track of the texts they hold.
  for_each_held_record(records, [](auto &held) { held.texts.free_all(&held.value); });
  for (PoolList *pools : {&records.udpf.pools, &records.udp_raw.pools, &records.local.pools,
                          &records.serial.pools, &records.tcp.pools, &records.mq.pools,
                          &records.mqf.pools})
    pools->restore_defaults();
  // Switching back to the default list does not undo what the accessors changed, since they write
  // into these arrays. Copying the constants in place does, and keeps the pointers in the lists
  // valid.
  udpf_pool = kUdpPool;
  udp_raw_pool = kUdpRawPool;
  local_pool = kLocalPool;
  serial_pool = kSerialPool;
  tcp_pool = kTcpPool;
  mq_pool = kMqPool;
  mqf_pool = kMqPool;
  // Last, because it clears the built states and text holders that the steps above work from. The
  // assignment is in place, so the rows' pointers remain good.
  records = compiled_records();
}

}  // namespace qor_internal
