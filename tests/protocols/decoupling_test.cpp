// The decoupling layer: its 16-byte big-endian frame header, the rebuilt
// buffer going up, refusal of frames whose sizes do not hold together, the
// ownership of buffers on every failure path, and its dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "protocol_stack.hpp"
#include "protocols/protocols_internal.hpp"
#include "qor/zu_protocols.h"

namespace {

using namespace protocols_test;

const decoupler_protocol_configuration_structure kQuiet{0, 0};
const decoupler_protocol_configuration_structure kDumping{1, 1};

const zu_router_protocol_operations_structure *decoupling() {
  return zu_get_zu_router_protocol_decoupling_layer();
}

uint64_t refused(ZU_Router_Protocol_Type layer) {
  return qor_internal::decoupling_refused_buffers(layer);
}

// The frame a sender makes of media address 0x11223344, qos 0x00000005,
// a labeled message with the forwarded flag and the five bytes "hello".
const std::vector<uint8_t> kGoldenFrame = {0x11, 0x22, 0x33, 0x44,  // media address
                                           0x00, 0x00, 0x00, 0x05,  // quality of service
                                           0x08,                    // ROUTER_LABELED_MESSAGE
                                           0x02,                    // ZU_Router_Flag_FORWARDED
                                           0x00, 0x08,              // header length
                                           0x00, 0x00, 0x00, 0x05,  // message size
                                           'h',  'e',  'l',  'l',  'o'};

TEST(DecouplingLayer, TransmitWritesTheGoldenFrame) {
  ModuleStack stack(decoupling(), &kQuiet);
  ZU_Router_Buffer_Type exact = make_exact_pool();
  routerProtocolHeaderStructure *buffer =
      make_buffer(exact, {'h', 'e', 'l', 'l', 'o'}, ROUTER_LABELED_MESSAGE, 5, 0x11223344u, 5,
                  ZU_Router_Flag_FORWARDED);
  ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_SUCCESS);
  // The layer took the buffer over and released it.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  const auto sent = stack.below().frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, kGoldenFrame);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

TEST(DecouplingLayer, APingBecomesASixteenByteFrame) {
  ModuleStack stack(decoupling(), &kQuiet);
  routerProtocolHeaderStructure *ping =
      make_buffer(stack.pool(), {}, ROUTER_PING, 0, 1, ZU_ROUTER_QOS_RELIABLE);
  ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), ping), ZU_Status_SUCCESS);
  const auto sent = stack.below().frames();
  ASSERT_EQ(sent.size(), 1u);
  // Media address 1 is sent as 00 00 00 01 whatever the host's byte order.
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0}));
}

TEST(DecouplingLayer, ReceiveRebuildsTheSendersBuffer) {
  ModuleStack stack(decoupling(), &kQuiet);
  ZU_Router_Buffer_Type exact = make_exact_pool();
  routerProtocolHeaderStructure *frame = make_buffer(exact, kGoldenFrame, ROUTER_PING, 0);
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), frame), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  const auto up = stack.above().frames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].media_address, 0x11223344u);
  EXPECT_EQ(up[0].quality_of_service, 5u);
  EXPECT_EQ(up[0].header.type, ROUTER_LABELED_MESSAGE);
  EXPECT_EQ(up[0].header.flags, ZU_Router_Flag_FORWARDED);
  EXPECT_EQ(up[0].header.header_length, 8u);
  EXPECT_EQ(up[0].header.size, 5u);
  EXPECT_EQ(up[0].data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(refused(stack.layer()), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// The header's fields are decoded as big-endian numbers, and the byte-order
// flag of the rebuilt header tells this host's order (the fields are in it),
// whatever the sender put in that bit.
TEST(DecouplingLayer, HeaderCodecIsBigEndianAndRebuiltFlagsTellTheHostOrder) {
  const decoupling_header header{0x01020304u, 0xA0B0C0D0u, 6, 3, 8, 0x00010203u};
  uint8_t bytes[ZU_DECOUPLING_HEADER_SIZE];
  qor_internal::encode_decoupling_header(header, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16),
            (std::vector<uint8_t>{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 6, 3, 0, 8, 0, 1, 2, 3}));
  const decoupling_header back = qor_internal::decode_decoupling_header(bytes);
  EXPECT_EQ(back.media_address, header.media_address);
  EXPECT_EQ(back.quality_of_service, header.quality_of_service);
  EXPECT_EQ(back.message_type, 6u);
  EXPECT_EQ(back.flags, 3u);
  EXPECT_EQ(back.header_length, 8u);
  EXPECT_EQ(back.message_size, header.message_size);

  ModuleStack stack(decoupling(), &kQuiet);
  std::vector<uint8_t> frame = {0, 0, 0, 0, 0, 0, 0, 0, 6, 3, 0, 8, 0, 0, 0, 1, 0x5A};
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), make_buffer(stack.pool(), frame, 0, 0)),
            ZU_Status_SUCCESS);
  const auto up = stack.above().frames();
  ASSERT_EQ(up.size(), 1u);
  const uint8_t host_flag = std::endian::native == std::endian::big ? 1 : 0;
  EXPECT_EQ(up[0].header.flags, 2u | host_flag);
}

