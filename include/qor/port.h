/* Portability layer: mutex and semaphore cells, pends, event flags, threads,
 * memory slots and the system random source. Every function returns a port
 * result (port_Status_*) unless its comment says otherwise. */
#ifndef QOR_PORT_H
#define QOR_PORT_H

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

enum port_Status_Values {
  port_Status_SUCCESS = 0,
  port_Status_ERROR = -1,
  port_Status_ABORTED = -2,
  port_Status_TIMEOUT = -3,
  port_Status_NOT_CONNECTED = -5,
  port_Status_NULL_ARGUMENT = -8
};
typedef int32_t port_Status;

typedef struct port_Mutex_Cell *port_Mutex_Type;
typedef struct port_Semaphore_Cell *port_Semaphore_Type;
typedef struct port_Pend_Block *port_Pend_Type;
typedef struct port_Event_Flag_Block *port_Event_Flag_Type;

/* A thread handle is an integer of pointer width; 0 is no thread. */
typedef uintptr_t port_Thread_Handle;
typedef unsigned (*port_Thread_Entry)(void *argument);

QOR_API const char *port_Get_Version(void);

/* The one-time start and stop of every port layer and the named-object
 * registry. A second start is harmless; a start that failed may be retried. */
QOR_API port_Status port_Configure(void);
QOR_API port_Status port_Destroy(void);

/* Start and stop steps of the individual layers. */
QOR_API port_Status port_Clock_Configure(void);
QOR_API port_Status port_Clock_Destroy(void);
QOR_API port_Status port_Serial_Configure(void);
QOR_API port_Status port_Serial_Destroy(void);
QOR_API port_Status port_Socket_Configure(void);
QOR_API port_Status port_Socket_Destroy(void);
QOR_API port_Status port_Thread_Configure(void);
QOR_API port_Status port_Mutex_Configure(void);
QOR_API port_Status port_Mutex_Destroy(void);
QOR_API port_Status port_Semaphore_Configure(void);
QOR_API port_Status port_Semaphore_Destroy(void);

/* Mutexes: recursive; only the owner may unlock. */
QOR_API port_Status port_Mutex_Create(port_Mutex_Type *mutex);
QOR_API port_Status port_Mutex_Lock(port_Mutex_Type mutex, uint32_t timeout_ms);
QOR_API port_Status port_Mutex_Unlock(port_Mutex_Type mutex);
QOR_API port_Status port_Mutex_Delete(port_Mutex_Type mutex);

/* Counting semaphores with a maximum count. */
QOR_API port_Status port_Semaphore_Create(port_Semaphore_Type *semaphore, uint32_t maximum_count,
                                          uint32_t reserved, uint32_t initially_available);
QOR_API port_Status port_Semaphore_Lock(port_Semaphore_Type semaphore, uint32_t timeout_ms);
QOR_API port_Status port_Semaphore_Unlock(port_Semaphore_Type semaphore);
QOR_API port_Status port_Semaphore_Get_Count(port_Semaphore_Type semaphore, uint32_t *count);
QOR_API port_Status port_Semaphore_Get_State(port_Semaphore_Type semaphore, uint32_t *state);
QOR_API port_Status port_Semaphore_Delete(port_Semaphore_Type semaphore);

/* Pends: a wake-up gate that stays activated or aborted until reset. */
QOR_API port_Status port_Pend_Configure(port_Pend_Type *pend);
QOR_API port_Status port_Pend_Clone(port_Pend_Type *pend, port_Pend_Type source);
QOR_API port_Status port_Pend(port_Pend_Type pend, uint32_t timeout_ms);
QOR_API port_Status port_Pend_Activate(port_Pend_Type pend);
QOR_API port_Status port_Pend_Activate_All(port_Pend_Type pend);
QOR_API port_Status port_Pend_Abort_All(port_Pend_Type pend);
QOR_API port_Status port_Pend_Reset(port_Pend_Type pend);
QOR_API port_Status port_Pend_Lock(port_Pend_Type pend);
QOR_API port_Status port_Pend_Unlock(port_Pend_Type pend);
QOR_API port_Status port_Pend_Destroy(port_Pend_Type pend);

