/*
 * Builds serial frames and finds them again in a byte stream that arrives in pieces of any size.
 * The caller repeats next() until it returns kNeedBytes, then writes new bytes at space() and
 * reports them with commit(). Between calls state_, looked_ and the running CRC keep the progress
 * of the current candidate, so no payload byte of it is summed twice. Positions count from start_,
 * the candidate's first byte, so moving the held bytes leaves them valid.
 */
#include "bindings/serial/serial_frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocols/wire_bytes.hpp"

namespace qor_internal {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte << 8;
    // Bits pushed above bit 15 stay in the 32-bit value until the cast drops them: byte 1 starts
    // as 0x0100, is 0x8000 after seven shifts and ends as 0x11021, stored as 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
    table[byte] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// The first sync pair in [from, to) of the held bytes: its index, or `to`.
uint32_t find_sync(const uint8_t *bytes, uint32_t from, uint32_t to) {
  while (from + 1 < to) {
    // The last byte is left out of the search so that bytes[from + 1] stays inside the range. In
    // FB FB AD the first hit fails on its second byte and the pair is found at 1.
    const void *hit = std::memchr(bytes + from, kSerialSyncFirst, to - 1 - from);
    if (hit == nullptr) return to;
    from = static_cast<uint32_t>(static_cast<const uint8_t *>(hit) - bytes);
    if (bytes[from + 1] == kSerialSyncSecond) return from;
    ++from;
  }
  return to;
}

}  // namespace

uint16_t serial_crc16(const uint8_t *bytes, size_t count, uint16_t crc) {
  for (size_t i = 0; i < count; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFFu]);
  return crc;
}

uint32_t build_serial_frame(uint8_t *out, const uint8_t *payload, uint32_t count) {
  out[0] = kSerialSyncFirst;
  out[1] = kSerialSyncSecond;
  // A count of 1 is stored as 0 and 65536 as 0xFFFF; a count of 0 would wrap.
  store_u16(out + 2, count - 1);
  store_u16(out + 4, serial_crc16(payload, count));
  std::memcpy(out + kSerialHeaderBytes, payload, count);
  out[kSerialHeaderBytes + count] = kSerialFooterFirst;
  out[kSerialHeaderBytes + count + 1] = kSerialFooterSecond;
  return count + kSerialFrameOverhead;
}

void SerialFrameParser::start(uint8_t *window, uint32_t capacity, uint32_t mtu) {
  *this = SerialFrameParser{};
  window_ = window;
  capacity_ = capacity;
  mtu_ = mtu;
}

void SerialFrameParser::drop(uint32_t count) {
  start_ += count;
  held_ -= count;
  // An empty window starts over at its front, which frees the whole capacity without a move. The
  // count must not exceed held_, or the subtraction wraps.
  if (held_ == 0) start_ = 0;
}

void SerialFrameParser::finish_frame() {
  if (!frame_out_) return;
  frame_out_ = false;
  drop(length_ + kSerialFrameOverhead);
}

uint8_t *SerialFrameParser::space(uint32_t *room) {
  finish_frame();
  // Moved when that costs no more bytes than it frees, or when the tail is
  // full.
  if (start_ > 0 && (held_ <= start_ || start_ + held_ == capacity_)) {
    std::memmove(window_, window_ + start_, held_);
    start_ = 0;
  }
  *room = capacity_ - start_ - held_;
  // After kNeedBytes there is room for at least one byte: an unfinished candidate holds at most
  // mtu + 7 bytes, one less than the smallest capacity.
  return window_ + start_ + held_;
}

void SerialFrameParser::commit(uint32_t count) {
  held_ += std::min(count, capacity_ - start_ - held_);
}

// Drops everything in front of the first sync pair; true when one is held.
// A last byte of 0xFB stays, as the first half of a pair still to come.
bool SerialFrameParser::hunt() {
  const uint32_t found = find_sync(at(0), 0, held_);
  if (found < held_) {
    drop(found);
    return true;
  }
  drop(held_ > 0 && *at(held_ - 1) == kSerialSyncFirst ? held_ - 1 : held_);
  return false;
}

