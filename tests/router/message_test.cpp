// Message objects: creation and defaults, formatted messages, accessors, and
// encrypt, decrypt, sign and verify through encryptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "router/message_internal.hpp"
#include "tests/router/message_test_ciphers.hpp"

namespace {

using namespace message_test;
using qor_internal::kCanDecrypt;
using qor_internal::kCanEncrypt;
using qor_internal::kCanSign;
using qor_internal::kStateEncrypted;
using qor_internal::kStateInStep;
using qor_internal::kStateSigned;
using qor_internal::kStateSignedCiphertext;

// Reads the field straight from the record, since the capability and state bits tested below are
// internal and sit in the same word as the caller's options.
uint32_t options_of(ZU_Message_Type m) { return m->options; }

// Test bodies may install defaults that point at encryptors local to the body. Those locals are
// destroyed when the body returns, before TearDown runs, so the defaults have to be cleared here
// or the next test would create messages with dangling encryptor pointers.
class MessageTest : public testing::Test {
 protected:
  void TearDown() override { ZU_Message_Set_Defaults(nullptr, nullptr, 0, 0); }
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(MessageTest, CreateCallsPickTheBufferAndTheDefaults) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // The extra 0x30 lies outside the four option bits. With ENCRYPT being 1, the stored value is
  // 0x31 & 15 = 1, so the cases below expect plain ENCRYPT in the low byte.
  ASSERT_EQ(ZU_Message_Set_Defaults(cipher_e.get(), signer.get(), -7,
                                    ZU_Message_Option_ENCRYPT | 0x30),
            ZU_Status_SUCCESS);
  // One buffer serves all the cases that pass caller memory. That works because the message of one
  // case is destroyed at the end of its loop pass, before the next one is created.
  uint8_t caller[64];
  struct Case {
    const char *name;
    std::function<ZU_Message_Type(ZU_Status *)> create;
    bool owns;
    bool defaults;  // encryptor, signer and options from the defaults
  };
  // The cases differ in who supplies the buffer and where the encryptor and signer come from.
  // Those that pass options explicitly together with the default marker pass ENCRYPT, the same
  // value the masked defaults give, so a single expectation covers both ways.
  const Case cases[] = {
      {"Create over caller buffer",
       [&](ZU_Status *s) { return ZU_Message_Create(caller, sizeof caller, 0, 0, s); }, false,
       true},
      {"Create owning", [&](ZU_Status *s) { return ZU_Message_Create(nullptr, 64, 0, 3, s); },
       true, true},
      {"Create_With_Buffer",
       [&](ZU_Status *s) { return ZU_Message_Create_With_Buffer(64, 0, 0, s); }, true, true},
      {"Create_Ex default markers",
       [&](ZU_Status *s) {
         return ZU_Message_Create_Ex(caller, 64, ZU_Message_DEFAULT_ENCRYPTOR,
                                     ZU_Message_DEFAULT_ENCRYPTOR, ZU_Message_Option_ENCRYPT, 0,
                                     0, s);
       },
       false, true},
      {"Create_Ex explicit none",
       [&](ZU_Status *s) {
         // A null encryptor means none at all and must not fall back to the defaults. The options
         // 0xFF are cut to 0xFF & 15 = 15, and although the ENCRYPT and SIGN bits are then set, no
         // capability bit may appear without a table behind it.
         return ZU_Message_Create_Ex(caller, 64, nullptr, nullptr, 0xFF, 0, 0, s);
       },
       false, false},
      {"Create_Ex_With_Buffer all-ones pointer",
       [&](ZU_Status *s) {
         // A handle with all bits set has to be taken as the default marker and never be
         // dereferenced. The case therefore expects the default encryptor and signer, just like
         // the named marker.
         auto all_ones = reinterpret_cast<ZU_Encryptor_Type>(~uintptr_t{0});
         return ZU_Message_Create_Ex_With_Buffer(64, all_ones, all_ones,
                                                 ZU_Message_Option_ENCRYPT, 0, 0, s);
       },
       true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to a value no check expects, so a create call that forgets to write its status is
    // noticed.
    ZU_Status status = 99;
    ScopedMessage m(c.create(&status));
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_get_Size(m.get(), &status), 64u);
    EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 0u);
    // The default priority applies in all six cases, including the one that refuses the default
    // encryptor and signer.
    EXPECT_EQ(ZU_Message_get_Priority(m.get(), &status), -7) << "default priority";
    EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 0u);
    void *buffer = ZU_Message_get_Buffer_Address(m.get(), &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    // Ownership is checked twice: by address, since a caller buffer must be used as it is, and by
    // the internal bit, which later decides whether the buffer address may be changed.
    EXPECT_EQ(buffer == caller, !c.owns);
    EXPECT_EQ((options_of(m.get()) & qor_internal::kOwnsBuffer) != 0, c.owns);
    if (c.defaults) {
      EXPECT_EQ(m.get()->encryptor, cipher_e.get());
      EXPECT_EQ(m.get()->signer, signer.get());
      EXPECT_EQ(options_of(m.get()) & 0xFF, ZU_Message_Option_ENCRYPT) << "options & 15";
      EXPECT_NE(options_of(m.get()) & kCanEncrypt, 0u);
    } else {
      EXPECT_EQ(m.get()->encryptor, nullptr);
      EXPECT_EQ(options_of(m.get()) & 0xFF, 15u);
      EXPECT_EQ(options_of(m.get()) & (kCanEncrypt | kCanDecrypt | kCanSign), 0u);
    }
  }
}

