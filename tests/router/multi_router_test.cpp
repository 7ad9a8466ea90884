// Routers in one process joined over linked media through point-to-point
// stacks: router layer, simple registration, then (in the data-only mode of
// the serial and fragmenting media) a decoupling layer, then the linked
// layer. Each router has a database and a node number of its own; every ping
// timer runs on one fake-clocked system clock handler that the tests step.
//
// Covered: the ping / query / response handshake, label announcements and
// their batching, delivery, a partition with its disconnect and the
// reconnect, three and four routers bridging (with pass-on), the
// authentication matrix, and faults on the medium (drop, duplicate, reorder,
// truncate, corrupt, delay) with every malformed frame refused, nothing
// delivered corrupted and every buffer back in its pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocols/protocols_internal.hpp"
#include "protocols/simple_registration_internal.hpp"
#include "qor/zu_environment.h"
#include "qor/zu_protocols.h"
#include "qor/zu_simple_registration.h"
#include "registration_fixture.hpp"
#include "router/reference_database_internal.hpp"
#include "support/poll_until.hpp"

namespace {

using namespace registration_test;
using message_test::ScopedEncryptor;
using qor_test::Fault;
using qor_test::FaultKind;
using qor_test::LinkedMedium;
using qor_test::LinkMode;
using qor_test::RandomFaults;
using qor_test::ScriptedFault;
using router_test::Received;
using time_test::FakeClock;

constexpr uint32_t kPingRate = 100;  // ms
constexpr uint32_t kQueueDepth = 1024;

simple_registration_protocol_configuration_structure link_configuration(uint16_t ping_timeout) {
  simple_registration_protocol_configuration_structure record{};
  record.ping_rate = kPingRate;
  record.ping_timeout = ping_timeout;
  record.ping_thread = {"PingThread", 0, time_test::kNormalPriority, 0};
  return record;
}

// Routers that announce on the registering thread, so that an announcement
// is on the medium when the registering call returns.
zu_router_configuration_structure node(uint16_t id, uint32_t require_authentication = 0) {
  zu_router_configuration_structure configuration = node_configuration(id);
  configuration.REQUIRE_AUTHENTICATION = require_authentication;
  return configuration;
}

using qor_test::eventually;

// ---- one point-to-point stack ---------------------------------------------------

class LinkStack {
 public:
  LinkStack(ZU_Router_Type router, LinkedMedium &medium, int side, const char *name,
            uint16_t ping_timeout = 5)
      : link_(link_configuration(ping_timeout)) {
    bins_[0] = {64, 64};
    bins_[1] = {64, 1024};
    bins_[2] = {8, 8192};
    pool_configuration_ = {3, bins_};
    router_configuration_ = {router, name, 0, 0};
    ZU_Status status = 99;
    // A pool that grows: a worker never waits for a buffer.
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &router_configuration_,
                                     &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    registration_ =
        ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(), &link_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    ZU_Router_Protocol_Type above_medium = registration_;
    if (medium.mode() == LinkMode::kDataOnly) {
      decoupling_ = ZU_Router_Protocol_Create(zu_get_zu_router_protocol_decoupling_layer(),
                                              &decoupler_, &status);
      EXPECT_EQ(status, ZU_Status_SUCCESS);
      above_medium = decoupling_;
    }
    bottom_ = ZU_Router_Protocol_Create(qor_test::linked_layer_operations(), medium.side(side),
                                        &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, registration_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(registration_, top_,
                                      decoupling_ != nullptr ? decoupling_ : bottom_, pool_),
              ZU_Status_SUCCESS);
    if (decoupling_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Bind(decoupling_, registration_, bottom_, pool_),
                ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, above_medium, nullptr, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(Add_Protocol_List(name, top_), 0);
  }
  ~LinkStack() {
    if (registered_ != nullptr) {
      EXPECT_EQ(ZU_Router_Deregister_Protocol(registered_, top_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  LinkStack(const LinkStack &) = delete;
  LinkStack &operator=(const LinkStack &) = delete;

  ZU_Status register_with(ZU_Router_Type router) {
    const ZU_Status status = ZU_Router_Register_Protocol(router, top_, 0);
    if (status == ZU_Status_SUCCESS) registered_ = router;
    return status;
  }
  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type registration() const { return registration_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  uint32_t link_state() const { return qor_internal::simple_registration_link_state(registration_); }
  bool connected() const { return link_state() == STATE_CONNECTED; }
  uint64_t ping_rounds() const { return qor_internal::simple_registration_ping_rounds(registration_); }
  // The ping thread sends its first ping soon after the enable.
  void wait_for_first_ping() const {
    EXPECT_TRUE(eventually([&] { return ping_rounds() >= 1; })) << "no first ping";
  }
  // Frames the layers of this stack refused for sizes that did not hold together.
  uint64_t refused() const {
    return qor_internal::simple_registration_refused_buffers(registration_) +
           (decoupling_ != nullptr ? qor_internal::decoupling_refused_buffers(decoupling_) : 0);
  }
  uint64_t registration_refused() const {
    return qor_internal::simple_registration_refused_buffers(registration_);
  }

 private:
  simple_registration_protocol_configuration_structure link_;
  decoupler_protocol_configuration_structure decoupler_{0, 0};
  zu_router_buffer_pool_entry bins_[3]{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  zu_router_protocol_configuration_structure router_configuration_{};
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, registration_ = nullptr, decoupling_ = nullptr,
                          bottom_ = nullptr;
  ZU_Router_Type registered_ = nullptr;
};

// ---- stepping time and waiting for the media -------------------------------------

uint64_t motion(const std::vector<LinkedMedium *> &media) {
  uint64_t total = 0;
  for (LinkedMedium *medium : media)
    for (int side = 0; side < 2; ++side)
      total += medium->delivered(side) + medium->dropped(side) + medium->fault_counts(side).carried;
  return total;
}

// Waits until nothing moves on any of the media: every frame carried has
// been handled, and every frame that handling sent has been handled too.
void settle(const std::vector<LinkedMedium *> &media) {
  for (int round = 0; round < 1000; ++round) {
    const uint64_t before = motion(media);
    for (LinkedMedium *medium : media)
      for (int side = 0; side < 2; ++side) ASSERT_TRUE(medium->wait_idle(side));
    if (motion(media) == before) return;
  }
  FAIL() << "the media never came to rest";
}

// One ping period for every stack: returns when each ping thread has sent
// its ping and checked its link, and the media are at rest again.
void tick(FakeClock &clock, const std::vector<LinkStack *> &stacks,
          const std::vector<LinkedMedium *> &media) {
  std::vector<uint64_t> before;
  for (LinkStack *stack : stacks) before.push_back(stack->ping_rounds());
  ASSERT_EQ(clock.advance_ms(kPingRate), ZU_Status_SUCCESS);
  for (size_t i = 0; i < stacks.size(); ++i)
    ASSERT_TRUE(eventually([&] { return stacks[i]->ping_rounds() > before[i]; }));
  settle(media);
}

// Payloads that tell their own number and carry a check of themselves. Odd
// lengths: read as registration entries (were a damaged type byte to turn a
// labeled message into registration traffic) they are refused whole.
std::vector<uint8_t> payload(uint32_t number) {
  std::vector<uint8_t> data(21 + (number % 4) * 2);
  std::memcpy(data.data(), &number, sizeof number);
  for (size_t i = sizeof number; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(number * 31 + i * 7);
  return data;
}
bool intact(const std::vector<uint8_t> &data, uint32_t *number) {
  if (data.size() < sizeof(uint32_t)) return false;
  std::memcpy(number, data.data(), sizeof *number);
  return data == payload(*number);
}

ZU_Status send_signed(ZU_Endpoint_Type from, uint32_t label, uint32_t domain,
                      const std::vector<uint8_t> &data, ZU_Encryptor_Type signer) {
  router_test::TestMessage message(256, nullptr, signer,
                                   signer != nullptr ? ZU_Message_Option_SIGN : 0u);
  message.fill(label, domain, data);
  return router_test::send(from, message);
}

Received receive_one(ZU_Endpoint_Type endpoint, ZU_Encryptor_Type decryptor,
                     ZU_Encryptor_Type signer) {
  router_test::TestMessage message(4096, decryptor, signer);
  ZU_Message_Type handle = message.get();
  Received got;
#if QOR_OLDER_EDITION
  got.status = ZU_Endpoint_Receive(endpoint, &handle, 0, 0);
#else
  got.status = ZU_Endpoint_Receive(endpoint, &handle, 0);
#endif
  // A receiver that relies on signatures also checks that there was one: a
  // damaged flag byte can make a signed message look unsigned.
  if (got.status == ZU_Status_SUCCESS && signer != nullptr) got.status = ZU_Message_Verify(message);
  got.label = ZU_Message_get_Label(message, nullptr);
  got.domain = ZU_Message_get_Domain(message, nullptr);
  got.source_node = qor_internal::message_get_source_node(message);
  got.data = message.data();
  return got;
}

// Everything queued at an endpoint, read with messages that verify with the
// signer. Nothing here is sent encrypted; an entry whose damaged flags claim
// it is can be taken only by a message that can decrypt, so such an entry is
// taken with one (and fails its checks).
std::vector<Received> drain(ZU_Endpoint_Type endpoint, ZU_Encryptor_Type signer = nullptr) {
  std::vector<Received> all;
  std::unique_ptr<ScopedEncryptor> decryptor;
  for (;;) {
    Received got = receive_one(endpoint, nullptr, signer);
    if (got.status == ZU_Status_EMPTY || got.status == ZU_Status_TIMEOUT) break;
    if (got.status == ZU_Status_NOT_SUPPORTED) {
      if (!decryptor) decryptor = std::make_unique<ScopedEncryptor>(message_test::kPaddingCipher);
      got = receive_one(endpoint, decryptor->get(), signer);
      if (got.status == ZU_Status_NOT_SUPPORTED) {
        ADD_FAILURE() << "an entry stays at the head of the queue";
        break;
      }
    }
    all.push_back(std::move(got));
  }
  return all;
}

std::set<uint32_t> labels_learnt(ZU_Router_Database_Type database, ZU_Router_Protocol_Type stack,
                                 const std::vector<uint32_t> &candidates, uint32_t domain = 0) {
  std::set<uint32_t> labels;
  for (uint32_t label : candidates)
    for (const StackAddress &entry : senders_of(database, label, domain))
      if (entry.stack == stack) labels.insert(label);
  return labels;
}

// A frame as a side's worker took it, seen as the router traffic inside.
struct Traffic {
  uint8_t type = 0xFF;
  std::vector<uint8_t> message;
};
Traffic traffic_of(LinkMode mode, const std::vector<uint8_t> &frame) {
  Traffic traffic;
  const size_t header = mode == LinkMode::kDataOnly ? ZU_DECOUPLING_HEADER_SIZE : 8;
  if (frame.size() < header) return traffic;
  traffic.type = frame[mode == LinkMode::kDataOnly ? 8 : 0];
  traffic.message.assign(frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end());
  return traffic;
}
std::vector<RegistrationEntry> entries_in(const Traffic &traffic) {
  router_test::CapturedFrame frame{};
  frame.stream = traffic.message;
  return entries_of(frame);
}

// ---- the fixture -------------------------------------------------------------------

class MultiRouterTest : public ::testing::TestWithParam<LinkMode> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
  }
  void TearDown() override {
    time_test::stop_fake_system_clock(handler_);
  }
  LinkMode mode() const { return GetParam(); }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
};

// Two routers, A on side 0 and B on side 1 of one medium.
struct Pair {
  Pair(LinkMode mode, zu_router_configuration_structure a_configuration = node(1),
       zu_router_configuration_structure b_configuration = node(2),
       ZU_Encryptor_Type a_signer = nullptr, ZU_Encryptor_Type b_signer = nullptr,
       uint16_t ping_timeout = 5)
      : a(a_configuration, nullptr, a_signer),
        b(b_configuration, nullptr, b_signer),
        medium(mode),
        a_stack(a, medium, 0, "LINK_A", ping_timeout),
        b_stack(b, medium, 1, "LINK_B", ping_timeout) {}
  // Registers both stacks. A stack is enabled from the bottom up, so a frame
  // from the peer can reach it before its router layer is enabled, and an
  // answer the router makes then is lost (the next ping period asks again).
  // The medium holds every frame back until both stacks are up, so that the
  // handshake runs the same way every time.
  void start() {
    RandomFaults hold;
    hold.reorder = 1.0;
    medium.set_random_faults(0, hold);
    medium.set_random_faults(1, hold);
    EXPECT_EQ(a_stack.register_with(a), ZU_Status_SUCCESS);
    EXPECT_EQ(b_stack.register_with(b), ZU_Status_SUCCESS);
    a_stack.wait_for_first_ping();
    b_stack.wait_for_first_ping();
    medium.clear_faults(0);
    medium.clear_faults(1);
    settle({&medium});
  }
  void tick(FakeClock &clock) { ::tick(clock, {&a_stack, &b_stack}, {&medium}); }
  void ticks(FakeClock &clock, int count) {
    for (int i = 0; i < count; ++i) tick(clock);
  }
  Node a, b;
  LinkedMedium medium;
  LinkStack a_stack, b_stack;
};

// ---- handshake, announcements, delivery ------------------------------------------------

TEST_P(MultiRouterTest, HandshakeConnectsBothSidesAndExchangesTheLabelsKnownBefore) {
  Pair pair(mode());
  TestEndpoint at_a(pair.a, nullptr, 0, kQueueDepth), at_b(pair.b, nullptr, 3, kQueueDepth);
  ASSERT_EQ(ZU_Endpoint_Register(at_a, 10, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_a, 11, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 20, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(pair.a_stack.link_state(), uint32_t{STATE_UNKNOWN});
  pair.medium.record_arrivals(1);

  // The first pings go out at enable: no tick is needed.
  pair.start();
  EXPECT_TRUE(pair.a_stack.connected());
  EXPECT_TRUE(pair.b_stack.connected());
  EXPECT_EQ(labels_learnt(pair.b.database(), pair.b_stack.top(), {10, 11, 12}),
            (std::set<uint32_t>{10, 11}));
  EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {20}, 3),
            (std::set<uint32_t>{20}));

  // What B heard from A, in the order of the handshake: A's ping, A's
  // answer to B's ping, A's query (after B's ping response), A's response
  // (to B's query).
  std::vector<uint8_t> kinds;
  for (const qor_test::Arrival &arrival : pair.medium.arrivals(1)) {
    EXPECT_TRUE(arrival.delivered);
    kinds.push_back(traffic_of(mode(), arrival.frame).type);
  }
  for (uint8_t type : {ROUTER_PING, ROUTER_PING_RESPONSE, ROUTER_REGISTRATION_QUERY,
                       ROUTER_REGISTRATION_RESPONSE})
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), type), 1) << "type " << int{type};
  const auto position = [&](uint8_t type) {
    return std::find(kinds.begin(), kinds.end(), type) - kinds.begin();
  };
  EXPECT_LT(position(ROUTER_PING), position(ROUTER_REGISTRATION_QUERY));
  EXPECT_EQ(kinds.size(), 4u);

  // Connected links keep pinging; both sides stay connected and answer.
  pair.ticks(clock_, 3);
  EXPECT_TRUE(pair.a_stack.connected());
  EXPECT_TRUE(pair.b_stack.connected());
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pair.a_stack.pool()), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pair.b_stack.pool()), 0u);
}

// Without any holding back, answers the router made before its own layer
// was enabled may be lost; the next ping period repairs the handshake.
TEST_P(MultiRouterTest, StacksStartedWhileThePeerIsStillEnablingConnectWithinAPeriod) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    Pair pair(mode());
    TestEndpoint at_a(pair.a, nullptr, 0, kQueueDepth), at_b(pair.b, nullptr, 0, kQueueDepth);
    ASSERT_EQ(ZU_Endpoint_Register(at_a, 10, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Endpoint_Register(at_b, 20, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(pair.b_stack.register_with(pair.b), ZU_Status_SUCCESS);
    ASSERT_EQ(pair.a_stack.register_with(pair.a), ZU_Status_SUCCESS);
    pair.a_stack.wait_for_first_ping();
    pair.b_stack.wait_for_first_ping();
    settle({&pair.medium});
    pair.tick(clock_);
    EXPECT_TRUE(pair.a_stack.connected());
    EXPECT_TRUE(pair.b_stack.connected());
    EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {20}), std::set<uint32_t>{20});
    EXPECT_EQ(labels_learnt(pair.b.database(), pair.b_stack.top(), {10}), std::set<uint32_t>{10});
  }
}

