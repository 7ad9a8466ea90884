// A transfer function that records which entry it served with which
// operation, can fail an entry's initialise and can hold a read of one entry
// until the test lets it go; and entries made over it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/memory_mapped/memory_mapped_internal.hpp"
#include "qor/zu_memory_mapped.h"

namespace memory_mapped_test {

constexpr size_t kProbeEntries = 8;

class Probe {
 public:
  Probe() { current() = this; }
  ~Probe() { current() = nullptr; }

  static Probe *&current() {
    static Probe *probe = nullptr;
    return probe;
  }

  // An entry served by the probe: it reads into a local byte, so nothing is
  // sent anywhere.
  zu_memory_mapped_entry_structure entry(size_t index, uint32_t period, uint32_t event_mask) {
    zu_memory_mapped_entry_structure made{};
    made.transfer_function = &Probe::transfer;
    made.period = period;
    made.event_mask = event_mask;
    made.device = {&locals_[index], 0, 1, &slots_[index], 0, 1, 1};
    slots_[index] = static_cast<int>(index);
    return made;
  }

  // Operations the probe served, in order.
  std::vector<std::pair<size_t, uint32_t>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t reads_of(size_t index) {
    std::lock_guard lock(mutex_);
    size_t reads = 0;
    for (const auto &[entry, operation] : calls_)
      if (entry == index && operation == ZU_MEMORY_MAPPED_READ) ++reads;
    return reads;
  }
  // The entries read, in order.
  std::vector<size_t> reads() {
    std::lock_guard lock(mutex_);
    std::vector<size_t> entries;
    for (const auto &[entry, operation] : calls_)
      if (operation == ZU_MEMORY_MAPPED_READ) entries.push_back(entry);
    return entries;
  }
  bool wait_reads(size_t total, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return read_count() >= total; });
  }

  void fail_initialise(size_t index, ZU_Status status) {
    std::lock_guard lock(mutex_);
    initialise_results_[index] = status;
  }
  // Reads of `index` wait until release() once hold() was called.
  void hold(size_t index) {
    std::lock_guard lock(mutex_);
    held_ = static_cast<int>(index);
    holding_ = true;
  }
  bool wait_holding(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inside_hold_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }

 private:
  size_t read_count() const {
    size_t reads = 0;
    for (const auto &call : calls_)
      if (call.second == ZU_MEMORY_MAPPED_READ) ++reads;
    return reads;
  }

  static ZU_Status transfer(const zu_memory_mapped_device_structure *device, uint32_t operation,
                            void *, uint32_t) {
    Probe &probe = *current();
    const auto index = static_cast<size_t>(*static_cast<const int *>(device->device_address));
    std::unique_lock lock(probe.mutex_);
    probe.calls_.push_back({index, operation});
    probe.changed_.notify_all();
    if (operation == ZU_MEMORY_MAPPED_INITIALIZE) return probe.initialise_results_[index];
    if (operation == ZU_MEMORY_MAPPED_READ && probe.holding_ &&
        static_cast<int>(index) == probe.held_) {
      probe.inside_hold_ = true;
      probe.changed_.notify_all();
      probe.changed_.wait(lock, [&] { return !probe.holding_; });
      probe.inside_hold_ = false;
    }
    return ZU_Status_SUCCESS;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<size_t, uint32_t>> calls_;
  ZU_Status initialise_results_[kProbeEntries] = {};
  int held_ = -1;
  bool holding_ = false;
  bool inside_hold_ = false;
  uint8_t locals_[kProbeEntries] = {};
  int slots_[kProbeEntries] = {};
};

// Waits until the object's thread has finished `cycles` wakes in all.
inline bool wait_cycles(zu_memory_mapped_periodic_read_structure *object, uint64_t cycles,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (object->cycles.load(std::memory_order_acquire) < cycles) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline uint64_t cycles_of(zu_memory_mapped_periodic_read_structure *object) {
  return object->cycles.load(std::memory_order_acquire);
}

}  // namespace memory_mapped_test
