// libFuzzer target: the UDP socket binding's peer strings and gossip. The
// input's first byte splits it: a peer address string (parsed, and when
// accepted written back out and parsed again to the same peer), and a ping
// response's records learned into a small peer table, whose gossip is then
// written within a maximum datagram taken from the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bindings/udp_socket/peer_table.hpp"

namespace {

bool never_self(uint32_t, uint16_t, const void *) { return false; }

void check_string(const std::string &text) {
  qor_internal::UdpSocketPeer peer;
  if (!qor_internal::parse_udp_socket_address(text.c_str(), &peer)) return;
  uint8_t bytes[4];
  std::memcpy(bytes, &peer.address, 4);
  char again[64];
  if (peer.raw != 0)
    std::snprintf(again, sizeof again, "%u.%u.%u.%u:%u:%u:%u%s", bytes[0], bytes[1], bytes[2],
                  bytes[3], peer.port, peer.label, peer.domain, peer.register_label ? "+" : "");
  else
    std::snprintf(again, sizeof again, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                  peer.port);
  qor_internal::UdpSocketPeer reread;
  if (!qor_internal::parse_udp_socket_address(again, &reread) || reread.address != peer.address ||
      reread.port != peer.port || reread.label != peer.label || reread.domain != peer.domain ||
      reread.raw != peer.raw || reread.register_label != peer.register_label)
    std::abort();
}

void check_gossip(const uint8_t *data, size_t size) {
  if (size < 2) return;
  const uint32_t capacity = 1 + data[0] % 24;
  const uint32_t maximum = 8 + data[1] * 2u;
  data += 2;
  size -= 2;
  qor_internal::UdpSocketPeerTable table;
  if (!table.reserve(capacity)) return;
  table.set_static_count(0);
  const uint32_t count = static_cast<uint32_t>(size / qor_internal::kPeerRecordSize);
  const uint32_t learned = table.learn_gossip(data, count, &never_self, nullptr);
  if (learned > capacity || table.known() != learned) std::abort();
  for (uint32_t i = 0; i < table.known(); ++i) {
    const qor_internal::UdpSocketPeer &peer = table.peer(i);
    if (!qor_internal::gossip_address_usable(peer.address, peer.port)) std::abort();
    if (table.find(peer.address, peer.port) != i) std::abort();  // each learned once
  }
  const uint32_t room = qor_internal::gossip_record_capacity(maximum);
  uint8_t out[8 + 6 * 24];
  const uint32_t written = table.write_gossip(out + 8, room < 24 ? room : 24);
  if (8 + written * qor_internal::kPeerRecordSize > maximum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % (size);
  check_string(std::string(reinterpret_cast<const char *>(data + 1), split > 0 ? split - 1 : 0));
  check_gossip(data + split, size - split);
  return 0;
}
