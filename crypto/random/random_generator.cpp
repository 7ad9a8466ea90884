// The pooled random generator: a gatherer thread samples the entropy sources
// into 32 SHA-256 pools; each reseed mixes the pools its count selects into a
// key hash whose state keys an AES-256 generator in counter mode; every
// output block is made under a fresh key.
//
// Ownership: one generator per process, in static storage. `lifecycle` (a
// shared mutex) orders initialize and shutdown (exclusive) against generate
// and add-source (shared), so no call uses a part that shutdown deletes. The
// generator's ZU mutex guards the source list, the pools, the key hash, the
// generator's key and the counter; the gatherer holds it for a whole pass.
// Shutdown clears the running flag, wakes the gatherer from its delay
// through the wake flag and joins it within 1000 ms. A gatherer still
// running after that (a source's read that blocks) keeps everything: the
// generator stays abandoned until a later shutdown or initialize finds the
// thread ended and releases what it used.
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "crypto/aes/aes_internal.hpp"
#include "crypto/crypto_common.hpp"
#include "crypto/random/random_internal.hpp"
#include "crypto/sha/sha_internal.hpp"
#include "qor/zu_event.h"
#include "qor/zu_mutex.h"

#if !QOR_OLDER_EDITION

namespace qor_internal {
namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kSampleBytes = 64;
constexpr uint32_t kSampleFull = 60;    // a sample this full goes to its pool
constexpr uint32_t kSampleHeader = 2;   // source number and delivered count
constexpr uint32_t kKeyBytes = 32;      // AES-256
constexpr uint32_t kCallerKeyBytes = 16;
constexpr uint32_t kStopBit = 1;

enum class Phase { kIdle, kRunning, kAbandoned };

struct Generator {
  zu_dlist sources;
  uint32_t source_count;
  ZU_Mutex_Type mutex;
  ZU_Thread_Type gatherer;
  ZU_Event_Flag_Type wake;
  ZU_Encryptor_Type generator;
  ZU_Encryptor_Type key_hash;
  std::atomic<uint32_t> running;
  uint32_t delay_ms;
  uint32_t passes_between_reseeds;
  uint32_t passes_until_reseed;
  uint32_t reseed_count;
  uint8_t counter[kBlock];
  RandomPool pools[kRandomPools];
};

std::shared_mutex lifecycle;
Phase phase = Phase::kIdle;  // guarded by lifecycle
Generator state;

const uint8_t kNothing = 0;  // a non-null input of length 0

ZU_Status remember(ZU_Status &last, ZU_Status status) {
  if (status != ZU_Status_SUCCESS) last = status;
  return status;
}

entropy_source *source_of(zu_dlist_node *node) {
  return reinterpret_cast<entropy_source *>(node);
}

const uint8_t *running_state(ZU_Encryptor_Type digest) {
  return static_cast<const sha_hash_context *>(digest->context)->state;
}

// The counter is a 128-bit little-endian number.
void increment_counter(uint8_t *counter) {
  for (uint32_t i = 0; i < kBlock; ++i)
    if (++counter[i] != 0) break;
}

uint32_t delivered(uint32_t count, uint32_t asked) { return count < asked ? count : asked; }

ZU_Status digest_block(ZU_Encryptor_Type digest, const uint8_t *block) {
  uint32_t length = 0;
  return ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_CONTINUE, block, kSampleBytes,
                              nullptr, 0, &length);
}

ZU_Status restart_digest(ZU_Encryptor_Type digest) {
  uint32_t length = 0;
  return ZU_Encryptor_Execute(digest, OPERATION_DIGEST, SEQUENCE_FIRST, &kNothing, 0, nullptr, 0,
                              &length);
}

ZU_Encryptor_Type make_encryptor(const encryptor_algorithm_configuration_structure *table,
                                 uint32_t parameter, ZU_Status *status) {
  return ZU_Encryptor_Create(table, nullptr, &parameter, sizeof parameter, 0, status);
}