// One layer sends, another receives: every field and byte arrives as sent.
TEST(DecouplingLayer, RoundTripKeepsEveryField) {
  ModuleStack sender(decoupling(), &kQuiet);
  ModuleStack receiver(decoupling(), &kQuiet);
  struct Case {
    uint8_t type;
    uint8_t flags;
    uint32_t media_address;
    uint32_t quality_of_service;
    size_t size;
  };
  const Case cases[] = {
      {ROUTER_PING, 0, 0, 0, 0},
      {ROUTER_PING_RESPONSE, 0, 0xFFFFFFFFu, 1, 0},
      {ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED, 7, 0x80000001u, 48},
      {ROUTER_LABELED_MESSAGE, 0, 3, 1, 44},
      {ROUTER_LABELED_MESSAGE, ZU_Router_Flag_FORWARDED, 0x01000000u, 0, 1000},
      {ROUTER_DISCONNECT_MESSAGE, 0, 0, 0, 1},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> message = pattern(c.size, static_cast<uint8_t>(c.size));
    ASSERT_EQ(ZU_Router_Protocol_Transmit(
                  sender.layer(),
                  make_buffer(sender.pool(), message, c.type, static_cast<uint32_t>(c.size),
                              c.media_address, c.quality_of_service, c.flags)),
              ZU_Status_SUCCESS);
    const auto sent = sender.below().frames();
    ASSERT_EQ(sent.back().data.size(), 16 + c.size);
    ASSERT_EQ(ZU_Router_Protocol_Receive(receiver.layer(),
                                         make_buffer(receiver.pool(), sent.back().data, 0, 0)),
              ZU_Status_SUCCESS);
    const Captured got = receiver.above().frames().back();
    EXPECT_EQ(got.header.type, c.type);
    EXPECT_EQ(got.header.flags, c.flags);
    EXPECT_EQ(got.header.header_length, 8u);
    EXPECT_EQ(got.header.size, c.size);
    EXPECT_EQ(got.media_address, c.media_address);
    EXPECT_EQ(got.quality_of_service, c.quality_of_service);
    EXPECT_EQ(got.data, message);
  }
}

