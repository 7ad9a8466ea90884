// The private data of a fragmentation layer, shared by its life cycle
// (fragmentation_layer.cpp), its sending side (fragmentation_send.cpp) and its
// receiving side (fragmentation_receive.cpp).
//
// Ownership:
//  - The send message queue is shared by transmit (any sending thread) and
//    "FragSendThread" under message_lock; the fragment queue and the message
//    in progress belong to "FragSendThread".
//  - The receive fragment queue is shared by receive (the binding's thread)
//    and "FragRecvThread" under fragment_lock; the reassembly slots belong to
//    "FragRecvThread".
//  - Whatever a thread owns passes to enable, disable and delete only once
//    that thread has been joined; a thread that outlives its join keeps it,
//    and the next enable or delete joins it first.
//  - transmit and receive queue only while the accepting words (under the
//    queue's lock) say so: disable clears them before it stops the threads,
//    so no buffer is queued behind its back.
//  - Queued buffers are linked through their own list node: nothing is
//    allocated per message or fragment. A buffer leaves the queue before it
//    is passed on or released.
//  - The periodic timers run on the system clock handler's tick thread and
//    only set bits in the threads' flags.
//  - A thread that is working through its queue says so in its busy word;
//    transmit and receive then queue without setting the flag, since the
//    thread looks at the queue again before it goes back to waiting (the
//    queue length and the busy word are written and read in opposite order
//    on both sides, sequentially consistent, so one of them sees the other).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocols/fragmentation/fragment_format.hpp"
#include "protocols/fragmentation/fragmentation_internal.hpp"
#include "protocols/fragmentation/reassembly.hpp"
#include "protocols/layer_thread.hpp"
#include "qor/zu_dlist.h"
#include "qor/zu_event.h"
#include "qor/zu_protocols.h"
#include "qor/zu_semaphore.h"

namespace qor_internal::fragmentation {

// Values of both threads' flags.
constexpr uint32_t kWorkQueued = 1;
constexpr uint32_t kPeriodic = 2;
constexpr uint32_t kStop = 16;
constexpr uint32_t kWakeValues = kWorkQueued | kPeriodic | kStop;

#if !QOR_OLDER_EDITION
constexpr uint32_t kJoinLimitMs = 1000;
#endif

// A counter written by one thread and read by others.
using Count = std::atomic<uint64_t>;
inline void bump(Count &count, uint64_t by = 1) { count.fetch_add(by, std::memory_order_relaxed); }

struct FragmentationLayer {
  ZU_Router_Protocol_Type self = nullptr;
  fragmentation_configuration_structure record{};  // the switches and sizes as given
  Geometry geometry;
  LayerThreadSettings receive_settings;
  LayerThreadSettings send_settings;
  ZU_Semaphore_Type log_semaphore = nullptr;
  ZU_Event_Flag_Type receive_flag = nullptr;
  ZU_Event_Flag_Type send_flag = nullptr;
  PeriodicWake send_wake;
  PeriodicWake receive_wake;
  LayerThread receive_thread;
  LayerThread send_thread;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> send_thread_busy{false};
  std::atomic<bool> receive_thread_busy{false};

  // ---- sending ----
  std::mutex message_lock;
  zu_dlist messages{};              // under message_lock
  bool accepting_messages = false;  // under message_lock
  uint32_t transmit_log_index = 0;  // under message_lock
  std::atomic<uint32_t> message_count{0};
  // FragSendThread's own.
  zu_dlist fragments{};
  std::atomic<uint32_t> fragment_count{0};
  bool in_progress = false;
  uint32_t next_index = 0;
  uint32_t progress_fragments = 0;
  uint32_t progress_size = 0;
  uint8_t message_id = 1;
  uint32_t cut_log_index = 0;
  uint32_t made_log_index = 0;
  uint32_t sent_log_index = 0;

  // ---- receiving ----
  std::mutex fragment_lock;
  zu_dlist received{};               // under fragment_lock
  bool accepting_fragments = false;  // under fragment_lock
  uint32_t receive_log_index = 0;    // under fragment_lock
  std::atomic<uint32_t> received_count{0};
  // FragRecvThread's own.
  Reassembly reassembly;
  bool head_starved = false;  // the head fragment found no buffer
  uint32_t starved_periods = 0;
  std::atomic<uint32_t> slots_in_use{0};

  // ---- counts ----
  Count messages_queued{0}, messages_refused{0}, messages_cut{0}, fragments_made{0},
      fragments_sent{0}, fragments_lost_below{0}, fragments_deferred{0},
      fragment_buffer_shortages{0};
  Count fragments_queued{0}, fragments_refused{0}, fragments_refused_full{0},
      fragments_placed{0}, duplicates{0}, reassembly_shortages{0},
      starved_fragments_dropped{0}, evictions{0}, restarts{0}, retired{0},
      messages_delivered{0}, deliveries_refused{0};
  Count send_wakeups{0}, receive_wakeups{0};
};

// The loop of both threads: waits on `flag` for new work, the periodic
// wake-up or the stop request, and hands each wake-up's values to `on_wake`
// before counting the wake-up.
// A flag that cannot be waited on ends the loop rather than make it spin.
template <class OnWake>
void serve(FragmentationLayer &state, ZU_Event_Flag_Type flag, Count &wakeups, OnWake on_wake) {
  for (;;) {
    uint32_t seen = 0;
    const ZU_Status waited = ZU_Event_Flag_Wait(flag, kWakeValues, kWakeValues,
                                                ZU_EVENT_FLAG_WAIT_ANY, QOR_WAIT_FOREVER, &seen);
    if (waited != ZU_Status_SUCCESS || (seen & kStop) != 0 ||
        state.stop_requested.load(std::memory_order_acquire))
      return;
    // Counted once the wake-up's work is done, so that a caller who sees the
    // count move knows the pass it brought has finished.
    on_wake(seen);
    bump(wakeups);
  }
}

// Runs `passes` (true: nothing left to do; false: the work is held up) with
// the thread's busy word set, and again for what was queued while it was set.
template <class Passes>
void work_through(std::atomic<bool> &busy, const std::atomic<uint32_t> &queued, Passes passes) {
  for (;;) {
    busy.store(true, std::memory_order_seq_cst);
    const bool drained = passes();
    busy.store(false, std::memory_order_seq_cst);
    if (!drained || queued.load(std::memory_order_seq_cst) == 0) return;
  }
}

FragmentationLayer *state_of(ZU_Router_Protocol_Type layer);
ZU_Router_Buffer_Type pool_of(ZU_Router_Protocol_Type layer);

// A buffer queued through its own list node.
inline zu_dlist_node *node_of(routerProtocolHeaderStructure *buffer) {
  return &buffer->list_node;
}
inline routerProtocolHeaderStructure *buffer_of(zu_dlist_node *node) {
  return reinterpret_cast<routerProtocolHeaderStructure *>(node);
}
// Takes every buffer off a list and releases it; the number released.
uint32_t release_queued(zu_dlist &list);

// The sending side.
ZU_Status fragmentation_transmit(ZU_Router_Protocol_Type layer,
                                 routerProtocolHeaderStructure *buffer);
unsigned send_thread_main(void *argument);
// Empties both send queues (the send thread has ended).
void clear_send_side(FragmentationLayer &state);

// The receiving side.
ZU_Status fragmentation_receive(ZU_Router_Protocol_Type layer,
                                routerProtocolHeaderStructure *buffer);
unsigned receive_thread_main(void *argument);
// Empties the receive queue and the slots (the receive thread has ended).
void clear_receive_side(FragmentationLayer &state);

}  // namespace qor_internal::fragmentation
