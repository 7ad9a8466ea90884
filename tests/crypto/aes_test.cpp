// AES and its five chaining modes: the published vectors through the
// encryptor (one step and split at every block boundary, both directions),
// the direct entries, the encryptor's length and size rules, and the
// argument faults that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/crypto_common.hpp"
#include "crypto_test_support.hpp"

namespace {

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::OwnedEncryptor;
using crypto_test::run_steps;

const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";
const char kCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct ModeVector {
  const char *name;
  uint32_t mode;
  const char *key;
  const char *iv;  // null: the default (ECB ignores it)
  const char *cipher;
};

// SP 800-38A appendix F: F.1 ECB, F.2 CBC, F.3.13-18 CFB128, F.4 OFB, F.5 CTR.
const ModeVector kModeVectors[] = {
    {"ECB-AES128", AES_MODE_ECB, kKey128, nullptr,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"ECB-AES192", AES_MODE_ECB, kKey192, nullptr,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"ECB-AES256", AES_MODE_ECB, kKey256, nullptr,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"CBC-AES128", AES_MODE_CBC, kKey128, kIv,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", AES_MODE_CBC, kKey192, kIv,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", AES_MODE_CBC, kKey256, kIv,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CFB128-AES128", AES_MODE_CFB, kKey128, kIv,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"CFB128-AES192", AES_MODE_CFB, kKey192, kIv,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"CFB128-AES256", AES_MODE_CFB, kKey256, kIv,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    {"OFB-AES128", AES_MODE_OFB, kKey128, kIv,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {"OFB-AES192", AES_MODE_OFB, kKey192, kIv,
     "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
     "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
    {"OFB-AES256", AES_MODE_OFB, kKey256, kIv,
     "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
    {"CTR-AES128", AES_MODE_CTR, kKey128, kCounter,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"CTR-AES192", AES_MODE_CTR, kKey192, kCounter,
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"CTR-AES256", AES_MODE_CTR, kKey256, kCounter,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

ZU_Status set_key(ZU_Encryptor_Type encryptor, const Bytes &key, const Bytes &iv) {
  return ZU_Encryptor_Set_Key(encryptor, key.data(), static_cast<uint32_t>(key.size()),
                              iv.empty() ? nullptr : iv.data(), static_cast<uint32_t>(iv.size()));
}

TEST(AesVectors, ModesOfSp80038aInOneStepAndSplitAtEveryBlockBoundary) {
  const Bytes plain = hex(kPlain);
  for (const ModeVector &vector : kModeVectors) {
    SCOPED_TRACE(vector.name);
    OwnedEncryptor aes(&aes_encryptor_algorithm, vector.mode);
    ASSERT_NE(aes.get(), nullptr);
    ASSERT_EQ(set_key(aes, hex(vector.key), vector.iv != nullptr ? hex(vector.iv) : Bytes{}),
              ZU_Status_SUCCESS);
    const Bytes cipher = hex(vector.cipher);
    for (const auto &cuts : crypto_test::block_splits(plain.size(), 16)) {
      SCOPED_TRACE(crypto_test::describe(cuts));
      EXPECT_EQ(run_steps(aes, OPERATION_ENCRYPT, plain, cuts), cipher);
      EXPECT_EQ(run_steps(aes, OPERATION_DECRYPT, cipher, cuts), plain);
    }
  }
}

TEST(AesVectors, Fips197ExamplesThroughEveryEntry) {
  struct Example {
    const char *key, *plain, *cipher;
  };
  const Example examples[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},  // appendix B
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},  // C.1
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},  // C.2
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},  // C.3
  };
  for (const Example &example : examples) {
    SCOPED_TRACE(example.key);
    const Bytes key = hex(example.key), plain = hex(example.plain), cipher = hex(example.cipher);
    aes_context context{};
    ASSERT_EQ(aes_Expand_Key(key.data(), static_cast<uint32_t>(key.size()), &context), 0);
    EXPECT_EQ(context.rounds, key.size() / 4 + 6);
    EXPECT_EQ(context.round_key_words, 4 * context.rounds + 4);
    Bytes out(16);
    ASSERT_EQ(aes_Encrypt_Block(plain.data(), &context, out.data()), 0);
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(aes_Decrypt_Block(cipher.data(), &context, out.data()), 0);
    EXPECT_EQ(out, plain);
    ASSERT_EQ(aes_Encrypt(plain.data(), 16, &context, AES_MODE_ECB, nullptr, out.data()), 0);
    EXPECT_EQ(out, cipher);

    OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_ECB);
    ASSERT_EQ(set_key(aes, key, {}), ZU_Status_SUCCESS);
    EXPECT_EQ(run_steps(aes, OPERATION_ENCRYPT, plain, {}), cipher);
    EXPECT_EQ(run_steps(aes, OPERATION_DECRYPT, cipher, {}), plain);
  }
}

