// The I/O kit on Linux. Stateless: every call works on the descriptors its
// caller owns (see io_kit.hpp).
#include "core/port/io_kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Turns Linux system calls into functions that return an IoResult, taking errno right after the
// call that failed. Socket calls mostly run through one restart loop, which repeats them while a
// signal interrupts them, and then through one conversion to a result. Waits with a deadline have
// loops of their own, which work out the time left again on every turn. Descriptors are opened
// straight into an owning object, while later calls take the plain number and leave ownership
// alone. The assertions come first because addresses and poll entries are handed to the system by
// pointer cast, without conversion.
static_assert(sizeof(port_Socket_Address) == sizeof(sockaddr_in));
static_assert(offsetof(port_Socket_Address, port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(port_Socket_Address, address) == offsetof(sockaddr_in, sin_addr));

namespace qor_internal::io {

// The header declares these extern, which gives the constants external linkage here; callers can
// compare errors without including errno values themselves.
const int kErrorWouldBlock = EAGAIN;
const int kErrorInProgress = EINPROGRESS;
const int kErrorTooBig = EMSGSIZE;
const int kErrorAddressInUse = EADDRINUSE;
const int kErrorTimedOut = ETIMEDOUT;

int last_error() { return errno; }
void set_last_error(int error) { errno = error; }

// poll_entries hands the caller's array to poll() as it is, so size, offsets and event bits must
// all match, or the build stops here.
static_assert(sizeof(PollEntry) == sizeof(pollfd));
static_assert(offsetof(PollEntry, fd) == offsetof(pollfd, fd));
static_assert(offsetof(PollEntry, events) == offsetof(pollfd, events));
static_assert(offsetof(PollEntry, returned) == offsetof(pollfd, revents));
static_assert(kPollRead == POLLIN && kPollWrite == POLLOUT && kPollError == POLLERR &&
              kPollHangUp == POLLHUP && kPollInvalid == POLLNVAL);
// The header spells these numbers out to stay free of system headers; a platform where one differs
// fails to compile.
static_assert(kFamilyIpv4 == AF_INET && kTypeStream == SOCK_STREAM && kTypeDatagram == SOCK_DGRAM &&
              kProtocolTcp == IPPROTO_TCP && kProtocolUdp == IPPROTO_UDP);
static_assert(kReceivePeek == MSG_PEEK && kReceiveRealLength == MSG_TRUNC &&
              kReceiveDontWait == MSG_DONTWAIT);

namespace {

// Reads errno, so it must run directly after the system call, before anything else can overwrite
// it. Any value from 0 up is a success and is passed on.
IoResult from_call(int64_t value) {
  return value < 0 ? IoResult::failure(errno) : IoResult::success(value);
}

// Runs a system call again while a signal interrupts it.
template <class Call>
IoResult restarting(Call call) {
  // Only EINTR repeats the call; every other failure ends the loop. The callable runs again with
  // whatever it captured by reference, so it must be repeatable as a whole.
  for (;;) {
    const int64_t value = call();
    if (value >= 0 || errno != EINTR) return from_call(value);
  }
}

// For options that take an int. The bool callers rely on the conversion to 1 or 0.
IoResult set_option(int fd, int level, int name, int value) {
  return from_call(setsockopt(fd, level, name, &value, sizeof value));
}

// A local (Unix-domain) address in the abstract namespace: a leading NUL,
// then the name, without a terminating NUL.
bool local_address(const char *name, sockaddr_un *address, socklen_t *length) {
  // Returns false for a null, empty or overlong name, before anything is written to the outputs.
  if (name == nullptr) return false;
  const size_t size = std::strlen(name);
  // One byte of sun_path goes to the leading NUL. With the 108 bytes Linux has, a name of 107
  // characters still fits and one of 108 is refused.
  if (size == 0 || size >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The byte at index 0 stays zero from the memset and marks the name as abstract. The length must
  // be exact, since trailing zeros would count as part of an abstract name: "bus" gives the offset
  // of sun_path + 1 + 3.
  std::memcpy(address->sun_path + 1, name, size);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return true;
}

// Valid because the assertions at the top tie the layout to sockaddr_in. A null pointer stays
// null, which the optional sender and destination arguments depend on.
const sockaddr *as_address(const Ipv4Address *address) {
  return reinterpret_cast<const sockaddr *>(address);
}
sockaddr *as_address(Ipv4Address *address) { return reinterpret_cast<sockaddr *>(address); }

int receive_flags(Wait wait) {
  // MSG_TRUNC makes the result a datagram's real length, so one longer than
  // the buffer is seen instead of being taken cut short.
  return MSG_TRUNC | (wait == Wait::kDontWait ? MSG_DONTWAIT : 0);
}

// Milliseconds left before `deadline`, rounded up, as a poll() timeout.
int poll_timeout(const Deadline &deadline) {
  // poll() takes -1 as no time limit.
  if (deadline.infinite()) return -1;
  // Rounding up keeps a wait from spinning: with 0.3 ms left the timeout is 1, where rounding down
  // would give 0 and return at once.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline.at() - MonotonicClock::now()).count();
  if (left <= 0) return 0;
  // A deadline too far off for an int is waited for in stretches; the polling loops see that time
  // is left and go round again.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// ECONNREFUSED and ECONNRESET are also in error_costs_one_datagram, so which of the two tests
// applies depends on the kind of socket that failed.
bool error_means_peer_gone(int error) {
  return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET || error == EPIPE;
}

bool error_costs_one_datagram(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == EHOSTUNREACH ||
         error == ENETUNREACH || error == EMSGSIZE || error == ENOMEM || error == ENOBUFS ||
         error == ETIMEDOUT;
}

// The text belongs to the C library and a later call may overwrite it, so use or copy it at once.
const char *error_text(int error) { return std::strerror(error); }

// ---- descriptors --------------------------------------------------------------

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
  // release() empties the other object first, so only one of the two ever closes the number. The
  // self-assignment test keeps a descriptor from being closed and then held.
  if (this != &other) reset(other.release());
  return *this;
}

// The new number is stored even when closing the old one fails, and the result reports only that
// close. Do not pass the number already held: it would be closed and kept.
IoResult Descriptor::reset(int fd) {
  IoResult result = IoResult::success();
  if (fd_ >= 0) result = close_descriptor(fd_);
  fd_ = fd;
  return result;
}

IoResult close_descriptor(int fd) { return from_call(close(fd)); }

IoResult descriptor_path(int fd, char *name, size_t capacity) {
  // A capacity of 0 has no room even for the terminating NUL, and capacity - 1 below would wrap
  // round.
  if (name == nullptr || capacity == 0) return IoResult::failure(EINVAL);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating NUL, so one byte is held back for it. A longer path is cut
  // silently, and the value is then the cut length.
  const ssize_t length = readlink(link, name, capacity - 1);
  if (length < 0) return IoResult::failure(errno);
  name[length] = '\0';
  return IoResult::success(length);
}

// ---- sockets ------------------------------------------------------------------

bool make_ipv4_address(Ipv4Address *address, uint16_t port, const char *dotted) {
  // Parsed into a local first, so the caller's address is unchanged when the text is refused.
  in_addr parsed{};
  if (address == nullptr || dotted == nullptr || inet_pton(AF_INET, dotted, &parsed) != 1)
    return false;
  std::memset(address, 0, sizeof *address);
  address->family = AF_INET;
  // Port and address are both kept in network byte order: 8080 (0x1F90) is stored as the bytes 1F
  // 90. inet_pton already delivers that order.
  address->port = htons(port);
  address->address = parsed.s_addr;
  return true;
}

uint16_t ipv4_port(const Ipv4Address &address) { return ntohs(address.port); }

uint32_t loopback_ipv4() { return htonl(INADDR_LOOPBACK); }

IoResult open_socket(SocketKind kind, Descriptor *socket_out, Blocking blocking) {
  // The defaults describe a datagram socket with protocol 0; each case changes only what differs,
  // and local sockets keep protocol 0.
  int domain = AF_INET, type = SOCK_DGRAM, protocol = 0;
  switch (kind) {
    case SocketKind::kUdp: protocol = IPPROTO_UDP; break;
    case SocketKind::kTcp: type = SOCK_STREAM; protocol = IPPROTO_TCP; break;
    case SocketKind::kLocalDatagram: domain = AF_UNIX; break;
    case SocketKind::kLocalSeqpacket: domain = AF_UNIX; type = SOCK_SEQPACKET; break;
    case SocketKind::kLocalStream: domain = AF_UNIX; type = SOCK_STREAM; break;
  }
  // Setting close-on-exec in the socket call itself leaves no gap in which another thread's fork
  // and exec could inherit the descriptor.
  type |= SOCK_CLOEXEC;
  if (blocking == Blocking::kNonBlocking) type |= SOCK_NONBLOCK;
  const int fd = socket(domain, type, protocol);
  if (fd < 0) return IoResult::failure(errno);
  // Closes whatever the caller's object held before. The number in the result is for information
  // only, as socket_out owns it; on failure socket_out keeps what it had.
  socket_out->reset(fd);
  return IoResult::success(fd);
}

IoResult bind_ipv4(int fd, const Ipv4Address &address) {
  return from_call(bind(fd, as_address(&address), sizeof address));
}

IoResult bind_local(int fd, const char *name) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!local_address(name, &address, &length)) return IoResult::failure(EINVAL);
  return from_call(bind(fd, reinterpret_cast<const sockaddr *>(&address), length));
}

IoResult connect_local(int fd, const char *name) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!local_address(name, &address, &length)) return IoResult::failure(EINVAL);
  return restarting(
      [&] { return connect(fd, reinterpret_cast<const sockaddr *>(&address), length); });
}

