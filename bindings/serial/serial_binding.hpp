// The private data of a serial binding layer, shared by its life cycle and
// transmit (serial_binding.cpp), its reader thread (serial_reader.cpp) and
// its frame-processing thread (frame_processor.cpp).
//
// Ownership:
//  - Initialize makes the log semaphore, both flags, the periodic wake-up,
//    the raw ring and the transmit frame area; delete frees them, the timer
//    first. Nothing else frees them.
//  - The raw ring has one writer, the reader thread, and one reader, the
//    frame-processing thread; its own mutex guards it.
//  - Each thread allocates its own work area (the reader's read area, the
//    frame processor's window, parser and frame queue) and frees it when it
//    ends; nobody else touches it.
//  - The open port is held in `port`: transmit uses it under the transmit
//    lock, the reader without a lock; disable takes it out and closes it,
//    which wakes a blocked read or write (the port layer refuses a call on a
//    closed port, so a late call fails instead of using freed memory).
//  - Disable stops the threads (run word, stop values) and joins them with a
//    limit; a thread that outlives its join keeps everything it uses, and
//    the next enable or the delete joins it before anything of it changes.
//  - The frame processor says in `processing` that it is working through
//    the raw ring; the reader then pushes without setting the flag, since
//    the frame processor looks at the ring again before it waits (both
//    words are written and read sequentially consistent on both sides).
//  - The periodic timer runs on the system clock handler's tick thread and
//    only sets a bit in the frame processor's flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/containers/fifo/byte_ring.hpp"
#include "protocols/layer_thread.hpp"
#include "qor/port.h"
#include "qor/zu_event.h"
#include "qor/zu_semaphore.h"
#include "qor/zu_serial_binding.h"

namespace qor_internal::serial {

// Values of the frame processor's flag.
constexpr uint32_t kBytesArrived = 1;
constexpr uint32_t kPeriodic = 2;
constexpr uint32_t kStop = 16;
constexpr uint32_t kWakeValues = kBytesArrived | kPeriodic | kStop;
// Values of the reader's flag: room in the raw ring, or stop.
constexpr uint32_t kRoom = 1;
constexpr uint32_t kReaderValues = kRoom | kStop;

using Count = std::atomic<uint64_t>;
inline void bump(Count &count, uint64_t by = 1) { count.fetch_add(by, std::memory_order_relaxed); }

struct SerialBinding {
  ZU_Router_Protocol_Type self = nullptr;

  // The settings as copied at initialize.
  std::string device_name;
  uint32_t baud_rate = 0;
  uint32_t data_bits = 0;
  uint32_t stop_bits = 0;
  uint32_t parity = 0;
  uint32_t flow_control = 0;
  uint32_t processing_period_ms = 0;
  uint32_t mtu = 0;
  uint32_t frame_queue_size = 0;
  uint32_t ring_size = 0;
  bool send_switch = false;
  bool send_buffer_switch = false;
  bool receive_switch = false;
  bool receive_buffer_switch = false;
  LayerThreadSettings reader_settings;
  LayerThreadSettings frame_settings;

  ZU_Semaphore_Type log_semaphore = nullptr;
  ZU_Event_Flag_Type flag = nullptr;         // the frame processor's
  ZU_Event_Flag_Type reader_flag = nullptr;  // the reader's pauses
  PeriodicWake wake;
  zu_fifo *raw_ring = nullptr;

  std::mutex transmit_lock;          // the frame area and the port's writes
  uint8_t *frame_area = nullptr;     // MTU + 8 bytes, under transmit_lock
  std::atomic<port_Serial_Type> port{nullptr};

  LayerThread reader_thread;
  LayerThread frame_thread;
  std::atomic<bool> run{false};
  std::atomic<bool> processing{false};   // the frame processor works through the raw ring
  std::atomic<bool> reader_waits{false};  // the reader waits for room in the raw ring

  // Counts over the layer's life.
  Count frames_sent{0}, bytes_read{0}, read_failures{0}, frames_delivered{0},
      frames_refused_above{0}, frames_without_buffer{0}, frames_rejected{0},
      oversized_lengths{0}, wakeups{0};

  bool any_switch() const { return send_switch || receive_switch; }
};

SerialBinding &binding_of(ZU_Router_Protocol_Type layer);

unsigned reader_thread_main(void *argument);
unsigned frame_thread_main(void *argument);

}  // namespace qor_internal::serial

namespace qor_internal {

// What a serial binding layer counted, for diagnostics and the tests.
struct SerialBindingCounters {
  uint64_t frames_sent;
  uint64_t bytes_read;
  uint64_t read_failures;
  uint64_t frames_delivered;       // taken by the layer above
  uint64_t frames_refused_above;   // refused above and released
  uint64_t frames_without_buffer;  // good frames dropped: the pool had no buffer
  uint64_t frames_rejected;        // candidates given up (length, CRC, footer)
  uint64_t oversized_lengths;      // of those, for a length above the MTU
  uint64_t wakeups;                // flag waits the frame processor came back from
  bool reader_running;
  bool frame_processor_running;
};
// False for anything but a live serial binding layer.
bool serial_binding_counters(ZU_Router_Protocol_Type layer, SerialBindingCounters *counters);

}  // namespace qor_internal
