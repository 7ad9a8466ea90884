// Buffer pool: the cost of one take and one release of the first buffer, as
// an endpoint queue pays it for every message, with the queue holding a few
// or many messages already.
#include <benchmark/benchmark.h>

#include "core/containers/buffers/buffer_pool.hpp"

namespace {

using namespace qor_internal;

// Keeps `state.range(0)` buffers queued at equal priority (the common case:
// the new buffer walks to the end of the used list), then takes and releases
// one buffer per iteration.
void TakeReleaseEqualPriority(benchmark::State &state) {
  const auto queued = static_cast<uint32_t>(state.range(0));
  buffer_pool pool{};
  if (buffer_pool_Create(&pool, 1024, queued + 1, buffer_pool_Compare_Priority) != 0) {
    state.SkipWithError("pool not created");
    return;
  }
  for (uint32_t i = 0; i < queued; ++i) buffer_pool_Take(&pool, 5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer_pool_Take(&pool, 5));
    benchmark::DoNotOptimize(buffer_pool_Release_First(&pool));
  }
  state.SetItemsProcessed(state.iterations());
  buffer_pool_Destroy(&pool);
}
BENCHMARK(TakeReleaseEqualPriority)->Arg(0)->Arg(7)->Arg(63);

// A higher-priority buffer goes straight to the head.
void TakeReleaseHigherPriority(benchmark::State &state) {
  const auto queued = static_cast<uint32_t>(state.range(0));
  buffer_pool pool{};
  if (buffer_pool_Create(&pool, 1024, queued + 1, buffer_pool_Compare_Priority) != 0) {
    state.SkipWithError("pool not created");
    return;
  }
  for (uint32_t i = 0; i < queued; ++i) buffer_pool_Take(&pool, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer_pool_Take(&pool, 9));
    benchmark::DoNotOptimize(buffer_pool_Release_First(&pool));
  }
  state.SetItemsProcessed(state.iterations());
  buffer_pool_Destroy(&pool);
}
BENCHMARK(TakeReleaseHigherPriority)->Arg(7)->Arg(63);

// The receive path: peek at the head, then release it.
void TakePeekRelease(benchmark::State &state) {
  buffer_pool pool{};
  if (buffer_pool_Create(&pool, 1024, 8, buffer_pool_Compare_Priority) != 0) {
    state.SkipWithError("pool not created");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer_pool_Take(&pool, 3));
    benchmark::DoNotOptimize(buffer_pool_Peek_First(&pool));
    benchmark::DoNotOptimize(buffer_pool_Release_First(&pool));
  }
  state.SetItemsProcessed(state.iterations());
  buffer_pool_Destroy(&pool);
}
BENCHMARK(TakePeekRelease);

}  // namespace

BENCHMARK_MAIN();
