// Named-pipe message queues over Unix-domain SOCK_SEQPACKET sockets in the
// abstract namespace ("qor.pipe.NAME"), which keep message boundaries.
//
// Ownership: a queue's writer thread owns its pipe: the listener, kept for
// the queue's whole life so that the next peer is accepted when one hangs
// up, and the accepted peer connection, which only the writer opens and
// closes. The connection is written under the queue's lock (`access`): by
// the writer, and by a sender that finds the transmit queue empty, which
// writes its message itself without waiting (a full pipe or a hung-up peer
// makes it queue the message instead). The transmit queue's 8 slots hold
// the messages themselves, so nothing is allocated per message. The writer
// never waits under the lock: it sleeps on a condition while there is
// nothing to write, and waits in poll() beside the queue's eventfd, which
// the close signals, for a peer or for room in a full pipe. A message whose
// write meets the peer's hang-up stays first in the queue and goes to the
// next peer. The receive side belongs to the one thread that receives: it
// connects lazily to the peer's pipe; port_MQ_Receive never waits, and
// mq_wait_receive waits beside the caller's wake descriptor. Peers that run
// as another user than this process or root are refused at both ends.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/containers/buffers/buffer_pool.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "core/port/port_mq_internal.hpp"
#include "core/port/port_open_handles.hpp"

namespace {

constexpr uint32_t kTransmitSlots = 8;
constexpr uint32_t kCloseWaitMs = 1000;
constexpr uint32_t kWriterStackSize = 8192;
#if QOR_OLDER_EDITION
constexpr int32_t kWriterPriority = 39;
#else
constexpr int32_t kWriterPriority = 2;
#endif
constexpr char kPipePrefix[] = "qor.pipe.";
// How long the writer pauses before it accepts again after the system
// failed it (no descriptor or memory left).
constexpr int kAcceptRetryMs = 100;
// A transmit slot: the message length, then the message.
constexpr uint32_t kSlotHeader = sizeof(uint32_t);

enum class WriterState { kNone, kStarting, kRunning, kEnded };

struct PipeAddress {
  sockaddr_un socket_address{};
  socklen_t length = 0;
};

}  // namespace

struct port_MQ_Block {
  // Guarded by `access`: the transmit queue, the writer state and the peer
  // connection. `changed` wakes the writer for a message, a lost peer or the
  // stop, and the starter for the writer's report.
  std::mutex access;
  std::condition_variable changed;
  qor_internal::buffer_pool transmit_queue{};
  WriterState writer_state = WriterState::kNone;
  int transmit_fd = -1;     // the accepted peer
  bool peer_lost = false;   // a sender's write met the peer's hang-up
  int connect_result = -1;

  port_Thread_Handle writer = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> ready{false};  // the transmit queue exists and is written
  int wake_fd = -1;                // signalled once, by the close

  // The receive thread's.
  int receive_fd = -1;
  bool receive_connected = false;
  uint8_t *rest = nullptr;  // a message longer than the reader's buffer
  uint32_t rest_length = 0;
  uint32_t rest_offset = 0;

  PipeAddress transmit_pipe;
  PipeAddress receive_pipe;
  uint32_t maximum_message_size = 0;
  uint32_t maximum_message_count = 0;  // kept; the transmit queue has 8 slots
  uint32_t pipe_timeout_ms = 0;
  uint64_t send_buffer = 0;  // asked for on every peer connection
  std::atomic<uint64_t> refused_peers{0};
  std::atomic<uint64_t> accepted_peers{0};
};

namespace {

using qor_internal::buffer_pool_Compare_Priority;
using qor_internal::HandleCall;
using qor_internal::OpenHandles;
namespace io = qor_internal::io;

OpenHandles &open_queues() {
  static OpenHandles *handles = new OpenHandles;  // outlives every queue
  return *handles;
}

bool make_pipe_address(const char *name, PipeAddress &address) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  if (length == 0 || length > port_MQ_NAME_MAX) return false;
  address.socket_address.sun_family = AF_UNIX;
  char *path = address.socket_address.sun_path;
  static_assert(1 + sizeof(kPipePrefix) - 1 + port_MQ_NAME_MAX <= sizeof(sockaddr_un::sun_path));
  path[0] = '\0';  // the abstract namespace
  std::memcpy(path + 1, kPipePrefix, sizeof(kPipePrefix) - 1);
  std::memcpy(path + sizeof(kPipePrefix), name, length);
  address.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof(kPipePrefix) + length);
  return true;
}

