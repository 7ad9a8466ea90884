// The message path beside its plain baselines. Each comparison runs the
// library's path and its baseline one after the other, in the same run, and
// is repeated; every repetition gives one ratio, and the line shows the
// minimum, median and maximum ratio, the median figure of each side and the
// CPU time per message of each side.
//
//   udp round trip   64 B and 4 KiB: the udp stack (router layer, simple
//                    registration, decoupling, UDP binding) between two
//                    processes, beside plain UDP sockets between two
//                    processes. Time per round trip; ratio stack / plain
//                    (lower is better).
//   udp one-way      64 B, at most 64 messages unreported in flight, the
//                    receiver reporting every 16th: the stack beside plain
//                    sockets with the same window and reports. Messages per
//                    second; ratio stack / plain (higher is better).
//   stream           in one process, one sender thread, receivers blocked in
//                    their receive call on threads of their own, at most 256
//                    messages in flight: endpoints of one router beside one
//                    mutex + condition-variable queue per receiver (64 B with
//                    1 and with 4 receivers, 4 KiB with 1). Messages per
//                    second, each reaching every receiver; ratio router /
//                    queue (higher is better).
//   ping-pong        in one process, 64 B bounced between two threads: two
//                    endpoints beside two condition-variable queues. Time per
//                    round trip; ratio router / queues (lower is better).
//
// CPU per message is the CPU time of every process taking part (the echo
// process of a udp case reports its own) over the messages (round trips for
// the round-trip cases).
//
//   bench_message_path [repetitions [scale [case]]]
//       repetitions of every comparison (default 5); scale multiplies the
//       message counts (default 1); case runs only the lines whose name
//       contains that text.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor/qor.h"
#include "udp_stack_node.hpp"

namespace {

using namespace bench_udp;

// ---- figures ---------------------------------------------------------------

int64_t cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One side's result of one repetition: its figure (microseconds per round
// trip, or messages per second) and CPU microseconds per message.
struct Run {
  double figure = 0;
  double cpu_us = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Comparison {
  const char *name;
  const char *unit;
  bool lower_is_better;  // the ratio is library / baseline either way
  std::vector<Run> library;
  std::vector<Run> baseline;

  void print() const {
    std::vector<double> ratios, figures_l, figures_b, cpu_l, cpu_b;
    for (size_t i = 0; i < library.size() && i < baseline.size(); ++i) {
      if (baseline[i].figure > 0) ratios.push_back(library[i].figure / baseline[i].figure);
      figures_l.push_back(library[i].figure);
      figures_b.push_back(baseline[i].figure);
      cpu_l.push_back(library[i].cpu_us);
      cpu_b.push_back(baseline[i].cpu_us);
    }
    if (ratios.empty()) {
      std::printf("%-30s (no result)\n", name);
      return;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-30s %-6s %11.1f %11.1f   %5.2f %5.2f %5.2f   %7.2f %7.2f\n", name, unit,
                median(figures_l), median(figures_b), ratios.front(), median(ratios),
                ratios.back(), median(cpu_l), median(cpu_b));
    std::fflush(stdout);
  }
};

// ---- the udp cases -----------------------------------------------------------

constexpr uint32_t kToEcho = 0x5001;    // label the echo process receives
constexpr uint32_t kFromEcho = 0x5002;  // label this process receives
constexpr uint32_t kWindow = 64;
constexpr uint32_t kReportEvery = 16;
constexpr uint32_t kUdpRoom = 8192;  // largest message of the udp stack here
// The first payload byte tells the echo process what to do.
constexpr uint8_t kPing = 'P';      // send it back
constexpr uint8_t kStream = 'S';    // count it, report every kReportEvery
constexpr uint8_t kReport = 'R';    // (from the echo) 4-byte count follows
constexpr uint8_t kReset = 'Z';     // counting and CPU time start again; answered 'z'
constexpr uint8_t kCpuQuery = 'C';  // answered 'c' + 8 bytes: CPU ns since the reset

// What the echo process does with one message; `reply` sends an answer of
// the given bytes. Shared by the stack echo and the plain echo.
class EchoLogic {
 public:
  template <class Reply>
  void handle(const uint8_t *data, uint32_t size, Reply reply) {
    if (size == 0) return;
    switch (data[0]) {
      case kPing:
        reply(data, size);
        break;
      case kStream:
        if (++counted_ % kReportEvery == 0) {
          uint8_t report[5] = {kReport};
          std::memcpy(report + 1, &counted_, sizeof counted_);
          reply(report, sizeof report);
        }
        break;
      case kReset: {
        counted_ = 0;
        cpu_start_ = cpu_ns();
        const uint8_t answer = 'z';
        reply(&answer, 1);
        break;
      }
      case kCpuQuery: {
        uint8_t answer[9] = {'c'};
        const int64_t used = cpu_ns() - cpu_start_;
        std::memcpy(answer + 1, &used, sizeof used);
        reply(answer, sizeof answer);
        break;
      }
      default:
        break;
    }
  }

