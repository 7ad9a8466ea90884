// Payload descriptions read from either form with a known bound, and the
// variable-length number codec of the serialized form. The exported calls
// read descriptions in the application's own memory; a serialized description
// from outside is read with DescriptionReader::from_stream and its real size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/data_interchange.h"

namespace qor_internal {

// Largest number the serialized form can carry.
constexpr uint32_t kMaxStreamNumber = 0x3FFFFFFFu;
// Groups nest at most this deep; a deeper description is refused rather than
// recursing without limit.
constexpr int kMaxGroupDepth = 64;

// Bytes the number takes in the serialized form (1 to 4).
size_t stream_number_length(uint32_t value);
// Writes the number into out[0..3]; the bytes written, or 0 when the number
// is not representable.
size_t encode_stream_number(uint32_t value, uint8_t out[4]);
// Reads a number from at most `available` bytes; the bytes used, or 0 when
// the number runs past them.
size_t decode_stream_number(const uint8_t *in, size_t available, uint32_t *value);

struct DescriptionElement {
  uint32_t count;
  uint32_t size;
  uint8_t type;
};

// Reads element records one step at a time from a packet record or from the
// serialized form; never past the element count, never past the bound.
class DescriptionReader {
 public:
  struct Cursor {
    uint32_t step = 0;   // element records read so far
    size_t offset = 0;   // serialized form: where the next record starts
  };

  // Either form, as the exported calls take it; a serialized description is
  // trusted to be complete (its names and numbers still bound each read).
  static DescriptionReader from_description(const void *description);
  // The serialized form within `size` bytes; anything else is malformed.
  static DescriptionReader from_stream(const void *stream, size_t size);

  bool valid() const { return valid_; }
  uint32_t element_count() const { return element_count_; }
  uint32_t declared_size() const { return declared_size_; }
  Cursor first() const { return Cursor{0, first_offset_}; }
  // The record at the cursor, which moves on by one; false at the end of the
  // description or for a record that is malformed or runs past the bound.
  bool read(Cursor &cursor, DescriptionElement &element) const;
  // Reads every record: true when all `element_count` are well formed.
  bool check_records() const;

 private:
  void read_stream_header();

  const data_interchange_Format_Element *records_ = nullptr;
  const uint8_t *stream_ = nullptr;
  size_t stream_size_ = 0;
  size_t first_offset_ = 0;
  uint32_t element_count_ = 0;
  uint32_t declared_size_ = 0;
  bool valid_ = false;
};

// Covered payload bytes; false for a malformed description or more than
// 0xFFFFFFFF bytes.
bool covered_size(const DescriptionReader &reader, uint32_t *bytes);
// data_interchange_Process_Packet over a reader.
int32_t process_payload(const DescriptionReader &reader, uint8_t *payload, uint32_t payload_size,
                        uint8_t sender_format, uint8_t receiver_format);

}  // namespace qor_internal
