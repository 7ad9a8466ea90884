// Test stacks over the TCP binding: a pool, a recording top layer and the
// binding on loopback, with a port range found free a moment before; plain
// TCP sockets that speak the binding's wire (or refuse to) as peers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/tcp/tcp_binding_internal.hpp"
#include "bindings/udp_test_support.hpp"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"
#include "qor/zu_tcp_binding.h"
#include "support/recording_layer.hpp"
#include "support/test_stack.hpp"

namespace tcp_test {

using udp_test::eventually;
using udp_test::Fd;

// The pools of the tcp stack's compiled-in list, and one for big frames.
inline const std::vector<zu_router_buffer_pool_entry> kStackPools = {
    {100, 8}, {50, 128}, {100, 256}, {50, 1024}, {16, 70000}};

struct Settings {
  uint16_t first_port = 0;  // 0: the range the test found
  uint16_t ports = 8;
  uint32_t capacity = 8;
  std::string server;  // empty: 127.0.0.1 and the first port
  uint32_t select = 1;
  uint32_t tick_ms = 50;
  uint32_t keepalive_rate = 1;
  uint32_t receive_check_rate = 0;
  uint32_t server_connect_rate = 1;
  uint32_t connect_timeout_ms = 500;
  uint32_t tcp_send_buffer = 0;
  tcp_binding_socket_event_callback callback = nullptr;
  const tcp_binding_socket_hooks *hooks = nullptr;
  uintptr_t hook_parameter = 0;
  const tcp_binding_message_plugin *plugin = nullptr;
  std::vector<zu_router_buffer_pool_entry> pools = kStackPools;
  // The top layer: a recording layer unless a module (and its record, which
  // must outlive the node) is given.
  const zu_router_protocol_operations_structure *top_module = nullptr;
  const void *top_configuration = nullptr;
};

// A first port whose next `count` UDP ports were free a moment ago; other
// processes may still take one, which the binding skips.
inline uint16_t free_range(uint16_t count = 8) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t first = udp_test::free_port();
    if (first == 0 || uint32_t{first} + count > 65535) continue;
    bool free = true;
    for (uint16_t i = 1; i < count && free; ++i)
      free = udp_test::port_is_free(static_cast<uint16_t>(first + i));
    if (free) return first;
  }
  return 0;
}

// A record from the settings, whose texts the Node keeps.
class Node {
 public:
  Node(const Settings &settings, uint16_t first_port) : settings_(settings) {
    server_ = settings.server.empty() ? "127.0.0.1:" + std::to_string(first_port)
                                      : settings.server;
    record_.LOCAL_PORT = first_port;
    record_.NUM_PORTS = settings.ports;
    record_.NUM_DYNAMIC_NODES = settings.capacity;
    record_.SERVER_ADDRESS = server_.c_str();
    record_.PACKET_SIZE = 1024;
    record_.TCP_TX_BUFFER_SIZE = settings.tcp_send_buffer;
    record_.TCP_SELECT_VALUE = settings.select;
    record_.DISABLE_NAG_DELAY = 1;
    record_.TIMER_RATE = settings.tick_ms;
    record_.CONNECT_KA_RATE = settings.keepalive_rate;
    record_.RECV_KA_RATE = settings.receive_check_rate;
    record_.SERVER_CONNECT_RATE = settings.server_connect_rate;
    record_.socket_event_callback = settings.callback;
    record_.socket_hooks = settings.hooks;
    record_.socket_hook_parameter = settings.hook_parameter;
    record_.message_plugin = settings.plugin;
    record_.RECV_THREAD = thread_spec{nullptr, 0, 0, 0};
    record_.CONNECT_TIMEOUT_MSECONDS = settings.connect_timeout_ms;
    pools_ = settings.pools;
    pool_configuration_ = {static_cast<uint32_t>(pools_.size()), pools_.data()};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = settings.top_module != nullptr
               ? ZU_Router_Protocol_Create(settings.top_module, settings.top_configuration, &status)
               : ZU_Router_Protocol_Create(qor_test::recording_layer_operations(), &recorder_,
                                           &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    binding_ = ZU_Router_Protocol_Create(zu_get_media_binding_tcp_socket(), &record_, &status);
    initialize_status_ = status;
    if (status != ZU_Status_SUCCESS) return;
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, binding_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(binding_, top_, nullptr, pool_), ZU_Status_SUCCESS);
  }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;
  ~Node() {
    if (binding_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Router_Protocol_Delete(binding_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    qor_test::delete_pool_with_every_buffer_back(pool_);
  }

  ZU_Status initialize_status() const { return initialize_status_; }
  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }
  ZU_Status disable() { return ZU_Router_Protocol_Disable_Stack(top_); }

  // A labeled message of `data` for the media address, marked reliable when
  // `qos` has bit 0; null when the pool has no buffer.
  routerProtocolHeaderStructure *message(const std::vector<uint8_t> &data, uint32_t media,
                                         uint32_t qos = 1,
                                         uint8_t type = ROUTER_LABELED_MESSAGE) {
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, static_cast<uint32_t>(data.size()));
    if (buffer == nullptr) return nullptr;
    ZU_Router_Set_Message_Header(&buffer->router_header, type, 0, 8,
                                 static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data.data(), data.size());
    buffer->data_size = static_cast<uint32_t>(data.size());
    buffer->media_address = media;
    buffer->quality_of_service = qos;
    return buffer;
  }
  // Sends from the top of the stack; the buffer is released when refused.
  ZU_Status send(const std::vector<uint8_t> &data, uint32_t media, uint32_t qos = 1) {
    return qor_test::send_from_top(top_, message(data, media, qos));
  }

