// The basic registration layer between two edge layers: pings to every peer
// on a fake clock, answers to each peer, the per-peer handshake and silence
// count with its disconnect notice, media addresses beyond the peer table,
// and the lifecycle (delete without enable or disable, disable and enable
// again, a ping thread that outlives delete's join, an exhausted pool).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocol_stack.hpp"
#include "protocols/basic_registration/basic_registration_internal.hpp"
#include "qor/zu_basic_registration.h"
#include "qor/zu_environment.h"
#include "router/router_buffer_internal.hpp"
#include "support/poll_until.hpp"

namespace {

using protocols_test::Captured;
using protocols_test::Edge;
using protocols_test::edge_layer_operations;
using protocols_test::make_buffer;
using time_test::FakeClock;

// Both the period put into the record and the step by which tick() moves the clock. The two must
// stay equal, or one tick would no longer be one ping period.
constexpr uint32_t kPingRate = 100;  // ms
constexpr uint32_t kPeers = 4;

// The peer count is also the size of the link table, so valid media addresses run from 0 to peers
// - 1. A ping timeout of 0 turns the silence check off.
zu_router_protocol_basic_registration_configuration_structure configuration(
    uint16_t ping_timeout = 5, uint32_t peers = kPeers) {
  zu_router_protocol_basic_registration_configuration_structure record{};
  record.peer_count = peers;
  record.ping_rate = kPingRate;
  record.ping_timeout = ping_timeout;
  record.ping_thread = {"PingThread", 0, time_test::kNormalPriority, 0};
  return record;
}

using qor_test::eventually;

// A bottom layer whose transmit can be made to hold every buffer until it is
// let go, as a medium that blocks would.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int inside = 0;
};

// Its one caller is compiled out when QOR_OLDER_EDITION is set, hence maybe_unused. The layer
// keeps the configuration pointer itself, not a copy, so the Gate must still exist whenever a
// buffer is sent down.
[[maybe_unused]] const zu_router_protocol_operations_structure *gate_layer_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    // The private data is a single pointer, which initialize fills in and transmit reads back.
    operations.size = [](const void *) -> uint32_t { return sizeof(Gate *); };
    operations.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    operations.transmit = [](ZU_Router_Protocol_Type layer,
                             routerProtocolHeaderStructure *buffer) -> ZU_Status {
      Gate *gate = *static_cast<Gate **>(zu_router_protocol_private_data(layer));
      std::unique_lock lock(gate->mutex);
      // Counted and announced before the wait, so a test can tell that a thread is really held
      // here and not merely on its way.
      ++gate->inside;
      gate->changed.notify_all();
      // The wait lets go of the mutex while it blocks, which is what allows the test to lock it
      // and open the gate. With the gate already open the buffer passes straight through.
      gate->changed.wait(lock, [&] { return !gate->closed; });
      --gate->inside;
      // Returning success means the buffer was taken over, so it has to be released here; nobody
      // above will do it.
      ZU_Router_Buffer_Release(buffer);
      return ZU_Status_SUCCESS;
    };
    return operations;
  }();
  return &table;
}

// kCreatedOnly stops build() after binding, for tests that look at the layer before enable or that
// cannot wait for a first ping round.
enum class Start { kEnabled, kCreatedOnly };

