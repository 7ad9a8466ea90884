// The router record and the router's internal calls, shared by the router
// core (creation, routing, its protocol module), the endpoints and the
// registration traffic (registration thread, registration messages,
// bridging, diagnostics).
//
// Locks: the router mutex guards the internal message and the bridge rules;
// whoever reads or changes either holds it. Routing takes no router lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "qor/zu_dlist.h"
#include "qor/zu_event.h"
#include "qor/zu_mutex.h"
#include "qor/zu_router.h"
#include "qor/zu_thread.h"

namespace qor_internal {
class RouteCache;
}

struct ZU_Router_Record {
  uint32_t magic;  // ZU_Object_MAGIC while the router lives
  ZU_Router_Database_Type database;
  // The router layer initialised last for this router (kept for the
  // diagnostics; outgoing buffers come from each destination stack's pool).
  std::atomic<ZU_Router_Protocol_Type> router_layer;
  ZU_Encryptor_Type encryptor;
  ZU_Encryptor_Type signer;
  // Carries all registration traffic in and out; guarded by the mutex.
  ZU_Message_Type internal_message;
  ZU_Mutex_Type mutex;  // unnamed, recursive
  ZU_Thread_Type registration_thread;      // null without registration messages
  ZU_Event_Flag_Type registration_flag;    // null without registration messages
  // Bridge rules; read and changed only with the router mutex held.
  zu_dlist bridge_rules;
  uint32_t enable_registration_messages;
  uint32_t enable_priority_registration;
  uint32_t require_authentication;
  uint32_t transmit_options;
  uint16_t node_id;
  uint32_t display_debug_state;
  uint32_t display_debug_label_message;
  uint32_t display_debug_bridge_registration;
  uint32_t display_debug_router_database;
  // BUFFER_SIZE: bytes of the internal message.
  uint32_t buffer_size;
  // Set by the first ZU_Router_Delete, so that a second one finds nothing to do.
  std::atomic<bool> deleting;
  // The destinations of recent routes (null when it could not be made).
  qor_internal::RouteCache *route_cache;
};

namespace qor_internal {

// Block kind of router records (a value of its own beside the kinds of
// object.hpp, so that no other record shares a router's block).
constexpr uint32_t kBlockRouter = 0x180;

// The registration event flag's bit that asks the registration thread to end.
constexpr uint32_t kRegistrationStopBit = 2;
// The bit that the label database sets when it queues a change.
constexpr uint32_t kRegistrationWakeBit = 1;

// The router when the handle is live, else null.
ZU_Router_Record *live_router(ZU_Router_Type router);

// ---- routing (router_route.cpp) --------------------------------------------

// Routes a message (or, with `received`, the stream of a buffer that came up
// a stack) to the destinations of a query of `query_type` for its label and
// domain, skipping `excluded`. Endpoints get a copy of the stream in their
// queue; stacks get a router buffer of `message_type` with `flags` from their
// own pool. A message is secured (encrypted, signed, as its options ask) at
// most once per route, when the first stack destination comes up. 0 when
// nobody is registered; else the status of the last failed delivery. Only a
// send or a received stream (queries of local sends and received messages)
// may wait in a stack's pool for a buffer; the router's own traffic, routed
// under its mutex, finds none at once (1 for that stack).
ZU_Status router_route(ZU_Router_Record *router, ZU_Message_Type message,
                       routerProtocolHeaderStructure *received, uint32_t qos,
                       uint32_t query_type, uint8_t message_type, uint8_t flags,
                       const void *excluded);

// Sends a message (secured as its options ask) or a received buffer's stream
// down one stack at `media_address`, in a buffer from that stack's pool.
// `stream_size` is recomputed from a message. Its callers hold the router
// mutex, so it never waits for a buffer: 1 when the stack has no pool or the
// pool has no buffer free now; 5 with neither message nor buffer; 33 for a bad stack;
// a stack's refusal (the buffer is released then).
ZU_Status router_send_to_protocol(ZU_Router_Record *router, ZU_Message_Type message,
                                  routerProtocolHeaderStructure *received, uint32_t qos,
                                  uint8_t message_type, uint8_t flags, uint32_t stream_size,
                                  ZU_Router_Protocol_Type protocol, uint32_t media_address);

// A buffer with room for `size` message bytes from the pool bound to the
// stack's top layer, or null.
routerProtocolHeaderStructure *router_obtain_buffer_for(ZU_Router_Protocol_Type protocol,
                                                        uint32_t size);

// ---- objects in use ----------------------------------------------------------
//
// Endpoints, routers and stacks are freed only when no other thread can
// still be using them. A thread publishes every router it routes through,
// every endpoint it delivers into, every stack it sends down and every
// endpoint whose call it is running as a hold (a stack's hold is a delivery
// hold on its top layer; its deregistration waits for it). A route takes an endpoint out of a query result inside a hand-off
// window and publishes its hold before the window closes; a call publishes
// its hold and then checks the handle. Whoever makes an object unreachable
// (the endpoint's registrations leave the database; a handle's magic word is
// cleared) then calls wait_until_released(): it waits until every window that
// was open at that moment has closed (windows never wait for application
// code) and then until no other thread holds the object. It waits only for
// threads that use this very object, so deleting one endpoint never waits
// for deliveries into another.
//
// Holds nest (a callback that sends routes again); a thread holds at most
// kMaxObjectHolds objects at once, so routes nested deeper than about a
// third of that are refused.
constexpr uint32_t kMaxObjectHolds = 48;

class HandOffWindow {
 public:
  HandOffWindow();
  ~HandOffWindow() { close(); }
  HandOffWindow(const HandOffWindow &) = delete;
  HandOffWindow &operator=(const HandOffWindow &) = delete;
  void close();

