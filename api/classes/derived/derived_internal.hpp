// What the derivable classes share.
#pragma once

#include "qor/qor.hpp"

namespace qor_internal {

// A name for the wrappers' constructors (the older edition's take char*).
#if QOR_OLDER_EDITION
inline char *wrapper_name(const char *name) { return const_cast<char *>(name); }
#else
inline const char *wrapper_name(const char *name) { return name; }
#endif

}  // namespace qor_internal

namespace qor_internal {

// The answer of a class whose wrapped object does not exist.
inline constexpr ZU_Status kNoObjectStatus = ZU_Status_PORT_ERROR;

}  // namespace qor_internal
