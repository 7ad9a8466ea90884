// The I/O kit: the one place where the library's media bindings, socket
// support and the rest of the library reach the operating system for
// descriptors, sockets, waiting, clocks and pauses. Nothing outside
// core/port includes a system header or calls the system itself
// (scripts/check-os-calls checks it).
//
// Every call returns an IoResult: a count (or a descriptor) when it worked,
// the system's error number when it did not. Calls interrupted by a signal
// are restarted (with what is left of their deadline); nothing here raises
// SIGPIPE. Descriptors are opened close-on-exec.
//
// Ownership: the kit keeps no state. A Descriptor owns one descriptor and
// closes it when it goes; a thread that blocks in a receive call on a
// descriptor is stopped with stop_receiving(), which wakes it without
// closing anything under it, so the descriptor is closed only once the
// thread has been joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/port/port_internal.hpp"
#include "qor/port.h"

struct ifaddrs;

namespace qor_internal::io {

// ---- results ----------------------------------------------------------------

struct IoResult {
  int64_t value = 0;  // a count, a descriptor or a number of ready items
  int error = 0;      // the system's error number; 0 when the call worked
  bool ok() const { return error == 0; }
  static IoResult success(int64_t value = 0) { return {value, 0}; }
  static IoResult failure(int error) { return {-1, error}; }
};

// Error numbers the bindings act on, so that they need no system header.
extern const int kErrorWouldBlock;   // nothing to read or no room to write now
extern const int kErrorInProgress;   // a non-blocking connect is under way
extern const int kErrorTooBig;       // a datagram longer than the buffer
extern const int kErrorAddressInUse; // a bind to an address another socket holds
extern const int kErrorTimedOut;     // a bounded wait ran out
// The calling thread's last error number (for calls made outside the kit,
// such as an application's socket hooks).
int last_error();
void set_last_error(int error);
// True for the errors that cost one datagram (or report an earlier send's
// ICMP answer) and leave a datagram socket usable.
bool error_costs_one_datagram(int error);
// True for the errors of a send on a connected local socket whose peer
// socket has been closed (the name is no longer bound to it).
bool error_means_peer_gone(int error);
// The system's text for an error number.
const char *error_text(int error);

// ---- descriptors --------------------------------------------------------------

// Owns one descriptor (or none, -1) and closes it when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept;
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd`; the close's result.
  IoResult reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes a descriptor (not retried on EINTR: Linux has closed it then).
IoResult close_descriptor(int fd);
// The path a descriptor was opened under, NUL-terminated in `name` (cut to
// `capacity` - 1 characters); the value is its length.
IoResult descriptor_path(int fd, char *name, size_t capacity);

// ---- sockets ------------------------------------------------------------------

// IPv4 addresses have the layout of the system's sockaddr_in.
using Ipv4Address = port_Socket_Address;
// Fills an IPv4 address from a port and dotted text; false for text that is
// not a dotted IPv4 address.
bool make_ipv4_address(Ipv4Address *address, uint16_t port, const char *dotted);
// The port of an address in host byte order.
uint16_t ipv4_port(const Ipv4Address &address);
// 127.0.0.1 in network byte order.
uint32_t loopback_ipv4();

enum class SocketKind : uint8_t {
  kUdp,             // IPv4 datagrams
  kTcp,             // IPv4 stream
  kLocalDatagram,   // Unix-domain datagrams (abstract names)
  kLocalSeqpacket,  // Unix-domain records with boundaries (abstract names)
  kLocalStream,     // Unix-domain stream (abstract names)
};
enum class Blocking : uint8_t { kBlocking, kNonBlocking };

IoResult open_socket(SocketKind kind, Descriptor *socket, Blocking blocking = Blocking::kBlocking);
IoResult bind_ipv4(int fd, const Ipv4Address &address);
// Local sockets live in the abstract namespace under `name` (at most 107
// characters); nothing appears in the file system.
IoResult bind_local(int fd, const char *name);
IoResult connect_local(int fd, const char *name);
// The address a socket is bound to.
IoResult bound_ipv4_address(int fd, Ipv4Address *address);

// Options. A receive timeout of 0 waits without limit.
IoResult set_receive_timeout(int fd, uint32_t timeout_ms);
IoResult set_reuse_address(int fd, bool on);
IoResult set_broadcast(int fd, bool on);
// Buffer sizes in bytes; 0 leaves a size as it is.
IoResult set_buffer_sizes(int fd, uint32_t receive_bytes, uint32_t send_bytes);
IoResult set_blocking(int fd, Blocking blocking);
IoResult set_no_delay(int fd, bool on);  // TCP: no coalescing of small writes
// The socket's pending error (SO_ERROR), as the result's error.
IoResult pending_error(int fd);

// ---- datagrams ----------------------------------------------------------------

enum class Wait : uint8_t { kBlock, kDontWait };

// Receives one datagram into `buffer`. The value is the datagram's real
// length: more than `capacity` means it was cut short (the rest is gone).
// `from` (may be null) gets the sender. With Wait::kBlock the call blocks in
// the receive itself (bounded by the socket's receive timeout, after which
// the error is kErrorWouldBlock); a receive after stop_receiving() returns
// at once with value 0.
IoResult receive_datagram(int fd, void *buffer, size_t capacity, Ipv4Address *from, Wait wait);
// Waits (as receive_datagram does) for the next datagram without taking it:
// the value is its real length, and the next receive returns it.
IoResult peek_datagram(int fd, Wait wait);
// Peeks at the next datagram: its first bytes (at most `capacity`) into
// `head`, its sender into `from` (may be null); the value is its real length.
// The datagram stays queued.
IoResult peek_datagram_head(int fd, void *head, size_t capacity, Ipv4Address *from, Wait wait);
// Sends one datagram to `to` (null: the connected peer). The value is the
// number of bytes sent.
IoResult send_datagram(int fd, const void *data, size_t length, const Ipv4Address *to);

// A batch of datagrams: each slot one datagram.
struct DatagramSlot {
  void *data;
  uint32_t capacity;
  uint32_t length;  // the datagram's real length (more than capacity: cut short)
  Ipv4Address from;
};
// Receives up to `count` datagrams; blocks (as receive_datagram does) only
// for the first, then takes what is already queued. The value is the
// number of slots filled.
IoResult receive_datagrams(int fd, DatagramSlot *slots, uint32_t count, Wait wait);
// Sends the slots' datagrams (data, length) to `to`; the value is the number
// sent, which may be fewer than `count`.
IoResult send_datagrams(int fd, const DatagramSlot *slots, uint32_t count, const Ipv4Address *to);

// A datagram gathered from, or scattered into, several pieces of memory.
struct IoPiece {
  void *data;
  size_t length;
};
// Sends one datagram made of the pieces, in order, to the connected peer;
// the value is the number of bytes sent. With Wait::kDontWait a full
// receiver gives kErrorWouldBlock.
IoResult send_datagram_pieces(int fd, const IoPiece *pieces, uint32_t count, Wait wait);
// Receives one datagram into the pieces, in order; the value is its real
// length (more than the pieces hold: cut short, the rest is gone).
// `sender_user` (may be null) gets the user the sender ran as, on a local
// socket that passes credentials (set_pass_credentials), else kUnknownUser.
IoResult receive_datagram_pieces(int fd, const IoPiece *pieces, uint32_t count, Wait wait,
                                 uint32_t *sender_user);

// Stops a thread that blocks in a receive call on `fd`: that receive, and
// every later one, returns at once with 0 bytes. Datagrams already queued are
// still read first. The descriptor stays open.
IoResult stop_receiving(int fd);

// ---- local sockets: room and users ------------------------------------------------

// Raises a socket's send buffer to `bytes` where the system allows (it
// caps the value); the value is the send buffer the socket has then.
IoResult raise_send_buffer(int fd, uint64_t bytes);
// True when a local socket of `kind` (kLocalDatagram, kLocalSeqpacket) whose
// send buffer is raised to `send_buffer` bytes takes a datagram of `length`
// bytes whole: the system refuses a datagram its sender's buffer cannot
// hold, whatever the receiver has room for. Tried on a pair of sockets.
bool local_datagram_fits(SocketKind kind, uint32_t length, uint64_t send_buffer);

// A user id that names nobody.
inline constexpr uint32_t kUnknownUser = 0xFFFFFFFFu;
// The user the peer of a connected local socket ran as when the connection
// was made (for the connecting side: the listener's).
IoResult peer_user(int fd, uint32_t *user);
// Asks the system to tell the sender's user with every datagram a local
// socket receives (receive_datagram_pieces).
IoResult set_pass_credentials(int fd, bool on);
// The users whose local sockets the library takes traffic from: the one
// this process runs as (its effective user) and root. Local socket names
// carry no permissions, so anyone on the host could reach them.
bool trusted_user(uint32_t user);

// ---- streams ------------------------------------------------------------------

// Connects; on a non-blocking socket an error of kErrorInProgress means the
// connect is under way (wait for the socket to be writable, then read
// pending_error()).
IoResult connect_ipv4(int fd, const Ipv4Address &address);
IoResult listen_on(int fd, int backlog);
// Accepts one connection into `connection` (close-on-exec, blocking as
// asked); `peer` (may be null) gets its address.
IoResult accept_connection(int fd, Descriptor *connection, Ipv4Address *peer,
                           Blocking blocking = Blocking::kNonBlocking);
// Reads at most `capacity` bytes; value 0 means the peer closed its end.
IoResult stream_read(int fd, void *buffer, size_t capacity, Wait wait);
// Writes at most `length` bytes; the value is the number written.
IoResult stream_write(int fd, const void *data, size_t length, Wait wait);
IoResult shutdown_stream(int fd, bool reading, bool writing);

// ---- waking and waiting ---------------------------------------------------------

// A descriptor another thread signals to wake a thread that waits on it
// beside its other descriptors (wait_ready).
class WakeDescriptor {
 public:
  IoResult open();
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Makes the descriptor readable until drained.
  IoResult signal();
  // Reads the pending signals; the descriptor is no longer readable.
  void drain();

 private:
  Descriptor fd_;
};

// Signals a wake descriptor by its number (its owner keeps it open for as
// long as anybody may signal it).
IoResult signal_wake_descriptor(int fd);

struct Watch {
  int fd = -1;
  bool want_read = true;
  bool want_write = false;
  // Set by wait_ready.
  bool readable = false;
  bool writable = false;
  bool hung_up = false;  // the peer closed, or an error is pending
  bool invalid = false;  // not an open descriptor
};
// Waits until at least one watched descriptor is ready or the deadline
// passes; the value is the number of ready descriptors (0 at the deadline).
IoResult wait_ready(Watch *watches, uint32_t count, const Deadline &deadline);

// A descriptor and its events in the layout of the system's poll entry,
// with the system's event bits; any number of them is waited on at once.
struct PollEntry {
  int32_t fd;
  int16_t events;
  int16_t returned;
};
inline constexpr int16_t kPollRead = 0x001;
inline constexpr int16_t kPollWrite = 0x004;
inline constexpr int16_t kPollError = 0x008;
inline constexpr int16_t kPollHangUp = 0x010;
inline constexpr int16_t kPollInvalid = 0x020;
// Waits until an entry is ready or the deadline passes; the value is the
// number of entries with returned events (0 at the deadline).
IoResult poll_entries(PollEntry *entries, uint32_t count, const Deadline &deadline);
// A set of descriptors waited on together, each of which can be left out of
// the wait for a while and taken in again without the waiting thread's
// help; taking in one that is ready already wakes the wait at once.
class ReadySet {
 public:
  IoResult open();
  bool valid() const { return fd_.valid(); }
  // Watches `fd` for reading; `tag` comes back from wait for it.
  IoResult watch(int fd, uint32_t tag);
  // Takes a watched descriptor out of the wait (false) or back in (true).
  IoResult set_watching(int fd, uint32_t tag, bool watching);
  // Waits until a watched descriptor is ready or the deadline passes; the
  // value is the number of tags put in `tags` (0 at the deadline).
  IoResult wait(uint32_t *tags, uint32_t capacity, const Deadline &deadline);

 private:
  Descriptor fd_;
};

// The milliseconds left before a deadline, rounded up: -1 without limit.
int32_t milliseconds_until(const Deadline &deadline);

// The system's numbers for socket creation and receive flags, for callers
// that hand them to code of their own (the TCP binding's socket hooks).
inline constexpr int32_t kFamilyIpv4 = 2;
inline constexpr int32_t kTypeStream = 1;
inline constexpr int32_t kTypeDatagram = 2;
inline constexpr int32_t kProtocolTcp = 6;
inline constexpr int32_t kProtocolUdp = 17;
inline constexpr int32_t kReceivePeek = 0x02;
inline constexpr int32_t kReceiveRealLength = 0x20;
inline constexpr int32_t kReceiveDontWait = 0x40;

// ---- this host's interfaces -------------------------------------------------------

// The system's interface list (getifaddrs and freeifaddrs), or a
// replacement of tests.
struct InterfaceLookup {
  int (*get)(ifaddrs **list);
  void (*release)(ifaddrs *list);
};
InterfaceLookup system_interface_lookup();
// Calls `visit` with each IPv4 interface address (network byte order) in
// the list's order; false when the lookup fails.
bool for_each_interface_ipv4(InterfaceLookup lookup, void (*visit)(uint32_t address, void *context),
                             void *context);

// ---- clocks and pauses ------------------------------------------------------------

// CLOCK_REALTIME.
bool realtime_now(int64_t *seconds, int32_t *nanoseconds);
// CLOCK_MONOTONIC, and its resolution.
bool monotonic_now(int64_t *seconds, int32_t *nanoseconds);
bool monotonic_resolution(int64_t *seconds, int32_t *nanoseconds);
// The local calendar time now, and its milliseconds.
bool local_time_now(std::tm *local, int32_t *milliseconds);
// Sleeps for at least `span`.
void sleep_for(std::chrono::nanoseconds span);
// Gives the processor to another ready thread.
void yield_thread();
// One pause of a wait for something that other threads finish without any
// lock the caller holds: yields for the first rounds, then sleeps 50 us.
void back_off(unsigned round);

}  // namespace qor_internal::io
