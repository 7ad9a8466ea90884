// How long a waiter spins before it sleeps: waits that outlast the longest
// spin make it short (with a probe of the longest now and then), waits that
// end within it bring it back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <thread>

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

INSTANTIATE_TEST_SUITE_P(Fittings, AdaptiveSpinTest,
                         ::testing::Values(SpinCase{"TwiceTheUsualWait", AdaptiveSpin::kShortestNs},
                                           SpinCase{"AllOrHardlyAny", kLongest}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AdaptiveSpin, WaitsThatEndWithinTheSpinBringBackTheWholeSpin) {
  // The fitting of an endpoint's watch: the whole spin, or hardly any.
  AdaptiveSpin spin(kLongest, kLongest);
  wait_out(spin, 40, 20us);
  // A preempted wait counts as a long one, so a loaded machine may need a
  // few rounds; a spin that never comes back fails them all.
  bool back = false;
  for (int round = 0; round < 20 && !back; ++round) {
    wait_out(spin, 64, 0us);
    // Begun together, so that neither changes what the other gets; two in
    // a row are never both probes.
    std::deque<AdaptiveSpin::Watch> watches;
    watches.emplace_back(spin);
    watches.emplace_back(spin);
    back = watches[0].budget_ns() == kLongest && watches[1].budget_ns() == kLongest;
  }
  EXPECT_TRUE(back);
}

}  // namespace
