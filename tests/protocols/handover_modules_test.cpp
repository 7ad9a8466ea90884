// The hand-over modules (queue, FIFO) between two edge layers: buffers
// handed over in each direction arrive in order with every field intact,
// off directions pass straight through, a layer that answers 62 gets the
// buffer again, a refusal loses only that buffer, disable and enable, delete
// with buffers still queued, and each module's statistics getter and own
// edge cases.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "protocol_stack.hpp"
#include "qor/zu_protocols.h"
#include "support/poll_until.hpp"

namespace qor_internal {
// Buffers each direction's worker released because the next layer refused
// them; false for a layer of another module.
bool queue_layer_lost(ZU_Router_Protocol_Type layer, uint64_t *down, uint64_t *up);
bool fifo_layer_lost(ZU_Router_Protocol_Type layer, uint64_t *down, uint64_t *up);
}

namespace {

using protocols_test::Captured;
using protocols_test::make_buffer;
using protocols_test::ModuleStack;
using protocols_test::pattern;

zu_router_protocol_queue_configuration_structure queue_record(bool down = true, bool up = true) {
  zu_router_protocol_queue_configuration_structure record{};
  record.down_enabled = down ? 1 : 0;
  record.up_enabled = up ? 1 : 0;
  record.down_worker = {"QueueDown", 0, time_test::kNormalPriority, 0};
  record.up_worker = {"QueueUp", 0, time_test::kNormalPriority, 0};
  return record;
}

// Rings that hold every test's traffic.
constexpr uint32_t kRingSize = 16 * 1024;

zu_router_protocol_fifo_configuration_structure fifo_record(uint32_t down, uint32_t up) {
  zu_router_protocol_fifo_configuration_structure record{};
  record.down_ring_size = down;
  record.up_ring_size = up;
  record.first_extra_size = 3;
  record.second_extra_size = 5;
  record.down_worker = {"FifoDown", 0, time_test::kNormalPriority, 0};
  record.up_worker = {"FifoUp", 0, time_test::kNormalPriority, 0};
  return record;
}

// A module under test, with a configuration record for the directions on.
struct ModuleCase {
  const char *name;
  const zu_router_protocol_operations_structure *(*table)();
  // Keeps the record alive for the stack.
  std::shared_ptr<void> (*record)(bool down, bool up);
  // Whether a queued buffer stays out of the pool (the queue links the
  // buffer itself; the FIFO copies it and releases it).
  bool holds_buffers;
  bool (*lost)(ZU_Router_Protocol_Type layer, uint64_t *down, uint64_t *up);
  ZU_Status (*statistics)(ZU_Router_Protocol_Type, uint32_t *, uint32_t *);
};

void PrintTo(const ModuleCase &module, std::ostream *out) { *out << module.name; }

std::shared_ptr<void> make_queue_record(bool down, bool up) {
  return std::make_shared<zu_router_protocol_queue_configuration_structure>(
      queue_record(down, up));
}

std::shared_ptr<void> make_fifo_record(bool down, bool up) {
  return std::make_shared<zu_router_protocol_fifo_configuration_structure>(
      fifo_record(down ? kRingSize : 0, up ? kRingSize : 0));
}

const ModuleCase kModules[] = {
    {"queue", &zu_get_zu_router_protocol_queue, &make_queue_record, true,
     &qor_internal::queue_layer_lost, &ZU_Router_Protocol_Queue_Statistics},
    {"fifo", &zu_get_zu_router_protocol_fifo, &make_fifo_record, false,
     &qor_internal::fifo_layer_lost, &ZU_Router_Protocol_FIFO_Statistics},
};

class HandoverModule : public ::testing::TestWithParam<ModuleCase> {
 protected:
  const ModuleCase &module() const { return GetParam(); }
  std::shared_ptr<void> record(bool down = true, bool up = true) const {
    return module().record(down, up);
  }
};

struct Sent {
  std::vector<uint8_t> data;
  uint8_t type;
  uint32_t size;
  uint32_t media_address;
  uint32_t quality_of_service;
  uint8_t flags;
};

// A varied set of buffers, the last one as large as the pool's largest.
std::vector<Sent> varied_buffers() {
  return {{pattern(0, 1), ROUTER_PING, 0, 0, 0, 0},
          {pattern(13, 2), ROUTER_LABELED_MESSAGE, 13, 7, 1, 2},
          {pattern(64, 3), ROUTER_REGISTRATION_MESSAGE, 64, ZU_ROUTER_MEDIA_ADDRESS_ALL,
           0xA5A5A5A5u, 0},
          {pattern(1024, 4), ROUTER_LABELED_MESSAGE, 1024, 3, 0xFFFFFFFFu, 2}};
}

// Hands a buffer to the layer in one direction; a refused one is released.
ZU_Status hand_over(ModuleStack &stack, const Sent &sent, bool down) {
  routerProtocolHeaderStructure *buffer = make_buffer(stack.pool(), sent.data, sent.type,
                                                      sent.size, sent.media_address,
                                                      sent.quality_of_service, sent.flags);
  if (buffer == nullptr) return ZU_Status_NO_MEMORY;
  const ZU_Status status = down ? ZU_Router_Protocol_Send_Down_Stack(stack.top(), buffer)
                                : ZU_Router_Protocol_Send_Up_Stack(stack.bottom(), buffer);
  if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return status;
}

void expect_same(const Captured &got, const Sent &sent) {
  EXPECT_EQ(got.header.type, sent.type);
  EXPECT_EQ(got.header.flags, sent.flags);
  EXPECT_EQ(got.header.header_length, 8);
  EXPECT_EQ(got.header.size, sent.size);
  EXPECT_EQ(got.media_address, sent.media_address);
  EXPECT_EQ(got.quality_of_service, sent.quality_of_service);
  EXPECT_EQ(got.data, sent.data);
}

using qor_test::eventually;

std::pair<uint64_t, uint64_t> lost(ZU_Router_Protocol_Type layer,
                                   const ModuleCase &module = kModules[0]) {
  uint64_t down = 99, up = 99;
  EXPECT_TRUE(module.lost(layer, &down, &up));
  return {down, up};
}

std::pair<uint32_t, uint32_t> marks(ZU_Router_Protocol_Type layer,
                                    const ModuleCase &module = kModules[0]) {
  uint32_t down = 99, up = 99;
  EXPECT_EQ(module.statistics(layer, &down, &up), ZU_Status_SUCCESS);
  return {down, up};
}

TEST(QueueModule, TableHasNoReservedEntriesAndAFixedSize) {
  const zu_router_protocol_operations_structure *table = zu_get_zu_router_protocol_queue();
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table->enable, nullptr);
  EXPECT_NE(table->transmit, nullptr);
  EXPECT_NE(table->receive, nullptr);
  const auto one = queue_record(true, false), other = queue_record(false, true);
  EXPECT_EQ(table->size(&one), table->size(&other));
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(table, nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
}

TEST_P(HandoverModule, EveryFieldArrivesIntactAndInOrderInBothDirections) {
  const auto configuration = record();
  ModuleStack stack(module().table(), configuration.get());
  const std::vector<Sent> buffers = varied_buffers();
  for (const Sent &sent : buffers) {
    ASSERT_EQ(hand_over(stack, sent, true), ZU_Status_SUCCESS);
    ASSERT_EQ(hand_over(stack, sent, false), ZU_Status_SUCCESS);
  }
  ASSERT_TRUE(stack.below().wait_for(buffers.size()));
  ASSERT_TRUE(stack.above().wait_for(buffers.size()));
  const std::vector<Captured> down = stack.below().frames(), up = stack.above().frames();
  ASSERT_EQ(down.size(), buffers.size());
  ASSERT_EQ(up.size(), buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(down[i], buffers[i]);
    expect_same(up[i], buffers[i]);
  }
}

TEST_P(HandoverModule, ADirectionThatIsOffPassesBuffersStraightOnInTheirOwnDirection) {
  struct Case {
    bool down, up;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "down " << c.down << ", up " << c.up);
    const auto configuration = record(c.down, c.up);
    ModuleStack stack(module().table(), configuration.get());
    const Sent sent = varied_buffers()[1];
    // Straight through: the next layer's answer is the caller's.
    if (!c.down) {
      stack.below().answer = ZU_Protocol_Operation_Pending;
      EXPECT_EQ(hand_over(stack, sent, true), ZU_Protocol_Operation_Pending);
      stack.below().answer = ZU_Status_SUCCESS;
    }
    if (!c.up) {
      stack.above().answer = ZU_Status_INVALID_STATE;
      EXPECT_EQ(hand_over(stack, sent, false), ZU_Status_INVALID_STATE);
      stack.above().answer = ZU_Status_SUCCESS;
    }
    ASSERT_EQ(hand_over(stack, sent, true), ZU_Status_SUCCESS);
    ASSERT_EQ(hand_over(stack, sent, false), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.below().wait_for(1));
    ASSERT_TRUE(stack.above().wait_for(1));
    expect_same(stack.below().frames()[0], sent);
    expect_same(stack.above().frames()[0], sent);
  }
}

