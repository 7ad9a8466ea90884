// Synchronization objects: argument checks, the counting and readiness
// cycles on one router and across routers joined by linked media, the node
// table (a third node ignored, a second report replacing the first, reports
// of another size or from before the cycle dropped), the exact number of
// final reports, deletion with waiters inside, deletion in the released
// phase, sharing by name and the start-up barrier.
//
// Report periods come from a fake-clocked system clock handler that the tests
// step, so every period is one explicit tick; the service threads and the
// linked media run on their own threads, so each step waits for the object's
// progress counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "qor/zu_environment.h"
#include "qor/zu_object.h"
#include "qor/zu_synchronization.h"
#include "router/synchronization_internal.hpp"
#include "router_fixture.hpp"
#include "tests/router/message_test_ciphers.hpp"

namespace {

using namespace router_test;
using qor_internal::SynchronizationSnapshot;
using time_test::FakeClock;

constexpr uint32_t kLabel = 273;
constexpr uint32_t kDomain = 5;
constexpr uint32_t kInterval = 100;  // ms

zu_synchronization_configuration_structure configuration(ZU_Router_Type router,
                                                         uint32_t nodes = 4,
                                                         uint32_t final_reports = 2) {
  zu_synchronization_configuration_structure record{};
  record.NUM_NODES = nodes;
  record.NUM_FINAL_PACKETS_SENT = final_reports;
  record.LABEL = kLabel;
  record.DOMAIN = kDomain;
  record.router = router;
  record.INTERVAL = kInterval;
  record.SYNC_THREAD = {"SyncThread", 0, time_test::kNormalPriority, 0};
  return record;
}

SynchronizationSnapshot snapshot(ZU_Synchronization_Type sync) {
  SynchronizationSnapshot state;
  EXPECT_TRUE(qor_internal::synchronization_snapshot(sync, &state));
  return state;
}

// An object deleted at the end of the scope (unless the test did).
class Sync {
 public:
  Sync(const zu_synchronization_configuration_structure &record, const char *name = nullptr) {
    ZU_Status status = 99;
    handle_ = ZU_Synchronization_Create_Dynamic(name, 0, &record, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_NE(handle_, nullptr);
  }
  ~Sync() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Synchronization_Delete(handle_), ZU_Status_SUCCESS);
    }
  }
  Sync(const Sync &) = delete;
  Sync &operator=(const Sync &) = delete;
  operator ZU_Synchronization_Type() const { return handle_; }
  ZU_Status remove() {
    const ZU_Status status = ZU_Synchronization_Delete(handle_);
    handle_ = nullptr;
    return status;
  }

 private:
  ZU_Synchronization_Type handle_ = nullptr;
};

// A thread inside ZU_Synchronization_Wait; its result once it returned.
class Waiter {
 public:
  Waiter(ZU_Synchronization_Type sync, uint32_t timeout_ms = QOR_WAIT_FOREVER)
      : thread_([this, sync, timeout_ms] {
          result_.store(ZU_Synchronization_Wait(sync, timeout_ms));
        }) {}
  ~Waiter() { join(); }
  ZU_Status result() const { return result_.load(); }
  bool returned() const { return result_.load() != kPending; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr ZU_Status kPending = 0xFFFFFFFFu;
  std::atomic<ZU_Status> result_{kPending};
  std::thread thread_;
};

// Reports that reached an endpoint registered for the label: (source, value).
struct Report {
  uint32_t source;
  uint32_t value;
};
std::vector<Report> drain_reports(ZU_Endpoint_Type observer) {
  std::vector<Report> reports;
  for (;;) {
    const Received got = receive(observer, 0);
    if (got.status != ZU_Status_SUCCESS) break;
    EXPECT_EQ(got.label, kLabel);
    EXPECT_EQ(got.data.size(), 4u);
    uint32_t value = 0;
    if (got.data.size() == 4) std::memcpy(&value, got.data.data(), 4);
    reports.push_back({got.source_node, value});
  }
  return reports;
}

// A router with linked stacks to other routers; every stack carries the
// report label (as a peer's registration would have asked).
struct Node {
  explicit Node(uint16_t id) : router(router_configuration(id)) {}
  void link(qor_test::LinkedMedium &medium, int side) {
    stacks.push_back(std::make_unique<TestStack>(router, medium, side));
    EXPECT_EQ(stacks.back()->register_with(router), ZU_Status_SUCCESS);
    stacks.back()->want(router.database(), kLabel, kDomain);
  }
  TestRouter router;
  std::vector<std::unique_ptr<TestStack>> stacks;
};

// A peer that sends forged reports of any value and size from its router.
class Peer {
 public:
  explicit Peer(ZU_Router_Type router) : endpoint_(router, nullptr, kDomain) {}
  void report(uint32_t value) { send_bytes(&value, sizeof value); }
  void send_bytes(const void *data, size_t size) {
    std::vector<uint8_t> bytes(static_cast<const uint8_t *>(data),
                               static_cast<const uint8_t *>(data) + size);
    message_.fill(kLabel, kDomain, bytes);
    ASSERT_EQ(send(endpoint_, message_), ZU_Status_SUCCESS);
  }

