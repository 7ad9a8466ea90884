// The legacy endpoint calls on the default router: sending under the
// message's own label, receiving and peeking without waiting, the queue-full
// query, and triggers connected to event flags, whose events are deleted
// when they are replaced or their endpoint goes (the per-test object check
// fails on any event left behind).
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <cstring>

#include "core/objects/object.hpp"
#include "router/router_fixture.hpp"

namespace {

// Each test works against one default router, one event flag and one 64-byte message whose buffer
// it writes directly. The usual path is to create an endpoint, register it under a label, send
// note() to it, then look at the flag's bits or receive back into the same message. The test
// bodies delete their endpoints, so the events tied to flag_ are gone before TearDown deletes the
// flag. The router is a member, so it exists before SetUp and outlasts TearDown.
class LegacyEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test hands router_ to a call, so the test stops here unless the calls that fall back on
    // the default router will reach this one.
    ASSERT_EQ(ZU_Router_Get_Default(), router_.get());
    ASSERT_EQ(event_flag_Create(&flag_), 0);
    ASSERT_EQ(message_Create(&message_, 64, 0, &buffer_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(message_Delete(message_), 0);
    EXPECT_EQ(event_flag_Delete(flag_), 0);
  }

  // Peeking leaves the bits set, so masks from several triggers add up between calls until a test
  // clears them.
  uint32_t bits() {
    uint32_t mask = 0;
    EXPECT_EQ(event_flag_Peek(flag_, &mask), 0);
    return mask;
  }
  // The message with `label` and a short text.
  ZU_Message_Type note(uint32_t label, const char *text = "note") {
    // The terminating zero is copied and counted, so "own" gives a data size of 4 and a receiver
    // can read the buffer as a string. The text with its zero must fit in the 64 bytes asked for
    // in SetUp.
    std::memcpy(buffer_, text, std::strlen(text) + 1);
    EXPECT_EQ(ZU_Message_set_Data_Size(message_, static_cast<uint32_t>(std::strlen(text) + 1)),
              ZU_Status_SUCCESS);
    // SetUp creates the message with label 0, and a send goes out under the message's own label,
    // so it has to be set before sending.
    EXPECT_EQ(ZU_Message_set_Label(message_, label), ZU_Status_SUCCESS);
    return message_;
  }

  router_test::TestRouter router_;
  ZU_Event_Flag_Type flag_ = nullptr;
  ZU_Message_Type message_ = nullptr;
  void *buffer_ = nullptr;
};

TEST_F(LegacyEndpoint, ADeliverySetsTheMaskOfTheFlagGivenAtCreation) {
  ZU_Endpoint_Type endpoint = nullptr;
  ASSERT_EQ(endpoint_Create(64, 4, 0x5, flag_, &endpoint), 0);
  ASSERT_EQ(endpoint_Register(0x10, endpoint, nullptr), 0);
  EXPECT_EQ(endpoint_Send(endpoint, note(0x10), 0x10), 0);
  EXPECT_EQ(bits(), 0x5u);
  uint32_t seen = 0;
  // The wait is for 0x4 alone, yet `seen` reports the whole mask, 0x5. The fourth argument is the
  // mask to clear afterwards, which is why the same wait then finds nothing and times out.
  EXPECT_EQ(event_flag_Wait(flag_, &seen, 0x4, 0x5, ZU_EVENT_FLAG_WAIT_ANY, 0), 0);
  EXPECT_EQ(seen, 0x5u);
  EXPECT_EQ(event_flag_Wait(flag_, &seen, 0x4, 0, ZU_EVENT_FLAG_WAIT_ANY, 10),
            LEGACY_EVENT_FLAG_WAIT_TIMEOUT);
  EXPECT_EQ(endpoint_Deregister(0x10, endpoint), 0);
  EXPECT_EQ(endpoint_Delete(endpoint), 0);
}

TEST_F(LegacyEndpoint, ReceiveAndPeekNeverWait) {
  ZU_Endpoint_Type endpoint = nullptr;
  ASSERT_EQ(endpoint_Create_Named("legacyQueue", 64, 4, 0, nullptr, &endpoint), 0);
  ASSERT_EQ(endpoint_Register_Ex(0x20, endpoint, nullptr), 0);
  // Starting both at 99 shows that a peek at an empty queue still writes zeros to its outputs
  // instead of leaving them alone.
  uint32_t label = 99, available = 99;
  EXPECT_EQ(endpoint_Receive(endpoint, message_), LEGACY_ENDPOINT_RECEIVE_FAILED);
  EXPECT_EQ(endpoint_Peek(endpoint, &label, &available), LEGACY_ENDPOINT_PEEK_EMPTY);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(label, 0u);
  EXPECT_EQ(endpoint_Send_With_QoS(endpoint, note(0x20, "first"), 0x20, 0), 0);
  EXPECT_EQ(endpoint_Peek(endpoint, &label, &available), 0);
  EXPECT_EQ(label, 0x20u);
  // Peeking does not take the message out: the receive that follows still gets it.
  EXPECT_EQ(available, 1u);
  EXPECT_EQ(endpoint_Receive(endpoint, message_), 0);
  EXPECT_STREQ(static_cast<const char *>(buffer_), "first");
  EXPECT_EQ(endpoint_Send(endpoint, note(0x20), 0x20), 0);
  // Emptying discards the message just queued, so the next receive fails as it did before anything
  // was sent.
  EXPECT_EQ(endpoint_Empty(endpoint), 0);
  EXPECT_EQ(endpoint_Receive(endpoint, message_), LEGACY_ENDPOINT_RECEIVE_FAILED);
  EXPECT_EQ(endpoint_Delete(endpoint), 0);
}

TEST_F(LegacyEndpoint, ASendUnderAnotherLabelGoesOutUnderItsOwnAndReportsMinus9) {
  ZU_Endpoint_Type endpoint = nullptr;
  ASSERT_EQ(endpoint_Create_With_Domain("", 0, 64, 4, 0, nullptr, &endpoint), 0);
  ASSERT_EQ(endpoint_Register(0x30, endpoint, nullptr), 0);
  // The message carries 0x30 and the call names 0x31. The result is not 0 although the message was
  // delivered, as the peek shows, so a caller must not take this code to mean that nothing was
  // sent.
  EXPECT_EQ(endpoint_Send(endpoint, note(0x30, "own"), 0x31), LEGACY_ENDPOINT_SEND_OTHER_LABEL);
  uint32_t label = 0, available = 0;
  EXPECT_EQ(endpoint_Peek(endpoint, &label, &available), 0);
  EXPECT_EQ(label, 0x30u);
  // A send that fails is 3 whatever the labels.
  EXPECT_EQ(endpoint_Send(endpoint, nullptr, 0x31), LEGACY_ENDPOINT_SEND_FAILED);
  EXPECT_EQ(endpoint_Delete(endpoint), 0);
}

TEST_F(LegacyEndpoint, TheQueueIsFullAtItsDepthAndAlwaysAtDepth0) {
  ZU_Endpoint_Type two = nullptr, latest = nullptr;
  ASSERT_EQ(endpoint_Create(64, 2, 0, nullptr, &two), 0);
  ASSERT_EQ(endpoint_Create(64, 0, 0, nullptr, &latest), 0);
  ASSERT_EQ(endpoint_Register(0x40, two, nullptr), 0);
  EXPECT_EQ(endpoint_Queue_Full(two), 0);
  EXPECT_EQ(endpoint_Queue_Full(latest), 1);  // keeps the latest message only
  EXPECT_EQ(endpoint_Send(two, note(0x40), 0x40), 0);
  EXPECT_EQ(endpoint_Queue_Full(two), 0);
  // The second message reaches the depth of 2, and only then does the query change from 0 to 1.
  EXPECT_EQ(endpoint_Send(two, note(0x40), 0x40), 0);
  EXPECT_EQ(endpoint_Queue_Full(two), 1);
  EXPECT_EQ(endpoint_Delete(two), 0);
  EXPECT_EQ(endpoint_Queue_Full(two), 0);  // a deleted handle
  EXPECT_EQ(endpoint_Delete(latest), 0);
}

TEST_F(LegacyEndpoint, EachTriggerKindSetsItsMask) {
  ZU_Endpoint_Type endpoint = nullptr;
  // A depth of 1 lets two sends reach the full case: the first fills the queue, the second finds
  // no room.
  ASSERT_EQ(endpoint_Create(64, 1, 0x1, flag_, &endpoint), 0);
  ASSERT_EQ(endpoint_Associate_Trigger(endpoint, LEGACY_TRIGGER_QUEUE_EMPTIED, 0x2, flag_), 0);
  ASSERT_EQ(endpoint_Associate_Trigger(endpoint, LEGACY_TRIGGER_QUEUE_FULL, 0x4, flag_), 0);
  ASSERT_EQ(endpoint_Register(0x50, endpoint, nullptr), 0);
  EXPECT_EQ(endpoint_Send(endpoint, note(0x50), 0x50), 0);
  EXPECT_EQ(bits(), 0x1u);
  // Filling the queue did not set 0x4; the send that finds it full does. That send still returns 0
  // and adds no delivery, so the flag goes from 0x1 to 0x5.
  EXPECT_EQ(endpoint_Send(endpoint, note(0x50), 0x50), 0);  // dropped: full
  EXPECT_EQ(bits(), 0x5u);
  // Cleared so that the 0x2 from the receive that empties the queue stands alone.
  EXPECT_EQ(event_flag_Clear(flag_, 0x5), 0);
  EXPECT_EQ(endpoint_Receive(endpoint, message_), 0);
  EXPECT_EQ(bits(), 0x2u);
  EXPECT_EQ(endpoint_Delete(endpoint), 0);
}

TEST_F(LegacyEndpoint, ConnectingATriggerAgainReplacesAndDeletesItsEvent) {
  ZU_Event_Flag_Type other = nullptr;
  ASSERT_EQ(event_flag_Create(&other), 0);
  ZU_Endpoint_Type endpoint = nullptr;
  ASSERT_EQ(endpoint_Create(64, 4, 0x1, flag_, &endpoint), 0);
  // Counted after creation, when the event for flag_ already exists. An unchanged count after the
  // new connection therefore means one event was made and one was freed.
  const size_t blocks = qor_internal::live_object_blocks();
  ASSERT_EQ(endpoint_Associate_Trigger(endpoint, LEGACY_TRIGGER_MESSAGE_DELIVERED, 0x8, other),
            0);
  EXPECT_EQ(qor_internal::live_object_blocks(), blocks);  // one event for one
  ASSERT_EQ(endpoint_Register(0x60, endpoint, nullptr), 0);
  EXPECT_EQ(endpoint_Send(endpoint, note(0x60), 0x60), 0);
  // The delivery no longer reaches flag_; it sets 0x8 in `other` instead.
  EXPECT_EQ(bits(), 0u);
  uint32_t mask = 0;
  EXPECT_EQ(event_flag_Peek(other, &mask), 0);
  EXPECT_EQ(mask, 0x8u);
  EXPECT_EQ(endpoint_Delete(endpoint), 0);
  EXPECT_EQ(event_flag_Delete(other), 0);
}

TEST_F(LegacyEndpoint, AnEndpointAnotherHolderKeepsKeepsItsTriggersUntilTheLastDelete) {
  ZU_Endpoint_Type first = nullptr, second = nullptr;
  ASSERT_EQ(endpoint_Create_Named("legacyShared", 64, 4, 0x1, flag_, &first), 0);
  // The second create finds the endpoint by name and returns the same handle. Its empty mask and
  // null flag do not remove the trigger the first create connected.
  ASSERT_EQ(endpoint_Create_Named("legacyShared", 64, 4, 0, nullptr, &second), 0);
  ASSERT_EQ(first, second);
  ASSERT_EQ(endpoint_Register(0x70, first, nullptr), 0);
  EXPECT_EQ(endpoint_Delete(first), 0);  // another holder keeps it
  EXPECT_EQ(endpoint_Send(second, note(0x70), 0x70), 0);
  EXPECT_EQ(bits(), 0x1u);  // the trigger still works
  EXPECT_EQ(endpoint_Delete(second), 0);
  // Two creates are balanced by two deletes, so a third has no hold left to give up.
  EXPECT_EQ(endpoint_Delete(second), LEGACY_ENDPOINT_DELETE_FAILED);
}

TEST_F(LegacyEndpoint, ATriggerOfAnotherMakerIsNotDeletedWithTheEndpoint) {
  ZU_Endpoint_Type endpoint = nullptr;
  ASSERT_EQ(endpoint_Create(64, 4, 0, nullptr, &endpoint), 0);
  ZU_Status status = 99;
  // This event is made and associated with the plain calls, not by endpoint_Associate_Trigger.
  // Deleting the endpoint may delete only the events the legacy calls made, or the later
  // ZU_Event_Delete would fail.
  ZU_Event_Type own = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ASSERT_EQ(ZU_Endpoint_Associate(endpoint, own, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(endpoint_Delete(endpoint), 0);
  EXPECT_EQ(ZU_Event_Delete(own), ZU_Status_SUCCESS);  // still the caller's
}

}  // namespace
