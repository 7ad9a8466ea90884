// The raw-device stack from a configuration file: its readers, its row of
// the stack builder, build and shut-down in each state, and a device frame
// through the whole stack to an endpoint and back; also the decoupling
// readers of the fragmenting stacks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/stacks/stack_test_support.hpp"
#include "core/objects/object.hpp"
#include "edition64/raw_device/raw_device_stack.hpp"
#include "edition64/raw_device/xrd_binding.hpp"
#include "edition64/xrd_codec_test_support.hpp"
#include "edition64/xrd_definitions.hpp"
#include "qor/zu_endpoint.h"
#include "qor/zu_object.h"
#include "qor/zu_raw_device.h"
#include "qor/zu_startup.h"
#include "support/pty_device.hpp"

namespace {

using namespace stacks_test;
using xrd_test::Bytes;
using xrd_test::DefinitionSet;
using xrd_test::field;
using Modules = std::vector<const zu_router_protocol_operations_structure *>;

// The same kind goes into the test device and the frame definition, which is how the binding comes
// to open this device. The label and domain are what the definition's entry gives to a received
// frame.
constexpr uint32_t kKind = 6;
constexpr uint32_t kLabel = 0x51;
constexpr uint32_t kDomain = 3;

// One fixed-layout message: 7E, a u16 (swapped), two bytes, 0D.
void define_frames(DefinitionSet &set, uint32_t kind = kKind) {
  // The frame is 6 bytes long, with the start byte at offset 0 and the end byte at offset 5. The
  // last two numbers of each field are its offsets, the end not included: the u16 takes bytes 1
  // and 2, the other field bytes 3 and 4.
  xrd_frame_definition d = xrd_test::fixed_layout(6, {0x7E}, {0x0D});
  d.device_kind = kind;
  d.byte_swap = 1;
  d.copy_fields = 1;
  set.define(d);
  set.entry(kLabel, kDomain, {field(0, XRD_FIELD_U16, 2, 1, 3), field(1, XRD_FIELD_BYTES, 2, 3, 5)});
}

// The binding is the lowest layer, so its counters are reached from the top of the stack by way of
// the bottom. The stack must still be built when this is called. A failed lookup is recorded as a
// test failure but does not stop the caller.
const qor_internal::XrdBindingCounters counters_of(ZU_Router_Protocol_Type top) {
  qor_internal::XrdBindingCounters counters{};
  EXPECT_TRUE(qor_internal::xrd_binding_counters(ZU_Router_Protocol_Get_Bottom_Of_Stack(top),
                                                 &counters));
  return counters;
}

// Polls every 2 ms for up to 10 seconds, for results that come from the receiving thread. The
// condition is tested before the clock, so one that already holds returns true without any sleep.
template <typename Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The member initialisers take the count when an object is created, so a Census made before a
// build and a fresh Census{} after it compare equal only if names and object blocks are both back
// to their old numbers.
struct Census {
  uint32_t named = name_server_Count();
  size_t blocks = qor_internal::live_object_blocks();
  bool operator==(const Census &) const = default;
};

// The stack's records live outside the fixture and would carry over from one test to the next, so
// they are reset both before and after each test. The reset in TearDown runs while definitions_
// still exists, which matters because the binding record holds a pointer to that set.
class RawDeviceStackTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    qor_internal::reset_raw_device_stack();
    define_frames(definitions_);
    definitions_.link(32);
  }
  void TearDown() override {
    qor_internal::reset_raw_device_stack();
    BuildTest::TearDown();
  }

  qor_test::PtyDevice device_{kKind};
  DefinitionSet definitions_;
};

TEST_F(RawDeviceStackTest, WithNoReaderTheBindingRecordIsAllZeroAndTheBuildIsRefused) {
  // This refers to the live record, not to a copy. After the reset and with no reader run, it has
  // no definitions and no thread settings to build from.
  const raw_media_binding_configuration_structure &record =
      qor_internal::raw_device_binding_record();
  EXPECT_EQ(record.PROTOCOL_NAME, nullptr);
  EXPECT_EQ(record.RECV_THREAD.name, nullptr);
  EXPECT_EQ(record.RECV_THREAD.stack_size, 0u);
  EXPECT_EQ(record.RXTIMEOUT, 0u);
  EXPECT_EQ(record.TXTIMEOUT, 0u);
  EXPECT_EQ(record.MESSAGE_DEFINITIONS, nullptr);
  EXPECT_EQ(text(qor_internal::raw_device_router_record().PROTOCOL_NAME), "XRD_MB");
  const Census before;
  // The refusal has to come without leftovers: the census is unchanged, and the shut-down after it
  // finds no stack and returns -1.
  EXPECT_EQ(raw_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, before);
  EXPECT_EQ(raw_media_binding_shutdown(), -1);
}