 private:
  TestEndpoint endpoint_;
  TestMessage message_{64};
};

class SynchronizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
  }
  void TearDown() override {
    time_test::stop_fake_system_clock(handler_);
  }

  // One report period for every object; returns when each service thread
  // has handled it.
  void period(const std::vector<ZU_Synchronization_Type> &syncs) {
    std::vector<uint64_t> before;
    for (ZU_Synchronization_Type sync : syncs) before.push_back(snapshot(sync).periods);
    ASSERT_EQ(clock_.advance_ms(kInterval), ZU_Status_SUCCESS);
    size_t i = 0;
    for (ZU_Synchronization_Type sync : syncs) {
      const uint64_t seen = before[i++];
      if (!eventually([&] { return snapshot(sync).periods > seen; })) {
        const SynchronizationSnapshot state = snapshot(sync);
        FAIL() << "period " << seen + 1 << " was not handled: started " << state.started
               << " released " << state.released << " reports sent " << state.reports_sent
               << " batches " << state.report_batches;
      }
    }
  }

  // Periods until every object is idle again (its released phase over), so
  // that deleting it does not wait for the phase. Nodes may be released a
  // period apart; one whose phase is over gets no more periods.
  void finish(const std::vector<ZU_Synchronization_Type> &syncs) {
    for (int i = 0; i < 10; ++i) {
      std::vector<ZU_Synchronization_Type> busy;
      for (ZU_Synchronization_Type sync : syncs) {
        const SynchronizationSnapshot state = snapshot(sync);
        if (state.started || state.released) busy.push_back(sync);
      }
      if (busy.empty()) return;
      period(busy);
    }
    ADD_FAILURE() << "the cycle did not end";
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
};

// ---- creation and arguments ------------------------------------------------------

