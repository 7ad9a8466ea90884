// Registration traffic into a router, handed up a stack as its medium would
// deliver it.
//
// BM_RegistrationsAtMediaAddresses: the peers of one stack (one that serves
// several media addresses) register 32 labels at each of 10, 1 000 and
// 10 000 media addresses, one registration message per address. Reported per
// registration (one label at one address): the time the router takes and the
// heap bytes the registrations hold (router and label database together);
// the 10-address run is the baseline, and the larger runs report their
// ratio to it.
//
// BM_LabelChurn: a peer registers labels 32 at a time and withdraws them
// again, against a label limit of 100; reported: how many labels came and
// went before a new one was first refused (the run stops at 1 000 000), the
// time per registration, and the heap bytes held afterwards against those
// held after the first wave (the baseline).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor/zu_message.h"
#include "qor/zu_router.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_database.h"
#include "qor/zu_router_protocol.h"

namespace {

constexpr uint32_t kLabelsPerMessage = 32;
constexpr uint32_t kFirstLabel = 0x1000;

// Bytes the process holds from malloc, in the heap and in mapped blocks.
size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The bottom of the stack: what the router sends down (responses, passing
// on) goes no further.
const zu_router_protocol_operations_structure *wire_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    operations.size = [](const void *) -> uint32_t { return 8; };
    operations.initialize = [](ZU_Router_Protocol_Type, const void *) {
      return ZU_Status_SUCCESS;
    };
    operations.transmit = [](ZU_Router_Protocol_Type,
                             routerProtocolHeaderStructure *buffer) -> ZU_Status {
      ZU_Router_Buffer_Release(buffer);
      return ZU_Status_SUCCESS;
    };
    return operations;
  }();
  return &table;
}

// An unsigned registration stream of entries (action, label) in domain 0.
std::vector<uint8_t> registration_stream(uint8_t action, uint32_t first, uint32_t count) {
  std::vector<uint8_t> stream(ZU_MESSAGE_STREAM_HEADER_SIZE + count * 8);
  ZU_Message_Format_Stream_Header(stream.data(), count * 8, count * 8, 0, 0, 0, 0, 0, 0);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t *entry = stream.data() + ZU_MESSAGE_STREAM_HEADER_SIZE + i * 8;
    const uint32_t label = first + i;
    entry[0] = action;
    for (int b = 0; b < 4; ++b) entry[4 + b] = static_cast<uint8_t>(label >> (8 * b));
  }
  return stream;
}

class Rig {
 public:
  Rig(uint32_t maximum_labels, uint32_t maximum_stack_registrations) {
    ZU_Status status = 0;
    zu_router_database_configuration_structure database{};
    database.REGISTRATION_TYPE = ZU_ROUTER_REGISTRATION_TYPE_QUEUED;
    database.INITIAL_NUMBER_QUERIES = 4;
    database.QUERIES_PER_ALLOC_BLOCK = 4;
    database.INITIAL_NUMBER_OBJECTS = 128;
    database.OBJECTS_PER_ALLOC_BLOCK = 32;
    database.MAXIMUM_NUMBER_LABELS = maximum_labels;
#ifdef ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_REGISTRATIONS_PER_STACK
    database.MAXIMUM_REGISTRATIONS_PER_STACK = maximum_stack_registrations;
#else
    (void)maximum_stack_registrations;
#endif
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    zu_router_configuration_structure router{};
    router.NODE_ID = 1;
    router.BUFFER_SIZE = 256;
    router_ = ZU_Router_Create(database_, nullptr, nullptr, &router, &status);
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_malloc(), nullptr, &status);
    layer_configuration_ = {router_, "BENCH_STACK", 0, 0};
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &layer_configuration_, &status);
    bottom_ = ZU_Router_Protocol_Create(wire_operations(), nullptr, &status);
    if (database_ == nullptr || router_ == nullptr || pool_ == nullptr || top_ == nullptr ||
        bottom_ == nullptr || ZU_Router_Protocol_Bind(top_, nullptr, bottom_, pool_) != 0 ||
        ZU_Router_Protocol_Bind(bottom_, top_, nullptr, pool_) != 0 ||
        ZU_Router_Register_Protocol(router_, top_, ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES) !=
            0) {
      std::fprintf(stderr, "set-up failed: %u\n", status);
      std::exit(1);
    }
  }
  ~Rig() {
    ZU_Router_Deregister_Protocol(router_, top_);
    ZU_Router_Protocol_Delete_Stack(top_);
    ZU_Router_Buffer_Delete(pool_);
    ZU_Router_Delete(router_);
    ZU_Router_Database_Delete(database_);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  // A registration message from the peer at the media address.
  void hand_up(uint32_t media_address, const std::vector<uint8_t> &stream) {
    const auto size = static_cast<uint32_t>(stream.size());
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool_, size);
    if (buffer == nullptr) std::exit(1);
    ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_REGISTRATION_MESSAGE, 0, 8, size);
    ZU_Router_Set_Endian(&buffer->router_header);
    buffer->media_address = media_address;
    std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), stream.data(), size);
    if (ZU_Router_Protocol_Send_Up_Stack(bottom_, buffer) != ZU_Status_SUCCESS)
      ZU_Router_Buffer_Release(buffer);
  }

  // True when a local send of the label would go down the stack.
  bool sends(uint32_t label) const {
    zu_router_query_key key{};
    key.label = label;
    ZU_Router_Database_Query_Type query = nullptr;
    if (ZU_Router_Database_Query_Open(database_, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query) != 0)
      return false;
    bool found = false;
    while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query))
      found = found || result->kind == ZU_ROUTER_RESULT_PROTOCOL;
    ZU_Router_Database_Query_Close(query);
    return found;
  }

 private:
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
  ZU_Router_Buffer_Type pool_ = nullptr;
  zu_router_protocol_configuration_structure layer_configuration_{};
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type bottom_ = nullptr;
};