// A fake-clocked system clock handler and a stack of top edge, basic
// registration, bottom edge over a fixed pool.
class BasicRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock handler has to exist before build(), because the layer under test cannot be
    // created without one.
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
    // Sixteen small and eight large buffers, 24 together. The exhausted-pool test relies on that
    // sum.
    pool_ = protocols_test::make_fixed_pool({{16, 64}, {8, 1024}});
    ASSERT_NE(pool_, nullptr);
  }

  void TearDown() override {
    // The stack goes first so that the ping thread is gone before the pool is counted and deleted;
    // the clock handler that drives the thread goes last.
    close_stack();
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    time_test::stop_fake_system_clock(handler_);
  }

  // Returns the status of the enable, or success for kCreatedOnly. A bottom module given by the
  // caller replaces the recording edge, and below_ then sees no frames.
  ZU_Status build(const zu_router_protocol_basic_registration_configuration_structure &record,
                  Start start = Start::kEnabled,
                  const zu_router_protocol_operations_structure *bottom_module = nullptr,
                  const void *bottom_configuration = nullptr) {
    // Copied into the fixture because Create is handed its address; the caller's record is often a
    // temporary.
    record_ = record;
    // Fresh edges for each build, so a second stack in the same test starts with empty frame
    // lists. The previous stack must be closed by then, since its layers were given pointers to
    // the old edges.
    above_ = std::make_unique<Edge>();
    below_ = std::make_unique<Edge>();
    ZU_Status status = 99;
    top_ = ZU_Router_Protocol_Create(edge_layer_operations(), above_.get(), &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    layer_ = ZU_Router_Protocol_Create(zu_get_zu_router_protocol_basic_registration(), &record_,
                                       &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    if (bottom_module == nullptr) {
      bottom_module = edge_layer_operations();
      bottom_configuration = below_.get();
    }
    bottom_ = ZU_Router_Protocol_Create(bottom_module, bottom_configuration, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    // The arguments are the layer, its upper neighbour, its lower neighbour and the pool; null
    // marks an end of the stack.
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, layer_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(layer_, top_, bottom_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, layer_, nullptr, pool_), ZU_Status_SUCCESS);
    if (start == Start::kCreatedOnly) return ZU_Status_SUCCESS;
    const ZU_Status enabled = ZU_Router_Protocol_Enable_Stack(top_);
    if (enabled == ZU_Status_SUCCESS) {
      // The first ping comes from the ping thread, not from the enable call. Waiting for it here
      // lets tests count on exactly one round having passed when build() returns.
      EXPECT_TRUE(eventually([&] { return view().ping_rounds >= 1; })) << "no first ping";
    }
    return enabled;
  }

  void close_stack() {
    // Nothing was built, or the stack was already closed. This lets TearDown call close_stack()
    // whatever the test did before.
    if (top_ == nullptr) return;
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(bottom_), ZU_Status_SUCCESS);
    // Some tests delete the middle layer themselves and set layer_ to null, so that it is not
    // deleted a second time here.
    if (layer_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    top_ = layer_ = bottom_ = nullptr;
  }

  qor_internal::BasicRegistrationView view() const {
    return qor_internal::basic_registration_view(layer_);
  }
  uint32_t state(uint32_t peer) const {
    return qor_internal::basic_registration_link_state(layer_, peer);
  }
  std::vector<uint32_t> states() const {
    std::vector<uint32_t> all;
    // The index in the result is the peer's media address, and the length follows the record of
    // the latest build.
    for (uint32_t peer = 0; peer < record_.peer_count; ++peer) all.push_back(state(peer));
    return all;
  }

  // One ping period on the fake clock; returns when the ping thread has
  // finished that period's ping and link check.
  void tick() {
    // Read before the clock moves. Read afterwards, it might already include the new round, and
    // the wait below would look for one more that never comes.
    const uint64_t before = view().ping_rounds;
    ASSERT_EQ(clock_.advance_ms(kPingRate), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return view().ping_rounds > before; }))
        << "the period brought no ping";
  }
  void ticks(int count) {
    // Step by step, not one large advance, so that each period's ping and link check is finished
    // before the next begins. A failed assertion inside tick() leaves only tick(), not this loop.
    for (int i = 0; i < count; ++i) tick();
  }

  // A buffer handed up into the layer from below by a binding that stamps
  // the peer's index; a refused one is released here, as a binding would.
  ZU_Status from_peer(uint32_t peer, uint8_t type, const std::vector<uint8_t> &data = {}) {
    routerProtocolHeaderStructure *buffer =
        make_buffer(pool_, data, type, static_cast<uint32_t>(data.size()), peer);
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    // Sent from the bottom layer, so it arrives in the receive operation of the layer under test.
    // On success the buffer belongs to the receiver and must not be touched again.
    const ZU_Status status = ZU_Router_Protocol_Send_Up_Stack(bottom_, buffer);
    if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return status;
  }
  // The peer's half of the handshake.
  void connect(uint32_t peer) {
    ASSERT_EQ(from_peer(peer, ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
    ASSERT_EQ(from_peer(peer, ROUTER_REGISTRATION_RESPONSE), ZU_Status_SUCCESS);
    ASSERT_EQ(state(peer), uint32_t{STATE_CONNECTED});
  }

  // Frames sent down after the first `skip`, pings left out.
  std::vector<Captured> sent_down_besides_pings(size_t skip = 0) {
    std::vector<Captured> frames;
    const std::vector<Captured> all = below_->frames();
    for (size_t i = skip; i < all.size(); ++i)
      if (all[i].header.type != ROUTER_PING) frames.push_back(all[i]);
    return frames;
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  ZU_Router_Buffer_Type pool_ = nullptr;
  // The edges are handed to the layers as configuration by raw pointer, so they must outlive them;
  // TearDown closes the stack before these members are destroyed.
  std::unique_ptr<Edge> above_, below_;
  zu_router_protocol_basic_registration_configuration_structure record_{};
  // Null means not built or already deleted, which is what close_stack() goes by.
  ZU_Router_Protocol_Type top_ = nullptr, layer_ = nullptr, bottom_ = nullptr;
};

// ---- the module table and creation -------------------------------------------

TEST_F(BasicRegistrationTest, TableHasTheSevenOperations) {
  const zu_router_protocol_operations_structure *table =
      zu_get_zu_router_protocol_basic_registration();
  ASSERT_NE(table, nullptr);
  // Two calls give the same address: there is one shared table, not a new one for each call.
  EXPECT_EQ(table, zu_get_zu_router_protocol_basic_registration());
  for (const void *operation :
       {reinterpret_cast<const void *>(table->size), reinterpret_cast<const void *>(table->initialize),
        reinterpret_cast<const void *>(table->enable), reinterpret_cast<const void *>(table->disable),
        reinterpret_cast<const void *>(table->destroy),
        reinterpret_cast<const void *>(table->transmit),
        reinterpret_cast<const void *>(table->receive)})
    EXPECT_NE(operation, nullptr);
#if !QOR_OLDER_EDITION
  EXPECT_EQ(table->reserved_7, nullptr);
  EXPECT_EQ(table->reserved_8, nullptr);
#endif
}

TEST_F(BasicRegistrationTest, CreationIsRefusedWithoutConfigurationMemoryOrSystemClockHandler) {
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_zu_router_protocol_basic_registration(), nullptr,
                                      &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);

  // A peer table no memory holds.
  const auto huge = configuration(5, 0xFFFFFFFFu);
  // Set back to a value no call is expected to return, so the status of the previous attempt
  // cannot pass for this one.
  status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_zu_router_protocol_basic_registration(), &huge,
                                      &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);

  ASSERT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
  // Cleared so that TearDown does not hand on a handler that is already deleted.
  handler_ = nullptr;
  const auto record = configuration();
  status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_zu_router_protocol_basic_registration(), &record,
                                      &status),
            nullptr);
  EXPECT_NE(status, ZU_Status_SUCCESS);
}

