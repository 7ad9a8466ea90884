/* Protocol stacks and the router message header.
 *
 * A protocol stack is a vertical chain of layers between the router and a
 * medium. Each layer is made from a protocol module's operations table; the
 * framework links layers, gives them the stack's buffer pool and router,
 * enables stacks bottom up and disables them top down, and passes router
 * buffers one layer down (transmit) or one layer up (receive).
 *
 * Buffer contract of transmit and receive: a return of 0 means the layer took
 * the buffer over (it passes it on or releases it); any other return leaves
 * the buffer with the caller, who releases it. A layer that cannot take a
 * buffer now returns ZU_Protocol_Operation_Pending (62); a layer that never
 * takes traffic in that direction returns ZU_Status_WRONG_DIRECTION (55). */
#ifndef QOR_ZU_ROUTER_PROTOCOL_H
#define QOR_ZU_ROUTER_PROTOCOL_H

#include "qor_base.h"
#include "zu_mutex.h"
#include "zu_router_buffer.h"
#include "zu_router_types.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* Message types of the router message header. */
enum zu_router_message_type_values {
  ROUTER_PING = 0,
  ROUTER_PING_RESPONSE = 1,
  ROUTER_REGISTRATION_QUERY = 2,
  ROUTER_REGISTRATION_RESPONSE = 3,
  ROUTER_REGISTRATION_MESSAGE = 4,
  ROUTER_DISCONNECT_MESSAGE = 5,
  ROUTER_BINDING_MESSAGE = 6,
  ROUTER_UNSUPPORTED = 7,
  ROUTER_LABELED_MESSAGE = 8
};
#define ZU_ROUTER_MESSAGE_TYPE_COUNT 9u
#define ZU_ROUTER_MESSAGE_HEADER_SIZE 8u

/* Header length and size were written by a big-endian host. */
#define ZU_Router_Flag_BIG_ENDIAN 1u
/* The router relayed this traffic from another stack. */
#define ZU_Router_Flag_FORWARDED 2u

/* The names printed for the message types 0..8, in order. */
QOR_API extern const char *const ZU_Router_Message_Type_Names[ZU_ROUTER_MESSAGE_TYPE_COUNT];
/* The name of a message type; "UNKNOWN" for a value above 8, so that a type
 * byte from a peer can be printed as it is. */
QOR_API const char *ZU_Router_Message_Type_Name(uint32_t type);

/* A protocol module or media binding. enable, disable and destroy may be
 * null. initialize runs on the cleared private data; when it fails, destroy
 * is called (it must accept whatever a failed initialize left) and the layer
 * is not created. */
typedef struct zu_router_protocol_operations_structure {
  /* Bytes of private data for this configuration. */
  uint32_t (*size)(const void *configuration);
  /* Builds the private data (copies the configuration record, creates locks,
   * flags, timers and threads); its result is the create status. */
  ZU_Status (*initialize)(ZU_Router_Protocol_Type layer, const void *configuration);
  /* Opens the medium, starts threads. */
  ZU_Status (*enable)(ZU_Router_Protocol_Type layer);
  /* Stops threads, closes the medium. */
  ZU_Status (*disable)(ZU_Router_Protocol_Type layer);
  /* Frees what initialize made. */
  ZU_Status (*destroy)(ZU_Router_Protocol_Type layer);
  /* A buffer handed down into this layer by the layer above. */
  ZU_Status (*transmit)(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer);
  /* A buffer handed up into this layer by the layer below. */
  ZU_Status (*receive)(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer);
#if !QOR_OLDER_EDITION
  void *reserved_7; /* never called */
  void *reserved_8; /* never called */
#endif
} zu_router_protocol_operations_structure;

/* One layer. The module's private data follows the record at
 * zu_router_protocol_private_data(layer). */
struct ZU_Router_Protocol_Record {
  uint32_t magic; /* ZU_Object_MAGIC while the layer lives */
  const zu_router_protocol_operations_structure *operations;
  uint32_t enabled; /* 1 enabled, 0 disabled; changed under mutex, read atomically */
  ZU_Mutex_Type mutex;
  ZU_Router_Protocol_Type upper;     /* null at the top */
  ZU_Router_Protocol_Type lower;     /* null at the bottom */
  ZU_Router_Buffer_Type buffer_pool; /* the stack's pool */
  ZU_Router_Type router;             /* set when the stack is registered */
};

#define ZU_ROUTER_PROTOCOL_PRIVATE_OFFSET                                              \
  ((sizeof(struct ZU_Router_Protocol_Record) + ZU_ROUTER_PRIVATE_DATA_ALIGNMENT - 1u) & \
   ~(size_t)(ZU_ROUTER_PRIVATE_DATA_ALIGNMENT - 1u))

static inline void *zu_router_protocol_private_data(ZU_Router_Protocol_Type layer) {
  return (void *)((char *)layer + ZU_ROUTER_PROTOCOL_PRIVATE_OFFSET);
}

