// UDP between two processes on 127.0.0.1, over the full udp stack (router
// layer, simple registration, decoupling, UDP media binding) and, in the same
// run, over plain UDP sockets:
//   round trip: one message bounced by an echo process, 64-byte and 1 KiB
//     payloads; median and 99th percentile, and the stack's figure as a
//     multiple of the plain sockets' figure.
//   one-way: messages streamed to the echo process, which reports every 16
//     it has received; at most 64 unreported in flight (UDP has no flow
//     control of its own); messages per second.
//   the same round trips and one-way streams over the udp stack that the
//     library's builder makes from configuration sections, as a multiple of
//     the stack built layer by layer.
//   UDP socket round trip: the same round trips over router layer, basic
//     registration and the UDP socket binding (newer edition), beside the
//     plain sockets' figure of the same run.
//   fragmenting round trip: a 16 KiB message bounced over the fragmenting
//     stack (a fragmentation layer, 16-byte header form, 1472-byte
//     datagrams, between decoupling and the binding) beside plain sockets
//     that bounce the same datagrams: as many, of the same sizes, the round
//     trip ending when the last one is back.
// Round trips are measured from just before the send to just after the
// receive returns, with a steady clock.
//
//   bench_udp_pingpong [round trips [one-way messages]]
//                                  (default 20000 and 100000 per case; a
//                                   quarter of the round trips for 16 KiB)
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <vector>

#include "qor/qor.h"
#include "pingpong_measure.hpp"
#include "udp_stack_node.hpp"

namespace {

using namespace bench_udp;
using bench_pingpong::Figures;
using bench_pingpong::kWarmUp;
using bench_pingpong::stack_one_way;
using bench_pingpong::stack_round_trips;
using bench_pingpong::summarise;

constexpr uint32_t kToEcho = 0x5001;    // label the echo process receives
constexpr uint32_t kFromEcho = 0x5002;  // label this process receives

// The echo process over the stack: pings go back, streamed messages are
// counted and reported.
[[noreturn]] void stack_echo(Ports local, Ports remote, NodeShape shape) {
  if (port_Configure() != port_Status_SUCCESS) std::_Exit(1);
  Node node(2, local, remote, kToEcho, shape);
  node.wait_for_peer(kFromEcho);
  bench_pingpong::echo_loop(node, kFromEcho);
}

// The echo process over plain sockets.
[[noreturn]] void plain_echo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::_Exit(1);
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), &length);
    if (n > 0)
      sendto(fd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
             length);
  }
}

// The datagrams the fragmenting stack makes of a labeled message of
// `payload` bytes: the stream and decoupling headers in front, cut into
// fragments of the datagram size with a fragment header each.
std::vector<uint32_t> fragment_datagrams(uint32_t payload) {
  const uint32_t carried = kFragmentMtu - kFragmentHeader;
  uint32_t left = payload + kStreamHeader + kDecouplingHeader;
  std::vector<uint32_t> sizes;
  while (left > 0) {
    const uint32_t piece = std::min(left, carried);
    sizes.push_back(piece + kFragmentHeader);
    left -= piece;
  }
  return sizes;
}

