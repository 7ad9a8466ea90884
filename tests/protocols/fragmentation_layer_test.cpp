// The fragmentation layer between two edge layers, on a fake clock: the
// fragments it sends, the ids, the queue limits, fragments the layer below
// defers or loses, hostile fragments from below, reassembly and delivery,
// a pool that runs dry, the log texts and the life cycle.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocol_stack.hpp"
#include "protocols/fragmentation/fragment_format.hpp"
#include "protocols/fragmentation/fragmentation_internal.hpp"
#include "protocols/fragmentation/fragmentation_layer.hpp"
#include "qor/zu_protocols.h"
#include "router/router_buffer_internal.hpp"
#include "support/log_capture.hpp"
#include "support/poll_until.hpp"

namespace {

using namespace protocols_test;
using qor_internal::FragmentationCounters;
using qor_internal::fragmentation::derive_geometry;
using qor_internal::fragmentation::encode_fragment_header;
using qor_internal::fragmentation::Geometry;
using qor_internal::fragmentation::make_fragment_header;

constexpr uint32_t kPeriodMs = 100;

const zu_router_protocol_operations_structure *fragmentation() {
  return zu_get_zu_router_protocol_fragmentation_layer();
}

fragmentation_configuration_structure configuration(uint32_t mtu = 256, uint32_t select = 1,
                                                    uint32_t max_message = 1024) {
  return fragmentation_record(mtu, select, max_message, 50, kPeriodMs);
}

FragmentationCounters counters(ZU_Router_Protocol_Type layer) {
  FragmentationCounters c;
  EXPECT_TRUE(qor_internal::fragmentation_counters(layer, &c));
  return c;
}

using qor_test::eventually;

// True once `count()` stays the same for 50 ms (within a few seconds): a
// thread that spins would move it all the time.
template <class Count>
bool settles(Count count) {
  for (int tries = 0; tries < 60; ++tries) {
    const uint64_t before = count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (count() == before) return true;
  }
  return false;
}

// The frame of fragment `index` of message `id` (bytes: pattern(size, id)).
std::vector<uint8_t> fragment_frame(const Geometry &geometry, uint8_t id, uint32_t index,
                                    uint32_t size) {
  const fragment_header header = make_fragment_header(geometry, id, index, size);
  std::vector<uint8_t> frame(geometry.header_size);
  encode_fragment_header(geometry, header, frame.data());
  const std::vector<uint8_t> message = pattern(size, id);
  frame.insert(frame.end(), message.begin() + header.offset,
               message.begin() + header.offset + header.fragment_size);
  return frame;
}

class FragmentationTest : public time_test::FakeSystemClockTest {
 protected:
  // One period of both periodic wake-ups.
  void tick() { ASSERT_EQ(clock_.advance_ms(kPeriodMs), ZU_Status_SUCCESS); }
  // One period, and back once both threads have done the work of a wake-up
  // after it (a wake-up is counted when its pass is over).
  void tick_and_wait(ZU_Router_Protocol_Type layer) {
    const FragmentationCounters before = counters(layer);
    tick();
    ASSERT_TRUE(eventually([&] {
      const FragmentationCounters now = counters(layer);
      return now.send_wakeups > before.send_wakeups &&
             now.receive_wakeups > before.receive_wakeups;
    }));
  }

  // A message sent down into the layer; a refused one is released.
  static ZU_Status send(ModuleStack &stack, const std::vector<uint8_t> &data) {
    routerProtocolHeaderStructure *buffer = make_buffer(
        stack.pool(), data, ROUTER_LABELED_MESSAGE, static_cast<uint32_t>(data.size()));
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    const ZU_Status status = ZU_Router_Protocol_Transmit(stack.layer(), buffer);
    if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return status;
  }
  // A frame handed up into the layer; a refused one is released, as a
  // binding would.
  static ZU_Status hand_up(ModuleStack &stack, const std::vector<uint8_t> &frame) {
    routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), frame, 0, 0);
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    const ZU_Status status = ZU_Router_Protocol_Receive(stack.layer(), buffer);
    if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return status;
  }

};

// ---- table, initialize and enable ----------------------------------------------

TEST_F(FragmentationTest, TableHasTheSevenOperationsAndAFixedPrivateSize) {
  const zu_router_protocol_operations_structure *table = fragmentation();
  ASSERT_NE(table, nullptr);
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
  const fragmentation_configuration_structure small = configuration(64, 1, 100);
  const fragmentation_configuration_structure large = configuration(1472, 2, 1u << 20);
  EXPECT_EQ(table->size(&small), table->size(&large));
}

