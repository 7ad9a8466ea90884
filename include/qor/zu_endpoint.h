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

QOR_EXTERN_C_END

#endif
