// The thread wrapper.
//
// Ownership: the wrapper owns its thread record. Destroying it terminates a
// thread that still runs and waits until the thread has ended before the
// record goes, so a body never runs on beyond its wrapper. The entry of a
// wrapper thread returns int; a small heap record carries the entry and its
// argument into the library's unsigned entry and is freed by the new thread
// before the entry runs (or by the constructor when the thread never ran).
#include <new>
#include <utility>

#include "api/classes/wrappers/wrapper_internal.hpp"
#include "core/objects/zu_thread_internal.hpp"

using qor_internal::kNoObject;

namespace {

struct EntryBridge {
  qorThread::EntryRoutine entry;
  void *argument;
};

unsigned run_bridged_entry(void *argument) {
  auto *bridge = static_cast<EntryBridge *>(argument);
  const qorThread::EntryRoutine entry = bridge->entry;
  void *const entry_argument = bridge->argument;
  delete bridge;
  return static_cast<unsigned>(entry(entry_argument));
}

ZU_Status destroy_thread(ZU_Thread_Type &handle) {
  if (handle == nullptr) return kNoObject;
  const ZU_Status ended = qor_internal::thread_terminate_and_wait(handle);
  const ZU_Status deleted = ZU_Thread_Delete(handle);
  handle = nullptr;
  return ended != ZU_Status_SUCCESS ? ended : deleted;
}

}  // namespace

qorThread::qorThread() : handle(nullptr) {}

qorThread::qorThread(QOR_NAME_PARAMETER name, uint32_t stackSize, int32_t priority,
                     uintptr_t affinityMask, EntryRoutine entry, void *argument)
    : handle(nullptr) {
  create(name, stackSize, priority, affinityMask, entry, argument);
}

qorThread::qorThread(qorThread &&other) noexcept : handle(std::exchange(other.handle, nullptr)) {
  statusWord = other.statusWord;
}

qorThread &qorThread::operator=(qorThread &&other) noexcept {
  if (this != &other) {
    destroy_thread(handle);
    handle = std::exchange(other.handle, nullptr);
    statusWord = other.statusWord;
  }
  return *this;
}

qorThread::~qorThread() { destroy_thread(handle); }

ZU_Status qorThread::create(const char *name, uint32_t stackSize, int32_t priority,
                            uintptr_t affinityMask, EntryRoutine entry, void *argument) {
  if (entry == nullptr) {
    // As the library answers a missing entry: a record without a thread.
    statusWord = ZU_Thread_Create_Ex(name, stackSize, priority, affinityMask, nullptr, argument,
                                     &handle);
    return statusWord;
  }
  auto *bridge = new (std::nothrow) EntryBridge{entry, argument};
  if (bridge == nullptr) {
    statusWord = ZU_Status_NO_MEMORY;
    return statusWord;
  }
  statusWord = ZU_Thread_Create_Ex(name, stackSize, priority, affinityMask, &run_bridged_entry,
                                   bridge, &handle);
  // The entry runs only on a successful start.
  if (statusWord != ZU_Status_SUCCESS) delete bridge;
  return statusWord;
}

ZU_Status qorThread::destroy() { return destroy_thread(handle); }

ZU_Status qorThread::join() {
  if (handle == nullptr) return kNoObject;
#if QOR_OLDER_EDITION
  ZU_Thread_Join(handle);
  return ZU_Status_SUCCESS;
#else
  return ZU_Thread_Join(handle);
#endif
}

#if !QOR_OLDER_EDITION
ZU_Status qorThread::join(uint32_t timeout) {
  if (handle == nullptr) return kNoObject;
  return ZU_Thread_JoinTimed(handle, timeout);
}
#endif

void qorThread::end() { ZU_Thread_End(); }

ZU_Status qorThread::delay(uint32_t milliseconds) { return ZU_Thread_Delay(milliseconds); }
