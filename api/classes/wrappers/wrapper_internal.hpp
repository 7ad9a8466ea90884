// What the wrapper classes share: the answers of a wrapper without a handle.
#pragma once

#include "qor/qor.hpp"

namespace qor_internal {

// A method of a wrapper whose create failed returns this without calling
// anything.
inline constexpr ZU_Status kNoObject = ZU_Status_PORT_ERROR;

// Runs `get`(&status) when there is a handle; without one the status is 2
// and the result its type's zero.
template <class Handle, class Get>
auto get_with_status(Handle handle, int &status, Get get) -> decltype(get(nullptr)) {
  if (handle == nullptr) {
    status = static_cast<int>(kNoObject);
    return {};
  }
  ZU_Status reported = ZU_Status_SUCCESS;
  auto value = get(&reported);
  status = static_cast<int>(reported);
  return value;
}

}  // namespace qor_internal
