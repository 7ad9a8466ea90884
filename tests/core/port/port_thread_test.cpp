// Threads, memory slots and the random source.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/port/port_internal.hpp"
#include "qor/port.h"

namespace {

using namespace std::chrono_literals;
using qor_internal::release_thread_handle;

#if QOR_OLDER_EDITION
// Follows port threads from creation to release, then checks the memory hooks, the random source
// and the version string. A thread cell hands port_Thread_Create an entry and a pointer to state
// on its own stack, waits on the handle, reads what the entry recorded and gives the handle back
// through release_thread_handle. The wait has to come before that state goes out of scope. These
// constants and wait_for absorb the differences between the editions, so shared cells are written
// once.
constexpr int32_t kNormal = 128;
// The older scale maps 111 to 119 onto Windows priority 1, the value the other branch uses
// directly.
constexpr int32_t kAboveNormal = 115;
// One past 255, the last priority that the mapping test below accepts.
constexpr int32_t kInvalid = 256;
// This edition's wait takes no timeout, so the limit a cell passes is dropped and a thread that
// did not end would hold the test up.
port_Status wait_for(port_Thread_Handle thread, uint32_t) { return port_Thread_Wait(thread); }
#else
constexpr int32_t kNormal = 0;
constexpr int32_t kAboveNormal = 1;
constexpr int32_t kInvalid = 16;
port_Status wait_for(port_Thread_Handle thread, uint32_t timeout) {
  return port_Thread_Wait(thread, timeout);
}
#endif

// Shared between a cell and its thread, hence the atomics. The starting values let a cell tell
// whether the entry ran. A null release lets the entry return at once; otherwise it stays alive
// until the cell unlocks the semaphore.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int32_t> priority{-100};
  std::atomic<uint32_t> id{0};
  port_Semaphore_Type release = nullptr;
};

unsigned probe_entry(void *argument) {
  auto *probe = static_cast<Probe *>(argument);
  // Stays at -100 if the query fails, which then shows up as a wrong priority in the cell.
  int32_t priority = -100;
  port_Thread_Get_Priority(&priority);
  probe->priority = priority;
  probe->id = port_Thread_Get_ID();
  ++probe->runs;
  if (probe->release != nullptr) port_Semaphore_Lock(probe->release, QOR_WAIT_FOREVER);
  return 0;
}

TEST(PortThread, RunsTheEntryWithItsArgumentAndPriority) {
  Probe probe;
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("probe", 0, kAboveNormal, 0, probe_entry, &probe, &thread),
            port_Status_SUCCESS);
  ASSERT_NE(thread, 0u);
  EXPECT_EQ(wait_for(thread, 10000), port_Status_SUCCESS);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.priority, kAboveNormal);
  EXPECT_NE(probe.id, port_Thread_Get_ID());
  EXPECT_EQ(wait_for(thread, 0), port_Status_SUCCESS);  // an ended thread stays waitable
  release_thread_handle(thread);
}

#if !QOR_OLDER_EDITION
TEST(PortThread, TimedWaitOnARunningThreadTimesOut) {
  Probe probe;
  // The semaphore starts empty, so the entry blocks on it and the thread is certain to be running
  // during the two short waits.
  ASSERT_EQ(port_Semaphore_Create(&probe.release, 1, 0, 0), port_Status_SUCCESS);
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("held", 64 * 1024, kNormal, 0, probe_entry, &probe, &thread),
            port_Status_SUCCESS);
  EXPECT_EQ(port_Thread_Wait(thread, 0), port_Status_TIMEOUT);
  EXPECT_EQ(port_Thread_Wait(thread, 20), port_Status_TIMEOUT);
  ASSERT_EQ(port_Semaphore_Unlock(probe.release), port_Status_SUCCESS);
  // The earlier timeouts did not use up the handle: the same one still reports the end of the
  // thread.
  EXPECT_EQ(port_Thread_Wait(thread, 10000), port_Status_SUCCESS);
  release_thread_handle(thread);
  // Deleted only after the wait, because the thread may be inside its lock call until then.
  EXPECT_EQ(port_Semaphore_Delete(probe.release), port_Status_SUCCESS);
}
#endif

TEST(PortThread, RefusedStartWritesANullHandleAndNeverRunsTheEntry) {
  Probe probe;
  // A nonzero start value shows that the failing call itself writes the null handle.
  port_Thread_Handle thread = 12345;
  EXPECT_EQ(port_Thread_Create("bad", 0, kInvalid, 0, probe_entry, &probe, &thread),
            port_Status_ERROR);
  EXPECT_EQ(thread, 0u);
  thread = 12345;
  EXPECT_EQ(port_Thread_Create("null", 0, kNormal, 0, nullptr, &probe, &thread), port_Status_ERROR);
  EXPECT_EQ(thread, 0u);
  EXPECT_EQ(probe.runs, 0);
}

