// The TCP binding's send paths: transmit (on any sender's thread) and the
// receive thread's own frames.
//
// A sender picks its entry under the table lock and takes the entry's send
// mutex before it lets go of the table, so the descriptor it writes to is the
// one the entry held when it was picked: the receive thread closes a
// connection only under its send mutex, after shutting the socket down (which
// makes a send in progress return at once). A frame is written whole, waiting
// at most kSendLimitMs for room; a frame cut short (the peer stopped reading,
// the socket failed) leaves the stream unframeable, so the connection is
// marked broken and the receive thread, woken, closes it. The receive thread
// itself never waits for room: what the socket does not take at once is
// queued in the entry (under its send mutex) and goes out before the next
// frame, from whichever thread writes next.
#include <cstring>

#include "bindings/sockets/socket_support.hpp"
#include "bindings/tcp/tcp_binding_internal.hpp"
#include "core/objects/object.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal::tcp {
namespace {

// Writes all of `data`, waiting for room up to the deadline; false when the
// socket failed or the deadline passed first.
bool write_whole(Binding &b, port_Socket_Type *socket, const uint8_t *data, uint32_t length,
                 const Deadline &deadline) {
  while (length != 0) {
    const io::IoResult sent = send_bytes(b, socket, data, length);
    if (sent.ok() && sent.value > 0) {
      data += sent.value;
      length -= static_cast<uint32_t>(sent.value);
      continue;
    }
    if (!sent.ok() && sent.error != io::kErrorWouldBlock) return false;
    io::PollEntry entry{static_cast<int32_t>(*socket), io::kPollWrite, 0};
    const io::IoResult ready = poll_sockets(b, &entry, 1, deadline);
    if (!ready.ok() || ready.value == 0) return false;
    if ((entry.returned & (io::kPollError | io::kPollHangUp | io::kPollInvalid)) != 0) return false;
  }
  return true;
}

// Writes as much of `data` as the socket takes now; the count, or -1 when the
// socket failed.
int64_t write_now(Binding &b, port_Socket_Type *socket, const uint8_t *data, uint32_t length) {
  uint32_t written = 0;
  while (written < length) {
    const io::IoResult sent = send_bytes(b, socket, data + written, length - written);
    if (sent.ok() && sent.value > 0) {
      written += static_cast<uint32_t>(sent.value);
      continue;
    }
    if (!sent.ok() && sent.error != io::kErrorWouldBlock) return -1;
    break;
  }
  return written;
}

void mark_broken(Binding &b, Connection &c) {
  if (!c.broken.exchange(true, std::memory_order_acq_rel)) {
    b.counters.send_failures.fetch_add(1, std::memory_order_relaxed);
    // A send in progress from another thread on this socket ends at once,
    // and the receive thread closes the connection.
    interrupt_socket(b, c.socket);
    b.wake.signal();
  }
}

// The plug-in's send hook: the frame actually written instead, or none.
struct Outgoing {
  const uint8_t *frame;
  uint32_t length;
  routerProtocolHeaderStructure *extra;  // a buffer the hook left, released after the write
};
Outgoing through_send_hook(Binding &b, const uint8_t *frame, uint32_t length) {
  if (b.plugin == nullptr || b.plugin->send_hook == nullptr) return {frame, length, nullptr};
  tcp_binding_plugin_parameters record{};
  record.frame = const_cast<uint8_t *>(frame);
  record.length = length;
  record.flag = 1;
  b.plugin->send_hook(&record, &b.context);
  const uint32_t written = record.length > UINT32_MAX ? 0 : static_cast<uint32_t>(record.length);
  return {record.frame, record.frame != nullptr ? written : 0, record.buffer};
}

}  // namespace

bool is_self(const Binding &binding, const PeerRecord &peer) {
  return peer.port == binding.bound_port.load(std::memory_order_relaxed) &&
         socket_support_is_local_address(peer.address) != 0;
}

