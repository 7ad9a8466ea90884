// Memory tracker (totals, sequence numbers, report, stopping while other
// threads allocate), critical sections (default and replaced operations,
// shutdown while a thread is inside), the system clock handler pointer and
// the version table.
//
// The tracker's hooks see every port_Malloc and port_Free of the process, so
// each test leaves the tracker stopped and the hooks removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/objects/environment_internal.hpp"
#include "core/objects/zu_log_internal.hpp"
#include "core/port/port_internal.hpp"
#include "qor/port.h"
#include "qor/zu_environment.h"
#include "qor/zu_log.h"
#include "qor/zu_object.h"

namespace {

using qor_internal::memory_tracker_allocation_count;
using qor_internal::memory_tracker_record_size;
using qor_internal::memory_tracker_running;
using qor_internal::memory_tracker_sequence_of;
using qor_internal::memory_tracker_usage;

#if QOR_OLDER_EDITION
// What the usage query and the report return while the tracker is stopped. A second
// ZU_Memory_Tracker_Disable does not follow this constant: it gives PORT_ERROR in both editions.
constexpr ZU_Status kStoppedStatus = ZU_Status_PORT_ERROR;
constexpr uint32_t kNamedMutexes = 0;  // the older edition's mutexes are unnamed
#else
constexpr ZU_Status kStoppedStatus = ZU_Status_INVALID_HANDLE;
// How far name_server_Count rises when the tracker or the default critical sections start, and
// falls again when they stop.
constexpr uint32_t kNamedMutexes = 1;
#endif

// The -1 defaults differ from the zero totals of a fresh tracker, so a query that wrote nothing
// cannot pass for an empty one.
struct Usage {
  int64_t requested = -1;
  int64_t used = -1;
  int32_t count = -1;
};

// Needs a running tracker. On a stopped one the EXPECT marks the test as failed, but the function
// still returns what it has.
Usage usage() {
  Usage u;
  EXPECT_EQ(memory_tracker_usage(&u.requested, &u.used, &u.count), ZU_Status_SUCCESS);
  return u;
}

class MemoryTracker : public testing::Test {
 protected:
  void TearDown() override {
    // Tests may end with the tracker on or off. Disabling a stopped tracker returns PORT_ERROR, so
    // the state is checked first.
    if (memory_tracker_running()) {
      EXPECT_EQ(ZU_Memory_Tracker_Disable(), ZU_Status_SUCCESS);
    }
    port_Set_Memory_Alloc_Handler_Callback(nullptr);
    port_Set_Memory_Free_Handler_Callback(nullptr);
  }
};

TEST_F(MemoryTracker, CountsLiveBlocksAndAllocations) {
  const uint32_t named = name_server_Count();
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Count(), named + kNamedMutexes);  // "memTrackMutex"
  // Baselines for the checks below, which compare differences. If the counter reads N here, the
  // first block gets sequence N, the second N + 1, and the counter then reads N + 2.
  const Usage before = usage();
  const uint32_t counter = memory_tracker_allocation_count();

  void *first = port_Malloc(100);
  void *second = port_Malloc(50);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Usage during = usage();
  EXPECT_EQ(during.requested, before.requested + 150);
  EXPECT_EQ(during.count, before.count + 2);
  uint32_t sequence = 0;
  ASSERT_TRUE(memory_tracker_sequence_of(first, &sequence));
  EXPECT_EQ(sequence, counter);
  ASSERT_TRUE(memory_tracker_sequence_of(second, &sequence));
  EXPECT_EQ(sequence, counter + 1);

  port_Free(first);
  const Usage after = usage();
  EXPECT_EQ(after.requested, before.requested + 50);
  EXPECT_EQ(after.count, before.count + 1);
  // Each live block costs its requested size plus one tracker record. Starting from empty totals,
  // this point has 50 bytes requested, one block, and 50 plus one record size used.
  EXPECT_EQ(after.used,
            after.requested + after.count * static_cast<int64_t>(memory_tracker_record_size()));
  // The counter counts allocations made, not blocks alive, so freeing the first block does not
  // lower it.
  EXPECT_EQ(memory_tracker_allocation_count(), counter + 2);
  // The freed pointer serves just as a lookup key here; its memory is not touched.
  EXPECT_FALSE(memory_tracker_sequence_of(first, &sequence));
  port_Free(second);