// The value of the result is 0; the address arrives through the pointer. After a bind to port 0
// this is how to learn the port the system picked.
IoResult bound_ipv4_address(int fd, Ipv4Address *address) {
  socklen_t length = sizeof *address;
  return from_call(getsockname(fd, as_address(address), &length));
}

IoResult set_receive_timeout(int fd, uint32_t timeout_ms) {
  timeval timeout{};
  // Split because tv_usec must stay below one million: 2500 ms becomes 2 s and 500000 us.
  timeout.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  return from_call(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
}

IoResult set_reuse_address(int fd, bool on) { return set_option(fd, SOL_SOCKET, SO_REUSEADDR, on); }
IoResult set_broadcast(int fd, bool on) { return set_option(fd, SOL_SOCKET, SO_BROADCAST, on); }

IoResult set_buffer_sizes(int fd, uint32_t receive_bytes, uint32_t send_bytes) {
  // The option takes an int, so sizes above INT_MAX are lowered to it instead of turning negative.
  auto clamp = [](uint32_t bytes) { return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes); };
  if (receive_bytes != 0) {
    const IoResult set = set_option(fd, SOL_SOCKET, SO_RCVBUF, clamp(receive_bytes));
    // A failure here leaves the send size untouched; a failure of the second option leaves the
    // receive size already changed.
    if (!set.ok()) return set;
  }
  if (send_bytes != 0) return set_option(fd, SOL_SOCKET, SO_SNDBUF, clamp(send_bytes));
  return IoResult::success();
}