TEST_F(SynchronizationTest, CreationRefusesBadArguments) {
  TestRouter router;
  const zu_synchronization_configuration_structure record = configuration(router);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Synchronization_Create_Dynamic(nullptr, 3, &record, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);

  // A node table that cannot be sized.
  zu_synchronization_configuration_structure huge = record;
  huge.NUM_NODES = 0xFFFFFFFFu;
  status = 99;
  EXPECT_EQ(ZU_Synchronization_Create_Dynamic(nullptr, 0, &huge, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);

  // A domain the endpoint refuses: the endpoint's status, nothing left.
  zu_synchronization_configuration_structure far = record;
  far.DOMAIN = 0x10000;
  status = 99;
  EXPECT_EQ(ZU_Synchronization_Create_Dynamic(nullptr, 0, &far, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
}

TEST_F(SynchronizationTest, CreationNeedsTheSystemClockHandler) {
  TestRouter router;
  ASSERT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
  handler_ = nullptr;
  const zu_synchronization_configuration_structure record = configuration(router);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Synchronization_Create_Dynamic("SYNC_NO_CLOCK", 0, &record, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
  // The test main checks that the pend, the mutex and the name are gone.
}

TEST_F(SynchronizationTest, WithoutConfigurationOneNodeIsRecorded) {
  TestRouter router;  // the default router
  ZU_Status status = 99;
  ZU_Synchronization_Type sync = ZU_Synchronization_Create_Dynamic("", 0, nullptr, 0, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(ZU_Synchronization_Start(sync, 0, 1, 2), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Synchronization_Start(sync, 0, 1, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Synchronization_Delete(sync), ZU_Status_SUCCESS);
}

TEST_F(SynchronizationTest, StartChecksItsArguments) {
  TestRouter router;
  Sync sync(configuration(router, 3));
  struct Case {
    uint32_t mode, count, expected;
    ZU_Status status;
  };
  const Case cases[] = {
      {2, 1, 1, ZU_Status_INVALID_PARAMETER},  // no such mode
      {1, 1, 0, ZU_Status_INVALID_PARAMETER},  // nobody to wait for
      {0, 1, 0, ZU_Status_INVALID_PARAMETER},  // would never be released
      {0, 1, 4, ZU_Status_INVALID_PARAMETER},  // more than the table holds
      {1, 1, 3, ZU_Status_SUCCESS},
      {0, 1, 1, ZU_Status_BUSY},  // a cycle is in progress
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ZU_Synchronization_Start(sync, c.mode, c.count, c.expected), c.status)
        << c.mode << " " << c.count << " " << c.expected;
  }
}

TEST_F(SynchronizationTest, BadHandlesAndWaitBeforeStart) {
  TestRouter router;
  EXPECT_EQ(ZU_Synchronization_Start(nullptr, 0, 1, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Synchronization_Wait(nullptr, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Synchronization_Delete(nullptr), ZU_Status_INVALID_HANDLE);

  Sync sync(configuration(router));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Synchronization_Wait(sync, QOR_WAIT_FOREVER), ZU_Status_NOT_ALLOWED);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(snapshot(sync).waiters, 0u);

  ZU_Synchronization_Type gone = nullptr;
  {
    Sync other(configuration(router));
    gone = other;
  }
  EXPECT_EQ(ZU_Synchronization_Start(gone, 0, 1, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Synchronization_Wait(gone, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Synchronization_Delete(gone), ZU_Status_INVALID_HANDLE);
}

TEST_F(SynchronizationTest, NamedObjectsAreShared) {
  TestRouter router;
  Sync first(configuration(router), "SYNC_SHARED");
  ZU_Status status = 99;
  const zu_synchronization_configuration_structure other = configuration(router, 1, 7);
  ZU_Synchronization_Type second =
      ZU_Synchronization_Create_Dynamic("SYNC_SHARED", 0, &other, 0, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(second, static_cast<ZU_Synchronization_Type>(first));
  EXPECT_EQ(ZU_Synchronization_Delete(second), ZU_Status_STILL_REFERENCED);
  // Unchanged by the second create (4 nodes, not 1) and still working.
  EXPECT_EQ(ZU_Synchronization_Start(first, 0, 1, 4), ZU_Status_SUCCESS);
}

// ---- cycles on one node ----------------------------------------------------------

TEST_F(SynchronizationTest, CountingCycleOnOneNode) {
  TestRouter router;
  TestEndpoint observer(router, nullptr, kDomain);
  ASSERT_EQ(ZU_Endpoint_Register(observer, kLabel, nullptr), ZU_Status_SUCCESS);
  Sync sync(configuration(router));
  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 1, 1), ZU_Status_SUCCESS);

  // The arrival that makes the local arrivals equal the count passes at once.
  EXPECT_EQ(ZU_Synchronization_Wait(sync, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
  // A second one waits for the release.
  Waiter second(sync);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 1; }));
  EXPECT_EQ(ZU_Synchronization_Wait(sync, 20), ZU_Status_TIMEOUT);
  EXPECT_FALSE(second.returned());

  period({sync});  // the report: two arrivals, at least the count
  second.join();
  EXPECT_EQ(second.result(), ZU_Status_SUCCESS);
  const SynchronizationSnapshot state = snapshot(sync);
  EXPECT_TRUE(state.released);
  EXPECT_EQ(state.recorded, 1u);
  // Later arrivals of the released cycle pass at once.
  EXPECT_EQ(ZU_Synchronization_Wait(sync, 0), ZU_Status_SUCCESS);

  const std::vector<Report> reports = drain_reports(observer);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, 7u);  // the router's node number
  EXPECT_EQ(reports[0].value, 3u);  // the timed-out arrival counts too
  finish({sync});
}

TEST_F(SynchronizationTest, ExactlyTheFinalReportsFollowTheRelease) {
  for (uint32_t final_reports : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(final_reports);
    TestRouter router;
    TestEndpoint observer(router, nullptr, kDomain);
    ASSERT_EQ(ZU_Endpoint_Register(observer, kLabel, nullptr), ZU_Status_SUCCESS);
    Sync sync(configuration(router, 2, final_reports));
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(cycle);
      ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 1, 1), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Synchronization_Wait(sync, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
      period({sync});
      ASSERT_TRUE(eventually([&] { return snapshot(sync).released; }));
      ASSERT_EQ(drain_reports(observer).size(), 1u);  // the one that released it

      for (uint32_t step = 1; step <= final_reports + 3; ++step) {
        period({sync});
        const SynchronizationSnapshot state = snapshot(sync);
        EXPECT_EQ(drain_reports(observer).size(), step <= final_reports ? 1u : 0u) << step;
        EXPECT_EQ(state.started, step < final_reports) << step;
        EXPECT_EQ(state.released, step <= final_reports) << step;
        if (step == final_reports + 1) {
          // The timer is stopped: the next ticks reach no period.
          for (int i = 0; i < 3; ++i) ASSERT_EQ(clock_.advance_ms(kInterval), ZU_Status_SUCCESS);
          break;
        }
      }
    }
  }
}

TEST_F(SynchronizationTest, ReadinessNeedsTheCountOfLocalArrivals) {
  TestRouter router;
  Sync sync(configuration(router));
  ASSERT_EQ(ZU_Synchronization_Start(sync, 1, 2, 1), ZU_Status_SUCCESS);
  Waiter first(sync);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 1; }));
  period({sync});  // reports 0: one of two arrivals
  ASSERT_TRUE(eventually([&] { return snapshot(sync).recorded == 1; }));
  EXPECT_EQ(snapshot(sync).sum, 0u);
  EXPECT_FALSE(first.returned());

  Waiter second(sync);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 2; }));
  // A third arrival beyond the count keeps the node ready.
  Waiter third(sync);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 3; }));
  period({sync});
  for (Waiter *waiter : {&first, &second, &third}) {
    waiter->join();
    EXPECT_EQ(waiter->result(), ZU_Status_SUCCESS);
  }
  finish({sync});
}

