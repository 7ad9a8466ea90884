// Slot ring and record ring: placement, overwrite of the oldest slot, the
// walk cursor, refusals, and record wrap-around checked against a model with
// every byte of the data compared.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/containers/buffers/record_ring.hpp"
#include "core/containers/buffers/ring_buffer.hpp"

namespace {

using namespace qor_internal;

// ---- slot ring ------------------------------------------------------------

// Caller memory for a ring, aligned for its header.
struct alignas(ring_buffer) Block {
  uint8_t bytes[kRingHeaderSize + 256];
};

uint32_t slot_value(const void *slot) {
  uint32_t value;
  std::memcpy(&value, slot, sizeof value);
  return value;
}

std::vector<uint32_t> walk(ring_buffer *ring) {
  std::vector<uint32_t> seen;
  uint32_t cursor = kRingCursorStart;
  do {
    void *slot = ring_buffer_Next(ring, &cursor);
    if (slot == nullptr) break;
    seen.push_back(slot_value(slot));
  } while (cursor != kRingCursorStart && seen.size() < 100);
  return seen;
}

class SlotRing : public testing::TestWithParam<bool> {
 protected:
  // A ring of four 4-byte slots, in caller memory or on the heap.
  ring_buffer *make() {
    if (GetParam()) return ring_buffer_Create(4, kRingHeaderSize + 16 + 3, &block_);
    return ring_buffer_Create(4, 19, nullptr);
  }
  Block block_{};
};

TEST_P(SlotRing, HoldsTheLastSlotsOldestFirst) {
  ring_buffer *ring = make();
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->slot_count, 4u);
  EXPECT_EQ(ring_buffer_Free_Count(ring), 4u);
  for (uint32_t value = 1; value <= 6; ++value) ASSERT_EQ(ring_buffer_Put(ring, &value), 0);
  EXPECT_EQ(ring_buffer_Used_Count(ring), 4u);
  EXPECT_EQ(ring_buffer_Free_Count(ring), 0u);
  EXPECT_EQ(ring_buffer_Is_Full(ring), 1u);
  EXPECT_EQ(walk(ring), (std::vector<uint32_t>{3, 4, 5, 6}));

  void *oldest = ring_buffer_Take(ring);
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(slot_value(oldest), 3u);  // readable until the next put
  EXPECT_EQ(ring_buffer_Is_Full(ring), 0u);
  EXPECT_EQ(walk(ring), (std::vector<uint32_t>{4, 5, 6}));
  uint32_t seven = 7;
  ASSERT_EQ(ring_buffer_Put(ring, &seven), 0);
  EXPECT_EQ(walk(ring), (std::vector<uint32_t>{4, 5, 6, 7}));
  for (uint32_t expected : {4u, 5u, 6u, 7u}) EXPECT_EQ(slot_value(ring_buffer_Take(ring)), expected);
  EXPECT_EQ(ring_buffer_Take(ring), nullptr);
  EXPECT_EQ(walk(ring), std::vector<uint32_t>{});
  EXPECT_EQ(ring_buffer_Destroy(ring), 0);
}

TEST_P(SlotRing, CursorWalksOnceAndRefusesStaleSlots) {
  ring_buffer *ring = make();
  ASSERT_NE(ring, nullptr);
  for (uint32_t value : {10u, 20u}) ASSERT_EQ(ring_buffer_Put(ring, &value), 0);
  uint32_t cursor = kRingCursorStart;
  EXPECT_EQ(slot_value(ring_buffer_Next(ring, &cursor)), 10u);
  EXPECT_NE(cursor, kRingCursorStart);
  EXPECT_EQ(slot_value(ring_buffer_Next(ring, &cursor)), 20u);
  EXPECT_EQ(cursor, kRingCursorStart);
  cursor = 3;  // a slot that holds nothing
  EXPECT_EQ(ring_buffer_Next(ring, &cursor), nullptr);
  cursor = 4;  // beyond the slots
  EXPECT_EQ(ring_buffer_Next(ring, &cursor), nullptr);
  EXPECT_EQ(ring_buffer_Next(ring, nullptr), nullptr);
  EXPECT_EQ(ring_buffer_Reset(ring), 0);
  EXPECT_EQ(ring_buffer_Used_Count(ring), 0u);
  EXPECT_EQ(ring_buffer_Free_Count(ring), 4u);
  cursor = kRingCursorStart;
  EXPECT_EQ(ring_buffer_Next(ring, &cursor), nullptr);
  EXPECT_EQ(ring_buffer_Destroy(ring), 0);
}

