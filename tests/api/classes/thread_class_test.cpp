// qorThread and CThread: bodies with their arguments, joins, restarts, a
// body that stops itself at once, and destruction while a body still runs,
// which must not return before the body's frames have unwound.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include "api/classes/classes_fixture.hpp"
#include "router/router_fixture.hpp"

namespace {

using router_test::eventually;
using classes_test::handle_of;
using classes_test::kNormalPriority;
using classes_test::name;

// What a body saw and did, owned by the test so that it outlives the body.
struct Trace {
  // Counted rather than flagged, so a body that ran twice would be noticed.
  std::atomic<int> runs{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> unwound{false};
  // Read together with `unwound`: both set means that the body ran to its end, `unwound` alone
  // that it was ended at its wait.
  std::atomic<bool> went_on{false};
  std::atomic<void *> argument{nullptr};
};

// Marks its trace as unwound when the frame that holds it goes.
struct UnwindMark {
  // Not owned: the trace must outlive the frame that holds the mark.
  Trace *trace;
  ~UnwindMark() { trace->unwound = true; }
};

// Sleeps (a cancellation point) until released, then returns 7.
int sleeper(Trace &trace, void *argument) {
  // The first local of the frame, so it is in place before `started` tells the test that the
  // thread may be ended.
  UnwindMark mark{&trace};
  trace.argument = argument;
  trace.runs++;
  // Set after the argument and the run count, so a test that has seen it can rely on both.
  trace.started = true;
  while (!trace.release) ZU_Thread_Delay(2);
  trace.went_on = true;
  return 7;
}

// Fits the plain function entry of qorThread: the argument is the trace itself, which the body
// also records for the test to compare.
int sleeper_entry(void *argument) {
  auto *trace = static_cast<Trace *>(argument);
  return sleeper(*trace, argument);
}

TEST(QorThread, RunsItsEntryWithTheArgumentAndJoins) {
  Trace trace;
  // Released before the start, so the body passes its wait without sleeping.
  trace.release = true;
  qorThread thread(name("wrapped"), 0, kNormalPriority, 0, &sleeper_entry, &trace);
  ASSERT_EQ(thread.getStatus(), ZU_Status_SUCCESS);
  EXPECT_EQ(thread.join(), ZU_Status_SUCCESS);
  EXPECT_EQ(trace.runs.load(), 1);
  EXPECT_EQ(trace.argument.load(), &trace);
  EXPECT_TRUE(trace.went_on);
  // A join leaves the wrapper its thread, so the first destroy still has one to remove and only
  // the second finds none.
  EXPECT_EQ(thread.destroy(), ZU_Status_SUCCESS);
  EXPECT_EQ(thread.destroy(), ZU_Status_PORT_ERROR);  // no thread any more
}

TEST(QorThread, AMoveHandsTheThreadOverAndLeavesNoneBehind) {
  Trace trace;
  qorThread first(nullptr, 0, kNormalPriority, 0, &sleeper_entry, &trace);
  ASSERT_EQ(first.getStatus(), ZU_Status_SUCCESS);
  qorThread second(std::move(first));
  EXPECT_EQ(handle_of(first), nullptr);
  EXPECT_EQ(first.join(), ZU_Status_PORT_ERROR);
  // Released only after the move, so the thread changes its wrapper while its body is still
  // waiting or has yet to begin.
  trace.release = true;
  EXPECT_EQ(second.join(), ZU_Status_SUCCESS);
  EXPECT_EQ(trace.runs.load(), 1);

  // Moving onto a wrapper whose thread still runs ends that thread first.
  Trace other;
  // `other` is never released, so its body can finish in no way but by being ended in the
  // assignment.
  qorThread third(nullptr, 0, kNormalPriority, 0, &sleeper_entry, &other);
  ASSERT_TRUE(eventually([&] { return other.started.load(); }));
  third = std::move(second);
  EXPECT_TRUE(other.unwound);
  EXPECT_FALSE(other.went_on);
}

TEST(QorThread, DestroyingItWhileTheBodySleepsReturnsOnlyAfterTheBodyUnwound) {
  Trace trace;
  {
    qorThread thread(nullptr, 0, kNormalPriority, 0, &sleeper_entry, &trace);
    ASSERT_EQ(thread.getStatus(), ZU_Status_SUCCESS);
    // Waits until the body has its mark in place; a thread ended before that would leave `unwound`
    // false.
    ASSERT_TRUE(eventually([&] { return trace.started.load(); }));
  }
  EXPECT_TRUE(trace.unwound);
  EXPECT_FALSE(trace.went_on);
}

TEST(QorThread, AnEntryThatCannotStartLeavesARecordThatItsDestroyFrees) {
  Trace trace;
  qorThread thread(nullptr, 0, 999, 0, &sleeper_entry, &trace);  // no such priority
  EXPECT_EQ(thread.getStatus(), ZU_Status_PORT_ERROR);
  // The failed creation still leaves a handle, so a non-null handle does not mean that a thread
  // runs; the status has to be checked.
  EXPECT_NE(handle_of(thread), nullptr);
  EXPECT_EQ(thread.destroy(), ZU_Status_SUCCESS);
  EXPECT_EQ(trace.runs.load(), 0);
}

// ---- CThread -----------------------------------------------------------------------

class Worker : public CThread {
 public:
  // Selects what the body does: wait until released or ended, end itself, or return at once.
  enum class Body { kSleep, kStopAtOnce, kReturn };
  explicit Worker(Body body = Body::kSleep) : body_(body) {}
  // The body uses only the trace it is given, so the object may go while it
  // runs; the base class ends it.
  int threadBody(void *argument) override {
    auto *trace = static_cast<Trace *>(argument);
    switch (body_) {
      case Body::kStopAtOnce: {
        // stop ends the thread by unwinding, so this mark is destroyed although the return below
        // is not reached.
        UnwindMark mark{trace};
        trace->runs++;
        stop();
        // Reached only if stop came back, which the test rules out.
        trace->went_on = true;
        return 1;
      }
      case Body::kReturn:
        trace->runs++;
        return 5;
      case Body::kSleep:
      default:
        return sleeper(*trace, argument);
    }
  }
  using CThread::entryPoint;
  using CThread::stop;

