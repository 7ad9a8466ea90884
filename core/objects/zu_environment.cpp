// The environment's process-wide system clock handler pointer.
#include <atomic>

#include "qor/zu_environment.h"

namespace {
std::atomic<ZU_Clock_Handler_Struct *> system_clock_handler{nullptr};
}  // namespace

extern "C" {

QOR_API ZU_Clock_Handler_Struct *ZU_Environment_get_The_System_Clock_Handler(void) {
  return system_clock_handler.load(std::memory_order_acquire);
}

QOR_API void ZU_Environment_set_The_System_Clock_Handler(ZU_Clock_Handler_Struct *handler) {
  system_clock_handler.store(handler, std::memory_order_release);
}

}  // extern "C"
