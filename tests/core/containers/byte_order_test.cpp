// Host number representation and byte reversal.
#include <gtest/gtest.h>

#include <cstring>

#include "qor/byte_order.h"

namespace {

uint32_t host_byte_order() {
  const uint32_t probe = 0x01020304u;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 0x04 ? 0u : 1u;
}

TEST(NumRepresentationTest, DescribesTheHostAndClearsReservedWords) {
  NumRepresentation record;
  std::memset(&record, 0xFF, sizeof record);
  EXPECT_EQ(GetNumRepresentation(&record), &record);
  EXPECT_EQ(record.byte_order, host_byte_order());
  EXPECT_EQ(record.int_size, sizeof(int));
  EXPECT_EQ(record.reserved[0], 0u);
  EXPECT_EQ(record.reserved[1], 0u);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(record.byte_order, 0u);
  EXPECT_EQ(record.int_size, 4u);
#endif

  NumRepresentation again{};
  GetNumRepresentation(&again);
  EXPECT_EQ(std::memcmp(&record, &again, sizeof record), 0);
}

TEST(NumRepresentationTest, NullRecordIsRefused) { EXPECT_EQ(GetNumRepresentation(nullptr), nullptr); }

// The flag never changes the result: the bytes are always reversed.
constexpr uint32_t kFlags[] = {0u, 1u, 2u, 0xFFFFFFFFu};

TEST(EndianSwapTest, SixteenBitValuesExchangeTheirBytes) {
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0x1234, 0x3412}, {0x00FF, 0xFF00}, {0x0000, 0x0000}, {0xFFFF, 0xFFFF}, {0x8001, 0x0180}};
  for (uint32_t flag : kFlags) {
    for (auto [value, swapped] : cases) {
      EXPECT_EQ(endianSwapUS(value, flag), swapped) << std::hex << value << " flag " << flag;
      EXPECT_EQ(endianSwapUS(swapped, flag), value);
    }
  }
}

TEST(EndianSwapTest, ThirtyTwoBitValuesReverseFourBytes) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0x12345678u, 0x78563412u},
                                                 {0x000000FFu, 0xFF000000u},
                                                 {0x80000001u, 0x01000080u},
                                                 {0u, 0u},
                                                 {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (uint32_t flag : kFlags) {
    for (auto [value, swapped] : cases) {
      EXPECT_EQ(endianSwapUI(value, flag), swapped) << std::hex << value << " flag " << flag;
      EXPECT_EQ(endianSwapUL(value, flag), swapped) << std::hex << value << " flag " << flag;
      EXPECT_EQ(endianSwapUI(swapped, flag), value);
    }
  }
}

TEST(EndianSwapTest, SixtyFourBitValuesReverseEightBytes) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0x0102030405060708ull, 0x0807060504030201ull},
      {0x00000000000000FFull, 0xFF00000000000000ull},
      {0x8000000000000001ull, 0x0100000000000080ull},
      {0ull, 0ull}};
  for (uint32_t flag : kFlags) {
    for (auto [value, swapped] : cases) {
      EXPECT_EQ(endianSwapULL(value, flag), swapped) << std::hex << value << " flag " << flag;
      EXPECT_EQ(endianSwapULL(swapped, flag), value);
    }
  }
}

}  // namespace
