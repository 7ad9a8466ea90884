// SHA-1, SHA-256, SHA-384 and SHA-512: the compression functions, the
// padding and the one-step digests. 64-bit words are plain uint64_t, which
// the compiler carries in register pairs on 32-bit x86.
#include <cstring>

#include "crypto/crypto_common.hpp"
#include "crypto/sha/sha_internal.hpp"

namespace qor_internal {
namespace {

// Hashes byte and word messages with four SHA variants that share one driver. The hash type
// indexes kTypes for sizes and initial values, and types up to SHA_TYPE_SHA256 work on 32-bit
// words, the rest on 64-bit ones. A running state lives with the caller as host-order words: it is
// loaded into a local Words, compressed block by block and stored back, or padded and written out
// as a big-endian digest. Callers that feed blocks themselves chain sha_Process_Block and close
// with sha_Finish, giving it the byte count so far; no state is kept here between calls.
constexpr uint32_t kSha1Initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                      0xC3D2E1F0u};
constexpr uint32_t kSha256Initial[8] = {
    0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u,
};
// Eight words although the digest shows six: the last two still feed every round.
constexpr uint64_t kSha384Initial[8] = {
    0xCBBB9D5DC1059ED8ull, 0x629A292A367CD507ull,
    0x9159015A3070DD17ull, 0x152FECD8F70E5939ull,
    0x67332667FFC00B31ull, 0x8EB44A8768581511ull,
    0xDB0C2E0D64F98FA7ull, 0x47B5481DBEFA4FA4ull,
};
constexpr uint64_t kSha512Initial[8] = {
    0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull,
    0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
    0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full,
    0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull,
};

// Each entry equals the upper half of the SHA-512 constant at the same index, as 0x428A2F98 does
// for 0x428A2F98D728AE22, which gives a quick check of both tables.
constexpr uint32_t kSha256Constants[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u,
    0x923F82A4u, 0xAB1C5ED5u, 0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u,
    0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u, 0xE49B69C1u, 0xEFBE4786u,
    0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u,
    0x06CA6351u, 0x14292967u, 0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u,
    0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u, 0xA2BFE8A1u, 0xA81A664Bu,
    0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au,
    0x5B9CCA4Fu, 0x682E6FF3u, 0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u,
    0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u,
};
constexpr uint64_t kSha512Constants[80] = {
    0x428A2F98D728AE22ull, 0x7137449123EF65CDull, 0xB5C0FBCFEC4D3B2Full,
    0xE9B5DBA58189DBBCull, 0x3956C25BF348B538ull, 0x59F111F1B605D019ull,
    0x923F82A4AF194F9Bull, 0xAB1C5ED5DA6D8118ull, 0xD807AA98A3030242ull,
    0x12835B0145706FBEull, 0x243185BE4EE4B28Cull, 0x550C7DC3D5FFB4E2ull,
    0x72BE5D74F27B896Full, 0x80DEB1FE3B1696B1ull, 0x9BDC06A725C71235ull,
    0xC19BF174CF692694ull, 0xE49B69C19EF14AD2ull, 0xEFBE4786384F25E3ull,
    0x0FC19DC68B8CD5B5ull, 0x240CA1CC77AC9C65ull, 0x2DE92C6F592B0275ull,
    0x4A7484AA6EA6E483ull, 0x5CB0A9DCBD41FBD4ull, 0x76F988DA831153B5ull,
    0x983E5152EE66DFABull, 0xA831C66D2DB43210ull, 0xB00327C898FB213Full,
    0xBF597FC7BEEF0EE4ull, 0xC6E00BF33DA88FC2ull, 0xD5A79147930AA725ull,
    0x06CA6351E003826Full, 0x142929670A0E6E70ull, 0x27B70A8546D22FFCull,
    0x2E1B21385C26C926ull, 0x4D2C6DFC5AC42AEDull, 0x53380D139D95B3DFull,
    0x650A73548BAF63DEull, 0x766A0ABB3C77B2A8ull, 0x81C2C92E47EDAEE6ull,
    0x92722C851482353Bull, 0xA2BFE8A14CF10364ull, 0xA81A664BBC423001ull,
    0xC24B8B70D0F89791ull, 0xC76C51A30654BE30ull, 0xD192E819D6EF5218ull,
    0xD69906245565A910ull, 0xF40E35855771202Aull, 0x106AA07032BBD1B8ull,
    0x19A4C116B8D2D0C8ull, 0x1E376C085141AB53ull, 0x2748774CDF8EEB99ull,
    0x34B0BCB5E19B48A8ull, 0x391C0CB3C5C95A63ull, 0x4ED8AA4AE3418ACBull,
    0x5B9CCA4F7763E373ull, 0x682E6FF3D6B2B8A3ull, 0x748F82EE5DEFB2FCull,
    0x78A5636F43172F60ull, 0x84C87814A1F0AB72ull, 0x8CC702081A6439ECull,
    0x90BEFFFA23631E28ull, 0xA4506CEBDE82BDE9ull, 0xBEF9A3F7B2C67915ull,
    0xC67178F2E372532Bull, 0xCA273ECEEA26619Cull, 0xD186B8C721C0C207ull,
    0xEADA7DD6CDE0EB1Eull, 0xF57D4F7FEE6ED178ull, 0x06F067AA72176FBAull,
    0x0A637DC5A2C898A6ull, 0x113F9804BEF90DAEull, 0x1B710B35131C471Bull,
    0x28DB77F523047D84ull, 0x32CAAB7B40C72493ull, 0x3C9EBE0A15C9BEBCull,
    0x431D67C49C100D4Cull, 0x4CC5D4BECB3E42B6ull, 0x597F299CFC657E2Aull,
    0x5FCB6FAB3AD6FAECull, 0x6C44198C4A475817ull,
};

// Digest size, state size, block size and initial value, in the order of the SHA_TYPE numbers that
// index the table. SHA-384 carries a 64-byte state but delivers only 48 bytes of it.
constexpr ShaTypeInfo kTypes[4] = {
    {20, 20, 64, kSha1Initial},
    {32, 32, 64, kSha256Initial},
    {48, 64, 128, kSha384Initial},
    {64, 64, 128, kSha512Initial},
};

// In all three rotations n must lie strictly between 0 and the word width, since a shift by the
// full width is undefined.
constexpr uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

void sha1_compress(uint32_t *h, const uint8_t *block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  // Expands the 16 block words to one word per round; the rotation by 1 is what sets SHA-1 apart
  // from its predecessor SHA-0.
  for (int t = 16; t < 80; ++t) w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      // Each bit of b picks the bit of c where it is 1 and of d where it is 0.
      f = (b & c) | (~b & d), k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1u;
    } else if (t < 60) {
      // Majority: a bit is set when at least two of b, c and d have it set.
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6u;
    }
    const uint32_t next = rotl32(a, 5) + f + e + k + w[t];
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and next was computed from all the old values.
    e = d, d = c, c = rotl32(b, 30), b = a, a = next;
  }
  // Adding the state from before the block keeps the compression from being run backwards.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  wipe(w, sizeof w);  // holds key pads when HMAC compresses them
}

