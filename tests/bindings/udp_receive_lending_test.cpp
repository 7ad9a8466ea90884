// Two nodes over the udp stack on loopback whose receivers wait in
// ZU_Endpoint_Receive: the waiting receivers take the datagrams off their
// stacks' sockets themselves, round trips and bursts arrive whole and in
// order whoever takes them, and a stack disabled under a waiting receiver
// leaves it waiting for what else may come.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/time/fake_clock.hpp"
#include "hostile_peer.hpp"
#include "support/heap_watch.hpp"

namespace {

using namespace hostile;
using time_test::FakeClock;

constexpr uint32_t kLabelA = 0x701;  // A's endpoint receives it
constexpr uint32_t kLabelB = 0x702;  // B's endpoint receives it

class UdpReceiveLending : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
    for (int attempt = 0; attempt < 20 && b_ == nullptr; ++attempt) {
      a_.reset();
      udp_test::Endpoints pa, pb;
      mirrored_ports(&pa, &pb);
      a_ = std::make_unique<UdpNode>(NodeOptions{1, kLabelA, nullptr, 0}, pa);
      auto b = std::make_unique<UdpNode>(NodeOptions{2, kLabelB, nullptr, 0}, pb);
      if (a_->start() == ZU_Status_SUCCESS && b->start() == ZU_Status_SUCCESS) b_ = std::move(b);
    }
    ASSERT_NE(b_, nullptr) << "no free ports for two nodes";
    ASSERT_NO_FATAL_FAILURE(link_up_nodes(clock_, *a_, kLabelA, *b_, kLabelB));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    time_test::stop_fake_system_clock(handler_);
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  std::unique_ptr<UdpNode> a_, b_;
};

TEST_F(UdpReceiveLending, RoundTripsAreTakenOffTheSocketsByTheWaitingReceiversInOrder) {
  constexpr uint32_t kRoundTrips = 1000;
  constexpr uint32_t kWatched = 200;  // the last ones, with the heap watched
  std::thread echo([&] {
    for (uint32_t i = 0; i < kRoundTrips; ++i) {
      uint32_t sequence = 0;
      ASSERT_EQ(b_->receive(&sequence, 10000), ZU_Status_SUCCESS) << "echo at " << i;
      ASSERT_EQ(b_->send(kLabelA, sequence), ZU_Status_SUCCESS);
    }
  });
  std::optional<qor_test::HeapWatch> heap;
  for (uint32_t i = 0; i < kRoundTrips; ++i) {
    if (i == kRoundTrips - kWatched) heap.emplace();
    ASSERT_EQ(a_->send(kLabelB, i), ZU_Status_SUCCESS);
    uint32_t sequence = 0;
    ASSERT_EQ(a_->receive(&sequence, 10000), ZU_Status_SUCCESS) << "at " << i;
    ASSERT_EQ(sequence, i);
  }
  echo.join();
  EXPECT_EQ(heap->traffic(), 0) << "the library allocated on the message path";
  heap.reset();
  // Which thread takes a datagram depends on timing; over a thousand round
  // trips each side's waiting receiver takes some.
  EXPECT_GT(a_->binding_counters().served_by_waiters, 0u);
  EXPECT_GT(b_->binding_counters().served_by_waiters, 0u);
  const auto counters = a_->binding_counters();
  EXPECT_LE(counters.served_by_waiters, counters.delivered);
  EXPECT_EQ(counters.no_buffer, 0u);
}

TEST_F(UdpReceiveLending, BurstsArriveWholeAndInOrderWhileTheReceiverAndTheStackTakeTurns) {
  constexpr uint32_t kBursts = 60;
  constexpr uint32_t kBurst = 24;
  std::atomic<uint32_t> received{0};
  std::thread receiver([&] {
    for (uint32_t i = 0; i < kBursts * kBurst; ++i) {
      uint32_t sequence = 0;
      ASSERT_EQ(a_->receive(&sequence, 10000), ZU_Status_SUCCESS) << "after " << i;
      ASSERT_EQ(sequence, i);
      received.store(i + 1);
    }
  });
  for (uint32_t burst = 0; burst < kBursts; ++burst) {
    for (uint32_t i = 0; i < kBurst; ++i)
      ASSERT_EQ(b_->send(kLabelA, burst * kBurst + i), ZU_Status_SUCCESS);
    // The next burst leaves when this one has arrived, so that no socket
    // buffer overflows.
    ASSERT_TRUE(eventually([&] { return received.load() == (burst + 1) * kBurst; }));
  }
  receiver.join();
  uint32_t extra = 0;
  EXPECT_EQ(a_->receive(&extra, 100), ZU_Status_TIMEOUT) << "a message came again: " << extra;
}

TEST_F(UdpReceiveLending, AStackDisabledUnderAWaitingReceiverLeavesItWaitingForALocalMessage) {
  ASSERT_EQ(b_->send(kLabelA, 1), ZU_Status_SUCCESS);
  uint32_t sequence = 0;
  ASSERT_EQ(a_->receive(&sequence, 10000), ZU_Status_SUCCESS);
  // A's next wait reads A's socket: the last message came off it.
  std::atomic<ZU_Status> waited{99};
  std::atomic<uint32_t> got{0};
  std::thread receiver([&] {
    uint32_t value = 0;
    waited = a_->receive(&value, 20000);
    got = value;
  });
  // However far the receiver has come, the binding goes and comes back.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Protocol(a_->binding()), ZU_Status_SUCCESS);
  EXPECT_EQ(waited.load(), 99) << "the receiver's wait ended with the stack";
  ASSERT_EQ(a_->send(kLabelA, 42), ZU_Status_SUCCESS);  // to A's own endpoint
  receiver.join();
  EXPECT_EQ(waited.load(), ZU_Status_SUCCESS);
  EXPECT_EQ(got.load(), 42u);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Protocol(a_->binding()), ZU_Status_SUCCESS);
  ASSERT_EQ(b_->send(kLabelA, 2), ZU_Status_SUCCESS);
  ASSERT_EQ(a_->receive(&sequence, 10000), ZU_Status_SUCCESS);
  EXPECT_EQ(sequence, 2u);
}

}  // namespace
