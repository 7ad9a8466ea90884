// TCP between two processes on 127.0.0.1, over the tcp stack (the router's
// own layer over the TCP socket binding, built by the library's builder from
// configuration sections; messages sent reliable, so over the connection)
// and, in the same run, over a plain TCP connection with TCP_NODELAY:
//   round trip: one message bounced by an echo process, 64-byte and 1 KiB
//     payloads; median and 99th percentile, and the stack's figure as a
//     multiple of the plain socket's.
//   one-way: messages streamed to the echo process, which reports the count
//     every 512 and when the last has come; over the stack at most 2048
//     unreported in flight (the echo's endpoint queue of 4096 drops what finds
//     it full, as any endpoint does), over the plain socket TCP's own flow
//     control; messages per second, and the plain socket's figure over the
//     stack's.
// Round trips are measured from just before the send to just after the
// receive returns, with a steady clock.
//
//   bench_tcp_pingpong [round trips [one-way messages]]   (default 20000, 200000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pingpong_measure.hpp"
#include "qor/qor.h"
#include "qor/zu_startup.h"

namespace {

constexpr uint32_t kToEcho = 0x6001;
constexpr uint32_t kFromEcho = 0x6002;
constexpr uint8_t kPing = 'P';
constexpr uint8_t kStream = 'S';
constexpr uint8_t kLast = 'L';  // the last of a stream: the echo answers with the count
constexpr uint8_t kReport = 'R';  // (from the echo) the count so far, every kReportEvery
// Must not exceed kWindow: a sender stopped at a full window would otherwise wait for a report
// that the echo has no reason to send.
constexpr uint32_t kReportEvery = 512;
// Messages not yet reported that the stack's sender lets be in flight: the
// echo's endpoint queue (4096) drops what finds it full, as any endpoint does.
constexpr uint32_t kWindow = 2048;
// Largest payload in bytes: it sizes the stack's message buffers and the plain echo's buffer, and
// the plain echo exits on a longer length. A larger size in main needs a larger value here.
constexpr uint32_t kRoom = 1024;

using bench_pingpong::fail;
using bench_pingpong::now_ns;

// Called before each fork, so that parent and child know the same port number.
uint16_t free_port() { return bench_pingpong::free_loopback_port(SOCK_STREAM); }

// ---- the tcp stack ------------------------------------------------------------------

class StackNode {
 public:
  // The order matters: library start-up, configuration, router, configuration readers, then the
  // stack built on the router, and the endpoint last. Each failure goes to fail, so no step has to
  // cope with a half-built node.
  StackNode(uint16_t node_id, uint16_t first_port, uint32_t receive_label) {
    if (ZU_Initialization_Configure(16384, 0, 0, 10000) != 0) fail("start-up", 0);
    config_database database{};
    const auto add = [&](const char *section, const char *key, const std::string &value) {
      if (add_config_item(&database, section, key, value.c_str()) != 0) fail("config item", 0);
    };
    add("ROUTER_CONFIG", "NODE_ID", std::to_string(node_id));
    add("ROUTER_CONFIG", "TRANSMIT_OPTIONS", "1");
    for (const char *entry : {"100,8", "256,128", "256,256", "256,1100"})
      add("ROUTER_BUFFER_POOLS", "POOL_ENTRY", entry);
    const char *tcp = "TCP_MEDIA_BINDING_CONFIG";
    add(tcp, "LOCAL_PORT", std::to_string(first_port));
    add(tcp, "NUM_PORTS", "8");
    // Both processes pass the same first_port, so both name the same server address, whichever of
    // them comes to hold it.
    add(tcp, "SERVER_ADDRESS", "127.0.0.1:" + std::to_string(first_port));
    add(tcp, "TIMER_RATE", "100");
    add(tcp, "RECV_THREAD_STACK_SIZE", "262144");
    configure_router_params(&database);
    configure_database_params(&database);
    router_ = initialize_qor_router();
    if (router_ == nullptr) fail("router", 0);
    if (configure_tcp_buffer_pools_params(&database) != 0 ||
        configure_tcp_router_protocol_params(&database) != 0 ||
        configure_tcp_media_binding_params(&database) != 0)
      fail("configuration readers", 0);
    // Deleted only after the last reader that takes its address has run.
    delete_config_database(&database);
    stacks_[0] = tcp_media_binding_configure(router_);
    if (stacks_[0] == ZU_STACK_BUILD_FAILED) fail("tcp_media_binding_configure", 0);
    // One argument for each entry of stacks_; the count of 1 in the call covers both arrays.
    const uint32_t arguments[1] = {0};
    if (register_qor_router_protocols(router_, stacks_, arguments, 1) != 0) fail("stack start", 0);
    ZU_Status status = 0;
    // The queue depth of 4096 has to stay above kWindow, or a streaming sender could overrun the
    // receiving endpoint.
    endpoint_ = ZU_Endpoint_Create_Dynamic_With_Domain("pingpong", 0, router_, 0, 0, 4096, 0,
                                                       kRoom, 0, &status);
    // Two messages serve the whole run: outgoing_ is refilled for each send, while incoming_ is
    // handed to each receive by address.
    outgoing_ = ZU_Message_Create_With_Buffer(kRoom, 0, 0, &status);
    incoming_ = ZU_Message_Create_With_Buffer(kRoom, 0, 0, &status);
    if (endpoint_ == nullptr || outgoing_ == nullptr || incoming_ == nullptr)
      fail("endpoint", status);
    if (ZU_Endpoint_Register(endpoint_, receive_label, nullptr) != 0) fail("label", 0);
  }
  // Takes down in the reverse order of the constructor, so that nothing goes while something built
  // on it remains. The echo process doesn't get here: it loops until it is killed.
  ~StackNode() {
    ZU_Message_Delete(incoming_);
    ZU_Message_Delete(outgoing_);
    ZU_Endpoint_Delete(endpoint_);
    deregister_qor_router_protocols(router_, stacks_, 1);
    tcp_media_binding_shutdown();
    shutdown_qor_router(router_);
    ZU_Initialization_Shutdown();
  }

