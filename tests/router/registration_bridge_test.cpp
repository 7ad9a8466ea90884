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
  const auto held = qor_internal::router_peer_registration(line.a, line.a_stack.top(), 0, 9, 2);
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
  const auto again = qor_internal::router_peer_registration(line.a, line.a_stack.top(), 0, 9, 2);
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
  const auto held = qor_internal::router_peer_registration(line.a, line.a_stack.top(), 0, 42, 0);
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

namespace {

using namespace registration_test;

constexpr uint32_t kEveryValue = 0xFFFFFFFFu;

// One router with a receiving stack R and a stack P bridged to it for every
// label, passing on registrations that came over bridges.
struct PassOnHub {
  PassOnHub() : node(node_configuration(2)), r(node, cr), p(node, cp) {
    EXPECT_EQ(r.register_with(node), ZU_Status_SUCCESS);
    EXPECT_EQ(p.register_with(node), ZU_Status_SUCCESS);
    EXPECT_EQ(
        ZU_Router_Bridge_Protocol(node, p.top(), r.top(), 0, 0, kEveryValue, 0, kEveryValue, 1),
        ZU_Status_SUCCESS);
  }
  Node node;
  Capture cr, cp;
  TestStack r, p;
};

// Over a cycle of bridges a registration comes back again and again from the
// same peer: it is counted each time, but passed on only when the peer's
// first registration of the label over a bridge arrives and when its last
// one goes, so that it cannot circle for ever.
TEST(RegistrationBridge, RepeatedForwardedRegistrationsArePassedOnOnlyAtFirstAndLast) {
  PassOnHub hub;
  struct Step {
    uint8_t action;
    uint32_t held_after;     // registrations of the label from the peer over bridges
    size_t frames_to_p;      // frames sent down P so far
    bool registered_after;   // local sends of the label still go down R
  } steps[] = {
      {1, 1, 1, true}, {1, 2, 1, true}, {1, 3, 1, true},
      {2, 2, 1, true}, {2, 1, 1, true}, {2, 0, 2, false},
      {1, 1, 3, true}, {2, 0, 4, false},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(testing::Message() << "action " << int(step.action) << " held after "
                                    << step.held_after);
    ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                      registration_stream({entry(step.action, 12)})),
              ZU_Status_SUCCESS);
    EXPECT_EQ(qor_internal::router_peer_registration(hub.node, hub.r.top(), 0, 12, 0).bridged,
              step.held_after);
    EXPECT_EQ(hub.cp.count(), step.frames_to_p);
    EXPECT_EQ(senders_of(hub.node.database(), 12).empty(), !step.registered_after);
    const auto frames = hub.cp.frames();
    if (!frames.empty()) {
      const RegistrationEntry expected = entry(step.frames_to_p % 2 == 1 ? 1 : 2, 12);
      EXPECT_TRUE(same_entries(entries_of(frames.back()), {expected}))
          << describe(entries_of(frames.back()));
    }
  }
}

// A peer that registered a label three times over bridges and then goes away
// is withdrawn once downstream, as it was passed on once.
TEST(RegistrationBridge, DisconnectWithdrawsARepeatedForwardedRegistrationOnce) {
  PassOnHub hub;
  for (int round = 0; round < 3; ++round)
    ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                      registration_stream({reg(14)})),
              ZU_Status_SUCCESS);
  ASSERT_EQ(hub.cp.count(), 1u);
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}, 0, true), ZU_Status_SUCCESS);
  const auto frames = hub.cp.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(same_entries(entries_of(frames[1]), {dereg(14)})) << describe(entries_of(frames[1]));
  EXPECT_TRUE(senders_of(hub.node.database(), 14).empty());
}

// A response restates a peer's labels without telling whether the peer's own
// endpoints or its bridges want them. When such a label is later withdrawn
// by a deregistration that came over the peer's bridge, the label goes here
// too, and the withdrawal is passed on wherever the restated registration was.
TEST(RegistrationBridge, ForwardedDeregistrationWithdrawsARestatedLabel) {
  Hub hub;
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_RESPONSE, 0,
                    registration_stream({reg(20), reg(60)})),
            ZU_Status_SUCCESS);
  ASSERT_EQ(hub.c1.count(), 1u);
  ASSERT_EQ(hub.c2.count(), 1u);  // label 20 only (P2 takes labels below 50)
  struct Case {
    uint32_t label;
    size_t frames_to_p1, frames_to_p2;
  } cases[] = {{20, 2, 2}, {60, 3, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "label " << c.label);
    ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                      registration_stream({dereg(c.label)})),
              ZU_Status_SUCCESS);
    EXPECT_TRUE(senders_of(hub.node.database(), c.label).empty());
    EXPECT_TRUE(bridges_of(hub.node.database(), c.label).empty());
    const auto held = qor_internal::router_peer_registration(hub.node, hub.r.top(), 0, c.label, 0);
    EXPECT_FALSE(held.direct);
    EXPECT_EQ(held.bridged, 0u);
    ASSERT_EQ(hub.c1.count(), c.frames_to_p1);
    ASSERT_EQ(hub.c2.count(), c.frames_to_p2);
    EXPECT_TRUE(same_entries(entries_of(hub.c1.frames().back()), {dereg(c.label)}));
  }
  EXPECT_TRUE(same_entries(entries_of(hub.c2.frames().back()), {dereg(20)}));
}

