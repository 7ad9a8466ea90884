// The UDP socket media binding: one UDP socket, a table of peers (static,
// raw and learned ones) numbered by the media addresses of the stack, and
// gossip of the known peers in ping responses.
//
// Ownership and threads:
// - The receive thread lives from initialize to delete. It sleeps on the
//   layer's event flag until enable sets the run value, then receives on the
//   socket until disable. `receiving` is true while it may use the socket:
//   it sets it before it checks `running`, and disable clears `running`
//   before it looks at `receiving` (both sequentially consistent), so that
//   disable never closes the socket under it. Disable stops a receive under
//   way through the I/O kit (stop_receiving), which closes nothing, waits
//   until the thread has let go of the socket, and only then closes it.
// - Sending threads use the socket through transmit without a lock: each
//   counts itself in `senders` and checks `open` first; disable clears
//   `open` and waits until `senders` is 0 before it closes the socket.
// - The peer table is written by the set-up thread and the receive thread
//   and read by senders without a lock (see peer_table.hpp).
// - Enable, disable and delete run on the set-up thread.
#include <atomic>
#include <cstring>
#include <new>

#include "bindings/common/binding_operations.hpp"
#include "bindings/sockets/socket_support.hpp"
#include "bindings/udp_socket/peer_table.hpp"
#include "bindings/udp_socket/udp_socket_internal.hpp"
#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "protocols/layer_thread.hpp"
#include "qor/zu_bindings.h"
#include "qor/zu_event.h"
#include "qor/zu_message.h"
#include "qor/zu_router.h"
#include "qor/zu_router_database.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_internal.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

// Values of the layer's event flag.
constexpr uint32_t kRunBit = 2;
constexpr uint32_t kStopBit = 4;

constexpr uint32_t kHeaderBytes = sizeof(zu_router_message_header_structure);
constexpr uint32_t kStreamHeaderBytes = ZU_MESSAGE_STREAM_HEADER_SIZE;
// How long the receive thread waits before it tries the pool again.
constexpr uint32_t kNoBufferPauseMs = 2;

constexpr const char *kDefaultThreadName = "UdpSocketReceiver";

struct Binding {
  ZU_Router_Protocol_Type layer = nullptr;
  uint16_t first_port = 0;
  uint16_t ports_to_try = 1;
  bool gossip = false;
  uint32_t send_buffer_size = 0;
  uint32_t receive_buffer_size = 0;
  uint32_t maximum_datagram = 0;
  LayerThreadSettings thread_settings;
  LayerThread thread;
  ZU_Event_Flag_Type flag = nullptr;
  bool socket_support = false;
  UdpSocketPeerTable peers;

  // The socket, open from enable to disable.
  io::Descriptor socket;
  std::atomic<int> socket_fd{-1};
  std::atomic<uint16_t> bound_port{0};
  std::atomic<bool> running{false};
  std::atomic<bool> receiving{false};
  std::atomic<bool> open{false};
  std::atomic<uint32_t> senders{0};
  // The pool as it was at enable; the receive thread reads it here.
  std::atomic<ZU_Router_Buffer_Type> pool{nullptr};
  // The raw peers whose labels enable registered, for disable.
  bool registered = false;

  UdpSocketCounters counters;
};

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool is_self(uint32_t address, uint16_t port, const void *context) {
  const auto &binding = *static_cast<const Binding *>(context);
  return port == binding.bound_port.load(std::memory_order_acquire) &&
         socket_support_is_local_address(address) != 0;
}

io::Ipv4Address address_of(const UdpSocketPeer &peer) {
  io::Ipv4Address address{};
  io::make_ipv4_address(&address, peer.port, "0.0.0.0");
  address.address = peer.address;
  return address;
}

// ---- receiving ---------------------------------------------------------------

