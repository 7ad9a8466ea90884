// Helpers of the registration traffic tests: routers with their own database,
// node id, encryptor and signer; registration streams as a peer writes them;
// frames handed up a stack as its lower layer would; and what a database
// tells about a label.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/zu_log_internal.hpp"
#include "support/log_capture.hpp"
#include "message_test_ciphers.hpp"
#include "qor/zu_log.h"
#include "qor/zu_router.h"
#include "qor/zu_router_registration.h"
#include "router/router_internal.hpp"
#include "router/router_registration.hpp"
#include "router_fixture.hpp"

namespace registration_test {

using qor_internal::RegistrationEntry;
using router_test::Capture;
using router_test::TestEndpoint;
using router_test::TestMessage;
using router_test::TestStack;

inline zu_router_configuration_structure node_configuration(uint16_t node,
                                                            uint32_t buffer_size = 256) {
  zu_router_configuration_structure configuration = router_test::router_configuration(node);
  configuration.BUFFER_SIZE = buffer_size;
  // Announced on the registering thread, so that a frame is on its way when
  // the registering call returns.
  configuration.ENABLE_PRIORITY_REGISTRATION = 1;
  return configuration;
}

// A router over a database of its own.
class Node {
 public:
  explicit Node(zu_router_configuration_structure configuration,
                ZU_Encryptor_Type encryptor = nullptr, ZU_Encryptor_Type signer = nullptr) {
    auto database = router_test::database_configuration();
    ZU_Status status = 99;
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    router_ = ZU_Router_Create(database_, encryptor, signer, &configuration, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
  }
  ~Node() {
    if (router_ != nullptr) {
      EXPECT_EQ(ZU_Router_Delete(router_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Database_Delete(database_), ZU_Status_SUCCESS);
  }
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;
  ZU_Router_Type get() const { return router_; }
  operator ZU_Router_Type() const { return router_; }
  ZU_Router_Database_Type database() const { return database_; }

 private:
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
};

inline RegistrationEntry entry(uint8_t action, uint32_t label, uint16_t domain = 0) {
  RegistrationEntry result;
  result.action = action;
  result.label = label;
  result.domain = domain;
  return result;
}
inline RegistrationEntry reg(uint32_t label, uint16_t domain = 0) { return entry(1, label, domain); }
inline RegistrationEntry dereg(uint32_t label, uint16_t domain = 0) {
  return entry(2, label, domain);
}

inline std::vector<uint8_t> wire_entries(const std::vector<RegistrationEntry> &entries) {
  std::vector<uint8_t> bytes(entries.size() * 8);
  for (size_t i = 0; i < entries.size(); ++i)
    qor_internal::pack_registration_entry(entries[i], bytes.data() + i * 8);
  return bytes;
}

// A message stream whose data is `data`, written as a router with this
// encryptor and signer writes its internal message.
inline std::vector<uint8_t> stream_of(const std::vector<uint8_t> &data,
                                      ZU_Encryptor_Type signer = nullptr,
                                      ZU_Encryptor_Type encryptor = nullptr, uint16_t node = 99) {
  const uint32_t options = (encryptor != nullptr ? ZU_Message_Option_ENCRYPT : 0u) |
                           (signer != nullptr ? ZU_Message_Option_SIGN : 0u);
  TestMessage message(static_cast<uint32_t>(std::max<size_t>(data.size(), 8)), encryptor, signer,
                      options);
  message.fill(0, 0, data);
  qor_internal::message_set_source_node(message, node);
  uint32_t size = 0;
  EXPECT_EQ(ZU_Message_Output_Stream(message, nullptr, 0, 0, &size, nullptr, 1, 0),
            ZU_Status_SUCCESS);
  std::vector<uint8_t> stream(size);
  uint32_t written = 0;
  EXPECT_EQ(ZU_Message_Output_Stream(message, stream.data(), 0, size, &written, nullptr, 1, 0),
            ZU_Status_SUCCESS);
  EXPECT_EQ(written, size);
  return stream;
}

inline std::vector<uint8_t> registration_stream(const std::vector<RegistrationEntry> &entries,
                                                ZU_Encryptor_Type signer = nullptr,
                                                ZU_Encryptor_Type encryptor = nullptr) {
  return stream_of(wire_entries(entries), signer, encryptor);
}

// Hands a frame up a stack from its bottom layer, as a medium delivers one
// from a peer (or, with `local_notice`, as the stack's own layer reports a
// lost peer). The router layer always takes the buffer.
inline ZU_Status hand_up(ZU_Router_Protocol_Type top, uint8_t type, uint8_t flags,
                         const std::vector<uint8_t> &message, uint32_t media_address = 0,
                         bool local_notice = false) {
  routerProtocolHeaderStructure *buffer =
      ZU_Router_Buffer_Obtain(top->buffer_pool, static_cast<uint32_t>(message.size()));
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return ZU_Status_NO_MEMORY;
  ZU_Router_Set_Message_Header(&buffer->router_header, type, flags, 8,
                               static_cast<uint32_t>(message.size()));
  ZU_Router_Set_Endian(&buffer->router_header);
  buffer->media_address = media_address;
  if (!message.empty())
    std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), message.data(), message.size());
  ZU_Router_Protocol_Type bottom = ZU_Router_Protocol_Get_Bottom_Of_Stack(top);
  const ZU_Status status = local_notice
                               ? qor_internal::router_send_local_notice_up(bottom, buffer)
                               : ZU_Router_Protocol_Send_Up_Stack(bottom, buffer);
  if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return status;
}

// A router header and message bytes as they travel over the linked medium.
inline std::vector<uint8_t> frame_of(uint8_t type, uint8_t flags,
                                     const std::vector<uint8_t> &message) {
  zu_router_message_header_structure header{};
  ZU_Router_Set_Message_Header(&header, type, flags, 8, static_cast<uint32_t>(message.size()));
  ZU_Router_Set_Endian(&header);
  std::vector<uint8_t> frame(sizeof header);
  std::memcpy(frame.data(), &header, sizeof header);
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// The stacks (with their media addresses) to which a local send of the label
// goes.
struct StackAddress {
  ZU_Router_Protocol_Type stack;
  uint32_t media_address;
  bool operator==(const StackAddress &) const = default;
};
inline std::vector<StackAddress> senders_of(ZU_Router_Database_Type database, uint32_t label,
                                            uint32_t domain = 0,
                                            uint32_t query_type = ZU_ROUTER_QUERY_LOCAL_SEND) {
  zu_router_query_key key{};
  key.label = label;
  key.domain = domain;
  std::vector<StackAddress> stacks;
  ZU_Router_Database_Query_Type query = nullptr;
  if (ZU_Router_Database_Query_Open(database, &key, query_type, &query) != ZU_Status_SUCCESS)
    return stacks;
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query)) {
    if (result->kind == ZU_ROUTER_RESULT_PROTOCOL)
      stacks.push_back({reinterpret_cast<ZU_Router_Protocol_Type>(result->destination),
                        result->media_address});
  }
  ZU_Router_Database_Query_Close(query);
  return stacks;
}
inline std::vector<StackAddress> bridges_of(ZU_Router_Database_Type database, uint32_t label,
                                            uint32_t domain = 0) {
  return senders_of(database, label, domain, ZU_ROUTER_QUERY_BRIDGES);
}

// The entries of a captured registration frame (its stream's clear data).
inline std::vector<RegistrationEntry> entries_of(const router_test::CapturedFrame &frame) {
  std::vector<RegistrationEntry> entries;
  if (frame.stream.size() < ZU_MESSAGE_STREAM_HEADER_SIZE) return entries;
  uint32_t data_size = 0;
  std::memcpy(&data_size, frame.stream.data() + 4, 4);
  for (uint32_t i = 0; i + 8 <= data_size && 40 + i + 8 <= frame.stream.size(); i += 8)
    entries.push_back(qor_internal::unpack_registration_entry(frame.stream.data() + 40 + i));
  return entries;
}

inline bool same_entries(const std::vector<RegistrationEntry> &a,
                         const std::vector<RegistrationEntry> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].action != b[i].action || a[i].label != b[i].label || a[i].domain != b[i].domain)
      return false;
  }
  return true;
}

inline std::string describe(const std::vector<RegistrationEntry> &entries) {
  std::string text;
  for (const RegistrationEntry &e : entries)
    text += "{" + std::to_string(e.action) + "," + std::to_string(e.label) + "," +
            std::to_string(e.domain) + "}";
  return text;
}

// Waits until every side named has nothing queued and its worker rests, in
// the order given (a frame handled on one side may send one to the next).
inline void settle(std::initializer_list<std::pair<qor_test::LinkedMedium *, int>> sides) {
  for (const auto &[medium, side] : sides) EXPECT_TRUE(medium->wait_idle(side));
}

using qor_test::logged;

inline std::string pointer_text(const void *pointer) {
  char text[64];
#if QOR_OLDER_EDITION
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
#else
  std::snprintf(text, sizeof text, "%p", pointer);
#endif
  return text;
}

}  // namespace registration_test
