// The pooled random generator (newer edition) and the MT19937 source (both
// editions): the source's sequence, the generator's life cycle and its
// refusals, the pools a reseed takes, how output blocks and keys come out of
// the keystream, sources that misbehave, shutdown against a sleeping or
// stuck gatherer, concurrent callers, and what freed memory holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/crypto_common.hpp"
#include "crypto/random/random_internal.hpp"
#include "crypto/sha/sha_internal.hpp"

namespace {

using qor_internal::mt19937_source;

TEST(Mt19937Source, DeliversTheReferenceSequenceOneWordPerRead) {
  ASSERT_NE(mt19937_source.open, nullptr);
  EXPECT_EQ(mt19937_source.close, nullptr);
  EXPECT_EQ(mt19937_source.poll_interval, 100u);
  mt19937_source.open();
  std::mt19937 reference(qor_internal::kMt19937StartSeed);
  uint32_t word = 0;
  for (int i = 1; i <= 10000; ++i) {
    ASSERT_EQ(mt19937_source.read(&word, 4), 4u);
    ASSERT_EQ(word, reference()) << i;
  }
  EXPECT_EQ(word, 4123659995u) << "the 10000th output for seed 5489";

  // Never more bytes than asked: a short read takes the leading bytes of one
  // output in host order.
  uint8_t bytes[8];
  std::memset(bytes, 0xEE, sizeof bytes);
  EXPECT_EQ(mt19937_source.read(bytes, 8), 4u);
  EXPECT_EQ(bytes[4], 0xEE);
  const uint32_t next = static_cast<uint32_t>(reference());
  EXPECT_EQ(std::memcmp(bytes, &next, 4), 0);
  std::memset(bytes, 0xEE, sizeof bytes);
  EXPECT_EQ(mt19937_source.read(bytes, 3), 3u);
  const uint32_t after = static_cast<uint32_t>(reference());
  EXPECT_EQ(std::memcmp(bytes, &after, 3), 0);
  EXPECT_EQ(bytes[3], 0xEE);
  EXPECT_EQ(mt19937_source.read(bytes, 0), 0u);
  EXPECT_EQ(mt19937_source.read(nullptr, 4), 0u);

  qor_internal::mt19937_seed(12345);
  std::mt19937 reseeded(12345);
  ASSERT_EQ(mt19937_source.read(&word, 4), 4u);
  EXPECT_EQ(word, reseeded());
}

#if !QOR_OLDER_EDITION

using qor_internal::RandomInspection;
using qor_internal::random_inspect;

const thread_spec kGatherer = {"entropyGatherer", 0, 0, 0};
constexpr uint32_t kLongDelayMs = 60000;
constexpr uint32_t kManyPasses = 1000000;
const uint8_t kCallerKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const uint8_t *state_of(ZU_Encryptor_Type digest) {
  return static_cast<const sha_hash_context *>(digest->context)->state;
}

const aes_context &aes_of(ZU_Encryptor_Type generator) {
  return *static_cast<const aes_context *>(generator->context);
}

// The 32-byte key behind a context: the first eight words of its schedule.
std::vector<uint8_t> key_of(const aes_context &context) {
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 8; ++i) qor_internal::store_be32(key.data() + 4 * i, context.encryption_keys[i]);
  return key;
}

void increment(uint8_t *counter) {
  for (int i = 0; i < 16; ++i)
    if (++counter[i] != 0) break;
}

class RandomGeneratorTest : public testing::Test {
 protected:
  void TearDown() override {
    // A test that ends with the generator running stops it here.
    ZU_Status status = random_shutdown();
    EXPECT_TRUE(status == ZU_Status_SUCCESS || status == ZU_Status_PORT_ERROR) << status;
  }
  // Sources the generator may still hold when TearDown shuts it down.
  std::vector<entropy_source> sources;
  entropy_source stuck{};

