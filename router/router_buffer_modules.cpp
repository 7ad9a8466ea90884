// The three buffer pool modules: fixed size classes in one block (an obtain
// from an exhausted class waits), size classes that grow by allocating, and
// one allocation per buffer.
//
// Locks, outermost first: the pool mutex (held by the framework around every
// module call), the module mutex (free lists), a fixed bin's mutex (its
// counters). The fixed module's wait for a buffer is made with none of them
// held.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "qor/zu_log.h"
#include "qor/zu_router_buffer.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

// Beyond this a configuration is taken for garbage rather than a pool plan.
constexpr uint32_t kMaxBins = 4096;

// What check_configuration hands to the size and initialize functions. The entries still belong to
// the caller's configuration and are read only while the pool is being made.
struct CheckedConfiguration {
  const zu_router_buffer_pool_entry *entries = nullptr;
  uint32_t number_of_bins = 0;
  uint64_t block_bytes = 0;  // every initial element of every bin
};

// Checks a linked-list configuration; `buffers_required`: every bin must
// hold at least one buffer (the fixed module's bins cannot grow).
ZU_Status check_configuration(const void *configuration, bool buffers_required,
                              CheckedConfiguration *checked) {
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *config = static_cast<const zu_router_buffer_configuration_structure *>(configuration);
  if (config->number_of_entries > kMaxBins) return ZU_Status_INVALID_PARAMETER;
  // No entries at all is a valid plan, and then the entries pointer may be null.
  if (config->number_of_entries != 0 && config->entries == nullptr) return ZU_Status_NULL_ARGUMENT;
  uint64_t buffers = 0;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < config->number_of_entries; ++i) {
    const zu_router_buffer_pool_entry &entry = config->entries[i];
    const uint32_t element = linked_element_size(entry.buffer_size);
    if (element == 0) return ZU_Status_TOO_BIG;
    if (buffers_required && entry.number_of_buffers == 0) return ZU_Status_INVALID_PARAMETER;
    buffers += entry.number_of_buffers;
    // Elements of 3 x 128 and 2 x 256 bytes give 384 + 512 = 896. The limits are tested in every
    // round, so neither sum can grow far enough to wrap in 64 bits.
    bytes += uint64_t{entry.number_of_buffers} * element;
    // The pool counts its free buffers in a signed 32-bit word.
    if (buffers > INT32_MAX || bytes > SIZE_MAX / 2) return ZU_Status_TOO_BIG;
  }
  checked->entries = config->entries;
  checked->number_of_bins = config->number_of_entries;
  checked->block_bytes = bytes;
  return ZU_Status_SUCCESS;
}

// ---------------------------------------------------------------------------
// Fixed linked-list module.

struct FixedBin {
  // Distance in bytes from one element of this bin to the next, with record and slack included;
  // fixed_bin_of divides by it.
  uint32_t element_size = 0;
  // The size from the configuration, which becomes the capacity of each buffer in the bin.
  uint32_t buffer_size = 0;
  zu_dlist free_list{};                  // module mutex
  port_Semaphore_Type semaphore = nullptr;  // counts the buffers on free_list
  // Set when the last buffer is taken and cleared by a release. It is atomic because
  // choose_fixed_bin reads it without the bin mutex.
  std::atomic<bool> exhausted{false};
  std::mutex mutex;  // the counters below
  // Raised by fixed_obtain before it tries the semaphore, so it briefly includes callers that turn
  // out not to wait.
  uint32_t waiting = 0;
  uint32_t in_use = 0;
  uint32_t number_of_buffers = 0;
  uint32_t high_water = 0;
  char *first = nullptr;  // this bin's elements in the pool's block
};

