// The fragmentation layer's operations table and life cycle: initialize,
// enable, disable and delete (the ownership rule of the private data is in
// fragmentation_layer.hpp).
//
// Initialize makes the log semaphore, both flags, both periodic wake-ups and
// the reassembly slots; whatever fails, everything made so far goes again.
// Enable starts "FragRecvThread" and then "FragSendThread" and opens both
// queues; disable closes the queues first, then stops and joins both threads
// and releases every buffer the layer holds, but only what a thread that
// ended owned. Delete stops a thread that is still running before anything
// it uses goes, and deletes the timers before the flags they signal.
#include <new>

#include "core/objects/object.hpp"
#include "protocols/fragmentation/fragmentation_layer.hpp"
#include "protocols/layer_log.hpp"
#include "qor/zu_log.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal::fragmentation {
namespace {

constexpr const char *kReceiveThreadName = "FragRecvThread";
constexpr const char *kSendThreadName = "FragSendThread";

#if QOR_OLDER_EDITION
constexpr uint32_t kJoinLimit = QOR_WAIT_FOREVER;
#else
constexpr uint32_t kJoinLimit = kJoinLimitMs;
#endif

// Tears down what initialize made, in an order that never leaves a timer
// signalling a deleted event or flag.
void delete_objects(FragmentationLayer &state) {
  state.send_wake.destroy();
  state.receive_wake.destroy();
  delete_layer_flag(&state.send_flag);
  delete_layer_flag(&state.receive_flag);
  state.reassembly.free_storage();
  delete_log_semaphore(&state.log_semaphore);
}

void log_caps(const FragmentationLayer &state, const GeometryResult &derived) {
  if (!derived.payload_capped() && !derived.max_message_size_capped()) return;
  LogHold hold(state.log_semaphore);
  const char *form = state.geometry.short_form() ? "8-byte" : "16-byte";
  if (derived.payload_capped())
    ZU_Log(4,
           "Fragmentation Layer Initialize: MTU_SIZE %u leaves %u bytes per fragment, more than "
           "the %s header holds: fragments carry %u bytes\n",
           state.record.mtu_size, derived.payload_before_cap, form, state.geometry.payload);
  if (derived.max_message_size_capped())
    ZU_Log(4,
           "Fragmentation Layer Initialize: MAX_MESSAGE_SIZE %u is more than the %s header "
           "holds: messages carry at most %u bytes\n",
           derived.max_message_size_before_cap, form, state.geometry.max_message_size);
}

// Stops the threads that run: the stop value and the stop word, then a join
// of each within `limit`. The send thread's join failure, else the receive
// thread's, else the last failure of the flag calls.
ZU_Status stop_threads(FragmentationLayer &state, uint32_t limit) {
  state.stop_requested.store(true, std::memory_order_release);
  ZU_Status last_failure = ZU_Status_SUCCESS;
  ZU_Status status = ZU_Event_Flag_Set(state.send_flag, kStop);
  if (status != ZU_Status_SUCCESS) last_failure = status;
  status = ZU_Event_Flag_Set(state.receive_flag, kStop);
  if (status != ZU_Status_SUCCESS) last_failure = status;
  const ZU_Status receive_joined = state.receive_thread.join(limit);
  const ZU_Status send_joined = state.send_thread.join(limit);
  // What an ended thread owned can go; a thread still running keeps its own.
  if (!state.receive_thread.started()) clear_receive_side(state);
  if (!state.send_thread.started()) clear_send_side(state);
  if (send_joined != ZU_Status_SUCCESS) return send_joined;
  if (receive_joined != ZU_Status_SUCCESS) return receive_joined;
  return last_failure;
}

void set_accepting(FragmentationLayer &state, bool accepting) {
  {
    std::lock_guard lock(state.message_lock);
    state.accepting_messages = accepting;
  }
  std::lock_guard lock(state.fragment_lock);
  state.accepting_fragments = accepting;
}

// The stack's pool must hold a buffer for a fragment of the payload size and
// one for a message of the largest size.
bool pool_fits(FragmentationLayer &state) {
  ZU_Router_Buffer_Type pool = pool_of(state.self);
  if (!is_live(pool)) return false;
  const uint32_t sizes[] = {state.geometry.largest_fragment_buffer(),
                            state.geometry.max_message_size};
  for (uint32_t size : sizes) {
    if (pool_holds_buffer_of(pool, size)) continue;
    ZU_Log(1, "Fragmentation Layer Enable: the buffer pool holds no buffer of %u bytes\n", size);
    return false;
  }
  return true;
}

// ---- operations ----------------------------------------------------------------

uint32_t fragmentation_size(const void *) { return sizeof(FragmentationLayer); }

ZU_Status fragmentation_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) FragmentationLayer;
  state->self = layer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto &record = *static_cast<const fragmentation_configuration_structure *>(configuration);
  state->record = record;
  state->receive_settings.copy(record.recv_thread, kReceiveThreadName);
  state->send_settings.copy(record.send_thread, kSendThreadName);
  state->record.recv_thread = state->receive_settings.spec;
  state->record.send_thread = state->send_settings.spec;
  zu_dlist_init(&state->messages);
  zu_dlist_init(&state->fragments);
  zu_dlist_init(&state->received);

  auto fail = [state](ZU_Status status) {
    delete_objects(*state);
    return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  };
  ZU_Status status = create_log_semaphore(&state->log_semaphore);
  if (status != ZU_Status_SUCCESS) return fail(status);

  const GeometryResult derived =
      derive_geometry(record.header_size_select, record.mtu_size, record.max_message_size);
  if (derived.status != ZU_Status_SUCCESS) return fail(derived.status);
  // Sizes that would divide by zero or leave no slot to choose.
  if (record.send_message_queue_size == 0 || record.send_fragment_queue_size == 0 ||
      record.recv_message_queue_size == 0 || record.recv_fragment_queue_size == 0)
    return fail(ZU_Status_INVALID_PARAMETER);
  state->geometry = derived.geometry;
  log_caps(*state, derived);

  if ((status = create_layer_flag(&state->receive_flag)) != ZU_Status_SUCCESS ||
      (status = create_layer_flag(&state->send_flag)) != ZU_Status_SUCCESS ||
      (status = state->send_wake.start(state->send_flag, kPeriodic, record.send_timeout)) !=
          ZU_Status_SUCCESS ||
      (status = state->reassembly.allocate(record.recv_message_queue_size,
                                           state->geometry.max_fragments)) != ZU_Status_SUCCESS ||
      (status = state->receive_wake.start(state->receive_flag, kPeriodic, record.recv_timeout)) !=
          ZU_Status_SUCCESS)
    return fail(status);
  return ZU_Status_SUCCESS;
}

