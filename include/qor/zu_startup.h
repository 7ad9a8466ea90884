/* Library start-up and shut-down, and the set-up of the router, its label
 * database, its protocol stacks and the start barrier.
 *
 * Start-up, in this order:
 *   1. ZU_Initialization_Configure starts the port layer and the system
 *      clock handler, whose tick thread "systemClock" paces every timer.
 *   2. Read the configuration file into a configuration database
 *      (zu_config.h) and copy its sections into the process-wide records with
 *      configure_router_params, configure_database_params and
 *      configure_sync_params. Until its reader runs, each record holds the
 *      compiled-in values listed below.
 *   3. initialize_qor_router creates the label database and the router from
 *      those records (the first router becomes the default router).
 *   4. Build one protocol stack per transport; its top layer is the router's
 *      own layer (zu_get_router_protocol_module).
 *   5. register_qor_router_protocols registers and enables the stacks;
 *      bridge_qor_router_protocols optionally bridges every pair of them.
 *   6. Create endpoints and register labels.
 *   7. Optionally initialize_qor_sync and wait_qor_sync (zu_synchronization.h)
 *      hold the program until every participating node has started; they
 *      make the start barrier "SYNC_OBJECT" from the synchronization record.
 * Shut-down runs the same steps backwards: shutdown_qor_sync,
 * deregister_qor_router_protocols, the stacks' shut-downs, the endpoints'
 * deletes, shutdown_qor_router, ZU_Initialization_Shutdown.
 *
 * A reader may run again at any time before the object it feeds is created;
 * a change after the creation does not reach the created object. Each reader
 * overwrites every field it reads, with the default below when the key is
 * missing or its value does not convert (the configuration database logs a
 * value it refuses, with the file and line it came from). Numbers are
 * decimal unless noted; a thread stack size takes no sign (a negative one
 * is refused and the default stands).
 *
 * Section "ROUTER_CONFIG" (configure_router_params):
 *   key                                 default   compiled-in
 *   "DISPLAY_DEBUG_STATE"               0         0
 *   "DISPLAY_DEBUG_LABEL_MESSAGE"       0         0
 *   "DISPLAY_DEBUG_BRIDGE_REGISTRATION" 0         0
 *   "DISPLAY_DEBUG_ROUTER_DATABASE"     0         0
 *   "NODE_ID"                           0         0     (low 16 bits kept)
 *   "BUFFER_SIZE"                       256       256
 *   "ENABLE_REGISTRATION_MESSAGES"      1         1
 *   "ENABLE_PRIORITY_REGISTRATION"      0         0
 *   "REQUIRE_AUTHENTICATION"            0         0
 *   "TRANSMIT_OPTIONS" (hexadecimal)    0         0
 *   the registration thread: "THREAD_NAME", "THREAD_STACK_SIZE",
 *   "THREAD_PRIORITY", "THREAD_PRIORITY_STRING", "THREAD_AFFINITY";
 *   defaults and compiled-in "RouterRegistration", 2048, 0, 0 (older
 *   edition: no "THREAD_PRIORITY_STRING", priority 146 on the 0..255 scale).
 *
 * Section "DATABASE_CONFIG" (configure_database_params); defaults and
 * compiled-in values are equal:
 *   "REGISTRATION_TYPE"            2
 *   "INITIAL_NUMBER_QUERIES"       4
 *   "QUERIES_PER_ALLOC_BLOCK"      4
 *   "INITIAL_NUMBER_OBJECTS"       128
 *   "OBJECTS_PER_ALLOC_BLOCK"      32
 *   "DO_ALL_LABELS_REGISTRATION"   0
 *   "MAXIMUM_NUMBER_LABELS"        0 (stands for 65536): the most distinct
 *                                  labels the database holds, which bounds
 *                                  what peers' registrations can make it hold
 *                                  (zu_router_database.h)
 *   "MAXIMUM_REGISTRATIONS_PER_STACK" 0 (stands for 65536): the most
 *                                  registrations (label and media address)
 *                                  the peers of one stack can make the
 *                                  database hold (zu_router_database.h)
 *
 * Section "SYNC_CONFIG" (configure_sync_params; newer edition only), read key
 * by key ("THREAD_PRIORITY_STRING" is not read here):
 *   key                       default        compiled-in
 *   "NUM_NODES"               1              30
 *   "NUM_FINAL_PACKETS_SENT"  2              2
 *   "LABEL"                   273            273
 *   "DOMAIN"                  0              0
 *   "INTERVAL" (ms)           100            100
 *   "THREAD_NAME"             "SyncThread"   "syncThread"
 *   "THREAD_STACK_SIZE"       2048           1024
 *   "THREAD_PRIORITY"         0              0
 *   "THREAD_AFFINITY"         0              0
 *
 * The set-up functions are meant for the program's start-up and shut-down
 * thread; the router and database records and the system clock handler are
 * guarded, so concurrent calls do not corrupt them, but the order above is
 * the caller's to keep. */
