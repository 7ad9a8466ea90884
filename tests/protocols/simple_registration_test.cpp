// The simple registration layer between two edge layers: pings on a fake
// clock, answers, the handshake's link states, the disconnect after the ping
// timeout, refused frames, the send-down serialisation, the log texts and
// the lifecycle (failed enable, disable and enable again, delete while
// running).
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocol_stack.hpp"
#include "protocols/simple_registration_internal.hpp"
#include "qor/zu_environment.h"
#include "qor/zu_simple_registration.h"
#include "support/poll_until.hpp"

namespace {

using protocols_test::Captured;
using protocols_test::Edge;
using protocols_test::LoggerAt;
using protocols_test::captured;
using protocols_test::edge_layer_operations;
using protocols_test::make_buffer;
using protocols_test::pattern;
using time_test::FakeClock;

// One ping period of the layer under test. The fixture's tick() advances the fake clock by exactly
// this much, so a number of ticks is also a number of ping rounds and no test depends on real time
// for its counts.
constexpr uint32_t kPingRate = 100;  // ms

// Value-initialising the record leaves the display_debug switches at zero, so a test logs nothing
// unless it sets them. The timeout counts pings, not milliseconds: with 5 the link survives five
// silent pings and drops at the sixth, and 0 turns the disconnect off.
simple_registration_protocol_configuration_structure configuration(uint16_t ping_timeout = 5) {
  simple_registration_protocol_configuration_structure record{};
  record.ping_rate = kPingRate;
  record.ping_timeout = ping_timeout;
  record.ping_thread = {"PingThread", 0, time_test::kNormalPriority, 0};
  return record;
}

// ---- a pool that can be told to have no buffers ------------------------------
//
// Buffers come from the allocate-per-buffer module (exactly sized, so
// AddressSanitizer sees any access past a buffer's data); while `refuse_from`
// is not negative, obtains of that size or more find nothing.
struct PoolGate {
  // Atomic because tests change it while the ping thread may be obtaining a buffer. -1 refuses
  // nothing, 0 refuses even the header-only buffers of pings, and 1 lets those through but refuses
  // anything that carries data.
  std::atomic<int64_t> refuse_from{-1};
};

// The pool's private area holds a pointer to the gate, not a copy, so a change to the test's
// PoolGate takes effect at the next obtain. The gate must therefore outlive the pool.
PoolGate *gate_of(ZU_Router_Buffer_Type pool) {
  return *static_cast<PoolGate **>(zu_router_buffer_private_data(pool));
}

// Builds the table once, on first use, and hands out the same address from then on. Each operation
// forwards to the malloc module with this pool's own handle; obtain alone adds a decision of its
// own.
const zu_router_buffer_operations_structure *gated_pool_operations() {
  static const zu_router_buffer_operations_structure table = [] {
    zu_router_buffer_operations_structure operations{};
    // Room for the gate pointer and nothing else, so this wrapper relies on the wrapped module to
    // keep none of its own data in the private area.
    operations.size = [](const void *) -> uint32_t { return sizeof(PoolGate *); };
    operations.initialize = [](ZU_Router_Buffer_Type pool, const void *configuration) {
      *static_cast<const void **>(zu_router_buffer_private_data(pool)) = configuration;
      // The configuration of this pool is a PoolGate, which means nothing to the malloc module, so
      // that module is given null instead.
      return zu_get_router_buffer_malloc()->initialize(pool, nullptr);
    };
    operations.destroy = [](ZU_Router_Buffer_Type pool) {
      return zu_get_router_buffer_malloc()->destroy(pool);
    };
    operations.obtain = [](ZU_Router_Buffer_Type pool,
                           uint32_t size) -> routerProtocolHeaderStructure * {
      // Read once, so both comparisons see the same value even if a test changes the gate
      // meanwhile. The size is widened to 64 bits to keep the comparison signed: with a gate of 1,
      // size 0 is granted and size 1 is refused.
      const int64_t refuse_from = gate_of(pool)->refuse_from.load();
      if (refuse_from >= 0 && int64_t{size} >= refuse_from) return nullptr;
      return zu_get_router_buffer_malloc()->obtain(pool, size);
    };
    // Giving back is not gated: a buffer obtained before the gate closed can still be released
    // while new obtains are refused.
    operations.release = [](ZU_Router_Buffer_Type pool, routerProtocolHeaderStructure *buffer) {
      return zu_get_router_buffer_malloc()->release(pool, buffer);
    };
    return operations;
  }();
  return &table;
}

// ---- a bottom layer that counts how many senders are inside it at once --------

struct Probe {
  // Senders that are in transmit at this moment; raised on entry and lowered after the yields.
  std::atomic<int> inside{0};
  // The highest value `inside` has reached. It stays at 1 exactly when the layer above lets one
  // sender through at a time.
  std::atomic<int> most_inside{0};
  // Frames taken in total, to be compared with the number the test expects, so that a
  // serialisation that loses frames does not pass.
  std::atomic<uint64_t> taken{0};
};

// The configuration is a Probe, kept by pointer, so the test reads the counters directly and the
// Probe must live until the stack is closed. There is no receive operation: a test sends frames up
// through this layer's handle, not through its code.
const zu_router_protocol_operations_structure *probe_layer_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    operations.size = [](const void *) -> uint32_t { return sizeof(Probe *); };
    operations.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    operations.transmit = [](ZU_Router_Protocol_Type layer,
                             routerProtocolHeaderStructure *buffer) -> ZU_Status {
      Probe *probe = *static_cast<Probe **>(zu_router_protocol_private_data(layer));
      // fetch_add returns the count before this sender, so adding one gives the count with it: the
      // first sender gets 1, and one that comes in beside it gets 2.
      const int now = probe->inside.fetch_add(1) + 1;
      // Raises the maximum without a lock. A failed exchange reloads `most`, and the loop ends
      // once the recorded value is at least `now`, so a sender that counted 1 can't overwrite a 2
      // stored in the meantime.
      int most = probe->most_inside.load();
      while (now > most && !probe->most_inside.compare_exchange_weak(most, now)) {
      }
      // Long enough that a second sender, were it let in, would meet this one.
      for (int i = 0; i < 200; ++i) std::this_thread::yield();
      probe->inside.fetch_sub(1);
      probe->taken.fetch_add(1);
      // Reporting success means this layer has taken the buffer, so it has to release it; the
      // sender will not.
      ZU_Router_Buffer_Release(buffer);
      return ZU_Status_SUCCESS;
    };
    return operations;
  }();
  return &table;
}

// The dump format of the layers' logs.
std::string dump_text(const std::vector<uint8_t> &bytes) {
  // Sixteen bytes to a line, with a second space after the eighth. For 20 bytes the loop ends the
  // first line itself, the remaining four cells get their newline after the loop, and a blank line
  // closes the dump. Empty input gives just that blank line.
  std::string text;
  // Two hex digits, the space and the terminating zero: exactly four characters.
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
    text += cell;
    if (i % 16 == 7) text += ' ';
    if (i % 16 == 15) text += '\n';
  }
  // A length that is a multiple of 16 has already had its newline in the loop; a second one here
  // would put an extra blank line into the expected text.
  if (bytes.size() % 16 != 0) text += '\n';
  return text + "\n";
}

using qor_test::eventually;

// A uintptr_t affinity mask naming only CPUs this process may not use, or 0
// when it may use every CPU such a mask can name.
uintptr_t unusable_affinity_mask() {
  // If the affinity can't be read the answer is 0 as well, which makes the calling test skip
  // rather than fail for a reason that has nothing to do with the layer.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  // Goes from the highest bit down, since high CPU numbers are the likeliest to be missing. The
  // decrement in the condition makes the body see 63 to 0 for a 64-bit mask: a process allowed
  // CPUs 0 to 7 gets the mask with bit 63 alone.
  for (unsigned bit = sizeof(uintptr_t) * CHAR_BIT; bit-- > 0;)
    if (!CPU_ISSET(bit, &allowed)) return uintptr_t{1} << bit;
  return 0;
}