// A message size larger than the data behind the router header is refused
// before anything is obtained or sent; so is a header extension, which a
// frame has no room for.
TEST(DecouplingLayer, TransmitRefusesSizesThatDoNotHoldTogether) {
  ModuleStack stack(decoupling(), &kQuiet);
  ZU_Router_Buffer_Type exact = make_exact_pool();
  struct Case {
    const char *what;
    uint32_t data_size;
    uint32_t header_size;
    uint16_t header_length;
  };
  const Case cases[] = {
      {"size one past the data", 10, 11, 8},
      {"size far past the data", 10, 0xFFFFFFF8u, 8},
      {"header length below 8", 10, 4, 4},
      {"header extension", 10, 2, 12},
  };
  uint64_t expected_refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    routerProtocolHeaderStructure *buffer =
        make_buffer(exact, pattern(c.data_size, 1), ROUTER_LABELED_MESSAGE, 0, 9, 9);
    buffer->router_header.size = c.header_size;
    buffer->router_header.header_length = c.header_length;
    const zu_router_message_header_structure before = buffer->router_header;
    EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(refused(stack.layer()), ++expected_refusals);
    // Nothing sent, nothing obtained, and the caller's buffer is as it was.
    EXPECT_EQ(stack.below().count(), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    EXPECT_EQ(std::memcmp(&before, &buffer->router_header, sizeof before), 0);
    EXPECT_EQ(data_of(buffer), pattern(c.data_size, 1));
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 1u);
    ZU_Router_Buffer_Release(buffer);
  }
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// Every frame whose sizes do not hold together is refused with status 5;
// nothing goes up, nothing is obtained, the frame's bytes are untouched and
// its buffer stays with the caller, who gives it back to its pool.
TEST(DecouplingLayer, ReceiveRefusesEveryMalformedFrame) {
  ModuleStack stack(decoupling(), &kQuiet);
  ZU_Router_Buffer_Type exact = make_exact_pool();
  auto header = [](uint32_t size, uint16_t header_length = 8) {
    std::vector<uint8_t> bytes(16);
    const decoupling_header fields{1, 2, ROUTER_LABELED_MESSAGE, 0, header_length, size};
    qor_internal::encode_decoupling_header(fields, bytes.data());
    return bytes;
  };
  auto with = [](std::vector<uint8_t> bytes, size_t extra) {
    bytes.resize(bytes.size() + extra, 0xEE);
    return bytes;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> frame;
  };
  const std::vector<Case> cases = {
      {"no bytes at all", {}},
      {"one byte", {0}},
      {"fifteen bytes",
       [&] {
         std::vector<uint8_t> bytes = header(0);
         bytes.pop_back();
         return bytes;
       }()},
      {"size one past the data", with(header(5), 4)},
      {"size without any data", header(1)},
      // 16 + size wraps to 0 in 32 bits, and to 4 here.
      {"size that wraps a 32-bit sum to 0", with(header(0xFFFFFFF0u), 8)},
      {"size that wraps a 32-bit sum to 4", with(header(0xFFFFFFF4u), 8)},
      {"largest size", with(header(0xFFFFFFFFu), 100)},
      {"header length 0", with(header(3, 0), 3)},
      {"header length 7", with(header(3, 7), 3)},
      {"header length 9", with(header(3, 9), 3)},
      {"header length 0xFFFF", with(header(3, 0xFFFF), 3)},
  };
  uint64_t expected_refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    routerProtocolHeaderStructure *frame = make_buffer(exact, c.frame, 0, 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), frame), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(refused(stack.layer()), ++expected_refusals);
    EXPECT_EQ(stack.above().count(), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    EXPECT_EQ(data_of(frame), c.frame);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 1u);
    ZU_Router_Buffer_Release(frame);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  }
  // A data size claimed beyond the buffer's capacity is refused as well.
  routerProtocolHeaderStructure *lying = ZU_Router_Buffer_Obtain(stack.pool(), 20);
  const std::vector<uint8_t> sound = with(header(4), 4);
  std::memcpy(ZU_Router_Buffer_Get_Buffer(lying), sound.data(), sound.size());
  lying->data_size = lying->capacity + 1;
  EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), lying), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 1u);
  ZU_Router_Buffer_Release(lying);
  // After all that, a sound frame still goes through.
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), make_buffer(exact, kGoldenFrame, 0, 0)),
            ZU_Status_SUCCESS);
  EXPECT_EQ(stack.above().count(), 1u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// Bytes beyond the announced message are not part of it.
TEST(DecouplingLayer, ReceiveIgnoresBytesBeyondTheMessage) {
  ModuleStack stack(decoupling(), &kQuiet);
  std::vector<uint8_t> frame = kGoldenFrame;
  frame.insert(frame.end(), {1, 2, 3});
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), make_buffer(stack.pool(), frame, 0, 0)),
            ZU_Status_SUCCESS);
  const auto up = stack.above().frames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

