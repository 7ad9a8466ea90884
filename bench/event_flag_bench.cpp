// Event-flag costs: a set and clear with nobody waiting, an event signal that
// sets a flag, and the wake-up round trip between two threads over two flags
// (set ping -> the echo thread wakes, sets pong -> the first thread wakes).
#include <benchmark/benchmark.h>

#include <thread>

#include "qor/port.h"
#include "qor/zu_event.h"

namespace {

constexpr uint32_t kPing = 0x1, kStop = 0x2;

ZU_Event_Flag_Type make_flag() {
  ZU_Status status = 0;
  return ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
}

void BM_EventFlagSetClear(benchmark::State &state) {
  ZU_Event_Flag_Type flag = make_flag();
  for (auto _ : state) {
    ZU_Event_Flag_Set(flag, kPing);
    ZU_Event_Flag_Clear(flag, kPing);
  }
  ZU_Event_Flag_Delete(flag);
}
BENCHMARK(BM_EventFlagSetClear);

void BM_EventSignalSetsFlag(benchmark::State &state) {
  ZU_Event_Flag_Type flag = make_flag();
  ZU_Status status = 0;
  ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ZU_Event_Set_Event_Flag_Notification(event, flag, kPing);
  ZU_Event_Enable(event);
  for (auto _ : state) ZU_Event_Signal(event);
  ZU_Event_Delete(event);
  ZU_Event_Flag_Delete(flag);
}
BENCHMARK(BM_EventSignalSetsFlag);

// One iteration is one round trip: ZU_Event_Flag_Set on ping to the echo
// thread's wake-up, and its set on pong back to this thread's wake-up.
void BM_EventFlagRoundTrip(benchmark::State &state) {
  ZU_Event_Flag_Type ping = make_flag(), pong = make_flag();
  std::thread echo([&] {
    for (;;) {
      uint32_t seen = 0;
      ZU_Event_Flag_Wait(ping, kPing | kStop, kPing, ZU_EVENT_FLAG_WAIT_ANY, QOR_WAIT_FOREVER,
                         &seen);
      if ((seen & kStop) != 0) break;
      ZU_Event_Flag_Set(pong, kPing);
    }
  });
  for (auto _ : state) {
    uint32_t seen = 0;
    ZU_Event_Flag_Set(ping, kPing);
    ZU_Event_Flag_Wait(pong, kPing, kPing, ZU_EVENT_FLAG_WAIT_ALL, QOR_WAIT_FOREVER, &seen);
  }
  ZU_Event_Flag_Set(ping, kStop);
  echo.join();
  ZU_Event_Flag_Delete(ping);
  ZU_Event_Flag_Delete(pong);
}
BENCHMARK(BM_EventFlagRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  if (port_Configure() != port_Status_SUCCESS) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return port_Destroy() == port_Status_SUCCESS ? 0 : 1;
}
