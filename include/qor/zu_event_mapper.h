/* The event mapper: turns signals from an application-supplied driver (for
 * instance device interrupts) into event-flag bits or routine calls, with one
 * proxy thread ("QOR_Proxy") per registered slot.
 *
 * The driver's private data lives in the mapper: a fixed part followed by one
 * part per slot, zero-filled before init. init returns 0 or a failure status;
 * a driver whose init fails cleans up after itself, and the mapper is not
 * made (the creator returns null with that status). init gets the mapper's
 * name as given (null or empty for an anonymous mapper). pend must block
 * until its slot is signalled, and a signal given before the pend must not be
 * lost (deregistration signals the slot so that its proxy leaves the pend);
 * pend and signal must be safe to call from the proxy and from any other
 * thread at once.
 *
 * A slot whose proxy outlived its deregistration's 1000 ms join stays busy:
 * registering it again is refused with ZU_Status_BUSY until that proxy has
 * ended, and ZU_Event_Mapper_Delete keeps the mapper (returning
 * ZU_Status_TIMEOUT) until every proxy has ended, so no proxy ever runs on
 * freed memory. */
#ifndef QOR_ZU_EVENT_MAPPER_H
#define QOR_ZU_EVENT_MAPPER_H

#include "qor_base.h"
#include "zu_event.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Event_Mapper_Record *ZU_Event_Mapper_Type;

typedef struct zu_event_mapper_driver_operations {
  uint32_t private_size;          /* fixed part of the private data, bytes */
  uint32_t private_size_per_slot; /* bytes per slot, after the fixed part */
  ZU_Status (*init)(void *driver_argument, void *private_data, const char *mapper_name,
                    uint32_t slot_count);
  ZU_Status (*destroy)(void *private_data);
  ZU_Status (*pend)(void *private_data, uint32_t slot_index);
  ZU_Status (*signal)(void *private_data, uint32_t slot_index);
} zu_event_mapper_driver_operations;

/* Called on the slot's proxy thread each time the slot is signalled; the
 * result is not used. */
typedef ZU_Status (*ZU_Event_Mapper_Routine)(void *argument, uint32_t slot_index);

QOR_API ZU_Event_Mapper_Type ZU_Event_Mapper_Create_Dynamic(
    const char *name, uint32_t reserved, uint32_t slot_count,
    const zu_event_mapper_driver_operations *driver, void *driver_argument,
    uint32_t memory_attribute, ZU_Status *status);
QOR_API ZU_Status ZU_Event_Mapper_Register_Event_Flag(ZU_Event_Mapper_Type mapper, uint32_t slot,
                                                      ZU_Event_Flag_Type flag, uint32_t mask,
                                                      uint32_t stack_size, int32_t priority,
                                                      uintptr_t affinity_mask);
QOR_API ZU_Status ZU_Event_Mapper_Register_Event_Routine(ZU_Event_Mapper_Type mapper,
                                                         uint32_t slot,
                                                         ZU_Event_Mapper_Routine routine,
                                                         void *argument, uint32_t stack_size,
                                                         int32_t priority,
                                                         uintptr_t affinity_mask);
QOR_API ZU_Status ZU_Event_Mapper_Deregister_Event(ZU_Event_Mapper_Type mapper, uint32_t slot);
QOR_API ZU_Status ZU_Event_Mapper_Pend(ZU_Event_Mapper_Type mapper, uint32_t slot);
QOR_API ZU_Status ZU_Event_Mapper_Signal(ZU_Event_Mapper_Type mapper, uint32_t slot);
QOR_API ZU_Status ZU_Event_Mapper_Delete(ZU_Event_Mapper_Type mapper);

QOR_EXTERN_C_END

#endif
