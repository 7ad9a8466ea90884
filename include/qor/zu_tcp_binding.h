/* TCP socket media binding: joins a router to any number of peer routers
 * over a mesh of TCP connections, found through one node that acts as the
 * discovery server. The bottom layer of the tcp stack
 * (zu_transport_stacks.h). */
#ifndef QOR_ZU_TCP_BINDING_H
#define QOR_ZU_TCP_BINDING_H

#include "port.h"
#include "qor_base.h"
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
 * which). */
typedef void (*tcp_binding_socket_event_callback)(port_Socket_Type *socket, uint32_t code);

/* Configuration of the TCP binding ("TCP_MEDIA_BINDING_CONFIG"). */
typedef struct tcp_media_binding_configuration_structure {
  uint16_t LOCAL_PORT;          /* first port of the range tried at enable */
  uint16_t NUM_PORTS;           /* number of consecutive ports tried */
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
  thread_spec RECV_THREAD;
  uint32_t CONNECT_TIMEOUT_MSECONDS; /* limit of one outgoing connect */
} tcp_media_binding_configuration_structure;

QOR_EXTERN_C_END

#endif
