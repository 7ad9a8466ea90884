// The MQ media binding: a stack's frames between two processes of one host
// over a pair of named pipes (port_MQ_*). Each frame is the buffer's data,
// one pipe message each way; nothing is added.
//
// Ownership: a Link is the named-pipe queue with everything the receive
// thread reads, in a block of its own that the layer and the thread hold
// one reference each on. Initialize makes the layer's first link; disable
// gives the link up and enable makes a new one. The receive thread waits in
// the port layer beside the link's wake descriptor: on the peer's pipe when
// it is connected, and for RECV_PROCESSING_DELAY ms between attempts to
// connect while the pipe is not there, so an absent peer costs nothing.
// Disable clears the run flag, signals the wake descriptor and joins with a
// limit; a thread that outlives the limit keeps the link, queue included,
// and closes it when it ends, so nothing it uses is closed under it.
// Transmit reaches the layer's link under `send_guard`, which disable holds
// to take the link away, so a queue is never closed under a send. The
// receive thread never waits for a buffer: a message that finds none is
// dropped and counted.
#include "bindings/mq/mq_binding.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "bindings/common/binding_operations.hpp"
#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "core/port/port_mq_internal.hpp"
#include "qor/zu_log.h"
#include "qor/zu_mq_binding.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

constexpr char kDefaultThreadName[] = "MqMBReceiver";
constexpr uint32_t kQueueMessageCount = 100;
constexpr uint32_t kQueuePipeTimeout = 100;
#if !QOR_OLDER_EDITION
constexpr uint32_t kJoinLimitMs = 1000;
#endif
constexpr uint32_t kDumpRow = 32;
// How long the receive thread waits before it offers a frame again to a
// layer above that could not take it.
constexpr uint32_t kPendingRetryMs = 1;

std::atomic<size_t> queues_open{0};

// The binding's lines. Older edition: straight to standard output, whether
// the logger is on or not and whatever its level.
void mq_log(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void mq_log(int32_t level, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
#if QOR_OLDER_EDITION
  (void)level;
  std::fputs(line, stdout);
  std::fflush(stdout);
#else
  ZU_Log(level, "%s", line);
#endif
}

bool dumps_wanted() {
#if QOR_OLDER_EDITION
  return true;
#else
  return ZU_Get_Log_Level() >= 9;
#endif
}

// "Shared Memory RX: " / "TX: " and the bytes: "%02X " each, one extra blank
// after the eighth byte of each row of 32, a line break after every 32nd
// byte and one at the end; written as one piece so that it stays together.
void dump_frame(const char *title, const uint8_t *data, uint32_t length) {
  if (!dumps_wanted()) return;
  std::string text = title;
  text.reserve(text.size() + length * 3 + length / kDumpRow * 2 + 2);
  char cell[4];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", data[i]);
    text += cell;
    if ((i + 1) % kDumpRow == 0)
      text += '\n';
    else if ((i + 1) % kDumpRow == 8)
      text += ' ';
  }
  text += '\n';
#if QOR_OLDER_EDITION
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
#else
  ZU_Log(9, "%s", text.c_str());
#endif
}

