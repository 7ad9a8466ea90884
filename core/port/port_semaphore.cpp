// Counting semaphores with a maximum count (POSIX sem_t has none): a count
// under a guard mutex with a condition variable for takers.
#include <new>

#include "core/port/port_internal.hpp"

// Keeps a count of free units between 0 and a maximum; taking one lowers the count and giving one
// back raises it. Every read or change of the count happens under the guard, and takers that find
// it at 0 sleep on the condition variable. The number of sleepers tells the giving side whether a
// notification is needed, and makes deletion refuse while someone still waits.
struct port_Semaphore_Cell {
  std::mutex guard;
  std::condition_variable available;
  uint32_t count = 0;
  uint32_t maximum = 0;
  uint32_t waiters = 0;
};

extern "C" {

QOR_API port_Status port_Semaphore_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Semaphore_Destroy(void) { return port_Status_SUCCESS; }

QOR_API port_Status port_Semaphore_Create(port_Semaphore_Type *semaphore, uint32_t maximum_count,
                                          uint32_t /*reserved*/, uint32_t initially_available) {
  if (semaphore == nullptr) return port_Status_ERROR;
  *semaphore = nullptr;
  if (maximum_count == 0) return port_Status_ERROR;  // Win32 refuses a maximum of 0
  void *block = port_Malloc(sizeof(port_Semaphore_Cell));
  if (block == nullptr) return port_Status_ERROR;
  auto *cell = new (block) port_Semaphore_Cell;
  cell->maximum = maximum_count;
  // A flag, not a starting count: with a maximum of 3, passing 1 or 5 both start at 3, and 0
  // starts empty.
  cell->count = initially_available != 0 ? maximum_count : 0;
  *semaphore = cell;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Semaphore_Lock(port_Semaphore_Type cell, uint32_t timeout_ms) {
  if (cell == nullptr) return port_Status_ERROR;
  std::unique_lock guard(cell->guard);
  if (cell->count == 0) {
    if (timeout_ms == 0) return port_Status_TIMEOUT;
    qor_internal::Deadline deadline(timeout_ms);
    // Declared after the guard, so it is destroyed first, while the guard is still held.
    qor_internal::CountedWaiter waiting(cell->waiters);
    // The count is tested again after each wake-up, because a taker that never slept may have got
    // the unit first. A timeout leaves the count untouched.
    if (!deadline.wait(cell->available, guard, [&] { return cell->count != 0; }))
      return port_Status_TIMEOUT;
  }
  // The guard has been held since the count was last seen non-zero, so this cannot wrap below 0.
  --cell->count;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Semaphore_Unlock(port_Semaphore_Type cell) {
  if (cell == nullptr) return port_Status_ERROR;
  std::lock_guard guard(cell->guard);
  // Giving back more than was taken is an error and changes nothing.
  if (cell->count >= cell->maximum) return port_Status_ERROR;
  ++cell->count;
  if (cell->waiters != 0) cell->available.notify_one();
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Semaphore_Get_Count(port_Semaphore_Type cell, uint32_t *count) {
  if (cell == nullptr) return port_Status_ERROR;
  if (count == nullptr) return port_Status_NULL_ARGUMENT;
  std::lock_guard guard(cell->guard);
  *count = cell->count;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Semaphore_Get_State(port_Semaphore_Type cell, uint32_t *state) {
  if (cell == nullptr) return port_Status_ERROR;
  if (state == nullptr) return port_Status_NULL_ARGUMENT;
  std::lock_guard guard(cell->guard);
  *state = cell->count != 0 ? 1 : 0;
  return port_Status_SUCCESS;
}

// A cell with waiters is not freed under them: the delete is refused.
QOR_API port_Status port_Semaphore_Delete(port_Semaphore_Type cell) {
  if (cell == nullptr) return port_Status_ERROR;
  {
    // The inner block releases the guard before the mutex is destroyed with the cell.
    std::lock_guard guard(cell->guard);
    if (cell->waiters != 0) return port_Status_ERROR;
  }
  cell->~port_Semaphore_Cell();
  port_Free(cell);
  return port_Status_SUCCESS;
}

}  // extern "C"