// Turns a raw peer's r payload bytes at the buffer's header into a labeled
// message of its label and domain, in place; false when it does not fit.
bool wrap_raw(routerProtocolHeaderStructure *buffer, uint32_t r, const UdpSocketPeer &peer) {
  if (r == 0 || uint64_t{r} + kHeaderBytes + kStreamHeaderBytes > uint64_t{kHeaderBytes} + buffer->capacity)
    return false;
  uint8_t *start = reinterpret_cast<uint8_t *>(&buffer->router_header);
  std::memmove(start + kHeaderBytes + kStreamHeaderBytes, start, r);
  ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0, kHeaderBytes,
                               r + kStreamHeaderBytes);
  if (ZU_Message_Format_Stream_Header(start + kHeaderBytes, r, r, 0, peer.label, peer.domain, 0,
                                      0, 0) != ZU_Status_SUCCESS)
    return false;
  buffer->data_size = r + kStreamHeaderBytes;
  return true;
}

// One datagram of `length` bytes from `from`, at the buffer's header: taken
// apart, stamped with its peer and passed up, or dropped and counted.
void deliver(Binding &binding, routerProtocolHeaderStructure *buffer, uint32_t length,
             const io::Ipv4Address &from) {
  UdpSocketCounters &counters = binding.counters;
  const uint16_t port = static_cast<uint16_t>((from.port >> 8) | (from.port << 8));
  uint32_t index = binding.peers.find(from.address, port);
  if (index == binding.peers.known()) {
    index = binding.peers.learn(from.address, port);
    if (index == binding.peers.capacity()) {
      // A full table: the source names no peer, so nothing of it goes up.
      count(counters.unknown_sources);
      ZU_Router_Buffer_Release(buffer);
      return;
    }
    count(counters.learned);
  }
  const UdpSocketPeer &peer = binding.peers.peer(index);
  binding.peers.heard_from(index);
  if (peer.raw != 0) {
    if (!wrap_raw(buffer, length, peer)) {
      count(counters.malformed);
      ZU_Router_Buffer_Release(buffer);
      return;
    }
  } else {
    if (length < kHeaderBytes) {
      count(counters.malformed);
      ZU_Router_Buffer_Release(buffer);
      return;
    }
    ZU_Router_Check_Endian(&buffer->router_header);
    if (!router_frame_exact(buffer->router_header, length)) {
      count(counters.malformed);
      ZU_Router_Buffer_Release(buffer);
      return;
    }
    buffer->data_size = length - kHeaderBytes;
  }
  buffer->media_address = index;
  buffer->quality_of_service = 0;
  if (peer.raw == 0 && buffer->router_header.type == ROUTER_PING_RESPONSE) {
    const uint32_t records = gossip_record_count(buffer->router_header, length);
    if (records != 0)
      count_by(counters.learned, binding.peers.learn_gossip(router_message_area(buffer), records,
                                                            &is_self, &binding));
  }
  if (ZU_Router_Protocol_Send_Up_Stack(binding.layer, buffer) == ZU_Status_SUCCESS) {
    count(counters.delivered);
  } else {
    count(counters.refused);
    ZU_Router_Buffer_Release(buffer);
  }
}

// Receives while the binding is enabled.
void receive_while_running(Binding &binding) {
  UdpSocketCounters &counters = binding.counters;
  const int fd = binding.socket_fd.load(std::memory_order_acquire);
  const uint32_t maximum = binding.maximum_datagram;
  while (binding.running.load()) {
    ZU_Router_Buffer_Type pool = binding.pool.load(std::memory_order_acquire);
    routerProtocolHeaderStructure *buffer = obtain_buffer_without_waiting(pool, maximum);
    if (buffer == nullptr) {
      // An empty pool: the datagram stays queued; stop still wakes this.
      count(counters.no_buffer);
      uint32_t seen = 0;
      ZU_Event_Flag_Wait(binding.flag, kStopBit, 0, ZU_EVENT_FLAG_WAIT_ANY, kNoBufferPauseMs,
                         &seen);
      continue;
    }
    io::Ipv4Address from{};
    const io::IoResult got =
        io::receive_datagram(fd, &buffer->router_header, maximum, &from, io::Wait::kBlock);
    if (!got.ok() || got.value == 0) {
      // Stopped (0 bytes after stop_receiving), an empty datagram, or an
      // error that costs one datagram.
      if (!got.ok()) count(counters.receive_errors);
      ZU_Router_Buffer_Release(buffer);
      if (!got.ok() && !io::error_costs_one_datagram(got.error) &&
          got.error != io::kErrorWouldBlock)
        io::back_off(64);  // a socket that keeps failing is not spun on
      continue;
    }
    if (static_cast<uint64_t>(got.value) > maximum) {
      count(counters.oversized);  // cut short by the receive: dropped whole
      ZU_Router_Buffer_Release(buffer);
      continue;
    }
    deliver(binding, buffer, static_cast<uint32_t>(got.value), from);
  }
}