IoResult set_blocking(int fd, Blocking blocking) {
  // Reads the flags first so that the others set on the descriptor survive the change.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return IoResult::failure(errno);
  const int wanted =
      blocking == Blocking::kNonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return from_call(fcntl(fd, F_SETFL, wanted));
}

IoResult set_no_delay(int fd, bool on) { return set_option(fd, IPPROTO_TCP, TCP_NODELAY, on); }

// Two kinds of failure share the result: the query itself failing, and the error the socket had
// stored. Reading SO_ERROR also clears it, so a second call no longer reports the same error.
IoResult pending_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return IoResult::failure(errno);
  return error == 0 ? IoResult::success() : IoResult::failure(error);
}

// ---- datagrams ----------------------------------------------------------------

IoResult receive_datagram(int fd, void *buffer, size_t capacity, Ipv4Address *from, Wait wait) {
  // The system reads this as the room for the address and writes back the size used.
  socklen_t from_length = sizeof(Ipv4Address);
  return restarting([&] {
    return recvfrom(fd, buffer, capacity, receive_flags(wait), as_address(from),
                    from != nullptr ? &from_length : nullptr);
  });
}

IoResult peek_datagram(int fd, Wait wait) {
  // One byte is enough, since MSG_TRUNC reports the full length: a queued datagram of 1400 bytes
  // gives 1400. A value of 0 can mean an empty datagram or a socket whose reading side is shut.
  uint8_t first = 0;
  return restarting(
      [&] { return recv(fd, &first, sizeof first, receive_flags(wait) | MSG_PEEK); });
}

