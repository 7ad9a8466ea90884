/* Signals: anonymous 32-bit masks that a thread waits on for all or any of a
 * set of bits. The waiting is done by a plug-in, replaceable per signal or
 * for the whole process; the built-in plug-in serves one waiter at a time. */
#ifndef QOR_ZU_SIGNAL_H
#define QOR_ZU_SIGNAL_H

#include "qor_base.h"
#include "port.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* Wait policies. */
#define ZU_SIGNAL_WAIT_ALL 0u
#define ZU_SIGNAL_WAIT_ANY 1u

struct zu_signal_plugin_operations;

/* The signal record. A plug-in reads and writes `mask`; it serialises its own
 * access to it. The plug-in's private data follows the record. */
typedef struct ZU_Signal_Record {
  uint32_t mask;
  const struct zu_signal_plugin_operations *plugin;
  void *private_data;
} ZU_Signal_Record;
typedef ZU_Signal_Record *ZU_Signal_Type;

/* A plug-in table.
 * init: prepares the private data (cleared before the call); a failure makes
 *   the creation fail with ZU_Status_PORT_ERROR.
 * wait: returns a port result once the condition (policy 0: all bits of the
 *   wait mask set, policy 1: any of them) holds, or when the timeout ends
 *   (port_Status_TIMEOUT).
 * set, clear: change the mask and return the new mask. */
typedef struct zu_signal_plugin_operations {
  uint32_t private_size;
  port_Status (*init)(void *private_data);
  void (*destroy)(void *private_data);
  port_Status (*wait)(void *private_data, ZU_Signal_Type signal, uint32_t wait_mask,
                      uint32_t policy, uint32_t timeout_ms);
  uint32_t (*set)(void *private_data, ZU_Signal_Type signal, uint32_t bits);
  uint32_t (*clear)(void *private_data, ZU_Signal_Type signal, uint32_t bits);
} zu_signal_plugin_operations;

QOR_API ZU_Signal_Type ZU_Signal_Create(uint32_t initial_mask,
                                        const zu_signal_plugin_operations *plugin,
                                        ZU_Status *status);
QOR_API ZU_Status ZU_Signal_Delete(ZU_Signal_Type signal);
QOR_API uint32_t ZU_Signal_Set(ZU_Signal_Type signal, uint32_t bits);
QOR_API uint32_t ZU_Signal_Clear(ZU_Signal_Type signal, uint32_t bits);
QOR_API uint32_t ZU_Signal_Peek_Mask(ZU_Signal_Type signal);
QOR_API ZU_Status ZU_Signal_Wait(ZU_Signal_Type signal, uint32_t wait_mask, uint32_t clear_mask,
                                 uint32_t policy, uint32_t timeout_ms, uint32_t *seen);
QOR_API ZU_Status ZU_Signal_Set_Plugin(const zu_signal_plugin_operations *plugin);

QOR_EXTERN_C_END

#endif
