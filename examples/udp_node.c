/* One node of a two-node link over UDP: a router with a udp stack (the
 * router's layer, simple registration, decoupling, the UDP media binding) and
 * one endpoint. The endpoint registers the node's receive label; once the
 * peer's registration of the send label has come across the link, the node
 * sends `count` labeled messages to it while it takes the peer's messages,
 * and checks that each arrives once and intact.
 *
 *   udp_node --node N --send-label L --receive-label L
 *            --local-send P --local-receive P --remote-send P --remote-receive P
 *            [--address A] [--count C] [--fragment 1] [--largest B] [--window W]
 *
 * With --fragment 1 the stack is the fragmenting one of the udpf transport:
 * a fragmentation layer between decoupling and the binding cuts each message
 * into datagrams of at most 1472 bytes, so messages of up to --largest bytes
 * of payload (at most 61440) cross the link.
 *
 * UDP has no flow control, so a node keeps at most a window of messages
 * ahead of what the peer reports to have received (--window, 64 by default):
 * every message carries the sender's count of messages received, and a node
 * that has nothing to send reports its count in a progress message of its
 * own.
 *
 * Output lines: "registered LABEL", "peer registered LABEL", and at the end
 * "received R of C, duplicates D, corrupt K". Exit status 0 when every
 * message arrived once and intact, 1 when not, 2 for bad arguments, 3 when
 * the stack cannot be started (a port in use), 4 when the peer's
 * registration or messages do not come. */
#define _POSIX_C_SOURCE 200809L
#include <qor/qor.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_node.h"

#define KIND_DATA 1u
#define KIND_PROGRESS 2u
#define MAGIC 0x51554450u /* "QUDP" */
#define HEADER_WORDS 5u
#define MTU 2048u
#define FRAGMENT_MTU 1472u
#define LARGEST_FILL 61440u
#define MAX_LAYERS 5

typedef struct options {
  uint32_t node;
  uint32_t send_label;
  uint32_t receive_label;
  uint32_t local_send;
  uint32_t local_receive;
  uint32_t remote_send;
  uint32_t remote_receive;
  const char *address;
  uint32_t count;
  uint32_t fragment;
  uint32_t largest; /* largest payload of a data message */
  uint32_t window;
} options;

typedef struct node {
  example_core core;
  ZU_Router_Buffer_Type pool;
  /* router layer, registration, decoupling, [fragmentation,] UDP */
  ZU_Router_Protocol_Type layers[MAX_LAYERS];
  int layer_count;
  int registered;
  ZU_Endpoint_Type endpoint;
  ZU_Message_Type outgoing;
  ZU_Message_Type incoming;
} node;

static int parse(int argc, char **argv, options *o) {
  memset(o, 0, sizeof *o);
  o->address = "127.0.0.1";
  o->count = 10000;
  o->largest = 900;
  o->window = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *key = argv[i];
    const char *value = argv[i + 1];
    char *end = NULL;
    const unsigned long number = strtoul(value, &end, 0);
    const int numeric = end != value && *end == '\0' && number <= 0xFFFFFFFFul;
    uint32_t *field = NULL;
    if (strcmp(key, "--address") == 0) {
      o->address = value;
      continue;
    }
    if (strcmp(key, "--node") == 0) field = &o->node;
    else if (strcmp(key, "--send-label") == 0) field = &o->send_label;
    else if (strcmp(key, "--receive-label") == 0) field = &o->receive_label;
    else if (strcmp(key, "--local-send") == 0) field = &o->local_send;
    else if (strcmp(key, "--local-receive") == 0) field = &o->local_receive;
    else if (strcmp(key, "--remote-send") == 0) field = &o->remote_send;
    else if (strcmp(key, "--remote-receive") == 0) field = &o->remote_receive;
    else if (strcmp(key, "--count") == 0) field = &o->count;
    else if (strcmp(key, "--fragment") == 0) field = &o->fragment;
    else if (strcmp(key, "--largest") == 0) field = &o->largest;
    else if (strcmp(key, "--window") == 0) field = &o->window;
    if (field == NULL || !numeric) {
      fprintf(stderr, "bad argument %s %s\n", key, value);
      return 0;
    }
    *field = (uint32_t)number;
  }
  return o->send_label != 0 && o->receive_label != 0 && o->local_send != 0 &&
         o->local_receive != 0 && o->remote_receive != 0 && o->window != 0 &&
         o->largest != 0 && o->largest <= (o->fragment ? LARGEST_FILL : MTU - 64u);
}