  EXPECT_EQ(ZU_Memory_Tracker_Disable(), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Count(), named);
  EXPECT_FALSE(memory_tracker_running());
  // The counter survives the stop; the totals go with the tracker.
  EXPECT_EQ(memory_tracker_allocation_count(), counter + 2);
  int64_t requested = 0;
  EXPECT_EQ(memory_tracker_usage(&requested, nullptr, nullptr), kStoppedStatus);
  EXPECT_EQ(ZU_Memory_Tracker_Disable(), ZU_Status_PORT_ERROR);
}

TEST_F(MemoryTracker, BlocksFromBeforeTheStartAreNotTracked) {
  // Allocated while no tracker runs, so it has no record. Freeing it later must not subtract 64
  // bytes from totals that never included them.
  void *early = port_Malloc(64);
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  const Usage before = usage();
  EXPECT_FALSE(memory_tracker_sequence_of(early, nullptr));
  port_Free(early);
  const Usage after = usage();
  EXPECT_EQ(after.requested, before.requested);
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.count, before.count);
}

TEST_F(MemoryTracker, SecondStartKeepsTracking) {
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  void *block = port_Malloc(10);
  const uint32_t named = name_server_Count();
  // Starting a running tracker succeeds without creating another named mutex and without dropping
  // the record of the block made before the call.
  EXPECT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Count(), named);
  EXPECT_TRUE(memory_tracker_sequence_of(block, nullptr));
  port_Free(block);
  EXPECT_FALSE(memory_tracker_sequence_of(block, nullptr));
}

