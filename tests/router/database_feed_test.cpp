// The registration feed: changes of a label's counted registrations queued
// oldest first and taken by Query_Registration, with its wait on the
// consumer's event flag.
#include <gtest/gtest.h>

#include <thread>

#include "database_test_support.hpp"
#include "qor/zu_event.h"

namespace {

using namespace db_test;

// Tests hand this bit to the database as the one to wait for. kStopBit lies outside it, so a wait
// must treat that bit as somebody else's signal.
constexpr uint32_t kChangeBit = 1;
constexpr uint32_t kStopBit = 2;

// Owns one event flag for the length of a test. Copying is deleted because two owners would delete
// the same flag twice.
class Flag {
 public:
  Flag() {
    // Starting from 99 shows whether the create call wrote a status at all.
    ZU_Status status = 99;
    flag_ = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
    EXPECT_EQ(status, 0u);
  }
  ~Flag() { EXPECT_EQ(ZU_Event_Flag_Delete(flag_), 0u); }
  Flag(const Flag &) = delete;
  Flag &operator=(const Flag &) = delete;
  operator ZU_Event_Flag_Type() const { return flag_; }
  uint32_t mask() const {
    uint32_t mask = 0;
    EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag_, &mask), 0u);
    return mask;
  }

 private:
  ZU_Event_Flag_Type flag_ = nullptr;
};

// Takes one change into its three fields, naming kChangeBit even when flag is null. The change
// must not be null, since the addresses of its fields are formed here; remaining may be null.
ZU_Status take(ZU_Router_Database_Type database, Change *change, uint32_t *remaining,
               ZU_Event_Flag_Type flag, uint32_t timeout_ms) {
  return ZU_Router_Database_Query_Registration(database, &change->label, &change->domain,
                                               &change->action, remaining, flag, kChangeBit,
                                               timeout_ms);
}

TEST(DatabaseFeed, ChangesComeOutOldestFirstWithTheNumberStillQueued) {
  Database database;
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 1, 0, 0, 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 2, 3, 0, 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), 1, 0, 0), 0u);
  // Fields run label, domain, action, where action 1 is a registration and 2 a withdrawal. The
  // withdrawal of label 1 follows both registrations because it was made last.
  const Change expected[] = {{1, 0, 1}, {2, 3, 1}, {1, 0, 2}};
  for (uint32_t i = 0; i < 3; ++i) {
    Change change{};
    uint32_t remaining = 99;
    ASSERT_EQ(take(database, &change, &remaining, nullptr, 0), 0u);
    EXPECT_EQ(change, expected[i]);
    // The count leaves out the change just taken, so the three calls give 2, 1 and 0.
    EXPECT_EQ(remaining, 2 - i);
  }
  Change change{};
  EXPECT_EQ(take(database, &change, nullptr, nullptr, 0), ZU_Status_NOT_FOUND);
  const ldb::DatabaseCounts counts = database.counts();
  EXPECT_EQ(counts.free_records, counts.total_records - 1) << "one registration is left";
}

TEST(DatabaseFeed, NothingQueuedWithoutWaitingIsNotFoundAtOnce) {
  Database database;
  Flag flag;
  Change change{};
  EXPECT_EQ(take(database, &change, nullptr, nullptr, 0), ZU_Status_NOT_FOUND);
  EXPECT_EQ(take(database, &change, nullptr, flag, 0), ZU_Status_NOT_FOUND);
  // Even an endless timeout returns at once when there is no flag to wait on.
  EXPECT_EQ(take(database, &change, nullptr, nullptr, QOR_WAIT_FOREVER), ZU_Status_NOT_FOUND);
  // Called directly because take can never pass a null label pointer.
  EXPECT_EQ(ZU_Router_Database_Query_Registration(database, nullptr, &change.domain,
                                                  &change.action, nullptr, nullptr, 0, 0),
            ZU_Status_NULL_ARGUMENT);
}