struct Figures {
  double nanoseconds = 0;
  double bytes = 0;
};
Figures baseline_registration;

void BM_RegistrationsAtMediaAddresses(benchmark::State &state) {
  const auto addresses = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> stream = registration_stream(1, kFirstLabel, kLabelsPerMessage);
  const double registrations = static_cast<double>(addresses) * kLabelsPerMessage;
  Figures total;
  uint64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Rig rig(0, 0xFFFFFFFFu);
      const size_t heap_before = heap_in_use();
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t address = 1; address <= addresses; ++address) rig.hand_up(address, stream);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      state.PauseTiming();
      total.nanoseconds += std::chrono::duration<double, std::nano>(elapsed).count();
      total.bytes += static_cast<double>(heap_in_use() - heap_before);
      ++runs;
      if (!rig.sends(kFirstLabel)) state.SkipWithError("the registrations were not taken");
    }
    state.ResumeTiming();
  }
  const Figures mean{total.nanoseconds / runs / registrations, total.bytes / runs / registrations};
  if (addresses == 10) baseline_registration = mean;
  state.counters["ns_per_registration"] = mean.nanoseconds;
  state.counters["bytes_per_registration"] = mean.bytes;
  if (baseline_registration.nanoseconds > 0) {
    state.counters["time_ratio_to_10"] = mean.nanoseconds / baseline_registration.nanoseconds;
    state.counters["bytes_ratio_to_10"] = mean.bytes / baseline_registration.bytes;
  }
}
BENCHMARK(BM_RegistrationsAtMediaAddresses)->Arg(10)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationsAtMediaAddresses)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistrationsAtMediaAddresses)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LabelChurn(benchmark::State &state) {
  constexpr uint32_t kLimit = 100;
  constexpr uint32_t kMostLabels = 1000000;
  for (auto _ : state) {
    Rig rig(kLimit, 0);
    const size_t heap_before = heap_in_use();
    double first_wave_bytes = 0;
    uint32_t churned = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t first = kFirstLabel; churned < kMostLabels; first += kLabelsPerMessage) {
      rig.hand_up(0, registration_stream(1, first, kLabelsPerMessage));
      if (!rig.sends(first + kLabelsPerMessage - 1)) break;  // refused
      rig.hand_up(0, registration_stream(2, first, kLabelsPerMessage));
      churned += kLabelsPerMessage;
      if (churned == kLabelsPerMessage)
        first_wave_bytes = static_cast<double>(heap_in_use() - heap_before);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double held = static_cast<double>(heap_in_use() - heap_before);
    state.counters["labels_before_refusal"] = churned;
    state.counters["ns_per_registration"] =
        std::chrono::duration<double, std::nano>(elapsed).count() / (2.0 * churned);
    state.counters["heap_bytes_after"] = held;
    state.counters["heap_ratio_to_first_wave"] = first_wave_bytes > 0 ? held / first_wave_bytes : 0;
  }
}
BENCHMARK(BM_LabelChurn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  // Freed memory stays with the process, as in a node that runs for long:
  // every run, small or large, takes its memory from the heap rather than
  // from fresh pages of the system.
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
