// The endpoint calls: creation and sharing by name, deletion, label
// registration per domain, receiving, waiting, peeking, emptying, aborting,
// triggers, callbacks, overrides and timestamps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "message_test_ciphers.hpp"
#include "qor/zu_endpoint.h"
#include "router/endpoint_internal.hpp"
#include "router_fixture.hpp"

namespace {

using namespace router_test;

constexpr uint32_t kLabel = 0x77;

// The status starts at 99 so that a create call that leaves it unwritten fails the check. The
// endpoint has type 0, domain 0 and messages of up to 256 bytes. The caller owns the raw handle
// and has to delete it, which suits the tests that watch what a delete does.
ZU_Endpoint_Type make_endpoint(ZU_Router_Type router, const char *name = nullptr,
                               uint32_t depth = 8) {
  ZU_Status status = 99;
  ZU_Endpoint_Type endpoint =
      ZU_Endpoint_Create_Dynamic_With_Domain(name, 0, router, 0, 0, depth, 0, 256, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return endpoint;
}

// Sends straight through the router, with no sending endpoint. The message dies on return, so
// whatever a test receives later comes from the endpoint's own queue. SUCCESS does not mean that
// anyone got the message: it is also the result when no endpoint is registered, so the tests check
// the queue as well.
ZU_Status send_label(ZU_Router_Type router, uint32_t label, uint32_t domain,
                     const std::vector<uint8_t> &data, int32_t priority = 0) {
  TestMessage message;
  message.fill(label, domain, data, priority);
  return ZU_Router_Send(router, message, 0, nullptr);
}

// Waits until `count` threads wait on the endpoint's pend.
bool waiters_reach(ZU_Endpoint_Type endpoint, uint32_t count) {
  // Tests call this before they send, abort or delete, so that the call meets a thread that is
  // already waiting rather than one that has yet to start. The count must match exactly, so a
  // leftover waiter also keeps it from succeeding.
  return eventually([&] { return endpoint->pend_waiters.load() == count; });
}

// ---- creation -----------------------------------------------------------------

TEST(EndpointCreate, RefusesUnusableArguments) {
  TestRouter router;
  // The refused rows have one fault each: type 3 with usable sizes, then all four sizing words
  // zero, then domain 65536, one above the largest domain. The accepted rows use types 2 and 1
  // with a single nonzero sizing word, and one of them takes domain 65535, the upper limit itself.
  struct Case {
    uint32_t type, a, depth, b, maximum, domain;
    ZU_Status expected;
  } cases[] = {
      {3, 0, 4, 0, 64, 0, ZU_Status_INVALID_PARAMETER},
      {0, 0, 0, 0, 0, 0, ZU_Status_INVALID_PARAMETER},
      {0, 0, 4, 0, 64, 65536, ZU_Status_INVALID_PARAMETER},
      {2, 1, 0, 0, 0, 65535, ZU_Status_SUCCESS},  // one sizing word is enough
      {1, 0, 0, 1, 0, 0, ZU_Status_SUCCESS},
  };
  for (const Case &c : cases) {
    ZU_Status status = 99;
    // The call takes the domain before the sizing words, while a row lists it after them.
    ZU_Endpoint_Type endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(
        nullptr, c.type, router, c.domain, c.a, c.depth, c.b, c.maximum, 0, &status);
    EXPECT_EQ(status, c.expected) << c.type << " " << c.domain;
    // A refused create must return null along with its error status, so a caller may test either
    // one.
    EXPECT_EQ(endpoint != nullptr, c.expected == ZU_Status_SUCCESS);
    if (endpoint != nullptr) {
      EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
    }
  }
}

TEST(EndpointCreate, WithoutARouterTheDefaultRouterIsUsed) {
  TestRouter router;
  ZU_Status status = 99;
  // This form takes neither a router nor a domain. It has to find the router made just above and
  // fall back to domain 0.
  ZU_Endpoint_Type endpoint = ZU_Endpoint_Create_Dynamic(nullptr, 0, 0, 4, 0, 64, 0, &status);
  // Fatal, because the next lines read through the endpoint pointer.
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(endpoint->router, router.get());
  EXPECT_EQ(endpoint->domain, 0u);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 0)), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 1u);
  EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
}