TEST_P(HandoverModule, ABufferAnsweredWithPendingIsOfferedAgainAndNothingOvertakesIt) {
  const auto configuration = record();
  ModuleStack stack(module().table(), configuration.get());
  stack.below().answer = ZU_Protocol_Operation_Pending;
  std::vector<Sent> buffers;
  for (uint8_t i = 0; i < 6; ++i) {
    buffers.push_back({pattern(20, i), ROUTER_LABELED_MESSAGE, 20, i, 0, 0});
    ASSERT_EQ(hand_over(stack, buffers.back(), true), ZU_Status_SUCCESS);
  }
  // Offered several times over and refused each time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stack.below().count(), 0u);
  stack.below().answer = ZU_Status_SUCCESS;
  ASSERT_TRUE(stack.below().wait_for(buffers.size()));
  const std::vector<Captured> got = stack.below().frames();
  ASSERT_EQ(got.size(), buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) expect_same(got[i], buffers[i]);
  EXPECT_EQ(lost(stack.layer(), module()).first, 0u);
}

TEST_P(HandoverModule, ABufferTheNextLayerRefusesIsReleasedAndTheRestGoOn) {
  const auto configuration = record();
  ModuleStack stack(module().table(), configuration.get());
  stack.above().answer = ZU_Status_INVALID_PARAMETER;
  ASSERT_EQ(hand_over(stack, varied_buffers()[1], false), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return lost(stack.layer(), module()).second == 1; }));
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  stack.above().answer = ZU_Status_SUCCESS;
  ASSERT_EQ(hand_over(stack, varied_buffers()[2], false), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.above().wait_for(1));
  expect_same(stack.above().frames()[0], varied_buffers()[2]);
}