// ---- pings and answers ---------------------------------------------------------

TEST_F(BasicRegistrationTest, InitializedLayerPingsOnlyOnceEnabled) {
  ASSERT_EQ(build(configuration(), Start::kCreatedOnly), ZU_Status_SUCCESS);
  EXPECT_TRUE(view().ping_thread_running);  // started by initialize, waiting
  // Advanced directly because tick() waits for a ping round, and here none may come.
  ASSERT_EQ(clock_.advance_ms(3 * kPingRate), ZU_Status_SUCCESS);
  EXPECT_EQ(view().ping_rounds, 0u);
  EXPECT_EQ(below_->count(), 0u);
  EXPECT_EQ(states(), std::vector<uint32_t>(kPeers, STATE_UNKNOWN));
}

TEST_F(BasicRegistrationTest, PingsGoToEveryPeerAtEnableAndOncePerPeriod) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ticks(3);
  // One ping at enable and one for each of the three periods make four.
  ASSERT_TRUE(below_->wait_for(4));
  const std::vector<Captured> pings = below_->frames();
  ASSERT_EQ(pings.size(), 4u);
  for (const Captured &ping : pings) {
    EXPECT_EQ(ping.header.type, ROUTER_PING);
    EXPECT_EQ(ping.header.flags, 0);
    EXPECT_EQ(ping.header.header_length, 8);
    EXPECT_EQ(ping.header.size, 0u);
    // A round is a single frame addressed to all peers. One frame for each of the four peers would
    // have made 16 here instead of 4.
    EXPECT_EQ(ping.media_address, ZU_ROUTER_MEDIA_ADDRESS_ALL);
    EXPECT_EQ(ping.quality_of_service, 0u);
    EXPECT_TRUE(ping.data.empty());
  }
  EXPECT_EQ(view().ping_counter, 4);
  // Pings move no link: only what a peer sends does.
  EXPECT_EQ(states(), std::vector<uint32_t>(kPeers, STATE_UNKNOWN));
}

