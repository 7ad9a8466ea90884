// Pends: a wake-up gate. The state lives in one atomic word, so activating,
// aborting and resetting take no lock, and a waiter that the activation
// finds spinning needs no wake-up at all; a sleeping waiter is woken with
// one notification made outside any lock (port_wait.hpp).
//
// A waiter may instead read a lendable receive socket while it waits
// (port_pend_wait_reading, core/port/receive_lending.hpp): it puts its
// thread's wake descriptor in the pend, which every activation signals; it
// takes it out before it returns and waits for the activations still
// signalling it.
//
// The pend's lock (port_Pend_Lock) is shared with the pend's clones and
// named after the holding thread. While another thread holds it, a state
// change or a wait of this thread waits for it, as if every operation ran
// under the lock: the lock's holder sets a bit in the word of every pend
// that shares the lock, and a change is a compare-and-swap that only
// succeeds while that bit is clear. The holder itself changes the state
// directly, and its wait releases the lock while it sleeps.
//
// Ownership: the lock is a block of its own, shared by the pend it was made
// with and that pend's clones, and freed with the last of them; each of them
// is linked into the lock's list (under the list's mutex) from its configure
// to its destroy.
#include <atomic>
#include <new>
#include <optional>

#include "core/port/port_internal.hpp"
#include "core/port/port_wait.hpp"
#include "core/port/receive_lending.hpp"

namespace {

using qor_internal::AdaptiveSpin;
using qor_internal::Deadline;
using qor_internal::SleepGate;

enum PendState : uint32_t { kIdle = 0, kActivated = 1, kAborted = 2 };
constexpr uint32_t kStateMask = 3;
// Set in the word while a thread holds the pend's lock.
constexpr uint32_t kLockedBit = 4;

uint32_t state_of(uint32_t word) { return word & kStateMask; }

struct PendLock {
  std::atomic<uint32_t> references{1};  // the pends that share it
  std::mutex mutex;
  std::atomic<qor_internal::ThreadRecord *> holder{nullptr};
  std::mutex sharers_guard;  // the list of pends that share this lock
  port_Pend_Block *sharers = nullptr;

  bool held_by_caller() const {
    return holder.load(std::memory_order_relaxed) == &qor_internal::current_thread_record();
  }
};

}  // namespace

struct port_Pend_Block {
  std::atomic<uint32_t> word{kIdle};
  SleepGate gate;
  AdaptiveSpin spin;
  // The wake descriptor of a waiter that reads a receive socket while it
  // waits (-1: none); an activation signals it.
  std::atomic<int> lender_wake{-1};
  PendLock *lock_in_use = nullptr;
  port_Pend_Block *next_sharer = nullptr;  // under lock_in_use->sharers_guard
};

