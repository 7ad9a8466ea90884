/* A node driven by a configuration file alone.
 *
 *   config_node FILE
 *
 * The file (see node_a.cfg and node_b.cfg) gives the router, its label
 * database and the start barrier their settings (sections "ROUTER_CONFIG",
 * "DATABASE_CONFIG", "SYNC_CONFIG"), describes the link to the peer node in
 * the stack sections ("ROUTER_BUFFER_POOLS", "ROUTER_PROTOCOL_CONFIG",
 * "BASIC_REGISTRATION_CONFIG", "DECOUPLER_PROTOCOL_CONFIG",
 * "FRAGMENT_PROTOCOL_CONFIG", "UDP_MEDIA_BINDING_CONFIG",
 * "SERIAL_MEDIA_BINDING_CONFIG") and says what this node does
 * ("NODE_CONFIG"): which transport it uses ("TRANSPORT": udp, udpf, serial or
 * serial_no_frag), the label it registers and the one it sends. It waits at
 * the start barrier until every node has started, waits until the peer has
 * registered the label this node sends, sends its numbered labeled messages
 * (each only while the peer still wants the label, and again when the stack
 * cannot take it yet), checks the ones it receives (their number, text and
 * padding, duplicates and order), prints them (each one when there are at
 * most 100) and shuts everything down in reverse order.
 *
 * The stack comes from the library's builder for the transport: the section
 * readers copy the file into the transport's records, and the builder makes
 * the router's own layer, simple registration, decoupling, (for udpf and
 * serial) the fragmentation layer and the UDP or serial binding over one
 * buffer pool.
 *
 * Exit status 0 when everything shut down cleanly and every expected message
 * arrived once, intact and in order; with "LOSSY_LINK = 1" messages may be
 * lost, but none may arrive altered, twice or out of order, and the last one
 * must arrive (the link recovered). 1 otherwise. */
#include <qor/qor.h>
#include <qor/zu_startup.h>
#include <qor/zu_synchronization.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LAYER_COUNT 4
#define MAX_POOL_ENTRIES 8
#define TEXT_SIZE 256
#define MAX_MESSAGE_SIZE 65000u

#if QOR_OLDER_EDITION
#define SEND_LABELED(endpoint, message) ZU_Endpoint_Send_Labeled(endpoint, message, 0, 0)
#define RECEIVE(endpoint, message, timeout) ZU_Endpoint_Receive(endpoint, message, 0, timeout)
#else
#define SEND_LABELED(endpoint, message) ZU_Endpoint_Send_Labeled(endpoint, message, 0)
#define RECEIVE(endpoint, message, timeout) ZU_Endpoint_Receive(endpoint, message, timeout)
#endif

/* What "NODE_CONFIG" says this node does. */
typedef struct node_settings {
  char name[64];
  char transport[16];
  uint32_t tick_microseconds;
  uint32_t send_label;
  uint32_t receive_label;
  uint32_t domain;
  uint32_t message_count;
  uint32_t message_size; /* bytes of each message: its text, then zeros */
  uint32_t participants; /* wait_qor_sync calls over all nodes */
  uint32_t peer_timeout_ms;
  uint32_t receive_timeout_ms;
  uint32_t lossy_link; /* messages may be lost on the way */
} node_settings;

/* Messages are printed one by one up to this count, else only summed up. */
#define PRINT_EACH_UP_TO 100u

static uint32_t read_number(const config_database *database, const char *section,
                            const char *key, uint32_t default_value) {
  int32_t value = 0;
  if (get_element(database, section, key, CONFIG_TYPE_INT, &value, 10) != CONFIG_STATUS_SUCCESS)
    return default_value;
  return (uint32_t)value;
}

static void read_text(const config_database *database, const char *section, const char *key,
                      const char *default_value, char *text, size_t size) {
  if (get_element(database, section, key, CONFIG_TYPE_STRING, text, (int32_t)size) !=
      CONFIG_STATUS_SUCCESS) {
    snprintf(text, size, "%s", default_value);
  }
}