TEST(DatabaseFeed, ABitOutsideTheGivenBitsEndsTheWait) {
  Database database;
  Flag flag;
  ASSERT_EQ(ZU_Event_Flag_Set(flag, kStopBit), 0u);
  Change change{};
  // The stop bit was set before the call, so this returns although the timeout is endless and
  // nothing is queued.
  EXPECT_EQ(take(database, &change, nullptr, flag, QOR_WAIT_FOREVER), ZU_Status_INVALID_STATE);
  EXPECT_EQ(flag.mask(), kStopBit) << "the stop request stays for the owner";
}

TEST(DatabaseFeed, AWaitThatTimesOutIsInvalidState) {
  Database database;
  Flag flag;
  Change change{};
  // A timeout gives the same status as a stop request, so a consumer has to look at the flag to
  // tell them apart.
  EXPECT_EQ(take(database, &change, nullptr, flag, 20), ZU_Status_INVALID_STATE);
}

TEST(DatabaseFeed, AWaitingConsumerIsWokenByTheNextChange) {
  Database database;
  Flag flag;
  Change change{};
  ZU_Status status = 99;
  // The thread writes status and change, and the test reads them only after join, which orders the
  // two accesses.
  std::thread consumer([&] { status = take(database, &change, nullptr, flag, QOR_WAIT_FOREVER); });
  // The producer may come before or after the consumer starts waiting.
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 0x33, 4, 0, 0), 0u);
  consumer.join();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(change, (Change{0x33, 4, 1}));
  EXPECT_EQ(flag.mask() & kChangeBit, 0u) << "drained: the bit is cleared";
}

TEST(DatabaseFeed, AStopRequestEndsAWaitingConsumer) {
  Database database;
  Flag flag;
  Change change{};
  ZU_Status status = 99;
  std::thread consumer([&] { status = take(database, &change, nullptr, flag, QOR_WAIT_FOREVER); });
  // The bit may be set before or after the wait begins. It stays set, so the consumer sees it
  // either way.
  ASSERT_EQ(ZU_Event_Flag_Set(flag, kStopBit), 0u);
  consumer.join();
  EXPECT_EQ(status, ZU_Status_INVALID_STATE);
}

TEST(DatabaseFeed, ADrainWithoutTheFlagLeavesNoWakeUpBitsBehind) {
  Database database;
  Flag flag;
  Change change{};
  // A wait makes the flag the database's wake-up flag.
  ASSERT_EQ(take(database, &change, nullptr, flag, 1), ZU_Status_INVALID_STATE);
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 5, 0, 0, 0), 0u);
  EXPECT_EQ(flag.mask(), kChangeBit) << "queueing sets the wake-up bit";
  // No flag is named here, so the database must clear the bit on the flag it remembers from the
  // earlier wait.
  ASSERT_EQ(take(database, &change, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(flag.mask(), 0u) << "drained without naming the flag";
  // The next wait waits instead of waking for a change already taken.
  EXPECT_EQ(take(database, &change, nullptr, flag, 20), ZU_Status_INVALID_STATE);
}

TEST(DatabaseFeed, AStaleWakeUpBitDoesNotEndAWaitWithNothingToTake) {
  Database database;
  Flag flag;
  // The bit is set with an empty queue. The consumer must go back to waiting until label 6 is
  // registered, and not return on the bit alone.
  ASSERT_EQ(ZU_Event_Flag_Set(flag, kChangeBit), 0u);
  Change change{};
  ZU_Status status = 99;
  std::thread consumer([&] { status = take(database, &change, nullptr, flag, QOR_WAIT_FOREVER); });
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 6, 2, 0, 0), 0u);
  consumer.join();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(change, (Change{6, 2, 1}));
}

TEST(DatabaseFeed, ChangesQueuedBeforeTheFirstWaitAreFoundAtOnce) {
  Database database;
  Flag flag;
  // Queued before any call has named the flag, so the first wait has to look at the queue before
  // it sleeps.
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 8, 0, 0, 0), 0u);
  Change change{};
  uint32_t remaining = 9;
  EXPECT_EQ(take(database, &change, &remaining, flag, QOR_WAIT_FOREVER), 0u);
  EXPECT_EQ(change, (Change{8, 0, 1}));
  EXPECT_EQ(remaining, 0u);
}

}  // namespace