struct FixedPool {
  uint32_t number_of_bins = 0;
  std::mutex module_mutex;
  char *block = nullptr;
  // The bins follow this record directly in the pool's private data. fixed_size reserves the room,
  // and fixed_initialize constructs them there one by one.
  FixedBin *bins() { return reinterpret_cast<FixedBin *>(this + 1); }
};
static_assert(sizeof(FixedPool) % alignof(FixedBin) == 0);
static_assert(alignof(FixedPool) <= ZU_ROUTER_PRIVATE_DATA_ALIGNMENT);

FixedPool *fixed_of(ZU_Router_Buffer_Type pool) {
  return static_cast<FixedPool *>(zu_router_buffer_private_data(pool));
}

uint32_t fixed_size(const void *configuration) {
  CheckedConfiguration checked;
  if (check_configuration(configuration, true, &checked) != ZU_Status_SUCCESS)
    return sizeof(FixedPool);  // initialize refuses the configuration
  // At most kMaxBins bins pass the check, so the sum stays small enough for the cast.
  return static_cast<uint32_t>(sizeof(FixedPool) + checked.number_of_bins * sizeof(FixedBin));
}

// bins_made counts the bins already constructed; no bin beyond it may be touched, as its memory
// holds no object yet.
void fixed_teardown(FixedPool *fixed, uint32_t bins_made) {
  for (uint32_t i = 0; i < bins_made; ++i) {
    FixedBin &bin = fixed->bins()[i];
    if (bin.semaphore != nullptr) port_Semaphore_Delete(bin.semaphore);
    bin.~FixedBin();
  }
  ZU_Free(fixed->block);
  // Only the destructor runs: the memory is part of the pool's block, which the framework frees.
  fixed->~FixedPool();
}

ZU_Status fixed_initialize(ZU_Router_Buffer_Type pool, const void *configuration) {
  CheckedConfiguration checked;
  const ZU_Status valid = check_configuration(configuration, true, &checked);
  // The configuration is checked a second time because fixed_size can only return a number and has
  // no way to report an error.
  if (valid != ZU_Status_SUCCESS) return valid;
  auto *fixed = new (zu_router_buffer_private_data(pool)) FixedPool;
  fixed->number_of_bins = checked.number_of_bins;
  // Without any bins the block stays null, and every obtain from the pool then fails for lack of a
  // bin.
  if (checked.block_bytes != 0) {
    fixed->block = static_cast<char *>(
        ZU_Allocate_Cleared(static_cast<size_t>(checked.block_bytes), 0));
    if (fixed->block == nullptr) {
      fixed->~FixedPool();
      return ZU_Status_NO_MEMORY;
    }
  }
  char *next = fixed->block;
  int32_t total = 0;
  for (uint32_t i = 0; i < checked.number_of_bins; ++i) {
    const zu_router_buffer_pool_entry &entry = checked.entries[i];
    FixedBin *bin = new (&fixed->bins()[i]) FixedBin;
    bin->element_size = linked_element_size(entry.buffer_size);
    bin->buffer_size = entry.buffer_size;
    bin->number_of_buffers = entry.number_of_buffers;
    // The cursor runs on from bin to bin without a reset. With 3 elements of 128 bytes and then 2
    // of 256, the second bin starts at offset 384 and the cursor ends at 896, which is
    // block_bytes.
    bin->first = next;
    zu_dlist_init(&bin->free_list);
    const port_Status made =
        port_Semaphore_Create(&bin->semaphore, entry.number_of_buffers, 0, 1);
    if (made != port_Status_SUCCESS) {
      // Null tells the teardown that there is no semaphore to delete. This bin is already
      // constructed, hence i + 1.
      bin->semaphore = nullptr;
      fixed_teardown(fixed, i + 1);
      return status_from_port(made);
    }
    for (uint32_t k = 0; k < entry.number_of_buffers; ++k, next += bin->element_size) {
      auto *buffer = reinterpret_cast<routerProtocolHeaderStructure *>(next);
      zu_dlist_init_node(&buffer->list_node);
      buffer->element_size = bin->element_size;
      buffer->capacity = bin->buffer_size;
      // The owner is written once here, and again by prepare_obtained_buffer each time the buffer
      // is handed out.
      buffer->pool = pool;
      zu_dlist_add_at_end(&bin->free_list, &buffer->list_node);
    }
    // The cast and the sum cannot overflow, since the check limits all buffers together to
    // INT32_MAX.
    total += static_cast<int32_t>(entry.number_of_buffers);
  }
  pool_free_buffers(pool).fetch_add(total, std::memory_order_relaxed);
  return ZU_Status_SUCCESS;
}