static void read_node_settings(const config_database *database, node_settings *node) {
  static const char section[] = "NODE_CONFIG";
  read_text(database, section, "NODE_NAME", "node", node->name, sizeof node->name);
  read_text(database, section, "TRANSPORT", "udp", node->transport, sizeof node->transport);
  node->tick_microseconds = read_number(database, section, "TICK_MICROSECONDS", 10000);
  node->send_label = read_number(database, section, "SEND_LABEL", 1281);
  node->receive_label = read_number(database, section, "RECEIVE_LABEL", 1282);
  node->domain = read_number(database, section, "DOMAIN", 0);
  node->message_count = read_number(database, section, "MESSAGE_COUNT", 3);
  node->message_size = read_number(database, section, "MESSAGE_SIZE", TEXT_SIZE);
  if (node->message_size < TEXT_SIZE) node->message_size = TEXT_SIZE;
  if (node->message_size > MAX_MESSAGE_SIZE) node->message_size = MAX_MESSAGE_SIZE;
  node->participants = read_number(database, section, "PARTICIPANTS", 2);
  node->peer_timeout_ms = read_number(database, section, "PEER_TIMEOUT", 20000);
  node->receive_timeout_ms = read_number(database, section, "RECEIVE_TIMEOUT", 20000);
  node->lossy_link = read_number(database, section, "LOSSY_LINK", 0);
}

/* One transport: its section readers, its builder and its shut-down. */
typedef struct transport {
  const char *name;
  int32_t (*const *readers)(const config_database *);
  ZU_Router_Protocol_Type (*build)(ZU_Router_Type router);
  int32_t (*shut_down)(void);
} transport;

static int32_t (*const udp_readers[])(const config_database *) = {
    configure_udp_buffer_pools_params, configure_udp_router_protocol_params,
    configure_udp_simple_registration_protocol_params, configure_udp_decoupler_protocol_params,
    configure_udp_media_binding_params, NULL};

static int32_t (*const udpf_readers[])(const config_database *) = {
    configure_udpf_buffer_pools_params, configure_udpf_router_protocol_params,
    configure_udpf_simple_registration_protocol_params, configure_udpf_fragmentation_params,
    configure_udpf_media_binding_params, NULL};

/* Both serial stacks share their records: one set of readers serves both. */
static int32_t (*const serial_readers[])(const config_database *) = {
    configure_serial_buffer_pools_params, configure_serial_router_protocol_params,
    configure_serial_simple_registration_protocol_params, configure_serial_fragmentation_params,
    configure_serial_media_binding_params, NULL};

static const transport transports[] = {
    {"udp", udp_readers, udp_media_binding_configure, udp_media_binding_shutdown},
    {"udpf", udpf_readers, udpf_media_binding_configure, udpf_media_binding_shutdown},
    {"serial", serial_readers, serial_media_binding_configure, serial_media_binding_shutdown},
    {"serial_no_frag", serial_readers, serial_media_binding_configure_no_frag,
     serial_media_binding_shutdown_no_frag},
};

static const transport *find_transport(const char *name) {
  for (size_t i = 0; i < sizeof transports / sizeof transports[0]; ++i)
    if (strcmp(transports[i].name, name) == 0) return &transports[i];
  return NULL;
}

/* True once a peer has registered the label, that is once the router would
 * send the label down a stack. */
static int peer_wants(ZU_Router_Database_Type database, uint32_t label, uint32_t domain) {
  zu_router_query_key key;
  memset(&key, 0, sizeof key);
  key.label = label;
  key.domain = domain;
  ZU_Router_Database_Query_Type query = NULL;
  if (ZU_Router_Database_Query_Open(database, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query) != 0)
    return 0;
  int found = 0;
  const zu_router_query_result *result;
  while ((result = ZU_Router_Database_Query_Next(query)) != NULL)
    if (result->kind == ZU_ROUTER_RESULT_PROTOCOL) found = 1;
  ZU_Router_Database_Query_Close(query);
  return found;
}

