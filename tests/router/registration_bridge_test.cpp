// Bridging: bridge rules, registrations passed on between stacks, messages
// relayed between them, and disconnects that withdraw what was passed on.
#include <gtest/gtest.h>

#include <vector>

#include "registration_fixture.hpp"

namespace {

using namespace registration_test;
using qor_test::LinkedMedium;
using qor_test::LinkMode;
using router_test::Received;
using router_test::receive;

constexpr uint32_t kAll = 0xFFFFFFFFu;

TEST(RegistrationBridge, RulesMatchInclusiveRangesAndPassOn) {
  Node node(node_configuration(1));
  Capture c1, c2, c3;
  TestStack s1(node, c1), s2(node, c2), s3(node, c3);
  ASSERT_EQ(ZU_Router_Bridge_Protocol(node, s1.top(), s2.top(), 0, 10, 20, 0, 5, 0),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Bridge_Protocol(node, s1.top(), s2.top(), 9, 100, 100, 7, 7, 1),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Bridge_Protocol(node, s3.top(), s2.top(), 0, 0, kAll, 0, kAll, 0),
            ZU_Status_SUCCESS);
  struct Case {
    ZU_Router_Protocol_Type destination, source;
    uint32_t label, domain, from_bridge, expected;
  } cases[] = {
      {s2.top(), s1.top(), 10, 0, 0, 1},   {s2.top(), s1.top(), 20, 5, 0, 1},
      {s2.top(), s1.top(), 9, 0, 0, 0},    {s2.top(), s1.top(), 21, 0, 0, 0},
      {s2.top(), s1.top(), 15, 6, 0, 0},   {s2.top(), s1.top(), 15, 3, 1, 0},
      {s2.top(), s1.top(), 100, 7, 1, 1},  {s2.top(), s1.top(), 100, 8, 0, 0},
      {s2.top(), s3.top(), 5, 9, 0, 1},    {s2.top(), s3.top(), 5, 9, 1, 0},
      {s2.top(), s3.top(), kAll, kAll, 0, 1},
      {s1.top(), s2.top(), 15, 3, 0, 0},   {s3.top(), s1.top(), 15, 3, 0, 0},
      {s2.top(), nullptr, 15, 3, 1, 0},    {s2.top(), nullptr, 100, 7, 1, 1},
      {s2.top(), nullptr, 7777, 12, 0, 1}, {s1.top(), nullptr, 15, 3, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(isLabelBridged(node, c.destination, c.source, c.label, c.domain, c.from_bridge),
              c.expected)
        << "label " << c.label << " domain " << c.domain << " from bridge " << c.from_bridge;
  }
  EXPECT_EQ(isLabelBridged(nullptr, s2.top(), s1.top(), 10, 0, 0), 0u);
  EXPECT_EQ(ZU_Router_Bridge_Protocol(nullptr, s1.top(), s2.top(), 0, 0, 1, 0, 1, 0),
            ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Bridge_Protocol(node, nullptr, s2.top(), 0, 0, 1, 0, 1, 0),
            ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Bridge_Protocol(node, s1.top(), nullptr, 0, 0, 1, 0, 1, 0),
            ZU_Status_INVALID_HANDLE);
}

// One router with a receiving stack R and two stacks P1 (every label,
// pass-on) and P2 (labels below 50, no pass-on) bridged to it.
struct Hub {
  Hub() : node(node_configuration(2)), r(node, cr), p1(node, c1), p2(node, c2) {
    EXPECT_EQ(r.register_with(node), ZU_Status_SUCCESS);
    EXPECT_EQ(p1.register_with(node), ZU_Status_SUCCESS);
    EXPECT_EQ(p2.register_with(node), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Bridge_Protocol(node, p1.top(), r.top(), 0, 0, kAll, 0, kAll, 1),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Bridge_Protocol(node, p2.top(), r.top(), 0, 0, 49, 0, kAll, 0),
              ZU_Status_SUCCESS);
  }
  Node node;
  Capture cr, c1, c2;
  TestStack r, p1, p2;
};

TEST(RegistrationBridge, RegistrationsArePassedOnAndMarked) {
  Hub hub;
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, 0,
                    registration_stream({reg(10), reg(60), entry(0x81, 11)})),
            ZU_Status_SUCCESS);
  // Recorded, with bridge registrations so that messages from P1 and P2 are
  // relayed to R.
  EXPECT_EQ(senders_of(hub.node.database(), 10), (std::vector<StackAddress>{{hub.r.top(), 0}}));
  EXPECT_EQ(bridges_of(hub.node.database(), 10), (std::vector<StackAddress>{{hub.r.top(), 0}}));
  EXPECT_EQ(bridges_of(hub.node.database(), 60), (std::vector<StackAddress>{{hub.r.top(), 0}}));
  EXPECT_EQ(hub.cr.count(), 0u);

