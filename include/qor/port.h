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
 * generator, which keeps its list node and bookkeeping there (all zero until
 * the generator adds the source). The record type is `struct
 * port_Random_Source`; the name alone is the one descriptor itself, as with
 * `struct stat` beside `stat`. */
struct port_Random_Source {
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
};

QOR_API int port_Random_Open(void);
QOR_API int port_Random_Close(void);
QOR_API uint32_t port_Random_Gather(void *buffer, uint32_t length);
QOR_API uint32_t port_Random_Source_Count(void);
QOR_API extern struct port_Random_Source port_Random_Source;
/* port_Random_Sources[0] is &port_Random_Source. */
QOR_API extern struct port_Random_Source *const port_Random_Sources[];

/* Named-pipe message queues. A queue writes to the pipe named by its transmit
 * name (its writer thread "mqTxProcessor" owns that pipe and accepts one peer)
 * and reads from the pipe named by its receive name (the peer's). Messages keep
 * their boundaries; among queued messages the highest priority is written
 * first, equal priorities in the order they were sent. Pipe names are the
 * abstract Unix-domain socket names "qor.pipe.NAME"; NAME is at most
 * port_MQ_NAME_MAX bytes. */
#define port_MQ_NAME_MAX 98u
typedef struct port_MQ_Block *port_MQ_Type;
/* Null when a name is null, empty or too long, or memory cannot be had. */
QOR_API port_MQ_Type port_MQ_Create(const char *transmit_name, const char *receive_name);
/* Starts the writer; returns once it has made its transmit pipe (0), or -1
 * when it could not (the name is in use, or no memory). Messages must be
 * shorter than maximum_message_size. */
QOR_API port_Status port_MQ_Start(port_MQ_Type queue, uint32_t maximum_message_size,
                                  uint32_t maximum_message_count, uint32_t pipe_timeout_ms);
/* Copies the message into the transmit queue (8 slots); -1 when it is not
 * shorter than the maximum size, the writer is not running or all slots are
 * taken. */
QOR_API port_Status port_MQ_Send(port_MQ_Type queue, uint32_t reserved, const void *message,
                                 uint32_t length, uint32_t priority);
/* Does not wait: 0 with *received 0 while the peer's pipe does not exist or
 * holds no message; otherwise the next message, or as much of it as fits in
 * `size` bytes (the rest comes with the next receives). -1 when the peer has
 * gone (the next receive looks for its pipe again) or on a failure. */
QOR_API port_Status port_MQ_Receive(port_MQ_Type queue, uint32_t reserved, void *buffer,
                                    uint32_t size, uint32_t reserved_2, uint32_t *received);
/* Stops the writer (it is woken wherever it waits), waits up to 1000 ms for
 * it and frees the queue; -3 when the writer did not end in time, in which
 * case the queue's resources are kept rather than freed under it. */
QOR_API port_Status port_MQ_Close(port_MQ_Type queue);

/* IPv4 UDP sockets. A socket is a descriptor held in an integer of pointer
 * width; port_Socket_INVALID is no socket. An address has the layout of the
 * 16-byte IPv4 socket address: port and address in network byte order. */
typedef uintptr_t port_Socket_Type;
#define port_Socket_INVALID (~(port_Socket_Type)0)
typedef struct port_Socket_Address {
  uint16_t family;
  uint16_t port;
  uint32_t address;
  uint8_t zero[8];
} port_Socket_Address;

QOR_API port_Status port_Socket_Create(port_Socket_Type *new_socket);
/* A cleared address, or null when memory cannot be had. */
QOR_API port_Socket_Address *port_Socket_Allocate_Address(void);
QOR_API void port_Socket_Free_Address(port_Socket_Address *address);
/* -1, leaving the address unchanged, when the text is not a dotted-decimal
 * IPv4 address ("a.b.c.d"). */
QOR_API port_Status port_Socket_Set_Address(port_Socket_Address *address, uint16_t port,
                                            const char *dotted_address);
QOR_API port_Status port_Socket_Set_Receive_Timeout(port_Socket_Type socket_handle,
                                                    uint32_t timeout_ms);
QOR_API port_Status port_Socket_Bind(port_Socket_Type socket_handle,
                                     const port_Socket_Address *address);
/* One datagram; *sent gets the byte count, or -1 on failure. */
QOR_API port_Status port_Socket_Send(port_Socket_Type socket_handle, const void *data,
                                     uint32_t length, const port_Socket_Address *address,
                                     int32_t *sent);
/* Waits up to timeout_ms for one datagram (-3 when none came). *received
 * gets its length, or -1 on failure; a datagram longer than `size` is
 * discarded and reported as a failure (errno EMSGSIZE), never truncated. */
QOR_API port_Status port_Socket_Receive(port_Socket_Type socket_handle, void *buffer,
                                        uint32_t size, port_Socket_Address *from,
                                        uint32_t timeout_ms, int32_t *received);
QOR_API port_Status port_Socket_Close(port_Socket_Type socket_handle);

/* Serial ports: a tty device path (such as "/dev/ttyS0"), opened for
 * exclusive use in raw mode. Parity index: 0 none, 1 even, 2 odd, 3 space,
 * 4 mark. Stop bits 1 or 2; byte size 5 to 8. */
typedef struct port_Serial_Block *port_Serial_Type;
QOR_API port_Status port_Serial_Open(const char *device_name, uint32_t baud_rate,
                                     uint32_t byte_size, uint32_t stop_bits, uint32_t parity,
                                     uint32_t reserved, port_Serial_Type *port);
/* Waits without limit for data, then returns what has arrived, up to
 * `count` bytes; 0 when the port is being closed; -1 for a port that is not
 * open or a device failure. */
QOR_API int32_t port_Serial_Read(port_Serial_Type port, void *buffer, uint32_t count);
/* The bytes written (fewer when the port is closed meanwhile), or -1. */
QOR_API int32_t port_Serial_Write(port_Serial_Type port, const void *data, uint32_t count);
/* Wakes a blocked read or write, waits for it to return, then closes the
 * device and frees the port. */
QOR_API port_Status port_Serial_Close(port_Serial_Type port);
QOR_API port_Status port_Serial_Set_Timeouts(port_Serial_Type port);

/* The calling thread's last error number (errno). When `print` is not 0 it
 * also prints "Function <NAME> - Line LINE - Error code CODE: TEXT". */
QOR_API int32_t port_Print_Last_Error(uint32_t print, int32_t line, uint32_t reserved,
                                      const char *function_name);

QOR_EXTERN_C_END

#endif
