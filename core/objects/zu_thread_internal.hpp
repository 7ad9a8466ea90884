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
