// UDP between two processes on 127.0.0.1, over the full udp stack (router
// layer, simple registration, decoupling, UDP media binding) built by hand,
// over the same stack built by udp_media_binding_configure from configuration
// sections, and, in the same run, over plain UDP sockets:
//   round trip: one message bounced by an echo process, 64-byte and 1 KiB
//     payloads; median and 99th percentile, and the stack's figure as a
//     multiple of the plain sockets' figure.
//   one-way: messages streamed to the echo process, which reports every 16
//     it has received; at most 64 unreported in flight (UDP has no flow
//     control of its own); messages per second.
//   the same round trips and one-way stream over the stack from the builder
//     (the same settings and pool list, in the fixed pool the builders make),
//     and its figures as a multiple of the hand-built stack's.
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
#include <string>
#include <vector>

#include "qor/qor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kToEcho = 0x5001;    // label the echo process receives
constexpr uint32_t kFromEcho = 0x5002;  // label this process receives
constexpr uint32_t kMtu = 2048;
// The fragmenting stack: datagrams of at most 1472 bytes, 16-byte fragment
// headers, messages of up to 64 KiB.
constexpr uint32_t kFragmentMtu = 1472;
constexpr uint32_t kFragmentHeader = 16;
constexpr uint32_t kFragmentRoom = 65536;
constexpr uint32_t kStreamHeader = 40;      // in front of every labeled message
constexpr uint32_t kDecouplingHeader = 16;  // in front of every frame below decoupling
constexpr uint32_t kWindow = 64;
constexpr uint32_t kReportEvery = 16;
// The first payload byte tells the echo process what to do.
constexpr uint8_t kPing = 'P';    // send it back
constexpr uint8_t kStream = 'S';  // count it, report every kReportEvery
constexpr uint8_t kReport = 'R';  // (from the echo) 4-byte count follows
constexpr uint8_t kReset = 'Z';   // counting starts again

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(const char *what, unsigned status) {
  std::fprintf(stderr, "%s failed: %u\n", what, status);
  std::exit(1);
}

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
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

struct Ports {
  uint16_t send;
  uint16_t receive;
};

// Which stack a node has: the udp stack built layer by layer here, the
// fragmenting one built so, or the udp stack from the library's builder and
// configuration sections.
enum class Stack { by_hand, fragmenting, from_configuration };

// One node: clock handler, label database, router, its stack and one
// endpoint for the label it receives.
class Node {
 public:
  Node(uint16_t node_id, Ports local, Ports remote, uint32_t receive_label,
       Stack stack = Stack::by_hand)
      : stack_(stack), room_(stack == Stack::fragmenting ? kFragmentRoom : kMtu) {
    const bool fragmenting = stack == Stack::fragmenting;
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
    if (stack == Stack::from_configuration) {
      build_from_configuration(local, remote);
    } else {
      build_by_hand(local, remote, fragmenting);
    }
    status = ZU_Router_Register_Protocol(router_, layers_[0], 0);
    if (status != 0) fail("stack registration", status);
    endpoint_ = ZU_Endpoint_Create_Dynamic_With_Domain("pingpong", 0, router_, 0, 0,
                                                       fragmenting ? 256 : 4096, 0, room_, 0,
                                                       &status);
    if (endpoint_ == nullptr) fail("endpoint", status);
    outgoing_ = ZU_Message_Create_With_Buffer(room_, 0, 0, &status);
    incoming_ = ZU_Message_Create_With_Buffer(room_, 0, 0, &status);
    if (outgoing_ == nullptr || incoming_ == nullptr) fail("message", status);
    status = ZU_Endpoint_Register(endpoint_, receive_label, nullptr);
    if (status != 0) fail("label registration", status);
  }