// Sharing by name: the first delete leaves the endpoint registered and
// receiving; only the last delete removes it.
TEST(EndpointCreate, ANamedEndpointLivesUntilItsLastHolderDeletesIt) {
  TestRouter router;
  ZU_Endpoint_Type first = make_endpoint(router, "abc");
  // The second create with the same name returns the existing endpoint and adds a holder, so two
  // deletes are now needed.
  ZU_Endpoint_Type second = make_endpoint(router, "abc");
  ASSERT_EQ(first, second);
  ASSERT_EQ(ZU_Endpoint_Register(first, kLabel, nullptr), ZU_Status_SUCCESS);
  // Two holders become one. STILL_REFERENCED reports that the delete was counted but the endpoint
  // stays, with its registration intact, as the send below shows.
  EXPECT_EQ(ZU_Endpoint_Delete(first), ZU_Status_STILL_REFERENCED);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(5, 1)), ZU_Status_SUCCESS);
  EXPECT_EQ(receive(second).data, pattern(5, 1));
  EXPECT_EQ(ZU_Endpoint_Delete(second), ZU_Status_SUCCESS);
  // The last holder is gone, so the old handle must be recognised as dead and refused.
  EXPECT_EQ(ZU_Endpoint_Delete(second), ZU_Status_INVALID_HANDLE);
  // Nobody receives the label any more.
  EXPECT_EQ(send_label(router, kLabel, 0, pattern(5, 1)), ZU_Status_SUCCESS);
  // The name is free for a new endpoint.
  ZU_Endpoint_Type third = make_endpoint(router, "abc");
  ASSERT_NE(third, nullptr);
  // The new endpoint starts with an empty queue: the message sent while nobody was registered was
  // not kept for the name.
  EXPECT_EQ(queued(third), 0u);
  EXPECT_EQ(ZU_Endpoint_Delete(third), ZU_Status_SUCCESS);
}

// ---- registration --------------------------------------------------------------

std::atomic<int> register_endpoint_calls{0};

// Counts the call and passes it on unchanged to the reference database, so registrations still
// take effect while they are counted. The counter is a global because the operations table holds
// plain function pointers.
ZU_Status counting_register_endpoint(void *database, ZU_Endpoint_Type endpoint, uint32_t label,
                                     uint32_t domain, uint32_t value, uint32_t announce_now) {
  ++register_endpoint_calls;
  return zu_get_router_reference_database()->register_endpoint(database, endpoint, label, domain,
                                                               value, announce_now);
}

// Copies the whole reference table and swaps one entry, so the other operations behave as usual.
// The table is static, built on the first call, so the returned pointer stays valid for as long as
// a router may use it.
const zu_router_database_operations_structure *counting_database() {
  static const zu_router_database_operations_structure table = [] {
    zu_router_database_operations_structure copy = *zu_get_router_reference_database();
    copy.register_endpoint = &counting_register_endpoint;
    return copy;
  }();
  return &table;
}

// Both packets below describe this one element of size 4. They differ, apart from the name, only
// in the size they state: 4 agrees with the element, 9 does not, and that makes the second one
// invalid. All three are globals because the describe functions hand out pointers to them.
data_interchange_Format_Element four_bytes[] = {{"value", 1, 4, 'L'}};
data_interchange_Format_Packet valid_packet = {"valid", 1, 4, four_bytes};
data_interchange_Format_Packet invalid_packet = {"invalid", 1, 9, four_bytes};

// One describe function for each signature the registration calls accept: through an out pointer,
// the same with a leading number, and by return value. All three yield the same packet, so the
// calls differ only in form.
void describe_valid(data_interchange_Format_Packet **packet) { *packet = &valid_packet; }
void describe_valid_ex(uint32_t, data_interchange_Format_Packet **packet) {
  *packet = &valid_packet;
}
data_interchange_Format_Packet *describe_valid_ex2(uint32_t) { return &valid_packet; }
void describe_invalid(data_interchange_Format_Packet **packet) { *packet = &invalid_packet; }

TEST(EndpointRegister, WithADescriptionTheRouterIsToldOncePerLabelAndDomain) {
  // The third argument puts the counting table in place of the router's usual database operations.
  TestRouter router(router_configuration(), database_configuration(), counting_database());
  TestEndpoint endpoint(router);
  // The counter outlives the test, so it is cleared after the router and the endpoint are set up
  // and just before the calls that are counted.
  register_endpoint_calls = 0;
  EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel, &describe_valid), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Register_Ex(endpoint, kLabel, &describe_valid_ex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Register_Ex2(endpoint, kLabel, &describe_valid_ex2), ZU_Status_SUCCESS);
  // Three calls but one registration: the first call recorded the label and domain, and the other
  // two found that record although they came through different functions.
  EXPECT_EQ(register_endpoint_calls.load(), 1);
  // Without a description the router is told every time.
  EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel + 1, nullptr), ZU_Status_SUCCESS);
  // Only the count matters for this repeat, so its status is not checked.
  ZU_Endpoint_Register(endpoint, kLabel + 1, nullptr);
  // One call from the described label plus two from the label without a description.
  EXPECT_EQ(register_endpoint_calls.load(), 3);
}