TEST_F(MemoryTracker, RestartBeginsWithEmptyTotals) {
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  void *kept = port_Malloc(30);
  // Stopping discards the record of the kept block but not the block itself, which stays allocated
  // and is freed during the next run.
  ASSERT_EQ(ZU_Memory_Tracker_Disable(), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  const Usage fresh = usage();
  EXPECT_EQ(fresh.requested, 0);
  EXPECT_EQ(fresh.used, 0);
  EXPECT_EQ(fresh.count, 0);
  port_Free(kept);  // recorded by the earlier run only: nothing changes
  const Usage after = usage();
  EXPECT_EQ(after.requested, 0);
  EXPECT_EQ(after.count, 0);
}

#if !QOR_OLDER_EDITION
TEST_F(MemoryTracker, GetUsageSkipsNullPointers) {
  int64_t requested = -1;
  // The output keeps its -1, which shows that a refused query writes nothing.
  EXPECT_EQ(ZU_Memory_Tracker_Get_Usage(&requested, nullptr, nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(requested, -1);
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  void *block = port_Malloc(40);
  int32_t count = -1;
  EXPECT_EQ(ZU_Memory_Tracker_Get_Usage(nullptr, nullptr, &count), ZU_Status_SUCCESS);
  // An exact count works because a start begins with empty totals, so the block above is the one
  // live block.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ZU_Memory_Tracker_Get_Usage(&requested, nullptr, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(requested, 40);
  port_Free(block);
}
#endif

// Hides from the report test that the two editions reach this call under different names.
uint32_t disable_logger() {
#if QOR_OLDER_EDITION
  return qor_internal::disable_logger();
#else
  return ZU_Disable_Logger();
#endif
}

// The format marking sits on a declaration of its own, since GCC does not accept such an attribute
// after the parameter list of a function definition.
std::string printed(const char *format, ...) QOR_PRINTF_FORMAT(1, 2);
std::string printed(const char *format, ...) {
  // vsnprintf cuts longer text to 255 characters and a terminator. The expected lines built here
  // are well below that.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

TEST_F(MemoryTracker, ReportListsBlocksInAddressOrderAndTotals) {
  const int32_t level = ZU_Get_Log_Level();
  // Swallows whatever enabling the logger prints, so that it cannot mix with the report captured
  // later.
  testing::internal::CaptureStdout();
  ZU_Enable_Logger();
  testing::internal::GetCapturedStdout();
  ZU_Set_Log_Level(8);
  // Started after the logger is enabled, so a block allocated by that step would not be recorded
  // and could not add a line to the report.
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  std::vector<void *> blocks;
  for (size_t size : {24, 1000, 7}) blocks.push_back(port_Malloc(size));
  std::vector<std::pair<void *, size_t>> sorted = {
      {blocks[0], 24}, {blocks[1], 1000}, {blocks[2], 7}};
  // Pairs compare by address first, which gives the order the report must follow, whatever order
  // the sizes 24, 1000 and 7 were allocated in.
  std::sort(sorted.begin(), sorted.end());

  testing::internal::CaptureStdout();
  // The status is kept and checked after the capture ends, because a failure message printed by
  // GoogleTest would otherwise land in the captured text.
  const ZU_Status status = ZU_Memory_Tracker_Display_Usage();
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, ZU_Status_SUCCESS);

  std::string expected_start;
  // Offset of the first unread character. The loop consumes one line per block, newline included,
  // and what remains afterwards must be the totals.
  size_t at = 0;
  for (const auto &[block, size] : sorted) {
    uint32_t sequence = 0;
    ASSERT_TRUE(memory_tracker_sequence_of(block, &sequence));
    const size_t line_end = report.find('\n', at);
    ASSERT_NE(line_end, std::string::npos);
    const std::string line = report.substr(at, line_end + 1 - at);
    at = line_end + 1;
#if QOR_OLDER_EDITION
    EXPECT_EQ(line, printed("Address - [%016llX] - size %10lld (%016llX) - magic %08X\n",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block)),
                            static_cast<long long>(size), static_cast<unsigned long long>(size),
                            sequence));
#else
    // The bracketed address of the record's size field is the tracker's own.
    const std::string head =
        printed("Address - [%p] - size %10lld (", block, static_cast<long long>(size));
    // The value in the parentheses is unknown to the test, so the line is checked by its start and
    // its end alone.
    const std::string tail = printed(") - magic %08X\n", sequence);
    EXPECT_EQ(line.substr(0, head.size()), head);
    // Guards the subtraction below: with a shorter line the unsigned difference would wrap and
    // substr would throw. It also keeps head and tail from matching overlapping characters.
    ASSERT_GE(line.size(), head.size() + tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
#endif
  }
  const int64_t requested = 24 + 1000 + 7;
  const int64_t used = requested + 3 * static_cast<int64_t>(memory_tracker_record_size());
  // Compares the whole rest of the report, so a line for a fourth block would fail here. The
  // requested total is 24 + 1000 + 7 = 1031.
  EXPECT_EQ(report.substr(at), printed("Total Memory Requested: %lld\n"
                                       "Total Memory Used:      %lld\n"
                                       "Number of Malloc Calls: %d\n",
                                       static_cast<long long>(requested),
                                       static_cast<long long>(used), 3));
  for (void *block : blocks) port_Free(block);
  EXPECT_EQ(ZU_Memory_Tracker_Disable(), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Memory_Tracker_Display_Usage(), kStoppedStatus);
  ZU_Set_Log_Level(level);
  disable_logger();
}

// Blocks made at the same time on many threads never share a sequence number.
TEST_F(MemoryTracker, SequenceNumbersAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 400;
  ASSERT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
  const uint32_t counter = memory_tracker_allocation_count();
  // Sized before the threads start, so the outer vector does not move. Each thread appends to its
  // own inner vector, and no lock is needed.
  std::vector<std::vector<void *>> made(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads back until all eight have arrived, so that their allocations overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kBlocks; ++i) made[t].push_back(port_Malloc(8 + i % 32));
    });
  }
  for (auto &thread : threads) thread.join();
  std::set<uint32_t> sequences;
  for (const auto &list : made) {
    for (void *block : list) {
      uint32_t sequence = 0;
      // Looked up after the joins, on the test's own thread, while the blocks are still allocated
      // and so still have records.
      ASSERT_TRUE(memory_tracker_sequence_of(block, &sequence));
      EXPECT_TRUE(sequences.insert(sequence).second) << "sequence " << sequence << " twice";
    }
  }
  EXPECT_EQ(sequences.size(), static_cast<size_t>(kThreads * kBlocks));
  // A lower bound of 8 * 400 = 3200, which tolerates other allocations being counted. The unsigned
  // difference stays right even if the counter wraps around.
  EXPECT_GE(memory_tracker_allocation_count() - counter,
            static_cast<uint32_t>(kThreads * kBlocks));
  EXPECT_EQ(usage().count, kThreads * kBlocks);
  for (const auto &list : made)
    for (void *block : list) port_Free(block);
  EXPECT_EQ(usage().count, 0);
}