  // Set 0's sections, added from code, then the builder.
  void build_from_configuration(Ports local, Ports remote) {
    config_database database{};
    const auto add = [&](const char *section, const char *key, const std::string &values) {
      if (add_config_item(&database, section, key, values.c_str()) != 0) fail("config item", 0);
    };
    for (const zu_router_buffer_pool_entry &entry : entries_)
      add("ROUTER_BUFFER_POOLS", "POOL_ENTRY",
          std::to_string(entry.number_of_buffers) + "," + std::to_string(entry.buffer_size));
    add("ROUTER_PROTOCOL_CONFIG", "PROTOCOL_NAME", "UDP_MB");
    add("BASIC_REGISTRATION_CONFIG", "PING_RATE", "100");
    add("BASIC_REGISTRATION_CONFIG", "PING_TIMEOUT", "50");
    add("BASIC_REGISTRATION_CONFIG", "THREAD_STACK_SIZE", "65536");
    const char *udp = "UDP_MEDIA_BINDING_CONFIG";
    add(udp, "LOCAL_SEND_PORT", std::to_string(local.send));
    add(udp, "LOCAL_RECV_PORT", std::to_string(local.receive));
    add(udp, "REMOTE_SEND_PORT", std::to_string(remote.send));
    add(udp, "REMOTE_RECV_PORT", std::to_string(remote.receive));
    add(udp, "MTU_SIZE", std::to_string(kMtu));
    add(udp, "THREAD_NAME", "ZuUdpRecveiverMB");
    add(udp, "THREAD_STACK_SIZE", "262144");
    if (configure_udp_buffer_pools_params(&database) != 0 ||
        configure_udp_router_protocol_params(&database) != 0 ||
        configure_udp_simple_registration_protocol_params(&database) != 0 ||
        configure_udp_decoupler_protocol_params(&database) != 0 ||
        configure_udp_media_binding_params(&database) != 0)
      fail("configuration readers", 0);
    delete_config_database(&database);
    layers_[0] = udp_media_binding_configure(router_);
    if (layers_[0] == ZU_STACK_BUILD_FAILED) fail("udp_media_binding_configure", 0);
  }

  void build_by_hand(Ports local, Ports remote, bool fragmenting) {
    ZU_Status status = 0;
    zu_router_buffer_configuration_structure pool{3, fragmenting ? fragmenting_entries_ : entries_};
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool, &status);
    if (pool_ == nullptr) fail("pool", status);

