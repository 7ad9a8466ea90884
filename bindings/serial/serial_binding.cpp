// The serial media binding's operations table: initialize, enable, disable,
// delete and transmit (the ownership rule of the private data is in
// serial_binding.hpp).
//
// Initialize checks the sizes and makes everything the layer keeps; enable
// opens the port and starts "RawRecveiverMB" and then "FrameProcessingMB",
// undoing all of it when a step fails; disable clears the run word, wakes
// both threads, closes the port and joins them; delete stops a thread still
// running before anything it uses goes, and deletes the timer before the
// flag it signals. Transmit builds each frame in the one frame area under
// the transmit lock, so that two senders never share it.
#include <cstring>
#include <new>

#include "bindings/serial/serial_binding.hpp"
#include "bindings/serial/serial_frame.hpp"
#include "core/objects/object.hpp"
#include "protocols/layer_log.hpp"
#include "qor/zu_log.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal::serial {
namespace {

constexpr const char *kReaderThreadName = "RawRecveiverMB";
constexpr const char *kFrameThreadName = "FrameProcessingMB";
#if QOR_OLDER_EDITION
constexpr uint32_t kJoinLimit = QOR_WAIT_FOREVER;
#else
constexpr uint32_t kJoinLimit = 1000;
#endif

// Initialize's own result for a raw ring it cannot make.
constexpr ZU_Status kNoRing = static_cast<ZU_Status>(-1);
// Enable's result for a port it cannot open or set up.
constexpr ZU_Status kNoPort = static_cast<ZU_Status>(-1);

// What initialize made, the timer first so that no tick signals a flag
// that is gone.
void delete_objects(SerialBinding &binding) {
  binding.wake.destroy();
  if (binding.raw_ring != nullptr) {
    zu_fifo_free(binding.raw_ring);
    binding.raw_ring = nullptr;
  }
  ZU_Free(binding.frame_area);
  binding.frame_area = nullptr;
  delete_layer_flag(&binding.reader_flag);
  delete_layer_flag(&binding.flag);
  delete_log_semaphore(&binding.log_semaphore);
}

void log_line(const SerialBinding &binding, int32_t level, const char *text) {
  LogHold hold(binding.log_semaphore);
  ZU_Log(level, "%s", text);
}

// Takes the port out and closes it; false when the close failed.
bool close_port(SerialBinding &binding) {
  port_Serial_Type port = binding.port.exchange(nullptr, std::memory_order_acq_rel);
  return port == nullptr || port_Serial_Close(port) == port_Status_SUCCESS;
}

// Stops the threads that run: the run word, the stop values, the port's
// close (which wakes a blocked read), then a join of each within `limit`.
// The first join failure, else the close's failure (2), else 0.
ZU_Status stop_threads(SerialBinding &binding, uint32_t limit, bool log_close_failure) {
  binding.run.store(false, std::memory_order_seq_cst);
  ZU_Event_Flag_Set(binding.flag, kStop);
  ZU_Event_Flag_Set(binding.reader_flag, kStop);
  ZU_Status result = ZU_Status_SUCCESS;
  if (!close_port(binding)) {
    if (log_close_failure) log_line(binding, 1, "Could not close comm port \n");
    result = ZU_Status_PORT_ERROR;
  }
  const ZU_Status reader_joined = binding.reader_thread.join(limit);
  const ZU_Status frame_joined = binding.frame_thread.join(limit);
  // The ring's writer and reader have both ended: nothing races the emptying.
  if (!binding.reader_thread.started() && !binding.frame_thread.started())
    zu_fifo_clear(binding.raw_ring);
  if (reader_joined != ZU_Status_SUCCESS) return reader_joined;
  if (frame_joined != ZU_Status_SUCCESS) return frame_joined;
  return result;
}

// ---- operations ----------------------------------------------------------------

uint32_t serial_size(const void *) { return sizeof(SerialBinding); }

ZU_Status serial_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *binding = new (zu_router_protocol_private_data(layer)) SerialBinding;
  binding->self = layer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto &record = *static_cast<const serial_media_binding_configuration_structure *>(
      configuration);
  binding->device_name = record.DEVICE_NAME != nullptr ? record.DEVICE_NAME : "";
  binding->baud_rate = record.BAUD_RATE;
  binding->data_bits = record.DATA_BITS;
  binding->stop_bits = record.STOP_BITS;
  binding->parity = record.PARITY;
  binding->flow_control = record.FLOW_CONTROL;
  binding->processing_period_ms = record.RECV_PROCESSING_DELAY;
  binding->mtu = record.MTU_SIZE;
  binding->frame_queue_size = record.RECV_MESSAGE_QUEUE_SIZE;
  binding->ring_size = record.RECV_MESSAGE_FIFO_SIZE;
  binding->send_switch = record.DISPLAY_DEBUG_SEND != 0;
  binding->send_buffer_switch = record.DISPLAY_DEBUG_SEND_BUFFER != 0;
  binding->receive_switch = record.DISPLAY_DEBUG_RECV != 0;
  binding->receive_buffer_switch = record.DISPLAY_DEBUG_RECV_BUFFER != 0;
  binding->reader_settings.copy(record.RECV_THREAD, kReaderThreadName);
  binding->frame_settings.copy(record.FRAME_THREAD, kFrameThreadName);

