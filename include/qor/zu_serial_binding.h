/* Serial media binding: a stack's messages over a serial line (a tty path
 * here) as frames of two sync bytes, a length, a CRC-16 of the payload, the
 * payload and a two-byte footer. The bottom layer of the serial stacks
 * (zu_transport_stacks.h). */
#ifndef QOR_ZU_SERIAL_BINDING_H
#define QOR_ZU_SERIAL_BINDING_H

#include "qor_base.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Configuration of the serial binding ("SERIAL_MEDIA_BINDING_CONFIG"). */
typedef struct serial_media_binding_configuration_structure {
  const char *DEVICE_NAME;          /* the device to open */
  uint32_t BAUD_RATE;
  uint32_t DATA_BITS;
  uint32_t STOP_BITS;
  uint32_t PARITY;                  /* 0 none, 1 even, 2 odd, 3 space, 4 mark */
  uint32_t FLOW_CONTROL;            /* handed to the port's open */
  uint32_t RECV_PROCESSING_DELAY;   /* ms between periodic wake-ups of the frame thread */
  uint32_t MTU_SIZE;                /* largest payload, at most 8192 */
  uint32_t RECV_MESSAGE_QUEUE_SIZE; /* frames parsed before they are handed up */
  uint32_t RECV_MESSAGE_FIFO_SIZE;  /* bytes of each byte ring */
  uint32_t DISPLAY_DEBUG_SEND;
  uint32_t DISPLAY_DEBUG_SEND_BUFFER;
  uint32_t DISPLAY_DEBUG_RECV;
  uint32_t DISPLAY_DEBUG_RECV_BUFFER;
  thread_spec RECV_THREAD;  /* the reader thread */
  thread_spec FRAME_THREAD; /* the frame processor thread */
} serial_media_binding_configuration_structure;

QOR_EXTERN_C_END

#endif
