// Library start-up and shut-down, the section readers, the router and label
// database set-up, the bulk stack calls and the start barrier.
#include <gtest/gtest.h>

#include <thread>
#include <dirent.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "config/startup_internal.hpp"
#include "core/objects/object.hpp"
#include "qor/port.h"
#include "qor/zu_environment.h"
#include "qor/zu_mutex.h"
#include "qor/zu_object.h"
#include "qor/zu_router_registration.h"
#include "qor/zu_startup.h"
#include "router/router_fixture.hpp"
#include "router/router_internal.hpp"
#if !QOR_OLDER_EDITION
#include "qor/zu_synchronization.h"
#include "router/synchronization_internal.hpp"
#endif

namespace {

using config_test::Database;
using config_test::logged;
using router_test::Capture;
using router_test::TestStack;

#if QOR_OLDER_EDITION
// The default priority of the router's registration thread depends on the edition.
// expect_router_defaults compares with whichever value was compiled in.
constexpr int32_t kRegistrationPriority = 146;
#else
constexpr int32_t kRegistrationPriority = 0;
#endif

// Counts the threads of this process through /proc/self/task, where Linux keeps one directory for
// each thread. It gives 0 if the directory cannot be opened, which no running process can have as
// a true count.
size_t thread_count() {
  size_t count = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  // The listing also contains "." and "..". Thread entries are named by their numeric ids, so
  // dropping names that start with a dot leaves exactly the threads.
  while (const dirent *entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  // threads_become calls this function again and again, so a directory left open would use up a
  // file descriptor on each poll.
  closedir(tasks);
  return count;
}

// A thread that was joined may still be leaving the process for a moment:
// waits (generously) until the process holds `count` threads.
bool threads_become(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Returns false when the limit runs out before the count is reached. It reports no failure of
  // its own, so the caller decides whether that matters.
  return router_test::eventually([&] { return thread_count() == count; }, limit);
}

// The number of threads once those that earlier tests stopped have left
// (the test program itself runs on one thread; a sanitizer may add one).
size_t settled_thread_count() {
  // ThreadSanitizer starts a thread of its own at the first thread creation:
  // one short-lived thread first, so that it is there before counting.
  std::thread([] {}).join();
  // The result is ignored on purpose. With a sanitizer's extra thread the count may never fall to
  // 1; the wait then ends after two seconds, and the count taken next includes that thread.
  threads_become(1, std::chrono::seconds(2));
  return thread_count();
}

// Leaves the records at their compiled-in values and the port layer started
// (as the test program runs it), whatever a test did.
class StartupTest : public ::testing::Test {
 protected:
  // The records are shared by the whole process, so they are reset before each test as well as
  // after it.
  void SetUp() override { qor_internal::reset_startup_records(); }
  void TearDown() override {
    // A handler that is still there means the test configured the library and did not shut it
    // down, perhaps because an ASSERT ended it early. Without this condition the shut-down would
    // return ZU_Status_PORT_ERROR after tests that never configured.
    if (qor_internal::startup_clock_handler() != nullptr) {
      EXPECT_EQ(ZU_Initialization_Shutdown(), ZU_Status_SUCCESS);
    }
    qor_internal::reset_startup_records();
    // A successful shut-down also takes the port layer down, so it is started again for the next
    // test. This has to come after the shut-down above, and it is expected to succeed when the
    // layer is still up.
    EXPECT_EQ(port_Configure(), port_Status_SUCCESS);
  }
};

// ---- start-up and shut-down ----------------------------------------------------------

TEST(TickPeriod, MicrosecondsSplitIntoSecondsAndNanoseconds) {
  struct Case {
    uint32_t microseconds;
    int64_t seconds;
    int32_t nanoseconds;
  };
  // 1500000 is 1 second and 500000 microseconds, which makes 500000000 nanoseconds. 999999 and
  // 1000000 lie on either side of the first whole second. The largest 32-bit value, 4294967295,
  // splits into 4294 seconds and 967295 microseconds; multiplying it by 1000 before the split
  // would overflow 32 bits.
  const Case cases[] = {
      {1500000, 1, 500000000}, {1, 0, 1000},           {999999, 0, 999999000},
      {1000000, 1, 0},         {33000, 0, 33000000},   {0xFFFFFFFFu, 4294, 967295000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.microseconds);
    const ZU_Clock_Time period = qor_internal::tick_period_from_microseconds(c.microseconds);
    EXPECT_EQ(period.seconds, c.seconds);
    EXPECT_EQ(period.nanoseconds, c.nanoseconds);
  }
}

TEST_F(StartupTest, ConfigureStartsTheSystemClockHandlerAndShutdownStopsIt) {
  ASSERT_EQ(ZU_Initialization_Configure(0, 0, 0, 1500000), ZU_Status_SUCCESS);
  ZU_Clock_Handler_Type handler = qor_internal::startup_clock_handler();
  ASSERT_NE(handler, nullptr);
  // The environment has to hand out the very handler that start-up recorded, not a second one.
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), handler);
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  EXPECT_EQ(ZU_Clock_Handler_Get_Frequency(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  // The period of 1500000 microseconds comes back as 1 second and 500000000 nanoseconds, so both
  // parts of the split reach the handler.
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(nanoseconds, 500000000);

  EXPECT_EQ(ZU_Initialization_Shutdown(), ZU_Status_SUCCESS);
  EXPECT_EQ(qor_internal::startup_clock_handler(), nullptr);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  // Three things have to be gone: the start-up record, the environment's handle and the object
  // itself. The handle kept from before is stale by now, and is_live has to answer false for it.
  EXPECT_FALSE(qor_internal::is_live(handler));
}

TEST_F(StartupTest, ASecondConfigureKeepsTheFirstClockHandlerAndItsThread) {
  // Counted before the first Configure, so that the tick thread is the only difference in the next
  // count.
  const size_t threads_before = settled_thread_count();
  ASSERT_EQ(ZU_Initialization_Configure(0, 0, 0, 10000), ZU_Status_SUCCESS);
  ZU_Clock_Handler_Type first = qor_internal::startup_clock_handler();
  const size_t threads_started = thread_count();
  // The number of object blocks would give away a second handler that was made and kept somewhere,
  // even if the recorded handle stayed the same.
  const size_t blocks_started = qor_internal::live_object_blocks();
  EXPECT_EQ(threads_started, threads_before + 1) << "one tick thread";

  // The period differs from the first call's, so the frequency shows whether the second call
  // touched the running handler. 10000 microseconds has to stay 10000000 nanoseconds. The call
  // still reports success.
  EXPECT_EQ(ZU_Initialization_Configure(0, 0, 0, 20000), ZU_Status_SUCCESS);
  EXPECT_EQ(qor_internal::startup_clock_handler(), first);
  EXPECT_EQ(thread_count(), threads_started);
  EXPECT_EQ(qor_internal::live_object_blocks(), blocks_started);
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  EXPECT_EQ(ZU_Clock_Handler_Get_Frequency(first, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(nanoseconds, 10000000) << "the first period stays";

  EXPECT_EQ(ZU_Initialization_Shutdown(), ZU_Status_SUCCESS);
  EXPECT_FALSE(qor_internal::is_live(first));
  EXPECT_TRUE(threads_become(threads_before));
  // Nothing left to shut down.
  EXPECT_EQ(ZU_Initialization_Shutdown(), ZU_Status_PORT_ERROR);
}

TEST_F(StartupTest, ConfigureCanRunAgainAfterShutdown) {
  // Each round needs the one before it to have taken everything down, the port layer included, or
  // the next Configure would not start from nothing.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ZU_Initialization_Configure(0, 0, 0, 5000), ZU_Status_SUCCESS);
    EXPECT_NE(qor_internal::startup_clock_handler(), nullptr);
    ASSERT_EQ(ZU_Initialization_Shutdown(), ZU_Status_SUCCESS);
  }
}

TEST_F(StartupTest, AZeroTickPeriodIsRefusedAndStartsNothing) {
  const size_t threads_before = settled_thread_count();
  std::string log = logged([] {
    EXPECT_EQ(ZU_Initialization_Configure(0, 0, 0, 0), ZU_Status_INVALID_PARAMETER);
  }, 1);
  // The refusal is also logged, and the message names the value that was given.
  EXPECT_NE(log.find("tick period of 0"), std::string::npos) << log;
  EXPECT_EQ(qor_internal::startup_clock_handler(), nullptr);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  // Compared directly and without waiting: nothing was started, so no thread can be on its way
  // out.
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(StartupTest, ATickBelowOneMillisecondRunsAtOneMillisecond) {
  ASSERT_EQ(ZU_Initialization_Configure(0, 0, 0, 250), ZU_Status_SUCCESS);
  // Both outputs start at -1, so a getter that wrote nothing would fail the checks below.
  int64_t seconds = -1;
  int32_t nanoseconds = -1;
  EXPECT_EQ(ZU_Clock_Handler_Get_Frequency(qor_internal::startup_clock_handler(), &seconds,
                                           &nanoseconds),
            ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0);
  // 250 microseconds would be 250000 nanoseconds. The handler reports 1000000, so the period was
  // raised to one millisecond and not refused the way 0 is.
  EXPECT_EQ(nanoseconds, 1000000);
}

TEST_F(StartupTest, ShutdownWithoutConfigureFailsAndLeavesThePortLayerUp) {
  EXPECT_EQ(ZU_Initialization_Shutdown(), ZU_Status_PORT_ERROR);
  // The registry still works.
  ZU_Status status = 99;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("startup_still_up", 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  // The mutex has to go before the test ends. A named object that is left behind makes a later
  // shut-down report a failure, as the next test shows.
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

TEST_F(StartupTest, ShutdownWhileNamedObjectsRemainReportsTheFailureAndKeepsThemUsable) {
  ZU_Status status = 99;
  // Made before Configure and still there at the shut-down, this mutex is what makes the shut-down
  // fail.
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("startup_left", 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(ZU_Initialization_Configure(0, 0, 0, 10000), ZU_Status_SUCCESS);
  // The error does not mean that nothing happened: the clock handler is already gone, while the
  // port layer stays up for the mutex that is left.
  EXPECT_EQ(ZU_Initialization_Shutdown(), ZU_Status_PORT_ERROR);
  EXPECT_EQ(qor_internal::startup_clock_handler(), nullptr);
  EXPECT_EQ(ZU_Mutex_Lock(mutex, 1, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
  // Since the clock handler is null by now, TearDown does not attempt a second shut-down.
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

// ---- section readers ---------------------------------------------------------------

TEST_F(StartupTest, ReadersRefuseANullDatabaseAndChangeNothing) {
  EXPECT_EQ(configure_router_params(nullptr), -1);
  EXPECT_EQ(configure_database_params(nullptr), -1);
  // SetUp put the compiled-in values in place, and a refused reader has to leave them there, the
  // thread name included.
  const zu_router_configuration_structure router = qor_internal::startup_router_configuration();
  EXPECT_EQ(router.BUFFER_SIZE, 256u);
  EXPECT_STREQ(router.REGISTRATION_THREAD.name, "RouterRegistration");
  EXPECT_EQ(qor_internal::startup_database_configuration().INITIAL_NUMBER_OBJECTS, 128u);
#if !QOR_OLDER_EDITION
  EXPECT_EQ(configure_sync_params(nullptr), -1);
  // 30 is the compiled-in value, while the reader's own default is 1. The check therefore tells an
  // untouched record from one that was filled with reader defaults.
  EXPECT_EQ(qor_internal::synchronization_startup_configuration().NUM_NODES, 30u);
#endif
}

// Serves both for the compiled-in record and for a read without a matching section, because for
// the router the two agree. The sync record could not share such a helper, as its two sets of
// values differ.
void expect_router_defaults(const zu_router_configuration_structure &record) {
  EXPECT_EQ(record.DISPLAY_DEBUG_STATE, 0u);
  EXPECT_EQ(record.DISPLAY_DEBUG_LABEL_MESSAGE, 0u);
  EXPECT_EQ(record.DISPLAY_DEBUG_BRIDGE_REGISTRATION, 0u);
  EXPECT_EQ(record.DISPLAY_DEBUG_ROUTER_DATABASE, 0u);
  EXPECT_EQ(record.NODE_ID, 0u);
  EXPECT_EQ(record.BUFFER_SIZE, 256u);
  EXPECT_EQ(record.ENABLE_REGISTRATION_MESSAGES, 1u);
  EXPECT_EQ(record.ENABLE_PRIORITY_REGISTRATION, 0u);
  EXPECT_EQ(record.REQUIRE_AUTHENTICATION, 0u);
  EXPECT_EQ(record.TRANSMIT_OPTIONS, 0u);
  EXPECT_STREQ(record.REGISTRATION_THREAD.name, "RouterRegistration");
  EXPECT_EQ(record.REGISTRATION_THREAD.stack_size, 2048u);
  EXPECT_EQ(record.REGISTRATION_THREAD.priority, kRegistrationPriority);
  EXPECT_EQ(record.REGISTRATION_THREAD.affinity_mask, 0u);
}

TEST_F(StartupTest, RouterRecordHoldsItsCompiledInValuesAndAMissingSectionGivesTheDefaults) {
  expect_router_defaults(qor_internal::startup_router_configuration());
  // The keys are router keys but stand under another section. A reader that ignored section names
  // would pick up node 9 and a buffer size of 64.
  Database database("[OTHER_CONFIG]\nNODE_ID = 9\nBUFFER_SIZE = 64\n");
  // A missing section counts as success, so the return value does not tell whether anything was
  // found.
  ASSERT_EQ(configure_router_params(database.get()), 0);
  expect_router_defaults(qor_internal::startup_router_configuration());
}

TEST_F(StartupTest, RouterReaderReadsEveryKey) {
  Database database(
      "[ROUTER_CONFIG]\n"
      "DISPLAY_DEBUG_STATE = 1\n"
      "DISPLAY_DEBUG_LABEL_MESSAGE = 2\n"
      "DISPLAY_DEBUG_BRIDGE_REGISTRATION = 3\n"
      "DISPLAY_DEBUG_ROUTER_DATABASE = 4\n"
      "NODE_ID = 70000\n"
      "BUFFER_SIZE = 1024\n"
      "ENABLE_REGISTRATION_MESSAGES = 0\n"
      "ENABLE_PRIORITY_REGISTRATION = 1\n"
      "REQUIRE_AUTHENTICATION = 1\n"
      "TRANSMIT_OPTIONS = 10\n"
      "THREAD_NAME = Registrar\n"
      "THREAD_STACK_SIZE = 65536\n"
      "THREAD_PRIORITY = 2\n"
      "THREAD_AFFINITY = 1\n");
  ASSERT_EQ(configure_router_params(database.get()), 0);
  const zu_router_configuration_structure record = qor_internal::startup_router_configuration();
  EXPECT_EQ(record.DISPLAY_DEBUG_STATE, 1u);
  EXPECT_EQ(record.DISPLAY_DEBUG_LABEL_MESSAGE, 2u);
  EXPECT_EQ(record.DISPLAY_DEBUG_BRIDGE_REGISTRATION, 3u);
  EXPECT_EQ(record.DISPLAY_DEBUG_ROUTER_DATABASE, 4u);
  // The node id is cut to 16 bits without a refusal: 70000 - 65536 = 4464. Ids that differ by
  // 65536 therefore end up the same.
  EXPECT_EQ(record.NODE_ID, 4464u) << "the low 16 bits of 70000";
  EXPECT_EQ(record.BUFFER_SIZE, 1024u);
  EXPECT_EQ(record.ENABLE_REGISTRATION_MESSAGES, 0u);
  EXPECT_EQ(record.ENABLE_PRIORITY_REGISTRATION, 1u);
  EXPECT_EQ(record.REQUIRE_AUTHENTICATION, 1u);
  // The text 10 gives 16 here, while BUFFER_SIZE = 1024 above is read as decimal.
  EXPECT_EQ(record.TRANSMIT_OPTIONS, 16u) << "read as hexadecimal";
  EXPECT_STREQ(record.REGISTRATION_THREAD.name, "Registrar");
  EXPECT_EQ(record.REGISTRATION_THREAD.stack_size, 65536u);
  EXPECT_EQ(record.REGISTRATION_THREAD.priority, 2);
  EXPECT_EQ(record.REGISTRATION_THREAD.affinity_mask, 1u);
}

TEST_F(StartupTest, RouterReaderOverwritesEveryFieldOnEachRun) {
  Database first("[ROUTER_CONFIG]\nNODE_ID = 5\nBUFFER_SIZE = 512\nTHREAD_NAME = First\n");
  // NODE_ID and BUFFER_SIZE are missing here, so the 5 and 512 from the first file have to fall
  // back to 0 and 256.
  Database second("[ROUTER_CONFIG]\nTHREAD_NAME = Second\n");
  ASSERT_EQ(configure_router_params(first.get()), 0);
  EXPECT_EQ(qor_internal::startup_router_configuration().NODE_ID, 5u);
  EXPECT_STREQ(qor_internal::startup_router_configuration().REGISTRATION_THREAD.name, "First");
  // The second run frees the first name copy (a leak check would catch it)
  // and puts the defaults back where the keys are missing.
  ASSERT_EQ(configure_router_params(second.get()), 0);
  // Fetched again after the second run, because the name text from the first run has been freed by
  // then.
  const zu_router_configuration_structure record = qor_internal::startup_router_configuration();
  EXPECT_EQ(record.NODE_ID, 0u);
  EXPECT_EQ(record.BUFFER_SIZE, 256u);
  EXPECT_STREQ(record.REGISTRATION_THREAD.name, "Second");
}

#if !QOR_OLDER_EDITION
TEST_F(StartupTest, RouterReaderTakesThePriorityKeyword) {
  // The keyword for high priority gives 1, which differs from the default in this edition, 0.
  // THREAD_PRIORITY is absent, so for this reader the keyword alone is enough; the sync reader
  // ignores it.
  Database database("[ROUTER_CONFIG]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\n");
  ASSERT_EQ(configure_router_params(database.get()), 0);
  EXPECT_EQ(qor_internal::startup_router_configuration().REGISTRATION_THREAD.priority, 1);
}
#endif

TEST_F(StartupTest, AValueThatDoesNotConvertGivesTheDefaultAndIsLoggedWithFileAndLine) {
  // 12abc starts with digits, so a lenient conversion would give 12. The whole text has to be a
  // number, otherwise the default of 256 is used.
  Database database("[ROUTER_CONFIG]\nNODE_ID = 3\nBUFFER_SIZE = 12abc\n");
  const std::string log =
      logged([&] { ASSERT_EQ(configure_router_params(database.get()), 0); }, 1);
  EXPECT_EQ(qor_internal::startup_router_configuration().BUFFER_SIZE, 256u);
  // Only the key with the bad value falls back; its neighbour is still read, and the reader as a
  // whole reports success.
  EXPECT_EQ(qor_internal::startup_router_configuration().NODE_ID, 3u);
  EXPECT_NE(log.find(database.path()), std::string::npos) << log;
  EXPECT_NE(log.find("line 3"), std::string::npos) << log;
}

TEST_F(StartupTest, DatabaseReaderReadsEveryKeyAndDefaultsTheMissingOnes) {
  // Taken before any reader has run, so these are the compiled-in values and not reader defaults.
  const zu_router_database_configuration_structure compiled =
      qor_internal::startup_database_configuration();
  EXPECT_EQ(compiled.REGISTRATION_TYPE, 2u);
  EXPECT_EQ(compiled.INITIAL_NUMBER_QUERIES, 4u);
  EXPECT_EQ(compiled.QUERIES_PER_ALLOC_BLOCK, 4u);
  EXPECT_EQ(compiled.INITIAL_NUMBER_OBJECTS, 128u);
  EXPECT_EQ(compiled.OBJECTS_PER_ALLOC_BLOCK, 32u);
  EXPECT_EQ(compiled.DO_ALL_LABELS_REGISTRATION, 0u);
  EXPECT_EQ(compiled.MAXIMUM_NUMBER_LABELS, 0u);
  EXPECT_EQ(compiled.MAXIMUM_REGISTRATIONS_PER_STACK, 0u);

  // Each value differs from its compiled-in one, so a key that was skipped or stored in the wrong
  // field would show.
  Database full(
      "[DATABASE_CONFIG]\n"
      "REGISTRATION_TYPE = 1\n"
      "INITIAL_NUMBER_QUERIES = 8\n"
      "QUERIES_PER_ALLOC_BLOCK = 2\n"
      "INITIAL_NUMBER_OBJECTS = 16\n"
      "OBJECTS_PER_ALLOC_BLOCK = 8\n"
      "DO_ALL_LABELS_REGISTRATION = 1\n"
      "MAXIMUM_NUMBER_LABELS = 1000\n"
      "MAXIMUM_REGISTRATIONS_PER_STACK = 5000\n");
  ASSERT_EQ(configure_database_params(full.get()), 0);
  zu_router_database_configuration_structure record =
      qor_internal::startup_database_configuration();
  EXPECT_EQ(record.REGISTRATION_TYPE, 1u);
  EXPECT_EQ(record.INITIAL_NUMBER_QUERIES, 8u);
  EXPECT_EQ(record.QUERIES_PER_ALLOC_BLOCK, 2u);
  EXPECT_EQ(record.INITIAL_NUMBER_OBJECTS, 16u);
  EXPECT_EQ(record.OBJECTS_PER_ALLOC_BLOCK, 8u);
  EXPECT_EQ(record.DO_ALL_LABELS_REGISTRATION, 1u);
  EXPECT_EQ(record.MAXIMUM_NUMBER_LABELS, 1000u);
  EXPECT_EQ(record.MAXIMUM_REGISTRATIONS_PER_STACK, 5000u);

  // Read after the full file on purpose. A reader that left missing keys alone would still show
  // registration type 1 and 8 queries here, where 2 and 4 are expected.
  Database partial("[DATABASE_CONFIG]\nINITIAL_NUMBER_OBJECTS = 64\n");
  ASSERT_EQ(configure_database_params(partial.get()), 0);
  record = qor_internal::startup_database_configuration();
  EXPECT_EQ(record.REGISTRATION_TYPE, 2u);
  EXPECT_EQ(record.INITIAL_NUMBER_QUERIES, 4u);
  EXPECT_EQ(record.INITIAL_NUMBER_OBJECTS, 64u);
  EXPECT_EQ(record.DO_ALL_LABELS_REGISTRATION, 0u);
  EXPECT_EQ(record.MAXIMUM_NUMBER_LABELS, 0u);
  EXPECT_EQ(record.MAXIMUM_REGISTRATIONS_PER_STACK, 0u);
}

#if !QOR_OLDER_EDITION
TEST_F(StartupTest, SyncRecordHoldsItsCompiledInValuesUntilItsReaderRuns) {
  const zu_synchronization_configuration_structure record =
      qor_internal::synchronization_startup_configuration();
  // Three of these values differ from what the reader fills in when keys are missing: 30 nodes
  // here against 1, a stack of 1024 against 2048, and syncThread against SyncThread.
  EXPECT_EQ(record.NUM_NODES, 30u);
  EXPECT_EQ(record.NUM_FINAL_PACKETS_SENT, 2u);
  EXPECT_EQ(record.LABEL, 273u);
  EXPECT_EQ(record.DOMAIN, 0u);
  EXPECT_EQ(record.INTERVAL, 100u);
  EXPECT_STREQ(record.SYNC_THREAD.name, "syncThread");
  EXPECT_EQ(record.SYNC_THREAD.stack_size, 1024u);
  EXPECT_EQ(record.SYNC_THREAD.priority, 0);
  EXPECT_EQ(record.SYNC_THREAD.affinity_mask, 0u);
}

TEST_F(StartupTest, SyncReaderDefaultsDifferFromTheCompiledInValues) {
  // The section is there but empty, so each field gets the reader's default. Just running the
  // reader thus changes the record, even when the file sets nothing.
  Database database("[SYNC_CONFIG]\n");
  ASSERT_EQ(configure_sync_params(database.get()), 0);
  const zu_synchronization_configuration_structure record =
      qor_internal::synchronization_startup_configuration();
  EXPECT_EQ(record.NUM_NODES, 1u);
  EXPECT_EQ(record.NUM_FINAL_PACKETS_SENT, 2u);
  EXPECT_EQ(record.LABEL, 273u);
  EXPECT_EQ(record.DOMAIN, 0u);
  EXPECT_EQ(record.INTERVAL, 100u);
  EXPECT_STREQ(record.SYNC_THREAD.name, "SyncThread");
  EXPECT_EQ(record.SYNC_THREAD.stack_size, 2048u);
  EXPECT_EQ(record.SYNC_THREAD.priority, 0);
  EXPECT_EQ(record.SYNC_THREAD.affinity_mask, 0u);
}

TEST_F(StartupTest, SyncReaderReadsItsKeysOneByOne) {
  Database database(
      "[SYNC_CONFIG]\n"
      "NUM_NODES = 4\n"
      "NUM_FINAL_PACKETS_SENT = 3\n"
      "LABEL = 999\n"
      "DOMAIN = 7\n"
      "INTERVAL = 50\n"
      "THREAD_NAME = Barrier\n"
      "THREAD_PRIORITY = 2\n"
      "THREAD_PRIORITY_STRING = ZU_Thread_LOW_PRIORITY\n");
  ASSERT_EQ(configure_sync_params(database.get()), 0);
  zu_synchronization_configuration_structure record =
      qor_internal::synchronization_startup_configuration();
  EXPECT_EQ(record.NUM_NODES, 4u);
  EXPECT_EQ(record.NUM_FINAL_PACKETS_SENT, 3u);
  EXPECT_EQ(record.LABEL, 999u);
  EXPECT_EQ(record.DOMAIN, 7u);
  EXPECT_EQ(record.INTERVAL, 50u);
  EXPECT_STREQ(record.SYNC_THREAD.name, "Barrier");
  // The file gives both the number 2 and a keyword. The number is used and the keyword has no
  // effect.
  EXPECT_EQ(record.SYNC_THREAD.priority, 2);
  EXPECT_EQ(record.SYNC_THREAD.stack_size, 2048u);

  // The keyword alone is not read here; a stack size sets only the stack.
  Database keyword_only(
      "[SYNC_CONFIG]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\n"
      "THREAD_STACK_SIZE = 8192\n");
  ASSERT_EQ(configure_sync_params(keyword_only.get()), 0);
  // The high-priority keyword stands alone this time and the priority is still 0, where the router
  // reader would give 1. NUM_NODES also falls from 4 back to 1, since this run overwrote the
  // record left by the first file.
  record = qor_internal::synchronization_startup_configuration();
  EXPECT_EQ(record.SYNC_THREAD.priority, 0);
  EXPECT_EQ(record.SYNC_THREAD.stack_size, 8192u);
  EXPECT_EQ(record.NUM_NODES, 1u);
  EXPECT_STREQ(record.SYNC_THREAD.name, "SyncThread");
}

// A negative stack size must not wrap into a stack of nearly 4 GiB: it is
// refused with a log line and the default stands.
TEST_F(StartupTest, SyncReaderTakesTheStackSizeAsAnUnsignedNumber) {
  struct Case {
    const char *text;
    uint32_t stack_size;
    bool refused;
  };
  // 3000000000 is above 2147483647, the largest signed 32-bit number, but fits an unsigned one and
  // has to be accepted. Wrapped to 32 bits, -1 would become 4294967295 and -2048 would become
  // 4294965248, hence the refusals.
  const Case cases[] = {
      {"8192", 8192u, false},
      {"3000000000", 3000000000u, false},
      {"-1", 2048u, true},
      {"-2048", 2048u, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Database database(std::string("[SYNC_CONFIG]\nTHREAD_STACK_SIZE = ") + c.text + "\n");
    const std::string log =
        logged([&] { ASSERT_EQ(configure_sync_params(database.get()), 0); }, 1);
    EXPECT_EQ(qor_internal::synchronization_startup_configuration().SYNC_THREAD.stack_size,
              c.stack_size);
    // Both sides are true or false, so this checks two things: a refused value is logged with its
    // line, section and key, and an accepted one does not produce that message.
    EXPECT_EQ(log.find("line 2: section [SYNC_CONFIG] element THREAD_STACK_SIZE") !=
                  std::string::npos,
              c.refused)
        << log;
  }
}
#endif

// ---- router and label database -------------------------------------------------------

TEST_F(StartupTest, RouterComesUpFromTheRecordsAndGoesDownWithItsDatabase) {
  Database database(
      "[ROUTER_CONFIG]\nNODE_ID = 12\nENABLE_REGISTRATION_MESSAGES = 1\n"
      "[DATABASE_CONFIG]\nMAXIMUM_NUMBER_LABELS = 2\n");
  // Both records have to be filled before initialize_qor_router, which takes no settings as
  // arguments and works from the records.
  ASSERT_EQ(configure_router_params(database.get()), 0);
  ASSERT_EQ(configure_database_params(database.get()), 0);
  const size_t threads_before = settled_thread_count();
  ZU_Router_Type router = initialize_qor_router();
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(thread_count(), threads_before + 1) << "the registration thread";
  // The router made at start-up is also the default router, until the shut-down below clears that
  // again.
  EXPECT_EQ(ZU_Router_Get_Default(), router);
  EXPECT_EQ(qor_internal::live_router(router)->node_id, 12u);

  // The database was made along with the router. The caller only borrows this handle and has no
  // separate call to make for its release.
  ZU_Router_Database_Type labels = get_qor_router_database(router);
  ASSERT_NE(labels, nullptr);
  EXPECT_TRUE(qor_internal::is_live(labels));
  {
    // The label limit of the database record reached the database.
    Capture capture;
    // The stack sits on the router, so it lives in a block of its own that ends before the router
    // is shut down.
    TestStack stack(router, capture);
    // Labels 1 and 2 use up the limit of 2 from the file. Label 3 is then refused with
    // ZU_Status_NO_MEMORY, although the same call worked twice before.
    EXPECT_EQ(ZU_Router_Database_Register_Protocol(labels, stack.top(), 0, 1, 0, 0, 0, 1),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Database_Register_Protocol(labels, stack.top(), 0, 2, 0, 0, 0, 1),
              ZU_Status_SUCCESS);
    logged([&] {
      EXPECT_EQ(ZU_Router_Database_Register_Protocol(labels, stack.top(), 0, 3, 0, 0, 0, 1),
                ZU_Status_NO_MEMORY);
    });
    // Takes the stack's registrations out of the database while the stack still exists; it is
    // destroyed at the end of this block.
    EXPECT_EQ(ZU_Router_Database_Delete_Protocol(labels, stack.top(), 0), ZU_Status_SUCCESS);
  }

  EXPECT_EQ(shutdown_qor_router(router), ZU_Status_SUCCESS);
  EXPECT_FALSE(qor_internal::is_live(router));
  // Shutting the router down deleted the database as well, so a handle fetched earlier must not be
  // used after this point.
  EXPECT_FALSE(qor_internal::is_live(labels));
  EXPECT_EQ(ZU_Router_Get_Default(), nullptr);
  EXPECT_TRUE(threads_become(threads_before));
  // The deleted router is refused, never read.
  EXPECT_EQ(get_qor_router_database(router), nullptr);
  EXPECT_EQ(shutdown_qor_router(router), ZU_Status_INVALID_HANDLE);
}

TEST_F(StartupTest, NullRouterIsRefused) {
  // The two calls refuse a null router differently: the getter gives a null database, the
  // shut-down an error status.
  EXPECT_EQ(get_qor_router_database(nullptr), nullptr);
  EXPECT_EQ(shutdown_qor_router(nullptr), ZU_Status_INVALID_HANDLE);
}

TEST_F(StartupTest, RouterWithoutRegistrationMessagesStartsNoThread) {
  Database database("[ROUTER_CONFIG]\nENABLE_REGISTRATION_MESSAGES = 0\n");
  ASSERT_EQ(configure_router_params(database.get()), 0);
  const size_t threads_before = settled_thread_count();
  ZU_Router_Type router = initialize_qor_router();
  ASSERT_NE(router, nullptr);
  // With registration messages on, the same call adds one thread, as the test of the full router
  // shows. With them off the count has to stay equal.
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(shutdown_qor_router(router), ZU_Status_SUCCESS);
}

TEST_F(StartupTest, AFailedRouterCreationLeavesNoDatabaseBehind) {
  // A registration message of 4 bytes cannot hold one entry: the router is
  // refused, and the database made for it goes again (the object leak check
  // after the test would see it otherwise).
  Database database("[ROUTER_CONFIG]\nBUFFER_SIZE = 4\n");
  // The reader accepts a size of 4 without complaint; the refusal comes only when the router is
  // created from the record.
  ASSERT_EQ(configure_router_params(database.get()), 0);
  EXPECT_EQ(initialize_qor_router(), nullptr);
  // The failed router must not be left behind as the default one.
  EXPECT_EQ(ZU_Router_Get_Default(), nullptr);
}

// ---- protocol stacks -----------------------------------------------------------------

class StartupStacksTest : public StartupTest {
 protected:
  void SetUp() override {
    // The base class resets the records, so it has to run before the router section is read, or
    // the setting would be undone.
    StartupTest::SetUp();
    Database database("[ROUTER_CONFIG]\nENABLE_REGISTRATION_MESSAGES = 0\n");
    ASSERT_EQ(configure_router_params(database.get()), 0);
    router_ = initialize_qor_router();
    ASSERT_NE(router_, nullptr);
    for (auto &stack : stacks_) stack = std::make_unique<TestStack>(router_, capture_);
  }
  void TearDown() override {
    // The stacks were made on the router, so they go first and the router after them.
    for (auto &stack : stacks_) stack.reset();
    // router_ stays null when SetUp stopped at a failed creation, and there is then nothing to
    // shut down.
    if (router_ != nullptr) {
      EXPECT_EQ(shutdown_qor_router(router_), ZU_Status_SUCCESS);
    }
    StartupTest::TearDown();
  }
  ZU_Router_Protocol_Type top(size_t i) const { return stacks_[i]->top(); }
  // A layer that was deleted: the router refuses it (its handle reads as dead).
  ZU_Router_Protocol_Type deleted_layer() {
    zu_router_protocol_configuration_structure configuration{router_, "GONE", 0, 0};
    ZU_Status status = 99;
    ZU_Router_Protocol_Type layer =
        ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &configuration, &status);
    EXPECT_NE(layer, nullptr);
    // The layer is deleted at once and its dead handle returned on purpose. It may only be passed
    // to calls that check whether a handle is live.
    EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
    return layer;
  }
  // The bridge rules from source to destination that pass label 5 of domain 3.
  uint32_t bridged(ZU_Router_Protocol_Type source, ZU_Router_Protocol_Type destination,
                   uint32_t label = 5, uint32_t domain = 3) const {
    // isLabelBridged takes the destination before the source, the reverse of this helper's order.
    // Swapping the two here would turn each direction check around.
    return isLabelBridged(router_, destination, source, label, domain, 0);
  }

  ZU_Router_Type router_ = nullptr;
  Capture capture_;
  // Pointers, because the stacks can be made only once SetUp has a router and have to be destroyed
  // in TearDown before it. Being declared after capture_, they would also be destroyed before it.
  std::unique_ptr<TestStack> stacks_[3];
};

TEST_F(StartupStacksTest, RegisterSkipsNullEntriesAndDeregisterUndoesIt) {
  // The null entry is in the middle, so the third entry shows that a null is skipped and does not
  // end the list. top(2) is left out of the list and has to stay disabled.
  const ZU_Router_Protocol_Type list[] = {top(0), nullptr, top(1)};
  const uint32_t arguments[] = {0, 0, 0};
  ASSERT_EQ(register_qor_router_protocols(router_, list, arguments, 3), 0);
  EXPECT_NE(ZU_Router_Protocol_Enabled(top(0)), 0u);
  EXPECT_NE(ZU_Router_Protocol_Enabled(top(1)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top(2)), 0u);

  // The same list works for the way back; the null entry is skipped here too, and the count of 3
  // includes it.
  ASSERT_EQ(deregister_qor_router_protocols(router_, list, 3), 0);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top(0)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top(1)), 0u);
}

TEST_F(StartupStacksTest, BulkCallsRefuseMissingArraysAndEmptyCounts) {
  const ZU_Router_Protocol_Type list[] = {top(0)};
  const uint32_t arguments[] = {0};
  // Each call has one thing wrong and the rest valid, so each -1 belongs to one missing array or
  // empty count.
  EXPECT_EQ(register_qor_router_protocols(router_, nullptr, arguments, 1), -1);
  EXPECT_EQ(register_qor_router_protocols(router_, list, nullptr, 1), -1);
  EXPECT_EQ(register_qor_router_protocols(router_, list, arguments, 0), -1);
  // None of the refused calls may have enabled the stack that their list names.
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top(0)), 0u);
  EXPECT_EQ(deregister_qor_router_protocols(router_, nullptr, 1), -1);
  EXPECT_EQ(deregister_qor_router_protocols(router_, list, 0), -1);
  EXPECT_EQ(bridge_qor_router_protocols(router_, nullptr, 2), -1);
}

TEST_F(StartupStacksTest, RegisterStopsAtTheFirstRefusalAndKeepsTheStacksBefore) {
  // The dead layer stands between two good ones, which shows what happens both before and after
  // the refusal.
  const ZU_Router_Protocol_Type list[] = {top(0), deleted_layer(), top(1)};
  const uint32_t arguments[] = {0, 0, 0};
  EXPECT_EQ(register_qor_router_protocols(router_, list, arguments, 3), -1);
  EXPECT_NE(ZU_Router_Protocol_Enabled(top(0)), 0u) << "registered before the refusal";
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top(1)), 0u) << "never reached";

  // Deregistering stops at the same layer.
  EXPECT_EQ(deregister_qor_router_protocols(router_, list, 3), -1);
  // The first stack was deregistered before the call stopped, so -1 can mean a job done in part,
  // just as it does for registering.
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top(0)), 0u);
}

TEST_F(StartupStacksTest, BridgingThreeStacksAddsARuleForEachOrderedPair) {
  const ZU_Router_Protocol_Type list[] = {top(0), top(1), top(2)};
  ASSERT_EQ(bridge_qor_router_protocols(router_, list, 3), 0);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      SCOPED_TRACE(testing::Message() << i << " to " << j);
      // Three stacks give 3 x 2 = 6 ordered pairs. Exactly one rule is expected for each, so none
      // is added twice, and no stack is bridged to itself.
      EXPECT_EQ(bridged(top(i), top(j)), i == j ? 0u : 1u);
      // Every label of every domain.
      if (i != j) {
        EXPECT_EQ(bridged(top(i), top(j), 0xFFFFFFFEu, 65535), 1u);
      }
    }
  }
}

