// The device service over one router: writes, read requests and their
// replies, labels that two entries share, short writes, a message the
// service cannot read, periodic reads sent from its endpoint.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "bindings/memory_mapped/memory_mapped_internal.hpp"
#include "core/time/fake_clock.hpp"
#include "memory_mapped_probe.hpp"
#include "qor/zu_memory_mapped.h"
#include "router/router_fixture.hpp"

namespace {

using router_test::eventually;
using router_test::pattern;
using router_test::receive;
using router_test::send;
using router_test::TestEndpoint;
using router_test::TestMessage;
using router_test::TestRouter;
using Bytes = std::vector<uint8_t>;

// Runs the memory mapped service on a test router, with plain eight-byte arrays as the device
// memory. A test fills entries_, starts the service and sends it labelled messages from client_,
// which sits in the domain that the entries send to. The service works asynchronously, so a test
// waits for a counter or a reply before it compares device bytes. A test that shuts the service
// down itself clears service_, because TearDown shuts down whatever that pointer still names.
constexpr uint32_t kServiceDomain = 3;
constexpr uint32_t kEntryDomain = 9;
constexpr uint32_t kSize = 8;

class DeviceService : public ::testing::Test {
 protected:
  void TearDown() override {
    // The service goes first, while the router, the entries and the device arrays still exist:
    // fixture members are destroyed after TearDown. A second shutdown of the same handle would
    // return ZU_Status_INVALID_HANDLE and fail the test here.
    if (service_ != nullptr) {
      EXPECT_EQ(zu_memory_mapped_service_shutdown(service_), ZU_Status_SUCCESS);
    }
    time_test::stop_fake_system_clock(handler_);
  }

  // An entry over device_[index]: eight bytes, read to no local memory.
  zu_memory_mapped_entry_structure entry(size_t index, uint32_t write_label,
                                         uint32_t read_request_label, uint32_t reply_label) {
    zu_memory_mapped_entry_structure made{};
    made.transfer_function = zu_memory_mapped_transfer_byte_memory_copy;
    made.write_label = write_label;
    made.read_request_label = read_request_label;
    made.reply_label = reply_label;
    made.domain = kEntryDomain;
    // The null local address makes a read go out as a message instead of into memory. The device
    // address is a raw pointer into device_, and kSize matches the length of that array, so a full
    // transfer covers it exactly.
    made.device = {nullptr, 0, 1, device_[index].data(), 0, 1, kSize};
    return made;
  }
  // Returns void because the ASSERT macros leave the function with a plain return. With the
  // default of 0 there are no ticks, and the service acts on messages alone.
  void start(uint32_t tick_ms = 0) {
    ASSERT_EQ(zu_memory_mapped_service_start(router_, static_cast<uint32_t>(entries_.size()),
                                             kServiceDomain, entries_.data(), tick_ms, nullptr,
                                             nullptr, &service_, &periodic_),
              ZU_Status_SUCCESS);
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(periodic_, nullptr);
  }
  // Takes a fresh snapshot on each call, so the wait loops can poll it. The service must still be
  // running.
  qor_internal::MemoryMappedServiceCounters counters() {
    qor_internal::MemoryMappedServiceCounters made{};
    EXPECT_TRUE(qor_internal::memory_mapped_service_counters(service_, &made));
    return made;
  }
  // Success says that the message was sent, not that an entry took it: the shutdown test gets
  // success with no service left. Callers therefore wait for a counter or a reply.
  ZU_Status send_to_service(uint32_t label, const Bytes &data) {
    TestMessage message(64);
    message.fill(label, kServiceDomain, data);
    return send(client_, message);
  }
  Bytes device(size_t index) { return Bytes(device_[index].begin(), device_[index].end()); }

  TestRouter router_;
  // Built from router_, so it must stay declared after it. Its domain equals that of the entries,
  // which is how replies and periodic reads reach it.
  TestEndpoint client_{router_, nullptr, kEntryDomain};
  // Starts zeroed, which lets tests show that a device was not written by comparing it with zeros.
  std::array<std::array<uint8_t, kSize>, 3> device_{};
  std::vector<zu_memory_mapped_entry_structure> entries_;
  zu_memory_mapped_service_structure *service_ = nullptr;
  // Handed out by the service start and ended by the service shutdown, so TearDown does not shut
  // it down separately.
  zu_memory_mapped_periodic_read_structure *periodic_ = nullptr;
  time_test::FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
};

TEST_F(DeviceService, AWriteMessageLeavesExactlyItsPayloadInTheDevice) {
  // Two entries with different write labels show that the label picks the device: 0x101 must
  // change device 1 and leave device 0 at zero.
  entries_ = {entry(0, 0x100, 0, 0), entry(1, 0x101, 0, 0)};
  start();
  const Bytes payload = pattern(kSize, 0x40);
  ASSERT_EQ(send_to_service(0x101, payload), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters().writes == 1; }));
  EXPECT_EQ(device(1), payload);
  EXPECT_EQ(device(0), Bytes(kSize, 0));
}