IoResult peek_datagram_head(int fd, void *head, size_t capacity, Ipv4Address *from, Wait wait) {
  socklen_t from_length = sizeof(Ipv4Address);
  return restarting([&] {
    return recvfrom(fd, head, capacity, receive_flags(wait) | MSG_PEEK, as_address(from),
                    from != nullptr ? &from_length : nullptr);
  });
}

IoResult send_datagram(int fd, const void *data, size_t length, const Ipv4Address *to) {
  return restarting([&] {
    // MSG_NOSIGNAL turns a SIGPIPE into a plain EPIPE error. A null destination goes with length
    // 0, as the system expects for a connected socket.
    return sendto(fd, data, length, MSG_NOSIGNAL, as_address(to), to != nullptr ? sizeof *to : 0);
  });
}

namespace {

// Bounds the header arrays that the batch calls keep on the stack. Larger batches are trimmed, not
// refused: with 100 slots one call handles at most 64, so callers go by the returned count.
constexpr uint32_t kBatchLimit = 64;

// Gives each slot one header with one piece of memory. The headers point into `pieces` and
// `slots`, so both must outlive the system call.
void describe_slots(DatagramSlot *slots, uint32_t count, mmsghdr *headers, iovec *pieces,
                    bool with_sources) {
  for (uint32_t i = 0; i < count; ++i) {
    pieces[i] = {slots[i].data, slots[i].capacity};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_iov = &pieces[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    // Only receiving wants the sender written into the slot; sending fills in its own destination
    // afterwards.
    if (with_sources) {
      headers[i].msg_hdr.msg_name = &slots[i].from;
      headers[i].msg_hdr.msg_namelen = sizeof slots[i].from;
    }
  }
}

}  // namespace

IoResult receive_datagrams(int fd, DatagramSlot *slots, uint32_t count, Wait wait) {
  if (count > kBatchLimit) count = kBatchLimit;
  if (count == 0) return IoResult::success();
  mmsghdr headers[kBatchLimit];
  iovec pieces[kBatchLimit];
  describe_slots(slots, count, headers, pieces, true);
  // MSG_WAITFORONE: block for the first datagram only.
  const IoResult received = restarting([&] {
    return recvmmsg(fd, headers, count, receive_flags(wait) | MSG_WAITFORONE, nullptr);
  });
  if (!received.ok()) return received;
  // Only the filled slots get a length; the rest keep their old values. The system has already
  // written data and sender through the pointers in the headers.
  for (int64_t i = 0; i < received.value; ++i) slots[i].length = headers[i].msg_len;
  return received;
}

IoResult send_datagrams(int fd, const DatagramSlot *slots, uint32_t count, const Ipv4Address *to) {
  if (count > kBatchLimit) count = kBatchLimit;
  if (count == 0) return IoResult::success();
  mmsghdr headers[kBatchLimit];
  iovec pieces[kBatchLimit];
  // The cast lets sending share the helper; the slots are only read on this path.
  describe_slots(const_cast<DatagramSlot *>(slots), count, headers, pieces, false);
  for (uint32_t i = 0; i < count; ++i) {
    // The helper set the slot's capacity, but what goes out is its length. Capacity plays no part
    // in sending.
    pieces[i].iov_len = slots[i].length;
    headers[i].msg_hdr.msg_name = const_cast<Ipv4Address *>(to);
    headers[i].msg_hdr.msg_namelen = to != nullptr ? sizeof *to : 0;
  }
  // If a later datagram fails after some went out, the result is still a success with the smaller
  // count: a failure at the third of five gives 2.
  return restarting([&] { return sendmmsg(fd, headers, count, MSG_NOSIGNAL); });
}

namespace {

// More pieces than this are refused, not trimmed, because dropping some would change the
// datagram's contents.
constexpr uint32_t kPieceLimit = 8;

void describe_pieces(const IoPiece *pieces, uint32_t count, iovec *vectors) {
  for (uint32_t i = 0; i < count; ++i) vectors[i] = {pieces[i].data, pieces[i].length};
}

}  // namespace

IoResult send_datagram_pieces(int fd, const IoPiece *pieces, uint32_t count, Wait wait) {
  if (count > kPieceLimit) return IoResult::failure(EINVAL);
  iovec vectors[kPieceLimit];
  describe_pieces(pieces, count, vectors);
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  const int flags = MSG_NOSIGNAL | (wait == Wait::kDontWait ? MSG_DONTWAIT : 0);
  return restarting([&] { return sendmsg(fd, &message, flags); });
}

IoResult receive_datagram_pieces(int fd, const IoPiece *pieces, uint32_t count, Wait wait,
                                 uint32_t *sender_user) {
  // Set before any check, so the caller reads a defined value even when the call fails or no
  // credentials arrive.
  if (sender_user != nullptr) *sender_user = kUnknownUser;
  if (count > kPieceLimit) return IoResult::failure(EINVAL);
  iovec vectors[kPieceLimit];
  describe_pieces(pieces, count, vectors);
  // Room for exactly one credentials item, aligned because the system and the CMSG macros treat
  // the buffer as cmsghdr records.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const IoResult received = restarting([&] { return recvmsg(fd, &message, receive_flags(wait)); });
  if (!received.ok() || sender_user == nullptr) return received;
  for (cmsghdr *item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    // The length test rejects an item too short to hold a whole ucred before it is copied out.
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS &&
        item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      // Copied with memcpy, since the data of a control item need not be aligned for a ucred.
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
      *sender_user = credentials.uid;
    }
  }
  return received;
}