  auto to_p1 = hub.c1.frames();
  auto to_p2 = hub.c2.frames();
  ASSERT_EQ(to_p1.size(), 1u);
  ASSERT_EQ(to_p2.size(), 1u);
  for (const auto *frame : {&to_p1[0], &to_p2[0]}) {
    EXPECT_EQ(frame->header.type, ROUTER_REGISTRATION_MESSAGE);
    EXPECT_EQ(frame->header.flags & ZU_Router_Flag_FORWARDED, ZU_Router_Flag_FORWARDED);
  }
  EXPECT_TRUE(same_entries(entries_of(to_p1[0]), {reg(10), reg(60), entry(0x81, 11)}))
      << describe(entries_of(to_p1[0]));
  EXPECT_TRUE(same_entries(entries_of(to_p2[0]), {reg(10), entry(0x81, 60), entry(0x81, 11)}))
      << describe(entries_of(to_p2[0]));

  // A registration that came over a bridge goes on only where the range
  // passes such registrations on.
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                    registration_stream({reg(12)})),
            ZU_Status_SUCCESS);
  to_p1 = hub.c1.frames();
  ASSERT_EQ(to_p1.size(), 2u);
  EXPECT_TRUE(same_entries(entries_of(to_p1[1]), {reg(12)}));
  EXPECT_EQ(hub.c2.count(), 1u);

  // The same registration again changes nothing and goes nowhere.
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, 0,
                    registration_stream({reg(10), reg(60)})),
            ZU_Status_SUCCESS);
  EXPECT_EQ(hub.c1.count(), 2u);
  EXPECT_EQ(hub.c2.count(), 1u);

  // A deregistration goes where the registration went.
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({dereg(10)})),
            ZU_Status_SUCCESS);
  to_p1 = hub.c1.frames();
  to_p2 = hub.c2.frames();
  ASSERT_EQ(to_p1.size(), 3u);
  ASSERT_EQ(to_p2.size(), 2u);
  EXPECT_TRUE(same_entries(entries_of(to_p1[2]), {dereg(10)}));
  EXPECT_TRUE(same_entries(entries_of(to_p2[1]), {dereg(10)}));
  EXPECT_TRUE(bridges_of(hub.node.database(), 10).empty());
  EXPECT_TRUE(senders_of(hub.node.database(), 10).empty());
}

// A response is a restatement: passed on as a registration message once, and
// never again when the peer restates it.
TEST(RegistrationBridge, RepeatedResponsesArePassedOnOnce) {
  Hub hub;
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_RESPONSE, 0,
                      registration_stream({reg(20), reg(21)})),
              ZU_Status_SUCCESS);
  }
  const auto to_p1 = hub.c1.frames();
  ASSERT_EQ(to_p1.size(), 1u);
  EXPECT_EQ(to_p1[0].header.type, ROUTER_REGISTRATION_MESSAGE);
  EXPECT_TRUE(same_entries(entries_of(to_p1[0]), {reg(20), reg(21)}));
  EXPECT_EQ(hub.c2.count(), 1u);
}

// Labels that only stacks registered are announced to a stack only when they
// are bridged to another stack.
TEST(RegistrationBridge, ResponsesAnnounceLabelsBridgedElsewhere) {
  Hub hub;
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(30)})),
            ZU_Status_SUCCESS);
  hub.p2.want(hub.node.database(), 31, 0);  // not bridged: never announced
  const size_t before_p1 = hub.c1.count(), before_r = hub.cr.count();
  ASSERT_EQ(hand_up(hub.p1.top(), ROUTER_REGISTRATION_QUERY, 0, {}), ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_QUERY, 0, {}), ZU_Status_SUCCESS);
  const auto to_p1 = hub.c1.frames();
  const auto to_r = hub.cr.frames();
  ASSERT_EQ(to_p1.size(), before_p1 + 1);
  ASSERT_EQ(to_r.size(), before_r + 1);
  EXPECT_EQ(to_p1.back().header.type, ROUTER_REGISTRATION_RESPONSE);
  EXPECT_TRUE(same_entries(entries_of(to_p1.back()), {reg(30)}));
  EXPECT_TRUE(entries_of(to_r.back()).empty()) << describe(entries_of(to_r.back()));
}

// Routers A - B - C in a line over two linked media; B bridges its two
// stacks both ways.
struct Line {
  Line()
      : a(node_configuration(1)),
        b(node_configuration(2)),
        c(node_configuration(3)),
        ab(LinkMode::kHeaderAndData),
        bc(LinkMode::kHeaderAndData),
        a_stack(a, ab, 0),
        b_to_a(b, ab, 1),
        b_to_c(b, bc, 0),
        c_stack(c, bc, 1) {
    EXPECT_EQ(ZU_Router_Bridge_Protocol(b, b_to_a.top(), b_to_c.top(), 0, 0, kAll, 0, kAll, 0),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Bridge_Protocol(b, b_to_c.top(), b_to_a.top(), 0, 0, kAll, 0, kAll, 0),
              ZU_Status_SUCCESS);
    EXPECT_EQ(a_stack.register_with(a), ZU_Status_SUCCESS);
    EXPECT_EQ(b_to_a.register_with(b), ZU_Status_SUCCESS);
    EXPECT_EQ(b_to_c.register_with(b), ZU_Status_SUCCESS);
    EXPECT_EQ(c_stack.register_with(c), ZU_Status_SUCCESS);
  }
  void settle_all() {
    for (int round = 0; round < 3; ++round)
      settle({{&bc, 0}, {&ab, 0}, {&ab, 1}, {&bc, 1}, {&bc, 0}, {&ab, 0}});
  }
  Node a, b, c;
  LinkedMedium ab, bc;
  TestStack a_stack, b_to_a, b_to_c, c_stack;
};