  RandomInspection look() {
    RandomInspection copy{};
    EXPECT_TRUE(random_inspect([&](RandomInspection &view) { copy = view; }));
    return copy;
  }
};

TEST_F(RandomGeneratorTest, CallsOutsideItsLifetimeAndASecondInitializeAreRefused) {
  uint8_t out[16];
  entropy_source extra{};
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_BUSY);
  EXPECT_EQ(random_add_source(&extra), ZU_Status_PORT_ERROR);
  EXPECT_EQ(random_shutdown(), ZU_Status_PORT_ERROR);
  EXPECT_EQ(random_initialize(kLongDelayMs, kManyPasses, nullptr, nullptr),
            ZU_Status_NULL_ARGUMENT);
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  EXPECT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_ALREADY_EXISTS);
  EXPECT_EQ(random_generate(nullptr, 16, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(random_generate(out, 0, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(random_shutdown(), ZU_Status_SUCCESS);
  EXPECT_EQ(random_shutdown(), ZU_Status_PORT_ERROR);
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_BUSY);
  EXPECT_EQ(random_add_source(&extra), ZU_Status_PORT_ERROR);
  // And it can be started again.
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_SUCCESS);
}

TEST_F(RandomGeneratorTest, WithoutAKeyGenerateIsBusyUntilSeededAndLeavesTheOutputAlone) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, nullptr), ZU_Status_SUCCESS);
  uint8_t out[20], tag[16];
  std::memset(out, 0xEE, sizeof out);
  std::memset(tag, 0xDD, sizeof tag);
  EXPECT_EQ(random_generate(out, sizeof out, tag), ZU_Status_BUSY);
  for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
  for (uint8_t b : tag) EXPECT_EQ(b, 0xDD);
  const RandomInspection view = look();
  EXPECT_EQ(*view.reseed_count, 0u);
  EXPECT_GE(view.pools[0].bytes_added, 64u) << "the first source's 64 bytes went to its pool";
  EXPECT_EQ(view.source_count, 2u) << "the platform source and the MT19937 source";
  // The platform source is the first, the MT19937 source the second.
  EXPECT_EQ(reinterpret_cast<void *>(zu_dlist_first(view.sources)), &port_Random_Source);
  random_reseed();
  EXPECT_EQ(random_generate(out, sizeof out, nullptr), ZU_Status_SUCCESS);
}

TEST_F(RandomGeneratorTest, WithACallerKeyGenerationWorksAtOnce) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  uint8_t first[48] = {}, second[48] = {};
  ASSERT_EQ(random_generate(first, sizeof first, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(random_generate(second, sizeof second, nullptr), ZU_Status_SUCCESS);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  const uint8_t zeros[48] = {};
  EXPECT_NE(std::memcmp(first, zeros, sizeof first), 0);
  const RandomInspection view = look();
  EXPECT_EQ(*view.reseed_count, 1u);
  EXPECT_EQ(static_cast<const sha_hash_context *>(view.key_hash->context)->bytes_hashed, 64u)
      << "reseed 1 took pool 0 alone";
}

// The 48 platform bytes beside the caller's key make two generators keyed
// alike differ.
TEST_F(RandomGeneratorTest, TheSameCallerKeyTwiceGivesDifferentGenerators) {
  std::vector<uint8_t> keys[2];
  for (auto &key : keys) {
    ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
              ZU_Status_SUCCESS);
    random_inspect([&](RandomInspection &view) { key = key_of(aes_of(view.generator)); });
    ASSERT_EQ(random_shutdown(), ZU_Status_SUCCESS);
  }
  EXPECT_NE(keys[0], keys[1]);
}

