// The message record, its crypto area and the stream header codec shared by
// the message calls and the stream calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qor/zu_encryptor.h"
#include "qor/zu_message.h"

namespace qor_internal {

// Option, state and capability bits of the options word.
enum : uint32_t {
  kOptionEncrypt = ZU_Message_Option_ENCRYPT,
  kOptionSign = ZU_Message_Option_SIGN,
  kOptionOnce = ZU_Message_Option_ONCE,
  kOptionInlineCrypto = ZU_Message_Option_INLINE_CRYPTO,
  kOptionMask = 15,
  kStateInStep = 16,           // clear data and ciphertext agree
  kStateEncrypted = 32,        // the message holds ciphertext
  kStateSigned = 64,           // the message holds a signature
  kStateSignedCiphertext = 128,  // the signature covers the ciphertext
  kStateMask = 0xF0,
  kCanEncrypt = 0x100,
  kCanDecrypt = 0x200,
  kCanSign = 0x400,
  kOwnsBuffer = 0x1000,
  kHasEncryptedBuffer = 0x2000,
  kHasSignatureBuffer = 0x4000,
};

// Head of the crypto area; the encrypted buffer and then the signature
// buffer follow it.
struct MessageCryptoArea {
  uint8_t *encrypted;
  uint32_t encrypted_size;
  uint32_t encrypted_length;
  uint8_t *signature;
  uint32_t signature_size;
  uint32_t signature_length;
};

}  // namespace qor_internal

struct ZU_Message_Record {
  uint32_t magic;
  uint32_t memory_attribute;
  uint32_t options;  // options, states and capabilities (qor_internal::kOption* ...)
  uint8_t *data;
  uint32_t buffer_size;
  uint32_t data_size;
  ZU_Encryptor_Type encryptor;
  ZU_Encryptor_Type signer;
  qor_internal::MessageCryptoArea *crypto;
  uint8_t *header;  // ZU_MESSAGE_STREAM_HEADER_SIZE bytes
  uint64_t receive_seconds;
  uint32_t receive_fraction;
  // Largest buffer the message may be pointed at (its size at creation).
  uint32_t capacity;
  // Bytes of the object block holding the message; 0 for caller memory.
  uint32_t block_bytes;
  // Non-zero: the crypto area was allocated on its own and is freed with the message.
  uint32_t crypto_allocated;
};

namespace qor_internal {

// Byte offsets of the stream header fields.
enum : size_t {
  kHeaderSenderFormat = 0,
  kHeaderPayloadFormat = 1,
  kHeaderFlags = 2,
  kHeaderReserved = 3,
  kHeaderDataSize = 4,
  kHeaderPayloadSize = 8,
  kHeaderSourceNode = 12,
  kHeaderSignatureSize = 16,
  kHeaderDomain = 18,
  kHeaderLabel = 20,
  kHeaderPriority = 24,
  kHeaderTransmitFraction = 28,
  kHeaderTransmitSeconds = 32,
  kHeaderSize = ZU_MESSAGE_STREAM_HEADER_SIZE,
};

constexpr uint32_t kStreamFlagMask =
    ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED |
    ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT;

// Header fields may sit at any address (queue entries pack them), so every
// access is a byte copy.
template <class T>
T load_field(const uint8_t *header, size_t offset) {
  T value;
  std::memcpy(&value, header + offset, sizeof value);
  return value;
}
template <class T>
void store_field(uint8_t *header, size_t offset, T value) {
  std::memcpy(header + offset, &value, sizeof value);
}

// Data format of this host: ZU_MESSAGE_FORMAT_BIG_ENDIAN and
// ZU_MESSAGE_FORMAT_MSB_BIT_FIELDS, probed at run time.
uint8_t host_data_format();

// Crypto area sizing for a data buffer of `data_size` bytes.
struct CryptoLayout {
  uint32_t encrypted_size = 0;
  uint32_t signature_size = 0;
  uint32_t capabilities = 0;  // kCanEncrypt, kCanDecrypt, kCanSign
  uint64_t area_bytes = 0;    // 0 when nothing needs room
};
CryptoLayout size_crypto_area(ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                              uint32_t data_size);
// Allocates and lays out the crypto area when the message has none; 0, or
// ZU_Status_NO_MEMORY. Nothing is allocated when nothing needs room.
ZU_Status ensure_crypto_area(ZU_Message_Record *message);

inline uint8_t *encrypted_buffer(const ZU_Message_Record *message) {
  return message->crypto != nullptr ? message->crypto->encrypted : nullptr;
}
inline uint8_t *signature_buffer(const ZU_Message_Record *message) {
  return message->crypto != nullptr ? message->crypto->signature : nullptr;
}

// The source node is stamped by the router that sends the message.
ZU_Status message_set_source_node(ZU_Message_Type message, uint32_t node);
uint32_t message_get_source_node(ZU_Message_Type message);

}  // namespace qor_internal