static int wait_for_peer(ZU_Router_Type router, const node_settings *node) {
  ZU_Router_Database_Type database = get_qor_router_database(router);
  for (uint32_t waited = 0; waited <= node->peer_timeout_ms; waited += 10) {
    if (peer_wants(database, node->send_label, node->domain)) return 0;
    port_Thread_Sleep(10);
  }
  return -1;
}

/* The text of message `number`: "message <number> of <count> from <name>". */
static int message_text(char *text, size_t size, uint32_t number, uint32_t count,
                        const char *name) {
  return snprintf(text, size, "message %u of %u from %s", (unsigned)number, (unsigned)count,
                  name);
}

/* Sends message `number`, waiting while the peer does not want the label
 * (a link that went down) and trying again while the stack cannot take it
 * yet (a full queue), each for at most the peer timeout. */
static int send_one(ZU_Router_Type router, ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                    const node_settings *node, uint32_t number) {
  char text[TEXT_SIZE];
  const int length = message_text(text, sizeof text, number, node->message_count, node->name);
  /* The text, then zeros up to the message size. */
  char *data = (char *)ZU_Message_get_Buffer_Address(message, NULL);
  memset(data, 0, node->message_size);
  memcpy(data, text, (size_t)length + 1);
  ZU_Message_set_Data_Size(message, node->message_size);
  ZU_Message_set_Label(message, node->send_label);
  ZU_Message_set_Domain(message, node->domain);
  ZU_Message_set_Priority(message, 0);
  ZU_Status status = 0;
  for (uint32_t waited = 0; waited <= node->peer_timeout_ms; ++waited) {
    if (wait_for_peer(router, node) != 0) break;
    status = SEND_LABELED(endpoint, message);
    if (status == 0) return 0;
    port_Thread_Sleep(1);
  }
  fprintf(stderr, "%s: send %u: status %u\n", node->name, (unsigned)number, (unsigned)status);
  return -1;
}

static int send_messages(ZU_Router_Type router, ZU_Endpoint_Type endpoint,
                         ZU_Message_Type message, const node_settings *node) {
  for (uint32_t i = 1; i <= node->message_count; ++i)
    if (send_one(router, endpoint, message, node, i) != 0) return -1;
  printf("%s: sent %u messages on label %u\n", node->name, (unsigned)node->message_count,
         (unsigned)node->send_label);
  return 0;
}

/* What arrived, message by message. */
typedef struct reception {
  uint8_t *seen; /* per message number */
  uint32_t received, duplicates, corrupt, out_of_order, last_number;
} reception;

/* The number of an intact message of this run: "message <n> of <count>
 * from <name>" exactly, then zeros; 0 for anything else. */
static uint32_t intact_number(const char *data, uint32_t size, const node_settings *node) {
  if (size != node->message_size) return 0;
  char text[TEXT_SIZE];
  const size_t text_room = size < sizeof text ? size : sizeof text - 1;
  memcpy(text, data, text_room);
  text[text_room] = '\0';
  unsigned number = 0, count = 0;
  char name[64];
  if (sscanf(text, "message %u of %u from %63s", &number, &count, name) != 3) return 0;
  if (count != node->message_count || number == 0 || number > count) return 0;
  char expected[TEXT_SIZE];
  const int length = message_text(expected, sizeof expected, number, count, name);
  if (length <= 0 || (uint32_t)length >= size || memcmp(data, expected, (size_t)length) != 0)
    return 0;
  for (uint32_t i = (uint32_t)length; i < size; ++i)
    if (data[i] != 0) return 0;
  return number;
}

