// Message objects: creation, accessors and the security operations.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "core/objects/object.hpp"
#include "qor/zu_log.h"
#include "qor/zu_message.h"
#include "router/message_internal.hpp"

namespace qor_internal {
namespace {

// Process defaults, set once at start-up by the application.
std::atomic<ZU_Encryptor_Type> default_encryptor{nullptr};
// Null until ZU_Message_Set_Defaults runs, so a default marker given before that resolves to null,
// which means a message that cannot sign.
std::atomic<ZU_Encryptor_Type> default_signer{nullptr};
// Written into the header of messages made by create_message. ZU_Message_Format leaves its zeroed
// header as it is, so a formatted message starts at priority 0 whatever is set here.
std::atomic<int32_t> default_priority{0};
// Read by the two creation calls that take no options argument; the _Ex calls and
// ZU_Message_Format use their caller's options instead.
std::atomic<uint32_t> default_options{0};

// What the encryptor and signer can do, as found by size_crypto_area. These bits may be set before
// any crypto area exists.
constexpr uint32_t kCapabilityMask = kCanEncrypt | kCanDecrypt | kCanSign;
// Every bit that lay_out_crypto_area recomputes. It clears this whole set first, so a bit from an
// earlier layout cannot outlive it.
constexpr uint32_t kLayoutMask = kCapabilityMask | kHasEncryptedBuffer | kHasSignatureBuffer;

// Rounds up to the next multiple: 61 with alignment 8 gives 68 / 8 * 8 = 64, and 64 stays 64. The
// alignment must not be zero. The arithmetic is 64-bit, so sizes near the 32-bit limit do not
// wrap.
constexpr uint64_t round_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The header block sits right behind the record, on an 8-byte boundary.
constexpr size_t kHeaderOffset = round_up(sizeof(ZU_Message_Record), 8);
// Callers of ZU_Message_Format supply this block themselves and that function is given no size for
// it, so growth of the record or the header has to be caught here at compile time.
static_assert(kHeaderOffset + kHeaderSize <= ZU_MESSAGE_FORMAT_MEMORY_SIZE,
              "ZU_MESSAGE_FORMAT_MEMORY_SIZE must hold the record and its header block");
// The accessors reach the header through byte offsets, not through the structure. These asserts
// tie the two descriptions together: moving a field without changing its constant stops the build.
static_assert(sizeof(zu_message_stream_header_structure) == kHeaderSize);
static_assert(offsetof(zu_message_stream_header_structure, data_size) == kHeaderDataSize);
static_assert(offsetof(zu_message_stream_header_structure, payload_size) == kHeaderPayloadSize);
static_assert(offsetof(zu_message_stream_header_structure, source_node) == kHeaderSourceNode);
static_assert(offsetof(zu_message_stream_header_structure, signature_size) ==
              kHeaderSignatureSize);
static_assert(offsetof(zu_message_stream_header_structure, domain) == kHeaderDomain);
static_assert(offsetof(zu_message_stream_header_structure, label) == kHeaderLabel);
static_assert(offsetof(zu_message_stream_header_structure, priority) == kHeaderPriority);
static_assert(offsetof(zu_message_stream_header_structure, transmit_fraction) ==
              kHeaderTransmitFraction);
static_assert(offsetof(zu_message_stream_header_structure, transmit_seconds) ==
              kHeaderTransmitSeconds);

// Accepts the marker in both widths: 32 one-bits extended with zeros to pointer size, and a
// pointer of all one-bits. Where pointers have 32 bits the two are the same value. Null is not a
// marker; it means no encryptor or signer.
bool is_default_marker(ZU_Encryptor_Type encryptor) {
  const auto value = reinterpret_cast<uintptr_t>(encryptor);
  return value == uintptr_t{0xFFFFFFFFu} || value == ~uintptr_t{0};
}

// The acquire load pairs with the release store in ZU_Message_Set_Defaults, so a thread that sees
// the new handle also sees what was written to the object before it was made the default.
ZU_Encryptor_Type resolve_encryptor(ZU_Encryptor_Type given) {
  return is_default_marker(given) ? default_encryptor.load(std::memory_order_acquire) : given;
}
// Same rule as resolve_encryptor, with the signer's own default; a message may therefore mix an
// explicit encryptor with the default signer.
ZU_Encryptor_Type resolve_signer(ZU_Encryptor_Type given) {
  return is_default_marker(given) ? default_signer.load(std::memory_order_acquire) : given;
}

// The remainder must be zero: address 0x1004 fails for alignment 8 (remainder 4) and passes for
// alignment 4. Null passes too, so callers test for it separately.
bool aligned_for(const void *address, size_t alignment) {
  return reinterpret_cast<uintptr_t>(address) % alignment == 0;
}

// Zeroes the head, places the buffers and records what the area offers.
void lay_out_crypto_area(ZU_Message_Record *message, void *memory, const CryptoLayout &layout) {
  // The memory must hold layout.area_bytes and be aligned for MessageCryptoArea. Just the head is
  // cleared; the buffers behind it keep their old bytes, and the zero lengths in the head say that
  // nothing valid is there yet.
  auto *area = static_cast<MessageCryptoArea *>(memory);
  std::memset(area, 0, sizeof *area);
  uint8_t *next = reinterpret_cast<uint8_t *>(area + 1);
  uint32_t bits = layout.capabilities;
  // One buffer serves both directions, so either capability is enough to place it. With sizes 112
  // and 32 the ciphertext starts right behind the head and the signature 112 bytes later; without
  // an encryptor the signature takes the first place.
  if ((layout.capabilities & (kCanEncrypt | kCanDecrypt)) != 0) {
    area->encrypted = next;
    area->encrypted_size = layout.encrypted_size;
    next += layout.encrypted_size;
    bits |= kHasEncryptedBuffer;
  }
  if ((layout.capabilities & kCanSign) != 0) {
    area->signature = next;
    area->signature_size = layout.signature_size;
    bits |= kHasSignatureBuffer;
  }
  message->crypto = area;
  // Old layout bits go out before the new ones come in, while the option and state bits outside
  // the mask are kept.
  message->options = (message->options & ~kLayoutMask) | bits;
}

// Fields every message starts with; the record memory is already zero.
void initialise_message(ZU_Message_Record *message, uint8_t *data, uint32_t size,
                        ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer, uint32_t options,
                        uint32_t memory_attribute) {
  message->memory_attribute = memory_attribute;
  // The mask keeps a caller from passing in state, capability or ownership bits; those are added
  // afterwards by the code that establishes them.
  message->options = options & kOptionMask;
  message->data = data;
  message->buffer_size = size;
  // Both start at the same size but part later: buffer_size follows ZU_Message_set_Buffer_Address,
  // while capacity stays as the upper limit that the crypto area is sized for.
  message->capacity = size;
  message->data_size = 0;
  message->encryptor = encryptor;
  message->signer = signer;
  message->crypto = nullptr;
  message->header = reinterpret_cast<uint8_t *>(message) + kHeaderOffset;
  message->receive_seconds = 0;
  message->receive_fraction = 0;
}

// Builds the message as one block: record, header, then the data buffer if the message owns it,
// then the crypto area if it is inline. The offsets are worked out first, so one allocation serves
// all of them and one release in ZU_Message_Delete returns them.
ZU_Message_Type create_message(void *buffer, uint32_t size, ZU_Encryptor_Type encryptor,
                               ZU_Encryptor_Type signer, uint32_t options,
                               uint32_t memory_attribute, ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  encryptor = resolve_encryptor(encryptor);
  signer = resolve_signer(signer);
  options &= kOptionMask;
  const CryptoLayout layout = size_crypto_area(encryptor, signer, size);

  uint64_t bytes = kHeaderOffset + kHeaderSize;
  uint64_t data_offset = 0;
  // A null buffer is a request for an owned one, also when it comes in through ZU_Message_Create
  // or ZU_Message_Create_Ex.
  const bool owns_buffer = buffer == nullptr;
  if (owns_buffer) {
    data_offset = bytes;
    bytes += size;
  }
  uint64_t crypto_offset = 0;
  // Without the inline option the area is left to ensure_crypto_area. With nothing to encrypt or
  // sign there is no area to place, even if the option is set.
  const bool inline_crypto = (options & kOptionInlineCrypto) != 0 && layout.area_bytes != 0;
  if (inline_crypto) {
    // The data may end at any byte, so the area is moved up to its own alignment: with an
    // alignment of 8, data ending at offset 301 puts the area at 304.
    crypto_offset = round_up(bytes, alignof(MessageCryptoArea));
    bytes = crypto_offset + layout.area_bytes;
  }
  // The total is kept in 64 bits so that a size close to UINT32_MAX is refused here instead of
  // wrapping to a small block. The 32-bit limit also makes the cast to block_bytes below lossless.
  if (bytes > UINT32_MAX || bytes > SIZE_MAX) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *block = static_cast<uint8_t *>(allocate_object_block(kBlockMessage, bytes));
  if (block == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *message = new (block) ZU_Message_Record{};
  uint8_t *data = owns_buffer ? block + data_offset : static_cast<uint8_t *>(buffer);
  initialise_message(message, data, size, encryptor, signer, options, memory_attribute);
  // A nonzero value marks a block that ZU_Message_Delete has to release, and it is the size handed
  // back at that point.
  message->block_bytes = static_cast<uint32_t>(bytes);
  // What the encryptor and signer offer is known now; the area itself may
  // come later, at the first operation that needs it.
  message->options |= layout.capabilities;
  // Checked by ZU_Message_set_Buffer_Address, which refuses to replace a buffer that is part of
  // the message's own block.
  if (owns_buffer) message->options |= kOwnsBuffer;
  if (inline_crypto) lay_out_crypto_area(message, block + crypto_offset, layout);
  store_field<int32_t>(message->header, kHeaderPriority,
                       default_priority.load(std::memory_order_relaxed));
  // Comes last, so the handle does not pass is_live until every field is in place.
  mark_live(message);
  return message;
}

// Gives the operations below one test for a bad handle: they go on with the returned record or
// stop on null.
ZU_Message_Record *live(ZU_Message_Type message) { return is_live(message) ? message : nullptr; }

// An operation that failed may have overwritten part of its output buffer.
void drop_ciphertext(ZU_Message_Record *message) {
  // Clears the state before anyone can use the damaged output. A signature made over that
  // ciphertext goes with it, since its input no longer exists; a signature over the clear data is
  // kept.
  message->options &= ~(kStateInStep | kStateEncrypted);
  if (message->crypto != nullptr) message->crypto->encrypted_length = 0;
  if ((message->options & kStateSignedCiphertext) != 0) {
    message->options &= ~(kStateSigned | kStateSignedCiphertext);
  }
}
void drop_signature(ZU_Message_Record *message) {
  // Both bits go together, because kStateSignedCiphertext just tells what a held signature covers.
  message->options &= ~(kStateSigned | kStateSignedCiphertext);
  if (message->crypto != nullptr) message->crypto->signature_length = 0;
}

}  // namespace

// Asks the encryptor and signer how much output they need for data_size bytes and turns the
// answers into sizes and capabilities. An answer of 0 counts as an operation that is not offered,
// and a null handle is not asked at all. It allocates nothing.
CryptoLayout size_crypto_area(ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                              uint32_t data_size) {
  CryptoLayout layout;
  uint32_t encrypted = 0;
  uint32_t decrypted = 0;
  if (encryptor != nullptr) {
    encrypted = ZU_Encryptor_Get_Data_Size(encryptor, OPERATION_ENCRYPT, SEQUENCE_SINGLE,
                                           data_size);
    // Decryption takes ciphertext as input, so it is asked about the encrypted length: 100 bytes
    // that encrypt to 112 lead to a question about 112. If encryption is not offered, the data
    // size itself is used.
    decrypted = ZU_Encryptor_Get_Data_Size(encryptor, OPERATION_DECRYPT, SEQUENCE_SINGLE,
                                           encrypted != 0 ? encrypted : data_size);
  }
  if (signer != nullptr) {
    layout.signature_size =
        ZU_Encryptor_Get_Data_Size(signer, OPERATION_SIGN, SEQUENCE_SINGLE, data_size);
  }
  // The shared buffer takes the larger of the two answers.
  layout.encrypted_size = std::max(encrypted, decrypted);
  if (encrypted != 0) layout.capabilities |= kCanEncrypt;
  if (decrypted != 0) layout.capabilities |= kCanDecrypt;
  if (layout.signature_size != 0) layout.capabilities |= kCanSign;
  // Added in 64 bits, as two 32-bit sizes can overflow their own type. With 112 and 32 the room is
  // 144 and the area is the head plus 144 bytes; with no room at all the area is 0 and even the
  // head is left out.
  const uint64_t room = uint64_t{layout.encrypted_size} + layout.signature_size;
  layout.area_bytes = room == 0 ? 0 : sizeof(MessageCryptoArea) + room;
  return layout;
}

// Makes the area at the first operation that writes to it. Calling it again costs nothing once an
// area exists, whether that area is inline, supplied by the caller or allocated here.
ZU_Status ensure_crypto_area(ZU_Message_Record *message) {
  if (message->crypto != nullptr) return ZU_Status_SUCCESS;
  // Sized from capacity, not from buffer_size: a message made for 1000 bytes may now point at 200
  // and later at 1000 again, and the area has to fit both.
  const CryptoLayout layout = size_crypto_area(message->encryptor, message->signer,
                                               message->capacity);
  if (layout.area_bytes == 0) {
    // Success here does not promise an area. The capability bits are cleared instead, which is why
    // ZU_Message_Encrypt and ZU_Message_Sign test them again after this call.
    message->options &= ~kLayoutMask;
    return ZU_Status_SUCCESS;
  }
  if (layout.area_bytes > UINT32_MAX || layout.area_bytes > SIZE_MAX) return ZU_Status_NO_MEMORY;
  void *memory = ZU_Allocate(static_cast<size_t>(layout.area_bytes));
  if (memory == nullptr) return ZU_Status_NO_MEMORY;
  lay_out_crypto_area(message, memory, layout);
  // Tells ZU_Message_Delete that this area has its own allocation. Inline and caller-supplied
  // areas leave the flag at 0 and are not freed separately.
  message->crypto_allocated = 1;
  return ZU_Status_SUCCESS;
}

ZU_Status message_set_source_node(ZU_Message_Type message, uint32_t node) {
  if (!is_live(message)) return ZU_Status_INVALID_HANDLE;
  store_field<uint32_t>(message->header, kHeaderSourceNode, node);
  return ZU_Status_SUCCESS;
}

// A bad handle gives 0, which looks the same as a stored node 0; a caller that must tell them
// apart has to check the handle first.
uint32_t message_get_source_node(ZU_Message_Type message) {
  if (!is_live(message)) return 0;
  return load_field<uint32_t>(message->header, kHeaderSourceNode);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// ---------------------------------------------------------------------------
// Creation

QOR_API ZU_Message_Type ZU_Message_Create_Ex(void *buffer, uint32_t size,
                                             ZU_Encryptor_Type encryptor,
                                             ZU_Encryptor_Type signer, uint32_t options,
                                             uint32_t /*reserved*/, uint32_t memory_attribute,
                                             ZU_Status *status) {
  // A null encryptor or signer is taken literally and gives a message without that operation; the
  // process default is used when the marker is passed.
  return create_message(buffer, size, encryptor, signer, options, memory_attribute, status);
}

QOR_API ZU_Message_Type ZU_Message_Create(void *buffer, uint32_t size, uint32_t /*reserved*/,
                                          uint32_t memory_attribute, ZU_Status *status) {
  // Passing the marker twice selects the default encryptor and, separately, the default signer, as
  // each position is resolved against its own default.
  return create_message(buffer, size, ZU_Message_DEFAULT_ENCRYPTOR, ZU_Message_DEFAULT_ENCRYPTOR,
                        default_options.load(std::memory_order_relaxed), memory_attribute,
                        status);
}

QOR_API ZU_Message_Type ZU_Message_Create_With_Buffer(uint32_t size, uint32_t /*reserved*/,
                                                      uint32_t memory_attribute,
                                                      ZU_Status *status) {
  return create_message(nullptr, size, ZU_Message_DEFAULT_ENCRYPTOR, ZU_Message_DEFAULT_ENCRYPTOR,
                        default_options.load(std::memory_order_relaxed), memory_attribute,
                        status);
}

QOR_API ZU_Message_Type ZU_Message_Create_Ex_With_Buffer(uint32_t size,
                                                         ZU_Encryptor_Type encryptor,
                                                         ZU_Encryptor_Type signer,
                                                         uint32_t options, uint32_t /*reserved*/,
                                                         uint32_t memory_attribute,
                                                         ZU_Status *status) {
  return create_message(nullptr, size, encryptor, signer, options, memory_attribute, status);
}

// Builds a message in memory supplied by the caller and allocates nothing. There is no status
// argument, so every refusal is a null return, made before any of the caller's memory is written.
QOR_API ZU_Message_Type ZU_Message_Format(void *memory, void *buffer, uint32_t size,
                                          ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                                          void *crypto_memory, uint32_t crypto_memory_size,
                                          uint32_t options) {
  if (memory == nullptr || !aligned_for(memory, alignof(ZU_Message_Record))) return nullptr;
  // A null buffer is accepted for size 0; here it does not ask for an owned buffer as it does in
  // create_message.
  if (buffer == nullptr && size != 0) return nullptr;
  encryptor = resolve_encryptor(encryptor);
  signer = resolve_signer(signer);
  const CryptoLayout layout = size_crypto_area(encryptor, signer, size);
  // The crypto memory must be large enough at this point; the message does not fall back to an
  // allocated area later.
  if (layout.area_bytes > crypto_memory_size) return nullptr;
  if (layout.area_bytes != 0 &&
      (crypto_memory == nullptr || !aligned_for(crypto_memory, alignof(MessageCryptoArea)))) {
    return nullptr;
  }
  // Constructing the record does not reach the header block behind it, and the caller's memory may
  // hold anything, so both are cleared together. block_bytes and crypto_allocated stay 0, which
  // keeps ZU_Message_Delete from releasing this memory.
  std::memset(memory, 0, kHeaderOffset + kHeaderSize);
  auto *message = new (memory) ZU_Message_Record{};
  initialise_message(message, static_cast<uint8_t *>(buffer), size, encryptor, signer, options, 0);
  message->options |= layout.capabilities;
  if (layout.area_bytes != 0) lay_out_crypto_area(message, crypto_memory, layout);
  mark_live(message);
  return message;
}

QOR_API ZU_Status ZU_Message_Delete(ZU_Message_Type message) {
  if (!is_live(message)) return ZU_Status_INVALID_HANDLE;
  // Done while the record still exists and before anything is released, so the handle stops
  // passing is_live first.
  mark_dead(message);
  if (message->crypto_allocated != 0) {
    ZU_Free(message->crypto);
    message->crypto = nullptr;
  }
  // A formatted message lives in its caller's memory, which stays the caller's.
  if (message->block_bytes != 0) {
    free_object_block(message, kBlockMessage, message->block_bytes);
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Set_Defaults(ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                                          int32_t priority, uint32_t options) {
  // Affects messages created afterwards; existing ones hold the handles they resolved at creation.
  // The four values are stored one by one, so call this before other threads start creating
  // messages.
  default_encryptor.store(encryptor, std::memory_order_release);
  default_signer.store(signer, std::memory_order_release);
  // Relaxed order is enough for these two: they are plain numbers that lead to no other memory.
  default_priority.store(priority, std::memory_order_relaxed);
  default_options.store(options, std::memory_order_relaxed);
  return ZU_Status_SUCCESS;
}

// ---------------------------------------------------------------------------
// Accessors

QOR_API uint32_t ZU_Message_get_Label(ZU_Message_Type message, ZU_Status *status) {
  // On a bad handle the getters return 0 and report it through the status, so a 0 has to be read
  // together with the status.
  ZU_Message_Record *m = live(message);
  set_status(status, m != nullptr ? ZU_Status_SUCCESS : ZU_Status_INVALID_HANDLE);
  return m != nullptr ? load_field<uint32_t>(m->header, kHeaderLabel) : 0;
}

QOR_API ZU_Status ZU_Message_set_Label(ZU_Message_Type message, uint32_t label) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  store_field<uint32_t>(m->header, kHeaderLabel, label);
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_Message_get_Domain(ZU_Message_Type message, ZU_Status *status) {
  ZU_Message_Record *m = live(message);
  set_status(status, m != nullptr ? ZU_Status_SUCCESS : ZU_Status_INVALID_HANDLE);
  // The header field has 16 bits and is widened for the caller.
  return m != nullptr ? load_field<uint16_t>(m->header, kHeaderDomain) : 0;
}

QOR_API ZU_Status ZU_Message_set_Domain(ZU_Message_Type message, uint32_t domain) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // Refused rather than cut down: 0x10005 would otherwise be stored as domain 5.
  if (domain > 0xFFFF) return ZU_Status_INVALID_PARAMETER;
  store_field<uint16_t>(m->header, kHeaderDomain, static_cast<uint16_t>(domain));
  return ZU_Status_SUCCESS;
}

QOR_API int32_t ZU_Message_get_Priority(ZU_Message_Type message, ZU_Status *status) {
  ZU_Message_Record *m = live(message);
  set_status(status, m != nullptr ? ZU_Status_SUCCESS : ZU_Status_INVALID_HANDLE);
  return m != nullptr ? load_field<int32_t>(m->header, kHeaderPriority) : 0;
}

QOR_API ZU_Status ZU_Message_set_Priority(ZU_Message_Type message, int32_t priority) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  store_field<int32_t>(m->header, kHeaderPriority, priority);
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_Message_get_Size(ZU_Message_Type message, ZU_Status *status) {
  ZU_Message_Record *m = live(message);
  set_status(status, m != nullptr ? ZU_Status_SUCCESS : ZU_Status_INVALID_HANDLE);
  // The size of the attached buffer, not of the content; ZU_Message_get_Data_Size gives the part
  // in use.
  return m != nullptr ? m->buffer_size : 0;
}

QOR_API uint32_t ZU_Message_get_Data_Size(ZU_Message_Type message, ZU_Status *status) {
  ZU_Message_Record *m = live(message);
  set_status(status, m != nullptr ? ZU_Status_SUCCESS : ZU_Status_INVALID_HANDLE);
  return m != nullptr ? m->data_size : 0;
}

QOR_API ZU_Status ZU_Message_set_Data_Size(ZU_Message_Type message, uint32_t data_size) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // Keeps data_size within the buffer, which ZU_Message_Encrypt and ZU_Message_Sign rely on when
  // they pass it as the input length. The state bits are not touched, so with kOptionOnce a new
  // size also needs ZU_Message_Invalidate_Data.
  if (data_size > m->buffer_size) return ZU_Status_TOO_BIG;
  m->data_size = data_size;
  return ZU_Status_SUCCESS;
}

QOR_API void *ZU_Message_get_Buffer_Address(ZU_Message_Type message, ZU_Status *status) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) {
    set_status(status, ZU_Status_INVALID_HANDLE);
    return nullptr;
  }
  ZU_Status result = ZU_Status_SUCCESS;
  // A message that holds ciphertext is decrypted into its data buffer before the address is handed
  // out. The address is returned even if that fails, so the status, not a null test, tells whether
  // the content is valid.
  if ((m->options & kStateEncrypted) != 0) result = ZU_Message_Decrypt(m);
  set_status(status, result);
  return m->data;
}

QOR_API ZU_Status ZU_Message_set_Buffer_Address(ZU_Message_Type message, void *buffer,
                                                uint32_t size) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // An owned buffer lies inside the message's block and cannot be exchanged.
  if ((m->options & kOwnsBuffer) != 0) return ZU_Status_NOT_ALLOWED;
  if (buffer == nullptr && size != 0) return ZU_Status_NULL_ARGUMENT;
  // The crypto area was sized for the capacity the message was made with.
  if (size > m->capacity) return ZU_Status_TOO_BIG;
  m->data = static_cast<uint8_t *>(buffer);
  m->buffer_size = size;
  // The new buffer counts as empty until ZU_Message_set_Data_Size is called, and ciphertext or a
  // signature made from the old one no longer counts as held.
  m->data_size = 0;
  m->options &= ~(kStateEncrypted | kStateSigned);
  return ZU_Status_SUCCESS;
}

