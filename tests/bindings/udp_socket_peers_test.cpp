// The UDP socket binding's peer strings, gossip records, frame checks and
// peer table, without sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "bindings/udp_socket/peer_table.hpp"
#include "qor/zu_router_protocol.h"

namespace {

using qor_internal::UdpSocketPeer;
using qor_internal::UdpSocketPeerTable;

// Gives the address in network byte order, as inet_pton stores it and as the peer table holds it.
// A bad text fails the test but still returns 0, because a function with a result cannot use
// ASSERT.
uint32_t ip(const char *text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

// One string and what parsing it should give. The defaults let a refused row stop after false and
// a row without a label stop after the port.
struct StringCase {
  const char *text;
  bool accepted;
  const char *address = "0.0.0.0";
  uint16_t port = 0;
  uint32_t label = 0;
  uint16_t domain = 0;
  uint16_t raw = 0;
  uint16_t register_label = 0;
};

TEST(UdpSocketAddressString, TableOfStrings) {
  const std::vector<StringCase> cases = {
      {"10.0.0.7:5000", true, "10.0.0.7", 5000},
      {"10.0.0.8:6000:305:2+", true, "10.0.0.8", 6000, 305, 2, 1, 1},
      {"10.0.0.7", false},
      {"10.0.0.7:", true, "10.0.0.7", 0},
      {"10.0.0.7:50a", false},
      {"10.0.0.7:5000x", false},
      {"100.100.100.1001:1", false},  // 16 characters
      {"255.255.255.255:65535", true, "255.255.255.255", 65535},
      {"10.0.0.7:5000+", true, "10.0.0.7", 5000},  // '+' without a label: not raw
      {"10.0.0.7:5000:9", true, "10.0.0.7", 5000, 9, 0, 1, 0},
      {"10.0.0.7:5000:9+", true, "10.0.0.7", 5000, 9, 0, 1, 1},
      {"10.0.0.7:5000:4294967295:65535", true, "10.0.0.7", 5000, 4294967295u, 65535, 1, 0},
      // Numbers beyond their fields.
      {"10.0.0.7:65536", false},
      {"10.0.0.7:99999999999999999999999", false},
      {"10.0.0.7:1:4294967296", false},
      {"10.0.0.7:1:2:65536", false},
      // Addresses that do not convert.
      {"10.0.0:1", false},
      {"10.0.0.256:1", false},
      {"10.0.0.07:1", false},
      {"10..0.7:1", false},
      {".10.0.0.7:1", false},
      {"10.0.0.7.:1", false},
      {"1.2.3.4.5:1", false},
      {":1", false},
      {"", false},
      {"a.b.c.d:1", false},
      // Left over behind the last field.
      {"10.0.0.7:1:2:3:4", false},
      {"10.0.0.7:1+x", false},
      {"10.0.0.7:1++", false},
      {"10.0.0.7:1 ", false},
  };
  for (const StringCase &c : cases) {
    SCOPED_TRACE(c.text);
    UdpSocketPeer peer;
    // A port that no row uses. It shows a refused string that wrote part of its result, and an
    // accepted empty port that failed to write its 0.
    peer.port = 4242;
    const bool accepted = qor_internal::parse_udp_socket_address(c.text, &peer);
    EXPECT_EQ(accepted, c.accepted);
    if (!accepted) {
      EXPECT_EQ(peer.port, 4242) << "a refused string changes nothing";
      continue;
    }
    EXPECT_EQ(peer.address, ip(c.address));
    EXPECT_EQ(peer.port, c.port);
    EXPECT_EQ(peer.label, c.label);
    EXPECT_EQ(peer.domain, c.domain);
    EXPECT_EQ(peer.raw, c.raw);
    EXPECT_EQ(peer.register_label, c.register_label);
  }
  UdpSocketPeer peer;
  EXPECT_FALSE(qor_internal::parse_udp_socket_address(nullptr, &peer));
  // Very long strings are refused without reading past their end.
  EXPECT_FALSE(qor_internal::parse_udp_socket_address(std::string(10000, '1').c_str(), &peer));
  // The address and port are good here, so the parser gets as far as the label and has to stop a
  // number of 10000 digits from overflowing.
  EXPECT_FALSE(qor_internal::parse_udp_socket_address(
      ("1.2.3.4:1:" + std::string(10000, '9')).c_str(), &peer));
}

TEST(UdpSocketGossip, RecordsCarryTheAddressInNetworkOrderAndThePortLowByteFirst) {
  uint8_t record[6];
  // The port's two bytes differ, so a swap would show: 0x1234 is stored as 0x34, 0x12 whatever the
  // host's byte order.
  qor_internal::write_peer_record(record, ip("10.1.2.3"), 0x1234);
  EXPECT_EQ(std::vector<uint8_t>(record, record + 6),
            (std::vector<uint8_t>{10, 1, 2, 3, 0x34, 0x12}));
  uint32_t address = 0;
  uint16_t port = 0;
  qor_internal::read_peer_record(record, &address, &port);
  EXPECT_EQ(address, ip("10.1.2.3"));
  EXPECT_EQ(port, 0x1234);
}

TEST(UdpSocketGossip, CapacityIsWhatFitsTheMaximumAndTheLargestDatagram) {
  // A maximum below the 8-byte header must give 0; an unsigned 0 - 8 would wrap to a huge
  // capacity.
  EXPECT_EQ(qor_internal::gossip_record_capacity(0), 0u);
  EXPECT_EQ(qor_internal::gossip_record_capacity(13), 0u);
  // 8 + 6 is the smallest datagram with a record in it; 13 leaves 5 bytes, one too few.
  EXPECT_EQ(qor_internal::gossip_record_capacity(14), 1u);
  EXPECT_EQ(qor_internal::gossip_record_capacity(64), 9u);
  EXPECT_EQ(qor_internal::gossip_record_capacity(65507), (65507u - 8) / 6);
  // 65507 bytes is the most a UDP datagram carries over IPv4, so a larger maximum still gives
  // 10916 records.
  EXPECT_EQ(qor_internal::gossip_record_capacity(1u << 20), (65507u - 8) / 6);
}

TEST(UdpSocketGossip, UnusableAddressesAreNeverLearned) {
  EXPECT_FALSE(qor_internal::gossip_address_usable(ip("0.0.0.0"), 5000));
  EXPECT_FALSE(qor_internal::gossip_address_usable(ip("10.0.0.1"), 0));
  EXPECT_FALSE(qor_internal::gossip_address_usable(ip("224.0.0.1"), 5000));
  EXPECT_FALSE(qor_internal::gossip_address_usable(ip("239.255.255.250"), 5000));
  EXPECT_FALSE(qor_internal::gossip_address_usable(ip("255.255.255.255"), 5000));
  EXPECT_TRUE(qor_internal::gossip_address_usable(ip("10.0.0.1"), 5000));
  // Loopback stays usable, as nodes on one machine learn each other by it.
  EXPECT_TRUE(qor_internal::gossip_address_usable(ip("127.0.0.1"), 1));
}

TEST(UdpSocketFrames, OnlyExactFramesAreAccepted) {
  // Header length 8 and size 10 add up to 18, so one byte less or more in the datagram is refused.
  zu_router_message_header_structure header{ROUTER_LABELED_MESSAGE, 0, 8, 10};
  EXPECT_TRUE(qor_internal::router_frame_exact(header, 18));
  EXPECT_FALSE(qor_internal::router_frame_exact(header, 17));
  EXPECT_FALSE(qor_internal::router_frame_exact(header, 19));
  header.header_length = 7;
  // 7 + 11 is 18 as well, so the refusal comes from the header length below 8 and not from the
  // sum.
  header.size = 11;
  EXPECT_FALSE(qor_internal::router_frame_exact(header, 18));
  header.header_length = 12;
  header.size = 6;
  EXPECT_TRUE(qor_internal::router_frame_exact(header, 18));
  header.header_length = 8;
  // In 32 bits 8 + 0xFFFFFFFF wraps to 7, the very length passed below, so the sum has to be made
  // in a wider type or checked another way.
  header.size = 0xFFFFFFFFu;
  EXPECT_FALSE(qor_internal::router_frame_exact(header, 7));
}

// Callback by which the table asks whether an address is the node's own. The context must point to
// a pair of address, in network byte order, and port, and must stay alive during the call.
bool is_self(uint32_t address, uint16_t port, const void *context) {
  const auto *self = static_cast<const std::pair<uint32_t, uint16_t> *>(context);
  return address == self->first && port == self->second;
}

TEST(UdpSocketPeerTable, LearnsGossipOnceWithinItsRoomAndNeverItself) {
  UdpSocketPeerTable table;
  // The four places are shared by static and learned peers.
  ASSERT_TRUE(table.reserve(4));
  UdpSocketPeer known;
  ASSERT_TRUE(qor_internal::parse_udp_socket_address("10.0.0.1:1000", &known));
  table.set_static(0, known);
  // The count tells the table how many of the first places are static; learning continues behind
  // them.
  table.set_static_count(1);
  const std::pair<uint32_t, uint16_t> self{ip("10.0.0.9"), 9000};

  std::vector<uint8_t> records(6 * 7);
  const std::vector<std::pair<const char *, uint16_t>> listed = {
      {"10.0.0.1", 1000},  // known
      {"10.0.0.9", 9000},  // this node
      {"0.0.0.0", 1},      {"10.0.0.2", 0}, {"224.1.1.1", 5},  // unusable
      {"10.0.0.2", 2000},  {"10.0.0.2", 2000}};                // new, then repeated
  for (size_t i = 0; i < listed.size(); ++i)
    qor_internal::write_peer_record(records.data() + 6 * i, ip(listed[i].first), listed[i].second);
  // The 7 counts records, not bytes. Six are passed over: the known peer, the node itself, three
  // unusable ones and the repeat. The repeat is caught only if each record is looked up after the
  // one before it was added.
  EXPECT_EQ(table.learn_gossip(records.data(), 7, &is_self, &self), 1u);
  ASSERT_EQ(table.known(), 2u);
  EXPECT_EQ(table.peer(1).address, ip("10.0.0.2"));
  EXPECT_EQ(table.peer(1).port, 2000);

  // Room for two more, then full: further sources are not learned.
  EXPECT_EQ(table.learn(ip("10.0.0.3"), 3), 2u);
  EXPECT_EQ(table.learn(ip("10.0.0.4"), 4), 3u);
  EXPECT_EQ(table.learn(ip("10.0.0.5"), 5), 4u);  // capacity: names no peer
  EXPECT_EQ(table.known(), 4u);
  EXPECT_EQ(table.find(ip("10.0.0.4"), 4), 3u);
  // A failed find returns the capacity, just as learn does when the table is full, so callers
  // compare the index with it before use.
  EXPECT_EQ(table.find(ip("10.0.0.5"), 5), 4u);

  // Drops the three learned peers and keeps the static one, from 4 back to 1.
  table.forget_learned();
  EXPECT_EQ(table.known(), 1u);
}

TEST(UdpSocketPeerTable, GossipListsTheNonRawPeersInOrderWithinItsRoom) {
  UdpSocketPeerTable table;
  ASSERT_TRUE(table.reserve(5));
  // The second string has a label and is therefore raw, so gossip has to leave it out.
  const char *strings[] = {"10.0.0.1:1", "10.0.0.2:2:77", "10.0.0.3:3"};
  for (uint32_t i = 0; i < 3; ++i) {
    UdpSocketPeer peer;
    ASSERT_TRUE(qor_internal::parse_udp_socket_address(strings[i], &peer));
    table.set_static(i, peer);
  }
  table.set_static_count(3);
  table.learn(ip("10.0.0.4"), 4);
  uint8_t out[6 * 5] = {};
  // Three of the four known peers are listed: both static ones without a label and the learned
  // one.
  ASSERT_EQ(table.write_gossip(out, 5), 3u);
  uint32_t address = 0;
  uint16_t port = 0;
  qor_internal::read_peer_record(out + 6, &address, &port);
  EXPECT_EQ(address, ip("10.0.0.3"));
  // The second argument is the room in records: the list is cut at 2, and with 0 nothing is
  // written.
  EXPECT_EQ(table.write_gossip(out, 2), 2u);
  EXPECT_EQ(table.write_gossip(out, 0), 0u);
}

TEST(UdpSocketPeerTable, ALearnedPeerGetsThreeBroadcastsUntilItIsHeardFrom) {
  UdpSocketPeerTable table;
  ASSERT_TRUE(table.reserve(2));
  UdpSocketPeer known;
  ASSERT_TRUE(qor_internal::parse_udp_socket_address("10.0.0.1:1", &known));
  table.set_static(0, known);
  table.set_static_count(1);
  const uint32_t stranger = table.learn(ip("10.0.0.2"), 2);
  int sent = 0;
  // Asking spends the allowance: takes_broadcast counts each yes for a learned peer, so it must be
  // called once per broadcast actually meant to be sent. Ten calls give three.
  for (int i = 0; i < 10; ++i) sent += table.takes_broadcast(stranger) ? 1 : 0;
  EXPECT_EQ(sent, 3);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.takes_broadcast(0)) << "static peers always";
  // A datagram from the peer renews its allowance, which the loop above had used up.
  table.heard_from(stranger);
  EXPECT_TRUE(table.takes_broadcast(stranger));
}

}  // namespace
