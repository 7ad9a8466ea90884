/*
 * Gives callers the version text, a string literal chosen at build time and never freed.
 */
#include "core/port/port_internal.hpp"

namespace qor_internal {

const char *library_version_text() {
#if QOR_OLDER_EDITION
  return "1.0.0.64";
#else
  return "1.0.0";
#endif
}

}  // namespace qor_internal

extern "C" QOR_API const char *port_Get_Version(void) { return qor_internal::library_version_text(); }
