/* Memory-mapped I/O: device memory (registers or shared memory at fixed
 * addresses) connected to the messaging system.
 *
 * Four layers:
 *   transfer functions  move a block of elements between a local buffer and
 *                       device memory, each side with its own element width
 *                       and stride;
 *   periodic reads      read a table of entries every so many ticks of a
 *                       fixed tick, or when the application raises event
 *                       bits, into local memory or up a protocol stack;
 *   the device service  answers messages: a message with an entry's write
 *                       label writes its data to the device, one with an
 *                       entry's read-request label is answered with the
 *                       device's data under the entry's reply label;
 *   the media binding   puts the same table at the bottom of a protocol
 *                       stack (zu_get_media_binding_memory_mapped_io).
 *
 * Device memory is whatever address the application gives. The element
 * transfer functions touch each device element exactly once at its width
 * (an aligned element with one access of that width, an unaligned one with
 * a byte copy), so no device access is merged, split across elements or
 * dropped; zu_memory_mapped_transfer_memcpy_memory_copy is one block copy
 * and makes no such promise. Transfers take no lock: device memory that two
 * threads must not touch at once needs a transfer function of its own that
 * serialises its accesses.
 *
 * Every refusal below touches no memory. */
#ifndef QOR_ZU_MEMORY_MAPPED_H
#define QOR_ZU_MEMORY_MAPPED_H

#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_status.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Width codes of local and device elements. */
#define ZU_MEMORY_MAPPED_WIDTH_8 0u  /* 1 byte */
#define ZU_MEMORY_MAPPED_WIDTH_16 1u /* 2 bytes */
#define ZU_MEMORY_MAPPED_WIDTH_32 2u /* 4 bytes */
#define ZU_MEMORY_MAPPED_WIDTH_64 3u /* 8 bytes */

/* Operations of a transfer function. */
#define ZU_MEMORY_MAPPED_INITIALIZE 0u
#define ZU_MEMORY_MAPPED_SHUTDOWN 1u
#define ZU_MEMORY_MAPPED_READ 2u  /* device to local */
#define ZU_MEMORY_MAPPED_WRITE 3u /* local to device */

/* Event flag bits of a periodic read object: bits 0 to 29 ask for event
 * reads (zu_memory_mapped_periodic_read_initiate); bit 30 stops its thread
 * and bit 31 is its tick, both the library's own. */
#define ZU_MEMORY_MAPPED_EVENT_BITS 0x3FFFFFFFu

/* Enable mask of a periodic read object. */
#define ZU_MEMORY_MAPPED_ENABLE_TICK_READS 1u
#define ZU_MEMORY_MAPPED_ENABLE_EVENT_READS 2u

/* The memory of one entry. Its transfer size, the bytes its local side
 * spans, is the larger of local width x count and local stride x count; a
 * descriptor whose transfer size or device span does not fit 32 bits is
 * refused. */
typedef struct zu_memory_mapped_device_structure {
  void *local_address;    /* local buffer, or null */
  uint32_t local_type;    /* width code of local elements */
  uint32_t local_stride;  /* bytes from one local element to the next */
  void *device_address;   /* first device element */
  uint32_t device_type;   /* width code of device elements */
  uint32_t device_stride; /* bytes from one device element to the next */
  uint32_t element_count; /* elements per transfer */
} zu_memory_mapped_device_structure;

/* Moves the descriptor's elements (operation 2: device to local; 3: local to
 * device) or initialises / shuts down its device (0, 1). A local override,
 * when not null, replaces the descriptor's local address for this call; a
 * count override other than 0 replaces its element count and may not
 * exceed it. */
typedef ZU_Status (*zu_memory_mapped_transfer_function)(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override);

/* One entry of a table. Labels of 0 mean "none" and never match a message. */
typedef struct zu_memory_mapped_entry_structure {
  zu_memory_mapped_transfer_function transfer_function;
  uint32_t period;             /* ticks between periodic reads; 0: never on ticks */
  uint32_t event_mask;         /* event bits (0 to 29) that trigger a read of this entry */
  uint32_t write_label;        /* messages with this label write their data to the device */
  uint32_t reply_label;        /* label of read replies and of periodic reads sent out */
  uint32_t read_request_label; /* messages with this label ask for a read */
  uint32_t domain;             /* domain of the messages this entry sends */
  zu_memory_mapped_device_structure device;
  uint32_t reserved;
} zu_memory_mapped_entry_structure;

