/* A member of a TCP mesh driven by a configuration file alone.
 *
 *   tcp_mesh_node FILE
 *
 * The file (see tcp_node_0.cfg .. tcp_node_2.cfg) gives the router and its
 * label database their settings ("ROUTER_CONFIG", "DATABASE_CONFIG"), the tcp
 * stack its pools and binding ("ROUTER_BUFFER_POOLS",
 * "TCP_MEDIA_BINDING_CONFIG": every member names the same discovery server
 * and port range) and says what this member does ("NODE_CONFIG"): its index
 * among NODE_COUNT members, whose labels are LABEL_BASE + index. A member
 * registers its own label and, whenever another member's label appears (the
 * mesh formed, or the member came back), sends it MESSAGE_COUNT labeled
 * messages; it checks every message it receives (whole, once, in order)
 * and prints what arrived from each member. When a member's label goes (its
 * connection was lost), what arrived from it is forgotten, so that it starts
 * afresh when it comes back. The member runs until the file QUIT_FILE
 * appears or RUN_TIMEOUT passes.
 *
 * Lines it prints ((k) counts the times member j joined, or the rounds in
 * which everything arrived): "<name>: pid <n>", "<name>: up", "<name>:
 * joined node <j> (k)", "<name>: lost node <j> (k)", "<name>: from node <j>
 * (k) received <n> of <m>, duplicates <d>, out of order <o>", "<name>: all
 * received (k)" whenever every other member's messages are in, and
 * "<name>: finished" or "<name>: failed" at the end.
 *
 * Exit status 0 when nothing arrived corrupt, doubled or out of order and
 * everything shut down cleanly, 1 otherwise. */
#include <qor/qor.h>
#include <qor/zu_startup.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_NODES 8
#define TEXT_SIZE 64
#define SEND_BATCH 64

#if QOR_OLDER_EDITION
#define SEND_LABELED(endpoint, message) \
  ZU_Endpoint_Send_Labeled(endpoint, message, ZU_ROUTER_QOS_RELIABLE, 0)
#define RECEIVE(endpoint, message, timeout) ZU_Endpoint_Receive(endpoint, message, 0, timeout)
#else
#define SEND_LABELED(endpoint, message) \
  ZU_Endpoint_Send_Labeled(endpoint, message, ZU_ROUTER_QOS_RELIABLE)
#define RECEIVE(endpoint, message, timeout) ZU_Endpoint_Receive(endpoint, message, timeout)
#endif

typedef struct node_settings {
  char name[64];
  char quit_file[512];
  uint32_t index, count, label_base, message_count, message_size;
  uint32_t tick_microseconds, run_timeout_ms;
} node_settings;

/* What this member knows of another. */
typedef struct member {
  int present;           /* its label is registered here */
  uint32_t next_to_send; /* 1..message_count, past it when all sent */
  uint32_t received, duplicates, out_of_order, last_number;
  uint8_t *seen;
  int reported;
  uint32_t joins; /* times its label appeared */
} member;

static uint32_t read_number(const config_database *database, const char *key,
                            uint32_t default_value) {
  int32_t value = 0;
  if (get_element(database, "NODE_CONFIG", key, CONFIG_TYPE_INT, &value, 10) !=
      CONFIG_STATUS_SUCCESS)
    return default_value;
  return (uint32_t)value;
}

static void read_settings(const config_database *database, node_settings *node) {
  if (get_element(database, "NODE_CONFIG", "NODE_NAME", CONFIG_TYPE_STRING, node->name,
                  (int32_t)sizeof node->name) != CONFIG_STATUS_SUCCESS)
    snprintf(node->name, sizeof node->name, "node");
  if (get_element(database, "NODE_CONFIG", "QUIT_FILE", CONFIG_TYPE_STRING, node->quit_file,
                  (int32_t)sizeof node->quit_file) != CONFIG_STATUS_SUCCESS)
    node->quit_file[0] = '\0';
  node->index = read_number(database, "NODE_INDEX", 0);
  node->count = read_number(database, "NODE_COUNT", 3);
  node->label_base = read_number(database, "LABEL_BASE", 0x600);
  node->message_count = read_number(database, "MESSAGE_COUNT", 10000);
  node->message_size = read_number(database, "MESSAGE_SIZE", 64);
  node->tick_microseconds = read_number(database, "TICK_MICROSECONDS", 10000);
  node->run_timeout_ms = read_number(database, "RUN_TIMEOUT", 120000);
  if (node->count > MAX_NODES) node->count = MAX_NODES;
  if (node->message_size < TEXT_SIZE) node->message_size = TEXT_SIZE;
}

