// Named-pipe message queues: boundaries, priorities, parts of long messages,
// the writer's waits and how a close stops it.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qor/port.h"

namespace {

using namespace std::chrono_literals;

// Pipe names are machine-wide: each test process takes its own.
std::string unique_name(const char *tag) {
  static std::atomic<int> counter{0};
  return "mqtest." + std::to_string(getpid()) + "." + std::to_string(counter++) + "." + tag;
}

// A queue writing to `transmit` and reading from `receive`, closed at the end.
class Queue {
 public:
  Queue(const std::string &transmit, const std::string &receive)
      : queue_(port_MQ_Create(transmit.c_str(), receive.c_str())) {}
  ~Queue() {
    if (queue_ != nullptr) {
      EXPECT_EQ(port_MQ_Close(queue_), port_Status_SUCCESS);
    }
  }
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;
  port_MQ_Type get() const { return queue_; }
  port_Status close() {
    port_Status result = port_MQ_Close(queue_);
    queue_ = nullptr;
    return result;
  }
  port_Status send(const std::string &text, uint32_t priority = 0) {
    return port_MQ_Send(queue_, 0, text.data(), static_cast<uint32_t>(text.size()), priority);
  }

 private:
  port_MQ_Type queue_;
};

// Receives do not wait; this one retries until something arrives (or a
// generous limit passes, which fails the test).
struct Received {
  port_Status status = port_Status_ERROR;
  std::string data;
};
Received receive_next(port_MQ_Type queue, uint32_t size) {
  Received result;
  std::vector<char> buffer(size + 1);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  do {
    uint32_t received = 12345;
    result.status = port_MQ_Receive(queue, 0, buffer.data(), size, 0, &received);
    if (result.status != port_Status_SUCCESS) return result;
    if (received > 0) {
      result.data.assign(buffer.data(), received);
      return result;
    }
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < give_up);
  ADD_FAILURE() << "nothing arrived";
  return result;
}

TEST(PortMQ, CreateTakesNamesUpToTheLimit) {
  const std::string longest(port_MQ_NAME_MAX, 'n');
  const std::string too_long(port_MQ_NAME_MAX + 1, 'n');
  struct Case {
    const char *transmit;
    const char *receive;
    bool made;
  } cases[] = {
      {"a", "b", true},
      {longest.c_str(), longest.c_str(), true},
      {too_long.c_str(), "b", false},
      {"a", too_long.c_str(), false},
      {"", "b", false},
      {"a", "", false},
      {nullptr, "b", false},
      {"a", nullptr, false},
  };
  for (const Case &c : cases) {
    port_MQ_Type queue = port_MQ_Create(c.transmit, c.receive);
    EXPECT_EQ(queue != nullptr, c.made) << (c.transmit ? c.transmit : "(null)");
    if (queue != nullptr) {
      EXPECT_EQ(port_MQ_Close(queue), port_Status_SUCCESS);
    }
  }
}

TEST(PortMQ, NullQueueIsRefusedEverywhere) {
  uint32_t received = 0;
  char byte = 0;
  EXPECT_EQ(port_MQ_Start(nullptr, 16, 100, 100), port_Status_ERROR);
  EXPECT_EQ(port_MQ_Send(nullptr, 0, "x", 1, 0), port_Status_ERROR);
  EXPECT_EQ(port_MQ_Receive(nullptr, 0, &byte, 1, 0, &received), port_Status_ERROR);
  EXPECT_EQ(port_MQ_Close(nullptr), port_Status_ERROR);
}

TEST(PortMQ, SendsNeedARunningWriterAndAMessageShorterThanTheMaximum) {
  Queue queue(unique_name("tx"), unique_name("rx"));
  ASSERT_NE(queue.get(), nullptr);
  EXPECT_EQ(queue.send("early"), port_Status_ERROR);  // no writer yet
  ASSERT_EQ(port_MQ_Start(queue.get(), 16, 100, 100), port_Status_SUCCESS);
  EXPECT_EQ(port_MQ_Start(queue.get(), 16, 100, 100), port_Status_ERROR);  // one writer
  EXPECT_EQ(queue.send(std::string(16, 'm')), port_Status_ERROR);
  EXPECT_EQ(queue.send(std::string(15, 'm')), port_Status_SUCCESS);
  EXPECT_EQ(port_MQ_Send(queue.get(), 0, nullptr, 4, 0), port_Status_ERROR);
}

TEST(PortMQ, NinthMessageIsRefusedWhileTheWriterWaitsForItsPeer) {
  Queue queue(unique_name("tx"), unique_name("rx"));
  ASSERT_EQ(port_MQ_Start(queue.get(), 64, 100, 100), port_Status_SUCCESS);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(queue.send("m" + std::to_string(i)), port_Status_SUCCESS);
  EXPECT_EQ(queue.send("ninth"), port_Status_ERROR);
  // The writer waits in its accept; the close wakes it well within its limit.
  EXPECT_EQ(queue.close(), port_Status_SUCCESS);
}

TEST(PortMQ, ReceiveWithoutAPeerPipeGivesNoBytes) {
  Queue queue(unique_name("tx"), unique_name("nobody"));
  char buffer[8];
  uint32_t received = 99;
  EXPECT_EQ(port_MQ_Receive(queue.get(), 0, buffer, sizeof buffer, 0, &received),
            port_Status_SUCCESS);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(port_MQ_Receive(queue.get(), 0, buffer, sizeof buffer, 0, nullptr), port_Status_ERROR);
}

TEST(PortMQ, HighestPriorityFirstAndEqualPrioritiesInTheOrderSent) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue a(a_to_b, b_to_a), b(b_to_a, a_to_b);
  ASSERT_EQ(port_MQ_Start(a.get(), 64, 100, 100), port_Status_SUCCESS);
  // All queued before the peer connects, so the writer orders them.
  ASSERT_EQ(a.send("first five", 5), port_Status_SUCCESS);
  ASSERT_EQ(a.send("second five", 5), port_Status_SUCCESS);
  ASSERT_EQ(a.send("nine", 9), port_Status_SUCCESS);
  ASSERT_EQ(a.send("one", 1), port_Status_SUCCESS);
  ASSERT_EQ(a.send("third five", 5), port_Status_SUCCESS);
  ASSERT_EQ(a.send("minus two", static_cast<uint32_t>(-2)), port_Status_SUCCESS);
  for (const char *expected :
       {"nine", "first five", "second five", "third five", "one", "minus two"}) {
    Received got = receive_next(b.get(), 64);
    ASSERT_EQ(got.status, port_Status_SUCCESS);
    EXPECT_EQ(got.data, expected);
  }
}

