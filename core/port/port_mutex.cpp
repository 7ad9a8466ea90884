// Recursive, timed mutex cells. The owner is one atomic word: an
// uncontended lock and unlock are one atomic operation each, a contended
// lock spins for a while (as long as recent waits for the mutex took) and
// then sleeps, and an unlock wakes a sleeper only when there is one
// (port_wait.hpp). Ownership is known, so only the owner may unlock, timed
// waits use monotonic deadlines, and a mutex whose owner thread ended is
// handed to the next locker as abandoned.
#include <algorithm>
#include <new>

#include "core/port/port_internal.hpp"
#include "core/port/port_wait.hpp"

struct port_Mutex_Cell {
  std::atomic<qor_internal::ThreadRecord *> owner{nullptr};
  uint32_t count = 0;  // levels of the owner; changed by the owner only
  // Threads in a lock that did not succeed at once (spinning or asleep).
  std::atomic<uint32_t> waiters{0};
  qor_internal::SleepGate gate;
  qor_internal::AdaptiveSpin spin;
};

namespace qor_internal {

namespace {

// The calling thread's record. The pointer has no destructor, so that the
// main thread's static destructors (an application's global wrappers), which
// run after its thread-local objects are gone, still find a record; one made
// then is never freed.
thread_local ThreadRecord *thread_record = nullptr;
thread_local bool thread_record_retired = false;

// Frees the record (and the mutexes it still holds) when the thread ends.
struct RecordRetirer {
  ~RecordRetirer() {
    ThreadRecord *record = thread_record;
    thread_record = nullptr;
    thread_record_retired = true;
    delete record;
  }
};
thread_local RecordRetirer record_retirer;

bool try_take(port_Mutex_Cell *cell, ThreadRecord *self) {
  ThreadRecord *free = nullptr;
  return cell->owner.compare_exchange_strong(free, self, std::memory_order_seq_cst,
                                             std::memory_order_relaxed);
}

void release(port_Mutex_Cell *cell) {
  qor_internal::SleepGate::Waking waking(cell->gate);
  cell->count = 0;
  cell->owner.store(nullptr, std::memory_order_seq_cst);
  cell->spin.note_ready();
  cell->gate.wake_one();
}

// Counts a waiter for the length of its wait; a thread terminated in the
// wait unwinds through it.
class Waiting {
 public:
  explicit Waiting(std::atomic<uint32_t> &count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Waiting() { count_.fetch_sub(1, std::memory_order_release); }
  Waiting(const Waiting &) = delete;
  Waiting &operator=(const Waiting &) = delete;

 private:
  std::atomic<uint32_t> &count_;
};

}  // namespace

ThreadRecord &current_thread_record() {
  if (thread_record == nullptr) {
    thread_record = new ThreadRecord;
    if (!thread_record_retired) (void)&record_retirer;  // made now, runs at the thread's end
  }
  return *thread_record;
}

// The thread is ending: every mutex it still holds becomes free, and the next
// locker owns it (Win32 reports such a mutex as abandoned; the lock succeeds).
void ThreadRecord::abandon_held_mutexes() {
  for (port_Mutex_Cell *cell : held_mutexes) release(cell);
  held_mutexes.clear();
}

bool port_mutex_held_by_caller(port_Mutex_Type cell) {
  return cell != nullptr &&
         cell->owner.load(std::memory_order_relaxed) == &current_thread_record();
}

}  // namespace qor_internal

using qor_internal::current_thread_record;

extern "C" {

QOR_API port_Status port_Mutex_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Mutex_Destroy(void) { return port_Status_SUCCESS; }

QOR_API port_Status port_Mutex_Create(port_Mutex_Type *mutex) {
  if (mutex == nullptr) return port_Status_ERROR;
  void *block = port_Malloc(sizeof(port_Mutex_Cell));
  if (block == nullptr) {
    *mutex = nullptr;
    return port_Status_ERROR;
  }
  *mutex = new (block) port_Mutex_Cell;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Mutex_Lock(port_Mutex_Type cell, uint32_t timeout_ms) {
  if (cell == nullptr) return port_Status_ERROR;
  auto &self = current_thread_record();
  if (cell->owner.load(std::memory_order_relaxed) == &self) {
    ++cell->count;
    return port_Status_SUCCESS;
  }
  if (!qor_internal::try_take(cell, &self)) {
    if (timeout_ms == 0) return port_Status_TIMEOUT;
    const qor_internal::Deadline deadline(timeout_ms);
    qor_internal::Waiting waiting(cell->waiters);
    auto taken = [&] {
      return cell->owner.load(std::memory_order_relaxed) == nullptr &&
             qor_internal::try_take(cell, &self);
    };
    qor_internal::AdaptiveSpin::Watch watch(cell->spin);
    if (!qor_internal::spin_until(taken, watch.budget_ns()) &&
        !cell->gate.sleep_until(taken, deadline))
      return port_Status_TIMEOUT;
    watch.satisfied();
  }
  cell->count = 1;
  self.held_mutexes.push_back(cell);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Mutex_Unlock(port_Mutex_Type cell) {
  if (cell == nullptr) return port_Status_ERROR;
  auto &self = current_thread_record();
  if (cell->owner.load(std::memory_order_relaxed) != &self) return port_Status_ERROR;
  if (--cell->count == 0) {
    auto &held = self.held_mutexes;
    held.erase(std::find(held.rbegin(), held.rend(), cell).base() - 1);
    qor_internal::release(cell);
  }
  return port_Status_SUCCESS;
}

// A cell that another thread holds or waits for is not freed: it would be
// used after the free. The delete is refused and the cell stays valid.
QOR_API port_Status port_Mutex_Delete(port_Mutex_Type cell) {
  if (cell == nullptr) return port_Status_ERROR;
  auto &self = current_thread_record();
  qor_internal::ThreadRecord *owner = cell->owner.load(std::memory_order_acquire);
  if ((owner != nullptr && owner != &self) ||
      cell->waiters.load(std::memory_order_acquire) != 0 || cell->gate.sleepers() != 0)
    return port_Status_ERROR;
  // An unlock that let this thread in may still be finishing its wake-up.
  cell->gate.wait_for_wakers();
  if (owner == &self) {
    auto &held = self.held_mutexes;
    held.erase(std::find(held.rbegin(), held.rend(), cell).base() - 1);
    cell->owner.store(nullptr, std::memory_order_relaxed);
  }
  cell->~port_Mutex_Cell();
  port_Free(cell);
  return port_Status_SUCCESS;
}

}  // extern "C"
