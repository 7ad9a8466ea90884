// Router buffer pools: the pool object over a pool module, and the accessors
// every layer uses on the buffers it holds.
#include <cstddef>
#include <cstring>

#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "qor/zu_router_buffer.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

// ZU_Router_Buffer_Get_Buffer finds the message by adding the header size to the header address,
// so router_header has to stay the last member, with no padding after it.
static_assert(offsetof(routerProtocolHeaderStructure, router_header) +
                      sizeof(zu_router_message_header_structure) ==
                  sizeof(routerProtocolHeaderStructure),
              "the message area follows the router message header directly");
static_assert(sizeof(zu_router_message_header_structure) == 8);

// A pool record is preceded by the size of its whole block, which the delete
// needs and the public record has no field for.
constexpr size_t kPoolPrefix = 16;

// Returns a reference into the prefix, so ZU_Router_Buffer_Create can store the size and
// free_pool_block can read it back. It works only for a pool record that sits kPoolPrefix bytes
// into its block.
size_t &block_size_of(ZU_Router_Buffer_Type pool) {
  return *reinterpret_cast<size_t *>(reinterpret_cast<char *>(pool) - kPoolPrefix);
}

// Takes the pool mutex of a live pool; false when the pool is dead (also when
// it died while this thread waited for the lock) or the lock fails.
class PoolLock {
 public:
  // The pool is checked before its mutex field is read, and checked again once the lock is held,
  // because a delete may have run in between. The caller must test locked() before it touches the
  // pool.
  explicit PoolLock(ZU_Router_Buffer_Type pool) {
    if (!is_live(pool)) return;
    ZU_Mutex_Record *mutex = pool->mutex;
    if (!is_live(mutex) || mutex_lock(mutex, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) return;
    mutex_ = mutex;
    if (!is_live(pool)) {
      mutex_unlock(mutex_);
      // Cleared so that the destructor does not unlock a second time and locked() answers false.
      mutex_ = nullptr;
    }
  }
  ~PoolLock() {
    if (mutex_ != nullptr) mutex_unlock(mutex_);
  }
  // A copy would unlock the same mutex twice.
  PoolLock(const PoolLock &) = delete;
  PoolLock &operator=(const PoolLock &) = delete;
  bool locked() const { return mutex_ != nullptr; }

 private:
  ZU_Mutex_Record *mutex_ = nullptr;
};

void free_pool_block(ZU_Router_Buffer_Type pool) {
  // The size lies inside the block being freed, so it is read out first.
  const size_t bytes = block_size_of(pool);
  free_object_block(reinterpret_cast<char *>(pool) - kPoolPrefix, kBlockRouterBufferPool, bytes,
                    kPoolPrefix);
}

bool buffer_pool_live(const routerProtocolHeaderStructure *buffer) {
  return buffer != nullptr && is_live(buffer->pool);
}

// Called with the pool mutex held: the load and store of the free count are two steps, and another
// writer between them would be lost. A count of 0 stays 0, and -1, which marks a pool that keeps
// no free count, stays -1; 5 becomes 4.
void count_obtained(ZU_Router_Buffer_Type pool) {
  pool_outstanding(pool).fetch_add(1, std::memory_order_relaxed);
  auto free_buffers = pool_free_buffers(pool);
  const int32_t now = free_buffers.load(std::memory_order_relaxed);
  if (now != 0 && now != -1) free_buffers.store(now - 1, std::memory_order_relaxed);
}

}  // namespace

routerProtocolHeaderStructure *obtain_buffer_without_waiting(ZU_Router_Buffer_Type pool,
                                                             uint32_t size) {
  PoolLock lock(pool);
  if (!lock.locked()) return nullptr;
  // Calls the module directly instead of ZU_Router_Buffer_Obtain, which would take the pool mutex
  // again and could wait in the fixed module.
  routerProtocolHeaderStructure *buffer = module_obtain_without_waiting(pool, size);
  if (buffer != nullptr) count_obtained(pool);
  return buffer;
}