 private:
  bool open_ = false;
};

enum class HoldKind : uint8_t {
  kRouter,        // a route or a receive through the router
  kDelivery,      // a delivery into the endpoint
  kEndpointCall,  // an endpoint call (receive, wait, send, ...)
};

class ObjectHold {
 public:
  // `inside_window`: published inside an open HandOffWindow, which makes it
  // visible when it closes.
  ObjectHold(const void *object, HoldKind kind, bool inside_window = false);
  // Withdraws the hold and carries out a delete that was deferred to it.
  ~ObjectHold();
  ObjectHold(const ObjectHold &) = delete;
  ObjectHold &operator=(const ObjectHold &) = delete;
  // False when the thread already holds kMaxObjectHolds objects.
  bool ok() const { return index_ >= 0; }

 private:
  int index_;
};

// Which holds wait_until_released waits for.
enum class HoldsToWaitFor : uint8_t { kDeliveriesAndRoutes, kAll };

// Waits until no thread other than the caller holds `object` (as `which`
// says) or is still in a hand-off window that began before this call.
// `nudge`, when given, runs before each round of waiting (it wakes a thread
// that blocks while holding the object).
void wait_until_released(const void *object, HoldsToWaitFor which,
                         void (*nudge)(const void *object) = nullptr);
// True when the calling thread itself holds `object` in any way (it delivers
// into the endpoint, the endpoint's callback runs, or it is inside one of the
// endpoint's calls); the delete is then recorded on the outermost such hold
// and carried out when that hold ends.
bool defer_delete_while_held(const void *object);
// True when the calling thread holds `object` in any way (as above), without
// recording anything.
bool held_by_this_thread(const void *object);

// How many more holds the calling thread can take now.
uint32_t hold_room_of_this_thread();

// For what readers only use inside a hand-off window (the route cache's
// lists): the epoch a replaced item is retired at, and whether every window
// open at that epoch has closed since (the item may then be freed).
uint64_t open_retirement_epoch();
bool windows_closed_since(uint64_t epoch);

// ---- process-wide lists (router.cpp) -----------------------------------------

// Calls `visit` for each router in creation order with the list lock held
// (visit must not create or delete routers). False when no router was ever
// created.
bool for_each_router(void (*visit)(ZU_Router_Record *router, void *context), void *context);
// The name Add_Protocol_List gave a stack most recently, or null.
const char *router_protocol_name(ZU_Router_Protocol_Type protocol);

// ---- registration traffic (filled by the registration code) -----------------

// Body of the "RouterRegistration" thread; the argument is the router. It
// waits for registration changes and ends when the stop bit is set.
unsigned router_registration_thread(void *router);
// Announces one label at once (action 1 register, 2 deregister) to every
// stack; used when the database asks for an immediate announcement (65).
ZU_Status router_send_registration_entry(ZU_Router_Record *router, uint32_t label,
                                         uint32_t domain, uint32_t action);
// Handles registration query, response, message and disconnect traffic that
// came up the stack of `layer`. The caller releases the buffer afterwards.
void router_receive_registration(ZU_Router_Record *router, ZU_Router_Protocol_Type layer,
                                 routerProtocolHeaderStructure *buffer);
// Frees every bridge rule; called by ZU_Router_Delete with the router mutex
// held, after the registration thread has ended and no receive is running.
void router_free_bridge_rules(ZU_Router_Record *router);

// Holds the router mutex for a scope.
class RouterLock {
 public:
  explicit RouterLock(ZU_Router_Record *router)
      : router_(router),
        locked_(ZU_Mutex_Lock(router->mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {}
  ~RouterLock() {
    if (locked_) ZU_Mutex_Unlock(router_->mutex);
  }
  RouterLock(const RouterLock &) = delete;
  RouterLock &operator=(const RouterLock &) = delete;
  bool locked() const { return locked_; }

 private:
  ZU_Router_Record *router_;
  bool locked_;
};

}  // namespace qor_internal
