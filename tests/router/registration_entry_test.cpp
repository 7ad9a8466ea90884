// The 8-byte registration entry and the registration message a router puts
// on the wire, byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "registration_fixture.hpp"

namespace {

using namespace registration_test;

TEST(RegistrationEntry, LayoutIsEightBytes) {
  EXPECT_EQ(sizeof(zu_router_registration_entry_structure), 8u);
  EXPECT_EQ(offsetof(zu_router_registration_entry_structure, action), 0u);
  EXPECT_EQ(offsetof(zu_router_registration_entry_structure, reserved), 1u);
  EXPECT_EQ(offsetof(zu_router_registration_entry_structure, domain), 2u);
  EXPECT_EQ(offsetof(zu_router_registration_entry_structure, label), 4u);
}

// Domain and label are little-endian whatever the host.
TEST(RegistrationEntry, GoldenBytes) {
  struct Case {
    RegistrationEntry entry;
    uint8_t wire[8];
  } cases[] = {
      {entry(1, 0xA1B2C3D4u, 0x1234), {0x01, 0x00, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}},
      {entry(2, 7, 0), {0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {entry(0x81, 0xFFFFFFFFu, 0xFFFF), {0x81, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case &c : cases) {
    uint8_t wire[8];
    std::memset(wire, 0xEE, sizeof wire);
    qor_internal::pack_registration_entry(c.entry, wire);
    EXPECT_EQ(std::memcmp(wire, c.wire, 8), 0) << describe({c.entry});
    const RegistrationEntry back = qor_internal::unpack_registration_entry(c.wire);
    EXPECT_TRUE(same_entries({back}, {c.entry})) << describe({back});
  }
  // The reserved byte is not read.
  const uint8_t odd[8] = {0x01, 0x5A, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00};
  EXPECT_TRUE(same_entries({qor_internal::unpack_registration_entry(odd)}, {reg(3, 2)}));
}

// The first registration of a label goes to every stack as one registration
// message: router header type 4, flags 0, the stream of the internal message
// (label 0, domain 0, the router's node), one entry.
TEST(RegistrationEntry, AnnouncementOnTheWire) {
  Node node(node_configuration(0x2A));
  Capture first, second;
  TestStack one(node, first), two(node, second);
  ASSERT_EQ(one.register_with(node), ZU_Status_SUCCESS);
  ASSERT_EQ(two.register_with(node), ZU_Status_SUCCESS);
  TestEndpoint endpoint(node, nullptr, 0x0305);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, 0x00C0FFEEu, nullptr), ZU_Status_SUCCESS);

  for (Capture *capture : {&first, &second}) {
    const auto frames = capture->frames();
    ASSERT_EQ(frames.size(), 1u);
    const router_test::CapturedFrame &frame = frames[0];
    EXPECT_EQ(frame.header.type, ROUTER_REGISTRATION_MESSAGE);
    EXPECT_EQ(frame.header.flags & ZU_Router_Flag_FORWARDED, 0u);
    EXPECT_EQ(frame.header.header_length, 8u);
    ASSERT_EQ(frame.header.size, frame.stream.size());
    ASSERT_EQ(frame.stream.size(), 48u);
    const uint8_t *header = frame.stream.data();
    uint32_t data_size = 0, source_node = 0, label = 99;
    uint16_t domain = 99;
    std::memcpy(&data_size, header + 4, 4);
    std::memcpy(&source_node, header + 12, 4);
    std::memcpy(&domain, header + 18, 2);
    std::memcpy(&label, header + 20, 4);
    EXPECT_EQ(data_size, 8u);
    EXPECT_EQ(source_node, 0x2Au);
    EXPECT_EQ(domain, 0u);
    EXPECT_EQ(label, 0u);
    const uint8_t expected[8] = {0x01, 0x00, 0x05, 0x03, 0xEE, 0xFF, 0xC0, 0x00};
    EXPECT_EQ(std::memcmp(header + 40, expected, 8), 0);
  }

  // The last deregistration: action 2.
  ASSERT_EQ(ZU_Endpoint_Deregister(endpoint, 0x00C0FFEEu), ZU_Status_SUCCESS);
  const auto frames = first.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(same_entries(entries_of(frames[1]), {dereg(0x00C0FFEEu, 0x0305)}))
      << describe(entries_of(frames[1]));
}

// A domain that does not fit the entry's 16 bits cannot be announced.
TEST(RegistrationEntry, WideDomainIsNotAnnounced) {
  Node node(node_configuration(1));
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  TestEndpoint endpoint(node);
  EXPECT_EQ(ZU_Router_Register_Label(node, endpoint, 5, 0x10000), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(capture.count(), 0u);
  EXPECT_EQ(ZU_Router_Register_Label(node, endpoint, 5, 0xFFFF), ZU_Status_SUCCESS);
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_TRUE(same_entries(entries_of(capture.frames()[0]), {reg(5, 0xFFFF)}));
}

}  // namespace
