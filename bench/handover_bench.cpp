// One hop through a hand-over module against a direct call: a sender hands
// buffers down a stack whose bottom layer counts and releases them, either
// straight (the baseline: the sender's call reaches the bottom layer) or
// through a module whose worker thread takes them over.
//
// Two figures per row, each beside the baseline of the same run:
//   hop        one buffer at a time, the sender waiting until it has reached
//              the bottom layer: median and 99th percentile of that time
//   stream     buffers sent as fast as the sender can with at most kWindow
//              in flight: buffers per second
// for 64-byte and 1 KiB buffers. The ratios are module / baseline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qor/port.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Also sizes the pool: each buffer class holds kWindow + 16 = 272 buffers, so a full window of 256
// still leaves 16 spare.
constexpr uint64_t kWindow = 256;

[[noreturn]] void fail(const char *what, ZU_Status status) {
  std::fprintf(stderr, "%s failed: %u\n", what, static_cast<unsigned>(status));
  std::exit(1);
}

struct Sink {
  std::atomic<uint64_t> taken{0};
};

// Serves as both transmit and receive, so the layer counts a buffer from either direction. The
// buffer goes back to the pool before the count rises: once the sender sees the new count, that
// buffer is no longer in use. The release order pairs with the acquire load in Rig::taken.
ZU_Status sink_take(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  Sink *sink = *static_cast<Sink **>(zu_router_protocol_private_data(layer));
  ZU_Router_Buffer_Release(buffer);
  sink->taken.fetch_add(1, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

const zu_router_protocol_operations_structure *sink_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    // The layer's private data is just one pointer, which initialize fills with the configuration
    // argument. The Sink itself stays with the Rig and has to outlive the layer.
    operations.size = [](const void *) -> uint32_t { return sizeof(Sink *); };
    operations.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    operations.transmit = sink_take;
    operations.receive = sink_take;
    return operations;
  }();
  return &table;
}

// A top layer that only passes buffers down.
const zu_router_protocol_operations_structure *top_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    // No private data is needed, and the handlers not set here stay null from the value
    // initialisation.
    operations.size = [](const void *) -> uint32_t { return 0; };
    operations.initialize = [](ZU_Router_Protocol_Type, const void *) { return ZU_Status_SUCCESS; };
    return operations;
  }();
  return &table;
}

// One hand-over layer to measure. The table is fetched through the function pointer when a Rig is
// built, and the configuration is passed on to the layer's creation.
struct Module {
  const char *name;
  const zu_router_protocol_operations_structure *(*table)();
  const void *configuration;
};

zu_router_protocol_queue_configuration_structure queue_record() {
  zu_router_protocol_queue_configuration_structure record{};
  // Only the downward direction is switched on, since the bench sends nothing up; fields not set
  // here stay zero.
  record.down_enabled = 1;
  record.down_worker = {"QueueDown", 0, 0, 0};
  record.up_worker = {"QueueUp", 0, 0, 0};
  return record;
}
const zu_router_protocol_queue_configuration_structure kQueue = queue_record();

// Owns the pool, the layers and the sink of one stack. A null module leaves middle_ null and binds
// the top layer directly to the sink, which gives the baseline.
class Rig {
 public:
  explicit Rig(const Module *module) {
    entries_[0] = {kWindow + 16, 64};
    entries_[1] = {kWindow + 16, 1024};
    const zu_router_buffer_configuration_structure pool{2, entries_};
    ZU_Status status = 0;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool, &status);
    if (pool_ == nullptr) fail("pool", status);
    top_ = ZU_Router_Protocol_Create(top_operations(), nullptr, &status);
    if (status != ZU_Status_SUCCESS) fail("top layer", status);
    if (module != nullptr) {
      middle_ = ZU_Router_Protocol_Create(module->table(), module->configuration, &status);
      if (status != ZU_Status_SUCCESS) fail(module->name, status);
    }
    bottom_ = ZU_Router_Protocol_Create(sink_operations(), &sink_, &status);
    if (status != ZU_Status_SUCCESS) fail("sink layer", status);
    ZU_Router_Protocol_Type above_bottom = middle_ != nullptr ? middle_ : top_;
    // The chain stops at the first call that fails, with its code left in status for the message.
    // Enabling comes last, when every layer knows its neighbours and the pool.
    if ((status = ZU_Router_Protocol_Bind(top_, nullptr, middle_ != nullptr ? middle_ : bottom_,
                                          pool_)) != 0 ||
        (middle_ != nullptr &&
         (status = ZU_Router_Protocol_Bind(middle_, top_, bottom_, pool_)) != 0) ||
        (status = ZU_Router_Protocol_Bind(bottom_, above_bottom, nullptr, pool_)) != 0 ||
        (status = ZU_Router_Protocol_Enable_Stack(top_)) != 0)
      fail("stack", status);
  }
  ~Rig() {
    // Takes the stack down in the reverse order of the constructor: disabled and unbound first,
    // then the layers from the bottom up, and the pool last because the layers were bound to it.
    // The sink is a member, so it outlives this body.
    ZU_Router_Protocol_Disable_Stack(top_);
    ZU_Router_Protocol_Unbind(top_);
    ZU_Router_Protocol_Delete(bottom_);
    if (middle_ != nullptr) ZU_Router_Protocol_Delete(middle_);
    ZU_Router_Protocol_Delete(top_);
    ZU_Router_Buffer_Delete(pool_);
  }

  // The caller has to limit what is in flight, because an empty pool ends the process here instead
  // of waiting. After a successful send the buffer belongs to the stack, and the sink releases it.
  void send(uint32_t bytes) {
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool_, bytes);
    if (buffer == nullptr) fail("obtain", 0);
    ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, 8, bytes);
    std::memset(ZU_Router_Buffer_Get_Buffer(buffer), 0x5A, bytes);
    const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(top_, buffer);
    if (sent != ZU_Status_SUCCESS) fail("send", sent);
  }
  uint64_t taken() const { return sink_.taken.load(std::memory_order_acquire); }

 private:
  zu_router_buffer_pool_entry entries_[2]{};
  Sink sink_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, middle_ = nullptr, bottom_ = nullptr;
};

