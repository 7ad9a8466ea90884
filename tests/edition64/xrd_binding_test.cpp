// The raw-device media binding over the pty test device: frames the device
// sends reach the layer above as labeled messages, messages sent down reach
// the device as frames, and the binding stops, restarts and survives the
// device's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "edition64/raw_device/xrd_binding.hpp"
#include "edition64/xrd_codec_test_support.hpp"
#include "edition64/xrd_definitions.hpp"
#include "protocols/protocol_stack.hpp"
#include "qor/zu_message.h"
#include "qor/zu_mutex.h"
#include "qor/zu_raw_device.h"
#include "support/log_capture.hpp"
#include "support/pty_device.hpp"

namespace {

using namespace xrd_test;
using protocols_test::Captured;
using protocols_test::ModuleStack;
using qor_test::PtyDevice;
using Clock = std::chrono::steady_clock;

// The pty device and the first frame definition must carry the same kind, since the binding opens
// its device by kind. A kind that no device stands behind makes the create fail with a port error.
constexpr uint32_t kKind = 5;
constexpr uint32_t kFixedLabel = 100;
constexpr uint32_t kTextLabel = 200;

// Fixed layout: 7E, a u16 (swapped), four bytes, 0D. Text: "$a,b,c\n" into
// three u16 fields.
void define_frames(DefinitionSet &set, uint32_t kind = kKind) {
  // The length of 8 is the start byte, two bytes of u16, four plain bytes and the end byte: 1 + 2
  // + 4 + 1.
  xrd_frame_definition fixed = fixed_layout(8, {0x7E}, {0x0D});
  fixed.device_kind = kind;
  // The swap concerns receive: 12 34 on the wire becomes 34 12 in the payload. A frame built for
  // transmit keeps the payload's order.
  fixed.byte_swap = 1;
  fixed.copy_fields = 1;
  set.define(fixed);
  // The last two numbers of a field bound it in the frame, the second being one past its end. With
  // 7E at byte 0, the u16 fills bytes 1 and 2 and the four bytes fill 3 to 6, which leaves byte 7
  // for 0D.
  set.entry(kFixedLabel, 3,
            {field(0, XRD_FIELD_U16, 2, 1, 3), field(1, XRD_FIELD_BYTES, 4, 3, 7)});
  xrd_frame_definition text = text_layout(',', {'$'}, {'\n'}, 4);
  text.copy_fields = 1;
  set.define(text);
  // Text fields have no frame position, because the separators decide where they lie. Three u16
  // fields give a payload of 6 bytes however many digits came in.
  set.entry(kTextLabel, 4,
            {field(0, XRD_FIELD_U16, 2), field(1, XRD_FIELD_U16, 2), field(2, XRD_FIELD_U16, 2)});
}

// The record holds the caller's set pointer, so the set must stay alive as long as the record is
// in use.
raw_media_binding_configuration_structure binding_record(xrd_message_definition_set *set,
                                                         uint32_t receive_timeout = 50,
                                                         uint32_t transmit_timeout = 200) {
  raw_media_binding_configuration_structure record{};
  record.PROTOCOL_NAME = "XRD_MB";
  // 128 is the thread's priority, the same value that the enable writes to the log.
  record.RECV_THREAD = {"RawReceiverMB", 0, 128, 0};
  record.RXTIMEOUT = receive_timeout;
  record.TXTIMEOUT = transmit_timeout;
  record.MESSAGE_DEFINITIONS = set;
  return record;
}

// A labeled message as the adaptation layer hands it down: the stream
// header, then the payload; the router header's size is the payload's.
routerProtocolHeaderStructure *message_buffer(ZU_Router_Buffer_Type pool, uint32_t label,
                                              const Bytes &payload) {
  // The header's space comes first and the payload is appended behind it. A payload of 6 bytes
  // thus gives a buffer of the header size plus 6, while the router header says 6.
  Bytes data(ZU_MESSAGE_STREAM_HEADER_SIZE);
  ZU_Message_Format_Stream_Header(data.data(), static_cast<uint32_t>(payload.size()),
                                  static_cast<uint32_t>(payload.size()), 0, label, 0, 0, 0, 0);
  data.insert(data.end(), payload.begin(), payload.end());
  return protocols_test::make_buffer(pool, data, ROUTER_LABELED_MESSAGE,
                                     static_cast<uint32_t>(payload.size()));
}

struct Message {
  uint32_t label;
  uint32_t domain;
  Bytes payload;
  // Comparing label, domain and payload together lets a test check a whole sequence of messages,
  // order included, with one EXPECT_EQ.
  bool operator==(const Message &) const = default;
};

// What the binding handed up: its stream header's label and domain, and the
// payload behind it, whose size the router header gives.
Message message_of(const Captured &frame) {
  Message message{0, 0, {}};
  uint32_t data_size = 0;
  ZU_Message_Peek_Stream(frame.data.data(), 0, static_cast<uint32_t>(frame.data.size()),
                         &message.label, &message.domain, &data_size, nullptr);
  // Two sizes must agree with the stream header: the router header's, which leaves out the stream
  // header, and the buffer's, which includes it. A mismatch is recorded but does not stop the
  // function, so the frame must hold at least a stream header for the copy below.
  EXPECT_EQ(frame.header.size, data_size);
  EXPECT_EQ(frame.data.size(), ZU_MESSAGE_STREAM_HEADER_SIZE + data_size);
  message.payload.assign(frame.data.begin() + ZU_MESSAGE_STREAM_HEADER_SIZE, frame.data.end());
  return message;
}

std::vector<Message> messages_of(const std::vector<Captured> &frames) {
  std::vector<Message> messages;
  for (const Captured &frame : frames) messages.push_back(message_of(frame));
  return messages;
}

qor_internal::XrdBindingCounters counters_of(ZU_Router_Protocol_Type layer) {
  // Zeroed first, so a failed lookup gives a recorded failure and counts of 0 rather than
  // indeterminate values.
  qor_internal::XrdBindingCounters counters{};
  EXPECT_TRUE(qor_internal::xrd_binding_counters(layer, &counters));
  return counters;
}

// Polls for state that the receive thread changes. The condition is tested before the clock, so it
// runs at least once even with a limit of 0, and it may run many times, so it must bear
// repetition.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A binding over the pty device with a top edge above it and buffers of
// exactly the size asked.
class XrdBindingTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // device that did not open.
    ASSERT_TRUE(device_.ok());
    define_frames(definitions_);
  }

  // Not part of SetUp, because a test may have to set the device's read size or faults before the
  // receive thread makes its first read.
  void start(uint32_t receive_timeout = 50, uint32_t read_size = 16,
             std::optional<ZU_Router_Buffer_Type> pool = std::nullopt) {
    // The record is a member because the stack is given its address. It is filled in before the
    // stack is made.
    record_ = binding_record(definitions_.link(read_size), receive_timeout);
    stack_.emplace(zu_get_media_binding_xrd(), &record_,
                   pool ? *pool : protocols_test::make_exact_pool());
  }

  ZU_Router_Protocol_Type binding() { return stack_->layer(); }

  // Members are destroyed in reverse order, so the stack goes first, while the record, the
  // definitions and the device it works with still exist. Moving stack_ up would break that.
  PtyDevice device_{kKind};
  DefinitionSet definitions_;
  raw_media_binding_configuration_structure record_{};
  std::optional<ModuleStack> stack_;
};

