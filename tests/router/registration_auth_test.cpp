// Authentication of registration traffic: which registrations, queries and
// disconnect notices a router takes, by its signer and REQUIRE_AUTHENTICATION.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "registration_fixture.hpp"

namespace {

using namespace registration_test;
using message_test::kChecksumSigner;
using message_test::kPaddingCipher;
using message_test::ScopedEncryptor;
using qor_test::LinkedMedium;
using qor_test::LinkMode;

constexpr uint8_t kKey = 0x5A;
constexpr uint8_t kOtherKey = 0x33;

enum class Sent { kUnsigned, kSigned, kBadSignature };

const char *name_of(Sent sent) {
  switch (sent) {
    case Sent::kUnsigned:
      return "unsigned";
    case Sent::kSigned:
      return "signed";
    default:
      return "bad signature";
  }
}

struct MatrixCase {
  bool receiver_signer;
  bool required;
  Sent sent;
  bool accepted;
};

const MatrixCase kMatrix[] = {
    {false, false, Sent::kUnsigned, true},  {false, false, Sent::kSigned, false},
    {false, false, Sent::kBadSignature, false},
    {false, true, Sent::kUnsigned, false},  {false, true, Sent::kSigned, false},
    {false, true, Sent::kBadSignature, false},
    {true, false, Sent::kUnsigned, true},   {true, false, Sent::kSigned, true},
    {true, false, Sent::kBadSignature, false},
    {true, true, Sent::kUnsigned, false},   {true, true, Sent::kSigned, true},
    {true, true, Sent::kBadSignature, false},
};

// A receiving router as the case asks, with one stack of its own.
struct Receiver {
  explicit Receiver(const MatrixCase &c)
      : signer(kChecksumSigner, kKey),
        node(configuration(c.required), nullptr, c.receiver_signer ? signer.get() : nullptr),
        stack(node, capture) {
    EXPECT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  }
  static zu_router_configuration_structure configuration(bool required) {
    auto result = node_configuration(4);
    result.REQUIRE_AUTHENTICATION = required ? 1 : 0;
    return result;
  }
  ScopedEncryptor signer;
  Node node;
  Capture capture;
  TestStack stack;
};

// What a peer sends: `data` unsigned, or signed with the right or a wrong key.
struct Sender {
  Sender() : good(kChecksumSigner, kKey), bad(kChecksumSigner, kOtherKey) {}
  std::vector<uint8_t> stream(Sent sent, const std::vector<uint8_t> &data) const {
    switch (sent) {
      case Sent::kUnsigned:
        return stream_of(data);
      case Sent::kSigned:
        return stream_of(data, good.get());
      default:
        return stream_of(data, bad.get());
    }
  }
  ScopedEncryptor good, bad;
};

TEST(RegistrationAuthentication, RegistrationMatrix) {
  Sender sender;
  for (const MatrixCase &c : kMatrix) {
    SCOPED_TRACE(testing::Message() << "signer " << c.receiver_signer << " required "
                                    << c.required << " " << name_of(c.sent));
    Receiver receiver(c);
    for (uint8_t type : {uint8_t{ROUTER_REGISTRATION_MESSAGE}, uint8_t{ROUTER_REGISTRATION_RESPONSE}}) {
      const uint32_t label = 100u + type;
      ASSERT_EQ(hand_up(receiver.stack.top(), type, 0,
                        sender.stream(c.sent, wire_entries({reg(label)}))),
                ZU_Status_SUCCESS);
      EXPECT_EQ(senders_of(receiver.node.database(), label).size(), c.accepted ? 1u : 0u)
          << "type " << int{type};
    }
    // A refused deregistration leaves the registration alone.
    if (c.accepted) {
      Sender forger;
      const std::vector<uint8_t> withdrawal =
          c.sent == Sent::kUnsigned ? forger.stream(Sent::kUnsigned, wire_entries({dereg(104)}))
                                    : forger.stream(Sent::kBadSignature, wire_entries({dereg(104)}));
      ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, withdrawal),
                ZU_Status_SUCCESS);
      EXPECT_EQ(senders_of(receiver.node.database(), 104).size(),
                c.sent == Sent::kUnsigned ? 0u : 1u);
    }
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(receiver.stack.pool()), 0u);
  }
}

// A query is answered when it is acceptable as registration traffic: a bare
// query only while authentication is not required.
TEST(RegistrationAuthentication, QueryMatrix) {
  Sender sender;
  for (const MatrixCase &c : kMatrix) {
    SCOPED_TRACE(testing::Message() << "signer " << c.receiver_signer << " required "
                                    << c.required << " " << name_of(c.sent));
    Receiver receiver(c);
    const std::vector<uint8_t> query =
        c.sent == Sent::kUnsigned ? std::vector<uint8_t>{} : sender.stream(c.sent, {});
    ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_REGISTRATION_QUERY, 0, query, 5),
              ZU_Status_SUCCESS);
    const auto frames = receiver.capture.frames();
    ASSERT_EQ(frames.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(frames[0].header.type, ROUTER_REGISTRATION_RESPONSE);
      EXPECT_EQ(frames[0].media_address, 5u);
    }
    // The same query with a stream that carries data (ignored) is judged the
    // same way.
    if (c.sent != Sent::kUnsigned) {
      ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_REGISTRATION_QUERY, 0,
                        sender.stream(c.sent, wire_entries({reg(1)})), 5),
                ZU_Status_SUCCESS);
      EXPECT_EQ(receiver.capture.count(), c.accepted ? 2u : 0u);
      EXPECT_TRUE(senders_of(receiver.node.database(), 1).empty());
    }
  }
}