IoResult stop_receiving(int fd) {
  // Shutting the reading side wakes every receive blocked on the socket and
  // makes later ones return 0. An unconnected datagram socket reports
  // ENOTCONN but is shut all the same.
  if (shutdown(fd, SHUT_RD) == 0 || errno == ENOTCONN) return IoResult::success();
  return IoResult::failure(errno);
}

// ---- local sockets: room and users ------------------------------------------------

IoResult raise_send_buffer(int fd, uint64_t bytes) {
  // The system doubles what it is given (for its own bookkeeping) and caps
  // it at net.core.wmem_max.
  const uint64_t asked = std::min<uint64_t>((bytes + 1) / 2, INT_MAX / 2);
  int current = 0;
  socklen_t size = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &size) != 0) return IoResult::failure(errno);
  // A buffer that is already large enough is left alone, so this never shrinks one.
  if (static_cast<uint64_t>(current) < bytes) {
    const int value = static_cast<int>(asked);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) != 0)
      return IoResult::failure(errno);
    size = sizeof current;
    // Read again because the system may have granted less. Success does not mean `bytes` was
    // reached; callers compare the value.
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &size) != 0)
      return IoResult::failure(errno);
  }
  return IoResult::success(current);
}

bool local_datagram_fits(SocketKind kind, uint32_t length, uint64_t send_buffer) {
  int type = 0;
  if (kind == SocketKind::kLocalDatagram) type = SOCK_DGRAM;
  else if (kind == SocketKind::kLocalSeqpacket) type = SOCK_SEQPACKET;
  else return false;
  int pair[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Owning both ends closes them on every return below. The receiver is never read, but it must
  // stay open for the send to succeed.
  Descriptor sender(pair[0]), receiver(pair[1]);
  if (!raise_send_buffer(sender.get(), send_buffer).ok()) return false;
  // calloc(0) may return null, which would look like a lack of memory, so a length of 0 still
  // allocates one byte.
  void *data = std::calloc(length == 0 ? 1 : length, 1);
  if (data == nullptr) return false;
  const IoResult sent =
      restarting([&] { return send(sender.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL); });
  std::free(data);
  return sent.ok() && sent.value == static_cast<int64_t>(length);
}

IoResult peer_user(int fd, uint32_t *user) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return IoResult::failure(errno);
  if (user != nullptr) *user = credentials.uid;
  return IoResult::success();
}

