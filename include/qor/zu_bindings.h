/* Media bindings over IPv4 UDP.
 *
 * Two point-to-point bindings carry a stack's frames as UDP datagrams between
 * this node and one fixed remote address. Each uses two sockets, one bound to
 * the local send port for sending and one bound to the local receive port for
 * receiving, sends every datagram to the remote address at the remote receive
 * port, and runs one receive thread while it is enabled. Datagrams are
 * accepted from any source on the local receive port.
 *
 *   zu_get_media_binding_udp      carries the data of each router buffer
 *                                 (the bytes behind its router message
 *                                 header, data size of them) as one datagram
 *   zu_get_media_binding_udp_raw  exchanges bare payloads with a peer that is
 *                                 not a router: it sends the router header's
 *                                 size field of bytes from 40 bytes behind the
 *                                 router message header (the room of a
 *                                 message stream header), and hands each
 *                                 datagram of n bytes up at that place with
 *                                 the size field set to n
 *
 * Enable refuses a stack whose pool cannot hold one datagram of the
 * configured MTU (the raw binding: MTU + 40 bytes). A datagram longer than the
 * MTU, or one the layer above refuses, is dropped and counted; the receive
 * thread goes on. Disable wakes the receive thread at once and joins it with
 * a limit of 1000 ms (the older edition without limit). */
#ifndef QOR_ZU_BINDINGS_H
#define QOR_ZU_BINDINGS_H

#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Configuration of the UDP binding ("UDP_MEDIA_BINDING_CONFIG"). The layer
 * keeps its own copies of everything in it. */
typedef struct udp_media_binding_configuration_structure {
  /* Dotted IPv4 address both sockets bind to; only its first 20 characters
   * are kept. */
  const char *LOCAL_IP_ADDRESS;
  /* Dotted IPv4 address every datagram is sent to; first 20 characters. */
  const char *REMOTE_IP_ADDRESS;
  uint32_t LOCAL_SEND_PORT;
  uint32_t LOCAL_RECV_PORT;
  /* The peer's sending port: kept, used neither for sending nor receiving. */
  uint32_t REMOTE_SEND_PORT;
  /* Destination port of every datagram. */
  uint32_t REMOTE_RECV_PORT;
  /* Milliseconds one wait for a datagram lasts; 0 and 0xFFFFFFFF wait
   * without limit. Disable does not wait for it to run out. */
  uint32_t RECV_TIMEOUT;
  /* Largest datagram sent or received. */
  uint32_t MTU_SIZE;
  uint32_t DISPLAY_DEBUG_SEND;
  uint32_t DISPLAY_DEBUG_RECV;
  /* The receive thread; a null name means "ZuUdpRecveiverMB". */
  thread_spec RECV_THREAD;
} udp_media_binding_configuration_structure;

/* Configuration of the raw binding ("UDP_RAW_MEDIA_BINDING_CONFIG"): the same
 * fields in the same order. */
typedef struct udp_raw_media_binding_configuration_structure {
  const char *LOCAL_IP_ADDRESS;
  const char *REMOTE_IP_ADDRESS;
  uint32_t LOCAL_SEND_PORT;
  uint32_t LOCAL_RECV_PORT;
  uint32_t REMOTE_SEND_PORT;
  uint32_t REMOTE_RECV_PORT;
  uint32_t RECV_TIMEOUT;
  /* Largest payload sent or received. */
  uint32_t RAW_MAX_MTU_SIZE;
  uint32_t DISPLAY_DEBUG_SEND;
  uint32_t DISPLAY_DEBUG_RECV;
  /* The receive thread; a null name means "RawRecveiverMB". */
  thread_spec RECV_THREAD;
} udp_raw_media_binding_configuration_structure;

