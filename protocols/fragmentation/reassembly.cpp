/*
 * Rebuilds messages from fragments that may arrive in any order, several messages at a time. Each
 * fragment is matched by message id to a slot, or a slot is freed and taken for it, then its bytes
 * are copied straight to their offset in the slot's buffer and ticked off in a bitmap. When every
 * fragment is ticked, the caller collects the buffer, which frees the slot. Counts of message
 * starts and receive periods decide when a partial message is given up. Placing needs a successful
 * allocate first, since it assumes at least one slot.
 */
#include "protocols/fragmentation/reassembly.hpp"

#include <cstring>
#include <new>

#include "qor/zu_log.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal::fragmentation {
namespace {

// A message starts mid-range so that its age can move both ways: up one for each further fragment,
// duplicates included, and down one when a search for a slot passes it. After ten fragments and no
// such search it stands at 137.
constexpr uint8_t kStartAge = 128;
constexpr uint8_t kHighestAge = 255;

}  // namespace

ZU_Status Reassembly::allocate(uint32_t slot_count, uint32_t max_fragments) {
  free_storage();
  // Rounds up to whole bytes: 20 fragments need (20 + 7) / 8 = 3. The sizes are computed in 64
  // bits so that they cannot wrap before the limit checks below.
  const uint64_t bitmap_bytes = max_fragments == 0 ? 1 : (uint64_t{max_fragments} + 7) / 8;
  const uint64_t all_bitmaps = bitmap_bytes * slot_count;
  if (slot_count == 0 || bitmap_bytes > UINT32_MAX || all_bitmaps > SIZE_MAX ||
      uint64_t{slot_count} * sizeof(Slot) > SIZE_MAX)
    return ZU_Status_NO_MEMORY;
  void *slots = ZU_Allocate_Cleared(size_t{slot_count} * sizeof(Slot), 0);
  void *bitmaps = ZU_Allocate_Cleared(static_cast<size_t>(all_bitmaps), 0);
  if (slots == nullptr || bitmaps == nullptr) {
    ZU_Free(slots);
    ZU_Free(bitmaps);
    return ZU_Status_NO_MEMORY;
  }
  slots_ = static_cast<Slot *>(slots);
  bitmaps_ = static_cast<uint8_t *>(bitmaps);
  slot_count_ = slot_count;
  bitmap_bytes_ = static_cast<uint32_t>(bitmap_bytes);
  // All bitmaps share one block, and slot i owns the bitmap_bytes_ bytes starting at i *
  // bitmap_bytes_.
  for (uint32_t i = 0; i < slot_count_; ++i) {
    new (&slots_[i]) Slot;
    slots_[i].bitmap = bitmaps_ + size_t{i} * bitmap_bytes_;
  }
  reset();
  return ZU_Status_SUCCESS;
}

void Reassembly::free_storage() {
  if (slots_ != nullptr) {
    for (uint32_t i = 0; i < slot_count_; ++i) slots_[i].~Slot();
  }
  ZU_Free(slots_);
  ZU_Free(bitmaps_);
  // Clearing the pointers and counts makes a repeated call harmless to the slots: the loops then
  // run zero times.
  slots_ = nullptr;
  bitmaps_ = nullptr;
  slot_count_ = 0;
  bitmap_bytes_ = 0;
}

void Reassembly::reset() {
  for (uint32_t i = 0; i < slot_count_; ++i) {
    Slot &slot = slots_[i];
    free_slot(slot);
    slot.fragment_count = 0;
    slot.received = 0;
    slot.message_size = 0;
    slot.id = 0;
    slot.age = 0;
    std::memset(slot.bitmap, 0, bitmap_bytes_);
  }
  chosen_last_ = 0;
  starts_ = 0;
  periods_ = 0;
}

uint32_t Reassembly::release_all() {
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    Slot &slot = slots_[i];
    // Complete slots are released too but not counted, as only partial messages count as dropped.
    if (slot.in_use() && !slot.complete()) ++dropped;
    free_slot(slot);
  }
  return dropped;
}

uint32_t Reassembly::slots_in_use() const {
  uint32_t used = 0;
  for (uint32_t i = 0; i < slot_count_; ++i) used += slots_[i].in_use() ? 1 : 0;
  return used;
}

void Reassembly::free_slot(Slot &slot) {
  if (slot.buffer != nullptr) ZU_Router_Buffer_Release(slot.buffer);
  slot.buffer = nullptr;
  slot.flags = 0;
}

uint32_t Reassembly::retire_stale() {
  // Runs just before a message starts, so the start about to be counted is
  // one of the newer ones.
  const uint64_t starting = starts_ + 1;
  uint32_t retired = 0;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    Slot &slot = slots_[i];
    // With starts_ at 130 the coming start is 131, so a partial message that was start 3 is
    // retired (131 - 3 = 128) and start 4 is kept.
    if (slot.in_use() && !slot.complete() && starting - slot.started >= kRetireAfterStarts) {
      free_slot(slot);
      ++retired;
    }
  }
  return retired;
}

