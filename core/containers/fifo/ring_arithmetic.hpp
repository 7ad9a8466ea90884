// Ring arithmetic shared by the byte queues: copies between a linear buffer
// and a ring, or between two rings, with wrap, and the distance between two
// ring positions.
#pragma once

#include <cstdint>

namespace qor_internal {

// Passed instead of a position pointer: a local position that starts at 0
// and is dropped afterwards. A linear buffer is a ring of its own length
// with such a position.
inline uint32_t *const Dummy_Source_Index = reinterpret_cast<uint32_t *>(uintptr_t{0xFFFFFFFFu});
inline uint32_t *const Dummy_Destination_Index =
    reinterpret_cast<uint32_t *>(uintptr_t{0xFFFFFFFFu});

// Copies `count` bytes from the source ring at *source_index into the
// destination ring at *destination_index, advancing both positions (an index
// that reaches its ring's size starts again at 0). The room in the
// destination runs from its index to its limit, the whole ring when the two
// are equal. 0, or -1 with nothing copied when count exceeds that room, a
// position pointer is null, a ring is empty (size 0) or a position or the
// destination limit lies beyond its ring. The source limit is not read.
int32_t circular_copy(const void *source, uint32_t source_size, uint32_t *source_index,
                      uint32_t source_limit, void *destination, uint32_t destination_size,
                      uint32_t *destination_index, uint32_t destination_limit, uint32_t count);

// second - first when first < second, else size - (first - second): equal
// positions give the whole size. The base is not read.
uint32_t circular_distance(const void *base, uint32_t size, uint32_t first, uint32_t second);

}  // namespace qor_internal
