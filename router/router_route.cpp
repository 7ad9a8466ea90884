// Routing: a message (or a stream that came up a stack) goes to every
// destination that the label database names for its label and domain; and
// the holds that keep endpoints and routers alive while a route uses them.
//
// Cost per send: one hand-off window (one fence) in which the router is held
// and the destinations are taken from the router's route cache, with a hold
// on each of them (a database query when the cache has no valid list, which
// then makes one); per endpoint one copy of the stream, written
// straight into a queue element; per stack one router buffer from that
// stack's own pool, into which the stream is written once. A message is
// encrypted and signed (as its options ask) at most once per route, when the
// first stack destination comes up; the following stacks get copies of that
// same secured stream. Nothing is allocated on the heap.
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "qor/zu_endpoint.h"
#include "qor/zu_log.h"
#include "router/endpoint_internal.hpp"
#include "router/message_internal.hpp"
#include "router/route_cache.hpp"
#include "router/router_buffer_internal.hpp"
#include "router/router_database_internal.hpp"
#include "router/router_internal.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

// ---- holds -----------------------------------------------------------------

// One per thread that routes, never freed (a thread that ends gives its slot
// to the next thread), so that a deleter can scan every slot without a lock.
struct alignas(64) ThreadSlot {
  // Global epoch at which the thread's hand-off window opened; 0 when closed.
  std::atomic<uint64_t> window{0};
  std::atomic<const void *> holds[kMaxObjectHolds] = {};
  std::atomic<bool> owned{false};
  ThreadSlot *next = nullptr;
  // Used by the owning thread only.
  uint32_t used = 0;
  uint32_t open_windows = 0;
  HoldKind kinds[kMaxObjectHolds] = {};
  bool deferred[kMaxObjectHolds] = {};
};

std::atomic<ThreadSlot *> slot_list{nullptr};

// A hold of an endpoint call carries bit 0, so that a delete can wait for
// deliveries alone (handles are at least 4-byte aligned).
const void *tagged(const void *object, HoldKind kind) {
  const auto bits = reinterpret_cast<uintptr_t>(object);
  return reinterpret_cast<const void *>(kind == HoldKind::kEndpointCall ? bits | 1u : bits);
}
const void *untagged(const void *held) {
  return reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(held) & ~uintptr_t{1});
}
std::atomic<uint64_t> window_epoch{1};

