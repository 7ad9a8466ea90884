// SHA-1, SHA-256, SHA-384 and SHA-512: the published example values and the
// padding boundaries through the digest encryptor (one step and in whole
// blocks), the direct entries, the step rules and the length limits,
// including a byte count that would wrap.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/crypto_common.hpp"
#include "crypto/sha/sha_internal.hpp"
#include "crypto_test_support.hpp"

namespace {

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::OwnedEncryptor;
using crypto_test::run_steps;
using crypto_test::text_bytes;

// Both tables are indexed by the type value itself, so SHA_TYPE_SHA1 to SHA_TYPE_SHA512 have to
// stay 0 to 3, in the order SHA-1, SHA-256, SHA-384, SHA-512. The digest column of the vectors
// uses the same index.
constexpr uint32_t kBlockOf[4] = {64, 64, 128, 128};
constexpr uint32_t kDigestOf[4] = {20, 32, 48, 64};

// A message of n bytes whose byte i is 7i + 3.
Bytes pattern(size_t n) {
  // The cast keeps the low eight bits: byte 36 is 255 and byte 37 is 262 - 256 = 6. As 7 is odd,
  // no value repeats within 256 bytes, so the blocks of one message differ and a swapped or
  // repeated block would show in the digest. A shorter pattern is a prefix of a longer one, which
  // the step test relies on.
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// The digests are hex text that the tests decode with hex(); the decoded length, 20 bytes for
// SHA-1 up to 64 for SHA-512, is also the digest size they expect.
struct DigestVector {
  const char *name;
  Bytes message;
  const char *digests[4];  // SHA-1, SHA-256, SHA-384, SHA-512
};

// Built once, on the first call, and shared by reference. Other tests pick rows by position: row 0
// is "abc", row 3 the empty message and row 6 the 64-byte pattern, so a new row belongs at the
// end.
const std::vector<DigestVector> &digest_vectors() {
  static const std::vector<DigestVector> vectors = {
      {"abc",
       text_bytes("abc"),
       {"a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
        "34c825a7",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
        "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"}},
      {"448 bits",
       text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       {"84983e441c3bd26ebaae4aa1f95129e5e54670f1",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
        "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1f"
        "e3c8452b",
        "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea"
        "57789ca031ad85c7a71dd70354ec631238ca3445"}},
      {"896 bits",
       text_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqk"
                  "lmnopqrlmnopqrsmnopqrstnopqrstu"),
       {"a49b2446a02c645bf419f995b67091253a04a259",
        "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa"
        "91746039",
        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
        "c4b5433ac7d329eeb6dd26545e96e55b874be909"}},
      {"empty",
       {},
       {"da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1"
        "4898b95b",
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
        "877eec2f63b931bd47417a81a538327af927da3e"}},
      // Padding boundaries: 55/56 bytes need one or two final 64-byte
      // blocks, 111/112 one or two final 128-byte blocks.
      {"55 bytes",
       pattern(55),
       {"ddf57317ef34bfee3b6df83d359098930eb278bc",
        "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b",
        "fc2728f452750d08b5dbad1aea53202e7fc19c06894d13e36c433b0444a899277c49f16e0577c03db0f06055"
        "78836ef6",
        "14fd424b1fcadee624da946ab03f7e1def7c0d6e00f689594319881a26ff30b875ba4c622ac13100c8cc784c"
        "9c2eb23159aecbb4a02e3999062f551193e2b256"}},
      {"56 bytes",
       pattern(56),
       {"a0d492bb0fc889d0eca3bc137066ab6f4f74f369",
        "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27",
        "6c969a865f38d2eaac60b7963a84c97ba27bcb76e589cbe1e2e89ead6aee4ad0337a4268f054be49c604ddd9"
        "9692036d",
        "480fa85be41ef55a41208ca28ffc8743c91cf7d24758defe6f95bfb16de614fc86b701034896b047dd571de4"
        "318853d80e0809df162f1752cb26da6ddb94a0dd"}},
      {"64 bytes",
       pattern(64),
       {"bede92be29c3874e1b54ddc77988d606fc857a8e",
        "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241",
        "99d26430f561864c2f7d90b68650b960c86c85d6bf7f54ceeee404bdd59663a7f05588b5c750b862a2a24f6a"
        "9ad4c050",
        "8f3cc30b3fb5bf963688a46488249248ac2c67f0f85a145233c6c1e3c16dcd1df634c07d1d31da02576f65b9"
        "cf64e1c3fdb318b689b8a14e2e9552bcf30fb133"}},
      {"111 bytes",
       pattern(111),
       {"4a01b1272627e5be00f57bc3c3029c23a452e629",
        "67d9492e628fd376e0b2efec8ca2b99b123e202cf620deb270728df979b2f73e",
        "341388a9dc2275074e90cf394323761919761c805fd9e370977c9966a0e8c81a52135f02577670b0071638a4"
        "a26dbc31",
        "68cffa6d0d76f309c9ce0d35280939f8e25990c43b7b086ccdf709be35b07d4ddba599541ff2b1c19d34ea49"
        "aeafb9659adb7ac3c0b078bb30a22d57fc6687ef"}},
      {"112 bytes",
       pattern(112),
       {"54c08c2a0ed21de25e3d8606c3929454eb1d3f8b",
        "96b928cff8528dbb99602c709a65b846cb6467acb8b722f0d758e4dc27bfc508",
        "619cc5d06138526d70659eccf602d197e63e1050e22039a7feb40a30a5b2b08fb03729e291df12f8c576e6f1"
        "cd8af22a",
        "d0865c524d1dddf7c23b799c413f5adcd7caefd3f66a9b49750ec81066012c25a8bcf94ddea6dc525691673"
        "097ca40e0101e897fc97218cfdb0704084e2bef4b"}},
      {"128 bytes",
       pattern(128),
       {"a09133e6730ffe899efb70204cb5646cd5dc24ee",
        "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6",
        "e8480e9c4dd90f88104a79cbaccec48edbd798a142b4f241d726dc252f1502350e824c7d18dadd59d7d71691"
        "9fb8f9bf",
        "99b16f17aa0b969a5b8f08f367719d516e330ccd2660b6f0688ec031dbc783de50a1cd185a2568dba75070a2"
        "403d17d4741d163578515dfd2ff756ddfe4d47b1"}},
  };
  return vectors;
}

// The step plans a digest accepts: one step, an empty first step, and first
// and continue steps of one block each followed by the rest.
std::vector<std::vector<size_t>> hash_splits(size_t length, size_t block) {
  // A plan lists the positions where the message is cut. No cut means one single step, and a cut
  // at 0 makes the first step empty. With 128 bytes and a 64-byte block the result is {}, {0},
  // {64} and {64, 128}; with 55 bytes only the first two remain.
  std::vector<std::vector<size_t>> splits{{}, {0}};
  std::vector<size_t> cuts;
  // The bound includes the length itself, so a message of whole blocks also gets a plan whose last
  // step carries no data and only has to add the padding.
  for (size_t cut = block; cut <= length; cut += block) {
    cuts.push_back(cut);
    splits.push_back(cuts);
  }
  return splits;
}

TEST(ShaVectors, EveryTypeInOneStepAndInWholeBlocks) {
  for (const DigestVector &vector : digest_vectors()) {
    for (uint32_t type = SHA_TYPE_SHA1; type <= SHA_TYPE_SHA512; ++type) {
      SCOPED_TRACE(std::string(vector.name) + " type " + std::to_string(type));
      const Bytes expected = hex(vector.digests[type]);
      OwnedEncryptor digest(&hash_encryptor_algorithm, type);
      ASSERT_NE(digest.get(), nullptr);
      EXPECT_EQ(ZU_Encryptor_Get_Block_Size(digest), kBlockOf[type]);
      // One encryptor runs all the plans of a vector and type, so each plan also shows that its
      // first or single step starts afresh, whatever the plan before it left in the context.
      for (const auto &cuts : hash_splits(vector.message.size(), kBlockOf[type])) {
        SCOPED_TRACE(crypto_test::describe(cuts));
        EXPECT_EQ(run_steps(digest, OPERATION_DIGEST, vector.message, cuts), expected);
      }
      // The buffer has room for the largest digest and is cut to the expected length after the
      // call, so for SHA-1 the first 20 bytes are compared.
      Bytes direct(64);
      // An empty message goes in as a null pointer with length 0, which has to be accepted; a null
      // pointer with a length above 0 is refused, as the entry checks further down show.
      ASSERT_EQ(sha_Digest(vector.message.empty() ? nullptr : vector.message.data(),
                           static_cast<uint32_t>(vector.message.size()), type, direct.data()),
                0);
      direct.resize(expected.size());
      EXPECT_EQ(direct, expected);
#if !QOR_OLDER_EDITION
      EXPECT_EQ(sha_Digest_Size(type), expected.size());
      // 7 is neither of the two answers, so a verify that returned 0 without writing its result
      // would fail the check.
      uint32_t matches = 7;
      ASSERT_EQ(sha_Digest_Verify(vector.message.data(),
                                  static_cast<uint32_t>(vector.message.size()), type,
                                  expected.data(), &matches),
                0);
      EXPECT_EQ(matches, 1u);
      Bytes wrong = expected;
      // Only the lowest bit of the last byte changes, which a comparison that stopped early would
      // miss. A mismatch is not an error: the call still returns 0 and gives its answer through
      // matches.
      wrong.back() ^= 1;
      ASSERT_EQ(sha_Digest_Verify(vector.message.data(),
                                  static_cast<uint32_t>(vector.message.size()), type,
                                  wrong.data(), &matches),
                0);
      EXPECT_EQ(matches, 0u);
#endif
    }
  }
}

#if !QOR_OLDER_EDITION
TEST(ShaVectors, WordEntriesTakeBigEndianWordsAndGiveStateWords) {
  for (const DigestVector &vector : digest_vectors()) {
    // The length is passed in words, so the messages of 3, 55 and 111 bytes have no word form and
    // are left out. SHA-384 is not in the type loop because the word entry refuses it, which is
    // checked at the end of this test.
    if (vector.message.size() % 4 != 0) continue;
    for (uint32_t type : {SHA_TYPE_SHA1, SHA_TYPE_SHA256}) {
      SCOPED_TRACE(std::string(vector.name) + " type " + std::to_string(type));
      // The spare word keeps data() non-null for the empty message, since a null message is
      // refused here. The calls below pass size() - 1, so it is not hashed: 56 bytes give 15
      // words, of which 14 count.
      std::vector<uint32_t> words(vector.message.size() / 4 + 1);
      // Each group of four bytes becomes one big-endian value, so "abcd" is 0x61626364 on any
      // host.
      for (size_t i = 0; i + 1 < words.size(); ++i)
        words[i] = qor_internal::load_be32(vector.message.data() + 4 * i);
      const Bytes expected = hex(vector.digests[type]);
      // Eight words hold a SHA-256 digest; SHA-1 fills five of them. Both arrays hold host-order
      // values, so comparing their raw bytes is valid and covers just the 20 or 32 bytes in use.
      uint32_t digest[8] = {}, expected_words[8] = {};
      for (size_t i = 0; i < expected.size() / 4; ++i)
        expected_words[i] = qor_internal::load_be32(expected.data() + 4 * i);
      ASSERT_EQ(sha_Digest_Words(words.data(), static_cast<uint32_t>(words.size() - 1), type,
                                 digest),
                0);
      EXPECT_EQ(0, std::memcmp(digest, expected_words, expected.size()));
      uint32_t matches = 0;
      ASSERT_EQ(sha_Verify_Words(words.data(), static_cast<uint32_t>(words.size() - 1), type,
                                 expected_words, &matches),
                0);
      EXPECT_EQ(matches, 1u);
      // The changed bit lies in the last word that counts, index 4 for SHA-1 and 7 for SHA-256, so
      // the comparison has to reach the end of the digest.
      expected_words[expected.size() / 4 - 1] ^= 0x100;
      ASSERT_EQ(sha_Verify_Words(words.data(), static_cast<uint32_t>(words.size() - 1), type,
                                 expected_words, &matches),
                0);
      EXPECT_EQ(matches, 0u);
    }
  }
  // The array is never filled: it only supplies a non-null pointer to calls that must refuse their
  // arguments, so no call that succeeds may be given it as a message.
  uint32_t out[16];
  EXPECT_EQ(sha_Digest_Words(out, 1, SHA_TYPE_SHA384, out), SHA_BAD_TYPE);
  EXPECT_EQ(sha_Digest_Words(nullptr, 1, SHA_TYPE_SHA1, out), SHA_NULL_STATE);
  EXPECT_EQ(sha_Digest_Words(out, 1, SHA_TYPE_SHA1, nullptr), SHA_NULL_ARGUMENT);
  // 0x08000000 words are 0x20000000 bytes, or 2^32 bits, one more than a 32-bit bit count can
  // hold.
  EXPECT_EQ(sha_Digest_Words(out, 0x08000000, SHA_TYPE_SHA1, out), SHA_LENGTH_LIMIT);
  uint32_t result = 0;
  EXPECT_EQ(sha_Verify_Words(out, 1, SHA_TYPE_SHA1, nullptr, &result), SHA_NULL_ARGUMENT);
  EXPECT_EQ(sha_Digest_Verify(nullptr, 0, SHA_TYPE_SHA1, nullptr, &result), SHA_NULL_ARGUMENT);
  EXPECT_EQ(sha_Digest_Size(4), 0u);
}
#endif

TEST(ShaEncryptor, InitRefusesAMissingOrUnknownTypeAndThereIsNoKey) {
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Encryptor_Create(&hash_encryptor_algorithm, nullptr, nullptr, 0, 0, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  // 4 is the first value past SHA_TYPE_SHA512. Unlike the missing type above, it is readable but
  // unknown, and so it gets a different status.
  const uint32_t type = 4;
  EXPECT_EQ(ZU_Encryptor_Create(&hash_encryptor_algorithm, nullptr, const_cast<uint32_t *>(&type),
                                4, 0, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  OwnedEncryptor digest(&hash_encryptor_algorithm, SHA_TYPE_SHA256);
  const uint8_t key[16] = {};
  EXPECT_EQ(ZU_Encryptor_Set_Key(digest, key, 16, nullptr, 0), ZU_Status_NOT_SUPPORTED);
  uint8_t out[64];
  uint32_t produced = 0;
  // The key array serves as plain input here. The operation itself is refused, although its 16
  // bytes and the 64-byte output would be large enough.
  EXPECT_EQ(ZU_Encryptor_Execute(digest, OPERATION_ENCRYPT, SEQUENCE_SINGLE, key, 16, out, 64,
                                 &produced),
            ZU_Status_NOT_SUPPORTED);
}

// The answer depends on the sequence and not on the length: a single step of 100 bytes and a last
// step of 3 both report the full digest. First and continue steps report 0 because they deliver
// nothing, and so does an operation that is not a digest.
TEST(ShaEncryptor, SizeQueriesReportTheDigestOnlyWhereOneIsMade) {
  for (uint32_t type = SHA_TYPE_SHA1; type <= SHA_TYPE_SHA512; ++type) {
    OwnedEncryptor digest(&hash_encryptor_algorithm, type);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(digest, OPERATION_DIGEST, SEQUENCE_SINGLE, 100),
              kDigestOf[type]);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(digest, OPERATION_DIGEST, SEQUENCE_FIRST, 64), 0u);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(digest, OPERATION_DIGEST, SEQUENCE_CONTINUE, 64), 0u);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(digest, OPERATION_DIGEST, SEQUENCE_LAST, 3),
              kDigestOf[type]);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(digest, OPERATION_SIGN, SEQUENCE_SINGLE, 3), 0u);
  }
}