TEST_P(SlotRing, ResizeChangesTheGeometryAndEmpties) {
  ring_buffer *ring = make();
  ASSERT_NE(ring, nullptr);
  uint64_t value = 1;
  ASSERT_EQ(ring_buffer_Put(ring, &value), 0);
  EXPECT_EQ(ring_buffer_Resize(ring, 0, 64), -1);
  EXPECT_EQ(ring_buffer_Resize(ring, 8, 7), -1);
  EXPECT_EQ(ring_buffer_Used_Count(ring), 1u);  // a refused resize changes nothing
  const uint32_t block_size = GetParam() ? static_cast<uint32_t>(kRingHeaderSize) + 24 : 24;
  ASSERT_EQ(ring_buffer_Resize(ring, 8, block_size), 0);
  EXPECT_EQ(ring->slot_count, 3u);
  EXPECT_EQ(ring->slot_size, 8u);
  EXPECT_EQ(ring_buffer_Used_Count(ring), 0u);
  EXPECT_EQ(ring_buffer_Free_Count(ring), 3u);
  for (value = 1; value <= 4; ++value) ASSERT_EQ(ring_buffer_Put(ring, &value), 0);
  uint64_t oldest = 0;
  std::memcpy(&oldest, ring_buffer_Take(ring), sizeof oldest);
  EXPECT_EQ(oldest, 2u);
  EXPECT_EQ(ring_buffer_Destroy(ring), 0);
}

INSTANTIATE_TEST_SUITE_P(Placement, SlotRing, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "CallerMemory" : "Heap");
                         });

TEST(SlotRingCreate, RefusesWhatCannotHoldASlot) {
  alignas(ring_buffer) static uint8_t block[kRingHeaderSize + 64];
  struct Case {
    const char *name;
    uint32_t slot_size;
    uint32_t block_size;
    void *block;
  };
  const Case cases[] = {
      {"slot size 0 on the heap", 0, 64, nullptr},
      {"slot size 0 in caller memory", 0, sizeof block, block},
      {"heap area below one slot", 16, 15, nullptr},
      {"caller block below the header", 4, static_cast<uint32_t>(kRingHeaderSize) - 1, block},
      {"caller block without room for a slot", 8,
       static_cast<uint32_t>(kRingHeaderSize) + 7, block},
      {"misaligned caller block", 4, 32, block + 1},
  };
  for (const Case &c : cases) {
    std::memset(block, 0, sizeof block);
    EXPECT_EQ(ring_buffer_Create(c.slot_size, c.block_size, c.block), nullptr) << c.name;
  }
}

TEST(SlotRingCreate, CallerBlockHoldsTheHeaderThenTheSlots) {
  alignas(ring_buffer) uint8_t block[kRingHeaderSize + 40] = {};
  ring_buffer *ring = ring_buffer_Create(12, sizeof block, block);
  ASSERT_EQ(static_cast<void *>(ring), static_cast<void *>(block));
  EXPECT_EQ(ring->placement, kRingInCallerMemory);
  EXPECT_EQ(ring->ready, kRingReady);
  EXPECT_EQ(ring->slots, block + kRingHeaderSize);
  EXPECT_EQ(ring->slot_count, 3u);  // 40 / 12
  const char data[12] = "abcdefghijk";
  ASSERT_EQ(ring_buffer_Put(ring, data), 0);
  EXPECT_EQ(std::memcmp(block + kRingHeaderSize, data, 12), 0);

  // A ready ring in the block is handed back as it is, contents kept...
  EXPECT_EQ(ring_buffer_Create(12, sizeof block, block), ring);
  EXPECT_EQ(ring_buffer_Used_Count(ring), 1u);
  // ...but not when the block is now said to be too small for it.
  EXPECT_EQ(ring_buffer_Create(12, static_cast<uint32_t>(kRingHeaderSize) + 24, block), nullptr);

  // A destroyed ring is no longer ready, and its block stays where it was.
  EXPECT_EQ(ring_buffer_Destroy(ring), 0);
  EXPECT_EQ(ring_buffer_Is_Valid(ring), 0);
  EXPECT_EQ(ring_buffer_Destroy(ring), -1);
  ring = ring_buffer_Create(4, sizeof block, block);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->slot_count, 10u);
  EXPECT_EQ(ring_buffer_Used_Count(ring), 0u);
  EXPECT_EQ(ring_buffer_Destroy(ring), 0);
}