// A plain response restating a label that the peer holds over its bridges
// adds nothing, so the peer's forwarded deregistration withdraws it.
TEST(RegistrationBridge, PlainResponseAddsNothingToALabelHeldOverABridge) {
  Hub hub;
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                    registration_stream({reg(24)})),
            ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_RESPONSE, 0, registration_stream({reg(24)})),
            ZU_Status_SUCCESS);
  const auto held = qor_internal::router_peer_registration(hub.node, hub.r.top(), 0, 24, 0);
  EXPECT_FALSE(held.direct);
  EXPECT_EQ(held.bridged, 1u);
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                    registration_stream({dereg(24)})),
            ZU_Status_SUCCESS);
  EXPECT_TRUE(senders_of(hub.node.database(), 24).empty());
  EXPECT_TRUE(bridges_of(hub.node.database(), 24).empty());
}

// A restated label that the peer then announces directly is held once: its
// direct deregistration withdraws it.
TEST(RegistrationBridge, DirectRegistrationAfterARestatementIsHeldOnce) {
  Hub hub;
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_RESPONSE, 0, registration_stream({reg(22)})),
            ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(22)})),
            ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({dereg(22)})),
            ZU_Status_SUCCESS);
  EXPECT_TRUE(senders_of(hub.node.database(), 22).empty());
  // A forwarded deregistration of it now finds nothing to withdraw.
  const size_t before = hub.c1.count();
  ASSERT_EQ(hand_up(hub.r.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                    registration_stream({dereg(22)})),
            ZU_Status_SUCCESS);
  EXPECT_EQ(hub.c1.count(), before);
}

// Three routers in a ring, each bridging its two stacks both ways with
// pass-on: a registration goes round and comes back, and the traffic ends.
TEST(RegistrationBridge, RegistrationsOverABridgeCycleComeToRest) {
  using qor_test::LinkedMedium;
  using qor_test::LinkMode;
  Node a(node_configuration(1)), b(node_configuration(2)), c(node_configuration(3));
  LinkedMedium ab(LinkMode::kHeaderAndData), bc(LinkMode::kHeaderAndData),
      ca(LinkMode::kHeaderAndData);
  TestStack a_to_b(a, ab, 0), b_to_a(b, ab, 1), b_to_c(b, bc, 0), c_to_b(c, bc, 1),
      c_to_a(c, ca, 0), a_to_c(a, ca, 1);
  struct Pair {
    ZU_Router_Type router;
    ZU_Router_Protocol_Type one, other;
  } pairs[] = {{a, a_to_b.top(), a_to_c.top()},
               {b, b_to_a.top(), b_to_c.top()},
               {c, c_to_b.top(), c_to_a.top()}};
  for (const Pair &pair : pairs) {
    ASSERT_EQ(ZU_Router_Bridge_Protocol(pair.router, pair.one, pair.other, 0, 0, kEveryValue, 0,
                                        kEveryValue, 1),
              ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Router_Bridge_Protocol(pair.router, pair.other, pair.one, 0, 0, kEveryValue, 0,
                                        kEveryValue, 1),
              ZU_Status_SUCCESS);
  }
  for (TestStack *stack : {&a_to_b, &a_to_c}) ASSERT_EQ(stack->register_with(a), ZU_Status_SUCCESS);
  for (TestStack *stack : {&b_to_a, &b_to_c}) ASSERT_EQ(stack->register_with(b), ZU_Status_SUCCESS);
  for (TestStack *stack : {&c_to_b, &c_to_a}) ASSERT_EQ(stack->register_with(c), ZU_Status_SUCCESS);

  const auto carried = [&] {
    uint64_t total = 0;
    for (LinkedMedium *medium : {&ab, &bc, &ca})
      total += medium->fault_counts(0).carried + medium->fault_counts(1).carried;
    return total;
  };
  const auto rest = [&] {
    for (int round = 0; round < 3; ++round)
      for (LinkedMedium *medium : {&ab, &bc, &ca})
        for (int side : {0, 1})
          if (!medium->wait_idle(side, std::chrono::seconds(5))) return false;
    return true;
  };
  TestEndpoint at_a(a);
  ASSERT_EQ(ZU_Endpoint_Register(at_a, 70, nullptr), ZU_Status_SUCCESS);
  // Rested once the frame counts stop moving from one round to the next.
  uint64_t after_registration = carried();
  bool settled = false;
  for (int round = 0; round < 20 && !settled; ++round) {
    ASSERT_TRUE(rest());
    const uint64_t now = carried();
    settled = now == after_registration;
    after_registration = now;
  }
  EXPECT_TRUE(settled) << "registration traffic still circling: " << after_registration;
  // Each router passes a registration on at most once per neighbour and way.
  EXPECT_LE(after_registration, 12u);
  for (const Node *node : {&b, &c}) EXPECT_FALSE(senders_of(node->database(), 70).empty());
}

}  // namespace
