// A hostile peer for nodes on the UDP path: a plain socket that sends
// crafted datagrams (hostile_wire.hpp) at a node, and the node itself: a
// router over its own label database with a udp stack (router layer, simple
// registration, decoupling, UDP binding) on 127.0.0.1 and an endpoint.
//
// Nodes' pings run on the system clock handler, which the tests make a fake
// one: every ping period is an explicit tick.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "protocols/simple_registration_internal.hpp"
#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router.h"
#include "qor/zu_router_database.h"
#include "qor/zu_router_registration.h"
#include "qor/zu_simple_registration.h"
#include "router/registration_fixture.hpp"
#include "hostile_wire.hpp"
#include "udp_test_support.hpp"

namespace hostile {

using udp_test::eventually;
using udp_test::Fd;

// ---- the node ------------------------------------------------------------------

constexpr uint32_t kPingRateMs = 100;
constexpr uint32_t kMtu = 2048;
constexpr uint32_t kMaximumData = 256;

struct NodeOptions {
  uint16_t node_id = 1;
  uint32_t receive_label = 0;        // its endpoint's label
  ZU_Encryptor_Type signer = nullptr;  // with authentication required
  uint32_t maximum_labels = 0;       // 0: the database's default
};

// A router over its own database with one udp stack and one endpoint. The
// endpoint registers its label at once, before the stack runs; start()
// registers the stack with the router, which enables it.
class UdpNode {
 public:
  UdpNode(const NodeOptions &options, const udp_test::Endpoints &ports)
      : options_(options), ports_(ports) {
    ZU_Status status = 99;
    zu_router_database_configuration_structure database{2, 4, 4, 128, 32, 0, 0, 0};
    database.MAXIMUM_NUMBER_LABELS = options.maximum_labels;
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    zu_router_configuration_structure router{};
    router.NODE_ID = options.node_id;
    router.BUFFER_SIZE = 256;
    router.ENABLE_REGISTRATION_MESSAGES = 1;
    router.REQUIRE_AUTHENTICATION = options.signer != nullptr ? 1 : 0;
    router.REGISTRATION_THREAD = {"RouterRegistration", 0, 0, 0};
    router_ = ZU_Router_Create(database_, nullptr, options.signer, &router, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);

    entries_[0] = {64, 64};
    entries_[1] = {64, 512};
    entries_[2] = {64, kMtu + 64};
    pool_configuration_ = {3, entries_};
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);

    router_layer_ = {router_, nullptr, 0, 0};
    registration_ = {};
    registration_.ping_rate = kPingRateMs;
    registration_.ping_timeout = 5;
    decoupler_ = {0, 0};
    udp_ = {ports_.local_address.c_str(), ports_.remote_address.c_str(), ports_.local_send,
            ports_.local_receive, ports_.remote_send, ports_.remote_receive, 200, kMtu, 0, 0,
            thread_spec{nullptr, 0, 0, 0}};
    const zu_router_protocol_operations_structure *modules[4] = {
        zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
        zu_get_zu_router_protocol_decoupling_layer(), zu_get_media_binding_udp()};
    const void *configurations[4] = {&router_layer_, &registration_, &decoupler_, &udp_};
    for (int i = 0; i < 4; ++i) {
      layers_[i] = ZU_Router_Protocol_Create(modules[i], configurations[i], &status);
      EXPECT_EQ(status, ZU_Status_SUCCESS);
    }
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(ZU_Router_Protocol_Bind(layers_[i], i > 0 ? layers_[i - 1] : nullptr,
                                        i < 3 ? layers_[i + 1] : nullptr, pool_),
                ZU_Status_SUCCESS);

    endpoint_ = ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router_, 0, 0, 64, 0,
                                                       kMaximumData, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    outgoing_ = ZU_Message_Create_With_Buffer(kMaximumData, 0, 0, &status);
    incoming_ = ZU_Message_Create_With_Buffer(kMaximumData, 0, 0, &status);
    EXPECT_EQ(ZU_Endpoint_Register(endpoint_, options.receive_label, nullptr), ZU_Status_SUCCESS);
  }

