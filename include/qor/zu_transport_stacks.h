/* Ready-made protocol stacks, one per transport, built from process-wide
 * configuration records that the section readers below fill from a
 * configuration database (zu_config.h). docs/configuration.md lists every
 * section, key, default and compiled-in value.
 *
 * Transports and their stacks, top layer first (the top layer is always the
 * router's own layer, zu_get_router_protocol_module):
 *   udp (sets 0..24)  router; simple registration; decoupling; UDP
 *   udpf              router; simple registration; decoupling; fragmentation; UDP
 *   udp_raw           router; adaptation; raw UDP
 *   local             no layers: a buffer pool only
 *   mq                router; simple registration; decoupling; MQ
 *   mqf               router; simple registration; decoupling; fragmentation; MQ
 *   serial            router; simple registration; decoupling; fragmentation;
 *                     serial (zu_serial_binding.h)
 *   serial without fragmentation
 *                     router; simple registration; decoupling; serial
 *   tcp               router; TCP socket (zu_tcp_binding.h)
 * The two serial stacks share every record and the built state: only one of
 * them can stand at a time.
 * In the stacks with fragmentation the decoupling layer sits directly under
 * simple registration, so that the router message header, media address and
 * quality-of-service word travel inside the data that the fragmentation layer
 * carries.
 * All layers of a stack share one fixed linked-list buffer pool
 * (zu_get_router_buffer_linkedlist) made from the transport's pool list.
 *
 * Order of use: the readers (each may run again; a text it stored before is
 * freed), the builder, register_qor_router_protocols (zu_startup.h), ...,
 * deregister_qor_router_protocols, the shut-down. A reader that is never
 * called leaves its record at the compiled-in values, which differ from the
 * readers' defaults in places.
 *
 * Readers: 0, or -1 for a null database (nothing changed), a missing set,
 * no "POOL_ENTRY" element (the pool list stays as it was), missing pipe
 * names (mq, mqf) or no memory for a text. A value that does not convert or
 * does not fit its field is logged with its file and line and the default
 * stands.
 *
 * Sections are matched by prefix: a standard section name such as
 * "UDP_MEDIA_BINDING_CONFIG" also reads a section named
 * "UDP_MEDIA_BINDING_CONFIG_2", and the first match in the file that holds
 * a key supplies it. "POOL_ENTRY" lines of every matching section add up.
 *
 * Builders return the stack's top layer, or ZU_STACK_BUILD_FAILED (never
 * null, which register_qor_router_protocols would skip); a failed build
 * leaves nothing behind and puts the compiled-in pool list back. A second
 * build of a transport that is built is refused and changes nothing. A
 * router layer named by its record's protocol name is a registry object, so
 * two stacks under one name cannot stand together: the second build fails.
 *
 * Shut-downs take a stack apart (unbind, layers deleted bottom first, the
 * compiled-in pool list back, the pool deleted): 0; -1 when the transport is
 * not built, or while any of its layers is still enabled (deregister it
 * first; nothing is touched then). */
#ifndef QOR_ZU_TRANSPORT_STACKS_H
#define QOR_ZU_TRANSPORT_STACKS_H

#include "qor_base.h"
#include "zu_config.h"
#include "zu_router_types.h"

QOR_EXTERN_C_BEGIN

/* What a failed stack build returns: the all-ones handle. */
#define ZU_STACK_BUILD_FAILED ((ZU_Router_Protocol_Type)(~(uintptr_t)0))

/* Number of UDP configuration sets; set 0 always exists. */
#define ZU_UDP_CONFIGURATION_SETS 25

/* ---- Section readers of single-stack transports ------------------------------ */

/* "ROUTER_BUFFER_POOLS": "POOL_ENTRY = buffers, size", one line per size
 * class in the order the pool searches them (a missing or refused value is
 * 10). The list replaces the one read before. */
QOR_API int32_t configure_udpf_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_udp_raw_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_local_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_serial_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_tcp_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_mq_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_mqf_buffer_pools_params(const config_database *database);

/* The router layer: "PROTOCOL_NAME" from "UDP_MEDIA_BINDING_CONFIG" (udpf,
 * mqf) or "UDP_RAW_MEDIA_BINDING_CONFIG" (udp_raw), the two switches from
 * "ROUTER_PROTOCOL_CONFIG". The local, serial, tcp and mq forms read nothing
 * (their router layers are unnamed). */
