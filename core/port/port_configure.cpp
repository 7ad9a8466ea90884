// One-time start and stop of the whole port layer and the registry.
#include <array>
#include <mutex>

#include "core/port/port_configure_internal.hpp"
#include "core/port/port_internal.hpp"
#include "qor/zu_object.h"

namespace {

using qor_internal::PortStartStep;
using qor_internal::PortStep;

port_Status start_registry() {
  return name_server_Initialize(0) == ZU_Status_SUCCESS ? port_Status_SUCCESS
                                                        : port_Status_ERROR;
}

port_Status stop_registry() {
  return name_server_Shutdown() == ZU_Status_SUCCESS ? port_Status_SUCCESS : port_Status_ERROR;
}

constexpr size_t kStartSteps = static_cast<size_t>(PortStartStep::kCount);

constexpr std::array<PortStep, kStartSteps> kLibraryStartSteps = {
    &port_Thread_Configure, &port_Mutex_Configure,  &port_Semaphore_Configure,
    &port_Clock_Configure,  &port_Serial_Configure, &port_Socket_Configure,
    &start_registry,
};

// Held by every start and stop, so that calls from several threads run the
// steps once and never overlap.
std::mutex configure_guard;
// Set only when every start step succeeded; a failed start leaves it clear,
// so the next call tries again (each step is harmless to repeat).
bool configured = false;
std::array<PortStep, kStartSteps> start_steps = kLibraryStartSteps;

}  // namespace

namespace qor_internal {

PortStep replace_port_start_step(PortStartStep step, PortStep replacement) {
  std::lock_guard guard(configure_guard);
  const auto index = static_cast<size_t>(step);
  const PortStep previous = start_steps[index];
  start_steps[index] = replacement != nullptr ? replacement : kLibraryStartSteps[index];
  return previous;
}

}  // namespace qor_internal

extern "C" {

QOR_API port_Status port_Clock_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Clock_Destroy(void) { return port_Status_SUCCESS; }

// Every step runs even when an earlier one failed.
QOR_API port_Status port_Configure(void) {
  std::lock_guard guard(configure_guard);
  if (configured) return port_Status_SUCCESS;
  bool failed = false;
  for (PortStep step : start_steps) failed |= step() != port_Status_SUCCESS;
  configured = !failed;
  return failed ? port_Status_ERROR : port_Status_SUCCESS;
}

// Every step runs even when an earlier one failed; a registry that still
// holds named objects stays in place (and makes the result -1).
QOR_API port_Status port_Destroy(void) {
  std::lock_guard guard(configure_guard);
  if (!configured) return port_Status_SUCCESS;
  bool failed = false;
  failed |= port_Clock_Destroy() != port_Status_SUCCESS;
  failed |= port_Semaphore_Destroy() != port_Status_SUCCESS;
  failed |= port_Mutex_Destroy() != port_Status_SUCCESS;
#if QOR_OLDER_EDITION
  failed |= port_Thread_Destroy() != port_Status_SUCCESS;
#endif
  failed |= port_Serial_Destroy() != port_Status_SUCCESS;
  failed |= port_Socket_Destroy() != port_Status_SUCCESS;
  failed |= stop_registry() != port_Status_SUCCESS;
  configured = false;
  return failed ? port_Status_ERROR : port_Status_SUCCESS;
}

}  // extern "C"
