// Terminals for the I/O kit: pseudo-terminal pairs, raw terminals, and reads
// and writes on a terminal (the kit's stream calls are for sockets). A pty
// pair stands in for a byte device: a driver opens and reads the terminal
// end, which is raw (no echo, no line editing, no character translation),
// and whoever plays the device uses the controlling end. Results and
// descriptors follow io_kit.hpp: close-on-exec, calls restarted after a
// signal, waits through wait_ready() beside a WakeDescriptor.
#pragma once

#include <cstddef>

#include "core/port/io_kit.hpp"

namespace qor_internal::io {

// Opens a pty pair: `controller` gets the controlling end, `terminal` the
// terminal end, made raw. Nothing is left open when it fails.
IoResult open_pty_pair(Descriptor *controller, Descriptor *terminal);
// The path of the terminal end of the pair whose controlling end is `fd`
// (NUL-terminated, cut to capacity - 1 characters); the value is its length.
IoResult pty_terminal_path(int controller_fd, char *path, size_t capacity);
// Opens a terminal by its path, raw, into `terminal`.
IoResult open_terminal(const char *path, Descriptor *terminal);
// Bytes in and out unchanged; a read returns what is there.
IoResult make_terminal_raw(int fd);

// One read or write on a terminal (or any descriptor that is not a
// socket); on a non-blocking descriptor with nothing to move the error is
// kErrorWouldBlock.
IoResult terminal_read(int fd, void *buffer, size_t capacity);
IoResult terminal_write(int fd, const void *data, size_t length);

}  // namespace qor_internal::io