// kWithPingThread enables the stack as a whole, which starts the ping thread. kFlagsOnly enables
// the layers one by one and starts no thread, so the link state stays unknown at first and the
// frames seen are the ones the test itself causes.
enum class Start { kWithPingThread, kFlagsOnly };

// A fake-clocked system clock handler and a stack of top edge, simple
// registration, bottom edge over a gated pool.
class SimpleRegistrationTest : public ::testing::Test {
 protected:
  // The clock handler has to exist before any layer is made, because creating the registration
  // layer without a system clock handler is refused. The pool comes next, and the stack is left to
  // each test's call of build().
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
    // A start value that is not success, so a create call that never wrote its status would fail
    // the check below.
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(gated_pool_operations(), &gate_, &status);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
  }

  // The order matters: closing the stack stops the ping thread, which uses both the pool and the
  // clock. Only then is the allocation count final, and the pool and the clock can go. The count
  // check is what finds a leaked buffer in tests that never look for one.
  void TearDown() override {
    close_stack();
    if (pool_ != nullptr) {
      EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
      EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    }
    time_test::stop_fake_system_clock(handler_);
  }

  // Builds and starts the stack; with the ping thread, waits until its first
  // ping has been handled. The status of starting it.
  ZU_Status build(const simple_registration_protocol_configuration_structure &record,
                  Start start = Start::kWithPingThread,
                  const zu_router_protocol_operations_structure *bottom_module = nullptr,
                  const void *bottom_configuration = nullptr) {
    // The layer is created from the member, not from the argument, so the configuration stays
    // valid for the whole life of the layer even when the caller passed a temporary.
    record_ = record;
    // Fresh edges for every stack.
    above_ = std::make_unique<Edge>();
    below_ = std::make_unique<Edge>();
    ZU_Status status = 99;
    top_ = ZU_Router_Protocol_Create(edge_layer_operations(), above_.get(), &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    layer_ = ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(), &record_,
                                       &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    // Without a module of the test's own the bottom is an edge that captures frames in below_.
    // With one, below_ is still made but bound to nothing, so its count stays at 0.
    if (bottom_module == nullptr) {
      bottom_module = edge_layer_operations();
      bottom_configuration = below_.get();
    }
    bottom_ = ZU_Router_Protocol_Create(bottom_module, bottom_configuration, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    // Each layer is told its neighbour above and below, with null at the two ends, and all three
    // share the gated pool, so the gate reaches pings, answers and notices alike.
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, layer_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(layer_, top_, bottom_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, layer_, nullptr, pool_), ZU_Status_SUCCESS);
    // Enabled from the bottom up, so that no layer is in service over one that is still disabled.
    if (start == Start::kFlagsOnly) {
      for (ZU_Router_Protocol_Type layer : {bottom_, layer_, top_})
        EXPECT_EQ(ZU_Router_Protocol_Enable_Protocol(layer), ZU_Status_SUCCESS);
      return ZU_Status_SUCCESS;
    }
    const ZU_Status enabled = ZU_Router_Protocol_Enable_Stack(top_);
    // The first ping goes out at enable, without the clock moving. Waiting for it gives the tests
    // a fixed start of one round; otherwise that late ping could be mistaken by the first tick()
    // for the ping of its own period.
    if (enabled == ZU_Status_SUCCESS) {
      EXPECT_TRUE(eventually([&] { return rounds() >= 1; })) << "no first ping";
    }
    // Handed back rather than checked here, because one test builds a stack whose enable is meant
    // to fail.
    return enabled;
  }

  // Safe to call with no stack open, so tests that loop over cases can close each stack themselves
  // and TearDown can call it again. Disabling comes first to stop the ping thread, then the layers
  // are unbound and deleted from the bottom up.
  void close_stack() {
    if (top_ == nullptr) return;
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(bottom_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    // The null top handle is what marks the stack as closed for the next call.
    top_ = layer_ = bottom_ = nullptr;
  }

  // Rounds and counter differ: a round is counted for each period the ping thread has handled,
  // even one in which no buffer could be had, while the counter moves only when a ping was made.
  // Waiting on rounds therefore works in both cases.
  uint64_t rounds() const { return qor_internal::simple_registration_ping_rounds(layer_); }
  uint32_t link_state() const { return qor_internal::simple_registration_link_state(layer_); }
  // Sixteen bits wide, so it passes from 65535 to 0; silence is measured as a difference of such
  // counters.
  uint16_t counter() const { return qor_internal::simple_registration_ping_counter(layer_); }

  // One ping period on the fake clock; returns when the ping thread has
  // finished that period's ping and link check.
  void tick() {
    // Read before the clock moves. The ping thread may be done before advance_ms returns, and a
    // value read afterwards would already include the round waited for.
    const uint64_t before = rounds();
    ASSERT_EQ(clock_.advance_ms(kPingRate), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return rounds() > before; })) << "the period brought no ping";
  }
  // Waits out each period before starting the next, so n ticks are n separate rounds, each with
  // its own link check.
  void ticks(int count) {
    for (int i = 0; i < count; ++i) tick();
  }

  // A buffer handed up into the layer from below; a refused one is released
  // here, as a binding would.
  ZU_Status from_below(uint8_t type, const std::vector<uint8_t> &data = {},
                       uint32_t media_address = 0, uint32_t quality_of_service = 0) {
    // The header announces exactly the bytes that are there, so frames made here are well formed;
    // tests of malformed frames build theirs by hand. NO_MEMORY comes from the gate, not from the
    // layer.
    routerProtocolHeaderStructure *buffer = make_buffer(
        pool_, data, type, static_cast<uint32_t>(data.size()), media_address, quality_of_service);
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    return hand_up(buffer);
  }
  ZU_Status hand_up(routerProtocolHeaderStructure *buffer) {
    // Sending up from the bottom handle makes the registration layer the first to receive the
    // buffer. On success the buffer belongs to the stack and must not be touched again; on any
    // other status it is still the caller's.
    const ZU_Status status = ZU_Router_Protocol_Send_Up_Stack(bottom_, buffer);
    if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return status;
  }
  // A buffer sent down into the layer from above; a refused one is released.
  ZU_Status from_above(uint8_t type, const std::vector<uint8_t> &data = {},
                       uint32_t media_address = 0, uint32_t quality_of_service = 0) {
    routerProtocolHeaderStructure *buffer = make_buffer(
        pool_, data, type, static_cast<uint32_t>(data.size()), media_address, quality_of_service);
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    // The mirror of hand_up: sent from the top handle, so the registration layer's transmit is
    // what sees it first, with the same rule of ownership.
    const ZU_Status status = ZU_Router_Protocol_Send_Down_Stack(top_, buffer);
    if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return status;
  }

  // The handshake from the peer's side: its ping response (which this layer
  // answers with a registration query down) and its registration response.
  ZU_Status connect() {
    // The order is fixed: the ping response makes the layer send its query, and a registration
    // response is taken only while a query is outstanding. That response also passes up, so each
    // connect() adds one frame to above_, or one query to below_ when the link was not connected.
    const ZU_Status answered = from_below(ROUTER_PING_RESPONSE);
    if (answered != ZU_Status_SUCCESS) return answered;
    return from_below(ROUTER_REGISTRATION_RESPONSE);
  }
  uint64_t refused_link_traffic() const {
    return qor_internal::simple_registration_refused_link_traffic(layer_);
  }

  static std::vector<uint8_t> types_of(const std::vector<Captured> &frames) {
    std::vector<uint8_t> types;
    for (const Captured &frame : frames) types.push_back(frame.header.type);
    return types;
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  // Declared in the fixture so that it lives longer than the pool, which keeps a pointer to it.
  PoolGate gate_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  // The edge layers are configured with raw pointers to these, and build() replaces them. A test
  // that builds a second stack has to call close_stack() first, or live layers would point at
  // deleted edges.
  std::unique_ptr<Edge> above_, below_;
  simple_registration_protocol_configuration_structure record_{};
  ZU_Router_Protocol_Type top_ = nullptr, layer_ = nullptr, bottom_ = nullptr;
};

