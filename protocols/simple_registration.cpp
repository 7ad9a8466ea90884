// The simple registration layer: link liveness and the registration
// handshake of a point-to-point stack.
//
// A periodic timer on the system clock handler signals an event that sets
// the "ping now" bit of the layer's event flag; the ping thread waits on that
// flag and sends one ping per period through the layer's own transmit. Every
// buffer that arrives from below records the ping counter as a sign of life;
// a connected link that has sent more than ping_timeout pings since then is
// declared down and the router is told with a disconnect notice.
//
// The layer has one peer, at media address 0: its pings go there and its
// handshake runs there. Registration traffic that names another media
// address, and disconnect notices from below (the only real ones are this
// layer's own), are refused and counted. The link reaches "connected" only
// through the handshake in its order: a registration response counts only
// when it answers a query this layer made. When the router withdraws
// registrations of the peer while the link is up, the next ping response is
// answered with a query as on an unconnected link, so that the peer's answer
// restores what it still holds.
//
// The handshake, the silence count and the disconnect notice are the
// registration layers' shared link logic (registration_link/peer_link.hpp);
// this layer adds its one peer, its logs and its lifecycle.
//
// Threads: the ping thread, the thread that delivers from below, and every
// thread that sends down through the router all enter the layer. Transmit
// holds the layer mutex across the send down, so the layers below are
// entered by one sending thread at a time. The link's words and the ping
// counter are written by the ping thread, the receiving thread and the
// router without a common lock, so each is an atomic word. What the layer
// sends on the thread that delivers from below gives up waiting for the
// mutex once a thread waits in the stack's pool (see peer_link.hpp).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/objects/object.hpp"
#include "protocols/layer_log.hpp"
#include "protocols/registration_link/peer_link.hpp"
#include "protocols/simple_registration_internal.hpp"
#include "qor/zu_clock.h"
#include "qor/zu_environment.h"
#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "qor/zu_mutex.h"
#include "qor/zu_router_registration.h"
#include "qor/zu_simple_registration.h"
#include "qor/zu_thread.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

// Bits of the layer's event flag.
constexpr uint32_t kPingNowBit = 1;
constexpr uint32_t kStopBit = 2;

#if !QOR_OLDER_EDITION
constexpr uint32_t kPingThreadJoinLimitMs = 1000;
#endif

constexpr const char *kDefaultThreadName = "PingThread";
// The media address of the layer's one peer.
constexpr uint32_t kPeerMediaAddress = 0;

const char *state_name(uint32_t state) {
  switch (state) {
    case STATE_UNKNOWN:
      return "STATE_UNKNOWN";
    case STATE_UNCONNECTED:
      return "STATE_UNCONNECTED";
    case STATE_CONNECTED:
      return "STATE_CONNECTED";
    default:
      return "STATE_INVALID";
  }
}

struct SimpleRegistrationLayer {
  ZU_Thread_Type ping_thread = nullptr;
  thread_spec thread{};
  // The thread name is copied: a configuration record need not outlive the
  // layer.
  char thread_name[64] = {};
  ZU_Event_Flag_Type flag = nullptr;
  ZU_Mutex_Type mutex = nullptr;
  ZU_Timer_Type timer = nullptr;
  ZU_Event_Type event = nullptr;
  std::atomic<uint16_t> ping_counter{0};
  uint16_t ping_timeout = 0;
  uint32_t send_switch = 0;
  uint32_t send_buffer_switch = 0;
  uint32_t receive_switch = 0;
  uint32_t receive_buffer_switch = 0;
  uint32_t state_switch = 0;
  uint32_t ping_send_switch = 0;
  uint32_t ping_receive_switch = 0;
  ZU_Semaphore_Type log_semaphore = nullptr;
  PeerLink link;
  // Whether the timer's event passes periodic pings on; changed only by
  // initialize, enable and disable, which run at start-up and shut-down.
  bool periodic_pings = false;
  std::atomic<bool> ping_thread_running{false};
  std::atomic<uint64_t> refused_buffers{0};
  std::atomic<uint64_t> refused_link_traffic{0};
  std::atomic<uint64_t> disconnects{0};
  std::atomic<uint64_t> ping_rounds{0};
};