// The value goes out high byte first: 0x1201 with the bytes 1 to 4 gives 7E 12 01 01 02 03 04 0D.
Bytes fixed_frame(uint16_t value, const Bytes &four) {
  return joined({{0x7E, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}, four,
                 {0x0D}});
}
// The payload expected for fixed_frame's bytes: start and end byte are gone and the u16 is low
// byte first, so 0x1201 gives 01 12 and then the four bytes unchanged.
Message fixed_message(uint16_t value, const Bytes &four) {
  return {kFixedLabel, 3,
          joined({{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}, four})};
}

// Frames in reads of any split, with junk between them, reach the layer
// above as labeled messages in order.
TEST_F(XrdBindingTest, FramesInRandomSplitsReachTheLayerAboveAsLabeledMessages) {
  device_.set_read_chunk(5);  // reads of at most 5 bytes at a time
  start();
  // The fixed seed gives the same junk and the same splits on each run, so a failure can be
  // repeated.
  std::mt19937 random(26);
  Bytes stream;
  std::vector<Message> expected;
  for (uint16_t i = 0; i < 60; ++i) {
    if (i % 3 == 0) {
      // For i = 3 the line is "$3,7,1003\n". 1003 is 0x03EB, so the expected payload is 03 00 07
      // 00 EB 03.
      const std::string line = "$" + std::to_string(i) + ",7," + std::to_string(1000 + i) + "\n";
      stream.insert(stream.end(), line.begin(), line.end());
      const uint16_t third = static_cast<uint16_t>(1000 + i);
      expected.push_back({kTextLabel, 4,
                          {static_cast<uint8_t>(i), 0, 7, 0, static_cast<uint8_t>(third),
                           static_cast<uint8_t>(third >> 8)}});
    } else {
      // The frame must be ended by its length, not by the first 0D. For i = 1 it is 7E 12 01 01 0D
      // 7E 24 0D, where stopping at byte 4 would lose three bytes and leave a false start behind.
      const Bytes four = {static_cast<uint8_t>(i), 0x0D, 0x7E, 0x24};  // end, start, '$' inside
      const Bytes frame = fixed_frame(static_cast<uint16_t>(0x1200 + i), four);
      stream.insert(stream.end(), frame.begin(), frame.end());
      expected.push_back(fixed_message(static_cast<uint16_t>(0x1200 + i), four));
    }
    // The junk must hold neither 7E nor '$', or it would open a frame of its own. 0A does end a
    // text frame, but here it comes with no start before it.
    if (random() % 4 == 0) stream.insert(stream.end(), {0x55, 0x0A});  // junk
  }
  for (size_t offset = 0; offset < stream.size();) {
    // Pieces are 1 to 23 bytes long and cut to what is left, so one send may carry part of a frame
    // or several frames.
    const size_t piece = std::min<size_t>(1 + random() % 23, stream.size() - offset);
    ASSERT_TRUE(device_.send(Bytes(stream.begin() + offset, stream.begin() + offset + piece)));
    offset += piece;
    if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stack_->above().wait_for(expected.size()));
  EXPECT_EQ(messages_of(stack_->above().frames()), expected);
  // The count is polled rather than read once, because a message can be seen above before the
  // receive thread has counted it.
  EXPECT_TRUE(
      eventually([&] { return counters_of(binding()).messages_sent_up == expected.size(); }));
}

