// The measuring side of the ping-pong benchmarks between two processes, for
// any node that offers data(), send(label, size), send_back(label),
// receive(timeout), received() and received_size(): the echo loop, round
// trips (median and 99th percentile) and one-way streams (messages per
// second, at most kWindow unreported in flight); and RouterNode, the
// router and endpoint side that offers those calls for a node.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor/qor.h"

namespace bench_pingpong {

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] inline void fail(const char *what, unsigned status) {
  std::fprintf(stderr, "%s failed: %u\n", what, status);
  std::exit(1);
}

// A port of 127.0.0.1 that is free just now for a socket of the type
// (SOCK_DGRAM, SOCK_STREAM); a failure ends the process.
inline uint16_t free_loopback_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
    fail("free port", 0);
  close(fd);
  return ntohs(a.sin_port);
}

// What a benchmark node has besides its stack: clock handler, label
// database, router and the endpoint with its two messages, and the calls the
// measuring routines make. The node opens the router first and the endpoint
// once its stack is registered; it closes the endpoint first and the router
// last.
class RouterNode {
 public:
  uint8_t *data() {
    return static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(outgoing_, nullptr));
  }
  ZU_Status send(uint32_t label, uint32_t size) {
    ZU_Message_set_Data_Size(outgoing_, size);
    ZU_Message_set_Label(outgoing_, label);
#if QOR_OLDER_EDITION
    return ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, 0, 0);
#else
    return ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, 0);
#endif
  }
  // Resends the message just received to the label.
  ZU_Status send_back(uint32_t label) {
    const uint32_t size = ZU_Message_get_Data_Size(incoming_, nullptr);
    std::memcpy(data(), ZU_Message_get_Buffer_Address(incoming_, nullptr), size);
    return send(label, size);
  }
  ZU_Status receive(uint32_t timeout_ms) {
#if QOR_OLDER_EDITION
    return ZU_Endpoint_Receive(endpoint_, &incoming_, 0, timeout_ms);
#else
    return ZU_Endpoint_Receive(endpoint_, &incoming_, timeout_ms);
#endif
  }
  const uint8_t *received() {
    return static_cast<const uint8_t *>(ZU_Message_get_Buffer_Address(incoming_, nullptr));
  }
  uint32_t received_size() { return ZU_Message_get_Data_Size(incoming_, nullptr); }

  // Waits until a local send of the label would go down the stack.
  void wait_for_peer(uint32_t label) {
    const int64_t limit = now_ns() + 60'000'000'000;
    for (;;) {
      zu_router_query_key key{};
      key.label = label;
      ZU_Router_Database_Query_Type query = nullptr;
      bool found = false;
      if (ZU_Router_Database_Query_Open(database_, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query) == 0) {
        while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query))
          found = found || result->kind == ZU_ROUTER_RESULT_PROTOCOL;
        ZU_Router_Database_Query_Close(query);
      }
      if (found) return;
      if (now_ns() > limit) fail("peer registration", 0);
      ZU_Thread_Delay(5);
    }
  }

 protected:
  // The clock handler (10 ms period), the label database and the router
  // (registration messages, priority registration on); a failure ends the
  // process.
  void open_router(uint16_t node_id) {
    ZU_Status status = 0;
    zu_clock_driver_configuration_structure clock{};
    clock.period = {0, 10000000};
    clock_ = ZU_Clock_Handler_Create_Dynamic(nullptr, zu_get_default_clock_driver(), &clock,
                                             nullptr, 0, &status);
    if (clock_ == nullptr) fail("clock handler", status);
    zu_router_database_configuration_structure database{2, 4, 4, 128, 32, 0, 0, 0};
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    if (database_ == nullptr) fail("database", status);
    zu_router_configuration_structure router{};
    router.NODE_ID = node_id;
    router.BUFFER_SIZE = 256;
    router.ENABLE_REGISTRATION_MESSAGES = 1;
    router.ENABLE_PRIORITY_REGISTRATION = 1;
    router_ = ZU_Router_Create(database_, nullptr, nullptr, &router, &status);
    if (router_ == nullptr) fail("router", status);
  }
  void close_router() {
    ZU_Router_Delete(router_);
    ZU_Router_Database_Delete(database_);
    ZU_Clock_Handler_Delete(clock_);
  }
  // The endpoint (with a queue of `depth` messages) and two messages of
  // `room` bytes, and the receive label registered; a failure ends the
  // process.
  void open_endpoint(ZU_Router_Type router, uint32_t depth, uint32_t room,
                     uint32_t receive_label) {
    ZU_Status status = 0;
    endpoint_ = ZU_Endpoint_Create_Dynamic_With_Domain("pingpong", 0, router, 0, 0, depth, 0,
                                                       room, 0, &status);
    if (endpoint_ == nullptr) fail("endpoint", status);
    outgoing_ = ZU_Message_Create_With_Buffer(room, 0, 0, &status);
    incoming_ = ZU_Message_Create_With_Buffer(room, 0, 0, &status);
    if (outgoing_ == nullptr || incoming_ == nullptr) fail("message", status);
    status = ZU_Endpoint_Register(endpoint_, receive_label, nullptr);
    if (status != 0) fail("label registration", status);
  }
  void close_endpoint() {
    ZU_Message_Delete(incoming_);
    ZU_Message_Delete(outgoing_);
    ZU_Endpoint_Delete(endpoint_);
  }

  ZU_Clock_Handler_Type clock_ = nullptr;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;

 private:
  ZU_Endpoint_Type endpoint_ = nullptr;
  ZU_Message_Type outgoing_ = nullptr;
  ZU_Message_Type incoming_ = nullptr;
};

