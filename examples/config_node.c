/* A node driven by a configuration file.
 *
 *   config_node FILE
 *
 * The file (see node_a.cfg and node_b.cfg) gives the router, its label
 * database and the start barrier their settings (sections "ROUTER_CONFIG",
 * "DATABASE_CONFIG", "SYNC_CONFIG"), describes one UDP link to a peer node
 * ("UDP_MEDIA_BINDING_CONFIG", "BASIC_REGISTRATION_CONFIG",
 * "DECOUPLER_PROTOCOL_CONFIG", "ROUTER_BUFFER_POOLS") and says what this node
 * does ("NODE_CONFIG"): it registers one label, waits at the start barrier
 * until every node has started, waits until the peer has registered the
 * label this node sends, sends a few labeled messages, prints the ones it
 * receives and shuts everything down in reverse order.
 *
 * The UDP stack is built here layer by layer: the router's own layer, simple
 * registration (link liveness and the registration exchange), decoupling
 * (carries the router message header inside each datagram) and the UDP
 * binding, all sharing one buffer pool.
 *
 * Exit status 0 when every expected message arrived and everything shut down
 * cleanly, 1 otherwise. */
#include <qor/qor.h>
#include <qor/zu_startup.h>
#include <qor/zu_synchronization.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LAYER_COUNT 4
#define MAX_POOL_ENTRIES 8
#define TEXT_SIZE 256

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
  uint32_t tick_microseconds;
  uint32_t send_label;
  uint32_t receive_label;
  uint32_t domain;
  uint32_t message_count;
  uint32_t participants; /* wait_qor_sync calls over all nodes */
  uint32_t peer_timeout_ms;
  uint32_t receive_timeout_ms;
} node_settings;

/* The hand-built UDP stack and the configuration records its layers were
 * made from. */
typedef struct udp_stack {
  char protocol_name[64];
  char local_address[32];
  char remote_address[32];
  zu_router_buffer_pool_entry pool_entries[MAX_POOL_ENTRIES];
  zu_router_buffer_configuration_structure pool_configuration;
  zu_router_protocol_configuration_structure router_layer;
  simple_registration_protocol_configuration_structure registration;
  decoupler_protocol_configuration_structure decoupler;
  udp_media_binding_configuration_structure udp;
  ZU_Router_Buffer_Type pool;
  ZU_Router_Protocol_Type layers[LAYER_COUNT]; /* index 0 at the top */
} udp_stack;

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
  node->tick_microseconds = read_number(database, section, "TICK_MICROSECONDS", 10000);
  node->send_label = read_number(database, section, "SEND_LABEL", 1281);
  node->receive_label = read_number(database, section, "RECEIVE_LABEL", 1282);
  node->domain = read_number(database, section, "DOMAIN", 0);
  node->message_count = read_number(database, section, "MESSAGE_COUNT", 3);
  node->participants = read_number(database, section, "PARTICIPANTS", 2);
  node->peer_timeout_ms = read_number(database, section, "PEER_TIMEOUT", 20000);
  node->receive_timeout_ms = read_number(database, section, "RECEIVE_TIMEOUT", 20000);
}

