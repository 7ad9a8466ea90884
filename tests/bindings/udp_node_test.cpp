// Two processes, each a node program with a udp stack (router layer, simple
// registration, decoupling, UDP binding) on 127.0.0.1 with mirrored ports:
// each registers a label, sees the other's registration arrive, and 10 000
// labeled messages cross each way, none lost, duplicated or corrupted; and
// the same over the fragmenting stack (a fragmentation layer above the
// binding) with messages of up to 60 KiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "udp_test_support.hpp"

extern char **environ;

namespace {

using namespace udp_test;

const std::string kNodeProgram = std::string(QOR_TEST_BINARY_DIR) + "/examples/udp_node";

// A child process with its standard output read through a pipe.
struct Child {
  pid_t pid = -1;
  Fd output;
  std::string text;
  int status = -1;
};

Child spawn(const std::vector<std::string> &arguments) {
  Child child;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  child.output = Fd(pipe_fds[0]);
  return child;
}

// Reads both children's output until both have closed it, then reaps them;
// a child still running at the limit is killed.
void finish(Child *children, size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> watched;
    for (size_t i = 0; i < count; ++i)
      if (children[i].output.get() >= 0) watched.push_back({children[i].output.get(), POLLIN, 0});
    if (watched.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      for (size_t i = 0; i < count; ++i)
        if (children[i].pid > 0) kill(children[i].pid, SIGKILL);
      ADD_FAILURE() << "the nodes did not finish in time";
      break;
    }
    poll(watched.data(), watched.size(), static_cast<int>(left));
    for (size_t i = 0; i < count; ++i) {
      Child &child = children[i];
      if (child.output.get() < 0) continue;
      pollfd probe{child.output.get(), POLLIN, 0};
      if (poll(&probe, 1, 0) != 1) continue;
      char chunk[512];
      const ssize_t n = read(child.output.get(), chunk, sizeof chunk);
      if (n > 0) {
        child.text.append(chunk, static_cast<size_t>(n));
      } else {
        child.output.reset();
      }
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (children[i].pid > 0) waitpid(children[i].pid, &children[i].status, 0);
}

int exit_code(const Child &child) {
  return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
}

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
    Child children[2] = {spawn(node(0)), spawn(node(1))};
    ASSERT_GT(children[0].pid, 0);
    ASSERT_GT(children[1].pid, 0);
    finish(children, 2, std::chrono::seconds(200));
    // Exit status 3: a port was taken meanwhile; try other ports.
    if (exit_code(children[0]) == 3 || exit_code(children[1]) == 3) continue;
    const std::string all = std::to_string(count);
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE("node " + std::to_string(side + 1) + " said:\n" + children[side].text);
      const std::string own = side == 0 ? "4098" : "4097";
      const std::string peer = side == 0 ? "4097" : "4098";
      EXPECT_NE(children[side].text.find("registered " + own + "\n"), std::string::npos);
      EXPECT_NE(children[side].text.find("peer registered " + peer + "\n"), std::string::npos);
      EXPECT_NE(children[side].text.find("received " + all + " of " + all +
                                         ", duplicates 0, corrupt 0\n"),
                std::string::npos);
      EXPECT_EQ(exit_code(children[side]), 0);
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