unsigned udp_socket_receiver(void *argument) {
  auto *layer = static_cast<ZU_Router_Protocol_Type>(argument);
  Binding &binding = binding_of(layer);
  for (;;) {
    uint32_t seen = 0;
    if (ZU_Event_Flag_Wait(binding.flag, kRunBit | kStopBit, 0, ZU_EVENT_FLAG_WAIT_ANY,
                           QOR_WAIT_FOREVER, &seen) != ZU_Status_SUCCESS ||
        (seen & kStopBit) != 0)
      break;
    binding.receiving.store(true);
    if (binding.running.load()) receive_while_running(binding);
    binding.receiving.store(false);
    if (!binding.running.load()) {
      // Disable cleared the run value after `running`: wait for that, so
      // that this wait sleeps.
      ZU_Event_Flag_Wait(binding.flag, kStopBit, 0, ZU_EVENT_FLAG_WAIT_ANY, kNoBufferPauseMs,
                         &seen);
    }
  }
  binding.thread.mark_ended();
  return 0xFFFFFFFFu;
}

// ---- sending -----------------------------------------------------------------

// A sending thread's hold on the socket; invalid when it is not open.
class SendHold {
 public:
  explicit SendHold(Binding &binding) : binding_(binding) {
    binding_.senders.fetch_add(1);
    fd_ = binding_.open.load() ? binding_.socket_fd.load() : -1;
  }
  ~SendHold() { binding_.senders.fetch_sub(1); }
  SendHold(const SendHold &) = delete;
  SendHold &operator=(const SendHold &) = delete;
  int fd() const { return fd_; }

 private:
  Binding &binding_;
  int fd_ = -1;
};

// True when a labeled message's router header and stream header hold
// together: the stream's header, payload and signature are its size.
bool labeled_stream_valid(routerProtocolHeaderStructure *buffer) {
  if (!router_message_header_valid(buffer)) return false;
  const uint32_t size = buffer->router_header.size;
  if (size < kStreamHeaderBytes) return false;
  zu_message_stream_header_structure stream;
  std::memcpy(&stream, router_message_area(buffer), sizeof stream);
  uint32_t payload = stream.payload_size;
  uint32_t signature = stream.signature_size;
  if ((stream.sender_data_format & ZU_MESSAGE_FORMAT_BIG_ENDIAN) != 0) {
    payload = __builtin_bswap32(payload);
    signature = __builtin_bswap16(static_cast<uint16_t>(signature));
  }
  return uint64_t{kStreamHeaderBytes} + payload + signature == size;
}

ZU_Status send_to(Binding &binding, int fd, uint32_t index, routerProtocolHeaderStructure *buffer) {
  const UdpSocketPeer &peer = binding.peers.peer(index);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&buffer->router_header);
  uint64_t length = 0;
  if (peer.raw == 0) {
    if (!router_message_header_valid(buffer)) return ZU_Status_PORT_ERROR;
    length = uint64_t{buffer->router_header.header_length} + buffer->router_header.size;
  } else {
    // A raw peer takes only the payloads of labeled messages.
    if (buffer->router_header.type != ROUTER_LABELED_MESSAGE) return ZU_Status_SUCCESS;
    if (!labeled_stream_valid(buffer)) return ZU_Status_PORT_ERROR;
    bytes += buffer->router_header.header_length + kStreamHeaderBytes;
    length = buffer->router_header.size - kStreamHeaderBytes;
  }
  if (length > kLargestDatagram) return ZU_Status_PORT_ERROR;
  const io::Ipv4Address to = address_of(peer);
  const io::IoResult sent = io::send_datagram(fd, bytes, static_cast<size_t>(length), &to);
  if (!sent.ok() || static_cast<uint64_t>(sent.value) != length) {
    count(binding.counters.send_errors);
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
}

