// Object-interface synchronisation costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "qor/port.h"
#include "qor/zu_semaphore.h"

namespace {

ZU_Semaphore_Type make_taken_semaphore() {
  ZU_Status status = 0;
  return ZU_Semaphore_Create_Dynamic(nullptr, 0, 1, ZU_SEMAPHORE_TAKEN, 0, &status);
}

// One round trip: the main thread gives the ping semaphore and takes the pong
// semaphore, which the echo thread gives after taking ping.
void BM_SemaphoreHandOff(benchmark::State &state) {
  ZU_Semaphore_Type ping = make_taken_semaphore();
  ZU_Semaphore_Type pong = make_taken_semaphore();
  if (ping == nullptr || pong == nullptr) {
    state.SkipWithError("semaphore creation failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      ZU_Semaphore_Lock(ping, QOR_WAIT_FOREVER);
      if (stop.load(std::memory_order_relaxed)) break;
      ZU_Semaphore_Unlock(pong);
    }
  });
  for (auto _ : state) {
    ZU_Semaphore_Unlock(ping);
    ZU_Semaphore_Lock(pong, QOR_WAIT_FOREVER);
  }
  stop = true;
  ZU_Semaphore_Unlock(ping);
  echo.join();
  ZU_Semaphore_Delete(ping);
  ZU_Semaphore_Delete(pong);
}
BENCHMARK(BM_SemaphoreHandOff)->UseRealTime();

// The same pair on one thread, without a wait: the cost of the calls alone.
void BM_SemaphoreUncontended(benchmark::State &state) {
  ZU_Semaphore_Type semaphore = make_taken_semaphore();
  if (semaphore == nullptr) {
    state.SkipWithError("semaphore creation failed");
    return;
  }
  for (auto _ : state) {
    ZU_Semaphore_Unlock(semaphore);
    ZU_Semaphore_Lock(semaphore, 0);
  }
  ZU_Semaphore_Delete(semaphore);
}
BENCHMARK(BM_SemaphoreUncontended);

}  // namespace

int main(int argc, char **argv) {
  if (port_Configure() != port_Status_SUCCESS) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return port_Destroy() == port_Status_SUCCESS ? 0 : 1;
}
