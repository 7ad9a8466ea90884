// Internals shared by the buffer pool framework and its modules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qor/zu_router_buffer.h"

namespace qor_internal {

// The pool's counters are changed under the pool mutex and read by the
// getters without it.
inline std::atomic_ref<uint32_t> pool_outstanding(ZU_Router_Buffer_Type pool) {
  return std::atomic_ref<uint32_t>(pool->outstanding);
}
inline std::atomic_ref<int32_t> pool_free_buffers(ZU_Router_Buffer_Type pool) {
  return std::atomic_ref<int32_t>(pool->free_buffers);
}

// Bytes of one linked-list element for a buffer size: record, buffer and
// slack, rounded up so that every element of a block stays aligned. 0 when
// the element would not fit a 32-bit size.
uint32_t linked_element_size(uint32_t buffer_size);

// Sets every field of a buffer that is being handed out, so that nothing a
// previous holder left in it (media address, quality of service, message
// type, flags) travels with the new use.
void prepare_obtained_buffer(routerProtocolHeaderStructure *buffer, ZU_Router_Buffer_Type pool,
                             uint32_t element_size, uint32_t capacity, uint32_t size);

// A module's obtain that never waits: the fixed module's answers null at once
// when no large-enough size class has a buffer; the other built-in modules
// never wait anyway, and an application's module is called as it is. Called
// with the pool mutex held.
routerProtocolHeaderStructure *module_obtain_without_waiting(ZU_Router_Buffer_Type pool,
                                                             uint32_t size);

// A buffer from the pool, or null at once: for threads that must stay
// stoppable (receive, fragmentation and ping threads) and must not wait on an
// exhausted fixed pool. Counts like ZU_Router_Buffer_Obtain.
routerProtocolHeaderStructure *obtain_buffer_without_waiting(ZU_Router_Buffer_Type pool,
                                                             uint32_t size);

// True when the pool can hand out a buffer of `size` bytes at all. A fixed
// pool is asked about its size classes, since an obtain from an exhausted
// class would wait; the other modules allocate when they run dry, so a trial
// obtain answers without waiting.
bool pool_holds_buffer_of(ZU_Router_Buffer_Type pool, uint32_t size);

// True when a thread waits in the pool for a buffer of an exhausted size
// class (only the fixed module ever waits).
bool pool_has_waiters(ZU_Router_Buffer_Type pool);

// The state of one size class of a fixed linked-list pool, for tests and
// diagnostics. False for a bin number beyond the pool's or a pool of another
// module.
struct FixedBinState {
  uint32_t buffer_size;
  uint32_t number_of_buffers;
  uint32_t in_use;
  uint32_t waiting;
  uint32_t high_water;
  uint32_t on_free_list;
  bool exhausted;
};
bool fixed_pool_bin_state(ZU_Router_Buffer_Type pool, uint32_t bin, FixedBinState *state);

}  // namespace qor_internal
