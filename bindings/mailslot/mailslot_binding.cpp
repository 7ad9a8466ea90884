// The mailslot (message queue) media binding: up to N routers of one host,
// each with a local datagram socket of its own (its mailslot), exchange
// frames by node index.
//
// Ownership and threads:
// - The receive thread lives from initialize to delete. It sleeps on the
//   layer's wake descriptor until enable sets `running`, then waits on its
//   mailslot beside the wake descriptor until disable. `receiving` is true
//   while it may use the mailslot: it sets it before it checks `running`,
//   and disable clears `running` before it looks at `receiving` (both
//   sequentially consistent), signals the wake descriptor and waits until
//   the thread has let go before it closes the mailslot.
// - The node table (peer sockets, announced, heard, pending notices) is
//   changed and read only under `table_guard`: by the receive thread
//   (hellos, restarts, notices), by transmit on the sender's thread (a peer
//   found gone) and by enable and disable. A transmit that finds a peer's
//   queue full waits for room without the lock and checks the node's
//   generation when it takes the lock again, so a peer socket closed and its
//   descriptor reused meanwhile never gets another node's write.
// - Nothing is passed up the stack under `table_guard`: the layer above may
//   transmit from within the call.
// - The receive thread never waits for a buffer: a datagram that finds none
//   is dropped and counted, a notice that finds none is tried again.
#include "bindings/mailslot/mailslot_binding.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "bindings/common/binding_operations.hpp"
#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "protocols/layer_thread.hpp"
#include "qor/zu_message_queue_binding.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_registration.hpp"

namespace qor_internal {
namespace {

constexpr char kDefaultThreadName[] = "MailslotMBReceiver";
constexpr char kNamePrefix[] = "qor.mailslot.";
constexpr size_t kBaseNameLimit = 32;  // the record's field
constexpr size_t kBaseNameCut = 17;    // what a Win32 mailslot name leaves of it
constexpr uint32_t kIndexBytes = 4;
constexpr uint32_t kHeaderBytes = sizeof(zu_router_message_header_structure);
constexpr uint32_t kHelloTrailer = 4;
constexpr uint32_t kDefaultReadTimeoutMs = 1000;
// Datagrams of the maximum size one peer socket may have in flight.
constexpr uint64_t kSendBufferMessages = 8;
// How soon the thread tries again what it could not do at once.
constexpr uint32_t kRetryMs = 5;
// Datagrams taken in one go before the thread looks at its table again.
constexpr unsigned kBurst = 32;

void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

struct Counters {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> oversized{0};
  std::atomic<uint64_t> bad_sender{0};
  std::atomic<uint64_t> foreign_senders{0};
  std::atomic<uint64_t> no_buffer{0};
  std::atomic<uint64_t> hellos_sent{0};
  std::atomic<uint64_t> restarts{0};
  std::atomic<uint64_t> disconnects{0};
  std::atomic<uint64_t> full_waits{0};
};

struct Node {
  io::Descriptor peer;  // the node's mailslot, connected for writing
  uint32_t generation = 0;  // advanced whenever `peer` changes
  bool announced = false;   // this layer's hello went to the node's peer socket
  bool heard = false;       // the node's current incarnation greeted this layer
  bool disconnect_pending = false;  // to go up before anything else of the node
  bool query_pending = false;
};

struct Binding {
  ZU_Router_Protocol_Type layer = nullptr;
  uint16_t node_count = 0;
  uint32_t maximum_size = 0;
  uint32_t read_timeout = kDefaultReadTimeoutMs;
  char base_name[kBaseNameLimit + 1] = {};
  LayerThreadSettings thread_settings;
  LayerThread thread;
  io::WakeDescriptor wake;

  std::mutex setup_guard;  // enable, disable, delete
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> receiving{false};
  // Set with anything the thread should do besides reading: a hello to
  // write, a notice to pass up.
  std::atomic<bool> work_pending{false};
  std::atomic<int32_t> own_index{-1};
  io::Descriptor own;  // the own mailslot, from enable to disable
  std::atomic<ZU_Router_Buffer_Type> pool{nullptr};

