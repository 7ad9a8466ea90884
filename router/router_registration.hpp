// Registration traffic internals shared by the registration code, the bridge
// rules, the diagnostics, the lower layers that report a lost peer, and the
// tests.
#pragma once

#include <cstdint>

#include "qor/zu_router_registration.h"
#include "router/router_internal.hpp"

namespace qor_internal {

// ---- registration entries ------------------------------------------------------

struct RegistrationEntry {
  uint8_t action = 0;
  uint16_t domain = 0;
  uint32_t label = 0;
};

// Writes / reads the 8-byte wire form (domain and label little-endian).
void pack_registration_entry(const RegistrationEntry &entry, uint8_t *wire);
RegistrationEntry unpack_registration_entry(const uint8_t *wire);

// ---- notices from the router's own layers --------------------------------------

// A layer that finds a peer gone passes a ROUTER_DISCONNECT_MESSAGE up its
// stack through this call rather than ZU_Router_Protocol_Send_Up_Stack, and so
// does a layer that asks its router to send its registrations to a peer (a
// bare ROUTER_REGISTRATION_QUERY at the peer's media address): the buffer is
// marked as made on this host, so that a router that requires
// authentication accepts it (it refuses a disconnect or a bare query that a
// peer sent over the medium). Same contract as Send_Up_Stack: 0 when the
// layer above took the buffer; otherwise the caller keeps it (and the mark is
// withdrawn).
ZU_Status router_send_local_notice_up(ZU_Router_Protocol_Type layer,
                                      routerProtocolHeaderStructure *buffer);
// Takes the mark off a buffer that reached the router; true when it had one.
bool router_take_local_notice(const routerProtocolHeaderStructure *buffer);

// ---- bridge rules (router_bridge.cpp) --------------------------------------------

// isLabelBridged with the router mutex already held by the caller.
bool label_bridged_locked(ZU_Router_Record *router, ZU_Router_Protocol_Type destination,
                          ZU_Router_Protocol_Type source, uint32_t label, uint32_t domain,
                          bool came_from_bridge);

// ---- peer registrations (router_registration.cpp) -------------------------------

// A stack taken off the router: every peer heard over it is forgotten as if
// it had disconnected (its registrations leave the database and are
// withdrawn over the bridges), so that nothing learnt over the old stack
// routes through a stack registered later, even one whose record reuses the
// old one's memory.
void router_forget_stack_peers(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol);

// Frees what the registration traffic keeps per router (the registrations
// learnt from peers); called when the router is deleted.
void router_forget_peer_registrations(ZU_Router_Record *router);

// The peer registration state of one label learnt from (protocol, media
// address): whether the peer registered it directly, and how many
// registrations of it came over bridges. Both 0 when unknown. `restated`
// marks a direct hold that only a response gave: a response does not tell
// whether the peer's endpoints or its bridges want the label, so a
// deregistration of either kind withdraws it. For tests.
struct PeerRegistration {
  bool direct = false;
  bool restated = false;
  uint32_t bridged = 0;
};
PeerRegistration router_peer_registration(ZU_Router_Record *router,
                                          ZU_Router_Protocol_Type protocol,
                                          uint32_t media_address, uint32_t label,
                                          uint32_t domain);

// ---- diagnostics (router_print.cpp) -------------------------------------------

// The name Add_Protocol_List gave a stack, or "NULL".
const char *printable_protocol_name(ZU_Router_Protocol_Type protocol);
// The diagnostics that the receipt of registration traffic runs when
// DISPLAY_DEBUG_ROUTER_DATABASE is set: the internal, external and bridge
// registrations of every router, and this router's database (mask 195).
void print_registration_diagnostics(ZU_Router_Record *router);

}  // namespace qor_internal
