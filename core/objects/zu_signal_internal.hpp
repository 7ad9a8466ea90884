// Access to the built-in signal plug-in's pend, for tests that deliver
// activations the plug-in did not decide on.
#pragma once

#include "qor/zu_signal.h"

namespace qor_internal {

// The pend of a signal that uses the built-in plug-in; null for any other.
port_Pend_Type builtin_signal_pend(ZU_Signal_Type signal);

}  // namespace qor_internal