  // Asks the router database where a local send to this label would go, and answers true if one of
  // the results is a protocol, meaning that the label is reached through the stack. A query that
  // can't be opened counts as false, so wait_for just tries again.
  bool wants(uint32_t label) const {
    zu_router_query_key key{};
    key.label = label;
    ZU_Router_Database_Query_Type query = nullptr;
    bool found = false;
    if (ZU_Router_Database_Query_Open(get_qor_router_database(router_), &key,
                                      ZU_ROUTER_QUERY_LOCAL_SEND, &query) == 0) {
      while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query))
        if (result->kind == ZU_ROUTER_RESULT_PROTOCOL) found = true;
      ZU_Router_Database_Query_Close(query);
    }
    return found;
  }
  // Polls until a route to the peer's label exists, and gives up after 20000 sleeps. Call it
  // before the first send to a label, since until then no route through the stack is known for it.
  void wait_for(uint32_t label) {
    for (int i = 0; i < 20000 && !wants(label); ++i) port_Thread_Sleep(1);
    if (!wants(label)) fail("the peer's registration", 0);
  }
  // Payload of the outgoing message, filled in place before send. Callers write to it again as
  // soon as send returns, and stack_round_trips relies on the earlier contents still being there.
  uint8_t *data() { return static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(outgoing_, nullptr)); }
  void send(uint32_t label, uint32_t size) {
    ZU_Message_set_Data_Size(outgoing_, size);
    ZU_Message_set_Label(outgoing_, label);
    ZU_Message_set_Domain(outgoing_, 0);
    // Running out of memory is taken as passing: the send is repeated at once, without a sleep,
    // until it is accepted. That waiting counts in the measured time. Any other error ends the
    // run.
    for (;;) {
#if QOR_OLDER_EDITION
      const ZU_Status status = ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, ZU_ROUTER_QOS_RELIABLE, 0);
#else
      const ZU_Status status = ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, ZU_ROUTER_QOS_RELIABLE);
