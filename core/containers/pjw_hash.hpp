// One step of the ELF (PJW) string hash, shared by the textbook string hash
// (which feeds it each byte as a signed value) and the string-keyed hash
// tables (which feed it unsigned bytes).
#pragma once

#include <cstdint>

namespace qor_internal {

// h = h × 16 + byte; when the top four bits g are set, h ^= g >> 24 and the
// top four bits are cleared.
constexpr uint32_t pjw_hash_step(uint32_t hash, uint32_t byte) {
  hash = (hash << 4) + byte;
  const uint32_t high = hash & 0xF0000000u;
  if (high != 0) hash = hash ^ (high >> 24) ^ high;
  return hash;
}

}  // namespace qor_internal