#if !QOR_OLDER_EDITION
TEST(AesVectors, WordAndOnceEntriesAgreeWithTheByteEntries) {
  const Bytes plain = hex(kPlain);
  for (const ModeVector &vector : kModeVectors) {
    SCOPED_TRACE(vector.name);
    const Bytes key = hex(vector.key), cipher = hex(vector.cipher);
    const Bytes iv = hex(vector.iv != nullptr ? vector.iv : kIv);
    aes_key_record record{};
    std::memcpy(record.key, key.data(), key.size());
    record.key_length = static_cast<uint32_t>(key.size());
    aes_context context{};
    Bytes out(plain.size());
    ASSERT_EQ(aes_Encrypt_Once(plain.data(), 64, &record, &context, vector.mode, iv.data(),
                               out.data()),
              0);
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(aes_Decrypt_Once(cipher.data(), 64, &record, &context, vector.mode, iv.data(),
                               out.data()),
              0);
    EXPECT_EQ(out, plain);

    // Each word is one big-endian word of the cipher.
    uint32_t words[16], iv_words[4], result[16];
    for (int i = 0; i < 16; ++i) words[i] = qor_internal::load_be32(plain.data() + 4 * i);
    for (int i = 0; i < 4; ++i) iv_words[i] = qor_internal::load_be32(iv.data() + 4 * i);
    ASSERT_EQ(aes_Encrypt_Words(words, 16, &context, vector.mode, iv_words, result), 0);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(result[i], qor_internal::load_be32(cipher.data() + 4 * i)) << i;
    ASSERT_EQ(aes_Decrypt_Words(result, 16, &context, vector.mode, iv_words, result), 0);
    EXPECT_EQ(0, std::memcmp(result, words, sizeof words)) << "in place";
  }
}

TEST(AesEntries, WordAndOnceEntriesRefuseTheirFaults) {
  aes_context context{};
  const uint8_t key[16] = {};
  ASSERT_EQ(aes_Expand_Key(key, 16, &context), 0);
  uint32_t words[8] = {}, iv[4] = {};
  EXPECT_EQ(aes_Encrypt_Words(words, 6, &context, AES_MODE_CBC, iv, words), -106);
  EXPECT_EQ(aes_Decrypt_Words(words, 6, &context, AES_MODE_CBC, iv, words), -108);
  EXPECT_EQ(aes_Encrypt_Words(words, 6, &context, AES_MODE_CTR, iv, words), 0);
  EXPECT_EQ(aes_Encrypt_Words(words, 8, &context, AES_MODE_CFB, nullptr, words), -110);
  EXPECT_EQ(aes_Encrypt_Words(words, 8, &context, 5, iv, words), -109);
  aes_key_record record{};
  record.key_length = 20;
  uint8_t data[16] = {};
  EXPECT_EQ(aes_Encrypt_Once(data, 16, &record, &context, AES_MODE_ECB, nullptr, data), -104);
  EXPECT_EQ(aes_Encrypt_Once(data, 16, nullptr, &context, AES_MODE_ECB, nullptr, data), -1);
  record.key_length = 16;
  EXPECT_EQ(aes_Decrypt_Once(data, 8, &record, &context, AES_MODE_ECB, nullptr, data), -107);
}
#endif