/* The largest message a node sends or takes: its words and the payload. */
static uint32_t message_room(const options *o) {
  return o->fragment ? HEADER_WORDS * 4u + LARGEST_FILL : MTU;
}

/* The payload of data message `sequence` from node `from`: its length and
 * every byte follow from the two, so the receiver can check it whole. Over
 * the fragmenting stack every fourth message has the largest payload. */
static uint32_t fill_length(const options *o, uint32_t sequence) {
  if (!o->fragment) return 24u + (sequence * 37u) % o->largest;
  if (sequence % 4u == 3u || o->largest <= 24u) return o->largest;
  return 24u + (sequence * 7919u) % (o->largest - 24u);
}
static uint8_t fill_byte(uint32_t from, uint32_t sequence, uint32_t i) {
  return (uint8_t)(from * 131u + sequence * 7u + i * 13u);
}

static uint32_t checksum(const uint8_t *bytes, uint32_t length) {
  uint32_t sum = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) sum = (sum ^ bytes[i]) * 16777619u;
  return sum;
}

static ZU_Status send_message(node *n, const options *o, uint32_t kind, uint32_t sequence,
                              uint32_t received) {
  uint8_t *data = (uint8_t *)ZU_Message_get_Buffer_Address(n->outgoing, NULL);
  uint32_t fill = kind == KIND_DATA ? fill_length(o, sequence) : 0;
  uint8_t *payload = data + HEADER_WORDS * 4u;
  for (uint32_t i = 0; i < fill; ++i) payload[i] = fill_byte(o->node, sequence, i);
  put_word(data, MAGIC);
  put_word(data + 4, kind);
  put_word(data + 8, sequence);
  put_word(data + 12, received);
  put_word(data + 16, checksum(payload, fill));
  return send_labeled(n->endpoint, n->outgoing, o->send_label, HEADER_WORDS * 4u + fill);
}

static ZU_Status receive_message(node *n, uint32_t timeout_ms) {
  return receive_labeled(n->endpoint, &n->incoming, timeout_ms);
}

static zu_router_buffer_pool_entry pool_entries[] = {{64, 128}, {128, 1024}, {64, MTU}};
/* Fragments of 1472 bytes, and messages of up to 64 KiB. */
static zu_router_buffer_pool_entry fragmenting_pool_entries[] = {
    {64, 128}, {256, FRAGMENT_MTU + 16u}, {32, 65536}};