static void read_stack_settings(const config_database *database, udp_stack *stack) {
  static const char udp[] = "UDP_MEDIA_BINDING_CONFIG";
  static const char registration[] = "BASIC_REGISTRATION_CONFIG";
  static const char decoupler[] = "DECOUPLER_PROTOCOL_CONFIG";
  static const char pools[] = "ROUTER_BUFFER_POOLS";

  read_text(database, udp, "PROTOCOL_NAME", "UDP_MB0", stack->protocol_name,
            sizeof stack->protocol_name);
  read_text(database, udp, "LOCAL_IP_ADDRESS", "127.0.0.1", stack->local_address,
            sizeof stack->local_address);
  read_text(database, udp, "REMOTE_IP_ADDRESS", "127.0.0.1", stack->remote_address,
            sizeof stack->remote_address);
  stack->udp.LOCAL_IP_ADDRESS = stack->local_address;
  stack->udp.REMOTE_IP_ADDRESS = stack->remote_address;
  stack->udp.LOCAL_SEND_PORT = read_number(database, udp, "LOCAL_SEND_PORT", 32010);
  stack->udp.LOCAL_RECV_PORT = read_number(database, udp, "LOCAL_RECV_PORT", 32020);
  stack->udp.REMOTE_SEND_PORT = read_number(database, udp, "REMOTE_SEND_PORT", 32011);
  stack->udp.REMOTE_RECV_PORT = read_number(database, udp, "REMOTE_RECV_PORT", 32021);
  stack->udp.RECV_TIMEOUT = read_number(database, udp, "RECV_TIMEOUT", 200);
  stack->udp.MTU_SIZE = read_number(database, udp, "MTU_SIZE", 2048);
  stack->udp.DISPLAY_DEBUG_SEND = read_number(database, udp, "DISPLAY_DEBUG_SEND", 0);
  stack->udp.DISPLAY_DEBUG_RECV = read_number(database, udp, "DISPLAY_DEBUG_RECV", 0);
  stack->udp.RECV_THREAD.name = NULL; /* "ZuUdpRecveiverMB" */
  stack->udp.RECV_THREAD.stack_size = 16384;

  stack->registration.ping_rate = read_number(database, registration, "PING_RATE", 1000);
  stack->registration.ping_timeout =
      (uint16_t)read_number(database, registration, "PING_TIMEOUT", 5);
  stack->registration.display_debug_state =
      read_number(database, registration, "DISPLAY_DEBUG_STATE", 0);
  stack->registration.ping_thread.name = NULL; /* "PingThread" */
  stack->registration.ping_thread.stack_size = 2048;

  stack->decoupler.display_debug_send = read_number(database, decoupler, "DISPLAY_DEBUG_SEND", 0);
  stack->decoupler.display_debug_recv = read_number(database, decoupler, "DISPLAY_DEBUG_RECV", 0);

  /* "POOL_ENTRY = buffers, size", one line per size class, smallest first. */
  int32_t entries = get_element_inst_count(database, pools, "POOL_ENTRY");
  if (entries > MAX_POOL_ENTRIES) entries = MAX_POOL_ENTRIES;
  uint32_t count = 0;
  for (int32_t i = 0; i < entries; ++i) {
    int32_t buffers = 10;
    int32_t size = 10;
    get_element_inst_index(database, pools, "POOL_ENTRY", (uint32_t)i, CONFIG_TYPE_INT, 0,
                           &buffers, 10);
    get_element_inst_index(database, pools, "POOL_ENTRY", (uint32_t)i, CONFIG_TYPE_INT, 1, &size,
                           10);
    if (buffers <= 0 || size <= 0) continue;
    stack->pool_entries[count].number_of_buffers = (uint32_t)buffers;
    stack->pool_entries[count].buffer_size = (uint32_t)size;
    ++count;
  }
  if (count == 0) {
    const zu_router_buffer_pool_entry defaults[] = {{100, 8}, {50, 128}, {32, 2048}};
    memcpy(stack->pool_entries, defaults, sizeof defaults);
    count = 3;
  }
  stack->pool_configuration.number_of_entries = count;
  stack->pool_configuration.entries = stack->pool_entries;
}

static void delete_stack(udp_stack *stack) {
  if (stack->layers[0] != NULL) ZU_Router_Protocol_Unbind(stack->layers[0]);
  for (int i = LAYER_COUNT - 1; i >= 0; --i) {
    if (stack->layers[i] != NULL) ZU_Router_Protocol_Delete(stack->layers[i]);
    stack->layers[i] = NULL;
  }
  if (stack->pool != NULL) ZU_Router_Buffer_Delete(stack->pool);
  stack->pool = NULL;
}

/* Creates the layers top to bottom over one pool and binds them; the top
 * layer is the router's own layer. */
static int build_stack(ZU_Router_Type router, udp_stack *stack) {
  ZU_Status status = 0;
  stack->pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(),
                                        &stack->pool_configuration, &status);
  if (stack->pool == NULL) {
    fprintf(stderr, "buffer pool: status %u\n", (unsigned)status);
    return -1;
  }
  stack->router_layer.router = router;
  stack->router_layer.PROTOCOL_NAME = stack->protocol_name;
  const struct {
    const zu_router_protocol_operations_structure *module;
    const void *configuration;
    const char *what;
  } layers[LAYER_COUNT] = {
      {zu_get_router_protocol_module(), &stack->router_layer, "router layer"},
      {zu_get_zu_router_protocol_simple_registration(), &stack->registration,
       "simple registration"},
      {zu_get_zu_router_protocol_decoupling_layer(), &stack->decoupler, "decoupling"},
      {zu_get_media_binding_udp(), &stack->udp, "UDP binding"},
  };
  for (int i = 0; i < LAYER_COUNT; ++i) {
    stack->layers[i] =
        i == 0 ? ZU_Router_Protocol_Create_Named(stack->protocol_name, layers[i].module,
                                                 layers[i].configuration, &status)
               : ZU_Router_Protocol_Create(layers[i].module, layers[i].configuration, &status);
    if (stack->layers[i] == NULL) {
      fprintf(stderr, "%s: status %u\n", layers[i].what, (unsigned)status);
      delete_stack(stack);
      return -1;
    }
  }
  for (int i = 0; i < LAYER_COUNT; ++i) {
    status = ZU_Router_Protocol_Bind(stack->layers[i], i > 0 ? stack->layers[i - 1] : NULL,
                                     i + 1 < LAYER_COUNT ? stack->layers[i + 1] : NULL,
                                     stack->pool);
    if (status != 0) {
      fprintf(stderr, "bind of the %s: status %u\n", layers[i].what, (unsigned)status);
      delete_stack(stack);
      return -1;
    }
  }
  Add_Protocol_List(stack->protocol_name, stack->layers[0]);
  return 0;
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

