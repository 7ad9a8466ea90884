// Signals with the built-in and with custom plug-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/objects/zu_signal_internal.hpp"
#include "qor/zu_signal.h"

namespace {

using namespace std::chrono_literals;
// Checks the signal calls in two ways: against the built-in plug-in, with real threads setting
// bits and waiting for them, and against a recording table whose functions work on the mask
// directly. SignalFixture hands each of its tests a new signal with an empty mask and deletes it
// afterwards. PluginFixture points the global recording at its own log, through which a test
// chooses the results of init and wait and later reads the order of the calls. Threads are joined
// before their plain results are read, except in the ping-pong test, where the signals themselves
// order the accesses.
constexpr uint32_t kAll = ZU_SIGNAL_WAIT_ALL;
constexpr uint32_t kAny = ZU_SIGNAL_WAIT_ANY;

struct SignalFixture : ::testing::Test {
  ZU_Signal_Type signal = nullptr;
  void SetUp() override {
    // Starts at a value that is not success, so the check below passes only if the creation really
    // writes the status.
    ZU_Status status = 99;
    signal = ZU_Signal_Create(0, nullptr, &status);
    ASSERT_NE(signal, nullptr);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(ZU_Signal_Delete(signal), ZU_Status_SUCCESS); }
};

TEST(Signal, StartsWithItsInitialMask) {
  ZU_Status status = 99;
  ZU_Signal_Type signal = ZU_Signal_Create(0x8001, nullptr, &status);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x8001u);
  EXPECT_EQ(ZU_Signal_Delete(signal), ZU_Status_SUCCESS);
}

// From an empty mask: 0x5 gives 0x5, adding 0x3 gives 0x7 because bit 0 was already set, and
// taking 0x6 away leaves 0x1. Clearing bits that are not set is harmless, as the last call shows.
TEST_F(SignalFixture, SetAndClearReturnTheNewMask) {
  EXPECT_EQ(ZU_Signal_Set(signal, 0x5), 0x5u);
  EXPECT_EQ(ZU_Signal_Set(signal, 0x3), 0x7u);
  EXPECT_EQ(ZU_Signal_Clear(signal, 0x6), 0x1u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x1u);
  EXPECT_EQ(ZU_Signal_Clear(signal, 0xFFFFFFFF), 0u);
}

// Without waiting, a met condition reports the mask and clears the clear-mask
// bits; an unmet one is a timeout and leaves the mask alone.
TEST_F(SignalFixture, WaitWithoutTimeoutReportsAndClearsOnlyWhenTheConditionHolds) {
  // Each row gives the mask before the wait and the mask expected after it. For {0x6, 0x3, 0x2,
  // kAny}, 0x6 & 0x3 is 0x2, so one wanted bit is there and clearing 0x2 leaves 0x4. For {0x1,
  // 0x3, 0x1, kAll}, 0x1 & 0x3 is not the whole of 0x3, so the wait times out and bit 0 stays,
  // although the clear mask names it.
  const struct {
    uint32_t mask, wait_mask, clear_mask, policy;
    ZU_Status result;
    uint32_t after;
  } cases[] = {
      {0x0, 0x3, 0x3, kAny, ZU_Status_TIMEOUT, 0x0},
      {0x2, 0x3, 0x3, kAny, ZU_Status_SUCCESS, 0x0},
      {0x6, 0x3, 0x2, kAny, ZU_Status_SUCCESS, 0x4},
      {0x1, 0x3, 0x1, kAll, ZU_Status_TIMEOUT, 0x1},
      {0x7, 0x3, 0x1, kAll, ZU_Status_SUCCESS, 0x6},
      {0x7, 0x0, 0x7, kAll, ZU_Status_SUCCESS, 0x0},  // all of no bits
      {0x7, 0x0, 0x7, kAny, ZU_Status_TIMEOUT, 0x7},  // any of no bits
      {0x0, 0x3, 0x0, 2, ZU_Status_SUCCESS, 0x0},     // other policies never wait
      {0x9, 0x3, 0x8, 0xFFFFFFFF, ZU_Status_SUCCESS, 0x1},
  };
  for (const auto &c : cases) {
    // All rows share the fixture's signal, so bits left by the row before must go first.
    ZU_Signal_Clear(signal, 0xFFFFFFFF);
    ZU_Signal_Set(signal, c.mask);
    // No row has this mask, so the check on seen also proves that a timeout writes it.
    uint32_t seen = 0xDEAD;
    EXPECT_EQ(ZU_Signal_Wait(signal, c.wait_mask, c.clear_mask, c.policy, 0, &seen), c.result)
        << std::hex << c.mask << " " << c.wait_mask << " " << c.policy;
    // The report is the mask before clearing: the third row sees 0x6 while only 0x4 remains.
    EXPECT_EQ(seen, c.mask);
    EXPECT_EQ(ZU_Signal_Peek_Mask(signal), c.after) << std::hex << c.mask << " " << c.wait_mask;
  }
  ZU_Signal_Clear(signal, 0xFFFFFFFF);
  EXPECT_EQ(ZU_Signal_Wait(signal, 0x1, 0, kAny, 0, nullptr), ZU_Status_TIMEOUT);  // seen optional
}

