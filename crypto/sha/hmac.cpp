// HMAC (RFC 2104) over the library's SHA digests: key pads, the steps of a
// MAC, and MAC comparison in constant time.
#include <algorithm>
#include <cstring>

#include "crypto/crypto_common.hpp"
#include "crypto/sha/sha_internal.hpp"

using namespace qor_internal;

extern "C" {

// Everything is computed before the state changes, so a refused key leaves
// the previous key in place.
int32_t hmac_Set_Key(const uint8_t *key, uint32_t key_length, uint32_t hash_type,
                     hmac_state *state) {
  if (key == nullptr || key_length == 0 || state == nullptr) return HMAC_BAD_ARGUMENT;
  ShaTypeInfo type;
  if (!sha_type_info(hash_type, &type)) return HMAC_BAD_TYPE;
  uint8_t block_key[128] = {};
  // A key longer than one block is replaced by its digest, a shorter one keeps its bytes, and
  // zeros fill the rest. With SHA-256 a 65-byte key becomes 32 digest bytes and 32 zeros, while a
  // 64-byte key is used as it is.
  if (key_length > type.block_size) {
    const int32_t status = sha_Digest(key, key_length, hash_type, block_key);
    if (status != 0) {
      wipe(block_key, sizeof block_key);
      return status;
    }
  } else {
    std::memcpy(block_key, key, key_length);
  }
  // Both pads are written over all 128 bytes, with zeros past the block, so a change from SHA-512
  // to SHA-256 leaves nothing of the longer pads behind.
  for (uint32_t i = 0; i < sizeof block_key; ++i) {
    const bool inside = i < type.block_size;
    state->inner_pad[i] = inside ? static_cast<uint8_t>(block_key[i] ^ 0x36) : 0;
    state->outer_pad[i] = inside ? static_cast<uint8_t>(block_key[i] ^ 0x5C) : 0;
  }
  wipe(block_key, sizeof block_key);
  state->initial_value = type.initial_value;
  state->block_size = type.block_size;
  state->digest_size = type.digest_size;
  // The running digest is not set here, so the next hmac_Process call has to carry HMAC_START.
  state->bytes_hashed = 0;
  state->hash_type = hash_type;
  return 0;
}

int32_t hmac_Process(const uint8_t *input, uint32_t length, uint32_t flags, hmac_state *state) {
  if (state == nullptr || state->block_size == 0) return HMAC_BAD_ARGUMENT;
  // Null input with length 0 is accepted, for a call that only starts or only finishes a message.
  if (input == nullptr && length != 0) return SHA_NULL_ARGUMENT;
  uint32_t offset = 0;
  if ((flags & HMAC_START) != 0) {
    const int32_t status =
        sha_Process_Block(state->inner_pad, state->initial_value, state->hash_type, state->state);
    if (status != 0) return status;
    // The inner pad counts as hashed data, so the final bit length includes it: 3 message bytes
    // under SHA-256 are closed with (64 + 3) * 8 = 536.
    state->bytes_hashed = state->block_size;
  }
  if ((flags & HMAC_ADD_BLOCK) != 0) {
    if (length < state->block_size) return HMAC_BAD_ARGUMENT;
    const int32_t status =
        sha_Process_Block(input, state->state, state->hash_type, state->state);
    if (status != 0) return status;
    state->bytes_hashed = saturating_add(state->bytes_hashed, state->block_size);
    // HMAC_FINISH in the same call carries on after this block; the length check above keeps
    // length - offset from going below zero.
    offset = state->block_size;
  }
  if ((flags & HMAC_FINISH) != 0) {
    uint8_t inner[64];
    int32_t status = sha_Finish(input == nullptr ? nullptr : input + offset, length - offset,
                                state->state, state->bytes_hashed, state->hash_type, inner);
    // The outer hash covers the outer pad and the inner digest, (64 + 32) * 8 = 768 bits for
    // SHA-256. Its result replaces the running state, so state->state then holds the MAC and
    // another message needs HMAC_START first. sha_Finish can write over its own starting state
    // because it works on a copy.
    if (status == 0)
      status = sha_Process_Block(state->outer_pad, state->initial_value, state->hash_type,
                                 state->state);
    if (status == 0)
      status = sha_Finish(inner, state->digest_size, state->state, state->block_size,
                          state->hash_type, state->state);
    wipe(inner, sizeof inner);
    if (status != 0) return status;
  }
  return 0;
}

uint32_t hmac_Get_Mac(uint8_t *output, uint32_t output_size, const hmac_state *state) {
  if (output == nullptr || state == nullptr) return 0;
  // A smaller buffer gets the leading bytes of the MAC.
  const uint32_t count = std::min(output_size, state->digest_size);
  std::memcpy(output, state->state, count);
  return count;
}

// An empty MAC, or one longer than the digest, never matches.
uint32_t hmac_Compare_Mac(const uint8_t *mac, uint32_t mac_length, const hmac_state *state) {
  // A shorter MAC is compared over its own length only, so the first 16 bytes of a 32-byte MAC
  // match.
  if (mac == nullptr || state == nullptr || mac_length == 0 || mac_length > state->digest_size)
    return 0;
  return constant_time_equal(mac, state->state, mac_length) ? 1 : 0;
}

int32_t hmac_Compute(const uint8_t *input, uint32_t length, uint8_t *output,
                     uint32_t output_size, hmac_state *state) {
  if (output == nullptr || output_size == 0 || input == nullptr || state == nullptr)
    return HMAC_BAD_ARGUMENT;
  // Without HMAC_ADD_BLOCK the whole input, whatever its length, is left to sha_Finish.
  const int32_t status = hmac_Process(input, length, HMAC_START | HMAC_FINISH, state);
  if (status != 0) return status;
  (void)hmac_Get_Mac(output, output_size, state);
  return 0;
}

// A computation that fails is reported, with the result left at 0.
int32_t hmac_Verify(const uint8_t *input, uint32_t length, const uint8_t *mac,
                    uint32_t mac_length, hmac_state *state, uint32_t *result) {
  if (mac == nullptr || mac_length == 0 || result == nullptr || input == nullptr ||
      state == nullptr)
    return HMAC_BAD_ARGUMENT;
  *result = 0;
  const int32_t status = hmac_Process(input, length, HMAC_START | HMAC_FINISH, state);
  if (status != 0) return status;
  *result = hmac_Compare_Mac(mac, mac_length, state);
  return 0;
}

}  // extern "C"
