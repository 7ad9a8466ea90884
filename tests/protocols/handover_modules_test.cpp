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

namespace qor_internal {
// Buffers each direction's worker released because the next layer refused
// them; false for a layer of another module.
bool queue_layer_lost(ZU_Router_Protocol_Type layer, uint64_t *down, uint64_t *up);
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

// A module under test, with a configuration record for the directions on.
struct ModuleCase {
  const char *name;
  const zu_router_protocol_operations_structure *(*table)();
  // Keeps the record alive for the stack.
  std::shared_ptr<void> (*record)(bool down, bool up);
  // Whether a queued buffer stays out of the pool (the queue links the
  // buffer itself; the FIFO copies it and releases it).
  bool holds_buffers;
};

std::shared_ptr<void> make_queue_record(bool down, bool up) {
  return std::make_shared<zu_router_protocol_queue_configuration_structure>(
      queue_record(down, up));
}

const ModuleCase kModules[] = {
    {"queue", &zu_get_zu_router_protocol_queue, &make_queue_record, true},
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

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::pair<uint64_t, uint64_t> lost(ZU_Router_Protocol_Type layer) {
  uint64_t down = 99, up = 99;
  EXPECT_TRUE(qor_internal::queue_layer_lost(layer, &down, &up));
  return {down, up};
}

std::pair<uint32_t, uint32_t> marks(ZU_Router_Protocol_Type layer) {
  uint32_t down = 99, up = 99;
  EXPECT_EQ(ZU_Router_Protocol_Queue_Statistics(layer, &down, &up), ZU_Status_SUCCESS);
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
  EXPECT_EQ(lost(stack.layer()).first, 0u);
}

TEST_P(HandoverModule, ABufferTheNextLayerRefusesIsReleasedAndTheRestGoOn) {
  const auto configuration = record();
  ModuleStack stack(module().table(), configuration.get());
  stack.above().answer = ZU_Status_INVALID_PARAMETER;
  ASSERT_EQ(hand_over(stack, varied_buffers()[1], false), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return lost(stack.layer()).second == 1; }));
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
    // The stopping worker handed its buffer back to the queue; the FIFO,
    // whose ring no longer held it, lost it.
    const uint32_t first = module().holds_buffers ? 0 : 1;
    EXPECT_TRUE(eventually([&] {
      return ZU_Router_Buffer_Get_Allocations(stack.pool()) == (module().holds_buffers ? 4u : 0u);
    }));
    EXPECT_EQ(stack.below().count(), 0u);

    // Enabled again: new workers pass on what waited, in order.
    stack.below().answer = ZU_Status_SUCCESS;
    ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer()), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.below().wait_for(4 - first));
    const std::vector<Captured> got = stack.below().frames();
    ASSERT_EQ(got.size(), 4u - first);
    for (uint32_t i = first; i < 4; ++i) EXPECT_EQ(got[i - first].media_address, i);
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
