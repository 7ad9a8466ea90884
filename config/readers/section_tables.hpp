// The key tables of the stack sections, in lookup order: the protocol-module
// sections ("ROUTER_PROTOCOL_CONFIG", "BASIC_REGISTRATION_CONFIG",
// "DECOUPLER_PROTOCOL_CONFIG", "ADAPTER_PROTOCOL_CONFIG") and the
// media-binding sections ("UDP_MEDIA_BINDING_CONFIG",
// "UDP_RAW_MEDIA_BINDING_CONFIG", "SERIAL_MEDIA_BINDING_CONFIG",
// "TCP_MEDIA_BINDING_CONFIG", "MQ_MEDIA_BINDING_CONFIG"). Where transports
// read one section with different defaults (the older edition's thread
// priorities), one table maker takes them as arguments.
#pragma once

#include <array>

#include "config/readers/section_reader.hpp"
#include "config/thread_settings.hpp"
#include "qor/zu_bindings.h"
#include "qor/zu_mq_binding.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router.h"
#include "qor/zu_serial_binding.h"
#include "qor/zu_simple_registration.h"
#include "qor/zu_tcp_binding.h"

namespace qor_internal {

// A table does not record which section it belongs to; the caller passes both to read_section.
// With the wrong name the optional keys are simply not found, so the record fills with defaults
// and the result is still 0.
inline constexpr const char kRouterProtocolSection[] = "ROUTER_PROTOCOL_CONFIG";
inline constexpr const char kRegistrationSection[] = "BASIC_REGISTRATION_CONFIG";
inline constexpr const char kDecouplerSection[] = "DECOUPLER_PROTOCOL_CONFIG";
inline constexpr const char kAdapterSection[] = "ADAPTER_PROTOCOL_CONFIG";
// Goes with the table from fragmentation_keys, which each stack builds with its own sizes and
// priorities.
inline constexpr const char kFragmentSection[] = "FRAGMENT_PROTOCOL_CONFIG";
// Has no key table here: its "POOL_ENTRY" element may repeat, so read_pool_list counts the entries
// and builds an array instead of filling fixed fields.
inline constexpr const char kPoolSection[] = "ROUTER_BUFFER_POOLS";
// A media-binding section serves two records: the binding's own table reads most of its keys, and
// router_name_keys takes "PROTOCOL_NAME" from it for the router layer.
inline constexpr const char kUdpSection[] = "UDP_MEDIA_BINDING_CONFIG";
inline constexpr const char kUdpRawSection[] = "UDP_RAW_MEDIA_BINDING_CONFIG";
inline constexpr const char kSerialSection[] = "SERIAL_MEDIA_BINDING_CONFIG";
inline constexpr const char kTcpSection[] = "TCP_MEDIA_BINDING_CONFIG";
inline constexpr const char kMqSection[] = "MQ_MEDIA_BINDING_CONFIG";

// The older edition's default thread priorities (the newer edition's are 0).
inline constexpr int32_t kMostThreads = kOlderDefaultThreadPriority;
// Used by the queue binding, while the UDP and serial tables use kMostThreads. Either value has an
// effect only in the older edition, where read_thread hands it to the thread parsers; in the newer
// one it stays in the table unread.
inline constexpr int32_t kQueueThreads = kOlderQueueThreadPriority;
#if QOR_OLDER_EDITION
// Needed by the TCP table, which reads its thread priority as a plain number. read_number uses the
// key's default in both editions, so the choice of edition has to be made here and not in
// read_thread.
inline constexpr int32_t kReaderThreadPriority = kOlderDefaultThreadPriority;
#else
inline constexpr int32_t kReaderThreadPriority = 0;
#endif

// ---- Router layer -------------------------------------------------------------

// "PROTOCOL_NAME" of the router layer, from the media-binding section.
consteval std::array<SectionKey, 1> router_name_keys(const char *default_name) {
  using R = zu_router_protocol_configuration_structure;
  // The table keeps the pointer, not a copy, and a record without the key points straight at this
  // text. The default name therefore has to outlive both, as a literal does.
  return {text_key("PROTOCOL_NAME", QOR_RECORD_FIELD(R, PROTOCOL_NAME), default_name)};
}

// The router layer's switches, from "ROUTER_PROTOCOL_CONFIG".
consteval std::array<SectionKey, 2> router_switch_keys() {
  using R = zu_router_protocol_configuration_structure;
  // Both switches fall back to 0, so a switch set on the record beforehand is turned off when the
  // section does not name it.
  return {number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_SEND), 0),
          number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_RECV), 0)};
}
// The maker is consteval, so a field of the wrong width stops the build instead of failing at run
// time. The table takes no arguments and can be one shared constant.
inline constexpr auto kRouterSwitchKeys = router_switch_keys();