 private:
  uint32_t counted_ = 0;
  int64_t cpu_start_ = 0;
};

[[noreturn]] void stack_echo(Ports local, Ports remote) {
  if (port_Configure() != port_Status_SUCCESS) std::_Exit(1);
  Node node(2, local, remote, kToEcho, NodeShape{false, kUdpRoom});
  node.wait_for_peer(kFromEcho);
  EchoLogic logic;
  for (;;) {
    if (node.receive(QOR_WAIT_FOREVER) != 0) continue;
    logic.handle(node.received(), node.received_size(), [&](const uint8_t *bytes, uint32_t n) {
      std::memmove(node.data(), bytes, n);
      node.send(kFromEcho, n);
    });
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

[[noreturn]] void plain_echo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) std::_Exit(1);
  std::vector<uint8_t> buffer(65536);
  EchoLogic logic;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), &length);
    if (n <= 0) continue;
    logic.handle(buffer.data(), static_cast<uint32_t>(n), [&](const uint8_t *bytes, uint32_t size) {
      sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr *>(&from), length);
    });
  }
}

// The sending side of a udp case, over the stack or over a plain socket.
class UdpSide {
 public:
  virtual ~UdpSide() = default;
  virtual uint8_t *out() = 0;
  virtual bool send(uint32_t size) = 0;
  // The next message, or null after the timeout.
  virtual const uint8_t *receive(uint32_t timeout_ms, uint32_t *size) = 0;

  // Sends a one-byte request and waits for its answer (first byte `answer`),
  // passing over anything else (late reports).
  const uint8_t *request(uint8_t what, uint8_t answer, uint32_t *size) {
    out()[0] = what;
    if (!send(1)) fail("request", what);
    for (int i = 0; i < 100000; ++i) {
      const uint8_t *got = receive(2000, size);
      if (got == nullptr) fail("request answer", what);
      if (*size > 0 && got[0] == answer) return got;
    }
    fail("request answer", what);
  }
  void reset() {
    uint32_t size = 0;
    request(kReset, 'z', &size);
  }
  int64_t peer_cpu_ns() {
    uint32_t size = 0;
    const uint8_t *got = request(kCpuQuery, 'c', &size);
    int64_t used = 0;
    if (size >= 9) std::memcpy(&used, got + 1, sizeof used);
    return used;
  }
};

class StackSide final : public UdpSide {
 public:
  StackSide(Ports mine, Ports echo) : node_(1, mine, echo, kFromEcho, NodeShape{false, kUdpRoom}) {
    node_.wait_for_peer(kToEcho);
  }
  uint8_t *out() override { return node_.data(); }
  bool send(uint32_t size) override { return node_.send(kToEcho, size) == 0; }
  const uint8_t *receive(uint32_t timeout_ms, uint32_t *size) override {
    if (node_.receive(timeout_ms) != 0) return nullptr;
    *size = node_.received_size();
    return node_.received();
  }

 private:
  Node node_;
};

