// Named-pipe message queues: boundaries, priorities, parts of long messages,
// the writer's waits and how a close stops it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/port/port_mq_internal.hpp"
#include "qor/port.h"
#include "support/heap_watch.hpp"

namespace {

using namespace std::chrono_literals;

// The abstract socket address of a pipe name.
sockaddr_un pipe_address(const std::string &name, socklen_t *length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "qor.pipe." + name;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return address;
}

// A plain SOCK_SEQPACKET end of a pipe: a client of a queue's own pipe, or
// the listener of the pipe a queue reads.
class PlainPipe {
 public:
  static PlainPipe connect_to(const std::string &name) {
    PlainPipe pipe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = pipe_address(name, &length);
    if (connect(pipe.fd_, reinterpret_cast<const sockaddr *>(&address), length) != 0)
      pipe.reset();
    return pipe;
  }
  static PlainPipe listen_on(const std::string &name) {
    PlainPipe pipe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = pipe_address(name, &length);
    if (bind(pipe.fd_, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        listen(pipe.fd_, 4) != 0)
      pipe.reset();
    return pipe;
  }
  explicit PlainPipe(int fd = -1) : fd_(fd) {}
  PlainPipe(PlainPipe &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PlainPipe &operator=(PlainPipe &&other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~PlainPipe() { reset(); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  PlainPipe accept_one() const { return PlainPipe(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }
  // The next message within the limit, or "<none>".
  std::string next(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    pollfd watched{fd_, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(limit.count())) != 1) return "<none>";
    char buffer[70000];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(got));
  }
  bool send_text(const std::string &text) const {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
};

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

// The writer keeps its pipe: when its peer hangs up it accepts the next one,
// and the message whose write met the hang-up goes to that peer, ahead of
// what was queued behind it.
TEST(PortMQ, TheNextPeerIsAcceptedAndGetsTheMessageThatMetTheHangUp) {
  const std::string name = unique_name("tx");
  Queue queue(name, unique_name("rx"));
  ASSERT_EQ(port_MQ_Start(queue.get(), 64, 100, 100), port_Status_SUCCESS);
  {
    PlainPipe first = PlainPipe::connect_to(name);
    ASSERT_TRUE(first.valid());
    ASSERT_EQ(queue.send("to the first"), port_Status_SUCCESS);
    EXPECT_EQ(first.next(), "to the first");
  }
  // The first peer has gone: these meet its hang-up or queue behind it.
  ASSERT_EQ(queue.send("met the hang-up"), port_Status_SUCCESS);
  ASSERT_EQ(queue.send("queued behind"), port_Status_SUCCESS);
  PlainPipe second = PlainPipe::connect_to(name);
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.next(), "met the hang-up");
  EXPECT_EQ(second.next(), "queued behind");
  ASSERT_EQ(queue.send("to the second"), port_Status_SUCCESS);
  EXPECT_EQ(second.next(), "to the second");
  EXPECT_EQ(qor_internal::mq_accepted_peers(queue.get()), 2u);
}

TEST(PortMQ, StartRefusesAMaximumSizeThePipeCannotCarry) {
  Queue queue(unique_name("tx"), unique_name("rx"));
  EXPECT_EQ(port_MQ_Start(queue.get(), 64u << 20, 100, 100), port_Status_ERROR);
  EXPECT_EQ(queue.send("x"), port_Status_ERROR);
  Queue fitting(unique_name("tx"), unique_name("rx"));
  EXPECT_EQ(port_MQ_Start(fitting.get(), 65536, 100, 100), port_Status_SUCCESS);
}

// The messages live in the transmit queue's own slots, whether the sender
// writes them itself or queues them for the writer.
TEST(PortMQ, SendsAllocateNothing) {
  const std::string a_to_b = unique_name("ab"), b_to_a = unique_name("ba");
  Queue a(a_to_b, b_to_a), b(b_to_a, a_to_b);
  ASSERT_EQ(port_MQ_Start(a.get(), 1500, 100, 100), port_Status_SUCCESS);
  ASSERT_EQ(a.send("first"), port_Status_SUCCESS);  // queued: no peer yet
  ASSERT_EQ(receive_next(b.get(), 1500).data, "first");
  const std::string message(1400, 'm');
  qor_test::HeapWatch heap;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(a.send(message), port_Status_SUCCESS);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(receive_next(b.get(), 1500).data.size(), 1400u);
  }
  EXPECT_EQ(heap.allocations(), 0);
}

// The binding's receive calls: the wait wakes for the wake descriptor, a
// message or the peer's hang-up, and a read takes a message whole with its
// real length.
TEST(PortMQ, BindingReadsTakeWholeMessagesAndSeeTheHangUp) {
  const std::string name = unique_name("rx");
  PlainPipe listener = PlainPipe::listen_on(name);
  ASSERT_TRUE(listener.valid());
  Queue queue(unique_name("tx"), name);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  const uint64_t one = 1;
  ASSERT_EQ(write(wake, &one, sizeof one), 8);
  EXPECT_EQ(qor_internal::mq_wait_receive(queue.get(), wake, 1000).event,
            qor_internal::PipeEvent::kWoken);  // connected, then woken
  uint64_t drained = 0;
  ASSERT_EQ(read(wake, &drained, sizeof drained), 8);
  PlainPipe peer = listener.accept_one();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.send_text(std::string(100, 'l')));
  ASSERT_TRUE(peer.send_text("short"));
  char buffer[64];
  EXPECT_EQ(qor_internal::mq_wait_receive(queue.get(), wake, 1000).event,
            qor_internal::PipeEvent::kMessage);
  {
    const qor_internal::io::IoResult whole = qor_internal::mq_read(queue.get(), buffer, 60);
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(whole.value, 100);  // longer than the room: its length, the rest gone
    const qor_internal::io::IoResult next = qor_internal::mq_read(queue.get(), buffer, 60);
    ASSERT_EQ(next.value, 5);
    EXPECT_EQ(std::string(buffer, 5), "short");
    EXPECT_EQ(qor_internal::mq_read(queue.get(), buffer, 60).value, 0);  // nothing there
  }
  peer.reset();
  const qor_internal::PipeWait gone = qor_internal::mq_wait_receive(queue.get(), wake, 1000);
  if (gone.event == qor_internal::PipeEvent::kMessage)
    EXPECT_EQ(qor_internal::mq_read(queue.get(), buffer, 60).error, EPIPE);
  else
    EXPECT_EQ(gone.event, qor_internal::PipeEvent::kPeerGone);
  listener.reset();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(qor_internal::mq_wait_receive(queue.get(), wake, 50).event,
            qor_internal::PipeEvent::kNoPeer);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 45ms);
  close(wake);
}

// Names carry no permissions: a process of another user can reach a pipe,
// and is refused at either end. Needs root, to run a child as another user.
TEST(PortMQ, PeersOfAnotherUserAreRefusedAtBothEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string own = unique_name("own"), foreign = unique_name("foreign");
  Queue queue(own, foreign);
  ASSERT_EQ(port_MQ_Start(queue.get(), 64, 100, 100), port_Status_SUCCESS);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    PlainPipe listener = PlainPipe::listen_on(foreign);  // the pipe the queue reads
    PlainPipe client = PlainPipe::connect_to(own);       // a client of the queue's pipe
    if (!listener.valid() || !client.valid()) _exit(4);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const auto until = std::chrono::steady_clock::now() + 20s;
  char buffer[8];
  uint32_t received = 99;
  while (qor_internal::mq_refused_peers(queue.get()) < 2 &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(port_MQ_Receive(queue.get(), 0, buffer, sizeof buffer, 0, &received),
              port_Status_SUCCESS);
    EXPECT_EQ(received, 0u);  // the foreign pipe counts as none
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(qor_internal::mq_refused_peers(queue.get()), 2u);
  EXPECT_EQ(qor_internal::mq_accepted_peers(queue.get()), 0u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