TEST_F(SignalFixture, TimedWaitOnAnUnmetConditionTimesOutAndClearsNothing) {
  // Bit 0 is half of the wanted 0x3 and also the whole clear mask, so a timeout that cleared by
  // mistake would leave 0 instead of 0x1.
  ZU_Signal_Set(signal, 0x1);
  uint32_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Signal_Wait(signal, 0x3, 0x1, kAll, 30, &seen), ZU_Status_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(seen, 0x1u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x1u);
}

TEST_F(SignalFixture, SetFromAnotherThreadWakesTheWaiter) {
  uint32_t seen = 0;
  std::thread waiter([&] {
    // The set may come before this wait begins or during it. Both orders must succeed, because a
    // set bit stays in the mask until something clears it. The ten seconds only keep a lost
    // wake-up from hanging the test.
    EXPECT_EQ(ZU_Signal_Wait(signal, 0x10, 0x10, kAny, 10000, &seen), ZU_Status_SUCCESS);
  });
  ZU_Signal_Set(signal, 0x30);
  waiter.join();
  EXPECT_EQ(seen & 0x10, 0x10u);
  // The set brought 0x30 and the wait cleared 0x10, so 0x20 is left.
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x20u);
}

// Policy 0 needs every bit: the waiter cannot return on the first of two sets.
TEST_F(SignalFixture, WaitForAllReturnsOnlyWithEveryBit) {
  uint32_t seen = 0;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(ZU_Signal_Wait(signal, 0x3, 0x3, kAll, 10000, &seen), ZU_Status_SUCCESS);
    returned = true;
  });
  ZU_Signal_Set(signal, 0x1);
  // An unrelated bit: the mask is now 0x5, of which the waiter wants only 0x1, so its condition is
  // still unmet.
  ZU_Signal_Set(signal, 0x4);
  // The flag is set after the wait returns, and 0x2 has not been set yet, so true here would mean
  // that the wait ended early.
  EXPECT_FALSE(returned);
  ZU_Signal_Set(signal, 0x2);
  waiter.join();
  EXPECT_EQ(seen, 0x7u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x4u);
}

