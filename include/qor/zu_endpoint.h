/* Endpoints: where an application receives messages.
 *
 * An endpoint holds a priority queue of message streams. The router delivers
 * every message routed to one of the endpoint's labels into that queue on the
 * sending thread; a receive takes the highest-priority stream out into a
 * message, verifies and decrypts it, and converts its payload to this host's
 * data format when the label has a payload description. */
#ifndef QOR_ZU_ENDPOINT_H
#define QOR_ZU_ENDPOINT_H

#include "qor_base.h"
#include "data_interchange.h"
#include "zu_event.h"
#include "zu_message.h"
#include "zu_router_types.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* An endpoint's counters, in this order. */
typedef struct ZU_Endpoint_Statistics_Struct {
  uint32_t current_queue_count;  /* entries in the queue now */
  uint32_t queue_high_water_mark;  /* most entries the queue has held */
  uint32_t messages_delivered;     /* deliveries, those dropped or too big included */
  uint32_t largest_payload;        /* largest stream seen, less its 40-byte header */
} ZU_Endpoint_Statistics_Struct;

/* One routine per process stamps transmit times on send and receive times on
 * delivery. */
typedef void (*zu_timestamp_routine)(uint64_t *seconds, uint32_t *fraction);

/* Installs the process's timestamp routine (null removes it); returns the
 * routine now installed. */
QOR_API zu_timestamp_routine ZU_Set_Timestamp_Function(zu_timestamp_routine routine);

/* Receive callback: called with the callback message holding a delivered
 * message; its result is ignored. It runs on the delivering thread while the
 * endpoint's lock is held, so it must not wait for another thread that uses
 * the same endpoint. */
typedef ZU_Status (*ZU_Endpoint_Callback)(ZU_Message_Type message, void *argument);

/* Override: replaces delivery into the queue entirely. It receives every
 * delivery argument (a message, or a stream and its size, and the secure
 * flag) and runs without the endpoint's lock; its result is ignored. */
typedef ZU_Status (*ZU_Endpoint_Override)(ZU_Endpoint_Type endpoint, void *argument,
                                          ZU_Message_Type message, const void *stream,
                                          uint32_t stream_size, uint32_t secure);

/* Payload description routines of a label, by registration kind:
 * kind 0 routine(&packet), kind 1 routine(label, &packet), kind 2
 * packet = routine(label). A null packet means no conversion. */
typedef void (*ZU_Endpoint_Format_Routine)(data_interchange_Format_Packet **packet);
typedef void (*ZU_Endpoint_Format_Routine_Ex)(uint32_t label,
                                              data_interchange_Format_Packet **packet);
typedef data_interchange_Format_Packet *(*ZU_Endpoint_Format_Routine_Ex2)(uint32_t label);

/* ---- endpoint calls ----
 *
 * Creation: type 0, 1 or 2 and at least one of the sizing words, depth and
 * maximum data size non-zero, else 5; a domain above 65535 is 5. A named
 * endpoint is shared: creating an existing name returns that endpoint with
 * status 0 and one more reference. The queue holds max(depth, 1) messages of
 * at most `maximum_data_size` bytes; depth 0 keeps only the latest message,
 * which a receive does not remove. A null router means the default router.
 * The endpoint is registered with its router (a failure is logged by the
 * router; the create still succeeds). Null with 1 (queue), 2 (pend or lock)
 * or the registry's refusal. */
QOR_API ZU_Endpoint_Type ZU_Endpoint_Create_Dynamic_With_Domain(
    const char *name, uint32_t type, ZU_Router_Type router, uint32_t domain, uint32_t sizing_a,
    uint32_t depth, uint32_t sizing_b, uint32_t maximum_data_size, uint32_t memory_attribute,
    ZU_Status *status);
/* The same with the default router and domain 0. */
QOR_API ZU_Endpoint_Type ZU_Endpoint_Create_Dynamic(const char *name, uint32_t type,
                                                    uint32_t sizing_a, uint32_t depth,
                                                    uint32_t sizing_b, uint32_t maximum_data_size,
                                                    uint32_t memory_attribute, ZU_Status *status);
/* Drops one reference: 43 while other holders remain (the endpoint keeps its
 * labels and goes on receiving). The last one removes the endpoint from its
 * router, aborts its waiters (they return 10), waits until no other thread is
 * still delivering into it, and frees it. Called from the endpoint's own
 * callback or override, the last delete is carried out when that delivery
 * has ended (0 is returned at once). 33 for a bad handle. */
QOR_API ZU_Status ZU_Endpoint_Delete(ZU_Endpoint_Type endpoint);

/* Label registration in the endpoint's own domain (Register*) or in a given
 * domain (Register_With_Domain*), with a payload description routine of kind
 * 0, 1 or 2 (may be null). A label is registered per domain: the same label
 * in two domains is two registrations. With a routine, a label already
 * registered in that domain is not passed to the router again; an invalid
 * description gives 27 and the registration is still made. Otherwise the
 * router's status. */
QOR_API ZU_Status ZU_Endpoint_Register(ZU_Endpoint_Type endpoint, uint32_t label,
                                       ZU_Endpoint_Format_Routine routine);
QOR_API ZU_Status ZU_Endpoint_Register_Ex(ZU_Endpoint_Type endpoint, uint32_t label,
                                          ZU_Endpoint_Format_Routine_Ex routine);
QOR_API ZU_Status ZU_Endpoint_Register_Ex2(ZU_Endpoint_Type endpoint, uint32_t label,
                                           ZU_Endpoint_Format_Routine_Ex2 routine);
