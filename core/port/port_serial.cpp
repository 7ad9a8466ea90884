// Serial ports over termios.
//
// A port is a tty opened without becoming the controlling terminal, marked
// exclusive (TIOCEXCL) and made raw. Its descriptor is non-blocking: a read or
// write waits in poll() beside the port's own eventfd, which the close
// signals, so a blocked reader or writer returns before the close frees the
// port, and is never left in a call on a descriptor closed under it.
#include "core/port/port_serial_internal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/port/port_internal.hpp"
#include "core/port/port_open_handles.hpp"

struct port_Serial_Block {
  int fd = -1;
  int wake_fd = -1;  // signalled once, by the close
};

namespace qor_internal {

bool serial_speed(uint32_t baud_rate, speed_t &speed) {
  struct Rate {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Rate &rate : kRates) {
    if (rate.baud == baud_rate) {
      speed = rate.speed;
      return true;
    }
  }
  return false;
}

bool make_serial_settings(termios &settings, uint32_t baud_rate, uint32_t byte_size,
                          uint32_t stop_bits, uint32_t parity) {
  speed_t speed{};
  if (!serial_speed(baud_rate, speed)) return false;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (byte_size < 5 || byte_size > 8) return false;
  if (stop_bits != 1 && stop_bits != 2) return false;
  // Parity index order: none, even, odd, space, mark. Mark and space are the
  // "stick" parities (CMSPAR); PARODD selects mark.
  static constexpr tcflag_t kParities[] = {0, PARENB, PARENB | PARODD, PARENB | CMSPAR,
                                           PARENB | CMSPAR | PARODD};
  if (parity > 4) return false;

  termios made = settings;
  cfmakeraw(&made);
  made.c_cflag &= ~(kSerialLineBits | CRTSCTS);
  made.c_cflag |= CREAD | CLOCAL | kSizes[byte_size - 5] | kParities[parity] |
                  (stop_bits == 2 ? CSTOPB : 0);
  made.c_cc[VMIN] = 0;
  made.c_cc[VTIME] = 0;
  if (cfsetispeed(&made, speed) != 0 || cfsetospeed(&made, speed) != 0) return false;
  settings = made;
  return true;
}

}  // namespace qor_internal

