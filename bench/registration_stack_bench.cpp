// Labeled messages per second down a point-to-point stack: an endpoint's
// send through the router, the simple registration layer (whose mutex is
// held across every send down) and the decoupling layer into the linked test
// medium; on the far side the medium's worker rebuilds each frame in the
// decoupling layer and a counting top layer releases it.
//
// One sender thread and four sender threads, each with its own endpoint and
// message, 64- and 1024-byte payloads; "registration" 1 is the stack with
// the simple registration layer, 0 the same stack without it (router layer
// straight over decoupling), to show what its serialisation costs. Senders
// keep at most kWindow messages in flight, so the figure is the rate the
// whole path sustains. The ping thread runs on a real clock handler at its
// default period (one ping a second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qor/port.h"
#include "qor/zu_clock.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router.h"
#include "qor/zu_router_database.h"
#include "qor/zu_simple_registration.h"
#include "support/linked_layer.hpp"

namespace {

// The one label in use: the constructor routes it to the near stack and stamps it on every
// sender's message, so both places must agree.
constexpr uint32_t kLabel = 100;
constexpr uint64_t kWindow = 2048;
// Sizes the sender arrays and is also the larger thread count below; a higher Threads() value
// would index past them.
constexpr int kMaxSenders = 4;

// The far side's top layer: counts the labeled messages and releases
// everything.
struct Sink {
  // Written where the far stack delivers and read by the sending threads and the destructor, hence
  // atomic.
  std::atomic<uint64_t> labeled{0};
};

// The table is built once, on first use, and hooks not set here stay null from the value
// initialisation.
const zu_router_protocol_operations_structure *sink_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    // The layer's private data holds just a pointer; the Sink itself stays in the Rig, which must
    // outlive the layer.
    operations.size = [](const void *) -> uint32_t { return sizeof(Sink *); };
    // The configuration pointer is the Sink's address, kept for receive to read back. Casting away
    // const is allowed because the Sink it points to is not a const object.
    operations.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    operations.receive = [](ZU_Router_Protocol_Type layer,
                            routerProtocolHeaderStructure *buffer) -> ZU_Status {
      Sink *sink = *static_cast<Sink **>(zu_router_protocol_private_data(layer));
      // Other traffic, such as what the registration layer sends on its own, must not count, or
      // arrivals would no longer match sent_.
      if (buffer->router_header.type == ROUTER_LABELED_MESSAGE)
        sink->labeled.fetch_add(1, std::memory_order_release);
      // Returning success means the layer has taken the buffer, so it is released here whatever
      // its type; otherwise the far pool would run down.
      ZU_Router_Buffer_Release(buffer);
      return ZU_Status_SUCCESS;
    };
    return operations;
  }();
  return &table;
}

// A failure ends the process, so callers use the result unchecked.
ZU_Router_Protocol_Type make_layer(const zu_router_protocol_operations_structure *module,
                                   const void *configuration) {
  ZU_Status status = 0;
  ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(module, configuration, &status);
  if (layer == nullptr || status != ZU_Status_SUCCESS) {
    std::fprintf(stderr, "layer creation failed: %u\n", status);
    std::exit(1);
  }
  return layer;
}

ZU_Router_Buffer_Type make_pool(const zu_router_buffer_configuration_structure *configuration) {
  ZU_Status status = 0;
  ZU_Router_Buffer_Type pool =
      ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), configuration, &status);
  if (pool == nullptr) {
    std::fprintf(stderr, "pool creation failed: %u\n", status);
    std::exit(1);
  }
  return pool;
}

// A null upper marks the top of a stack and a null lower its bottom; each layer is bound to the
// pool of its own side.
void bind(ZU_Router_Protocol_Type layer, ZU_Router_Protocol_Type upper,
          ZU_Router_Protocol_Type lower, ZU_Router_Buffer_Type pool) {
  if (ZU_Router_Protocol_Bind(layer, upper, lower, pool) != ZU_Status_SUCCESS) {
    std::fprintf(stderr, "bind failed\n");
    std::exit(1);
  }
}