// ---- Protocol modules -----------------------------------------------------------

consteval std::array<SectionKey, 10> simple_registration_keys(int32_t older_priority) {
  using R = simple_registration_protocol_configuration_structure;
  // PING_TIMEOUT goes through unsigned_key so that it is read as 32 bits and then checked: 70000
  // is logged and 5 stands. The ping thread has no key prefix, so its keys sit in the section
  // beside the ping and debug keys.
  return {
      number_key("PING_RATE", QOR_RECORD_FIELD(R, ping_rate), 1000),
      // A 16-bit field: a larger value is refused, not cut to its low bits.
      unsigned_key("PING_TIMEOUT", QOR_RECORD_FIELD(R, ping_timeout), 5),
      number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, display_debug_send), 0),
      number_key("DISPLAY_DEBUG_SEND_BUFFER", QOR_RECORD_FIELD(R, display_debug_send_buffer), 0),
      number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, display_debug_recv), 0),
      number_key("DISPLAY_DEBUG_RECV_BUFFER", QOR_RECORD_FIELD(R, display_debug_recv_buffer), 0),
      number_key("DISPLAY_DEBUG_STATE", QOR_RECORD_FIELD(R, display_debug_state), 0),
      number_key("DISPLAY_DEBUG_PING_SEND", QOR_RECORD_FIELD(R, display_debug_ping_send), 0),
      number_key("DISPLAY_DEBUG_PING_RECV", QOR_RECORD_FIELD(R, display_debug_ping_recv), 0),
      thread_keys("", QOR_RECORD_FIELD(R, ping_thread), "PingThread", older_priority),
  };
}

consteval std::array<SectionKey, 2> decoupler_keys() {
  using R = decoupler_protocol_configuration_structure;
  // The key names are those of the router switches, but they are looked up in the decoupler's own
  // section and fill another record, so the two layers are switched separately.
  return {number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, display_debug_send), 0),
          number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, display_debug_recv), 0)};
}
// Fixed like the router switches. The registration and fragmentation tables have no such constant,
// because their makers need values that differ between callers.
inline constexpr auto kDecouplerKeys = decoupler_keys();

// "FRAGMENT_PROTOCOL_CONFIG": the stacks differ in their largest message and
// fragment, and (older edition) in their threads' priorities.
consteval std::array<SectionKey, 22> fragmentation_keys(uint32_t max_message_size,
                                                        uint32_t mtu_size,
                                                        int32_t older_receive_priority,
                                                        int32_t older_send_priority) {
  using R = fragmentation_configuration_structure;
  // The array size must match the rows. One row too many does not compile, but one too few does:
  // the last SectionKey is then all zeros, with a null name, and read_section would still process
  // it. HEADER_SIZE_SELECT is read in base 16, so "10" in the file means 16. MAX_MESSAGE_SIZE and
  // MTU_SIZE are read independently: a file that sets one leaves the other at the stack's default,
  // and nothing here compares them.
  return {
      number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, display_debug_send), 0),
      number_key("DISPLAY_DEBUG_SEND_BUFFER", QOR_RECORD_FIELD(R, display_debug_send_buffer), 0),
      number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, display_debug_recv), 0),
      number_key("DISPLAY_DEBUG_RECV_BUFFER", QOR_RECORD_FIELD(R, display_debug_recv_buffer), 0),
      number_key("DISPLAY_DEBUG_FRAG_SEND", QOR_RECORD_FIELD(R, display_debug_frag_send), 0),
      number_key("DISPLAY_DEBUG_FRAG_SEND_BUFFER",
                 QOR_RECORD_FIELD(R, display_debug_frag_send_buffer), 0),
      number_key("DISPLAY_DEBUG_FRAG_RECV", QOR_RECORD_FIELD(R, display_debug_frag_recv), 0),
      number_key("DISPLAY_DEBUG_FRAG_RECV_BUFFER",
                 QOR_RECORD_FIELD(R, display_debug_frag_recv_buffer), 0),
      number_key("DISPLAY_DEBUG_FRAG_RECV_SUMMARY",
                 QOR_RECORD_FIELD(R, display_debug_frag_recv_summary), 0),
      number_key("DEBUG_SEND_FRAG_COUNT", QOR_RECORD_FIELD(R, debug_send_frag_count), 0),
      number_key("DEBUG_RECV_FRAG_COUNT", QOR_RECORD_FIELD(R, debug_recv_frag_count), 0),
      number_key("MAX_MESSAGE_SIZE", QOR_RECORD_FIELD(R, max_message_size), max_message_size),
      number_key("MTU_SIZE", QOR_RECORD_FIELD(R, mtu_size), mtu_size),
      hexadecimal_key("HEADER_SIZE_SELECT", QOR_RECORD_FIELD(R, header_size_select), 1),
      number_key("SEND_MESSAGE_QUEUE_SIZE", QOR_RECORD_FIELD(R, send_message_queue_size), 10),
      number_key("SEND_FRAGMENT_QUEUE_SIZE", QOR_RECORD_FIELD(R, send_fragment_queue_size), 50),
      number_key("RECV_MESSAGE_QUEUE_SIZE", QOR_RECORD_FIELD(R, recv_message_queue_size), 10),
      number_key("RECV_FRAGMENT_QUEUE_SIZE", QOR_RECORD_FIELD(R, recv_fragment_queue_size), 50),
      number_key("RECV_TIMEOUT", QOR_RECORD_FIELD(R, recv_timeout), 1000),
      number_key("SEND_TIMEOUT", QOR_RECORD_FIELD(R, send_timeout), 1000),
      thread_keys("RECV_", QOR_RECORD_FIELD(R, recv_thread), "FragRecvThread",
                  older_receive_priority),
      thread_keys("SEND_", QOR_RECORD_FIELD(R, send_thread), "FragSendThread",
                  older_send_priority),
  };
}

