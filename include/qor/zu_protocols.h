/* Protocol modules: the layers that sit between a router's own layer and a
 * media binding. Each module's getter returns its operations table for
 * ZU_Router_Protocol_Create / ZU_Router_Protocol_Create_Named; the module's
 * configuration record is passed to the create call and copied by the layer. */
#ifndef QOR_ZU_PROTOCOLS_H
#define QOR_ZU_PROTOCOLS_H

#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* ---- Decoupling layer -------------------------------------------------------
 *
 * Carries a router buffer's media address, quality-of-service word and router
 * message header across a medium that moves only a buffer's data. Going down
 * it sends a frame of a 16-byte decoupling header followed by the message
 * bytes; going up it rebuilds the frame's own buffer with the sender's fields
 * (the message moved to the front of the data), taking nothing from the pool;
 * a frame the layer above refuses is handed back as it came.
 *
 * The decoupling header on the wire, every multi-byte field big-endian:
 *   offset 0  u32  media address
 *   offset 4  u32  quality-of-service word
 *   offset 8  u8   message type
 *   offset 9  u8   flags
 *   offset 10 u16  header length (8: the message bytes follow the header)
 *   offset 12 u32  message size: the number of message bytes that follow
 *   offset 16      message bytes
 * A frame is 16 + message size bytes. A received frame shorter than 16
 * bytes, one whose message size exceeds the bytes behind its header, or one
 * whose header length is not 8 is refused (ZU_Status_INVALID_PARAMETER); the
 * layer below keeps the buffer and releases it. A buffer sent down whose
 * router header announces more than its data, or has a header length other
 * than 8, is refused the same way and stays with the caller. No buffer of the
 * needed size for a frame sent down: ZU_Status_NO_MEMORY, nothing sent. */
#define ZU_DECOUPLING_HEADER_SIZE 16u

/* The header's fields as numbers; on the wire they are the big-endian bytes
 * listed above, so never copy this record to or from a frame directly. */
typedef struct decoupling_header {
  uint32_t media_address;
  uint32_t quality_of_service;
  uint8_t message_type;
  uint8_t flags;
  uint16_t header_length;
  uint32_t message_size;
} decoupling_header;

/* "DECOUPLER_PROTOCOL_CONFIG". A switch is on when non-zero. */
typedef struct decoupler_protocol_configuration_structure {
  uint32_t display_debug_send; /* DISPLAY_DEBUG_SEND: dump each header sent */
  uint32_t display_debug_recv; /* DISPLAY_DEBUG_RECV: dump each header received */
} decoupler_protocol_configuration_structure;

QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_decoupling_layer(void);

/* ---- Adaptation layer -------------------------------------------------------
 *
 * Lets a router exchange labeled messages with a peer that is not a router.
 * Going up it turns a raw payload into a labeled message: the binding below
 * hands up a buffer whose message bytes are 40 bytes of room followed by the
 * n payload bytes, with n in the router message header's size field; the
 * layer writes a router message header of type ROUTER_LABELED_MESSAGE and
 * size n + 40 and, in the room, a message stream header with the configured
 * label and domain. Going down it passes only labeled messages
 * (ZU_Status_DISABLED for anything else) and lowers the size field by the 40
 * bytes of the stream header, so that the binding sends the payload alone;
 * a labeled message shorter than a stream header is refused
 * (ZU_Status_INVALID_PARAMETER). */

/* "ADAPTER_PROTOCOL_CONFIG". A switch is on when non-zero. */
typedef struct adapter_protocol_configuration_structure {
  uint32_t display_debug_send; /* DISPLAY_DEBUG_SEND: log each labeled message
                                  sent down, and refused buffers */
  uint32_t display_debug_recv; /* DISPLAY_DEBUG_RECV: log each payload turned
                                  into a labeled message */
  uint32_t message_id;         /* MESSAGE_ID: label of every received payload */
  uint32_t domain;             /* DOMAIN: domain of every received payload (16 bits used) */
  uint32_t payload_order;      /* 0: payloads are in this host's byte order;
                                  non-zero: in the other byte order */
  uint32_t skip_format;        /* non-zero: the binding below writes the stream
                                  header, the layer leaves it as it is */
} adapter_protocol_configuration_structure;

QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_adaptation_layer(void);

