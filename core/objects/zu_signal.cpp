// Signals: a 32-bit mask whose waiting, setting and clearing go through a
// plug-in table. The built-in plug-in keeps one waiter's wish and the mask
// under its pend's lock and wakes the waiter through the pend.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/objects/object.hpp"
#include "core/objects/remaining_time.hpp"
#include "core/objects/zu_signal_internal.hpp"
#include "qor/zu_signal.h"

namespace qor_internal {
namespace {

bool condition_holds(uint32_t mask, uint32_t wait_mask, uint32_t policy) {
  switch (policy) {
    case ZU_SIGNAL_WAIT_ALL:
      return (mask & wait_mask) == wait_mask;
    case ZU_SIGNAL_WAIT_ANY:
      return (mask & wait_mask) != 0;
    default:
      return true;  // other policies never wait
  }
}

// ---- Built-in plug-in ----------------------------------------------------

struct BuiltinState {
  uint32_t waiting = 0;  // a waiter's wish is recorded below
  uint32_t wait_mask = 0;
  uint32_t policy = 0;
  port_Pend_Type pend = nullptr;
};

BuiltinState &state_of(void *private_data) { return *static_cast<BuiltinState *>(private_data); }

// The pend's lock held for one scope.
class PendHold {
 public:
  explicit PendHold(port_Pend_Type pend) : pend_(pend) { acquire(); }
  ~PendHold() { release(); }
  PendHold(const PendHold &) = delete;
  PendHold &operator=(const PendHold &) = delete;
  void acquire() {
    if (!held_) held_ = port_Pend_Lock(pend_) == port_Status_SUCCESS;
  }
  void release() {
    if (held_) port_Pend_Unlock(pend_);
    held_ = false;
  }