TEST_P(HandoverModule, DisabledLayerRefusesAndKeepsItsQueueUntilEnabledOrDeleted) {
  const auto configuration = record();
  {
    ModuleStack stack(module().table(), configuration.get());
    // The first buffer is taken by the worker and offered again; the others
    // wait in the channel.
    stack.below().answer = ZU_Protocol_Operation_Pending;
    for (uint8_t i = 0; i < 4; ++i)
      ASSERT_EQ(hand_over(stack, {pattern(8, i), ROUTER_LABELED_MESSAGE, 8, i, 0, 0}, true),
                ZU_Status_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer()), ZU_Status_SUCCESS);
    // The layer above is still enabled and hands over straight into it.
    EXPECT_EQ(hand_over(stack, varied_buffers()[1], true), ZU_Status_DISABLED);
    // The stopping worker handed its buffer back to the queue; the FIFO's
    // record never left the ring. Nothing is lost.
    EXPECT_TRUE(eventually([&] {
      return ZU_Router_Buffer_Get_Allocations(stack.pool()) == (module().holds_buffers ? 4u : 0u);
    }));
    EXPECT_EQ(stack.below().count(), 0u);

    // Enabled again: new workers pass on what waited, in order.
    stack.below().answer = ZU_Status_SUCCESS;
    ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer()), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.below().wait_for(4));
    const std::vector<Captured> got = stack.below().frames();
    ASSERT_EQ(got.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].media_address, i);
    EXPECT_EQ(lost(stack.layer(), module()).first, 0u);
  }
  {
    // Disabled with buffers queued, then deleted: every buffer goes back
    // to the pool (the stack's teardown checks it).
    ModuleStack stack(module().table(), configuration.get());
    stack.below().answer = ZU_Protocol_Operation_Pending;
    stack.above().answer = ZU_Protocol_Operation_Pending;
    for (uint8_t i = 0; i < 5; ++i) {
      ASSERT_EQ(hand_over(stack, varied_buffers()[1], true), ZU_Status_SUCCESS);
      ASSERT_EQ(hand_over(stack, varied_buffers()[2], false), ZU_Status_SUCCESS);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (module().holds_buffers) {
      EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 10u);
    }
  }
}