TEST_F(RawDeviceStackTest, ReadersAndTheirDefaults) {
  // Some keys are left out on purpose, so that the checks below see defaults beside values that
  // were read: RXTIMEOUT is given as 250, while TXTIMEOUT is missing and becomes 100.
  Database database(
      "[XRD_MEDIA_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\nRXTIMEOUT = 250\n"
      "PROTOCOL_NAME = SOMETHING_ELSE\n"
      "[ADAPTER_PROTOCOL_CONFIG]\nMESSAGE_ID = 77\nDOMAIN = 5\nENABLE_XRD = 1\n"
      "[ROUTER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_RECV = 1\n"
      "[DECOUPLER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_RECV = 1\n"
      "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 64\nPOOL_ENTRY = 2, 512\n");
  // The message definitions do not come from the database: the reader stores the pointer it is
  // given, so the set has to outlive the record.
  EXPECT_EQ(configure_raw_media_binding_params(database.get(), definitions_.set()), 0);
  const raw_media_binding_configuration_structure &binding =
      qor_internal::raw_device_binding_record();
  EXPECT_EQ(binding.MESSAGE_DEFINITIONS, definitions_.set());
  EXPECT_EQ(binding.DISPLAY_DEBUG_SEND, 1u);
  EXPECT_EQ(binding.DISPLAY_DEBUG_RECV, 0u);
  EXPECT_EQ(binding.RXTIMEOUT, 250u);
  EXPECT_EQ(binding.TXTIMEOUT, 100u);
  // No thread keys: the defaults.
  EXPECT_EQ(text(binding.RECV_THREAD.name), "RawReceiverMB");
  EXPECT_EQ(binding.RECV_THREAD.stack_size, 4096u);
  EXPECT_EQ(binding.RECV_THREAD.priority, 39);
  EXPECT_EQ(binding.RECV_THREAD.affinity_mask, 0u);
  EXPECT_EQ(text(binding.PROTOCOL_NAME), "SOMETHING_ELSE");

  // ENABLE_XRD = 1 ends up as skip_format 1. The same section also feeds the udp_raw stack, whose
  // record keeps 0 because its reader ignores that key.
  EXPECT_EQ(configure_raw_adapter_protocol_params(database.get()), 0);
  const adapter_protocol_configuration_structure &adapter =
      qor_internal::raw_device_adapter_record();
  EXPECT_EQ(adapter.message_id, 77u);
  EXPECT_EQ(adapter.domain, 5u);
  EXPECT_EQ(adapter.payload_order, 0u);
  EXPECT_EQ(adapter.skip_format, 1u);
  // The udp_raw stack's adapter reader does not read the switch.
  EXPECT_EQ(configure_udp_raw_adapter_protocol_params(database.get()), 0);
  EXPECT_EQ(records().udp_raw.adapter.value.message_id, 77u);
  EXPECT_EQ(records().udp_raw.adapter.value.skip_format, 0u);

  EXPECT_EQ(configure_raw_router_protocol_params(database.get()), 0);
  EXPECT_EQ(qor_internal::raw_device_router_record().DISPLAY_DEBUG_RECV, 1u);
  EXPECT_EQ(text(qor_internal::raw_device_router_record().PROTOCOL_NAME), "XRD_MB");
  EXPECT_EQ(configure_raw_buffer_pools_params(database.get()), 0);
  // The list keeps the entries in file order and replaces the compiled-in one.
  EXPECT_EQ(list_of(qor_internal::raw_device_pool_list()),
            (std::vector<zu_router_buffer_pool_entry>{{4, 64}, {2, 512}}));

  // One decoupler section serves three stacks, but each reader fills only the record of its own
  // stack. The mq record, whose reader is not called, therefore stays at 0.
  EXPECT_EQ(configure_udpf_decoupler_protocol_params(database.get()), 0);
  EXPECT_EQ(configure_serial_decoupler_protocol_params(database.get()), 0);
  EXPECT_EQ(configure_mqf_decoupler_protocol_params(database.get()), 0);
  for (const auto *decoupler : {&records().udpf.decoupler.value, &records().serial.decoupler.value,
                                &records().mqf.decoupler.value}) {
    EXPECT_EQ(decoupler->display_debug_send, 1u);
    EXPECT_EQ(decoupler->display_debug_recv, 1u);
  }
  EXPECT_EQ(records().mq.decoupler.value.display_debug_send, 0u) << "another stack's record";

  // Read again: the texts read before are freed (the leak check sees it).
  EXPECT_EQ(configure_raw_media_binding_params(database.get(), definitions_.set()), 0);
}