  uint16_t port() const { return qor_internal::tcp_binding_bound_port(binding_); }
  bool server() const { return qor_internal::tcp_binding_is_server(binding_); }
  std::vector<qor_internal::tcp::PeerView> peers() const {
    return qor_internal::tcp_binding_peers(binding_);
  }
  // The index under which the peer on `port` is known, or -1.
  int index_of(uint16_t peer_port) const {
    for (const auto &p : peers())
      if (p.peer.port == peer_port) return p.index;
    return -1;
  }
  // True once `count` peers are connected and each has said its port.
  bool has_peers(size_t count) const {
    const auto list = peers();
    if (list.size() != count) return false;
    for (const auto &p : list)
      if (p.peer.port == 0) return false;
    return true;
  }
  qor_internal::tcp::CountersView counters() const {
    qor_internal::tcp::CountersView view{};
    EXPECT_TRUE(qor_internal::tcp_binding_counters(binding_, &view));
    return view;
  }
  // Frames of one message type that went up.
  std::vector<qor_test::RecordedFrame> frames_of(uint8_t type) {
    std::vector<qor_test::RecordedFrame> out;
    for (auto &f : recorder_.frames())
      if (f.header.type == type) out.push_back(f);
    return out;
  }
  // Waits until every buffer is back in the pool.
  bool settles() const {
    return eventually([this] { return ZU_Router_Buffer_Get_Allocations(pool_) == 0; });
  }

  qor_test::Recorder &recorder() { return recorder_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type binding() const { return binding_; }
  tcp_media_binding_configuration_structure &record() { return record_; }

 private:
  Settings settings_;
  std::string server_;
  tcp_media_binding_configuration_structure record_{};
  std::vector<zu_router_buffer_pool_entry> pools_;
  zu_router_buffer_configuration_structure pool_configuration_{};
  qor_test::Recorder recorder_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type binding_ = nullptr;
  ZU_Status initialize_status_ = 99;
};

// `count` enabled nodes made from one record, the first the server; a
// fresh range is tried while a port was taken meanwhile.
inline std::vector<std::unique_ptr<Node>> nodes(size_t count, Settings settings = {}) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint16_t first = settings.first_port != 0 ? settings.first_port
                                                    : free_range(settings.ports);
    std::vector<std::unique_ptr<Node>> made;
    bool ok = first != 0;
    for (size_t i = 0; i < count && ok; ++i) {
      made.push_back(std::make_unique<Node>(settings, first));
      ok = made.back()->enable() == ZU_Status_SUCCESS;
    }
    if (ok && made[0]->server() && made[0]->port() == first) return made;
  }
  ADD_FAILURE() << "no free port range";
  return {};
}

// True once every node has all the others as peers.
inline bool meshed(const std::vector<std::unique_ptr<Node>> &all,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return eventually(
      [&] {
        for (const auto &n : all)
          if (!n->has_peers(all.size() - 1)) return false;
        return true;
      },
      limit);
}

// ---- the wire ----------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// A frame in little-endian order, as this host writes it.
inline Bytes frame(uint8_t type, const Bytes &data, uint16_t header_length = 8,
                   const Bytes &extension = {}) {
  Bytes out = {type, 0, static_cast<uint8_t>(header_length),
               static_cast<uint8_t>(header_length >> 8)};
  const auto size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  out.insert(out.end(), extension.begin(), extension.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline Bytes port_bytes(uint16_t port) {
  return {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
}
inline Bytes hello(uint16_t port) {
  Bytes data = {1, 0, 0, 0, 0, 0};
  const Bytes p = port_bytes(port);
  data.insert(data.end(), p.begin(), p.end());
  return frame(6, data);
}
inline Bytes loopback_record(uint16_t port) {
  Bytes r = {127, 0, 0, 1};
  const Bytes p = port_bytes(port);
  r.insert(r.end(), p.begin(), p.end());
  return r;
}
inline const Bytes kAck = frame(6, {2, 0});
inline const Bytes kPing = frame(0, {});

// A plain TCP socket speaking to a node.
class Peer {
 public:
  // Connects to 127.0.0.1:port; ok() tells whether it did.
  explicit Peer(uint16_t port) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = udp_test::ipv4("127.0.0.1", port);
    if (connect(fd_.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) fd_.reset();
    const int one = 1;
    if (fd_.get() >= 0) setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  bool ok() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
  }
  bool write(const Bytes &bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Exactly `count` bytes, or what came before the limit or the end.
  Bytes read(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{fd_.get(), POLLIN, 0};
      if (poll(&watched, 1, static_cast<int>(left.count())) != 1) break;
      uint8_t chunk[4096];
      const ssize_t n = recv(fd_.get(), chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }
  // The next frame that is not a keep-alive, or what came of it before the
  // limit.
  Bytes next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now()));
    };
    while (std::chrono::steady_clock::now() < until) {
      Bytes head = read(8, left());
      if (head.size() < 8) return head;
      if (head == kPing) continue;
      const uint32_t header_length = head[2] | (head[3] << 8);
      const uint32_t size = head[4] | (head[5] << 8) | (head[6] << 16) | (uint32_t{head[7]} << 24);
      const Bytes rest = read(header_length - 8 + size, left());
      head.insert(head.end(), rest.begin(), rest.end());
      return head;
    }
    return {};
  }
  // True once the node has closed the connection (keep-alives are skipped).
  bool closed_by_node(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd watched{fd_.get(), POLLIN, 0};
      if (poll(&watched, 1, 50) != 1) continue;
      uint8_t chunk[4096];
      const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // Reads the node's hello and answers with its own hello (port `port`) and
  // then the acknowledgement of the node's hello.
  Bytes join(uint16_t port) {
    Bytes theirs = read(16);
    write(hello(port));
    return theirs;
  }
  void close_now() { fd_.reset(); }

 private:
  Fd fd_;
};

}  // namespace tcp_test