// Sends a frame to the peer its media address names, or to every peer that
// takes broadcasts; 0 only when every send went.
ZU_Status send_frame(Binding &binding, routerProtocolHeaderStructure *buffer) {
  SendHold hold(binding);
  if (hold.fd() < 0) return ZU_Status_PORT_ERROR;
  ZU_Router_Set_Endian(&buffer->router_header);
  const uint32_t known = binding.peers.known();
  const uint32_t target = buffer->media_address;
  if (target != ZU_ROUTER_MEDIA_ADDRESS_ALL) {
    if (target >= known) return ZU_Status_PORT_ERROR;
    return send_to(binding, hold.fd(), target, buffer);
  }
  ZU_Status result = ZU_Status_SUCCESS;
  for (uint32_t i = 0; i < known; ++i) {
    const UdpSocketPeer &peer = binding.peers.peer(i);
    if (peer.raw != 0 || is_self(peer.address, peer.port, &binding)) continue;
    if (!binding.peers.takes_broadcast(i)) continue;
    if (send_to(binding, hold.fd(), i, buffer) != ZU_Status_SUCCESS) result = ZU_Status_PORT_ERROR;
  }
  return result;
}

// A ping response with the known non-raw peers behind its header.
ZU_Status send_with_gossip(Binding &binding, routerProtocolHeaderStructure *response) {
  const uint32_t room = gossip_record_capacity(binding.maximum_datagram);
  const uint32_t known = binding.peers.known();
  uint32_t listed = 0;
  for (uint32_t i = 0; i < known && listed < room; ++i)
    if (binding.peers.peer(i).raw == 0) ++listed;
  routerProtocolHeaderStructure *copy = obtain_buffer_without_waiting(
      std::atomic_ref<ZU_Router_Buffer_Type>(binding.layer->buffer_pool).load(),
      listed * kPeerRecordSize);
  if (copy == nullptr) return ZU_Status_NO_MEMORY;
  copy->media_address = response->media_address;
  copy->quality_of_service = response->quality_of_service;
  copy->router_header = response->router_header;
  const uint32_t written = binding.peers.write_gossip(ZU_Router_Buffer_Get_Buffer(copy), listed);
  copy->data_size = written * kPeerRecordSize;
  // The copy keeps only the 8-byte router header of the response.
  ZU_Router_Set_Message_Header(&copy->router_header, ROUTER_PING_RESPONSE,
                               response->router_header.flags, kHeaderBytes, copy->data_size);
  const ZU_Status sent = send_frame(binding, copy);
  ZU_Router_Buffer_Release(copy);
  if (sent == ZU_Status_SUCCESS) ZU_Router_Buffer_Release(response);
  return sent;
}

// ---- enable and disable ------------------------------------------------------

void register_raw_peers(Binding &binding, bool registering) {
  ZU_Router_Type router = ZU_Router_Get_Router(binding.layer);
  if (!is_live(router)) return;
  ZU_Router_Database_Type database = router->database;
  ZU_Router_Protocol_Type top = ZU_Router_Protocol_Get_Top_Of_Stack(binding.layer);
  for (uint32_t i = 0; i < binding.peers.static_count(); ++i) {
    const UdpSocketPeer &peer = binding.peers.peer(i);
    if (peer.raw == 0 || peer.register_label == 0) continue;
    if (registering)
      ZU_Router_Database_Register_Protocol(database, top, i, peer.label, peer.domain, 0, 0, 1);
    else
      ZU_Router_Database_Deregister_Protocol(database, top, i, peer.label, peer.domain, 0, 1);
  }
}