// Stopping and starting the tracker while other threads allocate and free:
// a hook call under way when the tracker stops must never reach a deleted
// mutex or a freed record (the sanitizer builds catch either), every stop
// deletes its mutex, and the totals never go below zero.
TEST_F(MemoryTracker, StopsSafelyWhileOtherThreadsAllocate) {
  constexpr int kThreads = 4;
  constexpr int kHeld = 16;
  std::atomic<bool> stop{false};
  // One more than the number of workers, because the main thread waits on it too and begins its
  // cycles when the workers begin allocating.
  std::latch running(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index gives each worker its own sequence of choices, the same on
      // each run.
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<void *> held;
      running.arrive_and_wait();
      // Bounded even if the main thread were to stop early.
      for (int i = 0; i < 20000000 && !stop.load(std::memory_order_relaxed); ++i) {
        // A worker holding 16 blocks can only free, and one holding none either allocates or does
        // nothing this turn. That caps the live blocks at 4 * 16 = 64, the limit checked below.
        if (held.size() < kHeld && random() % 2 == 0) {
          held.push_back(port_Malloc(1 + random() % 200));
        } else if (!held.empty()) {
          port_Free(held.back());
          held.pop_back();
        }
      }
      for (void *block : held) port_Free(block);
    });
  }
  running.arrive_and_wait();
  for (int cycle = 0; cycle < 2000; ++cycle) {
    EXPECT_EQ(ZU_Memory_Tracker_Configure(), ZU_Status_SUCCESS);
    // Workers keep freeing blocks recorded by an earlier cycle or made while the tracker was off.
    // Subtracting those from the new totals would push them below zero.
    const Usage u = usage();
    EXPECT_GE(u.requested, 0);
    EXPECT_GE(u.count, 0);
    EXPECT_LE(u.count, kThreads * kHeld);
    EXPECT_EQ(ZU_Memory_Tracker_Disable(), ZU_Status_SUCCESS);
  }
  // The relaxed loads in the workers are enough, since the flag carries no other data and the
  // joins do the synchronising.
  stop.store(true);
  for (auto &thread : threads) thread.join();
}

// ---------------------------------------------------------- critical sections

class CriticalSection : public testing::Test {
 protected:
  // Shuts down what a test left initialised; INVALID_STATE means the test already did so. BUSY
  // fails the test, as it means a thread is still inside the section.
  void TearDown() override {
    const ZU_Status status = ZU_Critical_Section_Shutdown();
    EXPECT_TRUE(status == ZU_Status_SUCCESS || status == ZU_Status_INVALID_STATE) << status;
  }
};

TEST_F(CriticalSection, WithoutInitializeNothingLocks) {
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_INVALID_STATE);
  EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 0);
  int32_t other = -1;
  // The main thread has entered and not yet left, so another thread getting 0 as well shows that
  // nothing is locked. With a real lock this join would hang.
  std::thread([&] { other = ZU_Critical_Section_Enter(nullptr); }).join();
  EXPECT_EQ(other, 0);
  ZU_Critical_Section_Leave(nullptr);
  ZU_Critical_Section_Leave(nullptr);
}

TEST_F(CriticalSection, InitializeOnceAndShutdownOnce) {
  const uint32_t named = name_server_Count();
  ASSERT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Count(), named + kNamedMutexes);  // "ZU_CriticalSection"
  // The refused second call takes no extra reference: the single shutdown below is enough to turn
  // the sections off and bring the name count back.
  EXPECT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_INVALID_STATE);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Count(), named);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_INVALID_STATE);
  EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 0);  // not initialised again
  ZU_Critical_Section_Leave(nullptr);
}

TEST_F(CriticalSection, DefaultOperationsExcludeEachOtherAndNest) {
  ASSERT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_SUCCESS);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> failures{0};
  int64_t counter = 0;  // guarded by the critical section only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (ZU_Critical_Section_Enter(nullptr) != 0) {
          failures++;
          // Skips both leaves, because the enter they would pair with did not succeed.
          continue;
        }
        // Nested entry by the holder succeeds at once.
        if (ZU_Critical_Section_Enter(nullptr) != 0) failures++;
        // Counted after both enters and undone before both leaves, so a value above 1 means that
        // two threads were in the section together.
        const int now = ++inside;
        int seen = most_inside.load();
        // Raises the recorded maximum. When the exchange fails, seen is reloaded with the current
        // maximum, and the loop ends once that is at least as large as now.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        // A plain integer on purpose of the check below: without exclusion, increments could be
        // lost and the sum fall short of 4 * 2000 = 8000.
        counter++;
        --inside;
        ZU_Critical_Section_Leave(nullptr);
        // Two enters need two leaves; with one missing, the other threads would stay locked out.
        ZU_Critical_Section_Leave(nullptr);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_SUCCESS);
}