TEST_F(XrdBindingTest, TransmitWritesTheExactFrameAndDropsAnUnknownLabel) {
  start();
  ZU_Router_Buffer_Type pool = stack_->pool();
  // Transmit does not byte-swap: the payload's bytes go out as they are.
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(
                stack_->top(), message_buffer(pool, kFixedLabel, {0x34, 0x12, 1, 2, 3, 4})),
            ZU_Status_SUCCESS);
  EXPECT_EQ(device_.receive(8, 5000), (Bytes{0x7E, 0x34, 0x12, 1, 2, 3, 4, 0x0D}));
  // The text payload is not converted to or from numbers. Its 6 characters just fill the three
  // two-byte fields and go out between '$' and the newline.
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack_->top(),
                                               message_buffer(pool, kTextLabel, text("1,2,3,"))),
            ZU_Status_SUCCESS);
  EXPECT_EQ(device_.receive(8, 5000), text("$1,2,3,\n"));
  // No entry has the label: nothing is written, the buffer is taken.
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack_->top(), message_buffer(pool, 999, {1, 2})),
            ZU_Status_SUCCESS);
  // A payload shorter than its entry's fields builds no frame either.
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack_->top(),
                                               message_buffer(pool, kFixedLabel, {1, 2, 3})),
            ZU_Status_SUCCESS);
  // An empty read shows that neither of the last two messages put even a start byte on the wire.
  EXPECT_EQ(device_.receive_all(50), Bytes{});
  // Success means that the binding has taken the buffer, also where no frame was built, so all
  // four must be back in the pool by now.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  const auto counters = counters_of(binding());
  EXPECT_EQ(counters.frames_written, 2u);
  EXPECT_EQ(counters.unsent_messages, 2u);
}

