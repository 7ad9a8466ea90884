// The device kinds behind dev_port_if_SelectDevice, and the seam through
// which a driver (or a test double) is put in place of a kind's placeholder.
#pragma once

#include <cstdint>

#include "qor/dev_port_if.h"

namespace qor_internal {

// The operations dev_port_if_SelectDevice copies into a new table for
// `kind`: the kind's placeholders, or what set_device_kind_operations put
// there. Null for a kind above 16.
const dev_port_if_operations_structure *device_kind_operations(uint32_t kind);

// Makes later selections of `kind` copy `operations` (null: the
// placeholders again); tables already attached keep what they have. False
// for a kind above 16. Not for use while another thread selects devices.
bool set_device_kind_operations(uint32_t kind, const dev_port_if_operations_structure *operations);

// How long a chunked write waits for readiness on a table whose write timeout
// was never set.
constexpr uint32_t kDefaultReadinessWaitMs = 1000;

}  // namespace qor_internal
