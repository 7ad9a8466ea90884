// A bottom layer for test stacks that links stacks in one process.
//
// A LinkedMedium made with LinkedMedium(mode) has two sides, 0 and 1, and is
// point to point: transmit on one side copies the buffer into the other
// side's queue whatever its media address, and the receiver's buffer keeps
// the media address its pool hands out. One made with LinkedMedium(mode, n)
// has n sides and is addressed like a multi-peer binding: the peers of a
// side are the other sides, numbered by their side index; transmit sends to
// the side its buffer's media address names, or to every other side for
// 0xFFFFFFFF (ZU_Status_PORT_ERROR, the caller keeping the buffer, for a
// media address that names no other side), and a received buffer's media
// address is the side that sent it.
//
// A linked layer is made on each side with linked_layer_operations() and
// the side's configuration (medium.side(i)). Transmit copies the buffer into
// the receiving side's queue (through that direction's fault plan, below)
// and releases it. Each enabled
// layer runs a worker thread that takes frames from its side's queue,
// obtains a buffer from its own stack's pool, copies the frame in and passes
// it up the stack (ZU_Router_Protocol_Send_Up_Stack).
// Disable stops the worker: set the stop value, wake it, join. A frame that
// arrives while the layer itself is not (yet) marked enabled waits in the
// queue; the worker retries it every millisecond until it goes up or the
// worker stops.
//
// Modes:
//   kDataOnly       only the buffer's data travels, as over the serial and
//                   fragmenting media: the receiver's router message header
//                   is the one its pool hands out, and a stack that needs the
//                   header carries it inside the data.
//   kHeaderAndData  the 8-byte router message header travels in front of the
//                   data (byte order recorded by the sender, restored by the
//                   receiver); a frame whose header announces more bytes
//                   than it brings is dropped.
//
// A worker waiting for a buffer of an exhausted fixed pool holds up its
// layer's disable until a buffer of that pool comes back.
//
// Fault injection: each direction, named by the side that receives, has a
// fault plan of its own that acts on the frames linked layers transmit that
// way (frames put in with inject() arrive exactly as given). The frames of a
// direction are numbered from 0 in the order they are carried. A plan is a
// script of faults for chosen frame numbers, or a seeded random generator
// that draws faults for every frame; both may be set at once (their faults
// for one frame combine). For a given seed and a given order of transmits the
// faults drawn are the same on every run and every platform; only delays
// depend on the clock.
//   drop       the frame is lost
//   truncate   only its first `keep` bytes arrive (random: 0 .. size - 1)
//   corrupt    the bytes at `offsets` are flipped with `mask` (random:
//              `corrupt_bytes` offsets and one random non-zero mask)
//   duplicate  it arrives twice
//   reorder    it is held back and arrives right after the next frame that
//              is not held back (release_held() lets held frames go)
//   delay      it enters the receiving queue `delay` later (random: 0 ..
//              max_delay); frames behind it overtake it
// Faults of one frame apply in that order; a dropped frame gets no others.
// Frames a plan drops never reach the worker: fault_counts() counts them,
// delivered() and dropped() do not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "qor/zu_router_protocol.h"

namespace qor_test {

enum class LinkMode { kDataOnly, kHeaderAndData };

enum class FaultKind { kDrop, kTruncate, kCorrupt, kDuplicate, kReorder, kDelay };

struct Fault {
  FaultKind kind = FaultKind::kDrop;
  size_t keep = 0;              // truncate: bytes kept (a shorter frame stays whole)
  std::vector<size_t> offsets;  // corrupt: bytes flipped; offsets past the end are skipped
  uint8_t mask = 0xFF;          // corrupt: xor applied to each of them
  std::chrono::milliseconds delay{0};  // delay
};

// Faults for scripts.
inline Fault fault_of(FaultKind kind) {
  Fault fault;
  fault.kind = kind;
  return fault;
}
inline Fault drop_frame() { return fault_of(FaultKind::kDrop); }
inline Fault truncate_to(size_t keep) {
  Fault fault = fault_of(FaultKind::kTruncate);
  fault.keep = keep;
  return fault;
}
inline Fault corrupt_at(std::vector<size_t> offsets, uint8_t mask = 0xFF) {
  Fault fault = fault_of(FaultKind::kCorrupt);
  fault.offsets = std::move(offsets);
  fault.mask = mask;
  return fault;
}
inline Fault duplicate_frame() { return fault_of(FaultKind::kDuplicate); }
inline Fault reorder_frame() { return fault_of(FaultKind::kReorder); }
inline Fault delay_by(std::chrono::milliseconds delay) {
  Fault fault = fault_of(FaultKind::kDelay);
  fault.delay = delay;
  return fault;
}

struct ScriptedFault {
  uint64_t frame;  // number of the frame in its direction, from 0
  Fault fault;
};

// Chances per frame, 0 to 1, drawn one after another for every frame.
struct RandomFaults {
  uint64_t seed = 1;
  double drop = 0;
  double truncate = 0;
  double corrupt = 0;
  double duplicate = 0;
  double reorder = 0;
  double delay = 0;
  size_t corrupt_bytes = 1;
  std::chrono::milliseconds max_delay{2};
};

// What the plan of one direction did so far.
struct FaultCounts {
  uint64_t carried = 0;  // frames transmitted that way
  uint64_t dropped = 0;
  uint64_t truncated = 0;
  uint64_t corrupted = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t delayed = 0;
};

// A frame as a side's worker took it from the queue (after the faults), and
// whether the layer above took it.
struct Arrival {
  std::vector<uint8_t> frame;
  bool delivered;
  uint32_t media_address = 0;  // addressed media: the sending side (or as injected)
};

class LinkedMedium {
 public:
  // The configuration record of one side's layer.
  struct Side {
    LinkedMedium *medium;
    int index;
  };

