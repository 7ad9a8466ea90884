// The mq and mqf rows of the stack builder: their layers and pool, the
// pipe a registered stack makes, the router layer names, and a build whose
// binding cannot start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/stacks/stack_test_support.hpp"
#include "core/objects/object.hpp"
#include "qor/zu_mq_binding.h"
#include "qor/zu_object.h"
#include "qor/zu_startup.h"

namespace {

using namespace stacks_test;
using Modules = std::vector<const zu_router_protocol_operations_structure *>;
using MqStacksTest = BuildTest;

struct Census {
  uint32_t named = name_server_Count();
  size_t blocks = qor_internal::live_object_blocks();
  bool operator==(const Census &) const = default;
};

// Pipe names of this test process, so that parallel runs never meet.
std::string pipe_name(const char *tag) {
  return "stk." + std::to_string(getpid()) + "." + tag;
}

std::string mq_section(const std::string &local, const std::string &remote) {
  return "[MQ_MEDIA_BINDING_CONFIG]\nLOCAL_FILE_NAME = " + local +
         "\nREMOTE_FILE_NAME = " + remote + "\nRECV_PROCESSING_DELAY = 20\n";
}

// Listening abstract sockets of this host, as /proc/net/unix shows them.
bool listed_listening(const std::string &name) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (path == name && flags == "00010000") return true;
  }
  return false;
}

TEST_F(MqStacksTest, MqIsRouterRegistrationDecouplingAndMqOverItsPool) {
  const std::string local = pipe_name("a"), remote = pipe_name("b");
  Database database(mq_section(local, remote));
  ASSERT_EQ(configure_mq_media_binding_params(database.get()), 0);
  ASSERT_EQ(configure_mq_router_protocol_params(database.get()), 0);
  const Census before;
  ZU_Router_Protocol_Type top = mq_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(modules_of(top), (Modules{zu_get_router_protocol_module(),
                                      zu_get_zu_router_protocol_simple_registration(),
                                      zu_get_zu_router_protocol_decoupling_layer(),
                                      zu_get_media_binding_mq()}));
  EXPECT_EQ(classes_of(top->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {100, 512}, {50, 1472}}));
  EXPECT_EQ(name_server_Count(), before.named) << "the router layer is unnamed";
  // The writer makes its pipe at once; registering the stack starts the
  // receive thread.
  EXPECT_TRUE(listed_listening("@qor.pipe." + local));
  const ZU_Router_Protocol_Type stacks[1] = {top};
  const uint32_t arguments[1] = {0};
  ASSERT_EQ(register_qor_router_protocols(router_, stacks, arguments, 1), 0);
  EXPECT_EQ(mq_media_binding_configure(router_), ZU_STACK_BUILD_FAILED) << "built already";
  ASSERT_EQ(deregister_qor_router_protocols(router_, stacks, 1), 0);
  EXPECT_FALSE(listed_listening("@qor.pipe." + local)) << "disable closed the queue";
  EXPECT_EQ(mq_media_binding_shutdown(), 0);
  EXPECT_EQ(mq_media_binding_shutdown(), -1);
  EXPECT_EQ(Census{}, before);
}

// The mqf router layer takes the udpf stack's name: with no
// "PROTOCOL_NAME" given both ask for "UDP_MB", and the second build fails
// and leaves nothing; named apart both stand.
TEST_F(MqStacksTest, MqfAddsFragmentationAndSharesTheUdpfNameUnlessNamedApart) {
  Database database(mq_section(pipe_name("a"), pipe_name("b")) + "[UDP_MEDIA_BINDING_CONFIG]\n");
  ASSERT_EQ(configure_mqf_media_binding_params(database.get()), 0);
  ASSERT_EQ(configure_mqf_router_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_udpf_router_protocol_params(database.get()), 0);
  ASSERT_EQ(text(records().mqf.router.value.PROTOCOL_NAME), "UDP_MB");
  ZU_Router_Protocol_Type top = mqf_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(modules_of(top), (Modules{zu_get_router_protocol_module(),
                                      zu_get_zu_router_protocol_simple_registration(),
                                      zu_get_zu_router_protocol_decoupling_layer(),
                                      zu_get_zu_router_protocol_fragmentation_layer(),
                                      zu_get_media_binding_mq()}));
  void *named = nullptr;
  ZU_Status status = 99;
  EXPECT_EQ(name_server_Find("UDP_MB", ZU_Object_ROUTER_PROTOCOL, &named, &status),
            ZU_Status_SUCCESS);
  EXPECT_EQ(named, top);
  const Census one;
  EXPECT_EQ(udpf_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, one);

  Database renamed("[UDP_MEDIA_BINDING_CONFIG]\nPROTOCOL_NAME = UDPF\n");
  ASSERT_EQ(configure_udpf_router_protocol_params(renamed.get()), 0);
  ASSERT_NE(udpf_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(udpf_media_binding_shutdown(), 0);
  EXPECT_EQ(mqf_media_binding_shutdown(), 0);
}

// A binding that cannot start its queue (the local pipe is another
// queue's) fails the build; nothing is left and the pool list read from the
// file gives way to the compiled-in one.
TEST_F(MqStacksTest, ABuildWhoseBindingCannotStartLeavesNothingAndTheCompiledInPoolList) {
  const std::string taken = pipe_name("taken");
  port_MQ_Type holder = port_MQ_Create(taken.c_str(), pipe_name("other").c_str());
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(port_MQ_Start(holder, 64, 100, 100), port_Status_SUCCESS);
  Database database(mq_section(taken, pipe_name("b")) +
                    "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 10, 600\n");
  for (auto reader : {configure_mq_media_binding_params, configure_mqf_media_binding_params,
                      configure_mq_buffer_pools_params, configure_mqf_buffer_pools_params})
    ASSERT_EQ(reader(database.get()), 0);
  const Census before;
  EXPECT_EQ(mq_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(mqf_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, before);
  EXPECT_FALSE(records().mq.pools.read_from_file());
  EXPECT_FALSE(records().mqf.pools.read_from_file());
  EXPECT_EQ(mq_media_binding_shutdown(), -1);
  EXPECT_EQ(port_MQ_Close(holder), port_Status_SUCCESS);
  // The name free again, the same records build.
  ZU_Router_Protocol_Type top = mq_media_binding_configure(router_);
  EXPECT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(mq_media_binding_shutdown(), 0);
}

}  // namespace
