// Three routers in one process on one multi-peer medium: each stack is the
// router layer, a basic registration layer for three peers, and a linked
// layer on its own side of a three-sided addressed medium (media address =
// the peer's side). Every ping timer runs on one fake-clocked system clock
// handler that the tests step.
//
// Covered: each router connects to both others and learns their labels with
// the media address of each peer; messages go each way; a router that goes
// quiet is taken down by both others, which withdraw its labels, and is
// relearned when it comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocols/basic_registration/basic_registration_internal.hpp"
#include "qor/zu_basic_registration.h"
#include "registration_fixture.hpp"
#include "support/poll_until.hpp"

namespace {

using namespace registration_test;
using qor_test::LinkedMedium;
using qor_test::LinkMode;
using router_test::Received;
using time_test::FakeClock;

constexpr uint32_t kPingRate = 100;  // ms
constexpr int kNodes = 3;
constexpr uint16_t kPingTimeout = 5;

using qor_test::eventually;

class PeerStack {
 public:
  PeerStack(ZU_Router_Type router, LinkedMedium &medium, int side, const char *name) {
    link_.peer_count = kNodes;
    link_.ping_rate = kPingRate;
    link_.ping_timeout = kPingTimeout;
    link_.ping_thread = {"PingThread", 0, time_test::kNormalPriority, 0};
    bins_[0] = {64, 64};
    bins_[1] = {64, 1024};
    pool_configuration_ = {2, bins_};
    router_configuration_ = {router, name, 0, 0};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &router_configuration_,
                                     &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    registration_ =
        ZU_Router_Protocol_Create(zu_get_zu_router_protocol_basic_registration(), &link_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    bottom_ = ZU_Router_Protocol_Create(qor_test::linked_layer_operations(), medium.side(side),
                                        &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, registration_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(registration_, top_, bottom_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, registration_, nullptr, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(Add_Protocol_List(name, top_), 0);
    // Announcements go to every peer (media address 0xFFFFFFFF).
    EXPECT_EQ(ZU_Router_Register_Protocol(router, top_, ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES),
              ZU_Status_SUCCESS);
    router_ = router;
  }
  ~PeerStack() {
    EXPECT_EQ(ZU_Router_Deregister_Protocol(router_, top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  PeerStack(const PeerStack &) = delete;
  PeerStack &operator=(const PeerStack &) = delete;

  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type registration() const { return registration_; }
  uint32_t link_state(int peer) const {
    return qor_internal::basic_registration_link_state(registration_, static_cast<uint32_t>(peer));
  }
  uint64_t ping_rounds() const {
    return qor_internal::basic_registration_view(registration_).ping_rounds;
  }

 private:
  zu_router_protocol_basic_registration_configuration_structure link_{};
  zu_router_buffer_pool_entry bins_[2]{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  zu_router_protocol_configuration_structure router_configuration_{};
  ZU_Router_Type router_ = nullptr;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, registration_ = nullptr, bottom_ = nullptr;
};

class MultiPeerRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
    const char *names[kNodes] = {"PEERS_A", "PEERS_B", "PEERS_C"};
    for (int i = 0; i < kNodes; ++i)
      nodes_.push_back(std::make_unique<Node>(node_configuration(static_cast<uint16_t>(i + 1))));
    for (int i = 0; i < kNodes; ++i)
      stacks_.push_back(std::make_unique<PeerStack>(*nodes_[i], medium_, i, names[i]));
    for (auto &stack : stacks_)
      ASSERT_TRUE(eventually([&] { return stack->ping_rounds() >= 1; })) << "no first ping";
    settle();
    // Answers a router made before its own layer was enabled may be lost;
    // the next period repairs the handshake.
    tick();
  }
  void TearDown() override {
    stacks_.clear();
    nodes_.clear();
    time_test::stop_fake_system_clock(handler_);
  }

  uint64_t motion() {
    uint64_t total = 0;
    for (int side = 0; side < kNodes; ++side)
      total += medium_.delivered(side) + medium_.dropped(side) +
               medium_.fault_counts(side).carried;
    return total;
  }
  // Waits until the running sides have handled everything carried to them
  // and everything that handling sent (a stopped side's frames wait for it).
  void settle(const std::vector<int> &running = {0, 1, 2}) {
    for (int round = 0; round < 1000; ++round) {
      const uint64_t before = motion();
      for (int side : running) ASSERT_TRUE(medium_.wait_idle(side));
      if (motion() == before) return;
    }
    FAIL() << "the medium never came to rest";
  }
  // One ping period for every running stack.
  void tick(const std::vector<int> &running = {0, 1, 2}) {
    std::vector<uint64_t> before;
    for (int i : running) before.push_back(stacks_[i]->ping_rounds());
    ASSERT_EQ(clock_.advance_ms(kPingRate), ZU_Status_SUCCESS);
    for (size_t k = 0; k < running.size(); ++k)
      ASSERT_TRUE(eventually([&] { return stacks_[running[k]]->ping_rounds() > before[k]; }));
    settle(running);
  }

  // The media addresses at which a router's stack sends a label.
  std::set<uint32_t> peers_sending(int at, uint32_t label) {
    std::set<uint32_t> addresses;
    for (const StackAddress &entry : senders_of(nodes_[at]->database(), label))
      if (entry.stack == stacks_[at]->top()) addresses.insert(entry.media_address);
    return addresses;
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  LinkedMedium medium_{LinkMode::kHeaderAndData, kNodes};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<PeerStack>> stacks_;
};

TEST_F(MultiPeerRouterTest, EveryRouterConnectsToBothOthersAndLearnsTheirLabels) {
  for (int at = 0; at < kNodes; ++at)
    for (int peer = 0; peer < kNodes; ++peer)
      EXPECT_EQ(stacks_[at]->link_state(peer),
                peer == at ? uint32_t{STATE_UNKNOWN} : uint32_t{STATE_CONNECTED})
          << "router " << at << ", peer " << peer;

  router_test::TestEndpoint at_b(*nodes_[1]), at_c(*nodes_[2]);
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 40, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_c, 40, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_c, 41, nullptr), ZU_Status_SUCCESS);
  settle();
  EXPECT_EQ(peers_sending(0, 40), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(peers_sending(0, 41), (std::set<uint32_t>{2}));
  EXPECT_EQ(peers_sending(1, 41), (std::set<uint32_t>{2}));
}

TEST_F(MultiPeerRouterTest, MessagesGoEachWayBetweenEveryPair) {
  std::vector<std::unique_ptr<router_test::TestEndpoint>> endpoints;
  for (int i = 0; i < kNodes; ++i) {
    endpoints.push_back(std::make_unique<router_test::TestEndpoint>(*nodes_[i], nullptr, 0, 64));
    ASSERT_EQ(ZU_Endpoint_Register(*endpoints[i], 100 + i, nullptr), ZU_Status_SUCCESS);
  }
  settle();
  for (int from = 0; from < kNodes; ++from)
    for (int to = 0; to < kNodes; ++to) {
      if (from == to) continue;
      router_test::TestMessage message(64);
      message.fill(100 + to, 0, router_test::pattern(12, static_cast<uint8_t>(from * 3 + to)));
      ASSERT_EQ(router_test::send(*endpoints[from], message), ZU_Status_SUCCESS);
    }
  settle();
  for (int to = 0; to < kNodes; ++to) {
    std::set<uint16_t> sources;
    for (int k = 0; k < kNodes - 1; ++k) {
      const Received got = router_test::receive(*endpoints[to]);
      ASSERT_EQ(got.status, ZU_Status_SUCCESS) << "at " << to;
      EXPECT_EQ(got.label, uint32_t(100 + to));
      const int from = got.source_node - 1;
      EXPECT_EQ(got.data, router_test::pattern(12, static_cast<uint8_t>(from * 3 + to)));
      sources.insert(got.source_node);
    }
    EXPECT_EQ(sources.size(), 2u);
    EXPECT_NE(router_test::receive(*endpoints[to]).status, ZU_Status_SUCCESS);
  }
}

TEST_F(MultiPeerRouterTest, AQuietRouterIsTakenDownAndItsLabelsWithdrawnThenRelearned) {
  router_test::TestEndpoint at_c(*nodes_[2]);
  ASSERT_EQ(ZU_Endpoint_Register(at_c, 77, nullptr), ZU_Status_SUCCESS);
  settle();
  ASSERT_EQ(peers_sending(0, 77), std::set<uint32_t>{2});
  ASSERT_EQ(peers_sending(1, 77), std::set<uint32_t>{2});

  // C's stack stops: it neither pings nor answers.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stacks_[2]->top()), ZU_Status_SUCCESS);
  for (int ping = 1; ping <= kPingTimeout; ++ping) tick({0, 1});
  EXPECT_EQ(stacks_[0]->link_state(2), uint32_t{STATE_CONNECTED});
  EXPECT_EQ(peers_sending(0, 77), std::set<uint32_t>{2});
  tick({0, 1});
  for (int at : {0, 1}) {
    EXPECT_EQ(stacks_[at]->link_state(2), uint32_t{STATE_UNCONNECTED}) << at;
    EXPECT_TRUE(peers_sending(at, 77).empty()) << at;
    // The other live peer is untouched.
    EXPECT_EQ(stacks_[at]->link_state(1 - at), uint32_t{STATE_CONNECTED}) << at;
  }

  // C comes back: its pings start the handshake again and its label returns.
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stacks_[2]->top()), ZU_Status_SUCCESS);
  settle();
  tick();
  for (int at : {0, 1}) {
    EXPECT_EQ(stacks_[at]->link_state(2), uint32_t{STATE_CONNECTED}) << at;
    EXPECT_EQ(peers_sending(at, 77), std::set<uint32_t>{2}) << at;
  }
}

}  // namespace
