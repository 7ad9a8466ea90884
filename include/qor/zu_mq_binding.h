/* MQ media binding: a stack's frames between two processes of one machine
 * through a pair of named pipes (port_MQ_*). Each side writes into the pipe
 * it owns (LOCAL_FILE_NAME) and reads from the peer's (REMOTE_FILE_NAME).
 * The bottom layer of the mq and mqf stacks (zu_transport_stacks.h). */
#ifndef QOR_ZU_MQ_BINDING_H
#define QOR_ZU_MQ_BINDING_H

#include "qor_base.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Configuration of the MQ binding ("MQ_MEDIA_BINDING_CONFIG"). Two processes
 * talk when each one's remote pipe name is the other's local pipe name. */
typedef struct mq_media_binding_configuration_structure {
  const char *LOCAL_FILE_NAME;    /* the pipe this side creates and writes to */
  const char *REMOTE_FILE_NAME;   /* the peer's pipe this side reads from */
  uint32_t RECV_PROCESSING_DELAY; /* ms, handed to every pipe read */
  uint32_t SEND_PROCESSING_DELAY; /* handed to every pipe send */
  uint32_t MTU_SIZE;              /* largest frame */
  uint32_t DISPLAY_DEBUG_SEND;
  uint32_t DISPLAY_DEBUG_RECV;
  thread_spec RECV_THREAD;
} mq_media_binding_configuration_structure;

QOR_EXTERN_C_END

#endif
