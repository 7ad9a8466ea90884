// The shared core of the UDP and raw UDP media bindings.
//
// Each enable makes a Receiver: the receive socket and everything the
// receive thread reads, in a block of its own that the layer and the thread
// hold one reference each on. The thread waits until the socket is readable
// (bounded by the receive timeout) and then takes what is queued. While it
// waits, a thread waiting for a message this socket delivered last may read
// the socket itself (core/port/receive_lending.hpp): one of them reads at a
// time, so datagrams go up the stack one by one in the order they came, and
// the thread retires the lending before it ends. Disable clears the run
// flag, stops the socket's receives through the I/O kit (the socket turns
// readable for good), wakes the thread and joins with a limit; a thread that outlives the limit
// keeps the Receiver, socket included, and frees it when it ends, so nothing
// it uses is ever closed or freed under it. The receive thread never waits
// for a buffer: a datagram that finds none is dropped and counted. The send
// socket belongs to transmit and is guarded by its own mutex, so that a
// disable never closes it under a send.
#include "bindings/udp/udp_binding_core.hpp"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "core/port/receive_lending.hpp"
#include "qor/zu_log.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

constexpr size_t kAddressTextMax = 20;
#if !QOR_OLDER_EDITION
constexpr uint32_t kJoinLimitMs = 1000;
#endif

std::atomic<size_t> receivers_alive{0};

