// The UDP configuration sets: up to 25 copies of the udp transport (router
// layer, simple registration, decoupling, UDP binding), each with its own
// records, pool list and stack, addressed by index; set 0 always exists.
#pragma once

#include <array>
#include <cstdint>

#include "config/stacks/transport_records.hpp"

namespace qor_internal {

inline constexpr int32_t kUdpSetCount = 25;

class UdpSet {
 public:
  // The compiled-in records and pool list.
  UdpSet();
  ~UdpSet();
  UdpSet(const UdpSet &) = delete;
  UdpSet &operator=(const UdpSet &) = delete;

  // Takes copies of the other set's records (texts included, so that each
  // set owns its own); the pool list stays the compiled-in one. False when
  // memory runs out (the records are the compiled-in ones then).
  bool copy_records_from(const UdpSet &other);
  // Back to the compiled-in records and pool list (no stack may stand).
  void reset();

  StackRow row();

  PoolList pools;
  RouterLayerRecord router;
  RegistrationRecord registration;
  DecouplerRecord decoupler;
  UdpBindingRecord binding;
  BuiltStack built;

 private:
  std::array<zu_router_buffer_pool_entry, 4> default_pool_;
};

// The set in a slot, or null for an index outside 0..24 or a free slot. The
// caller keeps to the order of use: a set is not released while another
// thread works on it.
UdpSet *find_udp_set(int32_t index);

// Releases every set but 0 and puts set 0 back to its compiled-in state,
// taking apart (disabling first) every stack that stands. For tests.
void reset_udp_sets();

}  // namespace qor_internal