// The null checks of the direct entries, and the fault of reading a null
// initial value in CFB and OFB.
TEST(AesEntries, ArgumentsAreCheckedBeforeAnythingIsRead) {
  aes_context context{};
  uint8_t data[32] = {}, iv[16] = {};
  EXPECT_EQ(aes_Encrypt(data, 16, &context, AES_MODE_ECB, nullptr, data), -1) << "no key yet";
  EXPECT_EQ(aes_Expand_Key(nullptr, 16, &context), -1);
  EXPECT_EQ(aes_Expand_Key(data, 16, nullptr), -1);
  for (uint32_t length : {0u, 8u, 15u, 17u, 33u})
    EXPECT_EQ(aes_Expand_Key(data, length, &context), -104) << length;
  ASSERT_EQ(aes_Expand_Key(data, 16, &context), 0);
  for (uint32_t mode = AES_MODE_CBC; mode <= AES_MODE_CTR; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(aes_Encrypt(data, 16, &context, mode, nullptr, data), -110);
    EXPECT_EQ(aes_Decrypt(data, 16, &context, mode, nullptr, data), -110);
  }
  EXPECT_EQ(aes_Encrypt(data, 16, &context, AES_MODE_ECB, nullptr, data), 0) << "ECB takes none";
  EXPECT_EQ(aes_Encrypt(nullptr, 16, &context, AES_MODE_CBC, iv, data), -1);
  EXPECT_EQ(aes_Encrypt(data, 16, &context, AES_MODE_CBC, iv, nullptr), -1);
  EXPECT_EQ(aes_Encrypt(data, 16, nullptr, AES_MODE_CBC, iv, data), -1);
  EXPECT_EQ(aes_Encrypt(data, 16, &context, 5, iv, data), -109);
  EXPECT_EQ(aes_Encrypt_Modes(data, 16, &context, 5, data), -109);
  EXPECT_EQ(aes_Encrypt_Continue(data, 16, &context, 7, data), -109);
  EXPECT_EQ(aes_Encrypt(data, 20, &context, AES_MODE_CBC, iv, data), -105);
  EXPECT_EQ(aes_Decrypt(data, 20, &context, AES_MODE_OFB, iv, data), -107);
  EXPECT_EQ(aes_Encrypt_Continue(data, 20, &context, AES_MODE_ECB, data), -105);
  EXPECT_EQ(aes_Decrypt_Continue(data, 20, &context, AES_MODE_CFB, data), -107);
  EXPECT_EQ(aes_Encrypt(data, 20, &context, AES_MODE_CTR, iv, data), 0);
  EXPECT_EQ(aes_Encrypt_Block(nullptr, &context, data), -1);
  EXPECT_EQ(aes_Decrypt_Block(data, nullptr, data), -1);
}

TEST(AesEncryptor, InitRefusesAMissingOrUnknownMode) {
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Encryptor_Create(&aes_encryptor_algorithm, nullptr, nullptr, 0, 0, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  for (uint32_t mode : {5u, 6u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ZU_Encryptor_Create(&aes_encryptor_algorithm, nullptr, &mode, 4, 0, &status),
              nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER) << mode;
  }
  OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_CTR);
  ASSERT_NE(aes.get(), nullptr);
  EXPECT_EQ(ZU_Encryptor_Get_Block_Size(aes), 16u);
  EXPECT_EQ(aes.context<aes_context>().mode, AES_MODE_CTR);
  EXPECT_EQ(aes.context<aes_context>().rounds, 10u) << "default 128-bit key";
}