TEST_F(XrdBindingTest, AFailedWriteIsReportedAndTheCallerKeepsTheBuffer) {
  start();
  ZU_Router_Buffer_Type pool = stack_->pool();
  device_.set_short_writes(true);
  routerProtocolHeaderStructure *buffer = message_buffer(pool, kFixedLabel, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack_->top(), buffer), ZU_Status_PORT_ERROR);
  // After a failed send the buffer still belongs to the caller, which is why the same pointer can
  // be sent again below.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 1u);
  device_.set_short_writes(false);
  // Without this drain the leftover bytes would come before the retry's frame and spoil the
  // comparison.
  device_.receive_all(20);  // the half that was written
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack_->top(), buffer), ZU_Status_SUCCESS);
  EXPECT_EQ(device_.receive(8, 5000), (Bytes{0x7E, 1, 2, 3, 4, 5, 6, 0x0D}));
  // A device that never becomes ready fails a chunked write after the
  // transmit timeout.
  device_.set_write_chunk(3);
  device_.set_write_never_ready(true);
  // A new buffer is needed, since the successful retry gave the earlier one away.
  buffer = message_buffer(pool, kFixedLabel, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack_->top(), buffer), ZU_Status_PORT_ERROR);
  // This send failed too, so the test must release the buffer itself.
  ZU_Router_Buffer_Release(buffer);
  EXPECT_EQ(counters_of(binding()).write_failures, 2u);
}

// However long the receive timeout, the receive thread's every wait ends
// within one pass, so a disable is prompt: with the device silent, with the
// receive mutex held by the application, with the stack's pool exhausted.
TEST_F(XrdBindingTest, DisableEndsWithinAReceiveTimeoutAlsoAnInfiniteOne) {
  for (const uint32_t timeout : {50u, QOR_WAIT_FOREVER}) {
    for (const char *held : {"nothing", "the receive mutex", "every buffer"}) {
      SCOPED_TRACE(testing::Message() << "timeout " << timeout << ", holding " << held);
      // start() relinks the definitions and overwrites the record, so the stack of the previous
      // round must be gone by then.
      stack_.reset();
      // The pool has a single buffer, so taking one is enough to exhaust it.
      ZU_Router_Buffer_Type pool = protocols_test::make_fixed_pool({{1, 64}});
      start(timeout, 16, pool);
      ZU_Status status = 99;
      // The mutex is reached by its name, which is how an application can hold it against the
      // receive thread.
      ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("xrdConfigRxMutex", 0, 0, 0, 0, &status);
      ASSERT_NE(mutex, nullptr);
      routerProtocolHeaderStructure *kept = nullptr;
      if (std::string(held) == "the receive mutex") {
        ASSERT_EQ(ZU_Mutex_Lock(mutex, 0, 0), ZU_Status_SUCCESS);
      }
      if (std::string(held) == "every buffer") kept = ZU_Router_Buffer_Obtain(pool, 64);
      // The frame gives the receive thread something to do, so that it runs into whatever is held
      // instead of merely waiting for input.
      ASSERT_TRUE(device_.send(fixed_frame(1, {1, 2, 3, 4})));
      // A missing buffer shows in a counter, so that case waits until the thread has met it. The
      // other two have no such sign and get a short pause.
      if (kept != nullptr) {
        ASSERT_TRUE(eventually([&] { return counters_of(binding()).no_buffer >= 1; }));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      // What is held stays held until the disable has returned, so the disable cannot succeed
      // merely because the obstacle went away.
      const auto start_of_disable = Clock::now();
      EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack_->top()), ZU_Status_SUCCESS);
      const auto waited = Clock::now() - start_of_disable;
      // The bound leaves ample room over a timeout of 50, yet a thread stuck in an infinite wait
      // would exceed it.
      EXPECT_LT(waited, std::chrono::milliseconds(1500));
      // The thread that locked the mutex unlocks it, and does so before it is deleted.
      if (std::string(held) == "the receive mutex") ZU_Mutex_Unlock(mutex);
      if (kept != nullptr) ZU_Router_Buffer_Release(kept);
      ZU_Mutex_Delete(mutex);
      EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack_->top()), ZU_Status_SUCCESS);
    }
  }
}

