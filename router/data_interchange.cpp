// Payload descriptions: size checks, in-place conversion between data
// formats, and the serialized form.
//
// Every walk is bounded three ways: by the element count (a group, a bit-field
// container or a pass-over record cannot reach past the last record), by the
// bound of a serialized description (every name and number is checked against
// the bytes that remain), and by the payload size (no item is touched unless
// it lies wholly inside the payload). Sizes are summed in 64 bits and capped,
// so a description covering more than 32 bits of bytes is refused instead of
// wrapping to a plausible size.
#include "router/data_interchange_internal.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qor_internal {
namespace {

// Takes the place of the stream size when a serialized description arrives as a bare pointer with
// no length beside it. The checks against the remaining bytes then have no real end to compare
// with, so the name limit and the element count are what bound the reading.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
constexpr uint64_t kSizeCap = uint64_t{1} << 32;  // anything at the cap is too large

// Both inputs are at most kSizeCap here, so the 64-bit sum itself cannot wrap before it is capped.
uint64_t capped_add(uint64_t a, uint64_t b) { return std::min(a + b, kSizeCap); }

// Compares by division before multiplying, so the product is never formed when it would pass the
// cap. 65536 * 65536 is exactly 2^32 and so comes out as kSizeCap, which covered_size refuses;
// 65535 * 65536 stays an ordinary size.
uint64_t capped_multiply(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a >= kSizeCap || b >= kSizeCap || a > kSizeCap / b) return kSizeCap;
  return std::min(a * b, kSizeCap);
}

bool is_end(uint8_t type) { return type == 0 || type >= 127; }
bool is_group(uint8_t type) { return type == 'R' || type == 'r'; }
bool is_pass_next(uint8_t type) { return type == 'P' || type == 'p'; }

// Length of a name at `in` including its NUL, looked for within its 40 bytes
// and what remains; 0 when there is none.
size_t name_length(const uint8_t *in, size_t available) {
  const size_t limit = std::min<size_t>(available, DATA_INTERCHANGE_NAME_SIZE);
  const void *nul = std::memchr(in, 0, limit);
  return nul == nullptr ? 0 : static_cast<size_t>(static_cast<const uint8_t *>(nul) - in) + 1;
}

// kEnd means an end record was met. It passes up through enclosing groups and stops the whole walk
// with success, while kFail makes the caller refuse the description or payload.
enum class Step { kDone, kEnd, kFail };

// ---- measuring ----------------------------------------------------------

// Measures the element at the cursor and everything it owns, moving the
// cursor past them.
Step measure_element(const DescriptionReader &reader, DescriptionReader::Cursor &cursor,
                     uint64_t &bytes, int depth) {
  DescriptionElement element{};
  if (!reader.read(cursor, element)) return Step::kFail;
  bytes = 0;
  if (is_end(element.type)) return Step::kEnd;
  if (is_group(element.type)) {
    // Groups nest by recursion, so this limit bounds the stack a description can use.
    // convert_group applies the same limit.
    if (depth >= kMaxGroupDepth) return Step::kFail;
    const uint32_t group_start = cursor.step;
    uint64_t pass = 0;
    Step result = Step::kDone;
    // A group's size is a number of records, not bytes, and the records of nested groups count
    // towards it. The records are walked once and the sum is multiplied: a group with count 3 and
    // size 2 over a 1 x 4 record and a 2 x 2 record gives 3 * (4 + 4) = 24 bytes. A group reaching
    // past the last record fails in read.
    while (cursor.step - group_start < element.size) {
      uint64_t inner = 0;
      result = measure_element(reader, cursor, inner, depth + 1);
      if (result == Step::kFail) return result;
      pass = capped_add(pass, inner);
      if (result == Step::kEnd) break;
    }
    bytes = capped_multiply(element.count, pass);
    return result;
  }
  if (element.type == 'T') {
    bytes = element.size;  // its field records are measured as elements of their own
    return Step::kDone;
  }
  bytes = capped_multiply(element.count, element.size);
  // The record behind a pass-over record is consumed without adding its bytes. When the pass-over
  // record is the last one there is nothing to consume, and that is not an error.
  if (is_pass_next(element.type) && cursor.step < reader.element_count()) {
    DescriptionElement passed_over{};
    if (!reader.read(cursor, passed_over)) return Step::kFail;
  }
  return Step::kDone;
}