TEST_F(MessageTest, OwnedBufferIsWritableOverItsWholeSize) {
  // 1, 7 and 100 are not multiples of 8, so an allocation that is rounded wrongly or shares space
  // with the header block shows up. 4096 covers a larger buffer.
  for (uint32_t size : {1u, 7u, 100u, 4096u}) {
    SCOPED_TRACE(size);
    ScopedMessage m(make_message(size, nullptr, nullptr, 0));
    ZU_Status status = 99;
    auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m.get(), &status));
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0xC3, size);  // ASan reports a buffer shorter than its size
    // A label that is still zero after the fill shows that writing the full buffer did not run
    // into the header fields.
    EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 0u) << "the header block is separate";
  }
}

TEST_F(MessageTest, CreateRefusesSizesThatDoNotFitOneRecord) {
  ZU_Status status = 0;
  // 0xFFFFFFF0 is 16 below the 32-bit limit, so adding a record of 16 bytes or more passes 2^32. A
  // sum kept in 32 bits would wrap to a tiny allocation, which is why the call has to fail with a
  // null handle and NO_MEMORY.
  EXPECT_EQ(ZU_Message_Create_With_Buffer(0xFFFFFFF0u, 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  status = 0;
  // The owning form of Create must refuse in the same way. At 0xFFFFFFFF a single added byte is
  // already too much.
  EXPECT_EQ(ZU_Message_Create(nullptr, 0xFFFFFFFFu, 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
}

TEST_F(MessageTest, InlineCryptoAreaIsLaidOutAtCreationAndLazyOneAtFirstUse) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // With INLINE_CRYPTO the crypto area is part of the message block and exists right after
  // creation. With options 0 the pointer stays null until the first operation that needs the area,
  // and the area is then allocated separately.
  for (uint32_t options : {ZU_Message_Option_INLINE_CRYPTO, 0u}) {
    SCOPED_TRACE(options);
    ScopedMessage m(make_message(20, cipher_e.get(), signer.get(), options));
    const bool inline_area = options != 0;
    EXPECT_EQ(m.get()->crypto != nullptr, inline_area);
    EXPECT_NE(options_of(m.get()) & kCanEncrypt, 0u);
    EXPECT_NE(options_of(m.get()) & kCanDecrypt, 0u);
    EXPECT_NE(options_of(m.get()) & kCanSign, 0u);
    const uint8_t data[20] = {1, 2, 3};
    put_data(m.get(), data, sizeof data);
    // The second argument 1 forces the encryption, because neither pass sets the ENCRYPT option.
    // With 0 the call would return DISABLED and no area would be laid out.
    ASSERT_EQ(ZU_Message_Encrypt(m.get(), 1), ZU_Status_SUCCESS);
    ASSERT_NE(m.get()->crypto, nullptr);
    // The test cipher pads to the next multiple of 8 and adds at least one byte, so a 20-byte
    // buffer needs 24 bytes and a 32-byte buffer needs 40.
    EXPECT_EQ(m.get()->crypto->encrypted_size, 24u) << "sized for the whole buffer";
    EXPECT_EQ(m.get()->crypto->signature_size, 4u);
    EXPECT_EQ(m.get()->crypto_allocated != 0, !inline_area);
    auto *block = reinterpret_cast<uint8_t *>(m.get());
    auto *area = reinterpret_cast<uint8_t *>(m.get()->crypto);
    // The area counts as inline when its address lies strictly between the start of the record and
    // the end of its block. For the lazy area the same test must be false.
    EXPECT_EQ(area > block && area < block + m.get()->block_bytes, inline_area);
  }
}

TEST_F(MessageTest, FormatPlacesTheMessageInCallerMemory) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // Both memory blocks are aligned to 16 because Format refuses misaligned memory, as the next
  // test shows. The 256 bytes for crypto are more than the cipher and signer need for a 32-byte
  // buffer.
  alignas(16) uint8_t memory[ZU_MESSAGE_FORMAT_MEMORY_SIZE];
  alignas(16) uint8_t crypto[256];
  uint8_t buffer[32];
  ZU_Message_Type m = ZU_Message_Format(memory, buffer, sizeof buffer, cipher_e.get(),
                                        signer.get(), crypto, sizeof crypto,
                                        ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN);
  // The handle is the caller's memory itself, so the message lives exactly as long as that array
  // does.
  ASSERT_EQ(static_cast<void *>(m), static_cast<void *>(memory));
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_get_Size(m, &status), 32u);
  EXPECT_EQ(ZU_Message_get_Buffer_Address(m, &status), buffer);
  EXPECT_EQ(ZU_Message_get_Priority(m, &status), 0);
  ASSERT_NE(m->crypto, nullptr);
  EXPECT_EQ(static_cast<void *>(m->crypto), static_cast<void *>(crypto));
  const uint8_t data[5] = {5, 4, 3, 2, 1};
  put_data(m, data, sizeof data);
  EXPECT_EQ(ZU_Message_Encrypt(m, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_Sign(m, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_Verify(m), ZU_Status_SUCCESS);
  // Formatting owns neither the buffer nor the memory.
  EXPECT_EQ(ZU_Message_set_Buffer_Address(m, buffer, 16), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_Delete(m), ZU_Status_SUCCESS);
  // Reading through the handle after Delete is valid in this test because the record lies in a
  // local array that still exists. Delete must have marked the record as dead, so the getter
  // returns 0 with INVALID_HANDLE.
  EXPECT_EQ(ZU_Message_get_Size(m, &status), 0u);
  EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
}

TEST_F(MessageTest, FormatRefusesUnusableMemoryWithoutTouchingIt) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // The spare byte keeps the misaligned case honest: memory + 1 still has the full required size
  // behind it, so alignment is the sole reason to refuse it.
  alignas(16) uint8_t memory[ZU_MESSAGE_FORMAT_MEMORY_SIZE + 1];
  alignas(16) uint8_t crypto[64];
  uint8_t buffer[32];
  std::memset(memory, 0xA5, sizeof memory);
  std::memset(crypto, 0xA5, sizeof crypto);
  // Compares both blocks with the 0xA5 fill. The fill is done once, so a stray write by one case
  // would also fail the cases after it.
  const auto untouched = [&] {
    return std::all_of(std::begin(memory), std::end(memory), [](uint8_t b) { return b == 0xA5; }) &&
           std::all_of(std::begin(crypto), std::end(crypto), [](uint8_t b) { return b == 0xA5; });
  };
  // The area needs the head plus 40 encrypted and 4 signature bytes.
  const uint32_t needed = sizeof(qor_internal::MessageCryptoArea) + 40 + 4;
  struct Case {
    const char *name;
    void *memory;
    void *buffer;
    void *crypto;
    uint32_t crypto_size;
  };
  // Each case spoils a single argument of a call that would otherwise succeed. The 40 encrypted
  // bytes in the needed size come from the 32-byte buffer plus a full padding block of 8.
  const Case cases[] = {
      {"crypto memory one byte short", memory, buffer, crypto, needed - 1},
      {"no crypto memory", memory, buffer, nullptr, needed},
      {"misaligned crypto memory", memory, buffer, crypto + 1, needed},
      {"no memory", nullptr, buffer, crypto, needed},
      {"misaligned memory", memory + 1, buffer, crypto, needed},
      {"no buffer", memory, nullptr, crypto, needed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZU_Message_Format(c.memory, c.buffer, sizeof buffer, cipher_e.get(), signer.get(),
                                c.crypto, c.crypto_size, 0),
              nullptr);
    // Format has to check all its arguments before it writes anything. Otherwise a refused call
    // would leave a half-built record in the caller's memory.
    EXPECT_TRUE(untouched());
  }
  // This success has to come after the loop, since it overwrites the fill pattern. Together with
  // the case that is one byte short it fixes the exact limit.
  ZU_Message_Type m = ZU_Message_Format(memory, buffer, sizeof buffer, cipher_e.get(),
                                        signer.get(), crypto, needed, 0);
  ASSERT_NE(m, nullptr) << "exactly the needed size is enough";
  EXPECT_EQ(ZU_Message_Delete(m), ZU_Status_SUCCESS);
  // Without encryptor and signer no crypto memory is needed.
  m = ZU_Message_Format(memory, buffer, sizeof buffer, nullptr, nullptr, nullptr, 0, 0);
  // The same memory can be formatted again once the previous message is deleted. With nothing to
  // encrypt or sign, a null crypto pointer of size 0 is accepted and the crypto pointer stays
  // null.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->crypto, nullptr);
  EXPECT_EQ(ZU_Message_Delete(m), ZU_Status_SUCCESS);
}

// ---------------------------------------------------------------------------
// Accessors

TEST_F(MessageTest, BufferAddressCanBeMovedOnlyForCallerBuffers) {
  ZU_Status status = 99;
  ScopedMessage owning(ZU_Message_Create(nullptr, 100, 0, 0, &status));
  uint8_t other[100];
  // A message that owns its buffer refuses a new address even when the size matches, as the buffer
  // belongs to the message.
  EXPECT_EQ(ZU_Message_set_Buffer_Address(owning.get(), other, 100), ZU_Status_NOT_ALLOWED);

  uint8_t first[100];
  ScopedMessage m(ZU_Message_Create(first, sizeof first, 0, 0, &status));
  ASSERT_EQ(ZU_Message_set_Data_Size(m.get(), 50), ZU_Status_SUCCESS);
  // The state bits are set by hand, since this message has neither encryptor nor signer. They
  // describe the old contents, so moving the buffer must clear them and reset the data size from
  // 50 to 0.
  m.get()->options |= kStateEncrypted | kStateSigned;
  EXPECT_EQ(ZU_Message_set_Buffer_Address(m.get(), other, 100), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_get_Buffer_Address(m.get(), &status), other);
  EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 0u);
  EXPECT_EQ(options_of(m.get()) & (kStateEncrypted | kStateSigned), 0u);
}

TEST_F(MessageTest, SmallerBufferShrinksTheMessageAndLargerIsRefused) {
  // A stream read after the move must stay inside the new, smaller buffer.
  uint8_t first[64];
  ZU_Status status = 99;
  ScopedMessage m(ZU_Message_Create(first, sizeof first, 0, 0, &status));
  // Allocated on the heap with exactly 8 bytes, so a memory checker can catch a write that still
  // relies on the old size of 64.
  auto small = std::make_unique<uint8_t[]>(8);
  ASSERT_EQ(ZU_Message_set_Buffer_Address(m.get(), small.get(), 8), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_get_Size(m.get(), &status), 8u);
  EXPECT_EQ(ZU_Message_set_Data_Size(m.get(), 9), ZU_Status_TOO_BIG);
  // A 40-byte header followed by 32 payload bytes. The payload would fit the original 64-byte
  // buffer but not the current 8 bytes, so Input_Stream has to test against the current size.
  uint8_t stream[40 + 32] = {};
  ASSERT_EQ(ZU_Message_Format_Stream_Header(stream, 32, 32, 0, 1, 1, 0, 0, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_Input_Stream(m.get(), stream, 0, 0, sizeof stream, nullptr),
            ZU_Status_TOO_BIG);
  EXPECT_EQ(ZU_Message_set_Buffer_Address(m.get(), first, 65), ZU_Status_TOO_BIG);
  EXPECT_EQ(ZU_Message_set_Buffer_Address(m.get(), nullptr, 8), ZU_Status_NULL_ARGUMENT);
  // Neither the oversized nor the null request may change anything, so the address is still the
  // small buffer. The upper limit is the size at creation, kept apart from the current size: 65 is
  // refused, while 64 is accepted again below.
  EXPECT_EQ(ZU_Message_get_Buffer_Address(m.get(), &status), small.get());
  EXPECT_EQ(ZU_Message_set_Buffer_Address(m.get(), first, 64), ZU_Status_SUCCESS)
      << "back up to the size the message was made with";
}

TEST_F(MessageTest, SettersCheckTheirRanges) {
  ScopedMessage m(make_message(100, nullptr, nullptr, 0));
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_set_Domain(m.get(), 12), ZU_Status_SUCCESS);
  // The domain must fit 16 bits: 65535 is the largest accepted value, and 65536 is refused instead
  // of being cut to 0. A refused setter leaves the old value in place.
  EXPECT_EQ(ZU_Message_set_Domain(m.get(), 65536), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Message_get_Domain(m.get(), &status), 12u) << "unchanged";
  EXPECT_EQ(ZU_Message_set_Domain(m.get(), 65535), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_get_Domain(m.get(), &status), 65535u);
  EXPECT_EQ(ZU_Message_set_Data_Size(m.get(), 30), ZU_Status_SUCCESS);
  // The limit for the data size is the buffer size, inclusive: 101 is refused and 100 is accepted.
  EXPECT_EQ(ZU_Message_set_Data_Size(m.get(), 101), ZU_Status_TOO_BIG);
  EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 30u) << "unchanged";
  EXPECT_EQ(ZU_Message_set_Data_Size(m.get(), 100), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_set_Label(m.get(), 0xDEADBEEFu), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 0xDEADBEEFu);
  EXPECT_EQ(ZU_Message_set_Priority(m.get(), -123456), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_get_Priority(m.get(), &status), -123456);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
}

