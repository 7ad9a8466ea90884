// The memory-mapped binding at the bottom of a stack under a router: the
// labels it registers, writes and read requests from an endpoint, periodic
// reads up the stack, and the buffers it must drop.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "bindings/memory_mapped/memory_mapped_internal.hpp"
#include "core/time/fake_clock.hpp"
#include "qor/zu_memory_mapped.h"
#include "router/router_fixture.hpp"

namespace {

using router_test::pattern;
using router_test::receive;
using router_test::send;
using router_test::TestEndpoint;
using router_test::TestMessage;
using router_test::TestRouter;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDomain = 4;       // of the registrations
constexpr uint32_t kEntryDomain = 6;  // of the periodic reads
// The transfer size of each entry, and so the shortest payload that a write may carry.
constexpr uint32_t kSize = 8;
// Kept this small so that a test can empty the pool by hand.
constexpr uint32_t kBuffers = 4;

// Builds a router with one stack under it: the router protocol on top, the memory-mapped binding
// below, and one pool for both. Registering the top layer enables the stack and deregistering
// disables it, which is when the binding's labels come and go. Plain arrays stand for the devices.
class MemoryMappedBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first here and is undone last in TearDown, so the layers live entirely under the fake
    // clock and periodic reads wait for a test to advance it.
    time_test::start_fake_system_clock(clock_, handler_);
    // The arguments are the index, the write, read request and reply labels, and the period.
    // Entries 0 and 1 answer to labels, entry 2 has no request label but is read periodically, and
    // entry 3 has neither labels nor a period.
    entries_ = {entry(0, 0x10, 0x11, 0x12, 0), entry(1, 0x20, 0x21, 0x22, 0),
                entry(2, 0, 0, 0x32, 1), entry(3, 0, 0, 0, 0)};
    configuration_ = {static_cast<uint32_t>(entries_.size()), kDomain, entries_.data(), 100,
                      {nullptr, 0, time_test::kNormalPriority, 0}};
    pool_entry_ = {kBuffers, 256};
    pool_configuration_ = {1, &pool_entry_};
    router_configuration_ = {router_, "MMIO_MB", 0, 0};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &router_configuration_,
                                     &status);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
    binding_ = ZU_Router_Protocol_Create(zu_get_media_binding_memory_mapped_io(), &configuration_,
                                         &status);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
    // The layers are linked in both directions and get the same pool, so one allocation count
    // covers the whole stack.
    ASSERT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, binding_, pool_), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Router_Protocol_Bind(binding_, top_, nullptr, pool_), ZU_Status_SUCCESS);
    // Has to follow both binds, because it enables the stack and the binding then needs the router
    // above it to register its labels.
    ASSERT_EQ(ZU_Router_Register_Protocol(router_, top_, 0), ZU_Status_SUCCESS);
    registered_ = true;
  }
  void TearDown() override {
    // A test that deregistered the stack itself has cleared the flag, and so does not do it twice.
    // The flag is also false if SetUp stopped early.
    if (registered_) {
      EXPECT_EQ(ZU_Router_Deregister_Protocol(router_, top_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(top_), ZU_Status_SUCCESS);
    // Checked after the layers are gone and before the pool is: by now each buffer must have been
    // given back, whichever path it took.
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    time_test::stop_fake_system_clock(handler_);
  }

  zu_memory_mapped_entry_structure entry(size_t index, uint32_t write_label,
                                         uint32_t read_request_label, uint32_t reply_label,
                                         uint32_t period) {
    zu_memory_mapped_entry_structure made{};
    made.transfer_function = zu_memory_mapped_transfer_memory_copy;
    made.period = period;
    made.write_label = write_label;
    made.read_request_label = read_request_label;
    made.reply_label = reply_label;
    made.domain = kEntryDomain;
    // Both the read and the write of an entry work on its array in device_, a fixture member whose
    // address does not change during the test.
    made.device = {nullptr, 0, 1, device_[index].data(), 0, 1, kSize};
    return made;
  }
  qor_internal::MemoryMappedBindingCounters counters() {
    qor_internal::MemoryMappedBindingCounters made{};
    EXPECT_TRUE(qor_internal::memory_mapped_binding_counters(binding_, &made));
    return made;
  }
  // Sends through the router as a client would, so a label that nobody has registered is still a
  // successful send that reaches no entry.
  ZU_Status send_down(uint32_t label, const Bytes &data, uint32_t domain = kDomain) {
    TestMessage message(64);
    message.fill(label, domain, data);
    return send(client_, message);
  }
  // Copied into a vector so that it compares directly with a payload.
  Bytes device(size_t index) { return Bytes(device_[index].begin(), device_[index].end()); }


 public:
  // A buffer from the stack's pool holding a labeled message of `payload`
  // for `label`, addressed to `media_address`.
  routerProtocolHeaderStructure *labeled(uint32_t label, uint32_t media_address,
                                         const Bytes &payload) {
    // The stream header takes 40 bytes in front of the payload, so a payload of 8 makes a message
    // of 48. The method is public because the case table's lambdas call it through a reference to
    // the fixture, which protected access would not allow.
    const auto size = static_cast<uint32_t>(40 + payload.size());
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool_, size);
    EXPECT_NE(buffer, nullptr);
    uint8_t *area = ZU_Router_Buffer_Get_Buffer(buffer);
    const auto length = static_cast<uint32_t>(payload.size());
    EXPECT_EQ(ZU_Message_Format_Stream_Header(area, length, length, 0, label, kDomain, 0, 0, 0),
              ZU_Status_SUCCESS);
    if (!payload.empty()) std::memcpy(area + 40, payload.data(), payload.size());
    // The size counts the stream header and the payload but not the 8 bytes of the router header.
    // Some cases overwrite it afterwards to make it lie.
    ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, 8, size);
    // On the way down the media address is the index of the entry meant, and the label then
    // chooses between its write and its read.
    buffer->media_address = media_address;
    return buffer;
  }

 protected:

  time_test::FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  TestRouter router_;
  // Declared after the router it is attached to, so it is destroyed before it.
  TestEndpoint client_{router_, nullptr, kDomain};
  std::array<std::array<uint8_t, kSize>, 4> device_{};
  std::vector<zu_memory_mapped_entry_structure> entries_;
  zu_media_binding_memory_mapped_io_configuration_structure configuration_{};
  zu_router_buffer_pool_entry pool_entry_{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  zu_router_protocol_configuration_structure router_configuration_{};
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type binding_ = nullptr;
  bool registered_ = false;
};

