// Messages per second through the decoupling layer over the fragmentation
// layer and the linked test medium (which carries only a buffer's data), up
// the far side's fragmentation and decoupling layers to a counting top
// layer; in the same run the same stack without the fragmentation layer
// (decoupling straight over the medium), and the ratio of the two. Two
// fragment geometries: the 16-byte form at MTU 1472 (a UDP datagram) and the
// udpf defaults (the 8-byte form, 255 bytes a fragment); 1, 16 and 60 KiB
// messages.
//
// Each figure also gives the process's CPU time per message (every thread:
// sender, both layers' threads, the medium's worker) and the library's heap
// allocations per message, counted by the port layer's allocation hook
// after a warm-up; the pools are fixed, so the steady state allocates
// nothing. The sender keeps a window of messages in flight small enough
// that no queue overflows, and waits for the far side without spinning.
//
//   bench_fragmentation_stack_bench [messages of 1 KiB]   (default 20000;
//                                    16 KiB: a quarter, 60 KiB: a tenth)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "qor/port.h"
#include "qor/zu_clock.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"
#include "support/linked_layer.hpp"

namespace {

[[noreturn]] void fail(const char *what, unsigned status) {
  std::fprintf(stderr, "%s failed: %u\n", what, status);
  std::exit(1);
}

std::atomic<uint64_t> allocations{0};
int count_allocation(void *, size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The top layer of both sides: passes what it is given down, counts the
// labeled messages that come up and releases them.
struct Sink {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> wrong_size{0};
  uint32_t expected_size = 0;
};

const zu_router_protocol_operations_structure *sink_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    operations.size = [](const void *) -> uint32_t { return sizeof(Sink *); };
    operations.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    operations.receive = [](ZU_Router_Protocol_Type layer,
                            routerProtocolHeaderStructure *buffer) -> ZU_Status {
      Sink *sink = *static_cast<Sink **>(zu_router_protocol_private_data(layer));
      if (buffer->router_header.type == ROUTER_LABELED_MESSAGE) {
        if (buffer->router_header.size != sink->expected_size) sink->wrong_size++;
        sink->received.fetch_add(1, std::memory_order_release);
        sink->received.notify_all();
      }
      ZU_Router_Buffer_Release(buffer);
      return ZU_Status_SUCCESS;
    };
    return operations;
  }();
  return &table;
}

struct Geometry {
  const char *name;
  uint32_t header_select;
  uint32_t mtu;
  uint32_t payload;  // bytes a fragment carries
};

const Geometry kDatagram{"16-byte form, MTU 1472", 2, 1472, 1456};
const Geometry kUdpfDefaults{"8-byte form, 255 a fragment", 1, 65536, 255};

// One side: sink, decoupling, [fragmentation,] linked medium, a fixed pool.
class Side {
 public:
  Side(qor_test::LinkedMedium &medium, int side, const Geometry *geometry) {
    ZU_Status status = 0;
    const zu_router_buffer_configuration_structure pool{3, bins_};
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool, &status);
    if (pool_ == nullptr) fail("pool", status);
    fragmentation_.max_message_size = 65535;
    fragmentation_.send_message_queue_size = 10;
    fragmentation_.send_fragment_queue_size = 50;
    fragmentation_.recv_message_queue_size = 10;
    fragmentation_.recv_fragment_queue_size = 1024;
    fragmentation_.recv_timeout = 100;
    fragmentation_.send_timeout = 100;
    if (geometry != nullptr) {
      fragmentation_.header_size_select = geometry->header_select;
      fragmentation_.mtu_size = geometry->mtu;
    }
    layers_.push_back(make(sink_operations(), &sink_));
    layers_.push_back(make(zu_get_zu_router_protocol_decoupling_layer(), &decoupler_));
    if (geometry != nullptr)
      layers_.push_back(make(zu_get_zu_router_protocol_fragmentation_layer(), &fragmentation_));
    layers_.push_back(make(qor_test::linked_layer_operations(), medium.side(side)));
    for (size_t i = 0; i < layers_.size(); ++i) {
      status = ZU_Router_Protocol_Bind(layers_[i], i > 0 ? layers_[i - 1] : nullptr,
                                       i + 1 < layers_.size() ? layers_[i + 1] : nullptr, pool_);
      if (status != 0) fail("bind", status);
    }
    status = ZU_Router_Protocol_Enable_Stack(layers_[0]);
    if (status != 0) fail("enable", status);
  }
  ~Side() {
    ZU_Router_Protocol_Disable_Stack(layers_[0]);
    ZU_Router_Protocol_Unbind(layers_[0]);
    for (size_t i = layers_.size(); i-- > 0;) ZU_Router_Protocol_Delete(layers_[i]);
    if (ZU_Router_Buffer_Get_Allocations(pool_) != 0) fail("buffers left out", 0);
    ZU_Router_Buffer_Delete(pool_);
  }

  // One message down from the top; 13 when the fragmentation layer's queue
  // is full (the caller tries again).
  ZU_Status send(const std::vector<uint8_t> &payload) {
    const uint32_t size = static_cast<uint32_t>(payload.size());
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool_, size);
    if (buffer == nullptr) fail("obtain", 0);
    std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), payload.data(), size);
    ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, 8, size);
    const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(layers_[0], buffer);
    if (sent != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return sent;
  }

  Sink &sink() { return sink_; }

 private:
  ZU_Router_Protocol_Type make(const zu_router_protocol_operations_structure *module,
                               const void *configuration) {
    ZU_Status status = 0;
    ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(module, configuration, &status);
    if (layer == nullptr) fail("layer", status);
    return layer;
  }

  // Small buffers, fragment-sized ones, whole messages: enough of each that
  // the window never runs a class dry.
  zu_router_buffer_pool_entry bins_[3] = {{256, 128}, {1536, 1472}, {96, 65536}};
  fragmentation_configuration_structure fragmentation_{};
  decoupler_protocol_configuration_structure decoupler_{0, 0};
  Sink sink_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  std::vector<ZU_Router_Protocol_Type> layers_;
};