// The same label in a second domain is its own registration, with a
// description as without one; withdrawing one domain keeps the other.
TEST(EndpointRegister, TheSameLabelInTwoDomainsIsRegisteredInBoth) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(endpoint, kLabel, 1, &describe_valid),
            ZU_Status_SUCCESS);
  // The second domain goes through the other registration call, so both must keep the domain as
  // part of the record. If the record held the label alone, this call would count as a repeat and
  // domain 2 would get nothing.
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain_Ex(endpoint, kLabel, 2, &describe_valid_ex),
            ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 1, pattern(4, 0)), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 2, pattern(4, 0)), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 2u);

  // This must also drop the record kept for the description in domain 1. Otherwise the
  // registration further down would look like a repeat and the router would not be told.
  ASSERT_EQ(ZU_Endpoint_Deregister_Ex(endpoint, kLabel, 1), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 1, pattern(4, 0)), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 2, pattern(4, 0)), ZU_Status_SUCCESS);
  // Two messages from before plus the one in domain 2; the one in domain 1 found no destination.
  EXPECT_EQ(queued(endpoint), 3u);
  // Registering domain 1 again with its description reaches the router again.
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(endpoint, kLabel, 1, &describe_valid),
            ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 1, pattern(4, 0)), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 4u);
}

TEST(EndpointRegister, AnInvalidDescriptionIsReportedAndTheLabelStillRegistered) {
  TestRouter router;
  TestEndpoint endpoint(router);
  // The error concerns the description only. A caller that took it for a failed registration would
  // be wrong, as the message delivered next shows.
  EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel, &describe_invalid),
            ZU_Status_INVALID_FORMAT_PACKET);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(4, 0)), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 1u);
  // Again: the record exists, the router is not told, 27 once more.
  EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel, &describe_invalid),
            ZU_Status_INVALID_FORMAT_PACKET);
}

TEST(EndpointRegister, DeregisteringStopsDeliveryAndUnknownLabelsAreReported) {
  TestRouter router;
  // The endpoint's own domain is 9. The calls below that name no domain must use it, which is why
  // the messages are sent in domain 9.
  TestEndpoint endpoint(router, nullptr, 9);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 9, pattern(4, 0)), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Deregister(endpoint, kLabel), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 9, pattern(4, 0)), ZU_Status_SUCCESS);
  // The message delivered before the deregistration stays queued; only the later one is missing.
  EXPECT_EQ(queued(endpoint), 1u);
  EXPECT_EQ(ZU_Endpoint_Deregister(endpoint, kLabel), ZU_Status_NOT_FOUND);
  // Domain 70000 lies above the limit of 65535, so it is refused here just as it is when an
  // endpoint is created.
  EXPECT_EQ(ZU_Endpoint_Register_With_Domain(endpoint, kLabel, 70000, nullptr),
            ZU_Status_INVALID_PARAMETER);
}

// ---- receiving and waiting ----------------------------------------------------------

TEST(EndpointReceive, EmptyQueueTimeoutAndAbort) {
  TestRouter router;
  TestEndpoint endpoint(router);
  // With a timeout of 0 the call does not wait and reports EMPTY; a wait that runs out reports
  // TIMEOUT. The two must stay distinct.
  EXPECT_EQ(receive(endpoint, 0).status, ZU_Status_EMPTY);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(endpoint, 100).status, ZU_Status_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 5 ms for differences between clocks. The upper bound is very wide, so a
  // loaded machine does not fail the test, but a wait that ignores its timeout does.
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_LT(waited, std::chrono::seconds(20));

  std::atomic<ZU_Status> result{99};
  std::thread waiter([&] { result = receive(endpoint, QOR_WAIT_FOREVER).status; });
  // Without this the abort could come before the receive, and the test would no longer show that
  // an abort wakes a blocked thread.
  ASSERT_TRUE(waiters_reach(endpoint, 1));
  EXPECT_EQ(ZU_Endpoint_Abort(endpoint), ZU_Status_SUCCESS);
  waiter.join();
  EXPECT_EQ(result.load(), ZU_Status_ABORTED);
  // The pend stays aborted until a delivery arrives.
  EXPECT_EQ(receive(endpoint, 5000).status, ZU_Status_ABORTED);
  EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  // The delivery ends the aborted state, so the next receive succeeds again.
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(2, 0)), ZU_Status_SUCCESS);
  EXPECT_EQ(receive(endpoint, 5000).status, ZU_Status_SUCCESS);
  // Release leaves the endpoint in the same state as an abort: the wait that follows returns
  // ABORTED at once instead of running for its 5 seconds.
  EXPECT_EQ(ZU_Endpoint_Release(endpoint), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Wait(endpoint, 5000), ZU_Status_ABORTED);
}