  // Two sides, point to point.
  explicit LinkedMedium(LinkMode mode);
  // `sides` sides (at least 2), addressed by side index.
  LinkedMedium(LinkMode mode, int sides);
  LinkedMedium(const LinkedMedium &) = delete;
  LinkedMedium &operator=(const LinkedMedium &) = delete;

  LinkMode mode() const { return mode_; }
  int sides() const { return static_cast<int>(sides_.size()); }
  bool addressed() const { return addressed_; }
  const Side *side(int index) const { return &sides_[index]; }

  // Frames the worker of a side passed up (accepted by the layer above) and
  // frames it dropped (no buffer, a bad header, refused above with anything
  // but 56).
  uint64_t delivered(int side);
  uint64_t dropped(int side);
  // Waits until a side's worker has dealt with `frames` frames in all
  // (delivered + dropped); false when the limit passes first.
  bool wait_settled(int side, uint64_t frames,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Puts raw frame bytes into a side's queue as a peer would send them; on
  // an addressed medium the buffer handed up gets `media_address` (any
  // value, also one that names no side).
  void inject(int to_side, std::vector<uint8_t> frame, uint32_t media_address = 0);

  // Carries a transmitted frame to a side through that direction's faults;
  // on an addressed medium `from_side` becomes its media address.
  void carry(int to_side, std::vector<uint8_t> frame, int from_side = 0);

  // Fault plans; each call replaces the direction's plan of that kind and
  // restarts nothing else (frame numbers keep counting).
  void set_fault_script(int to_side, std::vector<ScriptedFault> script);
  void set_random_faults(int to_side, const RandomFaults &faults);
  // Removes both plans and lets held-back frames go.
  void clear_faults(int to_side);
  // Lets frames held back for reordering go into the queue now.
  void release_held(int to_side);
  FaultCounts fault_counts(int to_side);

  // Keeps every frame a side's worker handles (see Arrival) from now on.
  void record_arrivals(int side);
  std::vector<Arrival> arrivals(int side);

  // Waits until a side has nothing queued or delayed and its worker is
  // between frames (held-back frames do not count); false when the limit
  // passes first.
  bool wait_idle(int side, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Used by the layers.
  struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t media_address = 0;
  };
  struct Channel {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Frame> queue;
    bool stop = false;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    // Fault injection and observation, under the same mutex.
    std::multimap<std::chrono::steady_clock::time_point, Frame> delayed;
    std::vector<Frame> held;
    bool busy = false;  // the worker is handling a frame
    bool recording = false;
    std::vector<Arrival> arrivals;
  };
  Channel &channel(int side) { return channels_[side]; }

 private:
  struct FaultPlan {
    std::vector<ScriptedFault> script;
    bool random = false;
    RandomFaults chances;
    std::mt19937_64 generator;
    FaultCounts counts;
  };
  // Called with the channel's mutex held.
  void apply_faults(Channel &channel, FaultPlan &plan, Frame frame);

  LinkMode mode_;
  bool addressed_;
  std::vector<Side> sides_;
  std::unique_ptr<Channel[]> channels_;
  std::vector<FaultPlan> plans_;
};

const zu_router_protocol_operations_structure *linked_layer_operations();

}  // namespace qor_test