// An activation the waiter's condition does not justify (one meant for an
// earlier wait that ended first) must not end the wait.
TEST_F(SignalFixture, StrayActivationDoesNotSatisfyAnUnmetWait) {
  // Gets hold of the object the built-in wait sleeps on, so that the test can wake the waiter
  // without making its condition true.
  port_Pend_Type pend = qor_internal::builtin_signal_pend(signal);
  ASSERT_NE(pend, nullptr);
  std::atomic<bool> done{false};
  uint32_t seen = 0xDEAD;
  std::thread waiter([&] {
    // Measured inside the waiter: being woken again and again must neither end the wait before its
    // 100 ms nor restart the time so that it goes on without end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZU_Signal_Wait(signal, 0x4, 0x4, kAny, 100, &seen), ZU_Status_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    done = true;
  });
  // Keeps waking the waiter until its wait is over, so activations land before, during and after
  // its sleep.
  while (!done) {
    ASSERT_EQ(port_Pend_Activate(pend), port_Status_SUCCESS);
    ZU_Signal_Set(signal, 0x1);  // bits the waiter does not want
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(seen, 0x1u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x1u);
}

// Two threads bounce a token through two signals.
TEST(Signal, PingPongBetweenThreadsLosesNoSet) {
  ZU_Status status = 99;
  ZU_Signal_Type ping = ZU_Signal_Create(0, nullptr, &status);
  ZU_Signal_Type pong = ZU_Signal_Create(0, nullptr, &status);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  constexpr int kRounds = 3000;
  int echoed = 0;  // the echo thread's, read by the main thread after each hand-off
  std::thread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Walks through all 32 bits, so the top one is used too: round 31 uses 0x80000000 and round
      // 32 starts again at 0x1.
      const uint32_t bit = 1u << (i % 32);
      uint32_t seen = 0;
      ASSERT_EQ(ZU_Signal_Wait(ping, bit, bit, kAll, 10000, &seen), ZU_Status_SUCCESS);
      ASSERT_EQ(seen, bit);
      // Must come before the set on pong. The count is a plain int, and only that hand-off orders
      // this write before the main thread's read.
      ++echoed;
      ZU_Signal_Set(pong, bit);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const uint32_t bit = 1u << (i % 32);
    ZU_Signal_Set(ping, bit);
    uint32_t seen = 0;
    // Waits for any bit and clears every bit, so a stray or leftover one would show up in seen
    // instead of staying unnoticed.
    ASSERT_EQ(ZU_Signal_Wait(pong, 0xFFFFFFFF, 0xFFFFFFFF, kAny, 10000, &seen), 0u);
    ASSERT_EQ(seen, bit);
    ASSERT_EQ(echoed, i + 1);
  }
  echo.join();
  EXPECT_EQ(ZU_Signal_Peek_Mask(ping), 0u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(pong), 0u);
  EXPECT_EQ(ZU_Signal_Delete(ping), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Signal_Delete(pong), ZU_Status_SUCCESS);
}

// Short waits racing a setter: many activations are decided for a wait that
// has already timed out and land on the next one. A success always comes with
// the bit, and no wait reports a bit it did not get.
TEST_F(SignalFixture, ShortWaitsRacingASetterNeverSucceedWithoutTheirBit) {
  constexpr int kWanted = 400;
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop.load()) {
      ZU_Signal_Set(signal, 0x1);
      ZU_Signal_Set(signal, 0x2);  // never wanted: wakes nobody
      std::this_thread::yield();
    }
  });
  int got = 0, timeouts = 0;
  // Ends on a number of successes, not on time, so the test gets its 400 hits however the threads
  // are scheduled.
  while (got < kWanted) {
    uint32_t seen = 0;
    // One millisecond is short enough for timeouts to fall close to the setter's activations. Each
    // success clears bit 0, so the next one needs a new set.
    const ZU_Status result = ZU_Signal_Wait(signal, 0x1, 0x1, kAny, 1, &seen);
    if (result == ZU_Status_SUCCESS) {
      ASSERT_EQ(seen & 0x1, 0x1u);
      ++got;
    } else {
      ASSERT_EQ(result, ZU_Status_TIMEOUT);
      ++timeouts;
    }
  }
  stop = true;
  setter.join();
  EXPECT_EQ(got, kWanted);
  // How many waits time out depends on scheduling, so the number is recorded and not checked.
  RecordProperty("timeouts", timeouts);
}