void sha256_compress(uint32_t *h, const uint8_t *block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    // The third term is a plain shift that drops bits, unlike the two rotations beside it; s1 has
    // the same form.
    const uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  // The eighth working variable is called k because h already names the state.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int t = 0; t < 64; ++t) {
    // Sums wrap modulo 2^32 by design, which unsigned arithmetic guarantees. The XOR of the two
    // AND terms acts as the choice between f and g, as they never share a set bit.
    const uint32_t t1 = k + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) +
                        kSha256Constants[t] + w[t];
    const uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Shifts from the far end so that old values move along; e receives the old d plus t1 before d
    // is replaced.
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  wipe(w, sizeof w);
}

// Same shape as sha256_compress, but with 64-bit words, a 128-byte block, 80 rounds and its own
// rotation counts; the counts of the two functions are not interchangeable.
void sha512_compress(uint64_t *h, const uint8_t *block) {
  uint64_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be64(block + 8 * t);
  for (int t = 16; t < 80; ++t) {
    const uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int t = 0; t < 80; ++t) {
    const uint64_t t1 = k + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) +
                        kSha512Constants[t] + w[t];
    const uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  wipe(w, sizeof w);
}

// The running state of any type, as the words its compression works on.
struct Words {
  // The hash type decides which member is in use, and load, compress and store must all agree on
  // it. SHA-1 uses only the first five narrow words; the others stay unset and are not read.
  union {
    uint32_t narrow[8];
    uint64_t wide[8];
  };
};

void load_state(Words &words, const void *state, uint32_t hash_type) {
  // A byte copy, so the caller's state needs no particular alignment. No byte swap takes place: a
  // state is not in digest format, except that hmac_Process later keeps its MAC in the same
  // buffer.
  std::memcpy(hash_type <= SHA_TYPE_SHA256 ? static_cast<void *>(words.narrow)
                                           : static_cast<void *>(words.wide),
              state, kTypes[hash_type].state_size);
}

void store_state(void *state, const Words &words, uint32_t hash_type) {
  std::memcpy(state,
              hash_type <= SHA_TYPE_SHA256 ? static_cast<const void *>(words.narrow)
                                           : static_cast<const void *>(words.wide),
              kTypes[hash_type].state_size);
}