TEST_F(MemoryMappedBinding, LabelsRegisteredAtEnableReachTheirEntryAndLeaveAtDisable) {
  const Bytes payload = pattern(kSize, 0x21);
  ASSERT_EQ(send_down(0x20, payload), ZU_Status_SUCCESS);  // transmit runs on this thread
  EXPECT_EQ(device(1), payload);
  // Label 0x20 belongs to entry 1, so the device of entry 0 must be untouched.
  EXPECT_EQ(device(0), Bytes(kSize, 0));
  EXPECT_EQ(counters().writes, 1u);

  ASSERT_EQ(ZU_Router_Deregister_Protocol(router_, top_), ZU_Status_SUCCESS);
  // Tells TearDown that the stack is already deregistered.
  registered_ = false;
  // The router accepts the message although no one is registered for 0x10 any more, so the proof
  // is in the device and the counter, not in the status.
  ASSERT_EQ(send_down(0x10, pattern(kSize, 0x55)), ZU_Status_SUCCESS);
  EXPECT_EQ(device(0), Bytes(kSize, 0)) << "the label was withdrawn";
  EXPECT_EQ(counters().writes, 1u);
}

TEST_F(MemoryMappedBinding, AReadRequestIsAnsweredUpTheStackInTheRequestsDomain) {
  device_[0] = {1, 3, 5, 7, 9, 11, 13, 15};
  // Registered before the request goes out, since the router would otherwise have nobody to give
  // the reply to.
  ASSERT_EQ(ZU_Endpoint_Register(client_, 0x12, nullptr), ZU_Status_SUCCESS);
  // A read request needs no payload; its label alone asks for the transfer.
  ASSERT_EQ(send_down(0x11, {}), ZU_Status_SUCCESS);
  const auto reply = receive(client_, 30000);
  ASSERT_EQ(reply.status, ZU_Status_SUCCESS);
  EXPECT_EQ(reply.label, 0x12u);
  // The entry itself names domain 6. The reply comes in 4, the domain of the request, so that the
  // asker can receive it.
  EXPECT_EQ(reply.domain, kDomain);
  EXPECT_EQ(reply.data, device(0));
  EXPECT_EQ(counters().replies, 1u);
}

