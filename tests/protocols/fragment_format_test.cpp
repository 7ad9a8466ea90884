// The fragment header and the cutting arithmetic: both header forms byte for
// byte, the sizes, offsets and flags of each fragment, the caps of the 8-byte
// form, and the checks that refuse a fragment which would write outside its
// message or leave bytes of it unwritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "protocols/fragmentation/fragment_format.hpp"

namespace {

using qor_internal::fragmentation::check_fragment;
using qor_internal::fragmentation::decode_fragment_header;
using qor_internal::fragmentation::derive_geometry;
using qor_internal::fragmentation::encode_fragment_header;
using qor_internal::fragmentation::Geometry;
using qor_internal::fragmentation::GeometryResult;
using qor_internal::fragmentation::make_fragment_header;
using qor_internal::fragmentation::ReceivedFragment;

// Turns a header form, an MTU and a largest message into a geometry, then passes that geometry to
// the functions that cut messages and that write, read and check headers. Results are compared
// with literal numbers and bytes rather than with a second calculation. Table rows run in a loop
// under SCOPED_TRACE, so a failure names its row and the remaining rows still run. The tests keep
// no shared state and can run in any order.
constexpr uint32_t kShort = 1;
constexpr uint32_t kLong = 2;

// Uses EXPECT because the ASSERT macros need a function returning void; after a failed derivation
// the caller therefore goes on with whatever geometry came back. The default of 65535 is the most
// a 16-bit message size holds, so it is not capped in the 8-byte form.
Geometry geometry(uint32_t form, uint32_t mtu, uint32_t max_message = 65535) {
  const GeometryResult derived = derive_geometry(form, mtu, max_message);
  EXPECT_EQ(derived.status, ZU_Status_SUCCESS);
  return derived.geometry;
}

// Holds just the header fields that depend on where a fragment lies in its message; version, id
// and message size are left out.
struct Cut {
  uint32_t size;
  uint32_t offset;
  uint8_t flags;
};

// Makes one header per index below the fragment count. An empty message has a count of 0, so no
// header is made and the result is empty. The id 7 does not reach the result.
std::vector<Cut> cuts_of(const Geometry &g, uint32_t message_size) {
  std::vector<Cut> cuts;
  for (uint32_t i = 0; i < g.fragment_count(message_size); ++i) {
    const fragment_header h = make_fragment_header(g, 7, i, message_size);
    cuts.push_back({h.fragment_size, h.offset, h.flags});
  }
  return cuts;
}

// Comparing two vectors of cuts in EXPECT_EQ needs this operator.
bool operator==(const Cut &a, const Cut &b) {
  return a.size == b.size && a.offset == b.offset && a.flags == b.flags;
}

TEST(FragmentFormat, MessagesAreCutIntoTheGoldenFragments) {
  struct Case {
    const char *name;
    uint32_t form, mtu, message;
    std::vector<Cut> cuts;
  };
  // In these rows 0x80 marks the 8-byte form and 0x40 the 16-byte form; the first fragment adds
  // 0x20 and the last 0x10, so a single fragment has both: 0x80 + 0x20 + 0x10 = 0xB0. At MTU 256
  // the 8-byte form leaves 248 bytes, and 600 = 248 + 248 + 104.
  const Case cases[] = {
      {"600 bytes, 8-byte form, MTU 256", kShort, 256, 600,
       {{248, 0, 0xA0}, {248, 248, 0x80}, {104, 496, 0x90}}},
      {"600 bytes, 16-byte form, MTU 256", kLong, 256, 600,
       {{240, 0, 0x60}, {240, 240, 0x40}, {120, 480, 0x50}}},
      {"exactly the payload, 8-byte form", kShort, 256, 248, {{248, 0, 0xB0}}},
      {"exactly the payload, 16-byte form", kLong, 256, 240, {{240, 0, 0x70}}},
      {"one byte", kShort, 256, 1, {{1, 0, 0xB0}}},
      {"one byte more than the payload", kShort, 256, 249, {{248, 0, 0xA0}, {1, 248, 0x90}}},
      {"empty", kShort, 256, 0, {}},
      // 65536 - 8 would not fit the 8-byte form's size byte: 255 per fragment.
      {"MTU beyond the 8-byte form", kShort, 65536, 600,
       {{255, 0, 0xA0}, {255, 255, 0x80}, {90, 510, 0x90}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cuts_of(geometry(c.form, c.mtu), c.message), c.cuts);
  }
}

TEST(FragmentFormat, HeadersAreBigEndianInTheirForm) {
  const Geometry short_form = geometry(kShort, 256);
  const fragment_header second = make_fragment_header(short_form, 0x2A, 1, 600);
  std::vector<uint8_t> bytes(8);
  encode_fragment_header(short_form, second, bytes.data());
  // The offset 248 is 0x00F8 and the message size 600 is 0x0258, high byte first; the fragment
  // size has a single byte.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x80, 0x2A, 248, 0x00, 248, 0x02, 0x58}));

  // A message of 1u << 20 bytes puts both its size and the last offset beyond 16 bits, so the
  // upper bytes of those fields are tested too.
  const Geometry long_form = geometry(kLong, 256, 1u << 20);
  // 4369 fragments of 240 bytes, then the last 16.
  const fragment_header last = make_fragment_header(long_form, 0xFF, 4369, 1u << 20);
  // The 0xEE filling exposes bytes the encoder skips: bytes 3, 6 and 7 must come out as zero.
  bytes.assign(16, 0xEE);
  encode_fragment_header(long_form, last, bytes.data());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x50, 0xFF, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                         0x0F, 0xFF, 0xF0, 0x00, 0x10, 0x00, 0x00}));
  const fragment_header read = decode_fragment_header(long_form, bytes.data());
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(read.flags, 0x50);
  EXPECT_EQ(read.message_id, 0xFF);
  EXPECT_EQ(read.fragment_size, 16u);
  EXPECT_EQ(read.offset, 4369u * 240);
  EXPECT_EQ(read.message_size, 1u << 20);
}

