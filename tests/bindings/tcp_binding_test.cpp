// The TCP binding between in-process layers and plain sockets on loopback:
// the mesh, the wire a plain socket sees, the edge cases of discovery and
// transmit, disable and enable again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tcp_test_support.hpp"

namespace {

using namespace tcp_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- what a plain socket sees ---------------------------------------------------

TEST(TcpBinding, APlainPeerSeesHelloAcknowledgementPeerListAndNoticesExactly) {
  auto all = nodes(1);
  ASSERT_EQ(all.size(), 1u);
  Node &server = *all[0];
  const uint16_t port = server.port();

  Peer first(port);
  ASSERT_TRUE(first.ok());
  const Bytes p = port_bytes(port);
  // The node greets first, before the peer has written anything. The read takes 16 raw bytes, 8 of
  // header and 8 of data, so the header is compared as well; the last two bytes carry the node's
  // port.
  EXPECT_EQ(first.read(16), (Bytes{6, 0, 8, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, p[0], p[1]}));
  // The node knows the peer by the port named in this hello, and index_of() is asked for that
  // number from here on.
  ASSERT_TRUE(first.write(hello(40001)));
  EXPECT_EQ(first.next_frame(), kAck);
  // `list` is kept for the whole test and grows by one record per peer. The node does not list
  // itself: with one peer there is one record.
  Bytes list = {3, 0};
  const Bytes r1 = loopback_record(40001);
  list.insert(list.end(), r1.begin(), r1.end());
  EXPECT_EQ(first.next_frame(), frame(6, list));

  // Its acknowledgement makes the binding ask its router for registrations
  // on the peer's behalf.
  ASSERT_TRUE(first.write(kAck));
  // The receive thread delivers the query, so the test has to wait for it; reading the frames at
  // once could find none.
  ASSERT_TRUE(eventually([&] { return !server.frames_of(ROUTER_REGISTRATION_QUERY).empty(); }));
  const auto query = server.frames_of(ROUTER_REGISTRATION_QUERY)[0];
  EXPECT_EQ(query.header.size, 0u);
  EXPECT_EQ(query.media_address, static_cast<uint32_t>(server.index_of(40001)));

  // A second peer: both get the new list, in table order.
  Peer second(port);
  ASSERT_TRUE(second.ok());
  second.join(40002);
  EXPECT_EQ(second.next_frame(), kAck);
  const Bytes r2 = loopback_record(40002);
  list.insert(list.end(), r2.begin(), r2.end());
  EXPECT_EQ(second.next_frame(), frame(6, list));
  EXPECT_EQ(first.next_frame(), frame(6, list));

  // A message for one peer over its connection: header in this host's
  // order, then the data.
  ASSERT_EQ(server.send({0xA1, 0xA2, 0xA3}, server.index_of(40002)), ZU_Status_SUCCESS);
  // The other peer gets no copy: the next frame it would read is the peer list already checked
  // above, and `second` reads the disconnect notice next after this message.
  EXPECT_EQ(second.next_frame(), frame(ROUTER_LABELED_MESSAGE, {0xA1, 0xA2, 0xA3}));

  // The first goes away: the second is told, and the layer above hears of
  // the loss at the first's index.
  const uint32_t first_index = server.index_of(40001);
  // The index was looked up before the close because the entry is gone from the table once the
  // loss has been handled.
  first.close_now();
  EXPECT_EQ(second.next_frame(), frame(ROUTER_DISCONNECT_MESSAGE, r1));
  ASSERT_TRUE(eventually([&] { return !server.frames_of(ROUTER_DISCONNECT_MESSAGE).empty(); }));
  // The notice carries the same record as the one that stood for the first peer in the list, so
  // the layer above can tell which peer it was.
  const auto lost = server.frames_of(ROUTER_DISCONNECT_MESSAGE)[0];
  EXPECT_EQ(lost.media_address, first_index);
  EXPECT_EQ(lost.data, r1);
  EXPECT_TRUE(server.settles());
}

TEST(TcpBinding, KeepAlivesAreEightBytesAndATickPeriodOfZeroSendsNone) {
  for (const uint32_t tick : {20u, 0u}) {
    Settings settings;
    settings.tick_ms = tick;
    auto all = nodes(1, settings);
    ASSERT_EQ(all.size(), 1u);
    Peer peer(all[0]->port());
    ASSERT_TRUE(peer.ok());
    peer.join(40003);
    EXPECT_EQ(peer.next_frame(), kAck);
    // Must be read off first, or its bytes would be taken for the keep-alive.
    peer.next_frame();  // the peer list
    // The two limits serve opposite ends: 5 s is a generous wait for bytes that should come, while
    // 300 ms of silence is taken as proof that none do.
    const Bytes next = peer.read(8, milliseconds(tick != 0 ? 5000 : 300));
    if (tick != 0)
      EXPECT_EQ(next, kPing);
    else
      EXPECT_TRUE(next.empty());
  }
}

TEST(TcpBinding, HellosOfEitherByteOrderOrWithAHeaderExtensionAreAnsweredInKind) {
  struct Case {
    const char *name;
    Bytes hello;
    Bytes ack;
  };
  // In the big-endian row the second byte is 1 and the lengths are turned round: header length 8
  // is 0, 8 and data length 8 is 0, 0, 0, 8. The answer is still kAck. In the extension row the
  // header length is 12, and the answer repeats both that length and the four extra bytes.
  const Case cases[] = {
      {"big-endian writer",
       {6, 1, 0, 8, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0x45, 0x9C},
       kAck},
      {"header extension",
       frame(6, {1, 0, 0, 0, 0, 0, 0x45, 0x9C}, 12, {0xEE, 0xEE, 0xEE, 0xEE}),
       frame(6, {2, 0}, 12, {0xEE, 0xEE, 0xEE, 0xEE})},
      {"address field not 0", frame(6, {1, 0, 9, 9, 9, 9, 0x45, 0x9C}), kAck},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto all = nodes(1);
    ASSERT_EQ(all.size(), 1u);
    Peer peer(all[0]->port());
    ASSERT_TRUE(peer.ok());
    peer.read(16);
    ASSERT_TRUE(peer.write(c.hello));
    EXPECT_EQ(peer.next_frame(), c.ack);
    // Only the port is taken from the hello (0x9C45 = 40005).
    ASSERT_TRUE(eventually([&] { return all[0]->index_of(40005) >= 0; }));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&all[0]->peers()[0].peer.address, loopback, 4), 0);
  }
}

