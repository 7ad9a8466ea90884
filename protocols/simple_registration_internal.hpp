// What the simple registration layer keeps about its link, for the library's
// diagnostics and for tests that step the ping timer by hand.
#pragma once

#include <cstdint>

#include "qor/zu_simple_registration.h"

namespace qor_internal {

// The values below for a live simple registration layer; for anything else
// the link state reads 0xFFFFFFFF and the others 0 / false.
uint32_t simple_registration_link_state(ZU_Router_Protocol_Type layer);
// Pings the ping thread has counted (it counts after handing the ping down).
uint16_t simple_registration_ping_counter(ZU_Router_Protocol_Type layer);
// The ping counter as it was when the last buffer arrived from below.
uint16_t simple_registration_ping_snapshot(ZU_Router_Protocol_Type layer);
// Buffers refused because their router message header did not hold together.
uint64_t simple_registration_refused_buffers(ZU_Router_Protocol_Type layer);
// Buffers from below refused as link traffic this layer does not take:
// registration traffic for a media address other than its peer's, disconnect
// notices from the medium, registration responses to no query.
uint64_t simple_registration_refused_link_traffic(ZU_Router_Protocol_Type layer);
// The router withdrew registrations that the peer at `media_address` of the
// stack (its top layer) had made: the stack's simple registration layer, if
// it has one and that is its peer, answers the next ping response of its
// connected link with a registration query, so that the peer's answer
// restores what it still holds (at most one query per ping period; the link
// stays connected).
void simple_registration_peer_withdrawn(ZU_Router_Protocol_Type stack, uint32_t media_address);
// Disconnect notices the ping thread has sent up the stack.
uint64_t simple_registration_disconnects(ZU_Router_Protocol_Type layer);
// True from a successful enable until the ping thread has ended.
bool simple_registration_ping_thread_running(ZU_Router_Protocol_Type layer);
// Ping periods the ping thread has finished, whether or not a ping could be
// sent: once it moves, the period's ping and link check are done.
uint64_t simple_registration_ping_rounds(ZU_Router_Protocol_Type layer);
// Moves the ping counter and the snapshot to `value`, as if the link had
// been counting for that long; for tests of the counter's wrap. False for
// anything but a live simple registration layer.
bool simple_registration_preset_ping_counter(ZU_Router_Protocol_Type layer, uint16_t value);

}  // namespace qor_internal