// Expects a hash type already checked, as it indexes kTypes and the default case takes whatever is
// left. With 0 blocks data is not touched and may be null.
void compress(Words &words, const uint8_t *data, size_t blocks, uint32_t hash_type) {
  const uint32_t block_size = kTypes[hash_type].block_size;
  for (size_t i = 0; i < blocks; ++i, data += block_size) {
    switch (hash_type) {
      case SHA_TYPE_SHA1:
        sha1_compress(words.narrow, data);
        break;
      case SHA_TYPE_SHA256:
        sha256_compress(words.narrow, data);
        break;
      // SHA-384 and SHA-512 share this function; they differ only in initial value and digest
      // length.
      default:
        sha512_compress(words.wide, data);
        break;
    }
  }
}

// The digest: the state's words in big-endian byte order.
void write_digest(uint8_t *output, const Words &words, uint32_t hash_type) {
  // Cuts the state to the digest: SHA-384 writes 48 / 8 = 6 of its 8 words, SHA-1 writes 20 / 4 =
  // 5.
  const uint32_t digest_size = kTypes[hash_type].digest_size;
  if (hash_type <= SHA_TYPE_SHA256) {
    for (uint32_t i = 0; i < digest_size / 4; ++i) store_be32(output + 4 * i, words.narrow[i]);
  } else {
    for (uint32_t i = 0; i < digest_size / 8; ++i) store_be64(output + 8 * i, words.wide[i]);
  }
}

}  // namespace