// ---- converting ---------------------------------------------------------

struct Conversion {
  uint8_t *payload;
  uint64_t payload_size;
  // Never exceeds payload_size: the converters compare an item with payload_size - at before
  // moving it, and that subtraction relies on this to not wrap.
  uint64_t at;  // data cursor
  bool swap_bytes;
  bool mirror_bits;
  bool receiver_big_endian;
  bool sender_msb_first;  // the sender's first bit field is the most significant
};

void reverse(uint8_t *item, size_t size) { std::reverse(item, item + size); }

// Builds the number from its most significant byte down, wherever the byte order puts it: bytes 12
// 34 (hex) load as 0x1234 when big-endian and as 0x3412 otherwise.
uint64_t load_container(const uint8_t *at, uint32_t size, bool big_endian) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t index = big_endian ? i : size - 1 - i;
    value = (value << 8) | at[index];
  }
  return value;
}

// Inverse of load_container: writes the least significant byte first, starting from the end of the
// container where the byte order keeps it.
void store_container(uint8_t *at, uint32_t size, bool big_endian, uint64_t value) {
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t index = big_endian ? size - 1 - i : i;
    at[index] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Width 64 occurs when one field fills an 8-byte container, and shifting a 64-bit value by 64 is
// undefined in C++, so that case is answered apart.
uint64_t low_bits(uint32_t width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// An ordinary run of `count` items of `size` bytes.
Step convert_run(const DescriptionElement &element, Conversion &conversion) {
  const uint64_t size = element.size;
  const bool swaps = size == 2 || size == 4 || size == 8;
  if (conversion.swap_bytes && element.count != 0 && size == 0) return Step::kFail;
  // Items of sizes other than 2, 4 and 8 have no byte order to change, so the run is only checked
  // against the payload and stepped over in one move. The product of two 32-bit numbers fits in 64
  // bits.
  if (!conversion.swap_bytes || !swaps) {
    const uint64_t covered = uint64_t{element.count} * size;
    if (covered > conversion.payload_size - conversion.at) return Step::kFail;
    conversion.at += covered;
    return Step::kDone;
  }
  for (uint32_t i = 0; i < element.count; ++i) {
    // Checked per item rather than for the run as a whole, so the items before the one that does
    // not fit have already been reversed when this fails.
    if (size > conversion.payload_size - conversion.at) return Step::kFail;
    reverse(conversion.payload + conversion.at, static_cast<size_t>(size));
    conversion.at += size;
  }
  return Step::kDone;
}

// A bit-field container: bytes reversed when the byte orders differ, fields
// mirrored when the bit orders differ. Fields are taken in record order from
// the end where the sender allocates its first field and put in the same
// order from the other end, so that converting back restores them. The field
// records are read before the container is touched, so a container whose
// fields do not fit stays as it is.
Step convert_bit_fields(const DescriptionReader &reader, DescriptionReader::Cursor &cursor,
                        const DescriptionElement &element, Conversion &conversion) {
  const uint32_t size = element.size;
  if (size > conversion.payload_size - conversion.at) return Step::kFail;
  uint8_t *container = conversion.payload + conversion.at;
  // With equal bit orders the field records are not needed. The cursor is left on them, and
  // convert_element then passes over the 't' records one by one without moving the data cursor.
  if (!conversion.mirror_bits) {
    if (conversion.swap_bytes && (size == 2 || size == 4 || size == 8)) reverse(container, size);
    conversion.at += size;
    return Step::kDone;
  }
  if (size != 1 && size != 2 && size != 4 && size != 8) return Step::kFail;
  const uint32_t bits = size * 8;

  // Each field's distance from the sender's first end becomes its distance
  // from the other end.
  struct Field {
    uint32_t from_first_end;
    uint32_t width;
  };
  // 64 entries suffice: zero-width records are skipped and the widths may add up to at most 64
  // bits, so even one-bit fields cannot overrun the array.
  Field fields[64];
  uint32_t field_count = 0;
  uint64_t from_first_end = 0;
  for (uint32_t i = 0; i < element.count; ++i) {
    DescriptionElement record{};
    if (cursor.step >= reader.element_count() || !reader.read(cursor, record)) return Step::kFail;
    if (record.size == 0) continue;
    // The sum is taken in 64 bits, so a huge 32-bit width cannot wrap round and pass as fitting.
    if (from_first_end + record.size > bits) return Step::kFail;
    fields[field_count++] = Field{static_cast<uint32_t>(from_first_end), record.size};
    from_first_end += record.size;
  }

  // After this the container is in the receiver's byte order whether or not the orders differed,
  // which is why load and store both use receiver_big_endian. The value loaded is then the number
  // the sender had.
  if (conversion.swap_bytes) reverse(container, size);
  const uint64_t value = load_container(container, size, conversion.receiver_big_endian);
  // Starts from zero, so container bits that belong to no field come out as 0.
  uint64_t mirrored = 0;
  for (uint32_t i = 0; i < field_count; ++i) {
    const Field &field = fields[i];
    const uint32_t near_shift = field.from_first_end;                   // from the bottom
    const uint32_t far_shift = bits - field.from_first_end - field.width;  // from the top
    // Example for a 16-bit container from a sender that puts its first field at the top: a first
    // field of width 3 has near_shift 0 and far_shift 16 - 0 - 3 = 13, so it moves from bit 13 to
    // bit 0. A second field of width 5 starts 3 bits in and moves from bit 8 to bit 3. The other
    // direction swaps the two shifts.
    const uint32_t from = conversion.sender_msb_first ? far_shift : near_shift;
    const uint32_t to = conversion.sender_msb_first ? near_shift : far_shift;
    mirrored |= ((value >> from) & low_bits(field.width)) << to;
  }
  store_container(container, size, conversion.receiver_big_endian, mirrored);
  conversion.at += size;
  return Step::kDone;
}

// Declared ahead because convert_group and convert_element call each other.
Step convert_element(const DescriptionReader &reader, DescriptionReader::Cursor &cursor,
                     Conversion &conversion, int depth);

// A repeated group: each pass starts again at the record behind the group
// record and converts records until they add up to the group's size. A pass
// that leaves the data cursor where it was converted nothing, and every later
// pass would do the same, so the passes stop there.
Step convert_group(const DescriptionReader &reader, DescriptionReader::Cursor &cursor,
                   const DescriptionElement &group, Conversion &conversion, int depth) {
  if (depth >= kMaxGroupDepth) return Step::kFail;
  const DescriptionReader::Cursor group_start = cursor;
  if (group.count == 0) {
    // Nothing to convert; the group's records are stepped over.
    while (cursor.step - group_start.step < group.size) {
      // measure_element serves here just to move the cursor. Without it the caller would go on at
      // the group's first record and convert the contents once. A malformed record still fails,
      // and an end record still ends the walk.
      uint64_t ignored = 0;
      const Step result = measure_element(reader, cursor, ignored, depth + 1);
      if (result != Step::kDone) return result;
    }
    return Step::kDone;
  }
  for (uint32_t pass = 0; pass < group.count; ++pass) {
    // Rewinds the records while the data cursor runs on, so the same records describe the next
    // stretch of payload.
    cursor = group_start;
    const uint64_t before = conversion.at;
    while (cursor.step - group_start.step < group.size) {
      const Step result = convert_element(reader, cursor, conversion, depth + 1);
      if (result != Step::kDone) return result;
    }
    // Stopping early leaves the record cursor where a full set of passes would, behind the group's
    // records. It also keeps a group with a huge count and no data from looping for nothing: the
    // remaining passes each move at least one byte, so the payload size bounds their number.
    if (conversion.at == before) break;
  }
  return Step::kDone;
}

// Reads one record and converts what it describes, moving the record cursor and the data cursor
// together. Groups and bit-field containers may consume further records, so callers must go by
// cursor.step rather than count calls.
Step convert_element(const DescriptionReader &reader, DescriptionReader::Cursor &cursor,
                     Conversion &conversion, int depth) {
  DescriptionElement element{};
  if (!reader.read(cursor, element)) return Step::kFail;
  if (is_end(element.type)) return Step::kEnd;
  if (is_group(element.type)) return convert_group(reader, cursor, element, conversion, depth);
  if (element.type == 'T') return convert_bit_fields(reader, cursor, element, conversion);
  // A field record has no bytes of its own; its container has already moved the data cursor over
  // them.
  if (element.type == 't') return Step::kDone;
  const Step result = convert_run(element, conversion);
  // The skipped record is read rather than counted past, because in a stream its length is known
  // only after decoding it. This matches the skip in measure_element.
  if (result == Step::kDone && is_pass_next(element.type) &&
      cursor.step < reader.element_count()) {
    DescriptionElement passed_over{};
    if (!reader.read(cursor, passed_over)) return Step::kFail;
  }
  return result;
}

// ---- writing the serialized form ------------------------------------------

class StreamWriter {
 public:
  // Borrows the output buffer and appends to it. A write that does not fit returns false, and the
  // bytes stored before it stay in the buffer.
  StreamWriter(uint8_t *output, uint32_t size) : output_(output), size_(size) {}
  bool byte(uint8_t value) {
    if (written_ >= size_) return false;
    output_[written_++] = value;
    return true;
  }
  bool bytes(const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i)
      if (!byte(data[i])) return false;
    return true;
  }
  bool number(uint32_t value) {
    uint8_t encoded[4];
    const size_t length = encode_stream_number(value, encoded);
    return length != 0 && bytes(encoded, length);
  }
  bool name(const char *text, bool include) {
    // A left-out name is written as a lone NUL, which the reader takes for an empty name, so the
    // record layout is the same with and without names.
    if (!include) return byte(0);
    const size_t length = name_length(reinterpret_cast<const uint8_t *>(text),
                                      DATA_INTERCHANGE_NAME_SIZE);
    return length != 0 && bytes(reinterpret_cast<const uint8_t *>(text), length);
  }

 private:
  uint8_t *output_;
  uint32_t size_;
  uint32_t written_ = 0;
};

// Serialized bytes of a name; 0 for a name without its NUL.
uint64_t stream_name_bytes(const char *text, bool include) {
  if (!include) return 1;
  return name_length(reinterpret_cast<const uint8_t *>(text), DATA_INTERCHANGE_NAME_SIZE);
}

}  // namespace