/* Handles. */
typedef struct zu_memory_mapped_periodic_read_structure zu_memory_mapped_periodic_read_structure;
typedef struct zu_memory_mapped_service_structure zu_memory_mapped_service_structure;

/* ---- transfer functions ----
 *
 * The result of the function's operation 0, 1, 2 or 3; 3 for a null
 * function. */
QOR_API ZU_Status zu_memory_mapped_initialize(const zu_memory_mapped_device_structure *device,
                                              zu_memory_mapped_transfer_function transfer);
QOR_API ZU_Status zu_memory_mapped_shutdown(const zu_memory_mapped_device_structure *device,
                                            zu_memory_mapped_transfer_function transfer);
QOR_API ZU_Status zu_memory_mapped_read(const zu_memory_mapped_device_structure *device,
                                        void *local_override, uint32_t count_override,
                                        zu_memory_mapped_transfer_function transfer);
QOR_API ZU_Status zu_memory_mapped_write(const zu_memory_mapped_device_structure *device,
                                         void *local_override, uint32_t count_override,
                                         zu_memory_mapped_transfer_function transfer);

/* The four ready-made transfer functions. Operations 0 and 1 do nothing; 2
 * and 3 copy count elements, advancing each side by its stride, and give 0.
 * Each refuses with ZU_Status_INVALID_PARAMETER (5), for every operation, a
 * descriptor it does not accept, an operation above 3, a width code above 3,
 * a count override above the descriptor's count, or a transfer size or
 * device span beyond 32 bits; for operations 2 and 3 also a null local or
 * device address (with a count above 0). A null descriptor gives 3.
 *   memory_copy         any widths and strides; each element is widened
 *                       with zeros or narrowed to its low-order bytes
 *   byte_memory_copy    both types 0, both strides 1: byte by byte
 *   int_memory_copy     both types 2, both strides 4: 32-bit word by word
 *   memcpy_memory_copy  both types 0, both strides 1: one block copy */
QOR_API ZU_Status zu_memory_mapped_transfer_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override);
QOR_API ZU_Status zu_memory_mapped_transfer_byte_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override);
QOR_API ZU_Status zu_memory_mapped_transfer_int_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override);
QOR_API ZU_Status zu_memory_mapped_transfer_memcpy_memory_copy(
    const zu_memory_mapped_device_structure *device, uint32_t operation, void *local_override,
    uint32_t count_override);

/* ---- periodic reads ----
 *
 * A periodic read object reads its entries on its own thread: on every tick
 * of the tick period (milliseconds on the system clock handler; 0: no tick)
 * each entry with a period counts down and is read when its count runs out,
 * and on every zu_memory_mapped_periodic_read_initiate each entry whose
 * event mask shares a bit with the bits raised is read. One wake of the
 * thread may serve both. Reads happen only as the enable mask allows, and it
 * is 0 at start. A read goes into the entry's local address; an entry
 * without one is read only by a device service's or a binding's object,
 * which send its data out under the entry's reply label and domain.
 *
 * The entries are kept by pointer: the table must outlive the object.
 *
 * Start: 0; 1 when the object cannot be allocated; 3 for a null object
 * pointer or a null table with entries; 5 for an entry without a transfer
 * function or with a descriptor the library can tell is unusable (a width
 * code above 3, a transfer size beyond 32 bits); the failing status of an
 * entry's device initialise (operation 0; the entries initialised before it
 * are shut down again), of the event flag, event, timer or thread. Nothing is
 * left running on failure and the object written out is null. */
QOR_API ZU_Status zu_memory_mapped_periodic_read_start(
    uint32_t entry_count, const zu_memory_mapped_entry_structure *entries,
    uint32_t tick_period_ms, const thread_spec *thread,
    zu_memory_mapped_periodic_read_structure **object);
/* Sets the enable mask (ZU_MEMORY_MAPPED_ENABLE_*); 0, or 33. */
QOR_API ZU_Status zu_memory_mapped_periodic_read_enable(
    zu_memory_mapped_periodic_read_structure *object, uint32_t enable_mask);