TEST(FragmentFormat, ConfigurationGivesTheFormAndItsLimits) {
  struct Case {
    const char *name;
    uint32_t select, mtu, max_message;
    ZU_Status status;
    uint32_t header, payload, max_size, max_fragments;
  };
  // The fragment limit is the largest message divided by the payload, rounded up: 1024 / 248 gives
  // 5. In the last row, adding payload - 1 before dividing would wrap in 32 bits and give 0
  // instead of 2949841.
  const Case cases[] = {
      {"bit 0: 8-byte form", 1, 256, 1024, ZU_Status_SUCCESS, 8, 248, 1024, 5},
      {"bits 0 and 1: 8-byte form", 3, 256, 1024, ZU_Status_SUCCESS, 8, 248, 1024, 5},
      {"bit 1: 16-byte form", 2, 256, 1024, ZU_Status_SUCCESS, 16, 240, 1024, 5},
      {"no form", 0, 256, 1024, ZU_Status_PORT_ERROR, 0, 0, 0, 0},
      {"higher bits only", 0x10, 256, 1024, ZU_Status_PORT_ERROR, 0, 0, 0, 0},
      {"MTU equal to the 8-byte header", 1, 8, 1024, ZU_Status_INVALID_PARAMETER, 0, 0, 0, 0},
      {"MTU equal to the 16-byte header", 2, 16, 1024, ZU_Status_INVALID_PARAMETER, 0, 0, 0, 0},
      {"MTU one above the header", 1, 9, 10, ZU_Status_SUCCESS, 8, 1, 10, 10},
      // The udpf defaults: MTU and largest message beyond the 8-byte form.
      {"udpf defaults", 1, 65536, 65536, ZU_Status_SUCCESS, 8, 255, 65535, 257},
      {"largest 8-byte MTU", 1, 263, 65535, ZU_Status_SUCCESS, 8, 255, 65535, 257},
      {"16-byte form beyond its size field", 2, 70000, 1u << 20, ZU_Status_SUCCESS, 16, 65535,
       1u << 20, 17},
      {"16-byte form, large message", 2, 1472, 0xFFFFFFFFu, ZU_Status_SUCCESS, 16, 1456,
       0xFFFFFFFFu, 2949841},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const GeometryResult derived = derive_geometry(c.select, c.mtu, c.max_message);
    EXPECT_EQ(derived.status, c.status);
    if (c.status != ZU_Status_SUCCESS) continue;
    EXPECT_EQ(derived.geometry.header_size, c.header);
    EXPECT_EQ(derived.geometry.payload, c.payload);
    EXPECT_EQ(derived.geometry.max_message_size, c.max_size);
    EXPECT_EQ(derived.geometry.max_fragments, c.max_fragments);
    // A cap shows as a difference from the request: MTU 65536 leaves 65528 bytes but the payload
    // is 255, while MTU 263 leaves exactly 255 and is not capped.
    EXPECT_EQ(derived.payload_capped(), c.payload != c.mtu - c.header);
    EXPECT_EQ(derived.max_message_size_capped(), c.max_size != c.max_message);
  }
}

