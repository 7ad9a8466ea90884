/* Array containers: fixed-size items copied into contiguous memory, with
 * 16-bit counts and no lock (the caller serialises every call, including the
 * reads of a ZU_Collection, which move its read position).
 *
 * ZU_collection, ZU_Sequence, ZU_String and a ZU_Stack made by
 * ZU_Stack_Initialize live in memory the caller provides, sized from the
 * records below; that memory must be aligned for the record (as for any
 * object of its type), while the items behind the record may lie at any
 * address: they are always copied bytewise. ZU_Collection and the stacks of
 * ZU_Stack_Create live on the heap.
 *
 * A null record gives the result of a wrong magic word (a null out-pointer
 * gives 3, ZU_Status_NULL_ARGUMENT). */
#ifndef QOR_ZU_ARRAY_CONTAINERS_H
#define QOR_ZU_ARRAY_CONTAINERS_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* ---- ZU_collection: a fixed-capacity array in caller memory ----
 * The caller provides sizeof(ZU_collection) + user-data size + item size ×
 * maximum count bytes: the record, the user-data area (when asked for) and
 * the items, in that order. Wrong magic: 11 (ZU_Status_NOT_FOUND) or 0. */
#define ZU_COLLECTION_MAGIC 22950u

typedef struct ZU_collection {
  uint16_t magic;
  uint16_t item_size;
  uint16_t count;
  uint16_t maximum_count;
  void *user_data; /* null when no user-data area was asked for */
  void *items;
} ZU_collection;

/* No argument is validated (a null memory gives null). */
QOR_API ZU_collection *ZU_collection_Initialize(void *memory, uint16_t item_size,
                                                uint16_t maximum_count,
                                                uint16_t user_data_size);
/* 0; 1 (ZU_Status_NO_MEMORY) when full; 3 for a null item; 11. */
QOR_API ZU_Status ZU_collection_Add(ZU_collection *collection, const void *item);
/* Address of any slot below the maximum count, also beyond the count. */
QOR_API void *ZU_collection_Get(ZU_collection *collection, uint16_t index);
QOR_API ZU_Status ZU_collection_Clear(ZU_collection *collection);
QOR_API uint16_t ZU_collection_Count(ZU_collection *collection);
QOR_API uint16_t ZU_collection_Maximum_Count(ZU_collection *collection);
QOR_API uint16_t ZU_collection_Item_Size(ZU_collection *collection);
QOR_API void *ZU_collection_Get_User_Data(ZU_collection *collection);

/* ---- ZU_Collection: a heap collection that grows by blocks ----
 * Stored items never move: their addresses hold until a clear or delete.
 * At most 65535 items. Wrong magic: 33 (ZU_Status_INVALID_HANDLE). */
typedef struct ZU_Collection_Record *ZU_Collection_Type;

/* Status 0, or 1 with a null handle when there is no memory. A grow count of
 * 0 makes a collection that never grows. */
QOR_API ZU_Collection_Type ZU_Collection_Create(uint16_t item_size, uint16_t initial_count,
                                                uint16_t user_data_size, uint16_t grow_count,
                                                ZU_Status *status);
/* 0; 1 when full and unable to grow (grow count 0, no memory, or 65535
 * items); 3 for a null item. */
QOR_API ZU_Status ZU_Collection_Add(ZU_Collection_Type collection, const void *item);
/* 0 with the item's address; 11 when index >= count. Reading in ascending
 * order costs constant time per item. */
QOR_API ZU_Status ZU_Collection_Get(ZU_Collection_Type collection, uint16_t index, void **item);
/* The item after the last one read (11 once every item has been read). */
QOR_API ZU_Status ZU_Collection_Get_Next(ZU_Collection_Type collection, void **item);
/* Frees the grow blocks and empties the collection. */
QOR_API ZU_Status ZU_Collection_Clear(ZU_Collection_Type collection);
QOR_API ZU_Status ZU_Collection_Delete(ZU_Collection_Type collection);
/* The queries set *value to 0 before checking the handle. The maximum count
 * includes the grow blocks made so far. */
QOR_API ZU_Status ZU_Collection_Count(ZU_Collection_Type collection, uint16_t *count);
QOR_API ZU_Status ZU_Collection_Maximum_Count(ZU_Collection_Type collection, uint16_t *count);
QOR_API ZU_Status ZU_Collection_Item_Size(ZU_Collection_Type collection, uint16_t *size);
QOR_API ZU_Status ZU_Collection_Get_User_Data(ZU_Collection_Type collection, void **user_data);

/* ---- ZU_Sequence and ZU_String: bounded arrays in caller memory ----
 * The caller provides sizeof(ZU_Sequence) + maximum count × item size bytes;
 * the items follow the record. No magic word: a null record gives 0. */
typedef struct ZU_Sequence {
  uint16_t count;
  uint16_t item_size;
  uint16_t maximum_count;
  uint16_t reserved;
} ZU_Sequence;

