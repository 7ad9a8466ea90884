// The message stream: the exact header layout, writing and reading with and
// without encryption and signature, foreign byte order, and every way a
// stream can fail to fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "router/message_internal.hpp"
#include "tests/router/message_test_ciphers.hpp"

namespace {

using namespace message_test;
using qor_internal::kStateEncrypted;
using qor_internal::kStateInStep;
using qor_internal::kStateSigned;
using qor_internal::kStateSignedCiphertext;

// Runs the call twice, as a caller has to: a null buffer yields the total size, then a buffer of
// exactly that size takes the stream. Both passes get the same secure and force arguments, since
// these decide how many bytes there are. A mismatch is recorded with EXPECT, because ASSERT cannot
// be used in a function that returns a value, so the caller still gets a vector back.
std::vector<uint8_t> write_stream(ZU_Message_Type m, uint32_t secure, uint32_t force = 0) {
  uint32_t size = 0;
  uint32_t header_size = 0;
  EXPECT_EQ(ZU_Message_Output_Stream(m, nullptr, 0, 0, &size, &header_size, secure, force),
            ZU_Status_SUCCESS);
  EXPECT_EQ(header_size, 40u);
  // The filler is not zero because many header fields are zero: a byte the call skipped then shows
  // up as 0xCC instead of passing for a written zero.
  std::vector<uint8_t> stream(size, 0xCC);
  uint32_t written = 0;
  // The written count goes into its own variable, so the check below compares two independent
  // answers. The header size is passed as null here, which shows that this output is optional.
  EXPECT_EQ(ZU_Message_Output_Stream(m, stream.data(), 0, size, &written, nullptr, secure, force),
            ZU_Status_SUCCESS);
  EXPECT_EQ(written, size);
  return stream;
}

// The stream copied into a heap block of exactly its size, so that a read
// past its end is reported by AddressSanitizer.
std::unique_ptr<uint8_t[]> exact_copy(const std::vector<uint8_t> &bytes) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  // An empty vector may return null from data(), and memcpy must not be given a null pointer even
  // for zero bytes.
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// The copy is freed on return, so a message that kept a pointer into the source instead of copying
// the bytes would be caught by AddressSanitizer on the next access. The null last argument makes
// the header come from the stream itself.
ZU_Status read_stream(ZU_Message_Type m, const std::vector<uint8_t> &stream) {
  auto copy = exact_copy(stream);
  return ZU_Message_Input_Stream(m, copy.get(), 0, 0, static_cast<uint32_t>(stream.size()),
                                 nullptr);
}

// The stream of the documented example: label 273, domain 2, priority 5,
// four data bytes, source node 7, no timestamp.
const uint8_t kGoldenStream[44] = {
    0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x11, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4};

// TearDown runs even when a failed ASSERT leaves a test early, so message defaults put in place
// during one test do not reach the next.
class MessageStreamTest : public testing::Test {
 protected:
  void TearDown() override { ZU_Message_Set_Defaults(nullptr, nullptr, 0, 0); }
};

TEST_F(MessageStreamTest, HostFormatOfThisMachine) {
  // Works out the byte order independently of the library: the value 1 has its low byte first in
  // memory on a little-endian machine, so first is 1 there and bit 0 of the format must be 0. The
  // general check looks at that bit alone; the x86 check below demands that the whole value is 0.
  const uint32_t probe = 1;
  uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  EXPECT_EQ(qor_internal::host_data_format() & 1u, first == 1 ? 0u : 1u);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(qor_internal::host_data_format(), 0u);
#endif
}

// Each setter lands in its own header field: label 273 is 0x111 and becomes 11 01 00 00 at offset
// 20, domain 2 becomes 02 00 at offset 18, and source node 7 starts at offset 12. Comparing all 44
// bytes also pins the fields nobody set, such as the timestamp, to zero.
TEST_F(MessageStreamTest, GoldenStreamIsWrittenByteForByte) {
  // The header is written in the host's own byte order, so a big-endian machine would rightly
  // produce other bytes than the table.
  if (qor_internal::host_data_format() != 0) GTEST_SKIP() << "the example is little-endian";
  ScopedMessage m(make_message(16, nullptr, nullptr, 0));
  ASSERT_EQ(ZU_Message_set_Label(m.get(), 273), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Message_set_Domain(m.get(), 2), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Message_set_Priority(m.get(), 5), ZU_Status_SUCCESS);
  ASSERT_EQ(qor_internal::message_set_source_node(m.get(), 7), ZU_Status_SUCCESS);
  const uint8_t data[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  put_data(m.get(), data, 4);
  // With neither an encryptor nor a signer, and no option asking for them, a secure stream has
  // nothing to add and must equal the clear one.
  for (uint32_t secure : {0u, 1u}) {
    SCOPED_TRACE(secure);
    const std::vector<uint8_t> stream = write_stream(m.get(), secure);
    ASSERT_EQ(stream.size(), 44u);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), kGoldenStream));
  }
}

TEST_F(MessageStreamTest, GoldenStreamReadsBackIntoAMessage) {
  if (qor_internal::host_data_format() != 0) GTEST_SKIP() << "the example is little-endian";
  ScopedMessage m(make_message(16, nullptr, nullptr, 0));
  // The pointer pair selects the vector's iterator constructor, which gives a copy of the 44 table
  // bytes.
  ASSERT_EQ(read_stream(m.get(), {std::begin(kGoldenStream), std::end(kGoldenStream)}),
            ZU_Status_SUCCESS);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 273u);
  EXPECT_EQ(ZU_Message_get_Domain(m.get(), &status), 2u);
  EXPECT_EQ(ZU_Message_get_Priority(m.get(), &status), 5);
  EXPECT_EQ(qor_internal::message_get_source_node(m.get()), 7u);
  ASSERT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 4u);
  auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m.get(), &status));
  EXPECT_EQ(std::memcmp(buffer, kGoldenStream + 40, 4), 0);

  uint32_t label = 0, domain = 0, data_size = 0;
  int32_t priority = 0;
  // Peeking needs no message at all. It must give the same four values as the full read above, so
  // that a receiver can choose a message by label or size before it reads.
  ZU_Message_Peek_Stream(kGoldenStream, 0, sizeof kGoldenStream, &label, &domain, &data_size,
                         &priority);
  EXPECT_EQ(label, 273u);
  EXPECT_EQ(domain, 2u);
  EXPECT_EQ(data_size, 4u);
  EXPECT_EQ(priority, 5);
}

// The secure argument outranks the options of the message. Both options are set and both tables
// are present, yet the stream is 40 + 5 bytes with neither padding nor signature.
TEST_F(MessageStreamTest, SecureZeroWritesClearDataEvenWhenEncryptionIsAskedFor) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(32, cipher_e.get(), signer.get(),
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  put_data(m.get(), data, sizeof data);
  const std::vector<uint8_t> stream = write_stream(m.get(), 0);
  ASSERT_EQ(stream.size(), 45u);
  EXPECT_EQ(stream[2], 0u) << "no flags";
  EXPECT_EQ(std::memcmp(stream.data() + 40, data, 5), 0);
  // The count shows that the cipher was not called at all, rather than called and its result
  // dropped.
  EXPECT_EQ(cipher_e.context()->encrypt_calls, 0u);
}

