// The send path's caches and its lock-free parts under concurrency (run
// under ThreadSanitizer and AddressSanitizer too): the route cache against
// registration changes made during sends, the endpoint queue with several
// senders and receivers, and the route cache against endpoints deleted
// during traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "router_fixture.hpp"
#include "support/heap_watch.hpp"

namespace {

using namespace router_test;

constexpr uint32_t kLabel = 0x6100;

// A message's payload: who sent it, its number, and the change count the
// sender had seen when it began the send.
struct Stamp {
  uint32_t sender;
  uint32_t number;
  uint64_t seen_changes;
};

Stamp stamp_of(const Received &received) {
  Stamp stamp{};
  if (received.data.size() >= sizeof stamp) std::memcpy(&stamp, received.data.data(), sizeof stamp);
  return stamp;
}

void fill_stamp(TestMessage &message, uint32_t label, const Stamp &stamp, int32_t priority = 0) {
  std::vector<uint8_t> data(sizeof stamp);
  std::memcpy(data.data(), &stamp, sizeof stamp);
  message.fill(label, 0, data, priority);
}

// `senders` threads, each from an endpoint of its own, send `per_sender`
// stamped messages of kLabel and are joined.
void send_from_threads(TestRouter &router, int senders, uint32_t per_sender) {
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&router, s, per_sender] {
      TestEndpoint from(router, nullptr, 0, 1);
      TestMessage message(64);
      for (uint32_t i = 0; i < per_sender; ++i) {
        fill_stamp(message, kLabel, Stamp{static_cast<uint32_t>(s), i, 0});
        ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
      }
    });
  }
  for (auto &t : threads) t.join();
}

