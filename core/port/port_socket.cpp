// Sockets. There is no socket library to start on Linux.
//
// Thin IPv4 UDP wrappers over the I/O kit that keep no state: the caller
// owns each socket. Success or failure is decided by each call's own
// result; errno is only meaningful after a failure.
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/port/io_kit.hpp"

namespace {

namespace io = qor_internal::io;

// The descriptor in a socket handle; -1 (errno EBADF) for one that cannot be.
int descriptor_of(port_Socket_Type socket_handle) {
  if (socket_handle > static_cast<port_Socket_Type>(INT_MAX)) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(socket_handle);
}

// The port result of a kit call; errno keeps the call's error.
port_Status port_result(const io::IoResult &result) {
  if (result.ok()) return port_Status_SUCCESS;
  errno = result.error;
  return port_Status_ERROR;
}

}  // namespace

extern "C" {

QOR_API port_Status port_Socket_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Socket_Destroy(void) { return port_Status_SUCCESS; }

QOR_API port_Status port_Socket_Create(port_Socket_Type *new_socket) {
  if (new_socket == nullptr) return port_Status_ERROR;
  *new_socket = port_Socket_INVALID;
  io::Descriptor made;
  const io::IoResult opened = io::open_socket(io::SocketKind::kUdp, &made);
  if (!opened.ok()) return port_result(opened);
  *new_socket = static_cast<port_Socket_Type>(made.release());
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
  if (!io::make_ipv4_address(address, port, dotted_address)) {
    errno = EINVAL;
    return port_Status_ERROR;
  }
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Socket_Set_Receive_Timeout(port_Socket_Type socket_handle,
                                                    uint32_t timeout_ms) {
  const int fd = descriptor_of(socket_handle);
  if (fd < 0) return port_Status_ERROR;
  return port_result(io::set_receive_timeout(fd, timeout_ms));
}

QOR_API port_Status port_Socket_Bind(port_Socket_Type socket_handle,
                                     const port_Socket_Address *address) {
  const int fd = descriptor_of(socket_handle);
  if (fd < 0 || address == nullptr) return port_Status_ERROR;
  return port_result(io::bind_ipv4(fd, *address));
}

QOR_API port_Status port_Socket_Send(port_Socket_Type socket_handle, const void *data,
                                     uint32_t length, const port_Socket_Address *address,
                                     int32_t *sent) {
  if (sent != nullptr) *sent = -1;
  const int fd = descriptor_of(socket_handle);
  if (fd < 0 || address == nullptr || (data == nullptr && length > 0)) return port_Status_ERROR;
  const io::IoResult result = io::send_datagram(fd, data, length, address);
  if (sent != nullptr) *sent = static_cast<int32_t>(result.value);
  return port_result(result);
}

QOR_API port_Status port_Socket_Receive(port_Socket_Type socket_handle, void *buffer,
                                        uint32_t size, port_Socket_Address *from,
                                        uint32_t timeout_ms, int32_t *received) {
  if (received != nullptr) *received = -1;
  const int fd = descriptor_of(socket_handle);
  if (fd < 0 || (buffer == nullptr && size > 0)) return port_Status_ERROR;
  const qor_internal::Deadline deadline(timeout_ms);
  for (;;) {
    io::Watch watched;
    watched.fd = fd;
    const io::IoResult ready = io::wait_ready(&watched, 1, deadline);
    if (!ready.ok()) return port_result(ready);
    if (ready.value == 0) return port_Status_TIMEOUT;
    if (watched.invalid) {
      errno = EBADF;
      return port_Status_ERROR;
    }
    const io::IoResult length = io::receive_datagram(fd, buffer, size, from, io::Wait::kDontWait);
    if (!length.ok()) {
      // A datagram dropped after the wait saw it (a bad checksum) leaves
      // nothing to read: wait for what is left of the timeout.
      if (length.error == io::kErrorWouldBlock) continue;
      return port_result(length);
    }
    // The datagram's real length: one longer than the buffer lost its rest.
    if (static_cast<uint64_t>(length.value) > size) {
      errno = io::kErrorTooBig;
      return port_Status_ERROR;
    }
    if (received != nullptr) *received = static_cast<int32_t>(length.value);
    return port_Status_SUCCESS;
  }
}

QOR_API port_Status port_Socket_Close(port_Socket_Type socket_handle) {
  const int fd = descriptor_of(socket_handle);
  if (fd < 0) return port_Status_ERROR;
  return port_result(io::close_descriptor(fd));
}

}  // extern "C"