 private:
  Body body_;
};

// Before the first start the calls answer INVALID_HANDLE, which differs from the PORT_ERROR of a
// join after destroy_thread.
TEST(CThreadTest, WithoutAStartItsCallsAnswer33) {
  Worker worker;
  EXPECT_EQ(worker.join_thread(), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(worker.destroy_thread(), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(worker.stop(), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(worker.threadIsRunning(), 0);
  // The entry point receives the object as its argument and checks it for null before it calls the
  // body.
  EXPECT_EQ(Worker::entryPoint(nullptr), static_cast<int>(ZU_Status_NULL_ARGUMENT));
}

TEST(CThreadTest, TheBodyRunsOnceAndTheJoinReturnsWhenItReturned) {
  Worker worker;
  Trace trace;
  ASSERT_EQ(worker.start(&trace, kNormalPriority, 0, "worker"), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return trace.started.load(); }));
  // The body cannot have ended yet, since `release` is still false.
  EXPECT_NE(worker.threadIsRunning(), 0);
  trace.release = true;
  EXPECT_EQ(worker.join_thread(), ZU_Status_SUCCESS);
  EXPECT_TRUE(trace.went_on);
  EXPECT_EQ(trace.argument.load(), &trace);
  // The body returned: no longer running.
  EXPECT_EQ(worker.threadIsRunning(), 0);
}

TEST(CThreadTest, AStartWhileTheBodyRunsIsRefusedAndOneAfterItEndedRunsAgain) {
  Worker worker;
  Trace first, second;
  ASSERT_EQ(worker.start(&first, kNormalPriority, 0, "worker"), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return first.started.load(); }));
  // The refusal leaves the running body alone, and the second trace is never used.
  EXPECT_EQ(worker.start(&second, kNormalPriority, 0, "worker"), ZU_Status_BUSY);
  EXPECT_EQ(second.runs.load(), 0);
  first.release = true;
  // Polls instead of joining: a start is accepted once the body has ended, even when nobody joined
  // the earlier thread.
  ASSERT_TRUE(eventually([&] { return worker.threadIsRunning() == 0; }));
  second.release = true;
  ASSERT_EQ(worker.startWithAffinity(0, &second, kNormalPriority, 0, "worker"),
            ZU_Status_SUCCESS);
  EXPECT_EQ(worker.join_thread(), ZU_Status_SUCCESS);
  EXPECT_EQ(first.runs.load(), 1);
  EXPECT_EQ(second.runs.load(), 1);
}

TEST(CThreadTest, ABodyThatStopsAtOnceEndsThere) {
  Worker worker(Worker::Body::kStopAtOnce);
  Trace trace;
  ASSERT_EQ(worker.start(&trace, kNormalPriority, 0, "stopper"), ZU_Status_SUCCESS);
  // A join succeeds for a thread that stopped itself, just as for one whose body returned.
  EXPECT_EQ(worker.join_thread(), ZU_Status_SUCCESS);
  EXPECT_EQ(trace.runs.load(), 1);
  EXPECT_TRUE(trace.unwound);
  EXPECT_FALSE(trace.went_on);
}

TEST(CThreadTest, DeletingItWhileTheBodySleepsReturnsOnlyAfterTheBodysFrameUnwound) {
  Trace trace;
  auto worker = std::make_unique<Worker>();
  ASSERT_EQ(worker->start(&trace, kNormalPriority, 0, "sleeper"), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return trace.started.load(); }));
  // The destructor ends the body and waits for its frame, so the checks below need no polling.
  worker.reset();
  EXPECT_TRUE(trace.unwound);
  EXPECT_FALSE(trace.went_on);
}

