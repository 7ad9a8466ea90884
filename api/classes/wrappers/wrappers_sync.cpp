// Wrappers of the synchronisation objects: mutexes, semaphores, events and
// event flags.
#include "api/classes/wrappers/wrapper_internal.hpp"

using qor_internal::get_with_status;
using qor_internal::kNoObject;

// ---- qorMutex ----------------------------------------------------------------

qorMutex::qorMutex(QOR_NAME_PARAMETER name, uint32_t type, StateType state,
                   PriorityPolicyType policy, uint32_t memoryAttribute)
    : handle(nullptr) {
  // The create call writes its outcome to statusWord through the pointer, because a constructor
  // cannot return one. The methods below do not look at statusWord; they go by whether handle is
  // null.
  handle = ZU_Mutex_Create_Dynamic(name, type, state, policy, memoryAttribute, &statusWord);
}

// Delegates to the constructor above, so the mutex is created in one place and this form only adds
// the copy of the status.
qorMutex::qorMutex(QOR_NAME_PARAMETER name, uint32_t type, StateType state,
                   PriorityPolicyType policy, uint32_t memoryAttribute, int &status)
    : qorMutex(name, type, state, policy, memoryAttribute) {
  // The delegated constructor has finished by now, so statusWord already holds the result of the
  // create.
  status = static_cast<int>(statusWord);
}

qorMutex::~qorMutex() {
  // Without a handle there is nothing to give back, so a wrapper whose create gave null is
  // destroyed without a library call.
  if (handle != nullptr) ZU_Mutex_Delete(handle);
}

// The null check is left to the two-argument overload, which this call always goes through.
ZU_Status qorMutex::lock(uint32_t timeout) { return lock(LOCK_POLICY_DEFAULT, timeout); }

ZU_Status qorMutex::lock(LockPolicyType policy, uint32_t timeout) {
  // Answered here without entering the library, so the caller gets kNoObject at once, whatever the
  // timeout.
  if (handle == nullptr) return kNoObject;
  return ZU_Mutex_Lock(handle, policy, timeout);
}

ZU_Status qorMutex::unlock() {
  if (handle == nullptr) return kNoObject;
  return ZU_Mutex_Unlock(handle);
}

uint32_t qorMutex::getState(int &status) {
  // The library reports a ZU_Status while this interface hands out an int, hence the local and the
  // cast after the call.
  ZU_Status reported = ZU_Status_SUCCESS;
  const uint32_t state = ZU_Mutex_get_State(handle, &reported);
  status = static_cast<int>(reported);
  return state;
}

// ---- qorSemaphore --------------------------------------------------------------

qorSemaphore::qorSemaphore(QOR_NAME_PARAMETER name, uint32_t type, uint32_t maximumCount,
                           StateType state, uint32_t memoryAttribute)
    : handle(nullptr) {
  // As with the mutex, the result lands in statusWord and a null handle marks a semaphore that
  // does not exist.
  handle =
      ZU_Semaphore_Create_Dynamic(name, type, maximumCount, state, memoryAttribute, &statusWord);
}

qorSemaphore::qorSemaphore(QOR_NAME_PARAMETER name, uint32_t type, uint32_t maximumCount,
                           StateType state, uint32_t memoryAttribute, int &status)
    : qorSemaphore(name, type, maximumCount, state, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorSemaphore::~qorSemaphore() {
  // Runs only for a semaphore that was really created.
  if (handle != nullptr) ZU_Semaphore_Delete(handle);
}

ZU_Status qorSemaphore::lock(uint32_t timeout) {
  if (handle == nullptr) return kNoObject;
  return ZU_Semaphore_Lock(handle, timeout);
}

ZU_Status qorSemaphore::unlock() {
  if (handle == nullptr) return kNoObject;
  return ZU_Semaphore_Unlock(handle);
}

uint32_t qorSemaphore::getCount(int &status) {
  // The read is passed as a lambda that takes the place to report to, so the helper handles the
  // status and this method only names the library call.
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Semaphore_get_Count(handle, reported);
  });
}

