// libFuzzer target: the container harness with its operation script read
// from the input. The first byte picks the container (a pooled container, an
// array container or the message store); the rest sets it up and drives its
// table of operations, each step compared with the container's model. A
// difference from the model is reported and stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/container_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<qor_test::ContainerKind>(
      data[0] % static_cast<uint8_t>(qor_test::ContainerKind::kCount));
  const std::string error = qor_test::run_container_script(kind, data + 1, size - 1);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", qor_test::container_name(kind), error.c_str());
    std::abort();
  }
  return 0;
}