struct Receiver {
  const UdpBindingVariant *variant = nullptr;
  ZU_Router_Protocol_Type layer = nullptr;
  ZU_Router_Buffer_Type pool = nullptr;
  uint32_t mtu = 0;
  uint32_t receive_timeout = 0;  // ms; 0 waits without limit
  bool receive_switch = false;
  io::Descriptor socket;
  // Lends the socket to a thread waiting for a message it delivered last;
  // the scratch area and the counters are shared with such a thread, which
  // reads only while the receive thread does not.
  LendableReceive lending;
  uint8_t *scratch = nullptr;  // the raw binding reads here before it obtains a buffer
  port_Thread_Handle thread = 0;
  std::atomic<bool> run{false};
  std::atomic<bool> ended{false};
  std::atomic<int> references{1};
  port_Socket_Address last_source{};  // the thread's own
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> oversized{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> receive_errors{0};
  std::atomic<uint64_t> no_buffer{0};
};

Receiver *make_receiver() {
  void *block = ZU_Allocate_Cleared(sizeof(Receiver), 0);
  if (block == nullptr) return nullptr;
  receivers_alive.fetch_add(1, std::memory_order_relaxed);
  return new (block) Receiver;
}

void drop(Receiver *receiver) {
  if (receiver->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ZU_Free(receiver->scratch);
  receiver->~Receiver();
  ZU_Free(receiver);
  receivers_alive.fetch_sub(1, std::memory_order_release);
}

// The private data of a binding layer.
struct Binding {
  const UdpBindingVariant *variant = nullptr;
  char local_address[kAddressTextMax + 1] = {};
  char remote_address[kAddressTextMax + 1] = {};
  uint32_t local_send_port = 0;
  uint32_t local_receive_port = 0;
  uint32_t remote_send_port = 0;
  uint32_t remote_receive_port = 0;
  uint32_t receive_timeout = 0;
  uint32_t mtu = 0;
  bool send_switch = false;
  bool receive_switch = false;
  std::string thread_name;
  uint32_t thread_stack_size = 0;
  int32_t thread_priority = 0;
  uintptr_t thread_affinity = 0;

  std::mutex state_guard;  // enable, disable, receiver, totals
  Receiver *receiver = nullptr;
  UdpBindingCounters totals{};

  std::mutex send_guard;  // the send socket and the remote address
  io::Descriptor send_socket;
  port_Socket_Address remote{};
  bool remote_valid = false;

  bool any_switch() const { return send_switch || receive_switch; }
};
static_assert(alignof(Binding) <= ZU_ROUTER_PRIVATE_DATA_ALIGNMENT);

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

bool is_binding_layer(ZU_Router_Protocol_Type layer) {
  return is_live(layer) &&
         (layer->operations == zu_get_media_binding_udp() ||
          layer->operations == zu_get_media_binding_udp_raw());
}

void copy_address_text(char (&target)[kAddressTextMax + 1], const char *text) {
  const size_t length = text != nullptr ? strnlen(text, kAddressTextMax) : 0;
  if (length != 0) std::memcpy(target, text, length);
  target[length] = '\0';
}

// A port number from a 32-bit configuration field; false above 65535.
bool fill_address(io::Ipv4Address *address, uint32_t port, const char *text) {
  return port <= 0xFFFFu && io::make_ipv4_address(address, static_cast<uint16_t>(port), text);
}

// The byte dump of the log: "%02X " per byte, one more blank after 8 bytes,
// a line break after 16.
void dump_bytes(int32_t level, const uint8_t *data, uint32_t length, bool closing_line_break) {
  if (ZU_Get_Log_Level() < level) return;
  std::string line;
  char cell[4];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", data[i]);
    line += cell;
    if ((i + 1) % 16 == 0) {
      line += '\n';
      ZU_Log(level, "%s", line.c_str());
      line.clear();
    } else if ((i + 1) % 8 == 0) {
      line += ' ';
    }
  }
  if (!line.empty()) ZU_Log(level, "%s", line.c_str());
  if (closing_line_break) ZU_Log(level, "\n");
}

uint8_t *frame_area(routerProtocolHeaderStructure *buffer, const UdpBindingVariant &variant) {
  return reinterpret_cast<uint8_t *>(&buffer->router_header) + sizeof buffer->router_header +
         variant.payload_offset;
}

// ---------------------------------------------------------------------------
// The receive thread.

enum class Read { kDatagram, kNothing, kStop, kDropped, kFailed };

// One receive call into `area`, taking a datagram already queued. `length`
// gets the datagram's real length, which may exceed `capacity`. A receive
// that returns once the run flag is clear is the stop.
Read receive_into(Receiver &receiver, uint8_t *area, uint32_t capacity, uint64_t *length) {
  const io::IoResult got = io::receive_datagram(receiver.socket.get(), area, capacity,
                                                &receiver.last_source, io::Wait::kDontWait);
  if (!receiver.run.load(std::memory_order_acquire)) return Read::kStop;
  if (!got.ok()) {
    if (got.error == io::kErrorWouldBlock) return Read::kNothing;  // nothing queued
    if (io::error_costs_one_datagram(got.error)) {
      receiver.receive_errors.fetch_add(1, std::memory_order_relaxed);
      return Read::kDropped;
    }
    return Read::kFailed;
  }
  if (got.value == 0) return Read::kNothing;
  *length = static_cast<uint64_t>(got.value);
  return Read::kDatagram;
}

// Reads one datagram of at most MTU bytes into `area`. One longer than the
// MTU is seen by its real length and dropped instead of being handed up cut
// short.
Read read_datagram(Receiver &receiver, uint8_t *area, uint32_t *length) {
  uint64_t real = 0;
  const Read read = receive_into(receiver, area, receiver.mtu, &real);
  if (read != Read::kDatagram) return read;
  if (real > receiver.mtu) {
    receiver.oversized.fetch_add(1, std::memory_order_relaxed);
    if (receiver.receive_switch)
      ZU_Log(8, "%s - Dropped Datagram Of %llu Bytes Over MTU Size %u\n", receiver.variant->name,
             static_cast<unsigned long long>(real), receiver.mtu);
    return Read::kDropped;
  }
  *length = static_cast<uint32_t>(real);
  return Read::kDatagram;
}

// Looks for a queued datagram without taking it: kDatagram when one is
// there to be read. An empty datagram is taken (there is nothing to lose).
Read look_for_datagram(Receiver &receiver) {
  const io::IoResult got = io::peek_datagram(receiver.socket.get(), io::Wait::kDontWait);
  if (!receiver.run.load(std::memory_order_acquire)) return Read::kStop;
  if (!got.ok()) {
    if (got.error == io::kErrorWouldBlock) return Read::kNothing;
    if (io::error_costs_one_datagram(got.error)) {
      receiver.receive_errors.fetch_add(1, std::memory_order_relaxed);
      return Read::kDropped;
    }
    return Read::kFailed;
  }
  if (got.value != 0) return Read::kDatagram;
  uint8_t empty[1];
  io::receive_datagram(receiver.socket.get(), empty, 0, nullptr, io::Wait::kDontWait);
  return Read::kNothing;
}

// Takes the next datagram and drops it, as there is no buffer for it.
void discard_datagram(Receiver &receiver) {
  uint8_t discard[1];
  io::receive_datagram(receiver.socket.get(), discard, sizeof discard, nullptr,
                       io::Wait::kDontWait);
}

// A buffer with room for the variant's offset and an MTU-sized frame, taken
// without waiting (a receive thread must stay stoppable), or null.
routerProtocolHeaderStructure *obtain_frame_buffer(Receiver &receiver) {
  const uint32_t room = receiver.variant->payload_offset + receiver.mtu;  // checked at enable
  routerProtocolHeaderStructure *buffer = obtain_buffer_without_waiting(receiver.pool, room);
  if (buffer != nullptr && buffer->capacity < room) {
    ZU_Router_Buffer_Release(buffer);
    return nullptr;
  }
  return buffer;
}

void hand_up(Receiver &receiver, routerProtocolHeaderStructure *buffer, uint32_t length) {
  const UdpBindingVariant &variant = *receiver.variant;
  if (variant.length_in_router_header) {
    buffer->router_header.size = length;
    buffer->data_size = variant.payload_offset + length;
  } else {
    buffer->data_size = length;
  }
  if (receiver.receive_switch) {
    if (!variant.raw_dumps)
      ZU_Log(8, "%s - Recv Packet Size [%d] Sending Up The Stack\n", variant.name,
             static_cast<int>(length));
    dump_bytes(variant.dump_level, frame_area(buffer, variant), length, variant.raw_dumps);
  }
  if (ZU_Router_Protocol_Send_Up_Stack(receiver.layer, buffer) == ZU_Status_SUCCESS) {
    receiver.delivered.fetch_add(1, std::memory_order_relaxed);
  } else {
    ZU_Router_Buffer_Release(buffer);
    receiver.refused.fetch_add(1, std::memory_order_relaxed);
  }
}

void count_no_buffer(Receiver &receiver) {
  receiver.no_buffer.fetch_add(1, std::memory_order_relaxed);
  if (receiver.receive_switch)
    ZU_Log(8, "%s - ZU Router Buffer Obtain FAILED!!!!\n", receiver.variant->name);
}

// The datagrams one reading of the receive thread takes at most before it
// looks at its wake descriptor again. A waiting receiver takes one at a
// time and looks whether its own wait is over after each.
constexpr int kDatagramsPerReading = 16;

enum class Reading { kDrained, kStop, kFailed, kNoBuffer };

// Takes the datagrams queued now (at most kDatagramsPerReading) and hands
// them up. `held` is the reader's buffer for the next datagram (kept between
// readings by the receive thread). The receive thread drops a datagram that
// finds no buffer when it comes; a waiting receiver leaves it to the receive
// thread (kNoBuffer) instead.
Reading read_queued(Receiver &receiver, routerProtocolHeaderStructure *&held, bool owner) {
  const UdpBindingVariant &variant = *receiver.variant;
  const int most = owner ? kDatagramsPerReading : 1;
  for (int taken = 0; taken < most; ++taken) {
    if (!receiver.run.load(std::memory_order_acquire)) return Reading::kStop;
    if (held == nullptr && !variant.buffer_per_datagram) {
      held = obtain_frame_buffer(receiver);
      if (held == nullptr) {
        if (!owner) return Reading::kNoBuffer;
        // Only a datagram that finds no buffer when it comes is dropped.
        const Read queued = look_for_datagram(receiver);
        if (queued == Read::kStop) return Reading::kStop;
        if (queued == Read::kFailed) return Reading::kFailed;
        if (queued == Read::kNothing) return Reading::kDrained;
        if (queued == Read::kDatagram) {
          held = obtain_frame_buffer(receiver);
          if (held == nullptr) {
            discard_datagram(receiver);
            count_no_buffer(receiver);
          }
        }
        continue;
      }
    }
    uint32_t length = 0;
    const Read read = read_datagram(
        receiver, variant.buffer_per_datagram ? receiver.scratch : frame_area(held, variant),
        &length);
    if (read == Read::kStop) return Reading::kStop;
    if (read == Read::kFailed) return Reading::kFailed;
    if (read == Read::kNothing) return Reading::kDrained;
    if (read != Read::kDatagram) continue;
    if (variant.buffer_per_datagram) {
      held = obtain_frame_buffer(receiver);
      if (held == nullptr) {
        count_no_buffer(receiver);
        continue;
      }
      std::memcpy(frame_area(held, variant), receiver.scratch, length);
    }
    hand_up(receiver, std::exchange(held, nullptr), length);
  }
  return Reading::kDrained;
}

// A waiting receiver's reading: with a buffer of its own for each datagram.
Served serve_waiting_receiver(void *context) {
  auto &receiver = *static_cast<Receiver *>(context);
  const uint64_t before = receiver.delivered.load(std::memory_order_relaxed) +
                          receiver.refused.load(std::memory_order_relaxed);
  routerProtocolHeaderStructure *held = nullptr;
  const Reading reading = read_queued(receiver, held, false);
  if (held != nullptr) ZU_Router_Buffer_Release(held);
  if (reading != Reading::kDrained) return Served::kCannot;
  const uint64_t after = receiver.delivered.load(std::memory_order_relaxed) +
                         receiver.refused.load(std::memory_order_relaxed);
  return after != before ? Served::kTaken : Served::kNothing;
}

// The receive thread waits until the socket is readable (or, while a
// waiting receiver reads it, until it is given back) and reads what is
// queued; a reading that finds the socket lent reads nothing.
ZU_Status receive_loop(Receiver &receiver) {
  const UdpBindingVariant &variant = *receiver.variant;
  routerProtocolHeaderStructure *held = nullptr;
  auto end = [&](ZU_Status result) {
    if (held != nullptr) ZU_Router_Buffer_Release(held);
    return result;
  };
  Reading reading = Reading::kDrained;
  auto read_as_owner = [&] { reading = read_queued(receiver, held, true); };
  while (receiver.run.load(std::memory_order_acquire)) {
    // The UDP binding holds its buffer while it waits, off the datagram's way.
    if (held == nullptr && !variant.buffer_per_datagram) held = obtain_frame_buffer(receiver);
    const Deadline deadline = receiver.receive_timeout == 0
                                  ? Deadline::never()
                                  : Deadline(receiver.receive_timeout);
    const LendableReceive::Ready ready = receiver.lending.owner_wait(deadline);
    if (ready == LendableReceive::Ready::kFailed) {
      if (receiver.receive_switch) ZU_Log(8, "%s - recvfrom FAILED!!!!\n", variant.name);
      return end(ZU_Status_PORT_ERROR);
    }
    if (ready != LendableReceive::Ready::kReadable) continue;
    reading = Reading::kDrained;
    receiver.lending.owner_read(read_as_owner);
    if (reading == Reading::kStop) break;
    if (reading == Reading::kFailed) {
      if (receiver.receive_switch) ZU_Log(8, "%s - recvfrom FAILED!!!!\n", variant.name);
      return end(ZU_Status_PORT_ERROR);
    }
  }
  return end(ZU_Status_SUCCESS);
}

unsigned receive_thread(void *argument) {
  auto *receiver = static_cast<Receiver *>(argument);
  const ZU_Status result = receive_loop(*receiver);
  receiver->lending.retire();
  receiver->ended.store(true, std::memory_order_release);
  drop(receiver);
  return result;
}

// ---------------------------------------------------------------------------
// Enable and disable.

void add_counters(UdpBindingCounters &totals, const Receiver &receiver) {
  totals.delivered += receiver.delivered.load(std::memory_order_relaxed);
  totals.oversized += receiver.oversized.load(std::memory_order_relaxed);
  totals.refused += receiver.refused.load(std::memory_order_relaxed);
  totals.receive_errors += receiver.receive_errors.load(std::memory_order_relaxed);
  totals.no_buffer += receiver.no_buffer.load(std::memory_order_relaxed);
  totals.served_by_waiters += receiver.lending.served_by_lenders();
}

// What an enable has made so far; whatever is still here when the enable
// returns is closed, so a failed enable leaves nothing open.
struct Opened {
  io::Descriptor send_socket;
  Receiver *receiver = nullptr;
  ~Opened() {
    if (receiver != nullptr) drop(receiver);
  }
};

// The socket value that a creation failure logs (hexadecimal and decimal):
// no socket.
constexpr unsigned kNoSocketHex = 0xFFFFFFFFu;
constexpr int kNoSocketDecimal = -1;

ZU_Status enable_locked(ZU_Router_Protocol_Type layer, Binding &binding) {
  const UdpBindingVariant &variant = *binding.variant;
  const int32_t failure_level = variant.enable_failure_level;
  if (binding.receiver != nullptr) return ZU_Status_INVALID_STATE;
  if (binding.mtu == 0) return ZU_Status_INVALID_PARAMETER;
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
  if (!is_live(pool)) return ZU_Status_INVALID_HANDLE;
  // The receive thread could never obtain a buffer for a full datagram.
  const uint64_t room = uint64_t{variant.payload_offset} + binding.mtu;
  if (room > UINT32_MAX || !pool_holds_buffer_of(pool, static_cast<uint32_t>(room))) {
    ZU_Log(failure_level, "%s buffer pool holds no buffer of %llu bytes\n", variant.name,
           static_cast<unsigned long long>(room));
    return ZU_Status_TOO_BIG;
  }

  Opened opened;
  opened.receiver = make_receiver();
  if (opened.receiver == nullptr) return ZU_Status_NO_MEMORY;
  Receiver &receiver = *opened.receiver;

  if (!io::open_socket(io::SocketKind::kUdp, &opened.send_socket).ok()) {
    ZU_Log(failure_level, "Sending Socket FAILED: 0x%08X (%d)\n", kNoSocketHex, kNoSocketDecimal);
    return ZU_Status_PORT_ERROR;
  }
  if (!io::open_socket(io::SocketKind::kUdp, &receiver.socket).ok()) {
    ZU_Log(failure_level, "Recving Socket FAILED: 0x%08X (%d)\n", kNoSocketHex, kNoSocketDecimal);
    return ZU_Status_PORT_ERROR;
  }

  port_Socket_Address local_send{};
  port_Socket_Address local_receive{};
  if (!fill_address(&local_send, binding.local_send_port, binding.local_address) ||
      !fill_address(&local_receive, binding.local_receive_port, binding.local_address))
    return ZU_Status_PORT_ERROR;

  if (!io::set_receive_timeout(receiver.socket.get(), binding.receive_timeout).ok()) {
    ZU_Log(failure_level, "%s socket options unable to set timeout\n", variant.name);
    return ZU_Status_PORT_ERROR;
  }
  const bool gated = variant.enable_failures_need_switch;
  if (!io::bind_ipv4(opened.send_socket.get(), local_send).ok()) {
    if (!gated || binding.send_switch)
      ZU_Log(failure_level, "%sSending Socket Bind FAILED\n", variant.bind_failure_prefix);
    return ZU_Status_PORT_ERROR;
  }
  if (!io::bind_ipv4(receiver.socket.get(), local_receive).ok()) {
    if (!gated || binding.receive_switch)
      ZU_Log(failure_level, "%s%s Socket Bind FAILED\n", variant.bind_failure_prefix,
             variant.receive_socket_word);
    return ZU_Status_PORT_ERROR;
  }

  receiver.variant = &variant;
  receiver.layer = layer;
  receiver.pool = pool;
  receiver.mtu = binding.mtu;
  receiver.receive_timeout = binding.receive_timeout;
  receiver.receive_switch = binding.receive_switch;
  // Without its wake descriptor the socket is never lent: the thread then
  // waits for the socket alone.
  (void)receiver.lending.open(receiver.socket.get(), &serve_waiting_receiver, &receiver);
  bool ready = true;
  if (variant.buffer_per_datagram) {
    receiver.scratch = static_cast<uint8_t *>(ZU_Allocate_Cleared(static_cast<size_t>(room), 0));
    ready = receiver.scratch != nullptr;
  }
  ZU_Status started = ZU_Status_PORT_ERROR;
  if (ready) {
    receiver.run.store(true, std::memory_order_release);
    receiver.references.store(2, std::memory_order_relaxed);  // the thread's
    started = status_from_port(port_Thread_Create(
        binding.thread_name.c_str(), binding.thread_stack_size, binding.thread_priority,
        binding.thread_affinity, &receive_thread, &receiver, &receiver.thread));
    // A thread that could not be started never ran its entry.
    if (started != ZU_Status_SUCCESS) receiver.references.store(1, std::memory_order_relaxed);
  }
  if (started != ZU_Status_SUCCESS) {
    if (!gated || binding.any_switch())
      ZU_Log(failure_level, "ZU_Thread_Create_Ext %s: Failed %08X (%d)\n", variant.name,
             static_cast<unsigned>(started), static_cast<int>(started));
    return ZU_Status_PORT_ERROR;
  }

  {
    std::lock_guard send(binding.send_guard);
    binding.send_socket = std::move(opened.send_socket);
    binding.remote_valid =
        fill_address(&binding.remote, binding.remote_receive_port, binding.remote_address);
  }
  binding.receiver = std::exchange(opened.receiver, nullptr);
  if (binding.any_switch()) ZU_Log(8, "Enable %s\n", variant.name);
  return ZU_Status_SUCCESS;
}

ZU_Status disable_locked(Binding &binding) {
  const UdpBindingVariant &variant = *binding.variant;
  Receiver *receiver = std::exchange(binding.receiver, nullptr);
  if (receiver != nullptr) receiver->run.store(false, std::memory_order_release);
  const bool log = binding.any_switch();
  if (log) ZU_Log(variant.disable_level, "Disable %s\n", variant.name);

  ZU_Status status = ZU_Status_SUCCESS;
  bool joined = false;
  if (receiver != nullptr) {
    // The socket becomes readable at once (for a waiting receiver reading it
    // too) and the thread is woken where it waits; it sees the run flag.
    if (!io::stop_receiving(receiver->socket.get()).ok()) status = ZU_Status_PORT_ERROR;
    receiver->lending.wake_owner();
#if QOR_OLDER_EDITION
    const port_Status waited = port_Thread_Wait(receiver->thread);
#else
    const port_Status waited = port_Thread_Wait(receiver->thread, kJoinLimitMs);
#endif
    release_thread_handle(receiver->thread);
    joined = waited == port_Status_SUCCESS;
    if (status == ZU_Status_SUCCESS) status = status_from_port(waited);
    add_counters(binding.totals, *receiver);
  }

  {
    std::lock_guard send(binding.send_guard);
    binding.remote_valid = false;
    if (binding.send_socket.valid()) {
      const int closed = binding.send_socket.reset().ok() ? 0 : -1;
      if (closed != 0) status = ZU_Status_PORT_ERROR;
      if (log)
        ZU_Log(variant.disable_level, "close socket %s %s %d\n", variant.close_send_word,
               variant.name, closed);
    }
  }
  if (receiver != nullptr) {
    // A thread that outlived the join keeps its socket; it closes it itself.
    if (joined && receiver->socket.valid()) {
      const int closed = receiver->socket.reset().ok() ? 0 : -1;
      if (closed != 0) status = ZU_Status_PORT_ERROR;
      if (log)
        ZU_Log(variant.disable_level, "close socket %s %s %d\n", variant.close_receive_word,
               variant.name, closed);
    }
    drop(receiver);
  }
  return status;
}

}  // namespace