ZU_Status fixed_destroy(ZU_Router_Buffer_Type pool) {
  FixedPool *fixed = fixed_of(pool);
  fixed_teardown(fixed, fixed->number_of_bins);
  return ZU_Status_SUCCESS;
}

// The first large-enough bin that is not exhausted; when all are exhausted,
// the large-enough bin with the smallest buffers (the first of equal ones).
FixedBin *choose_fixed_bin(FixedPool *fixed, uint32_t size) {
  // For bins of 64, 256 and 128 bytes and a request of 100, the 256 bin wins while it has buffers,
  // because array order decides. If it and the 128 bin are both exhausted, the caller gets the 128
  // bin to wait on.
  FixedBin *fallback = nullptr;
  for (uint32_t i = 0; i < fixed->number_of_bins; ++i) {
    FixedBin *bin = &fixed->bins()[i];
    if (bin->buffer_size < size) continue;
    if (!bin->exhausted.load(std::memory_order_acquire)) return bin;
    if (fallback == nullptr || bin->buffer_size < fallback->buffer_size) fallback = bin;
  }
  return fallback;
}

// Takes the first buffer off a bin's free list once its semaphore unit is
// held; null (unit given back) when the list disagrees with the count. A
// caller counted among the bin's waiters stops being one in the same step.
routerProtocolHeaderStructure *take_from_bin(ZU_Router_Buffer_Type pool, FixedPool *fixed,
                                             FixedBin *bin, uint32_t size, bool waiter) {
  zu_dlist_node *node;
  {
    // Held for the list step alone and released before the bin mutex is taken.
    std::lock_guard guard(fixed->module_mutex);
    node = zu_dlist_remove_first(&bin->free_list);
  }
  if (node == nullptr) {
    port_Semaphore_Unlock(bin->semaphore);
    if (waiter) {
      std::lock_guard guard(bin->mutex);
      --bin->waiting;
    }
    return nullptr;
  }
  {
    std::lock_guard guard(bin->mutex);
    // Both counters change under one lock, so nobody sees the caller counted as waiting and as a
    // holder at once.
    if (waiter) --bin->waiting;
    ++bin->in_use;
    bin->high_water = std::max(bin->high_water, bin->in_use);
    // With 3 buffers in the bin, the third one taken makes in_use 3 and sets the flag, and later
    // requests look at other bins first.
    bin->exhausted.store(bin->in_use == bin->number_of_buffers, std::memory_order_release);
  }
  // The cast relies on the list node being at the very start of the buffer record.
  auto *buffer = reinterpret_cast<routerProtocolHeaderStructure *>(node);
  prepare_obtained_buffer(buffer, pool, bin->element_size, bin->buffer_size, size);
  return buffer;
}

