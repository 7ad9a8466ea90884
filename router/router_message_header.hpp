// Checks on router message headers that arrive from peers, for the layers
// that read them.
#pragma once

#include <cstdint>

#include "qor/zu_router_buffer.h"

namespace qor_internal {

// True when the buffer's router message header can be trusted for reading:
// it is in host byte order (ZU_Router_Check_Endian has run on a header from a
// peer), its header length is at least 8, the buffer's data size is within
// its capacity, and the message bytes it announces (header length - 8 + size)
// lie within the buffer's data. False for a null buffer.
bool router_message_header_valid(const routerProtocolHeaderStructure *buffer);

// The first message byte: router header + header length. Use only on a
// buffer whose header router_message_header_valid accepted.
inline uint8_t *router_message_area(routerProtocolHeaderStructure *buffer) {
  return reinterpret_cast<uint8_t *>(&buffer->router_header) +
         buffer->router_header.header_length;
}

}  // namespace qor_internal