// The mutex another thread holds is not deleted: the shutdown is refused
// and the critical sections stay usable until that thread leaves.
TEST_F(CriticalSection, ShutdownRefusedWhileAThreadIsInside) {
  ASSERT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_SUCCESS);
  // The first latch proves that the holder is inside before the shutdown is tried. The second
  // keeps it inside until the refusal has been checked.
  std::latch entered(1);
  std::latch may_leave(1);
  std::thread holder([&] {
    EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 0);
    entered.count_down();
    may_leave.wait();
    ZU_Critical_Section_Leave(nullptr);
  });
  entered.wait();
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_BUSY);
  EXPECT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_INVALID_STATE);  // still on
  may_leave.count_down();
  holder.join();
  // The holder has left: the lock is free for this thread.
  EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 0);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_BUSY);  // this thread is inside
  ZU_Critical_Section_Leave(nullptr);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_SUCCESS);
}

// A leave without an enter changes nothing: the lock stays free and the
// shutdown is not held up.
TEST_F(CriticalSection, UnmatchedLeaveIsIgnored) {
  ASSERT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_SUCCESS);
  ZU_Critical_Section_Leave(nullptr);
  int32_t other = -1;
  // Entered from another thread because the lock nests: the thread that made the unmatched leave
  // could enter even if it still held the lock.
  std::thread([&] {
    other = ZU_Critical_Section_Enter(nullptr);
    ZU_Critical_Section_Leave(nullptr);
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_SUCCESS);
}

struct FakeOperations {
  static inline int initializes = 0;
  static inline int shutdowns = 0;
  static inline int enters = 0;
  static inline int leaves = 0;
  static inline void *last_argument = nullptr;
  static inline ZU_Status initialize_result = ZU_Status_SUCCESS;
  static inline ZU_Status shutdown_result = ZU_Status_SUCCESS;

  // The counters and results persist between tests, so a test calls this before relying on them.
  static void reset() {
    initializes = shutdowns = enters = leaves = 0;
    last_argument = nullptr;
    initialize_result = shutdown_result = ZU_Status_SUCCESS;
  }
  static ZU_Status initialize() {
    ++initializes;
    return initialize_result;
  }
  static ZU_Status shutdown() {
    ++shutdowns;
    return shutdown_result;
  }
  static int32_t enter(void *argument) {
    ++enters;
    last_argument = argument;
    // Differs from the 0 that an enter returns while the sections are off, so the caller can tell
    // whether this function was reached.
    return 7;
  }
  static void leave(void *argument) {
    ++leaves;
    last_argument = argument;
  }
};