  std::mutex table_guard;
  Node *nodes = nullptr;  // node_count entries, behind this record

  Counters counters;
};
static_assert(alignof(Binding) <= ZU_ROUTER_PRIVATE_DATA_ALIGNMENT);

constexpr size_t nodes_offset() {
  return (sizeof(Binding) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
}

Binding &binding_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Binding *>(zu_router_protocol_private_data(layer));
}

bool form_name(const char *base_name, uint32_t index, char (&name)[40]) {
  if (base_name == nullptr || index >= ZU_MESSAGE_QUEUE_MAX_NODES) return false;
  const size_t base = std::min(strnlen(base_name, kBaseNameLimit), kBaseNameCut);
  constexpr size_t prefix = sizeof kNamePrefix - 1;
  static_assert(prefix + kBaseNameCut + 2 <= sizeof name);
  std::memcpy(name, kNamePrefix, prefix);
  std::memcpy(name + prefix, base_name, base);
  name[prefix + base] = static_cast<char>('0' + index);
  name[prefix + base + 1] = '\0';
  return true;
}

uint64_t send_buffer_bytes(uint32_t maximum_size) {
  return uint64_t{maximum_size} * kSendBufferMessages;
}

// The node's mailslot connected for writing, or none when it is not there.
io::Descriptor open_peer(const Binding &binding, uint32_t index) {
  char name[40];
  io::Descriptor socket;
  if (!form_name(binding.base_name, index, name) ||
      !io::open_socket(io::SocketKind::kLocalDatagram, &socket).ok() ||
      !io::connect_local(socket.get(), name).ok())
    return {};
  io::raise_send_buffer(socket.get(), send_buffer_bytes(binding.maximum_size));
  return socket;
}

// ---- writing to a node -------------------------------------------------------

enum class Write { kSent, kFull, kGone, kFailed };

// Forgets a node whose mailslot is gone; its disconnect goes up from the
// receive thread. Called with the table guard held.
void lose_node_locked(Binding &binding, Node &node) {
  node.peer.reset();
  ++node.generation;
  node.announced = false;
  node.heard = false;
  node.query_pending = false;
  node.disconnect_pending = true;
  binding.work_pending.store(true);
  binding.wake.signal();
}

// One datagram to the node, without waiting. Called with the table guard held.
Write write_locked(Binding &binding, Node &node, const io::IoPiece (&pieces)[2]) {
  const uint64_t length = uint64_t{pieces[0].length} + pieces[1].length;
  const io::IoResult sent =
      io::send_datagram_pieces(node.peer.get(), pieces, 2, io::Wait::kDontWait);
  if (sent.ok()) return static_cast<uint64_t>(sent.value) == length ? Write::kSent : Write::kFailed;
  if (sent.error == io::kErrorWouldBlock) return Write::kFull;
  if (io::error_means_peer_gone(sent.error)) {
    lose_node_locked(binding, node);
    return Write::kGone;
  }
  return Write::kFailed;
}

enum class Send { kSent, kSkipped, kFailed };

// Writes the datagram to node `index`. A node whose queue is full is waited
// for (without the table guard) up to the read timeout. A broadcast skips a
// node without a peer socket or that has not greeted and been greeted.
Send send_to_node(Binding &binding, uint32_t index, const io::IoPiece (&pieces)[2],
                  bool broadcast) {
  const Deadline deadline(binding.read_timeout);
  std::unique_lock lock(binding.table_guard);
  Node &node = binding.nodes[index];
  if (!node.peer.valid() || (broadcast && !(node.announced && node.heard)))
    return broadcast ? Send::kSkipped : Send::kFailed;
  for (;;) {
    const Write written = write_locked(binding, node, pieces);
    if (written == Write::kSent) return Send::kSent;
    if (written != Write::kFull) return Send::kFailed;
    // A receiver takes only so many datagrams before it reads: room is
    // waited for, a queue that stays full for the read timeout fails.
    count(binding.counters.full_waits);
    const uint32_t generation = node.generation;
    io::Watch watch;
    watch.fd = node.peer.get();
    watch.want_read = false;
    watch.want_write = true;
    lock.unlock();
    const io::IoResult waited = io::wait_ready(&watch, 1, deadline);
    lock.lock();
    if (!waited.ok() || waited.value == 0 || node.generation != generation || !node.peer.valid())
      return Send::kFailed;
  }
}

// ---- the receive thread ------------------------------------------------------

void describe_notice(routerProtocolHeaderStructure *buffer, uint8_t type, uint32_t index) {
  buffer->router_header.type = type;
  buffer->router_header.flags = 0;
  buffer->router_header.header_length = kHeaderBytes;
  buffer->router_header.size = 0;
  buffer->data_size = 0;
  buffer->media_address = index;
  buffer->quality_of_service = 0;
}

void pass_up(Binding &binding, routerProtocolHeaderStructure *buffer, bool local_notice) {
  const ZU_Status passed = local_notice ? router_send_local_notice_up(binding.layer, buffer)
                                        : ZU_Router_Protocol_Send_Up_Stack(binding.layer, buffer);
  if (passed == ZU_Status_SUCCESS) {
    count(binding.counters.delivered);
  } else {
    count(binding.counters.refused);
    ZU_Router_Buffer_Release(buffer);
  }
}

// Passes up the pending notices: every disconnect, then every registration
// query (so that a node's disconnect goes before its query). `spare`, when
// given, is used before the pool is asked.
void report_pending(Binding &binding, routerProtocolHeaderStructure *spare) {
  ZU_Router_Buffer_Type pool = binding.pool.load(std::memory_order_acquire);
  // A query makes the router answer down the stack at once: it waits until
  // the whole stack is enabled (a peer's hello can arrive while the layers
  // above this one are still being enabled).
  const bool queries =
      ZU_Router_Protocol_Enabled(ZU_Router_Protocol_Get_Top_Of_Stack(binding.layer)) != 0;
  bool queries_held = false;
  auto anything_pending = [&] {
    std::lock_guard table(binding.table_guard);
    for (uint32_t i = 0; i < binding.node_count; ++i) {
      if (binding.nodes[i].disconnect_pending) return true;
      if (binding.nodes[i].query_pending) {
        if (queries) return true;
        queries_held = true;
      }
    }
    return false;
  };
  for (;;) {
    routerProtocolHeaderStructure *buffer = spare;
    spare = nullptr;
    if (buffer == nullptr) {
      if (!anything_pending()) {
        if (queries_held) binding.work_pending.store(true);  // tried again shortly
        return;
      }
      buffer = obtain_buffer_without_waiting(pool, 0);
    }
    if (buffer == nullptr) {
      count(binding.counters.no_buffer);
      binding.work_pending.store(true);  // tried again at the next pass
      return;
    }
    uint32_t index = binding.node_count;
    bool disconnect = false;
    {
      std::lock_guard table(binding.table_guard);
      for (uint32_t i = 0; i < binding.node_count && index == binding.node_count; ++i)
        if (binding.nodes[i].disconnect_pending) {
          binding.nodes[i].disconnect_pending = false;
          index = i;
          disconnect = true;
        }
      for (uint32_t i = 0; queries && i < binding.node_count && index == binding.node_count; ++i)
        if (binding.nodes[i].query_pending) {
          binding.nodes[i].query_pending = false;
          index = i;
        }
    }
    if (index == binding.node_count) {
      ZU_Router_Buffer_Release(buffer);
      if (!queries) binding.work_pending.store(true);
      return;
    }
    if (disconnect) {
      describe_notice(buffer, ROUTER_DISCONNECT_MESSAGE, index);
      count(binding.counters.disconnects);
      pass_up(binding, buffer, true);
    } else {
      describe_notice(buffer, ROUTER_REGISTRATION_QUERY, index);
      pass_up(binding, buffer, false);
    }
  }
}

// Writes the hello to every node with a peer socket that has not had it.
void announce(Binding &binding) {
  const int32_t own = binding.own_index.load();
  if (own < 0) return;
  uint32_t index = static_cast<uint32_t>(own);
  uint8_t hello[kHeaderBytes + kHelloTrailer] = {ROUTER_BINDING_MESSAGE, 0, 0, 0, 0, 0, 0, 0};
  const uint16_t header_length = kHeaderBytes;
  const uint32_t trailer = 1;
  std::memcpy(hello + 2, &header_length, sizeof header_length);
  std::memcpy(hello + kHeaderBytes, &trailer, sizeof trailer);
  const io::IoPiece pieces[2] = {{&index, kIndexBytes}, {hello, sizeof hello}};
  std::lock_guard table(binding.table_guard);
  for (uint32_t i = 0; i < binding.node_count; ++i) {
    Node &node = binding.nodes[i];
    if (i == index || !node.peer.valid() || node.announced) continue;
    const Write written = write_locked(binding, node, pieces);
    if (written == Write::kSent) {
      node.announced = true;
      count(binding.counters.hellos_sent);
    } else if (written == Write::kFull) {
      binding.work_pending.store(true);  // again at the next pass
    }
  }
}

// A hello from `sender`, accepted: the node is opened (again) and greeted
// when it needs to be, and its registration query goes up, after its
// disconnect when this is a restart. The hello's buffer is used for one of
// the notices.
void take_hello(Binding &binding, uint32_t sender, routerProtocolHeaderStructure *buffer) {
  {
    std::lock_guard table(binding.table_guard);
    Node &node = binding.nodes[sender];
    if (node.heard) {
      // The node greets once per incarnation: this one is new, and what
      // the router learnt from the old one goes first.
      count(binding.counters.restarts);
      node.disconnect_pending = true;
      node.peer.reset();
      ++node.generation;
    }
    if (!node.peer.valid()) {
      node.peer = open_peer(binding, sender);
      ++node.generation;
      node.announced = false;
    }
    node.heard = true;
    node.query_pending = true;
  }
  binding.work_pending.store(true);
  report_pending(binding, buffer);
}

enum class Take { kEmpty, kKept, kConsumed };

// Reads one datagram into `buffer` and deals with it. kKept: the datagram
// was dropped and the buffer is still the caller's.
Take take_datagram(Binding &binding, int fd, routerProtocolHeaderStructure *buffer) {
  Counters &counters = binding.counters;
  uint32_t sender = 0;
  uint32_t user = io::kUnknownUser;
  const io::IoPiece pieces[2] = {{&sender, kIndexBytes},
                                 {&buffer->router_header, binding.maximum_size - kIndexBytes}};
  const io::IoResult got = io::receive_datagram_pieces(fd, pieces, 2, io::Wait::kDontWait, &user);
  if (!got.ok()) return Take::kEmpty;
  const uint64_t length = static_cast<uint64_t>(got.value);
  if (length > binding.maximum_size) {
    count(counters.oversized);  // cut short by the receive: dropped whole
    return Take::kKept;
  }
  if (!io::trusted_user(user)) {
    count(counters.foreign_senders);
    return Take::kKept;
  }
  const zu_router_message_header_structure &header = buffer->router_header;
  if (length < kIndexBytes + kHeaderBytes || header.header_length < kHeaderBytes) {
    count(counters.malformed);
    return Take::kKept;
  }
  const bool hello = header.type == ROUTER_BINDING_MESSAGE;
  const uint64_t claimed = uint64_t{kIndexBytes} + header.header_length + header.size +
                           (hello ? kHelloTrailer : 0);
  if (claimed > length) {
    count(counters.malformed);
    return Take::kKept;
  }
  if (sender >= binding.node_count || static_cast<int32_t>(sender) == binding.own_index.load()) {
    count(counters.bad_sender);
    return Take::kKept;
  }
  buffer->media_address = sender;
  buffer->quality_of_service = 0;
  buffer->data_size = header.header_length - kHeaderBytes + header.size;
  if (hello) {
    take_hello(binding, sender, buffer);
  } else {
    pass_up(binding, buffer, false);
  }
  return Take::kConsumed;
}

// Takes a datagram that found no buffer out of the mailslot.
void discard_datagram(Binding &binding, int fd) {
  uint32_t sender = 0;
  const io::IoPiece piece{&sender, sizeof sender};
  if (io::receive_datagram_pieces(fd, &piece, 1, io::Wait::kDontWait, nullptr).ok())
    count(binding.counters.no_buffer);
}

routerProtocolHeaderStructure *obtain_receive_buffer(Binding &binding) {
  const uint32_t room = binding.maximum_size - kIndexBytes - kHeaderBytes;  // checked at enable
  routerProtocolHeaderStructure *buffer =
      obtain_buffer_without_waiting(binding.pool.load(std::memory_order_acquire), room);
  if (buffer != nullptr && buffer->capacity < room) {
    ZU_Router_Buffer_Release(buffer);
    return nullptr;
  }
  return buffer;
}

void receive_while_running(Binding &binding) {
  const int fd = binding.own.get();  // open while `receiving` (disable waits)
  routerProtocolHeaderStructure *held = nullptr;
  while (binding.running.load()) {
    if (binding.work_pending.exchange(false)) {
      announce(binding);
      report_pending(binding, nullptr);
    }
    io::Watch watches[2];
    watches[0].fd = fd;
    watches[1].fd = binding.wake.fd();
    // Work left for later (a hello that found a full queue, a notice that
    // found no buffer or a stack not yet enabled) is tried again soon.
    const uint32_t wait_ms = binding.work_pending.load()
                                 ? std::min(kRetryMs, binding.read_timeout)
                                 : binding.read_timeout;
    io::wait_ready(watches, 2, Deadline(wait_ms));
    if (watches[1].readable) binding.wake.drain();
    if (!binding.running.load() || !watches[0].readable) continue;
    for (unsigned taken = 0; taken < kBurst && binding.running.load(); ++taken) {
      if (held == nullptr) held = obtain_receive_buffer(binding);
      if (held == nullptr) {
        discard_datagram(binding, fd);
        break;
      }
      const Take took = take_datagram(binding, fd, held);
      if (took == Take::kEmpty) break;
      if (took == Take::kConsumed) held = nullptr;
    }
  }
  if (held != nullptr) ZU_Router_Buffer_Release(held);
}

unsigned mailslot_receiver(void *argument) {
  Binding &binding = *static_cast<Binding *>(argument);
  for (;;) {
    binding.wake.drain();
    if (binding.stopping.load()) break;
    binding.receiving.store(true);
    if (binding.running.load()) receive_while_running(binding);
    binding.receiving.store(false);
    if (binding.stopping.load()) break;
    if (!binding.running.load()) {
      io::Watch watch;
      watch.fd = binding.wake.fd();
      io::wait_ready(&watch, 1, Deadline(QOR_WAIT_FOREVER));
    }
  }
  binding.thread.mark_ended();
  return 0xFFFFFFFFu;
}

// ---- enable and disable ------------------------------------------------------

ZU_Status enable_binding(ZU_Router_Protocol_Type layer, Binding &binding) {
  std::lock_guard setup(binding.setup_guard);
  if (binding.running.load()) return ZU_Status_SUCCESS;
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
  if (!is_live(pool)) return ZU_Status_INVALID_HANDLE;
  // The receive thread could never obtain a buffer for a whole datagram.
  if (!pool_holds_buffer_of(pool, binding.maximum_size - kIndexBytes - kHeaderBytes))
    return ZU_Status_TOO_BIG;
  // The lowest free index is this layer's.
  io::Descriptor own;
  uint32_t index = 0;
  for (;; ++index) {
    if (index == binding.node_count) return ZU_Status_BUSY;
    char name[40];
    form_name(binding.base_name, index, name);
    if (!io::open_socket(io::SocketKind::kLocalDatagram, &own).ok() ||
        !io::set_pass_credentials(own.get(), true).ok())
      return ZU_Status_PORT_ERROR;
    const io::IoResult bound = io::bind_local(own.get(), name);
    if (bound.ok()) break;
    if (bound.error != io::kErrorAddressInUse) return ZU_Status_PORT_ERROR;
  }
  {
    // Every node there is gets this layer's hello, lower and higher ones
    // alike, so that a node that comes back at a lower index is heard.
    std::lock_guard table(binding.table_guard);
    for (uint32_t i = 0; i < binding.node_count; ++i) {
      Node &node = binding.nodes[i];
      node = Node{};
      if (i != index) node.peer = open_peer(binding, i);
    }
  }
  binding.pool.store(pool, std::memory_order_release);
  binding.own = std::move(own);
  binding.own_index.store(static_cast<int32_t>(index));
  binding.work_pending.store(true);
  binding.running.store(true);
  // Marked enabled now, so that the first hellos are not refused in the
  // window before the framework marks it.
  ZU_Router_Protocol_Enable_Protocol(layer);
  binding.wake.signal();
  return ZU_Status_SUCCESS;
}

ZU_Status disable_binding(Binding &binding) {
  std::lock_guard setup(binding.setup_guard);
  binding.running.store(false);
  if (binding.wake.valid()) binding.wake.signal();
  // The receive thread lets go of the mailslot first.
  for (unsigned round = 0; binding.receiving.load(); ++round) io::back_off(round);
  ZU_Status result = ZU_Status_SUCCESS;
  {
    std::lock_guard table(binding.table_guard);
    for (uint32_t i = 0; i < binding.node_count; ++i) binding.nodes[i] = Node{};
    binding.own_index.store(-1);
  }
  if (binding.own.valid() && !binding.own.reset().ok()) result = ZU_Status_PORT_ERROR;
  return result;
}

// ---- operations --------------------------------------------------------------

uint32_t mailslot_size(const void *configuration) {
  uint32_t nodes = 0;
  if (configuration != nullptr)
    nodes = std::min<uint32_t>(
        static_cast<const zu_media_binding_message_queue_configuration_structure *>(configuration)
            ->node_count,
        ZU_MESSAGE_QUEUE_MAX_NODES);
  return static_cast<uint32_t>(nodes_offset() + nodes * sizeof(Node));
}

ZU_Status mailslot_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *binding = new (zu_router_protocol_private_data(layer)) Binding;
  binding->layer = layer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto &record =
      *static_cast<const zu_media_binding_message_queue_configuration_structure *>(configuration);
  if (record.node_count == 0 || record.node_count > ZU_MESSAGE_QUEUE_MAX_NODES ||
      record.maximum_message_size < ZU_MESSAGE_QUEUE_MIN_MESSAGE_SIZE)
    return ZU_Status_INVALID_PARAMETER;
  // A datagram a peer socket cannot carry whole would fail every write.
  if (!io::local_datagram_fits(io::SocketKind::kLocalDatagram, record.maximum_message_size,
                               send_buffer_bytes(record.maximum_message_size)))
    return ZU_Status_TOO_BIG;
  binding->maximum_size = record.maximum_message_size;
  binding->read_timeout = record.read_timeout == 0 ? kDefaultReadTimeoutMs : record.read_timeout;
  std::memcpy(binding->base_name, record.base_name,
              strnlen(record.base_name, kBaseNameLimit));
  binding->thread_settings.copy(record.receive_thread, kDefaultThreadName);
  auto *nodes = reinterpret_cast<Node *>(reinterpret_cast<char *>(binding) + nodes_offset());
  for (uint32_t i = 0; i < record.node_count; ++i) new (nodes + i) Node;
  binding->nodes = nodes;
  binding->node_count = record.node_count;
  if (!binding->wake.open().ok()) return ZU_Status_PORT_ERROR;
  return binding->thread.start(binding->thread_settings.spec, &mailslot_receiver, binding);
}

ZU_Status mailslot_enable(ZU_Router_Protocol_Type layer) {
  return enable_binding(layer, binding_of(layer));
}

ZU_Status mailslot_disable(ZU_Router_Protocol_Type layer) {
  return disable_binding(binding_of(layer));
}

ZU_Status mailslot_delete(ZU_Router_Protocol_Type layer) {
  Binding &binding = binding_of(layer);
  // A layer deleted while enabled gives its index and its names up first.
  ZU_Status result = disable_binding(binding);
  binding.stopping.store(true);
  if (binding.wake.valid()) binding.wake.signal();
  const ZU_Status joined = binding.thread.join(QOR_WAIT_FOREVER);
  if (joined != ZU_Status_SUCCESS) result = joined;
  for (uint32_t i = 0; i < binding.node_count; ++i) binding.nodes[i].~Node();
  binding.~Binding();
  return result;
}

ZU_Status mailslot_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_PORT_ERROR;
  Binding &binding = binding_of(layer);
  const zu_router_message_header_structure &header = buffer->router_header;
  const uint64_t frame = uint64_t{header.header_length} + header.size;
  if (frame == 0) {
    ZU_Router_Buffer_Release(buffer);
    return ZU_Status_SUCCESS;
  }
  if (header.header_length < kHeaderBytes || frame - kHeaderBytes > buffer->capacity)
    return ZU_Status_INVALID_PARAMETER;
  if (frame + kIndexBytes > binding.maximum_size) return ZU_Status_PORT_ERROR;
  const int32_t own = binding.own_index.load();
  if (own < 0) return ZU_Status_PORT_ERROR;
  uint32_t index = static_cast<uint32_t>(own);
  const io::IoPiece pieces[2] = {{&index, kIndexBytes},
                                 {&buffer->router_header, static_cast<size_t>(frame)}};
  const uint32_t to = buffer->media_address;
  bool failed = false;
  if (to < binding.node_count) {
    failed = send_to_node(binding, to, pieces, false) != Send::kSent;
  } else if (to == ZU_ROUTER_MEDIA_ADDRESS_ALL) {
    for (uint32_t i = 0; i < binding.node_count; ++i)
      if (i != index && send_to_node(binding, i, pieces, true) == Send::kFailed) failed = true;
  } else {
    failed = true;
  }
  if (failed) return ZU_Status_PORT_ERROR;
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = mailslot_size;
  operations.initialize = mailslot_initialize;
  operations.enable = mailslot_enable;
  operations.disable = mailslot_disable;
  operations.destroy = mailslot_delete;
  operations.transmit = mailslot_transmit;
  operations.receive = binding_receive_from_above;
  return operations;
}

