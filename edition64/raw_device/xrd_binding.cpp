// The raw-device media binding: labeled messages to and from a device of
// the device port interface, in the frames a message definition set
// describes.
//
// Ownership: the layer's private data holds the binding; the receive thread
// uses it (and nothing else of the layer) from enable to disable, which
// joins the thread before anything it reads is changed. The thread owns its
// byte ring and its work buffer, made when it starts and freed when it ends;
// the ring keeps the bytes of a frame not yet complete from one pass to the
// next. Every wait of a pass is bounded (a receive timeout without limit
// waits kXrdLongestPassWaitMs at a time, a router buffer is taken only when
// one is free), so a disable waits one pass at most. Transmit runs on the
// sender's thread under the transmit mutex and builds into a frame buffer
// made at initialize. The device is opened by initialize and by an enable
// after a disable, and closed once by the disable or delete that finds it
// open; enable, disable and delete run on the application's set-up thread.
// Counters are atomics read by the tests.
#include "edition64/raw_device/xrd_binding.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/containers/fifo/byte_ring.hpp"
#include "core/objects/object.hpp"
#include "edition64/raw_device/xrd_codec.hpp"
#include "qor/dev_port_if.h"
#include "qor/zu_log.h"
#include "qor/zu_message.h"
#include "qor/zu_mutex.h"
#include "qor/zu_raw_device.h"
#include "qor/zu_thread.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kStreamHeaderSize = ZU_MESSAGE_STREAM_HEADER_SIZE;
constexpr uint32_t kRingReads = 10;        // the ring holds ten reads
constexpr uint32_t kLargestFrameReads = 2;  // no frame is longer than two reads
constexpr size_t kThreadNameRoom = 64;
constexpr uint32_t kLongestReadBackOffMs = kXrdLongestPassWaitMs;

struct Counters {
  std::atomic<uint64_t> frames_found{0};
  std::atomic<uint64_t> messages_sent_up{0};
  std::atomic<uint64_t> unmatched_frames{0};
  std::atomic<uint64_t> empty_payloads{0};
  std::atomic<uint64_t> bad_lengths{0};
  std::atomic<uint64_t> bad_crcs{0};
  std::atomic<uint64_t> no_buffer{0};
  std::atomic<uint64_t> refused_above{0};
  std::atomic<uint64_t> read_failures{0};
  std::atomic<uint64_t> frames_written{0};
  std::atomic<uint64_t> write_failures{0};
  std::atomic<uint64_t> unsent_messages{0};
  std::atomic<uint64_t> ring_overflows{0};
};

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

struct Binding {
  xrd_message_definition_set set{};  // the application's descriptor, as it was at initialize
  dev_port_if_device_structure device{};
  bool device_open = false;  // under lifecycle
  uint32_t receive_timeout = 0;
  uint32_t transmit_timeout = 0;
  uint32_t send_switch = 0;
  uint32_t receive_switch = 0;
  std::atomic<uint32_t> received_count{0};
  char thread_name[kThreadNameRoom] = {};
  thread_spec thread{};
  ZU_Thread_Type receive_thread = nullptr;  // under lifecycle
  std::atomic<uint32_t> running{0};
  ZU_Mutex_Type receive_mutex = nullptr;
  ZU_Mutex_Type transmit_mutex = nullptr;
  ZU_Router_Protocol_Type layer = nullptr;
  uint8_t *frame = nullptr;  // transmit's frame buffer, under the transmit mutex
  uint32_t frame_room = 0;
  std::mutex lifecycle;
  Counters counters;

  uint32_t read_size() const { return set.read_size; }
  uint32_t largest_frame() const { return set.read_size * kLargestFrameReads; }
  uint32_t ring_capacity() const { return set.read_size * kRingReads; }
};

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

// A wait of one pass: the configured one, bounded when it has no limit.
uint32_t pass_wait(uint32_t timeout_ms) {
  return timeout_ms == QOR_WAIT_FOREVER ? kXrdLongestPassWaitMs : timeout_ms;
}

// "Buff Size %d\t", the bytes as "%02X" with a blank after every fourth,
// then `tail`, in one log line.
void log_bytes(const uint8_t *bytes, uint32_t length, const char *tail) {
  std::string line = "Buff Size " + std::to_string(length) + "\t";
  char hex[4];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    line += hex;
    if ((i + 1) % 4 == 0) line += ' ';
  }
  ZU_Log(9, "%s%s", line.c_str(), tail);
}

