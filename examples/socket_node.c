/* One node of a group of routers that reach each other over one UDP socket
 * each: a router with a stack built by hand (the router's layer, basic
 * registration, the UDP socket binding) and one endpoint for the node's own
 * label. The binding knows the peers listed with --peer from the start and
 * learns the others from their datagrams and from the gossip in the ping
 * responses of the peers it knows, so nodes that list only a common third one
 * still meet.
 *
 *   socket_node --node N --label L --port P [--peer ADDRESS:PORT]...
 *               [--watch L]... [--ping-rate MS] [--ping-timeout PINGS]
 *               [--seconds S]
 *
 * Every 50 ms the node looks up each watched label: when a send of it starts
 * to reach the stack it prints "peer registered L (K)", when it stops
 * reaching it "peer withdrawn L (K)", K counting the times. To each watched
 * label that reaches the stack it sends a message that carries its node
 * number, its process number and a sequence number, with a filling that
 * follows from the three. It checks every message it takes and prints
 * "received from N (K)" for the first message of each run of node N (a new
 * process number is a new run; K counts them) and "corrupt message" for a
 * message that is not intact.
 *
 * Other output lines: "ready" once the stack runs; "stopped, buffers
 * outstanding B" at the end (after SIGTERM, SIGINT or --seconds). Exit status
 * 0 after a clean stop with every buffer back in the pool, 1 when not, 2 for
 * bad arguments, 3 when the stack cannot be started (the port in use), 5 when
 * the library has no UDP socket binding to offer (the older edition). */
#define _POSIX_C_SOURCE 200809L
#include <qor/qor.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "example_node.h"

#define MAGIC 0x534F434Bu /* "SOCK" */
#define HEADER_WORDS 5u
#define ROOM 512u
#define MAX_PEERS 8
#define MAX_WATCHED 8
#define MAX_NODES 16
#define DYNAMIC_SLOTS 8u

typedef struct options {
  uint32_t node;
  uint32_t label;
  uint32_t port;
  uint32_t ping_rate;
  uint32_t ping_timeout;
  uint32_t seconds;
  char *peers[MAX_PEERS];
  uint32_t peer_count;
  uint32_t watched[MAX_WATCHED];
  uint32_t watched_count;
} options;

typedef struct node {
  example_core core;
  ZU_Router_Buffer_Type pool;
  ZU_Router_Protocol_Type layers[3]; /* router layer, basic registration, UDP socket */
  int registered;
  ZU_Endpoint_Type endpoint;
  ZU_Message_Type outgoing;
  ZU_Message_Type incoming;
} node;

static int parse(int argc, char **argv, options *o) {
  memset(o, 0, sizeof *o);
  o->ping_rate = 100;
  o->ping_timeout = 5;
  o->seconds = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *key = argv[i];
    char *value = argv[i + 1];
    if (strcmp(key, "--peer") == 0) {
      if (o->peer_count == MAX_PEERS) return 0;
      o->peers[o->peer_count++] = value;
      continue;
    }
    char *end = NULL;
    const unsigned long number = strtoul(value, &end, 0);
    if (end == value || *end != '\0' || number > 0xFFFFFFFFul) {
      fprintf(stderr, "bad argument %s %s\n", key, value);
      return 0;
    }
    if (strcmp(key, "--watch") == 0) {
      if (o->watched_count == MAX_WATCHED) return 0;
      o->watched[o->watched_count++] = (uint32_t)number;
      continue;
    }
    uint32_t *field = NULL;
    if (strcmp(key, "--node") == 0) field = &o->node;
    else if (strcmp(key, "--label") == 0) field = &o->label;
    else if (strcmp(key, "--port") == 0) field = &o->port;
    else if (strcmp(key, "--ping-rate") == 0) field = &o->ping_rate;
    else if (strcmp(key, "--ping-timeout") == 0) field = &o->ping_timeout;
    else if (strcmp(key, "--seconds") == 0) field = &o->seconds;
    if (field == NULL) {
      fprintf(stderr, "bad argument %s %s\n", key, value);
      return 0;
    }
    *field = (uint32_t)number;
  }
  return o->node != 0 && o->node < MAX_NODES && o->label != 0 && o->port != 0 &&
         o->port <= 0xFFFFu && o->ping_rate != 0 && o->ping_timeout <= 0xFFFFu;
}

#if !QOR_OLDER_EDITION
static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

/* The filling of message `sequence` of run `run` of node `from`: its length
 * and every byte follow from the three. */
