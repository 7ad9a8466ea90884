// What the mailslot media binding tells tests and diagnostics beyond its
// operations table.
#pragma once

#include <cstdint>

#include "qor/zu_router_protocol.h"

namespace qor_internal {

// What one mailslot layer has dealt with since its initialize.
struct MailslotCounters {
  uint64_t delivered;         // datagrams handed up and taken (hellos included)
  uint64_t refused;           // handed up and refused by the layer above
  uint64_t malformed;         // too short, or a header that does not fit what arrived
  uint64_t oversized;         // longer than the maximum message size
  uint64_t bad_sender;        // the own index or one out of range
  uint64_t foreign_senders;   // sent by a process of another user
  uint64_t no_buffer;         // found no buffer in the pool at once
  uint64_t hellos_sent;
  uint64_t restarts;          // second hellos of a node already heard
  uint64_t disconnects;       // disconnects handed up
  uint64_t full_waits;        // writes that found a node's queue full and waited for room
};
// False for a layer that is not a live mailslot binding.
bool mailslot_counters(ZU_Router_Protocol_Type layer, MailslotCounters *counters);
// The layer's node index while it is enabled, else -1.
int32_t mailslot_node_index(ZU_Router_Protocol_Type layer);
// The mailslot name of a base name and an index, as the binding forms it
// ("qor.mailslot." + at most 17 characters + one node character).
bool mailslot_name(const char *base_name, uint32_t index, char (&name)[40]);

}  // namespace qor_internal
