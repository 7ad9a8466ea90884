/* Simple registration protocol: the link-liveness layer of a point-to-point
 * stack, placed directly under the router's own layer.
 *
 * The layer has exactly one peer, the node at the other end of the link. A
 * "PingThread" pings the peer once per ping period (ROUTER_PING, media
 * address 0); the layer answers the peer's pings itself (ROUTER_PING_RESPONSE),
 * turns the first ping response of an unconnected link into a
 * ROUTER_REGISTRATION_QUERY to the peer, declares the link connected when the
 * peer's ROUTER_REGISTRATION_RESPONSE comes up, and tells the router with a
 * ROUTER_DISCONNECT_MESSAGE when a connected link has sent more than
 * ping_timeout pings since the last buffer arrived from below. Everything else
 * passes through unchanged in both directions. Pings, ping responses and
 * queries are the 8-byte router message header alone (flags 0, size 0).
 *
 * Everything sent down through the layer (router traffic, pings, answers) is
 * sent with the layer's mutex held, so the layers below are entered by one
 * sending thread at a time.
 *
 * Initialize needs the system clock handler: the periodic ping timer runs on
 * it from initialize on. Enable starts the ping thread and sends the first
 * ping at once; it fails with ZU_Status_PORT_ERROR when the thread cannot be
 * started, and the layer is then as it was before. Disable stops the periodic
 * pings and joins the ping thread (within 1000 ms; without limit in the older
 * edition); a later enable starts them again.
 *
 * The peer is at media address 0. From below, ping responses, registration
 * queries, responses and messages that name another media address, and
 * disconnect notices (only the layer's own are real), are refused with
 * ZU_Status_INVALID_PARAMETER and counted. A registration response connects
 * the link only when it answers the layer's query; one that answers no query
 * is refused the same way and the link still asks. When the router withdraws
 * registrations of the peer, the next ping response of the connected link
 * is answered with a query again (once), and the link stays connected.
 *
 * Frames from below whose router message header does not hold together
 * (header length below 8, data size above the buffer's capacity, announced
 * message bytes beyond the data) or whose message type is above
 * ROUTER_LABELED_MESSAGE are refused with ZU_Status_INVALID_PARAMETER; the
 * layer below keeps and releases them, and they do not count as a sign of
 * life. */
#ifndef QOR_ZU_SIMPLE_REGISTRATION_H
#define QOR_ZU_SIMPLE_REGISTRATION_H

#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Link states of the registration layers, with the names their logs print. */
#ifndef QOR_REGISTRATION_LINK_STATES_DEFINED
#define QOR_REGISTRATION_LINK_STATES_DEFINED
enum zu_registration_link_state_values {
  STATE_UNKNOWN = 0,     /* "STATE_UNKNOWN": initialised, never enabled, nothing received */
  STATE_UNCONNECTED = 1, /* "STATE_UNCONNECTED": enabled or heard from, registrations
                            not yet exchanged */
  STATE_CONNECTED = 2    /* "STATE_CONNECTED": the peer answered the registration query */
};
#endif

/* "BASIC_REGISTRATION_CONFIG". A switch is on when non-zero. */
typedef struct simple_registration_protocol_configuration_structure {
  uint32_t ping_rate;                /* PING_RATE: ping period in milliseconds */
  uint16_t ping_timeout;             /* PING_TIMEOUT: pings a connected link may send
                                        without receiving anything; 0: never down */
  uint32_t display_debug_send;        /* DISPLAY_DEBUG_SEND: log each buffer sent down */
  uint32_t display_debug_send_buffer; /* DISPLAY_DEBUG_SEND_BUFFER: dump each buffer sent */
  uint32_t display_debug_recv;        /* DISPLAY_DEBUG_RECV: log each buffer received */
  uint32_t display_debug_recv_buffer; /* DISPLAY_DEBUG_RECV_BUFFER: dump each buffer received */
  uint32_t display_debug_state;       /* DISPLAY_DEBUG_STATE: log state transitions */
  uint32_t display_debug_ping_send;   /* DISPLAY_DEBUG_PING_SEND: pings and ping responses
                                         in the send log and dump too */
  uint32_t display_debug_ping_recv;   /* DISPLAY_DEBUG_PING_RECV: pings and ping responses
                                         in the receive log and dump too */
  thread_spec ping_thread;            /* a null name means "PingThread" */
} simple_registration_protocol_configuration_structure;

QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_simple_registration(void);

QOR_EXTERN_C_END

#endif