routerProtocolHeaderStructure *fixed_obtain(ZU_Router_Buffer_Type pool, uint32_t size) {
  FixedPool *fixed = fixed_of(pool);
  FixedBin *bin = choose_fixed_bin(fixed, size);
  if (bin == nullptr) return nullptr;
  {
    std::lock_guard guard(bin->mutex);
    // Counted before the first try, so that from here on each way out must lower the count once:
    // stop_waiting on a failed wait, take_from_bin otherwise.
    ++bin->waiting;
  }
  auto stop_waiting = [bin] {
    std::lock_guard guard(bin->mutex);
    --bin->waiting;
  };
  // The first try does not wait, so the pool mutex is given up only when the bin really has
  // nothing free.
  if (port_Semaphore_Lock(bin->semaphore, QOR_DO_NOT_WAIT) != port_Status_SUCCESS) {
    // The wait holds no pool lock, so that releases on other threads proceed.
    ZU_Mutex_Record *pool_mutex = pool->mutex;
    mutex_unlock(pool_mutex);
    // The wait is tied to the bin chosen above. A buffer released into another bin does not end
    // it.
    const port_Status waited = port_Semaphore_Lock(bin->semaphore, QOR_WAIT_FOREVER);
    // Taken again because the framework goes on to count the buffer and then unlocks this mutex.
    const ZU_Status relocked = mutex_lock(pool_mutex, QOR_WAIT_FOREVER);
    if (waited != port_Status_SUCCESS || relocked != ZU_Status_SUCCESS) {
      // The unit was obtained but will not be used; without giving it back the semaphore would
      // count one buffer fewer than the free list holds.
      if (waited == port_Status_SUCCESS) port_Semaphore_Unlock(bin->semaphore);
      stop_waiting();
      return nullptr;
    }
  }
  // The semaphore unit is held at this point, which is what take_from_bin requires.
  return take_from_bin(pool, fixed, bin, size, true);
}

// The first large-enough bin that has a buffer now; null when none has.
routerProtocolHeaderStructure *fixed_obtain_without_waiting(ZU_Router_Buffer_Type pool,
                                                            uint32_t size) {
  FixedPool *fixed = fixed_of(pool);
  for (uint32_t i = 0; i < fixed->number_of_bins; ++i) {
    FixedBin *bin = &fixed->bins()[i];
    if (bin->buffer_size < size) continue;
    // The semaphore is asked instead of the exhausted flag, so the answer and the claim on a
    // buffer are one step. A bin with no unit is passed over for the next large enough one.
    if (port_Semaphore_Lock(bin->semaphore, QOR_DO_NOT_WAIT) != port_Status_SUCCESS) continue;
    // The caller was never counted as waiting, hence false. If the list turns out empty, the
    // search goes on with the next bin.
    if (routerProtocolHeaderStructure *buffer = take_from_bin(pool, fixed, bin, size, false))
      return buffer;
  }
  return nullptr;
}

// The bin whose part of the block holds the buffer at the start of one of
// its elements; null for any other address.
FixedBin *fixed_bin_of(FixedPool *fixed, const routerProtocolHeaderStructure *buffer) {
  const auto address = reinterpret_cast<uintptr_t>(buffer);
  for (uint32_t i = 0; i < fixed->number_of_bins; ++i) {
    FixedBin *bin = &fixed->bins()[i];
    const auto first = reinterpret_cast<uintptr_t>(bin->first);
    const uint64_t span = uint64_t{bin->number_of_buffers} * bin->element_size;
    // The lower bound is tested first because the unsigned subtraction would wrap for an address
    // below the bin.
    if (address < first || address - first >= span) continue;
    // In a bin of 128-byte elements, offset 256 is the third element and offset 300 leaves 44, so
    // it is refused. The bins' ranges do not overlap, so no later bin needs a look.
    return (address - first) % bin->element_size == 0 ? bin : nullptr;
  }
  return nullptr;
}

uint32_t fixed_release(ZU_Router_Buffer_Type pool, routerProtocolHeaderStructure *buffer) {
  FixedPool *fixed = fixed_of(pool);
  // The bin is found from the address alone; the sizes stored in the buffer are not consulted.
  FixedBin *bin = fixed_bin_of(fixed, buffer);
  if (bin == nullptr) return 0;
  {
    std::lock_guard guard(fixed->module_mutex);
    // When the list refuses the node, the release reports 0 before any counter or the semaphore
    // has changed.
    if (zu_dlist_add_at_end(&bin->free_list, &buffer->list_node) == nullptr) return 0;
  }
  {
    std::lock_guard guard(bin->mutex);
    if (bin->in_use != 0) --bin->in_use;
    bin->exhausted.store(false, std::memory_order_release);
  }
  // Comes last: a thread woken by this unit goes straight to the free list and must find the
  // buffer there.
  port_Semaphore_Unlock(bin->semaphore);
  return 1;
}