// Follows 11 clear bytes through both steps: the cipher pads them to 16, then the signer covers
// those 16 bytes and adds 4. The layout is header at 0, ciphertext at 40 and signature at 56.
// Signing has to come second, because the checksum is taken over the ciphertext.
TEST_F(MessageStreamTest, SecureStreamCarriesCiphertextAndSignature) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(32, cipher_e.get(), signer.get(),
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  const uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  put_data(m.get(), data, sizeof data);
  const std::vector<uint8_t> stream = write_stream(m.get(), 1);
  ASSERT_EQ(stream.size(), 40u + 16 + 4);
  const uint8_t *h = stream.data();
  EXPECT_EQ(h[0], qor_internal::host_data_format());
  EXPECT_EQ(h[1], qor_internal::host_data_format());
  // The third flag tells the receiver which bytes the signature covers. Without it a verifier
  // could not know whether to check the clear data or the ciphertext.
  EXPECT_EQ(h[2], ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED |
                      ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT);
  EXPECT_EQ(h[3], 0u);
  EXPECT_EQ(qor_internal::load_field<uint32_t>(h, 4), 11u) << "data size stays the clear size";
  EXPECT_EQ(qor_internal::load_field<uint32_t>(h, 8), 16u) << "payload is the ciphertext";
  EXPECT_EQ(qor_internal::load_field<uint16_t>(h, 16), 4u);
  // The test cipher XORs with 0x5A, so the first data byte 1 has to appear as 0x5B. This proves
  // that the payload is ciphertext and not just clear data with padding.
  EXPECT_EQ(h[40], data[0] ^ 0x5A);
  const uint32_t mac = checksum(0x5A, h + 40, 16);
  EXPECT_EQ(std::memcmp(h + 56, &mac, 4), 0);
}

// The receiver sets neither the encrypt nor the sign option: what it has to do follows from the
// flags in the stream. The whole run is repeated with inline crypto, which must give the same
// results.
TEST_F(MessageStreamTest, RoundTripThroughPaddingCipherAndChecksumSigner) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // The sizes include the empty message and both sides of a padding step: 8 bytes already grow to
  // 16, because the cipher pads even a full block. 255 stays just below the 256 byte buffer.
  for (uint32_t size : {0u, 1u, 7u, 8u, 9u, 64u, 255u}) {
    SCOPED_TRACE(size);
    for (uint32_t options : {0u, ZU_Message_Option_INLINE_CRYPTO}) {
      ScopedMessage sender(make_message(256, cipher_e.get(), signer.get(),
                                        ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
      ScopedMessage receiver(make_message(256, cipher_e.get(), signer.get(), options));
      std::vector<uint8_t> data(size);
      // Multiplying by the odd number 7 repeats no value within 256 bytes, so data copied to a
      // wrong position or only in part cannot compare equal by chance.
      for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
      put_data(sender.get(), data.data(), size);
      // Values at the edges of their fields: a label with its top bit set, the largest domain that
      // fits 16 bits, and a negative priority that would come back wrong if its sign were lost.
      ASSERT_EQ(ZU_Message_set_Label(sender.get(), 0xABCDEF01u), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Message_set_Domain(sender.get(), 65535), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Message_set_Priority(sender.get(), -3), ZU_Status_SUCCESS);
      ASSERT_EQ(ZU_Message_set_Transmit_Timestamp(sender.get(), 1, 2, 3), ZU_Status_SUCCESS);
      const std::vector<uint8_t> stream = write_stream(sender.get(), 1);
      EXPECT_EQ(stream.size(), 40u + padded_size(size) + 4);

      ASSERT_EQ(read_stream(receiver.get(), stream), ZU_Status_SUCCESS);
      ZU_Message_Type r = receiver.get();
      // Reading stores the ciphertext but does not decrypt it, so the in-step state has to be
      // clear while the other three are set.
      EXPECT_EQ(r->options & (kStateInStep | kStateEncrypted | kStateSigned |
                              kStateSignedCiphertext),
                kStateEncrypted | kStateSigned | kStateSignedCiphertext);
      // Verification comes before the first access to the data. It can, since the signature covers
      // the ciphertext and needs no clear data.
      EXPECT_EQ(ZU_Message_Verify(r), ZU_Status_SUCCESS);
      ZU_Status status = 99;
      // This call triggers the decryption, so it must come before the comparison with the clear
      // data. The status starts at 99 so that a getter which did not set it would be noticed.
      auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(r, &status));
      EXPECT_EQ(status, ZU_Status_SUCCESS) << "decrypted on access";
      EXPECT_EQ(ZU_Message_get_Data_Size(r, &status), size);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer));
      EXPECT_EQ(ZU_Message_get_Label(r, &status), 0xABCDEF01u);
      EXPECT_EQ(ZU_Message_get_Domain(r, &status), 65535u);
      EXPECT_EQ(ZU_Message_get_Priority(r, &status), -3);
      uint64_t seconds = 0;
      uint32_t fraction = 0;
      EXPECT_EQ(ZU_Message_get_Transmit_Timestamp(r, &seconds, &fraction), ZU_Status_SUCCESS);
      // The setter takes the low half of the seconds first: 1 and 2 combine to 2 * 2^32 + 1.
      EXPECT_EQ(seconds, (uint64_t{2} << 32) | 1);
      EXPECT_EQ(fraction, 3u);

      // A flipped payload byte fails the signature.
      std::vector<uint8_t> tampered = stream;
      // Offset 40 is the first payload byte. The read itself still succeeds, because input does
      // not check signatures; the caller learns of the change from the verify call.
      tampered[40] ^= 0x01;
      ASSERT_EQ(read_stream(r, tampered), ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Message_Verify(r), ZU_Status_VERIFY_FAILED);
    }
  }
}

// Without a cipher the signature covers the clear data, so just the signed flag is set and the
// checksum over the six data bytes follows them directly.
TEST_F(MessageStreamTest, SignedClearStreamCarriesItsSignatureBehindTheData) {
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage sender(make_message(64, nullptr, signer.get(), ZU_Message_Option_SIGN));
  const uint8_t data[6] = {6, 5, 4, 3, 2, 1};
  put_data(sender.get(), data, sizeof data);
  const std::vector<uint8_t> stream = write_stream(sender.get(), 1);
  ASSERT_EQ(stream.size(), 40u + 6 + 4);
  EXPECT_EQ(stream[2], ZU_MESSAGE_STREAM_FLAG_SIGNED);
  const uint32_t mac = checksum(0x5A, data, 6);
  EXPECT_EQ(std::memcmp(stream.data() + 46, &mac, 4), 0) << "at offset 40 + data size";

  ScopedMessage receiver(make_message(64, nullptr, signer.get(), 0));
  ASSERT_EQ(read_stream(receiver.get(), stream), ZU_Status_SUCCESS);
  // The length is taken from the header of the stream, and verification depends on it.
  EXPECT_EQ(receiver.get()->crypto->signature_length, 4u);
  EXPECT_EQ(ZU_Message_Verify(receiver.get()), ZU_Status_SUCCESS);
}

