#include "support/test_listeners.hpp"

#include <gtest/gtest.h>

#include "core/objects/object.hpp"
#include "qor/port.h"
#include "qor/zu_object.h"

namespace qor_test {
namespace {

// The port layer and the registry run for the whole test program; shutting
// them down at the end also proves that no named object was left behind.
class PortEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(port_Configure(), port_Status_SUCCESS); }
  void TearDown() override { EXPECT_EQ(port_Destroy(), port_Status_SUCCESS); }
};

// Every test leaves the registry and the object memory as it found them:
// an object that a test (or the code under test) forgot to delete fails it.
class ObjectLeakCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override {
    named_ = name_server_Count();
    blocks_ = qor_internal::live_object_blocks();
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    EXPECT_EQ(name_server_Count(), named_) << "named objects left in the registry";
    EXPECT_EQ(qor_internal::live_object_blocks(), blocks_) << "object records left undeleted";
  }
  uint32_t named_ = 0;
  size_t blocks_ = 0;
};

}  // namespace

void install_listeners() {
  ::testing::AddGlobalTestEnvironment(new PortEnvironment);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ObjectLeakCheck);
}

}  // namespace qor_test