    zu_router_protocol_configuration_structure router_layer{router_, "UDP_MB", 0, 0};
    simple_registration_protocol_configuration_structure registration{};
    registration.ping_rate = 100;
    registration.ping_timeout = 50;
    decoupler_protocol_configuration_structure decoupler{};
    udp_media_binding_configuration_structure binding{};
    binding.LOCAL_IP_ADDRESS = "127.0.0.1";
    binding.REMOTE_IP_ADDRESS = "127.0.0.1";
    binding.LOCAL_SEND_PORT = local.send;
    binding.LOCAL_RECV_PORT = local.receive;
    binding.REMOTE_SEND_PORT = remote.send;
    binding.REMOTE_RECV_PORT = remote.receive;
    binding.RECV_TIMEOUT = 200;
    binding.MTU_SIZE = fragmenting ? kFragmentMtu : kMtu;
    fragmentation_configuration_structure fragmentation{};
    fragmentation.max_message_size = kFragmentRoom - 1;
    fragmentation.mtu_size = kFragmentMtu;
    fragmentation.header_size_select = 2;
    fragmentation.send_message_queue_size = 10;
    fragmentation.send_fragment_queue_size = 50;
    fragmentation.recv_message_queue_size = 10;
    fragmentation.recv_fragment_queue_size = 100;
    fragmentation.recv_timeout = 100;
    fragmentation.send_timeout = 100;
    std::vector<const zu_router_protocol_operations_structure *> modules = {
        zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
        zu_get_zu_router_protocol_decoupling_layer(), zu_get_media_binding_udp()};
    std::vector<const void *> configurations = {&router_layer, &registration, &decoupler,
                                                &binding};
    if (fragmenting) {
      modules.insert(modules.begin() + 3, zu_get_zu_router_protocol_fragmentation_layer());
      configurations.insert(configurations.begin() + 3, &fragmentation);
    }
    layer_count_ = static_cast<int>(modules.size());
    for (int i = 0; i < layer_count_; ++i) {
      layers_[i] = ZU_Router_Protocol_Create(modules[i], configurations[i], &status);
      if (layers_[i] == nullptr) fail("layer", status);
    }
    for (int i = 0; i < layer_count_; ++i) {
      status = ZU_Router_Protocol_Bind(layers_[i], i > 0 ? layers_[i - 1] : nullptr,
                                       i + 1 < layer_count_ ? layers_[i + 1] : nullptr, pool_);
      if (status != 0) fail("bind", status);
    }
  }
  ~Node() {
    ZU_Message_Delete(incoming_);
    ZU_Message_Delete(outgoing_);
    ZU_Endpoint_Delete(endpoint_);
    ZU_Router_Deregister_Protocol(router_, layers_[0]);
    if (stack_ == Stack::from_configuration) {
      udp_media_binding_shutdown();
    } else {
      ZU_Router_Protocol_Unbind(layers_[0]);
      for (int i = layer_count_ - 1; i >= 0; --i) ZU_Router_Protocol_Delete(layers_[i]);
      ZU_Router_Buffer_Delete(pool_);
    }
    ZU_Router_Delete(router_);
    ZU_Router_Database_Delete(database_);
    ZU_Clock_Handler_Delete(clock_);
  }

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

  uint8_t *data() { return static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(outgoing_, nullptr)); }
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

 private:
  zu_router_buffer_pool_entry entries_[3] = {{64, 128}, {256, 1200}, {64, kMtu}};
  zu_router_buffer_pool_entry fragmenting_entries_[3] = {
      {64, 128}, {512, kFragmentMtu + 16}, {64, kFragmentRoom}};
  Stack stack_;
  uint32_t room_;
  int layer_count_ = 0;
  ZU_Clock_Handler_Type clock_ = nullptr;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type layers_[5] = {};
  ZU_Endpoint_Type endpoint_ = nullptr;
  ZU_Message_Type outgoing_ = nullptr;
  ZU_Message_Type incoming_ = nullptr;
};

// The echo process over the stack: pings go back, streamed messages are
// counted and reported.
[[noreturn]] void stack_echo(Ports local, Ports remote, Stack stack) {
  if (port_Configure() != port_Status_SUCCESS) std::_Exit(1);
  Node node(2, local, remote, kToEcho, stack);
  node.wait_for_peer(kFromEcho);
  uint32_t counted = 0;
  for (;;) {
    if (node.receive(QOR_WAIT_FOREVER) != 0 || node.received_size() == 0) continue;
    const uint8_t kind = node.received()[0];
    if (kind == kPing) {
      node.send_back(kFromEcho);
    } else if (kind == kReset) {
      counted = 0;
    } else if (kind == kStream && ++counted % kReportEvery == 0) {
      node.data()[0] = kReport;
      std::memcpy(node.data() + 1, &counted, sizeof counted);
      node.send(kFromEcho, 1 + sizeof counted);
    }
  }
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

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  uint64_t lost = 0;
};

Figures summarise(std::vector<int64_t> &round_trips, uint64_t lost) {
  Figures f;
  f.lost = lost;
  if (round_trips.empty()) return f;
  std::sort(round_trips.begin(), round_trips.end());
  f.median_us = static_cast<double>(round_trips[round_trips.size() / 2]) / 1000.0;
  f.p99_us = static_cast<double>(round_trips[round_trips.size() * 99 / 100]) / 1000.0;
  return f;
}

// Round trips over the stack. A ping carries its number, so a late answer to
// a ping given up for lost is not taken for the answer to the next one.
Figures stack_round_trips(Node &node, uint32_t payload, uint32_t count) {
  std::vector<int64_t> round_trips;
  round_trips.reserve(count);
  uint64_t lost = 0;
  for (uint32_t i = 0; i < count + 200; ++i) {  // the first 200 warm up
    uint8_t *data = node.data();
    std::memset(data, 0x5A, payload);
    data[0] = kPing;
    std::memcpy(data + 1, &i, sizeof i);
    const int64_t start = now_ns();
    if (node.send(kToEcho, payload) != 0) fail("send", 0);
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
    if (i >= 200) round_trips.push_back(end - start);
  }
  return summarise(round_trips, lost);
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
  for (uint32_t i = 0; i < count + 200; ++i) {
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
    if (i >= 200) round_trips.push_back(end - start);
  }
  close(fd);
  return summarise(round_trips, lost);
}