TEST_F(SynchronizationTest, DeleteWithWaitersInsideIsRefused) {
  TestRouter router;
  Sync sync(configuration(router, 4, 1));
  ASSERT_EQ(ZU_Synchronization_Start(sync, 1, 2, 1), ZU_Status_SUCCESS);
  Waiter first(sync), second(sync);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 2; }));
  EXPECT_EQ(ZU_Synchronization_Delete(sync), ZU_Status_BUSY);
  const SynchronizationSnapshot state = snapshot(sync);
  EXPECT_TRUE(state.started);
  EXPECT_EQ(state.arrivals, 2u);
  EXPECT_FALSE(first.returned());
  EXPECT_FALSE(second.returned());

  period({sync});  // ready: released
  first.join();
  second.join();
  EXPECT_EQ(first.result(), ZU_Status_SUCCESS);
  EXPECT_EQ(second.result(), ZU_Status_SUCCESS);
  period({sync});  // the final report; the cycle ends
  period({sync});  // the timer stops
  EXPECT_FALSE(snapshot(sync).released);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sync.remove(), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

TEST_F(SynchronizationTest, DeleteWithATimedOutWaiterGoneSucceeds) {
  TestRouter router;
  Sync sync(configuration(router));
  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 5, 1), ZU_Status_SUCCESS);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Synchronization_Wait(sync, 30), ZU_Status_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(25));
  const SynchronizationSnapshot state = snapshot(sync);
  EXPECT_EQ(state.waiters, 0u);
  EXPECT_EQ(state.arrivals, 1u);  // the arrival still counts
  // A cycle without waiters inside, before its release: the stop is at once.
  EXPECT_EQ(sync.remove(), ZU_Status_SUCCESS);
}

// ---- deletion in the released phase ----------------------------------------------

