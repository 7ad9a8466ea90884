// The pty test device behind a device kind, driven through the device port
// interface as a binding drives it: bytes both ways unchanged, chunking,
// and each of the driver's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qor/dev_port_if.h"
#include "qor/zu_log.h"
#include "support/pty_device.hpp"

namespace {

using qor_test::Bytes;
using qor_test::PtyDevice;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kKind = 7;

// A selected and opened record of the pty kind.
class PtyRecord : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    record_.kind = kKind;
    ASSERT_EQ(dev_port_if_SelectDevice(&record_), ZU_Status_SUCCESS);
    ASSERT_EQ(dev_port_if_Open(record_), ZU_Status_SUCCESS);
    ASSERT_EQ(dev_port_if_Set_Timeout_Read(record_, 2000), ZU_Status_SUCCESS);
    ASSERT_EQ(dev_port_if_Set_Timeout_Write(record_, 200), ZU_Status_SUCCESS);
  }
  void TearDown() override {
    if (device_.open_now()) dev_port_if_Close(record_);
    ZU_Free(record_.operations);
  }

  Bytes read(uint32_t length) {
    Bytes got(length);
    const int32_t n = dev_port_if_Read(record_, got.data(), length);
    got.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return got;
  }

  PtyDevice device_{kKind};
  dev_port_if_device_structure record_{};
};

TEST_F(PtyRecord, BytesPassBothWaysUnchanged) {
  // Every byte value, line ends and control characters included: the
  // terminal is raw.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(device_.send(all));
  Bytes got;
  while (got.size() < all.size()) {
    const Bytes part = read(300);
    ASSERT_FALSE(part.empty());
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(dev_port_if_Write(record_, all.data(), 256), 256);
  EXPECT_EQ(device_.receive(256, 2000), all);
  EXPECT_EQ(device_.receive_all(20), Bytes{});  // nothing echoed back
}

TEST_F(PtyRecord, ReadWaitsItsTimeoutForNothing) {
  ASSERT_EQ(dev_port_if_Set_Timeout_Read(record_, 50), ZU_Status_SUCCESS);
  const auto start = Clock::now();
  EXPECT_EQ(read(16), Bytes{});
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  EXPECT_EQ(device_.read_timeout_ms(), 50u);
}

TEST_F(PtyRecord, ChunkLimitsSplitReadsAndWrites) {
  device_.set_read_chunk(3);
  device_.set_write_chunk(4);
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(device_.send(bytes));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let every byte arrive
  // A chunked read stops at the first chunk that brings nothing.
  ASSERT_EQ(dev_port_if_Set_Timeout_Read(record_, 20), ZU_Status_SUCCESS);
  EXPECT_EQ(read(10), bytes);
  EXPECT_EQ(dev_port_if_Write(record_, bytes.data(), 10), 10);
  EXPECT_EQ(device_.receive(10, 2000), bytes);
}

TEST_F(PtyRecord, ShortWritesFailTheWrite) {
  device_.set_short_writes(true);
  const Bytes bytes = {1, 2, 3, 4};
  EXPECT_EQ(dev_port_if_Write(record_, bytes.data(), 4), -1);
  device_.set_short_writes(false);
  EXPECT_EQ(dev_port_if_Write(record_, bytes.data(), 4), 4);
}

TEST_F(PtyRecord, FailedReadsReturnMinusOne) {
  device_.fail_reads(2);
  ASSERT_TRUE(device_.send({5}));
  Bytes buffer(4);
  EXPECT_EQ(dev_port_if_Read(record_, buffer.data(), 4), -1);
  EXPECT_EQ(dev_port_if_Read(record_, buffer.data(), 4), -1);
  EXPECT_EQ(read(4), Bytes{5});
}

TEST_F(PtyRecord, AWriteStateNeverReadyFailsChunkedWritesAfterTheWriteTimeout) {
  device_.set_write_chunk(2);
  device_.set_write_never_ready(true);
  const Bytes bytes = {1, 2, 3, 4};
  const auto start = Clock::now();
  EXPECT_EQ(dev_port_if_Write(record_, bytes.data(), 4), -1);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// Close wakes a read that would wait without limit and closes the terminal
// only once the read has left it.
TEST_F(PtyRecord, CloseEndsAReadWaitingWithoutLimit) {
  ASSERT_EQ(dev_port_if_Set_Timeout_Read(record_, QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
  std::thread reader([&] {
    Bytes buffer(8);
    EXPECT_EQ(dev_port_if_Read(record_, buffer.data(), 8), -1);
  });
  while (device_.reads() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(dev_port_if_Close(record_), ZU_Status_SUCCESS);
  reader.join();
  EXPECT_FALSE(device_.open_now());
  EXPECT_EQ(dev_port_if_Close(record_), ZU_Status_INVALID_STATE);  // once only
  EXPECT_EQ(device_.failed_closes(), 1u);
  Bytes buffer(8);
  EXPECT_EQ(dev_port_if_Read(record_, buffer.data(), 8), -1);
  // It opens again, and what the device sent meanwhile is there.
  ASSERT_TRUE(device_.send({9, 8}));
  ASSERT_EQ(dev_port_if_Open(record_), ZU_Status_SUCCESS);
  ASSERT_EQ(dev_port_if_Set_Timeout_Read(record_, 2000), ZU_Status_SUCCESS);
  EXPECT_EQ(read(8), (Bytes{9, 8}));
  EXPECT_EQ(device_.opens(), 2u);
  EXPECT_EQ(device_.closes(), 1u);
}

TEST(PtyDevice, FailedOpensAndThePlaceholderAfterwards) {
  dev_port_if_device_structure record{};
  record.kind = kKind;
  {
    PtyDevice device(kKind);
    ASSERT_TRUE(device.ok());
    device.fail_opens(true);
    ASSERT_EQ(dev_port_if_SelectDevice(&record), ZU_Status_SUCCESS);
    EXPECT_EQ(dev_port_if_Open(record), ZU_Status_PORT_ERROR);
    ZU_Free(record.operations);
  }
  ASSERT_EQ(dev_port_if_SelectDevice(&record), ZU_Status_SUCCESS);
  EXPECT_EQ(dev_port_if_Open(record), ZU_Status_PORT_ERROR);  // the placeholder again
  EXPECT_EQ(dev_port_if_Close(record), ZU_Status_WRONG_DIRECTION);
  ZU_Free(record.operations);
}

}  // namespace