IoResult set_pass_credentials(int fd, bool on) {
  return set_option(fd, SOL_SOCKET, SO_PASSCRED, on);
}

// The effective user is asked for on every call, so a process that changes its user is judged by
// the current one.
bool trusted_user(uint32_t user) { return user == 0 || user == geteuid(); }

// ---- streams ------------------------------------------------------------------

IoResult connect_ipv4(int fd, const Ipv4Address &address) {
  // Not run through the restart loop: a second connect would report that one is already under way.
  // An interrupted call on a blocking socket therefore also gives kErrorInProgress, and callers
  // must handle it there too.
  const int result = connect(fd, as_address(&address), sizeof address);
  if (result == 0) return IoResult::success();
  // An interrupted connect goes on in the background, as a non-blocking one.
  return IoResult::failure(errno == EINTR ? EINPROGRESS : errno);
}

IoResult listen_on(int fd, int backlog) { return from_call(listen(fd, backlog)); }

IoResult accept_connection(int fd, Descriptor *connection, Ipv4Address *peer, Blocking blocking) {
  socklen_t length = sizeof(Ipv4Address);
  // Set explicitly because accepted sockets do not inherit the listener's non-blocking state on
  // Linux.
  const int flags = SOCK_CLOEXEC | (blocking == Blocking::kNonBlocking ? SOCK_NONBLOCK : 0);
  const IoResult accepted = restarting([&] {
    return accept4(fd, as_address(peer), peer != nullptr ? &length : nullptr, flags);
  });
  // `connection` is replaced, and its old descriptor closed, only after a successful accept.
  if (accepted.ok()) connection->reset(static_cast<int>(accepted.value));
  return accepted;
}

IoResult stream_read(int fd, void *buffer, size_t capacity, Wait wait) {
  // Does not use receive_flags: on a TCP socket MSG_TRUNC would discard the bytes instead of
  // delivering them.
  return restarting(
      [&] { return recv(fd, buffer, capacity, wait == Wait::kDontWait ? MSG_DONTWAIT : 0); });
}

// May write less than `length`; the caller sends the rest from the returned offset.
IoResult stream_write(int fd, const void *data, size_t length, Wait wait) {
  const int flags = MSG_NOSIGNAL | (wait == Wait::kDontWait ? MSG_DONTWAIT : 0);
  return restarting([&] { return send(fd, data, length, flags); });
}

IoResult shutdown_stream(int fd, bool reading, bool writing) {
  // Asking for neither direction succeeds without a system call, since shutdown() has no mode for
  // it.
  if (!reading && !writing) return IoResult::success();
  const int how = reading && writing ? SHUT_RDWR : reading ? SHUT_RD : SHUT_WR;
  return from_call(shutdown(fd, how));
}

// ---- waking and waiting ---------------------------------------------------------

IoResult WakeDescriptor::open() {
  // Non-blocking so that drain() returns at once when no signal is pending, and signal() never
  // waits.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return IoResult::failure(errno);
  fd_.reset(fd);
  return IoResult::success(fd);
}

IoResult WakeDescriptor::signal() { return signal_wake_descriptor(fd_.get()); }

IoResult signal_wake_descriptor(int fd) {
  // An eventfd takes writes of exactly 8 bytes and adds the value to its counter.
  const uint64_t one = 1;
  const IoResult written = restarting([&] { return write(fd, &one, sizeof one); });
  // A counter already at its maximum is readable anyway.
  if (!written.ok() && written.error == EAGAIN) return IoResult::success();
  return written;
}

