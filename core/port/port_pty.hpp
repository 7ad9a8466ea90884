// Pseudo-terminals, wake descriptors and bounded waits for device drivers
// (internal). A pty pair stands in for a byte device: a driver reads and
// writes the terminal end, which is raw (no echo, no line editing, no
// character translation), and whoever plays the device uses the controlling
// end. Descriptors are opened close-on-exec; calls interrupted by a signal
// are restarted with what is left of their time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_internal::pty {

// Both ends of a pseudo-terminal: -1 where not open.
struct Pair {
  int controller = -1;  // plays the device
  int terminal = -1;    // what a driver opens and reads
};

// Opens a pair and makes its terminal end raw. False (nothing open) when the
// system has no pty to give.
bool open_pair(Pair *pair);
// Closes both ends that are open and marks them -1.
void close_pair(Pair *pair);

// The path of the pair's terminal end (NUL-terminated, cut to capacity - 1).
bool terminal_path(const Pair &pair, char *path, size_t capacity);
// Opens the terminal end again by its path, raw; -1 when that fails.
int open_terminal(const char *path);
// Makes a terminal raw: bytes in and out unchanged, reads return what is there.
bool make_raw(int fd);

// An event descriptor: readable from a signal until drained. -1 on failure.
int open_wake();
bool signal_wake(int fd);
void drain_wake(int fd);

void close_descriptor(int fd);

enum class Ready : uint8_t {
  ready,     // the descriptor can be read (or written)
  woken,     // the wake descriptor was signalled
  timed_out,
  failed,    // the descriptor is closed, hung up or in error
};
// Waits until `fd` is readable (or writable), the wake descriptor (-1: none)
// is signalled, or `timeout_ms` pass (0xFFFFFFFF: without limit; 0: only
// looks).
Ready wait_readable(int fd, int wake_fd, uint32_t timeout_ms);
Ready wait_writable(int fd, int wake_fd, uint32_t timeout_ms);

// What one read or write moved; -1 on failure. A descriptor with nothing to
// read is not waited for when it is non-blocking.
int64_t read_some(int fd, void *buffer, size_t capacity);
int64_t write_some(int fd, const void *data, size_t length);
bool set_nonblocking(int fd);

// Bytes that wait in the terminal's output queue (not yet read by the
// controlling end); -1 on failure.
int64_t output_pending(int fd);

}  // namespace qor_internal::pty
