/* TCP socket media binding: joins a router to any number of peer routers
 * over a mesh of TCP connections, found through one node that acts as the
 * discovery server. The bottom layer of the tcp stack
 * (zu_transport_stacks.h); docs/tcp.md describes the mesh, the wire and the
 * hooks.
 *
 * Every node listens on a TCP port and binds a UDP socket to the same
 * number: the first port of LOCAL_PORT .. LOCAL_PORT + NUM_PORTS - 1 (never
 * past 65535) that is free for both. The node whose address and bound port
 * are SERVER_ADDRESS is the server; every other node connects to it and,
 * from the lists of nodes it sends, to the nodes listed after itself.
 * Buffers sent down with bit 0 of the quality-of-service word set (and bit 0
 * of TCP_SELECT_VALUE set) go over the peer's connection, the others as UDP
 * datagrams; the media address is a connection index, or 0xFFFFFFFF for
 * every peer. A lost connection is passed up as a ROUTER_DISCONNECT_MESSAGE
 * at its index.
 *
 * Operations (zu_get_media_binding_tcp_socket): initialize gives 0, 5 for a
 * record the binding cannot use (a server address that is not "a.b.c.d:port"
 * with a port of 1 to 65535, more than 65535 connection entries, hook areas
 * that do not fit) or the event flag's creation status; enable 0, or 2 when
 * a socket cannot be set up, no port of the range is free, or the receive
 * thread cannot start (nothing stays open then); disable 0 or the status of
 * a failed flag or join call; transmit 0 when the frame was written whole to
 * every peer it was meant for (the binding has released the buffer), else 2
 * and the caller keeps the buffer; receive 55 (older edition 2). A send
 * waits at most 1000 ms for room on a connection; a frame it could not write
 * whole closes that connection. */
#ifndef QOR_ZU_TCP_BINDING_H
#define QOR_ZU_TCP_BINDING_H

#include "port.h"
#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_router_types.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* The application's hooks into the binding; the configuration file cannot
 * set them, and a record whose hook fields are all null gives the binding's
 * own behaviour. */
/* The table that replaces the binding's socket calls one by one. */
typedef struct tcp_binding_socket_hooks tcp_binding_socket_hooks;
/* The plug-in that sees every frame on its way out and in. */
typedef struct tcp_binding_message_plugin tcp_binding_message_plugin;
/* Told when the binding creates, sets up or closes a socket (the code says
 * which). For codes 0 to 2 the pointer is the binding's own socket word; for
 * code 3 it points at a copy of the socket about to be closed. */
typedef void (*tcp_binding_socket_event_callback)(port_Socket_Type *socket, uint32_t code);
#define TCP_BINDING_SOCKET_LISTENING 0u  /* the listening socket was made (enable) */
#define TCP_BINDING_SOCKET_CONNECTION 1u /* a connection is set up, before its hello */
#define TCP_BINDING_SOCKET_DATAGRAM 2u   /* the UDP socket was made (enable) */
#define TCP_BINDING_SOCKET_CLOSING 3u    /* a socket is about to be closed */

/* Configuration of the TCP binding ("TCP_MEDIA_BINDING_CONFIG"). */
typedef struct tcp_media_binding_configuration_structure {
  uint16_t LOCAL_PORT;          /* first port of the range tried at enable */
  uint16_t NUM_PORTS;           /* number of consecutive ports tried; 0 counts as 1 */
  uint32_t NUM_DYNAMIC_NODES;   /* number of connection entries */
  const char *SERVER_ADDRESS;   /* the discovery server: "a.b.c.d:port" */
  uint32_t UDP_TX_BUFFER_SIZE;  /* socket buffer sizes; 0 leaves the system's */
  uint32_t UDP_RX_BUFFER_SIZE;
  uint32_t TCP_TX_BUFFER_SIZE;
  uint32_t TCP_RX_BUFFER_SIZE;
  uint32_t PACKET_SIZE;         /* carried, not read by the binding */
  uint32_t TCP_SELECT_VALUE;    /* bit 0: reliable messages go over TCP */
  uint32_t DISABLE_NAG_DELAY;   /* non-zero: TCP_NODELAY on every connection */
  uint32_t TIMER_RATE;          /* ms between ticks of the receive thread; 0: none */
  uint32_t CONNECT_KA_RATE;     /* ticks between keep-alive pings; 0: none */
  uint32_t RECV_KA_RATE;        /* ticks between receive checks; 0: none */
  uint32_t SERVER_CONNECT_RATE; /* ticks between attempts to reach the server */
  tcp_binding_socket_event_callback socket_event_callback;
  const tcp_binding_socket_hooks *socket_hooks;
  uintptr_t socket_hook_parameter;
  const tcp_binding_message_plugin *message_plugin;
  thread_spec RECV_THREAD;      /* a null name means "TCPReceiverMB" */
  uint32_t CONNECT_TIMEOUT_MSECONDS; /* limit of one outgoing connect; 0: the system's */
} tcp_media_binding_configuration_structure;

/* ---- socket hooks -------------------------------------------------------------
 * Each slot may be null: the binding then makes the system call itself. A
 * socket slot receives the hook area (null when the table has no size slot)
 * and a pointer to the binding's socket word. Socket options, the
 * non-blocking switch, the pending error of a connect and the error number
 * are not hooked: the binding applies them to the socket word as a
 * descriptor and reads the calling thread's errno after a slot returned -1.
 * The binding keeps its sockets non-blocking: a receive or send slot that
 * has nothing to do returns -1 with errno EAGAIN. Numbers are the system's:
 * family 2 (IPv4), type 1 (stream) or 2 (datagram), protocol 6 (TCP) or 17
 * (UDP); receive flags 0x02 (peek), 0x20 (report the datagram's real
 * length) and 0x40 (do not wait). */