// A required protection that cannot be applied must stop the output instead of letting the message
// go out in clear. The requirement can come from the options or from the force argument, where 1
// stands for encryption and 2 for signing. The three messages differ in who asks: bare has the
// options but no tables, m has both, optional has tables but no options.
TEST_F(MessageStreamTest, RequiredEncryptionOrSigningThatFailsStopsTheStream) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage bare(make_message(16, nullptr, nullptr,
                                  ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  ScopedMessage m(make_message(16, cipher_e.get(), signer.get(),
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  ScopedMessage optional(make_message(16, cipher_e.get(), signer.get(), 0));
  const uint8_t data[3] = {1, 2, 3};
  put_data(m.get(), data, 3);
  put_data(bare.get(), data, 3);
  put_data(optional.get(), data, 3);
  struct Case {
    const char *name;
    ZU_Message_Type message;
    ZU_Status cipher_failure;
    ZU_Status signer_failure;
    uint32_t force;
    ZU_Status expected;
  };
  const Case cases[] = {
      {"options ask, no encryptor", bare.get(), 0, 0, 0, ZU_Status_NOT_SUPPORTED},
      {"options ask, encryption fails", m.get(), ZU_Status_PORT_ERROR, 0, 0, ZU_Status_PORT_ERROR},
      {"options ask, signing fails", m.get(), 0, ZU_Status_TIMEOUT, 0, ZU_Status_TIMEOUT},
      {"force asks, encryption fails", optional.get(), ZU_Status_PORT_ERROR, 0, 1,
       ZU_Status_PORT_ERROR},
      {"force asks, signing fails", optional.get(), 0, ZU_Status_TIMEOUT, 2, ZU_Status_TIMEOUT},
      {"nobody asks, tables would fail", optional.get(), ZU_Status_PORT_ERROR, ZU_Status_TIMEOUT,
       0, ZU_Status_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both failures are set again for each row, zeros included, since the contexts are shared and
    // a failure left over from the row before would change the result.
    cipher_e.context()->fail_with = c.cipher_failure;
    signer.context()->fail_with = c.signer_failure;
    // 128 bytes are more than these three data bytes need even when padded and signed, so a lack
    // of space cannot be the reason for a failure.
    std::vector<uint8_t> buffer(128, 0xCC);
    uint32_t size = 0;
    // The size query must already report the failure, so that a caller does not allocate a buffer
    // for a stream that cannot be produced.
    EXPECT_EQ(ZU_Message_Output_Stream(c.message, nullptr, 0, 0, &size, nullptr, 1, c.force),
              c.expected);
    EXPECT_EQ(ZU_Message_Output_Stream(c.message, buffer.data(), 0, 128, &size, nullptr, 1,
                                       c.force),
              c.expected);
    if (c.expected != ZU_Status_SUCCESS) {
      // Not even the header may be written: encryption and signing have to be settled before the
      // first byte goes out.
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xCC; }))
          << "nothing may go out";
    } else {
      // When nobody requires protection, failing tables are no error. The message goes out in
      // clear, and the cleared flags say so.
      EXPECT_EQ(buffer[2], 0u);
      EXPECT_EQ(std::memcmp(buffer.data() + 40, data, 3), 0);
    }
  }
}

// Output goes part by part, and a part is written completely or not at all. The buffer size counts
// from the start of the buffer, offset included.
TEST_F(MessageStreamTest, OutputStopsAtThePartThatDoesNotFit) {
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(16, nullptr, signer.get(), ZU_Message_Option_SIGN));
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  put_data(m.get(), data, 8);
  // Stream: 40 header + 8 data + 4 signature = 52 bytes at offset 3.
  struct Case {
    uint32_t buffer_size;
    ZU_Status expected;
    size_t written;  // bytes written behind the offset
  };
  // With the offset of 3 the header ends at 43, the data at 51 and the signature at 55. So 42
  // takes nothing, 43 to 50 the header, 51 to 54 header and data, and 55 everything. Size 0 with a
  // real buffer is a failure, unlike the size query with a null buffer.
  const Case cases[] = {{0, 2, 0},  {42, 2, 0},  {43, 2, 40}, {50, 2, 40},
                        {51, 2, 48}, {54, 2, 48}, {55, 0, 52}, {100, 0, 52}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.buffer_size);
    // The extra byte lies behind the size that the call is told, and serves as a guard against
    // writing one byte too many.
    auto buffer = std::make_unique<uint8_t[]>(c.buffer_size + 1);
    std::memset(buffer.get(), 0xCC, c.buffer_size + 1);
    uint32_t size = 0;
    uint32_t header_size = 0;
    EXPECT_EQ(ZU_Message_Output_Stream(m.get(), buffer.get(), 3, c.buffer_size, &size,
                                       &header_size, 1, 0),
              c.expected);
    // The full size is reported even when the stream did not fit, so a caller can retry with a
    // buffer of the right size.
    EXPECT_EQ(size, 52u);
    EXPECT_EQ(header_size, 40u);
    const size_t end = 3 + c.written;
    // The loop includes index buffer_size, the guard byte. Everything before the offset and behind
    // the last complete part must still hold the filler.
    for (size_t i = 0; i <= c.buffer_size; ++i) {
      if (i < 3 || i >= end) {
        ASSERT_EQ(buffer[i], 0xCC) << "byte " << i;
      }
    }
    if (c.written >= 48) {
      EXPECT_EQ(std::memcmp(buffer.get() + 43, data, 8), 0);
    }
  }
  // Offsets near 4 GiB must not wrap around into the buffer.
  uint8_t small[64];
  // In 32 bits 0xFFFFFFF0 + 40 wraps to 24, which is below the given size and would pass a plain
  // comparison. The array has just 64 bytes, so a write at that offset would land far outside it.
  EXPECT_EQ(ZU_Message_Output_Stream(m.get(), small, 0xFFFFFFF0u, 0xFFFFFFFFu, nullptr, nullptr,
                                     0, 0),
            ZU_Status_PORT_ERROR);
}

