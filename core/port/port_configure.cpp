// One-time start and stop of the whole port layer and the registry.
#include <mutex>

#include "core/port/port_internal.hpp"
#include "qor/zu_object.h"

namespace {

std::mutex configure_guard;  // a start and a stop never overlap
bool configured = false;

}  // namespace

extern "C" {

QOR_API port_Status port_Clock_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Clock_Destroy(void) { return port_Status_SUCCESS; }

// Every step runs even when an earlier one failed. The layer counts as
// started only when all of them succeeded, so a failed start can be retried.
QOR_API port_Status port_Configure(void) {
  std::lock_guard guard(configure_guard);
  if (configured) return port_Status_SUCCESS;
  bool failed = false;
  failed |= port_Thread_Configure() != port_Status_SUCCESS;
  failed |= port_Mutex_Configure() != port_Status_SUCCESS;
  failed |= port_Semaphore_Configure() != port_Status_SUCCESS;
  failed |= port_Clock_Configure() != port_Status_SUCCESS;
  failed |= port_Serial_Configure() != port_Status_SUCCESS;
  failed |= port_Socket_Configure() != port_Status_SUCCESS;
  failed |= name_server_Initialize(0) != ZU_Status_SUCCESS;
  configured = !failed;
  return failed ? port_Status_ERROR : port_Status_SUCCESS;
}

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
  failed |= name_server_Shutdown() != ZU_Status_SUCCESS;
  configured = false;
  return failed ? port_Status_ERROR : port_Status_SUCCESS;
}

}  // extern "C"