TEST_F(StartupStacksTest, BridgingOneStackIsRefusedAndAddsNothing) {
  const ZU_Router_Protocol_Type list[] = {top(0), top(1)};
  // The list holds two stacks but the count says 1, and the count decides. One stack forms no
  // pair, which is an error and not an empty success.
  EXPECT_EQ(bridge_qor_router_protocols(router_, list, 1), -1);
  EXPECT_EQ(bridged(top(0), top(1)), 0u);
  EXPECT_EQ(bridged(top(1), top(0)), 0u);
}

TEST_F(StartupStacksTest, BridgingSkipsNullEntries) {
  const ZU_Router_Protocol_Type list[] = {top(0), nullptr, top(2)};
  // The count includes the null entry. The two stacks left form one pair, bridged in both
  // directions.
  ASSERT_EQ(bridge_qor_router_protocols(router_, list, 3), 0);
  EXPECT_EQ(bridged(top(0), top(2)), 1u);
  EXPECT_EQ(bridged(top(2), top(0)), 1u);
  EXPECT_EQ(bridged(top(0), top(1)), 0u);
  EXPECT_EQ(bridged(top(1), top(2)), 0u);
}

TEST_F(StartupStacksTest, BridgingStopsAtTheFirstRefusalAndKeepsTheRulesBefore) {
  const ZU_Router_Protocol_Type list[] = {top(0), top(1), deleted_layer()};
  EXPECT_EQ(bridge_qor_router_protocols(router_, list, 3), -1);
  // The pairs are taken source by source: 0 to 1 is added, 0 to 2 meets the dead layer and is
  // refused, and 1 to 0 would have come only after that. A failed call can therefore leave a
  // bridge that works in one direction.
  EXPECT_EQ(bridged(top(0), top(1)), 1u) << "the pair before the refusal";
  EXPECT_EQ(bridged(top(1), top(0)), 0u) << "never reached";
  EXPECT_EQ(bridge_qor_router_protocols(nullptr, list, 2), -1);
}

