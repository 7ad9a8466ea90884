// The linked test medium: two stacks in one process, each a recording top
// layer over a linked layer, exchange frames in both modes.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "qor/zu_router_protocol.h"
#include "support/linked_layer.hpp"
#include "support/recording_layer.hpp"

namespace {

using qor_test::LinkedMedium;
using qor_test::LinkMode;
using qor_test::Recorder;

// One side: pool, recording top layer, linked bottom layer.
class TestStack {
 public:
  TestStack(LinkedMedium &medium, int side, uint32_t buffers = 16) {
    entry_ = {buffers, 512};
    configuration_ = {1, &entry_};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &configuration_, &status);
    top_ = ZU_Router_Protocol_Create(qor_test::recording_layer_operations(), &recorder_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    bottom_ = ZU_Router_Protocol_Create(qor_test::linked_layer_operations(), medium.side(side),
                                        &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, bottom_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, top_, nullptr, pool_), ZU_Status_SUCCESS);
  }
  ~TestStack() {
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(bottom_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }

  // Sends `data` from the top with a labeled-message header.
  ZU_Status send(const std::vector<uint8_t> &data, uint8_t type = ROUTER_LABELED_MESSAGE) {
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, static_cast<uint32_t>(data.size()));
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    ZU_Router_Set_Message_Header(&buffer->router_header, type, ZU_Router_Flag_FORWARDED, 0,
                                 static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data.data(), data.size());
    const ZU_Status result = ZU_Router_Protocol_Transmit(top_, buffer);
    if (result != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return result;
  }
  Recorder &recorder() { return recorder_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  ZU_Router_Protocol_Type top() const { return top_; }

 private:
  zu_router_buffer_pool_entry entry_{};
  zu_router_buffer_configuration_structure configuration_{};
  Recorder recorder_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type bottom_ = nullptr;
};

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  std::iota(data.begin(), data.end(), seed);
  return data;
}

TEST(LinkedLayer, HeaderAndDataModeCarriesTheRouterHeader) {
  LinkedMedium medium(LinkMode::kHeaderAndData);
  TestStack a(medium, 0), b(medium, 1);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(a.send(pattern(44, 1)), ZU_Status_SUCCESS);
  ASSERT_EQ(b.send(pattern(300, 9), ROUTER_REGISTRATION_MESSAGE), ZU_Status_SUCCESS);
  ASSERT_TRUE(b.recorder().wait_for(1));
  ASSERT_TRUE(a.recorder().wait_for(1));

  const auto at_b = b.recorder().frames();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].header.type, ROUTER_LABELED_MESSAGE);
  EXPECT_EQ(at_b[0].header.flags, ZU_Router_Flag_FORWARDED);  // byte order restored
  EXPECT_EQ(at_b[0].header.header_length, 8u);
  EXPECT_EQ(at_b[0].header.size, 44u);
  EXPECT_EQ(at_b[0].data, pattern(44, 1));
  const auto at_a = a.recorder().frames();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].header.type, ROUTER_REGISTRATION_MESSAGE);
  EXPECT_EQ(at_a[0].data, pattern(300, 9));
  // Each sent buffer went back to its sender's pool.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(a.pool()), 0u);
}

TEST(LinkedLayer, DataOnlyModeCarriesOnlyTheData) {
  LinkedMedium medium(LinkMode::kDataOnly);
  TestStack a(medium, 0), b(medium, 1);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(a.send(pattern(100, 3)), ZU_Status_SUCCESS);
  ASSERT_EQ(a.send({}), ZU_Status_SUCCESS);
  ASSERT_TRUE(b.recorder().wait_for(2));
  const auto frames = b.recorder().frames();
  // The receiver's header is the one its pool hands out.
  for (const auto &frame : frames) {
    EXPECT_EQ(frame.header.type, 0u);
    EXPECT_EQ(frame.header.flags, 0u);
    EXPECT_EQ(frame.header.header_length, 8u);
    EXPECT_EQ(frame.header.size, 0u);
  }
  EXPECT_EQ(frames[0].data, pattern(100, 3));
  EXPECT_TRUE(frames[1].data.empty());
}

