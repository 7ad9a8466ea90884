// The one implementation behind the UDP and the raw UDP media bindings. The
// two differ only in the points a UdpBindingVariant lists; everything else
// (sockets, the receive thread and its stop, transmit, the checks) is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/common/binding_operations.hpp"
#include "qor/zu_bindings.h"

namespace qor_internal {

// What sets the two bindings apart.
struct UdpBindingVariant {
  const char *name;                 // in the log lines: "UDP Media Binding"
  const char *default_thread_name;  // for a null thread name
  // Where a frame starts behind the router message header: the raw binding
  // leaves the room of a message stream header in front of the payload.
  uint32_t payload_offset;
  // The frame length: the router header's size field (raw) or the buffer's
  // data size (UDP).
  bool length_in_router_header;
  // The raw binding reads a datagram first and then obtains its buffer; the
  // UDP binding holds a buffer while it waits.
  bool buffer_per_datagram;
  int32_t enable_failure_level;
  // Raw: a bind failure is logged only with the send (send socket) or the
  // receive (receive socket) switch on, a thread failure with either.
  bool enable_failures_need_switch;
  int32_t disable_level;
  int32_t dump_level;
  // Raw: a dump is followed by one line break, and neither direction logs a
  // packet size line.
  bool raw_dumps;
  // Pieces of the texts that differ.
  const char *bind_failure_prefix;     // "" / "UDP RAW Media Binding "
  const char *receive_socket_word;     // "Recving" / "Receiving"
  const char *mtu_word;                // "MAX MTU" / "RAW MAX MTU"
  const char *close_send_word;         // "s" / "send"
  const char *close_receive_word;      // "r" / "receive"
};

// The settings both configuration records hold.
struct UdpBindingSettings {
  const char *local_address;
  const char *remote_address;
  uint32_t local_send_port;
  uint32_t local_receive_port;
  uint32_t remote_send_port;
  uint32_t remote_receive_port;
  uint32_t receive_timeout;
  uint32_t mtu;
  uint32_t send_switch;
  uint32_t receive_switch;
  thread_spec receive_thread;
};

template <class Record>
UdpBindingSettings udp_binding_settings(const Record &record, uint32_t mtu) {
  return {record.LOCAL_IP_ADDRESS,  record.REMOTE_IP_ADDRESS,  record.LOCAL_SEND_PORT,
          record.LOCAL_RECV_PORT,   record.REMOTE_SEND_PORT,   record.REMOTE_RECV_PORT,
          record.RECV_TIMEOUT,      mtu,                       record.DISPLAY_DEBUG_SEND,
          record.DISPLAY_DEBUG_RECV, record.RECV_THREAD};
}

// The module operations; initialize is the one operation each binding wraps
// (it converts its own record and names its variant).
uint32_t udp_binding_size(const void *configuration);
ZU_Status udp_binding_initialize(ZU_Router_Protocol_Type layer, const UdpBindingSettings *settings,
                                 const UdpBindingVariant *variant);
ZU_Status udp_binding_enable(ZU_Router_Protocol_Type layer);
ZU_Status udp_binding_disable(ZU_Router_Protocol_Type layer);
ZU_Status udp_binding_destroy(ZU_Router_Protocol_Type layer);
ZU_Status udp_binding_transmit(ZU_Router_Protocol_Type layer,
                               routerProtocolHeaderStructure *buffer);

// An operations table with the shared operations and the given initialize.
constexpr zu_router_protocol_operations_structure udp_binding_operations(
    ZU_Status (*initialize)(ZU_Router_Protocol_Type, const void *)) {
  zu_router_protocol_operations_structure operations{};
  operations.size = udp_binding_size;
  operations.initialize = initialize;
  operations.enable = udp_binding_enable;
  operations.disable = udp_binding_disable;
  operations.destroy = udp_binding_destroy;
  operations.transmit = udp_binding_transmit;
  operations.receive = binding_receive_from_above;
  return operations;
}

// What the receive threads of one binding layer dealt with, over all its
// enables: datagrams handed up and accepted, datagrams over the MTU, datagrams
// the layer above refused, receive errors that cost one datagram, and
// datagrams dropped because the pool had no buffer for them at once; and of
// the datagrams handed up, those that a thread waiting for a message took
// from the socket itself.
struct UdpBindingCounters {
  uint64_t delivered;
  uint64_t oversized;
  uint64_t refused;
  uint64_t receive_errors;
  uint64_t no_buffer;
  uint64_t served_by_waiters;
};
// False for a layer that is not a live UDP or raw UDP binding.
bool udp_binding_counters(ZU_Router_Protocol_Type layer, UdpBindingCounters *counters);
// True while the layer's receive thread runs (it is enabled and its thread
// has not ended).
bool udp_binding_receiving(ZU_Router_Protocol_Type layer);
// Receive threads whose resources are not yet freed, in the whole process
// (a thread that outlived its join frees them when it ends).
size_t udp_binding_receivers_alive();

}  // namespace qor_internal
