// hmac_encryptor_algorithm: MACs behind the encryptor interface, signed and
// verified in one step or in whole blocks followed by a last step.
#include <algorithm>

#include "crypto/crypto_common.hpp"
#include "crypto/sha/sha_internal.hpp"

namespace qor_internal {
namespace {

// Computes and checks MACs for the encryptor interface by turning each step into hmac_Process
// flags. The context pairs the hash description, which supplies the block and digest sizes, with
// the HMAC state that carries the key pads and the running digest from call to call. A message
// goes either through a single step or through first, any number of continue steps and last, in
// that order. Signing and verifying absorb data alike and part only at the end, where the MAC is
// copied out or compared with the one passed in as output.
hmac_context *hmac_of(ZU_Encryptor_Type encryptor) {
  return static_cast<hmac_context *>(encryptor->context);
}

// The number passes through unchanged, so callers see the HMAC and SHA codes as ZU_Status values.
ZU_Status status_of(int32_t result) { return static_cast<ZU_Status>(result); }

// Both pointers null means the caller asks for the output size. The signing steps that produce a
// MAC answer with the digest size; the other steps answer 0, and nothing is hashed.
bool size_query(const uint8_t *input, const uint8_t *output) {
  return input == nullptr && output == nullptr;
}

ZU_Status hmac_init(ZU_Encryptor_Type encryptor, void *parameter) {
  hmac_context *context = hmac_of(encryptor);
  // The hash part comes first because the key pads below depend on the hash type it settles.
  const ZU_Status made = hash_context_init(encryptor, &context->hash, parameter);
  if (made != ZU_Status_SUCCESS) return made;
  context->hash_type = context->hash.hash_type;
  const DefaultKeys *keys = default_keys();
  if (keys == nullptr) return ZU_Status_PORT_ERROR;
  // The default key makes the context usable at once; hmac_set_key replaces it.
  return status_of(
      hmac_Set_Key(keys->hmac_key, sizeof keys->hmac_key, context->hash_type, &context->hmac));
}

ZU_Status hmac_set_key(ZU_Encryptor_Type encryptor, const uint8_t *key, uint32_t key_length,
                       const uint8_t *, uint32_t) {
  hmac_context *context = hmac_of(encryptor);
  // The hash type stays the one chosen at init. Setting a key also resets the count of hashed
  // bytes, so a message under way has to begin again with mac_first.
  return status_of(hmac_Set_Key(key, key_length, context->hash_type, &context->hmac));
}

ZU_Status sign_single(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                      uint8_t *output, uint32_t output_size, uint32_t *output_length) {
  hmac_context &context = *hmac_of(encryptor);
  if (size_query(input, output)) {
    *output_length = context.hash.digest_size;
    return ZU_Status_SUCCESS;
  }
  *output_length = 0;
  // hmac_Compute refuses null input even for an empty message, and a zero output size. On failure
  // the reported length stays 0.
  const int32_t status = hmac_Compute(input, length, output, output_size, &context.hmac);
  if (status != 0) return status_of(status);
  *output_length = std::min(context.hash.digest_size, output_size);
  return ZU_Status_SUCCESS;
}

// Shared by sign and verify.
ZU_Status mac_first(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                    uint8_t *output, uint32_t, uint32_t *output_length) {
  *output_length = 0;
  if (size_query(input, output)) return ZU_Status_SUCCESS;
  hmac_context &context = *hmac_of(encryptor);
  // The first step takes nothing or exactly one block: with SHA-512, 0 or 128 bytes pass, while 64
  // or 256 are refused. Length 0 only absorbs the inner pad.
  if (length != 0 && length != context.hash.block_size) return ZU_Status_INVALID_PARAMETER;
  if (input == nullptr) return status_of(SHA_NULL_ARGUMENT);
  const uint32_t flags = length == 0 ? HMAC_START : HMAC_START | HMAC_ADD_BLOCK;
  return status_of(hmac_Process(input, length, flags, &context.hmac));
}

ZU_Status mac_continue(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                       uint8_t *output, uint32_t, uint32_t *output_length) {
  *output_length = 0;
  if (size_query(input, output)) return ZU_Status_SUCCESS;
  hmac_context &context = *hmac_of(encryptor);
  // Whole blocks only, one per call, since no partial block is buffered between calls; the odd
  // bytes belong to the last step.
  if (length != context.hash.block_size) return ZU_Status_INVALID_PARAMETER;
  if (input == nullptr) return status_of(SHA_NULL_ARGUMENT);
  return status_of(hmac_Process(input, length, HMAC_ADD_BLOCK, &context.hmac));
}

ZU_Status sign_last(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                    uint8_t *output, uint32_t output_size, uint32_t *output_length) {
  hmac_context &context = *hmac_of(encryptor);
  if (size_query(input, output)) {
    *output_length = context.hash.digest_size;
    return ZU_Status_SUCCESS;
  }
  *output_length = 0;
  if (input == nullptr) return status_of(SHA_NULL_ARGUMENT);
  // The tail may be empty or span several blocks. A 150-byte message under SHA-256 can go as 64 in
  // first, 64 in continue and 22 here.
  const int32_t status = hmac_Process(input, length, HMAC_FINISH, &context.hmac);
  if (status != 0) return status_of(status);
  *output_length = hmac_Get_Mac(output, output_size, &context.hmac);
  return ZU_Status_SUCCESS;
}

// Anything but a match is 59: a wrong, empty or over-long MAC, or a
// computation that failed.
ZU_Status verify_single(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                        uint8_t *output, uint32_t output_size, uint32_t *output_length) {
  *output_length = 0;
  if (size_query(input, output)) return ZU_Status_SUCCESS;
  uint32_t matches = 0;
  // Here output is the MAC to check and output_size its length; it is read, not written.
  const int32_t status =
      hmac_Verify(input, length, output, output_size, &hmac_of(encryptor)->hmac, &matches);
  return status == 0 && matches == 1 ? ZU_Status_SUCCESS : ZU_Status_VERIFY_FAILED;
}

ZU_Status verify_last(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                      uint8_t *output, uint32_t output_size, uint32_t *output_length) {
  *output_length = 0;
  if (size_query(input, output)) return ZU_Status_SUCCESS;
  hmac_context &context = *hmac_of(encryptor);
  // Finishing must come before the comparison, as only then does the state hold the MAC instead of
  // the inner running digest.
  if (hmac_Process(input, length, HMAC_FINISH, &context.hmac) != 0) return ZU_Status_VERIFY_FAILED;
  return hmac_Compare_Mac(output, output_size, &context.hmac) == 1 ? ZU_Status_SUCCESS
                                                                   : ZU_Status_VERIFY_FAILED;
}

// Fills the slots of the operations a MAC does not offer, so that no table entry is null.
constexpr encryptor_execute_function kNone = encryptor_not_supported;

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// Rows are operations; columns are the single, first, continue and last steps. The size at the top
// must be that of the type hmac_of casts to.
const encryptor_algorithm_configuration_structure hmac_encryptor_algorithm = {
    sizeof(hmac_context),
    hmac_init,
    hmac_set_key,
    {
        {kNone, kNone, kNone, kNone},                                // OPERATION_ENCRYPT
        {kNone, kNone, kNone, kNone},                                // OPERATION_DECRYPT
        {kNone, kNone, kNone, kNone},                                // OPERATION_DIGEST
        {sign_single, mac_first, mac_continue, sign_last},           // OPERATION_SIGN
        {verify_single, mac_first, mac_continue, verify_last},       // OPERATION_VERIFY
    },
};

}  // extern "C"
