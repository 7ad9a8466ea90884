// Recursive, timed mutex cells. Built on a guard mutex and a condition
// variable rather than a pthread recursive mutex so that ownership is known
// (only the owner may unlock), timed waits use monotonic deadlines, and a
// mutex whose owner thread ended is handed to the next locker as abandoned.
#include <algorithm>
#include <new>

#include "core/port/port_internal.hpp"

struct port_Mutex_Cell {
  std::mutex guard;
  std::condition_variable released;
  qor_internal::ThreadRecord *owner = nullptr;
  uint32_t count = 0;
  uint32_t waiters = 0;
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
  for (port_Mutex_Cell *cell : held_mutexes) {
    std::lock_guard guard(cell->guard);
    cell->owner = nullptr;
    cell->count = 0;
    if (cell->waiters != 0) cell->released.notify_one();
  }
  held_mutexes.clear();
}

bool port_mutex_held_by_caller(port_Mutex_Type cell) {
  if (cell == nullptr) return false;
  std::lock_guard guard(cell->guard);
  return cell->owner == &current_thread_record();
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
  std::unique_lock guard(cell->guard);
  if (cell->owner == &self) {
    ++cell->count;
    return port_Status_SUCCESS;
  }
  if (cell->owner != nullptr) {
    if (timeout_ms == 0) return port_Status_TIMEOUT;
    qor_internal::Deadline deadline(timeout_ms);
    qor_internal::CountedWaiter waiting(cell->waiters);
    if (!deadline.wait(cell->released, guard, [&] { return cell->owner == nullptr; }))
      return port_Status_TIMEOUT;
  }
  cell->owner = &self;
  cell->count = 1;
  self.held_mutexes.push_back(cell);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Mutex_Unlock(port_Mutex_Type cell) {
  if (cell == nullptr) return port_Status_ERROR;
  auto &self = current_thread_record();
  std::lock_guard guard(cell->guard);
  if (cell->owner != &self) return port_Status_ERROR;
  if (--cell->count == 0) {
    cell->owner = nullptr;
    auto &held = self.held_mutexes;
    held.erase(std::find(held.rbegin(), held.rend(), cell).base() - 1);
    if (cell->waiters != 0) cell->released.notify_one();
  }
  return port_Status_SUCCESS;
}

// A cell that another thread holds or waits for is not freed: it would be
// used after the free. The delete is refused and the cell stays valid.
QOR_API port_Status port_Mutex_Delete(port_Mutex_Type cell) {
  if (cell == nullptr) return port_Status_ERROR;
  auto &self = current_thread_record();
  {
    std::lock_guard guard(cell->guard);
    if ((cell->owner != nullptr && cell->owner != &self) || cell->waiters != 0)
      return port_Status_ERROR;
    if (cell->owner == &self) {
      auto &held = self.held_mutexes;
      held.erase(std::find(held.rbegin(), held.rend(), cell).base() - 1);
      cell->owner = nullptr;
    }
  }
  cell->~port_Mutex_Cell();
  port_Free(cell);
  return port_Status_SUCCESS;
}

}  // extern "C"
