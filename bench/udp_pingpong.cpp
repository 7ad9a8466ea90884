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
// Round trips are measured from just before the send to just after the
// receive returns, with a steady clock.
//
//   bench_udp_pingpong [round trips [one-way messages]]
//                                  (default 20000 and 100000 per case)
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

// How a node makes its udp stack: layer by layer here, or with the library's
// builder from configuration sections (the same settings and pool list, in a
// fixed pool).
enum class Build { by_hand, from_configuration };

// One node: clock handler, label database, router, the udp stack and one
// endpoint for the label it receives.
class Node {
 public:
  Node(uint16_t node_id, Ports local, Ports remote, uint32_t receive_label, Build build)
      : build_(build) {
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
    if (build == Build::from_configuration) {
      build_from_configuration(local, remote);
    } else {
      build_by_hand(local, remote);
    }
    status = ZU_Router_Register_Protocol(router_, layers_[0], 0);
    if (status != 0) fail("stack registration", status);
    endpoint_ = ZU_Endpoint_Create_Dynamic_With_Domain("pingpong", 0, router_, 0, 0, 4096, 0, kMtu,
                                                       0, &status);
    if (endpoint_ == nullptr) fail("endpoint", status);
    outgoing_ = ZU_Message_Create_With_Buffer(kMtu, 0, 0, &status);
    incoming_ = ZU_Message_Create_With_Buffer(kMtu, 0, 0, &status);
    if (outgoing_ == nullptr || incoming_ == nullptr) fail("message", status);
    status = ZU_Endpoint_Register(endpoint_, receive_label, nullptr);
    if (status != 0) fail("label registration", status);
  }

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
    const char *udp = "UDP_MEDIA_BINDING_CONFIG";
    add(udp, "LOCAL_SEND_PORT", std::to_string(local.send));
    add(udp, "LOCAL_RECV_PORT", std::to_string(local.receive));
    add(udp, "REMOTE_SEND_PORT", std::to_string(remote.send));
    add(udp, "REMOTE_RECV_PORT", std::to_string(remote.receive));
    add(udp, "MTU_SIZE", std::to_string(kMtu));
    add(udp, "THREAD_NAME", "ZuUdpRecveiverMB");
    add(udp, "THREAD_STACK_SIZE", "16384");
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

