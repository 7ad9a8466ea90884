/* Serial media binding: a stack's messages over a serial line (a tty path
 * here) as frames of two sync bytes, a length, a CRC-16 of the payload, the
 * payload and a two-byte footer. The bottom layer of the serial stacks
 * (zu_transport_stacks.h).
 *
 * A frame carries only a buffer's data (1 to MTU_SIZE bytes). Two threads
 * run while the binding is enabled: "RawRecveiverMB" reads the line into a
 * byte ring of RECV_MESSAGE_FIFO_SIZE bytes, "FrameProcessingMB" finds the
 * frames in it, checks length, CRC and footer, resynchronises after damage
 * and hands each good payload up in a buffer of the stack's pool.
 *
 * Initialize refuses (5) an MTU of 0 or above 8192, a RECV_MESSAGE_QUEUE_SIZE
 * of 0 and a RECV_MESSAGE_FIFO_SIZE below MTU_SIZE + 8. Enable refuses (8) a
 * pool without a buffer of MTU_SIZE bytes. Transmit refuses an empty buffer
 * (5), one above the MTU (8), and a write that failed or went out in part
 * (2); the caller then keeps the buffer. Disable wakes both threads and joins
 * each with a limit of 1000 ms (the older edition without limit); a thread
 * that outlives it keeps what it uses and the result is 14. docs/serial.md
 * gives the details. */
#ifndef QOR_ZU_SERIAL_BINDING_H
#define QOR_ZU_SERIAL_BINDING_H

#include "qor_base.h"
#include "zu_router_protocol.h"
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

/* The binding's operations table; the configuration is a
 * serial_media_binding_configuration_structure. */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_serial(void);

QOR_EXTERN_C_END

#endif