/* Event flags: a 32-bit mask with waiters. Policy 0 waits for all bits of the
 * wait mask, policy 1 for any of them. */
QOR_API port_Status port_Event_Flag_Create(port_Event_Flag_Type *flag, uint32_t initial_mask);
QOR_API port_Status port_Event_Flag_Set(port_Event_Flag_Type flag, uint32_t bits);
QOR_API port_Status port_Event_Flag_Clear(port_Event_Flag_Type flag, uint32_t bits);
QOR_API port_Status port_Event_Flag_Wait(port_Event_Flag_Type flag, uint32_t wait_mask,
                                         uint32_t clear_mask, uint32_t policy,
                                         uint32_t timeout_ms, uint32_t *seen);
QOR_API port_Status port_Event_Flag_Peek(port_Event_Flag_Type flag, uint32_t *mask);
QOR_API port_Status port_Event_Flag_Delete(port_Event_Flag_Type flag);

/* Threads. The newer edition's priorities are -15..15 (15 most urgent), the
 * older edition's 0..255 (0 most urgent). An affinity mask of 0 leaves the
 * affinity unchanged. */
QOR_API port_Status port_Thread_Create(const char *name, uint32_t stack_size, int32_t priority,
                                       uintptr_t affinity_mask, port_Thread_Entry entry,
                                       void *argument, port_Thread_Handle *handle);
QOR_API port_Status port_Thread_Set_Priority(int32_t priority);
QOR_API port_Status port_Thread_Set_Handle_Priority(port_Thread_Handle thread, int32_t priority);
QOR_API port_Status port_Thread_Get_Priority(int32_t *priority);
QOR_API uint32_t port_Thread_Get_ID(void);
QOR_API port_Status port_Thread_Sleep(uint32_t milliseconds);
QOR_API port_Status port_Thread_Terminate(port_Thread_Handle thread);
QOR_API QOR_NORETURN void port_Thread_Exit(void);
#if QOR_OLDER_EDITION
QOR_API port_Status port_Thread_Wait(port_Thread_Handle thread);
QOR_API port_Status port_Priority_To_Windows(int32_t priority, int32_t *windows_priority);
QOR_API port_Status port_Thread_Destroy(void);
#else
QOR_API port_Status port_Thread_Wait(port_Thread_Handle thread, uint32_t timeout_ms);
#endif

/* Memory slots. A hook returns 0 for success; its result never blocks the
 * allocation or the free. */
typedef int (*port_Memory_Alloc_Hook)(void *address, size_t size);
typedef int (*port_Memory_Free_Hook)(void *address);
QOR_API void *port_Malloc(size_t size);
QOR_API void port_Free(void *address);
QOR_API port_Status port_Set_Memory_Alloc_Handler_Callback(port_Memory_Alloc_Hook hook);
QOR_API port_Status port_Set_Memory_Free_Handler_Callback(port_Memory_Free_Hook hook);

/* The system random source. The leading area belongs to the random
 * generator, which keeps its list node and bookkeeping there. */
typedef struct port_Random_Source {
  void *list_next;
  void *list_prev;
  int32_t countdown;
  uint16_t pool_index;
  uint8_t source_number;
  uint8_t sample_fill;
  uint8_t unused;
  uint8_t last_length;
  uint8_t sample[64];
  int (*open)(void);
  int (*close)(void);
  uint32_t (*gather)(void *buffer, uint32_t length);
  uint32_t poll_interval;
} port_Random_Source;

QOR_API int port_Random_Open(void);
QOR_API int port_Random_Close(void);
QOR_API uint32_t port_Random_Gather(void *buffer, uint32_t length);
QOR_API uint32_t port_Random_Source_Count(void);
QOR_API extern port_Random_Source *const port_Random_Sources[];

QOR_EXTERN_C_END

#endif