TEST(QueueModule, StatisticsGiveTheDownMarkFirstAndRefuseWhatIsNoQueueLayer) {
  const auto record = queue_record();
  ModuleStack stack(zu_get_zu_router_protocol_queue(), &record);
  stack.below().answer = ZU_Protocol_Operation_Pending;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hand_over(stack, varied_buffers()[1], true), 0u);
  // The worker holds one of them, the list the others (all three, had it
  // not taken the first yet).
  ASSERT_TRUE(eventually([&] { return marks(stack.layer()).first >= 2; }));
  ASSERT_EQ(hand_over(stack, varied_buffers()[1], false), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.above().wait_for(1));
  const auto [down, up] = marks(stack.layer());
  EXPECT_LE(down, 3u);
  EXPECT_EQ(up, 1u);
  stack.below().answer = ZU_Status_SUCCESS;
  ASSERT_TRUE(stack.below().wait_for(3));
  // A mark is the most ever held.
  EXPECT_EQ(marks(stack.layer()).first, down);

  uint32_t a = 0, b = 0;
  EXPECT_EQ(ZU_Router_Protocol_Queue_Statistics(nullptr, &a, &b), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Queue_Statistics(stack.top(), &a, &b), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Queue_Statistics(stack.layer(), nullptr, &b),
            ZU_Status_NULL_ARGUMENT);
}

TEST(QueueModule, ABufferThatIsAlreadyInAListIsRefused) {
  const auto record = queue_record();
  ModuleStack stack(zu_get_zu_router_protocol_queue(), &record);
  routerProtocolHeaderStructure *buffer =
      make_buffer(stack.pool(), {1, 2, 3}, ROUTER_LABELED_MESSAGE, 3);
  ASSERT_NE(buffer, nullptr);
  zu_dlist other;
  zu_dlist_init(&other);
  ASSERT_NE(zu_dlist_add_at_end(&other, &buffer->list_node), nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack.top(), buffer), ZU_Status_INVALID_PARAMETER);
  zu_dlist_remove(&other, &buffer->list_node);
  ZU_Router_Buffer_Release(buffer);
}

// Bytes a buffer of `data_size` bytes takes in a FIFO ring: length word,
// media address, quality of service, router header, data.
constexpr uint32_t fifo_bytes(uint32_t data_size) { return 4 + 4 + 4 + 8 + data_size; }

ZU_Status send_from(ZU_Router_Buffer_Type pool, ZU_Router_Protocol_Type into, uint32_t size,
                    uint8_t seed, bool down = false) {
  routerProtocolHeaderStructure *buffer =
      make_buffer(pool, pattern(size, seed), ROUTER_LABELED_MESSAGE, size, seed);
  if (buffer == nullptr) return ZU_Status_NO_MEMORY;
  const ZU_Status status = down ? ZU_Router_Protocol_Send_Down_Stack(into, buffer)
                                : ZU_Router_Protocol_Send_Up_Stack(into, buffer);
  if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return status;
}

