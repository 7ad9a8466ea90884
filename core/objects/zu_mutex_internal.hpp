// The mutex record and the calls the library uses on records it made itself
// (the registry's own mutex among them).
#pragma once

#include <atomic>

#include "qor/port.h"
#include "qor/zu_mutex.h"

struct ZU_Mutex_Record {
  uint32_t magic;
  port_Mutex_Type port_mutex;
  std::atomic<uint32_t> state;
  uint32_t priority_policy;
  int32_t saved_priority;
  uint32_t count;
  // The holding thread's serial (0 while free): a thread that ended holding
  // the mutex leaves its count behind, and the next holder starts afresh.
  uint64_t holder;
};

namespace qor_internal {

ZU_Status mutex_lock(ZU_Mutex_Record *mutex, uint32_t timeout_ms);
ZU_Status mutex_unlock(ZU_Mutex_Record *mutex);

// An anonymous mutex made and deleted outside the registry's own locking.
ZU_Mutex_Record *make_anonymous_mutex(uint32_t priority_policy);
void delete_anonymous_mutex(ZU_Mutex_Record *mutex);

}  // namespace qor_internal
