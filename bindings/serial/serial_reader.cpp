// The serial binding's reader thread ("RawRecveiverMB"): it reads what the
// line delivers into the raw ring and wakes the frame processor. It owns its
// read area; the raw ring it shares with the frame processor (ownership
// rule in serial_binding.hpp).
//
// It never reads more than the ring has room for, so nothing read is lost:
// while the ring is full it waits for the frame processor to make room. A
// port that fails at once (a hang-up) is tried again once a processing
// period, not in a loop, and logged once per run; the stop value ends every
// wait.
#include <algorithm>

#include "bindings/serial/serial_binding.hpp"
#include "bindings/serial/serial_frame.hpp"
#include "protocols/layer_log.hpp"
#include "qor/zu_log.h"

namespace qor_internal::serial {
namespace {

bool running(const SerialBinding &binding) { return binding.run.load(std::memory_order_seq_cst); }

// Waits up to a processing period (at least 1 ms, so that a period of 0
// never makes a loop spin) for room in the ring or the stop value.
void pause(SerialBinding &binding) {
  uint32_t seen = 0;
  ZU_Event_Flag_Wait(binding.reader_flag, kReaderValues, kRoom, ZU_EVENT_FLAG_WAIT_ANY,
                     std::max<uint32_t>(binding.processing_period_ms, 1), &seen);
}

// The ring's free bytes; while there are none, waits for the frame
// processor to take some (it sets kRoom when it sees the reader waiting).
// 0 when the reader is to stop.
uint32_t wait_for_room(SerialBinding &binding) {
  for (;;) {
    const int32_t held = zu_fifo_count(binding.raw_ring);
    if (held < 0 || !running(binding)) return 0;
    const uint32_t room = binding.ring_size - static_cast<uint32_t>(held);
    if (room > 0) return room;
    binding.reader_waits.store(true, std::memory_order_seq_cst);
    // Looked at again after saying so, so that room made meanwhile is seen.
    if (zu_fifo_is_full(binding.raw_ring) == 1 && running(binding)) {
      ZU_Event_Flag_Set(binding.flag, kBytesArrived);
      // The period bounds the wait should a wake-up go astray.
      pause(binding);
    }
    binding.reader_waits.store(false, std::memory_order_seq_cst);
  }
}

void wake_frame_processor(SerialBinding &binding) {
  if (binding.processing.load(std::memory_order_seq_cst)) return;
  ZU_Event_Flag_Set(binding.flag, kBytesArrived);
}

}  // namespace

unsigned reader_thread_main(void *argument) {
  auto layer = static_cast<ZU_Router_Protocol_Type>(argument);
  SerialBinding &binding = binding_of(layer);
  const uint32_t area_size = binding.mtu + kSerialFrameOverhead;
  auto *area = static_cast<uint8_t *>(ZU_Allocate_Cleared(area_size, 0));
  bool failure_logged = false;
  while (area != nullptr && running(binding)) {
    const uint32_t room = wait_for_room(binding);
    if (room == 0) break;
    port_Serial_Type port = binding.port.load(std::memory_order_acquire);
    if (port == nullptr) break;
    const int32_t got = port_Serial_Read(port, area, std::min(room, area_size));
    if (!running(binding)) break;
    if (got < 0) {
      bump(binding.read_failures);
      if (!failure_logged) {
        failure_logged = true;
        LogHold hold(binding.log_semaphore);
        ZU_Log(4, "Raw COM Media Binding - ReadFile FAILED!!!!\n");
      }
      pause(binding);
      continue;
    }
    if (got == 0) continue;
    bump(binding.bytes_read, static_cast<uint64_t>(got));
    const int32_t pushed = zu_fifo_push(binding.raw_ring, area, static_cast<uint32_t>(got));
    if (pushed <= 0 && binding.receive_switch) {
      LogHold hold(binding.log_semaphore);
      ZU_Log(4,
             "Raw COM Media Binding - zu_fifo_push NOT COMPLETE!!!! - Fifo Count: %d - Pushed %d "
             "Bytes, Bytes Left to push %d\n",
             zu_fifo_count(binding.raw_ring), pushed > 0 ? pushed : 0,
             got - (pushed > 0 ? pushed : 0));
    }
    wake_frame_processor(binding);
  }
  ZU_Free(area);
  binding.reader_thread.mark_ended();
  return 0;
}

}  // namespace qor_internal::serial
