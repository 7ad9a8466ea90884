// The five chaining modes over the AES block cipher and the direct entries
// that check their arguments. Every loop reads a block before it writes the
// matching output block, so input and output may be the same buffer.
#include <cstring>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/crypto_common.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kBlock = 16;

// The destination may be the same buffer as either source, because byte i is read before it is
// written; CBC encryption relies on this to fold the chain into its own block. A count below 16
// serves the CTR tail.
inline void xor_block(uint8_t *to, const uint8_t *a, const uint8_t *b, uint32_t bytes = kBlock) {
  for (uint32_t i = 0; i < bytes; ++i) to[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

// The CTR counter is a 128-bit big-endian number that wraps past 2^128 - 1.
inline void increment_counter(uint8_t *counter) {
  // Starts at the last byte, the least significant, and carries to the left only while a byte
  // wraps to 0: a counter ending in 00 FF becomes 01 00 after two steps. The index is signed so
  // that the loop can end when all 16 bytes wrap.
  for (int i = kBlock - 1; i >= 0; --i)
    if (++counter[i] != 0) break;
}

// Keystream modes (CFB, OFB, CTR) are their own inverse but for CFB's
// feedback, which is the ciphertext: the input when decrypting.
int32_t run_modes(const uint8_t *input, uint32_t length, aes_context &context, uint32_t mode,
                  uint8_t *output, bool decrypt) {
  // Points into the context, so whatever a loop leaves here is where a later continue call starts.
  uint8_t *chain = context.chaining_value;
  uint8_t block[kBlock];
  uint8_t keystream[kBlock];
  uint32_t done = 0;
  switch (mode) {
    case AES_MODE_ECB:
      for (; done + kBlock <= length; done += kBlock) {
        if (decrypt)
          aes_decrypt_block(context, input + done, output + done);
        else
          aes_encrypt_block(context, input + done, output + done);
      }
      break;
    case AES_MODE_CBC:
      for (; done + kBlock <= length; done += kBlock) {
        // The input block is copied first because decrypting in place overwrites it, and that
        // ciphertext must still become the chain for the next block.
        std::memcpy(block, input + done, kBlock);
        if (decrypt) {
          aes_decrypt_block(context, block, keystream);
          xor_block(output + done, keystream, chain);
          std::memcpy(chain, block, kBlock);
        } else {
          xor_block(block, block, chain);
          // The cipher writes into the chain itself, so the new ciphertext serves as both the
          // output and the next feedback.
          aes_encrypt_block(context, block, chain);
          std::memcpy(output + done, chain, kBlock);
        }
      }
      break;
    case AES_MODE_CFB:
      for (; done + kBlock <= length; done += kBlock) {
        std::memcpy(block, input + done, kBlock);
        // Both directions use the forward cipher on the chain. When encrypting, the feedback is
        // read back from the output, so the copy below must stay after the xor.
        aes_encrypt_block(context, chain, keystream);
        xor_block(output + done, block, keystream);
        std::memcpy(chain, decrypt ? block : output + done, kBlock);
      }
      break;
    case AES_MODE_OFB:
      for (; done + kBlock <= length; done += kBlock) {
        // The chain becomes its own encryption and is the keystream block. Data never enters it,
        // which is why the direction does not matter here.
        aes_encrypt_block(context, chain, chain);
        xor_block(output + done, input + done, chain);
      }
      break;
    case AES_MODE_CTR:
      while (done < length) {
        // 20 bytes give takes of 16 and 4 and advance the counter twice. The 12 unused keystream
        // bytes are dropped, so a message split over several calls matches a single call only if
        // every part but the last is a multiple of 16 bytes.
        const uint32_t take = length - done < kBlock ? length - done : kBlock;
        aes_encrypt_block(context, chain, keystream);
        xor_block(output + done, input + done, keystream, take);
        increment_counter(chain);
        done += take;
      }
      break;
    default:
      // Nothing has been written to the scratch blocks yet, so this path skips the wipes. The
      // callers have already turned away modes above 4.
      return AES_BAD_MODE;
  }
  wipe(block, sizeof block);
  wipe(keystream, sizeof keystream);
  return 0;
}

int32_t check(const void *input, const aes_context *context, uint32_t mode, const void *output) {
  // The context is tested for null before its rounds are read. Null pointers are refused even for
  // a length of 0, and they take precedence over a bad mode.
  if (input == nullptr || output == nullptr || context == nullptr || !aes_is_keyed(*context))
    return AES_NULL_ARGUMENT;
  if (mode > AES_MODE_CTR) return AES_BAD_MODE;
  return 0;
}

// Every mode but ECB starts from the initial value, which ECB ignores.
int32_t run_checked(const uint8_t *input, uint32_t length, aes_context *context, uint32_t mode,
                    const uint8_t *initial_value, bool load_iv, uint8_t *output, bool decrypt) {
  if (int32_t status = check(input, context, mode, output); status != 0) return status;
  const bool uses_iv = load_iv && mode != AES_MODE_ECB;
  if (uses_iv && initial_value == nullptr) return AES_NULL_INITIAL_VALUE;
  if (mode != AES_MODE_CTR && length % kBlock != 0)
    return decrypt ? AES_BAD_DECRYPT_LENGTH : AES_BAD_ENCRYPT_LENGTH;
  // Loaded only after every check has passed, so a refused call leaves the chaining value of a
  // running message as it was.
  if (uses_iv) std::memcpy(context->chaining_value, initial_value, kBlock);
  return run_modes(input, length, *context, mode, output, decrypt);
}

#if !QOR_OLDER_EDITION
// Word entries: each 4-word block is taken through bytes in big-endian order
// in a local buffer, then handed to the byte loops.
int32_t run_words(const uint32_t *input, uint32_t length_words, aes_context *context,
                  uint32_t mode, const uint32_t *initial_value, uint32_t *output, bool decrypt) {
  if (int32_t status = check(input, context, mode, output); status != 0) return status;
  if (mode != AES_MODE_ECB && initial_value == nullptr) return AES_NULL_INITIAL_VALUE;
  if (mode != AES_MODE_CTR && length_words % 4 != 0)
    return decrypt ? AES_BAD_DECRYPT_WORD_LENGTH : AES_BAD_ENCRYPT_WORD_LENGTH;
  if (mode != AES_MODE_ECB)
    for (int i = 0; i < 4; ++i) store_be32(context->chaining_value + 4 * i, initial_value[i]);
  // 64 words are 256 bytes, or 16 whole blocks, so only the final chunk can end in a partial
  // block. A chunk size that is not a multiple of 4 words would drop CTR keystream in mid-message.
  constexpr uint32_t kChunkWords = 64;
  uint8_t chunk[kChunkWords * 4];
  for (uint32_t done = 0; done < length_words;) {
    const uint32_t words = length_words - done < kChunkWords ? length_words - done : kChunkWords;
    // The mode has been checked above, so the status of the in-place run can be ignored.
    for (uint32_t i = 0; i < words; ++i) store_be32(chunk + 4 * i, input[done + i]);
    (void)run_modes(chunk, words * 4, *context, mode, chunk, decrypt);
    for (uint32_t i = 0; i < words; ++i) output[done + i] = load_be32(chunk + 4 * i);
    done += words;
  }
  wipe(chunk, sizeof chunk);
  return 0;
}

int32_t run_once(const uint8_t *input, uint32_t length, const aes_key_record *key,
                 aes_context *context, uint32_t mode, const uint8_t *initial_value,
                 uint8_t *output, bool decrypt) {
  if (key == nullptr) return AES_NULL_ARGUMENT;
  // The key is expanded before the other arguments are checked, so a call that then fails on its
  // mode, initial value or length has already replaced the context's key.
  if (int32_t status = aes_Expand_Key(key->key, key->key_length, context); status != 0)
    return status;
  return run_checked(input, length, context, mode, initial_value, true, output, decrypt);
}
#endif

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// The length is not checked here: outside CTR, 20 bytes have their first 16 processed, the last 4
// output bytes stay unwritten and the status is still 0.
int32_t aes_Encrypt_Modes(const uint8_t *input, uint32_t length, aes_context *context,
                          uint32_t mode, uint8_t *output) {
  if (int32_t status = check(input, context, mode, output); status != 0) return status;
  return run_modes(input, length, *context, mode, output, false);
}

int32_t aes_Decrypt_Modes(const uint8_t *input, uint32_t length, aes_context *context,
                          uint32_t mode, uint8_t *output) {
  if (int32_t status = check(input, context, mode, output); status != 0) return status;
  return run_modes(input, length, *context, mode, output, true);
}

int32_t aes_Encrypt(const uint8_t *input, uint32_t length, aes_context *context, uint32_t mode,
                    const uint8_t *initial_value, uint8_t *output) {
  return run_checked(input, length, context, mode, initial_value, true, output, false);
}

int32_t aes_Decrypt(const uint8_t *input, uint32_t length, aes_context *context, uint32_t mode,
                    const uint8_t *initial_value, uint8_t *output) {
  return run_checked(input, length, context, mode, initial_value, true, output, true);
}

// A null initial value is accepted because nothing is loaded; the length rule still holds for each
// part.
int32_t aes_Encrypt_Continue(const uint8_t *input, uint32_t length, aes_context *context,
                             uint32_t mode, uint8_t *output) {
  return run_checked(input, length, context, mode, nullptr, false, output, false);
}

int32_t aes_Decrypt_Continue(const uint8_t *input, uint32_t length, aes_context *context,
                             uint32_t mode, uint8_t *output) {
  return run_checked(input, length, context, mode, nullptr, false, output, true);
}

#if !QOR_OLDER_EDITION
int32_t aes_Encrypt_Words(const uint32_t *input, uint32_t length_words, aes_context *context,
                          uint32_t mode, const uint32_t *initial_value, uint32_t *output) {
  return run_words(input, length_words, context, mode, initial_value, output, false);
}

int32_t aes_Decrypt_Words(const uint32_t *input, uint32_t length_words, aes_context *context,
                          uint32_t mode, const uint32_t *initial_value, uint32_t *output) {
  return run_words(input, length_words, context, mode, initial_value, output, true);
}

int32_t aes_Encrypt_Once(const uint8_t *input, uint32_t length, const aes_key_record *key,
                         aes_context *context, uint32_t mode, const uint8_t *initial_value,
                         uint8_t *output) {
  return run_once(input, length, key, context, mode, initial_value, output, false);
}

int32_t aes_Decrypt_Once(const uint8_t *input, uint32_t length, const aes_key_record *key,
                         aes_context *context, uint32_t mode, const uint8_t *initial_value,
                         uint8_t *output) {
  return run_once(input, length, key, context, mode, initial_value, output, true);
}
#endif

}  // extern "C"