// ---- the edge cases, one table ------------------------------------------------------

struct EdgeCase {
  const char *name;
  // Each case is a function of its own, so a failed ASSERT returns from that case only and the
  // loop in EdgeCases goes on with the next.
  std::function<void()> run;
};

// A plain socket acting as the discovery server for one node: it accepts the
// node's connection, says hello and acknowledges.
struct FakeServer {
  Fd listening;
  uint16_t port = 0;
  Fd connection;
  // Port 0 lets the system choose a free port. The listening socket stays open apart from the
  // connection, so a node that lost its connection can be accepted a second time.
  FakeServer() {
    listening.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = udp_test::ipv4("127.0.0.1", 0);
    bind(listening.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any);
    listen(listening.get(), 8);
    port = udp_test::port_of(listening.get());
  }
  // Fails unless the node's first 16 bytes are exactly the hello naming `node_port`. Hello and
  // acknowledgement are then sent together, without waiting for the node's own acknowledgement.
  bool accept_node(uint16_t node_port) {
    pollfd watched{listening.get(), POLLIN, 0};
    if (poll(&watched, 1, 10000) != 1) return false;
    connection.reset(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    Bytes theirs;
    if (!read_exactly(16, &theirs) || theirs != hello(node_port)) return false;
    return write(hello(port)) && write(kAck);
  }
  bool read_exactly(size_t count, Bytes *out) {
    out->clear();
    while (out->size() < count) {
      pollfd watched{connection.get(), POLLIN, 0};
      if (poll(&watched, 1, 10000) != 1) return false;
      uint8_t chunk[256];
      // Asks for no more than is still missing, so the bytes of a following frame stay in the
      // socket for the next read.
      const ssize_t n = recv(connection.get(), chunk, std::min(sizeof chunk, count - out->size()), 0);
      // 0 means the node closed the connection and a negative value is an error. Either way `out`
      // may hold part of the bytes.
      if (n <= 0) return false;
      out->insert(out->end(), chunk, chunk + n);
    }
    return true;
  }
  bool write(const Bytes &bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process. A partial send counts as a failure too.
    return ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
};

// A plain listening socket that counts the connections made to it.
struct Listener {
  Fd fd;
  uint16_t port = 0;
  // The system completes connections up to the backlog by itself, so a connection becomes visible
  // to poll without any accept.
  Listener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = udp_test::ipv4("127.0.0.1", 0);
    bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any);
    listen(fd.get(), 8);
    port = udp_test::port_of(fd.get());
  }
  // True when a connection arrives within the limit.
  bool connected_within(milliseconds limit) {
    // Does not take the connection off the queue. The same one is reported again until somebody
    // accepts it, so accept it before asking for a second.
    pollfd watched{fd.get(), POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(limit.count())) == 1;
  }
};