// Owns both stacks and all they stand on. The near stack hangs under the router and the far one
// ends in the Sink; the linked medium joins them. The constructor builds from the clock, database
// and router up to the senders, and the destructor undoes this once the traffic has drained.
class Rig {
 public:
  Rig(uint32_t payload, bool with_registration) : medium_(qor_test::LinkMode::kDataOnly) {
    ZU_Status status = 0;
    zu_clock_driver_configuration_structure clock{};
    clock.period = {0, 10000000};
    clock.tick_thread = {"systemClock", 0, 0, 0};
    clock_ = ZU_Clock_Handler_Create_Dynamic(nullptr, zu_get_default_clock_driver(), &clock,
                                             nullptr, 0, &status);
    zu_router_database_configuration_structure database{ZU_ROUTER_REGISTRATION_TYPE_QUEUED,
                                                        4, 4, 128, 32, 0, 0, 0};
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    zu_router_configuration_structure router{};
    router.NODE_ID = 1;
    router.BUFFER_SIZE = 256;
    router.REGISTRATION_THREAD = {"RouterRegistration", 0, 0, 0};
    router_ = ZU_Router_Create(database_, nullptr, nullptr, &router, &status);
    if (clock_ == nullptr || database_ == nullptr || router_ == nullptr) {
      std::fprintf(stderr, "set-up failed: %u\n", status);
      std::exit(1);
    }

    // Each side has a pool of its own, so buffers held on the far side do not use up those the
    // senders need.
    near_pool_ = make_pool(&pool_configuration_);
    far_pool_ = make_pool(&pool_configuration_);
    router_layer_configuration_ = {router_, "BENCH_LINK", 0, 0};
    registration_configuration_.ping_rate = 1000;
    registration_configuration_.ping_timeout = 5;
    registration_configuration_.ping_thread = {"PingThread", 0, 0, 0};

    top_ = make_layer(zu_get_router_protocol_module(), &router_layer_configuration_);
    if (with_registration)
      registration_ = make_layer(zu_get_zu_router_protocol_simple_registration(),
                                 &registration_configuration_);
    near_decoupling_ = make_layer(zu_get_zu_router_protocol_decoupling_layer(), &decoupler_);
    near_medium_ = make_layer(qor_test::linked_layer_operations(), medium_.side(0));
    // With registration the near stack is top_, registration_, near_decoupling_, near_medium_;
    // without it top_ sits straight on near_decoupling_. The binds name each neighbour from both
    // sides, so the upper and lower arguments must follow the same choice.
    ZU_Router_Protocol_Type below_top = with_registration ? registration_ : near_decoupling_;
    bind(top_, nullptr, below_top, near_pool_);
    if (with_registration) bind(registration_, top_, near_decoupling_, near_pool_);
    bind(near_decoupling_, with_registration ? registration_ : top_, near_medium_, near_pool_);
    bind(near_medium_, near_decoupling_, nullptr, near_pool_);

    // No router stands over this stack: the Sink layer takes the place the router layer has on the
    // near side.
    sink_layer_ = make_layer(sink_operations(), &sink_);
    far_decoupling_ = make_layer(zu_get_zu_router_protocol_decoupling_layer(), &decoupler_);
    far_medium_ = make_layer(qor_test::linked_layer_operations(), medium_.side(1));
    bind(sink_layer_, nullptr, far_decoupling_, far_pool_);
    bind(far_decoupling_, sink_layer_, far_medium_, far_pool_);
    bind(far_medium_, far_decoupling_, nullptr, far_pool_);

    // The chain runs left to right and stops at the first failure. The far stack is enabled before
    // the router gets the near one, so the receiving end is ready first. The label is then entered
    // in the database directly, as the Sink never sends a registration for it.
    if (ZU_Router_Protocol_Enable_Stack(sink_layer_) != ZU_Status_SUCCESS ||
        ZU_Router_Register_Protocol(router_, top_, 0) != ZU_Status_SUCCESS ||
        ZU_Router_Database_Register_Protocol(database_, top_, 0, kLabel, 0, 0, 0, 1) !=
            ZU_Status_SUCCESS) {
      std::fprintf(stderr, "stack start failed\n");
      std::exit(1);
    }

    std::vector<uint8_t> data(payload);
    // Gives the payload varied bytes, kept modulo 256: index 36 gives 252 and index 37 gives 259,
    // stored as 3. Nothing on the far side checks them.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // All the senders are made even for a one-thread run, so a thread index can be used directly
    // as a slot.
    for (int i = 0; i < kMaxSenders; ++i) {
      senders_[i] = ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router_, 0, 0, 16, 0, 4096,
                                                           0, &status);
      messages_[i] = ZU_Message_Create_Ex_With_Buffer(payload, nullptr, nullptr, 0, 0, 0, &status);
      if (senders_[i] == nullptr || messages_[i] == nullptr) {
        std::fprintf(stderr, "sender creation failed: %u\n", status);
        std::exit(1);
      }
      // Label, domain, content and size are set once here, because send() passes the same message
      // each time without touching it.
      ZU_Message_set_Label(messages_[i], kLabel);
      ZU_Message_set_Domain(messages_[i], 0);
      std::memcpy(ZU_Message_get_Buffer_Address(messages_[i], nullptr), data.data(), data.size());
      ZU_Message_set_Data_Size(messages_[i], payload);
    }
  }

  ~Rig() {
    // Everything sent has arrived before anything goes (a send that failed
    // never arrives: the wait has a limit).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink_.labeled.load(std::memory_order_acquire) < sent_.load() &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    // Senders go first, while the router their endpoints were created on still exists.
    for (int i = 0; i < kMaxSenders; ++i) {
      ZU_Endpoint_Delete(senders_[i]);
      ZU_Message_Delete(messages_[i]);
    }
    // The router lets go of the near stack before its layers are deleted; the far stack, enabled
    // by hand, is disabled by hand.
    ZU_Router_Deregister_Protocol(router_, top_);
    ZU_Router_Protocol_Disable_Stack(sink_layer_);
    // Deleting from the top layer takes the layers bound below it along, so none of them is
    // deleted singly, and registration_ needs no test for null.
    ZU_Router_Protocol_Delete_Stack(top_);
    ZU_Router_Protocol_Delete_Stack(sink_layer_);
    // Pools go only after the stacks bound to them, then the router before the database it was
    // created on.
    ZU_Router_Buffer_Delete(near_pool_);
    ZU_Router_Buffer_Delete(far_pool_);
    ZU_Router_Delete(router_);
    ZU_Router_Database_Delete(database_);
    ZU_Clock_Handler_Delete(clock_);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  // Each thread must pass its own slot, since the endpoint and message are used without a lock.
  // The endpoint's status is returned for the caller to check.
  ZU_Status send(int sender) {
    // At most kWindow messages on their way: the medium's queue stays short.
    const uint64_t number = sent_.fetch_add(1, std::memory_order_acq_rel);
    while (number - sink_.labeled.load(std::memory_order_acquire) > kWindow)
      std::this_thread::yield();
#if QOR_OLDER_EDITION
    return ZU_Endpoint_Send_Labeled(senders_[sender], messages_[sender], 0, 0);
#else
    return ZU_Endpoint_Send_Labeled(senders_[sender], messages_[sender], 0);
#endif
  }

 private:
  zu_router_buffer_pool_entry bins_[2] = {{512, 128}, {512, 2048}};
  // The leading 2 is the number of entries in bins_ and must change with it. Both are members, so
  // the address stays valid as long as the pools.
  zu_router_buffer_configuration_structure pool_configuration_{2, bins_};
  zu_router_protocol_configuration_structure router_layer_configuration_{};
  simple_registration_protocol_configuration_structure registration_configuration_{};
  decoupler_protocol_configuration_structure decoupler_{0, 0};
  // Members are destroyed after the destructor body, so the medium and the Sink outlast the layers
  // that point to them.
  qor_test::LinkedMedium medium_;
  Sink sink_;
  ZU_Clock_Handler_Type clock_ = nullptr;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
  ZU_Router_Buffer_Type near_pool_ = nullptr, far_pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, registration_ = nullptr, near_decoupling_ = nullptr,
                          near_medium_ = nullptr;
  ZU_Router_Protocol_Type sink_layer_ = nullptr, far_decoupling_ = nullptr, far_medium_ = nullptr;
  ZU_Endpoint_Type senders_[kMaxSenders] = {};
  ZU_Message_Type messages_[kMaxSenders] = {};
  // Raised before the message is handed to the endpoint, so the destructor's wait also covers
  // sends still on their way.
  std::atomic<uint64_t> sent_{0};
};

