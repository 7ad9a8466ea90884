// Serial line costs, each beside its plain baseline in the same run:
//   parser   bytes per second through the frame parser (copied into its
//            window in chunks of 4 KiB, as the frame-processing thread moves
//            them, and parsed into frames) against a plain CRC-16 pass over
//            the same bytes; frames of 64, 256 and 1024 bytes back to back,
//            and the 256-byte frames with noise bursts between them.
// Each case runs in rounds, baseline and candidate alternating, and reports
// the median of each and their ratio.
//
//   bench_serial_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bindings/serial/serial_frame.hpp"

namespace {

using qor_internal::SerialFrameParser;

constexpr int kRounds = 9;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Work>
double seconds(Work &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// About 4 MiB of frames of `payload` bytes, with up to `noise` bytes of
// noise between them.
std::vector<uint8_t> make_stream(uint32_t payload, uint32_t noise, uint32_t *frames) {
  std::mt19937 random(payload);
  std::vector<uint8_t> stream;
  std::vector<uint8_t> bytes(payload);
  std::vector<uint8_t> frame(payload + qor_internal::kSerialFrameOverhead);
  *frames = 0;
  while (stream.size() < (4u << 20)) {
    for (uint32_t k = noise == 0 ? 0 : random() % (noise + 1); k > 0; --k) {
      static constexpr uint8_t kNoise[] = {0xFB, 0xAD, 0x04, 0x52, 0x00};
      stream.push_back(kNoise[random() % 5]);
    }
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    qor_internal::build_serial_frame(frame.data(), bytes.data(), payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    ++*frames;
  }
  return stream;
}

void parser_case(uint32_t payload, uint32_t noise) {
  uint32_t frames = 0;
  const std::vector<uint8_t> stream = make_stream(payload, noise, &frames);
  constexpr uint32_t kMtu = 1024;
  constexpr uint32_t kChunk = 4096;
  std::vector<uint8_t> window(kMtu + qor_internal::kSerialFrameOverhead + kChunk);
  uint16_t crc_sink = 0;
  uint64_t payload_sink = 0;
  uint32_t parsed = 0;

  auto baseline = [&] { crc_sink ^= qor_internal::serial_crc16(stream.data(), stream.size()); };
  auto candidate = [&] {
    SerialFrameParser parser;
    parser.start(window.data(), static_cast<uint32_t>(window.size()), kMtu);
    parsed = 0;
    size_t at = 0;
    while (at < stream.size()) {
      uint32_t room = 0;
      uint8_t *space = parser.space(&room);
      const size_t n = std::min<size_t>({room, kChunk, stream.size() - at});
      std::memcpy(space, stream.data() + at, n);
      parser.commit(static_cast<uint32_t>(n));
      at += n;
      for (;;) {
        const SerialFrameParser::Event event = parser.next();
        if (event == SerialFrameParser::Event::kNeedBytes) break;
        if (event == SerialFrameParser::Event::kFrame) {
          payload_sink += parser.payload()[0];
          ++parsed;
        }
      }
    }
  };
  baseline();
  candidate();
  if (parsed != frames) {
    std::fprintf(stderr, "parser gave %u frames of %u\n", parsed, frames);
    std::exit(1);
  }
  std::vector<double> plain, parsing;
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(seconds(baseline));
    parsing.push_back(seconds(candidate));
  }
  const double mib = static_cast<double>(stream.size()) / (1 << 20);
  const double base = mib / median(plain), over = mib / median(parsing);
  char what[64];
  std::snprintf(what, sizeof what, "parser %u B frames%s", payload, noise ? ", noise" : "");
  std::printf("%-32s %12.0f %12.0f %8.3f %12.0f\n", what, base, over, over / base,
              frames / median(parsing));
  if (crc_sink == 0xFFFF && payload_sink == 1) std::printf("\n");
}

}  // namespace

int main() {
  std::printf("%-32s %12s %12s %8s %12s\n", "case", "CRC MiB/s", "parse MiB/s", "ratio",
              "frames/s");
  parser_case(64, 0);
  parser_case(256, 0);
  parser_case(1024, 0);
  parser_case(256, 16);
  return 0;
}
