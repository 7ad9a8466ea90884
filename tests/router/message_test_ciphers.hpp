// Algorithm tables for the message tests: a padding cipher whose ciphertext
// is longer than the clear data, a keyed checksum signer, and tables that
// misbehave in the ways a message must survive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qor/zu_encryptor.h"
#include "qor/zu_message.h"

namespace message_test {

// Context of every test table.
struct CipherContext {
  // XORed into every data byte by the padding cipher, and mixed in ahead of the input by the
  // checksum.
  uint8_t key;
  // Checked only on real calls, after the call counter has gone up. A size query succeeds
  // regardless, and oversized_sign doesn't look at it.
  ZU_Status fail_with;        // non-zero: every operation returns it
  // The four counters count real calls, including ones that then fail. Size queries return before
  // the count.
  uint32_t encrypt_calls;
  uint32_t decrypt_calls;
  uint32_t sign_calls;
  uint32_t verify_calls;
  // Only the reported length grows, not the bytes written: 5 clear bytes with an extra of 3 write
  // 8 bytes and report 11.
  uint32_t claimed_extra;     // added to every reported output length
  uint32_t decrypt_claim;     // non-zero: the clear length a decryption reports
};

inline CipherContext *cipher(ZU_Encryptor_Type e) {
  return static_cast<CipherContext *>(e->context);
}

// The one-byte key is copied out of `parameter`, so the caller's byte need not outlive the call.
// Clearing the context also resets faults and counters, so a test sets its faults after the
// encryptor is created.
inline ZU_Status cipher_init(ZU_Encryptor_Type e, void *parameter) {
  CipherContext *c = cipher(e);
  std::memset(c, 0, sizeof *c);
  c->key = parameter != nullptr ? *static_cast<const uint8_t *>(parameter) : 0x5A;
  // Must agree with the multiple of 8 that padded_size rounds to and pad_decrypt insists on.
  e->block_size = 8;
  return ZU_Status_SUCCESS;
}

// Fills every slot a table doesn't provide, so calling one gives a status instead of jumping
// through a null pointer. The output length is left untouched.
inline ZU_Status unsupported(ZU_Encryptor_Type, const uint8_t *, uint32_t, uint8_t *, uint32_t,
                             uint32_t *) {
  return ZU_Status_NOT_SUPPORTED;
}

// XOR with the key, then 1..8 padding bytes whose value is the padding length:
// the ciphertext is the next multiple of 8 above the clear size.
inline uint32_t padded_size(uint32_t n) { return (n / 8 + 1) * 8; }

// Both pointers null asks for the size only. Otherwise 5 bytes become 8, the last three holding 3,
// and 8 bytes become 16, the last eight holding 8, so there is always padding to read back.
inline ZU_Status pad_encrypt(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *out,
                             uint32_t out_size, uint32_t *out_length) {
  CipherContext *c = cipher(e);
  if (in == nullptr && out == nullptr) {
    *out_length = padded_size(n);
    return ZU_Status_SUCCESS;
  }
  ++c->encrypt_calls;
  if (c->fail_with != 0) return c->fail_with;
  const uint32_t total = padded_size(n);
  // Checked before the first write, so a refused call leaves the output buffer as it was.
  if (total > out_size) return ZU_Status_TOO_BIG;
  for (uint32_t i = 0; i < n; ++i) out[i] = in[i] ^ c->key;
  // Padding is stored without the XOR, which lets pad_decrypt check it without the key.
  for (uint32_t i = n; i < total; ++i) out[i] = static_cast<uint8_t>(total - n);
  *out_length = total + c->claimed_extra;
  return ZU_Status_SUCCESS;
}

// The whole padding is validated before any output is written. Since the key plays no part in that
// check, a wrong key still succeeds and yields wrong clear bytes.
inline ZU_Status pad_decrypt(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *out,
                             uint32_t out_size, uint32_t *out_length) {
  CipherContext *c = cipher(e);
  if (in == nullptr && out == nullptr) {
    *out_length = n;  // at most as long as the ciphertext
    return ZU_Status_SUCCESS;
  }
  ++c->decrypt_calls;
  if (c->fail_with != 0) return c->fail_with;
  // Rejecting zero here also keeps in[n - 1] below from wrapping round.
  if (n == 0 || n % 8 != 0) return ZU_Status_INVALID_PARAMETER;
  const uint8_t pad = in[n - 1];
  if (pad == 0 || pad > 8) return ZU_Status_INVALID_PARAMETER;
  // n is at least 8 and pad at most 8, so the start can't go below zero. With n = 8 and pad = 3,
  // bytes 5 to 7 are compared and 5 clear bytes remain.
  for (uint32_t i = n - pad; i < n; ++i) {
    if (in[i] != pad) return ZU_Status_INVALID_PARAMETER;
  }
  const uint32_t clear = n - pad;
  // Tests the true clear length; decrypt_claim changes only what is reported afterwards.
  if (clear > out_size) return ZU_Status_TOO_BIG;
  for (uint32_t i = 0; i < clear; ++i) out[i] = in[i] ^ c->key;
  *out_length = c->decrypt_claim != 0 ? c->decrypt_claim : clear;
  return ZU_Status_SUCCESS;
}

// FNV-1a over the key and the input: a 4-byte signature.
inline uint32_t checksum(uint8_t key, const uint8_t *in, uint32_t n) {
  uint32_t hash = 2166136261u;
  // The key goes in first. Each step is reversible modulo 2^32, so two different keys never give
  // the same checksum for the same input.
  hash = (hash ^ key) * 16777619u;
  for (uint32_t i = 0; i < n; ++i) hash = (hash ^ in[i]) * 16777619u;
  return hash;
}

inline ZU_Status checksum_sign(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *out,
                               uint32_t out_size, uint32_t *out_length) {
  CipherContext *c = cipher(e);
  if (in == nullptr && out == nullptr) {
    *out_length = 4;
    return ZU_Status_SUCCESS;
  }
  ++c->sign_calls;
  if (c->fail_with != 0) return c->fail_with;
  if (out_size < 4) return ZU_Status_TOO_BIG;
  const uint32_t hash = checksum(c->key, in, n);
  // Stored in the machine's own byte order, which is how the verifiers compare it.
  std::memcpy(out, &hash, 4);
  *out_length = 4 + c->claimed_extra;
  return ZU_Status_SUCCESS;
}

inline ZU_Status checksum_verify(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n,
                                 uint8_t *mac, uint32_t mac_length, uint32_t *) {
  CipherContext *c = cipher(e);
  ++c->verify_calls;
  if (c->fail_with != 0) return c->fail_with;
  // Requiring exactly 4 bytes keeps memcmp inside `mac` and refuses shortened or overlong
  // signatures.
  if (mac_length != 4) return ZU_Status_VERIFY_FAILED;
  const uint32_t hash = checksum(c->key, in, n);
  return std::memcmp(mac, &hash, 4) == 0 ? ZU_Status_SUCCESS : ZU_Status_VERIFY_FAILED;
}

// A verifier that, like HMAC verifiers that accept shortened MACs, compares
// the bytes it is given with the leading bytes of the computed checksum; an
// empty MAC fails.
inline ZU_Status prefix_verify(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *mac,
                               uint32_t mac_length, uint32_t *) {
  CipherContext *c = cipher(e);
  ++c->verify_calls;
  if (c->fail_with != 0) return c->fail_with;
  // memcmp over zero bytes reports equality, so without this line an empty MAC would pass.
  if (mac_length == 0) return ZU_Status_VERIFY_FAILED;
  const uint32_t hash = checksum(c->key, in, n);
  // The cap keeps memcmp inside the 4-byte hash; for a longer MAC only the first four bytes count.
  return std::memcmp(mac, &hash, std::min<uint32_t>(mac_length, 4)) == 0
             ? ZU_Status_SUCCESS
             : ZU_Status_VERIFY_FAILED;
}

// Signature larger than the 16-bit size field of the stream header.
inline ZU_Status oversized_sign(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *out,
                                uint32_t out_size, uint32_t *out_length) {
  if (in == nullptr && out == nullptr) {
    *out_length = 70000;
    return ZU_Status_SUCCESS;
  }
  ++cipher(e)->sign_calls;
  // Fills just the space offered, whatever its size, while still reporting 70000. Cut to 16 bits
  // that length would read as 4464.
  std::memset(out, 0xEE, out_size);
  (void)n;
  *out_length = 70000;
  return ZU_Status_SUCCESS;
}

// Starting point for the tables below: each builder overwrites the slots it supports, and the rest
// keep answering NOT_SUPPORTED.
inline encryptor_algorithm_configuration_structure base_table() {
  encryptor_algorithm_configuration_structure table{};
  table.contextSize = sizeof(CipherContext);
  table.init = &cipher_init;
  for (auto &row : table.execute) {
    for (auto &slot : row) slot = &unsupported;
  }
  return table;
}

inline encryptor_algorithm_configuration_structure padding_cipher_table() {
  auto table = base_table();
  table.execute[OPERATION_ENCRYPT][SEQUENCE_SINGLE] = &pad_encrypt;
  table.execute[OPERATION_DECRYPT][SEQUENCE_SINGLE] = &pad_decrypt;
  return table;
}

inline encryptor_algorithm_configuration_structure encrypt_only_table() {
  auto table = base_table();
  table.execute[OPERATION_ENCRYPT][SEQUENCE_SINGLE] = &pad_encrypt;
  return table;
}

inline encryptor_algorithm_configuration_structure checksum_signer_table() {
  auto table = base_table();
  table.execute[OPERATION_SIGN][SEQUENCE_SINGLE] = &checksum_sign;
  table.execute[OPERATION_VERIFY][SEQUENCE_SINGLE] = &checksum_verify;
  return table;
}

inline encryptor_algorithm_configuration_structure prefix_signer_table() {
  auto table = base_table();
  table.execute[OPERATION_SIGN][SEQUENCE_SINGLE] = &checksum_sign;
  table.execute[OPERATION_VERIFY][SEQUENCE_SINGLE] = &prefix_verify;
  return table;
}

// checksum_verify accepts only 4-byte signatures, so what this table signs at its reported length
// doesn't verify with it.
inline encryptor_algorithm_configuration_structure oversized_signer_table() {
  auto table = base_table();
  table.execute[OPERATION_SIGN][SEQUENCE_SINGLE] = &oversized_sign;
  table.execute[OPERATION_VERIFY][SEQUENCE_SINGLE] = &checksum_verify;
  return table;
}

// These are inline variables, so all files including the header share one object per table.
inline const encryptor_algorithm_configuration_structure kPaddingCipher = padding_cipher_table();
inline const encryptor_algorithm_configuration_structure kEncryptOnly = encrypt_only_table();
inline const encryptor_algorithm_configuration_structure kChecksumSigner =
    checksum_signer_table();
inline const encryptor_algorithm_configuration_structure kPrefixSigner = prefix_signer_table();
inline const encryptor_algorithm_configuration_structure kOversizedSigner =
    oversized_signer_table();

// An encryptor deleted when it goes out of scope.
class ScopedEncryptor {
 public:
  explicit ScopedEncryptor(const encryptor_algorithm_configuration_structure &table,
                           uint8_t key = 0x5A) {
    // Starts as a non-success value, so a create call that never sets the status fails the check
    // below.
    ZU_Status status = 99;
    handle_ = ZU_Encryptor_Create(&table, nullptr, &key, 1, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
  }
  ~ScopedEncryptor() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Encryptor_Delete(handle_), ZU_Status_SUCCESS);
    }
  }
  ScopedEncryptor(const ScopedEncryptor &) = delete;
  ScopedEncryptor &operator=(const ScopedEncryptor &) = delete;
  ZU_Encryptor_Type get() const { return handle_; }
  // Live view for setting faults and reading counters. It needs a successfully created encryptor
  // and is valid only while this object lives.
  CipherContext *context() const { return cipher(handle_); }

 private:
  ZU_Encryptor_Type handle_ = nullptr;
};

