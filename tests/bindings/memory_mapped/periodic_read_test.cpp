// Periodic reads on the fake clock: each tick is given by hand and the test
// waits until the read thread has dealt with it before it looks.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "memory_mapped_probe.hpp"
#include "qor/zu_memory_mapped.h"

namespace {

using memory_mapped_test::cycles_of;
using memory_mapped_test::Probe;
using memory_mapped_test::wait_cycles;

// Drives the periodic read object with hand-made ticks and event bits over entries served by a
// Probe, which records the calls. Tick reads and event reads are both off after a start and are
// switched by an enable mask. The tick and initiate helpers note the wake count, cause one wake
// and wait until it is finished, so the recorded calls can be compared without a race. Tests that
// need overlapping work hold the thread inside a read and call the clock and the object directly.
// The last tests cover shutdown, failed starts and running without a clock.
constexpr uint32_t kTickMs = 100;

class PeriodicRead : public ::testing::Test {
 protected:
  // Must come before any start with a tick, which fails with ZU_Status_NOT_FOUND when no system
  // clock handler is set.
  void SetUp() override { time_test::start_fake_system_clock(clock_, handler_); }
  void TearDown() override {
    // Shutdown calls the transfer function once more for the devices, and that function reaches
    // the probe through Probe::current(), so it has to run before probe_ is destroyed.
    if (object_ != nullptr) {
      EXPECT_EQ(zu_memory_mapped_periodic_read_shutdown(object_), ZU_Status_SUCCESS);
    }
    time_test::stop_fake_system_clock(handler_);
  }

  void start(uint32_t tick_ms = kTickMs) {
    ASSERT_EQ(zu_memory_mapped_periodic_read_start(static_cast<uint32_t>(entries_.size()),
                                                   entries_.data(), tick_ms, nullptr, &object_),
              ZU_Status_SUCCESS);
    ASSERT_NE(object_, nullptr);
  }
  // One tick of the clock, and the read thread done with it.
  void tick() {
    // Read before the clock moves. Taken afterwards, it could already include the new wake, and
    // the wait would then be for one that never comes.
    const uint64_t before = cycles_of(object_);
    ASSERT_EQ(clock_.advance_ms(kTickMs), ZU_Status_SUCCESS);
    ASSERT_TRUE(wait_cycles(object_, before + 1));
  }
  // Also returns when nothing is read: a wake counts as a cycle even if the bits match no entry or
  // event reads are off.
  void initiate(uint32_t bits) {
    const uint64_t before = cycles_of(object_);
    ASSERT_EQ(zu_memory_mapped_periodic_read_initiate(object_, bits), ZU_Status_SUCCESS);
    ASSERT_TRUE(wait_cycles(object_, before + 1));
  }

  time_test::FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  // The transfer function finds its probe through one static pointer, so no second Probe may be
  // alive during a test.
  Probe probe_;
  std::vector<zu_memory_mapped_entry_structure> entries_;
  zu_memory_mapped_periodic_read_structure *object_ = nullptr;
};

TEST_F(PeriodicRead, PeriodThreeIsReadOnEveryThirdTickOnceEnabled) {
  // Periods of 3, 1 and 0 with no event bits, so any read here comes from a tick.
  entries_ = {probe_.entry(0, 3, 0), probe_.entry(1, 1, 0), probe_.entry(2, 0, 0)};
  start();
  // Nothing is read, and nothing counts down, before tick reads are enabled.
  tick();
  tick();
  EXPECT_TRUE(probe_.reads().empty());
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, ZU_MEMORY_MAPPED_ENABLE_TICK_READS),
            ZU_Status_SUCCESS);
  std::vector<size_t> reads_of_first;
  for (int t = 1; t <= 9; ++t) {
    tick();
    reads_of_first.push_back(probe_.reads_of(0));
  }
  // Reads fall on ticks 3, 6 and 9 after enabling. Had the two earlier ticks counted down, the
  // first read would have come on tick 1.
  EXPECT_EQ(reads_of_first, (std::vector<size_t>{0, 0, 1, 1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(probe_.reads_of(1), 9u);
  EXPECT_EQ(probe_.reads_of(2), 0u);
}

TEST_F(PeriodicRead, PeriodZeroIsReadOnlyOnItsEventBits) {
  entries_ = {probe_.entry(0, 0, 1u << 5)};
  start();
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(
                object_, ZU_MEMORY_MAPPED_ENABLE_TICK_READS | ZU_MEMORY_MAPPED_ENABLE_EVENT_READS),
            ZU_Status_SUCCESS);
  for (int t = 0; t < 5; ++t) tick();
  EXPECT_EQ(probe_.reads_of(0), 0u);
  initiate(1u << 5);
  EXPECT_EQ(probe_.reads_of(0), 1u);
  // Bit 6 is not in the entry's mask, so the wake happens but the count stays at 1.
  initiate(1u << 6);
  EXPECT_EQ(probe_.reads_of(0), 1u);
}

TEST_F(PeriodicRead, EventBitReadsEveryMatchingEntryInOrderOnlyWhileEventReadsAreOn) {
  entries_ = {probe_.entry(0, 0, 1u << 5), probe_.entry(1, 0, 1u << 6),
              probe_.entry(2, 0, (1u << 5) | (1u << 7))};
  start(0);  // no tick at all
  // The helper still returns with event reads off, so the empty list means that the wake was
  // handled and read nothing.
  initiate(1u << 5);
  EXPECT_TRUE(probe_.reads().empty()) << "event reads are off at start";
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, ZU_MEMORY_MAPPED_ENABLE_EVENT_READS),
            ZU_Status_SUCCESS);
  initiate(1u << 5);
  EXPECT_EQ(probe_.reads(), (std::vector<size_t>{0, 2}));
  // The mask replaces the former one and does not add to it: naming tick reads alone turns event
  // reads off again.
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, ZU_MEMORY_MAPPED_ENABLE_TICK_READS),
            ZU_Status_SUCCESS);
  initiate(1u << 5);
  EXPECT_EQ(probe_.reads().size(), 2u);
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, ZU_MEMORY_MAPPED_ENABLE_EVENT_READS),
            ZU_Status_SUCCESS);
  initiate((1u << 6) | (1u << 7));
  // Entry 1 matches bit 6 and entry 2 matches bit 7. Entry 0, which listens to bit 5, is missing,
  // so the bit raised while event reads were off was dropped and not kept for later.
  EXPECT_EQ(probe_.reads(), (std::vector<size_t>{0, 2, 1, 2}));
}