TEST(EndpointReceive, AWaitingReceiverGetsTheNextMessage) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  // A plain object is enough here: the thread writes it, and the test reads it only after the
  // join.
  Received got;
  std::thread receiver([&] { got = receive(endpoint, QOR_WAIT_FOREVER); });
  ASSERT_TRUE(waiters_reach(endpoint, 1));
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(9, 3)), ZU_Status_SUCCESS);
  receiver.join();
  ASSERT_EQ(got.status, ZU_Status_SUCCESS);
  EXPECT_EQ(got.data, pattern(9, 3));
#if QOR_OLDER_EDITION
  // A null pointer in place of the message handle is refused before the queue matters. The older
  // edition takes one more argument ahead of the timeout.
  EXPECT_EQ(ZU_Endpoint_Receive(endpoint, nullptr, 0, 0), ZU_Status_NULL_ARGUMENT);
#else
  EXPECT_EQ(ZU_Endpoint_Receive(endpoint, nullptr, 0), ZU_Status_NULL_ARGUMENT);
#endif
}

TEST(EndpointReceive, AReceiverWhoseMessagesAlwaysComeLateHardlyWatchesTheQueue) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  // Each message comes well after its receive has stopped watching and
  // waits: the watch shrinks to the shortest, but for a probe now and then.
  std::atomic<int> taken{0};
  std::thread receiver([&] {
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(receive(endpoint, QOR_WAIT_FOREVER).status, 0u);
      taken.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Sender and receiver run in lockstep. Each round needs the receiver to be blocked before the
    // send, and the check at the end of the round waits until the message is taken, so the next
    // round does not mistake the previous wait for a new one.
    ASSERT_TRUE(waiters_reach(endpoint, 1));
    // Makes the message later still, well beyond the moment when the receiver stopped watching and
    // blocked.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ASSERT_EQ(send_label(router, kLabel, 0, pattern(4, i)), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return taken.load() == i + 1; }));
  }
  receiver.join();
  // Watches begun together, so that none of them changes what the others get.
  std::deque<qor_internal::AdaptiveSpin::Watch> watches;
  int short_watches = 0;
  for (int i = 0; i < 32; ++i) {
    watches.emplace_back(endpoint.get()->arrival_spin);
    if (watches.back().budget_ns() == qor_internal::AdaptiveSpin::kShortestNs) ++short_watches;
  }
  // Of 32 watches in a row, 31 get the shortest budget and one is the longer probe. Without the
  // probe the endpoint could not notice that messages have begun to come early again.
  EXPECT_EQ(short_watches, 31);
}

TEST(EndpointReceive, WaitTakesNothingOut) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Wait(endpoint, 0), ZU_Status_EMPTY);
  EXPECT_EQ(ZU_Endpoint_Wait(endpoint, 20), ZU_Status_TIMEOUT);
  std::atomic<ZU_Status> result{99};
  std::thread waiter([&] { result = ZU_Endpoint_Wait(endpoint, QOR_WAIT_FOREVER); });
  ASSERT_TRUE(waiters_reach(endpoint, 1));
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(2, 0)), ZU_Status_SUCCESS);
  waiter.join();
  EXPECT_EQ(result.load(), ZU_Status_SUCCESS);
  // The first wait left the message where it was, so a second one finds it too, and the queue
  // still counts one.
  EXPECT_EQ(ZU_Endpoint_Wait(endpoint, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 1u);
}

TEST(EndpointReceive, PeekTellsWhatTheNextReceiveReturns) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  // The outputs start at 1 so that the zeros checked below prove that a peek at an empty queue
  // writes them.
  uint32_t label = 1, size = 1;
  int32_t priority = 1;
  EXPECT_EQ(ZU_Endpoint_Peek(endpoint, &label, &size, &priority), ZU_Status_EMPTY);
  EXPECT_EQ(label, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(priority, 0);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(7, 0), 10), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(5, 0), 5), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Peek(endpoint, &label, &size, &priority), ZU_Status_SUCCESS);
  EXPECT_EQ(label, kLabel);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(priority, 10);
  // A later message of higher priority (up to 256) queues behind the one peeked.
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 0), 200), ZU_Status_SUCCESS);
  // Each output may be null when the caller only wants to know whether a message is there.
  EXPECT_EQ(ZU_Endpoint_Peek(endpoint, nullptr, nullptr, nullptr), ZU_Status_SUCCESS);
  // The queue held 10 and 5 when it was peeked. The message of priority 200 then passes the 5 but
  // not the 10 at the head, so the order is 10, 200, 5. If it passed the head as well, the peek
  // would have told the caller something untrue.
  EXPECT_EQ(receive(endpoint).priority, 10);
  EXPECT_EQ(receive(endpoint).priority, 200);
  EXPECT_EQ(receive(endpoint).priority, 5);
}

