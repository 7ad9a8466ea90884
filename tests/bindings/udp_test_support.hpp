// Test stacks over the UDP media bindings: a pool, a top layer (a recording
// layer unless the test brings its own) and a binding on 127.0.0.1, with free
// ports found by binding port 0 and reading the port back; plain peer sockets;
// and captured log output.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/udp/udp_binding_core.hpp"
#include "core/objects/zu_log_internal.hpp"
#include "qor/zu_bindings.h"
#include "qor/zu_log.h"
#include "support/free_ports.hpp"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"
#include "support/log_capture.hpp"
#include "support/recording_layer.hpp"
#include "support/test_stack.hpp"

namespace udp_test {

constexpr uint32_t kRawOffset = 40;

// The two bindings, for tables of cases.
struct Kind {
  const char *label;
  bool raw;
  const zu_router_protocol_operations_structure *operations() const {
    return raw ? zu_get_media_binding_udp_raw() : zu_get_media_binding_udp();
  }
  // Where a frame starts behind the router message header.
  uint32_t offset() const { return raw ? kRawOffset : 0; }
};
inline const Kind kUdp{"udp", false};
inline const Kind kRaw{"raw", true};
inline const Kind kKinds[] = {kUdp, kRaw};

// A socket descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in ipv4(const char *address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A UDP socket bound to the address and port (0: any free port); -1 when the
// bind fails.
inline Fd bound_socket(const char *address, uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = ipv4(address, port);
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
    return Fd();
  return fd;
}

inline uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
  return ntohs(a.sin_port);
}

// True when a UDP socket can be bound to the port now.
inline bool port_is_free(uint16_t port, const char *address = "127.0.0.1") {
  return bound_socket(address, port).get() >= 0;
}

// A port that was free a moment ago (see support/free_ports.hpp). Another
// test may still take it before this one binds it; the stacks retry with
// fresh ports when their enable fails.
inline uint16_t free_port(const char *address = "127.0.0.1") {
  const uint16_t port = test_ports::free_port();
  return port_is_free(port, address) ? port : 0;
}