#endif
      if (status == 0) return;
      if (status != ZU_Status_NO_MEMORY) fail("send", status);
    }
  }
  // The next message's data and size.
  const uint8_t *receive(uint32_t *size) {
#if QOR_OLDER_EDITION
    const ZU_Status status = ZU_Endpoint_Receive(endpoint_, &incoming_, 0, QOR_WAIT_FOREVER);
#else
    const ZU_Status status = ZU_Endpoint_Receive(endpoint_, &incoming_, QOR_WAIT_FOREVER);
#endif
    // The wait has no time limit, so an answer that never comes shows as a hang, not as an error
    // here.
    if (status != 0) fail("receive", status);
    *size = ZU_Message_get_Data_Size(incoming_, nullptr);
    // Points into incoming_, so the caller must be done with it before the next receive.
    return static_cast<const uint8_t *>(ZU_Message_get_Buffer_Address(incoming_, nullptr));
  }

 private:
  ZU_Router_Type router_ = nullptr;
  ZU_Router_Protocol_Type stacks_[1] = {};
  ZU_Endpoint_Type endpoint_ = nullptr;
  ZU_Message_Type outgoing_ = nullptr;
  ZU_Message_Type incoming_ = nullptr;
};

// Serves one peer until killed. It waits for the peer's label before it reads anything, because
// every answer goes to that label.
[[noreturn]] void stack_echo(uint16_t first_port) {
  StackNode node(2, first_port, kToEcho);
  node.wait_for(kFromEcho);
  uint32_t streamed = 0;
  for (;;) {
    uint32_t size = 0;
    const uint8_t *got = node.receive(&size);
    // The kind is the first payload byte, so an empty message has none to look at.
    if (size == 0) continue;
    if (got[0] == kPing) {
      std::memcpy(node.data(), got, size);
      node.send(kFromEcho, size);
    } else if (got[0] == kStream) {
      // Answers are 8 bytes: the kind, then the count at offset 1, copied with memcpy because that
      // offset is unaligned. Messages 512, 1024, 1536 and so on each cause one.
      if (++streamed % kReportEvery == 0) {
        node.data()[0] = kReport;
        std::memcpy(node.data() + 1, &streamed, 4);
        node.send(kFromEcho, 8);
      }
    } else if (got[0] == kLast) {
      // The last message counts too: 200000 sent are 199999 of kStream and one of kLast, and the
      // answer says 200000. The reset below lets the next stream start from zero.
      ++streamed;
      node.data()[0] = kLast;
      std::memcpy(node.data() + 1, &streamed, 4);
      node.send(kFromEcho, 8);
      streamed = 0;
    }
  }
}

// ---- plain sockets ----------------------------------------------------------------

