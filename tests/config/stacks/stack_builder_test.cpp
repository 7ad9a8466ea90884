// The stack builder: each row's layers and pool, every failure path (a build
// that fails leaves nothing and the compiled-in pool list), a second build,
// and the shut-down in each state. The generic steps are also driven through
// rows of scripted modules, so that a failure at every position is met.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/stacks/stack_test_support.hpp"
#include "core/objects/object.hpp"
#include "qor/zu_object.h"
#include "qor/zu_startup.h"

namespace {

using namespace stacks_test;
using Modules = std::vector<const zu_router_protocol_operations_structure *>;

using StackBuilderTest = BuildTest;

// What the registry and the object memory hold, to see that a failed build
// left nothing behind.
struct Census {
  // The member initializers count at construction, so a named Census is a snapshot and a later
  // Census{} is a fresh count to hold against it. Take the snapshot after the set-up the test
  // needs, or that set-up shows up as a difference.
  uint32_t named = name_server_Count();
  // A list read from the file is not among these blocks: the tests below allocate one before the
  // snapshot, expect the build to free it, and still expect equal counts.
  size_t blocks = qor_internal::live_object_blocks();
  bool operator==(const Census &) const = default;
};

TEST_F(StackBuilderTest, UdpSetZeroIsRouterRegistrationDecouplingAndUdpOverItsPool) {
  ZU_Router_Protocol_Type top = udp_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  // The failure value is checked separately from null, and the lines below dereference top, so
  // both have to be ruled out first.
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(modules_of(top), (Modules{zu_get_router_protocol_module(),
                                      zu_get_zu_router_protocol_simple_registration(),
                                      zu_get_zu_router_protocol_decoupling_layer(),
                                      zu_get_media_binding_udp()}));
  // The classes come back in the order of the list, neither sorted nor merged: the two entries of
  // 10 buffers of 65536 bytes stay two bins, and 65536 stands before 128 and 8.
  EXPECT_EQ(classes_of(top->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{
                {10, 65536}, {10, 65536}, {50, 128}, {100, 8}}));
  // One pool is made for the stack and handed down to each layer, so walking the lower links must
  // meet the same pointer everywhere.
  for (ZU_Router_Protocol_Type layer = top; layer != nullptr; layer = layer->lower)
    EXPECT_EQ(layer->buffer_pool, top->buffer_pool);
  EXPECT_EQ(ZU_Router_Protocol_Get_Router(top), nullptr) << "not registered yet";
  // The build writes the router into the set's router record, while the protocol itself still
  // reports none; that link is made by registration.
  EXPECT_EQ(set(0).router.value.router, router_.get());
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top), 0u);
  EXPECT_EQ(udp_media_binding_shutdown(), 0);
  // The udp shut-down answers 2 when nothing is built, where the udpf, serial, raw udp and local
  // ones answer -1.
  EXPECT_EQ(udp_media_binding_shutdown(), 2) << "nothing left to shut down";
}

TEST_F(StackBuilderTest, UdpfIsTheUdpStackWithFragmentationUnderDecoupling) {
  ZU_Router_Protocol_Type top = udpf_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(modules_of(top), (Modules{zu_get_router_protocol_module(),
                                      zu_get_zu_router_protocol_simple_registration(),
                                      zu_get_zu_router_protocol_decoupling_layer(),
                                      zu_get_zu_router_protocol_fragmentation_layer(),
                                      zu_get_media_binding_udp()}));
  EXPECT_EQ(classes_of(top->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{
                {10, 65536}, {10, 65536}, {50, 128}, {100, 8}}));
  // The refused second build must leave the standing stack alone, which is why the first shut-down
  // below still answers 0.
  EXPECT_EQ(udpf_media_binding_configure(router_), ZU_STACK_BUILD_FAILED) << "built already";
  EXPECT_EQ(udpf_media_binding_shutdown(), 0);
  EXPECT_EQ(udpf_media_binding_shutdown(), -1);
}

