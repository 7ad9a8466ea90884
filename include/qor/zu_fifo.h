/* ZU_FIFO: a queue of fixed-size items in a byte ring, for applications
 * (nothing in the library calls it). No call locks: the caller serialises
 * every call on one FIFO.
 *
 * The ring holds item size × item count + 4 bytes and never fills up
 * completely: a FIFO holds at most floor((ring size - 1) / item size) items,
 * which is the item count for items of 4 bytes or more and a few items more
 * for smaller ones. With the overwrite flag, an add that does not fit drops
 * the oldest whole items first; an add of a whole ring or more keeps only
 * its newest items that fit.
 *
 * The record is read-only for the caller; the ring bytes live in a block of
 * their own at `ring`. A deleted FIFO's handle gets 33 (ZU_Status_INVALID_HANDLE). */
#ifndef QOR_ZU_FIFO_H
#define QOR_ZU_FIFO_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_FIFO {
  uint32_t magic; /* ZU_Object_MAGIC while the FIFO exists */
  uint32_t item_size;
  uint32_t ring_size;   /* item size × item count + 4 */
  uint32_t write_index; /* where the next byte goes */
  uint32_t read_index;  /* the oldest byte */
  uint32_t reserved;
  uint32_t bytes_held; /* a multiple of the item size */
  uint32_t overwrite;
  uint8_t *ring;
} ZU_FIFO;

typedef ZU_FIFO *ZU_FIFO_Type;

/* Status 5 (ZU_Status_INVALID_PARAMETER) for an item size or count of 0, or
 * a ring size that does not fit 32 bits; 1 (ZU_Status_NO_MEMORY); else 0. The
 * status is written only when a pointer is given. */
QOR_API ZU_FIFO_Type ZU_FIFO_Create(uint32_t item_size, uint32_t item_count, uint32_t overwrite,
                                    ZU_Status *status);
QOR_API ZU_Status ZU_FIFO_Delete(ZU_FIFO_Type fifo);
/* Empties the FIFO; the ring bytes are left as they are. */
QOR_API ZU_Status ZU_FIFO_Clear(ZU_FIFO_Type fifo);
/* 0; 33; 3 (ZU_Status_NULL_ARGUMENT) for null data; 5 for a count of 0; 1
 * when it does not fit and overwrite is off; 34 (ZU_Status_NOT_ALLOWED) for a
 * count that is not a multiple of the item size. Checked in this order. */
QOR_API ZU_Status ZU_FIFO_Add_Bytes(ZU_FIFO_Type fifo, const void *data, uint32_t count);
QOR_API ZU_Status ZU_FIFO_Add(ZU_FIFO_Type fifo, const void *item);
/* Copies out min(count, bytes held) bytes, oldest first, and reports that
 * number in *got (0 on every failure; got may be null). 0; 33; 3 for a null
 * buffer; 5 for a count of 0; 11 (ZU_Status_NOT_FOUND) when empty; 34 for a
 * count that is not a multiple of the item size. */
QOR_API ZU_Status ZU_FIFO_Get_Bytes(ZU_FIFO_Type fifo, void *buffer, uint32_t count,
                                    uint32_t *got);
QOR_API ZU_Status ZU_FIFO_Get(ZU_FIFO_Type fifo, void *buffer);
/* Items held; 0 for a bad handle. */
QOR_API uint32_t ZU_FIFO_Count(ZU_FIFO_Type fifo);

QOR_EXTERN_C_END

#endif
