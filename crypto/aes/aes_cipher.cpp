// The AES block cipher, table-driven: one 256-word table for the encryption
// rounds and one for the decryption rounds, each used with byte rotations in
// place of four tables, the S-box and inverse S-box for the last rounds and
// the key schedule, and an InvMixColumns table for the decryption round
// keys. Every table is computed at compile time from the field arithmetic.
//
// The lookups are indexed by key-dependent bytes, so their timing follows
// the cache (see docs/crypto.md).
#include <array>
#include <cstring>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/crypto_common.hpp"

namespace qor_internal {
namespace {

constexpr uint8_t times2(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0));
}

constexpr uint8_t multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if ((b & 1) != 0) product ^= a;
    a = times2(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t rotate_byte(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The multiplicative inverse walks the powers of 3 and of its inverse
// together; the affine map of FIPS-197 follows.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> box{};
  uint8_t p = 1, q = 1;
  do {
    p = static_cast<uint8_t>(p ^ times2(p));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if ((q & 0x80) != 0) q ^= 0x09;
    const uint8_t affine = static_cast<uint8_t>(q ^ rotate_byte(q, 1) ^ rotate_byte(q, 2) ^
                                                rotate_byte(q, 3) ^ rotate_byte(q, 4));
    box[p] = static_cast<uint8_t>(affine ^ 0x63);
  } while (p != 1);
  box[0] = 0x63;
  return box;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

constexpr std::array<uint8_t, 256> make_inverse_sbox() {
  std::array<uint8_t, 256> box{};
  for (int i = 0; i < 256; ++i) box[kSbox[i]] = static_cast<uint8_t>(i);
  return box;
}

constexpr std::array<uint8_t, 256> kInverseSbox = make_inverse_sbox();

constexpr uint32_t column(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | b3;
}

// The MixColumns contribution of one S-box output in row 0: (2s, s, s, 3s).
constexpr std::array<uint32_t, 256> make_encryption_table() {
  std::array<uint32_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kSbox[i];
    table[i] = column(multiply(s, 2), s, s, multiply(s, 3));
  }
  return table;
}

// (14x, 9x, 13x, 11x): InvMixColumns of one byte in row 0; over the inverse
// S-box it is the decryption round table.
constexpr std::array<uint32_t, 256> make_inverse_mix_table(bool through_inverse_sbox) {
  std::array<uint32_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t x = through_inverse_sbox ? kInverseSbox[i] : static_cast<uint8_t>(i);
    table[i] = column(multiply(x, 14), multiply(x, 9), multiply(x, 13), multiply(x, 11));
  }
  return table;
}

constexpr std::array<uint32_t, 256> kEncryptionTable = make_encryption_table();
constexpr std::array<uint32_t, 256> kDecryptionTable = make_inverse_mix_table(true);
constexpr std::array<uint32_t, 256> kInverseMixTable = make_inverse_mix_table(false);

static_assert(kSbox[0x53] == 0xED && kInverseSbox[0xED] == 0x53);

constexpr uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr uint8_t byte_of(uint32_t word, int index) {
  return static_cast<uint8_t>(word >> (24 - 8 * index));
}

uint32_t substitute_word(uint32_t w) {
  return column(kSbox[byte_of(w, 0)], kSbox[byte_of(w, 1)], kSbox[byte_of(w, 2)],
                kSbox[byte_of(w, 3)]);
}

uint32_t inverse_mix_column(uint32_t w) {
  return kInverseMixTable[byte_of(w, 0)] ^ rotate_right(kInverseMixTable[byte_of(w, 1)], 8) ^
         rotate_right(kInverseMixTable[byte_of(w, 2)], 16) ^
         rotate_right(kInverseMixTable[byte_of(w, 3)], 24);
}

// One round over columns a, b, c, d taken from rows 0..3 in that order.
inline uint32_t round_column(const std::array<uint32_t, 256> &table, uint32_t a, uint32_t b,
                             uint32_t c, uint32_t d, uint32_t key) {
  return table[a >> 24] ^ rotate_right(table[(b >> 16) & 0xFF], 8) ^
         rotate_right(table[(c >> 8) & 0xFF], 16) ^ rotate_right(table[d & 0xFF], 24) ^ key;
}

