/* Byte order, number representation and the bitwise CRC. */
#ifndef QOR_BYTE_ORDER_H
#define QOR_BYTE_ORDER_H

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

typedef struct NumRepresentation {
  uint32_t byte_order; /* 0 little-endian, 1 big-endian */
  uint32_t int_size;   /* bytes in an int */
  uint32_t reserved[2];
} NumRepresentation;

QOR_API NumRepresentation *GetNumRepresentation(NumRepresentation *record);

/* The flag is accepted and not used: the bytes are always reversed. */
QOR_API uint16_t endianSwapUS(uint16_t value, uint32_t byte_order);
QOR_API uint32_t endianSwapUI(uint32_t value, uint32_t byte_order);
QOR_API uint32_t endianSwapUL(uint32_t value, uint32_t byte_order);
QOR_API uint64_t endianSwapULL(uint64_t value, uint32_t byte_order);

/* CRC width classes written by computeCRC. */
enum { CRC_WIDTH_8 = 0, CRC_WIDTH_16 = 1, CRC_WIDTH_32 = 2, CRC_WIDTH_64 = 3 };

/* MSB-first CRC without reflection or final XOR; the width is the smallest of
 * 8, 16, 32 and 64 bits that holds the polynomial. */
QOR_API uint64_t computeCRC(const void *data, uint32_t reserved, uint64_t initial_value,
                            uint64_t polynomial, uint32_t *width_class, uint32_t length);

QOR_EXTERN_C_END

#endif
