// The router message header: writing it, its byte order, its message-type
// names, and the check a receiver makes before it trusts one.
#include <bit>
#include <cstdint>

#include "qor/zu_router_protocol.h"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

// Writes router message headers, converts them between byte orders and checks received ones
// against their buffer. A sender fills the fields in its own byte order and then marks that order
// with Set_Endian. A receiver runs Check_Endian first, which swaps the fields if needed, and only
// then asks router_message_header_valid.
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;
constexpr uint8_t kHostEndianFlag = kHostBigEndian ? ZU_Router_Flag_BIG_ENDIAN : 0;

uint16_t swap16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }
// For example 0x12345678 becomes 0x12 | 0x3400 | 0x560000 | 0x78000000 = 0x78563412.
uint32_t swap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

}  // namespace

bool router_message_header_valid(const routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return false;
  const zu_router_message_header_structure &header = buffer->router_header;
  // A foreign flag means the lengths are still unswapped, so they cannot be compared yet.
  if ((header.flags & ZU_Router_Flag_BIG_ENDIAN) != kHostEndianFlag) return false;
  // Also keeps the subtraction below from going under zero.
  if (header.header_length < sizeof header) return false;
  if (buffer->data_size > buffer->capacity) return false;
  // Extra header bytes count as data: a header_length 4 above the struct size with size 100 needs
  // data_size of at least 104. The 64-bit sum cannot wrap.
  const uint64_t announced = uint64_t{header.header_length} - sizeof header + header.size;
  return announced <= buffer->data_size;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// Exported through its declaration in the header.
const char *const ZU_Router_Message_Type_Names[ZU_ROUTER_MESSAGE_TYPE_COUNT] = {
    "ROUTER_PING",
    "ROUTER_PING_RESPONSE",
    "ROUTER_REGISTRATION_QUERY",
    "ROUTER_REGISTRATION_RESPONSE",
    "ROUTER_REGISTRATION_MESSAGE",
    "ROUTER_DISCONNECT_MESSAGE",
    "ROUTER_BINDING_MESSAGE",
    "ROUTER_UNSUPPORTED",
    "ROUTER_LABELED_MESSAGE",
};

QOR_API const char *ZU_Router_Message_Type_Name(uint32_t type) {
  // The type byte comes from peers: never index past the table.
  return type < ZU_ROUTER_MESSAGE_TYPE_COUNT ? ZU_Router_Message_Type_Names[type] : "UNKNOWN";
}

QOR_API void ZU_Router_Set_Message_Header(zu_router_message_header_structure *header,
                                          uint8_t type, uint8_t flags, uint16_t header_length,
                                          uint32_t size) {
  if (header == nullptr) return;
  header->type = type;
  // The byte-order bit is left to Set_Endian, which therefore has to run afterwards.
  header->flags = static_cast<uint8_t>(flags & ~ZU_Router_Flag_BIG_ENDIAN);
  // A length below the struct size is ignored and the old value stays.
  if (header_length >= sizeof *header) header->header_length = header_length;
  header->size = size;
}

// Changes only the flag and swaps nothing.
QOR_API void ZU_Router_Set_Endian(zu_router_message_header_structure *header) {
  if (header == nullptr) return;
  header->flags = static_cast<uint8_t>((header->flags & ~ZU_Router_Flag_BIG_ENDIAN) |
                                       kHostEndianFlag);
}

QOR_API void ZU_Router_Check_Endian(zu_router_message_header_structure *header) {
  if (header == nullptr) return;
  // Swapped only when the writer's byte order differs from this host's.
  if ((header->flags & ZU_Router_Flag_BIG_ENDIAN) != kHostEndianFlag) {
    header->header_length = swap16(header->header_length);
    header->size = swap32(header->size);
  }
  // The flag now names the host's order, so a second call does not swap back.
  header->flags = static_cast<uint8_t>((header->flags & ~ZU_Router_Flag_BIG_ENDIAN) |
                                       kHostEndianFlag);
}

}  // extern "C"
