// Two processes, each a node program with a udp stack (router layer, simple
// registration, decoupling, UDP binding) on 127.0.0.1 with mirrored ports:
// each registers a label, sees the other's registration arrive, and 10 000
// labeled messages cross each way, none lost, duplicated or corrupted; and
// the same over the fragmenting stack (a fragmentation layer above the
// binding) with messages of up to 60 KiB.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "udp_test_support.hpp"

namespace {

using namespace udp_test;
using qor_test::ChildProcess;

const std::string kNodeProgram = std::string(QOR_TEST_BINARY_DIR) + "/examples/udp_node";

// Runs the two nodes with mirrored ports and the given further arguments, and
// checks that each took all `count` messages of the other once and intact.
void run_two_nodes(uint32_t count, const std::vector<std::string> &extra) {
  if (access(kNodeProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "node program not built";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t ports[4] = {free_port(), free_port(), free_port(), free_port()};
    auto node = [&](int side) {
      const int other = 1 - side;
      std::vector<std::string> arguments{
          kNodeProgram,
          "--node", std::to_string(side + 1),
          "--send-label", side == 0 ? "4097" : "4098",
          "--receive-label", side == 0 ? "4098" : "4097",
          "--local-send", std::to_string(ports[side * 2]),
          "--local-receive", std::to_string(ports[side * 2 + 1]),
          "--remote-send", std::to_string(ports[other * 2]),
          "--remote-receive", std::to_string(ports[other * 2 + 1]),
          "--count", std::to_string(count)};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      return arguments;
    };
    ChildProcess first(node(0));
    ChildProcess second(node(1));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    const std::vector<int> statuses = ChildProcess::finish_all(
        {&first, &second}, ChildProcess::Clock::now() + std::chrono::seconds(200));
    const ChildProcess *children[2] = {&first, &second};
    if (statuses[0] == -1 || statuses[1] == -1) ADD_FAILURE() << "the nodes did not finish in time";
    // Exit status 3: a port was taken meanwhile; try other ports.
    if (statuses[0] == 3 || statuses[1] == 3) continue;
    const std::string all = std::to_string(count);
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE("node " + std::to_string(side + 1) + " said:\n" + children[side]->output());
      const std::string own = side == 0 ? "4098" : "4097";
      const std::string peer = side == 0 ? "4097" : "4098";
      const std::string &text = children[side]->output();
      EXPECT_NE(text.find("registered " + own + "\n"), std::string::npos);
      EXPECT_NE(text.find("peer registered " + peer + "\n"), std::string::npos);
      EXPECT_NE(text.find("received " + all + " of " + all + ", duplicates 0, corrupt 0\n"),
                std::string::npos);
      EXPECT_EQ(statuses[side], 0);
    }
    return;
  }
  FAIL() << "no free ports for the two nodes";
}

TEST(UdpNodes, LabeledMessagesCrossBetweenTwoProcessesNoneLostDuplicatedOrCorrupted) {
  run_two_nodes(10000, {});
}

// The fragmenting stack: messages of up to 60 KiB cut into 1472-byte
// datagrams, a window of one message each way.
TEST(UdpNodes, MessagesOfUpTo60KiBCrossAFragmentingStackNoneLostDuplicatedOrCorrupted) {
  run_two_nodes(400, {"--fragment", "1", "--largest", "61440", "--window", "1"});
}

}  // namespace
