// The raw-device frame codec. Every length, offset and count in a definition
// or a frame is checked against the buffer it indexes before use, and size
// arithmetic is done in 64 bits, so a definition or a frame that does not
// hold together costs only itself: no field, frame or payload is left.
#include "edition64/raw_device/xrd_codec.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "qor/byte_order.h"

namespace qor_internal {
namespace {

constexpr uint32_t kMaxMarkerBytes = 2;  // start and end bytes
constexpr uint32_t kMaxValueBytes = 8;

uint8_t low_byte(uint32_t word) { return static_cast<uint8_t>(word & 0xFFu); }

uint32_t crc_width_bytes(uint64_t polynomial) {
  if (polynomial <= 0xFFu) return 1;
  if (polynomial <= 0xFFFFu) return 2;
  if (polynomial <= 0xFFFFFFFFu) return 4;
  return 8;
}

// The CRC of `length` bytes chained onto `crc` (the register carries over:
// the CRC has no final XOR).
uint64_t crc_over(uint64_t crc, uint64_t polynomial, const uint8_t *data, uint64_t length) {
  uint32_t width_class = 0;
  return computeCRC(data, 0, crc, polynomial, &width_class, static_cast<uint32_t>(length));
}

uint64_t crc_over_zeros(uint64_t crc, uint64_t polynomial, uint64_t count) {
  static constexpr uint8_t kZeros[64] = {};
  while (count != 0) {
    const uint64_t step = std::min<uint64_t>(count, sizeof kZeros);
    crc = crc_over(crc, polynomial, kZeros, step);
    count -= step;
  }
  return crc;
}

// `count` (at most 8) bytes as one unsigned value: low byte first, or high
// byte first when `swapped`.
uint64_t read_value(const uint8_t *bytes, uint32_t count, bool swapped) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t shift = 8 * (swapped ? count - 1 - i : i);
    value |= static_cast<uint64_t>(bytes[i]) << shift;
  }
  return value;
}

