// Named read-write locks. Two port semaphores of maximum 1: the count guard
// serialises the reader count, and the writer semaphore is held either by one
// writer or by the readers as a group (taken by the first reader in, given by
// the last one out, which may be another thread, hence a semaphore).
#include "core/objects/object.hpp"
#include "core/objects/remaining_time.hpp"
#include "qor/zu_rw_lock.h"

struct ZU_RW_Lock_Record {
  uint32_t magic = 0;
  port_Semaphore_Type count_guard = nullptr;
  port_Semaphore_Type writer = nullptr;
  uint32_t reader_count = 0;  // changed only while the count guard is held
};

namespace qor_internal {
namespace {

ZU_Status delete_semaphore(port_Semaphore_Type &semaphore) {
  if (semaphore == nullptr) return ZU_Status_SUCCESS;
  const port_Status result = port_Semaphore_Delete(semaphore);
  semaphore = nullptr;
  return result == port_Status_SUCCESS ? ZU_Status_SUCCESS : ZU_Status_PORT_ERROR;
}

ZU_Status teardown(ZU_RW_Lock_Record *lock) {
  const ZU_Status guard_result = delete_semaphore(lock->count_guard);
  const ZU_Status writer_result = delete_semaphore(lock->writer);
  return guard_result != ZU_Status_SUCCESS ? guard_result : writer_result;
}

struct Teardown {
  ZU_Status operator()(ZU_RW_Lock_Record *lock) const { return teardown(lock); }
};

ZU_Status initialise(ZU_RW_Lock_Record *lock) {
  lock->reader_count = 0;
  if (port_Semaphore_Create(&lock->count_guard, 1, 0, 1) != port_Status_SUCCESS ||
      port_Semaphore_Create(&lock->writer, 1, 0, 1) != port_Status_SUCCESS) {
    teardown(lock);
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
}

ZU_Status give(port_Semaphore_Type semaphore) {
  return port_Semaphore_Unlock(semaphore) == port_Status_SUCCESS ? ZU_Status_SUCCESS
                                                                  : ZU_Status_PORT_ERROR;
}

ZU_Status reader_lock(ZU_RW_Lock_Record *lock, uint32_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  ZU_Status result = status_from_port(port_Semaphore_Lock(lock->count_guard, timeout_ms));
  if (result != ZU_Status_SUCCESS) return result;
  // While the first reader waits here for a writer to leave, later readers
  // wait on the count guard.
  if (++lock->reader_count == 1) {
    // One deadline for both waits, so the call keeps to the caller's timeout.
    result = status_from_port(
        port_Semaphore_Lock(lock->writer, remaining_ms(deadline, timeout_ms)));
    if (result != ZU_Status_SUCCESS) --lock->reader_count;
  }
  if (give(lock->count_guard) != ZU_Status_SUCCESS) result = ZU_Status_PORT_ERROR;
  return result;
}

ZU_Status reader_unlock(ZU_RW_Lock_Record *lock) {
  ZU_Status result = status_from_port(port_Semaphore_Lock(lock->count_guard, QOR_WAIT_FOREVER));
  if (result != ZU_Status_SUCCESS) return result;
  if (lock->reader_count == 0) {
    // No reader holds the lock: the writer semaphore is not the readers' to give.
    give(lock->count_guard);
    return ZU_Status_INVALID_STATE;
  }
  if (--lock->reader_count == 0) result = give(lock->writer);
  if (give(lock->count_guard) != ZU_Status_SUCCESS) result = ZU_Status_PORT_ERROR;
  return result;
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_RW_Lock_Type ZU_RW_Lock_Create_Dynamic(const char *name, uint32_t memory_attribute,
                                                  ZU_Status *status) {
  return create_object<ZU_RW_Lock_Record>(name, ZU_Object_RW_LOCK, memory_attribute, status,
                                          [](ZU_RW_Lock_Record *lock) { return initialise(lock); });
}

QOR_API ZU_Status ZU_RW_Lock_Lock(ZU_RW_Lock_Type lock, uint32_t mode, uint32_t timeout_ms) {
  if (!is_live(lock)) return ZU_Status_INVALID_HANDLE;
  switch (mode) {
    case ZU_RW_LOCK_READER:
      return reader_lock(lock, timeout_ms);
    case ZU_RW_LOCK_WRITER:
      return status_from_port(port_Semaphore_Lock(lock->writer, timeout_ms));
    default:
      return ZU_Status_INVALID_PARAMETER;
  }
}

QOR_API ZU_Status ZU_RW_Lock_Unlock(ZU_RW_Lock_Type lock, uint32_t mode) {
  if (!is_live(lock)) return ZU_Status_INVALID_HANDLE;
  switch (mode) {
    case ZU_RW_LOCK_READER:
      return reader_unlock(lock);
    case ZU_RW_LOCK_WRITER:
      return give(lock->writer);
    default:
      return ZU_Status_INVALID_PARAMETER;
  }
}

QOR_API ZU_Status ZU_RW_Lock_Delete(ZU_RW_Lock_Type lock) {
  if (!is_live(lock)) return ZU_Status_INVALID_HANDLE;
  return release_object(lock, Teardown{});
}

}  // extern "C"