// Open descriptors of this process.
inline size_t open_descriptors() {
  size_t count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// One datagram from a peer socket, or an empty optional-like result (false)
// when none comes within the limit.
inline bool receive_datagram(int fd, std::vector<uint8_t> *data,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pollfd watched{fd, POLLIN, 0};
  if (poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
  data->assign(70000, 0);
  const ssize_t n = recv(fd, data->data(), data->size(), 0);
  if (n < 0) return false;
  data->resize(static_cast<size_t>(n));
  return true;
}

inline bool send_datagram(int fd, const std::vector<uint8_t> &data, const char *address,
                          uint16_t port) {
  const sockaddr_in to = ipv4(address, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                sizeof to) == static_cast<ssize_t>(data.size());
}

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// Waits until `done()` holds; false when the limit passes first.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A top layer whose receive runs a test's function: returning 0 means the
// function took the buffer over. Its configuration is a Handler *, which must
// outlive the layer. Transmit passes buffers down.
using Handler = std::function<ZU_Status(routerProtocolHeaderStructure *)>;

inline const zu_router_protocol_operations_structure *scripted_layer_operations() {
  static const zu_router_protocol_operations_structure operations = [] {
    zu_router_protocol_operations_structure o{};
    o.size = [](const void *) -> uint32_t { return sizeof(Handler *); };
    o.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) -> ZU_Status {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return configuration != nullptr ? ZU_Status_SUCCESS : ZU_Status_NULL_ARGUMENT;
    };
    o.transmit = [](ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
      return ZU_Router_Protocol_Send_Down_Stack(layer, buffer);
    };
    o.receive = [](ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
      return (**static_cast<Handler **>(zu_router_protocol_private_data(layer)))(buffer);
    };
    return o;
  }();
  return &operations;
}

// The ports and addresses of one binding.
struct Endpoints {
  std::string local_address = "127.0.0.1";
  std::string remote_address = "127.0.0.1";
  uint32_t local_send = 0;
  uint32_t local_receive = 0;
  uint32_t remote_send = 0;
  uint32_t remote_receive = 0;
};

// The two configuration records filled from one set of values.
struct Configuration {
  Endpoints endpoints;
  uint32_t receive_timeout = 200;
  uint32_t mtu = 2048;
  uint32_t send_switch = 0;
  uint32_t receive_switch = 0;
  const char *thread_name = nullptr;

  udp_media_binding_configuration_structure udp{};
  udp_raw_media_binding_configuration_structure raw{};

  const void *record(const Kind &kind) {
    const thread_spec thread{thread_name, 0, 0, 0};
    udp = {endpoints.local_address.c_str(), endpoints.remote_address.c_str(),
           endpoints.local_send, endpoints.local_receive, endpoints.remote_send,
           endpoints.remote_receive, receive_timeout, mtu, send_switch, receive_switch, thread};
    raw = {endpoints.local_address.c_str(), endpoints.remote_address.c_str(),
           endpoints.local_send, endpoints.local_receive, endpoints.remote_send,
           endpoints.remote_receive, receive_timeout, mtu, send_switch, receive_switch, thread};
    if (kind.raw) return &raw;
    return &udp;
  }
};

enum class PoolModule { kFixed, kGrowing, kMalloc };

// Pool, top layer and binding. The top layer is a recording layer unless a
// module and configuration are given.
class Stack {
 public:
  struct Options {
    PoolModule module = PoolModule::kFixed;
    uint32_t buffers = 32;
    uint32_t buffer_size = 0;  // 0: MTU + the binding's offset
    const zu_router_protocol_operations_structure *top_module = nullptr;
    const void *top_configuration = nullptr;
    // Protocol modules between the top layer and the binding, top first,
    // each with its configuration record (which must outlive the stack).
    std::vector<std::pair<const zu_router_protocol_operations_structure *, const void *>> middle;
  };

  Stack(const Kind &kind, Configuration configuration, Options options)
      : kind_(kind), configuration_(std::move(configuration)) {
    entry_ = {options.buffers, options.buffer_size != 0 ? options.buffer_size
                                                        : configuration_.mtu + kind.offset()};
    pool_configuration_ = {1, &entry_};
    ZU_Status status = 99;
    switch (options.module) {
      case PoolModule::kFixed:
        pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                        &status);
        break;
      case PoolModule::kGrowing:
        pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(),
                                        &pool_configuration_, &status);
        break;
      case PoolModule::kMalloc:
        pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_malloc(), nullptr, &status);
        break;
    }
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    if (options.top_module != nullptr)
      top_ = ZU_Router_Protocol_Create(options.top_module, options.top_configuration, &status);
    else
      top_ = ZU_Router_Protocol_Create(qor_test::recording_layer_operations(), &recorder_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    for (const auto &[module, module_configuration] : options.middle) {
      middle_.push_back(ZU_Router_Protocol_Create(module, module_configuration, &status));
      EXPECT_EQ(status, ZU_Status_SUCCESS);
    }
    binding_ = ZU_Router_Protocol_Create(kind.operations(), configuration_.record(kind), &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    std::vector<ZU_Router_Protocol_Type> chain = {top_};
    chain.insert(chain.end(), middle_.begin(), middle_.end());
    chain.push_back(binding_);
    for (size_t i = 0; i < chain.size(); ++i)
      EXPECT_EQ(ZU_Router_Protocol_Bind(chain[i], i > 0 ? chain[i - 1] : nullptr,
                                        i + 1 < chain.size() ? chain[i + 1] : nullptr, pool_),
                ZU_Status_SUCCESS);
  }
  Stack(const Kind &kind, Configuration configuration)
      : Stack(kind, std::move(configuration), Options{}) {}
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;

  ~Stack() {
    qor_test::take_down_stack(top_, binding_, pool_, middle_);
  }

  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }
  ZU_Status disable() { return ZU_Router_Protocol_Disable_Stack(top_); }

  // A buffer holding `frame` where this binding sends it from.
  routerProtocolHeaderStructure *frame_buffer(const std::vector<uint8_t> &frame) {
    const uint32_t length = static_cast<uint32_t>(frame.size());
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, length + kind_.offset());
    if (buffer == nullptr) return nullptr;
    ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, 0,
                                 kind_.raw ? length : length + kind_.offset());
    if (!frame.empty())
      std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer) + kind_.offset(), frame.data(),
                  frame.size());
    return buffer;
  }

  // Sends a frame from the top of the stack; the buffer is released when the
  // stack refuses it.
  ZU_Status send(const std::vector<uint8_t> &frame) {
    return qor_test::send_from_top(top_, frame_buffer(frame));
  }

  // The frame a recorded buffer carried: its data (UDP), or the size field's
  // bytes behind the stream header room (raw).
  std::vector<uint8_t> frame_of(const qor_test::RecordedFrame &recorded) const {
    if (!kind_.raw) return recorded.data;
    const size_t end = kRawOffset + recorded.header.size;
    if (recorded.data.size() < end) return {};
    return {recorded.data.begin() + kRawOffset, recorded.data.begin() + end};
  }

  // Waits until the pool's only buffer out is the one the UDP receive thread
  // holds for its next datagram (none for the raw binding or a stopped one).
  bool settles() const {
    return eventually([this] {
      const bool holds = !kind_.raw && qor_internal::udp_binding_receiving(binding_);
      return ZU_Router_Buffer_Get_Allocations(pool_) == (holds ? 1u : 0u);
    });
  }

  qor_internal::UdpBindingCounters counters() const {
    qor_internal::UdpBindingCounters counters{};
    EXPECT_TRUE(qor_internal::udp_binding_counters(binding_, &counters));
    return counters;
  }

  const Kind &kind() const { return kind_; }
  Configuration &configuration() { return configuration_; }
  qor_test::Recorder &recorder() { return recorder_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type binding() const { return binding_; }
  // Protocol module i between the top layer and the binding.
  ZU_Router_Protocol_Type middle(size_t i) const { return middle_[i]; }
  // For a test that deletes the layers itself.
  void forget_layers() { top_ = binding_ = nullptr; }

 private:
  Kind kind_;
  Configuration configuration_;
  zu_router_buffer_pool_entry entry_{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  qor_test::Recorder recorder_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type binding_ = nullptr;
  std::vector<ZU_Router_Protocol_Type> middle_;
};

// Two enabled stacks on 127.0.0.1 with mirrored ports: each sends to the
// other's receive port. Fresh ports are tried while an enable fails (another
// process took a port meanwhile).
struct Pair {
  std::unique_ptr<Stack> a;
  std::unique_ptr<Stack> b;
};

inline Pair mirrored_pair(const Kind &kind, const Configuration &base = Configuration{},
                          Stack::Options options = {}) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Configuration ca = base;
    Configuration cb = base;
    ca.endpoints.local_send = free_port();
    ca.endpoints.local_receive = free_port();
    cb.endpoints.local_send = free_port();
    cb.endpoints.local_receive = free_port();
    ca.endpoints.remote_send = cb.endpoints.local_send;
    ca.endpoints.remote_receive = cb.endpoints.local_receive;
    cb.endpoints.remote_send = ca.endpoints.local_send;
    cb.endpoints.remote_receive = ca.endpoints.local_receive;
    Pair pair{std::make_unique<Stack>(kind, ca, options), std::make_unique<Stack>(kind, cb, options)};
    if (pair.a->enable() == ZU_Status_SUCCESS && pair.b->enable() == ZU_Status_SUCCESS)
      return pair;
  }
  ADD_FAILURE() << "no free ports for a mirrored pair";
  return {};
}

// One enabled stack whose peer is a plain socket: the binding sends to the
// peer's port, and the peer sends to the binding's receive port.
struct Peered {
  std::unique_ptr<Stack> stack;
  Fd peer;
  uint16_t receive_port = 0;  // the binding's

  bool peer_send(const std::vector<uint8_t> &data) const {
    return send_datagram(peer.get(), data, "127.0.0.1", receive_port);
  }
};

inline Peered peered_stack(const Kind &kind, const Configuration &base = Configuration{},
                           Stack::Options options = {}) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Peered peered;
    peered.peer = bound_socket("127.0.0.1", 0);
    Configuration c = base;
    c.endpoints.local_send = free_port();
    c.endpoints.local_receive = free_port();
    c.endpoints.remote_send = port_of(peered.peer.get());
    c.endpoints.remote_receive = port_of(peered.peer.get());
    peered.receive_port = static_cast<uint16_t>(c.endpoints.local_receive);
    peered.stack = std::make_unique<Stack>(kind, c, options);
    if (peered.stack->enable() == ZU_Status_SUCCESS) return peered;
  }
  ADD_FAILURE() << "no free ports for a peered stack";
  return {};
}

using qor_test::logged;

}  // namespace udp_test