TEST_F(SynchronizationTest, DeleteInTheReleasedPhaseSendsTheFinalReportsFirst) {
  TestRouter router;
  TestEndpoint observer(router, nullptr, kDomain, 64);
  ASSERT_EQ(ZU_Endpoint_Register(observer, kLabel, nullptr), ZU_Status_SUCCESS);
  Sync sync(configuration(router, 2, 2));
  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 1, 1), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Synchronization_Wait(sync, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
  period({sync});
  ASSERT_TRUE(eventually([&] { return snapshot(sync).released; }));

  // The clock runs while the delete waits for the phase to end.
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking.load()) {
      EXPECT_EQ(clock_.advance_ms(kInterval), ZU_Status_SUCCESS);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const ZU_Status deleted = sync.remove();
  ticking.store(false);
  ticker.join();
  EXPECT_EQ(deleted, ZU_Status_SUCCESS);
  EXPECT_EQ(drain_reports(observer).size(), 3u);  // the release's report and two final ones
}

TEST_F(SynchronizationTest, DeleteInTheReleasedPhaseWithAStoppedClockEndsAfterTheGrace) {
  TestRouter router;
  TestEndpoint observer(router, nullptr, kDomain);
  ASSERT_EQ(ZU_Endpoint_Register(observer, kLabel, nullptr), ZU_Status_SUCCESS);
  Sync sync(configuration(router, 2, 2));
  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 1, 1), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Synchronization_Wait(sync, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
  period({sync});
  ASSERT_TRUE(eventually([&] { return snapshot(sync).released; }));
  // No tick ever comes: the phase would never end. The thread is told to end
  // after the grace, joined, and only then is anything freed (AddressSanitizer
  // and ThreadSanitizer watch the thread's last steps).
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sync.remove(), ZU_Status_SUCCESS);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(drain_reports(observer).size(), 1u);
}

// ---- several nodes ---------------------------------------------------------------