// Disable closes the device once; enable opens it again and the frames sent
// meanwhile arrive.
TEST_F(XrdBindingTest, EnableDisableEnable) {
  start();
  EXPECT_EQ(device_.opens(), 1u);
  ASSERT_TRUE(device_.send(fixed_frame(1, {1, 1, 1, 1})));
  ASSERT_TRUE(stack_->above().wait_for(1));
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack_->top()), ZU_Status_SUCCESS);
  EXPECT_FALSE(device_.open_now());
  // Sent while the binding has the device closed. The pty holds the bytes until the reopened
  // binding reads them, so this frame must come out before the third.
  ASSERT_TRUE(device_.send(fixed_frame(2, {2, 2, 2, 2})));
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack_->top()), ZU_Status_SUCCESS);
  EXPECT_TRUE(device_.open_now());
  ASSERT_TRUE(device_.send(fixed_frame(3, {3, 3, 3, 3})));
  // The wait counts from the start of the test, so 3 includes the message that arrived before the
  // disable.
  ASSERT_TRUE(stack_->above().wait_for(3));
  EXPECT_EQ(messages_of(stack_->above().frames()),
            (std::vector<Message>{fixed_message(1, {1, 1, 1, 1}), fixed_message(2, {2, 2, 2, 2}),
                                  fixed_message(3, {3, 3, 3, 3})}));
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack_->top()), ZU_Status_SUCCESS);
  // Disabling a disabled stack also succeeds, and the counts below show that it does not close the
  // device again.
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack_->top()), ZU_Status_SUCCESS);
  stack_.reset();  // deleting a disabled binding closes nothing more
  // One open came from the start and one from the second enable, each matched by one close.
  EXPECT_EQ(device_.opens(), 2u);
  EXPECT_EQ(device_.closes(), 2u);
  EXPECT_EQ(device_.failed_closes(), 0u);
}

// A device whose reads fail is logged once, retried with a growing pause,
// and read again as soon as it works.
TEST_F(XrdBindingTest, FailingReadsAreLoggedOnceAndTheBindingGoesOn) {
  std::string log = qor_test::logged(
      [&] {
        definitions_.link(16);
        record_ = binding_record(definitions_.set(), 50);
        record_.DISPLAY_DEBUG_RECV = 1;
        // Set before the stack exists, so that the very first read already fails.
        device_.fail_reads(0xFFFFFFFFu);
        stack_.emplace(zu_get_media_binding_xrd(), &record_, protocols_test::make_exact_pool());
        // At least six failures must have happened before reads work again. Otherwise the single
        // log line expected below would prove little.
        ASSERT_TRUE(eventually([&] { return counters_of(binding()).read_failures >= 6; }));
        device_.fail_reads(0);
        ASSERT_TRUE(device_.send(fixed_frame(7, {7, 7, 7, 7})));
        // An ASSERT inside the lambda leaves the lambda alone, so the checks after the capture
        // still run when it fails.
        ASSERT_TRUE(stack_->above().wait_for(1));
        EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack_->top()), ZU_Status_SUCCESS);
      },
      8);
  size_t lines = 0;
  // The search resumes one character past the last hit, so an occurrence is counted once.
  for (size_t at = log.find("xrd Media Binding - Read FAILED!!!!\n"); at != std::string::npos;
       at = log.find("xrd Media Binding - Read FAILED!!!!\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(messages_of(stack_->above().frames()),
            (std::vector<Message>{fixed_message(7, {7, 7, 7, 7})}));
}

