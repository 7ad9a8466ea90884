/* Object handles and the named-object registry. Every handle the library
 * hands out points to a record whose first 32-bit word is ZU_Object_MAGIC;
 * registry objects are preceded by a header whose last word tells a named
 * object (ZU_Object_NAMED_MAGIC) from an anonymous one. */
#ifndef QOR_ZU_OBJECT_H
#define QOR_ZU_OBJECT_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

#define ZU_Object_MAGIC 0xBEEFFACEu
#define ZU_Object_NAMED_MAGIC 0xFEEDBACEu
#define ZU_Object_ANONYMOUS_MAGIC 0xDEADBEADu

/* Longest name of a registry object; the key is the type letter and the name. */
#define ZU_OBJECT_NAME_MAX 43

typedef enum ZU_Object_Type {
  ZU_Object_ENDPOINT = 0,
  ZU_Object_EVENT_FLAG = 1,
  ZU_Object_MUTEX = 2,
  ZU_Object_RW_LOCK = 3,
  ZU_Object_SEMAPHORE = 4,
  ZU_Object_TIMER = 5,
  ZU_Object_SYNCHRONIZATION = 6,
  ZU_Object_CLOCK_HANDLER = 7,
  ZU_Object_EVENT_MAPPER = 8,
  ZU_Object_ROUTER_PROTOCOL = 9
} ZU_Object_Type;

/* Called with the object when its last reference goes; returns a status. */
typedef ZU_Status (*name_server_destructor)(void *object);

QOR_API ZU_Status name_server_Initialize(uint32_t reserved);
QOR_API ZU_Status name_server_Shutdown(void);
QOR_API ZU_Status name_server_Create(const char *name, uint32_t type, uint32_t size,
                                     uint32_t memory_attribute, void **object, ZU_Status *status);
QOR_API ZU_Status name_server_Find(const char *name, uint32_t type, void **object,
                                   ZU_Status *status);
QOR_API ZU_Status name_server_Release(void *object, name_server_destructor destructor);
QOR_API ZU_Status name_server_Release_Name(const char *name, uint32_t type,
                                           name_server_destructor destructor);
QOR_API uint32_t name_server_Count(void);
QOR_API char getPrefaceCharacter(uint32_t type);

QOR_EXTERN_C_END

#endif
