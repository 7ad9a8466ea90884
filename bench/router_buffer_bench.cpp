// Router buffer costs: one obtain/release pair from each pool module, and the
// fixed pool shared by several threads.
#include <benchmark/benchmark.h>

#include <thread>

#include "qor/port.h"
#include "qor/zu_router_buffer.h"

namespace {

// Every pool measured here is built by make() from this one table, so the modules differ while the
// configuration stays the same. The 3 in kConfiguration is the number of entries and must change
// with them. The sizes requested below, 100, 1400 and 8000, each lie under a different entry's
// second number.
const zu_router_buffer_pool_entry kEntries[] = {{64, 256}, {32, 1500}, {8, 8192}};
const zu_router_buffer_configuration_structure kConfiguration{3, kEntries};

// Configures the port layer on each call because BENCHMARK_MAIN supplies main and a filter may run
// any benchmark alone.
ZU_Router_Buffer_Type make(const zu_router_buffer_operations_structure *module) {
  port_Configure();
  ZU_Status status = 0;
  return ZU_Router_Buffer_Create(module, &kConfiguration, &status);
}

// Only the loop is timed, not creating or deleting the pool. Each buffer is released before the
// next is obtained, so at most one is out at a time.
void obtain_release(benchmark::State &state, const zu_router_buffer_operations_structure *module) {
  ZU_Router_Buffer_Type pool = make(module);
  const auto size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool, size);
    benchmark::DoNotOptimize(buffer);
    ZU_Router_Buffer_Release(buffer);
  }
  ZU_Router_Buffer_Delete(pool);
}

void BM_FixedObtainRelease(benchmark::State &state) {
  obtain_release(state, zu_get_router_buffer_linkedlist());
}
BENCHMARK(BM_FixedObtainRelease)->Arg(100)->Arg(1400)->Arg(8000);

void BM_GrowingObtainRelease(benchmark::State &state) {
  obtain_release(state, zu_get_router_buffer_linkedlistmalloc());
}
BENCHMARK(BM_GrowingObtainRelease)->Arg(100)->Arg(1400);

void BM_PerBufferObtainRelease(benchmark::State &state) {
  obtain_release(state, zu_get_router_buffer_malloc());
}
BENCHMARK(BM_PerBufferObtainRelease)->Arg(100)->Arg(1400);

ZU_Router_Buffer_Type shared_pool = nullptr;

// Thread 0 creates the pool before its loop; the library holds all threads at the loop's start
// until each has arrived, so the others see the pointer set.
void BM_FixedShared(benchmark::State &state) {
  if (state.thread_index() == 0) shared_pool = make(zu_get_router_buffer_linkedlist());
  for (auto _ : state) {
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(shared_pool, 1000);
    benchmark::DoNotOptimize(buffer);
    ZU_Router_Buffer_Release(buffer);
  }
  if (state.thread_index() == 0) {
    // Other threads may still be finishing their last pair.
    while (ZU_Router_Buffer_Get_Allocations(shared_pool) != 0) std::this_thread::yield();
    ZU_Router_Buffer_Delete(shared_pool);
  }
}
// Rates go by wall-clock time, which suits threads contending for one pool.
BENCHMARK(BM_FixedShared)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
