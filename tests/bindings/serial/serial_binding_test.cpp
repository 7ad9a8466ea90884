// The serial media binding over a pseudo-terminal whose master the test
// holds: frames on the wire both ways, the size limits, refusals of
// initialize, enable and transmit, a hang-up, a disable while the reader is
// blocked, pools that run dry, a full raw ring, a thread that outlives its
// join, concurrent transmits and the log lines. The system clock is a fake
// driver that nobody ticks, so the frame processor runs only when the reader
// wakes it.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/serial/serial_binding.hpp"
#include "bindings/serial/serial_frame.hpp"
#include "core/time/fake_clock.hpp"
#include "protocols/protocol_stack.hpp"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"
#include "support/log_capture.hpp"
#include "support/pty_line.hpp"

namespace {

using namespace std::chrono_literals;
using protocols_test::pattern;
using qor_internal::SerialBindingCounters;
using qor_internal::SerialFrameParser;
using qor_test::PtyPair;
using Bytes = std::vector<uint8_t>;

// The wire form of `payload`, 8 bytes longer than the payload itself: 3 bytes become 11. It comes
// from the library's own builder, so a test that compares against it does not pin the format; the
// tests with literal bytes, such as GoldenFrameGoesOutAsItsBytes, do that.
Bytes frame(const Bytes &payload) {
  Bytes out(payload.size() + qor_internal::kSerialFrameOverhead);
  qor_internal::build_serial_frame(out.data(), payload.data(),
                                   static_cast<uint32_t>(payload.size()));
  return out;
}

// The left side is taken by value, so a chain of pluses extends one vector from step to step and
// leaves named operands as they were.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `count` frames of `size`-byte payloads back to back.
struct Burst {
  std::vector<Bytes> payloads;
  Bytes bytes;
};
// The bytes are meant for a single write, so their total matters against the raw ring: ten frames
// of 20 bytes make 10 * (20 + 8) = 280 bytes.
Burst make_burst(uint8_t count, size_t size) {
  Burst burst;
  for (uint8_t i = 0; i < count; ++i) {
    burst.payloads.push_back(pattern(size, i));
    burst.bytes = burst.bytes + frame(burst.payloads.back());
  }
  return burst;
}

// Polls once a millisecond. The condition is tested before the clock, so it runs at least once and
// one that already holds returns without a sleep. It runs on the calling thread and must not
// block, or the limit means nothing.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Processor time of the whole process, not of the calling thread: a binding thread that spins
// shows up here even while the test itself sleeps.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The layer above the binding: it records every payload handed up and then
// releases it, keeps it (keep), or waits at a gate first (close_gate).
class Top {
 public:
  // Read by `take` under the mutex but written without it, so set it before the stack is enabled,
  // while no binding thread can call `take`.
  bool keep = false;

  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      // The inner block ends the lock before the notify, so that a woken thread does not run
      // straight into a mutex that is still held.
      std::lock_guard lock(mutex_);
      gate_closed_ = false;
    }
    changed_.notify_all();
  }
  // `take` gives up the mutex only inside its wait, so a count above zero seen from here means
  // that a thread has stopped in that wait and not that it is just passing through.
  bool waiting_at_gate() {
    std::lock_guard lock(mutex_);
    return at_gate_ > 0;
  }
  // A copy, because the binding may add further payloads while the test compares.
  std::vector<Bytes> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  // Waits for at least `count` payloads and returns false when the limit passes first. It can
  // return before the caller of `take` has control back, so counters of the binding may lag behind
  // it; tests poll those with `eventually`.
  bool wait_for(size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return payloads_.size() >= count; });
  }
  // Gives the buffers held through `keep` back to the pool. The list is cleared so that a second
  // call does not release them twice.
  void release_kept() {
    std::lock_guard lock(mutex_);
    for (routerProtocolHeaderStructure *buffer : kept_) ZU_Router_Buffer_Release(buffer);
    kept_.clear();
  }

  // Runs on the binding's thread. Returning success means that this layer now owns the buffer, so
  // each one is either released here or put in `kept_` for `release_kept`; anything else would
  // fail the allocation check in the destructor of SerialStack.
  ZU_Status take(routerProtocolHeaderStructure *buffer) {
    std::unique_lock lock(mutex_);
    ++at_gate_;
    // The wait lets go of the mutex, so the test can still look at the payloads, see the thread at
    // the gate and open it.
    changed_.wait(lock, [&] { return !gate_closed_; });
    --at_gate_;
    const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
    // The copy has to come before the release, after which the pool may hand the same memory out
    // again.
    payloads_.emplace_back(data, data + buffer->data_size);
    if (keep) {
      kept_.push_back(buffer);
    } else {
      ZU_Router_Buffer_Release(buffer);
    }
    changed_.notify_all();
    return ZU_Status_SUCCESS;
  }

  // The operations table that makes a Top usable as a protocol layer. The layer's private data is
  // one pointer to the Top, given as the configuration at creation; the Top is not copied and must
  // outlive the layer. Operations that are not set here stay null.
  static const zu_router_protocol_operations_structure *operations() {
    static const zu_router_protocol_operations_structure table = [] {
      zu_router_protocol_operations_structure t{};
      t.size = [](const void *) -> uint32_t { return sizeof(Top *); };
      t.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) -> ZU_Status {
        *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
        return ZU_Status_SUCCESS;
      };
      t.receive = [](ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
        // The private data holds the pointer that initialize stored, hence the double indirection
        // before the call reaches the object.
        return (*static_cast<Top **>(zu_router_protocol_private_data(layer)))->take(buffer);
      };
      return t;
    }();
    return &table;
  }

 private:
  // Guards all the members below as well as the payload list that the test reads.
  std::mutex mutex_;
  // Signals two different events, an opened gate and a recorded payload. Waiters for either may be
  // asleep on it, so notify_all is needed: notify_one could wake the wrong one.
  std::condition_variable changed_;
  bool gate_closed_ = false;
  int at_gate_ = 0;
  std::vector<Bytes> payloads_;
  std::vector<routerProtocolHeaderStructure *> kept_;
};