// ---- the module table and creation -------------------------------------------

TEST_F(SimpleRegistrationTest, TableHasTheSevenOperationsAndAFixedPrivateSize) {
  const zu_router_protocol_operations_structure *table =
      zu_get_zu_router_protocol_simple_registration();
  ASSERT_NE(table, nullptr);
  // The same address on a second call: the table is shared, not made anew.
  EXPECT_EQ(table, zu_get_zu_router_protocol_simple_registration());
  EXPECT_NE(table->size, nullptr);
  EXPECT_NE(table->initialize, nullptr);
  EXPECT_NE(table->enable, nullptr);
  EXPECT_NE(table->disable, nullptr);
  EXPECT_NE(table->destroy, nullptr);
  EXPECT_NE(table->transmit, nullptr);
  EXPECT_NE(table->receive, nullptr);
#if !QOR_OLDER_EDITION
  EXPECT_EQ(table->reserved_7, nullptr);
  EXPECT_EQ(table->reserved_8, nullptr);
#endif
  // Rate and timeout both differ from what configuration() gives by default, yet the size must
  // equal the one for no configuration at all: the private data has a fixed size.
  simple_registration_protocol_configuration_structure other = configuration(0);
  other.ping_rate = 5;
  EXPECT_EQ(table->size(nullptr), table->size(&other));
}

// Two refusals with their own statuses: a null configuration is a null argument, and a missing
// system clock handler is an invalid handle. Both must return a null layer.
TEST_F(SimpleRegistrationTest, CreationIsRefusedWithoutConfigurationOrSystemClockHandler) {
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(), nullptr,
                                      &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);

  ASSERT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
  // Cleared so that TearDown does not pass on a handler that is already deleted. The check that
  // follows makes sure the environment really has none before the create is tried.
  handler_ = nullptr;
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  const simple_registration_protocol_configuration_structure record = configuration();
  // Set back to 99, since the status still holds the first refusal and would otherwise hide a
  // create that writes nothing.
  status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(), &record,
                                      &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
  // Whatever initialize had made is gone again: the test main checks that
  // no object and no block is left.
}

TEST_F(SimpleRegistrationTest, InitializedLayerIsUnknownAndPingsOnlyOnceEnabled) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNKNOWN});
  // The timer runs from initialize on, but there is no ping thread yet.
  ASSERT_EQ(clock_.advance_ms(kPingRate), ZU_Status_SUCCESS);
  // No round at all, because rounds are counted by the ping thread: a timer that fires without it
  // has no effect that can be seen.
  EXPECT_EQ(rounds(), 0u);
  EXPECT_EQ(below_->count(), 0u);
  EXPECT_FALSE(qor_internal::simple_registration_ping_thread_running(layer_));
}

// ---- pings -------------------------------------------------------------------

TEST_F(SimpleRegistrationTest, FirstPingGoesOutAtEnableThenOnePerPeriod) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  EXPECT_TRUE(qor_internal::simple_registration_ping_thread_running(layer_));
  ASSERT_TRUE(below_->wait_for(1));
  // One ping from enable and three from the ticks make the four expected below. All are bare
  // headers: length 8, no size, no data, to media address 0.
  ticks(3);
  ASSERT_TRUE(below_->wait_for(4));
  const std::vector<Captured> pings = below_->frames();
  ASSERT_EQ(pings.size(), 4u);
  for (const Captured &ping : pings) {
    EXPECT_EQ(ping.header.type, ROUTER_PING);
    EXPECT_EQ(ping.header.flags, 0);
    EXPECT_EQ(ping.header.header_length, 8);
    EXPECT_EQ(ping.header.size, 0u);
    EXPECT_EQ(ping.media_address, 0u);
    EXPECT_TRUE(ping.data.empty());
  }
  EXPECT_EQ(counter(), 4);
  EXPECT_EQ(above_->count(), 0u);
}

// Two advances of 50 ms make one period of 100 ms. The final count of 2 is the ping from enable
// plus one, so a ping after the first half would show as a third round.
TEST_F(SimpleRegistrationTest, PartsOfAPeriodAddUpToOnePing) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ASSERT_EQ(clock_.advance_ms(kPingRate / 2), ZU_Status_SUCCESS);
  const uint64_t before = rounds();
  ASSERT_EQ(clock_.advance_ms(kPingRate / 2), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return rounds() > before; }));
  EXPECT_EQ(rounds(), 2u);
  EXPECT_EQ(counter(), 2);
}

TEST_F(SimpleRegistrationTest, PeriodWithoutABufferSendsNoPingAndIsNotCounted) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ASSERT_EQ(counter(), 1);
  // A gate of 0 refuses size 0 too, which is what a ping asks for. Both ticks still return, since
  // the rounds go on, but the counter stays at 1 and nothing new reaches the bottom edge.
  gate_.refuse_from = 0;
  ticks(2);
  EXPECT_EQ(counter(), 1);
  EXPECT_EQ(below_->count(), 1u);
  gate_.refuse_from = -1;
  tick();
  EXPECT_EQ(counter(), 2);
  EXPECT_TRUE(below_->wait_for(2));
}

// Unlike a ping that had no buffer, one that was made and then refused below does count: 1 from
// enable and 2 refused give 3, while the edge has captured only the first. The link's silence is
// thus measured even when the medium takes nothing.
TEST_F(SimpleRegistrationTest, PingThatCannotBeSentIsReleasedAndStillCounted) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  below_->answer = ZU_Protocol_Operation_Pending;
  ticks(2);
  EXPECT_EQ(counter(), 3);
  EXPECT_EQ(below_->count(), 1u);
  below_->answer = ZU_Status_SUCCESS;
  // The pool's count (checked at the end) shows the refused pings released.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u);
}

// ---- answers and link states ---------------------------------------------------

struct ReceiveCase {
  const char *name;
  std::vector<uint8_t> before;  // types received first, to reach the state
  uint8_t type;                 // then this one
  uint32_t state_before;
  uint32_t state_after;
  std::vector<uint8_t> sent_down;  // what the layer sent down for it
  bool passed_up;                  // whether it went up unchanged
  ZU_Status result = ZU_Status_SUCCESS;  // refused link traffic: 5, and counted
};