port_Status wait_for_thread(port_Thread_Handle thread, uint32_t timeout_ms) {
#if QOR_OLDER_EDITION
  (void)timeout_ms;
  return port_Thread_Wait(thread);
#else
  return port_Thread_Wait(thread, timeout_ms);
#endif
}

void close_descriptor(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The send buffer a peer connection asks for: room for as many
// maximum-size messages as the transmit queue holds (the system caps it).
uint64_t wanted_send_buffer(uint32_t maximum_message_size) {
  return uint64_t{maximum_message_size} * kTransmitSlots;
}

uint32_t slot_length(const void *slot) {
  uint32_t length = 0;
  std::memcpy(&length, slot, sizeof length);
  return length;
}
const uint8_t *slot_message(const void *slot) {
  return static_cast<const uint8_t *>(slot) + kSlotHeader;
}
// The slot the writer sends next; it stays queued until it is written.
void *first_slot(const qor_internal::buffer_pool &pool) {
  return pool.used_list != nullptr ? pool.used_list->buffer : nullptr;
}

int make_listener(port_MQ_Block *queue) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const PipeAddress &pipe = queue->transmit_pipe;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&pipe.socket_address), pipe.length) != 0 ||
      listen(fd, 1) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

constexpr int kWoken = -2;

// Waits in poll() on `fd` for `events`, beside the queue's eventfd. 0 when
// fd is ready, kWoken when the close signalled, -1 on a failure or a
// hang-up.
int wait_ready(const port_MQ_Block *queue, int fd, short events) {
  for (;;) {
    pollfd watched[2] = {{fd, events, 0}, {queue->wake_fd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (watched[1].revents != 0) return kWoken;
    if ((watched[0].revents & events) != 0) return 0;
    if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
  }
}

// True when the close signals within `timeout_ms`.
bool woken_within(const port_MQ_Block *queue, int timeout_ms) {
  pollfd watched{queue->wake_fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&watched, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// The next peer of the transmit pipe that runs as a trusted user, or
// kWoken. A failure of the system is waited out and the accept tried again:
// the pipe keeps serving.
int accept_peer(port_MQ_Block *queue, int listener) {
  for (;;) {
    const int waited = wait_ready(queue, listener, POLLIN);
    if (waited == kWoken) return kWoken;
    if (waited != 0) {
      if (woken_within(queue, kAcceptRetryMs)) return kWoken;
      continue;
    }
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      if (woken_within(queue, kAcceptRetryMs)) return kWoken;
      continue;
    }
    uint32_t user = io::kUnknownUser;
    if (!io::peer_user(peer, &user).ok() || !io::trusted_user(user)) {
      close(peer);
      queue->refused_peers.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    return peer;
  }
}

enum class Sent { kDone, kFull, kPeerGone };

// One message as one pipe message, without waiting. A message the pipe
// refuses for itself (no memory) is dropped, as a failed write. An empty
// message is not written: the reader could not tell it from the peer's end,
// and it would read as "no message" anyway.
Sent send_now(int fd, const void *message, uint32_t length) {
  if (length == 0) return Sent::kDone;
  for (;;) {
    if (send(fd, message, length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return Sent::kDone;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::kFull;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Sent::kPeerGone;
    return Sent::kDone;
  }
}

void drop_peer_locked(port_MQ_Block *queue) {
  close_descriptor(queue->transmit_fd);
  queue->peer_lost = false;
}

// Accepts peers and writes the transmit queue to the current one until the
// queue is closed.
void serve_peers(port_MQ_Block *queue, int listener) {
  for (;;) {
    std::unique_lock guard(queue->access);
    if (queue->transmit_fd < 0) {
      guard.unlock();
      const int peer = accept_peer(queue, listener);
      if (peer == kWoken) return;
      io::raise_send_buffer(peer, queue->send_buffer);
      guard.lock();
      queue->transmit_fd = peer;
      queue->peer_lost = false;
      queue->connect_result = 0;
      queue->accepted_peers.fetch_add(1, std::memory_order_relaxed);
    }
    queue->changed.wait(guard, [&] {
      return !queue->running.load() || queue->peer_lost ||
             buffer_pool_Count(&queue->transmit_queue) > 0;
    });
    if (!queue->running.load()) return;
    if (queue->peer_lost) {
      drop_peer_locked(queue);
      continue;
    }
    const void *slot = first_slot(queue->transmit_queue);
    switch (send_now(queue->transmit_fd, slot_message(slot), slot_length(slot))) {
      case Sent::kDone:
        buffer_pool_Release_First(&queue->transmit_queue);
        break;
      case Sent::kPeerGone:  // the message stays first: the next peer gets it
        drop_peer_locked(queue);
        break;
      case Sent::kFull: {
        const int fd = queue->transmit_fd;  // only this thread closes it
        guard.unlock();
        if (wait_ready(queue, fd, POLLOUT) == kWoken) return;
        break;
      }
    }
  }
}

// "mqTxProcessor": makes the transmit queue and pipe, reports to the starter,
// then serves peers until the queue is closed.
unsigned run_writer(void *argument) {
  auto *queue = static_cast<port_MQ_Block *>(argument);
  const bool made =
      qor_internal::buffer_pool_Create(&queue->transmit_queue,
                                       kSlotHeader + queue->maximum_message_size, kTransmitSlots,
                                       buffer_pool_Compare_Priority) == 0;
  int listener = made ? make_listener(queue) : -1;
  {
    std::lock_guard guard(queue->access);
    if (listener < 0) {
      buffer_pool_Destroy(&queue->transmit_queue);
      queue->writer_state = WriterState::kEnded;
    } else {
      queue->ready.store(true);
      queue->writer_state = WriterState::kRunning;
    }
  }
  queue->changed.notify_all();
  if (listener < 0) return static_cast<unsigned>(-1);

  serve_peers(queue, listener);
  close_descriptor(listener);
  {
    std::lock_guard guard(queue->access);
    queue->ready.store(false);  // from now on sends are refused
    buffer_pool_Destroy(&queue->transmit_queue);
    close_descriptor(queue->transmit_fd);
    queue->writer_state = WriterState::kEnded;
  }
  queue->changed.notify_all();
  return 0;
}

void drop_receive_connection(port_MQ_Block *queue) {
  close_descriptor(queue->receive_fd);
  queue->receive_connected = false;
  port_Free(queue->rest);
  queue->rest = nullptr;
  queue->rest_length = queue->rest_offset = 0;
}

// 0 when connected, -5 while the peer's pipe does not exist or is busy
// accepting another client, -1 on another failure.
port_Status connect_receive(port_MQ_Block *queue) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return port_Status_ERROR;
  const PipeAddress &pipe = queue->receive_pipe;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&pipe.socket_address), pipe.length) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return error == ECONNREFUSED || error == ENOENT || error == EAGAIN
               ? port_Status_NOT_CONNECTED
               : port_Status_ERROR;
  }
  // A pipe made by another user is treated as no pipe at all.
  uint32_t user = io::kUnknownUser;
  if (!io::peer_user(fd, &user).ok() || !io::trusted_user(user)) {
    close(fd);
    queue->refused_peers.fetch_add(1, std::memory_order_relaxed);
    return port_Status_NOT_CONNECTED;
  }
  queue->receive_fd = fd;
  queue->receive_connected = true;
  return port_Status_SUCCESS;
}

void deliver_rest(port_MQ_Block *queue, void *buffer, uint32_t size, uint32_t *received) {
  const uint32_t part = std::min(size, queue->rest_length - queue->rest_offset);
  if (part > 0) std::memcpy(buffer, queue->rest + queue->rest_offset, part);
  queue->rest_offset += part;
  *received = part;
  if (queue->rest_offset == queue->rest_length) {
    port_Free(queue->rest);
    queue->rest = nullptr;
    queue->rest_length = queue->rest_offset = 0;
  }
}

bool peer_has_gone(int fd) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// A failed read: the connection is dropped so that the next receive looks for
// the peer's pipe again; -1.
port_Status receive_failed(port_MQ_Block *queue) {
  const int error = errno;
  drop_receive_connection(queue);
  errno = error;
  return port_Status_ERROR;
}

// Sends or queues one message (the queue is known to be open).
port_Status send_message(port_MQ_Block *queue, const void *message, uint32_t length,
                         uint32_t priority, bool *queue_full = nullptr) {
  if (!queue->ready.load() || length >= queue->maximum_message_size ||
      (message == nullptr && length > 0))
    return port_Status_ERROR;
  {
    std::lock_guard guard(queue->access);
    if (!queue->ready.load()) return port_Status_ERROR;  // the writer has ended
    // Nothing queued ahead and a peer there: written now, without waking
    // the writer.
    if (buffer_pool_Count(&queue->transmit_queue) == 0 && queue->transmit_fd >= 0 &&
        !queue->peer_lost) {
      const Sent sent = send_now(queue->transmit_fd, message, length);
      if (sent == Sent::kDone) return port_Status_SUCCESS;
      if (sent == Sent::kPeerGone) queue->peer_lost = true;  // queued for the next peer
    }
    void *slot = qor_internal::buffer_pool_Take(&queue->transmit_queue, priority);
    if (slot == nullptr) {  // all slots taken: the message is dropped
      errno = ENOBUFS;
      if (queue_full != nullptr) *queue_full = true;
      return port_Status_ERROR;
    }
    std::memcpy(slot, &length, sizeof length);
    if (length > 0) std::memcpy(static_cast<uint8_t *>(slot) + kSlotHeader, message, length);
  }
  queue->changed.notify_all();
  return port_Status_SUCCESS;
}

void discard_rest(port_MQ_Block *queue) {
  port_Free(queue->rest);
  queue->rest = nullptr;
  queue->rest_length = queue->rest_offset = 0;
}

void free_queue(port_MQ_Block *queue) {
  drop_receive_connection(queue);
  close_descriptor(queue->wake_fd);
  queue->~port_MQ_Block();
  port_Free(queue);
}

}  // namespace

extern "C" {

QOR_API port_MQ_Type port_MQ_Create(const char *transmit_name, const char *receive_name) {
  PipeAddress transmit_pipe, receive_pipe;
  if (!make_pipe_address(transmit_name, transmit_pipe) ||
      !make_pipe_address(receive_name, receive_pipe)) {
    errno = EINVAL;
    return nullptr;
  }
  void *block = port_Malloc(sizeof(port_MQ_Block));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(port_MQ_Block));
  auto *queue = new (block) port_MQ_Block;
  queue->transmit_pipe = transmit_pipe;
  queue->receive_pipe = receive_pipe;
  queue->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue->wake_fd < 0 || !open_queues().add(queue)) {
    free_queue(queue);
    return nullptr;
  }
  return queue;
}

