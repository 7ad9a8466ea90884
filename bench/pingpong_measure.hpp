// The measuring side of the ping-pong benchmarks between two processes, for
// any node that offers data(), send(label, size), send_back(label),
// receive(timeout), received() and received_size(): the echo loop, round
// trips (median and 99th percentile) and one-way streams (messages per
// second, at most kWindow unreported in flight).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qor/qor.h"

namespace bench_pingpong {

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
