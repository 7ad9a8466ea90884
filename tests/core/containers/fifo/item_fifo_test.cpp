// Ring arithmetic and the exported item FIFO: room and wrap of the copy, the
// refusals that guard a ring's bounds, item capacities per item size,
// overwrite of the oldest items, and a long run against a model.
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "core/containers/fifo/ring_arithmetic.hpp"

namespace {

using namespace qor_internal;

// ---- circular_copy and circular_distance -----------------------------------

struct CopyCase {
  // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
  // be unique and hold only characters GoogleTest accepts in a name.
  const char *name;
  uint32_t destination_size;
  uint32_t destination_index;
  // Room runs from the index forward around the ring up to this position. Index 6 and limit 2 in a
  // ring of 8 leave 4 bytes: positions 6, 7, 0 and 1.
  uint32_t destination_limit;
  uint32_t count;
  // 0 when all bytes were copied, -1 when the call was refused. There is no partial copy, so a
  // refused row also expects the old index and an untouched ring.
  int32_t result;
  uint32_t index_after;   // the destination index afterwards
  const char *ring_after;  // the destination's bytes afterwards ('.' untouched)
};

class CircularCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(CircularCopy, CopiesWithinTheRoomOrNothing) {
  const CopyCase &c = GetParam();
  const char source[] = "ABCDEFGHIJ";
  // The extra byte also keeps the vector non-empty for the ring of size 0, so back() below is
  // valid in that case too.
  std::vector<char> ring(c.destination_size + 1, '.');  // a guard byte behind the ring
  uint32_t index = c.destination_index;
  // The source is declared exactly as long as the count, so the copy reads it once from 'A'. A
  // count of 0 gets a source of size 1, so that a refusal can come from the destination's side and
  // not from an empty source.
  EXPECT_EQ(circular_copy(source, c.count == 0 ? 1 : c.count, Dummy_Source_Index, 0, ring.data(),
                          c.destination_size, &index, c.destination_limit, c.count),
            c.result);
  // Checked for refusals as well: PastTheLimit asks for 5 bytes where 4 fit and must leave the
  // index at 1.
  EXPECT_EQ(index, c.index_after);
  EXPECT_EQ(std::string(ring.data(), c.destination_size), c.ring_after);
  EXPECT_EQ(ring.back(), '.') << "written past the ring";
}

// Index equal to limit counts as the whole ring: 8 bytes from position 3 put ABCDE at 3 to 7 and
// FGH at 0 to 2, and the index comes back to 3. One byte more is refused. An index that lands on
// the size is stored as 0, as 5 + 3 = 8 shows, because a position of 8 is itself refused as a
// starting point.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircularCopy,
    testing::Values(
        CopyCase{"IndexAtLimitHasTheWholeRing", 8, 3, 3, 8, 0, 3, "FGHABCDE"},
        CopyCase{"OneMoreThanTheWholeRing", 8, 3, 3, 9, -1, 3, "........"},
        CopyCase{"UpToTheLimit", 8, 1, 5, 4, 0, 5, ".ABCD..."},
        CopyCase{"PastTheLimit", 8, 1, 5, 5, -1, 1, "........"},
        CopyCase{"WrapsBehindTheLimit", 8, 6, 2, 4, 0, 2, "CD....AB"},
        CopyCase{"EndsExactlyAtTheEnd", 8, 5, 5, 3, 0, 0, ".....ABC"},
        CopyCase{"EmptyRing", 0, 0, 0, 0, -1, 0, ""},
        CopyCase{"IndexAtTheRingSize", 8, 8, 8, 1, -1, 8, "........"},
        CopyCase{"IndexOnePastTheRing", 8, 9, 9, 1, -1, 9, "........"},
        CopyCase{"LimitPastTheRing", 8, 0, 9, 1, -1, 0, "........"},
        CopyCase{"NothingToCopy", 8, 2, 2, 0, 0, 2, "........"}),
    [](const testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

TEST(CircularCopy, ReadsAroundTheSourceRingAndAdvancesBothPositions) {
  const char source[] = "WXYZ";  // a ring of 4 read from position 3
  // One byte longer than the copy and zeroed, so the five copied characters end in a terminator
  // for the string comparison.
  char out[6] = {};
  uint32_t from = 3;
  // The count may exceed the source ring: five bytes from position 3 of 4 read Z, W, X, Y and Z
  // again, and the position ends at (3 + 5) % 4 = 0.
  ASSERT_EQ(circular_copy(source, 4, &from, 0, out, 5, Dummy_Destination_Index, 0, 5), 0);
  EXPECT_STREQ(out, "ZWXYZ");
  EXPECT_EQ(from, 0u);
  // A position equal to the ring's size is out of range, and a null index is refused too; a caller
  // without a source index has to pass Dummy_Source_Index.
  uint32_t bad_from = 4;
  EXPECT_EQ(circular_copy(source, 4, &bad_from, 0, out, 5, Dummy_Destination_Index, 0, 1), -1);
  EXPECT_EQ(circular_copy(source, 4, nullptr, 0, out, 5, Dummy_Destination_Index, 0, 1), -1);
}

// From 9 to 2 in a ring of 16 the way leads over the end: 16 - 9 + 2 = 9. Equal positions give 16
// and not 0, so the distance alone cannot tell an empty ring from a full one.
TEST(CircularDistance, EqualPositionsGiveTheWholeSize) {
  EXPECT_EQ(circular_distance(nullptr, 16, 5, 5), 16u);
  EXPECT_EQ(circular_distance(nullptr, 16, 2, 9), 7u);
  EXPECT_EQ(circular_distance(nullptr, 16, 9, 2), 9u);
}

// ---- ZU_FIFO ----------------------------------------------------------------

struct FifoDeleter {
  // Runs at the end of each test that holds a Fifo, so deletion is checked there as well.
  // unique_ptr skips the deleter when it holds null, so a failed creation adds no second failure
  // here.
  void operator()(ZU_FIFO *fifo) const { EXPECT_EQ(ZU_FIFO_Delete(fifo), ZU_Status_SUCCESS); }
};
using Fifo = std::unique_ptr<ZU_FIFO, FifoDeleter>;

Fifo make_fifo(uint32_t item_size, uint32_t item_count, uint32_t overwrite) {
  // A start value unlike the expected one shows whether Create wrote the status at all.
  ZU_Status status = 99;
  Fifo fifo(ZU_FIFO_Create(item_size, item_count, overwrite, &status));
  // EXPECT and not ASSERT, since the fatal macros return without a value and so do not compile in
  // a function that returns one. A failed creation therefore hands a null Fifo to the test.
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_NE(fifo, nullptr);
  return fifo;
}

// Item i of a given size: every byte holds (i * 7 + byte) so that order and
// contents are both checked.
std::vector<uint8_t> item(uint32_t size, uint32_t i) {
  std::vector<uint8_t> bytes(size);
  // The cast keeps the low 8 bits: item 40 of size 3 starts at 280 and holds 24, 25, 26. The first
  // byte repeats only after 256 items, so items close to each other differ.
  for (uint32_t b = 0; b < size; ++b) bytes[b] = static_cast<uint8_t>(i * 7 + b);
  return bytes;
}

// The counts follow from the ring size, item_size * 10 + 4, of which one byte has to stay free:
// (ring_size - 1) / item_size. Size 1 gives 13 / 1 = 13, size 2 gives 23 / 2 = 11, size 3 gives 33
// / 3 = 11 and size 4 gives 43 / 4 = 10.
struct Capacity {
  uint32_t item_size;
  uint32_t items_held;  // of a FIFO made for 10 items
};

class FifoCapacity : public testing::TestWithParam<Capacity> {};

TEST_P(FifoCapacity, HoldsItsItemsInOrderAndRefusesTheNext) {
  const auto [size, held] = GetParam();
  Fifo fifo = make_fifo(size, 10, 0);
  EXPECT_EQ(fifo->ring_size, size * 10 + 4);
  // The temporary vector lives until the end of the full expression, so its data stays valid for
  // the whole call.
  for (uint32_t i = 0; i < held; ++i) ASSERT_EQ(ZU_FIFO_Add(fifo.get(), item(size, i).data()), 0u);
  EXPECT_EQ(ZU_FIFO_Count(fifo.get()), held);
  EXPECT_EQ(ZU_FIFO_Add(fifo.get(), item(size, held).data()), ZU_Status_NO_MEMORY);
  // A refused add must leave the held items as they were; the loop below then reads each of them
  // back.
  EXPECT_EQ(ZU_FIFO_Count(fifo.get()), held);
  for (uint32_t i = 0; i < held; ++i) {
    std::vector<uint8_t> out(size);
    ASSERT_EQ(ZU_FIFO_Get(fifo.get(), out.data()), 0u);
    EXPECT_EQ(out, item(size, i)) << "item " << i;
  }
  std::vector<uint8_t> out(size);
  EXPECT_EQ(ZU_FIFO_Get(fifo.get(), out.data()), ZU_Status_NOT_FOUND);
}

TEST_P(FifoCapacity, OverwriteDropsExactlyTheOldestItems) {
  const auto [size, held] = GetParam();
  Fifo fifo = make_fifo(size, 10, 1);
  // Three adds more than fit push out items 0, 1 and 2. With size 4 that is 13 adds for 10 places,
  // leaving items 3 to 12.
  for (uint32_t i = 0; i < held + 3; ++i)
    ASSERT_EQ(ZU_FIFO_Add(fifo.get(), item(size, i).data()), 0u);
  EXPECT_EQ(ZU_FIFO_Count(fifo.get()), held);
  std::vector<uint8_t> out(size);
  for (uint32_t i = 3; i < held + 3; ++i) {
    ASSERT_EQ(ZU_FIFO_Get(fifo.get(), out.data()), 0u);
    EXPECT_EQ(out, item(size, i)) << "item " << i;
  }
  EXPECT_EQ(ZU_FIFO_Count(fifo.get()), 0u);
}

TEST_P(FifoCapacity, WrapsAroundTheRingLikeAQueue) {
  const auto [size, held] = GetParam();
  Fifo fifo = make_fifo(size, 10, 0);
  std::deque<std::vector<uint8_t>> model;
  // Seeded with the item size, so each parameter has its own sequence and a failing step can be
  // repeated.
  std::mt19937 random(size);
  // Moves on only when a batch is accepted; a refused batch's item numbers are used again by the
  // next add.
  uint32_t next = 0;
  for (int step = 0; step < 2000; ++step) {
    const uint32_t n = random() % 4 + 1;  // items per call
    std::vector<uint8_t> bytes;
    if (random() % 2 == 0) {
      for (uint32_t k = 0; k < n; ++k) {
        const std::vector<uint8_t> one = item(size, next + k);
        bytes.insert(bytes.end(), one.begin(), one.end());
      }
      // A batch goes in whole or not at all: with 10 places and 8 items held, adding 3 is refused
      // and none of the three may appear.
      const bool fits = model.size() + n <= held;
      ASSERT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), bytes.data(), n * size),
                fits ? ZU_Status_SUCCESS : ZU_Status_NO_MEMORY);
      if (fits)
        for (uint32_t k = 0; k < n; ++k) model.push_back(item(size, next++));
    } else {
      // Cleared to the full request, because a short read fills just the front and the rest must
      // still be valid to index.
      bytes.assign(n * size, 0);
      uint32_t got = 99;
      const ZU_Status status = ZU_FIFO_Get_Bytes(fifo.get(), bytes.data(), n * size, &got);
      if (model.empty()) {
        ASSERT_EQ(status, ZU_Status_NOT_FOUND);
        ASSERT_EQ(got, 0u);
        continue;
      }
      ASSERT_EQ(status, ZU_Status_SUCCESS);
      // A read that asks for more than is held succeeds with what there is: 4 asked and 2 held
      // give 2 * size bytes. The explicit type is needed because the two arguments differ in type.
      const uint32_t items = std::min<uint32_t>(n, model.size());
      ASSERT_EQ(got, items * size);
      for (uint32_t k = 0; k < items; ++k) {
        ASSERT_EQ(std::vector<uint8_t>(bytes.begin() + k * size, bytes.begin() + (k + 1) * size),
                  model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(ZU_FIFO_Count(fifo.get()), model.size());
    // Both indices must wrap to 0 on reaching the ring size, since circular_copy refuses a
    // position equal to it.
    ASSERT_LT(fifo->write_index, fifo->ring_size);
    ASSERT_LT(fifo->read_index, fifo->ring_size);
  }
}

INSTANTIATE_TEST_SUITE_P(ItemSizes, FifoCapacity,
                         testing::Values(Capacity{1, 13}, Capacity{2, 11}, Capacity{3, 11},
                                         Capacity{4, 10}),
                         [](const testing::TestParamInfo<Capacity> &info) {
                           return std::to_string(info.param.item_size) + "Bytes";
                         });

// The ring is a block of exactly its size, so the sanitizer builds catch a
// write past it.
TEST(ZuFifo, AnOverwritingAddOfTheWholeRingKeepsItsNewestItems) {
  struct Case {
    // items_kept follows the same rule as Capacity: {3, 2} makes a ring of 10 bytes, and 9 / 3 = 3
    // items stay, one more than item_count.
    uint32_t item_size, item_count, items_added, items_kept;
  };
  for (const Case c : {Case{4, 2, 5, 2}, Case{1, 3, 10, 6}, Case{3, 2, 4, 3}, Case{2, 1, 3, 2}}) {
    SCOPED_TRACE(c.item_size);
    Fifo fifo = make_fifo(c.item_size, c.item_count, 1);
    // An older item goes in first, so the large add starts away from position 0 and has something
    // to displace.
    ASSERT_EQ(ZU_FIFO_Add(fifo.get(), item(c.item_size, 100).data()), 0u);
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < c.items_added; ++i) {
      const std::vector<uint8_t> one = item(c.item_size, i);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // Guards the table: a batch shorter than the ring would miss the case meant here. {2, 1, 3, 2}
    // sits on the edge with 6 bytes for a ring of 6.
    ASSERT_GE(bytes.size(), fifo->ring_size);
    ASSERT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), bytes.data(), static_cast<uint32_t>(bytes.size())),
              0u);
    EXPECT_EQ(ZU_FIFO_Count(fifo.get()), c.items_kept);
    std::vector<uint8_t> out(c.item_size);
    // The survivors are the tail of the batch: 5 added and 2 kept leave items 3 and 4.
    for (uint32_t i = c.items_added - c.items_kept; i < c.items_added; ++i) {
      ASSERT_EQ(ZU_FIFO_Get(fifo.get(), out.data()), 0u);
      EXPECT_EQ(out, item(c.item_size, i));
    }
    EXPECT_EQ(ZU_FIFO_Get(fifo.get(), out.data()), ZU_Status_NOT_FOUND);
  }
}

