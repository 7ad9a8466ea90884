// Threads of the object interface: a record around a port thread. Records
// are ordinary heap blocks, because the joiner frees a joined record with
// ZU_Free; a successful join therefore drops the port thread handle at once
// and leaves the record without one, so that the ZU_Free leaks nothing.
#include "core/objects/object.hpp"
#include "core/objects/zu_thread_internal.hpp"
#include "core/port/port_internal.hpp"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

// 0 when the thread ended (its handle is then released), 14 or 2 otherwise.
ZU_Status join(ZU_Thread_Record *thread, uint32_t timeout_ms) {
  const port_Thread_Handle handle = thread->handle.load(std::memory_order_acquire);
  if (handle == 0) return ZU_Status_SUCCESS;  // joined before, or never started
#if QOR_OLDER_EDITION
  (void)timeout_ms;
  const port_Status waited = port_Thread_Wait(handle);
#else
  const port_Status waited = port_Thread_Wait(handle, timeout_ms);
#endif
  if (waited != port_Status_SUCCESS) return status_from_port(waited);
  if (thread->handle.exchange(0, std::memory_order_acq_rel) == handle)
    release_thread_handle(handle);
  return ZU_Status_SUCCESS;
}

}  // namespace

ZU_Status thread_terminate_and_wait(ZU_Thread_Type thread) {
  if (!is_live(thread)) return ZU_Status_INVALID_HANDLE;
  const port_Thread_Handle handle = thread->handle.load(std::memory_order_acquire);
  if (handle == 0) return ZU_Status_SUCCESS;  // joined, or never started
  if (port_Thread_Terminate(handle) != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  // The thread waiting for itself is refused: it ends at its next
  // cancellation point after the caller's delete.
#if QOR_OLDER_EDITION
  (void)port_Thread_Wait(handle);
#else
  (void)port_Thread_Wait(handle, QOR_WAIT_FOREVER);
#endif
  return ZU_Status_SUCCESS;
}

bool thread_is_running(ZU_Thread_Type thread) {
  if (!is_live(thread)) return false;
  const port_Thread_Handle handle = thread->handle.load(std::memory_order_acquire);
  if (handle == 0) return false;
  return !port_thread_ended(handle);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status ZU_Thread_Create_Ex(const char *name, uint32_t stack_size, int32_t priority,
                                      uintptr_t affinity_mask, ZU_Thread_Entry entry,
                                      void *argument, ZU_Thread_Type *thread) {
  if (thread == nullptr) return ZU_Status_NULL_ARGUMENT;
  *thread = nullptr;
  void *block = ZU_Allocate_Cleared(sizeof(ZU_Thread_Record), 0);
  if (block == nullptr) return ZU_Status_NO_MEMORY;
  auto *record = new (block) ZU_Thread_Record{};
  record->priority = priority;
  record->priority_again = priority;
  record->entry = entry;
  record->argument = argument;
  mark_live(record);
  *thread = record;
  port_Thread_Handle handle = 0;
  if (port_Thread_Create(name, stack_size, priority, affinity_mask, entry, argument, &handle) !=
      port_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;  // the record stays, without a thread, for ZU_Thread_Delete
  record->handle.store(handle, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

#if QOR_OLDER_EDITION
QOR_API void ZU_Thread_Join(ZU_Thread_Type thread) {
  if (is_live(thread)) join(thread, QOR_WAIT_FOREVER);
}
#else
QOR_API ZU_Status ZU_Thread_Join(ZU_Thread_Type thread) {
  return ZU_Thread_JoinTimed(thread, QOR_WAIT_FOREVER);
}

QOR_API ZU_Status ZU_Thread_JoinTimed(ZU_Thread_Type thread, uint32_t timeout_ms) {
  if (!is_live(thread)) return ZU_Status_INVALID_HANDLE;
  return join(thread, timeout_ms);
}
#endif

QOR_API ZU_Status ZU_Thread_Delete(ZU_Thread_Type thread) {
  if (!is_live(thread)) return ZU_Status_INVALID_HANDLE;
  ZU_Status result = ZU_Status_SUCCESS;
  const port_Thread_Handle handle = thread->handle.exchange(0, std::memory_order_acq_rel);
  if (handle != 0) {
    // Deferred: the thread ends at its next cancellation point, and its port
    // resources go when it has ended and the handle is released.
    if (port_Thread_Terminate(handle) != port_Status_SUCCESS) result = ZU_Status_PORT_ERROR;
    release_thread_handle(handle);
  }
  mark_dead(thread);
  thread->~ZU_Thread_Record();
  ZU_Free(thread);
  return result;
}

QOR_API ZU_Status ZU_Thread_Delay(uint32_t milliseconds) {
  port_Thread_Sleep(milliseconds);
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_Thread_Get_ID(void) { return port_Thread_Get_ID(); }

QOR_API void ZU_Thread_End(void) { port_Thread_Exit(); }

}  // extern "C"