QOR_API void *ZU_Message_get_Encrypted_Buffer_Address(ZU_Message_Type message, uint32_t *size,
                                                      ZU_Status *status) {
  // Encrypts without force, so kOptionEncrypt must be set or the result is null with
  // ZU_Status_DISABLED. Success guarantees that the area and its buffer exist, which makes the
  // accesses below valid. On failure *size is left unwritten.
  const ZU_Status result = ZU_Message_Encrypt(message, 0);
  set_status(status, result);
  if (result != ZU_Status_SUCCESS) return nullptr;
  if (size != nullptr) *size = message->crypto->encrypted_length;
  return message->crypto->encrypted;
}

QOR_API void *ZU_Message_get_Signature_Buffer_Address(ZU_Message_Type message, uint32_t *size,
                                                      ZU_Status *status) {
  // Works as the encrypted counterpart does, with kOptionSign as the condition. Encrypt first if
  // the signature is to cover the ciphertext.
  const ZU_Status result = ZU_Message_Sign(message, 0);
  set_status(status, result);
  if (result != ZU_Status_SUCCESS) return nullptr;
  if (size != nullptr) *size = message->crypto->signature_length;
  return message->crypto->signature;
}

QOR_API ZU_Status ZU_Message_get_Transmit_Timestamp(ZU_Message_Type message, uint64_t *seconds,
                                                    uint32_t *fraction) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // Either output may be null when the caller wants just the other one.
  if (seconds != nullptr) *seconds = load_field<uint64_t>(m->header, kHeaderTransmitSeconds);
  if (fraction != nullptr) *fraction = load_field<uint32_t>(m->header, kHeaderTransmitFraction);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_set_Transmit_Timestamp(ZU_Message_Type message,
                                                    uint32_t seconds_low, uint32_t seconds_high,
                                                    uint32_t fraction) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // The halves are joined as high * 2^32 + low: high 1 and low 5 give 4294967301. Widening before
  // the shift matters, as shifting a 32-bit value by 32 is undefined.
  store_field<uint64_t>(m->header, kHeaderTransmitSeconds,
                        (uint64_t{seconds_high} << 32) | seconds_low);
  store_field<uint32_t>(m->header, kHeaderTransmitFraction, fraction);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_get_Receive_Timestamp(ZU_Message_Type message, uint64_t *seconds,
                                                   uint32_t *fraction) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // Receive times are kept in the record, unlike the transmit times, which are part of the header
  // block.
  if (seconds != nullptr) *seconds = m->receive_seconds;
  if (fraction != nullptr) *fraction = m->receive_fraction;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_set_Receive_Timestamp(ZU_Message_Type message, uint32_t seconds_low,
                                                   uint32_t seconds_high, uint32_t fraction) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  m->receive_seconds = (uint64_t{seconds_high} << 32) | seconds_low;
  m->receive_fraction = fraction;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Set_Options(ZU_Message_Type message, uint32_t options) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  constexpr uint32_t kReplaced = kOptionEncrypt | kOptionSign | kOptionOnce;
  // Three options can be changed after creation; other bits in the argument are ignored, so the
  // inline choice stays as it was made. The state under kStateMask is cleared as well, so results
  // made under the old options are not reused.
  m->options = (m->options & ~(kReplaced | kStateMask)) | (options & kReplaced);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Invalidate_Data(ZU_Message_Type message) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // Call this after changing the data in place. Nothing here notices such writes, and with
  // kOptionOnce the next encrypt or sign would return the earlier result.
  m->options &= ~(kStateEncrypted | kStateSigned);
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_Message_Get_Data_Format(ZU_Message_Type message) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return 0;
  // Keeps the low two bits of the byte, so the result is 0 to 3: a byte of 0x12 gives 2. A bad
  // handle also gives 0.
  return m->header[kHeaderPayloadFormat] & 3u;
}