TEST_F(RawDeviceStackTest, ANullDatabaseStoresNothing) {
  // The definition set passed here is valid, yet the record stays null: the database has to be
  // checked before anything is stored, or a failed read would leave the record half filled.
  EXPECT_EQ(configure_raw_media_binding_params(nullptr, definitions_.set()), -1);
  EXPECT_EQ(qor_internal::raw_device_binding_record().MESSAGE_DEFINITIONS, nullptr);
  EXPECT_EQ(configure_raw_adapter_protocol_params(nullptr), -1);
  EXPECT_EQ(configure_raw_router_protocol_params(nullptr), -1);
  EXPECT_EQ(configure_raw_buffer_pools_params(nullptr), -1);
  EXPECT_EQ(configure_udpf_decoupler_protocol_params(nullptr), -1);
  EXPECT_EQ(configure_serial_decoupler_protocol_params(nullptr), -1);
  EXPECT_EQ(configure_mqf_decoupler_protocol_params(nullptr), -1);
  // A missing pool list is an error for this reader, unlike a missing key in the binding section,
  // which falls back to its default.
  Database empty("[SOMETHING]\nKEY = 1\n");
  EXPECT_EQ(configure_raw_buffer_pools_params(empty.get()), -1) << "no POOL_ENTRY";
}

// Router layer "XRD_MB" whatever "PROTOCOL_NAME" says, adaptation, xrd, over
// the compiled-in pool; a second build and shut-downs in each state.
TEST_F(RawDeviceStackTest, BuildAndShutDownInEachState) {
  ASSERT_TRUE(device_.ok());
  Database database("[XRD_MEDIA_PROTOCOL_CONFIG]\nPROTOCOL_NAME = OTHER_NAME\n");
  ASSERT_EQ(configure_raw_media_binding_params(database.get(), definitions_.set()), 0);
  const Census before;
  ZU_Router_Protocol_Type top = raw_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  // The modules are listed from the top of the stack down, with the binding last.
  EXPECT_EQ(modules_of(top), (Modules{zu_get_router_protocol_module(),
                                      zu_get_zu_router_protocol_adaptation_layer(),
                                      zu_get_media_binding_xrd()}));
  EXPECT_EQ(classes_of(top->buffer_pool),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {50, 1456}}));
  // The stack is registered under the router layer's fixed name. The binding's PROTOCOL_NAME is
  // read into its record but must not be found in the name server.
  void *named = nullptr;
  ZU_Status status = 99;
  EXPECT_EQ(name_server_Find("XRD_MB", ZU_Object_ROUTER_PROTOCOL, &named, &status),
            ZU_Status_SUCCESS);
  EXPECT_EQ(named, top);
  EXPECT_NE(name_server_Find("OTHER_NAME", ZU_Object_ROUTER_PROTOCOL, &named, &status),
            ZU_Status_SUCCESS);

  EXPECT_EQ(raw_media_binding_configure(router_), ZU_STACK_BUILD_FAILED) << "built already";
  EXPECT_EQ(modules_of(top).size(), 3u) << "the first stack is untouched";
  // Reading the section again frees the texts the binding was made from:
  // the binding keeps copies of what it uses (its thread's name).
  Database again("[XRD_MEDIA_PROTOCOL_CONFIG]\nTHREAD_NAME = SecondName\n");
  ASSERT_EQ(configure_raw_media_binding_params(again.get(), definitions_.set()), 0);
  // Registering with the router enables the stack. From here until it is deregistered, a shut-down
  // is refused and the stack stays whole, so the order has to be deregister first and shut down
  // second.
  const ZU_Router_Protocol_Type stacks[1] = {top};
  const uint32_t arguments[1] = {0};
  ASSERT_EQ(register_qor_router_protocols(router_, stacks, arguments, 1), 0);
  EXPECT_EQ(raw_media_binding_shutdown(), -1) << "refused while enabled";
  ASSERT_EQ(deregister_qor_router_protocols(router_, stacks, 1), 0);
  // The pool is reached through top, so this has to be asked before the shut-down takes the stack
  // away.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(top->buffer_pool), 0u);
  EXPECT_EQ(raw_media_binding_shutdown(), 0);
  EXPECT_EQ(raw_media_binding_shutdown(), -1) << "nothing left";
  EXPECT_EQ(Census{}, before);
  // Every open of the device has been matched by a close, so the stack has not kept the device.
  EXPECT_EQ(device_.opens(), device_.closes());
  // And it builds again.
  top = raw_media_binding_configure(router_);
  ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(raw_media_binding_shutdown(), 0);
}

