// Registration traffic between routers: announcements, queries and their
// responses, disconnects, and the registration query call.
#include <gtest/gtest.h>

#include <vector>

#include "registration_fixture.hpp"
#include "router/reference_database_internal.hpp"

namespace {

using namespace registration_test;
using qor_test::LinkedMedium;
using qor_test::LinkMode;
using router_test::Received;
using router_test::receive;

// Two routers, A and B, joined through the linked medium: side 0 under A's
// router layer, side 1 under B's.
struct Pair {
  explicit Pair(zu_router_configuration_structure a_configuration = node_configuration(1),
                zu_router_configuration_structure b_configuration = node_configuration(2),
                ZU_Encryptor_Type encryptor = nullptr, ZU_Encryptor_Type signer = nullptr)
      : a(a_configuration, encryptor, signer),
        b(b_configuration, encryptor, signer),
        medium(LinkMode::kHeaderAndData),
        a_stack(a, medium, 0),
        b_stack(b, medium, 1) {
    EXPECT_EQ(a_stack.register_with(a), ZU_Status_SUCCESS);
    EXPECT_EQ(b_stack.register_with(b), ZU_Status_SUCCESS);
  }
  // Lets every frame on its way arrive, answers included.
  void settle_all() {
    for (int round = 0; round < 3; ++round) settle({{&medium, 1}, {&medium, 0}});
  }
  Node a, b;
  LinkedMedium medium;
  TestStack a_stack, b_stack;
};

TEST(RegistrationExchange, AnnouncedLabelRoutesFromBToA) {
  Pair pair;
  TestEndpoint listener(pair.a, nullptr, 6);
  ASSERT_EQ(ZU_Endpoint_Register(listener, 7, nullptr), ZU_Status_SUCCESS);
  pair.settle_all();
  EXPECT_EQ(senders_of(pair.b.database(), 7, 6),
            (std::vector<StackAddress>{{pair.b_stack.top(), 0}}));
  EXPECT_TRUE(senders_of(pair.b.database(), 8, 6).empty());

  TestEndpoint sender(pair.b, nullptr, 6);
  TestMessage message;
  message.fill(7, 6, router_test::pattern(20, 3));
  ASSERT_EQ(router_test::send(sender, message), ZU_Status_SUCCESS);
  pair.settle_all();
  const Received got = receive(listener, 10000);
  ASSERT_EQ(got.status, ZU_Status_SUCCESS);
  EXPECT_EQ(got.label, 7u);
  EXPECT_EQ(got.domain, 6u);
  EXPECT_EQ(got.source_node, 2u);
  EXPECT_EQ(got.data, router_test::pattern(20, 3));

  // The last deregistration withdraws it at B.
  ASSERT_EQ(ZU_Endpoint_Deregister(listener, 7), ZU_Status_SUCCESS);
  pair.settle_all();
  EXPECT_TRUE(senders_of(pair.b.database(), 7, 6).empty());
}

// A router asked for its registrations answers with every label its
// endpoints registered; the asker records them.
TEST(RegistrationExchange, QueryIsAnsweredWithEveryLocalLabel) {
  auto quiet = node_configuration(2);
  quiet.ENABLE_PRIORITY_REGISTRATION = 0;  // nothing announced by itself
  Pair pair(node_configuration(1), quiet);
  TestEndpoint one(pair.b, nullptr, 0), two(pair.b, nullptr, 9);
  ASSERT_EQ(ZU_Endpoint_Register(one, 100, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(two, 200, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(two, 201, nullptr), ZU_Status_SUCCESS);
  pair.settle_all();
  EXPECT_TRUE(senders_of(pair.a.database(), 100).empty());

  ASSERT_EQ(ZU_Router_Query_Protocol(pair.a, pair.a_stack.top(), 0), ZU_Status_SUCCESS);
  pair.settle_all();
  const std::vector<StackAddress> peer{{pair.a_stack.top(), 0}};
  EXPECT_EQ(senders_of(pair.a.database(), 100, 0), peer);
  EXPECT_EQ(senders_of(pair.a.database(), 200, 9), peer);
  EXPECT_EQ(senders_of(pair.a.database(), 201, 9), peer);
}

// The response: batches of BUFFER_SIZE / 8 entries to the asking stack and
// media address; one empty response when the router has no label. Labels
// that only stacks registered are not announced.
TEST(RegistrationExchange, ResponseBatchesAndEmptyResponse) {
  struct Case {
    uint32_t buffer_size;
    uint32_t labels;
    std::vector<size_t> batches;
  } cases[] = {{256, 0, {0}}, {256, 3, {3}}, {16, 3, {2, 1}}, {16, 4, {2, 2}}, {8, 2, {1, 1}}};
  for (const Case &c : cases) {
    Node node(node_configuration(5, c.buffer_size));
    Capture capture;
    TestStack stack(node, capture);
    ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
    TestEndpoint endpoint(node);
    for (uint32_t i = 0; i < c.labels; ++i)
      ASSERT_EQ(ZU_Endpoint_Register(endpoint, 60 + i, nullptr), ZU_Status_SUCCESS);
    // A label a peer of the stack registered is not announced back.
    stack.want(node.database(), 90, 0, 4);
    const size_t announced = capture.count();
    ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_QUERY, 0, {}, 4), ZU_Status_SUCCESS);
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size() - announced, c.batches.size()) << "buffer size " << c.buffer_size;
    std::vector<RegistrationEntry> all;
    for (size_t i = 0; i < c.batches.size(); ++i) {
      const auto &frame = frames[announced + i];
      EXPECT_EQ(frame.header.type, ROUTER_REGISTRATION_RESPONSE);
      EXPECT_EQ(frame.header.flags & ZU_Router_Flag_FORWARDED, 0u);
      EXPECT_EQ(frame.media_address, 4u);
      const auto entries = entries_of(frame);
      EXPECT_EQ(entries.size(), c.batches[i]);
      all.insert(all.end(), entries.begin(), entries.end());
    }
    std::vector<RegistrationEntry> expected;
    for (uint32_t i = 0; i < c.labels; ++i) expected.push_back(reg(60 + i));
    EXPECT_TRUE(same_entries(all, expected)) << describe(all);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  }
}