  // An MTU of 0 carries nothing, a frame queue of 0 never lets the parser
  // run, and a ring smaller than a whole frame would make the parser wait
  // for bytes that can never be there.
  if (binding->mtu == 0 || binding->mtu > kSerialLargestMtu || binding->frame_queue_size == 0 ||
      uint64_t{binding->ring_size} < uint64_t{binding->mtu} + kSerialFrameOverhead)
    return ZU_Status_INVALID_PARAMETER;

  auto fail = [binding](ZU_Status status) {
    delete_objects(*binding);
    return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  };
  binding->frame_area =
      static_cast<uint8_t *>(ZU_Allocate_Cleared(binding->mtu + kSerialFrameOverhead, 0));
  if (binding->frame_area == nullptr) return fail(ZU_Status_NO_MEMORY);
  ZU_Status status = ZU_Status_SUCCESS;
  if ((status = create_log_semaphore(&binding->log_semaphore)) != ZU_Status_SUCCESS ||
      (status = create_layer_flag(&binding->flag)) != ZU_Status_SUCCESS ||
      (status = create_layer_flag(&binding->reader_flag)) != ZU_Status_SUCCESS ||
      (status = binding->wake.start(binding->flag, kPeriodic, binding->processing_period_ms)) !=
          ZU_Status_SUCCESS)
    return fail(status);
  if (zu_fifo_alloc(&binding->raw_ring, binding->ring_size, 0) != 0) {
    log_line(*binding, 1, "zu_fifo_alloc FAILED!!!\n");
    fail(ZU_Status_SUCCESS);
    return kNoRing;
  }
  if (binding->any_switch()) log_line(*binding, 8, "Initialize Serial Media Binding\n");
  return ZU_Status_SUCCESS;
}