TEST_P(MultiRouterTest, LabeledMessagesGoFromAToBAndBack) {
  Pair pair(mode());
  TestEndpoint at_a(pair.a, nullptr, 6, kQueueDepth), at_b(pair.b, nullptr, 6, kQueueDepth);
  pair.start();
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 7, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_a, 8, nullptr), ZU_Status_SUCCESS);
  settle({&pair.medium});
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(send_signed(at_a, 7, 6, payload(i), nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(send_signed(at_b, 8, 6, payload(100 + i), nullptr), ZU_Status_SUCCESS);
  }
  settle({&pair.medium});
  const std::vector<Received> at_b_got = drain(at_b), at_a_got = drain(at_a);
  ASSERT_EQ(at_b_got.size(), 20u);
  ASSERT_EQ(at_a_got.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(at_b_got[i].status, ZU_Status_SUCCESS);
    EXPECT_EQ(at_b_got[i].label, 7u);
    EXPECT_EQ(at_b_got[i].domain, 6u);
    EXPECT_EQ(at_b_got[i].source_node, 1u);
    EXPECT_EQ(at_b_got[i].data, payload(i));
    EXPECT_EQ(at_a_got[i].source_node, 2u);
    EXPECT_EQ(at_a_got[i].data, payload(100 + i));
  }
  // A label B never registered does not cross.
  ASSERT_EQ(send_signed(at_a, 9, 6, payload(1), nullptr), ZU_Status_SUCCESS);
  settle({&pair.medium});
  EXPECT_TRUE(drain(at_b).empty());
}

