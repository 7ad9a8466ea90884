// The TCP binding's private data: the layer's settings, its sockets, the
// connection table behind it and the hook areas, and the parts the
// operations, the send paths and the receive thread share.
//
// Ownership:
// - The set-up thread (initialize, enable, disable, delete) owns the settings
//   and the sockets' lifetimes, under state_guard. Enable opens everything
//   before it starts the receive thread; disable stops and joins the thread
//   (through the wake descriptor) before it closes anything.
// - The receive thread owns the listening socket while it runs, every
//   connection's receive state, and every change of the table: it alone
//   opens, fills and frees entries. It changes an entry's state, socket and
//   peer under table_guard, and closes a connection's socket only under that
//   connection's send_guard, after shutting the socket down so that a send
//   in progress ends at once.
// - Senders (transmit on any thread) pick an entry under table_guard and take
//   its send_guard before letting go of the table (lock order: table_guard,
//   then send_guard, then udp_guard never nested), so a frame is written
//   whole to the descriptor the entry held when it was picked, and no two
//   frames interleave. The UDP socket is used under udp_guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/tcp/tcp_wire.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "qor/zu_event.h"
#include "qor/zu_tcp_binding.h"

namespace qor_internal::tcp {

// A send waits at most this long for room on a connection; the receive
// thread never waits for room at all.
inline constexpr uint32_t kSendLimitMs = 1000;

// Event flag bits of the layer.
inline constexpr uint32_t kRunBit = 2;
inline constexpr uint32_t kServerNeededBit = 4;
inline constexpr uint32_t kStopBit = 16;

enum class EntryState : uint8_t {
  kFree,
  kConnecting,  // an outgoing connect under way
  kOpen,        // in use
  kClosing,     // closed; its loss is not yet told to the layer above
};

struct Connection {
  // ---- under the binding's table_guard (the receive thread writes them)
  EntryState state = EntryState::kFree;
  port_Socket_Type socket = port_Socket_INVALID;
  PeerRecord peer;  // port 0 on an accepted connection until its hello
  // Mirrors state == kOpen, so that a send to every peer skips free entries
  // without the lock.
  std::atomic<bool> open{false};

  // ---- under send_guard
  std::mutex send_guard;
  // Bytes of the receive thread's own frames that have to go out before the
  // next frame (the receive thread never waits for room to write them).
  std::vector<uint8_t> pending;
  MonotonicClock::time_point pending_since{};
  std::atomic<bool> has_pending{false};
  // A send could not write a frame whole: the stream is cut, and the
  // receive thread closes the connection.
  std::atomic<bool> broken{false};

  // ---- the receive thread's own
  StreamFramer framer;
  routerProtocolHeaderStructure *receive_buffer = nullptr;
  std::vector<uint8_t> deferred;  // frames waiting for send_guard
  MonotonicClock::time_point connect_deadline{};
  bool connect_limited = false;
  uint16_t index = 0;
  bool server_connection = false;
  bool initiated = false;  // this node made the connection
  bool activity = false;
  bool hello_seen = false;
  bool ack_seen = false;
  bool notice_pending = false;  // the loss still has to go up the stack
  PeerRecord lost_peer;         // what that notice names
  uint32_t notice_attempts = 0;  // times the layer above refused it
};

// What one layer's receive thread and senders did, over all its enables.
struct Counters {
  std::atomic<uint64_t> delivered{0};        // buffers the layer above took
  std::atomic<uint64_t> refused{0};          // buffers the layer above refused
  std::atomic<uint64_t> filtered{0};         // buffers the receive filter dropped
  std::atomic<uint64_t> no_buffer{0};        // frames dropped: no buffer at once
  std::atomic<uint64_t> dropped_datagrams{0};  // unusable, unknown source, wrong length
  std::atomic<uint64_t> broken_streams{0};   // unframeable headers, refused hook positions
  std::atomic<uint64_t> ignored_messages{0};  // binding messages not acted upon
  std::atomic<uint64_t> send_failures{0};    // frames not written whole (connection cut)
  std::atomic<uint64_t> lost_replacements{0};  // a transmit hook's buffer not sent
  std::atomic<uint64_t> opened{0};           // connections set up (both directions)
  std::atomic<uint64_t> closed{0};           // connections closed
  std::atomic<uint64_t> refused_accepts{0};  // accepted sockets closed at once
  std::atomic<uint64_t> duplicates{0};       // second connections to one peer closed
};

struct Binding {
  // ---- settings: written by initialize, read-only afterwards
  ZU_Router_Protocol_Type layer = nullptr;
  bool support_started = false;
  uint16_t first_port = 0;
  uint16_t ports_to_try = 1;
  uint32_t capacity = 0;
  uint32_t server_address = 0;  // network order
  uint16_t server_port = 0;
  uint32_t udp_send_buffer = 0, udp_receive_buffer = 0;
  uint32_t tcp_send_buffer = 0, tcp_receive_buffer = 0;
  uint32_t stream_select = 0;
  uint32_t no_delay = 0;
  uint32_t tick_period = 0;
  uint32_t keepalive_rate = 0;
  uint32_t receive_check_rate = 0;
  uint32_t server_connect_rate = 0;
  uint32_t connect_timeout_ms = 0;
  std::string thread_name;
  uint32_t thread_stack_size = 0;
  int32_t thread_priority = 0;
  uintptr_t thread_affinity = 0;
  tcp_binding_socket_event_callback callback = nullptr;
  const tcp_binding_socket_hooks *hooks = nullptr;
  void *hook_area = nullptr;
  uint32_t hook_area_size = 0;
  const tcp_binding_message_plugin *plugin = nullptr;
  void *plugin_area = nullptr;
  uint32_t plugin_area_size = 0;
  tcp_binding_plugin_context context{};
  Connection *connections = nullptr;
  ZU_Event_Flag_Type flag = nullptr;