class PlainSide final : public UdpSide {
 public:
  explicit PlainSide(uint16_t echo_port)
      : fd_(socket(AF_INET, SOCK_DGRAM, 0)), to_(loopback(echo_port)), out_(65536), in_(65536) {
    if (fd_ < 0) fail("plain socket", 0);
  }
  ~PlainSide() override { close(fd_); }
  uint8_t *out() override { return out_.data(); }
  bool send(uint32_t size) override {
    return sendto(fd_, out_.data(), size, 0, reinterpret_cast<const sockaddr *>(&to_),
                  sizeof to_) == static_cast<ssize_t>(size);
  }
  const uint8_t *receive(uint32_t timeout_ms, uint32_t *size) override {
    if (timeout_ms != timeout_ms_) {
      timeval t{static_cast<time_t>(timeout_ms / 1000),
                static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      timeout_ms_ = timeout_ms;
    }
    const ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
    if (n < 0) return nullptr;
    *size = static_cast<uint32_t>(n);
    return in_.data();
  }

 private:
  int fd_;
  sockaddr_in to_;
  std::vector<uint8_t> out_, in_;
  uint32_t timeout_ms_ = 0;
};

// Median round trip in microseconds; CPU per round trip of both processes.
Run round_trips(UdpSide &side, uint32_t payload, uint32_t count) {
  side.reset();
  std::vector<int64_t> times;
  times.reserve(count);
  const int64_t cpu_before = cpu_ns();
  for (uint32_t i = 0; i < count + 100; ++i) {  // the first 100 warm up
    uint8_t *data = side.out();
    std::memset(data, 0x5A, payload);
    data[0] = kPing;
    std::memcpy(data + 1, &i, sizeof i);
    const int64_t start = now_ns();
    if (!side.send(payload)) fail("send", i);
    bool answered = false;
    while (!answered) {
      uint32_t size = 0;
      const uint8_t *got = side.receive(1000, &size);
      if (got == nullptr) break;
      uint32_t echoed = 0;
      if (size >= 5) std::memcpy(&echoed, got + 1, sizeof echoed);
      answered = got[0] == kPing && echoed == i && size == payload;
    }
    if (answered && i >= 100) times.push_back(now_ns() - start);
  }
  const int64_t cpu = cpu_ns() - cpu_before + side.peer_cpu_ns();
  Run run;
  if (times.empty()) return run;
  std::sort(times.begin(), times.end());
  run.figure = static_cast<double>(times[times.size() / 2]) / 1000.0;
  run.cpu_us = static_cast<double>(cpu) / 1000.0 / (count + 100);
  return run;
}

// Messages per second streamed one way, at most kWindow unreported.
Run one_way(UdpSide &side, uint32_t payload, uint32_t count) {
  count -= count % kReportEvery;
  side.reset();
  const int64_t cpu_before = cpu_ns();
  uint32_t sent = 0, reported = 0;
  const int64_t start = now_ns();
  while (reported < count) {
    while (sent < count && sent - reported < kWindow) {
      uint8_t *data = side.out();
      std::memset(data, 0x33, payload);
      data[0] = kStream;
      if (!side.send(payload)) fail("send", sent);
      ++sent;
    }
    uint32_t size = 0;
    const uint8_t *got = side.receive(2000, &size);
    if (got == nullptr) {
      std::fprintf(stderr, "one-way: a report was lost at %u of %u (sent %u)\n", reported, count,
                   sent);
      return Run{};
    }
    if (got[0] == kReport && size == 5) {
      uint32_t counted = 0;
      std::memcpy(&counted, got + 1, sizeof counted);
      reported = std::max(reported, counted);
    }
  }
  const double seconds = static_cast<double>(now_ns() - start) / 1e9;
  const int64_t cpu = cpu_ns() - cpu_before + side.peer_cpu_ns();
  return Run{count / seconds, static_cast<double>(cpu) / 1000.0 / count};
}

// ---- the in-process cases ------------------------------------------------------

constexpr uint32_t kStreamWindow = 256;
constexpr uint32_t kQueueDepth = 1024;
constexpr uint64_t kStop = ~uint64_t{0};

// A bounded queue of fixed slots under one mutex and condition variable: the
// plain way to hand messages between threads.
class CondvarQueue {
 public:
  CondvarQueue(uint32_t depth, uint32_t slot_bytes)
      : slots_(depth), sizes_(depth), slot_bytes_(slot_bytes), storage_(size_t{depth} * slot_bytes) {}
  void push(const void *data, uint32_t size) {
    {
      std::unique_lock lock(mutex_);
      not_full_.wait(lock, [&] { return count_ < slots_; });
      const uint32_t at = (head_ + count_) % slots_;
      std::memcpy(&storage_[size_t{at} * slot_bytes_], data, size);
      sizes_[at] = size;
      ++count_;
    }
    not_empty_.notify_one();
  }
  uint32_t pop(void *data) {
    uint32_t size = 0;
    {
      std::unique_lock lock(mutex_);
      not_empty_.wait(lock, [&] { return count_ != 0; });
      size = sizes_[head_];
      std::memcpy(data, &storage_[size_t{head_} * slot_bytes_], size);
      head_ = (head_ + 1) % slots_;
      --count_;
    }
    not_full_.notify_one();
    return size;
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  uint32_t slots_;
  std::vector<uint32_t> sizes_;
  uint32_t slot_bytes_;
  std::vector<uint8_t> storage_;
  uint32_t head_ = 0, count_ = 0;
};

ZU_Message_Type make_message(uint32_t size) {
  ZU_Status status = 0;
  ZU_Message_Type message =
      ZU_Message_Create_Ex_With_Buffer(size, nullptr, nullptr, 0, 0, 0, &status);
  if (message == nullptr) fail("message", status);
  return message;
}

ZU_Endpoint_Type make_endpoint(ZU_Router_Type router, uint32_t depth, uint32_t label) {
  ZU_Status status = 0;
  ZU_Endpoint_Type endpoint =
      ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router, 0, 0, depth, 0, 4096, 0, &status);
  if (endpoint == nullptr) fail("endpoint", status);
  if (ZU_Endpoint_Register(endpoint, label, nullptr) != 0) fail("label registration", 0);
  return endpoint;
}

ZU_Status endpoint_send(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0, 0);
#else
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0);
#endif
}

