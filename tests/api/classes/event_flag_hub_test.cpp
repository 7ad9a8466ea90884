// CEventFlag hubs with CEndpoint, CTimer and CEventFlag sources: bit
// allocation, refused associations that take no bit, firing sources, and
// destruction of a source whose object another holder keeps. The timers run
// on a fake-clocked system clock handler that the tests tick by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/classes/classes_fixture.hpp"
#include "core/time/fake_clock.hpp"
#include "router/router_fixture.hpp"

namespace {

using classes_test::handle_of;

// Checks how sources report into a CEventFlag hub: an association hands the source a free bit of
// the hub, and when the source fires, that bit appears in the hub's mask. The tests make
// endpoints, timers and other flags fire by sending, receiving, ticking or setting, then read the
// hub with peek, which leaves the bits, or with a wait that clears them. Timers move only when a
// test calls tick. The last three tests destroy one of two holders of a shared object and use
// ReusedEvent to see whether a stale event is still reached.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { time_test::start_fake_system_clock(clock_, system_); }
  void TearDown() override { time_test::stop_fake_system_clock(system_); }

  // One tick of `ms` milliseconds.
  void tick(int64_t ms) { ASSERT_EQ(clock_.advance_ms(ms), ZU_Status_SUCCESS); }

  // Reads the mask without clearing it, so a bit seen here is still set for the next check; a test
  // that needs a fresh start has to clear or wait.
  uint32_t peek(qorEventFlag &flag) {
    uint32_t mask = 0;
    EXPECT_EQ(flag.peekMask(mask), ZU_Status_SUCCESS);
    return mask;
  }

  time_test::FakeClock clock_;
  ZU_Clock_Handler_Type system_ = nullptr;
  router_test::TestRouter router_;
};

// A message of `label` with one byte.
class Note : public qorMessage {
 public:
  // The label is what routes the note: it has to match the one an endpoint registered. The content
  // is never checked, so one byte of the 16 is enough.
  explicit Note(uint32_t label) : qorMessage(16, 0, 0) {
    setLabel(label);
    setDataSize(1);
  }
};

// Exposes the protected event slots of an endpoint.
class OpenEndpoint : public CEndpoint {
 public:
  using CEndpoint::CEndpoint;
  using CEndpoint::createEvent;
};