TEST(PortThread, AStackBeyondTheAddressSpaceFailsTheCreation) {
  if (sizeof(size_t) > 4) GTEST_SKIP() << "a 32-bit stack size always fits here";
  Probe probe;
  port_Thread_Handle thread = 12345;
  // 0xFFFFFFFF bytes is one byte short of 4 GiB, the whole of a 32-bit address space, so no such
  // stack can be mapped.
  EXPECT_EQ(port_Thread_Create("huge", 0xFFFFFFFFu, kNormal, 0, probe_entry, &probe, &thread),
            port_Status_ERROR);
  EXPECT_EQ(thread, 0u);
  EXPECT_EQ(probe.runs, 0);
}

// A thread that asks for a small stack (as a configuration's 2048 bytes do)
// still has the 1 MiB a Win32 thread reserves: it reports the stack it got.
unsigned report_stack_size(void *argument) {
  pthread_attr_t attributes;
  // Stays 0 when the attributes cannot be read, which fails the 1 MiB check instead of passing
  // unnoticed.
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  *static_cast<size_t *>(argument) = size;
  return 0;
}

TEST(PortThread, ASmallStackRequestStillGivesTheWholeReservation) {
  for (uint32_t requested : {1u, 2048u, 16384u}) {
    size_t got = 0;
    port_Thread_Handle thread = 0;
    ASSERT_EQ(port_Thread_Create("small", requested, kNormal, 0, report_stack_size, &got, &thread),
              port_Status_SUCCESS);
    // got is a plain variable written by the thread, so it may be read only after this wait.
    ASSERT_EQ(wait_for(thread, QOR_WAIT_FOREVER), port_Status_SUCCESS);
    release_thread_handle(thread);
    EXPECT_GE(got, size_t{1024 * 1024}) << requested;
  }
}

TEST(PortThread, AffinityMaskNamingNoUsableProcessorIsRefused) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // Collects a bit for each processor this process may not use. With a 64-bit mask and processors
  // 0 to 3 allowed, the result is 0xFFFFFFFFFFFFFFF0.
  uintptr_t unusable = 0;
  for (unsigned cpu = 0; cpu < sizeof(uintptr_t) * 8; ++cpu)
    if (!CPU_ISSET(cpu, &allowed)) unusable |= uintptr_t{1} << cpu;
  if (unusable == 0) GTEST_SKIP() << "every processor of the mask is usable here";
  Probe probe;
  port_Thread_Handle thread = 12345;
  EXPECT_EQ(port_Thread_Create("pinned", 0, kNormal, unusable, probe_entry, &probe, &thread),
            port_Status_ERROR);
  EXPECT_EQ(thread, 0u);
  EXPECT_EQ(probe.runs, 0);
}

TEST(PortThread, AffinityMaskOnAUsableProcessorRuns) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // Finds the lowest allowed processor. If only 2 and 3 are allowed, cpu stops at 2 and the mask
  // is 0x4.
  unsigned cpu = 0;
  while (cpu < sizeof(uintptr_t) * 8 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  if (cpu == sizeof(uintptr_t) * 8) GTEST_SKIP() << "no usable processor fits the mask";
  Probe probe;
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("pinned", 0, kNormal, uintptr_t{1} << cpu, probe_entry, &probe,
                               &thread),
            port_Status_SUCCESS);
  EXPECT_EQ(wait_for(thread, 10000), port_Status_SUCCESS);
  EXPECT_EQ(probe.runs, 1);
  release_thread_handle(thread);
}

TEST(PortThread, PriorityOfTheCallingThreadRoundTrips) {
  // A std::thread was not made by port_Thread_Create, so this shows that the priority calls also
  // work on a foreign thread.
  std::thread plain([] {
    int32_t priority = -100;
    ASSERT_EQ(port_Thread_Get_Priority(&priority), port_Status_SUCCESS);
    EXPECT_EQ(priority, kNormal);
    EXPECT_EQ(port_Thread_Set_Priority(kInvalid), port_Status_ERROR);
    ASSERT_EQ(port_Thread_Get_Priority(&priority), port_Status_SUCCESS);
    // The refused priority left the old one in force.
    EXPECT_EQ(priority, kNormal);
    EXPECT_EQ(port_Thread_Get_Priority(nullptr), port_Status_NULL_ARGUMENT);
  });
  plain.join();
  EXPECT_EQ(port_Thread_Set_Handle_Priority(0, kNormal), port_Status_ERROR);
}

// Has no return statement, so it relies on port_Thread_Exit not coming back. The count goes up
// first, as nothing after the exit would run.
unsigned exit_entry(void *argument) {
  ++*static_cast<std::atomic<int> *>(argument);
  port_Thread_Exit();
}

TEST(PortThread, ExitEndsTheThread) {
  std::atomic<int> runs{0};
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("exit", 0, kNormal, 0, exit_entry, &runs, &thread),
            port_Status_SUCCESS);
  EXPECT_EQ(wait_for(thread, 10000), port_Status_SUCCESS);
  EXPECT_EQ(runs, 1);
  release_thread_handle(thread);
}

