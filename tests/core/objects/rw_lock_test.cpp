// Object-interface read-write locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qor/zu_object.h"
#include "qor/zu_rw_lock.h"
#include "qor/zu_semaphore.h"

namespace {

using namespace std::chrono_literals;
// Checks a read-write lock that admits many readers or one writer, from several threads and with
// short, long and zero timeouts. The lock keeps a count of readers, and the readers as a group
// hold the writer semaphore: the first in takes it, the last out gives it back. Most tests
// therefore end by letting a writer in with timeout 0, which succeeds only if no reader count and
// no semaphore was left behind. Tests on the fixture share its anonymous lock among their threads;
// the plain tests create their own.
constexpr uint32_t kReader = ZU_RW_LOCK_READER;
constexpr uint32_t kWriter = ZU_RW_LOCK_WRITER;

// Gives each test a new anonymous lock and deletes it afterwards. A test body should leave the
// lock free and join its threads, since they use this member through the captured fixture.
struct RwLockFixture : ::testing::Test {
  ZU_RW_Lock_Type lock = nullptr;
  void SetUp() override {
    ZU_Status status = 99;
    lock = ZU_RW_Lock_Create_Dynamic(nullptr, 0, &status);
    // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(ZU_RW_Lock_Delete(lock), ZU_Status_SUCCESS); }
};

TEST_F(RwLockFixture, ReadersShareAndKeepAWriterOut) {
  ASSERT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), ZU_Status_SUCCESS);
  // The thread ends without unlocking. Its place stays in the reader count, so the main thread has
  // to give back two.
  std::thread second_reader([&] { EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), 0u); });
  second_reader.join();
  std::thread writer([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 50), ZU_Status_TIMEOUT);
    // Only a lower bound is checked, because a loaded machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  });
  writer.join();
  // Readers go from 2 to 1, which must still keep the writer out; the next reader unlock makes it
  // 0.
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_TIMEOUT);  // one reader still in
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 50), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

TEST_F(RwLockFixture, AWriterKeepsEveryoneElseOut) {
  ASSERT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  std::thread other([&] {
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_TIMEOUT);
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), ZU_Status_TIMEOUT);
    // Timeout 0 tries once, while 20 really waits and then backs out. Both ways of failing must
    // undo what the reader had begun.
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 20), ZU_Status_TIMEOUT);
  });
  other.join();
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
  // The readers that timed out left no count behind: the next reader takes
  // the writer semaphore again and so keeps a writer out.
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), ZU_Status_SUCCESS);
  std::thread writer([&] { EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_TIMEOUT); });
  writer.join();
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

// The readers hold the writer semaphore as a group: the last one out lets a
// writer in, whichever thread it is.
TEST_F(RwLockFixture, TheLastReaderOutReleasesTheWriterFromAnyThread) {
  std::thread first([&] { EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), 0u); });
  first.join();
  std::thread second([&] { EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), 0u); });
  second.join();
  // Both reader threads have ended, and the main thread gives back their places. This works
  // because the hold belongs to no thread; a mutex would refuse an unlock by a non-holder.
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_TIMEOUT);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

// While the first reader waits for the writer it holds the count guard; the
// later readers queue on the guard. A reader with a short timeout gives up,
// on either wait, and leaves no count behind.
TEST_F(RwLockFixture, ReadersQueuedBehindAWriterAllGetInWhenItLeaves) {
  ASSERT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      // Long enough to outlast the writer's hold, yet finite, so a lost wake-up fails the check
      // instead of hanging the test.
      EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 10000), ZU_Status_SUCCESS);
      ++inside;
    });
  std::thread impatient([&] { EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 20), 14u); });
  // Joined while the writer still holds the lock, so this reader can only have given up, not got
  // in.
  impatient.join();
  // Holds however the threads are scheduled: a reader that has not started yet is not inside
  // either.
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
  for (auto &t : readers) t.join();
  EXPECT_EQ(inside, 3);
  // Three places are held, and two unlocks take the count 3, 2, 1, with the writer refused each
  // time. Had the impatient reader left a count, it would start at 4 and the third unlock would
  // still not let the writer in.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_TIMEOUT);
  }
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

TEST_F(RwLockFixture, ReaderLockBehindAWriterWaitsItsTime) {
  ASSERT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  std::thread reader([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 40), ZU_Status_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 40ms);
    // The upper bound is loose on purpose of slow machines, but still catches a timeout that is
    // ignored or taken in a far larger unit.
    EXPECT_LT(waited, 5s);
  });
  reader.join();
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

// A reader unlock with no reader inside would otherwise wrap the count and
// give away a writer's semaphore; it is refused and changes nothing.
TEST_F(RwLockFixture, ReaderUnlockWithoutReadersIsRefusedUntouched) {
  // Refused on a free lock first, then again below while a writer holds it, where giving the
  // semaphore away would let a second party in.
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_INVALID_STATE);
  ASSERT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_INVALID_STATE);
  std::thread other([&] {
    // Both modes must still time out: the refused reader unlock has not ended the writer's hold.
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), ZU_Status_TIMEOUT);
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_TIMEOUT);
  });
  other.join();
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
  // One reader in and out: the count is back at 0, not at a wrapped value.
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kReader, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_INVALID_STATE);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

