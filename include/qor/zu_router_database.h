/* The router's label database.
 *
 * The router keeps its label registrations behind a table of 29 operations,
 * zu_router_database_operations_structure. A database object binds one table
 * to the private data of one database instance; the wrappers below check the
 * handle and call the table's slot with the private data followed by their
 * remaining arguments, unchanged, and return the slot's result. The library's
 * own implementation is the reference label database, whose table
 * zu_get_router_reference_database returns; an application may supply a table
 * of its own (a null slot makes its wrapper return ZU_Status_NOT_SUPPORTED,
 * a null Query_Next slot a null result).
 *
 * Queries: Query_Open (key, type) gives a query handle, Query_Next hands out
 * one result entry per call (null when exhausted), Query_Close ends the query
 * exactly once. An Open that reports ZU_Status_NOT_FOUND (11) found nobody and
 * made no handle. The result entry lives inside the query and is overwritten
 * by each Query_Next. A query handle is usable from its Open to its Close and
 * never after the database is deleted.
 *
 * Lock order: the router mutex, then the database lock (taken inside every
 * operation), then the wake-up event flag of the registration feed. No
 * callback leaves the database while its lock is held. */
#ifndef QOR_ZU_ROUTER_DATABASE_H
#define QOR_ZU_ROUTER_DATABASE_H

#include "qor_base.h"
#include "zu_event.h"
#include "zu_router_types.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* The label that, registered in a domain, stands for every label. */
#define ZU_Router_ALL_LABELS 0xFFFFFFFFu

/* Database configuration (section "DATABASE_CONFIG"). The first six fields
 * are read in this order; the reference label database gives them this
 * meaning:
 * - REGISTRATION_TYPE (default 2): 0 sends every locally sent message to every
 *   stack added with Add_Protocol; any other value routes local sends by the
 *   label's protocol registrations; only 2 also queues registration changes
 *   for the router's registration thread (Query_Registration).
 * - INITIAL_NUMBER_QUERIES (4), QUERIES_PER_ALLOC_BLOCK (4): query records
 *   made at creation, and added per growth step.
 * - INITIAL_NUMBER_OBJECTS (128), OBJECTS_PER_ALLOC_BLOCK (32): registration
 *   records made at creation, and added per growth step.
 * - DO_ALL_LABELS_REGISTRATION (0): when set, a registration for
 *   ZU_Router_ALL_LABELS in a domain receives every label sent in that same
 *   domain (a registration for it in domain 0 receives every label sent in
 *   any other domain regardless).
 * - MAXIMUM_NUMBER_LABELS (0 means ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_LABELS):
 *   the most distinct labels (domain and label pairs) that each of the two
 *   label indexes holds. A registration that would add a label beyond it is
 *   refused with ZU_Status_NO_MEMORY (1) and changes nothing; the first
 *   refusal logs "Label database: limit of %u labels reached, new labels are
 *   refused\n" at level 1. Peers register labels through registration
 *   traffic, so this bounds what a peer can make the database hold. The
 *   limit counts the labels held now: a label that every registration left
 *   (and that has no options or description) no longer counts, and at the
 *   limit the oldest such label is forgotten to make room.
 * - MAXIMUM_REGISTRATIONS_PER_STACK (0 means
 *   ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_REGISTRATIONS_PER_STACK): the most
 *   protocol and bridge registrations (one per label and media address) that
 *   one stack holds, all its media addresses together, and likewise the most
 *   label references it holds in the reference index. A registration beyond
 *   it is refused with ZU_Status_NO_MEMORY (1) and changes nothing; the
 *   first refusal logs "Label database: limit of %u registrations of one
 *   stack reached, new registrations of its peers are refused\n" at level 1.
 *   This bounds what the peers of one stack can make the database hold. */
typedef struct zu_router_database_configuration_structure {
  uint32_t REGISTRATION_TYPE;
  uint32_t INITIAL_NUMBER_QUERIES;
  uint32_t QUERIES_PER_ALLOC_BLOCK;
  uint32_t INITIAL_NUMBER_OBJECTS;
  uint32_t OBJECTS_PER_ALLOC_BLOCK;
  uint32_t DO_ALL_LABELS_REGISTRATION;
  uint32_t MAXIMUM_NUMBER_LABELS;
  uint32_t MAXIMUM_REGISTRATIONS_PER_STACK;
} zu_router_database_configuration_structure;

#define ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_LABELS 65536u
#define ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_REGISTRATIONS_PER_STACK 65536u

