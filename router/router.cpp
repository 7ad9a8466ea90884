// The router object: creation and deletion, the default router, the router
// list and the protocol-name list, and the registration of endpoints, labels
// and stacks with the router's label database.
#include <atomic>
#include <mutex>
#include <new>

#include "core/objects/object.hpp"
#include "qor/zu_log.h"
#include "qor/zu_router.h"
#include "qor/zu_textbook.h"
#include "router/router_database_internal.hpp"
#include "router/route_cache.hpp"
#include "router/router_internal.hpp"
#include "router/router_registration.hpp"

namespace qor_internal {
namespace {

// Creates and deletes routers and carries registrations into their label database.
// ZU_Router_Create builds a record, appends it to router_list and makes it the default if there is
// none; ZU_Router_Delete closes the router to new calls and waits for those inside before it frees
// anything. A label call that gets ZU_Status_REGISTRATION_CHANGED from the database also sends a
// registration entry. Entry to the exported calls is decided by is_live, so the places of
// mark_live and mark_dead matter. Where both list guards are needed, routers_guard is taken first.
constexpr const char *kDefaultRegistrationThreadName = "RouterRegistration";

// The router list, in creation order. Changed by create and delete; read by
// the diagnostics (for_each_router), which may use the database meanwhile.
std::mutex routers_guard;
linked_list router_list;
// Written with both guards held, so holding either one is enough to read it.
bool lists_initialised = false;

// The protocol-name list, in the order added. Its own lock, because the
// database's print looks names up with the database lock held.
std::mutex names_guard;
linked_list protocol_names;

// The name pointer is stored as given and free_protocol_name frees the entry alone, so the string
// must outlive the entry.
struct ProtocolName {
  const char *name;
  ZU_Router_Protocol_Type protocol;
};

// Null until a router is created, and again after the default router is deleted, until the next
// create or ZU_Router_Set_Default.
std::atomic<ZU_Router_Record *> default_router{nullptr};

void free_protocol_name(void *entry) { ZU_Free(entry); }

// On the first create: both lists, and the database print's name lookup.
void initialise_lists() {
  {
    std::lock_guard routers(routers_guard);
    if (lists_initialised) return;
    std::lock_guard names(names_guard);
    // No free function here: router records belong to ZU_Router_Delete and destroy_router, and the
    // list only points at them.
    linked_list_Init(&router_list, nullptr);
    linked_list_Init(&protocol_names, &free_protocol_name);
    lists_initialised = true;
  }
  set_database_protocol_name_lookup(&router_protocol_name);
}

bool append_router(ZU_Router_Record *router) {
  std::lock_guard guard(routers_guard);
  return queue_Enqueue(&router_list, router) == 0;
}

void remove_router(ZU_Router_Record *router) {
  std::lock_guard guard(routers_guard);
  // Removal works on the element after a given one, so the walk carries the predecessor along. It
  // is still null when the router is at the head.
  linked_list_element *previous = nullptr;
  for (linked_list_element *element = router_list.head; element != nullptr;
       previous = element, element = element->next) {
    if (element->data == router) {
      void *removed = nullptr;
      linked_list_Remove_Next(&router_list, previous, &removed);
      return;
    }
  }
}

// Ends the registration thread: the stop request is set under the router
// mutex, so it never falls into the middle of a batch.
void stop_registration_thread(ZU_Router_Record *router) {
  // Both members are set to null when done, so the call can be repeated: ZU_Router_Delete makes it
  // first, and destroy_router makes it again without effect.
  if (router->registration_thread != nullptr) {
    if (router->registration_flag != nullptr) {
      const bool locked = ZU_Mutex_Lock(router->mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS;
      // Set even if the mutex could not be taken; otherwise the join below would wait for a thread
      // that was never told to stop.
      ZU_Event_Flag_Set(router->registration_flag, kRegistrationStopBit);
      if (locked) ZU_Mutex_Unlock(router->mutex);
    }
    ZU_Thread_Join(router->registration_thread);
    ZU_Thread_Delete(router->registration_thread);
    router->registration_thread = nullptr;
  }
  // Deleted only after the join, because the thread gets its stop request through this flag. A
  // flag without a thread, left when the thread could not be created, is deleted here too.
  if (router->registration_flag != nullptr) {
    ZU_Event_Flag_Delete(router->registration_flag);
    router->registration_flag = nullptr;
  }
}

// Frees whatever a router record holds and the record itself.
void destroy_router(ZU_Router_Record *router) {
  // Half-made records from make_router come here as well, hence the null checks on the members.
  // The thread ends first, since the record is its argument. Bridge rules are not freed here: a
  // record that failed in creation has none, and ZU_Router_Delete frees them beforehand.
  stop_registration_thread(router);
  mark_dead(router);
  if (router->mutex != nullptr) ZU_Mutex_Delete(router->mutex);
  if (router->internal_message != nullptr) ZU_Message_Delete(router->internal_message);
  RouteCache::destroy(router->route_cache);
  router->route_cache = nullptr;
  // The record was built by placement new, so its destructor is called by hand before the block
  // goes back with the kind and size it was allocated with.
  router->~ZU_Router_Record();
  free_object_block(router, kBlockRouter, sizeof(ZU_Router_Record));
}

// Covers a create call that returns null but leaves its status at success: the caller then reports
// the fallback and not success without an object.
ZU_Status failure_or(ZU_Status status, ZU_Status fallback) {
  return status != ZU_Status_SUCCESS ? status : fallback;
}

ZU_Router_Record *make_router(ZU_Router_Database_Type database, ZU_Encryptor_Type encryptor,
                              ZU_Encryptor_Type signer,
                              const zu_router_configuration_structure &configuration,
                              ZU_Status *status) {
  void *block = allocate_object_block(kBlockRouter, sizeof(ZU_Router_Record));
  if (block == nullptr) {
    *status = ZU_Status_NO_MEMORY;
    return nullptr;
  }
  // From here on a failure goes through destroy_router, which tells by null which members exist.
  auto *router = new (block) ZU_Router_Record{};
  router->database = database;
  router->encryptor = encryptor;
  router->signer = signer;
  router->buffer_size = configuration.BUFFER_SIZE;
  router->enable_registration_messages = configuration.ENABLE_REGISTRATION_MESSAGES;
  router->enable_priority_registration = configuration.ENABLE_PRIORITY_REGISTRATION;
  router->require_authentication = configuration.REQUIRE_AUTHENTICATION;
  router->transmit_options = configuration.TRANSMIT_OPTIONS;
  router->node_id = configuration.NODE_ID;
  router->display_debug_state = configuration.DISPLAY_DEBUG_STATE;
  router->display_debug_label_message = configuration.DISPLAY_DEBUG_LABEL_MESSAGE;
  router->display_debug_bridge_registration = configuration.DISPLAY_DEBUG_BRIDGE_REGISTRATION;
  router->display_debug_router_database = configuration.DISPLAY_DEBUG_ROUTER_DATABASE;
  zu_dlist_init(&router->bridge_rules);
  // Without it every route queries the database.
  router->route_cache = RouteCache::make();

  // The options follow from the handles: an encryptor without a signer gives
  // ZU_Message_Option_ENCRYPT alone, and neither gives 0.
  const uint32_t options = (encryptor != nullptr ? ZU_Message_Option_ENCRYPT : 0u) |
                           (signer != nullptr ? ZU_Message_Option_SIGN : 0u);
  ZU_Status made = ZU_Status_SUCCESS;
  router->internal_message = ZU_Message_Create_Ex_With_Buffer(configuration.BUFFER_SIZE, encryptor,
                                                              signer, options, 0, 0, &made);
  if (router->internal_message == nullptr) {
    *status = failure_or(made, ZU_Status_NO_MEMORY);
    destroy_router(router);
    return nullptr;
  }
  router->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE, 0,
                                          &made);
  if (router->mutex == nullptr) {
    *status = failure_or(made, ZU_Status_NO_MEMORY);
    destroy_router(router);
    return nullptr;
  }
  // Live before the thread starts: the thread uses the router's calls.
  mark_live(router);

  // With registration messages off, the router has neither flag nor thread, and
  // stop_registration_thread finds both null.
  if (configuration.ENABLE_REGISTRATION_MESSAGES != 0) {
    router->registration_flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &made);
    if (router->registration_flag == nullptr) {
      *status = failure_or(made, ZU_Status_NO_MEMORY);
      destroy_router(router);
      return nullptr;
    }
    const thread_spec &spec = configuration.REGISTRATION_THREAD;
    const char *name = spec.name != nullptr ? spec.name : kDefaultRegistrationThreadName;
    ZU_Thread_Type thread = nullptr;
    made = ZU_Thread_Create_Ex(name, spec.stack_size, spec.priority, spec.affinity_mask,
                               &router_registration_thread, router, &thread);
    if (made != ZU_Status_SUCCESS) {
      // A record left without a thread goes with ZU_Thread_Delete.
      if (thread != nullptr) ZU_Thread_Delete(thread);
      *status = made;
      destroy_router(router);
      return nullptr;
    }
    // Stored only after a successful start, so that destroy_router never joins a thread that
    // failed to start.
    router->registration_thread = thread;
  }
  return router;
}

// The router does not own its database, and destroy_router leaves it alone, so the database can be
// gone while the router is still live. Both are checked here.
ZU_Router_Record *live_database_router(ZU_Router_Type router) {
  ZU_Router_Record *live = live_router(router);
  return live != nullptr && is_live(live->database) ? live : nullptr;
}

}  // namespace