TEST_F(BasicRegistrationTest, EachPeersPingIsAnsweredToThatPeerAndMovesOnlyItsLink) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  // Peer 2 before peer 0, so that an answer addressed by arrival order instead of by the sender's
  // index would show.
  ASSERT_EQ(from_peer(2, ROUTER_PING), ZU_Status_SUCCESS);
  ASSERT_EQ(from_peer(0, ROUTER_PING), ZU_Status_SUCCESS);
  // Read without waiting: the answers go down within the receive call itself, before from_peer()
  // returns.
  const std::vector<Captured> answers = sent_down_besides_pings();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].header.type, ROUTER_PING_RESPONSE);
  EXPECT_EQ(answers[0].media_address, 2u);
  EXPECT_EQ(answers[0].header.size, 0u);
  EXPECT_EQ(answers[1].media_address, 0u);
  EXPECT_EQ(states(), (std::vector<uint32_t>{STATE_UNCONNECTED, STATE_UNKNOWN,
                                             STATE_UNCONNECTED, STATE_UNKNOWN}));
  EXPECT_EQ(above_->count(), 0u);
}

TEST_F(BasicRegistrationTest, TwoPeersAnsweringOnePingAreAskedAndConnectedEachOnItsOwn) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ASSERT_EQ(from_peer(1, ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  ASSERT_EQ(from_peer(3, ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  std::vector<Captured> queries = sent_down_besides_pings();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].header.type, ROUTER_REGISTRATION_QUERY);
  EXPECT_EQ(queries[0].media_address, 1u);
  EXPECT_EQ(queries[0].header.size, 0u);
  EXPECT_EQ(queries[1].header.type, ROUTER_REGISTRATION_QUERY);
  EXPECT_EQ(queries[1].media_address, 3u);

  // Peer 3 finishes first although peer 1 was asked first, which shows that the two handshakes
  // share no state.
  ASSERT_EQ(from_peer(3, ROUTER_REGISTRATION_RESPONSE), ZU_Status_SUCCESS);
  EXPECT_EQ(states(), (std::vector<uint32_t>{STATE_UNKNOWN, STATE_UNCONNECTED, STATE_UNKNOWN,
                                             STATE_CONNECTED}));
  ASSERT_EQ(from_peer(1, ROUTER_REGISTRATION_RESPONSE), ZU_Status_SUCCESS);
  EXPECT_EQ(state(1), uint32_t{STATE_CONNECTED});
  // The two frames are the registration responses, which go on up once accepted. The ping
  // responses end in this layer.
  ASSERT_TRUE(above_->wait_for(2));
  EXPECT_EQ(above_->frames()[0].media_address, 3u);

  // Connected: a ping response is taken and nothing is sent for it.
  const size_t sent = below_->count();
  ASSERT_EQ(from_peer(1, ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  // The full count can be compared, pings included, because the fake clock stands still and no
  // period can end in between.
  EXPECT_EQ(below_->count(), sent);
}

TEST_F(BasicRegistrationTest, AResponseToNoQueryIsRefusedAndConnectsNothing) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  EXPECT_EQ(from_peer(2, ROUTER_REGISTRATION_RESPONSE), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(state(2), uint32_t{STATE_UNKNOWN});
  // Counted as refused link traffic, apart from refused_buffers, which counts malformed frames and
  // unknown types.
  EXPECT_EQ(view().refused_link_traffic, 1u);
  EXPECT_EQ(above_->count(), 0u);
}

TEST_F(BasicRegistrationTest, OtherTrafficPassesUpAndDownUnchangedWithItsPeer) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  const std::vector<uint8_t> data = protocols_test::pattern(40, 3);
  for (uint8_t type : {ROUTER_REGISTRATION_QUERY, ROUTER_REGISTRATION_MESSAGE,
                       ROUTER_BINDING_MESSAGE, ROUTER_LABELED_MESSAGE})
    ASSERT_EQ(from_peer(1, type, data), ZU_Status_SUCCESS);
  ASSERT_TRUE(above_->wait_for(4));
  for (const Captured &frame : above_->frames()) {
    EXPECT_EQ(frame.media_address, 1u);
    EXPECT_EQ(frame.data, data);
  }
  // A labeled message is a sign of life but no handshake step.
  EXPECT_EQ(state(1), uint32_t{STATE_UNKNOWN});

  routerProtocolHeaderStructure *down =
      make_buffer(pool_, data, ROUTER_LABELED_MESSAGE, 40, 3, 1);
  ASSERT_EQ(ZU_Router_Protocol_Send_Down_Stack(top_, down), ZU_Status_SUCCESS);
  const std::vector<Captured> sent = sent_down_besides_pings();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].media_address, 3u);
  EXPECT_EQ(sent[0].quality_of_service, 1u);
  EXPECT_EQ(sent[0].data, data);
}