// Loops for good, so the thread can end only by being terminated.
unsigned sleeper_entry(void *) {
  for (;;) port_Thread_Sleep(5);
}

TEST(PortThread, TerminateEndsASleepingThread) {
  port_Thread_Handle thread = 0;
  ASSERT_EQ(port_Thread_Create("sleeper", 0, kNormal, 0, sleeper_entry, nullptr, &thread),
            port_Status_SUCCESS);
  EXPECT_EQ(port_Thread_Terminate(thread), port_Status_SUCCESS);
  // The wait confirms that the thread has really ended, beyond the request having been accepted.
  EXPECT_EQ(wait_for(thread, 10000), port_Status_SUCCESS);
  EXPECT_EQ(port_Thread_Terminate(thread), port_Status_SUCCESS);  // already ended
  release_thread_handle(thread);
  EXPECT_EQ(port_Thread_Terminate(0), port_Status_ERROR);
}

TEST(PortThread, SleepWaitsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port_Thread_Sleep(20), port_Status_SUCCESS);
  // Only the lower bound is checked, since a busy machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

#if QOR_OLDER_EDITION
// Walks both edges of the bands: 110 still gives 2 and 111 gives 1. Smaller numbers mean higher
// priority, so the scale runs opposite to the Windows one, with 0 at 15 and 255 at -15.
TEST(PortPriority, MapsTheOlderScaleOntoWindowsPriorities) {
  const struct {
    int32_t priority, windows;
  } cases[] = {{0, 15},   {1, 2},    {39, 2},   {110, 2},  {111, 1},   {119, 1},  {120, 0},
               {128, 0},  {135, 0},  {136, -1}, {144, -1}, {145, -2},  {152, -2}, {153, -15},
               {255, -15}};
  for (const auto &c : cases) {
    int32_t windows = 99;
    ASSERT_EQ(port_Priority_To_Windows(c.priority, &windows), port_Status_SUCCESS) << c.priority;
    EXPECT_EQ(windows, c.windows) << c.priority;
  }
  int32_t windows = 99;
  EXPECT_EQ(port_Priority_To_Windows(256, &windows), port_Status_ERROR);
  // A refused value leaves the output untouched.
  EXPECT_EQ(windows, 99);
}
#endif

// The hooks are plain functions without a context argument, so what they see has to be kept in
// globals.
int hook_allocations = 0;
int hook_frees = 0;
void *hook_last = nullptr;
int count_allocation(void *address, size_t) {
  ++hook_allocations;
  hook_last = address;
  return 1;  // a failing hook never blocks the allocation
}
int count_free(void *address) {
  ++hook_frees;
  hook_last = address;
  return 1;
}

TEST(PortMemory, HooksSeeEveryBlock) {
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(count_allocation), port_Status_SUCCESS);
  ASSERT_EQ(port_Set_Memory_Free_Handler_Callback(count_free), port_Status_SUCCESS);
  void *block = port_Malloc(32);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(hook_allocations, 1);
  EXPECT_EQ(hook_last, block);
  port_Free(block);
  EXPECT_EQ(hook_frees, 1);
  EXPECT_EQ(hook_last, block);
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(nullptr), port_Status_SUCCESS);
  ASSERT_EQ(port_Set_Memory_Free_Handler_Callback(nullptr), port_Status_SUCCESS);
  // With both hooks removed, this pair must leave the two counts at 1.
  port_Free(port_Malloc(8));
  EXPECT_EQ(hook_allocations, 1);
  EXPECT_EQ(hook_frees, 1);
}

TEST(PortRandom, GathersTheLengthAsked) {
  ASSERT_EQ(port_Random_Source_Count(), 1u);
  ASSERT_NE(port_Random_Sources[0], nullptr);
  EXPECT_EQ(port_Random_Sources[0]->poll_interval, 100u);
  EXPECT_NE(port_Random_Open(), 0);
  unsigned char a[64] = {}, b[64] = {};
  EXPECT_EQ(port_Random_Gather(a, sizeof a), sizeof a);
  EXPECT_EQ(port_Random_Sources[0]->gather(b, sizeof b), sizeof b);
  // Two independent draws of 64 bytes practically never match, so equal buffers mean repeated
  // output or buffers left at zero.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(port_Random_Gather(nullptr, 4), 0u);
  EXPECT_NE(port_Random_Close(), 0);
}

TEST(PortVersion, ReportsTheLibraryVersion) {
  ASSERT_NE(port_Get_Version(), nullptr);
  EXPECT_GT(std::strlen(port_Get_Version()), 0u);
  // The length leaves out the terminator, so the string fits in 15 bytes.
  EXPECT_LE(std::strlen(port_Get_Version()), 14u);
}

}  // namespace
