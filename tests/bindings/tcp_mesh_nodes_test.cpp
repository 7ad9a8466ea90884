// Three processes of the TCP mesh example (examples/tcp_mesh_node.c), one
// per sample configuration file moved to a fresh port range: they form a
// mesh through the discovery server and exchange 10 000 labeled messages
// each way between every pair, none lost, doubled, corrupt or out of order.
// A member killed outright is noticed by the others and rejoins when it is
// started again; one stopped for a while loses its connections and rejoins
// when it runs again. Every member ends cleanly at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "tcp_test_support.hpp"

namespace {

using qor_test::ChildProcess;
using Clock = ChildProcess::Clock;

// Generous: the exchange takes about a second unsanitized.
constexpr auto kPhaseLimit = std::chrono::seconds(60);

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Members {
 public:
  Members() {
    char pattern[] = "/tmp/qor_tcp_mesh_XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    directory_ = made != nullptr ? made : "/tmp";
    quit_file_ = directory_ + "/quit";
    const uint16_t first = tcp_test::free_range(8);
    EXPECT_NE(first, 0);
    for (int i = 0; i < 3; ++i) {
      std::string text = read_file(std::string(QOR_TEST_SOURCE_DIR) + "/examples/tcp_node_" +
                                   std::to_string(i) + ".cfg");
      EXPECT_FALSE(text.empty());
      text = std::regex_replace(text, std::regex("9990"), std::to_string(first));
      text = std::regex_replace(text, std::regex("/tmp/tcp_mesh_quit"), quit_file_);
      files_.push_back(directory_ + "/tcp_node_" + std::to_string(i) + ".cfg");
      std::ofstream(files_.back()) << text;
    }
  }
  ~Members() {
    for (const auto &f : files_) std::remove(f.c_str());
    std::remove(quit_file_.c_str());
    rmdir(directory_.c_str());
  }

  std::unique_ptr<ChildProcess> start(int i) {
    const std::string binary = std::string(QOR_TEST_BINARY_DIR) + "/examples/tcp_mesh_node";
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{binary, files_[i]});
    EXPECT_TRUE(child->started());
    return child;
  }
  void quit() { std::ofstream(quit_file_) << "quit\n"; }

 private:
  std::string directory_;
  std::string quit_file_;
  std::vector<std::string> files_;
};

pid_t pid_of(ChildProcess &child, int i) {
  const std::string key = "node_" + std::to_string(i) + ": pid ";
  if (!child.read_until(key, Clock::now() + kPhaseLimit)) return -1;
  const std::string &out = child.output();
  return static_cast<pid_t>(std::stoi(out.substr(out.find(key) + key.size())));
}

// Waits for a line of member i's output.
::testing::AssertionResult says(ChildProcess &child, int i, const std::string &text) {
  const std::string line = "node_" + std::to_string(i) + ": " + text;
  if (child.read_until(line, Clock::now() + kPhaseLimit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << line << "\" in:\n" << child.output();
}

std::string received_line(int from, int round) {
  return "from node " + std::to_string(from) + " (" + std::to_string(round) +
         ") received 10000 of 10000, duplicates 0, out of order 0";
}

TEST(TcpMeshNodes, ThreeMembersMeshExchangeAndRejoinAfterKillAndStop) {
  Members members;
  std::vector<std::unique_ptr<ChildProcess>> node(3);
  node[0] = members.start(0);
  ASSERT_TRUE(says(*node[0], 0, "up"));  // it holds the server port first
  node[1] = members.start(1);
  node[2] = members.start(2);
  for (int i = 0; i < 3; ++i) {
    const bool all = says(*node[i], i, "all received (1)");
    if (!all) {
      for (auto &n : node) n->read_until("never", Clock::now() + std::chrono::seconds(1));
    }
    ASSERT_TRUE(all) << node[0]->output() << node[1]->output() << node[2]->output();
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      ASSERT_TRUE(says(*node[i], i, received_line(j, 1)));
    }
  }

  // Killed outright: the others see it go; started again, it rejoins and
  // everything is exchanged with it afresh.
  const pid_t killed = pid_of(*node[2], 2);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_EQ(node[2]->finish(Clock::now() + kPhaseLimit), 128 + SIGKILL);
  ASSERT_TRUE(says(*node[0], 0, "lost node 2 (1)"));
  ASSERT_TRUE(says(*node[1], 1, "lost node 2 (1)"));
  node[2] = members.start(2);
  ASSERT_TRUE(says(*node[2], 2, "all received (1)"));
  for (int i : {0, 1}) {
    ASSERT_TRUE(says(*node[i], i, "joined node 2 (2)"));
    ASSERT_TRUE(says(*node[i], i, received_line(2, 2)));
  }

  // Stopped: the others close its silent connections; running again, it
  // finds its connections gone, reaches the server again and rejoins.
  const pid_t stopped = pid_of(*node[1], 1);
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  ASSERT_TRUE(says(*node[0], 0, "lost node 1 (1)"));
  ASSERT_TRUE(says(*node[2], 2, "lost node 1 (1)"));
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  for (int i : {0, 2}) {
    ASSERT_TRUE(says(*node[i], i, "joined node 1 (2)"));
    ASSERT_TRUE(says(*node[i], i, received_line(1, 2)));
  }
  ASSERT_TRUE(says(*node[1], 1, "all received (2)"));

  members.quit();
  const std::vector<int> statuses =
      ChildProcess::finish_all({node[0].get(), node[1].get(), node[2].get()},
                               Clock::now() + kPhaseLimit);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i], 0) << node[i]->output();
    EXPECT_NE(node[i]->output().find("node_" + std::to_string(i) + ": finished"), std::string::npos)
        << node[i]->output();
  }
}

}  // namespace