/* ---- Fragmentation layer ----------------------------------------------------
 *
 * Lets a stack carry messages larger than its medium's frame. It carries a
 * buffer's data only (not the router message header, the media address or
 * the quality-of-service word), so a decoupling layer sits directly above it.
 * Going down, transmit queues the message (at most SEND_MESSAGE_QUEUE_SIZE)
 * and "FragSendThread" cuts it into fragments of at most MTU_SIZE bytes
 * (header included) and sends them down one by one. Going up, receive checks
 * and queues each fragment (at most RECV_FRAGMENT_QUEUE_SIZE) and
 * "FragRecvThread" puts the fragments of a message together in one of
 * RECV_MESSAGE_QUEUE_SIZE reassembly slots and hands the complete message up.
 * Transmit and receive answer 0 when they have queued the buffer (the layer
 * then owns it) and ZU_Status_INVALID_STATE (13) when they refuse it (the
 * caller keeps it).
 *
 * The fragment header on the wire, every multi-byte field big-endian, in one
 * of two forms chosen by HEADER_SIZE_SELECT (bit 0: the 8-byte form, else
 * bit 1: the 16-byte form); both ends of a link use the same form and the
 * same MTU_SIZE:
 *   8-byte form                     16-byte form
 *   byte 0     u8  version (1)      byte 0      u8  version (1)
 *   byte 1     u8  flags            byte 1      u8  flags
 *   byte 2     u8  message id       byte 2      u8  message id
 *   byte 3     u8  fragment size    byte 3          reserved (0)
 *   bytes 4-5  u16 offset           bytes 4-5   u16 fragment size
 *   bytes 6-7  u16 message size     bytes 6-7       reserved (0)
 *                                   bytes 8-11  u32 offset
 *                                   bytes 12-15 u32 message size
 * followed by the fragment's bytes. Flags: 0x80 (8-byte form) or 0x40
 * (16-byte form), plus 0x20 on the first fragment and 0x10 on the last.
 * Message ids run from 1 to 255 (0 is never used); the first message after
 * an enable has id 2.
 *
 * Each fragment but the last carries the payload size, MTU_SIZE minus the
 * header size, and fragment i starts at offset i x payload. The 8-byte form
 * holds fragment sizes up to 255 and offsets and message sizes up to 65535,
 * the 16-byte form fragment sizes up to 65535: a larger MTU_SIZE or
 * MAX_MESSAGE_SIZE is capped to what the form holds (initialize logs it), so
 * that both ends still derive the same payload size.
 *
 * A received fragment is refused (13, the caller keeps it) unless its data
 * holds the header and the fragment, its message size is between 1 and
 * MAX_MESSAGE_SIZE, its offset is a multiple of the payload size inside the
 * message and its fragment size is exactly what that place holds: the
 * payload size, or the rest of the message for the last fragment. A
 * fragment whose message size differs from the one of the message being put
 * together under its id starts that message afresh.
 *
 * Initialize fails with ZU_Status_PORT_ERROR (2) for a HEADER_SIZE_SELECT
 * that selects no form and with ZU_Status_INVALID_PARAMETER (5) for an
 * MTU_SIZE not above the header size or a queue size or slot count of 0; it
 * needs the system clock handler for its two periodic timers. Enable fails
 * with ZU_Status_TOO_BIG (8) when the stack's pool has no buffer large enough
 * for a fragment or for a message of MAX_MESSAGE_SIZE bytes, and with
 * ZU_Status_PORT_ERROR (2) when a thread cannot be started. Disable stops
 * both threads (each joined within 1000 ms; without limit in the older
 * edition) and releases every buffer the layer holds. */
#define ZU_FRAGMENT_HEADER_SIZE_SHORT 8u
#define ZU_FRAGMENT_HEADER_SIZE_LONG 16u
#define ZU_FRAGMENT_VERSION 1u
#define ZU_FRAGMENT_FLAG_SHORT_FORM 0x80u
#define ZU_FRAGMENT_FLAG_LONG_FORM 0x40u
#define ZU_FRAGMENT_FLAG_FIRST 0x20u
#define ZU_FRAGMENT_FLAG_LAST 0x10u

/* The header's fields as numbers; on the wire they are the big-endian bytes
 * listed above, so never copy this record to or from a frame directly. */
typedef struct fragment_header {
  uint8_t version;
  uint8_t flags;
  uint8_t message_id;
  uint8_t reserved;
  uint32_t fragment_size;
  uint32_t offset;
  uint32_t message_size;
} fragment_header;

