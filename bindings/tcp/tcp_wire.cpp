// The TCP binding's wire formats and its stream framer (pure).
#include "bindings/tcp/tcp_wire.hpp"

#include <cstring>

#include "core/port/io_kit.hpp"
#include "qor/zu_router_protocol.h"

namespace qor_internal::tcp {

// Turns router frames, peer records and the server address text into checked values, and builds
// the binding's own frames. Each incoming header passes host_order_header and then frame_lengths,
// for datagrams in check_datagram and for streams in StreamFramer::advance, so both obey the same
// length limits. On a stream the caller feeds advance() until kHeader, then must choose place() or
// discard() before it feeds more. The writers check no room: the caller's buffer must hold the
// whole frame.
void write_peer_record(uint8_t *wire, const PeerRecord &record) {
  std::memcpy(wire, &record.address, 4);  // network order as it is held
  wire[4] = static_cast<uint8_t>(record.port);
  wire[5] = static_cast<uint8_t>(record.port >> 8);
}

PeerRecord read_peer_record(const uint8_t *wire) {
  PeerRecord record;
  std::memcpy(&record.address, wire, 4);
  // The low byte comes first: 0x90 0x1F gives 0x1F90, port 8080.
  record.port = static_cast<uint16_t>(wire[4] | (wire[5] << 8));
  return record;
}

zu_router_message_header_structure host_order_header(const uint8_t *wire) {
  zu_router_message_header_structure header;
  std::memcpy(&header, wire, sizeof header);
  ZU_Router_Check_Endian(&header);
  return header;
}

FrameLengths frame_lengths(const zu_router_message_header_structure &header) {
  // A smaller header length would make the subtraction below wrap.
  if (header.header_length < kRouterHeaderBytes) return {};
  // Header length 12 and size 100 give a body of 104: 4 bytes of extension and the data. The
  // 64-bit sum cannot wrap.
  const uint64_t body = uint64_t{header.header_length} - kRouterHeaderBytes + header.size;
  // Leaves room for the 8 header bytes, so that advance() can add them without overflow.
  if (body > UINT32_MAX - kRouterHeaderBytes) return {};
  return {true, static_cast<uint32_t>(body)};
}

void write_header(uint8_t *frame, uint8_t type, uint32_t size) {
  zu_router_message_header_structure header{};
  ZU_Router_Set_Message_Header(&header, type, 0, kRouterHeaderBytes, size);
  ZU_Router_Set_Endian(&header);
  std::memcpy(frame, &header, sizeof header);
}

uint32_t write_hello(uint8_t *frame, uint16_t bound_port) {
  write_header(frame, ROUTER_BINDING_MESSAGE, kHelloSize);
  uint8_t *data = frame + kRouterHeaderBytes;
  data[0] = kHello;
  data[1] = 0;
  // The address goes out as 0. Two lead bytes and the 6-byte record fill kHelloSize exactly.
  write_peer_record(data + 2, {0, bound_port});
  return kHelloFrameBytes;
}

uint32_t write_ping(uint8_t *frame) {
  write_header(frame, ROUTER_PING, 0);
  return kPingFrameBytes;
}

DatagramCheck check_datagram(const uint8_t *head, size_t head_length, uint64_t real_length) {
  if (head == nullptr || head_length < kRouterHeaderBytes || real_length < kRouterHeaderBytes)
    return {DatagramVerdict::kShort, 0};
  const zu_router_message_header_structure header = host_order_header(head);
  const FrameLengths lengths = frame_lengths(header);
  if (!lengths.usable) return {DatagramVerdict::kBadHeader, 0};
  // Header length 8 and size 100 need exactly 108 bytes; 107 or 109 are refused.
  if (uint64_t{header.header_length} + header.size != real_length)
    return {DatagramVerdict::kWrongLength, 0};
  return {DatagramVerdict::kUse, lengths.body};
}

bool parse_server_address(const char *text, uint32_t *address, uint16_t *port) {
  constexpr size_t kAddressMax = 15;
  if (text == nullptr) return false;
  size_t length = 0;
  while (text[length] != '\0' &&
         ((text[length] >= '0' && text[length] <= '9') || text[length] == '.')) {
    // Refuses the 16th character, so the text and its terminator fit `dotted`.
    if (++length > kAddressMax) return false;
  }
  if (text[length] != ':') return false;
  char dotted[kAddressMax + 1];
  std::memcpy(dotted, text, length);
  dotted[length] = '\0';
  io::Ipv4Address parsed{};
  if (!io::make_ipv4_address(&parsed, 0, dotted)) return false;
  const char *digits = text + length + 1;
  uint32_t value = 0;
  size_t count = 0;
  for (; digits[count] != '\0'; ++count) {
    const char c = digits[count];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so `value` never passes 655359 and cannot overflow.
    if (value > 0xFFFFu) return false;
  }
  if (count == 0 || value == 0) return false;
  *address = parsed.address;
  *port = static_cast<uint16_t>(value);
  return true;
}

// ---- stream framing --------------------------------------------------------------

void StreamFramer::reset() {
  area_ = header_area_;
  received_ = 0;
  expected_ = kRouterHeaderBytes;
  in_header_ = true;
  discarding_ = false;
}

StreamFramer::Step StreamFramer::advance(uint32_t count) {
  received_ += count;
  if (in_header_) {
    if (received_ < kRouterHeaderBytes) return Step::kMore;
    header_ = host_order_header(area_);
    const FrameLengths lengths = frame_lengths(header_);
    if (!lengths.usable) return Step::kBroken;
    in_header_ = false;
    // received_ still counts the header's 8 bytes, so missing() is now the body alone.
    expected_ = kRouterHeaderBytes + lengths.body;
    return Step::kHeader;
  }
  if (received_ < expected_) return Step::kMore;
  if (discarding_) {
    reset();
    return Step::kDiscarded;
  }
  // No reset here: the caller calls reset() before the next frame, whereas a discarded frame
  // resets itself.
  return Step::kMessage;
}

StreamFramer::Step StreamFramer::place(uint8_t *frame) {
  std::memcpy(frame, &header_, sizeof header_);
  // received_ stays at 8, so position() goes on right behind the copied header.
  area_ = frame;
  return received_ == expected_ ? Step::kMessage : Step::kMore;
}

StreamFramer::Step StreamFramer::discard() {
  discarding_ = true;
  area_ = nullptr;
  // A frame without a body gets no further advance(), so it must end here.
  if (received_ == expected_) {
    reset();
    return Step::kDiscarded;
  }
  return Step::kMore;
}

// Takes the values unchecked and leaves header_ and discarding_ as they were.
void StreamFramer::set_state(uint8_t *area, uint32_t received, uint32_t expected,
                             bool header_phase) {
  area_ = area;
  received_ = received;
  expected_ = expected;
  in_header_ = header_phase;
}

}  // namespace qor_internal::tcp
