// Named-pipe message queues over Unix-domain SOCK_SEQPACKET sockets in the
// abstract namespace ("qor.pipe.NAME"), which keep message boundaries.
//
// A queue's writer thread owns its transmit pipe: it listens, accepts one
// peer and writes the queued messages, highest priority first and equal
// priorities in the order they were sent. It sleeps on a condition while the
// queue is empty, never holds the queue's lock across a write, and waits in
// poll() beside the queue's own eventfd, which its close signals to wake it
// from the accept or from a write that the peer's full pipe holds up. The
// receive side connects lazily to the peer's pipe and never waits.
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
#include "core/port/port_internal.hpp"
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

// What a transmit queue buffer holds: a heap copy of one message, one byte
// longer than the message and zero-filled, so the copy is NUL-terminated.
struct TransmitSlot {
  uint32_t length;
  uint8_t *copy;
};

enum class WriterState { kNone, kStarting, kRunning, kEnded };

struct PipeAddress {
  sockaddr_un socket_address{};
  socklen_t length = 0;
};

}  // namespace

struct port_MQ_Block {
  // The writer's.
  int transmit_fd = -1;       // the accepted peer
  int connect_result = -1;
  // The receive thread's.
  int receive_fd = -1;
  bool receive_connected = false;
  uint8_t *rest = nullptr;    // a message longer than the reader's buffer
  uint32_t rest_length = 0;
  uint32_t rest_offset = 0;

  PipeAddress transmit_pipe;
  PipeAddress receive_pipe;
  uint32_t maximum_message_size = 0;
  uint32_t maximum_message_count = 0;  // kept; the transmit queue has 8 slots
  uint32_t pipe_timeout_ms = 0;

  // Guards the transmit queue and the writer state; `changed` wakes the
  // writer for a message or the stop, and the starter for the writer's report.
  std::mutex access;
  std::condition_variable changed;
  qor_internal::buffer_pool transmit_queue{};
  WriterState writer_state = WriterState::kNone;
  port_Thread_Handle writer = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> ready{false};  // the transmit queue exists and is written
  int wake_fd = -1;                // signalled once, by the close
};

namespace {

using qor_internal::buffer_pool_Compare_Priority;
using qor_internal::HandleCall;
using qor_internal::OpenHandles;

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

// Message copies still queued go with the queue's buffers.
void destroy_transmit_queue(port_MQ_Block *queue) {
  while (void *buffer = buffer_pool_Release_First(&queue->transmit_queue)) {
    TransmitSlot slot;
    std::memcpy(&slot, buffer, sizeof slot);
    port_Free(slot.copy);
  }
  buffer_pool_Destroy(&queue->transmit_queue);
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

// Waits in poll() on `fd` for `events`, beside the queue's eventfd. 0 when fd
// is ready, kWoken when the close signalled, -1 on a failure.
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

// The one peer of the transmit pipe, kWoken, or -1.
int accept_peer(const port_MQ_Block *queue, int listener) {
  for (;;) {
    const int waited = wait_ready(queue, listener, POLLIN);
    if (waited != 0) return waited;
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer >= 0) return peer;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return -1;
  }
}

// Lets a full pipe hold as many maximum-size messages as the transmit
// queue's buffers would (the kernel caps the value).
void raise_send_buffer(int fd, uint32_t maximum_message_size) {
  const uint64_t wanted = std::min<uint64_t>(uint64_t{maximum_message_size} * 8, INT_MAX / 2);
  int current = 0;
  socklen_t size = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &size) == 0 &&
      static_cast<uint64_t>(current) < wanted) {
    const int value = static_cast<int>(wanted);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
  }
}