TEST_F(FragmentationTest, InitializeRefusesConfigurationsItCannotWorkWith) {
  struct Case {
    const char *name;
    void (*change)(fragmentation_configuration_structure &);
    ZU_Status status;
  };
  const Case cases[] = {
      {"no header form", [](fragmentation_configuration_structure &r) { r.header_size_select = 0; },
       ZU_Status_PORT_ERROR},
      {"MTU of the 8-byte header", [](fragmentation_configuration_structure &r) { r.mtu_size = 8; },
       ZU_Status_INVALID_PARAMETER},
      {"MTU below the 16-byte header",
       [](fragmentation_configuration_structure &r) {
         r.header_size_select = 2;
         r.mtu_size = 12;
       },
       ZU_Status_INVALID_PARAMETER},
      {"no message queue",
       [](fragmentation_configuration_structure &r) { r.send_message_queue_size = 0; },
       ZU_Status_INVALID_PARAMETER},
      {"no fragment queue",
       [](fragmentation_configuration_structure &r) { r.send_fragment_queue_size = 0; },
       ZU_Status_INVALID_PARAMETER},
      {"no slot", [](fragmentation_configuration_structure &r) { r.recv_message_queue_size = 0; },
       ZU_Status_INVALID_PARAMETER},
      {"no receive queue",
       [](fragmentation_configuration_structure &r) { r.recv_fragment_queue_size = 0; },
       ZU_Status_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fragmentation_configuration_structure record = configuration();
    c.change(record);
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Router_Protocol_Create(fragmentation(), &record, &status), nullptr);
    EXPECT_EQ(status, c.status);
  }
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(fragmentation(), nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  // Without a system clock handler there are no periodic wake-ups; whatever
  // was made is gone again (the test listener checks for objects left).
  ASSERT_EQ(ZU_Clock_Handler_Delete(handler_), ZU_Status_SUCCESS);
  handler_ = nullptr;
  const fragmentation_configuration_structure record = configuration();
  EXPECT_EQ(ZU_Router_Protocol_Create(fragmentation(), &record, &status), nullptr);
  EXPECT_NE(status, ZU_Status_SUCCESS);
}

TEST_F(FragmentationTest, SizesBeyondTheShortFormAreCappedAndLogged) {
  // The udpf defaults: MTU and largest message of 65536.
  const fragmentation_configuration_structure record = configuration(65536, 1, 65536);
  ZU_Router_Protocol_Type layer = nullptr;
  const std::string log = qor_test::logged([&] {
    ZU_Status status = 99;
    layer = ZU_Router_Protocol_Create(fragmentation(), &record, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
  });
  EXPECT_EQ(log,
            "Fragmentation Layer Initialize: MTU_SIZE 65536 leaves 65528 bytes per fragment, more "
            "than the 8-byte header holds: fragments carry 255 bytes\n"
            "Fragmentation Layer Initialize: MAX_MESSAGE_SIZE 65536 is more than the 8-byte "
            "header holds: messages carry at most 65535 bytes\n");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
}

TEST_F(FragmentationTest, EnableRefusesAPoolWithoutRoomForAFragmentOrTheLargestMessage) {
  struct Case {
    const char *name;
    uint32_t max_message;
    std::vector<zu_router_buffer_pool_entry> bins;
    uint32_t missing;
  };
  const Case cases[] = {
      {"no buffer for a fragment", 100, {{10, 255}}, 256},
      {"no buffer for the largest message", 1024, {{10, 256}, {10, 1000}}, 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fragmentation_configuration_structure record = configuration(256, 1, c.max_message);
    ZU_Router_Buffer_Type pool = make_fixed_pool(c.bins);
    ZU_Status status = 99;
    ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(fragmentation(), &record, &status);
    ASSERT_EQ(ZU_Router_Protocol_Bind(layer, nullptr, nullptr, pool), ZU_Status_SUCCESS);
    const std::string log = qor_test::logged(
        [&] { EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(layer), ZU_Status_TOO_BIG); });
    EXPECT_EQ(log, "Fragmentation Layer Enable: the buffer pool holds no buffer of " +
                       std::to_string(c.missing) + " bytes\n");
    EXPECT_FALSE(counters(layer).receive_thread_running);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(layer), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
  }
}

// ---- sending ----------------------------------------------------------------------

TEST_F(FragmentationTest, AMessageGoesDownAsItsGoldenFragments) {
  for (uint32_t select : {1u, 2u}) {
    SCOPED_TRACE(select);
    const fragmentation_configuration_structure record = configuration(256, select);
    ModuleStack stack(fragmentation(), &record, make_exact_pool());
    const std::vector<uint8_t> message = pattern(600, 3);
    ASSERT_EQ(send(stack, message), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.below().wait_for(3));
    const Geometry geometry = derive_geometry(select, 256, 1024).geometry;
    const auto frames = stack.below().frames();
    ASSERT_EQ(frames.size(), 3u);
    // The first message after enable has id 2.
    for (uint32_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> expected = fragment_frame(geometry, 2, i, 600);
      std::copy(message.begin() + i * geometry.payload,
                message.begin() + std::min<uint32_t>(600, (i + 1) * geometry.payload),
                expected.begin() + geometry.header_size);
      EXPECT_EQ(frames[i].data, expected) << "fragment " << i;
    }
    EXPECT_EQ(frames[0].data[1], select == 1 ? 0xA0 : 0x60);
    EXPECT_EQ(frames[2].data[1], select == 1 ? 0x90 : 0x50);
    EXPECT_TRUE(eventually([&] { return counters(stack.layer()).messages_cut == 1; }));
  }
}

TEST_F(FragmentationTest, IdsRunFromTwoTo255ThenFromOne) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record);
  std::vector<uint8_t> ids;
  for (int i = 0; i < 257; ++i) {
    ASSERT_EQ(send(stack, pattern(10, static_cast<uint8_t>(i))), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.below().wait_for(static_cast<size_t>(i) + 1));
  }
  for (const Captured &frame : stack.below().frames()) ids.push_back(frame.data[2]);
  std::vector<uint8_t> expected;
  for (int id = 2; id <= 255; ++id) expected.push_back(static_cast<uint8_t>(id));
  expected.insert(expected.end(), {1, 2, 3});
  EXPECT_EQ(ids, expected);
}

