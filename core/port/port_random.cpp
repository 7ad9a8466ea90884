// The system random source over getrandom(2).
#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "core/port/port_internal.hpp"

namespace {

std::atomic<int> random_open{0};

int source_open() { return port_Random_Open(); }
int source_close() { return port_Random_Close(); }

}  // namespace

extern "C" {

// The generator's leading area starts zeroed; it fills it when it adds the
// source.
QOR_API struct port_Random_Source port_Random_Source = {
    nullptr, nullptr, 0, 0, 0, 0, 0, 0, {}, source_open, source_close, port_Random_Gather, 100};
struct port_Random_Source *const port_Random_Sources[] = {&port_Random_Source};

// getrandom needs no context: open and close only record the state and
// answer with the boolean result the callers expect.
QOR_API int port_Random_Open(void) {
  random_open.store(1);
  return 1;
}

QOR_API int port_Random_Close(void) { return random_open.exchange(0); }

QOR_API uint32_t port_Random_Gather(void *buffer, uint32_t length) {
  if (buffer == nullptr) return 0;
  auto *out = static_cast<unsigned char *>(buffer);
  uint32_t filled = 0;
  while (filled < length) {
    ssize_t got = getrandom(out + filled, length - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    filled += static_cast<uint32_t>(got);
  }
  return length;
}

QOR_API uint32_t port_Random_Source_Count(void) {
  return sizeof(port_Random_Sources) / sizeof(port_Random_Sources[0]);
}

}  // extern "C"