// A valid record that tests then bend in one or two fields. DEVICE_NAME points into `device`, so
// that string must live as long as the record is in use.
serial_media_binding_configuration_structure record_for(const std::string &device,
                                                        uint32_t mtu = 256) {
  serial_media_binding_configuration_structure record{};
  record.DEVICE_NAME = device.c_str();
  record.BAUD_RATE = 115200;
  record.DATA_BITS = 8;
  record.STOP_BITS = 1;
  record.PARITY = 0;
  record.RECV_PROCESSING_DELAY = 100;
  record.MTU_SIZE = mtu;
  record.RECV_MESSAGE_QUEUE_SIZE = 50;
  // Room for two frames of the largest size, 8 being the bytes a frame adds to its payload: 2 *
  // (256 + 8) = 528 for the default MTU.
  record.RECV_MESSAGE_FIFO_SIZE = 2 * (mtu + 8);
  record.RECV_THREAD = {"RawRecveiverMB", 65536, time_test::kNormalPriority, 0};
  record.FRAME_THREAD = {"FrameProcessingMB", 65536, time_test::kNormalPriority, 0};
  return record;
}

// The top layer over the binding, over one fixed pool.
class SerialStack {
 public:
  // Bins are pairs of count and size. The default has 64 buffers of 300 bytes for the usual MTU of
  // 256 and 8 of 8200 bytes, enough for the largest MTU of 8192. Tests about a dry pool pass a
  // single small bin instead.
  SerialStack(const serial_media_binding_configuration_structure &record,
              std::vector<zu_router_buffer_pool_entry> bins = {{64, 300}, {8, 8200}})
      : pool_(protocols_test::make_fixed_pool(std::move(bins))) {
    ZU_Status status = 99;
    top_ = ZU_Router_Protocol_Create(Top::operations(), &top_state_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    binding_ = ZU_Router_Protocol_Create(zu_get_media_binding_serial(), &record, &status);
    initialize_status_ = status;
    // A refused initialize yields no layer. The top then stays unbound, and the destructor tests
    // the same pointer to skip the steps that need a binding.
    if (binding_ == nullptr) return;
    // Both directions have to be bound: the top sends down through the first link and the binding
    // hands frames up through the second. Both layers share one pool.
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, binding_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(binding_, top_, nullptr, pool_), ZU_Status_SUCCESS);
  }
  ~SerialStack() {
    // Comes first, because a frame processor still waiting in `take` could not end and the disable
    // below would run into its join limit.
    top_state_.open_gate();
    if (binding_ != nullptr) {
      // The status is not checked, since many tests have already disabled the stack themselves.
      ZU_Router_Protocol_Disable_Stack(top_);
      EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Router_Protocol_Delete(binding_), ZU_Status_SUCCESS);
    }
    // Only after the binding is gone, when no thread can add to the kept buffers any more, and
    // before the pool is asked for its allocations.
    top_state_.release_kept();
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    // Checked once both layers are deleted, so a buffer still counted here was lost by somebody on
    // the way. Every test that builds a stack gets this leak check.
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  SerialStack(const SerialStack &) = delete;
  SerialStack &operator=(const SerialStack &) = delete;