namespace {

// Marks every pend of the lock as locked (or no longer), with the list held.
void mark_sharers(PendLock *lock, bool locked) {
  std::lock_guard list(lock->sharers_guard);
  for (port_Pend_Block *pend = lock->sharers; pend != nullptr; pend = pend->next_sharer) {
    if (locked)
      pend->word.fetch_or(kLockedBit, std::memory_order_seq_cst);
    else
      pend->word.fetch_and(~kLockedBit, std::memory_order_seq_cst);
  }
}

void take_lock(PendLock *lock) {
  lock->mutex.lock();
  lock->holder.store(&qor_internal::current_thread_record(), std::memory_order_relaxed);
  mark_sharers(lock, true);
}

void give_lock(PendLock *lock) {
  mark_sharers(lock, false);
  lock->holder.store(nullptr, std::memory_order_relaxed);
  lock->mutex.unlock();
}

// Waits until the thread that holds the lock lets go of it.
void wait_for_holder(PendLock *lock) {
  std::lock_guard passing(lock->mutex);
}

void link_sharer(port_Pend_Block *pend) {
  PendLock *lock = pend->lock_in_use;
  std::lock_guard list(lock->sharers_guard);
  pend->next_sharer = lock->sharers;
  lock->sharers = pend;
  if (lock->holder.load(std::memory_order_relaxed) != nullptr)
    pend->word.fetch_or(kLockedBit, std::memory_order_seq_cst);
}

void unlink_sharer(port_Pend_Block *pend) {
  PendLock *lock = pend->lock_in_use;
  std::lock_guard list(lock->sharers_guard);
  for (port_Pend_Block **at = &lock->sharers; *at != nullptr; at = &(*at)->next_sharer) {
    if (*at == pend) {
      *at = pend->next_sharer;
      return;
    }
  }
}

port_Status make_pend(port_Pend_Type *pend, port_Pend_Block *source) {
  if (pend == nullptr) return port_Status_ERROR;
  void *block = port_Malloc(sizeof(port_Pend_Block));
  if (block == nullptr) {
    *pend = nullptr;
    return port_Status_ERROR;
  }
  PendLock *lock = nullptr;
  if (source != nullptr) {
    lock = source->lock_in_use;
    lock->references.fetch_add(1, std::memory_order_relaxed);
  } else {
    void *lock_block = port_Malloc(sizeof(PendLock));
    if (lock_block == nullptr) {
      port_Free(block);
      *pend = nullptr;
      return port_Status_ERROR;
    }
    lock = new (lock_block) PendLock;
  }
  auto *made = new (block) port_Pend_Block;
  made->lock_in_use = lock;
  link_sharer(made);
  *pend = made;
  return port_Status_SUCCESS;
}

// Sets the state; the change waits for another thread's hold of the lock.
void change_state(port_Pend_Block *pend, uint32_t state) {
  const bool holder = pend->lock_in_use->held_by_caller();
  uint32_t word = pend->word.load(std::memory_order_relaxed);
  for (;;) {
    if (!holder && (word & kLockedBit) != 0) {
      wait_for_holder(pend->lock_in_use);
      word = pend->word.load(std::memory_order_relaxed);
      continue;
    }
    if (pend->word.compare_exchange_weak(word, (word & ~kStateMask) | state,
                                         std::memory_order_seq_cst, std::memory_order_relaxed))
      return;
  }
}

port_Status result_of(uint32_t word) {
  return state_of(word) == kAborted ? port_Status_ABORTED : port_Status_SUCCESS;
}

// The holder's wait: the lock is let go while it sleeps and taken again.
port_Status wait_holding_the_lock(port_Pend_Block *pend, const Deadline &deadline) {
  PendLock *lock = pend->lock_in_use;
  give_lock(lock);
  const bool woken = pend->gate.sleep_until(
      [&] { return state_of(pend->word.load(std::memory_order_seq_cst)) != kIdle; }, deadline);
  take_lock(lock);
  const uint32_t word = pend->word.load(std::memory_order_seq_cst);
  if (!woken && state_of(word) == kIdle) return port_Status_TIMEOUT;
  return result_of(word);
}

enum class Wake : uint8_t { kOne, kAll };

// An activation or abort, inside the waker hold on the pend: the state, the
// sleepers, and the claim on a lending waiter's descriptor, which the
// caller signals once it has let go (a waiter need not wait for that).
int change_and_wake(port_Pend_Block *pend, uint32_t state, Wake wake) {
  SleepGate::Waking waking(pend->gate);
  change_state(pend, state);
  if (state == kActivated) pend->spin.note_ready();
  if (wake == Wake::kAll)
    pend->gate.wake_all();
  else
    pend->gate.wake_one();
  return qor_internal::claim_waker(pend->lender_wake);
}

port_Status change_wake_and_signal(port_Pend_Block *pend, uint32_t state, Wake wake) {
  if (pend == nullptr) return port_Status_ERROR;
  qor_internal::signal_claimed_waker(change_and_wake(pend, state, wake));
  return port_Status_SUCCESS;
}

}  // namespace

