// Waiting for a condition that other threads make true by changing atomic
// words, for the port layer's own primitives: a short adaptive spin, then a
// sleep on a condition variable that a waker only touches when somebody is
// asleep there, so a hand-off between two running threads makes no system
// call, and one to a sleeping thread makes one (its wake).
//
// The handshake: a sleeper counts itself in (sequentially consistent) under
// the gate's mutex before it looks at its condition and sleeps; a waker
// changes the condition (sequentially consistent) and then looks at the
// count. Either the sleeper sees the change or the waker sees the sleeper,
// and a waker that sees one passes through the mutex before it notifies, so
// the notification cannot fall between the sleeper's look and its sleep.
// Notifications are made after the mutex is left.
//
// A waker still touches the object after its change let the waiter go, and
// the waiter may then free it (a mutex locked, unlocked and deleted at once):
// a waker stays counted from before its change until its last touch, and a
// delete waits for that count to fall to zero first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/port/port_internal.hpp"

namespace qor_internal {

// One pause in a spin.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class SleepGate {
 public:
  // Sleeps until `ready()` holds or the deadline passes; the result of the
  // last `ready()`. A sleep is a cancellation point (a terminated thread
  // unwinds from it with its count taken back).
  template <class Ready>
  bool sleep_until(Ready ready, const Deadline &deadline) {
    std::unique_lock lock(mutex_);
    Counted counted(sleepers_);
    return deadline.wait(wake_, lock, ready);
  }
  // Wake sleepers after the condition they wait for was changed.
  void wake_one() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard pass(mutex_); }
    wake_.notify_one();
  }
  void wake_all() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard pass(mutex_); }
    wake_.notify_all();
  }
  uint32_t sleepers() const { return sleepers_.load(std::memory_order_acquire); }

  static constexpr int kWakerSpinUs = 10;
  // Spans a waker's change of the condition and everything it does to the
  // object after it.
  class Waking {
   public:
    explicit Waking(SleepGate &gate) : gate_(gate) {
      gate_.wakers_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Waking() { gate_.wakers_.fetch_sub(1, std::memory_order_release); }
    Waking(const Waking &) = delete;
    Waking &operator=(const Waking &) = delete;

   private:
    SleepGate &gate_;
  };
  // Before the object is freed: waits for the wakers still inside (each is
  // only finishing its notification).
  // A waker may be in a system call (a futex wake, a descriptor signal), so
  // this spins for about as long as one takes before it yields.
  void wait_for_wakers() const {
    if (wakers_.load(std::memory_order_acquire) == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kWakerSpinUs);
    for (unsigned round = 1; wakers_.load(std::memory_order_acquire) != 0; ++round) {
      if ((round & 63) != 0 || std::chrono::steady_clock::now() < until)
        cpu_relax();
      else
        std::this_thread::yield();
    }
  }

 private:
  class Counted {
   public:
    explicit Counted(std::atomic<uint32_t> &count) : count_(count) {
      count_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Counted() { count_.fetch_sub(1, std::memory_order_release); }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;

   private:
    std::atomic<uint32_t> &count_;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint32_t> wakers_{0};
};

// Nanoseconds on the monotonic clock, for measuring spins and waits.
inline uint64_t monotonic_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   MonotonicClock::now().time_since_epoch())
                                   .count());
}

// How long a waiter spins before it sleeps, learnt from how long the recent
// waits on the same object took until their condition came true (the waker
// notes the time when somebody waits). Waits that end within the longest
// spin keep the spin at about twice their usual length; waits that outlast
// it make the spin short, so a path whose waits always outlast the spin
// stops spinning. Every 32nd wait of such a path probes again with the
// longest spin.
class AdaptiveSpin {
 public:
  static constexpr uint32_t kLongestNs = 20000;
  static constexpr uint32_t kShortestNs = 300;

  // `fitting_ns`: the least spin of a path whose waits end within the
  // longest spin (the longest itself: spin fully or hardly at all).
  explicit AdaptiveSpin(uint32_t longest_ns = kLongestNs, uint32_t fitting_ns = kShortestNs)
      : longest_ns_(longest_ns), fitting_ns_(fitting_ns), average_ns_(longest_ns / 4) {}
  AdaptiveSpin(const AdaptiveSpin &) = delete;
  AdaptiveSpin &operator=(const AdaptiveSpin &) = delete;

  // One wait, from its spin to its end; a wait that is cancelled ends too.
  class Watch {
   public:
    explicit Watch(AdaptiveSpin &spin)
        : spin_(spin), budget_ns_(spin.begin()), started_ns_(monotonic_ns()) {}
    ~Watch() { spin_.end(started_ns_, satisfied_); }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    uint32_t budget_ns() const { return budget_ns_; }
    void satisfied() { satisfied_ = true; }

   private:
    AdaptiveSpin &spin_;
    uint32_t budget_ns_;
    uint64_t started_ns_;
    bool satisfied_ = false;
  };

  // The waker made the condition true (called after the change).
  void note_ready() {
    if (watchers_.load(std::memory_order_seq_cst) != 0)
      ready_ns_.store(monotonic_ns(), std::memory_order_relaxed);
  }

 private:
  uint32_t begin() {
    watchers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t average = average_ns_.load(std::memory_order_relaxed);
    if (average <= longest_ns_ / 2) return average * 2 > fitting_ns_ ? average * 2 : fitting_ns_;
    const uint32_t wait = probes_.fetch_add(1, std::memory_order_relaxed);
    return (wait & 31) == 0 ? longest_ns_ : kShortestNs;
  }
  void end(uint64_t started_ns, bool satisfied) {
    const uint64_t now = monotonic_ns();
    uint64_t took = now - started_ns;
    if (satisfied) {
      const uint64_t ready = ready_ns_.load(std::memory_order_relaxed);
      if (ready >= started_ns && ready <= now) took = ready - started_ns;
    }
    watchers_.fetch_sub(1, std::memory_order_relaxed);
    const uint32_t sample =
        took > 4 * uint64_t{longest_ns_} ? 4 * longest_ns_ : static_cast<uint32_t>(took);
    const uint32_t average = average_ns_.load(std::memory_order_relaxed);
    // A lost update between two waiters only leaves one sample out.
    average_ns_.store(average - average / 8 + sample / 8, std::memory_order_relaxed);
  }

  const uint32_t longest_ns_;
  const uint32_t fitting_ns_;
  std::atomic<uint32_t> watchers_{0};
  std::atomic<uint64_t> ready_ns_{0};
  std::atomic<uint32_t> average_ns_;
  std::atomic<uint32_t> probes_{0};
};

// Spins until `ready()` holds or `budget_ns` has passed; true when it holds.
// The clock is read after every `looks_per_clock` looks: a pause can take as
// long as a clock read (about 30 ns on some processors), so a look that
// pauses several times itself wants the clock after every look, or a short
// budget would be overrun many times over.
template <class Ready>
bool spin_until(Ready ready, uint32_t budget_ns, unsigned looks_per_clock = 8) {
  const uint64_t until = monotonic_ns() + budget_ns;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if (i % looks_per_clock == 0 && monotonic_ns() >= until) return ready();
  }
}

}  // namespace qor_internal
