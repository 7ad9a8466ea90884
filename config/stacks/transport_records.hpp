// The process-wide records of the single-stack transports (udpf, udp_raw,
// local, serial, tcp, mq, mqf) and the builder's row of each stack.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "config/readers/section_reader.hpp"
#include "config/stacks/stack_builder.hpp"
#include "qor/zu_bindings.h"
#include "qor/zu_mq_binding.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router.h"
#include "qor/zu_serial_binding.h"
#include "qor/zu_simple_registration.h"
#include "qor/zu_tcp_binding.h"

namespace qor_internal {

using RouterLayerRecord = HeldRecord<zu_router_protocol_configuration_structure>;
using RegistrationRecord = HeldRecord<simple_registration_protocol_configuration_structure>;
using DecouplerRecord = HeldRecord<decoupler_protocol_configuration_structure>;
using FragmentationRecord = HeldRecord<fragmentation_configuration_structure>;
using AdapterRecord = HeldRecord<adapter_protocol_configuration_structure>;
using UdpBindingRecord = HeldRecord<udp_media_binding_configuration_structure>;
using UdpRawBindingRecord = HeldRecord<udp_raw_media_binding_configuration_structure>;
using SerialBindingRecord = HeldRecord<serial_media_binding_configuration_structure>;
using TcpBindingRecord = HeldRecord<tcp_media_binding_configuration_structure>;
using MqBindingRecord = HeldRecord<mq_media_binding_configuration_structure>;

// Each transport has its own copy of every record.
struct UdpfRecords {
  PoolList pools;
  RouterLayerRecord router;
  RegistrationRecord registration;
  DecouplerRecord decoupler;
  FragmentationRecord fragmentation;
  UdpBindingRecord binding;
  BuiltStack built;
};

struct UdpRawRecords {
  PoolList pools;
  RouterLayerRecord router;
  AdapterRecord adapter;
  UdpRawBindingRecord binding;
  BuiltStack built;
};

struct LocalRecords {
  PoolList pools;
  BuiltStack built;
};

// Both serial stacks (with and without fragmentation) share every record
// and the built state: only one of them can stand at a time.
struct SerialRecords {
  PoolList pools;
  RouterLayerRecord router;
  RegistrationRecord registration;
  DecouplerRecord decoupler;
  FragmentationRecord fragmentation;
  SerialBindingRecord binding;
  BuiltStack built;
};

struct TcpRecords {
  PoolList pools;
  RouterLayerRecord router;
  TcpBindingRecord binding;
  BuiltStack built;
};

struct MqRecords {
  PoolList pools;
  RouterLayerRecord router;
  RegistrationRecord registration;
  DecouplerRecord decoupler;
  MqBindingRecord binding;
  BuiltStack built;
};

struct MqfRecords {
  PoolList pools;
  RouterLayerRecord router;
  RegistrationRecord registration;
  DecouplerRecord decoupler;
  FragmentationRecord fragmentation;
  MqBindingRecord binding;
  BuiltStack built;
};

struct TransportRecords {
  UdpfRecords udpf;
  UdpRawRecords udp_raw;
  LocalRecords local;
  SerialRecords serial;
  TcpRecords tcp;
  MqRecords mq;
  MqfRecords mqf;
};

// The records. Read or change them only under transport_guard().
TransportRecords &transport_records();
// Held by every reader, builder, shut-down and pool accessor of these
// transports.
std::mutex &transport_guard();

// Reads a section into one of these records under transport_guard(): 0, or
// -1 for a null database (nothing stored) or a missing required text.
template <size_t N, class Record>
int32_t read_transport_section(const config_database *database, const char *section,
                               const std::array<SectionKey, N> &keys, HeldRecord<Record> &record) {
  if (database == nullptr) return -1;
  std::lock_guard lock(transport_guard());
  return read_section(database, section, keys, &record.value, record.texts);
}

// The stacks the builder knows; the rows of the other transports come with
// their media bindings.
enum class Transport : uint8_t { udpf, udp_raw, local, mq, mqf, serial, serial_no_frag, tcp };
const StackRow &transport_row(Transport transport);

// The entry of the compiled-in pool list that the default-pool accessors
// change: the first for udpf, the last for the others.
zu_router_buffer_pool_entry &default_pool_entry(PoolList &pools, bool first);

// Takes every built stack apart (disabling it first) and puts every record,
// text ownership and compiled-in pool list back to its compiled-in values.
// For tests.
void reset_transport_records();

}  // namespace qor_internal