ZU_Status fragmentation_enable(ZU_Router_Protocol_Type layer) {
  FragmentationLayer &state = *state_of(layer);
  // Threads that an earlier disable could not join in time were told to
  // stop; new ones must not share the flags and queues with them.
  ZU_Status status = stop_threads(state, kJoinLimit);
  if (status != ZU_Status_SUCCESS) return status;
  if (!pool_fits(state)) return ZU_Status_TOO_BIG;

  state.in_progress = false;
  state.message_id = 1;  // the first message sent has id 2
  state.reassembly.reset();
  state.stop_requested.store(false, std::memory_order_release);
  // A stop value that ended threads never took must not end the new ones.
  ZU_Event_Flag_Clear(state.send_flag, kWakeValues);
  ZU_Event_Flag_Clear(state.receive_flag, kWakeValues);
  // Disable turned the periodic wake-ups off.
  if ((status = state.send_wake.enable()) != ZU_Status_SUCCESS ||
      (status = state.receive_wake.enable()) != ZU_Status_SUCCESS) {
    state.send_wake.disable();
    state.receive_wake.disable();
    return status;
  }
  if (state.receive_thread.start(state.receive_settings.spec, &receive_thread_main, layer) !=
      ZU_Status_SUCCESS) {
    state.send_wake.disable();
    state.receive_wake.disable();
    return ZU_Status_PORT_ERROR;
  }
  if (state.send_thread.start(state.send_settings.spec, &send_thread_main, layer) !=
      ZU_Status_SUCCESS) {
    // Nothing of this enable stays running.
    stop_threads(state, QOR_WAIT_FOREVER);
    state.send_wake.disable();
    state.receive_wake.disable();
    return ZU_Status_PORT_ERROR;
  }
  set_accepting(state, true);
  return ZU_Status_SUCCESS;
}

