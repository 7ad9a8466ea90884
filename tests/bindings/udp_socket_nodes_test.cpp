// Three node processes, each a router with a stack of router layer, basic
// registration and UDP socket binding on 127.0.0.1 (examples/socket_node).
// A and C list only B; B learns them from their datagrams and its gossip
// joins A and C. Every node's label reaches the other two and messages cross
// each way between every pair; C is killed with SIGKILL and A and B withdraw
// its label after the ping timeout while they keep each other; a new C on
// the same port is learned again and its messages arrive; every node stops
// cleanly with its pool back at zero.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "udp_test_support.hpp"

namespace {

using qor_test::ChildProcess;
using Clock = ChildProcess::Clock;

const std::string kNodeProgram = std::string(QOR_TEST_BINARY_DIR) + "/examples/socket_node";

struct NodeSpec {
  uint32_t node;
  uint32_t label;
  uint16_t port;
  std::vector<uint16_t> peers;
  std::vector<uint32_t> watched;
};

std::unique_ptr<ChildProcess> start(const NodeSpec &spec) {
  std::vector<std::string> arguments{kNodeProgram,
                                     "--node", std::to_string(spec.node),
                                     "--label", std::to_string(spec.label),
                                     "--port", std::to_string(spec.port),
                                     "--ping-rate", "100",
                                     "--ping-timeout", "5",
                                     "--seconds", "180"};
  for (uint16_t peer : spec.peers) {
    arguments.push_back("--peer");
    arguments.push_back("127.0.0.1:" + std::to_string(peer));
  }
  for (uint32_t label : spec.watched) {
    arguments.push_back("--watch");
    arguments.push_back(std::to_string(label));
  }
  return std::make_unique<ChildProcess>(arguments);
}

// Reads until every line is in the child's output.
::testing::AssertionResult says(ChildProcess &child, const char *name,
                                const std::vector<std::string> &lines,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  for (const std::string &line : lines)
    if (!child.read_until(line + "\n", deadline))
      return ::testing::AssertionFailure()
             << name << " never said \"" << line << "\"; it said:\n" << child.output();
  return ::testing::AssertionSuccess();
}

// The nodes started and bound their ports (status 3: a port was taken
// meanwhile, so the caller tries other ones).
bool all_ready(const std::vector<ChildProcess *> &nodes) {
  for (ChildProcess *node : nodes)
    if (!node->started() || !node->read_until("ready\n", Clock::now() + std::chrono::seconds(20)))
      return false;
  return true;
}

TEST(UdpSocketNodes, GossipJoinsThreeProcessesAKilledNodeIsWithdrawnAndARestartedOneRelearned) {
  if (access(kNodeProgram.c_str(), X_OK) != 0) GTEST_SKIP() << "node program not built";
#if QOR_OLDER_EDITION
  GTEST_SKIP() << "the older edition does not export the UDP socket binding";
#endif
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t pa = udp_test::free_port(), pb = udp_test::free_port(),
                   pc = udp_test::free_port();
    const NodeSpec spec_a{1, 10, pa, {pb}, {20, 30}};
    const NodeSpec spec_b{2, 20, pb, {}, {10, 30}};
    const NodeSpec spec_c{3, 30, pc, {pb}, {10, 20}};
    auto b = start(spec_b);
    auto a = start(spec_a);
    auto c = start(spec_c);
    if (!all_ready({a.get(), b.get(), c.get()})) continue;

    // Every label reaches both other nodes, and messages cross each way
    // between every pair, A and C included, who never listed each other.
    ASSERT_TRUE(says(*a, "A", {"peer registered 20 (1)", "peer registered 30 (1)",
                               "received from 2 (1)", "received from 3 (1)"}));
    ASSERT_TRUE(says(*b, "B", {"peer registered 10 (1)", "peer registered 30 (1)",
                               "received from 1 (1)", "received from 3 (1)"}));
    ASSERT_TRUE(says(*c, "C", {"peer registered 10 (1)", "peer registered 20 (1)",
                               "received from 1 (1)", "received from 2 (1)"}));

    // C is killed: after the ping timeout (5 pings of 100 ms) A and B
    // withdraw its label, and only its.
    const auto killed = Clock::now();
    ASSERT_TRUE(c->send_signal(SIGKILL));
    EXPECT_EQ(c->finish(Clock::now() + std::chrono::seconds(10)), 128 + SIGKILL);
    ASSERT_TRUE(says(*a, "A", {"peer withdrawn 30 (1)"}));
    ASSERT_TRUE(says(*b, "B", {"peer withdrawn 30 (1)"}));
    // Not before the peer has been silent for most of the timeout.
    EXPECT_GT(Clock::now() - killed, std::chrono::milliseconds(300));
    EXPECT_LT(Clock::now() - killed, std::chrono::seconds(15));

    // A new C on the same port is learned again by both, and its messages
    // arrive as a new run.
    c = start(spec_c);
    ASSERT_TRUE(all_ready({c.get()})) << c->output();
    ASSERT_TRUE(says(*a, "A", {"peer registered 30 (2)", "received from 3 (2)"}));
    ASSERT_TRUE(says(*b, "B", {"peer registered 30 (2)", "received from 3 (2)"}));
    ASSERT_TRUE(says(*c, "new C", {"peer registered 10 (1)", "peer registered 20 (1)",
                                   "received from 1 (1)", "received from 2 (1)"}));

    for (ChildProcess *node : {a.get(), b.get(), c.get()}) ASSERT_TRUE(node->send_signal(SIGTERM));
    const std::vector<int> statuses =
        ChildProcess::finish_all({a.get(), b.get(), c.get()}, Clock::now() + std::chrono::seconds(30));
    const char *names[] = {"A", "B", "C"};
    const ChildProcess *nodes[] = {a.get(), b.get(), c.get()};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(names[i]) + " said:\n" + nodes[i]->output());
      EXPECT_EQ(statuses[i], 0);
      EXPECT_NE(nodes[i]->output().find("stopped, buffers outstanding 0\n"), std::string::npos);
      EXPECT_EQ(nodes[i]->output().find("corrupt"), std::string::npos);
      // A and B kept each other all along.
      EXPECT_EQ(nodes[i]->output().find("peer withdrawn 10"), std::string::npos);
      EXPECT_EQ(nodes[i]->output().find("peer withdrawn 20"), std::string::npos);
    }
    return;
  }
  FAIL() << "no free ports for the three nodes";
}

}  // namespace