static uint32_t fill_length(uint32_t sequence) { return (sequence * 37u) % 200u; }
static uint8_t fill_byte(uint32_t from, uint32_t run, uint32_t sequence, uint32_t i) {
  return (uint8_t)(from * 131u + run * 17u + sequence * 7u + i * 13u);
}

static zu_router_buffer_pool_entry pool_entries[] = {{128, 128}, {128, 1024}};

/* Builds and registers the stack and the endpoint; 0, or the failing status. */
static ZU_Status start_node(node *n, const options *o) {
  ZU_Status status = start_core(&n->core, o->node);
  if (status != 0) return status;

  zu_router_buffer_configuration_structure pool_configuration = {
      (uint32_t)(sizeof pool_entries / sizeof pool_entries[0]), pool_entries};
  n->pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool_configuration,
                                    &status);
  if (n->pool == NULL) return status;

  static zu_router_protocol_configuration_structure router_layer;
  router_layer.router = n->core.router;
  router_layer.PROTOCOL_NAME = "UDP_SOCKET";
  static zu_router_protocol_basic_registration_configuration_structure registration;
  memset(&registration, 0, sizeof registration);
  registration.peer_count = o->peer_count + DYNAMIC_SLOTS;
  registration.ping_rate = o->ping_rate;
  registration.ping_timeout = (uint16_t)o->ping_timeout;
  static zu_media_binding_udp_socket_configuration_structure binding;
  memset(&binding, 0, sizeof binding);
  binding.first_port = (uint16_t)o->port;
  binding.ports_to_try = 1;
  binding.gossip = 1;
  binding.address_count = o->peer_count;
  binding.addresses = (char **)o->peers;
  binding.dynamic_slots = DYNAMIC_SLOTS;
  binding.maximum_datagram_size = 1024;

  const zu_router_protocol_operations_structure *modules[3] = {
      zu_get_router_protocol_module(), zu_get_zu_router_protocol_basic_registration(),
      zu_get_media_binding_udp_socket()};
  const void *configurations[3] = {&router_layer, &registration, &binding};
  for (int i = 0; i < 3; ++i) {
    n->layers[i] = ZU_Router_Protocol_Create(modules[i], configurations[i], &status);
    if (n->layers[i] == NULL) return status;
  }
  for (int i = 0; i < 3; ++i) {
    status = ZU_Router_Protocol_Bind(n->layers[i], i > 0 ? n->layers[i - 1] : NULL,
                                     i < 2 ? n->layers[i + 1] : NULL, n->pool);
    if (status != 0) return status;
  }
  /* One stack, many peers: the router keeps each registration with the
   * media address of the peer it came from. */
  status = ZU_Router_Register_Protocol(n->core.router, n->layers[0],
                                       ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES);
  if (status != 0) return status;
  n->registered = 1;

  n->endpoint = ZU_Endpoint_Create_Dynamic_With_Domain("socket_node", 0, n->core.router, 0, 0,
                                                        256, 0, ROOM, 0, &status);
  if (n->endpoint == NULL) return status;
  n->outgoing = ZU_Message_Create_With_Buffer(ROOM, 0, 0, &status);
  if (n->outgoing == NULL) return status;
  n->incoming = ZU_Message_Create_With_Buffer(ROOM, 0, 0, &status);
  if (n->incoming == NULL) return status;
  return ZU_Endpoint_Register(n->endpoint, o->label, NULL);
}

static void stop_node(node *n) {
  if (n->incoming != NULL) ZU_Message_Delete(n->incoming);
  if (n->outgoing != NULL) ZU_Message_Delete(n->outgoing);
  if (n->endpoint != NULL) ZU_Endpoint_Delete(n->endpoint);
  if (n->registered) ZU_Router_Deregister_Protocol(n->core.router, n->layers[0]);
  if (n->layers[0] != NULL) {
    ZU_Router_Protocol_Disable_Stack(n->layers[0]);
    ZU_Router_Protocol_Unbind(n->layers[0]);
  }
  for (int i = 2; i >= 0; --i)
    if (n->layers[i] != NULL) ZU_Router_Protocol_Delete(n->layers[i]);
  stop_core(&n->core);
}

