/* Pooled containers: lists, hash tables and trees over a pool of fixed-size
 * items that the container owns. The caller allocates an item from the pool,
 * fills it, links it in, unlinks it again and frees it back; items are never
 * copied. Every call takes and returns the address of an item's bytes.
 *
 * Item states: free (in the pool), allocated (held by the caller), linked (in
 * a list, bucket or the tree), and, for hash tables, cleared (unlinked by
 * ZU_HashTable_Clear; only ZU_HashTable_Free takes it back). Adds and inserts
 * take only allocated items of the same container.
 *
 * No call locks: the caller serialises every call on one container,
 * including the iterating calls, which move a cursor. Only creation, an
 * allocation from an empty pool (one grow block) and deletion allocate or
 * free memory. Deleting a container makes its items invalid. */
#ifndef QOR_ZU_POOLED_CONTAINERS_H
#define QOR_ZU_POOLED_CONTAINERS_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_List_Record *ZU_List_Type;
typedef struct ZU_HashTable_Record *ZU_HashTable_Type;
typedef struct ZU_Tree_Record *ZU_Tree_Type;

/* Key kinds of hash tables and trees: a 32-bit integer (unsigned in hash
 * tables, signed order in trees) or a NUL-terminated string. */
#define ZU_CONTAINER_KEY_INTEGER 0u
#define ZU_CONTAINER_KEY_STRING 1u

#define ZU_LIST_MAXIMUM_LISTS 1024u
/* The list index that makes ZU_List_Count count the free items. */
#define ZU_LIST_FREE_ITEMS 0xFFFFFFFFu
/* The priority of a new item; ZU_List_Add_By_Priority appends it. */
#define ZU_LIST_LOWEST_PRIORITY 0xFFFFFFFFu

/* ---- lists: up to 1024 doubly linked lists over one pool ----
 * Creation: status 5 for a list count of 0 or above 1024, an item size of 0,
 * initial and grow items both 0, or sizes the host cannot hold; 1 when there
 * is no memory. The status is written only when a pointer is given. */
QOR_API ZU_List_Type ZU_List_Create(uint32_t list_count, uint32_t item_size,
                                    uint32_t initial_items, uint32_t grow_items,
                                    ZU_Status *status);
QOR_API ZU_Status ZU_List_Delete(ZU_List_Type list);
QOR_API void *ZU_List_Allocate(ZU_List_Type list);
/* Unlinks a linked item first (moving a cursor that stands on it as
 * ZU_List_Get does); an item already free stays in the pool once. */
QOR_API void *ZU_List_Free(void *item);
QOR_API void *ZU_List_Add_At_Beginning(ZU_List_Type list, uint32_t index, void *item);
QOR_API void *ZU_List_Add_At_End(ZU_List_Type list, uint32_t index, void *item);
/* The existing item must be linked; the new one joins its list. */
QOR_API void *ZU_List_Add_Before(void *existing_item, void *new_item);
QOR_API void *ZU_List_Add_After(void *existing_item, void *new_item);
/* Keeps the list in ascending priority order, a new item behind those of
 * equal priority; the priority is stored only when the item is added. */
QOR_API void *ZU_List_Add_By_Priority(ZU_List_Type list, uint32_t index, void *item,
                                      uint32_t priority);
/* Unlinks a linked item; a cursor standing on it steps back against its
 * direction, so that the next step reaches the item that followed. */
QOR_API void *ZU_List_Get(void *item);
QOR_API void *ZU_List_Get_First(ZU_List_Type list, uint32_t index);
QOR_API void *ZU_List_Get_Last(ZU_List_Type list, uint32_t index);
/* Iteration with the list's cursor; at the end of a walk the cursor becomes
 * none and the next step starts again at the first (or last) item. */
QOR_API void *ZU_List_First(ZU_List_Type list, uint32_t index);
QOR_API void *ZU_List_Last(ZU_List_Type list, uint32_t index);
QOR_API void *ZU_List_Next(ZU_List_Type list, uint32_t index);
QOR_API void *ZU_List_Previous(ZU_List_Type list, uint32_t index);
/* 0, 33 bad handle, 5 index out of range. */
QOR_API ZU_Status ZU_List_Clear(ZU_List_Type list, uint32_t index);
QOR_API uint32_t ZU_List_Count(ZU_List_Type list, uint32_t index);

/* ---- hash tables: chained buckets under an integer or string key ----
 * Creation also refuses a key kind other than 0 or 1 and a bucket count
 * below 16. The key is not copied: an item keeps the pointer it was inserted
 * with (a null key pointer means the key lies at the start of the item), and
 * that memory must stay unchanged while the item is inserted. */
QOR_API ZU_HashTable_Type ZU_HashTable_Create(uint32_t key_kind, uint32_t bucket_count,
                                              uint32_t item_size, uint32_t initial_items,
                                              uint32_t grow_items, ZU_Status *status);
QOR_API ZU_Status ZU_HashTable_Delete(ZU_HashTable_Type table);
QOR_API void *ZU_HashTable_Allocate(ZU_HashTable_Type table);
QOR_API void *ZU_HashTable_Free(void *item);
QOR_API void *ZU_HashTable_Insert(ZU_HashTable_Type table, void *item, const void *key);
QOR_API void *ZU_HashTable_Lookup(ZU_HashTable_Type table, const void *key);
QOR_API void *ZU_HashTable_Remove(void *item);
QOR_API void *ZU_HashTable_Remove_From_Key(ZU_HashTable_Type table, const void *key);
/* Every inserted item becomes cleared: out of its bucket, not counted,
 * refused by insert and remove until it is freed. */
QOR_API ZU_Status ZU_HashTable_Clear(ZU_HashTable_Type table);
QOR_API uint32_t ZU_HashTable_Count(ZU_HashTable_Type table);
QOR_API uint32_t ZU_HashTable_Free_Count(ZU_HashTable_Type table);

/* ---- trees: items in key order in an AVL tree ----
 * Integer keys order as signed 32-bit numbers, string keys byte by byte as
 * signed characters. Keys are held by pointer as in the hash table. */
QOR_API ZU_Tree_Type ZU_Tree_Create(uint32_t key_kind, uint32_t item_size,
                                    uint32_t initial_items, uint32_t grow_items,
                                    ZU_Status *status);
QOR_API ZU_Status ZU_Tree_Delete(ZU_Tree_Type tree);
QOR_API void *ZU_Tree_Allocate(ZU_Tree_Type tree);
QOR_API void *ZU_Tree_Free(void *item);
QOR_API void *ZU_Tree_Insert(ZU_Tree_Type tree, void *item, const void *key);
QOR_API void *ZU_Tree_Find(ZU_Tree_Type tree, const void *key);
QOR_API void *ZU_Tree_Remove(void *item);
QOR_API void *ZU_Tree_Remove_From_Key(ZU_Tree_Type tree, const void *key);
/* Iteration with the tree's cursor; removing or freeing the item the cursor
 * stands on, or walking past the end, leaves no cursor, and then Next and
 * Previous return null until First or Last set it again. */
QOR_API void *ZU_Tree_First(ZU_Tree_Type tree);
QOR_API void *ZU_Tree_Last(ZU_Tree_Type tree);
QOR_API void *ZU_Tree_Next(ZU_Tree_Type tree);
QOR_API void *ZU_Tree_Previous(ZU_Tree_Type tree);
QOR_API uint32_t ZU_Tree_Count(ZU_Tree_Type tree);

QOR_EXTERN_C_END

#endif