struct Figures {
  double messages_per_second = 0;
  double cpu_us_per_message = 0;
  double allocations_per_message = 0;
};

// `count` messages of `size` bytes one way, after a warm-up of a tenth.
Figures run(const Geometry *geometry, uint32_t size, uint32_t count) {
  qor_test::LinkedMedium medium(qor_test::LinkMode::kDataOnly);
  Side near(medium, 0, geometry);
  Side far(medium, 1, geometry);
  far.sink().expected_size = size;
  std::vector<uint8_t> payload(size);
  for (uint32_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
  // In flight: at most half the receive queue's fragments, and 8 messages.
  const uint64_t fragments = geometry != nullptr ? (size + 16 + geometry->payload - 1) /
                                                       geometry->payload
                                                 : 1;
  const uint64_t window = std::max<uint64_t>(1, std::min<uint64_t>(8, 512 / fragments));
  uint64_t sent = 0;
  auto send_until = [&](uint64_t total) {
    while (sent < total) {
      for (uint64_t now; sent - (now = far.sink().received.load(std::memory_order_acquire)) >=
                         window;)
        far.sink().received.wait(now, std::memory_order_acquire);
      const ZU_Status status = near.send(payload);
      if (status == ZU_Status_SUCCESS) {
        ++sent;
      } else if (status != ZU_Status_INVALID_STATE) {
        fail("send", status);
      }
    }
    for (uint64_t now; (now = far.sink().received.load(std::memory_order_acquire)) < total;) {
      if (medium.dropped(1) != 0) fail("a frame was dropped", 0);
      far.sink().received.wait(now, std::memory_order_acquire);
    }
  };
  send_until(count / 10 + 1);
  const uint64_t warm = sent;
  const uint64_t allocations_before = allocations.load();
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  send_until(warm + count);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Figures f;
  f.messages_per_second = count / seconds;
  f.cpu_us_per_message = (cpu_seconds() - cpu_before) * 1e6 / count;
  f.allocations_per_message =
      static_cast<double>(allocations.load() - allocations_before) / count;
  if (far.sink().wrong_size.load() != 0) fail("a message arrived with the wrong size", 0);
  return f;
}

void print(const char *stack, uint32_t size, const Figures &f, const Figures *baseline) {
  std::printf("%-30s %6u KiB %12.0f %10.1f %10.2f %11.3f", stack, size / 1024,
              f.messages_per_second, f.messages_per_second * size / 1e6, f.cpu_us_per_message,
              f.allocations_per_message);
  if (baseline != nullptr)
    std::printf(" %8.2f", f.messages_per_second / baseline->messages_per_second);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t small_count =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 20000;
  if (port_Configure() != port_Status_SUCCESS) fail("port layer", 0);
  ZU_Status status = 0;
  zu_clock_driver_configuration_structure clock{};
  clock.period = {0, 10000000};
  clock.tick_thread = {"systemClock", 0, 0, 0};
  ZU_Clock_Handler_Type handler = ZU_Clock_Handler_Create_Dynamic(
      nullptr, zu_get_default_clock_driver(), &clock, nullptr, 0, &status);
  if (handler == nullptr) fail("clock handler", status);
  port_Set_Memory_Alloc_Handler_Callback(&count_allocation);

  std::printf("%-30s %10s %12s %10s %10s %11s %8s\n", "stack", "message", "messages/s", "MB/s",
              "cpu us/msg", "allocs/msg", "ratio");
  struct Size {
    uint32_t bytes;
    uint32_t count;
  };
  const Size sizes[] = {{1024, small_count}, {16384, small_count / 4}, {61440, small_count / 10}};
  for (const Size &size : sizes) {
    const Figures plain = run(nullptr, size.bytes, size.count);
    print("decoupling (baseline)", size.bytes, plain, nullptr);
    for (const Geometry *geometry : {&kDatagram, &kUdpfDefaults}) {
      char name[64];
      std::snprintf(name, sizeof name, "+ fragmentation, %s", geometry->name);
      print(name, size.bytes, run(geometry, size.bytes, size.count), &plain);
    }
  }
  port_Set_Memory_Alloc_Handler_Callback(nullptr);
  ZU_Clock_Handler_Delete(handler);
  port_Destroy();
  return 0;
}
