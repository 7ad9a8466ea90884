/* Synchronization objects: a start barrier across nodes.
 *
 * Every participating node runs one synchronization object on the same label
 * and domain. Application threads call ZU_Synchronization_Wait and are held
 * until the participants' reports say that enough of them have arrived. Each
 * object's service thread ("SyncThread" by default) sends its own state on the
 * label once per report period and collects the reports of every node (its
 * own included), keyed by the source node number that the router stamps into
 * every message.
 *
 * Report (the payload of a labeled message on the label and domain): one u32
 * in the sender's byte order (not converted between nodes):
 *   mode 0 (counting)   the sender's local arrivals in the current cycle;
 *   mode 1 (readiness)  1 when the sender's local arrivals have reached its
 *                       count, else 0.
 * Reports of any other size are ignored.
 *
 * A cycle: ZU_Synchronization_Start; arrivals counted and reports sent every
 * period; release (every waiter woken) when the sum of the latest values of
 * the recorded nodes reaches the count (mode 0) or the expected number of
 * nodes (mode 1); then NUM_FINAL_PACKETS_SENT more reports, after which the
 * cycle ends and the object is idle until the next Start. At most `expected`
 * distinct nodes are recorded per cycle; reports of further nodes, and
 * reports that arrive while no cycle is in progress, are dropped.
 *
 * The report timer runs on the system clock handler, which must exist when
 * the object is created. */
#ifndef QOR_ZU_SYNCHRONIZATION_H
#define QOR_ZU_SYNCHRONIZATION_H

#include "qor_base.h"
#include "zu_router_types.h"
#include "zu_status.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Synchronization_Record *ZU_Synchronization_Type;

#define ZU_SYNCHRONIZATION_MODE_COUNTING 0u
#define ZU_SYNCHRONIZATION_MODE_READINESS 1u

/* Configuration (section "SYNC_CONFIG"), read once at creation. */
typedef struct zu_synchronization_configuration_structure {
  /* The most nodes whose reports are recorded; also the depth of the
   * object's receive queue. */
  uint32_t NUM_NODES;
  /* Reports still sent after the release. */
  uint32_t NUM_FINAL_PACKETS_SENT;
  /* Where the reports travel (the domain at most 65535). */
  uint32_t LABEL;
  uint32_t DOMAIN;
  /* The router on which the object's endpoint is made; null: the default. */
  ZU_Router_Type router;
  /* Report period, milliseconds. */
  uint32_t INTERVAL;
  /* The service thread; a null name means "SyncThread". */
  thread_spec SYNC_THREAD;
} zu_synchronization_configuration_structure;

/* Creates (or attaches by name; an empty or null name makes an unnamed
 * object) a synchronization object. Type 0, 1 or 2. Without a configuration
 * record: one node, and zeros for everything else. A named create of an
 * existing name returns that object unchanged, with one more reference.
 * Null with *status: 5 bad type or a node count whose table cannot be sized,
 * 33 no system clock handler, else the status of the first part that could
 * not be made (everything made before is released again). */
QOR_API ZU_Synchronization_Type ZU_Synchronization_Create_Dynamic(
    const char *name, uint32_t type,
    const zu_synchronization_configuration_structure *configuration,
    uint32_t memory_attribute, ZU_Status *status);
/* Starts a cycle: mode 0 or 1; `expected` (the most nodes recorded, and in
 * mode 1 the ready nodes needed) from 1 to NUM_NODES; `count` is the total
 * of arrivals needed (mode 0) or this node's local arrivals that make it
 * ready (mode 1). 5 for a bad argument, 16 while a cycle is in progress,
 * 2 when the report timer cannot be armed, 33 for a bad handle. */
QOR_API ZU_Status ZU_Synchronization_Start(ZU_Synchronization_Type synchronization,
                                           uint32_t mode, uint32_t count, uint32_t expected);
/* Arrives and waits for the release (QOR_WAIT_FOREVER without limit). In
 * mode 0 the caller whose arrival makes the local arrivals equal the count
 * passes at once; after the release every later caller of the cycle passes
 * at once. 0 released, 14 timeout, 10 aborted (the object is being
 * deleted), 2 error, 34 no cycle started, 33 bad handle. */
QOR_API ZU_Status ZU_Synchronization_Wait(ZU_Synchronization_Type synchronization,
                                          uint32_t timeout_ms);
/* Drops one reference: 43 while other holders remain. The last one stops the
 * service thread (a thread in the released phase first sends its remaining
 * final reports, for at most about a second) and frees the object. 16 (and
 * nothing changes) while a cycle is in progress with waiters inside; 33 for
 * a bad handle. */
QOR_API ZU_Status ZU_Synchronization_Delete(ZU_Synchronization_Type synchronization);

#if !QOR_OLDER_EDITION
/* Start-up barrier on the object "SYNC_OBJECT", made from the process's
 * synchronization configuration record (compiled-in values: 30 nodes, 2
 * final reports, label 273, domain 0, 100 ms, thread "syncThread" with a
 * 1024-byte stack). initialize_qor_sync stores the router (null: the default
 * router) in the record, creates the object and starts a mode-0 cycle with
 * the given count (the total of wait_qor_sync calls over all nodes),
 * recording up to NUM_NODES nodes; the status of the creation or of the
 * start. wait_qor_sync waits without limit. shutdown_qor_sync deletes the
 * object and forgets the handle; it keeps the handle when the delete answered
 * 16 (waiters inside: retry) or 43 (a repeated initialize_qor_sync attached
 * to the object again: each initialize is matched by a shutdown); 33 before
 * initialize_qor_sync. */
QOR_API ZU_Status initialize_qor_sync(ZU_Router_Type router, uint32_t start_count);
QOR_API ZU_Status wait_qor_sync(void);
QOR_API ZU_Status shutdown_qor_sync(void);
#endif

QOR_EXTERN_C_END

#endif