// Shared by all threads of a run; it is global because the set-up and tear-down hooks are plain
// functions with no other way to pass it on.
std::unique_ptr<Rig> rig;

// Runs before the sender threads start, so building the Rig is not timed. Arguments {64, 0} give a
// 64-byte payload without the registration layer.
void set_up(const benchmark::State &state) {
  rig = std::make_unique<Rig>(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
}
void tear_down(const benchmark::State &) { rig.reset(); }

// The thread index picks the endpoint and message, so threads meet only in the shared path below.
void BM_SendDownRegistrationStack(benchmark::State &state) {
  const int sender = state.thread_index();
  for (auto _ : state) {
    if (rig->send(sender) != ZU_Status_SUCCESS) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("send failed");
      break;
    }
  }
  // Each thread reports its own iterations and the library adds them up: four threads of 1000
  // sends count as 4000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Two payloads, with and without registration, at two thread counts make eight runs. Rates use
// wall time, because much of the work happens on the medium's worker while senders may be
// yielding.
BENCHMARK(BM_SendDownRegistrationStack)
    ->ArgNames({"payload", "registration"})
    ->ArgsProduct({{64, 1024}, {1, 0}})
    ->Threads(1)
    ->Threads(kMaxSenders)
    ->UseRealTime()
    ->Setup(set_up)
    ->Teardown(tear_down);

}  // namespace

// A main of its own, so that the port layer is configured before the first set-up creates a Rig.
int main(int argc, char **argv) {
  if (port_Configure() != port_Status_SUCCESS) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