  void build_by_hand(Ports local, Ports remote) {
    ZU_Status status = 0;
    zu_router_buffer_configuration_structure pool{3, entries_};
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
    binding.MTU_SIZE = kMtu;
    const zu_router_protocol_operations_structure *modules[4] = {
        zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
        zu_get_zu_router_protocol_decoupling_layer(), zu_get_media_binding_udp()};
    const void *configurations[4] = {&router_layer, &registration, &decoupler, &binding};
    for (int i = 0; i < 4; ++i) {
      layers_[i] = ZU_Router_Protocol_Create(modules[i], configurations[i], &status);
      if (layers_[i] == nullptr) fail("layer", status);
    }
    for (int i = 0; i < 4; ++i) {
      status = ZU_Router_Protocol_Bind(layers_[i], i > 0 ? layers_[i - 1] : nullptr,
                                       i < 3 ? layers_[i + 1] : nullptr, pool_);
      if (status != 0) fail("bind", status);
    }
  }
  ~Node() {
    ZU_Message_Delete(incoming_);
    ZU_Message_Delete(outgoing_);
    ZU_Endpoint_Delete(endpoint_);
    ZU_Router_Deregister_Protocol(router_, layers_[0]);
    if (build_ == Build::from_configuration) {
      udp_media_binding_shutdown();
    } else {
      ZU_Router_Protocol_Unbind(layers_[0]);
      for (int i = 3; i >= 0; --i) ZU_Router_Protocol_Delete(layers_[i]);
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
  Build build_;
  zu_router_buffer_pool_entry entries_[3] = {{64, 128}, {256, 1200}, {64, kMtu}};
  ZU_Clock_Handler_Type clock_ = nullptr;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type layers_[4] = {};
  ZU_Endpoint_Type endpoint_ = nullptr;
  ZU_Message_Type outgoing_ = nullptr;
  ZU_Message_Type incoming_ = nullptr;
};

// The echo process over the stack: pings go back, streamed messages are
// counted and reported.
[[noreturn]] void stack_echo(Ports local, Ports remote, Build build) {
  if (port_Configure() != port_Status_SUCCESS) std::_Exit(1);
  Node node(2, local, remote, kToEcho, build);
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

Figures plain_round_trips(uint16_t echo_port, uint32_t payload, uint32_t count) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(echo_port);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<uint8_t> out(payload, 0x5A), in(65536);
  std::vector<int64_t> round_trips;
  round_trips.reserve(count);
  uint64_t lost = 0;
  for (uint32_t i = 0; i < count + 200; ++i) {
    std::memcpy(out.data() + 1, &i, sizeof i);
    const int64_t start = now_ns();
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    bool answered = false;
    while (!answered) {
      const ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n < 0) break;
      uint32_t echoed = 0;
      std::memcpy(&echoed, in.data() + 1, sizeof echoed);
      answered = echoed == i && static_cast<uint32_t>(n) == payload;
    }
    const int64_t end = now_ns();
    if (!answered) {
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
  struct Variant {
    const char *name;
    Build build;
    Ports mine, echo;
    pid_t child;
  };
  Variant variants[] = {
      {"by hand", Build::by_hand, {free_port(), free_port()}, {free_port(), free_port()}, -1},
      {"builder", Build::from_configuration, {free_port(), free_port()},
       {free_port(), free_port()}, -1},
  };
  const uint16_t plain_port = free_port();

  // The echo processes are forked before this process starts any thread.
  for (Variant &variant : variants) {
    variant.child = fork();
    if (variant.child == 0) stack_echo(variant.echo, variant.mine, variant.build);
    if (variant.child < 0) fail("fork", 0);
  }
  const pid_t plain_child = fork();
  if (plain_child == 0) plain_echo(plain_port);
  if (plain_child < 0) fail("fork", 0);

  if (port_Configure() != port_Status_SUCCESS) fail("port layer", 0);
  int result = 0;
  constexpr uint32_t kPayloads[] = {64u, 1024u};
  Figures stack[2][2];
  double rates[2][2] = {};
  for (size_t v = 0; v < 2; ++v) {
    Node node(1, variants[v].mine, variants[v].echo, kFromEcho, variants[v].build);
    node.wait_for_peer(kToEcho);
    for (size_t p = 0; p < 2; ++p) stack[v][p] = stack_round_trips(node, kPayloads[p], round_trips);
    for (size_t p = 0; p < 2; ++p) {
      rates[v][p] = stack_one_way(node, kPayloads[p], one_way);
      if (rates[v][p] == 0) result = 1;
    }
  }
  Figures plain[2];
  for (size_t p = 0; p < 2; ++p) plain[p] = plain_round_trips(plain_port, kPayloads[p], round_trips);

  std::printf("%-34s %12s %12s %8s\n", "round trip", "median us", "p99 us", "lost");
  for (size_t p = 0; p < 2; ++p) {
    for (size_t v = 0; v < 2; ++v)
      std::printf("stack %-7s %5u bytes            %12.1f %12.1f %8llu\n", variants[v].name,
                  kPayloads[p], stack[v][p].median_us, stack[v][p].p99_us,
                  static_cast<unsigned long long>(stack[v][p].lost));
    std::printf("plain         %5u bytes            %12.1f %12.1f %8llu\n", kPayloads[p],
                plain[p].median_us, plain[p].p99_us, static_cast<unsigned long long>(plain[p].lost));
    if (plain[p].median_us > 0 && plain[p].p99_us > 0) {
      for (size_t v = 0; v < 2; ++v)
        std::printf("stack %-7s / plain %5u bytes    %12.2f %12.2f\n", variants[v].name,
                    kPayloads[p], stack[v][p].median_us / plain[p].median_us,
                    stack[v][p].p99_us / plain[p].p99_us);
    }
    if (stack[0][p].median_us > 0 && stack[0][p].p99_us > 0)
      std::printf("builder / by hand %5u bytes        %12.2f %12.2f\n", kPayloads[p],
                  stack[1][p].median_us / stack[0][p].median_us,
                  stack[1][p].p99_us / stack[0][p].p99_us);
  }
  std::printf("%-34s %12s\n", "one way (window 64)", "messages/s");
  for (size_t p = 0; p < 2; ++p) {
    for (size_t v = 0; v < 2; ++v)
      std::printf("stack %-7s %5u bytes            %12.0f\n", variants[v].name, kPayloads[p],
                  rates[v][p]);
    if (rates[0][p] > 0)
      std::printf("builder / by hand %5u bytes        %12.2f\n", kPayloads[p],
                  rates[1][p] / rates[0][p]);
  }
  for (Variant &variant : variants) kill(variant.child, SIGKILL);
  kill(plain_child, SIGKILL);
  for (Variant &variant : variants) waitpid(variant.child, nullptr, 0);
  waitpid(plain_child, nullptr, 0);
  port_Destroy();
  return result;
}
