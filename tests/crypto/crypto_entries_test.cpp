// Pins the internal entries of the AES, SHA, HMAC and random-generator code:
// their C signatures (signed 32-bit results, 32-bit lengths), that the static
// archive defines each of them, and that the older edition lacks the ones it
// does not carry.
#include <gtest/gtest.h>

#include <type_traits>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/random/random_internal.hpp"
#include "crypto/sha/sha_internal.hpp"

namespace {

// The match is exact: a changed result sign, length width or const behind a pointer stops the
// build, with the entry's name as the message. The address is taken inside decltype and so never
// evaluated, which means a declaration is enough to pass and no definition is needed.
#define QOR_SIGNATURE(function, ...) \
  static_assert(std::is_same_v<decltype(&function), __VA_ARGS__>, #function)

using Bytes = const uint8_t *;
// Bytes is a plain pointer to constant bytes here, not the owning container that the differential
// tests use under the same name.
QOR_SIGNATURE(aes_Expand_Key, int32_t (*)(Bytes, uint32_t, aes_context *));
QOR_SIGNATURE(aes_Encrypt, int32_t (*)(Bytes, uint32_t, aes_context *, uint32_t, Bytes, uint8_t *));
QOR_SIGNATURE(aes_Decrypt, int32_t (*)(Bytes, uint32_t, aes_context *, uint32_t, Bytes, uint8_t *));
// The continue entries take one input pointer fewer than aes_Encrypt and aes_Decrypt, with the
// output directly after the second 32-bit number.
QOR_SIGNATURE(aes_Encrypt_Continue, int32_t (*)(Bytes, uint32_t, aes_context *, uint32_t, uint8_t *));
QOR_SIGNATURE(aes_Decrypt_Continue, int32_t (*)(Bytes, uint32_t, aes_context *, uint32_t, uint8_t *));
// The block entries take the context as const and have no length parameter.
QOR_SIGNATURE(aes_Encrypt_Block, int32_t (*)(Bytes, const aes_context *, uint8_t *));
QOR_SIGNATURE(aes_Decrypt_Block, int32_t (*)(Bytes, const aes_context *, uint8_t *));
// This type is the same as that of the continue entries, so these assertions would not notice if
// the two pairs were swapped.
QOR_SIGNATURE(aes_Encrypt_Modes, int32_t (*)(Bytes, uint32_t, aes_context *, uint32_t, uint8_t *));
QOR_SIGNATURE(aes_Decrypt_Modes, int32_t (*)(Bytes, uint32_t, aes_context *, uint32_t, uint8_t *));
// The state goes in and out through untyped pointers, so the compiler can't check that a caller
// passes the state that fits the digest.
QOR_SIGNATURE(sha_Process_Block, int32_t (*)(Bytes, const void *, uint32_t, void *));
QOR_SIGNATURE(sha_Finish, int32_t (*)(Bytes, uint32_t, const void *, uint32_t, uint32_t, uint8_t *));
QOR_SIGNATURE(sha_Digest, int32_t (*)(Bytes, uint32_t, uint32_t, uint8_t *));
QOR_SIGNATURE(hmac_Set_Key, int32_t (*)(Bytes, uint32_t, uint32_t, hmac_state *));
QOR_SIGNATURE(hmac_Process, int32_t (*)(Bytes, uint32_t, uint32_t, hmac_state *));
// This entry and hmac_Compare_Mac return an unsigned number, unlike the other HMAC entries, and
// both only read the state.
QOR_SIGNATURE(hmac_Get_Mac, uint32_t (*)(uint8_t *, uint32_t, const hmac_state *));
QOR_SIGNATURE(hmac_Compare_Mac, uint32_t (*)(Bytes, uint32_t, const hmac_state *));
QOR_SIGNATURE(hmac_Compute, int32_t (*)(Bytes, uint32_t, uint8_t *, uint32_t, hmac_state *));
// The last pointer is an output separate from the signed return value, which hmac_Compute does not
// have.
QOR_SIGNATURE(hmac_Verify,
              int32_t (*)(Bytes, uint32_t, Bytes, uint32_t, hmac_state *, uint32_t *));
#if !QOR_OLDER_EDITION
// The word entries mirror aes_Encrypt and aes_Decrypt, but input, output and the pointer between
// them are to 32-bit words.
QOR_SIGNATURE(aes_Encrypt_Words, int32_t (*)(const uint32_t *, uint32_t, aes_context *, uint32_t,
                                             const uint32_t *, uint32_t *));
QOR_SIGNATURE(aes_Decrypt_Words, int32_t (*)(const uint32_t *, uint32_t, aes_context *, uint32_t,
                                             const uint32_t *, uint32_t *));
// The once entries take a constant key record ahead of the context, where aes_Encrypt takes the
// context alone.
QOR_SIGNATURE(aes_Encrypt_Once, int32_t (*)(Bytes, uint32_t, const aes_key_record *, aes_context *,
                                            uint32_t, Bytes, uint8_t *));
QOR_SIGNATURE(aes_Decrypt_Once, int32_t (*)(Bytes, uint32_t, const aes_key_record *, aes_context *,
                                            uint32_t, Bytes, uint8_t *));
QOR_SIGNATURE(sha_Digest_Size, uint32_t (*)(uint32_t));
QOR_SIGNATURE(sha_Digest_Verify, int32_t (*)(Bytes, uint32_t, uint32_t, Bytes, uint32_t *));
QOR_SIGNATURE(sha_Digest_Words,
              int32_t (*)(const uint32_t *, uint32_t, uint32_t, uint32_t *));
QOR_SIGNATURE(sha_Verify_Words,
              int32_t (*)(const uint32_t *, uint32_t, uint32_t, const uint32_t *, uint32_t *));
// The generator's entries report a ZU_Status instead of a signed 32-bit number, except for
// random_reseed, which returns nothing, and entropy_gatherer.
QOR_SIGNATURE(random_initialize,
              ZU_Status (*)(uint32_t, uint32_t, const thread_spec *, const uint8_t *));
QOR_SIGNATURE(random_add_source, ZU_Status (*)(entropy_source *));
QOR_SIGNATURE(random_generate, ZU_Status (*)(uint8_t *, uint32_t, uint8_t *));
QOR_SIGNATURE(random_shutdown, ZU_Status (*)());
QOR_SIGNATURE(random_reseed, void (*)());
QOR_SIGNATURE(entropy_gatherer, unsigned (*)(void *));
#endif
#undef QOR_SIGNATURE

// The signature checks above pass on declarations alone; this table needs the definitions. An
// entry that is gone therefore shows up as a failed link of the test program, not as a failed
// expectation. A new internal entry needs a line both here and among the signatures.
TEST(CryptoEntries, TheStaticArchiveDefinesEveryEntryAndTable) {
  // Taking the addresses makes the link resolve each one.
  const void *const entries[] = {
      reinterpret_cast<const void *>(&aes_Expand_Key),
      reinterpret_cast<const void *>(&aes_Encrypt),
      reinterpret_cast<const void *>(&aes_Decrypt),
      reinterpret_cast<const void *>(&aes_Encrypt_Continue),
      reinterpret_cast<const void *>(&aes_Decrypt_Continue),
      reinterpret_cast<const void *>(&aes_Encrypt_Block),
      reinterpret_cast<const void *>(&aes_Decrypt_Block),
      reinterpret_cast<const void *>(&aes_Encrypt_Modes),
      reinterpret_cast<const void *>(&aes_Decrypt_Modes),
      reinterpret_cast<const void *>(&sha_Process_Block),
      reinterpret_cast<const void *>(&sha_Finish),
      reinterpret_cast<const void *>(&sha_Digest),
      reinterpret_cast<const void *>(&hmac_Set_Key),
      reinterpret_cast<const void *>(&hmac_Process),
      reinterpret_cast<const void *>(&hmac_Get_Mac),
      reinterpret_cast<const void *>(&hmac_Compare_Mac),
      reinterpret_cast<const void *>(&hmac_Compute),
      reinterpret_cast<const void *>(&hmac_Verify),
      &aes_encryptor_algorithm,
      &hash_encryptor_algorithm,
      &hmac_encryptor_algorithm,
      &qor_internal::mt19937_source,
#if !QOR_OLDER_EDITION
      reinterpret_cast<const void *>(&aes_Encrypt_Words),
      reinterpret_cast<const void *>(&aes_Decrypt_Words),
      reinterpret_cast<const void *>(&aes_Encrypt_Once),
      reinterpret_cast<const void *>(&aes_Decrypt_Once),
      reinterpret_cast<const void *>(&sha_Digest_Size),
      reinterpret_cast<const void *>(&sha_Digest_Verify),
      reinterpret_cast<const void *>(&sha_Digest_Words),
      reinterpret_cast<const void *>(&sha_Verify_Words),
      reinterpret_cast<const void *>(&random_initialize),
      reinterpret_cast<const void *>(&random_add_source),
      reinterpret_cast<const void *>(&random_generate),
      reinterpret_cast<const void *>(&random_shutdown),
      reinterpret_cast<const void *>(&random_reseed),
      reinterpret_cast<const void *>(&entropy_gatherer),
#endif
  };
  for (const void *entry : entries) EXPECT_NE(entry, nullptr);
  // Ties the size in each algorithm record to the struct it stands for. If a struct gains a field
  // and its record keeps the old number, this fails.
  EXPECT_EQ(aes_encryptor_algorithm.contextSize, sizeof(aes_context));
  EXPECT_EQ(hash_encryptor_algorithm.contextSize, sizeof(sha_hash_context));
  // The HMAC record is sized by hmac_context, not by the hmac_state that the hmac entries take.
  EXPECT_EQ(hmac_encryptor_algorithm.contextSize, sizeof(hmac_context));
}

}  // namespace

#if QOR_OLDER_EDITION
// The older edition's archive carries the code around these entries (the
// test links it) but not the entries themselves: weak references stay null.
extern "C" {
// An undefined weak symbol resolves to null where an ordinary one would stop the link. The C
// linkage matters: with C++ name mangling these would be different symbols, null whatever the
// archive holds. A weak reference also doesn't pull an object file out of a static archive, so an
// entry can only show up here if something else brings in its object.
__attribute__((weak)) int32_t aes_Encrypt_Words(const uint32_t *, uint32_t, aes_context *,
                                                uint32_t, const uint32_t *, uint32_t *);
__attribute__((weak)) int32_t aes_Decrypt_Words(const uint32_t *, uint32_t, aes_context *,
                                                uint32_t, const uint32_t *, uint32_t *);
// The signature assertions for these entries are skipped in this edition, so a change to a
// parameter list has to be carried over here by hand.
__attribute__((weak)) int32_t aes_Encrypt_Once(const uint8_t *, uint32_t, const aes_key_record *,
                                               aes_context *, uint32_t, const uint8_t *,
                                               uint8_t *);
__attribute__((weak)) int32_t aes_Decrypt_Once(const uint8_t *, uint32_t, const aes_key_record *,
                                               aes_context *, uint32_t, const uint8_t *,
                                               uint8_t *);
// Only the addresses of these functions are used. Calling one while it is null would crash.
__attribute__((weak)) uint32_t sha_Digest_Size(uint32_t);
__attribute__((weak)) int32_t sha_Digest_Verify(const uint8_t *, uint32_t, uint32_t,
                                                const uint8_t *, uint32_t *);
__attribute__((weak)) int32_t sha_Digest_Words(const uint32_t *, uint32_t, uint32_t, uint32_t *);
__attribute__((weak)) int32_t sha_Verify_Words(const uint32_t *, uint32_t, uint32_t,
                                               const uint32_t *, uint32_t *);
}

// Fails as soon as one of these entries is linked in. The weak declarations also make the
// comparison meaningful, since a compiler may assume that an ordinary function's address is never
// null and settle the result without looking.
TEST(CryptoEntries, TheOlderEditionLacksTheWordOnceAndDigestHelperEntries) {
  EXPECT_EQ(reinterpret_cast<const void *>(&aes_Encrypt_Words), nullptr);
  EXPECT_EQ(reinterpret_cast<const void *>(&aes_Decrypt_Words), nullptr);
  EXPECT_EQ(reinterpret_cast<const void *>(&aes_Encrypt_Once), nullptr);
  EXPECT_EQ(reinterpret_cast<const void *>(&aes_Decrypt_Once), nullptr);
  // The SHA helpers are tested one by one, so a failure names the entry that turned up. The
  // generator's functions are not part of this test.
  EXPECT_EQ(reinterpret_cast<const void *>(&sha_Digest_Size), nullptr);
  EXPECT_EQ(reinterpret_cast<const void *>(&sha_Digest_Verify), nullptr);
  EXPECT_EQ(reinterpret_cast<const void *>(&sha_Digest_Words), nullptr);
  EXPECT_EQ(reinterpret_cast<const void *>(&sha_Verify_Words), nullptr);
}
#endif
