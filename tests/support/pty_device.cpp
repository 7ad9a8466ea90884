/*
 * Drives the slave end of a pty line as a device-port driver while the test plays the device on
 * the master end. The port calls plain functions without a context pointer, so each kind has its
 * own instantiated function set, which finds its PtyDevice in a global array and forwards the
 * call. Open, close and read agree through the terminal descriptor, the reader count and the
 * closing flag, guarded by one mutex. A device must be in the array before its table is installed,
 * because the forwarding functions use the array entry without checking for null.
 */
#include "support/pty_device.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "bindings/device_port/device_port_internal.hpp"
#include "core/port/io_terminal.hpp"

namespace qor_test {
namespace {

namespace io = qor_internal::io;

// Timing out and being woken are kept apart because driver_read reports the first as 0 bytes and
// the second as -1.
enum class Ready { ready, woken, timed_out, failed };

// Waits until `fd` can be read (or written), the wake descriptor (-1: none)
// is signalled, or `timeout_ms` pass (0xFFFFFFFF: without limit).
Ready wait_for(int fd, bool write, int wake_fd, uint32_t timeout_ms) {
  io::Watch watches[2];
  watches[0].fd = fd;
  watches[0].want_read = !write;
  watches[0].want_write = write;
  watches[1].fd = wake_fd;
  const uint32_t count = wake_fd >= 0 ? 2 : 1;
  const io::IoResult waited = io::wait_ready(watches, count, qor_internal::Deadline(timeout_ms));
  if (!waited.ok()) return Ready::failed;
  if (waited.value == 0) return Ready::timed_out;
  // The wake is tested before the data, so a reader leaves when close signals even if bytes are
  // waiting too.
  if (count == 2 && watches[1].readable) return Ready::woken;
  if (write ? watches[0].writable : watches[0].readable) return Ready::ready;
  // Something was reported, but not the readiness asked for, so it counts as a failure and the
  // caller does not go on to read or write.
  return Ready::failed;
}

// What one read or write moved: 0 when the descriptor had nothing (or no
// room) now, -1 on failure.
int64_t moved(const io::IoResult &result) {
  if (result.ok()) return result.value;
  return result.error == io::kErrorWouldBlock ? 0 : -1;
}

// The device behind each kind. A table's functions carry no context but the
// handle, which the port passes from the caller's record (the handle a
// kind's open returns reaches only its post-open step), so each kind has
// functions of its own that find their device here.
std::array<std::atomic<PtyDevice *>, DEV_PORT_IF_DEVICE_KINDS> devices{};

// The device is looked up again on each call, so one constant table serves whichever PtyDevice
// holds the kind at that moment.
template <uint32_t Kind>
struct KindDriver {
  static PtyDevice *device() { return devices[Kind].load(); }
  static int32_t open() { return device()->driver_open(); }
  static int32_t read(int32_t, void *buffer, uint32_t length) {
    return device()->driver_read(buffer, length);
  }
  static int32_t write(int32_t, const void *buffer, uint32_t length) {
    return device()->driver_write(buffer, length);
  }
  static ZU_Status post_open(int32_t) { return ZU_Status_SUCCESS; }
  static ZU_Status close(int32_t) { return device()->driver_close(); }
  static ZU_Status set_read_timeout(int32_t, uint32_t timeout_ms) {
    return device()->driver_set_read_timeout(timeout_ms);
  }
  static uint32_t read_chunk(int32_t) { return device()->driver_read_chunk(); }
  static ZU_Status set_write_timeout(int32_t, uint32_t timeout_ms) {
    return device()->driver_set_write_timeout(timeout_ms);
  }
  static uint32_t write_chunk(int32_t) { return device()->driver_write_chunk(); }
  static dev_port_if_state_structure write_state(int32_t) {
    return device()->driver_write_state();
  }
  static dev_port_if_state_structure state(int32_t) { return device()->driver_state(); }

