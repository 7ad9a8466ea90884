// Test stacks over the mailslot media binding (a pool, a recording top layer
// and the binding, for one group of a base name of its own), and a plain
// datagram socket that plays a node of the group.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/mailslot/mailslot_binding.hpp"
#include "bindings/udp_test_support.hpp"
#include "qor/zu_message_queue_binding.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"
#include "support/recording_layer.hpp"
#include "support/test_stack.hpp"

namespace mailslot_test {

using udp_test::eventually;
using udp_test::Fd;

// Mailslot names are machine-wide: every group of every test process has a
// base name of its own (within the 17 characters the binding uses).
inline std::string unique_base(const char *tag = "m") {
  static std::atomic<int> counter{0};
  return std::string(tag) + std::to_string(getpid() % 1000000) + "." +
         std::to_string(counter++) + ".";
}

struct Group {
  std::string base = unique_base();
  uint16_t node_count = 3;
  uint32_t maximum_size = 1024;
  uint32_t read_timeout = 200;

  zu_media_binding_message_queue_configuration_structure record() const {
    zu_media_binding_message_queue_configuration_structure record{};
    record.node_count = node_count;
    record.maximum_message_size = maximum_size;
    record.read_timeout = read_timeout;
    std::memcpy(record.base_name, base.c_str(), std::min(base.size(), sizeof record.base_name));
    return record;
  }
  std::string name(uint32_t index) const {
    char name[40];
    EXPECT_TRUE(qor_internal::mailslot_name(base.c_str(), index, name));
    return name;
  }
};

inline sockaddr_un local_address(const std::string &name, socklen_t *length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Pool, recording top layer and binding, made and bound; enabled by the test.
class Node {
 public:
  explicit Node(const Group &group, uint32_t buffers = 64, uint32_t buffer_size = 0) {
    entry_ = {buffers, buffer_size != 0 ? buffer_size : group.maximum_size};
    pool_configuration_ = {1, &entry_};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = ZU_Router_Protocol_Create(qor_test::recording_layer_operations(), &recorder_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    const auto record = group.record();
    binding_ = ZU_Router_Protocol_Create(zu_get_media_binding_message_queue(), &record,
                                         &initialize_status_);
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, binding_, pool_), ZU_Status_SUCCESS);
    if (binding_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Bind(binding_, top_, nullptr, pool_), ZU_Status_SUCCESS);
    }
  }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;
  ~Node() {
    qor_test::take_down_stack(top_, binding_, pool_);
  }

  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }
  ZU_Status disable() { return ZU_Router_Protocol_Disable_Stack(top_); }
  int32_t index() const { return qor_internal::mailslot_node_index(binding_); }

  // A frame of `type` with `data` behind an 8-byte header, to `to`.
  routerProtocolHeaderStructure *frame(uint32_t to, const std::vector<uint8_t> &data,
                                       uint8_t type = ROUTER_LABELED_MESSAGE) {
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, static_cast<uint32_t>(data.size()));
    if (buffer == nullptr) return nullptr;
    buffer->router_header = {type, 0, 8, static_cast<uint32_t>(data.size())};
    buffer->data_size = static_cast<uint32_t>(data.size());
    buffer->media_address = to;
    if (!data.empty()) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data.data(), data.size());
    return buffer;
  }
  // Transmits from the top; a refused buffer is released.
  ZU_Status send(uint32_t to, const std::vector<uint8_t> &data) {
    return qor_test::send_from_top(top_, frame(to, data));
  }

  qor_internal::MailslotCounters counters() const {
    qor_internal::MailslotCounters counters{};
    EXPECT_TRUE(qor_internal::mailslot_counters(binding_, &counters));
    return counters;
  }
  // The frames of one type recorded so far, by media address.
  std::vector<uint32_t> senders_of(uint8_t type) {
    std::vector<uint32_t> senders;
    for (const auto &frame : recorder_.frames())
      if (frame.header.type == type) senders.push_back(frame.media_address);
    return senders;
  }
  bool heard_query_from(uint32_t index) {
    for (uint32_t sender : senders_of(ROUTER_REGISTRATION_QUERY))
      if (sender == index) return true;
    return false;
  }

  ZU_Status initialize_status() const { return initialize_status_; }
  qor_test::Recorder &recorder() { return recorder_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type binding() const { return binding_; }
  // For a test that deletes the binding itself.
  void forget_binding() { binding_ = nullptr; }

 private:
  zu_router_buffer_pool_entry entry_{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  qor_test::Recorder recorder_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type binding_ = nullptr;
  ZU_Status initialize_status_ = 99;
};

// A node of the group played by hand: its own mailslot bound at an index,
// and sockets that write to the others.
class RawNode {
 public:
  RawNode(const Group &group, uint32_t index) : group_(group), index_(index) {
    own_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = local_address(group.name(index), &length);
    EXPECT_EQ(bind(own_.get(), reinterpret_cast<const sockaddr *>(&address), length), 0);
  }

  // One datagram to the node at `to`, as it stands.
  bool send_raw(uint32_t to, const std::vector<uint8_t> &datagram) const {
    Fd writer(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = local_address(group_.name(to), &length);
    return sendto(writer.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr *>(&address),
                  length) == static_cast<ssize_t>(datagram.size());
  }
  // The sender index, an 8-byte header and `data` (and `trailer`).
  static std::vector<uint8_t> datagram(uint32_t sender, uint8_t type, uint32_t size,
                                       const std::vector<uint8_t> &data,
                                       uint16_t header_length = 8) {
    std::vector<uint8_t> bytes(12 + data.size());
    std::memcpy(bytes.data(), &sender, 4);
    bytes[4] = type;
    std::memcpy(bytes.data() + 6, &header_length, 2);
    std::memcpy(bytes.data() + 8, &size, 4);
    if (!data.empty()) std::memcpy(bytes.data() + 12, data.data(), data.size());
    return bytes;
  }
  static std::vector<uint8_t> hello(uint32_t sender) {
    return datagram(sender, ROUTER_BINDING_MESSAGE, 0, {1, 0, 0, 0});
  }
  bool send_hello(uint32_t to) const { return send_raw(to, hello(index_)); }

  // The next datagram this node's mailslot got, or false when none comes.
  bool receive(std::vector<uint8_t> *datagram,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd watched{own_.get(), POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
    datagram->assign(1 << 16, 0);
    const ssize_t got = recv(own_.get(), datagram->data(), datagram->size(), 0);
    if (got < 0) return false;
    datagram->resize(static_cast<size_t>(got));
    return true;
  }
  void close() { own_.reset(); }

 private:
  const Group &group_;
  uint32_t index_;
  Fd own_;
};

}  // namespace mailslot_test
