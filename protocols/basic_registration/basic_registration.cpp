// The basic registration layer: link liveness and the registration
// handshake with each of peer_count peers of a multi-peer medium.
//
// A periodic timer on the system clock handler signals an event that sets
// the "ping now" value of the layer's event flag; the ping thread waits on
// the flag and sends one ping to every peer (media address 0xFFFFFFFF) per
// period through the layer's own transmit, then takes down every connected
// peer that has been silent for more than ping_timeout pings, telling the
// router with a disconnect notice for that peer. Each peer's link is the
// registration layers' shared link logic (registration_link/peer_link.hpp),
// indexed by the media address the binding below stamps on what it receives.
//
// Ownership: everything the ping thread touches (flag, timer, mutex, pool,
// counter, peer links) lives in a Core block of its own, not in the layer's
// private data. The layer owns the Core; delete stops the thread and joins
// it, and when the thread outlives the join the Core (thread record
// included) moves to a process-wide list of orphans instead of being freed
// under it: the thread's last act is to mark itself ended, and the next
// basic registration initialize or delete frees every orphan whose thread
// has ended. Once delete has begun the thread sends nothing more through
// the layer and tells the router nothing.
//
// Threads: the ping thread, the thread that delivers from below and every
// thread that sends down through the router enter the layer. Transmit holds
// the layer mutex across the send down. The links' words and the counter
// are atomics (see peer_link.hpp).
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "core/objects/object.hpp"
#include "protocols/basic_registration/basic_registration_internal.hpp"
#include "protocols/layer_thread.hpp"
#include "protocols/registration_link/peer_link.hpp"
#include "qor/zu_basic_registration.h"
#include "qor/zu_environment.h"
#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "qor/zu_mutex.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

// Values of the layer's event flag.
constexpr uint32_t kPingNowBit = 1;
constexpr uint32_t kStopBit = 2;

#if QOR_OLDER_EDITION
constexpr uint32_t kJoinLimitMs = QOR_WAIT_FOREVER;
#else
constexpr uint32_t kJoinLimitMs = 1000;
#endif

constexpr const char *kDefaultThreadName = "PingThread";

struct Core {
  ZU_Router_Protocol_Type layer = nullptr;
  // The stack's pool as it was at enable; the ping thread reads it here.
  std::atomic<ZU_Router_Buffer_Type> pool{nullptr};
  LayerThreadSettings thread_settings;
  LayerThread thread;
  // Disable asked the thread to end; the next enable starts a new one.
  bool stop_requested = false;
  ZU_Event_Flag_Type flag = nullptr;
  ZU_Mutex_Type mutex = nullptr;
  PeriodicWake wake;
  std::atomic<uint16_t> ping_counter{0};
  uint16_t ping_timeout = 0;
  uint32_t peer_count = 0;
  PeerLink *peers = nullptr;  // peer_count links, behind the Core in its block
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> ping_rounds{0};
  std::atomic<uint64_t> disconnects{0};
  std::atomic<uint64_t> refused_buffers{0};
  std::atomic<uint64_t> refused_link_traffic{0};
  std::atomic<uint64_t> untracked_pings{0};
};

// The layer's private data.
struct BasicRegistrationLayer {
  Core *core = nullptr;
};

BasicRegistrationLayer *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<BasicRegistrationLayer *>(zu_router_protocol_private_data(layer));
}

ZU_Router_Buffer_Type pool_of(ZU_Router_Protocol_Type layer) {
  return std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
}

Core *make_core(uint32_t peer_count) {
  const uint64_t bytes = uint64_t{sizeof(Core)} + uint64_t{peer_count} * sizeof(PeerLink);
  if (bytes > UINT32_MAX / 2) return nullptr;
  void *block = ZU_Allocate_Cleared(static_cast<uint32_t>(bytes), 0);
  if (block == nullptr) return nullptr;
  auto *core = new (block) Core;
  core->peer_count = peer_count;
  core->peers = reinterpret_cast<PeerLink *>(static_cast<uint8_t *>(block) + sizeof(Core));
  for (uint32_t i = 0; i < peer_count; ++i) new (&core->peers[i]) PeerLink;
  return core;
}

