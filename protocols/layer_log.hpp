// Logging helpers of the protocol layers.
//
// A layer that logs keeps a semaphore of count 1 of its own and holds it
// while it writes one log line or one dump, so that the lines of one dump
// stay together when the layer's send and receive paths log at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_semaphore.h"
#include "qor/zu_status.h"

namespace qor_internal {

// Creates the unnamed log semaphore (maximum count 1, available).
ZU_Status create_log_semaphore(ZU_Semaphore_Type *semaphore);
// Deletes it when it exists and clears the handle; the deletion's status.
ZU_Status delete_log_semaphore(ZU_Semaphore_Type *semaphore);

// Holds a layer's log semaphore for its lifetime. When the semaphore cannot
// be taken the lines are written all the same: losing a diagnostic is worse
// than a torn one.
class LogHold {
 public:
  explicit LogHold(ZU_Semaphore_Type semaphore);
  ~LogHold();
  LogHold(const LogHold &) = delete;
  LogHold &operator=(const LogHold &) = delete;

 private:
  ZU_Semaphore_Type semaphore_;
  bool held_;
};

// Writes `count` bytes at `level` in the dump format: "%02X " per byte, one
// extra blank after the eighth byte of each row of 16, a line break after
// each sixteenth byte and after the last byte when the count is not a
// multiple of 16, then one more line break. The caller holds its log
// semaphore.
void log_dump(int32_t level, const uint8_t *bytes, size_t count);

}  // namespace qor_internal
