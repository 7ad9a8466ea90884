// Plain sockets as hostile members of a TCP mesh: whatever one sends, or
// however it stops reading, it loses its own connection at most, and the
// members that behave keep exchanging messages at their pace.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tcp_test_support.hpp"

namespace {

using namespace tcp_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A server and a client that behave, meshed.
struct Mesh {
  std::vector<std::unique_ptr<Node>> all;
  explicit Mesh(Settings settings = {}) : all(nodes(2, settings)) {
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.size() == 2 && meshed(all));
  }
  Node &server() { return *all[0]; }
  Node &client() { return *all[1]; }
  // One message each way between the two that behave.
  void still_exchange(uint8_t mark) {
    const size_t at_client = client().frames_of(ROUTER_LABELED_MESSAGE).size();
    const size_t at_server = server().frames_of(ROUTER_LABELED_MESSAGE).size();
    ASSERT_EQ(server().send({mark}, server().index_of(client().port())), ZU_Status_SUCCESS);
    ASSERT_EQ(client().send({mark}, client().index_of(server().port())), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually(
        [&] { return client().frames_of(ROUTER_LABELED_MESSAGE).size() == at_client + 1; }));
    ASSERT_TRUE(eventually(
        [&] { return server().frames_of(ROUTER_LABELED_MESSAGE).size() == at_server + 1; }));
    EXPECT_EQ(client().frames_of(ROUTER_LABELED_MESSAGE).back().data, Bytes{mark});
  }
};

Bytes random_bytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(count);
  for (auto &b : out) b = static_cast<uint8_t>(random());
  return out;
}

struct HostileCase {
  const char *name;
  Bytes bytes;          // sent after the hostile peer's hello
  bool node_closes;     // the node must cut the connection
  bool then_hang_up;    // the peer closes after sending
};

TEST(TcpHostile, WhatAPeerSendsCostsAtMostItsOwnConnection) {
  const Bytes huge_size = {9, 0, 8, 0, 0xF9, 0xFF, 0xFF, 0xFF};
  Bytes half = frame(ROUTER_LABELED_MESSAGE, Bytes(200, 1));
  half.resize(100);
  const HostileCase cases[] = {
      {"header length below 8", {9, 0, 7, 0, 1, 0, 0, 0}, true, false},
      {"header length 0", {9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, true, false},
      {"lengths past 32 bits", huge_size, true, false},
      {"header length past 32 bits", {9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, false},
      {"random bytes, then gone", random_bytes(4096, 11), false, true},
      {"half a frame, then gone", half, false, true},
      {"short hello, acknowledgement, list and notice",
       [] {
         Bytes b = frame(6, {1, 0, 0});
         for (const Bytes &f : {frame(6, {2}), frame(6, {3}), frame(5, {1, 2, 3})})
           b.insert(b.end(), f.begin(), f.end());
         return b;
       }(),
       false, false},
      {"a peer list and a notice naming the members, from one that is not the server",
       [] {
         Bytes b;
         return b;
       }(),
       false, false},
      {"a second hello and a second acknowledgement", frame(6, {1, 0, 0, 0, 0, 0, 1, 1}), false,
       false},
  };
  Mesh mesh;
  ASSERT_EQ(mesh.all.size(), 2u);
  uint8_t mark = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (Node *target : {&mesh.server(), &mesh.client()}) {
      const size_t queries = target->frames_of(ROUTER_REGISTRATION_QUERY).size();
      Peer peer(target->port());
      ASSERT_TRUE(peer.ok());
      peer.join(static_cast<uint16_t>(41000 + mark));
      Bytes bytes = c.bytes;
      if (bytes.empty()) {
        // Peer lists and notices naming the members act only from a client's
        // server connection.
        Bytes list = {3, 0};
        for (Node *n : {&mesh.server(), &mesh.client()}) {
          const Bytes r = loopback_record(n->port());
          list.insert(list.end(), r.begin(), r.end());
        }
        bytes = frame(6, list);
        for (Node *n : {&mesh.server(), &mesh.client()}) {
          const Bytes notice = frame(ROUTER_DISCONNECT_MESSAGE, loopback_record(n->port()));
          bytes.insert(bytes.end(), notice.begin(), notice.end());
        }
      }
      if (std::string(c.name).rfind("a second hello", 0) == 0) {
        bytes.insert(bytes.end(), kAck.begin(), kAck.end());
        bytes.insert(bytes.end(), kAck.begin(), kAck.end());
      }
      ASSERT_TRUE(peer.write(bytes));
      if (c.then_hang_up) peer.close_now();
      if (c.node_closes) {
        EXPECT_TRUE(peer.closed_by_node());
      }
      if (!c.node_closes && !c.then_hang_up) {
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(target->peers().size(), 2u) << "the member closed a connection it should keep";
      }
      mesh.still_exchange(++mark);
      if (std::string(c.name).rfind("a second hello", 0) == 0) {
        // One acknowledgement makes one query, however many come.
        ASSERT_TRUE(eventually(
            [&] { return target->frames_of(ROUTER_REGISTRATION_QUERY).size() == queries + 1; }));
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(target->frames_of(ROUTER_REGISTRATION_QUERY).size(), queries + 1);
      }
      peer.close_now();
      ASSERT_TRUE(eventually([&] { return target->peers().size() == 1; }));
    }
  }
  ASSERT_TRUE(meshed(mesh.all));
  for (auto &n : mesh.all) EXPECT_TRUE(eventually([&] {
    return ZU_Router_Buffer_Get_Allocations(n->pool()) == 0;
  }));
}

TEST(TcpHostile, APeerThatNeverReadsLosesItsConnectionWhileTheOthersKeepTheirPace) {
  Settings settings;
  settings.tcp_send_buffer = 8192;
  Mesh mesh(settings);
  ASSERT_EQ(mesh.all.size(), 2u);
  Node &server = mesh.server();
  Node &client = mesh.client();

  // A member that says hello and then reads nothing, with the smallest
  // receive buffer the system gives.
  Fd stuck(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 2048;
  setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = udp_test::ipv4("127.0.0.1", server.port());
  ASSERT_EQ(connect(stuck.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
  const Bytes h = hello(42000);
  ASSERT_EQ(::send(stuck.get(), h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
  ASSERT_TRUE(eventually([&] { return server.has_peers(2); }));

  constexpr int kMessages = 3000;
  const Bytes payload(1000, 0x5A);
  int failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    Bytes data = payload;
    std::memcpy(data.data(), &i, sizeof i);
    const ZU_Status sent = server.send(data, ZU_ROUTER_MEDIA_ADDRESS_ALL);
    if (sent != ZU_Status_SUCCESS) ++failed;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The stuck member cost bounded sends, then its connection.
  EXPECT_LT(took, seconds(20));
  EXPECT_GE(failed, 1);
  ASSERT_TRUE(eventually([&] { return server.index_of(42000) < 0; }));
  EXPECT_GE(server.counters().send_failures, 1u);
  // The member that reads got every message, once and in order: a broadcast
  // goes on to the others when one connection fails.
  ASSERT_TRUE(eventually(
      [&] { return client.frames_of(ROUTER_LABELED_MESSAGE).size() >= kMessages; },
      seconds(60)));
  const auto got = client.frames_of(ROUTER_LABELED_MESSAGE);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    int number = -1;
    ASSERT_EQ(got[i].data.size(), payload.size());
    std::memcpy(&number, got[i].data.data(), sizeof number);
    ASSERT_EQ(number, i);
  }
  mesh.still_exchange(1);
  for (auto &n : mesh.all) EXPECT_TRUE(n->settles());
}

}  // namespace