TEST_F(MessageTest, TimestampsKeepAllSixtyFourBits) {
  ScopedMessage m(make_message(10, nullptr, nullptr, 0));
  // Both start at 1, so the zeros of a fresh message must really have been written by the getter.
  uint64_t seconds = 1;
  uint32_t fraction = 1;
  EXPECT_EQ(ZU_Message_get_Transmit_Timestamp(m.get(), &seconds, &fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0u);
  EXPECT_EQ(fraction, 0u);
  // The setter takes the low half of the seconds first, then the high half, then the fraction. Low
  // 0x89ABCDEF and high 0x01234567 give 0x0123456789ABCDEF; swapped halves would fail the check.
  EXPECT_EQ(ZU_Message_set_Transmit_Timestamp(m.get(), 0x89ABCDEFu, 0x01234567u, 0x55u),
            ZU_Status_SUCCESS);
  // The high half has its top bit set, which would expose sign extension or a cut to 63 bits.
  // Setting it before the transmit time is read back also shows that the two timestamps do not
  // share storage.
  EXPECT_EQ(ZU_Message_set_Receive_Timestamp(m.get(), 2, 0x80000000u, 0x66u), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_get_Transmit_Timestamp(m.get(), &seconds, &fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0x0123456789ABCDEFull);
  EXPECT_EQ(fraction, 0x55u);
  EXPECT_EQ(ZU_Message_get_Receive_Timestamp(m.get(), &seconds, &fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0x8000000000000002ull);
  EXPECT_EQ(fraction, 0x66u);
  // Null output pointers are allowed, so a caller may ask for just one part or for none.
  EXPECT_EQ(ZU_Message_get_Transmit_Timestamp(m.get(), nullptr, nullptr), ZU_Status_SUCCESS);
  // The transmit timestamp lives in the header block, at offsets 28 and 32.
  EXPECT_EQ(qor_internal::load_field<uint64_t>(m.get()->header, 32), 0x0123456789ABCDEFull);
  EXPECT_EQ(qor_internal::load_field<uint32_t>(m.get()->header, 28), 0x55u);
}

TEST_F(MessageTest, SetOptionsReplacesTheLowOptionsAndClearsEveryState) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedMessage m(make_message(10, cipher_e.get(), nullptr,
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_INLINE_CRYPTO));
  m.get()->options |= kStateInStep | kStateEncrypted | kStateSigned | kStateSignedCiphertext;
  // The low four bits of 0xFFFFFFF6 are 6, that is SIGN (2) and ONCE (4). INLINE_CRYPTO (8) is
  // kept although its bit is 0 here, because the memory layout was settled at creation, which
  // gives 14. The high bits of the argument must not reach the internal flags.
  EXPECT_EQ(ZU_Message_Set_Options(m.get(), 0xFFFFFFF6u), ZU_Status_SUCCESS);
  EXPECT_EQ(options_of(m.get()) & 0xFF, ZU_Message_Option_SIGN | ZU_Message_Option_ONCE |
                                            ZU_Message_Option_INLINE_CRYPTO)
      << "bit 0 cleared, bits 1 and 2 set, option 8 kept, states cleared";
  EXPECT_NE(options_of(m.get()) & kCanEncrypt, 0u);
  // The states are set again because Set_Options has just cleared them; otherwise the check on
  // Invalidate_Data would pass without proving anything.
  m.get()->options |= kStateInStep | kStateEncrypted | kStateSigned;
  EXPECT_EQ(ZU_Message_Invalidate_Data(m.get()), ZU_Status_SUCCESS);
  EXPECT_EQ(options_of(m.get()) & (kStateEncrypted | kStateSigned), 0u);
}

TEST_F(MessageTest, DataFormatIsThePayloadFormatBits) {
  ScopedMessage m(make_message(10, nullptr, nullptr, 0));
  // The header byte is written directly. 0xFF must give 3 and 0x02 must give 2, so the format is
  // the low two bits and the other six are ignored.
  m.get()->header[1] = 0xFF;
  EXPECT_EQ(ZU_Message_Get_Data_Format(m.get()), 3u);
  m.get()->header[1] = 0x02;
  EXPECT_EQ(ZU_Message_Get_Data_Format(m.get()), 2u);
}

TEST_F(MessageTest, EveryCallRefusesBadHandles) {
  ZU_Message_Type deleted = make_message(16, nullptr, nullptr, 0);
  ASSERT_EQ(ZU_Message_Delete(deleted), ZU_Status_SUCCESS);
  // Stands for memory that is no message: a wrong magic number followed by 124 bytes. The calls
  // must reject it on the magic alone and write nothing to it, which the last line of the test
  // checks.
  struct FakeRecord {
    uint32_t magic = 0x12345678u;
    uint8_t rest[124] = {};
  } fake;
  for (ZU_Message_Type m : {static_cast<ZU_Message_Type>(nullptr), deleted,
                            reinterpret_cast<ZU_Message_Type>(&fake)}) {
    // Checks that a getter returns the zero value of its own return type, which is 0 for numbers
    // and null for addresses. Status starts at 0, so INVALID_HANDLE must come from the call.
    const auto getter = [&](auto call) {
      ZU_Status status = 0;
      EXPECT_EQ(call(&status), decltype(call(&status)){});
      EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
    };
    getter([&](ZU_Status *s) { return ZU_Message_get_Label(m, s); });
    getter([&](ZU_Status *s) { return ZU_Message_get_Domain(m, s); });
    getter([&](ZU_Status *s) { return ZU_Message_get_Priority(m, s); });
    getter([&](ZU_Status *s) { return ZU_Message_get_Size(m, s); });
    getter([&](ZU_Status *s) { return ZU_Message_get_Data_Size(m, s); });
    getter([&](ZU_Status *s) { return ZU_Message_get_Buffer_Address(m, s); });
    uint32_t size = 7;
    getter([&](ZU_Status *s) { return ZU_Message_get_Encrypted_Buffer_Address(m, &size, s); });
    getter([&](ZU_Status *s) { return ZU_Message_get_Signature_Buffer_Address(m, &size, s); });
    // The size output must keep its old value when the handle is refused.
    EXPECT_EQ(size, 7u);
    uint64_t seconds = 0;
    uint32_t fraction = 0;
    uint8_t stream[64] = {};
    uint32_t stream_size = 0;
    // The calls run in the order written while the array is filled, so the index printed on
    // failure counts from Delete as call 0.
    const ZU_Status results[] = {
        ZU_Message_Delete(m),
        ZU_Message_set_Label(m, 1),
        ZU_Message_set_Domain(m, 1),
        ZU_Message_set_Priority(m, 1),
        ZU_Message_set_Data_Size(m, 0),
        ZU_Message_set_Buffer_Address(m, stream, 8),
        ZU_Message_get_Transmit_Timestamp(m, &seconds, &fraction),
        ZU_Message_set_Transmit_Timestamp(m, 1, 2, 3),
        ZU_Message_get_Receive_Timestamp(m, &seconds, &fraction),
        ZU_Message_set_Receive_Timestamp(m, 1, 2, 3),
        ZU_Message_Set_Options(m, 1),
        ZU_Message_Invalidate_Data(m),
        ZU_Message_Encrypt(m, 1),
        ZU_Message_Decrypt(m),
        ZU_Message_Sign(m, 1),
        ZU_Message_Verify(m),
        ZU_Message_Output_Stream(m, stream, 0, sizeof stream, &stream_size, nullptr, 1, 3),
        ZU_Message_Input_Stream(m, stream, 0, 0, sizeof stream, nullptr),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
      EXPECT_EQ(results[i], ZU_Status_INVALID_HANDLE) << "call " << i;
    }
    // This getter has no status argument, so 0 is its sole answer for a bad handle.
    EXPECT_EQ(ZU_Message_Get_Data_Format(m), 0u);
    EXPECT_EQ(stream_size, 0u);
  }
  EXPECT_EQ(fake.magic, 0x12345678u);
}

// ---------------------------------------------------------------------------
// Security operations

TEST_F(MessageTest, SecurityOperationsRefuseWhatTheMessageCannotDo) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor encrypt_only(kEncryptOnly);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage bare(make_message(16, nullptr, nullptr, 0));
  ScopedMessage secured(make_message(16, cipher_e.get(), signer.get(), 0));
  ScopedMessage one_way(make_message(16, encrypt_only.get(), nullptr, ZU_Message_Option_ENCRYPT));
  struct Case {
    const char *name;
    ZU_Message_Type message;
    std::function<ZU_Status(ZU_Message_Type)> call;
    ZU_Status expected;
  };
  // The expected codes also fix the order of the checks. A missing capability comes first, so the
  // encrypt-only message gives NOT_SUPPORTED for Decrypt although it has no ciphertext either.
  // Then DISABLED answers a request with neither option nor force, and NOT_SIGNED answers a
  // missing ciphertext as well as a missing signature.
  const Case cases[] = {
      {"encrypt without encryptor", bare.get(), [](auto m) { return ZU_Message_Encrypt(m, 1); },
       ZU_Status_NOT_SUPPORTED},
      {"decrypt without encryptor", bare.get(), [](auto m) { return ZU_Message_Decrypt(m); },
       ZU_Status_NOT_SUPPORTED},
      {"sign without signer", bare.get(), [](auto m) { return ZU_Message_Sign(m, 1); },
       ZU_Status_NOT_SUPPORTED},
      {"verify without signer", bare.get(), [](auto m) { return ZU_Message_Verify(m); },
       ZU_Status_NOT_SUPPORTED},
      {"encrypt without option or force", secured.get(),
       [](auto m) { return ZU_Message_Encrypt(m, 0); }, ZU_Status_DISABLED},
      {"sign without option or force", secured.get(),
       [](auto m) { return ZU_Message_Sign(m, 0); }, ZU_Status_DISABLED},
      {"decrypt without ciphertext", secured.get(), [](auto m) { return ZU_Message_Decrypt(m); },
       ZU_Status_NOT_SIGNED},
      {"verify without signature", secured.get(), [](auto m) { return ZU_Message_Verify(m); },
       ZU_Status_NOT_SIGNED},
      {"decrypt with an encrypt-only table", one_way.get(),
       [](auto m) { return ZU_Message_Decrypt(m); }, ZU_Status_NOT_SUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(c.message), c.expected);
  }
  // The refusals have to happen before the tables are called, so both counters are still 0.
  EXPECT_EQ(cipher_e.context()->encrypt_calls + signer.context()->sign_calls, 0u);
  EXPECT_EQ(bare.get()->crypto, nullptr) << "nothing to lay out without encryptor and signer";
  EXPECT_EQ(secured.get()->crypto, nullptr) << "refused requests allocate nothing";
}

TEST_F(MessageTest, EncryptDecryptSignVerifyThroughTheTables) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(32, cipher_e.get(), signer.get(),
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  const uint8_t data[13] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  put_data(m.get(), data, sizeof data);

  // The 13 data bytes are padded with 3 more to 16. The argument 0 is enough because the ENCRYPT
  // option is set.
  ASSERT_EQ(ZU_Message_Encrypt(m.get(), 0), ZU_Status_SUCCESS);
  EXPECT_EQ(options_of(m.get()) & (kStateInStep | kStateEncrypted), kStateInStep | kStateEncrypted);
  EXPECT_EQ(m.get()->crypto->encrypted_length, 16u);
  EXPECT_EQ(m.get()->crypto->encrypted[0], data[0] ^ 0x5A);

  // Sign picks its input by state: with ciphertext present it covers those 16 bytes, not the 13
  // clear ones. The ciphertext mark records that choice, so Verify later recomputes over the same
  // bytes.
  ASSERT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_SUCCESS);
  EXPECT_NE(options_of(m.get()) & kStateSigned, 0u);
  EXPECT_NE(options_of(m.get()) & kStateSignedCiphertext, 0u) << "signed over the ciphertext";
  uint32_t expected_mac = checksum(0x5A, m.get()->crypto->encrypted, 16);
  EXPECT_EQ(std::memcmp(m.get()->crypto->signature, &expected_mac, 4), 0);
  EXPECT_EQ(ZU_Message_Verify(m.get()), ZU_Status_SUCCESS);

  // Flips one ciphertext bit, which must break the signature, and then flips it back so that the
  // decryption below gets the original bytes.
  m.get()->crypto->encrypted[3] ^= 1;
  EXPECT_EQ(ZU_Message_Verify(m.get()), ZU_Status_VERIFY_FAILED);
  m.get()->crypto->encrypted[3] ^= 1;

  // Decrypt restores the clear data into the data buffer; the data size stays.
  ZU_Status status = 99;
  auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m.get(), &status));
  // Clearing the buffer proves that Decrypt writes the data back. This needs a message without
  // ONCE: the states say the data is in step, and with ONCE the call would be skipped and leave
  // zeros.
  std::memset(buffer, 0, 32);
  EXPECT_EQ(ZU_Message_Decrypt(m.get()), ZU_Status_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, data, sizeof data), 0);
  EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), sizeof data);

  // Signing clear data clears the ciphertext mark on the signature.
  ASSERT_EQ(ZU_Message_Invalidate_Data(m.get()), ZU_Status_SUCCESS);
  // Invalidate_Data has dropped the ciphertext, so the signature now covers the 13 clear bytes.
  ASSERT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_SUCCESS);
  EXPECT_EQ(options_of(m.get()) & kStateSignedCiphertext, 0u);
  expected_mac = checksum(0x5A, data, sizeof data);
  EXPECT_EQ(std::memcmp(m.get()->crypto->signature, &expected_mac, 4), 0);
  EXPECT_EQ(ZU_Message_Verify(m.get()), ZU_Status_SUCCESS);
  // The change goes through the raw pointer, so the message does not learn of it and its signed
  // state stays set. Verify has to recompute over the buffer to notice that 10 became 138.
  buffer[0] ^= 0x80;
  EXPECT_EQ(ZU_Message_Verify(m.get()), ZU_Status_VERIFY_FAILED);
}