TEST(ShaEncryptor, StepsTakeNothingOrExactlyOneBlock) {
  OwnedEncryptor digest(&hash_encryptor_algorithm, SHA_TYPE_SHA256);
  const Bytes data = pattern(128);
  uint8_t out[32];
  // Starting at 99 makes it visible that a refused step sets the produced count to 0 and does not
  // leave it alone.
  uint32_t produced = 99;
  auto step = [&](uint32_t sequence, const uint8_t *input, uint32_t length) {
    return ZU_Encryptor_Execute(digest, OPERATION_DIGEST, sequence, input, length, out,
                                sizeof out, &produced);
  };
  EXPECT_EQ(step(SEQUENCE_FIRST, data.data(), 10), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(step(SEQUENCE_CONTINUE, data.data(), 65), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(step(SEQUENCE_CONTINUE, nullptr, 64), ZU_Status_PORT_ERROR) << "null input: 2";
  // The order of the calls matters. None of the refused steps above may have added data, so
  // finishing now has to give the digest of the empty message, which is row 3.
  EXPECT_EQ(step(SEQUENCE_LAST, data.data(), 0), ZU_Status_SUCCESS);
  EXPECT_EQ(produced, 32u);
  EXPECT_EQ(crypto_test::to_hex(Bytes(out, out + 32)), digest_vectors()[3].digests[1])
      << "the failed first step restarted: nothing was hashed";
  EXPECT_EQ(step(SEQUENCE_FIRST, nullptr, 64), ZU_Status_PORT_ERROR);
  EXPECT_EQ(step(SEQUENCE_LAST, data.data(), 0), ZU_Status_SUCCESS);

  // A 64-byte message: first with the block, then last with nothing.
  ASSERT_EQ(step(SEQUENCE_FIRST, data.data(), 64), ZU_Status_SUCCESS);
  // The pointer is one past the block just hashed, still inside the 128-byte array, and with
  // length 0 nothing is read from it. The first 64 bytes of the data equal the 64-byte pattern, so
  // row 6 holds the expected digest.
  ASSERT_EQ(step(SEQUENCE_LAST, data.data() + 64, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(crypto_test::to_hex(Bytes(out, out + 32)), digest_vectors()[6].digests[1]);
}

TEST(ShaEncryptor, AShortOutputTakesTheLeadingBytes) {
  OwnedEncryptor digest(&hash_encryptor_algorithm, SHA_TYPE_SHA256);
  const Bytes message = text_bytes("abc");
  uint8_t out[32];
  // The fill value marks untouched bytes, so a write beyond the ten bytes offered shows up at
  // out[10].
  std::memset(out, 0xEE, sizeof out);
  uint32_t produced = 0;
  ASSERT_EQ(ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_SINGLE, message.data(), 3,
                                 out, 10, &produced),
            ZU_Status_SUCCESS);
  EXPECT_EQ(produced, 10u);
  const Bytes expected = hex(digest_vectors()[0].digests[1]);
  EXPECT_EQ(0, std::memcmp(out, expected.data(), 10));
  EXPECT_EQ(out[10], 0xEE) << "nothing past the output size";
  // A step that delivers a digest needs an output pointer. The SHA code comes back unchanged, only
  // cast to the status type, whereas first and continue steps take a null output, as the
  // saturation test does.
  EXPECT_EQ(ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_SINGLE, message.data(), 3,
                                 nullptr, 10, &produced),
            static_cast<ZU_Status>(SHA_NULL_ARGUMENT));
}

TEST(ShaEntries, LengthLimitsAndArgumentChecks) {
  const Bytes data = pattern(256);
  uint8_t out[64];
  uint8_t state[64] = {};
  // The lengths are refused before anything is read.
  EXPECT_EQ(sha_Digest(data.data(), 0x20000000, SHA_TYPE_SHA256, out), SHA_LENGTH_LIMIT);
  // The fourth argument is the number of bytes already hashed, and the limit applies to the sum:
  // 0x1FFFFFFF + 64 is 0x2000003F, which is too long.
  EXPECT_EQ(sha_Finish(data.data(), 0x1FFFFFFF, state, 64, SHA_TYPE_SHA1, out), SHA_LENGTH_LIMIT);
  EXPECT_EQ(sha_Finish(data.data(), 64, state, 0x1FFFFFC0, SHA_TYPE_SHA256, out), SHA_LENGTH_LIMIT);
  // This is the largest total that passes: 63 + 0x1FFFFFC0 is 0x1FFFFFFF bytes, or 0xFFFFFFF8
  // bits. The call above, with one byte more, reaches 0x20000000 and is refused.
  EXPECT_EQ(sha_Finish(data.data(), 63, state, 0x1FFFFFC0, SHA_TYPE_SHA256, out), 0);
  EXPECT_EQ(sha_Finish(data.data(), 1, state, 0x20000000, SHA_TYPE_SHA256, out), SHA_LENGTH_LIMIT);
  EXPECT_EQ(sha_Finish(data.data(), 1, state, 64, SHA_TYPE_SHA512, out), SHA_LENGTH_LIMIT)
      << "not a whole 128-byte block";
  EXPECT_EQ(sha_Finish(data.data(), 1, state, 128, SHA_TYPE_SHA512, out), 0);
  // A null message with a length, like a null state, gives SHA_NULL_STATE, while a null output
  // gives SHA_NULL_ARGUMENT. The next call shows that a null message is accepted when its length
  // is 0.
  EXPECT_EQ(sha_Finish(nullptr, 1, state, 0, SHA_TYPE_SHA1, out), SHA_NULL_STATE);
  EXPECT_EQ(sha_Finish(nullptr, 0, state, 0, SHA_TYPE_SHA1, out), 0);
  EXPECT_EQ(sha_Finish(data.data(), 1, nullptr, 0, SHA_TYPE_SHA1, out), SHA_NULL_STATE);
  EXPECT_EQ(sha_Finish(data.data(), 1, state, 0, 4, out), SHA_BAD_TYPE);
  EXPECT_EQ(sha_Digest(data.data(), 1, SHA_TYPE_SHA1, nullptr), SHA_NULL_ARGUMENT);
  EXPECT_EQ(sha_Digest(data.data(), 1, 4, out), SHA_BAD_TYPE);
  EXPECT_EQ(sha_Digest(nullptr, 1, SHA_TYPE_SHA1, out), SHA_NULL_STATE);
  EXPECT_EQ(sha_Process_Block(data.data(), nullptr, SHA_TYPE_SHA1, state), SHA_NULL_STATE);
  EXPECT_EQ(sha_Process_Block(data.data(), state, 7, state), SHA_BAD_TYPE);
}

// The byte count saturates instead of wrapping: after 4 GiB of continue
// steps a finish would otherwise pad with a small length and report a wrong
// digest as success. Continue steps go on hashing, as the pools need.
TEST(ShaEncryptor, ByteCountSaturatesSoAFinishPastTheLimitFails) {
  OwnedEncryptor digest(&hash_encryptor_algorithm, SHA_TYPE_SHA256);
  const Bytes block = pattern(64);
  uint32_t produced = 0;
  // A first step makes no digest, so it may pass a null output of size 0. It has to run before the
  // count is changed, because a first step restarts the context.
  ASSERT_EQ(ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_FIRST, block.data(), 64,
                                 nullptr, 0, &produced),
            ZU_Status_SUCCESS);
  // This is a reference into the encryptor's own context, so the count written next is the one the
  // following steps go on from.
  sha_hash_context &context = digest.context<sha_hash_context>();
  context.bytes_hashed = 0xFFFFFFC0u;  // 2^32 - 64, as after ~4 GiB of blocks
  uint8_t before[32];
  std::memcpy(before, context.state, sizeof before);
  // The first round reaches the limit, where plain addition would give 0. The other two start from
  // 0xFFFFFFFF, where adding 64 would wrap to 63, and so show that the count stays put.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_CONTINUE, block.data(), 64,
                                   nullptr, 0, &produced),
              ZU_Status_SUCCESS);
    EXPECT_EQ(context.bytes_hashed, 0xFFFFFFFFu) << "saturated, not wrapped to 0";
  }
  EXPECT_NE(std::memcmp(before, context.state, sizeof before), 0) << "still hashing";
  uint8_t out[32];
  // A finish is refused from 0x20000000 bytes on, and the saturated count stays above that for
  // good. The step brings no data, so the refusal can only come from the count.
  EXPECT_EQ(ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_LAST, block.data(), 0, out,
                                 sizeof out, &produced),
            static_cast<ZU_Status>(SHA_LENGTH_LIMIT));
  EXPECT_EQ(produced, 0u);
}

}  // namespace