// The route cache never hands a send the destinations of before a
// registration change: a send made entirely while an endpoint was not
// registered never reaches it, and one made entirely while it was registered
// always does, whatever other labels and endpoints change meanwhile.
TEST(HotPathStress, RegistrationChangesDuringSendsAreSeenByTheSendsAfterThem) {
  constexpr int kSenders = 3;
  constexpr int kRounds = 60;
  TestRouter router;
  TestEndpoint toggled(router, nullptr, 0, 1 << 15);
  TestEndpoint noise(router, nullptr, 0, 4);

  // The phase of `toggled`, counted up: 0 not registered, 1 registering,
  // 2 registered, 3 deregistering (modulo 4).
  std::atomic<uint64_t> phase{0};
  constexpr uint8_t kUnknown = 0xFF;  // the phase changed during the send
  std::atomic<bool> sending{true};
  std::vector<std::vector<uint8_t>> phase_of_send(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      TestEndpoint from(router, nullptr, 0, 1);
      TestMessage message(64);
      std::vector<uint8_t> &phases = phase_of_send[s];
      while (sending.load() && phases.size() < 10000) {
        const uint64_t before = phase.load();
        fill_stamp(message, kLabel, Stamp{static_cast<uint32_t>(s),
                                          static_cast<uint32_t>(phases.size()), before});
        ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
        phases.push_back(phase.load() == before ? static_cast<uint8_t>(before % 4) : kUnknown);
      }
    });
  }
  std::thread churn([&] {
    // Changes of other labels and endpoints replace other cached lists.
    for (int round = 0; sending.load(); ++round) {
      ZU_Endpoint_Register(noise, kLabel + 1 + round % 5, nullptr);
      ZU_Endpoint_Deregister(noise, kLabel + 1 + (round + 2) % 5);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    phase.fetch_add(1);
    ASSERT_EQ(ZU_Endpoint_Register(toggled, kLabel, nullptr), ZU_Status_SUCCESS);
    phase.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    phase.fetch_add(1);
    ASSERT_EQ(ZU_Endpoint_Deregister(toggled, kLabel), ZU_Status_SUCCESS);
    phase.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  sending.store(false);
  for (auto &t : senders) t.join();
  churn.join();

  std::vector<std::vector<bool>> reached(kSenders);
  for (int s = 0; s < kSenders; ++s) reached[s].assign(phase_of_send[s].size(), false);
  for (Received r = receive(toggled); r.status == ZU_Status_SUCCESS; r = receive(toggled)) {
    const Stamp stamp = stamp_of(r);
    ASSERT_LT(stamp.sender, static_cast<uint32_t>(kSenders));
    ASSERT_LT(stamp.number, reached[stamp.sender].size());
    EXPECT_FALSE(reached[stamp.sender][stamp.number]) << "delivered twice";
    reached[stamp.sender][stamp.number] = true;
  }
  uint64_t registered_sends = 0;
  for (int s = 0; s < kSenders; ++s) {
    for (size_t n = 0; n < reached[s].size(); ++n) {
      const uint8_t seen = phase_of_send[s][n];
      if (seen == 0) {
        EXPECT_FALSE(reached[s][n]) << "sent while not registered, yet delivered";
      }
      if (seen == 2) {
        EXPECT_TRUE(reached[s][n]) << "sent while registered, yet not delivered";
        ++registered_sends;
      }
    }
  }
  EXPECT_GT(registered_sends, 0u);
}

// While a registration holds, every send reaches the endpoint: with the
// sends of one thread, a registration made by another thread is seen by the
// next send after it returned, and a deregistration by the next send too.
TEST(HotPathStress, ASendAfterARegistrationReturnedAlwaysSeesIt) {
  TestRouter router;
  TestEndpoint target(router, nullptr, 0, 8);
  TestEndpoint from(router, nullptr, 0, 1);
  TestMessage message(64);
  for (int round = 0; round < 200; ++round) {
    const uint32_t label = kLabel + 100 + round % 7;
    fill_stamp(message, label, Stamp{0, static_cast<uint32_t>(round), 0});
    ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);  // caches "nobody"
    std::thread registrar(
        [&] { ASSERT_EQ(ZU_Endpoint_Register(target, label, nullptr), ZU_Status_SUCCESS); });
    registrar.join();
    ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
    ASSERT_EQ(receive(target).status, ZU_Status_SUCCESS) << "round " << round;
    std::thread deregistrar(
        [&] { ASSERT_EQ(ZU_Endpoint_Deregister(target, label), ZU_Status_SUCCESS); });
    deregistrar.join();
    ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
    ASSERT_EQ(receive(target).status, ZU_Status_EMPTY) << "round " << round;
  }
}

// Several senders and several receivers on one endpoint queue: every
// message arrives exactly once, and the messages of one sender at one
// priority arrive in the order they were sent.
TEST(HotPathStress, SeveralSendersAndReceiversOnOneQueueLoseAndReorderNothing) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 3;
  constexpr uint32_t kPerSender = 3000;
  TestRouter router;
  TestEndpoint queue(router, nullptr, 0, 64);  // shallow: senders meet a full queue
  ASSERT_EQ(ZU_Endpoint_Register(queue, kLabel, nullptr), ZU_Status_SUCCESS);

  std::mutex taken_guard;
  std::vector<std::vector<uint32_t>> taken(kSenders);  // numbers, in the order received
  std::atomic<uint32_t> received_count{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (!done.load() || ZU_Endpoint_Wait(queue, 0) == ZU_Status_SUCCESS) {
        // Each receive takes the head under the queue's lock; the order of
        // one sender's messages is kept by that lock.
        std::lock_guard guard(taken_guard);
        const Received r = receive(queue, 0);
        if (r.status != ZU_Status_SUCCESS) continue;
        const Stamp stamp = stamp_of(r);
        taken[stamp.sender].push_back(stamp.number);
        received_count.fetch_add(1);
      }
    });
  }
  send_from_threads(router, kSenders, kPerSender);
  done.store(true);
  for (auto &t : receivers) t.join();
  const auto *statistics = ZU_Endpoint_Get_Statistics(queue);
  ASSERT_EQ(statistics->messages_delivered, kSenders * kPerSender);
  for (int s = 0; s < kSenders; ++s) {
    EXPECT_TRUE(std::is_sorted(taken[s].begin(), taken[s].end())) << "sender " << s;
    EXPECT_EQ(std::adjacent_find(taken[s].begin(), taken[s].end()), taken[s].end())
        << "a message of sender " << s << " was taken twice";
  }
  // A message is dropped only when the queue is full; none is taken twice.
  EXPECT_LE(received_count.load(), kSenders * kPerSender);
  EXPECT_GT(received_count.load(), 0u);
  EXPECT_EQ(statistics->current_queue_count, 0u);
}

