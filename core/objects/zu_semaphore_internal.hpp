// Semaphore creation for the library's own callers.
#pragma once

#include <cstdint>

#include "qor/zu_semaphore.h"

namespace qor_internal {

// Creates (or attaches to) a semaphore of `maximum_count` that starts with
// `initial_count` counts (at most the maximum, else 5). Only a creation
// gives the counts, under the registry's lock, so that nobody attaching
// meanwhile sees it without them; attaching to an existing name changes
// nothing. The status is that of ZU_Semaphore_Create_Dynamic.
ZU_Semaphore_Type create_semaphore_with_count(const char *name, uint32_t maximum_count,
                                              uint32_t initial_count, uint32_t memory_attribute,
                                              ZU_Status *status);

}  // namespace qor_internal