static void receive_messages(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                             const node_settings *node, reception *got) {
  while (got->received < node->message_count) {
    const ZU_Status status = RECEIVE(endpoint, &message, node->receive_timeout_ms);
    if (status != 0) {
      fprintf(stderr, "%s: receive: status %u after %u messages\n", node->name,
              (unsigned)status, (unsigned)got->received);
      break;
    }
    const char *data = (const char *)ZU_Message_get_Buffer_Address(message, NULL);
    const uint32_t number =
        intact_number(data, ZU_Message_get_Data_Size(message, NULL), node);
    if (number == 0) {
      ++got->corrupt;
      continue;
    }
    if (got->seen[number]) {
      ++got->duplicates;
      continue;
    }
    got->seen[number] = 1;
    if (number < got->last_number) ++got->out_of_order;
    got->last_number = number;
    ++got->received;
    if (node->message_count <= PRINT_EACH_UP_TO)
      printf("%s: received label %u: %s\n", node->name,
             (unsigned)ZU_Message_get_Label(message, NULL), data);
    /* Over a lossy link the last message ends the wait. */
    if (node->lossy_link && number == node->message_count) break;
  }
  printf("%s: received %u of %u messages, duplicates %u, corrupt %u, out of order %u\n",
         node->name, (unsigned)got->received, (unsigned)node->message_count,
         (unsigned)got->duplicates, (unsigned)got->corrupt, (unsigned)got->out_of_order);
}

/* Whether what arrived is what this node expects. */
static int reception_ok(const reception *got, const node_settings *node) {
  if (got->duplicates != 0 || got->corrupt != 0 || got->out_of_order != 0) return 0;
  if (node->lossy_link) return got->seen[node->message_count] != 0;
  return got->received == node->message_count;
}