struct Link {
  port_MQ_Type queue = nullptr;
  io::WakeDescriptor wake;
  ZU_Router_Protocol_Type layer = nullptr;
  ZU_Router_Buffer_Type pool = nullptr;
  uint32_t mtu = 0;
  uint32_t retry_ms = 1;
  bool receive_switch = false;
  port_Thread_Handle thread = 0;
  std::atomic<bool> run{false};
  std::atomic<bool> ended{false};
  std::atomic<int> references{1};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> oversized{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> no_buffer{0};
  std::atomic<uint64_t> peer_losses{0};
};

// Closes the link's queue and frees the link; the close's result.
port_Status close_link(Link *link) {
  const port_Status closed = link->queue != nullptr ? port_MQ_Close(link->queue) : 0;
  if (link->queue != nullptr) queues_open.fetch_sub(1, std::memory_order_release);
  link->~Link();
  ZU_Free(link);
  return closed;
}

// Gives up one reference; the last one closes the link. True when this was
// the last, with the close's result in `closed`.
bool drop(Link *link, port_Status *closed = nullptr) {
  if (link->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  const port_Status result = close_link(link);
  if (closed != nullptr) *closed = result;
  return true;
}

// The private data of a binding layer.
struct Binding {
  bool initialized = false;
  std::string local_name;
  std::string remote_name;
  uint32_t receive_delay = 0;
  uint32_t send_delay = 0;
  uint32_t mtu = 0;
  bool send_switch = false;
  bool receive_switch = false;
  std::string thread_name;
  uint32_t thread_stack_size = 0;
  int32_t thread_priority = 0;
  uintptr_t thread_affinity = 0;
  ZU_Router_Protocol_Type layer = nullptr;

  std::mutex state_guard;  // initialize, enable, disable, delete, totals
  bool receiving = false;  // the link's receive thread was started
  MqBindingCounters totals{};
  uint64_t refused_peers_before = 0;  // of queues already closed

  std::mutex send_guard;  // the link as transmit sees it
  Link *link = nullptr;   // changed under both mutexes

  bool any_switch() const { return send_switch || receive_switch; }
};
static_assert(alignof(Binding) <= ZU_ROUTER_PRIVATE_DATA_ALIGNMENT);

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

bool is_binding_layer(ZU_Router_Protocol_Type layer) {
  return is_live(layer) && layer->operations == zu_get_media_binding_mq();
}

// A new link with its queue made and started (the writer then owns the
// local pipe and waits for the peer); null after "Mq Create FAILED".
Link *open_link(const Binding &binding) {
  void *block = ZU_Allocate_Cleared(sizeof(Link), 0);
  if (block == nullptr) {
    mq_log(8, "Mq Create FAILED\n");
    return nullptr;
  }
  Link *link = new (block) Link;
  link->queue = port_MQ_Create(binding.local_name.c_str(), binding.remote_name.c_str());
  if (link->queue != nullptr) queues_open.fetch_add(1, std::memory_order_relaxed);
  // The queue refuses a message that is not shorter than its limit: one
  // more than the MTU lets a frame of exactly the MTU through.
  if (link->queue == nullptr || !link->wake.open().ok() ||
      port_MQ_Start(link->queue, binding.mtu + 1, kQueueMessageCount, kQueuePipeTimeout) !=
          port_Status_SUCCESS) {
    mq_log(8, "Mq Create FAILED\n");
    close_link(link);  // a failed start leaves nothing open
    return nullptr;
  }
  return link;
}

// ---------------------------------------------------------------------------
// The receive thread.

// Hands a frame up. A layer above that cannot take it now (pending: a full
// queue) is offered it again every millisecond until it does or the binding
// is disabled; meanwhile the frames behind it stay in the pipe, whose
// writer then holds back, so that nothing is lost on the way.
void hand_up(Link &link, routerProtocolHeaderStructure *buffer, uint32_t length) {
  buffer->data_size = length;
  if (link.receive_switch) dump_frame("Shared Memory RX: ", ZU_Router_Buffer_Get_Buffer(buffer), length);
  ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(link.layer, buffer);
  while (passed == ZU_Protocol_Operation_Pending && link.run.load(std::memory_order_acquire)) {
    io::Watch wake;
    wake.fd = link.wake.fd();
    io::wait_ready(&wake, 1, Deadline(kPendingRetryMs));
    if (!link.run.load(std::memory_order_acquire)) break;
    passed = ZU_Router_Protocol_Send_Up_Stack(link.layer, buffer);
  }
  if (passed == ZU_Status_SUCCESS) {
    link.delivered.fetch_add(1, std::memory_order_relaxed);
  } else {
    ZU_Router_Buffer_Release(buffer);
    link.refused.fetch_add(1, std::memory_order_relaxed);
  }
}

// A buffer that holds an MTU-sized frame, taken without waiting (a receive
// thread must stay stoppable), or null.
routerProtocolHeaderStructure *obtain_frame_buffer(Link &link) {
  routerProtocolHeaderStructure *buffer = obtain_buffer_without_waiting(link.pool, link.mtu);
  if (buffer != nullptr && buffer->capacity < link.mtu) {
    ZU_Router_Buffer_Release(buffer);
    return nullptr;
  }
  return buffer;
}

// Reads the message waiting in the pipe into a buffer and hands it up.
// False when the read found the peer gone.
bool take_message(Link &link) {
  routerProtocolHeaderStructure *buffer = obtain_frame_buffer(link);
  if (buffer == nullptr) {
    const io::IoResult discarded = mq_read(link.queue, nullptr, 0);
    if (!discarded.ok()) return false;
    if (discarded.value == 0) return true;  // nothing was there after all
    link.no_buffer.fetch_add(1, std::memory_order_relaxed);
    if (link.receive_switch) mq_log(8, "Mq Media Binding - ZU Router Buffer Obtain FAILED!!!!\n");
    return true;
  }
  const io::IoResult read = mq_read(link.queue, ZU_Router_Buffer_Get_Buffer(buffer), link.mtu);
  if (!read.ok() || read.value == 0 || read.value > link.mtu) {
    ZU_Router_Buffer_Release(buffer);
    if (!read.ok()) return false;
    if (read.value > link.mtu) {
      // Cut into parts it would arrive as frames it never was.
      link.oversized.fetch_add(1, std::memory_order_relaxed);
      if (link.receive_switch)
        mq_log(8, "Mq Media Binding - Dropped Message Of %lld Bytes Over MTU Size %u\n",
               static_cast<long long>(read.value), link.mtu);
    }
    return true;
  }
  hand_up(link, buffer, static_cast<uint32_t>(read.value));
  return true;
}

unsigned receive_thread(void *argument) {
  Link &link = *static_cast<Link *>(argument);
  // The failure of a read is logged once per lost peer (or per run of
  // failures of the system), not at every attempt that follows.
  bool reported = false;
  auto peer_lost = [&](int status) {
    link.peer_losses.fetch_add(1, std::memory_order_relaxed);
    if (link.receive_switch && !reported)
      mq_log(8, "Mq Media Binding - recv FAILED!!!! Status %d\n", status);
    reported = true;
  };
  while (link.run.load(std::memory_order_acquire)) {
    const PipeWait waited = mq_wait_receive(link.queue, link.wake.fd(), link.retry_ms);
    if (!link.run.load(std::memory_order_acquire)) break;
    switch (waited.event) {
      case PipeEvent::kWoken:
        link.wake.drain();
        break;
      case PipeEvent::kNoPeer:
        break;
      case PipeEvent::kFailed:
        if (link.receive_switch && !reported)
          mq_log(8, "Mq Media Binding - recv FAILED!!!! Status %d\n", port_Status_ERROR);
        reported = true;
        break;
      case PipeEvent::kPeerGone:
        peer_lost(port_Status_ERROR);
        break;
      case PipeEvent::kMessage:
        if (take_message(link)) {
          reported = false;
        } else {
          peer_lost(port_Status_ERROR);
        }
        break;
    }
  }
  link.ended.store(true, std::memory_order_release);
  drop(&link);
  return ZU_Status_SUCCESS;
}

// ---------------------------------------------------------------------------
// Enable and disable.

void add_counters(Binding &binding, const Link &link) {
  MqBindingCounters &totals = binding.totals;
  totals.delivered += link.delivered.load(std::memory_order_relaxed);
  totals.oversized += link.oversized.load(std::memory_order_relaxed);
  totals.refused += link.refused.load(std::memory_order_relaxed);
  totals.no_buffer += link.no_buffer.load(std::memory_order_relaxed);
  totals.peer_losses += link.peer_losses.load(std::memory_order_relaxed);
}

void set_link(Binding &binding, Link *link) {
  std::lock_guard send(binding.send_guard);
  binding.link = link;
}

ZU_Status enable_locked(ZU_Router_Protocol_Type layer, Binding &binding) {
  if (binding.receiving) return ZU_Status_INVALID_STATE;
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
  if (!is_live(pool)) return ZU_Status_INVALID_HANDLE;
  // The receive thread could never obtain a buffer for a full frame.
  if (!pool_holds_buffer_of(pool, binding.mtu)) {
    if (binding.any_switch())
      mq_log(1, "Mq Media Binding buffer pool holds no buffer of %u bytes\n", binding.mtu);
    return ZU_Status_TOO_BIG;
  }
  // Disable closed the queue: it is made again.
  if (binding.link == nullptr) {
    Link *link = open_link(binding);
    if (link == nullptr) return ZU_Status_PORT_ERROR;
    set_link(binding, link);
  }
  Link &link = *binding.link;
  link.layer = layer;
  link.pool = pool;
  link.mtu = binding.mtu;
  link.retry_ms = std::max<uint32_t>(binding.receive_delay, 1);
  link.receive_switch = binding.receive_switch;
  link.run.store(true, std::memory_order_release);
  link.references.fetch_add(1, std::memory_order_relaxed);  // the thread's
  const ZU_Status started = status_from_port(port_Thread_Create(
      binding.thread_name.c_str(), binding.thread_stack_size, binding.thread_priority,
      binding.thread_affinity, &receive_thread, &link, &link.thread));
  if (started != ZU_Status_SUCCESS) {
    // A thread that could not be started never ran its entry.
    link.references.fetch_sub(1, std::memory_order_relaxed);
    link.run.store(false, std::memory_order_release);
    if (binding.any_switch())
      mq_log(1, "ZU_Thread_Create_Ext Mq Media Binding: Failed %08X (%d)\n",
             static_cast<unsigned>(started), static_cast<int>(started));
    return ZU_Status_PORT_ERROR;
  }
  binding.receiving = true;
  if (binding.any_switch()) mq_log(8, "Enable Mq Media Binding\n");
  return ZU_Status_SUCCESS;
}

ZU_Status disable_locked(Binding &binding) {
  Link *link = binding.link;
  set_link(binding, nullptr);  // no transmit reaches the queue from here on
  if (link == nullptr) return ZU_Status_SUCCESS;
  if (binding.any_switch()) mq_log(4, "Disable Mq Media Binding\n");
  ZU_Status status = ZU_Status_SUCCESS;
  if (binding.receiving) {
    binding.receiving = false;
    link->run.store(false, std::memory_order_release);
    link->wake.signal();
#if QOR_OLDER_EDITION
    const port_Status waited = port_Thread_Wait(link->thread);
#else
    const port_Status waited = port_Thread_Wait(link->thread, kJoinLimitMs);
#endif
    release_thread_handle(link->thread);
    status = status_from_port(waited);
    add_counters(binding, *link);
  }
  binding.refused_peers_before += mq_refused_peers(link->queue);
  // A thread that outlived the join holds the last reference: it closes the
  // queue when it ends.
  port_Status closed = port_Status_SUCCESS;
  if (drop(link, &closed)) {
    if (binding.any_switch()) mq_log(8, "Closed Shared Media Binding %d\n", static_cast<int>(closed));
    if (closed != port_Status_SUCCESS) status = ZU_Status_PORT_ERROR;
  }
  return status;
}

ZU_Status mq_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  // Built first, so that the delete that follows a failed initialize finds
  // a whole record.
  auto *binding = new (zu_router_protocol_private_data(layer)) Binding;
  binding->layer = layer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto &record = *static_cast<const mq_media_binding_configuration_structure *>(configuration);
  binding->local_name = record.LOCAL_FILE_NAME != nullptr ? record.LOCAL_FILE_NAME : "";
  binding->remote_name = record.REMOTE_FILE_NAME != nullptr ? record.REMOTE_FILE_NAME : "";
  binding->receive_delay = record.RECV_PROCESSING_DELAY;
  binding->send_delay = record.SEND_PROCESSING_DELAY;
  binding->mtu = record.MTU_SIZE;
  binding->send_switch = record.DISPLAY_DEBUG_SEND != 0;
  binding->receive_switch = record.DISPLAY_DEBUG_RECV != 0;
  const thread_spec &thread = record.RECV_THREAD;
  binding->thread_name = thread.name != nullptr ? thread.name : kDefaultThreadName;
  binding->thread_stack_size = thread.stack_size;
  binding->thread_priority = thread.priority;
  binding->thread_affinity = thread.affinity_mask;
  // The queue's limit is MTU + 1: an MTU of 0 carries nothing and the
  // largest one has no limit above it.
  if (binding->mtu == 0 || binding->mtu == UINT32_MAX) return ZU_Status_INVALID_PARAMETER;
  std::lock_guard state(binding->state_guard);
  Link *link = open_link(*binding);
  if (link == nullptr) return ZU_Status_PORT_ERROR;
  set_link(*binding, link);
  binding->initialized = true;
  if (binding->any_switch()) mq_log(8, "Initialize Mq Media Binding\n");
  return ZU_Status_SUCCESS;
}

uint32_t mq_size(const void *) { return sizeof(Binding); }

ZU_Status mq_enable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  if (!binding.initialized) return ZU_Status_INVALID_STATE;
  return enable_locked(layer, binding);
}

