// The thread record behind ZU_Thread_Type.
#pragma once

#include <atomic>
#include <cstdint>

#include "qor/zu_thread.h"

struct ZU_Thread_Record {
  uint32_t magic;
  uint32_t reserved;
  int32_t priority;
  int32_t priority_again;
  ZU_Thread_Entry entry;
  void *argument;
  std::atomic<port_Thread_Handle> handle;  // 0 once joined, or when the start failed
};

namespace qor_internal {

// Terminates the thread (a deferred cancellation) and waits until it has
// ended, so that nothing it runs outlives the caller's next step; a thread
// that terminates itself is not waited for. 0, or 2 when the termination
// fails. The record stays; ZU_Thread_Delete frees it.
ZU_Status thread_terminate_and_wait(ZU_Thread_Type thread);
// True from a successful start until the thread has ended.
bool thread_is_running(ZU_Thread_Type thread);

}  // namespace qor_internal
