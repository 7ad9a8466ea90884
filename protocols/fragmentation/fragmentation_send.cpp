// The sending side of the fragmentation layer: transmit queues a message, and
// "FragSendThread" cuts queued messages into fragments and sends them down.
//
// Transmit runs on the sending threads and shares only the message queue
// (under message_lock) with the send thread; the fragment queue and the
// message in progress are the send thread's. The thread waits on its flag for
// new work (value 1), its periodic wake-up (2) or the stop request (16). Each
// pass first sends the fragments already cut, then cuts more, and the thread
// goes back to waiting as soon as a pass moves nothing: fragment buffers come
// from the pool without waiting, so a pool that has none for now costs one
// pass per wake-up and never a blocked, unstoppable thread.
#include <cstring>

#include "protocols/fragmentation/fragmentation_layer.hpp"
#include "protocols/layer_log.hpp"
#include "qor/zu_clock.h"
#include "qor/zu_environment.h"
#include "qor/zu_log.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal::fragmentation {
namespace {

bool send_logs_for(const FragmentationLayer &state, uint32_t fragment_count) {
  return state.record.display_debug_frag_send != 0 &&
         fragment_count > state.record.debug_send_frag_count;
}
bool send_dumps_for(const FragmentationLayer &state, uint32_t fragment_count) {
  return state.record.display_debug_frag_send_buffer != 0 &&
         fragment_count > state.record.debug_send_frag_count;
}

uint32_t next_rolling(uint32_t &index, uint32_t modulo) {
  const uint32_t now = index % modulo;
  index = now + 1;
  return now;
}

ZU_Status refuse_message(FragmentationLayer &state) {
  bump(state.messages_refused);
  return ZU_Status_INVALID_STATE;
}

void log_send_line(FragmentationLayer &state, int32_t level, const char *text) {
  if (state.record.display_debug_send == 0) return;
  LogHold hold(state.log_semaphore);
  ZU_Log(level, "%s", text);
}

// ---- cutting messages (process_outbound_message_queue) ----------------------

routerProtocolHeaderStructure *head_message(FragmentationLayer &state) {
  std::lock_guard lock(state.message_lock);
  zu_dlist_node *node = zu_dlist_first(&state.messages);
  return node != nullptr ? buffer_of(node) : nullptr;
}

void finish_head_message(FragmentationLayer &state, routerProtocolHeaderStructure *message) {
  {
    std::lock_guard lock(state.message_lock);
    zu_dlist_remove(&state.messages, node_of(message));
    state.message_count.store(state.messages.number_of_items, std::memory_order_relaxed);
  }
  ZU_Router_Buffer_Release(message);
  state.in_progress = false;
  bump(state.messages_cut);
}

void start_message(FragmentationLayer &state, routerProtocolHeaderStructure *message) {
  state.in_progress = true;
  state.progress_size = message->data_size;
  state.progress_fragments = state.geometry.fragment_count(state.progress_size);
  state.next_index = 0;
  // 255 is followed by 1: id 0 is never used.
  state.message_id = static_cast<uint8_t>(state.message_id == 255 ? 1 : state.message_id + 1);
  if (send_logs_for(state, state.progress_fragments)) {
    LogHold hold(state.log_semaphore);
    ZU_Log(8, "Fragment Layer Transmit: Processing Message Size: %d from Queue[%d]\n",
           static_cast<int>(state.progress_size),
           static_cast<int>(next_rolling(state.cut_log_index, state.record.send_message_queue_size)));
  }
}

// Makes the next fragment of the message in progress; false when the pool
// has no buffer for it now.
bool make_fragment(FragmentationLayer &state, ZU_Router_Buffer_Type pool,
                   routerProtocolHeaderStructure *message) {
  const Geometry &geometry = state.geometry;
  const fragment_header header =
      make_fragment_header(geometry, state.message_id, state.next_index, state.progress_size);
  const uint32_t size = geometry.header_size + header.fragment_size;
  routerProtocolHeaderStructure *fragment = obtain_buffer_without_waiting(pool, size);
  if (fragment != nullptr && fragment->capacity < size) {
    ZU_Router_Buffer_Release(fragment);
    fragment = nullptr;
  }
  if (fragment == nullptr) {
    bump(state.fragment_buffer_shortages);
    if (state.record.display_debug_frag_recv != 0) {
      LogHold hold(state.log_semaphore);
      ZU_Log(4, "process_outbound_message_queue - ZU_Router_Buffer_Obtain returned NULL!!!\n");
    }
    return false;
  }
  uint8_t *out = ZU_Router_Buffer_Get_Buffer(fragment);
  encode_fragment_header(geometry, header, out);
  std::memcpy(out + geometry.header_size, ZU_Router_Buffer_Get_Buffer(message) + header.offset,
              header.fragment_size);
  if (send_logs_for(state, state.progress_fragments)) {
    LogHold hold(state.log_semaphore);
    ZU_Log(8,
           "Fragment Layer Transmit: Adding Fragment ID: [%d] - Index %d Size: %d to Fragment "
           "Queue[%d]\n",
           static_cast<int>(state.message_id), static_cast<int>(state.next_index),
           static_cast<int>(geometry.payload),
           static_cast<int>(
               next_rolling(state.made_log_index, state.record.send_fragment_queue_size)));
  }
  zu_dlist_add_at_end(&state.fragments, node_of(fragment));
  state.fragment_count.store(state.fragments.number_of_items, std::memory_order_relaxed);
  ++state.next_index;
  bump(state.fragments_made);
  return true;
}

// Cuts queued messages while the fragment queue has room; true when it made a
// fragment or consumed a message. `held_up`: a fragment buffer was missing.
bool cut_messages(FragmentationLayer &state, bool &held_up) {
  ZU_Router_Buffer_Type pool = pool_of(state.self);
  const uint32_t room = state.record.send_fragment_queue_size;
  bool moved = false;
  while (state.fragments.number_of_items < room) {
    routerProtocolHeaderStructure *message = head_message(state);
    if (message == nullptr) break;
    if (!state.in_progress) start_message(state, message);
    while (state.fragments.number_of_items < room &&
           state.next_index < state.progress_fragments) {
      // The message stays in progress and is resumed at this fragment.
      if (!make_fragment(state, pool, message)) {
        held_up = true;
        return moved;
      }
      moved = true;
    }
    if (state.next_index < state.progress_fragments) break;
    // An empty message ends here without a fragment.
    finish_head_message(state, message);
    moved = true;
  }
  return moved;
}

// ---- sending fragments --------------------------------------------------------

void trace_fragment(FragmentationLayer &state, routerProtocolHeaderStructure *fragment) {
  const Geometry &geometry = state.geometry;
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(fragment);
  const fragment_header header = decode_fragment_header(geometry, data);
  const uint32_t count = geometry.fragment_count(header.message_size);
  const uint32_t queue_index =
      next_rolling(state.sent_log_index, state.record.send_fragment_queue_size);
  if (send_logs_for(state, count)) {
    LogHold hold(state.log_semaphore);
    ZU_Log(8,
           "Fragment Layer Transmit: Processing from Fragment Queue [%d] - Fragment ID: [%d] - "
           "Index %d - Offset %08X (%d) Size: %08X (%d)\n",
           static_cast<int>(queue_index), static_cast<int>(header.message_id),
           static_cast<int>(header.offset / geometry.payload), header.offset,
           static_cast<int>(header.offset), header.fragment_size,
           static_cast<int>(header.fragment_size));
  }
  if (send_dumps_for(state, count)) {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
    ZU_Clock_Handler_Get_Time(ZU_Environment_get_The_System_Clock_Handler(), &seconds,
                              &nanoseconds);
    LogHold hold(state.log_semaphore);
    ZU_Log(9, "Send Down Protocol Stack: Timestamp %ld\n",
           static_cast<long>(seconds * 1000 + nanoseconds / 1000000));
    log_dump(9, data, fragment->data_size);
  }
}

// Sends the queued fragments down; true when at least one left the queue.
// `held_up`: the layer below could not take one now.
bool send_fragments(FragmentationLayer &state, bool &held_up) {
  bool moved = false;
  while (zu_dlist_node *node = zu_dlist_remove_first(&state.fragments)) {
    routerProtocolHeaderStructure *fragment = buffer_of(node);
    state.fragment_count.store(state.fragments.number_of_items, std::memory_order_relaxed);
    const bool traced = state.record.display_debug_frag_send != 0 ||
                        state.record.display_debug_frag_send_buffer != 0;
    if (traced) trace_fragment(state, fragment);
    const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(state.self, fragment);
    if (sent == ZU_Status_SUCCESS) {
      bump(state.fragments_sent);
      moved = true;
      continue;
    }
    if (sent == ZU_Protocol_Operation_Pending) {
      // The layer below cannot take it now: it goes first at the next pass.
      zu_dlist_add_at_beginning(&state.fragments, node);
      state.fragment_count.store(state.fragments.number_of_items, std::memory_order_relaxed);
      bump(state.fragments_deferred);
      held_up = true;
      return moved;
    }
    // Lost: the receiver never completes that message.
    ZU_Router_Buffer_Release(fragment);
    bump(state.fragments_lost_below);
    return true;
  }
  return moved;
}

// Passes until nothing is left to do (true) or a pool or the layer below
// holds the work up (false).
bool run_passes(FragmentationLayer &state) {
  while (!state.stop_requested.load(std::memory_order_acquire)) {
    bool held_up = false;
    const bool sent = send_fragments(state, held_up);
    const bool cut = cut_messages(state, held_up);
    const bool drained = state.fragments.number_of_items == 0 &&
                         state.message_count.load(std::memory_order_seq_cst) == 0;
    if (drained) return true;
    // A pass that moved nothing because the queue was empty when it looked
    // goes again for what came since: its transmitter saw this thread busy
    // and set no flag.
    if (!sent && !cut && held_up) return false;
  }
  return false;
}

}  // namespace