TEST(EndpointReceive, DepthZeroKeepsTheLatestMessage) {
  TestRouter router;
  // The last argument is the depth. With 0 there is a single slot that each delivery overwrites
  // and that a receive reads without clearing.
  TestEndpoint endpoint(router, nullptr, 0, 0);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  for (uint8_t i = 1; i <= 3; ++i)
    ASSERT_EQ(send_label(router, kLabel, 0, pattern(4, i)), ZU_Status_SUCCESS);
  EXPECT_EQ(receive(endpoint).data, pattern(4, 3));
  EXPECT_EQ(receive(endpoint).data, pattern(4, 3));
  const ZU_Endpoint_Statistics_Struct *statistics = ZU_Endpoint_Get_Statistics(endpoint);
  // The count stays at 1 after two receives, while the delivered total includes the two messages
  // that were overwritten.
  EXPECT_EQ(statistics->current_queue_count, 1u);
  EXPECT_EQ(statistics->messages_delivered, 3u);
  EXPECT_EQ(ZU_Endpoint_Get_Statistics(nullptr), nullptr);
}

// ---- empty, triggers, callbacks, overrides -----------------------------------------

struct EventCounter {
  std::atomic<int> signals{0};
  static ZU_Status count(void *argument) {
    ++static_cast<EventCounter *>(argument)->signals;
    return ZU_Status_SUCCESS;
  }
};

// An event that counts its own signals. The event holds the address of the counter inside this
// object, so the object must stay where it is; a copy would also delete the same event twice. The
// destructor deletes the event before the counter goes away.
class CountingEvent {
 public:
  CountingEvent() {
    ZU_Status status = 99;
    event_ = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Set_Callback_Notification(event_, &EventCounter::count, &counter_),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Enable(event_), ZU_Status_SUCCESS);
  }
  ~CountingEvent() { EXPECT_EQ(ZU_Event_Delete(event_), ZU_Status_SUCCESS); }
  ZU_Event_Type get() const { return event_; }
  int signals() const { return counter_.signals.load(); }

 private:
  EventCounter counter_;
  ZU_Event_Type event_ = nullptr;
};

TEST(EndpointEvents, TriggersForDeliveryEmptyingAndOverflow) {
  TestRouter router;
  TestEndpoint endpoint(router, nullptr, 0, 2);
  // Declared after the endpoint, so they are destroyed before it. The test clears all three slots
  // first, so the endpoint is left with no link to a deleted event.
  CountingEvent delivered, emptied, full;
  // There are three slots: 0 for a delivery, 1 for emptying, 2 for a full queue. Slot 3 is the
  // first one out of range.
  EXPECT_EQ(ZU_Endpoint_Associate(endpoint, delivered.get(), 3), ZU_Status_INVALID_PARAMETER);
  {
    ZU_Status status = 99;
    ZU_Event_Type gone = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
    ASSERT_EQ(ZU_Event_Delete(gone), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Endpoint_Associate(endpoint, gone, 0), ZU_Status_INVALID_HANDLE);
  }
  ASSERT_EQ(ZU_Endpoint_Associate(endpoint, delivered.get(), 0), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Associate(endpoint, emptied.get(), 1), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Associate(endpoint, full.get(), 2), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(send_label(router, kLabel, 0, pattern(4, 0)), ZU_Status_SUCCESS);
  // The depth is 2, so of three sends two are queued and signal a delivery, and the third meets a
  // full queue and signals slot 2. The sender still gets SUCCESS for the message that was dropped.
  EXPECT_EQ(delivered.signals(), 2);
  EXPECT_EQ(full.signals(), 1);
  EXPECT_EQ(ZU_Endpoint_Empty(endpoint), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 0u);
  // Emptying signals once for the whole queue, not once for each of the two messages removed.
  EXPECT_EQ(emptied.signals(), 1);
  EXPECT_EQ(receive(endpoint).status, ZU_Status_EMPTY);
  // Cleared slots signal nothing.
  for (uint32_t slot = 0; slot < 3; ++slot)
    EXPECT_EQ(ZU_Endpoint_Associate(endpoint, nullptr, slot), ZU_Status_SUCCESS);
  EXPECT_EQ(send_label(router, kLabel, 0, pattern(4, 0)), ZU_Status_SUCCESS);
  // The message just sent was delivered, but the count stays at 2 because its slot is cleared.
  EXPECT_EQ(delivered.signals(), 2);
}

// Keeps a copy of each message's bytes, since the one callback message passed at installation
// serves every delivery.
struct CallbackLog {
  std::vector<std::vector<uint8_t>> data;
  static ZU_Status record(ZU_Message_Type message, void *argument) {
    auto *log = static_cast<CallbackLog *>(argument);
    const auto *bytes = static_cast<const uint8_t *>(ZU_Message_get_Buffer_Address(message, nullptr));
    log->data.emplace_back(bytes, bytes + ZU_Message_get_Data_Size(message, nullptr));
    return ZU_Status_SUCCESS;
  }
};

TEST(EndpointCallback, RemovingCallbackDrainsTheQueueAtOnce) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 1)), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 2)), ZU_Status_SUCCESS);
  TestMessage callback_message;
  CallbackLog log;
  // The last argument, 1, asks for messages to be removed. The drain runs inside this call, oldest
  // message first, so the log can be checked as soon as it returns.
  ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, &CallbackLog::record, callback_message, &log, 1),
            ZU_Status_SUCCESS);
  ASSERT_EQ(log.data.size(), 2u);
  EXPECT_EQ(log.data[0], pattern(3, 1));
  EXPECT_EQ(log.data[1], pattern(3, 2));
  EXPECT_EQ(queued(endpoint), 0u);
  // Later deliveries are taken by the callback.
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 3)), ZU_Status_SUCCESS);
  EXPECT_EQ(log.data.size(), 3u);
  EXPECT_EQ(queued(endpoint), 0u);
  // Without removal the callback sees a copy and the message stays queued.
  ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, &CallbackLog::record, callback_message, &log, 0),
            ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 4)), ZU_Status_SUCCESS);
  EXPECT_EQ(log.data.size(), 4u);
  EXPECT_EQ(receive(endpoint).data, pattern(3, 4));
  // The log and the callback message are destroyed before the endpoint, so the callback that uses
  // them is withdrawn first.
  ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, nullptr, nullptr, nullptr, 0), ZU_Status_SUCCESS);
}