// Both sides send at once; each side receives the other's frames in order.
TEST(LinkedLayer, BothDirectionsKeepTheirOrder) {
  for (LinkMode mode : {LinkMode::kDataOnly, LinkMode::kHeaderAndData}) {
    LinkedMedium medium(mode);
    TestStack a(medium, 0, 4), b(medium, 1, 4);
    ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
    ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
    constexpr int kFrames = 200;
    auto sender = [](TestStack &stack, uint8_t seed) {
      for (int i = 0; i < kFrames; ++i) {
        std::vector<uint8_t> data = pattern(8 + i % 64, seed);
        data[0] = static_cast<uint8_t>(i);
        // The pool has only 4 buffers: a send waits until one comes back.
        EXPECT_EQ(stack.send(data), ZU_Status_SUCCESS);
      }
    };
    std::thread from_a(sender, std::ref(a), 10), from_b(sender, std::ref(b), 20);
    from_a.join();
    from_b.join();
    ASSERT_TRUE(a.recorder().wait_for(kFrames));
    ASSERT_TRUE(b.recorder().wait_for(kFrames));
    for (auto *recorder : {&a.recorder(), &b.recorder()}) {
      const auto frames = recorder->frames();
      ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
      for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(frames[i].data.size(), static_cast<size_t>(8 + i % 64));
        EXPECT_EQ(frames[i].data[0], static_cast<uint8_t>(i));
      }
    }
    EXPECT_EQ(medium.dropped(0) + medium.dropped(1), 0u);
  }
}

// A frame whose header announces more than it brings, or that is shorter
// than a header, never reaches the layer above.
TEST(LinkedLayer, FramesWithBadHeadersAreDropped) {
  LinkedMedium medium(LinkMode::kHeaderAndData);
  TestStack b(medium, 1);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  medium.inject(1, {8, 0, 8, 0, 50, 0, 0, 0, 1, 2, 3});  // 50 announced, 3 brought
  medium.inject(1, {8, 0, 8});                            // not even a header
  medium.inject(1, {8, 0, 4, 0, 0, 0, 0, 0});             // header length below 8
  medium.inject(1, {8, 0, 8, 0, 3, 0, 0, 0, 1, 2, 3});    // sound
  ASSERT_TRUE(medium.wait_settled(1, 4));
  EXPECT_EQ(medium.dropped(1), 3u);
  EXPECT_EQ(medium.delivered(1), 1u);
  ASSERT_TRUE(b.recorder().wait_for(1));
  const auto frames = b.recorder().frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, (std::vector<uint8_t>{1, 2, 3}));
}

// A disabled stack refuses sends and its worker stops; enabling it again
// delivers what waited in its queue.
TEST(LinkedLayer, DisableStopsTheWorkerAndEnableResumes) {
  LinkedMedium medium(LinkMode::kHeaderAndData);
  TestStack a(medium, 0), b(medium, 1);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  EXPECT_EQ(b.send(pattern(10, 0)), ZU_Status_DISABLED);
  ASSERT_EQ(a.send(pattern(10, 5)), ZU_Status_SUCCESS);  // b is not running yet
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(b.recorder().wait_for(1));
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(b.top()), ZU_Status_SUCCESS);
  ASSERT_EQ(a.send(pattern(12, 6)), ZU_Status_SUCCESS);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(b.recorder().wait_for(2));
  EXPECT_EQ(b.recorder().frames()[1].data, pattern(12, 6));
}

// A frame larger than every buffer of the receiving pool is dropped there.
TEST(LinkedLayer, AFrameTheReceiverCannotHoldIsDropped) {
  LinkedMedium medium(LinkMode::kDataOnly);
  TestStack b(medium, 1);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  medium.inject(1, std::vector<uint8_t>(513, 1));
  ASSERT_TRUE(medium.wait_settled(1, 1));
  EXPECT_EQ(medium.dropped(1), 1u);
  EXPECT_EQ(b.recorder().count(), 0u);
}

}  // namespace