// ---- numbers --------------------------------------------------------------

size_t stream_number_length(uint32_t value) {
  // Two bits of the first byte hold the length, so n bytes leave 8n - 2 bits for the value: 6, 14
  // and 22 bits here. Numbers too large for four bytes also get 4; refusing them is left to
  // encode_stream_number.
  if (value <= 0x3F) return 1;
  if (value <= 0x3FFF) return 2;
  if (value <= 0x3FFFFF) return 3;
  return 4;
}

// Writes the value big-endian with length - 1 in the top two bits of the first byte. 300 is 0x12C
// and takes two bytes: 0x01 becomes 0x41, followed by 0x2C. Returns 0, with nothing written, for
// values above kMaxStreamNumber.
size_t encode_stream_number(uint32_t value, uint8_t out[4]) {
  if (value > kMaxStreamNumber) return 0;
  const size_t length = stream_number_length(value);
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
  out[0] |= static_cast<uint8_t>((length - 1) << 6);
  return length;
}

// Returns the bytes consumed, or 0 with the value untouched when the number is cut short. For 0x41
// 0x2C the top bits give 1 + 1 = 2 bytes, and (0x01 << 8) | 0x2C is 300.
size_t decode_stream_number(const uint8_t *in, size_t available, uint32_t *value) {
  if (available == 0) return 0;
  const size_t length = size_t{1} + (in[0] >> 6);
  if (length > available) return 0;
  uint32_t result = in[0] & 0x3Fu;
  for (size_t i = 1; i < length; ++i) result = (result << 8) | in[i];
  *value = result;
  return length;
}

