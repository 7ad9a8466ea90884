// The raw-device stack's records, for tests.
#pragma once

#include "qor/zu_protocols.h"
#include "qor/zu_raw_device.h"
#include "qor/zu_router.h"
#include "qor/zu_router_buffer.h"

namespace qor_internal {

// The stack's records as the readers left them. Read them only while no
// reader or builder runs.
const zu_router_buffer_configuration_structure &raw_device_pool_list();
const zu_router_protocol_configuration_structure &raw_device_router_record();
const adapter_protocol_configuration_structure &raw_device_adapter_record();
const raw_media_binding_configuration_structure &raw_device_binding_record();

// Takes a built raw-device stack apart (disabling it first) and puts every
// record and the compiled-in pool list back to their compiled-in values.
void reset_raw_device_stack();

}  // namespace qor_internal
