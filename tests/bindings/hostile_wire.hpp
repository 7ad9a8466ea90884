// Builders of the wire records a third party can put in a datagram to a
// node on the UDP path: the fields of a router message header, the
// decoupling frame that carries them, registration entries and streams,
// labeled streams, and whole datagrams of them.
//
// They write the wire formats byte by byte (decoupling header big-endian,
// registration entries little-endian, stream headers through the exported
// formatter), so they do not lean on the code they attack.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qor/zu_message.h"
#include "qor/zu_router_protocol.h"

namespace hostile {

// ---- wire records ------------------------------------------------------------

// The fields of a router message header as the decoupling header carries them.
struct RouterHeader {
  uint8_t type = ROUTER_LABELED_MESSAGE;
  uint8_t flags = 0;
  uint16_t header_length = 8;
  uint32_t size = 0;  // the message bytes announced
};

inline void put_big_endian(std::vector<uint8_t> &out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One datagram as the decoupling layer frames it: media address, quality of
// service and the router message header's fields (16 bytes, big-endian),
// then the message bytes. The header's size is the message's unless given.
inline std::vector<uint8_t> decoupling_frame(uint32_t media_address, RouterHeader header,
                                             const std::vector<uint8_t> &message = {},
                                             bool size_given = false,
                                             uint32_t quality_of_service = 0) {
  if (!size_given) header.size = static_cast<uint32_t>(message.size());
  std::vector<uint8_t> frame;
  put_big_endian(frame, media_address, 4);
  put_big_endian(frame, quality_of_service, 4);
  frame.push_back(header.type);
  frame.push_back(header.flags);
  put_big_endian(frame, header.header_length, 2);
  put_big_endian(frame, header.size, 4);
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

struct Entry {
  uint8_t action;  // 1 register, 2 deregister
  uint32_t label;
  uint16_t domain = 0;
};

// Registration entries: action, 0, domain, label (little-endian).
inline std::vector<uint8_t> registration_entries(const std::vector<Entry> &entries) {
  std::vector<uint8_t> bytes;
  for (const Entry &e : entries) {
    bytes.push_back(e.action);
    bytes.push_back(0);
    bytes.push_back(static_cast<uint8_t>(e.domain));
    bytes.push_back(static_cast<uint8_t>(e.domain >> 8));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(e.label >> (8 * i)));
  }
  return bytes;
}

// A message stream (header in this host's order) around `payload`, its
// header's flags byte set to `flags` (32 encrypted, 64 signed, 128 signed
// ciphertext; the sizes stay those of clear, unsigned data).
inline std::vector<uint8_t> labeled_stream(uint32_t label, uint32_t domain,
                                           const std::vector<uint8_t> &payload,
                                           uint8_t flags = 0) {
  std::vector<uint8_t> stream(ZU_MESSAGE_STREAM_HEADER_SIZE);
  const auto size = static_cast<uint32_t>(payload.size());
  EXPECT_EQ(ZU_Message_Format_Stream_Header(stream.data(), size, size, 0, label, domain, 0, 0, 0),
            ZU_Status_SUCCESS);
  stream[2] = flags;
  stream.insert(stream.end(), payload.begin(), payload.end());
  return stream;
}

// A registration stream as an unsigned router writes it: label 0, domain 0,
// the entries as its data.
inline std::vector<uint8_t> registration_stream(const std::vector<Entry> &entries) {
  return labeled_stream(0, 0, registration_entries(entries));
}

// Whole datagrams of the registration traffic.
inline std::vector<uint8_t> registration_datagram(uint8_t type, uint32_t media_address,
                                                  const std::vector<Entry> &entries) {
  return decoupling_frame(media_address, {type}, registration_stream(entries));
}
inline std::vector<uint8_t> query_datagram(uint32_t media_address) {
  return decoupling_frame(media_address, {ROUTER_REGISTRATION_QUERY});
}
inline std::vector<uint8_t> disconnect_datagram(uint32_t media_address) {
  return decoupling_frame(media_address, {ROUTER_DISCONNECT_MESSAGE}, {0});
}
inline std::vector<uint8_t> labeled_datagram(uint32_t label, const std::vector<uint8_t> &payload,
                                             uint8_t flags = 0) {
  return decoupling_frame(0, {ROUTER_LABELED_MESSAGE}, labeled_stream(label, 0, payload, flags));
}

}  // namespace hostile