QOR_API port_Status port_MQ_Start(port_MQ_Type queue, uint32_t maximum_message_size,
                                  uint32_t maximum_message_count, uint32_t pipe_timeout_ms) {
  HandleCall call(open_queues(), queue);
  if (!call) return port_Status_ERROR;
  // A message the pipe cannot carry would be dropped by every write: such a
  // size is refused here.
  if (maximum_message_size > 1 &&
      !io::local_datagram_fits(io::SocketKind::kLocalSeqpacket, maximum_message_size - 1,
                               wanted_send_buffer(maximum_message_size))) {
    errno = EMSGSIZE;
    return port_Status_ERROR;
  }
  {
    std::lock_guard guard(queue->access);
    if (queue->writer_state != WriterState::kNone) return port_Status_ERROR;  // started once
    queue->writer_state = WriterState::kStarting;
    queue->maximum_message_size = maximum_message_size;
    queue->maximum_message_count = maximum_message_count;
    queue->pipe_timeout_ms = pipe_timeout_ms;
    queue->send_buffer = wanted_send_buffer(maximum_message_size);
    queue->transmit_fd = -1;
    queue->connect_result = -1;
    queue->running.store(true);
    queue->ready.store(false);
  }
  port_Thread_Handle writer = 0;
  const port_Status created = port_Thread_Create("mqTxProcessor", kWriterStackSize,
                                                 kWriterPriority, 0, run_writer, queue, &writer);
  std::unique_lock guard(queue->access);
  if (created != port_Status_SUCCESS) {
    queue->writer_state = WriterState::kNone;
    queue->running.store(false);
    return created;
  }
  queue->writer = writer;
  // The writer reports once its queue and pipe exist, or that it could not
  // make them; sends are accepted from the moment this returns 0.
  queue->changed.wait(guard, [&] { return queue->writer_state != WriterState::kStarting; });
  if (queue->writer_state == WriterState::kRunning) return port_Status_SUCCESS;
  guard.unlock();
  wait_for_thread(writer, QOR_WAIT_FOREVER);  // it has ended, or is just returning
  qor_internal::release_thread_handle(writer);
  guard.lock();
  queue->writer = 0;
  queue->writer_state = WriterState::kNone;
  queue->running.store(false);
  return port_Status_ERROR;
}

