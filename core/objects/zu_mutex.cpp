// Named recursive mutexes with an optional priority ceiling.
#include <atomic>

#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "core/port/port_internal.hpp"

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
constexpr int32_t kCeilingPriority = 39;  // on the 0..255 scale: Win32 priority 2
#else
constexpr int32_t kCeilingPriority = 15;  // Win32 time-critical
#endif

// A number per thread that is never reused, unlike the addresses of a
// thread's own records.
uint64_t this_thread_serial() {
  static std::atomic<uint64_t> next_serial{1};
  thread_local const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  return serial;
}

// The ceiling mutexes the calling thread holds, and its priority from before
// the first of them: the thread stays at the ceiling until it has released
// every one of them, in whatever order, and then gets that priority back.
struct CeilingHolds {
  uint32_t held = 0;
  int32_t priority_before = 0;
};
thread_local CeilingHolds ceiling_holds;

void enter_ceiling(ZU_Mutex_Record *mutex) {
  int32_t current = 0;
  port_Thread_Get_Priority(&current);
  mutex->saved_priority = current;
  if (ceiling_holds.held++ == 0) ceiling_holds.priority_before = current;
  port_Thread_Set_Priority(kCeilingPriority);
}

bool leave_ceiling() {
  if (ceiling_holds.held == 0 || --ceiling_holds.held != 0) return true;
  return port_Thread_Set_Priority(ceiling_holds.priority_before) == port_Status_SUCCESS;
}

bool valid_arguments(uint32_t kind, uint32_t state, uint32_t policy) {
  return kind <= 2 && (state == ZU_MUTEX_UNLOCKED || state == ZU_MUTEX_LOCKED) &&
         policy <= ZU_MUTEX_PRIORITY_CEILING;
}

ZU_Status initialise(ZU_Mutex_Record *mutex, uint32_t state, uint32_t policy) {
  if (port_Mutex_Create(&mutex->port_mutex) != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  mutex->state.store(ZU_MUTEX_UNLOCKED);
  mutex->priority_policy = policy;
  mutex->count = 0;
  mutex->holder = 0;
  port_Thread_Get_Priority(&mutex->saved_priority);
  if (state == ZU_MUTEX_LOCKED) mutex_lock(mutex, QOR_WAIT_FOREVER);
  return ZU_Status_SUCCESS;
}

ZU_Status teardown(ZU_Mutex_Record *mutex) {
  return port_Mutex_Delete(mutex->port_mutex) == port_Status_SUCCESS ? ZU_Status_SUCCESS
                                                                     : ZU_Status_PORT_ERROR;
}

struct Teardown {
  ZU_Status operator()(ZU_Mutex_Record *mutex) const { return teardown(mutex); }
};

}  // namespace

ZU_Status mutex_lock(ZU_Mutex_Record *mutex, uint32_t timeout_ms) {
  ZU_Status result = status_from_port(port_Mutex_Lock(mutex->port_mutex, timeout_ms));
  if (result != ZU_Status_SUCCESS) return result;
  const uint64_t self = this_thread_serial();
  if (mutex->holder != self) {
    // Not a nested level: a count left by a holder that ended is not ours.
    mutex->holder = self;
    mutex->count = 0;
  }
  mutex->state.store(ZU_MUTEX_LOCKED, std::memory_order_relaxed);
  if (++mutex->count == 1 && mutex->priority_policy == ZU_MUTEX_PRIORITY_CEILING)
    enter_ceiling(mutex);
  return ZU_Status_SUCCESS;
}

ZU_Status mutex_unlock(ZU_Mutex_Record *mutex) {
  if (mutex->state.load(std::memory_order_relaxed) != ZU_MUTEX_LOCKED) return ZU_Status_SUCCESS;
  // Only the holder changes the record: anyone else is refused untouched.
  if (!port_mutex_held_by_caller(mutex->port_mutex)) return ZU_Status_PORT_ERROR;
  // The priority to go back to is the calling thread's own (the next holder
  // overwrites the record's saved priority as soon as the port mutex is
  // released).
  const bool last = --mutex->count == 0;
  if (last) {
    mutex->holder = 0;
    mutex->state.store(ZU_MUTEX_UNLOCKED, std::memory_order_relaxed);
  }
  if (port_Mutex_Unlock(mutex->port_mutex) != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;
  if (last && mutex->priority_policy == ZU_MUTEX_PRIORITY_CEILING && !leave_ceiling())
    return ZU_Status_PORT_ERROR;
  return ZU_Status_SUCCESS;
}

ZU_Mutex_Record *make_anonymous_mutex(uint32_t priority_policy) {
  void *object = nullptr;
  ZU_Status secondary = ZU_Status_SUCCESS;
  if (name_server_Create(nullptr, ZU_Object_MUTEX, sizeof(ZU_Mutex_Record), 0, &object,
                         &secondary) != ZU_Status_CREATED)
    return nullptr;
  auto *mutex = new (object) ZU_Mutex_Record{};
  if (initialise(mutex, ZU_MUTEX_UNLOCKED, priority_policy) != ZU_Status_SUCCESS) {
    mutex->~ZU_Mutex_Record();
    name_server_Release(object, nullptr);
    return nullptr;
  }
  mark_live(mutex);
  return mutex;
}

void delete_anonymous_mutex(ZU_Mutex_Record *mutex) { release_object(mutex, Teardown{}); }

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Mutex_Type ZU_Mutex_Create_Dynamic(const char *name, uint32_t kind, uint32_t state,
                                              uint32_t priority_policy, uint32_t memory_attribute,
                                              ZU_Status *status) {
  if (!valid_arguments(kind, state, priority_policy)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_object<ZU_Mutex_Record>(
      name, ZU_Object_MUTEX, memory_attribute, status,
      [&](ZU_Mutex_Record *mutex) { return initialise(mutex, state, priority_policy); });
}

QOR_API ZU_Status ZU_Mutex_Lock(ZU_Mutex_Type mutex, uint32_t /*lock_policy*/,
                                uint32_t timeout_ms) {
  if (!is_live(mutex)) return ZU_Status_INVALID_HANDLE;
  return mutex_lock(mutex, timeout_ms);
}

QOR_API ZU_Status ZU_Mutex_Unlock(ZU_Mutex_Type mutex) {
  if (!is_live(mutex)) return ZU_Status_INVALID_HANDLE;
  return mutex_unlock(mutex);
}

QOR_API uint32_t ZU_Mutex_get_State(ZU_Mutex_Type mutex, ZU_Status *status) {
  if (!is_live(mutex)) {
    set_status(status, ZU_Status_INVALID_HANDLE);
    return 0;
  }
  set_status(status, ZU_Status_SUCCESS);
  return mutex->state.load(std::memory_order_relaxed);
}

QOR_API ZU_Status ZU_Mutex_Delete(ZU_Mutex_Type mutex) {
  if (!is_live(mutex)) return ZU_Status_INVALID_HANDLE;
  return release_object(mutex, Teardown{});
}

}  // extern "C"