// ---------------------------------------------------------------------------
// Security operations

QOR_API ZU_Status ZU_Message_Encrypt(ZU_Message_Type message, uint32_t force) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  // Tested before the option, so a message without the capability reports NOT_SUPPORTED even when
  // encryption is switched off. A nonzero force overrides the option but not this test.
  if ((m->options & kCanEncrypt) == 0) return ZU_Status_NOT_SUPPORTED;
  if ((m->options & kOptionEncrypt) == 0 && force == 0) return ZU_Status_DISABLED;
  // With kOptionOnce, ciphertext already held is reused without running the encryptor again.
  if ((m->options & kOptionOnce) != 0 && (m->options & kStateEncrypted) != 0 &&
      encrypted_buffer(m) != nullptr) {
    return ZU_Status_SUCCESS;
  }
  const ZU_Status area = ensure_crypto_area(m);
  if (area != ZU_Status_SUCCESS) return area;
  if ((m->options & kCanEncrypt) == 0 || encrypted_buffer(m) == nullptr) {
    return ZU_Status_NOT_SUPPORTED;
  }
  MessageCryptoArea *crypto = m->crypto;
  uint32_t length = 0;
  ZU_Status result =
      ZU_Encryptor_Execute(m->encryptor, OPERATION_ENCRYPT, SEQUENCE_SINGLE, m->data,
                           m->data_size, crypto->encrypted, crypto->encrypted_size, &length);
  // A table that claims more output than the buffer holds cannot be trusted.
  if (result == ZU_Status_SUCCESS && length > crypto->encrypted_size) result = ZU_Status_TOO_BIG;
  if (result != ZU_Status_SUCCESS) {
    drop_ciphertext(m);
    return result;
  }
  // A signature over the previous ciphertext does not cover this one.
  if ((m->options & kStateSignedCiphertext) != 0) drop_signature(m);
  crypto->encrypted_length = length;
  // Both sides now hold the same content, which lets ZU_Message_Decrypt skip its work under
  // kOptionOnce.
  m->options |= kStateInStep | kStateEncrypted;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Decrypt(ZU_Message_Type message) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  if ((m->options & kCanDecrypt) == 0) return ZU_Status_NOT_SUPPORTED;
  // This status also stands for a message that holds no ciphertext. No area is created here, since
  // a new one would have nothing to decrypt.
  if ((m->options & kStateEncrypted) == 0 || encrypted_buffer(m) == nullptr) {
    return ZU_Status_NOT_SIGNED;
  }
  if ((m->options & kOptionOnce) != 0 && (m->options & kStateInStep) != 0) {
    return ZU_Status_SUCCESS;
  }
  MessageCryptoArea *crypto = m->crypto;
  uint32_t produced = 0;
  ZU_Status result =
      ZU_Encryptor_Execute(m->encryptor, OPERATION_DECRYPT, SEQUENCE_SINGLE, crypto->encrypted,
                           crypto->encrypted_length, m->data, m->buffer_size, &produced);
  // The data size came from the stream header, which no signature covers:
  // clear data shorter than it would pass stale bytes off as part of the
  // message, and a table that claims more than the buffer took cannot be
  // trusted.
  if (result == ZU_Status_SUCCESS && (produced > m->buffer_size || produced < m->data_size)) {
    result = ZU_Status_TOO_BIG;
  }
  if (result != ZU_Status_SUCCESS) {
    // The data buffer may hold part of a failed decryption.
    m->options &= ~kStateInStep;
    return result;
  }
  m->options |= kStateInStep | kStateEncrypted;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Message_Sign(ZU_Message_Type message, uint32_t force) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  if ((m->options & kCanSign) == 0) return ZU_Status_NOT_SUPPORTED;
  if ((m->options & kOptionSign) == 0 && force == 0) return ZU_Status_DISABLED;
  if ((m->options & kOptionOnce) != 0 && (m->options & kStateSigned) != 0 &&
      signature_buffer(m) != nullptr) {
    return ZU_Status_SUCCESS;
  }
  const ZU_Status area = ensure_crypto_area(m);
  if (area != ZU_Status_SUCCESS) return area;
  if ((m->options & kCanSign) == 0 || signature_buffer(m) == nullptr) {
    return ZU_Status_NOT_SUPPORTED;
  }
  MessageCryptoArea *crypto = m->crypto;
  // The input depends on the order of calls: after ZU_Message_Encrypt the ciphertext is signed,
  // otherwise the clear data.
  const bool over_ciphertext =
      (m->options & kStateEncrypted) != 0 && crypto->encrypted != nullptr;
  const uint8_t *input = over_ciphertext ? crypto->encrypted : m->data;
  const uint32_t input_length = over_ciphertext ? crypto->encrypted_length : m->data_size;
  uint32_t length = 0;
  ZU_Status result = ZU_Encryptor_Execute(m->signer, OPERATION_SIGN, SEQUENCE_SINGLE, input,
                                          input_length, crypto->signature,
                                          crypto->signature_size, &length);
  // The stream header carries the signature size in 16 bits.
  if (result == ZU_Status_SUCCESS && (length > crypto->signature_size || length > 0xFFFF)) {
    result = ZU_Status_TOO_BIG;
  }
  if (result != ZU_Status_SUCCESS) {
    drop_signature(m);
    return result;
  }
  crypto->signature_length = length;
  m->options |= kStateSigned;
  // Records what was signed so that ZU_Message_Verify takes the same input. After signing and then
  // encrypting, this bit is clear while kStateEncrypted is set, and the clear data is still the
  // right input.
  if (over_ciphertext) {
    m->options |= kStateSignedCiphertext;
  } else {
    m->options &= ~kStateSignedCiphertext;
  }
  return ZU_Status_SUCCESS;
}