// A cleared private area is a valid SimpleRegistrationLayer (every member
// is zero-initialised), so the teardown may run on whatever a failed
// initialize left.
SimpleRegistrationLayer *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<SimpleRegistrationLayer *>(zu_router_protocol_private_data(layer));
}

ZU_Router_Buffer_Type pool_of(ZU_Router_Protocol_Type layer) {
  return std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
}

bool is_ping_type(uint8_t type) { return type == ROUTER_PING || type == ROUTER_PING_RESPONSE; }

// The send and receive traces: one log line and one dump, each written
// whole under the log semaphore. Pings and ping responses appear only with
// their own switch on as well.
void trace(SimpleRegistrationLayer *state, bool sending, routerProtocolHeaderStructure *buffer) {
  const uint8_t type = buffer->router_header.type;
  const bool ping = is_ping_type(type);
  const uint32_t ping_switch = sending ? state->ping_send_switch : state->ping_receive_switch;
  if (ping && ping_switch == 0) return;
  const uint32_t log_switch = sending ? state->send_switch : state->receive_switch;
  const uint32_t dump_switch = sending ? state->send_buffer_switch : state->receive_buffer_switch;
  if (log_switch != 0) {
    const uint32_t link = state->link.state.load(std::memory_order_acquire);
    LogHold hold(state->log_semaphore);
    if (sending)
      ZU_Log(8, "BR - Send [%s]-(%d) Message in State [%s]-(%d) - Message Size %d\n",
             ZU_Router_Message_Type_Name(type), static_cast<int>(type), state_name(link),
             static_cast<int>(link), static_cast<int>(buffer->data_size));
    else
      ZU_Log(8, "BR - Received [%s]-(%d) Message in State [%s]-(%d) - Message Size %d\n",
             ZU_Router_Message_Type_Name(type), static_cast<int>(type), state_name(link),
             static_cast<int>(link), static_cast<int>(buffer->data_size));
  }
  if (dump_switch != 0) {
    LogHold hold(state->log_semaphore);
    log_dump(9, ZU_Router_Buffer_Get_Buffer(buffer), buffer->data_size);
  }
}

// A buffer whose sizes do not hold together: the caller keeps it.
ZU_Status refuse(SimpleRegistrationLayer *state, bool sending, const char *reason) {
  state->refused_buffers.fetch_add(1, std::memory_order_relaxed);
  if ((sending ? state->send_switch : state->receive_switch) != 0) {
    LogHold hold(state->log_semaphore);
    if (sending)
      ZU_Log(4, "BR - Send refused buffer: %s\n", reason);
    else
      ZU_Log(4, "BR - Received frame refused: %s\n", reason);
  }
  return ZU_Status_INVALID_PARAMETER;
}

// Why a buffer from below is not the peer's part of the link, or null when it
// may be: the handshake and the registration traffic come only from the
// peer's media address, and a disconnect notice never comes from below.
const char *refusal_of(uint8_t type, uint32_t media_address) {
  switch (type) {
    case ROUTER_PING_RESPONSE:
    case ROUTER_REGISTRATION_QUERY:
    case ROUTER_REGISTRATION_RESPONSE:
    case ROUTER_REGISTRATION_MESSAGE:
      return media_address == kPeerMediaAddress
                 ? nullptr
                 : "registration traffic for a media address without a link";
    case ROUTER_DISCONNECT_MESSAGE:
      return "disconnect notice from the medium";
    default:
      return nullptr;
  }
}