TEST_P(MultiRouterTest, AnnouncementsOfChangesAreBatchedByTheRegistrationThread) {
  struct Case {
    uint32_t buffer_size;
    std::vector<size_t> batches;
  };
  for (const Case &c : {Case{256, {1, 3}}, Case{16, {1, 2, 1}}}) {
    SCOPED_TRACE(c.buffer_size);
    zu_router_configuration_structure batching = node(1);
    batching.BUFFER_SIZE = c.buffer_size;
    batching.ENABLE_PRIORITY_REGISTRATION = 0;
    batching.ENABLE_REGISTRATION_MESSAGES = 1;
    Pair pair(mode(), batching, node(2));
    TestEndpoint at_a(pair.a, nullptr, 4, kQueueDepth);
    pair.start();
    pair.medium.record_arrivals(1);
    {
      // The thread takes the first change and then waits for the router
      // mutex, held here, while three more changes queue up; it sends the
      // first alone and the three others in batches of BUFFER_SIZE / 8.
      ASSERT_EQ(ZU_Mutex_Lock(pair.a.get()->mutex, 0, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Endpoint_Register(at_a, 40, nullptr), ZU_Status_SUCCESS);
      EXPECT_TRUE(eventually([&] {
        qor_internal::label_database::DatabaseCounts counts{};
        return qor_internal::label_database::database_counts(pair.a.database(), &counts) &&
               counts.pending_changes == 0;
      }));
      for (uint32_t label : {41u, 42u, 43u})
        EXPECT_EQ(ZU_Endpoint_Register(at_a, label, nullptr), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Mutex_Unlock(pair.a.get()->mutex), ZU_Status_SUCCESS);
    }
    ASSERT_TRUE(eventually([&] {
      return labels_learnt(pair.b.database(), pair.b_stack.top(), {40, 41, 42, 43}, 4).size() == 4;
    }));
    settle({&pair.medium});
    std::vector<size_t> batches;
    std::vector<RegistrationEntry> announced;
    for (const qor_test::Arrival &arrival : pair.medium.arrivals(1)) {
      const Traffic traffic = traffic_of(mode(), arrival.frame);
      if (traffic.type != ROUTER_REGISTRATION_MESSAGE) continue;
      const std::vector<RegistrationEntry> entries = entries_in(traffic);
      batches.push_back(entries.size());
      announced.insert(announced.end(), entries.begin(), entries.end());
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_TRUE(same_entries(announced, {reg(40, 4), reg(41, 4), reg(42, 4), reg(43, 4)}))
        << describe(announced);

    // The last deregistration is announced as well.
    ASSERT_EQ(ZU_Endpoint_Deregister(at_a, 42), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] {
      return labels_learnt(pair.b.database(), pair.b_stack.top(), {40, 41, 42, 43}, 4) ==
             std::set<uint32_t>{40, 41, 43};
    }));
    settle({&pair.medium});
  }
}

