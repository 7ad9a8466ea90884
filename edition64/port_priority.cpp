// The older edition's 0..255 thread priorities (0 most urgent) on the Win32
// priority scale that the port layer applies.
#include "qor/port.h"
#include "qor/zu_log.h"

namespace {

// The seven Win32 priorities by the last 0..255 priority each one takes. The
// bands are those of the scaled value (255 - priority) * 2/17 - 15 truncated
// toward zero; they are kept as integers because a floating-point product
// moves band edges with the compiler's contraction choices (136 fell into the
// normal band when a fused multiply-add was used).
struct PriorityBand {
  int32_t last;
  int32_t windows;
};
constexpr PriorityBand kBands[] = {
    {0, 15},    // time critical
    {110, 2},   // highest
    {119, 1},   // above normal
    {135, 0},   // normal
    {144, -1},  // below normal
    {152, -2},  // lowest
    {255, -15}  // idle
};

}  // namespace

extern "C" QOR_API port_Status port_Priority_To_Windows(int32_t priority,
                                                        int32_t *windows_priority) {
  if (priority < 0 || priority > 255) {
    ZU_Log(1, "Invalid QOR priority %d not between 0 and 255!\n", priority);
    return port_Status_ERROR;
  }
  if (windows_priority == nullptr) return port_Status_NULL_ARGUMENT;
  int32_t mapped = kBands[0].windows;
  for (const PriorityBand &band : kBands) {
    if (priority <= band.last) {
      mapped = band.windows;
      break;
    }
  }
  *windows_priority = mapped;
  ZU_Log(9, "QOR Priority = %d Windows Thread Priority = %d\n", priority, mapped);
  return port_Status_SUCCESS;
}

// The port layer keeps no records of the threads it started, so its stop step
// has nothing to end or wait for.
extern "C" QOR_API port_Status port_Thread_Destroy(void) { return port_Status_SUCCESS; }