// Link traffic this layer does not take: counted, and the caller keeps the
// buffer.
ZU_Status refuse_link_traffic(SimpleRegistrationLayer *state, const char *reason) {
  state->refused_link_traffic.fetch_add(1, std::memory_order_relaxed);
  if (state->receive_switch != 0) {
    LogHold hold(state->log_semaphore);
    ZU_Log(4, "BR - Received frame refused: %s\n", reason);
  }
  return ZU_Status_INVALID_PARAMETER;
}

ZU_Status simple_registration_transmit(ZU_Router_Protocol_Type layer,
                                       routerProtocolHeaderStructure *buffer);

// Tears down what initialize made, each object only when it exists. The
// timer goes first, so that no tick signals the event while it goes.
void delete_objects(SimpleRegistrationLayer *state) {
  if (state->timer != nullptr) {
    ZU_Timer_Delete(state->timer);
    state->timer = nullptr;
  }
  if (state->event != nullptr) {
    ZU_Event_Delete(state->event);
    state->event = nullptr;
  }
  if (state->flag != nullptr) {
    ZU_Event_Flag_Delete(state->flag);
    state->flag = nullptr;
  }
  delete_log_semaphore(&state->log_semaphore);
  if (state->mutex != nullptr) {
    ZU_Mutex_Delete(state->mutex);
    state->mutex = nullptr;
  }
}

// ---- ping thread -------------------------------------------------------------

void ping_once(ZU_Router_Protocol_Type layer, SimpleRegistrationLayer *state) {
  // Without waiting: a ping thread blocked on an exhausted pool could not be
  // stopped.
  routerProtocolHeaderStructure *ping = obtain_buffer_without_waiting(pool_of(layer), 0);
  if (ping == nullptr) return;  // this period is skipped and not counted
  ping->media_address = kPeerMediaAddress;
  make_header_only(ping, ROUTER_PING);
  if (simple_registration_transmit(layer, ping) != ZU_Status_SUCCESS)
    ZU_Router_Buffer_Release(ping);
  const uint16_t counter =
      static_cast<uint16_t>(state->ping_counter.fetch_add(1, std::memory_order_acq_rel) + 1);

  if (!link_silent_too_long(state->link, counter, state->ping_timeout)) return;
  if (state->state_switch != 0) {
    LogHold hold(state->log_semaphore);
    ZU_Log(8, "BR - Ping Thread Disconnected - State Transition from [%s] to [%s]\n",
           state_name(STATE_CONNECTED), state_name(STATE_UNCONNECTED));
  }
  if (link_declare_down(layer, state->link, kPeerMediaAddress))
    state->disconnects.fetch_add(1, std::memory_order_relaxed);
}