/* "FRAGMENT_PROTOCOL_CONFIG". A switch is on when non-zero. */
typedef struct fragmentation_configuration_structure {
  uint32_t display_debug_send;              /* DISPLAY_DEBUG_SEND: messages accepted or
                                               refused by transmit */
  uint32_t display_debug_send_buffer;       /* DISPLAY_DEBUG_SEND_BUFFER: dump messages
                                               accepted by transmit */
  uint32_t display_debug_recv;              /* DISPLAY_DEBUG_RECV: reassembled messages
                                               handed up */
  uint32_t display_debug_recv_buffer;       /* DISPLAY_DEBUG_RECV_BUFFER: dump them */
  uint32_t display_debug_frag_send;         /* DISPLAY_DEBUG_FRAG_SEND: fragments made
                                               and sent */
  uint32_t display_debug_frag_send_buffer;  /* DISPLAY_DEBUG_FRAG_SEND_BUFFER: dump
                                               fragments sent, with a timestamp */
  uint32_t display_debug_frag_recv;         /* DISPLAY_DEBUG_FRAG_RECV: fragments received
                                               and placed, refusals, buffer shortages */
  uint32_t display_debug_frag_recv_buffer;  /* DISPLAY_DEBUG_FRAG_RECV_BUFFER: dump them */
  uint32_t display_debug_frag_recv_summary; /* DISPLAY_DEBUG_FRAG_RECV_SUMMARY: which
                                               fragments of a message arrived */
  uint32_t debug_send_frag_count;   /* DEBUG_SEND_FRAG_COUNT: send-side fragment logs only
                                       for messages of more fragments than this */
  uint32_t debug_recv_frag_count;   /* DEBUG_RECV_FRAG_COUNT: the same on the receive side */
  uint32_t max_message_size;        /* MAX_MESSAGE_SIZE: largest message, bytes */
  uint32_t mtu_size;                /* MTU_SIZE: largest fragment, header included */
  uint32_t header_size_select;      /* HEADER_SIZE_SELECT: bit 0 the 8-byte form, else
                                       bit 1 the 16-byte form */
  uint32_t send_message_queue_size; /* SEND_MESSAGE_QUEUE_SIZE: messages waiting to be cut */
  uint32_t send_fragment_queue_size; /* SEND_FRAGMENT_QUEUE_SIZE: fragments waiting to be
                                        sent */
  uint32_t recv_message_queue_size;  /* RECV_MESSAGE_QUEUE_SIZE: reassembly slots */
  uint32_t recv_fragment_queue_size; /* RECV_FRAGMENT_QUEUE_SIZE: fragments waiting to be
                                        placed */
  uint32_t recv_timeout;             /* RECV_TIMEOUT: ms between periodic wake-ups of the
                                        receive thread */
  uint32_t send_timeout;             /* SEND_TIMEOUT: ms between periodic wake-ups of the
                                        send thread */
  thread_spec recv_thread;           /* a null name means "FragRecvThread" */
  thread_spec send_thread;           /* a null name means "FragSendThread" */
} fragmentation_configuration_structure;

QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_fragmentation_layer(void);

/* ---- Queue module -------------------------------------------------------
 *
 * A hand-over point for stacks an application builds itself: a buffer sent
 * down (transmit) or up (receive) into the layer is linked into that
 * direction's list through its own list node and the call returns 0 at
 * once; a worker thread per direction takes the buffers out in order and
 * passes them on. A direction whose enabled byte is 0 has no worker and
 * passes every buffer straight on in its own direction (the result is the
 * next layer's). A buffer the next layer answers with
 * ZU_Protocol_Operation_Pending (62) is kept and offered again; one it
 * refuses otherwise is released (lost).
 *
 * Initialize starts the workers. Disable stops them (buffers still queued
 * stay queued); after it the layer refuses new buffers with
 * ZU_Status_DISABLED (56), and an enable starts the workers again, which
 * then pass the queued buffers on. Delete stops and joins the workers and
 * releases every buffer still queued. The layer writes no log lines. */
typedef struct zu_router_protocol_queue_configuration_structure {
  uint8_t down_enabled;     /* non-zero: buffers sent down are queued */
  uint8_t up_enabled;       /* non-zero: buffers sent up are queued */
  thread_spec down_worker;  /* a null name means "QueueDownWorker" */
  thread_spec up_worker;    /* a null name means "QueueUpWorker" */
} zu_router_protocol_queue_configuration_structure;

QOR_API const zu_router_protocol_operations_structure *zu_get_zu_router_protocol_queue(void);

/* The high-water marks of a queue layer, in buffers: the most buffers each
 * direction's list has held. 33 for a handle that is not a live queue layer;
 * 3 for a null mark pointer; else 0. */
QOR_API ZU_Status ZU_Router_Protocol_Queue_Statistics(ZU_Router_Protocol_Type protocol,
                                                      uint32_t *down_high_water,
                                                      uint32_t *up_high_water);

QOR_EXTERN_C_END

#endif
