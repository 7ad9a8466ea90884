/* Basic registration protocol: the link-liveness layer of a stack whose
 * medium reaches several peers, for stacks an application builds itself with
 * ZU_Router_Protocol_Create.
 *
 * The layer keeps the link state of peer_count peers, numbered 0 to
 * peer_count - 1 by the media binding below it (which stamps every received
 * buffer's media address with the index of the peer it came from, and sends a
 * buffer of media address 0xFFFFFFFF to every peer). Its "PingThread" pings
 * all peers at once (ROUTER_PING to 0xFFFFFFFF) once per ping period; it
 * answers each peer's pings (ROUTER_PING_RESPONSE back to that peer), asks a
 * newly heard peer for its registrations (ROUTER_REGISTRATION_QUERY), marks the
 * peer connected when its answer comes up, and, when a connected peer has
 * stayed silent for more than ping_timeout pings, passes a
 * ROUTER_DISCONNECT_MESSAGE for that peer up the stack, so that the router
 * withdraws the peer's registrations. The handshake is the simple
 * registration layer's, per peer. The layer writes no log lines.
 *
 * Everything sent down through the layer is sent with the layer's mutex held.
 *
 * Initialize needs the system clock handler and starts the ping thread,
 * which waits; enable starts the periodic pings and sends the first at once
 * (a layer disabled and enabled again pings again); disable stops them;
 * delete stops and joins the ping thread (within 1000 ms; without limit in
 * the older edition; a thread that outlives the join keeps what it uses and
 * delete reports the join's failure).
 *
 * From below: a buffer whose media address is not below peer_count changes
 * no link; its pings and ping responses are refused with
 * ZU_Status_INVALID_PARAMETER (the layer below keeps and releases them), and
 * other types go up unchanged. A buffer whose router message header does not
 * hold together, whose message type is above ROUTER_LABELED_MESSAGE, or a
 * disconnect notice from the medium is refused the same way. */
#ifndef QOR_ZU_BASIC_REGISTRATION_H
#define QOR_ZU_BASIC_REGISTRATION_H

#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_simple_registration.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

typedef struct zu_router_protocol_basic_registration_configuration_structure {
  uint32_t peer_count;     /* media addresses 0 .. peer_count - 1 */
  uint32_t ping_rate;      /* ping period in milliseconds */
  uint16_t ping_timeout;   /* pings a connected peer may stay silent for; 0: never down */
  thread_spec ping_thread; /* a null name means "PingThread" */
} zu_router_protocol_basic_registration_configuration_structure;

QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_basic_registration(void);

QOR_EXTERN_C_END

#endif