typedef struct tcp_binding_poll_entry {
  int32_t socket;
  int16_t events;          /* TCP_BINDING_POLL_* wanted */
  int16_t returned_events; /* TCP_BINDING_POLL_* seen */
} tcp_binding_poll_entry;
#define TCP_BINDING_POLL_READ 0x001
#define TCP_BINDING_POLL_WRITE 0x004
#define TCP_BINDING_POLL_ERROR 0x008
#define TCP_BINDING_POLL_HANGUP 0x010
#define TCP_BINDING_POLL_INVALID 0x020

struct tcp_binding_socket_hooks {
  /* 0: bytes of hook area the hooks need inside the layer. */
  uint32_t (*size)(const tcp_media_binding_configuration_structure *configuration);
  /* 1: at initialize, with the record's socket hook parameter. */
  void (*initialize)(void *area, uintptr_t parameter);
  /* 2: at delete. */
  void (*shutdown)(void);
  /* 3: writes a new socket through `socket`. */
  void (*socket)(void *area, port_Socket_Type *socket, int32_t family, int32_t type,
                 int32_t protocol);
  /* 4: non-zero shut_down_first: both directions are shut down first. */
  void (*close)(void *area, port_Socket_Type *socket, uint32_t shut_down_first);
  /* 5: 0 or -1. */
  int32_t (*bind)(void *area, port_Socket_Type *socket, const port_Socket_Address *address,
                  uint32_t address_length);
  /* 6: 0 or -1. */
  int32_t (*listen)(void *area, port_Socket_Type *socket, int32_t backlog);
  /* 7: writes the accepted socket (port_Socket_INVALID for none). */
  void (*accept)(void *area, port_Socket_Type *socket, port_Socket_Address *address,
                 uint32_t *address_length, port_Socket_Type *accepted);
  /* 8: the whole outgoing connect; 0 once connected. */
  int32_t (*connect)(void *area, port_Socket_Type *socket, const port_Socket_Address *address,
                     uint32_t address_length);
  /* 9: bytes written or -1. */
  int32_t (*send)(void *area, port_Socket_Type *socket, const void *data, uint32_t length);
  /* 10: bytes sent or -1. */
  int32_t (*send_datagram)(void *area, port_Socket_Type *socket, const void *data,
                           uint32_t length, const port_Socket_Address *address,
                           uint32_t address_length);
  /* 11: bytes read, 0 at the end of the stream, or -1. */
  int32_t (*receive)(void *area, port_Socket_Type *socket, void *buffer, uint32_t length,
                     int32_t flags);
  /* 12: bytes read (with flag 0x20: the datagram's real length) or -1. */
  int32_t (*receive_datagram)(void *area, port_Socket_Type *socket, void *buffer,
                              uint32_t length, int32_t flags, port_Socket_Address *address,
                              uint32_t *address_length);
  /* 13: waits for the entries as poll() does (timeout in ms, -1 without
   * limit); the number of ready entries, or -1. It takes the place of the
   * select of the Win32 form: a set of sockets cannot hold every
   * descriptor. */
  int32_t (*poll)(void *area, tcp_binding_poll_entry *entries, uint32_t count,
                  int32_t timeout_ms);
};

/* ---- message plug-in ------------------------------------------------------------ */

/* What a plug-in function is given, filled by enable before start: the
 * plug-in area inside the layer, the layer's buffer pool, the label database
 * of its router, the binding's transmit, the layer and the top of its
 * stack. */
typedef struct tcp_binding_plugin_context {
  void *plugin_area;
  ZU_Router_Buffer_Type pool;
  ZU_Router_Database_Type database;
  ZU_Status (*transmit)(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer);
  ZU_Router_Protocol_Type layer;
  ZU_Router_Protocol_Type top;
} tcp_binding_plugin_context;

/* The record of one call: which words are given and which are read back
 * depends on the call (docs/tcp.md). */
typedef struct tcp_binding_plugin_parameters {
  routerProtocolHeaderStructure *buffer;
  uint8_t *message; /* the bytes behind the router header (header start + header length) */
  uint8_t *frame;   /* the router header's start, or where bytes are read to */
  uintptr_t length;
  uintptr_t limit;
  uintptr_t flag;
} tcp_binding_plugin_parameters;

typedef void (*tcp_binding_plugin_function)(tcp_binding_plugin_parameters *record,
                                            tcp_binding_plugin_context *context);

struct tcp_binding_message_plugin {
  uint32_t size;                             /* bytes of plug-in area inside the layer */
  tcp_binding_plugin_function start;         /* end of enable, before the thread; record 0 */
  tcp_binding_plugin_function stop;          /* start of disable; record 0 */
  tcp_binding_plugin_function transmit_hook; /* before a frame is sent */
  tcp_binding_plugin_function send_hook;     /* before a frame is written to a connection */
  tcp_binding_plugin_function receive_setup; /* receive state reset; before a datagram */
  tcp_binding_plugin_function stream_hook;   /* after each read, in place of the framing */
  tcp_binding_plugin_function receive_filter; /* before a buffer goes up */
};

/* The binding's operations table (zu_router_protocol.h). */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_tcp_socket(void);

QOR_EXTERN_C_END

#endif
