// Routing under concurrency (run under ThreadSanitizer and AddressSanitizer
// too): several senders and receivers, endpoints created and deleted during
// the traffic, shared names attached and released from several threads, and
// a router deleted while sends are in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qor/zu_endpoint.h"
#include "router/endpoint_internal.hpp"
#include "router_fixture.hpp"

namespace {

using namespace router_test;

constexpr uint32_t kLabel = 0x5000;
constexpr uint32_t kOtherLabel = 0x5001;

ZU_Endpoint_Type make_endpoint(ZU_Router_Type router, const char *name, uint32_t depth) {
  ZU_Status status = 99;
  ZU_Endpoint_Type endpoint =
      ZU_Endpoint_Create_Dynamic_With_Domain(name, 0, router, 0, 0, depth, 0, 64, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return endpoint;
}

ZU_Status count_callback(ZU_Message_Type, void *argument) {
  static_cast<std::atomic<uint64_t> *>(argument)->fetch_add(1);
  return ZU_Status_SUCCESS;
}

ZU_Status count_override(ZU_Endpoint_Type, void *argument, ZU_Message_Type, const void *, uint32_t,
                         uint32_t) {
  static_cast<std::atomic<uint64_t> *>(argument)->fetch_add(1);
  return ZU_Status_SUCCESS;
}

// Senders on several threads; persistent receivers that must see every
// message exactly once; and endpoints of the same label made, fed and
// deleted the whole time, some with callbacks, overrides or a blocked
// receiver, some deleted from their own callback.
TEST(RouterStress, SendersReceiversAndEndpointDeletionDuringTraffic) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 3;
  constexpr int kMessagesPerSender = 400;
  constexpr uint32_t kTotal = kSenders * kMessagesPerSender;

  TestRouter router;
  std::vector<ZU_Endpoint_Type> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(make_endpoint(router, nullptr, kTotal));
    ASSERT_EQ(ZU_Endpoint_Register(receivers.back(), kLabel, nullptr), ZU_Status_SUCCESS);
  }

  std::atomic<bool> sending{true};
  std::atomic<uint64_t> send_failures{0};

  // Churn: endpoints of both labels come and go during the traffic.
  std::atomic<uint64_t> callbacks{0}, overrides{0}, churned{0};
  auto churn = [&](int kind) {
    TestMessage callback_message(64);
    while (sending.load()) {
      ZU_Endpoint_Type endpoint = make_endpoint(router, nullptr, 4);
      ASSERT_NE(endpoint, nullptr);
      EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Endpoint_Register(endpoint, kOtherLabel, nullptr), ZU_Status_SUCCESS);
      std::thread blocked;
      switch (kind) {
        case 0:
          EXPECT_EQ(ZU_Endpoint_Set_Callback(endpoint, &count_callback, callback_message,
                                             &callbacks, 1),
                    ZU_Status_SUCCESS);
          break;
        case 1:
          EXPECT_EQ(ZU_Endpoint_Set_Override(endpoint, &count_override, &overrides),
                    ZU_Status_SUCCESS);
          break;
        default:
          // A receiver that is still taking messages when the endpoint goes.
          blocked = std::thread([endpoint] {
            TestMessage message(64);
            ZU_Message_Type handle = message.get();
            for (;;) {
#if QOR_OLDER_EDITION
              const ZU_Status status = ZU_Endpoint_Receive(endpoint, &handle, 0, 30000);
#else
              const ZU_Status status = ZU_Endpoint_Receive(endpoint, &handle, 30000);
#endif
              // Aborted while waiting, or the handle already cleared.
              if (status == ZU_Status_ABORTED || status == ZU_Status_INVALID_HANDLE) return;
              if (status != ZU_Status_SUCCESS && status != ZU_Status_EMPTY) {
                ADD_FAILURE() << "blocked receive " << status;
                return;
              }
            }
          });
          break;
      }
      std::this_thread::yield();
      EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
      if (blocked.joinable()) blocked.join();
      // (A second delete here could meet another thread's new endpoint in
      // the same record: a deleted handle is not used again.)
      ++churned;
    }
  };
  std::vector<std::thread> churners;
  for (int kind = 0; kind < 3; ++kind) churners.emplace_back(churn, kind);
  // The traffic starts once the churn is under way, so they overlap on a
  // machine too busy to run the churners soon.
  const auto churn_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (churned.load() < 3 && std::chrono::steady_clock::now() < churn_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      ZU_Endpoint_Type sender = make_endpoint(router, nullptr, 1);
      TestMessage message(64);
      for (int i = 0; i < kMessagesPerSender; ++i) {
        message.fill(i % 3 == 0 ? kOtherLabel : kLabel, 0,
                     pattern(16, static_cast<uint8_t>(s)), i % 7);
        // Every message goes to kLabel; every third also to kOtherLabel first.
        if (i % 3 == 0 && send(sender, message) != ZU_Status_SUCCESS) ++send_failures;
        message.fill(kLabel, 0, pattern(16, static_cast<uint8_t>(s)), i % 7);
        if (send(sender, message) != ZU_Status_SUCCESS) ++send_failures;
      }
      EXPECT_EQ(ZU_Endpoint_Delete(sender), ZU_Status_SUCCESS);
    });
  }

  std::vector<uint32_t> received(kReceivers, 0);
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      TestMessage message(64);
      ZU_Message_Type handle = message.get();
      while (received[r] < kTotal) {
#if QOR_OLDER_EDITION
        const ZU_Status status = ZU_Endpoint_Receive(receivers[r], &handle, 0, 30000);
#else
        const ZU_Status status = ZU_Endpoint_Receive(receivers[r], &handle, 30000);
#endif
        if (status == ZU_Status_SUCCESS) {
          ++received[r];
        } else if (status != ZU_Status_EMPTY) {
          ADD_FAILURE() << "receive " << status;
          return;
        }
      }
    });
  }

  for (int s = 0; s < kSenders; ++s) threads[s].join();
  sending = false;
  for (auto &thread : churners) thread.join();
  for (size_t t = kSenders; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(send_failures.load(), 0u);
  for (int r = 0; r < kReceivers; ++r) {
    EXPECT_EQ(received[r], kTotal) << "receiver " << r;
    EXPECT_EQ(delivered(receivers[r]), kTotal);
    EXPECT_EQ(ZU_Endpoint_Delete(receivers[r]), ZU_Status_SUCCESS);
  }
  EXPECT_GT(churned.load(), 0u);
}