// The first four fields; the rest of the record is not read from a file.
consteval std::array<SectionKey, 4> adapter_keys() {
  using R = adapter_protocol_configuration_structure;
  // read_section writes only the fields a table names, so the rest of the adapter record keeps
  // what it held before the call. Whoever needs values there has to set them separately.
  return {number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, display_debug_send), 0),
          number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, display_debug_recv), 0),
          number_key("MESSAGE_ID", QOR_RECORD_FIELD(R, message_id), 0),
          number_key("DOMAIN", QOR_RECORD_FIELD(R, domain), 0)};
}
inline constexpr auto kAdapterKeys = adapter_keys();

// ---- Media bindings -------------------------------------------------------------

// "UDP_MEDIA_BINDING_CONFIG" and "UDP_RAW_MEDIA_BINDING_CONFIG": the same
// keys in the same order but the MTU's.
template <class R>
consteval std::array<SectionKey, 11> udp_binding_keys(const char *mtu_key, FieldRef mtu,
                                                      uint32_t default_mtu,
                                                      const char *default_thread_name) {
  // The MTU comes in as a FieldRef because its member has a different name in each record. A
  // FieldRef holds just an offset and a width, so it must be taken from the same R: one from
  // another record would compile and store the MTU over some other field. With neither address in
  // the file, both ends are the loopback address.
  return {
      text_key("LOCAL_IP_ADDRESS", QOR_RECORD_FIELD(R, LOCAL_IP_ADDRESS), "127.0.0.1"),
      text_key("REMOTE_IP_ADDRESS", QOR_RECORD_FIELD(R, REMOTE_IP_ADDRESS), "127.0.0.1"),
      number_key("LOCAL_SEND_PORT", QOR_RECORD_FIELD(R, LOCAL_SEND_PORT), 32010),
      number_key("LOCAL_RECV_PORT", QOR_RECORD_FIELD(R, LOCAL_RECV_PORT), 32020),
      number_key("REMOTE_SEND_PORT", QOR_RECORD_FIELD(R, REMOTE_SEND_PORT), 32011),
      number_key("REMOTE_RECV_PORT", QOR_RECORD_FIELD(R, REMOTE_RECV_PORT), 32021),
      number_key("RECV_TIMEOUT", QOR_RECORD_FIELD(R, RECV_TIMEOUT), 200),
      number_key(mtu_key, mtu, default_mtu),
      number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_SEND), 0),
      number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_RECV), 0),
      thread_keys("", QOR_RECORD_FIELD(R, RECV_THREAD), default_thread_name, kMostThreads),
  };
}
// The default of 65536 needs a field wider than two bytes. The range check in read_number covers
// values from the file, not defaults, and 65536 cut to 16 bits is 0.
inline constexpr auto kUdpBindingKeys = udp_binding_keys<udp_media_binding_configuration_structure>(
    "MTU_SIZE", QOR_RECORD_FIELD(udp_media_binding_configuration_structure, MTU_SIZE), 65536,
    "RawRecveiverMB");