// The records keep the order of `ports`, and the order carries meaning: a node connects only to
// those listed after itself.
Bytes peer_list(const std::vector<uint16_t> &ports) {
  Bytes data = {3, 0};
  for (uint16_t p : ports) {
    const Bytes r = loopback_record(p);
    data.insert(data.end(), r.begin(), r.end());
  }
  return frame(6, data);
}

// A node that is a client of a fake server; the node's own port is known.
struct ClientOfFake {
  // Declared before the node, so its port is known when the settings are filled in, and destroyed
  // after it.
  FakeServer server;
  std::unique_ptr<Node> node;
  explicit ClientOfFake(Settings settings = {}) {
    settings.server = "127.0.0.1:" + std::to_string(server.port);
    // A port found free can be taken by another process before the node binds it, so a failed
    // enable drops the node and tries a new range, ten times at most.
    for (int attempt = 0; attempt < 10 && !node; ++attempt) {
      node = std::make_unique<Node>(settings, free_range(settings.ports));
      if (node->enable() != ZU_Status_SUCCESS) node.reset();
    }
    // ASSERT macros return from the function and cannot be used in a constructor. The cases
    // therefore check `node` themselves before they go on.
    EXPECT_TRUE(node != nullptr);
    EXPECT_TRUE(node && server.accept_node(node->port()));
    EXPECT_TRUE(node && eventually([&] { return node->has_peers(1); }));
  }
};

