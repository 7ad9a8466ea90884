// The reassembly slots: fragments in any order and repeated, the slot a new
// message takes (a free one first, else the one of lowest age), a message
// size that changes under one id, the retirement of partial messages, and a
// pool that has no buffer for a new message.
#include <gtest/gtest.h>

#include <vector>

#include "protocol_stack.hpp"
#include "protocols/fragmentation/reassembly.hpp"

namespace {

using protocols_test::make_exact_pool;
using protocols_test::make_fixed_pool;
using protocols_test::pattern;
using qor_internal::fragmentation::derive_geometry;
using qor_internal::fragmentation::Geometry;
using qor_internal::fragmentation::make_fragment_header;
using qor_internal::fragmentation::Placement;
using qor_internal::fragmentation::ReceivedFragment;
using qor_internal::fragmentation::Reassembly;
using Outcome = Placement::Outcome;

// 8-byte form, 8 bytes per fragment.
const Geometry kGeometry = derive_geometry(1, 16, 4096).geometry;

class ReassemblyTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = make_exact_pool(); }
  void TearDown() override {
    slots_.release_all();
    slots_.free_storage();
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }

  void allocate(uint32_t slots) {
    ASSERT_EQ(slots_.allocate(slots, kGeometry.max_fragments), ZU_Status_SUCCESS);
  }

  // Places fragment `index` of message `id`, whose bytes are pattern(size, id).
  Placement place(uint8_t id, uint32_t size, uint32_t index, ZU_Router_Buffer_Type pool = nullptr) {
    ReceivedFragment fragment;
    fragment.header = make_fragment_header(kGeometry, id, index, size);
    fragment.index = index;
    fragment.count = kGeometry.fragment_count(size);
    const std::vector<uint8_t> message = pattern(size, id);
    return slots_.place(pool != nullptr ? pool : pool_, kGeometry, fragment,
                        message.data() + fragment.header.offset);
  }

  std::vector<uint8_t> take(uint32_t slot) {
    routerProtocolHeaderStructure *buffer = slots_.take_complete(slot);
    if (buffer == nullptr) return {};
    std::vector<uint8_t> data = protocols_test::data_of(buffer);
    ZU_Router_Buffer_Release(buffer);
    return data;
  }

  ZU_Router_Buffer_Type pool_ = nullptr;
  Reassembly slots_;
};

TEST_F(ReassemblyTest, FragmentsInAnyOrderAndRepeatedMakeTheMessage) {
  allocate(2);
  EXPECT_EQ(place(9, 20, 2).outcome, Outcome::kPlaced);
  EXPECT_EQ(place(9, 20, 0).outcome, Outcome::kPlaced);
  const Placement repeated = place(9, 20, 0);
  EXPECT_EQ(repeated.outcome, Outcome::kPlaced);
  EXPECT_TRUE(repeated.duplicate);
  EXPECT_EQ(slots_.slot(0).received, 2u);
  const Placement last = place(9, 20, 1);
  EXPECT_EQ(last.outcome, Outcome::kCompleted);
  EXPECT_EQ(last.slot, 0u);
  EXPECT_EQ(take(0), pattern(20, 9));
  // Handed over: the slot is free, and the id starts a new message.
  EXPECT_FALSE(slots_.slot(0).in_use());
  const Placement again = place(9, 20, 1);
  EXPECT_TRUE(again.started);
  EXPECT_EQ(again.outcome, Outcome::kPlaced);
}

