// The TCP binding's receive thread ("TCPReceiverMB"): one per enabled
// layer, it does every accept, connect, read and close and every change of
// the connection table.
//
// Ownership: the thread owns the listening socket while it runs and every
// entry's receive state (framer, receive buffer, deferred frames). It changes
// an entry's state, socket and peer under the table lock and closes an
// entry's socket only under that entry's send mutex, after shutting it down,
// so that no sender ever writes to a descriptor that was closed or reused
// under it (see tcp_sending.cpp). It waits only in poll, on every socket it
// owns and on the layer's wake descriptor, which disable and senders that
// cut a connection signal; it never waits for room on a socket nor for a
// buffer (a frame that finds no buffer at once is read and dropped). Disable
// joins it before it closes anything.
#include <algorithm>
#include <cstring>
#include <utility>

#include "bindings/sockets/socket_support.hpp"
#include "bindings/tcp/tcp_binding_internal.hpp"
#include "router/router_buffer_internal.hpp"
#include "router/router_registration.hpp"

namespace qor_internal::tcp {
namespace {

constexpr uint32_t kReadsPerPass = 16;       // per connection and pass, for fairness
constexpr uint32_t kDatagramsPerPass = 32;
constexpr uint32_t kAcceptsPerPass = 16;
constexpr uint32_t kDirectReadBytes = 512;   // a rest this long is read straight into its buffer
constexpr auto kRetryPeriod = std::chrono::milliseconds(10);
constexpr uint32_t kNoticeAttempts = 100;  // a refused loss notice, every kRetryPeriod
constexpr int16_t kTrouble = io::kPollError | io::kPollHangUp | io::kPollInvalid;

uint8_t *frame_start(routerProtocolHeaderStructure *buffer) {
  return reinterpret_cast<uint8_t *>(&buffer->router_header);
}
uint8_t *data_of(routerProtocolHeaderStructure *buffer) {
  return frame_start(buffer) + buffer->router_header.header_length;
}

// Orders two nodes the same way on both ends of a connection: address (as
// its bytes stand, network order), then port.
bool node_before(const PeerRecord &a, const PeerRecord &b) {
  const int order = std::memcmp(&a.address, &b.address, sizeof a.address);
  return order != 0 ? order < 0 : a.port < b.port;
}

class Receiver {
 public:
  explicit Receiver(Binding &b) : b_(b) {}
  void run();

 private:
  using Clock = MonotonicClock;

  bool running() const { return (bits_ & kRunBit) != 0 && (bits_ & kStopBit) == 0; }
  void read_bits() {
    uint32_t mask = 0;
    if (ZU_Event_Flag_Peek_Mask(b_.flag, &mask) == ZU_Status_SUCCESS) bits_ = mask;
  }
  bool server_role() const { return b_.server_role.load(std::memory_order_relaxed); }

  // ---- the table
  Connection *first_free();
  void activate(uint32_t index);
  void deactivate(uint32_t index);
  bool known_peer(const PeerRecord &peer) const;

  // ---- connections
  bool connect_peer(const PeerRecord &peer, bool server);
  void established(Connection &c);
  void fail_connect(Connection &c);
  void accept_all();
  void close_connection(Connection &c, bool notify);
  void send_up_notice(Connection &c);
  void notify_peers(const PeerRecord &lost);
  void send_peer_list();
  bool resolve_duplicate(Connection &c);

  // ---- receiving
  bool reset_receive(Connection &c);
  void read_connection(Connection &c);
  bool consume(Connection &c, const uint8_t *data, uint32_t count);
  bool handle(Connection &c, StreamFramer::Step step);
  bool on_header(Connection &c);
  bool complete(Connection &c);
  bool stream_hook_read(Connection &c, uint32_t count);
  bool dispatch(Connection &c, routerProtocolHeaderStructure *buffer);
  bool binding_message(Connection &c, routerProtocolHeaderStructure *buffer);
  void receive_datagrams();
  void deliver(routerProtocolHeaderStructure *buffer, bool from_stream, bool local);
  bool allowed_area(const Connection &c, const uint8_t *area, uint64_t length) const;

  // ---- the loop
  void tick();
  void service(Clock::time_point now);
  void wait_and_serve(Clock::time_point now);

