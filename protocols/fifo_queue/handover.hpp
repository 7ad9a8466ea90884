// The hand-over point shared by the FIFO and queue protocol modules: a
// buffer sent down or up into the layer is stored in that direction's
// channel and the call returns at once; a worker thread per direction takes
// the buffers out and passes them on. The modules differ only in how a
// channel stores a buffer (a byte ring of records, or a list of the buffers
// themselves), which a HandoverStorage table supplies.
//
// Ownership: each channel's mutex guards its storage against its worker.
// Value 2 of a channel's flag is set exactly while the channel holds
// buffers and is changed only under the mutex; disable sets 7 (look again,
// buffers, stop). A worker holds at most one buffer outside its channel:
// the one the next layer answered with ZU_Protocol_Operation_Pending (or
// that met a layer not yet marked enabled, ZU_Status_DISABLED), which
// it offers again every kRetryMs (stop still wakes it) and hands back to the
// storage when it ends. A storage that cannot take a buffer out now (a FIFO
// finding no buffer in the pool) is asked again after the same pause. Delete stops and joins the workers before anything
// they use goes, and the storage gives back what it still holds. The
// high-water marks are atomics, written under the mutex and read without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocols/layer_thread.hpp"
#include "qor/zu_event.h"
#include "qor/zu_mutex.h"
#include "qor/zu_router_protocol.h"

namespace qor_internal {

struct HandoverChannel;

// How a module stores buffers in a channel. Every call but `take` runs with
// the channel's mutex held.
struct HandoverStorage {
  // Stores the buffer (the layer then owns it); 0, or the refusal (the
  // caller keeps the buffer). Raises the channel's high-water mark.
  ZU_Status (*put)(HandoverChannel &channel, routerProtocolHeaderStructure *buffer);
  // True while the channel holds a buffer.
  bool (*holds_any)(HandoverChannel &channel);
  // The oldest stored buffer, taken out, or null. Called without the mutex:
  // it takes it itself (a FIFO obtains its buffer outside it). Null with
  // *retry_later set: something is stored but cannot be taken out now (no
  // buffer to be had); the worker tries again a little later.
  routerProtocolHeaderStructure *(*take)(HandoverChannel &channel, bool *retry_later);
  // A buffer a worker took and could not pass on when it ends: stored
  // again in front, or released.
  void (*give_back)(HandoverChannel &channel, routerProtocolHeaderStructure *buffer);
  // Releases everything still stored; the worker has ended.
  void (*drain)(HandoverChannel &channel);
  // Worker names for a thread_spec without one: down, up.
  const char *default_worker_names[2];
};

struct HandoverLayer;

struct HandoverChannel {
  HandoverLayer *owner = nullptr;
  bool down = false;
  bool on = false;
  ZU_Mutex_Type mutex = nullptr;
  ZU_Event_Flag_Type flag = nullptr;
  LayerThreadSettings worker_settings;
  LayerThread worker;
  std::atomic<uint32_t> high_water{0};
  // Buffers the next layer refused for good; the worker released them.
  std::atomic<uint64_t> lost{0};
  // The module's storage for this channel.
  void *storage = nullptr;
};

struct HandoverLayer {
  ZU_Router_Protocol_Type layer = nullptr;
  const HandoverStorage *storage = nullptr;
  std::atomic<uint32_t> run{0};
  HandoverChannel channels[2];  // down, up

  HandoverChannel &down() { return channels[0]; }
  HandoverChannel &up() { return channels[1]; }
};

// Sets the layer up: the channels of the directions that are on get a mutex,
// a flag and a started worker. On failure what was made is stopped and
// deleted again (handover_destroy may still be called).
ZU_Status handover_initialize(HandoverLayer &handover, ZU_Router_Protocol_Type layer,
                              const HandoverStorage *storage, bool down_on, bool up_on,
                              const thread_spec &down_worker, const thread_spec &up_worker);
// Starts the workers again after a disable; 0 when they run.
ZU_Status handover_enable(HandoverLayer &handover);
// Clears the run flag and wakes the workers to end; 0.
ZU_Status handover_disable(HandoverLayer &handover);
// Stops and joins the workers, gives back what the channels hold, deletes
// the mutexes and flags; the last failure, else 0.
ZU_Status handover_destroy(HandoverLayer &handover);
// A buffer into a channel: passed straight on when the direction is off;
// ZU_Status_DISABLED after a disable; ZU_Status_PORT_ERROR when the mutex
// cannot be taken; the storage's refusal; else 0.
ZU_Status handover_enqueue(HandoverChannel &channel, routerProtocolHeaderStructure *buffer);
// The high-water marks for the statistics calls.
void handover_marks(HandoverLayer &handover, uint32_t *down, uint32_t *up);
// Raises a channel's mark to `value` (capped at 0xFFFFFFFF); mutex held.
void raise_high_water(HandoverChannel &channel, uint64_t value);
// A storage's take, with the mutex held, tells that the channel is empty.
void handover_emptied(HandoverChannel &channel);

}  // namespace qor_internal