// ---- reader ---------------------------------------------------------------

DescriptionReader DescriptionReader::from_description(const void *description) {
  DescriptionReader reader;
  if (description == nullptr) return reader;
  // The first byte alone tells the two forms apart, so a packet structure beginning with the
  // marker value would be read as a stream. Either way the reader keeps pointers into the caller's
  // memory, which must outlive it.
  if (*static_cast<const uint8_t *>(description) == DATA_INTERCHANGE_STREAM_MARKER) {
    reader.stream_ = static_cast<const uint8_t *>(description);
    reader.stream_size_ = kUnbounded;
    reader.read_stream_header();
    return reader;
  }
  const auto *packet = static_cast<const data_interchange_Format_Packet *>(description);
  // A missing element array is accepted only for a packet without elements; the reader is then
  // valid and its walks end at once.
  if (packet->elements == nullptr && packet->count != 0) return reader;
  reader.records_ = packet->elements;
  reader.element_count_ = packet->count;
  reader.declared_size_ = packet->size;
  reader.valid_ = true;
  return reader;
}

// Unlike from_description, takes the real size and accepts just the serialized form. A null or
// empty stream, or one with a bad header, gives a reader that is not valid.
DescriptionReader DescriptionReader::from_stream(const void *stream, size_t size) {
  DescriptionReader reader;
  if (stream == nullptr || size == 0) return reader;
  reader.stream_ = static_cast<const uint8_t *>(stream);
  reader.stream_size_ = size;
  reader.read_stream_header();
  return reader;
}