 private:
  port_Pend_Type pend_;
  bool held_ = false;
};

port_Status builtin_init(void *private_data) {
  auto *state = new (private_data) BuiltinState;
  return port_Pend_Configure(&state->pend);
}

void builtin_destroy(void *private_data) {
  BuiltinState &state = state_of(private_data);
  if (state.pend != nullptr) port_Pend_Destroy(state.pend);
  state.pend = nullptr;
}

// The pend's lock is left before the pend is waited on, instead of being held
// through the wait: the port layer's mark of the holding thread does not
// survive a setter taking the lock while the waiter sleeps, and the waiter
// could then not give the lock back. An activation that lands after the lock
// is left is kept by the pend until the next reset, so none is lost. The
// condition is checked again under the lock after every wake: an activation
// meant for an earlier wait (decided before that wait ended, delivered after
// this one began) only makes this wait look again.
// Waits with the pend's lock held by `hold` on entry and on return.
port_Status builtin_wait_held(BuiltinState &state, PendHold &hold, ZU_Signal_Type signal,
                              uint32_t wait_mask, uint32_t policy, uint32_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  port_Pend_Reset(state.pend);
  if (condition_holds(signal->mask, wait_mask, policy)) return port_Status_SUCCESS;
  state.wait_mask = wait_mask;
  state.policy = policy;
  state.waiting = 1;
  for (;;) {
    hold.release();
    port_Status result = port_Pend(state.pend, remaining_ms(deadline, timeout_ms));
    hold.acquire();
    if (condition_holds(signal->mask, wait_mask, policy)) {
      result = port_Status_SUCCESS;
    } else if (result == port_Status_SUCCESS) {
      if (remaining_ms(deadline, timeout_ms) != 0) {
        port_Pend_Reset(state.pend);
        state.waiting = 1;  // a setter may have cleared it
        continue;
      }
      result = port_Status_TIMEOUT;
    }
    state.waiting = 0;
    return result;
  }
}

port_Status builtin_wait(void *private_data, ZU_Signal_Type signal, uint32_t wait_mask,
                         uint32_t policy, uint32_t timeout_ms) {
  BuiltinState &state = state_of(private_data);
  PendHold hold(state.pend);
  return builtin_wait_held(state, hold, signal, wait_mask, policy, timeout_ms);
}

// The whole of ZU_Signal_Wait for the built-in plug-in, under the pend's
// lock from the first look at the mask to the clearing of the clear-mask
// bits: a bit set by another thread is then either in `seen` or still in the
// mask, never cleared unseen between the two.
ZU_Status builtin_signal_wait(ZU_Signal_Type signal, uint32_t wait_mask, uint32_t clear_mask,
                              uint32_t policy, uint32_t timeout_ms, uint32_t *seen) {
  BuiltinState &state = state_of(signal->private_data);
  PendHold hold(state.pend);
  ZU_Status result = ZU_Status_SUCCESS;
  if (!condition_holds(signal->mask, wait_mask, policy)) {
    if (timeout_ms == 0) {
      result = ZU_Status_TIMEOUT;
    } else {
      const port_Status waited =
          builtin_wait_held(state, hold, signal, wait_mask, policy, timeout_ms);
      if (waited != port_Status_SUCCESS)
        result = waited == port_Status_TIMEOUT ? ZU_Status_TIMEOUT : ZU_Status_PORT_ERROR;
    }
  }
  if (seen != nullptr) *seen = signal->mask;
  if (result == ZU_Status_SUCCESS) signal->mask &= ~clear_mask;
  return result;
}

uint32_t builtin_set(void *private_data, ZU_Signal_Type signal, uint32_t bits) {
  BuiltinState &state = state_of(private_data);
  bool wake = false;
  uint32_t mask;
  {
    PendHold hold(state.pend);
    mask = signal->mask |= bits;
    if (state.waiting != 0 && condition_holds(mask, state.wait_mask, state.policy)) {
      state.waiting = 0;
      wake = true;
    }
  }
  if (wake) port_Pend_Activate(state.pend);
  return mask;
}

uint32_t builtin_clear(void *private_data, ZU_Signal_Type signal, uint32_t bits) {
  PendHold hold(state_of(private_data).pend);
  return signal->mask &= ~bits;
}

constexpr zu_signal_plugin_operations kBuiltinPlugin = {
    sizeof(BuiltinState), builtin_init, builtin_destroy, builtin_wait, builtin_set, builtin_clear};

// ---- Signal records --------------------------------------------------------

std::atomic<const zu_signal_plugin_operations *> default_plugin{nullptr};

// The record, the size of the private data that follows it (kept so that the
// block is returned under the size it was taken with), then the private data.
struct SignalHeader {
  ZU_Signal_Record record;
  uint32_t private_size;
};
constexpr size_t kPrivateOffset =
    (sizeof(SignalHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

SignalHeader *header_of(ZU_Signal_Type signal) { return reinterpret_cast<SignalHeader *>(signal); }

bool complete(const zu_signal_plugin_operations *plugin) {
  return plugin->wait != nullptr && plugin->set != nullptr && plugin->clear != nullptr;
}

}  // namespace

port_Pend_Type builtin_signal_pend(ZU_Signal_Type signal) {
  if (signal == nullptr || signal->plugin != &kBuiltinPlugin) return nullptr;
  return state_of(signal->private_data).pend;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Signal_Type ZU_Signal_Create(uint32_t initial_mask,
                                        const zu_signal_plugin_operations *plugin,
                                        ZU_Status *status) {
  if (plugin == nullptr) plugin = default_plugin.load(std::memory_order_acquire);
  if (plugin == nullptr) plugin = &kBuiltinPlugin;
  if (!complete(plugin)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  const uint32_t private_size = plugin->private_size;
  const uint64_t total = uint64_t{kPrivateOffset} + private_size;
  void *block = total <= SIZE_MAX ? allocate_object_block(kBlockSignal, static_cast<size_t>(total))
                                  : nullptr;
  if (block == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *header = new (block) SignalHeader{};
  ZU_Signal_Type signal = &header->record;
  signal->mask = initial_mask;
  signal->plugin = plugin;
  signal->private_data = static_cast<char *>(block) + kPrivateOffset;
  header->private_size = private_size;
  if (plugin->init != nullptr && plugin->init(signal->private_data) != port_Status_SUCCESS) {
    free_object_block(block, kBlockSignal, static_cast<size_t>(total));
    set_status(status, ZU_Status_PORT_ERROR);
    return nullptr;
  }
  set_status(status, ZU_Status_SUCCESS);
  return signal;
}

QOR_API ZU_Status ZU_Signal_Delete(ZU_Signal_Type signal) {
  if (signal == nullptr) return ZU_Status_INVALID_HANDLE;
  if (signal->plugin->destroy != nullptr) signal->plugin->destroy(signal->private_data);
  free_object_block(signal, kBlockSignal, kPrivateOffset + header_of(signal)->private_size);
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_Signal_Set(ZU_Signal_Type signal, uint32_t bits) {
  if (signal == nullptr) return 0;
  return signal->plugin->set(signal->private_data, signal, bits);
}

QOR_API uint32_t ZU_Signal_Clear(ZU_Signal_Type signal, uint32_t bits) {
  if (signal == nullptr) return 0;
  return signal->plugin->clear(signal->private_data, signal, bits);
}

QOR_API uint32_t ZU_Signal_Peek_Mask(ZU_Signal_Type signal) { return ZU_Signal_Clear(signal, 0); }

QOR_API ZU_Status ZU_Signal_Wait(ZU_Signal_Type signal, uint32_t wait_mask, uint32_t clear_mask,
                                 uint32_t policy, uint32_t timeout_ms, uint32_t *seen) {
  if (signal == nullptr) return ZU_Status_INVALID_HANDLE;
  const zu_signal_plugin_operations *plugin = signal->plugin;
  if (plugin == &kBuiltinPlugin)
    return builtin_signal_wait(signal, wait_mask, clear_mask, policy, timeout_ms, seen);
  uint32_t mask = plugin->clear(signal->private_data, signal, 0);
  ZU_Status result = ZU_Status_SUCCESS;
  if (!condition_holds(mask, wait_mask, policy)) {
    // A wait that may not wait and finds the condition unmet has timed out;
    // the mask is left as it is.
    if (timeout_ms == 0) {
      result = ZU_Status_TIMEOUT;
    } else {
      const port_Status waited =
          plugin->wait(signal->private_data, signal, wait_mask, policy, timeout_ms);
      if (waited != port_Status_SUCCESS)
        result = waited == port_Status_TIMEOUT ? ZU_Status_TIMEOUT : ZU_Status_PORT_ERROR;
      mask = plugin->clear(signal->private_data, signal, 0);
    }
  }
  if (seen != nullptr) *seen = mask;
  if (result != ZU_Status_SUCCESS) return result;
  plugin->clear(signal->private_data, signal, clear_mask);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Signal_Set_Plugin(const zu_signal_plugin_operations *plugin) {
  if (plugin != nullptr && !complete(plugin)) return ZU_Status_INVALID_PARAMETER;
  default_plugin.store(plugin, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

}  // extern "C"
