// libFuzzer target: the TCP binding's stream framer, datagram check and
// server address parser. The input's first byte picks which:
// - framer: the rest is a stream, fed in chunk sizes taken from its own
//   bytes, with frames above a body limit discarded; every frame found is
//   compared with the same stream framed byte by byte, reads never go past
//   the part the framer asked for, and a broken header ends both alike.
// - datagram: the rest is a datagram; a verdict to use it must mean one
//   whole frame of exactly its length.
// - address: the rest is a server address text; an accepted one must write
//   back out and parse again to the same address and port.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/tcp/tcp_wire.hpp"

namespace {

using namespace qor_internal::tcp;

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;
  size_t discarded = 0;
  bool broken = false;
};

// Frames `stream` in chunks of the sizes in `chunks` (cycled; 0 means 1).
Outcome frame_all(const uint8_t *stream, size_t size, const uint8_t *chunks, size_t chunk_count,
                  uint32_t body_limit) {
  Outcome out;
  StreamFramer framer;
  std::vector<uint8_t> current;
  size_t at = 0, next_chunk = 0;
  while (at < size) {
    size_t count = chunk_count == 0 ? 1 : chunks[next_chunk++ % chunk_count];
    if (count == 0) count = 1;
    if (count > framer.missing()) count = framer.missing();
    if (count > size - at) count = size - at;
    if (framer.missing() == 0) std::abort();
    if (uint8_t *to = framer.position()) {
      // The place to write must hold the whole part the framer asked for.
      const uint8_t *area_end = framer.in_header()
                                    ? framer.header_area() + kRouterHeaderBytes
                                    : current.data() + current.size();
      if (to + framer.missing() > area_end) std::abort();
      std::memcpy(to, stream + at, count);
    }
    at += count;
    StreamFramer::Step step = framer.advance(static_cast<uint32_t>(count));
    if (step == StreamFramer::Step::kHeader) {
      const FrameLengths lengths = frame_lengths(framer.header());
      if (!lengths.usable || lengths.body != framer.body()) std::abort();
      if (framer.body() > body_limit) {
        step = framer.discard();
      } else {
        current.assign(kRouterHeaderBytes + framer.body(), 0);
        step = framer.place(current.data());
      }
    }
    switch (step) {
      case StreamFramer::Step::kMessage:
        out.frames.push_back(current);
        framer.reset();
        break;
      case StreamFramer::Step::kDiscarded:
        ++out.discarded;
        break;
      case StreamFramer::Step::kBroken:
        out.broken = true;
        return out;
      default:
        break;
    }
  }
  return out;
}

void check_framer(const uint8_t *data, size_t size) {
  if (size < 2) return;
  const size_t chunk_count = data[0] % 16;
  const uint32_t body_limit = data[1] * 64u;
  data += 2;
  size -= 2;
  if (chunk_count > size) return;
  const uint8_t *chunks = data;
  const Outcome chunked = frame_all(data + chunk_count, size - chunk_count, chunks, chunk_count,
                                    body_limit);
  const uint8_t one = 1;
  const Outcome bytewise = frame_all(data + chunk_count, size - chunk_count, &one, 1, body_limit);
  if (chunked.frames != bytewise.frames || chunked.discarded != bytewise.discarded ||
      chunked.broken != bytewise.broken)
    std::abort();
}

void check_datagram_bytes(const uint8_t *data, size_t size) {
  const DatagramCheck check = check_datagram(data, size < 8 ? size : 8, size);
  if (check.verdict != DatagramVerdict::kUse) return;
  zu_router_message_header_structure header = host_order_header(data);
  if (header.header_length < 8) std::abort();
  if (uint64_t{header.header_length} + header.size != size) std::abort();
  if (uint64_t{check.body} + kRouterHeaderBytes != size) std::abort();
}

void check_address(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  uint32_t address = 0;
  uint16_t port = 0;
  if (!parse_server_address(text.c_str(), &address, &port)) return;
  if (port == 0) std::abort();
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  char again[32];
  std::snprintf(again, sizeof again, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3],
                port);
  uint32_t address_again = 0;
  uint16_t port_again = 0;
  if (!parse_server_address(again, &address_again, &port_again) || address_again != address ||
      port_again != port)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      check_framer(data + 1, size - 1);
      break;
    case 1:
      check_datagram_bytes(data + 1, size - 1);
      break;
    default:
      check_address(data + 1, size - 1);
      break;
  }
  return 0;
}