ThreadSlot *acquire_slot() {
  for (ThreadSlot *slot = slot_list.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    bool expected = false;
    if (!slot->owned.load(std::memory_order_relaxed) &&
        slot->owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return slot;
  }
  auto *slot = new (std::nothrow) ThreadSlot;
  if (slot == nullptr) return nullptr;
  slot->owned.store(true, std::memory_order_relaxed);
  ThreadSlot *head = slot_list.load(std::memory_order_relaxed);
  do {
    slot->next = head;
  } while (!slot_list.compare_exchange_weak(head, slot, std::memory_order_release,
                                            std::memory_order_relaxed));
  return slot;
}

// The calling thread's slot. The pointer itself has no destructor, so it
// stays readable after the thread's own thread-local objects are gone: the
// main thread's static destructors (an application's global endpoint) still
// route after them. A slot taken then is never given back.
struct ThisThread {
  ThreadSlot *slot;
  bool retired;  // the returner below has run
  ThreadSlot *get();
};
thread_local ThisThread this_thread{nullptr, false};

// Gives the slot back when the thread ends.
struct SlotReturner {
  ~SlotReturner() {
    ThreadSlot *slot = this_thread.slot;
    this_thread.slot = nullptr;
    this_thread.retired = true;
    if (slot == nullptr) return;
    slot->window.store(0, std::memory_order_release);
    slot->used = 0;
    slot->open_windows = 0;
    slot->owned.store(false, std::memory_order_release);
  }
};
thread_local SlotReturner slot_returner;

ThreadSlot *ThisThread::get() {
  if (slot == nullptr) {
    slot = acquire_slot();
    if (!retired) (void)&slot_returner;  // made now, so that it runs at the thread's end
  }
  return slot;
}

// Waits for a condition that other threads make true without any lock the
// caller holds: a few yields, then short sleeps.
template <class Done>
void wait_until(Done done) {
  for (unsigned round = 0; !done(); ++round) io::back_off(round);
}

// ---- what a route sends ----------------------------------------------------

// A message, or the stream of a buffer that came up a stack. For a message
// the secured stream is made once: the first stack destination runs the
// encryption and signing the message's options ask for, and every later
// writer copies that result (the message's "once" option is set for the rest
// of the route and restored afterwards).
class RouteSource {
 public:
  RouteSource(ZU_Message_Type message, routerProtocolHeaderStructure *received)
      : message_(message) {
    if (received != nullptr) {
      stream_ = router_message_area(received);
      stream_size_ = received->router_header.size;
      prepared_ = true;
    }
  }
  ~RouteSource() {
    if (once_forced_) message_->options &= ~uint32_t{kOptionOnce};
  }
  RouteSource(const RouteSource &) = delete;
  RouteSource &operator=(const RouteSource &) = delete;

  ZU_Message_Type message() const { return message_; }
  const uint8_t *stream() const { return stream_; }
  uint32_t stream_size() const { return stream_size_; }

  // The size of the stream that goes down a stack, securing the message on
  // the first call.
  ZU_Status secured_size(uint32_t *size) {
    if (!prepared_) {
      prepared_ = true;
      prepare_status_ =
          ZU_Message_Output_Stream(message_, nullptr, 0, 0, &stream_size_, nullptr, 1, 0);
      if (prepare_status_ == ZU_Status_SUCCESS && (message_->options & kOptionOnce) == 0) {
        message_->options |= kOptionOnce;
        once_forced_ = true;
      }
    }
    *size = stream_size_;
    return prepare_status_;
  }

  // Writes the secured stream (or copies the received one) to `area`.
  ZU_Status write(uint8_t *area, uint32_t capacity) const {
    if (stream_ != nullptr) {
      if (stream_size_ > capacity) return ZU_Status_TOO_BIG;
      std::memcpy(area, stream_, stream_size_);
      return ZU_Status_SUCCESS;
    }
    uint32_t written = 0;
    const ZU_Status status =
        ZU_Message_Output_Stream(message_, area, 0, capacity, &written, nullptr, 1, 0);
    if (status == ZU_Status_SUCCESS && written != stream_size_) return ZU_Status_INVALID_STATE;
    return status;
  }

 private:
  ZU_Message_Type message_;
  const uint8_t *stream_ = nullptr;
  uint32_t stream_size_ = 0;
  bool prepared_ = false;
  bool once_forced_ = false;
  ZU_Status prepare_status_ = ZU_Status_SUCCESS;
};

// Whether a send may wait in the stack's pool for a buffer to come back.
enum class BufferWait : bool { kMayWait, kNever };

// One buffer from the destination stack's pool, filled and handed down.
ZU_Status send_down(RouteSource &source, uint32_t qos, uint8_t message_type, uint8_t flags,
                    ZU_Router_Protocol_Type protocol, uint32_t media_address,
                    BufferWait wait = BufferWait::kMayWait) {
  if (!is_live(protocol)) return ZU_Status_INVALID_HANDLE;
  uint32_t size = 0;
  const ZU_Status secured = source.secured_size(&size);
  if (secured != ZU_Status_SUCCESS) return secured;
  routerProtocolHeaderStructure *buffer =
      wait == BufferWait::kMayWait
          ? router_obtain_buffer_for(protocol, size)
          : obtain_buffer_without_waiting(
                std::atomic_ref<ZU_Router_Buffer_Type>(protocol->buffer_pool)
                    .load(std::memory_order_acquire),
                size);
  if (buffer == nullptr) return ZU_Status_NO_MEMORY;
  uint8_t *area = ZU_Router_Buffer_Get_Buffer(buffer);
  ZU_Status status = area != nullptr ? source.write(area, buffer->capacity) : ZU_Status_PORT_ERROR;
  if (status != ZU_Status_SUCCESS) {
    ZU_Router_Buffer_Release(buffer);
    return status;
  }
  buffer->media_address = media_address;
  buffer->quality_of_service = qos;
  ZU_Router_Set_Message_Header(&buffer->router_header, message_type, flags,
                               ZU_ROUTER_MESSAGE_HEADER_SIZE, size);
  ZU_Router_Set_Endian(&buffer->router_header);
  status = ZU_Router_Protocol_Send_Down_Stack(protocol, buffer);
  // A stack that did not take the buffer leaves it with the router.
  if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return status;
}

ZU_Status deliver_locally(ZU_Endpoint_Type endpoint, const RouteSource &source) {
  // Local endpoints always get the clear data.
  return Endpoint_Deliver(endpoint, source.message(), source.stream(), source.stream_size(), 0);
}

bool query_has_key(uint32_t query_type) {
  return query_type == ZU_ROUTER_QUERY_LOCAL_SEND || query_type == ZU_ROUTER_QUERY_RECEIVED ||
         query_type == ZU_ROUTER_QUERY_BRIDGES;
}

}  // namespace

