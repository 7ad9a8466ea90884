// The TCP socket media binding's operations: size, initialize, enable,
// disable and delete (transmit is in tcp_sending.cpp, the receive thread in
// tcp_receiver.cpp, receive is the bindings' shared one).
//
// Ownership: the layer's private data is the Binding, its connection table
// and the two hook areas, laid out in that order. Initialize builds them and
// delete takes them apart, on the set-up thread. Enable opens the sockets and
// the wake descriptor and then starts the receive thread; disable sets the
// stop bit, wakes the thread through the wake descriptor, joins it without a
// limit and only then closes the sockets, so nothing the thread uses is
// closed under it. Enable and disable run under state_guard.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "bindings/common/binding_operations.hpp"
#include "bindings/sockets/socket_support.hpp"
#include "bindings/tcp/tcp_binding_internal.hpp"
#include "core/objects/object.hpp"
#include "router/router_internal.hpp"

namespace qor_internal::tcp {
namespace {

constexpr uint32_t kMaximumCapacity = 0xFFFF;  // an index is 16 bits on the wire of the router
constexpr size_t kScratchBytes = 64 * 1024;
constexpr const char *kDefaultThreadName = "TCPReceiverMB";

constexpr uint64_t aligned(uint64_t bytes) {
  return (bytes + ZU_ROUTER_PRIVATE_DATA_ALIGNMENT - 1) &
         ~uint64_t{ZU_ROUTER_PRIVATE_DATA_ALIGNMENT - 1};
}

struct Layout {
  bool usable = false;
  uint64_t table = 0;        // offset of the connection table
  uint64_t hook_area = 0;    // offset and size of the socket hook area
  uint32_t hook_size = 0;
  uint64_t plugin_area = 0;  // offset and size of the plug-in area
  uint32_t plugin_size = 0;
  uint64_t total = 0;
};

Layout layout_for(const tcp_media_binding_configuration_structure *record) {
  Layout layout;
  layout.table = aligned(sizeof(Binding));
  layout.total = layout.table;
  if (record == nullptr) return layout;
  if (record->NUM_DYNAMIC_NODES > kMaximumCapacity) return layout;
  layout.hook_area = layout.table + aligned(uint64_t{record->NUM_DYNAMIC_NODES} * sizeof(Connection));
  if (record->socket_hooks != nullptr && record->socket_hooks->size != nullptr)
    layout.hook_size = record->socket_hooks->size(record);
  layout.plugin_area = layout.hook_area + aligned(layout.hook_size);
  if (record->message_plugin != nullptr) layout.plugin_size = record->message_plugin->size;
  layout.total = layout.plugin_area + aligned(layout.plugin_size);
  layout.usable = layout.total <= UINT32_MAX;
  return layout;
}

uint32_t tcp_size(const void *configuration) {
  const Layout layout =
      layout_for(static_cast<const tcp_media_binding_configuration_structure *>(configuration));
  // A record the binding cannot use gets the fixed part only; initialize
  // refuses it.
  return static_cast<uint32_t>(layout.usable ? layout.total : layout.table);
}

ZU_Status tcp_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *base = static_cast<uint8_t *>(zu_router_protocol_private_data(layer));
  // Built first, so that the delete that follows a failed initialize finds a
  // whole record.
  auto *b = new (base) Binding;
  b->layer = layer;
  const auto *record = static_cast<const tcp_media_binding_configuration_structure *>(configuration);
  if (record == nullptr) return ZU_Status_NULL_ARGUMENT;
  socket_support_start();
  b->support_started = true;

  const Layout layout = layout_for(record);
  if (!layout.usable) return ZU_Status_INVALID_PARAMETER;
  b->first_port = record->LOCAL_PORT;
  b->ports_to_try = std::max<uint16_t>(record->NUM_PORTS, 1);
  b->udp_send_buffer = record->UDP_TX_BUFFER_SIZE;
  b->udp_receive_buffer = record->UDP_RX_BUFFER_SIZE;
  b->tcp_send_buffer = record->TCP_TX_BUFFER_SIZE;
  b->tcp_receive_buffer = record->TCP_RX_BUFFER_SIZE;
  b->stream_select = record->TCP_SELECT_VALUE;
  b->no_delay = record->DISABLE_NAG_DELAY;
  b->tick_period = record->TIMER_RATE;
  b->keepalive_rate = record->CONNECT_KA_RATE;
  b->receive_check_rate = record->RECV_KA_RATE;
  b->server_connect_rate = record->SERVER_CONNECT_RATE;
  b->connect_timeout_ms = record->CONNECT_TIMEOUT_MSECONDS;
  const thread_spec &thread = record->RECV_THREAD;
  b->thread_name = thread.name != nullptr ? thread.name : kDefaultThreadName;
  b->thread_stack_size = thread.stack_size;
  b->thread_priority = thread.priority;
  b->thread_affinity = thread.affinity_mask;
  b->callback = record->socket_event_callback;
  b->hooks = record->socket_hooks;
  b->plugin = record->message_plugin;

