// The adaptation layer: raw payloads become labeled messages going up,
// labeled messages leave as their payload going down, and buffers whose
// sizes do not hold together are refused and handed back unchanged.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <tuple>

#include "protocol_stack.hpp"
#include "protocols/protocols_internal.hpp"
#include "qor/zu_message.h"
#include "qor/zu_protocols.h"

namespace {

using namespace protocols_test;

constexpr uint32_t kRoom = ZU_MESSAGE_STREAM_HEADER_SIZE;

const zu_router_protocol_operations_structure *adaptation() {
  return zu_get_zu_router_protocol_adaptation_layer();
}

adapter_protocol_configuration_structure configured(uint32_t label, uint32_t domain,
                                                    uint32_t send = 0, uint32_t recv = 0) {
  return adapter_protocol_configuration_structure{send, recv, label, domain, 0, 0};
}

uint64_t refused(ZU_Router_Protocol_Type layer) {
  return qor_internal::adaptation_refused_buffers(layer);
}

// A labeled message stream: the stream header, then the payload.
std::vector<uint8_t> labeled_stream(uint32_t label, uint32_t domain,
                                    const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> stream(kRoom + payload.size());
  const auto size = static_cast<uint32_t>(payload.size());
  EXPECT_EQ(ZU_Message_Format_Stream_Header(stream.data(), size, size, 0, label, domain, 3, 0, 0),
            ZU_Status_SUCCESS);
  std::copy(payload.begin(), payload.end(), stream.begin() + kRoom);
  return stream;
}

// What a raw binding hands up: 40 bytes of room (left as the buffer's last
// user had them), the payload, and the payload's size in the size field.
routerProtocolHeaderStructure *raw_payload(ZU_Router_Buffer_Type pool,
                                           const std::vector<uint8_t> &payload,
                                           uint8_t room_fill = 0xCC) {
  std::vector<uint8_t> data(kRoom + payload.size(), room_fill);
  std::copy(payload.begin(), payload.end(), data.begin() + kRoom);
  return make_buffer(pool, data, ROUTER_PING, static_cast<uint32_t>(payload.size()));
}

template <class T>
T field(const std::vector<uint8_t> &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A labeled message goes down as its payload: the size field says how many
// bytes follow the stream header, and that is what the binding sends.
TEST(AdaptationLayer, TransmitLeavesThePayloadForTheBinding) {
  const auto config = configured(1, 1);
  ModuleStack stack(adaptation(), &config);
  const std::vector<uint8_t> payload = pattern(23, 5);
  const std::vector<uint8_t> stream = labeled_stream(0xCAFE0001u, 7, payload);
  ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.layer(),
                                        make_buffer(stack.pool(), stream, ROUTER_LABELED_MESSAGE,
                                                    static_cast<uint32_t>(stream.size()), 4, 1)),
            ZU_Status_SUCCESS);
  const auto sent = stack.below().frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.type, ROUTER_LABELED_MESSAGE);
  EXPECT_EQ(sent[0].header.size, payload.size());
  EXPECT_EQ(sent[0].media_address, 4u);
  ASSERT_EQ(sent[0].data.size(), stream.size());
  EXPECT_EQ(std::vector<uint8_t>(sent[0].data.begin() + kRoom,
                                 sent[0].data.begin() + kRoom + sent[0].header.size),
            payload);
}

// Only labeled messages pass; registration traffic never reaches the raw
// peer, and the caller keeps the buffer unchanged.
TEST(AdaptationLayer, TransmitRefusesEveryOtherMessageType) {
  for (uint32_t send_switch : {0u, 1u}) {
    const auto config = configured(1, 1, send_switch);
    ModuleStack stack(adaptation(), &config);
    LoggerAt logger(4);
    for (uint8_t type = ROUTER_PING; type < ROUTER_LABELED_MESSAGE; ++type) {
      SCOPED_TRACE(static_cast<int>(type));
      routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), pattern(60, 1), type, 60);
      const std::string out = captured([&] {
        EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_DISABLED);
      });
      EXPECT_EQ(out, send_switch != 0
                         ? "zu_router_protocol_adaptation_layer:: non labeled message received\n"
                         : "");
      EXPECT_EQ(buffer->router_header.size, 60u);
      EXPECT_EQ(buffer->router_header.type, type);
      ZU_Router_Buffer_Release(buffer);
    }
    EXPECT_EQ(stack.below().count(), 0u);
    EXPECT_EQ(refused(stack.layer()), 0u);
  }
}