constexpr uint32_t kWindow = 64;
constexpr uint32_t kReportEvery = 16;
constexpr uint32_t kWarmUp = 200;
// The first payload byte tells the echo process what to do.
constexpr uint8_t kPing = 'P';    // send it back
constexpr uint8_t kStream = 'S';  // count it, report every kReportEvery
constexpr uint8_t kReport = 'R';  // (from the echo) 4-byte count follows
constexpr uint8_t kReset = 'Z';   // counting starts again

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  uint64_t lost = 0;
};

inline Figures summarise(std::vector<int64_t> &round_trips, uint64_t lost) {
  Figures f;
  f.lost = lost;
  if (round_trips.empty()) return f;
  std::sort(round_trips.begin(), round_trips.end());
  f.median_us = static_cast<double>(round_trips[round_trips.size() / 2]) / 1000.0;
  f.p99_us = static_cast<double>(round_trips[round_trips.size() * 99 / 100]) / 1000.0;
  return f;
}

// The echo process's loop over a node: pings go back to `back_label`,
// streamed messages are counted and reported.
template <class Node>
[[noreturn]] void echo_loop(Node &node, uint32_t back_label) {
  uint32_t counted = 0;
  for (;;) {
    if (node.receive(QOR_WAIT_FOREVER) != 0 || node.received_size() == 0) continue;
    const uint8_t kind = node.received()[0];
    if (kind == kPing) {
      node.send_back(back_label);
    } else if (kind == kReset) {
      counted = 0;
    } else if (kind == kStream && ++counted % kReportEvery == 0) {
      node.data()[0] = kReport;
      std::memcpy(node.data() + 1, &counted, sizeof counted);
      node.send(back_label, 1 + sizeof counted);
    }
  }
}

// Round trips over a node's stack. A ping carries its number, so a late
// answer to a ping given up for lost is not taken for the answer to the next.
template <class Node>
Figures stack_round_trips(Node &node, uint32_t to_label, uint32_t payload, uint32_t count) {
  std::vector<int64_t> round_trips;
  round_trips.reserve(count);
  uint64_t lost = 0;
  for (uint32_t i = 0; i < count + kWarmUp; ++i) {
    uint8_t *data = node.data();
    std::memset(data, 0x5A, payload);
    data[0] = kPing;
    std::memcpy(data + 1, &i, sizeof i);
    const int64_t start = now_ns();
    if (node.send(to_label, payload) != 0) {
      ++lost;
      continue;
    }
    bool answered = false;
    while (!answered) {
      if (node.receive(1000) != 0) break;
      uint32_t echoed = 0;
      std::memcpy(&echoed, node.received() + 1, sizeof echoed);
      answered = node.received()[0] == kPing && echoed == i && node.received_size() == payload;
    }
    const int64_t end = now_ns();
    if (!answered) {
      ++lost;
      continue;
    }
    if (i >= kWarmUp) round_trips.push_back(end - start);
  }
  return summarise(round_trips, lost);
}

// Messages per second streamed one way over a node's stack; 0 when a report
// was lost. A send the stack cannot take yet is tried again.
template <class Node>
double stack_one_way(Node &node, uint32_t to_label, uint32_t payload, uint32_t count) {
  node.data()[0] = kReset;
  node.send(to_label, 1);
  count -= count % kReportEvery;
  uint32_t sent = 0, reported = 0;
  const int64_t start = now_ns();
  while (reported < count) {
    while (sent < count && sent - reported < kWindow) {
      uint8_t *data = node.data();
      std::memset(data, 0x33, payload);
      data[0] = kStream;
      if (node.send(to_label, payload) != 0) break;
      ++sent;
    }
    if (node.receive(2000) != 0) {
      std::fprintf(stderr, "one-way: a report was lost at %u of %u (sent %u)\n", reported, count,
                   sent);
      return 0;
    }
    if (node.received()[0] == kReport && node.received_size() == 5) {
      uint32_t counted = 0;
      std::memcpy(&counted, node.received() + 1, sizeof counted);
      reported = std::max(reported, counted);
    }
  }
  const double seconds = static_cast<double>(now_ns() - start) / 1e9;
  return count / seconds;
}

inline void print_round_trips(const char *what, uint32_t payload, const Figures &f) {
  std::printf("%-8s %5u bytes                  %12.1f %12.1f %8llu\n", what, payload, f.median_us,
              f.p99_us, static_cast<unsigned long long>(f.lost));
}

inline void print_ratio(const char *what, uint32_t payload, const Figures &stack,
                        const Figures &plain) {
  if (plain.median_us > 0 && plain.p99_us > 0)
    std::printf("%-14s %5u bytes            %12.2f %12.2f\n", what, payload,
                stack.median_us / plain.median_us, stack.p99_us / plain.p99_us);
}

}  // namespace bench_pingpong