/* 1 when a local send of the label goes down a stack (a member registered it). */
static int label_wanted(ZU_Router_Database_Type database, uint32_t label) {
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

/* The message: "<number> of <count> from <sender> to <receiver>", then
 * bytes that follow from the number. */
static void fill_message(uint8_t *data, uint32_t size, uint32_t number, uint32_t count,
                         uint32_t from, uint32_t to) {
  memset(data, 0, size);
  snprintf((char *)data, TEXT_SIZE, "%u of %u from %u to %u", (unsigned)number, (unsigned)count,
           (unsigned)from, (unsigned)to);
  for (uint32_t i = TEXT_SIZE; i < size; ++i) data[i] = (uint8_t)(number * 7 + i);
}

/* The sender and number of an intact message to this member; 0 otherwise. */
static uint32_t intact(const uint8_t *data, uint32_t size, const node_settings *node,
                       uint32_t *from) {
  if (size != node->message_size) return 0;
  char text[TEXT_SIZE];
  memcpy(text, data, TEXT_SIZE);
  text[TEXT_SIZE - 1] = '\0';
  unsigned number = 0, count = 0, sender = 0, receiver = 0;
  if (sscanf(text, "%u of %u from %u to %u", &number, &count, &sender, &receiver) != 4) return 0;
  if (count != node->message_count || number == 0 || number > count || receiver != node->index ||
      sender >= node->count || sender == node->index)
    return 0;
  static uint8_t expected[65536];
  if (size > sizeof expected) return 0;
  fill_message(expected, size, number, count, sender, receiver);
  if (memcmp(expected, data, size) != 0) return 0;
  *from = sender;
  return number;
}

static void forget(member *m, const node_settings *node) {
  m->next_to_send = 0;
  m->received = m->duplicates = m->out_of_order = m->last_number = 0;
  m->reported = 0;
  memset(m->seen, 0, (size_t)node->message_count + 1);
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
  memset(&node, 0, sizeof node);
  read_settings(&database, &node);
  printf("%s: pid %d\n", node.name, (int)getpid());

  ZU_Status status = ZU_Initialization_Configure(16384, 0, 0, node.tick_microseconds);
  if (status != 0) {
    fprintf(stderr, "%s: start-up: status %u\n", node.name, (unsigned)status);
    delete_config_database(&database);
    return 1;
  }
  configure_router_params(&database);
  configure_database_params(&database);
  ZU_Router_Type router = initialize_qor_router();
  if (router == NULL) {
    fprintf(stderr, "%s: the router could not be made\n", node.name);
    ZU_Initialization_Shutdown();
    delete_config_database(&database);
    return 1;
  }
  configure_tcp_buffer_pools_params(&database);
  configure_tcp_router_protocol_params(&database);
  configure_tcp_media_binding_params(&database);
  ZU_Router_Protocol_Type stacks[1] = {tcp_media_binding_configure(router)};
  if (stacks[0] == ZU_STACK_BUILD_FAILED) {
    fprintf(stderr, "%s: the tcp stack could not be built\n", node.name);
    shutdown_qor_router(router);
    ZU_Initialization_Shutdown();
    delete_config_database(&database);
    return 1;
  }

  int failed = 0;
  const uint32_t queue = node.count * node.message_count + 64;
  ZU_Endpoint_Type endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(
      NULL, 0, router, 0, 0, queue, 0, node.message_size, 0, &status);
  ZU_Message_Type outgoing = ZU_Message_Create_With_Buffer(node.message_size, 0, 0, &status);
  ZU_Message_Type incoming = ZU_Message_Create_With_Buffer(node.message_size, 0, 0, &status);
  if (endpoint == NULL || outgoing == NULL || incoming == NULL ||
      ZU_Endpoint_Register(endpoint, node.label_base + node.index, NULL) != 0) {
    fprintf(stderr, "%s: endpoint: status %u\n", node.name, (unsigned)status);
    failed = 1;
  }
  const uint32_t stack_arguments[1] = {0};
  const int attempted = !failed;
  const int registered =
      attempted && register_qor_router_protocols(router, stacks, stack_arguments, 1) == 0;
  if (attempted && !registered) {
    fprintf(stderr, "%s: the stack could not be started\n", node.name);
    failed = 1;
  }

  member members[MAX_NODES];
  memset(members, 0, sizeof members);
  for (uint32_t j = 0; j < node.count; ++j) {
    members[j].seen = (uint8_t *)calloc((size_t)node.message_count + 1, 1);
    if (members[j].seen == NULL) failed = 1;
  }
  int problems = 0;
  if (!failed) {
    printf("%s: up\n", node.name);
    ZU_Router_Database_Type labels = get_qor_router_database(router);
    uint32_t waited_ms = 0;
    int all_reported = 0;
    uint32_t rounds_received = 0;
    while (waited_ms < node.run_timeout_ms) {
      if (node.quit_file[0] != '\0' && access(node.quit_file, F_OK) == 0) break;
      /* Members that came and went. */
      for (uint32_t j = 0; j < node.count; ++j) {
        if (j == node.index) continue;
        member *m = &members[j];
        const int wanted = label_wanted(labels, node.label_base + j);
        if (wanted && !m->present) {
          m->present = 1;
          m->next_to_send = 1;
          ++m->joins;
          printf("%s: joined node %u (%u)\n", node.name, (unsigned)j, (unsigned)m->joins);
        } else if (!wanted && m->present) {
          m->present = 0;
          forget(m, &node);
          all_reported = 0;
          printf("%s: lost node %u (%u)\n", node.name, (unsigned)j, (unsigned)m->joins);
        }
      }
      /* A batch to every member still owed messages. */
      int busy = 0;
      for (uint32_t j = 0; j < node.count; ++j) {
        member *m = &members[j];
        if (j == node.index || !m->present || m->next_to_send == 0) continue;
        for (int n = 0; n < SEND_BATCH && m->next_to_send <= node.message_count; ++n) {
          uint8_t *data = (uint8_t *)ZU_Message_get_Buffer_Address(outgoing, NULL);
          fill_message(data, node.message_size, m->next_to_send, node.message_count, node.index, j);
          ZU_Message_set_Data_Size(outgoing, node.message_size);
          ZU_Message_set_Label(outgoing, node.label_base + j);
          ZU_Message_set_Domain(outgoing, 0);
          if (SEND_LABELED(endpoint, outgoing) != 0) break; /* again next round */
          ++m->next_to_send;
        }
        if (m->next_to_send > node.message_count) m->next_to_send = 0;
        else busy = 1;
      }
      /* Whatever has come in. */
      for (int n = 0; n < 4 * SEND_BATCH; ++n) {
        const ZU_Status got = RECEIVE(endpoint, &incoming, busy || n > 0 ? 0 : 1);
        if (got != 0) break;
        uint32_t from = 0;
        const uint32_t number =
            intact((const uint8_t *)ZU_Message_get_Buffer_Address(incoming, NULL),
                   ZU_Message_get_Data_Size(incoming, NULL), &node, &from);
        if (number == 0) {
          ++problems;
          fprintf(stderr, "%s: a corrupt message\n", node.name);
          continue;
        }
        member *m = &members[from];
        if (m->seen[number]) {
          ++m->duplicates;
          ++problems;
        } else {
          m->seen[number] = 1;
          if (number < m->last_number) {
            ++m->out_of_order;
            ++problems;
          }
          m->last_number = number;
          ++m->received;
        }
        if (m->received == node.message_count && !m->reported) {
          m->reported = 1;
          printf("%s: from node %u (%u) received %u of %u, duplicates %u, out of order %u\n",
                 node.name, (unsigned)from, (unsigned)m->joins, (unsigned)m->received,
                 (unsigned)node.message_count, (unsigned)m->duplicates,
                 (unsigned)m->out_of_order);
        }
      }
      if (!all_reported) {
        int all = 1;
        for (uint32_t j = 0; j < node.count; ++j)
          if (j != node.index && !members[j].reported) all = 0;
        if (all) {
          all_reported = 1;
          printf("%s: all received (%u)\n", node.name, (unsigned)++rounds_received);
        }
      }
      if (!busy) {
        port_Thread_Sleep(1);
        ++waited_ms;
      }
    }
    if (waited_ms >= node.run_timeout_ms) {
      fprintf(stderr, "%s: ran out of time\n", node.name);
      failed = 1;
    }
  }
  if (problems != 0) {
    fprintf(stderr, "%s: %d messages were corrupt, doubled or out of order\n", node.name, problems);
    failed = 1;
  }

  if (attempted && deregister_qor_router_protocols(router, stacks, 1) != 0) failed = 1;
  if (tcp_media_binding_shutdown() != 0) failed = 1;
  if (incoming != NULL) ZU_Message_Delete(incoming);
  if (outgoing != NULL) ZU_Message_Delete(outgoing);
  if (endpoint != NULL) ZU_Endpoint_Delete(endpoint);
  if (shutdown_qor_router(router) != 0) failed = 1;
  ZU_Initialization_Shutdown();
  for (uint32_t j = 0; j < node.count; ++j) free(members[j].seen);
  delete_config_database(&database);
  printf("%s: %s\n", node.name, failed ? "failed" : "finished");
  return failed;
}