void WakeDescriptor::drain() {
  // One read returns the whole counter and sets it to zero, so three signals need one drain. The
  // result is dropped because an empty counter merely gives EAGAIN.
  uint64_t pending = 0;
  (void)restarting([&] { return read(fd_.get(), &pending, sizeof pending); });
}

IoResult wait_ready(Watch *watches, uint32_t count, const Deadline &deadline) {
  constexpr uint32_t kMaxWatches = 64;
  // Refused instead of trimmed, since a descriptor left out would never be reported; poll_entries
  // has no such limit.
  if (count > kMaxWatches) return IoResult::failure(EINVAL);
  pollfd polled[kMaxWatches];
  for (uint32_t i = 0; i < count; ++i) {
    const short events = static_cast<short>((watches[i].want_read ? POLLIN : 0) |
                                            (watches[i].want_write ? POLLOUT : 0));
    polled[i] = {watches[i].fd, events, 0};
  }
  for (;;) {
    const int ready = poll(polled, count, poll_timeout(deadline));
    if (ready < 0) {
      // Going round again takes a fresh timeout, so signals cannot stretch the wait past its
      // deadline.
      if (errno == EINTR) continue;
      return IoResult::failure(errno);
    }
    // A wake before the deadline (rounding) waits for what is left.
    if (ready == 0 && poll_timeout(deadline) != 0) continue;
    for (uint32_t i = 0; i < count; ++i) {
      const short seen = polled[i].revents;
      watches[i].readable = (seen & POLLIN) != 0;
      watches[i].writable = (seen & POLLOUT) != 0;
      // poll() reports these conditions, and POLLNVAL, even when not asked for, so a watch that
      // wants neither reading nor writing can still end the wait.
      watches[i].hung_up = (seen & (POLLHUP | POLLERR)) != 0;
      watches[i].invalid = (seen & POLLNVAL) != 0;
    }
    return IoResult::success(ready);
  }
}

IoResult poll_entries(PollEntry *entries, uint32_t count, const Deadline &deadline) {
  // The system writes its events straight into the caller's `returned` fields, so nothing is
  // copied back.
  auto *polled = reinterpret_cast<pollfd *>(entries);
  for (;;) {
    const int ready = poll(polled, count, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return IoResult::failure(errno);
    }
    if (ready == 0 && poll_timeout(deadline) != 0) continue;
    return IoResult::success(ready);
  }
}

int32_t milliseconds_until(const Deadline &deadline) { return poll_timeout(deadline); }

IoResult ReadySet::open() {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return IoResult::failure(errno);
  fd_.reset(fd);
  return IoResult::success(fd);
}

namespace {
IoResult control_ready_set(int set, int operation, int fd, uint32_t tag, bool watching) {
  epoll_event event{};
  // No edge-triggered flag is set, so a descriptor that stays ready is reported by each wait until
  // it is read.
  event.events = watching ? EPOLLIN : 0u;
  event.data.u32 = tag;
  if (epoll_ctl(set, operation, fd, &event) != 0) return IoResult::failure(errno);
  return IoResult::success();
}
}  // namespace

IoResult ReadySet::watch(int fd, uint32_t tag) {
  return control_ready_set(fd_.get(), EPOLL_CTL_ADD, fd, tag, true);
}

IoResult ReadySet::set_watching(int fd, uint32_t tag, bool watching) {
  // A modification replaces the whole entry, tag included, so the caller must pass the tag again
  // or wait() would report another.
  return control_ready_set(fd_.get(), EPOLL_CTL_MOD, fd, tag, watching);
}

