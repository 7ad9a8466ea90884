/* Payload descriptions: the layout of a label's message data, used to check
 * its size and to convert it in place between hosts of different byte order
 * and bit-field allocation. A description is either a packet record pointing
 * at an array of element records, or the serialized form written by
 * data_interchange_Convert_Packet_To_Stream (first byte 0xFF); every reader
 * accepts both. */
#ifndef QOR_DATA_INTERCHANGE_H
#define QOR_DATA_INTERCHANGE_H

#include <stdbool.h>

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

/* Names hold at most 39 characters and their NUL. */
#define DATA_INTERCHANGE_NAME_SIZE 40

/* First byte of a serialized description. */
#define DATA_INTERCHANGE_STREAM_MARKER 0xFFu

/* Bits of a data format byte. */
#define DATA_INTERCHANGE_BIG_ENDIAN 1u
#define DATA_INTERCHANGE_MSB_BIT_FIELDS 2u

/* Element types (the type letter). 0 and every value of 127 or more end the
 * description; a letter not named here is a run of `count` items of `size`
 * bytes, each byte-reversed when the byte orders differ (sizes 2, 4, 8). */
#define DATA_INTERCHANGE_GROUP 'R'        /* also 'r': the next `size` records, `count` times */
#define DATA_INTERCHANGE_BIT_FIELDS 'T'   /* an integer of `size` bytes holding `count` fields */
#define DATA_INTERCHANGE_BIT_FIELD 't'    /* a field of `size` bits of the preceding 'T' */
#define DATA_INTERCHANGE_PASS_NEXT 'P'    /* also 'p': a run; the next record is passed over */

/* One element record: 52 bytes on every target. */
typedef struct data_interchange_Format_Element {
  char name[DATA_INTERCHANGE_NAME_SIZE];
  uint32_t count;
  uint32_t size;
  uint8_t type;
} data_interchange_Format_Element;

/* The packet record: `count` element records (sub-elements of groups and bit
 * fields included) and the declared payload size in bytes. */
typedef struct data_interchange_Format_Packet {
  char name[DATA_INTERCHANGE_NAME_SIZE];
  uint32_t count;
  uint32_t size;
  data_interchange_Format_Element *elements;
} data_interchange_Format_Packet;

/* Payload bytes the description covers; 0xFFFFFFFF for a null or malformed
 * description or one covering more than 0xFFFFFFFF bytes. */
QOR_API uint32_t data_interchange_Get_Size(const void *description);

/* 1 when the covered size equals the declared size, else 0. */
QOR_API int32_t data_interchange_Test_Size(const void *description);

/* Converts the payload in place from the sender's data format to the
 * receiver's, never touching a byte at or beyond `payload_size`. 1 when the
 * description was followed to its end (or an end type) within the payload;
 * -1 when the conversion stopped early: a null argument, a malformed
 * description, an item of size 0 while the byte orders differ, bit fields
 * that cannot be mirrored, or a payload shorter than the description. What
 * was converted before the stop stays converted. */
QOR_API int32_t data_interchange_Process_Packet(const void *description, void *payload,
                                                uint32_t payload_size, uint8_t sender_format,
                                                uint8_t receiver_format);

/* Reverses the bytes of each whole item of 2, 4 or 8 bytes in `length`
 * bytes; other item sizes and trailing bytes are left alone. 1, or -1 for an
 * item size of 0 or a null pointer with a length. */
QOR_API int32_t data_interchange_Swap_Endian(void *data, uint32_t length, uint32_t item_size);

/* Serializes the packet record into `output`. false when the output is too
 * small (what fits is written), a number is 0x40000000 or more, a name is not
 * NUL-terminated within its 40 bytes, or an argument is null. */
QOR_API bool data_interchange_Convert_Packet_To_Stream(const data_interchange_Format_Packet *packet,
                                                       uint8_t *output, uint32_t output_size,
                                                       uint8_t include_names);

/* Bytes data_interchange_Convert_Packet_To_Stream writes for the packet; 0
 * for a null packet, a name not NUL-terminated within its 40 bytes, or a size
 * beyond 32 bits. */
QOR_API uint32_t data_interchange_Get_Stream_Size(const data_interchange_Format_Packet *packet,
                                                  uint8_t include_names);

/* 1 when the first `stream_size` bytes at `stream` hold a complete, well-formed
 * serialized description, else 0. A description that passes is read by the
 * other calls without going past what was checked, so this is the gate for
 * descriptions read from a file or a peer. */
QOR_API int32_t data_interchange_Test_Stream(const void *stream, uint32_t stream_size);

QOR_EXTERN_C_END

#endif