  Binding &b_;
  uint32_t bits_ = 0;
  bool connect_due_ = true;
  uint32_t keepalive_countdown_ = 0;
  uint32_t check_countdown_ = 0;
  uint32_t server_countdown_ = 0;
  Clock::time_point next_tick_{};
  Clock::time_point accept_pause_until_{};
  std::vector<uint32_t> active_;  // entries not free, in table order
  std::vector<uint32_t> visit_;   // a copy of active_ for walks that close entries
};

// ---- the table -----------------------------------------------------------------

Connection *Receiver::first_free() {
  for (uint32_t i = 0; i < b_.capacity; ++i)
    if (b_.connections[i].state == EntryState::kFree && !socket_valid(b_.connections[i].socket))
      return &b_.connections[i];
  return nullptr;
}

void Receiver::activate(uint32_t index) {
  auto at = std::lower_bound(active_.begin(), active_.end(), index);
  if (at == active_.end() || *at != index) active_.insert(at, index);
}

void Receiver::deactivate(uint32_t index) {
  auto at = std::lower_bound(active_.begin(), active_.end(), index);
  if (at != active_.end() && *at == index) active_.erase(at);
}

bool Receiver::known_peer(const PeerRecord &peer) const {
  for (uint32_t index : active_) {
    const Connection &c = b_.connections[index];
    if ((c.state == EntryState::kOpen || c.state == EntryState::kConnecting) && c.peer == peer)
      return true;
  }
  return false;
}

// ---- connections -----------------------------------------------------------------

bool Receiver::connect_peer(const PeerRecord &peer, bool server) {
  Connection *c = first_free();
  if (c == nullptr) return false;
  port_Socket_Type socket = port_Socket_INVALID;
  if (!open_socket(b_, &socket, true).ok()) return false;
  c->server_connection = server;
  c->initiated = true;
  c->hello_seen = c->ack_seen = c->activity = false;
  {
    std::lock_guard table(b_.table_guard);
    c->peer = peer;
    c->socket = socket;
    c->state = EntryState::kConnecting;
  }
  activate(c->index);
  switch (start_connect(b_, &c->socket, address_of(peer))) {
    case ConnectStart::kConnected:
      established(*c);
      break;
    case ConnectStart::kUnderWay:
      c->connect_limited = b_.connect_timeout_ms != 0;
      c->connect_deadline = Clock::now() + std::chrono::milliseconds(b_.connect_timeout_ms);
      break;
    case ConnectStart::kFailed:
      fail_connect(*c);
      break;
  }
  return true;
}

void Receiver::fail_connect(Connection &c) {
  {
    std::lock_guard table(b_.table_guard);
    c.state = EntryState::kFree;
  }
  close_socket(b_, &c.socket, false, true);
  deactivate(c.index);
}

// A connection made or accepted: set up, greeted, then open to senders, so
// that the hello is the first frame the peer reads on it.
void Receiver::established(Connection &c) {
  uint8_t hello[kHelloFrameBytes];
  bool ready = set_up_connection(b_, c.socket);
  if (ready) {
    if (b_.callback != nullptr) b_.callback(&c.socket, TCP_BINDING_SOCKET_CONNECTION);
    c.activity = true;
    ready = reset_receive(c) &&
            write_first_frame(b_, c, hello, write_hello(hello, b_.bound_port.load()));
  }
  if (!ready) {
    {
      std::lock_guard table(b_.table_guard);
      c.state = EntryState::kFree;
    }
    close_socket(b_, &c.socket, true, false);
    c.framer.reset();
    deactivate(c.index);
    return;
  }
  {
    std::lock_guard table(b_.table_guard);
    c.state = EntryState::kOpen;
    c.open.store(true, std::memory_order_release);
    ++b_.connection_count;
  }
  b_.counters.opened.fetch_add(1, std::memory_order_relaxed);
  if (c.server_connection) {
    ZU_Event_Flag_Clear(b_.flag, kServerNeededBit);
    bits_ &= ~kServerNeededBit;
  }
}

void Receiver::accept_all() {
  if (Clock::now() < accept_pause_until_) return;
  for (uint32_t n = 0; n < kAcceptsPerPass; ++n) {
    port_Socket_Type accepted = port_Socket_INVALID;
    io::Ipv4Address from{};
    const io::IoResult got = accept_socket(b_, &b_.listening, &accepted, &from);
    if (!got.ok()) {
      // Out of descriptors, say: the listening socket stays readable, so it
      // is left alone for a while rather than asked again at once.
      if (got.error != io::kErrorWouldBlock) accept_pause_until_ = Clock::now() + kRetryPeriod;
      return;
    }
    Connection *c = first_free();
    if (c == nullptr) {
      close_socket(b_, &accepted, false, false);
      b_.counters.refused_accepts.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    c->server_connection = false;
    c->initiated = false;
    c->hello_seen = c->ack_seen = c->activity = false;
    {
      std::lock_guard table(b_.table_guard);
      c->peer = {from.address, 0};
      c->socket = accepted;
    }
    activate(c->index);
    established(*c);
  }
}

void Receiver::close_connection(Connection &c, bool notify) {
  const bool was_open = c.state == EntryState::kOpen;
  const PeerRecord peer = c.peer;
  const bool was_server = c.server_connection;
  if (c.receive_buffer != nullptr) ZU_Router_Buffer_Release(std::exchange(c.receive_buffer, nullptr));
  c.framer.reset();
  c.deferred.clear();
  // A send in progress on this socket returns at once.
  interrupt_socket(b_, c.socket);
  {
    std::lock_guard table(b_.table_guard);
    c.state = was_open ? EntryState::kClosing : EntryState::kFree;
    c.open.store(false, std::memory_order_release);
    if (was_open) --b_.connection_count;
  }
  {
    std::lock_guard sending(c.send_guard);
    close_socket(b_, &c.socket, true, false);
    c.pending.clear();
    c.has_pending.store(false, std::memory_order_release);
    c.broken.store(false, std::memory_order_release);
  }
  b_.counters.closed.fetch_add(1, std::memory_order_relaxed);
  if (was_server) {
    ZU_Event_Flag_Set(b_.flag, kServerNeededBit);
    bits_ |= kServerNeededBit;
  }
  if (notify && was_open && peer.port != 0) notify_peers(peer);
  if (!was_open) {
    deactivate(c.index);
    return;
  }
  // The entry is reused only once the layer above has heard of the loss, so
  // that the loss can never be taken for a later peer at the same index.
  c.notice_pending = true;
  c.lost_peer = peer;
  send_up_notice(c);
}

void Receiver::send_up_notice(Connection &c) {
  routerProtocolHeaderStructure *notice = obtain_buffer_without_waiting(b_.pool, kNoticeSize);
  if (notice == nullptr) return;  // asked again at the next pass
  if (notice->capacity < kNoticeSize) {
    ZU_Router_Buffer_Release(notice);
    return;
  }
  ZU_Router_Set_Message_Header(&notice->router_header, ROUTER_DISCONNECT_MESSAGE, 0,
                               kRouterHeaderBytes, kNoticeSize);
  ZU_Router_Set_Endian(&notice->router_header);
  write_peer_record(ZU_Router_Buffer_Get_Buffer(notice), c.lost_peer);
  notice->data_size = kNoticeSize;
  notice->media_address = c.index;
  notice->quality_of_service = 0;
  if (router_send_local_notice_up(b_.layer, notice) != ZU_Status_SUCCESS) {
    ZU_Router_Buffer_Release(notice);
    // Refused for now (a stack still being enabled, say): asked again at the
    // next passes, so that the router does not keep the peer's labels; for
    // at most a second, so that an entry is never held for good.
    if (++c.notice_attempts < kNoticeAttempts) return;
    b_.counters.refused.fetch_add(1, std::memory_order_relaxed);
  }
  c.notice_pending = false;
  c.notice_attempts = 0;
  {
    std::lock_guard table(b_.table_guard);
    c.state = EntryState::kFree;
  }
  deactivate(c.index);
}

void Receiver::notify_peers(const PeerRecord &lost) {
  uint8_t frame[kRouterHeaderBytes + kNoticeSize];
  write_header(frame, ROUTER_DISCONNECT_MESSAGE, kNoticeSize);
  write_peer_record(frame + kRouterHeaderBytes, lost);
  for (uint32_t index : active_) {
    Connection &c = b_.connections[index];
    if (c.state == EntryState::kOpen && !is_self(b_, c.peer))
      send_control(b_, c, frame, sizeof frame, false);
  }
}

// The server's list of its connected nodes, in table order, to every one of
// them (always over the connections: a list in a datagram is never read).
void Receiver::send_peer_list() {
  b_.peer_list_due = false;
  std::vector<uint8_t> &frame = b_.peer_list;
  frame.assign(kRouterHeaderBytes + kPeerListHeadSize, 0);
  for (uint32_t index : active_) {
    const Connection &c = b_.connections[index];
    if (c.state != EntryState::kOpen || c.peer.port == 0) continue;
    uint8_t record[kPeerRecordSize];
    write_peer_record(record, c.peer);
    frame.insert(frame.end(), record, record + kPeerRecordSize);
  }
  const auto size = static_cast<uint32_t>(frame.size() - kRouterHeaderBytes);
  write_header(frame.data(), ROUTER_BINDING_MESSAGE, size);
  frame[kRouterHeaderBytes] = kPeerList;
  for (uint32_t index : active_) {
    Connection &c = b_.connections[index];
    if (c.state == EntryState::kOpen && !is_self(b_, c.peer))
      send_control(b_, c, frame.data(), static_cast<uint32_t>(frame.size()), false);
  }
}

// Two connections between the same two nodes (both made at once): each end
// keeps the one the smaller node made, so both ends close the same one.
// True when `c` itself was closed.
bool Receiver::resolve_duplicate(Connection &c) {
  for (uint32_t index : active_) {
    Connection &d = b_.connections[index];
    if (&d == &c || (d.state != EntryState::kOpen && d.state != EntryState::kConnecting) ||
        !(d.peer == c.peer))
      continue;
    Connection *dropped = &c;
    if (c.initiated != d.initiated) {
      PeerRecord self{c.peer.address, b_.bound_port.load()};
      io::Ipv4Address local{};
      if (io::bound_ipv4_address(static_cast<int>(c.socket), &local).ok())
        self.address = local.address;
      Connection &mine = c.initiated ? c : d;
      Connection &theirs = c.initiated ? d : c;
      dropped = node_before(self, c.peer) ? &theirs : &mine;
    }
    b_.counters.duplicates.fetch_add(1, std::memory_order_relaxed);
    if (dropped->state == EntryState::kConnecting)
      fail_connect(*dropped);
    else
      close_connection(*dropped, false);
    return dropped == &c;
  }
  return false;
}

// ---- receiving -------------------------------------------------------------------

bool Receiver::allowed_area(const Connection &c, const uint8_t *area, uint64_t length) const {
  if (lies_within(area, length, c.framer.header_area(), kRouterHeaderBytes)) return true;
  if (lies_within(area, length, b_.plugin_area, b_.plugin_area_size)) return true;
  if (c.receive_buffer != nullptr &&
      lies_within(area, length, frame_start(c.receive_buffer),
                  uint64_t{kRouterHeaderBytes} + c.receive_buffer->capacity))
    return true;
  return false;
}

// A new frame starts; a receive plug-in may move where it is read and how
// long its first part is, within the areas the binding reads into.
bool Receiver::reset_receive(Connection &c) {
  c.framer.reset();
  if (!b_.setup_plugin()) return true;
  tcp_binding_plugin_parameters record{};
  record.message = record.frame = c.framer.header_area();
  record.length = kRouterHeaderBytes;
  record.limit = kRouterHeaderBytes;
  record.flag = 1;
  b_.plugin->receive_setup(&record, &b_.context);
  uint8_t *area = record.frame != nullptr ? record.frame : c.framer.header_area();
  const uintptr_t limit = record.limit;
  bool usable = limit != 0 && limit <= UINT32_MAX && allowed_area(c, area, limit);
  // Without a stream hook the binding frames the bytes itself: the first
  // part is the 8-byte header.
  if (!b_.stream_plugin()) usable = usable && limit == kRouterHeaderBytes;
  if (!usable) {
    b_.counters.broken_streams.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  c.framer.set_state(area, 0, static_cast<uint32_t>(limit), true);
  return true;
}

void Receiver::read_connection(Connection &c) {
  for (uint32_t reads = 0; reads < kReadsPerPass && c.state == EntryState::kOpen; ++reads) {
    const bool discarding = c.framer.discarding();
    const bool direct = !discarding && (b_.direct_reads() || c.framer.missing() >= kDirectReadBytes);
    uint8_t *to = direct ? c.framer.position() : b_.scratch.data();
    uint32_t wanted = direct ? c.framer.missing() : static_cast<uint32_t>(b_.scratch.size());
    if (discarding) wanted = std::min(wanted, c.framer.missing());
    const io::IoResult got = receive_bytes(b_, &c.socket, to, wanted);
    if (!got.ok() && got.error == io::kErrorWouldBlock) return;
    if (!got.ok() || got.value == 0) {
      // The peer closed or reset the connection, or the socket failed.
      close_connection(c, true);
      return;
    }
    c.activity = true;
    const auto count = static_cast<uint32_t>(got.value);
    bool open;
    if (b_.stream_plugin())
      open = stream_hook_read(c, count);
    else if (discarding)
      open = handle(c, c.framer.advance(count));
    else if (direct)
      open = handle(c, c.framer.advance(count));
    else
      open = consume(c, b_.scratch.data(), count);
    if (!open || count < wanted) return;  // drained for now
  }
}

bool Receiver::consume(Connection &c, const uint8_t *data, uint32_t count) {
  while (count != 0) {
    const uint32_t take = std::min(count, c.framer.missing());
    if (uint8_t *to = c.framer.position()) std::memcpy(to, data, take);
    data += take;
    count -= take;
    if (!handle(c, c.framer.advance(take))) return false;
  }
  return true;
}

bool Receiver::handle(Connection &c, StreamFramer::Step step) {
  switch (step) {
    case StreamFramer::Step::kMore:
      return true;
    case StreamFramer::Step::kBroken:
      // Header length below 8 or a frame past 32 bits: nothing after it can
      // be framed.
      b_.counters.broken_streams.fetch_add(1, std::memory_order_relaxed);
      close_connection(c, true);
      return false;
    case StreamFramer::Step::kHeader:
      return on_header(c);
    case StreamFramer::Step::kMessage:
      return complete(c);
    case StreamFramer::Step::kDiscarded:
      if (reset_receive(c)) return true;
      close_connection(c, true);
      return false;
  }
  return true;
}

bool Receiver::on_header(Connection &c) {
  const uint32_t body = c.framer.body();
  routerProtocolHeaderStructure *buffer = obtain_buffer_without_waiting(b_.pool, body);
  if (buffer != nullptr && buffer->capacity < body) {
    ZU_Router_Buffer_Release(buffer);
    buffer = nullptr;
  }
  if (buffer == nullptr) {
    b_.counters.no_buffer.fetch_add(1, std::memory_order_relaxed);
    return handle(c, c.framer.discard());
  }
  c.receive_buffer = buffer;
  return handle(c, c.framer.place(frame_start(buffer)));
}

bool Receiver::complete(Connection &c) {
  routerProtocolHeaderStructure *buffer = std::exchange(c.receive_buffer, nullptr);
  buffer->data_size = c.framer.body();
  buffer->media_address = c.index;
  buffer->quality_of_service = 0;
  const bool reset = reset_receive(c);
  const bool open = dispatch(c, buffer);
  if (open && !reset) {
    close_connection(c, true);
    return false;
  }
  return open;
}

// A plug-in frames the stream itself: after each read it names the limit of
// the current message (and may hand over the buffer to fill and deliver).
bool Receiver::stream_hook_read(Connection &c, uint32_t count) {
  const uint32_t received = c.framer.received() + count;
  tcp_binding_plugin_parameters record{};
  record.buffer = c.receive_buffer;
  record.message = c.receive_buffer != nullptr ? data_of(c.receive_buffer) : nullptr;
  record.frame = c.framer.area();
  record.length = received;
  record.limit = c.framer.expected();
  b_.plugin->stream_hook(&record, &b_.context);
  // A buffer the hook put in the record is the binding's from now on.
  c.receive_buffer = record.buffer;
  uint8_t *area = record.frame != nullptr ? record.frame : c.framer.area();
  const uintptr_t limit = record.limit;
  if (limit > received) {
    if (limit > UINT32_MAX || !allowed_area(c, area, limit)) {
      b_.counters.broken_streams.fetch_add(1, std::memory_order_relaxed);
      close_connection(c, true);
      return false;
    }
    c.framer.set_state(area, received, static_cast<uint32_t>(limit), false);
    return true;
  }
  // The message is complete: the buffer the record holds goes up.
  if (routerProtocolHeaderStructure *buffer = std::exchange(c.receive_buffer, nullptr)) {
    if (area == frame_start(buffer) && received >= kRouterHeaderBytes &&
        received - kRouterHeaderBytes <= buffer->capacity)
      buffer->data_size = received - kRouterHeaderBytes;
    buffer->media_address = c.index;
    deliver(buffer, true, false);
  }
  if (reset_receive(c)) return true;
  close_connection(c, true);
  return false;
}

void Receiver::deliver(routerProtocolHeaderStructure *buffer, bool from_stream, bool local) {
  if (b_.plugin != nullptr && b_.plugin->receive_filter != nullptr) {
    tcp_binding_plugin_parameters record{};
    record.buffer = buffer;
    record.message = data_of(buffer);
    record.frame = frame_start(buffer);
    record.length = uint64_t{kRouterHeaderBytes} + buffer->data_size;
    record.flag = from_stream ? 1 : 0;
    b_.plugin->receive_filter(&record, &b_.context);
    if (record.buffer == nullptr) {
      ZU_Router_Buffer_Release(buffer);
      b_.counters.filtered.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  const ZU_Status passed = local ? router_send_local_notice_up(b_.layer, buffer)
                                 : ZU_Router_Protocol_Send_Up_Stack(b_.layer, buffer);
  if (passed == ZU_Status_SUCCESS) {
    b_.counters.delivered.fetch_add(1, std::memory_order_relaxed);
  } else {
    ZU_Router_Buffer_Release(buffer);
    b_.counters.refused.fetch_add(1, std::memory_order_relaxed);
  }
}

// A whole frame from a connection. True while the connection stays open.
bool Receiver::dispatch(Connection &c, routerProtocolHeaderStructure *buffer) {
  switch (buffer->router_header.type) {
    case ROUTER_BINDING_MESSAGE:
      return binding_message(c, buffer);
    case ROUTER_DISCONNECT_MESSAGE: {
      // Only a client acts on notices, and only on its server's.
      const uint32_t size = buffer->router_header.size;
      if (server_role() || !c.server_connection || size < kNoticeSize) {
        b_.counters.ignored_messages.fetch_add(1, std::memory_order_relaxed);
        ZU_Router_Buffer_Release(buffer);
        return true;
      }
      const PeerRecord lost = read_peer_record(data_of(buffer));
      ZU_Router_Buffer_Release(buffer);
      for (uint32_t index : active_) {
        Connection &d = b_.connections[index];
        if (d.state == EntryState::kOpen && d.peer == lost) {
          const bool self = &d == &c;
          close_connection(d, false);
          return !self;
        }
      }
      return true;
    }
    case ROUTER_PING:
      ZU_Router_Buffer_Release(buffer);  // the read counted as activity
      return true;
    default:
      deliver(buffer, true, false);
      return true;
  }
}

bool Receiver::binding_message(Connection &c, routerProtocolHeaderStructure *buffer) {
  const uint32_t size = buffer->router_header.size;
  uint8_t *data = data_of(buffer);
  const uint8_t subtype = size >= kAckSize ? data[0] : 0;
  auto ignore = [&] {
    b_.counters.ignored_messages.fetch_add(1, std::memory_order_relaxed);
    ZU_Router_Buffer_Release(buffer);
    return true;
  };
  switch (subtype) {
    case kHello: {
      // One hello per connection: a repeated one would make this node send
      // acknowledgements and peer lists for nothing.
      if (size < kHelloSize || c.hello_seen) return ignore();
      c.hello_seen = true;
      const uint16_t port = read_peer_record(data + 2).port;
      const bool learnt = c.peer.port == 0;
      {
        std::lock_guard table(b_.table_guard);
        c.peer.port = port;
      }
      if (learnt && port != 0 && resolve_duplicate(c)) {
        ZU_Router_Buffer_Release(buffer);
        return false;
      }
      // The acknowledgement is the hello turned round in place.
      data[0] = kHelloAck;
      data[1] = 0;
      buffer->router_header.size = kAckSize;
      ZU_Router_Set_Endian(&buffer->router_header);
      send_control(b_, c, frame_start(buffer),
                   uint32_t{buffer->router_header.header_length} + kAckSize, false);
      ZU_Router_Buffer_Release(buffer);
      if (server_role()) b_.peer_list_due = true;
      return c.state == EntryState::kOpen;
    }
    case kHelloAck: {
      // One query per connection: each one makes the router send all its
      // registrations.
      if (c.ack_seen) return ignore();
      c.ack_seen = true;
      ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_REGISTRATION_QUERY, 0, 0, 0);
      ZU_Router_Set_Endian(&buffer->router_header);
      // This host's own request: a router that requires authentication
      // answers it.
      deliver(buffer, true, true);
      return true;
    }
    case kPeerList: {
      // Only a client acts on lists, and only on its server's.
      if (server_role() || !c.server_connection) return ignore();
      bool met_self = false;
      for (uint32_t at = kPeerListHeadSize; at + kPeerRecordSize <= size; at += kPeerRecordSize) {
        const PeerRecord peer = read_peer_record(data + at);
        if (peer.port == 0) continue;
        if (is_self(b_, peer)) {
          met_self = true;
          continue;
        }
        if (met_self && !known_peer(peer)) connect_peer(peer, false);
      }
      ZU_Router_Buffer_Release(buffer);
      return c.state == EntryState::kOpen;
    }
    default:
      return ignore();
  }
}

void Receiver::receive_datagrams() {
  for (uint32_t n = 0; n < kDatagramsPerPass; ++n) {
    uint8_t head[kRouterHeaderBytes];
    io::Ipv4Address from{};
    const io::IoResult peeked = peek_datagram(b_, &b_.udp, head, sizeof head, &from);
    if (!peeked.ok()) {
      if (peeked.error == io::kErrorWouldBlock) return;
      // An ICMP report of an earlier send and its like cost nothing more.
      if (!io::error_costs_one_datagram(peeked.error)) return;
      continue;
    }
    const auto real = static_cast<uint64_t>(peeked.value);
    const DatagramCheck check =
        check_datagram(head, real < sizeof head ? static_cast<size_t>(real) : sizeof head, real);
    Connection *source = nullptr;
    if (check.verdict == DatagramVerdict::kUse) {
      const PeerRecord sender{from.address, io::ipv4_port(from)};
      for (uint32_t index : active_) {
        Connection &c = b_.connections[index];
        if (c.state == EntryState::kOpen && c.peer.port != 0 && c.peer == sender) {
          source = &c;
          break;
        }
      }
    }
    routerProtocolHeaderStructure *buffer =
        source != nullptr ? obtain_buffer_without_waiting(b_.pool, check.body) : nullptr;
    if (buffer != nullptr && buffer->capacity < check.body) {
      ZU_Router_Buffer_Release(buffer);
      buffer = nullptr;
    }
    if (buffer == nullptr) {
      // Unusable, from nobody this node is connected to, or no buffer: taken
      // off the socket and dropped, never left at its head.
      drop_datagram(b_, &b_.udp);
      (source != nullptr ? b_.counters.no_buffer : b_.counters.dropped_datagrams)
          .fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    uint8_t *frame = frame_start(buffer);
    if (b_.setup_plugin()) {
      const zu_router_message_header_structure header = host_order_header(head);
      tcp_binding_plugin_parameters record{};
      record.buffer = buffer;
      record.message = frame + header.header_length;
      record.frame = frame;
      record.length = static_cast<uintptr_t>(real);
      b_.plugin->receive_setup(&record, &b_.context);
      uint8_t *area = record.frame != nullptr ? record.frame : frame;
      if (!lies_within(area, real, frame, uint64_t{kRouterHeaderBytes} + buffer->capacity) &&
          !lies_within(area, real, b_.plugin_area, b_.plugin_area_size)) {
        ZU_Router_Buffer_Release(buffer);
        drop_datagram(b_, &b_.udp);
        b_.counters.broken_streams.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      frame = area;
    }
    const io::IoResult got =
        receive_datagram(b_, &b_.udp, frame, static_cast<uint32_t>(real), &from);
    if (!got.ok() || static_cast<uint64_t>(got.value) != real) {
      ZU_Router_Buffer_Release(buffer);
      b_.counters.dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (frame == frame_start(buffer)) ZU_Router_Check_Endian(&buffer->router_header);
    buffer->data_size = check.body;
    buffer->media_address = source->index;
    buffer->quality_of_service = 0;
    // Datagrams go up as they are, whatever their message type.
    deliver(buffer, false, false);
  }
}

// ---- the loop -------------------------------------------------------------------

void Receiver::tick() {
  visit_ = active_;
  if (b_.keepalive_rate != 0 && --keepalive_countdown_ == 0) {
    keepalive_countdown_ = b_.keepalive_rate;
    uint8_t ping[kPingFrameBytes];
    write_ping(ping);
    for (uint32_t index : visit_) {
      Connection &c = b_.connections[index];
      if (c.state == EntryState::kOpen && !is_self(b_, c.peer))
        send_control(b_, c, ping, sizeof ping, true);
    }
  }
  if (b_.receive_check_rate != 0 && --check_countdown_ == 0) {
    check_countdown_ = b_.receive_check_rate;
    for (uint32_t index : visit_) {
      Connection &c = b_.connections[index];
      if (c.state != EntryState::kOpen) continue;
      if (!c.activity)
        close_connection(c, false);
      else
        c.activity = false;
    }
  }
  if (!server_role() && (bits_ & kServerNeededBit) != 0 && b_.server_connect_rate != 0 &&
      --server_countdown_ == 0) {
    server_countdown_ = b_.server_connect_rate;
    connect_due_ = true;
  }
}

void Receiver::service(Clock::time_point now) {
  visit_ = active_;
  for (uint32_t index : visit_) {
    Connection &c = b_.connections[index];
    if (c.state == EntryState::kOpen) {
      if (c.broken.load(std::memory_order_acquire)) {
        close_connection(c, false);
        continue;
      }
      if ((c.has_pending.load(std::memory_order_acquire) || !c.deferred.empty()) &&
          !flush_control(b_, c, now)) {
        b_.counters.send_failures.fetch_add(1, std::memory_order_relaxed);
        close_connection(c, false);
        continue;
      }
    } else if (c.state == EntryState::kConnecting) {
      if (c.connect_limited && now >= c.connect_deadline) fail_connect(c);
    }
    if (c.notice_pending) send_up_notice(c);
  }
  if (b_.peer_list_due) send_peer_list();
}

void Receiver::wait_and_serve(Clock::time_point now) {
  std::vector<io::PollEntry> &polled = b_.polled;
  std::vector<uint32_t> &owner = b_.polled_owner;
  polled.clear();
  owner.clear();
  polled.push_back({b_.wake.fd(), io::kPollRead, 0});
  polled.push_back({static_cast<int32_t>(b_.udp), io::kPollRead, 0});
  polled.push_back(
      {static_cast<int32_t>(b_.listening), now < accept_pause_until_ ? int16_t{0} : io::kPollRead, 0});
  Clock::time_point until = Clock::time_point::max();
  if (b_.tick_period != 0) until = next_tick_;
  if (now < accept_pause_until_) until = std::min(until, accept_pause_until_);
  for (uint32_t index : active_) {
    Connection &c = b_.connections[index];
    if (c.notice_pending || !c.deferred.empty()) until = std::min(until, now + kRetryPeriod);
    int16_t events = 0;
    if (c.state == EntryState::kConnecting) {
      events = io::kPollWrite;
      if (c.connect_limited) until = std::min(until, c.connect_deadline);
    } else if (c.state == EntryState::kOpen) {
      events = io::kPollRead;
      if (c.has_pending.load(std::memory_order_acquire)) {
        events |= io::kPollWrite;
        until = std::min(until, now + std::chrono::milliseconds(kSendLimitMs));
      }
    } else {
      continue;
    }
    polled.push_back({static_cast<int32_t>(c.socket), events, 0});
    owner.push_back(index);
  }
  if (b_.peer_list_due) until = std::min(until, now + kRetryPeriod);
  const Deadline deadline =
      until == Clock::time_point::max() ? Deadline::never() : Deadline::until(until);
  const io::IoResult ready =
      poll_sockets(b_, polled.data(), static_cast<uint32_t>(polled.size()), deadline);
  if (!ready.ok()) {
    io::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  if (ready.value == 0) return;
  if (polled[0].returned != 0) b_.wake.drain();
  if ((polled[1].returned & (io::kPollRead | kTrouble)) != 0) receive_datagrams();
  if ((polled[2].returned & (io::kPollRead | kTrouble)) != 0) accept_all();
  for (size_t i = 3; i < polled.size(); ++i) {
    const int16_t seen = polled[i].returned;
    if (seen == 0) continue;
    Connection &c = b_.connections[owner[i - 3]];
    // Closed, or closed and reused, since the entry was polled.
    if (static_cast<int32_t>(c.socket) != polled[i].fd || !socket_valid(c.socket)) continue;
    if (c.state == EntryState::kConnecting) {
      if (io::pending_error(static_cast<int>(c.socket)).ok() && (seen & io::kPollInvalid) == 0)
        established(c);
      else
        fail_connect(c);
      continue;
    }
    if (c.state != EntryState::kOpen) continue;
    if ((seen & io::kPollWrite) != 0 && !flush_control(b_, c, Clock::now())) {
      b_.counters.send_failures.fetch_add(1, std::memory_order_relaxed);
      close_connection(c, false);
      continue;
    }
    if ((seen & (io::kPollRead | kTrouble)) != 0) read_connection(c);
  }
}

void Receiver::run() {
  uint32_t seen = 0;
  if (ZU_Event_Flag_Wait(b_.flag, kRunBit | kStopBit, 0, 1, QOR_WAIT_FOREVER, &seen) !=
          ZU_Status_SUCCESS ||
      (seen & kStopBit) != 0)
    return;
  // The framework marks the layer enabled only once its enable has returned,
  // and a layer that is not enabled cannot pass anything up: a hello answered
  // before then would have its registration query refused, and the peers'
  // registrations too, for good. Nothing is opened before then.
  while (ZU_Router_Protocol_Enabled(b_.layer) == 0) {
    read_bits();
    if ((bits_ & kStopBit) != 0) return;
    io::sleep_for(std::chrono::milliseconds(1));
  }
  read_bits();
  active_.reserve(b_.capacity);
  visit_.reserve(b_.capacity);
  connect_due_ = true;
  keepalive_countdown_ = b_.keepalive_rate;
  check_countdown_ = b_.receive_check_rate;
  server_countdown_ = b_.server_connect_rate;
  next_tick_ = Clock::now();
  const PeerRecord server{b_.server_address, b_.server_port};
  while (running()) {
    Clock::time_point now = Clock::now();
    if (b_.tick_period != 0 && now >= next_tick_) {
      tick();
      now = Clock::now();
      next_tick_ = now + std::chrono::milliseconds(b_.tick_period);
    }
    if (!server_role() && (bits_ & kServerNeededBit) != 0 && connect_due_) {
      connect_due_ = false;
      bool reaching = false;
      for (uint32_t index : active_) {
        const Connection &c = b_.connections[index];
        reaching = reaching || (c.server_connection && (c.state == EntryState::kOpen ||
                                                        c.state == EntryState::kConnecting));
      }
      if (!reaching) connect_peer(server, true);
    }
    service(now);
    wait_and_serve(Clock::now());
    read_bits();
  }
}

}  // namespace

unsigned tcp_binding_receiver(void *argument) {
  auto *binding = static_cast<Binding *>(argument);
  Receiver receiver(*binding);
  receiver.run();
  binding->thread_ended.store(true, std::memory_order_release);
  return static_cast<unsigned>(-1);
}

void discard_connection(Binding &b, Connection &c) {
  if (c.receive_buffer != nullptr) ZU_Router_Buffer_Release(std::exchange(c.receive_buffer, nullptr));
  c.framer.reset();
  c.deferred.clear();
  interrupt_socket(b, c.socket);
  {
    std::lock_guard table(b.table_guard);
    c.state = EntryState::kFree;
    c.open.store(false, std::memory_order_release);
  }
  std::lock_guard sending(c.send_guard);
  // A failed connect's socket goes without the callback and the shut-down.
  close_socket(b, &c.socket, true, false);
  c.pending.clear();
  c.has_pending.store(false, std::memory_order_release);
  c.broken.store(false, std::memory_order_release);
  c.notice_pending = false;
  c.notice_attempts = 0;
}

}  // namespace qor_internal::tcp
