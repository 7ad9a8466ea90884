// A top layer for test stacks: it records every buffer handed up to it (and
// releases the buffer), and passes every buffer given to its transmit down
// the stack.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qor/zu_router_protocol.h"

namespace qor_test {

struct RecordedFrame {
  zu_router_message_header_structure header;
  uint32_t media_address;
  std::vector<uint8_t> data;  // the buffer's data_size bytes behind the header
};

// Owned by the test; it must outlive the layer made over it.
class Recorder {
 public:
  // Waits until at least `count` frames are recorded; false when the limit
  // passes first.
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<RecordedFrame> frames();
  size_t count();

  // Called by the layer.
  void record(RecordedFrame frame);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedFrame> frames_;
};

// The configuration of a recording layer is a Recorder *.
const zu_router_protocol_operations_structure *recording_layer_operations();

}  // namespace qor_test