ZU_Status enable_binding(ZU_Router_Protocol_Type layer, Binding &binding) {
  if (binding.open.load()) return ZU_Status_SUCCESS;
  binding.bound_port.store(binding.first_port);
  binding.peers.forget_learned();
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
  // The receive thread could never obtain a buffer for a datagram.
  if (!is_live(pool) || binding.maximum_datagram == 0 ||
      !pool_holds_buffer_of(pool, binding.maximum_datagram))
    return ZU_Status_TOO_BIG;
  binding.pool.store(pool, std::memory_order_release);

  io::Descriptor socket;
  if (!io::open_socket(io::SocketKind::kUdp, &socket).ok() ||
      !io::set_buffer_sizes(socket.get(), binding.receive_buffer_size, binding.send_buffer_size)
           .ok())
    return ZU_Status_PORT_ERROR;
  uint32_t port = binding.first_port;
  for (uint32_t tried = 0;; ++tried, ++port) {
    if (tried == binding.ports_to_try || port > 0xFFFF) return ZU_Status_PORT_ERROR;
    io::Ipv4Address any{};
    io::make_ipv4_address(&any, static_cast<uint16_t>(port), "0.0.0.0");
    const io::IoResult bound = io::bind_ipv4(socket.get(), any);
    if (bound.ok()) break;
    if (bound.error != io::kErrorAddressInUse) return ZU_Status_PORT_ERROR;
  }
  // Port 0 lets the system choose; the table's self test needs the real one.
  io::Ipv4Address bound{};
  if (io::bound_ipv4_address(socket.get(), &bound).ok())
    port = static_cast<uint16_t>((bound.port >> 8) | (bound.port << 8));
  binding.bound_port.store(static_cast<uint16_t>(port));
  binding.socket_fd.store(socket.get());
  binding.socket = std::move(socket);
  binding.open.store(true);
  register_raw_peers(binding, true);
  binding.registered = true;
  binding.running.store(true);
  // Marked enabled now, so that the first datagrams are not refused in the
  // window before the framework marks it.
  ZU_Router_Protocol_Enable_Protocol(layer);
  return ZU_Event_Flag_Set(binding.flag, kRunBit);
}

ZU_Status disable_binding(Binding &binding) {
  if (binding.flag != nullptr) ZU_Event_Flag_Clear(binding.flag, kRunBit);
  binding.running.store(false);
  binding.open.store(false);
  ZU_Status result = ZU_Status_SUCCESS;
  if (binding.socket.valid()) {
    if (!io::stop_receiving(binding.socket.get()).ok()) result = ZU_Status_PORT_ERROR;
    // The receive thread and the senders let go of the socket first.
    for (unsigned round = 0; binding.receiving.load() || binding.senders.load() != 0; ++round)
      io::back_off(round);
    binding.socket_fd.store(-1);
    if (!binding.socket.reset().ok()) result = ZU_Status_PORT_ERROR;
  }
  if (binding.registered) {
    register_raw_peers(binding, false);
    binding.registered = false;
  }
  return result;
}

// ---- operations --------------------------------------------------------------

uint32_t udp_socket_size(const void *) { return sizeof(Binding); }

ZU_Status udp_socket_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *binding = new (zu_router_protocol_private_data(layer)) Binding;
  binding->layer = layer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record =
      static_cast<const zu_media_binding_udp_socket_configuration_structure *>(configuration);
  socket_support_start();
  binding->socket_support = true;
  binding->first_port = record->first_port;
  binding->ports_to_try = record->ports_to_try == 0 ? 1 : record->ports_to_try;
  binding->gossip = record->gossip != 0;
  binding->send_buffer_size = record->send_buffer_size;
  binding->receive_buffer_size = record->receive_buffer_size;
  binding->maximum_datagram = record->maximum_datagram_size;
  binding->thread_settings.copy(record->receive_thread, kDefaultThreadName);

  const uint64_t capacity = uint64_t{record->address_count} + record->dynamic_slots;
  if (capacity > 0xFFFFFF || (record->address_count != 0 && record->addresses == nullptr))
    return ZU_Status_INVALID_PARAMETER;
  if (!binding->peers.reserve(static_cast<uint32_t>(capacity))) return ZU_Status_NO_MEMORY;

  ZU_Status status = ZU_Status_SUCCESS;
  binding->flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (binding->flag == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;

  ZU_Status result = ZU_Status_SUCCESS;
  for (uint32_t i = 0; i < record->address_count; ++i) {
    UdpSocketPeer peer;
    if (!parse_udp_socket_address(record->addresses[i], &peer)) result = ZU_Status_PORT_ERROR;
    binding->peers.set_static(i, peer);
  }
  binding->peers.set_static_count(record->address_count);
  if (result != ZU_Status_SUCCESS) return result;
  return binding->thread.start(binding->thread_settings.spec, &udp_socket_receiver, layer);
}

