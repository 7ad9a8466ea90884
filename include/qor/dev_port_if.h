/* Device port interface: one way for a media binding to reach a
 * byte-oriented device whatever kind it is.
 *
 * The caller names a device kind (0 to 16) in a device record;
 * dev_port_if_SelectDevice attaches a table of that kind's operations to the
 * record, and the other calls dispatch through it: open, close, read and
 * write (in chunks when the device takes less at a time than asked),
 * timeouts and two state queries. The table is allocated per record and is
 * writable, so that a driver can put its own operations into its slots; it
 * stays attached (free it with ZU_Free when the record is done with).
 *
 * Every kind of this library is a placeholder: open fails, reads and writes
 * move nothing and give -1, set-up, close and the timeouts answer
 * ZU_Status_WRONG_DIRECTION (55), the maximum chunks are 0xFFFFFFFF (kind
 * 11: 55) and both state queries report all zeros.
 *
 * The record is passed by value to every call but dev_port_if_SelectDevice,
 * so the handle a kind's open returns reaches only its post-open set-up
 * (slot 3): a driver must bring the handle into the caller's record itself.
 * The later calls pass the record's handle field. */
#ifndef QOR_DEV_PORT_IF_H
#define QOR_DEV_PORT_IF_H

#include "qor_base.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

#define DEV_PORT_IF_DEVICE_KINDS 17u

/* Eight words returned by value; only the first word of the write-readiness
 * state has a fixed meaning: 1 = ready for the next write chunk. */
typedef struct dev_port_if_state_structure {
  uint32_t words[8];
} dev_port_if_state_structure;

/* One kind's operations, slots in this order. */
typedef struct dev_port_if_operations_structure {
  int32_t (*open)(void); /* device handle, negative on failure */
  int32_t (*read)(int32_t handle, void *buffer, uint32_t length);        /* bytes read */
  int32_t (*write)(int32_t handle, const void *buffer, uint32_t length); /* bytes written */
  ZU_Status (*post_open)(int32_t handle);
  ZU_Status (*close)(int32_t handle);
  ZU_Status (*set_read_timeout)(int32_t handle, uint32_t timeout_ms);
  uint32_t (*maximum_read_chunk)(int32_t handle);
  ZU_Status (*set_write_timeout)(int32_t handle, uint32_t timeout_ms);
  uint32_t (*maximum_write_chunk)(int32_t handle);
  dev_port_if_state_structure (*write_readiness_state)(int32_t handle);
  dev_port_if_state_structure (*device_state)(int32_t handle);
} dev_port_if_operations_structure;

typedef struct dev_port_if_device_structure {
  int32_t handle;                              /* what the kind's open produced */
  uint32_t kind;                               /* 0 to 16, set by the caller */
  dev_port_if_operations_structure *operations; /* set by dev_port_if_SelectDevice */
} dev_port_if_device_structure;

/* Attaches a new table filled with the kind's operations: 0; 32
 * (ZU_Status_INVALID_DEVICE) for a kind above 16 (nothing is attached); 3 for
 * a null record; 1 when the table cannot be allocated. */
QOR_API ZU_Status dev_port_if_SelectDevice(dev_port_if_device_structure *device);

/* The calls below give 32 (or -1 where a byte count is the result) for a
 * record with no table or a table with the slot they need empty. */

/* 2 when the kind's open returns a negative handle; else the post-open
 * set-up's result for the returned handle. */
QOR_API ZU_Status dev_port_if_Open(dev_port_if_device_structure device);
QOR_API ZU_Status dev_port_if_Close(dev_port_if_device_structure device);
QOR_API ZU_Status dev_port_if_Set_Timeout_Read(dev_port_if_device_structure device,
                                               uint32_t timeout_ms);
/* Also bounds how long a chunked write waits for the device to be ready. */
QOR_API ZU_Status dev_port_if_Set_Timeout_Write(dev_port_if_device_structure device,
                                                uint32_t timeout_ms);
/* Bytes read, never more than `length`; -1 on failure (a driver result that
 * is negative or larger than asked, a null buffer, a length above
 * 0x7FFFFFFF, a maximum read chunk of 0). A read longer than the maximum
 * chunk goes in chunks and stops at the first chunk that brings nothing or
 * fails: the bytes read so far, or -1 when a failure came first. */
QOR_API int32_t dev_port_if_Read(dev_port_if_device_structure device, void *buffer,
                                 uint32_t length);
/* `length` when every byte was written, else -1 (a short, negative or
 * larger driver result, a maximum write chunk of 0, a device that does not
 * become ready). A write longer than the maximum chunk goes in chunks; before
 * each, the write-readiness state is asked until it reports ready, with
 * short sleeps, for at most the last write timeout set through
 * dev_port_if_Set_Timeout_Write on this record's table (1000 ms when none
 * was set). */
QOR_API int32_t dev_port_if_Write(dev_port_if_device_structure device, const void *buffer,
                                  uint32_t length);
/* The device state into *state and the write-readiness state into
 * *write_readiness; a null pointer is skipped. */
QOR_API void dev_port_if_GetState(dev_port_if_device_structure device,
                                  dev_port_if_state_structure *state,
                                  dev_port_if_state_structure *write_readiness);

QOR_EXTERN_C_END

#endif