IoResult ReadySet::wait(uint32_t *tags, uint32_t capacity, const Deadline &deadline) {
  constexpr uint32_t kMostAtOnce = 8;
  epoll_event events[kMostAtOnce];
  // At most 8 tags come back per call even when `capacity` is larger; descriptors still ready turn
  // up in later waits. `capacity` must be at least 1, as epoll refuses a maximum of 0.
  const int most = static_cast<int>(std::min(capacity, kMostAtOnce));
  // To the nanosecond where the system can (a deadline in microseconds
  // would otherwise wait a whole millisecond), else in milliseconds.
  static std::atomic<bool> fine_waits{true};
  for (;;) {
    int ready = 0;
    // Shared by every set and thread. Relaxed order is enough: no other data depends on it, and a
    // stale true costs just one more failed attempt.
    bool fine = fine_waits.load(std::memory_order_relaxed);
    if (fine) {
      timespec left{};
      const timespec *limit = nullptr;
      if (!deadline.infinite()) {
        // A deadline already past becomes a span of zero, since a negative timeout would be
        // refused as invalid.
        const auto span = std::max(deadline.at() - MonotonicClock::now(), MonotonicClock::duration{});
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
        // For example, 1500000000 ns becomes 1 s and 500000000 ns; tv_nsec has to stay below one
        // billion.
        left.tv_sec = static_cast<time_t>(ns / 1000000000);
        left.tv_nsec = static_cast<long>(ns % 1000000000);
        limit = &left;
      }
      ready = epoll_pwait2(fd_.get(), events, most, limit, nullptr);
      if (ready < 0 && errno == ENOSYS) {
        fine_waits.store(false, std::memory_order_relaxed);
        // Makes this same turn fall through to the millisecond wait, so the first call on an older
        // kernel still waits properly.
        fine = false;
      }
    }
    if (!fine) ready = epoll_wait(fd_.get(), events, most, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return IoResult::failure(errno);
    }
    // A timeout that ends early goes round for the remainder, so a count of 0 means the deadline
    // has been reached.
    if (ready == 0 && !deadline.infinite() && MonotonicClock::now() < deadline.at()) continue;
    for (int i = 0; i < ready; ++i) tags[i] = events[i].data.u32;
    return IoResult::success(ready);
  }
}

// ---- this host's interfaces -------------------------------------------------------

InterfaceLookup system_interface_lookup() { return {&getifaddrs, &freeifaddrs}; }

bool for_each_interface_ipv4(InterfaceLookup lookup, void (*visit)(uint32_t address, void *context),
                             void *context) {
  ifaddrs *list = nullptr;
  if (lookup.get == nullptr || lookup.get(&list) != 0) return false;
  for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come first. An
    // interface with several IPv4 addresses is visited once for each.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    visit(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr, context);
  }
  // The list is freed only after the last visit; the address is passed by value, so `visit` may
  // keep it.
  if (lookup.release != nullptr) lookup.release(list);
  return true;
}

// ---- clocks and pauses ------------------------------------------------------------

namespace {

// On failure the outputs are left unwritten, so callers must check the result before using them.
bool read_clock(clockid_t clock, int64_t *seconds, int32_t *nanoseconds) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return false;
  *seconds = now.tv_sec;
  *nanoseconds = static_cast<int32_t>(now.tv_nsec);
  return true;
}

}  // namespace

bool realtime_now(int64_t *seconds, int32_t *nanoseconds) {
  return read_clock(CLOCK_REALTIME, seconds, nanoseconds);
}

bool monotonic_now(int64_t *seconds, int32_t *nanoseconds) {
  return read_clock(CLOCK_MONOTONIC, seconds, nanoseconds);
}

bool monotonic_resolution(int64_t *seconds, int32_t *nanoseconds) {
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return false;
  *seconds = resolution.tv_sec;
  *nanoseconds = static_cast<int32_t>(resolution.tv_nsec);
  return true;
}

bool local_time_now(std::tm *local, int32_t *milliseconds) {
  timespec now{};
  // Calendar time and milliseconds come from a single reading; two readings could straddle a
  // second and pair the old second with new milliseconds.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, local) == nullptr)
    return false;
  *milliseconds = static_cast<int32_t>(now.tv_nsec / 1000000);
  return true;
}

void sleep_for(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }

void yield_thread() { sched_yield(); }

void back_off(unsigned round) {
  // The caller counts the rounds: 0 to 63 yield for a quick response, and from 64 on each round
  // sleeps, so a long wait does not keep a processor busy.
  if (round < 64)
    yield_thread();
  else
    sleep_for(std::chrono::microseconds(50));
}

}  // namespace qor_internal::io
