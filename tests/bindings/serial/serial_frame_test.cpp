// The serial frame parser: a table of byte strings and what they give (fed
// whole and byte by byte), and a seeded property run of random frames
// between noise bursts, some of them damaged, fed in random chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bindings/serial/serial_frame.hpp"

namespace {

using namespace qor_internal;
using Bytes = std::vector<uint8_t>;

Bytes hex(const char *text) {
  Bytes bytes;
  unsigned value = 0;
  int n = 0;
  while (std::sscanf(text, " %2x%n", &value, &n) == 1) {
    bytes.push_back(static_cast<uint8_t>(value));
    text += n;
  }
  return bytes;
}

std::string to_hex(const uint8_t *bytes, size_t count) {
  std::string text;
  char cell[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
    text += cell;
  }
  return text;
}

Bytes frame(const Bytes &payload) {
  Bytes out(payload.size() + kSerialFrameOverhead);
  build_serial_frame(out.data(), payload.data(), static_cast<uint32_t>(payload.size()));
  return out;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `input` in chunks of `chunk` bytes (0: all at once) and describes
// every event: "frame <payload hex>", "long <length> @<next header>",
// "crc <footer ok><crc ok> @<next header> #<index>",
// "footer2 <byte> @<next header> #<index>".
class Harness {
 public:
  explicit Harness(uint32_t mtu, uint32_t capacity = 0)
      : window_(capacity == 0 ? mtu + kSerialFrameOverhead : capacity) {
    parser_.start(window_.data(), static_cast<uint32_t>(window_.size()), mtu);
  }

  std::vector<std::string> feed(const Bytes &input, size_t chunk = 0) {
    std::vector<std::string> events;
    size_t at = 0;
    while (at < input.size()) {
      uint32_t room = 0;
      uint8_t *space = parser_.space(&room);
      EXPECT_GT(room, 0u);
      size_t n = std::min<size_t>(room, input.size() - at);
      if (chunk != 0) n = std::min(n, chunk);
      std::copy_n(input.begin() + static_cast<ptrdiff_t>(at), n, space);
      parser_.commit(static_cast<uint32_t>(n));
      at += n;
      drain(events);
    }
    return events;
  }

  void drain(std::vector<std::string> &events) {
    for (;;) {
      const SerialFrameParser::Event event = parser_.next();
      if (event == SerialFrameParser::Event::kNeedBytes) return;
      if (event == SerialFrameParser::Event::kFrame) {
        events.push_back("frame " + to_hex(parser_.payload(), parser_.payload_length()));
        continue;
      }
      const SerialFrameRejection &r = parser_.rejection();
      const std::string where = " @" + std::to_string(r.next_header) + " #" + std::to_string(r.index);
      switch (r.kind) {
        case SerialFrameRejection::Kind::kTooLong:
          events.push_back("long " + std::to_string(r.length) + where);
          break;
        case SerialFrameRejection::Kind::kFooterOrCrc:
          events.push_back(std::string("crc ") + (r.footer_ok ? "P" : "F") + (r.crc_ok ? "P" : "F") +
                           where);
          break;
        case SerialFrameRejection::Kind::kSecondFooter:
          events.push_back("footer2 " + to_hex(&r.found, 1) + where);
          break;
      }
    }
  }

  const SerialFrameParser &parser() const { return parser_; }

 private:
  Bytes window_;
  SerialFrameParser parser_;
};

TEST(SerialFrame, GoldenFrame) {
  EXPECT_EQ(to_hex(frame(hex("01 02 03")).data(), 11), "FBAD0002613101020304" "52");
  EXPECT_EQ(serial_crc16(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3);
  // The length field holds the length minus one, without wrapping on receipt.
  const Bytes big(8192, 0x5A);
  const Bytes out = frame(big);
  EXPECT_EQ(to_hex(out.data(), 4), "FBAD1FFF");
  EXPECT_EQ(out.size(), 8200u);
}

struct ParseCase {
  const char *name;
  Bytes input;
  std::vector<std::string> events;
};

Bytes good() { return frame(hex("01 02 03")); }
const char *kGood = "frame 010203";

std::vector<ParseCase> parse_cases() {
  const Bytes inner = frame(hex("C0 FF EE"));
  // A candidate of 2 payload bytes whose last one is the 0xFB of a good frame
  // and whose first footer byte is that frame's 0xAD.
  const Bytes ending_on_a_pair = hex("FB AD 00 01 12 34 77") + good();
  // A candidate whose CRC is wrong and whose payload holds a whole good frame.
  Bytes wrapper = hex("FB AD 00 0D 00 00") + inner + hex("99 98 97 04 52");
  return {
      {"Golden", good(), {kGood}},
      {"GarbageWithLoneAndRepeatedSyncBytes", hex("00 FB 11 FB FB 37 AD") + good(), {kGood}},
      {"NoiseSyncPairJustBeforeAFrame", hex("FB AD") + good(),
       {"long 64430 @4 #4", kGood}},
      {"NoiseSyncByteAndPairBeforeAFrame", hex("FB FB AD FB") + good(),
       {"long 64508 @-1 #4", kGood}},
      {"PairAtLastPayloadAndFirstFooterByte", ending_on_a_pair,
       {"crc FF @9 #9", kGood}},
      {"GoodFrameInsideACandidateWithABadCrc", wrapper, {"crc PF @8 #21", "frame C0FFEE"}},
      {"LengthAboveTheMtuIsGivenUpAtOnce", hex("FB AD 00 10 AA") + good(),
       {"long 17 @-1 #4", kGood}},
      {"LengthFieldFFFF", hex("FB AD FF FF") + good(), {"long 65536 @-1 #4", kGood}},
      {"WholeMtuIsTaken", frame(Bytes(16, 0xAD)), {"frame " + to_hex(Bytes(16, 0xAD).data(), 16)}},
      {"OneAboveTheMtu", frame(Bytes(17, 0x11)) + good(), {"long 17 @-1 #4", kGood}},
      {"WrongFirstFooterByte", hex("FB AD 00 02 61 31 01 02 03 05 52") + good(),
       {"crc FP @-1 #10", kGood}},
      {"WrongSecondFooterByte", hex("FB AD 00 02 61 31 01 02 03 04 53") + good(),
       {"footer2 53 @-1 #11", kGood}},
      {"BadCrcFirstFooterRightStill", hex("FB AD 00 02 61 32 01 02 03 04 52") + good(),
       {"crc PF @-1 #10", kGood}},
      {"TwoFramesBackToBack", good() + frame(hex("FB AD")), {kGood, "frame FBAD"}},
      {"DroppedPayloadByte", hex("FB AD 00 02 61 31 01 03 04 52") + good(),
       {"crc FF @-1 #10", kGood}},
  };
}

class SerialFrameTable : public testing::TestWithParam<ParseCase> {};

TEST_P(SerialFrameTable, GivesItsFramesWholeAndByteByByte) {
  const ParseCase &c = GetParam();
  Harness whole(16);
  EXPECT_EQ(whole.feed(c.input), c.events);
  Harness bytes(16, 40);
  EXPECT_EQ(bytes.feed(c.input, 1), c.events);
  Harness pairs(16, 27);
  EXPECT_EQ(pairs.feed(c.input, 2), c.events);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialFrameTable, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(SerialFrame, AFrameSplitOverManyReadsWaitsForItsLastByte) {
  Harness harness(16);
  const Bytes bytes = good();
  std::vector<std::string> events;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    EXPECT_TRUE(harness.feed(Bytes{bytes[i]}).empty()) << "byte " << i;
  }
  EXPECT_EQ(harness.feed(Bytes{bytes.back()}), std::vector<std::string>{kGood});
  EXPECT_EQ(harness.parser().held(), 0u);
}

TEST(SerialFrame, HuntKeepsOnlyATrailingSyncByte) {
  Harness harness(16);
  EXPECT_TRUE(harness.feed(hex("00 11 22 FB")).empty());
  EXPECT_EQ(harness.parser().held(), 1u);
  EXPECT_TRUE(harness.feed(hex("33")).empty());
  EXPECT_EQ(harness.parser().held(), 0u);
}

// Random frames of 1..MTU bytes between noise bursts; some are damaged by a
// dropped or inserted byte or by 1 to 3 flipped bits; all is fed in random
// chunks and followed by MTU + 8 filler bytes, so that a false header whose
// length holds later frames is completed. Every undamaged frame comes out
// once, in order, and nothing else does.
TEST(SerialFrame, PropertyUndamagedFramesComeOutOnceInOrder) {
  constexpr uint32_t kMtu = 300;
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    Bytes stream;
    std::vector<std::string> expected;
    for (int f = 0; f < 150; ++f) {
      const uint32_t burst = below(4) == 0 ? 0 : below(24);
      for (uint32_t k = 0; k < burst; ++k) {
        static constexpr uint8_t kNoise[] = {0xFB, 0xAD, 0x04, 0x52};
        stream.push_back(below(5) < 4 ? kNoise[below(4)] : static_cast<uint8_t>(random()));
      }
      Bytes payload(below(5) == 0 ? kMtu - below(3) : below(kMtu) + 1);
      for (uint8_t &b : payload) b = below(3) == 0 ? 0xFB : static_cast<uint8_t>(random());
      Bytes bytes = frame(payload);
      const uint32_t body = kSerialHeaderBytes + static_cast<uint32_t>(payload.size());
      switch (below(6)) {
        case 0:  // a byte lost behind the first sync byte, in the header or payload
          // (losing the first one is no damage when the noise before ended in 0xFB)
          bytes.erase(bytes.begin() + 1 + below(body - 1));
          break;
        case 1:  // a byte added behind the sync bytes, in the header or payload
          // (a 0xFB added in front of the 0xAD leaves the frame whole)
          bytes.insert(bytes.begin() + 2 + below(body - 2), static_cast<uint8_t>(random()));
          break;
        case 2: {  // 1 to 3 distinct bits flipped anywhere in the frame
          const uint32_t flips = below(3) + 1;
          std::vector<uint32_t> bits;
          while (bits.size() < flips) {
            const uint32_t bit = below(static_cast<uint32_t>(bytes.size()) * 8);
            if (std::find(bits.begin(), bits.end(), bit) == bits.end()) bits.push_back(bit);
          }
          for (uint32_t bit : bits) bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
          break;
        }
        default:
          expected.push_back("frame " + to_hex(payload.data(), payload.size()));
      }
      stream = stream + bytes;
    }
    stream.insert(stream.end(), kMtu + kSerialFrameOverhead, 0x00);

    Harness harness(kMtu, kMtu + kSerialFrameOverhead + below(64));
    std::vector<std::string> frames;
    size_t at = 0;
    while (at < stream.size()) {
      const size_t n = std::min<size_t>(stream.size() - at, below(80) + 1);
      const std::vector<std::string> events =
          harness.feed(Bytes(stream.begin() + static_cast<ptrdiff_t>(at),
                             stream.begin() + static_cast<ptrdiff_t>(at + n)));
      for (const std::string &e : events)
        if (e.rfind("frame ", 0) == 0) frames.push_back(e);
      at += n;
    }
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], expected[i]) << "frame " << i;
  }
}

}  // namespace