TEST_F(FragmentationTest, AnEmptyMessageIsTakenAndReleasedWithoutAFragment) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record);
  ASSERT_EQ(send(stack, {}), ZU_Status_SUCCESS);
  EXPECT_TRUE(eventually([&] { return counters(stack.layer()).messages_cut == 1; }));
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  EXPECT_EQ(stack.below().count(), 0u);
  // The id is used all the same: the next message has id 3.
  ASSERT_EQ(send(stack, {1}), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.below().wait_for(1));
  EXPECT_EQ(stack.below().frames()[0].data[2], 3);
}

TEST_F(FragmentationTest, TransmitRefusesTooLargeMessagesAndADisabledLayer) {
  fragmentation_configuration_structure record = configuration();
  record.display_debug_send = 1;
  ModuleStack stack(fragmentation(), &record, {{4, 2048}});
  std::string log = qor_test::logged(
      [&] { EXPECT_EQ(send(stack, pattern(1025, 1)), ZU_Status_INVALID_STATE); }, 4);
  EXPECT_EQ(log, "Fragmentation Layer Transmit Max Message Size: 1024 - Sending Buffer Size 1025\n");
  EXPECT_EQ(send(stack, pattern(1024, 1)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.below().wait_for(5));

  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.top()), ZU_Status_SUCCESS);
  routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), {1, 2}, 0, 2);
  log = qor_test::logged(
      [&] { EXPECT_EQ(fragmentation()->transmit(stack.layer(), buffer), ZU_Status_INVALID_STATE); },
      4);
  EXPECT_EQ(log, "Fragmentation Layer Transmit - Protocol Disabled\n");
  ZU_Router_Buffer_Release(buffer);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.top()), ZU_Status_SUCCESS);
}

// The layer below defers fragments (62): they are kept and sent again, the
// queues fill, and transmit refuses the message after a full queue.
TEST_F(FragmentationTest, DeferredFragmentsAreKeptAndAFullQueueRefuses) {
  fragmentation_configuration_structure record = configuration();
  record.send_message_queue_size = 2;
  record.send_fragment_queue_size = 1;
  record.display_debug_send = 1;
  ModuleStack stack(fragmentation(), &record);
  stack.below().answer = ZU_Protocol_Operation_Pending;
  ASSERT_EQ(send(stack, pattern(20, 1)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters(stack.layer()).fragments_deferred >= 1; }));
  ASSERT_EQ(send(stack, pattern(20, 2)), ZU_Status_SUCCESS);
  ASSERT_EQ(send(stack, pattern(20, 3)), ZU_Status_SUCCESS);
  const std::string log = qor_test::logged(
      [&] { EXPECT_EQ(send(stack, pattern(20, 4)), ZU_Status_INVALID_STATE); }, 4);
  EXPECT_EQ(log, "Fragmentation Layer Transmit Message Queue Full\n");
  // A deferring layer costs one pass per wake-up, not a spinning thread:
  // once the wake-ups of the sends are taken, the count stands still.
  EXPECT_TRUE(settles([&] { return counters(stack.layer()).send_wakeups; }));

  stack.below().answer = ZU_Status_SUCCESS;
  tick();
  ASSERT_TRUE(stack.below().wait_for(3));
  const auto frames = stack.below().frames();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].data[8], pattern(20, uint8_t(i + 1))[0]);
  // Counted once the layer below has returned, just after it recorded.
  EXPECT_TRUE(eventually([&] { return counters(stack.layer()).fragments_sent == 3; }));
  EXPECT_EQ(counters(stack.layer()).fragments_lost_below, 0u);
}

