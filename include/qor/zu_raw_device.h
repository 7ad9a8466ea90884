/* Raw-device message media binding (older edition only).
 *
 * The binding connects a router to a byte-oriented device reached through
 * the device port interface (dev_port_if.h). The device has no wire format of
 * its own: the application describes its frames with a message definition
 * set. Going down, a labeled message becomes a device frame (start bytes,
 * fields, CRC, end bytes) built from the entry that carries its label; going
 * up, the receive thread reads the device, finds frames in the bytes read and
 * turns each into a labeled message with the label and domain of the entry
 * that matches it. The stack is the router layer "XRD_MB", the adaptation
 * layer (its "ENABLE_XRD" switch keeps the label this binding writes) and
 * this binding; raw_media_binding_configure builds it from the records the
 * readers below fill.
 *
 * Positions in a frame count from its first start byte: field start and end
 * bytes, the length-field and CRC-field offsets, the message-identifier
 * start byte and the frame size. A text frame's tokens lie between its start
 * bytes and its end bytes, separated by the delimiter.
 *
 * The definitions stay the application's and must outlive the binding; the
 * binding copies only the set descriptor, and writes each definition's CRC
 * width class (from its polynomial) once, when it is initialized. Hold the
 * named mutexes "xrdConfigRxMutex" and "xrdConfigTxMutex" while changing the
 * definitions of a running binding. */
#ifndef QOR_ZU_RAW_DEVICE_H
#define QOR_ZU_RAW_DEVICE_H

#include "qor_base.h"

#if QOR_OLDER_EDITION

#include "zu_config.h"
#include "zu_router_protocol.h"
#include "zu_router_types.h"
#include "zu_thread.h"
#include "zu_transport_stacks.h"

QOR_EXTERN_C_BEGIN

/* Field types. */
enum {
  XRD_FIELD_U8 = 0,
  XRD_FIELD_U16 = 1,
  XRD_FIELD_U32 = 2,
  XRD_FIELD_U32_LONG = 3,
  XRD_FIELD_U64 = 4,
  XRD_FIELD_FLOAT32 = 5,
  XRD_FIELD_FLOAT64 = 6,
  XRD_FIELD_BYTES = 7,
  XRD_FIELD_BYTES_2 = 8
};

/* Field flags. */
#define XRD_FIELD_GROUP_B 0x8u            /* transmit: the field is in group B */
#define XRD_FIELD_COUNT_B_TARGET 0x10u    /* transmit: receives count B */
#define XRD_FIELD_CRC_B_TARGET 0x20u      /* transmit: receives the CRC of group B */
#define XRD_FIELD_COUNT_A_TARGET 0x80u    /* transmit: receives count A */
#define XRD_FIELD_COUNTS_TOWARD_B 0x200u  /* transmit: counts toward count B */
#define XRD_FIELD_CRC_A_TARGET 0x800u     /* transmit: receives the CRC of group A */
#define XRD_FIELD_NOT_IN_FRAME 0x1000u    /* no frame bytes, no token */
#define XRD_FIELD_FIXED_VALUE 0x2000u     /* receive: the value is the fixed value */
#define XRD_FIELD_CURRENT_TIME 0x4000u    /* with 0x2000, type 4: seconds since 1970 */

/* CRC modes. */
enum {
  XRD_CRC_BOTH_WAYS = 1,     /* filled on transmit, verified on receive */
  XRD_CRC_TRANSMIT_ONLY = 2, /* filled on transmit */
  XRD_CRC_RECEIVE_ONLY = 3,  /* verified on receive */
  XRD_CRC_PAYLOAD_ONLY = 4   /* only recomputed into the received payload */
};

/* The 8-byte fixed value of a field, read as the field type's width. */
typedef union xrd_field_value {
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  float f32;
  double f64;
  uint8_t bytes[8];
} xrd_field_value;

/* One field of a message. In the payload every field takes its size in
 * bytes, one after another in the order of the field numbers. */
typedef struct xrd_field_definition {
  uint32_t number;     /* its place, 0 to field count - 1 */
  uint32_t type;       /* XRD_FIELD_* */
  uint32_t size;       /* bytes in the payload */
  uint32_t start_byte; /* fixed layout: its frame bytes run from here ... */
  uint32_t end_byte;   /* ... up to but excluding this one */
  uint32_t flags;      /* XRD_FIELD_* flags */
  xrd_field_value fixed_value;
} xrd_field_definition;

/* A named value of a message entry; "MSG_ID", "MSG_ID_START_BYTE" and
 * "MSG_ID_SIZE" identify a fixed-layout frame of device kinds 13 and 15. */
typedef struct xrd_message_parameter {
  char name[32];
  uint32_t value;
} xrd_message_parameter;

/* One message kind. */
typedef struct xrd_message_entry {
  uint32_t label;
  uint32_t domain;
  uint32_t parameter_count;
  xrd_message_parameter *parameters;
  uint32_t field_count;
  xrd_field_definition *fields;
} xrd_message_entry;

/* Transmit searches every group of a definition, receive only the first. */
typedef struct xrd_message_group {
  void *reserved; /* not read */
  uint32_t entry_count;
  xrd_message_entry *entries;
} xrd_message_group;

/* One frame format. A switch is on when non-zero; of the start, end and
 * delimiter words only the low byte is used. */
