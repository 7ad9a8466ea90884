// UDP configuration sets with stacks: shutting every set down, sets made and
// taken down on several threads, and two sets on two routers that reach each
// other over loopback from their configuration sections alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/stacks/stack_test_support.hpp"
#include "qor/zu_startup.h"

namespace {

using namespace stacks_test;

using UdpSetStacksTest = BuildTest;

#if !QOR_OLDER_EDITION
// A set released in the middle leaves a free slot; the sets after it are
// shut down as well.
TEST_F(UdpSetStacksTest, ShutdownAllTakesDownEverySetPastAFreeSlot) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(create_new_udp_config_index(), i);
  for (int i = 0; i <= 3; ++i)
    ASSERT_NE(udp_media_binding_configure_by_index(router_, i), ZU_STACK_BUILD_FAILED) << i;
  ASSERT_EQ(udp_media_binding_shutdown_by_index(2), 0);
  ASSERT_EQ(qor_internal::find_udp_set(2), nullptr);
  EXPECT_EQ(udp_media_binding_shutdown_all(), 0);
  EXPECT_FALSE(set(0).built.built);
  EXPECT_EQ(qor_internal::find_udp_set(1), nullptr);
  EXPECT_EQ(qor_internal::find_udp_set(3), nullptr) << "set 3 lay past the free slot";
  // Set 0 was never built again: its shut-down reports 2.
  EXPECT_EQ(udp_media_binding_shutdown_all(), 2);
}

TEST_F(UdpSetStacksTest, ShutdownAllReportsASetThatStaysEnabled) {
  ASSERT_EQ(create_new_udp_config_index(), 1);
  ZU_Router_Protocol_Type zero = udp_media_binding_configure_by_index(router_, 0);
  ASSERT_NE(zero, ZU_STACK_BUILD_FAILED);
  ASSERT_NE(udp_media_binding_configure_by_index(router_, 1), ZU_STACK_BUILD_FAILED);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Protocol(zero), ZU_Status_SUCCESS);
  EXPECT_EQ(udp_media_binding_shutdown_all(), static_cast<int32_t>(ZU_Status_BUSY));
  EXPECT_TRUE(set(0).built.built) << "an enabled stack is left standing";
  EXPECT_EQ(qor_internal::find_udp_set(1), nullptr);
  ASSERT_EQ(ZU_Router_Protocol_Disable_Protocol(zero), ZU_Status_SUCCESS);
  EXPECT_EQ(udp_media_binding_shutdown_all(), 0);
}
#endif

// Threads that make, build and take down sets while another reads into set
// 0, which every new set copies: the table and set 0 are never seen half
// changed (ThreadSanitizer watches).
TEST_F(UdpSetStacksTest, SetsMadeAndTakenDownOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  Database database(
      "[UDP_MEDIA_BINDING_CONFIG]\nLOCAL_IP_ADDRESS = 127.0.0.1\nTHREAD_NAME = Receiver\n"
      "[BASIC_REGISTRATION_CONFIG]\nTHREAD_NAME = Pinger\n");
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      if (configure_udp_media_binding_params(database.get()) != 0) failures++;
      if (configure_udp_simple_registration_protocol_params(database.get()) != 0) failures++;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const int32_t index = create_new_udp_config_index();
        if (index < 1) {
          failures++;
          continue;
        }
        if (text(set(index).binding.value.LOCAL_IP_ADDRESS) != "127.0.0.1") failures++;
        if (udp_media_binding_configure_by_index(router_, index) == ZU_STACK_BUILD_FAILED)
          failures++;
        if (udp_media_binding_shutdown_by_index(index) != 0) failures++;
      }
    });
  }
  for (std::thread &worker : workers) worker.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  for (int32_t index = 1; index < ZU_UDP_CONFIGURATION_SETS; ++index)
    EXPECT_EQ(qor_internal::find_udp_set(index), nullptr) << index;
}

// ---- two sets, two routers, one loopback link --------------------------------------------

bool peer_registered(ZU_Router_Database_Type database, uint32_t label) {
  zu_router_query_key key{};
  key.label = label;
  ZU_Router_Database_Query_Type query = nullptr;
  if (ZU_Router_Database_Query_Open(database, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query) != 0)
    return false;
  bool found = false;
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query))
    found = found || result->kind == ZU_ROUTER_RESULT_PROTOCOL;
  ZU_Router_Database_Query_Close(query);
  return found;
}

