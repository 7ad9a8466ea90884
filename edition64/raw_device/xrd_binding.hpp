// The raw-device media binding's internals reachable by tests.
#pragma once

#include <cstdint>

#include "qor/zu_router_protocol.h"

namespace qor_internal {

// How long one receive pass waits at most, for the device or the receive
// mutex, when the configured receive timeout is without limit: a disable
// waits no longer than one pass.
inline constexpr uint32_t kXrdLongestPassWaitMs = 100;

// What the binding counted since it was initialized.
struct XrdBindingCounters {
  uint64_t frames_found;       // frames found in the device bytes
  uint64_t messages_sent_up;   // labeled messages the layer above took
  uint64_t unmatched_frames;   // no entry matched ("XRD - Raw to QOR failed")
  uint64_t empty_payloads;     // an entry without payload bytes: nothing sent
  uint64_t bad_lengths;        // bytes taken for a frame whose length did not hold
  uint64_t bad_crcs;           // frames dropped for their CRC
  uint64_t no_buffer;          // frames dropped for want of a router buffer
  uint64_t refused_above;      // messages the layer above refused
  uint64_t read_failures;      // device reads that failed
  uint64_t frames_written;     // frames written whole
  uint64_t write_failures;     // frames the device did not take whole
  uint64_t unsent_messages;    // messages transmit could build no frame for
  uint64_t ring_overflows;     // waiting bytes cleared because they did not fit
};

// False when the layer is not a live raw-device binding.
bool xrd_binding_counters(ZU_Router_Protocol_Type layer, XrdBindingCounters *counters);

}  // namespace qor_internal