TEST_F(XrdBindingTest, FramesNoEntryMatchesAreLoggedAndDropped) {
  start();
  std::string log = qor_test::logged(
      [&] {
        // A text frame with two tokens: the entry has three fields.
        ASSERT_TRUE(device_.send(text("$1,2\n")));
        // A good frame follows the bad one. Frames are handled in order, so its arrival shows that
        // the bad one has been dealt with.
        ASSERT_TRUE(device_.send(fixed_frame(9, {9, 9, 9, 9})));
        ASSERT_TRUE(stack_->above().wait_for(1));
      },
      1);
  // The whole log is compared. The enable lines are not in it because start() ran before the
  // capture began.
  EXPECT_EQ(log, "XRD - Raw to QOR failed\n");
  EXPECT_EQ(counters_of(binding()).unmatched_frames, 1u);
}

TEST(XrdBinding, InitializeRefusesSetsItCannotWorkWith) {
  PtyDevice device(kKind);
  ASSERT_TRUE(device.ok());
  DefinitionSet definitions;
  define_frames(definitions);
  xrd_message_definition_set *set = definitions.link(16);
  // A descriptor holds the number of definitions, the read size and the array. Each case spoils
  // one of them and keeps the others usable, so the status can be traced to that one.
  const struct Case {
    const char *what;
    xrd_message_definition_set descriptor;
    ZU_Status status;
  } cases[] = {
      {"no definition array", {2, 16, nullptr}, ZU_Status_NULL_ARGUMENT},
      {"no definitions", {0, 16, set->definitions}, ZU_Status_INVALID_PARAMETER},
      {"a read size of 0", {2, 0, set->definitions}, ZU_Status_INVALID_PARAMETER},
      {"a read size whose ring does not fit", {2, 0x20000000u, set->definitions},
       ZU_Status_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    xrd_message_definition_set descriptor = c.descriptor;
    raw_media_binding_configuration_structure record = binding_record(&descriptor);
    // 99 is none of the expected results, so a create that did not write the status would be
    // noticed.
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_media_binding_xrd(), &record, &status), nullptr);
    EXPECT_EQ(status, c.status);
  }
  ZU_Status status = 99;
  raw_media_binding_configuration_structure no_set = binding_record(nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_media_binding_xrd(), &no_set, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_media_binding_xrd(), nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  // A kind with no driver behind it: its open fails.
  definitions.record(0).device_kind = 9;
  raw_media_binding_configuration_structure placeholder = binding_record(definitions.link(16));
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_media_binding_xrd(), &placeholder, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_PORT_ERROR);
  // None of the refused creates got as far as opening the pty.
  EXPECT_EQ(device.opens(), 0u);
}

