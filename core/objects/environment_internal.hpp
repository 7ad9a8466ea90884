// Environment internals reachable by the library's own code and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_environment.h"

namespace qor_internal {

// Bytes one tracker record adds to the "used" total.
size_t memory_tracker_record_size();
// Allocations counted since the process started (never decreases).
uint32_t memory_tracker_allocation_count();
// The totals as ZU_Memory_Tracker_Get_Usage reports them (which the older
// edition does not export): the lock's failure status when the tracker is not
// running.
ZU_Status memory_tracker_usage(int64_t *requested, int64_t *used, int32_t *count);
// True while the tracker runs.
bool memory_tracker_running();
// The sequence number of a tracked block; false when the block is not
// tracked.
bool memory_tracker_sequence_of(const void *block, uint32_t *sequence);

// Empties the version table as it is at process start.
void version_table_reset();

}  // namespace qor_internal
