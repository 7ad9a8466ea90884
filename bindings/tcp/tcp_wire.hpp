// The TCP binding's wire: router frames on a stream and in datagrams, the
// binding's own messages (hello, acknowledgement, peer list, disconnect
// notice, keep-alive), peer address records and the server address text.
// Everything here is pure (no sockets, no pools, no threads), so the stream
// framer, the datagram check and the address parser can be driven by any
// chunking of any bytes (tests, fuzz/tcp_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_router_buffer.h"

namespace qor_internal::tcp {

inline constexpr uint32_t kRouterHeaderBytes = 8;

// Subtypes of ROUTER_BINDING_MESSAGE (data byte 0; byte 1 is 0).
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kHelloAck = 2;
inline constexpr uint8_t kPeerList = 3;

// Data sizes of the binding's messages: each is read only when its data holds
// at least this many bytes.
inline constexpr uint32_t kHelloSize = 8;
inline constexpr uint32_t kAckSize = 2;
inline constexpr uint32_t kPeerListHeadSize = 2;
inline constexpr uint32_t kPeerRecordSize = 6;
inline constexpr uint32_t kNoticeSize = 6;
inline constexpr uint32_t kHelloFrameBytes = kRouterHeaderBytes + kHelloSize;
inline constexpr uint32_t kPingFrameBytes = kRouterHeaderBytes;

// A node as the wire names it: IPv4 address in network byte order (the
// first byte is the first number of the dotted form), listening port in host
// order (sent least significant byte first).
struct PeerRecord {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const PeerRecord &) const = default;
};
void write_peer_record(uint8_t *wire, const PeerRecord &record);
PeerRecord read_peer_record(const uint8_t *wire);

// A router header from the wire (8 bytes in the sender's byte order) in this
// host's order.
zu_router_message_header_structure host_order_header(const uint8_t *wire);

// What a header in host order announces. A frame is usable when its header
// length is at least 8 and the whole frame (header, extension, data) fits a
// 32-bit count; `body` is what follows the 8-byte header.
struct FrameLengths {
  bool usable = false;
  uint32_t body = 0;
};
FrameLengths frame_lengths(const zu_router_message_header_structure &header);

// Writes a whole frame in this host's byte order into `frame` and returns its
// length: a hello carrying the bound port (16 bytes), a keep-alive (8).
uint32_t write_hello(uint8_t *frame, uint16_t bound_port);
uint32_t write_ping(uint8_t *frame);
// The header of a frame of the binding: `type`, header length 8, `size`
// data bytes, this host's byte order.
void write_header(uint8_t *frame, uint8_t type, uint32_t size);

// ---- datagrams ----------------------------------------------------------------

enum class DatagramVerdict : uint8_t {
  kUse,          // one whole frame: read it into a buffer of `body` bytes
  kShort,        // fewer than 8 bytes
  kBadHeader,    // header length below 8, or lengths past 32 bits
  kWrongLength,  // not exactly header length + size bytes long
};
struct DatagramCheck {
  DatagramVerdict verdict = DatagramVerdict::kShort;
  uint32_t body = 0;
};
// Judges a waiting datagram from its first bytes (`head`, `head_length` of
// them) and its real length.
DatagramCheck check_datagram(const uint8_t *head, size_t head_length, uint64_t real_length);

// ---- the server address ------------------------------------------------------------

// "a.b.c.d:port": a dotted IPv4 address of at most 15 characters, a colon
// and a decimal port of 1 to 65535, nothing else. False for anything else.
bool parse_server_address(const char *text, uint32_t *address, uint16_t *port);

// ---- stream framing --------------------------------------------------------------

// The receive state of one connection: where the bytes of the current frame
// go, how many came, how many the frame has. A frame's 8-byte router header is
// collected in the framer's own area; once it is complete and usable the
// caller either places the frame (a buffer with room for header and body,
// into which the header is copied in host order) or discards it (its bytes
// are then read and dropped). Every byte read is consumed: nothing is ever
// left over between frames.
class StreamFramer {
 public:
  enum class Step : uint8_t {
    kMore,       // the current frame needs more bytes
    kHeader,     // the header is complete and usable: place() or discard()
    kMessage,    // a placed frame is complete
    kDiscarded,  // a discarded frame is complete (the framer starts afresh)
    kBroken,     // the header is unusable: the stream cannot be framed
  };

  StreamFramer() { reset(); }

  // Starts a new frame in the framer's own header area.
  void reset();
  // Where the next bytes go; null while discarding.
  uint8_t *position() const { return area_ != nullptr ? area_ + received_ : nullptr; }
  // Bytes the current part still needs (never 0 between steps).
  uint32_t missing() const { return expected_ - received_; }
  bool discarding() const { return discarding_; }
  bool in_header() const { return in_header_; }

  // `count` bytes (at most missing()) were put at position(), or read and
  // dropped while discarding.
  Step advance(uint32_t count);
  // After kHeader: the frame goes on at `frame`, which has room for 8 +
  // body() bytes. kMessage when the frame has no body, else kMore.
  Step place(uint8_t *frame);
  // After kHeader: the frame's remaining bytes are dropped. kDiscarded when
  // nothing remains of it, else kMore.
  Step discard();

  // The complete header in host order (after kHeader) and what follows it.
  const zu_router_message_header_structure &header() const { return header_; }
  uint32_t body() const { return expected_ - kRouterHeaderBytes; }

  // The raw state, as a receive plug-in sees and sets it: the start of the
  // area being filled, the bytes received and the bytes expected.
  uint8_t *area() const { return area_; }
  uint32_t received() const { return received_; }
  uint32_t expected() const { return expected_; }
  uint8_t *header_area() { return header_area_; }
  const uint8_t *header_area() const { return header_area_; }
  // A plug-in's read position, bytes received and limit.
  void set_state(uint8_t *area, uint32_t received, uint32_t expected, bool header_phase);

 private:
  uint8_t header_area_[kRouterHeaderBytes] = {};
  zu_router_message_header_structure header_{};
  uint8_t *area_ = nullptr;
  uint32_t received_ = 0;
  uint32_t expected_ = kRouterHeaderBytes;
  bool in_header_ = true;
  bool discarding_ = false;
};

}  // namespace qor_internal::tcp
