// Worker threads and periodic wake-ups of the protocol layers.
//
// A layer's worker waits on an event flag of the layer; its owner stops it
// by setting a stop value on that flag and joining it. LayerThread keeps the
// thread record and a "running" word that the thread clears as its last act,
// so that a join that ran out of time leaves the record (and everything the
// thread still uses) in place, and a later join or delete can finish it.
// PeriodicWake is a periodic timer on the system clock handler whose event
// sets bits in a layer's flag; the tick thread only sets flag bits.
#pragma once

#include <atomic>
#include <cstdint>

#include "qor/zu_clock.h"
#include "qor/zu_event.h"
#include "qor/zu_status.h"
#include "qor/zu_thread.h"

namespace qor_internal {

// A thread_spec whose name is copied, so that a configuration record need not
// outlive the layer.
struct LayerThreadSettings {
  thread_spec spec{};
  char name[64] = {};
  void copy(const thread_spec &from, const char *default_name);
};

// A layer's own unnamed event flag, no bits set: 0, or the creation's
// failure (1 when it gave none).
ZU_Status create_layer_flag(ZU_Event_Flag_Type *flag);
// Deletes the flag when there is one and clears the handle.
void delete_layer_flag(ZU_Event_Flag_Type *flag);

class LayerThread {
 public:
  LayerThread() = default;
  LayerThread(const LayerThread &) = delete;
  LayerThread &operator=(const LayerThread &) = delete;

  // Starts entry(argument); 0 or ZU_Status_PORT_ERROR, and then nothing runs.
  ZU_Status start(const thread_spec &spec, ZU_Thread_Entry entry, void *argument);
  // The thread's last act: from here on it touches nothing of its layer.
  void mark_ended() { running_.store(false, std::memory_order_release); }
  // Joins within limit_ms (QOR_WAIT_FOREVER: without limit) and frees the
  // record once the thread has ended; 0 also when no thread was started. A
  // thread that outlives the limit keeps its record and the failure is
  // returned.
  ZU_Status join(uint32_t limit_ms);
  // A thread was started and has not been joined yet.
  bool started() const { return thread_ != nullptr; }
  // From start until the thread's mark_ended.
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  ZU_Thread_Type thread_ = nullptr;
  std::atomic<bool> running_{false};
};

class PeriodicWake {
 public:
  PeriodicWake() = default;
  PeriodicWake(const PeriodicWake &) = delete;
  PeriodicWake &operator=(const PeriodicWake &) = delete;

  // A periodic timer of period_ms on the system clock handler whose event
  // sets `bits` in `flag`, enabled and armed. A period beyond the largest
  // interval is clamped. On failure what was made is deleted again.
  ZU_Status start(ZU_Event_Flag_Type flag, uint32_t bits, uint32_t period_ms);
  // The timer keeps running; only its event stops or starts passing ticks on.
  ZU_Status disable();
  ZU_Status enable();
  // Deletes the timer first, so that no tick signals the event while it goes.
  void destroy();

 private:
  ZU_Timer_Type timer_ = nullptr;
  ZU_Event_Type event_ = nullptr;
  bool enabled_ = false;
};

}  // namespace qor_internal