// The seconds are an 8 byte field at header offset 32, and offsets 1 to 7 put it at each possible
// misalignment. Reading or writing it through a plain 64-bit pointer would fail on machines that
// insist on alignment.
TEST_F(MessageStreamTest, TransmitTimestampSurvivesUnalignedPlacement) {
  ScopedMessage sender(make_message(8, nullptr, nullptr, 0));
  ScopedMessage receiver(make_message(8, nullptr, nullptr, 0));
  ASSERT_EQ(ZU_Message_set_Transmit_Timestamp(sender.get(), 0x11223344u, 0x55667788u, 9),
            ZU_Status_SUCCESS);
  for (uint32_t offset = 1; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    // The message holds no data, so the stream is the bare header and the buffer ends right behind
    // it.
    std::vector<uint8_t> buffer(offset + 40, 0);
    ASSERT_EQ(ZU_Message_Output_Stream(sender.get(), buffer.data(), offset,
                                       static_cast<uint32_t>(buffer.size()), nullptr, nullptr, 0,
                                       0),
              ZU_Status_SUCCESS);
    auto copy = exact_copy(buffer);
    ASSERT_EQ(ZU_Message_Input_Stream(receiver.get(), copy.get(), offset, 0,
                                      static_cast<uint32_t>(buffer.size()), nullptr),
              ZU_Status_SUCCESS);
    uint64_t seconds = 0;
    uint32_t fraction = 0;
    ASSERT_EQ(ZU_Message_get_Transmit_Timestamp(receiver.get(), &seconds, &fraction),
              ZU_Status_SUCCESS);
    // The second setter argument is the high half, so 0x55667788 comes first in the combined
    // number.
    EXPECT_EQ(seconds, 0x5566778811223344ull);
    EXPECT_EQ(fraction, 9u);
  }
}

// A big-endian stream header of the example message, written by hand.
std::vector<uint8_t> big_endian_stream() {
  // In this order the low part of a number sits in its last byte, so data size 4 is in byte 7 of
  // the field at 4 to 7. Source node, fraction and seconds consist of bytes that all differ, so a
  // swap of the wrong width or in the wrong place changes the value.
  std::vector<uint8_t> s(44, 0);
  s[0] = 1;     // sender: big-endian
  s[1] = 3;     // payload format as the sender wrote it
  s[7] = 4;     // data size 4
  s[11] = 4;    // payload size 4
  s[12] = 0x0A; s[13] = 0x0B; s[14] = 0x0C; s[15] = 0x0D;  // source node
  s[19] = 2;    // domain 2
  s[22] = 0x01; s[23] = 0x11;                              // label 273
  s[24] = 0xFF; s[25] = 0xFF; s[26] = 0xFF; s[27] = 0xFE;  // priority -2
  s[28] = 0x01; s[29] = 0x02; s[30] = 0x03; s[31] = 0x04;  // fraction
  for (int i = 0; i < 8; ++i) s[32 + i] = static_cast<uint8_t>(0x10 + i);  // seconds
  s[40] = 'd'; s[41] = 'a'; s[42] = 't'; s[43] = 'a';
  return s;
}

TEST_F(MessageStreamTest, ForeignByteOrderIsSwappedOnInput) {
  // On a big-endian host this stream is in native order and would not exercise the swap.
  if ((qor_internal::host_data_format() & 1) != 0) GTEST_SKIP() << "little-endian host only";
  ScopedMessage m(make_message(16, nullptr, nullptr, 0));
  ASSERT_EQ(read_stream(m.get(), big_endian_stream()), ZU_Status_SUCCESS);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 273u);
  EXPECT_EQ(ZU_Message_get_Domain(m.get(), &status), 2u);
  // The sender's FF FF FF FE has to be swapped before it is taken as signed; read as it lies in
  // memory, it would be -16777217.
  EXPECT_EQ(ZU_Message_get_Priority(m.get(), &status), -2);
  EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 4u);
  EXPECT_EQ(qor_internal::message_get_source_node(m.get()), 0x0A0B0C0Du);
  uint64_t seconds = 0;
  uint32_t fraction = 0;
  ASSERT_EQ(ZU_Message_get_Transmit_Timestamp(m.get(), &seconds, &fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0x1011121314151617ull);
  EXPECT_EQ(fraction, 0x01020304u);
  // The stored header is converted once on input, and its order byte has to change with it, or the
  // fields would be swapped a second time by a later reader.
  EXPECT_EQ(m.get()->header[0], 0u) << "now in host order";
  // The payload is opaque to the stream and is copied without swapping. Its format byte therefore
  // keeps the sender's value, which lets the application decide on any conversion.
  EXPECT_EQ(m.get()->header[1], 3u) << "payload format kept";
  EXPECT_EQ(ZU_Message_Get_Data_Format(m.get()), 3u);
  EXPECT_EQ(std::memcmp(ZU_Message_get_Buffer_Address(m.get(), &status), "data", 4), 0);

  uint32_t label = 0, domain = 0, data_size = 0;
  int32_t priority = 0;
  // Peek gets the untouched source again and has to do the swap itself, since no message is
  // involved that could hold a converted header.
  const std::vector<uint8_t> s = big_endian_stream();
  ZU_Message_Peek_Stream(s.data(), 0, 44, &label, &domain, &data_size, &priority);
  EXPECT_EQ(label, 273u);
  EXPECT_EQ(domain, 2u);
  EXPECT_EQ(data_size, 4u);
  EXPECT_EQ(priority, -2);
}

// A message with no data buffer accepts a stream for its header alone. The header claims four data
// bytes and the source ends at byte 40, yet the read succeeds, because there is nowhere to put a
// payload. The data size is then 0 and not the claimed 4.
TEST_F(MessageStreamTest, HeaderOnlyMessageTakesTheHeader) {
  ScopedMessage m(make_message(0, nullptr, nullptr, 0));
  std::vector<uint8_t> header(kGoldenStream, kGoldenStream + 40);
  // The flags announce ciphertext and a signature that the source does not contain. They are kept
  // as states, so the message still tells how the stream was secured.
  header[2] = ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED;
  ASSERT_EQ(read_stream(m.get(), header), ZU_Status_SUCCESS);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 273u);
  EXPECT_EQ(ZU_Message_get_Priority(m.get(), &status), 5);
  EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 0u);
  EXPECT_EQ(m.get()->options & 0xF0u, kStateEncrypted | kStateSigned);
  // The message holds neither ciphertext nor signature, so none is written.
  uint32_t size = 0;
  std::vector<uint8_t> out(64);
  // Output must look at what is really held and not at the states alone: otherwise the header
  // would promise parts that do not follow it.
  EXPECT_EQ(ZU_Message_Output_Stream(m.get(), out.data(), 0, 64, &size, nullptr, 1, 0),
            ZU_Status_SUCCESS);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(out[2], 0u);
}