// No buffer of the needed size: 1, nothing released, nothing sent.
TEST(DecouplingLayer, NoBufferOfTheNeededSize) {
  ModuleStack stack(decoupling(), &kQuiet, {{4, 64}});
  ZU_Router_Buffer_Type exact = make_exact_pool();
  // 49 + 16 bytes fit no buffer of the stack's pool.
  routerProtocolHeaderStructure *big =
      make_buffer(exact, pattern(49, 2), ROUTER_LABELED_MESSAGE, 49);
  EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), big), ZU_Status_NO_MEMORY);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 1u);
  EXPECT_EQ(stack.below().count(), 0u);
  ZU_Router_Buffer_Release(big);
  // A 48-byte message fits exactly.
  EXPECT_EQ(ZU_Router_Protocol_Transmit(
                stack.layer(), make_buffer(exact, pattern(48, 2), ROUTER_LABELED_MESSAGE, 48)),
            ZU_Status_SUCCESS);

  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// Receive rebuilds the frame's own buffer and takes nothing from the pool, so
// a frame goes up even when the pool could not hold its message.
TEST(DecouplingLayer, ReceiveRebuildsTheFramesOwnBuffer) {
  ModuleStack stack(decoupling(), &kQuiet, {{4, 64}});
  ZU_Router_Buffer_Type exact = make_exact_pool();
  std::vector<uint8_t> frame(16 + 65);
  qor_internal::encode_decoupling_header({7, 1, ROUTER_LABELED_MESSAGE, 0, 8, 65}, frame.data());
  const std::vector<uint8_t> message = pattern(65, 9);
  std::copy(message.begin(), message.end(), frame.begin() + 16);
  EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), make_buffer(exact, frame, 0, 0)),
            ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  const auto up = stack.above().frames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].data, message);
  EXPECT_EQ(up[0].media_address, 7u);
  EXPECT_EQ(up[0].quality_of_service, 1u);
  EXPECT_EQ(up[0].header.size, 65u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
}

// A refusal from the neighbour comes back unchanged; the layer releases the
// buffer it made, and the buffer handed in stays with its caller as it was.
TEST(DecouplingLayer, NeighbourFailuresComeBackWithTheBufferKept) {
  for (ZU_Status failure :
       {ZU_Protocol_Operation_Pending, ZU_Status_PORT_ERROR, ZU_Status_DISABLED}) {
    SCOPED_TRACE(failure);
    ModuleStack stack(decoupling(), &kQuiet);
    ZU_Router_Buffer_Type exact = make_exact_pool();
    stack.below().answer = failure;
    routerProtocolHeaderStructure *buffer =
        make_buffer(exact, pattern(30, 4), ROUTER_LABELED_MESSAGE, 30, 2, 1);
    EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), failure);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 1u);
    EXPECT_EQ(data_of(buffer), pattern(30, 4));
    EXPECT_EQ(buffer->router_header.size, 30u);
    ZU_Router_Buffer_Release(buffer);

    stack.above().answer = failure;
    routerProtocolHeaderStructure *frame = make_buffer(exact, kGoldenFrame, 0, 0);
    EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), frame), failure);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    EXPECT_EQ(data_of(frame), kGoldenFrame);
    ZU_Router_Buffer_Release(frame);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
  }
}