// One table for the whole receive path. Each case gets a new stack, is led into its starting state
// by the types in `before`, then receives one frame, and is checked for the result, the refusal
// count, the new state and what went down and up.
TEST_F(SimpleRegistrationTest, EachReceivedTypeIsAnsweredOrPassedUpAndMovesTheLinkState) {
  const std::vector<ReceiveCase> cases = {
      {"ping while unknown", {}, ROUTER_PING, STATE_UNKNOWN, STATE_UNCONNECTED,
       {ROUTER_PING_RESPONSE}, false},
      {"ping response while unknown", {}, ROUTER_PING_RESPONSE, STATE_UNKNOWN, STATE_UNCONNECTED,
       {ROUTER_REGISTRATION_QUERY}, false},
      {"ping response while unconnected", {ROUTER_PING}, ROUTER_PING_RESPONSE, STATE_UNCONNECTED,
       STATE_UNCONNECTED, {ROUTER_REGISTRATION_QUERY}, false},
      {"ping while connected", {ROUTER_PING_RESPONSE, ROUTER_REGISTRATION_RESPONSE}, ROUTER_PING,
       STATE_CONNECTED, STATE_CONNECTED, {ROUTER_PING_RESPONSE}, false},
      {"ping response while connected", {ROUTER_PING_RESPONSE, ROUTER_REGISTRATION_RESPONSE},
       ROUTER_PING_RESPONSE, STATE_CONNECTED, STATE_CONNECTED, {}, false},
      {"query while unknown", {}, ROUTER_REGISTRATION_QUERY, STATE_UNKNOWN, STATE_UNKNOWN, {},
       true},
      {"response to the query", {ROUTER_PING_RESPONSE}, ROUTER_REGISTRATION_RESPONSE,
       STATE_UNCONNECTED, STATE_CONNECTED, {}, true},
      {"further response while connected", {ROUTER_PING_RESPONSE, ROUTER_REGISTRATION_RESPONSE},
       ROUTER_REGISTRATION_RESPONSE, STATE_CONNECTED, STATE_CONNECTED, {}, true},
      {"response to no query while unknown", {}, ROUTER_REGISTRATION_RESPONSE, STATE_UNKNOWN,
       STATE_UNKNOWN, {}, false, ZU_Status_INVALID_PARAMETER},
      {"response to no query while unconnected", {ROUTER_PING}, ROUTER_REGISTRATION_RESPONSE,
       STATE_UNCONNECTED, STATE_UNCONNECTED, {}, false, ZU_Status_INVALID_PARAMETER},
      {"registration message while unknown", {}, ROUTER_REGISTRATION_MESSAGE, STATE_UNKNOWN,
       STATE_UNKNOWN, {}, true},
      {"disconnect from the medium while connected",
       {ROUTER_PING_RESPONSE, ROUTER_REGISTRATION_RESPONSE}, ROUTER_DISCONNECT_MESSAGE,
       STATE_CONNECTED, STATE_CONNECTED, {}, false, ZU_Status_INVALID_PARAMETER},
      {"binding message while unknown", {}, ROUTER_BINDING_MESSAGE, STATE_UNKNOWN, STATE_UNKNOWN,
       {}, true},
      {"type 7 while unknown", {}, ROUTER_UNSUPPORTED, STATE_UNKNOWN, STATE_UNKNOWN, {}, true},
      {"labeled message while unconnected", {ROUTER_PING}, ROUTER_LABELED_MESSAGE,
       STATE_UNCONNECTED, STATE_UNCONNECTED, {}, true},
      {"labeled message while unknown", {}, ROUTER_LABELED_MESSAGE, STATE_UNKNOWN, STATE_UNKNOWN,
       {}, true},
  };
  for (const ReceiveCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
    for (uint8_t type : c.before) ASSERT_EQ(from_below(type), ZU_Status_SUCCESS);
    // Marks where the lead-in ends. Reaching the connected state has already sent one query down
    // and one response up, and those frames are cut off below before comparing.
    const size_t down_before = below_->count(), up_before = above_->count();
    EXPECT_EQ(link_state(), c.state_before);
    // Handshake frames are bare, the others carry 24 bytes, so a frame that passes up can be
    // checked for unchanged data as well as for its type.
    const std::vector<uint8_t> data =
        c.type == ROUTER_PING || c.type == ROUTER_PING_RESPONSE ? std::vector<uint8_t>{}
                                                                : pattern(24, c.type);
    EXPECT_EQ(from_below(c.type, data, 0, 1), c.result);
    // The stack is new for each case, so the count is 1 for the one refused frame or 0.
    EXPECT_EQ(refused_link_traffic(), c.result == ZU_Status_SUCCESS ? 0u : 1u);
    EXPECT_EQ(link_state(), c.state_after);
    std::vector<Captured> down = below_->frames();
    down.erase(down.begin(), down.begin() + static_cast<std::ptrdiff_t>(down_before));
    EXPECT_EQ(types_of(down), c.sent_down);
    for (const Captured &answer : down) {
      EXPECT_EQ(answer.header.size, 0u);
      EXPECT_EQ(answer.header.flags, 0);
      EXPECT_TRUE(answer.data.empty());
    }
    std::vector<Captured> up = above_->frames();
    up.erase(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(up_before));
    if (c.passed_up) {
      ASSERT_EQ(up.size(), 1u);
      EXPECT_EQ(up[0].header.type, c.type);
      EXPECT_EQ(up[0].header.size, data.size());
      EXPECT_EQ(up[0].data, data);
      EXPECT_EQ(up[0].quality_of_service, 1u);
    } else {
      EXPECT_TRUE(up.empty());
    }
    close_stack();
  }
}

// An answer copies media address and quality of service from the frame it answers. The ping comes
// from address 4 because pings are answered for any address; the ping response uses 0, the only
// address whose handshake traffic is accepted.
TEST_F(SimpleRegistrationTest, AnswersGoBackToTheSendersAddressAsHeaderOnly) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  // A ping carrying bytes is still answered by a bare header.
  ASSERT_EQ(from_below(ROUTER_PING, pattern(5, 3), 4, 1), ZU_Status_SUCCESS);
  ASSERT_EQ(from_below(ROUTER_PING_RESPONSE, pattern(3, 9), 0, 0), ZU_Status_SUCCESS);
  const std::vector<Captured> down = below_->frames();
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].header.type, ROUTER_PING_RESPONSE);
  EXPECT_EQ(down[0].media_address, 4u);
  EXPECT_EQ(down[0].quality_of_service, 1u);
  EXPECT_EQ(down[1].header.type, ROUTER_REGISTRATION_QUERY);
  EXPECT_EQ(down[1].media_address, 0u);
  for (const Captured &answer : down) {
    EXPECT_EQ(answer.header.header_length, 8);
    EXPECT_EQ(answer.header.size, 0u);
    EXPECT_TRUE(answer.data.empty());
  }
}

// The layer's one peer is at media address 0: handshake and registration
// traffic naming another address comes from no peer it has a link with, and
// a disconnect notice only ever comes from the layer itself. Such frames are
// refused (the caller releases them), counted, and change nothing: no
// answer, nothing up, no state change, no sign of life.
TEST_F(SimpleRegistrationTest, LinkTrafficFromAnAddressWithoutALinkIsRefusedAndCounted) {
  struct Refused {
    uint8_t type;
    uint32_t media_address;
  };
  // Addresses just beside 0, well away from it and at the top of the range. The disconnect message
  // is listed at address 0 as well, since it is refused even from the peer's own address.
  const Refused cases[] = {
      {ROUTER_PING_RESPONSE, 7},           {ROUTER_REGISTRATION_QUERY, 7},
      {ROUTER_REGISTRATION_RESPONSE, 7},   {ROUTER_REGISTRATION_MESSAGE, 1},
      {ROUTER_REGISTRATION_MESSAGE, 32},   {ROUTER_REGISTRATION_QUERY, 0xFFFFFFFFu},
      {ROUTER_DISCONNECT_MESSAGE, 0},      {ROUTER_DISCONNECT_MESSAGE, 3},
  };
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  // Moves the link to unconnected first, and its answer is already included in down_before. From
  // here on a refused frame that was answered or that changed the state would stand out.
  ASSERT_EQ(from_below(ROUTER_PING), ZU_Status_SUCCESS);
  const size_t down_before = below_->count();
  uint64_t refused = 0;
  for (const Refused &c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " at " << c.media_address);
    EXPECT_EQ(from_below(c.type, c.type == ROUTER_PING_RESPONSE ? std::vector<uint8_t>{}
                                                                 : pattern(16, c.type),
                         c.media_address),
              ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(refused_link_traffic(), ++refused);
  }
  EXPECT_EQ(below_->count(), down_before);
  EXPECT_EQ(above_->count(), 0u);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  // Pings and labeled messages from any address are still taken.
  EXPECT_EQ(from_below(ROUTER_PING, {}, 7), ZU_Status_SUCCESS);
  EXPECT_EQ(from_below(ROUTER_LABELED_MESSAGE, pattern(44, 1), 7), ZU_Status_SUCCESS);
  EXPECT_EQ(refused_link_traffic(), refused);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u);
}