void write_low_first(uint8_t *bytes, uint64_t value, uint32_t count) {
  for (uint32_t i = 0; i < count && i < kMaxValueBytes; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The low `width` bytes of `value` in the other order.
uint64_t swap_bytes(uint64_t value, uint32_t width) {
  uint64_t swapped = 0;
  for (uint32_t i = 0; i < width; ++i)
    swapped |= ((value >> (8 * i)) & 0xFFu) << (8 * (width - 1 - i));
  return swapped;
}

// ---- Walking a definition set ----------------------------------------------

std::span<const xrd_frame_definition> definitions_of(const xrd_message_definition_set *set) {
  if (set == nullptr || set->definitions == nullptr) return {};
  return {set->definitions, set->definition_count};
}

std::span<const xrd_message_group> groups_of(const xrd_frame_definition &definition) {
  if (definition.message_groups == nullptr) return {};
  return {definition.message_groups, definition.message_group_count};
}

std::span<const xrd_message_entry> entries_of(const xrd_message_group &group) {
  if (group.entries == nullptr) return {};
  return {group.entries, group.entry_count};
}

// An entry whose fields cannot be read is no entry.
bool usable(const xrd_message_entry &entry) {
  return entry.field_count == 0 || entry.fields != nullptr;
}

std::span<const xrd_field_definition> fields_of(const xrd_message_entry &entry) {
  if (entry.fields == nullptr) return {};
  return {entry.fields, entry.field_count};
}

bool in_frame(const xrd_field_definition &field) {
  return (field.flags & XRD_FIELD_NOT_IN_FRAME) == 0;
}

// A definition whose marker counts are out of range frames nothing.
bool markers_usable(const xrd_frame_definition &definition) {
  return definition.start_byte_count <= kMaxMarkerBytes &&
         definition.end_byte_count <= kMaxMarkerBytes;
}

void write_markers(uint8_t *at, uint32_t count, uint32_t first, uint32_t second) {
  if (count >= 1) at[0] = low_byte(first);
  if (count >= 2) at[1] = low_byte(second);
}

struct FieldSums {
  uint64_t in_frame = 0;  // the field part of a frame
  uint64_t all = 0;       // the payload
};

FieldSums field_sums(const xrd_message_entry &entry) {
  FieldSums sums;
  for (const xrd_field_definition &field : fields_of(entry)) {
    sums.all += field.size;
    if (in_frame(field)) sums.in_frame += field.size;
  }
  return sums;
}

uint64_t frame_length_for(const xrd_frame_definition &definition, const xrd_message_entry &entry) {
  return uint64_t{definition.start_byte_count} + field_sums(entry).in_frame +
         definition.end_byte_count;
}

// ---- Transmit: counts and group CRCs ----------------------------------------

constexpr uint32_t kGroupB = XRD_FIELD_GROUP_B;
constexpr uint32_t kTowardB = XRD_FIELD_COUNTS_TOWARD_B;

bool counts_toward_a(const xrd_field_definition &field) {
  return in_frame(field) && (field.flags & (kGroupB | kTowardB)) == 0;
}

// Writes `value` at the start byte of the list's field that carries `mark`,
// as many bytes as that field's size, low byte first. A mark on the first
// field of the list has no effect; a field that would leave the frame is
// skipped.
void place_marked_value(std::span<const xrd_field_definition> fields, uint32_t mark,
                        uint64_t value, uint8_t *frame, uint64_t frame_length) {
  for (size_t i = 1; i < fields.size(); ++i) {
    const xrd_field_definition &field = fields[i];
    if ((field.flags & mark) == 0) continue;
    const uint32_t count = std::min(field.size, kMaxValueBytes);
    if (uint64_t{field.start_byte} + count <= frame_length)
      write_low_first(frame + field.start_byte, value, count);
  }
}

// The CRC (from 0) of the frame bytes of the fields `member` selects, in list
// order, with the bytes of the field that receives it (`target`) taken as
// zero.
template <typename Member>
uint64_t group_crc(std::span<const xrd_field_definition> fields, uint32_t start_count,
                   const uint8_t *frame, uint64_t polynomial, uint32_t target, Member member) {
  uint64_t crc = 0;
  uint64_t position = start_count;
  bool started = false;
  for (const xrd_field_definition &field : fields) {
    if (!in_frame(field)) continue;
    if (member(field, started)) {
      started = true;
      crc = (field.flags & target) != 0 ? crc_over_zeros(crc, polynomial, field.size)
                                        : crc_over(crc, polynomial, frame + position, field.size);
    }
    position += field.size;
  }
  return crc;
}

// Counts A and B, then the CRC of group B, then the CRC of group A, each in
// place before the next is computed, so that every CRC covers the bytes that
// are sent.
void write_counts_and_group_crcs(const xrd_frame_definition &definition,
                                 std::span<const xrd_field_definition> fields, uint8_t *frame,
                                 uint64_t frame_length) {
  uint64_t count_a = 0;
  uint64_t count_b = 0;
  for (const xrd_field_definition &field : fields) {
    if (!in_frame(field)) continue;
    if (counts_toward_a(field)) count_a += field.size;
    if ((field.flags & kGroupB) != 0) count_b += field.size;
    if ((field.flags & kTowardB) != 0) count_b += field.size;
  }
  place_marked_value(fields, XRD_FIELD_COUNT_A_TARGET, count_a, frame, frame_length);
  place_marked_value(fields, XRD_FIELD_COUNT_B_TARGET, count_b, frame, frame_length);

  const uint64_t polynomial = definition.crc_polynomial;
  const uint32_t start_count = definition.start_byte_count;
  const uint64_t crc_b = group_crc(fields, start_count, frame, polynomial, XRD_FIELD_CRC_B_TARGET,
                                   [](const xrd_field_definition &field, bool) {
                                     return (field.flags & kGroupB) != 0;
                                   });
  place_marked_value(fields, XRD_FIELD_CRC_B_TARGET, crc_b, frame, frame_length);
  // Group A: the fields outside group B from the first that counts toward
  // count A onward.
  const uint64_t crc_a = group_crc(fields, start_count, frame, polynomial, XRD_FIELD_CRC_A_TARGET,
                                   [](const xrd_field_definition &field, bool started) {
                                     if ((field.flags & kGroupB) != 0) return false;
                                     return started || counts_toward_a(field);
                                   });
  place_marked_value(fields, XRD_FIELD_CRC_A_TARGET, crc_a, frame, frame_length);
}

bool any_field_receives_crc_a(std::span<const xrd_field_definition> fields) {
  return std::any_of(fields.begin(), fields.end(), [](const xrd_field_definition &field) {
    return (field.flags & XRD_FIELD_CRC_A_TARGET) != 0;
  });
}

// ---- Receive: finding frames ------------------------------------------------

enum class Extent { frame, wait, unusable, bad_length };

struct FrameExtent {
  Extent kind;
  uint64_t length = 0;
};

FrameExtent length_checked(uint64_t length, uint64_t header, uint64_t held, uint32_t max_frame) {
  if (length == 0 || length < header || length > max_frame) return {Extent::bad_length};
  if (length > held) return {Extent::wait};
  return {Extent::frame, length};
}

// How long the frame at `at` (its start bytes already matched) is, by the
// definition's length field, fixed length, fixed frame size or end bytes.
FrameExtent frame_extent(const xrd_frame_definition &definition, const uint8_t *at, uint64_t held,
                         uint32_t max_frame) {
  const bool swapped = definition.byte_swap != 0;
  const uint32_t start_count = definition.start_byte_count;
  const uint32_t end_count = definition.end_byte_count;

  if (definition.length_field_size != 0) {
    const uint32_t size = definition.length_field_size;
    if (size > 4) return {Extent::unusable};
    const uint64_t after_field = uint64_t{definition.length_field_offset} + size;
    if (after_field > max_frame) return {Extent::bad_length};
    if (after_field > held) return {Extent::wait};
    const uint64_t value = read_value(at + definition.length_field_offset, size, swapped);
    // With a multiplier m the frame's last byte has index 2p + 1 + m * v, p
    // being the position just after the length field; without one, v - 1.
    const uint64_t multiplier = definition.length_multiplier;
    const uint64_t length = multiplier == 0 ? value : 2 * after_field + 2 + multiplier * value;
    return length_checked(length, std::max<uint64_t>(after_field, start_count), held, max_frame);
  }

  if (definition.fixed_length_byte_count != 0) {
    uint64_t length = 0;
    if (definition.fixed_length_byte_count == 1) {
      length = definition.fixed_length_value[0];
    } else if (definition.fixed_length_byte_count == 2) {
      length = (uint64_t{low_byte(definition.fixed_length_value[0])} << 8) |
               low_byte(definition.fixed_length_value[1]);
      if (swapped) length = swap_bytes(length, 2);
    } else {
      return {Extent::unusable};
    }
    return length_checked(length, start_count, held, max_frame);
  }

  if (definition.fixed_layout != 0) {
    const uint64_t length = definition.frame_size;
    if (length == 0 || length < uint64_t{start_count} + end_count) return {Extent::unusable};
    if (length > max_frame) return {Extent::bad_length};
    if (length > held) return {Extent::wait};
    const uint8_t *end = at + length - end_count;
    if (end_count >= 1 && end[0] != low_byte(definition.end_byte_1)) return {Extent::unusable};
    if (end_count == 2 && end[1] != low_byte(definition.end_byte_2)) return {Extent::unusable};
    return {Extent::frame, length};
  }

  // A text frame ends with its end bytes, no shorter than its minimum length.
  if (end_count == 0) return {Extent::unusable};
  const uint64_t limit = std::min<uint64_t>(held, max_frame);
  uint64_t index = std::max<uint64_t>(start_count, definition.minimum_length > end_count
                                                       ? definition.minimum_length - end_count
                                                       : 0);
  const uint8_t first = low_byte(definition.end_byte_1);
  while (index < limit) {
    const void *found = std::memchr(at + index, first, limit - index);
    if (found == nullptr) break;
    index = static_cast<uint64_t>(static_cast<const uint8_t *>(found) - at);
    if (end_count == 1) return {Extent::frame, index + 1};
    if (index + 1 >= limit) break;
    if (at[index + 1] == low_byte(definition.end_byte_2)) return {Extent::frame, index + 2};
    ++index;
  }
  return held >= max_frame ? FrameExtent{Extent::bad_length} : FrameExtent{Extent::wait};
}

// CRC modes 1 and 3: the CRC of the whole frame, its last CRC-size bytes
// taken as zero, must equal those bytes read low byte first.
bool crc_matches(const xrd_frame_definition &definition, const uint8_t *frame, uint64_t length) {
  const uint32_t mode = definition.crc_mode;
  if (definition.crc_size == 0 || (mode != XRD_CRC_BOTH_WAYS && mode != XRD_CRC_RECEIVE_ONLY))
    return true;
  const uint32_t size = definition.crc_size;
  if (size > kMaxValueBytes || size >= length) return false;
  const uint64_t covered = length - size;
  uint64_t crc = crc_over(definition.crc_initial_value, definition.crc_polynomial, frame, covered);
  crc = crc_over_zeros(crc, definition.crc_polynomial, size);
  return crc == read_value(frame + covered, size, false);
}

enum class StartMatch { yes, no, too_few_bytes };

StartMatch match_start(const xrd_frame_definition &definition, const uint8_t *at, uint64_t held) {
  const uint32_t count = definition.start_byte_count;
  if (count == 0) return StartMatch::yes;
  if (at[0] != low_byte(definition.start_byte_1)) return StartMatch::no;
  if (count == 1) return StartMatch::yes;
  if (held < 2) return StartMatch::too_few_bytes;
  return at[1] == low_byte(definition.start_byte_2) ? StartMatch::yes : StartMatch::no;
}

// ---- Receive: converting a frame --------------------------------------------

bool name_is(const xrd_message_parameter &parameter, std::string_view name) {
  const size_t length = strnlen(parameter.name, sizeof parameter.name);
  return std::string_view(parameter.name, length) == name;
}

const xrd_message_parameter *find_parameter(const xrd_message_entry &entry, std::string_view name) {
  if (entry.parameters == nullptr) return nullptr;
  for (uint32_t i = 0; i < entry.parameter_count; ++i)
    if (name_is(entry.parameters[i], name)) return &entry.parameters[i];
  return nullptr;
}

// Device kinds 13 and 15: the entry's "MSG_ID" stands in the frame at
// "MSG_ID_START_BYTE", "MSG_ID_SIZE" (2, 4 or 8) bytes high byte first. A
// missing parameter or an identifier outside the frame is no match.
bool message_id_matches(const xrd_message_entry &entry, const uint8_t *frame, uint64_t length) {
  const xrd_message_parameter *id = find_parameter(entry, "MSG_ID");
  const xrd_message_parameter *start = find_parameter(entry, "MSG_ID_START_BYTE");
  const xrd_message_parameter *size = find_parameter(entry, "MSG_ID_SIZE");
  if (id == nullptr || start == nullptr || size == nullptr) return false;
  if (size->value != 2 && size->value != 4 && size->value != 8) return false;
  if (uint64_t{start->value} + size->value > length) return false;
  return read_value(frame + start->value, size->value, true) == id->value;
}

struct TextRegion {
  const uint8_t *begin = nullptr;
  const uint8_t *end = nullptr;
};

TextRegion text_region(const xrd_frame_definition &definition, const uint8_t *frame,
                       uint64_t length) {
  const uint64_t begin = std::min<uint64_t>(definition.start_byte_count, length);
  const uint64_t tail = definition.end_byte_count;
  const uint64_t end = length >= begin + tail ? length - tail : begin;
  return {frame + begin, frame + end};
}

uint64_t token_count(const TextRegion &region, uint8_t delimiter) {
  return 1 + static_cast<uint64_t>(std::count(region.begin, region.end, delimiter));
}

const xrd_message_entry *choose_entry(const xrd_frame_definition &definition, const uint8_t *frame,
                                      uint64_t length) {
  const auto groups = groups_of(definition);
  if (groups.empty()) return nullptr;
  const auto entries = entries_of(groups[0]);
  const xrd_message_entry *chosen = nullptr;
  if (definition.fixed_layout == 0) {
    if (!markers_usable(definition)) return nullptr;
    const uint64_t tokens =
        token_count(text_region(definition, frame, length), low_byte(definition.delimiter));
    for (const xrd_message_entry &entry : entries)
      if (usable(entry) && entry.field_count == tokens) chosen = &entry;
    return chosen;
  }
  if (definition.frame_size != length) return nullptr;
  const bool by_message_id = definition.device_kind == 13 || definition.device_kind == 15;
  for (const xrd_message_entry &entry : entries)
    if (usable(entry) && (!by_message_id || message_id_matches(entry, frame, length)))
      chosen = &entry;
  return chosen;
}

// Hands out a text frame's tokens one after another; past the last one,
// empty tokens.
class Tokens {
 public:
  Tokens(TextRegion region, uint8_t delimiter)
      : next_(region.begin), end_(region.end), delimiter_(delimiter) {}

  std::string_view next() {
    if (done_) return {};
    const uint8_t *stop = std::find(next_, end_, delimiter_);
    std::string_view token(reinterpret_cast<const char *>(next_),
                           static_cast<size_t>(stop - next_));
    if (stop == end_)
      done_ = true;
    else
      next_ = stop + 1;
    return token;
  }

 private:
  const uint8_t *next_;
  const uint8_t *end_;
  uint8_t delimiter_;
  bool done_ = false;
};

uint32_t type_width(uint32_t type) {
  switch (type) {
    case XRD_FIELD_U8: return 1;
    case XRD_FIELD_U16: return 2;
    case XRD_FIELD_U32:
    case XRD_FIELD_U32_LONG:
    case XRD_FIELD_FLOAT32: return 4;
    case XRD_FIELD_U64:
    case XRD_FIELD_FLOAT64: return 8;
    default: return 0;  // bytes (7, 8) and unknown types
  }
}

bool is_bytes(uint32_t type) { return type == XRD_FIELD_BYTES || type == XRD_FIELD_BYTES_2; }

std::string_view trimmed(std::string_view token) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = token.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return token.substr(first, token.find_last_not_of(kBlanks) - first + 1);
}

// A token as the value of a numeric type, read without regard to the locale.
// False when it is not wholly a number of that type.
bool token_value(std::string_view token, uint32_t type, uint64_t &value) {
  token = trimmed(token);
  const char *first = token.data();
  const char *last = token.data() + token.size();
  if (token.empty()) return false;
  if (type == XRD_FIELD_FLOAT32 || type == XRD_FIELD_FLOAT64) {
    if (type == XRD_FIELD_FLOAT32) {
      float number = 0;
      const auto [end, error] = std::from_chars(first, last, number);
      if (error != std::errc() || end != last) return false;
      uint32_t bits = 0;
      std::memcpy(&bits, &number, sizeof bits);
      value = bits;
    } else {
      double number = 0;
      const auto [end, error] = std::from_chars(first, last, number);
      if (error != std::errc() || end != last) return false;
      std::memcpy(&value, &number, sizeof value);
    }
    return true;
  }
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(first, last, number, 10);
  if (error != std::errc() || end != last) return false;
  const uint32_t width = type_width(type);
  // A number its type cannot hold leaves the field zero rather than a part of it.
  if (width < 8 && number > (uint64_t{1} << (8 * width)) - 1) return false;
  value = number;
  return true;
}

// The fixed value read as a type of `width` bytes.
uint64_t fixed_value_of(const xrd_field_value &fixed, uint32_t width) {
  switch (width) {
    case 1: return fixed.u8;
    case 2: return fixed.u16;
    case 4: return fixed.u32;
    default: return fixed.u64;
  }
}

uint64_t seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

struct FieldSource {
  const xrd_frame_definition &definition;
  const uint8_t *frame;
  uint64_t length;
};

// Fills one field's `field.size` bytes at `out` (already zero).
void convert_field(const FieldSource &source, const xrd_field_definition &field, Tokens *tokens,
                   uint8_t *out) {
  const bool swapped = source.definition.byte_swap != 0;
  const uint32_t room = field.size;
  // A field in the frame takes its token, whatever its value comes from.
  std::string_view token;
  const bool from_frame = in_frame(field);
  if (from_frame && tokens != nullptr) token = tokens->next();
  if (field.size == 0) return;

  if ((field.flags & XRD_FIELD_FIXED_VALUE) != 0) {
    if (field.type == XRD_FIELD_U64 && (field.flags & XRD_FIELD_CURRENT_TIME) != 0) {
      write_low_first(out, seconds_now(), std::min(room, 8u));
      return;
    }
    if (is_bytes(field.type)) {
      std::memcpy(out, field.fixed_value.bytes, std::min(room, kMaxValueBytes));
      return;
    }
    const uint32_t width = type_width(field.type);
    if (width == 0) return;
    uint64_t value = fixed_value_of(field.fixed_value, width);
    if (swapped) value = swap_bytes(value, width);
    write_low_first(out, value, std::min(room, width));
    return;
  }
  if (!from_frame) return;  // its payload bytes stay as they are

  if (tokens != nullptr) {
    if (is_bytes(field.type)) {
      if (token.size() <= room) std::memcpy(out, token.data(), token.size());
      return;
    }
    uint64_t value = 0;
    const uint32_t width = type_width(field.type);
    if (width != 0 && token_value(token, field.type, value))
      write_low_first(out, value, std::min(room, width));
    return;
  }

  // Fixed layout: the bytes from the start byte up to the end byte; a span
  // that runs backwards or leaves the frame, or holds more than the field's
  // type, leaves the field zero.
  if (field.end_byte < field.start_byte || field.end_byte > source.length) return;
  const uint32_t span = field.end_byte - field.start_byte;
  const uint8_t *bytes = source.frame + field.start_byte;
  if (is_bytes(field.type)) {
    if (span <= room) std::memcpy(out, bytes, span);
    return;
  }
  const uint32_t width = type_width(field.type);
  if (width == 0 || span > width) return;
  write_low_first(out, read_value(bytes, span, swapped), std::min(room, width));
}

}  // namespace

