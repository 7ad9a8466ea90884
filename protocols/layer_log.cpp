/*
 * Creates and deletes the semaphore a protocol layer logs under, holds it for a scope, and formats
 * byte dumps as hex rows. The dump takes no lock itself, so a caller keeps a LogHold alive around
 * it to keep its rows together.
 */
#include "protocols/layer_log.hpp"

#include <cstdio>

#include "qor/qor_base.h"
#include "qor/zu_log.h"

namespace qor_internal {

ZU_Status create_log_semaphore(ZU_Semaphore_Type *semaphore) {
  ZU_Status status = ZU_Status_SUCCESS;
  *semaphore = ZU_Semaphore_Create_Dynamic(nullptr, 0, 1, ZU_SEMAPHORE_AVAILABLE, 0, &status);
  // A null handle counts as failure even when the reported status is success, so success here
  // means a usable handle.
  if (*semaphore == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  return ZU_Status_SUCCESS;
}

ZU_Status delete_log_semaphore(ZU_Semaphore_Type *semaphore) {
  if (*semaphore == nullptr) return ZU_Status_SUCCESS;
  const ZU_Status status = ZU_Semaphore_Delete(*semaphore);
  *semaphore = nullptr;
  return status;
}

LogHold::LogHold(ZU_Semaphore_Type semaphore)
    : semaphore_(semaphore),
      held_(semaphore != nullptr &&
            ZU_Semaphore_Lock(semaphore, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {}

LogHold::~LogHold() {
  if (held_) ZU_Semaphore_Unlock(semaphore_);
}

void log_dump(int32_t level, const uint8_t *bytes, size_t count) {
  constexpr size_t kRow = 16;
  // 16 * "XX " + the extra blank after the eighth byte + line break + NUL.
  char line[kRow * 3 + 3];
  // With 20 bytes this writes a row of 16, a row of 4 and the closing line break; with 0 bytes
  // only the closing line break.
  for (size_t start = 0; start < count; start += kRow) {
    size_t used = 0;
    for (size_t i = start; i < count && i < start + kRow; ++i) {
      used += static_cast<size_t>(
          std::snprintf(line + used, sizeof line - used, "%02X ", static_cast<unsigned>(bytes[i])));
      if (i - start == 7) line[used++] = ' ';
    }
    line[used++] = '\n';
    line[used] = '\0';
    ZU_Log(level, "%s", line);
  }
  ZU_Log(level, "\n");
}

}  // namespace qor_internal