// Several threads attach to and release one shared name while messages are
// sent to it: every delete is 0 (the last holder) or 43, every create gives
// a live endpoint, and nothing is left behind.
TEST(RouterStress, SharedNamesAttachAndReleaseConcurrently) {
  TestRouter router;
  std::atomic<bool> running{true};
  std::thread sender([&] {
    TestMessage message(64);
    while (running.load()) {
      message.fill(kLabel, 0, pattern(8, 1));
      const ZU_Status status = ZU_Router_Send(router, message, 0, nullptr);
      EXPECT_TRUE(status == ZU_Status_SUCCESS) << status;
    }
  });
  std::vector<std::thread> holders;
  for (int t = 0; t < 4; ++t) {
    holders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ZU_Endpoint_Type endpoint = make_endpoint(router, "shared", 2);
        ASSERT_NE(endpoint, nullptr);
        const ZU_Status registered = ZU_Endpoint_Register(endpoint, kLabel, nullptr);
        // 0, or a label the shared endpoint already refers to.
        EXPECT_TRUE(registered == ZU_Status_SUCCESS || registered == ZU_Status_ALREADY_EXISTS)
            << registered;
        const ZU_Status deleted = ZU_Endpoint_Delete(endpoint);
        EXPECT_TRUE(deleted == ZU_Status_SUCCESS || deleted == ZU_Status_STILL_REFERENCED)
            << deleted;
      }
    });
  }
  for (auto &thread : holders) thread.join();
  running = false;
  sender.join();
}

struct SlowOverride {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  static ZU_Status run(ZU_Endpoint_Type, void *argument, ZU_Message_Type, const void *, uint32_t,
                       uint32_t) {
    auto *self = static_cast<SlowOverride *>(argument);
    if (!self->entered.exchange(true)) {
      while (!self->release.load()) std::this_thread::yield();
      self->finished = true;
    }
    return ZU_Status_SUCCESS;
  }
};

// A delete that meets a delivery in progress waits for it: the endpoint is
// never freed under a delivering thread.
TEST(RouterStress, DeleteWaitsForADeliveryInProgress) {
  TestRouter router;
  ZU_Endpoint_Type endpoint = make_endpoint(router, nullptr, 4);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
  SlowOverride slow;
  ASSERT_EQ(ZU_Endpoint_Set_Override(endpoint, &SlowOverride::run, &slow), ZU_Status_SUCCESS);
  std::thread sender([&] {
    TestMessage message(64);
    message.fill(kLabel, 0, pattern(8, 0));
    EXPECT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  });
  ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
  std::atomic<bool> deleted{false};
  std::atomic<bool> finished_first{false};
  std::thread deleter([&] {
    EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
    finished_first = slow.finished.load();
    deleted = true;
  });
  // The delete cannot end while the override runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(deleted.load());
  slow.release = true;
  deleter.join();
  sender.join();
  EXPECT_TRUE(finished_first.load());
}