inline uint32_t last_round_column(const std::array<uint8_t, 256> &box, uint32_t a, uint32_t b,
                                  uint32_t c, uint32_t d, uint32_t key) {
  return column(box[a >> 24], box[(b >> 16) & 0xFF], box[(c >> 8) & 0xFF], box[d & 0xFF]) ^ key;
}

}  // namespace

namespace {

// Rounds over the state columns. Row r of output column i comes from input
// column i + r (ShiftRows) or i - r (InvShiftRows), so the inverse walks the
// columns the other way round.
template <bool kInverse>
void run_block(const uint32_t *key, uint32_t rounds, const uint8_t *input, uint8_t *output) {
  constexpr uint32_t kStep = kInverse ? 3 : 1;
  const std::array<uint32_t, 256> &table = kInverse ? kDecryptionTable : kEncryptionTable;
  const std::array<uint8_t, 256> &box = kInverse ? kInverseSbox : kSbox;
  uint32_t s[4], t[4];
#pragma GCC unroll 4
  for (uint32_t i = 0; i < 4; ++i) s[i] = load_be32(input + 4 * i) ^ key[i];
  for (uint32_t round = 1; round < rounds; ++round) {
    key += 4;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i)
      t[i] = round_column(table, s[i], s[(i + kStep) & 3], s[(i + 2) & 3], s[(i + 3 * kStep) & 3],
                          key[i]);
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i) s[i] = t[i];
  }
  key += 4;
#pragma GCC unroll 4
  for (uint32_t i = 0; i < 4; ++i)
    store_be32(output + 4 * i, last_round_column(box, s[i], s[(i + kStep) & 3], s[(i + 2) & 3],
                                                 s[(i + 3 * kStep) & 3], key[i]));
}

}  // namespace

void aes_encrypt_block(const aes_context &context, const uint8_t *input, uint8_t *output) {
  run_block<false>(context.encryption_keys, context.rounds, input, output);
}

void aes_decrypt_block(const aes_context &context, const uint8_t *input, uint8_t *output) {
  run_block<true>(context.decryption_keys, context.rounds, input, output);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

int32_t aes_Expand_Key(const uint8_t *key, uint32_t key_length, aes_context *context) {
  if (key == nullptr || context == nullptr) return AES_NULL_ARGUMENT;
  if (key_length != 16 && key_length != 24 && key_length != 32) return AES_BAD_KEY_LENGTH;
  const uint32_t key_words = key_length / 4;
  const uint32_t rounds = key_words + 6;
  const uint32_t total = 4 * rounds + 4;

  uint32_t schedule[60];
  for (uint32_t i = 0; i < key_words; ++i) schedule[i] = load_be32(key + 4 * i);
  uint8_t round_constant = 1;
  for (uint32_t i = key_words; i < total; ++i) {
    uint32_t word = schedule[i - 1];
    if (i % key_words == 0) {
      word = substitute_word(rotate_right(word, 24)) ^ (uint32_t{round_constant} << 24);
      round_constant = times2(round_constant);
    } else if (key_words > 6 && i % key_words == 4) {
      word = substitute_word(word);
    }
    schedule[i] = schedule[i - key_words] ^ word;
  }

  context->rounds = rounds;
  context->round_key_words = total;
  std::memcpy(context->encryption_keys, schedule, total * sizeof(uint32_t));
  // Decryption keys: the rounds in reverse order, the inner ones through
  // InvMixColumns (the equivalent inverse cipher).
  for (uint32_t round = 0; round <= rounds; ++round) {
    const uint32_t *from = schedule + 4 * (rounds - round);
    uint32_t *to = context->decryption_keys + 4 * round;
    for (int j = 0; j < 4; ++j)
      to[j] = (round == 0 || round == rounds) ? from[j] : inverse_mix_column(from[j]);
  }
  wipe(schedule, sizeof schedule);
  return 0;
}

int32_t aes_Encrypt_Block(const uint8_t *input, const aes_context *context, uint8_t *output) {
  if (input == nullptr || context == nullptr || output == nullptr || !aes_is_keyed(*context))
    return AES_NULL_ARGUMENT;
  aes_encrypt_block(*context, input, output);
  return 0;
}

int32_t aes_Decrypt_Block(const uint8_t *input, const aes_context *context, uint8_t *output) {
  if (input == nullptr || context == nullptr || output == nullptr || !aes_is_keyed(*context))
    return AES_NULL_ARGUMENT;
  aes_decrypt_block(*context, input, output);
  return 0;
}

}  // extern "C"