// Checks the held signature without changing the message or its state. It does not decrypt: a
// signature over ciphertext is checked against the ciphertext, so it can be verified before
// ZU_Message_Decrypt runs.
QOR_API ZU_Status ZU_Message_Verify(ZU_Message_Type message) {
  ZU_Message_Record *m = live(message);
  if (m == nullptr) return ZU_Status_INVALID_HANDLE;
  if ((m->options & kCanSign) == 0) return ZU_Status_NOT_SUPPORTED;
  if ((m->options & kStateSigned) == 0 || signature_buffer(m) == nullptr) {
    return ZU_Status_NOT_SIGNED;
  }
  MessageCryptoArea *crypto = m->crypto;
  const bool over_ciphertext = (m->options & kStateSignedCiphertext) != 0;
  if (over_ciphertext && crypto->encrypted == nullptr) return ZU_Status_NOT_SIGNED;
  const uint8_t *input = over_ciphertext ? crypto->encrypted : m->data;
  const uint32_t input_length = over_ciphertext ? crypto->encrypted_length : m->data_size;
  // A signature shorter than the signer makes is refused before the signer
  // sees it: a verifier that compares the leading bytes of its MAC would take
  // a one-byte signature that can be guessed in 256 tries.
  const uint32_t full_length =
      ZU_Encryptor_Get_Data_Size(m->signer, OPERATION_SIGN, SEQUENCE_SINGLE, input_length);
  // If the signer makes 32 bytes, a signature of 31 is refused here and one of 32 goes on to the
  // signer. The separate zero test covers a signer that reports a length of 0.
  if (crypto->signature_length == 0 || crypto->signature_length < full_length) {
    return ZU_Status_VERIFY_FAILED;
  }
  // The MAC to check is the signature the message holds, at its own length.
  uint32_t mac_length = crypto->signature_length;
  return ZU_Encryptor_Execute(m->signer, OPERATION_VERIFY, SEQUENCE_SINGLE, input, input_length,
                              crypto->signature, crypto->signature_length, &mac_length);
}

}  // extern "C"