/* The operations tables (zu_router_protocol.h) of the two bindings. Their
 * enable returns 0; 2 when a socket cannot be made, set up or bound or the
 * receive thread cannot be started (nothing is left open then); 5 for an MTU
 * of 0; 8 when the stack's pool cannot hold a datagram of the MTU; 33 when
 * the layer has no live pool; 1 when memory runs out. Transmit returns 2 for
 * a frame over the MTU or a failed send (the buffer stays with the caller)
 * and 5 for a buffer whose frame runs past its data. Receive refuses every
 * buffer: 55 (the older edition: 2). Disable returns 14 when the receive
 * thread did not end within the limit (it keeps its socket and ends by
 * itself later). */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_udp(void);
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_udp_raw(void);

/* ---- UDP socket binding ---------------------------------------------------
 *
 * One UDP socket that reaches a table of peers, for stacks an application
 * builds itself (with a registration layer such as basic registration above
 * it). The peers are numbered by the stack's media addresses: first the
 * static peers of the configuration, in order, then learned peers, taken
 * from the source of each datagram from an unknown address and from the
 * gossip in ping responses. A buffer of media address 0xFFFFFFFF goes to
 * every known peer that is not raw and not this node; any other media
 * address names one peer.
 *
 * A static peer is a string "a.b.c.d:port[:label[:domain]][+]": a dotted IPv4
 * address, a port (digits; none gives 0), and for a raw peer (a plain UDP
 * endpoint, not a router) the label and domain of its messages. A raw peer
 * receives only the payload of the labeled messages sent to it; each datagram
 * it sends goes up as a labeled message of its label and domain. With '+'
 * its label is registered for the stack while the layer is enabled. A port,
 * label or domain too large for its field, an address that does not convert,
 * or anything else in the string makes initialize fail with 2.
 *
 * With gossip on, every ping response sent carries one 6-byte record per
 * known non-raw peer (IPv4 address in network byte order, port least
 * significant byte first), as many as fit the maximum datagram size (and 65
 * 507 bytes). Records of 0.0.0.0, port 0, multicast or broadcast addresses
 * are never learned. A learned peer gets broadcasts only while it is heard
 * from: after 3 broadcasts with no datagram from it, none until one arrives.
 * dynamic_slots 0 turns learning off: datagrams from unknown sources are
 * dropped, as they are once the table is full.
 *
 * Received frames are exact: a router frame's header length (at least 8)
 * plus its size must be what arrived. A datagram above the maximum size, a
 * frame that is not exact, or one from a source the table cannot take is
 * dropped and counted. SO_SNDBUF and SO_RCVBUF are set only when not 0 (0
 * keeps the system's default).
 *
 * Enable binds the first free port of first_port .. first_port +
 * ports_to_try - 1 (0 lets the system choose); 8 when the stack's pool has
 * no buffer of the maximum datagram size, 2 when the socket cannot be made,
 * set up or bound. Disable stops the receive thread's receive and closes the
 * socket once the thread and every sender have let go of it. Delete disables
 * a layer still enabled. Transmit: 0 sent (the buffer is released); 1 no
 * buffer for the gossip copy; 2 a send failed (any of a broadcast) or the
 * media address names no peer (the caller keeps the buffer). Receive refuses
 * every buffer: 55 (the older edition: 2). The older edition does not export
 * the getter. */
typedef struct zu_media_binding_udp_socket_configuration_structure {
  uint16_t first_port;            /* first port tried at enable */
  uint16_t ports_to_try;          /* consecutive ports tried; 0 counts as 1 */
  uint8_t gossip;                 /* non-zero: known peers in every ping response */
  uint32_t address_count;         /* number of static peer strings */
  char **addresses;               /* the static peers */
  uint32_t dynamic_slots;         /* room for learned peers */
  uint32_t send_buffer_size;      /* SO_SNDBUF; 0 keeps the default */
  uint32_t receive_buffer_size;   /* SO_RCVBUF; 0 keeps the default */
  uint32_t maximum_datagram_size; /* bytes obtained for every receive */
  thread_spec receive_thread;     /* a null name means "UdpSocketReceiver" */
} zu_media_binding_udp_socket_configuration_structure;

#if !QOR_OLDER_EDITION
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_udp_socket(void);
#endif

QOR_EXTERN_C_END

#endif
