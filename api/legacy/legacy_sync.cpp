// The legacy mutex and semaphore calls.
#include "api/legacy/legacy_internal.hpp"
#include "core/objects/zu_semaphore_internal.hpp"

namespace {

// The counts a legacy semaphore can hold.
constexpr uint32_t kSemaphoreMaximum = 65535;

}  // namespace

extern "C" {

QOR_API int32_t mutex_Create(ZU_Mutex_Type *mutex, uint32_t kind) {
  return mutex_Create_Named(mutex, kind, "");
}

// Kind 0 makes an unlocked mutex and kind 1 one that is created locked.
QOR_API int32_t mutex_Create_Named(ZU_Mutex_Type *mutex, uint32_t kind, const char *name) {
  // The upper bound matters because the choice below takes anything but 0 as locked; without it a
  // kind of 2 would quietly give a locked mutex. A refused call leaves `*mutex` as it was.
  if (mutex == nullptr || kind > 1) return LEGACY_MUTEX_CREATE_FAILED;
  ZU_Status status = ZU_Status_SUCCESS;
  *mutex = ZU_Mutex_Create_Dynamic(name, 0, kind == 0 ? ZU_MUTEX_UNLOCKED : ZU_MUTEX_LOCKED,
                                   ZU_MUTEX_PRIORITY_LIBRARY, 0, &status);
  return status == ZU_Status_SUCCESS && *mutex != nullptr ? LEGACY_SUCCESS
                                                          : LEGACY_MUTEX_CREATE_FAILED;
}

// Running out of time has its own code, so a caller can try again after a timeout and treat
// LEGACY_MUTEX_LOCK_FAILED as a real error.
QOR_API int32_t mutex_Lock(ZU_Mutex_Type mutex, uint32_t timeout_ms) {
  const ZU_Status locked = ZU_Mutex_Lock(mutex, 1, timeout_ms);
  if (locked == ZU_Status_SUCCESS) return LEGACY_SUCCESS;
  return locked == ZU_Status_TIMEOUT ? LEGACY_MUTEX_LOCK_TIMEOUT : LEGACY_MUTEX_LOCK_FAILED;
}

QOR_API int32_t mutex_Unlock(ZU_Mutex_Type mutex) {
  return ZU_Mutex_Unlock(mutex) == ZU_Status_SUCCESS ? LEGACY_SUCCESS
                                                     : LEGACY_MUTEX_UNLOCK_FAILED;
}

QOR_API int32_t mutex_Delete(ZU_Mutex_Type mutex) {
  // A mutex that another holder still refers to counts as deleted for this caller, although the
  // object lives on.
  const ZU_Status deleted = ZU_Mutex_Delete(mutex);
  return deleted == ZU_Status_SUCCESS || deleted == ZU_Status_STILL_REFERENCED
             ? LEGACY_SUCCESS
             : LEGACY_MUTEX_DELETE_FAILED;
}

QOR_API int32_t semaphore_Create(ZU_Semaphore_Type *semaphore, uint32_t initial_count) {
  return semaphore_Create_Named(semaphore, initial_count, "");
}

// Unlike mutex_Create_Named, this clears the handle first, so a refused count leaves null behind
// and not an old value. A count of 65535 is accepted and 65536 is refused.
QOR_API int32_t semaphore_Create_Named(ZU_Semaphore_Type *semaphore, uint32_t initial_count,
                                       const char *name) {
  // Must precede the clearing of the handle, which writes through this pointer.
  if (semaphore == nullptr) return LEGACY_SEMAPHORE_CREATE_FAILED;
  *semaphore = nullptr;
  // More than the semaphore holds is refused before anything is made.
  if (initial_count > kSemaphoreMaximum) return LEGACY_SEMAPHORE_CREATE_FAILED;
  // The maximum is the same for every legacy semaphore; the caller chooses only the initial count.
  ZU_Status status = ZU_Status_SUCCESS;
  *semaphore = qor_internal::create_semaphore_with_count(name, kSemaphoreMaximum, initial_count,
                                                         0, &status);
  // Both signs of failure are tested, so success promises a handle that is not null.
  return status == ZU_Status_SUCCESS && *semaphore != nullptr ? LEGACY_SUCCESS
                                                              : LEGACY_SEMAPHORE_CREATE_FAILED;
}

// As with mutex_Lock, a timeout is kept apart from other failures.
QOR_API int32_t semaphore_Take(ZU_Semaphore_Type semaphore, uint32_t timeout_ms) {
  const ZU_Status taken = ZU_Semaphore_Lock(semaphore, timeout_ms);
  if (taken == ZU_Status_SUCCESS) return LEGACY_SUCCESS;
  return taken == ZU_Status_TIMEOUT ? LEGACY_SEMAPHORE_TAKE_TIMEOUT : LEGACY_SEMAPHORE_TAKE_FAILED;
}

QOR_API int32_t semaphore_Give(ZU_Semaphore_Type semaphore) {
  return ZU_Semaphore_Unlock(semaphore) == ZU_Status_SUCCESS ? LEGACY_SUCCESS
                                                             : LEGACY_SEMAPHORE_GIVE_FAILED;
}

QOR_API int32_t semaphore_Delete(ZU_Semaphore_Type semaphore) {
  // Still being referred to elsewhere is success here too, as in mutex_Delete: this caller is done
  // with it.
  const ZU_Status deleted = ZU_Semaphore_Delete(semaphore);
  return deleted == ZU_Status_SUCCESS || deleted == ZU_Status_STILL_REFERENCED
             ? LEGACY_SUCCESS
             : LEGACY_SEMAPHORE_DELETE_FAILED;
}

}  // extern "C"