TEST_F(RwLockFixture, WriterUnlockOfAFreeLockIsAPortError) {
  // A free lock has its writer semaphore already given, so one more give fails in the port layer.
  // The reader side answers differently, with INVALID_STATE, because it looks at its count first.
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

TEST_F(RwLockFixture, ModesOutOfRangeAreRefused) {
  // The largest value would pass an upper-bound check made on signed numbers, where it reads as
  // -1.
  for (uint32_t mode : {2u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ZU_RW_Lock_Lock(lock, mode, 0), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(ZU_RW_Lock_Unlock(lock, mode), ZU_Status_INVALID_PARAMETER);
  }
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);  // untouched
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

// Readers and writers hammer one lock. The occupancy counter proves mutual
// exclusion directly; the plain shared pair proves it to ThreadSanitizer too.
TEST_F(RwLockFixture, ReadersAndWritersExcludeEachOtherUnderLoad) {
  // Must exceed the number of reader threads. With 4 readers the counter stays at 4 or below
  // without a writer, so 1000 or more means that a writer is inside.
  constexpr int kWriterWeight = 1000;
  constexpr int kRounds = 1500;
  std::atomic<int> occupancy{0};
  std::atomic<int> most_readers{0};
  std::atomic<bool> violated{false};
  // Deliberately plain integers: only the lock orders access to them, so a hole in it is a data
  // race.
  struct {
    uint64_t first = 0, second = 0;
  } shared;
  auto writer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 10000), ZU_Status_SUCCESS);
      // fetch_add returns the value before the addition, so anything but 0 means that someone was
      // already inside.
      if (occupancy.fetch_add(kWriterWeight) != 0) violated = true;
      ++shared.first;
      ++shared.second;
      // Still exactly 1000 if nobody came in meanwhile; one intruding reader would make it 1001.
      if (occupancy.fetch_sub(kWriterWeight) != kWriterWeight) violated = true;
      ASSERT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
    }
  };
  auto reader = [&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(ZU_RW_Lock_Lock(lock, kReader, 10000), ZU_Status_SUCCESS);
      const int before = occupancy.fetch_add(1);
      if (before >= kWriterWeight) violated = true;
      int seen = most_readers.load();
      // Raises the maximum without losing a higher one. A failed exchange reloads seen: with
      // before = 2 the thread offers 3, and if another has stored 4 meanwhile, 3 > 4 ends the
      // loop.
      while (before + 1 > seen && !most_readers.compare_exchange_weak(seen, before + 1)) {
      }
      // The writer changes the two fields one after the other, so a reader that overlapped it
      // could see them differ.
      if (shared.first != shared.second) violated = true;
      occupancy.fetch_sub(1);
      ASSERT_EQ(ZU_RW_Lock_Unlock(lock, kReader), ZU_Status_SUCCESS);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(writer);
  for (int i = 0; i < 4; ++i) threads.emplace_back(reader);
  // The joins must come before the plain fields are read below, as no lock is taken there.
  for (auto &t : threads) t.join();
  EXPECT_FALSE(violated);
  EXPECT_EQ(occupancy, 0);
  // 2 writers x 1500 rounds = 3000; a lower value would mean that two writers overwrote each
  // other's increment.
  EXPECT_EQ(shared.first, 2u * kRounds);
  EXPECT_EQ(shared.second, 2u * kRounds);
  // Asks for no more than one, since whether readers really overlap is up to the scheduler.
  EXPECT_GE(most_readers, 1);
  // Everyone is out: a writer gets in at once.
  EXPECT_EQ(ZU_RW_Lock_Lock(lock, kWriter, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Unlock(lock, kWriter), ZU_Status_SUCCESS);
}

TEST(RwLock, NamedLockIsSharedAndLivesUntilItsLastDelete) {
  ZU_Status status = 99;
  ZU_RW_Lock_Type first = ZU_RW_Lock_Create_Dynamic("table", 0, &status);
  ASSERT_NE(first, nullptr);
  ZU_RW_Lock_Type second = ZU_RW_Lock_Create_Dynamic("table", 5, &status);
  EXPECT_EQ(second, first);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  // A semaphore of the same name is a different object.
  ZU_Semaphore_Type semaphore = ZU_Semaphore_Create_Dynamic("table", 0, 1, 1, 0, &status);
  ASSERT_NE(semaphore, nullptr);
  EXPECT_NE(static_cast<void *>(semaphore), static_cast<void *>(first));
  EXPECT_EQ(ZU_Semaphore_Delete(semaphore), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_RW_Lock_Lock(first, kWriter, 0), ZU_Status_SUCCESS);
  // The hold taken through one handle is seen through the other, and it is also released through
  // the other.
  EXPECT_EQ(ZU_RW_Lock_Lock(second, kReader, 0), ZU_Status_TIMEOUT);  // one lock
  EXPECT_EQ(ZU_RW_Lock_Unlock(second, kWriter), ZU_Status_SUCCESS);
  // The two creations made two references, so the first delete leaves the lock alive for the
  // second handle.
  EXPECT_EQ(ZU_RW_Lock_Delete(first), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(ZU_RW_Lock_Delete(second), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_RW_Lock_Delete(second), ZU_Status_INVALID_HANDLE);
}

TEST(RwLock, BadHandlesAreRefused) {
  ZU_Status status = 99;
  ZU_RW_Lock_Type deleted = ZU_RW_Lock_Create_Dynamic(nullptr, 0, &status);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_RW_Lock_Delete(deleted), ZU_Status_SUCCESS);
  // The cast gives both list elements the same type, which the braced list needs in order to be
  // deduced.
  for (ZU_RW_Lock_Type bad : {static_cast<ZU_RW_Lock_Type>(nullptr), deleted}) {
    EXPECT_EQ(ZU_RW_Lock_Lock(bad, kReader, 0), ZU_Status_INVALID_HANDLE);
    // The mode is wrong as well, yet the handle error is reported: the handle is checked before
    // the mode.
    EXPECT_EQ(ZU_RW_Lock_Lock(bad, 7, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_RW_Lock_Unlock(bad, kWriter), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_RW_Lock_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
}

}  // namespace