/* Raises event bits (bits 30 and 31 are ignored); the event flag's status,
 * or 33. */
QOR_API ZU_Status zu_memory_mapped_periodic_read_initiate(
    zu_memory_mapped_periodic_read_structure *object, uint32_t event_bits);
/* Stops the timer, stops and joins the thread without a time limit, deletes
 * the timer, the event and the event flag, shuts every entry's device down
 * (operation 1) and frees the object; later calls with the handle give 33.
 * 0, the last failing status, or 33. */
QOR_API ZU_Status zu_memory_mapped_periodic_read_shutdown(
    zu_memory_mapped_periodic_read_structure *object);

/* ---- device service ----
 *
 * An anonymous endpoint on the router (null: the default router) in the
 * given domain, registered for every entry's non-zero write and read-request
 * labels, served by a thread of its own, beside a periodic read object for
 * the same entries with tick reads enabled. A message with an entry's write
 * label writes its data to the device; a message shorter than the entry's
 * transfer size writes nothing (it is counted). A message with an entry's
 * read-request label is answered with the device's data under the entry's
 * reply label, in the entry's domain, with the transfer size as data size.
 * Every entry a label matches is served, in order. A message the service's
 * message cannot take (one sealed for an encryptor it lacks) is dropped and
 * counted. Periodic reads of entries without a local address are sent from
 * the service's endpoint as read replies are.
 *
 * Start: 0; 1 when the service cannot be allocated; 3 for a null service
 * pointer; the periodic read start's refusals; else the failing status of
 * the endpoint, the message, a registration or a thread. On failure
 * nothing is left running and the handle written out is null. The periodic
 * read object is written out when `periodic_read` is not null. */
QOR_API ZU_Status zu_memory_mapped_service_start(
    ZU_Router_Type router, uint32_t entry_count, uint32_t domain,
    const zu_memory_mapped_entry_structure *entries, uint32_t tick_period_ms,
    const thread_spec *service_thread, const thread_spec *periodic_read_thread,
    zu_memory_mapped_service_structure **service,
    zu_memory_mapped_periodic_read_structure **periodic_read);
/* Stops the service thread, withdraws the labels, shuts the periodic read
 * object down, deletes the endpoint and the message and frees the service;
 * 0, the last failing status, or 33. */
QOR_API ZU_Status zu_memory_mapped_service_shutdown(zu_memory_mapped_service_structure *service);

/* ---- media binding ----
 *
 * Configuration record of the binding; the layer copies it, but the entries
 * are kept by pointer and must outlive the layer. */
typedef struct zu_media_binding_memory_mapped_io_configuration_structure {
  uint32_t entry_count;
  uint32_t domain; /* domain of the label registrations */
  const zu_memory_mapped_entry_structure *entries;
  uint32_t tick_period_ms;
  thread_spec periodic_read_thread;
} zu_media_binding_memory_mapped_io_configuration_structure;

/* The binding's operations table.
 *   initialize  starts the layer's periodic read object (its status; 3 for
 *               a null record)
 *   enable      registers every entry's non-zero write and read-request
 *               label with the router's label database for the stack, the
 *               entry's index as media address, in the record's domain,
 *               then enables tick reads; 11 without a router
 *   disable     disables the reads, withdraws the registrations; 11 without
 *               a router
 *   delete      shuts the periodic read object down
 *   transmit    13 while the layer is disabled (the buffer stays with the
 *               caller); otherwise the buffer is taken (0) and released:
 *               for a labeled message whose media address names an entry,
 *               a message with the entry's write label writes its payload
 *               to the device (a payload shorter than the transfer size
 *               writes nothing), one with its read-request label is
 *               answered up the stack with the device's data under the
 *               entry's reply label in the request's domain; anything else
 *               (another message type, a bad header, a media address
 *               beyond the table, no buffer for a reply) is dropped and
 *               counted
 *   receive     always ZU_Status_WRONG_DIRECTION (55; the older edition: 2)
 * Periodic reads of entries without a local address go up the stack as
 * labeled messages under the entry's reply label and domain; with no buffer
 * free in the stack's pool that read is skipped. */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_memory_mapped_io(
    void);

QOR_EXTERN_C_END

#endif