// The tag is 16 bytes of a digest of the key hash's state, not the state.
TEST_F(RandomGeneratorTest, TheTagIsADigestOfTheLastReseedNotItsKey) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  uint8_t out[16], tag[16];
  ASSERT_EQ(random_generate(out, sizeof out, tag), ZU_Status_SUCCESS);
  uint8_t state[32], digest[32];
  random_inspect([&](RandomInspection &view) { std::memcpy(state, state_of(view.key_hash), 32); });
  ASSERT_EQ(sha_Digest(state, 32, SHA_TYPE_SHA256, digest), 0);
  EXPECT_EQ(std::memcmp(tag, digest, 16), 0);
  EXPECT_NE(std::memcmp(tag, state, 16), 0);
  EXPECT_NE(std::memcmp(tag, state + 16, 16), 0);
}

// Pool i takes part in a reseed when bit i of its count is set; each adds
// its 32 state bytes and 32 zero bytes to the key hash, which then keys the
// generator.
TEST_F(RandomGeneratorTest, AReseedTakesThePoolsTheBitsOfItsCountSelect) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  struct Case {
    uint32_t count_before, count_after;
    std::vector<uint32_t> pools;
  };
  const Case cases[] = {{0, 1, {0}},
                        {1, 2, {1}},
                        {2, 3, {0, 1}},
                        {5, 6, {1, 2}},
                        {0x7FFFFFFF, 0x80000000, {31}},
                        {0xFFFFFFFF, 1, {0}}};  // the count skips 0 when it wraps
  ASSERT_TRUE(random_inspect([&](RandomInspection &view) {
    // Make every pool's state distinct.
    for (uint32_t i = 0; i < qor_internal::kRandomPools; ++i) {
      uint8_t block[64];
      std::memset(block, static_cast<int>(i), sizeof block);
      uint32_t length = 0;
      ASSERT_EQ(ZU_Encryptor_Execute(view.pools[i].digest, OPERATION_DIGEST, SEQUENCE_CONTINUE,
                                     block, 64, nullptr, 0, &length),
                ZU_Status_SUCCESS);
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(c.count_before);
      *view.reseed_count = c.count_before;
      auto &hash = *static_cast<const sha_hash_context *>(view.key_hash->context);
      uint8_t expected[64];
      std::memcpy(expected, hash.state, 32);
      const uint32_t bytes_before = hash.bytes_hashed;
      for (uint32_t pool : c.pools) {
        uint8_t block[64] = {};
        std::memcpy(block, state_of(view.pools[pool].digest), 32);
        ASSERT_EQ(sha_Process_Block(block, expected, SHA_TYPE_SHA256, expected), 0);
      }
      random_reseed();
      EXPECT_EQ(*view.reseed_count, c.count_after);
      EXPECT_EQ(std::memcmp(hash.state, expected, 32), 0);
      EXPECT_EQ(hash.bytes_hashed, bytes_before + 64 * c.pools.size());
      EXPECT_EQ(key_of(aes_of(view.generator)), std::vector<uint8_t>(hash.state, hash.state + 32))
          << "the generator is keyed with the key hash's state";
    }
  }));
}

// What one generation does, computed on a copy of the generator: per block,
// one counter-mode run over counter, counter + 1, counter + 2 gives the
// output block and the next key.
struct Expected {
  std::vector<uint8_t> output;
  std::vector<std::vector<uint8_t>> keys;  // the key after each block
  std::vector<std::vector<uint8_t>> counters;  // the counter each block started from
};

Expected predict(aes_context context, const uint8_t *counter_in, uint32_t count) {
  Expected expected;
  uint8_t counter[16];
  std::memcpy(counter, counter_in, 16);
  while (expected.output.size() < count) {
    expected.counters.emplace_back(counter, counter + 16);
    uint8_t in[48], stream[48];
    for (int i = 0; i < 3; ++i) {
      std::memcpy(in + 16 * i, counter, 16);
      increment(counter);
    }
    EXPECT_EQ(aes_Encrypt(in, 48, &context, AES_MODE_CTR, context.initial_value, stream), 0);
    const size_t take = std::min<size_t>(16, count - expected.output.size());
    expected.output.insert(expected.output.end(), stream, stream + take);
    expected.keys.emplace_back(stream + 16, stream + 48);
    EXPECT_EQ(aes_Expand_Key(stream + 16, 32, &context), 0);
  }
  expected.counters.emplace_back(counter, counter + 16);
  return expected;
}

