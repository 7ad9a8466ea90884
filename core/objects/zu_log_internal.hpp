// Logger internals reachable by the library's own code and tests.
#ifndef QOR_CORE_OBJECTS_ZU_LOG_INTERNAL_HPP
#define QOR_CORE_OBJECTS_ZU_LOG_INTERNAL_HPP

#include <cstddef>
#include <cstdint>

#include "qor/zu_log.h"

namespace qor_internal {

// Retires the current logger: later log calls write nothing, calls already
// inside the logger finish first, then the logger mutex and record are freed.
// 0, or 2 when the mutex deletion fails. The newer edition exports it as
// ZU_Disable_Logger.
uint32_t disable_logger();

#if QOR_OLDER_EDITION
// Size of the current logger's line buffer; 0 without a logger.
size_t logger_line_buffer_size();

// Replaces the allocator that grows the line buffer (null restores the
// default, a cleared ZU_Allocate block), so that a failed growth can be tested.
using LineBufferAllocator = void *(*)(size_t size);
void set_line_buffer_allocator(LineBufferAllocator allocator);
#else
struct LoggerSettings {
  int32_t line_count;
  int32_t line_size;
};
// The line-buffer settings the next ZU_Enable_Logger uses.
LoggerSettings logger_settings();
#endif

}  // namespace qor_internal

#endif