TEST(ZuFifo, ChecksRunInTheirOrder) {
  Fifo fifo = make_fifo(4, 2, 0);
  const uint8_t bytes[16] = {};
  EXPECT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), nullptr, 4), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), bytes, 0), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), bytes, 6), ZU_Status_NOT_ALLOWED);
  // 14 bytes are neither a multiple of 4 nor able to fit the ring of 12. NO_MEMORY as the answer
  // shows which check comes first; the 6 bytes above fit and so reach the multiple check.
  EXPECT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), bytes, 14), ZU_Status_NO_MEMORY);  // room before size
  ASSERT_EQ(ZU_FIFO_Add_Bytes(fifo.get(), bytes, 4), 0u);

  uint8_t out[8];
  uint32_t got = 99;
  EXPECT_EQ(ZU_FIFO_Get_Bytes(fifo.get(), out, 0, &got), ZU_Status_INVALID_PARAMETER);
  // The byte count is set to 0 on a refusal too, so a caller that ignores the status does not work
  // with a stale number.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ZU_FIFO_Get_Bytes(fifo.get(), out, 6, &got), ZU_Status_NOT_ALLOWED);
  EXPECT_EQ(ZU_FIFO_Get_Bytes(fifo.get(), nullptr, 4, &got), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_FIFO_Get_Bytes(fifo.get(), out, 8, &got), 0u);  // asks 8, gets the 4 held
  EXPECT_EQ(got, 4u);
  got = 99;
  EXPECT_EQ(ZU_FIFO_Get_Bytes(fifo.get(), out, 4, &got), ZU_Status_NOT_FOUND);
  EXPECT_EQ(got, 0u);
}

