// Raw-device frames (older edition): frames per second found and converted
// to payloads while reading them from the pty test device, beside a plain
// read of the same bytes from the same device in the same run; and the same
// pair over bytes already in memory (find and convert beside one memcpy of
// the bytes), which shows the codec's own cost without the device. The
// ratios to each baseline, and the reader's CPU time per frame, are printed
// at the end.
//
// A writer thread keeps the device's side of the pty full with a block of
// frames (fixed-layout frames of 32 bytes with a CRC-16, and junk between
// some of them) for as long as a pty benchmark runs.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "edition64/raw_device/xrd_codec.hpp"
#include "qor/byte_order.h"
#include "qor/dev_port_if.h"
#include "qor/zu_log.h"
#include "support/pty_device.hpp"

namespace {

constexpr uint32_t kKind = 8;
constexpr uint32_t kFrameSize = 32;
constexpr uint32_t kFramesPerBlock = 128;
constexpr uint32_t kReadSize = 4096;
constexpr uint64_t kPolynomial = 0x1021;

// One fixed-layout definition: 7E 7F, a u16 identifier (swapped), a u32, 22
// bytes, a CRC-16 over the frame, 0D.
struct Definitions {
  std::vector<xrd_field_definition> fields;
  xrd_message_entry entry{};
  xrd_message_group group{};
  xrd_frame_definition definition{};
  xrd_message_definition_set set{};

