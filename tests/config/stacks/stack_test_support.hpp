// Helpers of the stack-configuration tests: the records put back to their
// compiled-in values around every test, a fake system clock (the simple
// registration layer needs one), a router, and what a built stack is made
// of.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "config/stacks/transport_records.hpp"
#include "bindings/udp_test_support.hpp"
#include "config/stacks/udp_sets.hpp"
#include "core/time/fake_clock.hpp"
#include "qor/zu_transport_stacks.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_fixture.hpp"

namespace stacks_test {

using config_test::Database;
using config_test::logged;

#if QOR_OLDER_EDITION
constexpr bool kOlder = true;
constexpr int32_t kMost = 146;   // the older edition's default thread priority
constexpr int32_t kQueue = 74;   // of the mq and mqf stacks' threads
#else
constexpr bool kOlder = false;
constexpr int32_t kMost = 0;
constexpr int32_t kQueue = 0;
#endif

inline qor_internal::TransportRecords &records() { return qor_internal::transport_records(); }
inline qor_internal::UdpSet &set(int32_t index) {
  qor_internal::UdpSet *found = qor_internal::find_udp_set(index);
  EXPECT_NE(found, nullptr) << "set " << index;
  return *found;
}

inline std::string text(const char *value) { return value != nullptr ? value : "(null)"; }

// The compiled-in records before and after every test.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    qor_internal::reset_udp_sets();
    qor_internal::reset_transport_records();
  }
};

// The records reset, a fake system clock and a router with registration
// messages on.
class BuildTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
  }
  void TearDown() override {
    RecordsTest::TearDown();
    time_test::stop_fake_system_clock(handler_);
  }
  static zu_router_configuration_structure registering_router(uint16_t node) {
    zu_router_configuration_structure configuration = router_test::router_configuration(node);
    configuration.ENABLE_REGISTRATION_MESSAGES = 1;
    configuration.ENABLE_PRIORITY_REGISTRATION = 1;
    return configuration;
  }

  time_test::FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  router_test::TestRouter router_;
};

// The layers of a stack from the top, as the module tables they were made
// from.
inline std::vector<const zu_router_protocol_operations_structure *> modules_of(
    ZU_Router_Protocol_Type top) {
  std::vector<const zu_router_protocol_operations_structure *> modules;
  for (ZU_Router_Protocol_Type layer = top; layer != nullptr; layer = layer->lower) {
    modules.push_back(layer->operations);
    if (modules.size() > 8) break;
  }
  return modules;
}

// The size classes of a fixed pool, as {buffers, size}.
inline std::vector<zu_router_buffer_pool_entry> classes_of(ZU_Router_Buffer_Type pool) {
  std::vector<zu_router_buffer_pool_entry> classes;
  qor_internal::FixedBinState state{};
  for (uint32_t bin = 0; qor_internal::fixed_pool_bin_state(pool, bin, &state); ++bin)
    classes.push_back({state.number_of_buffers, state.buffer_size});
  return classes;
}

inline std::vector<zu_router_buffer_pool_entry> list_of(
    const zu_router_buffer_configuration_structure &configuration) {
  return std::vector<zu_router_buffer_pool_entry>(
      configuration.entries, configuration.entries + configuration.number_of_entries);
}

}  // namespace stacks_test

inline bool operator==(const zu_router_buffer_pool_entry &a, const zu_router_buffer_pool_entry &b) {
  return a.number_of_buffers == b.number_of_buffers && a.buffer_size == b.buffer_size;
}
inline std::ostream &operator<<(std::ostream &out, const zu_router_buffer_pool_entry &entry) {
  return out << "{" << entry.number_of_buffers << ", " << entry.buffer_size << "}";
}
