// Port layer costs: mutex lock/unlock pairs alone and under contention, and a
// pend wake-up round trip between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "qor/port.h"

namespace {

void BM_MutexUncontended(benchmark::State &state) {
  port_Mutex_Type mutex = nullptr;
  port_Mutex_Create(&mutex);
  for (auto _ : state) {
    port_Mutex_Lock(mutex, QOR_WAIT_FOREVER);
    port_Mutex_Unlock(mutex);
  }
  port_Mutex_Delete(mutex);
}
BENCHMARK(BM_MutexUncontended);

port_Mutex_Type shared_mutex = nullptr;

void BM_MutexContended(benchmark::State &state) {
  if (state.thread_index() == 0) port_Mutex_Create(&shared_mutex);
  for (auto _ : state) {
    port_Mutex_Lock(shared_mutex, QOR_WAIT_FOREVER);
    benchmark::ClobberMemory();
    port_Mutex_Unlock(shared_mutex);
  }
  if (state.thread_index() == 0) {
    // Other threads may still be finishing their last pair.
    while (port_Mutex_Delete(shared_mutex) != port_Status_SUCCESS) std::this_thread::yield();
  }
}
BENCHMARK(BM_MutexContended)->Threads(2)->Threads(4)->UseRealTime();

// One round trip: the main thread activates the ping pend and waits on the
// pong pend, which the echo thread activates after waking.
void BM_PendRoundTrip(benchmark::State &state) {
  port_Pend_Type ping = nullptr, pong = nullptr;
  port_Pend_Configure(&ping);
  port_Pend_Configure(&pong);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      port_Pend_Lock(ping);
      port_Pend(ping, QOR_WAIT_FOREVER);
      port_Pend_Reset(ping);
      port_Pend_Unlock(ping);
      if (stop.load(std::memory_order_relaxed)) break;
      port_Pend_Activate(pong);
    }
  });
  for (auto _ : state) {
    port_Pend_Lock(pong);
    port_Pend_Activate(ping);
    port_Pend(pong, QOR_WAIT_FOREVER);
    port_Pend_Reset(pong);
    port_Pend_Unlock(pong);
  }
  stop = true;
  port_Pend_Activate(ping);
  echo.join();
  port_Pend_Destroy(ping);
  port_Pend_Destroy(pong);
}
BENCHMARK(BM_PendRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
