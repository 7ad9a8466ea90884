// Two processes on one host, over the mq stack (router layer, simple
// registration, decoupling, MQ media binding over named pipes) beside plain
// SOCK_SEQPACKET sockets, and over a mailslot stack (router layer right over
// the mailslot binding) beside plain local SOCK_DGRAM sockets, in one run:
//   round trip: one message bounced by an echo process, 64-byte and 1 KiB
//     payloads; median and 99th percentile, and the stack's figure as a
//     multiple of the plain sockets' figure.
//   one-way: messages streamed to the echo process, which reports every 16
//     it has received; at most 64 unreported in flight; messages per second.
// Round trips are measured from just before the send to just after the
// receive returns, with a steady clock.
//
//   bench_local_pingpong [round trips [one-way messages]]
//                                  (default 20000 and 100000 per case)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pingpong_measure.hpp"
#include "qor/qor.h"

namespace {

using namespace bench_pingpong;

constexpr uint32_t kToEcho = 0x5001;    // label the echo process receives
constexpr uint32_t kFromEcho = 0x5002;  // label this process receives
constexpr uint32_t kRoom = 2048;        // the largest message of either stack

enum class Kind { kMq, kMailslot };

// One node: clock handler, label database, router, the stack of its kind and
// one endpoint for the label it receives.
class LocalNode : public RouterNode {
 public:
  LocalNode(uint16_t node_id, Kind kind, const std::string &local, const std::string &remote,
            uint32_t receive_label) {
    ZU_Status status = 0;
    open_router(node_id);
    zu_router_buffer_configuration_structure pool{3, entries_};
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool, &status);
    if (pool_ == nullptr) fail("pool", status);

    zu_router_protocol_configuration_structure router_layer{router_, nullptr, 0, 0};
    simple_registration_protocol_configuration_structure registration{};
    registration.ping_rate = 100;
    registration.ping_timeout = 50;
    decoupler_protocol_configuration_structure decoupler{};
    mq_media_binding_configuration_structure mq{local.c_str(), remote.c_str(), 10, 0, kRoom + 64,
                                                0, 0, {"MqMBReceiver", 0, 0, 0}};
    zu_media_binding_message_queue_configuration_structure mailslot{};
    mailslot.node_count = 2;
    mailslot.maximum_message_size = kRoom + 128;
    mailslot.read_timeout = 200;
    std::memcpy(mailslot.base_name, local.data(),
                std::min(local.size(), sizeof mailslot.base_name));
    std::vector<const zu_router_protocol_operations_structure *> modules;
    std::vector<const void *> configurations;
    uint32_t flags = 0;
    if (kind == Kind::kMq) {
      modules = {zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
                 zu_get_zu_router_protocol_decoupling_layer(), zu_get_media_binding_mq()};
      configurations = {&router_layer, &registration, &decoupler, &mq};
    } else {
      modules = {zu_get_router_protocol_module(), zu_get_media_binding_message_queue()};
      configurations = {&router_layer, &mailslot};
      flags = ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES;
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
    status = ZU_Router_Register_Protocol(router_, layers_[0], flags);
    if (status != 0) fail("stack registration", status);
    open_endpoint(router_, 4096, kRoom, receive_label);
  }
  ~LocalNode() {
    close_endpoint();
    ZU_Router_Deregister_Protocol(router_, layers_[0]);
    ZU_Router_Protocol_Unbind(layers_[0]);
    for (int i = layer_count_ - 1; i >= 0; --i) ZU_Router_Protocol_Delete(layers_[i]);
    ZU_Router_Buffer_Delete(pool_);
    close_router();
  }
  LocalNode(const LocalNode &) = delete;
  LocalNode &operator=(const LocalNode &) = delete;


 private:
  zu_router_buffer_pool_entry entries_[3] = {{64, 128}, {256, 1200}, {256, kRoom + 128}};
  int layer_count_ = 0;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type layers_[4] = {};
};

[[noreturn]] void stack_echo(Kind kind, const std::string &local, const std::string &remote) {
  if (port_Configure() != port_Status_SUCCESS) std::_Exit(1);
  LocalNode node(2, kind, local, remote, kToEcho);
  node.wait_for_peer(kFromEcho);
  echo_loop(node, kFromEcho);
}

sockaddr_un local_address(const std::string &name, socklen_t *length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The plain echo processes: a SOCK_SEQPACKET connection, or SOCK_DGRAM
// datagrams sent back to their sender.
[[noreturn]] void plain_echo(int type, const std::string &name) {
  const int fd = socket(AF_UNIX, type, 0);
  socklen_t length = 0;
  const sockaddr_un address = local_address(name, &length);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) std::_Exit(1);
  int peer = fd;
  if (type == SOCK_SEQPACKET && listen(fd, 1) != 0) std::_Exit(1);
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (type == SOCK_SEQPACKET && peer == fd) {
      peer = accept(fd, nullptr, nullptr);  // one connection after the other
      if (peer < 0) std::_Exit(1);
    }
    sockaddr_un from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(peer, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr *>(&from), &from_length);
    if (n <= 0) {
      if (type == SOCK_SEQPACKET && n == 0) {
        close(peer);
        peer = fd;
      }
      continue;
    }
    if (type == SOCK_SEQPACKET)
      send(peer, buffer.data(), static_cast<size_t>(n), 0);
    else
      sendto(peer, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
             from_length);
  }
}