// A depth-0 endpoint never gives up its latest message: the drain hands it
// to the callback once.
TEST(EndpointCallback, DrainOfADepthZeroEndpointEnds) {
  TestRouter router;
  TestEndpoint endpoint(router, nullptr, 0, 0);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 1)), ZU_Status_SUCCESS);
  TestMessage callback_message;
  CallbackLog log;
  ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, &CallbackLog::record, callback_message, &log, 1),
            ZU_Status_SUCCESS);
  // A drain that ran until the queue was empty would loop forever here, because the slot of a
  // depth-0 endpoint stays filled. One call for the one message shows that it stops.
  EXPECT_EQ(log.data.size(), 1u);
  ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, nullptr, nullptr, nullptr, 0), ZU_Status_SUCCESS);
}

// A callback is given only the message, so the endpoint to delete comes in as the argument. The
// delete must report success even though it is made in the middle of that endpoint's own delivery.
ZU_Status delete_own_endpoint(ZU_Message_Type, void *argument) {
  EXPECT_EQ(ZU_Endpoint_Delete(static_cast<ZU_Endpoint_Type>(argument)), ZU_Status_SUCCESS);
  return ZU_Status_SUCCESS;
}

ZU_Status delete_by_override(ZU_Endpoint_Type endpoint, void *, ZU_Message_Type, const void *,
                             uint32_t, uint32_t) {
  EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
  return ZU_Status_SUCCESS;
}

// An endpoint deleted by its own callback or override goes once that
// delivery is over; the route goes on to the other destinations.
TEST(EndpointCallback, AnEndpointMayDeleteItselfFromItsCallbackOrOverride) {
  TestRouter router;
  TestMessage callback_message;
  TestEndpoint after(router);
  // Way 0 deletes from a callback that removes messages, way 1 from one that leaves them queued,
  // way 2 from an override.
  for (int way = 0; way < 3; ++way) {
    ZU_Endpoint_Type endpoint = make_endpoint(router);
    ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
    if (way == 0) {
      ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, &delete_own_endpoint, callback_message,
                                         endpoint, 1),
                ZU_Status_SUCCESS);
    } else if (way == 1) {
      ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, &delete_own_endpoint, callback_message,
                                         endpoint, 0),
                ZU_Status_SUCCESS);
    } else {
      ASSERT_EQ(ZU_Endpoint_Set_Override(endpoint, &delete_by_override, nullptr),
                ZU_Status_SUCCESS);
    }
    // Registered once, in the first round, and after the endpoint that deletes itself. It stays
    // registered for the later rounds to show that the route carries on.
    if (way == 0) {
      ASSERT_EQ(ZU_Endpoint_Register(after, kLabel, nullptr), ZU_Status_SUCCESS);
    }
    ASSERT_EQ(send_label(router, kLabel, 0, pattern(3, 1)), ZU_Status_SUCCESS) << way;
    // The delete made during the delivery must be complete by the time the send returns, so the
    // handle is already dead.
    EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_INVALID_HANDLE) << way;
    // Nothing is received from this endpoint, so its queue grows by one each round: 1, 2, 3.
    EXPECT_EQ(queued(after), static_cast<uint32_t>(way + 1));
  }
  // A callback installed with removal deletes the endpoint while the queue is
  // drained.
  ZU_Endpoint_Type endpoint = make_endpoint(router);
  // A different label keeps this message away from the endpoint that is still registered for
  // kLabel.
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel + 1, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(send_label(router, kLabel + 1, 0, pattern(3, 1)), ZU_Status_SUCCESS);
  // The call must return SUCCESS although the endpoint is deleted while the call is still draining
  // its queue.
  ASSERT_EQ(ZU_Endpoint_Set_Callback(endpoint, &delete_own_endpoint, callback_message, endpoint, 1),
            ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_INVALID_HANDLE);
}