// The udpf reader's default name is the one a udp set may be given: the
// second stack under it fails and leaves nothing behind.
TEST_F(StackBuilderTest, UdpfAndAUdpSetUnderOneNameCannotStandTogether) {
  // One text serves both readers. It holds a pool list so that each stack starts with a list read
  // from the file; without one, the later checks that the compiled-in list is back would pass
  // without the build doing anything.
  Database database(
      "[UDP_MEDIA_BINDING_CONFIG]\n[ROUTER_PROTOCOL_CONFIG]\nPROTOCOL_NAME = UDP_MB\n"
      "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 20, 2048\nPOOL_ENTRY = 10, 65536\n");
  ASSERT_EQ(configure_udpf_router_protocol_params(database.get()), 0);
  ASSERT_EQ(text(records().udpf.router.value.PROTOCOL_NAME), "UDP_MB");
  ASSERT_EQ(configure_udp_router_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_udp_buffer_pools_params(database.get()), 0);
  ASSERT_EQ(configure_udpf_buffer_pools_params(database.get()), 0);
  ZU_Router_Protocol_Type first = udpf_media_binding_configure(router_);
  ASSERT_NE(first, ZU_STACK_BUILD_FAILED);
  // Taken while the first stack stands, so equality afterwards means that the failed build added
  // nothing and also took nothing from the first stack.
  const Census one;
  EXPECT_EQ(udp_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, one);
  EXPECT_FALSE(set(0).pools.read_from_file()) << "the compiled-in list is back";
  EXPECT_EQ(udpf_media_binding_shutdown(), 0);
  // And the other way round.
  ASSERT_EQ(configure_udpf_buffer_pools_params(database.get()), 0);
  // The udpf shut-down dropped its list, so it was read again just above to give the coming
  // failure something to drop. The udp list went with its own failed build, so this build uses the
  // compiled-in one.
  ASSERT_NE(udp_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(udpf_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_FALSE(records().udpf.pools.read_from_file());
  EXPECT_EQ(udp_media_binding_shutdown(), 0);
}

// Both serial rows share their records and built state: either builds over
// the compiled-in pool, the other cannot be built while it stands, and
// either shut-down takes apart the one that stands.
TEST_F(StackBuilderTest, TheSerialStacksShareOneBuiltStateAndStandOneAtATime) {
  // A serial variant: a label for the trace, its entry points, and the modules expected from top
  // to bottom.
  struct Row {
    const char *name;
    ZU_Router_Protocol_Type (*build)(ZU_Router_Type);
    int32_t (*shut_down)();
    Modules modules;
  };
  const Row rows[] = {
      {"serial", serial_media_binding_configure, serial_media_binding_shutdown,
       {zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
        zu_get_zu_router_protocol_decoupling_layer(),
        zu_get_zu_router_protocol_fragmentation_layer(), zu_get_media_binding_serial()}},
      {"serial without fragmentation", serial_media_binding_configure_no_frag,
       serial_media_binding_shutdown_no_frag,
       {zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
        zu_get_zu_router_protocol_decoupling_layer(), zu_get_media_binding_serial()}},
  };
  for (size_t i = 0; i < 2; ++i) {
    const Row &row = rows[i];
    // With two rows, 1 - i picks the opposite one: i = 0 gives row 1, and i = 1 gives row 0. Both
    // orders of building and shutting down are thus met.
    const Row &other = rows[1 - i];
    SCOPED_TRACE(row.name);
    ZU_Router_Protocol_Type top = row.build(router_);
    ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
    EXPECT_EQ(modules_of(top), row.modules);
    EXPECT_EQ(classes_of(top->buffer_pool),
              (std::vector<zu_router_buffer_pool_entry>{
                  {100, 8}, {50, 128}, {100, 256}, {50, 1024}}));
    // Counted with the stack standing, because both refusals below, by the other row and by the
    // same row, must leave it whole.
    const Census standing;
    EXPECT_EQ(other.build(router_), ZU_STACK_BUILD_FAILED);
    EXPECT_EQ(row.build(router_), ZU_STACK_BUILD_FAILED);
    EXPECT_EQ(Census{}, standing);
    // The compiled-in device ("\\.\COM24") names no line here.
    EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(top), static_cast<ZU_Status>(-1));
    // The enable above failed, so the stack is not enabled and may be shut down. Since the built
    // state is shared, both shut-downs then find nothing and answer -1.
    EXPECT_EQ(other.shut_down(), 0) << "the other shut-down takes this stack apart";
    EXPECT_EQ(row.shut_down(), -1);
    EXPECT_EQ(other.shut_down(), -1);
  }
  // A change to the compiled-in list reaches the next build.
  configure_serial_media_binding_set_default_max_buffer_pool_bin(20, 2048);
  // The setter takes a buffer count and a size and replaces the last class only: {50, 1024}
  // becomes {20, 2048}, and the three before it stay as they were.
  ZU_Router_Protocol_Type top = serial_media_binding_configure_no_frag(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(classes_of(top->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {100, 256}, {20, 2048}}));
  EXPECT_EQ(serial_media_binding_shutdown_no_frag(), 0);
}

TEST_F(StackBuilderTest, UdpRawIsRouterAdaptationAndRawUdpOverItsPool) {
  ZU_Router_Protocol_Type top = udp_raw_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(modules_of(top),
            (Modules{zu_get_router_protocol_module(), zu_get_zu_router_protocol_adaptation_layer(),
                     zu_get_media_binding_udp_raw()}));
  // These sizes decide the enable below: a datagram needs its MTU plus 40 bytes here, 1472 + 40 =
  // 1512, and the largest class has 1456.
  EXPECT_EQ(classes_of(top->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {50, 1456}}));
  // The compiled-in MTU of 1472 needs 1512 bytes per datagram, more than
  // the largest class: enable refuses it before anything is opened.
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(top), ZU_Status_TOO_BIG);
  // A refused enable leaves the stack disabled, so it can be shut down at once with no disable
  // before it.
  EXPECT_EQ(udp_raw_media_binding_shutdown(), 0);
  EXPECT_EQ(udp_raw_media_binding_shutdown(), -1);
}

