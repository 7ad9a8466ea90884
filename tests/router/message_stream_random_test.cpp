// Random and mutated streams of random lengths read into messages of every
// layout: no read may leave the source, no write may leave a buffer, and the
// message stays consistent. Each input sits in a heap block of exactly its
// size, so AddressSanitizer builds see any overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "router/message_internal.hpp"
#include "tests/router/message_test_ciphers.hpp"

namespace {

using namespace message_test;

// The minimum counts checked at the end of the test scale with this number: at 20000, each outcome
// must occur more than 200 times and more than 2000 round trips must complete.
constexpr int kIterations = 20000;

// `cipher` and `signer` choose whether a message gets the fixture's encryptor objects or null;
// `size` and `options` go to make_message unchanged.
struct Layout {
  const char *name;
  uint32_t size;
  bool cipher;
  bool signer;
  uint32_t options;
};

// The seeds carry up to 40 bytes of data, so they fit the 64-byte layouts but exceed the 16, 8 and
// 0-byte ones.
const Layout kLayouts[] = {
    {"plain", 64, false, false, 0},
    {"secured lazy", 64, true, true, 0},
    {"secured inline small", 8, true, true, ZU_Message_Option_INLINE_CRYPTO},
    {"header only", 0, true, true, 0},
    {"signer only", 16, false, true, ZU_Message_Option_INLINE_CRYPTO},
};

// Holds after refused reads too, so callers check it whatever the status was. A failed ASSERT here
// leaves only this function; the calling test records the failure and runs on.
void expect_consistent(ZU_Message_Type m) {
  ASSERT_LE(m->data_size, m->buffer_size);
  if (m->crypto != nullptr) {
    ASSERT_LE(m->crypto->encrypted_length, m->crypto->encrypted_size);
    ASSERT_LE(m->crypto->signature_length, m->crypto->signature_size);
  }
}

// Malformed input may be refused, but only with these codes. The test's final loop requires the
// same four to occur, so a change here belongs there as well.
bool allowed_input_status(ZU_Status status) {
  switch (status) {
    case ZU_Status_SUCCESS:
    case ZU_Status_EMPTY:
    case ZU_Status_TOO_BIG:
    case ZU_Status_NOT_SUPPORTED:
      return true;
    default:
      return false;
  }
}

// The messages are built once per test and reused by every iteration, so each read lands on
// whatever state the previous reads, decryptions and refusals left behind.
class MessageStreamRandomTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const Layout &layout : kLayouts) {
      // Two messages per layout, stored side by side: layout i sits at 2i and 2i + 1. The test
      // relies on this order to find a message and its twin.
      for (int copy = 0; copy < 2; ++copy) {
        messages_.push_back(make_message(layout.size, layout.cipher ? cipher_.get() : nullptr,
                                         layout.signer ? signer_.get() : nullptr,
                                         layout.options));
      }
    }
    seeds_ = make_seeds();
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the messages go while the cipher and
    // signer they were given still exist.
    for (ZU_Message_Type m : messages_) EXPECT_EQ(ZU_Message_Delete(m), ZU_Status_SUCCESS);
  }

  // Valid streams to mutate: clear, encrypted and signed, signed only.
  std::vector<std::vector<uint8_t>> make_seeds() {
    std::vector<std::vector<uint8_t>> seeds;
    const uint8_t data[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Four option sets by four data sizes give 16 seeds. Each message has both cipher and signer;
    // only the options differ.
    for (uint32_t options : {0u, ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN,
                             ZU_Message_Option_SIGN, ZU_Message_Option_ENCRYPT}) {
      for (uint32_t n : {0u, 4u, 8u, 40u}) {
        ScopedMessage m(make_message(64, cipher_.get(), signer_.get(), options));
        put_data(m.get(), data, n);
        ZU_Message_set_Label(m.get(), 273);
        uint32_t size = 0;
        // With a null buffer the call only reports the size needed; the second call then writes
        // into a vector of exactly that size.
        EXPECT_EQ(ZU_Message_Output_Stream(m.get(), nullptr, 0, 0, &size, nullptr, 1, 0),
                  ZU_Status_SUCCESS);
        std::vector<uint8_t> stream(size);
        EXPECT_EQ(ZU_Message_Output_Stream(m.get(), stream.data(), 0, size, nullptr, nullptr, 1,
                                           0),
                  ZU_Status_SUCCESS);
        seeds.push_back(stream);
      }
    }
    return seeds;
  }

  // A quarter of the inputs are pure noise of 0 to 199 bytes. The rest are a seed with one to four
  // mutations applied on top of each other, which keeps enough structure to get past the first
  // checks.
  std::vector<uint8_t> random_input(std::mt19937 &rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> input;
    if (rng() % 4 == 0) {
      input.resize(rng() % 200);
      for (auto &b : input) b = static_cast<uint8_t>(byte(rng));
      return input;
    }
    input = seeds_[rng() % seeds_.size()];
    const int mutations = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < mutations; ++i) {
      switch (rng() % 6) {
        case 0:  // flip a byte
          // The XOR value is 1 to 255, never 0, so the byte really changes.
          if (!input.empty()) input[rng() % input.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
          break;
        case 1: {  // rewrite a size field with something large or small
          static const size_t kFields[] = {4, 8, 16};
          const size_t at = kFields[rng() % 3];
          // 64 and 65 lie on either side of the largest layout size, 7 just below the 8-byte one;
          // the biggest values provoke overflow in size sums.
          const uint32_t values[] = {0u, 1u, 7u, 64u, 65u, 0xFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu,
                                     static_cast<uint32_t>(rng())};
          const uint32_t value = values[rng() % std::size(values)];
          // Offset 16 takes only the first two bytes of the value, so the bytes after them stay as
          // they were. Inputs too short for the field are left alone.
          if (input.size() >= at + 4) std::memcpy(input.data() + at, &value, at == 16 ? 2 : 4);
          break;
        }
        case 2:  // flags and byte order
          if (input.size() >= 3) {
            input[rng() % 3] = static_cast<uint8_t>(byte(rng));
          }
          break;
        case 3:  // truncate
          // The new length is 0 to the old one inclusive; the + 1 also keeps the modulus nonzero
          // when the input is already empty.
          input.resize(rng() % (input.size() + 1));
          break;
        case 4:  // extend with noise
          for (int k = static_cast<int>(rng() % 40); k > 0; --k) {
            input.push_back(static_cast<uint8_t>(byte(rng)));
          }
          break;
        case 5:  // prepend noise, to be skipped with an offset
          // Inserts 0 to 7 copies of one byte, which shifts every later field.
          input.insert(input.begin(), rng() % 8, static_cast<uint8_t>(byte(rng)));
          break;
      }
    }
    return input;
  }

  ScopedEncryptor cipher_{kPaddingCipher};
  ScopedEncryptor signer_{kChecksumSigner};
  std::vector<ZU_Message_Type> messages_;
  std::vector<std::vector<uint8_t>> seeds_;
};