SerialFrameParser::Event SerialFrameParser::reject(SerialFrameRejection::Kind kind,
                                                   uint8_t found) {
  rejection_ = SerialFrameRejection{};
  rejection_.kind = kind;
  rejection_.length = length_;
  rejection_.received_crc = received_crc_;
  rejection_.computed_crc = computed_crc_;
  rejection_.crc_ok = received_crc_ == computed_crc_;
  rejection_.footer_ok = kind == SerialFrameRejection::Kind::kSecondFooter;
  rejection_.found = found;
  rejection_.index = looked_;
  // Searched before the drop below shifts the indices, and only through the bytes looked at, so a
  // pair further on in the window gives -1 here.
  const uint32_t next = find_sync(at(0), 2, looked_);
  rejection_.next_header = next < looked_ ? static_cast<int32_t>(next + 2) : -1;
  // Only the candidate's sync bytes go: every pair behind them, in the
  // length field, the CRC, the payload or the footer, is tried in turn.
  drop(2);
  state_ = State::kHunt;
  looked_ = 0;
  return Event::kRejected;
}

SerialFrameParser::Event SerialFrameParser::next() {
  // The frame handed out last must go first, or the hunt would find its sync pair again and
  // deliver it twice.
  finish_frame();
  for (;;) {
    switch (state_) {
      case State::kHunt:
        if (!hunt()) {
          looked_ = held_;
          return Event::kNeedBytes;
        }
        looked_ = 2;
        state_ = State::kHeader;
        break;
      case State::kHeader: {
        if (held_ < 4) {
          looked_ = held_;
          return Event::kNeedBytes;
        }
        // Computed without wrapping: a field of 0xFFFF gives 65536.
        length_ = uint32_t{load_u16(at(2))} + 1;
        received_crc_ = 0;
        computed_crc_ = 0;
        if (length_ > mtu_) {
          // Four bytes are enough to refuse a length, without waiting for the CRC. A length field
          // of FB AD gives 64430, above the largest MTU; next_header becomes 4 and the hunt
          // resumes at that pair.
          looked_ = 4;
          return reject(SerialFrameRejection::Kind::kTooLong, 0);
        }
        if (held_ < kSerialHeaderBytes) {
          looked_ = held_;
          return Event::kNeedBytes;
        }
        received_crc_ = load_u16(at(4));
        looked_ = kSerialHeaderBytes;
        state_ = State::kPayload;
        break;
      }
      case State::kPayload: {
        const uint32_t end = kSerialHeaderBytes + length_;
        // Only payload bytes not yet summed are taken. With a length of 10, end is 16: 12 held
        // bytes give 6 now, and 18 held later give the last 4, leaving the footer alone.
        const uint32_t available = std::min(held_, end) - looked_;
        computed_crc_ = serial_crc16(at(looked_), available, computed_crc_);
        looked_ += available;
        if (looked_ < end) return Event::kNeedBytes;
        state_ = State::kFooter;
        break;
      }
      case State::kFooter: {
        if (held_ <= looked_) return Event::kNeedBytes;
        const uint8_t byte = *at(looked_++);
        if (byte != kSerialFooterFirst || computed_crc_ != received_crc_) {
          const Event event = reject(SerialFrameRejection::Kind::kFooterOrCrc, 0);
          // Set after reject(), which fills the record anew and knows only the kind, not which of
          // the two checks failed.
          rejection_.footer_ok = byte == kSerialFooterFirst;
          return event;
        }
        state_ = State::kSecondFooter;
        break;
      }
      case State::kSecondFooter: {
        if (held_ <= looked_) return Event::kNeedBytes;
        const uint8_t byte = *at(looked_++);
        if (byte != kSerialFooterSecond)
          return reject(SerialFrameRejection::Kind::kSecondFooter, byte);
        // Ready for the next hunt, while the frame's bytes stay in place for payload() until
        // finish_frame() drops them.
        state_ = State::kHunt;
        looked_ = 0;
        frame_out_ = true;
        return Event::kFrame;
      }
    }
  }
}

}  // namespace qor_internal
