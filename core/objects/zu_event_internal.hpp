// The event-flag and event records, shared by the flag and event calls, the
// event mapper and the library's other users of events.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qor/port.h"
#include "qor/zu_event.h"

struct ZU_Event_Flag_Record {
  uint32_t magic;
  port_Event_Flag_Type port_flag;
  std::atomic<ZU_Event_Record *> event;  // signalled on every set when trigger is 1
  std::atomic<uint32_t> trigger;
};

struct ZU_Event_Record {
  uint32_t magic;
  uint32_t value;
  uint32_t reserved[3];
  // The enabled flag and the notification are read and written under
  // `guard`, so a signal always runs one whole notification, never half of a
  // changed one; the notification itself runs outside it.
  bool enabled;
  ZU_Event_Flag_Record *flag;
  uint32_t mask;
  uint32_t persistence;
  ZU_Event_Routine routine;
  void *argument;
  std::mutex guard;
};

namespace qor_internal {

// Links of an event chain (signals nested on one thread) that may run; the
// signal that would be one more is refused with kEventChainTooLong.
inline constexpr int kEventChainLimit = 16;
inline constexpr ZU_Status kEventChainTooLong = ZU_Status_NOT_ALLOWED;

}  // namespace qor_internal
