// The textbook containers that the library keeps for its own use only: a
// doubly linked list, a circular list, a chained hash table over linked-list
// buckets, bit-array operations and a string hash. Same conventions as the
// exported ones: caller-owned headers, elements through port_Malloc and
// port_Free, results 0 and -1.
#pragma once

#include <cstdint>

#include "qor/zu_textbook.h"

namespace qor_internal {

struct double_list_element {
  void *data;
  double_list_element *previous;
  double_list_element *next;
};

struct double_list {
  int32_t size;
  void *reserved;
  textbook_destroy destroy;
  double_list_element *head;
  double_list_element *tail;
};

void double_list_Init(double_list *list, textbook_destroy destroy);
// Removes from the tail, calling the destroy routine on each data word.
void double_list_Destroy(double_list *list);
// `element` may be null only while the list is empty.
int double_list_Insert_Next(double_list *list, double_list_element *element, void *data);
int double_list_Insert_Previous(double_list *list, double_list_element *element, void *data);
// -1 for a null element, a null `data` or an empty list.
int double_list_Remove(double_list *list, double_list_element *element, void **data);

struct circular_list_element {
  void *data;
  circular_list_element *next;  // the last element points back to the head
};

struct circular_list {
  int32_t size;
  void *reserved;
  textbook_destroy destroy;
  circular_list_element *head;
};

void circular_list_Init(circular_list *list, textbook_destroy destroy);
// Removes the element after the head until one is left, then that one.
void circular_list_Destroy(circular_list *list);
// Into an empty list the element (which may be null) is ignored and the new
// element points to itself; otherwise the new element goes behind `element`,
// which must not be null.
int circular_list_Insert_Next(circular_list *list, circular_list_element *element, void *data);
// Removes the element after `element`: -1 when empty or `element` is null.
int circular_list_Remove_Next(circular_list *list, circular_list_element *element, void **data);

using chained_hash_function = int (*)(const void *key);
using chained_hash_match = int (*)(const void *key, const void *stored);

struct chained_hash {
  int32_t buckets;
  chained_hash_function hash;
  chained_hash_match match;
  textbook_destroy destroy;
  int32_t size;
  linked_list *table;
};

// -1 for a bucket count below 1, a missing hash or match routine, or no
// memory.
int chained_hash_Init(chained_hash *table, int32_t buckets, chained_hash_function hash,
                      chained_hash_match match, textbook_destroy destroy);
void chained_hash_Destroy(chained_hash *table);
// 0 inserted at the head of its bucket, 1 when an equal key is present, -1.
int chained_hash_Insert(chained_hash *table, void *data);
// *data holds the key; 0 with the stored data written over it, -1 not found.
int chained_hash_Remove(chained_hash *table, void **data);
int chained_hash_Lookup(chained_hash *table, void **data);

// Bit arrays are byte arrays in which bit 0 is the most significant bit of
// byte 0; positions and sizes are counted in bits.
int bit_Get(const unsigned char *bits, int32_t position);
void bit_Set(unsigned char *bits, int32_t position, int state);
void bit_Xor(const unsigned char *bits1, const unsigned char *bits2, unsigned char *result,
             int32_t size);
// Rotates the first `size` bits left by `count` places (bit 0 comes back as
// bit size - 1). A size below 1 or a negative count does nothing.
void bit_Rotate_Left(unsigned char *bits, int32_t size, int32_t count);

// Hash of a NUL-terminated text in 0 .. 1698.
uint32_t string_hash_modulo(const char *text);

}  // namespace qor_internal
