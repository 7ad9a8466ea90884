// Object-interface counting semaphores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qor/zu_mutex.h"
#include "qor/zu_object.h"
#include "qor/zu_semaphore.h"

namespace {

using namespace std::chrono_literals;

// Checks counting semaphores from creation to deletion: where the count starts, how locks and
// unlocks move it between 0 and the maximum, and what happens at both ends. The three helpers wrap
// create and the two queries, and check the status so that the tests can work with plain values.
// The helpers record a failure without stopping the test, so callers assert that the handle is not
// null before using it. Counts of named objects are compared with a value read earlier in the same
// test.
ZU_Semaphore_Type make(const char *name, uint32_t maximum, uint32_t state) {
  // Not a success value, so the check fails if creation leaves the status unwritten.
  ZU_Status status = 99;
  ZU_Semaphore_Type semaphore = ZU_Semaphore_Create_Dynamic(name, 0, maximum, state, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return semaphore;
}

// Reads the count without taking one, so it can stand between locks and unlocks. For live handles
// only, as it expects success.
uint32_t count_of(ZU_Semaphore_Type semaphore) {
  ZU_Status status = 99;
  uint32_t count = ZU_Semaphore_get_Count(semaphore, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return count;
}

// Yields 0 when the count is 0 and 1 when a lock could succeed, whatever the maximum is.
uint32_t state_of(ZU_Semaphore_Type semaphore) {
  ZU_Status status = 99;
  uint32_t state = ZU_Semaphore_get_State(semaphore, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return state;
}

TEST(Semaphore, ArgumentsOutOfRangeAreRefusedBeforeTheRegistry) {
  const struct {
    uint32_t kind, state;
  } bad[] = {{3, 1}, {0xFFFFFFFF, 0}, {0, 2}, {1, 0xFFFFFFFF}};
  // Read first, so the last check shows that no refused call registered the name.
  const uint32_t named = name_server_Count();
  for (const auto &c : bad) {
    ZU_Status status = 0;
    EXPECT_EQ(ZU_Semaphore_Create_Dynamic("bad", c.kind, 1, c.state, 0, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER) << c.kind << " " << c.state;
  }
  EXPECT_EQ(name_server_Count(), named);
}

TEST(Semaphore, EveryKindIsAccepted) {
  // Kinds 0 to 2 are the whole accepted range; the test above has 3 refused.
  for (uint32_t kind = 0; kind <= 2; ++kind) {
    ZU_Status status = 99;
    ZU_Semaphore_Type semaphore = ZU_Semaphore_Create_Dynamic(nullptr, kind, 1, 1, 7, &status);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
  }
}

TEST(Semaphore, AvailableStartsAtTheMaximumAndCountsDown) {
  // The count runs 3, 2, 1, 0 over three locks. The fourth finds nothing and times out at once,
  // and one unlock brings count and state back to 1.
  ZU_Semaphore_Type semaphore = make(nullptr, 3, ZU_SEMAPHORE_AVAILABLE);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(count_of(semaphore), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ZU_Semaphore_Lock(semaphore, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Lock(semaphore, 0), ZU_Status_TIMEOUT);
  EXPECT_EQ(count_of(semaphore), 0u);
  EXPECT_EQ(state_of(semaphore), 0u);
  EXPECT_EQ(ZU_Semaphore_Unlock(semaphore), ZU_Status_SUCCESS);
  EXPECT_EQ(state_of(semaphore), 1u);
  EXPECT_EQ(count_of(semaphore), 1u);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
}

TEST(Semaphore, TakenStartsEmptyAndRefusesAnUnlockPastTheMaximum) {
  // The maximum limits unlocks, not only the start: the count goes 0, 1, 2, and the third unlock
  // is refused with the count left at 2.
  ZU_Semaphore_Type semaphore = make(nullptr, 2, ZU_SEMAPHORE_TAKEN);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(count_of(semaphore), 0u);
  EXPECT_EQ(state_of(semaphore), 0u);
  EXPECT_EQ(ZU_Semaphore_Lock(semaphore, 0), ZU_Status_TIMEOUT);
  EXPECT_EQ(ZU_Semaphore_Unlock(semaphore), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Unlock(semaphore), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Unlock(semaphore), ZU_Status_PORT_ERROR);
  EXPECT_EQ(count_of(semaphore), 2u);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
}

TEST(Semaphore, TimedLockWaitsItsTime) {
  ZU_Semaphore_Type semaphore = make(nullptr, 1, ZU_SEMAPHORE_TAKEN);
  ASSERT_NE(semaphore, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Semaphore_Lock(semaphore, 50), ZU_Status_TIMEOUT);
  // Nobody gives a count, so the call can end only by its timeout; the bound is a lower one
  // because waking may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
}

// A count given by one thread wakes a taker blocked without limit in another.
TEST(Semaphore, AnyThreadMayGiveACount) {
  ZU_Semaphore_Type semaphore = make(nullptr, 1, ZU_SEMAPHORE_TAKEN);
  ASSERT_NE(semaphore, nullptr);
  // Either thread may run first. If the giver does, the count waits at 1 and the taker gets it
  // without blocking; the final count is 0 both ways.
  std::thread taker([&] { EXPECT_EQ(ZU_Semaphore_Lock(semaphore, QOR_WAIT_FOREVER), 0u); });
  std::thread giver([&] { EXPECT_EQ(ZU_Semaphore_Unlock(semaphore), ZU_Status_SUCCESS); });
  giver.join();
  taker.join();
  EXPECT_EQ(count_of(semaphore), 0u);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
}

// Two semaphores passing one token back and forth: every count given is
// taken exactly once.
TEST(Semaphore, HandOffBetweenThreadsLosesNoCount) {
  // With a maximum of 1, giving a count that has not been taken yet is an error, so a doubled
  // hand-off shows as well as a lost one.
  ZU_Semaphore_Type ping = make(nullptr, 1, ZU_SEMAPHORE_TAKEN);
  ZU_Semaphore_Type pong = make(nullptr, 1, ZU_SEMAPHORE_TAKEN);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(pong, nullptr);
  constexpr int kRounds = 2000;
  int echoed = 0;  // written by the echo thread only, read after the hand-off
  std::thread echo([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The finite timeout makes a lost count a failed check instead of a deadlock between the two
      // threads.
      ASSERT_EQ(ZU_Semaphore_Lock(ping, 10000), ZU_Status_SUCCESS);
      ++echoed;
      ASSERT_EQ(ZU_Semaphore_Unlock(pong), ZU_Status_SUCCESS);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(ZU_Semaphore_Unlock(ping), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Semaphore_Lock(pong, 10000), ZU_Status_SUCCESS);
    // Reading the plain int is sound only at this point: pong has been taken, and the echo thread
    // cannot go on until the next unlock of ping. In the first round i is 0 and echoed is 1.
    ASSERT_EQ(echoed, i + 1);
  }
  echo.join();
  EXPECT_EQ(count_of(ping), 0u);
  EXPECT_EQ(count_of(pong), 0u);
  EXPECT_EQ(ZU_Semaphore_Delete(ping), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Delete(pong), ZU_Status_SUCCESS);
}

// A maximum the port layer cannot make: no half-made object, and the name is
// free again for the next creation.
TEST(Semaphore, FailedPortSemaphoreReleasesTheName) {
  const uint32_t named = name_server_Count();
  ZU_Status status = 0;
  // A maximum of 0 passes the argument check, as the port error shows, and fails only when the
  // port semaphore is made.
  EXPECT_EQ(ZU_Semaphore_Create_Dynamic("zero", 0, 0, 1, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_PORT_ERROR);
  EXPECT_EQ(name_server_Count(), named);
  // The same name with a maximum of 2. A leftover entry would be attached to instead, and the
  // count would not come out as 2.
  ZU_Semaphore_Type semaphore = make("zero", 2, ZU_SEMAPHORE_AVAILABLE);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(count_of(semaphore), 2u);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
}

TEST(Semaphore, SecondCreationByNameAttachesWithItsArgumentsIgnored) {
  ZU_Semaphore_Type first = make("shared", 3, ZU_SEMAPHORE_AVAILABLE);
  ASSERT_NE(first, nullptr);
  ZU_Semaphore_Type second = make("shared", 1, ZU_SEMAPHORE_TAKEN);
  EXPECT_EQ(second, first);
  // The second call asked for a maximum of 1 and an empty start; the count of 3 shows that neither
  // was applied.
  EXPECT_EQ(count_of(second), 3u);
  EXPECT_EQ(ZU_Semaphore_Delete(first), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(ZU_Semaphore_Lock(second, 0), ZU_Status_SUCCESS);  // still alive
  EXPECT_EQ(ZU_Semaphore_Delete(second), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Delete(second), ZU_Status_INVALID_HANDLE);
}

TEST(Semaphore, SharesNamesWithOtherTypesWithoutClashing) {
  ZU_Semaphore_Type semaphore = make("lock1", 1, ZU_SEMAPHORE_AVAILABLE);
  ZU_Status status = 99;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("lock1", 0, 0, 0, 0, &status);
  ASSERT_NE(semaphore, nullptr);
  ASSERT_NE(mutex, nullptr);
  // Names are kept apart by type, so both creations make new objects, and each is ended by a
  // single delete.
  EXPECT_NE(static_cast<void *>(semaphore), static_cast<void *>(mutex));
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
}

TEST(Semaphore, NameLengthIsCheckedByTheRegistry) {
  const std::string longest(ZU_OBJECT_NAME_MAX, 'n');
  ZU_Semaphore_Type semaphore = make(longest.c_str(), 1, 1);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
  // Read after the accepted name has been released, so only an entry made by the refused call
  // could change it.
  const uint32_t named = name_server_Count();
  ZU_Status status = 0;
  // One character over the limit. The registry's own status reaches the caller unchanged.
  EXPECT_EQ(ZU_Semaphore_Create_Dynamic((longest + "x").c_str(), 0, 1, 1, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NAME_TOO_LONG);
  EXPECT_EQ(name_server_Count(), named);
}

TEST(Semaphore, BadHandlesAreRefused) {
  ZU_Semaphore_Type deleted = make(nullptr, 1, 1);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_Semaphore_Delete(deleted), ZU_Status_SUCCESS);
  // Null and a deleted handle must be refused alike by every call. The cast gives the list one
  // element type.
  for (ZU_Semaphore_Type bad : {static_cast<ZU_Semaphore_Type>(nullptr), deleted}) {
    EXPECT_EQ(ZU_Semaphore_Lock(bad, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Semaphore_Unlock(bad), ZU_Status_INVALID_HANDLE);
    ZU_Status status = 0;
    EXPECT_EQ(ZU_Semaphore_get_Count(bad, &status), 0u);
    EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
    // Cleared again, so the second query has to report the error itself and cannot pass on what
    // the first one wrote.
    status = 0;
    EXPECT_EQ(ZU_Semaphore_get_State(bad, &status), 0u);
    EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Semaphore_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
}

}  // namespace
