// Event flags: creation and attach by name, set/clear/peek, the wait policies
// with their clear masks, association with an event, handle checks, and
// setters and waiters of both policies hammering shared flags.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "qor/zu_event.h"
#include "qor/zu_object.h"

namespace {

constexpr uint32_t kAll = ZU_EVENT_FLAG_WAIT_ALL;
constexpr uint32_t kAny = ZU_EVENT_FLAG_WAIT_ANY;
constexpr uint32_t kLongWait = 10000;  // ms; only reached when something is broken

ZU_Event_Flag_Type make_flag(uint32_t initial_mask, const char *name = nullptr) {
  ZU_Status status = 99;
  ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic(name, 0, initial_mask, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return flag;
}

uint32_t mask_of(ZU_Event_Flag_Type flag) {
  uint32_t mask = 0xDEADBEEF;
  EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag, &mask), ZU_Status_SUCCESS);
  return mask;
}

TEST(EventFlag, KindOutsideZeroToTwoIsRefused) {
  for (uint32_t kind : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
    ZU_Status status = 99;
    ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic("kinds", kind, 0, 0, &status);
    if (kind <= 2) {
      ASSERT_NE(flag, nullptr) << kind;
      EXPECT_EQ(status, ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
    } else {
      EXPECT_EQ(flag, nullptr) << kind;
      EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
      EXPECT_EQ(name_server_Count(), 0u);
    }
  }
}

TEST(EventFlag, SameNameAttachesWithoutApplyingTheInitialMask) {
  ZU_Event_Flag_Type first = make_flag(0x3, "flags1");
  ASSERT_NE(first, nullptr);
  ZU_Event_Flag_Type second = make_flag(0xF0, "flags1");
  EXPECT_EQ(second, first);
  EXPECT_EQ(mask_of(first), 0x3u);
  // A flag and another object type may share a name.
  ZU_Event_Flag_Type anonymous = make_flag(0x8);
  ASSERT_NE(anonymous, nullptr);
  EXPECT_NE(anonymous, first);
  EXPECT_EQ(name_server_Count(), 1u);
  EXPECT_EQ(ZU_Event_Flag_Delete(first), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(ZU_Event_Flag_Set(first, 0x4), ZU_Status_SUCCESS);  // still alive
  EXPECT_EQ(ZU_Event_Flag_Delete(first), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(first), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Event_Flag_Delete(anonymous), ZU_Status_SUCCESS);
}

TEST(EventFlag, SetAndClearChangeOnlyTheirBits) {
  ZU_Event_Flag_Type flag = make_flag(0x81);
  ASSERT_NE(flag, nullptr);
  const struct {
    bool set;
    uint32_t bits, expected;
  } steps[] = {{true, 0x0, 0x81},        {true, 0x6, 0x87},
               {false, 0x3, 0x84},       {false, 0x0, 0x84},
               {true, 0xFFFF0000, 0xFFFF0084}, {false, 0xFFFFFFFF, 0x0}};
  for (const auto &step : steps) {
    EXPECT_EQ(step.set ? ZU_Event_Flag_Set(flag, step.bits) : ZU_Event_Flag_Clear(flag, step.bits),
              ZU_Status_SUCCESS);
    EXPECT_EQ(mask_of(flag), step.expected) << std::hex << step.bits;
  }
  EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag, nullptr), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventFlag, WaitPoliciesAndClearMasks) {
  const struct {
    uint32_t initial, wait, clear, policy, timeout, status, seen, after;
  } cases[] = {
      // all of 0x5 present: seen whole, only the clear-mask bits go
      {0x7, 0x5, 0x1, kAll, 0, ZU_Status_SUCCESS, 0x7, 0x6},
      {0x4, 0x5, 0x5, kAll, 0, ZU_Status_TIMEOUT, 0, 0x4},
      {0x4, 0x5, 0x5, kAll, 20, ZU_Status_TIMEOUT, 0, 0x4},
      {0x4, 0x5, 0x5, kAny, 0, ZU_Status_SUCCESS, 0x4, 0x0},
      {0x4, 0x5, 0x0, kAny, QOR_WAIT_FOREVER, ZU_Status_SUCCESS, 0x4, 0x4},
      {0xF0, 0x0F, 0x0, kAny, 0, ZU_Status_TIMEOUT, 0, 0xF0},
      {0x0, 0x3, 0x3, kAny, 20, ZU_Status_TIMEOUT, 0, 0x0},
      // clear bits outside the wait mask are cleared too
      {0xFF, 0x01, 0xFFFFFFFF, kAny, QOR_WAIT_FOREVER, ZU_Status_SUCCESS, 0xFF, 0x0},
      {0x30, 0x0, 0x10, kAll, 0, ZU_Status_SUCCESS, 0x30, 0x20},
  };
  for (const auto &c : cases) {
    ZU_Event_Flag_Type flag = make_flag(c.initial);
    ASSERT_NE(flag, nullptr);
    uint32_t seen = 0;
    EXPECT_EQ(ZU_Event_Flag_Wait(flag, c.wait, c.clear, c.policy, c.timeout, &seen), c.status)
        << std::hex << c.initial << " " << c.wait << " policy " << c.policy;
    if (c.status == ZU_Status_SUCCESS) {
      EXPECT_EQ(seen, c.seen);
    }
    EXPECT_EQ(mask_of(flag), c.after);
    EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
  }
}

TEST(EventFlag, WaitWithoutAPlaceForTheMaskFailsUntouched) {
  ZU_Event_Flag_Type flag = make_flag(0x3);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(ZU_Event_Flag_Wait(flag, 0x1, 0x1, kAny, 0, nullptr), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Event_Flag_Wait(flag, 0x1, 0x1, kAny, QOR_WAIT_FOREVER, nullptr),
            ZU_Status_PORT_ERROR);
  EXPECT_EQ(mask_of(flag), 0x3u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

// A wait that can never be satisfied (any of no bits, or an unknown policy)
// would block an unbounded caller for good: it is refused at once, while a
// bounded one simply times out. Nothing is cleared either way.
TEST(EventFlag, WaitThatCanNeverHoldDoesNotBlockForever) {
  const struct {
    uint32_t wait, policy, timeout, status;
  } cases[] = {
      {0x0, kAny, QOR_WAIT_FOREVER, ZU_Status_PORT_ERROR},
      {0x0, kAny, 0, ZU_Status_TIMEOUT},
      {0x0, kAny, 20, ZU_Status_TIMEOUT},
      {0xFF, 2, QOR_WAIT_FOREVER, ZU_Status_PORT_ERROR},
      {0xFF, 2, 0, ZU_Status_TIMEOUT},
      // all of no bits holds at once
      {0x0, kAll, QOR_WAIT_FOREVER, ZU_Status_SUCCESS},
  };
  for (const auto &c : cases) {
    ZU_Event_Flag_Type flag = make_flag(0xFF);
    ASSERT_NE(flag, nullptr);
    // The wait runs on its own thread so that a wait that does block fails
    // this test instead of hanging the program (such a waiter is left behind).
    auto seen = std::make_shared<uint32_t>(0);
    std::packaged_task<ZU_Status()> wait([flag, c, seen] {
      return ZU_Event_Flag_Wait(flag, c.wait, 0x1, c.policy, c.timeout, seen.get());
    });
    std::future<ZU_Status> waited = wait.get_future();
    std::thread waiter(std::move(wait));
    if (waited.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      waiter.detach();
      ADD_FAILURE() << "blocked: " << std::hex << c.wait << " policy " << c.policy;
      return;
    }
    waiter.join();
    EXPECT_EQ(waited.get(), c.status) << std::hex << c.wait << " policy " << c.policy;
    EXPECT_EQ(mask_of(flag), c.status == ZU_Status_SUCCESS ? 0xFEu : 0xFFu);
    EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
  }
}

// The all-policy waiter is not released by the first of its two bits: it
// reports the mask only once the second one is there, and clears both.
TEST(EventFlag, AllPolicyWaiterWakesOnlyWhenEveryBitIsSet) {
  ZU_Event_Flag_Type flag = make_flag(0);
  ASSERT_NE(flag, nullptr);
  std::atomic<bool> woke{false};
  uint32_t seen = 0;
  ZU_Status waited = 99;
  std::thread waiter([&] {
    waited = ZU_Event_Flag_Wait(flag, 0x6, 0x6, kAll, kLongWait, &seen);
    woke = true;
  });
  ASSERT_EQ(ZU_Event_Flag_Set(flag, 0x2), ZU_Status_SUCCESS);
  // Another wait on the same flag proves the first bit is there while the
  // all-policy waiter still sleeps on the missing one.
  uint32_t probe = 0;
  ASSERT_EQ(ZU_Event_Flag_Wait(flag, 0x2, 0, kAny, kLongWait, &probe), ZU_Status_SUCCESS);
  EXPECT_FALSE(woke.load());
  ASSERT_EQ(ZU_Event_Flag_Set(flag, 0x4 | 0x100), ZU_Status_SUCCESS);
  waiter.join();
  EXPECT_EQ(waited, ZU_Status_SUCCESS);
  EXPECT_EQ(seen & 0x6u, 0x6u);
  EXPECT_EQ(mask_of(flag), 0x100u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventFlag, AssociateRefusesAnythingButALiveEvent) {
  ZU_Event_Flag_Type flag = make_flag(0);
  ASSERT_NE(flag, nullptr);
  ZU_Status status = 99;
  ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ASSERT_NE(event, nullptr);
  alignas(8) uint32_t fake[16] = {0x12345678};
  EXPECT_EQ(ZU_Event_Flag_Associate(flag, nullptr, 1), ZU_Status_INVALID_OBJECT);
  EXPECT_EQ(ZU_Event_Flag_Associate(flag, reinterpret_cast<ZU_Event_Type>(fake), 1),
            ZU_Status_INVALID_OBJECT);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Associate(flag, event, 1), ZU_Status_INVALID_OBJECT);
  EXPECT_EQ(ZU_Event_Flag_Set(flag, 0x1), ZU_Status_SUCCESS);  // nothing associated
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventFlag, OnlyTriggerOneSignalsTheAssociatedEventOnEverySet) {
  for (uint32_t trigger : {0u, 1u, 2u}) {
    ZU_Event_Flag_Type source = make_flag(0);
    ZU_Event_Flag_Type target = make_flag(0);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    ZU_Status status = 99;
    ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 1, 0, 0, &status);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(ZU_Event_Set_Event_Flag_Notification(event, target, 0x40), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Event_Enable(event), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Event_Flag_Associate(source, event, trigger), ZU_Status_SUCCESS);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(ZU_Event_Flag_Set(source, 0x1), ZU_Status_SUCCESS);
      EXPECT_EQ(mask_of(target), trigger == 1 ? 0x40u : 0u) << trigger;
      ASSERT_EQ(ZU_Event_Flag_Clear(target, 0x40), ZU_Status_SUCCESS);
    }
    // Clearing never signals.
    EXPECT_EQ(ZU_Event_Flag_Clear(source, 0x1), ZU_Status_SUCCESS);
    EXPECT_EQ(mask_of(target), 0u);
    EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
    // The associated event is gone: the set itself still happens.
    EXPECT_EQ(ZU_Event_Flag_Set(source, 0x2),
              trigger == 1 ? ZU_Status_INVALID_HANDLE : ZU_Status_SUCCESS);
    EXPECT_EQ(mask_of(source), 0x2u);
    EXPECT_EQ(ZU_Event_Flag_Delete(source), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Flag_Delete(target), ZU_Status_SUCCESS);
  }
}

TEST(EventFlag, BadHandlesAreRefusedEverywhere) {
  ZU_Event_Flag_Type deleted = make_flag(0);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_Event_Flag_Delete(deleted), ZU_Status_SUCCESS);
  alignas(8) uint32_t fake[16] = {0x12345678};
  ZU_Status status = 99;
  ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ASSERT_NE(event, nullptr);
  for (ZU_Event_Flag_Type bad :
       {static_cast<ZU_Event_Flag_Type>(nullptr), reinterpret_cast<ZU_Event_Flag_Type>(fake),
        deleted}) {
    uint32_t mask = 7;
    EXPECT_EQ(ZU_Event_Flag_Set(bad, 1), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Flag_Clear(bad, 1), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Flag_Peek_Mask(bad, &mask), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(mask, 7u);
    EXPECT_EQ(ZU_Event_Flag_Wait(bad, 1, 1, kAny, 0, &mask), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Flag_Associate(bad, event, 1), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Flag_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
  EXPECT_EQ(fake[0], 0x12345678u);
  EXPECT_EQ(ZU_Event_Delete(event), ZU_Status_SUCCESS);
}

// Competing any-policy consumers on one flag: every set of a producer's bit
// is taken by exactly one of them (the clear happens in the same step as the
// wait), while a bystander sets and clears unrelated bits of the same flag.
TEST(EventFlagStress, CompetingConsumersTakeEverySetExactlyOnce) {
  constexpr int kProducers = 3, kConsumers = 4, kRounds = 1500;
  constexpr uint32_t kStop = 0x80000000, kNoise = 0x00FF0000;
  ZU_Event_Flag_Type work = make_flag(0);
  ZU_Event_Flag_Type acks = make_flag(0);
  ASSERT_NE(work, nullptr);
  ASSERT_NE(acks, nullptr);
  std::array<std::atomic<int>, kProducers> taken{};
  std::atomic<int> failures{0};
  std::atomic<bool> producing{true};

  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      const uint32_t bits = (1u << kProducers) - 1;
      for (;;) {
        uint32_t seen = 0;
        if (ZU_Event_Flag_Wait(work, bits | kStop, bits, kAny, kLongWait, &seen) !=
            ZU_Status_SUCCESS) {
          ++failures;
          return;
        }
        for (int p = 0; p < kProducers; ++p) {
          if ((seen & (1u << p)) == 0) continue;
          ++taken[p];
          if (ZU_Event_Flag_Set(acks, 1u << p) != ZU_Status_SUCCESS) ++failures;
        }
        if ((seen & kStop) != 0) return;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const uint32_t bit = 1u << p;
      for (int round = 0; round < kRounds; ++round) {
        uint32_t seen = 0;
        if (ZU_Event_Flag_Set(work, bit) != ZU_Status_SUCCESS ||
            ZU_Event_Flag_Wait(acks, bit, bit, kAll, kLongWait, &seen) != ZU_Status_SUCCESS) {
          ++failures;
          return;
        }
      }
    });
  }
  std::thread bystander([&] {
    uint32_t mask = 0;
    while (producing.load()) {
      ZU_Event_Flag_Set(work, kNoise);
      ZU_Event_Flag_Peek_Mask(work, &mask);
      ZU_Event_Flag_Clear(work, kNoise);
    }
  });
  for (auto &t : producers) t.join();
  producing = false;
  bystander.join();
  ASSERT_EQ(ZU_Event_Flag_Set(work, kStop), ZU_Status_SUCCESS);
  for (auto &t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(taken[p].load(), kRounds) << p;
  EXPECT_EQ(mask_of(work), kStop);
  EXPECT_EQ(mask_of(acks), 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(work), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(acks), ZU_Status_SUCCESS);
}

// All-policy waiters, each fed by two setters of its own: a waiter always sees
// both of its bits together and takes them both, while every pair runs on
// the same two flags at once.
TEST(EventFlagStress, AllPolicyWaitersSeeWholeSets) {
  constexpr int kPairs = 4, kRounds = 1500;
  ZU_Event_Flag_Type work = make_flag(0);
  ZU_Event_Flag_Type acks = make_flag(0);
  ASSERT_NE(work, nullptr);
  ASSERT_NE(acks, nullptr);
  std::atomic<int> failures{0}, partial{0};
  std::array<std::atomic<int>, kPairs> rounds{};
  std::vector<std::thread> threads;
  for (int pair = 0; pair < kPairs; ++pair) {
    const uint32_t both = 0x3u << (2 * pair);
    threads.emplace_back([&, pair, both] {
      for (int round = 0; round < kRounds; ++round) {
        uint32_t seen = 0;
        if (ZU_Event_Flag_Wait(work, both, both, kAll, kLongWait, &seen) != ZU_Status_SUCCESS) {
          ++failures;
          return;
        }
        if ((seen & both) != both) ++partial;
        ++rounds[pair];
        if (ZU_Event_Flag_Set(acks, both) != ZU_Status_SUCCESS) ++failures;
      }
    });
    for (int half = 0; half < 2; ++half) {
      const uint32_t bit = 1u << (2 * pair + half);
      threads.emplace_back([&, bit] {
        for (int round = 0; round < kRounds; ++round) {
          uint32_t seen = 0;
          if (ZU_Event_Flag_Set(work, bit) != ZU_Status_SUCCESS ||
              ZU_Event_Flag_Wait(acks, bit, bit, kAll, kLongWait, &seen) != ZU_Status_SUCCESS) {
            ++failures;
            return;
          }
        }
      });
    }
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  for (int pair = 0; pair < kPairs; ++pair) EXPECT_EQ(rounds[pair].load(), kRounds);
  EXPECT_EQ(mask_of(work), 0u);
  EXPECT_EQ(mask_of(acks), 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(work), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(acks), ZU_Status_SUCCESS);
}

}  // namespace