TEST_F(PeriodicRead, ATickAndEventBitsAreServedByOneWake) {
  entries_ = {probe_.entry(0, 0, 1u << 1), probe_.entry(1, 1, 0), probe_.entry(2, 0, 1u << 5)};
  start();
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(
                object_, ZU_MEMORY_MAPPED_ENABLE_TICK_READS | ZU_MEMORY_MAPPED_ENABLE_EVENT_READS),
            ZU_Status_SUCCESS);
  // Hold the thread inside a read while the tick and the event bit arrive.
  probe_.hold(0);
  // Called directly, as the initiate helper would wait for a cycle that cannot end while the read
  // is held.
  ASSERT_EQ(zu_memory_mapped_periodic_read_initiate(object_, 1u << 1), ZU_Status_SUCCESS);
  ASSERT_TRUE(probe_.wait_holding());
  ASSERT_EQ(clock_.advance_ms(kTickMs), ZU_Status_SUCCESS);
  ASSERT_EQ(zu_memory_mapped_periodic_read_initiate(object_, 1u << 5), ZU_Status_SUCCESS);
  probe_.release();
  ASSERT_TRUE(probe_.wait_reads(3));
  ASSERT_TRUE(wait_cycles(object_, 2));
  // The wait above proves at least two cycles; this proves no more than two. The first wake read
  // entry 0, the second served the tick and bit 5 together.
  EXPECT_EQ(cycles_of(object_), 2u);
  EXPECT_EQ(probe_.reads(), (std::vector<size_t>{0, 1, 2})) << "tick reads come first";
}

TEST_F(PeriodicRead, MaskZeroStopsAllReads) {
  entries_ = {probe_.entry(0, 1, 1u << 3)};
  start();
  // Mask 3 turns on both kinds of read, so one tick and one event bit give the two reads expected
  // below.
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, 3), ZU_Status_SUCCESS);
  tick();
  initiate(1u << 3);
  EXPECT_EQ(probe_.reads_of(0), 2u);
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, 0), ZU_Status_SUCCESS);
  // Both helpers still see their wake finish under mask 0, so the unchanged count is not just a
  // read that has yet to happen.
  tick();
  initiate(1u << 3);
  EXPECT_EQ(probe_.reads_of(0), 2u);
}