// ---- media addresses beyond the table ------------------------------------------

TEST_F(BasicRegistrationTest, AMediaAddressBeyondTheTableChangesNoLink) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  // With four peers these are the first two indices past the table, a large one, and the address
  // that means all peers, which is no index either.
  for (uint32_t address : {kPeers, kPeers + 1, 0x7FFFFFFFu, ZU_ROUTER_MEDIA_ADDRESS_ALL}) {
    SCOPED_TRACE(address);
    const size_t sent = below_->count();
    const size_t up = above_->count();
    EXPECT_EQ(from_peer(address, ROUTER_PING), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(from_peer(address, ROUTER_PING_RESPONSE), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(below_->count(), sent) << "no answer goes to a peer without a link";
    // Other types go up as they came, and still change no link.
    ASSERT_EQ(from_peer(address, ROUTER_LABELED_MESSAGE, {1, 2, 3}), ZU_Status_SUCCESS);
    // A registration response from a peer in the table would be refused without a query. With no
    // link to check it against, it is passed up like other traffic.
    ASSERT_EQ(from_peer(address, ROUTER_REGISTRATION_RESPONSE), ZU_Status_SUCCESS);
    ASSERT_TRUE(above_->wait_for(up + 2));
    EXPECT_EQ(above_->frames()[up].media_address, address);
  }
  // Four addresses, each with a refused ping and a refused ping response.
  EXPECT_EQ(view().untracked_pings, 8u);
  EXPECT_EQ(states(), std::vector<uint32_t>(kPeers, STATE_UNKNOWN));
  for (uint32_t peer = 0; peer < kPeers; ++peer)
    EXPECT_EQ(qor_internal::basic_registration_ping_snapshot(layer_, peer), 0);
}

TEST_F(BasicRegistrationTest, ALayerWithoutPeersPingsAndPassesTrafficOn) {
  ASSERT_EQ(build(configuration(5, 0)), ZU_Status_SUCCESS);
  // With an empty table even address 0 lies beyond it.
  EXPECT_EQ(from_peer(0, ROUTER_PING), ZU_Status_INVALID_PARAMETER);
  ASSERT_EQ(from_peer(0, ROUTER_LABELED_MESSAGE, {9}), ZU_Status_SUCCESS);
  ASSERT_TRUE(above_->wait_for(1));
  ticks(2);
  // One ping at enable plus two periods: the pinging does not depend on there being peers.
  EXPECT_EQ(view().ping_counter, 3);
}

TEST_F(BasicRegistrationTest, MalformedFramesAndDisconnectNoticesFromBelowAreRefused) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  // The size field claims 9 bytes while the buffer holds 2.
  routerProtocolHeaderStructure *buffer = make_buffer(pool_, {1, 2}, ROUTER_LABELED_MESSAGE, 9, 1);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(bottom_, buffer), ZU_Status_INVALID_PARAMETER);
  ZU_Router_Buffer_Release(buffer);
  EXPECT_EQ(from_peer(1, 9), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(view().refused_buffers, 2u);
  // Disconnect notices are made by this layer for the one above, so one arriving from below is
  // refused, and no link changes.
  EXPECT_EQ(from_peer(1, ROUTER_DISCONNECT_MESSAGE, {0}), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(view().refused_link_traffic, 1u);
  EXPECT_EQ(above_->count(), 0u);
  EXPECT_EQ(state(1), uint32_t{STATE_UNKNOWN});
}

// ---- silence ---------------------------------------------------------------------

TEST_F(BasicRegistrationTest, ASilentPeerGoesDownAtTheSixthPingAndIsReportedUp) {
  ASSERT_EQ(build(configuration(5)), ZU_Status_SUCCESS);
  connect(0);
  connect(2);
  const size_t up_before = above_->count();
  // Peer 2 keeps talking; peer 0 falls silent.
  for (int ping = 1; ping <= 5; ++ping) {
    tick();
    // Labeled traffic alone is enough to restart peer 2's silence count; no ping has to come from
    // it.
    ASSERT_EQ(from_peer(2, ROUTER_LABELED_MESSAGE, {1}), ZU_Status_SUCCESS);
    EXPECT_EQ(state(0), uint32_t{STATE_CONNECTED}) << "after ping " << ping;
  }
  // With a timeout of 5, five unanswered pings are still tolerated. The sixth makes the silence 6,
  // which is over the limit, and the link drops.
  tick();
  EXPECT_EQ(state(0), uint32_t{STATE_UNCONNECTED});
  EXPECT_EQ(state(2), uint32_t{STATE_CONNECTED});
  EXPECT_EQ(view().disconnects, 1u);
  // Five labeled messages from peer 2 and one disconnect notice for peer 0.
  ASSERT_TRUE(above_->wait_for(up_before + 6));
  std::vector<Captured> notices;
  for (const Captured &frame : above_->frames())
    if (frame.header.type == ROUTER_DISCONNECT_MESSAGE) notices.push_back(frame);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].media_address, 0u);
  EXPECT_EQ(notices[0].header.size, 1u);

  // Once per loss: further silence sends nothing more; the handshake
  // reconnects it.
  ticks(3);
  EXPECT_EQ(view().disconnects, 1u);
  connect(0);
}