QOR_API int32_t configure_udpf_router_protocol_params(const config_database *database);
QOR_API int32_t configure_udp_raw_router_protocol_params(const config_database *database);
QOR_API int32_t configure_local_router_protocol_params(const config_database *database);
QOR_API int32_t configure_serial_router_protocol_params(const config_database *database);
QOR_API int32_t configure_tcp_router_protocol_params(const config_database *database);
QOR_API int32_t configure_mq_router_protocol_params(const config_database *database);
QOR_API int32_t configure_mqf_router_protocol_params(const config_database *database);

/* "BASIC_REGISTRATION_CONFIG". */
QOR_API int32_t configure_udpf_simple_registration_protocol_params(const config_database *database);
QOR_API int32_t configure_serial_simple_registration_protocol_params(
    const config_database *database);
QOR_API int32_t configure_mq_simple_registration_protocol_params(const config_database *database);
QOR_API int32_t configure_mqf_simple_registration_protocol_params(const config_database *database);

/* "FRAGMENT_PROTOCOL_CONFIG". */
QOR_API int32_t configure_udpf_fragmentation_params(const config_database *database);
QOR_API int32_t configure_serial_fragmentation_params(const config_database *database);
QOR_API int32_t configure_mqf_fragmentation_params(const config_database *database);

/* "DECOUPLER_PROTOCOL_CONFIG". */
QOR_API int32_t configure_mq_decoupler_protocol_params(const config_database *database);
#if QOR_OLDER_EDITION
/* The decoupling layers of the fragmenting stacks (the serial one serves
 * both serial stacks). */
QOR_API int32_t configure_udpf_decoupler_protocol_params(const config_database *database);
QOR_API int32_t configure_serial_decoupler_protocol_params(const config_database *database);
QOR_API int32_t configure_mqf_decoupler_protocol_params(const config_database *database);
#endif

/* "ADAPTER_PROTOCOL_CONFIG". */
QOR_API int32_t configure_udp_raw_adapter_protocol_params(const config_database *database);

/* The media-binding sections: "UDP_MEDIA_BINDING_CONFIG" (udpf),
 * "UDP_RAW_MEDIA_BINDING_CONFIG", "SERIAL_MEDIA_BINDING_CONFIG",
 * "TCP_MEDIA_BINDING_CONFIG", "MQ_MEDIA_BINDING_CONFIG" (mq, mqf). */
QOR_API int32_t configure_udpf_media_binding_params(const config_database *database);
QOR_API int32_t configure_udp_raw_media_binding_params(const config_database *database);
QOR_API int32_t configure_serial_media_binding_params(const config_database *database);
QOR_API int32_t configure_tcp_media_binding_params(const config_database *database);
QOR_API int32_t configure_mq_media_binding_params(const config_database *database);
QOR_API int32_t configure_mqf_media_binding_params(const config_database *database);

/* ---- Builders and shut-downs of single-stack transports ---------------------- */

QOR_API ZU_Router_Protocol_Type udpf_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t udpf_media_binding_shutdown(void);
QOR_API ZU_Router_Protocol_Type udp_raw_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t udp_raw_media_binding_shutdown(void);
/* Makes the local transport's buffer pool only: 0 (there is no layer; a 0
 * in the array given to register_qor_router_protocols is skipped), or -1. */
QOR_API int32_t local_media_binding_configure(void);
QOR_API int32_t local_media_binding_shutdown(void);
/* The mq stack's router layer is unnamed; the mqf stack's takes
 * "PROTOCOL_NAME" of "UDP_MEDIA_BINDING_CONFIG" (default "UDP_MB"), so an
 * mqf and a udpf stack in one process need distinct names. */
QOR_API ZU_Router_Protocol_Type mq_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t mq_media_binding_shutdown(void);
QOR_API ZU_Router_Protocol_Type mqf_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t mqf_media_binding_shutdown(void);
/* The serial stacks (their router layers are unnamed). Building either while
 * one of them stands fails; either shut-down takes apart the one that
 * stands. */
QOR_API ZU_Router_Protocol_Type serial_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t serial_media_binding_shutdown(void);
QOR_API ZU_Router_Protocol_Type serial_media_binding_configure_no_frag(ZU_Router_Type router);
QOR_API int32_t serial_media_binding_shutdown_no_frag(void);
/* The tcp stack: the router's own layer (unnamed) over the TCP binding. */
QOR_API ZU_Router_Protocol_Type tcp_media_binding_configure(ZU_Router_Type router);
QOR_API int32_t tcp_media_binding_shutdown(void);

