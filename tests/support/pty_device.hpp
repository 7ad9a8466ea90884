// A byte device for the device port interface, over a pseudo-terminal.
//
// A PtyDevice puts a driver behind one device kind (through the device
// port's driver seam) for as long as it lives: a record that selects the
// kind opens, reads and writes the terminal end of a pty line (a PtyPair of
// pty_line.hpp), which is raw; the test plays the device on the controlling
// end with send() and receive(). Switches make the driver misbehave as real devices do.
//
// Ownership: the pair and the driver's state belong to the PtyDevice. The
// driver's read waits on the terminal and on a wake descriptor of its own
// within the read timeout; close signals that descriptor and waits for a
// read in progress to leave before the terminal is closed, so no descriptor
// is closed under a reader. The switches are atomics, set by the test while
// the binding's threads use the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/port/io_kit.hpp"
#include "qor/dev_port_if.h"
#include "support/pty_line.hpp"

namespace qor_test {

using Bytes = std::vector<uint8_t>;

class PtyDevice {
 public:
  // Installs the driver for `kind` (0 to 16; one PtyDevice per kind at a time).
  explicit PtyDevice(uint32_t kind);
  // Puts the kind's placeholders back and closes everything.
  ~PtyDevice();
  PtyDevice(const PtyDevice &) = delete;
  PtyDevice &operator=(const PtyDevice &) = delete;

  bool ok() const { return line_.ok() && wake_.valid(); }
  uint32_t kind() const { return kind_; }

  // The device side. send() writes every byte or fails; receive() gathers
  // bytes until `count` have come or `timeout_ms` passed without the count.
  bool send(const Bytes &bytes);
  Bytes receive(size_t count, uint32_t timeout_ms);
  // Everything that arrives until nothing more comes for `quiet_ms`.
  Bytes receive_all(uint32_t quiet_ms);

  // Switches. A chunk limit is what the driver reports as its maximum read
  // or write chunk (0xFFFFFFFF: none); a short write writes half of what it
  // is asked (at least one byte less) and reports that; a failed read
  // returns -1 (`count` reads; 0xFFFFFFFF: every read); a write state never
  // ready makes every chunked write wait out its timeout.
  void set_read_chunk(uint32_t bytes) { read_chunk_ = bytes; }
  void set_write_chunk(uint32_t bytes) { write_chunk_ = bytes; }
  void set_short_writes(bool on) { short_writes_ = on; }
  void fail_reads(uint32_t count) { failing_reads_ = count; }
  void set_write_never_ready(bool on) { write_never_ready_ = on; }
  void fail_opens(bool on) { failing_opens_ = on; }

  // What the driver saw.
  uint32_t opens() const { return opens_; }
  uint32_t closes() const { return closes_; }
  uint32_t failed_closes() const { return failed_closes_; }
  uint32_t reads() const { return reads_; }
  bool open_now() const { return terminal_.load() >= 0; }
  uint32_t read_timeout_ms() const { return read_timeout_ms_; }
  uint32_t write_timeout_ms() const { return write_timeout_ms_; }

  // The driver's operations (called through the kind's table).
  int32_t driver_open();
  ZU_Status driver_close();
  int32_t driver_read(void *buffer, uint32_t length);
  int32_t driver_write(const void *buffer, uint32_t length);
  ZU_Status driver_set_read_timeout(uint32_t timeout_ms);
  ZU_Status driver_set_write_timeout(uint32_t timeout_ms);
  uint32_t driver_read_chunk() const { return read_chunk_; }
  uint32_t driver_write_chunk() const { return write_chunk_; }
  dev_port_if_state_structure driver_write_state() const;
  dev_port_if_state_structure driver_state() const;

 private:
  uint32_t kind_;
  // The line: its master is the device side; its own slave descriptor keeps
  // the pty alive while the driver's terminal is closed.
  PtyPair line_;
  qor_internal::io::WakeDescriptor wake_;

  // The terminal end the driver opened (-1 while closed), and the reads
  // under way on it.
  std::atomic<int> terminal_{-1};
  std::mutex guard_;
  std::condition_variable readers_left_;
  uint32_t readers_ = 0;
  bool closing_ = false;

  std::atomic<uint32_t> read_chunk_{0xFFFFFFFFu};
  std::atomic<uint32_t> write_chunk_{0xFFFFFFFFu};
  std::atomic<bool> short_writes_{false};
  std::atomic<uint32_t> failing_reads_{0};
  std::atomic<bool> write_never_ready_{false};
  std::atomic<bool> failing_opens_{false};

  std::atomic<uint32_t> opens_{0};
  std::atomic<uint32_t> closes_{0};
  std::atomic<uint32_t> failed_closes_{0};
  std::atomic<uint32_t> reads_{0};
  std::atomic<uint32_t> read_timeout_ms_{0};
  std::atomic<uint32_t> write_timeout_ms_{0};
};

}  // namespace qor_test