unsigned ping_thread_main(void *argument) {
  auto *layer = static_cast<ZU_Router_Protocol_Type>(argument);
  SimpleRegistrationLayer *state = state_of(layer);
  for (;;) {
    uint32_t seen = 0;
    const ZU_Status waited =
        ZU_Event_Flag_Wait(state->flag, kPingNowBit | kStopBit, kPingNowBit | kStopBit,
                           ZU_EVENT_FLAG_WAIT_ANY, QOR_WAIT_FOREVER, &seen);
    // A flag that cannot be waited on would make this loop spin.
    if (waited != ZU_Status_SUCCESS || (seen & kStopBit) != 0) break;
    if ((seen & kPingNowBit) != 0) {
      ping_once(layer, state);
      state->ping_rounds.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  state->ping_thread_running.store(false, std::memory_order_release);
  return 0;
}

// Joins the ping thread within the limit and frees its record once it has
// ended; a thread that outlives the join keeps its record.
ZU_Status join_ping_thread(SimpleRegistrationLayer *state, uint32_t limit_ms) {
  if (state->ping_thread == nullptr) return ZU_Status_SUCCESS;
#if QOR_OLDER_EDITION
  (void)limit_ms;
  ZU_Thread_Join(state->ping_thread);
  const ZU_Status joined = state->ping_thread_running.load(std::memory_order_acquire)
                               ? ZU_Status_PORT_ERROR
                               : ZU_Status_SUCCESS;
#else
  const ZU_Status joined = ZU_Thread_JoinTimed(state->ping_thread, limit_ms);
#endif
  if (joined == ZU_Status_SUCCESS) {
    ZU_Thread_Delete(state->ping_thread);  // ended: nothing left to stop
    state->ping_thread = nullptr;
  }
  return joined;
}

// ---- operations --------------------------------------------------------------

uint32_t simple_registration_size(const void *) { return sizeof(SimpleRegistrationLayer); }

ZU_Status simple_registration_initialize(ZU_Router_Protocol_Type layer,
                                         const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) SimpleRegistrationLayer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record =
      static_cast<const simple_registration_protocol_configuration_structure *>(configuration);
  state->ping_counter.store(0, std::memory_order_relaxed);
  state->ping_timeout = record->ping_timeout;
  state->send_switch = record->display_debug_send;
  state->send_buffer_switch = record->display_debug_send_buffer;
  state->receive_switch = record->display_debug_recv;
  state->receive_buffer_switch = record->display_debug_recv_buffer;
  state->state_switch = record->display_debug_state;
  state->ping_send_switch = record->display_debug_ping_send;
  state->ping_receive_switch = record->display_debug_ping_recv;
  state->thread = record->ping_thread;
  std::snprintf(state->thread_name, sizeof state->thread_name, "%s",
                record->ping_thread.name != nullptr ? record->ping_thread.name
                                                    : kDefaultThreadName);
  state->thread.name = state->thread_name;

  auto fail = [state](ZU_Status status) {
    delete_objects(state);
    return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  };
  ZU_Status status = create_log_semaphore(&state->log_semaphore);
  if (status != ZU_Status_SUCCESS) return fail(status);

  ZU_Clock_Handler_Type clock = ZU_Environment_get_The_System_Clock_Handler();
  ZU_Time_Interval interval = 0;
  status = ZU_Clock_Handler_Convert_To_Time_Interval(clock, record->ping_rate,
                                                     ZU_RESOLUTION_MILLISECONDS, &interval);
  // A rate beyond the largest interval is clamped, and pings still go out.
  if (status != ZU_Status_SUCCESS && status != ZU_Status_VALUE_CLAMPED) return fail(status);

  state->timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE, ZU_TIMER_PERIODIC,
                                         clock, 0, &status);
  if (state->timer == nullptr) return fail(status);
  state->event = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (state->event == nullptr) return fail(status);
  state->flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (state->flag == nullptr) return fail(status);
  if ((status = ZU_Event_Set_Event_Flag_Notification(state->event, state->flag, kPingNowBit)) !=
          ZU_Status_SUCCESS ||
      (status = ZU_Timer_Associate(state->timer, state->event, 0)) != ZU_Status_SUCCESS ||
      (status = ZU_Event_Enable(state->event)) != ZU_Status_SUCCESS ||
      (status = ZU_Timer_Set_Relative(state->timer, interval)) != ZU_Status_SUCCESS)
    return fail(status);
  state->periodic_pings = true;

  state->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE, 0,
                                         &status);
  if (state->mutex == nullptr) return fail(status);
  return ZU_Status_SUCCESS;
}

