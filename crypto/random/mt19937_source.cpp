// The MT19937 entropy source: the standard 624-word generator, seeded with a
// fixed start seed when the source is opened. The generator that registers
// it calls open and read under its own mutex, which is all the locking the
// engine needs.
#include <cstring>
#include <random>

#include "crypto/random/random_internal.hpp"

namespace qor_internal {
namespace {

std::mt19937 engine{kMt19937StartSeed};

int mt19937_open() {
  engine.seed(kMt19937StartSeed);
  return 1;
}

uint32_t mt19937_read(void *buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return 0;
  const uint32_t word = static_cast<uint32_t>(engine());
  const uint32_t count = length < sizeof word ? length : sizeof word;
  std::memcpy(buffer, &word, count);
  return count;
}

}  // namespace

entropy_source mt19937_source = {
    {nullptr, nullptr}, 0, 0, 0, 0, 0, 0, {}, mt19937_open, nullptr, mt19937_read, 100};

void mt19937_seed(uint32_t seed) { engine.seed(seed); }

}  // namespace qor_internal