ZU_Status udp_socket_enable(ZU_Router_Protocol_Type layer) {
  return enable_binding(layer, binding_of(layer));
}

ZU_Status udp_socket_disable(ZU_Router_Protocol_Type layer) {
  return disable_binding(binding_of(layer));
}

ZU_Status udp_socket_destroy(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  // A layer deleted while enabled is disabled first, so that the thread
  // does not wait on a socket that is never closed.
  ZU_Status result = disable_binding(binding);
  if (binding.flag != nullptr) ZU_Event_Flag_Set(binding.flag, kStopBit);
  const ZU_Status joined = binding.thread.join(QOR_WAIT_FOREVER);
  if (joined != ZU_Status_SUCCESS) result = joined;
  if (binding.flag != nullptr) ZU_Event_Flag_Delete(binding.flag);
  if (binding.socket_support) socket_support_stop();
  binding.~Binding();
  return result;
}

ZU_Status udp_socket_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Binding &binding = binding_of(layer);
  if (ZU_Router_Buffer_Get_Buffer(buffer) == nullptr || buffer->data_size > buffer->capacity)
    return ZU_Status_INVALID_PARAMETER;
  if (binding.gossip && buffer->router_header.type == ROUTER_PING_RESPONSE)
    return send_with_gossip(binding, buffer);
  const ZU_Status sent = send_frame(binding, buffer);
  if (sent == ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return sent;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = udp_socket_size;
  operations.initialize = udp_socket_initialize;
  operations.enable = udp_socket_enable;
  operations.disable = udp_socket_disable;
  operations.destroy = udp_socket_destroy;
  operations.transmit = udp_socket_transmit;
  operations.receive = binding_receive_from_above;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_media_binding_udp_socket_operations =
    make_operations();

}  // namespace

const zu_router_protocol_operations_structure *udp_socket_binding_operations() {
  return &zu_media_binding_udp_socket_operations;
}

bool udp_socket_view(ZU_Router_Protocol_Type layer, UdpSocketView *view) {
  if (view == nullptr || !is_live(layer) ||
      layer->operations != &zu_media_binding_udp_socket_operations)
    return false;
  Binding &binding = binding_of(layer);
  view->bound_port = binding.bound_port.load();
  view->known_peers = binding.peers.known();
  view->static_peers = binding.peers.static_count();
  view->capacity = binding.peers.capacity();
  view->receiving = binding.receiving.load();
  const UdpSocketCounters &c = binding.counters;
  view->delivered = c.delivered.load();
  view->refused = c.refused.load();
  view->malformed = c.malformed.load();
  view->oversized = c.oversized.load();
  view->unknown_sources = c.unknown_sources.load();
  view->learned = c.learned.load();
  view->no_buffer = c.no_buffer.load();
  view->receive_errors = c.receive_errors.load();
  view->send_errors = c.send_errors.load();
  return true;
}

bool udp_socket_peer(ZU_Router_Protocol_Type layer, uint32_t index, UdpSocketPeer *peer) {
  if (peer == nullptr || !is_live(layer) ||
      layer->operations != &zu_media_binding_udp_socket_operations)
    return false;
  Binding &binding = binding_of(layer);
  if (index >= binding.peers.known()) return false;
  *peer = binding.peers.peer(index);
  return true;
}

}  // namespace qor_internal

#if !QOR_OLDER_EDITION
extern "C" QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_udp_socket(
    void) {
  return qor_internal::udp_socket_binding_operations();
}
#endif
