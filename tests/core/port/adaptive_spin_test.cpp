// How long a waiter spins before it sleeps: waits that outlast the longest
// spin make it short (with a probe of the longest now and then), waits that
// end within it bring it back, to at least the fitting spin.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/port/port_wait.hpp"

namespace {

using qor_internal::AdaptiveSpin;
using namespace std::chrono_literals;

constexpr uint32_t kLongest = 4000;

// Waits whose condition comes true `after` into the wait (the waker notes it).
void wait_out(AdaptiveSpin &spin, int waits, std::chrono::microseconds after) {
  for (int i = 0; i < waits; ++i) {
    AdaptiveSpin::Watch watch(spin);
    if (after.count() > 0) std::this_thread::sleep_for(after);
    spin.note_ready();
    watch.satisfied();
  }
}

std::vector<uint32_t> next_budgets(AdaptiveSpin &spin, int waits) {
  std::vector<uint32_t> budgets;
  for (int i = 0; i < waits; ++i) {
    AdaptiveSpin::Watch watch(spin);
    budgets.push_back(watch.budget_ns());
    watch.satisfied();
  }
  return budgets;
}

struct SpinCase {
  const char *name;
  uint32_t fitting_ns;
};
void PrintTo(const SpinCase &c, std::ostream *out) { *out << c.name; }

class AdaptiveSpinTest : public ::testing::TestWithParam<SpinCase> {};

TEST_P(AdaptiveSpinTest, WaitsThatOutlastTheLongestSpinMakeItShortButForProbes) {
  AdaptiveSpin spin(kLongest, GetParam().fitting_ns);
  // Each at least five times the longest spin: the average passes half of it.
  wait_out(spin, 40, 20us);
  int shortest = 0, longest = 0;
  for (int i = 0; i < 64; ++i) {
    // A wait that outlasts the spin again keeps the average where it is.
    AdaptiveSpin::Watch watch(spin);
    const uint32_t budget = watch.budget_ns();
    std::this_thread::sleep_for(20us);
    spin.note_ready();
    watch.satisfied();
    if (budget == AdaptiveSpin::kShortestNs) ++shortest;
    if (budget == kLongest) ++longest;
  }
  EXPECT_EQ(longest, 2);  // every 32nd wait probes
  EXPECT_EQ(shortest, 62);
}

TEST_P(AdaptiveSpinTest, WaitsThatEndWithinTheSpinBringItBack) {
  AdaptiveSpin spin(kLongest, GetParam().fitting_ns);
  wait_out(spin, 40, 20us);
  wait_out(spin, 64, 0us);
  for (uint32_t budget : next_budgets(spin, 8)) {
    EXPECT_GE(budget, GetParam().fitting_ns);
    EXPECT_LE(budget, kLongest);
  }
}

INSTANTIATE_TEST_SUITE_P(Fittings, AdaptiveSpinTest,
                         ::testing::Values(SpinCase{"TwiceTheUsualWait", AdaptiveSpin::kShortestNs},
                                           SpinCase{"AllOrHardlyAny", kLongest}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
