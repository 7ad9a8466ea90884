// The part of a timeout that is left, for calls that wait more than once
// against one deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/port/port_internal.hpp"

namespace qor_internal {

// Milliseconds left until `deadline` (made from `timeout_ms`), rounded up so
// that a wait never ends before the deadline; 0 once it has passed. The
// infinite timeout stays infinite.
inline uint32_t remaining_ms(const Deadline &deadline, uint32_t timeout_ms) {
  if (deadline.infinite() || timeout_ms == 0) return timeout_ms;
  const auto left = deadline.at() - MonotonicClock::now();
  if (left <= MonotonicClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<uint32_t>(std::min<decltype(ms)>(ms, timeout_ms));
}

}  // namespace qor_internal
