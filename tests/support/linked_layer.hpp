// A bottom layer for test stacks that links two stacks in one process.
//
// A LinkedMedium has two sides, 0 and 1; a linked layer is made on each with
// linked_layer_operations() and the side's configuration (medium.side(i)).
// Transmit on one side copies the buffer into the other side's queue and
// releases it. Each enabled layer runs a worker thread that takes frames from
// its side's queue, obtains a buffer from its own stack's pool, copies the
// frame in and passes it up the stack (ZU_Router_Protocol_Send_Up_Stack).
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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "qor/zu_router_protocol.h"

namespace qor_test {

enum class LinkMode { kDataOnly, kHeaderAndData };

class LinkedMedium {
 public:
  // The configuration record of one side's layer.
  struct Side {
    LinkedMedium *medium;
    int index;
  };

  explicit LinkedMedium(LinkMode mode);
  LinkedMedium(const LinkedMedium &) = delete;
  LinkedMedium &operator=(const LinkedMedium &) = delete;

  LinkMode mode() const { return mode_; }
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

  // Puts raw frame bytes into a side's queue as a peer would send them.
  void inject(int to_side, std::vector<uint8_t> frame);

  // Used by the layers.
  struct Channel {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::vector<uint8_t>> queue;
    bool stop = false;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
  };
  Channel &channel(int side) { return channels_[side]; }

 private:
  LinkMode mode_;
  Side sides_[2];
  Channel channels_[2];
};

const zu_router_protocol_operations_structure *linked_layer_operations();

}  // namespace qor_test