TEST(FifoModule, PrivateSizeHoldsBothRingsAndExtrasAndAnUnholdableTotalIsRefused) {
  const zu_router_protocol_operations_structure *table = zu_get_zu_router_protocol_fifo();
  ASSERT_NE(table, nullptr);
  const auto none = fifo_record(0, 0), some = fifo_record(100, 200);
  // 3 and 5 extra bytes in both records.
  EXPECT_EQ(table->size(&some) - table->size(&none), 300u);
  // Sums that would wrap a 32-bit size to a small one.
  struct Case {
    uint32_t down, up, first, second;
  };
  for (const Case c : {Case{0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, Case{0x80000000u, 0x80000000u, 64, 0},
                       Case{16, 16, 0xFFFFFFF0u, 0x20}}) {
    SCOPED_TRACE(testing::Message() << c.down << " " << c.up << " " << c.first);
    auto record = fifo_record(c.down, c.up);
    record.first_extra_size = c.first;
    record.second_extra_size = c.second;
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Router_Protocol_Create(table, &record, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  }
}

TEST(FifoModule, ARecordThatWouldFillTheRingExactlyIsRefusedAndStillRaisesTheMark) {
  // Room for two records of 30 data bytes but for no third byte behind them.
  constexpr uint32_t kRing = 2 * fifo_bytes(30);
  const auto record = fifo_record(0, kRing);
  ModuleStack stack(zu_get_zu_router_protocol_fifo(), &record);
  // The worker's record stays in the ring while the next layer holds back.
  stack.above().answer = ZU_Protocol_Operation_Pending;
  ASSERT_EQ(send_from(stack.pool(), stack.bottom(), 30, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(send_from(stack.pool(), stack.bottom(), 30, 2), ZU_Status_NO_MEMORY);
  EXPECT_EQ(marks(stack.layer(), kModules[1]), std::make_pair(0u, kRing));
  ASSERT_EQ(send_from(stack.pool(), stack.bottom(), 29, 3), ZU_Status_SUCCESS);
  EXPECT_EQ(send_from(stack.pool(), stack.bottom(), 0, 4), ZU_Status_NO_MEMORY);
  EXPECT_EQ(marks(stack.layer(), kModules[1]).second, kRing + fifo_bytes(0) - 1);
  stack.above().answer = ZU_Status_SUCCESS;
  ASSERT_TRUE(stack.above().wait_for(2));
  const std::vector<Captured> got = stack.above().frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, pattern(30, 1));
  EXPECT_EQ(got[1].data, pattern(29, 3));
  // Emptied, the ring takes the largest record it can hold.
  ASSERT_TRUE(eventually([&] { return send_from(stack.pool(), stack.bottom(), 79, 5) == 0; }));
  ASSERT_TRUE(stack.above().wait_for(3));
}

TEST(FifoModule, RecordsWrapAroundTheRingEndIntact) {
  // A ring size no record length divides: records soon straddle its end.
  const auto record = fifo_record(257, 0);
  ModuleStack stack(zu_get_zu_router_protocol_fifo(), &record);
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t i = 0; i < 40; ++i) {
    const uint32_t size = 1 + (i * 37) % 150;
    ASSERT_TRUE(eventually([&] { return send_from(stack.pool(), stack.top(), size, i, true) == 0; }));
    sent.push_back(pattern(size, i));
  }
  ASSERT_TRUE(stack.below().wait_for(sent.size()));
  const std::vector<Captured> got = stack.below().frames();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].data, sent[i]) << i;
    EXPECT_EQ(got[i].media_address, i);
  }
}

