// hash_encryptor_algorithm: plain digests behind the encryptor interface.
// First and continue steps take whole blocks, so the context never holds a
// partial block between calls: only the running state and the byte count.
#include <algorithm>
#include <cstring>

#include "crypto/crypto_common.hpp"
#include "crypto/sha/sha_internal.hpp"

namespace qor_internal {

// Also used by the HMAC table, whose context begins with a hash context.
ZU_Status hash_context_init(ZU_Encryptor_Type encryptor, sha_hash_context *context,
                            void *parameter) {
  if (parameter == nullptr) return ZU_Status_NULL_ARGUMENT;
  uint32_t hash_type = 0;
  // The bytes are copied out, so the caller's parameter needs no particular alignment.
  std::memcpy(&hash_type, parameter, sizeof hash_type);
  ShaTypeInfo type;
  // The type is checked before the first write, so a refused type leaves the context as it was.
  // ZU_Encryptor_Create then releases the record and passes the status on.
  if (!sha_type_info(hash_type, &type)) return ZU_Status_INVALID_PARAMETER;
  std::memset(context, 0, sizeof *context);
  context->digest_size = type.digest_size;
  context->state_size = type.state_size;
  context->block_size = type.block_size;
  context->initial_value = type.initial_value;
  context->hash_type = hash_type;
  // The state area starts from the initial value, the bytes the type does
  // not use stay zero.
  std::memcpy(context->state, type.initial_value, type.state_size);
  // ZU_Encryptor_Get_Block_Size reports this value, which was 0 until now. It is 64 for SHA-256
  // and 128 for SHA-512.
  encryptor->block_size = type.block_size;
  return ZU_Status_SUCCESS;
}

namespace {

// The context is raw memory that ZU_Encryptor_Create reserved behind the record, so the cast needs
// a table whose contextSize covers a sha_hash_context.
sha_hash_context *hash_of(ZU_Encryptor_Type encryptor) {
  return static_cast<sha_hash_context *>(encryptor->context);
}

// Failures of the sha_ functions go out under their own numbers and are not mapped onto the
// ZU_Status codes.
ZU_Status status_of(int32_t result) { return static_cast<ZU_Status>(result); }

// What a first or continue step with a null input answers.
constexpr ZU_Status kNullInput = 2;

// Two null pointers ask for an output size. ZU_Encryptor_Get_Data_Size calls the steps this way
// without the mutex, possibly in the middle of a message, so a step must answer before it touches
// the state.
bool size_query(const uint8_t *input, const uint8_t *output) {
  return input == nullptr && output == nullptr;
}

// Valid only after a finish, when the state holds digest bytes and not host-order words. A short
// output is no error: with room for 20 bytes, a 32-byte SHA-256 digest gives its first 20 and
// returns 20.
uint32_t copy_digest(const sha_hash_context &context, uint8_t *output, uint32_t output_size) {
  const uint32_t count = std::min(output_size, context.digest_size);
  std::memcpy(output, context.state, count);
  return count;
}

ZU_Status hash_init(ZU_Encryptor_Type encryptor, void *parameter) {
  return hash_context_init(encryptor, hash_of(encryptor), parameter);
}

ZU_Status hash_set_key(ZU_Encryptor_Type, const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
  return ZU_Status_NOT_SUPPORTED;
}

// The single and last steps: a digest into the running state, then as much
// of it as the output holds.
template <class Finish>
ZU_Status make_digest(ZU_Encryptor_Type encryptor, const uint8_t *input, uint8_t *output,
                      uint32_t output_size, uint32_t *output_length, Finish finish) {
  sha_hash_context &context = *hash_of(encryptor);
  if (size_query(input, output)) {
    *output_length = context.digest_size;
    return ZU_Status_SUCCESS;
  }
  *output_length = 0;
  if (output == nullptr) return status_of(SHA_NULL_ARGUMENT);
  // The finish overwrites the running state with the digest, so a continue step could not go on
  // from here. The step order check accepts only a single or first step next, and digest_first
  // reloads the initial value.
  const int32_t status = finish(context);
  if (status != 0) return status_of(status);
  *output_length = copy_digest(context, output, output_size);
  return ZU_Status_SUCCESS;
}

ZU_Status digest_single(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                        uint8_t *output, uint32_t output_size, uint32_t *output_length) {
  // sha_Digest takes no starting state and no count, so a single step ignores bytes_hashed and
  // uses the state only as the digest's buffer.
  return make_digest(encryptor, input, output, output_size, output_length,
                     [&](sha_hash_context &context) {
                       return sha_Digest(input, length, context.hash_type, context.state);
                     });
}

ZU_Status digest_first(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                       uint8_t *output, uint32_t, uint32_t *output_length) {
  *output_length = 0;
  if (size_query(input, output)) return ZU_Status_SUCCESS;
  sha_hash_context &context = *hash_of(encryptor);
  context.bytes_hashed = 0;
  // State and count are reset before the length is checked, so an empty or refused first step
  // still leaves a fresh start. After a first step of 0 bytes, the last step hashes just its own
  // input.
  std::memcpy(context.state, context.initial_value, context.state_size);
  if (length == 0) return ZU_Status_SUCCESS;
  if (length != context.block_size) return ZU_Status_INVALID_PARAMETER;
  if (input == nullptr) return kNullInput;
  (void)sha_Process_Block(input, context.state, context.hash_type, context.state);
  context.bytes_hashed = context.block_size;
  return ZU_Status_SUCCESS;
}

ZU_Status digest_continue(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                          uint8_t *output, uint32_t, uint32_t *output_length) {
  *output_length = 0;
  if (size_query(input, output)) return ZU_Status_SUCCESS;
  sha_hash_context &context = *hash_of(encryptor);
  // Unlike the first step, this one refuses a length of 0. A tail that does not fill a block
  // belongs to digest_last.
  if (length != context.block_size) return ZU_Status_INVALID_PARAMETER;
  if (input == nullptr) return kNullInput;
  (void)sha_Process_Block(input, context.state, context.hash_type, context.state);
  // At 0xFFFFFFC0 one more 64-byte block would wrap the count to 0; it becomes 0xFFFFFFFF and
  // stays there.
  context.bytes_hashed = saturating_add(context.bytes_hashed, context.block_size);
  return ZU_Status_SUCCESS;
}

ZU_Status digest_last(ZU_Encryptor_Type encryptor, const uint8_t *input, uint32_t length,
                      uint8_t *output, uint32_t output_size, uint32_t *output_length) {
  return make_digest(encryptor, input, output, output_size, output_length,
                     [&](sha_hash_context &context) {
                       // The state is both the starting point and the result. The count covers the
                       // bytes before this input, because the padding encodes the whole message
                       // length: for SHA-256, two blocks and a tail of 10 bytes pass 128 and 10,
                       // for a message of 138.
                       return sha_Finish(input, length, context.state, context.bytes_hashed,
                                         context.hash_type, context.state);
                     });
}

constexpr encryptor_execute_function kNone = encryptor_not_supported;

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// ZU_Encryptor_Create allocates the context from the size given here, and ZU_Encryptor_Execute
// picks a function by operation, then by sequence. Rows and columns must therefore keep the order
// of those numbers.
const encryptor_algorithm_configuration_structure hash_encryptor_algorithm = {
    sizeof(sha_hash_context),
    hash_init,
    hash_set_key,
    {
        {kNone, kNone, kNone, kNone},                                      // OPERATION_ENCRYPT
        {kNone, kNone, kNone, kNone},                                      // OPERATION_DECRYPT
        {digest_single, digest_first, digest_continue, digest_last},       // OPERATION_DIGEST
        {kNone, kNone, kNone, kNone},                                      // OPERATION_SIGN
        {kNone, kNone, kNone, kNone},                                      // OPERATION_VERIFY
    },
};

}  // extern "C"