  explicit Definitions(bool with_crc) {
    fields = {{0, XRD_FIELD_U16, 2, 2, 4, 0, {}},
              {1, XRD_FIELD_U32, 4, 4, 8, 0, {}},
              {2, XRD_FIELD_BYTES, 22, 8, 30, 0, {}},
              {3, XRD_FIELD_U16, 2, 30, 32, 0, {}}};
    entry = {0x100, 1, 0, nullptr, static_cast<uint32_t>(fields.size()), fields.data()};
    group = {nullptr, 1, &entry};
    definition.frame_size = kFrameSize;
    definition.minimum_length = kFrameSize;
    definition.byte_swap = 1;
    definition.fixed_layout = 1;
    definition.device_kind = kKind;
    definition.start_byte_count = 2;
    definition.start_byte_1 = 0x7E;
    definition.start_byte_2 = 0x7F;
    definition.crc_size = with_crc ? 2 : 0;
    definition.crc_mode = XRD_CRC_BOTH_WAYS;
    definition.crc_polynomial = kPolynomial;
    definition.message_group_count = 1;
    definition.message_groups = &group;
    set = {1, kReadSize, &definition};
  }
};

// The frames' CRC is checked and recomputed into the payload bit by bit;
// the set without a CRC shows what the rest of the codec costs.
Definitions &definitions(bool with_crc = true) {
  static Definitions with(true), without(false);
  return with_crc ? with : without;
}

// kFramesPerBlock frames, a junk byte after every eighth.
std::vector<uint8_t> frame_block() {
  std::vector<uint8_t> block;
  for (uint32_t i = 0; i < kFramesPerBlock; ++i) {
    std::vector<uint8_t> frame(kFrameSize, static_cast<uint8_t>(i));
    frame[0] = 0x7E;
    frame[1] = 0x7F;
    frame[kFrameSize - 2] = frame[kFrameSize - 1] = 0;
    uint32_t width = 0;
    const uint64_t crc = computeCRC(frame.data(), 0, 0, kPolynomial, &width, kFrameSize);
    frame[kFrameSize - 2] = static_cast<uint8_t>(crc);
    frame[kFrameSize - 1] = static_cast<uint8_t>(crc >> 8);
    block.insert(block.end(), frame.begin(), frame.end());
    if (i % 8 == 7) block.push_back(0x55);
  }
  return block;
}

struct Sink {
  const xrd_message_definition_set *set = &definitions().set;
  uint64_t frames = 0;
  uint64_t payload_bytes = 0;
  uint8_t payload[64];
};

void convert_frame(void *context, uint32_t definition, const uint8_t *frame, uint32_t length) {
  auto *sink = static_cast<Sink *>(context);
  if (frame == nullptr) return;
  uint32_t payload_length = 0, label = 0, domain = 0;
  if (xrd_frame_to_payload(sink->set, definition, frame, length, sink->payload,
                           sizeof sink->payload, &payload_length, &label, &domain) == 0) {
    ++sink->frames;
    sink->payload_bytes += payload_length;
  }
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The device and the writer that keeps it full while a benchmark runs.
class Feeder {
 public:
  Feeder() : block_(frame_block()) {
    record_.kind = kKind;
    ok_ = device_.ok() && dev_port_if_SelectDevice(&record_) == ZU_Status_SUCCESS &&
          dev_port_if_Open(record_) == ZU_Status_SUCCESS &&
          dev_port_if_Set_Timeout_Read(record_, 1000) == ZU_Status_SUCCESS;
    if (!ok_) return;
    writer_running_.store(true);
    writer_ = std::thread([this] {
      while (!stop_.load()) device_.send(block_);
      writer_running_.store(false);
    });
  }
  ~Feeder() {
    stop_.store(true);
    // Reads on until the writer, which may wait for room, has seen the stop.
    std::vector<uint8_t> buffer(kReadSize);
    while (writer_running_.load()) dev_port_if_Read(record_, buffer.data(), kReadSize);
    if (writer_.joinable()) writer_.join();
    if (ok_) dev_port_if_Close(record_);
    ZU_Free(record_.operations);
  }
  bool ok() const { return ok_; }
  dev_port_if_device_structure &record() { return record_; }
  const std::vector<uint8_t> &block() const { return block_; }

 private:
  qor_test::PtyDevice device_{kKind};
  dev_port_if_device_structure record_{};
  std::vector<uint8_t> block_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> writer_running_{false};
  bool ok_ = false;
  std::thread writer_;
};

// Per iteration, one block's worth of frames: the baseline reads the
// block's bytes, the candidate reads until it has found and converted the
// block's frames.
void PtyPlainRead(benchmark::State &state) {
  Feeder feeder;
  if (!feeder.ok()) {
    state.SkipWithError("no pty device");
    return;
  }
  std::vector<uint8_t> buffer(kReadSize);
  const size_t block = feeder.block().size();
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    size_t got = 0;
    while (got < block) {
      const int32_t n = dev_port_if_Read(feeder.record(), buffer.data(),
                                         static_cast<uint32_t>(std::min<size_t>(kReadSize, block - got)));
      if (n <= 0) {
        state.SkipWithError("the device stopped");
        return;
      }
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBlock);
  state.counters["cpu_ns_per_frame"] =
      (thread_cpu_seconds() - cpu_start) * 1e9 / static_cast<double>(state.iterations() * kFramesPerBlock);
}
BENCHMARK(PtyPlainRead)->UseRealTime();

void PtyFindAndConvert(benchmark::State &state) {
  Feeder feeder;
  if (!feeder.ok()) {
    state.SkipWithError("no pty device");
    return;
  }
  std::vector<uint8_t> bytes(2 * kReadSize + kFrameSize);
  uint32_t waiting = 0;
  Sink sink;
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    const uint64_t target = sink.frames + kFramesPerBlock;
    while (sink.frames < target) {
      const int32_t n = dev_port_if_Read(feeder.record(), bytes.data() + waiting, kReadSize);
      if (n <= 0) {
        state.SkipWithError("the device stopped");
        return;
      }
      const uint32_t held = waiting + static_cast<uint32_t>(n);
      const uint32_t consumed =
          xrd_find_frames(&definitions().set, bytes.data(), held, 2 * kReadSize, convert_frame, &sink);
      waiting = held - consumed;
      std::memmove(bytes.data(), bytes.data() + consumed, waiting);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBlock);
  state.counters["cpu_ns_per_frame"] =
      (thread_cpu_seconds() - cpu_start) * 1e9 / static_cast<double>(state.iterations() * kFramesPerBlock);
}
BENCHMARK(PtyFindAndConvert)->UseRealTime();

// The codec alone, over a block already in memory.
void MemoryPlainCopy(benchmark::State &state) {
  const std::vector<uint8_t> block = frame_block();
  std::vector<uint8_t> copy(block.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), block.data(), block.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBlock);
}
BENCHMARK(MemoryPlainCopy);

void MemoryFindAndConvert(benchmark::State &state, bool with_crc) {
  const std::vector<uint8_t> block = frame_block();
  Sink sink;
  sink.set = &definitions(with_crc).set;
  for (auto _ : state) {
    xrd_find_frames(sink.set, block.data(), static_cast<uint32_t>(block.size()), 2 * kReadSize,
                    convert_frame, &sink);
    benchmark::DoNotOptimize(sink.payload_bytes);
  }
  if (sink.frames != static_cast<uint64_t>(state.iterations()) * kFramesPerBlock)
    state.SkipWithError("frames lost");
  state.SetItemsProcessed(state.iterations() * kFramesPerBlock);
}
BENCHMARK_CAPTURE(MemoryFindAndConvert, crc16, true);
BENCHMARK_CAPTURE(MemoryFindAndConvert, without_crc, false);

// Keeps each run's frames per second; prints each candidate's ratio to its
// baseline at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
      const auto cpu = run.counters.find("cpu_ns_per_frame");
      if (cpu != run.counters.end()) cpu_[run.benchmark_name()] = cpu->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nFrames per second, candidate / baseline in this run:\n");
    ratio("PtyFindAndConvert/real_time", "PtyPlainRead/real_time");
    ratio("MemoryFindAndConvert/crc16", "MemoryPlainCopy");
    ratio("MemoryFindAndConvert/without_crc", "MemoryPlainCopy");
  }

 private:
  void ratio(const std::string &candidate, const std::string &baseline) const {
    const auto c = rates_.find(candidate), b = rates_.find(baseline);
    if (c == rates_.end() || b == rates_.end() || b->second <= 0) return;
    std::printf("  %-28s %12.0f /s  beside %-24s %12.0f /s  ratio %.3f\n", candidate.c_str(),
                c->second, baseline.c_str(), b->second, c->second / b->second);
    const auto cc = cpu_.find(candidate), bc = cpu_.find(baseline);
    if (cc != cpu_.end() && bc != cpu_.end())
      std::printf("  %-28s reader CPU %.0f ns per frame beside %.0f ns\n", "", cc->second,
                  bc->second);
  }

  std::map<std::string, double> rates_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