// Opens the device and sets its timeouts; a device that opened but could not
// be set up is closed again.
ZU_Status open_device(Binding &binding) {
  ZU_Status status = dev_port_if_Open(binding.device);
  if (status != ZU_Status_SUCCESS) return status;
  status = dev_port_if_Set_Timeout_Read(binding.device, pass_wait(binding.receive_timeout));
  if (status == ZU_Status_SUCCESS)
    status = dev_port_if_Set_Timeout_Write(binding.device, binding.transmit_timeout);
  if (status != ZU_Status_SUCCESS) dev_port_if_Close(binding.device);
  return status;
}

// ---- Receive ------------------------------------------------------------------

// Hands one frame's message up: the payload converted straight into a
// router buffer behind the room of its stream header.
void on_frame(void *context, uint32_t definition, const uint8_t *frame, uint32_t length) {
  Binding &binding = *static_cast<Binding *>(context);
  Counters &counters = binding.counters;
  if (frame == nullptr) {
    count(length == XRD_DROP_BAD_CRC ? counters.bad_crcs : counters.bad_lengths);
    return;
  }
  count(counters.frames_found);
  uint32_t needed = 0, label = 0, domain = 0;
  const int sized = xrd_frame_to_payload(&binding.set, definition, frame, length, nullptr, 0,
                                         &needed, &label, &domain);
  if (sized == 0) {  // nothing to send
    count(counters.empty_payloads);
    return;
  }
  if (sized != 8) {
    count(counters.unmatched_frames);
    ZU_Log(1, "XRD - Raw to QOR failed\n");
    return;
  }
  const uint64_t room = uint64_t{kStreamHeaderSize} + needed;
  routerProtocolHeaderStructure *buffer =
      room <= UINT32_MAX
          ? obtain_buffer_without_waiting(binding.layer->buffer_pool, static_cast<uint32_t>(room))
          : nullptr;
  if (buffer != nullptr && buffer->capacity < room) {
    ZU_Router_Buffer_Release(buffer);
    buffer = nullptr;
  }
  uint8_t *message = buffer != nullptr ? ZU_Router_Buffer_Get_Buffer(buffer) : nullptr;
  if (message == nullptr) {
    if (buffer != nullptr) ZU_Router_Buffer_Release(buffer);
    count(counters.no_buffer);
    if (binding.receive_switch != 0) {
      std::fputs("xrd Media Binding (COM) - ZU Router Buffer Obtain FAILED!!!!\n", stdout);
      std::fflush(stdout);
    }
    ZU_Log(1, "XRD - Raw to QOR failed\n");
    return;
  }
  uint32_t payload_length = 0;
  xrd_frame_to_payload(&binding.set, definition, frame, length, message + kStreamHeaderSize,
                       buffer->capacity - kStreamHeaderSize, &payload_length, &label, &domain);
  buffer->router_header.size = payload_length;
  buffer->data_size = kStreamHeaderSize + payload_length;
  // The formatter leaves the source node alone: clear the room first.
  std::memset(message, 0, kStreamHeaderSize);
  ZU_Message_Format_Stream_Header(message, payload_length, payload_length, 0, label, domain, 0, 0,
                                  0);
  const uint32_t received = binding.received_count.fetch_add(1, std::memory_order_relaxed);
  if (binding.receive_switch != 0) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " MSG %u # %X\n\n", static_cast<unsigned>(label),
                  static_cast<unsigned>(received));
    log_bytes(message + kStreamHeaderSize, payload_length, tail);
  }
  if (ZU_Router_Protocol_Send_Up_Stack(binding.layer, buffer) == ZU_Status_SUCCESS) {
    count(counters.messages_sent_up);
  } else {
    ZU_Router_Buffer_Release(buffer);
    count(counters.refused_above);
  }
}

// The receive thread's own things: the ring of bytes that wait for the rest
// of their frame, and the buffer the frames are found in.
class ReceiveResources {
 public:
  explicit ReceiveResources(uint32_t capacity) : capacity_(capacity) {
    if (zu_fifo_alloc(&ring_, capacity, 0) != 0) ring_ = nullptr;
    bytes_ = static_cast<uint8_t *>(ZU_Allocate(capacity));
  }
  ~ReceiveResources() {
    if (ring_ != nullptr) zu_fifo_free(ring_);
    ZU_Free(bytes_);
  }
  ReceiveResources(const ReceiveResources &) = delete;
  ReceiveResources &operator=(const ReceiveResources &) = delete;

