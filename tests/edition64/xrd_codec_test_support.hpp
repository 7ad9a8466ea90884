// Calls of the raw-device codec with vectors in and out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "edition64/raw_device/xrd_codec.hpp"
#include "qor/byte_order.h"

namespace xrd_test {

using Bytes = std::vector<uint8_t>;

inline Bytes text(const std::string &characters) { return Bytes(characters.begin(), characters.end()); }

// The result is the parts laid end to end, so an empty part adds nothing.
inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct Built {
  // The starting value differs from the 0, -1 and 8 that the tests expect of the codec.
  int result = -100;
  Bytes frame;
};

inline Built build(const xrd_message_definition_set *set, uint32_t label, const Bytes &payload,
                   uint32_t room = 512) {
  Built built;
  // The room is filled with 0xEE rather than zeros, so that a byte the codec counts in the length
  // but never writes shows up in a comparison.
  built.frame.assign(room, 0xEE);
  // A success that left the length unset would give a frame of 0xDEAD bytes and fail the
  // comparison.
  uint32_t length = 0xDEAD;
  built.result = xrd_build_frame(set, label, payload.data(), static_cast<uint32_t>(payload.size()),
                                 built.frame.data(), room, &length);
  // After a failure the frame is empty, so a test cannot take the filling for output.
  built.frame.resize(built.result == 0 ? length : 0);
  return built;
}

struct Found {
  uint32_t definition;
  Bytes frame;
  bool operator==(const Found &) const = default;
};

struct Drop {
  uint32_t definition;
  uint32_t reason;
  bool operator==(const Drop &) const = default;
};

struct FindResult {
  uint32_t consumed = 0;
  std::vector<Found> frames;
  std::vector<Drop> drops;
};

// One handler serves both outcomes. A null frame marks a drop, and the length argument then
// carries the reason instead of a size.
inline void record_found(void *context, uint32_t definition, const uint8_t *frame, uint32_t length) {
  auto *result = static_cast<FindResult *>(context);
  if (frame == nullptr)
    result->drops.push_back({definition, length});
  else
    result->frames.push_back({definition, Bytes(frame, frame + length)});
}

inline FindResult find(const xrd_message_definition_set *set, const Bytes &bytes,
                       uint32_t max_frame = 256) {
  FindResult result;
  // The address of the local result is the handler's context, which is enough because the frames
  // are copied into it during the call.
  result.consumed = xrd_find_frames(set, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                    max_frame, record_found, &result);
  return result;
}

struct Converted {
  int result = -100;
  Bytes payload;
  uint32_t label = 0;
  uint32_t domain = 0;
};

inline Converted convert(const xrd_message_definition_set *set, uint32_t definition,
                         const Bytes &frame, uint32_t room = 512) {
  Converted converted;
  converted.payload.assign(room, 0xEE);
  uint32_t length = 0xDEAD;
  converted.result = xrd_frame_to_payload(set, definition, frame.data(),
                                          static_cast<uint32_t>(frame.size()),
                                          converted.payload.data(), room, &length,
                                          &converted.label, &converted.domain);
  converted.payload.resize(converted.result == 0 ? length : 0);
  return converted;
}

// The CRC of `bytes` as the library computes it (its own tests check it
// against the published check values).
inline uint64_t crc_of(const Bytes &bytes, uint64_t initial, uint64_t polynomial) {
  // The call needs a place for this output, and its value is not used here.
  uint32_t width_class = 0;
  return computeCRC(bytes.data(), 0, initial, polynomial, &width_class,
                    static_cast<uint32_t>(bytes.size()));
}

// Gives the low `count` bytes of the value, lowest first: 0x1234 with a count of 2 becomes 34 12.
// The count must not exceed 8, since a shift by 64 bits or more is undefined.
inline Bytes low_first(uint64_t value, uint32_t count) {
  Bytes bytes;
  for (uint32_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

}  // namespace xrd_test