// Any other refusal below loses the fragment; the rest of the message and the
// messages after it still go.
TEST_F(FragmentationTest, AFragmentRefusedBelowIsReleasedAndTheRestStillGo) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record);
  stack.below().answer = ZU_Status_PORT_ERROR;
  ASSERT_EQ(send(stack, pattern(600, 1)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters(stack.layer()).fragments_lost_below == 3; }));
  stack.below().answer = ZU_Status_SUCCESS;
  ASSERT_EQ(send(stack, pattern(600, 2)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.below().wait_for(3));
  EXPECT_TRUE(eventually([&] { return ZU_Router_Buffer_Get_Allocations(stack.pool()) == 0; }));
}

// ---- receiving --------------------------------------------------------------------

const Geometry kGeometry = derive_geometry(1, 256, 1024).geometry;

TEST_F(FragmentationTest, FragmentsInAnyOrderAndRepeatedGoUpAsOneMessage) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record, make_exact_pool());
  // Fragment 2 comes last and completes the message; 1 and 3 come twice.
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t i : {3u, 1u, 1u, 4u, 3u, 0u, 2u})
    frames.push_back(fragment_frame(kGeometry, 9, i, 1024));
  for (const auto &frame : frames) ASSERT_EQ(hand_up(stack, frame), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.above().wait_for(1));
  EXPECT_TRUE(eventually([&] { return counters(stack.layer()).fragments_placed == 7; }));
  const auto up = stack.above().frames();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].data, pattern(1024, 9));
  // Its router header is the one the pool hands out.
  EXPECT_EQ(up[0].header.header_length, 8u);
  EXPECT_EQ(counters(stack.layer()).duplicates, 2u);
}

// Work handed to a thread during a pass that finds nothing to do (it was
// woken for work it had already done) sees that thread busy and sets no
// flag: the pass goes again for it. Each round wakes both threads for
// nothing and hands them a fragment and a message a little later; the fake
// clock gives no periodic wake-up that would rescue one left waiting.
TEST_F(FragmentationTest, WorkThatComesDuringAnIdlePassIsNotLeftWaiting) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record);
  qor_internal::fragmentation::FragmentationLayer &state =
      *qor_internal::fragmentation::state_of(stack.layer());
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_ns(0, 60000);
  constexpr size_t kRounds = 1500;
  for (size_t round = 1; round <= kRounds; ++round) {
    ZU_Event_Flag_Set(state.receive_flag, qor_internal::fragmentation::kWorkQueued);
    ZU_Event_Flag_Set(state.send_flag, qor_internal::fragmentation::kWorkQueued);
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    const auto id = static_cast<uint8_t>(round % 255 + 1);
    ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, id, 0, 100)), ZU_Status_SUCCESS);
    ASSERT_EQ(send(stack, pattern(100, id)), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.above().wait_for(round, std::chrono::seconds(5)))
        << "round " << round << ": the fragment was left waiting";
    ASSERT_TRUE(eventually([&] { return stack.below().count() >= round; }, std::chrono::seconds(5)))
        << "round " << round << ": the message was left waiting";
  }
}

