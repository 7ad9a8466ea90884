/* Message store: a queue of copied messages of bounded size, each with an
 * optional fixed-size attribute record, kept in arrival order or in an order
 * a compare function decides over the attribute records. Messages live in
 * fixed blocks of the store's own pool, which grows by a set number of blocks
 * when it runs dry; writing, reading and deleting allocate nothing else.
 *
 * A message's attributes lie at its address + the maximum message size
 * rounded up to a multiple of 4.
 *
 * A store created with the locked flag may be used from several threads:
 * every call takes the store's recursive mutex, and ZU_Message_Store_Lock
 * lets one thread hold it across several calls while other threads' calls
 * wait. A store made without it must be serialised by the caller. Deleting a
 * locked store waits for a thread that holds it; calls still waiting for it
 * then return 33. */
#ifndef QOR_ZU_MESSAGE_STORE_H
#define QOR_ZU_MESSAGE_STORE_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Message_Store_Record *ZU_Message_Store_Type;

/* (new message's attributes, stored message's attributes) → signed; a new
 * message goes in front of the first stored one for which it is above 0. */
typedef int32_t (*ZU_Message_Store_Compare)(const void *new_attributes,
                                            const void *stored_attributes);
/* Called on the writer's thread for every message written, under the store's
 * lock: it must not wait for another thread that uses the same store. */
typedef void (*ZU_Message_Store_Notify)(ZU_Message_Store_Type store, void *argument,
                                        void *message, void *attributes);

/* Status 5 for a maximum message size of 0, an initial count of 0, or sizes
 * the host cannot hold; 1 no memory; 2 when the mutex cannot be made. */
QOR_API ZU_Message_Store_Type ZU_Message_Store_Create(
    uint32_t maximum_message_size, uint32_t initial_count, uint32_t grow_count,
    uint32_t attribute_size, uint32_t locked, ZU_Message_Store_Compare compare,
    ZU_Message_Store_Notify notify, void *notify_argument, ZU_Status *status);
/* 0; 8 (ZU_Status_TOO_BIG) above the maximum size; 5 when the store has
 * attributes and none are given; 3 for a null message of a size above 0; 1
 * when no block is free and the pool cannot grow. */
QOR_API ZU_Status ZU_Message_Store_Write_Message(ZU_Message_Store_Type store, const void *message,
                                                 uint32_t size, const void *attributes);
/* 0 with a block reserved for the caller to fill in place; 1 when none is
 * available; 3 for a null message pointer (the other two may be null). A
 * reserved block is queued by ZU_Message_Store_Write_Storage or given back by
 * ZU_Message_Store_Delete_Message. */
QOR_API ZU_Status ZU_Message_Store_Get_Storage(ZU_Message_Store_Type store, void **message,
                                               uint32_t *maximum_size, void **attributes);
/* 0; 5 when the address is not a block reserved from this store; 8. */
QOR_API ZU_Status ZU_Message_Store_Write_Storage(ZU_Message_Store_Type store, void *message,
                                                 uint32_t size);
/* Copies the first message out (the data when a buffer is given, the
 * attributes when the store has them and a pointer is given) and removes it:
 * 0; 6 (ZU_Status_EMPTY); 8 when the buffer is smaller than the message,
 * which stays. */
QOR_API ZU_Status ZU_Message_Store_Read_Message(ZU_Message_Store_Type store, void *buffer,
                                                uint32_t buffer_size, uint32_t *size,
                                                void *attributes);
/* Pointers to the first message, which stays stored until it is read or
 * deleted; 6 when empty (the outputs given are set to 0). */
QOR_API ZU_Status ZU_Message_Store_Access_Message(ZU_Message_Store_Type store, void **message,
                                                  uint32_t *size, void **attributes);
/* Removes a queued message, or gives back a reserved block: 0; 0 without
 * effect for a block of this store that is no longer queued; 5 for an
 * address that is not a message of this store. */
QOR_API ZU_Status ZU_Message_Store_Delete_Message(ZU_Message_Store_Type store, void *message);
QOR_API ZU_Status ZU_Message_Store_Delete_Next_Message(ZU_Message_Store_Type store);
QOR_API uint32_t ZU_Message_Store_Count(ZU_Message_Store_Type store, ZU_Status *status);
/* Holds the store for the calling thread until the matching unlock (a
 * thread may hold it several times over); 2 for an unlock by a thread that
 * does not hold it. */
QOR_API ZU_Status ZU_Message_Store_Lock(ZU_Message_Store_Type store);
QOR_API ZU_Status ZU_Message_Store_Unlock(ZU_Message_Store_Type store);
QOR_API ZU_Status ZU_Message_Store_Delete(ZU_Message_Store_Type store);

/* 1 when the u32 at a is below the u32 at b, else 0: as a store's compare
 * function it keeps ascending order of the first attribute word, equal words
 * in arrival order. */
QOR_API int32_t message_store_compare_less(const void *a, const void *b);

QOR_EXTERN_C_END

#endif