bool pool_holds_buffer_of(ZU_Router_Buffer_Type pool, uint32_t size) {
  if (!is_live(pool)) return false;
  if (pool->operations == zu_get_router_buffer_linkedlist()) {
    FixedBinState bin{};
    // The loop ends when fixed_pool_bin_state refuses the first number past the last bin. Bins
    // that are exhausted count too, since the question is about size and not about what is free
    // now.
    for (uint32_t i = 0; fixed_pool_bin_state(pool, i, &bin); ++i)
      if (bin.buffer_size >= size) return true;
    return false;
  }
  routerProtocolHeaderStructure *trial = ZU_Router_Buffer_Obtain(pool, size);
  if (trial == nullptr) return false;
  // An application's module may hand out a smaller buffer than asked for, so the capacity is
  // compared as well. The trial counts as outstanding until the release on the next line.
  const bool holds = trial->capacity >= size;
  ZU_Router_Buffer_Release(trial);
  return holds;
}

bool pool_has_waiters(ZU_Router_Buffer_Type pool) {
  FixedBinState bin{};
  // For a pool of another module the first call already answers false, so the result is false
  // without a special case.
  for (uint32_t i = 0; fixed_pool_bin_state(pool, i, &bin); ++i)
    if (bin.waiting != 0) return true;
  return false;
}

