// Receive side of the raw-device codec, part two: a frame becomes the
// payload of the entry that matches it, every field its size at its offset.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>

#include "edition64/xrd_codec_test_support.hpp"
#include "edition64/xrd_definitions.hpp"

namespace {

using namespace xrd_test;

// One field from the frame's bytes `span` (at position 1, behind a start
// byte), with a one-byte marker field before and after it so that a field
// that spilt over would show.
TEST(XrdFrameToPayload, FixedLayoutFieldTypesWithAndWithoutByteSwap) {
  // The span holds the bytes in the frame and the value holds the bytes expected in the payload.
  // They differ in length where the field is wider or narrower than its span: 12 34 swapped into
  // four bytes gives 34 12 0 0.
  const struct Case {
    const char *what;
    uint32_t type, size;
    Bytes span;
    bool swap;
    Bytes value;
  } cases[] = {
      {"u8", XRD_FIELD_U8, 1, {0x12}, true, {0x12}},
      {"u16", XRD_FIELD_U16, 2, {0x12, 0x34}, false, {0x12, 0x34}},
      {"u16 swapped: 0x1234 stored low byte first", XRD_FIELD_U16, 2, {0x12, 0x34}, true,
       {0x34, 0x12}},
      {"u32 swapped", XRD_FIELD_U32, 4, {1, 2, 3, 4}, true, {4, 3, 2, 1}},
      {"u32 (long) swapped", XRD_FIELD_U32_LONG, 4, {1, 2, 3, 4}, true, {4, 3, 2, 1}},
      {"u64", XRD_FIELD_U64, 8, {1, 2, 3, 4, 5, 6, 7, 8}, false, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"u64 swapped", XRD_FIELD_U64, 8, {1, 2, 3, 4, 5, 6, 7, 8}, true, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"float swapped", XRD_FIELD_FLOAT32, 4, {0x3F, 0xC0, 0, 0}, true, {0, 0, 0xC0, 0x3F}},
      {"double swapped", XRD_FIELD_FLOAT64, 8, {0x40, 9, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, true,
       {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 9, 0x40}},
      {"bytes", XRD_FIELD_BYTES, 4, text("abc"), true, {'a', 'b', 'c', 0}},
      {"bytes, type 8", XRD_FIELD_BYTES_2, 3, text("xyz"), false, text("xyz")},
      {"two frame bytes into a u32, swapped", XRD_FIELD_U32, 4, {0x12, 0x34}, true,
       {0x34, 0x12, 0, 0}},
      {"u16 into a field of one byte", XRD_FIELD_U16, 1, {0x12, 0x34}, false, {0x12}},
      {"u16 into a field of four bytes", XRD_FIELD_U16, 4, {0x12, 0x34}, true, {0x34, 0x12, 0, 0}},
      // Frame bytes beyond what the type holds leave the field zero.
      {"three bytes for a u16", XRD_FIELD_U16, 2, {1, 2, 3}, false, {0, 0}},
      {"five bytes for a field of four", XRD_FIELD_BYTES, 4, {1, 2, 3, 4, 5}, false, {0, 0, 0, 0}},
      {"unknown type", 9, 2, {1, 2}, false, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // End positions are exclusive. A span of four bytes runs from 1 to 5, the marker behind it
    // lies at 5, and the frame has six bytes.
    const uint32_t end = 1 + static_cast<uint32_t>(c.span.size());
    DefinitionSet set;
    xrd_frame_definition d = fixed_layout(end + 1, {0x7E});
    d.byte_swap = c.swap;
    set.define(d);
    // The first marker copies the start byte 7E and the last one copies C3. If the tested field
    // wrote too much or took the wrong room in the payload, one of them would change or move.
    set.entry(77, 3,
              {field(0, XRD_FIELD_U8, 1, 0, 1), field(1, c.type, c.size, 1, end),
               field(2, XRD_FIELD_U8, 1, end, end + 1)});
    const Converted converted = convert(set.link(), 0, joined({{0x7E}, c.span, {0xC3}}));
    ASSERT_EQ(converted.result, 0);
    EXPECT_EQ(converted.payload, joined({{0x7E}, c.value, {0xC3}}));
    EXPECT_EQ(converted.label, 77u);
    EXPECT_EQ(converted.domain, 3u);
  }
}

// A field's bytes are taken only where they lie inside the frame and run
// forward; anything else leaves the field zero and its neighbours as they are.
TEST(XrdFrameToPayload, FieldSpansOutsideTheFrameLeaveTheFieldZero) {
  // These spans would pass a careless size check. For the wrapping case, 2 minus 0xFFFFFFFF is 3
  // in 32-bit arithmetic, which looks like three bytes that fit a field of eight. The start and
  // the end have to be checked against each other and against the frame before any subtraction.
  const struct Case {
    const char *what;
    uint32_t type, size, start, end;
  } cases[] = {
      {"end before start", XRD_FIELD_BYTES, 4, 3, 1},
      {"end past the frame", XRD_FIELD_BYTES, 4, 2, 7},
      {"start and end far past the frame", XRD_FIELD_U32, 4, 0xFFFFFFF0u, 0xFFFFFFFFu},
      {"span wrapping round", XRD_FIELD_U64, 8, 0xFFFFFFFFu, 2},
      {"huge bytes field", XRD_FIELD_BYTES, 64, 0, 0xFFFFFFFFu},
  };
  const Bytes frame = {0x7E, 1, 2, 3, 4, 5};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DefinitionSet set;
    set.define(fixed_layout(6, {0x7E}));
    // The two markers take frame bytes 1 and 5, which hold the values 1 and 5.
    set.entry(1, 0,
              {field(0, XRD_FIELD_U8, 1, 1, 2), field(1, c.type, c.size, c.start, c.end),
               field(2, XRD_FIELD_U8, 1, 5, 6)});
    const Converted converted = convert(set.link(), 0, frame);
    // A bad span does not fail the conversion. The frame still gives a payload of full size.
    ASSERT_EQ(converted.result, 0);
    // The zeroed field keeps its full size, so the marker behind it stays at its offset.
    EXPECT_EQ(converted.payload, joined({{1}, Bytes(c.size, 0), {5}}));
  }
}

TEST(XrdFrameToPayload, FieldsTakeTheirPlacesInTheOrderOfTheirNumbers) {
  DefinitionSet set;
  set.define(fixed_layout(4));
  // The fields are listed as 2, 0, 1, 3 but are laid out by number: field 0 gives A, field 1 gives
  // A B, field 2 gives C and field 3 gives D. Spans may overlap, as frame byte 0 is used twice.
  set.entry(1, 0,
            {field(2, XRD_FIELD_U8, 1, 2, 3), field(0, XRD_FIELD_U8, 1, 0, 1),
             field(1, XRD_FIELD_U16, 2, 0, 2), field(3, XRD_FIELD_U8, 1, 3, 4)});
  EXPECT_EQ(convert(set.link(), 0, {0xA, 0xB, 0xC, 0xD}).payload,
            (Bytes{0xA, 0xA, 0xB, 0xC, 0xD}));

  // Numbers that repeat or lie beyond the count stay inside the payload.
  DefinitionSet odd;
  odd.define(fixed_layout(4));
  // The payload has room for all three sizes, six bytes. The two fields numbered 0 stand one
  // behind the other in list order, and the field numbered 9 leaves its two bytes zero.
  odd.entry(1, 0,
            {field(0, XRD_FIELD_BYTES, 2, 0, 2), field(0, XRD_FIELD_BYTES, 2, 2, 4),
             field(9, XRD_FIELD_BYTES, 2, 0, 2)});
  EXPECT_EQ(convert(odd.link(), 0, {1, 2, 3, 4}).payload, (Bytes{1, 2, 3, 4, 0, 0}));
}

TEST(XrdFrameToPayload, FixedValuesAndTheCurrentTime) {
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    DefinitionSet set;
    xrd_frame_definition d = fixed_layout(3);
    d.byte_swap = swap;
    set.define(d);
    // Each field has a different source, and together they take 2 + 8 + 3 + 1 + 1 = 15 bytes.
    // Field 0 has a span over FF FF, yet its fixed value is used. Field 1 has both flags, and the
    // time goes before the fixed value. Field 3 is not in the frame and has no fixed value, so it
    // is zero. Field 4 is an ordinary field from frame byte 2.
    set.entry(1, 0,
              {field(0, XRD_FIELD_U16, 2, 0, 2, XRD_FIELD_FIXED_VALUE, 0xBEEF),
               field(1, XRD_FIELD_U64, 8, 0, 3, XRD_FIELD_FIXED_VALUE | XRD_FIELD_CURRENT_TIME),
               field(2, XRD_FIELD_BYTES, 3, 0, 0, XRD_FIELD_NOT_IN_FRAME | XRD_FIELD_FIXED_VALUE,
                     0x636261),
               field(3, XRD_FIELD_U8, 1, 0, 0, XRD_FIELD_NOT_IN_FRAME),
               field(4, XRD_FIELD_U8, 1, 2, 3)});
    const auto seconds = [] {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    };
    // The clock is read on both sides of the conversion, because the second may change in between
    // and an exact comparison would then fail.
    const uint64_t before = seconds();
    const Converted converted = convert(set.link(), 0, {0xFF, 0xFF, 0x5A});
    const uint64_t after = seconds();
    ASSERT_EQ(converted.result, 0);
    // The checks below read up to byte 14, so the test has to stop here if the payload is shorter.
    ASSERT_EQ(converted.payload.size(), 15u);
    // The fixed value is swapped with the frame's values; the time is the host's.
    EXPECT_EQ(Bytes(converted.payload.begin(), converted.payload.begin() + 2),
              swap ? (Bytes{0xBE, 0xEF}) : (Bytes{0xEF, 0xBE}));
    uint64_t time = 0;
    // Reads payload bytes 9 down to 2, so the byte at the lowest position ends up as the lowest of
    // the value. The same reading holds with and without the swap.
    for (int i = 7; i >= 0; --i) time = (time << 8) | converted.payload[2 + i];
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // The fixed value 0x636261 of the bytes field comes out as a, b, c, lowest byte first, in both
    // rounds: the swap does not touch a bytes field.
    EXPECT_EQ(Bytes(converted.payload.begin() + 10, converted.payload.end()),
              (Bytes{'a', 'b', 'c', 0, 0x5A}));
  }
}

TEST(XrdFrameToPayload, TextTokensByType) {
  // The expected bytes are the bit pattern of the number, lowest byte first: 1.5f has the bits
  // 3FC00000 and becomes 0 0 C0 3F.
  const auto float_bits = [](float value) { return low_first(std::bit_cast<uint32_t>(value), 4); };
  const auto double_bits = [](double value) { return low_first(std::bit_cast<uint64_t>(value), 8); };
  // A token that is no number, or is too large for its type, gives zero and not a cut-off value:
  // 256 for one byte is 0 here, just as 65536 for two bytes is. A bytes token longer than its
  // field also leaves the field zero instead of being shortened.
  const struct Case {
    const char *what;
    uint32_t type, size;
    std::string token;
    Bytes value;
  } cases[] = {
      {"u8 number", XRD_FIELD_U8, 1, "200", {200}},
      {"u8 beyond its type", XRD_FIELD_U8, 1, "256", {0}},
      {"u16 number", XRD_FIELD_U16, 2, "65535", {0xFF, 0xFF}},
      {"u16 beyond its type", XRD_FIELD_U16, 2, "65536", {0, 0}},
      {"u32 number with blanks", XRD_FIELD_U32, 4, " 305419896\r", {0x78, 0x56, 0x34, 0x12}},
      {"u32 negative", XRD_FIELD_U32, 4, "-1", {0, 0, 0, 0}},
      {"u32 with trailing text", XRD_FIELD_U32, 4, "12ab", {0, 0, 0, 0}},
      {"u32 (long) beyond its type", XRD_FIELD_U32_LONG, 4, "4294967296", {0, 0, 0, 0}},
      {"u64 largest", XRD_FIELD_U64, 8, "18446744073709551615", Bytes(8, 0xFF)},
      {"u64 beyond its type", XRD_FIELD_U64, 8, "18446744073709551616", Bytes(8, 0)},
      {"empty token", XRD_FIELD_U16, 2, "", {0, 0}},
      {"float", XRD_FIELD_FLOAT32, 4, "1.5", float_bits(1.5f)},
      {"float with a comma is no number", XRD_FIELD_FLOAT32, 4, "1;5", {0, 0, 0, 0}},
      {"double", XRD_FIELD_FLOAT64, 8, "-2.25e3", double_bits(-2250.0)},
      {"bytes", XRD_FIELD_BYTES, 4, "ab", {'a', 'b', 0, 0}},
      {"bytes longer than the field", XRD_FIELD_BYTES, 2, "abc", {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DefinitionSet set;
    xrd_frame_definition d = text_layout(',', {'$'}, {'\n'});
    d.byte_swap = 1;  // a decimal token has no byte order
    set.define(d);
    set.entry(8, 2,
              {field(0, XRD_FIELD_U8, 1), field(1, c.type, c.size), field(2, XRD_FIELD_U8, 1)});
    // The token stands between the markers 7 and 9. An empty token gives "$7,,9", which still
    // counts as three tokens for the three fields. A token in the table must not contain a comma,
    // since that would raise the count to four and no entry would match.
    const Converted converted = convert(set.link(), 0, text("$7," + c.token + ",9\n"));
    ASSERT_EQ(converted.result, 0);
    EXPECT_EQ(converted.payload, joined({{7}, c.value, {9}}));
    EXPECT_EQ(converted.label, 8u);
  }
}

// Tokens lie between the start and the end bytes; their count (delimiters
// plus one) picks the last entry of the first group with that many fields.
TEST(XrdFrameToPayload, TheTokenCountPicksTheEntry) {
  DefinitionSet set;
  set.define(text_layout(',', {'<', '<'}, {'\r', '\n'}));
  // The fields need no start or end positions, because in a text frame field i takes token i.
  const auto u8_fields = [](uint32_t count) {
    std::vector<xrd_field_definition> fields;
    for (uint32_t i = 0; i < count; ++i) fields.push_back(field(i, XRD_FIELD_U8, 1));
    return fields;
  };
  set.entry(0, 2, 0, u8_fields(2));
  set.entry(0, 4, 0, u8_fields(4));
  // This entry has as many fields as the one before it, so the label shows which of the two was
  // picked.
  set.entry(0, 44, 0, u8_fields(4));
  set.entry(0, 5, 0, u8_fields(5), {}, 1);  // second group: not read on receive
  xrd_message_definition_set *linked = set.link();

  Converted converted = convert(linked, 0, text("<<1,2,3,4\r\n"));
  EXPECT_EQ(converted.label, 44u);
  EXPECT_EQ(converted.payload, (Bytes{1, 2, 3, 4}));
  // Three entries follow or share the group, but only the one with two fields fits two tokens.
  EXPECT_EQ(convert(linked, 0, text("<<1,2\r\n")).label, 2u);
  // Five tokens fit only the entry in the second group, so the conversion fails and does not fall
  // back to another entry.
  EXPECT_EQ(convert(linked, 0, text("<<1,2,3,4,5\r\n")).result, -1);
  // A field of size 0 takes its token and writes nothing.
  DefinitionSet skip;
  skip.define(text_layout(',', {'$'}, {'\n'}));
  // The middle token 2 is used up by the field of size 0. If it were not, the last field would get
  // 2 instead of 3.
  skip.entry(1, 0, {field(0, XRD_FIELD_U8, 1), field(1, XRD_FIELD_U8, 0), field(2, XRD_FIELD_U8, 1)});
  EXPECT_EQ(convert(skip.link(), 0, text("$1,2,3\n")).payload, (Bytes{1, 3}));
}

// Device kinds 13 and 15 tell fixed-layout messages apart by an identifier
// in the frame, high byte first; the last entry that matches is chosen.
TEST(XrdFrameToPayload, MessageIdentifiersPickTheEntryOfKinds13And15) {
  // The three parameters belong together: the value to look for, its first byte in the frame and
  // its width in bytes.
  const auto identified = [](uint32_t id, uint32_t start, uint32_t size) {
    return std::vector<xrd_message_parameter>{parameter("MSG_ID", id),
                                              parameter("MSG_ID_START_BYTE", start),
                                              parameter("MSG_ID_SIZE", size)};
  };
  for (uint32_t kind : {13u, 15u}) {
    SCOPED_TRACE(kind);
    DefinitionSet set;
    xrd_frame_definition d = fixed_layout(10, {0x7E});
    d.device_kind = kind;
    set.define(d);
    // The entries share one field outside bytes 1 to 8, so only the identifiers and the order of
    // the entries can decide.
    const std::vector<xrd_field_definition> one = {field(0, XRD_FIELD_U8, 1, 9, 10)};
    set.entry(1, 0, one, identified(0x0102, 1, 2));
    set.entry(2, 0, one, identified(0x0304, 1, 2));
    set.entry(3, 0, one, identified(0x0102, 1, 2));
    set.entry(4, 0, one, identified(0x01020304, 1, 4));
    set.entry(5, 0, one, identified(0x05060708, 1, 8));  // bytes 1-8 are 0 0 0 0 5 6 7 8
    set.entry(6, 0, one, identified(0x0102, 9, 2));      // outside the frame
    // Entries 6 to 9 cannot be matched: they reach past the frame, have a width of 3, lack the
    // size, or carry a name that only begins like the right one. They stand behind the valid
    // entries on purpose of order: as the last match wins, a wrong match would show as a label
    // above 5.
    set.entry(7, 0, one, identified(0x0102, 1, 3));      // not a width
    set.entry(8, 0, one, {parameter("MSG_ID", 0x0102), parameter("MSG_ID_START_BYTE", 1)});
    set.entry(9, 0, one, {parameter("MSG_ID_X", 0x0102), parameter("MSG_ID_START_BYTE", 1),
                          parameter("MSG_ID_SIZE", 2)});
    xrd_message_definition_set *linked = set.link();
    // Bytes 1 and 2 read as 0x0102, which entries 1 and 3 both ask for, and the later one wins.
    EXPECT_EQ(convert(linked, 0, {0x7E, 1, 2, 0, 0, 0, 0, 0, 0, 0x99}).label, 3u);
    EXPECT_EQ(convert(linked, 0, {0x7E, 3, 4, 0, 0, 0, 0, 0, 0, 0x99}).label, 2u);
    // Entries 1 and 3 match the first two bytes here as well, but entry 4 matches all four and
    // comes later. Position in the list decides, not the width.
    EXPECT_EQ(convert(linked, 0, {0x7E, 1, 2, 3, 4, 0, 0, 0, 0, 0x99}).label, 4u);
    EXPECT_EQ(convert(linked, 0, {0x7E, 0, 0, 0, 0, 5, 6, 7, 8, 0x99}).label, 5u);
    // With these kinds a frame without a known identifier is refused, and the last entry is not
    // used in its place.
    EXPECT_EQ(convert(linked, 0, {0x7E, 9, 9, 0, 0, 0, 0, 0, 0, 0x99}).result, -1);
  }
  // Other kinds do not look at identifiers: the last entry of the first group.
  DefinitionSet plain;
  plain.define(fixed_layout(3));
  // The identifier of this entry does not fit the frame, whose bytes 0 and 1 read as 0x0102, and
  // the choice does not depend on it.
  plain.entry(1, 0, {field(0, XRD_FIELD_U8, 1, 0, 1)}, identified(9, 0, 2));
  plain.entry(2, 0, {field(0, XRD_FIELD_U8, 1, 1, 2)});
  EXPECT_EQ(convert(plain.link(), 0, {1, 2, 3}).label, 2u);
}

TEST(XrdFrameToPayload, DefinitionsFromTheFindingOneOnwardAndResults) {
  // The three definitions differ in frame size, 4, 5 and 6 bytes, and each has one entry, so the
  // label tells which definition was used.
  DefinitionSet set;
  set.define(fixed_layout(4));
  set.entry(1, 0, {field(0, XRD_FIELD_U8, 1, 0, 1)});
  set.define(fixed_layout(5));
  set.entry(2, 0, {field(0, XRD_FIELD_BYTES, 5, 0, 5)});
  set.define(fixed_layout(6));
  set.entry(3, 0, {field(0, XRD_FIELD_U8, 0, 0, 1)});  // no payload bytes
  xrd_message_definition_set *linked = set.link();

  // The search starts at definition 0, passes it because its size is 4, and takes definition 1.
  EXPECT_EQ(convert(linked, 0, {1, 2, 3, 4, 5}).label, 2u);
  EXPECT_EQ(convert(linked, 1, {1, 2, 3, 4, 5}).label, 2u);
  // Definition 0 would fit four bytes, but the search begins at index 1 and does not go back.
  EXPECT_EQ(convert(linked, 1, {1, 2, 3, 4}).result, -1);  // the frame size decides
  EXPECT_EQ(convert(linked, 0, {1, 2, 3, 4}).label, 1u);
  // An index of 3 is one past the last definition and leaves nothing to search.
  EXPECT_EQ(convert(linked, 3, {1, 2, 3, 4}).result, -1);
  // Too small: the size needed and the entry are told.
  const Bytes frame = {1, 2, 3, 4, 5};
  // The domain starts at 7 because the right answer is 0: a call that did not write it would
  // otherwise go unnoticed.
  uint32_t needed = 0, label = 0, domain = 7;
  // With no room at all the call returns 8 and still fills in the size and the entry, so a caller
  // can ask first and then provide the room.
  EXPECT_EQ(xrd_frame_to_payload(linked, 0, frame.data(), 5, nullptr, 0, &needed, &label, &domain),
            8);
  EXPECT_EQ(needed, 5u);
  EXPECT_EQ(label, 2u);
  EXPECT_EQ(domain, 0u);
  // A room of 4 is one byte short of the five needed, and there is no partial success.
  EXPECT_EQ(convert(linked, 0, frame, 4).result, 8);
  // An entry whose fields add up to no bytes is still a match. The result 0 and the label tell it
  // apart from a frame that fits no entry, where the payload is empty too.
  const Converted empty = convert(linked, 0, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(empty.result, 0);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(empty.label, 3u);
  EXPECT_EQ(convert(nullptr, 0, {1, 2, 3, 4}).result, -1);
}

// Modes 1, 3 and 4 recompute the CRC over the payload less its last CRC-size
// bytes into those bytes; mode 2 and sizes that do not fit leave the payload.
TEST(XrdFrameToPayload, CrcRecomputedIntoThePayload) {
  const struct Case {
    uint32_t mode, size;
    uint64_t polynomial;
    bool recomputed;
  } cases[] = {{1, 2, 0x1021, true}, {3, 1, 0x07, true},      {4, 4, 0x04C11DB7, true},
               {2, 2, 0x1021, false}, {4, 8, 0x42F0E1EBA9EA3693ull, false},  // 8 > payload 6
               {1, 9, 0x07, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size);
    DefinitionSet set;
    xrd_frame_definition d = fixed_layout(6);
    d.crc_mode = c.mode;
    d.crc_size = c.size;
    d.crc_polynomial = c.polynomial;
    // The initial value is not zero, so leaving it out of the computation would change the CRC.
    d.crc_initial_value = 0x11;
    set.define(d);
    set.entry(1, 0, {field(0, XRD_FIELD_BYTES, 6, 0, 6)});
    const Bytes frame = {1, 2, 3, 4, 5, 6};
    Bytes expected = frame;
    // The guard also protects the arithmetic: for sizes 8 and 9, stepping back from the end of a
    // six-byte frame would run before its beginning.
    if (c.recomputed) {
      // For a size of 2 the CRC covers 1 2 3 4 and replaces 5 6, low byte first. Here the CRC
      // bytes are left out of the computation, unlike in the check of a received frame, where they
      // count as zeros.
      const Bytes covered(frame.begin(), frame.end() - c.size);
      const Bytes crc = low_first(crc_of(covered, 0x11, c.polynomial), c.size);
      std::copy(crc.begin(), crc.end(), expected.end() - c.size);
    }
    EXPECT_EQ(convert(set.link(), 0, frame).payload, expected);
  }
}

// A fixed-layout message goes out and comes back through the three
// functions as it was.
TEST(XrdFrameToPayload, BuiltFramesAreFoundAndConvertedBack) {
  DefinitionSet set;
  xrd_frame_definition d = fixed_layout(9, {0x7E, 0x7F}, {0x0D});
  d.copy_fields = 1;
  set.define(d);
  // The frame holds the two start bytes, field 0 at 2 to 4, field 2 at 4 to 8 and the end byte at
  // 8, nine bytes in all. Field 1 takes two bytes in the payload only, so the payload has eight
  // bytes and its offsets differ from those in the frame.
  set.entry(0x4444, 9,
            {field(0, XRD_FIELD_U16, 2, 2, 4), field(1, XRD_FIELD_BYTES, 2, 0, 0,
                                                      XRD_FIELD_NOT_IN_FRAME),
             field(2, XRD_FIELD_U32, 4, 4, 8)});
  xrd_message_definition_set *linked = set.link();
  // Bytes 2 and 3 belong to the field that is not in the frame. They have to be zero, because the
  // way back can only give zero for them and any other value would be lost.
  const Bytes payload = {0x34, 0x12, 0, 0, 0x78, 0x56, 0x34, 0x12};
  const Built built = build(linked, 0x4444, payload);
  ASSERT_EQ(built.result, 0);
  EXPECT_EQ(built.frame, (Bytes{0x7E, 0x7F, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x0D}));
  // Two junk bytes and a second copy make sure that the frame is found by its bytes and not by its
  // place in the stream.
  const FindResult found = find(linked, joined({{1, 2}, built.frame, built.frame}));
  // The next step uses the second frame, so the test must stop if there are fewer than two.
  ASSERT_EQ(found.frames.size(), 2u);
  // The definition index reported with the frame is passed on, as it tells the conversion where to
  // begin its search.
  const Converted back = convert(linked, found.frames[1].definition, found.frames[1].frame);
  EXPECT_EQ(back.payload, payload);
  EXPECT_EQ(back.label, 0x4444u);
  EXPECT_EQ(back.domain, 9u);
}

}  // namespace
