// The TCP binding's socket calls: each one goes to the application's hook
// when the socket hook table has that slot, else to the I/O kit. Stateless:
// the callers own the sockets (see tcp_binding_internal.hpp).
#include <climits>
#include <cstring>

#include "bindings/tcp/tcp_binding_internal.hpp"

namespace qor_internal::tcp {
namespace {

// Gives callers one form of result, io::IoResult or ConnectStart, whichever side did the work. The
// side is chosen per slot on each call, so a partly filled table mixes hook and I/O kit calls on
// one socket, and a hook's socket must be a descriptor the kit can use. A socket comes
// non-blocking from open_socket or accept_socket, goes through bind, listen or connect to the
// transfers, and ends in close_socket. Receives ask not to wait; poll_sockets waits, up to a
// deadline.
static_assert(sizeof(tcp_binding_poll_entry) == sizeof(io::PollEntry));
// poll_sockets hands a hook the io::PollEntry array itself through a cast, so a layout that
// differs must stop the build.
static_assert(offsetof(tcp_binding_poll_entry, socket) == offsetof(io::PollEntry, fd));
static_assert(offsetof(tcp_binding_poll_entry, events) == offsetof(io::PollEntry, events));
static_assert(offsetof(tcp_binding_poll_entry, returned_events) ==
              offsetof(io::PollEntry, returned));
// The flag bits cross that cast untranslated, in the events asked for and in those returned.
static_assert(TCP_BINDING_POLL_READ == io::kPollRead && TCP_BINDING_POLL_WRITE == io::kPollWrite &&
              TCP_BINDING_POLL_ERROR == io::kPollError &&
              TCP_BINDING_POLL_HANGUP == io::kPollHangUp &&
              TCP_BINDING_POLL_INVALID == io::kPollInvalid);

// The value survives the cast only up to INT_MAX, the bound that socket_valid checks.
int fd_of(port_Socket_Type socket) { return static_cast<int>(socket); }

// A hook's -1 carries the thread's error number; any other negative count is
// taken as a failure without one.
io::IoResult from_hook(int64_t value) {
  if (value >= 0) return io::IoResult::success(value);
  const int error = io::last_error();
  // Any negative value, -1 or another, takes the thread's current error number; when that is 0,
  // kErrorTimedOut gives the failure a reason.
  return io::IoResult::failure(error != 0 ? error : io::kErrorTimedOut);
}

const tcp_binding_socket_hooks *hooks(const Binding &b) { return b.hooks; }

}  // namespace

// The upper bound keeps the narrowing in fd_of lossless: 2147483648 is refused although it need
// not equal port_Socket_INVALID.
bool socket_valid(port_Socket_Type socket) {
  return socket != port_Socket_INVALID && socket <= static_cast<port_Socket_Type>(INT_MAX);
}

// After a failure *socket does not pass socket_valid, so close_socket ignores it; after a success
// the caller owns the socket.
io::IoResult open_socket(Binding &b, port_Socket_Type *socket, bool stream) {
  *socket = port_Socket_INVALID;
  if (hooks(b) != nullptr && hooks(b)->socket != nullptr) {
    hooks(b)->socket(b.hook_area, socket, io::kFamilyIpv4,
                     stream ? io::kTypeStream : io::kTypeDatagram,
                     stream ? io::kProtocolTcp : io::kProtocolUdp);
    // Only *socket tells whether the hook succeeded. It was preset to invalid, so a hook that
    // writes nothing counts as failed.
    if (!socket_valid(*socket)) return io::IoResult::failure(io::kErrorTimedOut);
    // The binding's sockets never block; the hook's must not either.
    const io::IoResult switched = io::set_blocking(fd_of(*socket), io::Blocking::kNonBlocking);
    if (!switched.ok()) {
      // The socket would leak if it were not closed here. The hook's close takes precedence, and
      // no closing callback is made.
      hooks(b)->close != nullptr ? hooks(b)->close(b.hook_area, socket, 0)
                                 : (void)io::close_descriptor(fd_of(*socket));
      *socket = port_Socket_INVALID;
      return switched;
    }
    return io::IoResult::success(fd_of(*socket));
  }
  io::Descriptor made;
  const io::IoResult opened = io::open_socket(stream ? io::SocketKind::kTcp : io::SocketKind::kUdp,
                                              &made, io::Blocking::kNonBlocking);
  // Without release() the descriptor would be closed when `made` goes out of scope.
  if (opened.ok()) *socket = static_cast<port_Socket_Type>(made.release());
  return opened;
}

// Does nothing for an invalid socket and leaves the variable invalid, so a second call with the
// same variable is harmless. `quietly` leaves out the callback only.
void close_socket(Binding &b, port_Socket_Type *socket, bool shut_down_first, bool quietly) {
  if (!socket_valid(*socket)) return;
  if (!quietly && b.callback != nullptr) {
    // The callback runs while the socket is still open and gets a copy, so writing to its argument
    // cannot change which socket is closed below.
    port_Socket_Type copy = *socket;
    b.callback(&copy, TCP_BINDING_SOCKET_CLOSING);
  }
  if (hooks(b) != nullptr && hooks(b)->close != nullptr) {
    hooks(b)->close(b.hook_area, socket, shut_down_first ? 1u : 0u);
  } else {
    // The shutdown has to come first, as the descriptor no longer names this socket once it is
    // closed.
    if (shut_down_first) io::shutdown_stream(fd_of(*socket), true, true);
    io::close_descriptor(fd_of(*socket));
  }
  *socket = port_Socket_INVALID;
}

// Shuts both directions down but keeps the descriptor open, so its number cannot be reused while
// its owner still holds it. With a close hook in the table nothing happens here, and a caller
// cannot count on the socket being interrupted.
void interrupt_socket(Binding &b, port_Socket_Type socket) {
  if (!socket_valid(socket) || (hooks(b) != nullptr && hooks(b)->close != nullptr)) return;
  io::shutdown_stream(fd_of(socket), true, true);
}

io::IoResult bind_socket(Binding &b, port_Socket_Type *socket, const io::Ipv4Address &address) {
  if (hooks(b) != nullptr && hooks(b)->bind != nullptr)
    return from_hook(hooks(b)->bind(b.hook_area, socket, &address, sizeof address));
  return io::bind_ipv4(fd_of(*socket), address);
}

io::IoResult listen_socket(Binding &b, port_Socket_Type *socket, int32_t backlog) {
  if (hooks(b) != nullptr && hooks(b)->listen != nullptr)
    return from_hook(hooks(b)->listen(b.hook_area, socket, backlog));
  return io::listen_on(fd_of(*socket), backlog);
}

io::IoResult accept_socket(Binding &b, port_Socket_Type *listening, port_Socket_Type *accepted,
                           io::Ipv4Address *peer) {
  *accepted = port_Socket_INVALID;
  if (hooks(b) != nullptr && hooks(b)->accept != nullptr) {
    uint32_t length = sizeof *peer;
    // This hook reports through *accepted alone, so an error number left by an earlier call would
    // otherwise pass for its own.
    io::set_last_error(0);
    hooks(b)->accept(b.hook_area, listening, peer, &length, accepted);
    if (!socket_valid(*accepted)) {
      const int error = io::last_error();
      // No socket and an error number still at 0 reads as no connection waiting.
      return io::IoResult::failure(error != 0 ? error : io::kErrorWouldBlock);
    }
    if (!io::set_blocking(fd_of(*accepted), io::Blocking::kNonBlocking).ok()) {
      // Closed without a shutdown but with the closing callback. The caller then sees the same
      // result as when nothing was waiting.
      close_socket(b, accepted, false, false);
      return io::IoResult::failure(io::kErrorWouldBlock);
    }
    return io::IoResult::success(fd_of(*accepted));
  }
  io::Descriptor connection;
  const io::IoResult got =
      io::accept_connection(fd_of(*listening), &connection, peer, io::Blocking::kNonBlocking);
  if (got.ok()) *accepted = static_cast<port_Socket_Type>(connection.release());
  return got;
}

// A connect hook has two outcomes, 0 for connected and anything else for failed; kUnderWay comes
// only from the I/O kit's path.
ConnectStart start_connect(Binding &b, port_Socket_Type *socket, const io::Ipv4Address &address) {
  if (hooks(b) != nullptr && hooks(b)->connect != nullptr)
    return hooks(b)->connect(b.hook_area, socket, &address, sizeof address) == 0
               ? ConnectStart::kConnected
               : ConnectStart::kFailed;
  const io::IoResult started = io::connect_ipv4(fd_of(*socket), address);
  if (started.ok()) return ConnectStart::kConnected;
  // A non-blocking connect normally ends here: the attempt goes on, and its outcome is known only
  // later.
  return started.error == io::kErrorInProgress ? ConnectStart::kUnderWay : ConnectStart::kFailed;
}

io::IoResult send_bytes(Binding &b, port_Socket_Type *socket, const void *data, uint32_t length) {
  // A length of 3000000000 becomes 2147483647. The caller has to go by the count in the result and
  // send the rest itself.
  if (length > INT32_MAX) length = INT32_MAX;
  if (hooks(b) != nullptr && hooks(b)->send != nullptr)
    return from_hook(hooks(b)->send(b.hook_area, socket, data, length));
  return io::stream_write(fd_of(*socket), data, length, io::Wait::kDontWait);
}

// The length is not capped as in send_bytes, since a shortened datagram would be a different
// message.
io::IoResult send_to(Binding &b, port_Socket_Type *socket, const void *data, uint32_t length,
                     const io::Ipv4Address &to) {
  if (hooks(b) != nullptr && hooks(b)->send_datagram != nullptr)
    return from_hook(hooks(b)->send_datagram(b.hook_area, socket, data, length, &to, sizeof to));
  return io::send_datagram(fd_of(*socket), data, length, &to);
}

io::IoResult receive_bytes(Binding &b, port_Socket_Type *socket, void *buffer, uint32_t length) {
  // Bytes past the cap are not lost; they stay in the stream for the next read.
  if (length > INT32_MAX) length = INT32_MAX;
  if (hooks(b) != nullptr && hooks(b)->receive != nullptr)
    return from_hook(hooks(b)->receive(b.hook_area, socket, buffer, length, io::kReceiveDontWait));
  return io::stream_read(fd_of(*socket), buffer, length, io::Wait::kDontWait);
}

io::IoResult peek_datagram(Binding &b, port_Socket_Type *socket, uint8_t *head, uint32_t capacity,
                           io::Ipv4Address *from) {
  if (hooks(b) != nullptr && hooks(b)->receive_datagram != nullptr) {
    uint32_t length = sizeof *from;
    // The peek flag leaves the datagram queued, and the real-length flag asks for its full length
    // even past `capacity`. check_datagram can so judge it before a buffer is chosen.
    return from_hook(hooks(b)->receive_datagram(
        b.hook_area, socket, head, capacity,
        io::kReceivePeek | io::kReceiveRealLength | io::kReceiveDontWait, from, &length));
  }
  return io::peek_datagram_head(fd_of(*socket), head, capacity, from, io::Wait::kDontWait);
}

// Takes the datagram off the queue, and what does not fit `capacity` is lost. The result can
// exceed `capacity`, so compare the two before using it as a count of stored bytes.
io::IoResult receive_datagram(Binding &b, port_Socket_Type *socket, uint8_t *buffer,
                              uint32_t capacity, io::Ipv4Address *from) {
  if (hooks(b) != nullptr && hooks(b)->receive_datagram != nullptr) {
    uint32_t length = sizeof *from;
    return from_hook(hooks(b)->receive_datagram(b.hook_area, socket, buffer, capacity,
                                                io::kReceiveRealLength | io::kReceiveDontWait,
                                                from, &length));
  }
  return io::receive_datagram(fd_of(*socket), buffer, capacity, from, io::Wait::kDontWait);
}

// One byte of room is enough, because a read removes the whole datagram: of 1200 bytes one is
// stored and 1199 vanish.
void drop_datagram(Binding &b, port_Socket_Type *socket) {
  uint8_t discard[1];
  io::Ipv4Address from{};
  receive_datagram(b, socket, discard, sizeof discard, &from);
}

io::IoResult poll_sockets(Binding &b, io::PollEntry *entries, uint32_t count,
                          const Deadline &deadline) {
  // A hook gets the time left in milliseconds, worked out at the call, while the I/O kit gets the
  // deadline itself.
  if (hooks(b) != nullptr && hooks(b)->poll != nullptr)
    return from_hook(hooks(b)->poll(b.hook_area, reinterpret_cast<tcp_binding_poll_entry *>(entries),
                                    count, io::milliseconds_until(deadline)));
  return io::poll_entries(entries, count, deadline);
}

// Stops at the first option that fails and leaves the socket open, so closing it stays with the
// caller. With both sizes 0 the buffer sizes are not touched.
bool set_up_connection(Binding &b, port_Socket_Type socket) {
  const int fd = fd_of(socket);
  if ((b.tcp_receive_buffer != 0 || b.tcp_send_buffer != 0) &&
      !io::set_buffer_sizes(fd, b.tcp_receive_buffer, b.tcp_send_buffer).ok())
    return false;
  if (b.no_delay != 0 && !io::set_no_delay(fd, true).ok()) return false;
  return true;
}

}  // namespace qor_internal::tcp
