// The message stream: 40-byte header, payload, signature, written and read
// in the byte order of the writing host.
#include <algorithm>
#include <cstring>

#include "core/objects/object.hpp"
#include "qor/zu_message.h"
#include "router/message_internal.hpp"

namespace qor_internal {
namespace {

// Turns a message into one run of bytes (header, payload, optional signature) and back again.
// Output optionally encrypts and signs, works out the sizes, fills in the message's own header and
// then copies the three sections; input takes a copy of the header, brings it into host order,
// resets the message's states from the flags and copies the payload and signature. Payload bytes
// travel unconverted, with the payload format byte telling the reader their order. Peeking and
// formatting work on a bare header without a message. Each copy that uses a caller's offset is
// preceded by a 64-bit range check.
template <class T>
T byte_swapped(T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof value);
  std::reverse(bytes, bytes + sizeof(T));
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <class T>
void swap_field(uint8_t *header, size_t offset) {
  // Loads and stores with the same T, so the width given by the caller must be that of the field;
  // a wider T would also reverse bytes of the neighbouring field.
  store_field<T>(header, offset, byte_swapped(load_field<T>(header, offset)));
}

bool header_is_foreign(const uint8_t *header) {
  // The XOR leaves a bit set where the two formats differ, and the mask keeps the byte order
  // alone, so a difference in bit-field order does not make a header foreign.
  return ((header[kHeaderSenderFormat] ^ host_data_format()) & ZU_MESSAGE_FORMAT_BIG_ENDIAN) != 0;
}

// Brings a header written on a host of the other byte order into host order;
// the payload format byte stays as its sender wrote it.
void to_host_order(uint8_t *header) {
  // The format fields, flags and reserved field are single bytes, so they can be read before any
  // swapping and are left out of the swaps below.
  if (!header_is_foreign(header)) return;
  // A data size of 16 from a host of the other order loads here as 0x10000000 and becomes
  // 0x00000010 again.
  swap_field<uint32_t>(header, kHeaderDataSize);
  swap_field<uint32_t>(header, kHeaderPayloadSize);
  swap_field<uint32_t>(header, kHeaderSourceNode);
  swap_field<uint16_t>(header, kHeaderSignatureSize);
  swap_field<uint16_t>(header, kHeaderDomain);
  swap_field<uint32_t>(header, kHeaderLabel);
  swap_field<uint32_t>(header, kHeaderPriority);
  swap_field<uint32_t>(header, kHeaderTransmitFraction);
  swap_field<uint64_t>(header, kHeaderTransmitSeconds);
  // The header now says that it is in host order, so a second call returns early instead of
  // swapping the fields back.
  header[kHeaderSenderFormat] ^= ZU_MESSAGE_FORMAT_BIG_ENDIAN;
}

// [position, position + length) lies inside [0, limit), in 64 bits so that
// offsets near 4 GiB cannot wrap.
bool fits(uint64_t position, uint64_t length, uint64_t limit) {
  // The first test keeps limit - position from going below zero. With limit 100, position 90
  // admits a length of 10 but not 11, and position 100 admits only length 0.
  return position <= limit && length <= limit - position;
}

}  // namespace

uint8_t host_data_format() {
  // The static is initialised once, even with concurrent first callers, and later calls return the
  // stored byte.
  static const uint8_t format = [] {
    // The first byte in memory is 0x12 on a big-endian host and 0x78 on a little-endian one.
    const uint32_t order_probe = 0x12345678u;
    uint8_t first_byte = 0;
    std::memcpy(&first_byte, &order_probe, 1);
    struct BitFieldProbe {
      unsigned int lowest : 1;
      unsigned int rest : 31;
    };
    BitFieldProbe bit_probe{};
    // Setting the first declared bit gives a first byte of 0x80 where bit fields fill from the top
    // bit, and 0x01 where they fill from the bottom.
    bit_probe.lowest = 1;
    uint8_t bit_byte = 0;
    std::memcpy(&bit_byte, &bit_probe, 1);
    uint8_t result = 0;
    if (first_byte == 0x12) result |= ZU_MESSAGE_FORMAT_BIG_ENDIAN;
    if (bit_byte == 0x80) result |= ZU_MESSAGE_FORMAT_MSB_BIT_FIELDS;
    return result;
  }();
  return format;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// With secure at zero the clear data goes out with no flags, whatever states the message has. In
// force, bit 0 asks for encryption and bit 1 for a signature. buffer_size counts from the start of
// the buffer, not from offset.
QOR_API ZU_Status ZU_Message_Output_Stream(ZU_Message_Type message, void *buffer, uint32_t offset,
                                           uint32_t buffer_size, uint32_t *stream_size,
                                           uint32_t *header_size, uint32_t secure,
                                           uint32_t force) {
  if (!is_live(message)) return ZU_Status_INVALID_HANDLE;
  ZU_Message_Record *m = message;
  uint32_t flags = 0;
  if (secure != 0) {
    // Whatever the options or the caller ask for must have happened: a
    // message never goes out in clear, or unsigned, by accident.
    const bool encrypt_required = (m->options & kOptionEncrypt) != 0 || (force & 1u) != 0;
    // Encryption comes before signing so that the signature can cover the ciphertext. A failure of
    // a step that neither the options nor force require is passed over, and the flags below decide
    // what is written.
    const ZU_Status encrypted = ZU_Message_Encrypt(m, force & 1u);
    if (encrypt_required && encrypted != ZU_Status_SUCCESS) return encrypted;
    const bool sign_required = (m->options & kOptionSign) != 0 || (force & 2u) != 0;
    const ZU_Status signed_ = ZU_Message_Sign(m, force & 2u);
    if (sign_required && signed_ != ZU_Status_SUCCESS) return signed_;
    // This relies on the state bits and the stream flags having the same values; the input call
    // depends on it too when it puts header flags into the options.
    flags = m->options & kStreamFlagMask;
    // Only what the message really holds can be written.
    if (encrypted_buffer(m) == nullptr) flags &= ~uint32_t{ZU_MESSAGE_STREAM_FLAG_ENCRYPTED};
    if (signature_buffer(m) == nullptr) flags &= ~uint32_t{ZU_MESSAGE_STREAM_FLAG_SIGNED};
  }
  const bool encrypted_payload = (flags & ZU_MESSAGE_STREAM_FLAG_ENCRYPTED) != 0;
  const bool signed_payload = (flags & ZU_MESSAGE_STREAM_FLAG_SIGNED) != 0;
  const uint8_t *payload = encrypted_payload ? m->crypto->encrypted : m->data;
  const uint32_t payload_size = encrypted_payload ? m->crypto->encrypted_length : m->data_size;
  const uint32_t signature_size = signed_payload ? m->crypto->signature_length : 0;
  // The header field has 16 bits: a size of 65536 would be stored as 0.
  if (signature_size > 0xFFFF) return ZU_Status_TOO_BIG;
  // Added in 64 bits because a payload of 4294967290 bytes plus the 40-byte header would wrap to
  // 34 in 32 bits.
  const uint64_t total = uint64_t{kHeaderSize} + payload_size + signature_size;
  if (total > UINT32_MAX) return ZU_Status_TOO_BIG;
  if (stream_size != nullptr) *stream_size = static_cast<uint32_t>(total);
  if (header_size != nullptr) *header_size = kHeaderSize;
  // A null buffer makes this a size query. It comes after encryption and signing because both can
  // determine the lengths being reported.
  if (buffer == nullptr) return ZU_Status_SUCCESS;

  // Source node, domain, label, priority and transmit time are not set here; they go out as the
  // message's header already holds them.
  uint8_t *header = m->header;
  const uint8_t format = host_data_format();
  header[kHeaderSenderFormat] = format;
  header[kHeaderPayloadFormat] = format;
  header[kHeaderFlags] = static_cast<uint8_t>(flags);
  header[kHeaderReserved] = 0;
  store_field<uint32_t>(header, kHeaderDataSize, m->data_size);
  store_field<uint32_t>(header, kHeaderPayloadSize, payload_size);
  store_field<uint16_t>(header, kHeaderSignatureSize, static_cast<uint16_t>(signature_size));

  auto *out = static_cast<uint8_t *>(buffer);
  uint64_t position = offset;
  // Room is checked section by section. With a 100-byte buffer, offset 20, payload 30 and
  // signature 16, header and payload reach byte 90, then the signature is refused with the first
  // two sections already written.
  if (!fits(position, kHeaderSize, buffer_size)) return ZU_Status_PORT_ERROR;
  std::memcpy(out + position, header, kHeaderSize);
  position += kHeaderSize;
  if (!fits(position, payload_size, buffer_size)) return ZU_Status_PORT_ERROR;
  if (payload_size != 0) std::memcpy(out + position, payload, payload_size);
  position += payload_size;
  if (signature_size != 0) {
    if (!fits(position, signature_size, buffer_size)) return ZU_Status_PORT_ERROR;
    std::memcpy(out + position, m->crypto->signature, signature_size);
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Input_Stream(ZU_Message_Type message, const void *source,
                                          uint32_t offset, uint32_t /*reserved*/,
                                          uint32_t source_size, const void *header_source) {
  if (!is_live(message)) return ZU_Status_INVALID_HANDLE;
  ZU_Message_Record *m = message;
  // Tested before the pointer, so a null source of size 0 reports EMPTY and not NULL_ARGUMENT.
  if (source_size < kHeaderSize) return ZU_Status_EMPTY;
  if (source == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *in = static_cast<const uint8_t *>(source);
  uint64_t position = offset;
  uint8_t header[kHeaderSize];
  if (header_source != nullptr) {
    std::memcpy(header, header_source, kHeaderSize);
  } else {
    if (!fits(position, kHeaderSize, source_size)) return ZU_Status_TOO_BIG;
    std::memcpy(header, in + position, kHeaderSize);
  }
  // The position moves on by 40 even when the header came from header_source, so the source must
  // keep room for a header at offset in both cases.
  position += kHeaderSize;
  to_host_order(header);
  std::memcpy(m->header, header, kHeaderSize);

  uint32_t flags = header[kHeaderFlags] & kStreamFlagMask;
  // A signature can cover ciphertext only when there is ciphertext; taken
  // alone, the claim would have the signature checked over an empty or stale
  // encrypted buffer instead of the data the stream carries.
  if ((flags & ZU_MESSAGE_STREAM_FLAG_ENCRYPTED) == 0) {
    flags &= ~uint32_t{ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT};
  }
  m->options = (m->options & ~uint32_t{kStateMask}) | flags;
  // A message without a data buffer takes the header and the flags, and no payload or signature is
  // copied.
  if (m->buffer_size == 0) return ZU_Status_SUCCESS;

  // A read that stops part way leaves the message claiming only what it read.
  constexpr uint32_t kSignatureStates = kStateSigned | kStateSignedCiphertext;
  const auto refuse = [m](ZU_Status status, uint32_t unread_states) {
    m->options &= ~unread_states;
    return status;
  };

  const uint32_t data_size = load_field<uint32_t>(header, kHeaderDataSize);
  const uint32_t payload_size = load_field<uint32_t>(header, kHeaderPayloadSize);
  const uint32_t signature_size = load_field<uint16_t>(header, kHeaderSignatureSize);
  if ((flags & (ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED)) != 0) {
    // Success does not promise a buffer, as nothing is allocated when nothing needs room; the
    // buffers are therefore tested again before use.
    const ZU_Status area = ensure_crypto_area(m);
    if (area != ZU_Status_SUCCESS) return refuse(area, kStateMask);
  }

  if ((flags & ZU_MESSAGE_STREAM_FLAG_ENCRYPTED) != 0) {
    MessageCryptoArea *crypto = m->crypto;
    // Ciphertext is never taken for clear data: without an encrypted buffer
    // the message cannot hold this payload.
    if (encrypted_buffer(m) == nullptr) {
      m->data_size = 0;
      return refuse(ZU_Status_NOT_SUPPORTED, kStateMask);
    }
    // Cleared before the checks, so that a refused payload does not leave the length of an earlier
    // ciphertext behind.
    crypto->encrypted_length = 0;
    if (payload_size > crypto->encrypted_size || data_size > m->buffer_size ||
        !fits(position, payload_size, source_size)) {
      return refuse(ZU_Status_TOO_BIG, kStateMask);
    }
    std::memcpy(crypto->encrypted, in + position, payload_size);
    // The data buffer receives the ciphertext too, cut to its size: 112 bytes of ciphertext leave
    // 100 in a 100-byte data buffer. data_size below is the header's data size, not the ciphertext
    // length.
    std::memcpy(m->data, in + position, std::min(payload_size, m->buffer_size));
    crypto->encrypted_length = payload_size;
    m->data_size = data_size;
    m->options |= kStateEncrypted;
    position += payload_size;
  } else {
    // Clear payloads are measured by the data size; the payload size field is not consulted, and
    // the signature is looked for right after data_size bytes.
    if (data_size > m->buffer_size || !fits(position, data_size, source_size)) {
      return refuse(ZU_Status_TOO_BIG, kStateMask);
    }
    if (data_size != 0) std::memcpy(m->data, in + position, data_size);
    m->data_size = data_size;
    if (encrypted_buffer(m) != nullptr) m->crypto->encrypted_length = 0;
    position += data_size;
  }

  if ((flags & ZU_MESSAGE_STREAM_FLAG_SIGNED) != 0 && signature_buffer(m) != nullptr) {
    MessageCryptoArea *crypto = m->crypto;
    crypto->signature_length = 0;
    if (signature_size > crypto->signature_size || !fits(position, signature_size, source_size)) {
      // The payload has already been stored and stays usable, so only the signature states are
      // withdrawn here.
      return refuse(ZU_Status_TOO_BIG, kSignatureStates);
    }
    std::memcpy(crypto->signature, in + position, signature_size);
    crypto->signature_length = signature_size;
    m->options |= kStateSigned;
  }
  return ZU_Status_SUCCESS;
}

// Reads the header without a message and leaves the source unchanged, since the byte order is
// corrected in a local copy. Each output pointer may be null.
QOR_API void ZU_Message_Peek_Stream(const void *source, uint32_t offset, uint32_t source_size,
                                    uint32_t *label, uint32_t *domain, uint32_t *data_size,
                                    int32_t *priority) {
  // A short or missing source reads as an all-zero header, never as whatever
  // the caller's variables held before.
  uint8_t header[kHeaderSize] = {};
  if (source != nullptr && fits(offset, kHeaderSize, source_size)) {
    std::memcpy(header, static_cast<const uint8_t *>(source) + offset, kHeaderSize);
    to_host_order(header);
  }
  if (label != nullptr) *label = load_field<uint32_t>(header, kHeaderLabel);
  if (domain != nullptr) *domain = load_field<uint16_t>(header, kHeaderDomain);
  if (data_size != nullptr) *data_size = load_field<uint32_t>(header, kHeaderDataSize);
  if (priority != nullptr) *priority = load_field<int32_t>(header, kHeaderPriority);
}

// Builds a header in host order from plain values. The source node field is not written and keeps
// the bytes the caller had there.
QOR_API ZU_Status ZU_Message_Format_Stream_Header(void *header, uint32_t data_size,
                                                  uint32_t payload_size, uint32_t signature_size,
                                                  uint32_t label, uint32_t domain,
                                                  int32_t priority, uint32_t encrypted,
                                                  uint32_t foreign_payload) {
  if (header == nullptr) return ZU_Status_INVALID_HANDLE;
  // Both fields are 16 bits wide in the header.
  if (signature_size > 0xFFFF || domain > 0xFFFF) return ZU_Status_INVALID_PARAMETER;
  auto *out = static_cast<uint8_t *>(header);
  const uint8_t order = host_data_format() & ZU_MESSAGE_FORMAT_BIG_ENDIAN;
  out[kHeaderSenderFormat] = order;
  // Flipping the order bit marks the payload as written in the opposite byte order while the
  // header fields themselves stay in host order.
  out[kHeaderPayloadFormat] =
      foreign_payload != 0 ? static_cast<uint8_t>(order ^ ZU_MESSAGE_FORMAT_BIG_ENDIAN) : order;
  uint8_t flags = 0;
  if (encrypted != 0) flags |= ZU_MESSAGE_STREAM_FLAG_ENCRYPTED;
  if (signature_size != 0) flags |= ZU_MESSAGE_STREAM_FLAG_SIGNED;
  out[kHeaderFlags] = flags;
  out[kHeaderReserved] = 0;
  store_field<uint32_t>(out, kHeaderDataSize, data_size);
  store_field<uint32_t>(out, kHeaderPayloadSize, payload_size);
  store_field<uint16_t>(out, kHeaderSignatureSize, static_cast<uint16_t>(signature_size));
  store_field<uint16_t>(out, kHeaderDomain, static_cast<uint16_t>(domain));
  store_field<uint32_t>(out, kHeaderLabel, label);
  store_field<int32_t>(out, kHeaderPriority, priority);
  store_field<uint32_t>(out, kHeaderTransmitFraction, 0);
  store_field<uint64_t>(out, kHeaderTransmitSeconds, 0);
  return ZU_Status_SUCCESS;
}

}  // extern "C"