// The size field is never lowered below 0: a labeled message shorter than a
// stream header, or one whose sizes exceed its data, is refused unchanged.
TEST(AdaptationLayer, TransmitRefusesSizesThatDoNotHoldTogether) {
  const auto config = configured(1, 1);
  ModuleStack stack(adaptation(), &config);
  ZU_Router_Buffer_Type exact = make_exact_pool();
  struct Case {
    const char *what;
    uint32_t data_size;
    uint32_t header_size;
    uint16_t header_length;
  };
  const Case cases[] = {
      {"empty message", 0, 0, 8},        {"one byte", 1, 1, 8},
      {"39 bytes", 39, 39, 8},           {"39 of 100 bytes", 100, 39, 8},
      {"size past the data", 50, 51, 8}, {"size wrapping a 32-bit sum", 50, 0xFFFFFFF0u, 8},
      {"header extension", 100, 50, 12},
  };
  uint64_t refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    routerProtocolHeaderStructure *buffer =
        make_buffer(exact, pattern(c.data_size, 2), ROUTER_LABELED_MESSAGE, c.header_size);
    buffer->router_header.header_length = c.header_length;
    const zu_router_message_header_structure before = buffer->router_header;
    EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(refused(stack.layer()), ++refusals);
    EXPECT_EQ(std::memcmp(&before, &buffer->router_header, sizeof before), 0);
    EXPECT_EQ(data_of(buffer), pattern(c.data_size, 2));
    ZU_Router_Buffer_Release(buffer);
  }
  EXPECT_EQ(stack.below().count(), 0u);
  // Exactly a stream header, no payload, passes as an empty payload.
  const std::vector<uint8_t> stream = labeled_stream(5, 5, {});
  ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.layer(),
                                        make_buffer(exact, stream, ROUTER_LABELED_MESSAGE, kRoom)),
            ZU_Status_SUCCESS);
  ASSERT_EQ(stack.below().count(), 1u);
  EXPECT_EQ(stack.below().frames()[0].header.size, 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// A failure from below comes back unchanged with the buffer as it was
// handed in (so it may be sent again); 62 is logged whatever the switches.
TEST(AdaptationLayer, TransmitHandsBackARefusedBufferUnchanged) {
  for (ZU_Status failure : {ZU_Protocol_Operation_Pending, ZU_Status_PORT_ERROR}) {
    SCOPED_TRACE(failure);
    const auto config = configured(1, 1);
    ModuleStack stack(adaptation(), &config);
    LoggerAt logger(8);
    stack.below().answer = failure;
    const std::vector<uint8_t> stream = labeled_stream(9, 9, pattern(10, 1));
    routerProtocolHeaderStructure *buffer =
        make_buffer(stack.pool(), stream, ROUTER_LABELED_MESSAGE, 50);
    const std::string out =
        captured([&] { EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), failure); });
    EXPECT_EQ(out, failure == ZU_Protocol_Operation_Pending
                       ? "zu_router_protocol_adaptation_layer:: ZU_Protocol_Operation_Pending\n"
                       : "");
    EXPECT_EQ(buffer->router_header.size, 50u);
    EXPECT_EQ(data_of(buffer), stream);
    // Sent again once the binding takes it: the payload size is right.
    stack.below().answer = ZU_Status_SUCCESS;
    ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_SUCCESS);
    EXPECT_EQ(stack.below().frames()[0].header.size, 10u);
  }
}

TEST(AdaptationLayer, TransmitLogsTheLabelWithTheSendSwitch) {
  const auto config = configured(1, 1, 1);
  ModuleStack stack(adaptation(), &config);
  LoggerAt logger(8);
  const std::vector<uint8_t> stream = labeled_stream(0xCAFE0001u, 2, pattern(3, 3));
  const std::string out = captured([&] {
    ASSERT_EQ(ZU_Router_Protocol_Transmit(
                  stack.layer(), make_buffer(stack.pool(), stream, ROUTER_LABELED_MESSAGE, 43)),
              ZU_Status_SUCCESS);
  });
  EXPECT_EQ(out, "-> Adapter sending down stack: (CAFE0001)\n");
}

