// aes_encryptor_algorithm: AES in the mode chosen at creation behind the
// encryptor interface. Single and first steps start from the initial value;
// continue and last steps go on from the chaining value.
#include <cstring>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/crypto_common.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kBlock = 16;

aes_context *aes_of(ZU_Encryptor_Type encryptor) {
  return static_cast<aes_context *>(encryptor->context);
}

ZU_Status status_of(int32_t result) { return static_cast<ZU_Status>(result); }

ZU_Status aes_init(ZU_Encryptor_Type encryptor, void *parameter) {
  if (parameter == nullptr) return ZU_Status_NULL_ARGUMENT;
  uint32_t mode = 0;
  std::memcpy(&mode, parameter, sizeof mode);
  if (mode > AES_MODE_CTR) return ZU_Status_INVALID_PARAMETER;
  const DefaultKeys *keys = default_keys();
  if (keys == nullptr) return ZU_Status_PORT_ERROR;
  aes_context *context = aes_of(encryptor);
  std::memset(context, 0, sizeof *context);
  context->mode = mode;
  (void)aes_Expand_Key(keys->aes_key, sizeof keys->aes_key, context);
  std::memcpy(context->initial_value, keys->aes_initial_value, kBlock);
  std::memcpy(context->chaining_value, keys->aes_initial_value, kBlock);
  encryptor->block_size = kBlock;
  return ZU_Status_SUCCESS;
}

// A null key or a null 16-byte initial value changes nothing. A bad key
// length leaves the new initial value installed and the old key in place.
ZU_Status aes_set_key(ZU_Encryptor_Type encryptor, const uint8_t *key, uint32_t key_length,
                      const uint8_t *iv, uint32_t iv_length) {
  if (key == nullptr) return status_of(AES_NULL_ARGUMENT);
  if (iv_length != 0 && iv_length != kBlock) return ZU_Status_INVALID_PARAMETER;
  if (iv_length == kBlock && iv == nullptr) return status_of(AES_NULL_ARGUMENT);
  const DefaultKeys *keys = default_keys();  // made by init, so never null here
  if (iv_length == 0 && keys == nullptr) return ZU_Status_PORT_ERROR;
  aes_context *context = aes_of(encryptor);
  std::memcpy(context->initial_value, iv_length == kBlock ? iv : keys->aes_initial_value, kBlock);
  return status_of(aes_Expand_Key(key, key_length, context));
}

// Outside CTR a last partial block is completed with zeros in a local block,
// so nothing past the input is read.
int32_t encrypt_from_initial_value(aes_context &context, const uint8_t *input, uint32_t length,
                                   uint8_t *output) {
  if (context.mode == AES_MODE_CTR)
    return aes_Encrypt(input, length, &context, context.mode, context.initial_value, output);
  const uint32_t whole = length & ~(kBlock - 1);
  int32_t status = aes_Encrypt(input, whole, &context, context.mode, context.initial_value, output);
  if (status != 0 || whole == length) return status;
  uint8_t last[kBlock] = {};
  std::memcpy(last, input + whole, length - whole);
  status = aes_Encrypt_Continue(last, kBlock, &context, context.mode, output + whole);
  wipe(last, sizeof last);
  return status;
}

ZU_Status run(ZU_Encryptor_Type encryptor, bool decrypt, bool continuing, const uint8_t *input,
              uint32_t input_length, uint8_t *output, uint32_t output_size,
              uint32_t *output_length) {
  uint32_t unused = 0;
  if (output_length == nullptr) output_length = &unused;
  aes_context &context = *aes_of(encryptor);
  const uint64_t needed = context.mode == AES_MODE_CTR
                              ? uint64_t{input_length}
                              : (uint64_t{input_length} + kBlock - 1) & ~uint64_t{kBlock - 1};
  if (needed > UINT32_MAX) {  // the rounded size does not fit a 32-bit length
    *output_length = 0;
    return ZU_Status_TOO_BIG;
  }
  *output_length = static_cast<uint32_t>(needed);
  if (input == nullptr && output == nullptr) return ZU_Status_SUCCESS;  // size query
  if (continuing && input_length == 0) return ZU_Status_SUCCESS;
  if (output_size < needed) return ZU_Status_TOO_BIG;
  int32_t status;
  if (continuing)
    status = decrypt ? aes_Decrypt_Continue(input, input_length, &context, context.mode, output)
                     : aes_Encrypt_Continue(input, input_length, &context, context.mode, output);
  else if (decrypt)
    status = aes_Decrypt(input, input_length, &context, context.mode, context.initial_value, output);
  else
    status = encrypt_from_initial_value(context, input, input_length, output);
  return status_of(status);
}

ZU_Status encrypt_start(ZU_Encryptor_Type e, const uint8_t *in, uint32_t length, uint8_t *out,
                        uint32_t size, uint32_t *out_length) {
  return run(e, false, false, in, length, out, size, out_length);
}
ZU_Status encrypt_on(ZU_Encryptor_Type e, const uint8_t *in, uint32_t length, uint8_t *out,
                     uint32_t size, uint32_t *out_length) {
  return run(e, false, true, in, length, out, size, out_length);
}
ZU_Status decrypt_start(ZU_Encryptor_Type e, const uint8_t *in, uint32_t length, uint8_t *out,
                        uint32_t size, uint32_t *out_length) {
  return run(e, true, false, in, length, out, size, out_length);
}
ZU_Status decrypt_on(ZU_Encryptor_Type e, const uint8_t *in, uint32_t length, uint8_t *out,
                     uint32_t size, uint32_t *out_length) {
  return run(e, true, true, in, length, out, size, out_length);
}

constexpr encryptor_execute_function kNone = encryptor_not_supported;

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

const encryptor_algorithm_configuration_structure aes_encryptor_algorithm = {
    sizeof(aes_context),
    aes_init,
    aes_set_key,
    {
        {encrypt_start, encrypt_start, encrypt_on, encrypt_on},  // OPERATION_ENCRYPT
        {decrypt_start, decrypt_start, decrypt_on, decrypt_on},  // OPERATION_DECRYPT
        {kNone, kNone, kNone, kNone},                            // OPERATION_DIGEST
        {kNone, kNone, kNone, kNone},                            // OPERATION_SIGN
        {kNone, kNone, kNone, kNone},                            // OPERATION_VERIFY
    },
};

}  // extern "C"
