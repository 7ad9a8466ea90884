// The hand-over point of the FIFO and queue modules (see handover.hpp for
// the ownership rule of the channels, their flags and the workers).
#include "protocols/fifo_queue/handover.hpp"

#include "qor/zu_router_buffer.h"

namespace qor_internal {
namespace {

// Values of a channel's flag.
constexpr uint32_t kLookAgain = 1;
constexpr uint32_t kBuffersWaiting = 2;
constexpr uint32_t kStop = 4;
// How often a buffer the next layer answered with 62 is offered again.
constexpr uint32_t kRetryMs = 2;

ZU_Status pass_on(HandoverChannel &channel, routerProtocolHeaderStructure *buffer) {
  ZU_Router_Protocol_Type layer = channel.owner->layer;
  return channel.down ? ZU_Router_Protocol_Send_Down_Stack(layer, buffer)
                      : ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
}

unsigned worker_main(void *argument) {
  HandoverChannel &channel = *static_cast<HandoverChannel *>(argument);
  HandoverLayer &handover = *channel.owner;
  const HandoverStorage &storage = *handover.storage;
  routerProtocolHeaderStructure *held = nullptr;  // refused with 62, offered again
  bool pause = false;  // try again after kRetryMs
  while (handover.run.load(std::memory_order_acquire)) {
    uint32_t seen = 0;
    const ZU_Status waited =
        !pause ? ZU_Event_Flag_Wait(channel.flag, kBuffersWaiting | kStop, kLookAgain,
                                    ZU_EVENT_FLAG_WAIT_ANY, QOR_WAIT_FOREVER, &seen)
               : ZU_Event_Flag_Wait(channel.flag, kLookAgain | kStop, kLookAgain,
                                    ZU_EVENT_FLAG_WAIT_ANY, kRetryMs, &seen);
    // A flag that cannot be waited on would make this loop spin.
    if (waited != ZU_Status_SUCCESS && waited != ZU_Status_TIMEOUT) break;
    if (waited == ZU_Status_SUCCESS && (seen & kStop) != 0) break;
    pause = false;
    if (held == nullptr) held = storage.take(channel, &pause);
    if (held == nullptr) continue;
    const ZU_Status passed = pass_on(channel, held);
    // Pending: the next layer takes it later. Disabled: this layer is not
    // marked enabled yet (the workers start before the framework marks it),
    // or a neighbour is being enabled; either way the buffer is kept.
    if (passed == ZU_Protocol_Operation_Pending || passed == ZU_Status_DISABLED) {
      pause = true;
      continue;
    }
    if (passed != ZU_Status_SUCCESS) {
      ZU_Router_Buffer_Release(held);
      channel.lost.fetch_add(1, std::memory_order_relaxed);
    }
    held = nullptr;
  }
  if (held != nullptr) {
    if (ZU_Mutex_Lock(channel.mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {
      storage.give_back(channel, held);
      if (storage.holds_any(channel)) ZU_Event_Flag_Set(channel.flag, kBuffersWaiting);
      ZU_Mutex_Unlock(channel.mutex);
    } else {
      ZU_Router_Buffer_Release(held);
    }
  }
  channel.worker.mark_ended();
  return 0;
}

ZU_Status start_worker(HandoverChannel &channel) {
  return channel.worker.start(channel.worker_settings.spec, &worker_main, &channel);
}

// Stops and joins the workers (without limit: each ends at its next wake,
// or when the call it is in returns, and what it uses must outlive it).
ZU_Status stop_workers(HandoverLayer &handover) {
  handover.run.store(0, std::memory_order_release);
  ZU_Status result = ZU_Status_SUCCESS;
  for (HandoverChannel &channel : handover.channels) {
    if (channel.flag != nullptr) {
      const ZU_Status woken = ZU_Event_Flag_Set(channel.flag, kLookAgain | kBuffersWaiting | kStop);
      if (woken != ZU_Status_SUCCESS) result = woken;
    }
    const ZU_Status joined = channel.worker.join(QOR_WAIT_FOREVER);
    if (joined != ZU_Status_SUCCESS) result = joined;
  }
  return result;
}

}  // namespace

void raise_high_water(HandoverChannel &channel, uint64_t value) {
  const uint32_t capped = value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  if (capped > channel.high_water.load(std::memory_order_relaxed))
    channel.high_water.store(capped, std::memory_order_relaxed);
}

ZU_Status handover_initialize(HandoverLayer &handover, ZU_Router_Protocol_Type layer,
                              const HandoverStorage *storage, bool down_on, bool up_on,
                              const thread_spec &down_worker, const thread_spec &up_worker) {
  handover.layer = layer;
  handover.storage = storage;
  const bool on[2] = {down_on, up_on};
  const thread_spec *workers[2] = {&down_worker, &up_worker};
  for (int i = 0; i < 2; ++i) {
    HandoverChannel &channel = handover.channels[i];
    channel.owner = &handover;
    channel.down = i == 0;
    channel.on = on[i];
    channel.worker_settings.copy(*workers[i], storage->default_worker_names[i]);
  }
  handover.run.store(1, std::memory_order_release);
  ZU_Status status = ZU_Status_SUCCESS;
  for (HandoverChannel &channel : handover.channels) {
    if (!channel.on) continue;
    channel.mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE,
                                            0, &status);
    if (channel.mutex == nullptr) break;
    channel.flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
    if (channel.flag == nullptr) break;
    if ((status = start_worker(channel)) != ZU_Status_SUCCESS) break;
  }
  if (status == ZU_Status_SUCCESS) return ZU_Status_SUCCESS;
  handover_destroy(handover);
  return status;
}

ZU_Status handover_enable(HandoverLayer &handover) {
  if (handover.run.load(std::memory_order_acquire) != 0) return ZU_Status_SUCCESS;
  // The workers were told to end by disable; new ones take over.
  for (HandoverChannel &channel : handover.channels) {
    const ZU_Status joined = channel.worker.join(QOR_WAIT_FOREVER);
    if (joined != ZU_Status_SUCCESS) return joined;
  }
  handover.run.store(1, std::memory_order_release);
  // Marked now, so that what waited goes on at once.
  ZU_Router_Protocol_Enable_Protocol(handover.layer);
  for (HandoverChannel &channel : handover.channels) {
    if (!channel.on) continue;
    ZU_Event_Flag_Clear(channel.flag, kLookAgain | kStop);
    if (start_worker(channel) != ZU_Status_SUCCESS) {
      stop_workers(handover);
      return ZU_Status_PORT_ERROR;
    }
  }
  return ZU_Status_SUCCESS;
}

ZU_Status handover_disable(HandoverLayer &handover) {
  handover.run.store(0, std::memory_order_release);
  for (HandoverChannel &channel : handover.channels)
    if (channel.flag != nullptr) ZU_Event_Flag_Set(channel.flag, kLookAgain | kBuffersWaiting | kStop);
  return ZU_Status_SUCCESS;
}

ZU_Status handover_destroy(HandoverLayer &handover) {
  ZU_Status result = stop_workers(handover);
  for (HandoverChannel &channel : handover.channels) {
    if (channel.on && channel.storage != nullptr && handover.storage != nullptr)
      handover.storage->drain(channel);
    if (channel.flag != nullptr) {
      const ZU_Status deleted = ZU_Event_Flag_Delete(channel.flag);
      if (deleted != ZU_Status_SUCCESS) result = deleted;
      channel.flag = nullptr;
    }
    if (channel.mutex != nullptr) {
      const ZU_Status deleted = ZU_Mutex_Delete(channel.mutex);
      if (deleted != ZU_Status_SUCCESS) result = deleted;
      channel.mutex = nullptr;
    }
  }
  return result;
}

ZU_Status handover_enqueue(HandoverChannel &channel, routerProtocolHeaderStructure *buffer) {
  if (!channel.on) return pass_on(channel, buffer);
  // Nothing would take it out again before an enable.
  if (channel.owner->run.load(std::memory_order_acquire) == 0) return ZU_Status_DISABLED;
  if (ZU_Mutex_Lock(channel.mutex, 0, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS)
    return ZU_Status_PORT_ERROR;
  const HandoverStorage &storage = *channel.owner->storage;
  const bool was_empty = !storage.holds_any(channel);
  const ZU_Status stored = storage.put(channel, buffer);
  // Value 2 is set while the channel holds buffers: only the first one
  // needs to wake the worker.
  if (stored == ZU_Status_SUCCESS && was_empty) ZU_Event_Flag_Set(channel.flag, kBuffersWaiting);
  ZU_Mutex_Unlock(channel.mutex);
  return stored;
}

void handover_marks(HandoverLayer &handover, uint32_t *down, uint32_t *up) {
  *down = handover.down().high_water.load(std::memory_order_relaxed);
  *up = handover.up().high_water.load(std::memory_order_relaxed);
}

// Called by a storage's take with the mutex held, when the channel has
// become empty.
void handover_emptied(HandoverChannel &channel) {
  ZU_Event_Flag_Clear(channel.flag, kBuffersWaiting);
}

}  // namespace qor_internal