TEST_F(MessageTest, OnceSkipsResultsThatArePresent) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  for (bool once : {false, true}) {
    SCOPED_TRACE(once);
    // The encryptors are shared by both passes, so their counters must start again at zero.
    cipher_e.context()->encrypt_calls = cipher_e.context()->decrypt_calls = 0;
    signer.context()->sign_calls = 0;
    ScopedMessage m(make_message(16, cipher_e.get(), signer.get(),
                                 ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN |
                                     (once ? ZU_Message_Option_ONCE : 0)));
    const uint8_t data[4] = {1, 2, 3, 4};
    put_data(m.get(), data, sizeof data);
    // Without ONCE, three rounds mean three calls of each kind. With ONCE the first Encrypt and
    // Sign do the work and later ones find their result present. Decrypt never reaches the table,
    // because the clear data already matches the ciphertext after encrypting.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ZU_Message_Encrypt(m.get(), 0), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Message_Decrypt(m.get()), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_SUCCESS);
    }
    const uint32_t expected = once ? 1 : 3;
    EXPECT_EQ(cipher_e.context()->encrypt_calls, expected);
    EXPECT_EQ(cipher_e.context()->decrypt_calls, once ? 0u : 3u) << "in step after encrypt";
    EXPECT_EQ(signer.context()->sign_calls, expected);
  }
}