// A peer at media address 3 registers label 7: local sends go down the stack
// to address 3; the stack's disconnect for (R, 3) stops that, and leaves the
// peer at address 4 alone.
TEST(RegistrationExchange, DisconnectDropsThePeersRegistrations) {
  Node node(node_configuration(5));
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node, ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES), ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0,
                    registration_stream({reg(7), reg(8)}), 3),
            ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(7)}), 4),
            ZU_Status_SUCCESS);
  EXPECT_EQ(senders_of(node.database(), 7),
            (std::vector<StackAddress>{{stack.top(), 3}, {stack.top(), 4}}));

  TestEndpoint sender(node);
  TestMessage message;
  message.fill(7, 0, router_test::pattern(4, 1));
  ASSERT_EQ(router_test::send(sender, message), ZU_Status_SUCCESS);
  auto frames = capture.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].header.type, ROUTER_LABELED_MESSAGE);
  EXPECT_EQ(frames[0].media_address, 3u);
  EXPECT_EQ(frames[1].media_address, 4u);

  ASSERT_EQ(hand_up(stack.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}, 3, true), ZU_Status_SUCCESS);
  EXPECT_EQ(senders_of(node.database(), 7), (std::vector<StackAddress>{{stack.top(), 4}}));
  EXPECT_TRUE(senders_of(node.database(), 8).empty());
  ASSERT_EQ(router_test::send(sender, message), ZU_Status_SUCCESS);
  frames = capture.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].media_address, 4u);
  // Nothing is announced to the stack for a disconnect without bridges.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);

  // The peer comes back and registers anew.
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_RESPONSE, 0, registration_stream({reg(8)}), 3),
            ZU_Status_SUCCESS);
  EXPECT_EQ(senders_of(node.database(), 8), (std::vector<StackAddress>{{stack.top(), 3}}));
}

// Entries act only on the actions 1 and 2.
TEST(RegistrationExchange, OtherActionsAreIgnored) {
  Node node(node_configuration(5));
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0,
                    registration_stream({entry(0x81, 7), entry(0, 8), entry(3, 9), entry(0x82, 10),
                                         reg(11)})),
            ZU_Status_SUCCESS);
  for (uint32_t label : {7u, 8u, 9u, 10u}) EXPECT_TRUE(senders_of(node.database(), label).empty());
  EXPECT_EQ(senders_of(node.database(), 11).size(), 1u);
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0,
                    registration_stream({entry(0x82, 11)})),
            ZU_Status_SUCCESS);
  EXPECT_EQ(senders_of(node.database(), 11).size(), 1u);
}