// A binding that cannot be made (its device kind has no driver) fails the
// build, which leaves nothing and the compiled-in pool list.
TEST_F(RawDeviceStackTest, AFailedBuildLeavesNothing) {
  // This is a separate set, so the fixture's own definitions keep the kind the test device has.
  // Kind 12 passes the readers and fails only when the binding is made.
  DefinitionSet other;
  define_frames(other, 12);
  Database database("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 4, 64\n");
  ASSERT_EQ(configure_raw_buffer_pools_params(database.get()), 0);
  ASSERT_EQ(configure_raw_media_binding_params(database.get(), other.link(32)), 0);
  const Census before;
  EXPECT_EQ(raw_media_binding_configure(router_), ZU_STACK_BUILD_FAILED);
  EXPECT_EQ(Census{}, before);
  // The list read from the database is dropped by the failed build. A caller that wants its own
  // pools on another try has to read them again first.
  EXPECT_EQ(list_of(qor_internal::raw_device_pool_list()),
            (std::vector<zu_router_buffer_pool_entry>{{100, 8}, {50, 128}, {50, 1456}}));
  EXPECT_EQ(raw_media_binding_shutdown(), -1);
}

// A frame from the device reaches an endpoint under its entry's label with
// "ENABLE_XRD" 1, under the adapter's "MESSAGE_ID" and "DOMAIN" with 0; a
// message the endpoint sends to the label goes out as the device frame.
TEST_F(RawDeviceStackTest, ADeviceFrameReachesAnEndpointAndAMessageReachesTheDevice) {
  ASSERT_TRUE(device_.ok());
  // The label and domain of a received message depend on the switch, so the whole life of the
  // stack runs twice. Each round resets the records and calls all four readers again before it
  // builds.
  for (const uint32_t enable_xrd : {1u, 0u}) {
    SCOPED_TRACE(testing::Message() << "ENABLE_XRD " << enable_xrd);
    qor_internal::reset_raw_device_stack();
    Database database(
        "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 20, 64\nPOOL_ENTRY = 10, 256\n"
        "[ADAPTER_PROTOCOL_CONFIG]\nMESSAGE_ID = 777\nDOMAIN = 9\nENABLE_XRD = " +
        std::to_string(enable_xrd) +
        "\n[XRD_MEDIA_PROTOCOL_CONFIG]\nRXTIMEOUT = 20\nTXTIMEOUT = 500\n"
        "THREAD_NAME = DeviceReader\nTHREAD_PRIORITY = 128\n");
    ASSERT_EQ(configure_raw_buffer_pools_params(database.get()), 0);
    ASSERT_EQ(configure_raw_router_protocol_params(database.get()), 0);
    ASSERT_EQ(configure_raw_adapter_protocol_params(database.get()), 0);
    ASSERT_EQ(configure_raw_media_binding_params(database.get(), definitions_.set()), 0);
    ZU_Router_Protocol_Type top = raw_media_binding_configure(router_);
    ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
    const ZU_Router_Protocol_Type stacks[1] = {top};
    const uint32_t arguments[1] = {0};
    ASSERT_EQ(register_qor_router_protocols(router_, stacks, arguments, 1), 0);
    // Kept in a variable for the check after the stack is deregistered, when every buffer has to
    // be back in this pool.
    const ZU_Router_Buffer_Type pool = top->buffer_pool;
    {
      // The endpoints and the message live in this inner block, so they are gone before the
      // allocations are counted; a buffer they still held would make that count fail.
      const uint32_t label = enable_xrd != 0 ? kLabel : 777;
      const uint32_t domain = enable_xrd != 0 ? kDomain : 9;
      router_test::TestEndpoint endpoint(router_, nullptr, domain);
      ASSERT_EQ(ZU_Endpoint_Register(endpoint, label, nullptr), ZU_Status_SUCCESS);
      // The leading 0x55 is no start byte, so the receiver has to skip it and find the frame at
      // 0x7E.
      ASSERT_TRUE(device_.send({0x55, 0x7E, 0x12, 0x34, 0xAA, 0xBB, 0x0D}));
      const router_test::Received received = router_test::receive(endpoint, 10000);
      ASSERT_EQ(received.status, ZU_Status_SUCCESS);
      EXPECT_EQ(received.label, label);
      EXPECT_EQ(received.domain, domain);
      // The start and end bytes are stripped and the u16 is swapped, so 12 34 on the line becomes
      // 34 12, while AA BB stays in order.
      EXPECT_EQ(received.data, (Bytes{0x34, 0x12, 0xAA, 0xBB}));

      // Back: the message reaches the stack as a peer's registration would
      // have it, and the binding finds its frame by the label.
      EXPECT_EQ(ZU_Router_Database_Register_Protocol(router_.database(), top, 0, kLabel, kDomain,
                                                     0, 0, 1),
                ZU_Status_SUCCESS);
      router_test::TestMessage message;
      // The entry's own label and domain are used in both rounds. Even with ENABLE_XRD 0, where
      // received messages carry 777 and 9, an outgoing frame is found by the label 0x51.
      message.fill(kLabel, kDomain, {0x34, 0x12, 0xAA, 0xBB});
      router_test::TestEndpoint sender(router_, nullptr, kDomain);
      ASSERT_EQ(router_test::send(sender, message), ZU_Status_SUCCESS);
      // The message's four bytes go out in the order they have in the message, between the start
      // and end bytes, so the u16 appears as 34 12 here.
      EXPECT_EQ(device_.receive(6, 10000), (Bytes{0x7E, 0x34, 0x12, 0xAA, 0xBB, 0x0D}));
    }
    // Only the one frame counts, not the stray byte in front of it. The counters are read through
    // the stack and so have to be read before the shut-down.
    EXPECT_EQ(counters_of(top).messages_sent_up, 1u);
    ASSERT_EQ(deregister_qor_router_protocols(router_, stacks, 1), 0);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u) << "every buffer is back";
    EXPECT_EQ(raw_media_binding_shutdown(), 0);
  }
}