// The unused slots are null, and the framework tests a slot for null before calling it.
const zu_router_buffer_operations_structure fixed_module = {
    fixed_size, fixed_initialize, fixed_destroy, fixed_obtain, fixed_release, nullptr, nullptr};

// ---------------------------------------------------------------------------
// Growing linked-list module.

struct GrowingBin {
  // This bin has no semaphore and no counters, since an empty list leads to an allocation instead
  // of a wait.
  uint32_t element_size = 0;
  uint32_t buffer_size = 0;
  zu_dlist free_list{};
};

// Laid out like FixedPool, with the bins directly behind the record, but each buffer is its own
// allocation, so there is no common block.
struct GrowingPool {
  uint32_t number_of_bins = 0;
  std::mutex module_mutex;
  GrowingBin *bins() { return reinterpret_cast<GrowingBin *>(this + 1); }
};
static_assert(sizeof(GrowingPool) % alignof(GrowingBin) == 0);

GrowingPool *growing_of(ZU_Router_Buffer_Type pool) {
  return static_cast<GrowingPool *>(zu_router_buffer_private_data(pool));
}

uint32_t growing_size(const void *configuration) {
  CheckedConfiguration checked;
  if (check_configuration(configuration, false, &checked) != ZU_Status_SUCCESS)
    return sizeof(GrowingPool);
  return static_cast<uint32_t>(sizeof(GrowingPool) + checked.number_of_bins * sizeof(GrowingBin));
}

// Frees just the buffers that lie on the lists; those still handed out are not reached from here.
void growing_free_lists(GrowingPool *growing) {
  for (uint32_t i = 0; i < growing->number_of_bins; ++i) {
    GrowingBin &bin = growing->bins()[i];
    while (zu_dlist_node *node = zu_dlist_remove_first(&bin.free_list)) ZU_Free(node);
  }
}

ZU_Status growing_initialize(ZU_Router_Buffer_Type pool, const void *configuration) {
  CheckedConfiguration checked;
  const ZU_Status valid = check_configuration(configuration, false, &checked);
  if (valid != ZU_Status_SUCCESS) return valid;
  auto *growing = new (zu_router_buffer_private_data(pool)) GrowingPool;
  growing->number_of_bins = checked.number_of_bins;
  int32_t total = 0;
  for (uint32_t i = 0; i < checked.number_of_bins; ++i) {
    // Every bin and its list is made before the first buffer is allocated, so that a failure below
    // can let growing_free_lists walk all bins.
    GrowingBin *bin = new (&growing->bins()[i]) GrowingBin;
    bin->element_size = linked_element_size(checked.entries[i].buffer_size);
    bin->buffer_size = checked.entries[i].buffer_size;
    zu_dlist_init(&bin->free_list);
  }
  for (uint32_t i = 0; i < checked.number_of_bins; ++i) {
    GrowingBin &bin = growing->bins()[i];
    for (uint32_t k = 0; k < checked.entries[i].number_of_buffers; ++k) {
      auto *buffer =
          static_cast<routerProtocolHeaderStructure *>(ZU_Allocate_Cleared(bin.element_size, 0));
      if (buffer == nullptr) {
        // Gives back the buffers made so far in this and the earlier bins, because the framework
        // does not call destroy after a failed initialize.
        growing_free_lists(growing);
        growing->~GrowingPool();
        return ZU_Status_NO_MEMORY;
      }
      zu_dlist_init_node(&buffer->list_node);
      buffer->element_size = bin.element_size;
      buffer->capacity = bin.buffer_size;
      buffer->pool = pool;
      zu_dlist_add_at_end(&bin.free_list, &buffer->list_node);
      ++total;
    }
  }
  pool_free_buffers(pool).fetch_add(total, std::memory_order_relaxed);
  return ZU_Status_SUCCESS;
}

