// libFuzzer target: message streams read by ZU_Message_Input_Stream and
// ZU_Message_Peek_Stream into messages of every layout (clear, encrypted and
// signed through a padding cipher and a checksum signer, header only). What
// was read is decrypted, verified, written out again and read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qor/zu_encryptor.h"
#include "qor/zu_message.h"
#include "router/message_internal.hpp"

namespace {

// Per-encryptor state: contextSize in the table gives its size, init sets the key, and encrypt and
// decrypt both read it from there.
struct FuzzContext {
  uint8_t key;
};

// The block size set here must agree with the 8 used in padded and decrypt.
ZU_Status init(ZU_Encryptor_Type e, void *) {
  static_cast<FuzzContext *>(e->context)->key = 0x5A;
  e->block_size = 8;
  return ZU_Status_SUCCESS;
}

ZU_Status unsupported(ZU_Encryptor_Type, const uint8_t *, uint32_t, uint8_t *, uint32_t,
                      uint32_t *) {
  return ZU_Status_NOT_SUPPORTED;
}

// Padding is always added, from 1 to 8 bytes, so decrypt can always find a count: 5 gives 8, 8
// gives 16 and 0 gives 8.
uint32_t padded(uint32_t n) { return (n / 8 + 1) * 8; }

ZU_Status encrypt(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *out,
                  uint32_t out_size, uint32_t *out_length) {
  // Both pointers null is a size query: the length is reported and nothing is written. decrypt and
  // sign answer the same way.
  if (in == nullptr && out == nullptr) {
    *out_length = padded(n);
    return ZU_Status_SUCCESS;
  }
  const uint32_t total = padded(n);
  // Tested before the first write, so a short output buffer is left untouched.
  if (total > out_size) return ZU_Status_TOO_BIG;
  const uint8_t key = static_cast<FuzzContext *>(e->context)->key;
  for (uint32_t i = 0; i < n; ++i) out[i] = in[i] ^ key;
  // The pad bytes are not XORed; each holds the pad count in clear. With n = 5, out[5] to out[7]
  // are 3, and decrypt reads the last one to drop 3 bytes.
  std::memset(out + n, static_cast<int>(total - n), total - n);
  *out_length = total;
  return ZU_Status_SUCCESS;
}

ZU_Status decrypt(ZU_Encryptor_Type e, const uint8_t *in, uint32_t n, uint8_t *out,
                  uint32_t out_size, uint32_t *out_length) {
  // The query cannot see the padding, so it answers n, an upper bound on the clear length.
  if (in == nullptr && out == nullptr) {
    *out_length = n;
    return ZU_Status_SUCCESS;
  }
  // The input may be arbitrary bytes, so the padding is validated first. The n == 0 test must
  // lead, or in[n - 1] would read before the buffer; the limit of 8 keeps n - in[n - 1] from
  // wrapping, as n is then at least 8.
  if (n == 0 || n % 8 != 0 || in[n - 1] == 0 || in[n - 1] > 8) return ZU_Status_INVALID_PARAMETER;
  const uint32_t clear = n - in[n - 1];
  if (clear > out_size) return ZU_Status_TOO_BIG;
  const uint8_t key = static_cast<FuzzContext *>(e->context)->key;
  for (uint32_t i = 0; i < clear; ++i) out[i] = in[i] ^ key;
  *out_length = clear;
  return ZU_Status_SUCCESS;
}

// Each step multiplies the running value, so byte order matters as well as content. The arithmetic
// wraps modulo 2^32, and empty input returns the starting value.
uint32_t checksum(const uint8_t *in, uint32_t n) {
  uint32_t hash = 2166136261u;
  for (uint32_t i = 0; i < n; ++i) hash = (hash ^ in[i]) * 16777619u;
  return hash;
}

ZU_Status sign(ZU_Encryptor_Type, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t out_size,
               uint32_t *out_length) {
  if (in == nullptr && out == nullptr) {
    *out_length = 4;
    return ZU_Status_SUCCESS;
  }
  if (out_size < 4) return ZU_Status_TOO_BIG;
  const uint32_t hash = checksum(in, n);
  // The bytes are stored in host order, which suffices because verify recomputes and compares on
  // the same machine.
  std::memcpy(out, &hash, 4);
  *out_length = 4;
  return ZU_Status_SUCCESS;
}

ZU_Status verify(ZU_Encryptor_Type, const uint8_t *in, uint32_t n, uint8_t *mac,
                 uint32_t mac_length, uint32_t *) {
  const uint32_t hash = checksum(in, n);
  // The length is tested first, so memcmp never reads past a shorter signature.
  return mac_length == 4 && std::memcmp(mac, &hash, 4) == 0 ? ZU_Status_SUCCESS
                                                             : ZU_Status_VERIFY_FAILED;
}

encryptor_algorithm_configuration_structure make_table(bool cipher) {
  encryptor_algorithm_configuration_structure table{};
  table.contextSize = sizeof(FuzzContext);
  table.init = &init;
  // Every slot gets a function first, so operations and sequences not overridden below return
  // NOT_SUPPORTED instead of calling through null.
  for (auto &row : table.execute) {
    for (auto &slot : row) slot = &unsupported;
  }
  if (cipher) {
    table.execute[OPERATION_ENCRYPT][SEQUENCE_SINGLE] = &encrypt;
    table.execute[OPERATION_DECRYPT][SEQUENCE_SINGLE] = &decrypt;
  } else {
    table.execute[OPERATION_SIGN][SEQUENCE_SINGLE] = &sign;
    table.execute[OPERATION_VERIFY][SEQUENCE_SINGLE] = &verify;
  }
  return table;
}

// One cipher and one signer are shared by all messages. Each layout has two messages: the first
// takes the fuzz input, the second reads back what the first wrote.
struct Fixture {
  static constexpr int kLayouts = 5;
  encryptor_algorithm_configuration_structure cipher_table = make_table(true);
  encryptor_algorithm_configuration_structure signer_table = make_table(false);
  ZU_Encryptor_Type cipher = nullptr;
  ZU_Encryptor_Type signer = nullptr;
  ZU_Message_Type messages[kLayouts][2] = {};

