// Serial ports over termios.
#include "core/port/port_internal.hpp"

extern "C" {

QOR_API port_Status port_Serial_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Serial_Destroy(void) { return port_Status_SUCCESS; }

}  // extern "C"