// A registration response that answers no query neither connects the link
// nor spares it the query: the next ping response still asks, and only the
// answer to that connects.
TEST_F(SimpleRegistrationTest, AResponseToNoQueryNeitherConnectsNorSparesTheQuery) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  // No query is outstanding, so this response is refused and its bytes, pattern(16, 1), must not
  // show up above. The frame checked further down is the second response, which carries
  // pattern(16, 2).
  EXPECT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE, pattern(16, 1)), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNKNOWN});
  ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  EXPECT_EQ(types_of(below_->frames()), std::vector<uint8_t>{ROUTER_REGISTRATION_QUERY});
  ASSERT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE, pattern(16, 2)), ZU_Status_SUCCESS);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  ASSERT_EQ(above_->count(), 1u);
  EXPECT_EQ(above_->frames()[0].data, pattern(16, 2));
  EXPECT_EQ(refused_link_traffic(), 1u);
  // A query the layer below refused is no query: its answer cannot come.
  close_stack();
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  // With the edge refusing, the ping response itself is still accepted and moves the link to
  // unconnected, but its query never left. The registration response that follows therefore counts
  // as unasked for, even though the edge takes frames again.
  below_->answer = ZU_Protocol_Operation_Pending;
  EXPECT_EQ(from_below(ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  below_->answer = ZU_Status_SUCCESS;
  EXPECT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
}

// An answer the layer below cannot take now (a full transmit queue) is
// dropped and its frame taken: a binding that offered the frame again would
// stop reading its medium, and two nodes that fill each other's queues would
// wait on each other for good. The next frame of the kind is answered.
TEST_F(SimpleRegistrationTest, AnAnswerTheLayerBelowCannotTakeNowIsDroppedAndItsFrameTaken) {
  struct Case {
    const char *name;
    uint8_t type;
    uint8_t answer;
  };
  const Case cases[] = {{"ping", ROUTER_PING, ROUTER_PING_RESPONSE},
                        {"ping response", ROUTER_PING_RESPONSE, ROUTER_REGISTRATION_QUERY}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // In both cases the state still changes to unconnected: receiving the frame is what moves it,
    // not the success of the answer.
    ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
    below_->answer = ZU_Protocol_Operation_Pending;
    EXPECT_EQ(from_below(c.type), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "the dropped answer was kept";
    EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
    below_->answer = ZU_Status_SUCCESS;
    // The refused answer is not among the captured frames; the count is taken so that only the
    // answer to the second, identical frame is compared.
    const size_t down_before = below_->frames().size();
    EXPECT_EQ(from_below(c.type), ZU_Status_SUCCESS);
    std::vector<Captured> down = below_->frames();
    down.erase(down.begin(), down.begin() + static_cast<std::ptrdiff_t>(down_before));
    EXPECT_EQ(types_of(down), std::vector<uint8_t>{c.answer});
    close_stack();
  }
}

// When the router withdraws registrations of the peer while the link is
// up, the next ping response is answered with a query as on an unconnected
// link, once; the link stays connected, and the answer passes up.
TEST_F(SimpleRegistrationTest, WithdrawnPeerRegistrationsMakeTheNextPingResponseAskAgain) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  const size_t down_before = below_->count();
  // Another media address is not this layer's peer.
  qor_internal::simple_registration_peer_withdrawn(top_, 3);
  ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  EXPECT_EQ(below_->count(), down_before);
  // The withdrawal is given at the top handle and finds the layer below it; the same call on the
  // bottom handle has no effect. Two calls set one pending question, which the first ping response
  // uses up, so the second ping response brings no further query.
  qor_internal::simple_registration_peer_withdrawn(top_, 0);
  qor_internal::simple_registration_peer_withdrawn(top_, 0);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  std::vector<Captured> down = below_->frames();
  ASSERT_EQ(down.size(), down_before + 1) << "one query for any number of withdrawals";
  EXPECT_EQ(down.back().header.type, ROUTER_REGISTRATION_QUERY);
  EXPECT_EQ(down.back().media_address, 0u);
  const size_t up_before = above_->count();
  // The response to the repeated query is accepted while connected and goes up, so the router can
  // learn the peer's registrations again without the link having gone down.
  ASSERT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE), ZU_Status_SUCCESS);
  EXPECT_EQ(above_->count(), up_before + 1);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  // A stack without the layer, or none, is left as it is.
  qor_internal::simple_registration_peer_withdrawn(bottom_, 0);
  qor_internal::simple_registration_peer_withdrawn(nullptr, 0);
  ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), ZU_Status_SUCCESS);
  EXPECT_EQ(below_->count(), down_before + 1);
}

// ---- refused frames ----------------------------------------------------------

TEST_F(SimpleRegistrationTest, MalformedFramesFromBelowAreRefusedUntouched) {
  struct Malformed {
    const char *name;
    uint32_t data_bytes;
    uint8_t type;
    uint16_t header_length;
    uint32_t size;
    int64_t data_size_override;  // -1: keep the buffer's data size
  };
  // Most cases miss by one. A size of 17 exceeds the 16 bytes present; header length 12 leaves 4
  // bytes of extension, and 4 + 13 is again 17; a data size of 17 exceeds the exactly sized
  // buffer. Type 9 is the first one past the labeled message, which is 8.
  const std::vector<Malformed> cases = {
      {"header length below 8", 16, ROUTER_LABELED_MESSAGE, 4, 8, -1},
      {"header length 0", 16, ROUTER_REGISTRATION_RESPONSE, 0, 0, -1},
      {"size beyond the data", 16, ROUTER_LABELED_MESSAGE, 8, 17, -1},
      {"huge size", 16, ROUTER_REGISTRATION_MESSAGE, 8, 0xFFFFFFFFu, -1},
      {"extension plus size beyond the data", 16, ROUTER_LABELED_MESSAGE, 12, 13, -1},
      {"huge header length", 16, ROUTER_PING, 0xFFFF, 0, -1},
      {"data size beyond the buffer", 16, ROUTER_LABELED_MESSAGE, 8, 16, 17},
      {"ping response announcing bytes it lacks", 0, ROUTER_PING_RESPONSE, 8, 4, -1},
      {"type 9", 16, 9, 8, 16, -1},
      {"type 255", 16, 255, 8, 0, -1},
  };
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  // Lets the ping counter run ahead of the snapshot taken at the last accepted frame. Without this
  // the two would be equal, and a refused frame that wrongly renewed the snapshot would go
  // unnoticed. Two silent pings are within the timeout of 5.
  ticks(2);
  const uint16_t snapshot = qor_internal::simple_registration_ping_snapshot(layer_);
  const size_t down_before = below_->count(), up_before = above_->count();
  uint64_t refused = qor_internal::simple_registration_refused_buffers(layer_);
  for (const Malformed &c : cases) {
    SCOPED_TRACE(c.name);
    routerProtocolHeaderStructure *buffer =
        make_buffer(pool_, pattern(c.data_bytes, 1), c.type, c.size);
    ASSERT_NE(buffer, nullptr);
    // Spoils the header after make_buffer has written a proper one, so each case is wrong in just
    // the fields its row names.
    buffer->router_header.header_length = c.header_length;
    if (c.data_size_override >= 0) buffer->data_size = static_cast<uint32_t>(c.data_size_override);
    // Sent up directly and not with hand_up(), which would release the refused buffer at once.
    // Here the data size has to be put right first, because one case made it larger than the
    // buffer.
    EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(bottom_, buffer), ZU_Status_INVALID_PARAMETER);
    // Still the caller's: it releases it.
    buffer->data_size = c.data_bytes;
    ZU_Router_Buffer_Release(buffer);
    EXPECT_EQ(qor_internal::simple_registration_refused_buffers(layer_), ++refused);
  }
  EXPECT_EQ(below_->count(), down_before);
  EXPECT_EQ(above_->count(), up_before);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  // A refused frame is no sign of life.
  EXPECT_EQ(qor_internal::simple_registration_ping_snapshot(layer_), snapshot);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u);
}