  ZU_Status initialize_status() const { return initialize_status_; }
  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }
  ZU_Status disable() { return ZU_Router_Protocol_Disable_Stack(top_); }
  ZU_Router_Protocol_Type binding() const { return binding_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  Top &top() { return top_state_; }

  // Starts from zeros, so a failed lookup is reported by the expectation and does not leave the
  // test with undefined numbers.
  SerialBindingCounters counters() const {
    SerialBindingCounters c{};
    EXPECT_TRUE(qor_internal::serial_binding_counters(binding_, &c));
    return c;
  }
  // A buffer of `data` sent down into the binding: its status.
  ZU_Status transmit(const Bytes &data) {
    // The buffer comes from the pool that the receive side also draws on. NO_MEMORY from here
    // means that the pool had none to give and the binding was never called.
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, static_cast<uint32_t>(data.size()));
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data.data(), data.size());
    const ZU_Status status = ZU_Router_Protocol_Transmit(binding_, buffer);
    // On success the buffer belongs to the binding; on a refusal it is still the caller's, so it
    // is released exactly once either way.
    if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return status;
  }

 private:
  // Declared first, so it exists before the layer that is given its address and is destroyed last.
  Top top_state_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type binding_ = nullptr;
  ZU_Status initialize_status_ = 99;
};

// The base class sets up the fake clock before a test builds its stack. The line is a member of
// the fixture while the stacks are locals of the tests, so each stack is taken down while the line
// still exists. If the line cannot be opened, the fatal failure in SetUp keeps the test body from
// running.
class SerialBinding : public time_test::FakeSystemClockTest {
 protected:
  void SetUp() override {
    FakeSystemClockTest::SetUp();
    ASSERT_TRUE(line_.ok());
  }
  PtyPair line_;
};

TEST_F(SerialBinding, GoldenFrameGoesOutAsItsBytes) {
  SerialStack stack(record_for(line_.slave_path()));
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(stack.transmit({0x01, 0x02, 0x03}), ZU_Status_SUCCESS);
  // Sync pair FB AD, length field 0002, CRC 6131 with its high byte first, the three payload bytes
  // and the footer 04 52. The length field holds the payload size less one, so 3 bytes are sent as
  // 2.
  EXPECT_EQ(line_.read(11, 5s), (Bytes{0xFB, 0xAD, 0x00, 0x02, 0x61, 0x31, 0x01, 0x02, 0x03,
                                       0x04, 0x52}));
  EXPECT_EQ(stack.counters().frames_sent, 1u);
}