#if !QOR_OLDER_EDITION
TEST_F(StartupStacksTest, BridgingWithRangesPassesOnlyThoseLabelsAndDomains) {
  const ZU_Router_Protocol_Type list[] = {top(0), top(1)};
  // Labels 10 to 20 and domains 3 to 4, with both ends included: label 10 in domain 3 and label 20
  // in domain 4 pass. Label 21 fails on the label alone, and label 15 in domain 5 on the domain
  // alone.
  ASSERT_EQ(bridge_qor_router_protocols_specify_everything(router_, list, 2, 0, 10, 20, 3, 4, 0),
            0);
  EXPECT_EQ(bridged(top(0), top(1), 10, 3), 1u);
  EXPECT_EQ(bridged(top(1), top(0), 20, 4), 1u);
  EXPECT_EQ(bridged(top(0), top(1), 21, 3), 0u);
  EXPECT_EQ(bridged(top(0), top(1), 15, 5), 0u);
  // Giving ranges does not change the rule that at least two stacks are needed.
  EXPECT_EQ(bridge_qor_router_protocols_specify_everything(router_, list, 1, 0, 0, 1, 0, 1, 0),
            -1);
}
#endif

#if !QOR_OLDER_EDITION
// ---- start barrier over the records ----------------------------------------------------