TEST_F(MessageStreamRandomTest, RandomStreamsNeverLeaveTheirBuffers) {
  // The fixed seed makes runs repeatable. Generator and messages carry over between iterations, so
  // reproducing a late failure means running the earlier ones too.
  std::mt19937 rng(20240611u);
  std::map<ZU_Status, int> seen;
  int round_trips = 0;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE(iteration);
    const std::vector<uint8_t> bytes = random_input(rng);
    auto input = std::make_unique<uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(input.get(), bytes.data(), bytes.size());
    const auto size = static_cast<uint32_t>(bytes.size());
    uint32_t offset = 0;
    switch (rng() % 4) {
      // Reaches up to 7 past the end: a 40-byte input gets offsets 0 to 47.
      case 0: offset = size == 0 ? 0 : static_cast<uint32_t>(rng() % (size + 8)); break;
      // Offsets this high make 32-bit sums wrap: 0xFFFFFFF0 + 40 becomes 24, which would pass a
      // careless bounds check.
      case 1: offset = 0xFFFFFFFFu - static_cast<uint32_t>(rng() % 64); break;
      default: break;
    }
    // The source size may be claimed smaller than the block, never larger.
    const uint32_t claimed = rng() % 8 == 0 && size != 0 ? static_cast<uint32_t>(rng() % size)
                                                         : size;

    uint32_t label = 1, domain = 1, data_size = 1;
    int32_t priority = 1;
    // The status is ignored because noise may be refused. The outputs start at 1, so the domain
    // check below holds even if the call leaves them untouched.
    ZU_Message_Peek_Stream(input.get(), offset, claimed, &label, &domain, &data_size, &priority);
    ASSERT_LE(domain, 0xFFFFu);

    // Null in seven of eight iterations; otherwise a separate 40-byte block, either random or
    // copied from the start of the input.
    std::unique_ptr<uint8_t[]> header;
    if (rng() % 8 == 0) {
      header = std::make_unique<uint8_t[]>(40);
      for (int i = 0; i < 40; ++i) header[i] = static_cast<uint8_t>(rng());
      if (!bytes.empty() && bytes.size() >= 40 && rng() % 2 == 0) {
        std::memcpy(header.get(), bytes.data(), 40);
      }
    }

    const size_t pick = rng() % std::size(kLayouts);
    ZU_Message_Type m = messages_[pick * 2];
    ZU_Message_Type twin = messages_[pick * 2 + 1];
    const ZU_Status status =
        ZU_Message_Input_Stream(m, input.get(), offset, 0, claimed, header.get());
    ASSERT_TRUE(allowed_input_status(status)) << status;
    ++seen[status];
    expect_consistent(m);

    // Whatever was read can be worked on and written out again.
    (void)ZU_Message_Verify(m);
    (void)ZU_Message_Decrypt(m);
    // Verify and decrypt may fail on noise, so their results are dropped; the lengths must still
    // fit their buffers afterwards.
    expect_consistent(m);
    if (status != ZU_Status_SUCCESS) continue;
    uint32_t stream_size = 0;
    // The size is asked for after decryption, so it matches the state the next call writes out.
    ASSERT_EQ(ZU_Message_Output_Stream(m, nullptr, 0, 0, &stream_size, nullptr, 1, 0),
              ZU_Status_SUCCESS);
    auto out = std::make_unique<uint8_t[]>(stream_size);
    ASSERT_EQ(ZU_Message_Output_Stream(m, out.get(), 0, stream_size, nullptr, nullptr, 1, 0),
              ZU_Status_SUCCESS);
    // The message's own layout holds what it wrote.
    ASSERT_EQ(ZU_Message_Input_Stream(twin, out.get(), 0, 0, stream_size, nullptr),
              ZU_Status_SUCCESS);
    expect_consistent(twin);
    ZU_Status s = 99;
    EXPECT_EQ(ZU_Message_get_Label(twin, &s), ZU_Message_get_Label(m, &s));
    EXPECT_EQ(ZU_Message_get_Data_Size(twin, &s), ZU_Message_get_Data_Size(m, &s));
    ++round_trips;
  }
  // The inputs reach every outcome, not only the first check.
  for (ZU_Status status : {ZU_Status_SUCCESS, ZU_Status_EMPTY, ZU_Status_TOO_BIG,
                           ZU_Status_NOT_SUPPORTED}) {
    // A status that never occurred reads as 0 from the map and fails here.
    EXPECT_GT(seen[status], kIterations / 100) << "status " << status;
  }
  EXPECT_GT(round_trips, kIterations / 10);
}

}  // namespace