/* ---- Compiled-in pool lists ---------------------------------------------------
 * Each single-stack transport's compiled-in pool list is used by a build when
 * no "ROUTER_BUFFER_POOLS" list was read (or after a shut-down put it back).
 * These change or read one entry of it: the first for udpf, the last for
 * local, serial, tcp, mq and mqf. */
QOR_API void configure_udpf_media_binding_set_default_max_buffer_pool_bin(
    uint32_t number_of_buffers, uint32_t buffer_size);
QOR_API void configure_udpf_media_binding_set_default_max_number_buffers(
    uint32_t number_of_buffers);
QOR_API void configure_udpf_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API void configure_udpf_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size);
QOR_API uint32_t configure_udpf_media_binding_get_default_max_number_buffers(void);
QOR_API uint32_t configure_udpf_media_binding_get_default_max_buffer_size(void);
QOR_API void configure_local_media_binding_set_default_max_buffer_pool_bin(
    uint32_t number_of_buffers, uint32_t buffer_size);
QOR_API void configure_local_media_binding_set_default_max_number_buffers(
    uint32_t number_of_buffers);
QOR_API void configure_local_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API void configure_local_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size);
QOR_API uint32_t configure_local_media_binding_get_default_max_number_buffers(void);
QOR_API uint32_t configure_local_media_binding_get_default_max_buffer_size(void);
QOR_API void configure_serial_media_binding_set_default_max_buffer_pool_bin(
    uint32_t number_of_buffers, uint32_t buffer_size);
QOR_API void configure_serial_media_binding_set_default_max_number_buffers(
    uint32_t number_of_buffers);
QOR_API void configure_serial_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API void configure_serial_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size);
QOR_API uint32_t configure_serial_media_binding_get_default_max_number_buffers(void);
QOR_API uint32_t configure_serial_media_binding_get_default_max_buffer_size(void);
QOR_API void configure_tcp_media_binding_set_default_max_buffer_pool_bin(uint32_t number_of_buffers,
                                                                         uint32_t buffer_size);
QOR_API void configure_tcp_media_binding_set_default_max_number_buffers(uint32_t number_of_buffers);
QOR_API void configure_tcp_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API void configure_tcp_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size);
QOR_API uint32_t configure_tcp_media_binding_get_default_max_number_buffers(void);
QOR_API uint32_t configure_tcp_media_binding_get_default_max_buffer_size(void);
QOR_API void configure_mq_media_binding_set_default_max_buffer_pool_bin(uint32_t number_of_buffers,
                                                                        uint32_t buffer_size);
QOR_API void configure_mq_media_binding_set_default_max_number_buffers(uint32_t number_of_buffers);
QOR_API void configure_mq_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API void configure_mq_media_binding_get_default_max_buffer_pool_bin(uint32_t *number_of_buffers,
                                                                        uint32_t *buffer_size);
QOR_API uint32_t configure_mq_media_binding_get_default_max_number_buffers(void);
QOR_API uint32_t configure_mq_media_binding_get_default_max_buffer_size(void);
QOR_API void configure_mqf_media_binding_set_default_max_buffer_pool_bin(uint32_t number_of_buffers,
                                                                         uint32_t buffer_size);
QOR_API void configure_mqf_media_binding_set_default_max_number_buffers(uint32_t number_of_buffers);
QOR_API void configure_mqf_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API void configure_mqf_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size);
QOR_API uint32_t configure_mqf_media_binding_get_default_max_number_buffers(void);
QOR_API uint32_t configure_mqf_media_binding_get_default_max_buffer_size(void);

/* ---- UDP configuration sets ---------------------------------------------------
 * The udp transport exists in ZU_UDP_CONFIGURATION_SETS copies, each with its
 * own records, pool list and stack. Set 0 always exists and starts with the
 * compiled-in records; the plain functions act on it. An index outside 0..24
 * or of a free slot is a missing set: -1 from readers, builders and
 * accessors, 2 from the shut-down. */

/* Makes a set whose records are copies of set 0's as they are now (texts
 * included) and whose pool list is the compiled-in one: its index (1..24),
 * or -1 when every slot is taken or memory runs out. */
QOR_API int32_t create_new_udp_config_index(void);

/* The set readers read the named section, or the standard one for null:
 * "ROUTER_BUFFER_POOLS", "ROUTER_PROTOCOL_CONFIG" (all three keys, the
 * protocol name included: missing, it is "UDP_MB<index>"; older edition:
 * empty, an unnamed layer), "BASIC_REGISTRATION_CONFIG",
 * "DECOUPLER_PROTOCOL_CONFIG", "UDP_MEDIA_BINDING_CONFIG". */
