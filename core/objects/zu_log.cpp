// The library's logger: one process-wide record with a level and a mutex that
// serialises whole lines on standard output (or, in the older edition, hands
// them to an application callback).
//
// The record is published through an atomic pointer. Every call that reads it
// counts itself in (logger_users) before looking at the pointer, and
// disable_logger unpublishes the record and waits until those calls are done
// before it deletes the mutex and frees the record, so a thread inside the
// logger never touches freed memory.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "core/objects/zu_log_internal.hpp"
#include "core/port/io_kit.hpp"
#include "qor/port.h"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
constexpr size_t kInitialLineSize = 1024;
#else
constexpr int32_t kDefaultLineCount = 10;
constexpr int32_t kDefaultLineSize = 512;
#endif

struct LoggerRecord {
#if QOR_OLDER_EDITION
  // The line buffer and the callback are used only under the logger mutex.
  char *line = nullptr;
  size_t line_size = 0;
#else
  int32_t buffer_size = 0;
#endif
  std::atomic<int32_t> level{1};
#if QOR_OLDER_EDITION
  ZU_Log_Callback callback = nullptr;
#endif
  port_Mutex_Type mutex = nullptr;
};

std::atomic<LoggerRecord *> current_logger{nullptr};
std::atomic<uint32_t> logger_users{0};
std::atomic<int32_t> default_level{1};
// Enable and disable never overlap, so a drain in disable_logger only waits
// for calls that began before the record was unpublished, and ends.
std::mutex lifecycle_mutex;

#if !QOR_OLDER_EDITION
std::atomic<int32_t> setting_line_count{0};
std::atomic<int32_t> setting_line_size{0};
#endif

// Counts the calling thread in for as long as it may use the record.
class LoggerUse {
 public:
  LoggerUse() {
    // Calls made while no logger exists leave the counter alone, so a drain
    // is not held up by them.
    if (current_logger.load(std::memory_order_acquire) == nullptr) return;
    logger_users.fetch_add(1, std::memory_order_seq_cst);
    counted_ = true;
    record_ = current_logger.load(std::memory_order_seq_cst);
  }
  ~LoggerUse() {
    if (counted_) logger_users.fetch_sub(1, std::memory_order_release);
  }
  LoggerUse(const LoggerUse &) = delete;
  LoggerUse &operator=(const LoggerUse &) = delete;

  LoggerRecord *record() const { return record_; }

 private:
  LoggerRecord *record_ = nullptr;
  bool counted_ = false;
};

void destroy_record(LoggerRecord *record) {
#if QOR_OLDER_EDITION
  ZU_Free(record->line);
#endif
  record->~LoggerRecord();
  ZU_Free(record);
}

bool lock_logger(LoggerRecord &record) {
  port_Status status = port_Mutex_Lock(record.mutex, QOR_WAIT_FOREVER);
  if (status == port_Status_SUCCESS) return true;
  std::printf("%s - error port_Mutex_Lock = %d\n", "ZU_Log", static_cast<int>(status));
  std::fflush(stdout);
  return false;
}

void unlock_logger(LoggerRecord &record) {
  port_Status status = port_Mutex_Unlock(record.mutex);
  if (status == port_Status_SUCCESS) return;
  std::printf("%s - error port_Mutex_Unlock = %d\n", "ZU_Log", static_cast<int>(status));
  std::fflush(stdout);
}

#if QOR_OLDER_EDITION
void *allocate_cleared_line(size_t size) { return ZU_Allocate_Cleared(size, 0); }

std::atomic<LineBufferAllocator> line_buffer_allocator{allocate_cleared_line};

// Formats into the record's line buffer, growing it to the formatted length
// plus one when the line does not fit. The formatted length, or -1 when the
// format fails or the buffer cannot grow.
int format_line(LoggerRecord &record, const char *format, va_list args) {
  va_list retry;
  va_copy(retry, args);
  int length = std::vsnprintf(record.line, record.line_size, format, args);
  if (length >= 0 && static_cast<size_t>(length) >= record.line_size) {
    size_t needed = static_cast<size_t>(length) + 1;
    auto *grown = static_cast<char *>(line_buffer_allocator.load()(needed));
    if (grown == nullptr) {
      length = -1;
    } else {
      ZU_Free(record.line);
      record.line = grown;
      record.line_size = needed;
      length = std::vsnprintf(record.line, record.line_size, format, retry);
    }
  }
  va_end(retry);
  return length;
}

// Set while this thread's log callback runs. The logger mutex is recursive,
// so a callback that logged would otherwise format into (or grow and free)
// the very line it was handed; such a call is refused instead.
thread_local bool inside_log_callback = false;

void deliver_line(const LoggerRecord &record, size_t length) {
  if (record.callback != nullptr) {
    inside_log_callback = true;
    (void)record.callback(record.line);
    inside_log_callback = false;
    return;
  }
  std::fwrite(record.line, 1, length, stdout);
  std::fflush(stdout);
}
#endif

}  // namespace

uint32_t disable_logger() {
  std::lock_guard lifecycle(lifecycle_mutex);
  LoggerRecord *record = current_logger.exchange(nullptr, std::memory_order_seq_cst);
  if (record == nullptr) return 0;
  // Calls that saw the record before it was unpublished finish their line.
  // The count is read in the same single order as the unpublishing exchange
  // and the callers' count-then-look: an acquire read alone could miss a
  // caller that counted itself in and still found the record.
  while (logger_users.load(std::memory_order_seq_cst) != 0) io::yield_thread();
  uint32_t result = port_Mutex_Delete(record->mutex) == port_Status_SUCCESS ? 0 : 2;
  destroy_record(record);
  return result;
}

