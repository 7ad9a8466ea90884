// The legacy thread calls.
#include "api/legacy/legacy_internal.hpp"

namespace {

// thread_Create_Default's stack: the port layer raises it to the smallest
// stack the platform gives a thread.
constexpr uint32_t kDefaultStackSize = 4096;

// The thread calls share one failure code, so a caller cannot tell from it whether creating or
// deleting went wrong, or why.
int32_t thread_result(ZU_Status status) {
  return status == ZU_Status_SUCCESS ? LEGACY_SUCCESS : LEGACY_THREAD_FAILED;
}

}  // namespace

extern "C" {

// Passes no name and an affinity mask of 0; the caller chooses the rest.
QOR_API int32_t thread_Create(uint32_t stack_size, int32_t priority, ZU_Thread_Entry entry,
                              void *argument, ZU_Thread_Type *thread) {
  return thread_Create_With_Affinity(nullptr, stack_size, priority, 0, entry, argument, thread);
}

QOR_API int32_t thread_Create_Named(const char *name, uint32_t stack_size, int32_t priority,
                                    ZU_Thread_Entry entry, void *argument,
                                    ZU_Thread_Type *thread) {
  return thread_Create_With_Affinity(name, stack_size, priority, 0, entry, argument, thread);
}

// The other three create calls end here, so a change to how threads are made belongs in this one.
// Nothing is checked on the way: the arguments reach ZU_Thread_Create_Ex as given, and its status
// alone decides the result.
QOR_API int32_t thread_Create_With_Affinity(const char *name, uint32_t stack_size,
                                            int32_t priority, uintptr_t affinity_mask,
                                            ZU_Thread_Entry entry, void *argument,
                                            ZU_Thread_Type *thread) {
  return thread_result(
      ZU_Thread_Create_Ex(name, stack_size, priority, affinity_mask, entry, argument, thread));
}

// Priority 0, affinity mask 0 and no name are fixed here together with the default stack size.
QOR_API int32_t thread_Create_Default(ZU_Thread_Entry entry, void *argument,
                                      ZU_Thread_Type *thread) {
  return thread_Create_With_Affinity(nullptr, kDefaultStackSize, 0, 0, entry, argument, thread);
}

QOR_API int32_t thread_Delete(ZU_Thread_Type thread) {
  return thread_result(ZU_Thread_Delete(thread));
}

// Reports success in every case; the result code is there only to match the other legacy calls.
QOR_API int32_t thread_Delay(uint32_t milliseconds) {
  ZU_Thread_Delay(milliseconds);
  return LEGACY_SUCCESS;
}

QOR_API void thread_End(void) { ZU_Thread_End(); }

}  // extern "C"
