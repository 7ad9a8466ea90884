// Critical sections through a replaceable table of operations. The default
// operations share one recursive mutex among every caller in the process.
//
// The default operations count the threads that are inside or waiting to
// enter, under their own guard, so that their shutdown never deletes the
// mutex while another thread holds or waits for it: it answers BUSY instead.
// An enter that comes after the shutdown finds no mutex and fails.
#include <atomic>
#include <mutex>

#include "core/objects/object.hpp"
#include "qor/port.h"
#include "qor/zu_environment.h"
#include "qor/zu_mutex.h"

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
using SectionMutex = port_Mutex_Type;
#else
using SectionMutex = ZU_Mutex_Type;
#endif

struct DefaultSection {
  std::mutex guard;
  SectionMutex mutex = nullptr;  // under `guard`
  uint32_t users = 0;            // entered or entering, under `guard`
};

DefaultSection &default_section() {
  static DefaultSection section;
  return section;
}

// Entries of this thread into the default critical section not yet left.
thread_local uint32_t default_depth = 0;

ZU_Status default_initialize() {
  DefaultSection &section = default_section();
  std::lock_guard guard(section.guard);
  if (section.mutex != nullptr) return ZU_Status_INVALID_STATE;
#if QOR_OLDER_EDITION
  if (port_Mutex_Create(&section.mutex) != port_Status_SUCCESS) {
    section.mutex = nullptr;
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
#else
  ZU_Status status = ZU_Status_SUCCESS;
  section.mutex = ZU_Mutex_Create_Dynamic("ZU_CriticalSection", 0, ZU_MUTEX_UNLOCKED,
                                          ZU_MUTEX_PRIORITY_LIBRARY, 0, &status);
  if (section.mutex == nullptr && status == ZU_Status_SUCCESS) status = ZU_Status_PORT_ERROR;
  return status;
#endif
}

ZU_Status default_shutdown() {
  DefaultSection &section = default_section();
  std::lock_guard guard(section.guard);
  if (section.mutex == nullptr) return ZU_Status_INVALID_STATE;
  if (section.users != 0) return ZU_Status_BUSY;
#if QOR_OLDER_EDITION
  if (port_Mutex_Delete(section.mutex) != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  section.mutex = nullptr;
  return ZU_Status_SUCCESS;
#else
  ZU_Status status = ZU_Mutex_Delete(section.mutex);
  if (status == ZU_Status_SUCCESS) section.mutex = nullptr;
  return status;
#endif
}

int32_t default_enter(void *) {
  DefaultSection &section = default_section();
  SectionMutex mutex = nullptr;
  {
    std::lock_guard guard(section.guard);
    if (section.mutex == nullptr) return -1;
    mutex = section.mutex;
    section.users++;
  }
#if QOR_OLDER_EDITION
  const bool locked = port_Mutex_Lock(mutex, QOR_WAIT_FOREVER) == port_Status_SUCCESS;
#else
  const bool locked = ZU_Mutex_Lock(mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS;
#endif
  if (!locked) {
    std::lock_guard guard(section.guard);
    section.users--;
    return -1;
  }
  default_depth++;
  return 0;
}

void default_leave(void *) {
  // A leave without a matching enter on this thread is ignored.
  if (default_depth == 0) return;
  DefaultSection &section = default_section();
  std::lock_guard guard(section.guard);
  // The mutex cannot have gone: shutdown refuses while this thread is inside.
#if QOR_OLDER_EDITION
  const bool unlocked = port_Mutex_Unlock(section.mutex) == port_Status_SUCCESS;
#else
  const bool unlocked = ZU_Mutex_Unlock(section.mutex) == ZU_Status_SUCCESS;
#endif
  if (!unlocked) return;
  default_depth--;
  section.users--;
}

const zu_critical_section_operations default_operations = {default_initialize, default_shutdown,
                                                           default_enter, default_leave};

std::atomic<const zu_critical_section_operations *> selected{&default_operations};
std::atomic<bool> initialised{false};
// Initialize and shutdown never overlap.
std::mutex lifecycle_mutex;

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status ZU_Critical_Section_Initialize(const zu_critical_section_operations *operations) {
  std::lock_guard lifecycle(lifecycle_mutex);
  if (initialised.load()) return ZU_Status_INVALID_STATE;
  if (operations == nullptr) operations = &default_operations;
  if (operations->initialize == nullptr || operations->shutdown == nullptr ||
      operations->enter == nullptr || operations->leave == nullptr)
    return ZU_Status_INVALID_PARAMETER;
  selected.store(operations);
  const ZU_Status result = operations->initialize();
  if (result == ZU_Status_SUCCESS) initialised.store(true);
  return result;
}

QOR_API ZU_Status ZU_Critical_Section_Shutdown(void) {
  std::lock_guard lifecycle(lifecycle_mutex);
  if (!initialised.load()) return ZU_Status_INVALID_STATE;
  const ZU_Status result = selected.load()->shutdown();
  if (result == ZU_Status_SUCCESS) initialised.store(false);
  return result;
}

QOR_API int32_t ZU_Critical_Section_Enter(void *argument) {
  if (!initialised.load()) return 0;
  return selected.load()->enter(argument);
}

QOR_API void ZU_Critical_Section_Leave(void *argument) {
  if (!initialised.load()) return;
  selected.load()->leave(argument);
}

}  // extern "C"