// ---- partition, disconnect, reconnect ----------------------------------------------------

TEST_P(MultiRouterTest, PartitionDisconnectsAfterTheTimeoutAndHealingReconnects) {
  Pair pair(mode());
  TestEndpoint at_a(pair.a, nullptr, 0, kQueueDepth), at_b(pair.b, nullptr, 0, kQueueDepth);
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 7, nullptr), ZU_Status_SUCCESS);
  pair.start();
  ASSERT_TRUE(pair.a_stack.connected());
  ASSERT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {7}), std::set<uint32_t>{7});

  // Everything is lost both ways.
  RandomFaults partition;
  partition.drop = 1.0;
  pair.medium.set_random_faults(0, partition);
  pair.medium.set_random_faults(1, partition);
  for (int silent = 1; silent <= 5; ++silent) {
    pair.tick(clock_);
    ASSERT_TRUE(pair.a_stack.connected()) << "silent ping " << silent;
    ASSERT_TRUE(pair.b_stack.connected()) << "silent ping " << silent;
  }
  pair.tick(clock_);
  EXPECT_EQ(pair.a_stack.link_state(), uint32_t{STATE_UNCONNECTED});
  EXPECT_EQ(pair.b_stack.link_state(), uint32_t{STATE_UNCONNECTED});
  // The disconnect notice took B's labels out of A's database.
  EXPECT_TRUE(labels_learnt(pair.a.database(), pair.a_stack.top(), {7}).empty());
  EXPECT_EQ(qor_internal::simple_registration_disconnects(pair.a_stack.registration()), 1u);
  ASSERT_EQ(send_signed(at_a, 7, 0, payload(1), nullptr), ZU_Status_SUCCESS);
  pair.ticks(clock_, 3);
  EXPECT_EQ(qor_internal::simple_registration_disconnects(pair.a_stack.registration()), 1u);

  // Healed: the next pings find the peer, and the handshake runs again.
  pair.medium.clear_faults(0);
  pair.medium.clear_faults(1);
  pair.tick(clock_);
  EXPECT_TRUE(pair.a_stack.connected());
  EXPECT_TRUE(pair.b_stack.connected());
  EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {7}), std::set<uint32_t>{7});
  EXPECT_TRUE(drain(at_b).empty());  // what was sent during the partition is gone
  ASSERT_EQ(send_signed(at_a, 7, 0, payload(2), nullptr), ZU_Status_SUCCESS);
  settle({&pair.medium});
  const std::vector<Received> got = drain(at_b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, payload(2));
}

