/* Process-wide services of the operating environment: the memory tracker,
 * the replaceable critical-section operations, the system clock handler and
 * the version table. */
#ifndef QOR_ZU_ENVIRONMENT_H
#define QOR_ZU_ENVIRONMENT_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* ---- memory tracker ----
 * While the tracker runs it records every block that port_Malloc hands out
 * (and port_Free takes back) with its size and a sequence number, the value
 * of the allocation counter when the block was made. Blocks made before
 * ZU_Memory_Tracker_Configure are not tracked. */

/* Starts tracking: 0, or the creation status of the tracker's mutex. A call
 * while the tracker runs changes nothing and returns 0. */
QOR_API ZU_Status ZU_Memory_Tracker_Configure(void);
/* Stops tracking: removes the allocation hooks, waits for hook calls already
 * under way on other threads to finish, drops every record and clears the
 * totals (the allocation counter keeps its value), then deletes the mutex and
 * returns the deletion's status. 2 when the tracker is not running. */
QOR_API ZU_Status ZU_Memory_Tracker_Disable(void);
/* Logs, at level 8, one line per tracked block in ascending address order and
 * the totals. */
QOR_API ZU_Status ZU_Memory_Tracker_Display_Usage(void);
#if !QOR_OLDER_EDITION
/* Bytes requested by the live blocks, the same plus one tracker record per
 * block, and the number of live blocks; null pointers are skipped. */
QOR_API ZU_Status ZU_Memory_Tracker_Get_Usage(int64_t *requested, int64_t *used, int32_t *count);
#endif

/* ---- critical sections ----
 * The operations in use are selected by ZU_Critical_Section_Initialize. The
 * default ones share one recursive library mutex among all callers and ignore
 * the argument. */
typedef struct zu_critical_section_operations {
  ZU_Status (*initialize)(void);
  ZU_Status (*shutdown)(void);
  int32_t (*enter)(void *argument); /* 0, or -1 when the lock fails */
  void (*leave)(void *argument);
} zu_critical_section_operations;

/* Selects the given operations (null for the default ones) and runs their
 * initialize: its result, 13 when already initialised, 5 for a table with a
 * missing operation. */
QOR_API ZU_Status ZU_Critical_Section_Initialize(const zu_critical_section_operations *operations);
/* Runs the shutdown operation: its result, 13 when not initialised. A
 * shutdown that fails leaves the critical sections initialised. The default
 * shutdown answers 16 (ZU_Status_BUSY) while any thread is inside or waiting
 * to enter. */
QOR_API ZU_Status ZU_Critical_Section_Shutdown(void);
/* 0 without locking anything when not initialised; otherwise the enter
 * operation's result. */
QOR_API int32_t ZU_Critical_Section_Enter(void *argument);
QOR_API void ZU_Critical_Section_Leave(void *argument);

/* ---- environment ---- */

struct ZU_Clock_Handler_Struct;

/* The system clock handler: null until the first clock handler is made. */
QOR_API struct ZU_Clock_Handler_Struct *ZU_Environment_get_The_System_Clock_Handler(void);
QOR_API void ZU_Environment_set_The_System_Clock_Handler(struct ZU_Clock_Handler_Struct *handler);

/* ---- version table ----
 * 25 entries of 35 bytes: a name of at most 19 characters and a NUL in 20
 * bytes, then a version of at most 14 characters and a NUL in 15 bytes. The
 * first entry is the library's own, "ZU Core". */

/* Appends the first 19 characters of the name and the first 14 of the
 * version. 0, 3 for a null argument, 8 (ZU_Status_TOO_BIG) when all 25
 * entries are used. */
QOR_API ZU_Status qor_version_Add_Config_Number(const char *name, const char *version);
/* Copies all 25 entries, used or not, into `buffer`, which must hold 875
 * bytes (25 entries of 35 bytes), and returns the number of entries in use.
 * A null buffer receives nothing. */
QOR_API int32_t qor_version_Get_Version_Table(void *buffer);
/* The library's version text. */
QOR_API const char *qor_version_Get_Version(void);
/* Prints the table to standard output. */
QOR_API void qor_version_Print_Table(void);

QOR_EXTERN_C_END

#endif