TEST_F(MessageTest, FailedOperationsLeaveNoStaleResultBehind) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(16, cipher_e.get(), signer.get(),
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  const uint8_t data[4] = {1, 2, 3, 4};
  put_data(m.get(), data, sizeof data);
  ASSERT_EQ(ZU_Message_Encrypt(m.get(), 0), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_SUCCESS);

  cipher_e.context()->fail_with = ZU_Status_PORT_ERROR;
  // A failed encryption must also discard the earlier good ciphertext and the signature made over
  // it. Keeping them would let Decrypt or Verify work on a result that no longer belongs to the
  // last request.
  EXPECT_EQ(ZU_Message_Encrypt(m.get(), 0), ZU_Status_PORT_ERROR);
  EXPECT_EQ(options_of(m.get()) & (kStateInStep | kStateEncrypted), 0u);
  EXPECT_EQ(options_of(m.get()) & kStateSigned, 0u) << "the signature covered that ciphertext";
  EXPECT_EQ(ZU_Message_Decrypt(m.get()), ZU_Status_NOT_SIGNED);
  cipher_e.context()->fail_with = 0;

  signer.context()->fail_with = ZU_Status_TIMEOUT;
  // A failed Sign clears both signature bits, so Verify reports NOT_SIGNED instead of checking an
  // old signature.
  EXPECT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_TIMEOUT);
  EXPECT_EQ(options_of(m.get()) & (kStateSigned | kStateSignedCiphertext), 0u);
  EXPECT_EQ(ZU_Message_Verify(m.get()), ZU_Status_NOT_SIGNED);
  signer.context()->fail_with = 0;

  // Tables that report more output than the buffer took.
  cipher_e.context()->claimed_extra = 1000;
  // The length reported by a table is not taken on faith. Four data bytes give 8 encrypted ones,
  // and the claimed 1000 on top exceeds the area laid out for a 16-byte buffer, so the result is
  // dropped.
  EXPECT_EQ(ZU_Message_Encrypt(m.get(), 0), ZU_Status_TOO_BIG);
  EXPECT_EQ(options_of(m.get()) & kStateEncrypted, 0u);
  cipher_e.context()->claimed_extra = 0;
  signer.context()->claimed_extra = 1;
  // One byte too many is enough: 4 + 1 = 5 exceeds the 4 bytes reserved for the signature.
  EXPECT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_TOO_BIG);
  EXPECT_EQ(options_of(m.get()) & kStateSigned, 0u);
}