TEST_F(SerialBinding, FramesFromTheLineGoUpIntactInOrder) {
  SerialStack stack(record_for(line_.slave_path()));
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  // The sizes include the smallest payload and one of exactly the MTU. The payload FB AD equals
  // the sync pair, so the parser must not take it for the start of a new frame.
  const std::vector<Bytes> payloads = {pattern(1, 1), pattern(256, 2), pattern(17, 3),
                                       {0xFB, 0xAD}, pattern(100, 4)};
  // Noise in front, a sync pair just before a frame, two frames in one
  // write, and a frame split over several writes.
  ASSERT_TRUE(line_.write(Bytes{0x00, 0xFB, 0xFB, 0x11} + frame(payloads[0])));
  // Behind the stray pair, the real sync pair stands where a length belongs: 0xFBAD + 1 = 64430,
  // far above the MTU of 256. The frame survives only if the search resumes inside the rejected
  // bytes and does not skip past them.
  ASSERT_TRUE(line_.write(Bytes{0xFB, 0xAD} + frame(payloads[1]) + frame(payloads[2])));
  const Bytes split = frame(payloads[3]) + frame(payloads[4]);
  // The two frames are 10 and 108 bytes long. Steps of 7 cut inside the first frame and put its
  // end and the start of the second into the same write.
  for (size_t at = 0; at < split.size(); at += 7)
    ASSERT_TRUE(line_.write(Bytes(split.begin() + static_cast<ptrdiff_t>(at),
                                  split.begin() + static_cast<ptrdiff_t>(std::min(at + 7, split.size())))));
  ASSERT_TRUE(stack.top().wait_for(payloads.size()));
  EXPECT_EQ(stack.top().payloads(), payloads);
  // Polled, because the payload is visible in the top layer before the binding has necessarily
  // counted it.
  EXPECT_TRUE(eventually([&] { return stack.counters().frames_delivered == payloads.size(); }));
}

TEST_F(SerialBinding, InitializeChecksItsSizes) {
  struct Case {
    const char *name;
    uint32_t mtu, queue, ring;
    ZU_Status status;
  };
  // The ring must hold one whole frame: with an MTU of 256 that is 264 bytes, so 263 is refused.
  // The row with MTU 8193 has a ring of 8193 + 8, which leaves the MTU as the only thing wrong
  // with it.
  const Case cases[] = {
      {"LargestMtu", 8192, 50, 8200, ZU_Status_SUCCESS},
      {"MtuAboveTheLargest", 8193, 50, 8201, ZU_Status_INVALID_PARAMETER},
      {"MtuZero", 0, 50, 512, ZU_Status_INVALID_PARAMETER},
      {"NoFrameQueue", 256, 0, 512, ZU_Status_INVALID_PARAMETER},
      {"RingOneShortOfAFrame", 256, 50, 263, ZU_Status_INVALID_PARAMETER},
      {"RingOfExactlyAFrame", 256, 50, 264, ZU_Status_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    serial_media_binding_configuration_structure record = record_for(line_.slave_path(), c.mtu);
    record.RECV_MESSAGE_QUEUE_SIZE = c.queue;
    record.RECV_MESSAGE_FIFO_SIZE = c.ring;
    SerialStack stack(record);
    EXPECT_EQ(stack.initialize_status(), c.status);
  }
}

TEST_F(SerialBinding, AFrameOfTheLargestMtuCrossesBothWays) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path(), 8192);
  SerialStack stack(record);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const Bytes payload = pattern(8192, 9);
  ASSERT_EQ(stack.transmit(payload), ZU_Status_SUCCESS);
  EXPECT_EQ(line_.read(8200, 10s), frame(payload));
  ASSERT_TRUE(line_.write(frame(payload)));
  ASSERT_TRUE(stack.top().wait_for(1));
  EXPECT_EQ(stack.top().payloads()[0], payload);
  // 8193 bytes still fit a pool buffer of 8200, so the refusal comes from the binding's size
  // limit; a pool without a buffer would give NO_MEMORY.
  EXPECT_EQ(stack.transmit(pattern(8193, 1)), ZU_Status_TOO_BIG);
}

