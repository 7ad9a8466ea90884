// The device port interface: the placeholder kinds as a table, and drivers
// put into a selected record's table to exercise the chunked reads and
// writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bindings/device_port/device_port_internal.hpp"
#include "qor/dev_port_if.h"
#include "qor/zu_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A selected record whose table is freed with it.
class Device {
 public:
  // A successful select attaches a newly allocated table to the record, which this object then
  // owns. A refused kind leaves the table pointer null, so tests check status() before they use
  // table().
  explicit Device(uint32_t kind) {
    record_.kind = kind;
    status_ = dev_port_if_SelectDevice(&record_);
  }
  ~Device() { ZU_Free(record_.operations); }
  // A copy would hold the same table pointer, and both destructors would free it.
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;
  ZU_Status status() const { return status_; }
  dev_port_if_device_structure &record() { return record_; }
  dev_port_if_operations_structure &table() { return *record_.operations; }

 private:
  dev_port_if_device_structure record_{};
  // Not a success value, so a status that was never written cannot pass the check.
  ZU_Status status_ = 99;
};

bool all_zero(const dev_port_if_state_structure &state) {
  for (uint32_t word : state.words)
    if (word != 0) return false;
  return true;
}

TEST(DevicePort, SelectAttachesATableForKindsUpToSixteen) {
  dev_port_if_device_structure record{};
  // The kinds run from 0 to 16, so 17 is the first one refused.
  record.kind = 17;
  EXPECT_EQ(dev_port_if_SelectDevice(&record), ZU_Status_INVALID_DEVICE);
  EXPECT_EQ(record.operations, nullptr);
  EXPECT_EQ(dev_port_if_SelectDevice(nullptr), ZU_Status_NULL_ARGUMENT);
  Device first(16), second(16);
  ASSERT_EQ(first.status(), ZU_Status_SUCCESS);
  ASSERT_EQ(second.status(), ZU_Status_SUCCESS);
  // With a table of its own, a record can have slots replaced without changing other records of
  // the same kind. The driver tests below depend on that.
  EXPECT_NE(first.record().operations, second.record().operations) << "one table per record";
}

TEST(DevicePort, PlaceholderKindsAnswerAsTheTableSays) {
  for (uint32_t kind = 0; kind < DEV_PORT_IF_DEVICE_KINDS; ++kind) {
    SCOPED_TRACE(kind);
    Device device(kind);
    ASSERT_EQ(device.status(), ZU_Status_SUCCESS);
    dev_port_if_device_structure &record = device.record();
    EXPECT_EQ(dev_port_if_Open(record), ZU_Status_PORT_ERROR);
    EXPECT_EQ(dev_port_if_Close(record), ZU_Status_WRONG_DIRECTION);
    EXPECT_EQ(dev_port_if_Set_Timeout_Read(record, 10), ZU_Status_WRONG_DIRECTION);
    EXPECT_EQ(dev_port_if_Set_Timeout_Write(record, 10), ZU_Status_WRONG_DIRECTION);
    // Kind 11 alone has a small limit. The lengths 10 and 100 lie on either side of 55, so for
    // this kind the loop covers both a transfer that fits in one chunk and one that has to be
    // split.
    const uint32_t chunk = kind == 11 ? 55u : 0xFFFFFFFFu;
    EXPECT_EQ(device.table().maximum_read_chunk(record.handle), chunk);
    EXPECT_EQ(device.table().maximum_write_chunk(record.handle), chunk);
    // Reads and writes of any length move nothing and fail.
    for (uint32_t length : {10u, 100u}) {
      Bytes buffer(length, 0xC3);
      EXPECT_EQ(dev_port_if_Read(record, buffer.data(), length), -1);
      EXPECT_EQ(buffer, Bytes(length, 0xC3)) << "nothing was read into the buffer";
      EXPECT_EQ(dev_port_if_Write(record, buffer.data(), length), -1);
    }
    dev_port_if_state_structure state, readiness;
    // Filled with ones first, so the zeros checked below must have been written by the call.
    std::memset(&state, 0xFF, sizeof state);
    std::memset(&readiness, 0xFF, sizeof readiness);
    dev_port_if_GetState(record, &state, &readiness);
    EXPECT_TRUE(all_zero(state));
    EXPECT_TRUE(all_zero(readiness));
    // Both outputs may be null; there is no result to check, the call just has to return.
    dev_port_if_GetState(record, nullptr, nullptr);
  }
}