// One message as one pipe message. False when the close woke the writer; a
// message the pipe refuses (the peer has gone, or it is too long) is dropped.
// An empty message is not written: the reader could not tell it from the
// peer's end, and it would read as "no message" anyway.
bool write_message(const port_MQ_Block *queue, int fd, const TransmitSlot &slot) {
  if (slot.length == 0) return true;
  for (;;) {
    if (send(fd, slot.copy, slot.length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    const int waited = wait_ready(queue, fd, POLLOUT);
    if (waited == kWoken) return false;
    if (waited != 0) return true;
  }
}

void write_until_stopped(port_MQ_Block *queue, int fd) {
  for (;;) {
    TransmitSlot slot;
    {
      std::unique_lock guard(queue->access);
      queue->changed.wait(guard, [&] {
        return !queue->running.load() || buffer_pool_Count(&queue->transmit_queue) > 0;
      });
      if (!queue->running.load()) return;
      std::memcpy(&slot, buffer_pool_Release_First(&queue->transmit_queue), sizeof slot);
    }
    const bool go_on = write_message(queue, fd, slot);
    port_Free(slot.copy);
    if (!go_on) return;
  }
}

// "mqTxProcessor": makes the transmit queue and pipe, reports to the starter,
// accepts the peer and writes until stopped.
unsigned run_writer(void *argument) {
  auto *queue = static_cast<port_MQ_Block *>(argument);
  const bool made = qor_internal::buffer_pool_Create(&queue->transmit_queue, sizeof(TransmitSlot),
                                                    kTransmitSlots,
                                                    buffer_pool_Compare_Priority) == 0;
  int listener = made ? make_listener(queue) : -1;
  {
    std::lock_guard guard(queue->access);
    if (listener < 0) {
      destroy_transmit_queue(queue);
      queue->writer_state = WriterState::kEnded;
    } else {
      queue->ready.store(true);
      queue->writer_state = WriterState::kRunning;
    }
  }
  queue->changed.notify_all();
  if (listener < 0) return static_cast<unsigned>(-1);

  const int peer = accept_peer(queue, listener);
  close_descriptor(listener);  // the pipe serves one peer
  queue->connect_result = peer >= 0 ? 0 : -1;
  unsigned result = peer == -1 ? static_cast<unsigned>(-1) : 0;
  if (peer >= 0) {
    queue->transmit_fd = peer;
    raise_send_buffer(peer, queue->maximum_message_size);
    write_until_stopped(queue, peer);
  }

  {
    std::lock_guard guard(queue->access);
    queue->ready.store(false);  // from now on sends are refused
    destroy_transmit_queue(queue);
    queue->writer_state = WriterState::kEnded;
  }
  queue->changed.notify_all();
  close_descriptor(queue->transmit_fd);
  return result;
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
  {
    std::lock_guard guard(queue->access);
    if (queue->writer_state != WriterState::kNone) return port_Status_ERROR;  // started once
    queue->writer_state = WriterState::kStarting;
    queue->maximum_message_size = maximum_message_size;
    queue->maximum_message_count = maximum_message_count;
    queue->pipe_timeout_ms = pipe_timeout_ms;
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
  if (!queue->ready.load() || length >= queue->maximum_message_size ||
      (message == nullptr && length > 0))
    return port_Status_ERROR;
  // length < maximum_message_size <= UINT32_MAX, so length + 1 fits.
  auto *copy = static_cast<uint8_t *>(port_Malloc(size_t{length} + 1));
  if (copy == nullptr) return port_Status_ERROR;
  if (length > 0) std::memcpy(copy, message, length);
  copy[length] = 0;
  {
    std::lock_guard guard(queue->access);
    void *buffer = queue->ready.load()
                       ? qor_internal::buffer_pool_Take(&queue->transmit_queue, priority)
                       : nullptr;
    if (buffer == nullptr) {  // all slots taken (the message is dropped), or the writer ended
      port_Free(copy);
      errno = ENOBUFS;
      return port_Status_ERROR;
    }
    const TransmitSlot slot{length, copy};
    std::memcpy(buffer, &slot, sizeof slot);
  }
  queue->changed.notify_all();
  return port_Status_SUCCESS;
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