TEST_F(SynchronizationTest, ReadinessAcrossTwoRouters) {
  qor_test::LinkedMedium medium(qor_test::LinkMode::kHeaderAndData);
  Node left(1), right(2);
  left.link(medium, 0);
  right.link(medium, 1);
  Sync sync_a(configuration(left.router)), sync_b(configuration(right.router));
  ZU_Synchronization_Type a = sync_a, b = sync_b;
  ASSERT_EQ(ZU_Synchronization_Start(a, 1, 1, 2), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Synchronization_Start(b, 1, 1, 2), ZU_Status_SUCCESS);

  Waiter at_a(a);
  ASSERT_TRUE(eventually([&] { return snapshot(a).waiters == 1; }));
  period({a, b});
  // Both nodes recorded at both ends: A ready, B not; nobody released.
  for (ZU_Synchronization_Type sync : {a, b}) {
    ASSERT_TRUE(eventually([&] { return snapshot(sync).recorded == 2; }));
    const SynchronizationSnapshot state = snapshot(sync);
    EXPECT_EQ(state.sum, 1u);
    EXPECT_FALSE(state.released);
  }
  uint32_t value = 99;
  ASSERT_TRUE(qor_internal::synchronization_node_value(b, 1, &value));
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(qor_internal::synchronization_node_value(b, 2, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(at_a.returned());

  Waiter at_b(b);
  ASSERT_TRUE(eventually([&] { return snapshot(b).waiters == 1; }));
  period({a, b});
  at_a.join();
  at_b.join();
  EXPECT_EQ(at_a.result(), ZU_Status_SUCCESS);
  EXPECT_EQ(at_b.result(), ZU_Status_SUCCESS);
  finish({a, b});
}

TEST_F(SynchronizationTest, CountingAcrossTwoRouters) {
  qor_test::LinkedMedium medium(qor_test::LinkMode::kHeaderAndData);
  Node left(1), right(2);
  left.link(medium, 0);
  right.link(medium, 1);
  Sync sync_a(configuration(left.router)), sync_b(configuration(right.router));
  ZU_Synchronization_Type a = sync_a, b = sync_b;
  // Three arrivals in all: two on the left, one on the right.
  ASSERT_EQ(ZU_Synchronization_Start(a, 0, 3, 2), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Synchronization_Start(b, 0, 3, 2), ZU_Status_SUCCESS);
  Waiter a1(a), a2(a);
  ASSERT_TRUE(eventually([&] { return snapshot(a).waiters == 2; }));
  period({a, b});
  for (ZU_Synchronization_Type sync : {a, b}) {
    ASSERT_TRUE(eventually([&] { return snapshot(sync).recorded == 2; }));
    EXPECT_EQ(snapshot(sync).sum, 2u);
    EXPECT_FALSE(snapshot(sync).released);
  }
  Waiter b1(b);
  ASSERT_TRUE(eventually([&] { return snapshot(b).waiters == 1; }));
  period({a, b});
  for (Waiter *waiter : {&a1, &a2, &b1}) {
    waiter->join();
    EXPECT_EQ(waiter->result(), ZU_Status_SUCCESS);
  }
  finish({a, b});
}

// Node 1 runs the object; nodes 2 and 3 are peers that send forged reports.
class ThreeNodes : public SynchronizationTest {
 protected:
  void SetUp() override {
    SynchronizationTest::SetUp();
    local_ = std::make_unique<Node>(1);
    second_ = std::make_unique<Node>(2);
    third_ = std::make_unique<Node>(3);
    local_->link(to_second_, 0);
    second_->link(to_second_, 1);
    local_->link(to_third_, 0);
    third_->link(to_third_, 1);
  }
  void TearDown() override {
    local_.reset();
    second_.reset();
    third_.reset();
    SynchronizationTest::TearDown();
  }
  // Waits until the object has handled `batches` more report batches.
  void settle(ZU_Synchronization_Type sync, uint64_t before, uint32_t recorded) {
    ASSERT_TRUE(eventually([&] {
      const SynchronizationSnapshot state = snapshot(sync);
      return state.report_batches > before && state.recorded == recorded;
    }));
  }

  qor_test::LinkedMedium to_second_{qor_test::LinkMode::kHeaderAndData};
  qor_test::LinkedMedium to_third_{qor_test::LinkMode::kHeaderAndData};
  std::unique_ptr<Node> local_, second_, third_;
};

TEST_F(ThreeNodes, AThirdNodeIsIgnoredAndASecondReportReplacesTheFirst) {
  Sync sync(configuration(local_->router));
  Peer second(second_->router), third(third_->router);
  ASSERT_EQ(ZU_Synchronization_Start(sync, 1, 1, 2), ZU_Status_SUCCESS);

  uint64_t batches = snapshot(sync).report_batches;
  second.report(0);
  settle(sync, batches, 1);
  batches = snapshot(sync).report_batches;
  third.report(1);
  settle(sync, batches, 2);
  EXPECT_EQ(snapshot(sync).sum, 1u);

  // The local node becomes ready, but its own report is a third node's.
  Waiter waiter(sync);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 1; }));
  batches = snapshot(sync).report_batches;
  period({sync});
  settle(sync, batches, 2);
  EXPECT_FALSE(qor_internal::synchronization_node_value(sync, 1, nullptr));
  EXPECT_EQ(snapshot(sync).sum, 1u);
  EXPECT_FALSE(snapshot(sync).released);
  EXPECT_FALSE(waiter.returned());

  // Node 2 now ready: its value is replaced, not appended.
  second.report(1);
  waiter.join();
  EXPECT_EQ(waiter.result(), ZU_Status_SUCCESS);
  uint32_t value = 99;
  ASSERT_TRUE(qor_internal::synchronization_node_value(sync, 2, &value));
  EXPECT_EQ(value, 1u);
  const SynchronizationSnapshot state = snapshot(sync);
  EXPECT_EQ(state.recorded, 2u);
  EXPECT_EQ(state.sum, 2u);
  EXPECT_TRUE(state.released);
  finish({sync});
}