TEST_F(SerialBinding, TransmitRefusesEmptyAndOversizedBuffers) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  record.DISPLAY_DEBUG_SEND = 1;
  SerialStack stack(record);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  std::string log = qor_test::logged([&] {
    // An empty buffer would go out with the length field 0xFFFF.
    EXPECT_EQ(stack.transmit({}), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(stack.transmit(pattern(257, 1)), ZU_Status_TOO_BIG);
  });
  // The exact comparison also shows that the refusal of the empty buffer logs nothing.
  EXPECT_EQ(log, "Attempting to send 257 bytes while MAX MTU Size is 256 bytes\n");
  EXPECT_TRUE(line_.read(1, 200ms).empty()) << "nothing goes on the line";
  EXPECT_EQ(stack.counters().frames_sent, 0u);
}

TEST_F(SerialBinding, EnableRefusesAPoolWithoutABufferOfTheMtu) {
  // The largest buffer is one byte short of the MTU of 256. Enable is where this shows, as the
  // pool reaches the binding through bind, after initialize.
  SerialStack stack(record_for(line_.slave_path()), {{8, 128}, {8, 255}});
  EXPECT_EQ(stack.enable(), ZU_Status_TOO_BIG);
  EXPECT_FALSE(stack.counters().reader_running);
}

TEST_F(SerialBinding, EnableOfAMissingDeviceFailsWithNothingRunning) {
  const std::string missing = "/dev/qor-no-such-line";
  SerialStack stack(record_for(missing));
  std::string log = qor_test::logged([&] { EXPECT_EQ(stack.enable(), static_cast<ZU_Status>(-1)); });
  EXPECT_EQ(log, "Could not configure comm port parameters\n");
  EXPECT_FALSE(stack.counters().reader_running);
  EXPECT_FALSE(stack.counters().frame_processor_running);
}

TEST_F(SerialBinding, AFailedEnableUndoesEverythingItStarted) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  // A priority outside every edition's scale: the frame processor cannot
  // start, after the reader has.
  record.FRAME_THREAD.priority = 100000;
  SerialStack stack(record);
  std::string log = qor_test::logged([&] { EXPECT_EQ(stack.enable(), ZU_Status_PORT_ERROR); });
  EXPECT_NE(log.find("ZU_Thread_Create_Ext Raw COM Media Binding: Failed"), std::string::npos)
      << log;
  EXPECT_FALSE(stack.counters().reader_running);
  // The port is closed again: the line opens for exclusive use.
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(line_.slave_path().c_str(), 9600, 8, 1, 0, 0, &port),
            port_Status_SUCCESS);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
}

TEST_F(SerialBinding, AHangUpCostsNoProcessorAndOneLogLine) {
  SerialStack stack(record_for(line_.slave_path()));
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  double cpu = 0;
  constexpr auto kWatched = 1500ms;
  const std::string log = qor_test::logged(
      [&] {
        // Closing the master is the hang-up: from here on the reader's reads on the other end
        // fail.
        line_.close_master();
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(kWatched);
        cpu = process_cpu_seconds() - before;
      },
      4);
  // At most a tenth of the watched time, 0.15 s of processor for 1.5 s; a reader retrying without
  // a pause would use far more.
  EXPECT_LT(cpu, 0.1 * std::chrono::duration<double>(kWatched).count());
  EXPECT_EQ(log, "Raw COM Media Binding - ReadFile FAILED!!!!\n");
  // Tried again once a processing period (100 ms), not in a loop.
  const uint64_t failures = stack.counters().read_failures;
  // 1500 ms at one try per 100 ms gives about 15. The wide bounds allow for a loaded machine and
  // still tell a paced retry from a loop.
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 40u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stack.disable(), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms) << "the stop wakes the pause";
}

TEST_F(SerialBinding, DisableWakesABlockedReaderAtOnce) {
  SerialStack stack(record_for(line_.slave_path()));
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return stack.counters().reader_running; }));
  // A blocked read cannot be observed from outside, so this is a guess at the time needed. Should
  // it be too short, the test still passes but covers less.
  std::this_thread::sleep_for(50ms);  // the reader waits in its read
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stack.disable(), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_FALSE(stack.counters().reader_running);
  EXPECT_FALSE(stack.counters().frame_processor_running);
  // Enabled again, it reads again.
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(line_.write(frame(pattern(5, 5))));
  ASSERT_TRUE(stack.top().wait_for(1));
}