// A datagram of n bytes becomes a labeled message of n + 40 bytes whose
// stream header carries the configured label and domain, data and payload
// size n, priority 0, no encryption, no signature.
TEST(AdaptationLayer, ReceiveTurnsAPayloadIntoALabeledMessage) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{900}}) {
    SCOPED_TRACE(n);
    const auto config = configured(0x01020304u, 0x0506);
    ModuleStack stack(adaptation(), &config);
    const std::vector<uint8_t> payload = pattern(n, 9);
    ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), raw_payload(stack.pool(), payload)),
              ZU_Status_SUCCESS);
    const auto up = stack.above().frames();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].header.type, ROUTER_LABELED_MESSAGE);
    EXPECT_EQ(up[0].header.flags, 0u);
    EXPECT_EQ(up[0].header.header_length, 8u);
    EXPECT_EQ(up[0].header.size, n + kRoom);
    const std::vector<uint8_t> &stream = up[0].data;
    ASSERT_GE(stream.size(), n + kRoom);
    uint32_t label = 0, domain = 0, data_size = 0;
    int32_t priority = -1;
    ZU_Message_Peek_Stream(stream.data(), 0, static_cast<uint32_t>(stream.size()), &label, &domain,
                           &data_size, &priority);
    EXPECT_EQ(label, 0x01020304u);
    EXPECT_EQ(domain, 0x0506u);
    EXPECT_EQ(data_size, n);
    EXPECT_EQ(priority, 0);
    const uint8_t host_order = std::endian::native == std::endian::big ? 1 : 0;
    EXPECT_EQ(stream[0], host_order);            // sender format
    EXPECT_EQ(stream[1], host_order);            // payload in the host's order
    EXPECT_EQ(stream[2], 0u);                    // not encrypted, not signed
    EXPECT_EQ(field<uint32_t>(stream, 8), n);    // payload size
    EXPECT_EQ(field<uint32_t>(stream, 12), 0u);  // no stale source node
    EXPECT_EQ(field<uint16_t>(stream, 16), 0u);  // signature size
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + kRoom, stream.begin() + kRoom + n), payload);
  }
}

TEST(AdaptationLayer, ReceiveUsesTheConfiguredPayloadOrderAndSixteenBitDomain) {
  adapter_protocol_configuration_structure config = configured(7, 0x12345);
  config.payload_order = 1;
  ModuleStack stack(adaptation(), &config);
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), raw_payload(stack.pool(), {1, 2})),
            ZU_Status_SUCCESS);
  const std::vector<uint8_t> stream = stack.above().frames().at(0).data;
  uint32_t domain = 0;
  ZU_Message_Peek_Stream(stream.data(), 0, static_cast<uint32_t>(stream.size()), nullptr, &domain,
                         nullptr, nullptr);
  EXPECT_EQ(domain, 0x2345u);
  const uint8_t host_order = std::endian::native == std::endian::big ? 1 : 0;
  EXPECT_EQ(stream[1], host_order ^ 1u);  // the payload is in the other order
}

// With the skip-format switch the binding's own stream header stays.
TEST(AdaptationLayer, SkipFormatLeavesTheBindingsStreamHeader) {
  adapter_protocol_configuration_structure config = configured(7, 7);
  config.skip_format = 1;
  ModuleStack stack(adaptation(), &config);
  const std::vector<uint8_t> from_binding = labeled_stream(0x99, 3, pattern(12, 4));
  routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), from_binding, ROUTER_PING, 12);
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), buffer), ZU_Status_SUCCESS);
  const auto up = stack.above().frames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header.type, ROUTER_LABELED_MESSAGE);
  EXPECT_EQ(up[0].header.size, 52u);
  EXPECT_EQ(up[0].data, from_binding);
}

// Two stacks are told apart only by their configured labels and domains:
// every payload of one stack carries the same pair.
TEST(AdaptationLayer, EveryPayloadOfAStackCarriesItsLabelAndDomain) {
  const auto first = configured(100, 1);
  const auto second = configured(200, 2);
  ModuleStack a(adaptation(), &first), b(adaptation(), &second);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ZU_Router_Protocol_Receive(a.layer(), raw_payload(a.pool(), pattern(i, 1))),
              ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Router_Protocol_Receive(b.layer(), raw_payload(b.pool(), pattern(i, 1))),
              ZU_Status_SUCCESS);
  }
  for (auto [stack, label, domain] : {std::tuple{&a, 100u, 1u}, std::tuple{&b, 200u, 2u}}) {
    for (const Captured &frame : stack->above().frames()) {
      uint32_t got_label = 0, got_domain = 0;
      ZU_Message_Peek_Stream(frame.data.data(), 0, static_cast<uint32_t>(frame.data.size()),
                             &got_label, &got_domain, nullptr, nullptr);
      EXPECT_EQ(got_label, label);
      EXPECT_EQ(got_domain, domain);
    }
  }
}

