/* Router buffers and the pools they come from.
 *
 * Every frame that moves through a protocol stack lives in a router buffer: a
 * record with the buffer's bookkeeping, the 8-byte router message header and
 * the message bytes. A pool is driven by a pool module, a table of seven
 * operations returned by a getter. Three modules exist:
 *   zu_get_router_buffer_linkedlist        fixed size classes in one block;
 *                                          an obtain from an exhausted class
 *                                          waits until a buffer comes back
 *   zu_get_router_buffer_linkedlistmalloc  size classes that grow by
 *                                          allocating when they run dry
 *   zu_get_router_buffer_malloc            one allocation per buffer
 *
 * Ownership: a buffer belongs to the pool recorded in it. Whoever holds it
 * passes it on (down or up a stack) or releases it with
 * ZU_Router_Buffer_Release. A buffer is released once. */
#ifndef QOR_ZU_ROUTER_BUFFER_H
#define QOR_ZU_ROUTER_BUFFER_H

#include "qor_base.h"
#include "zu_dlist.h"
#include "zu_mutex.h"
#include "zu_router_types.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* The 8-byte header in front of every router buffer's message area; peers
 * exchange it where a medium carries it (zu_router_protocol.h has its
 * message types, flags and helpers). */
typedef struct zu_router_message_header_structure {
  uint8_t type;           /* message type, ROUTER_PING .. ROUTER_LABELED_MESSAGE */
  uint8_t flags;          /* ZU_Router_Flag_BIG_ENDIAN, ZU_Router_Flag_FORWARDED */
  uint16_t header_length; /* from the start of this header to the message bytes; >= 8 */
  uint32_t size;          /* number of message bytes */
} zu_router_message_header_structure;

/* A media address naming every peer of a binding. */
#define ZU_ROUTER_MEDIA_ADDRESS_ALL 0xFFFFFFFFu
/* Bit 0 of the quality-of-service word: the message is reliable. */
#define ZU_ROUTER_QOS_RELIABLE 1u

/* One router buffer. The message area follows the record directly: it begins
 * just behind router_header (ZU_Router_Buffer_Get_Buffer), and a received
 * message's bytes begin router_header.header_length bytes after the start of
 * router_header. */
struct routerProtocolHeaderStructure {
  zu_dlist_node list_node;  /* a free list or a layer's queue; unlinked otherwise */
  uint32_t element_size;    /* bytes of the element that holds this buffer */
  uint32_t capacity;        /* the most data it may hold behind router_header */
  uint32_t data_size;       /* current size of the data behind router_header */
  ZU_Router_Buffer_Type pool;
  uint32_t media_address;   /* peer index of the binding, or ZU_ROUTER_MEDIA_ADDRESS_ALL */
  uint32_t quality_of_service;
  zu_router_message_header_structure router_header;
};

/* Bytes each element of the two linked-list modules carries beyond its
 * record and its buffer size. */
#define ZU_ROUTER_BUFFER_ELEMENT_SLACK 40u

/* One size class of a linked-list pool. */
typedef struct zu_router_buffer_pool_entry {
  uint32_t number_of_buffers;
  uint32_t buffer_size; /* bytes of data behind the router message header */
} zu_router_buffer_pool_entry;

/* Configuration of both linked-list modules: the size classes in the order in
 * which they are searched. The allocate-per-buffer module takes none. */
typedef struct zu_router_buffer_configuration_structure {
  uint32_t number_of_entries;
  const zu_router_buffer_pool_entry *entries;
} zu_router_buffer_configuration_structure;

/* A pool module. The framework calls obtain, release, destroy and statistics
 * with the pool mutex held. A module whose obtain waits releases the pool
 * mutex for the wait and takes it again before it takes the buffer. A failing
 * initialize leaves nothing allocated: destroy is not called for it. */
typedef struct zu_router_buffer_operations_structure {
  /* Bytes of private data the module needs for this configuration. */
  uint32_t (*size)(const void *configuration);
  /* Builds the private data; 0 or a failure status. */
  ZU_Status (*initialize)(ZU_Router_Buffer_Type pool, const void *configuration);
  /* Frees what initialize made. */
  ZU_Status (*destroy)(ZU_Router_Buffer_Type pool);
  /* A buffer with room for size bytes behind the router message header, or
   * null. Every field of the record is set afresh: list node unlinked,
   * data_size = size, media address, quality of service and the router
   * message header cleared except its header length, which is 8. */
  routerProtocolHeaderStructure *(*obtain)(ZU_Router_Buffer_Type pool, uint32_t size);
  /* Non-zero when the buffer was taken back. */
  uint32_t (*release)(ZU_Router_Buffer_Type pool, routerProtocolHeaderStructure *buffer);
  /* Optional; null in all three modules. */
  uintptr_t (*statistics)(ZU_Router_Buffer_Type pool);
  void *reserved;
} zu_router_buffer_operations_structure;

