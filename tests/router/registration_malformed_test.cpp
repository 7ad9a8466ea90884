// Malformed registration traffic from a peer is refused whole: nothing is
// applied, the router's internal message keeps its own header, and the
// buffer goes back to its pool. And the receipt's log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registration_fixture.hpp"
#include "router/reference_database_internal.hpp"

namespace {

using namespace registration_test;
using qor_test::LinkedMedium;
using qor_test::LinkMode;

// Stream fields are written in the machine's own byte order, and memcpy works at any alignment.
// Neither this helper nor put_u16 checks the offset, so the caller must pass a stream of at least
// offset + 4 bytes here and offset + 2 there.
void put_u32(std::vector<uint8_t> &stream, size_t offset, uint32_t value) {
  std::memcpy(stream.data() + offset, &value, 4);
}
void put_u16(std::vector<uint8_t> &stream, size_t offset, uint16_t value) {
  std::memcpy(stream.data() + offset, &value, 2);
}

struct Malformed {
  const char *what;
  // Builds the stream anew at each call, so one case can be handed up as several message types
  // without one receipt affecting the next.
  std::function<std::vector<uint8_t>()> make;
  // Sound behind a query, whose data is not read.
  bool sound_query = false;
};

// The lambdas capture the sample streams by value because they run after this function has
// returned. A stream is a 40-byte header followed by 8-byte entries, so one is 48 bytes long and
// three is 64. The data size sits at offset 4, the size that the ciphertext cases change at offset
// 8, and the signature length at offset 16.
std::vector<Malformed> malformed_streams() {
  const std::vector<uint8_t> one = registration_stream({reg(5)});
  const std::vector<uint8_t> three = registration_stream({reg(5), reg(6), reg(7)});
  return {
      {"data not a multiple of 8",
       [] {
         std::vector<uint8_t> data = wire_entries({reg(5)});
         // One 8-byte entry and four zero bytes make 12, and 12 % 8 leaves 4, half an entry.
         data.resize(12, 0);
         return stream_of(data);
       },
       true},
      {"shorter than a stream header",
       [one] { return std::vector<uint8_t>(one.begin(), one.begin() + 39); }},
      {"empty", [] { return std::vector<uint8_t>{}; }, true},
      {"data size beyond the stream",
       [three] {
         // The header still says 24 data bytes, but the cut at 48 leaves only 8 of them behind the
         // 40-byte header.
         std::vector<uint8_t> cut(three.begin(), three.begin() + 48);
         return cut;
       }},
      {"huge data size",
       [one] {
         std::vector<uint8_t> stream = one;
         // 0xFFFFFFF8 is a multiple of 8, so the test for whole entries cannot be what refuses
         // this stream.
         put_u32(stream, 4, 0xFFFFFFF8u);
         put_u32(stream, 8, 0xFFFFFFF8u);
         return stream;
       }},
      {"data size wrapping with the header",
       [one] {
         std::vector<uint8_t> stream = one;
         // In 32-bit arithmetic 40 + 0xFFFFFFE0 comes to 8, less than the 48 bytes present, so a
         // length check on the wrapped sum would let this through. The value is a multiple of 8 as
         // well.
         put_u32(stream, 4, 0xFFFFFFE0u);
         return stream;
       }},
      {"more data than the internal message holds", [three] { return three; }},
      {"signature beyond the stream",
       [one] {
         std::vector<uint8_t> stream = one;
         stream[2] |= ZU_MESSAGE_STREAM_FLAG_SIGNED;
         // Claims 65535 signature bytes where none follow the data. The flag is or-ed in so that
         // the other flags stay as the sound stream had them.
         put_u16(stream, 16, 0xFFFF);
         return stream;
       }},
      {"ciphertext claimed without an encryptor",
       [one] {
         std::vector<uint8_t> stream = one;
         stream[2] |= ZU_MESSAGE_STREAM_FLAG_ENCRYPTED;
         // The 8 bytes claimed as ciphertext are really there, so the length gives no ground for
         // refusal and only the missing encryptor does.
         put_u32(stream, 8, 8);
         return stream;
       }},
      {"ciphertext beyond the stream",
       [one] {
         std::vector<uint8_t> stream = one;
         stream[2] |= ZU_MESSAGE_STREAM_FLAG_ENCRYPTED;
         put_u32(stream, 8, 0x7FFFFFFFu);
         return stream;
       }},
      {"written by the other byte order",
       [one] {
         std::vector<uint8_t> stream = one;
         // Flipping the bit, rather than setting it, claims the other byte order on little-endian
         // and big-endian machines alike. The fields themselves are not swapped.
         stream[0] ^= ZU_MESSAGE_FORMAT_BIG_ENDIAN;
         return stream;
       }},
  };
}

// Returns a copy, so that the header as it was before the malformed traffic can be compared with
// the live one afterwards.
std::vector<uint8_t> internal_header(ZU_Router_Type router) {
  const uint8_t *header = router->internal_message->header;
  return std::vector<uint8_t>(header, header + ZU_MESSAGE_STREAM_HEADER_SIZE);
}

// Each case gets a new router, so nothing carries over from one case to the next. hand_up reports
// success for a refused stream too, so the refusal is read from its effects: buffers still out,
// frames captured, labels known and the header of the internal message.
TEST(RegistrationMalformed, RefusedWithNothingChanged) {
  for (const Malformed &m : malformed_streams()) {
    SCOPED_TRACE(m.what);
    // BUFFER_SIZE 16: the internal message holds two entries.
    Node node(node_configuration(8, 16));
    Capture capture;
    TestStack stack(node, capture);
    ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
    TestEndpoint endpoint(node);
    ASSERT_EQ(ZU_Endpoint_Register(endpoint, 76, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(capture.count(), 1u);
    // Taken after label 76 has been announced and before the first malformed stream arrives, so a
    // difference later can only come from the receipts in between.
    const std::vector<uint8_t> before = internal_header(node);
    for (uint8_t type : {uint8_t{ROUTER_REGISTRATION_MESSAGE}, uint8_t{ROUTER_REGISTRATION_RESPONSE},
                         uint8_t{ROUTER_REGISTRATION_QUERY}}) {
      const std::vector<uint8_t> stream = m.make();
      // A query's data is not read, so these cases would be answered, and the answer would raise
      // the capture count checked below.
      if (type == ROUTER_REGISTRATION_QUERY && m.sound_query) continue;
      ASSERT_EQ(hand_up(stack.top(), type, 0, stream, 1), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    EXPECT_EQ(capture.count(), 1u) << "a query with a bad stream is not answered";
    // 5, 6 and 7 are the labels that the malformed streams carry. The sender list and the
    // registration state are asked separately, so that an entry left in just one of them is
    // noticed.
    for (uint32_t label : {5u, 6u, 7u}) {
      EXPECT_TRUE(senders_of(node.database(), label).empty()) << label;
      qor_internal::label_database::LabelState state{};
      ASSERT_TRUE(qor_internal::label_database::registration_label_state(node.database(), 0, label,
                                                                        &state));
      EXPECT_FALSE(state.present) << label;
    }
    EXPECT_EQ(internal_header(node), before);
    // What the router sends next is its own: label 0, domain 0, its node.
    ASSERT_EQ(ZU_Endpoint_Register(endpoint, 77, nullptr), ZU_Status_SUCCESS);
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The second frame has to equal the first byte for byte, apart from the entry at offset 40,
    // which now names label 77. A header field left over from a refused stream would show here.
    EXPECT_EQ(frames[1].stream, [&] {
      std::vector<uint8_t> expected = frames[0].stream;
      qor_internal::pack_registration_entry(reg(77), expected.data() + 40);
      return expected;
    }());
    // These start at values that the checks reject (label 1, domain 1, source 0), so the checks
    // pass only on what is copied out of the frame. The source must be 8, the node number given to
    // node_configuration.
    uint32_t label = 1, source = 0;
    uint16_t domain = 1;
    std::memcpy(&source, frames[1].stream.data() + 12, 4);
    std::memcpy(&domain, frames[1].stream.data() + 18, 2);
    std::memcpy(&label, frames[1].stream.data() + 20, 4);
    EXPECT_EQ(source, 8u);
    EXPECT_EQ(domain, 0u);
    EXPECT_EQ(label, 0u);
  }
}

// The same frames straight off the medium, whose header may also claim more
// than it brings.
TEST(RegistrationMalformed, FramesFromTheMediumLeaveNothingBehind) {
  Node node(node_configuration(8, 16));
  LinkedMedium medium(LinkMode::kHeaderAndData);
  TestStack stack(node, medium, 1);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  // Counts the injected frames for wait_settled. An injection added without an increment would
  // leave that wait one frame short.
  uint64_t frames = 0;
  for (const Malformed &m : malformed_streams()) {
    medium.inject(1, frame_of(ROUTER_REGISTRATION_MESSAGE, 0, m.make()));
    ++frames;
  }
  // A header that claims more bytes than the frame brings.
  std::vector<uint8_t> lying = frame_of(ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(5)}));
  // The size field is at offset 4 of the router header. The stream behind it is 48 bytes, so 4096
  // promises far more than arrives.
  uint32_t claimed = 4096;
  std::memcpy(lying.data() + 4, &claimed, 4);
  medium.inject(1, lying);
  ++frames;
  // A message type the router does not know.
  medium.inject(1, frame_of(200, 0, registration_stream({reg(5)})));
  ++frames;
  // Both waits come before the checks, because the database and the count of buffers out tell
  // nothing until the injected frames have been dealt with.
  ASSERT_TRUE(medium.wait_settled(1, frames));
  ASSERT_TRUE(medium.wait_idle(1));
  EXPECT_TRUE(senders_of(node.database(), 5).empty());
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  // A sound frame afterwards is taken.
  medium.inject(1, frame_of(ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(5)})));
  // One more than the earlier total, so this waits for the sound frame too. Its arrival shows that
  // the refusals have not stopped the stack from receiving.
  ASSERT_TRUE(medium.wait_settled(1, frames + 1));
  EXPECT_EQ(senders_of(node.database(), 5).size(), 1u);
}

// Types outside the registration traffic never index a name table, even
// with every log switch on.
TEST(RegistrationMalformed, UnknownTypesAreHarmless) {
  auto configuration = node_configuration(8);
  configuration.DISPLAY_DEBUG_STATE = 1;
  configuration.DISPLAY_DEBUG_ROUTER_DATABASE = 1;
  configuration.DISPLAY_DEBUG_BRIDGE_REGISTRATION = 1;
  configuration.DISPLAY_DEBUG_LABEL_MESSAGE = 1;
  Node node(configuration);
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  // The buffer goes straight to router_receive_registration instead of through hand_up, so the
  // test releases it itself. A failed ASSERT in here leaves only the lambda, not the whole test.
  const std::string out = logged([&] {
    for (uint32_t type : {9u, 42u, 255u}) {
      routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(stack.pool(), 0);
      ASSERT_NE(buffer, nullptr);
      ZU_Router_Set_Message_Header(&buffer->router_header, static_cast<uint8_t>(type), 0, 8, 0);
      qor_internal::router_receive_registration(node.get(), stack.top(), buffer);
      ZU_Router_Buffer_Release(buffer);
    }
  });
  // Not even the arrival line is logged, so an unknown type is turned away before the receipt
  // names it.
  EXPECT_EQ(out, "");
  EXPECT_EQ(capture.count(), 0u);
}

// The steps share one router: label 5 in domain 3 is registered first and deregistered in the
// third step, so their order matters. Media address 2 and the name LINK_R, given to the stack by
// Add_Protocol_List, both appear in the expected text.
TEST(RegistrationMalformed, ReceiptLogLines) {
  auto configuration = node_configuration(8);
  configuration.DISPLAY_DEBUG_STATE = 1;
  configuration.DISPLAY_DEBUG_BRIDGE_REGISTRATION = 1;
  configuration.DISPLAY_DEBUG_LABEL_MESSAGE = 1;
  configuration.REQUIRE_AUTHENTICATION = 0;
  Node node(configuration);
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  ASSERT_EQ(Add_Protocol_List("LINK_R", stack.top()), 0);
  const std::string stack_text = pointer_text(stack.top());

  std::string out = logged([&] {
    hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(5, 3)}), 2);
  });
  EXPECT_EQ(out,
            "Router RECV: REGISTRATION MESSAGE - Media Address 2 : From Protocol LINK_R [" +
                stack_text +
                "]\n"
                "Router RECV: Message Size: 8, Registration From Bridge FALSE\n"
                "   REGISTER: Domain: 3, Label: 5, Media Address: 00000002, Protocol     LINK_R [" +
                stack_text + "], RegP: P, RegB: N/A\n");

  // The forwarded flag turns the bridge field to TRUE, and no entry line follows. The next step
  // sends the same deregistration as a plain message and does get its line.
  out = logged([&] {
    hand_up(stack.top(), ROUTER_REGISTRATION_RESPONSE, ZU_Router_Flag_FORWARDED,
            registration_stream({dereg(5, 3)}), 2);
  });
  EXPECT_EQ(out,
            "Router RECV: REGISTRATION RESPONSE - Media Address 2 : From Protocol LINK_R [" +
                stack_text + "]\nRouter RECV: Message Size: 8, Registration From Bridge TRUE\n");

  out = logged([&] {
    hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({dereg(5, 3)}), 2);
  });
  EXPECT_EQ(out,
            "Router RECV: REGISTRATION MESSAGE - Media Address 2 : From Protocol LINK_R [" +
                stack_text +
                "]\n"
                "Router RECV: Message Size: 8, Registration From Bridge FALSE\n"
                " DeREGISTER: Domain: 3, Label: 5, Media Address: 00000002, Protocol     LINK_R [" +
                stack_text + "], RegP: P, RegB: N/A\n");

  // Of the 12 bytes 8 are a whole entry, hence Extra: 4. The arrival line still comes first, but
  // the error replaces the size line of a sound message.
  out = logged([&] {
    std::vector<uint8_t> data = wire_entries({reg(5)});
    data.resize(12, 0);
    hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, stream_of(data), 2);
  });
  EXPECT_EQ(out,
            "Router RECV: REGISTRATION MESSAGE - Media Address 2 : From Protocol LINK_R [" +
                stack_text +
                "]\n"
                "Router RECV: ERROR - Received registration message not correct size: Message "
                "Size: 12, Extra: 4\n");

  out = logged([&] { hand_up(stack.top(), ROUTER_REGISTRATION_QUERY, 0, {}, 2); });
  EXPECT_EQ(out, "Router RECV: REGISTRATION QUERY - Media Address 2 : From Protocol LINK_R [" +
                     stack_text + "]\n");

  // The last argument marks the message as made by a local layer. AuthenticationLogLines leaves it
  // out and gets an error instead.
  out = logged([&] { hand_up(stack.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}, 2, true); });
  EXPECT_EQ(out, "Router RECV: DISCONNECT MESSAGE - Media Address 2 : From Protocol LINK_R [" +
                     stack_text + "]\n");
}