/* Values of REGISTRATION_TYPE. */
#define ZU_ROUTER_REGISTRATION_TYPE_ALL_PROTOCOLS 0u
#define ZU_ROUTER_REGISTRATION_TYPE_FILTERED 1u
#define ZU_ROUTER_REGISTRATION_TYPE_QUEUED 2u

/* Protocol flags (Reg_P, Add_Protocol): bit 1 keys the stack's all-protocols
 * entry by media address 0; bit 2 marks a stack that serves several media
 * addresses (its all-protocols entry then carries media address 0xFFFFFFFF,
 * and its label references are kept per media address). */
#define ZU_ROUTER_PROTOCOL_FLAG_ADDRESS_ZERO 1u
#define ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES 2u
#define ZU_ROUTER_ALL_MEDIA_ADDRESSES 0xFFFFFFFFu

/* Query types (zu_router_query_type). */
enum zu_router_query_type {
  /* key label, domain: endpoints, then protocols that want the label. */
  ZU_ROUTER_QUERY_LOCAL_SEND = 0,
  /* key label, domain: endpoints, then bridge registrations of the label. */
  ZU_ROUTER_QUERY_RECEIVED = 1,
  /* no key: every stack added with Add_Protocol. */
  ZU_ROUTER_QUERY_ALL_PROTOCOLS = 2,
  /* no key: every label known to the registration index (result kind 2). */
  ZU_ROUTER_QUERY_ALL_LABELS = 3,
  /* key label, domain: the bridge registrations of that label. */
  ZU_ROUTER_QUERY_BRIDGES = 4,
  /* key protocol, media address: one entry per label the protocol (at that
   * media address) refers to. */
  ZU_ROUTER_QUERY_PROTOCOL_LABELS = 5,
  /* the endpoint handle in place of the key: one entry per label the endpoint
   * refers to. */
  ZU_ROUTER_QUERY_ENDPOINT_LABELS = 6
};
#define ZU_ROUTER_QUERY_TYPE_COUNT 7u

/* Query key. Types 0, 1 and 4 read label and domain (a domain is 0..65535);
 * type 5 reads protocol and media address; types 2 and 3 read no key (pass
 * null); type 6 takes the endpoint handle itself in place of the key. */
typedef struct zu_router_query_key {
  uint32_t label;
  uint32_t domain;
  ZU_Router_Protocol_Type protocol;
  uint32_t media_address;
} zu_router_query_key;

/* Result kinds. */
#define ZU_ROUTER_RESULT_ENDPOINT 0u
#define ZU_ROUTER_RESULT_PROTOCOL 1u
#define ZU_ROUTER_RESULT_LABEL 2u

/* Flags of a label result (kind 2). */
#define ZU_ROUTER_LABEL_HAS_ENDPOINTS 1u
#define ZU_ROUTER_LABEL_HAS_PROTOCOLS 2u
#define ZU_ROUTER_LABEL_HAS_BRIDGES 4u

/* One result of a query.
 * - kind: ZU_ROUTER_RESULT_*.
 * - destination: the endpoint or protocol handle (pointer-width); 0 for a
 *   label result.
 * - label, domain.
 * - media_address: the address within a protocol stack that the destination
 *   stands for (0 for endpoints).
 * - flags: for endpoints and protocols the value stored with the registration,
 *   ORed with the label's options (Label_Configure) for endpoint and protocol
 *   registrations (not for bridge registrations or the all-protocols list);
 *   for a label result the ZU_ROUTER_LABEL_HAS_* bits. */
typedef struct zu_router_query_result {
  uint32_t kind;
  uintptr_t destination;
  uint32_t label;
  uint32_t domain;
  uint32_t media_address;
  uint32_t flags;
} zu_router_query_result;

struct zu_router_database_operations_structure;

/* The first two words of every query: ZU_Object_MAGIC and the operations
 * table, written by ZU_Router_Database_Query_Open after a successful open;
 * the implementation owns whatever follows. */
typedef struct zu_router_query_handle_structure {
  uint32_t magic;
  const struct zu_router_database_operations_structure *operations;
} zu_router_query_handle_structure;
typedef zu_router_query_handle_structure *ZU_Router_Database_Query_Type;

/* Print request: the first word is the mask; the router passes four further
 * zero words, which the reference label database does not read. */
typedef struct zu_router_database_print_request {
  uint32_t mask;
  uint32_t reserved[4];
} zu_router_database_print_request;

