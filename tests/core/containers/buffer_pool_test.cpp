// Buffer pool: buffer placement, the two queue orders the library uses, the
// free-list reuse, the peek pin, refusals, and that taking and releasing
// never touch the heap once the pool exists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/containers/buffers/buffer_pool.hpp"
#include "support/heap_watch.hpp"
#include "qor/port.h"

namespace {

using namespace qor_internal;

// Owns a pool for the length of a test.
struct Pool {
  Pool(uint32_t size, uint32_t count, buffer_pool_compare compare)
      : created(buffer_pool_Create(&pool, size, count, compare)) {}
  ~Pool() { buffer_pool_Destroy(&pool); }
  buffer_pool pool{};
  int created;
};

// Takes one buffer per key, tags each with its arrival number, and returns
// the tags in the order the buffers are released.
std::vector<int> release_order(buffer_pool_compare compare, const std::vector<int32_t> &keys) {
  Pool p(16, static_cast<uint32_t>(keys.size()), compare);
  EXPECT_EQ(p.created, 0);
  for (size_t i = 0; i < keys.size(); ++i) {
    void *buffer = buffer_pool_Take(&p.pool, static_cast<uint32_t>(keys[i]));
    EXPECT_NE(buffer, nullptr);
    if (buffer != nullptr) std::memcpy(buffer, &i, sizeof i);
  }
  std::vector<int> order;
  while (void *buffer = buffer_pool_Release_First(&p.pool)) {
    size_t tag = 0;
    std::memcpy(&tag, buffer, sizeof tag);
    order.push_back(static_cast<int>(tag));
  }
  return order;
}

TEST(BufferPool, StrideRoundsDownAndKeepsASpareByte) {
  struct Case {
    uint32_t size;
    uint64_t stride;
  };
#if QOR_OLDER_EDITION
  const Case cases[] = {{10, 16}, {8, 16}, {0, 8}, {7, 8}, {15, 16}, {16, 24},
                        {0xFFFFFFFFu, 0x100000000ull}};
#else
  const Case cases[] = {{10, 12}, {8, 12}, {0, 4}, {3, 4}, {4, 8}, {11, 12},
                        {0xFFFFFFFFu, 0x100000000ull}};
#endif
  for (const Case &c : cases) EXPECT_EQ(buffer_pool_Stride(c.size), c.stride) << c.size;
}

TEST(BufferPool, BuffersLieOneStrideApartFromBufferZero) {
  for (uint32_t size : {10u, 8u, 1u, 33u}) {
    Pool p(size, 3, buffer_pool_Compare_Priority);
    ASSERT_EQ(p.created, 0);
    auto *first = static_cast<uint8_t *>(buffer_pool_Take(&p.pool, 0));
    auto *second = static_cast<uint8_t *>(buffer_pool_Take(&p.pool, 0));
    auto *third = static_cast<uint8_t *>(buffer_pool_Take(&p.pool, 0));
    const auto stride = static_cast<ptrdiff_t>(buffer_pool_Stride(size));
    EXPECT_EQ(first, p.pool.buffer_memory) << size;
    EXPECT_EQ(second - first, stride) << size;
    EXPECT_EQ(third - second, stride) << size;
    // Every byte of the last buffer's stride belongs to the pool.
    std::memset(third, 0xA5, static_cast<size_t>(stride));
  }
}

TEST(BufferPool, UsedListFollowsTheCompareOrder) {
  struct Case {
    const char *name;
    buffer_pool_compare compare;
    std::vector<int32_t> keys;
    std::vector<int> released;
  };
  const Case cases[] = {
      {"endpoint: equal keys leave in arrival order", buffer_pool_Compare_Priority,
       {5, 7, 5}, {1, 0, 2}},
      {"named pipe: equal keys leave newest first", buffer_pool_Compare_Priority_Newest_First,
       {5, 7, 5}, {1, 2, 0}},
      {"endpoint: keys compare as signed numbers", buffer_pool_Compare_Priority,
       {-1, 3, 0, -7}, {1, 2, 0, 3}},
      {"named pipe: keys compare as signed numbers", buffer_pool_Compare_Priority_Newest_First,
       {-1, 3, 0, 3}, {3, 1, 2, 0}},
      {"endpoint: ascending arrivals", buffer_pool_Compare_Priority, {1, 2, 3, 4}, {3, 2, 1, 0}},
      {"endpoint: all equal is first in first out", buffer_pool_Compare_Priority,
       {9, 9, 9, 9}, {0, 1, 2, 3}},
      {"named pipe: all equal is last in first out", buffer_pool_Compare_Priority_Newest_First,
       {9, 9, 9, 9}, {3, 2, 1, 0}},
  };
  for (const Case &c : cases) EXPECT_EQ(release_order(c.compare, c.keys), c.released) << c.name;
}

TEST(BufferPool, FullPoolRefusesAndTheReleasedBufferIsTakenNext) {
  Pool p(10, 3, buffer_pool_Compare_Priority);
  ASSERT_EQ(p.created, 0);
  void *a = buffer_pool_Take(&p.pool, 1);
  void *b = buffer_pool_Take(&p.pool, 3);
  void *c = buffer_pool_Take(&p.pool, 2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(buffer_pool_Count(&p.pool), 3u);
  EXPECT_EQ(buffer_pool_Take(&p.pool, 9), nullptr);
  EXPECT_EQ(buffer_pool_Count(&p.pool), 3u);

  std::memcpy(b, "kept", 5);
  EXPECT_EQ(buffer_pool_Release_First(&p.pool), b);  // key 3 is first
  EXPECT_STREQ(static_cast<char *>(b), "kept");     // content stays until taken again
  EXPECT_EQ(buffer_pool_Count(&p.pool), 2u);
  EXPECT_EQ(buffer_pool_Take(&p.pool, 0), b);
  // The refused take changed nothing: the order is still 2, 1, 0.
  EXPECT_EQ(buffer_pool_Release_First(&p.pool), c);
  EXPECT_EQ(buffer_pool_Release_First(&p.pool), a);
  EXPECT_EQ(buffer_pool_Release_First(&p.pool), b);
  EXPECT_EQ(buffer_pool_Release_First(&p.pool), nullptr);
  EXPECT_EQ(buffer_pool_Count(&p.pool), 0u);
}

TEST(BufferPool, PeekPinsTheFirstBufferAheadOfKeysUpTo256) {
  struct Case {
    uint32_t later_key;
    bool stays_first;
  };
  const Case cases[] = {{200, true}, {256, true}, {257, false}, {0, true},
                        {static_cast<uint32_t>(-5), true}};
  for (const Case &c : cases) {
    Pool p(8, 3, buffer_pool_Compare_Priority);
    ASSERT_EQ(p.created, 0);
    void *looked_at = buffer_pool_Take(&p.pool, 10);
    EXPECT_EQ(buffer_pool_Peek_First(&p.pool), looked_at);
    EXPECT_EQ(p.pool.used_list->key, kBufferPoolPeekKey);
    EXPECT_EQ(buffer_pool_Count(&p.pool), 1u);  // a peek keeps the buffer used
    void *later = buffer_pool_Take(&p.pool, c.later_key);
    EXPECT_EQ(buffer_pool_Release_First(&p.pool), c.stays_first ? looked_at : later)
        << c.later_key;
  }
  Pool empty(8, 1, buffer_pool_Compare_Priority);
  EXPECT_EQ(buffer_pool_Peek_First(&empty.pool), nullptr);
}

TEST(BufferPool, CountBeforeStopsAtTheFirstEntryComparingBelow) {
  buffer_pool_entry third{4, nullptr, nullptr};
  buffer_pool_entry second{9, nullptr, &third};
  buffer_pool_entry first{7, nullptr, &second};  // not sorted: the walk stops at 7 < 8
  EXPECT_EQ(buffer_pool_Count_Before(&first, 8, buffer_pool_Compare_Priority), 0u);
  EXPECT_EQ(buffer_pool_Count_Before(&first, 7, buffer_pool_Compare_Priority), 2u);
  EXPECT_EQ(buffer_pool_Count_Before(&first, 4, buffer_pool_Compare_Priority), 3u);
  EXPECT_EQ(buffer_pool_Count_Before(&first, 7, buffer_pool_Compare_Priority_Newest_First), 0u);
  EXPECT_EQ(buffer_pool_Count_Before(nullptr, 1, buffer_pool_Compare_Priority), 0u);
}

TEST(BufferPool, CreateRefusesWhatItCannotBuild) {
  struct Case {
    const char *name;
    uint32_t size;
    uint32_t count;
    buffer_pool_compare compare;
  };
  const Case cases[] = {
      {"count 0", 16, 0, buffer_pool_Compare_Priority},
      {"no compare", 16, 4, nullptr},
      // count x stride is near 2^64: refused before any allocation, on 32 and
      // 64 bits alike, instead of wrapping to a small block.
      {"memory beyond the address space", 0xFFFFFFFFu, 0xFFFFFFFFu, buffer_pool_Compare_Priority},
  };
  for (const Case &c : cases) {
    buffer_pool pool{};
    EXPECT_EQ(buffer_pool_Create(&pool, c.size, c.count, c.compare), -1) << c.name;
    EXPECT_EQ(buffer_pool_Take(&pool, 1), nullptr) << c.name;
    EXPECT_EQ(buffer_pool_Count(&pool), 0u) << c.name;
    buffer_pool_Destroy(&pool);
  }
  EXPECT_EQ(buffer_pool_Create(nullptr, 16, 1, buffer_pool_Compare_Priority), -1);
  EXPECT_EQ(buffer_pool_Take(nullptr, 1), nullptr);
  EXPECT_EQ(buffer_pool_Release_First(nullptr), nullptr);
  buffer_pool_Destroy(nullptr);
}

TEST(BufferPool, DestroyEmptiesThePoolAndMayBeRepeated) {
  Pool p(32, 4, buffer_pool_Compare_Priority);
  ASSERT_EQ(p.created, 0);
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_NE(buffer_pool_Take(&p.pool, key), nullptr);
  buffer_pool_Destroy(&p.pool);
  EXPECT_EQ(buffer_pool_Count(&p.pool), 0u);
  EXPECT_EQ(buffer_pool_Take(&p.pool, 1), nullptr);
  EXPECT_EQ(p.pool.buffer_memory, nullptr);
  buffer_pool_Destroy(&p.pool);
}

TEST(BufferPool, TakeAndReleaseNeverTouchTheHeap) {
  qor_test::HeapWatch watch;
  buffer_pool pool{};
  ASSERT_EQ(buffer_pool_Create(&pool, 100, 8, buffer_pool_Compare_Priority), 0);
  const int made = watch.allocations();
  for (uint32_t round = 0; round < 1000; ++round) {
    for (uint32_t i = 0; i < 8; ++i) ASSERT_NE(buffer_pool_Take(&pool, (round + i) % 5), nullptr);
    ASSERT_NE(buffer_pool_Peek_First(&pool), nullptr);
    for (uint32_t i = 0; i < 8; ++i) ASSERT_NE(buffer_pool_Release_First(&pool), nullptr);
  }
  EXPECT_EQ(watch.allocations(), made);
  EXPECT_EQ(watch.frees(), 0);
  buffer_pool_Destroy(&pool);
  EXPECT_EQ(watch.frees(), made);  // everything made at creation is given back
}

// Against a model that walks the whole used list on every take, as the order
// is defined: mixed takes, peeks (which lower keys above 256), releases and
// refusals, under both of the library's orders.
TEST(BufferPool, MatchesAModelOfTheOrderUnderMixedUse) {
  for (const bool newest_first : {false, true}) {
    Pool p(8, 6,
           newest_first ? buffer_pool_Compare_Priority_Newest_First : buffer_pool_Compare_Priority);
    ASSERT_EQ(p.created, 0);
    struct Held {
      int32_t key;
      uint32_t serial;
    };
    std::vector<Held> model;
    uint32_t serial = 0;
    uint32_t state = newest_first ? 99u : 12345u;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return state >> 16;
    };
    const int32_t keys[] = {-3, -1, 0, 1, 2, 3, 255, 256, 257, 300, 300, 2, 2};
    for (int step = 0; step < 20000; ++step) {
      const uint32_t action = next() % 8;
      if (action < 4) {
        const int32_t key = keys[next() % (sizeof keys / sizeof keys[0])];
        void *buffer = buffer_pool_Take(&p.pool, static_cast<uint32_t>(key));
        ASSERT_EQ(buffer != nullptr, model.size() < 6);
        if (buffer == nullptr) continue;
        std::memcpy(buffer, &serial, sizeof serial);
        size_t at = 0;
        while (at < model.size() && (newest_first ? model[at].key > key : model[at].key >= key))
          ++at;
        model.insert(model.begin() + static_cast<ptrdiff_t>(at), Held{key, serial++});
      } else if (action < 5) {
        void *buffer = buffer_pool_Peek_First(&p.pool);
        ASSERT_EQ(buffer != nullptr, !model.empty());
        if (buffer == nullptr) continue;
        uint32_t tag = 0;
        std::memcpy(&tag, buffer, sizeof tag);
        ASSERT_EQ(tag, model.front().serial);
        model.front().key = 256;
      } else {
        void *buffer = buffer_pool_Release_First(&p.pool);
        ASSERT_EQ(buffer != nullptr, !model.empty());
        if (buffer == nullptr) continue;
        uint32_t tag = 0;
        std::memcpy(&tag, buffer, sizeof tag);
        ASSERT_EQ(tag, model.front().serial) << "step " << step;
        model.erase(model.begin());
      }
      ASSERT_EQ(buffer_pool_Count(&p.pool), model.size());
      size_t listed = 0;
      for (const buffer_pool_entry *e = p.pool.used_list; e != nullptr; e = e->next, ++listed)
        ASSERT_EQ(static_cast<int32_t>(e->key), model[listed].key) << "step " << step;
      ASSERT_EQ(listed, model.size());
    }
  }
}

// A compare of the owner's own is always followed by a walk of the list.
int32_t odd_keys_first(uint32_t entry_key, uint32_t new_key) {
  return (entry_key & 1) >= (new_key & 1) ? 1 : -1;
}

TEST(BufferPool, AnyCompareOrdersTheUsedList) {
  EXPECT_EQ(release_order(odd_keys_first, {2, 4, 1, 6, 3}), (std::vector<int>{2, 4, 0, 1, 3}));
}

}  // namespace
