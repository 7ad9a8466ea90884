// One-time start and stop of the port layer: each start step runs once per
// start, a failed start is not taken for a started layer, and calls from
// several threads at once start it once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "core/port/port_configure_internal.hpp"
#include "qor/port.h"
#include "qor/zu_mutex.h"
#include "qor/zu_object.h"

namespace {

using qor_internal::PortStartStep;
using qor_internal::PortStep;
using qor_internal::replace_port_start_step;

constexpr size_t kSteps = static_cast<size_t>(PortStartStep::kCount);

// Each start step replaced by one that counts its calls and then runs the
// library's step, or fails without running it.
std::array<std::atomic<int>, kSteps> calls;
std::array<std::atomic<bool>, kSteps> failing;
std::array<PortStep, kSteps> library_steps;

template <size_t Index>
port_Status counting_step() {
  calls[Index].fetch_add(1);
  if (failing[Index].load()) return port_Status_ERROR;
  return library_steps[Index]();
}

template <size_t... Index>
constexpr std::array<PortStep, kSteps> make_counting_steps(std::index_sequence<Index...>) {
  return {&counting_step<Index>...};
}
constexpr std::array<PortStep, kSteps> kCountingSteps =
    make_counting_steps(std::make_index_sequence<kSteps>());

// Starts every test with the port layer stopped and counting steps in place;
// leaves the layer started with the library's own steps, as the test program
// expects.
class PortConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(port_Destroy(), port_Status_SUCCESS);
    for (size_t i = 0; i < kSteps; ++i) {
      calls[i] = 0;
      failing[i] = false;
      library_steps[i] = replace_port_start_step(static_cast<PortStartStep>(i), kCountingSteps[i]);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < kSteps; ++i)
      replace_port_start_step(static_cast<PortStartStep>(i), nullptr);
    EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
  }
  static void expect_calls(int each) {
    for (size_t i = 0; i < kSteps; ++i) EXPECT_EQ(calls[i].load(), each) << "step " << i;
  }
};

TEST_F(PortConfigureTest, StartsEveryStepOnceAndASecondCallDoesNothing) {
  EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
  expect_calls(1);
  EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
  expect_calls(1);
  // The registry is up: a named object can be made.
  ZU_Status status = 99;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("port_configure_test", 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(name_server_Count(), 1u);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

TEST_F(PortConfigureTest, StopWithoutStartAndASecondStopReturnSuccess) {
  EXPECT_EQ(port_Destroy(), port_Status_SUCCESS);  // already stopped by SetUp
  EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
  EXPECT_EQ(port_Destroy(), port_Status_SUCCESS);
  EXPECT_EQ(port_Destroy(), port_Status_SUCCESS);
  // Stopped means stopped: the next start runs every step again.
  EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
  expect_calls(2);
}

// Whichever step fails, the others still run, the result is -1 and the layer
// does not count as started: the next call runs every step again and, once
// nothing fails, succeeds.
TEST_F(PortConfigureTest, AFailedStartRunsEveryStepAndCanBeRetried) {
  for (size_t failed = 0; failed < kSteps; ++failed) {
    SCOPED_TRACE(failed);
    for (auto &count : calls) count = 0;
    failing[failed] = true;
    EXPECT_EQ(port_Configure(), port_Status_ERROR);
    expect_calls(1);
    EXPECT_EQ(port_Configure(), port_Status_ERROR);
    expect_calls(2);
    failing[failed] = false;
    EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
    expect_calls(3);
    EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
    expect_calls(3);
    ASSERT_EQ(port_Destroy(), port_Status_SUCCESS);
  }
}

TEST_F(PortConfigureTest, StartsFromSeveralThreadsAtOnceRunTheStepsOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<port_Status> results(kThreads, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = port_Configure();
    });
  }
  for (auto &thread : threads) thread.join();
  for (port_Status result : results) EXPECT_EQ(result, port_Status_SUCCESS);
  expect_calls(1);
}

TEST_F(PortConfigureTest, StartsAndStopsFromSeveralThreadsNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const port_Status result = (i % 2 == 0) ? port_Configure() : port_Destroy();
        if (result != port_Status_SUCCESS) failures.fetch_add(1);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Every start that found the layer stopped ran all seven steps.
  const int rounds = calls[0].load();
  expect_calls(rounds);
}

}  // namespace