/* 1 (and a line on the error stream) when a shut-down step failed. */
static int report(const node_settings *node, const char *step, ZU_Status status) {
  if (status == 0) return 0;
  fprintf(stderr, "%s: %s: status %d\n", node->name, step, (int)status);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CONFIGURATION_FILE\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  FILE *file = fopen(argv[1], "r");
  if (file == NULL) {
    perror(argv[1]);
    return 1;
  }
  config_database database;
  memset(&database, 0, sizeof database);
  const int32_t read = create_config_database(file, &database);
  fclose(file);
  if (read != CONFIG_STATUS_SUCCESS) {
    fprintf(stderr, "%s: not a readable configuration file\n", argv[1]);
    delete_config_database(&database);
    return 1;
  }

  node_settings node;
  read_node_settings(&database, &node);
  const transport *link = find_transport(node.transport);
  if (link == NULL) {
    fprintf(stderr, "%s: no transport %s\n", node.name, node.transport);
    delete_config_database(&database);
    return 1;
  }

  int failed = 0;
  /* 1. The port layer and the system clock handler. */
  ZU_Status status = ZU_Initialization_Configure(16384, 0, 0, node.tick_microseconds);
  if (status != 0) {
    fprintf(stderr, "%s: start-up: status %u\n", node.name, (unsigned)status);
    delete_config_database(&database);
    return 1;
  }
  /* 2. The router, label database and barrier records from the file. */
  configure_router_params(&database);
  configure_database_params(&database);
#if !QOR_OLDER_EDITION
  configure_sync_params(&database);
#endif
  /* 3. Router and label database. */
  ZU_Router_Type router = initialize_qor_router();
  if (router == NULL) {
    fprintf(stderr, "%s: the router could not be made\n", node.name);
    ZU_Initialization_Shutdown();
    delete_config_database(&database);
    return 1;
  }
  /* 4. The stack, from the transport's sections of the file. */
  for (int32_t (*const *reader)(const config_database *) = link->readers; *reader != NULL;
       ++reader)
    (*reader)(&database);
  ZU_Router_Protocol_Type stacks[1] = {link->build(router)};
  if (stacks[0] == ZU_STACK_BUILD_FAILED) {
    fprintf(stderr, "%s: the %s stack could not be built\n", node.name, link->name);
    shutdown_qor_router(router);
    ZU_Initialization_Shutdown();
    delete_config_database(&database);
    return 1;
  }
  Add_Protocol_List(node.name, stacks[0]);
  printf("%s: router up, %s stack built from %s\n", node.name, link->name, argv[1]);

  /* 5. The endpoint and its label; then the stack starts. */
  ZU_Endpoint_Type endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(
      NULL, 0, router, node.domain, 0, node.message_count + 4, 0, node.message_size, 0, &status);
  ZU_Message_Type message = ZU_Message_Create_With_Buffer(node.message_size, 0, 0, &status);
  if (endpoint == NULL || message == NULL ||
      ZU_Endpoint_Register(endpoint, node.receive_label, NULL) != 0) {
    fprintf(stderr, "%s: endpoint: status %u\n", node.name, (unsigned)status);
    failed = 1;
  }
  const uint32_t stack_arguments[1] = {0};
  /* A registration that failed part way still leaves the stack known to the
   * router: it is deregistered all the same. */
  const int attempted = !failed;
  const int registered =
      attempted && register_qor_router_protocols(router, stacks, stack_arguments, 1) == 0;
  if (attempted && !registered) {
    fprintf(stderr, "%s: the stack could not be started\n", node.name);
    failed = 1;
  }

  /* 6. Every node holds here until all of them have started. */
#if !QOR_OLDER_EDITION
  int barrier = 0;
  if (!failed) {
    status = initialize_qor_sync(router, node.participants);
    barrier = status == 0;
    if (barrier) {
      printf("%s: waiting at the start barrier for %u participants\n", node.name,
             (unsigned)node.participants);
      status = wait_qor_sync();
    }
    if (status != 0) {
      fprintf(stderr, "%s: start barrier: status %u\n", node.name, (unsigned)status);
      failed = 1;
    } else {
      printf("%s: passed the start barrier\n", node.name);
    }
  }
#endif

  /* 7. Exchange labeled messages once the peer has registered its label. */
  reception got;
  memset(&got, 0, sizeof got);
  got.seen = (uint8_t *)calloc((size_t)node.message_count + 1, 1);
  if (got.seen == NULL) failed = 1;
  if (!failed) {
    if (wait_for_peer(router, &node) != 0) {
      fprintf(stderr, "%s: the peer never registered label %u\n", node.name,
              (unsigned)node.send_label);
      failed = 1;
    } else if (send_messages(router, endpoint, message, &node) != 0) {
      failed = 1;
    }
    receive_messages(endpoint, message, &node, &got);
    if (!reception_ok(&got, &node)) failed = 1;
  }
  const uint32_t received = got.received;
  free(got.seen);

  /* Shut-down, in the reverse order. */
#if !QOR_OLDER_EDITION
  if (barrier) failed |= report(&node, "shutdown_qor_sync", shutdown_qor_sync());
#endif
  if (attempted)
    failed |= report(&node, "deregister_qor_router_protocols",
                     (ZU_Status)deregister_qor_router_protocols(router, stacks, 1));
  failed |= report(&node, "stack shut-down", (ZU_Status)link->shut_down());
  if (message != NULL) ZU_Message_Delete(message);
  if (endpoint != NULL) failed |= report(&node, "ZU_Endpoint_Delete", ZU_Endpoint_Delete(endpoint));
  failed |= report(&node, "shutdown_qor_router", shutdown_qor_router(router));
  failed |= report(&node, "ZU_Initialization_Shutdown", ZU_Initialization_Shutdown());
  delete_config_database(&database);

  if (failed) {
    fprintf(stderr, "%s: failed (%u of %u messages received)\n", node.name, (unsigned)received,
            (unsigned)node.message_count);
    return 1;
  }
  printf("%s: received %u of %u messages, shut down cleanly\n", node.name, (unsigned)received,
         (unsigned)node.message_count);
  return 0;
}