void add_to_pool(Generator &g, uint32_t pool, const uint8_t *block) {
  RandomPool &target = g.pools[pool % kRandomPools];
  if (digest_block(target.digest, block) == ZU_Status_SUCCESS)
    target.bytes_added = saturating_add(target.bytes_added, kSampleBytes);
}

bool is_registered(Generator &g, const entropy_source *source) {
  for (zu_dlist_node *node = zu_dlist_first(&g.sources); node != nullptr;
       node = zu_dlist_next(node))
    if (source_of(node) == source) return true;
  return false;
}

// The source is opened before it is appended, so the gatherer never reads a
// source that is not open; all of it under the mutex.
ZU_Status add_source(Generator &g, entropy_source *source) {
  if (ZU_Mutex_Lock(g.mutex, 1, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;
  ZU_Status result = ZU_Status_SUCCESS;
  if (is_registered(g, source)) {
    result = ZU_Status_ALREADY_EXISTS;
  } else if (g.source_count >= kRandomMaxSources) {
    result = ZU_Status_NO_MEMORY;
  } else {
    zu_dlist_init_node(&source->node);
    source->source_number = static_cast<uint8_t>(g.source_count);
    source->pool_index = 0;
    source->countdown = 1;  // the next pass samples it
    source->sample_fill = 0;
    source->last_length = 0;
    if (source->open != nullptr) (void)source->open();
    zu_dlist_add_at_end(&g.sources, &source->node);
    ++g.source_count;
  }
  ZU_Mutex_Unlock(g.mutex);
  return result;
}

// One sample record: source number, delivered count, the bytes. A read that
// reports more than it was asked for is held to what was asked.
void sample_source(Generator &g, entropy_source &source) {
  if (--source.countdown > 0) return;
  source.countdown = source.poll_interval > INT32_MAX ? INT32_MAX
                                                      : static_cast<int32_t>(source.poll_interval);
  uint32_t fill = source.sample_fill < kSampleFull ? source.sample_fill : 0;
  const uint32_t asked = kSampleBytes - kSampleHeader - fill;
  source.sample[fill] = source.source_number;
  const uint32_t count =
      source.read != nullptr ? delivered(source.read(source.sample + fill + kSampleHeader, asked), asked)
                             : 0;
  source.sample[fill + 1] = static_cast<uint8_t>(count);
  source.last_length = static_cast<uint8_t>(count);
  fill += count + kSampleHeader;
  if (fill >= kSampleFull) {
    add_to_pool(g, source.pool_index, source.sample);
    source.pool_index = static_cast<uint16_t>((source.pool_index + 1) % kRandomPools);
    wipe(source.sample, sizeof source.sample);
    fill = 0;
  }
  source.sample_fill = static_cast<uint8_t>(fill);
}

// Pool i takes part when bit i of the reseed count is set. Its block is the
// pool's 32 state bytes followed by 32 zero bytes.
void reseed(Generator &g) {
  if (++g.reseed_count == 0) g.reseed_count = 1;
  uint8_t block[kSampleBytes];
  for (uint32_t i = 0; i < kRandomPools; ++i) {
    if (((g.reseed_count >> i) & 1) == 0) continue;
    std::memcpy(block, running_state(g.pools[i].digest), kKeyBytes);
    std::memset(block + kKeyBytes, 0, sizeof block - kKeyBytes);
    (void)digest_block(g.key_hash, block);
  }
  uint8_t key[kKeyBytes];
  std::memcpy(key, running_state(g.key_hash), sizeof key);
  (void)ZU_Encryptor_Set_Key(g.generator, key, sizeof key, nullptr, 0);
  wipe(key, sizeof key);
  wipe(block, sizeof block);
}

// Each output block and the next key come from three consecutive keystream
// blocks of one counter-mode run, so no output block tells anything of a key.
ZU_Status produce(Generator &g, uint8_t *output, uint32_t count) {
  uint8_t counters[3 * kBlock];
  uint8_t stream[3 * kBlock];
  ZU_Status status = ZU_Status_SUCCESS;
  for (uint32_t done = 0; done < count && status == ZU_Status_SUCCESS;) {
    for (uint32_t i = 0; i < 3; ++i) {
      std::memcpy(counters + i * kBlock, g.counter, kBlock);
      increment_counter(g.counter);
    }
    uint32_t length = 0;
    status = ZU_Encryptor_Execute(g.generator, OPERATION_ENCRYPT, SEQUENCE_SINGLE, counters,
                                  sizeof counters, stream, sizeof stream, &length);
    if (status != ZU_Status_SUCCESS) break;
    const uint32_t take = count - done < kBlock ? count - done : kBlock;
    std::memcpy(output + done, stream, take);
    done += take;
    status = ZU_Encryptor_Set_Key(g.generator, stream + kBlock, kKeyBytes, nullptr, 0);
  }
  wipe(counters, sizeof counters);
  wipe(stream, sizeof stream);
  return status;
}

// A fingerprint of the last reseed: 16 bytes of a digest of the key hash's
// state, never the state itself.
ZU_Status reseed_tag(Generator &g, uint8_t *tag16) {
  uint8_t digest[32];
  const int32_t status = sha_Digest(running_state(g.key_hash), kKeyBytes, SHA_TYPE_SHA256, digest);
  if (status == 0) std::memcpy(tag16, digest, 16);
  wipe(digest, sizeof digest);
  return static_cast<ZU_Status>(status);
}

// Closes and unlinks every source and deletes every part; each part deleted
// is cleared, so this is safe on a half-made generator.
ZU_Status tear_down(Generator &g) {
  ZU_Status last = ZU_Status_SUCCESS;
  while (zu_dlist_node *node = zu_dlist_remove_first(&g.sources)) {
    entropy_source *source = source_of(node);
    if (source->close != nullptr) (void)source->close();
    wipe(source->sample, sizeof source->sample);
    source->sample_fill = 0;
  }
  g.source_count = 0;
  for (RandomPool &pool : g.pools) {
    if (pool.digest != nullptr) remember(last, ZU_Encryptor_Delete(pool.digest));
    pool = {};
  }
  for (ZU_Encryptor_Type *part : {&g.generator, &g.key_hash}) {
    if (*part != nullptr) remember(last, ZU_Encryptor_Delete(*part));
    *part = nullptr;
  }
  if (g.wake != nullptr) remember(last, ZU_Event_Flag_Delete(g.wake));
  g.wake = nullptr;
  if (g.mutex != nullptr) remember(last, ZU_Mutex_Delete(g.mutex));
  g.mutex = nullptr;
  wipe(g.counter, sizeof g.counter);
  g.reseed_count = 0;
  return last;
}

// Waits for a gatherer left running by an earlier shutdown; once it has
// ended, releases what it used.
ZU_Status finish_abandoned(Generator &g, uint32_t timeout_ms) {
  const ZU_Status joined = ZU_Thread_JoinTimed(g.gatherer, timeout_ms);
  if (joined != ZU_Status_SUCCESS) return joined;
  ZU_Status last = ZU_Status_SUCCESS;
  remember(last, ZU_Thread_Delete(g.gatherer));
  g.gatherer = nullptr;
  remember(last, tear_down(g));
  phase = Phase::kIdle;
  return last;
}

// Steps 1 to 5 of initialization; the caller tears down on failure.
ZU_Status make_parts(Generator &g, const uint8_t *key16) {
  ZU_Status status = ZU_Status_SUCCESS;
  g.mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_LIBRARY, 0,
                                    &status);
  if (g.mutex == nullptr) return status;
  g.wake = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (g.wake == nullptr) return status;
  g.generator = make_encryptor(&aes_encryptor_algorithm, AES_MODE_CTR, &status);
  if (g.generator == nullptr) return status;
  g.key_hash = make_encryptor(&hash_encryptor_algorithm, SHA_TYPE_SHA256, &status);
  if (g.key_hash == nullptr) return status;
  if ((status = restart_digest(g.key_hash)) != ZU_Status_SUCCESS) return status;
  for (RandomPool &pool : g.pools) {
    pool.digest = make_encryptor(&hash_encryptor_algorithm, SHA_TYPE_SHA256, &status);
    if (pool.digest == nullptr) return status;
    if ((status = restart_digest(pool.digest)) != ZU_Status_SUCCESS) return status;
    pool.bytes_added = 0;
  }

  for (uint32_t i = 0; i < port_Random_Source_Count(); ++i) {
    status = add_source(g, reinterpret_cast<entropy_source *>(port_Random_Sources[i]));
    if (status != ZU_Status_SUCCESS) return status;
  }
  if ((status = add_source(g, &mt19937_source)) != ZU_Status_SUCCESS) return status;
  entropy_source *first = source_of(zu_dlist_first(&g.sources));
  uint8_t seed[4] = {};
  if (first->read != nullptr && delivered(first->read(seed, sizeof seed), sizeof seed) > 0) {
    uint32_t word = 0;
    std::memcpy(&word, seed, sizeof word);
    mt19937_seed(word);
  }
  wipe(seed, sizeof seed);

  if (key16 != nullptr) {
    // The caller's 16 bytes and 48 platform bytes fill pool 0's block.
    uint8_t block[kSampleBytes] = {};
    std::memcpy(block, key16, kCallerKeyBytes);
    (void)port_Random_Gather(block + kCallerKeyBytes, kSampleBytes - kCallerKeyBytes);
    add_to_pool(g, 0, block);
    wipe(block, sizeof block);
    reseed(g);
  } else if (first->read != nullptr) {
    (void)delivered(first->read(first->sample, kSampleBytes), kSampleBytes);
    add_to_pool(g, first->pool_index, first->sample);
    wipe(first->sample, sizeof first->sample);
  }
  return ZU_Status_SUCCESS;
}

}  // namespace