namespace qor_internal {

port_Status port_pend_activate_deferring(port_Pend_Type pend, int *deferred) {
  *deferred = -1;
  if (pend == nullptr) return port_Status_ERROR;
  *deferred = change_and_wake(pend, kActivated, Wake::kOne);
  return port_Status_SUCCESS;
}

void port_pend_signal_deferred(int deferred) { signal_claimed_waker(deferred); }

port_Status port_pend_wait_reading(port_Pend_Type pend, uint32_t timeout_ms, uint64_t source) {
  if (pend == nullptr) return port_Status_ERROR;
  const Deadline deadline(timeout_ms);
  PendLock *lock = pend->lock_in_use;
  const bool holder = lock->held_by_caller();
  auto settled = [&] { return state_of(pend->word.load(std::memory_order_seq_cst)) != kIdle; };
  std::optional<AdaptiveSpin::Watch> watch;  // from the spin on
  auto finish = [&](port_Status result) {
    if (watch && result != port_Status_TIMEOUT) watch->satisfied();
    return result;
  };
  bool lent = false;
  for (;;) {
    const uint32_t word = pend->word.load(std::memory_order_seq_cst);
    if (!holder && (word & kLockedBit) != 0) {
      wait_for_holder(lock);
      continue;
    }
    if (state_of(word) != kIdle) return finish(result_of(word));
    if (timeout_ms == 0) return port_Status_TIMEOUT;
    if (holder) return wait_holding_the_lock(pend, deadline);
    if (!watch) {
      watch.emplace(pend->spin);
      if (qor_internal::spin_until(settled, watch->budget_ns())) continue;
    }
    if (source != 0 && !lent) {
      lent = true;
      const LentWait waited = wait_reading_source(
          source, deadline,
          [](const void *block) {
            const auto *self = static_cast<const port_Pend_Block *>(block);
            return state_of(self->word.load(std::memory_order_seq_cst)) != kIdle;
          },
          pend, pend->lender_wake);
      if (waited != LentWait::kNotLent) {
        if (waited == LentWait::kTimedOut && !settled()) return finish(port_Status_TIMEOUT);
        continue;
      }
    }
    if (!pend->gate.sleep_until(settled, deadline) && !settled())
      return finish(port_Status_TIMEOUT);
  }
}

}  // namespace qor_internal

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
  return qor_internal::port_pend_wait_reading(pend, timeout_ms, 0);
}

QOR_API port_Status port_Pend_Activate(port_Pend_Type pend) {
  return change_wake_and_signal(pend, kActivated, Wake::kOne);
}

QOR_API port_Status port_Pend_Activate_All(port_Pend_Type pend) {
  return change_wake_and_signal(pend, kActivated, Wake::kAll);
}

QOR_API port_Status port_Pend_Abort_All(port_Pend_Type pend) {
  return change_wake_and_signal(pend, kAborted, Wake::kAll);
}

QOR_API port_Status port_Pend_Reset(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  change_state(pend, kIdle);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Pend_Lock(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  PendLock *lock = pend->lock_in_use;
  if (lock->held_by_caller()) return port_Status_ERROR;  // not recursive
  take_lock(lock);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Pend_Unlock(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  PendLock *lock = pend->lock_in_use;
  if (!lock->held_by_caller()) return port_Status_ERROR;
  give_lock(lock);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Pend_Destroy(port_Pend_Type pend) {
  if (pend == nullptr) return port_Status_ERROR;
  // An activation that let a waiter go may still be finishing its wake-up.
  pend->gate.wait_for_wakers();
  unlink_sharer(pend);
  PendLock *lock = pend->lock_in_use;
  pend->~port_Pend_Block();
  port_Free(pend);
  if (lock->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    lock->~PendLock();
    port_Free(lock);
  }
  return port_Status_SUCCESS;
}

}  // extern "C"