ZU_Status simple_registration_enable(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = state_of(layer);
#if QOR_OLDER_EDITION
  const uint32_t earlier_join_limit = QOR_WAIT_FOREVER;
#else
  const uint32_t earlier_join_limit = kPingThreadJoinLimitMs;
#endif
  // A ping thread that an earlier disable could not join in time has been
  // told to stop; a second thread must not share the flag with it.
  const ZU_Status earlier = join_ping_thread(state, earlier_join_limit);
  if (earlier != ZU_Status_SUCCESS) return earlier;

  const uint32_t state_before =
      state->link.state.exchange(STATE_UNCONNECTED, std::memory_order_acq_rel);
  const bool periodic_before = state->periodic_pings;
  // A stop request that the earlier thread never took must not end the new one.
  ZU_Event_Flag_Clear(state->flag, kStopBit);
  // Disable turned the periodic pings off; a layer enabled again pings again.
  if (!periodic_before && ZU_Event_Enable(state->event) == ZU_Status_SUCCESS)
    state->periodic_pings = true;

  state->ping_thread_running.store(true, std::memory_order_release);
  ZU_Thread_Type thread = nullptr;
  const ZU_Status started =
      ZU_Thread_Create_Ex(state->thread.name, state->thread.stack_size, state->thread.priority,
                          state->thread.affinity_mask, &ping_thread_main, layer, &thread);
  if (started != ZU_Status_SUCCESS) {
    // The thread never ran: undo what this enable did, and say so.
    if (thread != nullptr) ZU_Thread_Delete(thread);
    state->ping_thread_running.store(false, std::memory_order_release);
    if (!periodic_before && state->periodic_pings) {
      ZU_Event_Disable(state->event);
      state->periodic_pings = false;
    }
    uint32_t expected = STATE_UNCONNECTED;
    state->link.state.compare_exchange_strong(expected, state_before, std::memory_order_acq_rel);
    return ZU_Status_PORT_ERROR;
  }
  state->ping_thread = thread;
  // The framework marks the layer enabled only after this returns, and a
  // layer that is not marked enabled sends nothing down: marked now, the
  // first ping goes out at once instead of being lost to that window.
  ZU_Router_Protocol_Enable_Protocol(layer);
  ZU_Event_Flag_Set(state->flag, kPingNowBit);
  return ZU_Status_SUCCESS;
}

ZU_Status simple_registration_disable(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = state_of(layer);
  ZU_Status last_failure = ZU_Status_SUCCESS;
  ZU_Status status = ZU_Event_Disable(state->event);
  if (status != ZU_Status_SUCCESS) last_failure = status;
  state->periodic_pings = false;
  status = ZU_Event_Flag_Set(state->flag, kStopBit);
  if (status != ZU_Status_SUCCESS) last_failure = status;
#if QOR_OLDER_EDITION
  (void)last_failure;
  join_ping_thread(state, QOR_WAIT_FOREVER);
  return ZU_Status_SUCCESS;
#else
  const ZU_Status joined = join_ping_thread(state, kPingThreadJoinLimitMs);
  return joined != ZU_Status_SUCCESS ? joined : last_failure;
#endif
}

ZU_Status simple_registration_destroy(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = state_of(layer);
  if (state->ping_thread != nullptr) {
    // Never disabled, or its join ran out of time: the thread uses the flag,
    // the mutex and the pool, so it must have ended before they go.
    if (state->flag != nullptr) ZU_Event_Flag_Set(state->flag, kStopBit);
    join_ping_thread(state, QOR_WAIT_FOREVER);
  }
  delete_objects(state);
  state->~SimpleRegistrationLayer();
  return ZU_Status_SUCCESS;
}

ZU_Status simple_registration_transmit(ZU_Router_Protocol_Type layer,
                                       routerProtocolHeaderStructure *buffer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  SimpleRegistrationLayer *state = state_of(layer);
  // The dump reads data_size bytes of the buffer.
  if (ZU_Router_Buffer_Get_Buffer(buffer) == nullptr) return ZU_Status_INVALID_HANDLE;
  if (buffer->data_size > buffer->capacity)
    return refuse(state, true, "data size exceeds the buffer");
  const ZU_Status locked = lock_for_sending(layer, state->mutex, pool_of(layer));
  if (locked != ZU_Status_SUCCESS) return locked;
  trace(state, true, buffer);
  const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(layer, buffer);
  ZU_Mutex_Unlock(state->mutex);
  return sent;
}

