/*
 * Works out how messages are cut into fragments for a given MTU and converts fragment headers to
 * and from their wire bytes. The geometry from derive_geometry goes into every other function
 * here, since it fixes the header layout, the payload per fragment and the largest message. A
 * sender builds a header and encodes it; a receiver passes raw bytes to check_fragment, which
 * decodes them and accepts only sizes and offsets the same geometry would produce. No state is
 * kept between calls.
 */
#include "protocols/fragmentation/fragment_format.hpp"

#include "protocols/wire_bytes.hpp"

namespace qor_internal::fragmentation {
namespace {

constexpr uint32_t kShortFormLargestFragment = 0xFF;
constexpr uint32_t kShortFormLargestMessage = 0xFFFF;
constexpr uint32_t kLongFormLargestFragment = 0xFFFF;

}  // namespace

GeometryResult derive_geometry(uint32_t header_size_select, uint32_t mtu_size,
                               uint32_t max_message_size) {
  GeometryResult result;
  Geometry &geometry = result.geometry;
  // Bit 0 is tested first, so a select value of 3 gives the short form.
  if ((header_size_select & 1u) != 0) {
    geometry.header_size = ZU_FRAGMENT_HEADER_SIZE_SHORT;
  } else if ((header_size_select & 2u) != 0) {
    geometry.header_size = ZU_FRAGMENT_HEADER_SIZE_LONG;
  } else {
    result.status = ZU_Status_PORT_ERROR;
    return result;
  }
  // Equality is refused too: the payload must be at least 1, because check_fragment divides by it.
  if (mtu_size <= geometry.header_size) {
    result.status = ZU_Status_INVALID_PARAMETER;
    return result;
  }
  result.payload_before_cap = mtu_size - geometry.header_size;
  result.max_message_size_before_cap = max_message_size;
  const uint32_t largest_fragment =
      geometry.short_form() ? kShortFormLargestFragment : kLongFormLargestFragment;
  // The short form stores the fragment size in one byte, so 992 bytes of room are cut to a payload
  // of 255.
  geometry.payload =
      result.payload_before_cap < largest_fragment ? result.payload_before_cap : largest_fragment;
  geometry.max_message_size = max_message_size;
  if (geometry.short_form() && max_message_size > kShortFormLargestMessage)
    geometry.max_message_size = kShortFormLargestMessage;
  geometry.max_fragments = geometry.fragment_count(geometry.max_message_size);
  return result;
}

fragment_header make_fragment_header(const Geometry &geometry, uint8_t message_id,
                                     uint32_t index, uint32_t message_size) {
  fragment_header header{};
  header.version = ZU_FRAGMENT_VERSION;
  uint32_t flags = geometry.short_form() ? ZU_FRAGMENT_FLAG_SHORT_FORM : ZU_FRAGMENT_FLAG_LONG_FORM;
  if (index == 0) flags |= ZU_FRAGMENT_FLAG_FIRST;
  // The only fragment of a message has index 0 and gets both the first and last flags.
  if (index + 1 >= geometry.fragment_count(message_size)) flags |= ZU_FRAGMENT_FLAG_LAST;
  header.flags = static_cast<uint8_t>(flags);
  header.message_id = message_id;
  header.fragment_size = geometry.fragment_size(message_size, index);
  header.offset = index * geometry.payload;
  header.message_size = message_size;
  return header;
}

void encode_fragment_header(const Geometry &geometry, const fragment_header &header,
                            uint8_t *out) {
  out[0] = header.version;
  out[1] = header.flags;
  out[2] = header.message_id;
  if (geometry.short_form()) {
    out[3] = static_cast<uint8_t>(header.fragment_size);
    store_u16(out + 4, header.offset);
    store_u16(out + 6, header.message_size);
    return;
  }
  // Bytes 3, 6 and 7 carry nothing in the long form; they are zeroed here and skipped when
  // decoding.
  out[3] = 0;
  store_u16(out + 4, header.fragment_size);
  out[6] = 0;
  out[7] = 0;
  store_u32(out + 8, header.offset);
  store_u32(out + 12, header.message_size);
}

fragment_header decode_fragment_header(const Geometry &geometry, const uint8_t *in) {
  fragment_header header{};
  header.version = in[0];
  header.flags = in[1];
  header.message_id = in[2];
  if (geometry.short_form()) {
    header.fragment_size = in[3];
    header.offset = load_u16(in + 4);
    header.message_size = load_u16(in + 6);
  } else {
    header.fragment_size = load_u16(in + 4);
    header.offset = load_u32(in + 8);
    header.message_size = load_u32(in + 12);
  }
  return header;
}

bool check_fragment(const Geometry &geometry, const uint8_t *data, uint32_t data_size,
                    ReceivedFragment *fragment) {
  *fragment = ReceivedFragment{};
  if (data == nullptr || data_size < geometry.header_size) return false;
  const fragment_header header = decode_fragment_header(geometry, data);
  // Stored before the checks, so a refused fragment can still leave its header filled in.
  fragment->header = header;
  if (header.message_size == 0 || header.message_size > geometry.max_message_size) return false;
  // With a payload of 255, offset 510 is index 2, while 500 is refused because it leaves 245.
  if (header.offset >= header.message_size || header.offset % geometry.payload != 0) return false;
  fragment->index = header.offset / geometry.payload;
  fragment->count = geometry.fragment_count(header.message_size);
  if (header.fragment_size != geometry.fragment_size(header.message_size, fragment->index))
    return false;
  // Bytes beyond the fragment's end are tolerated; only a truncated payload is refused.
  return uint64_t{geometry.header_size} + header.fragment_size <= data_size;
}

}  // namespace qor_internal::fragmentation