static int send_messages(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                         const node_settings *node) {
  for (uint32_t i = 1; i <= node->message_count; ++i) {
    char text[TEXT_SIZE];
    const int length =
        snprintf(text, sizeof text, "message %u of %u from %s", (unsigned)i,
                 (unsigned)node->message_count, node->name);
    const uint32_t size = (uint32_t)length + 1;
    memcpy(ZU_Message_get_Buffer_Address(message, NULL), text, size);
    ZU_Message_set_Data_Size(message, size);
    ZU_Message_set_Label(message, node->send_label);
    ZU_Message_set_Domain(message, node->domain);
    ZU_Message_set_Priority(message, 0);
    const ZU_Status status = SEND_LABELED(endpoint, message);
    if (status != 0) {
      fprintf(stderr, "%s: send %u: status %u\n", node->name, (unsigned)i, (unsigned)status);
      return -1;
    }
  }
  printf("%s: sent %u messages on label %u\n", node->name, (unsigned)node->message_count,
         (unsigned)node->send_label);
  return 0;
}

static uint32_t receive_messages(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                 const node_settings *node) {
  uint32_t received = 0;
  while (received < node->message_count) {
    const ZU_Status status = RECEIVE(endpoint, &message, node->receive_timeout_ms);
    if (status != 0) {
      fprintf(stderr, "%s: receive: status %u after %u messages\n", node->name,
              (unsigned)status, (unsigned)received);
      break;
    }
    /* The payload comes from the peer: print it only as far as it goes. */
    char text[TEXT_SIZE];
    uint32_t size = ZU_Message_get_Data_Size(message, NULL);
    if (size >= sizeof text) size = sizeof text - 1;
    memcpy(text, ZU_Message_get_Buffer_Address(message, NULL), size);
    text[size] = '\0';
    printf("%s: received label %u: %s\n", node->name,
           (unsigned)ZU_Message_get_Label(message, NULL), text);
    ++received;
  }
  return received;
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
  static udp_stack stack;
  read_node_settings(&database, &node);
  read_stack_settings(&database, &stack);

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
  /* 4. The UDP stack. */
  if (build_stack(router, &stack) != 0) {
    shutdown_qor_router(router);
    ZU_Initialization_Shutdown();
    delete_config_database(&database);
    return 1;
  }
  printf("%s: router up, stack %s from %s:%u to %s:%u\n", node.name, stack.protocol_name,
         stack.local_address, (unsigned)stack.udp.LOCAL_RECV_PORT, stack.remote_address,
         (unsigned)stack.udp.REMOTE_RECV_PORT);

  /* 5. The endpoint and its label; then the stack starts. */
  ZU_Endpoint_Type endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(
      NULL, 0, router, node.domain, 0, node.message_count + 4, 0, TEXT_SIZE, 0, &status);
  ZU_Message_Type message = ZU_Message_Create_With_Buffer(TEXT_SIZE, 0, 0, &status);
  if (endpoint == NULL || message == NULL ||
      ZU_Endpoint_Register(endpoint, node.receive_label, NULL) != 0) {
    fprintf(stderr, "%s: endpoint: status %u\n", node.name, (unsigned)status);
    failed = 1;
  }
  const uint32_t stack_arguments[1] = {0};
  const int registered =
      !failed && register_qor_router_protocols(router, stack.layers, stack_arguments, 1) == 0;
  if (!failed && !registered) {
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
  uint32_t received = 0;
  if (!failed) {
    if (wait_for_peer(router, &node) != 0) {
      fprintf(stderr, "%s: the peer never registered label %u\n", node.name,
              (unsigned)node.send_label);
      failed = 1;
    } else if (send_messages(endpoint, message, &node) != 0) {
      failed = 1;
    }
    received = receive_messages(endpoint, message, &node);
    if (received != node.message_count) failed = 1;
  }

  /* Shut-down, in the reverse order. */
#if !QOR_OLDER_EDITION
  if (barrier) failed |= report(&node, "shutdown_qor_sync", shutdown_qor_sync());
#endif
  if (registered)
    failed |= report(&node, "deregister_qor_router_protocols",
                     (ZU_Status)deregister_qor_router_protocols(router, stack.layers, 1));
  delete_stack(&stack);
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
