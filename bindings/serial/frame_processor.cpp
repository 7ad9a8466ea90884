// The serial binding's frame-processing thread ("FrameProcessingMB"): it
// moves the raw ring's bytes in chunks into its window, runs the frame
// parser over them and hands every good payload up the stack in a buffer of
// the stack's pool. It owns its window, parser and frame queue (ownership
// rule of the rest in serial_binding.hpp).
//
// Up to RECV_MESSAGE_QUEUE_SIZE frames are parsed before they are handed up;
// a full queue is handed up at once and parsing goes on. Buffers are taken
// without waiting, so the thread never blocks where the stop value cannot
// reach it and never waits for buffers while it holds a queue of them: with
// no buffer free it hands its queue up first and tries once more, and drops
// (and counts) the frame when there is still none.
#include <cstring>

#include "bindings/serial/serial_binding.hpp"
#include "bindings/serial/serial_frame.hpp"
#include "protocols/layer_log.hpp"
#include "qor/zu_dlist.h"
#include "qor/zu_log.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal::serial {
namespace {

struct FrameWork {
  ZU_Router_Protocol_Type layer;
  SerialBinding &binding;
  SerialFrameParser parser;
  zu_dlist queue{};
  uint32_t queued = 0;
};

bool running(const SerialBinding &binding) { return binding.run.load(std::memory_order_seq_cst); }

routerProtocolHeaderStructure *buffer_of(zu_dlist_node *node) {
  return reinterpret_cast<routerProtocolHeaderStructure *>(node);
}

void hand_up(FrameWork &work) {
  SerialBinding &binding = work.binding;
  while (zu_dlist_node *node = zu_dlist_remove_first(&work.queue)) {
    --work.queued;
    routerProtocolHeaderStructure *buffer = buffer_of(node);
    if (binding.receive_switch || (binding.receive_buffer_switch && ZU_Get_Log_Level() > 8)) {
      LogHold hold(binding.log_semaphore);
      if (binding.receive_switch)
        ZU_Log(8,
               "Raw COM FP Media Binding - Sending Frame Size [%d] Up The Stack, Raw Fifo Count "
               "%d, Frame Fifo Count %d, Frame Queue Count %d\n",
               buffer->data_size, zu_fifo_count(binding.raw_ring), work.parser.held(),
               work.queued);
      if (binding.receive_buffer_switch && ZU_Get_Log_Level() > 8) {
        ZU_Log(9, "Raw COM FP Media Binding - <- Sending up stack from : %s [%d Bytes]\n",
               binding.device_name.c_str(), buffer->data_size);
        log_dump(9, ZU_Router_Buffer_Get_Buffer(buffer), buffer->data_size);
      }
    }
    if (ZU_Router_Protocol_Send_Up_Stack(work.layer, buffer) == ZU_Status_SUCCESS) {
      bump(binding.frames_delivered);
    } else {
      bump(binding.frames_refused_above);
      ZU_Router_Buffer_Release(buffer);
    }
  }
}

routerProtocolHeaderStructure *obtain(FrameWork &work, uint32_t size) {
  ZU_Router_Buffer_Type pool = std::atomic_ref<ZU_Router_Buffer_Type>(work.layer->buffer_pool)
                                   .load(std::memory_order_acquire);
  return obtain_buffer_without_waiting(pool, size);
}

void take_frame(FrameWork &work) {
  SerialBinding &binding = work.binding;
  const uint32_t length = work.parser.payload_length();
  routerProtocolHeaderStructure *buffer = obtain(work, length);
  if (buffer == nullptr && work.queued > 0) {
    // The queue's buffers may be all the pool has: pass them on first.
    hand_up(work);
    buffer = obtain(work, length);
  }
  if (buffer == nullptr) {
    bump(binding.frames_without_buffer);
    if (binding.receive_switch) {
      LogHold hold(binding.log_semaphore);
      ZU_Log(4,
             "Raw COM FP Media Binding - ZU Router Buffer Obtain FAILED [Add more buffers to the "
             "buffer pool]!!!!\n");
    }
    return;
  }
  std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), work.parser.payload(), length);
  zu_dlist_add_at_end(&work.queue, &buffer->list_node);
  if (++work.queued >= binding.frame_queue_size) hand_up(work);
}