// A header carries its writer's byte order in a flag, and the layer converts it before it checks
// the lengths; otherwise a length of 8 would be read as 0x0800 and the frame refused. The data
// bytes are not swapped.
TEST_F(SimpleRegistrationTest, HeaderWrittenInTheOtherByteOrderIsReadInThisHostsOrder) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  const std::vector<uint8_t> data = pattern(20, 5);
  routerProtocolHeaderStructure *buffer =
      make_buffer(pool_, data, ROUTER_LABELED_MESSAGE, static_cast<uint32_t>(data.size()));
  ASSERT_NE(buffer, nullptr);
  // As a host of the other byte order writes it.
  zu_router_message_header_structure &header = buffer->router_header;
  header.header_length = static_cast<uint16_t>((header.header_length >> 8) | (header.header_length << 8));
  header.size = __builtin_bswap32(header.size);
  // Toggled, not set, so the flag names the order opposite to this host's on either kind of
  // machine, in step with the swapped fields.
  header.flags = static_cast<uint8_t>(header.flags ^ ZU_Router_Flag_BIG_ENDIAN);
  ASSERT_EQ(hand_up(buffer), ZU_Status_SUCCESS);
  const std::vector<Captured> up = above_->frames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header.header_length, 8);
  EXPECT_EQ(up[0].header.size, 20u);
  EXPECT_EQ(up[0].data, data);
}

// ---- sending down ---------------------------------------------------------------

TEST_F(SimpleRegistrationTest, EverythingFromAbovePassesDownUnchangedInAnyState) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  std::vector<uint8_t> expected;
  for (uint8_t type = 0; type <= 9; ++type) {
    const std::vector<uint8_t> data = pattern(type * 3u, type);
    ASSERT_EQ(from_above(type, data, type, 7), ZU_Status_SUCCESS);
    expected.push_back(type);
  }
  const std::vector<Captured> down = below_->frames();
  ASSERT_EQ(types_of(down), expected);
  for (const Captured &frame : down) {
    EXPECT_EQ(frame.media_address, frame.header.type);
    EXPECT_EQ(frame.quality_of_service, 7u);
    EXPECT_EQ(frame.header.size, frame.header.type * 3u);
    EXPECT_EQ(frame.data, pattern(frame.header.type * 3u, frame.header.type));
  }
  EXPECT_EQ(link_state(), uint32_t{STATE_UNKNOWN});
  EXPECT_EQ(above_->count(), 0u);
}

TEST_F(SimpleRegistrationTest, TransmitRefusesBadHandlesAndBadBuffersAndTheCallerKeepsThem) {
  ASSERT_EQ(build(configuration(), Start::kFlagsOnly), ZU_Status_SUCCESS);
  const zu_router_protocol_operations_structure *table =
      zu_get_zu_router_protocol_simple_registration();
  routerProtocolHeaderStructure *buffer = make_buffer(pool_, pattern(8, 1), ROUTER_LABELED_MESSAGE, 8);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(table->transmit(nullptr, buffer), ZU_Status_INVALID_HANDLE);
  // Readable memory that is not a layer, so the handle check can look at it and must answer with a
  // status, not go on to use it.
  uint32_t not_a_layer[16] = {};
  EXPECT_EQ(table->transmit(reinterpret_cast<ZU_Router_Protocol_Type>(not_a_layer), buffer),
            ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(table->receive(nullptr, buffer), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(table->transmit(layer_, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(table->receive(layer_, nullptr), ZU_Status_NULL_ARGUMENT);
  // One byte past the capacity is refused before the frame reaches the edge. The true size is put
  // back afterwards, as the caller still owns the buffer and releases it.
  buffer->data_size = buffer->capacity + 1;
  EXPECT_EQ(table->transmit(layer_, buffer), ZU_Status_INVALID_PARAMETER);
  buffer->data_size = 8;
  EXPECT_EQ(below_->count(), 0u);
  ZU_Router_Buffer_Release(buffer);
}

// Three kinds of sender meet here: threads from above, threads whose pings from below are
// answered, and the ping thread. The layer must let them into the layer below one at a time, which
// the Probe measures.
TEST_F(SimpleRegistrationTest, SendersPingsAndAnswersEnterTheLayerBelowOneAtATime) {
  Probe probe;
  ASSERT_EQ(build(configuration(), Start::kWithPingThread, probe_layer_operations(), &probe),
            ZU_Status_SUCCESS);
  constexpr int kSenders = 4;
  constexpr int kSends = 300;
  // Holds the threads back until all of them exist, so that their sends overlap instead of running
  // one thread after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kSends; ++i) {
        // Half of them from above, half as pings to answer from below.
        if ((i + s) % 2 == 0)
          EXPECT_EQ(from_above(ROUTER_LABELED_MESSAGE, pattern(48, static_cast<uint8_t>(i))),
                    ZU_Status_SUCCESS);
        else
          EXPECT_EQ(from_below(ROUTER_PING), ZU_Status_SUCCESS);
      }
    });
  go = true;
  for (int i = 0; i < 20; ++i) tick();
  for (std::thread &sender : senders) sender.join();
  EXPECT_EQ(probe.most_inside.load(), 1);
  // Each send brings exactly one frame to the bottom, either the message itself or the answer to a
  // ping: 4 * 300 = 1200. The other 21 are the ping thread's, one at enable and one for each of
  // the 20 ticks.
  EXPECT_EQ(probe.taken.load(), uint64_t{kSenders} * kSends + 21u);
}

// ---- losing and regaining the link ------------------------------------------------

TEST_F(SimpleRegistrationTest, ConnectedLinkGoesDownWhenTheSixthSilentPingIsSent) {
  ASSERT_EQ(build(configuration(5)), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  ASSERT_EQ(above_->count(), 1u);
  // tick() returns after the link check of its period, so the state read here is already the
  // decision for that ping and no waiting is needed.
  for (int silent = 1; silent <= 5; ++silent) {
    tick();
    EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED}) << "after silent ping " << silent;
  }
  EXPECT_EQ(above_->count(), 1u);
  tick();
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  // The first frame above is the registration response from connect(), the second the layer's own
  // disconnect notice, which carries a single data byte.
  ASSERT_EQ(above_->count(), 2u);
  const Captured notice = above_->frames()[1];
  EXPECT_EQ(notice.header.type, ROUTER_DISCONNECT_MESSAGE);
  EXPECT_EQ(notice.header.flags, 0);
  EXPECT_EQ(notice.header.size, 1u);
  EXPECT_EQ(notice.media_address, 0u);
  EXPECT_EQ(notice.data.size(), 1u);

  // Once per loss: more silence sends nothing more up.
  ticks(8);
  // Eight more silent pings exceed the timeout again, but the link is no longer connected, so
  // there is nothing left to lose and no second notice.
  EXPECT_EQ(above_->count(), 2u);
  // The next handshake reconnects, and the next silence is another loss.
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  ticks(5);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  tick();
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  EXPECT_EQ(types_of(above_->frames()),
            (std::vector<uint8_t>{ROUTER_REGISTRATION_RESPONSE, ROUTER_DISCONNECT_MESSAGE,
                                  ROUTER_REGISTRATION_RESPONSE, ROUTER_DISCONNECT_MESSAGE}));
  EXPECT_EQ(qor_internal::simple_registration_disconnects(layer_), 2u);
}

