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

// Every block of a database comes from here; a test replaces the allocator
// (null restores ZU_Allocate_Cleared) to make allocations fail.
using ConfigAllocator = void *(*)(size_t size);
void set_config_allocator(ConfigAllocator allocator);

}  // namespace qor_internal