// Fills the hub exactly: 4 endpoints with 3 triggers each, 10 timers and 10 flags make 32 sources
// for 32 bits. The sources are recorded in the order of association, and the firing part below
// walks them in that same order through `next`.
TEST_F(HubTest, ThirtyTwoMixedSourcesEachSetTheirOwnBitAndTheThirtyThirdIsRefused) {
  CEventFlag hub;
  ASSERT_EQ(hub.getStatus(), ZU_Status_SUCCESS);
  struct Source {
    std::string what;
    uint32_t bit;
  };
  std::vector<Source> sources;

  // Four endpoints with a queue of one message: delivered, full, emptied.
  std::vector<std::unique_ptr<CEndpoint>> endpoints;
  // The order matters: the firing loop expects delivered, full and emptied at next, next + 1 and
  // next + 2.
  const qorEndpoint::TriggerType triggers[] = {qorEndpoint::MESSAGE_DELIVERED,
                                               qorEndpoint::QUEUE_FULL, qorEndpoint::QUEUE_EMPTIED};
  for (uint32_t e = 0; e < 4; ++e) {
    // With room for a single message, one send delivers, a second finds the queue full and one
    // receive empties it, so three calls fire all three triggers.
    endpoints.push_back(std::make_unique<CEndpoint>(16, 1, nullptr, 0, router_.get()));
    ASSERT_EQ(endpoints.back()->Register(0x100 + e, nullptr), ZU_Status_SUCCESS);
    for (qorEndpoint::TriggerType trigger : triggers) {
      uint32_t bit = 0;
      // This form returns the bit of the one trigger; the endpoint's getMask would give the union
      // of its bits instead.
      ASSERT_EQ(hub.associate(*endpoints.back(), trigger, bit), ZU_Status_SUCCESS);
      sources.push_back({"endpoint " + std::to_string(e) + " trigger " + std::to_string(trigger),
                         bit});
    }
  }
  std::vector<std::unique_ptr<CTimer>> timers;
  for (uint32_t t = 0; t < 10; ++t) {
    // Even numbers are one-shot and odd ones periodic, so both kinds take bits and fire.
    timers.push_back(std::make_unique<CTimer>(t % 2 == 0 ? CTimer::ONE_SHOT_TIMER
                                                         : CTimer::PERIODIC_TIMER));
    ASSERT_EQ(hub.associate(*timers.back()), ZU_Status_SUCCESS);
    sources.push_back({"timer " + std::to_string(t), timers.back()->getMask()});
  }
  std::vector<std::unique_ptr<CEventFlag>> flags;
  for (uint32_t f = 0; f < 10; ++f) {
    flags.push_back(std::make_unique<CEventFlag>());
    ASSERT_EQ(hub.associate(*flags.back()), ZU_Status_SUCCESS);
    sources.push_back({"flag " + std::to_string(f), flags.back()->getMask()});
  }
  ASSERT_EQ(sources.size(), 32u);
  // For example, timer 0 is source 12 and gets 0x1000, and flag 0 is source 22 and gets 0x400000.
  for (size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(sources[i].bit, 1u << i) << sources[i].what;  // handed out from bit 0 up
  // An endpoint's mask joins its three bits: endpoint 1 holds bits 3 to 5, which is 0x38.
  for (uint32_t e = 0; e < 4; ++e) EXPECT_EQ(endpoints[e]->getMask(), 0x7u << (3 * e));

  // Every kind of association is refused once the bits are gone.
  CEventFlag late;
  CTimer late_timer(CTimer::PERIODIC_TIMER);
  EXPECT_EQ(hub.associate(late), QOR_CLASS_NO_FREE_SLOT);
  EXPECT_EQ(hub.associate(late_timer), QOR_CLASS_NO_FREE_SLOT);
  EXPECT_EQ(hub.associate(*endpoints[0]), QOR_CLASS_NO_FREE_SLOT);
  // Zero stands for no bit left, and a refused source keeps a mask of zero too.
  EXPECT_EQ(hub.getNextMask(), 0u);
  EXPECT_EQ(late.getMask(), 0u);
  EXPECT_EQ(late_timer.getMask(), 0u);

  // Each source sets its own bit and no other.
  size_t next = 0;
  // Waits for the one bit with no timeout but clears the whole mask. `seen` carries the other set
  // bits as well, so comparing it with `bit` catches a source that fires a neighbour's bit, and
  // the clearing gives the next source an empty hub.
  auto expect_only = [&](uint32_t bit, const std::string &what) {
    uint32_t seen = 0;
    EXPECT_EQ(hub.wait(bit, 0xFFFFFFFF, qorEventFlag::WAIT_FOR_ANY, 0, seen), ZU_Status_SUCCESS)
        << what;
    EXPECT_EQ(seen, bit) << what;
  };
  for (uint32_t e = 0; e < 4; ++e) {
    Note first(0x100 + e), second(0x100 + e);
    ASSERT_EQ(endpoints[e]->send(first, 0), ZU_Status_SUCCESS);
    expect_only(sources[next].bit, sources[next].what);
    // The send still succeeds although the message is lost; the full trigger is the only sign of
    // it in the hub.
    ASSERT_EQ(endpoints[e]->send(second, 0), ZU_Status_SUCCESS);  // dropped: full
    expect_only(sources[next + 1].bit, sources[next + 1].what);
    Note received(0);
    ASSERT_EQ(endpoints[e]->receive(received), ZU_Status_SUCCESS);
    expect_only(sources[next + 2].bit, sources[next + 2].what);
    next += 3;
  }
  for (auto &timer : timers) {
    ASSERT_EQ(timer->start(10, qorClockHandler::MILLISECONDS), ZU_Status_SUCCESS);
    tick(10);
    expect_only(sources[next].bit, sources[next].what);
    // Stopping matters for the periodic timers: one left running would fire again during the ticks
    // of the timers after it and spoil their check.
    EXPECT_EQ(timer->stop(), ZU_Status_SUCCESS);
    ++next;
  }
  for (auto &flag : flags) {
    // The value set in the source does not matter to the hub: it sees the source's assigned bit,
    // not the 1 set here.
    ASSERT_EQ(flag->set(1), ZU_Status_SUCCESS);
    expect_only(sources[next].bit, sources[next].what);
    ++next;
  }
}

// An endpoint has four event slots. All five events ask for the same trigger, which shows that a
// replaced event still occupies its slot.
TEST_F(HubTest, TheFifthEventOfAnEndpointIsRefused) {
  CEventFlag hub;
  OpenEndpoint endpoint(16, 4, nullptr, 0, router_.get());
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(endpoint.createEvent(hub, qorEndpoint::MESSAGE_DELIVERED, 1u << i),
              ZU_Status_SUCCESS);
  EXPECT_EQ(endpoint.createEvent(hub, qorEndpoint::MESSAGE_DELIVERED, 0x10), QOR_CLASS_NO_FREE_SLOT);
  // A later event on the same trigger replaces the earlier one there.
  ASSERT_EQ(endpoint.Register(0x42, nullptr), ZU_Status_SUCCESS);
  Note note(0x42);
  ASSERT_EQ(endpoint.send(note, 0), ZU_Status_SUCCESS);
  // Only the fourth event, made with 1u << 3, fires on the delivery; the bits 0x1, 0x2 and 0x4
  // stay clear.
  EXPECT_EQ(peek(hub), 0x8u);
}

// The 60 character name makes the construction fail. The object still exists, and its calls answer
// with a status of their own instead of reaching an endpoint.
TEST_F(HubTest, AnEndpointWhoseNameIsRefusedAnswers100) {
  const std::string too_long(60, 'n');
  CEndpoint endpoint(16, 4, too_long.c_str(), 0, router_.get());
  EXPECT_NE(endpoint.getStatus(), ZU_Status_SUCCESS);
  Note note(1);
  EXPECT_EQ(endpoint.send(note, 0), QOR_CLASS_NOT_CONSTRUCTED);
  EXPECT_EQ(endpoint.receive(note), QOR_CLASS_NOT_CONSTRUCTED);
}

// Nothing was sent, so the queue is empty and the call comes back at once with EMPTY.
TEST_F(HubTest, AReceiveNeverWaits) {
  CEndpoint endpoint(16, 4, nullptr, 0, router_.get());
  Note note(1);
  EXPECT_EQ(endpoint.receive(note), ZU_Status_EMPTY);
}

// A source reports to one hub at a time. The refusal by the second hub must change neither the
// source's mask nor the second hub's supply of bits.
TEST_F(HubTest, ASourceThatAlreadyReportsToAFlagIsRefusedAndTakesNoBit) {
  CEventFlag first, second, source;
  CTimer timer(CTimer::PERIODIC_TIMER);
  ASSERT_EQ(first.associate(source), ZU_Status_SUCCESS);
  ASSERT_EQ(first.associate(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(source.getMask(), 0x1u);
  EXPECT_EQ(timer.getMask(), 0x2u);

  EXPECT_EQ(second.associate(source), ZU_Status_BUSY);
  EXPECT_EQ(second.associate(timer), ZU_Status_BUSY);
  EXPECT_EQ(source.getMask(), 0x1u);  // unchanged
  EXPECT_EQ(timer.getMask(), 0x2u);
  EXPECT_EQ(second.getNextMask(), 0x1u);  // no bit was taken

  // The sources still report to the first hub only.
  ASSERT_EQ(source.set(0x80), ZU_Status_SUCCESS);
  ASSERT_EQ(timer.start(10, qorClockHandler::MILLISECONDS), ZU_Status_SUCCESS);
  tick(10);
  // 0x1 comes from the flag and 0x2 from the timer; the 0x80 set in the source does not show up
  // here.
  EXPECT_EQ(peek(first), 0x3u);
  EXPECT_EQ(peek(second), 0u);
}

TEST_F(HubTest, AFlagCannotBeItsOwnSource) {
  CEventFlag hub(classes_test::name("selfHub"));
  // Equal names give two wrappers of one event flag, so the refusal has to compare the flags
  // behind the wrappers and not the addresses of the objects.
  CEventFlag same_flag(classes_test::name("selfHub"));  // the same event flag
  EXPECT_EQ(hub.associate(hub), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(hub.associate(same_flag), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(hub.getNextMask(), 0x1u);
  EXPECT_EQ(hub.set(1), ZU_Status_SUCCESS);  // and sets once
}

TEST_F(HubTest, FlagsChainAcrossHubs) {
  CEventFlag top, middle, bottom;
  ASSERT_EQ(middle.associate(bottom), ZU_Status_SUCCESS);
  // getNextMask takes the bit it returns. That moves `middle` to 0x2 in `top`, so the two levels
  // of the chain can be told apart.
  ASSERT_EQ(top.getNextMask(), 0x1u);
  ASSERT_EQ(top.associate(middle), ZU_Status_SUCCESS);
  EXPECT_EQ(middle.getMask(), 0x2u);
  // 0x4 in `bottom` becomes 0x1 in `middle`, and that change in turn becomes 0x2 in `top`.
  ASSERT_EQ(bottom.set(0x4), ZU_Status_SUCCESS);
  EXPECT_EQ(peek(middle), 0x1u);
  EXPECT_EQ(peek(top), 0x2u);
}

// Over ten ticks of 10 ms the 25 ms timer fires once, at the 30 ms tick, and the 20 ms timer at
// 20, 40, 60, 80 and 100 ms, five times.
TEST_F(HubTest, AOneShotTimerFiresOnceAndAPeriodicOneUntilStopped) {
  CEventFlag hub;
  CTimer once(CTimer::ONE_SHOT_TIMER), every(CTimer::PERIODIC_TIMER);
  ASSERT_EQ(hub.associate(once), ZU_Status_SUCCESS);
  ASSERT_EQ(hub.associate(every), ZU_Status_SUCCESS);
  ASSERT_EQ(once.start(25, qorClockHandler::MILLISECONDS), ZU_Status_SUCCESS);
  ASSERT_EQ(every.start(20, qorClockHandler::MILLISECONDS), ZU_Status_SUCCESS);
  int once_fired = 0, every_fired = 0;
  for (int t = 0; t < 10; ++t) {
    tick(10);
    uint32_t seen = 0;
    // The second mask clears both bits on a successful wait, so a firing is counted in one round
    // only. A round without a firing fails the wait and counts nothing.
    if (hub.wait(0x3, 0x3, qorEventFlag::WAIT_FOR_ANY, 0, seen) == ZU_Status_SUCCESS) {
      once_fired += (seen & 0x1) ? 1 : 0;
      every_fired += (seen & 0x2) ? 1 : 0;
    }
  }
  EXPECT_EQ(once_fired, 1);
  EXPECT_EQ(every_fired, 5);
  EXPECT_EQ(every.stop(), ZU_Status_SUCCESS);
  for (int t = 0; t < 5; ++t) tick(10);
  EXPECT_EQ(peek(hub), 0u);
  EXPECT_EQ(every.resume(), ZU_Status_SUCCESS);
  // After the resume a full period passes before the timer fires: 20 ms here.
  tick(20);
  EXPECT_EQ(peek(hub), 0x2u);
}

TEST_F(HubTest, AStartWhoseConversionFailsReturnsItAndLeavesTheTimerIdle) {
  CEventFlag hub;
  CTimer timer(CTimer::ONE_SHOT_TIMER);
  ASSERT_EQ(hub.associate(timer), ZU_Status_SUCCESS);
  EXPECT_EQ(timer.start(1, static_cast<qorClockHandler::ResolutionType>(7)),
            ZU_Status_INVALID_PARAMETER);
  // 2147484 ms are 2147484000 microseconds, just above 2147483647, the largest signed 32-bit
  // value. The start reports the clamping instead of running with a shortened time.
  EXPECT_EQ(timer.start(2147484, qorClockHandler::MILLISECONDS), ZU_Status_VALUE_CLAMPED);
  EXPECT_EQ(timer.start(1, qorClockHandler::TICKS), ZU_Status_SUCCESS);  // 33 ms
  // 30 ms is still short of the 33 ms tick; the next 10 ms pass it and the timer fires.
  tick(30);
  EXPECT_EQ(peek(hub), 0u);
  tick(10);
  EXPECT_EQ(peek(hub), 0x1u);
}

// ---- a source another holder keeps ----------------------------------------------------
//
// An event block that is freed is reused by the next event made, so an event
// that a source still named after its delete would now be `reuse`: the probe
// flag shows whether the source still reaches it.
struct ReusedEvent {
  // Declared before `reuse`, so it is destroyed after the event that notifies it.
  qorEventFlag probe{nullptr, 0, 0, 0};
  qorEvent reuse{nullptr, qorEvent::PERSISTENT, 0, 0};
  ReusedEvent() {
    // From here on, whoever triggers the reused event sets 0x40 in the probe.
    EXPECT_EQ(reuse.setEventFlagNotification(probe, 0x40), ZU_Status_SUCCESS);
    EXPECT_EQ(reuse.enable(), ZU_Status_SUCCESS);
  }
  // Zero means that no source reached the reused event.
  uint32_t bits() {
    uint32_t mask = 0;
    EXPECT_EQ(probe.peekMask(mask), ZU_Status_SUCCESS);
    return mask;
  }
};

// Both wrappers name one endpoint, each with its own event on it. Destroying `gone` must remove
// its event and leave the one of `kept` working.
TEST_F(HubTest, AnEndpointDestroyedWhileAnotherHolderKeepsItTakesItsEventsAlong) {
  CEventFlag gone_hub, kept_hub;
  auto gone = std::make_unique<CEndpoint>(16, 4, "sharedEndpoint", 0, router_.get());
  CEndpoint kept(16, 4, "sharedEndpoint", 0, router_.get());
  ASSERT_EQ(handle_of<qorEndpoint>(*gone), handle_of<qorEndpoint>(kept));
  uint32_t bit = 0;
  ASSERT_EQ(gone_hub.associate(*gone, qorEndpoint::QUEUE_EMPTIED, bit), ZU_Status_SUCCESS);
  ASSERT_EQ(kept_hub.associate(kept), ZU_Status_SUCCESS);
  ASSERT_EQ(kept.Register(0x77, nullptr), ZU_Status_SUCCESS);
  gone.reset();  // the endpoint lives on with `kept`; the emptied event leaves it
  // Has to come after the reset: the freed block is available for reuse only then.
  ReusedEvent after;

  Note note(0x77);
  ASSERT_EQ(kept.send(note, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(peek(kept_hub), 0x1u);
  // This would fire the emptied event if the endpoint still held it, either into gone_hub or,
  // through the reused block, into the probe.
  ASSERT_EQ(kept.receive(note), ZU_Status_SUCCESS);  // empties the queue
  EXPECT_EQ(peek(gone_hub), 0u);
  EXPECT_EQ(after.bits(), 0u);
}

TEST_F(HubTest, AFlagDestroyedWhileAnotherHolderKeepsItStopsReportingToItsHub) {
  CEventFlag hub;
  auto gone = std::make_unique<CEventFlag>(classes_test::name("sharedSource"));
  CEventFlag kept(classes_test::name("sharedSource"));
  ASSERT_EQ(hub.associate(*gone), ZU_Status_SUCCESS);
  // Set through the other holder, the flag still reports to the hub, because the event sits on the
  // shared flag and not on the wrapper.
  ASSERT_EQ(kept.set(1), ZU_Status_SUCCESS);
  EXPECT_EQ(peek(hub), 0x1u);
  // Clears the first report, so that a bit found after the destruction could only be a new one.
  ASSERT_EQ(hub.clear(0x1), ZU_Status_SUCCESS);
  gone.reset();
  ReusedEvent after;
  ASSERT_EQ(kept.set(2), ZU_Status_SUCCESS);
  EXPECT_EQ(peek(hub), 0u);
  // The flag itself works on and holds 1 | 2; only the reporting is gone.
  EXPECT_EQ(peek(kept), 0x3u);
  EXPECT_EQ(after.bits(), 0u);
}

TEST_F(HubTest, ATimerDestroyedWhileAnotherHolderKeepsItLeavesNoEventBehindOnIt) {
  CEventFlag hub;
  auto gone = std::make_unique<CTimer>(CTimer::PERIODIC_TIMER, "sharedTimer");
  ASSERT_EQ(hub.associate(*gone), ZU_Status_SUCCESS);
  // Opens the same timer by its name as a plain qorTimer, which has no hub of its own.
  qorTimer kept(classes_test::name("sharedTimer"), 0, qorTimer::FORMAT_RELATIVE,
                qorTimer::KIND_PERIODIC, 0);
  ASSERT_EQ(kept.getStatus(), ZU_Status_SUCCESS);
  gone.reset();  // cancels the shared timer, which lives on with `kept`
  ReusedEvent after;
  // Starts the cancelled timer again through the surviving holder, so that the ticks would reach
  // an event left on it.
  ASSERT_EQ(kept.setRelative(10000), ZU_Status_SUCCESS);
  tick(10);
  tick(10);
  EXPECT_EQ(peek(hub), 0u);
  EXPECT_EQ(after.bits(), 0u);
}

}  // namespace