TEST_F(CriticalSection, ReplacedOperationsAreUsed) {
  FakeOperations::reset();
  const zu_critical_section_operations fake = {FakeOperations::initialize,
                                               FakeOperations::shutdown, FakeOperations::enter,
                                               FakeOperations::leave};
  int argument = 0;

  FakeOperations::initialize_result = ZU_Status_PORT_ERROR;
  EXPECT_EQ(ZU_Critical_Section_Initialize(&fake), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Critical_Section_Enter(&argument), 0);  // a failed initialize leaves it off
  EXPECT_EQ(FakeOperations::enters, 0);

  // The failed attempt left the sections off, so initialising again is allowed and the fake's
  // initialize runs a second time.
  FakeOperations::initialize_result = ZU_Status_SUCCESS;
  ASSERT_EQ(ZU_Critical_Section_Initialize(&fake), ZU_Status_SUCCESS);
  EXPECT_EQ(FakeOperations::initializes, 2);
  EXPECT_EQ(ZU_Critical_Section_Enter(&argument), 7);
  // The caller's pointer arrives unchanged. The leave below passes a different one, so a stale
  // value from this enter could not satisfy its check.
  EXPECT_EQ(FakeOperations::last_argument, &argument);
  int other_argument = 0;
  ZU_Critical_Section_Leave(&other_argument);
  EXPECT_EQ(FakeOperations::leaves, 1);
  EXPECT_EQ(FakeOperations::last_argument, &other_argument);

  // When the replaced shutdown reports a failure, that status is handed back and the sections stay
  // on with the same operations.
  FakeOperations::shutdown_result = ZU_Status_BUSY;
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_BUSY);
  EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 7);  // still initialised
  FakeOperations::shutdown_result = ZU_Status_SUCCESS;
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_SUCCESS);
  EXPECT_EQ(FakeOperations::shutdowns, 2);
  EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 0);
  // Of the four enters so far, the two that returned 7 reached the fake. The ones made before a
  // successful initialise and after the shutdown did not.
  EXPECT_EQ(FakeOperations::enters, 2);

  // The default operations come back with a null table.
  ASSERT_EQ(ZU_Critical_Section_Initialize(nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Critical_Section_Enter(nullptr), 0);
  ZU_Critical_Section_Leave(nullptr);
  EXPECT_EQ(FakeOperations::enters, 2);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_SUCCESS);
}

TEST_F(CriticalSection, IncompleteTableIsRefused) {
  // The enter entry is null. The table is refused before its initialize is called, and the
  // sections stay off.
  const zu_critical_section_operations incomplete = {FakeOperations::initialize,
                                                     FakeOperations::shutdown, nullptr,
                                                     FakeOperations::leave};
  FakeOperations::reset();
  EXPECT_EQ(ZU_Critical_Section_Initialize(&incomplete), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(FakeOperations::initializes, 0);
  EXPECT_EQ(ZU_Critical_Section_Shutdown(), ZU_Status_INVALID_STATE);
}

// ---------------------------------------------------------- environment

TEST(Environment, SystemClockHandlerPointer) {
  // A made-up address that is compared but not dereferenced here. The previous pointer is put back
  // at the end, because the setting outlasts this test.
  auto *handler = reinterpret_cast<ZU_Clock_Handler_Struct *>(uintptr_t{0x1000});
  ZU_Clock_Handler_Struct *before = ZU_Environment_get_The_System_Clock_Handler();
  ZU_Environment_set_The_System_Clock_Handler(handler);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), handler);
  ZU_Environment_set_The_System_Clock_Handler(nullptr);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  ZU_Environment_set_The_System_Clock_Handler(before);
}

// ---------------------------------------------------------- version table

constexpr size_t kEntry = 35;
// Room for 25 entries of 35 bytes: 20 for the name and 15 for the version. With a terminator in
// each field, that leaves 19 and 14 characters of text.
constexpr size_t kTable = 875;

class VersionTable : public testing::Test {
 protected:
  // The table is shared by the whole process, so it is reset before each test and again afterwards
  // to drop the entries the test added.
  void SetUp() override { qor_internal::version_table_reset(); }
  void TearDown() override { qor_internal::version_table_reset(); }

  // Reads up to the first zero byte, so it relies on each name being terminated inside its field.
  static std::string name_at(const unsigned char *table, size_t index) {
    return std::string(reinterpret_cast<const char *>(table + index * kEntry));
  }
  // The version starts 20 bytes into its entry; for index 1 that is 35 + 20 = byte 55 of the
  // table.
  static std::string version_at(const unsigned char *table, size_t index) {
    return std::string(reinterpret_cast<const char *>(table + index * kEntry + 20));
  }
};

TEST_F(VersionTable, OneVersionText) {
  const char *text = qor_version_Get_Version();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, port_Get_Version());
  EXPECT_STREQ(text, qor_internal::library_version_text());
  // The longest text that fits the 15-byte version field together with its terminator.
  EXPECT_LE(std::strlen(text), 14u);
}

