// The process-wide records and handles of library start-up, for the tests
// and for the start-up code itself.
#pragma once

#include <cstdint>

#include "qor/zu_clock.h"
#include "qor/zu_router.h"
#include "qor/zu_router_database.h"
#include "qor/zu_startup.h"

namespace qor_internal {

// The tick period of ZU_Initialization_Configure: whole seconds and the
// nanoseconds of the rest.
ZU_Clock_Time tick_period_from_microseconds(uint32_t microseconds);

// The clock handler that ZU_Initialization_Configure made, or null.
ZU_Clock_Handler_Type startup_clock_handler();

// The records as the readers left them. Read them only while no reader or
// creation runs on another thread.
zu_router_configuration_structure startup_router_configuration();
zu_router_database_configuration_structure startup_database_configuration();
// The synchronization record that configure_sync_params fills is the
// synchronization service's (synchronization_startup_configuration() in
// router/synchronization_internal.hpp).

// Puts the compiled-in values back into every record (freeing the thread
// names the readers copied).
void reset_startup_records();

}  // namespace qor_internal