// The same response over and over (as a link layer asks on every ping
// response) changes nothing after the first.
TEST(RegistrationExchange, RepeatedResponsesChangeNothing) {
  Node node(node_configuration(5));
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  for (int round = 0; round < 5; ++round) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{ZU_Router_Flag_FORWARDED}}) {
      ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_RESPONSE, flags,
                        registration_stream({reg(70), reg(71)})),
                ZU_Status_SUCCESS);
    }
  }
  for (uint32_t label : {70u, 71u}) {
    const auto held = qor_internal::router_peer_registration(node, stack.top(), 0, label, 0);
    EXPECT_TRUE(held.direct);
    EXPECT_EQ(held.bridged, 1u);
  }
  // One deregistration of each kind withdraws it.
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({dereg(70)})),
            ZU_Status_SUCCESS);
  EXPECT_EQ(senders_of(node.database(), 70).size(), 1u);
  ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED,
                    registration_stream({dereg(70)})),
            ZU_Status_SUCCESS);
  EXPECT_TRUE(senders_of(node.database(), 70).empty());
  EXPECT_FALSE(qor_internal::router_peer_registration(node, stack.top(), 0, 70, 0).direct);
  EXPECT_EQ(senders_of(node.database(), 71).size(), 1u);
}

TEST(RegistrationExchange, QueryProtocolReportsWhatHappened) {
  Node node(node_configuration(5));
  Capture capture;
  TestStack stack(node, capture, 2, 64);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Query_Protocol(nullptr, stack.top(), 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Query_Protocol(node, nullptr, 0), ZU_Status_INVALID_HANDLE);

  ASSERT_EQ(ZU_Router_Query_Protocol(node, stack.top(), 6), ZU_Status_SUCCESS);
  auto frames = capture.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, ROUTER_REGISTRATION_QUERY);
  EXPECT_EQ(frames[0].header.flags & ZU_Router_Flag_FORWARDED, 0u);
  EXPECT_EQ(frames[0].header.size, 0u);
  EXPECT_EQ(frames[0].media_address, 6u);
  EXPECT_EQ(frames[0].quality_of_service, 0u);

  // A stack that refuses: its status, and the buffer is back in its pool.
  capture.refuse_with(ZU_Status_DISABLED);
  EXPECT_EQ(ZU_Router_Query_Protocol(node, stack.top(), 6), ZU_Status_DISABLED);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  capture.refuse_with(ZU_Status_SUCCESS);

  // No buffer to be had (a layer bound to no pool): nothing is sent, and the
  // call says so.
  zu_router_protocol_configuration_structure layer_configuration{node, "UNBOUND", 0, 0};
  ZU_Status status = 99;
  ZU_Router_Protocol_Type unbound =
      ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &layer_configuration, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Query_Protocol(node, unbound, 6), ZU_Status_NO_MEMORY);
  EXPECT_EQ(capture.count(), 1u);
  EXPECT_EQ(ZU_Router_Protocol_Delete(unbound), ZU_Status_SUCCESS);
}

TEST(RegistrationExchange, SetLabelOptionsReachesTheDatabase) {
  Node node(node_configuration(5));
  EXPECT_EQ(ZU_Router_Set_Label_Options(nullptr, 1, 0, 4), ZU_Status_INVALID_HANDLE);
  ASSERT_EQ(ZU_Router_Set_Label_Options(node, 0x55, 3, 0x40), ZU_Status_SUCCESS);
  qor_internal::label_database::LabelState state{};
  ASSERT_TRUE(qor_internal::label_database::registration_label_state(node.database(), 3, 0x55,
                                                                    &state));
  EXPECT_TRUE(state.present);
  EXPECT_EQ(state.options, 0x40u);
  // The options join the flags of the label's routing results.
  TestEndpoint endpoint(node, nullptr, 3);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, 0x55, nullptr), ZU_Status_SUCCESS);
  zu_router_query_key key{};
  key.label = 0x55;
  key.domain = 3;
  ZU_Router_Database_Query_Type query = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(node.database(), &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query),
            ZU_Status_SUCCESS);
  const zu_router_query_result *result = ZU_Router_Database_Query_Next(query);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->flags & 0x40u, 0x40u);
  ZU_Router_Database_Query_Close(query);
}

}  // namespace