TEST_P(MultiRouterTest, AStackRegisteredAgainLearnsThePeersLabelsAgain) {
  Pair pair(mode());
  TestEndpoint at_a(pair.a, nullptr, 0, kQueueDepth), at_b(pair.b, nullptr, 0, kQueueDepth);
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 7, nullptr), ZU_Status_SUCCESS);
  pair.start();
  ASSERT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {7}), std::set<uint32_t>{7});

  // Taken off the router and given back, as an application does when it
  // restarts a link: what the router had learnt over it went with it.
  ASSERT_EQ(ZU_Router_Deregister_Protocol(pair.a.get(), pair.a_stack.top()), ZU_Status_SUCCESS);
  EXPECT_TRUE(labels_learnt(pair.a.database(), pair.a_stack.top(), {7}).empty());
  ASSERT_EQ(pair.a_stack.register_with(pair.a), ZU_Status_SUCCESS);
  settle({&pair.medium});
  for (int i = 0; i < 3 && labels_learnt(pair.a.database(), pair.a_stack.top(), {7}).empty(); ++i)
    pair.tick(clock_);
  EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {7}), std::set<uint32_t>{7});
  ASSERT_EQ(send_signed(at_a, 7, 0, payload(3), nullptr), ZU_Status_SUCCESS);
  settle({&pair.medium});
  const std::vector<Received> got = drain(at_b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, payload(3));
}

TEST_P(MultiRouterTest, OneWayLossTakesDownOnlyTheSideThatHearsNothing) {
  Pair pair(mode());
  pair.start();
  RandomFaults lost;
  lost.drop = 1.0;
  pair.medium.set_random_faults(0, lost);  // A hears nothing, B still hears A
  pair.ticks(clock_, 6);
  EXPECT_EQ(pair.a_stack.link_state(), uint32_t{STATE_UNCONNECTED});
  EXPECT_EQ(pair.b_stack.link_state(), uint32_t{STATE_CONNECTED});
  pair.medium.clear_faults(0);
  pair.tick(clock_);
  EXPECT_TRUE(pair.a_stack.connected());
}

// ---- bridging ----------------------------------------------------------------------------

// Routers 0 .. n-1 in a line; router i has a stack to the left (side 1 of
// medium i-1) and one to the right (side 0 of medium i). Every inner router
// bridges its two stacks both ways.
struct Chain {
  Chain(LinkMode mode, size_t count, uint32_t pass_on) {
    static const char *const kNames[] = {"LEFT0", "RIGHT0", "LEFT1", "RIGHT1",
                                         "LEFT2", "RIGHT2", "LEFT3", "RIGHT3"};
    for (size_t i = 0; i < count; ++i)
      nodes.push_back(std::make_unique<Node>(node(static_cast<uint16_t>(10 + i))));
    for (size_t i = 0; i + 1 < count; ++i) media.push_back(std::make_unique<LinkedMedium>(mode));
    left.resize(count);
    right.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0)
        left[i] = std::make_unique<LinkStack>(*nodes[i], *media[i - 1], 1, kNames[2 * i]);
      if (i + 1 < count)
        right[i] = std::make_unique<LinkStack>(*nodes[i], *media[i], 0, kNames[2 * i + 1]);
    }
    for (size_t i = 1; i + 1 < count; ++i) {
      for (auto [from, to] : {std::pair{left[i].get(), right[i].get()},
                              std::pair{right[i].get(), left[i].get()}})
        EXPECT_EQ(ZU_Router_Bridge_Protocol(*nodes[i], from->top(), to->top(), 0, 0, 0xFFFFFFFFu, 0,
                                            0xFFFFFFFFu, pass_on),
                  ZU_Status_SUCCESS);
    }
  }
  ~Chain() {
    // Stacks first, then the media they run over, then the routers.
    left.clear();
    right.clear();
    media.clear();
    nodes.clear();
  }
  // As Pair::start: frames wait until every stack is up.
  void start() {
    RandomFaults hold;
    hold.reorder = 1.0;
    for (const auto &medium : media)
      for (int side = 0; side < 2; ++side) medium->set_random_faults(side, hold);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (left[i]) {
        EXPECT_EQ(left[i]->register_with(*nodes[i]), ZU_Status_SUCCESS);
      }
      if (right[i]) {
        EXPECT_EQ(right[i]->register_with(*nodes[i]), ZU_Status_SUCCESS);
      }
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (left[i]) left[i]->wait_for_first_ping();
      if (right[i]) right[i]->wait_for_first_ping();
    }
    for (const auto &medium : media)
      for (int side = 0; side < 2; ++side) medium->clear_faults(side);
    settle(all_media());
  }
  std::vector<LinkedMedium *> all_media() const {
    std::vector<LinkedMedium *> all;
    for (const auto &medium : media) all.push_back(medium.get());
    return all;
  }
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<LinkedMedium>> media;
  std::vector<std::unique_ptr<LinkStack>> left, right;
};

TEST_P(MultiRouterTest, MiddleRouterBridgesLabelsAndMessagesBetweenItsTwoLinks) {
  Chain chain(mode(), 3, 0);
  TestEndpoint at_a(*chain.nodes[0], nullptr, 0, kQueueDepth),
      at_c(*chain.nodes[2], nullptr, 0, kQueueDepth);
  chain.start();
  ASSERT_TRUE(chain.right[0]->connected());
  ASSERT_TRUE(chain.left[2]->connected());

  ASSERT_EQ(ZU_Endpoint_Register(at_c, 30, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_a, 31, nullptr), ZU_Status_SUCCESS);
  settle(chain.all_media());
  // B learnt 30 from C and passed it on to A; 31 the other way.
  EXPECT_EQ(labels_learnt(chain.nodes[1]->database(), chain.right[1]->top(), {30}),
            std::set<uint32_t>{30});
  EXPECT_EQ(labels_learnt(chain.nodes[0]->database(), chain.right[0]->top(), {30}),
            std::set<uint32_t>{30});
  EXPECT_EQ(labels_learnt(chain.nodes[2]->database(), chain.left[2]->top(), {31}),
            std::set<uint32_t>{31});

  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(send_signed(at_a, 30, 0, payload(i), nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(send_signed(at_c, 31, 0, payload(50 + i), nullptr), ZU_Status_SUCCESS);
  }
  settle(chain.all_media());
  const std::vector<Received> got_c = drain(at_c), got_a = drain(at_a);
  ASSERT_EQ(got_c.size(), 5u);
  ASSERT_EQ(got_a.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got_c[i].data, payload(i));
    EXPECT_EQ(got_c[i].source_node, 10u);
    EXPECT_EQ(got_a[i].data, payload(50 + i));
  }

  // C's link to B goes down: B forgets C's labels and withdraws them at A.
  RandomFaults lost;
  lost.drop = 1.0;
  chain.media[1]->set_random_faults(0, lost);
  chain.media[1]->set_random_faults(1, lost);
  for (int i = 0; i < 6; ++i)
    tick(clock_, {chain.right[0].get(), chain.left[1].get(), chain.right[1].get(),
                  chain.left[2].get()},
         chain.all_media());
  EXPECT_EQ(chain.right[1]->link_state(), uint32_t{STATE_UNCONNECTED});
  EXPECT_TRUE(labels_learnt(chain.nodes[1]->database(), chain.right[1]->top(), {30}).empty());
  EXPECT_TRUE(labels_learnt(chain.nodes[0]->database(), chain.right[0]->top(), {30}).empty());
  EXPECT_TRUE(chain.right[0]->connected());
}

