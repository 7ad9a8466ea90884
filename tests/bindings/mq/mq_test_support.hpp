// Test stacks over the MQ media binding: a pool, a top layer (a recording
// layer unless the test brings its own) and the binding, with pipe names of
// their own; and the peer process as plain SOCK_SEQPACKET sockets.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bindings/mq/mq_binding.hpp"
#include "bindings/udp_test_support.hpp"
#include "qor/zu_mq_binding.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"
#include "support/recording_layer.hpp"
#include "support/test_stack.hpp"

namespace mq_test {

using udp_test::eventually;
using udp_test::Fd;
using udp_test::pattern;

// Pipe names are machine-wide: every stack of every test process takes its
// own pair.
inline std::string unique_name(const char *tag) {
  static std::atomic<int> counter{0};
  return std::string("mqb.") + std::to_string(getpid()) + "." + std::to_string(counter++) + "." +
         tag;
}

struct Configuration {
  std::string local = unique_name("local");    // the binding writes here
  std::string remote = unique_name("remote");  // and reads from here
  uint32_t receive_delay = 10;
  uint32_t mtu = 512;
  uint32_t send_switch = 0;
  uint32_t receive_switch = 0;
  const char *thread_name = nullptr;

  mq_media_binding_configuration_structure record{};
  const mq_media_binding_configuration_structure *fill() {
    record = {local.c_str(), remote.c_str(), receive_delay, 0, mtu, send_switch, receive_switch,
              {thread_name, 0, 0, 0}};
    return &record;
  }
  // The mirror image: the other side of the same pair of pipes.
  Configuration mirrored() const {
    Configuration other = *this;
    std::swap(other.local, other.remote);
    return other;
  }
};

enum class PoolModule { kFixed, kMalloc };

// Pool, top layer and binding, made and bound; enabled by the test.
class Stack {
 public:
  struct Options {
    PoolModule module = PoolModule::kFixed;
    uint32_t buffers = 32;
    uint32_t buffer_size = 0;  // 0: the MTU
    const zu_router_protocol_operations_structure *top_module = nullptr;
    const void *top_configuration = nullptr;
  };

