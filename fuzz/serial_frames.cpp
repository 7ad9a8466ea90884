// libFuzzer target: a byte stream through the serial frame parser, once in
// one piece and once in chunks the input chooses, each over a window of
// exactly its capacity (so a byte read or written past it is seen). Both
// runs must give the same frames and rejections in the same order, and
// every frame must be what its header, CRC and footer say.
//
// Input: bytes 0-1 choose the MTU (1 to 8192), byte 2 the window's extra
// room beyond MTU + 8, byte 3 seeds the chunk sizes. The rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bindings/serial/serial_frame.hpp"
#include "protocols/wire_bytes.hpp"

namespace {

using qor_internal::SerialFrameParser;
using qor_internal::SerialFrameRejection;

struct Seen {
  SerialFrameParser::Event event;
  std::vector<uint8_t> payload;
  SerialFrameRejection rejection;
};

bool same(const Seen &a, const Seen &b) {
  if (a.event != b.event || a.payload != b.payload) return false;
  if (a.event != SerialFrameParser::Event::kRejected) return true;
  const SerialFrameRejection &x = a.rejection;
  const SerialFrameRejection &y = b.rejection;
  return x.kind == y.kind && x.length == y.length && x.footer_ok == y.footer_ok &&
         x.crc_ok == y.crc_ok && x.received_crc == y.received_crc &&
         x.computed_crc == y.computed_crc && x.found == y.found &&
         x.next_header == y.next_header && x.index == y.index;
}

void check_frame(const SerialFrameParser &parser, uint32_t mtu) {
  const uint32_t length = parser.payload_length();
  const uint8_t *payload = parser.payload();
  const uint8_t *header = payload - qor_internal::kSerialHeaderBytes;
  if (length == 0 || length > mtu) abort();
  if (header[0] != qor_internal::kSerialSyncFirst || header[1] != qor_internal::kSerialSyncSecond)
    abort();
  if (qor_internal::load_u16(header + 2) + 1u != length) abort();
  if (qor_internal::load_u16(header + 4) != qor_internal::serial_crc16(payload, length)) abort();
  if (payload[length] != qor_internal::kSerialFooterFirst ||
      payload[length + 1] != qor_internal::kSerialFooterSecond)
    abort();
}

// Feeds the stream in chunks of at most `largest` bytes (0: as much as the
// window takes), the sizes drawn from `seed`.
std::vector<Seen> run(const uint8_t *stream, size_t size, uint32_t mtu, uint32_t capacity,
                      uint32_t seed, uint32_t largest) {
  std::vector<uint8_t> window(capacity);
  SerialFrameParser parser;
  parser.start(window.data(), capacity, mtu);
  std::vector<Seen> seen;
  size_t at = 0;
  uint32_t state = seed * 2654435761u + 1;
  while (at < size) {
    uint32_t room = 0;
    uint8_t *space = parser.space(&room);
    if (room == 0 || space < window.data() || space + room > window.data() + capacity) abort();
    size_t n = room < size - at ? room : size - at;
    if (largest != 0) {
      state = state * 1103515245u + 12345u;
      const size_t chunk = (state >> 16) % largest + 1;
      if (chunk < n) n = chunk;
    }
    std::memcpy(space, stream + at, n);
    parser.commit(static_cast<uint32_t>(n));
    at += n;
    for (;;) {
      const SerialFrameParser::Event event = parser.next();
      if (event == SerialFrameParser::Event::kNeedBytes) break;
      Seen one{event, {}, {}};
      if (event == SerialFrameParser::Event::kFrame) {
        check_frame(parser, mtu);
        one.payload.assign(parser.payload(), parser.payload() + parser.payload_length());
      } else {
        one.rejection = parser.rejection();
      }
      seen.push_back(std::move(one));
    }
    if (parser.held() > capacity) abort();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const uint32_t mtu = (uint32_t{data[0]} << 8 | data[1]) % qor_internal::kSerialLargestMtu + 1;
  const uint32_t capacity = mtu + qor_internal::kSerialFrameOverhead + data[2];
  const uint32_t seed = data[3];
  const std::vector<Seen> whole = run(data + 4, size - 4, mtu, capacity, seed, 0);
  const std::vector<Seen> chunked = run(data + 4, size - 4, mtu, capacity, seed, 1 + seed % 17);
  if (whole.size() != chunked.size()) abort();
  for (size_t i = 0; i < whole.size(); ++i)
    if (!same(whole[i], chunked[i])) abort();
  return 0;
}