bool random_inspect(const std::function<void(RandomInspection &)> &inspect) {
  std::shared_lock hold(lifecycle);
  if (phase != Phase::kRunning) return false;
  if (ZU_Mutex_Lock(state.mutex, 1, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) return false;
  RandomInspection view{state.generator, state.key_hash,     state.pools,       state.counter,
                        &state.reseed_count, &state.sources, state.source_count};
  inspect(view);
  ZU_Mutex_Unlock(state.mutex);
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

ZU_Status random_initialize(uint32_t delay_ms, uint32_t passes_between_reseeds,
                            const thread_spec *gatherer, const uint8_t *key16) {
  std::unique_lock hold(lifecycle);
  if (phase == Phase::kRunning) return ZU_Status_ALREADY_EXISTS;
  if (phase == Phase::kAbandoned && finish_abandoned(state, 0) != ZU_Status_SUCCESS)
    return ZU_Status_BUSY;
  if (gatherer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Generator &g = state;
  zu_dlist_init(&g.sources);
  g.source_count = 0;
  g.delay_ms = delay_ms;
  g.passes_between_reseeds = passes_between_reseeds;
  g.passes_until_reseed = passes_between_reseeds;
  g.reseed_count = 0;
  std::memset(g.counter, 0, sizeof g.counter);

  ZU_Status status = make_parts(g, key16);
  if (status == ZU_Status_SUCCESS) {
    g.running.store(1, std::memory_order_release);
    status = ZU_Thread_Create_Ex(gatherer->name, gatherer->stack_size, gatherer->priority,
                                 gatherer->affinity_mask, entropy_gatherer, &g, &g.gatherer);
    if (status != ZU_Status_SUCCESS) {
      g.running.store(0, std::memory_order_release);
      if (g.gatherer != nullptr) (void)ZU_Thread_Delete(g.gatherer);  // never started
      g.gatherer = nullptr;
    }
  }
  if (status != ZU_Status_SUCCESS) {
    (void)tear_down(g);
    return status;
  }
  phase = Phase::kRunning;
  return ZU_Status_SUCCESS;
}

ZU_Status random_add_source(entropy_source *source) {
  if (source == nullptr) return ZU_Status_NULL_ARGUMENT;
  std::shared_lock hold(lifecycle);
  if (phase != Phase::kRunning) return ZU_Status_PORT_ERROR;
  return add_source(state, source);
}

ZU_Status random_generate(uint8_t *output, uint32_t count, uint8_t *tag16) {
  std::shared_lock hold(lifecycle);
  if (phase != Phase::kRunning) return ZU_Status_BUSY;
  if (output == nullptr && count != 0) return ZU_Status_NULL_ARGUMENT;
  Generator &g = state;
  const ZU_Status locked = ZU_Mutex_Lock(g.mutex, 1, QOR_WAIT_FOREVER);
  if (locked != ZU_Status_SUCCESS) {
    wipe(output, count);
    return locked;
  }
  if (g.reseed_count == 0) {
    ZU_Mutex_Unlock(g.mutex);
    return ZU_Status_BUSY;
  }
  uint8_t counter_before[kBlock];
  std::memcpy(counter_before, g.counter, kBlock);
  ZU_Status status = produce(g, output, count);
  if (status == ZU_Status_SUCCESS && tag16 != nullptr) status = reseed_tag(g, tag16);
  if (status != ZU_Status_SUCCESS) {
    // Nothing of a failed call is handed out, and the counter goes back.
    wipe(output, count);
    if (tag16 != nullptr) wipe(tag16, 16);
    std::memcpy(g.counter, counter_before, kBlock);
  }
  wipe(counter_before, sizeof counter_before);
  ZU_Mutex_Unlock(g.mutex);
  return status;
}

ZU_Status random_shutdown(void) {
  std::unique_lock hold(lifecycle);
  Generator &g = state;
  if (phase == Phase::kIdle) return ZU_Status_PORT_ERROR;
  if (phase == Phase::kAbandoned) return finish_abandoned(g, kRandomJoinLimitMs);
  g.running.store(0, std::memory_order_release);
  ZU_Status last = ZU_Status_SUCCESS;
  remember(last, ZU_Event_Flag_Set(g.wake, kStopBit));
  const ZU_Status joined = ZU_Thread_JoinTimed(g.gatherer, kRandomJoinLimitMs);
  if (joined != ZU_Status_SUCCESS) {
    phase = Phase::kAbandoned;  // the gatherer keeps what it uses
    return joined;
  }
  remember(last, finish_abandoned(g, 0));
  return last;
}

void random_reseed(void) {
  if (ZU_Mutex_Lock(state.mutex, 1, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) return;
  reseed(state);
  ZU_Mutex_Unlock(state.mutex);
}

unsigned entropy_gatherer(void *generator_state) {
  Generator &g = *static_cast<Generator *>(generator_state);
  const uint32_t delay_ms = g.delay_ms == 0 ? 1 : g.delay_ms;  // 0 would spin
  auto running = [&g] { return g.running.load(std::memory_order_acquire) != 0; };
  while (running()) {
    if (ZU_Mutex_Lock(g.mutex, 1, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {
      for (zu_dlist_node *node = zu_dlist_first(&g.sources); node != nullptr && running();
           node = zu_dlist_next(node))
        sample_source(g, *source_of(node));
      if (--g.passes_until_reseed == 0 && running()) {
        reseed(g);
        g.passes_until_reseed = g.passes_between_reseeds;
      }
      ZU_Mutex_Unlock(g.mutex);
    }
    if (!running()) break;
    uint32_t seen = 0;
    const ZU_Status waited =
        ZU_Event_Flag_Wait(g.wake, kStopBit, 0, ZU_EVENT_FLAG_WAIT_ANY, delay_ms, &seen);
    if (waited != ZU_Status_SUCCESS && waited != ZU_Status_TIMEOUT) ZU_Thread_Delay(delay_ms);
  }
  return 0;
}

}  // extern "C"

#endif  // !QOR_OLDER_EDITION
