/* Allocation and logging. */
#ifndef QOR_ZU_LOG_H
#define QOR_ZU_LOG_H

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

/* Every block of the library comes from here (through the port layer's
 * allocator slots and hooks). The memory attribute is accepted, not used. */
QOR_API void *ZU_Allocate(size_t size);
QOR_API void *ZU_Allocate_Cleared(size_t size, uint32_t memory_attribute);
QOR_API void ZU_Free(void *block);

/* Log levels in use: 1 errors, 2 endpoint registration failures, 4 traffic
 * traces and notices, 6 label-database failures in registration traffic,
 * 8 diagnostics and reports, 9 byte dumps and detail. A line is written when
 * its level is at or below the logger's level. */
QOR_API uint32_t ZU_Enable_Logger(void);
QOR_API int32_t ZU_Set_Log_Level(int32_t level);
QOR_API int32_t ZU_Get_Log_Level(void);
#if QOR_OLDER_EDITION
/* Returns the formatted length, 0 when the level does not pass, -1 without a
 * logger, when its mutex fails, or when the line cannot be formatted or its
 * buffer cannot grow. */
QOR_API int ZU_Log(int32_t level, const char *format, ...) QOR_PRINTF_FORMAT(2, 3);
/* Receives each formatted line in place of standard output; its result is
 * ignored. It runs on the logging thread with the logger mutex held: from
 * inside it ZU_Log returns -1 and writes nothing, and ZU_Set_Log_Callback
 * returns 2 and changes nothing. A null callback restores standard output.
 * ZU_Set_Log_Callback returns 2 when no logger exists. */
typedef int (*ZU_Log_Callback)(const char *text);
QOR_API uint32_t ZU_Set_Log_Callback(ZU_Log_Callback callback);
#else
QOR_API void ZU_Log(int32_t level, const char *format, ...) QOR_PRINTF_FORMAT(2, 3);
QOR_API uint32_t ZU_Disable_Logger(void);
QOR_API uint32_t ZU_Logger_SetBuffs(int32_t count, int32_t size);
#endif

QOR_EXTERN_C_END

#endif