TEST(RegistrationBridge, MessagesCrossTheBridgeAfterRegistration) {
  Line line;
  TestEndpoint at_c(line.c, nullptr, 2);
  ASSERT_EQ(ZU_Endpoint_Register(at_c, 9, nullptr), ZU_Status_SUCCESS);
  line.settle_all();
  // B relays label 9 to C; A learnt it from B over the bridge.
  EXPECT_EQ(senders_of(line.b.database(), 9, 2),
            (std::vector<StackAddress>{{line.b_to_c.top(), 0}}));
  EXPECT_EQ(bridges_of(line.b.database(), 9, 2),
            (std::vector<StackAddress>{{line.b_to_c.top(), 0}}));
  EXPECT_EQ(senders_of(line.a.database(), 9, 2),
            (std::vector<StackAddress>{{line.a_stack.top(), 0}}));
  const auto held = qor::detail::router_peer_registration(line.a, line.a_stack.top(), 0, 9, 2);
  EXPECT_FALSE(held.direct);
  EXPECT_EQ(held.bridged, 1u);

  TestEndpoint at_a(line.a, nullptr, 2);
  TestMessage message;
  message.fill(9, 2, router_test::pattern(12, 9));
  ASSERT_EQ(router_test::send(at_a, message), ZU_Status_SUCCESS);
  line.settle_all();
  const Received got = receive(at_c, 10000);
  ASSERT_EQ(got.status, ZU_Status_SUCCESS);
  EXPECT_EQ(got.label, 9u);
  EXPECT_EQ(got.data, router_test::pattern(12, 9));
  EXPECT_EQ(receive(at_c).status, ZU_Status_EMPTY);

  // B asks C again and again (as a link layer may on every ping response):
  // nothing changes at A.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(ZU_Router_Query_Protocol(line.b, line.b_to_c.top(), 0), ZU_Status_SUCCESS);
    line.settle_all();
  }
  const auto again = qor::detail::router_peer_registration(line.a, line.a_stack.top(), 0, 9, 2);
  EXPECT_FALSE(again.direct);
  EXPECT_EQ(again.bridged, 1u);

  // C's last deregistration is withdrawn at A too.
  ASSERT_EQ(ZU_Endpoint_Deregister(at_c, 9), ZU_Status_SUCCESS);
  line.settle_all();
  EXPECT_TRUE(senders_of(line.b.database(), 9, 2).empty());
  EXPECT_TRUE(bridges_of(line.b.database(), 9, 2).empty());
  EXPECT_TRUE(senders_of(line.a.database(), 9, 2).empty());
}

// C goes away without deregistering: B's stack reports the disconnect, and
// what B passed on to A over the bridge is withdrawn there.
TEST(RegistrationBridge, DisconnectWithdrawsWhatWasPassedOn) {
  Line line;
  TestEndpoint at_c(line.c);
  for (uint32_t label : {40u, 41u, 42u}) ASSERT_EQ(ZU_Endpoint_Register(at_c, label, nullptr), ZU_Status_SUCCESS);
  TestEndpoint at_b(line.b);
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 42, nullptr), ZU_Status_SUCCESS);
  line.settle_all();
  for (uint32_t label : {40u, 41u, 42u})
    EXPECT_EQ(senders_of(line.a.database(), label).size(), 1u) << label;

  ASSERT_EQ(hand_up(line.b_to_c.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}, 0, true),
            ZU_Status_SUCCESS);
  line.settle_all();
  EXPECT_TRUE(senders_of(line.b.database(), 40).empty());
  EXPECT_TRUE(bridges_of(line.b.database(), 41).empty());
  EXPECT_TRUE(senders_of(line.a.database(), 40).empty());
  EXPECT_TRUE(senders_of(line.a.database(), 41).empty());
  // B's own endpoint still wants 42: A keeps B's direct registration of it.
  const auto held = qor::detail::router_peer_registration(line.a, line.a_stack.top(), 0, 42, 0);
  EXPECT_TRUE(held.direct);
  EXPECT_EQ(held.bridged, 0u);
  EXPECT_EQ(senders_of(line.a.database(), 42).size(), 1u);

  // A's sends of 40 no longer leave A.
  TestEndpoint at_a(line.a);
  TestMessage message;
  message.fill(40, 0, router_test::pattern(4, 0));
  const uint64_t carried = line.ab.fault_counts(1).carried;
  ASSERT_EQ(router_test::send(at_a, message), ZU_Status_SUCCESS);
  EXPECT_EQ(line.ab.fault_counts(1).carried, carried);
}

}  // namespace