TEST(ZuFifo, ClearEmptiesAndLeavesTheRingBytes) {
  Fifo fifo = make_fifo(2, 4, 0);
  const uint8_t pair[2] = {0x5A, 0xA5};
  ASSERT_EQ(ZU_FIFO_Add(fifo.get(), pair), 0u);
  ASSERT_EQ(ZU_FIFO_Clear(fifo.get()), 0u);
  EXPECT_EQ(ZU_FIFO_Count(fifo.get()), 0u);
  // Clear resets the positions without wiping the data: the first item's 0x5A is still at ring[0],
  // yet a read finds nothing.
  EXPECT_EQ(fifo->write_index, 0u);
  EXPECT_EQ(fifo->read_index, 0u);
  EXPECT_EQ(fifo->ring[0], 0x5A);
  uint8_t out[2];
  EXPECT_EQ(ZU_FIFO_Get(fifo.get(), out), ZU_Status_NOT_FOUND);
}

TEST(ZuFifo, CreateRefusesSizesThatDoNotFitAndStatusIsOptional) {
  struct Case {
    uint32_t item_size, item_count;
    ZU_Status status;
  };
  // 0x10000 × 0x10000 + 4 would wrap to a ring of 4 bytes in 32 bits.
  for (const Case c : {Case{0, 5, ZU_Status_INVALID_PARAMETER}, Case{5, 0, ZU_Status_INVALID_PARAMETER},
                       Case{0x10000, 0x10000, ZU_Status_INVALID_PARAMETER},
                       Case{1, 0xFFFFFFFF, ZU_Status_INVALID_PARAMETER},
                       Case{0xFFFFFFFF, 2, ZU_Status_INVALID_PARAMETER}}) {
    ZU_Status status = 99;
    // Each product is checked before it is cut to 32 bits: 1 * 0xFFFFFFFF + 4 would come out as 3,
    // and 0xFFFFFFFF * 2 + 4 as 2.
    EXPECT_EQ(ZU_FIFO_Create(c.item_size, c.item_count, 0, &status), nullptr);
    EXPECT_EQ(status, c.status) << c.item_size << " x " << c.item_count;
  }
  EXPECT_EQ(ZU_FIFO_Create(0, 0, 0, nullptr), nullptr);
  ZU_FIFO *fifo = ZU_FIFO_Create(3, 3, 0, nullptr);
  ASSERT_NE(fifo, nullptr);
  EXPECT_EQ(fifo->magic, ZU_Object_MAGIC);
  // 3 * 3 + 4, the same four extra bytes as for the other sizes.
  EXPECT_EQ(fifo->ring_size, 13u);
  EXPECT_EQ(ZU_FIFO_Delete(fifo), 0u);
}

TEST(ZuFifo, DeletedAndNullHandlesAreRefused) {
  ZU_FIFO *fifo = ZU_FIFO_Create(4, 4, 0, nullptr);
  ASSERT_NE(fifo, nullptr);
  ASSERT_EQ(ZU_FIFO_Delete(fifo), 0u);
  for (ZU_FIFO *handle : {fifo, static_cast<ZU_FIFO *>(nullptr)}) {
    uint8_t bytes[4] = {};
    uint32_t got = 99;
    EXPECT_EQ(ZU_FIFO_Delete(handle), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_FIFO_Clear(handle), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_FIFO_Add(handle, bytes), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_FIFO_Add_Bytes(handle, bytes, 4), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_FIFO_Get(handle, bytes), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_FIFO_Get_Bytes(handle, bytes, 4, &got), ZU_Status_INVALID_HANDLE);
    // Even a refused handle sets the byte count to 0. Count has no status to report with, so it
    // answers 0, the same as for an empty FIFO.
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ZU_FIFO_Count(handle), 0u);
  }
}

}  // namespace