TEST_F(DeviceService, AReadRequestIsAnsweredWithTheReplyLabelEntryDomainAndTransferSize) {
  entries_ = {entry(0, 0, 0x200, 0x201)};
  device_[0] = {1, 2, 3, 4, 5, 6, 7, 8};
  start();
  // The reply label is registered before the request goes out, so the reply finds a receiver
  // however soon it comes.
  ASSERT_EQ(ZU_Endpoint_Register(client_, 0x201, nullptr), ZU_Status_SUCCESS);
  // A read request needs no payload; its label alone selects the entry.
  ASSERT_EQ(send_to_service(0x200, {}), ZU_Status_SUCCESS);
  const auto reply = receive(client_, 30000);
  ASSERT_EQ(reply.status, ZU_Status_SUCCESS);
  EXPECT_EQ(reply.label, 0x201u);
  EXPECT_EQ(reply.domain, kEntryDomain);
  EXPECT_EQ(reply.data, device(0));
}

TEST_F(DeviceService, ALabelOfTwoEntriesServesBothInOrderWithTheReceivedData) {
  const Bytes payload = pattern(kSize, 0x70);
  for (bool write_first : {true, false}) {
    SCOPED_TRACE(write_first ? "write entry first" : "read entry first");
    device_[0] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    device_[1] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    // With write_first the writer is 0 and the reader 1; in the second round they swap. The index
    // picks both the place in entries_ and the device array, so the table order really changes.
    const size_t writer = write_first ? 0 : 1, reader = 1 - writer;
    entries_.assign(2, {});
    entries_[writer] = entry(writer, 0x300, 0, 0);
    entries_[reader] = entry(reader, 0, 0x300, 0x301);
    // Copied before the service starts, so the reply is compared with the reader's own bytes and
    // not with anything the message brought.
    const Bytes read_before = device(reader);
    start();
    ASSERT_EQ(ZU_Endpoint_Register(client_, 0x301, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(send_to_service(0x300, payload), ZU_Status_SUCCESS);
    const auto reply = receive(client_, 30000);
    ASSERT_EQ(reply.status, ZU_Status_SUCCESS);
    EXPECT_EQ(reply.label, 0x301u);
    EXPECT_EQ(reply.data, read_before);
    // The reply alone does not prove that the write is done: with the read entry first, it is sent
    // before the write entry is served.
    ASSERT_TRUE(eventually([&] { return counters().writes == 1; }));
    EXPECT_EQ(device(writer), payload) << "the write got the received data, not a read reply";
    EXPECT_EQ(zu_memory_mapped_service_shutdown(service_), ZU_Status_SUCCESS);
    // The next round starts a new service with its counters back at zero and registers 0x301
    // again, so this round must give up both the service and the label.
    service_ = nullptr;
    ASSERT_EQ(ZU_Endpoint_Deregister(client_, 0x301), ZU_Status_SUCCESS);
  }
}

TEST_F(DeviceService, AShortWriteWritesNothingAndIsCounted) {
  entries_ = {entry(0, 0x400, 0, 0)};
  start();
  // A full write first leaves eight known bytes behind. If the short message were padded from an
  // earlier one, the device would then begin with four nines.
  ASSERT_EQ(send_to_service(0x400, pattern(kSize, 1)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters().writes == 1; }));
  // Four bytes for an entry of eight: short_writes goes up, while writes stays at 1 and the device
  // keeps its old content.
  ASSERT_EQ(send_to_service(0x400, {9, 9, 9, 9}), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters().short_writes == 1; }));
  EXPECT_EQ(device(0), pattern(kSize, 1)) << "no stale bytes of the earlier message";
  EXPECT_EQ(counters().writes, 1u);
}

