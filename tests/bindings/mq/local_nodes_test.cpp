// Two processes of the configuration-driven example node on this host, over
// the mq stack, the mqf stack (fragmentation above MQ) and a mailslot stack:
// 10 000 numbered messages cross each way, complete and in order; and when
// one node is killed after its exchange and another takes its place, the
// survivor hears the newcomer (registrations cross afresh) and a second run
// arrives complete and in order on both sides.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/text_file.hpp"

namespace {

using qor_test::ChildProcess;
using qor_test::read_file;
using qor_test::TextFile;
using qor_test::with_key;
using Clock = ChildProcess::Clock;

constexpr uint32_t kMessages = 10000;

struct Setting {
  const char *section;
  const char *key;
  std::string value;
};

// The sample files of both nodes, for `transport`, with names of this test
// process's own (pipe names and mailslot base names are machine-wide).
class NodeFiles {
 public:
  explicit NodeFiles(const std::string &transport) {
    const std::string examples = std::string(QOR_TEST_SOURCE_DIR) + "/examples/";
    const std::string tag = std::to_string(getpid() % 1000000) + "." + std::to_string(serial_++);
    texts_[0] = read_file(examples + "node_a.cfg");
    texts_[1] = read_file(examples + "node_b.cfg");
    const std::string pipes[2] = {"qa" + tag, "qb" + tag};
    for (int side = 0; side < 2; ++side) {
      set(side, {"NODE_CONFIG", "TRANSPORT", transport});
      set(side, {"NODE_CONFIG", "MESSAGE_COUNT", std::to_string(kMessages)});
      // One MQ frame each over mq (MTU 640), two fragments each over mqf (a
      // fragment of 640 bytes).
      set(side, {"NODE_CONFIG", "MESSAGE_SIZE", transport == "mq" ? "256" : "1000"});
      set(side, {"MQ_MEDIA_BINDING_CONFIG", "LOCAL_FILE_NAME", pipes[side]});
      set(side, {"MQ_MEDIA_BINDING_CONFIG", "REMOTE_FILE_NAME", pipes[1 - side]});
      set(side, {"MAILSLOT_CONFIG", "BASE_NAME", "qs" + tag});
      // The fragmentation layer refuses a fragment while its receive queue is
      // full, and a pipe brings fragments as fast as the other node sends:
      // the queue, and the pool's fragment class with it, take such bursts.
      set(side, {"FRAGMENT_PROTOCOL_CONFIG", "RECV_FRAGMENT_QUEUE_SIZE", "1000"});
      texts_[side] = std::regex_replace(texts_[side], std::regex("POOL_ENTRY = 100, 640"),
                                        "POOL_ENTRY = 1200, 640");
    }
  }
  void set(int side, const Setting &setting) {
    texts_[side] = with_key(texts_[side], setting.section, setting.key, setting.value);
  }
  // A file of the side's text as it stands now.
  std::unique_ptr<TextFile> file(int side) const {
    return std::make_unique<TextFile>(texts_[side]);
  }

 private:
  static inline int serial_ = 0;
  std::string texts_[2];
};

std::string node_binary() {
  return std::string(QOR_TEST_BINARY_DIR) + "/examples/config_node";
}

bool examples_built() {
  struct stat info {};
  return stat(node_binary().c_str(), &info) == 0;
}

std::string complete(const std::string &name) {
  return name + ": received " + std::to_string(kMessages) + " of " + std::to_string(kMessages) +
         " messages, duplicates 0, corrupt 0, out of order 0\n";
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class LocalNodes : public testing::TestWithParam<const char *> {};

TEST_P(LocalNodes, TenThousandMessagesEachWayCompleteAndInOrder) {
  if (!examples_built()) GTEST_SKIP() << "examples not built: " << node_binary();
  NodeFiles files(GetParam());
  const auto a_file = files.file(0), b_file = files.file(1);
  ChildProcess a({node_binary(), a_file->path()});
  ChildProcess b({node_binary(), b_file->path()});
  ASSERT_TRUE(a.started() && b.started());
  const std::vector<int> statuses =
      ChildProcess::finish_all({&a, &b}, Clock::now() + std::chrono::seconds(200));
  const char *names[2] = {"node_a", "node_b"};
  const ChildProcess *nodes[2] = {&a, &b};
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(std::string(names[side]) + " said:\n" + nodes[side]->output());
    EXPECT_EQ(statuses[side], 0);
    EXPECT_NE(nodes[side]->output().find(std::string(names[side]) + ": router up, " + GetParam() +
                                         " stack built from"),
              std::string::npos);
    EXPECT_EQ(occurrences(nodes[side]->output(), complete(names[side])), 1u);
  }
}

TEST_P(LocalNodes, ANodeKilledAndStartedAgainIsHeardAndASecondRunArrivesWhole) {
  if (!examples_built()) GTEST_SKIP() << "examples not built: " << node_binary();
  NodeFiles files(GetParam());
  const std::string gate = "/tmp/qor_local_nodes_gate." + std::to_string(getpid()) + "." +
                           GetParam();
  unlink(gate.c_str());
  files.set(0, {"NODE_CONFIG", "RUNS", "2"});
  files.set(0, {"NODE_CONFIG", "RUN_GATE", gate});
  files.set(0, {"NODE_CONFIG", "PEER_TIMEOUT", "60000"});
  const auto a_file = files.file(0), b_file = files.file(1);
  // The newcomer finds the survivor past the start barrier.
  files.set(1, {"NODE_CONFIG", "START_BARRIER", "0"});
  const auto again_file = files.file(1);

  const auto deadline = Clock::now() + std::chrono::seconds(200);
  ChildProcess a({node_binary(), a_file->path()});
  auto b = std::make_unique<ChildProcess>(std::vector<std::string>{node_binary(), b_file->path()});
  ASSERT_TRUE(a.started() && b->started());
  // Both have had their first run whole; then node B dies without a word.
  ASSERT_TRUE(b->read_until(complete("node_b"), deadline)) << b->output();
  ASSERT_TRUE(a.read_until(complete("node_a"), deadline)) << a.output();
  ASSERT_TRUE(a.read_until("node_a: run 2 waits for", deadline)) << a.output();
  b.reset();

  ChildProcess again({node_binary(), again_file->path()});
  ASSERT_TRUE(again.started());
  // The newcomer sends once the survivor's registrations have reached it
  // over the new link; the survivor's second run waits until then, so that
  // it sends into a link that is up at both ends.
  ASSERT_TRUE(again.read_until("node_b: sent " + std::to_string(kMessages) + " messages", deadline))
      << again.output();
  TextFile opened("");  // a file of the test's own, renamed to the gate
  ASSERT_EQ(rename(opened.path().c_str(), gate.c_str()), 0);
  const std::vector<int> statuses = ChildProcess::finish_all({&a, &again}, deadline);
  unlink(gate.c_str());
  SCOPED_TRACE("node_a said:\n" + a.output() + "\nthe new node_b said:\n" + again.output());
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(occurrences(a.output(), complete("node_a")), 2u);
  EXPECT_EQ(occurrences(again.output(), complete("node_b")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stacks, LocalNodes, testing::Values("mq", "mqf", "mailslot"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

}  // namespace