std::string link_sections(const char *suffix, const char *name, uint16_t send, uint16_t receive,
                          uint16_t remote_receive) {
  return std::string("[UDP_MEDIA_BINDING_CONFIG_") + suffix + "]\nLOCAL_SEND_PORT = " +
         std::to_string(send) + "\nLOCAL_RECV_PORT = " + std::to_string(receive) +
         "\nREMOTE_RECV_PORT = " + std::to_string(remote_receive) +
         // The receive thread runs the whole receive path up to the router:
         // more stack than the reader's default of 2048 bytes.
         "\nMTU_SIZE = 2048\nTHREAD_STACK_SIZE = 262144\n[ROUTER_PROTOCOL_CONFIG_" + suffix +
         "]\nPROTOCOL_NAME = " + name + "\n[BASIC_REGISTRATION_CONFIG_" + suffix +
         "]\nPING_RATE = 100\nPING_TIMEOUT = 50\nTHREAD_STACK_SIZE = 65536\n" +
         "[ROUTER_BUFFER_POOLS_" + suffix + "]\nPOOL_ENTRY = 64, 2048\nPOOL_ENTRY = 64, 256\n";
}

// Reads the set's four sections (suffixed) and builds it on the router.
ZU_Router_Protocol_Type build_from(const config_database *database, int32_t index,
                                   const std::string &suffix, ZU_Router_Type router) {
  const std::string udp = "UDP_MEDIA_BINDING_CONFIG_" + suffix;
  const std::string routing = "ROUTER_PROTOCOL_CONFIG_" + suffix;
  const std::string ping = "BASIC_REGISTRATION_CONFIG_" + suffix;
  const std::string pools = "ROUTER_BUFFER_POOLS_" + suffix;
  EXPECT_EQ(configure_udp_media_binding_params_by_name(database, index, udp.c_str()), 0);
  EXPECT_EQ(configure_udp_router_protocol_params_by_name(database, index, routing.c_str()), 0);
  EXPECT_EQ(configure_udp_simple_registration_protocol_params_by_name(database, index, ping.c_str()),
            0);
  EXPECT_EQ(configure_udp_buffer_pools_params_by_name(database, index, pools.c_str()), 0);
  return udp_media_binding_configure_by_index(router, index);
}

TEST_F(UdpSetStacksTest, TwoSetsOnTwoRoutersExchangeLabeledMessagesOverLoopback) {
  constexpr uint32_t kLabel = 0x4242;
  router_test::TestRouter a(registering_router(1)), b(registering_router(2));
  const uint16_t a_send = udp_test::free_port(), a_receive = udp_test::free_port();
  const uint16_t b_send = udp_test::free_port(), b_receive = udp_test::free_port();
  Database database(link_sections("A", "LINK_A", a_send, a_receive, b_receive) +
                    link_sections("B", "LINK_B", b_send, b_receive, a_receive));
  ASSERT_EQ(create_new_udp_config_index(), 1);
  ASSERT_EQ(create_new_udp_config_index(), 2);
  ZU_Router_Protocol_Type stack_a = build_from(database.get(), 1, "A", a);
  ZU_Router_Protocol_Type stack_b = build_from(database.get(), 2, "B", b);
  ASSERT_NE(stack_a, ZU_STACK_BUILD_FAILED);
  ASSERT_NE(stack_b, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(classes_of(stack_a->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{{64, 2048}, {64, 256}}));

  router_test::TestEndpoint sender(a), receiver(b);
  ASSERT_EQ(ZU_Endpoint_Register(receiver, kLabel, nullptr), ZU_Status_SUCCESS);
  const uint32_t arguments[1] = {0};
  ASSERT_EQ(register_qor_router_protocols(a, &stack_a, arguments, 1), 0);
  ASSERT_EQ(register_qor_router_protocols(b, &stack_b, arguments, 1), 0);

  // Pings connect the link (each tick of the fake clock sends the next), and
  // B's registration of the label reaches A.
  EXPECT_TRUE(router_test::eventually([&] {
    clock_.advance_ms(100);
    return peer_registered(a.database(), kLabel);
  })) << "B's registration never reached A";

  router_test::TestMessage message;
  message.fill(kLabel, 0, router_test::pattern(200, 9));
  ASSERT_EQ(router_test::send(sender, message), ZU_Status_SUCCESS);
  const router_test::Received received = router_test::receive(receiver, 20000);
  ASSERT_EQ(received.status, ZU_Status_SUCCESS);
  EXPECT_EQ(received.label, kLabel);
  EXPECT_EQ(received.source_node, 1u);
  EXPECT_EQ(received.data, router_test::pattern(200, 9));

  ASSERT_EQ(deregister_qor_router_protocols(a, &stack_a, 1), 0);
  ASSERT_EQ(deregister_qor_router_protocols(b, &stack_b, 1), 0);
  EXPECT_EQ(udp_media_binding_shutdown_by_index(1), 0);
  EXPECT_EQ(udp_media_binding_shutdown_by_index(2), 0);
}

}  // namespace
