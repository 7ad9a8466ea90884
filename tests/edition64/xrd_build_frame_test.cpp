// Transmit side of the raw-device codec: a labeled message's payload becomes
// a device frame (start bytes, fields, counts and CRCs, end bytes).
#include <gtest/gtest.h>

#include "edition64/xrd_codec_test_support.hpp"
#include "edition64/xrd_definitions.hpp"

namespace {

using namespace xrd_test;

// u8, u16, a field not in the frame, two bytes: 5 bytes in the frame, 8 in
// the payload.
std::vector<xrd_field_definition> mixed_fields() {
  return {field(0, XRD_FIELD_U8, 1), field(1, XRD_FIELD_U16, 2),
          field(2, XRD_FIELD_BYTES, 3, 0, 0, XRD_FIELD_NOT_IN_FRAME), field(3, XRD_FIELD_BYTES, 2)};
}
const Bytes kMixedPayload = {0x11, 0x22, 0x33, 0xA0, 0xA1, 0xA2, 0x44, 0x55};

TEST(XrdBuildFrame, StartFieldsAndEndBytesInEachForm) {
  const struct Case {
    Bytes start, end;
    uint32_t copy, fixed_length;
    bool swap;
    Bytes frame;
  } cases[] = {
      {{}, {}, 1, 0, false, {0x11, 0x22, 0x33, 0x44, 0x55}},
      {{0x7E}, {}, 1, 0, false, {0x7E, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {{}, {0x0D}, 1, 0, false, {0x11, 0x22, 0x33, 0x44, 0x55, 0x0D}},
      {{0x7E, 0x7F}, {0x0D, 0x0A}, 1, 0, false,
       {0x7E, 0x7F, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0D, 0x0A}},
      // Transmit never byte-swaps.
      {{0x7E}, {0x0D}, 1, 0, true, {0x7E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0D}},
      // A fixed length copies the fields too.
      {{0x7E}, {0x0D}, 0, 5, false, {0x7E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0D}},
      // Without either, the field part stays zero.
      {{0x7E}, {0x0D}, 0, 0, false, {0x7E, 0, 0, 0, 0, 0, 0x0D}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start.size() << " end " << c.end.size()
                                    << " copy " << c.copy << " fixed " << c.fixed_length);
    DefinitionSet set;
    xrd_frame_definition d = fixed_layout(0, c.start, c.end);
    d.copy_fields = c.copy;
    d.byte_swap = c.swap;
    if (c.fixed_length != 0) {
      d.fixed_length_byte_count = 1;
      d.fixed_length_value[0] = c.fixed_length;
    }
    set.define(d);
    set.entry(5, 1, mixed_fields());
    const Built built = build(set.link(), 5, kMixedPayload);
    EXPECT_EQ(built.result, 0);
    EXPECT_EQ(built.frame, c.frame);
  }
}

TEST(XrdBuildFrame, TheFirstEntryWithTheLabelInSetGroupAndEntryOrderGivesTheFormat) {
  DefinitionSet set;
  set.define(fixed_layout(0, {0xA1}));
  set.record(0).copy_fields = 1;
  set.entry(0, 9, 0, {field(0, XRD_FIELD_U8, 1)});
  set.entry(0, 7, 0, {field(0, XRD_FIELD_U8, 1)}, {}, 1);  // second group
  set.entry(0, 7, 0, {field(0, XRD_FIELD_U16, 2)}, {}, 1);
  set.define(fixed_layout(0, {0xB2}));
  set.record(1).copy_fields = 1;
  set.entry(1, 7, 0, {field(0, XRD_FIELD_U32, 4)});
  set.entry(1, 8, 0, {field(0, XRD_FIELD_U16, 2)});
  xrd_message_definition_set *linked = set.link();
  EXPECT_EQ(build(linked, 7, {1, 2, 3, 4}).frame, (Bytes{0xA1, 1}));
  EXPECT_EQ(build(linked, 8, {1, 2, 3, 4}).frame, (Bytes{0xB2, 1, 2}));
  EXPECT_EQ(build(linked, 9, {1, 2, 3, 4}).frame, (Bytes{0xA1, 1}));
}

TEST(XrdBuildFrame, NoFrameAndTooSmallAreTold) {
  const struct Case {
    const char *what;
    uint32_t label;
    Bytes payload;
    uint32_t room;
    void (*change)(xrd_frame_definition &);
    int result;
  } cases[] = {
      {"no entry has the label", 6, kMixedPayload, 64, [](xrd_frame_definition &) {}, 1},
      {"payload shorter than its fields", 5, {0x11, 0x22, 0x33}, 64,
       [](xrd_frame_definition &) {}, 1},
      {"empty payload", 5, {}, 64, [](xrd_frame_definition &) {}, 1},
      {"fixed length beyond the field part", 5, kMixedPayload, 64,
       [](xrd_frame_definition &d) {
         d.fixed_length_byte_count = 1;
         d.fixed_length_value[0] = 6;
       },
       1},
      {"CRC field outside the frame", 5, kMixedPayload, 64,
       [](xrd_frame_definition &d) {
         d.crc_size = 2;
         d.crc_mode = XRD_CRC_BOTH_WAYS;
         d.crc_polynomial = 0x1021;
         d.crc_field_offset = 6;  // frame of 7 bytes: the field would reach byte 7
       },
       1},
      {"CRC field far outside the frame", 5, kMixedPayload, 64,
       [](xrd_frame_definition &d) {
         d.crc_size = 8;
         d.crc_mode = XRD_CRC_TRANSMIT_ONLY;
         d.crc_polynomial = 0x42F0E1EBA9EA3693ull;
         d.crc_field_offset = 0xFFFFFFFCu;
       },
       1},
      {"three start bytes", 5, kMixedPayload, 64,
       [](xrd_frame_definition &d) { d.start_byte_count = 3; }, 1},
      {"frame buffer one byte short", 5, kMixedPayload, 6, [](xrd_frame_definition &) {}, 8},
      {"frame buffer of the frame's size", 5, kMixedPayload, 7, [](xrd_frame_definition &) {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DefinitionSet set;
    xrd_frame_definition d = fixed_layout(0, {0x7E}, {0x0D});
    d.copy_fields = 1;
    c.change(d);
    set.define(d);
    set.entry(5, 1, mixed_fields());
    const Built built = build(set.link(), c.label, c.payload, c.room);
    EXPECT_EQ(built.result, c.result);
  }
  EXPECT_EQ(build(nullptr, 5, kMixedPayload).result, 1);
  xrd_message_definition_set no_array{1, 64, nullptr};
  EXPECT_EQ(build(&no_array, 5, kMixedPayload).result, 1);
}

// The whole-frame CRC (modes 1 and 2) goes at its offset over as many
// leading frame bytes as the field part holds, the field zeroed first; its
// width follows the polynomial whatever width class the definition holds.
TEST(XrdBuildFrame, FrameCrcByModeAndWidth) {
  const struct Width {
    uint64_t polynomial, initial;
    uint32_t bytes;
  } widths[] = {{0x07, 0, 1},
                {0x1021, 0xFFFF, 2},
                {0x04C11DB7, 0xFFFFFFFF, 4},
                {0x42F0E1EBA9EA3693ull, 0, 8}};
  for (const Width &width : widths) {
    for (uint32_t mode = 1; mode <= 4; ++mode) {
      SCOPED_TRACE(testing::Message() << "width " << width.bytes << " mode " << mode);
      DefinitionSet set;
      xrd_frame_definition d = fixed_layout(0, {0x7E}, {0x0D});
      d.copy_fields = 1;
      d.crc_size = width.bytes;
      d.crc_mode = mode;
      d.crc_polynomial = width.polynomial;
      d.crc_initial_value = width.initial;
      d.crc_width_class = 0;  // stale: the polynomial decides
      d.crc_field_offset = 4;
      set.define(d);
      set.entry(3, 0, {field(0, XRD_FIELD_BYTES, 3), field(1, XRD_FIELD_BYTES, width.bytes)});
      // The payload's bytes where the CRC goes are not zero.
      Bytes payload = {0x31, 0x32, 0x33};
      payload.insert(payload.end(), width.bytes, 0xC5);
      const Built built = build(set.link(), 3, payload);
      ASSERT_EQ(built.result, 0);
      Bytes expected = joined({{0x7E, 0x31, 0x32, 0x33}, Bytes(width.bytes, 0xC5), {0x0D}});
      if (mode <= 2) {
        Bytes covered = joined({{0x7E, 0x31, 0x32, 0x33}, Bytes(width.bytes, 0)});
        covered.resize(3 + width.bytes);  // as many bytes as the field part holds
        const Bytes crc = low_first(crc_of(covered, width.initial, width.polynomial), width.bytes);
        std::copy(crc.begin(), crc.end(), expected.begin() + 4);
      }
      EXPECT_EQ(built.frame, expected);
    }
  }
}

// Count A: in-frame fields outside group B and not counting toward B. Count
// B: group B fields plus fields counting toward B (a field that is both
// counts twice). Group B's CRC runs over its fields; group A's over the rest
// from the first field counting toward A; each from 0, its own field taken
// as zero, and written at its field's start byte.
TEST(XrdBuildFrame, CountsAndGroupCrcs) {
  constexpr uint64_t kPolynomial = 0x1021;
  DefinitionSet set;
  xrd_frame_definition d = fixed_layout(0, {0x7E});
  d.copy_fields = 1;
  d.crc_polynomial = kPolynomial;
  d.crc_initial_value = 0xFFFF;  // the group CRCs start from 0 regardless
  d.crc_size = 2;
  d.crc_mode = XRD_CRC_BOTH_WAYS;  // not used: a field receives CRC A
  set.define(d);
  set.entry(4, 0,
            {
                field(0, XRD_FIELD_U8, 1, 0, 0, XRD_FIELD_COUNTS_TOWARD_B),  // 1: toward B only
                field(1, XRD_FIELD_U8, 1, 2, 0, XRD_FIELD_COUNT_A_TARGET),   // 2: count A
                field(2, XRD_FIELD_U8, 1, 3, 0, XRD_FIELD_COUNT_B_TARGET),   // 3: count B
                field(3, XRD_FIELD_BYTES, 2, 0, 0, XRD_FIELD_GROUP_B),       // 4-5
                field(4, XRD_FIELD_BYTES, 1, 0, 0,
                      XRD_FIELD_GROUP_B | XRD_FIELD_COUNTS_TOWARD_B),          // 6
                field(5, XRD_FIELD_U16, 2, 7, 0,
                      XRD_FIELD_GROUP_B | XRD_FIELD_CRC_B_TARGET),             // 7-8
                field(6, XRD_FIELD_BYTES, 2),                                  // 9-10
                field(7, XRD_FIELD_U16, 2, 11, 0, XRD_FIELD_CRC_A_TARGET),     // 11-12
            });
  const Bytes payload = {0xAA, 0xF1, 0xF2, 0xB1, 0xB2, 0xB3, 0xF3, 0xF4, 0xC1, 0xC2, 0xF5, 0xF6};
  const Built built = build(set.link(), 4, payload);
  ASSERT_EQ(built.result, 0);

  const uint8_t count_a = 1 + 1 + 2 + 2;  // fields 1, 2, 6 and 7
  const uint8_t count_b = 1 + 2 + 1 + 1 + 2;  // field 0; 3, 4 (twice), 5
  const uint64_t crc_b = crc_of({0xB1, 0xB2, 0xB3, 0, 0}, 0, kPolynomial);
  // Group A from field 1 (field 0 counts toward B only): fields 1, 2, 6, 7.
  const uint64_t crc_a = crc_of({count_a, count_b, 0xC1, 0xC2, 0, 0}, 0, kPolynomial);
  const Bytes expected = {0x7E, 0xAA, count_a, count_b, 0xB1, 0xB2, 0xB3,
                          static_cast<uint8_t>(crc_b), static_cast<uint8_t>(crc_b >> 8),
                          0xC1, 0xC2, static_cast<uint8_t>(crc_a), static_cast<uint8_t>(crc_a >> 8)};
  EXPECT_EQ(built.frame, expected);
}

TEST(XrdBuildFrame, MarksOnTheFirstFieldAndOutsideTheFrameWriteNothing) {
  DefinitionSet set;
  xrd_frame_definition d = fixed_layout(0);
  d.copy_fields = 1;
  set.define(d);
  set.entry(1, 0,
            {field(0, XRD_FIELD_U8, 1, 0, 0, XRD_FIELD_COUNT_A_TARGET),
             field(1, XRD_FIELD_U8, 1, 0, 0, 0),
             field(2, XRD_FIELD_U32, 4, 0xFFFFFFFEu, 0, XRD_FIELD_COUNT_B_TARGET | XRD_FIELD_GROUP_B),
             field(3, XRD_FIELD_U16, 2, 7, 0, XRD_FIELD_CRC_B_TARGET)});  // would reach byte 8
  const Built built = build(set.link(), 1, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(built.result, 0);
  EXPECT_EQ(built.frame, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