TEST_F(StackBuilderTest, UdpRawAtTheReadersMtuEnablesOverItsCompiledInPool) {
  const uint16_t receive = udp_test::free_port(), send = udp_test::free_port();
  Database database("[UDP_RAW_MEDIA_BINDING_CONFIG]\nLOCAL_SEND_PORT = " + std::to_string(send) +
                    "\nLOCAL_RECV_PORT = " + std::to_string(receive) + "\n");
  // The text names no MTU, so the reader puts its own default in place of the compiled-in 1472.
  // With the same 40 bytes on top, a value of up to 1416 fits the 1456-byte class, and the enable
  // can succeed.
  ASSERT_EQ(configure_udp_raw_media_binding_params(database.get()), 0);
  ASSERT_EQ(configure_udp_raw_router_protocol_params(database.get()), 0);
  ZU_Router_Protocol_Type top = udp_raw_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  void *named = nullptr;
  ZU_Status status = 99;
  // The text gives no protocol name either, so the stack must be found under UDP_RAW_MB, and the
  // object found must be the top layer, not one further down.
  EXPECT_EQ(name_server_Find("UDP_RAW_MB", ZU_Object_ROUTER_PROTOCOL, &named, &status),
            ZU_Status_SUCCESS);
  EXPECT_EQ(named, top);
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(top), ZU_Status_SUCCESS);
  // An enabled stack has to be disabled before it is shut down. The refusal must come before any
  // layer is taken apart, since the stack is still used and disabled afterwards.
  EXPECT_EQ(udp_raw_media_binding_shutdown(), -1) << "refused while enabled";
  EXPECT_EQ(modules_of(top).size(), 3u) << "the stack was not touched";
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top), ZU_Status_SUCCESS);
  EXPECT_EQ(udp_raw_media_binding_shutdown(), 0);
}

