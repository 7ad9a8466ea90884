// The library's SHA-1, SHA-256, SHA-384 and SHA-512 digests and HMAC over
// them, with their encryptor tables. Internal: C linkage, not exported.
// Statuses are signed, 0 for success; lengths are in bytes unless a name
// says words.
#pragma once

#include <cstdint>

#include "qor/zu_encryptor.h"

extern "C" {

// sha_hash_type: the hash type of every entry and the init parameter of both
// tables.
enum : uint32_t {
  SHA_TYPE_SHA1 = 0,
  SHA_TYPE_SHA256 = 1,
  SHA_TYPE_SHA384 = 2,
  SHA_TYPE_SHA512 = 3,
};
typedef uint32_t sha_hash_type;

enum : int32_t {
  SHA_NULL_ARGUMENT = -1,
  HMAC_BAD_ARGUMENT = -1301,
  HMAC_BAD_TYPE = -1305,
  SHA_LENGTH_LIMIT = -2501,
  SHA_NULL_STATE = -2502,
  SHA_BAD_TYPE = -2503,
};

// Every message handled is shorter than 2^29 bytes.
#define SHA_MESSAGE_LIMIT 0x20000000u

// The algorithm context of hash_encryptor_algorithm. The running state holds
// the type's state words in host order (32-bit words for SHA-1 and SHA-256,
// 64-bit for SHA-384 and SHA-512), or the digest bytes after a finish.
typedef struct sha_hash_context {
  uint32_t bytes_hashed;  // saturates at 0xFFFFFFFF instead of wrapping
  uint32_t digest_size;
  uint32_t state_size;
  uint32_t block_size;
  const void *initial_value;
  uint8_t state[64];
  uint32_t hash_type;
} sha_hash_context;

typedef struct hmac_state {
  uint8_t inner_pad[128];  // key xor ipad, to the block size
  uint8_t outer_pad[128];  // key xor opad
  uint8_t state[64];       // the running inner hash; the MAC after a finish
  const void *initial_value;
  uint32_t block_size;
  uint32_t digest_size;
  uint32_t bytes_hashed;  // saturates like the digest's
  uint32_t hash_type;
} hmac_state;

// The algorithm context of hmac_encryptor_algorithm.
typedef struct hmac_context {
  sha_hash_context hash;
  hmac_state hmac;
  uint32_t hash_type;
} hmac_context;

int32_t sha_Process_Block(const uint8_t *block, const void *input_state, uint32_t hash_type,
                          void *output_state);
int32_t sha_Finish(const uint8_t *input, uint32_t length, const void *starting_state,
                   uint32_t bytes_already_hashed, uint32_t hash_type, uint8_t *output);
int32_t sha_Digest(const uint8_t *input, uint32_t length, uint32_t hash_type, uint8_t *output);
#if !QOR_OLDER_EDITION
uint32_t sha_Digest_Size(uint32_t hash_type);
int32_t sha_Digest_Verify(const uint8_t *input, uint32_t length, uint32_t hash_type,
                          const uint8_t *expected, uint32_t *result);
// SHA-1 and SHA-256 over 32-bit words, each word one big-endian message
// word; the digest comes out as the state words.
int32_t sha_Digest_Words(const uint32_t *input, uint32_t length_words, uint32_t hash_type,
                         uint32_t *output);
int32_t sha_Verify_Words(const uint32_t *input, uint32_t length_words, uint32_t hash_type,
                         const uint32_t *expected, uint32_t *result);
#endif

// hmac_Process step flags, applied in this order.
enum : uint32_t { HMAC_START = 1, HMAC_ADD_BLOCK = 2, HMAC_FINISH = 4 };

int32_t hmac_Set_Key(const uint8_t *key, uint32_t key_length, uint32_t hash_type,
                     hmac_state *state);
int32_t hmac_Process(const uint8_t *input, uint32_t length, uint32_t flags, hmac_state *state);
uint32_t hmac_Get_Mac(uint8_t *output, uint32_t output_size, const hmac_state *state);
uint32_t hmac_Compare_Mac(const uint8_t *mac, uint32_t mac_length, const hmac_state *state);
int32_t hmac_Compute(const uint8_t *input, uint32_t length, uint8_t *output,
                     uint32_t output_size, hmac_state *state);
int32_t hmac_Verify(const uint8_t *input, uint32_t length, const uint8_t *mac,
                    uint32_t mac_length, hmac_state *state, uint32_t *result);

extern const encryptor_algorithm_configuration_structure hash_encryptor_algorithm;
extern const encryptor_algorithm_configuration_structure hmac_encryptor_algorithm;

}  // extern "C"

namespace qor_internal {

// The sizes and initial value of a type; false for a type above 3.
struct ShaTypeInfo {
  uint32_t digest_size;
  uint32_t state_size;
  uint32_t block_size;
  const void *initial_value;
};
bool sha_type_info(uint32_t hash_type, ShaTypeInfo *info);

// The digest table's init on a hash context (the HMAC context starts with
// one): 3 for a null parameter, 5 for a type above 3.
ZU_Status hash_context_init(ZU_Encryptor_Type encryptor, sha_hash_context *context,
                            void *parameter);

// Adds one block to a byte count, stopping at 0xFFFFFFFF: a count that wrapped
// would let a finish pad with a wrong length and report success.
inline uint32_t saturating_add(uint32_t count, uint32_t bytes) {
  return count > UINT32_MAX - bytes ? UINT32_MAX : count + bytes;
}

}  // namespace qor_internal
