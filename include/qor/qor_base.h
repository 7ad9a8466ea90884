/* Common definitions of the public C interface: edition switch, export and
 * format attributes, C linkage. */
#ifndef QOR_BASE_H
#define QOR_BASE_H

#include <stddef.h>
#include <stdint.h>

/* 0 for the newer edition (qorWindows-sharedd), 1 for the older edition
 * (qorWindows-shared). The CMake targets and pkg-config files define it. */
#ifndef QOR_OLDER_EDITION
#define QOR_OLDER_EDITION 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QOR_API __attribute__((visibility("default")))
#define QOR_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#define QOR_NORETURN __attribute__((noreturn))
#else
#define QOR_API
#define QOR_PRINTF_FORMAT(fmt, args)
#define QOR_NORETURN
#endif

#ifdef __cplusplus
#define QOR_EXTERN_C_BEGIN extern "C" {
#define QOR_EXTERN_C_END }
#else
#define QOR_EXTERN_C_BEGIN
#define QOR_EXTERN_C_END
#endif

/* Timeouts are unsigned 32-bit milliseconds. */
#define QOR_WAIT_FOREVER 0xFFFFFFFFu
#define QOR_DO_NOT_WAIT 0u

#endif
