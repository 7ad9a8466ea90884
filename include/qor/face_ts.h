/* FACE Transport Services interface over the library's labeled messaging,
 * and a bridge service between a FACE connection and a native endpoint.
 *
 * A FACE connection is an anonymous endpoint on the default router, set up
 * by name from the connection table the application hands over with
 * FACE_QOR_Initialize. Sending sends a labeled message under the
 * connection's label and domain (never to the connection itself); receiving
 * takes one from the connection's queue; a callback can be installed
 * instead. Every connection call reports a FACE return code through its last
 * argument (a null return-code pointer is skipped).
 *
 * A connection may be used by one sending thread and one receiving thread
 * at once (each direction has a message of its own); callback registration
 * and destruction must not race the other calls of the same connection. */
#ifndef QOR_FACE_TS_H
#define QOR_FACE_TS_H

#include "qor_base.h"
#include "avl_tree.h"
#include "zu_router_types.h"
#include "zu_status.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Return codes, numbered as in the FACE standard's return code type. */
typedef enum FACE_RETURN_CODE_TYPE {
  FACE_NO_ERROR = 0,
  FACE_NO_ACTION = 1,
  FACE_NOT_AVAILABLE = 2,  /* name not configured, setup, receive or send failed */
  FACE_ADDR_IN_USE = 3,
  FACE_INVALID_PARAM = 4,  /* a pattern other than 0, a bad argument */
  FACE_INVALID_CONFIG = 5, /* no connection table, or a bad table entry */
  FACE_PERMISSION_DENIED = 6,
  FACE_INVALID_MODE = 7,
  FACE_TIMED_OUT = 8,
  FACE_MESSAGE_STALE = 9,
  FACE_CONNECTION_IN_PROGRESS = 10,
  FACE_CONNECTION_CLOSED = 11,    /* a null or destroyed connection id */
  FACE_DATA_BUFFER_TOO_SMALL = 12 /* a receive buffer below the maximum message size */
} FACE_RETURN_CODE_TYPE;

/* Connection names: at most this many bytes are compared; a shorter name
 * ends with a NUL. */
#define FACE_CONNECTION_NAME_LENGTH 64u

typedef uint32_t FACE_CONNECTION_DIRECTION_TYPE;
#define FACE_SOURCE 0u         /* the application sends */
#define FACE_DESTINATION 1u    /* the application receives */
#define FACE_BI_DIRECTIONAL 2u

typedef uint32_t FACE_MESSAGING_PATTERN_TYPE;
#define FACE_PUB_SUB 0u /* the only pattern offered */

typedef uint32_t FACE_MESSAGE_SIZE_TYPE;
/* Signed nanoseconds; FACE_INFINITE_TIME_VALUE waits without limit. */
typedef int64_t FACE_TIMEOUT_TYPE;
#define FACE_INFINITE_TIME_VALUE ((FACE_TIMEOUT_TYPE)-1)
/* Received messages carry their domain in the high 32 bits and their label
 * in the low 32 bits. */
typedef uint64_t FACE_TRANSACTION_ID_TYPE;
typedef int64_t FACE_MESSAGE_TYPE_GUID;
typedef void *FACE_MESSAGE_ADDRESS_TYPE;
typedef const void *FACE_WAITSET_TYPE;

typedef struct faceConnection *FACE_CONNECTION_ID_TYPE;

/* One entry of the connection table. The application sets the first word of
 * every entry (the tree link) to 0; the first entry whose first word is not
 * 0 ends the table (an all-zero entry does not). The library copies every
 * entry it takes and writes nothing into the table, so the table may be
 * reused or freed after the call. */
typedef struct faceConnectionConfiguration {
  avl_tree_node tree_link;
  char name[FACE_CONNECTION_NAME_LENGTH];
  FACE_CONNECTION_DIRECTION_TYPE direction; /* 0, 1 or 2 */
  uint32_t label;
  uint32_t domain;               /* 0..65535 */
  uint32_t maximum_message_size; /* the largest message on the connection */
  uint32_t sizing_word;          /* first sizing word of the endpoint */
  uint32_t queue_depth;          /* 0 keeps the latest message only */
} faceConnectionConfiguration;

/* Called for each message taken by an installed callback, on the delivering
 * thread: label, the message data, the transaction id, the data size, a null
 * waitset and a return code that is not read. It must not wait for another
 * thread that uses the same connection. */
typedef void (*FACE_TS_CALLBACK_TYPE)(uint32_t label, void *data,
                                      FACE_TRANSACTION_ID_TYPE transaction_id,
                                      uint32_t data_size, FACE_WAITSET_TYPE waitset,
                                      FACE_RETURN_CODE_TYPE *return_code);

/* Starts a new connection table from the array (the previous table is
 * dropped; connections made from it stay). A name already taken is not
 * taken again. 0, or 5 for a null array. */
QOR_API FACE_RETURN_CODE_TYPE FACE_QOR_Initialize(const faceConnectionConfiguration *configuration,
                                                  uint32_t reserved,
                                                  FACE_RETURN_CODE_TYPE *return_code);
/* Adds one entry to the table; ignored for null or before FACE_QOR_Initialize. */
QOR_API void FACE_QOR_Add_Connection(const faceConnectionConfiguration *entry);

/* Outputs the id, the direction and the maximum message size (0 on failure).
 * 4 pattern other than 0 or a null argument, 5 before FACE_QOR_Initialize or
 * an entry with a direction above 2, 2 name not in the table or the
 * endpoint, its messages or its registration could not be made. */
