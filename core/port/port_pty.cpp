// Pseudo-terminals, wake descriptors and bounded waits over POSIX.
#include "core/port/port_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/port/port_internal.hpp"

namespace qor_internal::pty {
namespace {

// Milliseconds left before `deadline` for poll(): -1 without limit.
int poll_timeout(const Deadline &deadline) {
  if (deadline.infinite()) return -1;
  // Rounds up, so 0.4 ms left becomes 1. Rounding down would give 0, and poll() would report a
  // timeout before the deadline is reached.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at() -
                                                                 MonotonicClock::now());
  // A deadline already past must not reach poll() as a negative number, which would mean no limit.
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

// The wake descriptor is only watched here, not drained: it keeps reporting woken until someone
// calls drain_wake.
Ready wait_for(int fd, short events, int wake_fd, uint32_t timeout_ms) {
  if (fd < 0) return Ready::failed;
  const Deadline deadline(timeout_ms);
  pollfd watched[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  // Without a wake descriptor the second entry is left out of the poll, and its revents stay 0.
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    // The timeout is worked out again each round, so a signal that interrupts poll() does not
    // lengthen the wait.
    const int ready = poll(watched, count, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Ready::failed;
    }
    if (ready == 0) return Ready::timed_out;
    // Tested first, so a wake-up wins when the descriptor is ready at the same moment.
    if (count == 2 && (watched[1].revents & POLLIN) != 0) return Ready::woken;
    // Comes before the error test: POLLIN together with POLLHUP counts as ready, so bytes left
    // behind by a hang-up can still be read.
    if ((watched[0].revents & events) != 0) return Ready::ready;
    if ((watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Ready::failed;
  }
}

}  // namespace

bool make_raw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  // A blocking read waits for the first byte, with no timer between bytes.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool open_pair(Pair *pair) {
  if (pair == nullptr) return false;
  *pair = Pair{};
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) return false;
  char path[128];
  // The terminal end cannot be opened until it is granted and unlocked, so both come before
  // open_terminal.
  if (grantpt(controller) != 0 || unlockpt(controller) != 0 ||
      ptsname_r(controller, path, sizeof path) != 0) {
    close(controller);
    return false;
  }
  const int terminal = open_terminal(path);
  if (terminal < 0) {
    close(controller);
    return false;
  }
  pair->controller = controller;
  pair->terminal = terminal;
  return true;
}

void close_pair(Pair *pair) {
  if (pair == nullptr) return;
  close_descriptor(pair->terminal);
  close_descriptor(pair->controller);
  *pair = Pair{};
}

bool terminal_path(const Pair &pair, char *path, size_t capacity) {
  if (pair.controller < 0 || path == nullptr || capacity == 0) return false;
  char name[128];
  if (ptsname_r(pair.controller, name, sizeof name) != 0) return false;
  // strncpy writes no terminator when the name fills the space, hence the next line. With capacity
  // 5, "/dev/pts/3" becomes "/dev" and the result is still true.
  std::strncpy(path, name, capacity - 1);
  path[capacity - 1] = '\0';
  return true;
}

int open_terminal(const char *path) {
  if (path == nullptr) return -1;
  int fd;
  do fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (!make_raw(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Non-blocking, so draining an unsignalled descriptor returns at once.
int open_wake() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

bool signal_wake(int fd) {
  const uint64_t one = 1;
  for (;;) {
    if (write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno != EINTR) return errno == EAGAIN;  // the counter is full: it is signalled
  }
}

// One read resets the whole counter, so three signals before a drain count as one wake-up.
void drain_wake(int fd) {
  uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void close_descriptor(int fd) {
  if (fd >= 0) close(fd);  // not retried on EINTR: Linux has closed it then
}

Ready wait_readable(int fd, int wake_fd, uint32_t timeout_ms) {
  return wait_for(fd, POLLIN, wake_fd, timeout_ms);
}

Ready wait_writable(int fd, int wake_fd, uint32_t timeout_ms) {
  return wait_for(fd, POLLOUT, wake_fd, timeout_ms);
}

int64_t read_some(int fd, void *buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(fd, buffer, capacity);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    // A result of 0 can mean nothing to read yet or end of file; callers cannot tell them apart.
    return errno == EAGAIN ? 0 : -1;
  }
}

// May write less than length; the caller has to send the rest.
int64_t write_some(int fd, const void *data, size_t length) {
  for (;;) {
    const ssize_t put = write(fd, data, length);
    if (put >= 0) return put;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int64_t output_pending(int fd) {
  int pending = 0;
  if (ioctl(fd, TIOCOUTQ, &pending) != 0) return -1;
  return pending;
}

}  // namespace qor_internal::pty