ZU_Status endpoint_receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Receive(endpoint, message, 0, QOR_WAIT_FOREVER);
#else
  return ZU_Endpoint_Receive(endpoint, message, QOR_WAIT_FOREVER);
#endif
}

uint64_t sequence_of(ZU_Message_Type message) {
  uint64_t sequence = 0;
  std::memcpy(&sequence, ZU_Message_get_Buffer_Address(message, nullptr), sizeof sequence);
  return sequence;
}

void stamp(ZU_Message_Type message, uint32_t label, uint32_t payload, uint64_t sequence) {
  std::memcpy(ZU_Message_get_Buffer_Address(message, nullptr), &sequence, sizeof sequence);
  ZU_Message_set_Label(message, label);
  ZU_Message_set_Data_Size(message, payload);
}

class InProcess {
 public:
  InProcess() {
    zu_router_database_configuration_structure database{2, 4, 4, 128, 32, 0, 0, 0};
    ZU_Status status = 0;
    database_ =
        ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    if (database_ == nullptr) fail("database", status);
    zu_router_configuration_structure configuration{};
    configuration.BUFFER_SIZE = 256;
    configuration.NODE_ID = 1;
    router_ = ZU_Router_Create(database_, nullptr, nullptr, &configuration, &status);
    if (router_ == nullptr) fail("router", status);
  }
  ~InProcess() {
    ZU_Router_Delete(router_);
    ZU_Router_Database_Delete(database_);
  }

  // The sender and the window are the same for both sides: the sender yields
  // while the slowest receiver is kStreamWindow messages behind.
  template <class Send, class ReceiverLoop>
  Run stream(int receivers, uint64_t messages, Send send, ReceiverLoop receive_loop) {
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> received;
    for (int r = 0; r < receivers; ++r)
      received.push_back(std::make_unique<std::atomic<uint64_t>>(0));
    std::vector<std::thread> threads;
    for (int r = 0; r < receivers; ++r)
      threads.emplace_back([&, r] { receive_loop(r, *received[r]); });
    auto slowest = [&] {
      uint64_t low = ~uint64_t{0};
      for (auto &count : received) low = std::min(low, count->load(std::memory_order_acquire));
      return low;
    };
    const int64_t cpu_before = cpu_ns();
    const int64_t started = now_ns();
    for (uint64_t i = 0; i < messages; ++i) {
      while (i >= slowest() + kStreamWindow) std::this_thread::yield();
      send(i);
    }
    while (slowest() < messages) std::this_thread::yield();
    const int64_t elapsed = now_ns() - started;
    const int64_t cpu = cpu_ns() - cpu_before;
    send(kStop);
    for (auto &thread : threads) thread.join();
    return Run{messages * 1e9 / static_cast<double>(elapsed),
               static_cast<double>(cpu) / 1000.0 / static_cast<double>(messages)};
  }