typedef struct xrd_frame_definition {
  uint32_t frame_size;      /* length of a fixed-layout frame */
  uint32_t minimum_length;  /* bytes held before this definition is tried */
  uint32_t byte_swap;       /* frame values are in the other byte order */
  uint32_t fixed_layout;    /* fields by byte position; 0: text tokens */
  uint32_t delimiter;       /* token separator of a text frame */
  uint32_t device_kind;     /* the first definition's kind selects the device */
  uint32_t start_byte_count; /* 0, 1 or 2 */
  uint32_t start_byte_1;
  uint32_t start_byte_2;
  uint32_t length_field_size;   /* 0 (none), 1, 2 or 4 bytes */
  uint32_t length_field_offset;
  uint32_t length_multiplier;
  uint32_t fixed_length_byte_count; /* 0 (none), 1 or 2 */
  uint32_t fixed_length_value[2];
  uint32_t copy_fields;       /* transmit writes the message's fields */
  uint32_t end_byte_count;    /* 0, 1 or 2 */
  uint32_t end_byte_1;
  uint32_t end_byte_2;
  uint32_t crc_size;          /* 0 (none), 1, 2, 4 or 8 bytes */
  uint32_t crc_field_offset;  /* where transmit writes the CRC */
  uint32_t crc_mode;          /* XRD_CRC_* */
  uint64_t crc_initial_value;
  uint64_t crc_polynomial;    /* its magnitude selects 8, 16, 32 or 64 bits */
  uint32_t crc_width_class;   /* written by the binding: CRC_WIDTH_* */
  uint32_t message_group_count;
  xrd_message_group *message_groups;
} xrd_frame_definition;

/* The descriptor the application passes. */
typedef struct xrd_message_definition_set {
  uint32_t definition_count;
  uint32_t read_size; /* the most bytes one device read asks for */
  xrd_frame_definition *definitions;
} xrd_message_definition_set;

/* "XRD_MEDIA_PROTOCOL_CONFIG": the binding's configuration record. The
 * protocol name is kept, not used. Timeouts are milliseconds; 0xFFFFFFFF
 * waits without limit (a disable still ends the receive thread at once). */
typedef struct raw_media_binding_configuration_structure {
  const char *PROTOCOL_NAME;
  thread_spec RECV_THREAD;
  uint32_t RXTIMEOUT;
  uint32_t TXTIMEOUT;
  uint32_t DISPLAY_DEBUG_SEND;
  uint32_t DISPLAY_DEBUG_RECV;
  xrd_message_definition_set *MESSAGE_DEFINITIONS;
} raw_media_binding_configuration_structure;

/* The binding's operations table (zu_router_protocol.h).
 *
 * Initialize copies the set descriptor, selects the device kind of the first
 * definition, creates (or attaches to) the named mutexes and opens the
 * device with its timeouts: 3 for no record, set or definition array, 5 for
 * a set without definitions or with a read size of 0 or above 0x0CCCCCCC,
 * else the first failing step's status. Enable starts the receive thread
 * (and opens the device again after a disable): 2 when the thread cannot
 * be made. Disable stops the thread and closes the device; both end within
 * one receive pass.
 *
 * Receive: the thread reads up to the read size at a time, keeps bytes that
 * wait for the rest of their frame in a ring of ten reads, and hands each
 * frame's message up: 40 bytes of stream header (the entry's label and
 * domain) and the payload, the router header's size field the payload's
 * size. A frame longer than two reads, or whose CRC fails, is dropped; a
 * frame no entry matches logs "XRD - Raw to QOR failed"; with no router
 * buffer free the frame is dropped. A device whose reads fail is logged once
 * (receive switch on) and retried after a pause that grows up to 100 ms.
 *
 * Transmit: 0 with the buffer taken when the frame was written whole, and
 * also when no entry carries the message's label or the message does not
 * fill its frame (nothing is written); 2 when the device did not take the
 * whole frame, and the lock's status when the transmit mutex cannot be had
 * within the transmit timeout: the caller keeps the buffer then. */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_xrd(void);

/* ---- The raw-device stack --------------------------------------------------
 * Router layer "XRD_MB", adaptation layer, this binding, over one fixed pool
 * (compiled-in list {100, 8}, {50, 128}, {50, 1456}). The readers fill the
 * stack's records: 0, or -1 for a null database (nothing stored) or, for
 * the pools, no "POOL_ENTRY". With no reader called the binding record is
 * all zero; configure_raw_media_binding_params stores the definition set
 * (first) and reads "XRD_MEDIA_PROTOCOL_CONFIG": "DISPLAY_DEBUG_SEND",
 * "DISPLAY_DEBUG_RECV", "RXTIMEOUT" (100), "TXTIMEOUT" (100), "THREAD_NAME"
 * ("RawReceiverMB"), "THREAD_STACK_SIZE" (4096), "THREAD_PRIORITY" (39),
 * "THREAD_AFFINITY" (0), "PROTOCOL_NAME" ("XRD_MB", kept in the record; the
 * router layer is "XRD_MB" whatever it says). The adapter reader also reads
 * "ENABLE_XRD": on, the adaptation layer keeps the label and domain of the
 * entry each frame matched; off, it gives every message its "MESSAGE_ID"
 * and "DOMAIN".
 *
 * raw_media_binding_configure returns the router layer, or
 * ZU_STACK_BUILD_FAILED: no definition set stored, the stack built already,
 * or a layer that failed (nothing is left then, and the compiled-in pool
 * list is back). raw_media_binding_shutdown: 0; -1 when the stack is not
 * built or still enabled. */
QOR_API int32_t configure_raw_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_raw_router_protocol_params(const config_database *database);
QOR_API int32_t configure_raw_adapter_protocol_params(const config_database *database);
QOR_API int32_t configure_raw_media_binding_params(const config_database *database,
                                                   xrd_message_definition_set *definitions);
QOR_API ZU_Router_Protocol_Type raw_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t raw_media_binding_shutdown(void);

QOR_EXTERN_C_END

#endif /* QOR_OLDER_EDITION */

#endif
