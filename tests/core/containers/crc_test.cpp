// Bitwise CRC: published check values, width selection by polynomial, empty
// input, and the width limit of the result.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor/byte_order.h"

namespace {

// Checks computeCRC against a table of four standards, one for each result width, and against
// properties that need no published value. Most tests loop over that table, taking the polynomial
// and width from each row and naming the row in the failure trace. The nine digits are the common
// input; the array also holds a terminating zero, so the calls pass the length 9 instead of its
// size.
const char kDigits[] = "123456789";

// The polynomial is written without its top term, as is usual, so 0x07 stands for a CRC of 8 bits.
// width is the number of result bits, width_class the constant that computeCRC reports for it.
struct Standard {
  const char *name;
  uint64_t polynomial;
  uint64_t initial;
  uint64_t check;
  uint32_t width_class;
  unsigned width;
};

const Standard kStandards[] = {
    {"CRC-8", 0x07, 0, 0xF4, CRC_WIDTH_8, 8},
    {"CRC-16/XMODEM", 0x1021, 0, 0x31C3, CRC_WIDTH_16, 16},
    {"CRC-32/MPEG-2", 0x04C11DB7, 0xFFFFFFFF, 0x0376E6E7, CRC_WIDTH_32, 32},
    {"CRC-64/ECMA-182", 0x42F0E1EBA9EA3693ull, 0, 0x6C40DF5F0B497347ull, CRC_WIDTH_64, 64},
};

// A width of 64 is handled apart because shifting a 64-bit value by 64 is undefined. A width of 16
// gives 0x10000 - 1 = 0xFFFF.
uint64_t mask_of(unsigned width) { return width == 64 ? ~0ull : (1ull << width) - 1; }

TEST(CrcTest, PublishedCheckValuesOfTheNineDigits) {
  for (const Standard &s : kStandards) {
    SCOPED_TRACE(s.name);
    uint32_t width_class = 99;
    EXPECT_EQ(computeCRC(kDigits, 0, s.initial, s.polynomial, &width_class, 9), s.check);
    EXPECT_EQ(width_class, s.width_class);
  }
}

TEST(CrcTest, WidthIsTheSmallestThatHoldsThePolynomial) {
  // The pairs sit on both sides of each boundary: 0xFF still fits 8 bits, 0x100 needs 16. A zero
  // polynomial counts as 8 bits wide.
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0x0, CRC_WIDTH_8},           {0x1, CRC_WIDTH_8},
      {0xFF, CRC_WIDTH_8},          {0x100, CRC_WIDTH_16},
      {0xFFFF, CRC_WIDTH_16},       {0x10000, CRC_WIDTH_32},
      {0xFFFFFFFF, CRC_WIDTH_32},   {0x100000000ull, CRC_WIDTH_64},
      {~0ull, CRC_WIDTH_64},
  };
  for (auto [polynomial, expected] : cases) {
    uint32_t width_class = 99;
    computeCRC(kDigits, 0, 0, polynomial, &width_class, 9);
    EXPECT_EQ(width_class, expected) << std::hex << polynomial;
  }
}

TEST(CrcTest, EmptyInputReturnsTheInitialValueTruncatedToTheWidth) {
  // All sixteen hex digits differ, so the result shows which bits were kept: 0x10 for 8 bits,
  // 0x3210 for 16.
  const uint64_t initial = 0xFEDCBA9876543210ull;
  for (const Standard &s : kStandards) {
    SCOPED_TRACE(s.name);
    uint32_t width_class = 99;
    EXPECT_EQ(computeCRC(kDigits, 0, initial, s.polynomial, &width_class, 0),
              initial & mask_of(s.width));
    EXPECT_EQ(width_class, s.width_class);
    // Without data, any length is no data.
    EXPECT_EQ(computeCRC(nullptr, 0, initial, s.polynomial, &width_class, 9),
              initial & mask_of(s.width));
  }
}

TEST(CrcTest, ResultKeepsNoBitsAboveTheWidth) {
  std::vector<unsigned char> data(257);
  // 37 is odd, so the first 256 bytes take every value once before the last one repeats 11.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
  for (const Standard &s : kStandards) {
    SCOPED_TRACE(s.name);
    // The initial value has all 64 bits set, so for the narrower widths it brings in high bits
    // that must not survive.
    uint64_t crc = computeCRC(data.data(), 0, ~0ull, s.polynomial, nullptr,
                              static_cast<uint32_t>(data.size()));
    EXPECT_EQ(crc & ~mask_of(s.width), 0u);
  }
}

// With a zero initial value and no final XOR, appending the CRC (most
// significant byte first) to the data gives a CRC of zero.
TEST(CrcTest, DataFollowedByItsCrcChecksToZero) {
  for (const Standard &s : kStandards) {
    SCOPED_TRACE(s.name);
    std::vector<unsigned char> data(kDigits, kDigits + 9);
    uint64_t crc = computeCRC(data.data(), 0, 0, s.polynomial, nullptr, 9);
    // For the 16-bit row the CRC is 0x31C3: shift 16 appends 0x31, shift 8 appends 0xC3, and the
    // loop ends at 0. The widths must stay multiples of 8, or the unsigned shift would step past
    // zero and wrap.
    for (unsigned shift = s.width; shift > 0; shift -= 8)
      data.push_back(static_cast<unsigned char>(crc >> (shift - 8)));
    EXPECT_EQ(computeCRC(data.data(), 0, 0, s.polynomial, nullptr,
                         static_cast<uint32_t>(data.size())),
              0u);
  }
}

TEST(CrcTest, ReservedArgumentAndMissingClassPointerChangeNothing) {
  for (const Standard &s : kStandards) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(computeCRC(kDigits, 0xFFFFFFFFu, s.initial, s.polynomial, nullptr, 9), s.check);
  }
}

}  // namespace