QOR_API ZU_Status ZU_Endpoint_Register_With_Domain(ZU_Endpoint_Type endpoint, uint32_t label,
                                                   uint32_t domain,
                                                   ZU_Endpoint_Format_Routine routine);
QOR_API ZU_Status ZU_Endpoint_Register_With_Domain_Ex(ZU_Endpoint_Type endpoint, uint32_t label,
                                                      uint32_t domain,
                                                      ZU_Endpoint_Format_Routine_Ex routine);
QOR_API ZU_Status ZU_Endpoint_Register_With_Domain_Ex2(ZU_Endpoint_Type endpoint, uint32_t label,
                                                       uint32_t domain,
                                                       ZU_Endpoint_Format_Routine_Ex2 routine);
/* Withdraws a label in the endpoint's own domain / in a given domain. */
QOR_API ZU_Status ZU_Endpoint_Deregister(ZU_Endpoint_Type endpoint, uint32_t label);
QOR_API ZU_Status ZU_Endpoint_Deregister_Ex(ZU_Endpoint_Type endpoint, uint32_t label,
                                            uint32_t domain);

/* Stamps the transmit time (with the timestamp routine, when one is set) and
 * routes the message through the endpoint's router. The exclusive variant
 * does not deliver to the sending endpoint itself. */
#if QOR_OLDER_EDITION
QOR_API ZU_Status ZU_Endpoint_Send_Labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                           uint32_t qos, uint32_t reserved);
QOR_API ZU_Status ZU_Endpoint_Send_Labeled_Exclusive(ZU_Endpoint_Type endpoint,
                                                     ZU_Message_Type message, uint32_t qos,
                                                     uint32_t reserved);
#else
QOR_API ZU_Status ZU_Endpoint_Send_Labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                           uint32_t qos);
QOR_API ZU_Status ZU_Endpoint_Send_Labeled_Exclusive(ZU_Endpoint_Type endpoint,
                                                     ZU_Message_Type message, uint32_t qos);
#endif

/* Takes the highest-priority message out of the queue into *message. With a
 * timeout other than 0 it first waits for a message while the queue is empty
 * (QOR_WAIT_FOREVER without limit): 14 on timeout, 10 when aborted. 6 for an
 * empty queue; 3 for a null message pointer; 60 / 61 with auto-decrypt off
 * for a signed / encrypted message; a verify or decrypt failure. A message
 * too large for *message gives 8 and stays queued for a receive with a larger
 * message. One that *message cannot open because of its security state (57:
 * an encrypted payload and no encryptor), or that fails verification or
 * decryption, is reported once and removed, so that it never holds up the
 * messages behind it. */
#if QOR_OLDER_EDITION
QOR_API ZU_Status ZU_Endpoint_Receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message,
                                      uint32_t reserved, uint32_t timeout_ms);
#else
QOR_API ZU_Status ZU_Endpoint_Receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message,
                                      uint32_t timeout_ms);
#endif
/* Waits for a message without taking it: 0 when the queue holds one, 6 for
 * an empty queue with timeout 0, else as the receive's wait. */
QOR_API ZU_Status ZU_Endpoint_Wait(ZU_Endpoint_Type endpoint, uint32_t timeout_ms);
/* Label, data size and priority of the message the next receive returns;
 * any output may be null. 6 (outputs 0) for an empty queue. */
QOR_API ZU_Status ZU_Endpoint_Peek(ZU_Endpoint_Type endpoint, uint32_t *label,
                                   uint32_t *data_size, int32_t *priority);
/* Removes every queued message. */
QOR_API ZU_Status ZU_Endpoint_Empty(ZU_Endpoint_Type endpoint);
/* Aborts every waiting receiver (10); later waits on an empty queue return
 * 10 at once until a delivery arrives or the queue is emptied. */
QOR_API ZU_Status ZU_Endpoint_Abort(ZU_Endpoint_Type endpoint);
QOR_API ZU_Status ZU_Endpoint_Release(ZU_Endpoint_Type endpoint);
/* Trigger events: 0 message delivered, 1 queue emptied, 2 queue full
 * (message dropped); a null event clears the slot. 5 for a trigger above 2. */
QOR_API ZU_Status ZU_Endpoint_Associate(ZU_Endpoint_Type endpoint, ZU_Event_Type event,
                                        uint32_t trigger);
/* Installs a receive callback (null removes it). With `remove` set, the
 * callback takes each delivered message out of the queue, and the messages
 * already queued are handed to it at once (the status of the last dequeue is
 * returned); with `remove` 0 it gets a copy and the message stays queued. */
QOR_API ZU_Status ZU_Endpoint_Set_Callback(ZU_Endpoint_Type endpoint,
                                           ZU_Endpoint_Callback callback,
                                           ZU_Message_Type callback_message, void *argument,
                                           uint32_t remove);
QOR_API ZU_Status ZU_Endpoint_Set_Override(ZU_Endpoint_Type endpoint,
                                           ZU_Endpoint_Override routine, void *argument);
/* Verify and decrypt received messages (on at creation). */
QOR_API ZU_Status ZU_Endpoint_Auto_Decrypt(ZU_Endpoint_Type endpoint, uint32_t on);
/* The endpoint's counters, null for a bad handle. */
QOR_API ZU_Endpoint_Statistics_Struct *ZU_Endpoint_Get_Statistics(ZU_Endpoint_Type endpoint);

QOR_EXTERN_C_END

#endif
