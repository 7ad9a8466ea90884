// Two processes of the configuration-driven example node, one per sample
// configuration file, on loopback: each builds its stack from the file alone
// (the udp transport, or udpf when "NODE_CONFIG" says so), they hold at the
// start barrier until both have started, exchange labeled messages, print
// what they received and shut down cleanly.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "bindings/hostile_wire.hpp"
#include "support/child_process.hpp"
#include "support/text_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qor_test::ChildProcess;
using qor_test::read_file;
using qor_test::TextFile;

// Generous: the nodes take well under a second unsanitized.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Free UDP ports on loopback, held open together so that they differ, then
// let go for the nodes to bind.
std::vector<uint32_t> free_udp_ports(size_t count) {
  std::vector<int> sockets;
  std::vector<uint32_t> ports;
  for (size_t i = 0; i < count; ++i) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      close(s);
      break;
    }
    sockets.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int s : sockets) close(s);
  return ports;
}

// The sample file with every "..._PORT = n" moved to the port that `moves`
// gives n (filled on first sight from `fresh`), so that runs in parallel and
// other tests never share a port while the two files still point at each
// other.
std::string move_ports(const std::string &text, std::map<uint32_t, uint32_t> &moves,
                       std::vector<uint32_t> &fresh) {
  static const std::regex port_line(R"(^(\s*[A-Z_]+_PORT\s*=\s*)(\d+))");
  std::istringstream lines(text);
  std::string out, line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, port_line)) {
      const auto old_port = static_cast<uint32_t>(std::stoul(match[2].str()));
      if (moves.count(old_port) == 0 && !fresh.empty()) {
        moves[old_port] = fresh.back();
        fresh.pop_back();
      }
      line = match[1].str() + std::to_string(moves[old_port]) + match.suffix().str();
    }
    out += line + "\n";
  }
  return out;
}

// Sends datagrams from a plain loopback socket to the port, a little apart.
void send_datagrams(uint32_t port, const std::vector<std::vector<uint8_t>> &datagrams) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const std::vector<uint8_t> &datagram : datagrams) {
    EXPECT_EQ(sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to),
              static_cast<ssize_t>(datagram.size()));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(s);
}

// The sample file with "TRANSPORT" set to the transport named.
std::string with_transport(const std::string &text, const std::string &transport) {
  static const std::regex transport_line(R"(^TRANSPORT\s*=\s*\w+)", std::regex::multiline);
  return std::regex_replace(text, transport_line, "TRANSPORT = " + transport);
}

