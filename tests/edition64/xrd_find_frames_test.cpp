// Receive side of the raw-device codec, part one: finding frames in the
// bytes read from a device, junk and damage included.
#include <gtest/gtest.h>

#include <random>

#include "edition64/xrd_codec_test_support.hpp"
#include "edition64/xrd_definitions.hpp"

namespace {

using namespace xrd_test;

// Describes frames that start with 0xAA and carry their own length. The offset counts from the
// start byte, and without a multiplier the value is the size of the whole frame: with size 1 at
// offset 1, AA 5 1 2 3 is a frame of five bytes.
xrd_frame_definition with_length_field(uint32_t size, uint32_t offset, bool swap,
                                       uint32_t multiplier = 0) {
  xrd_frame_definition d = fixed_layout(0, {0xAA});
  // The helper set the minimum to the frame size of 0. With 1, the start byte alone is enough for
  // the codec to begin looking at a frame.
  d.minimum_length = 1;
  d.length_field_size = size;
  d.length_field_offset = offset;
  d.byte_swap = swap;
  d.length_multiplier = multiplier;
  return d;
}

// Describes frames that start with 0xAA and whose length stands in the definition instead of the
// frame. One or two words are expected, and the first is read without a check, so the list must
// not be empty. Two words combine by the swap flag: {0, 3} unswapped and {5, 0} swapped mean 3 and
// 5 bytes.
xrd_frame_definition with_fixed_length(std::vector<uint32_t> words, bool swap) {
  xrd_frame_definition d = fixed_layout(0, {0xAA});
  d.minimum_length = 1;
  d.fixed_length_byte_count = static_cast<uint32_t>(words.size());
  d.fixed_length_value[0] = words[0];
  if (words.size() > 1) d.fixed_length_value[1] = words[1];
  d.byte_swap = swap;
  return d;
}

// Each form finds two frames that come together behind junk, and leaves a
// frame that is not complete yet for the next pass.
TEST(XrdFindFrames, EachFormFindsFramesThatComeTogether) {
  // The data of each case also holds near misses: start and end byte values inside a frame, a
  // single '<' where two are needed, and a lone carriage return before the real end. None of them
  // may begin or end a frame. The swapped lengths are read high byte first, so 0 7 means seven
  // bytes.
  const struct Case {
    const char *what;
    xrd_frame_definition definition;
    Bytes junk, first, second, partial;
  } cases[] = {
      {"fixed size, no start or end bytes", fixed_layout(4), {}, text("abcd"), text("efgh"),
       text("ij")},
      {"fixed size, one start and one end byte", fixed_layout(4, {0x7E}, {0x0D}), {1, 2, 0x0D},
       {0x7E, 1, 2, 0x0D}, {0x7E, 0x7E, 0x0D, 0x0D}, {0x7E, 9}},
      {"fixed size, two start and two end bytes", fixed_layout(6, {0x7E, 0x7F}, {0x0D, 0x0A}),
       {0x7E, 0x01, 0x7F}, {0x7E, 0x7F, 1, 2, 0x0D, 0x0A}, {0x7E, 0x7F, 0x0D, 0x0A, 0x0D, 0x0A},
       {0x7E}},
      {"length field of 1 byte", with_length_field(1, 1, false), {0x55}, {0xAA, 5, 1, 2, 3},
       {0xAA, 3, 9}, {0xAA}},
      {"length field of 2 bytes", with_length_field(2, 1, false), {}, {0xAA, 6, 0, 1, 2, 3},
       {0xAA, 3, 0}, {0xAA, 200}},
      {"length field of 2 bytes, swapped", with_length_field(2, 2, true), {0x00},
       {0xAA, 0x11, 0, 7, 1, 2, 3}, {0xAA, 0x11, 0, 4}, {0xAA, 0x11, 0}},
      {"length field of 4 bytes", with_length_field(4, 1, false), {},
       {0xAA, 8, 0, 0, 0, 1, 2, 3}, {0xAA, 5, 0, 0, 0}, {0xAA, 9, 0, 0, 0, 1}},
      {"length field of 4 bytes, swapped", with_length_field(4, 1, true), {},
       {0xAA, 0, 0, 0, 6, 1}, {0xAA, 0, 0, 0, 5}, {0xAA, 0, 0}},
      // Last byte at 2p + 1 + m * v: p = 2, m = 2, v = 1 gives 8 bytes.
      {"length field with a multiplier", with_length_field(1, 1, false, 2), {},
       {0xAA, 1, 1, 2, 3, 4, 5, 6}, {0xAA, 0, 1, 2, 3, 4}, {0xAA, 1, 1}},
      {"fixed length of 1 byte", with_fixed_length({4}, false), {1, 2},
       {0xAA, 1, 2, 3}, {0xAA, 4, 5, 6}, {0xAA, 7}},
      {"fixed length of 2 bytes", with_fixed_length({0, 3}, false), {}, {0xAA, 1, 2},
       {0xAA, 0xAA, 0xAA}, {0xAA}},
      {"fixed length of 2 bytes, swapped", with_fixed_length({5, 0}, true), {},
       {0xAA, 1, 2, 3, 4}, {0xAA, 5, 6, 7, 8}, {0xAA, 1, 2, 3}},
      {"text, one end byte", text_layout(',', {'$'}, {'\n'}), text("xy\n"), text("$1,2\n"),
       text("$33,44,55\n"), text("$5,")},
      {"text, two start and two end bytes", text_layout(',', {'<', '<'}, {'\r', '\n'}),
       text("<x\r\n"), text("<<a\rb\r\n"), text("<<\r\n"), text("<<1\r")},
      {"text without start bytes", text_layout(' ', {}, {';'}), {}, text("a b;"), text(";"),
       text("c d")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DefinitionSet set;
    set.define(c.definition);
    // The incomplete frame must come last, because bytes behind it could complete it and change
    // what is found.
    const Bytes stream = joined({c.junk, c.first, c.second, c.partial});
    const FindResult result = find(set.link(), stream);
    // Each set holds a single definition, so each frame must be reported with index 0.
    EXPECT_EQ(result.frames, (std::vector<Found>{{0, c.first}, {0, c.second}}));
    EXPECT_TRUE(result.drops.empty());
    // Junk counts as consumed, but the count stops in front of the incomplete frame, whose bytes
    // the caller has to keep for the next pass.
    EXPECT_EQ(result.consumed, c.junk.size() + c.first.size() + c.second.size());
  }
}

// Damage costs only itself: the bytes that cannot be a frame are dropped and
// the frame behind them is found in the same pass.
TEST(XrdFindFrames, DamageIsDroppedAndTheNextFrameFound) {
  xrd_frame_definition crc8 = fixed_layout(5, {0x7E});
  crc8.crc_size = 1;
  crc8.crc_mode = XRD_CRC_BOTH_WAYS;
  crc8.crc_polynomial = 0x07;
  // The CRC covers the five-byte frame with its last byte, the CRC field, taken as zero. The
  // initial value 0 matches the definition, which leaves that member zeroed.
  const uint8_t good_crc = static_cast<uint8_t>(crc_of({0x7E, 1, 2, 3, 0}, 0, 0x07));
  xrd_frame_definition text_frames = text_layout(',', {'$'}, {'\n'});

  // A drop costs the search one byte where the length is bad. In AA 0 AA 3 7 the first AA is
  // dropped for its length of 0, the 0 is skipped as junk and AA 3 7 is found, which makes five
  // bytes consumed. A wrong end byte also moves the search on, but reports no drop. In the last
  // case 1 and 2 are junk, while 7E is kept because its second start byte may still arrive.
  const struct Case {
    const char *what;
    xrd_frame_definition definition;
    Bytes stream;
    uint32_t max_frame;
    std::vector<Bytes> frames;
    std::vector<uint32_t> drops;
    uint32_t consumed;
  } cases[] = {
      {"end byte out of place", fixed_layout(4, {0x7E}, {0x0D}),
       {0x7E, 1, 0x0D, 9, 0x7E, 3, 4, 0x0D}, 64, {{0x7E, 3, 4, 0x0D}}, {}, 8},
      {"length 0", with_length_field(1, 1, false), {0xAA, 0, 0xAA, 3, 7}, 64, {{0xAA, 3, 7}},
       {XRD_DROP_BAD_LENGTH}, 5},
      {"length shorter than the length field's end", with_length_field(1, 1, false),
       {0xAA, 1, 0xAA, 3, 7}, 64, {{0xAA, 3, 7}}, {XRD_DROP_BAD_LENGTH}, 5},
      {"length beyond the largest frame", with_length_field(1, 1, false),
       {0xAA, 0xFF, 0xAA, 3, 7}, 16, {{0xAA, 3, 7}}, {XRD_DROP_BAD_LENGTH}, 5},
      {"multiplied length beyond 32 bits", with_length_field(4, 1, false, 0xFFFFFFFFu),
       {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 6, 0, 0, 0, 1}, 64, {},
       {XRD_DROP_BAD_LENGTH, XRD_DROP_BAD_LENGTH}, 11},
      {"fixed length of 0", with_fixed_length({0}, false), {0xAA, 0xAA}, 64, {},
       {XRD_DROP_BAD_LENGTH, XRD_DROP_BAD_LENGTH}, 2},
      {"bad CRC drops the frame", crc8,
       {0x7E, 1, 2, 3, static_cast<uint8_t>(good_crc ^ 1), 0x7E, 1, 2, 3, good_crc}, 64,
       {{0x7E, 1, 2, 3, good_crc}}, {XRD_DROP_BAD_CRC}, 10},
      {"text junk without start bytes never stays", text_frames, text("no frame here\n at all"),
       64, {}, {}, 21},
      {"text frame longer than the largest", text_frames, text("$aaaaaaaaaaaaa$1,2\n"), 8,
       {text("$1,2\n")}, {XRD_DROP_BAD_LENGTH}, 19},
      {"two start bytes, the second one not yet read", fixed_layout(4, {0x7E, 0x7F}),
       {1, 2, 0x7E}, 64, {}, {}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DefinitionSet set;
    set.define(c.definition);
    // The largest frame differs by case: a limit of 16 turns a length of 0xFF into a bad one, and
    // a limit of 8 cuts off a text frame whose end byte is too far away.
    const FindResult result = find(set.link(), c.stream, c.max_frame);
    std::vector<Found> frames;
    for (const Bytes &frame : c.frames) frames.push_back({0, frame});
    std::vector<Drop> drops;
    for (uint32_t reason : c.drops) drops.push_back({0, reason});
    EXPECT_EQ(result.frames, frames);
    EXPECT_EQ(result.drops, drops);
    // The count shows whether damaged bytes are left waiting. If they were, the caller would offer
    // the same damage again on the next pass.
    EXPECT_EQ(result.consumed, c.consumed);
  }
}

// Modes 1 and 3 verify the CRC of the whole frame (its CRC field taken as
// zero) against the field read low byte first; modes 2 and 4 do not.
TEST(XrdFindFrames, CrcVerifiedByModeAndWidth) {
  // The initial values include zero and others, so a codec that ignored the definition's initial
  // value would fail.
  const struct Width {
    uint64_t polynomial, initial;
    uint32_t bytes;
  } widths[] = {{0x07, 0x5A, 1},
                {0x1021, 0, 2},
                {0x04C11DB7, 0xFFFFFFFF, 4},
                {0x42F0E1EBA9EA3693ull, 0x1234, 8}};
  for (const Width &width : widths) {
    for (uint32_t mode = 1; mode <= 4; ++mode) {
      SCOPED_TRACE(testing::Message() << "width " << width.bytes << " mode " << mode);
      DefinitionSet set;
      // The frame is A5 1 2 3 followed by the CRC field, so the field begins at byte 4 for each
      // width.
      xrd_frame_definition d = fixed_layout(4 + width.bytes, {0xA5});
      d.crc_size = width.bytes;
      d.crc_mode = mode;
      d.crc_polynomial = width.polynomial;
      d.crc_initial_value = width.initial;
      set.define(d);
      // The field has to be zero while the CRC is computed, and only then is the result copied
      // over it. Computing it over a filled field would give another value.
      Bytes good = joined({{0xA5, 1, 2, 3}, Bytes(width.bytes, 0)});
      const Bytes crc = low_first(crc_of(good, width.initial, width.polynomial), width.bytes);
      std::copy(crc.begin(), crc.end(), good.begin() + 4);
      Bytes bad = good;
      // One flipped bit turns byte 2 from 2 into 0x42. The start byte and the size stay right, so
      // the CRC alone can tell this frame from the good one.
      bad[2] ^= 0x40;
      const FindResult result = find(set.link(), joined({bad, good}));
      const bool verified = mode == XRD_CRC_BOTH_WAYS || mode == XRD_CRC_RECEIVE_ONLY;
      std::vector<Found> frames = {{0, good}};
      // Without verification the damaged frame is reported as well, and it comes first because it
      // stands first in the stream.
      if (!verified) frames.insert(frames.begin(), Found{0, bad});
      EXPECT_EQ(result.frames, frames);
      EXPECT_EQ(result.drops.size(), verified ? 1u : 0u);
      // A frame dropped for its CRC is consumed like a good one, so the count is the same in all
      // four modes.
      EXPECT_EQ(result.consumed, 2 * good.size());
    }
  }
}

// The definitions whose start bytes stand at the front are asked in set
// order: the first that finds a whole frame takes it; one that needs more
// bytes first (its minimum length here) holds the decision until they come.
TEST(XrdFindFrames, TheFirstDefinitionThatFindsAWholeFrameTakesIt) {
  // Definitions 0 and 1 share the start byte 7E and differ in size, so their order in the set
  // decides between them. Definition 2 has a start byte of its own.
  DefinitionSet set;
  set.define(fixed_layout(6, {0x7E}, {0x0D}));
  set.define(fixed_layout(3, {0x7E}, {0x0D}));
  set.define(fixed_layout(3, {0x5B}, {0x5D}));
  xrd_message_definition_set *linked = set.link();

  FindResult result = find(linked, {0x7E, 1, 2, 3, 4, 0x0D});
  EXPECT_EQ(result.frames, (std::vector<Found>{{0, {0x7E, 1, 2, 3, 4, 0x0D}}}));
  result = find(linked, {0x7E, 1, 0x0D, 0x7E});  // the first needs six bytes
  EXPECT_TRUE(result.frames.empty());
  EXPECT_EQ(result.consumed, 0u);
  // With nine bytes the six-byte definition can decide: byte 5 is 3 and not 0D, so it passes and
  // the three-byte one takes 7E 1 0D. The six bytes left, 7E 2 3 4 5 6, fit neither, since byte 5
  // is 6 and byte 2 is 3.
  result = find(linked, {0x7E, 1, 0x0D, 0x7E, 2, 3, 4, 5, 6});
  EXPECT_EQ(result.frames, (std::vector<Found>{{1, {0x7E, 1, 0x0D}}}));
  EXPECT_EQ(result.consumed, 9u);  // the rest is no frame of either
  // The 9 is junk, and 5B 0 5D belongs to definition 2. At 7E six bytes are left and the last is
  // 7, so definition 0 passes and definition 1 takes 7E 1 0D. The 5 6 7 behind it is junk too.
  result = find(linked, {9, 0x5B, 0, 0x5D, 0x7E, 1, 0x0D, 5, 6, 7});
  EXPECT_EQ(result.frames, (std::vector<Found>{{2, {0x5B, 0, 0x5D}}, {1, {0x7E, 1, 0x0D}}}));
  EXPECT_EQ(result.consumed, 10u);
}

TEST(XrdFindFrames, NothingToFindInIsNothingConsumed) {
  DefinitionSet set;
  set.define(fixed_layout(3, {0x7E}));
  const Bytes bytes = {0x7E, 1, 2};
  // The context is null here, so the handler must not be called at all: it would write through
  // that pointer.
  EXPECT_EQ(xrd_find_frames(nullptr, bytes.data(), 3, 64, record_found, nullptr), 0u);
  EXPECT_EQ(xrd_find_frames(set.link(), nullptr, 3, 64, record_found, nullptr), 0u);
  // The definitions pointer is real, because link() ran in the check above. It is the count of 0
  // that leaves nothing to find.
  xrd_message_definition_set empty{0, 64, set.set()->definitions};
  EXPECT_EQ(xrd_find_frames(&empty, bytes.data(), 3, 64, record_found, nullptr), 0u);
  // Without a handler the frames are still consumed.
  EXPECT_EQ(xrd_find_frames(set.set(), bytes.data(), 3, 64, nullptr, nullptr), 3u);
}

// The bytes of a device arrive in any split; frames found pass by pass over
// the bytes that wait are those found in the whole stream at once.
TEST(XrdFindFrames, RandomSplitsFindTheSameFrames) {
  // The three definitions use different start bytes, and neither the junk letters nor the bytes
  // inside the generated frames equal one of them. A frame boundary in the stream is therefore
  // never ambiguous.
  DefinitionSet set;
  set.define(text_layout(',', {'$'}, {'\r', '\n'}, 4));
  set.define(with_length_field(2, 1, true));
  xrd_frame_definition crc16 = fixed_layout(7, {0x7E}, {0x0D});
  crc16.crc_size = 1;
  crc16.crc_mode = XRD_CRC_PAYLOAD_ONLY;
  set.define(crc16);
  xrd_message_definition_set *linked = set.link();

  // The seed is fixed and the numbers are reduced with a plain remainder, so each run sees the
  // same stream and the same splits.
  std::mt19937 random(2024);
  Bytes stream;
  for (int i = 0; i < 300; ++i) {
    switch (random() % 4) {
      case 0: {
        const std::string line = "$" + std::to_string(random() % 1000) + "," +
                                 std::to_string(random() % 7) + "\r\n";
        stream.insert(stream.end(), line.begin(), line.end());
        break;
      }
      case 1: {
        // The extra part is 0 to 19 bytes, which gives frames of 3 to 22 bytes, well below the
        // limit of 64. The length in the frame counts the start byte and the two length bytes as
        // well.
        const uint8_t extra = static_cast<uint8_t>(random() % 20);
        const Bytes frame = joined({{0xAA, 0, static_cast<uint8_t>(3 + extra)}, Bytes(extra, 0x42)});
        stream.insert(stream.end(), frame.begin(), frame.end());
        break;
      }
      case 2: {
        const Bytes frame = {0x7E, 1, 2, 3, 4, 5, 0x0D};
        stream.insert(stream.end(), frame.begin(), frame.end());
        break;
      }
      default:
        stream.push_back(static_cast<uint8_t>('a' + random() % 20));  // junk
    }
  }
  // The stream in one pass is the reference for each split below.
  const FindResult whole = find(linked, stream, 64);
  // Without this check the rounds could agree on finding next to nothing.
  ASSERT_GT(whole.frames.size(), 100u);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FindResult pieces;
    Bytes waiting;
    size_t offset = 0;
    while (offset < stream.size()) {
      // A chunk has 1 to 40 bytes and is cut to what remains, so the loop ends exactly at the end
      // of the stream. Small chunks also split start bytes, length fields and end bytes.
      const size_t chunk = std::min<size_t>(1 + random() % 40, stream.size() - offset);
      waiting.insert(waiting.end(), stream.begin() + offset, stream.begin() + offset + chunk);
      offset += chunk;
      // The same result object is the context of each pass, so frames and drops collect in stream
      // order. Its own consumed member is not set here.
      const uint32_t consumed = xrd_find_frames(linked, waiting.data(),
                                                static_cast<uint32_t>(waiting.size()), 64,
                                                record_found, &pieces);
      // Only the consumed bytes go. The rest stays in front of the next chunk, so an unfinished
      // frame is seen again from its start byte. Keeping consumed bytes would report frames twice,
      // and removing more would lose some.
      waiting.erase(waiting.begin(), waiting.begin() + consumed);
    }
    EXPECT_EQ(pieces.frames, whole.frames);
    EXPECT_EQ(pieces.drops, whole.drops);
    // What has left the waiting bytes over the whole round must equal what the single pass
    // consumed, so both keep the same unfinished tail.
    EXPECT_EQ(stream.size() - waiting.size(), whole.consumed);
  }
}

}  // namespace
