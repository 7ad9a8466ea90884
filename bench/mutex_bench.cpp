// Object-interface mutex: an uncontended lock/unlock pair.
#include <benchmark/benchmark.h>

#include "qor/port.h"
#include "qor/zu_mutex.h"

namespace {

// Times the pair on one thread, so the lock never has to wait; creating and deleting the mutex
// stay outside the loop, and port_Configure() runs before any other call.
void BM_ZuMutexUncontended(benchmark::State &state) {
  port_Configure();
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED,
                                                ZU_MUTEX_PRIORITY_LIBRARY, 0, &status);
  for (auto _ : state) {
    ZU_Mutex_Lock(mutex, 1, QOR_WAIT_FOREVER);
    ZU_Mutex_Unlock(mutex);
  }
  ZU_Mutex_Delete(mutex);
}
BENCHMARK(BM_ZuMutexUncontended);

}  // namespace

BENCHMARK_MAIN();