// Round trips over plain sockets: the datagrams of one round (one, or those
// of one fragmented message) go out together, each carrying the round's
// number, and the round trip ends when the last of them is back.
Figures plain_round_trips(uint16_t echo_port, const std::vector<uint32_t> &datagrams,
                          uint32_t count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo_port);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const uint32_t largest = *std::max_element(datagrams.begin(), datagrams.end());
  std::vector<uint8_t> out(largest, 0x5A), in(65536);
  std::vector<int64_t> round_trips;
  round_trips.reserve(count);
  uint64_t lost = 0;
  for (uint32_t i = 0; i < count + kWarmUp; ++i) {
    std::memcpy(out.data() + 1, &i, sizeof i);
    const int64_t start = now_ns();
    for (uint32_t size : datagrams)
      sendto(fd, out.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    size_t back = 0;
    while (back < datagrams.size()) {
      const ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n < 0) break;
      uint32_t echoed = 0;
      std::memcpy(&echoed, in.data() + 1, sizeof echoed);
      if (echoed == i) ++back;
    }
    const int64_t end = now_ns();
    if (back < datagrams.size()) {
      ++lost;
      continue;
    }
    if (i >= kWarmUp) round_trips.push_back(end - start);
  }
  close(fd);
  return summarise(round_trips, lost);
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t round_trips = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0))
                                        : 20000;
  const uint32_t one_way = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0))
                                    : 100000;
  const Ports mine{free_port(), free_port()};
  const Ports echo{free_port(), free_port()};
  const Ports mine_fragmenting{free_port(), free_port()};
  const Ports echo_fragmenting{free_port(), free_port()};
  const Ports mine_built{free_port(), free_port()};
  const Ports echo_built{free_port(), free_port()};
  const Ports mine_socket{free_port(), free_port()};
  const Ports echo_socket{free_port(), free_port()};
  const uint16_t plain_port = free_port();
  NodeShape socket_stack;
  socket_stack.udp_socket = true;
  NodeShape fragmenting;
  fragmenting.fragmenting = true;
  NodeShape built;
  built.from_configuration = true;

  // The echo processes are forked before this process starts any thread.
  const pid_t stack_child = fork();
  if (stack_child == 0) stack_echo(echo, mine, NodeShape{});
  const pid_t fragmenting_child = fork();
  if (fragmenting_child == 0) stack_echo(echo_fragmenting, mine_fragmenting, fragmenting);
  const pid_t built_child = fork();
  if (built_child == 0) stack_echo(echo_built, mine_built, built);
#if !QOR_OLDER_EDITION
  const pid_t socket_child = fork();
  if (socket_child == 0) stack_echo(echo_socket, mine_socket, socket_stack);
  if (socket_child < 0) fail("fork", 0);
#endif
  const pid_t plain_child = fork();
  if (plain_child == 0) plain_echo(plain_port);
  if (stack_child < 0 || fragmenting_child < 0 || built_child < 0 || plain_child < 0)
    fail("fork", 0);

  if (port_Configure() != port_Status_SUCCESS) fail("port layer", 0);
  int result = 0;
  constexpr uint32_t kPayloads[] = {64u, 1024u};
  Figures by_hand[2];
  double by_hand_rates[2] = {};
  {
    Node node(1, mine, echo, kFromEcho);
    node.wait_for_peer(kToEcho);
    std::printf("%-34s %12s %12s %8s\n", "round trip", "median us", "p99 us", "lost");
    for (size_t p = 0; p < 2; ++p) {
      const uint32_t payload = kPayloads[p];
      const Figures stack = stack_round_trips(node, kToEcho, payload, round_trips);
      by_hand[p] = stack;
      const Figures plain = plain_round_trips(plain_port, {payload}, round_trips);
      std::printf("stack   %5u bytes                  %12.1f %12.1f %8llu\n", payload,
                  stack.median_us, stack.p99_us, static_cast<unsigned long long>(stack.lost));
      std::printf("plain   %5u bytes                  %12.1f %12.1f %8llu\n", payload,
                  plain.median_us, plain.p99_us, static_cast<unsigned long long>(plain.lost));
      if (plain.median_us > 0 && plain.p99_us > 0)
        std::printf("stack / plain %5u bytes            %12.2f %12.2f\n", payload,
                    stack.median_us / plain.median_us, stack.p99_us / plain.p99_us);
    }
    std::printf("%-34s %12s\n", "one way (window 64)", "messages/s");
    for (size_t p = 0; p < 2; ++p) {
      const double rate = stack_one_way(node, kToEcho, kPayloads[p], one_way);
      if (rate == 0) result = 1;
      by_hand_rates[p] = rate;
      std::printf("stack   %5u bytes                  %12.0f\n", kPayloads[p], rate);
    }
  }
  {
    Node node(1, mine_built, echo_built, kFromEcho, built);
    node.wait_for_peer(kToEcho);
    std::printf("%-34s %12s %12s %8s\n", "round trip, stack from the builder", "median us",
                "p99 us", "lost");
    for (size_t p = 0; p < 2; ++p) {
      const Figures stack = stack_round_trips(node, kToEcho, kPayloads[p], round_trips);
      std::printf("built   %5u bytes                  %12.1f %12.1f %8llu\n", kPayloads[p],
                  stack.median_us, stack.p99_us, static_cast<unsigned long long>(stack.lost));
      if (by_hand[p].median_us > 0 && by_hand[p].p99_us > 0)
        std::printf("built / by hand %5u bytes          %12.2f %12.2f\n", kPayloads[p],
                    stack.median_us / by_hand[p].median_us, stack.p99_us / by_hand[p].p99_us);
    }
    std::printf("%-34s %12s\n", "one way, stack from the builder", "messages/s");
    for (size_t p = 0; p < 2; ++p) {
      const double rate = stack_one_way(node, kToEcho, kPayloads[p], one_way);
      if (rate == 0) result = 1;
      std::printf("built   %5u bytes                  %12.0f\n", kPayloads[p], rate);
      if (by_hand_rates[p] > 0)
        std::printf("built / by hand %5u bytes          %12.2f\n", kPayloads[p],
                    rate / by_hand_rates[p]);
    }
  }
