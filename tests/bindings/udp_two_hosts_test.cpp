// Two hosts: each stack lives in a network namespace of its own, joined by a
// veth pair (10.213.0.1 and 10.213.0.2), with the default ports mirrored.
// Skipped where network namespaces cannot be made (no privilege, no ip).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "bindings/sockets/socket_support.hpp"
#include "udp_test_support.hpp"

namespace {

using namespace udp_test;

bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(getpid());
    host_[0] = "qor-udp-a-" + id;
    host_[1] = "qor-udp-b-" + id;
    if (!run("ip netns add " + host_[0])) GTEST_SKIP() << "network namespaces not permitted";
    made_[0] = true;
    made_[1] = run("ip netns add " + host_[1]);
    const bool linked =
        made_[1] &&
        run("ip link add qor0 netns " + host_[0] + " type veth peer name qor1 netns " + host_[1]) &&
        run("ip -n " + host_[0] + " addr add 10.213.0.1/24 dev qor0") &&
        run("ip -n " + host_[1] + " addr add 10.213.0.2/24 dev qor1") &&
        run("ip -n " + host_[0] + " link set qor0 up") &&
        run("ip -n " + host_[1] + " link set qor1 up");
    if (!linked) GTEST_SKIP() << "no veth pair between network namespaces";
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i)
      if (made_[i]) run("ip netns del " + host_[i]);
  }

  // Runs `action` on a thread that lives in host i's network namespace:
  // sockets it makes belong to that host.
  bool on_host(int i, const std::function<void()> &action) {
    bool entered = false;
    std::thread thread([&] {
      const int fd = open(("/run/netns/" + host_[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) action();
    });
    thread.join();
    return entered;
  }

  std::string host_[2];
  bool made_[2] = {false, false};
};

Configuration host_configuration(int side) {
  // The compiled-in defaults: 32010/32020 on one side, 32011/32021 on the
  // other, each sending to the other's receive port.
  Configuration c;
  c.mtu = 1472;
  c.endpoints.local_address = side == 0 ? "10.213.0.1" : "10.213.0.2";
  c.endpoints.remote_address = side == 0 ? "10.213.0.2" : "10.213.0.1";
  c.endpoints.local_send = side == 0 ? 32010 : 32011;
  c.endpoints.local_receive = side == 0 ? 32020 : 32021;
  c.endpoints.remote_send = side == 0 ? 32011 : 32010;
  c.endpoints.remote_receive = side == 0 ? 32021 : 32020;
  return c;
}

TEST_F(TwoHosts, FramesCrossAVethPairBothWays) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    std::unique_ptr<Stack> stacks[2];
    for (int side = 0; side < 2; ++side) {
      ZU_Status enabled = 99;
      ASSERT_TRUE(on_host(side, [&] {
        stacks[side] = std::make_unique<Stack>(kind, host_configuration(side));
        enabled = stacks[side]->enable();
      }));
      ASSERT_EQ(enabled, ZU_Status_SUCCESS);
    }
    // The first frames may meet a link that is still coming up: probe until
    // one gets through each way.
    for (int side = 0; side < 2; ++side) {
      Stack &from = *stacks[side];
      Stack &to = *stacks[1 - side];
      ASSERT_TRUE(eventually(
          [&] {
            EXPECT_EQ(from.send({0xEE}), ZU_Status_SUCCESS);
            return to.recorder().wait_for(1, std::chrono::milliseconds(100));
          },
          std::chrono::seconds(20)));
    }
    // The frames after the probes (a late probe may still come in between).
    auto frames_at = [&](int side) {
      std::vector<std::vector<uint8_t>> frames;
      for (const auto &recorded : stacks[side]->recorder().frames()) {
        std::vector<uint8_t> frame = stacks[side]->frame_of(recorded);
        if (frame != std::vector<uint8_t>{0xEE}) frames.push_back(std::move(frame));
      }
      return frames;
    };
    // UDP has no flow control: a sender that ran ahead of a busy receiver
    // would overflow its socket buffer. At most kWindow frames are in flight.
    constexpr int kFrames = 300;
    constexpr size_t kWindow = 32;
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(stacks[0]->send(pattern(1 + i * 4, static_cast<uint8_t>(i))), ZU_Status_SUCCESS);
      ASSERT_EQ(stacks[1]->send(pattern(1200 - i, static_cast<uint8_t>(i + 1))),
                ZU_Status_SUCCESS);
      const size_t sent = static_cast<size_t>(i) + 1;
      if (sent % kWindow == 0) {
        ASSERT_TRUE(eventually([&] { return frames_at(1).size() >= sent; }));
        ASSERT_TRUE(eventually([&] { return frames_at(0).size() >= sent; }));
      }
    }
    ASSERT_TRUE(eventually([&] { return frames_at(1).size() >= kFrames; }));
    ASSERT_TRUE(eventually([&] { return frames_at(0).size() >= kFrames; }));
    const auto at_b = frames_at(1);
    const auto at_a = frames_at(0);
    ASSERT_EQ(at_b.size(), size_t{kFrames});
    ASSERT_EQ(at_a.size(), size_t{kFrames});
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(at_b[i], pattern(1 + i * 4, static_cast<uint8_t>(i)));
      EXPECT_EQ(at_a[i], pattern(1200 - i, static_cast<uint8_t>(i + 1)));
    }
  }
}

TEST_F(TwoHosts, EachHostSeesItsOwnAddressAsLocal) {
  for (int side = 0; side < 2; ++side) {
    uint32_t own = 0, other = 0;
    ASSERT_TRUE(on_host(side, [&] {
      qor_internal::socket_support_start();
      own = qor_internal::socket_support_is_local_address(
          ipv4(side == 0 ? "10.213.0.1" : "10.213.0.2", 0).sin_addr.s_addr);
      other = qor_internal::socket_support_is_local_address(
          ipv4(side == 0 ? "10.213.0.2" : "10.213.0.1", 0).sin_addr.s_addr);
      qor_internal::socket_support_stop();
    }));
    EXPECT_EQ(own, 1u) << "host " << side;
    EXPECT_EQ(other, 0u) << "host " << side;
  }
}

}  // namespace
