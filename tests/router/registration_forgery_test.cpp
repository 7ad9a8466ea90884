// Forged signatures on registration traffic: a router that requires
// authentication takes only registrations whose whole signature covers the
// entries they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "registration_fixture.hpp"

namespace {

using namespace registration_test;
using message_test::checksum;
using message_test::kPaddingCipher;
using message_test::kPrefixSigner;
using message_test::ScopedEncryptor;

constexpr uint8_t kKey = 0x5A;
constexpr uint32_t kLabel = 300;

std::vector<uint8_t> mac_bytes(const std::vector<uint8_t> &input, size_t keep) {
  const uint32_t mac = checksum(kKey, input.data(), static_cast<uint32_t>(input.size()));
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &mac, 4);
  bytes.resize(keep);
  return bytes;
}

// An unsigned registration stream given the flags and the signature a forger
// chooses.
std::vector<uint8_t> forged(uint8_t flags, const std::vector<uint8_t> &signature) {
  std::vector<uint8_t> stream = registration_stream({reg(kLabel)});
  stream[2] = flags;
  qor_internal::store_field<uint16_t>(stream.data(), 16, static_cast<uint16_t>(signature.size()));
  stream.insert(stream.end(), signature.begin(), signature.end());
  return stream;
}

TEST(RegistrationForgery, OnlyAWholeSignatureOverTheEntriesIsTaken) {
  const std::vector<uint8_t> entries = wire_entries({reg(kLabel)});
  constexpr uint8_t kSigned = ZU_MESSAGE_STREAM_FLAG_SIGNED;
  struct Case {
    const char *name;
    std::vector<uint8_t> stream;
    bool accepted;
  };
  const Case cases[] = {
      {"whole signature over the entries", forged(kSigned, mac_bytes(entries, 4)), true},
      // The signature of an empty response, said to cover ciphertext that
      // the stream does not carry.
      {"signature over nothing claimed for ciphertext",
       forged(kSigned | ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT, mac_bytes({}, 4)), false},
      {"first byte of the right signature", forged(kSigned, mac_bytes(entries, 1)), false},
      {"no signature bytes", forged(kSigned, {}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEncryptor signer(kPrefixSigner, kKey);
    ScopedEncryptor cipher(kPaddingCipher, 0x21);
    auto configuration = node_configuration(4);
    configuration.REQUIRE_AUTHENTICATION = 1;
    Node node(configuration, cipher.get(), signer.get());
    Capture capture;
    TestStack stack(node, capture);
    ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
    ASSERT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, c.stream), ZU_Status_SUCCESS);
    EXPECT_EQ(senders_of(node.database(), kLabel).size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  }
}

}  // namespace