// The raw section's MTU is looked up as RAW_MAX_MTU_SIZE, so a plain MTU_SIZE written there
// changes nothing in this record. The edition changes just the default thread name, which applies
// when the section gives none.
inline constexpr auto kUdpRawBindingKeys =
    udp_binding_keys<udp_raw_media_binding_configuration_structure>(
        "RAW_MAX_MTU_SIZE",
        QOR_RECORD_FIELD(udp_raw_media_binding_configuration_structure, RAW_MAX_MTU_SIZE), 1416,
#if QOR_OLDER_EDITION
        "RouterRegistration"
#else
        "RawRecveiverMB"
#endif
    );

// "RECV_PROCESSING_DELAY" is looked up after the four switches.
consteval std::array<SectionKey, 16> serial_binding_keys() {
  using R = serial_media_binding_configuration_structure;
  // With its escapes resolved the default device is \\.\COM24, the form Windows needs for port
  // numbers above 9. Two threads are configured from this one section, told apart by their
  // prefixes. The RECV_ prefix is also how some plain keys start, such as RECV_TIMEOUT's
  // counterpart here, RECV_PROCESSING_DELAY, so a new key must not take a name the thread parser
  // reads.
  return {
      text_key("DEVICE_NAME", QOR_RECORD_FIELD(R, DEVICE_NAME), "\\\\.\\COM24"),
      number_key("BAUD_RATE", QOR_RECORD_FIELD(R, BAUD_RATE), 9600),
      number_key("DATA_BITS", QOR_RECORD_FIELD(R, DATA_BITS), 8),
      number_key("STOP_BITS", QOR_RECORD_FIELD(R, STOP_BITS), 1),
      number_key("PARITY", QOR_RECORD_FIELD(R, PARITY), 0),
      number_key("FLOW_CONTROL", QOR_RECORD_FIELD(R, FLOW_CONTROL), 0),
      number_key("MTU_SIZE", QOR_RECORD_FIELD(R, MTU_SIZE), 256),
      number_key("RECV_MESSAGE_QUEUE_SIZE", QOR_RECORD_FIELD(R, RECV_MESSAGE_QUEUE_SIZE), 50),
      number_key("RECV_MESSAGE_FIFO_SIZE", QOR_RECORD_FIELD(R, RECV_MESSAGE_FIFO_SIZE), 512),
      number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_SEND), 0),
      number_key("DISPLAY_DEBUG_SEND_BUFFER", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_SEND_BUFFER), 0),
      number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_RECV), 0),
      number_key("DISPLAY_DEBUG_RECV_BUFFER", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_RECV_BUFFER), 0),
      number_key("RECV_PROCESSING_DELAY", QOR_RECORD_FIELD(R, RECV_PROCESSING_DELAY), 100),
      thread_keys("RECV_", QOR_RECORD_FIELD(R, RECV_THREAD), "RawRecveiverMB", kMostThreads),
      thread_keys("FRAME_", QOR_RECORD_FIELD(R, FRAME_THREAD), "FrameProcessingMB", kMostThreads),
  };
}
inline constexpr auto kSerialBindingKeys = serial_binding_keys();

