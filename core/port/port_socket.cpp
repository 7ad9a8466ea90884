// Sockets. There is no socket library to start on Linux.
//
// Thin IPv4 UDP wrappers that keep no state: the caller owns each socket.
// Success or failure is decided by each call's own result; errno is only
// meaningful after a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "core/port/port_internal.hpp"

static_assert(sizeof(port_Socket_Address) == sizeof(sockaddr_in));
static_assert(offsetof(port_Socket_Address, port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(port_Socket_Address, address) == offsetof(sockaddr_in, sin_addr));

namespace {

// The descriptor in a socket handle; -1 (errno EBADF) for one that cannot be.
int descriptor_of(port_Socket_Type socket_handle) {
  if (socket_handle > static_cast<port_Socket_Type>(INT_MAX)) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(socket_handle);
}

// Milliseconds left before `deadline`, rounded up, as a poll() timeout.
int poll_timeout(const qor_internal::Deadline &deadline) {
  if (deadline.infinite()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        deadline.at() - qor_internal::MonotonicClock::now())
                        .count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

extern "C" {

QOR_API port_Status port_Socket_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Socket_Destroy(void) { return port_Status_SUCCESS; }

QOR_API port_Status port_Socket_Create(port_Socket_Type *new_socket) {
  if (new_socket == nullptr) return port_Status_ERROR;
  *new_socket = port_Socket_INVALID;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return port_Status_ERROR;
  *new_socket = static_cast<port_Socket_Type>(fd);
  return port_Status_SUCCESS;
}

QOR_API port_Socket_Address *port_Socket_Allocate_Address(void) {
  void *block = port_Malloc(sizeof(port_Socket_Address));
  if (block != nullptr) std::memset(block, 0, sizeof(port_Socket_Address));
  return static_cast<port_Socket_Address *>(block);
}

QOR_API void port_Socket_Free_Address(port_Socket_Address *address) { port_Free(address); }

QOR_API port_Status port_Socket_Set_Address(port_Socket_Address *address, uint16_t port,
                                            const char *dotted_address) {
  in_addr parsed{};
  if (address == nullptr || dotted_address == nullptr ||
      inet_pton(AF_INET, dotted_address, &parsed) != 1) {
    errno = EINVAL;
    return port_Status_ERROR;
  }
  std::memset(address, 0, sizeof *address);
  address->family = AF_INET;
  address->port = htons(port);
  address->address = parsed.s_addr;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Socket_Set_Receive_Timeout(port_Socket_Type socket_handle,
                                                    uint32_t timeout_ms) {
  const int fd = descriptor_of(socket_handle);
  if (fd < 0) return port_Status_ERROR;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0
             ? port_Status_SUCCESS
             : port_Status_ERROR;
}

QOR_API port_Status port_Socket_Bind(port_Socket_Type socket_handle,
                                     const port_Socket_Address *address) {
  const int fd = descriptor_of(socket_handle);
  if (fd < 0 || address == nullptr) return port_Status_ERROR;
  return bind(fd, reinterpret_cast<const sockaddr *>(address), sizeof *address) == 0
             ? port_Status_SUCCESS
             : port_Status_ERROR;
}

QOR_API port_Status port_Socket_Send(port_Socket_Type socket_handle, const void *data,
                                     uint32_t length, const port_Socket_Address *address,
                                     int32_t *sent) {
  if (sent != nullptr) *sent = -1;
  const int fd = descriptor_of(socket_handle);
  if (fd < 0 || address == nullptr || (data == nullptr && length > 0)) return port_Status_ERROR;
  const ssize_t count = sendto(fd, data, length, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(address), sizeof *address);
  if (sent != nullptr) *sent = static_cast<int32_t>(count);
  return count < 0 ? port_Status_ERROR : port_Status_SUCCESS;
}

QOR_API port_Status port_Socket_Receive(port_Socket_Type socket_handle, void *buffer,
                                        uint32_t size, port_Socket_Address *from,
                                        uint32_t timeout_ms, int32_t *received) {
  if (received != nullptr) *received = -1;
  const int fd = descriptor_of(socket_handle);
  if (fd < 0 || (buffer == nullptr && size > 0)) return port_Status_ERROR;
  const qor_internal::Deadline deadline(timeout_ms);
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return port_Status_ERROR;
    }
    if (ready == 0) {
      if (poll_timeout(deadline) != 0) continue;  // woke before the deadline
      return port_Status_TIMEOUT;
    }
    if ((watched.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return port_Status_ERROR;
    }
    socklen_t from_length = sizeof(port_Socket_Address);
    // MSG_TRUNC makes the result the datagram's real length, so a datagram
    // longer than the buffer is seen (the rest of it is gone).
    const ssize_t length = recvfrom(fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(from),
                                    from != nullptr ? &from_length : nullptr);
    if (length < 0) {
      // A datagram dropped after poll() saw it (a bad checksum) leaves
      // nothing to read: wait for what is left of the timeout.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (poll_timeout(deadline) != 0) continue;
        return port_Status_TIMEOUT;
      }
      return port_Status_ERROR;
    }
    if (static_cast<size_t>(length) > size) {
      errno = EMSGSIZE;
      return port_Status_ERROR;
    }
    if (received != nullptr) *received = static_cast<int32_t>(length);
    return port_Status_SUCCESS;
  }
}

QOR_API port_Status port_Socket_Close(port_Socket_Type socket_handle) {
  const int fd = descriptor_of(socket_handle);
  if (fd < 0) return port_Status_ERROR;
  return close(fd) == 0 ? port_Status_SUCCESS : port_Status_ERROR;
}

}  // extern "C"