uint32_t Reassembly::period_passed() {
  ++periods_;
  uint32_t retired = 0;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    Slot &slot = slots_[i];
    // A message whose last fragment came in period 5 is retired when periods_ reaches 8.
    if (slot.in_use() && !slot.complete() && periods_ - slot.last_period >= kRetireAfterPeriods) {
      free_slot(slot);
      ++retired;
    }
  }
  return retired;
}

// The first free slot; with none, the first of the lowest age once every
// slot passed has aged by one.
uint32_t Reassembly::choose_slot() {
  uint32_t chosen = 0;
  // One above the highest age, so the first slot is always a candidate. The strict comparison
  // below keeps the earliest slot on a tie.
  unsigned lowest = kHighestAge + 1u;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    Slot &slot = slots_[i];
    if (!slot.in_use()) return i;
    if (slot.age > 0) --slot.age;
    if (slot.age < lowest) {
      lowest = slot.age;
      chosen = i;
    }
  }
  return chosen;
}

bool Reassembly::start_message(Slot &slot, ZU_Router_Buffer_Type pool, const Geometry &geometry,
                               const ReceivedFragment &fragment) {
  // The slot is free from here on, whatever the obtain gives: a slot is
  // never left in use over a buffer it no longer holds.
  free_slot(slot);
  routerProtocolHeaderStructure *buffer =
      obtain_buffer_without_waiting(pool, fragment.header.message_size);
  if (buffer == nullptr) return false;
  if (buffer->capacity < fragment.header.message_size) {
    ZU_Router_Buffer_Release(buffer);
    return false;
  }
  slot.buffer = buffer;
  slot.fragment_count = geometry.fragment_count(fragment.header.message_size);
  slot.received = 0;
  slot.message_size = fragment.header.message_size;
  slot.started = ++starts_;
  slot.id = fragment.header.message_id;
  slot.age = kStartAge;
  slot.flags = Slot::kInUse;
  // Clears only the bytes this message uses, so its fragment count must not exceed the
  // max_fragments given to allocate.
  std::memset(slot.bitmap, 0, (size_t{slot.fragment_count} + 7) / 8);
  return true;
}

Placement Reassembly::place(ZU_Router_Buffer_Type pool, const Geometry &geometry,
                            const ReceivedFragment &fragment, const uint8_t *bytes) {
  Placement placement;
  const fragment_header &header = fragment.header;
  uint32_t index = slot_count_;
  for (uint32_t i = 0; i < slot_count_; ++i) {
    if (slots_[i].in_use() && slots_[i].id == header.message_id) {
      index = i;
      break;
    }
  }
  // An index equal to slot_count_ means that no slot in use has this id.
  bool start = index == slot_count_;
  if (!start) {
    Slot &found = slots_[index];
    if (found.message_size != header.message_size) {
      // Another message under the same id: whatever the slot held cannot be
      // part of it.
      placement.restarted = true;
      start = true;
    } else if (found.age < kHighestAge) {
      ++found.age;
    }
  } else {
    // Retiring comes first so that a slot freed here can be chosen instead of evicting a message
    // that is still active.
    placement.retired = retire_stale();
    index = choose_slot();
  }
  placement.slot = index;
  if (index != chosen_last_) {
    placement.changed_slot = true;
    placement.previous_slot = chosen_last_;
    chosen_last_ = index;
  }

  Slot &slot = slots_[index];
  if (start) {
    // Must be read before start_message, which frees the slot and would hide the eviction.
    placement.evicted = slot.in_use() && !placement.restarted;
    if (!start_message(slot, pool, geometry, fragment)) {
      placement.outcome = Placement::Outcome::kNoBuffer;
      return placement;
    }
    placement.started = true;
  }

  std::memcpy(ZU_Router_Buffer_Get_Buffer(slot.buffer) + header.offset, bytes,
              header.fragment_size);
  slot.last_period = periods_;
  const uint32_t at = fragment.index;
  if (slot.has(at)) {
    placement.duplicate = true;
  } else {
    // Fragment 10 sets bit 2 of byte 1. Counting only newly set bits keeps duplicates from
    // completing a message early.
    slot.bitmap[at / 8] = static_cast<uint8_t>(slot.bitmap[at / 8] | (1u << (at % 8)));
    ++slot.received;
  }
  if (slot.received == slot.fragment_count) {
    slot.flags |= Slot::kComplete;
    placement.outcome = Placement::Outcome::kCompleted;
  }
  return placement;
}

routerProtocolHeaderStructure *Reassembly::take_complete(uint32_t index) {
  if (index >= slot_count_) return nullptr;
  Slot &slot = slots_[index];
  if (!slot.in_use() || !slot.complete()) return nullptr;
  routerProtocolHeaderStructure *buffer = slot.buffer;
  // The caller now owns the buffer; dropping the pointer keeps free_slot from releasing it later.
  slot.buffer = nullptr;
  slot.flags = 0;
  return buffer;
}

}  // namespace qor_internal::fragmentation