  bool ok() const { return ring_ != nullptr && bytes_ != nullptr; }
  uint8_t *bytes() { return bytes_; }
  uint32_t capacity() const { return capacity_; }

  // Moves the waiting bytes to the front of the buffer; their number.
  uint32_t take_waiting() {
    const int32_t waiting = zu_fifo_count(ring_);
    if (waiting <= 0) return 0;
    const int32_t taken = zu_fifo_pop(ring_, bytes_, static_cast<uint32_t>(waiting));
    return taken > 0 ? static_cast<uint32_t>(taken) : 0;
  }
  // Puts bytes back to wait; false (the ring emptied) when they did not fit.
  bool keep_waiting(const uint8_t *bytes, uint32_t count) {
    if (count == 0) return true;
    if (zu_fifo_push(ring_, bytes, count) == static_cast<int32_t>(count)) return true;
    zu_fifo_clear(ring_);
    return false;
  }

 private:
  uint32_t capacity_;
  zu_fifo *ring_ = nullptr;
  uint8_t *bytes_ = nullptr;
};

// One pass: the device read behind the bytes that wait, then the frames in
// them under the receive mutex. False when the thread must end with *result.
bool receive_pass(Binding &binding, ReceiveResources &resources, uint32_t &read_back_off,
                  bool &read_failure_logged, ZU_Status &result) {
  uint8_t *bytes = resources.bytes();
  const uint32_t waiting = resources.take_waiting();
  const uint32_t asked = std::min(binding.read_size(), resources.capacity() - waiting);
  int32_t got = 0;
  if (asked != 0) got = dev_port_if_Read(binding.device, bytes + waiting, asked);
  if (got < 0) {
    count(binding.counters.read_failures);
    if (!read_failure_logged && binding.receive_switch != 0)
      ZU_Log(8, "xrd Media Binding - Read FAILED!!!!\n");
    read_failure_logged = true;  // once until a read works again
    resources.keep_waiting(bytes, waiting);
    ZU_Thread_Delay(read_back_off);
    read_back_off = std::min(read_back_off * 2, kLongestReadBackOffMs);
    return true;
  }
  read_back_off = 1;
  read_failure_logged = false;
  if (got == 0 && asked != 0) {
    resources.keep_waiting(bytes, waiting);
    ZU_Thread_Delay(1);
    return true;
  }
  const uint32_t held = waiting + static_cast<uint32_t>(got);
  const ZU_Status locked =
      ZU_Mutex_Lock(binding.receive_mutex, 0, pass_wait(binding.receive_timeout));
  if (locked != ZU_Status_SUCCESS) {
    if (!resources.keep_waiting(bytes, held)) count(binding.counters.ring_overflows);
    if (locked == ZU_Status_TIMEOUT) return true;
    result = locked;
    return false;
  }
  const uint32_t consumed =
      xrd_find_frames(&binding.set, bytes, held, binding.largest_frame(), on_frame, &binding);
  if (!resources.keep_waiting(bytes + consumed, held - consumed))
    count(binding.counters.ring_overflows);
  if (ZU_Mutex_Unlock(binding.receive_mutex) != ZU_Status_SUCCESS)
    binding.running.store(0, std::memory_order_release);
  return true;
}

unsigned receive_thread(void *argument) {
  Binding &binding = *static_cast<Binding *>(argument);
  ReceiveResources resources(binding.ring_capacity());
  if (!resources.ok()) {
    if (binding.receive_switch != 0) ZU_Log(8, "xrd Media Binding - Fifo Alloc FAILED!!!!\n");
    return ZU_Status_PORT_ERROR;
  }
  // The layer is marked enabled just after its enable returns; what the
  // device sent meanwhile waits for it rather than being refused above.
  while (binding.running.load(std::memory_order_acquire) != 0 &&
         ZU_Router_Protocol_Enabled(binding.layer) == 0)
    ZU_Thread_Delay(1);
  uint32_t read_back_off = 1;
  bool read_failure_logged = false;
  ZU_Status result = ZU_Status_SUCCESS;
  while (binding.running.load(std::memory_order_acquire) != 0)
    if (!receive_pass(binding, resources, read_back_off, read_failure_logged, result)) break;
  return result;
}

// ---- Life cycle ---------------------------------------------------------------

// Stops the receive thread and closes the device where that is still to do.
void stop(Binding &binding) {
  if (binding.receive_thread != nullptr) {
    binding.running.store(0, std::memory_order_release);
    ZU_Thread_Join(binding.receive_thread);
    ZU_Thread_Delete(binding.receive_thread);
    binding.receive_thread = nullptr;
  }
  if (binding.device_open) {
    dev_port_if_Close(binding.device);
    binding.device_open = false;
  }
}