// Each frame arrives after three silent pings, the last moment a timeout of 3 allows. Over the
// five types that makes 15 pings, so if any one of them failed to restart the count, the link
// would drop in the following round.
TEST_F(SimpleRegistrationTest, AnyReceivedBufferRestartsTheSilenceCount) {
  ASSERT_EQ(build(configuration(3)), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  for (uint8_t type : {uint8_t{ROUTER_LABELED_MESSAGE}, uint8_t{ROUTER_PING},
                       uint8_t{ROUTER_PING_RESPONSE}, uint8_t{ROUTER_REGISTRATION_MESSAGE},
                       uint8_t{ROUTER_BINDING_MESSAGE}}) {
    SCOPED_TRACE(static_cast<int>(type));
    ticks(3);
    ASSERT_EQ(link_state(), uint32_t{STATE_CONNECTED});
    ASSERT_EQ(from_below(type, type == ROUTER_LABELED_MESSAGE ? pattern(44, 1)
                                                                : std::vector<uint8_t>{}),
              ZU_Status_SUCCESS);
  }
  ticks(3);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  tick();
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
}

TEST_F(SimpleRegistrationTest, PingTimeoutZeroKeepsASilentLinkConnected) {
  ASSERT_EQ(build(configuration(0)), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  // Forty silent pings, far beyond the default timeout of 5; above_ still holds just the response
  // from connect().
  ticks(40);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  EXPECT_EQ(above_->count(), 1u);
}

TEST_F(SimpleRegistrationTest, CounterPassingFromTheTopToZeroCausesNoDisconnect) {
  ASSERT_EQ(build(configuration(5)), ZU_Status_SUCCESS);
  // Preset before connect(), because the snapshot the silence is measured from is taken when the
  // peer's frames arrive. Five pings later the counter is 2, and 2 - 65533 in 16 bits is 5, still
  // within the timeout; the sixth gives 6 and takes the link down.
  ASSERT_TRUE(qor_internal::simple_registration_preset_ping_counter(layer_, 65533));
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  ticks(5);  // 65534, 65535, 0, 1, 2
  EXPECT_EQ(counter(), 2);
  EXPECT_EQ(link_state(), uint32_t{STATE_CONNECTED});
  tick();
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
}

TEST_F(SimpleRegistrationTest, LinkGoesDownWithoutANoticeWhenNoBufferIsLeftForIt) {
  ASSERT_EQ(build(configuration(2)), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  gate_.refuse_from = 1;  // pings (size 0) still go, the notice (size 1) cannot
  // The third silent ping exceeds the timeout of 2. The state changes although the notice has no
  // buffer, and the disconnect count stays at 0 because it counts notices that were handed up, not
  // lost links.
  ticks(3);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  EXPECT_EQ(above_->count(), 1u);
  EXPECT_EQ(qor_internal::simple_registration_disconnects(layer_), 0u);
}

TEST_F(SimpleRegistrationTest, NoticeTheStackAboveRefusesIsReleased) {
  ASSERT_EQ(build(configuration(1)), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  // Set after connect(), whose registration response still has to be accepted above. The second
  // tick then exceeds the timeout of 1 and the notice is refused, which leaves its buffer with the
  // layer to release.
  above_->answer = ZU_Status_DISABLED;
  ticks(2);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  above_->answer = ZU_Status_SUCCESS;
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u);
}

// The link state is written by the ping thread and by the receiving threads
// at once; ThreadSanitizer checks that they share it soundly.
TEST_F(SimpleRegistrationTest, PingThreadAndReceiversChangeTheLinkStateTogether) {
  // A timeout of 1 lets two pings without a frame between them take the link down, so the ping
  // thread may write the state while the receivers are writing it too.
  ASSERT_EQ(build(configuration(1)), ZU_Status_SUCCESS);
  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 2; ++r)
    receivers.emplace_back([&, r] {
      const uint8_t types[] = {ROUTER_REGISTRATION_RESPONSE, ROUTER_PING, ROUTER_PING_RESPONSE,
                               ROUTER_LABELED_MESSAGE};
      for (unsigned i = 0; !stop.load(); ++i) {
        // The offset r starts the two receivers at different types, so they are not bound to go
        // through the handshake in step.
        const uint8_t type = types[(i + r) % 4];
        const ZU_Status status = from_below(
            type, type == ROUTER_LABELED_MESSAGE ? pattern(8, 1) : std::vector<uint8_t>{});
        // A response that finds no query outstanding is refused.
        if (type != ROUTER_REGISTRATION_RESPONSE || status != ZU_Status_INVALID_PARAMETER) {
          EXPECT_EQ(status, ZU_Status_SUCCESS);
        }
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  for (int i = 0; i < 60; ++i) tick();
  stop = true;
  for (std::thread &receiver : receivers) receiver.join();
  const uint32_t state = link_state();
  // Which of the two it is depends on how the threads ran. Unknown is ruled out, since the layer
  // left that state when it was enabled.
  EXPECT_TRUE(state == STATE_UNCONNECTED || state == STATE_CONNECTED);
  // Silence from here on takes the link down for good.
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  ticks(2);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
}

// ---- enable, disable, delete -------------------------------------------------------

TEST_F(SimpleRegistrationTest, EnableThatCannotStartThePingThreadReportsItAndUndoesItself) {
  const uintptr_t mask = unusable_affinity_mask();
  if (mask == 0) GTEST_SKIP() << "this process may use every CPU an affinity mask can name";
  simple_registration_protocol_configuration_structure record = configuration();
  // Asks for a CPU the process may not use, which makes the start of the ping thread fail in a way
  // that does not depend on load or memory.
  record.ping_thread.affinity_mask = mask;
  EXPECT_EQ(build(record), ZU_Status_PORT_ERROR);
  EXPECT_EQ(link_state(), uint32_t{STATE_UNKNOWN});
  EXPECT_FALSE(qor_internal::simple_registration_ping_thread_running(layer_));
  // Enabling goes from the bottom up and stops at the failure: this layer has undone its own part,
  // and the top was never reached.
  EXPECT_TRUE(ZU_Router_Protocol_Disabled(layer_));
  EXPECT_TRUE(ZU_Router_Protocol_Disabled(top_));
  // The bottom layer was enabled before the failure; the stack's disable
  // and delete find nothing of this layer to stop.
  ASSERT_EQ(clock_.advance_ms(kPingRate), ZU_Status_SUCCESS);
  EXPECT_EQ(rounds(), 0u);
  EXPECT_EQ(below_->count(), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(bottom_), ZU_Status_SUCCESS);
}

// The enable gives 1 round and two ticks make it 3. Being disabled keeps it there while three more
// periods pass.
TEST_F(SimpleRegistrationTest, DisableStopsThePingsAndAnEnableStartsThemAgain) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ticks(2);
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
  EXPECT_FALSE(qor_internal::simple_registration_ping_thread_running(layer_));
  ASSERT_EQ(clock_.advance_ms(kPingRate * 3), ZU_Status_SUCCESS);
  EXPECT_EQ(rounds(), 3u);
  ASSERT_TRUE(below_->wait_for(3));
  EXPECT_EQ(below_->count(), 3u);

  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(top_), ZU_Status_SUCCESS);
  // The enable brings one ping at once and none for the periods missed. Had any been left over,
  // the two ticks that follow would end above 6 rounds.
  ASSERT_TRUE(eventually([&] { return rounds() == 4; }));
  EXPECT_EQ(link_state(), uint32_t{STATE_UNCONNECTED});
  ticks(2);
  EXPECT_EQ(rounds(), 6u);
  EXPECT_TRUE(below_->wait_for(6));
}

TEST_F(SimpleRegistrationTest, DeletingARunningLayerStopsItsPingThreadFirst) {
  ASSERT_EQ(build(configuration()), ZU_Status_SUCCESS);
  ticks(1);
  // Deleted without a disable: the ping thread must be gone before the
  // objects it waits on.
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(bottom_), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
  // Without this, close_stack() in TearDown would disable and delete the three layers a second
  // time.
  top_ = layer_ = bottom_ = nullptr;
  // A last period after the layers are gone: a timer still registered with the clock would fire
  // into deleted memory here.
  ASSERT_EQ(clock_.advance_ms(kPingRate), ZU_Status_SUCCESS);
}

// ---- log texts ---------------------------------------------------------------------------

TEST_F(SimpleRegistrationTest, SendAndReceiveLogsAndDumpsHaveTheirTexts) {
  simple_registration_protocol_configuration_structure record = configuration();
  record.display_debug_send = 1;
  record.display_debug_send_buffer = 1;
  record.display_debug_recv = 1;
  record.display_debug_recv_buffer = 1;
  ASSERT_EQ(build(record, Start::kFlagsOnly), ZU_Status_SUCCESS);
  LoggerAt logger(9);
  const std::vector<uint8_t> data = pattern(20, 2);
  const std::string sent = captured([&] { ASSERT_EQ(from_above(ROUTER_LABELED_MESSAGE, data), 0u); });
  EXPECT_EQ(sent,
            "BR - Send [ROUTER_LABELED_MESSAGE]-(8) Message in State [STATE_UNKNOWN]-(0) - "
            "Message Size 20\n" +
                dump_text(data));
  const std::vector<uint8_t> entries = pattern(16, 7);
  // Brings the link to unconnected with a query outstanding, so that the next response is
  // accepted. Its own log is captured and dropped to keep it out of the text compared below.
  captured([&] { ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), 0u); });
  const std::string received = captured(
      [&] { ASSERT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE, entries), 0u); });
  // The state printed is the one before the frame is processed: this response connects the link,
  // yet the line says unconnected. The next line logged, for type 9, shows connected.
  EXPECT_EQ(received,
            "BR - Received [ROUTER_REGISTRATION_RESPONSE]-(3) Message in State "
            "[STATE_UNCONNECTED]-(1) - Message Size 16\n" +
                dump_text(entries));
  const std::string unknown = captured([&] { ASSERT_EQ(from_above(9, {}), 0u); });
  EXPECT_EQ(unknown,
            "BR - Send [UNKNOWN]-(9) Message in State [STATE_CONNECTED]-(2) - Message Size 0\n" +
                dump_text({}));
}

