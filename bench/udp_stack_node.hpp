// One node of the UDP benchmarks: clock handler, label database, router, the
// udp stack (router layer, simple registration, decoupling, UDP media
// binding; or the fragmenting stack, with a fragmentation layer between
// decoupling and the binding; or the udp stack that the library's builder
// makes from configuration sections; or router layer, basic registration and
// the UDP socket binding) and one endpoint for the label it receives.
// Shared by bench_udp_pingpong and bench_message_path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pingpong_measure.hpp"
#include "qor/qor.h"

namespace bench_udp {

using bench_pingpong::fail;
using bench_pingpong::now_ns;

inline uint16_t free_port() { return bench_pingpong::free_loopback_port(SOCK_DGRAM); }

struct Ports {
  uint16_t send;
  uint16_t receive;
};

// The fragmenting stack: datagrams of at most 1472 bytes, 16-byte fragment
// headers, messages of up to 64 KiB.
constexpr uint32_t kFragmentMtu = 1472;
constexpr uint32_t kFragmentHeader = 16;
constexpr uint32_t kFragmentRoom = 65536;
constexpr uint32_t kStreamHeader = 40;      // in front of every labeled message
constexpr uint32_t kDecouplingHeader = 16;  // in front of every frame below decoupling

struct NodeShape {
  bool fragmenting = false;
  uint32_t mtu = 2048;  // largest datagram of the plain udp stack, and its messages' room
  // The udp stack from udp_media_binding_configure and set 0's sections
  // instead of one built layer by layer here (not with fragmenting).
  bool from_configuration = false;
  // Router layer, basic registration and the UDP socket binding, bound to
  // the local receive port, with the remote receive port as its one listed
  // peer (not with fragmenting; newer edition).
  bool udp_socket = false;
};

class Node : public bench_pingpong::RouterNode {
 public:
  Node(uint16_t node_id, Ports local, Ports remote, uint32_t receive_label,
       NodeShape shape = NodeShape{})
      : room_(shape.fragmenting ? kFragmentRoom : shape.mtu) {
    ZU_Status status = 0;
    open_router(node_id);
    entries_[2].buffer_size = shape.mtu;
    uint32_t flags = 0;
    if (shape.from_configuration) {
      build_from_configuration(local, remote, shape.mtu);
    } else if (shape.udp_socket) {
      build_udp_socket_stack(local, remote, shape.mtu);
      // One stack, one peer per media address.
      flags = ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES;
    } else {
      build_by_hand(local, remote, shape);
    }
    status = ZU_Router_Register_Protocol(router_, layers_[0], flags);
    if (status != 0) fail("stack registration", status);
    open_endpoint(router_, shape.fragmenting ? 256 : 4096, room_, receive_label);
  }
  // Set 0's sections, added from code, then the builder.
  void build_from_configuration(Ports local, Ports remote, uint32_t mtu) {
    from_configuration_ = true;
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
    add(udp, "MTU_SIZE", std::to_string(mtu));
    add(udp, "THREAD_NAME", "ZuUdpRecveiverMB");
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

  void build_udp_socket_stack(Ports local, Ports remote, uint32_t mtu) {
#if QOR_OLDER_EDITION
    (void)local;
    (void)remote;
    (void)mtu;
    fail("the UDP socket binding (newer edition only)", 0);
#else
    ZU_Status status = 0;
    zu_router_buffer_configuration_structure pool{3, entries_};
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool, &status);
    if (pool_ == nullptr) fail("pool", status);
    peer_ = "127.0.0.1:" + std::to_string(remote.receive);
    peers_[0] = peer_.data();
    zu_router_protocol_configuration_structure router_layer{router_, "UDP_SOCKET", 0, 0};
    zu_router_protocol_basic_registration_configuration_structure registration{};
    registration.peer_count = 1;
    registration.ping_rate = 100;
    registration.ping_timeout = 50;
    zu_media_binding_udp_socket_configuration_structure binding{};
    binding.first_port = local.receive;
    binding.ports_to_try = 1;
    binding.address_count = 1;
    binding.addresses = peers_;
    binding.maximum_datagram_size = mtu;
    const zu_router_protocol_operations_structure *modules[3] = {
        zu_get_router_protocol_module(), zu_get_zu_router_protocol_basic_registration(),
        zu_get_media_binding_udp_socket()};
    const void *configurations[3] = {&router_layer, &registration, &binding};
    create_and_bind(modules, configurations, 3);
#endif
  }

  void build_by_hand(Ports local, Ports remote, const NodeShape &shape) {
    ZU_Status status = 0;
    zu_router_buffer_configuration_structure pool{
        3, shape.fragmenting ? fragmenting_entries_ : entries_};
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
    binding.MTU_SIZE = shape.fragmenting ? kFragmentMtu : shape.mtu;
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
    if (shape.fragmenting) {
      modules.insert(modules.begin() + 3, zu_get_zu_router_protocol_fragmentation_layer());
      configurations.insert(configurations.begin() + 3, &fragmentation);
    }
    create_and_bind(modules.data(), configurations.data(), static_cast<int>(modules.size()));
  }

  // The layers top to bottom, bound to the pool.
  void create_and_bind(const zu_router_protocol_operations_structure *const *modules,
                       const void *const *configurations, int count) {
    ZU_Status status = 0;
    layer_count_ = count;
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
    close_endpoint();
    ZU_Router_Deregister_Protocol(router_, layers_[0]);
    if (from_configuration_) {
      udp_media_binding_shutdown();
    } else {
      ZU_Router_Protocol_Unbind(layers_[0]);
      for (int i = layer_count_ - 1; i >= 0; --i) ZU_Router_Protocol_Delete(layers_[i]);
      ZU_Router_Buffer_Delete(pool_);
    }
    close_router();
  }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;


 private:
  zu_router_buffer_pool_entry entries_[3] = {{64, 128}, {256, 1200}, {64, 2048}};
  zu_router_buffer_pool_entry fragmenting_entries_[3] = {
      {64, 128}, {512, kFragmentMtu + 16}, {64, kFragmentRoom}};
  uint32_t room_;
  std::string peer_;
  char *peers_[1] = {};
  bool from_configuration_ = false;
  int layer_count_ = 0;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type layers_[5] = {};
};

}  // namespace bench_udp
