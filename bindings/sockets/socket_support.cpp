// Socket support: the start count and the local address table.
#include "bindings/sockets/socket_support.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "core/port/io_kit.hpp"

namespace qor_internal {
namespace {

LocalAddressSource system_source() {
  const io::InterfaceLookup lookup = io::system_interface_lookup();
  return {lookup.get, lookup.release};
}

struct State {
  std::mutex guard;  // start, stop and the source
  LocalAddressSource source = system_source();
  uint32_t start_count = 0;  // under guard
  std::atomic<uint32_t> start_count_seen{0};
  // Entries before `count` are valid; they are written before the count
  // that covers them, so a reader never sees an entry not yet written.
  std::array<std::atomic<uint32_t>, kLocalAddressCapacity> table{};
  std::atomic<uint32_t> count{0};
};

State &state() {
  static State instance;
  return instance;
}

bool in_table(const State &s, uint32_t entries, uint32_t address) {
  for (uint32_t i = 0; i < entries; ++i)
    if (s.table[i].load(std::memory_order_relaxed) == address) return true;
  return false;
}

void append(State &s, uint32_t address) {
  const uint32_t entries = s.count.load(std::memory_order_relaxed);
  if (entries >= kLocalAddressCapacity || in_table(s, entries, address)) return;
  s.table[entries].store(address, std::memory_order_relaxed);
  s.count.store(entries + 1, std::memory_order_release);
}

// Builds the table from empty. 127.0.0.1 is entered even when the lookup
// fails: the loopback address is this host's whatever the interfaces say,
// and a binding must never take it for a peer.
void build_table(State &s) {
  s.count.store(0, std::memory_order_release);
  append(s, io::loopback_ipv4());
  io::for_each_interface_ipv4(
      {s.source.get, s.source.release},
      [](uint32_t address, void *table) { append(*static_cast<State *>(table), address); }, &s);
}

}  // namespace

void socket_support_start() {
  State &s = state();
  std::lock_guard lock(s.guard);
  if (s.start_count++ == 0) build_table(s);
  s.start_count_seen.store(s.start_count, std::memory_order_relaxed);
}

void socket_support_stop() {
  State &s = state();
  std::lock_guard lock(s.guard);
  if (s.start_count == 0) return;
  if (--s.start_count == 0) s.count.store(0, std::memory_order_release);
  s.start_count_seen.store(s.start_count, std::memory_order_relaxed);
}

uint32_t socket_support_is_local_address(uint32_t address) {
  const State &s = state();
  return in_table(s, s.count.load(std::memory_order_acquire), address) ? 1u : 0u;
}

uint32_t socket_support_start_count() {
  return state().start_count_seen.load(std::memory_order_relaxed);
}

uint32_t socket_support_local_addresses(uint32_t *addresses, uint32_t capacity) {
  const State &s = state();
  const uint32_t entries = s.count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < entries && i < capacity && addresses != nullptr; ++i)
    addresses[i] = s.table[i].load(std::memory_order_relaxed);
  return entries;
}

LocalAddressSource set_local_address_source(LocalAddressSource source) {
  if (source.get == nullptr || source.release == nullptr) source = system_source();
  State &s = state();
  std::lock_guard lock(s.guard);
  const LocalAddressSource previous = s.source;
  s.source = source;
  return previous;
}

}  // namespace qor_internal
