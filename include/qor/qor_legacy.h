/* The legacy interface: 49 flat calls over the object interface, each
 * returning one fixed result per call (0 on success; legacy_api_error_codes
 * for failures). Besides forwarding, the calls connect endpoint triggers,
 * event flags and timers to an event flag through events they make
 * themselves, and keep a timer with its interval (see docs/legacy.md).
 *
 * Events the legacy calls make are theirs: an event that a connecting call
 * replaces is deleted, and so are the events of an endpoint, flag or timer
 * that its delete really removes; while another holder keeps a shared
 * object (its delete returns 43) its events stay with it. */
#ifndef QOR_QOR_LEGACY_H
#define QOR_QOR_LEGACY_H

#include "qor_base.h"
#include "zu_endpoint.h"
#include "zu_event.h"
#include "zu_message.h"
#include "zu_mutex.h"
#include "zu_semaphore.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* The failure results, per call. */
typedef enum legacy_api_error_codes {
  LEGACY_SUCCESS = 0,
  LEGACY_ENDPOINT_CREATE_FAILED = -1,
  LEGACY_ENDPOINT_REGISTER_FAILED = -2,
  LEGACY_ENDPOINT_PEEK_FAILED = -3,
  LEGACY_ENDPOINT_RECEIVE_FAILED = -5,
  LEGACY_ENDPOINT_PEEK_EMPTY = -7,
  LEGACY_ENDPOINT_SEND_OTHER_LABEL = -9, /* sent, under the message's own label */
  LEGACY_ENDPOINT_DEREGISTER_FAILED = -11,
  LEGACY_ENDPOINT_DELETE_FAILED = -12,
  LEGACY_ENDPOINT_EMPTY_FAILED = -13,
  LEGACY_ENDPOINT_TRIGGER_FAILED = -14,
  LEGACY_ENDPOINT_SEND_FAILED = 3,
  LEGACY_EVENT_FLAG_FAILED = -1,
  LEGACY_EVENT_FLAG_DELETE_FAILED = -5,
  LEGACY_EVENT_FLAG_TRIGGER_FAILED = -6,
  LEGACY_EVENT_FLAG_WAIT_TIMEOUT = -99,
  LEGACY_MESSAGE_CREATE_FAILED = -1,
  LEGACY_MESSAGE_DELETE_FAILED = -2,
  LEGACY_MUTEX_CREATE_FAILED = 1,
  LEGACY_MUTEX_LOCK_FAILED = 2,
  LEGACY_MUTEX_LOCK_TIMEOUT = 3,
  LEGACY_MUTEX_UNLOCK_FAILED = -2,
  LEGACY_MUTEX_DELETE_FAILED = -5,
  LEGACY_SEMAPHORE_CREATE_FAILED = -1,
  LEGACY_SEMAPHORE_TAKE_FAILED = -2,
  LEGACY_SEMAPHORE_GIVE_FAILED = -3,
  LEGACY_SEMAPHORE_TAKE_TIMEOUT = -5,
  LEGACY_SEMAPHORE_DELETE_FAILED = -6,
  LEGACY_THREAD_FAILED = -1,
  LEGACY_TIMER_FAILED = -1,
  LEGACY_TIMER_DELETE_FAILED = -4
} legacy_api_error_codes;

/* Trigger kinds of endpoint_Associate_Trigger. */
#define LEGACY_TRIGGER_MESSAGE_DELIVERED 1
#define LEGACY_TRIGGER_QUEUE_EMPTIED 2
#define LEGACY_TRIGGER_QUEUE_FULL 4
/* The one trigger kind of event_flag_Associate_Trigger: every set. */
#define LEGACY_TRIGGER_FLAG_SET 1

/* Timer kinds: 0 periodic and 1 one-shot with the interval in
 * milliseconds, 2 periodic with the interval in ticks of 33 ms. */
#define LEGACY_TIMER_PERIODIC_MS 0
#define LEGACY_TIMER_ONE_SHOT_MS 1
#define LEGACY_TIMER_PERIODIC_TICKS 2