  Fixture() {
    ZU_Status status = 0;
    cipher = ZU_Encryptor_Create(&cipher_table, nullptr, nullptr, 0, 0, &status);
    signer = ZU_Encryptor_Create(&signer_table, nullptr, nullptr, 0, 0, &status);
    if (cipher == nullptr || signer == nullptr) std::abort();
    struct Layout {
      uint32_t size;
      bool cipher;
      bool signer;
      uint32_t options;
    };
    // Columns are size, cipher, signer and options. The row with size 0 is the header-only layout.
    const Layout layouts[kLayouts] = {{64, false, false, 0},
                                      {64, true, true, 0},
                                      {8, true, true, ZU_Message_Option_INLINE_CRYPTO},
                                      {0, true, true, 0},
                                      {16, false, true, ZU_Message_Option_INLINE_CRYPTO}};
    for (int i = 0; i < kLayouts; ++i) {
      for (auto &m : messages[i]) {
        m = ZU_Message_Create_Ex(nullptr, layouts[i].size, layouts[i].cipher ? cipher : nullptr,
                                 layouts[i].signer ? signer : nullptr, layouts[i].options, 0, 0,
                                 &status);
        if (m == nullptr) std::abort();
      }
    }
  }
};

// Built on the first call and reused, so messages carry their state from one input to the next.
Fixture &fixture() {
  static Fixture *instance = new Fixture;  // lives for the whole run
  return *instance;
}

// Invariants that must hold after any stream operation, including one that failed: used lengths
// stay within their buffers and the signature state is consistent.
void check(ZU_Message_Type m) {
  if (m->data_size > m->buffer_size) std::abort();
  // A signature is said to cover ciphertext only while there is some.
  if ((m->options & qor_internal::kStateSignedCiphertext) != 0 &&
      (m->options & qor_internal::kStateEncrypted) == 0) {
    std::abort();
  }
  if (m->crypto != nullptr && (m->crypto->encrypted_length > m->crypto->encrypted_size ||
                               m->crypto->signature_length > m->crypto->signature_size)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Fixture &f = fixture();
  // First byte: layout and offset choice; the rest is the source.
  if (size == 0) return 0;
  // Bits 0-2 pick the layout modulo 5, bits 3-5 the offset, and bit 7 the optional last argument
  // of the read. For example, 0x8B gives layout 3, offset 1 and the argument present.
  const uint8_t control = data[0];
  ++data;
  --size;
  if (size > 0xFFFFFFFFu) return 0;
  // An exact-size copy, so that a read past the end is caught.
  auto source = std::make_unique<uint8_t[]>(size);
  if (size != 0) std::memcpy(source.get(), data, size);
  const auto source_size = static_cast<uint32_t>(size);
  // Not limited to the source size, so an offset beyond a short source is also tried.
  const uint32_t offset = (control >> 3) & 7;

  uint32_t label = 0, domain = 0, data_size = 0;
  int32_t priority = 0;
  ZU_Message_Peek_Stream(source.get(), offset, source_size, &label, &domain, &data_size,
                         &priority);
  // domain starts at 0, so this also holds when the peek leaves it unset.
  if (domain > 0xFFFF) std::abort();

  ZU_Message_Type m = f.messages[(control & 7) % Fixture::kLayouts][0];
  ZU_Message_Type twin = f.messages[(control & 7) % Fixture::kLayouts][1];
  // The last argument is passed only when the source has at least 40 bytes. The status is not
  // acted on until line-by-line invariants have been checked, so failed reads are covered too.
  const ZU_Status status = ZU_Message_Input_Stream(m, source.get(), offset, 0, source_size,
                                                   (control & 0x80) != 0 && size >= 40
                                                       ? source.get()
                                                       : nullptr);
  check(m);
  // Only a whole signature verifies.
  if (ZU_Message_Verify(m) == ZU_Status_SUCCESS && m->crypto->signature_length != 4) std::abort();
  (void)ZU_Message_Decrypt(m);
  check(m);
  // Only a message that was read successfully is written out again.
  if (status != ZU_Status_SUCCESS) return 0;

  uint32_t stream_size = 0;
  // The first call has no buffer and only obtains the size; the second must then fit exactly in a
  // block of that size.
  if (ZU_Message_Output_Stream(m, nullptr, 0, 0, &stream_size, nullptr, 1, 0) != 0) std::abort();
  auto out = std::make_unique<uint8_t[]>(stream_size);
  if (ZU_Message_Output_Stream(m, out.get(), 0, stream_size, nullptr, nullptr, 1, 0) != 0) {
    std::abort();
  }
  // The twin has the same layout and encryptors, so it must accept whatever the first message
  // wrote.
  if (ZU_Message_Input_Stream(twin, out.get(), 0, 0, stream_size, nullptr) != 0) std::abort();
  check(twin);
  return 0;
}