// Each case is a sequence of frames from below under a pool of exactly sized
// buffers, where AddressSanitizer sees any byte written past a message. A
// frame refused with 13 stays with its caller, unchanged, and nothing of it
// is copied anywhere.
TEST_F(FragmentationTest, HostileFragmentsAreRefusedAndCostOnlyThemselves) {
  struct Frame {
    std::vector<uint8_t> bytes;
    ZU_Status status;
  };
  auto with_header = [](uint8_t id, uint32_t size, uint32_t offset, uint32_t message,
                        uint32_t data) {
    std::vector<uint8_t> bytes = {1,
                                  0x80,
                                  id,
                                  static_cast<uint8_t>(size),
                                  static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset),
                                  static_cast<uint8_t>(message >> 8),
                                  static_cast<uint8_t>(message)};
    bytes.resize(8 + data, 0x77);
    return bytes;
  };
  constexpr ZU_Status kRefused = ZU_Status_INVALID_STATE;
  struct Case {
    const char *name;
    std::vector<Frame> frames;
    size_t delivered;
    ZU_Status above_answer = ZU_Status_SUCCESS;
    uint64_t refused_above = 0;
  };
  const std::vector<Case> cases = {
      {"shorter than the header", {{{1, 0x80, 2}, kRefused}}, 0},
      {"empty", {{{}, kRefused}}, 0},
      {"message size 0", {{with_header(2, 10, 0, 0, 10), kRefused}}, 0},
      {"fragment size 0", {{with_header(2, 0, 0, 600, 0), kRefused}}, 0},
      {"message over MAX_MESSAGE_SIZE", {{with_header(2, 248, 0, 1025, 248), kRefused}}, 0},
      {"beyond its message", {{with_header(2, 104, 600, 600, 104), kRefused}}, 0},
      {"fewer bytes than it claims", {{with_header(2, 248, 0, 600, 200), kRefused}}, 0},
      // Checked against MTU_SIZE instead of the payload, 249 bytes at offset
      // 0 would be taken.
      {"larger than the payload", {{with_header(2, 249, 0, 600, 249), kRefused}}, 0},
      // Fragments that would complete 600 bytes with bytes 100 .. 247 and
      // 596 .. 599 never written.
      {"stale bytes: short and misplaced fragments",
       {{with_header(3, 100, 0, 600, 100), kRefused},
        {fragment_frame(kGeometry, 3, 1, 600), ZU_Status_SUCCESS},
        {with_header(3, 100, 496, 600, 100), kRefused},
        {with_header(3, 248, 348, 600, 248), kRefused}},
       0},
      // The slot of id 4 holds 300 bytes; a fragment of 600 under the same id
      // would go to offset 496 of it.
      {"overrun: a larger message under a slot's id",
       {{fragment_frame(kGeometry, 4, 0, 300), ZU_Status_SUCCESS},
        {fragment_frame(kGeometry, 4, 2, 600), ZU_Status_SUCCESS}},
       0},
      // The layer above refuses message 5; a later message 5 whose first
      // fragment is lost must not complete with the refused one's bytes.
      {"reused id after a refused delivery",
       {{fragment_frame(kGeometry, 5, 0, 300), ZU_Status_SUCCESS},
        {fragment_frame(kGeometry, 5, 1, 300), ZU_Status_SUCCESS},
        {fragment_frame(kGeometry, 5, 1, 300), ZU_Status_SUCCESS}},
       0, ZU_Status_PORT_ERROR, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fragmentation_configuration_structure record = configuration();
    ModuleStack stack(fragmentation(), &record, make_exact_pool());
    stack.above().answer = c.above_answer;
    uint64_t accepted = 0;
    for (const Frame &frame : c.frames) {
      routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), frame.bytes, 0, 0);
      ASSERT_NE(buffer, nullptr);
      const uint64_t outstanding = ZU_Router_Buffer_Get_Allocations(stack.pool());
      const ZU_Status status = ZU_Router_Protocol_Receive(stack.layer(), buffer);
      EXPECT_EQ(status, frame.status);
      if (status != ZU_Status_SUCCESS) {
        EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), outstanding);
        EXPECT_EQ(data_of(buffer), frame.bytes);
        ZU_Router_Buffer_Release(buffer);
      } else {
        ++accepted;
        ASSERT_TRUE(eventually(
            [&] { return counters(stack.layer()).fragments_placed == accepted; }));
      }
    }
    // A last message, handled once everything before it has been.
    ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 200, 0, 10)), ZU_Status_SUCCESS);
    const bool refusing = c.above_answer != ZU_Status_SUCCESS;
    const uint64_t offered = c.delivered + c.refused_above + 1;
    ASSERT_TRUE(eventually([&] {
      const FragmentationCounters now = counters(stack.layer());
      return now.messages_delivered + now.deliveries_refused == offered;
    }));
    EXPECT_EQ(stack.above().count(), c.delivered + (refusing ? 0 : 1));
    EXPECT_EQ(counters(stack.layer()).deliveries_refused, c.refused_above + (refusing ? 1 : 0));
  }
}

// A refused delivery gives the message's buffer back and frees its slot.
TEST_F(FragmentationTest, AMessageRefusedAboveIsReleased) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record, {{4, 1024}});
  stack.above().answer = ZU_Status_DISABLED;
  ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 6, 0, 100)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters(stack.layer()).deliveries_refused == 1; }));
  EXPECT_EQ(counters(stack.layer()).slots_in_use, 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  // A duplicate of it starts a message of its own: it is offered again as new.
  stack.above().answer = ZU_Status_SUCCESS;
  ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 6, 0, 100)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.above().wait_for(1));
  EXPECT_EQ(stack.above().frames()[0].data, pattern(100, 6));
}

TEST_F(FragmentationTest, AFullReceiveQueueAnswersPendingForTheFragment) {
  fragmentation_configuration_structure record = configuration();
  record.recv_fragment_queue_size = 2;
  record.display_debug_frag_recv = 1;
  // No buffer of 600 bytes: the fragments of a 600-byte message wait at the
  // head of the queue.
  ModuleStack stack(fragmentation(), &record, {{8, 256}, {1, 1024}});
  routerProtocolHeaderStructure *held = ZU_Router_Buffer_Obtain(stack.pool(), 1024);
  ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 2, 0, 600)), ZU_Status_SUCCESS);
  ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 2, 1, 600)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters(stack.layer()).reassembly_shortages >= 1; }));
  const std::string log = qor_test::logged([&] {
    EXPECT_EQ(hand_up(stack, fragment_frame(kGeometry, 2, 2, 600)), ZU_Protocol_Operation_Pending);
  });
  EXPECT_NE(log.find("Fragmentation Layer Recv Fragment Queue Full\n"), std::string::npos) << log;
  ZU_Router_Buffer_Release(held);
  tick();
  ASSERT_TRUE(eventually([&] { return counters(stack.layer()).fragments_placed == 2; }));
  ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 2, 2, 600)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.above().wait_for(1));
  EXPECT_EQ(stack.above().frames()[0].data, pattern(600, 2));
}