io::Ipv4Address address_of(const PeerRecord &peer) {
  io::Ipv4Address address{};
  io::make_ipv4_address(&address, peer.port, "0.0.0.0");
  address.address = peer.address;
  return address;
}

SendResult send_frame(Binding &b, uint32_t index, const uint8_t *frame, uint32_t length) {
  Connection &c = b.connections[index];
  std::unique_lock<std::mutex> sending;
  {
    std::lock_guard table(b.table_guard);
    if (c.state != EntryState::kOpen) return SendResult::kNotOpen;
    sending = std::unique_lock(c.send_guard);
  }
  if (c.broken.load(std::memory_order_acquire)) return SendResult::kFailed;
  const Deadline deadline(kSendLimitMs);
  if (!c.pending.empty()) {
    if (!write_whole(b, &c.socket, c.pending.data(), static_cast<uint32_t>(c.pending.size()),
                     deadline)) {
      mark_broken(b, c);
      return SendResult::kFailed;
    }
    c.pending.clear();
    c.has_pending.store(false, std::memory_order_release);
  }
  const Outgoing out = through_send_hook(b, frame, length);
  bool written = true;
  if (out.frame != nullptr && out.length != 0)
    written = write_whole(b, &c.socket, out.frame, out.length, deadline);
  if (out.extra != nullptr) ZU_Router_Buffer_Release(out.extra);
  if (!written) {
    mark_broken(b, c);
    return SendResult::kFailed;
  }
  return SendResult::kSent;
}

SendResult send_datagram_frame(Binding &b, uint32_t index, const uint8_t *frame,
                               uint32_t length) {
  Connection &c = b.connections[index];
  io::Ipv4Address to{};
  {
    std::lock_guard table(b.table_guard);
    if (c.state != EntryState::kOpen || c.peer.port == 0) return SendResult::kNotOpen;
    to = address_of(c.peer);
  }
  std::lock_guard udp(b.udp_guard);
  if (!socket_valid(b.udp)) return SendResult::kNotOpen;
  const io::IoResult sent = send_to(b, &b.udp, frame, length, to);
  return sent.ok() && sent.value == length ? SendResult::kSent : SendResult::kFailed;
}

bool write_first_frame(Binding &b, Connection &c, const uint8_t *frame, uint32_t length) {
  const Outgoing out = through_send_hook(b, frame, length);
  bool whole = true;
  if (out.frame != nullptr && out.length != 0)
    whole = write_now(b, &c.socket, out.frame, out.length) == out.length;
  if (out.extra != nullptr) ZU_Router_Buffer_Release(out.extra);
  return whole;
}

bool flush_control(Binding &b, Connection &c, MonotonicClock::time_point now) {
  std::unique_lock sending(c.send_guard, std::try_to_lock);
  if (!sending.owns_lock()) return true;  // a sender writes it first
  if (!c.deferred.empty()) {
    if (c.pending.empty()) c.pending_since = now;
    c.pending.insert(c.pending.end(), c.deferred.begin(), c.deferred.end());
    c.deferred.clear();
  }
  if (c.pending.empty()) return true;
  const int64_t written =
      write_now(b, &c.socket, c.pending.data(), static_cast<uint32_t>(c.pending.size()));
  if (written < 0) return false;
  c.pending.erase(c.pending.begin(), c.pending.begin() + written);
  c.has_pending.store(!c.pending.empty(), std::memory_order_release);
  // A peer that has taken nothing for as long as a sender would wait is
  // not reading.
  return c.pending.empty() || now - c.pending_since < std::chrono::milliseconds(kSendLimitMs);
}

