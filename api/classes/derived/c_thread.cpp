// CThread: a thread whose body is a virtual function of the object.
//
// Ownership: the object owns the qorThread it starts; its pointer is set
// before the thread starts, so the body can stop itself at once. Deleting
// the object (or starting it again after the body ended) destroys that
// qorThread, which terminates a body still running and waits for its end.
#include <new>

#include "api/classes/derived/derived_internal.hpp"
#include "core/objects/zu_thread_internal.hpp"

CThread::CThread() : argument(nullptr), thread(nullptr) {}

CThread::~CThread() { delete thread; }

ZU_Status CThread::start(void *threadArgument, int priority, uint32_t stackSize,
                         const char *name) {
  return startWithAffinity(0, threadArgument, priority, stackSize, name);
}

ZU_Status CThread::startWithAffinity(uintptr_t affinity, void *threadArgument, int priority,
                                     uint32_t stackSize, const char *name) {
  if (thread != nullptr) {
    // A thread that runs on would be orphaned by a second one.
    if (qor_internal::thread_is_running(thread->handle)) return ZU_Status_BUSY;
    delete thread;
    thread = nullptr;
  }
  thread = new (std::nothrow) qorThread;
  if (thread == nullptr) return ZU_Status_NO_MEMORY;
  argument = threadArgument;
  return thread->create(name, stackSize, priority, affinity, &CThread::entryPoint, this);
}

int CThread::entryPoint(void *object) {
  if (object == nullptr) return static_cast<int>(ZU_Status_NULL_ARGUMENT);
  return static_cast<CThread *>(object)->run();
}

int CThread::run() { return threadBody(argument); }

ZU_Status CThread::stop() {
  if (thread == nullptr) return ZU_Status_INVALID_HANDLE;
  qorThread::end();
}

ZU_Status CThread::join_thread() {
  if (thread == nullptr) return ZU_Status_INVALID_HANDLE;
  return thread->join();
}

ZU_Status CThread::destroy_thread() {
  if (thread == nullptr) return ZU_Status_INVALID_HANDLE;
  return thread->destroy();
}

int CThread::threadIsRunning() {
  return thread != nullptr && qor_internal::thread_is_running(thread->handle) ? 1 : 0;
}
