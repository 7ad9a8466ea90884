// Fragmenting stacks over the linked test medium, which carries only a
// buffer's data: the decoupling layer over the fragmentation layer brings
// messages larger than a frame across byte for byte with the sender's header
// fields, through drops, duplicates, reordering, truncation and corrupted
// fragment sizes; and two-way load with simple registration over the udpf
// stack's default pool list neither deadlocks nor loses a buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocol_stack.hpp"
#include "protocols/fragmentation/fragmentation_internal.hpp"
#include "qor/zu_protocols.h"
#include "qor/zu_simple_registration.h"
#include "support/linked_layer.hpp"

namespace {

using namespace protocols_test;
using qor_test::LinkedMedium;
using qor_test::LinkMode;
using qor_test::RandomFaults;
using qor_test::ScriptedFault;

constexpr uint32_t kPeriodMs = 100;

// Advances the fake system clock by one period every period while it lives,
// so that the periodic wake-ups (and with them the retirement of partial
// messages after a few silent periods) come as they would on the real clock.
class Ticker {
 public:
  explicit Ticker(time_test::FakeClock &clock)
      : thread_([this, &clock] {
          while (!stop_.load()) {
            clock.advance_ms(kPeriodMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A receive queue long enough for any burst the medium brings, over a pool
// that grows: nothing is lost but what the medium's faults drop.
constexpr uint32_t kLongReceiveQueue = 1000;

ZU_Router_Buffer_Type growing_pool() {
  const zu_router_buffer_pool_entry bins[] = {{16, 128}, {64, 512}, {16, 4096}};
  const zu_router_buffer_configuration_structure configuration{3, bins};
  ZU_Status status = 99;
  ZU_Router_Buffer_Type pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(),
                                                       &configuration, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return pool;
}

fragmentation_configuration_structure fragmenting(uint32_t mtu, uint32_t max_message,
                                                  uint32_t receive_queue = 50) {
  return fragmentation_record(mtu, 1, max_message, receive_queue, kPeriodMs);
}

// Message `sequence` of `size` bytes: the sequence number, then bytes that
// follow from both.
std::vector<uint8_t> message_of(uint32_t sequence, uint32_t size) {
  std::vector<uint8_t> data = pattern(size, static_cast<uint8_t>(sequence * 31));
  for (size_t i = 0; i < 4 && i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(sequence >> (8 * i));
  return data;
}

uint32_t sequence_of(const std::vector<uint8_t> &data) {
  uint32_t sequence = 0;
  for (size_t i = 0; i < 4; ++i) sequence |= uint32_t{data[i]} << (8 * i);
  return sequence;
}

// Sends until the stack takes it; a full queue (13) is met by trying again.
ZU_Status send_when_taken(LayeredStack &stack, const std::vector<uint8_t> &data,
                          uint32_t media_address, uint32_t quality_of_service) {
  for (;;) {
    const ZU_Status sent =
        stack.send(data, ROUTER_LABELED_MESSAGE, media_address, quality_of_service);
    if (sent != ZU_Status_INVALID_STATE) return sent;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

qor_internal::FragmentationCounters counters(ZU_Router_Protocol_Type layer) {
  qor_internal::FragmentationCounters c;
  EXPECT_TRUE(qor_internal::fragmentation_counters(layer, &c));
  return c;
}

// The counters of a fragmentation layer, for a failure's message.
std::string describe(ZU_Router_Protocol_Type layer) {
  const qor_internal::FragmentationCounters c = counters(layer);
  return testing::PrintToString(std::vector<uint64_t>{
             c.messages_queued, c.messages_cut, c.fragments_made, c.fragments_sent,
             c.fragments_lost_below, c.fragment_buffer_shortages}) +
         " sent; received " +
         testing::PrintToString(std::vector<uint64_t>{
             c.fragments_queued, c.fragments_refused, c.fragments_refused_full,
             c.fragments_placed, c.duplicates, c.reassembly_shortages,
             c.starved_fragments_dropped, c.evictions, c.restarts, c.retired,
             c.messages_delivered, c.deliveries_refused, c.slots_in_use, c.receive_queue});
}

using FragmentingStacks = time_test::FakeSystemClockTest;

const decoupler_protocol_configuration_structure kQuietDecoupler{0, 0};

// Decoupling over fragmentation over one side of the medium, on a growing
// pool.
std::unique_ptr<LayeredStack> fragmenting_stack(LinkedMedium &medium, int side,
                                                const fragmentation_configuration_structure &record) {
  return std::make_unique<LayeredStack>(
      std::vector<LayerSpec>{{zu_get_zu_router_protocol_decoupling_layer(), &kQuietDecoupler},
                             {zu_get_zu_router_protocol_fragmentation_layer(), &record},
                             {qor_test::linked_layer_operations(), medium.side(side)}},
      growing_pool());
}

// What arrived at a top edge: every message one that was sent, whole, with
// the sender's header fields; the number of distinct ones.
size_t check_arrivals(Edge &edge, uint32_t sent, const std::vector<uint32_t> &sizes) {
  std::map<uint32_t, int> seen;
  for (const Captured &frame : edge.frames()) {
    if (frame.header.type != ROUTER_LABELED_MESSAGE) continue;
    EXPECT_GE(frame.data.size(), 4u);
    if (frame.data.size() < 4) continue;
    const uint32_t sequence = sequence_of(frame.data);
    EXPECT_LT(sequence, sent);
    if (sequence >= sent) continue;
    SCOPED_TRACE(testing::Message() << "message " << sequence);
    EXPECT_EQ(frame.data, message_of(sequence, sizes[sequence]));
    EXPECT_EQ(frame.header.size, sizes[sequence]);
    EXPECT_EQ(frame.media_address, sequence);
    EXPECT_EQ(frame.quality_of_service, sequence & 1u);
    ++seen[sequence];
  }
  return seen.size();
}

TEST_F(FragmentingStacks, MessagesCrossByteForByteThroughTheMediumsFaults) {
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const fragmentation_configuration_structure record =
        fragmenting(256, 4096, kLongReceiveQueue);
    LinkedMedium medium(LinkMode::kDataOnly);
    Ticker ticker(clock_);
    auto a = fragmenting_stack(medium, 0, record);
    auto b = fragmenting_stack(medium, 1, record);
    RandomFaults faults;
    faults.seed = seed;
    faults.drop = 0.02;
    faults.duplicate = 0.03;
    faults.reorder = 0.03;
    faults.truncate = 0.03;
    medium.set_random_faults(1, faults);
    // A changed fragment size never fits its place: every such fragment is
    // refused whole, whatever else happens to its frame.
    std::vector<ScriptedFault> script;
    std::mt19937 pick(static_cast<uint32_t>(seed));
    for (uint64_t frame = 5; frame < 4000; frame += 5 + pick() % 20)
      script.push_back({frame, qor_test::corrupt_at({3}, static_cast<uint8_t>(1 + pick() % 255))});
    medium.set_fault_script(1, script);

    constexpr uint32_t kMessages = 300;
    std::vector<uint32_t> sizes;
    std::mt19937 sizing(static_cast<uint32_t>(seed) + 100);
    for (uint32_t i = 0; i < kMessages; ++i) sizes.push_back(4 + sizing() % 3000);
    for (uint32_t i = 0; i < kMessages; ++i)
      ASSERT_EQ(send_when_taken(*a, message_of(i, sizes[i]), i, i & 1u), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually(
        [&] {
          medium.release_held(1);
          return counters(a->layer(1)).messages_cut == kMessages && medium.wait_idle(1, std::chrono::milliseconds(1)) &&
                 counters(b->layer(1)).receive_queue == 0;
        },
        std::chrono::seconds(60)));
    const size_t arrived = check_arrivals(b->above(), kMessages, sizes);
    const qor_test::FaultCounts faulted = medium.fault_counts(1);
    EXPECT_GT(faulted.dropped + faulted.truncated + faulted.corrupted, 20u);
    // Most messages make it; each lost one lost a fragment.
    EXPECT_GT(arrived, kMessages / 4);
    EXPECT_LT(arrived, kMessages);
    EXPECT_GT(counters(b->layer(1)).fragments_refused, 0u);
  }
}

// Without faults, and paced so that no queue overflows, both directions at
// once deliver every message once and in order.
TEST_F(FragmentingStacks, EveryMessageArrivesOnceInOrderBothWays) {
  const fragmentation_configuration_structure record =
      fragmenting(256, 4096, kLongReceiveQueue);
  LinkedMedium medium(LinkMode::kDataOnly);
  Ticker ticker(clock_);
  std::unique_ptr<LayeredStack> stacks[2] = {fragmenting_stack(medium, 0, record),
                                             fragmenting_stack(medium, 1, record)};
  constexpr uint32_t kMessages = 200;
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < kMessages; ++i) sizes.push_back(4 + (i * 997) % 4000);
  // A receive queue fills when its thread gets no processor for a while,
  // and the medium loses what it refuses: each sender keeps at most a few
  // messages ahead of what its peer has taken, as an application over a
  // lossy medium would.
  constexpr uint32_t kWindow = 4;
  std::thread senders[2];
  for (int side = 0; side < 2; ++side)
    senders[side] = std::thread([&, side] {
      Edge &peer = stacks[1 - side]->above();
      for (uint32_t i = 0; i < kMessages; ++i) {
        if (i >= kWindow && !peer.wait_for(i - kWindow, std::chrono::seconds(60))) break;
        EXPECT_EQ(send_when_taken(*stacks[side], message_of(i, sizes[i]), i, i & 1u),
                  ZU_Status_SUCCESS);
      }
    });
  for (std::thread &sender : senders) sender.join();
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    Edge &edge = stacks[1 - side]->above();
    ASSERT_TRUE(edge.wait_for(kMessages, std::chrono::seconds(60)))
        << "sender " << describe(stacks[side]->layer(1)) << "\nreceiver "
        << describe(stacks[1 - side]->layer(1)) << "\nmedium dropped "
        << medium.dropped(1 - side) << ", arrived " << edge.count();
    EXPECT_EQ(check_arrivals(edge, kMessages, sizes), kMessages);
    const auto frames = edge.frames();
    ASSERT_EQ(frames.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i) EXPECT_EQ(sequence_of(frames[i].data), i);
  }
}

// The udpf stack's layers below the router over the linked medium, with its
// default pool list: 20 buffers of 65536 bytes serve messages, decoupling
// frames, fragments (no smaller class holds one) and reassembly on each
// side. Two senders per side send messages of up to 60 KiB while the
// simple registration layers ping. Buffers run short all the time; nothing
// may wait for good, and every buffer comes back.
TEST_F(FragmentingStacks, TwoWayLoadOverTheUdpfDefaultPoolDoesNotDeadlock) {
  fragmentation_configuration_structure record = fragmenting(65536, 65536);
  simple_registration_protocol_configuration_structure registration{};
  registration.ping_rate = kPeriodMs;
  registration.ping_timeout = 0;
  registration.ping_thread = {"PingThread", 0, time_test::kNormalPriority, 0};
  LinkedMedium medium(LinkMode::kDataOnly);
  auto stack_on = [&](int side) {
    return std::make_unique<LayeredStack>(
        std::vector<LayerSpec>{
            {zu_get_zu_router_protocol_simple_registration(), &registration},
            {zu_get_zu_router_protocol_decoupling_layer(), &kQuietDecoupler},
            {zu_get_zu_router_protocol_fragmentation_layer(), &record},
            {qor_test::linked_layer_operations(), medium.side(side)}},
        make_fixed_pool({{10, 65536}, {10, 65536}, {50, 128}, {100, 8}}));
  };
  Ticker ticker(clock_);
  std::unique_ptr<LayeredStack> stacks[2] = {stack_on(0), stack_on(1)};
  constexpr uint32_t kPerSender = 12;
  const uint32_t sizes[] = {61440, 1, 16384, 40000, 300, 61440};
  std::vector<std::thread> senders;
  for (int side = 0; side < 2; ++side)
    for (int sender = 0; sender < 2; ++sender)
      senders.emplace_back([&, side, sender] {
        for (uint32_t i = 0; i < kPerSender; ++i) {
          const uint32_t sequence = static_cast<uint32_t>(sender) * kPerSender + i;
          const uint32_t size = std::max<uint32_t>(4, sizes[i % 6]);
          EXPECT_EQ(send_when_taken(*stacks[side], message_of(sequence, size), sequence,
                                    sequence & 1u),
                    ZU_Status_SUCCESS);
        }
      });
  for (std::thread &sender : senders) sender.join();
  // Every send was taken; the messages drain through both sides.
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    ZU_Router_Protocol_Type fragmenter = stacks[side]->layer(2);
    ASSERT_TRUE(eventually(
        [&] {
          const qor_internal::FragmentationCounters c = counters(fragmenter);
          return c.message_queue == 0 && c.fragment_queue == 0;
        },
        std::chrono::seconds(120)))
        << "the send side never drained";
  }
  // What arrived is what was sent (some may be lost to shortages).
  std::vector<uint32_t> expected_sizes;
  for (uint32_t sequence = 0; sequence < 2 * kPerSender; ++sequence)
    expected_sizes.push_back(std::max<uint32_t>(4, sizes[(sequence % kPerSender) % 6]));
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(medium.wait_idle(side, std::chrono::seconds(60)));
    const size_t arrived = check_arrivals(stacks[side]->above(), 2 * kPerSender, expected_sizes);
    EXPECT_GT(arrived, 0u);
  }
}

}  // namespace