ZU_Status fragmentation_disable(ZU_Router_Protocol_Type layer) {
  FragmentationLayer &state = *state_of(layer);
  // Nothing is queued from here on, so nothing is left behind the emptying.
  set_accepting(state, false);
  ZU_Status last_failure = ZU_Status_SUCCESS;
  ZU_Status status = state.send_wake.disable();
  if (status != ZU_Status_SUCCESS) last_failure = status;
  status = state.receive_wake.disable();
  if (status != ZU_Status_SUCCESS) last_failure = status;
  const ZU_Status stopped = stop_threads(state, kJoinLimit);
  return stopped != ZU_Status_SUCCESS ? stopped : last_failure;
}

// Also runs on whatever a failed initialize left.
ZU_Status fragmentation_destroy(ZU_Router_Protocol_Type layer) {
  FragmentationLayer *state = state_of(layer);
  set_accepting(*state, false);
  // Never disabled, or a join ran out of time: the threads use the flags,
  // the queues and the pool, so they must have ended before those go.
  if (state->receive_thread.started() || state->send_thread.started())
    stop_threads(*state, QOR_WAIT_FOREVER);
  clear_receive_side(*state);
  clear_send_side(*state);
  delete_objects(*state);
  state->~FragmentationLayer();
  return ZU_Status_SUCCESS;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = fragmentation_size;
  operations.initialize = fragmentation_initialize;
  operations.enable = fragmentation_enable;
  operations.disable = fragmentation_disable;
  operations.destroy = fragmentation_destroy;
  operations.transmit = fragmentation_transmit;
  operations.receive = fragmentation_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_router_protocol_fragmentation_layer_operations =
    make_operations();

}  // namespace

FragmentationLayer *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<FragmentationLayer *>(zu_router_protocol_private_data(layer));
}

ZU_Router_Buffer_Type pool_of(ZU_Router_Protocol_Type layer) {
  return std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
}

uint32_t release_queued(zu_dlist &list) {
  uint32_t released = 0;
  while (zu_dlist_node *node = zu_dlist_remove_first(&list)) {
    ZU_Router_Buffer_Release(buffer_of(node));
    ++released;
  }
  return released;
}

}  // namespace qor_internal::fragmentation

namespace qor_internal {

bool fragmentation_counters(ZU_Router_Protocol_Type layer, FragmentationCounters *counters) {
  if (counters == nullptr || !is_live(layer) ||
      layer->operations != &fragmentation::zu_router_protocol_fragmentation_layer_operations)
    return false;
  const fragmentation::FragmentationLayer &state = *fragmentation::state_of(layer);
  auto get = [](const fragmentation::Count &count) {
    return count.load(std::memory_order_relaxed);
  };
  FragmentationCounters &c = *counters;
  c.messages_queued = get(state.messages_queued);
  c.messages_refused = get(state.messages_refused);
  c.messages_cut = get(state.messages_cut);
  c.fragments_made = get(state.fragments_made);
  c.fragments_sent = get(state.fragments_sent);
  c.fragments_lost_below = get(state.fragments_lost_below);
  c.fragments_deferred = get(state.fragments_deferred);
  c.fragment_buffer_shortages = get(state.fragment_buffer_shortages);
  c.fragments_queued = get(state.fragments_queued);
  c.fragments_refused = get(state.fragments_refused);
  c.fragments_refused_full = get(state.fragments_refused_full);
  c.fragments_placed = get(state.fragments_placed);
  c.duplicates = get(state.duplicates);
  c.reassembly_shortages = get(state.reassembly_shortages);
  c.starved_fragments_dropped = get(state.starved_fragments_dropped);
  c.evictions = get(state.evictions);
  c.restarts = get(state.restarts);
  c.retired = get(state.retired);
  c.messages_delivered = get(state.messages_delivered);
  c.deliveries_refused = get(state.deliveries_refused);
  c.message_queue = state.message_count.load(std::memory_order_relaxed);
  c.fragment_queue = state.fragment_count.load(std::memory_order_relaxed);
  c.receive_queue = state.received_count.load(std::memory_order_relaxed);
  c.slots_in_use = state.slots_in_use.load(std::memory_order_relaxed);
  c.send_wakeups = get(state.send_wakeups);
  c.receive_wakeups = get(state.receive_wakeups);
  c.send_thread_running = state.send_thread.running();
  c.receive_thread_running = state.receive_thread.running();
  return true;
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_fragmentation_layer(void) {
  return &qor_internal::fragmentation::zu_router_protocol_fragmentation_layer_operations;
}