ZU_Status growing_destroy(ZU_Router_Buffer_Type pool) {
  GrowingPool *growing = growing_of(pool);
  {
    // The scope releases the module mutex before the destructor of the pool record destroys it.
    std::lock_guard guard(growing->module_mutex);
    growing_free_lists(growing);
  }
  growing->~GrowingPool();
  return ZU_Status_SUCCESS;
}

// The first bin in array order whose buffers hold `size` bytes.
GrowingBin *first_bin_holding(GrowingPool *growing, uint32_t size) {
  // Array order decides, not the best fit: with bins of 512 and then 128 bytes, a request for 100
  // gets a 512-byte buffer.
  for (uint32_t i = 0; i < growing->number_of_bins; ++i)
    if (growing->bins()[i].buffer_size >= size) return &growing->bins()[i];
  return nullptr;
}

routerProtocolHeaderStructure *growing_obtain(ZU_Router_Buffer_Type pool, uint32_t size) {
  GrowingPool *growing = growing_of(pool);
  GrowingBin *bin = first_bin_holding(growing, size);
  if (bin == nullptr) return nullptr;
  routerProtocolHeaderStructure *buffer;
  {
    std::lock_guard guard(growing->module_mutex);
    buffer = reinterpret_cast<routerProtocolHeaderStructure *>(
        zu_dlist_remove_first(&bin->free_list));
    if (buffer == nullptr) {
      // Raised first, so that the framework's decrement leaves it unchanged.
      pool_free_buffers(pool).fetch_add(1, std::memory_order_relaxed);
      buffer = static_cast<routerProtocolHeaderStructure *>(
          ZU_Allocate_Cleared(bin->element_size, 0));
      if (buffer == nullptr) {
        // No buffer is returned, so the framework will not lower the count and the raise is taken
        // back here.
        pool_free_buffers(pool).fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
      }
    }
  }
  prepare_obtained_buffer(buffer, pool, bin->element_size, bin->buffer_size, size);
  return buffer;
}

uint32_t growing_release(ZU_Router_Buffer_Type pool, routerProtocolHeaderStructure *buffer) {
  GrowingPool *growing = growing_of(pool);
  // This finds the bin that served the obtain: bins before it were too small for the request, and
  // so are smaller than the capacity too.
  GrowingBin *bin = first_bin_holding(growing, buffer->capacity);
  // Only a buffer shaped like the bin's own elements is taken back.
  if (bin == nullptr || bin->buffer_size != buffer->capacity ||
      bin->element_size != buffer->element_size)
    return 0;
  std::lock_guard guard(growing->module_mutex);
  // A buffer that was allocated on demand joins the list as well, so the pool keeps its peak size
  // until it is deleted.
  return zu_dlist_add_at_end(&bin->free_list, &buffer->list_node) != nullptr ? 1 : 0;
}

const zu_router_buffer_operations_structure growing_module = {
    growing_size,   growing_initialize, growing_destroy, growing_obtain, growing_release,
    nullptr,        nullptr};

// ---------------------------------------------------------------------------
// Allocate-per-buffer module.

uint32_t malloc_size(const void *) { return 0; }

ZU_Status malloc_initialize(ZU_Router_Buffer_Type pool, const void *) {
  // Marks the free count as not kept. The framework's obtain and release leave -1 as it is, while
  // the outstanding count goes on working.
  pool_free_buffers(pool).store(-1, std::memory_order_relaxed);
  return ZU_Status_SUCCESS;
}