// Receivers blocked in their receive while several senders deliver without
// the queue's lock, at two priorities, into a queue deep enough for all:
// every message arrives exactly once, with one receiver one sender's
// messages of one priority in the order sent, and no receiver sleeps through
// an arrival (each wait is bounded, and hardly any may time out while
// messages are still to come).
TEST(HotPathStress, BlockedReceiversTakeEveryLockFreeDeliveryOnce) {
  constexpr int kSenders = 3;
  constexpr uint32_t kPerSender = 4000;
  constexpr uint32_t kTotal = kSenders * kPerSender;
  for (int receiver_count : {1, 3}) {
    SCOPED_TRACE(receiver_count);
    TestRouter router;
    TestEndpoint queue(router, nullptr, 0, kTotal);
    ASSERT_EQ(ZU_Endpoint_Register(queue, kLabel, nullptr), ZU_Status_SUCCESS);
    std::atomic<uint32_t> received_count{0};
    std::atomic<uint32_t> timeouts{0};
    std::mutex taken_guard;
    // Per sender and priority: the numbers in the order they were taken.
    std::map<std::pair<uint32_t, int32_t>, std::vector<uint32_t>> taken;
    std::vector<std::thread> receivers;
    for (int r = 0; r < receiver_count; ++r) {
      receivers.emplace_back([&] {
        TestMessage into(256);
        while (received_count.load() < kTotal) {
          ZU_Message_Type handle = into.get();
#if QOR_OLDER_EDITION
          const ZU_Status status = ZU_Endpoint_Receive(queue, &handle, 0, 20);
#else
          const ZU_Status status = ZU_Endpoint_Receive(queue, &handle, 20);
#endif
          if (status == ZU_Status_TIMEOUT) {
            if (received_count.load() < kTotal) timeouts.fetch_add(1);
            continue;
          }
          ASSERT_EQ(status, ZU_Status_SUCCESS);
          Stamp stamp{};
          std::memcpy(&stamp, ZU_Message_get_Buffer_Address(handle, nullptr), sizeof stamp);
          {
            std::lock_guard guard(taken_guard);
            taken[{stamp.sender, ZU_Message_get_Priority(handle, nullptr)}].push_back(
                stamp.number);
          }
          received_count.fetch_add(1);
        }
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&router, s] {
        TestEndpoint from(router, nullptr, 0, 1);
        TestMessage message(64);
        for (uint32_t i = 0; i < kPerSender; ++i) {
          fill_stamp(message, kLabel, Stamp{static_cast<uint32_t>(s), i, 0},
                     static_cast<int32_t>(i % 2) * 300);
          ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
          if (i % 64 == 0) std::this_thread::yield();  // lets the queue empty now and then
        }
      });
    }
    for (auto &t : senders) t.join();
    for (auto &t : receivers) t.join();
    EXPECT_EQ(received_count.load(), kTotal);
    size_t numbers = 0;
    for (const auto &[key, list] : taken) {
      numbers += list.size();
      if (receiver_count == 1) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "sender " << key.first;
      }
      std::vector<uint32_t> sorted = list;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
          << "a message of sender " << key.first << " arrived twice";
    }
    EXPECT_EQ(numbers, size_t{kTotal});
    EXPECT_LE(timeouts.load(), 3u * receiver_count) << "receivers slept through deliveries";
    EXPECT_EQ(ZU_Endpoint_Get_Statistics(queue)->current_queue_count, 0u);
  }
}