// Messages per second streamed one way, at most kWindow unreported.
double stack_one_way(Node &node, uint32_t payload, uint32_t count) {
  node.data()[0] = kReset;
  node.send(kToEcho, 1);
  count -= count % kReportEvery;
  uint32_t sent = 0, reported = 0;
  const int64_t start = now_ns();
  while (reported < count) {
    while (sent < count && sent - reported < kWindow) {
      uint8_t *data = node.data();
      std::memset(data, 0x33, payload);
      data[0] = kStream;
      if (node.send(kToEcho, payload) != 0) fail("send", 0);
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
  const uint16_t plain_port = free_port();

  // The echo processes are forked before this process starts any thread.
  const pid_t stack_child = fork();
  if (stack_child == 0) stack_echo(echo, mine, Stack::by_hand);
  const pid_t fragmenting_child = fork();
  if (fragmenting_child == 0) stack_echo(echo_fragmenting, mine_fragmenting, Stack::fragmenting);
  const pid_t built_child = fork();
  if (built_child == 0) stack_echo(echo_built, mine_built, Stack::from_configuration);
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
      const Figures stack = stack_round_trips(node, payload, round_trips);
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
      const double rate = stack_one_way(node, kPayloads[p], one_way);
      if (rate == 0) result = 1;
      by_hand_rates[p] = rate;
      std::printf("stack   %5u bytes                  %12.0f\n", kPayloads[p], rate);
    }
  }
  {
    Node node(1, mine_built, echo_built, kFromEcho, Stack::from_configuration);
    node.wait_for_peer(kToEcho);
    std::printf("%-34s %12s %12s %8s\n", "round trip, stack from the builder", "median us",
                "p99 us", "lost");
    for (size_t p = 0; p < 2; ++p) {
      const Figures stack = stack_round_trips(node, kPayloads[p], round_trips);
      std::printf("built   %5u bytes                  %12.1f %12.1f %8llu\n", kPayloads[p],
                  stack.median_us, stack.p99_us, static_cast<unsigned long long>(stack.lost));
      if (by_hand[p].median_us > 0 && by_hand[p].p99_us > 0)
        std::printf("built / by hand %5u bytes          %12.2f %12.2f\n", kPayloads[p],
                    stack.median_us / by_hand[p].median_us, stack.p99_us / by_hand[p].p99_us);
    }
    std::printf("%-34s %12s\n", "one way, stack from the builder", "messages/s");
    for (size_t p = 0; p < 2; ++p) {
      const double rate = stack_one_way(node, kPayloads[p], one_way);
      if (rate == 0) result = 1;
      std::printf("built   %5u bytes                  %12.0f\n", kPayloads[p], rate);
      if (by_hand_rates[p] > 0)
        std::printf("built / by hand %5u bytes          %12.2f\n", kPayloads[p],
                    rate / by_hand_rates[p]);
    }
  }
  {
    Node node(1, mine_fragmenting, echo_fragmenting, kFromEcho, Stack::fragmenting);
    node.wait_for_peer(kToEcho);
    constexpr uint32_t kPayload = 16384;
    const std::vector<uint32_t> datagrams = fragment_datagrams(kPayload);
    std::printf("%-34s %12s %12s %8s\n", "fragmenting round trip", "median us", "p99 us", "lost");
    const Figures stack = stack_round_trips(node, kPayload, round_trips / 4);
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
  kill(plain_child, SIGKILL);
  waitpid(stack_child, nullptr, 0);
  waitpid(fragmenting_child, nullptr, 0);
  waitpid(built_child, nullptr, 0);
  waitpid(plain_child, nullptr, 0);
  port_Destroy();
  return result;
}
