/* Named recursive mutexes with an optional priority ceiling. */
#ifndef QOR_ZU_MUTEX_H
#define QOR_ZU_MUTEX_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Mutex_Record *ZU_Mutex_Type;

/* StateType */
#define ZU_MUTEX_UNLOCKED 0u
#define ZU_MUTEX_LOCKED 3u
/* PriorityPolicyType: 0 and 1 leave priorities alone, 2 raises the holder to
 * the ceiling while it holds the mutex. */
#define ZU_MUTEX_PRIORITY_NONE 0u
#define ZU_MUTEX_PRIORITY_LIBRARY 1u
#define ZU_MUTEX_PRIORITY_CEILING 2u

QOR_API ZU_Mutex_Type ZU_Mutex_Create_Dynamic(const char *name, uint32_t kind, uint32_t state,
                                              uint32_t priority_policy, uint32_t memory_attribute,
                                              ZU_Status *status);
QOR_API ZU_Status ZU_Mutex_Lock(ZU_Mutex_Type mutex, uint32_t lock_policy, uint32_t timeout_ms);
QOR_API ZU_Status ZU_Mutex_Unlock(ZU_Mutex_Type mutex);
QOR_API uint32_t ZU_Mutex_get_State(ZU_Mutex_Type mutex, ZU_Status *status);
QOR_API ZU_Status ZU_Mutex_Delete(ZU_Mutex_Type mutex);

QOR_EXTERN_C_END

#endif