// Node A starts alone; `while_alone` gets A's receive port once A has
// started its stack and (newer edition) waits at the barrier; then node B
// starts (with its file's text changed by `b_text`), and both must exchange
// their messages and shut down cleanly.
void run_pair(const std::string &transport, const std::function<void(uint32_t)> &while_alone,
              const std::function<std::string(std::string)> &b_text = nullptr) {
  const std::string binary = std::string(QOR_TEST_BINARY_DIR) + "/examples/config_node";
  struct stat info {};
  if (stat(binary.c_str(), &info) != 0) GTEST_SKIP() << "examples not built: " << binary;
  const std::string examples = std::string(QOR_TEST_SOURCE_DIR) + "/examples/";

  std::vector<uint32_t> fresh = free_udp_ports(4);
  ASSERT_EQ(fresh.size(), 4u);
  std::map<uint32_t, uint32_t> moves;
  TextFile node_a(
      move_ports(with_transport(read_file(examples + "node_a.cfg"), transport), moves, fresh));
  std::string b_file = with_transport(read_file(examples + "node_b.cfg"), transport);
  if (b_text) b_file = b_text(b_file);
  TextFile node_b(move_ports(b_file, moves, fresh));
  ASSERT_EQ(moves.size(), 4u) << "both files name the same four ports";
  // node_a.cfg: LOCAL_RECV_PORT = 32020.
  ASSERT_EQ(moves.count(32020), 1u);

  const auto deadline = Clock::now() + kRunLimit;
  ChildProcess a({binary, node_a.path()});
#if !QOR_OLDER_EDITION
  // Alone, node A waits at the barrier: for a while nothing gets past it.
  ASSERT_TRUE(a.read_until("node_a: waiting at the start barrier", deadline)) << a.output();
  EXPECT_FALSE(a.read_until("node_a: passed the start barrier",
                            Clock::now() + std::chrono::milliseconds(500)))
      << a.output();
#else
  ASSERT_TRUE(a.read_until("node_a: router up", deadline)) << a.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
#endif
  if (while_alone) {
    while_alone(moves[32020]);
    // A has taken in what came before B is there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ChildProcess b({binary, node_b.path()});
  const std::vector<int> statuses = ChildProcess::finish_all({&a, &b}, deadline);
  const int a_status = statuses[0];
  const int b_status = statuses[1];
  EXPECT_EQ(a_status, 0) << a.output();
  EXPECT_EQ(b_status, 0) << b.output();

  struct Expected {
    const ChildProcess &node;
    std::string name, peer, label;
  };
  const Expected nodes[] = {{a, "node_a", "node_b", "1282"}, {b, "node_b", "node_a", "1281"}};
  for (const Expected &n : nodes) {
    SCOPED_TRACE(n.name);
    const std::string &out = n.node.output();
    EXPECT_NE(out.find(n.name + ": router up, " + transport + " stack built from"),
              std::string::npos)
        << out;
#if !QOR_OLDER_EDITION
    EXPECT_NE(out.find(n.name + ": passed the start barrier"), std::string::npos) << out;
#endif
    for (int i = 1; i <= 3; ++i) {
      const std::string line = n.name + ": received label " + n.label + ": message " +
                               std::to_string(i) + " of 3 from " + n.peer + "\n";
      EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_NE(out.find(n.name + ": received 3 of 3 messages, shut down cleanly"),
              std::string::npos)
        << out;
  }
}

TEST(TwoNodes, HoldAtTheStartBarrierExchangeLabeledMessagesAndShutDownCleanly) {
  run_pair("udp", nullptr);
}

// The same files over the stack with the fragmentation layer: each message
// crosses in three fragments.
TEST(TwoNodes, OverTheFragmentingStackToo) { run_pair("udpf", nullptr); }

// A registration response that no query asked for, sent to node A before B
// is there: A still asks B once B's stack is up, and learns the label that B
// registered before its stack ran. B announces nothing here, so that A can
// learn B's labels only by asking.
TEST(TwoNodes, AHostileResponseBeforeThePeerIsUpChangesNothing) {
  run_pair(
      "udp",
      [](uint32_t port) {
        send_datagrams(port, {hostile::registration_datagram(ROUTER_REGISTRATION_RESPONSE, 0,
                                                             {{1, 0x777}, {1, 1281}})});
      },
      [](std::string text) {
        const std::string on = "ENABLE_REGISTRATION_MESSAGES = 1";
        const size_t at = text.find(on);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) text.replace(at, on.size(), "ENABLE_REGISTRATION_MESSAGES = 0");
        return text;
      });
}

// 1 100 labels that come and go at node A before B is there (its database
// holds at most 1 024): none of them is left counting, and A learns B's.
TEST(TwoNodes, LabelsThatCameAndWentLeaveRoomForThePeers) {
  run_pair("udp", [](uint32_t port) {
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint32_t first = 0x4000; first < 0x4000 + 1100; first += 32) {
      for (uint8_t action : {uint8_t{1}, uint8_t{2}}) {
        std::vector<hostile::Entry> entries;
        for (uint32_t label = first; label < first + 32 && label < 0x4000 + 1100; ++label)
          entries.push_back({action, label});
        datagrams.push_back(
            hostile::registration_datagram(ROUTER_REGISTRATION_MESSAGE, 0, entries));
      }
    }
    send_datagrams(port, datagrams);
  });
}

}  // namespace
