// Event flags: a 32-bit mask with waiters. Every set or clear wakes every
// waiter to re-check its own condition, so no waiter whose condition holds
// is left asleep.
#include <new>

#include "core/port/port_internal.hpp"

struct port_Event_Flag_Block {
  std::mutex guard;
  std::condition_variable changed;
  uint32_t mask = 0;
  uint32_t waiters = 0;
};

namespace {

bool condition_holds(uint32_t mask, uint32_t wait_mask, uint32_t policy) {
  return policy == 0 ? (mask & wait_mask) == wait_mask : (mask & wait_mask) != 0;
}

}  // namespace

extern "C" {

QOR_API port_Status port_Event_Flag_Create(port_Event_Flag_Type *flag, uint32_t initial_mask) {
  if (flag == nullptr) return port_Status_NULL_ARGUMENT;
  void *block = port_Malloc(sizeof(port_Event_Flag_Block));
  if (block == nullptr) {
    *flag = nullptr;
    return port_Status_ERROR;
  }
  auto *made = new (block) port_Event_Flag_Block;
  made->mask = initial_mask;
  *flag = made;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Event_Flag_Set(port_Event_Flag_Type flag, uint32_t bits) {
  if (flag == nullptr) return port_Status_NULL_ARGUMENT;
  std::lock_guard guard(flag->guard);
  flag->mask |= bits;
  if (flag->waiters != 0) flag->changed.notify_all();
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Event_Flag_Clear(port_Event_Flag_Type flag, uint32_t bits) {
  if (flag == nullptr) return port_Status_NULL_ARGUMENT;
  std::lock_guard guard(flag->guard);
  flag->mask &= ~bits;
  if (flag->waiters != 0) flag->changed.notify_all();
  return port_Status_SUCCESS;
}

// A policy other than 0 (all) and 1 (any) is never satisfied: a bounded wait
// times out as usual, and an unbounded one is refused at once instead of
// blocking the caller for good.
QOR_API port_Status port_Event_Flag_Wait(port_Event_Flag_Type flag, uint32_t wait_mask,
                                         uint32_t clear_mask, uint32_t policy,
                                         uint32_t timeout_ms, uint32_t *seen) {
  if (flag == nullptr || seen == nullptr) return port_Status_NULL_ARGUMENT;
  const bool valid_policy = policy == 0 || policy == 1;
  if (!valid_policy && timeout_ms == QOR_WAIT_FOREVER) return port_Status_ERROR;
  std::unique_lock guard(flag->guard);
  auto ready = [&] { return valid_policy && condition_holds(flag->mask, wait_mask, policy); };
  if (!ready()) {
    if (timeout_ms == 0) return port_Status_TIMEOUT;
    qor_internal::Deadline deadline(timeout_ms);
    qor_internal::CountedWaiter waiting(flag->waiters);
    if (!deadline.wait(flag->changed, guard, ready)) return port_Status_TIMEOUT;
  }
  *seen = flag->mask;
  flag->mask &= ~clear_mask;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Event_Flag_Peek(port_Event_Flag_Type flag, uint32_t *mask) {
  if (flag == nullptr || mask == nullptr) return port_Status_NULL_ARGUMENT;
  std::lock_guard guard(flag->guard);
  *mask = flag->mask;
  return port_Status_SUCCESS;
}

// A flag with waiters is not freed under them: the delete is refused.
QOR_API port_Status port_Event_Flag_Delete(port_Event_Flag_Type flag) {
  if (flag == nullptr) return port_Status_NULL_ARGUMENT;
  {
    std::lock_guard guard(flag->guard);
    if (flag->waiters != 0) return port_Status_ERROR;
  }
  flag->~port_Event_Flag_Block();
  port_Free(flag);
  return port_Status_SUCCESS;
}

}  // extern "C"
