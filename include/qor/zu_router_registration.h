/* Registration traffic between routers, bridging and the router diagnostics.
 *
 * Routers tell each other which labels their local endpoints want. The first
 * local registration of a label (and the last deregistration) is announced in
 * a registration message to every stack; a registration query from a peer is
 * answered with every label the router announces; registrations that arrive
 * from a peer are recorded as protocol registrations of the stack and media
 * address they came from, so that local sends of those labels reach it.
 *
 * Wire format: every item travels as a router buffer whose message area
 * starts with the 8-byte router message header.
 *   ROUTER_REGISTRATION_QUERY (2)     size 0 and nothing behind the header;
 *                                     a router with a signer sends a signed
 *                                     message stream without data instead
 *   ROUTER_REGISTRATION_RESPONSE (3)  a message stream whose data is a list
 *   ROUTER_REGISTRATION_MESSAGE (4)   of registration entries
 *   ROUTER_DISCONNECT_MESSAGE (5)     made by the router's own lower layers
 *                                     when a peer goes away
 * The header flags are 0, or ZU_Router_Flag_FORWARDED when a router passes
 * registrations on over a bridge. The stream is the router's internal
 * message: the 40-byte stream header (label 0, domain 0, the sender's node in
 * the source node field), the entries, then the signature when the sending
 * router has a signer (and the data is encrypted when it has an encryptor).
 *
 * Authentication: with REQUIRE_AUTHENTICATION a router accepts registration
 * queries, responses and messages only when they are signed and verify with
 * its signer. A signed item is verified whether or not authentication is
 * required, and a router without a signer refuses signed items. Disconnect
 * notices are taken only from the router's own layers, with or without
 * authentication: one that arrives over a medium is refused.
 *
 * When registration traffic withdraws registrations that a peer had made,
 * the stack's link layer asks that peer for its registrations again at its
 * next ping response, so that what a live peer still holds comes back.
 *
 * Bridging: a bridge rule (source stack, destination stack, label and domain
 * ranges) makes a router relay labeled messages that arrive on the source
 * stack to peers of the destination stack that registered the label, and
 * pass registrations from the destination stack's peers on to the source
 * stack's peers, so that they send the label here. */
#ifndef QOR_ZU_ROUTER_REGISTRATION_H
#define QOR_ZU_ROUTER_REGISTRATION_H

#include "qor_base.h"
#include "zu_router_types.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* One registration entry: 8 bytes on the wire, domain and label in
 * little-endian byte order whatever the host. A receiver acts only on the
 * actions ZU_ROUTER_REGISTRATION_REGISTER (1) and
 * ZU_ROUTER_REGISTRATION_DEREGISTER (2) of zu_router_database.h; a router
 * that passes entries on sets ZU_ROUTER_REGISTRATION_NOT_FOR_RECEIVER on
 * every entry that is not for that receiver. */
typedef struct zu_router_registration_entry_structure {
  uint8_t action;
  uint8_t reserved; /* 0 */
  uint16_t domain;
  uint32_t label;
} zu_router_registration_entry_structure;

#define ZU_ROUTER_REGISTRATION_ENTRY_SIZE 8u
#define ZU_ROUTER_REGISTRATION_NOT_FOR_RECEIVER 0x80u

/* Adds a bridge rule: labels label_low..label_high in domains
 * domain_low..domain_high (inclusive, unsigned) are bridged from the source
 * stack to the destination stack. With pass_on non-zero, registrations that
 * themselves came over a bridge are passed on too. Rules accumulate until the
 * router is deleted. The media address is kept with the first rule of a
 * source and destination pair and not used for routing.
 * 0; 1 no memory (rules made before stay); 33 when any handle is bad. */
QOR_API ZU_Status ZU_Router_Bridge_Protocol(ZU_Router_Type router,
                                            ZU_Router_Protocol_Type source,
                                            ZU_Router_Protocol_Type destination,
                                            uint32_t media_address, uint32_t label_low,
                                            uint32_t label_high, uint32_t domain_low,
                                            uint32_t domain_high, uint32_t pass_on);

/* 1 when (label, domain) is bridged to the destination stack from the source
 * stack (null: from any source), else 0. With came_from_bridge non-zero only
 * rules with the pass-on flag count. 0 for a bad router. */
QOR_API uint32_t isLabelBridged(ZU_Router_Type router, ZU_Router_Protocol_Type destination,
                                ZU_Router_Protocol_Type source, uint32_t label, uint32_t domain,
                                uint32_t came_from_bridge);

/* Sets the options of a label (made when absent) in the router's database;
 * the options join the flags of the label's routing results. The database's
 * status; 33 for a bad router. */
QOR_API ZU_Status ZU_Router_Set_Label_Options(ZU_Router_Type router, uint32_t label,
                                              uint32_t domain, uint32_t options);

/* Sends a registration query down a stack to the peer at the media address;
 * the peer answers with its registrations. 0 when the stack took the query;
 * 1 when no buffer could be had (nothing was sent); the stack's refusal (the
 * buffer is back in its pool); 33 when either handle is bad. */
QOR_API ZU_Status ZU_Router_Query_Protocol(ZU_Router_Type router,
                                           ZU_Router_Protocol_Type protocol,
                                           uint32_t media_address);

/* Diagnostics, logged at level 8 for every router in creation order; each
 * ends with a blank line. Without any router ever created each logs only
 * "No Routers have been created!!!" at level 1. */
/* The reference index of each router's database (print mask 51). */
QOR_API void Print_Database_Query(void);
/* Each router with its database. */
QOR_API void Print_Router_Database_Mapping(void);
/* Each router's stacks. */
QOR_API void Print_Router_Protocol_Registration(void);
/* The local endpoints that receive each label. */
QOR_API void Print_Router_Internal_Registration(void);
/* The stacks whose peers registered each label. */
QOR_API void Print_Router_External_Registration(void);
/* The stacks each label is bridged to. */
QOR_API void Print_Router_Bridge_Registration(void);

QOR_EXTERN_C_END

#endif