TEST_F(BasicRegistrationTest, PingTimeoutZeroKeepsSilentPeersConnected) {
  ASSERT_EQ(build(configuration(0)), ZU_Status_SUCCESS);
  connect(1);
  // More than twice the limit of 5 used elsewhere, so a timeout that was still active would have
  // shown.
  ticks(12);
  EXPECT_EQ(state(1), uint32_t{STATE_CONNECTED});
  EXPECT_EQ(view().disconnects, 0u);
}

TEST_F(BasicRegistrationTest, TheCounterPassingItsTopTakesNoPeerDown) {
  ASSERT_EQ(build(configuration(2)), ZU_Status_SUCCESS);
  connect(3);
  // The counter has 16 bits. Six pings from 65533 carry it past 65535 and back to a small number,
  // and that jump must not be read as a long silence of the peer.
  ASSERT_TRUE(qor_internal::basic_registration_preset_ping_counter(layer_, 65533));
  for (int ping = 0; ping < 6; ++ping) {
    tick();
    ASSERT_EQ(from_peer(3, ROUTER_PING), ZU_Status_SUCCESS);
  }
  EXPECT_LT(view().ping_counter, 10);
  EXPECT_EQ(state(3), uint32_t{STATE_CONNECTED});
}

// ---- buffers and lifecycle -------------------------------------------------------