// The pool keeps no list of its buffers, so there is nothing to free here.
ZU_Status malloc_destroy(ZU_Router_Buffer_Type) { return ZU_Status_SUCCESS; }

routerProtocolHeaderStructure *malloc_obtain(ZU_Router_Buffer_Type pool, uint32_t size) {
  // Added in 64 bits, so a size near the 32-bit limit cannot wrap into a short allocation.
  const uint64_t bytes = uint64_t{size} + sizeof(routerProtocolHeaderStructure);
  if (bytes > SIZE_MAX / 2) return nullptr;
  auto *buffer = static_cast<routerProtocolHeaderStructure *>(
      ZU_Allocate_Cleared(static_cast<size_t>(bytes), 0));
  if (buffer == nullptr) return nullptr;
  // The capacity is exactly the size asked for, so the data size can later shrink and return to it
  // but not grow past it.
  prepare_obtained_buffer(buffer, pool, size, size, size);
  return buffer;
}

uint32_t malloc_release(ZU_Router_Buffer_Type, routerProtocolHeaderStructure *buffer) {
  // A buffer still linked into a layer's queue must not be freed under it.
  if (buffer->list_node.next != ZU_DLIST_UNLINKED) return 0;
  ZU_Free(buffer);
  return 1;
}

const zu_router_buffer_operations_structure malloc_module = {
    malloc_size, malloc_initialize, malloc_destroy, malloc_obtain, malloc_release,
    nullptr,     nullptr};

}  // namespace

routerProtocolHeaderStructure *module_obtain_without_waiting(ZU_Router_Buffer_Type pool,
                                                             uint32_t size) {
  // The module is recognised by the address of its table. The call goes to the module and not to
  // the framework, because the caller already holds the pool mutex.
  if (pool->operations == &fixed_module) return fixed_obtain_without_waiting(pool, size);
  return pool->operations->obtain != nullptr ? pool->operations->obtain(pool, size) : nullptr;
}

bool fixed_pool_bin_state(ZU_Router_Buffer_Type pool, uint32_t bin_number, FixedBinState *state) {
  // A null state gives false as well, and in all the false cases the state is left unwritten.
  if (!is_live(pool) || pool->operations != &fixed_module || state == nullptr) return false;
  FixedPool *fixed = fixed_of(pool);
  if (bin_number >= fixed->number_of_bins) return false;
  FixedBin &bin = fixed->bins()[bin_number];
  {
    // The list length and the counters are read under different locks, one after the other, so a
    // take in progress may show between them. At rest, a bin of 3 with one buffer out shows 2 on
    // the list and 1 in use.
    std::lock_guard guard(fixed->module_mutex);
    state->on_free_list = bin.free_list.number_of_items;
  }
  std::lock_guard guard(bin.mutex);
  state->buffer_size = bin.buffer_size;
  state->number_of_buffers = bin.number_of_buffers;
  state->in_use = bin.in_use;
  state->waiting = bin.waiting;
  state->high_water = bin.high_water;
  state->exhausted = bin.exhausted.load(std::memory_order_acquire);
  return true;
}

}  // namespace qor_internal

extern "C" {

// The table has static lifetime, so pools can keep the pointer. Its address also serves as the
// module's identity, which pool_holds_buffer_of compares to tell fixed pools from the rest.
QOR_API const zu_router_buffer_operations_structure *zu_get_router_buffer_linkedlist(void) {
  return &qor_internal::fixed_module;
}

// For pools that should start with some buffers and allocate more in place of waiting. A request
// larger than all size classes still gets null.
QOR_API const zu_router_buffer_operations_structure *zu_get_router_buffer_linkedlistmalloc(void) {
  return &qor_internal::growing_module;
}

// Its functions ignore the configuration, so a pool of this module can be created with a null one.
QOR_API const zu_router_buffer_operations_structure *zu_get_router_buffer_malloc(void) {
  return &qor_internal::malloc_module;
}

}  // extern "C"