// A bare query that this host's own layer passed up (a binding asking its
// router on a peer's behalf) is answered in every case, authentication
// required or not; the same bare query from the medium is refused where
// authentication is required.
TEST(RegistrationAuthentication, BareQueryFromTheHostsOwnLayerIsAnswered) {
  for (const MatrixCase &c : kMatrix) {
    if (c.sent != Sent::kUnsigned) continue;
    SCOPED_TRACE(testing::Message() << "signer " << c.receiver_signer << " required "
                                    << c.required);
    Receiver receiver(c);
    ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_REGISTRATION_QUERY, 0, {}, 3, true),
              ZU_Status_SUCCESS);
    ASSERT_EQ(receiver.capture.count(), 1u);
    EXPECT_EQ(receiver.capture.frames()[0].header.type, ROUTER_REGISTRATION_RESPONSE);
    EXPECT_EQ(receiver.capture.frames()[0].media_address, 3u);
    ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_REGISTRATION_QUERY, 0, {}, 3, false),
              ZU_Status_SUCCESS);
    EXPECT_EQ(receiver.capture.count(), c.required ? 1u : 2u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(receiver.stack.pool()), 0u);
  }
}

// With authentication required, a disconnect notice counts only when this
// host's layer made it: a peer cannot make the router drop another peer's
// registrations.
TEST(RegistrationAuthentication, DisconnectFromTheMediumIsRefusedWithOrWithoutAuthentication) {
  Sender sender;
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "required" : "not required");
    Receiver receiver(MatrixCase{true, required, Sent::kSigned, true});
    ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_REGISTRATION_MESSAGE, 0,
                      sender.stream(Sent::kSigned, wire_entries({reg(8)})), 0),
              ZU_Status_SUCCESS);
    ASSERT_EQ(senders_of(receiver.node.database(), 8).size(), 1u);
    // From the medium.
    ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}, 0, false),
              ZU_Status_SUCCESS);
    EXPECT_EQ(senders_of(receiver.node.database(), 8).size(), 1u)
        << "a peer cannot make the router forget another peer, authenticated or not";
    // From the stack's own layer.
    ASSERT_EQ(hand_up(receiver.stack.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}, 0, true),
              ZU_Status_SUCCESS);
    EXPECT_TRUE(senders_of(receiver.node.database(), 8).empty());
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(receiver.stack.pool()), 0u);
  }
}

// A local notice that the layer above does not take loses its mark, so that
// a peer's frame later read into the same buffer is not taken for it.
TEST(RegistrationAuthentication, RefusedNoticeLosesItsMark) {
  Receiver receiver(MatrixCase{true, true, Sent::kSigned, true});
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(receiver.stack.top()), ZU_Status_SUCCESS);
  routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(receiver.stack.pool(), 1);
  ASSERT_NE(buffer, nullptr);
  ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_DISCONNECT_MESSAGE, 0, 8, 1);
  ZU_Router_Protocol_Type bottom = ZU_Router_Protocol_Get_Bottom_Of_Stack(receiver.stack.top());
  EXPECT_NE(qor_internal::router_send_local_notice_up(bottom, buffer), ZU_Status_SUCCESS);
  EXPECT_FALSE(qor_internal::router_take_local_notice(buffer));
  ZU_Router_Buffer_Release(buffer);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(receiver.stack.top()), ZU_Status_SUCCESS);
}

// Two routers that both sign (and encrypt) and require authentication
// exchange announcements, queries and responses.
TEST(RegistrationAuthentication, SigningRoutersTalkToEachOther) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "clear");
    // One encryptor object per router: an encryptor without a mutex is used
    // by one thread at a time.
    ScopedEncryptor a_signer(kChecksumSigner, kKey), b_signer(kChecksumSigner, kKey);
    ScopedEncryptor a_cipher(kPaddingCipher, 0x21), b_cipher(kPaddingCipher, 0x21);
    auto a_configuration = Receiver::configuration(true);
    auto b_configuration = Receiver::configuration(true);
    b_configuration.ENABLE_PRIORITY_REGISTRATION = 0;
    b_configuration.NODE_ID = 9;
    Node a(a_configuration, encrypted ? a_cipher.get() : nullptr, a_signer.get());
    Node b(b_configuration, encrypted ? b_cipher.get() : nullptr, b_signer.get());
    LinkedMedium medium(LinkMode::kHeaderAndData);
    TestStack a_stack(a, medium, 0), b_stack(b, medium, 1);
    ASSERT_EQ(a_stack.register_with(a), ZU_Status_SUCCESS);
    ASSERT_EQ(b_stack.register_with(b), ZU_Status_SUCCESS);

    TestEndpoint at_a(a), at_b(b);
    ASSERT_EQ(ZU_Endpoint_Register(at_a, 61, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Endpoint_Register(at_b, 62, nullptr), ZU_Status_SUCCESS);  // queued only
    settle({{&medium, 1}});
    EXPECT_EQ(senders_of(b.database(), 61).size(), 1u);
    EXPECT_TRUE(senders_of(a.database(), 62).empty());

    const uint32_t b_verified = b_signer.context()->verify_calls;
    const uint32_t a_verified = a_signer.context()->verify_calls;
    ASSERT_EQ(ZU_Router_Query_Protocol(a, a_stack.top(), 0), ZU_Status_SUCCESS);
    settle({{&medium, 1}, {&medium, 0}});
    EXPECT_EQ(senders_of(a.database(), 62).size(), 1u);
    // The query and the response were both checked.
    EXPECT_EQ(b_signer.context()->verify_calls, b_verified + 1);
    EXPECT_EQ(a_signer.context()->verify_calls, a_verified + 1);
    if (encrypted) {
      EXPECT_GT(a_cipher.context()->decrypt_calls, 0u);
      EXPECT_GT(b_cipher.context()->decrypt_calls, 0u);
    }
  }
}

}  // namespace
