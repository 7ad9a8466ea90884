/* Threads of the object interface. */
#ifndef QOR_ZU_THREAD_H
#define QOR_ZU_THREAD_H

#include "qor_base.h"
#include "port.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Thread_Record *ZU_Thread_Type;
typedef unsigned (*ZU_Thread_Entry)(void *argument);

/* The four thread-creation values kept together in configuration records.
 * Priority: -15..15 in the newer edition, 0..255 (0 most urgent) in the older. */
typedef struct thread_spec {
  const char *name;
  uint32_t stack_size;
  int32_t priority;
  uintptr_t affinity_mask;
} thread_spec;

QOR_API ZU_Status ZU_Thread_Create_Ex(const char *name, uint32_t stack_size, int32_t priority,
                                      uintptr_t affinity_mask, ZU_Thread_Entry entry,
                                      void *argument, ZU_Thread_Type *thread);
#if QOR_OLDER_EDITION
QOR_API void ZU_Thread_Join(ZU_Thread_Type thread);
#else
QOR_API ZU_Status ZU_Thread_Join(ZU_Thread_Type thread);
QOR_API ZU_Status ZU_Thread_JoinTimed(ZU_Thread_Type thread, uint32_t timeout_ms);
#endif
QOR_API ZU_Status ZU_Thread_Delete(ZU_Thread_Type thread);
QOR_API ZU_Status ZU_Thread_Delay(uint32_t milliseconds);
QOR_API uint32_t ZU_Thread_Get_ID(void);
QOR_API QOR_NORETURN void ZU_Thread_End(void);

QOR_EXTERN_C_END

#endif
