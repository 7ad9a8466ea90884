// The stack sections read into their records: compiled-in values before a
// reader runs, the readers' defaults for an empty section, every key, the
// refusals with their log lines, and re-reads that leak nothing (the leak
// check of the sanitizer builds).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/stacks/stack_test_support.hpp"

namespace {

using namespace stacks_test;

using Reader = int32_t (*)(const config_database *);

// A failed check inside a loop shows only the loop's own line, so the spelled-out name travels
// with the pointer to tell which reader failed.
struct NamedReader {
  const char *name;
  Reader reader;
};

// One argument yields both the text, through the # operator, and the address, so the printed name
// cannot drift from the function called. The macro is undefined right after the table.
#define QOR_READER(function) \
  NamedReader { #function, &function }
// Only the null-database test walks this table, so a new reader gets that check only once it is
// added here. An entry must have exactly the Reader signature;
// configure_udp_buffer_pools_params_by_name takes three arguments and so cannot be listed.
const NamedReader kReaders[] = {
    QOR_READER(configure_udpf_buffer_pools_params),
    QOR_READER(configure_udp_raw_buffer_pools_params),
    QOR_READER(configure_local_buffer_pools_params),
    QOR_READER(configure_serial_buffer_pools_params),
    QOR_READER(configure_tcp_buffer_pools_params),
    QOR_READER(configure_mq_buffer_pools_params),
    QOR_READER(configure_mqf_buffer_pools_params),
    QOR_READER(configure_udpf_router_protocol_params),
    QOR_READER(configure_udp_raw_router_protocol_params),
    QOR_READER(configure_local_router_protocol_params),
    QOR_READER(configure_serial_router_protocol_params),
    QOR_READER(configure_tcp_router_protocol_params),
    QOR_READER(configure_mq_router_protocol_params),
    QOR_READER(configure_mqf_router_protocol_params),
    QOR_READER(configure_udpf_simple_registration_protocol_params),
    QOR_READER(configure_serial_simple_registration_protocol_params),
    QOR_READER(configure_mq_simple_registration_protocol_params),
    QOR_READER(configure_mqf_simple_registration_protocol_params),
    QOR_READER(configure_udpf_fragmentation_params),
    QOR_READER(configure_serial_fragmentation_params),
    QOR_READER(configure_mqf_fragmentation_params),
    QOR_READER(configure_mq_decoupler_protocol_params),
    QOR_READER(configure_udp_raw_adapter_protocol_params),
    QOR_READER(configure_udpf_media_binding_params),
    QOR_READER(configure_udp_raw_media_binding_params),
    QOR_READER(configure_serial_media_binding_params),
    QOR_READER(configure_tcp_media_binding_params),
    QOR_READER(configure_mq_media_binding_params),
    QOR_READER(configure_mqf_media_binding_params),
    QOR_READER(configure_udp_buffer_pools_params),
    QOR_READER(configure_udp_router_protocol_params),
    QOR_READER(configure_udp_simple_registration_protocol_params),
    QOR_READER(configure_udp_decoupler_protocol_params),
    QOR_READER(configure_udp_media_binding_params),
    QOR_READER(configure_udp_fragmentation_params),
};
#undef QOR_READER

using SectionReadersTest = RecordsTest;

// Compares all four fields of a thread record. The affinity argument defaults to 0, so a caller
// that leaves it out still checks that the mask is 0. The checks are EXPECT, not ASSERT, so one
// call reports each field that differs.
void expect_thread(const thread_spec &thread, const char *name, uint32_t stack_size,
                   int32_t priority, const std::string &what, uintptr_t affinity = 0) {
  // Failures below carry the line of this helper, not of the caller. The trace adds the caller's
  // label to them and ends when the function returns.
  SCOPED_TRACE(what);
  EXPECT_EQ(text(thread.name), name);
  EXPECT_EQ(thread.stack_size, stack_size);
  EXPECT_EQ(thread.priority, priority);
  EXPECT_EQ(thread.affinity_mask, affinity);
}

// Needs the records at their compiled-in values when it starts. The numbers probed afterwards
// differ from what a reader stores for an empty section: PACKET_SIZE would turn from 8192 to 1024
// and the stack size from 16384 to 2048. A reader that wrote its defaults before testing the
// pointer would therefore be noticed.
TEST_F(SectionReadersTest, EveryReaderRefusesANullDatabaseAndChangesNothing) {
  for (const NamedReader &reader : kReaders) EXPECT_EQ(reader.reader(nullptr), -1) << reader.name;
  EXPECT_EQ(text(records().udpf.router.value.PROTOCOL_NAME), "");
  EXPECT_EQ(records().tcp.binding.value.PACKET_SIZE, 8192u);
  EXPECT_EQ(set(0).binding.value.RECV_THREAD.stack_size, 16384u);
}

// The section holds DISPLAY_DEBUG_SEND = 1 as bait: the udp_raw router reader does take that key
// from there. A reader in this list that began to read it would turn a switch below from 0 to 1.
// The local router and udp fragmentation readers are checked by their result alone.
TEST_F(SectionReadersTest, ReadersThatReadNothingAcceptADatabase) {
  Database database("[ROUTER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\n");
  for (Reader reader : {&configure_local_router_protocol_params,
                        &configure_serial_router_protocol_params,
                        &configure_tcp_router_protocol_params, &configure_mq_router_protocol_params,
                        &configure_udp_fragmentation_params})
    EXPECT_EQ(reader(database.get()), 0);
  // Their router layers stay unnamed with both switches 0.
  for (const auto *router : {&records().serial.router.value, &records().tcp.router.value,
                             &records().mq.router.value}) {
    // The pointer itself is compared here, not its text, so a name that is present but empty would
    // fail.
    EXPECT_EQ(router->PROTOCOL_NAME, nullptr);
    EXPECT_EQ(router->DISPLAY_DEBUG_SEND, 0u);
  }
}

// Each difference between a compiled-in value and the reader's default, on
// both sides: the record before any reader, then after a reader met an
// empty section.
TEST_F(SectionReadersTest, CompiledInValuesUntilAReaderRunsThenTheReadersDefaults) {
  // The reference stays bound to the live records, so the same expressions show the compiled-in
  // values now and the readers' values further down. The checks before the loop must stay before
  // it, since the loop overwrites what they look at.
  auto &r = records();
  expect_thread(set(0).binding.value.RECV_THREAD, "ZuUdpRecveiverMB", 16384, 2, "udp compiled");
  expect_thread(r.udpf.binding.value.RECV_THREAD, "ZuUdpRecveiverMB", 16384, 2, "udpf compiled");
  EXPECT_EQ(r.udp_raw.binding.value.RAW_MAX_MTU_SIZE, 1472u);
  EXPECT_EQ(text(set(0).router.value.PROTOCOL_NAME), "");
  EXPECT_EQ(text(r.udpf.router.value.PROTOCOL_NAME), "");
  EXPECT_EQ(text(r.udp_raw.router.value.PROTOCOL_NAME), "");
  EXPECT_EQ(text(r.mqf.router.value.PROTOCOL_NAME), "");
  // The two serial threads start with different priorities, 2 for receiving and 1 for framing.
  // After the reader has run on an empty section both have kMost.
  expect_thread(r.serial.binding.value.RECV_THREAD, "RawRecveiverMB", 16384, 2, "serial recv");
  expect_thread(r.serial.binding.value.FRAME_THREAD, "FrameProcessingMB", 16384, 1,
                "serial frame");
  // Name, stack size and priority of this thread all change once the reader runs: the name becomes
  // TCPReceiverMB and the stack goes from 4096 to 2048.
  expect_thread(r.tcp.binding.value.RECV_THREAD, "TCPMediaBinding", 4096, 2, "tcp compiled");
  EXPECT_EQ(r.tcp.binding.value.PACKET_SIZE, 8192u);
  EXPECT_EQ(r.tcp.binding.value.CONNECT_TIMEOUT_MSECONDS, 0u);
  EXPECT_EQ(r.mq.binding.value.MTU_SIZE, 1472u);
  expect_thread(r.mq.binding.value.RECV_THREAD, "ZuMqReceiverMB", 16384, 0, "mq compiled");
  // The router field starts with all bits set, not as null, so a test against nullptr would not
  // recognise this starting state. It is compared as an integer because the value is no address to
  // follow.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.udpf.router.value.router), ~uintptr_t{0});

  // Every section present and empty (the mq section holds only its two
  // required names).
  Database database(
      "[ROUTER_PROTOCOL_CONFIG]\n[BASIC_REGISTRATION_CONFIG]\n[UDP_MEDIA_BINDING_CONFIG]\n"
      "[UDP_RAW_MEDIA_BINDING_CONFIG]\n[SERIAL_MEDIA_BINDING_CONFIG]\n"
      "[TCP_MEDIA_BINDING_CONFIG]\n[MQ_MEDIA_BINDING_CONFIG]\nLOCAL_FILE_NAME = a\n"
      "REMOTE_FILE_NAME = b\n");
  // ASSERT is used because the expectations after the loop mean nothing if a reader failed. The mq
  // reader returns -1 without its two pipe names, which is why the section above cannot be quite
  // empty.
  for (Reader reader :
       {&configure_udp_media_binding_params, &configure_udpf_media_binding_params,
        &configure_udp_raw_media_binding_params, &configure_serial_media_binding_params,
        &configure_tcp_media_binding_params, &configure_mq_media_binding_params,
        &configure_udp_router_protocol_params, &configure_udpf_router_protocol_params,
        &configure_udp_raw_router_protocol_params, &configure_mqf_router_protocol_params})
    ASSERT_EQ(reader(database.get()), 0);
  // Running a reader on an empty section is not neutral: the name changes and the stack shrinks
  // from 16384 to 2048. Code that relies on the compiled-in thread must not run the reader first.
  expect_thread(set(0).binding.value.RECV_THREAD, "RawRecveiverMB", 2048, kMost, "udp read");
  expect_thread(r.udpf.binding.value.RECV_THREAD, "RawRecveiverMB", 2048, kMost, "udpf read");
  // The older edition gives the raw receive thread a different default name; its stack size and
  // priority are the same in both editions.
  expect_thread(r.udp_raw.binding.value.RECV_THREAD, kOlder ? "RouterRegistration" : "RawRecveiverMB",
                2048, kMost, "raw read");
  // The raw limit drops from 1472 to 1416 merely because the reader ran.
  EXPECT_EQ(r.udp_raw.binding.value.RAW_MAX_MTU_SIZE, 1416u);
  EXPECT_EQ(set(0).binding.value.MTU_SIZE, 65536u);
  EXPECT_EQ(text(set(0).router.value.PROTOCOL_NAME), kOlder ? "" : "UDP_MB0");
  // The udpf and mqf readers give the same default name, in both editions, while the raw stack
  // gets a name of its own.
  EXPECT_EQ(text(r.udpf.router.value.PROTOCOL_NAME), "UDP_MB");
  EXPECT_EQ(text(r.mqf.router.value.PROTOCOL_NAME), "UDP_MB");
  EXPECT_EQ(text(r.udp_raw.router.value.PROTOCOL_NAME), "UDP_RAW_MB");
  expect_thread(r.serial.binding.value.RECV_THREAD, "RawRecveiverMB", 2048, kMost, "serial recv");
  expect_thread(r.serial.binding.value.FRAME_THREAD, "FrameProcessingMB", 2048, kMost,
                "serial frame");
  expect_thread(r.tcp.binding.value.RECV_THREAD, "TCPReceiverMB", 2048, kMost, "tcp read");
  EXPECT_EQ(r.tcp.binding.value.PACKET_SIZE, 1024u);
  EXPECT_EQ(r.tcp.binding.value.CONNECT_TIMEOUT_MSECONDS, 100u);
  // The compiled-in 1472 gives way to 512, so an mq stack whose section leaves out MTU_SIZE has a
  // smaller limit than one whose reader never ran.
  EXPECT_EQ(r.mq.binding.value.MTU_SIZE, 512u);
  // The default priority here is kQueue, where the udp, serial and tcp receive threads above get
  // kMost.
  expect_thread(r.mq.binding.value.RECV_THREAD, "MqMBReceiver", 2048, kQueue, "mq read");
}

// The ports and the timeout count from 1 to 5, so a key stored in its neighbour's field shows up
// as a wrong number. The raw section carries MTU_SIZE = 99 only to prove that the raw reader
// passes over it.
TEST_F(SectionReadersTest, UdpSectionGivesEveryFieldInOrder) {
  Database database(
      "[UDP_MEDIA_BINDING_CONFIG]\n"
      "LOCAL_IP_ADDRESS = 10.0.0.1\nREMOTE_IP_ADDRESS = 10.0.0.2\n"
      "LOCAL_SEND_PORT = 1\nLOCAL_RECV_PORT = 2\nREMOTE_SEND_PORT = 3\nREMOTE_RECV_PORT = 4\n"
      "RECV_TIMEOUT = 5\nMTU_SIZE = 1500\nDISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_RECV = 2\n"
      "THREAD_NAME = Receiver\nTHREAD_STACK_SIZE = 65536\nTHREAD_PRIORITY = 1\n"
      "THREAD_AFFINITY = 3\n"
      "[UDP_RAW_MEDIA_BINDING_CONFIG]\nMTU_SIZE = 99\nRAW_MAX_MTU_SIZE = 1200\n");
  // Both readers take the same database and each picks its own section. The reader for set 0 is
  // deliberately not called, so that the last check can show that the udpf reader did not write
  // 1500 into that set.
  ASSERT_EQ(configure_udpf_media_binding_params(database.get()), 0);
  ASSERT_EQ(configure_udp_raw_media_binding_params(database.get()), 0);
  const udp_media_binding_configuration_structure &udp = records().udpf.binding.value;
  EXPECT_EQ(text(udp.LOCAL_IP_ADDRESS), "10.0.0.1");
  EXPECT_EQ(text(udp.REMOTE_IP_ADDRESS), "10.0.0.2");
  EXPECT_EQ(udp.LOCAL_SEND_PORT, 1u);
  EXPECT_EQ(udp.LOCAL_RECV_PORT, 2u);
  EXPECT_EQ(udp.REMOTE_SEND_PORT, 3u);
  EXPECT_EQ(udp.REMOTE_RECV_PORT, 4u);
  EXPECT_EQ(udp.RECV_TIMEOUT, 5u);
  EXPECT_EQ(udp.MTU_SIZE, 1500u);
  EXPECT_EQ(udp.DISPLAY_DEBUG_SEND, 1u);
  EXPECT_EQ(udp.DISPLAY_DEBUG_RECV, 2u);
  EXPECT_EQ(text(udp.RECV_THREAD.name), "Receiver");
  EXPECT_EQ(udp.RECV_THREAD.stack_size, 65536u);
  EXPECT_EQ(udp.RECV_THREAD.priority, 1);
  EXPECT_EQ(udp.RECV_THREAD.affinity_mask, 3u);
  // The raw section has its own MTU key; "MTU_SIZE" means nothing there.
  EXPECT_EQ(records().udp_raw.binding.value.RAW_MAX_MTU_SIZE, 1200u);
  // Set 0 keeps its own record.
  EXPECT_EQ(set(0).binding.value.MTU_SIZE, 65536u);
}

// A bare THREAD_NAME stands among the prefixed keys as bait. It must reach neither thread, because
// this section names its threads by the prefixes RECV_ and FRAME_.
TEST_F(SectionReadersTest, SerialSectionReadsBothThreadsByTheirPrefixes) {
  Database database(
      "[SERIAL_MEDIA_BINDING_CONFIG]\nDEVICE_NAME = /dev/ttyS1\nBAUD_RATE = 115200\n"
      "DATA_BITS = 7\nSTOP_BITS = 2\nPARITY = 1\nFLOW_CONTROL = 1\nRECV_PROCESSING_DELAY = 20\n"
      "MTU_SIZE = 8192\nRECV_MESSAGE_QUEUE_SIZE = 8\nRECV_MESSAGE_FIFO_SIZE = 4096\n"
      "DISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_SEND_BUFFER = 2\nDISPLAY_DEBUG_RECV = 3\n"
      "DISPLAY_DEBUG_RECV_BUFFER = 4\n"
      "THREAD_NAME = Ignored\nRECV_THREAD_NAME = Reader\nRECV_THREAD_STACK_SIZE = 4096\n"
      "FRAME_THREAD_NAME = Framer\nFRAME_THREAD_PRIORITY = 1\n");
  ASSERT_EQ(configure_serial_media_binding_params(database.get()), 0);
  const serial_media_binding_configuration_structure &serial = records().serial.binding.value;
  EXPECT_EQ(text(serial.DEVICE_NAME), "/dev/ttyS1");
  EXPECT_EQ(serial.BAUD_RATE, 115200u);
  EXPECT_EQ(serial.DATA_BITS, 7u);
  EXPECT_EQ(serial.STOP_BITS, 2u);
  EXPECT_EQ(serial.PARITY, 1u);
  EXPECT_EQ(serial.FLOW_CONTROL, 1u);
  EXPECT_EQ(serial.RECV_PROCESSING_DELAY, 20u);
  EXPECT_EQ(serial.MTU_SIZE, 8192u);
  EXPECT_EQ(serial.RECV_MESSAGE_QUEUE_SIZE, 8u);
  EXPECT_EQ(serial.RECV_MESSAGE_FIFO_SIZE, 4096u);
  // Four switches are packed into one number, one decimal digit each: 1 + 2*10 + 3*100 + 4*1000 =
  // 4321. Had the first two been swapped, the sum would be 4312. This works because the values
  // given are single digits.
  EXPECT_EQ(serial.DISPLAY_DEBUG_SEND + serial.DISPLAY_DEBUG_SEND_BUFFER * 10 +
                serial.DISPLAY_DEBUG_RECV * 100 + serial.DISPLAY_DEBUG_RECV_BUFFER * 1000,
            4321u);
  // Missing thread keys are filled in one by one. The reader thread has a name and a stack size
  // but no priority, so it gets kMost; the framer has a name and a priority but no stack size, so
  // it gets 2048.
  expect_thread(serial.RECV_THREAD, "Reader", 4096, kMost, "reader");
  expect_thread(serial.FRAME_THREAD, "Framer", 2048, 1, "framer");
}

TEST_F(SectionReadersTest, TcpSectionReadsItsThreadKeysItself) {
  Database database(
      "[TCP_MEDIA_BINDING_CONFIG]\nLOCAL_PORT = 70000\nNUM_PORTS = 4\nNUM_DYNAMIC_NODES = 8\n"
      "SERVER_ADDRESS = 10.1.1.1:4000\nUDP_TX_BUFFER_SIZE = 1\nUDP_RX_BUFFER_SIZE = 2\n"
      "TCP_TX_BUFFER_SIZE = 3\nTCP_RX_BUFFER_SIZE = 4\nTCP_SELECT_VALUE = 0\n"
      "DISABLE_NAG_DELAY = 0\nTIMER_RATE = 250\nCONNECT_KA_RATE = 5\nRECV_KA_RATE = 6\n"
      "SERVER_CONNECT_RATE = 7\nRECV_THREAD_NAME = Mesh\nRECV_THREAD_STACK_SIZE = 8192\n"
      "RECV_THREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\nRECV_THREAD_AFFINITY = 1\n"
      "CONNECT_TIMEOUT_MSECONDS = 2500\n");
  // The lambda must return void for ASSERT_EQ to compile in it, and a failure there leaves only
  // the lambda. The test itself goes on to the checks below, with whatever the record then holds.
  std::string log;
  log = logged([&] { ASSERT_EQ(configure_tcp_media_binding_params(database.get()), 0); }, 9);
  const tcp_media_binding_configuration_structure &tcp = records().tcp.binding.value;
  // 70000 does not fit the 16-bit port: refused, logged, the default stands.
  EXPECT_EQ(tcp.LOCAL_PORT, 9990u);
  EXPECT_NE(log.find("LOCAL_PORT"), std::string::npos) << log;
  EXPECT_NE(log.find(database.path() + " line 2"), std::string::npos) << log;
  EXPECT_EQ(tcp.NUM_PORTS, 4u);
  EXPECT_EQ(tcp.NUM_DYNAMIC_NODES, 8u);
  EXPECT_EQ(text(tcp.SERVER_ADDRESS), "10.1.1.1:4000");
  // The four buffer sizes are packed as decimal digits: 1 + 20 + 300 + 4000 = 4321, so two swapped
  // fields give another sum.
  EXPECT_EQ(tcp.UDP_TX_BUFFER_SIZE + tcp.UDP_RX_BUFFER_SIZE * 10 + tcp.TCP_TX_BUFFER_SIZE * 100 +
                tcp.TCP_RX_BUFFER_SIZE * 1000,
            4321u);
  // The value is 1024 and not the compiled-in 8192: a missing key is filled with the reader's
  // default and does not leave the field as it was.
  EXPECT_EQ(tcp.PACKET_SIZE, 1024u) << "a missing PACKET_SIZE is the reader's default";
  EXPECT_EQ(tcp.TCP_SELECT_VALUE, 0u);
  EXPECT_EQ(tcp.DISABLE_NAG_DELAY, 0u);
  EXPECT_EQ(tcp.TIMER_RATE, 250u);
  EXPECT_EQ(tcp.CONNECT_KA_RATE, 5u);
  EXPECT_EQ(tcp.RECV_KA_RATE, 6u);
  EXPECT_EQ(tcp.SERVER_CONNECT_RATE, 7u);
  // The file sets none of the callback, hook and plugin fields; after the reader has run they are
  // null or 0.
  EXPECT_EQ(tcp.socket_event_callback, nullptr);
  EXPECT_EQ(tcp.socket_hooks, nullptr);
  EXPECT_EQ(tcp.socket_hook_parameter, 0u);
  EXPECT_EQ(tcp.message_plugin, nullptr);
  // No keyword form for the receive thread's priority, and no thread line.
  expect_thread(tcp.RECV_THREAD, "Mesh", 8192, kMost, "tcp thread", 1);
  EXPECT_EQ(log.find("Priority Set to"), std::string::npos) << log;
  EXPECT_EQ(tcp.CONNECT_TIMEOUT_MSECONDS, 2500u);
}

// The mq record is watched through both halves of the test: first after a read that fails half
// way, then after the mqf reader has read another file.
TEST_F(SectionReadersTest, MqReaderStopsAtAMissingPipeName) {
  Database local_only("[MQ_MEDIA_BINDING_CONFIG]\nLOCAL_FILE_NAME = left\nMTU_SIZE = 100\n");
  EXPECT_EQ(configure_mq_media_binding_params(local_only.get()), -1);
  const mq_media_binding_configuration_structure &mq = records().mq.binding.value;
  // A failed read is not rolled back. LOCAL_FILE_NAME came before the missing key and was stored,
  // so after -1 the record holds a mix of file and compiled-in values.
  EXPECT_EQ(text(mq.LOCAL_FILE_NAME), "left");
  EXPECT_EQ(text(mq.REMOTE_FILE_NAME), "mq_p1");
  // 1472 is the compiled-in value. The file's 100 would mean that reading went on past the missing
  // name, and 512 would mean that the reader had filled in its defaults.
  EXPECT_EQ(mq.MTU_SIZE, 1472u) << "nothing after the missing name is read";

  Database both(
      "[MQ_MEDIA_BINDING_CONFIG]\nLOCAL_FILE_NAME = a\nREMOTE_FILE_NAME = b\n"
      "RECV_PROCESSING_DELAY = 5\nSEND_PROCESSING_DELAY = 6\nMTU_SIZE = 900\n"
      "DISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_RECV = 1\nTHREAD_NAME = Pipe\n");
  // The mqf reader takes the same section name as the mq reader; only the record it writes to
  // differs.
  EXPECT_EQ(configure_mqf_media_binding_params(both.get()), 0);
  const mq_media_binding_configuration_structure &mqf = records().mqf.binding.value;
  EXPECT_EQ(text(mqf.LOCAL_FILE_NAME), "a");
  EXPECT_EQ(text(mqf.REMOTE_FILE_NAME), "b");
  EXPECT_EQ(mqf.RECV_PROCESSING_DELAY, 5u);
  EXPECT_EQ(mqf.SEND_PROCESSING_DELAY, 6u);
  EXPECT_EQ(mqf.MTU_SIZE, 900u);
  // This section has one thread, whose name key is the bare THREAD_NAME, unlike the serial section
  // where the same key is ignored.
  expect_thread(mqf.RECV_THREAD, "Pipe", 2048, kQueue, "mqf thread");
  // The mq record is its own.
  EXPECT_EQ(text(mq.REMOTE_FILE_NAME), "mq_p1");
}

// The registration section has one name for all transports, so what keeps their records apart is
// which reader is called. Here that is mq for registration and decoupler, and udp_raw for adapter
// and router.
TEST_F(SectionReadersTest, ModuleSectionsGiveEveryFieldAndEachTransportKeepsItsOwn) {
  Database database(
      "[BASIC_REGISTRATION_CONFIG]\nPING_RATE = 250\nPING_TIMEOUT = 65535\n"
      "DISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_SEND_BUFFER = 2\nDISPLAY_DEBUG_RECV = 3\n"
      "DISPLAY_DEBUG_RECV_BUFFER = 4\nDISPLAY_DEBUG_STATE = 5\nDISPLAY_DEBUG_PING_SEND = 6\n"
      "DISPLAY_DEBUG_PING_RECV = 7\nTHREAD_STACK_SIZE = 4096\n"
      "[DECOUPLER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_RECV = 1\n"
      "[ADAPTER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_RECV = 1\n"
      "MESSAGE_ID = 4660\nDOMAIN = 3\n"
      "[ROUTER_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_RECV = 1\n");
  ASSERT_EQ(configure_mq_simple_registration_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_mq_decoupler_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_udp_raw_adapter_protocol_params(database.get()), 0);
  ASSERT_EQ(configure_udp_raw_router_protocol_params(database.get()), 0);
  const simple_registration_protocol_configuration_structure &ping = records().mq.registration.value;
  EXPECT_EQ(ping.ping_rate, 250u);
  EXPECT_EQ(ping.ping_timeout, 65535u);
  // Seven switches are packed as decimal digits, the first in the units place and the last in the
  // millions, which gives 7654321. A swapped pair changes two digits.
  EXPECT_EQ(ping.display_debug_send + ping.display_debug_send_buffer * 10 +
                ping.display_debug_recv * 100 + ping.display_debug_recv_buffer * 1000 +
                ping.display_debug_state * 10000 + ping.display_debug_ping_send * 100000 +
                ping.display_debug_ping_recv * 1000000,
            7654321u);
  // Only the stack size is in the file; the name and the priority are the reader's defaults.
  expect_thread(ping.ping_thread, "PingThread", 4096, kQueue, "mq ping thread");
  EXPECT_EQ(records().mq.decoupler.value.display_debug_send, 1u);
  const adapter_protocol_configuration_structure &adapter = records().udp_raw.adapter.value;
  // The number is read as decimal. Taken as hexadecimal, as HEADER_SIZE_SELECT is in the
  // fragmentation section, 4660 would become 18016.
  EXPECT_EQ(adapter.message_id, 4660u);
  EXPECT_EQ(adapter.domain, 3u);
  EXPECT_EQ(adapter.display_debug_recv, 1u);
  EXPECT_EQ(adapter.payload_order, 0u);
  EXPECT_EQ(adapter.skip_format, 0u);
  EXPECT_EQ(records().udp_raw.router.value.DISPLAY_DEBUG_SEND, 1u);
  // The router section supplied the switches but no name, and the file has no raw media section,
  // so the default name is used.
  EXPECT_EQ(text(records().udp_raw.router.value.PROTOCOL_NAME), "UDP_RAW_MB");
  // Reading for mq changes no other transport's record.
  EXPECT_EQ(records().mqf.registration.value.ping_rate, 1000u);
  // These records were not read in this test, so they keep 1000; the file's 250 would appear here
  // if the readers shared a record.
  EXPECT_EQ(records().udpf.registration.value.ping_rate, 1000u);
  EXPECT_EQ(set(0).registration.value.ping_rate, 1000u);
  EXPECT_EQ(records().mqf.decoupler.value.display_debug_send, 0u);
}

// The fragmentation records: compiled-in values, then the reader's defaults,
// which differ in the periods and thread stacks; each stack has its own
// largest message and fragment.
TEST_F(SectionReadersTest, FragmentSectionDefaultsDifferFromTheCompiledInRecords) {
  // The record is held by reference, so one row serves for the checks before the reader runs and
  // for those after it. The two sizes are the same on both sides and need one column each, while
  // the priorities describe only the state after reading.
  struct Case {
    const char *transport;
    Reader reader;
    const fragmentation_configuration_structure &record;
    uint32_t max_message_size, mtu_size;
    int32_t receive_priority, send_priority;  // the readers' defaults
  };
  const Case cases[] = {
      {"udpf", &configure_udpf_fragmentation_params, records().udpf.fragmentation.value, 65536,
       65536, kMost, kQueue},
      {"serial", &configure_serial_fragmentation_params, records().serial.fragmentation.value,
       1024, 256, kMost, kMost},
      {"mqf", &configure_mqf_fragmentation_params, records().mqf.fragmentation.value, 1472, 512,
       kQueue, kQueue},
  };
  Database empty("[FRAGMENT_PROTOCOL_CONFIG]\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.transport);
    const fragmentation_configuration_structure &f = c.record;
    EXPECT_EQ(f.max_message_size, c.max_message_size);
    EXPECT_EQ(f.mtu_size, c.mtu_size);
    // The periods are among the fields that change: 100 compiled in, 1000 once the reader has met
    // the empty section.
    EXPECT_EQ(f.recv_timeout, 100u);
    EXPECT_EQ(f.send_timeout, 100u);
    // Compiled in, the receive stack is twice the send stack, 16384 against 8192, and both
    // priorities are 0. After the reader has run both stacks are 2048.
    expect_thread(f.recv_thread, "FragRecvThread", 16384, 0, "compiled receive thread");
    expect_thread(f.send_thread, "FragSendThread", 8192, 0, "compiled send thread");
    // This call divides the two states, so the checks above it cannot be moved below. ASSERT
    // leaves the whole test on failure, and the transports after this one then go unchecked.
    ASSERT_EQ(c.reader(empty.get()), 0);
    EXPECT_EQ(f.max_message_size, c.max_message_size);
    EXPECT_EQ(f.mtu_size, c.mtu_size);
    EXPECT_EQ(f.header_size_select, 1u);
    EXPECT_EQ(f.send_message_queue_size, 10u);
    EXPECT_EQ(f.send_fragment_queue_size, 50u);
    EXPECT_EQ(f.recv_message_queue_size, 10u);
    EXPECT_EQ(f.recv_fragment_queue_size, 50u);
    EXPECT_EQ(f.recv_timeout, 1000u);
    EXPECT_EQ(f.send_timeout, 1000u);
    // The default priorities depend on the stack: udpf receives at kMost and sends at kQueue,
    // serial uses kMost for both, and mqf uses kQueue for both.
    expect_thread(f.recv_thread, "FragRecvThread", 2048, c.receive_priority, "receive thread");
    expect_thread(f.send_thread, "FragSendThread", 2048, c.send_priority, "send thread");
  }
}

TEST_F(SectionReadersTest, FragmentSectionGivesEveryField) {
  // The keys are numbered in file order, apart from MAX_MESSAGE_SIZE, MTU_SIZE and
  // HEADER_SIZE_SELECT, so nearly every field has a value of its own and a mixed-up pair shows.
  Database database(
      "[FRAGMENT_PROTOCOL_CONFIG]\nDISPLAY_DEBUG_SEND = 1\nDISPLAY_DEBUG_SEND_BUFFER = 2\n"
      "DISPLAY_DEBUG_RECV = 3\nDISPLAY_DEBUG_RECV_BUFFER = 4\nDISPLAY_DEBUG_FRAG_SEND = 5\n"
      "DISPLAY_DEBUG_FRAG_SEND_BUFFER = 6\nDISPLAY_DEBUG_FRAG_RECV = 7\n"
      "DISPLAY_DEBUG_FRAG_RECV_BUFFER = 8\nDISPLAY_DEBUG_FRAG_RECV_SUMMARY = 9\n"
      "DEBUG_SEND_FRAG_COUNT = 10\nDEBUG_RECV_FRAG_COUNT = 11\nMAX_MESSAGE_SIZE = 4096\n"
      "MTU_SIZE = 640\nHEADER_SIZE_SELECT = 10\nSEND_MESSAGE_QUEUE_SIZE = 12\n"
      "SEND_FRAGMENT_QUEUE_SIZE = 13\nRECV_MESSAGE_QUEUE_SIZE = 14\n"
      "RECV_FRAGMENT_QUEUE_SIZE = 15\nRECV_TIMEOUT = 16\nSEND_TIMEOUT = 17\n"
      "THREAD_NAME = Ignored\nRECV_THREAD_NAME = Joiner\nRECV_THREAD_STACK_SIZE = 65536\n"
      "SEND_THREAD_NAME = Cutter\nSEND_THREAD_PRIORITY = 1\n");
  ASSERT_EQ(configure_serial_fragmentation_params(database.get()), 0);
  const fragmentation_configuration_structure &f = records().serial.fragmentation.value;
  // The array lists the fields in the order of their keys in the text, whose values run from 1 to
  // 11, so element i must hold i + 1.
  const uint32_t fields[] = {f.display_debug_send,
                             f.display_debug_send_buffer,
                             f.display_debug_recv,
                             f.display_debug_recv_buffer,
                             f.display_debug_frag_send,
                             f.display_debug_frag_send_buffer,
                             f.display_debug_frag_recv,
                             f.display_debug_frag_recv_buffer,
                             f.display_debug_frag_recv_summary,
                             f.debug_send_frag_count,
                             f.debug_recv_frag_count};
  // The bound 11 is written by hand and must follow the array: a field added there without raising
  // it would not be checked.
  for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(fields[i], i + 1) << i;
  EXPECT_EQ(f.max_message_size, 4096u);
  EXPECT_EQ(f.mtu_size, 640u);
  EXPECT_EQ(f.header_size_select, 16u) << "read as hexadecimal";
  EXPECT_EQ(f.send_message_queue_size, 12u);
  EXPECT_EQ(f.send_fragment_queue_size, 13u);
  EXPECT_EQ(f.recv_message_queue_size, 14u);
  EXPECT_EQ(f.recv_fragment_queue_size, 15u);
  EXPECT_EQ(f.recv_timeout, 16u);
  EXPECT_EQ(f.send_timeout, 17u);
  // The send thread has no stack size in the file and the receive thread no priority, so those two
  // come from the defaults. The bare THREAD_NAME reaches neither.
  expect_thread(f.recv_thread, "Joiner", 65536, kMost, "receive thread");
  expect_thread(f.send_thread, "Cutter", 2048, 1, "send thread");
  // The other stacks keep their own records.
  EXPECT_EQ(records().udpf.fragmentation.value.mtu_size, 65536u);
  EXPECT_EQ(records().mqf.fragmentation.value.mtu_size, 512u);
}

#if !QOR_OLDER_EDITION
// Compiled only for the newer edition. The keyword is stored as a number, here 2, in the same
// priority field that THREAD_PRIORITY fills.
TEST_F(SectionReadersTest, ThreadKeysTakeThePriorityKeyword) {
  Database database(
      "[BASIC_REGISTRATION_CONFIG]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGHEST_PRIORITY\n");
  ASSERT_EQ(configure_udpf_simple_registration_protocol_params(database.get()), 0);
  EXPECT_EQ(records().udpf.registration.value.ping_thread.priority, 2);
}
#endif

// Values that do not fit their fields: refused with a log line naming the
// file and line, the default stands.
TEST_F(SectionReadersTest, AValueThatDoesNotFitItsFieldIsRefusedAndLogged) {
  // A null third member marks a value that fits and must be accepted without a log line.
  struct Case {
    const char *line;
    uint32_t expected;
    const char *logged;
  };
  // The rows sit on both sides of the 16-bit limit: 65535 is the last value stored and 65536 the
  // first refused. 65542 is 65536 + 6, so cutting it to 16 bits would give a plausible 6. -1 and a
  // word fail earlier, as they are no unsigned 32-bit number. An explicit 0 is stored and not
  // taken for a missing key, whose default is 5.
  const Case cases[] = {
      {"PING_TIMEOUT = 65542", 5, "does not fit a 16-bit field"},  // not 6, its low bits
      {"PING_TIMEOUT = 65536", 5, "does not fit a 16-bit field"},
      {"PING_TIMEOUT = -1", 5, "not a unsigned 32-bit number"},
      {"PING_TIMEOUT = word", 5, "not a unsigned 32-bit number"},
      {"PING_TIMEOUT = 65535", 65535, nullptr},
      {"PING_TIMEOUT = 0", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Database database(std::string("[BASIC_REGISTRATION_CONFIG]\n") + c.line + "\n");
    // The reader returns 0 even when it refuses a value. A caller therefore cannot learn of the
    // refusal from the result; the log line is what tells.
    const std::string log = logged(
        [&] { ASSERT_EQ(configure_udp_simple_registration_protocol_params(database.get()), 0); },
        1);
    EXPECT_EQ(set(0).registration.value.ping_timeout, c.expected);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_NE(log.find(database.path() + " line 2"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
  // A number written as a word is refused, not stored as 0.
  Database word("[UDP_MEDIA_BINDING_CONFIG]\nMTU_SIZE = large\n");
  // A refused number does not make this reader fail either: it returns 0 and stores the default
  // 65536.
  const std::string log =
      logged([&] { ASSERT_EQ(configure_udp_media_binding_params(word.get()), 0); }, 1);
  EXPECT_EQ(set(0).binding.value.MTU_SIZE, 65536u);
  EXPECT_NE(log.find("MTU_SIZE"), std::string::npos) << log;
}

// The two numbers of an entry are judged separately. "20, 4096" is kept whole, "5" becomes {5,
// 10}, "-1, 512" becomes {10, 512} because only the count is refused, and an entry without a value
// becomes {10, 10}.
TEST_F(SectionReadersTest, PoolEntriesAreReadInFileOrderWithTenForWhatIsMissingOrRefused) {
  Database database(
      "[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 20, 4096\nPOOL_ENTRY = 5\n"
      "POOL_ENTRY_SPARE = 7, 7\nPOOL_ENTRY = -1, 512\nPOOL_ENTRY\n"
      "[ROUTER_BUFFER_POOLS_MORE]\nPOOL_ENTRY = 3, 64\n");
  std::string log =
      logged([&] { ASSERT_EQ(configure_tcp_buffer_pools_params(database.get()), 0); }, 1);
  // "POOL_ENTRY_SPARE" is not a pool entry and adds none; the suffixed
  // section's entry adds to the standard one's.
  // (The older edition matches element names by prefix in every lookup, so
  // there it is an entry.)
  std::vector<zu_router_buffer_pool_entry> expected = {{20, 4096}, {5, 10}, {10, 512}, {10, 10},
                                                       {3, 64}};
  // The spare entry is third in the file, after "20, 4096" and "5", so it is inserted at index 2.
  // The older edition keeps file order for it as well.
  if (kOlder) expected.insert(expected.begin() + 2, {7, 7});
  EXPECT_EQ(list_of(records().tcp.pools.configuration), expected);
  EXPECT_NE(log.find("\"-1\""), std::string::npos) << "a negative count is refused: " << log;
  EXPECT_NE(log.find(database.path() + " line 5"), std::string::npos) << log;
  // The compiled-in list is untouched.
  EXPECT_EQ(records().tcp.pools.defaults[3], (zu_router_buffer_pool_entry{50, 1024}));
}

// "POOLS" in the third file is not a pool entry, so that section exists but offers nothing to
// build a list from.
TEST_F(SectionReadersTest, APoolReadAgainReplacesTheListAndNoEntryKeepsIt) {
  Database first("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 1, 100\nPOOL_ENTRY = 2, 200\n");
  Database second("[ROUTER_BUFFER_POOLS]\nPOOL_ENTRY = 3, 300\n");
  Database none("[ROUTER_BUFFER_POOLS]\nPOOLS = 1, 1\n");
  // The first list is freed by the second read (the leak check sees it).
  ASSERT_EQ(configure_mq_buffer_pools_params(first.get()), 0);
  ASSERT_EQ(configure_mq_buffer_pools_params(second.get()), 0);
  // The second read leaves {3, 300} alone; the entries are not appended to the two read before.
  EXPECT_EQ(list_of(records().mq.pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{3, 300}}));
  // With no entry the reader returns -1 and keeps the list of the last good read. It does not go
  // back to the compiled-in one.
  EXPECT_EQ(configure_mq_buffer_pools_params(none.get()), -1);
  EXPECT_EQ(list_of(records().mq.pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{3, 300}}));
  // Each transport has its own list.
  EXPECT_EQ(records().mqf.pools.configuration.number_of_entries, 4u);
  // A set reads into its own list too.
  ASSERT_EQ(configure_udp_buffer_pools_params_by_name(first.get(), 0, nullptr), 0);
  // The first database has already been read for mq and yields the same two entries here, so
  // reading does not use it up.
  EXPECT_EQ(list_of(set(0).pools.configuration),
            (std::vector<zu_router_buffer_pool_entry>{{1, 100}, {2, 200}}));
}

// Reading a section again frees the texts the first read stored (the leak
// check of the sanitizer builds would see them), whatever the transport.
TEST_F(SectionReadersTest, ReadingAgainFreesTheTextsReadBefore) {
  Database texts(
      "[UDP_MEDIA_BINDING_CONFIG]\nPROTOCOL_NAME = FIRST\nLOCAL_IP_ADDRESS = 10.0.0.1\n"
      "REMOTE_IP_ADDRESS = 10.0.0.2\nTHREAD_NAME = T1\n"
      "[UDP_RAW_MEDIA_BINDING_CONFIG]\nPROTOCOL_NAME = RAW\nLOCAL_IP_ADDRESS = 10.0.0.3\n"
      "[ROUTER_PROTOCOL_CONFIG]\nPROTOCOL_NAME = SET\n"
      "[SERIAL_MEDIA_BINDING_CONFIG]\nDEVICE_NAME = /dev/null\nRECV_THREAD_NAME = R\n"
      "[TCP_MEDIA_BINDING_CONFIG]\nSERVER_ADDRESS = 1.2.3.4:5\nRECV_THREAD_NAME = M\n"
      "[MQ_MEDIA_BINDING_CONFIG]\nLOCAL_FILE_NAME = a\nREMOTE_FILE_NAME = b\n"
      "[BASIC_REGISTRATION_CONFIG]\nTHREAD_NAME = P\n"
      "[FRAGMENT_PROTOCOL_CONFIG]\nRECV_THREAD_NAME = R\nSEND_THREAD_NAME = S\n");
  Database empty("[NOTHING]\n");
  // The results are not checked in the loop, which is there to store the same texts over and over;
  // the values are checked after it.
  for (int round = 0; round < 3; ++round) {
    for (Reader reader :
         {&configure_udpf_media_binding_params, &configure_udp_media_binding_params,
          &configure_udp_raw_media_binding_params, &configure_serial_media_binding_params,
          &configure_tcp_media_binding_params, &configure_mq_media_binding_params,
          &configure_mqf_media_binding_params, &configure_udpf_router_protocol_params,
          &configure_udp_raw_router_protocol_params, &configure_mqf_router_protocol_params,
          &configure_udp_router_protocol_params, &configure_udpf_simple_registration_protocol_params,
          &configure_udp_simple_registration_protocol_params, &configure_udpf_fragmentation_params}) {
      // The two calls in a row make the second replace texts that the same reader has just stored.
      // The outer rounds repeat this after the other readers have run in between.
      reader(texts.get());
      reader(texts.get());
    }
  }
  // The two names come from different sections: udpf takes PROTOCOL_NAME from its media section,
  // giving FIRST, while set 0 takes it from the router section, giving SET.
  EXPECT_EQ(text(records().udpf.router.value.PROTOCOL_NAME), "FIRST");
  EXPECT_EQ(text(set(0).router.value.PROTOCOL_NAME), "SET");
  EXPECT_EQ(text(records().udpf.binding.value.RECV_THREAD.name), "T1");
  // A text that goes missing gives the default again (and frees the copy).
  ASSERT_EQ(configure_udpf_media_binding_params(empty.get()), 0);
  // The file read last has no udp section at all. The reader still returned 0, and the address
  // read earlier is replaced by the default and does not linger.
  EXPECT_EQ(text(records().udpf.binding.value.LOCAL_IP_ADDRESS), "127.0.0.1");
  EXPECT_EQ(text(records().udpf.binding.value.RECV_THREAD.name), "RawRecveiverMB");
}

}  // namespace