// The frame queue holds the pool's only buffers: the queue goes up first and
// every frame finds a buffer, where waiting on the pool would block for ever.
TEST_F(SerialBinding, ADryPoolHandsTheQueueUpBeforeItDropsAFrame) {
  // Three buffers against a frame queue of 50, so the pool is empty long before the queue is full.
  SerialStack stack(record_for(line_.slave_path()), {{3, 256}});
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const Burst burst = make_burst(10, 20);
  ASSERT_TRUE(line_.write(burst.bytes));
  ASSERT_TRUE(stack.top().wait_for(burst.payloads.size()));
  EXPECT_EQ(stack.top().payloads(), burst.payloads);
  EXPECT_EQ(stack.counters().frames_without_buffer, 0u);
}

// A frame queue of 2 and ten frames in one write: each full queue is handed
// up and parsing goes on at once. Nothing else would wake the frame
// processor: the clock never ticks and no more bytes come.
TEST_F(SerialBinding, AFullFrameQueueIsHandedUpAndParsingGoesOn) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  // The pool keeps its default of 64 small buffers, so here the queue is the limit and not the
  // pool.
  record.RECV_MESSAGE_QUEUE_SIZE = 2;
  SerialStack stack(record);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const Burst burst = make_burst(10, 30);
  ASSERT_TRUE(line_.write(burst.bytes));
  ASSERT_TRUE(stack.top().wait_for(burst.payloads.size(), 5s));
  EXPECT_EQ(stack.top().payloads(), burst.payloads);
}

// A sender held up by a full line (nobody reads the far end) when the
// binding stops: its frame went out in part at most, and it learns so (2).
TEST_F(SerialBinding, AFrameCutShortByTheStopIsReportedAsAFailure) {
  SerialStack stack(record_for(line_.slave_path()));
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  std::atomic<ZU_Status> last{ZU_Status_SUCCESS};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (;;) {
      const ZU_Status status = stack.transmit(pattern(250, 1));
      if (status != ZU_Status_SUCCESS) {
        last = status;
        return;
      }
      // Counts only frames that went out whole, which is what makes it comparable with
      // `frames_sent` at the end.
      ++sent;
    }
  });
  // The line's buffers fill up and the sender waits in a write.
  int before = -1;
  // Ends once the count has stood still for 200 ms, taken as the sign that the sender is stuck.
  // Starting at -1 forces at least one round, even if nothing has been sent yet.
  while (before != sent.load()) {
    before = sent.load();
    std::this_thread::sleep_for(200ms);
  }
  // This has to free the sender from its write; otherwise the join below would never return.
  EXPECT_EQ(stack.disable(), ZU_Status_SUCCESS);
  sender.join();
  EXPECT_EQ(last.load(), ZU_Status_PORT_ERROR);
  // The frame that was cut short must not be counted as sent.
  EXPECT_EQ(stack.counters().frames_sent, static_cast<uint64_t>(sent.load()));
}

