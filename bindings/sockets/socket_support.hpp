// Process-wide socket state shared by the socket media bindings: a
// reference-counted start and stop, and the table of this host's own IPv4
// addresses, by which a binding recognises itself among the peer addresses it
// learns (so that it neither connects nor sends to its own sockets).
//
// There is no socket library to start on Linux; the count keeps starts and
// stops balanced and decides when the table is built. The first start builds
// the table: 127.0.0.1 first, then the IPv4 address of each interface that
// getifaddrs() lists, in its order, each address once, at most
// kLocalAddressCapacity in all. The table is emptied by the last stop, so
// that no address is local while socket support is not started.
//
// Start and stop run on the set-up thread of the bindings; they are
// serialised all the same, and the table is read without a lock.
#pragma once

#include <cstdint>

struct ifaddrs;  // the system's interface list, as the test lookups build it

namespace qor_internal {

constexpr uint32_t kLocalAddressCapacity = 8;

// Takes one reference; the first builds the local address table.
void socket_support_start();
// Drops one reference; the last empties the table. A stop without a
// matching start is ignored.
void socket_support_stop();
// 1 when the IPv4 address (network byte order) is in the table, else 0.
uint32_t socket_support_is_local_address(uint32_t address);

// For diagnostics and tests: starts not yet matched by a stop, and a copy of
// the table (returns the number of entries, at most `capacity` copied).
uint32_t socket_support_start_count();
uint32_t socket_support_local_addresses(uint32_t *addresses, uint32_t capacity);

// The address lookup the first start uses; tests replace it to feed lists of
// their own. `get` returns 0 and a list, or -1; `release` frees the list.
struct LocalAddressSource {
  int (*get)(ifaddrs **list);
  void (*release)(ifaddrs *list);
};
// Installs a lookup (null members restore getifaddrs/freeifaddrs); returns
// the previous one.
LocalAddressSource set_local_address_source(LocalAddressSource source);

}  // namespace qor_internal