/* Print mask bits of the reference label database (it prints its reference
 * index: which labels each endpoint and protocol stack refers to). */
#define ZU_ROUTER_PRINT_DOMAIN_TREE 1u
#define ZU_ROUTER_PRINT_LABEL_TREE 2u
#define ZU_ROUTER_PRINT_DOMAIN_LIST 16u
#define ZU_ROUTER_PRINT_LABEL_LIST 32u
#define ZU_ROUTER_PRINT_ENDPOINTS 64u
#define ZU_ROUTER_PRINT_PROTOCOLS 128u

/* Registration change actions (Query_Registration). */
#define ZU_ROUTER_REGISTRATION_REGISTER 1u
#define ZU_ROUTER_REGISTRATION_DEREGISTER 2u

/* The table. Every slot except size, query_next and query_close receives the
 * database's private data first. "protocol" is the top layer of a stack. */
typedef struct zu_router_database_operations_structure {
  /* 0: bytes of private data needed for this configuration. */
  size_t (*size)(const zu_router_database_configuration_structure *configuration);
  /* 1: 12 when the endpoint is already present. */
  ZU_Status (*reg_e)(void *database, ZU_Endpoint_Type endpoint, uint32_t flags);
  /* 2: 11 when the endpoint is not present. */
  ZU_Status (*del_e)(void *database, ZU_Endpoint_Type endpoint);
  /* 3: 11 endpoint not added with reg_e, 12 label already referenced. */
  ZU_Status (*add_label_to_endpoint)(void *database, uint32_t domain, uint32_t label,
                                     ZU_Endpoint_Type endpoint);
  /* 4: 11 not found. */
  ZU_Status (*del_label_from_endpoint)(void *database, uint32_t domain, uint32_t label,
                                       ZU_Endpoint_Type endpoint);
  /* 5: 12 when the protocol is already present. */
  ZU_Status (*reg_p)(void *database, ZU_Router_Protocol_Type protocol, uint32_t flags);
  /* 6: 11 when the protocol is not present. */
  ZU_Status (*del_p)(void *database, ZU_Router_Protocol_Type protocol);
  /* 7: 11 protocol not added with reg_p, 12 label already referenced. */
  ZU_Status (*add_label_to_protocol)(void *database, uint32_t domain, uint32_t label,
                                     ZU_Router_Protocol_Type protocol, uint32_t media_address);
  /* 8: 11 not found. */
  ZU_Status (*del_label_from_protocol)(void *database, uint32_t domain, uint32_t label,
                                       ZU_Router_Protocol_Type protocol, uint32_t media_address);
  /* 9: 11 protocol or media address not present. */
  ZU_Status (*del_all_labels_from_protocol)(void *database, ZU_Router_Protocol_Type protocol,
                                            uint32_t media_address);
  /* 10: the status of taking the lock. */
  ZU_Status (*print)(void *database, const zu_router_database_print_request *request);
  /* 11: builds the private data (called by ZU_Router_Database_Create). */
  ZU_Status (*create)(void *database, const zu_router_database_configuration_structure *configuration);
  /* 12: frees what create made (called by ZU_Router_Database_Delete). */
  ZU_Status (*destroy)(void *database);
  /* 13: 11 label not present when create is 0. */
  ZU_Status (*label_configure)(void *database, uint32_t label, uint32_t domain, void *description,
                               uint32_t options, uint32_t create);
  /* 14: 65 when announce_now is set and this is the label's first counted
   * registration. */
  ZU_Status (*register_endpoint)(void *database, ZU_Endpoint_Type endpoint, uint32_t label,
                                 uint32_t domain, uint32_t value, uint32_t announce_now);
  /* 15: 65 when announce_now is set and this was the label's last counted
   * registration; 11 not registered. */
  ZU_Status (*deregister_endpoint)(void *database, ZU_Endpoint_Type endpoint, uint32_t label,
                                   uint32_t domain, uint32_t announce_now);
  /* 16: 0. */
  ZU_Status (*delete_endpoint)(void *database, ZU_Endpoint_Type endpoint);
  /* 17 */
  ZU_Status (*add_protocol)(void *database, ZU_Router_Protocol_Type protocol, uint32_t flags);
  /* 18: 11 not present. */
  ZU_Status (*remove_protocol)(void *database, ZU_Router_Protocol_Type protocol);
  /* 19 */
  ZU_Status (*register_protocol)(void *database, ZU_Router_Protocol_Type protocol,
                                 uint32_t media_address, uint32_t label, uint32_t domain,
                                 uint32_t value, uint32_t from_bridge, uint32_t remote);
  /* 20: 11 not registered. */
  ZU_Status (*deregister_protocol)(void *database, ZU_Router_Protocol_Type protocol,
                                   uint32_t media_address, uint32_t label, uint32_t domain,
                                   uint32_t from_bridge, uint32_t remote);
  /* 21 */
  ZU_Status (*delete_protocol)(void *database, ZU_Router_Protocol_Type protocol,
                               uint32_t media_address);
  /* 22 */
  ZU_Status (*register_bridge)(void *database, ZU_Router_Protocol_Type protocol,
                               uint32_t media_address, uint32_t label, uint32_t domain,
                               uint32_t value);
  /* 23: 11 not registered. */
  ZU_Status (*deregister_bridge)(void *database, ZU_Router_Protocol_Type protocol,
                                 uint32_t media_address, uint32_t label, uint32_t domain);
  /* 24: 11 nothing to report (no handle), 5 type out of range. */
  ZU_Status (*query_open)(void *database, const void *key, uint32_t type,
                          ZU_Router_Database_Query_Type *query);
  /* 25: the result entry, null when exhausted. */
  zu_router_query_result *(*query_next)(ZU_Router_Database_Query_Type query);
  /* 26 */
  ZU_Status (*query_close)(ZU_Router_Database_Query_Type query);
  /* 27: 11 nothing queued, 13 the wait ended otherwise than by the bits. */
  ZU_Status (*query_registration)(void *database, uint32_t *label, uint32_t *domain,
                                  uint32_t *action, uint32_t *remaining, ZU_Event_Flag_Type flag,
                                  uint32_t bits, uint32_t timeout_ms);
  /* 28 */
  ZU_Status (*extended_routine)(void *database, uintptr_t first, uintptr_t second);
} zu_router_database_operations_structure;