TEST_F(RandomGeneratorTest, TwentyBytesComeFromTwoBlocksEachUnderItsOwnKey) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  aes_context copy{};
  uint8_t counter[16];
  random_inspect([&](RandomInspection &view) {
    copy = aes_of(view.generator);
    std::memcpy(counter, view.counter, 16);
  });
  const Expected expected = predict(copy, counter, 20);
  uint8_t out[20];
  ASSERT_EQ(random_generate(out, sizeof out, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 20), expected.output);
  ASSERT_EQ(expected.keys.size(), 2u);
  EXPECT_NE(expected.keys[0], expected.keys[1]);
  random_inspect([&](RandomInspection &view) {
    EXPECT_EQ(key_of(aes_of(view.generator)), expected.keys[1]);
    uint8_t plus_six[16];
    std::memcpy(plus_six, counter, 16);
    for (int i = 0; i < 6; ++i) increment(plus_six);
    EXPECT_EQ(std::memcmp(view.counter, plus_six, 16), 0) << "the counter advanced by 6";
  });
}

// With the output and both key halves from one counter-mode run, no half of
// the next key is the output xor the counter xor the counter + 1 (which is
// what two runs restarting from the same initial value would give).
TEST_F(RandomGeneratorTest, NoKeyHalfFollowsFromTheOutputAndTheCounter) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  for (int round = 0; round < 64; ++round) {
    uint8_t counter[16];
    random_inspect([&](RandomInspection &view) { std::memcpy(counter, view.counter, 16); });
    uint8_t out[16];
    ASSERT_EQ(random_generate(out, 16, nullptr), ZU_Status_SUCCESS);
    std::vector<uint8_t> key;
    random_inspect([&](RandomInspection &view) { key = key_of(aes_of(view.generator)); });
    uint8_t next[16], after[16];
    std::memcpy(next, counter, 16);
    increment(next);
    std::memcpy(after, next, 16);
    increment(after);
    for (const uint8_t *other : {next, after}) {
      uint8_t guess[16];
      for (int i = 0; i < 16; ++i) guess[i] = out[i] ^ counter[i] ^ other[i];
      EXPECT_NE(std::memcmp(guess, key.data(), 16), 0) << round;
      EXPECT_NE(std::memcmp(guess, key.data() + 16, 16), 0) << round;
    }
  }
}

// A source that counts its opens, closes and reads, and checks that every
// read stays inside its record's sample.
struct CountingSource {
  static inline std::atomic<int> opens{0}, closes{0}, reads{0}, outside{0};
  static inline std::atomic<uint32_t> extra{0};  // bytes reported beyond what was asked
  static inline std::vector<entropy_source> *records = nullptr;
  static int open() { return ++opens, 1; }
  static int close() { return ++closes, 1; }
  static uint32_t read(void *buffer, uint32_t length) {
    ++reads;
    bool inside = false;
    for (const entropy_source &record : *records) {
      const auto *begin = record.sample, *end = record.sample + sizeof record.sample;
      const auto *at = static_cast<const uint8_t *>(buffer);
      if (at >= begin && at + length <= end) inside = true;
    }
    if (!inside) ++outside;
    std::memset(buffer, 0x5A, length);
    return length + extra.load();
  }
  static void reset(std::vector<entropy_source> &list, uint32_t poll_interval) {
    opens = closes = reads = outside = 0;
    extra = 0;
    records = &list;
    for (entropy_source &record : list) {
      record = {};
      record.open = open;
      record.close = close;
      record.read = read;
      record.poll_interval = poll_interval;
    }
  }
};

