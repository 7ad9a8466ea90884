// Many senders per connection while other connections come and go: every
// frame arrives whole and once, none interleaves with another, and every
// buffer returns (run under the thread sanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tcp_test_support.hpp"

namespace {

using namespace tcp_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A payload that tells its sender, its number and, through its filling,
// whether it arrived whole.
Bytes payload(uint32_t sender, uint32_t number) {
  Bytes data(16 + (number * 37 + sender * 101) % 900);
  std::memcpy(data.data(), &sender, 4);
  std::memcpy(data.data() + 4, &number, 4);
  for (size_t i = 8; i < data.size(); ++i) data[i] = static_cast<uint8_t>(sender * 31 + number + i);
  return data;
}
bool whole(const Bytes &data, uint32_t *sender, uint32_t *number) {
  if (data.size() < 16) return false;
  std::memcpy(sender, data.data(), 4);
  std::memcpy(number, data.data() + 4, 4);
  return data == payload(*sender, *number);
}

TEST(TcpStress, ManySendersPerConnectionWhileConnectionsComeAndGo) {
  Settings settings;
  settings.capacity = 16;
  settings.pools = {{400, 1024}, {64, 256}, {64, 8}};
  auto all = nodes(2, settings);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_TRUE(meshed(all));
  Node &server = *all[0];
  Node &client = *all[1];
  const uint32_t to_client = server.index_of(client.port());

  constexpr uint32_t kSenders = 6;
  constexpr uint32_t kEach = 2000;
  std::atomic<bool> churning{true};
  std::atomic<uint32_t> broken_frames{0};
  std::atomic<uint32_t> churned{0};

  // Members that come, read what they get for a moment, check it and go.
  std::thread churn([&] {
    uint16_t port = 43000;
    while (churning.load()) {
      Peer peer(server.port());
      if (!peer.ok()) continue;
      peer.join(port++);
      const auto until = std::chrono::steady_clock::now() + milliseconds(30);
      while (std::chrono::steady_clock::now() < until) {
        const Bytes f = peer.next_frame(milliseconds(20));
        if (f.size() < 8) break;
        // A frame cut short by this member's own time limit says nothing.
        const uint32_t size = f[4] | (f[5] << 8) | (f[6] << 16) | (uint32_t{f[7]} << 24);
        if (f.size() != static_cast<uint64_t>(f[2] | (f[3] << 8)) + size) break;
        if (f[0] != ROUTER_LABELED_MESSAGE) continue;
        uint32_t sender = 0, number = 0;
        if (!whole(Bytes(f.begin() + 8, f.end()), &sender, &number)) ++broken_frames;
      }
      churned.fetch_add(1);
    }
  });
  std::vector<std::thread> senders;
  std::atomic<uint32_t> refused{0};
  for (uint32_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint32_t n = 0; n < kEach; ++n) {
        // Half the senders broadcast (to the client and whoever churns),
        // half send to the client alone.
        const uint32_t media = s % 2 == 0 ? to_client : ZU_ROUTER_MEDIA_ADDRESS_ALL;
        ZU_Status sent = ZU_Status_NO_MEMORY;
        while (sent == ZU_Status_NO_MEMORY) {
          sent = server.send(payload(s, n), media);
          if (sent == ZU_Status_NO_MEMORY) std::this_thread::yield();
        }
        // A broadcast fails when a churning member left mid-frame; the
        // client still got it.
        if (sent != ZU_Status_SUCCESS) refused.fetch_add(1);
        if (s % 2 == 0) {
          ASSERT_EQ(sent, ZU_Status_SUCCESS);
        }
      }
    });
  }
  for (auto &t : senders) t.join();
  ASSERT_TRUE(eventually(
      [&] { return client.frames_of(ROUTER_LABELED_MESSAGE).size() >= kSenders * kEach; },
      seconds(120)));
  churning.store(false);
  churn.join();
  EXPECT_GT(churned.load(), 0u);
  EXPECT_EQ(broken_frames.load(), 0u);

  std::map<uint32_t, uint32_t> next;  // sender -> next number
  const auto got = client.frames_of(ROUTER_LABELED_MESSAGE);
  EXPECT_EQ(got.size(), size_t{kSenders} * kEach);
  for (const auto &f : got) {
    uint32_t sender = 0, number = 0;
    ASSERT_TRUE(whole(f.data, &sender, &number));
    ASSERT_LT(sender, kSenders);
    // One connection keeps each sender's order: nothing lost or doubled.
    ASSERT_EQ(number, next[sender]) << "sender " << sender;
    ++next[sender];
  }
  ASSERT_TRUE(eventually([&] { return server.has_peers(1); }));
  for (auto &n : all) EXPECT_TRUE(n->settles());
}

}  // namespace