TEST_F(BasicRegistrationTest, AnExhaustedPoolSkipsThePeriodInsteadOfBlockingThePingThread) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  std::vector<routerProtocolHeaderStructure *> held;
  // Takes buffers of either size until the pool has none left, without blocking the test.
  while (routerProtocolHeaderStructure *buffer =
             qor_internal::obtain_buffer_without_waiting(pool_, 0))
    held.push_back(buffer);
  ASSERT_EQ(held.size(), 24u);
  const uint16_t counter = view().ping_counter;
  // tick() still returns because ping_rounds moves on in a period without a buffer; ping_counter
  // stays, since no ping went out.
  ticks(2);
  EXPECT_EQ(view().ping_counter, counter);
  for (routerProtocolHeaderStructure *buffer : held) ZU_Router_Buffer_Release(buffer);
  tick();
  EXPECT_EQ(view().ping_counter, counter + 1);
}

TEST_F(BasicRegistrationTest, DisableStopsThePingsAndEnableStartsThemAgain) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  // The second pass shows that a layer enabled again can also be stopped and started again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return !view().ping_thread_running; }));
    // Taken after the thread has ended, so that a ping still under way cannot be counted as one
    // sent while disabled.
    const size_t sent = below_->count();
    ASSERT_EQ(clock_.advance_ms(3 * kPingRate), ZU_Status_SUCCESS);
    EXPECT_EQ(below_->count(), sent);

    const uint64_t rounds = view().ping_rounds;
    ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(top_), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return view().ping_rounds > rounds; })) << "no ping at enable";
    tick();
    // One ping from the enable and one from the period that tick() added.
    ASSERT_TRUE(below_->wait_for(sent + 2)) << "no periodic ping after enable";
  }
}

TEST_F(BasicRegistrationTest, DeleteWithoutEnableOrDisableStopsThePingThreadFirst) {
  // Never enabled: the thread waits on its flag.
  ASSERT_EQ(build(configuration(), Start::kCreatedOnly), ZU_Status_SUCCESS);
  // Real time, not the fake clock, because delete waits for the thread in real time. Staying under
  // 900 ms shows that the thread was joined and the wait did not run into its limit.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  layer_ = nullptr;
  close_stack();

  // Enabled and pinging, deleted without a disable.
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  connect(1);
  tick();
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
  layer_ = nullptr;
  // The clock keeps ticking: nothing of the deleted layer is left on it.
  ASSERT_EQ(clock_.advance_ms(3 * kPingRate), ZU_Status_SUCCESS);
}

#if !QOR_OLDER_EDITION
TEST_F(BasicRegistrationTest, APingThreadThatOutlivesDeleteKeepsWhatItUses) {
  Gate gate;
  // Closed before the stack is enabled, or the first ping could slip through.
  gate.closed = true;
  // Enabled by hand below, since build() would wait for a first ping round that cannot finish
  // while the gate holds it.
  ASSERT_EQ(build(configuration(), Start::kCreatedOnly, gate_layer_operations(), &gate),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(top_), ZU_Status_SUCCESS);
  // The first ping is stuck in the layer below.
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return gate.inside == 1; }));
  }
  // The layer's delete gives up on the join after its limit (the framework
  // does not pass the failure on) and leaves the thread what it uses.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  layer_ = nullptr;
  // The thread's state is set aside as an orphan and not freed, because the thread is still inside
  // the layer below and will use it on its way out.
  EXPECT_EQ(qor_internal::basic_registration_orphans(), 1u);
  {
    // Changed under the mutex, so the held thread cannot miss it between checking the flag and
    // going to sleep.
    std::lock_guard lock(gate.mutex);
    gate.closed = false;
  }
  gate.changed.notify_all();
  // The next layer's initialize or delete frees what the ended thread kept.
  ASSERT_TRUE(eventually([&] {
    ZU_Status status = 99;
    const auto record = configuration();
    ZU_Router_Protocol_Type other = ZU_Router_Protocol_Create(
        zu_get_zu_router_protocol_basic_registration(), &record, &status);
    if (other != nullptr) ZU_Router_Protocol_Delete(other);
    return qor_internal::basic_registration_orphans() == 0;
  }));
}
#endif

}  // namespace