ZU_Status mq_disable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  return disable_locked(binding);
}

ZU_Status mq_delete(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  ZU_Status result = ZU_Status_SUCCESS;
  {
    std::lock_guard state(binding.state_guard);
    if (binding.any_switch()) mq_log(8, "Delete Mq Media Binding\n");
    // A layer deleted without having been disabled stops its thread and
    // closes its queue first.
    if (binding.link != nullptr && disable_locked(binding) != ZU_Status_SUCCESS)
      result = ZU_Status_PORT_ERROR;
  }
  binding.~Binding();
  return result;
}

ZU_Status mq_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Binding &binding = binding_of(layer);
  const uint32_t length = buffer->data_size;
  if (length > binding.mtu) {
    if (binding.send_switch)
      mq_log(8, "Failed to send %d bytes, MAX MTU Size is %d bytes\n", static_cast<int>(length),
             static_cast<int>(binding.mtu));
    return ZU_Status_PORT_ERROR;
  }
  if (length > buffer->capacity) return ZU_Status_INVALID_PARAMETER;
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data == nullptr) return ZU_Status_PORT_ERROR;
  if (binding.send_switch) dump_frame("Shared Memory TX: ", data, length);
  {
    std::lock_guard send(binding.send_guard);
    if (binding.link == nullptr) return ZU_Status_PORT_ERROR;
    bool queue_full = false;
    if (mq_send(binding.link->queue, data, length, 0, &queue_full) != port_Status_SUCCESS)
      // A full transmit queue drains by itself: the layer above offers the
      // frame again (a fragmentation layer keeps it in its queue).
      return queue_full ? ZU_Protocol_Operation_Pending : ZU_Status_PORT_ERROR;
  }
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = mq_size;
  operations.initialize = mq_initialize;
  operations.enable = mq_enable;
  operations.disable = mq_disable;
  operations.destroy = mq_delete;
  operations.transmit = mq_transmit;
  operations.receive = binding_receive_from_above;
  return operations;
}

