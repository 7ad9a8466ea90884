/* The router: labeled routing between endpoints and protocol stacks.
 *
 * An endpoint sends a message to a label in a domain; the router asks its
 * label database who wants that label and hands the message to each of them:
 * one copy of the message stream into each local endpoint's queue, and one
 * router buffer, taken from that stack's own buffer pool, down each protocol
 * stack that registered the label. Messages that arrive from a stack come up
 * into the router's protocol layer (zu_get_router_protocol_module), which sits
 * on top of every stack, and are routed to the local endpoints and to the
 * stacks that bridge the label, never back down the stack they came from.
 *
 * Security: when a message asks for encryption or signing, the router applies
 * it once per send, and only when a stack receives the message; local
 * endpoints always receive the clear data.
 *
 * Lifetime: a router lives from ZU_Router_Create to ZU_Router_Delete. Its
 * stacks are attached (and enabled) by ZU_Router_Register_Protocol and
 * detached (and disabled) by ZU_Router_Deregister_Protocol; deregister every
 * stack before deleting the router. The label database is not deleted with
 * the router: delete it afterwards.
 *
 * Lock order: the router mutex, then the database lock, then an endpoint's
 * mutex or a stack's layer and pool mutexes. Sending takes no router lock. */
#ifndef QOR_ZU_ROUTER_H
#define QOR_ZU_ROUTER_H

#include "qor_base.h"
#include "zu_encryptor.h"
#include "zu_message.h"
#include "zu_router_database.h"
#include "zu_router_protocol.h"
#include "zu_router_types.h"
#include "zu_status.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Router configuration (section "ROUTER_CONFIG"), read once by
 * ZU_Router_Create. */
typedef struct zu_router_configuration_structure {
  /* Log switches, 0 off. */
  uint32_t DISPLAY_DEBUG_STATE;
  uint32_t DISPLAY_DEBUG_LABEL_MESSAGE;
  uint32_t DISPLAY_DEBUG_BRIDGE_REGISTRATION;
  uint32_t DISPLAY_DEBUG_ROUTER_DATABASE;
  /* This router's node number, stamped into every message it routes. */
  uint16_t NODE_ID;
  /* Bytes of the router's internal message, which carries the registration
   * traffic; at least 8 (one registration entry). */
  uint32_t BUFFER_SIZE;
  /* Non-zero starts the registration thread. */
  uint32_t ENABLE_REGISTRATION_MESSAGES;
  /* Non-zero announces a label's first registration and last deregistration
   * at once, on the registering thread. */
  uint32_t ENABLE_PRIORITY_REGISTRATION;
  /* Non-zero accepts only signed registration traffic. */
  uint32_t REQUIRE_AUTHENTICATION;
  /* The quality-of-service word of the router's own registration traffic. */
  uint32_t TRANSMIT_OPTIONS;
  /* The registration thread; a null name means "RouterRegistration". */
  thread_spec REGISTRATION_THREAD;
} zu_router_configuration_structure;

/* Configuration record of a router protocol layer. The first word names the
 * router the layer belongs to; the name and the switches are kept for the
 * stack builders and the diagnostics. */
typedef struct zu_router_protocol_configuration_structure {
  ZU_Router_Type router;
  const char *PROTOCOL_NAME;
  uint32_t DISPLAY_DEBUG_SEND;
  uint32_t DISPLAY_DEBUG_RECV;
} zu_router_protocol_configuration_structure;

/* Protocol flags of ZU_Router_Register_Protocol (stored with the stack in the
 * label database): ZU_ROUTER_PROTOCOL_FLAG_ADDRESS_ZERO and
 * ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES of zu_router_database.h. */

/* Creates a router over a label database. The encryptor and the signer (each
 * may be null) secure the router's registration traffic. The first router
 * created becomes the default router. Null with *status:
 *   1 no memory, 3 no configuration, 5 BUFFER_SIZE below 8,
 *   33 the database is not live, or the status of creating the internal
 *   message, the router mutex, the registration event flag or the
 *   registration thread (everything made before is freed again). */
QOR_API ZU_Router_Type ZU_Router_Create(ZU_Router_Database_Type database,
                                        ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                                        const zu_router_configuration_structure *configuration,
                                        ZU_Status *status);
/* Stops the registration thread, waits until no send or receive is still
 * inside the router, removes the router from the router list, frees its
 * bridge rules and the router. When it was the default router there is no
 * default router afterwards. 33 for a bad handle. */
QOR_API ZU_Status ZU_Router_Delete(ZU_Router_Type router);
QOR_API ZU_Status ZU_Router_Set_Default(ZU_Router_Type router);
/* The default router or null. */
QOR_API ZU_Router_Type ZU_Router_Get_Default(void);
/* The router a protocol layer belongs to, or null. */
QOR_API ZU_Router_Type ZU_Router_Get_Router(ZU_Router_Protocol_Type protocol);
/* The router's own protocol module: the top layer of every stack. */
QOR_API const zu_router_protocol_operations_structure *zu_get_router_protocol_module(void);
/* Gives a stack its diagnostic name (kept by pointer, not copied: it must
 * outlive the stack). The latest name given to a stack is the one shown.
 * 0, or -1 when the pair cannot be added. */
QOR_API int Add_Protocol_List(const char *name, ZU_Router_Protocol_Type protocol);

/* Endpoints and their labels. The register calls return the database's
 * status; 33 unless both handles are live. */
QOR_API ZU_Status ZU_Router_Register_Endpoint(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                                              uint32_t flags);
/* Removes the endpoint's label references; its routing registrations stay
 * until ZU_Router_Delete_Endpoint. */
QOR_API ZU_Status ZU_Router_Deregister_Endpoint(ZU_Router_Type router,
                                                ZU_Endpoint_Type endpoint);
/* Removes every registration of the endpoint. When it returns, no other
 * thread is still delivering to the endpoint through any router, so the
 * endpoint's queue may be freed. */
QOR_API ZU_Status ZU_Router_Delete_Endpoint(ZU_Router_Type router, ZU_Endpoint_Type endpoint);
QOR_API ZU_Status ZU_Router_Register_Label(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                                           uint32_t label, uint32_t domain);
QOR_API ZU_Status ZU_Router_Deregister_Label(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                                             uint32_t label, uint32_t domain);

/* Stacks. Register sets the router into every layer of the stack, records
 * the stack in the database and enables it (a stack runs only once it is
 * registered); deregister disables it first and then removes it, with
 * everything its peers registered over it (withdrawn over the bridges as a
 * disconnect of each peer would be), so that a stack registered later starts
 * with nothing learnt. */
QOR_API ZU_Status ZU_Router_Register_Protocol(ZU_Router_Type router,
                                              ZU_Router_Protocol_Type protocol, uint32_t flags);
QOR_API ZU_Status ZU_Router_Deregister_Protocol(ZU_Router_Type router,
                                                ZU_Router_Protocol_Type protocol);

/* Routes a message to everyone registered for its label and domain, except
 * the excluded endpoint (may be null). 0 when nobody is registered. The
 * status of the last delivery that failed otherwise (the other destinations
 * are still served); 5 for a null message, 33 for a bad router or message. */
QOR_API ZU_Status ZU_Router_Send(ZU_Router_Type router, ZU_Message_Type message, uint32_t qos,
                                 ZU_Endpoint_Type excluded);

QOR_EXTERN_C_END

#endif
