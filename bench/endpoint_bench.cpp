// One delivery of a 64-byte message into an endpoint queue and its dequeue
// into a receive message: the path every local send and receive takes, with
// the stream written once into the queue element and read once out of it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/objects/object.hpp"
#include "qor/port.h"
#include "qor/zu_message.h"
#include "router/endpoint_internal.hpp"

namespace {

// Handed to release_object at the end of the benchmark, so that giving up the endpoint goes
// through endpoint_release_resources and its status is passed back.
struct Teardown {
  ZU_Status operator()(ZU_Endpoint_Record *endpoint) const {
    return qor_internal::endpoint_release_resources(endpoint);
  }
};

void BM_EndpointDeliverDequeue(benchmark::State &state) {
  const auto payload = static_cast<uint32_t>(state.range(0));
  const auto depth = static_cast<uint32_t>(state.range(1));
  ZU_Status status = 0;
  ZU_Endpoint_Record *endpoint = qor_internal::create_object<ZU_Endpoint_Record>(
      "bench", ZU_Object_ENDPOINT, 0, &status, [&](ZU_Endpoint_Record *e) {
        return qor_internal::endpoint_initialise(e, nullptr, 0, depth, payload, 0);
      });
  // Both buffers are payload bytes long, so the receiver has room for the whole of what the sender
  // carries.
  ZU_Message_Type sender = ZU_Message_Create_With_Buffer(payload, 0, 0, &status);
  ZU_Message_Type receiver = ZU_Message_Create_With_Buffer(payload, 0, 0, &status);
  if (endpoint == nullptr || sender == nullptr || receiver == nullptr) {
    state.SkipWithError("creation failed");
    return;
  }
  // Filling and labelling happen once, before the loop, so the timed part is only the delivery and
  // the dequeue; the same sender message is delivered again in each iteration.
  std::memset(ZU_Message_get_Buffer_Address(sender, &status), 0x5A, payload);
  ZU_Message_set_Data_Size(sender, payload);
  ZU_Message_set_Label(sender, 273);
  for (auto _ : state) {
    // Every delivery is followed by its dequeue, so messages do not pile up in the queue from one
    // iteration to the next, whatever its depth.
    ZU_Status delivered = qor_internal::Endpoint_Deliver(endpoint, sender, nullptr, 0, 0);
    ZU_Status dequeued = qor_internal::Endpoint_Dequeue(endpoint, receiver, 1, 1);
    benchmark::DoNotOptimize(delivered);
    benchmark::DoNotOptimize(dequeued);
    if (delivered != 0 || dequeued != 0) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("delivery or dequeue failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  ZU_Message_Delete(sender);
  ZU_Message_Delete(receiver);
  qor_internal::release_object(endpoint, Teardown{});
}
// The arguments are payload bytes and queue depth: the same 64-byte message with depth 16 and
// depth 0.
BENCHMARK(BM_EndpointDeliverDequeue)->Args({64, 16})->Args({64, 0});

}  // namespace

int main(int argc, char **argv) {
  if (port_Configure() != port_Status_SUCCESS) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  port_Destroy();
  return 0;
}
