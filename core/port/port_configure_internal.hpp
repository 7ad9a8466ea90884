// The start and stop steps of port_Configure and port_Destroy, replaceable so
// that tests can make a step fail or count how often it runs.
#pragma once

#include <cstddef>

#include "qor/port.h"

namespace qor_internal {

using PortStep = port_Status (*)();

// The steps of port_Configure, in the order they run.
enum class PortStartStep : size_t {
  kThreads,
  kMutexes,
  kSemaphores,
  kClock,
  kSerial,
  kSockets,
  kRegistry,
  kCount
};

// Replaces one start step; null puts the library's own step back. Returns
// the step that was in place. Not for use while port_Configure may run.
PortStep replace_port_start_step(PortStartStep step, PortStep replacement);

}  // namespace qor_internal