// Walks through the limits of an input: the source, the data buffer, the encrypted buffer and the
// signature buffer. The rows share two messages, so each read also has to cope with what an
// earlier success or failure left behind.
TEST_F(MessageStreamTest, InputStatusPaths) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // Encrypted buffer 16 bytes (for 8 bytes of data), signature buffer 4.
  ScopedMessage secured(make_message(8, cipher_e.get(), signer.get(), 0));
  ScopedMessage plain(make_message(8, nullptr, nullptr, 0));
  // The body length is given apart from the sizes in the header, so a row can announce more bytes
  // than the source has.
  const auto stream = [](uint32_t data, uint32_t payload, uint32_t signature, bool encrypted,
                         size_t body) {
    std::vector<uint8_t> s(40 + body, 0x33);
    EXPECT_EQ(ZU_Message_Format_Stream_Header(s.data(), data, payload, signature, 1, 1, 0,
                                              encrypted, 0),
              ZU_Status_SUCCESS);
    return s;
  };
  struct Case {
    const char *name;
    ZU_Message_Type message;
    std::vector<uint8_t> bytes;
    uint32_t offset;
    ZU_Status expected;
  };
  // Limits are tested one step apart: offset 11 needs 51 bytes of a 50 byte source, 9 data bytes
  // exceed the 8 byte buffer, and a body of 7 is one short of 8. A source below 40 bytes counts as
  // empty, not as too big. The offset near 4 GiB would wrap to 24 in 32 bits. In the last row the
  // four signature bytes are absent, which does not matter because the message has no place for
  // them.
  const Case cases[] = {
      {"shorter than a header", plain.get(), std::vector<uint8_t>(39, 0), 0, ZU_Status_EMPTY},
      {"header past the end at the offset", plain.get(), stream(0, 0, 0, false, 10), 11,
       ZU_Status_TOO_BIG},
      {"offset near 4 GiB", plain.get(), stream(0, 0, 0, false, 10), 0xFFFFFFF0u,
       ZU_Status_TOO_BIG},
      {"data larger than the buffer", plain.get(), stream(9, 9, 0, false, 9), 0,
       ZU_Status_TOO_BIG},
      {"data past the end of the source", plain.get(), stream(8, 8, 0, false, 7), 0,
       ZU_Status_TOO_BIG},
      {"clear data fits", plain.get(), stream(8, 8, 0, false, 8), 0, ZU_Status_SUCCESS},
      {"ciphertext larger than its buffer", secured.get(), stream(8, 24, 0, true, 24), 0,
       ZU_Status_TOO_BIG},
      {"ciphertext past the end of the source", secured.get(), stream(8, 16, 0, true, 15), 0,
       ZU_Status_TOO_BIG},
      {"clear size of ciphertext above the buffer", secured.get(), stream(9, 16, 0, true, 16), 0,
       ZU_Status_TOO_BIG},
      {"ciphertext fits", secured.get(), stream(8, 16, 0, true, 16), 0, ZU_Status_SUCCESS},
      {"signature larger than its buffer", secured.get(), stream(4, 4, 5, false, 9), 0,
       ZU_Status_TOO_BIG},
      {"signature past the end of the source", secured.get(), stream(4, 4, 4, false, 7), 0,
       ZU_Status_TOO_BIG},
      {"signature fits", secured.get(), stream(4, 4, 4, false, 8), 0, ZU_Status_SUCCESS},
      {"ciphertext without an encrypted buffer", plain.get(), stream(8, 16, 0, true, 16), 0,
       ZU_Status_NOT_SUPPORTED},
      {"signature without a signature buffer is skipped", plain.get(), stream(4, 4, 4, false, 4),
       0, ZU_Status_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The heap block has exactly the size of the source, so a limit checked too late turns into a
    // sanitizer report even where the status is right.
    auto copy = exact_copy(c.bytes);
    EXPECT_EQ(ZU_Message_Input_Stream(c.message, copy.get(), c.offset, 0,
                                      static_cast<uint32_t>(c.bytes.size()), nullptr),
              c.expected);
    ZU_Status status = 99;
    // Holds after failures too: a refused header that claims 9 bytes must not leave a data size
    // larger than the 8 byte buffer, or a later reader of the data would run past its end.
    EXPECT_LE(ZU_Message_get_Data_Size(c.message, &status), 8u);
  }
  // The size claims 100 bytes, so just the test for null can stop this read.
  EXPECT_EQ(ZU_Message_Input_Stream(plain.get(), nullptr, 0, 0, 100, nullptr),
            ZU_Status_NULL_ARGUMENT);
}

// A receiver without a cipher cannot use an encrypted stream and must refuse it. Copying the
// payload into the data buffer would hand ciphertext to the application as if it were the message.
TEST_F(MessageStreamTest, CiphertextIsNeverTakenForClearData) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedMessage sender(make_message(16, cipher_e.get(), nullptr, ZU_Message_Option_ENCRYPT));
  const uint8_t data[5] = {'c', 'l', 'e', 'a', 'r'};
  put_data(sender.get(), data, 5);
  const std::vector<uint8_t> stream = write_stream(sender.get(), 1);
  ScopedMessage receiver(make_message(16, nullptr, nullptr, 0));
  // Gives the receiver old data of 3 bytes, so the size of 0 below proves that the failed read
  // cleared it and did not just leave an empty message empty.
  put_data(receiver.get(), data, 3);
  EXPECT_EQ(read_stream(receiver.get(), stream), ZU_Status_NOT_SUPPORTED);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_get_Data_Size(receiver.get(), &status), 0u) << "no data to mistake";
  EXPECT_EQ(ZU_Message_get_Label(receiver.get(), &status), 0u);
}

// After an encrypted read the message has two lengths: 16 for the ciphertext it holds and 10 for
// the clear data it will have after decryption. The data buffer has room for the 16 bytes that are
// copied there meanwhile.
TEST_F(MessageStreamTest, EncryptedInputCopiesCiphertextAndKeepsTheClearSize) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedMessage sender(make_message(16, cipher_e.get(), nullptr, ZU_Message_Option_ENCRYPT));
  ScopedMessage receiver(make_message(16, cipher_e.get(), nullptr, 0));
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  put_data(sender.get(), data, 10);
  const std::vector<uint8_t> stream = write_stream(sender.get(), 1);
  ASSERT_EQ(read_stream(receiver.get(), stream), ZU_Status_SUCCESS);
  ZU_Message_Type r = receiver.get();
  EXPECT_EQ(r->crypto->encrypted_length, 16u);
  EXPECT_EQ(r->data_size, 10u);
  EXPECT_EQ(std::memcmp(r->data, stream.data() + 40, 16), 0) << "ciphertext copied to the data";
  EXPECT_EQ(r->options & kStateInStep, 0u) << "a decrypt after a receive always runs";
  // The once option must not make the decrypt skip its work here. The cleared in-step state shows
  // that the data buffer still holds ciphertext.
  r->options |= ZU_Message_Option_ONCE;
  EXPECT_EQ(ZU_Message_Decrypt(r), ZU_Status_SUCCESS);
  EXPECT_EQ(std::memcmp(r->data, data, 10), 0);

  // A clear stream afterwards zeroes the encrypted data size.
  ScopedMessage clear_sender(make_message(16, nullptr, nullptr, 0));
  put_data(clear_sender.get(), data, 2);
  // Reuses the message that just held ciphertext. If its old length or state survived the clear
  // stream, a later decrypt would overwrite the new data with the old message.
  ASSERT_EQ(read_stream(r, write_stream(clear_sender.get(), 1)), ZU_Status_SUCCESS);
  EXPECT_EQ(r->crypto->encrypted_length, 0u);
  EXPECT_EQ(r->options & kStateEncrypted, 0u);
  // With no ciphertext in the message, decrypting is reported as ZU_Status_NOT_SIGNED, despite
  // what the name suggests, and not as a success that did nothing.
  EXPECT_EQ(ZU_Message_Decrypt(r), ZU_Status_NOT_SIGNED);
}

