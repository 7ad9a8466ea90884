// Internals shared by the port layer: deadlines, the calling thread's record
// and the thread-handle release that library owners of threads call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qor/port.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qor_internal {

using MonotonicClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

// Marks a wait in which a thread may be terminated (a deferred
// cancellation). A cancelled thread unwinds without the throw at which
// AddressSanitizer clears the stack's shadow, so the frames it leaves would
// stay marked and every later landing pad would be reported; when the wait
// does not return, the shadow of the whole stack is cleared on the way out.
// Costs nothing in other builds.
class CancellableWait {
 public:
  CancellableWait() = default;
  ~CancellableWait() {
#if defined(__SANITIZE_ADDRESS__)
    if (!returned_) __asan_handle_no_return();
#endif
  }
  CancellableWait(const CancellableWait &) = delete;
  CancellableWait &operator=(const CancellableWait &) = delete;
  void returned() { returned_ = true; }

 private:
  bool returned_ = false;
};

// A timeout in milliseconds turned once into an absolute deadline, so that a
// spurious or unrelated wake waits only for what is left.
class Deadline {
 public:
  explicit Deadline(uint32_t timeout_ms)
      : infinite_(timeout_ms == QOR_WAIT_FOREVER),
        at_(MonotonicClock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // A deadline at a point in time, and one that never comes.
  static Deadline until(MonotonicClock::time_point at) { return Deadline(false, at); }
  static Deadline never() { return Deadline(true, MonotonicClock::time_point{}); }
  bool infinite() const { return infinite_; }
  MonotonicClock::time_point at() const { return at_; }

  // Waits on `cv` until `ready()` holds or the deadline passes; true when
  // `ready()` holds.
  template <class Lock, class Predicate>
  bool wait(std::condition_variable &cv, Lock &lock, Predicate ready) const {
    CancellableWait cancellable;
    bool held = true;
    if (infinite_)
      cv.wait(lock, ready);
    else
      held = cv.wait_until(lock, at_, ready);
    cancellable.returned();
    return held;
  }

 private:
  Deadline(bool infinite, MonotonicClock::time_point at) : infinite_(infinite), at_(at) {}
  bool infinite_;
  MonotonicClock::time_point at_;
};

// Counts a waiter in for the length of its wait, under the object's lock. A
// thread terminated in the wait unwinds through it with the lock taken again,
// so the count never keeps a waiter that has gone (which would refuse every
// later delete of the object).
class CountedWaiter {
 public:
  explicit CountedWaiter(uint32_t &count) : count_(count) { ++count_; }
  ~CountedWaiter() { --count_; }
  CountedWaiter(const CountedWaiter &) = delete;
  CountedWaiter &operator=(const CountedWaiter &) = delete;

 private:
  uint32_t &count_;
};

struct MutexCell;

// One per OS thread, whether the port layer started it or not. Its address is
// the thread's identity as a mutex owner and pend lock holder. The mutexes it
// holds are released as abandoned when the thread ends.
struct ThreadRecord {
  std::vector<port_Mutex_Cell *> held_mutexes;
  // Frees every mutex the thread still holds; the next locker owns it.
  void abandon_held_mutexes();
  ~ThreadRecord() { abandon_held_mutexes(); }
};
ThreadRecord &current_thread_record();

// port_Pend, for a waiter that may read the receive socket of `source` (a
// receive-lending token; 0: none) while it waits instead of sleeping.
port_Status port_pend_wait_reading(port_Pend_Type pend, uint32_t timeout_ms, uint64_t source);

// port_Pend_Activate for a caller that holds a lock of its own: the signal
// to a waiter reading a receive socket (a system call) is left to
// port_pend_signal_deferred, which the caller makes once it has let go of
// its lock, so that the woken waiter does not find the lock still held.
// `*deferred` is -1 when there is nothing to signal.
port_Status port_pend_activate_deferring(port_Pend_Type pend, int *deferred);
void port_pend_signal_deferred(int deferred);

// Drops the owner's reference on a thread handle made by port_Thread_Create
// (the thread itself holds the other one); the thread's resources go when
// both are gone. The library's owners of threads call it after the last wait.
void release_thread_handle(port_Thread_Handle thread);
// True once the thread of a handle has ended (its entry returned, it exited
// or it was cancelled); false for a null handle.
bool port_thread_ended(port_Thread_Handle thread);

const char *library_version_text();

// True when the calling thread owns the port mutex.
bool port_mutex_held_by_caller(port_Mutex_Type mutex);

}  // namespace qor_internal
