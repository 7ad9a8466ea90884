// Internals of the synchronization objects: the process's start-up record
// (filled by the configuration reader) and read-only views for tests.
#pragma once

#include <cstdint>

#include "qor/zu_synchronization.h"

namespace qor_internal {

// The record initialize_qor_sync creates "SYNC_OBJECT" from; it holds the
// compiled-in values until a configuration reader overwrites them. Not
// locked: it is used on the start-up thread only.
zu_synchronization_configuration_structure &synchronization_startup_configuration();

// A consistent copy of an object's cycle state, taken under its mutex.
struct SynchronizationSnapshot {
  uint32_t mode = 0;
  uint32_t arrivals = 0;
  uint32_t waiters = 0;
  uint32_t count = 0;
  uint32_t expected = 0;
  bool started = false;
  bool released = false;
  uint32_t recorded = 0;      // nodes recorded in this cycle
  uint64_t sum = 0;           // of their latest values
  uint32_t final_remaining = 0;
  uint64_t periods = 0;       // report periods the service thread has handled
  uint64_t report_batches = 0;  // arrival wake-ups it has handled
  uint64_t reports_sent = 0;
};
// False for a bad handle or when the mutex cannot be taken.
bool synchronization_snapshot(ZU_Synchronization_Type synchronization,
                              SynchronizationSnapshot *snapshot);
// The value recorded for a node in this cycle; false when it is not recorded.
bool synchronization_node_value(ZU_Synchronization_Type synchronization, uint32_t node,
                                uint32_t *value);

}  // namespace qor_internal