// The two headers disagree on purpose: the source says label 273 and four bytes, the separate one
// label 99 and two bytes. The separate header has to win for all fields, including the number of
// bytes copied.
TEST_F(MessageStreamTest, HeaderArgumentReplacesTheSourceHeader) {
  ScopedMessage m(make_message(16, nullptr, nullptr, 0));
  std::vector<uint8_t> source(kGoldenStream, kGoldenStream + 44);
  uint8_t header[40];
  ASSERT_EQ(ZU_Message_Format_Stream_Header(header, 2, 2, 0, 99, 3, 1, 0, 0), ZU_Status_SUCCESS);
  auto copy = exact_copy(source);
  // The source size still counts all 44 bytes, because the place of the unused header remains part
  // of the source.
  ASSERT_EQ(ZU_Message_Input_Stream(m.get(), copy.get(), 0, 0, 44, header), ZU_Status_SUCCESS);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Message_get_Label(m.get(), &status), 99u);
  EXPECT_EQ(ZU_Message_get_Data_Size(m.get(), &status), 2u);
  auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m.get(), &status));
  EXPECT_EQ(buffer[0], 0xA1) << "the payload still follows the header's place in the source";
}

// Peek returns no status, so zeroed outputs are the sole sign that no header could be read. The
// outputs start as all ones, which makes an output that was left alone visible.
TEST_F(MessageStreamTest, PeekWritesEveryOutputEvenOnShortInput) {
  const std::vector<uint8_t> golden(kGoldenStream, kGoldenStream + 44);
  struct Case {
    const char *name;
    const uint8_t *source;
    uint32_t offset;
    uint32_t size;
  };
  auto copy = exact_copy(golden);
  // Offset 5 fails because 5 + 40 is 45, one more than the 44 bytes there are. The last offset
  // would wrap to 24 in 32 bits and seem to fit.
  const Case cases[] = {
      {"null source", nullptr, 0, 44},
      {"39 bytes", copy.get(), 0, 39},
      {"header past the end", copy.get(), 5, 44},
      {"offset near 4 GiB", copy.get(), 0xFFFFFFF0u, 44},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t label = 0xFFFFFFFFu, domain = 0xFFFFFFFFu, data_size = 0xFFFFFFFFu;
    int32_t priority = -1;
    ZU_Message_Peek_Stream(c.source, c.offset, c.size, &label, &domain, &data_size, &priority);
    EXPECT_EQ(label, 0u);
    EXPECT_EQ(domain, 0u);
    EXPECT_EQ(data_size, 0u);
    EXPECT_EQ(priority, 0);
  }
  // A caller may ask for some of the values only, so a null output has to be skipped. Here all
  // four are null while the header itself is valid.
  ZU_Message_Peek_Stream(copy.get(), 0, 44, nullptr, nullptr, nullptr, nullptr);
  uint32_t label = 0;
  std::vector<uint8_t> shifted(4, 0);
  shifted.insert(shifted.end(), golden.begin(), golden.end());
  auto shifted_copy = exact_copy(shifted);
  // The size is 48 and not 44 because it counts from the start of the source, not from the offset.
  ZU_Message_Peek_Stream(shifted_copy.get(), 4, 48, &label, nullptr, nullptr, nullptr);
  if (qor_internal::host_data_format() == 0) {
    EXPECT_EQ(label, 273u);
  }
}

