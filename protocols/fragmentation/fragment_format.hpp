// The fragment header and the arithmetic of cutting a message into fragments
// and placing fragments back: pure functions over bytes, shared by the send
// and receive paths of the fragmentation layer, its tests and its fuzz
// target.
#pragma once

#include <cstdint>

#include "qor/zu_protocols.h"
#include "qor/zu_status.h"

namespace qor_internal::fragmentation {

// The sizes both ends of a link derive from the same configuration.
struct Geometry {
  uint32_t header_size = ZU_FRAGMENT_HEADER_SIZE_SHORT;  // 8 or 16
  uint32_t payload = 0;           // message bytes in every fragment but the last
  uint32_t max_message_size = 0;  // MAX_MESSAGE_SIZE, within what the form holds
  uint32_t max_fragments = 0;     // fragments of a message of max_message_size bytes

  bool short_form() const { return header_size == ZU_FRAGMENT_HEADER_SIZE_SHORT; }
  // n / payload, rounded up; 0 for an empty message.
  uint32_t fragment_count(uint32_t message_size) const {
    return static_cast<uint32_t>((uint64_t{message_size} + payload - 1) / payload);
  }
  // The bytes fragment `index` of a message of `message_size` bytes carries.
  uint32_t fragment_size(uint32_t message_size, uint32_t index) const {
    const uint64_t offset = uint64_t{index} * payload;
    if (offset >= message_size) return 0;
    const uint64_t rest = message_size - offset;
    return static_cast<uint32_t>(rest < payload ? rest : payload);
  }
  // Bytes of a router buffer that carries a fragment of the payload size.
  uint32_t largest_fragment_buffer() const { return header_size + payload; }
};

// What derive_geometry made of a configuration.
struct GeometryResult {
  ZU_Status status = ZU_Status_SUCCESS;  // 2: no header form; 5: MTU_SIZE not above the header
  Geometry geometry;
  uint32_t payload_before_cap = 0;           // MTU_SIZE - header size
  uint32_t max_message_size_before_cap = 0;  // MAX_MESSAGE_SIZE as configured
  bool payload_capped() const { return payload_before_cap != geometry.payload; }
  bool max_message_size_capped() const {
    return max_message_size_before_cap != geometry.max_message_size;
  }
};

// Header form from HEADER_SIZE_SELECT (bit 0: 8 bytes, also with bit 1; else
// bit 1: 16 bytes), payload size and largest fragment count. The payload and
// the message size are capped to what the form's fields hold: fragment size
// 255 and message size 65535 in the 8-byte form, fragment size 65535 in the
// 16-byte form.
GeometryResult derive_geometry(uint32_t header_size_select, uint32_t mtu_size,
                               uint32_t max_message_size);

// The header of fragment `index` of a message: version 1, the form's flag,
// first and last flags, the id, its size, offset and the message size.
fragment_header make_fragment_header(const Geometry &geometry, uint8_t message_id,
                                     uint32_t index, uint32_t message_size);
// Writes geometry.header_size big-endian bytes; reserved bytes are 0.
void encode_fragment_header(const Geometry &geometry, const fragment_header &header,
                            uint8_t *out);
// Reads geometry.header_size bytes in this end's own form.
fragment_header decode_fragment_header(const Geometry &geometry, const uint8_t *in);

// A received fragment as the layer checked it.
struct ReceivedFragment {
  fragment_header header{};  // all 0 when the data is shorter than a header
  uint32_t index = 0;        // offset / payload
  uint32_t count = 0;        // fragments of its message
};

// Reads the header of the `data_size` bytes at `data` and says whether the
// fragment can be placed: the data holds the header and the fragment's
// bytes, the message size is 1 .. max_message_size, the offset is a multiple
// of the payload size inside the message, and the fragment size is exactly
// what that place holds (the payload size, or the rest of the message for
// the last fragment). Anything else would let a frame write outside its
// message or leave bytes of it unwritten.
bool check_fragment(const Geometry &geometry, const uint8_t *data, uint32_t data_size,
                    ReceivedFragment *fragment);

}  // namespace qor_internal::fragmentation