// A frame of the 8-byte form at MTU 256 with these header fields and as many
// data bytes as it claims (unless `data_bytes` says otherwise).
std::vector<uint8_t> frame(uint8_t id, uint32_t size, uint32_t offset, uint32_t message,
                           int data_bytes = -1) {
  // The flags stay 0x80 even for first and last fragments, so the accepted rows also show that the
  // check does not insist on the 0x20 and 0x10 bits. The size is narrowed to one byte and must not
  // exceed 255.
  std::vector<uint8_t> bytes = {1,
                                0x80,
                                id,
                                static_cast<uint8_t>(size),
                                static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset),
                                static_cast<uint8_t>(message >> 8),
                                static_cast<uint8_t>(message)};
  bytes.resize(8 + (data_bytes < 0 ? size : static_cast<uint32_t>(data_bytes)), 0x5A);
  return bytes;
}

TEST(FragmentFormat, OnlyAFragmentThatFitsItsPlaceIsAccepted) {
  const Geometry g = geometry(kShort, 256, 1024);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool accepted;
    uint32_t index, count;
  };
  // A place is a multiple of 248, and its fragment must fill it, or hold exactly the rest if it is
  // the last. For 1024 bytes the last place is 4 * 248 = 992 with 32 bytes left, hence index 4 of
  // 5.
  const Case cases[] = {
      {"first of 600", frame(2, 248, 0, 600), true, 0, 3},
      {"last of 600", frame(2, 104, 496, 600), true, 2, 3},
      {"single", frame(2, 20, 0, 20), true, 0, 1},
      {"padding behind the fragment", frame(2, 20, 0, 20, 30), true, 0, 1},
      {"largest message, last fragment", frame(2, 32, 992, 1024), true, 4, 5},
      {"no data at all", {}, false, 0, 0},
      {"shorter than the header", {1, 0x80, 2, 10, 0, 0, 0}, false, 0, 0},
      {"data shorter than the fragment", frame(2, 248, 0, 600, 247), false, 0, 0},
      {"message size 0", frame(2, 0, 0, 0), false, 0, 0},
      {"fragment size 0", frame(2, 0, 0, 600), false, 0, 0},
      {"message size over the largest", frame(2, 1, 1024, 1025), false, 0, 0},
      {"offset plus size beyond the message", frame(2, 248, 496, 600), false, 0, 0},
      {"offset at the message end", frame(2, 1, 600, 600), false, 0, 0},
      // A smaller first fragment that would leave bytes 100 .. 247 unwritten.
      {"first fragment short of the payload", frame(2, 100, 0, 600), false, 0, 0},
      {"offset between two places", frame(2, 100, 100, 600), false, 0, 0},
      {"last fragment short of the rest", frame(2, 100, 496, 600), false, 0, 0},
      {"last fragment size of a payload", frame(2, 248, 248, 300), false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedFragment fragment;
    // The row without data may pass a null pointer with size 0, so the size has to be checked
    // before any byte is read.
    EXPECT_EQ(check_fragment(g, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &fragment),
              c.accepted);
    // Index and count are compared for accepted fragments only; the zeros in refused rows are not
    // expectations.
    if (!c.accepted) continue;
    EXPECT_EQ(fragment.index, c.index);
    EXPECT_EQ(fragment.count, c.count);
  }
}

TEST(FragmentFormat, TheHeaderIsNotReadFromDataTooShortForIt) {
  const Geometry g = geometry(kLong, 256);
  // Heap bytes of exactly the stated size: AddressSanitizer catches a read
  // past them.
  auto bytes = std::make_unique<uint8_t[]>(15);
  // With every byte 0xFF, a message size taken from this data could not be 0, so the last
  // expectation shows that the header was left as constructed.
  std::fill_n(bytes.get(), 15, 0xFF);
  ReceivedFragment fragment;
  EXPECT_FALSE(check_fragment(g, bytes.get(), 15, &fragment));
  EXPECT_EQ(fragment.header.message_size, 0u);
}

}  // namespace