TEST(PortMQ, MessagesKeepTheirBoundariesAndALongOneIsReadInParts) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue a(a_to_b, b_to_a), b(b_to_a, a_to_b);
  ASSERT_EQ(port_MQ_Start(a.get(), 256, 100, 100), port_Status_SUCCESS);
  std::string hundred(100, '\0');
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<char>(i);
  ASSERT_EQ(a.send(hundred), port_Status_SUCCESS);
  ASSERT_EQ(a.send("short"), port_Status_SUCCESS);
  ASSERT_EQ(a.send("exactly"), port_Status_SUCCESS);

  Received part = receive_next(b.get(), 60);
  ASSERT_EQ(part.status, port_Status_SUCCESS);
  EXPECT_EQ(part.data, hundred.substr(0, 60));
  part = receive_next(b.get(), 60);
  EXPECT_EQ(part.data, hundred.substr(60));  // the rest, not the next message
  EXPECT_EQ(receive_next(b.get(), 60).data, "short");
  EXPECT_EQ(receive_next(b.get(), 7).data, "exactly");  // fits exactly: whole
}

TEST(PortMQ, StartFailsWhenTheTransmitNameIsInUse) {
  const std::string shared = unique_name("shared");
  Queue first(shared, unique_name("rx")), second(shared, unique_name("rx"));
  ASSERT_EQ(port_MQ_Start(first.get(), 64, 100, 100), port_Status_SUCCESS);
  EXPECT_EQ(port_MQ_Start(second.get(), 64, 100, 100), port_Status_ERROR);
  EXPECT_EQ(second.send("lost"), port_Status_ERROR);  // no writer behind it
  EXPECT_EQ(first.send("kept"), port_Status_SUCCESS);
}