TEST_F(VersionTable, FreshTableHoldsTheLibraryEntry) {
  unsigned char table[kTable];
  // Filled with a non-zero value so that the zeros checked below must have been written by the
  // call.
  std::memset(table, 0xEE, sizeof(table));
  EXPECT_EQ(qor_version_Get_Version_Table(table), 1);
  EXPECT_EQ(name_at(table, 0), "ZU Core");
  EXPECT_EQ(version_at(table, 0), qor_version_Get_Version());
  // Unused parts of the first entry and all other entries are zero.
  for (size_t i = std::strlen("ZU Core"); i < 20; ++i) EXPECT_EQ(table[i], 0) << i;
  // Runs from the end of the first version text to byte 874, covering the rest of that field and
  // the other 24 entries.
  for (size_t i = 20 + std::strlen(qor_version_Get_Version()); i < kTable; ++i)
    ASSERT_EQ(table[i], 0) << i;
  EXPECT_EQ(qor_version_Get_Version_Table(table), 1);  // added once only
  // A null destination still gets the number of entries back.
  EXPECT_EQ(qor_version_Get_Version_Table(nullptr), 1);
}

TEST_F(VersionTable, AddTruncatesAndLeavesTheCallerStringsAlone) {
  const char name[] = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  const char version[] = "1.2.3.4.5.6.7.8.9";             // 17 characters
  char name_copy[sizeof(name)];
  char version_copy[sizeof(version)];
  std::memcpy(name_copy, name, sizeof(name));
  std::memcpy(version_copy, version, sizeof(version));
  ASSERT_EQ(qor_version_Add_Config_Number(name_copy, version_copy), ZU_Status_SUCCESS);
  EXPECT_STREQ(name_copy, name);
  EXPECT_STREQ(version_copy, version);
  unsigned char table[kTable];
  EXPECT_EQ(qor_version_Get_Version_Table(table), 2);
  EXPECT_EQ(name_at(table, 0), "ZU Core");  // the library's entry comes first
  // The first 19 of the 30 characters, leaving one byte of the 20-byte field for the terminator.
  // The version below keeps 14 of its 17 characters.
  EXPECT_EQ(name_at(table, 1), "abcdefghijklmnopqrs");
  EXPECT_EQ(version_at(table, 1), "1.2.3.4.5.6.7.");
  ASSERT_EQ(qor_version_Add_Config_Number("", ""), ZU_Status_SUCCESS);
  EXPECT_EQ(qor_version_Get_Version_Table(table), 3);
  EXPECT_EQ(name_at(table, 2), "");
}

TEST_F(VersionTable, FullTableRefusesMoreAndNeverWritesPastIt) {
  // Starts at 1 because the library's own entry takes index 0. The 24 additions then fill all 25
  // places.
  for (int i = 1; i < 25; ++i) {
    const std::string name = "component " + std::to_string(i);
    ASSERT_EQ(qor_version_Add_Config_Number(name.c_str(), "9.9"), ZU_Status_SUCCESS) << i;
  }
  EXPECT_EQ(qor_version_Add_Config_Number("one too many", "1.0"), ZU_Status_TOO_BIG);
  EXPECT_EQ(qor_version_Add_Config_Number("and another", "1.0"), ZU_Status_TOO_BIG);
  // The 64 bytes behind the table act as a guard zone: the last loop expects them to keep their
  // 0xAB.
  std::vector<unsigned char> buffer(kTable + 64, 0xAB);
  EXPECT_EQ(qor_version_Get_Version_Table(buffer.data()), 25);
  EXPECT_EQ(name_at(buffer.data(), 24), "component 24");
  for (size_t i = kTable; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << i;
}

TEST_F(VersionTable, NullArgumentsAreRefused) {
  EXPECT_EQ(qor_version_Add_Config_Number(nullptr, "1"), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(qor_version_Add_Config_Number("x", nullptr), ZU_Status_NULL_ARGUMENT);
  // The refused additions left nothing behind, so the count covers the library's entry alone.
  EXPECT_EQ(qor_version_Get_Version_Table(nullptr), 1);
}

TEST_F(VersionTable, PrintTable) {
  ASSERT_EQ(qor_version_Add_Config_Number("Router", "2.1"), ZU_Status_SUCCESS);
  testing::internal::CaptureStdout();
  qor_version_Print_Table();
  const std::string output = testing::internal::GetCapturedStdout();
  // The output opens and closes with an empty line. Names are left-aligned in 20 columns and
  // versions right-aligned in 10, with entries in table order.
  EXPECT_EQ(output, "\n" + printed("%-20s  :  %10s\n", "ZU Core", qor_version_Get_Version()) +
                        printed("%-20s  :  %10s\n", "Router", "2.1") + "\n");
}

}  // namespace