// ---- a pool that runs dry ---------------------------------------------------------

// With every buffer held elsewhere neither thread spins or blocks: a pass
// that moves nothing waits for the next wake-up, a fragment that waits a
// whole period for a buffer is dropped, disable is prompt, and traffic
// resumes once buffers return.
TEST_F(FragmentationTest, ADryPoolCostsOnePassPerWakeUpAndTrafficResumes) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record, {{6, 1024}});
  const ZU_Router_Protocol_Type layer = stack.layer();
  ZU_Router_Buffer_Type pool = stack.pool();
  std::vector<routerProtocolHeaderStructure *> held;
  auto hold_every_buffer = [&] {
    while (routerProtocolHeaderStructure *buffer =
               qor_internal::obtain_buffer_without_waiting(pool, 600))
      held.push_back(buffer);
  };
  // A held buffer made into a message sent down, or a fragment from below.
  auto send_held = [&](uint8_t seed) {
    routerProtocolHeaderStructure *buffer = held.back();
    held.pop_back();
    std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), pattern(600, seed).data(), 600);
    ZU_Router_Buffer_Set_Buffer_Size(buffer, 600);
    return ZU_Router_Protocol_Transmit(layer, buffer);
  };
  auto receive_held = [&](uint8_t id) {
    routerProtocolHeaderStructure *buffer = held.back();
    held.pop_back();
    const std::vector<uint8_t> frame = fragment_frame(kGeometry, id, 0, 500);
    std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), frame.data(), frame.size());
    ZU_Router_Buffer_Set_Buffer_Size(buffer, static_cast<uint32_t>(frame.size()));
    return ZU_Router_Protocol_Receive(layer, buffer);
  };

  hold_every_buffer();
  ASSERT_EQ(held.size(), 6u);
  ASSERT_EQ(send_held(3), ZU_Status_SUCCESS);
  ASSERT_EQ(receive_held(7), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] {
    const FragmentationCounters c = counters(layer);
    return c.fragment_buffer_shortages >= 1 && c.reassembly_shortages >= 1;
  }));
  EXPECT_TRUE(settles([&] { return counters(layer).send_wakeups; })) << "the send thread spins";
  EXPECT_TRUE(settles([&] { return counters(layer).receive_wakeups; }))
      << "the receive thread spins";

  // The fragment is dropped at the second periodic wake-up; its buffer lets
  // the message go.
  tick_and_wait(layer);
  EXPECT_EQ(counters(layer).starved_fragments_dropped, 0u);
  tick_and_wait(layer);
  EXPECT_EQ(counters(layer).starved_fragments_dropped, 1u);
  EXPECT_EQ(counters(layer).receive_queue, 0u);
  tick();
  ASSERT_TRUE(stack.below().wait_for(3));
  ASSERT_TRUE(eventually([&] { return counters(layer).message_queue == 0; }));

  // Dry again, with work queued on both sides: disable does not wait. The
  // message goes back to the pool just after it leaves the queue, so the
  // free buffers are taken only once the layer holds none.
  ASSERT_TRUE(
      eventually([&] { return ZU_Router_Buffer_Get_Allocations(pool) == held.size(); }));
  hold_every_buffer();
  ASSERT_EQ(held.size(), 6u);
  ASSERT_EQ(send_held(4), ZU_Status_SUCCESS);
  ASSERT_EQ(receive_held(8), ZU_Status_SUCCESS);
  const auto disabling = std::chrono::steady_clock::now();
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.top()), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - disabling, std::chrono::milliseconds(900));
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), held.size());
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.top()), ZU_Status_SUCCESS);

  for (routerProtocolHeaderStructure *buffer : held) ZU_Router_Buffer_Release(buffer);
  held.clear();
  ASSERT_EQ(send(stack, pattern(600, 5)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.below().wait_for(6));
  // The first message after the enable has id 2 again.
  EXPECT_EQ(stack.below().frames()[3].data[2], 2);
  ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 9, 0, 200)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.above().wait_for(1));
  EXPECT_EQ(stack.above().frames()[0].data, pattern(200, 9));
}

// ---- the log texts ----------------------------------------------------------------