TEST(PortMQ, APeerThatGoesIsReportedOnceAndItsSuccessorIsFound) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue b(b_to_a, a_to_b);
  {
    Queue a(a_to_b, b_to_a);
    ASSERT_EQ(port_MQ_Start(a.get(), 64, 100, 100), port_Status_SUCCESS);
    ASSERT_EQ(a.send("from the first"), port_Status_SUCCESS);
    EXPECT_EQ(receive_next(b.get(), 64).data, "from the first");
  }
  char buffer[64];
  uint32_t received = 99;
  EXPECT_EQ(port_MQ_Receive(b.get(), 0, buffer, sizeof buffer, 0, &received), port_Status_ERROR);
  EXPECT_EQ(port_MQ_Receive(b.get(), 0, buffer, sizeof buffer, 0, &received),
            port_Status_SUCCESS);
  EXPECT_EQ(received, 0u);  // no pipe any more
  Queue a(a_to_b, b_to_a);
  ASSERT_EQ(port_MQ_Start(a.get(), 64, 100, 100), port_Status_SUCCESS);
  ASSERT_EQ(a.send("from the second"), port_Status_SUCCESS);
  EXPECT_EQ(receive_next(b.get(), 64).data, "from the second");
}

TEST(PortMQ, CloseWakesAWriterHeldUpByAFullPipe) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue a(a_to_b, b_to_a), b(b_to_a, a_to_b);
  constexpr uint32_t kMaximum = 60000;
  ASSERT_EQ(port_MQ_Start(a.get(), kMaximum, 100, 100), port_Status_SUCCESS);
  ASSERT_EQ(a.send("hello"), port_Status_SUCCESS);
  ASSERT_EQ(receive_next(b.get(), 64).data, "hello");  // the writer is past its accept
  // Nobody reads from here on: the pipe fills, the writer waits in its write
  // and the transmit queue fills behind it.
  const std::string big(kMaximum - 1, 'b');
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    if (a.send(big) != port_Status_SUCCESS) refused = true;
    else std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(a.close(), port_Status_SUCCESS);
}

TEST(PortMQ, ConcurrentSendersKeepTheirOwnOrder) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue a(a_to_b, b_to_a), b(b_to_a, a_to_b);
  ASSERT_EQ(port_MQ_Start(a.get(), 64, 100, 100), port_Status_SUCCESS);
  constexpr int kSenders = 4, kEach = 150;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(s) + ":" + std::to_string(i);
        while (a.send(text) != port_Status_SUCCESS) std::this_thread::yield();  // queue full
      }
    });
  }
  int next[kSenders] = {};
  for (int n = 0; n < kSenders * kEach; ++n) {
    Received got = receive_next(b.get(), 64);
    ASSERT_EQ(got.status, port_Status_SUCCESS);
    const size_t colon = got.data.find(':');
    ASSERT_NE(colon, std::string::npos) << got.data;
    const int sender = std::stoi(got.data.substr(0, colon));
    ASSERT_TRUE(sender >= 0 && sender < kSenders);
    EXPECT_EQ(std::stoi(got.data.substr(colon + 1)), next[sender]++) << got.data;
  }
  for (std::thread &sender : senders) sender.join();
}

TEST(PortMQ, CloseWaitsForASendInProgressAndLaterSendsAreRefused) {
  port_MQ_Type queue = port_MQ_Create(unique_name("tx").c_str(), unique_name("rx").c_str());
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(port_MQ_Start(queue, 64, 100, 100), port_Status_SUCCESS);
  std::atomic<bool> closed{false};
  std::atomic<int> sends{0};
  std::thread sender([&] {
    // Sends until a send made after the close has been refused.
    for (;;) {
      const bool after_close = closed.load();
      const port_Status result = port_MQ_Send(queue, 0, "x", 1, 0);
      ++sends;
      if (after_close) {
        EXPECT_EQ(result, port_Status_ERROR);
        return;
      }
    }
  });
  while (sends.load() < 100) std::this_thread::yield();
  EXPECT_EQ(port_MQ_Close(queue), port_Status_SUCCESS);
  closed = true;
  sender.join();
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// An idle writer sleeps on its condition instead of polling its queue.
TEST(PortMQ, AnIdleWriterUsesNoProcessor) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue a(a_to_b, b_to_a), b(b_to_a, a_to_b);
  ASSERT_EQ(port_MQ_Start(a.get(), 64, 100, 100), port_Status_SUCCESS);
  ASSERT_EQ(a.send("ping"), port_Status_SUCCESS);
  ASSERT_EQ(receive_next(b.get(), 64).data, "ping");
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(400ms);  // the idle time under test
  const double used = process_cpu_ms() - before;
  EXPECT_LT(used, 200.0) << "the writer keeps a processor busy while idle";
  ASSERT_EQ(a.send("still there"), port_Status_SUCCESS);
  EXPECT_EQ(receive_next(b.get(), 64).data, "still there");
}

}  // namespace