constinit const zu_router_protocol_operations_structure
    zu_media_binding_message_queue_operations = make_operations();

bool is_binding_layer(ZU_Router_Protocol_Type layer) {
  return is_live(layer) && layer->operations == &zu_media_binding_message_queue_operations;
}

}  // namespace

bool mailslot_counters(ZU_Router_Protocol_Type layer, MailslotCounters *counters) {
  if (counters == nullptr || !is_binding_layer(layer)) return false;
  const Counters &c = binding_of(layer).counters;
  counters->delivered = c.delivered.load();
  counters->refused = c.refused.load();
  counters->malformed = c.malformed.load();
  counters->oversized = c.oversized.load();
  counters->bad_sender = c.bad_sender.load();
  counters->foreign_senders = c.foreign_senders.load();
  counters->no_buffer = c.no_buffer.load();
  counters->hellos_sent = c.hellos_sent.load();
  counters->restarts = c.restarts.load();
  counters->disconnects = c.disconnects.load();
  counters->full_waits = c.full_waits.load();
  return true;
}

int32_t mailslot_node_index(ZU_Router_Protocol_Type layer) {
  if (!is_binding_layer(layer)) return -1;
  return binding_of(layer).own_index.load();
}

bool mailslot_name(const char *base_name, uint32_t index, char (&name)[40]) {
  return form_name(base_name, index, name);
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_media_binding_message_queue(void) {
  return &qor_internal::zu_media_binding_message_queue_operations;
}