// The default key and initial value are the same for every encryptor of a
// process (so two of them agree before any key is set) and come from the
// platform source rather than from the program.
TEST(AesEncryptor, DefaultKeyAndInitialValueAreSharedAndNotZero) {
  OwnedEncryptor first(&aes_encryptor_algorithm, AES_MODE_CBC);
  OwnedEncryptor second(&aes_encryptor_algorithm, AES_MODE_CBC);
  const Bytes plain(32, 0x5A);
  const Bytes a = run_steps(first, OPERATION_ENCRYPT, plain, {});
  EXPECT_EQ(a, run_steps(second, OPERATION_ENCRYPT, plain, {}));
  EXPECT_EQ(a, run_steps(first, OPERATION_ENCRYPT, plain, {})) << "single restarts from the IV";
  EXPECT_EQ(run_steps(second, OPERATION_DECRYPT, a, {}), plain);
  const aes_context &context = first.context<aes_context>();
  const uint8_t zeros[16] = {};
  EXPECT_NE(std::memcmp(context.initial_value, zeros, 16), 0);
  aes_context zero_key{};
  ASSERT_EQ(aes_Expand_Key(zeros, 16, &zero_key), 0);
  EXPECT_NE(std::memcmp(context.encryption_keys, zero_key.encryption_keys, 16), 0);

  // An IV length of 0 puts the default initial value back.
  const Bytes key = hex(kKey128);
  ASSERT_EQ(set_key(first, key, hex(kIv)), ZU_Status_SUCCESS);
  EXPECT_NE(std::memcmp(context.initial_value, second.context<aes_context>().initial_value, 16),
            0);
  ASSERT_EQ(set_key(first, key, {}), ZU_Status_SUCCESS);
  EXPECT_EQ(std::memcmp(context.initial_value, second.context<aes_context>().initial_value, 16),
            0);
}

TEST(AesEncryptor, SetKeyRefusesWhatItCannotUseAndChangesNothing) {
  OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_CBC);
  const Bytes key = hex(kKey256), iv = hex(kIv);
  ASSERT_EQ(set_key(aes, key, iv), ZU_Status_SUCCESS);
  const aes_context before = aes.context<aes_context>();
  auto unchanged = [&] {
    return std::memcmp(&before, &aes.context<aes_context>(), sizeof before) == 0;
  };
  EXPECT_EQ(ZU_Encryptor_Set_Key(aes, key.data(), 32, iv.data(), 8), ZU_Status_INVALID_PARAMETER);
  EXPECT_TRUE(unchanged()) << "an 8-byte IV";
  EXPECT_EQ(ZU_Encryptor_Set_Key(aes, nullptr, 32, iv.data(), 16), static_cast<ZU_Status>(-1));
  EXPECT_TRUE(unchanged()) << "a null key";
  EXPECT_EQ(ZU_Encryptor_Set_Key(aes, key.data(), 32, nullptr, 16), static_cast<ZU_Status>(-1));
  EXPECT_TRUE(unchanged()) << "a null 16-byte IV";

  // A bad key length installs the new IV but keeps the key.
  const Bytes other_iv(16, 0x11);
  EXPECT_EQ(ZU_Encryptor_Set_Key(aes, key.data(), 15, other_iv.data(), 16),
            static_cast<ZU_Status>(-104));
  const aes_context &after = aes.context<aes_context>();
  EXPECT_EQ(std::memcmp(after.initial_value, other_iv.data(), 16), 0);
  EXPECT_EQ(std::memcmp(after.encryption_keys, before.encryption_keys, sizeof after.encryption_keys),
            0);
  EXPECT_EQ(after.rounds, 14u);
}

