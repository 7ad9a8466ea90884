// Sockets. There is no socket library to start on Linux.
#include "core/port/port_internal.hpp"

extern "C" {

QOR_API port_Status port_Socket_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Socket_Destroy(void) { return port_Status_SUCCESS; }

}  // extern "C"