bool sha_type_info(uint32_t hash_type, ShaTypeInfo *info) {
  // One comparison is enough because the type is unsigned. A null info only asks whether the type
  // exists.
  if (hash_type > SHA_TYPE_SHA512) return false;
  if (info != nullptr) *info = kTypes[hash_type];
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

int32_t sha_Process_Block(const uint8_t *block, const void *input_state, uint32_t hash_type,
                          void *output_state) {
  if (block == nullptr || input_state == nullptr || output_state == nullptr) return SHA_NULL_STATE;
  if (hash_type > SHA_TYPE_SHA512) return SHA_BAD_TYPE;
  Words words;
  load_state(words, input_state, hash_type);
  compress(words, block, 1, hash_type);
  // Stored only after compressing, so input and output state may be the same buffer, as
  // hmac_Process uses it. A refused call leaves the output untouched.
  store_state(output_state, words, hash_type);
  wipe(&words, sizeof words);
  return 0;
}

int32_t sha_Finish(const uint8_t *input, uint32_t length, const void *starting_state,
                   uint32_t bytes_already_hashed, uint32_t hash_type, uint8_t *output) {
  if ((input == nullptr && length != 0) || starting_state == nullptr || output == nullptr)
    return SHA_NULL_STATE;
  if (hash_type > SHA_TYPE_SHA512) return SHA_BAD_TYPE;
  const ShaTypeInfo &type = kTypes[hash_type];
  // The starting state can only stand for whole blocks, so 100 bytes already hashed is refused for
  // SHA-256. The sum is taken in 64 bits, as in 32 it could wrap to a small value and pass.
  if (length >= SHA_MESSAGE_LIMIT || bytes_already_hashed >= SHA_MESSAGE_LIMIT ||
      bytes_already_hashed % type.block_size != 0 ||
      uint64_t{length} + bytes_already_hashed >= SHA_MESSAGE_LIMIT)
    return SHA_LENGTH_LIMIT;

  Words words;
  load_state(words, starting_state, hash_type);
  const uint32_t whole = length / type.block_size;
  compress(words, input, whole, hash_type);

  // The rest, 0x80, zeros, and the length in bits in the last 8 bytes (the
  // upper half of SHA-384/512's 16-byte length field stays zero).
  uint8_t last[128] = {};
  const uint32_t rest = length - whole * type.block_size;
  // Skipped when nothing is left, as input may then be null, which memcpy does not allow.
  if (rest != 0) std::memcpy(last, input + whole * type.block_size, rest);
  // rest is below the block size, so there is always room for this byte.
  last[rest] = 0x80;
  const uint32_t length_field = hash_type <= SHA_TYPE_SHA256 ? 8 : 16;
  // The length field needs the end of the block for itself. With SHA-256 it starts at 56, so 55
  // leftover bytes plus 0x80 still fit, while 56 need an extra block; with SHA-512 the limit is
  // 111. The buffer is then cleared, because data and 0x80 are already hashed and the final block
  // holds only zeros and the length.
  if (rest + 1 > type.block_size - length_field) {
    compress(words, last, 1, hash_type);
    std::memset(last, 0, sizeof last);
  }
  // The count covers earlier blocks as well as this input, and is widened before the
  // multiplication by 8 so that it cannot overflow. The 3 bytes of "abc" give 24.
  store_be64(last + type.block_size - 8, (uint64_t{length} + bytes_already_hashed) * 8);
  compress(words, last, 1, hash_type);
  // The output is written last, so it may overlap the input or the starting state.
  write_digest(output, words, hash_type);
  wipe(last, sizeof last);
  wipe(&words, sizeof words);
  return 0;
}

int32_t sha_Digest(const uint8_t *input, uint32_t length, uint32_t hash_type, uint8_t *output) {
  if (output == nullptr) return SHA_NULL_ARGUMENT;
  if (hash_type > SHA_TYPE_SHA512) return SHA_BAD_TYPE;
  static const uint8_t kNothing = 0;
  // Null with length 0 is the empty message, hashed as padding alone. Null with any other length
  // goes on to sha_Finish, which refuses it.
  if (input == nullptr && length == 0) input = &kNothing;
  return sha_Finish(input, length, kTypes[hash_type].initial_value, 0, hash_type, output);
}

#if !QOR_OLDER_EDITION
uint32_t sha_Digest_Size(uint32_t hash_type) {
  return hash_type <= SHA_TYPE_SHA512 ? kTypes[hash_type].digest_size : 0;
}

int32_t sha_Digest_Verify(const uint8_t *input, uint32_t length, uint32_t hash_type,
                          const uint8_t *expected, uint32_t *result) {
  if (expected == nullptr || result == nullptr) return SHA_NULL_ARGUMENT;
  *result = 0;
  uint8_t digest[64];
  // A failed hash leaves the result at 0, so it reads as a mismatch even if the status is ignored.
  // No length is passed for expected: it must hold the full digest.
  const int32_t status = sha_Digest(input, length, hash_type, digest);
  if (status == 0)
    *result = constant_time_equal(digest, expected, kTypes[hash_type].digest_size) ? 1 : 0;
  wipe(digest, sizeof digest);
  return status;
}

int32_t sha_Digest_Words(const uint32_t *input, uint32_t length_words, uint32_t hash_type,
                         uint32_t *output) {
  if (output == nullptr) return SHA_NULL_ARGUMENT;
  // Only the types built on 32-bit words are accepted.
  if (hash_type > SHA_TYPE_SHA256) return SHA_BAD_TYPE;
  if (input == nullptr && length_words != 0) return SHA_NULL_STATE;
  // Multiplied in 64 bits: 0x40000000 words would otherwise count as 0 bytes.
  if (uint64_t{length_words} * 4 >= SHA_MESSAGE_LIMIT) return SHA_LENGTH_LIMIT;
  constexpr uint32_t kBlockWords = 16;
  Words words;
  load_state(words, kTypes[hash_type].initial_value, hash_type);
  uint8_t block[64];
  uint32_t done = 0;
  for (; done + kBlockWords <= length_words; done += kBlockWords) {
    // Each word is hashed most significant byte first, whatever the host order, so 0x61626380
    // enters as 61 62 63 80.
    for (uint32_t i = 0; i < kBlockWords; ++i) store_be32(block + 4 * i, input[done + i]);
    compress(words, block, 1, hash_type);
  }
  const uint32_t rest = length_words - done;
  for (uint32_t i = 0; i < rest; ++i) store_be32(block + 4 * i, input[done + i]);
  uint8_t state[32], digest[32];
  // sha_Finish takes over with the state and byte count reached so far. For 20 words the loop
  // hashes one block, leaving 4 words: 16 bytes of input after 64 already hashed.
  store_state(state, words, hash_type);
  const int32_t status = sha_Finish(block, rest * 4, state, done * 4, hash_type, digest);
  // The digest goes back to host-order words, and output stays untouched on failure.
  if (status == 0)
    for (uint32_t i = 0; i < kTypes[hash_type].digest_size / 4; ++i)
      output[i] = load_be32(digest + 4 * i);
  wipe(block, sizeof block);
  wipe(state, sizeof state);
  wipe(digest, sizeof digest);
  wipe(&words, sizeof words);
  return status;
}

int32_t sha_Verify_Words(const uint32_t *input, uint32_t length_words, uint32_t hash_type,
                         const uint32_t *expected, uint32_t *result) {
  if (expected == nullptr || result == nullptr) return SHA_NULL_ARGUMENT;
  *result = 0;
  // Room for SHA-256; SHA-1 fills five words, and the comparison covers just those.
  uint32_t digest[8];
  const int32_t status = sha_Digest_Words(input, length_words, hash_type, digest);
  // Both sides are host-order words, so comparing their bytes gives the same answer as comparing
  // the words.
  if (status == 0)
    *result = constant_time_equal(reinterpret_cast<const uint8_t *>(digest),
                                  reinterpret_cast<const uint8_t *>(expected),
                                  kTypes[hash_type].digest_size)
                  ? 1
                  : 0;
  wipe(digest, sizeof digest);
  return status;
}
#endif

}  // extern "C"