TEST(FifoModule, AWorkerFindingThePoolEmptyWaitsWithoutHoldingUpEnqueuesAndGoesOn) {
  // Buffers handed over from a pool of their own; the layer's pool has one
  // buffer, which the test holds.
  const auto record = fifo_record(0, kRingSize);
  ModuleStack stack(zu_get_zu_router_protocol_fifo(), &record, {{1, 1024}});
  ZU_Router_Buffer_Type outside = protocols_test::make_exact_pool();
  routerProtocolHeaderStructure *held = ZU_Router_Buffer_Obtain(stack.pool(), 16);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(send_from(outside, stack.bottom(), 100, 1), ZU_Status_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stack.above().count(), 0u);
  // The starving worker holds no lock an enqueue needs.
  ASSERT_EQ(send_from(outside, stack.bottom(), 1024, 2), ZU_Status_SUCCESS);
  // No buffer of the layer's pool could ever hold this one: it alone is lost.
  ASSERT_EQ(send_from(outside, stack.bottom(), 1025, 3), ZU_Status_SUCCESS);
  ASSERT_EQ(send_from(outside, stack.bottom(), 0, 4), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(outside), 0u);
  ZU_Router_Buffer_Release(held);
  ASSERT_TRUE(stack.above().wait_for(3));
  const std::vector<Captured> got = stack.above().frames();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, pattern(100, 1));
  EXPECT_EQ(got[1].data, pattern(1024, 2));
  EXPECT_EQ(got[2].media_address, 4u);
  EXPECT_EQ(got[2].data.size(), 0u);
  EXPECT_EQ(lost(stack.layer(), kModules[1]).second, 1u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(outside), ZU_Status_SUCCESS);
}

TEST(FifoModule, StatisticsRefuseWhatIsNoFifoLayer) {
  const auto queue = queue_record();
  ModuleStack stack(zu_get_zu_router_protocol_queue(), &queue);
  uint32_t a = 0, b = 0;
  EXPECT_EQ(ZU_Router_Protocol_FIFO_Statistics(nullptr, &a, &b), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_FIFO_Statistics(stack.layer(), &a, &b), ZU_Status_INVALID_HANDLE);
  const auto fifo = fifo_record(kRingSize, kRingSize);
  ModuleStack other(zu_get_zu_router_protocol_fifo(), &fifo);
  EXPECT_EQ(ZU_Router_Protocol_FIFO_Statistics(other.layer(), &a, nullptr),
            ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Router_Protocol_Queue_Statistics(other.layer(), &a, &b), ZU_Status_INVALID_HANDLE);
  // Down first: a record sent down raises only the first mark.
  ASSERT_EQ(send_from(other.pool(), other.top(), 10, 1, true), ZU_Status_SUCCESS);
  ASSERT_TRUE(other.below().wait_for(1));
  EXPECT_EQ(marks(other.layer(), kModules[1]), std::make_pair(fifo_bytes(10), 0u));
}

TEST_P(HandoverModule, DeletingARunningLayerStopsItsWorkersFirst) {
  const auto configuration = record();
  protocols_test::Edge above, below;
  ZU_Router_Buffer_Type pool = protocols_test::make_fixed_pool({{8, 64}});
  ZU_Status status = 99;
  ZU_Router_Protocol_Type top =
      ZU_Router_Protocol_Create(protocols_test::edge_layer_operations(), &above, &status);
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(module().table(), configuration.get(), &status);
  ZU_Router_Protocol_Type bottom =
      ZU_Router_Protocol_Create(protocols_test::edge_layer_operations(), &below, &status);
  ASSERT_EQ(ZU_Router_Protocol_Bind(top, nullptr, layer, pool), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Bind(layer, top, bottom, pool), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Bind(bottom, layer, nullptr, pool), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(top), ZU_Status_SUCCESS);
  below.answer = ZU_Protocol_Operation_Pending;
  for (int i = 0; i < 3; ++i) {
    routerProtocolHeaderStructure *buffer = make_buffer(pool, {7}, ROUTER_LABELED_MESSAGE, 1);
    ASSERT_EQ(ZU_Router_Protocol_Send_Down_Stack(top, buffer), ZU_Status_SUCCESS);
  }
  // No disable: the worker is offering a buffer again and again.
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Delete(bottom), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modules, HandoverModule, ::testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<ModuleCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
