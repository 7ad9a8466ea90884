/* Named counting semaphores with a maximum count. Any thread may give a
 * count, not only one that took it. */
#ifndef QOR_ZU_SEMAPHORE_H
#define QOR_ZU_SEMAPHORE_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Semaphore_Record *ZU_Semaphore_Type;

/* StateType: a new semaphore starts with no count or with its maximum. */
#define ZU_SEMAPHORE_TAKEN 0u
#define ZU_SEMAPHORE_AVAILABLE 1u

QOR_API ZU_Semaphore_Type ZU_Semaphore_Create_Dynamic(const char *name, uint32_t kind,
                                                      uint32_t maximum_count, uint32_t state,
                                                      uint32_t memory_attribute,
                                                      ZU_Status *status);
QOR_API ZU_Status ZU_Semaphore_Lock(ZU_Semaphore_Type semaphore, uint32_t timeout_ms);
QOR_API ZU_Status ZU_Semaphore_Unlock(ZU_Semaphore_Type semaphore);
QOR_API uint32_t ZU_Semaphore_get_Count(ZU_Semaphore_Type semaphore, ZU_Status *status);
QOR_API uint32_t ZU_Semaphore_get_State(ZU_Semaphore_Type semaphore, ZU_Status *status);
QOR_API ZU_Status ZU_Semaphore_Delete(ZU_Semaphore_Type semaphore);

QOR_EXTERN_C_END

#endif