TEST_F(SimpleRegistrationTest, PingsAppearInTheLogsOnlyWithTheirOwnSwitches) {
  struct Switches {
    uint32_t log, dump, ping;
    bool logged, dumped;
  };
  // For pings the switches combine: the text needs log and ping, the dump needs dump and ping, and
  // neither implies the other. The row 0, 1, 1 therefore dumps a ping without a line of text.
  const std::vector<Switches> cases = {
      {1, 0, 0, false, false}, {1, 1, 0, false, false}, {1, 0, 1, true, false},
      {1, 1, 1, true, true},   {0, 1, 1, false, true},  {0, 0, 1, false, false},
  };
  for (const Switches &c : cases) {
    SCOPED_TRACE(testing::Message() << c.log << c.dump << c.ping);
    simple_registration_protocol_configuration_structure record = configuration();
    record.display_debug_send = c.log;
    record.display_debug_send_buffer = c.dump;
    record.display_debug_ping_send = c.ping;
    record.display_debug_recv = c.log;
    record.display_debug_recv_buffer = c.dump;
    record.display_debug_ping_recv = c.ping;
    ASSERT_EQ(build(record, Start::kFlagsOnly), ZU_Status_SUCCESS);
    {
      LoggerAt logger(9);
      // A ping from below (received) and its response (sent), then a
      // labeled message each way, which the ping switches do not affect.
      const std::string ping_text = captured([&] { ASSERT_EQ(from_below(ROUTER_PING), 0u); });
      // Built in the order of the layer's steps: the ping is logged in the unknown state, then it
      // moves the link, then the response is logged in the unconnected state. An empty frame dumps
      // as one newline.
      std::string expected;
      if (c.logged)
        expected += "BR - Received [ROUTER_PING]-(0) Message in State [STATE_UNKNOWN]-(0) - "
                    "Message Size 0\n";
      if (c.dumped) expected += "\n";
      if (c.logged)
        expected += "BR - Send [ROUTER_PING_RESPONSE]-(1) Message in State [STATE_UNCONNECTED]-(1)"
                    " - Message Size 0\n";
      if (c.dumped) expected += "\n";
      EXPECT_EQ(ping_text, expected);
      const std::string labeled =
          captured([&] { ASSERT_EQ(from_above(ROUTER_LABELED_MESSAGE, pattern(3, 1)), 0u); });
      // A labeled message depends on the log and dump switches alone; the value of the ping switch
      // must make no difference.
      EXPECT_EQ(labeled.find("BR - Send [ROUTER_LABELED_MESSAGE]-(8)") != std::string::npos,
                c.log != 0);
      EXPECT_EQ(labeled.find(dump_text(pattern(3, 1))) != std::string::npos, c.dump != 0);
    }
    close_stack();
  }
}

TEST_F(SimpleRegistrationTest, StateTransitionsAreLoggedWithTheStateSwitch) {
  simple_registration_protocol_configuration_structure record = configuration(1);
  record.display_debug_state = 1;
  ASSERT_EQ(build(record, Start::kFlagsOnly), ZU_Status_SUCCESS);
  LoggerAt logger(8);
  EXPECT_EQ(captured([&] { ASSERT_EQ(from_below(ROUTER_PING), 0u); }),
            "BR - State Transition from [STATE_UNKNOWN] to [STATE_UNCONNECTED]\n");
  // A ping response on an unconnected link sends a query but leaves the state alone, and only a
  // real change is logged. The same goes for the repeated registration response at the end.
  EXPECT_EQ(captured([&] { ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), 0u); }), "");
  EXPECT_EQ(captured([&] { ASSERT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE), 0u); }),
            "BR - State Transition from [STATE_UNCONNECTED] to [STATE_CONNECTED]\n");
  EXPECT_EQ(captured([&] { ASSERT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE), 0u); }), "");
}

TEST_F(SimpleRegistrationTest, PingThreadLogsTheDisconnectWithTheStateSwitch) {
  simple_registration_protocol_configuration_structure record = configuration(1);
  record.display_debug_state = 1;
  ASSERT_EQ(build(record), ZU_Status_SUCCESS);
  ASSERT_EQ(connect(), ZU_Status_SUCCESS);
  LoggerAt logger(8);
  // The first silent ping is within the timeout of 1 and is kept out of the capture. The second
  // exceeds it, and its log line names the ping thread as the one that made the change.
  tick();
  EXPECT_EQ(captured([&] { tick(); }),
            "BR - Ping Thread Disconnected - State Transition from [STATE_CONNECTED] to "
            "[STATE_UNCONNECTED]\n");
  EXPECT_EQ(captured([&] { ticks(2); }), "");
}

TEST_F(SimpleRegistrationTest, NothingIsLoggedWithTheSwitchesOff) {
  ASSERT_EQ(build(configuration(1)), ZU_Status_SUCCESS);
  LoggerAt logger(9);
  // Passes through each place that could log: answers, a state change, a frame passed up, a
  // refusal, a send from above, and with three ticks over a timeout of 1 also the ping thread's
  // disconnect.
  const std::string text = captured([&] {
    ASSERT_EQ(from_below(ROUTER_PING), 0u);
    ASSERT_EQ(from_below(ROUTER_PING_RESPONSE), 0u);
    ASSERT_EQ(from_below(ROUTER_REGISTRATION_RESPONSE, pattern(8, 1)), 0u);
    ASSERT_EQ(from_below(ROUTER_DISCONNECT_MESSAGE, pattern(1, 1)), ZU_Status_INVALID_PARAMETER);
    ASSERT_EQ(from_above(ROUTER_LABELED_MESSAGE, pattern(44, 1)), 0u);
    ticks(3);
  });
  EXPECT_EQ(text, "");
}

}  // namespace
