// Memory-mapped transfers: the four transfer functions writing 4 KiB of
// 1-byte and of 4-byte elements to "device" memory, beside a plain memcpy
// of the same 4 KiB in the same run; the ratios to it are printed at the
// end. The element copies touch every device element once at its width by
// design, so they are expected to be slower than one block copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qor/zu_memory_mapped.h"

namespace {

constexpr uint32_t kBytes = 4096;

alignas(64) uint8_t local_memory[kBytes];
alignas(64) uint8_t device_memory[kBytes];

void PlainMemcpy(benchmark::State &state) {
  for (auto _ : state) {
    std::memcpy(device_memory, local_memory, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(PlainMemcpy);

void Transfer(benchmark::State &state, zu_memory_mapped_transfer_function function,
              uint32_t width_code) {
  const uint32_t width = 1u << width_code;
  const zu_memory_mapped_device_structure device{local_memory, width_code,   width,
                                                 device_memory, width_code, width,
                                                 kBytes / width};
  for (auto _ : state) {
    if (function(&device, ZU_MEMORY_MAPPED_WRITE, nullptr, 0) != ZU_Status_SUCCESS) {
      state.SkipWithError("transfer refused");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK_CAPTURE(Transfer, general_1_byte, zu_memory_mapped_transfer_memory_copy, 0);
BENCHMARK_CAPTURE(Transfer, byte_1_byte, zu_memory_mapped_transfer_byte_memory_copy, 0);
BENCHMARK_CAPTURE(Transfer, memcpy_1_byte, zu_memory_mapped_transfer_memcpy_memory_copy, 0);
BENCHMARK_CAPTURE(Transfer, general_4_byte, zu_memory_mapped_transfer_memory_copy, 2);
BENCHMARK_CAPTURE(Transfer, int_4_byte, zu_memory_mapped_transfer_int_memory_copy, 2);

// Keeps each run's time per iteration while the console shows the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto baseline = times_.find("PlainMemcpy");
    if (baseline == times_.end() || baseline->second <= 0) return;
    std::printf("\nTime per 4 KiB relative to PlainMemcpy (%.1f ns):\n", baseline->second);
    for (const auto &[name, time] : times_)
      if (name != "PlainMemcpy") std::printf("  %-32s %8.2fx\n", name.c_str(), time / baseline->second);
  }

 private:
  std::map<std::string, double> times_;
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
