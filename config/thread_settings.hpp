// Thread settings read from one section of a configuration database into a
// thread_spec record, for the library's section readers.
//
// Keys (each behind the prefix for parse_multiple_thread_specs, so that one
// section can describe several threads: "RECV_THREAD_NAME", ...):
//   "THREAD_NAME"             the name; missing: a copy of the default name
//   "THREAD_STACK_SIZE"       bytes, unsigned (no sign); missing: 2048
//   "THREAD_PRIORITY"         a number; missing: "THREAD_PRIORITY_STRING"
//   "THREAD_PRIORITY_STRING"  a ZU_Thread_*_PRIORITY keyword; missing: 0
//   "THREAD_AFFINITY"         the affinity mask; missing: 0
// Older edition: there is no "THREAD_PRIORITY_STRING"; the priority is on
// the 0..255 scale and a missing "THREAD_PRIORITY" gives the reader's default.
// A value that is present but does not convert is logged and counts as
// missing. The name always points to a heap copy (ZU_Allocate_Cleared) that
// belongs to the record; a name that was there before is not freed.
#pragma once

#include <cstdint>

#include "qor/zu_config.h"
#include "qor/zu_thread.h"

namespace qor_internal {

constexpr uint32_t kDefaultThreadStackSize = 2048;

// Default priorities of the older edition's section readers, on its 0..255
// scale (the newer edition's readers default to 0).
constexpr int32_t kOlderDefaultThreadPriority = 146;
constexpr int32_t kOlderQueueThreadPriority = 74;      // mq and mqf stacks, udpf send thread
constexpr int32_t kOlderRawDeviceThreadPriority = 39;  // raw-device binding

#if QOR_OLDER_EDITION
void parse_thread_spec(const config_database *database, thread_spec *spec, const char *section_name,
                       const char *default_name, int32_t default_priority);
void parse_multiple_thread_specs(const config_database *database, thread_spec *spec,
                                 const char *section_name, const char *prefix,
                                 const char *default_name, int32_t default_priority);
#else
// With a null argument the record is left unchanged (logged).
void parse_thread_spec(const config_database *database, thread_spec *spec, const char *section_name,
                       const char *default_name);
void parse_multiple_thread_specs(const config_database *database, thread_spec *spec,
                                 const char *section_name, const char *prefix,
                                 const char *default_name);
// The priority a ZU_Thread_*_PRIORITY keyword names; 0 (logged) for any
// other text.
int32_t parse_thread_priority(const char *keyword);
#endif

}  // namespace qor_internal