/* A legacy timer: a ZU timer with the interval timers_Start arms it with. */
typedef struct legacy_timer_record *legacy_timer_Type;

/* ---- endpoints ----
 * An event flag given at creation gets `mask` set whenever a message is
 * delivered. -9 from a send means the message went out under its own label,
 * which differs from the one given. */
QOR_API int32_t endpoint_Create(uint32_t maximum_data_size, uint32_t queue_depth, uint32_t mask,
                                ZU_Event_Flag_Type flag, ZU_Endpoint_Type *endpoint);
QOR_API int32_t endpoint_Create_Named(const char *name, uint32_t maximum_data_size,
                                      uint32_t queue_depth, uint32_t mask,
                                      ZU_Event_Flag_Type flag, ZU_Endpoint_Type *endpoint);
QOR_API int32_t endpoint_Create_With_Domain(const char *name, uint32_t domain,
                                            uint32_t maximum_data_size, uint32_t queue_depth,
                                            uint32_t mask, ZU_Event_Flag_Type flag,
                                            ZU_Endpoint_Type *endpoint);
QOR_API int32_t endpoint_Associate_Trigger(ZU_Endpoint_Type endpoint, uint32_t kind,
                                           uint32_t mask, ZU_Event_Flag_Type flag);
QOR_API int32_t endpoint_Delete(ZU_Endpoint_Type endpoint);
QOR_API int32_t endpoint_Register(uint32_t label, ZU_Endpoint_Type endpoint,
                                  ZU_Endpoint_Format_Routine routine);
QOR_API int32_t endpoint_Register_Ex(uint32_t label, ZU_Endpoint_Type endpoint,
                                     ZU_Endpoint_Format_Routine_Ex routine);
QOR_API int32_t endpoint_Deregister(uint32_t label, ZU_Endpoint_Type endpoint);
QOR_API int32_t endpoint_Empty(ZU_Endpoint_Type endpoint);
QOR_API int32_t endpoint_Peek(ZU_Endpoint_Type endpoint, uint32_t *label, uint32_t *available);
/* Never waits. */
QOR_API int32_t endpoint_Receive(ZU_Endpoint_Type endpoint, ZU_Message_Type message);
QOR_API int32_t endpoint_Send(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                              uint32_t label);
QOR_API int32_t endpoint_Send_With_QoS(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                       uint32_t label, uint32_t qos);
/* 1 when the queue holds as many entries as its depth (always for depth 0,
 * which keeps the latest message), else 0; 0 for a bad handle. */
QOR_API int32_t endpoint_Queue_Full(ZU_Endpoint_Type endpoint);

/* ---- event flags ---- */
QOR_API int32_t event_flag_Create(ZU_Event_Flag_Type *flag);
QOR_API int32_t event_flag_Create_Named(ZU_Event_Flag_Type *flag, const char *name);
QOR_API int32_t event_flag_Set(ZU_Event_Flag_Type flag, uint32_t mask);
QOR_API int32_t event_flag_Clear(ZU_Event_Flag_Type flag, uint32_t mask);
QOR_API int32_t event_flag_Peek(ZU_Event_Flag_Type flag, uint32_t *mask);
QOR_API int32_t event_flag_Wait(ZU_Event_Flag_Type flag, uint32_t *mask_seen,
                                uint32_t wait_mask, uint32_t clear_mask, uint32_t wait_policy,
                                uint32_t timeout_ms);
QOR_API int32_t event_flag_Delete(ZU_Event_Flag_Type flag);
/* From then on every set of `flag` sets `mask` in `target` (a flag cannot
 * be its own target: -6). */
QOR_API int32_t event_flag_Associate_Trigger(ZU_Event_Flag_Type flag, uint32_t kind,
                                             uint32_t mask, ZU_Event_Flag_Type target);

/* ---- messages ---- */
QOR_API int32_t message_Create(ZU_Message_Type *message, uint32_t size, uint32_t label,
                               void **buffer_address);