TEST(DevicePort, ARecordWithoutATableIsRefused) {
  const dev_port_if_device_structure record{};
  uint8_t byte = 0;
  EXPECT_EQ(dev_port_if_Open(record), ZU_Status_INVALID_DEVICE);
  EXPECT_EQ(dev_port_if_Close(record), ZU_Status_INVALID_DEVICE);
  EXPECT_EQ(dev_port_if_Set_Timeout_Write(record, 1), ZU_Status_INVALID_DEVICE);
  EXPECT_EQ(dev_port_if_Read(record, &byte, 1), -1);
  EXPECT_EQ(dev_port_if_Write(record, &byte, 1), -1);
  dev_port_if_state_structure state;
  std::memset(&state, 0xFF, sizeof state);
  // Even without a table to ask, the state is zeroed rather than left as it was.
  dev_port_if_GetState(record, &state, nullptr);
  EXPECT_TRUE(all_zero(state));
}

// One driver whose behaviour each test sets; its slots go into a selected
// record's table.
struct Driver {
  uint32_t read_chunk = 4;
  uint32_t write_chunk = 4;
  std::vector<int32_t> read_results;  // per call; past the end: the amount asked
  // Lengths asked of read(), in call order. Its size is also the index into read_results, so a
  // test that sets new results has to clear this too.
  std::vector<uint32_t> read_asks;
  std::vector<uint32_t> write_sizes;
  int32_t write_result = -2;  // -2: the amount asked
  uint32_t ready_after = 0;   // readiness asks before the device is ready
  uint32_t readiness_asks = 0;
  bool never_ready = false;
  // Bytes are numbered across calls, so a buffer shows both the order of the chunks and where each
  // one landed.
  uint8_t next_byte = 1;

  // The table's slots are plain functions that receive a handle but no driver, so they find their
  // object here. One driver is current at a time, the last one installed, and it must live as long
  // as its table is called.
  static Driver *&current() {
    static Driver *driver = nullptr;
    return driver;
  }
  static int32_t open() { return 5; }
  // Succeeds only for the 5 that open() returned, so a successful dev_port_if_Open proves that the
  // handle was passed on.
  static ZU_Status post_open(int32_t handle) { return handle == 5 ? 0 : 99; }
  static int32_t read(int32_t, void *buffer, uint32_t length) {
    Driver &d = *current();
    // Taken before the push, so the first call uses result 0.
    const size_t call = d.read_asks.size();
    d.read_asks.push_back(length);
    const int32_t result = call < d.read_results.size() ? d.read_results[call]
                                                        : static_cast<int32_t>(length);
    // The driver fills only what it claims, and never more than asked.
    const uint32_t fill = result > 0 ? std::min(static_cast<uint32_t>(result), length) : 0;
    for (uint32_t i = 0; i < fill; ++i) static_cast<uint8_t *>(buffer)[i] = d.next_byte++;
    // The result goes back unlimited, even when it is above `length`, so that a test can check how
    // the caller treats an impossible count.
    return result;
  }
  static int32_t write(int32_t, const void *, uint32_t length) {
    Driver &d = *current();
    d.write_sizes.push_back(length);
    return d.write_result == -2 ? static_cast<int32_t>(length) : d.write_result;
  }
  static uint32_t maximum_read(int32_t) { return current()->read_chunk; }
  static uint32_t maximum_write(int32_t) { return current()->write_chunk; }
  static dev_port_if_state_structure readiness(int32_t) {
    Driver &d = *current();
    dev_port_if_state_structure state{};
    // The counter goes up after the comparison: with ready_after at 3, the counts 0, 1 and 2
    // answer not ready and the fourth ask answers ready. With never_ready set, the counter is not
    // touched.
    state.words[0] = !d.never_ready && d.readiness_asks++ >= d.ready_after ? 1 : 0;
    return state;
  }
  // Slots not named here keep the placeholder's functions, among them those for closing and for
  // the timeouts.
  void install(dev_port_if_operations_structure &table) {
    current() = this;
    table.open = open;
    table.post_open = post_open;
    table.read = read;
    table.write = write;
    table.maximum_read_chunk = maximum_read;
    table.maximum_write_chunk = maximum_write;
    table.write_readiness_state = readiness;
  }
};

class DevicePortDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(device_.status(), ZU_Status_SUCCESS);
    driver_.install(device_.table());
  }
  // Any valid kind would do, since the driver replaces the slots these tests use.
  Device device_{3};
  Driver driver_;
};

TEST_F(DevicePortDriver, OpenPassesTheNewHandleToTheSetUp) {
  EXPECT_EQ(dev_port_if_Open(device_.record()), ZU_Status_SUCCESS);
  EXPECT_EQ(device_.record().handle, 0) << "the record is passed by value";
}

TEST_F(DevicePortDriver, AReadOfTenInChunksOfFourStopsAtTheCallersLength) {
  Bytes buffer(16, 0xEE);
  EXPECT_EQ(dev_port_if_Read(device_.record(), buffer.data(), 10), 10);
  // Each ask is the smaller of the chunk limit and what is left: 10 leaves 6, then 2, so the last
  // ask is 2. The 0xEE bytes after the tenth show that nothing went past the caller's length.
  EXPECT_EQ(driver_.read_asks, (std::vector<uint32_t>{4, 4, 2}));
  EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(DevicePortDriver, ChunkedReadsStopAtNothingOrAFailure) {
  struct Case {
    const char *name;
    std::vector<int32_t> results;
    int32_t expected;
    std::vector<uint32_t> asks;
  };
  // In the first row, 10 bytes are wanted: 4 arrive, 3 of the next 4 arrive, and the 3 still
  // missing are asked for. The 0 then ends the read with 7. A failure gives -1 only when no
  // earlier chunk brought data; otherwise the sum so far is returned.
  const Case cases[] = {
      {"a short chunk is kept and the read goes on", {4, 3, 0}, 7, {4, 4, 3}},
      {"a chunk of nothing ends the read", {4, 0}, 4, {4, 4}},
      {"a failed chunk after data gives the data so far", {4, -1}, 4, {4, 4}},
      {"a failed first chunk gives -1", {-1}, -1, {4}},
      {"a chunk larger than asked is a failure", {4, 9}, 4, {4, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    driver_.read_results = c.results;
    // Restarts the index into the results, so each case begins with its first entry.
    driver_.read_asks.clear();
    Bytes buffer(10, 0);
    EXPECT_EQ(dev_port_if_Read(device_.record(), buffer.data(), 10), c.expected);
    EXPECT_EQ(driver_.read_asks, c.asks);
  }
}

TEST_F(DevicePortDriver, ADirectReadOrWriteNeverReportsMoreThanAsked) {
  // A limit of 64 is above the 10 asked, so each transfer is a single driver call.
  driver_.read_chunk = driver_.write_chunk = 64;
  uint8_t buffer[10] = {};
  driver_.read_results = {11};
  EXPECT_EQ(dev_port_if_Read(device_.record(), buffer, 10), -1);
  driver_.read_results = {-7};
  driver_.read_asks.clear();
  EXPECT_EQ(dev_port_if_Read(device_.record(), buffer, 10), -1);
  // A short read is a valid answer and is passed through, unlike the claims of 11 and -7.
  driver_.read_results = {6};
  driver_.read_asks.clear();
  EXPECT_EQ(dev_port_if_Read(device_.record(), buffer, 10), 6);
  // Writes are stricter than reads: 9 of 10 is a failure here, as are too many and a negative
  // count.
  for (int32_t result : {11, 9, -3}) {
    driver_.write_result = result;
    EXPECT_EQ(dev_port_if_Write(device_.record(), buffer, 10), -1) << result;
  }
  driver_.write_result = -2;
  EXPECT_EQ(dev_port_if_Write(device_.record(), buffer, 10), 10);
}

TEST_F(DevicePortDriver, AChunkedWriteWaitsForReadinessBeforeEachChunk) {
  driver_.ready_after = 3;
  Bytes data(10, 1);
  EXPECT_EQ(dev_port_if_Write(device_.record(), data.data(), 10), 10);
  EXPECT_EQ(driver_.write_sizes, (std::vector<uint32_t>{4, 4, 2}));
  // The first chunk takes four asks, three not ready and one ready; the other two chunks take one
  // each, which makes 6.
  EXPECT_EQ(driver_.readiness_asks, 6u);
  driver_.write_sizes.clear();
  // The driver now accepts 3 of the 4 bytes offered. Readiness comes at once this time, as the
  // counter is already past ready_after.
  driver_.write_result = 3;
  EXPECT_EQ(dev_port_if_Write(device_.record(), data.data(), 10), -1);
  EXPECT_EQ(driver_.write_sizes, (std::vector<uint32_t>{4})) << "a short chunk ends the write";
}

TEST_F(DevicePortDriver, AReadinessThatNeverComesEndsTheWriteAfterTheWriteTimeout) {
  driver_.never_ready = true;
  Bytes data(10, 1);
  // The status is the placeholder's answer, because install() leaves that slot alone. The timeout
  // of 30 still counts for the write below.
  EXPECT_EQ(dev_port_if_Set_Timeout_Write(device_.record(), 30), ZU_Status_WRONG_DIRECTION);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dev_port_if_Write(device_.record(), data.data(), 10), -1);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the write kept waiting for the timeout. The upper bound is loose,
  // so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(driver_.write_sizes.empty());
}

// A chunk of 0 would never reduce the length left, so the transfer has to be refused before the
// driver is called, as the empty records show.
TEST_F(DevicePortDriver, AMaximumChunkOfZeroFailsAtOnce) {
  driver_.read_chunk = driver_.write_chunk = 0;
  Bytes data(10, 1);
  EXPECT_EQ(dev_port_if_Write(device_.record(), data.data(), 10), -1);
  EXPECT_EQ(dev_port_if_Read(device_.record(), data.data(), 10), -1);
  EXPECT_TRUE(driver_.write_sizes.empty());
  EXPECT_TRUE(driver_.read_asks.empty());
}

TEST_F(DevicePortDriver, LengthsBeyondASignedResultAndNullBuffersAreRefused) {
  driver_.read_chunk = driver_.write_chunk = 0xFFFFFFFFu;
  uint8_t byte = 0;
  // 0x80000000 is one more than the largest int32_t, so such a count could not be returned. The
  // chunk limit is at its maximum, so the refusal comes from the length itself.
  EXPECT_EQ(dev_port_if_Read(device_.record(), &byte, 0x80000000u), -1);
  EXPECT_EQ(dev_port_if_Write(device_.record(), &byte, 0x80000000u), -1);
  EXPECT_EQ(dev_port_if_Read(device_.record(), nullptr, 1), -1);
  EXPECT_EQ(dev_port_if_Write(device_.record(), nullptr, 1), -1);
  EXPECT_TRUE(driver_.read_asks.empty());
}

TEST(DevicePortSeam, AKindsOperationsCanBeReplacedForLaterSelections) {
  Driver driver;
  // Starts from a copy of the kind's own table, so the slots the driver does not fill still hold
  // valid functions.
  dev_port_if_operations_structure table = *qor_internal::device_kind_operations(7);
  driver.install(table);
  ASSERT_TRUE(qor_internal::set_device_kind_operations(7, &table));
  EXPECT_FALSE(qor_internal::set_device_kind_operations(17, &table));
  {
    // Selected after the replacement, so its record gets the driver's slots and the open succeeds.
    Device device(7);
    EXPECT_EQ(dev_port_if_Open(device.record()), ZU_Status_SUCCESS);
  }
  // Null brings back the kind's own operations, shown by the PORT_ERROR below. The replacement
  // applies to the kind and not to one record, so leaving it in place would change later tests in
  // the same process.
  ASSERT_TRUE(qor_internal::set_device_kind_operations(7, nullptr));
  Device device(7);
  EXPECT_EQ(dev_port_if_Open(device.record()), ZU_Status_PORT_ERROR);
}

}  // namespace
