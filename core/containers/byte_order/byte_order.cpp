// Host number representation, byte reversal and a bitwise MSB-first CRC of
// 8, 16, 32 or 64 bits.
#include <cstring>

#include "qor/byte_order.h"

namespace qor_internal {
namespace {

uint32_t detect_byte_order() {
  const uint16_t probe = 1;
  unsigned char first_byte = 0;
  std::memcpy(&first_byte, &probe, 1);
  return first_byte == 1 ? 0u : 1u;
}

uint32_t crc_width_class(uint64_t polynomial) {
  if (polynomial <= 0xFFu) return CRC_WIDTH_8;
  if (polynomial <= 0xFFFFu) return CRC_WIDTH_16;
  if (polynomial <= 0xFFFFFFFFu) return CRC_WIDTH_32;
  return CRC_WIDTH_64;
}

// W is at least 8, so the shift is at most 56 and defined for W = 64 too.
constexpr uint64_t width_mask(unsigned width) { return ~uint64_t{0} >> (64 - width); }

uint64_t crc_bitwise(const unsigned char *data, uint32_t length, uint64_t initial_value,
                     uint64_t polynomial, unsigned width) {
  const uint64_t mask = width_mask(width);
  const uint64_t top_bit = uint64_t{1} << (width - 1);
  polynomial &= mask;
  uint64_t crc = initial_value & mask;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint64_t>(data[i]) << (width - 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & top_bit) ? (crc << 1) ^ polynomial : crc << 1;
    crc &= mask;
  }
  return crc;
}

}  // namespace
}  // namespace qor_internal

extern "C" {

QOR_API NumRepresentation *GetNumRepresentation(NumRepresentation *record) {
  static const uint32_t host_byte_order = qor_internal::detect_byte_order();
  if (record == nullptr) return nullptr;
  record->byte_order = host_byte_order;
  record->int_size = static_cast<uint32_t>(sizeof(int));
  record->reserved[0] = 0;
  record->reserved[1] = 0;
  return record;
}

QOR_API uint16_t endianSwapUS(uint16_t value, uint32_t /*byte_order*/) {
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

QOR_API uint32_t endianSwapUI(uint32_t value, uint32_t /*byte_order*/) {
  return __builtin_bswap32(value);
}

QOR_API uint32_t endianSwapUL(uint32_t value, uint32_t byte_order) {
  return endianSwapUI(value, byte_order);
}

QOR_API uint64_t endianSwapULL(uint64_t value, uint32_t /*byte_order*/) {
  return __builtin_bswap64(value);
}

QOR_API uint64_t computeCRC(const void *data, uint32_t /*reserved*/, uint64_t initial_value,
                            uint64_t polynomial, uint32_t *width_class, uint32_t length) {
  static constexpr unsigned kWidths[] = {8, 16, 32, 64};
  const uint32_t chosen = qor_internal::crc_width_class(polynomial);
  if (width_class != nullptr) *width_class = chosen;
  // Without data there are no bytes to run: the CRC stays the initial value.
  if (data == nullptr) length = 0;
  return qor_internal::crc_bitwise(static_cast<const unsigned char *>(data), length, initial_value,
                                  polynomial, kWidths[chosen]);
}

}  // extern "C"