QOR_API port_Status port_MQ_Send(port_MQ_Type queue, uint32_t /*reserved*/, const void *message,
                                 uint32_t length, uint32_t priority) {
  HandleCall call(open_queues(), queue);
  if (!call) return port_Status_ERROR;
  return send_message(queue, message, length, priority);
}

QOR_API port_Status port_MQ_Receive(port_MQ_Type queue, uint32_t /*reserved*/, void *buffer,
                                    uint32_t size, uint32_t /*reserved_2*/, uint32_t *received) {
  HandleCall call(open_queues(), queue);
  if (!call || received == nullptr) return port_Status_ERROR;
  *received = 0;
  if (buffer == nullptr && size > 0) return port_Status_ERROR;
  if (!queue->receive_connected) {
    const port_Status connected = connect_receive(queue);
    if (connected == port_Status_NOT_CONNECTED) return port_Status_SUCCESS;  // no peer yet
    if (connected != port_Status_SUCCESS) return connected;
  }
  if (queue->rest != nullptr) {
    deliver_rest(queue, buffer, size, received);
    return port_Status_SUCCESS;
  }

  const int fd = queue->receive_fd;
  const ssize_t length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return port_Status_SUCCESS;
    return receive_failed(queue);
  }
  if (length == 0) {
    if (peer_has_gone(fd)) {
      errno = EPIPE;
      return receive_failed(queue);
    }
    recv(fd, nullptr, 0, MSG_DONTWAIT);  // an empty message: nothing to deliver
    return port_Status_SUCCESS;
  }

  if (static_cast<size_t>(length) <= size) {
    const ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
    if (got < 0) return receive_failed(queue);
    *received = static_cast<uint32_t>(got);
    return port_Status_SUCCESS;
  }
  // Longer than the buffer: the whole message is taken from the pipe and
  // handed out in parts, the first now and the rest at the next receives.
  auto *whole = static_cast<uint8_t *>(port_Malloc(static_cast<size_t>(length)));
  if (whole == nullptr) {
    recv(fd, nullptr, 0, MSG_DONTWAIT);  // cannot be held: dropped and reported
    errno = ENOMEM;
    return port_Status_ERROR;
  }
  const ssize_t got = recv(fd, whole, static_cast<size_t>(length), MSG_DONTWAIT);
  if (got != length) {
    port_Free(whole);
    if (got < 0) return receive_failed(queue);
    errno = EIO;
    return port_Status_ERROR;
  }
  queue->rest = whole;
  queue->rest_length = static_cast<uint32_t>(length);
  queue->rest_offset = 0;
  deliver_rest(queue, buffer, size, received);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_MQ_Close(port_MQ_Type queue) {
  const bool closed = open_queues().close(queue, [queue] {
    {
      std::lock_guard guard(queue->access);
      queue->running.store(false);
    }
    queue->changed.notify_all();
    const uint64_t one = 1;
    ssize_t written = write(queue->wake_fd, &one, sizeof one);
    (void)written;  // only fails when the counter is already non-zero
  });
  if (!closed) return port_Status_ERROR;
  port_Status result = port_Status_SUCCESS;
  if (queue->writer != 0) {
    result = wait_for_thread(queue->writer, kCloseWaitMs);
    qor_internal::release_thread_handle(queue->writer);
    queue->writer = 0;
    // A writer that outlived the wait keeps the queue: it leaks, it is not
    // freed under the thread.
    if (result != port_Status_SUCCESS) return result;
  }
  free_queue(queue);
  return result;
}

}  // extern "C"

