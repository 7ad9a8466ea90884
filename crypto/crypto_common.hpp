// Helpers shared by the library's own algorithm tables: wiping secrets,
// comparing MACs, big-endian words, the empty table slot and the default
// keys made at run time.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <cstdint>

#include "qor/zu_encryptor.h"

namespace qor_internal {

// Overwrites a secret with zeros in a way the optimiser keeps even when the
// memory is never read again.
inline void wipe(void *memory, size_t bytes) {
  if (memory != nullptr && bytes != 0) explicit_bzero(memory, bytes);
}

// True when the two byte strings are equal. The time depends on the length
// only: every byte is looked at, and the barrier keeps the compiler from
// turning the accumulation into an early exit.
inline bool constant_time_equal(const uint8_t *a, const uint8_t *b, size_t bytes) {
  uint32_t difference = 0;
  for (size_t i = 0; i < bytes; ++i) {
    difference |= static_cast<uint32_t>(a[i] ^ b[i]);
    __asm__ __volatile__("" : "+r"(difference));
  }
  return difference == 0;
}

inline uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint64_t load_be64(const uint8_t *p) {
  return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be64(uint8_t *p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// The one function behind every execute slot of an operation a library table
// does not offer: 57, output length untouched.
ZU_Status encryptor_not_supported(ZU_Encryptor_Type encryptor, const uint8_t *input,
                                  uint32_t input_length, uint8_t *output, uint32_t output_size,
                                  uint32_t *output_length);

// Default key material of the library's tables, drawn once per process from
// the platform random source, so that no key is part of the program. Null
// when the platform source delivered nothing (a later call tries again).
struct DefaultKeys {
  uint8_t aes_key[16];
  uint8_t aes_initial_value[16];
  uint8_t hmac_key[4];
};
const DefaultKeys *default_keys();

}  // namespace qor_internal