QOR_API void FACE_TS_Create_Connection(const char *connection_name,
                                       FACE_MESSAGING_PATTERN_TYPE pattern,
                                       FACE_CONNECTION_ID_TYPE *connection_id,
                                       FACE_CONNECTION_DIRECTION_TYPE *connection_direction,
                                       FACE_MESSAGE_SIZE_TYPE *maximum_message_size,
                                       FACE_TIMEOUT_TYPE timeout,
                                       FACE_RETURN_CODE_TYPE *return_code);
/* Withdraws the label, deletes the endpoint and the messages and frees the
 * connection. 11 for a null or destroyed id. */
QOR_API void FACE_TS_Destroy_Connection(FACE_CONNECTION_ID_TYPE connection_id,
                                        FACE_RETURN_CODE_TYPE *return_code);
/* Sends message_size bytes from the buffer. 4 for a size above the
 * connection's maximum or a null buffer with a size, 2 when the send
 * failed, 11 for a bad id. Timeout, transaction id and type id are not used. */
QOR_API void FACE_TS_Send_Message(FACE_CONNECTION_ID_TYPE connection_id, FACE_TIMEOUT_TYPE timeout,
                                  FACE_TRANSACTION_ID_TYPE transaction_id,
                                  FACE_MESSAGE_ADDRESS_TYPE message,
                                  FACE_MESSAGE_TYPE_GUID message_type_id,
                                  FACE_MESSAGE_SIZE_TYPE message_size,
                                  FACE_RETURN_CODE_TYPE *return_code);
/* *message_size is the buffer's size on entry (at least the maximum message
 * size, else 12 and nothing is taken) and the received size on return (0 on
 * failure). A timeout below 1 ms does not wait. 8 timeout, 2 no message or
 * another failure, 4 a null buffer or size, 11 a bad id. The transaction id
 * (may be null) receives the message's domain and label. */
QOR_API void FACE_TS_Receive_Message(FACE_CONNECTION_ID_TYPE connection_id,
                                     FACE_TIMEOUT_TYPE timeout,
                                     FACE_TRANSACTION_ID_TYPE *transaction_id,
                                     FACE_MESSAGE_ADDRESS_TYPE message,
                                     FACE_MESSAGE_TYPE_GUID message_type_id,
                                     FACE_MESSAGE_SIZE_TYPE *message_size,
                                     FACE_RETURN_CODE_TYPE *return_code);
/* Hands every message the connection receives to the callback, the ones
 * already queued before this returns. 12 for a maximum size below the
 * connection's, 2 when the callback's message cannot be made, 11 for a bad
 * id. The waitset is not used. */
QOR_API void FACE_TS_Register_Callback(FACE_CONNECTION_ID_TYPE connection_id,
                                       FACE_WAITSET_TYPE waitset,
                                       FACE_TS_CALLBACK_TYPE callback,
                                       FACE_MESSAGE_SIZE_TYPE maximum_message_size,
                                       FACE_RETURN_CODE_TYPE *return_code);
/* Messages queue again for FACE_TS_Receive_Message. 11 for a bad id. */
QOR_API void FACE_TS_Unregister_Callback(FACE_CONNECTION_ID_TYPE connection_id,
                                         FACE_RETURN_CODE_TYPE *return_code);
/* 0 for a live connection id, 11 otherwise; no parameters are filled in. */
QOR_API FACE_RETURN_CODE_TYPE FACE_TS_Get_Connection_Parameters(
    const char *connection_name, FACE_CONNECTION_ID_TYPE connection_id, void *parameters,
    FACE_RETURN_CODE_TYPE *return_code);

/* ---- bridge service ----
 * Relays between the FACE connection of the given name and a native
 * endpoint on the router (null: the default router) under label and domain:
 * for a FACE direction 0 or 2 the native label's messages are sent on the
 * FACE connection (outbound thread); for 1 or 2 the connection's messages
 * are sent under the native label (inbound thread). Both threads are made
 * from the one thread_spec. With the same label and domain on both sides a
 * bidirectional bridge relays its own messages back in a loop. */
typedef struct faceBridgeService *faceBridgeServiceType;

/* 0 with *handle set; 3 for a null handle pointer or thread_spec, 1 no
 * memory, 13 the FACE connection could not be made, 5 when a side that a
 * relay reads keeps only its latest message (a queue depth of 0 for the
 * native side of a FACE direction 0 or 2, or in the connection's entry for a
 * FACE direction 1 or 2: such a queue never gives its message up), or the
 * status of the endpoint, message, registration or thread that failed
 * (nothing is left behind and *handle is null). */
QOR_API ZU_Status faceBridgeInitializeService(const char *connection_name, ZU_Router_Type router,
                                              uint32_t label, uint32_t domain,
                                              uint32_t queue_depth, const thread_spec *thread,
                                              faceBridgeServiceType *handle);
/* Stops the relays: wakes them, joins them (1000 ms each; the older edition
 * without limit), then frees everything. 11 for a null or shut-down handle.
 * When a relay has not ended, 14 and nothing is freed (the relays still use
 * it): the handle stays valid and the call may be repeated. Otherwise the
 * last failing step's status, else 0. */
QOR_API ZU_Status faceBridgeShutdownService(faceBridgeServiceType handle);

QOR_EXTERN_C_END

#endif