TEST(RegistrationMalformed, AuthenticationLogLines) {
  // Both signers use the same algorithm with different keys, so the forged signature has the right
  // form and fails only when it is verified.
  message_test::ScopedEncryptor signer(message_test::kChecksumSigner, 0x5A);
  message_test::ScopedEncryptor forger(message_test::kChecksumSigner, 0x11);
  auto configuration = node_configuration(8);
  configuration.DISPLAY_DEBUG_STATE = 1;
  configuration.REQUIRE_AUTHENTICATION = 1;
  Node node(configuration, nullptr, signer.get());
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  const std::string stack_text = pointer_text(stack.top());
  // The media address is 0 because these calls leave it out, and the name is looked up because
  // this test does not name its stack.
  const std::string arrival =
      "Router RECV: REGISTRATION MESSAGE - Media Address 0 : From Protocol " +
      std::string(qor_internal::printable_protocol_name(stack.top())) + " [" + stack_text + "]\n";

  std::string out = logged([&] {
    hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(5)}));
  });
  EXPECT_EQ(out, arrival + "Router RECV: ERROR - Authentication required by Message Not Signed\n");
  out = logged([&] {
    hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0,
            registration_stream({reg(5)}, forger.get()));
  });
  EXPECT_EQ(out, arrival + "Router RECV: ERROR - Message is Signed but signature not valid\n");
  // The origin is checked before the arrival is logged, so the error stands alone here, unlike in
  // the two steps above.
  out = logged([&] { hand_up(stack.top(), ROUTER_DISCONNECT_MESSAGE, 0, {0}); });
  EXPECT_EQ(out, "Router RECV: ERROR - Disconnect Message not made by a local layer\n");
  // Covers both refused registrations, the unsigned one and the one signed with the wrong key.
  EXPECT_TRUE(senders_of(node.database(), 5).empty());
}

}  // namespace
