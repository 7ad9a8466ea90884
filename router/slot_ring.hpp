// A bounded ring of 32-bit numbers that any number of threads push to and
// pop from without a lock (each cell carries a sequence number that says
// whose turn it is), made once with its capacity and never allocating
// afterwards. The endpoint queue keeps the numbers of its free elements in
// one, so that a sender reserves an element and writes its stream before it
// takes the endpoint's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "qor/zu_log.h"  // ZU_Allocate, ZU_Free

namespace qor_internal {

// Fields this far apart never share a cache line.
constexpr size_t kCacheLineSize = 64;

class SlotRing {
 public:
  SlotRing() = default;
  SlotRing(const SlotRing &) = delete;
  SlotRing &operator=(const SlotRing &) = delete;
  ~SlotRing() { destroy(); }

  // Room for at least `capacity` numbers; false when it cannot be had.
  bool create(uint32_t capacity) {
    uint32_t size = 1;
    while (size < capacity) {
      if (size > (1u << 30)) return false;
      size <<= 1;
    }
    void *block = ZU_Allocate(sizeof(Cell) * size);
    if (block == nullptr) return false;
    cells_ = static_cast<Cell *>(block);
    for (uint32_t i = 0; i < size; ++i) new (&cells_[i]) Cell{i, 0};
    mask_ = size - 1;
    push_at_.store(0, std::memory_order_relaxed);
    pop_at_.store(0, std::memory_order_relaxed);
    return true;
  }
  void destroy() {
    ZU_Free(cells_);
    cells_ = nullptr;
  }

  // False when the ring is full.
  bool push(uint32_t value) {
    uint32_t at = push_at_.load(std::memory_order_relaxed);
    for (;;) {
      Cell &cell = cells_[at & mask_];
      const auto turn = static_cast<int32_t>(cell.sequence.load(std::memory_order_acquire) - at);
      if (turn == 0) {
        if (push_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.sequence.store(at + 1, std::memory_order_release);
          return true;
        }
      } else if (turn < 0) {
        return false;
      } else {
        at = push_at_.load(std::memory_order_relaxed);
      }
    }
  }

  // False when the ring is empty.
  bool pop(uint32_t *value) {
    uint32_t at = pop_at_.load(std::memory_order_relaxed);
    for (;;) {
      Cell &cell = cells_[at & mask_];
      const auto turn =
          static_cast<int32_t>(cell.sequence.load(std::memory_order_acquire) - (at + 1));
      if (turn == 0) {
        if (pop_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
          *value = cell.value;
          cell.sequence.store(at + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (turn < 0) {
        return false;
      } else {
        at = pop_at_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  struct Cell {
    std::atomic<uint32_t> sequence;
    uint32_t value;
  };
  // Pushers and poppers work on different cache lines, and neither shares
  // one with the fields around the ring.
  char lead_[kCacheLineSize] = {};
  Cell *cells_ = nullptr;
  uint32_t mask_ = 0;
  char pad0_[kCacheLineSize] = {};
  std::atomic<uint32_t> push_at_{0};
  char pad1_[kCacheLineSize] = {};
  std::atomic<uint32_t> pop_at_{0};
  char trail_[kCacheLineSize] = {};
};

}  // namespace qor_internal
