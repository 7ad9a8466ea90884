/*
 * Runs a layer's worker thread and wakes it periodically through an event flag. A tick passes from
 * the timer to the event, which sets bits in the caller's flag, where the worker can wait for
 * them. The owner creates the flag first, since PeriodicWake only refers to it and never deletes
 * it. The atomic running_ is shared between the owner and the thread, while the thread_ handle is
 * plain and belongs to the owner's side.
 */
#include "protocols/layer_thread.hpp"

#include <cstdio>

#include "qor/qor_base.h"
#include "qor/zu_environment.h"

namespace qor_internal {

void LayerThreadSettings::copy(const thread_spec &from, const char *default_name) {
  spec = from;
  // Names longer than 63 characters are cut to fit. The spec then points into this object's own
  // array, so it is valid only as long as this object.
  std::snprintf(name, sizeof name, "%s", from.name != nullptr ? from.name : default_name);
  spec.name = name;
}

ZU_Status create_layer_flag(ZU_Event_Flag_Type *flag) {
  ZU_Status status = ZU_Status_SUCCESS;
  *flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (*flag == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_NO_MEMORY;
  return ZU_Status_SUCCESS;
}

void delete_layer_flag(ZU_Event_Flag_Type *flag) {
  if (*flag == nullptr) return;
  ZU_Event_Flag_Delete(*flag);
  *flag = nullptr;
}

ZU_Status LayerThread::start(const thread_spec &spec, ZU_Thread_Entry entry, void *argument) {
  // Set before creation, because a short-lived thread may call mark_ended before the create call
  // returns, and a later store of true would hide that.
  running_.store(true, std::memory_order_release);
  ZU_Thread_Type thread = nullptr;
  const ZU_Status started = ZU_Thread_Create_Ex(spec.name, spec.stack_size, spec.priority,
                                                spec.affinity_mask, entry, argument, &thread);
  if (started != ZU_Status_SUCCESS) {
    if (thread != nullptr) ZU_Thread_Delete(thread);
    running_.store(false, std::memory_order_release);
    return ZU_Status_PORT_ERROR;
  }
  thread_ = thread;
  return ZU_Status_SUCCESS;
}

ZU_Status LayerThread::join(uint32_t limit_ms) {
  if (thread_ == nullptr) return ZU_Status_SUCCESS;
#if QOR_OLDER_EDITION
  (void)limit_ms;
  // This edition ignores the limit and judges the join by running_, so an entry function that
  // returns without mark_ended yields PORT_ERROR and keeps its record.
  ZU_Thread_Join(thread_);
  const ZU_Status joined =
      running_.load(std::memory_order_acquire) ? ZU_Status_PORT_ERROR : ZU_Status_SUCCESS;
#else
  const ZU_Status joined = limit_ms == QOR_WAIT_FOREVER ? ZU_Thread_Join(thread_)
                                                        : ZU_Thread_JoinTimed(thread_, limit_ms);
#endif
  if (joined == ZU_Status_SUCCESS) {
    ZU_Thread_Delete(thread_);
    thread_ = nullptr;
  }
  return joined;
}

ZU_Status PeriodicWake::start(ZU_Event_Flag_Type flag, uint32_t bits, uint32_t period_ms) {
  ZU_Clock_Handler_Type clock = ZU_Environment_get_The_System_Clock_Handler();
  ZU_Time_Interval interval = 0;
  ZU_Status status = ZU_Clock_Handler_Convert_To_Time_Interval(clock, period_ms,
                                                               ZU_RESOLUTION_MILLISECONDS,
                                                               &interval);
  if (status != ZU_Status_SUCCESS && status != ZU_Status_VALUE_CLAMPED) return status;
  // Reads the status before returning it but after destroy, and turns a null handle with a success
  // status into NO_MEMORY.
  auto fail = [this](ZU_Status failure) {
    destroy();
    return failure != ZU_Status_SUCCESS ? failure : ZU_Status_NO_MEMORY;
  };
  timer_ = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE, ZU_TIMER_PERIODIC, clock,
                                   0, &status);
  if (timer_ == nullptr) return fail(status);
  event_ = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
  if (event_ == nullptr) return fail(status);
  if ((status = ZU_Event_Set_Event_Flag_Notification(event_, flag, bits)) != ZU_Status_SUCCESS ||
      (status = ZU_Timer_Associate(timer_, event_, 0)) != ZU_Status_SUCCESS ||
      (status = ZU_Event_Enable(event_)) != ZU_Status_SUCCESS)
    return fail(status);
  enabled_ = true;
  // Armed last, so the first tick finds the event already associated, enabled and bound to the
  // flag.
  if ((status = ZU_Timer_Set_Relative(timer_, interval)) != ZU_Status_SUCCESS) return fail(status);
  return ZU_Status_SUCCESS;
}

ZU_Status PeriodicWake::disable() {
  if (event_ == nullptr || !enabled_) return ZU_Status_SUCCESS;
  const ZU_Status status = ZU_Event_Disable(event_);
  // Changes only on success, so a failed disable can be tried again instead of returning early.
  if (status == ZU_Status_SUCCESS) enabled_ = false;
  return status;
}

ZU_Status PeriodicWake::enable() {
  if (event_ == nullptr || enabled_) return ZU_Status_SUCCESS;
  const ZU_Status status = ZU_Event_Enable(event_);
  if (status == ZU_Status_SUCCESS) enabled_ = true;
  return status;
}

void PeriodicWake::destroy() {
  if (timer_ != nullptr) {
    ZU_Timer_Delete(timer_);
    timer_ = nullptr;
  }
  if (event_ != nullptr) {
    ZU_Event_Delete(event_);
    event_ = nullptr;
  }
  enabled_ = false;
}

}  // namespace qor_internal