TEST_F(ReassemblyTest, ANewMessageTakesTheFirstFreeSlotElseTheLowestAge) {
  allocate(3);
  struct Step {
    uint8_t id;
    uint32_t index;
    uint32_t slot;  // where the fragment goes
    bool evicted;
    std::vector<uint8_t> ages;  // of the three slots afterwards (0 for a free slot)
  };
  const Step steps[] = {
      {1, 0, 0, false, {128, 0, 0}},
      {2, 0, 1, false, {127, 128, 0}},
      {3, 0, 2, false, {126, 127, 128}},
      {1, 1, 0, false, {127, 127, 128}},
      {2, 1, 1, false, {127, 128, 128}},
      // No slot free: every slot passed ages by one, the lowest goes.
      {4, 0, 0, true, {128, 127, 127}},
      // Equal ages: the first of them.
      {5, 0, 1, true, {127, 128, 126}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(static_cast<int>(step.id));
    const Placement placement = place(step.id, 40, step.index);
    EXPECT_EQ(placement.slot, step.slot);
    EXPECT_EQ(placement.evicted, step.evicted);
    std::vector<uint8_t> ages;
    for (uint32_t i = 0; i < 3; ++i)
      ages.push_back(slots_.slot(i).in_use() ? slots_.slot(i).age : 0);
    EXPECT_EQ(ages, step.ages);
  }
  EXPECT_EQ(slots_.slot(0).id, 4);
  EXPECT_EQ(slots_.slot(1).id, 5);
  EXPECT_EQ(slots_.slot(2).id, 3);
}

TEST_F(ReassemblyTest, AFreeSlotIsTakenBeforeAnyEviction) {
  allocate(3);
  place(1, 40, 0);
  place(2, 40, 0);
  place(3, 40, 0);
  ASSERT_EQ(place(2, 40, 1).outcome, Outcome::kPlaced);
  ASSERT_EQ(take(1), std::vector<uint8_t>{});  // not complete: nothing handed over
  // Message 2 completes and leaves slot 1; the next message takes slot 1
  // although slot 0 and 2 are older.
  for (uint32_t i = 2; i < 5; ++i) place(2, 40, i);
  EXPECT_EQ(take(1), pattern(40, 2));
  const Placement placement = place(7, 40, 0);
  EXPECT_EQ(placement.slot, 1u);
  EXPECT_FALSE(placement.evicted);
  EXPECT_TRUE(slots_.slot(0).in_use());
  EXPECT_TRUE(slots_.slot(2).in_use());
}

// A message size that differs from the one under the id starts the slot
// afresh: the new message is not made of the old one's bytes.
TEST_F(ReassemblyTest, AnotherMessageSizeUnderTheSameIdStartsTheSlotAfresh) {
  allocate(2);
  place(6, 16, 0);
  const Placement placement = place(6, 24, 1);
  EXPECT_TRUE(placement.restarted);
  EXPECT_EQ(placement.slot, 0u);
  EXPECT_EQ(slots_.slot(0).message_size, 24u);
  EXPECT_EQ(slots_.slot(0).received, 1u);
  place(6, 24, 2);
  EXPECT_EQ(place(6, 24, 0).outcome, Outcome::kCompleted);
  EXPECT_EQ(take(0), pattern(24, 6));
}

// Ids repeat every 255 messages: a partial message is retired once 128
// newer ones have started, so a later message of its id is not completed with
// its bytes.
TEST_F(ReassemblyTest, APartialMessageIsRetiredOnce128NewerMessagesStarted) {
  allocate(200);
  place(1, 16, 0);
  for (uint32_t i = 0; i < 127; ++i) place(static_cast<uint8_t>(2 + i), 16, 0);
  EXPECT_TRUE(slots_.slot(0).in_use());
  const Placement newest = place(129, 16, 0);
  EXPECT_EQ(newest.retired, 1u);
  // The retired slot is the first free one again.
  EXPECT_EQ(newest.slot, 0u);
  EXPECT_EQ(slots_.slot(0).id, 129);
  // A new message 1 whose first fragment was lost: without the retirement
  // its second fragment would complete the old one.
  const Placement reused = place(1, 16, 1);
  EXPECT_TRUE(reused.started);
  EXPECT_EQ(reused.outcome, Outcome::kPlaced);
}

TEST_F(ReassemblyTest, APartialMessageThatGetsNothingForThreePeriodsIsRetired) {
  allocate(2);
  place(1, 32, 0);
  EXPECT_EQ(slots_.period_passed(), 0u);
  EXPECT_EQ(slots_.period_passed(), 0u);
  place(1, 32, 1);  // a fragment in the second period
  EXPECT_EQ(slots_.period_passed(), 0u);
  EXPECT_EQ(slots_.period_passed(), 0u);
  EXPECT_TRUE(slots_.slot(0).in_use());
  EXPECT_EQ(slots_.period_passed(), 1u);
  EXPECT_FALSE(slots_.slot(0).in_use());
}

// An eviction whose new buffer cannot be had leaves the slot free, not in use
// over the buffer it gave back.
TEST_F(ReassemblyTest, AnEvictionWithoutANewBufferLeavesTheSlotFree) {
  ZU_Router_Buffer_Type fixed = make_fixed_pool({{1, 64}});
  allocate(1);
  ASSERT_EQ(place(1, 40, 0, fixed).outcome, Outcome::kPlaced);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(fixed), 1u);
  // 100 bytes: no buffer of the pool is that large.
  const Placement placement = place(2, 100, 0, fixed);
  EXPECT_EQ(placement.outcome, Outcome::kNoBuffer);
  EXPECT_TRUE(placement.evicted);
  EXPECT_FALSE(slots_.slot(0).in_use());
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(fixed), 0u);
  // The freed slot takes the next message.
  EXPECT_EQ(place(3, 40, 0, fixed).outcome, Outcome::kPlaced);
  EXPECT_EQ(slots_.release_all(), 1u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(fixed), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(fixed), ZU_Status_SUCCESS);
}

// An exhausted fixed pool answers at once: placing never waits for a buffer.
TEST_F(ReassemblyTest, AnExhaustedPoolAnswersAtOnce) {
  ZU_Router_Buffer_Type fixed = make_fixed_pool({{1, 64}});
  allocate(2);
  routerProtocolHeaderStructure *held = ZU_Router_Buffer_Obtain(fixed, 64);
  EXPECT_EQ(place(1, 40, 0, fixed).outcome, Outcome::kNoBuffer);
  EXPECT_EQ(slots_.slots_in_use(), 0u);
  ZU_Router_Buffer_Release(held);
  EXPECT_EQ(place(1, 40, 0, fixed).outcome, Outcome::kPlaced);
  slots_.release_all();
  EXPECT_EQ(ZU_Router_Buffer_Delete(fixed), ZU_Status_SUCCESS);
}

}  // namespace
