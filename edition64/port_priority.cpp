// The older edition's 0..255 thread priorities (0 most urgent) on the Win32
// priority scale that the port layer applies.
#include "qor/port.h"
#include "qor/zu_log.h"

extern "C" QOR_API port_Status port_Priority_To_Windows(int32_t priority,
                                                        int32_t *windows_priority) {
  if (priority < 0 || priority > 255) {
    ZU_Log(1, "Invalid QOR priority %d not between 0 and 255!\n", priority);
    return port_Status_ERROR;
  }
  if (windows_priority == nullptr) return port_Status_NULL_ARGUMENT;
  // Single precision on purpose: 0.11764706f is the float nearest 2/17, and
  // the band edges below depend on its rounding.
  const float scaled = static_cast<float>(255 - priority) * 0.11764706f - 15.0f;
  const int v = static_cast<int>(scaled);
  int32_t mapped;
  if (v < -2)
    mapped = -15;
  else if (v <= 1)
    mapped = v;
  else if (v < 15)
    mapped = 2;
  else
    mapped = 15;
  *windows_priority = mapped;
  ZU_Log(9, "QOR Priority = %d Windows Thread Priority = %d\n", priority, mapped);
  return port_Status_SUCCESS;
}

// The port layer keeps no records of the threads it started, so its stop step
// has nothing to end or wait for.
extern "C" QOR_API port_Status port_Thread_Destroy(void) { return port_Status_SUCCESS; }