// A receiver blocked on an endpoint that is deleted returns 10.
TEST(EndpointDelete, WaitingReceiversAreAbortedFirst) {
  TestRouter router;
  ZU_Endpoint_Type endpoint = make_endpoint(router);
  std::atomic<ZU_Status> results[2] = {99, 99};
  std::thread first([&] { results[0] = receive(endpoint, QOR_WAIT_FOREVER).status; });
  std::thread second([&] { results[1] = ZU_Endpoint_Wait(endpoint, QOR_WAIT_FOREVER); });
  // A receive and a plain wait count as waiters on the same pend, so the delete has to release
  // both kinds.
  ASSERT_TRUE(waiters_reach(endpoint, 2));
  EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
  first.join();
  second.join();
  EXPECT_EQ(results[0].load(), ZU_Status_ABORTED);
  EXPECT_EQ(results[1].load(), ZU_Status_ABORTED);
}

TEST(EndpointDelete, EveryCallRefusesADeletedOrNullHandle) {
  TestRouter router;
  ZU_Endpoint_Type dead = make_endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Delete(dead), ZU_Status_SUCCESS);
  TestMessage message;
  // The cast gives both list entries the same type, which the compiler needs to deduce the list.
  for (ZU_Endpoint_Type endpoint : {dead, static_cast<ZU_Endpoint_Type>(nullptr)}) {
    ZU_Message_Type handle = message.get();
    EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Register(endpoint, 1, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Register_With_Domain_Ex2(endpoint, 1, 0, nullptr),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Deregister(endpoint, 1), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Deregister_Ex(endpoint, 1, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(send(endpoint, message), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(send_exclusive(endpoint, message), ZU_Status_INVALID_HANDLE);
#if QOR_OLDER_EDITION
    EXPECT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0, 0), ZU_Status_INVALID_HANDLE);
#else
    EXPECT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0), ZU_Status_INVALID_HANDLE);
#endif
    EXPECT_EQ(ZU_Endpoint_Wait(endpoint, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Peek(endpoint, nullptr, nullptr, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Empty(endpoint), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Abort(endpoint), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Associate(endpoint, nullptr, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Set_Callback(endpoint, nullptr, nullptr, nullptr, 0),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Set_Override(endpoint, nullptr, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Endpoint_Auto_Decrypt(endpoint, 1), ZU_Status_INVALID_HANDLE);
  }
}

// ---- timestamps and security -----------------------------------------------------

void fixed_time(uint64_t *seconds, uint32_t *fraction) {
  *seconds = 0x123456789ull;
  *fraction = 77;
}

TEST(EndpointSend, TheTimestampRoutineStampsSendAndDelivery) {
  TestRouter router;
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  // The call returns the function now in effect, which confirms that it was installed.
  ASSERT_EQ(ZU_Set_Timestamp_Function(&fixed_time), &fixed_time);
  TestMessage message;
  message.fill(kLabel, 0, pattern(4, 0));
  ASSERT_EQ(send(endpoint, message), ZU_Status_SUCCESS);
  // The setting is global, so it is undone before later tests run. Undoing it before the receive
  // also shows that the receive timestamp was taken at delivery: the fixed time still comes out
  // below.
  ZU_Set_Timestamp_Function(nullptr);
  uint64_t seconds = 0;
  uint32_t fraction = 0;
  ASSERT_EQ(ZU_Message_get_Transmit_Timestamp(message, &seconds, &fraction), ZU_Status_SUCCESS);
  // The value needs more than 32 bits, so a timestamp cut to 32 bits would fail here.
  EXPECT_EQ(seconds, 0x123456789ull);
  EXPECT_EQ(fraction, 77u);
  TestMessage into(256);
  ZU_Message_Type handle = into.get();
#if QOR_OLDER_EDITION
  ASSERT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0, 0), ZU_Status_SUCCESS);
#else
  ASSERT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0), ZU_Status_SUCCESS);
