// Event flags: registry objects around a port event flag, optionally
// signalling an associated event on every set.
//
// The associated event belongs to whoever associated it. A set counts itself
// in `signalling` while it reads and signals the event, so that a caller
// that replaces the event (event_flag_exchange_event) can wait until no set
// still signals the old one before deleting it.
#include <chrono>

#include "core/objects/object.hpp"
#include "core/objects/zu_event_internal.hpp"
#include "core/port/io_kit.hpp"

namespace qor_internal {
namespace {

struct Teardown {
  ZU_Status operator()(ZU_Event_Flag_Record *flag) const {
    // A port flag that still has waiters is not deleted (it stays allocated
    // for them), so the failure is reported instead.
    return port_Event_Flag_Delete(flag->port_flag) == port_Status_SUCCESS
               ? ZU_Status_SUCCESS
               : ZU_Status_INVALID_STATE;
  }
};

class SignallingSet {
 public:
  explicit SignallingSet(ZU_Event_Flag_Record *flag) : flag_(flag) {
    flag_->signalling.fetch_add(1, std::memory_order_seq_cst);
  }
  ~SignallingSet() { flag_->signalling.fetch_sub(1, std::memory_order_release); }
  SignallingSet(const SignallingSet &) = delete;
  SignallingSet &operator=(const SignallingSet &) = delete;

 private:
  ZU_Event_Flag_Record *flag_;
};

}  // namespace

ZU_Event_Type event_flag_event(ZU_Event_Flag_Type flag) {
  return is_live(flag) ? flag->event.load(std::memory_order_acquire) : nullptr;
}

namespace {

// Waits until no set that began before the caller's change of the event is
// still signalling; false when the caller itself is inside a signal.
bool wait_for_signalling_sets(ZU_Event_Flag_Record *flag) {
  if (inside_event_signal()) return false;
  for (unsigned round = 0; flag->signalling.load(std::memory_order_seq_cst) != 0; ++round)
    io::back_off(round);
  return true;
}

}  // namespace

bool event_flag_exchange_event(ZU_Event_Flag_Type flag, ZU_Event_Type expected,
                               ZU_Event_Type replacement, uint32_t trigger) {
  if (!is_live(flag)) return true;
  ZU_Event_Record *seen = expected;
  if (flag->event.compare_exchange_strong(seen, replacement, std::memory_order_seq_cst) &&
      replacement != nullptr)
    flag->trigger.store(trigger, std::memory_order_release);
  return wait_for_signalling_sets(flag);
}

ZU_Status event_flag_swap_event(ZU_Event_Flag_Type flag, ZU_Event_Type replacement,
                                uint32_t trigger, ZU_Event_Type *previous, bool *quiet) {
  *previous = nullptr;
  *quiet = false;
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  if (replacement != nullptr) flag->trigger.store(trigger, std::memory_order_release);
  *previous = flag->event.exchange(replacement, std::memory_order_seq_cst);
  *quiet = wait_for_signalling_sets(flag);
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Event_Flag_Type ZU_Event_Flag_Create_Dynamic(const char *name, uint32_t kind,
                                                        uint32_t initial_mask,
                                                        uint32_t memory_attribute,
                                                        ZU_Status *status) {
  if (kind > 2) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_object<ZU_Event_Flag_Record>(
      name, ZU_Object_EVENT_FLAG, memory_attribute, status, [&](ZU_Event_Flag_Record *flag) {
        if (port_Event_Flag_Create(&flag->port_flag, initial_mask) != port_Status_SUCCESS)
          return ZU_Status_NO_MEMORY;
        flag->event.store(nullptr, std::memory_order_relaxed);
        flag->trigger.store(ZU_EVENT_FLAG_TRIGGER_NONE, std::memory_order_relaxed);
        flag->signalling.store(0, std::memory_order_relaxed);
        return ZU_Status_SUCCESS;
      });
}

QOR_API ZU_Status ZU_Event_Flag_Set(ZU_Event_Flag_Type flag, uint32_t bits) {
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  if (port_Event_Flag_Set(flag->port_flag, bits) != port_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;
  if (flag->event.load(std::memory_order_relaxed) == nullptr) return ZU_Status_SUCCESS;
  // Counted before the event is read again: whoever replaces the event
  // either sees this set and waits for it, or this set reads the new event.
  SignallingSet counted(flag);
  ZU_Event_Record *event = flag->event.load(std::memory_order_seq_cst);
  if (event != nullptr && flag->trigger.load(std::memory_order_acquire) ==
                              ZU_EVENT_FLAG_TRIGGER_ON_SET)
    return ZU_Event_Signal(event);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Event_Flag_Clear(ZU_Event_Flag_Type flag, uint32_t bits) {
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  return port_Event_Flag_Clear(flag->port_flag, bits) == port_Status_SUCCESS
             ? ZU_Status_SUCCESS
             : ZU_Status_PORT_ERROR;
}

QOR_API ZU_Status ZU_Event_Flag_Peek_Mask(ZU_Event_Flag_Type flag, uint32_t *mask) {
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  return port_Event_Flag_Peek(flag->port_flag, mask) == port_Status_SUCCESS
             ? ZU_Status_SUCCESS
             : ZU_Status_PORT_ERROR;
}

QOR_API ZU_Status ZU_Event_Flag_Wait(ZU_Event_Flag_Type flag, uint32_t wait_mask,
                                     uint32_t clear_mask, uint32_t wait_policy,
                                     uint32_t timeout_ms, uint32_t *seen) {
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  // Waiting for any of no bits can never end: an unbounded wait for it is
  // refused at once (as one with an unknown policy is), a bounded one times
  // out as usual.
  if (wait_policy == ZU_EVENT_FLAG_WAIT_ANY && wait_mask == 0 && timeout_ms == QOR_WAIT_FOREVER)
    return ZU_Status_PORT_ERROR;
  return status_from_port(port_Event_Flag_Wait(flag->port_flag, wait_mask, clear_mask,
                                               wait_policy, timeout_ms, seen));
}

QOR_API ZU_Status ZU_Event_Flag_Associate(ZU_Event_Flag_Type flag, ZU_Event_Type event,
                                          uint32_t trigger) {
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  if (!is_live(event)) return ZU_Status_INVALID_OBJECT;
  flag->trigger.store(trigger, std::memory_order_release);
  flag->event.store(event, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Event_Flag_Delete(ZU_Event_Flag_Type flag) {
  if (!is_live(flag)) return ZU_Status_INVALID_HANDLE;
  return release_object(flag, Teardown{});
}

}  // extern "C"