TEST(AesEncryptor, OutputSizesQueriesAndTooSmallOutputs) {
  struct Case {
    uint32_t mode, length, expected;
  };
  const Case cases[] = {{AES_MODE_CBC, 20, 32}, {AES_MODE_ECB, 0, 0},   {AES_MODE_OFB, 16, 16},
                        {AES_MODE_CFB, 1, 16},  {AES_MODE_CTR, 20, 20}, {AES_MODE_CTR, 1, 1}};
  for (const Case &c : cases) {
    OwnedEncryptor aes(&aes_encryptor_algorithm, c.mode);
    for (uint32_t operation : {OPERATION_ENCRYPT, OPERATION_DECRYPT})
      for (uint32_t sequence = SEQUENCE_SINGLE; sequence <= SEQUENCE_LAST; ++sequence)
        EXPECT_EQ(ZU_Encryptor_Get_Data_Size(aes, operation, sequence, c.length), c.expected)
            << c.mode << " " << c.length;
    for (uint32_t operation : {OPERATION_DIGEST, OPERATION_SIGN, OPERATION_VERIFY})
      EXPECT_EQ(ZU_Encryptor_Get_Data_Size(aes, operation, SEQUENCE_SINGLE, 16), 0u);
  }

  OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_CBC);
  uint8_t data[32] = {};
  uint32_t produced = 0;
  EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_SINGLE, data, 20, data, 31,
                                 &produced),
            ZU_Status_TOO_BIG);
  EXPECT_EQ(produced, 32u) << "the size needed";
  EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_DIGEST, SEQUENCE_SINGLE, data, 16, data, 32,
                                 &produced),
            ZU_Status_NOT_SUPPORTED);

  // A length whose rounded size does not fit 32 bits is too big, and is not
  // answered as 0 bytes of output.
  for (uint32_t length : {0xFFFFFFF1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(aes, OPERATION_ENCRYPT, SEQUENCE_SINGLE, length), 0u);
    produced = 99;
    EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_SINGLE, data, length, data,
                                   0xFFFFFFFFu, &produced),
              ZU_Status_TOO_BIG);
    EXPECT_EQ(produced, 0u);
  }
}

// The short last block is padded in a local block: the encryptor reads
// nothing past the input (the input ends at the end of its allocation, so
// ASan would see a read past it), and encrypting in place works.
TEST(AesEncryptor, ShortLastBlockIsCompletedWithoutReadingPastTheInput) {
  for (uint32_t mode = AES_MODE_ECB; mode <= AES_MODE_OFB; ++mode) {
    SCOPED_TRACE(mode);
    OwnedEncryptor aes(&aes_encryptor_algorithm, mode);
    for (uint32_t length : {1u, 15u, 20u, 31u}) {
      auto input = std::make_unique<uint8_t[]>(length);
      for (uint32_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(i * 13 + 1);
      const uint32_t rounded = (length + 15) & ~15u;
      Bytes cipher(rounded);
      uint32_t produced = 0;
      ASSERT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_SINGLE, input.get(), length,
                                     cipher.data(), rounded, &produced),
                ZU_Status_SUCCESS);
      EXPECT_EQ(produced, rounded);
      Bytes plain(rounded);
      ASSERT_EQ(ZU_Encryptor_Execute(aes, OPERATION_DECRYPT, SEQUENCE_SINGLE, cipher.data(),
                                     rounded, plain.data(), rounded, &produced),
                ZU_Status_SUCCESS);
      EXPECT_EQ(0, std::memcmp(plain.data(), input.get(), length));
      for (uint32_t i = length; i < rounded; ++i) EXPECT_EQ(plain[i], 0) << "padding " << i;

      Bytes in_place(rounded, 0xEE);
      std::memcpy(in_place.data(), input.get(), length);
      ASSERT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_SINGLE, in_place.data(),
                                     length, in_place.data(), rounded, &produced),
                ZU_Status_SUCCESS);
      EXPECT_EQ(in_place, cipher);
    }
  }
}

