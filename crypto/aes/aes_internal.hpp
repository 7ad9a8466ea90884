// The library's AES (128-bit blocks; 128-, 192- and 256-bit keys) with five
// chaining modes, and its encryptor table. Internal: C linkage, not exported.
// Statuses are signed, 0 for success; lengths are in bytes unless a name
// says words.
#pragma once

#include <cstdint>

#include "qor/zu_encryptor.h"

extern "C" {

// aes_chaining_mode: the init parameter of aes_encryptor_algorithm.
enum : uint32_t {
  AES_MODE_ECB = 0,
  AES_MODE_CBC = 1,
  AES_MODE_CFB = 2,  // full 128-bit feedback
  AES_MODE_OFB = 3,
  AES_MODE_CTR = 4,  // 128-bit big-endian counter
};
typedef uint32_t aes_chaining_mode;

enum : int32_t {
  AES_NULL_ARGUMENT = -1,
  AES_BAD_KEY_LENGTH = -104,
  AES_BAD_ENCRYPT_LENGTH = -105,
  AES_BAD_ENCRYPT_WORD_LENGTH = -106,
  AES_BAD_DECRYPT_LENGTH = -107,
  AES_BAD_DECRYPT_WORD_LENGTH = -108,
  AES_BAD_MODE = -109,
  AES_NULL_INITIAL_VALUE = -110,
};

// The algorithm context behind an encryptor made from aes_encryptor_algorithm.
typedef struct aes_context {
  uint32_t rounds;           // 10, 12 or 14; 0 before the first key
  uint32_t round_key_words;  // 4 x rounds + 4
  uint32_t encryption_keys[60];
  uint32_t decryption_keys[60];  // equivalent inverse cipher, in reverse order
  uint8_t chaining_value[16];    // CBC/CFB feedback, OFB output block or CTR counter
  uint8_t initial_value[16];
  uint32_t mode;
} aes_context;

typedef struct aes_key_record {
  uint8_t key[32];
  uint32_t key_length;
} aes_key_record;

int32_t aes_Expand_Key(const uint8_t *key, uint32_t key_length, aes_context *context);

// Load the initial value as the chaining value, then run the mode.
int32_t aes_Encrypt(const uint8_t *input, uint32_t length, aes_context *context,
                    uint32_t mode, const uint8_t *initial_value, uint8_t *output);
int32_t aes_Decrypt(const uint8_t *input, uint32_t length, aes_context *context,
                    uint32_t mode, const uint8_t *initial_value, uint8_t *output);
// Go on from the chaining value the previous call left.
int32_t aes_Encrypt_Continue(const uint8_t *input, uint32_t length, aes_context *context,
                             uint32_t mode, uint8_t *output);
int32_t aes_Decrypt_Continue(const uint8_t *input, uint32_t length, aes_context *context,
                             uint32_t mode, uint8_t *output);

#if !QOR_OLDER_EDITION
// The same over 32-bit words, each word one big-endian word of the cipher.
int32_t aes_Encrypt_Words(const uint32_t *input, uint32_t length_words, aes_context *context,
                          uint32_t mode, const uint32_t *initial_value, uint32_t *output);
int32_t aes_Decrypt_Words(const uint32_t *input, uint32_t length_words, aes_context *context,
                          uint32_t mode, const uint32_t *initial_value, uint32_t *output);
// aes_Expand_Key from the record, then aes_Encrypt or aes_Decrypt.
int32_t aes_Encrypt_Once(const uint8_t *input, uint32_t length, const aes_key_record *key,
                         aes_context *context, uint32_t mode, const uint8_t *initial_value,
                         uint8_t *output);
int32_t aes_Decrypt_Once(const uint8_t *input, uint32_t length, const aes_key_record *key,
                         aes_context *context, uint32_t mode, const uint8_t *initial_value,
                         uint8_t *output);
#endif

// One block through the cipher or the inverse cipher (input and output may
// be the same block).
int32_t aes_Encrypt_Block(const uint8_t *input, const aes_context *context, uint8_t *output);
int32_t aes_Decrypt_Block(const uint8_t *input, const aes_context *context, uint8_t *output);

// The mode loops from the context's chaining value; whole blocks, except
// that CTR takes a partial last block (-1 for a null pointer or an unkeyed
// context, -109 for a mode above 4).
int32_t aes_Encrypt_Modes(const uint8_t *input, uint32_t length, aes_context *context,
                          uint32_t mode, uint8_t *output);
int32_t aes_Decrypt_Modes(const uint8_t *input, uint32_t length, aes_context *context,
                          uint32_t mode, uint8_t *output);

extern const encryptor_algorithm_configuration_structure aes_encryptor_algorithm;

}  // extern "C"

namespace qor_internal {

// The cipher on a keyed context, without checks.
void aes_encrypt_block(const aes_context &context, const uint8_t *input, uint8_t *output);
void aes_decrypt_block(const aes_context &context, const uint8_t *input, uint8_t *output);
inline bool aes_is_keyed(const aes_context &context) {
  return context.rounds == 10 || context.rounds == 12 || context.rounds == 14;
}

}  // namespace qor_internal