TEST_F(ThreeNodes, ReportsOfAnotherSizeAndFromBeforeTheCycleAreDropped) {
  Sync sync(configuration(local_->router, 4, 0));
  Peer second(second_->router), third(third_->router);

  // Idle: a peer's report is taken and dropped.
  uint64_t batches = snapshot(sync).report_batches;
  second.report(7);
  settle(sync, batches, 0);

  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 10, 2), ZU_Status_SUCCESS);
  EXPECT_EQ(snapshot(sync).recorded, 0u);
  const uint16_t short_report = 9;
  batches = snapshot(sync).report_batches;
  second.send_bytes(&short_report, sizeof short_report);
  settle(sync, batches, 0);
  // Longer than a report: the endpoint does not queue it, so it is only
  // seen not to count once a good report has been taken after it.
  const uint64_t long_report = 9;
  second.send_bytes(&long_report, sizeof long_report);
  batches = snapshot(sync).report_batches;
  third.report(0xFFFFFFFFu);
  settle(sync, batches, 1);
  // Huge peer values are summed without wrapping.
  batches = snapshot(sync).report_batches;
  second.report(0xFFFFFFFFu);
  settle(sync, batches, 2);
  EXPECT_EQ(snapshot(sync).sum, 2ull * 0xFFFFFFFFu);
  EXPECT_TRUE(snapshot(sync).released);
  period({sync});  // no final reports: the cycle ends
  EXPECT_FALSE(snapshot(sync).started);
}

// A cipher whose ciphertext is as long as the clear data: a sealed report
// fits the object's queue, but its report message (no key) cannot read it.
ZU_Status same_size_encrypt(ZU_Encryptor_Type, const uint8_t *in, uint32_t n, uint8_t *out,
                            uint32_t out_size, uint32_t *out_length) {
  *out_length = n;
  if (in == nullptr && out == nullptr) return ZU_Status_SUCCESS;
  if (n > out_size) return ZU_Status_TOO_BIG;
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ 0x5A);
  return ZU_Status_SUCCESS;
}

// A peer's report sealed with a key this node does not hold crosses the
// link as ciphertext of the report's size: it is queued, but the object's
// report message cannot read it.
TEST_F(ThreeNodes, AnUnreadableReportDoesNotHoldBackTheOnesBehindIt) {
  encryptor_algorithm_configuration_structure table = message_test::base_table();
  table.execute[OPERATION_ENCRYPT][SEQUENCE_SINGLE] = &same_size_encrypt;
  message_test::ScopedEncryptor key(table);
  Sync sync(configuration(local_->router, 4, 0));
  TestEndpoint sender(second_->router, nullptr, kDomain);
  TestMessage sealed(64, key.get(), nullptr, ZU_Message_Option_ENCRYPT);
  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 2, 2), ZU_Status_SUCCESS);

  const uint32_t value = 2;  // enough for the count
  const std::vector<uint8_t> report(reinterpret_cast<const uint8_t *>(&value),
                                    reinterpret_cast<const uint8_t *>(&value) + sizeof value);
  const uint64_t batches = snapshot(sync).report_batches;
  ASSERT_EQ(send(sender, sealed.fill(kLabel, kDomain, report)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).report_batches > batches; }));
  EXPECT_EQ(snapshot(sync).recorded, 0u);
  EXPECT_FALSE(snapshot(sync).released);

  // The same value in the clear from a third node is read and releases.
  Peer third(third_->router);
  third.report(value);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).released; }, std::chrono::seconds(10)));
  EXPECT_EQ(snapshot(sync).recorded, 1u);
  EXPECT_EQ(snapshot(sync).sum, 2u);
  finish({sync});
}

TEST_F(ThreeNodes, ANewCycleStartsWithAnEmptyTable) {
  Sync sync(configuration(local_->router, 4, 0));
  Peer second(second_->router);
  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 4, 2), ZU_Status_SUCCESS);
  uint64_t batches = snapshot(sync).report_batches;
  second.report(4);  // releases this cycle
  settle(sync, batches, 1);
  ASSERT_TRUE(snapshot(sync).released);
  period({sync});  // no final reports: the cycle ends and the timer stops
  ASSERT_FALSE(snapshot(sync).started);

  ASSERT_EQ(ZU_Synchronization_Start(sync, 0, 4, 2), ZU_Status_SUCCESS);
  const SynchronizationSnapshot state = snapshot(sync);
  EXPECT_EQ(state.recorded, 0u);
  EXPECT_EQ(state.sum, 0u);
  EXPECT_FALSE(state.released);
  EXPECT_EQ(ZU_Synchronization_Wait(sync, 20), ZU_Status_TIMEOUT);
}