TEST_F(StackBuilderTest, LocalMakesOnlyAPoolWhichRegistrationSkips) {
  const Census before;
  EXPECT_EQ(local_media_binding_configure(), 0);
  // There is no layer to return, so the built flag and the pool are looked up in the record, and
  // the build reports 0 or -1 instead of a stack.
  ASSERT_TRUE(records().local.built.built);
  EXPECT_EQ(classes_of(records().local.built.pool),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {100, 256}, {50, 1472}}));
  EXPECT_EQ(local_media_binding_configure(), -1) << "built already";
  const ZU_Router_Protocol_Type stacks[1] = {nullptr};
  const uint32_t arguments[1] = {0};
  // A null entry stands for a stack without layers. Registration passes over it and still reports
  // success, so a caller can keep a place for it in its table.
  EXPECT_EQ(register_qor_router_protocols(router_, stacks, arguments, 1), 0);
  EXPECT_EQ(local_media_binding_shutdown(), 0);
  EXPECT_EQ(local_media_binding_shutdown(), -1);
  EXPECT_EQ(Census{}, before);
}

TEST_F(StackBuilderTest, AListReadFromTheFileBuildsThePoolAndAShutDownPutsTheCompiledInOneBack) {
  Database database("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 64\nPOOL_ENTRY = 2, 1600\n");
  ASSERT_EQ(configure_local_buffer_pools_params(database.get()), 0);
  // The compiled-in list changed meanwhile has no effect on this build.
  configure_local_media_binding_set_default_max_buffer_pool_bin(20, 2048);
  ASSERT_EQ(local_media_binding_configure(), 0);
  // The list read replaces the compiled-in one as a whole: two entries give two classes, with none
  // of the four defaults mixed in.
  EXPECT_EQ(classes_of(records().local.built.pool),
            (std::vector<zu_router_buffer_pool_entry>{{4, 64}, {2, 1600}}));
  ASSERT_EQ(local_media_binding_shutdown(), 0);
  ASSERT_EQ(local_media_binding_configure(), 0);
  // The change made before the first build was kept and only hidden by the list read. Once the
  // shut-down drops that list, the last default {50, 1472} shows up as {20, 2048}.
  EXPECT_EQ(classes_of(records().local.built.pool),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {100, 256}, {20, 2048}}));
  EXPECT_EQ(local_media_binding_shutdown(), 0);
}

TEST_F(StackBuilderTest, APoolThatCannotBeMadeFailsTheBuild) {
  // A class too large for a 32-bit element: the pool refuses it.
  Database database("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 1, 4294967295\n");
  // The reader accepts 4294967295, the largest 32-bit value; adding even one byte for bookkeeping
  // would pass the range. The failure therefore comes from making the pool, before there is a
  // layer to undo.
  ASSERT_EQ(configure_udp_raw_buffer_pools_params(database.get()), 0);
  const Census before;
  EXPECT_EQ(udp_raw_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, before);
  EXPECT_FALSE(records().udp_raw.pools.read_from_file());
  EXPECT_EQ(udp_raw_media_binding_shutdown(), -1);
}

