// Ports for tests whose sockets are bound later, often by another process.
//
// A port the kernel picked for a socket bound to port 0 comes from its
// ephemeral range, and any socket that sends or connects unbound draws from
// the same range, so under a parallel test run such a port is often taken
// again before the node that was meant to bind it does. These ports come from
// below that range, where only an explicit bind can take them, and each was
// free for UDP and TCP on every address when it was chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_ports {

// `count` different ports, free a moment ago.
std::vector<uint16_t> free_ports(size_t count);

inline uint16_t free_port() { return free_ports(1).front(); }

}  // namespace test_ports
