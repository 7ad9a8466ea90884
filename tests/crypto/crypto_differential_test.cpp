// The library's AES modes, digests and MACs against libcrypto on seeded
// random keys, initial values, lengths up to 4 KiB and step splits. Built
// where libcrypto is there for the target (x86-64); elsewhere the vector
// tests stand alone.
#if defined(QOR_TEST_WITH_LIBCRYPTO)

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/sha/sha_internal.hpp"
#include "crypto_test_support.hpp"

namespace {

using crypto_test::Bytes;
using crypto_test::OwnedEncryptor;
using crypto_test::run_steps;

// Each test that loops this often seeds its own generator with a fixed number, so its cases don't
// depend on which other tests ran before it.
constexpr int kRounds = 300;

// Takes one draw per byte and keeps its low 8 bits. A changed length or an added call shifts the
// generator, so all later cases of that test change too.
Bytes random_bytes(std::mt19937 &random, size_t n) {
  Bytes bytes(n);
  for (auto &b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Both ends are included, and low must not exceed high. The standard leaves the distribution's
// mapping open, so another standard library may turn the same seed into other cases.
size_t pick(std::mt19937 &random, size_t low, size_t high) {
  return std::uniform_int_distribution<size_t>(low, high)(random);
}

// Cuts at random block boundaries: first and continue steps of whole blocks.
std::vector<size_t> random_cuts(std::mt19937 &random, size_t length, size_t block) {
  std::vector<size_t> cuts;
  const size_t steps = pick(random, 0, 4);
  size_t at = 0;
  for (size_t i = 0; i < steps; ++i) {
    // Counts the whole blocks left after the last cut. With length 40 and block 16, room is 2;
    // picking 2 cuts at 32, and the next pass finds room 0 and stops. Without that stop, pick
    // would be called with low 1 above high 0.
    const size_t room = (length - at) / block;
    if (room == 0) break;
    at += block * pick(random, 1, room);
    // A cut on the very end is dropped, so the offsets rise strictly and the last step keeps at
    // least one byte. Length 32 with a first pick of 2 blocks gives no cuts.
    if (at >= length) break;
    cuts.push_back(at);
  }
  return cuts;
}

const EVP_CIPHER *reference_cipher(uint32_t mode, size_t key_bytes) {
  const size_t k = key_bytes == 16 ? 0 : key_bytes == 24 ? 1 : 2;
  // The library's mode number picks the row directly, so the rows must stay in the order of those
  // numbers, and mode must be 0 to 4.
  const EVP_CIPHER *(*const ciphers[5][3])() = {
      {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
      {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
      {EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128},
      {EVP_aes_128_ofb, EVP_aes_192_ofb, EVP_aes_256_ofb},
      {EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr}};
  return ciphers[mode][k]();
}

Bytes reference_aes(uint32_t mode, const Bytes &key, const Bytes &iv, const Bytes &input,
                    bool encrypt) {
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  Bytes output(input.size() + 32);
  int written = 0, last = 0;
  EXPECT_EQ(EVP_CipherInit_ex(context, reference_cipher(mode, key.size()), nullptr, key.data(),
                              iv.data(), encrypt ? 1 : 0),
            1);
  // With padding off, the output is as long as the input. ECB and CBC input must then be whole
  // blocks, or the final call fails.
  EVP_CIPHER_CTX_set_padding(context, 0);
  EXPECT_EQ(EVP_CipherUpdate(context, output.data(), &written, input.data(),
                             static_cast<int>(input.size())),
            1);
  EXPECT_EQ(EVP_CipherFinal_ex(context, output.data() + written, &last), 1);
  EVP_CIPHER_CTX_free(context);
  // Drops the 32 spare bytes, so that comparing the vectors compares lengths as well as contents.
  output.resize(static_cast<size_t>(written + last));
  return output;
}

// The SHA type number is the index here, so it must be 0 to 3 and follow this order.
const EVP_MD *reference_digest(uint32_t type) {
  const EVP_MD *(*const digests[4])() = {EVP_sha1, EVP_sha256, EVP_sha384, EVP_sha512};
  return digests[type]();
}

TEST(CryptoDifferential, AesModesMatchLibcrypto) {
  std::mt19937 random(20240624);
  const size_t key_sizes[3] = {16, 24, 32};
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t mode = static_cast<uint32_t>(pick(random, 0, 4));
    const Bytes key = random_bytes(random, key_sizes[pick(random, 0, 2)]);
    const Bytes iv = random_bytes(random, 16);
    size_t length = pick(random, 0, 4096);
    // Every mode but CTR gets whole blocks here: 4095 becomes 4080, and anything below 16 becomes
    // an empty message.
    if (mode != AES_MODE_CTR) length &= ~size_t{15};
    const Bytes plain = random_bytes(random, length);
    const std::vector<size_t> cuts = random_cuts(random, length, 16);
    SCOPED_TRACE("round " + std::to_string(round) + " mode " + std::to_string(mode) + " key " +
                 std::to_string(key.size()) + " length " + std::to_string(length) + " " +
                 crypto_test::describe(cuts));
    OwnedEncryptor aes(&aes_encryptor_algorithm, mode);
    ASSERT_EQ(ZU_Encryptor_Set_Key(aes, key.data(), static_cast<uint32_t>(key.size()), iv.data(),
                                   16),
              ZU_Status_SUCCESS);
    const Bytes cipher = reference_aes(mode, key, iv, plain, true);
    // The key and initial value are set once for both directions, so decryption has to start again
    // from the initial value and not from where encryption left off.
    ASSERT_EQ(run_steps(aes, OPERATION_ENCRYPT, plain, cuts), cipher);
    ASSERT_EQ(run_steps(aes, OPERATION_DECRYPT, cipher, cuts), plain);
  }
}

// A short last block in one step is completed with zeros.
TEST(CryptoDifferential, AesShortLastBlockMatchesLibcryptoOnZeroPaddedInput) {
  std::mt19937 random(7);
  for (int round = 0; round < kRounds; ++round) {
    // Stops at 3, which leaves CTR out.
    const uint32_t mode = static_cast<uint32_t>(pick(random, 0, 3));
    const Bytes key = random_bytes(random, 16 + 8 * pick(random, 0, 2));
    const Bytes iv = random_bytes(random, 16);
    const Bytes plain = random_bytes(random, pick(random, 1, 4096));
    OwnedEncryptor aes(&aes_encryptor_algorithm, mode);
    ASSERT_EQ(ZU_Encryptor_Set_Key(aes, key.data(), static_cast<uint32_t>(key.size()), iv.data(),
                                   16),
              ZU_Status_SUCCESS);
    Bytes padded = plain;
    // Rounds up to whole blocks: 17 bytes become 32, while 16 stay 16 and gain no extra block.
    padded.resize((plain.size() + 15) & ~size_t{15}, 0);
    // The library gets the unpadded message in one step, yet must return whole blocks: 17 bytes
    // in, 32 out.
    ASSERT_EQ(run_steps(aes, OPERATION_ENCRYPT, plain, {}),
              reference_aes(mode, key, iv, padded, true))
        << "round " << round;
  }
}

TEST(CryptoDifferential, DigestsMatchLibcrypto) {
  std::mt19937 random(99);
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t type = static_cast<uint32_t>(round % 4);
    const Bytes message = random_bytes(random, pick(random, 0, 4096));
    const size_t block = type <= SHA_TYPE_SHA256 ? 64 : 128;
    // First and continue steps take exactly one block each.
    std::vector<size_t> cuts;
    // When every whole block is chosen and the message ends on a block boundary, the last cut is
    // the message's end: 128 bytes of SHA-256 input can give cuts 64 and 128.
    const size_t blocks = pick(random, 0, message.size() / block);
    for (size_t i = 1; i <= blocks; ++i) cuts.push_back(i * block);
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), expected.data(), &size,
                         reference_digest(type), nullptr),
              1);
    expected.resize(size);
    OwnedEncryptor digest(&hash_encryptor_algorithm, type);
    SCOPED_TRACE("round " + std::to_string(round) + " " + crypto_test::describe(cuts));
    ASSERT_EQ(run_steps(digest, OPERATION_DIGEST, message, {}), expected);
    // Reuses the object that has just finished a digest, so a new run must not carry over any
    // state.
    ASSERT_EQ(run_steps(digest, OPERATION_DIGEST, message, cuts), expected);
  }
}

