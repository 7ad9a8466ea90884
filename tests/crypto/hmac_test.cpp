// HMAC over SHA-1, SHA-256, SHA-384 and SHA-512: the RFC 2202 and RFC 4231
// cases through the HMAC encryptor (signed and verified in one step and in
// whole blocks), key handling, the MAC length rules (short, empty and
// over-long MACs) and the failures the one-step entries report.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/sha/sha_internal.hpp"
#include "crypto_test_support.hpp"

namespace {

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::OwnedEncryptor;
using crypto_test::run_steps;
using crypto_test::text_bytes;

// Indexed by the SHA type number, in the order SHA-1, SHA-256, SHA-384, SHA-512; kDigestOf uses
// the same order. Both are in bytes.
constexpr uint32_t kBlockOf[4] = {64, 64, 128, 128};
constexpr uint32_t kDigestOf[4] = {20, 32, 48, 64};

// One known answer. The name and mac members are bare pointers, so whatever they point to has to
// live as long as the static case list.
struct MacCase {
  const char *name;
  uint32_t type;
  Bytes key;
  Bytes data;
  const char *mac;
  uint32_t truncated;  // bytes of the MAC the case gives; 0 for all
};

Bytes repeat(uint8_t value, size_t n) { return Bytes(n, value); }
// The cast makes the values wrap after 255: counting(250, 8) ends in 255, 0, 1.
Bytes counting(uint8_t from, size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(from + i);
  return bytes;
}

// Built once, on the first call, and shared by the tests. Some of them pick cases by index: 0 to 6
// are SHA-1, 7 to 13 SHA-256, 14 to 20 SHA-384 and 21 to 27 SHA-512. New cases therefore belong at
// the end.
const std::vector<MacCase> &mac_cases() {
  static const Bytes kLongData1 = text_bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  static const Bytes kLongData4231 = text_bytes(
      "This is a test using a larger than block-size key and a larger than block-size data. "
      "The key needs to be hashed before being used by the HMAC algorithm.");
  static const Bytes kJefe = text_bytes("Jefe");
  static const Bytes kWhat = text_bytes("what do ya want for nothing?");
  static const Bytes kHi = text_bytes("Hi There");
  static const Bytes kTruncation = text_bytes("Test With Truncation");
  // The lambda reads the static texts above, so they have to be initialised before it runs; keep
  // their declarations in front of this one.
  static const std::vector<MacCase> cases = [] {
    std::vector<MacCase> all = {
        // RFC 2202, HMAC-SHA-1.
        {"2202.1", 0, repeat(0x0b, 20), kHi, "b617318655057264e28bc0b6fb378c8ef146be00", 0},
        {"2202.2", 0, kJefe, kWhat, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", 0},
        {"2202.3", 0, repeat(0xaa, 20), repeat(0xdd, 50),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3", 0},
        {"2202.4", 0, counting(1, 25), repeat(0xcd, 50),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da", 0},
        {"2202.5", 0, repeat(0x0c, 20), kTruncation, "4c1a03424b55e07fe7f27be1", 12},
        {"2202.6", 0, repeat(0xaa, 80), kLongData1, "aa4ae5e15272d00e95705637ce8a3b55ed402112", 0},
        {"2202.7", 0, repeat(0xaa, 80),
         text_bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", 0},
    };
    // RFC 4231 cases 1-7 for SHA-256, SHA-384 and SHA-512.
    const char *macs[3][7] = {
        {"b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "a3b6167473100ee06e0c796c2955552b",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2"
         "fa9cb6",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfa"
         "b21649",
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101"
         "a34f27",
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c6"
         "74cffb",
         "3abf34c3503b2a23a46efc619baef897",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163"
         "f44952",
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c"
         "46523e"},
        {"87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eae"
         "a3f4e4be9d914eeb61f1702e696c203a126854",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8"
         "f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e"
         "67c807b946a337bee8942674278859e13292fb",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5"
         "788063a5f19741120c4f2de2adebeb10a298dd",
         "415fad6271580a531d4179bc891d87a6",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d"
         "6a1e5295e64f73f63f0aec8b915a985d786598",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3"
         "e4de15134676fb6de0446065c97440fa8c6a58"}};
    // The three hash types share these keys and the data below, both indexed by case number minus
    // one. The 131-byte keys are longer than either block size, 64 or 128, so they are hashed
    // first for each type.
    const Bytes keys[7] = {repeat(0x0b, 20), kJefe,           repeat(0xaa, 20), counting(1, 25),
                           repeat(0x0c, 20), repeat(0xaa, 131), repeat(0xaa, 131)};
    const Bytes data[7] = {kHi, kWhat, repeat(0xdd, 50), repeat(0xcd, 50), kTruncation, kLongData1,
                           kLongData4231};
    static const char *names[3] = {"4231 SHA-256.", "4231 SHA-384.", "4231 SHA-512."};
    // The cases keep c_str pointers into these strings. A static array of fixed size never moves
    // its strings, whereas a growing vector could and would leave the names dangling.
    static std::string labels[21];
    for (uint32_t t = 0; t < 3; ++t)
      for (int c = 0; c < 7; ++c) {
        // For t = 1 and c = 2 this fills labels[9] with "4231 SHA-384.3", and the case gets type 2
        // with the third key, data and MAC.
        labels[t * 7 + c] = names[t] + std::to_string(c + 1);
        all.push_back({labels[t * 7 + c].c_str(), t + 1, keys[c], data[c], macs[t][c],
                       c == 4 ? 16u : 0u});
      }
    return all;
  }();
  return cases;
}

// Returns cut lists whose steps before the last are whole blocks, as the HMAC step functions
// demand. For 152 bytes and a block of 64 they are none, {0}, {64} and {64, 128}. The cut at 0
// gives an empty FIRST step, and a length that is an exact multiple also gets an empty LAST step.
std::vector<std::vector<size_t>> block_steps(size_t length, size_t block) {
  std::vector<std::vector<size_t>> splits{{}, {0}};
  std::vector<size_t> cuts;
  for (size_t cut = block; cut <= length; cut += block) {
    cuts.push_back(cut);
    splits.push_back(cuts);
  }
  return splits;
}

// HMAC takes no IV, so a null pointer and length 0 are passed for it.
ZU_Status set_key(ZU_Encryptor_Type encryptor, const Bytes &key) {
  return ZU_Encryptor_Set_Key(encryptor, key.data(), static_cast<uint32_t>(key.size()), nullptr,
                              0);
}

// The MAC to check travels in the output arguments, with its length as the output size. The
// const_cast is needed only because that parameter is not const; the answer is the returned
// status.
ZU_Status verify(ZU_Encryptor_Type encryptor, const Bytes &data, const Bytes &mac) {
  uint32_t produced = 99;
  return ZU_Encryptor_Execute(encryptor, OPERATION_VERIFY, SEQUENCE_SINGLE, data.data(),
                              static_cast<uint32_t>(data.size()),
                              const_cast<uint8_t *>(mac.data()),
                              static_cast<uint32_t>(mac.size()), &produced);
}

TEST(HmacVectors, RfcCasesSignedAndVerifiedInOneStepAndInWholeBlocks) {
  for (const MacCase &c : mac_cases()) {
    SCOPED_TRACE(c.name);
    // One encryptor with one key serves all the splits of a case. Each new SINGLE or FIRST must
    // therefore start again from the key, with nothing left from the run before.
    OwnedEncryptor hmac(&hmac_encryptor_algorithm, c.type);
    ASSERT_NE(hmac.get(), nullptr);
    EXPECT_EQ(ZU_Encryptor_Get_Block_Size(hmac), kBlockOf[c.type]);
    ASSERT_EQ(set_key(hmac, c.key), ZU_Status_SUCCESS);
    // The length of the hex text decides how many bytes are compared: 12 for 2202.5 and 16 for the
    // fifth RFC 4231 case of each hash.
    const Bytes expected = hex(c.mac);
    for (const auto &cuts : block_steps(c.data.size(), kBlockOf[c.type])) {
      SCOPED_TRACE(crypto_test::describe(cuts));
      Bytes mac = run_steps(hmac, OPERATION_SIGN, c.data, cuts);
      // Signing returns the whole digest even where the case gives a shortened MAC. The resize
      // below then keeps the leading bytes, for example 12 of 20 for 2202.5.
      ASSERT_EQ(mac.size(), kDigestOf[c.type]);
      mac.resize(expected.size());
      EXPECT_EQ(mac, expected);
      // Verify in the same steps, the MAC riding in the output arguments.
      std::vector<size_t> bounds{0};
      bounds.insert(bounds.end(), cuts.begin(), cuts.end());
      // With cuts {64, 128} and 152 bytes the bounds are 0, 64, 128, 152, which makes a FIRST and
      // a CONTINUE of 64 bytes and a LAST of 24.
      bounds.push_back(c.data.size());
      ZU_Status status = ZU_Status_SUCCESS;
      for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const uint32_t sequence = cuts.empty()            ? SEQUENCE_SINGLE
                                  : i == 0                ? SEQUENCE_FIRST
                                  : i + 2 == bounds.size() ? SEQUENCE_LAST
                                                           : SEQUENCE_CONTINUE;
        uint32_t produced = 0;
        status = ZU_Encryptor_Execute(hmac, OPERATION_VERIFY, sequence, c.data.data() + bounds[i],
                                      static_cast<uint32_t>(bounds[i + 1] - bounds[i]),
                                      const_cast<uint8_t *>(expected.data()),
                                      static_cast<uint32_t>(expected.size()), &produced);
        // Steps before the end only take in data and have to succeed. The status left after the
        // loop is that of the final step, the one that compares the MAC.
        if (sequence != SEQUENCE_LAST && sequence != SEQUENCE_SINGLE) {
          ASSERT_EQ(status, ZU_Status_SUCCESS);
        }
      }
      EXPECT_EQ(status, ZU_Status_SUCCESS);
    }
    // The same case once more through the plain functions, with a state of its own, so that a
    // difference between them and the encryptor shows up here.
    hmac_state state{};
    ASSERT_EQ(hmac_Set_Key(c.key.data(), static_cast<uint32_t>(c.key.size()), c.type, &state), 0);
    // 64 bytes hold the largest digest. hmac_Compute gets the expected length as its output size
    // and so writes a shortened MAC where the case has one.
    Bytes direct(64);
    ASSERT_EQ(hmac_Compute(c.data.data(), static_cast<uint32_t>(c.data.size()), direct.data(),
                           static_cast<uint32_t>(expected.size()), &state),
              0);
    direct.resize(expected.size());
    EXPECT_EQ(direct, expected);
    // hmac_Verify returns 0 when the computation worked and gives the comparison separately in
    // matches, so both have to be checked.
    uint32_t matches = 0;
    ASSERT_EQ(hmac_Verify(c.data.data(), static_cast<uint32_t>(c.data.size()), expected.data(),
                          static_cast<uint32_t>(expected.size()), &state, &matches),
              0);
    EXPECT_EQ(matches, 1u);
  }
}

TEST(HmacKeys, AKeyLongerThanTheBlockIsHashedFirstAndOneOfExactlyTheBlockIsNot) {
  // The type numbers run without gaps from SHA-1 to SHA-512, which lets them index kBlockOf and
  // kDigestOf directly.
  for (uint32_t type = SHA_TYPE_SHA1; type <= SHA_TYPE_SHA512; ++type) {
    SCOPED_TRACE(type);
    const uint32_t block = kBlockOf[type];
    // The longest key that is used as it stands. Hashing it would put digest bytes into the pads
    // and break the comparison below.
    const Bytes exact = counting(1, block);
    hmac_state state{};
    ASSERT_EQ(hmac_Set_Key(exact.data(), block, type, &state), 0);
    for (uint32_t i = 0; i < block; ++i) {
      // The pads are kept in the state with the key already mixed in. The first key byte is 1, so
      // the inner pad begins with 0x37 and the outer pad with 0x5D.
      ASSERT_EQ(state.inner_pad[i], exact[i] ^ 0x36) << i;
      ASSERT_EQ(state.outer_pad[i], exact[i] ^ 0x5C) << i;
    }
    // One byte over the block, 65 for SHA-256, is the shortest key that gets hashed.
    const Bytes longer = counting(1, block + 1);
    ASSERT_EQ(hmac_Set_Key(longer.data(), block + 1, type, &state), 0);
    Bytes hashed(64);
    ASSERT_EQ(sha_Digest(longer.data(), block + 1, type, hashed.data()), 0);
    for (uint32_t i = 0; i < block; ++i) {
      // The hashed key is shorter than the block and is filled up with zeros. For SHA-256 the
      // inner pad holds 32 digest bytes XOR 0x36, then 32 bytes that are plain 0x36.
      const uint8_t key_byte = i < kDigestOf[type] ? hashed[i] : 0;
      ASSERT_EQ(state.inner_pad[i], key_byte ^ 0x36) << i;
    }
  }
}

TEST(HmacKeys, RefusedKeysAndTypesChangeNothing) {
  hmac_state state{};
  const Bytes key = counting(3, 20);
  ASSERT_EQ(hmac_Set_Key(key.data(), 20, SHA_TYPE_SHA256, &state), 0);
  // A copy of the keyed state. The memcmp after the three refused calls shows that arguments are
  // checked before any part of the state is written.
  const hmac_state before = state;
  EXPECT_EQ(hmac_Set_Key(nullptr, 20, SHA_TYPE_SHA256, &state), HMAC_BAD_ARGUMENT);
  EXPECT_EQ(hmac_Set_Key(key.data(), 0, SHA_TYPE_SHA256, &state), HMAC_BAD_ARGUMENT);
  EXPECT_EQ(hmac_Set_Key(key.data(), 20, 4, &state), HMAC_BAD_TYPE);
  EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);

  // The HMAC table needs its init parameter: a null one and an unknown type fail the creation with
  // different statuses. Type 4 is the first number after SHA_TYPE_SHA512.
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Encryptor_Create(&hmac_encryptor_algorithm, nullptr, nullptr, 0, 0, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  uint32_t type = 4;
  EXPECT_EQ(ZU_Encryptor_Create(&hmac_encryptor_algorithm, nullptr, &type, 4, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  OwnedEncryptor hmac(&hmac_encryptor_algorithm, SHA_TYPE_SHA1);
  // The error code of hmac_Set_Key comes back through the encryptor as a status, with only the
  // type changed.
  EXPECT_EQ(ZU_Encryptor_Set_Key(hmac, nullptr, 4, nullptr, 0),
            static_cast<ZU_Status>(HMAC_BAD_ARGUMENT));
}

// Without a key the encryptor signs with its default key, the same for every
// HMAC encryptor of the process.
TEST(HmacKeys, DefaultKeyIsSharedByEveryEncryptor) {
  OwnedEncryptor first(&hmac_encryptor_algorithm, SHA_TYPE_SHA256);
  OwnedEncryptor second(&hmac_encryptor_algorithm, SHA_TYPE_SHA256);
  const Bytes data = text_bytes("message");
  const Bytes mac = run_steps(first, OPERATION_SIGN, data, {});
  ASSERT_EQ(mac.size(), 32u);
  // The second encryptor has not been given a key and has signed nothing, so it can accept this
  // MAC only if both started with equal keys.
  EXPECT_EQ(verify(second, data, mac), ZU_Status_SUCCESS);
  // Setting a key replaces the default for this encryptor, and the MAC made under the default key
  // no longer matches.
  ASSERT_EQ(set_key(second, text_bytes("other")), ZU_Status_SUCCESS);
  EXPECT_EQ(verify(second, data, mac), ZU_Status_VERIFY_FAILED);
}

TEST(HmacMacs, ShortMacsCompareTheirLeadingBytesWhileEmptyAndOverLongOnesNeverMatch) {
  OwnedEncryptor hmac(&hmac_encryptor_algorithm, SHA_TYPE_SHA256);
  const MacCase &c = mac_cases()[7];  // RFC 4231 case 1, SHA-256
  ASSERT_EQ(set_key(hmac, c.key), ZU_Status_SUCCESS);
  const Bytes full = hex(c.mac);
  // Half of the 32-byte MAC is accepted: as many bytes are compared as the caller passes, so the
  // caller's length decides how strong the check is.
  EXPECT_EQ(verify(hmac, c.data, Bytes(full.begin(), full.begin() + 16)), ZU_Status_SUCCESS);
  Bytes altered(full.begin(), full.begin() + 16);
  // XOR with a value other than 0 changes every one of the 16 bytes.
  for (auto &b : altered) b ^= 0xA5;
  EXPECT_EQ(verify(hmac, c.data, altered), ZU_Status_VERIFY_FAILED);
  // Comparing zero bytes finds no difference, so an empty MAC would match any message if its
  // length were not refused separately.
  EXPECT_EQ(verify(hmac, c.data, {}), ZU_Status_VERIFY_FAILED);
  // A MAC longer than the digest: its bytes past the digest would otherwise
  // be compared with whatever follows the computed MAC.
  Bytes longer = full;
  // The first 32 bytes are still right, so only the length of 33 can make this fail.
  longer.push_back(0);
  EXPECT_EQ(verify(hmac, c.data, longer), ZU_Status_VERIFY_FAILED);
  // Every single-byte difference is seen.
  for (size_t i = 0; i < full.size(); ++i) {
    // Each round starts from the correct MAC and flips the lowest bit of one byte. A comparison
    // that skipped any position would accept one of these 32 values.
    Bytes wrong = full;
    wrong[i] ^= 0x01;
    EXPECT_EQ(verify(hmac, c.data, wrong), ZU_Status_VERIFY_FAILED) << i;
  }

  // Reaches the state inside the encryptor's own context, so the comparison functions can be
  // called on what the verify calls above left there.
  hmac_state &state = hmac.context<hmac_context>().hmac;
  // The last verify failed because of the MAC it was given, but the one it computed over the data
  // was right and stays in the state.
  EXPECT_EQ(hmac_Compare_Mac(full.data(), 32, &state), 1u) << "the last verify left the MAC";
  EXPECT_EQ(hmac_Compare_Mac(full.data(), 0, &state), 0u);
  EXPECT_EQ(hmac_Compare_Mac(longer.data(), 33, &state), 0u);
  EXPECT_EQ(hmac_Compare_Mac(nullptr, 16, &state), 0u);
  uint8_t out[40];
  // The result is the number of bytes copied, which is the smaller of the room and the digest: 32
  // for 40 bytes of room, and 5 for 5.
  EXPECT_EQ(hmac_Get_Mac(out, sizeof out, &state), 32u);
  EXPECT_EQ(hmac_Get_Mac(out, 5, &state), 5u);
}

TEST(HmacMacs, VerifyInStepsRefusesEmptyWrongAndOverLongMacs) {
  OwnedEncryptor hmac(&hmac_encryptor_algorithm, SHA_TYPE_SHA256);
  const MacCase &c = mac_cases()[13];  // RFC 4231 case 7: 152 bytes
  ASSERT_EQ(set_key(hmac, c.key), ZU_Status_SUCCESS);
  Bytes mac = hex(c.mac);
  // Splits the 152 bytes into 64, 64 and 24 and passes the candidate MAC in every step. The first
  // two must succeed even for a wrong MAC, as only LAST compares. A LAST that reports a mismatch
  // still closes the sequence, which is what lets the next run begin with FIRST.
  auto verify_in_steps = [&](const Bytes &candidate) {
    uint32_t produced = 0;
    auto *m = const_cast<uint8_t *>(candidate.data());
    const auto size = static_cast<uint32_t>(candidate.size());
    EXPECT_EQ(ZU_Encryptor_Execute(hmac, OPERATION_VERIFY, SEQUENCE_FIRST, c.data.data(), 64, m,
                                   size, &produced),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Encryptor_Execute(hmac, OPERATION_VERIFY, SEQUENCE_CONTINUE, c.data.data() + 64,
                                   64, m, size, &produced),
              ZU_Status_SUCCESS);
    return ZU_Encryptor_Execute(hmac, OPERATION_VERIFY, SEQUENCE_LAST, c.data.data() + 128,
                                static_cast<uint32_t>(c.data.size() - 128), m, size, &produced);
  };
  EXPECT_EQ(verify_in_steps(mac), ZU_Status_SUCCESS);
  EXPECT_EQ(verify_in_steps({}), ZU_Status_VERIFY_FAILED);
  // A separate copy is made longer, so mac still has 32 bytes for the last check.
  Bytes longer = mac;
  longer.push_back(0x00);
  EXPECT_EQ(verify_in_steps(longer), ZU_Status_VERIFY_FAILED);
  // Flips the top bit of the last byte, so the mismatch is found only if the comparison goes
  // through to the end.
  mac[31] ^= 0x80;
  EXPECT_EQ(verify_in_steps(mac), ZU_Status_VERIFY_FAILED);
}

TEST(HmacEncryptor, StepRulesAndSizeQueries) {
  for (uint32_t type = SHA_TYPE_SHA1; type <= SHA_TYPE_SHA512; ++type) {
    OwnedEncryptor hmac(&hmac_encryptor_algorithm, type);
    // Signing gives output only in the step that finishes the message, so SINGLE and LAST report
    // the digest size and FIRST reports 0. Verifying reports 0 throughout, since its answer is the
    // status.
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(hmac, OPERATION_SIGN, SEQUENCE_SINGLE, 5), kDigestOf[type]);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(hmac, OPERATION_SIGN, SEQUENCE_FIRST, 64), 0u);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(hmac, OPERATION_SIGN, SEQUENCE_LAST, 5), kDigestOf[type]);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(hmac, OPERATION_VERIFY, SEQUENCE_SINGLE, 5), 0u);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(hmac, OPERATION_VERIFY, SEQUENCE_LAST, 5), 0u);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(hmac, OPERATION_DIGEST, SEQUENCE_SINGLE, 5), 0u);
  }
  OwnedEncryptor hmac(&hmac_encryptor_algorithm, SHA_TYPE_SHA256);
  const Bytes data = counting(0, 200);
  uint8_t out[64];
  uint32_t produced = 0;
  // All calls share one encryptor and their order matters. A step that the HMAC function refuses
  // has still been recorded, so the calls below must follow the order rule even though they fail.
  auto step = [&](uint32_t operation, uint32_t sequence, const uint8_t *input, uint32_t length) {
    return ZU_Encryptor_Execute(hmac, operation, sequence, input, length, out, sizeof out,
                                &produced);
  };
  // Before LAST only whole blocks of 64 bytes are accepted. This refused FIRST still opens the
  // sequence, which lets the CONTINUE calls below reach the HMAC function and be judged on their
  // own arguments.
  EXPECT_EQ(step(OPERATION_SIGN, SEQUENCE_FIRST, data.data(), 10), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(step(OPERATION_SIGN, SEQUENCE_CONTINUE, data.data(), 63), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(step(OPERATION_SIGN, SEQUENCE_CONTINUE, nullptr, 64), static_cast<ZU_Status>(-1));
  // Null input with a length other than 0 is an error in LAST as well. The sequence is closed all
  // the same, so the FIRST that follows is in order.
  EXPECT_EQ(step(OPERATION_SIGN, SEQUENCE_LAST, nullptr, 4), static_cast<ZU_Status>(-1));
  EXPECT_EQ(step(OPERATION_SIGN, SEQUENCE_FIRST, nullptr, 64), static_cast<ZU_Status>(-1));
  // The out buffer is passed as the MAC with its full 64 bytes. That is longer than the 32-byte
  // digest, so the check fails whatever the buffer holds. It also closes the sequence for the
  // SINGLE calls below.
  EXPECT_EQ(step(OPERATION_VERIFY, SEQUENCE_LAST, data.data(), 4), ZU_Status_VERIFY_FAILED);
  EXPECT_EQ(step(OPERATION_SIGN, SEQUENCE_SINGLE, nullptr, 4),
            static_cast<ZU_Status>(HMAC_BAD_ARGUMENT));
  // The output pointer is valid but has room for 0 bytes, and signing refuses that instead of
  // returning success with an empty MAC.
  EXPECT_EQ(ZU_Encryptor_Execute(hmac, OPERATION_SIGN, SEQUENCE_SINGLE, data.data(), 4, out, 0,
                                 &produced),
            static_cast<ZU_Status>(HMAC_BAD_ARGUMENT));

  // A message whose length is a multiple of the block, in steps and in one.
  const Bytes message(data.begin(), data.begin() + 128);
  const Bytes one_step = run_steps(hmac, OPERATION_SIGN, message, {});
  // The cut at 128 leaves an empty LAST step, while the single cut at 64 gives LAST a full block.
  // Both have to finish with the same MAC as the one-step run.
  EXPECT_EQ(run_steps(hmac, OPERATION_SIGN, message, {64, 128}), one_step);
  EXPECT_EQ(run_steps(hmac, OPERATION_SIGN, message, {64}), one_step);
}

// A failed computation is reported by the entries, never answered as a
// mismatch with success.
TEST(HmacEntries, FailuresAreReported) {
  hmac_state state{};
  const Bytes key = counting(1, 16), data = counting(0, 64);
  ASSERT_EQ(hmac_Set_Key(key.data(), 16, SHA_TYPE_SHA256, &state), 0);
  uint8_t mac[32] = {};
  // Starts at 7, so the 0 checked below proves that hmac_Verify clears the answer when the
  // computation fails.
  uint32_t matches = 7;
  // 0x20000000 bytes are 2^32 bits, one more than a 32-bit count can hold. The buffer has only 64
  // bytes, so the test depends on the length being refused before any input is read.
  EXPECT_EQ(hmac_Verify(data.data(), 0x20000000, mac, 16, &state, &matches), SHA_LENGTH_LIMIT);
  EXPECT_EQ(matches, 0u);
  EXPECT_EQ(hmac_Verify(data.data(), 4, nullptr, 16, &state, &matches), HMAC_BAD_ARGUMENT);
  // Here an empty MAC is a bad argument with an error code, whereas the encryptor reports it as
  // ZU_Status_VERIFY_FAILED.
  EXPECT_EQ(hmac_Verify(data.data(), 4, mac, 0, &state, &matches), HMAC_BAD_ARGUMENT);
  EXPECT_EQ(hmac_Verify(data.data(), 4, mac, 16, &state, nullptr), HMAC_BAD_ARGUMENT);
  EXPECT_EQ(hmac_Verify(nullptr, 4, mac, 16, &state, &matches), HMAC_BAD_ARGUMENT);
  EXPECT_EQ(hmac_Compute(data.data(), 0x20000000, mac, 32, &state), SHA_LENGTH_LIMIT);
  EXPECT_EQ(hmac_Compute(data.data(), 4, nullptr, 32, &state), HMAC_BAD_ARGUMENT);
  EXPECT_EQ(hmac_Compute(data.data(), 4, mac, 0, &state), HMAC_BAD_ARGUMENT);
  // START and FINISH together ask for a whole message in one call; the null input is reported with
  // the SHA code, not the HMAC one.
  EXPECT_EQ(hmac_Process(nullptr, 4, HMAC_START | HMAC_FINISH, &state), SHA_NULL_ARGUMENT);
  // HMAC_ADD_BLOCK takes whole blocks only, and 10 is not a multiple of 64.
  EXPECT_EQ(hmac_Process(data.data(), 10, HMAC_START | HMAC_ADD_BLOCK, &state), HMAC_BAD_ARGUMENT);
  // A zeroed state has never been through hmac_Set_Key, and HMAC_START refuses it instead of
  // computing a MAC with empty pads.
  hmac_state unkeyed{};
  EXPECT_EQ(hmac_Process(data.data(), 4, HMAC_START, &unkeyed), HMAC_BAD_ARGUMENT);

  // The byte count saturates, so a finish after 4 GiB of blocks fails.
  ASSERT_EQ(hmac_Process(data.data(), 64, HMAC_START | HMAC_ADD_BLOCK, &state), 0);
  // Sets the count 64 short of 2^32, which saves hashing 4 GiB. The next block would wrap it to 0;
  // it stops at 0xFFFFFFFF instead.
  state.bytes_hashed = 0xFFFFFFC0u;
  ASSERT_EQ(hmac_Process(data.data(), 64, HMAC_ADD_BLOCK, &state), 0);
  EXPECT_EQ(state.bytes_hashed, 0xFFFFFFFFu);
  // No data is added here, so the error comes from the saturated count alone. A wrapped count
  // would have passed for a short message and given a wrong MAC with success.
  EXPECT_EQ(hmac_Process(data.data(), 0, HMAC_FINISH, &state), SHA_LENGTH_LIMIT);
}

}  // namespace