ZU_Status fragmentation_transmit(ZU_Router_Protocol_Type layer,
                                 routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  FragmentationLayer &state = *state_of(layer);
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data == nullptr) return ZU_Status_INVALID_HANDLE;
  const uint32_t size = buffer->data_size;
  if (size > state.geometry.max_message_size || size > buffer->capacity) {
    if (state.record.display_debug_send != 0) {
      LogHold hold(state.log_semaphore);
      ZU_Log(4, "Fragmentation Layer Transmit Max Message Size: %d - Sending Buffer Size %d\n",
             static_cast<int>(state.geometry.max_message_size), static_cast<int>(size));
    }
    return refuse_message(state);
  }
  {
    std::unique_lock lock(state.message_lock);
    // Enabled from a successful enable until disable begins: the layer's own
    // word, read under the lock the queue needs anyway.
    if (!state.accepting_messages) {
      lock.unlock();
      log_send_line(state, 4, "Fragmentation Layer Transmit - Protocol Disabled\n");
      return refuse_message(state);
    }
    if (state.messages.number_of_items >= state.record.send_message_queue_size) {
      lock.unlock();
      ZU_Event_Flag_Set(state.send_flag, kWorkQueued);
      log_send_line(state, 4, "Fragmentation Layer Transmit Message Queue Full\n");
      return refuse_message(state);
    }
    // A buffer that is still on some list cannot be queued through its node.
    if (zu_dlist_add_at_end(&state.messages, node_of(buffer)) == nullptr) {
      lock.unlock();
      return refuse_message(state);
    }
    state.message_count.store(state.messages.number_of_items, std::memory_order_seq_cst);
    if (state.record.display_debug_send != 0 || state.record.display_debug_send_buffer != 0) {
      // Under the queue lock, so that the rolling index follows the queue.
      LogHold hold(state.log_semaphore);
      if (state.record.display_debug_send != 0)
        ZU_Log(8, "Fragment Layer Transmit: Adding Message Size: %d to Queue[%d]\n",
               static_cast<int>(size),
               static_cast<int>(
                   next_rolling(state.transmit_log_index, state.record.send_message_queue_size)));
      if (state.record.display_debug_send_buffer != 0) log_dump(9, data, size);
    }
  }
  bump(state.messages_queued);
  if (!state.send_thread_busy.load(std::memory_order_seq_cst))
    ZU_Event_Flag_Set(state.send_flag, kWorkQueued);
  return ZU_Status_SUCCESS;
}

unsigned send_thread_main(void *argument) {
  FragmentationLayer &state = *state_of(static_cast<ZU_Router_Protocol_Type>(argument));
  serve(state, state.send_flag, state.send_wakeups, [&state](uint32_t) {
    work_through(state.send_thread_busy, state.message_count, [&state] { return run_passes(state); });
  });
  state.send_thread.mark_ended();
  return 0;
}

void clear_send_side(FragmentationLayer &state) {
  release_queued(state.fragments);
  state.fragment_count.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(state.message_lock);
    release_queued(state.messages);
    state.message_count.store(0, std::memory_order_relaxed);
  }
  state.in_progress = false;
}

}  // namespace qor_internal::fragmentation