#ifndef QOR_ZU_STARTUP_H
#define QOR_ZU_STARTUP_H

#include "qor_base.h"
#include "zu_config.h"
#include "zu_router_types.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* Starts the port layer (port_Configure) and then the system clock handler
 * on the default clock driver, with the tick period in microseconds and the
 * stack size, priority and affinity mask of its tick thread "systemClock".
 * 0; 5 (nothing is started) for a tick period of 0; 2 when the port layer or
 * the clock handler fails to start (a port layer that started stays up, and
 * the call may be repeated). The driver rounds the period down to whole
 * milliseconds and raises a period below 1 ms to 1 ms.
 * A call while the system clock handler made by an earlier call is running
 * returns 0 and changes nothing: the first handler, its tick period and its
 * tick thread stay. */
QOR_API ZU_Status ZU_Initialization_Configure(uint32_t tick_thread_stack_size,
                                              uint32_t tick_thread_priority,
                                              uint32_t tick_thread_affinity,
                                              uint32_t tick_microseconds);
/* Deletes the system clock handler made by ZU_Initialization_Configure, then
 * stops the port layer (port_Destroy). 0; 2 when there is no such handler or
 * its delete fails (the port layer then stays up), or when port_Destroy
 * fails (for instance while named objects remain). */
QOR_API ZU_Status ZU_Initialization_Shutdown(void);

/* Copy a section into its record: 0, or -1 for a null database (the record
 * is then unchanged). */
QOR_API int32_t configure_router_params(const config_database *database);
QOR_API int32_t configure_database_params(const config_database *database);
#if !QOR_OLDER_EDITION
QOR_API int32_t configure_sync_params(const config_database *database);
#endif

/* Creates the reference label database from the database record and a
 * router over it from the router record (no encryptor, no signer). With
 * registration messages on, the router starts its "RouterRegistration"
 * thread. The router, or null when either creation fails (a database made
 * before is deleted again). */
QOR_API ZU_Router_Type initialize_qor_router(void);
/* Deletes the router and then its label database. 0; 33 for a bad handle
 * (nothing is deleted) or when either delete fails. Deregister every stack
 * first. */
QOR_API ZU_Status shutdown_qor_router(ZU_Router_Type router);
/* The router's label database, or null for a null or deleted router. */
QOR_API ZU_Router_Database_Type get_qor_router_database(ZU_Router_Type router);

/* The stack arguments are arrays of stack tops (the router layers that the
 * stack builders return) with `count` entries; a null entry is skipped. Each
 * returns 0, or -1 for a null array, a count of 0 (bridging: below 2), or at
 * the first stack the router refuses; the stacks done before it stay done. */

/* ZU_Router_Register_Protocol(router, stacks[i], arguments[i]) for each
 * stack in order: attaches the stack, records it in the label database and
 * enables it (sockets, ports and threads start here). */
QOR_API int32_t register_qor_router_protocols(ZU_Router_Type router,
                                              const ZU_Router_Protocol_Type *stacks,
                                              const uint32_t *arguments, uint32_t count);
/* ZU_Router_Deregister_Protocol(router, stacks[i]) for each stack in order. */
QOR_API int32_t deregister_qor_router_protocols(ZU_Router_Type router,
                                                const ZU_Router_Protocol_Type *stacks,
                                                uint32_t count);
/* Bridges every ordered pair of different stacks (i, j), in the order i =
 * 0..count-1 and within it j = 0..count-1, with every label of every domain:
 * what peers on any stack register is passed to the peers of every other. */
QOR_API int32_t bridge_qor_router_protocols(ZU_Router_Type router,
                                            const ZU_Router_Protocol_Type *stacks,
                                            uint32_t count);
#if !QOR_OLDER_EDITION
/* The same with the bridge rule's media address, label and domain ranges
 * (inclusive) and pass-on flag (ZU_Router_Bridge_Protocol). */
QOR_API int32_t bridge_qor_router_protocols_specify_everything(
    ZU_Router_Type router, const ZU_Router_Protocol_Type *stacks, uint32_t count,
    uint32_t media_address, uint32_t label_low, uint32_t label_high, uint32_t domain_low,
    uint32_t domain_high, uint32_t pass_on);
#endif

QOR_EXTERN_C_END

#endif