#if QOR_OLDER_EDITION
size_t logger_line_buffer_size() {
  LoggerUse use;
  LoggerRecord *record = use.record();
  if (record == nullptr || !lock_logger(*record)) return 0;
  size_t size = record->line_size;
  unlock_logger(*record);
  return size;
}

void set_line_buffer_allocator(LineBufferAllocator allocator) {
  line_buffer_allocator.store(allocator != nullptr ? allocator : allocate_cleared_line);
}
#else
LoggerSettings logger_settings() {
  return LoggerSettings{setting_line_count.load(), setting_line_size.load()};
}
#endif

}  // namespace qor_internal

using qor_internal::current_logger;
using qor_internal::default_level;
using qor_internal::LoggerRecord;
using qor_internal::LoggerUse;

extern "C" {

QOR_API int32_t ZU_Set_Log_Level(int32_t level) {
  default_level.store(level);
  LoggerUse use;
  if (LoggerRecord *record = use.record()) record->level.store(level);
  return level;
}

QOR_API int32_t ZU_Get_Log_Level(void) {
  LoggerUse use;
  if (LoggerRecord *record = use.record()) return record->level.load();
  return default_level.load();
}

#if QOR_OLDER_EDITION

QOR_API uint32_t ZU_Enable_Logger(void) {
  std::lock_guard lifecycle(qor_internal::lifecycle_mutex);
  if (current_logger.load() != nullptr) return 0;
  void *block = ZU_Allocate(sizeof(LoggerRecord));
  if (block == nullptr) return 1;
  auto *record = new (block) LoggerRecord;
  record->line = static_cast<char *>(ZU_Allocate_Cleared(qor_internal::kInitialLineSize, 0));
  if (record->line == nullptr) {
    qor_internal::destroy_record(record);
    return 1;
  }
  record->line_size = qor_internal::kInitialLineSize;
  if (port_Mutex_Create(&record->mutex) != port_Status_SUCCESS) {
    qor_internal::destroy_record(record);
    return 2;
  }
  current_logger.store(record, std::memory_order_release);
  return 0;
}

QOR_API int ZU_Log(int32_t level, const char *format, ...) {
  if (qor_internal::inside_log_callback) return -1;
  LoggerUse use;
  LoggerRecord *record = use.record();
  if (record == nullptr || !qor_internal::lock_logger(*record)) return -1;
  int result = 0;
  if (level <= record->level.load()) {
    if (format == nullptr) {
      result = -1;
    } else {
      va_list args;
      va_start(args, format);
      result = qor_internal::format_line(*record, format, args);
      va_end(args);
      if (result >= 0) qor_internal::deliver_line(*record, static_cast<size_t>(result));
    }
  }
  qor_internal::unlock_logger(*record);
  return result;
}

QOR_API uint32_t ZU_Set_Log_Callback(ZU_Log_Callback callback) {
  if (qor_internal::inside_log_callback) return 2;
  LoggerUse use;
  LoggerRecord *record = use.record();
  if (record == nullptr) return 2;
  if (port_Mutex_Lock(record->mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS) return 2;
  record->callback = callback;
  qor_internal::unlock_logger(*record);
  ZU_Log(1, "Successfully Registered Callback %016llX\n",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(callback)));
  return 0;
}

#else

QOR_API uint32_t ZU_Logger_SetBuffs(int32_t count, int32_t size) {
  qor_internal::setting_line_count.store(count < 1 ? qor_internal::kDefaultLineCount : count);
  qor_internal::setting_line_size.store(size < 1 ? qor_internal::kDefaultLineSize : size);
  return 0;
}

QOR_API uint32_t ZU_Enable_Logger(void) {
  std::lock_guard lifecycle(qor_internal::lifecycle_mutex);
  if (current_logger.load() == nullptr) {
    if (qor_internal::setting_line_count.load() == 0 || qor_internal::setting_line_size.load() == 0)
      ZU_Logger_SetBuffs(0, 0);
    void *block = ZU_Allocate(sizeof(LoggerRecord));
    if (block == nullptr) return 1;
    auto *record = new (block) LoggerRecord;
    record->buffer_size = qor_internal::setting_line_size.load();
    port_Status status = port_Mutex_Create(&record->mutex);
    if (status != port_Status_SUCCESS) {
      std::printf("port_Mutex_Create: ZU_Log Failed %08X (%d)\n", static_cast<unsigned>(status),
                  static_cast<int>(status));
      std::fflush(stdout);
      qor_internal::destroy_record(record);
      return 2;
    }
    current_logger.store(record, std::memory_order_release);
  }
  // There is no console to allocate: the logger writes to standard output.
  std::fputs("Allocated Console for QOR logging...\n", stdout);
  std::fflush(stdout);
  return 0;
}

QOR_API uint32_t ZU_Disable_Logger(void) { return qor_internal::disable_logger(); }

QOR_API void ZU_Log(int32_t level, const char *format, ...) {
  LoggerUse use;
  LoggerRecord *record = use.record();
  if (record == nullptr || record->buffer_size == 0 || format == nullptr) return;
  if (level > record->level.load()) return;
  if (!qor_internal::lock_logger(*record)) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  qor_internal::unlock_logger(*record);
}

#endif

}  // extern "C"