TEST(CryptoDifferential, MacsMatchLibcryptoForKeysOfOneTo300Bytes) {
  std::mt19937 random(4231);
  for (size_t key_length = 1; key_length <= 300; ++key_length) {
    // Ties the digest to the key length, so keys fall on both sides of the block size. A 64-byte
    // key goes with SHA-1 and fills its block exactly; a 65-byte key goes with SHA-256 and, being
    // longer than the block, is hashed first, as HMAC requires.
    const uint32_t type = static_cast<uint32_t>(key_length % 4);
    const Bytes key = random_bytes(random, key_length);
    const Bytes message = random_bytes(random, pick(random, 0, 4096));
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned size = 0;
    ASSERT_NE(HMAC(reference_digest(type), key.data(), static_cast<int>(key.size()),
                   message.data(), message.size(), expected.data(), &size),
              nullptr);
    expected.resize(size);
    OwnedEncryptor hmac(&hmac_encryptor_algorithm, type);
    ASSERT_EQ(ZU_Encryptor_Set_Key(hmac, key.data(), static_cast<uint32_t>(key.size()), nullptr,
                                   0),
              ZU_Status_SUCCESS);
    const size_t block = type <= SHA_TYPE_SHA256 ? 64 : 128;
    // The cut at 0 makes the first step empty. At most five block cuts follow, so a 4096-byte
    // message with 64-byte blocks is cut at 0, 64, 128, 192, 256 and 320, and the last step takes
    // the other 3776 bytes.
    std::vector<size_t> cuts{0};
    for (size_t at = block; at <= message.size() && cuts.size() < 6; at += block)
      cuts.push_back(at);
    SCOPED_TRACE("key length " + std::to_string(key_length));
    ASSERT_EQ(run_steps(hmac, OPERATION_SIGN, message, {}), expected);
    ASSERT_EQ(run_steps(hmac, OPERATION_SIGN, message, cuts), expected);
  }
}

}  // namespace

#endif