  // ---- enable and disable, under state_guard
  std::mutex state_guard;
  bool enabled = false;
  port_Thread_Handle thread = 0;
  std::atomic<bool> thread_ended{false};
  io::WakeDescriptor wake;
  port_Socket_Type listening = port_Socket_INVALID;
  ZU_Router_Buffer_Type pool = nullptr;

  // ---- the UDP socket, used by senders under udp_guard
  std::mutex udp_guard;
  port_Socket_Type udp = port_Socket_INVALID;

  // ---- written at enable before the thread starts, read by senders
  std::atomic<uint16_t> bound_port{0};
  std::atomic<bool> server_role{false};

  // ---- the table
  std::mutex table_guard;
  uint32_t connection_count = 0;  // entries open, under table_guard

  // ---- the receive thread's own working space (sized at enable)
  std::vector<io::PollEntry> polled;
  std::vector<uint32_t> polled_owner;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> peer_list;
  bool peer_list_due = false;

  Counters counters;

  bool stream_plugin() const { return plugin != nullptr && plugin->stream_hook != nullptr; }
  bool setup_plugin() const { return plugin != nullptr && plugin->receive_setup != nullptr; }
  // Reads go exactly where a plug-in's receive state says, never ahead.
  bool direct_reads() const { return stream_plugin() || setup_plugin(); }
};

Binding &binding_of(ZU_Router_Protocol_Type layer);
// True for a live layer made from this binding's table.
bool is_tcp_layer(ZU_Router_Protocol_Type layer);

// This node itself, as a peer record can name it.
bool is_self(const Binding &binding, const PeerRecord &peer);
io::Ipv4Address address_of(const PeerRecord &peer);

// ---- socket calls (tcp_socket_calls.cpp): a hook when the table has one,
// else the I/O kit. Results are the kit's: a count, or the error number.

bool socket_valid(port_Socket_Type socket);
io::IoResult open_socket(Binding &b, port_Socket_Type *socket, bool stream);
// Tells the callback (code 3) unless `quietly`, then closes; `shut_down_first`
// shuts both directions down before the close.
void close_socket(Binding &b, port_Socket_Type *socket, bool shut_down_first, bool quietly);
// Shuts both directions down without closing, so that a thread blocked on the
// socket returns; nothing for a socket the hooks close themselves.
void interrupt_socket(Binding &b, port_Socket_Type socket);
io::IoResult bind_socket(Binding &b, port_Socket_Type *socket, const io::Ipv4Address &address);
io::IoResult listen_socket(Binding &b, port_Socket_Type *socket, int32_t backlog);
io::IoResult accept_socket(Binding &b, port_Socket_Type *listening, port_Socket_Type *accepted,
                           io::Ipv4Address *peer);
enum class ConnectStart : uint8_t { kConnected, kUnderWay, kFailed };
ConnectStart start_connect(Binding &b, port_Socket_Type *socket, const io::Ipv4Address &address);
io::IoResult send_bytes(Binding &b, port_Socket_Type *socket, const void *data, uint32_t length);
io::IoResult send_to(Binding &b, port_Socket_Type *socket, const void *data, uint32_t length,
                     const io::Ipv4Address &to);
io::IoResult receive_bytes(Binding &b, port_Socket_Type *socket, void *buffer, uint32_t length);
// Value: the datagram's real length.
io::IoResult peek_datagram(Binding &b, port_Socket_Type *socket, uint8_t *head, uint32_t capacity,
                           io::Ipv4Address *from);
io::IoResult receive_datagram(Binding &b, port_Socket_Type *socket, uint8_t *buffer,
                              uint32_t capacity, io::Ipv4Address *from);
// Takes the next datagram and drops it.
void drop_datagram(Binding &b, port_Socket_Type *socket);
io::IoResult poll_sockets(Binding &b, io::PollEntry *entries, uint32_t count,
                          const Deadline &deadline);
// Buffer sizes, no-delay and the non-blocking switch of a new connection;
// false when one is refused.
bool set_up_connection(Binding &b, port_Socket_Type socket);

// ---- sending (tcp_sending.cpp)

enum class SendResult : uint8_t { kSent, kNotOpen, kFailed };
// One whole frame to one entry over its connection, waiting at most
// kSendLimitMs for room; a frame not written whole cuts the connection.
SendResult send_frame(Binding &b, uint32_t index, const uint8_t *frame, uint32_t length);
// One frame as a datagram to an entry's peer.
SendResult send_datagram_frame(Binding &b, uint32_t index, const uint8_t *frame, uint32_t length);
// The receive thread's own frames (hello acknowledgements, peer lists,
// notices, keep-alives): written at once as far as the socket takes them,
// the rest queued for the next sender or the next pass. A `droppable` frame
// (a keep-alive) is skipped instead when the socket has no room or a sender
// holds the connection. Receive thread only.
void send_control(Binding &b, Connection &c, const uint8_t *frame, uint32_t length,
                  bool droppable);
// Writes what is queued for a connection as far as the socket takes it; false
// when the socket failed, or when queued bytes have waited longer than a
// sender would. Receive thread only.
bool flush_control(Binding &b, Connection &c, MonotonicClock::time_point now);
// Writes a frame on a connection that no sender can reach yet (its hello);
// false unless it went out whole at once.
bool write_first_frame(Binding &b, Connection &c, const uint8_t *frame, uint32_t length);

ZU_Status tcp_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer);

