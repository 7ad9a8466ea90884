// The named-pipe queue as the MQ media binding drives it. The binding keeps
// a queue open around every one of these calls itself (it closes it only
// after its receive thread has ended and while no transmit is under way), so
// they skip the open-handle bookkeeping of the exported port_MQ_* calls.
#pragma once

#include <cstdint>

#include "core/port/io_kit.hpp"
#include "qor/port.h"

namespace qor_internal {

// port_MQ_Send for an open queue. `queue_full` (may be null) tells whether it
// failed only because every slot of the transmit queue was taken.
port_Status mq_send(port_MQ_Type queue, const void *message, uint32_t length, uint32_t priority,
                    bool *queue_full = nullptr);

enum class PipeEvent : uint8_t {
  kMessage,   // a message waits in the peer's pipe (mq_read takes it)
  kWoken,     // `wake_fd` became readable (the caller drains it)
  kNoPeer,    // the peer's pipe is not there (or its owner is refused): waited `retry_ms`
  kPeerGone,  // the peer hung up: its pipe is looked for again at the next wait
  kFailed,    // the system failed (`error`); waited `retry_ms`
};
struct PipeWait {
  PipeEvent event;
  int error;
};

// Waits on the receive side of the queue beside `wake_fd`. Not connected:
// connects to the peer's pipe and, when it is not there, waits up to
// `retry_ms` for the wake descriptor only. Connected: waits without limit
// until a message is there, the peer hangs up or the wake descriptor is
// readable. Only the queue's one receive thread calls it.
PipeWait mq_wait_receive(port_MQ_Type queue, int wake_fd, uint32_t retry_ms);

// Takes the next message of the peer's pipe whole, without waiting, into
// `buffer`. The value is the message's real length: one longer than
// `capacity` is taken out of the pipe all the same and must be dropped.
// Value 0: nothing was there. Error EPIPE: the peer has hung up (the next
// wait looks for its pipe again).
io::IoResult mq_read(port_MQ_Type queue, void *buffer, uint32_t capacity);

// Peers of either end of the queue that were refused because they ran as
// another user than this process or root.
uint64_t mq_refused_peers(port_MQ_Type queue);
// Peers the writer has accepted on the queue's own pipe so far.
uint64_t mq_accepted_peers(port_MQ_Type queue);

}  // namespace qor_internal