TEST(CThreadTest, DestroyThreadEndsTheBodyAndLeavesTheObjectReadyForAnotherStart) {
  Worker worker;
  Trace first, second;
  ASSERT_EQ(worker.start(&first, kNormalPriority, 0, "worker"), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return first.started.load(); }));
  // Also returns only after the unwinding, which is why `unwound` can be read right away.
  EXPECT_EQ(worker.destroy_thread(), ZU_Status_SUCCESS);
  EXPECT_TRUE(first.unwound);
  EXPECT_EQ(worker.threadIsRunning(), 0);
  EXPECT_EQ(worker.join_thread(), ZU_Status_PORT_ERROR);  // the wrapper has no thread
  // The second body is released ahead of its start, so the join below does not hang.
  second.release = true;
  ASSERT_EQ(worker.start(&second, kNormalPriority, 0, "worker"), ZU_Status_SUCCESS);
  EXPECT_EQ(worker.join_thread(), ZU_Status_SUCCESS);
  EXPECT_EQ(second.runs.load(), 1);
}

TEST(CThreadTest, ARefusedStartReportsTheCreationStatus) {
  Worker worker(Worker::Body::kReturn);
  Trace trace;
  // The status of the failed creation comes back from start itself, and the body never runs.
  EXPECT_EQ(worker.start(&trace, 999, 0, "refused"), ZU_Status_PORT_ERROR);
  EXPECT_EQ(worker.threadIsRunning(), 0);
  EXPECT_EQ(trace.runs.load(), 0);
  // The same object takes a valid start after the refused one, so the failure leaves nothing that
  // would answer BUSY.
  ASSERT_EQ(worker.start(&trace, kNormalPriority, 0, "accepted"), ZU_Status_SUCCESS);
  EXPECT_EQ(worker.join_thread(), ZU_Status_SUCCESS);
  EXPECT_EQ(trace.runs.load(), 1);
}

}  // namespace
