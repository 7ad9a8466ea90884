// What the fragmentation layer counts, for the library's diagnostics and the
// tests.
#pragma once

#include <cstdint>

#include "qor/zu_router_protocol.h"

namespace qor_internal {

struct FragmentationCounters {
  // Sending.
  uint64_t messages_queued = 0;          // accepted by transmit
  uint64_t messages_refused = 0;         // refused by transmit
  uint64_t messages_cut = 0;             // cut up completely and released
  uint64_t fragments_made = 0;
  uint64_t fragments_sent = 0;           // taken by the layer below
  uint64_t fragments_lost_below = 0;     // refused below and released
  uint64_t fragments_deferred = 0;       // refused below with 62, kept and sent again
  uint64_t fragment_buffer_shortages = 0;  // cutting stopped for want of a buffer
  // Receiving.
  uint64_t fragments_queued = 0;         // accepted by receive
  uint64_t fragments_refused = 0;        // invalid, or the layer disabled
  uint64_t fragments_refused_full = 0;   // the receive queue was full
  uint64_t fragments_placed = 0;
  uint64_t duplicates = 0;
  uint64_t reassembly_shortages = 0;     // placing stopped for want of a buffer
  uint64_t starved_fragments_dropped = 0;  // no buffer for a whole receive period
  uint64_t evictions = 0;                // partial messages dropped for a new one
  uint64_t restarts = 0;                 // a message size changed under one id
  uint64_t retired = 0;                  // partial messages too old to complete
  uint64_t messages_delivered = 0;       // taken by the layer above
  uint64_t deliveries_refused = 0;       // refused above and released
  // Now.
  uint32_t message_queue = 0;
  uint32_t fragment_queue = 0;
  uint32_t receive_queue = 0;
  uint32_t slots_in_use = 0;
  uint64_t send_wakeups = 0;     // flag waits the send thread came back from and
                                 // whose work it has done
  uint64_t receive_wakeups = 0;  // the same for the receive thread
  bool send_thread_running = false;
  bool receive_thread_running = false;
};

// False for anything but a live fragmentation layer.
bool fragmentation_counters(ZU_Router_Protocol_Type layer, FragmentationCounters *counters);

}  // namespace qor_internal
