// The receiving side of the fragmentation layer: receive checks a fragment
// and queues it, and "FragRecvThread" places queued fragments into the
// reassembly slots and hands each complete message up the stack.
//
// Receive runs on the binding's receive thread and shares only the receive
// queue (under fragment_lock) with the receive thread; the slots are the
// thread's (reassembly.hpp). The thread waits on its flag for new fragments
// (value 1), its periodic wake-up (2) or the stop request (16), and goes back
// to waiting as soon as a pass moves nothing. A fragment that finds no buffer
// for its message stays at the head of the queue; once it has waited a whole
// receive period it is dropped, and a partial message that got nothing for
// a few periods gives its buffer back, so a pool that runs dry never stops
// the thread for good.
#include <cstdio>
#include <cstring>

#include "protocols/fragmentation/fragmentation_layer.hpp"
#include "protocols/layer_log.hpp"
#include "qor/zu_log.h"

namespace qor_internal::fragmentation {
namespace {

// A starving head fragment is dropped at the periodic wake-up that finds it
// starving for the second time: it has then waited at least one whole period.
constexpr uint32_t kStarvedPeriodsBeforeDrop = 2;

bool receive_logs_for(const FragmentationLayer &state, uint32_t fragment_count) {
  return fragment_count > state.record.debug_recv_frag_count;
}

// The message size divided by this fragment's size, rounded up.
uint32_t fragments_of_its_size(const fragment_header &header) {
  return static_cast<uint32_t>((uint64_t{header.message_size} + header.fragment_size - 1) /
                               header.fragment_size);
}

void log_refused(FragmentationLayer &state, uint32_t data_size, const fragment_header &header) {
  if (state.record.display_debug_frag_recv == 0) return;
  LogHold hold(state.log_semaphore);
  ZU_Log(4,
         "Fragment Layer Receive: ERROR: Buffer Size: %d, Frag ID: %02X (%d), Buffer Offset: "
         "%08X (%d), Message Size: %08X (%d), Fragment Size: %04X (%d)\n",
         static_cast<int>(data_size), header.message_id, static_cast<int>(header.message_id),
         header.offset, static_cast<int>(header.offset), header.message_size,
         static_cast<int>(header.message_size), header.fragment_size,
         static_cast<int>(header.fragment_size));
}

// ---- the reception summary ------------------------------------------------------

void log_summary(FragmentationLayer &state, uint32_t slot_index) {
  const Slot &slot = state.reassembly.slot(slot_index);
  if (!receive_logs_for(state, slot.fragment_count)) return;
  LogHold hold(state.log_semaphore);
  ZU_Log(9, "Processed Fragment: ID [%d], Dropped Fragments: %d, Total Number of Fragments %d\n",
         static_cast<int>(slot.id), static_cast<int>(slot.fragment_count - slot.received),
         static_cast<int>(slot.fragment_count));
  // One digit per fragment, a blank after every 16 and a line break after
  // every 32, written a row at a time.
  char row[32 + 2 + 2];
  size_t used = 0;
  for (uint32_t i = 0; i < slot.fragment_count; ++i) {
    row[used++] = slot.has(i) ? '1' : '0';
    if ((i + 1) % 32 == 0) {
      row[used++] = '\n';
      row[used] = '\0';
      ZU_Log(9, "%s", row);
      used = 0;
    } else if ((i + 1) % 16 == 0) {
      row[used++] = ' ';
    }
  }
  if (used != 0 || slot.fragment_count == 0) {
    row[used++] = '\n';
    row[used] = '\0';
    ZU_Log(9, "%s", row);
  }
}

// ---- placing fragments (process_inbound_fragment_queue) -------------------------

routerProtocolHeaderStructure *head_fragment(FragmentationLayer &state) {
  std::lock_guard lock(state.fragment_lock);
  zu_dlist_node *node = zu_dlist_first(&state.received);
  return node != nullptr ? buffer_of(node) : nullptr;
}

void remove_head(FragmentationLayer &state, routerProtocolHeaderStructure *fragment) {
  {
    std::lock_guard lock(state.fragment_lock);
    zu_dlist_remove(&state.received, node_of(fragment));
    state.received_count.store(state.received.number_of_items, std::memory_order_relaxed);
  }
  ZU_Router_Buffer_Release(fragment);
  state.head_starved = false;
  state.starved_periods = 0;
}

void log_placed(FragmentationLayer &state, const Placement &placement,
                const ReceivedFragment &fragment) {
  const fragment_header &header = fragment.header;
  // The count as this fragment's own size would make it.
  if (!receive_logs_for(state, fragments_of_its_size(header))) return;
  const Slot &slot = state.reassembly.slot(placement.slot);
  const bool line = state.record.display_debug_frag_recv != 0;
  const bool dump = state.record.display_debug_frag_recv_buffer != 0;
  if (!line && !dump) return;
  LogHold hold(state.log_semaphore);
  static constexpr const char *kText =
      "Message Queue Index [%d] - Processed Fragment: ID %d Fragment %d of %d\n";
  if (line)
    ZU_Log(8, kText, static_cast<int>(placement.slot), static_cast<int>(header.message_id),
           static_cast<int>(fragment.index + 1), static_cast<int>(slot.fragment_count));
  if (dump) {
    ZU_Log(9, kText, static_cast<int>(placement.slot), static_cast<int>(header.message_id),
           static_cast<int>(fragment.index + 1), static_cast<int>(slot.fragment_count));
    // A slot whose message just completed keeps its buffer until delivery.
    if (slot.buffer != nullptr)
      log_dump(9, ZU_Router_Buffer_Get_Buffer(slot.buffer) + header.offset, header.fragment_size);
  }
}

void count_placement(FragmentationLayer &state, const Placement &placement) {
  if (placement.evicted) bump(state.evictions);
  if (placement.restarted) bump(state.restarts);
  if (placement.retired != 0) bump(state.retired, placement.retired);
  if (placement.duplicate) bump(state.duplicates);
}

// Places queued fragments until the queue is empty, a message completes or
// the head finds no buffer; true when a fragment left the queue.
bool place_fragments(FragmentationLayer &state) {
  ZU_Router_Buffer_Type pool = pool_of(state.self);
  bool moved = false;
  while (routerProtocolHeaderStructure *fragment = head_fragment(state)) {
    const uint8_t *data = ZU_Router_Buffer_Get_Buffer(fragment);
    ReceivedFragment checked;
    // Checked once by receive; read again from the queued bytes, which only
    // this thread sees now.
    if (!check_fragment(state.geometry, data, fragment->data_size, &checked)) {
      remove_head(state, fragment);
      bump(state.fragments_refused);
      moved = true;
      continue;
    }
    const Placement placement = state.reassembly.place(pool, state.geometry, checked,
                                                       data + state.geometry.header_size);
    count_placement(state, placement);
    if (placement.changed_slot && state.record.display_debug_frag_recv_summary != 0)
      log_summary(state, placement.previous_slot);
    if (placement.outcome == Placement::Outcome::kNoBuffer) {
      bump(state.reassembly_shortages);
      if (state.record.display_debug_frag_recv != 0) {
        LogHold hold(state.log_semaphore);
        ZU_Log(4, "process_inbound_fragment_queue - ZU_Router_Buffer_Obtain returned NULL!!!\n");
      }
      state.head_starved = true;
      break;
    }
    bump(state.fragments_placed);
    log_placed(state, placement, checked);
    remove_head(state, fragment);
    moved = true;
    // Delivered before the next fragment is looked at.
    if (placement.outcome == Placement::Outcome::kCompleted) break;
  }
  state.slots_in_use.store(state.reassembly.slots_in_use(), std::memory_order_relaxed);
  return moved;
}

// ---- delivering messages --------------------------------------------------------

bool deliver_messages(FragmentationLayer &state) {
  bool moved = false;
  for (uint32_t i = 0; i < state.reassembly.slot_count(); ++i) {
    routerProtocolHeaderStructure *message = state.reassembly.take_complete(i);
    if (message == nullptr) continue;
    moved = true;
    const uint32_t size = message->data_size;
    if (state.record.display_debug_recv != 0 || state.record.display_debug_recv_buffer != 0) {
      LogHold hold(state.log_semaphore);
      if (state.record.display_debug_recv != 0)
        ZU_Log(8, "Defragmented Message: size %08X (%d)\n", size, static_cast<int>(size));
      if (state.record.display_debug_recv_buffer != 0) {
        ZU_Log(9, "Defragmented Message: size %08X (%d)\n", size, static_cast<int>(size));
        log_dump(9, ZU_Router_Buffer_Get_Buffer(message), size);
      }
    }
    const ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(state.self, message);
    if (state.record.display_debug_recv != 0) {
      LogHold hold(state.log_semaphore);
      ZU_Log(8, "FragLayer - Sending Message Size (%d) Up the Stack: %s\n", static_cast<int>(size),
             passed == ZU_Status_SUCCESS ? "Success" : "Fail");
    }
    if (passed == ZU_Status_SUCCESS) {
      bump(state.messages_delivered);
    } else {
      // Kept, it would be offered again by a duplicate, or completed at once
      // by the next message of its id.
      ZU_Router_Buffer_Release(message);
      bump(state.deliveries_refused);
    }
  }
  state.slots_in_use.store(state.reassembly.slots_in_use(), std::memory_order_relaxed);
  return moved;
}

// At a periodic wake-up: a head fragment that has waited a whole period for
// a buffer is dropped, and partial messages that stopped getting fragments
// are retired.
void period_passed(FragmentationLayer &state) {
  const uint32_t retired = state.reassembly.period_passed();
  if (retired != 0) bump(state.retired, retired);
  if (!state.head_starved) return;
  if (++state.starved_periods < kStarvedPeriodsBeforeDrop) return;
  routerProtocolHeaderStructure *fragment = head_fragment(state);
  if (fragment == nullptr) return;
  if (state.record.display_debug_frag_recv != 0) {
    LogHold hold(state.log_semaphore);
    ZU_Log(4, "Fragment Layer Receive: no buffer for a whole period, fragment dropped\n");
  }
  remove_head(state, fragment);
  bump(state.starved_fragments_dropped);
}

// Passes until the queue is empty (true) or a head fragment without a buffer
// holds the work up (false).
bool run_passes(FragmentationLayer &state) {
  while (!state.stop_requested.load(std::memory_order_acquire)) {
    const bool placed = place_fragments(state);
    const bool delivered = deliver_messages(state);
    if (state.received_count.load(std::memory_order_seq_cst) == 0) return true;
    // Held up only by a head without a buffer: a pass that found the queue
    // empty when it looked goes again for what came since (its receiver saw
    // this thread busy and set no flag).
    if (!placed && !delivered && state.head_starved) return false;
  }
  return false;
}

}  // namespace

ZU_Status fragmentation_receive(ZU_Router_Protocol_Type layer,
                                routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  FragmentationLayer &state = *state_of(layer);
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data == nullptr) return ZU_Status_INVALID_HANDLE;
  // The data size is checked before a byte of the header is read.
  const uint32_t data_size = buffer->data_size <= buffer->capacity ? buffer->data_size : 0;
  ReceivedFragment fragment;
  if (!check_fragment(state.geometry, data, data_size, &fragment)) {
    log_refused(state, buffer->data_size, fragment.header);
    bump(state.fragments_refused);
    return ZU_Status_INVALID_STATE;
  }
  const fragment_header &header = fragment.header;
  {
    std::unique_lock lock(state.fragment_lock);
    // Enabled from a successful enable until disable begins.
    if (!state.accepting_fragments) {
      lock.unlock();
      bump(state.fragments_refused);
      return ZU_Status_INVALID_STATE;
    }
    if (state.received.number_of_items >= state.record.recv_fragment_queue_size) {
      lock.unlock();
      ZU_Event_Flag_Set(state.receive_flag, kWorkQueued);
      if (state.record.display_debug_frag_recv != 0) {
        LogHold hold(state.log_semaphore);
        ZU_Log(4, "Fragmentation Layer Recv Fragment Queue Full\n");
      }
      bump(state.fragments_refused_full);
      // Not taken now, but the queue drains by itself: a caller that can
      // hold the fragment offers it again instead of losing it.
      return ZU_Protocol_Operation_Pending;
    }
    if (zu_dlist_add_at_end(&state.received, node_of(buffer)) == nullptr) {
      lock.unlock();
      bump(state.fragments_refused);
      return ZU_Status_INVALID_STATE;
    }
    state.received_count.store(state.received.number_of_items, std::memory_order_seq_cst);
    const bool line = state.record.display_debug_frag_recv != 0 &&
                      receive_logs_for(state, fragment.count);
    // The dump's condition counts fragments of this fragment's own size.
    const bool dump = state.record.display_debug_frag_recv_buffer != 0 &&
                      receive_logs_for(state, fragments_of_its_size(header));
    if (line || dump) {
      LogHold hold(state.log_semaphore);
      if (line)
        ZU_Log(8,
               "Fragment Layer Receive: Adding Fragment ID [%d]: Fragment %d of %d Frag Size %d "
               "Msg Size %d to Fragment Queue[%d]\n",
               static_cast<int>(header.message_id), static_cast<int>(fragment.index + 1),
               static_cast<int>(fragment.count), static_cast<int>(header.fragment_size),
               static_cast<int>(header.message_size),
               static_cast<int>(state.receive_log_index++ % state.record.recv_fragment_queue_size));
      if (dump) log_dump(9, data, data_size);
    }
  }
  bump(state.fragments_queued);
  if (!state.receive_thread_busy.load(std::memory_order_seq_cst))
    ZU_Event_Flag_Set(state.receive_flag, kWorkQueued);
  return ZU_Status_SUCCESS;
}

unsigned receive_thread_main(void *argument) {
  FragmentationLayer &state = *state_of(static_cast<ZU_Router_Protocol_Type>(argument));
  serve(state, state.receive_flag, state.receive_wakeups, [&state](uint32_t seen) {
    if ((seen & kPeriodic) != 0) period_passed(state);
    work_through(state.receive_thread_busy, state.received_count,
                 [&state] { return run_passes(state); });
  });
  state.receive_thread.mark_ended();
  return 0;
}

void clear_receive_side(FragmentationLayer &state) {
  state.reassembly.release_all();
  state.slots_in_use.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(state.fragment_lock);
    release_queued(state.received);
    state.received_count.store(0, std::memory_order_relaxed);
  }
  state.head_starved = false;
  state.starved_periods = 0;
}

}  // namespace qor_internal::fragmentation