ZU_Status simple_registration_receive(ZU_Router_Protocol_Type layer,
                                      routerProtocolHeaderStructure *buffer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  SimpleRegistrationLayer *state = state_of(layer);
  if (ZU_Router_Buffer_Get_Buffer(buffer) == nullptr) return ZU_Status_INVALID_HANDLE;
  // Everything in the header came from the peer (or a damaged medium): it
  // is trusted only when the bytes it announces lie within the buffer.
  ZU_Router_Check_Endian(&buffer->router_header);
  if (!router_message_header_valid(buffer))
    return refuse(state, false, "router message header does not match the data");
  const uint8_t type = buffer->router_header.type;
  if (type > ROUTER_LABELED_MESSAGE) return refuse(state, false, "unknown message type");
  if (const char *reason = refusal_of(type, buffer->media_address); reason != nullptr)
    return refuse_link_traffic(state, reason);

  const AnsweringFrom answering(layer);
  link_heard_from(state->link, state->ping_counter.load(std::memory_order_acquire));
  const uint32_t state_before = state->link.state.load(std::memory_order_acquire);
  trace(state, false, buffer);

  const LinkReceipt receipt =
      link_receive(layer, state->link, buffer, &simple_registration_transmit);
  const ZU_Status result = receipt.refusal != nullptr
                               ? refuse_link_traffic(state, receipt.refusal)
                               : receipt.result;

  const uint32_t state_after = state->link.state.load(std::memory_order_acquire);
  if (state->state_switch != 0 && state_after != state_before) {
    LogHold hold(state->log_semaphore);
    ZU_Log(8, "BR - State Transition from [%s] to [%s]\n", state_name(state_before),
           state_name(state_after));
  }
  return result;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = simple_registration_size;
  operations.initialize = simple_registration_initialize;
  operations.enable = simple_registration_enable;
  operations.disable = simple_registration_disable;
  operations.destroy = simple_registration_destroy;
  operations.transmit = simple_registration_transmit;
  operations.receive = simple_registration_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_router_protocol_simple_registration_operations =
    make_operations();

SimpleRegistrationLayer *live_layer(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer) || layer->operations != &zu_router_protocol_simple_registration_operations)
    return nullptr;
  return state_of(layer);
}

}  // namespace

uint32_t simple_registration_link_state(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->link.state.load(std::memory_order_acquire) : 0xFFFFFFFFu;
}

uint16_t simple_registration_ping_counter(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->ping_counter.load(std::memory_order_acquire) : 0;
}

uint16_t simple_registration_ping_snapshot(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->link.snapshot.load(std::memory_order_acquire) : 0;
}

uint64_t simple_registration_refused_buffers(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->refused_buffers.load(std::memory_order_relaxed) : 0;
}

uint64_t simple_registration_refused_link_traffic(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->refused_link_traffic.load(std::memory_order_relaxed) : 0;
}

void simple_registration_peer_withdrawn(ZU_Router_Protocol_Type stack, uint32_t media_address) {
  registration_peer_withdrawn(stack, media_address);
}

bool simple_registration_link_of(ZU_Router_Protocol_Type layer, uint32_t media_address,
                                 PeerLink **link) {
  SimpleRegistrationLayer *state = live_layer(layer);
  if (state == nullptr) return false;
  *link = media_address == kPeerMediaAddress ? &state->link : nullptr;
  return true;
}

uint64_t simple_registration_disconnects(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->disconnects.load(std::memory_order_relaxed) : 0;
}

bool simple_registration_ping_thread_running(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr && state->ping_thread_running.load(std::memory_order_acquire);
}

uint64_t simple_registration_ping_rounds(ZU_Router_Protocol_Type layer) {
  SimpleRegistrationLayer *state = live_layer(layer);
  return state != nullptr ? state->ping_rounds.load(std::memory_order_acquire) : 0;
}

bool simple_registration_preset_ping_counter(ZU_Router_Protocol_Type layer, uint16_t value) {
  SimpleRegistrationLayer *state = live_layer(layer);
  if (state == nullptr) return false;
  state->ping_counter.store(value, std::memory_order_release);
  state->link.snapshot.store(value, std::memory_order_release);
  return true;
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_simple_registration(void) {
  return &qor_internal::zu_router_protocol_simple_registration_operations;
}
