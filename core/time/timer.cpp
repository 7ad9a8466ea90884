// Software timers: registry objects whose entry sits in a clock handler's
// list while armed and is run down by the handler's ticks.
#include "core/objects/object.hpp"
#include "core/time/clock_internal.hpp"
#include "qor/zu_environment.h"

namespace qor_internal {
namespace {

// The entry's handler while it is alive and the entry still belongs to it,
// checked again under the handler's lock by the callers. A handler deleted
// while the entry was not in its list leaves the entry's pointer in place;
// the serial tells a new handler in the same memory apart from it.
ZU_Clock_Handler_Struct *live_handler_of(ZU_Timer_Entry &entry) {
  ZU_Clock_Handler_Struct *handler = entry.handler.load(std::memory_order_acquire);
  if (!is_live(handler)) return nullptr;
  return handler->serial.load(std::memory_order_relaxed) == entry.handler_serial ? handler
                                                                                 : nullptr;
}

bool still_attached(ZU_Timer_Entry &entry, ZU_Clock_Handler_Struct *handler) {
  return entry.handler.load(std::memory_order_acquire) == handler &&
         handler->serial.load(std::memory_order_relaxed) == entry.handler_serial;
}

ZU_Status entry_start(ZU_Timer_Entry &entry, ZU_Time_Interval interval_us, bool one_shot) {
  ZU_Clock_Handler_Struct *handler = live_handler_of(entry);
  if (handler == nullptr) return ZU_Status_INVALID_STATE;
  HandlerLock lock(handler);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  if (!still_attached(entry, handler) || entry.active) return ZU_Status_INVALID_STATE;
  entry.interval = {static_cast<int64_t>(interval_us / 1000000),
                    static_cast<int32_t>(interval_us % 1000000) * 1000};
  entry.remaining = entry.interval;
  entry.active = true;
  entry.one_shot = one_shot;
  link_entry(handler, &entry);
  return ZU_Status_SUCCESS;
}

ZU_Status entry_cancel(ZU_Timer_Entry &entry) {
  ZU_Clock_Handler_Struct *handler = live_handler_of(entry);
  if (handler == nullptr) return ZU_Status_INVALID_STATE;
  HandlerLock lock(handler);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  if (!still_attached(entry, handler)) return ZU_Status_INVALID_STATE;
  if (entry.active) {
    entry.active = false;
    unlink_entry(handler, &entry);
  }
  return ZU_Status_SUCCESS;
}

ZU_Status entry_resume(ZU_Timer_Entry &entry) {
  ZU_Clock_Handler_Struct *handler = live_handler_of(entry);
  if (handler == nullptr) return ZU_Status_INVALID_STATE;
  HandlerLock lock(handler);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  if (!still_attached(entry, handler) || entry.active) return ZU_Status_INVALID_STATE;
  entry.active = true;
  link_entry(handler, &entry);
  return ZU_Status_SUCCESS;
}

struct TimerTeardown {
  ZU_Status operator()(ZU_Timer_Record *timer) const {
    ZU_Timer_Entry &entry = timer->entry;
    // The block may soon hold another timer: it leaves the list whatever its
    // state, and a walk in progress steps past it.
    if (ZU_Clock_Handler_Struct *handler = live_handler_of(entry)) {
      HandlerLock lock(handler);
      if (lock.locked() && still_attached(entry, handler)) {
        entry.active = false;
        unlink_entry(handler, &entry);
        entry.magic = 0;
        entry.handler.store(nullptr, std::memory_order_release);
        return ZU_Status_SUCCESS;
      }
    }
    entry.magic = 0;
    return ZU_Status_SUCCESS;
  }
};

}  // namespace

ZU_Event_Type timer_event(ZU_Timer_Type timer) {
  return is_live(timer) ? timer->entry.event.load(std::memory_order_acquire) : nullptr;
}

namespace {

// Changes the timer's event under its handler's lock, which a tick holds
// while it signals.
template <class Change>
void change_event(ZU_Timer_Type timer, Change change) {
  if (!is_live(timer)) return;
  if (ZU_Clock_Handler_Struct *handler = live_handler_of(timer->entry)) {
    HandlerLock lock(handler);
    change(timer->entry.event);
    return;
  }
  change(timer->entry.event);
}

}  // namespace

void timer_exchange_event(ZU_Timer_Type timer, ZU_Event_Type expected,
                          ZU_Event_Type replacement) {
  change_event(timer, [&](std::atomic<ZU_Event_Record *> &event) {
    ZU_Event_Record *seen = expected;
    event.compare_exchange_strong(seen, replacement, std::memory_order_acq_rel);
  });
}

ZU_Status timer_swap_event(ZU_Timer_Type timer, ZU_Event_Type replacement, uint32_t trigger,
                           ZU_Event_Type *previous) {
  *previous = nullptr;
  if (!is_live(timer)) return ZU_Status_INVALID_HANDLE;
  if (replacement != nullptr) timer->trigger.store(trigger, std::memory_order_relaxed);
  change_event(timer, [&](std::atomic<ZU_Event_Record *> &event) {
    *previous = event.exchange(replacement, std::memory_order_acq_rel);
  });
  return ZU_Status_SUCCESS;
}

ZU_Status timer_set_kind(ZU_Timer_Type timer, uint32_t kind_type) {
  if (!is_live(timer)) return ZU_Status_INVALID_HANDLE;
  if (kind_type > ZU_TIMER_ONE_SHOT) return ZU_Status_INVALID_PARAMETER;
  std::atomic_ref<uint32_t>(timer->kind_type).store(kind_type, std::memory_order_relaxed);
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Timer_Type ZU_Timer_Create_Dynamic(const char *name, uint32_t kind, uint32_t format,
                                              uint32_t kind_type, ZU_Clock_Handler_Type handler,
                                              uint32_t memory_attribute, ZU_Status *status) {
  if (handler == nullptr) handler = ZU_Environment_get_The_System_Clock_Handler();
  if (kind > 2 || format != ZU_TIMER_FORMAT_RELATIVE || kind_type > ZU_TIMER_ONE_SHOT ||
      !is_live(handler)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_object<ZU_Timer_Record>(
      name, ZU_Object_TIMER, memory_attribute, status, [&](ZU_Timer_Record *timer) {
        timer->format = format;
        timer->kind_type = kind_type;
        timer->handler = handler;
        ZU_Timer_Entry &entry = timer->entry;
        zu_dlist_init_node(&entry.node);
        entry.handler_serial = handler->serial.load(std::memory_order_relaxed);
        entry.handler.store(handler, std::memory_order_relaxed);
        entry.magic = kTimerEntryMagic;
        return ZU_Status_SUCCESS;
      });
}

QOR_API ZU_Status ZU_Timer_Associate(ZU_Timer_Type timer, ZU_Event_Type event, uint32_t trigger) {
  if (!is_live(timer) || !is_live(event)) return ZU_Status_INVALID_HANDLE;
  timer->trigger.store(trigger, std::memory_order_relaxed);
  timer->entry.event.store(event, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Timer_Set_Relative(ZU_Timer_Type timer, ZU_Time_Interval interval) {
  if (!is_live(timer)) return ZU_Status_INVALID_HANDLE;
  const uint32_t kind_type =
      std::atomic_ref<uint32_t>(timer->kind_type).load(std::memory_order_relaxed);
  return entry_start(timer->entry, interval, kind_type == ZU_TIMER_ONE_SHOT) ==
                 ZU_Status_SUCCESS
             ? ZU_Status_SUCCESS
             : ZU_Status_PORT_ERROR;
}

QOR_API ZU_Status ZU_Timer_Cancel(ZU_Timer_Type timer) {
  if (!is_live(timer)) return ZU_Status_INVALID_HANDLE;
  return entry_cancel(timer->entry);
}

QOR_API ZU_Status ZU_Timer_Resume(ZU_Timer_Type timer) {
  if (!is_live(timer)) return ZU_Status_INVALID_HANDLE;
  return entry_resume(timer->entry) == ZU_Status_SUCCESS ? ZU_Status_SUCCESS
                                                         : ZU_Status_PORT_ERROR;
}

QOR_API ZU_Status ZU_Timer_Delete(ZU_Timer_Type timer) {
  if (!is_live(timer)) return ZU_Status_INVALID_HANDLE;
  // The handler mutex is taken before the registry's lock (which a named
  // release holds while the teardown runs), the order a tick has when one of
  // its event routines creates or deletes named objects.
  if (ZU_Clock_Handler_Struct *handler = live_handler_of(timer->entry)) {
    HandlerLock lock(handler);
    return release_object(timer, TimerTeardown{});
  }
  return release_object(timer, TimerTeardown{});
}

}  // extern "C"