// A layer whose initialize fails: the router layer (no live router) and the
// simple registration layer (no system clock handler).
TEST_F(StackBuilderTest, ALayerThatCannotBeMadeLeavesNothingAndTheCompiledInPoolList) {
  Database database(
      "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 2048\n[ROUTER_PROTOCOL_CONFIG]\n"
      "PROTOCOL_NAME = NAMED\n");
  ASSERT_EQ(configure_udp_buffer_pools_params(database.get()), 0);
  ASSERT_EQ(configure_udp_router_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_udp_raw_buffer_pools_params(database.get()), 0);
  const Census before;
  // A null router fails the top layer, after the pool was made, so the pool has to be undone as
  // well.
  EXPECT_EQ(udp_media_binding_configure(nullptr), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(udp_raw_media_binding_configure(nullptr), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, before);
  EXPECT_FALSE(set(0).pools.read_from_file());
  EXPECT_FALSE(records().udp_raw.pools.read_from_file());

  // The failed build above dropped this list. It is read again so that the next failure also
  // starts from a list read from the file.
  ASSERT_EQ(configure_udp_buffer_pools_params(database.get()), 0);
  time_test::stop_fake_system_clock(handler_);
  // A fresh snapshot, taken after the clock is stopped, so that whatever the clock itself held
  // cannot be mistaken for something the build left or removed.
  const Census without_clock;
  EXPECT_EQ(udp_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, without_clock);
  EXPECT_FALSE(set(0).pools.read_from_file());
  // The set stays and builds once the clock is there.
  ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
  // The failed build dropped the list read, so this one runs over the compiled-in pool with the
  // same set and router.
  ASSERT_NE(udp_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(udp_media_binding_shutdown(), 0);
}

TEST_F(StackBuilderTest, ASecondBuildIsRefusedAndTheFirstStackStillComesApart) {
  ZU_Router_Protocol_Type first = udp_raw_media_binding_configure(router_);
  ASSERT_NE(first, ZU_STACK_BUILD_FAILED);
  const Census built;
  Database database("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 2048\n");
  // Reading a new list while the stack stands changes only the record; the standing stack keeps
  // the pool it was built with.
  ASSERT_EQ(configure_udp_raw_buffer_pools_params(database.get()), 0);
  EXPECT_EQ(udp_raw_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, built);
  EXPECT_EQ(records().udp_raw.built.layers[0], first);
  // A refusal differs from a failure here: a build turned away because one stands keeps the list
  // read, while a build that starts and fails goes back to the compiled-in list.
  EXPECT_TRUE(records().udp_raw.pools.read_from_file()) << "the refused build touched nothing";
  EXPECT_EQ(udp_raw_media_binding_shutdown(), 0);
  EXPECT_FALSE(records().udp_raw.pools.read_from_file());
  // The router is borrowed by the stack, not owned: taking the stack apart must leave it alive for
  // other stacks.
  EXPECT_TRUE(qor_internal::is_live(router_.get()));
}

// Stacks named alike cannot stand together: the second build fails and
// leaves nothing, with its compiled-in pool list.
TEST_F(StackBuilderTest, TwoStacksUnderOneNameCannotStandTogether) {
  Database database(
      "[ROUTER_PROTOCOL_CONFIG]\nPROTOCOL_NAME = UDP_RAW_MB\n[ROUTER_BUFFER_POOLS]\n"
      "POOL_ENTRY = 4, 2048\n");
  ASSERT_EQ(configure_udp_raw_router_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_udp_router_protocol_params(database.get()), 0);
  // The name must be read into set 0 before this copy, or set 1 would not carry it and the clash
  // below would not happen.
  ASSERT_EQ(create_new_udp_config_index(), 1);  // a copy of set 0: the same name
  ASSERT_EQ(configure_udp_buffer_pools_params_by_name(database.get(), 1, nullptr), 0);
  ASSERT_EQ(configure_udp_raw_buffer_pools_params(database.get()), 0);

  ASSERT_NE(udp_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  const Census one;
  EXPECT_EQ(udp_media_binding_configure_by_index(router_, 1), ZU_STACK_BUILD_FAILED);
  // The name counts across kinds of stack, not just among udp sets: the raw udp stack meets the
  // name held by set 0.
  EXPECT_EQ(udp_raw_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, one);
  EXPECT_FALSE(set(1).pools.read_from_file());
  EXPECT_FALSE(records().udp_raw.pools.read_from_file());
  EXPECT_NE(qor_internal::find_udp_set(1), nullptr) << "a set whose build failed stays";
  EXPECT_EQ(udp_media_binding_shutdown_by_index(1), 2);

  // Named apart, both stand.
  Database renamed("[ROUTER_PROTOCOL_CONFIG]\nPROTOCOL_NAME = OTHER\n");
  // Only set 1 is renamed; set 0 stands and keeps UDP_RAW_MB. The set whose build failed can be
  // configured and built again without being created anew.
  ASSERT_EQ(configure_udp_router_protocol_params_by_name(renamed.get(), 1, nullptr), 0);
  EXPECT_NE(udp_media_binding_configure_by_index(router_, 1), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(udp_media_binding_shutdown_by_index(1), 0);
  // A successful shut-down of set 1 gives up the set itself, so its index must not be used
  // afterwards. Set 0 is the exception and outlives its stack.
  EXPECT_EQ(qor_internal::find_udp_set(1), nullptr) << "released with its stack";
  EXPECT_EQ(udp_media_binding_shutdown(), 0);
  EXPECT_NE(qor_internal::find_udp_set(0), nullptr) << "set 0 stays";
}

TEST_F(StackBuilderTest, AShutDownWaitsForTheStackToBeDeregistered) {
  const uint16_t receive = udp_test::free_port(), send = udp_test::free_port();
  Database database("[UDP_MEDIA_BINDING_CONFIG]\nLOCAL_SEND_PORT = " + std::to_string(send) +
                    "\nLOCAL_RECV_PORT = " + std::to_string(receive) + "\nMTU_SIZE = 2048\n");
  ASSERT_EQ(configure_udp_media_binding_params(database.get()), 0);
  ZU_Router_Protocol_Type top = udp_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  const ZU_Router_Protocol_Type stacks[1] = {top};
  const uint32_t arguments[1] = {0};
  // Registration also enables the stack, as the check after the refused shut-down shows, so
  // deregistering is what makes the shut-down possible again.
  ASSERT_EQ(register_qor_router_protocols(router_, stacks, arguments, 1), 0);
  // The refusal passes on the busy status as a number, which tells a stack in use from one that is
  // not built, answered with 2.
  EXPECT_EQ(udp_media_binding_shutdown(), static_cast<int32_t>(ZU_Status_BUSY));
  EXPECT_EQ(ZU_Router_Protocol_Enabled(top), 1u) << "the running stack was not touched";
  EXPECT_EQ(modules_of(top).size(), 4u);
  ASSERT_EQ(deregister_qor_router_protocols(router_, stacks, 1), 0);
  EXPECT_EQ(udp_media_binding_shutdown(), 0);
}

// ---- the generic steps, over rows of scripted modules --------------------------------

// A module that succeeds or fails its initialize as its record says.
struct Scripted {
  ZU_Status initialize = ZU_Status_SUCCESS;
  // Runs inside initialize, after self is stored and before the status is returned, so a test can
  // disturb layers that were made earlier.
  std::function<void()> during_initialize;
  ZU_Router_Protocol_Type self = nullptr;  // the layer made from this record
};

const zu_router_protocol_operations_structure *scripted_module() {
  static const zu_router_protocol_operations_structure table = [] {
    // Value-initialized, so the operations not set below stay null. The table is static because
    // layers keep its address, and the tests compare modules by address.
    zu_router_protocol_operations_structure t{};
    t.size = [](const void *) -> uint32_t { return 8; };
    t.initialize = [](ZU_Router_Protocol_Type layer, const void *record) -> ZU_Status {
      // The interface passes the record as const, but the scripts are plain non-const locals of
      // the tests, so writing through this pointer is well defined.
      auto *script = const_cast<Scripted *>(static_cast<const Scripted *>(record));
      script->self = layer;
      if (script->during_initialize) script->during_initialize();
      return script->initialize;
    };
    return t;
  }();
  return &table;
}

TEST_F(StackBuilderTest, AFailureAtAnyLayerUndoesEveryLayerBeforeIt) {
  // The row below has a fixed 5 layers, which has to agree with kMaxStackLayers: a larger constant
  // would give a round in which no layer fails. With failing = 3, layers 0 to 2 are made and must
  // be undone, and layer 4 is not reached.
  for (uint32_t failing = 0; failing < qor_internal::kMaxStackLayers; ++failing) {
    SCOPED_TRACE(failing);
    Scripted scripts[qor_internal::kMaxStackLayers];
    scripts[failing].initialize = ZU_Status_INVALID_PARAMETER;
    zu_router_buffer_pool_entry defaults[1] = {{2, 64}};
    // The list must come from the library's allocator because the build frees it on failure. The
    // defaults are a plain array and are only pointed to, so they must not be freed.
    zu_router_buffer_pool_entry *read = static_cast<zu_router_buffer_pool_entry *>(
        ZU_Allocate_Cleared(sizeof(zu_router_buffer_pool_entry), 0));
    *read = {3, 128};
    qor_internal::PoolList pools{{1, read}, defaults, 1};
    qor_internal::BuiltStack built;
    // No router record and an unnamed router layer, so no name can clash and the scripted status
    // is the sole cause of failure.
    qor_internal::StackRow row{&pools, nullptr, qor_internal::RouterLayerName::unnamed, {}, 5,
                               &built};
    for (uint32_t i = 0; i < 5; ++i) row.layers[i] = {&scripted_module, &scripts[i]};
    const Census before;
    EXPECT_FALSE(qor_internal::build_stack(row, router_));
    EXPECT_EQ(Census{}, before);
    EXPECT_FALSE(built.built);
    // True before the build, since the list pointed to read; a failed build must both free that
    // list and stop pointing to it.
    EXPECT_FALSE(pools.read_from_file()) << "the list read was freed";
  }
}

TEST_F(StackBuilderTest, ABindThatFailsUndoesTheLayersAndThePool) {
  Scripted scripts[3];
  zu_router_buffer_pool_entry defaults[1] = {{2, 64}};
  zu_router_buffer_pool_entry *read = static_cast<zu_router_buffer_pool_entry *>(
      ZU_Allocate_Cleared(sizeof(zu_router_buffer_pool_entry), 0));
  *read = {3, 128};
  qor_internal::PoolList pools{{1, read}, defaults, 1};
  qor_internal::BuiltStack built;
  qor_internal::StackRow row{&pools, nullptr, qor_internal::RouterLayerName::unnamed, {}, 3,
                             &built};
  for (uint32_t i = 0; i < 3; ++i) row.layers[i] = {&scripted_module, &scripts[i]};
  // The last layer's initialize deletes the middle layer, so the first bind
  // meets a dead neighbour.
  scripts[2].during_initialize = [&] {
    // Layers are made in index order, so scripts[1].self is already set when layer 2 initializes.
    // All three initializes succeed, which moves the failure to the binding step, and the undo
    // then has to cope with a layer that is already gone.
    EXPECT_EQ(ZU_Router_Protocol_Delete(scripts[1].self), ZU_Status_SUCCESS);
  };
  const Census before;
  EXPECT_FALSE(qor_internal::build_stack(row, router_));
  EXPECT_EQ(Census{}, before);
  EXPECT_FALSE(built.built);
  EXPECT_FALSE(pools.read_from_file());

  // Left alone, the same row builds and binds top to bottom.
  scripts[2].during_initialize = nullptr;
  // The failed build left the row reusable: built is false again and the pool list is back to its
  // default {2, 64}, so no field has to be reset.
  ASSERT_TRUE(qor_internal::build_stack(row, router_));
  // Index 0 is the top. The links are checked from both ends: down from layer 0 to 1, up from
  // layer 2 to 1, and nothing below the last.
  EXPECT_EQ(built.layers[0]->lower, built.layers[1]);
  EXPECT_EQ(built.layers[2]->upper, built.layers[1]);
  EXPECT_EQ(built.layers[2]->lower, nullptr);
  EXPECT_EQ(qor_internal::shut_down_stack(row), qor_internal::ShutdownResult::done);
  EXPECT_EQ(qor_internal::shut_down_stack(row), qor_internal::ShutdownResult::not_built);
  // The snapshot from before the failed build still holds after a full build and shut-down, so the
  // normal way out leaves as little behind as the failure path.
  EXPECT_EQ(Census{}, before);
}

}  // namespace