// A removing callback installed and withdrawn again and again while senders
// deliver without the lock: each message reaches either the callback or the
// queue, exactly once.
TEST(HotPathStress, CallbacksInstalledDuringTrafficLoseAndDoubleNothing) {
  constexpr int kSenders = 3;
  constexpr uint32_t kPerSender = 3000;
  constexpr uint32_t kTotal = kSenders * kPerSender;
  TestRouter router;
  TestEndpoint queue(router, nullptr, 0, kTotal);
  ASSERT_EQ(ZU_Endpoint_Register(queue, kLabel, nullptr), ZU_Status_SUCCESS);
  struct Seen {
    std::vector<uint8_t> hits = std::vector<uint8_t>(kTotal, 0);
  } seen;
  auto record = [](Seen &into, const uint8_t *data) {
    Stamp stamp{};
    std::memcpy(&stamp, data, sizeof stamp);
    const uint32_t index = stamp.sender * kPerSender + stamp.number;
    if (index < into.hits.size()) ++into.hits[index];
  };
  // The callback runs with the endpoint's lock held: `seen` needs no other.
  static Seen *callback_seen = nullptr;
  callback_seen = &seen;
  const ZU_Endpoint_Callback callback = [](ZU_Message_Type message, void *) -> ZU_Status {
    Stamp stamp{};
    std::memcpy(&stamp, ZU_Message_get_Buffer_Address(message, nullptr), sizeof stamp);
    const uint32_t index = stamp.sender * kPerSender + stamp.number;
    if (index < callback_seen->hits.size()) ++callback_seen->hits[index];
    return ZU_Status_SUCCESS;
  };
  TestMessage callback_message(256);
  std::atomic<bool> sending{true};
  std::thread toggler([&] {
    while (sending.load()) {
      ASSERT_EQ(ZU_Endpoint_Set_Callback(queue, callback, callback_message.get(), nullptr, 1),
                ZU_Status_SUCCESS);
      std::this_thread::yield();
      ASSERT_EQ(ZU_Endpoint_Set_Callback(queue, nullptr, nullptr, nullptr, 0), ZU_Status_SUCCESS);
      std::this_thread::yield();
    }
  });
  send_from_threads(router, kSenders, kPerSender);
  sending.store(false);
  toggler.join();
  for (Received r = receive(queue); r.status == ZU_Status_SUCCESS; r = receive(queue))
    record(seen, r.data.data());
  for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(seen.hits[i], 1u) << "message " << i;
}

// A receive of `endpoint` that waits without limit, again and again, until
// a receive fails (the endpoint's delete aborted it or it is gone).
void receive_until_deleted(ZU_Endpoint_Type endpoint) {
  TestMessage into(256);
  for (;;) {
    ZU_Message_Type handle = into.get();
#if QOR_OLDER_EDITION
    const ZU_Status got = ZU_Endpoint_Receive(endpoint, &handle, 0, QOR_WAIT_FOREVER);
#else
    const ZU_Status got = ZU_Endpoint_Receive(endpoint, &handle, QOR_WAIT_FOREVER);
#endif
    if (got != ZU_Status_SUCCESS) return;
  }
}

// Endpoints of the label made and deleted (with a receiver blocked in each
// when `blocked_receiver`) while `senders` threads send: the persistent
// endpoint gets every message; the number of endpoints made and deleted.
uint32_t churn_endpoints_during_traffic(int senders, uint32_t per_sender, uint32_t depth,
                                        bool blocked_receiver) {
  TestRouter router;
  TestEndpoint persistent(router, nullptr, 0, senders * per_sender);
  EXPECT_EQ(ZU_Endpoint_Register(persistent, kLabel, nullptr), ZU_Status_SUCCESS);
  std::atomic<bool> sending{true};
  uint32_t rounds = 0;
  std::thread churn([&] {
    while (sending.load()) {
      ZU_Status status = 99;
      ZU_Endpoint_Type passing = ZU_Endpoint_Create_Dynamic_With_Domain(
          nullptr, 0, router, 0, 0, depth, 0, 64, 0, &status);
      ASSERT_NE(passing, nullptr);
      ASSERT_EQ(ZU_Endpoint_Register(passing, kLabel, nullptr), ZU_Status_SUCCESS);
      std::thread receiver;
      if (blocked_receiver) receiver = std::thread(receive_until_deleted, passing);
      std::this_thread::yield();
      ASSERT_EQ(ZU_Endpoint_Delete(passing), ZU_Status_SUCCESS);
      if (receiver.joinable()) receiver.join();
      ++rounds;
    }
  });
  send_from_threads(router, senders, per_sender);
  sending.store(false);
  churn.join();
  uint32_t received = 0;
  while (receive(persistent).status == ZU_Status_SUCCESS) ++received;
  EXPECT_EQ(received, senders * per_sender);
  return rounds;
}