  Run router_stream(uint32_t payload, int receivers, uint64_t messages) {
    std::vector<ZU_Endpoint_Type> endpoints;
    for (int r = 0; r < receivers; ++r)
      endpoints.push_back(make_endpoint(router_, kQueueDepth, kDataLabel));
    ZU_Endpoint_Type sender = make_endpoint(router_, 1, kDataLabel + 1);
    ZU_Message_Type message = make_message(4096);
    const Run run = stream(
        receivers, messages,
        [&](uint64_t i) {
          stamp(message, kDataLabel, payload, i);
          if (endpoint_send(sender, message) != 0) fail("send", 0);
        },
        [&](int r, std::atomic<uint64_t> &count) {
          ZU_Message_Type in = make_message(4096);
          for (;;) {
            if (endpoint_receive(endpoints[r], &in) != 0) continue;
            const uint64_t sequence = sequence_of(in);
            if (sequence == kStop) break;
            count.store(sequence + 1, std::memory_order_release);
          }
          ZU_Message_Delete(in);
        });
    ZU_Message_Delete(message);
    ZU_Endpoint_Delete(sender);
    for (ZU_Endpoint_Type endpoint : endpoints) ZU_Endpoint_Delete(endpoint);
    return run;
  }

  Run queue_stream(uint32_t payload, int receivers, uint64_t messages) {
    std::vector<std::unique_ptr<CondvarQueue>> queues;
    for (int r = 0; r < receivers; ++r)
      queues.push_back(std::make_unique<CondvarQueue>(kQueueDepth, 4096));
    std::vector<uint8_t> out(4096, 0x5A);
    return stream(
        receivers, messages,
        [&](uint64_t i) {
          std::memcpy(out.data(), &i, sizeof i);
          for (auto &queue : queues) queue->push(out.data(), payload);
        },
        [&](int r, std::atomic<uint64_t> &count) {
          std::vector<uint8_t> in(4096);
          for (;;) {
            queues[r]->pop(in.data());
            uint64_t sequence = 0;
            std::memcpy(&sequence, in.data(), sizeof sequence);
            if (sequence == kStop) break;
            count.store(sequence + 1, std::memory_order_release);
          }
        });
  }

  // Median round trip in microseconds; CPU per round trip.
  template <class Bounce, class Echo>
  Run ping_pong(uint64_t round_trips, Bounce bounce, Echo echo_loop) {
    std::thread echo(echo_loop);
    std::vector<int64_t> times;
    times.reserve(round_trips);
    const int64_t cpu_before = cpu_ns();
    for (uint64_t i = 0; i < round_trips; ++i) {
      const int64_t sent = now_ns();
      bounce(i);
      times.push_back(now_ns() - sent);
    }
    const int64_t cpu = cpu_ns() - cpu_before;
    bounce(kStop);
    echo.join();
    std::sort(times.begin(), times.end());
    return Run{static_cast<double>(times[times.size() / 2]) / 1000.0,
               static_cast<double>(cpu) / 1000.0 / static_cast<double>(round_trips)};
  }

  Run router_ping_pong(uint32_t payload, uint64_t round_trips) {
    ZU_Endpoint_Type pinger = make_endpoint(router_, 4, kPongLabel);
    ZU_Endpoint_Type ponger = make_endpoint(router_, 4, kPingLabel);
    ZU_Message_Type message = make_message(4096);
    ZU_Message_Type reply = make_message(4096);
    const Run run = ping_pong(
        round_trips,
        [&](uint64_t i) {
          stamp(message, kPingLabel, payload, i);
          endpoint_send(pinger, message);
          while (endpoint_receive(pinger, &reply) != 0) {
          }
        },
        [&] {
          ZU_Message_Type in = make_message(4096);
          for (;;) {
            if (endpoint_receive(ponger, &in) != 0) continue;
            const bool stop = sequence_of(in) == kStop;
            ZU_Message_set_Label(in, kPongLabel);
            endpoint_send(ponger, in);
            if (stop) break;
          }
          ZU_Message_Delete(in);
        });
    ZU_Message_Delete(message);
    ZU_Message_Delete(reply);
    ZU_Endpoint_Delete(pinger);
    ZU_Endpoint_Delete(ponger);
    return run;
  }

  Run queue_ping_pong(uint32_t payload, uint64_t round_trips) {
    CondvarQueue ping(4, 4096), pong(4, 4096);
    std::vector<uint8_t> out(4096, 0x5A), in(4096);
    return ping_pong(
        round_trips,
        [&](uint64_t i) {
          std::memcpy(out.data(), &i, sizeof i);
          ping.push(out.data(), payload);
          pong.pop(in.data());
        },
        [&] {
          std::vector<uint8_t> echoed(4096);
          for (;;) {
            const uint32_t size = ping.pop(echoed.data());
            uint64_t sequence = 0;
            std::memcpy(&sequence, echoed.data(), sizeof sequence);
            pong.push(echoed.data(), size);
            if (sequence == kStop) break;
          }
        });
  }