/* The reference label database's table. */
QOR_API const zu_router_database_operations_structure *zu_get_router_reference_database(void);

/* Makes a database: allocates the object with the private data that slot 0
 * asks for, then runs slot 11, whose result is the status (the object is
 * freed when it is not 0). 1 when the object cannot be allocated, 3 for a
 * null table. */
QOR_API ZU_Router_Database_Type ZU_Router_Database_Create(
    const zu_router_database_operations_structure *operations,
    const zu_router_database_configuration_structure *configuration, ZU_Status *status);
/* Runs slot 12 and frees the object; 0 whatever the slot reports, 33 for a
 * bad handle. */
QOR_API ZU_Status ZU_Router_Database_Delete(ZU_Router_Database_Type database);

/* Reference index: which labels each endpoint and each stack refers to. */
QOR_API ZU_Status ZU_Router_Database_Reg_E(ZU_Router_Database_Type database,
                                           ZU_Endpoint_Type endpoint, uint32_t flags);
QOR_API ZU_Status ZU_Router_Database_Del_E(ZU_Router_Database_Type database,
                                           ZU_Endpoint_Type endpoint);
QOR_API ZU_Status ZU_Router_Database_Add_Label_To_Endpoint(ZU_Router_Database_Type database,
                                                           uint32_t domain, uint32_t label,
                                                           ZU_Endpoint_Type endpoint);
QOR_API ZU_Status ZU_Router_Database_Del_Label_From_Endpoint(ZU_Router_Database_Type database,
                                                             uint32_t domain, uint32_t label,
                                                             ZU_Endpoint_Type endpoint);
QOR_API ZU_Status ZU_Router_Database_Reg_P(ZU_Router_Database_Type database,
                                           ZU_Router_Protocol_Type protocol, uint32_t flags);
QOR_API ZU_Status ZU_Router_Database_Del_P(ZU_Router_Database_Type database,
                                           ZU_Router_Protocol_Type protocol);
QOR_API ZU_Status ZU_Router_Database_Add_Label_To_Protocol(ZU_Router_Database_Type database,
                                                           uint32_t domain, uint32_t label,
                                                           ZU_Router_Protocol_Type protocol,
                                                           uint32_t media_address);
QOR_API ZU_Status ZU_Router_Database_Del_Label_From_Protocol(ZU_Router_Database_Type database,
                                                             uint32_t domain, uint32_t label,
                                                             ZU_Router_Protocol_Type protocol,
                                                             uint32_t media_address);