constinit const zu_router_protocol_operations_structure zu_media_binding_mq_operations =
    make_operations();

}  // namespace

bool mq_binding_counters(ZU_Router_Protocol_Type layer, MqBindingCounters *counters) {
  if (counters == nullptr || !is_binding_layer(layer)) return false;
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  *counters = binding.totals;
  counters->refused_peers = binding.refused_peers_before;
  if (Link *link = binding.link) {
    counters->refused_peers += mq_refused_peers(link->queue);
    if (binding.receiving) {
      counters->delivered += link->delivered.load(std::memory_order_relaxed);
      counters->oversized += link->oversized.load(std::memory_order_relaxed);
      counters->refused += link->refused.load(std::memory_order_relaxed);
      counters->no_buffer += link->no_buffer.load(std::memory_order_relaxed);
      counters->peer_losses += link->peer_losses.load(std::memory_order_relaxed);
    }
  }
  return true;
}

bool mq_binding_receiving(ZU_Router_Protocol_Type layer) {
  if (!is_binding_layer(layer)) return false;
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  return binding.receiving && binding.link != nullptr &&
         !binding.link->ended.load(std::memory_order_acquire);
}

bool mq_binding_has_queue(ZU_Router_Protocol_Type layer) {
  if (!is_binding_layer(layer)) return false;
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  return binding.link != nullptr;
}

size_t mq_binding_queues_open() { return queues_open.load(std::memory_order_acquire); }

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_mq(void) {
  return &qor_internal::zu_media_binding_mq_operations;
}
