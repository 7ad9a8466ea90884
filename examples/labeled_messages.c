/* Labeled messages in one process: a router over the reference label
 * database, three endpoints that register labels (one of them in a second
 * domain as well), messages sent to labels with priorities, and what each
 * endpoint receives, highest priority first. */
#include <qor/qor.h>
#include <stdio.h>
#include <string.h>

#define LABEL_TEMPERATURE 0x100u
#define LABEL_ALARM 0x200u
#define DOMAIN_PLANT 7u

/* A failed creation is reported here with its status and returned as NULL, so main can test all
   its endpoints in one place. */
static ZU_Endpoint_Type make_endpoint(const char *name, ZU_Router_Type router) {
  ZU_Status status = 0;
  ZU_Endpoint_Type endpoint =
      ZU_Endpoint_Create_Dynamic_With_Domain(name, 0, router, 0, 0, 8, 0, 128, 0, &status);
  if (endpoint == NULL) fprintf(stderr, "endpoint %s: status %u\n", name, (unsigned)status);
  return endpoint;
}

static void send_text(ZU_Endpoint_Type from, ZU_Message_Type message, uint32_t label,
                      uint32_t domain, int32_t priority, const char *text) {
  /* The size counts the terminating zero, which lets show_arrivals print the received buffer as a
     string: "21.5 C" has 6 characters and is sent as 7 bytes. */
  const uint32_t size = (uint32_t)strlen(text) + 1;
  /* The copy has no bounds check. The text and its zero must fit the 128 bytes main gave the
     message, so at most 127 characters. */
  memcpy(ZU_Message_get_Buffer_Address(message, NULL), text, size);
  ZU_Message_set_Data_Size(message, size);
  /* One message object serves every send, so label, domain and priority are set each time;
     otherwise the domain 7 of the plant alarm would carry over into the next message. */
  ZU_Message_set_Label(message, label);
  ZU_Message_set_Domain(message, domain);
  ZU_Message_set_Priority(message, priority);
#if QOR_OLDER_EDITION
  ZU_Status status = ZU_Endpoint_Send_Labeled(from, message, 0, 0);
#else
  ZU_Status status = ZU_Endpoint_Send_Labeled(from, message, 0);
#endif
  if (status != 0) fprintf(stderr, "send of label 0x%X: status %u\n", label, (unsigned)status);
}

static void show_arrivals(const char *name, ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
  for (;;) {
#if QOR_OLDER_EDITION
    ZU_Status status = ZU_Endpoint_Receive(endpoint, &message, 0, 0);
#else
    ZU_Status status = ZU_Endpoint_Receive(endpoint, &message, 0);
#endif
    /* An empty queue is the normal end and passes silently. Any other failure is printed and also
       ends the loop, which would otherwise repeat on a lasting error. */
    if (status == ZU_Status_EMPTY) break;
    if (status != 0) {
      fprintf(stderr, "%s: receive status %u\n", name, (unsigned)status);
      break;
    }
    printf("%-8s label 0x%03X domain %u priority %2d: %s\n", name,
           (unsigned)ZU_Message_get_Label(message, NULL),
           (unsigned)ZU_Message_get_Domain(message, NULL),
           (int)ZU_Message_get_Priority(message, NULL),
           (const char *)ZU_Message_get_Buffer_Address(message, NULL));
  }
}

int main(void) {
  if (port_Configure() != port_Status_SUCCESS) {
    fprintf(stderr, "port layer failed to start\n");
    return 1;
  }
  zu_router_database_configuration_structure database_configuration = {2, 4, 4, 128, 32, 0, 0, 0};
  ZU_Status status = 0;
  ZU_Router_Database_Type database = ZU_Router_Database_Create(
      zu_get_router_reference_database(), &database_configuration, &status);
  zu_router_configuration_structure router_configuration;
  /* Only two fields are set below; the rest must be zero rather than stack garbage. */
  memset(&router_configuration, 0, sizeof router_configuration);
  router_configuration.NODE_ID = 1;
  router_configuration.BUFFER_SIZE = 256;
  /* With no database the router is not attempted and status still holds the database's failure, so
     the single check below reports either one. */
  ZU_Router_Type router =
      database != NULL ? ZU_Router_Create(database, NULL, NULL, &router_configuration, &status)
                       : NULL;
  if (router == NULL) {
    fprintf(stderr, "router: status %u\n", (unsigned)status);
    return 1;
  }

  ZU_Endpoint_Type sensor = make_endpoint("sensor", router);
  ZU_Endpoint_Type display = make_endpoint("display", router);
  ZU_Endpoint_Type logger = make_endpoint("logger", router);
  ZU_Message_Type message = ZU_Message_Create_With_Buffer(128, 0, 0, &status);
  if (sensor == NULL || display == NULL || logger == NULL || message == NULL) return 1;

  /* The display wants temperatures; the logger wants temperatures and
   * alarms, and alarms of the plant domain too. */
  ZU_Endpoint_Register(display, LABEL_TEMPERATURE, NULL);
  ZU_Endpoint_Register(logger, LABEL_TEMPERATURE, NULL);
  ZU_Endpoint_Register(logger, LABEL_ALARM, NULL);
  /* The same label in another domain needs a registration of its own; the one above does not name
     domain 7. */
  ZU_Endpoint_Register_With_Domain(logger, LABEL_ALARM, DOMAIN_PLANT, NULL);

  /* Expected result: the display gets the two temperatures; the logger gets four messages, the
     alarms with priorities 9 and 5 before the two temperatures with priority 1. The sensor
     registers no label, so its list stays empty. */
  send_text(sensor, message, LABEL_TEMPERATURE, 0, 1, "21.5 C");
  send_text(sensor, message, LABEL_TEMPERATURE, 0, 1, "21.7 C");
  send_text(sensor, message, LABEL_ALARM, 0, 9, "door open");
  send_text(sensor, message, LABEL_ALARM, DOMAIN_PLANT, 5, "pump 3 overheated");
  send_text(sensor, message, 0x300u, 0, 0, "nobody listens to this");

  show_arrivals("display", display, message);
  show_arrivals("logger", logger, message);
  show_arrivals("sensor", sensor, message);

  /* Tear-down runs against the order of creation: endpoints go before the router they were made
     on, the router before its database, and the port layer last. */
  ZU_Message_Delete(message);
  ZU_Endpoint_Delete(sensor);
  ZU_Endpoint_Delete(display);
  ZU_Endpoint_Delete(logger);
  ZU_Router_Delete(router);
  ZU_Router_Database_Delete(database);
  port_Destroy();
  return 0;
}
