// The serial frame and its parser.
//
// A frame on the line: sync bytes 0xFB 0xAD, the payload length minus 1 and
// the CRC-16/XMODEM of the payload (both u16 big-endian), the payload, and
// the footer 0x04 0x52. There is no byte stuffing, so the parser finds frames
// by trying every sync pair as a candidate and checking its length, CRC and
// footer.
//
// SerialFrameParser is a pure state machine over a window the caller
// provides: bytes go in (space, commit), frames and rejections come out
// (next). It allocates nothing, takes no lock and keeps no global state, so
// its decisions depend on the bytes alone, never on how they were chunked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_internal {

constexpr uint8_t kSerialSyncFirst = 0xFB;
constexpr uint8_t kSerialSyncSecond = 0xAD;
constexpr uint8_t kSerialFooterFirst = 0x04;
constexpr uint8_t kSerialFooterSecond = 0x52;
constexpr uint32_t kSerialHeaderBytes = 6;
constexpr uint32_t kSerialFrameOverhead = 8;  // header and footer
constexpr uint32_t kSerialLargestMtu = 8192;

// CRC-16/XMODEM (polynomial 0x1021, MSB first, initial value 0, no
// reflection, no final XOR), continued from `crc`.
uint16_t serial_crc16(const uint8_t *bytes, size_t count, uint16_t crc = 0);

// Writes the frame of `payload` (1 to 65536 bytes) to `out`, which has room
// for count + 8 bytes; returns the frame's size.
uint32_t build_serial_frame(uint8_t *out, const uint8_t *payload, uint32_t count);

// Why a candidate frame was given up, with what the log lines report.
struct SerialFrameRejection {
  enum class Kind : uint8_t {
    kTooLong,       // the length field gives more than the MTU
    kFooterOrCrc,   // the first footer byte or the CRC is wrong
    kSecondFooter,  // the second footer byte is wrong
  };
  Kind kind = Kind::kTooLong;
  uint32_t length = 0;  // the length field + 1
  bool footer_ok = false;
  bool crc_ok = false;
  uint16_t received_crc = 0;
  uint16_t computed_crc = 0;
  uint8_t found = 0;  // the second footer byte as it came
  // The candidate's index just behind the first 0xFB 0xAD pair after its own
  // sync bytes (where parsing resumes), or -1 when it holds none.
  int32_t next_header = -1;
  uint32_t index = 0;  // the candidate's bytes looked at
};

class SerialFrameParser {
 public:
  enum class Event { kNeedBytes, kFrame, kRejected };

  // Starts in hunt over `window` (capacity bytes, at least mtu + 8, so that
  // a whole candidate always fits); mtu is 1 to 8192.
  void start(uint8_t *window, uint32_t capacity, uint32_t mtu);

  // Where new bytes go, behind those held, and how many fit (`room`). Moves
  // the held bytes to the front of the window when that makes room; a frame
  // handed out by next() is given up here.
  uint8_t *space(uint32_t *room);
  // `count` bytes were written at space().
  void commit(uint32_t count);

  // Parses on until a frame is complete (kFrame: payload() and
  // payload_length() are valid until the next call of next() or space()), a
  // candidate is given up (kRejected: rejection()), or more bytes are needed.
  // On every rejection parsing resumes at the first sync pair behind the
  // candidate's own sync bytes.
  Event next();

  const uint8_t *payload() const { return window_ + start_ + kSerialHeaderBytes; }
  uint32_t payload_length() const { return length_; }
  const SerialFrameRejection &rejection() const { return rejection_; }

  // Bytes in the window (a candidate's bytes included).
  uint32_t held() const { return held_; }
  uint32_t capacity() const { return capacity_; }

 private:
  enum class State : uint8_t { kHunt, kHeader, kPayload, kFooter, kSecondFooter };

  const uint8_t *at(uint32_t index) const { return window_ + start_ + index; }
  void drop(uint32_t count);
  void finish_frame();
  bool hunt();
  Event reject(SerialFrameRejection::Kind kind, uint8_t found);

  uint8_t *window_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t mtu_ = 0;
  uint32_t start_ = 0;   // the oldest held byte: the candidate's first
  uint32_t held_ = 0;
  uint32_t looked_ = 0;  // bytes of the candidate looked at
  State state_ = State::kHunt;
  uint32_t length_ = 0;
  uint16_t received_crc_ = 0;
  uint16_t computed_crc_ = 0;
  bool frame_out_ = false;  // a frame was handed out and is still held
  SerialFrameRejection rejection_{};
};

}  // namespace qor_internal