/* Builds and registers the stack; 0, or the failing status. */
static ZU_Status start_node(node *n, const options *o) {
  ZU_Status status = start_core(&n->core, o->node);
  if (status != 0) return status;

  zu_router_buffer_configuration_structure pool_configuration = {
      (uint32_t)(sizeof pool_entries / sizeof pool_entries[0]), pool_entries};
  if (o->fragment) {
    pool_configuration.number_of_entries =
        (uint32_t)(sizeof fragmenting_pool_entries / sizeof fragmenting_pool_entries[0]);
    pool_configuration.entries = fragmenting_pool_entries;
  }
  n->pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(), &pool_configuration,
                                    &status);
  if (n->pool == NULL) return status;

  static zu_router_protocol_configuration_structure router_layer;
  router_layer.router = n->core.router;
  router_layer.PROTOCOL_NAME = "UDP_MB";
  static simple_registration_protocol_configuration_structure registration;
  memset(&registration, 0, sizeof registration);
  registration.ping_rate = 100;
  registration.ping_timeout = 50;
  static decoupler_protocol_configuration_structure decoupler;
  static udp_media_binding_configuration_structure binding;
  binding.LOCAL_IP_ADDRESS = o->address;
  binding.REMOTE_IP_ADDRESS = o->address;
  binding.LOCAL_SEND_PORT = o->local_send;
  binding.LOCAL_RECV_PORT = o->local_receive;
  binding.REMOTE_SEND_PORT = o->remote_send;
  binding.REMOTE_RECV_PORT = o->remote_receive;
  binding.RECV_TIMEOUT = 200;
  binding.MTU_SIZE = o->fragment ? FRAGMENT_MTU : MTU;
  /* The 16-byte header form, so that fragments fill a 1472-byte datagram. */
  static fragmentation_configuration_structure fragmentation;
  memset(&fragmentation, 0, sizeof fragmentation);
  fragmentation.max_message_size = 65535;
  fragmentation.mtu_size = FRAGMENT_MTU;
  fragmentation.header_size_select = 2;
  fragmentation.send_message_queue_size = 10;
  fragmentation.send_fragment_queue_size = 50;
  fragmentation.recv_message_queue_size = 10;
  fragmentation.recv_fragment_queue_size = 100;
  fragmentation.recv_timeout = 100;
  fragmentation.send_timeout = 100;

  const zu_router_protocol_operations_structure *modules[MAX_LAYERS] = {
      zu_get_router_protocol_module(), zu_get_zu_router_protocol_simple_registration(),
      zu_get_zu_router_protocol_decoupling_layer(), zu_get_media_binding_udp(), NULL};
  const void *configurations[MAX_LAYERS] = {&router_layer, &registration, &decoupler, &binding,
                                            NULL};
  n->layer_count = 4;
  if (o->fragment) {
    modules[3] = zu_get_zu_router_protocol_fragmentation_layer();
    configurations[3] = &fragmentation;
    modules[4] = zu_get_media_binding_udp();
    configurations[4] = &binding;
    n->layer_count = 5;
  }
  for (int i = 0; i < n->layer_count; ++i) {
    n->layers[i] = ZU_Router_Protocol_Create(modules[i], configurations[i], &status);
    if (n->layers[i] == NULL) return status;
  }
  for (int i = 0; i < n->layer_count; ++i) {
    status = ZU_Router_Protocol_Bind(n->layers[i], i > 0 ? n->layers[i - 1] : NULL,
                                     i + 1 < n->layer_count ? n->layers[i + 1] : NULL, n->pool);
    if (status != 0) return status;
  }
  status = ZU_Router_Register_Protocol(n->core.router, n->layers[0], 0);
  if (status != 0) return status;
  n->registered = 1;

  const uint32_t room = message_room(o);
  n->endpoint = ZU_Endpoint_Create_Dynamic_With_Domain("udp_node", 0, n->core.router, 0, 0,
                                                        o->fragment ? 256 : 4096, 0, room, 0,
                                                        &status);
  if (n->endpoint == NULL) return status;
  n->outgoing = ZU_Message_Create_With_Buffer(room, 0, 0, &status);
  if (n->outgoing == NULL) return status;
  n->incoming = ZU_Message_Create_With_Buffer(room, 0, 0, &status);
  if (n->incoming == NULL) return status;
  return ZU_Endpoint_Register(n->endpoint, o->receive_label, NULL);
}

static void stop_node(node *n) {
  if (n->incoming != NULL) ZU_Message_Delete(n->incoming);
  if (n->outgoing != NULL) ZU_Message_Delete(n->outgoing);
  if (n->endpoint != NULL) ZU_Endpoint_Delete(n->endpoint);
  if (n->registered) ZU_Router_Deregister_Protocol(n->core.router, n->layers[0]);
  if (n->layers[0] != NULL) ZU_Router_Protocol_Unbind(n->layers[0]);
  for (int i = MAX_LAYERS - 1; i >= 0; --i)
    if (n->layers[i] != NULL) ZU_Router_Protocol_Delete(n->layers[i]);
  if (n->pool != NULL) ZU_Router_Buffer_Delete(n->pool);
  stop_core(&n->core);
}

typedef struct tally {
  uint8_t *seen;
  uint32_t received;
  uint32_t duplicates;
  uint32_t corrupt;
  uint32_t peer_received; /* the peer's latest count of our messages */
} tally;