 private:
  static constexpr uint32_t kDataLabel = 100;
  static constexpr uint32_t kPingLabel = 200;
  static constexpr uint32_t kPongLabel = 201;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
};

const char *selected = nullptr;
bool wanted(const char *name) {
  return selected == nullptr || std::strstr(name, selected) != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double scale = argc > 2 ? std::max(0.01, std::atof(argv[2])) : 1.0;
  if (argc > 3) selected = argv[3];
  auto scaled = [&](double count) { return static_cast<uint32_t>(std::max(64.0, count * scale)); };

  const Ports mine{free_port(), free_port()};
  const Ports echo{free_port(), free_port()};
  const uint16_t plain_port = free_port();
  const bool udp = wanted("udp round trip 64 B") || wanted("udp round trip 4 KiB") ||
                   wanted("udp one-way 64 B, window 64");
  // The echo processes are forked before this process starts any thread.
  pid_t stack_child = -1, plain_child = -1;
  if (udp) {
    stack_child = fork();
    if (stack_child == 0) stack_echo(echo, mine);
    plain_child = fork();
    if (plain_child == 0) plain_echo(plain_port);
    if (stack_child < 0 || plain_child < 0) fail("fork", 0);
  }
  if (port_Configure() != port_Status_SUCCESS) fail("port layer", 0);

  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%-30s %-6s %11s %11s   %-17s   %-15s\n", "case", "unit", "library", "baseline",
              "ratio min med max", "cpu us/msg l / b");
  {
    Comparison trip64{"udp round trip 64 B", "us", true, {}, {}};
    Comparison trip4k{"udp round trip 4 KiB", "us", true, {}, {}};
    Comparison way64{"udp one-way 64 B, window 64", "msg/s", false, {}, {}};
    if (udp) {
      StackSide stack(mine, echo);
      PlainSide plain(plain_port);
      for (int r = 0; r < repetitions; ++r) {
        if (wanted(trip64.name)) {
          trip64.library.push_back(round_trips(stack, 64, scaled(5000)));
          trip64.baseline.push_back(round_trips(plain, 64, scaled(5000)));
        }
        if (wanted(trip4k.name)) {
          trip4k.library.push_back(round_trips(stack, 4096, scaled(3000)));
          trip4k.baseline.push_back(round_trips(plain, 4096, scaled(3000)));
        }
        if (wanted(way64.name)) {
          way64.library.push_back(one_way(stack, 64, scaled(50000)));
          way64.baseline.push_back(one_way(plain, 64, scaled(50000)));
        }
      }
    }
    for (const Comparison *c : {&trip64, &trip4k, &way64})
      if (!c->library.empty()) c->print();
  }
  if (udp) {
    kill(stack_child, SIGKILL);
    kill(plain_child, SIGKILL);
    waitpid(stack_child, nullptr, 0);
    waitpid(plain_child, nullptr, 0);
  }
  {
    InProcess bench;
    struct StreamCase {
      Comparison comparison;
      uint32_t payload;
      int receivers;
    };
    StreamCase streams[] = {{{"stream 64 B, 1 receiver", "msg/s", false, {}, {}}, 64, 1},
                            {{"stream 64 B, 4 receivers", "msg/s", false, {}, {}}, 64, 4},
                            {{"stream 4 KiB, 1 receiver", "msg/s", false, {}, {}}, 4096, 1}};
    Comparison pingpong{"ping-pong 64 B", "us", true, {}, {}};
    for (int r = 0; r < repetitions; ++r) {
      for (StreamCase &s : streams) {
        if (!wanted(s.comparison.name)) continue;
        s.comparison.library.push_back(bench.router_stream(s.payload, s.receivers, scaled(200000)));
        s.comparison.baseline.push_back(bench.queue_stream(s.payload, s.receivers, scaled(200000)));
      }
      if (wanted(pingpong.name)) {
        pingpong.library.push_back(bench.router_ping_pong(64, scaled(50000)));
        pingpong.baseline.push_back(bench.queue_ping_pong(64, scaled(50000)));
      }
    }
    for (const StreamCase &s : streams)
      if (!s.comparison.library.empty()) s.comparison.print();
    if (!pingpong.library.empty()) pingpong.print();
  }
  std::printf("load average at end:   %s\n", load_average().c_str());
  std::printf("(ratio: library / baseline per repetition; for us lower is better, for msg/s\n"
              " higher; cpu: CPU time of every process taking part per message or round trip)\n");
  port_Destroy();
  return 0;
}