// ---- the receive thread (tcp_receiver.cpp)

unsigned tcp_binding_receiver(void *argument);
// Closes an entry's socket and frees it, without telling anyone; for disable
// once the receive thread has ended.
void discard_connection(Binding &b, Connection &c);

// ---- plug-in calls

// True when [start, start + length) lies inside [area, area + size).
inline bool lies_within(const void *start, uint64_t length, const void *area, uint64_t size) {
  const auto s = reinterpret_cast<uintptr_t>(start);
  const auto a = reinterpret_cast<uintptr_t>(area);
  return area != nullptr && s >= a && s - a <= size && length <= size - (s - a);
}

// ---- for tests and diagnostics

struct PeerView {
  uint16_t index;
  PeerRecord peer;
  bool server_connection;
  bool initiated;
};
struct CountersView {
  uint64_t delivered, refused, filtered, no_buffer, dropped_datagrams, broken_streams,
      ignored_messages, send_failures, lost_replacements, opened, closed, refused_accepts,
      duplicates;
};

}  // namespace qor_internal::tcp

namespace qor_internal {

// Diagnostics of a TCP binding layer; false (or nothing) for another layer.
bool tcp_binding_counters(ZU_Router_Protocol_Type layer, tcp::CountersView *counters);
std::vector<tcp::PeerView> tcp_binding_peers(ZU_Router_Protocol_Type layer);
uint16_t tcp_binding_bound_port(ZU_Router_Protocol_Type layer);
bool tcp_binding_is_server(ZU_Router_Protocol_Type layer);
// True while the layer's receive thread runs.
bool tcp_binding_receiving(ZU_Router_Protocol_Type layer);

}  // namespace qor_internal