/* Creates a disabled, unlinked layer under a name no other layer has. Null
 * with *status 3 (no module), 1 (the name is in use, or the registry refuses),
 * the mutex's status, or the module's initialize status. */
QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Create_Named(
    const char *name, const zu_router_protocol_operations_structure *module,
    const void *configuration, ZU_Status *status);
/* The same for an anonymous layer. */
QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Create(
    const zu_router_protocol_operations_structure *module, const void *configuration,
    ZU_Status *status);

/* Links a layer to its neighbours (either may be null) and the stack's pool
 * (required). 33 unless the layer, a non-null neighbour and the pool are
 * live; 5 when a link would make the stack a loop. */
QOR_API ZU_Status ZU_Router_Protocol_Bind(ZU_Router_Protocol_Type layer,
                                          ZU_Router_Protocol_Type upper,
                                          ZU_Router_Protocol_Type lower,
                                          ZU_Router_Buffer_Type pool);
/* Clears the links and the pool of this layer and of every layer below it. */
QOR_API ZU_Status ZU_Router_Protocol_Unbind(ZU_Router_Protocol_Type layer);
/* Sets the router on the top layer and every layer below it; 3 for a null top. */
QOR_API ZU_Status ZU_Router_Protocol_Stack_Register_Router(ZU_Router_Type router,
                                                           ZU_Router_Protocol_Type top);

/* Enables the whole stack bottom up; a failing enable operation ends the walk
 * and is returned (the layers below it stay enabled). */
QOR_API ZU_Status ZU_Router_Protocol_Enable_Stack(ZU_Router_Protocol_Type layer);
/* Disables this layer and every layer below it, top down; a failing disable
 * operation ends the walk and is returned. */
QOR_API ZU_Status ZU_Router_Protocol_Disable_Stack(ZU_Router_Protocol_Type layer);
/* Deletes this layer and every layer below it, each once, and clears the
 * links that pointed at them; the last non-zero result, else 0. */
QOR_API ZU_Status ZU_Router_Protocol_Delete_Stack(ZU_Router_Protocol_Type layer);
/* Deletes one layer (its destroy operation, its mutex, its registry entry);
 * every other layer's link to it is cleared. */
QOR_API ZU_Status ZU_Router_Protocol_Delete(ZU_Router_Protocol_Type layer);

/* Set or clear the enabled flag without calling a module operation; the
 * status of taking the layer's mutex. */
QOR_API ZU_Status ZU_Router_Protocol_Enable_Protocol(ZU_Router_Protocol_Type layer);
QOR_API ZU_Status ZU_Router_Protocol_Disable_Protocol(ZU_Router_Protocol_Type layer);
/* Non-zero when enabled / disabled; 0 for a dead layer or a lock failure. */
QOR_API uint32_t ZU_Router_Protocol_Enabled(ZU_Router_Protocol_Type layer);
QOR_API uint32_t ZU_Router_Protocol_Disabled(ZU_Router_Protocol_Type layer);

/* Hands a buffer to this layer's transmit / receive operation: 33 for a dead
 * layer, 56 while it is disabled, 55 when it has no such operation. */
QOR_API ZU_Status ZU_Router_Protocol_Transmit(ZU_Router_Protocol_Type layer,
                                              routerProtocolHeaderStructure *buffer);
QOR_API ZU_Status ZU_Router_Protocol_Receive(ZU_Router_Protocol_Type layer,
                                             routerProtocolHeaderStructure *buffer);
/* Called by a layer to pass a buffer to the layer below (transmit) / above
 * (receive): 11 when there is no live layer there, 56 while the calling layer
 * itself is disabled. */
QOR_API ZU_Status ZU_Router_Protocol_Send_Down_Stack(ZU_Router_Protocol_Type layer,
                                                     routerProtocolHeaderStructure *buffer);
QOR_API ZU_Status ZU_Router_Protocol_Send_Up_Stack(ZU_Router_Protocol_Type layer,
                                                   routerProtocolHeaderStructure *buffer);

QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Get_Top_Of_Stack(ZU_Router_Protocol_Type layer);
QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Get_Bottom_Of_Stack(
    ZU_Router_Protocol_Type layer);
QOR_API ZU_Router_Type ZU_Router_Protocol_Get_Router(ZU_Router_Protocol_Type layer);

/* Writes a router message header: flag bit 0 is always cleared, and a header
 * length below 8 (0 in particular) keeps the current one. */
QOR_API void ZU_Router_Set_Message_Header(zu_router_message_header_structure *header,
                                          uint8_t type, uint8_t flags, uint16_t header_length,
                                          uint32_t size);
/* Records the host's byte order in flag bit 0; a sender calls it before the
 * header leaves the host. */
QOR_API void ZU_Router_Set_Endian(zu_router_message_header_structure *header);
/* Brings header length and size of a header from a peer into host order and
 * leaves flag bit 0 telling the host's byte order. */
QOR_API void ZU_Router_Check_Endian(zu_router_message_header_structure *header);

QOR_EXTERN_C_END

#endif