TEST_F(RandomGeneratorTest, SourcesAreOpenedOnceRefusedWhenKnownOrTooManyAndClosedAtShutdown) {
  sources.resize(254);
  CountingSource::reset(sources, 1000000);
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  EXPECT_EQ(random_add_source(nullptr), ZU_Status_NULL_ARGUMENT);
  for (size_t i = 0; i < 253; ++i) ASSERT_EQ(random_add_source(&sources[i]), ZU_Status_SUCCESS) << i;
  EXPECT_EQ(CountingSource::opens.load(), 253);
  EXPECT_EQ(random_add_source(&sources[253]), ZU_Status_NO_MEMORY) << "255 registered";
  EXPECT_EQ(random_add_source(&sources[7]), ZU_Status_ALREADY_EXISTS);
  EXPECT_EQ(random_add_source(reinterpret_cast<entropy_source *>(&port_Random_Source)), ZU_Status_ALREADY_EXISTS);
  EXPECT_EQ(CountingSource::opens.load(), 253) << "refused sources are not opened";
  const RandomInspection view = look();
  EXPECT_EQ(view.source_count, 255u);
  EXPECT_EQ(sources[0].source_number, 2u);
  EXPECT_EQ(sources[252].source_number, 254u);
  EXPECT_EQ(sources[252].countdown, 1);
  ASSERT_EQ(random_shutdown(), ZU_Status_SUCCESS);
  EXPECT_EQ(CountingSource::closes.load(), 253);
}

// A read that reports more than it was asked for is held to what was asked:
// the fill never runs past the 64-byte sample (whose neighbours are the
// record's function pointers), and every full sample reaches a pool.
TEST_F(RandomGeneratorTest, AnOverReportingSourceStaysInsideItsSample) {
  sources.resize(1);
  CountingSource::reset(sources, 1);
  CountingSource::extra = 1000;
  ASSERT_EQ(random_initialize(1, kManyPasses, &kGatherer, kCallerKey), ZU_Status_SUCCESS);
  ASSERT_EQ(random_add_source(&sources[0]), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([] { return CountingSource::reads.load() >= 40; }));
  ASSERT_TRUE(random_inspect([&](RandomInspection &view) {
    const entropy_source &source = sources[0];
    EXPECT_LT(source.sample_fill, 60u);
    EXPECT_LE(source.last_length, 62u);
    EXPECT_EQ(source.read, &CountingSource::read);
    EXPECT_EQ(source.close, &CountingSource::close);
    EXPECT_EQ(source.poll_interval, 1u);
    // Each sample asked for the whole rest and got it, so each filled.
    const uint32_t reads = static_cast<uint32_t>(CountingSource::reads.load());
    uint32_t pooled = 0;
    for (uint32_t i = 0; i < qor_internal::kRandomPools; ++i) pooled += view.pools[i].bytes_added;
    EXPECT_GE(pooled, 64u * reads) << "every full sample went to a pool";
  }));
  EXPECT_EQ(CountingSource::outside.load(), 0);
}