// A bit set while a wait takes the mask is either reported by that wait or
// left in the mask: the report and the clearing of the clear-mask bits are
// one step. One thread keeps a noise bit coming so that the waiter is always
// busy taking; another sets a token bit once per round and waits for the
// waiter to have seen it.
TEST_F(SignalFixture, BitSetWhileAWaitTakesTheMaskIsNeverLost) {
  // Zero takes the path that looks at the mask once without sleeping, ten the path that may sleep;
  // both must take the bits in one step.
  const uint32_t timeouts[] = {0, 10};
  for (const uint32_t timeout_ms : timeouts) {
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> tokens_seen{0};
    std::thread noise([&] {
      while (!stop.load()) ZU_Signal_Set(signal, 0x1);
    });
    std::thread waiter([&] {
      while (!stop.load()) {
        uint32_t seen = 0;
        // Clears both bits at once, so a token arriving between the report and the clearing would
        // vanish if these were separate steps.
        if (ZU_Signal_Wait(signal, 0x3, 0x3, kAny, timeout_ms, &seen) == ZU_Status_SUCCESS &&
            (seen & 0x2) != 0)
          tokens_seen.fetch_add(1);
      }
    });
    int lost = 0;
    // Stops at the first loss, since every lost token costs the full five seconds below.
    for (int round = 1; round <= kRounds && lost == 0; ++round) {
      ZU_Signal_Set(signal, 0x2);
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      // The count runs on over the rounds: round 3 waits until three tokens have been seen. A new
      // token is set only after the last one was seen, so two cannot merge into one bit.
      while (tokens_seen.load() < round && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      if (tokens_seen.load() < round) ++lost;
    }
    stop = true;
    noise.join();
    waiter.join();
    EXPECT_EQ(lost, 0) << "timeout " << timeout_ms;
    // The noise thread may have set bit 0 after the last wait; the second timeout starts from an
    // empty mask.
    ZU_Signal_Clear(signal, 0xFFFFFFFF);
  }
}

TEST(Signal, NullSignalIsRefused) {
  uint32_t seen = 0xDEAD;
  EXPECT_EQ(ZU_Signal_Delete(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Signal_Wait(nullptr, 1, 1, kAny, 0, &seen), ZU_Status_INVALID_HANDLE);
  // The refusal comes before anything is written through the pointer. The calls that return a mask
  // have no status to give, so they answer 0.
  EXPECT_EQ(seen, 0xDEADu);
  EXPECT_EQ(ZU_Signal_Set(nullptr, 1), 0u);
  EXPECT_EQ(ZU_Signal_Clear(nullptr, 1), 0u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(nullptr), 0u);
}

// ---- Custom plug-ins --------------------------------------------------------

struct Recording {
  // Protects the list of calls only. The results and bits below are plain fields that a test sets
  // before it makes the call that reads them.
  std::mutex guard;
  std::vector<std::string> calls;
  port_Status wait_result = port_Status_SUCCESS;
  uint32_t bits_on_wait = 0;  // set into the mask by the wait
  port_Status init_result = port_Status_SUCCESS;
  void add(std::string call) {
    std::lock_guard lock(guard);
    calls.push_back(std::move(call));
  }
};
// Global because the plug-in functions are plain functions that get no pointer to the test. It is
// valid only between SetUp and TearDown of PluginFixture.
Recording *recording = nullptr;

struct RecorderPrivate {
  uint32_t seen_cleared;
  uint32_t marker;
  unsigned char rest[40];
};

// Compares the block with a zeroed one before writing to it, which shows whether the private data
// arrived cleared. The struct has no padding (4 + 4 + 40 bytes), so comparing raw bytes is
// meaningful.
port_Status recorder_init(void *private_data) {
  auto *p = static_cast<RecorderPrivate *>(private_data);
  const RecorderPrivate zero{};
  p->seen_cleared = std::memcmp(p, &zero, sizeof zero) == 0 ? 1 : 0;
  p->marker = 0xC0FFEE;
  recording->add("init");
  return recording->init_result;
}
// The marker written by init must still be there, which shows that destroy gets the same block and
// gets it before it is released.
void recorder_destroy(void *private_data) {
  EXPECT_EQ(static_cast<RecorderPrivate *>(private_data)->marker, 0xC0FFEEu);
  recording->add("destroy");
}
// Does not sleep. It adds bits_on_wait to the mask as if another thread had set them meanwhile,
// then returns the result the test chose.
port_Status recorder_wait(void *private_data, ZU_Signal_Type signal, uint32_t wait_mask,
                          uint32_t policy, uint32_t timeout_ms) {
  EXPECT_EQ(signal->private_data, private_data);
  recording->add("wait " + std::to_string(wait_mask) + " " + std::to_string(policy) + " " +
                 std::to_string(timeout_ms));
  signal->mask |= recording->bits_on_wait;
  return recording->wait_result;
}
uint32_t recorder_set(void *, ZU_Signal_Type signal, uint32_t bits) {
  recording->add("set " + std::to_string(bits));
  return signal->mask |= bits;
}
// With no bits to clear this returns the mask unchanged, which is how the mask gets read through
// the table.
uint32_t recorder_clear(void *, ZU_Signal_Type signal, uint32_t bits) {
  recording->add("clear " + std::to_string(bits));
  return signal->mask &= ~bits;
}

const zu_signal_plugin_operations kRecorder = {sizeof(RecorderPrivate), recorder_init,
                                               recorder_destroy, recorder_wait, recorder_set,
                                               recorder_clear};

// TearDown puts the built-in default back, so a test that installs kRecorder does not affect later
// ones. Signals made from kRecorder must be deleted within the test body, because destroy still
// writes to the recording.
struct PluginFixture : ::testing::Test {
  Recording log;
  void SetUp() override { recording = &log; }
  void TearDown() override {
    EXPECT_EQ(ZU_Signal_Set_Plugin(nullptr), ZU_Status_SUCCESS);
    recording = nullptr;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(log.guard);
    return log.calls;
  }
};

TEST_F(PluginFixture, CustomTableIsCalledInTheDocumentedOrder) {
  ZU_Status status = 99;
  ZU_Signal_Type signal = ZU_Signal_Create(0x1, &kRecorder, &status);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(signal->plugin, &kRecorder);
  auto *p = static_cast<RecorderPrivate *>(signal->private_data);
  EXPECT_EQ(p->seen_cleared, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
  std::memset(p->rest, 0xAB, sizeof p->rest);  // the whole private size is usable

  // The mask goes from 0x1 to 0x5 here, to 0x7 when the wait adds 0x2, and to 0x1 when the clear
  // mask 0x6 is taken away.
  EXPECT_EQ(ZU_Signal_Set(signal, 0x4), 0x5u);
  log.bits_on_wait = 0x2;
  uint32_t seen = 0;
  EXPECT_EQ(ZU_Signal_Wait(signal, 0x2, 0x6, kAll, 250, &seen), ZU_Status_SUCCESS);
  EXPECT_EQ(seen, 0x7u);
  EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x1u);
  EXPECT_EQ(ZU_Signal_Delete(signal), ZU_Status_SUCCESS);
  // The first "clear 0" reads the mask 0x5, where 0x2 is missing, so the plug-in's wait is called.
  // The second reads the 0x7 to report, "clear 6" takes the bits, and the last one is the peek.
  const std::vector<std::string> expected = {"init",    "set 4",   "clear 0", "wait 2 0 250",
                                             "clear 0", "clear 6", "clear 0", "destroy"};
  EXPECT_EQ(calls(), expected);
}

TEST_F(PluginFixture, FailedWaitsMapToTimeoutOrPortErrorAndClearNothing) {
  const struct {
    port_Status waited;
    ZU_Status result;
  } cases[] = {{port_Status_TIMEOUT, ZU_Status_TIMEOUT},
               {port_Status_ABORTED, ZU_Status_PORT_ERROR},
               {port_Status_ERROR, ZU_Status_PORT_ERROR}};
  ZU_Status status = 99;
  // The mask holds 0x8 while the waits want 0x1, so each reaches the plug-in's wait. The clear
  // mask is 0x8, so clearing after a failure would show.
  ZU_Signal_Type signal = ZU_Signal_Create(0x8, &kRecorder, &status);
  ASSERT_NE(signal, nullptr);
  for (const auto &c : cases) {
    log.wait_result = c.waited;
    uint32_t seen = 0;
    EXPECT_EQ(ZU_Signal_Wait(signal, 0x1, 0x8, kAny, 5, &seen), c.result);
    EXPECT_EQ(seen, 0x8u);
    EXPECT_EQ(ZU_Signal_Peek_Mask(signal), 0x8u);
  }
  EXPECT_EQ(ZU_Signal_Delete(signal), ZU_Status_SUCCESS);
}

TEST_F(PluginFixture, WaitWithoutTimeoutNeverCallsThePluginWait) {
  ZU_Status status = 99;
  ZU_Signal_Type signal = ZU_Signal_Create(0, &kRecorder, &status);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(ZU_Signal_Wait(signal, 0x1, 0x1, kAny, 0, nullptr), ZU_Status_TIMEOUT);
  EXPECT_EQ(ZU_Signal_Delete(signal), ZU_Status_SUCCESS);
  const std::vector<std::string> expected = {"init", "clear 0", "destroy"};
  EXPECT_EQ(calls(), expected);
}

TEST_F(PluginFixture, ProcessDefaultServesCreationsWithoutATable) {
  ASSERT_EQ(ZU_Signal_Set_Plugin(&kRecorder), ZU_Status_SUCCESS);
  ZU_Status status = 99;
  ZU_Signal_Type custom = ZU_Signal_Create(0, nullptr, &status);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->plugin, &kRecorder);
  // Changing the default affects later creations only: custom keeps the table it was made with,
  // and its deletion below still goes through it.
  ASSERT_EQ(ZU_Signal_Set_Plugin(nullptr), ZU_Status_SUCCESS);
  ZU_Signal_Type builtin = ZU_Signal_Create(0, nullptr, &status);
  ASSERT_NE(builtin, nullptr);
  EXPECT_NE(builtin->plugin, &kRecorder);
  EXPECT_NE(qor_internal::builtin_signal_pend(builtin), nullptr);
  EXPECT_EQ(qor_internal::builtin_signal_pend(custom), nullptr);
  EXPECT_EQ(ZU_Signal_Delete(custom), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Signal_Delete(builtin), ZU_Status_SUCCESS);
}

TEST_F(PluginFixture, FailedInitMakesNoSignal) {
  log.init_result = port_Status_ERROR;
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Signal_Create(0, &kRecorder, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_PORT_ERROR);
  // There is no destroy after a failed init, so an init that fails must release by itself whatever
  // it took.
  const std::vector<std::string> expected = {"init"};
  EXPECT_EQ(calls(), expected);
}

TEST_F(PluginFixture, IncompleteTablesAreRefused) {
  zu_signal_plugin_operations missing_wait = kRecorder, missing_set = kRecorder,
                              missing_clear = kRecorder;
  missing_wait.wait = nullptr;
  missing_set.set = nullptr;
  missing_clear.clear = nullptr;
  for (const auto *table : {&missing_wait, &missing_set, &missing_clear}) {
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Signal_Create(0, table, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
    // The same check guards the process default, so an incomplete table cannot get in that way
    // either.
    EXPECT_EQ(ZU_Signal_Set_Plugin(table), ZU_Status_INVALID_PARAMETER);
  }
  // Without init and destroy a table is still usable.
  zu_signal_plugin_operations bare = kRecorder;
  bare.init = nullptr;
  bare.destroy = nullptr;
  ZU_Status status = 99;
  ZU_Signal_Type signal = ZU_Signal_Create(0x3, &bare, &status);
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(ZU_Signal_Clear(signal, 0x1), 0x2u);
  EXPECT_EQ(ZU_Signal_Delete(signal), ZU_Status_SUCCESS);
  // The initial mask 0x3 does not pass through the table's set, so the clear is the only call
  // recorded.
  EXPECT_TRUE(calls() == std::vector<std::string>{"clear 1"});
}

// A private size whose block size would wrap is a memory failure.
TEST_F(PluginFixture, PrivateSizePastTheAddressSpaceIsANoMemoryFailure) {
  // Adding anything to 0xFFFFFFFF wraps only where size_t has 32 bits; a wider one holds the sum.
  if (sizeof(size_t) > sizeof(uint32_t)) GTEST_SKIP() << "the size cannot wrap here";
  zu_signal_plugin_operations huge = kRecorder;
  huge.private_size = 0xFFFFFFFF;
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Signal_Create(0, &huge, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  // The size is refused before init is called.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
