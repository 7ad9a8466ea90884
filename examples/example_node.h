/* What the node examples (udp_node, socket_node) share: the core of a node
 * (the system clock handler, a label database and a router), sending and
 * taking labeled messages in either edition, the lookup that tells whether a
 * peer has registered a label, and the byte helpers of their messages. */
#ifndef QOR_EXAMPLE_NODE_H
#define QOR_EXAMPLE_NODE_H

#include <qor/qor.h>
#include <string.h>
#include <time.h>

typedef struct example_core {
  ZU_Clock_Handler_Type clock;
  ZU_Router_Database_Type database;
  ZU_Router_Type router;
} example_core;

static inline double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static inline void put_word(uint8_t *at, uint32_t value) { memcpy(at, &value, sizeof value); }
static inline uint32_t get_word(const uint8_t *at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

/* The clock handler (the first one is the system clock handler, which runs
 * the layers' timers), the database and the router of node `node_id`; 0, or
 * the failing status (what was made stays in *core for stop_core). */
static inline ZU_Status start_core(example_core *core, uint32_t node_id) {
  ZU_Status status = 0;
  static zu_clock_driver_configuration_structure clock_configuration;
  clock_configuration.period.seconds = 0;
  clock_configuration.period.nanoseconds = 10000000; /* 10 ms */
  core->clock = ZU_Clock_Handler_Create_Dynamic(NULL, zu_get_default_clock_driver(),
                                                &clock_configuration, NULL, 0, &status);
  if (core->clock == NULL) return status;
  zu_router_database_configuration_structure database_configuration = {2, 4, 4, 128, 32, 0, 0, 0};
  core->database = ZU_Router_Database_Create(zu_get_router_reference_database(),
                                             &database_configuration, &status);
  if (core->database == NULL) return status;
  zu_router_configuration_structure router_configuration;
  memset(&router_configuration, 0, sizeof router_configuration);
  router_configuration.NODE_ID = (uint16_t)node_id;
  router_configuration.BUFFER_SIZE = 256;
  router_configuration.ENABLE_REGISTRATION_MESSAGES = 1;
  router_configuration.ENABLE_PRIORITY_REGISTRATION = 1;
  core->router = ZU_Router_Create(core->database, NULL, NULL, &router_configuration, &status);
  if (core->router == NULL) return status;
  return 0;
}

static inline void stop_core(example_core *core) {
  if (core->router != NULL) ZU_Router_Delete(core->router);
  if (core->database != NULL) ZU_Router_Database_Delete(core->database);
  if (core->clock != NULL) ZU_Clock_Handler_Delete(core->clock);
}

static inline ZU_Status send_labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                              uint32_t label, uint32_t size) {
  ZU_Message_set_Data_Size(message, size);
  ZU_Message_set_Label(message, label);
  ZU_Message_set_Domain(message, 0);
  ZU_Message_set_Priority(message, 0);
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0, 0);
#else
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0);
#endif
}

static inline ZU_Status receive_labeled(ZU_Endpoint_Type endpoint, ZU_Message_Type *message,
                                 uint32_t timeout_ms) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Receive(endpoint, message, 0, timeout_ms);
#else
  return ZU_Endpoint_Receive(endpoint, message, timeout_ms);
#endif
}

/* True while a local send of the label goes down a stack: a peer has
 * registered it. */
static inline int label_reaches_a_stack(ZU_Router_Database_Type database, uint32_t label) {
  zu_router_query_key key;
  memset(&key, 0, sizeof key);
  key.label = label;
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

#endif
