// Terminals over POSIX.
#include "core/port/io_terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor_internal::io {
namespace {

IoResult from_call(int64_t value) {
  return value >= 0 ? IoResult::success(value) : IoResult::failure(errno);
}

// A negative value means the call failed and left its reason in errno; only EINTR is tried again,
// any other error is returned at once.
template <class Call>
IoResult restarting(Call call) {
  for (;;) {
    const int64_t value = call();
    if (value >= 0 || errno != EINTR) return from_call(value);
  }
}

}  // namespace

IoResult make_terminal_raw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return IoResult::failure(errno);
  cfmakeraw(&settings);
  // On a blocking descriptor a read waits for the first byte and then returns what has arrived, up
  // to its capacity, with no timer.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  return from_call(tcsetattr(fd, TCSANOW, &settings));
}

IoResult open_terminal(const char *path, Descriptor *terminal) {
  if (path == nullptr || terminal == nullptr) return IoResult::failure(EINVAL);
  const IoResult opened = restarting([&] { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (!opened.ok()) return opened;
  // Owns the descriptor from here on, so a failure to make it raw closes it and leaves `terminal`
  // as it was.
  Descriptor made(static_cast<int>(opened.value));
  const IoResult raw = make_terminal_raw(made.get());
  if (!raw.ok()) return raw;
  terminal->reset(made.release());
  return IoResult::success(terminal->get());
}

IoResult pty_terminal_path(int controller_fd, char *path, size_t capacity) {
  if (path == nullptr || capacity == 0) return IoResult::failure(EINVAL);
  char name[128];
  // ptsname_r hands back the error number itself, so errno is not read here.
  const int failed = ptsname_r(controller_fd, name, sizeof name);
  if (failed != 0) return IoResult::failure(failed);
  // strncpy adds no terminator when it cuts, hence the next line: with capacity 5, "/dev/pts/3"
  // becomes "/dev" and the value is 4.
  std::strncpy(path, name, capacity - 1);
  path[capacity - 1] = '\0';
  return IoResult::success(static_cast<int64_t>(std::strlen(path)));
}

IoResult open_pty_pair(Descriptor *controller, Descriptor *terminal) {
  if (controller == nullptr || terminal == nullptr) return IoResult::failure(EINVAL);
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return IoResult::failure(errno);
  Descriptor made(fd);
  // The terminal end cannot be opened until the pair is unlocked.
  if (grantpt(fd) != 0 || unlockpt(fd) != 0) return IoResult::failure(errno);
  char path[128];
  const IoResult named = pty_terminal_path(fd, path, sizeof path);
  if (!named.ok()) return named;
  Descriptor end;
  const IoResult opened = open_terminal(path, &end);
  if (!opened.ok()) return opened;
  // Both outputs change only here, once no step can fail any more.
  controller->reset(made.release());
  terminal->reset(end.release());
  return IoResult::success();
}

IoResult terminal_read(int fd, void *buffer, size_t capacity) {
  return restarting([&] { return read(fd, buffer, capacity); });
}

IoResult terminal_write(int fd, const void *data, size_t length) {
  return restarting([&] { return write(fd, data, length); });
}

}  // namespace qor_internal::io
