// Helpers of the class tests: names for the wrappers' constructors, a way
// to reach a wrapper's handle, and a send that fits either edition.
#pragma once

#include <gtest/gtest.h>

#include <qor/qor.hpp>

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

inline ZU_Status send(qorEndpoint &endpoint, qorMessage &message) {
#if QOR_OLDER_EDITION
  return endpoint.sendLabeled(message, 0, qorEndpoint::HANDLING_DEFAULT);
#else
  return endpoint.sendLabeled(message, 0);
#endif
}

}  // namespace classes_test
