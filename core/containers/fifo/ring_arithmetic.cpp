#include "core/containers/fifo/ring_arithmetic.hpp"

#include <algorithm>
#include <cstring>

namespace qor_internal {

namespace {

// A position of a ring that a copy may use: inside the ring.
bool usable(uint32_t index, uint32_t size) { return index < size; }

}  // namespace

int32_t circular_copy(const void *source, uint32_t source_size, uint32_t *source_index,
                      uint32_t /*source_limit*/, void *destination, uint32_t destination_size,
                      uint32_t *destination_index, uint32_t destination_limit, uint32_t count) {
  if (source_index == nullptr || destination_index == nullptr) return -1;
  uint32_t local_source = 0;
  uint32_t local_destination = 0;
  uint32_t &from = source_index == Dummy_Source_Index ? local_source : *source_index;
  uint32_t &to = destination_index == Dummy_Destination_Index ? local_destination
                                                               : *destination_index;
  // An index at or past its ring's end would make a piece of 0 bytes (no
  // progress) or of a wrapped, huge size.
  if (!usable(from, source_size) || !usable(to, destination_size) ||
      destination_limit > destination_size)
    return -1;
  const uint32_t room = to < destination_limit ? destination_limit - to
                                               : destination_size - (to - destination_limit);
  if (count > room) return -1;
  if (count > 0 && (source == nullptr || destination == nullptr)) return -1;
  const auto *in = static_cast<const uint8_t *>(source);
  auto *out = static_cast<uint8_t *>(destination);
  while (count > 0) {
    const uint32_t piece = std::min({count, source_size - from, destination_size - to});
    std::memmove(out + to, in + from, piece);  // the two may be one ring
    from += piece;
    to += piece;
    count -= piece;
    if (from == source_size) from = 0;
    if (to == destination_size) to = 0;
  }
  return 0;
}

uint32_t circular_distance(const void * /*base*/, uint32_t size, uint32_t first,
                           uint32_t second) {
  return first < second ? second - first : size - (first - second);
}

}  // namespace qor_internal