uint32_t xrd_size(const void *) { return sizeof(Binding); }

ZU_Status create_mutex(const char *name, ZU_Mutex_Type *mutex) {
  ZU_Status status = ZU_Status_SUCCESS;
  *mutex = ZU_Mutex_Create_Dynamic(name, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE, 0, &status);
  if (*mutex == nullptr && status == ZU_Status_SUCCESS) status = ZU_Status_NO_MEMORY;
  return *mutex != nullptr ? ZU_Status_SUCCESS : status;
}

// A set the receive thread can work with: definitions to read, a read size
// whose ring fits a signed 32-bit count.
ZU_Status check_set(const xrd_message_definition_set *set) {
  if (set == nullptr || set->definitions == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (set->definition_count == 0 || set->read_size == 0 ||
      uint64_t{set->read_size} * kRingReads > INT32_MAX)
    return ZU_Status_INVALID_PARAMETER;
  return ZU_Status_SUCCESS;
}

ZU_Status xrd_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *binding = new (zu_router_protocol_private_data(layer)) Binding;
  binding->layer = layer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto &record = *static_cast<const raw_media_binding_configuration_structure *>(configuration);
  const ZU_Status checked = check_set(record.MESSAGE_DEFINITIONS);
  if (checked != ZU_Status_SUCCESS) return checked;
  binding->set = *record.MESSAGE_DEFINITIONS;
  xrd_store_crc_width_classes(binding->set);
  binding->device.kind = binding->set.definitions[0].device_kind;
  binding->receive_timeout = record.RXTIMEOUT;
  binding->transmit_timeout = record.TXTIMEOUT;
  binding->send_switch = record.DISPLAY_DEBUG_SEND;
  binding->receive_switch = record.DISPLAY_DEBUG_RECV;
  // The record's texts may go once the stack is built: keep a copy.
  binding->thread = record.RECV_THREAD;
  if (record.RECV_THREAD.name != nullptr) {
    std::strncpy(binding->thread_name, record.RECV_THREAD.name, kThreadNameRoom - 1);
    binding->thread.name = binding->thread_name;
  }

  binding->frame_room = xrd_largest_frame(binding->set);
  binding->frame = static_cast<uint8_t *>(ZU_Allocate(binding->frame_room));
  if (binding->frame == nullptr) return ZU_Status_NO_MEMORY;
  ZU_Status status = create_mutex("xrdConfigRxMutex", &binding->receive_mutex);
  if (status == ZU_Status_SUCCESS) status = create_mutex("xrdConfigTxMutex", &binding->transmit_mutex);
  if (status == ZU_Status_SUCCESS) status = dev_port_if_SelectDevice(&binding->device);
  if (status != ZU_Status_SUCCESS) return status;
  status = open_device(*binding);
  binding->device_open = status == ZU_Status_SUCCESS;
  return status;
}

ZU_Status xrd_enable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  std::lock_guard lifecycle(binding.lifecycle);
  ZU_Log(9, "Enable xrd Media Binding\n");
  if (binding.receive_thread != nullptr) return ZU_Status_SUCCESS;
  if (!binding.device_open) {
    const ZU_Status opened = open_device(binding);
    if (opened != ZU_Status_SUCCESS) return opened;
    binding.device_open = true;
  }
  binding.running.store(1, std::memory_order_release);
  const ZU_Status created = ZU_Thread_Create_Ex(
      binding.thread.name, binding.thread.stack_size, binding.thread.priority,
      binding.thread.affinity_mask, receive_thread, &binding, &binding.receive_thread);
  if (created != ZU_Status_SUCCESS) {
    ZU_Log(9, "ZU_Thread_Create_Ext xrd Media Binding: Failed %08X (%d)\n",
           static_cast<unsigned>(created), static_cast<int>(created));
    // No thread runs: nothing for a disable to join.
    binding.running.store(0, std::memory_order_release);
    if (binding.receive_thread != nullptr) ZU_Thread_Delete(binding.receive_thread);
    binding.receive_thread = nullptr;
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
}

ZU_Status xrd_disable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  std::lock_guard lifecycle(binding.lifecycle);
  stop(binding);
  ZU_Log(9, "Disable xrd Media Binding\n");
  return ZU_Status_SUCCESS;
}