namespace {

using qor_internal::HandleCall;
using qor_internal::OpenHandles;

OpenHandles &open_ports() {
  static OpenHandles *handles = new OpenHandles;  // outlives every port
  return *handles;
}

// Pseudo-terminal slaves always carry 8 data bits without parity, whatever
// is set; their line format reaches no wire.
bool is_pseudo_terminal(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const unsigned device_major = major(status.st_rdev);
  return (device_major >= 136 && device_major <= 143) || device_major == 3;
}

// The driver may adjust what it cannot do and still report success; a port
// that does not run the format asked for is refused.
bool settings_took(int fd, const termios &wanted) {
  termios applied{};
  if (tcgetattr(fd, &applied) != 0) return false;
  tcflag_t compared = qor_internal::kSerialLineBits;
  if (is_pseudo_terminal(fd)) compared &= ~(CSIZE | PARENB);
  return cfgetispeed(&applied) == cfgetispeed(&wanted) &&
         cfgetospeed(&applied) == cfgetospeed(&wanted) &&
         (applied.c_cflag & compared) == (wanted.c_cflag & compared);
}

// Opens and configures the device; the descriptor, or -1 with errno set and
// nothing left open (nor the device left marked exclusive).
int open_device(const char *device_name, uint32_t baud_rate, uint32_t byte_size,
                uint32_t stop_bits, uint32_t parity) {
  termios settings{};
  if (!qor_internal::make_serial_settings(settings, baud_rate, byte_size, stop_bits, parity)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(device_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  bool exclusive = false;
  int error = 0;
  int already_exclusive = 0;
  if (!isatty(fd)) {
    error = ENOTTY;
  } else if (ioctl(fd, TIOCGEXCL, &already_exclusive) == 0 && already_exclusive != 0) {
    error = EBUSY;  // another holder has it for exclusive use
  } else if (ioctl(fd, TIOCEXCL) != 0) {
    error = errno;
  } else {
    exclusive = true;
    if (tcgetattr(fd, &settings) != 0) {
      error = errno;
    } else if (!qor_internal::make_serial_settings(settings, baud_rate, byte_size, stop_bits,
                                                  parity)) {
      error = EINVAL;
    } else if (tcsetattr(fd, TCSANOW, &settings) != 0) {
      error = errno;
    } else if (!settings_took(fd, settings)) {
      error = EINVAL;
    }
  }
  if (error == 0) return fd;
  if (exclusive) ioctl(fd, TIOCNXCL);
  close(fd);
  errno = error;
  return -1;
}

// Waits for `events` on the port beside its eventfd: the revents of the
// device, 0 when the close signalled, or -1 on a failure.
int wait_port(const port_Serial_Block *port, short events) {
  for (;;) {
    pollfd watched[2] = {{port->fd, events, 0}, {port->wake_fd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (watched[1].revents != 0) return 0;
    if ((watched[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    if (watched[0].revents != 0) return watched[0].revents;
  }
}

void free_port(port_Serial_Block *port) {
  if (port->fd >= 0) {
    ioctl(port->fd, TIOCNXCL);
    close(port->fd);
  }
  if (port->wake_fd >= 0) close(port->wake_fd);
  port->~port_Serial_Block();
  port_Free(port);
}

}  // namespace

extern "C" {

QOR_API port_Status port_Serial_Configure(void) { return port_Status_SUCCESS; }
QOR_API port_Status port_Serial_Destroy(void) { return port_Status_SUCCESS; }

// Reads wait without limit for the first byte and the port keeps no timeouts.
QOR_API port_Status port_Serial_Set_Timeouts(port_Serial_Type /*port*/) {
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Serial_Open(const char *device_name, uint32_t baud_rate,
                                     uint32_t byte_size, uint32_t stop_bits, uint32_t parity,
                                     uint32_t /*reserved*/, port_Serial_Type *port) {
  if (port == nullptr) return port_Status_ERROR;
  *port = nullptr;
  if (device_name == nullptr) return port_Status_ERROR;
  void *block = port_Malloc(sizeof(port_Serial_Block));
  if (block == nullptr) return port_Status_ERROR;
  auto *made = new (block) port_Serial_Block;
  made->fd = open_device(device_name, baud_rate, byte_size, stop_bits, parity);
  if (made->fd >= 0) made->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made->fd < 0 || made->wake_fd < 0 || !open_ports().add(made)) {
    const int error = errno;
    free_port(made);
    errno = error;
    return port_Status_ERROR;
  }
  *port = made;
  return port_Status_SUCCESS;
}

QOR_API int32_t port_Serial_Read(port_Serial_Type port, void *buffer, uint32_t count) {
  HandleCall call(open_ports(), port);
  if (!call || (buffer == nullptr && count > 0)) return -1;
  const size_t wanted = std::min<uint32_t>(count, INT32_MAX);
  if (wanted == 0) return 0;
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (;;) {
    const int events = wait_port(port, POLLIN);
    if (events <= 0) return events;  // 0: the port is being closed
    // Drains the first burst: stops when a read delivers nothing or `count`
    // bytes are in.
    size_t total = 0;
    while (total < wanted) {
      const ssize_t got = read(port->fd, bytes + total, wanted - total);
      if (got > 0) {
        total += static_cast<size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && total == 0)
        return -1;  // a device failure, such as a hang-up
      break;
    }
    if (total > 0) return static_cast<int32_t>(total);
    if ((events & (POLLHUP | POLLERR)) != 0) {
      errno = EIO;
      return -1;
    }
    // Readable but nothing there: wait again.
  }
}

QOR_API int32_t port_Serial_Write(port_Serial_Type port, const void *data, uint32_t count) {
  HandleCall call(open_ports(), port);
  if (!call || (data == nullptr && count > 0)) return -1;
  const size_t wanted = std::min<uint32_t>(count, INT32_MAX);
  const auto *bytes = static_cast<const uint8_t *>(data);
  size_t done = 0;
  while (done < wanted) {
    const ssize_t put = write(port->fd, bytes + done, wanted - done);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const int events = wait_port(port, POLLOUT);
    if (events == 0) break;  // the port is being closed: what went out so far
    if (events < 0) return -1;
    if ((events & POLLOUT) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int32_t>(done);
}

QOR_API port_Status port_Serial_Close(port_Serial_Type port) {
  const bool closed = open_ports().close(port, [port] {
    const uint64_t one = 1;
    ssize_t written = write(port->wake_fd, &one, sizeof one);
    (void)written;  // only fails when the counter is already non-zero
  });
  if (!closed) return port_Status_ERROR;
  free_port(port);
  return port_Status_SUCCESS;
}

}  // extern "C"
