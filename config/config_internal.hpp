// Internals of the configuration database shared by its sources and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_config.h"

namespace qor_internal {

// Every section and element the database makes is the public record followed
// by where it came from, so that a refusal met later, in a lookup, can still
// name the file and the line. The public record comes first: a pointer to it
// is a pointer to the whole record.
struct ConfigSectionRecord {
  config_section section;
  char *source;  // the file's name; null for items added by add_config_item
};

struct ConfigElementRecord {
  config_element element;
  uint32_t line;  // 1-based line of the file; 0 for added items
};

inline const ConfigSectionRecord *section_record(const config_section *section) {
  return reinterpret_cast<const ConfigSectionRecord *>(section);
}
inline const ConfigElementRecord *element_record(const config_element *element) {
  return reinterpret_cast<const ConfigElementRecord *>(element);
}

// The number of elements get_element_inst_index can reach: the elements of
// every matching section whose names match the way the value lookups match
// them (exactly; by prefix in the older edition), so that a reader that
// counts before it reads counts only what it will read.
uint32_t count_value_instances(const config_database *database, const char *section_name,
                               const char *element_name);

// Logs at level 1, naming the file and line the element came from (or that
// it was added from code), that a reader refused value `value_index` of
// instance `instance` of the element because of `reason`, as the lookups
// log a value that does not convert. Nothing is logged when there is no
// such value.
void log_refused_value(const config_database *database, const char *section_name,
                       const char *element_name, uint32_t instance, uint32_t value_index,
                       const char *reason);

// Every block of a database comes from here; a test replaces the allocator
// (null restores ZU_Allocate_Cleared) to make allocations fail.
using ConfigAllocator = void *(*)(size_t size);
void set_config_allocator(ConfigAllocator allocator);

}  // namespace qor_internal
