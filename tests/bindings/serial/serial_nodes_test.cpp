// Two processes of the configuration-driven example node, each building a
// serial stack from its sample file ("TRANSPORT" picks the row: with or
// without fragmentation) on its own pseudo-terminal, while the test relays
// the bytes between the two masters. On a clean line 10 000 numbered
// messages cross each way, complete and in order; on a line that drops,
// flips and adds bytes for a stretch the link recovers: messages are lost,
// but none arrives altered, twice or out of order, and the last one arrives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/pty_line.hpp"
#include "support/text_file.hpp"

namespace {

using qor_test::ByteFaults;
using qor_test::ChildProcess;
using qor_test::PtyPair;
using qor_test::PtyRelay;
using qor_test::read_file;
using qor_test::TextFile;

// The file's text with KEY set to `value` in [SECTION]: its line replaced,
// or a line added right under the section's header.
std::string with_key(const std::string &text, const std::string &section, const std::string &key,
                     const std::string &value) {
  const std::string header = "[" + section + "]";
  const size_t at = text.find(header);
  if (at == std::string::npos) return text + "\n" + header + "\n" + key + " = " + value + "\n";
  const size_t body = text.find('\n', at) + 1;
  const size_t next = text.find("\n[", body);
  const size_t end = next == std::string::npos ? text.size() : next + 1;
  const std::regex line("^" + key + R"(\s*=[^\n]*)", std::regex::multiline);
  std::string part = text.substr(body, end - body);
  std::smatch found;
  if (std::regex_search(part, found, line)) {
    part.replace(static_cast<size_t>(found.position(0)), static_cast<size_t>(found.length(0)),
                 key + " = " + value);
  } else {
    part = key + " = " + value + "\n" + part;
  }
  return text.substr(0, body) + part + text.substr(end);
}

struct Run {
  const char *transport;
  uint32_t messages;
  bool lossy;
  ByteFaults faults[2];  // node A to B, B to A
};

void run_nodes(const Run &run) {
  const std::string binary = std::string(QOR_TEST_BINARY_DIR) + "/examples/config_node";
  struct stat info {};
  if (stat(binary.c_str(), &info) != 0) GTEST_SKIP() << "examples not built: " << binary;
  const std::string examples = std::string(QOR_TEST_SOURCE_DIR) + "/examples/";

  PtyPair lines[2];
  ASSERT_TRUE(lines[0].ok() && lines[1].ok());
  std::string texts[2] = {read_file(examples + "node_a.cfg"), read_file(examples + "node_b.cfg")};
  for (int side = 0; side < 2; ++side) {
    std::string &text = texts[side];
    text = with_key(text, "NODE_CONFIG", "TRANSPORT", run.transport);
    text = with_key(text, "NODE_CONFIG", "MESSAGE_COUNT", std::to_string(run.messages));
    text = with_key(text, "NODE_CONFIG", "MESSAGE_SIZE", "256");
    text = with_key(text, "NODE_CONFIG", "LOSSY_LINK", run.lossy ? "1" : "0");
    text = with_key(text, "NODE_CONFIG", "RECEIVE_TIMEOUT", run.lossy ? "5000" : "20000");
    text = with_key(text, "SERIAL_MEDIA_BINDING_CONFIG", "DEVICE_NAME", lines[side].slave_path());
    // The fragmentation layer refuses a fragment when its receive queue is
    // full, and a pseudo-terminal line brings frames in bursts as fast as the
    // other node sends: the queue, and the pool's fragment class with it,
    // are sized for such bursts.
    text = with_key(text, "FRAGMENT_PROTOCOL_CONFIG", "RECV_FRAGMENT_QUEUE_SIZE", "1000");
    text = std::regex_replace(text, std::regex("POOL_ENTRY = 100, 640"), "POOL_ENTRY = 1200, 640");
  }
  TextFile files[2] = {TextFile(texts[0]), TextFile(texts[1])};
  ASSERT_FALSE(files[0].path().empty() || files[1].path().empty());

  PtyRelay relay(lines[0].master(), lines[1].master(), run.faults[0], run.faults[1]);
  ChildProcess a({binary, files[0].path()});
  ChildProcess b({binary, files[1].path()});
  ASSERT_TRUE(a.started() && b.started());
  const std::vector<int> statuses =
      ChildProcess::finish_all({&a, &b}, ChildProcess::Clock::now() + std::chrono::seconds(200));
  relay.stop();

  const char *names[2] = {"node_a", "node_b"};
  const ChildProcess *nodes[2] = {&a, &b};
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(std::string(names[side]) + " said:\n" + nodes[side]->output());
    const std::string &out = nodes[side]->output();
    EXPECT_EQ(statuses[side], 0);
    EXPECT_NE(out.find(std::string(names[side]) + ": router up, " + run.transport +
                       " stack built from"),
              std::string::npos);
    const std::string all = std::to_string(run.messages);
    std::smatch summary;
    const std::regex line(std::string(names[side]) +
                          R"(: received (\d+) of )" + all +
                          R"( messages, duplicates 0, corrupt 0, out of order 0\n)");
    ASSERT_TRUE(std::regex_search(out, summary, line));
    const unsigned long received = std::stoul(summary[1].str());
    if (!run.lossy) {
      EXPECT_EQ(received, run.messages);
    } else {
      // The line carried the faults, cost some messages and recovered.
      const PtyRelay::Counts counts = relay.counts(1 - side);
      EXPECT_GT(counts.dropped + counts.flipped + counts.inserted, 100u);
      EXPECT_LT(received, run.messages);
      EXPECT_GT(received, run.messages / 2);
    }
    EXPECT_NE(out.find(std::string(names[side]) + ": received " + summary[1].str() + " of " +
                       all + " messages, shut down cleanly"),
              std::string::npos);
  }
}

// Faults on the bytes between 64 KiB (past the registration exchange and the
// start barrier) and 1 MiB of a direction, about one in 1 100 bytes.
ByteFaults faulty(uint32_t seed) {
  ByteFaults faults;
  faults.seed = seed;
  faults.drop_per_million = 300;
  faults.flip_per_million = 300;
  faults.insert_per_million = 300;
  faults.faults_from = 64 * 1024;
  faults.faults_until = 1024 * 1024;
  return faults;
}

class SerialNodes : public testing::TestWithParam<const char *> {};

TEST_P(SerialNodes, TenThousandMessagesEachWayOverACleanLine) {
  run_nodes({GetParam(), 10000, false, {ByteFaults{}, ByteFaults{}}});
}

TEST_P(SerialNodes, AFaultyLineRecoversAndDeliversNothingAlteredOrTwice) {
  run_nodes({GetParam(), 10000, true, {faulty(11), faulty(12)}});
}

INSTANTIATE_TEST_SUITE_P(Rows, SerialNodes, testing::Values("serial", "serial_no_frag"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

}  // namespace