// Decodes marker, name, element count and declared size in that order, since each part's position
// depends on the length of the one before. valid_ is set last, so a header cut short anywhere
// leaves the reader refusing to read.
void DescriptionReader::read_stream_header() {
  if (stream_size_ == 0 || stream_[0] != DATA_INTERCHANGE_STREAM_MARKER) return;
  size_t offset = 1;
  const size_t name = name_length(stream_ + offset, stream_size_ - offset);
  if (name == 0) return;
  offset += name;
  const size_t count = decode_stream_number(stream_ + offset, stream_size_ - offset,
                                            &element_count_);
  if (count == 0) return;
  offset += count;
  const size_t size = decode_stream_number(stream_ + offset, stream_size_ - offset,
                                           &declared_size_);
  if (size == 0) return;
  first_offset_ = offset + size;
  valid_ = true;
}

// Hands out the next record in one shape for both forms, so the walks need not know which they are
// on. The cursor moves only after the whole record has been decoded; on failure it stays put,
// though element may already be partly filled.
bool DescriptionReader::read(Cursor &cursor, DescriptionElement &element) const {
  if (!valid_ || cursor.step >= element_count_) return false;
  // A packet with no elements may have a null array too, but its count of 0 has already returned
  // above, so a null array here means a stream.
  if (records_ != nullptr) {
    const data_interchange_Format_Element &record = records_[cursor.step];
    element = DescriptionElement{record.count, record.size, record.type};
    ++cursor.step;
    return true;
  }
  size_t offset = cursor.offset;
  if (offset >= stream_size_) return false;
  const size_t name = name_length(stream_ + offset, stream_size_ - offset);
  if (name == 0) return false;
  offset += name;
  const size_t count = decode_stream_number(stream_ + offset, stream_size_ - offset,
                                            &element.count);
  if (count == 0) return false;
  offset += count;
  const size_t size = decode_stream_number(stream_ + offset, stream_size_ - offset,
                                           &element.size);
  if (size == 0) return false;
  offset += size;
  if (offset >= stream_size_) return false;
  element.type = stream_[offset++];
  cursor.offset = offset;
  ++cursor.step;
  return true;
}