// A payload size that does not fit the buffer behind the 40 bytes of room is
// refused: nothing goes up, the buffer is handed back as it came.
TEST(AdaptationLayer, ReceiveRefusesPayloadsPastTheData) {
  const auto config = configured(1, 1);
  ModuleStack stack(adaptation(), &config);
  ZU_Router_Buffer_Type exact = make_exact_pool();
  struct Case {
    const char *what;
    uint32_t data_size;
    uint32_t payload_size;
  };
  const Case cases[] = {
      {"no room at all", 0, 0},
      {"less than the room", 39, 0},
      {"payload one past the data", 50, 11},
      {"payload without data", 40, 1},
      // 40 + size wraps to 24 and to 0 in 32 bits.
      {"size wrapping a 32-bit sum to 24", 60, 0xFFFFFFF0u},
      {"size wrapping a 32-bit sum to 0", 60, 0xFFFFFFD8u},
      {"largest size", 60, 0xFFFFFFFFu},
  };
  uint64_t refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    routerProtocolHeaderStructure *buffer =
        make_buffer(exact, pattern(c.data_size, 6), ROUTER_PING, c.payload_size);
    const zu_router_message_header_structure before = buffer->router_header;
    EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), buffer), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(refused(stack.layer()), ++refusals);
    EXPECT_EQ(std::memcmp(&before, &buffer->router_header, sizeof before), 0);
    EXPECT_EQ(data_of(buffer), pattern(c.data_size, 6));
    ZU_Router_Buffer_Release(buffer);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  }
  EXPECT_EQ(stack.above().count(), 0u);
  // A data size claimed beyond the buffer's capacity.
  routerProtocolHeaderStructure *lying = raw_payload(stack.pool(), pattern(4, 1));
  lying->data_size = lying->capacity + 1;
  EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), lying), ZU_Status_INVALID_PARAMETER);
  ZU_Router_Buffer_Release(lying);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// A failure from above comes back unchanged with the buffer's router header
// as it came from the binding; 62 is logged.
TEST(AdaptationLayer, ReceiveHandsBackARefusedBufferWithItsHeader) {
  for (ZU_Status failure : {ZU_Protocol_Operation_Pending, ZU_Status_PORT_ERROR}) {
    SCOPED_TRACE(failure);
    const auto config = configured(1, 1);
    ModuleStack stack(adaptation(), &config);
    LoggerAt logger(8);
    stack.above().answer = failure;
    routerProtocolHeaderStructure *buffer = raw_payload(stack.pool(), pattern(8, 1));
    const zu_router_message_header_structure before = buffer->router_header;
    const std::string out =
        captured([&] { EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), buffer), failure); });
    EXPECT_EQ(out, failure == ZU_Protocol_Operation_Pending
                       ? "zu_router_protocol_adaptation_layer:: ZU_Protocol_Operation_Pending\n"
                       : "");
    EXPECT_EQ(std::memcmp(&before, &buffer->router_header, sizeof before), 0);
    ZU_Router_Buffer_Release(buffer);
  }
}

TEST(AdaptationLayer, ReceiveLogsTheLabelWithTheReceiveSwitch) {
  for (uint32_t recv_switch : {0u, 1u}) {
    const auto config = configured(0xABCDu, 1, 0, recv_switch);
    ModuleStack stack(adaptation(), &config);
    LoggerAt logger(8);
    const std::string out = captured([&] {
      ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), raw_payload(stack.pool(), {1})),
                ZU_Status_SUCCESS);
    });
    EXPECT_EQ(out, recv_switch != 0 ? "<- Adapter sending up stack: (0000ABCD)\n" : "");
  }
}

TEST(AdaptationLayer, CreateRefusesAMissingConfiguration) {
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(adaptation(), nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
}

}  // namespace
