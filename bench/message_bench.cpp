// Writing a message as a stream and reading it back into another message,
// for a small and a page-sized payload, in clear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qor/zu_message.h"

namespace {

// Times two stream operations: a full write and read between two messages, and a peek at a header
// alone. Setup stays outside both timed loops, so the round trip reuses one sender, one receiver
// and one buffer, and the size reported by the write bounds the read that follows it.
void BM_MessageStreamRoundTrip(benchmark::State &state) {
  const auto payload = static_cast<uint32_t>(state.range(0));
  ZU_Status status = 0;
  ZU_Message_Type sender = ZU_Message_Create_With_Buffer(payload, 0, 0, &status);
  ZU_Message_Type receiver = ZU_Message_Create_With_Buffer(payload, 0, 0, &status);
  if (sender == nullptr || receiver == nullptr) {
    state.SkipWithError("message creation failed");
    return;
  }
  std::memset(ZU_Message_get_Buffer_Address(sender, &status), 0x5A, payload);
  ZU_Message_set_Data_Size(sender, payload);
  ZU_Message_set_Label(sender, 273);
  ZU_Message_set_Domain(sender, 2);
  // The stream carries a header ahead of the data, so a 64-byte payload needs
  // ZU_MESSAGE_STREAM_HEADER_SIZE + 64 bytes.
  std::vector<uint8_t> stream(ZU_MESSAGE_STREAM_HEADER_SIZE + payload);
  const auto stream_capacity = static_cast<uint32_t>(stream.size());
  for (auto _ : state) {
    uint32_t stream_size = 0;
    ZU_Status out = ZU_Message_Output_Stream(sender, stream.data(), 0, stream_capacity,
                                             &stream_size, nullptr, 1, 0);
    ZU_Status in = ZU_Message_Input_Stream(receiver, stream.data(), 0, 0, stream_size, nullptr);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(in);
    benchmark::ClobberMemory();
  }
  // Throughput counts header and payload once per iteration, although each iteration both writes
  // and reads them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stream_capacity);
  ZU_Message_Delete(sender);
  ZU_Message_Delete(receiver);
}
BENCHMARK(BM_MessageStreamRoundTrip)->Arg(64)->Arg(4096);

void BM_MessagePeekStream(benchmark::State &state) {
  uint8_t header[ZU_MESSAGE_STREAM_HEADER_SIZE];
  // Formatted once before the loop, so only the peek is timed; no message object or payload is
  // needed.
  ZU_Message_Format_Stream_Header(header, 64, 64, 0, 273, 2, 5, 0, 0);
  for (auto _ : state) {
    uint32_t label = 0, domain = 0, size = 0;
    int32_t priority = 0;
    ZU_Message_Peek_Stream(header, 0, sizeof header, &label, &domain, &size, &priority);
    benchmark::DoNotOptimize(label);
    benchmark::DoNotOptimize(priority);
  }
}
BENCHMARK(BM_MessagePeekStream);

}  // namespace

BENCHMARK_MAIN();