TEST_F(DeviceService, AMessageTheServiceCannotReadIsDroppedWithoutHoldingItUp) {
  entries_ = {entry(0, 0x500, 0, 0)};
  start();
  // A sealed message arrives from a stack: its payload needs an encryptor
  // the service's message does not have.
  router_test::Capture capture;
  router_test::TestStack stack(router_, capture);
  ASSERT_EQ(stack.register_with(router_), ZU_Status_SUCCESS);
  // Room for a 40-byte stream header and eight bytes of payload, 48 in all; the payload is
  // therefore written at area + 40.
  routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(stack.pool(), 40 + kSize);
  ASSERT_NE(buffer, nullptr);
  uint8_t *area = ZU_Router_Buffer_Get_Buffer(buffer);
  ASSERT_EQ(ZU_Message_Format_Stream_Header(area, kSize, kSize, 0, 0x500, kServiceDomain, 0, 1, 0),
            ZU_Status_SUCCESS);
  std::memset(area + 40, 0x5A, kSize);
  ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, 8, 40 + kSize);
  ASSERT_EQ(ZU_Router_Protocol_Receive(stack.top(), buffer), ZU_Status_SUCCESS);
  // Waits for the sum, so a message counted as a receive error ends the wait at once and the next
  // check tells the two cases apart.
  ASSERT_TRUE(eventually([&] { return counters().dropped + counters().receive_errors == 1; }));
  EXPECT_EQ(counters().dropped, 1u);
  // The service goes on serving.
  ASSERT_EQ(send_to_service(0x500, pattern(kSize, 3)), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return counters().writes == 1; }));
  // The good write uses the same label, so the pattern here also shows that none of the 0x5A bytes
  // stayed in the device.
  EXPECT_EQ(device(0), pattern(kSize, 3));
  // Done here and not left to TearDown, because the stack and its capture are locals of this body
  // and are gone by then.
  EXPECT_EQ(zu_memory_mapped_service_shutdown(service_), ZU_Status_SUCCESS);
  service_ = nullptr;
}

TEST_F(DeviceService, PeriodicReadsWithoutLocalMemoryAreSentFromItsEndpoint) {
  // The clock handler has to be in place before the start, since ticks are taken from it.
  time_test::start_fake_system_clock(clock_, handler_);
  entries_ = {entry(0, 0, 0, 0x600)};
  // With ticks of 100 ms, a period of 2 makes the read due on the second tick, at 200 ms. No
  // enable call is needed for the service's own periodic reads, unlike those of an object started
  // on its own.
  entries_[0].period = 2;
  device_[0] = {8, 7, 6, 5, 4, 3, 2, 1};
  start(100);
  ASSERT_EQ(ZU_Endpoint_Register(client_, 0x600, nullptr), ZU_Status_SUCCESS);
  // Each tick is let through the read thread before the next one comes.
  for (uint64_t tick = 1; tick <= 2; ++tick) {
    ASSERT_EQ(clock_.advance_ms(100), ZU_Status_SUCCESS);
    // The count is absolute: at least one wake after the first tick, two after the second.
    ASSERT_TRUE(memory_mapped_test::wait_cycles(periodic_, tick));
  }
  const auto read = receive(client_, 30000);
  ASSERT_EQ(read.status, ZU_Status_SUCCESS);
  EXPECT_EQ(read.label, 0x600u);
  EXPECT_EQ(read.domain, kEntryDomain);
  EXPECT_EQ(read.data, device(0));
}

TEST_F(DeviceService, ShutdownLeavesADeadHandleAndStartRefusesBadArguments) {
  entries_ = {entry(0, 0x700, 0x701, 0x702)};
  start();
  EXPECT_EQ(zu_memory_mapped_service_shutdown(service_), ZU_Status_SUCCESS);
  EXPECT_EQ(zu_memory_mapped_service_shutdown(service_), ZU_Status_INVALID_HANDLE);
  // The periodic read object ends with the service that made it, so its handle is dead too.
  EXPECT_EQ(zu_memory_mapped_periodic_read_enable(periodic_, 1), ZU_Status_INVALID_HANDLE);
  service_ = nullptr;
  // Its labels are gone: nobody takes a write now.
  EXPECT_EQ(send_to_service(0x700, pattern(kSize, 1)), ZU_Status_SUCCESS);
  EXPECT_EQ(device(0), Bytes(kSize, 0));

  zu_memory_mapped_service_structure *service = nullptr;
  // The null service pointer is what gets refused: the next start also passes null as its last
  // argument, yet fails for another reason.
  EXPECT_EQ(zu_memory_mapped_service_start(router_, 1, kServiceDomain, entries_.data(), 0,
                                           nullptr, nullptr, nullptr, nullptr),
            ZU_Status_NULL_ARGUMENT);
  // Changing the entry is fine here because no service is running over it. The refused start must
  // also leave the caller's pointer null.
  entries_[0].device.device_type = 4;
  EXPECT_EQ(zu_memory_mapped_service_start(router_, 1, kServiceDomain, entries_.data(), 0,
                                           nullptr, nullptr, &service, nullptr),
            ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(service, nullptr);
}

}  // namespace