TEST(SlotRingCreate, InvalidRingsAreRefusedEverywhere) {
  ring_buffer not_ready{};
  uint32_t cursor = kRingCursorStart;
  uint32_t value = 1;
  for (ring_buffer *ring : {static_cast<ring_buffer *>(nullptr), &not_ready}) {
    EXPECT_EQ(ring_buffer_Is_Valid(ring), 0);
    EXPECT_EQ(ring_buffer_Put(ring, &value), -1);
    EXPECT_EQ(ring_buffer_Next(ring, &cursor), nullptr);
    EXPECT_EQ(ring_buffer_Take(ring), nullptr);
    EXPECT_EQ(ring_buffer_Reset(ring), -1);
    EXPECT_EQ(ring_buffer_Resize(ring, 4, 16), -1);
    EXPECT_EQ(ring_buffer_Destroy(ring), -1);
    EXPECT_EQ(ring_buffer_Used_Count(ring), kRingInvalid);
    EXPECT_EQ(ring_buffer_Free_Count(ring), kRingInvalid);
    EXPECT_EQ(ring_buffer_Is_Full(ring), kRingInvalid);
  }
  ring_buffer *ring = ring_buffer_Create(4, 16, nullptr);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring_buffer_Put(ring, nullptr), -1);
  EXPECT_EQ(ring_buffer_Destroy(ring), 0);
}

// ---- record ring -------------------------------------------------------------

struct RecordRing {
  explicit RecordRing(uint32_t size) { created = record_ring_Create(&ring, size); }
  ~RecordRing() { record_ring_Destroy(&ring); }
  record_ring *ring = nullptr;
  int created;
};

int put(record_ring *ring, const std::string &data) {
  return record_ring_Put(ring, data.data(), static_cast<uint32_t>(data.size()));
}

std::string get(record_ring *ring, bool peek = false) {
  char buffer[256];
  uint32_t length = sizeof buffer;
  const int result = peek ? record_ring_Peek(ring, buffer, &length)
                          : record_ring_Get(ring, buffer, &length);
  return result == 0 ? std::string(buffer, length) : std::string("<none>");
}

uint32_t word_at(const record_ring *ring, uint32_t at) {
  uint32_t word;
  std::memcpy(&word, ring->buffer + at, sizeof word);
  return word;
}

TEST(RecordRing, CreateFillsWithFFAndDestroyClearsThePointer) {
  RecordRing r(64);
  ASSERT_EQ(r.created, 0);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(r.ring->buffer[i], 0xFF);
  EXPECT_EQ(record_ring_Count(r.ring), 0u);
  record_ring_Destroy(&r.ring);
  EXPECT_EQ(r.ring, nullptr);
  EXPECT_EQ(record_ring_Create(nullptr, 8), -1);
}

TEST(RecordRing, FillsUntilTheNextRecordWouldCloseTheGap) {
  RecordRing r(64);
  ASSERT_EQ(r.created, 0);
  // Records of 12 data bytes take 16: three fit, a fourth would end exactly on
  // the read position (64 wraps to 0) and is refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(put(r.ring, std::string(12, char('a' + i))), 0) << i;
  EXPECT_EQ(put(r.ring, std::string(12, 'd')), -1);
  // 11 bytes would leave 1 byte at the end, too few for a length word, so the
  // writer would move on to the start: onto the read position.
  EXPECT_EQ(put(r.ring, std::string(11, 'd')), -1);
  EXPECT_EQ(put(r.ring, std::string(8, 'd')), 0);  // leaves a word's room at the end
  EXPECT_EQ(put(r.ring, "x"), -1);
  EXPECT_EQ(record_ring_Count(r.ring), 4u);
  EXPECT_EQ(get(r.ring), std::string(12, 'a'));
  EXPECT_EQ(get(r.ring), std::string(12, 'b'));
  EXPECT_EQ(get(r.ring), std::string(12, 'c'));
  EXPECT_EQ(get(r.ring), std::string(8, 'd'));
  EXPECT_EQ(get(r.ring), "<none>");
}

TEST(RecordRing, ARecordThatDoesNotFitAtTheEndGoesToTheStartBehindAZeroWord) {
  RecordRing r(64);
  ASSERT_EQ(r.created, 0);
  ASSERT_EQ(put(r.ring, std::string(20, 'a')), 0);  // 0..24
  ASSERT_EQ(put(r.ring, std::string(20, 'b')), 0);  // 24..48
  EXPECT_EQ(get(r.ring), std::string(20, 'a'));     // read at 24
  ASSERT_EQ(put(r.ring, std::string(16, 'c')), 0);  // 20 bytes do not fit in 48..64: to 0
  EXPECT_EQ(word_at(r.ring, 48), 0u);
  EXPECT_EQ(word_at(r.ring, 0), 20u);
  EXPECT_EQ(r.ring->write, 20u);
  EXPECT_EQ(get(r.ring, true), std::string(20, 'b'));
  EXPECT_EQ(get(r.ring), std::string(20, 'b'));
  EXPECT_EQ(r.ring->read, 0u);  // the zero word sent the reader to the start
  EXPECT_EQ(get(r.ring, true), std::string(16, 'c'));
  EXPECT_EQ(get(r.ring), std::string(16, 'c'));
  EXPECT_EQ(record_ring_Count(r.ring), 0u);
}