// Checks that the records can be decoded, nothing more: it goes on past end records and does not
// look at group sizes or nesting. Bytes behind the last record are ignored.
bool DescriptionReader::check_records() const {
  if (!valid_) return false;
  Cursor cursor = first();
  DescriptionElement element{};
  while (cursor.step < element_count_)
    if (!read(cursor, element)) return false;
  return true;
}

// Sums the top-level elements up to an end record or the last record. The result is written only
// on success.
bool covered_size(const DescriptionReader &reader, uint32_t *bytes) {
  if (!reader.valid()) return false;
  DescriptionReader::Cursor cursor = reader.first();
  uint64_t total = 0;
  while (cursor.step < reader.element_count()) {
    uint64_t element_bytes = 0;
    const Step result = measure_element(reader, cursor, element_bytes, 0);
    if (result == Step::kFail) return false;
    total = capped_add(total, element_bytes);
    if (result == Step::kEnd) break;
  }
  // The cap marks sums that were cut off, so reaching it is refused; the largest size that passes
  // is 0xFFFFFFFF.
  if (total >= kSizeCap) return false;
  *bytes = static_cast<uint32_t>(total);
  return true;
}

// Converts in place in a single walk, without measuring first, so after a -1 the items handled
// before the failure remain converted. Payload bytes beyond those described are left alone.
int32_t process_payload(const DescriptionReader &reader, uint8_t *payload, uint32_t payload_size,
                        uint8_t sender_format, uint8_t receiver_format) {
  if (!reader.valid() || (payload == nullptr && payload_size != 0)) return -1;
  // A set bit marks a property in which the two formats differ. With equal formats no data
  // changes, but the walk still checks that the described items fit in the payload.
  const uint8_t differs = sender_format ^ receiver_format;
  Conversion conversion{payload,
                        payload_size,
                        0,
                        (differs & DATA_INTERCHANGE_BIG_ENDIAN) != 0,
                        (differs & DATA_INTERCHANGE_MSB_BIT_FIELDS) != 0,
                        (receiver_format & DATA_INTERCHANGE_BIG_ENDIAN) != 0,
                        (sender_format & DATA_INTERCHANGE_MSB_BIT_FIELDS) != 0};
  DescriptionReader::Cursor cursor = reader.first();
  while (cursor.step < reader.element_count()) {
    const Step result = convert_element(reader, cursor, conversion, 0);
    if (result == Step::kFail) return -1;
    if (result == Step::kEnd) break;
  }
  return 1;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API uint32_t data_interchange_Get_Size(const void *description) {
  uint32_t bytes = 0;
  if (!covered_size(DescriptionReader::from_description(description), &bytes)) return 0xFFFFFFFFu;
  return bytes;
}

QOR_API int32_t data_interchange_Test_Size(const void *description) {
  const DescriptionReader reader = DescriptionReader::from_description(description);
  uint32_t bytes = 0;
  // The declared size is compared only after a successful measurement, so a description that
  // cannot be measured does not match even a declared size of 0.
  return covered_size(reader, &bytes) && bytes == reader.declared_size() ? 1 : 0;
}

QOR_API int32_t data_interchange_Process_Packet(const void *description, void *payload,
                                                uint32_t payload_size, uint8_t sender_format,
                                                uint8_t receiver_format) {
  return process_payload(DescriptionReader::from_description(description),
                         static_cast<uint8_t *>(payload), payload_size, sender_format,
                         receiver_format);
}

// Reverses whole items and leaves a shorter tail as it is: with length 10 and item_size 4 the
// items at 0 and 4 are reversed and the last 2 bytes stay. Sizes without a byte order to swap
// return 1 with the data unchanged.
QOR_API int32_t data_interchange_Swap_Endian(void *data, uint32_t length, uint32_t item_size) {
  if (item_size == 0 || (data == nullptr && length != 0)) return -1;
  if (item_size != 2 && item_size != 4 && item_size != 8) return 1;
  auto *bytes = static_cast<uint8_t *>(data);
  // Since at never passes length, the unsigned subtraction cannot wrap, whereas comparing at +
  // item_size with length could near the top of the range.
  for (uint32_t at = 0; length - at >= item_size; at += item_size)
    std::reverse(bytes + at, bytes + at + item_size);
  return 1;
}

// Writes the header and then the records in the order DescriptionReader decodes them. It fails on
// a full buffer, a number too large to encode or an included name without its NUL, and may leave
// part of the stream in output.
QOR_API bool data_interchange_Convert_Packet_To_Stream(const data_interchange_Format_Packet *packet,
                                                       uint8_t *output, uint32_t output_size,
                                                       uint8_t include_names) {
  if (packet == nullptr || output == nullptr) return false;
  if (packet->elements == nullptr && packet->count != 0) return false;
  const bool names = include_names != 0;
  StreamWriter writer(output, output_size);
  if (!writer.byte(DATA_INTERCHANGE_STREAM_MARKER) || !writer.name(packet->name, names) ||
      !writer.number(packet->count) || !writer.number(packet->size))
    return false;
  for (uint32_t i = 0; i < packet->count; ++i) {
    const data_interchange_Format_Element &element = packet->elements[i];
    if (!writer.name(element.name, names) || !writer.number(element.count) ||
        !writer.number(element.size) || !writer.byte(element.type))
      return false;
  }
  return true;
}

// Adds up what Convert_Packet_To_Stream writes for the same include_names. Without names, a packet
// of size 1200 with one element of count 300 and size 4 takes 1 + 1 + 1 + 2 for the header and 1 +
// 2 + 1 + 1 for the record, 10 bytes. A real stream has at least 4 bytes, so 0 can stand for
// failure.
QOR_API uint32_t data_interchange_Get_Stream_Size(const data_interchange_Format_Packet *packet,
                                                  uint8_t include_names) {
  if (packet == nullptr || (packet->elements == nullptr && packet->count != 0)) return 0;
  const bool names = include_names != 0;
  const uint64_t packet_name = stream_name_bytes(packet->name, names);
  if (packet_name == 0) return 0;
  uint64_t total = 1 + packet_name + stream_number_length(packet->count) +
                   stream_number_length(packet->size);
  // Stops as soon as the total leaves 32 bits, as the answer is then 0 whatever follows.
  for (uint32_t i = 0; i < packet->count && total <= 0xFFFFFFFFu; ++i) {
    const data_interchange_Format_Element &element = packet->elements[i];
    const uint64_t name = stream_name_bytes(element.name, names);
    if (name == 0) return 0;
    total += name + stream_number_length(element.count) + stream_number_length(element.size) + 1;
  }
  return total <= 0xFFFFFFFFu ? static_cast<uint32_t>(total) : 0;
}

// Answers whether the header and the records decode within stream_size. It does not compare the
// declared size with what the records cover.
QOR_API int32_t data_interchange_Test_Stream(const void *stream, uint32_t stream_size) {
  return DescriptionReader::from_stream(stream, stream_size).check_records() ? 1 : 0;
}

}  // extern "C"