#endif
  ASSERT_EQ(ZU_Message_get_Receive_Timestamp(into, &seconds, &fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0x123456789ull);
  ASSERT_EQ(ZU_Message_get_Transmit_Timestamp(into, &seconds, &fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(fraction, 77u);
}

// An encrypted stream from a stack: with auto-decrypt off the receive reports
// 61 and hands out the stream; with it on the data comes out clear.
TEST(EndpointSend, AutoDecryptOfAnEncryptedStreamFromAStack) {
  message_test::ScopedEncryptor cipher(message_test::kPaddingCipher);
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture);
  ASSERT_EQ(stack.register_with(router), ZU_Status_SUCCESS);
  TestEndpoint endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message(256, cipher.get(), nullptr, ZU_Message_Option_ENCRYPT);
  message.fill(kLabel, 0, pattern(21, 5));
  uint32_t size = 0;
  // The call without a buffer only reports the size needed; the second call fills a buffer of
  // exactly that size.
  ASSERT_EQ(ZU_Message_Output_Stream(message, nullptr, 0, 0, &size, nullptr, 1, 0),
            ZU_Status_SUCCESS);
  std::vector<uint8_t> stream(size);
  ASSERT_EQ(ZU_Message_Output_Stream(message, stream.data(), 0, size, &size, nullptr, 1, 0),
            ZU_Status_SUCCESS);
  // The same encrypted bytes are delivered twice, first with auto-decrypt off and then on, so only
  // the setting can account for the different results.
  for (uint32_t on : {0u, 1u}) {
    ASSERT_EQ(ZU_Endpoint_Auto_Decrypt(endpoint, on), ZU_Status_SUCCESS);
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(stack.pool(), size);
    ASSERT_NE(buffer, nullptr);
    ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, 8, size);
    std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), stream.data(), size);
    ASSERT_EQ(ZU_Router_Protocol_Receive(stack.top(), buffer), ZU_Status_SUCCESS);
    // The receiving message carries the cipher in both rounds, so the error in the first one comes
    // from the setting and not from a missing key.
    const Received got = receive(endpoint, 0, cipher.get());
    if (on == 0) {
      EXPECT_EQ(got.status, ZU_Status_ENCRYPTED_NOT_DECRYPTED);
    } else {
      ASSERT_EQ(got.status, ZU_Status_SUCCESS);
      EXPECT_EQ(got.data, pattern(21, 5));
    }
  }
}

// An override on a local send is told the size of the stream the message is
// delivered as (what a queued delivery would hold), not 0.
TEST(EndpointOverride, ALocalSendGivesTheOverrideTheStreamSize) {
  struct Seen {
    int calls = 0;
    uint32_t stream_size = 0;
    const void *stream = nullptr;
  };
  // Has no captures, so it converts to the plain function pointer the endpoint takes. What it sees
  // goes out through the argument.
  auto record = [](ZU_Endpoint_Type, void *argument, ZU_Message_Type, const void *stream,
                   uint32_t stream_size, uint32_t) -> ZU_Status {
    auto *seen = static_cast<Seen *>(argument);
    ++seen->calls;
    seen->stream_size = stream_size;
    seen->stream = stream;
    return ZU_Status_SUCCESS;
  };
  TestRouter router;
  ZU_Endpoint_Type endpoint = make_endpoint(router);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  Seen seen;
  ASSERT_EQ(ZU_Endpoint_Set_Override(endpoint, record, &seen), ZU_Status_SUCCESS);
  for (const size_t size : {size_t{0}, size_t{3}, size_t{200}}) {
    TestMessage message;
    message.fill(kLabel, 0, pattern(size, 7));
    uint32_t expected = 0;
    // Asked for without a buffer, this gives the size the message would take as a stream, the
    // value the override must be told.
    ASSERT_EQ(ZU_Message_Output_Stream(message, nullptr, 0, 0, &expected, nullptr, 0, 0),
              ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
    EXPECT_EQ(seen.stream_size, expected) << size << " bytes";
    EXPECT_GE(seen.stream_size, size) << size << " bytes";
    // A local send produces no stream, so the override gets the size with a null pointer and must
    // read the data from the message instead.
    EXPECT_EQ(seen.stream, nullptr);
  }
  EXPECT_EQ(seen.calls, 3);
  EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
}

}  // namespace