TEST_F(PeriodicRead, ShutdownDuringAReadWaitsForItAndLeavesADeadHandle) {
  entries_ = {probe_.entry(0, 1, 0), probe_.entry(1, 0, 0)};
  start();
  ASSERT_EQ(zu_memory_mapped_periodic_read_enable(object_, 1), ZU_Status_SUCCESS);
  probe_.hold(0);
  ASSERT_EQ(clock_.advance_ms(kTickMs), ZU_Status_SUCCESS);
  ASSERT_TRUE(probe_.wait_holding());
  // A value other than success, so the check after the join cannot pass unless the shutdown has
  // stored its result.
  ZU_Status shut = 99;
  // Runs on its own thread because it blocks until the held read ends, and it is this thread that
  // has to release that read.
  std::thread shutdown([&] { shut = zu_memory_mapped_periodic_read_shutdown(object_); });
  // Ticks and late calls while the shutdown waits are harmless.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(clock_.advance_ms(kTickMs), ZU_Status_SUCCESS);
  zu_memory_mapped_periodic_read_initiate(object_, 1);
  probe_.release();
  shutdown.join();
  EXPECT_EQ(shut, ZU_Status_SUCCESS);
  // Every device was shut down, last first, after the read ended.
  const auto calls = probe_.calls();
  // Guards the next line, where size() - 2 would wrap around on a shorter list. The check looks at
  // the last two calls alone, as initialise calls and reads come before them.
  ASSERT_GE(calls.size(), 2u);
  // Entry 1 has no period and no event bits and is never read, yet its device is shut down like
  // the other.
  EXPECT_EQ(calls[calls.size() - 2], (std::pair<size_t, uint32_t>{1, ZU_MEMORY_MAPPED_SHUTDOWN}));
  EXPECT_EQ(calls.back(), (std::pair<size_t, uint32_t>{0, ZU_MEMORY_MAPPED_SHUTDOWN}));
  EXPECT_EQ(clock_.advance_ms(kTickMs), ZU_Status_SUCCESS);
  EXPECT_EQ(zu_memory_mapped_periodic_read_enable(object_, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(zu_memory_mapped_periodic_read_initiate(object_, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(zu_memory_mapped_periodic_read_shutdown(object_), ZU_Status_INVALID_HANDLE);
  object_ = nullptr;
  EXPECT_EQ(zu_memory_mapped_periodic_read_enable(nullptr, 1), ZU_Status_INVALID_HANDLE);
}

TEST_F(PeriodicRead, AFailedDeviceInitialiseFailsTheStartAndUndoesTheOthers) {
  entries_ = {probe_.entry(0, 1, 0), probe_.entry(1, 1, 0), probe_.entry(2, 1, 0)};
  probe_.fail_initialise(2, 77);
  // The start hands back the status of the failing device, 77, unchanged.
  EXPECT_EQ(zu_memory_mapped_periodic_read_start(3, entries_.data(), kTickMs, nullptr, &object_),
            77u);
  EXPECT_EQ(object_, nullptr);
  using Call = std::pair<size_t, uint32_t>;
  // Entries are initialised in order until one fails, then the ones that succeeded are shut down
  // in reverse. Entry 2 failed, so it gets no shutdown call.
  EXPECT_EQ(probe_.calls(),
            (std::vector<Call>{{0, ZU_MEMORY_MAPPED_INITIALIZE},
                               {1, ZU_MEMORY_MAPPED_INITIALIZE},
                               {2, ZU_MEMORY_MAPPED_INITIALIZE},
                               {1, ZU_MEMORY_MAPPED_SHUTDOWN},
                               {0, ZU_MEMORY_MAPPED_SHUTDOWN}}));
}

TEST_F(PeriodicRead, UnusableEntriesAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char *name;
    void (*spoil)(zu_memory_mapped_entry_structure &);
  };
  // Captureless lambdas convert to the plain function pointer in Case. Each one breaks a single
  // field of an otherwise good entry.
  const Case cases[] = {
      {"no transfer function", [](zu_memory_mapped_entry_structure &e) { e.transfer_function = nullptr; }},
      {"local width code 4", [](zu_memory_mapped_entry_structure &e) { e.device.local_type = 4; }},
      {"device width code 9", [](zu_memory_mapped_entry_structure &e) { e.device.device_type = 9; }},
      {"transfer size beyond 32 bits",
       [](zu_memory_mapped_entry_structure &e) {
         e.device.local_stride = 0x10000;
         // 0x10000 times 0x10000 is 2^32, one more than a 32-bit value can hold; computed in 32
         // bits it would wrap to 0 and look small.
         e.device.element_count = 0x10000;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    entries_ = {probe_.entry(0, 1, 0), probe_.entry(1, 1, 0)};
    // The good entry stands first, so a start that checked entries one at a time while
    // initialising them would leave a call on record. Rebuilding the list each round keeps the
    // faults apart.
    c.spoil(entries_[1]);
    zu_memory_mapped_periodic_read_structure *object = nullptr;
    EXPECT_EQ(zu_memory_mapped_periodic_read_start(2, entries_.data(), kTickMs, nullptr, &object),
              ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_TRUE(probe_.calls().empty());
  EXPECT_EQ(zu_memory_mapped_periodic_read_start(1, nullptr, kTickMs, nullptr, &object_),
            ZU_Status_NULL_ARGUMENT);
  // The null result pointer is what is refused here; a null entry array is accepted when the count
  // is 0, as the next test shows.
  EXPECT_EQ(zu_memory_mapped_periodic_read_start(0, nullptr, kTickMs, nullptr, nullptr),
            ZU_Status_NULL_ARGUMENT);
}

TEST(PeriodicReadWithoutClock, ATickNeedsTheSystemClockHandler) {
  // A plain TEST without the fixture, so no fake clock is installed. It relies on earlier tests
  // having removed theirs.
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  zu_memory_mapped_periodic_read_structure *object = nullptr;
  EXPECT_EQ(zu_memory_mapped_periodic_read_start(0, nullptr, 100, nullptr, &object),
            ZU_Status_NOT_FOUND);
  EXPECT_EQ(object, nullptr);
  // Without a tick it runs on events alone.
  ASSERT_EQ(zu_memory_mapped_periodic_read_start(0, nullptr, 0, nullptr, &object),
            ZU_Status_SUCCESS);
  EXPECT_EQ(zu_memory_mapped_periodic_read_shutdown(object), ZU_Status_SUCCESS);
}

}  // namespace
