// What the basic registration layer keeps about its peers' links, for the
// library's diagnostics and for tests that step the ping timer by hand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qor/zu_router_protocol.h"

namespace qor_internal {

// A snapshot of a layer's counters; `live` is false (and the rest 0) for
// anything but a live basic registration layer.
struct BasicRegistrationView {
  bool live = false;
  uint32_t peer_count = 0;
  uint16_t ping_counter = 0;
  // Ping periods the ping thread has finished, whether or not a ping could
  // be sent.
  uint64_t ping_rounds = 0;
  // Disconnect notices the ping thread has passed up.
  uint64_t disconnects = 0;
  // Frames refused because their router message header did not hold
  // together or their type is unknown.
  uint64_t refused_buffers = 0;
  // Disconnect notices from the medium and registration responses to no
  // query.
  uint64_t refused_link_traffic = 0;
  // Pings and ping responses from a media address beyond the peer table.
  uint64_t untracked_pings = 0;
  bool ping_thread_running = false;
};
BasicRegistrationView basic_registration_view(ZU_Router_Protocol_Type layer);

// The link state of a peer; 0xFFFFFFFF for a peer beyond the table or
// anything but a live basic registration layer.
uint32_t basic_registration_link_state(ZU_Router_Protocol_Type layer, uint32_t peer);
// The ping counter as it was when the peer's last buffer arrived.
uint16_t basic_registration_ping_snapshot(ZU_Router_Protocol_Type layer, uint32_t peer);
// Moves the ping counter and every peer's snapshot to `value`; for tests of
// the counter's wrap.
bool basic_registration_preset_ping_counter(ZU_Router_Protocol_Type layer, uint16_t value);
// Layers deleted while their ping thread outlived the join, whose thread has
// not been found ended since.
size_t basic_registration_orphans();

}  // namespace qor_internal