// The receive thread's four keys are read here, as plain keys: no priority
// keyword and no log line. The hook fields are not read.
consteval std::array<SectionKey, 20> tcp_binding_keys() {
  using R = tcp_media_binding_configuration_structure;
  // The two short keys require 2-byte fields; widening LOCAL_PORT or NUM_PORTS breaks the build
  // until the key maker is changed too. The thread name is an ordinary text here: when missing,
  // the record points at the literal and owns nothing, whereas read_thread adopts a heap copy. The
  // cast on the priority keeps the bits of a negative number, so -1 travels as 4294967295 and is
  // -1 again in a 4-byte signed field. The port in SERVER_ADDRESS repeats LOCAL_PORT's default of
  // 9990, and changing one does not change the other.
  return {
      short_key("LOCAL_PORT", QOR_RECORD_FIELD(R, LOCAL_PORT), 9990),
      short_key("NUM_PORTS", QOR_RECORD_FIELD(R, NUM_PORTS), 32),
      number_key("NUM_DYNAMIC_NODES", QOR_RECORD_FIELD(R, NUM_DYNAMIC_NODES), 32),
      text_key("SERVER_ADDRESS", QOR_RECORD_FIELD(R, SERVER_ADDRESS), "127.0.0.1:9990"),
      number_key("UDP_TX_BUFFER_SIZE", QOR_RECORD_FIELD(R, UDP_TX_BUFFER_SIZE), 0),
      number_key("UDP_RX_BUFFER_SIZE", QOR_RECORD_FIELD(R, UDP_RX_BUFFER_SIZE), 0),
      number_key("TCP_TX_BUFFER_SIZE", QOR_RECORD_FIELD(R, TCP_TX_BUFFER_SIZE), 0),
      number_key("TCP_RX_BUFFER_SIZE", QOR_RECORD_FIELD(R, TCP_RX_BUFFER_SIZE), 0),
      number_key("PACKET_SIZE", QOR_RECORD_FIELD(R, PACKET_SIZE), 1024),
      number_key("TCP_SELECT_VALUE", QOR_RECORD_FIELD(R, TCP_SELECT_VALUE), 1),
      number_key("DISABLE_NAG_DELAY", QOR_RECORD_FIELD(R, DISABLE_NAG_DELAY), 1),
      number_key("TIMER_RATE", QOR_RECORD_FIELD(R, TIMER_RATE), 1000),
      number_key("CONNECT_KA_RATE", QOR_RECORD_FIELD(R, CONNECT_KA_RATE), 1),
      number_key("RECV_KA_RATE", QOR_RECORD_FIELD(R, RECV_KA_RATE), 0),
      number_key("SERVER_CONNECT_RATE", QOR_RECORD_FIELD(R, SERVER_CONNECT_RATE), 1),
      text_key("RECV_THREAD_NAME", QOR_RECORD_FIELD(R, RECV_THREAD.name), "TCPReceiverMB"),
      // A stack size takes no sign, as in every thread reader.
      unsigned_key("RECV_THREAD_STACK_SIZE", QOR_RECORD_FIELD(R, RECV_THREAD.stack_size),
                   kDefaultThreadStackSize),
      number_key("RECV_THREAD_PRIORITY", QOR_RECORD_FIELD(R, RECV_THREAD.priority),
                 static_cast<uint32_t>(kReaderThreadPriority)),
      number_key("RECV_THREAD_AFFINITY", QOR_RECORD_FIELD(R, RECV_THREAD.affinity_mask), 0),
      unsigned_key("CONNECT_TIMEOUT_MSECONDS", QOR_RECORD_FIELD(R, CONNECT_TIMEOUT_MSECONDS), 100),
  };
}
inline constexpr auto kTcpBindingKeys = tcp_binding_keys();

// Both pipe names are required: a missing one ends the reader with -1.
consteval std::array<SectionKey, 8> mq_binding_keys() {
  using R = mq_media_binding_configuration_structure;
  // The names come first so that a missing one stops the reader before the numbers and the thread
  // are touched. If just REMOTE_FILE_NAME is missing, LOCAL_FILE_NAME has already been stored as a
  // heap copy, so the caller must still release the record's texts after -1.
  return {
      required_text_key("LOCAL_FILE_NAME", QOR_RECORD_FIELD(R, LOCAL_FILE_NAME)),
      required_text_key("REMOTE_FILE_NAME", QOR_RECORD_FIELD(R, REMOTE_FILE_NAME)),
      number_key("RECV_PROCESSING_DELAY", QOR_RECORD_FIELD(R, RECV_PROCESSING_DELAY), 200),
      number_key("SEND_PROCESSING_DELAY", QOR_RECORD_FIELD(R, SEND_PROCESSING_DELAY), 0),
      number_key("MTU_SIZE", QOR_RECORD_FIELD(R, MTU_SIZE), 512),
      number_key("DISPLAY_DEBUG_SEND", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_SEND), 0),
      number_key("DISPLAY_DEBUG_RECV", QOR_RECORD_FIELD(R, DISPLAY_DEBUG_RECV), 0),
      thread_keys("", QOR_RECORD_FIELD(R, RECV_THREAD), "MqMBReceiver", kQueueThreads),
  };
}
// Callers must check the result of this read even with a valid database. The other tables here
// have no required key, so with them -1 comes only from a null database or section name.
inline constexpr auto kMqBindingKeys = mq_binding_keys();

}  // namespace qor_internal