TEST_F(FragmentationTest, SendLogsNameEachMessageAndFragment) {
  fragmentation_configuration_structure record = configuration();
  record.display_debug_send = 1;
  record.display_debug_frag_send = 1;
  record.send_message_queue_size = 4;
  record.send_fragment_queue_size = 8;
  ModuleStack stack(fragmentation(), &record);
  const std::string log = qor_test::logged([&] {
    ASSERT_EQ(send(stack, pattern(300, 1)), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.below().wait_for(2));
  });
  EXPECT_EQ(log,
            "Fragment Layer Transmit: Adding Message Size: 300 to Queue[0]\n"
            "Fragment Layer Transmit: Processing Message Size: 300 from Queue[0]\n"
            "Fragment Layer Transmit: Adding Fragment ID: [2] - Index 0 Size: 248 to Fragment "
            "Queue[0]\n"
            "Fragment Layer Transmit: Adding Fragment ID: [2] - Index 1 Size: 248 to Fragment "
            "Queue[1]\n"
            "Fragment Layer Transmit: Processing from Fragment Queue [0] - Fragment ID: [2] - "
            "Index 0 - Offset 00000000 (0) Size: 000000F8 (248)\n"
            "Fragment Layer Transmit: Processing from Fragment Queue [1] - Fragment ID: [2] - "
            "Index 1 - Offset 000000F8 (248) Size: 00000034 (52)\n");
}

TEST_F(FragmentationTest, FragmentLogsWaitForMoreFragmentsThanTheThreshold) {
  fragmentation_configuration_structure record = configuration();
  record.display_debug_frag_send = 1;
  record.display_debug_frag_recv = 1;
  record.debug_send_frag_count = 2;
  record.debug_recv_frag_count = 2;
  ModuleStack stack(fragmentation(), &record);
  const std::string log = qor_test::logged([&] {
    ASSERT_EQ(send(stack, pattern(400, 1)), ZU_Status_SUCCESS);  // 2 fragments
    ASSERT_TRUE(stack.below().wait_for(2));
    ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 3, 0, 400)), ZU_Status_SUCCESS);
    ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 3, 1, 400)), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.above().wait_for(1));
  });
  // Placing counts the message in fragments of the placed fragment's own
  // size: the last one (152 bytes) makes it 3, above the threshold.
  EXPECT_EQ(log, "Message Queue Index [0] - Processed Fragment: ID 3 Fragment 2 of 2\n");
}

TEST_F(FragmentationTest, ReceiveLogsTellWhatWasPlacedAndDelivered) {
  fragmentation_configuration_structure record = configuration();
  record.display_debug_frag_recv = 1;
  record.display_debug_recv = 1;
  ModuleStack stack(fragmentation(), &record);
  const std::string log = qor_test::logged([&] {
    ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 3, 1, 300)), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return counters(stack.layer()).fragments_placed == 1; }));
    ASSERT_EQ(hand_up(stack, fragment_frame(kGeometry, 3, 0, 300)), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.above().wait_for(1));
    ASSERT_TRUE(eventually([&] { return counters(stack.layer()).messages_delivered == 1; }));
  });
  EXPECT_EQ(log,
            "Fragment Layer Receive: Adding Fragment ID [3]: Fragment 2 of 2 Frag Size 52 Msg Size "
            "300 to Fragment Queue[0]\n"
            "Message Queue Index [0] - Processed Fragment: ID 3 Fragment 2 of 2\n"
            "Fragment Layer Receive: Adding Fragment ID [3]: Fragment 1 of 2 Frag Size 248 Msg "
            "Size 300 to Fragment Queue[1]\n"
            "Message Queue Index [0] - Processed Fragment: ID 3 Fragment 1 of 2\n"
            "Defragmented Message: size 0000012C (300)\n"
            "FragLayer - Sending Message Size (300) Up the Stack: Success\n");
  const std::string refused = qor_test::logged([&] {
    EXPECT_EQ(hand_up(stack, {1, 0x80, 4, 10, 0, 0, 0, 0, 1, 2}), ZU_Status_INVALID_STATE);
  });
  EXPECT_EQ(refused,
            "Fragment Layer Receive: ERROR: Buffer Size: 10, Frag ID: 04 (4), Buffer Offset: "
            "00000000 (0), Message Size: 00000000 (0), Fragment Size: 000A (10)\n");
}

// When the next slot differs from the one chosen last, the summary tells
// which fragments of that slot's message arrived.
TEST_F(FragmentationTest, TheReceptionSummaryShowsTheFragmentsOfTheSlotLeft) {
  fragmentation_configuration_structure record = configuration(16, 1, 1024);  // 8 bytes each
  record.display_debug_frag_recv_summary = 1;
  ModuleStack stack(fragmentation(), &record, {{64, 64}, {4, 1024}});
  const Geometry small = derive_geometry(1, 16, 1024).geometry;
  // Message 2: 40 fragments, all but 3 and 35 arrive; then message 3 starts.
  for (uint32_t i = 0; i < 40; ++i) {
    if (i == 3 || i == 35) continue;
    ASSERT_EQ(hand_up(stack, fragment_frame(small, 2, i, 320)), ZU_Status_SUCCESS);
  }
  ASSERT_TRUE(eventually([&] { return counters(stack.layer()).fragments_placed == 38; }));
  const std::string log = qor_test::logged([&] {
    ASSERT_EQ(hand_up(stack, fragment_frame(small, 3, 0, 320)), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return counters(stack.layer()).fragments_placed == 39; }));
  });
  EXPECT_EQ(log,
            "Processed Fragment: ID [2], Dropped Fragments: 2, Total Number of Fragments 40\n"
            "1110111111111111 1111111111111111\n"
            "11101111\n");
}