QOR_API ZU_Status ZU_Router_Database_Del_All_Labels_From_Protocol(ZU_Router_Database_Type database,
                                                                  ZU_Router_Protocol_Type protocol,
                                                                  uint32_t media_address);
/* Writes the reference index to standard output as the mask asks. */
QOR_API ZU_Status ZU_Router_Database_Print(ZU_Router_Database_Type database,
                                           const zu_router_database_print_request *request);

/* Registration index: who receives a label, and the registration feed. */
QOR_API ZU_Status ZU_Router_Database_Label_Configure(ZU_Router_Database_Type database,
                                                     uint32_t label, uint32_t domain,
                                                     void *description, uint32_t options,
                                                     uint32_t create);
QOR_API ZU_Status ZU_Router_Database_Register_Endpoint(ZU_Router_Database_Type database,
                                                       ZU_Endpoint_Type endpoint, uint32_t label,
                                                       uint32_t domain, uint32_t value,
                                                       uint32_t announce_now);
QOR_API ZU_Status ZU_Router_Database_Deregister_Endpoint(ZU_Router_Database_Type database,
                                                         ZU_Endpoint_Type endpoint,
                                                         uint32_t label, uint32_t domain,
                                                         uint32_t announce_now);
QOR_API ZU_Status ZU_Router_Database_Delete_Endpoint(ZU_Router_Database_Type database,
                                                     ZU_Endpoint_Type endpoint);
QOR_API ZU_Status ZU_Router_Database_Add_Protocol(ZU_Router_Database_Type database,
                                                  ZU_Router_Protocol_Type protocol,
                                                  uint32_t flags);
QOR_API ZU_Status ZU_Router_Database_Remove_Protocol(ZU_Router_Database_Type database,
                                                     ZU_Router_Protocol_Type protocol);
QOR_API ZU_Status ZU_Router_Database_Register_Protocol(ZU_Router_Database_Type database,
                                                       ZU_Router_Protocol_Type protocol,
                                                       uint32_t media_address, uint32_t label,
                                                       uint32_t domain, uint32_t value,
                                                       uint32_t from_bridge, uint32_t remote);
QOR_API ZU_Status ZU_Router_Database_Deregister_Protocol(ZU_Router_Database_Type database,
                                                         ZU_Router_Protocol_Type protocol,
                                                         uint32_t media_address, uint32_t label,
                                                         uint32_t domain, uint32_t from_bridge,
                                                         uint32_t remote);
QOR_API ZU_Status ZU_Router_Database_Delete_Protocol(ZU_Router_Database_Type database,
                                                     ZU_Router_Protocol_Type protocol,
                                                     uint32_t media_address);
QOR_API ZU_Status ZU_Router_Database_Register_Bridge(ZU_Router_Database_Type database,
                                                     ZU_Router_Protocol_Type protocol,
                                                     uint32_t media_address, uint32_t label,
                                                     uint32_t domain, uint32_t value);

/* Queries. On success Open writes ZU_Object_MAGIC and the table into the
 * query's first two words; on any failure *query is null. Close clears the
 * first word before it calls the slot, so a second Close returns 33 and a
 * Next on a closed query returns null. */
QOR_API ZU_Status ZU_Router_Database_Query_Open(ZU_Router_Database_Type database, const void *key,
                                                uint32_t type,
                                                ZU_Router_Database_Query_Type *query);
QOR_API zu_router_query_result *ZU_Router_Database_Query_Next(ZU_Router_Database_Query_Type query);
QOR_API ZU_Status ZU_Router_Database_Query_Close(ZU_Router_Database_Query_Type query);

/* Takes the oldest queued registration change (label, domain, action and,
 * when remaining is not null, the number of changes still queued after it).
 * With nothing queued, an event flag and a timeout other than 0 it waits, the
 * database lock released, for any bit of the flag up to the timeout: 13 when
 * the wait fails or shows a bit outside `bits`. 11 when nothing is queued. */
QOR_API ZU_Status ZU_Router_Database_Query_Registration(ZU_Router_Database_Type database,
                                                        uint32_t *label, uint32_t *domain,
                                                        uint32_t *action, uint32_t *remaining,
                                                        ZU_Event_Flag_Type flag, uint32_t bits,
                                                        uint32_t timeout_ms);
/* The reference label database returns 0 and does nothing. */
QOR_API ZU_Status ZU_Router_Database_Extended_Routine(ZU_Router_Database_Type database,
                                                      uintptr_t first, uintptr_t second);

QOR_EXTERN_C_END

#endif