// ---- holds -----------------------------------------------------------------

HandOffWindow::HandOffWindow() {
  ThreadSlot *slot = this_thread.get();
  if (slot == nullptr) return;
  open_ = true;
  if (slot->open_windows++ == 0) {
    // A read-modify-write, so that a deleter that reads this epoch also sees
    // the holds published in the thread's earlier windows (they are in the
    // release sequence of the store that closed them); the fence makes the
    // window visible before the query that follows reads the database.
    slot->window.exchange(window_epoch.load(std::memory_order_acquire), std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void HandOffWindow::close() {
  if (!open_) return;
  open_ = false;
  ThreadSlot *slot = this_thread.slot;
  if (--slot->open_windows == 0) slot->window.store(0, std::memory_order_release);
}

ObjectHold::ObjectHold(const void *object, HoldKind kind, bool inside_window) : index_(-1) {
  ThreadSlot *slot = this_thread.get();
  if (slot == nullptr || slot->used >= kMaxObjectHolds) return;
  index_ = static_cast<int>(slot->used++);
  slot->kinds[index_] = kind;
  slot->deferred[index_] = false;
  slot->holds[index_].store(tagged(object, kind), std::memory_order_relaxed);
  // Inside a window the window's closing store publishes the hold; outside,
  // the hold must be visible before the caller checks the handle.
  if (!inside_window) std::atomic_thread_fence(std::memory_order_seq_cst);
}

ObjectHold::~ObjectHold() {
  if (index_ < 0) return;
  ThreadSlot *slot = this_thread.slot;
  const void *object = untagged(slot->holds[index_].load(std::memory_order_relaxed));
  const bool deferred = slot->deferred[index_];
  const HoldKind kind = slot->kinds[index_];
  slot->deferred[index_] = false;
  slot->holds[index_].store(nullptr, std::memory_order_release);
  --slot->used;
  if (!deferred) return;
  // The delete that the object's own callback asked for while it was held.
  auto *handle = const_cast<void *>(object);
  if (kind != HoldKind::kRouter)
    ZU_Endpoint_Delete(static_cast<ZU_Endpoint_Type>(handle));
  else
    ZU_Router_Delete(static_cast<ZU_Router_Type>(handle));
}

void wait_until_released(const void *object, HoldsToWaitFor which,
                         void (*nudge)(const void *object)) {
  if (object == nullptr) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t target = window_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  const ThreadSlot *own = this_thread.slot;
  // Every thread that could have taken the object out of a query before it
  // became unreachable publishes its hold before its window closes.
  for (ThreadSlot *slot = slot_list.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    if (slot == own) continue;
    wait_until([&] {
      const uint64_t opened = slot->window.load(std::memory_order_acquire);
      return opened == 0 || opened >= target;
    });
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const void *call = tagged(object, HoldKind::kEndpointCall);
  const bool calls_too = which == HoldsToWaitFor::kAll;
  for (ThreadSlot *slot = slot_list.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    if (slot == own) continue;
    for (auto &hold : slot->holds) {
      wait_until([&] {
        const void *held = hold.load(std::memory_order_acquire);
        if (held != object && !(calls_too && held == call)) return true;
        if (nudge != nullptr) nudge(object);
        return false;
      });
    }
  }
}

uint32_t hold_room_of_this_thread() {
  const ThreadSlot *slot = this_thread.get();
  return slot == nullptr ? 0 : kMaxObjectHolds - slot->used;
}

uint64_t open_retirement_epoch() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return window_epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
}

bool windows_closed_since(uint64_t epoch) {
  for (ThreadSlot *slot = slot_list.load(std::memory_order_acquire); slot != nullptr;
       slot = slot->next) {
    const uint64_t opened = slot->window.load(std::memory_order_acquire);
    if (opened != 0 && opened < epoch) return false;
  }
  return true;
}

bool held_by_this_thread(const void *object) {
  const ThreadSlot *slot = this_thread.slot;
  if (slot == nullptr || object == nullptr) return false;
  for (uint32_t index = 0; index < slot->used; ++index)
    if (untagged(slot->holds[index].load(std::memory_order_relaxed)) == object) return true;
  return false;
}

bool defer_delete_while_held(const void *object) {
  ThreadSlot *slot = this_thread.slot;
  if (slot == nullptr || object == nullptr) return false;
  for (uint32_t index = 0; index < slot->used; ++index) {
    if (untagged(slot->holds[index].load(std::memory_order_relaxed)) == object) {
      slot->deferred[index] = true;
      return true;
    }
  }
  return false;
}

// ---- routing ---------------------------------------------------------------

routerProtocolHeaderStructure *router_obtain_buffer_for(ZU_Router_Protocol_Type protocol,
                                                        uint32_t size) {
  if (!is_live(protocol)) return nullptr;
  ZU_Router_Buffer_Type pool =
      std::atomic_ref<ZU_Router_Buffer_Type>(protocol->buffer_pool).load(std::memory_order_acquire);
  return ZU_Router_Buffer_Obtain(pool, size);
}

ZU_Status router_send_to_protocol(ZU_Router_Record *router, ZU_Message_Type message,
                                  routerProtocolHeaderStructure *received, uint32_t qos,
                                  uint8_t message_type, uint8_t flags, uint32_t /*stream_size*/,
                                  ZU_Router_Protocol_Type protocol, uint32_t media_address) {
  if (router == nullptr) return ZU_Status_INVALID_HANDLE;
  if (received == nullptr && message == nullptr) return ZU_Status_INVALID_PARAMETER;
  if (received == nullptr && !is_live(message)) return ZU_Status_INVALID_HANDLE;
  // The size is always taken from what is sent, never from the caller.
  RouteSource source(received != nullptr ? nullptr : message, received);
  // Under the router mutex: a stack whose pool is exhausted must not stop
  // every other registration change until a buffer comes back.
  return send_down(source, qos, message_type, flags, protocol, media_address, BufferWait::kNever);
}

namespace {

bool cacheable_query(uint32_t query_type) {
  return query_type == ZU_ROUTER_QUERY_LOCAL_SEND || query_type == ZU_ROUTER_QUERY_RECEIVED;
}

// Hands the route to each destination in turn; the result of the last that
// failed.
class RouteWalk {
 public:
  RouteWalk(RouteSource &source, uint32_t qos, uint8_t message_type, uint8_t flags,
            BufferWait wait)
      : source_(source), qos_(qos), message_type_(message_type), flags_(flags), wait_(wait) {}
  // `held`: the destination's hold was taken.
  void to(const RouteDestination &target, bool held) {
    if (!held) {
      note(ZU_Status_NOT_ALLOWED);
    } else if (target.kind == ZU_ROUTER_RESULT_ENDPOINT) {
      note(deliver_locally(reinterpret_cast<ZU_Endpoint_Type>(target.destination), source_));
    } else {
      note(send_down(source_, qos_, message_type_, flags_,
                     reinterpret_cast<ZU_Router_Protocol_Type>(target.destination),
                     target.media_address, wait_));
    }
  }
  ZU_Status result() const { return result_; }

 private:
  void note(ZU_Status status) {
    if (status != ZU_Status_SUCCESS) result_ = status;
  }
  RouteSource &source_;
  uint32_t qos_;
  uint8_t message_type_;
  uint8_t flags_;
  BufferWait wait_;
  ZU_Status result_ = ZU_Status_SUCCESS;
};

}  // namespace

ZU_Status router_route(ZU_Router_Record *router, ZU_Message_Type message,
                       routerProtocolHeaderStructure *received, uint32_t qos,
                       uint32_t query_type, uint8_t message_type, uint8_t flags,
                       const void *excluded) {
  // One window for the router's hold and the cached destinations with their
  // holds: a delete of any of them that began meanwhile waits for them.
  HandOffWindow window;
  ObjectHold router_hold(router, HoldKind::kRouter, true);
  if (!router_hold.ok()) return ZU_Status_NOT_ALLOWED;
  if (!is_live(router)) return ZU_Status_INVALID_HANDLE;

  zu_router_query_key key{};
  if (received != nullptr) {
    ZU_Message_Peek_Stream(router_message_area(received), 0, received->router_header.size,
                           &key.label, &key.domain, nullptr, nullptr);
    message = nullptr;
  } else if (message == nullptr) {
    return ZU_Status_INVALID_PARAMETER;
  } else {
    if (!is_live(message)) return ZU_Status_INVALID_HANDLE;
    key.label = ZU_Message_get_Label(message, nullptr);
    key.domain = ZU_Message_get_Domain(message, nullptr);
    message_set_source_node(message, router->node_id);
  }

  RouteCache *cache = router->route_cache;
  uint64_t generation = 0;
  const bool cached = cache != nullptr && cacheable_query(query_type) &&
                      router_database_cacheable(router->database, &generation);
  RouteSource source(message, received);
  // The router's own traffic (registration messages to every stack or to
  // bridges) is routed under the router mutex and never waits for a buffer.
  RouteWalk walk(source, qos, message_type, flags,
                 cacheable_query(query_type) ? BufferWait::kMayWait : BufferWait::kNever);
  const RouteList *list =
      cached ? cache->find(key.label, key.domain, query_type, generation) : nullptr;
  // A label with more destinations than a list holds is queried every time,
  // and so is a route nested so deep that its holds would not all fit.
  if (list != nullptr && !list->overflow && list->count < hold_room_of_this_thread()) {
    RouteDestination targets[kMaxCachedDestinations];
    std::optional<ObjectHold> holds[kMaxCachedDestinations];
    const uint32_t count = list->count;
    for (uint32_t i = 0; i < count; ++i) {
      targets[i] = list->destinations[i];
      // Published before the window closes, so that a delete or
      // deregistration that began meanwhile waits for this route.
      if (reinterpret_cast<const void *>(targets[i].destination) != excluded)
        holds[i].emplace(reinterpret_cast<const void *>(targets[i].destination),
                         HoldKind::kDelivery, true);
    }
    window.close();
    for (uint32_t i = 0; i < count; ++i)
      if (holds[i].has_value()) walk.to(targets[i], holds[i]->ok());
    return walk.result();
  }
  window.close();

  ZU_Router_Database_Query_Type query = nullptr;
  const ZU_Status opened = ZU_Router_Database_Query_Open(
      router->database, query_has_key(query_type) ? &key : nullptr, query_type, &query);
  if (opened != ZU_Status_SUCCESS && opened != ZU_Status_NOT_FOUND) return opened;
  // What the query names (nothing, when nobody is registered), for the cache;
  // not again for a label already known to have too many destinations.
  RouteList *made = cached && list == nullptr ? RouteCache::make_list() : nullptr;
  auto keep = [&] {
    if (made == nullptr) return;
    made->label = key.label;
    made->domain = key.domain;
    made->query_type = query_type;
    made->generation = generation;
    cache->publish(made);
  };
  if (opened == ZU_Status_NOT_FOUND) {
    keep();
    return ZU_Status_SUCCESS;
  }
  for (;;) {
    HandOffWindow entry_window;
    const zu_router_query_result *entry = ZU_Router_Database_Query_Next(query);
    if (entry == nullptr) break;
    // The entry lives in the query and changes with the next call.
    const RouteDestination target{entry->kind, entry->media_address, entry->destination};
    if (target.kind != ZU_ROUTER_RESULT_ENDPOINT && target.kind != ZU_ROUTER_RESULT_PROTOCOL)
      continue;
    if (made != nullptr && !made->overflow) {
      if (made->count < kMaxCachedDestinations) {
        made->destinations[made->count++] = target;
      } else {
        made->overflow = true;
        made->count = 0;
      }
    }
    if (reinterpret_cast<const void *>(target.destination) == excluded) continue;
    // As above: a delete of this endpoint, or a deregistration of this
    // stack, that began meanwhile waits for this delivery or send to end.
    ObjectHold hold(reinterpret_cast<const void *>(target.destination), HoldKind::kDelivery,
                    true);
    entry_window.close();
    walk.to(target, hold.ok());
  }
  ZU_Router_Database_Query_Close(query);
  keep();
  return walk.result();
}

}  // namespace qor_internal
