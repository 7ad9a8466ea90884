#include "support/test_listeners.hpp"

#include <gtest/gtest.h>

namespace qor_test {

void install_listeners() {}

}  // namespace qor_test
