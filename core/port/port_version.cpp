#include "core/port/port_internal.hpp"

namespace qor::detail {

const char *library_version_text() {
#if QOR_OLDER_EDITION
  return "1.0.0.64";
#else
  return "1.0.0";
#endif
}

}  // namespace qor::detail

extern "C" QOR_API const char *port_Get_Version(void) { return qor::detail::library_version_text(); }