/* The pool object. The module's private data follows the record at
 * zu_router_buffer_private_data(pool). */
struct ZU_Router_Buffer_Record {
  uint32_t magic;          /* ZU_Object_MAGIC while the pool lives */
  uint32_t outstanding;    /* buffers handed out and not yet released */
  int32_t free_buffers;    /* buffers on the module's free lists; -1: unlimited */
  const zu_router_buffer_operations_structure *operations;
  ZU_Mutex_Type mutex;     /* the pool lock */
};

#define ZU_ROUTER_PRIVATE_DATA_ALIGNMENT 16u
#define ZU_ROUTER_BUFFER_PRIVATE_OFFSET                                              \
  ((sizeof(struct ZU_Router_Buffer_Record) + ZU_ROUTER_PRIVATE_DATA_ALIGNMENT - 1u) & \
   ~(size_t)(ZU_ROUTER_PRIVATE_DATA_ALIGNMENT - 1u))

static inline void *zu_router_buffer_private_data(ZU_Router_Buffer_Type pool) {
  return (void *)((char *)pool + ZU_ROUTER_BUFFER_PRIVATE_OFFSET);
}

/* Creates a pool from a module table and its configuration. Null with *status
 * 3 (no module), 1 (memory), the mutex's status or the module's initialize
 * status; nothing is left allocated then. */
QOR_API ZU_Router_Buffer_Type ZU_Router_Buffer_Create(
    const zu_router_buffer_operations_structure *module, const void *configuration,
    ZU_Status *status);
/* 33 for a bad handle. Buffers still out must have been released before; a
 * fixed pool's buffers go with it. */
QOR_API ZU_Status ZU_Router_Buffer_Delete(ZU_Router_Buffer_Type pool);
/* Null for a bad pool, a size no size class holds, a failed wait or a failed
 * allocation. */
QOR_API routerProtocolHeaderStructure *ZU_Router_Buffer_Obtain(ZU_Router_Buffer_Type pool,
                                                                uint32_t size);
/* Gives the buffer back to its pool; nothing happens when the pool is gone or
 * the pool refuses it (a buffer already on a free list). */
QOR_API void ZU_Router_Buffer_Release(routerProtocolHeaderStructure *buffer);
/* The module's statistics result; 0 without one or for a bad handle. */
QOR_API uintptr_t ZU_Router_Buffer_Get_Statistics(ZU_Router_Buffer_Type pool);
/* Buffers handed out; 0 for a bad handle. */
QOR_API uint32_t ZU_Router_Buffer_Get_Allocations(ZU_Router_Buffer_Type pool);
/* Buffers on the free lists (-1 unlimited); 0 for a bad handle. */
QOR_API int32_t ZU_Router_Buffer_Get_Free_Buffers(ZU_Router_Buffer_Type pool);
/* The address just behind the 8-byte router message header; null when the
 * buffer's pool is not live. */
QOR_API uint8_t *ZU_Router_Buffer_Get_Buffer(routerProtocolHeaderStructure *buffer);
/* The data size; 0 when the buffer's pool is not live. */
QOR_API uint32_t ZU_Router_Buffer_Get_Buffer_Size(routerProtocolHeaderStructure *buffer);
/* Sets the data size and returns the previous one. 0 and no change when the
 * buffer's pool is not live or the size exceeds the buffer's capacity. */
QOR_API uint32_t ZU_Router_Buffer_Set_Buffer_Size(routerProtocolHeaderStructure *buffer,
                                                  uint32_t size);

QOR_API const zu_router_buffer_operations_structure *zu_get_router_buffer_linkedlist(void);
QOR_API const zu_router_buffer_operations_structure *zu_get_router_buffer_linkedlistmalloc(void);
QOR_API const zu_router_buffer_operations_structure *zu_get_router_buffer_malloc(void);

QOR_EXTERN_C_END

#endif