TEST_F(MessageTest, SignatureLongerThanTheHeaderCanCarryIsRefused) {
  ScopedEncryptor signer(kOversizedSigner);
  ScopedMessage m(make_message(16, nullptr, signer.get(), ZU_Message_Option_SIGN));
  ASSERT_NE(options_of(m.get()) & kCanSign, 0u);
  // The signer is accepted at creation and really runs once, as the counter shows. The refusal
  // comes from the signature length, not from a missing capability.
  EXPECT_EQ(ZU_Message_Sign(m.get(), 0), ZU_Status_TOO_BIG);
  EXPECT_EQ(signer.context()->sign_calls, 1u);
  uint32_t stream_size = 0;
  EXPECT_EQ(ZU_Message_Output_Stream(m.get(), nullptr, 0, 0, &stream_size, nullptr, 1, 0),
            ZU_Status_TOO_BIG)
      << "a required signature that failed stops the stream";
}

TEST_F(MessageTest, BufferGettersRunTheOperationsFirst) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(16, cipher_e.get(), signer.get(), 0));
  const uint8_t data[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  put_data(m.get(), data, sizeof data);
  uint32_t size = 77;
  ZU_Status status = 99;
  // The getters do not force the operation, so with the options clear they return null with
  // DISABLED and leave the size at 77.
  EXPECT_EQ(ZU_Message_get_Encrypted_Buffer_Address(m.get(), &size, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_DISABLED) << "option 1 clear";
  EXPECT_EQ(ZU_Message_get_Signature_Buffer_Address(m.get(), &size, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_DISABLED);
  EXPECT_EQ(size, 77u);

  ASSERT_EQ(ZU_Message_Set_Options(m.get(), ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN),
            ZU_Status_SUCCESS);
  // Setting the option is all that is needed: the getter encrypts by itself and then hands out the
  // result. Nine data bytes are padded to 16, and the padding bytes hold their count, 7.
  auto *encrypted = static_cast<uint8_t *>(
      ZU_Message_get_Encrypted_Buffer_Address(m.get(), &size, &status));
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  ASSERT_NE(encrypted, nullptr);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(encrypted[15], 7u) << "seven padding bytes";
  EXPECT_NE(ZU_Message_get_Signature_Buffer_Address(m.get(), &size, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(size, 4u);
  // The size pointer may be null, and the address returned is the signature inside the message's
  // own crypto area, not a copy.
  EXPECT_EQ(ZU_Message_get_Signature_Buffer_Address(m.get(), nullptr, &status),
            m.get()->crypto->signature);

  // With ciphertext present, the data buffer getter decrypts first.
  cipher_e.context()->decrypt_calls = 0;
  auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m.get(), &status));
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  // The message has no ONCE option, so the getter calls the table although the data is already in
  // step.
  EXPECT_EQ(cipher_e.context()->decrypt_calls, 1u);
  EXPECT_EQ(std::memcmp(buffer, data, sizeof data), 0);
  cipher_e.context()->fail_with = ZU_Status_INVALID_PARAMETER;
  // Unlike the other two getters, this one returns its address even when the operation fails. The
  // failure shows only in the status, so a caller must check that before using the contents.
  EXPECT_EQ(ZU_Message_get_Buffer_Address(m.get(), &status), buffer) << "returned in any case";
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
}

}  // namespace