/* Checks one message from the peer and counts it. */
static void take(const options *o, node *n, tally *t) {
  const uint8_t *data = (const uint8_t *)ZU_Message_get_Buffer_Address(n->incoming, NULL);
  const uint32_t size = ZU_Message_get_Data_Size(n->incoming, NULL);
  if (ZU_Message_get_Label(n->incoming, NULL) != o->receive_label || size < HEADER_WORDS * 4u ||
      get_word(data) != MAGIC) {
    ++t->corrupt;
    return;
  }
  const uint32_t kind = get_word(data + 4);
  const uint32_t sequence = get_word(data + 8);
  const uint32_t peer_received = get_word(data + 12);
  if (peer_received > t->peer_received && peer_received <= o->count)
    t->peer_received = peer_received;
  if (kind == KIND_PROGRESS) return;
  const uint8_t *payload = data + HEADER_WORDS * 4u;
  const uint32_t fill = size - HEADER_WORDS * 4u;
  int intact = kind == KIND_DATA && sequence < o->count && fill == fill_length(o, sequence) &&
               checksum(payload, fill) == get_word(data + 16);
  for (uint32_t i = 0; intact && i < fill; ++i)
    intact = payload[i] == fill_byte(o->node == 1 ? 2 : 1, sequence, i);
  if (!intact) {
    ++t->corrupt;
    return;
  }
  if (t->seen[sequence]) {
    ++t->duplicates;
    return;
  }
  t->seen[sequence] = 1;
  ++t->received;
}

int main(int argc, char **argv) {
  options o;
  if (!parse(argc, argv, &o) || (o.node != 1 && o.node != 2)) {
    fprintf(stderr, "usage: udp_node --node 1|2 --send-label L --receive-label L "
                    "--local-send P --local-receive P --remote-send P --remote-receive P "
                    "[--address A] [--count C] [--fragment 1] [--largest B] [--window W]\n");
    return 2;
  }
  if (port_Configure() != port_Status_SUCCESS) return 3;
  node n;
  memset(&n, 0, sizeof n);
  const ZU_Status started = start_node(&n, &o);
  if (started != 0) {
    fprintf(stderr, "node %u: start failed with status %u\n", (unsigned)o.node,
            (unsigned)started);
    stop_node(&n);
    port_Destroy();
    return 3;
  }
  printf("registered %u\n", (unsigned)o.receive_label);
  fflush(stdout);

  int result = 0;
  const double registration_limit = now_seconds() + 60.0;
  while (!label_reaches_a_stack(n.core.database, o.send_label)) {
    if (now_seconds() > registration_limit) {
      fprintf(stderr, "node %u: the peer's registration never came\n", (unsigned)o.node);
      result = 4;
      break;
    }
    ZU_Thread_Delay(5);
  }
  if (result == 0) {
    printf("peer registered %u\n", (unsigned)o.send_label);
    fflush(stdout);
  }

  tally t;
  memset(&t, 0, sizeof t);
  t.seen = (uint8_t *)calloc(o.count + 1u, 1);
  uint32_t sent = 0;
  uint32_t reported = 0;
  double last_heard = now_seconds();
  double last_report = 0;
  /* After both directions are complete, the node goes on answering a little
   * while, so that a peer still waiting for progress gets it. */
  double linger_until = 0;
  while (result == 0) {
    while (sent < o.count && sent < t.peer_received + o.window) {
      if (send_message(&n, &o, KIND_DATA, sent, t.received) != 0) break;
      ++sent;
      reported = t.received;
    }
    const ZU_Status status = receive_message(&n, 10);
    const double now = now_seconds();
    if (status == 0) {
      take(&o, &n, &t);
      last_heard = now;
    }
    /* Report progress when it has moved by half a window, and again when
     * the link has gone quiet (a progress message may have been lost). */
    if (t.received - reported >= (o.window > 1 ? o.window / 2 : 1) ||
        (status != 0 && now - last_report > 0.02 && (t.received != reported || sent == o.count))) {
      send_message(&n, &o, KIND_PROGRESS, 0, t.received);
      reported = t.received;
      last_report = now;
    }
    if (t.received == o.count && sent == o.count && t.peer_received == o.count) {
      if (linger_until == 0) linger_until = now + 0.3;
      if (now > linger_until) break;
    }
    if (now - last_heard > 20.0) {
      fprintf(stderr, "node %u: nothing from the peer for 20 s (sent %u, received %u)\n",
              (unsigned)o.node, (unsigned)sent, (unsigned)t.received);
      result = 4;
    }
  }
  printf("received %u of %u, duplicates %u, corrupt %u\n", (unsigned)t.received,
         (unsigned)o.count, (unsigned)t.duplicates, (unsigned)t.corrupt);
  fflush(stdout);
  if (result == 0 && (t.received != o.count || t.duplicates != 0 || t.corrupt != 0)) result = 1;
  free(t.seen);
  stop_node(&n);
  port_Destroy();
  return result;
}
