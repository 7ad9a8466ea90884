// Test program entry: GoogleTest with the suite-wide listeners of this project.
#include <gtest/gtest.h>

#include "support/test_listeners.hpp"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  qor_test::install_listeners();
  return RUN_ALL_TESTS();
}