static ZU_Status send_message(node *n, const options *o, uint32_t label, uint32_t run,
                              uint32_t sequence) {
  uint8_t *data = (uint8_t *)ZU_Message_get_Buffer_Address(n->outgoing, NULL);
  const uint32_t fill = fill_length(sequence);
  put_word(data, MAGIC);
  put_word(data + 4, o->node);
  put_word(data + 8, run);
  put_word(data + 12, sequence);
  put_word(data + 16, label);
  for (uint32_t i = 0; i < fill; ++i)
    data[HEADER_WORDS * 4u + i] = fill_byte(o->node, run, sequence, i);
  return send_labeled(n->endpoint, n->outgoing, label, HEADER_WORDS * 4u + fill);
}

typedef struct sender_state {
  uint32_t run;  /* process number of its latest run */
  uint32_t runs; /* runs seen */
} sender_state;

/* Checks one message and reports the first of each sender's run. */
static void take(node *n, const options *o, sender_state *senders) {
  const uint8_t *data = (const uint8_t *)ZU_Message_get_Buffer_Address(n->incoming, NULL);
  const uint32_t size = ZU_Message_get_Data_Size(n->incoming, NULL);
  int intact = size >= HEADER_WORDS * 4u && get_word(data) == MAGIC &&
               ZU_Message_get_Label(n->incoming, NULL) == o->label;
  const uint32_t from = intact ? get_word(data + 4) : 0;
  const uint32_t run = intact ? get_word(data + 8) : 0;
  const uint32_t sequence = intact ? get_word(data + 12) : 0;
  intact = intact && from < MAX_NODES && get_word(data + 16) == o->label &&
           size == HEADER_WORDS * 4u + fill_length(sequence);
  for (uint32_t i = 0; intact && i < fill_length(sequence); ++i)
    intact = data[HEADER_WORDS * 4u + i] == fill_byte(from, run, sequence, i);
  if (!intact) {
    printf("corrupt message\n");
    fflush(stdout);
    return;
  }
  if (senders[from].runs == 0 || senders[from].run != run) {
    senders[from].run = run;
    ++senders[from].runs;
    printf("received from %u (%u)\n", (unsigned)from, (unsigned)senders[from].runs);
    fflush(stdout);
  }
}
#endif

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: socket_node --node N --label L --port P [--peer ADDRESS:PORT]... "
                    "[--watch L]... [--ping-rate MS] [--ping-timeout PINGS] [--seconds S]\n");
    return 2;
  }
#if QOR_OLDER_EDITION
  fprintf(stderr, "this edition of the library offers no UDP socket binding\n");
  return 5;
#else
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  if (port_Configure() != port_Status_SUCCESS) return 3;
  node n;
  memset(&n, 0, sizeof n);
  const ZU_Status started = start_node(&n, &o);
  if (started != 0) {
    fprintf(stderr, "node %u: start failed with status %u\n", (unsigned)o.node,
            (unsigned)started);
    stop_node(&n);
    if (n.pool != NULL) ZU_Router_Buffer_Delete(n.pool);
    port_Destroy();
    return 3;
  }
  printf("ready\n");
  fflush(stdout);

  const uint32_t run = (uint32_t)getpid();
  int reaching[MAX_WATCHED] = {0};
  uint32_t registered_times[MAX_WATCHED] = {0};
  uint32_t withdrawn_times[MAX_WATCHED] = {0};
  uint32_t sequence = 0;
  sender_state senders[MAX_NODES];
  memset(senders, 0, sizeof senders);
  const double end = now_seconds() + o.seconds;
  double next_round = 0;
  while (!stop_requested && now_seconds() < end) {
    if (receive_labeled(n.endpoint, &n.incoming, 10) == 0) take(&n, &o, senders);
    const double now = now_seconds();
    if (now < next_round) continue;
    next_round = now + 0.05;
    for (uint32_t w = 0; w < o.watched_count; ++w) {
      const int reaches = label_reaches_a_stack(n.core.database, o.watched[w]);
      if (reaches != reaching[w]) {
        reaching[w] = reaches;
        printf("peer %s %u (%u)\n", reaches ? "registered" : "withdrawn", (unsigned)o.watched[w],
               (unsigned)(reaches ? ++registered_times[w] : ++withdrawn_times[w]));
        fflush(stdout);
      }
      if (reaches) send_message(&n, &o, o.watched[w], run, sequence++);
    }
  }
  stop_node(&n);
  const uint32_t outstanding = ZU_Router_Buffer_Get_Allocations(n.pool);
  ZU_Router_Buffer_Delete(n.pool);
  printf("stopped, buffers outstanding %u\n", (unsigned)outstanding);
  fflush(stdout);
  port_Destroy();
  return outstanding == 0 ? 0 : 1;
#endif
}