// The thread is joined (or was never started).
void free_core(Core *core) {
  core->wake.destroy();  // the timer first: no tick signals the event while it goes
  if (core->flag != nullptr) ZU_Event_Flag_Delete(core->flag);
  if (core->mutex != nullptr) ZU_Mutex_Delete(core->mutex);
  for (uint32_t i = 0; i < core->peer_count; ++i) core->peers[i].~PeerLink();
  core->~Core();
  ZU_Free(core);
}

// Cores whose ping thread outlived its layer's delete. Made on first use and
// never destroyed, so that a thread ending at process exit finds it.
struct Orphans {
  std::mutex guard;
  std::vector<Core *> cores;
};
Orphans &orphans() {
  static Orphans *instance = new Orphans;
  return *instance;
}

void adopt_orphan(Core *core) {
  Orphans &list = orphans();
  std::lock_guard lock(list.guard);
  try {
    list.cores.push_back(core);
  } catch (const std::bad_alloc &) {
    // Nothing better than to leave the block to the thread's memory.
  }
}

// Frees every orphan whose thread has ended.
void free_ended_orphans() {
  std::vector<Core *> ended;
  {
    Orphans &list = orphans();
    std::lock_guard lock(list.guard);
    for (auto at = list.cores.begin(); at != list.cores.end();) {
      if ((*at)->thread.running()) {
        ++at;
        continue;
      }
      try {
        ended.push_back(*at);
      } catch (const std::bad_alloc &) {
        break;
      }
      at = list.cores.erase(at);
    }
  }
  for (Core *core : ended) {
    // Marked ended, so the join returns at once.
    if (core->thread.join(QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) free_core(core);
  }
}

// Sends a buffer down through the layer with its mutex held; nothing goes
// down once delete has begun.
ZU_Status send_down(Core *core, ZU_Router_Buffer_Type pool, routerProtocolHeaderStructure *buffer) {
  const ZU_Status locked = lock_for_sending(core->layer, core->mutex, pool);
  if (locked != ZU_Status_SUCCESS) return locked;
  const ZU_Status sent = core->closing.load(std::memory_order_acquire)
                             ? ZU_Status_DISABLED
                             : ZU_Router_Protocol_Send_Down_Stack(core->layer, buffer);
  ZU_Mutex_Unlock(core->mutex);
  return sent;
}

// ---- ping thread -------------------------------------------------------------

void ping_once(Core *core) {
  // Without waiting: a ping thread blocked on an exhausted pool could not be
  // stopped.
  ZU_Router_Buffer_Type pool = core->pool.load(std::memory_order_acquire);
  routerProtocolHeaderStructure *ping = obtain_buffer_without_waiting(pool, 0);
  if (ping == nullptr) return;  // this period is skipped and not counted
  ping->media_address = ZU_ROUTER_MEDIA_ADDRESS_ALL;
  ping->quality_of_service = 0;
  make_header_only(ping, ROUTER_PING);
  if (send_down(core, pool, ping) != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(ping);
  const uint16_t counter =
      static_cast<uint16_t>(core->ping_counter.fetch_add(1, std::memory_order_acq_rel) + 1);
  for (uint32_t peer = 0; peer < core->peer_count; ++peer) {
    if (core->closing.load(std::memory_order_acquire)) return;
    if (!link_silent_too_long(core->peers[peer], counter, core->ping_timeout)) continue;
    if (link_declare_down(core->layer, core->peers[peer], peer))
      core->disconnects.fetch_add(1, std::memory_order_relaxed);
  }
}

unsigned ping_thread_main(void *argument) {
  auto *core = static_cast<Core *>(argument);
  for (;;) {
    uint32_t seen = 0;
    const ZU_Status waited =
        ZU_Event_Flag_Wait(core->flag, kPingNowBit | kStopBit, kPingNowBit | kStopBit,
                           ZU_EVENT_FLAG_WAIT_ANY, QOR_WAIT_FOREVER, &seen);
    // A flag that cannot be waited on would make this loop spin.
    if (waited != ZU_Status_SUCCESS || (seen & kStopBit) != 0 ||
        core->closing.load(std::memory_order_acquire))
      break;
    if ((seen & kPingNowBit) != 0) {
      ping_once(core);
      core->ping_rounds.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  core->thread.mark_ended();  // the last touch of the Core
  return 0;
}

// ---- operations --------------------------------------------------------------

uint32_t basic_registration_size(const void *) { return sizeof(BasicRegistrationLayer); }

ZU_Status basic_registration_initialize(ZU_Router_Protocol_Type layer,
                                        const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) BasicRegistrationLayer;
  free_ended_orphans();
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record =
      static_cast<const zu_router_protocol_basic_registration_configuration_structure *>(
          configuration);
  Core *core = make_core(record->peer_count);
  if (core == nullptr) return ZU_Status_NO_MEMORY;
  state->core = core;  // from here on delete frees what was made
  core->layer = layer;
  core->ping_timeout = record->ping_timeout;
  core->thread_settings.copy(record->ping_thread, kDefaultThreadName);

  ZU_Status status = ZU_Status_SUCCESS;
  core->flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (core->flag == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  // The timer runs from here on; its ticks pass on only while the layer is
  // enabled.
  if ((status = core->wake.start(core->flag, kPingNowBit, record->ping_rate)) !=
          ZU_Status_SUCCESS ||
      (status = core->wake.disable()) != ZU_Status_SUCCESS)
    return status;
  core->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE, 0,
                                        &status);
  if (core->mutex == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  return core->thread.start(core->thread_settings.spec, &ping_thread_main, core);
}

ZU_Status basic_registration_enable(ZU_Router_Protocol_Type layer) {
  Core *core = state_of(layer)->core;
  core->pool.store(pool_of(layer), std::memory_order_release);
  if (core->stop_requested) {
    // Disable ended the thread (or is ending it): a new one takes over.
    const ZU_Status joined = core->thread.join(kJoinLimitMs);
    if (joined != ZU_Status_SUCCESS) return joined;
    ZU_Event_Flag_Clear(core->flag, kStopBit);
    if (core->thread.start(core->thread_settings.spec, &ping_thread_main, core) !=
        ZU_Status_SUCCESS)
      return ZU_Status_PORT_ERROR;
    core->stop_requested = false;
  }
  const ZU_Status woken = core->wake.enable();
  if (woken != ZU_Status_SUCCESS) return woken;
  // The framework marks the layer enabled only after this returns, and a
  // layer that is not marked enabled sends nothing down: marked now, the
  // first ping goes out at once.
  ZU_Router_Protocol_Enable_Protocol(layer);
  return ZU_Event_Flag_Set(core->flag, kPingNowBit);
}

ZU_Status basic_registration_disable(ZU_Router_Protocol_Type layer) {
  Core *core = state_of(layer)->core;
  const ZU_Status quiet = core->wake.disable();
  const ZU_Status stopped = ZU_Event_Flag_Set(core->flag, kStopBit);
  core->stop_requested = true;
  return quiet != ZU_Status_SUCCESS ? quiet : stopped;
}

ZU_Status basic_registration_destroy(ZU_Router_Protocol_Type layer) {
  BasicRegistrationLayer *state = state_of(layer);
  Core *core = state->core;
  ZU_Status result = ZU_Status_SUCCESS;
  if (core != nullptr) {
    core->closing.store(true, std::memory_order_release);
    core->wake.disable();
    if (core->flag != nullptr) ZU_Event_Flag_Set(core->flag, kStopBit);
    result = core->thread.join(kJoinLimitMs);
    if (result != ZU_Status_SUCCESS) {
      adopt_orphan(core);  // the thread still uses it
    } else {
      // Taken and released first, so that no send is in progress.
      if (core->mutex != nullptr && ZU_Mutex_Lock(core->mutex, 0, QOR_WAIT_FOREVER) ==
                                        ZU_Status_SUCCESS)
        ZU_Mutex_Unlock(core->mutex);
      free_core(core);
    }
    state->core = nullptr;
  }
  free_ended_orphans();
  state->~BasicRegistrationLayer();
  return result;
}

ZU_Status basic_registration_transmit(ZU_Router_Protocol_Type layer,
                                      routerProtocolHeaderStructure *buffer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  return send_down(state_of(layer)->core, pool_of(layer), buffer);
}

// A buffer from below that the layer does not take: counted, and the layer
// below keeps it.
ZU_Status refuse(std::atomic<uint64_t> &count) {
  count.fetch_add(1, std::memory_order_relaxed);
  return ZU_Status_INVALID_PARAMETER;
}

ZU_Status basic_registration_receive(ZU_Router_Protocol_Type layer,
                                     routerProtocolHeaderStructure *buffer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Core *core = state_of(layer)->core;
  if (ZU_Router_Buffer_Get_Buffer(buffer) == nullptr) return ZU_Status_INVALID_HANDLE;
  // Everything in the header came from a peer: it is trusted only when the
  // bytes it announces lie within the buffer.
  ZU_Router_Check_Endian(&buffer->router_header);
  if (!router_message_header_valid(buffer)) return refuse(core->refused_buffers);
  const uint8_t type = buffer->router_header.type;
  if (type > ROUTER_LABELED_MESSAGE) return refuse(core->refused_buffers);
  // Only this host's layers tell the router that a peer went away.
  if (type == ROUTER_DISCONNECT_MESSAGE) return refuse(core->refused_link_traffic);

  // The peer index is checked before anything is recorded for it: a media
  // address beyond the table names no link.
  const uint32_t peer = buffer->media_address;
  if (peer >= core->peer_count) {
    if (type == ROUTER_PING || type == ROUTER_PING_RESPONSE) return refuse(core->untracked_pings);
    return ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
  }
  const AnsweringFrom answering(layer);
  PeerLink &link = core->peers[peer];
  link_heard_from(link, core->ping_counter.load(std::memory_order_acquire));
  const LinkReceipt receipt = link_receive(layer, link, buffer, &basic_registration_transmit);
  if (receipt.refusal != nullptr) return refuse(core->refused_link_traffic);
  return receipt.result;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = basic_registration_size;
  operations.initialize = basic_registration_initialize;
  operations.enable = basic_registration_enable;
  operations.disable = basic_registration_disable;
  operations.destroy = basic_registration_destroy;
  operations.transmit = basic_registration_transmit;
  operations.receive = basic_registration_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_router_protocol_basic_registration_operations =
    make_operations();

Core *live_core(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer) || layer->operations != &zu_router_protocol_basic_registration_operations)
    return nullptr;
  return state_of(layer)->core;
}

}  // namespace

bool basic_registration_link_of(ZU_Router_Protocol_Type layer, uint32_t media_address,
                                PeerLink **link) {
  Core *core = live_core(layer);
  if (core == nullptr) return false;
  *link = media_address < core->peer_count ? &core->peers[media_address] : nullptr;
  return true;
}

BasicRegistrationView basic_registration_view(ZU_Router_Protocol_Type layer) {
  BasicRegistrationView view;
  Core *core = live_core(layer);
  if (core == nullptr) return view;
  view.live = true;
  view.peer_count = core->peer_count;
  view.ping_counter = core->ping_counter.load(std::memory_order_acquire);
  view.ping_rounds = core->ping_rounds.load(std::memory_order_acquire);
  view.disconnects = core->disconnects.load(std::memory_order_relaxed);
  view.refused_buffers = core->refused_buffers.load(std::memory_order_relaxed);
  view.refused_link_traffic = core->refused_link_traffic.load(std::memory_order_relaxed);
  view.untracked_pings = core->untracked_pings.load(std::memory_order_relaxed);
  view.ping_thread_running = core->thread.running();
  return view;
}

uint32_t basic_registration_link_state(ZU_Router_Protocol_Type layer, uint32_t peer) {
  Core *core = live_core(layer);
  if (core == nullptr || peer >= core->peer_count) return 0xFFFFFFFFu;
  return core->peers[peer].state.load(std::memory_order_acquire);
}

uint16_t basic_registration_ping_snapshot(ZU_Router_Protocol_Type layer, uint32_t peer) {
  Core *core = live_core(layer);
  if (core == nullptr || peer >= core->peer_count) return 0;
  return core->peers[peer].snapshot.load(std::memory_order_acquire);
}

bool basic_registration_preset_ping_counter(ZU_Router_Protocol_Type layer, uint16_t value) {
  Core *core = live_core(layer);
  if (core == nullptr) return false;
  core->ping_counter.store(value, std::memory_order_release);
  for (uint32_t i = 0; i < core->peer_count; ++i)
    core->peers[i].snapshot.store(value, std::memory_order_release);
  return true;
}

size_t basic_registration_orphans() {
  Orphans &list = orphans();
  std::lock_guard lock(list.guard);
  return list.cores.size();
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_basic_registration(void) {
  return &qor_internal::zu_router_protocol_basic_registration_operations;
}