uint32_t linked_element_size(uint32_t buffer_size) {
  constexpr uint64_t alignment = alignof(routerProtocolHeaderStructure);
  // Summed in 64 bits so that a size near the 32-bit limit cannot wrap to a small element. The
  // next step rounds up: with an alignment of 8, a sum of 100 becomes 107 / 8 * 8 = 104, and 104
  // stays 104.
  uint64_t bytes = uint64_t{buffer_size} + ZU_ROUTER_BUFFER_ELEMENT_SLACK +
                   sizeof(routerProtocolHeaderStructure);
  bytes = (bytes + alignment - 1) / alignment * alignment;
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

void prepare_obtained_buffer(routerProtocolHeaderStructure *buffer, ZU_Router_Buffer_Type pool,
                             uint32_t element_size, uint32_t capacity, uint32_t size) {
  // The node is reset because malloc_release refuses a buffer whose node does not read as
  // unlinked.
  zu_dlist_init_node(&buffer->list_node);
  buffer->element_size = element_size;
  buffer->capacity = capacity;
  buffer->data_size = size;
  buffer->pool = pool;
  buffer->media_address = 0;
  buffer->quality_of_service = 0;
  buffer->router_header.type = 0;
  buffer->router_header.flags = 0;
  buffer->router_header.header_length = sizeof(zu_router_message_header_structure);
  buffer->router_header.size = 0;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Router_Buffer_Type ZU_Router_Buffer_Create(
    const zu_router_buffer_operations_structure *module, const void *configuration,
    ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  if (module == nullptr) {
    set_status(status, ZU_Status_NULL_ARGUMENT);
    return nullptr;
  }
  // The module names the private bytes it needs for this configuration, and they are allocated in
  // one block with the pool record. A module without a size function gets none.
  const uint64_t private_bytes = module->size != nullptr ? module->size(configuration) : 0;
  const uint64_t total = kPoolPrefix + ZU_ROUTER_BUFFER_PRIVATE_OFFSET + private_bytes;
  if (total > SIZE_MAX / 2) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(total);
  char *block = static_cast<char *>(allocate_object_block(kBlockRouterBufferPool, bytes));
  if (block == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *pool = reinterpret_cast<ZU_Router_Buffer_Type>(block + kPoolPrefix);
  block_size_of(pool) = bytes;
  // Both counters are set before the module's initialize runs, because the built-in modules add
  // their initial buffers to free_buffers or store -1 there.
  pool->outstanding = 0;
  pool->free_buffers = 0;
  pool->operations = module;
  ZU_Status mutex_status = ZU_Status_SUCCESS;
  pool->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE, 0,
                                        &mutex_status);
  if (pool->mutex == nullptr) {
    free_pool_block(pool);
    // A null mutex with a success status is still reported as a failure, as NO_MEMORY.
    set_status(status, mutex_status != ZU_Status_SUCCESS ? mutex_status : ZU_Status_NO_MEMORY);
    return nullptr;
  }
  if (module->initialize != nullptr) {
    const ZU_Status made = module->initialize(pool, configuration);
    if (made != ZU_Status_SUCCESS) {
      // The module's destroy is not called here, so an initialize that fails must already have
      // given back what it took. Only the mutex and the block are undone.
      ZU_Mutex_Delete(pool->mutex);
      free_pool_block(pool);
      set_status(status, made);
      return nullptr;
    }
  }
  // Live only once the module stands, so that nobody reaches a half-made pool.
  mark_live(pool);
  return pool;
}

QOR_API ZU_Status ZU_Router_Buffer_Delete(ZU_Router_Buffer_Type pool) {
  if (!is_live(pool)) return ZU_Status_INVALID_HANDLE;
  // Kept in a local because the mutex is deleted after the pool has been marked dead.
  ZU_Mutex_Record *mutex = pool->mutex;
  {
    // The scope ends the lock before the mutex itself is deleted.
    PoolLock lock(pool);
    if (!lock.locked()) return is_live(pool) ? ZU_Status_PORT_ERROR : ZU_Status_INVALID_HANDLE;
    // The module gives up its buffers while the pool is still live and locked; its result is not
    // looked at.
    if (pool->operations->destroy != nullptr) pool->operations->destroy(pool);
    mark_dead(pool);
  }
  const ZU_Status result = ZU_Mutex_Delete(mutex);
  free_pool_block(pool);
  return result;
}

QOR_API routerProtocolHeaderStructure *ZU_Router_Buffer_Obtain(ZU_Router_Buffer_Type pool,
                                                                uint32_t size) {
  PoolLock lock(pool);
  if (!lock.locked() || pool->operations->obtain == nullptr) return nullptr;
  routerProtocolHeaderStructure *buffer = pool->operations->obtain(pool, size);
  // The fixed module may drop the pool mutex while it waits, but it holds it again when it returns
  // a buffer, so the count is made under the lock.
  if (buffer != nullptr) count_obtained(pool);
  return buffer;
}

QOR_API void ZU_Router_Buffer_Release(routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return;
  // The pool comes from the buffer itself, so the caller names none. A result of 0 from the module
  // means it refused the buffer, and then neither counter moves.
  ZU_Router_Buffer_Type pool = buffer->pool;
  PoolLock lock(pool);
  if (!lock.locked() || pool->operations->release == nullptr) return;
  // The buffer may be gone after the module's release: only the pool is used.
  if (pool->operations->release(pool, buffer) == 0) return;
  auto outstanding = pool_outstanding(pool);
  const uint32_t out = outstanding.load(std::memory_order_relaxed);
  // Stops at 0 instead of wrapping to the largest unsigned value.
  if (out != 0) outstanding.store(out - 1, std::memory_order_relaxed);
  auto free_buffers = pool_free_buffers(pool);
  const int32_t now = free_buffers.load(std::memory_order_relaxed);
  if (now != -1) free_buffers.store(now + 1, std::memory_order_relaxed);
}

QOR_API uintptr_t ZU_Router_Buffer_Get_Statistics(ZU_Router_Buffer_Type pool) {
  PoolLock lock(pool);
  // The built-in modules have no statistics function, so their pools answer 0.
  if (!lock.locked() || pool->operations->statistics == nullptr) return 0;
  return pool->operations->statistics(pool);
}

QOR_API uint32_t ZU_Router_Buffer_Get_Allocations(ZU_Router_Buffer_Type pool) {
  if (!is_live(pool)) return 0;
  return pool_outstanding(pool).load(std::memory_order_relaxed);
}

QOR_API int32_t ZU_Router_Buffer_Get_Free_Buffers(ZU_Router_Buffer_Type pool) {
  // 0 is the answer for a dead pool as well as for a pool with nothing free; -1 comes from a pool
  // of the allocate-per-buffer module.
  if (!is_live(pool)) return 0;
  return pool_free_buffers(pool).load(std::memory_order_relaxed);
}

QOR_API uint8_t *ZU_Router_Buffer_Get_Buffer(routerProtocolHeaderStructure *buffer) {
  if (!buffer_pool_live(buffer)) return nullptr;
  return reinterpret_cast<uint8_t *>(&buffer->router_header) + sizeof buffer->router_header;
}

QOR_API uint32_t ZU_Router_Buffer_Get_Buffer_Size(routerProtocolHeaderStructure *buffer) {
  if (!buffer_pool_live(buffer)) return 0;
  return buffer->data_size;
}

QOR_API uint32_t ZU_Router_Buffer_Set_Buffer_Size(routerProtocolHeaderStructure *buffer,
                                                  uint32_t size) {
  // A data size beyond the capacity would let every later layer read or
  // write past the element.
  if (!buffer_pool_live(buffer) || size > buffer->capacity) return 0;
  const uint32_t previous = buffer->data_size;
  buffer->data_size = size;
  return previous;
}

}  // extern "C"