TEST_P(MultiRouterTest, ForwardedRegistrationsArePassedOnOnlyOverPassOnRules) {
  for (uint32_t pass_on : {0u, 1u}) {
    SCOPED_TRACE(pass_on);
    Chain chain(mode(), 4, pass_on);
    TestEndpoint at_a(*chain.nodes[0], nullptr, 0, kQueueDepth),
        at_d(*chain.nodes[3], nullptr, 0, kQueueDepth);
    chain.start();
    ASSERT_EQ(ZU_Endpoint_Register(at_d, 40, nullptr), ZU_Status_SUCCESS);
    settle(chain.all_media());
    // C hears it from D directly and passes it on (forwarded) to B; B
    // passes a forwarded registration on to A only over a pass-on rule.
    EXPECT_EQ(labels_learnt(chain.nodes[1]->database(), chain.right[1]->top(), {40}),
              std::set<uint32_t>{40});
    EXPECT_EQ(labels_learnt(chain.nodes[0]->database(), chain.right[0]->top(), {40}).size(),
              size_t{pass_on});
    ASSERT_EQ(send_signed(at_a, 40, 0, payload(9), nullptr), ZU_Status_SUCCESS);
    settle(chain.all_media());
    const std::vector<Received> got = drain(at_d);
    ASSERT_EQ(got.size(), size_t{pass_on});
    if (pass_on != 0) {
      EXPECT_EQ(got[0].data, payload(9));
      EXPECT_EQ(got[0].source_node, 10u);
    }
  }
}

// ---- authentication ----------------------------------------------------------------------

TEST_P(MultiRouterTest, AuthenticationMatrix) {
  // Signer keys: 0 none. A node accepts registration traffic from a peer
  // when the peer signs it with the same key, or when the peer does not sign
  // and authentication is not required; a link comes up when the peer
  // accepts its query.
  struct Side {
    uint8_t key;
    uint32_t require;
  };
  const auto accepts = [](const Side &receiver, const Side &sender) {
    return sender.key != 0 ? receiver.key == sender.key : receiver.require == 0;
  };
  int combinations = 0;
  for (uint8_t a_key : {0, 1})
    for (uint32_t a_require : {0u, 1u})
      for (uint8_t b_key : {0, 1, 2})
        for (uint32_t b_require : {0u, 1u}) {
          const Side a{a_key, a_require}, b{b_key, b_require};
          SCOPED_TRACE(testing::Message() << "A key " << int{a_key} << " requires " << a_require
                                          << ", B key " << int{b_key} << " requires "
                                          << b_require);
          std::unique_ptr<ScopedEncryptor> a_signer, b_signer;
          if (a_key != 0) a_signer = std::make_unique<ScopedEncryptor>(message_test::kChecksumSigner, a_key);
          if (b_key != 0) b_signer = std::make_unique<ScopedEncryptor>(message_test::kChecksumSigner, b_key);
          {
            Pair pair(mode(), node(1, a_require), node(2, b_require),
                      a_signer ? a_signer->get() : nullptr, b_signer ? b_signer->get() : nullptr);
            TestEndpoint at_a(pair.a, nullptr, 0, kQueueDepth), at_b(pair.b, nullptr, 0, kQueueDepth);
            ASSERT_EQ(ZU_Endpoint_Register(at_a, 11, nullptr), ZU_Status_SUCCESS);
            ASSERT_EQ(ZU_Endpoint_Register(at_b, 22, nullptr), ZU_Status_SUCCESS);
            pair.start();
            EXPECT_EQ(pair.a_stack.connected(), accepts(b, a));
            EXPECT_EQ(pair.b_stack.connected(), accepts(a, b));
            EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {22}).size(),
                      size_t{accepts(b, a) && accepts(a, b)});
            EXPECT_EQ(labels_learnt(pair.b.database(), pair.b_stack.top(), {11}).size(),
                      size_t{accepts(a, b) && accepts(b, a)});
            // Announcements after the handshake follow the same rule.
            ASSERT_EQ(ZU_Endpoint_Register(at_b, 23, nullptr), ZU_Status_SUCCESS);
            settle({&pair.medium});
            EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {23}).size(),
                      size_t{accepts(a, b)});
          }
          ++combinations;
        }
  EXPECT_EQ(combinations, 24);
}

TEST_P(MultiRouterTest, DisconnectNoticesFromThePeerAreRefusedWhenAuthenticationIsRequired) {
  ScopedEncryptor a_signer(message_test::kChecksumSigner, 1), b_signer(message_test::kChecksumSigner, 1);
  Pair pair(mode(), node(1, 1), node(2, 1), a_signer.get(), b_signer.get());
  TestEndpoint at_b(pair.b, nullptr, 0, kQueueDepth);
  ASSERT_EQ(ZU_Endpoint_Register(at_b, 22, nullptr), ZU_Status_SUCCESS);
  pair.start();
  ASSERT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {22}), std::set<uint32_t>{22});
  // A disconnect notice that arrives over the medium, as a peer would send it.
  std::vector<uint8_t> frame;
  if (mode() == LinkMode::kDataOnly) {
    frame.resize(ZU_DECOUPLING_HEADER_SIZE + 1);
    qor_internal::encode_decoupling_header({0, 0, ROUTER_DISCONNECT_MESSAGE, 0, 8, 1}, frame.data());
  } else {
    frame = frame_of(ROUTER_DISCONNECT_MESSAGE, 0, {0});
  }
  pair.medium.inject(0, frame);
  settle({&pair.medium});
  EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), {22}), std::set<uint32_t>{22});
  // The layer's own notice is accepted.
  RandomFaults lost;
  lost.drop = 1.0;
  pair.medium.set_random_faults(0, lost);
  pair.ticks(clock_, 6);
  EXPECT_TRUE(labels_learnt(pair.a.database(), pair.a_stack.top(), {22}).empty());
}

