/* Event flags and events.
 *
 * An event flag is a named, waitable 32-bit mask: threads wait for all or any
 * of a set of bits and clear bits on the way out. An event is a small
 * anonymous trigger that, when signalled while enabled, sets bits in an event
 * flag and/or calls a routine; an event flag can signal an event on every set.
 * Such chains run on the thread that set the first flag; a chain longer than
 * 16 links (one that leads back to a flag already in it, for instance) is
 * stopped there with ZU_Status_NOT_ALLOWED and an error line at log level 1. */
#ifndef QOR_ZU_EVENT_H
#define QOR_ZU_EVENT_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Event_Flag_Record *ZU_Event_Flag_Type;
typedef struct ZU_Event_Record *ZU_Event_Type;

/* WaitPolicyType */
#define ZU_EVENT_FLAG_WAIT_ALL 0u
#define ZU_EVENT_FLAG_WAIT_ANY 1u

/* TriggerType of an event flag: 1 signals the associated event after every
 * successful ZU_Event_Flag_Set; any other value never signals it. */
#define ZU_EVENT_FLAG_TRIGGER_NONE 0u
#define ZU_EVENT_FLAG_TRIGGER_ON_SET 1u

/* An event's callback notification; a non-zero result makes the signal
 * report ZU_Status_PORT_ERROR. */
typedef ZU_Status (*ZU_Event_Routine)(void *argument);

/* kind: 0..2. A new flag holds the initial mask; attaching to an existing
 * name returns that flag unchanged. */
QOR_API ZU_Event_Flag_Type ZU_Event_Flag_Create_Dynamic(const char *name, uint32_t kind,
                                                        uint32_t initial_mask,
                                                        uint32_t memory_attribute,
                                                        ZU_Status *status);
QOR_API ZU_Status ZU_Event_Flag_Set(ZU_Event_Flag_Type flag, uint32_t bits);
QOR_API ZU_Status ZU_Event_Flag_Clear(ZU_Event_Flag_Type flag, uint32_t bits);
QOR_API ZU_Status ZU_Event_Flag_Peek_Mask(ZU_Event_Flag_Type flag, uint32_t *mask);
/* Waits until the condition holds (all or any of wait_mask), then reports the
 * mask in *seen and clears clear_mask in the same step. 14 on timeout (at once
 * with timeout 0 when the condition does not hold). A wait that can never hold
 * (any of no bits, or another policy than all/any) returns 2 at once when its
 * timeout is QOR_WAIT_FOREVER. */
QOR_API ZU_Status ZU_Event_Flag_Wait(ZU_Event_Flag_Type flag, uint32_t wait_mask,
                                     uint32_t clear_mask, uint32_t wait_policy,
                                     uint32_t timeout_ms, uint32_t *seen);
QOR_API ZU_Status ZU_Event_Flag_Associate(ZU_Event_Flag_Type flag, ZU_Event_Type event,
                                          uint32_t trigger);
QOR_API ZU_Status ZU_Event_Flag_Delete(ZU_Event_Flag_Type flag);

/* The name is neither registered nor kept; persistence (0 or 1) and value are
 * kept, not interpreted. The event starts disabled with no notification; notifications can be changed only while it is disabled. */
QOR_API ZU_Event_Type ZU_Event_Create_Dynamic(const char *name, uint32_t persistence,
                                              uint32_t value, uint32_t memory_attribute,
                                              ZU_Status *status);
QOR_API ZU_Status ZU_Event_Enable(ZU_Event_Type event);
QOR_API ZU_Status ZU_Event_Disable(ZU_Event_Type event);
QOR_API ZU_Status ZU_Event_Set_Event_Flag_Notification(ZU_Event_Type event,
                                                       ZU_Event_Flag_Type flag, uint32_t mask);
QOR_API ZU_Status ZU_Event_Set_Callback_Notification(ZU_Event_Type event,
                                                     ZU_Event_Routine routine, void *argument);
QOR_API ZU_Status ZU_Event_Signal(ZU_Event_Type event);
QOR_API ZU_Status ZU_Event_Delete(ZU_Event_Type event);

QOR_EXTERN_C_END

#endif