TEST_F(RandomGeneratorTest, ShutdownWakesTheGathererFromALongDelay) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, nullptr), ZU_Status_SUCCESS);
  // Wait for the first pass, after which the gatherer sleeps 60 s.
  ASSERT_TRUE(eventually([] {
    bool sampled = false;
    random_inspect([&](RandomInspection &) { sampled = port_Random_Source.countdown > 1; });
    return sampled;
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(random_shutdown(), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A delay of 0 waits 1 ms between passes instead of spinning.
TEST_F(RandomGeneratorTest, ADelayOfZeroDoesNotSpin) {
  sources.resize(1);
  CountingSource::reset(sources, 1);
  ASSERT_EQ(random_initialize(0, kManyPasses, &kGatherer, kCallerKey), ZU_Status_SUCCESS);
  ASSERT_EQ(random_add_source(&sources[0]), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([] { return CountingSource::reads.load() > 0; }));
  const int before = CountingSource::reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(CountingSource::reads.load() - before, 250) << "at most one pass a millisecond";
}

// A source whose read does not return until the test lets it.
struct StuckSource {
  static inline std::mutex guard;
  static inline std::condition_variable changed;
  static inline bool entered = false, released = false;
  static inline std::atomic<int> closes{0};
  static uint32_t read(void *, uint32_t) {
    std::unique_lock lock(guard);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    return 0;
  }
  static int close() { return ++closes, 1; }
  static void release() {
    std::lock_guard lock(guard);
    released = true;
    changed.notify_all();
  }
};

// A gatherer that outlives the join keeps everything it uses: shutdown
// reports the timeout, the generator refuses to start again while it runs,
// and once it has ended a shutdown releases what it left.
TEST_F(RandomGeneratorTest, AGathererOutlivingTheJoinKeepsItsResources) {
  stuck.read = StuckSource::read;
  stuck.close = StuckSource::close;
  stuck.poll_interval = 1;
  ASSERT_EQ(random_initialize(1, kManyPasses, &kGatherer, kCallerKey), ZU_Status_SUCCESS);
  ASSERT_EQ(random_add_source(&stuck), ZU_Status_SUCCESS);
  {
    std::unique_lock lock(StuckSource::guard);
    ASSERT_TRUE(StuckSource::changed.wait_for(lock, std::chrono::seconds(20),
                                              [] { return StuckSource::entered; }));
  }
  EXPECT_EQ(random_shutdown(), ZU_Status_TIMEOUT);
  EXPECT_EQ(StuckSource::closes.load(), 0) << "nothing closed under the gatherer";
  uint8_t out[16];
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_BUSY);
  EXPECT_EQ(random_initialize(1, kManyPasses, &kGatherer, kCallerKey), ZU_Status_BUSY);
  StuckSource::release();
  ZU_Status finished = ZU_Status_TIMEOUT;
  ASSERT_TRUE(eventually([&] { return (finished = random_shutdown()) != ZU_Status_TIMEOUT; }));
  EXPECT_EQ(finished, ZU_Status_SUCCESS);
  EXPECT_EQ(StuckSource::closes.load(), 1);
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_SUCCESS);
}

TEST_F(RandomGeneratorTest, ConcurrentCallersGathererAndReseeds) {
  sources.resize(40);
  CountingSource::reset(sources, 1);
  ASSERT_EQ(random_initialize(1, 1, &kGatherer, kCallerKey), ZU_Status_SUCCESS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      uint8_t out[40], tag[16];
      for (int i = 0; i < 300; ++i)
        if (random_generate(out, sizeof out, i % 2 == 0 ? tag : nullptr) != ZU_Status_SUCCESS)
          ++failures;
    });
  threads.emplace_back([&] {
    for (entropy_source &source : sources)
      if (random_add_source(&source) != ZU_Status_SUCCESS) ++failures;
  });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(eventually([] { return CountingSource::reads.load() >= 40; }));
  EXPECT_GT(*look().reseed_count, 1u);
  EXPECT_EQ(random_shutdown(), ZU_Status_SUCCESS);
  EXPECT_EQ(CountingSource::closes.load(), 40);
}

// Freed blocks hold none of the caller's key, the generator's key or the key
// hash's state: each block is searched by the free hook before it goes.
struct FreedMemory {
  static inline std::mutex guard;
  static inline std::map<void *, size_t> sizes;
  static inline std::vector<std::vector<uint8_t>> secrets;
  static inline int findings = 0;
  static inline int frees = 0;
  static int on_alloc(void *address, size_t size) {
    std::lock_guard lock(guard);
    sizes[address] = size;
    return 0;
  }
  static int on_free(void *address) {
    std::lock_guard lock(guard);
    auto found = sizes.find(address);
    if (found == sizes.end()) return 0;
    ++frees;
    const auto *begin = static_cast<const uint8_t *>(address);
    const auto *end = begin + found->second;
    for (const auto &secret : secrets)
      if (std::search(begin, end, secret.begin(), secret.end()) != end) ++findings;
    sizes.erase(found);
    return 0;
  }
};

TEST_F(RandomGeneratorTest, FreedBlocksHoldNoKeyBytes) {
  FreedMemory::secrets = {std::vector<uint8_t>(kCallerKey, kCallerKey + 16)};
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(FreedMemory::on_alloc), port_Status_SUCCESS);
  ASSERT_EQ(port_Set_Memory_Free_Handler_Callback(FreedMemory::on_free), port_Status_SUCCESS);
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  uint8_t out[64];
  ASSERT_EQ(random_generate(out, sizeof out, nullptr), ZU_Status_SUCCESS);
  random_inspect([&](RandomInspection &view) {
    std::lock_guard lock(FreedMemory::guard);
    const std::vector<uint8_t> key = key_of(aes_of(view.generator));
    FreedMemory::secrets.emplace_back(key.begin(), key.begin() + 16);
    FreedMemory::secrets.emplace_back(key.begin() + 16, key.end());
    FreedMemory::secrets.emplace_back(state_of(view.key_hash), state_of(view.key_hash) + 16);
  });
  ASSERT_EQ(random_shutdown(), ZU_Status_SUCCESS);
  port_Set_Memory_Alloc_Handler_Callback(nullptr);
  port_Set_Memory_Free_Handler_Callback(nullptr);
  std::lock_guard lock(FreedMemory::guard);
  EXPECT_GT(FreedMemory::frees, 0) << "shutdown frees through the port layer";
  EXPECT_EQ(FreedMemory::findings, 0);
}