void send_control(Binding &b, Connection &c, const uint8_t *frame, uint32_t length,
                  bool droppable) {
  std::unique_lock sending(c.send_guard, std::try_to_lock);
  if (!sending.owns_lock()) {
    // A sender holds the connection; a keep-alive is not needed then.
    if (!droppable) c.deferred.insert(c.deferred.end(), frame, frame + length);
    return;
  }
  if (!c.pending.empty() || !c.deferred.empty()) {
    if (droppable) return;
    sending.unlock();
    c.deferred.insert(c.deferred.end(), frame, frame + length);
    if (!flush_control(b, c, MonotonicClock::now())) mark_broken(b, c);
    return;
  }
  const Outgoing out = through_send_hook(b, frame, length);
  if (out.frame != nullptr && out.length != 0) {
    const int64_t written = write_now(b, &c.socket, out.frame, out.length);
    if (written < 0) {
      sending.unlock();
      mark_broken(b, c);
    } else if (static_cast<uint32_t>(written) < out.length && !(droppable && written == 0)) {
      c.pending.assign(out.frame + written, out.frame + out.length);
      c.pending_since = MonotonicClock::now();
      c.has_pending.store(true, std::memory_order_release);
    }
  }
  if (out.extra != nullptr) ZU_Router_Buffer_Release(out.extra);
}

// ---- transmit ---------------------------------------------------------------------

ZU_Status tcp_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Binding &b = binding_of(layer);
  ZU_Router_Set_Endian(&buffer->router_header);
  // The frame (header, extension, data) must lie inside the buffer.
  if (!router_message_header_valid(buffer)) return ZU_Status_INVALID_PARAMETER;
  const bool stream = (buffer->quality_of_service & ZU_ROUTER_QOS_RELIABLE) != 0 &&
                      (b.stream_select & 1u) != 0;
  const uint32_t media_address = buffer->media_address;
  routerProtocolHeaderStructure *sent_buffer = buffer;
  auto *frame = reinterpret_cast<uint8_t *>(&buffer->router_header);
  uint64_t length = uint64_t{buffer->router_header.header_length} + buffer->router_header.size;

  if (b.plugin != nullptr && b.plugin->transmit_hook != nullptr) {
    tcp_binding_plugin_parameters record{};
    record.buffer = buffer;
    record.message = frame + buffer->router_header.header_length;
    record.frame = frame;
    record.length = static_cast<uintptr_t>(length);
    record.flag = stream ? 1 : 0;
    b.plugin->transmit_hook(&record, &b.context);
    // Nothing left to send: the buffer now belongs to the hook.
    if (record.buffer == nullptr || record.frame == nullptr || record.length == 0)
      return ZU_Status_SUCCESS;
    sent_buffer = record.buffer;
    frame = record.frame;
    length = record.length;
  }
  const bool replaced = sent_buffer != buffer;
  // The binding owns a replacement: a send that fails loses it, not the caller.
  auto failed = [&]() -> ZU_Status {
    if (!replaced) return ZU_Status_PORT_ERROR;
    ZU_Router_Buffer_Release(sent_buffer);
    b.counters.lost_replacements.fetch_add(1, std::memory_order_relaxed);
    return ZU_Status_SUCCESS;
  };
  if (length > UINT32_MAX) return failed();
  const auto frame_length = static_cast<uint32_t>(length);
  auto send_one = [&](uint32_t index) {
    return stream ? send_frame(b, index, frame, frame_length)
                  : send_datagram_frame(b, index, frame, frame_length);
  };

  if (media_address < b.capacity) {
    if (send_one(media_address) != SendResult::kSent) return failed();
  } else if (media_address == ZU_ROUTER_MEDIA_ADDRESS_ALL) {
    bool all_sent = true;
    for (uint32_t index = 0; index < b.capacity; ++index) {
      Connection &c = b.connections[index];
      if (!c.open.load(std::memory_order_acquire)) continue;
      PeerRecord peer;
      {
        std::lock_guard table(b.table_guard);
        if (c.state != EntryState::kOpen) continue;
        peer = c.peer;
      }
      if (is_self(b, peer)) continue;
      // A connection that closed meanwhile had nobody left to send to.
      if (send_one(index) == SendResult::kFailed) all_sent = false;
    }
    if (!all_sent) return failed();
  } else {
    return failed();
  }
  ZU_Router_Buffer_Release(sent_buffer);
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal::tcp