// This function builds a header from plain arguments, without a message. The 0xEE filler makes it
// possible to tell written bytes from those left alone.
TEST_F(MessageStreamTest, FormatStreamHeaderWritesEveryFieldButTheSourceNode) {
  uint8_t header[40];
  std::memset(header, 0xEE, sizeof header);
  EXPECT_EQ(ZU_Message_Format_Stream_Header(nullptr, 1, 1, 0, 1, 1, 1, 0, 0),
            ZU_Status_INVALID_HANDLE);
  // Signature size and domain have 16 bits in the header. 0x10000 would be cut to 0 there, so it
  // is refused instead of stored.
  EXPECT_EQ(ZU_Message_Format_Stream_Header(header, 1, 1, 0x10000, 1, 1, 1, 0, 0),
            ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Message_Format_Stream_Header(header, 1, 1, 0, 1, 0x10000, 1, 0, 0),
            ZU_Status_INVALID_PARAMETER);
  // A refused call changes nothing: the arguments are checked before the first byte is written.
  EXPECT_TRUE(
      std::all_of(std::begin(header), std::end(header), [](uint8_t b) { return b == 0xEE; }));

  const uint8_t order = qor_internal::host_data_format() & 1;
  ASSERT_EQ(ZU_Message_Format_Stream_Header(header, 100, 112, 20, 0x01020304u, 0xFFFF, -9, 1, 1),
            ZU_Status_SUCCESS);
  EXPECT_EQ(header[0], order);
  EXPECT_EQ(header[1], order ^ 1) << "foreign payload";
  // The signed flag follows from the signature size of 20. The call has no argument for what the
  // signature covers, so the ciphertext flag stays clear although the payload is encrypted.
  EXPECT_EQ(header[2], ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED);
  EXPECT_EQ(header[3], 0u);
  using qor_internal::load_field;
  EXPECT_EQ(load_field<uint32_t>(header, 4), 100u);
  EXPECT_EQ(load_field<uint32_t>(header, 8), 112u);
  // The caller must fill in bytes 12 to 15 itself if the buffer did not already hold a meaningful
  // source node.
  EXPECT_EQ(load_field<uint32_t>(header, 12), 0xEEEEEEEEu) << "source node left alone";
  EXPECT_EQ(load_field<uint16_t>(header, 16), 20u);
  EXPECT_EQ(load_field<uint16_t>(header, 18), 0xFFFFu);
  EXPECT_EQ(load_field<uint32_t>(header, 20), 0x01020304u);
  EXPECT_EQ(load_field<int32_t>(header, 24), -9);
  // The timestamp has no argument either, but unlike the source node it is set to zero, both the
  // fraction and the seconds.
  EXPECT_EQ(load_field<uint32_t>(header, 28), 0u);
  EXPECT_EQ(load_field<uint64_t>(header, 32), 0u);

  // The second call works on the header that the first one filled. The flags and the payload
  // format must be replaced and not merged, or a clear stream would still be marked as encrypted
  // and signed.
  ASSERT_EQ(ZU_Message_Format_Stream_Header(header, 4, 4, 0, 1, 1, 1, 0, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(header[1], order);
  EXPECT_EQ(header[2], 0u);
}

// Every header field of a secured stream at its offset, little-endian: the
// example above leaves most of them zero.
TEST_F(MessageStreamTest, GoldenSecuredHeaderPutsEveryFieldInPlace) {
  // The expected bytes are in little-endian order, which output produces only on such a host.
  if (qor_internal::host_data_format() != 0) GTEST_SKIP() << "the example is little-endian";
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedMessage m(make_message(32, cipher_e.get(), signer.get(),
                               ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
  ASSERT_EQ(ZU_Message_set_Label(m.get(), 0xA1B2C3D4u), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Message_set_Domain(m.get(), 0x0102), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Message_set_Priority(m.get(), -2), ZU_Status_SUCCESS);
  ASSERT_EQ(qor_internal::message_set_source_node(m.get(), 0x01020304u), ZU_Status_SUCCESS);
  // The arguments are low seconds, high seconds and fraction, while the header holds the fraction
  // first and then the seconds as one 64-bit number, with the low half in front.
  ASSERT_EQ(ZU_Message_set_Transmit_Timestamp(m.get(), 0x55667788u, 0x11223344u, 0x0A0B0C0Du),
            ZU_Status_SUCCESS);
  const uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  put_data(m.get(), data, sizeof data);
  const std::vector<uint8_t> stream = write_stream(m.get(), 1);
  ASSERT_EQ(stream.size(), 40u + 16 + 4);
  const uint8_t expected[40] = {
      0x00, 0x00, 0xE0, 0x00,                          // formats, flags, reserved
      0x0B, 0x00, 0x00, 0x00,                          // data size 11
      0x10, 0x00, 0x00, 0x00,                          // payload size 16
      0x04, 0x03, 0x02, 0x01,                          // source node
      0x04, 0x00,                                      // signature size 4
      0x02, 0x01,                                      // domain 0x0102
      0xD4, 0xC3, 0xB2, 0xA1,                          // label
      0xFE, 0xFF, 0xFF, 0xFF,                          // priority -2
      0x0D, 0x0C, 0x0B, 0x0A,                          // transmit fraction
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // transmit seconds
  };
  // The header alone is compared here; the size check above already accounts for the 16 payload
  // and 4 signature bytes behind it.
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), stream.begin()));
}

// Stream whose header, payload and signature are given byte by byte: what a
// peer may send, not what a sender would write.
std::vector<uint8_t> forged_stream(uint8_t flags, const std::vector<uint8_t> &payload,
                                   uint32_t data_size, const std::vector<uint8_t> &signature) {
  // Starts from zeros because the format call leaves the source node bytes as they are.
  std::vector<uint8_t> s(40, 0);
  EXPECT_EQ(ZU_Message_Format_Stream_Header(s.data(), data_size,
                                            static_cast<uint32_t>(payload.size()),
                                            static_cast<uint32_t>(signature.size()), 5, 0, 0, 0,
                                            0),
            ZU_Status_SUCCESS);
  // Overwrites the flags that the format call derived from its arguments. That call could not
  // produce a signed flag with no signature bytes, or a ciphertext flag on a clear payload.
  s[2] = flags;
  s.insert(s.end(), payload.begin(), payload.end());
  s.insert(s.end(), signature.begin(), signature.end());
  return s;
}

// Builds the right checksum for the input and keeps its first bytes. With an empty input the
// result depends on no data, so anyone who can compute the checksum can attach it to any message.
std::vector<uint8_t> mac_of(const std::vector<uint8_t> &input, size_t keep = 4) {
  const uint32_t mac = checksum(0x5A, input.data(), static_cast<uint32_t>(input.size()));
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &mac, 4);
  bytes.resize(keep);
  return bytes;
}

// A peer's stream must not pass verification with a signature that covers
// other bytes than the data it carries, or with a shortened signature that a
// verifier comparing leading bytes would take (one byte is guessed in 256
// tries).
TEST_F(MessageStreamTest, ForgedSignatureClaimsDoNotVerify) {
  // This signer accepts a signature whose leading bytes match, however few are given. The length
  // check therefore has to come from the message code, which is the point of the shortened rows.
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kPrefixSigner);
  const std::vector<uint8_t> evil = {'e', 'v', 'i', 'l'};
  constexpr uint8_t kSigned = ZU_MESSAGE_STREAM_FLAG_SIGNED;
  constexpr uint8_t kOverCiphertext = ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT;
  struct Case {
    const char *name;
    uint8_t flags;
    std::vector<uint8_t> signature;
    ZU_Status verified;
  };
  // The first row shows that a proper signature passes, so the failures below it have their own
  // cause. In the second, a verifier that followed the flag would check zero bytes of ciphertext,
  // match the checksum of nothing and accept the data unchecked. In the last, comparing zero bytes
  // would match anything.
  const Case cases[] = {
      {"whole signature over the data", kSigned, mac_of(evil), ZU_Status_SUCCESS},
      {"signature said to cover ciphertext the stream does not carry",
       kSigned | kOverCiphertext, mac_of({}), ZU_Status_VERIFY_FAILED},
      {"one byte of the right signature", kSigned, mac_of(evil, 1), ZU_Status_VERIFY_FAILED},
      {"three bytes of the right signature", kSigned, mac_of(evil, 3), ZU_Status_VERIFY_FAILED},
      {"no signature bytes", kSigned, {}, ZU_Status_VERIFY_FAILED},
  };
  for (uint32_t options : {0u, ZU_Message_Option_INLINE_CRYPTO}) {
    // One receiver serves all rows, so the valid signature from the first row must not be left in
    // use when a later stream brings a shorter one or none.
    ScopedMessage receiver(make_message(64, cipher_e.get(), signer.get(), options));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The forged streams are well formed and are read without an error. A receiver that skips
      // the verify call gets no hint from the read status.
      ASSERT_EQ(read_stream(receiver.get(), forged_stream(c.flags, evil, 4, c.signature)),
                ZU_Status_SUCCESS);
      EXPECT_EQ(ZU_Message_Verify(receiver.get()), c.verified);
    }
  }
}