// A message deleted when it goes out of scope.
class ScopedMessage {
 public:
  ScopedMessage() = default;
  explicit ScopedMessage(ZU_Message_Type handle) : handle_(handle) {}
  ~ScopedMessage() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Message_Delete(handle_), ZU_Status_SUCCESS);
    }
  }
  ScopedMessage(const ScopedMessage &) = delete;
  ScopedMessage &operator=(const ScopedMessage &) = delete;
  ZU_Message_Type get() const { return handle_; }
  // Hands ownership to the caller; the destructor then finds null and deletes nothing.
  ZU_Message_Type release() {
    ZU_Message_Type h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  ZU_Message_Type handle_ = nullptr;
};

// The caller owns the returned handle, for example by wrapping it in a ScopedMessage. Failures are
// recorded without stopping the test, so the result can be null.
inline ZU_Message_Type make_message(uint32_t size, ZU_Encryptor_Type encryptor,
                                    ZU_Encryptor_Type signer, uint32_t options) {
  ZU_Status status = 99;
  ZU_Message_Type m =
      ZU_Message_Create_Ex(nullptr, size, encryptor, signer, options, 0, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_NE(m, nullptr);
  return m;
}

// Fills the message's buffer with `data` and sets the data size.
inline void put_data(ZU_Message_Type m, const uint8_t *data, uint32_t n) {
  ZU_Status status = 99;
  auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m, &status));
  // A failed ASSERT leaves only this helper; the calling test carries on unless it checks for
  // fatal failures.
  ASSERT_NE(buffer, nullptr);
  // `n` must fit the message's buffer, as the copy runs before the library sees the size. Skipping
  // zero allows a null `data`.
  if (n != 0) std::memcpy(buffer, data, n);
  ASSERT_EQ(ZU_Message_set_Data_Size(m, n), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Message_Invalidate_Data(m), ZU_Status_SUCCESS);
}

}  // namespace message_test