// Also runs after a failed initialize, on whatever it left.
ZU_Status xrd_destroy(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  ZU_Log(9, "Delete xrd Media Binding\n");
  {
    std::lock_guard lifecycle(binding.lifecycle);
    stop(binding);
  }
  if (binding.receive_mutex != nullptr) ZU_Mutex_Delete(binding.receive_mutex);
  if (binding.transmit_mutex != nullptr) ZU_Mutex_Delete(binding.transmit_mutex);
  ZU_Free(binding.device.operations);
  ZU_Free(binding.frame);
  ZU_Log(9, "Disable xrd Media Binding\n");
  binding.~Binding();
  return ZU_Status_SUCCESS;
}

// ---- Transmit -----------------------------------------------------------------

ZU_Status xrd_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Binding &binding = binding_of(layer);
  const uint8_t *message = ZU_Router_Buffer_Get_Buffer(buffer);
  if (message == nullptr) return ZU_Status_INVALID_HANDLE;
  // The payload (the router header's size of bytes) follows the stream header.
  const uint32_t payload_length = buffer->router_header.size;
  if (buffer->data_size > buffer->capacity ||
      uint64_t{kStreamHeaderSize} + payload_length > buffer->data_size)
    return ZU_Status_INVALID_PARAMETER;
  const ZU_Status locked = ZU_Mutex_Lock(binding.transmit_mutex, 0, binding.transmit_timeout);
  if (locked != ZU_Status_SUCCESS) return locked;

  uint32_t label = 0;
  ZU_Message_Peek_Stream(message, 0, kStreamHeaderSize, &label, nullptr, nullptr, nullptr);
  const uint8_t *payload = message + kStreamHeaderSize;
  uint32_t frame_length = 0;
  const int built = xrd_build_frame(&binding.set, label, payload, payload_length, binding.frame,
                                    binding.frame_room, &frame_length);
  if (binding.send_switch != 0) {
    char tail[32];
    std::snprintf(tail, sizeof tail, " MSG %u\n\n", static_cast<unsigned>(label));
    log_bytes(payload, payload_length, tail);
    if (built == 0) log_bytes(binding.frame, frame_length, tail);
  }
  ZU_Status result = ZU_Status_SUCCESS;
  if (built == 0) {
    const int32_t written = dev_port_if_Write(binding.device, binding.frame, frame_length);
    if (written == static_cast<int32_t>(frame_length)) {
      count(binding.counters.frames_written);
    } else {
      if (binding.send_switch != 0) {
        if (written < 0) ZU_Log(9, "could not write to raw device \n");
        ZU_Log(9, "Did not write all %d bytes only wrote %d bytes\n",
               static_cast<int>(frame_length), static_cast<int>(written < 0 ? 0 : written));
      }
      count(binding.counters.write_failures);
      result = ZU_Status_PORT_ERROR;  // the caller keeps the buffer
    }
  } else {
    // No entry carries the label, or the message does not fill its frame:
    // the message is dropped.
    count(binding.counters.unsent_messages);
  }
  if (result == ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  const ZU_Status unlocked = ZU_Mutex_Unlock(binding.transmit_mutex);
  return result != ZU_Status_SUCCESS ? result : unlocked;
}

ZU_Status xrd_receive(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *) {
  return ZU_Status_WRONG_DIRECTION;  // nothing comes to a binding from below
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = xrd_size;
  operations.initialize = xrd_initialize;
  operations.enable = xrd_enable;
  operations.disable = xrd_disable;
  operations.destroy = xrd_destroy;
  operations.transmit = xrd_transmit;
  operations.receive = xrd_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_media_binding_xrd_operations =
    make_operations();

}  // namespace

bool xrd_binding_counters(ZU_Router_Protocol_Type layer, XrdBindingCounters *counters) {
  if (counters == nullptr || !is_live(layer) ||
      layer->operations != &zu_media_binding_xrd_operations)
    return false;
  const Counters &c = binding_of(layer).counters;
  *counters = XrdBindingCounters{
      c.frames_found.load(),   c.messages_sent_up.load(), c.unmatched_frames.load(),
      c.empty_payloads.load(), c.bad_lengths.load(),      c.bad_crcs.load(),
      c.no_buffer.load(),      c.refused_above.load(),    c.read_failures.load(),
      c.frames_written.load(), c.write_failures.load(),   c.unsent_messages.load(),
      c.ring_overflows.load()};
  return true;
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_xrd(void) {
  return &qor_internal::zu_media_binding_xrd_operations;
}
