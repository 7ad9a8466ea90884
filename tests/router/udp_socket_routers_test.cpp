// Three routers in one process, each with a stack built by hand: router
// layer, basic registration, UDP socket binding on loopback. A and C list B
// as their one static peer; B learns them from their datagrams, and the
// gossip in B's ping responses joins A and C. The ping timers run on one
// fake-clocked system clock handler that the test steps.
//
// Covered: every router reaches both others and learns their labels;
// messages go each way between A and C, who never listed each other; when
// C's stack goes, A and B withdraw C's labels after the ping timeout; a new
// C is learned again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/udp_socket/udp_socket_internal.hpp"
#include "core/time/fake_clock.hpp"
#include "protocols/basic_registration/basic_registration_internal.hpp"
#include "qor/zu_basic_registration.h"
#include "qor/zu_bindings.h"
#include "registration_fixture.hpp"
#include "support/poll_until.hpp"

namespace {

using namespace registration_test;
using time_test::FakeClock;

constexpr uint32_t kPingRate = 100;  // ms
constexpr uint16_t kPingTimeout = 5;
constexpr uint32_t kDynamicSlots = 4;

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return qor_test::poll_until(done, limit, std::chrono::milliseconds(1));
}

class SocketNode {
 public:
  SocketNode(uint16_t id, std::vector<std::string> peers)
      : node_(node_configuration(id)), peers_(std::move(peers)) {
    for (std::string &peer : peers_) pointers_.push_back(peer.data());
    binding_record_.ports_to_try = 1;
    binding_record_.gossip = 1;
    binding_record_.address_count = static_cast<uint32_t>(pointers_.size());
    binding_record_.addresses = pointers_.data();
    binding_record_.dynamic_slots = kDynamicSlots;
    binding_record_.maximum_datagram_size = 1024;
    binding_record_.receive_thread = {"UdpSocketReceiver", 0, time_test::kNormalPriority, 0};
    link_.peer_count = binding_record_.address_count + kDynamicSlots;
    link_.ping_rate = kPingRate;
    link_.ping_timeout = kPingTimeout;
    link_.ping_thread = {"PingThread", 0, time_test::kNormalPriority, 0};
    bins_[0] = {64, 64};
    bins_[1] = {64, 1024};
    pool_configuration_ = {2, bins_};
    router_configuration_ = {node_, "SOCKETS", 0, 0};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool_configuration_,
                                    &status);
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &router_configuration_,
                                     &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    registration_ =
        ZU_Router_Protocol_Create(zu_get_zu_router_protocol_basic_registration(), &link_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    binding_ = ZU_Router_Protocol_Create(qor_internal::udp_socket_binding_operations(),
                                         &binding_record_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, registration_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(registration_, top_, binding_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(binding_, registration_, nullptr, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Register_Protocol(node_, top_, ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES),
              ZU_Status_SUCCESS);
  }
  ~SocketNode() {
    endpoint_.reset();
    EXPECT_EQ(ZU_Router_Deregister_Protocol(node_, top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  SocketNode(const SocketNode &) = delete;
  SocketNode &operator=(const SocketNode &) = delete;

  uint16_t port() const {
    qor_internal::UdpSocketView view;
    EXPECT_TRUE(qor_internal::udp_socket_view(binding_, &view));
    return view.bound_port;
  }
  uint64_t ping_rounds() const {
    return qor_internal::basic_registration_view(registration_).ping_rounds;
  }
  // The media address at which this node's binding knows the node on `port`.
  int index_of(uint16_t port) const {
    for (uint32_t i = 0;; ++i) {
      qor_internal::UdpSocketPeer peer;
      if (!qor_internal::udp_socket_peer(binding_, i, &peer)) return -1;
      if (peer.port == port) return static_cast<int>(i);
    }
  }
  bool connected_to(uint16_t port) const {
    const int index = index_of(port);
    return index >= 0 && qor_internal::basic_registration_link_state(
                             registration_, static_cast<uint32_t>(index)) == STATE_CONNECTED;
  }
  // Whether a local send of the label goes to the node on `port`.
  bool sends_to(uint32_t label, uint16_t port) const {
    const int index = index_of(port);
    if (index < 0) return false;
    for (const StackAddress &entry : senders_of(node_.database(), label))
      if (entry.stack == top_ && entry.media_address == static_cast<uint32_t>(index)) return true;
    return false;
  }
  void listen(uint32_t label) {
    endpoint_ = std::make_unique<router_test::TestEndpoint>(node_, nullptr, 0, 64);
    ASSERT_EQ(ZU_Endpoint_Register(*endpoint_, label, nullptr), ZU_Status_SUCCESS);
  }
  ZU_Status send(uint32_t label, const std::vector<uint8_t> &data) {
    router_test::TestMessage message(256);
    message.fill(label, 0, data);
    return router_test::send(*endpoint_, message);
  }
  router_test::Received receive(uint32_t timeout_ms) {
    return router_test::receive(*endpoint_, timeout_ms);
  }

 private:
  Node node_;
  std::vector<std::string> peers_;
  std::vector<char *> pointers_;
  zu_media_binding_udp_socket_configuration_structure binding_record_{};
  zu_router_protocol_basic_registration_configuration_structure link_{};
  zu_router_buffer_pool_entry bins_[2]{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  zu_router_protocol_configuration_structure router_configuration_{};
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, registration_ = nullptr, binding_ = nullptr;
  std::unique_ptr<router_test::TestEndpoint> endpoint_;
};

class UdpSocketRoutersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
  }
  void TearDown() override { time_test::stop_fake_system_clock(handler_); }

  // Ping periods until `done` holds, at most `limit` of them.
  bool ticks_until(const std::vector<SocketNode *> &nodes, const std::function<bool()> &done,
                   int limit = 40) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      std::vector<uint64_t> before;
      for (SocketNode *node : nodes) before.push_back(node->ping_rounds());
      if (clock_.advance_ms(kPingRate) != ZU_Status_SUCCESS) return false;
      for (size_t k = 0; k < nodes.size(); ++k)
        if (!eventually([&] { return nodes[k]->ping_rounds() > before[k]; })) return false;
      // Datagrams on loopback: give the answers a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
};

TEST_F(UdpSocketRoutersTest, GossipJoinsTwoNodesThatListOnlyAThirdAndAQuietNodeIsWithdrawn) {
  auto b = std::make_unique<SocketNode>(2, std::vector<std::string>{});
  const std::string at_b = "127.0.0.1:" + std::to_string(b->port());
  auto a = std::make_unique<SocketNode>(1, std::vector<std::string>{at_b});
  auto c = std::make_unique<SocketNode>(3, std::vector<std::string>{at_b});
  a->listen(10);
  b->listen(20);
  c->listen(30);
  const uint16_t pa = a->port(), pb = b->port();
  uint16_t pc = c->port();

  ASSERT_TRUE(ticks_until({a.get(), b.get(), c.get()}, [&] {
    return a->connected_to(pb) && a->connected_to(pc) && c->connected_to(pa) &&
           b->connected_to(pa) && b->connected_to(pc) && a->sends_to(30, pc) &&
           c->sends_to(10, pa) && b->sends_to(30, pc);
  })) << "the three never all met";

  // Messages each way between the two that never listed each other.
  ASSERT_EQ(a->send(30, {1, 2, 3}), ZU_Status_SUCCESS);
  ASSERT_EQ(c->send(10, {4, 5}), ZU_Status_SUCCESS);
  const router_test::Received at_c = c->receive(5000), at_a = a->receive(5000);
  ASSERT_EQ(at_c.status, ZU_Status_SUCCESS);
  EXPECT_EQ(at_c.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(at_c.source_node, 1u);
  ASSERT_EQ(at_a.status, ZU_Status_SUCCESS);
  EXPECT_EQ(at_a.data, (std::vector<uint8_t>{4, 5}));

  // C goes away: after the ping timeout A and B withdraw its label.
  c.reset();
  ASSERT_TRUE(ticks_until({a.get(), b.get()},
                          [&] { return !a->sends_to(30, pc) && !b->sends_to(30, pc); }, 20));
  EXPECT_TRUE(a->connected_to(pb));

  // A new C is learned again.
  c = std::make_unique<SocketNode>(3, std::vector<std::string>{at_b});
  c->listen(30);
  pc = c->port();
  ASSERT_TRUE(ticks_until({a.get(), b.get(), c.get()},
                          [&] { return a->sends_to(30, pc) && b->sends_to(30, pc); }));
}

}  // namespace
