// The pooled random generator and its entropy sources. Internal: C linkage,
// not exported. The newer edition carries the whole generator; the older
// edition only the MT19937 source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qor/port.h"
#include "qor/zu_dlist.h"
#include "qor/zu_encryptor.h"
#include "qor/zu_status.h"
#include "qor/zu_thread.h"

extern "C" {

// A source record. The platform's `port_Random_Source` is one, with the same
// layout under its own field names, so the generator reads it through this
// type (hence may_alias).
typedef struct __attribute__((may_alias)) entropy_source {
  zu_dlist_node node;     // set when the source is added
  int32_t countdown;      // gatherer passes until the next sample
  uint16_t pool_index;    // the pool the next full sample goes to
  uint8_t source_number;  // its place in the source list
  uint8_t sample_fill;    // bytes of the sample in use
  uint8_t unused;
  uint8_t last_length;  // bytes delivered by the last read
  uint8_t sample[64];
  int (*open)(void);   // run when the source is added (may be null)
  int (*close)(void);  // run at shutdown (may be null)
  uint32_t (*read)(void *buffer, uint32_t length);  // bytes delivered
  uint32_t poll_interval;                            // passes between samples
} entropy_source;

#define QOR_SAME_FIELD(ours, theirs) \
  offsetof(entropy_source, ours) == offsetof(struct port_Random_Source, theirs)
static_assert(sizeof(entropy_source) == sizeof(struct port_Random_Source));
static_assert(QOR_SAME_FIELD(node.next, list_next) && QOR_SAME_FIELD(node.prev, list_prev));
static_assert(QOR_SAME_FIELD(countdown, countdown) && QOR_SAME_FIELD(pool_index, pool_index));
static_assert(QOR_SAME_FIELD(source_number, source_number) &&
              QOR_SAME_FIELD(sample_fill, sample_fill) && QOR_SAME_FIELD(unused, unused) &&
              QOR_SAME_FIELD(last_length, last_length) && QOR_SAME_FIELD(sample, sample));
static_assert(QOR_SAME_FIELD(open, open) && QOR_SAME_FIELD(close, close) &&
              QOR_SAME_FIELD(read, gather) && QOR_SAME_FIELD(poll_interval, poll_interval));
#undef QOR_SAME_FIELD

#if !QOR_OLDER_EDITION
// 0; 12 when already running; 16 while a gatherer that outlived an earlier
// shutdown still runs; 3 for a null thread_spec; otherwise the status of the
// part that could not be made (nothing is left behind then).
ZU_Status random_initialize(uint32_t delay_ms, uint32_t passes_between_reseeds,
                            const thread_spec *gatherer, const uint8_t *key16);
// 0; 1 with 255 sources registered; 2 when the generator is not running or
// its mutex cannot be taken; 3 for a null source; 12 when already registered.
ZU_Status random_add_source(entropy_source *source);
// 0; 16 before the first reseed (output untouched) or when not running; 3
// for a null output; a failed lock or encryption is reported with the output
// zeroed.
ZU_Status random_generate(uint8_t *output, uint32_t count, uint8_t *tag16);
// 0, or the last failure of the join and the deletions; 2 when not running.
ZU_Status random_shutdown(void);
// Mixes the pools the next reseed count selects into the key hash and keys
// the generator from it; takes the generator's mutex (recursive).
void random_reseed(void);
// The gatherer thread's body.
unsigned entropy_gatherer(void *generator_state);
#endif

}  // extern "C"

namespace qor_internal {

// The MT19937 source: open seeds it with kMt19937StartSeed, each read
// delivers one output in host byte order (never more bytes than asked).
constexpr uint32_t kMt19937StartSeed = 5489;
extern entropy_source mt19937_source;
void mt19937_seed(uint32_t seed);

#if !QOR_OLDER_EDITION
constexpr uint32_t kRandomPools = 32;
constexpr uint32_t kRandomMaxSources = 255;
constexpr uint32_t kRandomJoinLimitMs = 1000;

struct RandomPool {
  ZU_Encryptor_Type digest;  // SHA-256, restarted once, never finished
  uint32_t bytes_added;
};

// What the test seam shows, pointing into the live state.
struct RandomInspection {
  ZU_Encryptor_Type generator;  // AES-256 in CTR
  ZU_Encryptor_Type key_hash;   // SHA-256, continued by every reseed
  RandomPool *pools;            // kRandomPools of them
  uint8_t *counter;             // 16 bytes, little-endian
  uint32_t *reseed_count;
  zu_dlist *sources;
  uint32_t source_count;
};

// Test seam: runs `inspect` with the generator's mutex held, so that the
// gatherer is between passes. False when the generator is not running.
bool random_inspect(const std::function<void(RandomInspection &)> &inspect);
#endif

}  // namespace qor_internal