  ~UdpNode() {
    if (started_) {
      EXPECT_EQ(ZU_Router_Deregister_Protocol(router_, layers_[0]), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Unbind(layers_[0]), ZU_Status_SUCCESS);
    for (int i = 3; i >= 0; --i) EXPECT_EQ(ZU_Router_Protocol_Delete(layers_[i]), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_Delete(outgoing_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_Delete(incoming_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Endpoint_Delete(endpoint_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Delete(router_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Database_Delete(database_), ZU_Status_SUCCESS);
  }
  UdpNode(const UdpNode &) = delete;
  UdpNode &operator=(const UdpNode &) = delete;

  // Registers the stack with the router, which enables it (its first ping
  // goes out at once); the status of that.
  ZU_Status start() {
    const ZU_Status status = ZU_Router_Register_Protocol(router_, layers_[0], 0);
    started_ = status == ZU_Status_SUCCESS;
    return status;
  }

  // A labeled message with a 4-byte sequence number to the label.
  ZU_Status send(uint32_t label, uint32_t sequence) {
    std::memcpy(ZU_Message_get_Buffer_Address(outgoing_, nullptr), &sequence, sizeof sequence);
    ZU_Message_set_Data_Size(outgoing_, sizeof sequence);
    ZU_Message_set_Label(outgoing_, label);
    ZU_Message_set_Domain(outgoing_, 0);
#if QOR_OLDER_EDITION
    return ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, 0, 0);
#else
    return ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, 0);
#endif
  }
  // One message from the endpoint's queue, waiting up to the limit; the
  // status, and the sequence number of a message that was taken.
  ZU_Status receive(uint32_t *sequence, uint32_t timeout_ms) {
#if QOR_OLDER_EDITION
    const ZU_Status status = ZU_Endpoint_Receive(endpoint_, &incoming_, 0, timeout_ms);
#else
    const ZU_Status status = ZU_Endpoint_Receive(endpoint_, &incoming_, timeout_ms);
#endif
    if (status == ZU_Status_SUCCESS && ZU_Message_get_Data_Size(incoming_, nullptr) == 4)
      std::memcpy(sequence, ZU_Message_get_Buffer_Address(incoming_, nullptr), 4);
    return status;
  }

  // True when a local send of the label goes down the stack (a peer
  // registered it), at how many media addresses in `addresses`.
  bool sends_to_peer(uint32_t label, size_t *addresses = nullptr) const {
    const size_t found = registration_test::senders_of(database_, label).size();
    if (addresses != nullptr) *addresses = found;
    return found != 0;
  }

  uint32_t link_state() const { return qor_internal::simple_registration_link_state(layers_[1]); }
  uint64_t ping_rounds() const { return qor_internal::simple_registration_ping_rounds(layers_[1]); }
  uint64_t refused_link_traffic() const {
    return qor_internal::simple_registration_refused_link_traffic(layers_[1]);
  }
  // Datagrams the binding has taken from its socket and handed up (or seen
  // refused above it).
  uint64_t datagrams_handled() const {
    const qor_internal::UdpBindingCounters counters = binding_counters();
    return counters.delivered + counters.refused + counters.oversized;
  }

  qor_internal::UdpBindingCounters binding_counters() const {
    qor_internal::UdpBindingCounters counters{};
    EXPECT_TRUE(qor_internal::udp_binding_counters(layers_[3], &counters));
    return counters;
  }
  ZU_Router_Protocol_Type binding() const { return layers_[3]; }
  ZU_Endpoint_Type endpoint() const { return endpoint_; }
  ZU_Router_Type router() const { return router_; }
  ZU_Router_Database_Type database() const { return database_; }
  ZU_Router_Protocol_Type stack() const { return layers_[0]; }
  uint16_t receive_port() const { return static_cast<uint16_t>(ports_.local_receive); }
  bool started() const { return started_; }

 private:
  NodeOptions options_;
  udp_test::Endpoints ports_;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
  zu_router_buffer_pool_entry entries_[3]{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  ZU_Router_Buffer_Type pool_ = nullptr;
  zu_router_protocol_configuration_structure router_layer_{};
  simple_registration_protocol_configuration_structure registration_{};
  decoupler_protocol_configuration_structure decoupler_{};
  udp_media_binding_configuration_structure udp_{};
  ZU_Router_Protocol_Type layers_[4] = {};
  ZU_Endpoint_Type endpoint_ = nullptr;
  ZU_Message_Type outgoing_ = nullptr;
  ZU_Message_Type incoming_ = nullptr;
  bool started_ = false;
};

// Ports for two nodes that send to each other's receive port.
inline void mirrored_ports(udp_test::Endpoints *a, udp_test::Endpoints *b) {
  a->local_send = udp_test::free_port();
  a->local_receive = udp_test::free_port();
  b->local_send = udp_test::free_port();
  b->local_receive = udp_test::free_port();
  a->remote_send = b->local_send;
  a->remote_receive = b->local_receive;
  b->remote_send = a->local_send;
  b->remote_receive = a->local_receive;
}

// One ping period on the fake clock; returns once every started node has
// pinged.
inline void tick_nodes(time_test::FakeClock &clock, const UdpNode &a, const UdpNode &b) {
  const uint64_t a_before = a.ping_rounds(), b_before = b.ping_rounds();
  ASSERT_EQ(clock.advance_ms(kPingRateMs), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] {
    return a.ping_rounds() > a_before && (!b.started() || b.ping_rounds() > b_before);
  }));
}

// Both links are up and each node sends the other's label down its stack.
inline bool nodes_linked(const UdpNode &a, uint32_t label_of_a, const UdpNode &b,
                         uint32_t label_of_b) {
  return a.link_state() == STATE_CONNECTED && b.link_state() == STATE_CONNECTED &&
         a.sends_to_peer(label_of_b) && b.sends_to_peer(label_of_a);
}

// Ticks until the two nodes are linked.
inline void link_up_nodes(time_test::FakeClock &clock, const UdpNode &a, uint32_t label_of_a,
                          const UdpNode &b, uint32_t label_of_b, int ticks = 10) {
  auto linked = [&] { return nodes_linked(a, label_of_a, b, label_of_b); };
  for (int i = 0; i < ticks; ++i) {
    if (eventually(linked, std::chrono::milliseconds(500))) return;
    ASSERT_NO_FATAL_FAILURE(tick_nodes(clock, a, b));
  }
  ASSERT_TRUE(eventually(linked)) << "the nodes never linked up";
}

// ---- the hostile peer ------------------------------------------------------------

// A plain socket on 127.0.0.1 that sends datagrams at a node's receive port.
// Each send waits until the node's binding has handled the datagram, so that
// a burst is neither lost in the socket buffer nor still on its way when the
// test looks at the node.
class HostilePeer {
 public:
  HostilePeer() : socket_(udp_test::bound_socket("127.0.0.1", 0)) {}

  bool send(const UdpNode &node, const std::vector<uint8_t> &datagram) const {
    const uint64_t before = node.datagrams_handled();
    if (!udp_test::send_datagram(socket_.get(), datagram, "127.0.0.1", node.receive_port()))
      return false;
    return eventually([&] { return node.datagrams_handled() > before; },
                      std::chrono::seconds(20));
  }
  bool send(const UdpNode &node, const std::vector<std::vector<uint8_t>> &datagrams) const {
    for (const std::vector<uint8_t> &datagram : datagrams)
      if (!send(node, datagram)) return false;
    return true;
  }

 private:
  Fd socket_;
};

}  // namespace hostile
