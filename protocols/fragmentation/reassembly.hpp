// The reassembly slots of the fragmentation layer: which slot a fragment goes
// to, the copy of its bytes into the slot's buffer and the completion of a
// message.
//
// Ownership: the slots and their buffers belong to the thread that places
// fragments (the layer's "FragRecvThread"), and to enable, disable and delete
// once that thread has ended; nothing here locks. Reassembly buffers come
// from the stack's pool without waiting, so that the placing thread never
// waits on a pool that only it could refill.
#pragma once

#include <cstdint>

#include "protocols/fragmentation/fragment_format.hpp"
#include "qor/zu_router_buffer.h"

namespace qor_internal::fragmentation {

struct Slot {
  static constexpr uint8_t kInUse = 1;
  static constexpr uint8_t kComplete = 2;

  routerProtocolHeaderStructure *buffer = nullptr;  // held while in use
  uint8_t *bitmap = nullptr;  // fragment i: bit i % 8 of byte i / 8
  uint32_t fragment_count = 0;
  uint32_t received = 0;      // distinct fragments placed
  uint32_t message_size = 0;
  uint64_t started = 0;       // number of the message start that took the slot
  uint64_t last_period = 0;   // the receive period in which a fragment last arrived
  uint8_t id = 0;
  uint8_t flags = 0;
  uint8_t age = 0;

  bool in_use() const { return (flags & kInUse) != 0; }
  bool complete() const { return (flags & kComplete) != 0; }
  bool has(uint32_t index) const { return (bitmap[index / 8] >> (index % 8) & 1u) != 0; }
};

// What placing one fragment did.
struct Placement {
  enum class Outcome {
    kPlaced,     // its bytes are in the slot, the message is not complete yet
    kCompleted,  // its bytes are in the slot and the message is complete
    kNoBuffer,   // a new message found no buffer: the fragment stays queued
  };
  Outcome outcome = Outcome::kPlaced;
  uint32_t slot = 0;
  bool started = false;    // the slot was taken for a new message
  bool evicted = false;    // a partial message in the chosen slot was dropped
  bool restarted = false;  // its id's slot held a message of another size
  bool duplicate = false;  // the fragment had been placed before
  uint32_t retired = 0;    // partial messages retired before the choice
  // When the chosen slot differs from the one chosen before: that slot.
  bool changed_slot = false;
  uint32_t previous_slot = 0;
};

class Reassembly {
 public:
  // A partial message is retired (its buffer released) once this many newer
  // messages have started, before a reused id can reach its slot.
  static constexpr uint64_t kRetireAfterStarts = 128;
  // ... or once this many receive periods have passed without a fragment of
  // it, so that a lost fragment does not pin a buffer on a quiet link.
  static constexpr uint64_t kRetireAfterPeriods = 3;

  Reassembly() = default;
  Reassembly(const Reassembly &) = delete;
  Reassembly &operator=(const Reassembly &) = delete;
  ~Reassembly() { free_storage(); }

  // The slots, cleared, each with a bitmap for the largest fragment count.
  // 0, or ZU_Status_NO_MEMORY and nothing allocated.
  ZU_Status allocate(uint32_t slot_count, uint32_t max_fragments);
  // Frees the slots; the caller has released their buffers (release_all).
  void free_storage();

  // Every slot free, the slot chosen last 0, the counts back at 0.
  void reset();
  // Releases the buffer of every slot in use and marks the slots free;
  // the number of partial messages dropped.
  uint32_t release_all();

  // Places a fragment that check_fragment accepted; `bytes` are its
  // fragment_size bytes. A new message's buffer comes from `pool` without
  // waiting.
  Placement place(ZU_Router_Buffer_Type pool, const Geometry &geometry,
                  const ReceivedFragment &fragment, const uint8_t *bytes);
  // Hands the buffer of a complete slot over and frees the slot; null when
  // the slot is not complete.
  routerProtocolHeaderStructure *take_complete(uint32_t slot);

  // One receive period has passed: partial messages that got no fragment in
  // the last kRetireAfterPeriods periods are retired. The number retired.
  uint32_t period_passed();

  uint32_t slot_count() const { return slot_count_; }
  const Slot &slot(uint32_t index) const { return slots_[index]; }
  uint32_t slot_chosen_last() const { return chosen_last_; }
  uint64_t messages_started() const { return starts_; }
  uint32_t slots_in_use() const;

 private:
  void free_slot(Slot &slot);
  uint32_t retire_stale();
  uint32_t choose_slot();
  bool start_message(Slot &slot, ZU_Router_Buffer_Type pool, const Geometry &geometry,
                     const ReceivedFragment &fragment);

  Slot *slots_ = nullptr;
  uint8_t *bitmaps_ = nullptr;
  uint32_t slot_count_ = 0;
  uint32_t bitmap_bytes_ = 0;
  uint32_t chosen_last_ = 0;
  uint64_t starts_ = 0;
  uint64_t periods_ = 0;
};

}  // namespace qor_internal::fragmentation
