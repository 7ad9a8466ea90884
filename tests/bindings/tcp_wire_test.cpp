// The TCP binding's pure wire code: frames it writes, the stream framer
// under every chunking, the datagram check and the server address parser.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bindings/tcp/tcp_wire.hpp"
#include "tcp_test_support.hpp"

namespace {

using namespace qor_internal::tcp;
using tcp_test::Bytes;

// The expected bytes are written out by hand, so the wire layout is pinned without help from the
// code under test. The hello is an 8-byte header (type 6, header length 8, size 8) and an 8-byte
// body that ends in the port, low byte first: 0x1234 gives 34 12. The keep-alive is a bare header
// of type 0.
TEST(TcpWire, WritesTheHelloAndTheKeepAliveByteForByte) {
  uint8_t frame[16] = {};
  ASSERT_EQ(write_hello(frame, 0x1234), 16u);
  EXPECT_EQ(Bytes(frame, frame + 16),
            (Bytes{6, 0, 8, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x34, 0x12}));
  uint8_t ping[8] = {};
  ASSERT_EQ(write_ping(ping), 8u);
  EXPECT_EQ(Bytes(ping, ping + 8), (Bytes{0, 0, 8, 0, 0, 0, 0, 0}));
}

TEST(TcpWire, PeerRecordsKeepTheAddressAsItStandsAndThePortLowByteFirst) {
  uint8_t wire[6];
  PeerRecord record{};
  const uint8_t dotted[4] = {10, 1, 2, 3};
  std::memcpy(&record.address, dotted, 4);
  record.port = 9990;
  write_peer_record(wire, record);
  EXPECT_EQ(Bytes(wire, wire + 6), (Bytes{10, 1, 2, 3, 0x06, 0x27}));
  EXPECT_EQ(read_peer_record(wire), record);
}

struct DatagramCase {
  const char *name;
  Bytes head;
  // Length of the whole datagram. It is given apart from head, so a case can claim 65507 bytes
  // without supplying them.
  uint64_t real_length;
  DatagramVerdict verdict;
  // Bytes expected after the first 8, extension included: header length 12 and size 4 give 12 - 8
  // + 4 = 8. It is 0 for every refused datagram.
  uint32_t body;
};

TEST(TcpWire, DatagramCheckTakesOnlyOneWholeUsableFrame) {
  // A set second byte means big-endian fields, so 0, 8 reads as header length 8. Seven real bytes
  // are kShort whatever header length they announce. In the case past 32 bits, 0xFFFF + 0xFFFFFFFF
  // would wrap to 0xFFFE, so the sum needs a wider type. The last size is 65536, more than the
  // 65507 bytes that came.
  const DatagramCase cases[] = {
      {"whole frame", {9, 0, 8, 0, 4, 0, 0, 0}, 12, DatagramVerdict::kUse, 4},
      {"header only", {9, 0, 8, 0, 0, 0, 0, 0}, 8, DatagramVerdict::kUse, 0},
      {"with extension", {9, 0, 12, 0, 4, 0, 0, 0}, 16, DatagramVerdict::kUse, 8},
      {"big-endian writer", {9, 1, 0, 8, 0, 0, 0, 4}, 12, DatagramVerdict::kUse, 4},
      {"seven bytes", {9, 0, 8, 0, 0, 0, 0}, 7, DatagramVerdict::kShort, 0},
      {"empty", {}, 0, DatagramVerdict::kShort, 0},
      {"header length 0", {9, 0, 0, 0, 4, 0, 0, 0}, 12, DatagramVerdict::kBadHeader, 0},
      {"header length 7", {9, 0, 7, 0, 0, 0, 0, 0}, 7, DatagramVerdict::kShort, 0},
      {"header length 7, longer", {9, 0, 7, 0, 1, 0, 0, 0}, 8, DatagramVerdict::kBadHeader, 0},
      {"past 32 bits", {9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 64, DatagramVerdict::kBadHeader,
       0},
      {"longer than announced", {9, 0, 8, 0, 4, 0, 0, 0}, 13, DatagramVerdict::kWrongLength, 0},
      {"shorter than announced", {9, 0, 8, 0, 4, 0, 0, 0}, 11, DatagramVerdict::kWrongLength, 0},
      {"size past a datagram", {9, 0, 8, 0, 0, 0, 1, 0}, 65507, DatagramVerdict::kWrongLength, 0},
  };
  for (const auto &c : cases) {
    const DatagramCheck check = check_datagram(c.head.data(), c.head.size(), c.real_length);
    EXPECT_EQ(check.verdict, c.verdict) << c.name;
    EXPECT_EQ(check.body, c.body) << c.name;
  }
}

TEST(TcpWire, ServerAddressNeedsADottedAddressAndAPortOfOneTo65535) {
  struct Case {
    const char *text;
    bool ok;
    uint16_t port;
  };
  // 65536 and 75526 would wrap to 0 and 9990 in 16 bits, so the range has to be checked before
  // narrowing. Leading zeros in the port are accepted because its value counts, not its number of
  // digits, while the address part is limited by its length.
  const Case cases[] = {
      {"127.0.0.1:9990", true, 9990},  {"10.0.0.254:1", true, 1},
      {"1.2.3.4:65535", true, 65535},  {"255.255.255.255:80", true, 80},
      {"127.0.0.1:0", false, 0},       {"127.0.0.1:65536", false, 0},
      {"127.0.0.1:75526", false, 0},   {"127.0.0.1:", false, 0},
      {"127.0.0.1", false, 0},         {"127.0.0.1:99x", false, 0},
      {"127.0.0.1:-1", false, 0},      {"127.0.0.1: 80", false, 0},
      {"127.0.0.1/80", false, 0},      {"300.0.0.1:80", false, 0},
      {"1.2.3:80", false, 0},          {"localhost:80", false, 0},
      {"", false, 0},                  {":80", false, 0},
      {"0000000000000001.2.3.4:80", false, 0},  // address part past 15 characters
      {"127.0.0.1:000000000000000000080", true, 80},
  };
  for (const auto &c : cases) {
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(parse_server_address(c.text, &address, &port), c.ok) << c.text;
    // The port is compared only after a successful parse; what a refused text leaves in the
    // outputs is not pinned here.
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_FALSE(parse_server_address(nullptr, &address, &port));
  ASSERT_TRUE(parse_server_address("10.1.2.3:5", &address, &port));
  const uint8_t expected[4] = {10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(&address, expected, 4), 0);
}

// Feeds a stream to a framer in the given chunk sizes, placing frames in
// vectors; returns the frames in order, or stops at a broken header.
struct Framed {
  std::vector<Bytes> frames;  // header (host order) and body of each message
  size_t discarded = 0;
  bool broken = false;
};
// Plays the part of a receive loop. The framer says where the next bytes go and how many it still
// needs; at a complete header the caller must either place the frame in memory or discard it.
Framed frame_stream(const Bytes &stream, const std::vector<size_t> &chunks,
                    uint32_t largest_body) {
  Framed out;
  StreamFramer framer;
  std::vector<Bytes> storage;
  Bytes current;
  size_t at = 0, chunk = 0;
  while (at < stream.size() && !out.broken) {
    size_t count = chunks[chunk++ % chunks.size()];
    // No chunk runs past what the framer still needs, so a header and its body never arrive in one
    // step. A chunk size of 65536 therefore means "as much as is missing".
    count = std::min<size_t>({count, framer.missing(), stream.size() - at});
    // The position is null while a frame is being discarded; its bytes are counted by advance but
    // stored nowhere.
    if (framer.position() != nullptr) std::memcpy(framer.position(), stream.data() + at, count);
    at += count;
    StreamFramer::Step step = framer.advance(static_cast<uint32_t>(count));
    if (step == StreamFramer::Step::kHeader) {
      if (framer.body() > largest_body) {
        step = framer.discard();
      } else {
        // The framer writes into this memory until the message is complete, so it is resized only
        // here, between two frames. The step that place returns goes through the switch below like
        // any other.
        current.assign(8 + framer.body(), 0);
        step = framer.place(current.data());
      }
    }
    switch (step) {
      case StreamFramer::Step::kMessage:
        out.frames.push_back(current);
        // Only a finished message needs a reset; after a discarded frame the loop simply carries
        // on with the next header.
        framer.reset();
        break;
      case StreamFramer::Step::kDiscarded:
        ++out.discarded;
        break;
      case StreamFramer::Step::kBroken:
        out.broken = true;
        break;
      default:
        break;
    }
  }
  return out;
}

TEST(TcpWire, FramerFindsEveryFrameUnderAnyChunkingAndDropsWhatFindsNoBuffer) {
  const Bytes a = tcp_test::frame(9, {1, 2, 3, 4, 5});
  const Bytes big = tcp_test::frame(9, Bytes(3000, 0xAB));
  const Bytes b = tcp_test::frame(9, {}, 12, {0xE0, 0xE1, 0xE2, 0xE3});
  const Bytes swapped = {9, 1, 0, 8, 0, 0, 0, 2, 0x77, 0x66};  // big-endian writer
  Bytes stream;
  for (const Bytes *part : {&a, &big, &b, &swapped}) stream.insert(stream.end(), part->begin(), part->end());

  std::mt19937 random(7);
  std::vector<std::vector<size_t>> chunkings = {{1}, {3}, {8}, {7, 1}, {65536}};
  for (int i = 0; i < 20; ++i) {
    std::vector<size_t> sizes;
    for (int j = 0; j < 30; ++j) sizes.push_back(1 + random() % 40);
    chunkings.push_back(sizes);
  }
  for (const auto &chunks : chunkings) {
    // With a limit of 1024 the 3000-byte body is discarded, while bodies of 5, 4 (all extension)
    // and 2 bytes are kept: three frames and one discard, however the stream is cut.
    const Framed framed = frame_stream(stream, chunks, 1024);
    ASSERT_FALSE(framed.broken);
    ASSERT_EQ(framed.frames.size(), 3u);
    EXPECT_EQ(framed.discarded, 1u);
    EXPECT_EQ(Bytes(framed.frames[0].begin() + 8, framed.frames[0].end()), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(Bytes(framed.frames[1].begin() + 8, framed.frames[1].end()),
              (Bytes{0xE0, 0xE1, 0xE2, 0xE3}));
    // The header placed in front is in this host's order.
    zu_router_message_header_structure header{};
    std::memcpy(&header, framed.frames[2].data(), 8);
    EXPECT_EQ(header.header_length, 8);
    EXPECT_EQ(header.size, 2u);
    EXPECT_EQ(Bytes(framed.frames[2].begin() + 8, framed.frames[2].end()), (Bytes{0x77, 0x66}));
  }
}

TEST(TcpWire, FramerCallsAStreamBrokenAtAHeaderItCannotFrame) {
  // In the last case the size is 0xFFFFFFF9, and adding 8 would wrap to 1 in 32 bits, so a header
  // that looks tiny must still be refused.
  const Bytes cases[] = {
      {9, 0, 7, 0, 0, 0, 0, 0},                          // header length below 8
      {9, 0, 0, 0, 0, 0, 0, 0},                          // header length 0
      {9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},        // past 32 bits
      {9, 0, 8, 0, 0xF9, 0xFF, 0xFF, 0xFF},              // 8 + size past 32 bits
  };
  for (const Bytes &head : cases) {
    // One good frame goes first, to show that what was framed before the broken header is still
    // delivered.
    Bytes stream = tcp_test::frame(9, {1});
    stream.insert(stream.end(), head.begin(), head.end());
    const Framed framed = frame_stream(stream, {3}, 1 << 20);
    EXPECT_TRUE(framed.broken);
    EXPECT_EQ(framed.frames.size(), 1u);
  }
}

}  // namespace