namespace qor_internal {

port_Status mq_send(port_MQ_Type queue, const void *message, uint32_t length, uint32_t priority,
                    bool *queue_full) {
  if (queue_full != nullptr) *queue_full = false;
  if (queue == nullptr) return port_Status_ERROR;
  return send_message(queue, message, length, priority, queue_full);
}

PipeWait mq_wait_receive(port_MQ_Type queue, int wake_fd, uint32_t retry_ms) {
  const int retry = static_cast<int>(std::min<uint32_t>(retry_ms, INT_MAX));
  auto pause = [&](PipeEvent event, int error) -> PipeWait {
    pollfd watched{wake_fd, POLLIN, 0};
    for (;;) {
      const int ready = poll(&watched, 1, retry);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) return {PipeEvent::kWoken, 0};
      return {event, error};
    }
  };
  if (!queue->receive_connected) {
    const port_Status connected = connect_receive(queue);
    if (connected == port_Status_NOT_CONNECTED) return pause(PipeEvent::kNoPeer, 0);
    if (connected != port_Status_SUCCESS) return pause(PipeEvent::kFailed, errno);
  }
  for (;;) {
    pollfd watched[2] = {{queue->receive_fd, POLLIN | POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return pause(PipeEvent::kFailed, errno);
    }
    if (watched[1].revents != 0) return {PipeEvent::kWoken, 0};
    // A peer that hung up after its last messages leaves them readable
    // first; the read that finds the end reports it.
    if ((watched[0].revents & POLLIN) != 0) return {PipeEvent::kMessage, 0};
    if (watched[0].revents != 0) {
      drop_receive_connection(queue);
      return {PipeEvent::kPeerGone, 0};
    }
  }
}

io::IoResult mq_read(port_MQ_Type queue, void *buffer, uint32_t capacity) {
  if (!queue->receive_connected) return io::IoResult::success(0);
  discard_rest(queue);  // a part left by port_MQ_Receive is not a message
  const int fd = queue->receive_fd;
  for (;;) {
    const ssize_t got = recv(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
    if (got > 0) return io::IoResult::success(got);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return io::IoResult::success(0);
      const int error = errno;
      drop_receive_connection(queue);
      return io::IoResult::failure(error == ECONNRESET ? EPIPE : error);
    }
    if (peer_has_gone(fd)) {
      drop_receive_connection(queue);
      return io::IoResult::failure(EPIPE);
    }
    return io::IoResult::success(0);  // an empty message: nothing to deliver
  }
}

uint64_t mq_refused_peers(port_MQ_Type queue) {
  return queue != nullptr ? queue->refused_peers.load(std::memory_order_relaxed) : 0;
}

uint64_t mq_accepted_peers(port_MQ_Type queue) {
  return queue != nullptr ? queue->accepted_peers.load(std::memory_order_relaxed) : 0;
}

}  // namespace qor_internal
