// Tick jitter of the default clock driver: runs its tick thread at a 1 ms
// period for 1000 ticks and prints the median and the 99th percentile of the
// tick-to-tick error (the distance of each tick-to-tick interval, as the
// driver reported it, from 1 ms) in microseconds. Usage: bench_clock_jitter
// [ticks] [period_us, rounded down to whole ms by the driver].
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "qor/port.h"
#include "qor/zu_clock.h"

namespace {

struct Recorder {
  std::mutex guard;
  std::condition_variable done;
  std::vector<double> interval_us;
  size_t wanted = 0;

  static ZU_Status tick(void *argument, const ZU_Clock_Time *elapsed) {
    auto *recorder = static_cast<Recorder *>(argument);
    std::lock_guard lock(recorder->guard);
    if (recorder->interval_us.size() < recorder->wanted) {
      recorder->interval_us.push_back(static_cast<double>(elapsed->seconds) * 1e6 +
                                      static_cast<double>(elapsed->nanoseconds) / 1e3);
      if (recorder->interval_us.size() == recorder->wanted) recorder->done.notify_all();
    }
    return ZU_Status_SUCCESS;
  }
};

double percentile(std::vector<double> sorted, double fraction) {
  const size_t index = static_cast<size_t>(std::ceil(fraction * sorted.size())) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
  const long ticks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const long period_us = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  if (ticks < 2 || period_us < 1) {
    std::fprintf(stderr, "usage: %s [ticks >= 2] [period_us >= 1]\n", argv[0]);
    return 2;
  }
  if (port_Configure() != port_Status_SUCCESS) return 1;
  const zu_clock_driver_structure *driver = zu_get_default_clock_driver();
  zu_clock_driver_configuration_structure configuration{};
  configuration.period = {period_us / 1000000, static_cast<int32_t>(period_us % 1000000) * 1000};
#if QOR_OLDER_EDITION
  configuration.tick_thread = {"systemClock", 0, 128, 0};
#else
  configuration.tick_thread = {"systemClock", 0, 0, 0};
#endif
  Recorder recorder;
  // The first interval runs from the start of the thread; it is left out.
  recorder.wanted = static_cast<size_t>(ticks) + 1;
  void *context = nullptr;
  if (driver->start(&configuration, nullptr, &recorder, &Recorder::tick, &context) !=
      ZU_Status_SUCCESS) {
    std::fprintf(stderr, "the driver did not start\n");
    return 1;
  }
  ZU_Clock_Time period{};
  driver->get_period(context, &period);
  {
    std::unique_lock lock(recorder.guard);
    recorder.done.wait(lock, [&] { return recorder.interval_us.size() == recorder.wanted; });
  }
  driver->stop(context);
  port_Destroy();

  const double period_actual_us =
      static_cast<double>(period.seconds) * 1e6 + static_cast<double>(period.nanoseconds) / 1e3;
  std::vector<double> error_us;
  double sum_us = 0;
  for (size_t i = 1; i < recorder.interval_us.size(); ++i) {
    error_us.push_back(std::fabs(recorder.interval_us[i] - period_actual_us));
    sum_us += recorder.interval_us[i];
  }
  std::sort(error_us.begin(), error_us.end());
  std::printf("ticks %zu, period %.0f us, mean interval %.3f us\n", error_us.size(),
              period_actual_us, sum_us / static_cast<double>(error_us.size()));
  std::printf("tick-to-tick error: median %.1f us, p99 %.1f us, max %.1f us\n",
              percentile(error_us, 0.5), percentile(error_us, 0.99), error_us.back());
  return 0;
}