uint32_t xrd_largest_frame(const xrd_message_definition_set &set) {
  uint64_t largest = 1;
  for (const xrd_frame_definition &definition : definitions_of(&set))
    for (const xrd_message_group &group : groups_of(definition))
      for (const xrd_message_entry &entry : entries_of(group))
        if (usable(entry)) largest = std::max(largest, frame_length_for(definition, entry));
  return static_cast<uint32_t>(std::min<uint64_t>(largest, std::numeric_limits<uint32_t>::max()));
}

void xrd_store_crc_width_classes(const xrd_message_definition_set &set) {
  if (set.definitions == nullptr) return;
  for (uint32_t index = 0; index < set.definition_count; ++index) {
    xrd_frame_definition &definition = set.definitions[index];
    uint32_t width_class = 0;
    computeCRC(nullptr, 0, 0, definition.crc_polynomial, &width_class, 0);
    // Written only where it differs, so a set the application keeps in
    // read-only memory with the right classes stays untouched.
    if (definition.crc_width_class != width_class) definition.crc_width_class = width_class;
  }
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

int xrd_build_frame(const xrd_message_definition_set *set, uint32_t label, const uint8_t *payload,
                    uint32_t length, uint8_t *frame, uint32_t size, uint32_t *frame_length) {
  if (frame_length != nullptr) *frame_length = 0;
  const xrd_frame_definition *definition = nullptr;
  const xrd_message_entry *entry = nullptr;
  for (const xrd_frame_definition &candidate : definitions_of(set)) {
    for (const xrd_message_group &group : groups_of(candidate)) {
      for (const xrd_message_entry &each : entries_of(group)) {
        if (each.label == label) {
          definition = &candidate;
          entry = &each;
          break;
        }
      }
      if (entry != nullptr) break;
    }
    if (entry != nullptr) break;
  }
  if (entry == nullptr || !usable(*entry) || !markers_usable(*definition)) return 1;

  const auto fields = fields_of(*entry);
  const FieldSums sums = field_sums(*entry);
  // A definition with a length field takes its frame from the payload just
  // as the field-copy switch does.
  const bool copying = definition->copy_fields != 0 || definition->fixed_length_byte_count != 0 ||
                       definition->length_field_size != 0;
  if (definition->fixed_length_byte_count != 0 && definition->fixed_length_value[0] > sums.in_frame)
    return 1;
  if (copying && (sums.all > length || (sums.all != 0 && payload == nullptr))) return 1;
  const uint32_t start_count = definition->start_byte_count;
  const uint64_t total = start_count + sums.in_frame + definition->end_byte_count;
  if (total > size || frame == nullptr) return 8;

  std::memset(frame, 0, total);
  write_markers(frame, start_count, definition->start_byte_1, definition->start_byte_2);
  if (copying) {
    uint64_t position = start_count;
    uint64_t payload_position = 0;
    for (const xrd_field_definition &field : fields) {
      if (in_frame(field)) {
        std::memcpy(frame + position, payload + payload_position, field.size);
        position += field.size;
      }
      payload_position += field.size;
    }
    write_counts_and_group_crcs(*definition, fields, frame, total);
  }

  const uint32_t mode = definition->crc_mode;
  if (definition->crc_size != 0 && (mode == XRD_CRC_BOTH_WAYS || mode == XRD_CRC_TRANSMIT_ONLY) &&
      !any_field_receives_crc_a(fields)) {
    const uint32_t width = crc_width_bytes(definition->crc_polynomial);
    if (uint64_t{definition->crc_field_offset} + width > total) return 1;
    uint8_t *field = frame + definition->crc_field_offset;
    std::memset(field, 0, width);
    const uint64_t crc =
        crc_over(definition->crc_initial_value, definition->crc_polynomial, frame, sums.in_frame);
    write_low_first(field, crc, width);
  }
  write_markers(frame + start_count + sums.in_frame, definition->end_byte_count,
                definition->end_byte_1, definition->end_byte_2);
  if (frame_length != nullptr) *frame_length = static_cast<uint32_t>(total);
  return 0;
}

uint32_t xrd_find_frames(const xrd_message_definition_set *set, const uint8_t *bytes,
                         uint32_t count, uint32_t max_frame, xrd_frame_handler on_frame,
                         void *context) {
  const auto definitions = definitions_of(set);
  if (bytes == nullptr || definitions.empty()) return 0;
  uint32_t position = 0;
  // At each position the definitions whose start bytes stand there are asked
  // in set order; the first that finds a whole frame takes it. One that needs
  // more bytes (its minimum length, its length field, its end bytes) holds
  // the decision until they come, so the frames found do not depend on how
  // the bytes were split into reads.
  while (position < count) {
    const uint8_t *at = bytes + position;
    const uint64_t held = count - position;
    bool taken = false;
    bool bad_length = false;
    uint32_t bad_length_definition = 0;
    for (uint32_t index = 0; index < definitions.size() && !taken; ++index) {
      const xrd_frame_definition &definition = definitions[index];
      if (!markers_usable(definition)) continue;
      const StartMatch match = match_start(definition, at, held);
      if (match == StartMatch::no) continue;
      const uint64_t minimum = std::min(definition.minimum_length, max_frame);
      if (match == StartMatch::too_few_bytes || minimum > held) return position;
      const FrameExtent extent = frame_extent(definition, at, held, max_frame);
      switch (extent.kind) {
        case Extent::wait:
          return position;
        case Extent::unusable:
          break;
        case Extent::bad_length:
          if (!bad_length) bad_length_definition = index;
          bad_length = true;
          break;
        case Extent::frame: {
          const auto length = static_cast<uint32_t>(extent.length);
          if (on_frame != nullptr) {
            if (crc_matches(definition, at, length))
              on_frame(context, index, at, length);
            else
              on_frame(context, index, nullptr, XRD_DROP_BAD_CRC);
          }
          position += length;
          taken = true;
          break;
        }
      }
    }
    if (taken) continue;
    // Junk, or bytes that only looked like the start of a frame: resynchronise
    // one byte on.
    if (bad_length && on_frame != nullptr)
      on_frame(context, bad_length_definition, nullptr, XRD_DROP_BAD_LENGTH);
    ++position;
  }
  return position;
}

int xrd_frame_to_payload(const xrd_message_definition_set *set, uint32_t definition,
                         const uint8_t *frame, uint32_t length, uint8_t *payload, uint32_t size,
                         uint32_t *payload_length, uint32_t *label, uint32_t *domain) {
  if (payload_length != nullptr) *payload_length = 0;
  const auto definitions = definitions_of(set);
  if (frame == nullptr || definition >= definitions.size()) return -1;
  const xrd_frame_definition *chosen_definition = nullptr;
  const xrd_message_entry *entry = nullptr;
  for (size_t index = definition; index < definitions.size() && entry == nullptr; ++index) {
    entry = choose_entry(definitions[index], frame, length);
    chosen_definition = &definitions[index];
  }
  if (entry == nullptr) return -1;

  const uint64_t total = field_sums(*entry).all;
  if (label != nullptr) *label = entry->label;
  if (domain != nullptr) *domain = entry->domain;
  if (total > size || (total != 0 && payload == nullptr)) {
    if (payload_length != nullptr)
      *payload_length = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    return 8;
  }
  if (total == 0) return 0;
  std::memset(payload, 0, total);

  const FieldSource source{*chosen_definition, frame, length};
  const bool text = chosen_definition->fixed_layout == 0;
  Tokens tokens(text_region(*chosen_definition, frame, length),
                low_byte(chosen_definition->delimiter));
  // Fields in the order of their numbers, each its size at the running
  // payload position.
  const auto fields = fields_of(*entry);
  uint64_t offset = 0;
  for (uint32_t number = 0; number < fields.size(); ++number) {
    for (const xrd_field_definition &field : fields) {
      if (field.number != number) continue;
      convert_field(source, field, text ? &tokens : nullptr, payload + offset);
      offset += field.size;
    }
  }

  const uint32_t mode = chosen_definition->crc_mode;
  const uint32_t crc_size = chosen_definition->crc_size;
  if (crc_size != 0 && crc_size <= kMaxValueBytes && crc_size <= total &&
      (mode == XRD_CRC_BOTH_WAYS || mode == XRD_CRC_RECEIVE_ONLY || mode == XRD_CRC_PAYLOAD_ONLY)) {
    const uint64_t covered = total - crc_size;
    const uint64_t crc = crc_over(chosen_definition->crc_initial_value,
                                  chosen_definition->crc_polynomial, payload, covered);
    write_low_first(payload + covered, crc, crc_size);
  }
  if (payload_length != nullptr) *payload_length = static_cast<uint32_t>(total);
  return 0;
}

}  // extern "C"
