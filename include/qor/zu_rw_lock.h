/* Named read-write locks: any number of readers or one writer. Readers hold
 * the lock as a group; the last reader to leave lets a writer in. */
#ifndef QOR_ZU_RW_LOCK_H
#define QOR_ZU_RW_LOCK_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_RW_Lock_Record *ZU_RW_Lock_Type;

/* Lock and unlock modes. */
#define ZU_RW_LOCK_READER 0u
#define ZU_RW_LOCK_WRITER 1u

QOR_API ZU_RW_Lock_Type ZU_RW_Lock_Create_Dynamic(const char *name, uint32_t memory_attribute,
                                                  ZU_Status *status);
QOR_API ZU_Status ZU_RW_Lock_Lock(ZU_RW_Lock_Type lock, uint32_t mode, uint32_t timeout_ms);
QOR_API ZU_Status ZU_RW_Lock_Unlock(ZU_RW_Lock_Type lock, uint32_t mode);
QOR_API ZU_Status ZU_RW_Lock_Delete(ZU_RW_Lock_Type lock);

QOR_EXTERN_C_END

#endif