const EdgeCase kEdgeCases[] = {
    {"two layers of one record: the first binds the port and serves, the second "
     "binds the next and is its client",
     [] {
       auto all = nodes(2);
       ASSERT_EQ(all.size(), 2u);
       EXPECT_TRUE(all[0]->server());
       EXPECT_FALSE(all[1]->server());
       EXPECT_GT(all[1]->port(), all[0]->port());
       ASSERT_TRUE(meshed(all));
       EXPECT_TRUE(all[1]->peers()[0].server_connection);
       // Each hears one registration query, at the other's index.
       for (int i = 0; i < 2; ++i) {
         ASSERT_TRUE(eventually(
             [&] { return all[i]->frames_of(ROUTER_REGISTRATION_QUERY).size() == 1; }));
         EXPECT_EQ(all[i]->frames_of(ROUTER_REGISTRATION_QUERY)[0].media_address,
                   static_cast<uint32_t>(all[i]->index_of(all[1 - i]->port())));
       }
     }},
    {"every port of the range in use: enable gives 2 and no socket stays open",
     [] {
       // Only datagram sockets hold the two ports. That is enough to refuse them, since a node
       // takes datagrams on the same port number it listens on.
       const uint16_t first = free_range(2);
       Fd held[2] = {udp_test::bound_socket("0.0.0.0", first),
                     udp_test::bound_socket("0.0.0.0", static_cast<uint16_t>(first + 1))};
       Settings settings;
       settings.ports = 2;
       // Counted after the two held sockets were opened, so a difference afterwards can only come
       // from the node's attempt.
       const size_t before = udp_test::open_descriptors();
       Node node(settings, first);
       EXPECT_EQ(node.enable(), ZU_Status_PORT_ERROR);
       EXPECT_EQ(udp_test::open_descriptors(), before);
     }},
    {"the range stops at 65535",
     [] {
       // Four ports from 65534 would run to 65537, but only 65534 and 65535 exist. A port number
       // that wrapped to 0 or 1 would fail the comparison. If both ports are in use, enable fails
       // and there is nothing more to check.
       Settings settings;
       settings.ports = 4;
       Node node(settings, 65534);
       if (node.enable() == ZU_Status_SUCCESS) {
         EXPECT_GE(node.port(), 65534);
       }
     }},
    {"a record the binding cannot use is refused at initialize",
     [] {
       // In turn: port 0, a port one above the 16-bit range, a host that is no IPv4 address, no
       // port at all, and a host of 16 characters where the longest dotted address has 15.
       for (const char *address : {"127.0.0.1:0", "127.0.0.1:65536", "no.where:80",
                                   "127.0.0.1", "1234567890123456:1"}) {
         Settings settings;
         settings.server = address;
         Node node(settings, 9990);
         EXPECT_EQ(node.initialize_status(), ZU_Status_INVALID_PARAMETER) << address;
       }
       Settings settings;
       // 65536, one more than 16 bits can hold.
       settings.capacity = 0x10000;
       Node node(settings, 9990);
       EXPECT_EQ(node.initialize_status(), ZU_Status_INVALID_PARAMETER);
     }},
    {"transmit to every peer with none connected: 0 and the buffer released",
     [] {
       auto all = nodes(1);
       ASSERT_EQ(all.size(), 1u);
       EXPECT_EQ(all[0]->send({1, 2}, ZU_ROUTER_MEDIA_ADDRESS_ALL), ZU_Status_SUCCESS);
       EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(all[0]->pool()), 0u);
     }},
    {"transmit to the capacity or to a free entry: 2 and the caller keeps the buffer",
     [] {
       Settings settings;
       settings.capacity = 4;
       auto all = nodes(1, settings);
       ASSERT_EQ(all.size(), 1u);
       // With a capacity of 4, index 4 is the first one outside the table, 3 is inside but has no
       // peer, and the last lies far outside.
       for (const uint32_t media : {4u, 3u, 0x7FFFFFFFu}) {
         for (const uint32_t qos : {0u, 1u}) {
           routerProtocolHeaderStructure *buffer = all[0]->message({1}, media, qos);
           ASSERT_NE(buffer, nullptr);
           // Calls the framework directly to see who owns the buffer: the refused transmit leaves
           // the one allocation in place, and the test has to release it.
           EXPECT_EQ(ZU_Router_Protocol_Transmit(all[0]->top(), buffer), ZU_Status_PORT_ERROR);
           EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(all[0]->pool()), 1u);
           ZU_Router_Buffer_Release(buffer);
         }
       }
     }},
    {"reliable messages go over the connection only when bit 0 of the select "
     "value is set; all others go as datagrams to the peer's port",
     [] {
       // 1 has bit 0 set, 2 has only another bit set, and 0 has none. So of the six combinations
       // with qos, only select 1 with qos 1 is expected on the connection.
       for (const uint32_t select : {1u, 2u, 0u}) {
         Settings settings;
         settings.select = select;
         auto all = nodes(1, settings);
         ASSERT_EQ(all.size(), 1u);
         Fd udp = udp_test::bound_socket("127.0.0.1", 0);
         const uint16_t udp_port = udp_test::port_of(udp.get());
         Peer peer(all[0]->port());
         ASSERT_TRUE(peer.ok());
         // Joins under the number of a datagram socket that really is bound, so what the node
         // sends to the peer's port can be received here.
         peer.join(udp_port);
         // Takes the acknowledgement and the peer list off the connection, so that the next frame
         // is the message.
         peer.next_frame();
         peer.next_frame();
         ASSERT_TRUE(eventually([&] { return all[0]->index_of(udp_port) >= 0; }));
         const uint32_t index = all[0]->index_of(udp_port);
         for (const uint32_t qos : {1u, 0u}) {
           ASSERT_EQ(all[0]->send({7, 7, static_cast<uint8_t>(qos)}, index, qos), ZU_Status_SUCCESS);
           const Bytes expected = frame(ROUTER_LABELED_MESSAGE, {7, 7, static_cast<uint8_t>(qos)});
           if (qos == 1 && (select & 1) != 0) {
             EXPECT_EQ(peer.next_frame(), expected) << select;
           } else {
             Bytes got;
             ASSERT_TRUE(udp_test::receive_datagram(udp.get(), &got)) << select;
             EXPECT_EQ(got, expected);
           }
         }
       }
     }},
    {"a datagram from a connected peer goes up at its index; one from a peer "
     "whose hello has not come, from a stranger or of the wrong length is dropped",
     [] {
       auto all = nodes(1);
       ASSERT_EQ(all.size(), 1u);
       Node &node = *all[0];
       Fd udp = udp_test::bound_socket("127.0.0.1", 0);
       const uint16_t udp_port = udp_test::port_of(udp.get());
       Fd stranger = udp_test::bound_socket("127.0.0.1", 0);
       const Bytes good = frame(ROUTER_LABELED_MESSAGE, {5, 6, 7});
       Peer peer(node.port());
       ASSERT_TRUE(peer.ok());
       peer.read(16);
       // The entry exists as soon as the connection is accepted, before any hello. Waiting for it
       // makes the datagram below meet an entry without a known port.
       ASSERT_TRUE(eventually([&] { return node.peers().size() == 1; }));
       // No hello yet: the datagram is dropped, and a datagram to the entry
       // goes nowhere.
       ASSERT_TRUE(udp_test::send_datagram(udp.get(), good, "127.0.0.1", node.port()));
       // The hello may go out only after this drop is counted. Otherwise the node could handle the
       // hello first and accept the datagram.
       ASSERT_TRUE(eventually([&] { return node.counters().dropped_datagrams == 1; }));
       EXPECT_EQ(node.send({1}, node.peers()[0].index, 0), ZU_Status_PORT_ERROR);
       ASSERT_TRUE(peer.write(hello(udp_port)));
       ASSERT_TRUE(eventually([&] { return node.index_of(udp_port) >= 0; }));
       // One byte more and one byte less than the length given in the header; both must be
       // dropped.
       Bytes longer = good;
       longer.push_back(0);
       Bytes shorter = good;
       shorter.pop_back();
       for (const Bytes *d : std::vector<const Bytes *>{&longer, &shorter, &good})
         ASSERT_TRUE(udp_test::send_datagram(udp.get(), *d, "127.0.0.1", node.port()));
       ASSERT_TRUE(udp_test::send_datagram(stranger.get(), good, "127.0.0.1", node.port()));
       ASSERT_TRUE(udp_test::send_datagram(udp.get(), Bytes{1, 2, 3}, "127.0.0.1", node.port()));
       ASSERT_TRUE(udp_test::send_datagram(udp.get(), good, "127.0.0.1", node.port()));
       ASSERT_TRUE(eventually([&] { return node.frames_of(ROUTER_LABELED_MESSAGE).size() == 2; }));
       for (const auto &f : node.frames_of(ROUTER_LABELED_MESSAGE)) {
         EXPECT_EQ(f.data, (Bytes{5, 6, 7}));
         EXPECT_EQ(f.media_address, static_cast<uint32_t>(node.index_of(udp_port)));
       }
       // One datagram before the hello, then the longer one, the shorter one, the stranger's and
       // the one of 3 bytes make 5. The two good ones sent after the hello are the two frames
       // above.
       ASSERT_TRUE(eventually([&] { return node.counters().dropped_datagrams == 5; }));
     }},
    {"a stream message larger than any buffer is read and dropped; the next arrives intact",
     [] {
       Settings settings;
       settings.pools = {{16, 256}, {4, 4096}};
       auto all = nodes(1, settings);
       ASSERT_EQ(all.size(), 1u);
       Peer peer(all[0]->port());
       ASSERT_TRUE(peer.ok());
       peer.join(40010);
       Bytes big = frame(ROUTER_LABELED_MESSAGE, udp_test::pattern(100000, 3));
       const Bytes small = frame(ROUTER_LABELED_MESSAGE, {9, 8, 7});
       // Both messages go out in one stream. The small one can be found only if the large one is
       // read off to exactly its last byte.
       big.insert(big.end(), small.begin(), small.end());
       ASSERT_TRUE(peer.write(big));
       ASSERT_TRUE(all[0]->recorder().wait_for(1, seconds(10)));
       ASSERT_TRUE(eventually([&] { return all[0]->frames_of(ROUTER_LABELED_MESSAGE).size() == 1; }));
       EXPECT_EQ(all[0]->frames_of(ROUTER_LABELED_MESSAGE)[0].data, (Bytes{9, 8, 7}));
       EXPECT_EQ(all[0]->counters().no_buffer, 1u);
       // Running out of a large enough buffer costs the message but not the connection.
       EXPECT_EQ(all[0]->peers().size(), 1u);
     }},
    {"a peer list naming the node last, or not at all, makes no connection",
     [] {
       // When named, the node stands behind `other` in the list, so making that connection falls
       // to the other side. When not named, it has no place in the order to go by.
       for (const bool named : {true, false}) {
         ClientOfFake client;
         ASSERT_NE(client.node, nullptr);
         Listener other;
         const std::vector<uint16_t> ports =
             named ? std::vector<uint16_t>{other.port, client.node->port()}
                   : std::vector<uint16_t>{other.port};
         ASSERT_TRUE(client.server.write(peer_list(ports)));
         EXPECT_FALSE(other.connected_within(milliseconds(500)));
         // The one peer is the fake server.
         EXPECT_EQ(client.node->peers().size(), 1u);
       }
     }},
    {"a peer list naming a node after this one connects to it once, however often it comes",
     [] {
       ClientOfFake client;
       ASSERT_NE(client.node, nullptr);
       Listener other;
       for (int i = 0; i < 3; ++i)
         ASSERT_TRUE(client.server.write(peer_list({client.node->port(), other.port})));
       ASSERT_TRUE(other.connected_within(milliseconds(10000)));
       // Takes the first connection off the queue; left there, the check below would see it again
       // and take it for a second one.
       Fd accepted(accept4(other.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
       EXPECT_FALSE(other.connected_within(milliseconds(500)));
       EXPECT_EQ(client.node->peers().size(), 2u);
     }},
    {"port-0 records in a peer list are skipped",
     [] {
       ClientOfFake client;
       ASSERT_NE(client.node, nullptr);
       // The record with port 0 follows the node's own, the very place where a usable record would
       // be connected to.
       ASSERT_TRUE(client.server.write(peer_list({client.node->port(), 0})));
       // Nothing observable happens when a record is skipped, so the test can only give the node
       // time to do the wrong thing.
       std::this_thread::sleep_for(milliseconds(300));
       EXPECT_EQ(client.node->peers().size(), 1u);
     }},
    {"a client whose server goes away reconnects and hears a fresh hello",
     [] {
       ClientOfFake client;
       ASSERT_NE(client.node, nullptr);
       // Closes only the connection. The fake server keeps listening, and accept_node() below
       // checks that the node greets afresh with the same port.
       client.server.connection.reset();
       ASSERT_TRUE(client.server.accept_node(client.node->port()));
       ASSERT_TRUE(eventually([&] { return client.node->has_peers(1); }));
       ASSERT_TRUE(eventually([&] {
         return client.node->frames_of(ROUTER_DISCONNECT_MESSAGE).size() == 1;
       }));
     }},
    {"a silent connection is closed by the receive check; the router is told",
     [] {
       Settings settings;
       // Short ticks let the receive check run out well within the 10 s allowed below. The peer
       // stays connected but writes nothing after joining, so silence is the only reason to close.
       settings.tick_ms = 20;
       settings.keepalive_rate = 0;
       settings.receive_check_rate = 3;
       auto all = nodes(1, settings);
       ASSERT_EQ(all.size(), 1u);
       Peer peer(all[0]->port());
       ASSERT_TRUE(peer.ok());
       peer.join(40020);
       EXPECT_TRUE(peer.closed_by_node(seconds(10)));
       ASSERT_TRUE(eventually(
           [&] { return all[0]->frames_of(ROUTER_DISCONNECT_MESSAGE).size() == 1; }));
     }},
    {"a full table closes accepted sockets at once",
     [] {
       Settings settings;
       settings.capacity = 1;
       auto all = nodes(1, settings);
       ASSERT_EQ(all.size(), 1u);
       Peer first(all[0]->port());
       first.join(40030);
       // Without this wait the second connection could be accepted into the only entry before the
       // first.
       ASSERT_TRUE(eventually([&] { return all[0]->has_peers(1); }));
       Peer second(all[0]->port());
       // The system completes the connection before the node sees it, so the refusal appears to
       // the peer as a close and not as a failed connect.
       EXPECT_TRUE(second.closed_by_node());
       EXPECT_TRUE(eventually([&] { return all[0]->counters().refused_accepts == 1; }));
       EXPECT_EQ(all[0]->peers().size(), 1u);
     }},
    {"disable while waiting without ticks ends the thread; enable again meshes again",
     [] {
       Settings settings;
       // Without ticks the receive thread has no regular wake-up, so disable has to wake it. A
       // thread left waiting would exceed the limit of 10 s below or hang.
       settings.tick_ms = 0;
       auto all = nodes(2, settings);
       ASSERT_EQ(all.size(), 2u);
       ASSERT_TRUE(meshed(all));
       for (int round = 0; round < 3; ++round) {
         const auto started = std::chrono::steady_clock::now();
         EXPECT_EQ(all[1]->disable(), ZU_Status_SUCCESS);
         EXPECT_EQ(all[0]->disable(), ZU_Status_SUCCESS);
         EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
         EXPECT_FALSE(qor_internal::tcp_binding_receiving(all[0]->binding()));
         ASSERT_EQ(all[0]->enable(), ZU_Status_SUCCESS);
         ASSERT_EQ(all[1]->enable(), ZU_Status_SUCCESS);
         EXPECT_TRUE(qor_internal::tcp_binding_receiving(all[0]->binding()));
         ASSERT_TRUE(meshed(all)) << round;
         // The index is looked up anew in each round, since the tables are filled again after
         // every enable.
         ASSERT_EQ(all[0]->send({static_cast<uint8_t>(round)}, all[0]->peers()[0].index),
                   ZU_Status_SUCCESS);
         ASSERT_TRUE(eventually([&] {
           // The recorded frames are kept across disable and enable, so round 0 expects 1, round 1
           // expects 2 and round 2 expects 3.
           return all[1]->frames_of(ROUTER_LABELED_MESSAGE).size() ==
                  static_cast<size_t>(round + 1);
         }));
       }
     }},
};

TEST(TcpBinding, EdgeCases) {
  for (const auto &c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// ---- the mesh ---------------------------------------------------------------------

TEST(TcpBinding, FourLayersMeshAndEveryPairExchangesMessagesBothWays) {
  auto all = nodes(4);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_TRUE(meshed(all));
  // Exactly one connection per pair: nobody has more than three peers, and
  // no connection was made twice (or a second one was closed).
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      if (i == j) continue;
      // An index is valid only in the table of the node asked; another node may hold the same peer
      // at a different one.
      const int index = all[i]->index_of(all[j]->port());
      ASSERT_GE(index, 0);
      // The data names the sender and then the target, so the receiver can check both below.
      ASSERT_EQ(all[i]->send({static_cast<uint8_t>(i), static_cast<uint8_t>(j)}, index),
                ZU_Status_SUCCESS);
    }
  }
  for (size_t j = 0; j < all.size(); ++j) {
    // One message from each of the three other nodes.
    ASSERT_TRUE(eventually([&] { return all[j]->frames_of(ROUTER_LABELED_MESSAGE).size() == 3; }));
    for (const auto &f : all[j]->frames_of(ROUTER_LABELED_MESSAGE)) {
      ASSERT_EQ(f.data.size(), 2u);
      EXPECT_EQ(f.data[1], j);
      // `data[0]` is the sender's number. The address the frame came with must be the place of
      // that sender in the receiver's own table.
      EXPECT_EQ(f.media_address, static_cast<uint32_t>(all[j]->index_of(all[f.data[0]]->port())));
    }
  }
  // A broadcast reaches every other node once.
  ASSERT_EQ(all[2]->send({0xBB}, ZU_ROUTER_MEDIA_ADDRESS_ALL), ZU_Status_SUCCESS);
  // Three direct messages and the broadcast make 4. Node 2 is left out because it sent the
  // broadcast.
  for (size_t j : {0u, 1u, 3u})
    ASSERT_TRUE(eventually([&] { return all[j]->frames_of(ROUTER_LABELED_MESSAGE).size() == 4; }));
  // One goes: the others drop it and hear of it.
  all[3].reset();
  // Resetting the pointer destroys the node; the empty slot must go too, so that meshed() looks
  // only at the three that remain.
  all.pop_back();
  ASSERT_TRUE(meshed(all));
  for (auto &n : all)
    ASSERT_TRUE(eventually([&] { return n->frames_of(ROUTER_DISCONNECT_MESSAGE).size() == 1; }));
}

}  // namespace

