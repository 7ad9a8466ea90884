/* Protocol modules: the layers that sit between a router's own layer and a
 * media binding. Each module's getter returns its operations table for
 * ZU_Router_Protocol_Create / ZU_Router_Protocol_Create_Named; the module's
 * configuration record is passed to the create call and copied by the layer. */
#ifndef QOR_ZU_PROTOCOLS_H
#define QOR_ZU_PROTOCOLS_H

#include "qor_base.h"
#include "zu_router_protocol.h"

QOR_EXTERN_C_BEGIN

/* ---- Decoupling layer -------------------------------------------------------
 *
 * Carries a router buffer's media address, quality-of-service word and router
 * message header across a medium that moves only a buffer's data. Going down
 * it sends a frame of a 16-byte decoupling header followed by the message
 * bytes; going up it rebuilds a buffer with the sender's fields.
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
 * needed size: ZU_Status_NO_MEMORY, nothing sent. */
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

QOR_EXTERN_C_END

#endif
