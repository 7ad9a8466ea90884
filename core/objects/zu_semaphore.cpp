// Named counting semaphores over port semaphores.
#include "core/objects/object.hpp"
#include "core/objects/zu_semaphore_internal.hpp"
#include "qor/zu_semaphore.h"

// Wraps one port semaphore in each record and offers it as a named object. Both ways of creating
// one go through create_object with a lambda that makes the port semaphore; one takes a starting
// state, the other an exact starting count. The remaining calls test the handle with is_live
// first, then forward to the port semaphore and turn the port's result into a ZU_Status. Deletion
// hands Teardown to release_object.
struct ZU_Semaphore_Record {
  uint32_t magic = 0;
  port_Semaphore_Type port_semaphore = nullptr;
};

namespace qor_internal {
namespace {

struct Teardown {
  ZU_Status operator()(ZU_Semaphore_Record *semaphore) const {
    return port_Semaphore_Delete(semaphore->port_semaphore) == port_Status_SUCCESS
               ? ZU_Status_SUCCESS
               : ZU_Status_PORT_ERROR;
  }
};

}  // namespace

ZU_Semaphore_Type create_semaphore_with_count(const char *name, uint32_t maximum_count,
                                              uint32_t initial_count, uint32_t memory_attribute,
                                              ZU_Status *status) {
  // Refused before create_object runs, so a bad pair fails even when the name already exists.
  // Equal values pass.
  if (initial_count > maximum_count) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_object<ZU_Semaphore_Record>(
      name, ZU_Object_SEMAPHORE, memory_attribute, status, [&](ZU_Semaphore_Record *semaphore) {
        // The semaphore starts taken and each unlock below adds one count: with a maximum of 5 and
        // an initial count of 3, the loop unlocks three times. An initial count of 0 skips the
        // loop and leaves it taken.
        if (port_Semaphore_Create(&semaphore->port_semaphore, maximum_count, 0,
                                  ZU_SEMAPHORE_TAKEN) != port_Status_SUCCESS)
          return ZU_Status_PORT_ERROR;
        for (uint32_t given = 0; given < initial_count; ++given) {
          // create_object is given no teardown here, so a partly counted port semaphore has to be
          // deleted before the failure is returned.
          if (port_Semaphore_Unlock(semaphore->port_semaphore) != port_Status_SUCCESS) {
            (void)port_Semaphore_Delete(semaphore->port_semaphore);
            return ZU_Status_PORT_ERROR;
          }
        }
        return ZU_Status_SUCCESS;
      });
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Semaphore_Type ZU_Semaphore_Create_Dynamic(const char *name, uint32_t kind,
                                                      uint32_t maximum_count, uint32_t state,
                                                      uint32_t memory_attribute,
                                                      ZU_Status *status) {
  if (kind > 2 || (state != ZU_SEMAPHORE_TAKEN && state != ZU_SEMAPHORE_AVAILABLE)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_object<ZU_Semaphore_Record>(
      name, ZU_Object_SEMAPHORE, memory_attribute, status, [&](ZU_Semaphore_Record *semaphore) {
        return port_Semaphore_Create(&semaphore->port_semaphore, maximum_count, 0, state) ==
                       port_Status_SUCCESS
                   ? ZU_Status_SUCCESS
                   : ZU_Status_PORT_ERROR;
      });
}

QOR_API ZU_Status ZU_Semaphore_Lock(ZU_Semaphore_Type semaphore, uint32_t timeout_ms) {
  if (!is_live(semaphore)) return ZU_Status_INVALID_HANDLE;
  // Uses status_from_port rather than a plain success-or-PORT_ERROR choice, because a wait can
  // also end by timing out and the caller needs to tell the two apart.
  return status_from_port(port_Semaphore_Lock(semaphore->port_semaphore, timeout_ms));
}

QOR_API ZU_Status ZU_Semaphore_Unlock(ZU_Semaphore_Type semaphore) {
  if (!is_live(semaphore)) return ZU_Status_INVALID_HANDLE;
  // No holder is recorded or checked, so a thread that never locked the semaphore may give a
  // count.
  return port_Semaphore_Unlock(semaphore->port_semaphore) == port_Status_SUCCESS
             ? ZU_Status_SUCCESS
             : ZU_Status_PORT_ERROR;
}

// A return of 0 is either a real count or a failure, and only the status tells which. Other
// threads may change the count before the caller uses it.
QOR_API uint32_t ZU_Semaphore_get_Count(ZU_Semaphore_Type semaphore, ZU_Status *status) {
  if (!is_live(semaphore)) {
    set_status(status, ZU_Status_INVALID_HANDLE);
    return 0;
  }
  uint32_t count = 0;
  if (port_Semaphore_Get_Count(semaphore->port_semaphore, &count) != port_Status_SUCCESS) {
    set_status(status, ZU_Status_PORT_ERROR);
    return 0;
  }
  set_status(status, ZU_Status_SUCCESS);
  return count;
}

QOR_API uint32_t ZU_Semaphore_get_State(ZU_Semaphore_Type semaphore, ZU_Status *status) {
  if (!is_live(semaphore)) {
    set_status(status, ZU_Status_INVALID_HANDLE);
    return 0;
  }
  uint32_t state = 0;
  if (port_Semaphore_Get_State(semaphore->port_semaphore, &state) != port_Status_SUCCESS) {
    set_status(status, ZU_Status_PORT_ERROR);
    return 0;
  }
  set_status(status, ZU_Status_SUCCESS);
  // Folds a nonzero port state to 1, so a port value of 3 would be returned as 1.
  return state != 0 ? 1u : 0u;
}

QOR_API ZU_Status ZU_Semaphore_Delete(ZU_Semaphore_Type semaphore) {
  if (!is_live(semaphore)) return ZU_Status_INVALID_HANDLE;
  return release_object(semaphore, Teardown{});
}

}  // extern "C"