// Folds every failure into one answer: -1 with ZU_Status_PORT_ERROR. A null handle, a failed query
// and a state above 1 all end there, and the library's own status is not passed on.
int qorSemaphore::getState(int &status) {
  if (handle != nullptr) {
    ZU_Status reported = ZU_Status_SUCCESS;
    const uint32_t state = ZU_Semaphore_get_State(handle, &reported);
    // Only 0 and 1 are accepted as states. A reported 1 returns 1 with success; a reported 2 falls
    // through and returns -1, even though the query itself succeeded.
    if (reported == ZU_Status_SUCCESS && state <= 1) {
      status = static_cast<int>(ZU_Status_SUCCESS);
      return static_cast<int>(state);
    }
  }
  // Reached from each of the failing cases above, so status is written on every path.
  status = static_cast<int>(ZU_Status_PORT_ERROR);
  return -1;
}

// ---- qorEvent ------------------------------------------------------------------

qorEvent::qorEvent(QOR_NAME_PARAMETER name, PersistenceType persistence, uint32_t value,
                   uint32_t memoryAttribute)
    : handle(nullptr) {
  // The value argument goes to the library unchanged; the outcome is kept in statusWord for the
  // constructor below.
  handle = ZU_Event_Create_Dynamic(name, persistence, value, memoryAttribute, &statusWord);
}

qorEvent::qorEvent(QOR_NAME_PARAMETER name, PersistenceType persistence, uint32_t value,
                   uint32_t memoryAttribute, int &status)
    : qorEvent(name, persistence, value, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorEvent::~qorEvent() {
  if (handle != nullptr) ZU_Event_Delete(handle);
}

ZU_Status qorEvent::setEventFlagNotification(qorEventFlag &flag, uint32_t mask) {
  if (handle == nullptr) return kNoObject;
  // Only this event's own handle is tested. The flag's handle is handed on as it is, so the
  // library judges a flag that has none.
  return ZU_Event_Set_Event_Flag_Notification(handle, flag.handle, mask);
}

ZU_Status qorEvent::signal() {
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Signal(handle);
}

ZU_Status qorEvent::enable() {
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Enable(handle);
}

ZU_Status qorEvent::disable() {
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Disable(handle);
}

// ---- qorEventFlag --------------------------------------------------------------

qorEventFlag::qorEventFlag(QOR_NAME_PARAMETER name, uint32_t type, uint32_t initialMask,
                           uint32_t memoryAttribute)
    : handle(nullptr) {
  // Same pattern as the other wrappers: the handle decides whether later calls reach the library,
  // statusWord tells why a create failed.
  handle = ZU_Event_Flag_Create_Dynamic(name, type, initialMask, memoryAttribute, &statusWord);
}

qorEventFlag::qorEventFlag(QOR_NAME_PARAMETER name, uint32_t type, uint32_t initialMask,
                           uint32_t memoryAttribute, int &status)
    : qorEventFlag(name, type, initialMask, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorEventFlag::~qorEventFlag() {
  if (handle != nullptr) ZU_Event_Flag_Delete(handle);
}

ZU_Status qorEventFlag::associate(qorEvent &event, TriggerType trigger) {
  if (handle == nullptr) return kNoObject;
  // The counterpart of setEventFlagNotification: here the flag is the object acted on, and the
  // event's handle is passed on without a test.
  return ZU_Event_Flag_Associate(handle, event.handle, trigger);
}

ZU_Status qorEventFlag::set(uint32_t mask) {
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Flag_Set(handle, mask);
}

ZU_Status qorEventFlag::clear(uint32_t mask) {
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Flag_Clear(handle, mask);
}

ZU_Status qorEventFlag::peekMask(uint32_t &mask) {
  // On this path mask is not written, so the caller must look at the status before using it.
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Flag_Peek_Mask(handle, &mask);
}

ZU_Status qorEventFlag::wait(uint32_t waitMask, uint32_t clearMask, WaitPolicyType policy,
                             uint32_t timeout, uint32_t &maskSeen) {
  // A missing object returns at once instead of waiting for the timeout, and maskSeen keeps the
  // caller's old value.
  if (handle == nullptr) return kNoObject;
  return ZU_Event_Flag_Wait(handle, waitMask, clearMask, policy, timeout, &maskSeen);
}