void log_rejection(const SerialBinding &binding, const SerialFrameRejection &rejection) {
  LogHold hold(binding.log_semaphore);
  switch (rejection.kind) {
    case SerialFrameRejection::Kind::kTooLong:
      ZU_Log(4, "Raw COM FP Media Binding - Frame Size (%d) Exceeded MAX MTU Size (%d)\n",
             rejection.length, binding.mtu);
      break;
    case SerialFrameRejection::Kind::kFooterOrCrc:
      ZU_Log(4,
             "Raw COM FP Media Binding - Frame Sync [%s], CRC Calculation [%s] (%04X, %04X), Next "
             "Header %d, Buffer Index %d\n",
             rejection.footer_ok ? "PASS" : "FAIL", rejection.crc_ok ? "PASS" : "FAIL",
             rejection.received_crc, rejection.computed_crc, rejection.next_header,
             rejection.index);
      break;
    case SerialFrameRejection::Kind::kSecondFooter:
      ZU_Log(4,
             "Raw COM FP Media Binding - Frame Sync (Footer 2nd Byte) [FAIL], Found char %02X, "
             "Next Header %d, Buffer Index %d\n",
             rejection.found, rejection.next_header, rejection.index);
      break;
  }
}

// Parses what the window holds.
void parse(FrameWork &work) {
  SerialBinding &binding = work.binding;
  for (;;) {
    switch (work.parser.next()) {
      case SerialFrameParser::Event::kNeedBytes:
        return;
      case SerialFrameParser::Event::kFrame:
        take_frame(work);
        break;
      case SerialFrameParser::Event::kRejected:
        bump(binding.frames_rejected);
        if (work.parser.rejection().kind == SerialFrameRejection::Kind::kTooLong)
          bump(binding.oversized_lengths);
        if (binding.receive_switch) log_rejection(binding, work.parser.rejection());
        break;
    }
  }
}

// Moves the raw ring's bytes into the window and parses them until the ring
// is empty, then hands the queue up.
void drain(FrameWork &work) {
  SerialBinding &binding = work.binding;
  while (running(binding)) {
    uint32_t room = 0;
    uint8_t *space = work.parser.space(&room);
    const int32_t moved = zu_fifo_pop(binding.raw_ring, space, room);
    if (moved > 0) {
      work.parser.commit(static_cast<uint32_t>(moved));
      if (binding.reader_waits.load(std::memory_order_seq_cst))
        ZU_Event_Flag_Set(binding.reader_flag, kRoom);
    }
    parse(work);
    if (moved <= 0 || zu_fifo_count(binding.raw_ring) <= 0) break;
  }
  hand_up(work);
}

}  // namespace

unsigned frame_thread_main(void *argument) {
  auto layer = static_cast<ZU_Router_Protocol_Type>(argument);
  SerialBinding &binding = binding_of(layer);
  auto *window = static_cast<uint8_t *>(ZU_Allocate_Cleared(binding.ring_size, 0));
  if (window == nullptr) {
    {
      LogHold hold(binding.log_semaphore);
      ZU_Log(1, "zu_fifo_alloc FAILED!!!\n");
    }
    binding.frame_thread.mark_ended();
    return static_cast<unsigned>(-1);
  }
  FrameWork work{layer, binding, {}, {}, 0};
  work.parser.start(window, binding.ring_size, binding.mtu);
  zu_dlist_init(&work.queue);
  for (;;) {
    uint32_t seen = 0;
    const ZU_Status waited = ZU_Event_Flag_Wait(binding.flag, kWakeValues, kWakeValues,
                                                ZU_EVENT_FLAG_WAIT_ANY, QOR_WAIT_FOREVER, &seen);
    if (waited != ZU_Status_SUCCESS) {
      // A flag that cannot be waited on would make the loop spin.
      if (binding.receive_switch) {
        LogHold hold(binding.log_semaphore);
        ZU_Log(4, "ZU_Event_Flag_Wait FAILED!!!!\n");
      }
      break;
    }
    if ((seen & kStop) != 0 || !running(binding)) break;
    bump(binding.wakeups);
    // Bytes the reader pushed after the last look, while `processing` still
    // said this thread would see them, are looked at again here.
    do {
      binding.processing.store(true, std::memory_order_seq_cst);
      drain(work);
      binding.processing.store(false, std::memory_order_seq_cst);
    } while (running(binding) && zu_fifo_count(binding.raw_ring) > 0);
  }
  while (zu_dlist_node *node = zu_dlist_remove_first(&work.queue))
    ZU_Router_Buffer_Release(buffer_of(node));
  ZU_Free(window);
  binding.frame_thread.mark_ended();
  return 0;
}

}  // namespace qor_internal::serial