struct Figures {
  double hop_median_us;
  double hop_p99_us;
  double stream_per_second;
};

Figures measure(const Module *module, uint32_t bytes, uint32_t hops, uint32_t stream) {
  Rig rig(module);
  std::vector<double> samples;
  samples.reserve(hops);
  // With hops = 20000 this runs 22000 times and drops the first 2000, leaving exactly the 20000
  // samples reserved above, so the vector does not grow while measuring.
  for (uint32_t i = 0; i < hops + hops / 10; ++i) {
    const uint64_t before = rig.taken();
    const auto start = Clock::now();
    rig.send(bytes);
    // Spins without yielding, so that giving up the processor does not add to the sample. Only one
    // buffer is out, so any change of the count means it has arrived; on the direct path the count
    // has already moved when send returns.
    while (rig.taken() == before) {
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= hops / 10) samples.push_back(us);  // the first tenth warms up
  }
  std::sort(samples.begin(), samples.end());
  Figures figures{};
  // Indexes into the sorted samples: for 20000 of them the median is element 10000 and the 99th
  // percentile element 19800.
  figures.hop_median_us = samples[samples.size() / 2];
  figures.hop_p99_us = samples[samples.size() * 99 / 100];

  // The sink's count is not reset after the hops, so the stream is counted from here.
  const uint64_t base = rig.taken();
  const auto start = Clock::now();
  // base + i is the count once all earlier buffers have arrived, so subtracting taken() gives the
  // number in flight. At i = 256 with none taken the difference is 256, and the sender yields
  // until one arrives.
  for (uint32_t i = 0; i < stream; ++i) {
    while (base + i - rig.taken() >= kWindow) std::this_thread::yield();
    rig.send(bytes);
  }
  while (rig.taken() < base + stream) std::this_thread::yield();
  // Read only after the last buffer has reached the sink, so the rate covers delivery and not just
  // the sending.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.stream_per_second = stream / seconds;
  return figures;
}

void print(const char *name, uint32_t bytes, const Figures &figures, const Figures *baseline) {
  std::printf("%-22s %6u %10.2f %10.2f %12.0f", name, bytes, figures.hop_median_us,
              figures.hop_p99_us, figures.stream_per_second);
  // The direct row has no baseline and leaves these columns blank. A hop ratio above 1 means the
  // module is slower, a rate ratio above 1 that it is faster.
  if (baseline != nullptr)
    std::printf("   %6.2f %6.2f %6.2f", figures.hop_median_us / baseline->hop_median_us,
                figures.hop_p99_us / baseline->hop_p99_us,
                figures.stream_per_second / baseline->stream_per_second);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t hops = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 20000;
  // Ten streamed buffers for each hop: 200000 with the default.
  const uint32_t stream = hops * 10;
  if (port_Configure() != port_Status_SUCCESS) fail("port layer", 0);
  // Each entry adds a row for both buffer sizes.
  const Module modules[] = {
      {"queue", &zu_get_zu_router_protocol_queue, &kQueue},
  };
  std::printf("%-22s %6s %10s %10s %12s   %6s %6s %6s\n", "path", "bytes", "hop med us",
              "hop p99 us", "stream /s", "x med", "x p99", "x rate");
  for (uint32_t bytes : {64u, 1024u}) {
    // Measured again for each size, so a ratio compares buffers of the same size.
    const Figures direct = measure(nullptr, bytes, hops, stream);
    print("direct call (baseline)", bytes, direct, nullptr);
    for (const Module &module : modules)
      print(module.name, bytes, measure(&module, bytes, hops, stream), &direct);
  }
  port_Destroy();
  return 0;
}