bool read_all(int fd, uint8_t *data, size_t size) {
  // TCP delivers bytes, not messages, so one recv may bring only part of what was asked for. A
  // closed connection (0) and an error (-1) both give false.
  while (size != 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
bool write_all(int fd, const uint8_t *data, size_t size) {
  while (size != 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
// Without this, Nagle's algorithm may hold back a small write until earlier data is acknowledged,
// which would distort the latency figures.
void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Messages on the plain connection: a 4-byte length, then the payload.
[[noreturn]] void plain_echo(uint16_t port) {
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // One client is expected, so a backlog of 1 is enough and accept is called once.
  if (bind(listening, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listening, 1) != 0)
    std::_Exit(1);
  const int fd = accept(listening, nullptr, nullptr);
  no_delay(fd);
  // The payload is read in at offset 4, leaving room for the length in front, so that a ping goes
  // back in a single write.
  std::vector<uint8_t> buffer(kRoom + 4);
  uint32_t streamed = 0;
  for (;;) {
    uint32_t size = 0;
    // Checks the length before reading the payload, so the read can't run past the buffer. A
    // connection that has ended also leads here and ends the process.
    if (!read_all(fd, reinterpret_cast<uint8_t *>(&size), 4) || size > kRoom ||
        !read_all(fd, buffer.data() + 4, size))
      std::_Exit(0);
    if (buffer[4] == kPing) {
      std::memcpy(buffer.data(), &size, 4);
      write_all(fd, buffer.data(), 4 + size);
    } else if (buffer[4] == kStream) {
      ++streamed;
    } else if (buffer[4] == kLast) {
      ++streamed;
      // A length of 4 and then the count, in host byte order since both ends are on one machine.
      // No kind is needed: plain_stream reads exactly these 8 bytes.
      const uint32_t answer[2] = {4, streamed};
      write_all(fd, reinterpret_cast<const uint8_t *>(answer), 8);
      streamed = 0;
    }
  }
}

// The child may not be listening yet, so a refused connection is tried again, up to 2000 times
// about 1 ms apart. Each attempt takes a new socket, as the state of one whose connect failed is
// not specified. The function relies on fail not returning.
int plain_connect(uint16_t port) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
      no_delay(fd);
      return fd;
    }
    close(fd);
    usleep(1000);
  }
  fail("plain connect", 0);
}

// ---- measuring ----------------------------------------------------------------------

struct Figures {
  double median_us = 0, p99_us = 0, per_second = 0;
};

// Sorts the caller's samples in place and picks by index, turning nanoseconds into microseconds.
// With 20000 samples the median is element 10000 and the 99th percentile element 19800. It needs
// at least one sample.
Figures summarize(std::vector<int64_t> &rtt) {
  std::sort(rtt.begin(), rtt.end());
  Figures f;
  f.median_us = rtt[rtt.size() / 2] / 1000.0;
  f.p99_us = rtt[rtt.size() * 99 / 100] / 1000.0;
  return f;
}

Figures plain_round_trips(int fd, uint32_t size, uint32_t count) {
  std::vector<uint8_t> out(4 + size, 0x33), in(4 + size);
  std::memcpy(out.data(), &size, 4);
  out[4] = kPing;
  std::vector<int64_t> rtt;
  rtt.reserve(count);
  // For a count of 20000 this makes 22000 trips and keeps the last 20000. A count below 10 has no
  // warm-up.
  for (uint32_t i = 0; i < count + count / 10; ++i) {
    const int64_t start = now_ns();
    if (!write_all(fd, out.data(), out.size()) || !read_all(fd, in.data(), in.size()))
      fail("plain round trip", 0);
    if (i >= count / 10) rtt.push_back(now_ns() - start);  // the first tenth warms up
  }
  return summarize(rtt);
}

double plain_stream(int fd, uint32_t size, uint32_t count) {
  std::vector<uint8_t> out(4 + size, 0x44);
  std::memcpy(out.data(), &size, 4);
  const int64_t start = now_ns();
  for (uint32_t i = 0; i < count; ++i) {
    out[4] = i + 1 == count ? kLast : kStream;
    if (!write_all(fd, out.data(), out.size())) fail("plain stream", 0);
  }
  uint32_t answer[2] = {};
  // Waiting for the count keeps the clock running until the echo has read the whole stream, so the
  // rate is that of delivery and not just of filling socket buffers.
  if (!read_all(fd, reinterpret_cast<uint8_t *>(answer), 8) || answer[1] != count)
    fail("plain stream count", answer[1]);
  return count / ((now_ns() - start) / 1e9);
}

Figures stack_round_trips(StackNode &node, uint32_t size, uint32_t count) {
  std::memset(node.data(), 0x33, size);
  std::vector<int64_t> rtt;
  rtt.reserve(count);
  for (uint32_t i = 0; i < count + count / 10; ++i) {
    node.data()[0] = kPing;
    const int64_t start = now_ns();
    node.send(kToEcho, size);
    uint32_t got = 0;
    node.receive(&got);
    // Only one message is in flight, so the next one received must be the echo of this ping.
    if (got != size) fail("stack round trip size", got);
    if (i >= count / 10) rtt.push_back(now_ns() - start);
  }
  return summarize(rtt);
}

double stack_stream(StackNode &node, uint32_t size, uint32_t count) {
  const int64_t start = now_ns();
  uint32_t reported = 0;
  // Anything that isn't 8 bytes long comes back as kind 0 with value 0, which matches neither kind
  // of answer.
  auto next_answer = [&](uint8_t *kind) {
    uint32_t got = 0;
    const uint8_t *answer = node.receive(&got);
    uint32_t value = 0;
    if (got == 8) std::memcpy(&value, answer + 1, 4);
    *kind = got == 8 ? answer[0] : 0;
    return value;
  };
  for (uint32_t i = 0; i < count; ++i) {
    // At i = 2048 with nothing reported the sender stops; a report of 512 brings the difference
    // down to 1536 and allows 512 more. The unsigned subtraction holds because the echo can't
    // count more than was sent.
    while (i - reported >= kWindow) {
      uint8_t kind = 0;
      const uint32_t value = next_answer(&kind);
      if (kind == kReport) reported = value;
    }
    std::memset(node.data(), 0x44, size);
    node.data()[0] = i + 1 == count ? kLast : kStream;
    node.send(kToEcho, size);
  }
  // Reports sent before the final answer may still be queued. Reading past them also leaves the
  // endpoint empty for the next stream.
  for (;;) {
    uint8_t kind = 0;
    const uint32_t value = next_answer(&kind);
    if (kind == kReport) continue;
    // A count that differs ends the run, so a lost or repeated message can't pass as a rate.
    if (kind != kLast || value != count) fail("stack stream count", value);
    break;
  }
  return count / ((now_ns() - start) / 1e9);
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t round_trips = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 20000;
  const uint32_t one_way = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 200000;
  // Line buffering lets each row appear when it is done, even when the output goes to a file or
  // pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const uint16_t plain_port = free_port();
  // Both echo functions are marked noreturn, so a child never runs on into the parent's code.
  const pid_t plain = fork();
  if (plain == 0) plain_echo(plain_port);
  const int fd = plain_connect(plain_port);

  const uint16_t stack_port = free_port();
  // Forked before this process builds its own StackNode, so the child starts without a copy of a
  // running router.
  const pid_t echo = fork();
  if (echo == 0) stack_echo(stack_port);
  usleep(200000);  // the echo holds the server port first
  {
    // The inner block destroys the node while the echo process is still there; the kills come
    // after it.
    StackNode node(1, stack_port, kFromEcho);
    node.wait_for(kToEcho);

    std::printf("%-28s %12s %12s %12s %12s %8s %8s\n", "round trip", "stack med us", "stack p99",
                "plain med us", "plain p99", "ratio", "p99 ratio");
    for (const uint32_t size : {64u, 1024u}) {
      const Figures stack = stack_round_trips(node, size, round_trips);
      const Figures plain_figures = plain_round_trips(fd, size, round_trips);
      std::printf("%-28s %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n",
                  size == 64 ? "64 B" : "1 KiB", stack.median_us, stack.p99_us,
                  plain_figures.median_us, plain_figures.p99_us,
                  stack.median_us / plain_figures.median_us, stack.p99_us / plain_figures.p99_us);
    }
    std::printf("%-28s %14s %14s %8s\n", "one-way", "stack msg/s", "plain msg/s", "ratio");
    for (const uint32_t size : {64u, 1024u}) {
      const double stack = stack_stream(node, size, one_way);
      const double plain_rate = plain_stream(fd, size, one_way);
      // The quotient is the other way round from the round-trip table, because here more is
      // better. In both tables a ratio above 1 means that the plain socket did better.
      std::printf("%-28s %14.0f %14.0f %8.2f\n", size == 64 ? "64 B" : "1 KiB",
                  stack, plain_rate, plain_rate / stack);
    }
  }
  close(fd);
  // Closing fd need not end the plain echo, since the stack's echo was forked later and holds a
  // copy of the descriptor. Hence both are killed, and waitpid then reaps them.
  kill(echo, SIGKILL);
  kill(plain, SIGKILL);
  waitpid(echo, nullptr, 0);
  waitpid(plain, nullptr, 0);
  return 0;
}
