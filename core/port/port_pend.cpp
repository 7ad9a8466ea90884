// Pends: a wake-up gate over a condition variable. A clone shares the lock of
// the pend it was cloned from and has a condition variable of its own. The
// "caller holds the lock" mark names the holding thread, so only that thread
// skips taking the lock.
#include <atomic>
#include <new>

#include "core/port/port_internal.hpp"

namespace {

enum PendState : uint8_t { kIdle = 0, kActivated = 1, kAborted = 2 };

struct PendLock {
  std::mutex mutex;
  std::atomic<qor_internal::ThreadRecord *> holder{nullptr};

  bool held_by_caller() const {
    return holder.load(std::memory_order_relaxed) == &qor_internal::current_thread_record();
  }
};

}  // namespace

struct port_Pend_Block {
  std::condition_variable wake;
  PendLock own_lock;
  PendLock *lock_in_use = &own_lock;
  // Written under the lock; read without it only by a waiter's short spin.
  std::atomic<uint8_t> state{kIdle};
  uint32_t sleepers = 0;  // waiters asleep on `wake`, under the lock
  bool clone = false;
};

namespace {

// Takes the pend's lock unless the calling thread already holds it through
// port_Pend_Lock.
class PendGuard {
 public:
  explicit PendGuard(port_Pend_Block *pend)
      : pend_lock_(pend->lock_in_use),
        lock_(pend->lock_in_use->mutex, std::defer_lock),
        caller_holds_(pend->lock_in_use->held_by_caller()) {
    if (caller_holds_)
      lock_ = std::unique_lock(pend->lock_in_use->mutex, std::adopt_lock);
    else
      lock_.lock();
  }
  // A wait releases the lock while it sleeps, and another thread may take and
  // release it meanwhile, clearing the mark: the caller's hold is marked again.
  ~PendGuard() {
    if (caller_holds_) {
      pend_lock_->holder.store(&qor_internal::current_thread_record(), std::memory_order_relaxed);
      lock_.release();
    }
  }
  std::unique_lock<std::mutex> &lock() { return lock_; }

 private:
  PendLock *pend_lock_;
  std::unique_lock<std::mutex> lock_;
  bool caller_holds_;
};

port_Status make_pend(port_Pend_Type *pend, port_Pend_Block *source) {
  if (pend == nullptr) return port_Status_ERROR;
  void *block = port_Malloc(sizeof(port_Pend_Block));
  if (block == nullptr) {
    *pend = nullptr;
    return port_Status_ERROR;
  }
  auto *made = new (block) port_Pend_Block;
  if (source != nullptr) {
    made->lock_in_use = source->lock_in_use;
    made->clone = true;
  }
  *pend = made;
  return port_Status_SUCCESS;
}

template <class Change>
port_Status change_state(port_Pend_Block *pend, Change change) {
  if (pend == nullptr) return port_Status_ERROR;
  PendGuard guard(pend);
  change(*pend);
  return port_Status_SUCCESS;
}

}  // namespace

namespace {

// A wake-up usually follows within microseconds when both threads are busy
// exchanging messages; a waiter that does not hold the lock watches the state
// for a short while before it goes to sleep, which saves the sleep and the
// wake-up system calls on that path.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool spin_until_not_idle(port_Pend_Block *pend) {
  const auto until = qor_internal::MonotonicClock::now() + kSpinBeforeSleep;
  for (unsigned i = 1;; ++i) {
    if (pend->state.load(std::memory_order_acquire) != kIdle) return true;
    cpu_relax();
    if ((i & 63) == 0 && qor_internal::MonotonicClock::now() >= until) return false;
  }
}

}  // namespace

extern "C" {

QOR_API port_Status port_Pend_Configure(port_Pend_Type *pend) { return make_pend(pend, nullptr); }

QOR_API port_Status port_Pend_Clone(port_Pend_Type *pend, port_Pend_Type source) {
  if (source == nullptr) {
    if (pend != nullptr) *pend = nullptr;
    return port_Status_ERROR;
  }
  return make_pend(pend, source);
}

QOR_API port_Status port_Pend(port_Pend_Type pend, uint32_t timeout_ms) {
  if (pend == nullptr) return port_Status_ERROR;
  qor_internal::Deadline deadline(timeout_ms);
  if (timeout_ms != 0 && !pend->lock_in_use->held_by_caller()) spin_until_not_idle(pend);
  PendGuard guard(pend);
  if (pend->state == kIdle) {
    if (timeout_ms == 0) return port_Status_TIMEOUT;
    qor_internal::CountedWaiter sleeping(pend->sleepers);
    if (!deadline.wait(pend->wake, guard.lock(), [&] { return pend->state != kIdle; }))
      return port_Status_TIMEOUT;
  }
  return pend->state == kAborted ? port_Status_ABORTED : port_Status_SUCCESS;
}

QOR_API port_Status port_Pend_Activate(port_Pend_Type pend) {
  return change_state(pend, [](port_Pend_Block &p) {
    p.state = kActivated;
    if (p.sleepers != 0) p.wake.notify_one();
  });
}

QOR_API port_Status port_Pend_Activate_All(port_Pend_Type pend) {
  return change_state(pend, [](port_Pend_Block &p) {
    p.state = kActivated;
    if (p.sleepers != 0) p.wake.notify_all();
  });
}

QOR_API port_Status port_Pend_Abort_All(port_Pend_Type pend) {
  return change_state(pend, [](port_Pend_Block &p) {
    p.state = kAborted;
    if (p.sleepers != 0) p.wake.notify_all();
  });
}

QOR_API port_Status port_Pend_Reset(port_Pend_Type pend) {
  return change_state(pend, [](port_Pend_Block &p) { p.state = kIdle; });
}

QOR_API port_Status port_Pend_Lock(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  PendLock *lock = pend->lock_in_use;
  if (lock->held_by_caller()) return port_Status_ERROR;  // not recursive
  lock->mutex.lock();
  lock->holder.store(&qor_internal::current_thread_record(), std::memory_order_relaxed);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Pend_Unlock(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  PendLock *lock = pend->lock_in_use;
  if (!lock->held_by_caller()) return port_Status_ERROR;
  lock->holder.store(nullptr, std::memory_order_relaxed);
  lock->mutex.unlock();
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Pend_Destroy(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  pend->~port_Pend_Block();
  port_Free(pend);
  return port_Status_SUCCESS;
}

}  // extern "C"
