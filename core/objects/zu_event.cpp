// Events: anonymous triggers that, when signalled while enabled, set bits in
// an event flag and/or call a routine on the signalling thread.
#include <new>

#include "core/objects/object.hpp"
#include "core/objects/zu_event_internal.hpp"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

// Signals nested on this thread: an event flag with trigger 1 signals its
// event from inside ZU_Event_Flag_Set, so a chain that leads back to itself
// would otherwise recurse until the stack is gone.
thread_local int chain_depth = 0;

// Counts one running signal for as long as it is in scope, so every return path lowers the depth
// again. A copy would lower it twice, hence the deleted operations.
class ChainLink {
 public:
  ChainLink() { ++chain_depth; }
  ~ChainLink() { --chain_depth; }
  ChainLink(const ChainLink &) = delete;
  ChainLink &operator=(const ChainLink &) = delete;
};

struct Notification {
  bool enabled;
  ZU_Event_Flag_Record *flag;
  uint32_t mask;
  ZU_Event_Routine routine;
  void *argument;
};

// Copies the notification under the guard so that it can run after the guard is released. A
// routine or a flag chain may call back into the same event, and locking its non-recursive mutex
// again on this thread would deadlock.
Notification snapshot(ZU_Event_Record *event) {
  std::lock_guard guard(event->guard);
  return {event->enabled, event->flag, event->mask, event->routine, event->argument};
}

}  // namespace

bool inside_event_signal() { return chain_depth > 0; }

void set_event_maker(ZU_Event_Type event, EventMaker maker) {
  if (is_live(event)) event->reserved[0] = static_cast<uint32_t>(maker);
}

// A dead event counts as the application's, so code that deletes only events it made leaves it
// alone.
EventMaker event_maker(ZU_Event_Type event) {
  return is_live(event) ? static_cast<EventMaker>(event->reserved[0]) : EventMaker::kApplication;
}

// Flag and mask are read under one lock and so belong together. For a dead event `*mask` is left
// unwritten.
ZU_Event_Flag_Type event_notified_flag(ZU_Event_Type event, uint32_t *mask) {
  if (!is_live(event)) return nullptr;
  std::lock_guard guard(event->guard);
  if (mask != nullptr) *mask = event->mask;
  return event->flag;
}

// Unlike ZU_Event_Set_Event_Flag_Notification, this does not answer BUSY for an enabled event. The
// routine and its argument stay as they were.
ZU_Status event_redirect_flag_notification(ZU_Event_Type event, ZU_Event_Flag_Type flag,
                                           uint32_t mask) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(event->guard);
  event->flag = flag;
  event->mask = mask;
  return ZU_Status_SUCCESS;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Event_Type ZU_Event_Create_Dynamic(const char * /*name*/, uint32_t persistence,
                                              uint32_t value, uint32_t /*memory_attribute*/,
                                              ZU_Status *status) {
  if (persistence > 1) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  void *block = allocate_object_block(kBlockEvent, sizeof(ZU_Event_Record));
  if (block == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  // Constructs the mutex in the raw block and zeroes the rest, so an event starts disabled with no
  // flag and no routine. Notifications can therefore be set before the first enable.
  auto *event = new (block) ZU_Event_Record{};
  event->value = value;
  event->persistence = persistence;
  // Marked last, once the record is complete, because the other calls accept a handle only when it
  // is live.
  mark_live(event);
  set_status(status, ZU_Status_SUCCESS);
  return event;
}

QOR_API ZU_Status ZU_Event_Enable(ZU_Event_Type event) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(event->guard);
  event->enabled = true;
  return ZU_Status_SUCCESS;
}

// Does not wait for a signal that has already taken its snapshot; that notification may still run
// after this returns.
QOR_API ZU_Status ZU_Event_Disable(ZU_Event_Type event) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(event->guard);
  event->enabled = false;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Event_Set_Event_Flag_Notification(ZU_Event_Type event,
                                                       ZU_Event_Flag_Type flag, uint32_t mask) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(event->guard);
  // The notification can be changed only while the event is disabled. A null flag removes it.
  if (event->enabled) return ZU_Status_BUSY;
  event->flag = flag;
  event->mask = mask;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Event_Set_Callback_Notification(ZU_Event_Type event,
                                                     ZU_Event_Routine routine, void *argument) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(event->guard);
  if (event->enabled) return ZU_Status_BUSY;
  event->routine = routine;
  event->argument = argument;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Event_Signal(ZU_Event_Type event) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  const Notification notification = snapshot(event);
  // Signalling a disabled event does nothing and counts as success.
  if (!notification.enabled) return ZU_Status_SUCCESS;
  // Tested before this signal is counted: depths 0 to 15 pass, so 16 nested signals run, and the
  // seventeenth finds depth 16 and is refused.
  if (chain_depth >= kEventChainLimit) {
    ZU_Log(1, "ZU_Event_Signal ERROR: event chain longer than %d links stopped\n",
           kEventChainLimit);
    return kEventChainTooLong;
  }
  ChainLink link;
  ZU_Status result = ZU_Status_SUCCESS;
  // A flag that has since been deleted is skipped without an error, and the routine below still
  // runs.
  if (notification.flag != nullptr && is_live(notification.flag)) {
    const ZU_Status set = ZU_Event_Flag_Set(notification.flag, notification.mask);
    // A stopped chain keeps its own status all the way back to the first
    // setter, so the cause is not lost among ordinary failures.
    if (set == kEventChainTooLong)
      result = kEventChainTooLong;
    else if (set != ZU_Status_SUCCESS)
      result = ZU_Status_PORT_ERROR;
  }
  // The routine is called inside this condition, before `result` is tested, so it runs even when
  // setting the flag failed. Its own failure is reported only if nothing failed earlier, which
  // keeps kEventChainTooLong from being overwritten.
  if (notification.routine != nullptr &&
      notification.routine(notification.argument) != ZU_Status_SUCCESS &&
      result == ZU_Status_SUCCESS)
    result = ZU_Status_PORT_ERROR;
  return result;
}

QOR_API ZU_Status ZU_Event_Delete(ZU_Event_Type event) {
  if (!is_live(event)) return ZU_Status_INVALID_HANDLE;
  {
    // The inner scope releases the guard before the destructor below destroys that mutex.
    std::lock_guard guard(event->guard);
    event->enabled = false;
  }
  // Marked dead before the record is destroyed, so that later calls with this handle are turned
  // away by is_live.
  mark_dead(event);
  event->~ZU_Event_Record();
  // Kind and size must match those given at allocation, since together they select the free list
  // the block returns to.
  free_object_block(event, kBlockEvent, sizeof(ZU_Event_Record));
  return ZU_Status_SUCCESS;
}

}  // extern "C"