QOR_API int32_t message_Delete(ZU_Message_Type message);
/* The largest data size of the non-null messages, 0 when all are null. */
QOR_API int32_t message_Largest(ZU_Message_Type message_1, ZU_Message_Type message_2,
                                ZU_Message_Type message_3, ZU_Message_Type message_4,
                                ZU_Message_Type message_5, ZU_Message_Type message_6,
                                ZU_Message_Type message_7, ZU_Message_Type message_8,
                                ZU_Message_Type message_9, ZU_Message_Type message_10);

/* ---- mutexes and semaphores ----
 * Mutex kinds: 0 unlocked, 1 locked by the creating thread. Semaphores hold
 * up to 65535 counts; only the call that creates one gives it its initial
 * count. */
QOR_API int32_t mutex_Create(ZU_Mutex_Type *mutex, uint32_t kind);
QOR_API int32_t mutex_Create_Named(ZU_Mutex_Type *mutex, uint32_t kind, const char *name);
QOR_API int32_t mutex_Lock(ZU_Mutex_Type mutex, uint32_t timeout_ms);
QOR_API int32_t mutex_Unlock(ZU_Mutex_Type mutex);
QOR_API int32_t mutex_Delete(ZU_Mutex_Type mutex);
QOR_API int32_t semaphore_Create(ZU_Semaphore_Type *semaphore, uint32_t initial_count);
QOR_API int32_t semaphore_Create_Named(ZU_Semaphore_Type *semaphore, uint32_t initial_count,
                                       const char *name);
QOR_API int32_t semaphore_Take(ZU_Semaphore_Type semaphore, uint32_t timeout_ms);
QOR_API int32_t semaphore_Give(ZU_Semaphore_Type semaphore);
QOR_API int32_t semaphore_Delete(ZU_Semaphore_Type semaphore);

/* ---- threads ----
 * A -1 with a handle written (a record whose thread did not start) still
 * needs thread_Delete. thread_Delete ends the thread at its next wait or
 * sleep and does not wait for it. */
QOR_API int32_t thread_Create(uint32_t stack_size, int32_t priority, ZU_Thread_Entry entry,
                              void *argument, ZU_Thread_Type *thread);
QOR_API int32_t thread_Create_Named(const char *name, uint32_t stack_size, int32_t priority,
                                    ZU_Thread_Entry entry, void *argument,
                                    ZU_Thread_Type *thread);
QOR_API int32_t thread_Create_With_Affinity(const char *name, uint32_t stack_size,
                                            int32_t priority, uintptr_t affinity_mask,
                                            ZU_Thread_Entry entry, void *argument,
                                            ZU_Thread_Type *thread);
/* The smallest stack the platform gives, priority 0. */
QOR_API int32_t thread_Create_Default(ZU_Thread_Entry entry, void *argument,
                                      ZU_Thread_Type *thread);
QOR_API int32_t thread_Delete(ZU_Thread_Type thread);
QOR_API int32_t thread_Delay(uint32_t milliseconds);
QOR_API QOR_NORETURN void thread_End(void);

/* ---- timers ----
 * On the system clock handler. A -1 with a handle written still needs
 * timers_Delete; an interval that had to be clamped makes -1 while the
 * timer keeps the clamped interval and works. timers_Modify's kind and
 * interval take effect at the next timers_Start; its mask at once. */
QOR_API int32_t timers_Create(legacy_timer_Type *timer, uint32_t kind, uint32_t interval,
                              uint32_t mask, ZU_Event_Flag_Type flag);
QOR_API int32_t timers_Create_Named(legacy_timer_Type *timer, uint32_t kind, uint32_t interval,
                                    uint32_t mask, ZU_Event_Flag_Type flag, const char *name);
QOR_API int32_t timers_Start(legacy_timer_Type timer);
QOR_API int32_t timers_Stop(legacy_timer_Type timer);
QOR_API int32_t timers_Resume(legacy_timer_Type timer);
QOR_API int32_t timers_Modify(legacy_timer_Type timer, uint32_t kind, uint32_t interval,
                              uint32_t mask);
QOR_API int32_t timers_Delete(legacy_timer_Type timer);

QOR_EXTERN_C_END

#endif