/* A sequence of 1-byte items. Its characters start at the record's reserved
 * word (offset 6), so that maximum size characters and their NUL fit in
 * sizeof(ZU_String) + maximum size bytes. */
typedef ZU_Sequence ZU_String;

QOR_API void ZU_Sequence_Initialize(ZU_Sequence *sequence, uint16_t item_size,
                                    uint16_t maximum_count);
/* Count 0, the reserved word and the item area zeroed. */
QOR_API void ZU_Sequence_Clear(ZU_Sequence *sequence);
/* 1 when appended, 0 when full. */
QOR_API uint16_t ZU_Sequence_Add_Item(ZU_Sequence *sequence, const void *item);
/* Appends what fits of the n items and returns how many that was. */
QOR_API uint16_t ZU_Sequence_Add_Items(ZU_Sequence *sequence, const void *items, uint16_t n);
QOR_API void *ZU_Sequence_Get(ZU_Sequence *sequence, uint16_t index);
/* 0 when index >= maximum (nothing stored); 1 when an item was replaced;
 * else the item is stored at index, the count becomes index + 1 and the
 * result is the growth of the count (slots skipped keep their bytes). */
QOR_API uint16_t ZU_Sequence_Put(ZU_Sequence *sequence, const void *item, uint16_t index);
QOR_API uint16_t ZU_Sequence_Count(ZU_Sequence *sequence);
QOR_API uint16_t ZU_Sequence_Maximum_Count(ZU_Sequence *sequence);
QOR_API uint16_t ZU_Sequence_Item_Size(ZU_Sequence *sequence);

QOR_API void ZU_String_Initialize(ZU_String *string, uint16_t maximum_size);
/* Appends what fits of the text, then a NUL; nothing at all when none fits.
 * Returns the number of characters appended. */
QOR_API uint16_t ZU_String_Add_String(ZU_String *string, const char *text);
QOR_API char *ZU_String_Get(ZU_String *string);
QOR_API void ZU_String_Clear(ZU_String *string);
QOR_API uint16_t ZU_String_Size(ZU_String *string);
QOR_API uint16_t ZU_String_Maximum_Size(ZU_String *string);

/* ---- ZU_Stack: a double-ended ring of typed elements ----
 * Element types: 0 one byte, 1 two bytes, 2 four bytes, 3 eight bytes, 4 four
 * bytes, 5 and 6 the caller's element size. Each end alone is a last-in
 * first-out stack; pushing at one end and popping at the other is first-in
 * first-out. A stack in caller memory takes sizeof(ZU_Stack) + depth ×
 * element size bytes, the ring directly behind the record. Wrong magic: 33. */
typedef struct ZU_Stack {
  uint32_t magic;
  uint32_t element_type;
  uint16_t allocated; /* 1 on the heap, 0 in caller memory */
  uint16_t depth;
  uint16_t count;
  uint16_t element_size;
  uint8_t *ring_start;
  uint8_t *ring_last;
  uint8_t *top;    /* next slot for ZU_Stack_Push_Top */
  uint8_t *bottom; /* slot of the element ZU_Stack_Pop returns next */
} ZU_Stack;

typedef ZU_Stack *ZU_Stack_Type;

/* Types 0 to 4; status 5 for another type or a depth below 2, 1 no memory. */
QOR_API ZU_Stack_Type ZU_Stack_Create(uint32_t element_type, uint16_t depth, ZU_Status *status);
/* Types 5 and 6 take the element size (at least 1); the others go to
 * ZU_Stack_Create and ignore it. */
QOR_API ZU_Stack_Type ZU_Stack_Create_Ex(uint32_t element_type, uint16_t element_size,
                                         uint16_t depth, ZU_Status *status);
/* Returns the memory; with a bad argument it is left untouched (no stack). */
QOR_API ZU_Stack_Type ZU_Stack_Initialize(void *memory, uint32_t element_type,
                                          uint16_t element_size, uint16_t depth);
/* 0, 8 (ZU_Status_TOO_BIG) when full, 6 (ZU_Status_EMPTY) when empty, 3 for
 * a null element, 33. */
QOR_API ZU_Status ZU_Stack_Push(ZU_Stack_Type stack, const void *element);
QOR_API ZU_Status ZU_Stack_Pop(ZU_Stack_Type stack, void *element);
QOR_API ZU_Status ZU_Stack_Push_Top(ZU_Stack_Type stack, const void *element);
QOR_API ZU_Status ZU_Stack_Pop_Top(ZU_Stack_Type stack, void *element);
QOR_API ZU_Status ZU_Stack_Clear(ZU_Stack_Type stack);
QOR_API uint16_t ZU_Stack_Count(ZU_Stack_Type stack);
/* Clears the magic word; frees the stack when it is on the heap. */
QOR_API ZU_Status ZU_Stack_Delete(ZU_Stack_Type stack);

QOR_EXTERN_C_END

#endif