QOR_API int32_t configure_udp_buffer_pools_params_by_name(const config_database *database,
                                                          int32_t index, const char *section);
QOR_API int32_t configure_udp_router_protocol_params_by_name(const config_database *database,
                                                             int32_t index, const char *section);
QOR_API int32_t configure_udp_simple_registration_protocol_params_by_name(
    const config_database *database, int32_t index, const char *section);
QOR_API int32_t configure_udp_decoupler_protocol_params_by_name(const config_database *database,
                                                                int32_t index, const char *section);
QOR_API int32_t configure_udp_media_binding_params_by_name(const config_database *database,
                                                           int32_t index, const char *section);
#if !QOR_OLDER_EDITION
/* The _by_name forms with the standard section. */
QOR_API int32_t configure_udp_buffer_pools_params_by_index(const config_database *database,
                                                           int32_t index);
QOR_API int32_t configure_udp_router_protocol_params_by_index(const config_database *database,
                                                              int32_t index);
QOR_API int32_t configure_udp_simple_registration_protocol_params_by_index(
    const config_database *database, int32_t index);
QOR_API int32_t configure_udp_media_binding_params_by_index(const config_database *database,
                                                            int32_t index);
#endif
/* Set 0, standard sections. */
QOR_API int32_t configure_udp_buffer_pools_params(const config_database *database);
QOR_API int32_t configure_udp_router_protocol_params(const config_database *database);
QOR_API int32_t configure_udp_simple_registration_protocol_params(const config_database *database);
QOR_API int32_t configure_udp_decoupler_protocol_params(const config_database *database);
QOR_API int32_t configure_udp_media_binding_params(const config_database *database);
/* The udp stack has no fragmentation layer: 0 for a database (nothing is
 * read), -1 for a null one. */
QOR_API int32_t configure_udp_fragmentation_params(const config_database *database);

/* Builds the set's stack under its router layer's protocol name: the top
 * layer, or ZU_STACK_BUILD_FAILED (the set stays, with its compiled-in pool
 * list, and can be built again). */
QOR_API ZU_Router_Protocol_Type udp_media_binding_configure_by_index(ZU_Router_Type router,
                                                                     int32_t index);
QOR_API ZU_Router_Protocol_Type udp_media_binding_configure(ZU_Router_Type router);
/* Takes the set's stack apart; any set but 0 is then released and its slot
 * is free again. 0 (the status of unbinding the stack); 2 for a missing set
 * or one without a stack; 16 while a layer of its stack is still enabled
 * (nothing is touched). Shut-downs of all sets are serialised by the named
 * mutex "udp_shutdown". */
QOR_API int32_t udp_media_binding_shutdown_by_index(int32_t index);
QOR_API int32_t udp_media_binding_shutdown(void);
#if !QOR_OLDER_EDITION
/* Shuts down every set there is, in index order: 0, or the last non-zero
 * status (2 for a set without a stack). */
QOR_API int32_t udp_media_binding_shutdown_all(void);
#endif

/* Entry 0 of the set's current pool list (the one its next build uses: the
 * list read from a file, else the set's own compiled-in list). Setters and
 * the pool-bin getter: 0, or -1 for a missing set; the number and size
 * getters: the value, or -1. */
QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_pool_bin_by_index(
    uint32_t number_of_buffers, uint32_t buffer_size, int32_t index);
QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_size_by_index(
    uint32_t buffer_size, int32_t index);
QOR_API int32_t configure_udp_media_binding_set_default_max_number_buffers_by_index(
    uint32_t number_of_buffers, int32_t index);
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_pool_bin_by_index(
    uint32_t *number_of_buffers, uint32_t *buffer_size, int32_t index);
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_size_by_index(int32_t index);
QOR_API int32_t configure_udp_media_binding_get_default_max_number_buffers_by_index(int32_t index);
/* The same for set 0. */
QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_pool_bin(
    uint32_t number_of_buffers, uint32_t buffer_size);
QOR_API int32_t configure_udp_media_binding_set_default_max_number_buffers(
    uint32_t number_of_buffers);
QOR_API int32_t configure_udp_media_binding_set_default_max_buffer_size(uint32_t buffer_size);
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_pool_bin(
    uint32_t *number_of_buffers, uint32_t *buffer_size);
QOR_API int32_t configure_udp_media_binding_get_default_max_number_buffers(void);
QOR_API int32_t configure_udp_media_binding_get_default_max_buffer_size(void);

QOR_EXTERN_C_END

#endif