TEST(AesEncryptor, EveryModeWorksInPlaceInEveryStep) {
  Bytes plain(80);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  for (uint32_t mode = AES_MODE_ECB; mode <= AES_MODE_CTR; ++mode) {
    SCOPED_TRACE(mode);
    OwnedEncryptor aes(&aes_encryptor_algorithm, mode);
    const Bytes expected = run_steps(aes, OPERATION_ENCRYPT, plain, {});
    for (uint32_t operation : {OPERATION_ENCRYPT, OPERATION_DECRYPT}) {
      Bytes data = operation == OPERATION_ENCRYPT ? plain : expected;
      uint32_t produced = 0;
      for (uint32_t offset = 0; offset < data.size(); offset += 16) {
        const uint32_t sequence = offset == 0 ? SEQUENCE_FIRST
                                  : offset + 16 == data.size() ? SEQUENCE_LAST
                                                               : SEQUENCE_CONTINUE;
        ASSERT_EQ(ZU_Encryptor_Execute(aes, operation, sequence, data.data() + offset, 16,
                                       data.data() + offset, 16, &produced),
                  ZU_Status_SUCCESS);
      }
      EXPECT_EQ(data, operation == OPERATION_ENCRYPT ? expected : plain);
    }
  }
}

TEST(AesEncryptor, CounterModeTakesPartialBlocksAndStartsTheNextCallOnAFreshCounter) {
  OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_CTR);
  ASSERT_EQ(set_key(aes, hex(kKey128), hex(kCounter)), ZU_Status_SUCCESS);
  const Bytes plain = hex(kPlain);
  const Bytes cipher = hex(kModeVectors[12].cipher);
  // 20 bytes, then 16: the second call uses the counter after the partial
  // block's, so it encrypts with the third keystream block.
  const Bytes first(plain.begin(), plain.begin() + 20);
  const Bytes rest(plain.begin() + 32, plain.begin() + 48);
  const Bytes out = run_steps(aes, OPERATION_ENCRYPT, [&] {
    Bytes both = first;
    both.insert(both.end(), rest.begin(), rest.end());
    return both;
  }(), {20});
  ASSERT_EQ(out.size(), 36u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, cipher.begin()));
  EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), cipher.begin() + 32));
}

TEST(AesEncryptor, CounterWrapsFromAllOnesToZero) {
  OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_CTR);
  const Bytes key = hex(kKey128);
  ASSERT_EQ(set_key(aes, key, Bytes(16, 0xFF)), ZU_Status_SUCCESS);
  const Bytes zeros(32, 0);
  const Bytes stream = run_steps(aes, OPERATION_ENCRYPT, zeros, {});
  aes_context context{};
  ASSERT_EQ(aes_Expand_Key(key.data(), 16, &context), 0);
  uint8_t block[16];
  const uint8_t all_ones[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  aes_Encrypt_Block(all_ones, &context, block);
  EXPECT_TRUE(std::equal(block, block + 16, stream.begin()));
  const uint8_t zero_block[16] = {};
  aes_Encrypt_Block(zero_block, &context, block);
  EXPECT_TRUE(std::equal(block, block + 16, stream.begin() + 16));
  EXPECT_EQ(std::memcmp(aes.context<aes_context>().chaining_value, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1",
                        16),
            0);
}

TEST(AesEncryptor, ContinueStepsOfNothingDoNothingAndWholeBlocksAreRequired) {
  OwnedEncryptor aes(&aes_encryptor_algorithm, AES_MODE_CBC);
  uint8_t data[32] = {};
  uint32_t produced = 99;
  ASSERT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_FIRST, data, 16, data, 32,
                                 &produced),
            ZU_Status_SUCCESS);
  const aes_context before = aes.context<aes_context>();
  EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_CONTINUE, data, 0, data, 32,
                                 &produced),
            ZU_Status_SUCCESS);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(std::memcmp(&before, &aes.context<aes_context>(), sizeof before), 0);
  EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_ENCRYPT, SEQUENCE_CONTINUE, data, 20, data, 32,
                                 &produced),
            static_cast<ZU_Status>(-105));
  EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_DECRYPT, SEQUENCE_LAST, data, 20, data, 32,
                                 &produced),
            static_cast<ZU_Status>(-107));
  EXPECT_EQ(ZU_Encryptor_Execute(aes, OPERATION_DECRYPT, SEQUENCE_SINGLE, data, 20, data, 32,
                                 &produced),
            static_cast<ZU_Status>(-107));
}

}  // namespace
