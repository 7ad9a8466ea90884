/* MQ media binding: a stack's frames between two processes of one machine
 * through a pair of named pipes (port_MQ_*). Each side writes into the pipe
 * it owns (LOCAL_FILE_NAME) and reads from the peer's (REMOTE_FILE_NAME).
 * The bottom layer of the mq and mqf stacks (zu_transport_stacks.h). */
#ifndef QOR_ZU_MQ_BINDING_H
#define QOR_ZU_MQ_BINDING_H

#include "qor_base.h"
#include "zu_router_protocol.h"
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

/* The operations table (zu_router_protocol.h) of the MQ binding.
 *
 * Initialize copies the record and starts the queue: its writer thread
 * "mqTxProcessor" makes the local pipe and serves whoever connects to it;
 * when a peer hangs up it accepts the next one, and the message whose write
 * met the hang-up goes to that peer. 0; 3 for no record; 5 for an MTU of 0
 * or 0xFFFFFFFF; 2 ("Mq Create FAILED") when a pipe name is empty or longer
 * than port_MQ_NAME_MAX, the local pipe is in use, or the pipe cannot carry a
 * message of the MTU (nothing is left open then).
 *
 * Enable starts the receive thread (a null thread name means
 * "MqMBReceiver"), making the queue again when a disable closed it: 0; 8
 * when the stack's pool holds no buffer of the MTU; 33 when the layer has no
 * live pool; 2 when the queue or the thread cannot be made. While the peer's
 * pipe does not exist the thread tries to connect every
 * RECV_PROCESSING_DELAY ms (at least 1); when the peer hangs up it looks for
 * the pipe again, so a peer that restarts is heard again. A peer message
 * longer than the MTU, one that finds no buffer in the pool at once and one
 * the layer above refuses are dropped and counted; the thread goes on. One
 * the layer above cannot take now (ZU_Protocol_Operation_Pending, a full
 * fragmentation queue) is offered again every millisecond while the frames
 * behind it wait in the pipe.
 *
 * Transmit writes the buffer's data as one message: 2 for more than MTU
 * bytes or a queue that is closed; ZU_Protocol_Operation_Pending (62) while
 * the queue is full (8 messages wait for the pipe: offer it again later);
 * 5 for a data size beyond the buffer. The caller keeps the buffer but for 0. Receive refuses every buffer: 55
 * (the older edition: 2). Disable stops the thread (joined within 1000 ms;
 * the older edition without limit) and closes the queue: 14 when the thread
 * did not end in time (it keeps the queue and closes it when it ends), 2
 * when the close failed. Delete disables a layer that is still enabled.
 *
 * Pipe peers that run as another user than this process or root are
 * refused at both ends (docs/platform.md). */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_mq(void);

QOR_EXTERN_C_END

#endif