// A read that fails part way leaves the message claiming only what it read:
// no ciphertext or signature state over buffers that were not filled.
TEST_F(MessageStreamTest, FailedInputClaimsOnlyWhatItRead) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  // Encrypted buffer 16 bytes (for 8 bytes of data), signature buffer 4.
  ScopedMessage secured(make_message(8, cipher_e.get(), signer.get(), 0));
  ScopedMessage plain(make_message(8, nullptr, nullptr, 0));
  constexpr uint8_t kEncrypted = ZU_MESSAGE_STREAM_FLAG_ENCRYPTED;
  constexpr uint8_t kAll = ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED |
                           ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT;
  const std::vector<uint8_t> ciphertext(16, 0x08);
  std::vector<uint8_t> cut_signature = forged_stream(kAll, ciphertext, 8, {1, 2, 3, 4});
  // The header still announces four signature bytes while the source now ends after three.
  cut_signature.pop_back();
  struct Case {
    const char *name;
    ZU_Message_Type message;
    std::vector<uint8_t> bytes;
    ZU_Status read;
    uint32_t states;
  };
  // The expected states follow the order of reading, payload first and signature second. When the
  // signature does not fit, the 16 ciphertext bytes are already stored, so the encrypted state
  // stays, but neither signature state may appear. When the payload itself fails, no state is
  // left.
  const Case cases[] = {
      {"ciphertext larger than its buffer", secured.get(),
       forged_stream(kAll, std::vector<uint8_t>(24, 8), 8, {1, 2, 3, 4}), ZU_Status_TOO_BIG, 0},
      {"ciphertext past the end of the source", secured.get(),
       [&] {
         std::vector<uint8_t> s = forged_stream(kEncrypted, ciphertext, 8, {});
         // Removes the last ciphertext byte while the payload size in the header stays 16.
         s.resize(s.size() - 1);
         return s;
       }(),
       ZU_Status_TOO_BIG, 0},
      {"signature larger than its buffer", secured.get(),
       forged_stream(kAll, ciphertext, 8, {1, 2, 3, 4, 5}), ZU_Status_TOO_BIG, kStateEncrypted},
      {"signature past the end of the source", secured.get(), cut_signature, ZU_Status_TOO_BIG,
       kStateEncrypted},
      {"clear data past the end of the source", secured.get(),
       forged_stream(ZU_MESSAGE_STREAM_FLAG_SIGNED, {1, 2, 3}, 4, {}), ZU_Status_TOO_BIG, 0},
      {"ciphertext without an encrypted buffer", plain.get(),
       forged_stream(kAll, ciphertext, 8, {1, 2, 3, 4}), ZU_Status_NOT_SUPPORTED, 0},
      {"everything read", secured.get(), forged_stream(kAll, ciphertext, 8, {1, 2, 3, 4}),
       ZU_Status_SUCCESS, kStateEncrypted | kStateSigned | kStateSignedCiphertext},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_stream(c.message, c.bytes), c.read);
    EXPECT_EQ(c.message->options & 0xF0u, c.states);
    if ((c.states & kStateSigned) == 0) {
      // Any failure status will do, since the reason differs between rows: one message has no
      // signer at all, the others have no signature.
      EXPECT_NE(ZU_Message_Verify(c.message), ZU_Status_SUCCESS);
    }
    // What is written out again carries only what the message holds.
    uint32_t size = 0;
    std::vector<uint8_t> out(128);
    // Neither message requires encryption or signing, so output succeeds even after a failed read
    // and just leaves out what is not there.
    ASSERT_EQ(ZU_Message_Output_Stream(c.message, out.data(), 0, 128, &size, nullptr, 1, 0),
              ZU_Status_SUCCESS);
    // Masks the flags of the new stream with the inverted states, so a flag without its matching
    // state remains as a set bit. This works because flags and states use the same bit positions;
    // changing one set of constants without the other would break the check.
    EXPECT_EQ(out[2] & ~c.states & 0xE0u, 0u);
  }
}

// The header's data size is not covered by a signature: a decryption that
// yields less clear data than it claims, or a table that claims more than
// the buffer took, is a failure, not clear data with stale bytes behind it.
TEST_F(MessageStreamTest, DecryptionMustYieldTheClaimedClearSize) {
  ScopedEncryptor cipher_e(kPaddingCipher);
  ScopedMessage sender(make_message(16, cipher_e.get(), nullptr, ZU_Message_Option_ENCRYPT));
  ScopedMessage receiver(make_message(16, cipher_e.get(), nullptr, 0));
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  put_data(sender.get(), data, sizeof data);
  const std::vector<uint8_t> stream = write_stream(sender.get(), 1);
  ASSERT_EQ(stream.size(), 40u + 16);
  struct Case {
    uint32_t claimed_data_size;  // written into the header
    uint32_t decrypt_claim;      // clear length the table reports (0: the true one)
    ZU_Status decrypted;
  };
  // The true clear size is 10. Claims of 9 and 0 pass, as the decryption yields enough bytes for
  // them, while 11 and 16 would expose bytes it did not write, even though both fit the 16 byte
  // buffer. In the last two rows the header is honest but the table reports 17 and 1000 bytes,
  // more than the buffer can take.
  const Case cases[] = {
      {10, 0, ZU_Status_SUCCESS},  {9, 0, ZU_Status_SUCCESS},  {0, 0, ZU_Status_SUCCESS},
      {11, 0, ZU_Status_TOO_BIG},  {16, 0, ZU_Status_TOO_BIG}, {10, 17, ZU_Status_TOO_BIG},
      {10, 1000, ZU_Status_TOO_BIG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.claimed_data_size << " / " << c.decrypt_claim);
    std::vector<uint8_t> forged = stream;
    // Changes nothing but the data size at offset 4. The ciphertext stays intact, so the
    // decryption itself works and just the comparison of sizes can object.
    qor_internal::store_field<uint32_t>(forged.data(), 4, c.claimed_data_size);
    // Reading accepts each of these claims, as none exceeds the buffer. The true size is known
    // only once the padding has been removed. The read also clears the in-step state left by the
    // row before.
    ASSERT_EQ(read_stream(receiver.get(), forged), ZU_Status_SUCCESS);
    cipher_e.context()->decrypt_claim = c.decrypt_claim;
    EXPECT_EQ(ZU_Message_Decrypt(receiver.get()), c.decrypted);
    ZU_Message_Type r = receiver.get();
    if (c.decrypted == ZU_Status_SUCCESS) {
      EXPECT_NE(r->options & kStateInStep, 0u);
      // Compares as many bytes as were claimed, which for a claim of 0 is none.
      EXPECT_EQ(std::memcmp(r->data, data, c.claimed_data_size), 0);
    } else {
      EXPECT_EQ(r->options & kStateInStep, 0u) << "clear data and ciphertext are not in step";
      ZU_Status status = 99;
      // Because the message is not in step, the getter attempts the decryption again and has to
      // pass on the same failure, so that callers who do not decrypt explicitly learn of it as
      // well.
      ZU_Message_get_Buffer_Address(r, &status);
      EXPECT_EQ(status, c.decrypted) << "the data buffer getter reports it too";
    }
    // Reset only now, since the getter above still needs the false claim to fail in the same way.
    cipher_e.context()->decrypt_claim = 0;
    // The decryption does not correct the size to the true one: a claim of 9 stays 9, and a failed
    // claim of 11 stays 11.
    EXPECT_EQ(r->data_size, c.claimed_data_size);
  }
}

}  // namespace