// An encryption that fails is reported, hands out nothing and leaves the
// counter where the call found it.
TEST_F(RandomGeneratorTest, AFailedEncryptionIsReportedWithTheOutputZeroed) {
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  uint8_t counter[16];
  random_inspect([&](RandomInspection &view) {
    std::memcpy(counter, view.counter, 16);
    ASSERT_EQ(ZU_Encryptor_Delete(view.generator), ZU_Status_SUCCESS);
  });
  uint8_t out[40], tag[16];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(random_generate(out, sizeof out, tag), ZU_Status_INVALID_HANDLE);
  for (uint8_t b : out) EXPECT_EQ(b, 0);
  random_inspect([&](RandomInspection &view) { EXPECT_EQ(std::memcmp(view.counter, counter, 16), 0); });
  EXPECT_EQ(random_shutdown(), ZU_Status_INVALID_HANDLE) << "the delete of the dead encryptor";
}

// A part that cannot be made fails the initialization and leaves nothing
// behind (the object check after the test sees every record back).
TEST_F(RandomGeneratorTest, APartThatCannotBeMadeFailsTheInitialization) {
  const uintptr_t no_processor = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);
  if (std::thread::hardware_concurrency() >= sizeof(uintptr_t) * 8) GTEST_SKIP();
  const thread_spec unusable = {"entropyGatherer", 0, 0, no_processor};
  EXPECT_EQ(random_initialize(kLongDelayMs, kManyPasses, &unusable, kCallerKey),
            ZU_Status_PORT_ERROR);
  uint8_t out[16];
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_BUSY);
  EXPECT_EQ(port_Random_Source.list_next, static_cast<void *>(ZU_DLIST_UNLINKED))
      << "the platform source was unlinked";
  ASSERT_EQ(random_initialize(kLongDelayMs, kManyPasses, &kGatherer, kCallerKey),
            ZU_Status_SUCCESS);
  EXPECT_EQ(random_generate(out, 16, nullptr), ZU_Status_SUCCESS);
}

#endif  // !QOR_OLDER_EDITION

}  // namespace