// ---- life cycle -------------------------------------------------------------------

TEST_F(FragmentationTest, DisableAndEnableAgainRestartsIdsAndPeriodicWakeUps) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record);
  ASSERT_EQ(send(stack, pattern(10, 1)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.below().wait_for(1));
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.top()), ZU_Status_SUCCESS);
  EXPECT_FALSE(counters(stack.layer()).send_thread_running);
  EXPECT_FALSE(counters(stack.layer()).receive_thread_running);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.top()), ZU_Status_SUCCESS);
  // The periodic wake-ups that the disable turned off run again.
  tick_and_wait(stack.layer());
  tick_and_wait(stack.layer());
  ASSERT_EQ(send(stack, pattern(10, 2)), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.below().wait_for(2));
  EXPECT_EQ(stack.below().frames()[1].data[2], 2);
}

// Senders racing a disable: every buffer a transmit took is released, none
// is left for an enable to drop.
TEST_F(FragmentationTest, TransmitsRacingADisableStrandNoBuffer) {
  const fragmentation_configuration_structure record = configuration();
  ModuleStack stack(fragmentation(), &record, make_exact_pool());
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
      senders.emplace_back([&] {
        while (!stop.load()) {
          routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), pattern(300, 1), 0, 0);
          if (fragmentation()->transmit(stack.layer(), buffer) != ZU_Status_SUCCESS)
            ZU_Router_Buffer_Release(buffer);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.top()), ZU_Status_SUCCESS);
    stop = true;
    for (std::thread &sender : senders) sender.join();
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u) << "round " << round;
    ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.top()), ZU_Status_SUCCESS);
  }
}

// A uintptr_t affinity mask naming only CPUs this process may not use, or 0.
uintptr_t unusable_affinity_mask() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (unsigned bit = sizeof(uintptr_t) * CHAR_BIT; bit-- > 0;)
    if (!CPU_ISSET(bit, &allowed)) return uintptr_t{1} << bit;
  return 0;
}

TEST_F(FragmentationTest, AnEnableWhoseSendThreadFailsLeavesNothingRunning) {
  const uintptr_t mask = unusable_affinity_mask();
  if (mask == 0) GTEST_SKIP() << "this process may use every CPU an affinity mask can name";
  fragmentation_configuration_structure record = configuration();
  record.send_thread.affinity_mask = mask;
  ZU_Router_Buffer_Type pool = make_fixed_pool({{4, 1024}});
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(fragmentation(), &record, &status);
  ASSERT_EQ(ZU_Router_Protocol_Bind(layer, nullptr, nullptr, pool), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(layer), ZU_Status_PORT_ERROR);
  EXPECT_FALSE(counters(layer).receive_thread_running);
  EXPECT_FALSE(counters(layer).send_thread_running);
  // Its periodic wake-ups are off again.
  tick();
  EXPECT_EQ(counters(layer).receive_wakeups, 0u);
  EXPECT_EQ(ZU_Router_Protocol_Unbind(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

// Deleted without a disable: the threads are stopped before anything they
// use goes, and the buffers the layer held go back.
TEST_F(FragmentationTest, DeleteWithoutDisableStopsTheThreadsFirst) {
  const fragmentation_configuration_structure record = configuration();
  ZU_Router_Buffer_Type pool = make_fixed_pool({{8, 1024}});
  Edge above, below;
  ZU_Status status = 99;
  ZU_Router_Protocol_Type top = ZU_Router_Protocol_Create(edge_layer_operations(), &above, &status);
  ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(fragmentation(), &record, &status);
  ZU_Router_Protocol_Type bottom =
      ZU_Router_Protocol_Create(edge_layer_operations(), &below, &status);
  ASSERT_EQ(ZU_Router_Protocol_Bind(top, nullptr, layer, pool), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Bind(layer, top, bottom, pool), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Bind(bottom, layer, nullptr, pool), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(top), ZU_Status_SUCCESS);
  // A partial message holds a buffer in a slot.
  routerProtocolHeaderStructure *partial =
      make_buffer(pool, fragment_frame(kGeometry, 2, 0, 600), 0, 0);
  ASSERT_EQ(ZU_Router_Protocol_Receive(layer, partial), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters(layer).slots_in_use == 1; }));
  EXPECT_EQ(ZU_Router_Protocol_Unbind(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(bottom), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

}  // namespace