uint32_t udp_binding_size(const void *) { return sizeof(Binding); }

ZU_Status udp_binding_initialize(ZU_Router_Protocol_Type layer, const UdpBindingSettings *settings,
                                 const UdpBindingVariant *variant) {
  // Built first, so that the delete that follows a failed initialize finds
  // a whole record.
  auto *binding = new (zu_router_protocol_private_data(layer)) Binding;
  binding->variant = variant;
  if (settings == nullptr) return ZU_Status_NULL_ARGUMENT;
  copy_address_text(binding->local_address, settings->local_address);
  copy_address_text(binding->remote_address, settings->remote_address);
  binding->local_send_port = settings->local_send_port;
  binding->local_receive_port = settings->local_receive_port;
  binding->remote_send_port = settings->remote_send_port;
  binding->remote_receive_port = settings->remote_receive_port;
  binding->receive_timeout = settings->receive_timeout;
  binding->mtu = settings->mtu;
  binding->send_switch = settings->send_switch != 0;
  binding->receive_switch = settings->receive_switch != 0;
  const thread_spec &thread = settings->receive_thread;
  binding->thread_name = thread.name != nullptr ? thread.name : variant->default_thread_name;
  binding->thread_stack_size = thread.stack_size;
  binding->thread_priority = thread.priority;
  binding->thread_affinity = thread.affinity_mask;
  if (binding->any_switch()) ZU_Log(8, "Initialize %s\n", variant->name);
  return ZU_Status_SUCCESS;
}

