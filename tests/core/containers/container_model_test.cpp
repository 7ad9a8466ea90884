// Seeded random runs of the container harness: every container against its
// model, every result, count and free count compared after every step (the
// AVL checker on trees). A failure names its seed; QOR_CONTAINER_SEED=n
// reruns that one seed alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/container_harness.hpp"

namespace {

using qor_test::ContainerKind;

constexpr uint32_t kSeeds = 400;
constexpr size_t kScriptBytes = 1500;

std::vector<uint8_t> script_for(ContainerKind kind, uint32_t seed) {
  std::mt19937 random(seed * 1000003u + static_cast<uint32_t>(kind));
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> script(kScriptBytes);
  for (uint8_t &b : script) b = static_cast<uint8_t>(byte(random));
  return script;
}

class ContainerModel : public testing::TestWithParam<ContainerKind> {};

TEST_P(ContainerModel, SeededRunsAgreeWithTheModel) {
  const ContainerKind kind = GetParam();
  uint32_t first = 1;
  uint32_t last = kSeeds;
  if (const char *chosen = std::getenv("QOR_CONTAINER_SEED")) first = last = std::atoi(chosen);
  for (uint32_t seed = first; seed <= last; ++seed) {
    const std::vector<uint8_t> script = script_for(kind, seed);
    const std::string error = qor_test::run_container_script(kind, script.data(), script.size());
    if (!error.empty()) {
      ADD_FAILURE() << qor_test::container_name(kind) << " seed " << seed
                    << " (rerun with QOR_CONTAINER_SEED=" << seed << "): " << error;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryContainer, ContainerModel,
    testing::Values(ContainerKind::kList, ContainerKind::kHashTable, ContainerKind::kTree,
                    ContainerKind::kFixedCollection, ContainerKind::kCollection,
                    ContainerKind::kSequence, ContainerKind::kString, ContainerKind::kStack,
                    ContainerKind::kMessageStore),
    [](const testing::TestParamInfo<ContainerKind> &info) {
      std::string name = qor_test::container_name(info.param);
      for (char &c : name)
        if (c == '_') c = 'x';
      return name;
    });

// Scripts that end in the middle of a step, or are empty, end the run cleanly.
TEST(ContainerModel, ShortScriptsEndCleanly) {
  for (int k = 0; k < static_cast<int>(ContainerKind::kCount); ++k) {
    const auto kind = static_cast<ContainerKind>(k);
    for (size_t size = 0; size < 12; ++size) {
      const std::vector<uint8_t> script(size, 0xFF);
      EXPECT_EQ(qor_test::run_container_script(kind, script.data(), script.size()), "")
          << qor_test::container_name(kind) << " with " << size << " bytes";
    }
  }
}

}  // namespace