// ---- faults on the medium ----------------------------------------------------------------

// Signed routers that require authentication, so that damaged registration
// traffic is refused rather than believed, and signed labeled messages, so
// that a damaged payload is reported rather than delivered.
struct GuardedPair {
  explicit GuardedPair(LinkMode mode)
      : a_signer(message_test::kChecksumSigner, 1),
        b_signer(message_test::kChecksumSigner, 1),
        pair(mode, node(1, 1), node(2, 1), a_signer.get(), b_signer.get()),
        at_a(pair.a, nullptr, 0, kQueueDepth),
        at_b(pair.b, nullptr, 0, kQueueDepth) {
    EXPECT_EQ(ZU_Endpoint_Register(at_b, 7, nullptr), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Endpoint_Register(at_a, 8, nullptr), ZU_Status_SUCCESS);
    pair.start();
    EXPECT_TRUE(pair.a_stack.connected());
    EXPECT_TRUE(pair.b_stack.connected());
  }
  // Sends message `number` from A to B.
  void send(uint32_t number) {
    EXPECT_EQ(send_signed(at_a, 7, 0, payload(number), a_signer.get()), ZU_Status_SUCCESS);
  }
  // The numbers of the intact messages B received, in order; a message
  // whose check fails (its signature or its own payload check) counts in
  // `damaged`.
  std::vector<uint32_t> received_at_b(size_t *damaged = nullptr) {
    std::vector<uint32_t> numbers;
    for (const Received &got : drain(at_b, b_signer.get())) {
      uint32_t number = 0;
      if (got.status == ZU_Status_SUCCESS && got.label == 7 && intact(got.data, &number))
        numbers.push_back(number);
      else if (damaged != nullptr)
        ++*damaged;
      else
        ADD_FAILURE() << "damaged message delivered, status " << got.status;
    }
    return numbers;
  }
  ScopedEncryptor a_signer, b_signer;
  Pair pair;
  TestEndpoint at_a, at_b;
};

TEST_P(MultiRouterTest, DroppedDuplicatedReorderedAndDelayedFramesArriveAsTheFaultSays) {
  struct Case {
    const char *name;
    Fault fault;
    std::vector<uint32_t> expected;  // of messages 0, 1, 2 sent in order
  };
  const std::vector<Case> cases = {
      {"drop", qor_test::drop_frame(), {1, 2}},
      {"duplicate", qor_test::duplicate_frame(), {0, 0, 1, 2}},
      {"reorder", qor_test::reorder_frame(), {1, 0, 2}},
      {"delay", qor_test::delay_by(std::chrono::milliseconds(100)), {1, 2, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GuardedPair guarded(mode());
    LinkedMedium &medium = guarded.pair.medium;
    const uint64_t first = medium.fault_counts(1).carried;
    medium.set_fault_script(1, {ScriptedFault{first, c.fault}});
    guarded.send(0);
    guarded.send(1);
    guarded.send(2);
    settle({&medium});
    EXPECT_EQ(guarded.received_at_b(), c.expected);
    EXPECT_TRUE(guarded.pair.b_stack.connected());
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(guarded.pair.a_stack.pool()), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(guarded.pair.b_stack.pool()), 0u);
  }
}

TEST_P(MultiRouterTest, EveryTruncationOfAFrameIsRefusedAndReleased) {
  GuardedPair guarded(mode());
  LinkedMedium &medium = guarded.pair.medium;
  medium.record_arrivals(1);
  guarded.send(0);
  settle({&medium});
  ASSERT_EQ(guarded.received_at_b(), std::vector<uint32_t>{0});
  const std::vector<qor_test::Arrival> seen = medium.arrivals(1);
  ASSERT_FALSE(seen.empty());
  const size_t frame_size = seen.back().frame.size();
  ASSERT_GT(frame_size, 40u);

  for (size_t keep = 0; keep < frame_size; ++keep) {
    SCOPED_TRACE(keep);
    const uint64_t dropped = medium.dropped(1), refused = guarded.pair.b_stack.refused();
    medium.set_fault_script(1, {ScriptedFault{medium.fault_counts(1).carried,
                                              qor_test::truncate_to(keep)}});
    guarded.send(1);
    settle({&medium});
    EXPECT_TRUE(guarded.received_at_b().empty());
    // Not taken by the stack: refused by the medium's own header check, or
    // (where only data travels) by the decoupling layer that reads it first.
    EXPECT_EQ(medium.dropped(1) - dropped, 1u);
    EXPECT_EQ(guarded.pair.b_stack.refused() - refused, mode() == LinkMode::kDataOnly ? 1u : 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(guarded.pair.b_stack.pool()), 0u);
  }
  // Untouched frames still go through.
  guarded.send(2);
  settle({&medium});
  EXPECT_EQ(guarded.received_at_b(), std::vector<uint32_t>{2});
}

TEST_P(MultiRouterTest, CorruptedFramesAreRefusedOrReportedNeverDeliveredDamaged) {
  GuardedPair guarded(mode());
  LinkedMedium &medium = guarded.pair.medium;
  medium.record_arrivals(1);
  guarded.send(0);
  settle({&medium});
  ASSERT_EQ(guarded.received_at_b(), std::vector<uint32_t>{0});
  const size_t frame_size = medium.arrivals(1).back().frame.size();

  size_t delivered = 0, damaged = 0, lost = 0;
  for (size_t offset = 0; offset < frame_size; ++offset) {
    for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " mask " << int{mask});
      medium.set_fault_script(1, {ScriptedFault{medium.fault_counts(1).carried,
                                                qor_test::corrupt_at({offset}, mask)}});
      guarded.send(offset);
      settle({&medium});
      size_t bad = 0;
      const std::vector<uint32_t> got = guarded.received_at_b(&bad);
      damaged += bad;
      if (got.empty() && bad == 0) ++lost;
      for (uint32_t number : got) {
        EXPECT_EQ(number, offset);
        ++delivered;
      }
      EXPECT_LE(got.size(), 1u);
    }
  }
  // The type byte made unknown is refused by the registration layer itself.
  const size_t type_offset = mode() == LinkMode::kDataOnly ? 8 : 0;
  const uint64_t refused = guarded.pair.b_stack.registration_refused();
  medium.set_fault_script(
      1, {ScriptedFault{medium.fault_counts(1).carried, qor_test::corrupt_at({type_offset}, 0x10)}});
  guarded.send(7777);
  settle({&medium});
  EXPECT_TRUE(guarded.received_at_b().empty());
  EXPECT_EQ(guarded.pair.b_stack.registration_refused(), refused + 1);

  // Damage was found somewhere: some frames went through (fields nobody
  // reads), some were refused, and damaged payloads failed their check.
  EXPECT_GT(delivered, 0u);
  EXPECT_GT(lost, 0u);
  EXPECT_GT(damaged, 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(guarded.pair.b_stack.pool()), 0u);
  // B's database still holds exactly what A registered.
  EXPECT_EQ(labels_learnt(guarded.pair.b.database(), guarded.pair.b_stack.top(), {7, 8, 9}),
            std::set<uint32_t>{8});
  guarded.send(99);
  settle({&medium});
  EXPECT_EQ(guarded.received_at_b(), std::vector<uint32_t>{99});
}