namespace {

// Stacks are enabled bottom first, and the framework marks a layer enabled
// only once its enable has returned; what a layer passes up before then is
// refused. The receive thread serves nobody until the mark is there.
TEST(TcpBinding, NothingIsServedBeforeTheFrameworkMarksTheLayerEnabled) {
  Node node(Settings{}, free_range());
  // Calling the binding's own enable goes round the framework, so the layer is running but is not
  // marked as enabled.
  const auto *operations = zu_get_media_binding_tcp_socket();
  ASSERT_EQ(operations->enable(node.binding()), ZU_Status_SUCCESS);
  ASSERT_NE(node.port(), 0);
  Peer early(node.port());  // the system completes the connection
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(early.read(16, milliseconds(300)).empty());
  // The silent connection alone could mean a late hello; the empty table shows that the node has
  // not taken it in at all.
  EXPECT_TRUE(node.peers().empty());
  EXPECT_EQ(operations->disable(node.binding()), ZU_Status_SUCCESS);
  EXPECT_FALSE(qor_internal::tcp_binding_receiving(node.binding()));

  // Enabled through the framework, it greets at once.
  ASSERT_EQ(node.enable(), ZU_Status_SUCCESS);
  Peer peer(node.port());
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer.read(16).size(), 16u);
}

}  // namespace