TEST(XrdBinding, AFailedEnableLeavesNoThreadToJoin) {
  PtyDevice device(kKind);
  ASSERT_TRUE(device.ok());
  DefinitionSet definitions;
  define_frames(definitions);
  raw_media_binding_configuration_structure record = binding_record(definitions.link(16));
  record.RECV_THREAD.priority = 256;  // no such priority: the thread is not made
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_media_binding_xrd(), &record, &status);
  // The bad priority does not stop the create, because the thread is made at enable.
  ASSERT_NE(layer, nullptr);
  ZU_Router_Buffer_Type pool = protocols_test::make_exact_pool();
  ASSERT_EQ(ZU_Router_Protocol_Bind(layer, nullptr, nullptr, pool), ZU_Status_SUCCESS);
  std::string log = qor_test::logged(
      [&] { EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(layer), ZU_Status_PORT_ERROR); });
  EXPECT_NE(log.find("Enable xrd Media Binding\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ZU_Thread_Create_Ext xrd Media Binding: Failed 00000002 (2)\n"),
            std::string::npos)
      << log;
  const auto start = Clock::now();
  // Called directly on the binding's interface, so its own disable runs even though the enable
  // failed.
  EXPECT_EQ(zu_get_media_binding_xrd()->disable(layer), ZU_Status_SUCCESS);
  // A join on a thread that was never made could hang or run into a timeout. A quick return shows
  // that none was tried.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  // Taken down in reverse: the layer is unbound and deleted before the pool it was bound to.
  EXPECT_EQ(ZU_Router_Protocol_Unbind(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

// Two bindings in one process: each keeps the bytes that wait for the rest
// of their frame apart from the other's.
TEST(XrdBinding, TwoBindingsEachHaveTheirOwnRing) {
  // Different kinds give each binding a device of its own, and each definition set must name the
  // matching one.
  PtyDevice first_device(3), second_device(4);
  ASSERT_TRUE(first_device.ok());
  ASSERT_TRUE(second_device.ok());
  DefinitionSet first_set, second_set;
  define_frames(first_set, 3);
  define_frames(second_set, 4);
  raw_media_binding_configuration_structure first_record = binding_record(first_set.link(16));
  raw_media_binding_configuration_structure second_record = binding_record(second_set.link(16));
  ModuleStack first(zu_get_media_binding_xrd(), &first_record, protocols_test::make_exact_pool());
  ModuleStack second(zu_get_media_binding_xrd(), &second_record,
                     protocols_test::make_exact_pool());
  const Bytes a = fixed_frame(0xA1, {1, 1, 1, 1}), b = fixed_frame(0xB2, {2, 2, 2, 2});
  for (int round = 0; round < 5; ++round) {
    // Each device sends the first half of a frame, then the other half.
    ASSERT_TRUE(first_device.send(Bytes(a.begin(), a.begin() + 3)));
    ASSERT_TRUE(second_device.send(Bytes(b.begin(), b.begin() + 5)));
    // The pause gives both receive threads time to read their first half, so the bytes really wait
    // in the ring.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(first_device.send(Bytes(a.begin() + 3, a.end())));
    ASSERT_TRUE(second_device.send(Bytes(b.begin() + 5, b.end())));
  }
  ASSERT_TRUE(first.above().wait_for(5));
  ASSERT_TRUE(second.above().wait_for(5));
  EXPECT_EQ(messages_of(first.above().frames()),
            std::vector<Message>(5, fixed_message(0xA1, {1, 1, 1, 1})));
  EXPECT_EQ(messages_of(second.above().frames()),
            std::vector<Message>(5, fixed_message(0xB2, {2, 2, 2, 2})));
}

TEST(XrdBinding, LogLinesOfTheLifecycleAndTheDumps) {
  PtyDevice device(kKind);
  ASSERT_TRUE(device.ok());
  DefinitionSet definitions;
  define_frames(definitions);
  raw_media_binding_configuration_structure record = binding_record(definitions.link(16));
  record.DISPLAY_DEBUG_SEND = 1;
  record.DISPLAY_DEBUG_RECV = 1;
  std::string log = qor_test::logged([&] {
    // Made inside the capture so that its destruction is logged as well: the last three expected
    // lines come from there.
    ModuleStack stack(zu_get_media_binding_xrd(), &record, protocols_test::make_exact_pool());
    ASSERT_TRUE(device.send(fixed_frame(0x0102, {5, 6, 7, 8})));
    // Waiting for the received message before sending keeps its dump ahead of the transmit dumps,
    // as the exact comparison needs.
    ASSERT_TRUE(stack.above().wait_for(1));
    EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(
                  stack.top(), message_buffer(stack.pool(), kFixedLabel, {1, 2, 3, 4, 5, 6})),
              ZU_Status_SUCCESS);
    EXPECT_EQ(device.receive(8, 5000).size(), 8u);
  });
  // The received dump shows the payload after the swap, so 01 02 from the wire reads 0201.
  // Transmit dumps twice: first the 6 payload bytes as handed down, then the 8 bytes of the built
  // frame.
  EXPECT_EQ(log,
            "Enable xrd Media Binding\n"
            "QOR Priority = 128 Windows Thread Priority = 0\n"
            "Buff Size 6\t02010506 0708 MSG 100 # 0\n\n"
            "Buff Size 6\t01020304 0506 MSG 100\n\n"
            "Buff Size 8\t7E010203 0405060D  MSG 100\n\n"
            "Disable xrd Media Binding\n"
            "Delete xrd Media Binding\n"
            "Disable xrd Media Binding\n");
}

}  // namespace