  // The initialisers are positional: their order has to follow the fields of the operations
  // structure.
  static constexpr dev_port_if_operations_structure table = {
      open,  read, write, post_open, close, set_read_timeout, read_chunk, set_write_timeout,
      write_chunk, write_state, state};
};

template <size_t... Kinds>
constexpr std::array<const dev_port_if_operations_structure *, sizeof...(Kinds)> tables_of(
    std::index_sequence<Kinds...>) {
  // The pack expands to one table address per kind in ascending order, so kTables[3] is the table
  // of KindDriver<3>.
  return {&KindDriver<Kinds>::table...};
}
constexpr auto kTables = tables_of(std::make_index_sequence<DEV_PORT_IF_DEVICE_KINDS>());

}  // namespace

PtyDevice::PtyDevice(uint32_t kind) : kind_(kind) {
  // The tests short-circuit: the wake descriptor is opened only for a kind in range with a working
  // line. After a failure nothing is installed.
  if (kind >= DEV_PORT_IF_DEVICE_KINDS || !line_.ok() || !wake_.open().ok()) return;
  devices[kind].store(this);
  qor_internal::set_device_kind_operations(kind, kTables[kind]);
}

PtyDevice::~PtyDevice() {
  // A device that never registered must not remove another one's driver, hence the comparison with
  // this. The table goes before the pointer, the reverse of the constructor, so the installed
  // table never meets a null entry.
  if (kind_ < DEV_PORT_IF_DEVICE_KINDS && devices[kind_].load() == this) {
    qor_internal::set_device_kind_operations(kind_, nullptr);
    devices[kind_].store(nullptr);
  }
  // Tested first because driver_close counts closing a closed device as a failed close.
  if (terminal_.load() >= 0) driver_close();
}

bool PtyDevice::send(const Bytes &bytes) {
  return line_.write(bytes, std::chrono::seconds(5));
}

Bytes PtyDevice::receive(size_t count, uint32_t timeout_ms) {
  return line_.read(count, std::chrono::milliseconds(timeout_ms));
}

Bytes PtyDevice::receive_all(uint32_t quiet_ms) {
  return line_.read_until_quiet(std::chrono::milliseconds(quiet_ms));
}

int32_t PtyDevice::driver_open() {
  // This comes before the already-open test, so with the switch on even a repeated open returns
  // -1.
  if (failing_opens_.load()) return -1;
  std::lock_guard lock(guard_);
  // Opens are not nested: a repeated open does not raise opens_, and a single close ends the use
  // for all callers.
  if (terminal_.load() >= 0) return terminal_.load();  // already open: the same device
  io::Descriptor opened;
  if (!io::open_terminal(line_.slave_path().c_str(), &opened).ok() ||
      !io::set_blocking(opened.get(), io::Blocking::kNonBlocking).ok())
    return -1;
  const int fd = opened.release();
  // The signal of the previous close is still pending; left there, it would wake the first read at
  // once and make it return -1.
  wake_.drain();
  closing_ = false;
  terminal_.store(fd);
  ++opens_;
  return fd;
}

ZU_Status PtyDevice::driver_close() {
  std::unique_lock lock(guard_);
  const int fd = terminal_.load();
  // The wait below releases the mutex, so a second close can get in while the first is waiting;
  // closing_ turns it away.
  if (fd < 0 || closing_) {
    ++failed_closes_;
    return ZU_Status_INVALID_STATE;
  }
  // Set before the wait, this makes driver_read refuse newcomers, so readers_ can only fall to
  // zero.
  closing_ = true;
  wake_.signal();
  readers_left_.wait(lock, [&] { return readers_ == 0; });
  terminal_.store(-1);
  io::close_descriptor(fd);
  ++closes_;
  return ZU_Status_SUCCESS;
}

int32_t PtyDevice::driver_read(void *buffer, uint32_t length) {
  ++reads_;
  int fd;
  {
    std::lock_guard lock(guard_);
    fd = terminal_.load();
    if (fd < 0 || closing_) return -1;
    // Counting in the same locked section as the test means that close either sees this reader and
    // waits for it, or has already made it return.
    ++readers_;
  }
  int32_t result = -1;
  uint32_t failing = failing_reads_.load();
  if (failing != 0) {
    // After fail_reads(2), two successive reads fail and the third one waits for data again;
    // 0xFFFFFFFF is not counted down.
    if (failing != 0xFFFFFFFFu) failing_reads_.compare_exchange_strong(failing, failing - 1);
  } else {
    switch (wait_for(fd, false, wake_.fd(), read_timeout_ms_.load())) {
      case Ready::ready: {
        const int64_t got = moved(io::terminal_read(fd, buffer, length));
        result = got < 0 ? -1 : static_cast<int32_t>(got);
        break;
      }
      case Ready::timed_out:
        result = 0;
        break;
      case Ready::woken:
      case Ready::failed:
        result = -1;
        break;
    }
  }
  {
    std::lock_guard lock(guard_);
    --readers_;
  }
  readers_left_.notify_all();
  return result;
}

int32_t PtyDevice::driver_write(const void *buffer, uint32_t length) {
  const int fd = terminal_.load();
  if (fd < 0) return -1;
  uint32_t wanted = length;
  // Asked for 5 bytes, a short write sends 2; asked for 1, it sends none and returns 0.
  if (short_writes_.load() && length > 0) wanted = length / 2;
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  uint32_t written = 0;
  while (written < wanted) {
    // The timeout starts anew for each piece, and running out part way returns -1 rather than the
    // count so far.
    if (wait_for(fd, true, -1, write_timeout_ms_.load()) != Ready::ready) return -1;
    const int64_t put = moved(io::terminal_write(fd, bytes + written, wanted - written));
    if (put < 0) return -1;
    written += static_cast<uint32_t>(put);
  }
  return static_cast<int32_t>(written);
}

ZU_Status PtyDevice::driver_set_read_timeout(uint32_t timeout_ms) {
  read_timeout_ms_ = timeout_ms;
  return ZU_Status_SUCCESS;
}

ZU_Status PtyDevice::driver_set_write_timeout(uint32_t timeout_ms) {
  write_timeout_ms_ = timeout_ms;
  return ZU_Status_SUCCESS;
}

dev_port_if_state_structure PtyDevice::driver_write_state() const {
  dev_port_if_state_structure state{};
  state.words[0] = write_never_ready_.load() ? 0 : 1;
  return state;
}

dev_port_if_state_structure PtyDevice::driver_state() const {
  dev_port_if_state_structure state{};
  state.words[0] = terminal_.load() >= 0 ? 1 : 0;
  return state;
}

}  // namespace qor_test