namespace {

// The router must hear of every lost connection, or it keeps the peer's
// labels: a notice the layer above refuses for a moment is offered again.
TEST(TcpBinding, ALossNoticeRefusedForAMomentIsOfferedAgain) {
  // Atomic because the receive thread runs the handler while the test reads the counts. Despite
  // its name, `refusals` counts every offer, including the accepted one.
  std::atomic<int> refusals{0};
  std::atomic<int> notices{0};
  udp_test::Handler handler = [&](routerProtocolHeaderStructure *buffer) -> ZU_Status {
    if (buffer->router_header.type == ROUTER_DISCONNECT_MESSAGE) {
      // fetch_add returns the count before the addition, so offers 0, 1 and 2 are refused and
      // offer 3 is taken. A refused buffer is not released here: it stays with the caller, which
      // needs it to offer the notice again.
      if (refusals.fetch_add(1) < 3) return ZU_Status_DISABLED;
      ++notices;
    }
    ZU_Router_Buffer_Release(buffer);
    return ZU_Status_SUCCESS;
  };
  Settings settings;
  settings.top_module = udp_test::scripted_layer_operations();
  // The node is given a pointer to `handler`, so the handler must outlive it; it is declared
  // before `all` and therefore destroyed later.
  settings.top_configuration = &handler;
  auto all = nodes(1, settings);
  ASSERT_EQ(all.size(), 1u);
  Peer peer(all[0]->port());
  ASSERT_TRUE(peer.ok());
  peer.join(40040);
  ASSERT_TRUE(eventually([&] { return all[0]->has_peers(1); }));
  peer.close_now();
  ASSERT_TRUE(eventually([&] { return notices.load() == 1; }));
  // Three refusals and one acceptance: once taken, the notice is not offered again.
  EXPECT_EQ(refusals.load(), 4);
  // The entry is freed after the notice has been delivered, not kept for good by the refusals.
  EXPECT_TRUE(all[0]->peers().empty());
  EXPECT_TRUE(all[0]->settles());
}

}  // namespace