TEST(RecordRing, FewerThanFourBytesAtTheEndNeedNoMarker) {
  RecordRing r(30);
  ASSERT_EQ(r.created, 0);
  ASSERT_EQ(put(r.ring, std::string(10, 'a')), 0);  // 0..14
  ASSERT_EQ(put(r.ring, std::string(6, 'b')), 0);   // 14..24
  EXPECT_EQ(get(r.ring), std::string(10, 'a'));     // read at 14
  ASSERT_EQ(put(r.ring, "c"), 0);                   // 24..29: 1 byte remains, write goes to 0
  EXPECT_EQ(r.ring->write, 0u);
  ASSERT_EQ(put(r.ring, "ddd"), 0);                 // 0..7
  EXPECT_EQ(get(r.ring), std::string(6, 'b'));
  EXPECT_EQ(get(r.ring), "c");
  EXPECT_EQ(r.ring->read, 0u);
  EXPECT_EQ(get(r.ring), "ddd");
  EXPECT_EQ(r.ring->buffer[29], 0xFF);  // never written, never read
}

TEST(RecordRing, GetRefusesASmallBufferAndKeepsTheRecord) {
  RecordRing r(64);
  ASSERT_EQ(r.created, 0);
  ASSERT_EQ(put(r.ring, "hello"), 0);
  char buffer[8];
  uint32_t length = 4;
  EXPECT_EQ(record_ring_Get(r.ring, buffer, &length), -1);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(record_ring_Count(r.ring), 1u);
  EXPECT_EQ(record_ring_Get(r.ring, buffer, nullptr), -1);
  length = sizeof buffer;
  EXPECT_EQ(record_ring_Peek(r.ring, buffer, &length), 0);
  EXPECT_EQ(record_ring_Count(r.ring), 1u);
  length = sizeof buffer;
  EXPECT_EQ(record_ring_Get(r.ring, buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "hello");
}

TEST(RecordRing, RefusalsTable) {
  RecordRing empty_buffer(0);
  ASSERT_EQ(empty_buffer.created, 0);
  EXPECT_EQ(empty_buffer.ring->buffer, nullptr);
  EXPECT_EQ(put(empty_buffer.ring, "a"), -1);
  EXPECT_EQ(get(empty_buffer.ring), "<none>");

  RecordRing r(16);
  ASSERT_EQ(r.created, 0);
  EXPECT_EQ(record_ring_Put(r.ring, "a", 0), -1);          // length 0
  EXPECT_EQ(record_ring_Put(r.ring, nullptr, 4), -1);      // no data
  EXPECT_EQ(put(r.ring, std::string(12, 'x')), -1);        // would fill the ring: reads as empty
  EXPECT_EQ(put(r.ring, std::string(9, 'x')), -1);         // would leave no room for a word
  EXPECT_EQ(put(r.ring, std::string(8, 'x')), 0);
  EXPECT_EQ(record_ring_Put(r.ring, "a", 0xFFFFFFFFu), -1);  // length + 4 would wrap in 32 bits
  EXPECT_EQ(record_ring_Put(nullptr, "a", 1), -1);
  EXPECT_EQ(get(nullptr), "<none>");
  EXPECT_EQ(record_ring_Count(nullptr), 0u);
}

TEST(RecordRing, MatchesAFifoModelAcrossManyWraps) {
  for (uint32_t size : {29u, 64u, 97u, 256u}) {
    RecordRing r(size);
    ASSERT_EQ(r.created, 0);
    std::deque<std::string> model;
    std::mt19937 random(size);
    for (int step = 0; step < 20000; ++step) {
      if (random() % 2 == 0) {
        std::string data(1 + random() % (size / 3), '\0');
        for (char &c : data) c = static_cast<char>(random());
        if (put(r.ring, data) == 0) model.push_back(data);
      } else {
        const std::string got = get(r.ring);
        if (model.empty()) {
          ASSERT_EQ(got, "<none>") << size << " step " << step;
        } else {
          ASSERT_EQ(got, model.front()) << size << " step " << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(record_ring_Count(r.ring), model.size());
      ASSERT_LT(r.ring->read, size);
      ASSERT_LT(r.ring->write, size);
    }
  }
}

}  // namespace