TEST_F(StartupTest, TheBarrierIsMadeFromTheSyncSectionAndPassesAOneNodeStart) {
  // With NUM_NODES = 1 the barrier waits for no other node, so the test can pass it with a single
  // router.
  Database database(
      "[ROUTER_CONFIG]\nNODE_ID = 3\n"
      "[SYNC_CONFIG]\nNUM_NODES = 1\nLABEL = 777\nINTERVAL = 10\nTHREAD_NAME = Barrier\n");
  ASSERT_EQ(configure_router_params(database.get()), 0);
  ASSERT_EQ(configure_sync_params(database.get()), 0);
  // This test does not stop the clock handler itself; TearDown finds it still there and shuts the
  // library down.
  ASSERT_EQ(ZU_Initialization_Configure(0, 0, 0, 1000), ZU_Status_SUCCESS);
  ZU_Router_Type router = initialize_qor_router();
  ASSERT_NE(router, nullptr);

  EXPECT_EQ(wait_qor_sync(), ZU_Status_INVALID_HANDLE) << "before initialize_qor_sync";
  ASSERT_EQ(initialize_qor_sync(router, 1), ZU_Status_SUCCESS);
  // The router does not come from the section: initialize_qor_sync stores its argument in the
  // record next to the values that were read.
  EXPECT_EQ(qor_internal::synchronization_startup_configuration().router, router);
  EXPECT_EQ(wait_qor_sync(), ZU_Status_SUCCESS);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_SUCCESS);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_INVALID_HANDLE) << "the handle was forgotten";

  // The router goes down last, after the barrier that was made on it.
  EXPECT_EQ(shutdown_qor_router(router), ZU_Status_SUCCESS);
}
#endif

}  // namespace