ZU_Status serial_enable(ZU_Router_Protocol_Type layer) {
  SerialBinding &binding = binding_of(layer);
  if (binding.any_switch()) log_line(binding, 8, "Enable Raw COM Media Binding\n");
  // Threads that an earlier disable could not join in time were told to
  // stop; new ones must not share the rings and the port with them.
  ZU_Status status = stop_threads(binding, kJoinLimit, false);
  if (status != ZU_Status_SUCCESS) return status;
  // Every good frame goes up in a buffer of its length.
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
  if (!pool_holds_buffer_of(pool, binding.mtu)) {
    LogHold hold(binding.log_semaphore);
    ZU_Log(1, "Raw COM Media Binding: the buffer pool holds no buffer of %u bytes\n", binding.mtu);
    return ZU_Status_TOO_BIG;
  }

  port_Serial_Type port = nullptr;
  if (port_Serial_Open(binding.device_name.c_str(), binding.baud_rate, binding.data_bits,
                       binding.stop_bits, binding.parity, binding.flow_control,
                       &port) != port_Status_SUCCESS) {
    log_line(binding, 1, "Could not configure comm port parameters\n");
    return kNoPort;
  }
  if (port_Serial_Set_Timeouts(port) != port_Status_SUCCESS) {
    log_line(binding, 1, "Could not configure timeout comm port parameters\n");
    port_Serial_Close(port);
    return kNoPort;
  }
  binding.port.store(port, std::memory_order_release);
  // Stop values that ended threads never took must not end the new ones.
  ZU_Event_Flag_Clear(binding.flag, kWakeValues);
  ZU_Event_Flag_Clear(binding.reader_flag, kReaderValues);
  zu_fifo_clear(binding.raw_ring);
  binding.processing.store(false, std::memory_order_seq_cst);
  binding.reader_waits.store(false, std::memory_order_seq_cst);
  binding.run.store(true, std::memory_order_seq_cst);

  LayerThread *failed = nullptr;
  if ((status = binding.reader_thread.start(binding.reader_settings.spec, &reader_thread_main,
                                            layer)) != ZU_Status_SUCCESS)
    failed = &binding.reader_thread;
  else if ((status = binding.frame_thread.start(binding.frame_settings.spec, &frame_thread_main,
                                                layer)) != ZU_Status_SUCCESS)
    failed = &binding.frame_thread;
  if (failed != nullptr) {
    {
      LogHold hold(binding.log_semaphore);
      ZU_Log(1, "ZU_Thread_Create_Ext Raw COM Media Binding: Failed %08X (%d)\n", status,
             static_cast<int>(status));
    }
    // Nothing of this enable stays: the thread that started, the port.
    stop_threads(binding, QOR_WAIT_FOREVER, false);
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
}

ZU_Status serial_disable(ZU_Router_Protocol_Type layer) {
  SerialBinding &binding = binding_of(layer);
  if (binding.any_switch()) log_line(binding, 8, "Disable Raw COM Media Binding\n");
  return stop_threads(binding, kJoinLimit, true);
}

// Also runs on whatever a failed initialize left.
ZU_Status serial_destroy(ZU_Router_Protocol_Type layer) {
  SerialBinding *binding = &binding_of(layer);
  if (binding->any_switch()) log_line(*binding, 8, "Delete Raw COM Media Binding\n");
  // Never disabled, or a join ran out of time: the threads use the rings,
  // the flags and the port, so they must have ended before those go.
  stop_threads(*binding, QOR_WAIT_FOREVER, false);
  delete_objects(*binding);
  binding->~SerialBinding();
  return ZU_Status_SUCCESS;
}

void log_sent_frame(const SerialBinding &binding, const uint8_t *frame, uint32_t count) {
  LogHold hold(binding.log_semaphore);
  if (binding.send_switch) {
    const uint16_t inline_crc = serial_crc16(frame + kSerialHeaderBytes, count);
    ZU_Log(8, "-> Raw sending out com: %s - CRC %04X, Inline %04X - FRAME SIZE %04X (%d)\n",
           binding.device_name.c_str(), (frame[4] << 8) | frame[5], inline_crc, count - 1, count);
  }
  if (binding.send_buffer_switch) {
    ZU_Log(8, "-> Raw sending out com: %s [%d Bytes]\n", binding.device_name.c_str(), count);
    ZU_Log(8, "%02X%02X %02X%02X %02X%02X\n", frame[0], frame[1], frame[2], frame[3], frame[4],
           frame[5]);
    log_dump(8, frame + kSerialHeaderBytes, count);
    ZU_Log(8, "%02X\n", frame[kSerialHeaderBytes + count]);
    ZU_Log(8, "\n");
  }
}

ZU_Status serial_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  SerialBinding &binding = binding_of(layer);
  const uint32_t count = buffer->data_size;
  // The length field holds count - 1: an empty buffer would go out as a
  // frame of 65536 bytes that every receiver refuses.
  if (count == 0) return ZU_Status_INVALID_PARAMETER;
  if (count > binding.mtu) {
    if (binding.send_switch) {
      LogHold hold(binding.log_semaphore);
      ZU_Log(4, "Attempting to send %d bytes while MAX MTU Size is %d bytes\n", count,
             binding.mtu);
    }
    return ZU_Status_TOO_BIG;
  }
  const uint8_t *payload = ZU_Router_Buffer_Get_Buffer(buffer);
  if (payload == nullptr) return ZU_Status_INVALID_PARAMETER;
  std::lock_guard lock(binding.transmit_lock);
  const uint32_t frame_size = build_serial_frame(binding.frame_area, payload, count);
  if (binding.send_switch || binding.send_buffer_switch)
    log_sent_frame(binding, binding.frame_area, count);
  port_Serial_Type port = binding.port.load(std::memory_order_acquire);
  const int32_t written =
      port != nullptr ? port_Serial_Write(port, binding.frame_area, frame_size) : -1;
  if (written < 0) {
    LogHold hold(binding.log_semaphore);
    ZU_Log(4, "could not write to comm port: %s\n", binding.device_name.c_str());
    return ZU_Status_PORT_ERROR;
  }
  if (static_cast<uint32_t>(written) < frame_size) {
    // The receiver resynchronises on the next frame; the caller learns
    // that this one did not go out whole.
    if (binding.send_switch) {
      LogHold hold(binding.log_semaphore);
      ZU_Log(4, "Did not write all %d bytes only wrote %d bytes to : %s\n", frame_size, written,
             binding.device_name.c_str());
    }
    return ZU_Status_PORT_ERROR;
  }
  bump(binding.frames_sent);
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

// Nothing is sent up into the bottom of a stack.
ZU_Status serial_receive(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *) {
  return ZU_Status_NOT_FOUND;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = serial_size;
  operations.initialize = serial_initialize;
  operations.enable = serial_enable;
  operations.disable = serial_disable;
  operations.destroy = serial_destroy;
  operations.transmit = serial_transmit;
  operations.receive = serial_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_media_binding_serial_operations =
    make_operations();

}  // namespace

SerialBinding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<SerialBinding *>(zu_router_protocol_private_data(layer));
}

static_assert(alignof(SerialBinding) <= ZU_ROUTER_PRIVATE_DATA_ALIGNMENT);

}  // namespace qor_internal::serial

namespace qor_internal {

bool serial_binding_counters(ZU_Router_Protocol_Type layer, SerialBindingCounters *counters) {
  if (counters == nullptr || !is_live(layer) ||
      layer->operations != &serial::zu_media_binding_serial_operations)
    return false;
  const serial::SerialBinding &binding = serial::binding_of(layer);
  auto get = [](const serial::Count &count) { return count.load(std::memory_order_relaxed); };
  *counters = SerialBindingCounters{get(binding.frames_sent),
                                    get(binding.bytes_read),
                                    get(binding.read_failures),
                                    get(binding.frames_delivered),
                                    get(binding.frames_refused_above),
                                    get(binding.frames_without_buffer),
                                    get(binding.frames_rejected),
                                    get(binding.oversized_lengths),
                                    get(binding.wakeups),
                                    binding.reader_thread.running(),
                                    binding.frame_thread.running()};
  return true;
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_serial(
    void) {
  return &qor_internal::serial::zu_media_binding_serial_operations;
}