#if !QOR_OLDER_EDITION
  {
    Node node(1, mine_socket, echo_socket, kFromEcho, socket_stack);
    node.wait_for_peer(kToEcho);
    std::printf("%-34s %12s %12s %8s\n", "round trip, UDP socket stack", "median us", "p99 us",
                "lost");
    for (size_t p = 0; p < 2; ++p) {
      const uint32_t payload = kPayloads[p];
      const Figures stack = stack_round_trips(node, kToEcho, payload, round_trips);
      const Figures plain = plain_round_trips(plain_port, {payload}, round_trips);
      std::printf("socket  %5u bytes                  %12.1f %12.1f %8llu\n", payload,
                  stack.median_us, stack.p99_us, static_cast<unsigned long long>(stack.lost));
      std::printf("plain   %5u bytes                  %12.1f %12.1f %8llu\n", payload,
                  plain.median_us, plain.p99_us, static_cast<unsigned long long>(plain.lost));
      if (plain.median_us > 0 && plain.p99_us > 0)
        std::printf("socket / plain %5u bytes           %12.2f %12.2f\n", payload,
                    stack.median_us / plain.median_us, stack.p99_us / plain.p99_us);
      if (by_hand[p].median_us > 0 && by_hand[p].p99_us > 0)
        std::printf("socket / udp stack %5u bytes       %12.2f %12.2f\n", payload,
                    stack.median_us / by_hand[p].median_us, stack.p99_us / by_hand[p].p99_us);
    }
    std::printf("%-34s %12s\n", "one way, UDP socket stack", "messages/s");
    for (size_t p = 0; p < 2; ++p) {
      const double rate = stack_one_way(node, kToEcho, kPayloads[p], one_way);
      if (rate == 0) result = 1;
      std::printf("socket  %5u bytes                  %12.0f\n", kPayloads[p], rate);
    }
  }
#endif
  {
    Node node(1, mine_fragmenting, echo_fragmenting, kFromEcho, fragmenting);
    node.wait_for_peer(kToEcho);
    constexpr uint32_t kPayload = 16384;
    const std::vector<uint32_t> datagrams = fragment_datagrams(kPayload);
    std::printf("%-34s %12s %12s %8s\n", "fragmenting round trip", "median us", "p99 us", "lost");
    const Figures stack = stack_round_trips(node, kToEcho, kPayload, round_trips / 4);
    const Figures plain = plain_round_trips(plain_port, datagrams, round_trips / 4);
    std::printf("stack   %5u bytes                  %12.1f %12.1f %8llu\n", kPayload,
                stack.median_us, stack.p99_us, static_cast<unsigned long long>(stack.lost));
    std::printf("plain   %2zu datagrams                %12.1f %12.1f %8llu\n", datagrams.size(),
                plain.median_us, plain.p99_us, static_cast<unsigned long long>(plain.lost));
    if (plain.median_us > 0 && plain.p99_us > 0)
      std::printf("stack / plain %5u bytes            %12.2f %12.2f\n", kPayload,
                  stack.median_us / plain.median_us, stack.p99_us / plain.p99_us);
  }
  kill(stack_child, SIGKILL);
  kill(fragmenting_child, SIGKILL);
  kill(built_child, SIGKILL);
#if !QOR_OLDER_EDITION
  kill(socket_child, SIGKILL);
  waitpid(socket_child, nullptr, 0);
#endif
  kill(plain_child, SIGKILL);
  waitpid(stack_child, nullptr, 0);
  waitpid(fragmenting_child, nullptr, 0);
  waitpid(built_child, nullptr, 0);
  waitpid(plain_child, nullptr, 0);
  port_Destroy();
  return result;
}
