// What the UDP socket binding counts and keeps, for the library's
// diagnostics and for tests; and its operations table, which the older
// edition does not export.
#pragma once

#include <atomic>
#include <cstdint>

#include "bindings/udp_socket/peer_table.hpp"
#include "qor/zu_router_protocol.h"

namespace qor_internal {

// Written by the receive thread and the senders, read by anyone.
struct UdpSocketCounters {
  std::atomic<uint64_t> delivered{0};        // datagrams passed up
  std::atomic<uint64_t> refused{0};          // ... that the layer above refused
  std::atomic<uint64_t> malformed{0};        // frames that did not hold together
  std::atomic<uint64_t> oversized{0};        // datagrams above the maximum size
  std::atomic<uint64_t> unknown_sources{0};  // datagrams of sources a full table could not take
  std::atomic<uint64_t> learned{0};          // peers learned from sources and gossip
  std::atomic<uint64_t> no_buffer{0};        // pauses for an empty pool
  std::atomic<uint64_t> receive_errors{0};
  std::atomic<uint64_t> send_errors{0};
};

inline void count_by(std::atomic<uint64_t> &counter, uint64_t amount) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

struct UdpSocketView {
  uint16_t bound_port = 0;
  uint32_t known_peers = 0;
  uint32_t static_peers = 0;
  uint32_t capacity = 0;
  bool receiving = false;
  uint64_t delivered = 0;
  uint64_t refused = 0;
  uint64_t malformed = 0;
  uint64_t oversized = 0;
  uint64_t unknown_sources = 0;
  uint64_t learned = 0;
  uint64_t no_buffer = 0;
  uint64_t receive_errors = 0;
  uint64_t send_errors = 0;
};

// The binding's operations table, in both editions.
const zu_router_protocol_operations_structure *udp_socket_binding_operations();
// False for anything but a live UDP socket binding layer.
bool udp_socket_view(ZU_Router_Protocol_Type layer, UdpSocketView *view);
// The known peer at `index`; false beyond the known peers.
bool udp_socket_peer(ZU_Router_Protocol_Type layer, uint32_t index, UdpSocketPeer *peer);

}  // namespace qor_internal