// Deleting one endpoint never waits for deliveries into another: a delivery
// blocked in one endpoint's override does not hold up the delete of a
// second endpoint of the same label.
TEST(RouterStress, DeleteWaitsOnlyForItsOwnEndpoint) {
  TestRouter router;
  ZU_Endpoint_Type busy = make_endpoint(router, nullptr, 4);
  ZU_Endpoint_Type other = make_endpoint(router, nullptr, 4);
  ASSERT_EQ(ZU_Endpoint_Register(busy, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(other, kLabel, nullptr), ZU_Status_SUCCESS);
  SlowOverride slow;
  ASSERT_EQ(ZU_Endpoint_Set_Override(busy, &SlowOverride::run, &slow), ZU_Status_SUCCESS);
  std::thread sender([&] {
    TestMessage message(64);
    message.fill(kLabel, 0, pattern(8, 0));
    EXPECT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  });
  ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
  EXPECT_EQ(ZU_Endpoint_Delete(other), ZU_Status_SUCCESS);
  EXPECT_FALSE(slow.finished.load());
  slow.release = true;
  sender.join();
  EXPECT_EQ(ZU_Endpoint_Delete(busy), ZU_Status_SUCCESS);
}

// A router deleted while other threads send through it: the sends in flight
// end normally, later ones are refused with 33, nothing crashes.
TEST(RouterStress, RouterDeletedWhileSendsAreInFlight) {
  auto router = std::make_unique<TestRouter>();
  ZU_Router_Type handle = router->get();
  ZU_Endpoint_Type receiver = make_endpoint(handle, nullptr, 8);
  ASSERT_EQ(ZU_Endpoint_Register(receiver, kLabel, nullptr), ZU_Status_SUCCESS);
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      TestMessage message(64);
      message.fill(kLabel, 0, pattern(8, 0));
      for (;;) {
        const ZU_Status status = ZU_Router_Send(handle, message, 0, nullptr);
        if (status == ZU_Status_INVALID_HANDLE || stop.load()) return;
        EXPECT_EQ(status, ZU_Status_SUCCESS);
        ++sent;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return sent.load() > 100; }));
  EXPECT_EQ(router->remove(), ZU_Status_SUCCESS);
  // Every sender notices on its next send.
  stop = true;
  for (auto &thread : senders) thread.join();
  EXPECT_EQ(ZU_Router_Send(handle, nullptr, 0, nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Endpoint_Delete(receiver), ZU_Status_SUCCESS);
}

// Two routers linked by a medium, senders on both sides, receivers on both:
// every message crosses exactly once while endpoints come and go.
TEST(RouterStress, TrafficBetweenTwoRoutersWithChurn) {
  constexpr int kMessages = 300;
  qor_test::LinkedMedium medium(qor_test::LinkMode::kHeaderAndData);
  TestRouter left(router_configuration(1)), right(router_configuration(2));
  TestStack left_stack(left, medium, 0, 64), right_stack(right, medium, 1, 64);
  ASSERT_EQ(left_stack.register_with(left), ZU_Status_SUCCESS);
  ASSERT_EQ(right_stack.register_with(right), ZU_Status_SUCCESS);
  left_stack.want(left.database(), kLabel, 0);
  right_stack.want(right.database(), kLabel, 0);
  ZU_Endpoint_Type at_left = make_endpoint(left, nullptr, 2 * kMessages);
  ZU_Endpoint_Type at_right = make_endpoint(right, nullptr, 2 * kMessages);
  ASSERT_EQ(ZU_Endpoint_Register(at_left, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(at_right, kLabel, nullptr), ZU_Status_SUCCESS);

  std::atomic<bool> running{true};
  auto sender = [&](ZU_Router_Type router) {
    ZU_Endpoint_Type endpoint = make_endpoint(router, nullptr, 1);
    TestMessage message(64);
    for (int i = 0; i < kMessages; ++i) {
      message.fill(kLabel, 0, pattern(20, static_cast<uint8_t>(i)));
      EXPECT_EQ(send_exclusive(endpoint, message), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
  };
  auto churn = [&](ZU_Router_Type router) {
    while (running.load()) {
      ZU_Endpoint_Type endpoint = make_endpoint(router, nullptr, 2);
      EXPECT_EQ(ZU_Endpoint_Register(endpoint, kLabel, nullptr), ZU_Status_SUCCESS);
      std::this_thread::yield();
      EXPECT_EQ(ZU_Endpoint_Delete(endpoint), ZU_Status_SUCCESS);
    }
  };
  std::thread churn_left(churn, left.get()), churn_right(churn, right.get());
  std::thread send_left(sender, left.get()), send_right(sender, right.get());
  send_left.join();
  send_right.join();
  // Each receiver gets its own side's messages locally and the other side's
  // over the medium.
  for (ZU_Endpoint_Type endpoint : {at_left, at_right}) {
    EXPECT_TRUE(eventually(
        [&] { return delivered(endpoint) >= 2u * kMessages; }));
  }
  running = false;
  churn_left.join();
  churn_right.join();
  EXPECT_EQ(delivered(at_left), 2u * kMessages);
  EXPECT_EQ(delivered(at_right), 2u * kMessages);
  EXPECT_EQ(ZU_Endpoint_Delete(at_left), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Delete(at_right), ZU_Status_SUCCESS);
}

}  // namespace
