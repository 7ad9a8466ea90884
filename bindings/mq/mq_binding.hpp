// What the MQ media binding tells tests and diagnostics beyond its
// operations table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_router_protocol.h"

namespace qor_internal {

// What one binding layer's receive threads dealt with, over all its enables:
// messages handed up and taken, peer messages over the MTU (dropped whole),
// messages the layer above refused, messages dropped because the pool had
// no buffer for them at once, and the times the peer's pipe hung up.
// `refused_peers` counts the pipe peers of either end that were refused
// because they ran as another user.
struct MqBindingCounters {
  uint64_t delivered;
  uint64_t oversized;
  uint64_t refused;
  uint64_t no_buffer;
  uint64_t peer_losses;
  uint64_t refused_peers;
};
// False for a layer that is not a live MQ binding.
bool mq_binding_counters(ZU_Router_Protocol_Type layer, MqBindingCounters *counters);
// True while the layer's receive thread runs.
bool mq_binding_receiving(ZU_Router_Protocol_Type layer);
// True while the layer holds an open queue (from initialize or enable to
// disable).
bool mq_binding_has_queue(ZU_Router_Protocol_Type layer);
// Queues of MQ bindings not yet closed, in the whole process (one kept by a
// receive thread that outlived its join is closed when the thread ends).
size_t mq_binding_queues_open();

}  // namespace qor_internal
