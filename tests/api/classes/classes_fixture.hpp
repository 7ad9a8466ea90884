// Helpers of the class tests: names for the wrappers' constructors, a way
// to reach a wrapper's handle, and routers, endpoints and stacks built with
// the C calls that start-up uses.
#pragma once

#include <gtest/gtest.h>

#include <qor/qor.hpp>

#include <chrono>
#include <thread>

namespace classes_test {

// The older edition's wrappers take their names as char*.
inline char *name(const char *text) { return const_cast<char *>(text); }

// The handle a wrapper holds.
template <class Wrapper>
struct HandleAccess : Wrapper {
  static auto member() { return &HandleAccess::handle; }
};
template <class Wrapper>
auto handle_of(Wrapper &wrapper) {
  return wrapper.*HandleAccess<Wrapper>::member();
}

#if QOR_OLDER_EDITION
inline constexpr int32_t kNormalPriority = 128;
#else
inline constexpr int32_t kNormalPriority = 0;
#endif

// Waits (with a generous limit) until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline ZU_Status send(qorEndpoint &endpoint, qorMessage &message) {
#if QOR_OLDER_EDITION
  return endpoint.sendLabeled(message, 0, qorEndpoint::HANDLING_DEFAULT);
#else
  return endpoint.sendLabeled(message, 0);
#endif
}

}  // namespace classes_test