ZU_Router_Record *live_router(ZU_Router_Type router) {
  return is_live(router) ? router : nullptr;
}

// The visitor runs with routers_guard held. No router can leave the list, and so none can be
// freed, during the walk, though one may already be marked dead. The visitor must not create or
// delete a router, which would lock the same std::mutex again. False means the lists were never
// initialised; an empty list gives true.
bool for_each_router(void (*visit)(ZU_Router_Record *router, void *context), void *context) {
  std::lock_guard guard(routers_guard);
  if (!lists_initialised) return false;
  for (linked_list_element *element = router_list.head; element != nullptr;
       element = element->next)
    visit(static_cast<ZU_Router_Record *>(element->data), context);
  return true;
}

// Null stands for a stack without an entry, but also for one that was added with a null name.
const char *router_protocol_name(ZU_Router_Protocol_Type protocol) {
  std::lock_guard guard(names_guard);
  if (!lists_initialised || protocol == nullptr) return nullptr;
  const char *name = nullptr;
  // The latest entry wins: a stack built anew in a reused layer record is
  // named by the builder that made it.
  for (const linked_list_element *element = protocol_names.head; element != nullptr;
       element = element->next) {
    // The walk goes on after a match: with entries A "x", B "y", A "z" in this order, A is named
    // "z".
    const auto *entry = static_cast<const ProtocolName *>(element->data);
    if (entry->protocol == protocol) name = entry->name;
  }
  return name;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Router_Type ZU_Router_Create(ZU_Router_Database_Type database,
                                        ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                                        const zu_router_configuration_structure *configuration,
                                        ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  if (configuration == nullptr) {
    set_status(status, ZU_Status_NULL_ARGUMENT);
    return nullptr;
  }
  if (!is_live(database)) {
    set_status(status, ZU_Status_INVALID_HANDLE);
    return nullptr;
  }
  // The internal message must hold one 8-byte registration entry.
  if (configuration->BUFFER_SIZE < 8) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  // Must come before append_router, which needs an initialised list. Later creates return at the
  // flag.
  initialise_lists();
  ZU_Status made = ZU_Status_SUCCESS;
  ZU_Router_Record *router = make_router(database, encryptor, signer, *configuration, &made);
  if (router == nullptr) {
    set_status(status, made);
    return nullptr;
  }
  if (!append_router(router)) {
    destroy_router(router);
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  ZU_Router_Record *none = nullptr;
  // Succeeds only while the default is null. After creating A and B the default is A; once A is
  // deleted it is null, B does not move up, and the next router created takes the place.
  default_router.compare_exchange_strong(none, router, std::memory_order_acq_rel);
  return router;
}

QOR_API ZU_Status ZU_Router_Delete(ZU_Router_Type router) {
  if (!is_live(router)) return ZU_Status_INVALID_HANDLE;
  // Deleted from a callback of a route through this router: carried out when
  // that route has ended.
  if (defer_delete_while_held(router)) return ZU_Status_SUCCESS;
  // Of two threads deleting the same router, one sees false here and goes on; the other gets
  // ZU_Status_INVALID_HANDLE and touches nothing.
  if (router->deleting.exchange(true, std::memory_order_acq_rel)) return ZU_Status_INVALID_HANDLE;
  ZU_Router_Record *self = router;
  // On a mismatch the exchange writes the current default into its first argument, so a copy is
  // passed and router keeps its value. Another router that is the default stays so.
  default_router.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  // Done while the router is still live, because the thread works through router calls that check
  // for it.
  stop_registration_thread(router);
  // From here no new send or receive enters the router; those inside finish.
  mark_dead(router);
  wait_until_released(router, HoldsToWaitFor::kDeliveriesAndRoutes);
  // Waits for a running for_each_router to finish, so no visitor still looks at the record when it
  // is freed below.
  remove_router(router);
  // Bridge rules are read only under the router mutex, by receive threads
  // handling registration traffic.
  if (ZU_Mutex_Lock(router->mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {
    // destroy_router does not free the rules, so this happens on both paths. The mutex is released
    // before destroy_router deletes it.
    router_free_bridge_rules(router);
    ZU_Mutex_Unlock(router->mutex);
  } else {
    router_free_bridge_rules(router);
  }
  destroy_router(router);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Set_Default(ZU_Router_Type router) {
  if (!is_live(router)) return ZU_Status_INVALID_HANDLE;
  default_router.store(router, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Router_Type ZU_Router_Get_Default(void) {
  // Null when there is no default; callers must expect that. The load takes no hold on the router.
  return default_router.load(std::memory_order_acquire);
}

QOR_API int Add_Protocol_List(const char *name, ZU_Router_Protocol_Type protocol) {
  if (protocol == nullptr) return -1;
  // Names can be added before the first router exists, so the lists may have to be set up here.
  initialise_lists();
  auto *entry = static_cast<ProtocolName *>(ZU_Allocate_Cleared(sizeof(ProtocolName), 0));
  if (entry == nullptr) return -1;
  entry->name = name;
  entry->protocol = protocol;
  std::lock_guard guard(names_guard);
  // Entries are not replaced: adding a stack again appends another entry, and router_protocol_name
  // picks the last. The entry belongs to the list only if this succeeds.
  if (queue_Enqueue(&protocol_names, entry) != 0) {
    ZU_Free(entry);
    return -1;
  }
  return 0;
}

QOR_API ZU_Status ZU_Router_Register_Endpoint(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                                              uint32_t flags) {
  if (!is_live(router) || !is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  const ZU_Status status = ZU_Router_Database_Reg_E(router->database, endpoint, flags);
  if (status != ZU_Status_SUCCESS) ZU_Log(1, "Router Register Endpoint Failed!!!\n");
  return status;
}

QOR_API ZU_Status ZU_Router_Deregister_Endpoint(ZU_Router_Type router,
                                                ZU_Endpoint_Type endpoint) {
  if (!is_live(router) || !is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  const ZU_Status status = ZU_Router_Database_Del_E(router->database, endpoint);
  if (status != ZU_Status_SUCCESS) ZU_Log(1, "Router Deregister Endpoint Failed!!!\n");
  return status;
}

QOR_API ZU_Status ZU_Router_Delete_Endpoint(ZU_Router_Type router, ZU_Endpoint_Type endpoint) {
  ZU_Router_Record *live = live_database_router(router);
  if (live == nullptr) return ZU_Status_INVALID_HANDLE;
  // The endpoint is tested for null only, not with is_live, so one that is no longer live can
  // still be taken out of the database.
  if (endpoint == nullptr) return ZU_Status_NULL_ARGUMENT;
  ZU_Router_Database_Del_E(live->database, endpoint);
  // This result is the one returned; the one from the call before is dropped. The wait below takes
  // place whatever the result is.
  const ZU_Status status = ZU_Router_Database_Delete_Endpoint(live->database, endpoint);
  // No query hands the endpoint out any more; deliveries that already have it
  // end before the caller frees the endpoint.
  wait_until_released(endpoint, HoldsToWaitFor::kDeliveriesAndRoutes);
  return status;
}

QOR_API ZU_Status ZU_Router_Register_Label(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                                           uint32_t label, uint32_t domain) {
  if (!is_live(router) || !is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  // This call takes the domain before the label, while the registration below takes the label
  // first. Both are uint32_t, so the compiler accepts them swapped. A failure here is logged and
  // does not stop the registration.
  const ZU_Status referenced =
      ZU_Router_Database_Add_Label_To_Endpoint(router->database, domain, label, endpoint);
  if (referenced != ZU_Status_SUCCESS) {
    ZU_Log(1, "Endpoint [%p] Register Label (%08X:%08X - %d:%d) Failed: %d\n",
           static_cast<void *>(endpoint), domain, label, static_cast<int>(domain),
           static_cast<int>(label), static_cast<int>(referenced));
  }
  const ZU_Status registered = ZU_Router_Database_Register_Endpoint(
      router->database, endpoint, label, domain, 0, router->enable_priority_registration != 0);
  // Not an error: the database reports a change that calls for a registration entry, and the
  // result of sending it becomes the result of the call. With any other status, success included,
  // nothing is sent.
  if (registered == ZU_Status_REGISTRATION_CHANGED)
    return router_send_registration_entry(router, label, domain,
                                          ZU_ROUTER_REGISTRATION_REGISTER);
  return registered;
}

QOR_API ZU_Status ZU_Router_Deregister_Label(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                                             uint32_t label, uint32_t domain) {
  if (!is_live(router) || !is_live(endpoint)) return ZU_Status_INVALID_HANDLE;
  const ZU_Status unreferenced =
      ZU_Router_Database_Del_Label_From_Endpoint(router->database, domain, label, endpoint);
  if (unreferenced != ZU_Status_SUCCESS) {
    ZU_Log(1, "Endpoint [%p] Deregister Label (%08X:%08X - %d:%d) Failed: %d\n",
           static_cast<void *>(endpoint), domain, label, static_cast<int>(domain),
           static_cast<int>(label), static_cast<int>(unreferenced));
  }
  // Carried out even if the label could not be taken from the endpoint above; only this status, or
  // that of the entry sent after it, reaches the caller.
  const ZU_Status deregistered = ZU_Router_Database_Deregister_Endpoint(
      router->database, endpoint, label, domain, router->enable_priority_registration != 0);
  if (deregistered == ZU_Status_REGISTRATION_CHANGED)
    return router_send_registration_entry(router, label, domain,
                                          ZU_ROUTER_REGISTRATION_DEREGISTER);
  return deregistered;
}

QOR_API ZU_Status ZU_Router_Register_Protocol(ZU_Router_Type router,
                                              ZU_Router_Protocol_Type protocol, uint32_t flags) {
  if (!is_live(router) || !is_live(protocol)) return ZU_Status_INVALID_HANDLE;
  // The stack learns its router first; if it refuses, the database is not touched.
  ZU_Status status = ZU_Router_Protocol_Stack_Register_Router(router, protocol);
  if (status != ZU_Status_SUCCESS) return status;
  if (ZU_Router_Database_Reg_P(router->database, protocol, flags) != ZU_Status_SUCCESS)
    ZU_Log(1, "Router Register Protocol Failed!!!\n");
  // A failure of the call above is only logged, whereas a failure here ends the registration with
  // the stack not enabled.
  status = ZU_Router_Database_Add_Protocol(router->database, protocol, flags);
  if (status != ZU_Status_SUCCESS) return status;
  // A stack runs only once it is registered.
  return ZU_Router_Protocol_Enable_Stack(protocol);
}

QOR_API ZU_Status ZU_Router_Deregister_Protocol(ZU_Router_Type router,
                                                ZU_Router_Protocol_Type protocol) {
  if (!is_live(router) || !is_live(protocol)) return ZU_Status_INVALID_HANDLE;
  // Disabled before anything is removed: if this fails, the peer registrations and the database
  // entries are still as they were.
  const ZU_Status disabled = ZU_Router_Protocol_Disable_Stack(protocol);
  if (disabled != ZU_Status_SUCCESS) return disabled;
  router_forget_stack_peers(router, protocol);
  ZU_Router_Database_Del_P(router->database, protocol);
  // Its status is kept over the wait below, which has to follow the removal so that no new route
  // can find the stack.
  const ZU_Status removed = ZU_Router_Database_Remove_Protocol(router->database, protocol);
  // No route finds the stack any more; one that found it before goes on
  // sending into it (its layers refuse while disabled). The stack may be
  // deleted after this returns, so wait for those sends to leave it, unless
  // this thread is itself sending through it.
  if (!held_by_this_thread(protocol))
    wait_until_released(protocol, HoldsToWaitFor::kDeliveriesAndRoutes);
  return removed;
}

QOR_API ZU_Status ZU_Router_Send(ZU_Router_Type router, ZU_Message_Type message, uint32_t qos,
                                 ZU_Endpoint_Type excluded) {
  // Only the router handle is checked here; message, qos and excluded go to router_route as they
  // came.
  if (!is_live(router)) return ZU_Status_INVALID_HANDLE;
  return router_route(router, message, nullptr, qos, ZU_ROUTER_QUERY_LOCAL_SEND,
                      ROUTER_LABELED_MESSAGE, 0, excluded);
}

}  // extern "C"