TEST_F(MemoryMappedBinding, PeriodicReadsGoUpAsLabeledMessagesInTheEntrysDomain) {
  device_[2] = {2, 4, 6, 8, 10, 12, 14, 16};
  // A separate endpoint is needed because periodic reads use the entry's domain 6, while client_
  // listens in 4.
  TestEndpoint reader(router_, nullptr, kEntryDomain);
  ASSERT_EQ(ZU_Endpoint_Register(reader, 0x32, nullptr), ZU_Status_SUCCESS);
  // One step is enough for entry 2, whose period is 1. Nothing is read until the clock is moved.
  ASSERT_EQ(clock_.advance_ms(100), ZU_Status_SUCCESS);
  const auto read = receive(reader, 30000);
  ASSERT_EQ(read.status, ZU_Status_SUCCESS);
  EXPECT_EQ(read.label, 0x32u);
  EXPECT_EQ(read.domain, kEntryDomain);
  EXPECT_EQ(read.data, device(2));
}

TEST_F(MemoryMappedBinding, BuffersItCannotServeAreReleasedAndCounted) {
  struct Case {
    const char *name;
    // A function rather than a ready buffer, so that each case obtains its own just before it is
    // sent and the pool is empty again after it.
    routerProtocolHeaderStructure *(*make)(MemoryMappedBinding &);
    uint64_t qor_internal::MemoryMappedBindingCounters::*counter;
  };
  using Counters = qor_internal::MemoryMappedBindingCounters;
  // The table has four entries, so address 4 is the first outside it. Label 0x20 exists but
  // belongs to entry 1, not to the entry addressed. At entry 3 all labels are 0, which means none,
  // so a message with label 0 must not match it.
  const Case cases[] = {
      {"media address of every peer",
       [](MemoryMappedBinding &t) { return t.labeled(0x10, 0xFFFFFFFFu, pattern(kSize, 1)); },
       &Counters::bad_address},
      {"media address one past the table",
       [](MemoryMappedBinding &t) { return t.labeled(0x10, 4, pattern(kSize, 1)); },
       &Counters::bad_address},
      {"payload shorter than the transfer size",
       [](MemoryMappedBinding &t) { return t.labeled(0x10, 0, pattern(kSize - 1, 1)); },
       &Counters::short_writes},
      {"label of neither of the entry's labels",
       [](MemoryMappedBinding &t) { return t.labeled(0x20, 0, pattern(kSize, 1)); },
       &Counters::unmatched},
      {"label 0 at an entry without labels",
       [](MemoryMappedBinding &t) { return t.labeled(0, 3, pattern(kSize, 1)); },
       &Counters::unmatched},
      {"not a labeled message",
       [](MemoryMappedBinding &t) {
         routerProtocolHeaderStructure *buffer = t.labeled(0x10, 0, pattern(kSize, 1));
         // Everything else in the buffer stays a valid write, so the type alone decides.
         buffer->router_header.type = ROUTER_PING;
         return buffer;
       },
       &Counters::not_labeled},
      {"labeled message shorter than a stream header",
       [](MemoryMappedBinding &t) {
         routerProtocolHeaderStructure *buffer = t.labeled(0x10, 0, pattern(kSize, 1));
         // One byte less than the 40 of a stream header, so the label could not be read from it.
         buffer->router_header.size = 39;
         return buffer;
       },
       &Counters::not_labeled},
      {"router header announcing more than the buffer holds",
       [](MemoryMappedBinding &t) {
         routerProtocolHeaderStructure *buffer = t.labeled(0x10, 0, pattern(kSize, 1));
         // The pool's buffers hold 256 bytes, so trusting this size would read past the end.
         buffer->router_header.size = 4096;
         return buffer;
       },
       &Counters::not_labeled},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on through all cases, so each is compared with its value just before.
    const Counters before = counters();
    routerProtocolHeaderStructure *buffer = c.make(*this);
    ASSERT_NE(buffer, nullptr);
    // Success here means that the binding took the buffer over, not that it served it. It must
    // then release the buffer itself, which the allocation count of 0 confirms.
    EXPECT_EQ(ZU_Router_Protocol_Transmit(binding_, buffer), ZU_Status_SUCCESS);
    EXPECT_EQ(counters().*c.counter, before.*c.counter + 1);
    EXPECT_EQ(counters().writes, 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u);
    // A rejected write must not reach any device, not even in part.
    for (size_t i = 0; i < device_.size(); ++i) EXPECT_EQ(device(i), Bytes(kSize, 0));
  }
}