// Round trips over the plain sockets to the echo of `name`.
Figures plain_round_trips(int type, const std::string &name, const std::string &own,
                          uint32_t payload, uint32_t count) {
  const int fd = socket(AF_UNIX, type, 0);
  socklen_t length = 0;
  if (type == SOCK_DGRAM) {
    const sockaddr_un mine = local_address(own, &length);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&mine), length) != 0) fail("bind", 0);
  }
  const sockaddr_un echo = local_address(name, &length);
  for (int tries = 0; connect(fd, reinterpret_cast<const sockaddr *>(&echo), length) != 0;
       ++tries) {
    if (tries > 2000) fail("connect", 0);
    usleep(1000);
  }
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<uint8_t> out(payload, 0x5A), in(65536);
  std::vector<int64_t> round_trips;
  round_trips.reserve(count);
  uint64_t lost = 0;
  for (uint32_t i = 0; i < count + kWarmUp; ++i) {
    std::memcpy(out.data() + 1, &i, sizeof i);
    const int64_t start = now_ns();
    send(fd, out.data(), payload, 0);
    bool answered = false;
    while (!answered) {
      const ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n < 0) break;
      uint32_t echoed = 0;
      std::memcpy(&echoed, in.data() + 1, sizeof echoed);
      answered = echoed == i;
    }
    const int64_t end = now_ns();
    if (!answered) {
      ++lost;
      continue;
    }
    if (i >= kWarmUp) round_trips.push_back(end - start);
  }
  close(fd);
  return summarise(round_trips, lost);
}

struct Case {
  const char *title;
  Kind kind;
  int plain_type;
  std::string mine, echo;  // pipe names, or the mailslot base name (both)
  std::string plain;       // the plain echo's socket name
  pid_t stack_child = -1, plain_child = -1;
};

}  // namespace

int main(int argc, char **argv) {
  const uint32_t round_trips = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0))
                                        : 20000;
  const uint32_t one_way = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0))
                                    : 100000;
  const std::string tag = std::to_string(getpid());
  Case cases[] = {
      {"mq stack / SOCK_SEQPACKET", Kind::kMq, SOCK_SEQPACKET, "bm" + tag, "be" + tag,
       "qor.bench.seqpacket." + tag},
      {"mailslots / SOCK_DGRAM", Kind::kMailslot, SOCK_DGRAM, "bs" + tag, "bs" + tag,
       "qor.bench.dgram." + tag},
  };
  // The echo processes are forked before this process starts any thread.
  for (Case &c : cases) {
    c.stack_child = fork();
    if (c.stack_child == 0) stack_echo(c.kind, c.echo, c.mine);
    c.plain_child = fork();
    if (c.plain_child == 0) plain_echo(c.plain_type, c.plain);
    if (c.stack_child < 0 || c.plain_child < 0) fail("fork", 0);
  }
  if (port_Configure() != port_Status_SUCCESS) fail("port layer", 0);
  int result = 0;
  constexpr uint32_t kPayloads[] = {64u, 1024u};
  for (Case &c : cases) {
    LocalNode node(1, c.kind, c.mine, c.echo, kFromEcho);
    node.wait_for_peer(kToEcho);
    std::printf("%-34s %12s %12s %8s\n", c.title, "median us", "p99 us", "lost");
    for (const uint32_t payload : kPayloads) {
      const Figures stack = stack_round_trips(node, kToEcho, payload, round_trips);
      const Figures plain =
          plain_round_trips(c.plain_type, c.plain, c.plain + ".me", payload, round_trips);
      print_round_trips("stack", payload, stack);
      print_round_trips("plain", payload, plain);
      print_ratio("stack / plain", payload, stack, plain);
      if (stack.lost != 0) result = 1;
    }
    std::printf("%-34s %12s\n", "one way (window 64)", "messages/s");
    for (const uint32_t payload : kPayloads) {
      const double rate = stack_one_way(node, kToEcho, payload, one_way);
      if (rate == 0) result = 1;
      std::printf("stack    %5u bytes                  %12.0f\n", payload, rate);
    }
  }
  for (Case &c : cases) {
    kill(c.stack_child, SIGKILL);
    kill(c.plain_child, SIGKILL);
    waitpid(c.stack_child, nullptr, 0);
    waitpid(c.plain_child, nullptr, 0);
  }
  port_Destroy();
  return result;
}
