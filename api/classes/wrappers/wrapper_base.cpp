// The base of every wrapper and the environment wrapper.
#include "api/classes/wrappers/wrapper_internal.hpp"

#if !QOR_OLDER_EDITION
const uint32_t qor::DO_NOT_WAIT;
const uint32_t qor::WAIT_FOREVER_TIME;
#endif

qor::qor()
    : statusWord(port_Configure() == port_Status_SUCCESS ? ZU_Status_SUCCESS
                                                         : ZU_Status_PORT_ERROR) {}

qor::~qor() {}

ZU_Clock_Handler_Type qorEnvironment::GetTheSystemClockHandler() {
  return ZU_Environment_get_The_System_Clock_Handler();
}