TEST_F(MemoryMappedBinding, AReadRequestWithTheStackPoolExhaustedIsSkippedAtOnce) {
  std::vector<routerProtocolHeaderStructure *> held;
  routerProtocolHeaderStructure *request = labeled(0x11, 0, {});
  // Starts at 1 because the request already holds one of the four buffers. With the other three
  // taken, the reply finds none.
  for (uint32_t i = 1; i < kBuffers; ++i) held.push_back(ZU_Router_Buffer_Obtain(pool_, 16));
  // Returns although no buffer can come free meanwhile: waiting here would block for good, as this
  // same thread holds them.
  EXPECT_EQ(ZU_Router_Protocol_Transmit(binding_, request), ZU_Status_SUCCESS);
  EXPECT_EQ(counters().replies_skipped, 1u);
  for (auto *buffer : held) ZU_Router_Buffer_Release(buffer);
}

TEST_F(MemoryMappedBinding, ADisabledLayerLeavesTheBufferWithTheCaller) {
  ASSERT_EQ(ZU_Router_Deregister_Protocol(router_, top_), ZU_Status_SUCCESS);
  registered_ = false;
  routerProtocolHeaderStructure *buffer = labeled(0x10, 0, pattern(kSize, 1));
  // Calls the binding's own operation directly, so the answer comes from the disabled layer
  // itself.
  const auto &operations = *zu_get_media_binding_memory_mapped_io();
  EXPECT_EQ(operations.transmit(binding_, buffer), ZU_Status_INVALID_STATE);
  // The refused buffer is still out, which leaves it to the caller to release.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 1u);
  ZU_Router_Buffer_Release(buffer);
#if QOR_OLDER_EDITION
  // The binding is the lowest layer, so receiving from below is refused; which status says so
  // depends on the edition.
  EXPECT_EQ(operations.receive(binding_, nullptr), ZU_Status_PORT_ERROR);
#else
  EXPECT_EQ(operations.receive(binding_, nullptr), ZU_Status_WRONG_DIRECTION);
#endif
}

TEST(MemoryMappedBindingAlone, EnableAndDisableNeedARouter) {
  time_test::FakeClock clock;
  ZU_Clock_Handler_Type handler = nullptr;
  time_test::start_fake_system_clock(clock, handler);
  // An empty table with a null pointer is accepted at creation.
  const zu_media_binding_memory_mapped_io_configuration_structure configuration{
      0, 0, nullptr, 100, {nullptr, 0, time_test::kNormalPriority, 0}};
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_media_binding_memory_mapped_io(), &configuration, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  const auto &operations = *zu_get_media_binding_memory_mapped_io();
  // The layer was never bound under a router protocol, so there is no router to register labels
  // with or withdraw them from.
  EXPECT_EQ(operations.enable(layer), ZU_Status_NOT_FOUND);
  EXPECT_EQ(operations.disable(layer), ZU_Status_NOT_FOUND);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  // A missing configuration is refused at creation, with no layer returned and the reason in the
  // status.
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_media_binding_memory_mapped_io(), nullptr, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  time_test::stop_fake_system_clock(handler);
}

}  // namespace