ZU_Status udp_binding_enable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  return enable_locked(layer, binding);
}

ZU_Status udp_binding_disable(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  return disable_locked(binding);
}

ZU_Status udp_binding_destroy(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  if (binding.variant == nullptr) return ZU_Status_SUCCESS;  // never initialised
  ZU_Status result = ZU_Status_SUCCESS;
  {
    // A layer deleted while still enabled stops its thread first: nothing
    // the thread reads may go with the layer.
    std::lock_guard state(binding.state_guard);
    bool open = binding.receiver != nullptr;
    {
      std::lock_guard send(binding.send_guard);
      open = open || binding.send_socket.valid();
    }
    if (open) result = disable_locked(binding);
  }
  if (binding.any_switch()) ZU_Log(8, "Delete %s\n", binding.variant->name);
  binding.~Binding();
  return result;
}

ZU_Status udp_binding_transmit(ZU_Router_Protocol_Type layer,
                               routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  Binding &binding = binding_of(layer);
  const UdpBindingVariant &variant = *binding.variant;
  const uint32_t length =
      variant.length_in_router_header ? buffer->router_header.size : buffer->data_size;
  if (length > binding.mtu) {
    if (binding.send_switch)
      ZU_Log(8, "Attempting to send %d bytes while %s Size is %d bytes\n",
             static_cast<int>(length), variant.mtu_word, static_cast<int>(binding.mtu));
    return ZU_Status_PORT_ERROR;
  }
  // The frame must lie within what the buffer holds.
  if (buffer->data_size > buffer->capacity ||
      uint64_t{variant.payload_offset} + length > buffer->data_size)
    return ZU_Status_INVALID_PARAMETER;
  uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data == nullptr) return ZU_Status_PORT_ERROR;
  const uint8_t *frame = data + variant.payload_offset;
  if (binding.send_switch) {
    if (!variant.raw_dumps)
      ZU_Log(8, "%s - Send Packet Size [%d] Sending Out Socket\n", variant.name,
             static_cast<int>(length));
    dump_bytes(variant.dump_level, frame, length, variant.raw_dumps);
  }
  {
    std::lock_guard send(binding.send_guard);
    if (!binding.send_socket.valid() || !binding.remote_valid) return ZU_Status_PORT_ERROR;
    const io::IoResult sent =
        io::send_datagram(binding.send_socket.get(), frame, length, &binding.remote);
    if (!sent.ok() || sent.value != static_cast<int64_t>(length)) return ZU_Status_PORT_ERROR;
  }
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

bool udp_binding_counters(ZU_Router_Protocol_Type layer, UdpBindingCounters *counters) {
  if (counters == nullptr || !is_binding_layer(layer)) return false;
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  *counters = binding.totals;
  if (binding.receiver != nullptr) add_counters(*counters, *binding.receiver);
  return true;
}

bool udp_binding_receiving(ZU_Router_Protocol_Type layer) {
  if (!is_binding_layer(layer)) return false;
  Binding &binding = binding_of(layer);
  std::lock_guard state(binding.state_guard);
  return binding.receiver != nullptr &&
         !binding.receiver->ended.load(std::memory_order_acquire);
}

size_t udp_binding_receivers_alive() { return receivers_alive.load(std::memory_order_acquire); }

}  // namespace qor_internal