// A buffer with room for the header in front of its message is framed in
// place and sent down itself; one without room gets a second buffer. Both
// put the same bytes and the same fields below.
TEST(DecouplingLayer, FramedInPlaceOrInASecondBufferTheBytesAreTheSame) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{30}, size_t{48}}) {
    SCOPED_TRACE(size);
    ModuleStack stack(decoupling(), &kQuiet, {{4, 64}, {4, 128}});
    ZU_Router_Buffer_Type exact = make_exact_pool();
    const std::vector<uint8_t> message = pattern(size, 3);
    auto send = [&](ZU_Router_Buffer_Type pool) {
      routerProtocolHeaderStructure *buffer = make_buffer(
          pool, message, ROUTER_LABELED_MESSAGE, static_cast<uint32_t>(size), 0x0A0B0C0Du, 6,
          ZU_Router_Flag_FORWARDED);
      EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_SUCCESS);
    };
    send(exact);                                               // no room: a second buffer
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);  // released by the layer
    send(stack.pool());                                        // room: the same buffer
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    const auto sent = stack.below().frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data.size(), 16 + size);
    EXPECT_EQ(sent[1].data, sent[0].data);
    EXPECT_EQ(sent[1].media_address, sent[0].media_address);
    EXPECT_EQ(sent[1].quality_of_service, sent[0].quality_of_service);
    EXPECT_EQ(sent[1].header.type, sent[0].header.type);
    EXPECT_EQ(sent[1].header.flags, sent[0].header.flags);
    EXPECT_EQ(sent[1].header.header_length, sent[0].header.header_length);
    EXPECT_EQ(sent[1].header.size, sent[0].header.size);
    EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);
  }
}

// A refused in-place frame gives the caller its buffer back as it was: the
// message, the bytes behind it that the frame covered, and every field.
TEST(DecouplingLayer, ARefusedInPlaceFrameLeavesTheBufferAsItWas) {
  ModuleStack stack(decoupling(), &kQuiet, {{4, 64}});
  stack.below().answer = ZU_Status_PORT_ERROR;
  // 20 bytes of data, of which the message is the first 12; room up to 64.
  routerProtocolHeaderStructure *buffer =
      make_buffer(stack.pool(), pattern(20, 7), ROUTER_LABELED_MESSAGE, 12, 9, 2, 0);
  ASSERT_NE(buffer, nullptr);
  ASSERT_GE(buffer->capacity, 12u + 16u);
  uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  std::fill(data + 20, data + 40, uint8_t{0xEE});
  const std::vector<uint8_t> before(data, data + 40);
  const routerProtocolHeaderStructure fields = *buffer;

  EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_PORT_ERROR);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 40), before);
  EXPECT_EQ(buffer->data_size, fields.data_size);
  EXPECT_EQ(buffer->media_address, fields.media_address);
  EXPECT_EQ(buffer->quality_of_service, fields.quality_of_service);
  EXPECT_EQ(buffer->router_header.type, fields.router_header.type);
  EXPECT_EQ(buffer->router_header.flags, fields.router_header.flags);
  EXPECT_EQ(buffer->router_header.header_length, fields.router_header.header_length);
  EXPECT_EQ(buffer->router_header.size, fields.router_header.size);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 1u);  // nothing else was taken

  // Sent again once the layer below takes it: the frame of the first 12 bytes.
  stack.below().answer = ZU_Status_SUCCESS;
  EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_SUCCESS);
  const auto sent = stack.below().frames();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t> message = pattern(12, 7);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].data.begin() + 16, sent[0].data.end()), message);
  EXPECT_EQ(qor_internal::decode_decoupling_header(sent[0].data.data()).media_address, 9u);
}