TEST_F(RawDeviceStackTest, LogLinesOfTheStacksLife) {
  ASSERT_TRUE(device_.ok());
  Database database("[XRD_MEDIA_PROTOCOL_CONFIG]\nRXTIMEOUT = 20\n");
  ASSERT_EQ(configure_raw_media_binding_params(database.get(), definitions_.set()), 0);
  // A failed ASSERT inside the lambda leaves only the lambda, so the comparison of the log lines
  // below still runs.
  const std::string log = logged([&] {
    ZU_Router_Protocol_Type top = raw_media_binding_configure(router_);
    ASSERT_NE(top, ZU_STACK_BUILD_FAILED);
    const ZU_Router_Protocol_Type stacks[1] = {top};
    const uint32_t arguments[1] = {0};
    ASSERT_EQ(register_qor_router_protocols(router_, stacks, arguments, 1), 0);
    ASSERT_TRUE(device_.send({0x7E, 0, 1, 2, 3, 0x09}));  // its end byte is wrong
    ASSERT_TRUE(device_.send({0x7E, 0, 1, 2, 3, 0x0D}));  // no endpoint wants it
    // The good frame was sent after the bad one, so once it has been counted the receiver has
    // dealt with both, and the stack can be taken down without losing what they might log.
    ASSERT_TRUE(eventually([&] { return counters_of(top).messages_sent_up >= 1; }));
    ASSERT_EQ(deregister_qor_router_protocols(router_, stacks, 1), 0);
    EXPECT_EQ(raw_media_binding_shutdown(), 0);
  });
  // Other parts of the program log as well, so only the lines with one of the binding's two
  // markers are kept. A last line without a newline is still taken: find gives npos, substr runs
  // to the end, and the loop stops.
  std::string lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    if (line.find("xrd Media Binding") != std::string::npos || line.find("XRD - ") != std::string::npos)
      lines += line + "\n";
    at = end == std::string::npos ? log.size() : end + 1;
  }
  // The order counts, with one Disable before Delete and one after it. There is no line for the
  // frame with the wrong end byte or for the message that no endpoint wants, so a new log line for
  // either would break this test.
  EXPECT_EQ(lines,
            "Enable xrd Media Binding\n"
            "Disable xrd Media Binding\n"
            "Delete xrd Media Binding\n"
            "Disable xrd Media Binding\n");
}

}  // namespace