  Stack(Configuration configuration, Options options)
      : configuration_(std::move(configuration)) {
    entry_ = {options.buffers, options.buffer_size != 0 ? options.buffer_size : configuration_.mtu};
    pool_configuration_ = {1, &entry_};
    ZU_Status status = 99;
    pool_ = options.module == PoolModule::kFixed
                ? ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                          &status)
                : ZU_Router_Buffer_Create(zu_get_router_buffer_malloc(), nullptr, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = options.top_module != nullptr
               ? ZU_Router_Protocol_Create(options.top_module, options.top_configuration, &status)
               : ZU_Router_Protocol_Create(qor_test::recording_layer_operations(), &recorder_,
                                           &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    binding_ = ZU_Router_Protocol_Create(zu_get_media_binding_mq(), configuration_.fill(),
                                         &initialize_status_);
    // A layer whose initialize failed is never handed out.
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, binding_, pool_), ZU_Status_SUCCESS);
    if (binding_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Bind(binding_, top_, nullptr, pool_), ZU_Status_SUCCESS);
    }
  }
  explicit Stack(Configuration configuration = {}) : Stack(std::move(configuration), Options{}) {}
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;

  ~Stack() {
    qor_test::take_down_stack(top_, binding_, pool_);
  }

  ZU_Status initialize_status() const { return initialize_status_; }
  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }
  ZU_Status disable() { return ZU_Router_Protocol_Disable_Stack(top_); }

  // Sends a frame from the top of the stack; the buffer is released when the
  // stack refuses it.
  ZU_Status send(const std::vector<uint8_t> &frame) {
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, static_cast<uint32_t>(frame.size()));
    if (buffer != nullptr && !frame.empty())
      std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), frame.data(), frame.size());
    return qor_test::send_from_top(top_, buffer);
  }

  qor_internal::MqBindingCounters counters() const {
    qor_internal::MqBindingCounters counters{};
    EXPECT_TRUE(qor_internal::mq_binding_counters(binding_, &counters));
    return counters;
  }

  Configuration &configuration() { return configuration_; }
  qor_test::Recorder &recorder() { return recorder_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type binding() const { return binding_; }
  // For a test that deletes the layers itself.
  void forget_layers() { top_ = binding_ = nullptr; }

 private:
  Configuration configuration_;
  zu_router_buffer_pool_entry entry_{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  qor_test::Recorder recorder_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type binding_ = nullptr;
  ZU_Status initialize_status_ = 99;
};

inline sockaddr_un pipe_address(const std::string &name, socklen_t *length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "qor.pipe." + name;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return address;
}

// The other process of a binding, as plain SOCK_SEQPACKET sockets: it owns
// the pipe the binding reads (`reads` is the binding's remote name) and
// connects to the pipe the binding writes (its local name).
class PlainPeer {
 public:
  explicit PlainPeer(const Configuration &binding) : own_(binding.remote), theirs_(binding.local) {
    listen_again();
  }

  // Makes the own pipe again (after a restart).
  void listen_again() {
    listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = pipe_address(own_, &length);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<const sockaddr *>(&address), length), 0);
    EXPECT_EQ(listen(listener_.get(), 4), 0);
  }

  // The binding's receive thread connects within its retry delay; true once
  // it has and this side is connected to the binding's pipe.
  bool connect(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pollfd watched{listener_.get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
    reader_.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (reader_.get() < 0) return false;
    return eventually(
        [&] {
          writer_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
          socklen_t length = 0;
          const sockaddr_un address = pipe_address(theirs_, &length);
          return ::connect(writer_.get(), reinterpret_cast<const sockaddr *>(&address), length) ==
                 0;
        },
        limit);
  }

  // The process ends: everything it had open closes.
  void vanish() {
    reader_.reset();
    writer_.reset();
    listener_.reset();
  }

  // Sends to the binding (over the connection its receive thread made).
  bool send(const std::vector<uint8_t> &message) const {
    return ::send(reader_.get(), message.data(), message.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(message.size());
  }

  // The next message the binding wrote, or false when none comes in time.
  bool receive(std::vector<uint8_t> *message,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    pollfd watched{writer_.get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
    message->assign(1 << 17, 0);
    const ssize_t got = recv(writer_.get(), message->data(), message->size(), 0);
    if (got <= 0) return false;
    message->resize(static_cast<size_t>(got));
    return true;
  }

  int writer_fd() const { return writer_.get(); }

 private:
  std::string own_;
  std::string theirs_;
  Fd listener_;
  Fd reader_;  // accepted: the binding reads what is sent here
  Fd writer_;  // connected to the binding's pipe: the binding writes here
};

// The abstract socket names this host lists in /proc/net/unix ("@..."),
// with whether the socket listens.
struct ListedSocket {
  std::string name;
  bool listening;
};
inline std::vector<ListedSocket> listed_sockets() {
  std::vector<ListedSocket> sockets;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (!path.empty()) sockets.push_back({path, flags == "00010000"});
  }
  return sockets;
}

// True while a pipe of that name exists (its queue's writer listens on it).
inline bool pipe_exists(const std::string &name) {
  for (const ListedSocket &socket : listed_sockets())
    if (socket.listening && socket.name == "@qor.pipe." + name) return true;
  return false;
}

// What the binding logged while `action` ran, without the lines the older
// edition's thread creation prints.
template <typename Action>
std::string logged(Action &&action, int32_t level = 9) {
  const std::string all = qor_test::logged(std::forward<Action>(action), level);
  std::istringstream lines(all);
  std::string kept, line;
  while (std::getline(lines, line)) {
    if (line.rfind("QOR Priority = ", 0) == 0) continue;
    kept += line;
    if (!lines.eof()) kept += '\n';
  }
  if (!all.empty() && all.back() == '\n' && (kept.empty() || kept.back() != '\n')) kept += '\n';
  return kept;
}

}  // namespace mq_test