#if !QOR_OLDER_EDITION
TEST_F(ThreeNodes, TheStartUpBarrierCountsEveryParticipatingNode) {
  zu_synchronization_configuration_structure &record =
      qor_internal::synchronization_startup_configuration();
  const zu_synchronization_configuration_structure saved = record;
  record.DOMAIN = kDomain;
  record.SYNC_THREAD.priority = time_test::kNormalPriority;
  // Two participants in all: one here, one on node 2.
  ASSERT_EQ(initialize_qor_sync(local_->router, 2), ZU_Status_SUCCESS);
  ZU_Status status = 99;
  ZU_Synchronization_Type sync = nullptr;
  ASSERT_EQ(name_server_Find("SYNC_OBJECT", ZU_Object_SYNCHRONIZATION,
                             reinterpret_cast<void **>(&sync), &status),
            ZU_Status_SUCCESS);
  std::thread waiter([] { EXPECT_EQ(wait_qor_sync(), ZU_Status_SUCCESS); });
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 1; }));

  // The peer's report is heard first; the local one must still count.
  Peer second(second_->router);
  uint64_t batches = snapshot(sync).report_batches;
  second.report(1);
  settle(sync, batches, 1);
  batches = snapshot(sync).report_batches;
  period({sync});
  settle(sync, batches, 2);
  waiter.join();
  EXPECT_EQ(snapshot(sync).sum, 2u);
  finish({sync});
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_SUCCESS);
  record = saved;
}
#endif

// ---- the start-up barrier --------------------------------------------------------

#if !QOR_OLDER_EDITION
TEST_F(SynchronizationTest, StartUpBarrierForgetsItsHandleOnShutdown) {
  TestRouter router;
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(wait_qor_sync(), ZU_Status_INVALID_HANDLE);

  zu_synchronization_configuration_structure &record =
      qor_internal::synchronization_startup_configuration();
  EXPECT_EQ(record.NUM_NODES, 30u);
  EXPECT_STREQ(record.SYNC_THREAD.name, "syncThread");
  EXPECT_EQ(record.SYNC_THREAD.stack_size, 1024u);

  ASSERT_EQ(initialize_qor_sync(router, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(record.router, router.get());
  EXPECT_EQ(wait_qor_sync(), ZU_Status_SUCCESS);  // the one arrival counted
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_SUCCESS);
  // The handle is gone with the object: no call reaches a reused block.
  EXPECT_EQ(wait_qor_sync(), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_INVALID_HANDLE);
  record.router = nullptr;
}

TEST_F(SynchronizationTest, EveryStartUpBarrierInitializeIsMatchedByAShutdown) {
  TestRouter router;
  ASSERT_EQ(initialize_qor_sync(router, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(wait_qor_sync(), ZU_Status_SUCCESS);
  // A second start-up attaches to the same object: one more reference.
  initialize_qor_sync(router, 1);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_SUCCESS);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_INVALID_HANDLE);
  ZU_Status status = 99;
  void *found = nullptr;
  EXPECT_NE(name_server_Find("SYNC_OBJECT", ZU_Object_SYNCHRONIZATION, &found, &status),
            ZU_Status_SUCCESS);
  qor_internal::synchronization_startup_configuration().router = nullptr;
}

TEST_F(SynchronizationTest, StartUpBarrierShutdownWithWaitersCanBeRetried) {
  TestRouter router;
  ASSERT_EQ(initialize_qor_sync(router, 2), ZU_Status_SUCCESS);
  std::thread waiter([] { EXPECT_EQ(wait_qor_sync(), ZU_Status_SUCCESS); });
  ZU_Status status = 99;
  ZU_Synchronization_Type sync = nullptr;
  ASSERT_EQ(name_server_Find("SYNC_OBJECT", ZU_Object_SYNCHRONIZATION,
                             reinterpret_cast<void **>(&sync), &status),
            ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return snapshot(sync).waiters == 1; }));
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_BUSY);
  EXPECT_EQ(wait_qor_sync(), ZU_Status_SUCCESS);  // the second arrival: the count
  period({sync});                                  // the report releases the first
  waiter.join();
  for (int i = 0; i < 3; ++i) period({sync});  // two final reports, then the stop
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_SUCCESS);
  EXPECT_EQ(shutdown_qor_sync(), ZU_Status_INVALID_HANDLE);
  qor_internal::synchronization_startup_configuration().router = nullptr;
}
#endif

}  // namespace