// Every buffer is held above: frames are dropped and counted, and the
// binding stops at once.
TEST_F(SerialBinding, AnExhaustedPoolDropsAndCountsAndStillStops) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  record.DISPLAY_DEBUG_RECV = 1;
  SerialStack stack(record, {{2, 256}});
  stack.top().keep = true;
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const std::string log = qor_test::logged(
      [&] {
        for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(line_.write(frame(pattern(20, i))));
        // Five frames meet two buffers that the top never gives back, so 5 - 2 = 3 are dropped.
        ASSERT_TRUE(eventually([&] { return stack.counters().frames_without_buffer == 3; }));
      },
      4);
  EXPECT_EQ(stack.top().payloads().size(), 2u);
  size_t lines = 0;
  // The step past each match keeps find from returning the same place for ever.
  for (size_t at = 0; (at = log.find("ZU Router Buffer Obtain FAILED", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 3u) << log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stack.disable(), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

// While the frame processor is held up above, the reader fills the raw ring
// and then waits instead of dropping what it cannot push.
TEST_F(SerialBinding, AFullRawRingLosesNothing) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  record.RECV_MESSAGE_FIFO_SIZE = 264;  // one frame of the MTU
  record.RECV_MESSAGE_QUEUE_SIZE = 1;
  SerialStack stack(record);
  stack.top().close_gate();
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  // 40 * (200 + 8) = 8320 bytes against a ring of 264, so most of the burst has to wait outside
  // the ring.
  const Burst burst = make_burst(40, 200);
  // The write needs a thread of its own: it may not finish until the gate opens, and it is this
  // thread that opens the gate.
  std::thread writer([&] { EXPECT_TRUE(line_.write(burst.bytes, 30s)); });
  ASSERT_TRUE(eventually([&] { return stack.top().waiting_at_gate(); }));
  // By now as many bytes have been read as the ring can hold; the pause after it gives the reader
  // time to run into the full ring.
  ASSERT_TRUE(eventually([&] { return stack.counters().bytes_read >= 264; }));
  std::this_thread::sleep_for(100ms);
  stack.top().open_gate();
  writer.join();
  ASSERT_TRUE(stack.top().wait_for(burst.payloads.size()));
  EXPECT_EQ(stack.top().payloads(), burst.payloads);
  // A byte lost between reader and parser would damage a frame and show up here.
  EXPECT_EQ(stack.counters().frames_rejected, 0u);
}

#if !QOR_OLDER_EDITION
// A frame processor held up above for longer than the join's limit: disable
// returns 14 and the thread keeps what it uses; once it is let go, the next
// disable ends it and the delete frees everything.
TEST_F(SerialBinding, AThreadThatOutlivesItsJoinKeepsWhatItUses) {
  SerialStack stack(record_for(line_.slave_path()));
  stack.top().close_gate();
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(line_.write(frame(pattern(10, 1))));
  // Without this wait the disable could end the thread before it took the frame, and there would
  // be no timeout to see.
  ASSERT_TRUE(eventually([&] { return stack.top().waiting_at_gate(); }));
  EXPECT_EQ(stack.disable(), ZU_Status_TIMEOUT);
  EXPECT_TRUE(stack.counters().frame_processor_running);
  stack.top().open_gate();
  ASSERT_TRUE(stack.top().wait_for(1));
  EXPECT_EQ(stack.disable(), ZU_Status_SUCCESS);
  EXPECT_FALSE(stack.counters().frame_processor_running);
}
#endif

// Two senders at once: every frame on the line is whole and its own.
TEST_F(SerialBinding, TwoSendersNeverShareTheFrameArea) {
  SerialStack stack(record_for(line_.slave_path()), {{64, 300}});
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  constexpr int kEach = 300;
  std::atomic<bool> failed{false};
  auto sender = [&](uint8_t side) {
    for (int i = 0; i < kEach && !failed; ++i) {
      // The two senders use different sizes, 100 and 150 bytes, and put their own number in the
      // first byte, so mixed frames cannot pass for whole ones. The index wraps at 256, in the
      // same way as in the check below.
      Bytes data = pattern(100 + side * 50, static_cast<uint8_t>(i));
      data[0] = side;
      if (stack.transmit(data) != ZU_Status_SUCCESS) failed = true;
    }
  };
  // With 8 bytes added, the frames are 108 and 158 bytes: 300 * 266 = 79800 bytes in all.
  const size_t total = kEach * (108 + 158);
  Bytes line_bytes;
  // Reads while the senders write, because a line that nobody reads fills up and would block them.
  std::thread reader([&] { line_bytes = line_.read(total, 30s); });
  std::thread a(sender, 0), b(sender, 1);
  a.join();
  b.join();
  reader.join();
  ASSERT_FALSE(failed);
  ASSERT_EQ(line_bytes.size(), total);
  // The window holds one frame of the largest payload the parser is told to accept, 300 bytes plus
  // 8.
  Bytes window(300 + 8);
  SerialFrameParser parser;
  parser.start(window.data(), static_cast<uint32_t>(window.size()), 300);
  // The next index expected from each sender. Frames of the two may interleave freely, but each
  // sender's own must arrive in order.
  int next[2] = {0, 0};
  size_t at = 0;
  while (at < line_bytes.size()) {
    uint32_t room = 0;
    uint8_t *space = parser.space(&room);
    const size_t n = std::min<size_t>(room, line_bytes.size() - at);
    std::memcpy(space, line_bytes.data() + at, n);
    parser.commit(static_cast<uint32_t>(n));
    at += n;
    // Takes out every complete frame before asking for space again; an undrained window could
    // offer no room, and the outer loop would stop advancing.
    for (SerialFrameParser::Event e; (e = parser.next()) != SerialFrameParser::Event::kNeedBytes;) {
      ASSERT_EQ(e, SerialFrameParser::Event::kFrame) << "a damaged frame on the line";
      const uint8_t side = parser.payload()[0];
      ASSERT_LT(side, 2);
      Bytes expected = pattern(100 + side * 50, static_cast<uint8_t>(next[side]++));
      expected[0] = side;
      ASSERT_EQ(Bytes(parser.payload(), parser.payload() + parser.payload_length()), expected);
    }
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

TEST_F(SerialBinding, SendLogLines) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  // Each of the two switches adds its own part to the log: the summary with CRC and size, and the
  // dump of the bytes.
  record.DISPLAY_DEBUG_SEND = 1;
  record.DISPLAY_DEBUG_SEND_BUFFER = 1;
  SerialStack stack(record);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const std::string log = qor_test::logged([&] {
    ASSERT_EQ(stack.transmit({0x01, 0x02, 0x03}), ZU_Status_SUCCESS);
  });
  const std::string device = line_.slave_path();
  EXPECT_EQ(log, "-> Raw sending out com: " + device +
                     " - CRC 6131, Inline 6131 - FRAME SIZE 0002 (3)\n"
                     "-> Raw sending out com: " + device + " [3 Bytes]\n"
                     "FBAD 0002 6131\n"
                     "01 02 03 \n"
                     "\n"
                     "04\n"
                     "\n");
}

TEST_F(SerialBinding, ReceiveLogLines) {
  serial_media_binding_configuration_structure record = record_for(line_.slave_path());
  record.DISPLAY_DEBUG_RECV = 1;
  SerialStack stack(record);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const std::string log = qor_test::logged(
      [&] {
        // Three damaged frames in one write: a length field of FFFF, read as 65536; the golden
        // frame with CRC 6132 in place of 6131; and a one-byte payload whose footer ends in 53 in
        // place of 52. Each must be rejected without swallowing the next.
        ASSERT_TRUE(line_.write(Bytes{0xFB, 0xAD, 0xFF, 0xFF} +
                                Bytes{0xFB, 0xAD, 0x00, 0x02, 0x61, 0x32, 0x01, 0x02, 0x03, 0x04,
                                      0x52} +
                                Bytes{0xFB, 0xAD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x53}));
        ASSERT_TRUE(eventually([&] { return stack.counters().frames_rejected == 3; }));
      },
      4);
  EXPECT_EQ(log,
            "Raw COM FP Media Binding - Frame Size (65536) Exceeded MAX MTU Size (256)\n"
            "Raw COM FP Media Binding - Frame Sync [PASS], CRC Calculation [FAIL] (6132, 6131), "
            "Next Header -1, Buffer Index 10\n"
            "Raw COM FP Media Binding - Frame Sync (Footer 2nd Byte) [FAIL], Found char 53, Next "
            "Header -1, Buffer Index 9\n");
  const std::string up = qor_test::logged(
      [&] {
        ASSERT_TRUE(line_.write(frame({0x01, 0x02, 0x03})));
        ASSERT_TRUE(stack.top().wait_for(1));
      },
      8);
  // Only the start of the log is compared, since the fifo count that follows depends on how the
  // bytes happened to arrive. A result of 0 from rfind at position 0 means that the log begins
  // with this text.
  EXPECT_EQ(up.rfind("Raw COM FP Media Binding - Sending Frame Size [3] Up The Stack, Raw Fifo "
                     "Count ",
                     0),
            0u)
      << up;
}

}  // namespace