  b->capacity = record->NUM_DYNAMIC_NODES;
  b->connections = reinterpret_cast<Connection *>(base + layout.table);
  for (uint32_t i = 0; i < b->capacity; ++i) {
    new (&b->connections[i]) Connection;
    b->connections[i].index = static_cast<uint16_t>(i);
  }
  b->hook_area_size = layout.hook_size;
  b->hook_area = layout.hook_size != 0 ? base + layout.hook_area : nullptr;
  b->plugin_area_size = layout.plugin_size;
  b->plugin_area = layout.plugin_size != 0 ? base + layout.plugin_area : nullptr;
  b->context.plugin_area = b->plugin_area;
  if (b->hooks != nullptr && b->hooks->initialize != nullptr)
    b->hooks->initialize(b->hook_area, record->socket_hook_parameter);

  ZU_Status status = ZU_Status_SUCCESS;
  b->flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (status != ZU_Status_SUCCESS) {
    b->flag = nullptr;
    return status;
  }
  // The server address must name an IPv4 address and a port a node can hold.
  if (!parse_server_address(record->SERVER_ADDRESS, &b->server_address, &b->server_port))
    return ZU_Status_INVALID_PARAMETER;
  return ZU_Status_SUCCESS;
}

// ---- enable ----------------------------------------------------------------------

void close_sockets(Binding &b) {
  {
    std::lock_guard udp(b.udp_guard);
    close_socket(b, &b.udp, true, false);
  }
  close_socket(b, &b.listening, true, false);
}

// Opens the UDP socket and the listening socket on the first port of the
// range that is free for both, and listens.
ZU_Status open_sockets(Binding &b) {
  const uint32_t last = std::min<uint32_t>(uint32_t{b.first_port} + b.ports_to_try - 1, 0xFFFF);
  // Port 0 would have the system pick two different ports for the two sockets.
  if (b.first_port == 0) return ZU_Status_PORT_ERROR;
  for (uint32_t port = b.first_port; port <= last; ++port) {
    port_Socket_Type udp = port_Socket_INVALID;
    port_Socket_Type listening = port_Socket_INVALID;
    if (!open_socket(b, &udp, false).ok()) return ZU_Status_PORT_ERROR;
    if (!open_socket(b, &listening, true).ok()) {
      close_socket(b, &udp, false, true);
      return ZU_Status_PORT_ERROR;
    }
    {
      std::lock_guard guard(b.udp_guard);
      b.udp = udp;
    }
    b.listening = listening;
    if (((b.udp_receive_buffer != 0 || b.udp_send_buffer != 0) &&
         !io::set_buffer_sizes(static_cast<int>(b.udp), b.udp_receive_buffer, b.udp_send_buffer)
              .ok()) ||
        !io::set_reuse_address(static_cast<int>(b.listening), true).ok()) {
      close_sockets(b);
      return ZU_Status_PORT_ERROR;
    }
    if (b.callback != nullptr) {
      b.callback(&b.udp, TCP_BINDING_SOCKET_DATAGRAM);
      b.callback(&b.listening, TCP_BINDING_SOCKET_LISTENING);
    }
    io::Ipv4Address any{};
    io::make_ipv4_address(&any, static_cast<uint16_t>(port), "0.0.0.0");
    const io::IoResult udp_bound = bind_socket(b, &b.udp, any);
    const io::IoResult tcp_bound =
        udp_bound.ok() ? bind_socket(b, &b.listening, any) : io::IoResult::failure(0);
    if (udp_bound.ok() && tcp_bound.ok()) {
      if (!listen_socket(b, &b.listening, static_cast<int32_t>(b.capacity + 2)).ok()) {
        close_sockets(b);
        return ZU_Status_PORT_ERROR;
      }
      b.bound_port.store(static_cast<uint16_t>(port), std::memory_order_relaxed);
      return ZU_Status_SUCCESS;
    }
    close_sockets(b);
    const int error = udp_bound.ok() ? tcp_bound.error : udp_bound.error;
    if (error != io::kErrorAddressInUse) return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_PORT_ERROR;  // every port of the range is in use
}

ZU_Status enable_locked(ZU_Router_Protocol_Type layer, Binding &b) {
  if (b.enabled) return ZU_Status_INVALID_STATE;
  if (b.flag == nullptr) return ZU_Status_INVALID_STATE;
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
  if (!is_live(pool)) return ZU_Status_INVALID_HANDLE;
  b.pool = pool;
  {
    std::lock_guard table(b.table_guard);
    b.connection_count = 0;
  }
  try {
    b.polled.reserve(b.capacity + 3);
    b.polled_owner.reserve(b.capacity);
    b.scratch.assign(kScratchBytes, 0);
    b.peer_list.reserve(kRouterHeaderBytes + kPeerListHeadSize + kPeerRecordSize * b.capacity);
  } catch (const std::bad_alloc &) {
    return ZU_Status_NO_MEMORY;
  }
  if (!b.wake.open().ok()) return ZU_Status_PORT_ERROR;
  const ZU_Status opened = open_sockets(b);
  if (opened != ZU_Status_SUCCESS) {
    b.wake = io::WakeDescriptor();
    return opened;
  }
  b.server_role.store(socket_support_is_local_address(b.server_address) != 0 &&
                          b.server_port == b.bound_port.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
  b.peer_list_due = false;

  ZU_Router_Type router = ZU_Router_Protocol_Get_Router(layer);
  b.context.plugin_area = b.plugin_area;
  b.context.pool = pool;
  b.context.database = is_live(router) ? router->database : nullptr;
  b.context.transmit = &tcp_transmit;
  b.context.layer = layer;
  b.context.top = ZU_Router_Protocol_Get_Top_Of_Stack(layer);
  if (b.plugin != nullptr && b.plugin->start != nullptr) b.plugin->start(nullptr, &b.context);

  // A stop request left by an earlier disable is withdrawn.
  ZU_Event_Flag_Clear(b.flag, kStopBit);
  ZU_Event_Flag_Set(b.flag, kRunBit | kServerNeededBit);
  b.thread_ended.store(false, std::memory_order_release);
  const port_Status started =
      port_Thread_Create(b.thread_name.c_str(), b.thread_stack_size, b.thread_priority,
                         b.thread_affinity, &tcp_binding_receiver, &b, &b.thread);
  if (started != port_Status_SUCCESS) {
    ZU_Event_Flag_Clear(b.flag, kRunBit | kServerNeededBit);
    if (b.plugin != nullptr && b.plugin->stop != nullptr) b.plugin->stop(nullptr, &b.context);
    close_sockets(b);
    b.wake = io::WakeDescriptor();
    b.thread = 0;
    return ZU_Status_PORT_ERROR;
  }
  b.enabled = true;
  return ZU_Status_SUCCESS;
}

ZU_Status disable_locked(Binding &b) {
  if (!b.enabled) return ZU_Status_SUCCESS;
  ZU_Status result = ZU_Event_Flag_Set(b.flag, kStopBit);
  if (b.plugin != nullptr && b.plugin->stop != nullptr) b.plugin->stop(nullptr, &b.context);
  const ZU_Status cleared = ZU_Event_Flag_Clear(b.flag, kRunBit);
  if (cleared != ZU_Status_SUCCESS) result = cleared;
  b.wake.signal();
#if QOR_OLDER_EDITION
  const port_Status joined = port_Thread_Wait(b.thread);
#else
  const port_Status joined = port_Thread_Wait(b.thread, QOR_WAIT_FOREVER);
#endif
  if (joined != port_Status_SUCCESS) result = status_from_port(joined);
  release_thread_handle(b.thread);
  b.thread = 0;
  // The thread has ended: nothing it used is closed under it.
  for (uint32_t i = 0; i < b.capacity; ++i) discard_connection(b, b.connections[i]);
  {
    std::lock_guard table(b.table_guard);
    b.connection_count = 0;
  }
  close_sockets(b);
  b.wake = io::WakeDescriptor();
  b.enabled = false;
#if QOR_OLDER_EDITION
  (void)result;  // the older edition's disable always succeeds
  return ZU_Status_SUCCESS;
#else
  return result;
#endif
}

ZU_Status tcp_enable(ZU_Router_Protocol_Type layer) {
  Binding &b = binding_of(layer);
  std::lock_guard state(b.state_guard);
  return enable_locked(layer, b);
}

ZU_Status tcp_disable(ZU_Router_Protocol_Type layer) {
  Binding &b = binding_of(layer);
  std::lock_guard state(b.state_guard);
  return disable_locked(b);
}

ZU_Status tcp_destroy(ZU_Router_Protocol_Type layer) {
  Binding &b = binding_of(layer);
  if (b.layer == nullptr) return ZU_Status_SUCCESS;  // never initialised
  {
    // A layer deleted while enabled stops its thread first.
    std::lock_guard state(b.state_guard);
    disable_locked(b);
  }
  if (b.connections != nullptr)
    for (uint32_t i = 0; i < b.capacity; ++i) b.connections[i].~Connection();
  if (b.hooks != nullptr && b.hooks->shutdown != nullptr) b.hooks->shutdown();
  if (b.support_started) socket_support_stop();
  if (b.flag != nullptr) ZU_Event_Flag_Delete(b.flag);
  b.~Binding();
  return ZU_Status_SUCCESS;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = tcp_size;
  operations.initialize = tcp_initialize;
  operations.enable = tcp_enable;
  operations.disable = tcp_disable;
  operations.destroy = tcp_destroy;
  operations.transmit = tcp_transmit;
  operations.receive = binding_receive_from_above;
  return operations;
}
constinit const zu_router_protocol_operations_structure tcp_operations = make_operations();

}  // namespace

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

bool is_tcp_layer(ZU_Router_Protocol_Type layer) {
  return is_live(layer) && layer->operations == &tcp_operations;
}

}  // namespace qor_internal::tcp

namespace qor_internal {

using tcp::Binding;

bool tcp_binding_counters(ZU_Router_Protocol_Type layer, tcp::CountersView *view) {
  if (view == nullptr || !tcp::is_tcp_layer(layer)) return false;
  const tcp::Counters &c = tcp::binding_of(layer).counters;
  auto get = [](const std::atomic<uint64_t> &counter) {
    return counter.load(std::memory_order_relaxed);
  };
  *view = {get(c.delivered),        get(c.refused),        get(c.filtered),
           get(c.no_buffer),        get(c.dropped_datagrams), get(c.broken_streams),
           get(c.ignored_messages), get(c.send_failures),  get(c.lost_replacements),
           get(c.opened),           get(c.closed),         get(c.refused_accepts),
           get(c.duplicates)};
  return true;
}

std::vector<tcp::PeerView> tcp_binding_peers(ZU_Router_Protocol_Type layer) {
  std::vector<tcp::PeerView> peers;
  if (!tcp::is_tcp_layer(layer)) return peers;
  Binding &b = tcp::binding_of(layer);
  std::lock_guard table(b.table_guard);
  for (uint32_t i = 0; i < b.capacity; ++i) {
    const tcp::Connection &c = b.connections[i];
    if (c.state == tcp::EntryState::kOpen)
      peers.push_back({c.index, c.peer, c.server_connection, c.initiated});
  }
  return peers;
}

uint16_t tcp_binding_bound_port(ZU_Router_Protocol_Type layer) {
  return tcp::is_tcp_layer(layer) ? tcp::binding_of(layer).bound_port.load() : 0;
}

bool tcp_binding_is_server(ZU_Router_Protocol_Type layer) {
  return tcp::is_tcp_layer(layer) && tcp::binding_of(layer).server_role.load();
}

bool tcp_binding_receiving(ZU_Router_Protocol_Type layer) {
  if (!tcp::is_tcp_layer(layer)) return false;
  Binding &b = tcp::binding_of(layer);
  std::lock_guard state(b.state_guard);
  return b.enabled && !b.thread_ended.load(std::memory_order_acquire);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_tcp_socket(void) {
  return &tcp::tcp_operations;
}

}  // extern "C"