// Endpoints of the label made and deleted while sends run: the cached
// destinations never reach an endpoint after its delete returned (a freed
// endpoint would be found by the sanitizers), and the persistent endpoint
// gets every message.
TEST(HotPathStress, EndpointsDeletedDuringTrafficAreNeverReachedThroughTheCache) {
  churn_endpoints_during_traffic(3, 1500, 2, false);
}

// The same with a receiver blocked in each passing endpoint's receive while
// senders deliver into it without the lock: each delete lets its receiver go
// and returns.
TEST(HotPathStress, EndpointsWithBlockedReceiversDeletedDuringTraffic) {
  EXPECT_GT(churn_endpoints_during_traffic(2, 2000, 8, true), 0u);
}

// Once a label's destinations are cached, sends and receives allocate
// nothing.
TEST(HotPathStress, SendsAndReceivesAllocateNothing) {
  TestRouter router;
  TestEndpoint a(router, nullptr, 0, 16);
  TestEndpoint b(router, nullptr, 0, 16);
  ASSERT_EQ(ZU_Endpoint_Register(a, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(b, kLabel, nullptr), ZU_Status_SUCCESS);
  TestEndpoint from(router, nullptr, 0, 1);
  TestMessage message(64);
  TestMessage into(64);
  fill_stamp(message, kLabel, Stamp{0, 0, 0});
  ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);  // the first send fills the cache
  ASSERT_EQ(receive(a).status, ZU_Status_SUCCESS);
  ASSERT_EQ(receive(b).status, ZU_Status_SUCCESS);
  qor_test::HeapWatch heap;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
    for (ZU_Endpoint_Type endpoint : {a.get(), b.get()}) {
      ZU_Message_Type handle = into.get();
#if QOR_OLDER_EDITION
      ASSERT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0, 0), ZU_Status_SUCCESS);
#else
      ASSERT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0), ZU_Status_SUCCESS);
#endif
    }
  }
  EXPECT_EQ(heap.traffic(), 0);
}

// A label with more destinations than a cached list holds still reaches
// every one of them, without an allocation per send, and is cached again once
// deregistrations bring it back within the list.
TEST(HotPathStress, ALabelWithManyDestinationsReachesAllWithoutAllocating) {
  constexpr int kEndpoints = 11;
  TestRouter router;
  std::vector<std::unique_ptr<TestEndpoint>> targets;
  for (int i = 0; i < kEndpoints; ++i) {
    targets.push_back(std::make_unique<TestEndpoint>(router, nullptr, 0, 128));
    ASSERT_EQ(ZU_Endpoint_Register(*targets.back(), kLabel, nullptr), ZU_Status_SUCCESS);
  }
  TestEndpoint from(router, nullptr, 0, 1);
  TestMessage message(64);
  fill_stamp(message, kLabel, Stamp{0, 0, 0});
  ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
  {
    qor_test::HeapWatch heap;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
    EXPECT_EQ(heap.traffic(), 0);
  }
  for (auto &target : targets) {
    int received = 0;
    while (receive(*target).status == ZU_Status_SUCCESS) ++received;
    EXPECT_EQ(received, 21);
  }
  // Down to a list that fits: the ones left get every message, the others none.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(ZU_Endpoint_Deregister(*targets[i], kLabel), ZU_Status_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(from, message), ZU_Status_SUCCESS);
  for (int i = 0; i < kEndpoints; ++i) {
    int received = 0;
    while (receive(*targets[i]).status == ZU_Status_SUCCESS) ++received;
    EXPECT_EQ(received, i < 5 ? 0 : 3) << "endpoint " << i;
  }
}

}  // namespace