TEST_P(MultiRouterTest, RandomFaultsBothWaysLeaveNothingCorruptedAndEveryBufferBack) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    GuardedPair guarded(mode());
    Pair &pair = guarded.pair;
    RandomFaults faults;
    faults.seed = seed;
    faults.drop = 0.05;
    faults.truncate = 0.05;
    faults.corrupt = 0.05;
    faults.duplicate = 0.05;
    faults.reorder = 0.05;
    faults.delay = 0.05;
    faults.corrupt_bytes = 2;
    pair.medium.set_random_faults(1, faults);
    faults.seed = seed * 1000 + 7;
    pair.medium.set_random_faults(0, faults);

    std::set<uint32_t> at_b_got;
    std::set<uint32_t> at_a_got;
    for (uint32_t round = 0; round < 40; ++round) {
      for (uint32_t i = 0; i < 4; ++i) {
        guarded.send(round * 4 + i);
        EXPECT_EQ(send_signed(guarded.at_b, 8, 0, payload(10000 + round * 4 + i),
                              guarded.b_signer.get()),
                  ZU_Status_SUCCESS);
      }
      // A registration change now and then, so that announcements meet the
      // faults too.
      if (round % 10 == 5) {
        EXPECT_EQ(ZU_Endpoint_Register(guarded.at_b, 100 + round, nullptr), ZU_Status_SUCCESS);
      }
      pair.tick(clock_);
      size_t damaged = 0;
      for (uint32_t number : guarded.received_at_b(&damaged)) {
        EXPECT_LT(number, 160u);
        at_b_got.insert(number);
      }
      for (const Received &got : drain(guarded.at_a, guarded.a_signer.get())) {
        uint32_t number = 0;
        if (got.status == ZU_Status_SUCCESS && intact(got.data, &number)) {
          EXPECT_GE(number, 10000u);
          at_a_got.insert(number);
        } else {
          EXPECT_NE(got.status, ZU_Status_SUCCESS) << "damaged message delivered";
        }
      }
      pair.medium.release_held(0);
      pair.medium.release_held(1);
    }
    const qor_test::FaultCounts counts = pair.medium.fault_counts(1);
    EXPECT_GT(counts.truncated + counts.corrupted, 0u);
    EXPECT_GT(at_b_got.size(), 0u);
    EXPECT_GT(at_a_got.size(), 0u);

    // Healed, the link comes back and knows exactly what each side registered.
    pair.medium.clear_faults(0);
    pair.medium.clear_faults(1);
    settle({&pair.medium});
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pair.a_stack.pool()), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pair.b_stack.pool()), 0u);
    for (int i = 0; i < 8 && !(pair.a_stack.connected() && pair.b_stack.connected()); ++i)
      pair.tick(clock_);
    // A full exchange from a clean start: a disconnect on each side, then
    // the handshake again.
    RandomFaults partition;
    partition.drop = 1.0;
    pair.medium.set_random_faults(0, partition);
    pair.medium.set_random_faults(1, partition);
    pair.ticks(clock_, 6);
    pair.medium.clear_faults(0);
    pair.medium.clear_faults(1);
    pair.tick(clock_);
    ASSERT_TRUE(pair.a_stack.connected());
    ASSERT_TRUE(pair.b_stack.connected());
    std::vector<uint32_t> b_labels = {7};
    for (uint32_t round = 5; round < 40; round += 10) b_labels.push_back(100 + round);
    std::vector<uint32_t> candidates = b_labels;
    for (uint32_t label = 0; label < 300; ++label) candidates.push_back(label);
    EXPECT_EQ(labels_learnt(pair.a.database(), pair.a_stack.top(), candidates),
              std::set<uint32_t>(b_labels.begin(), b_labels.end()));
    EXPECT_EQ(labels_learnt(pair.b.database(), pair.b_stack.top(), candidates),
              std::set<uint32_t>{8});
    guarded.send(5000);
    settle({&pair.medium});
    EXPECT_EQ(guarded.received_at_b(), std::vector<uint32_t>{5000});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MultiRouterTest,
                         ::testing::Values(LinkMode::kDataOnly, LinkMode::kHeaderAndData),
                         [](const ::testing::TestParamInfo<LinkMode> &info) {
                           return info.param == LinkMode::kDataOnly ? std::string("DataOnly")
                                                                    : std::string("HeaderAndData");
                         });

}  // namespace