TEST(DecouplingLayer, CreateRefusesAMissingConfiguration) {
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(decoupling(), nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
}

const std::string kSendDump =
    "Decoupling Layer Send Bytes: [16 Bytes]\n"
    "11 22 33 44 00 00 00 05  08 02 00 08 00 00 00 05 \n"
    "\n";
const std::string kRecvDump =
    "Decoupling Layer Recv Bytes: [16 Bytes]\n"
    "11 22 33 44 00 00 00 05  08 02 00 08 00 00 00 05 \n"
    "\n";

// The dumps show the 16 header bytes only, and only when the logger's level
// is above 8 and the direction's switch is on.
TEST(DecouplingLayer, DumpsShowTheHeaderOnlyAboveLevelEight) {
  struct Case {
    decoupler_protocol_configuration_structure switches;
    int32_t level;
    bool send_dump;
    bool recv_dump;
  };
  const Case cases[] = {
      {{1, 1}, 9, true, true},   {{1, 0}, 9, true, false},  {{0, 1}, 9, false, true},
      {{1, 1}, 8, false, false}, {{0, 0}, 9, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "level " << c.level << " switches " << c.switches.display_debug_send
                 << c.switches.display_debug_recv);
    ModuleStack stack(decoupling(), &c.switches);
    LoggerAt logger(c.level);
    const std::string sent = captured([&] {
      ASSERT_EQ(ZU_Router_Protocol_Transmit(
                    stack.layer(),
                    make_buffer(stack.pool(), {'h', 'e', 'l', 'l', 'o'}, ROUTER_LABELED_MESSAGE, 5,
                                0x11223344u, 5, ZU_Router_Flag_FORWARDED)),
                ZU_Status_SUCCESS);
    });
    EXPECT_EQ(sent, c.send_dump ? kSendDump : "");
    const std::string received = captured([&] {
      ASSERT_EQ(
          ZU_Router_Protocol_Receive(stack.layer(), make_buffer(stack.pool(), kGoldenFrame, 0, 0)),
          ZU_Status_SUCCESS);
    });
    EXPECT_EQ(received, c.recv_dump ? kRecvDump : "");
  }
}

// A long message still dumps only its header.
TEST(DecouplingLayer, ALongMessageDumpsSixteenBytes) {
  ModuleStack stack(decoupling(), &kDumping);
  LoggerAt logger(9);
  const std::string out = captured([&] {
    ASSERT_EQ(
        ZU_Router_Protocol_Transmit(stack.layer(), make_buffer(stack.pool(), pattern(600, 3),
                                                               ROUTER_LABELED_MESSAGE, 600, 0, 0)),
        ZU_Status_SUCCESS);
  });
  EXPECT_EQ(out,
            "Decoupling Layer Send Bytes: [16 Bytes]\n"
            "00 00 00 00 00 00 00 00  08 00 00 08 00 00 02 58 \n"
            "\n");
}

// A refused frame is reported when the direction's switch is on.
TEST(DecouplingLayer, RefusalsAreLoggedWithTheSwitchOn) {
  ModuleStack stack(decoupling(), &kDumping);
  LoggerAt logger(4);
  const std::string out = captured([&] {
    routerProtocolHeaderStructure *frame = make_buffer(stack.pool(), {1, 2, 3}, 0, 0);
    EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), frame), ZU_Status_INVALID_PARAMETER);
    ZU_Router_Buffer_Release(frame);
  });
  EXPECT_EQ(out, "Decoupling Layer Recv refused frame of 3 bytes: shorter than its header\n");
}

// Send and receive paths dumping at once on several threads: the lines of
// each dump stay together.
TEST(DecouplingLayer, DumpsOfConcurrentPathsStayWhole) {
  ModuleStack stack(decoupling(), &kDumping, {{32, 64}});
  LoggerAt logger(9);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  const std::string out = captured([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (t % 2 == 0) {
            EXPECT_EQ(
                ZU_Router_Protocol_Transmit(
                    stack.layer(), make_buffer(stack.pool(), pattern(5, 0), ROUTER_LABELED_MESSAGE,
                                               5, 0x11223344u, 5, ZU_Router_Flag_FORWARDED)),
                ZU_Status_SUCCESS);
          } else {
            EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(),
                                                 make_buffer(stack.pool(), kGoldenFrame, 0, 0)),
                      ZU_Status_SUCCESS);
          }
        }
      });
    }
    for (auto &thread : threads) thread.join();
  });
  // Nothing but whole dumps, in any order.
  size_t sends = 0, receives = 0, at = 0;
  while (at < out.size()) {
    if (out.compare(at, kSendDump.size(), kSendDump) == 0) {
      ++sends;
      at += kSendDump.size();
    } else if (out.compare(at, kRecvDump.size(), kRecvDump) == 0) {
      ++receives;
      at += kRecvDump.size();
    } else {
      ADD_FAILURE() << "torn dump at offset " << at << ": " << out.substr(at, 120);
      break;
    }
  }
  EXPECT_EQ(sends, static_cast<size_t>(kThreads / 2 * kRounds));
  EXPECT_EQ(receives, static_cast<size_t>(kThreads / 2 * kRounds));
}

}  // namespace
