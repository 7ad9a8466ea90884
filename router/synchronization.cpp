// Synchronization objects: a start barrier across nodes over labeled router
// messages (see include/qor/zu_synchronization.h for the protocol).
//
// Parts of an object: a pend for the local waiters, a mutex guarding every
// cycle field, a periodic report timer on the system clock handler, an
// outgoing and an incoming 4-byte report message, an endpoint registered for
// the report label, an event flag, two events (the timer's, bit 1; the
// endpoint's arrival trigger, bit 2) and the service thread, which waits on
// the flag (bit 4 asks it to stop).
//
// Lifetime: objects are shared by name through the registry. Creation and
// deletion take one process-wide lifecycle lock under which every object
// counts its holders, so that exactly the last delete frees it, and that
// delete does its waiting outside every lock: the handle is cleared and the
// calls still inside the object end (waiters are aborted); the service
// thread is asked to stop, woken and joined; only then are the parts and the
// record freed. A stop request waits for the released phase to send its
// final reports, but for at most kStopGraceMs; then the thread is told to
// end at once.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/objects/object.hpp"
#include "core/port/port_internal.hpp"
#include "qor/port.h"
#include "qor/zu_clock.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_environment.h"
#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "qor/zu_message.h"
#include "qor/zu_mutex.h"
#include "qor/zu_synchronization.h"
#include "router/message_internal.hpp"
#include "router/synchronization_internal.hpp"

namespace qor_internal {
namespace {

struct NodeEntry {
  uint32_t source;  // node number stamped by the sender's router
  uint32_t value;   // its latest report
};

constexpr uint32_t kBitPeriod = 1;
constexpr uint32_t kBitReport = 2;
constexpr uint32_t kBitStop = 4;
constexpr uint32_t kReportSize = 4;
constexpr uint32_t kStopGraceMs = 1000;
constexpr const char *kDefaultThreadName = "SyncThread";

}  // namespace
}  // namespace qor_internal

struct ZU_Synchronization_Record {
  uint32_t magic = 0;
  uint32_t mode = 0;
  uint32_t arrivals = 0;  // local arrivals in the current cycle
  uint32_t waiters = 0;   // local callers inside ZU_Synchronization_Wait
  uint32_t count = 0;
  uint32_t expected = 0;
  uint32_t final_reports = 0;  // NUM_FINAL_PACKETS_SENT
  std::atomic<uint32_t> running{0};
  uint32_t started = 0;   // a cycle is in progress
  uint32_t released = 0;  // the cycle is in its released phase
  port_Pend_Type pend = nullptr;
  ZU_Thread_Type thread = nullptr;
  ZU_Message_Type outgoing = nullptr;
  ZU_Message_Type incoming = nullptr;
  ZU_Event_Flag_Type flag = nullptr;
  ZU_Timer_Type timer = nullptr;
  ZU_Event_Type timer_event = nullptr;
  ZU_Event_Type arrival_event = nullptr;
  ZU_Endpoint_Type endpoint = nullptr;
  ZU_Mutex_Type mutex = nullptr;
  uint32_t label = 0;
  ZU_Time_Interval period = 0;
  uint32_t num_nodes = 0;
  uint32_t recorded = 0;  // nodes recorded in this cycle
  qor_internal::NodeEntry *table = nullptr;  // num_nodes entries behind the record

  // Final reports still to send in the released phase.
  uint32_t final_remaining = 0;
  bool label_registered = false;
  // Set when the thread must end without finishing the released phase.
  std::atomic<bool> abandon{false};
  // Under hold_guard: the service thread has left its loop; calls inside.
  bool thread_ended = false;
  uint32_t calls = 0;
  // Under lifecycle_guard.
  uint32_t holders = 0;
  bool closing = false;
  // Progress counters, read by tests.
  std::atomic<uint64_t> periods{0};
  std::atomic<uint64_t> report_batches{0};
  std::atomic<uint64_t> reports_sent{0};
};

namespace qor_internal {
namespace {

using Record = ZU_Synchronization_Record;

// Made on first use and never destroyed, so that the calls work from an
// application's static constructors and destructors in any order.
struct Guards {
  std::mutex lifecycle_guard;
  std::condition_variable closing_finished;
  uint64_t closings_finished = 0;  // under lifecycle_guard
  // Guards the call counts and the thread-ended marks of every object; it
  // is never freed, so a call on a handle being deleted can still check it.
  std::mutex hold_guard;
  std::condition_variable hold_changed;
};
Guards &guards() {
  static Guards *instance = new Guards;
  return *instance;
}

// Keeps the object for the duration of one call: the handle is checked
// under hold_guard, and the last delete clears it under the same lock and
// then waits until no call is inside.
class SyncCall {
 public:
  explicit SyncCall(Record *object) : object_(object) {
    std::lock_guard guard(guards().hold_guard);
    ok_ = is_live(object);
    if (ok_) ++object->calls;
  }
  ~SyncCall() {
    if (!ok_) return;
    {
      std::lock_guard guard(guards().hold_guard);
      --object_->calls;
    }
    guards().hold_changed.notify_all();
  }
  SyncCall(const SyncCall &) = delete;
  SyncCall &operator=(const SyncCall &) = delete;
  bool ok() const { return ok_; }

 private:
  Record *object_;
  bool ok_ = false;
};

class ObjectLock {
 public:
  explicit ObjectLock(Record *object) : object_(object) {
    locked_ = ZU_Mutex_Lock(object->mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS;
  }
  ~ObjectLock() {
    if (locked_) ZU_Mutex_Unlock(object_->mutex);
  }
  ObjectLock(const ObjectLock &) = delete;
  ObjectLock &operator=(const ObjectLock &) = delete;
  bool locked() const { return locked_; }

 private:
  Record *object_;
  bool locked_;
};

ZU_Status receive_now(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Receive(endpoint, &message, 0, 0);
#else
  return ZU_Endpoint_Receive(endpoint, &message, 0);
#endif
}

uint64_t recorded_sum(const Record *s) {
  // 64 bits: the values come from peers and may be anything.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < s->recorded; ++i) sum += s->table[i].value;
  return sum;
}

// The latest value per node: a recorded node's value is replaced, a new
// node is appended while fewer than `expected` are recorded.
void record_report(Record *s, uint32_t source, uint32_t value) {
  for (uint32_t i = 0; i < s->recorded; ++i) {
    if (s->table[i].source == source) {
      s->table[i].value = value;
      return;
    }
  }
  if (s->recorded < s->expected) s->table[s->recorded++] = {source, value};
}

void release_cycle(Record *s) {
  port_Pend_Activate_All(s->pend);
  s->final_remaining = s->final_reports;
  s->released = 1;
}

// Bit 2: every queued report, then the release test. Called under the mutex.
void take_reports(Record *s) {
  // A receive never removes the entry of a depth-0 queue, so the batch takes
  // at most one queue's worth; later arrivals set the bit again.
  const uint32_t limit = std::max(s->num_nodes, 1u);
  for (uint32_t taken = 0; taken < limit; ++taken) {
    const ZU_Status status = receive_now(s->endpoint, s->incoming);
    if (status == ZU_Status_EMPTY) break;
    if (status != ZU_Status_SUCCESS) {
      // A report the incoming message cannot read (one sealed with a key the
      // object does not hold) stays at the head of the queue and would hold
      // back every report behind it for good. Reports are sent again every
      // period, so emptying the queue loses nothing that does not come back.
      ZU_Endpoint_Empty(s->endpoint);
      break;
    }
    // Reports from before this cycle (the object's own final reports among
    // them) must not count towards it.
    if (s->started == 0) continue;
    if (ZU_Message_get_Data_Size(s->incoming, nullptr) != kReportSize) continue;
    uint32_t value = 0;
    std::memcpy(&value, ZU_Message_get_Buffer_Address(s->incoming, nullptr), sizeof value);
    record_report(s, message_get_source_node(s->incoming), value);
  }
  const uint64_t sum = recorded_sum(s);
  if (sum > 0 && s->started != 0 && s->released == 0) {
    const uint64_t threshold = s->mode == ZU_SYNCHRONIZATION_MODE_COUNTING ? s->count : s->expected;
    if (sum >= threshold) release_cycle(s);
  }
#if QOR_OLDER_EDITION
  const int shown = static_cast<int>(std::min<uint64_t>(sum, INT32_MAX));
  if (s->mode == ZU_SYNCHRONIZATION_MODE_COUNTING)
    ZU_Log(6, "Expected Threads Count: %d\t Current Thread Count: %d\n",
           static_cast<int>(s->count), shown);
  else
    ZU_Log(6, "Expected Node Count: %d\t Currents Node Count: %d\n",
           static_cast<int>(s->expected), shown);
#endif
}

void send_report(Record *s) {
  const uint32_t value = s->mode == ZU_SYNCHRONIZATION_MODE_COUNTING
                             ? s->arrivals
                             : (s->arrivals >= s->count ? 1u : 0u);
  std::memcpy(ZU_Message_get_Buffer_Address(s->outgoing, nullptr), &value, sizeof value);
  ZU_Message_set_Data_Size(s->outgoing, kReportSize);
  ZU_Message_Invalidate_Data(s->outgoing);
  // Delivered to every endpoint registered for the label, this object's own
  // included, and down the stacks.
#if QOR_OLDER_EDITION
  ZU_Endpoint_Send_Labeled(s->endpoint, s->outgoing, 0, 0);
#else
  ZU_Endpoint_Send_Labeled(s->endpoint, s->outgoing, 0);
#endif
  s->reports_sent.fetch_add(1, std::memory_order_relaxed);
}

// Bit 1: one report period. Called under the mutex. Exactly final_reports
// reports follow the release; the period after the last one stops the timer.
void report_period(Record *s) {
  if (s->released == 0) {
    if (s->started != 0) send_report(s);
    return;
  }
  if (s->final_remaining > 0) {
    send_report(s);
    if (--s->final_remaining == 0) s->started = 0;
    return;
  }
  s->started = 0;
  s->released = 0;
  ZU_Timer_Cancel(s->timer);
}

unsigned service_thread(void *argument) {
  auto *s = static_cast<Record *>(argument);
  bool stop_requested = false;
  while (s->running.load(std::memory_order_acquire) != 0) {
    uint32_t seen = 0;
    const ZU_Status waited =
        ZU_Event_Flag_Wait(s->flag, kBitPeriod | kBitReport | kBitStop,
                           kBitPeriod | kBitReport | kBitStop, ZU_EVENT_FLAG_WAIT_ANY,
                           QOR_WAIT_FOREVER, &seen);
    if (waited != ZU_Status_SUCCESS || s->abandon.load(std::memory_order_acquire)) break;
    if ((seen & kBitStop) != 0) stop_requested = true;
    ObjectLock lock(s);
    if (!lock.locked()) {
#if QOR_OLDER_EDITION
      ZU_Log(1, "QOR Sync - unable to get _obj->syncMutex!!!");
#endif
      continue;
    }
    if ((seen & kBitReport) != 0) {
      take_reports(s);
      s->report_batches.fetch_add(1, std::memory_order_relaxed);
    }
    if ((seen & kBitPeriod) != 0) {
      report_period(s);
      s->periods.fetch_add(1, std::memory_order_relaxed);
    }
    if (stop_requested && s->released == 0) s->running.store(0, std::memory_order_release);
  }
  {
    std::lock_guard guard(guards().hold_guard);
    s->thread_ended = true;
  }
  guards().hold_changed.notify_all();
  return 0;
}

// Stop, wake, join. The thread uses every part of the object, so nothing is
// freed before this returns.
ZU_Status stop_service_thread(Record *s) {
  ZU_Event_Flag_Set(s->flag, kBitStop);
  bool ended;
  {
    std::unique_lock lock(guards().hold_guard);
    ended = Deadline(kStopGraceMs).wait(guards().hold_changed, lock, [&] { return s->thread_ended; });
  }
  if (!ended) {
    // The released phase outlasts the grace period (its clock may have
    // stopped): the remaining final reports are given up.
    s->abandon.store(true, std::memory_order_release);
    ZU_Event_Flag_Set(s->flag, kBitStop);
  }
#if QOR_OLDER_EDITION
  ZU_Thread_Join(s->thread);
#else
  const ZU_Status joined = ZU_Thread_Join(s->thread);
  // A thread that could not be joined keeps its record (deleting it would
  // terminate the thread).
  if (joined != ZU_Status_SUCCESS) return joined;
#endif
  ZU_Thread_Delete(s->thread);
  s->thread = nullptr;
  return ZU_Status_SUCCESS;
}

// Releases every part that exists, in the order that leaves no part in use
// by another: callers out, thread stopped, then the sources of wake-ups (the
// timer, the endpoint) before what they signal. The last failure's status.
ZU_Status release_parts(Record *s) {
  ZU_Status result = ZU_Status_SUCCESS;
  auto note = [&result](ZU_Status status) {
    if (status != ZU_Status_SUCCESS) result = status;
  };
  {
    std::unique_lock lock(guards().hold_guard);
    mark_dead(s);
    while (s->calls != 0) {
      if (s->pend != nullptr) port_Pend_Abort_All(s->pend);
      guards().hold_changed.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  if (s->thread != nullptr) note(stop_service_thread(s));
  if (s->timer != nullptr) note(ZU_Timer_Delete(s->timer));
  if (s->endpoint != nullptr) {
    ZU_Endpoint_Associate(s->endpoint, nullptr, 0);
    if (s->label_registered) note(ZU_Endpoint_Deregister(s->endpoint, s->label));
    note(ZU_Endpoint_Delete(s->endpoint));
  }
  if (s->timer_event != nullptr) note(ZU_Event_Delete(s->timer_event));
  if (s->arrival_event != nullptr) note(ZU_Event_Delete(s->arrival_event));
  if (s->flag != nullptr) note(ZU_Event_Flag_Delete(s->flag));
  if (s->outgoing != nullptr) note(ZU_Message_Delete(s->outgoing));
  if (s->incoming != nullptr) note(ZU_Message_Delete(s->incoming));
  if (s->mutex != nullptr) note(ZU_Mutex_Delete(s->mutex));
  if (s->pend != nullptr && port_Pend_Destroy(s->pend) != port_Status_SUCCESS)
    note(ZU_Status_PORT_ERROR);
  s->timer = nullptr;
  s->endpoint = nullptr;
  s->timer_event = s->arrival_event = nullptr;
  s->flag = nullptr;
  s->outgoing = s->incoming = nullptr;
  s->mutex = nullptr;
  s->pend = nullptr;
  return result;
}

// The registry's part of a delete: the parts are gone already.
struct RecordTeardown {
  ZU_Status operator()(Record *) const { return ZU_Status_SUCCESS; }
};

ZU_Event_Type make_flag_event(Record *s, uint32_t bit, uint32_t memory_attribute,
                              ZU_Status *status) {
  ZU_Event_Type event = ZU_Event_Create_Dynamic(nullptr, 0, 0, memory_attribute, status);
  if (event == nullptr) return nullptr;
  ZU_Status set = ZU_Event_Set_Event_Flag_Notification(event, s->flag, bit);
  if (set != ZU_Status_SUCCESS) {
    ZU_Event_Delete(event);
    *status = set;
    return nullptr;
  }
  return event;
}

// Makes the parts of a new object in their documented order; the first
// failure's status (the caller releases what was made).
ZU_Status build_parts(Record *s, const zu_synchronization_configuration_structure &c,
                      uint32_t memory_attribute) {
  ZU_Status status = ZU_Status_SUCCESS;
  if (port_Pend_Configure(&s->pend) != port_Status_SUCCESS) {
    s->pend = nullptr;
    return ZU_Status_PORT_ERROR;
  }
  s->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE,
                                     memory_attribute, &status);
  if (s->mutex == nullptr) return status;

  ZU_Clock_Handler_Type handler = ZU_Environment_get_The_System_Clock_Handler();
  status = ZU_Clock_Handler_Convert_To_Time_Interval(handler, c.INTERVAL,
                                                     ZU_RESOLUTION_MILLISECONDS, &s->period);
  if (status != ZU_Status_SUCCESS && status != ZU_Status_VALUE_CLAMPED) return status;
  s->timer = ZU_Timer_Create_Dynamic(nullptr, 0, ZU_TIMER_FORMAT_RELATIVE, ZU_TIMER_PERIODIC,
                                     handler, memory_attribute, &status);
  if (s->timer == nullptr) return status;

  s->outgoing = ZU_Message_Create_With_Buffer(kReportSize, 0, memory_attribute, &status);
  if (s->outgoing == nullptr) {
#if QOR_OLDER_EDITION
    ZU_Log(1, "QOR Sync TX - Error ZU_Message_Create_With_Buffer, %d", static_cast<int>(status));
#endif
    return status;
  }
  ZU_Message_set_Label(s->outgoing, c.LABEL);
  ZU_Message_set_Domain(s->outgoing, c.DOMAIN);
  ZU_Message_set_Data_Size(s->outgoing, kReportSize);
  s->incoming = ZU_Message_Create_With_Buffer(kReportSize, 0, memory_attribute, &status);
  if (s->incoming == nullptr) {
#if QOR_OLDER_EDITION
    ZU_Log(1, "QOR Sync RX - Error ZU_Message_Create_With_Buffer, %d", static_cast<int>(status));
#endif
    return status;
  }

#if QOR_OLDER_EDITION
  char endpoint_name[ZU_OBJECT_NAME_MAX + 1];
  std::snprintf(endpoint_name, sizeof endpoint_name, "QOR_Sync_EP%lld",
                static_cast<long long>(reinterpret_cast<intptr_t>(s)));
  const char *name = endpoint_name;
#else
  const char *name = nullptr;
#endif
  s->endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(name, 0, c.router, c.DOMAIN, 1,
                                                       c.NUM_NODES, kReportSize, kReportSize,
                                                       memory_attribute, &status);
  if (s->endpoint == nullptr) return status;
#if QOR_OLDER_EDITION
  ZU_Log(8, "New Endpoint [%016llX] ",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(s->endpoint)));
#endif
  status = ZU_Endpoint_Register(s->endpoint, c.LABEL, nullptr);
  if (status != ZU_Status_SUCCESS) {
#if QOR_OLDER_EDITION
    ZU_Log(1, "QOR Sync - Error ZU_Endpoint_Register, %d", static_cast<int>(status));
#endif
    return status;
  }
  s->label_registered = true;

  s->flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, memory_attribute, &status);
  if (s->flag == nullptr) return status;
  s->timer_event = make_flag_event(s, kBitPeriod, memory_attribute, &status);
  if (s->timer_event == nullptr) return status;
  if ((status = ZU_Timer_Associate(s->timer, s->timer_event, 0)) != ZU_Status_SUCCESS ||
      (status = ZU_Event_Enable(s->timer_event)) != ZU_Status_SUCCESS)
    return status;
  s->arrival_event = make_flag_event(s, kBitReport, memory_attribute, &status);
  if (s->arrival_event == nullptr) return status;
  if ((status = ZU_Endpoint_Associate(s->endpoint, s->arrival_event, 0)) != ZU_Status_SUCCESS ||
      (status = ZU_Event_Enable(s->arrival_event)) != ZU_Status_SUCCESS)
    return status;

  s->started = 0;
  s->waiters = 0;
  s->expected = c.NUM_NODES;
  s->final_reports = c.NUM_FINAL_PACKETS_SENT;
  s->label = c.LABEL;
  s->recorded = 0;
  s->running.store(1, std::memory_order_release);
  const thread_spec &spec = c.SYNC_THREAD;
  status = ZU_Thread_Create_Ex(spec.name != nullptr ? spec.name : kDefaultThreadName,
                               spec.stack_size, spec.priority, spec.affinity_mask,
                               &service_thread, s, &s->thread);
  if (status != ZU_Status_SUCCESS) {
    if (s->thread != nullptr) ZU_Thread_Delete(s->thread);  // a record without a thread
    s->thread = nullptr;
    s->running.store(0, std::memory_order_release);
    return status;
  }
  return ZU_Status_SUCCESS;
}

struct CreateContext {
  uint32_t num_nodes;
  bool made;
};

ZU_Status construct_record(void *object, void *context) {
  auto *made = static_cast<CreateContext *>(context);
  auto *s = new (object) Record;
  s->num_nodes = made->num_nodes;
  s->table = reinterpret_cast<NodeEntry *>(s + 1);
  std::memset(static_cast<void *>(s->table), 0, sizeof(NodeEntry) * size_t{s->num_nodes});
  made->made = true;
  return ZU_Status_SUCCESS;
}

ZU_Synchronization_Type create(const char *name, uint32_t type,
                               const zu_synchronization_configuration_structure *configuration,
                               uint32_t memory_attribute, ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  if (type > 2) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  zu_synchronization_configuration_structure c{};
  c.NUM_NODES = 1;
  if (configuration != nullptr) c = *configuration;
  static_assert(alignof(Record) >= alignof(NodeEntry));
  const uint64_t bytes = uint64_t{sizeof(Record)} + uint64_t{c.NUM_NODES} * sizeof(NodeEntry);
  if (bytes > UINT32_MAX) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  std::unique_lock lock(guards().lifecycle_guard);
  for (;;) {
    CreateContext context{c.NUM_NODES, false};
    ZU_Status created = ZU_Status_SUCCESS;
    auto *s = static_cast<Record *>(create_registry_object(
        name, ZU_Object_SYNCHRONIZATION, static_cast<size_t>(bytes), memory_attribute,
        &construct_record, &context, nullptr, &created));
    if (s == nullptr) {
      set_status(status, created);
      return nullptr;
    }
    if (context.made) {
      // The parts are made outside the registry lock (the endpoint talks to
      // its router, the timer to its clock handler); nobody can attach
      // before this returns, because attaching takes the lifecycle lock.
      const ZU_Status built = build_parts(s, c, memory_attribute);
      if (built != ZU_Status_SUCCESS) {
        release_parts(s);
        release_object(s, RecordTeardown{});
        set_status(status, built);
        return nullptr;
      }
      s->holders = 1;
      return s;
    }
    if (!s->closing) {
      ++s->holders;
      return s;
    }
    // Its last holder is deleting it: give the reference back, wait until
    // it is gone, and make a new object under the name.
    release_object(s, RecordTeardown{});
    const uint64_t seen = guards().closings_finished;
    guards().closing_finished.wait(lock, [&] { return guards().closings_finished != seen; });
  }
}

ZU_Status delete_object(Record *s) {
  std::unique_lock lock(guards().lifecycle_guard);
  {
    SyncCall call(s);
    if (!call.ok() || s->closing) return ZU_Status_INVALID_HANDLE;
    ObjectLock object_lock(s);
    if (!object_lock.locked()) return ZU_Status_PORT_ERROR;
    if (s->started != 0 && s->waiters != 0) return ZU_Status_BUSY;
  }
  if (s->holders > 1) {
    --s->holders;
    return release_object(s, RecordTeardown{});
  }
  s->closing = true;
  lock.unlock();
  const ZU_Status parts = release_parts(s);
  lock.lock();
  s->holders = 0;
  const ZU_Status released = release_object(s, RecordTeardown{});
  ++guards().closings_finished;
  guards().closing_finished.notify_all();
  return parts != ZU_Status_SUCCESS ? parts : released;
}

ZU_Status start_cycle(Record *s, uint32_t mode, uint32_t count, uint32_t expected) {
  SyncCall call(s);
  if (!call.ok()) return ZU_Status_INVALID_HANDLE;
  // An expected count of 0 would never be released, in either mode.
  if (mode > ZU_SYNCHRONIZATION_MODE_READINESS || expected == 0 || expected > s->num_nodes)
    return ZU_Status_INVALID_PARAMETER;
  ObjectLock lock(s);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  if (s->started != 0) return ZU_Status_BUSY;
  s->started = 1;
  s->released = 0;
  s->mode = mode;
  s->count = count;
  s->expected = expected;
  s->arrivals = 0;
  s->recorded = 0;
  s->final_remaining = 0;
  std::memset(static_cast<void *>(s->table), 0, sizeof(NodeEntry) * size_t{s->num_nodes});
  port_Pend_Reset(s->pend);
  // Reports queued before this cycle began belong to the one before.
  ZU_Endpoint_Empty(s->endpoint);
  // The timer may still run out the previous released phase.
  ZU_Timer_Cancel(s->timer);
  if (ZU_Timer_Set_Relative(s->timer, s->period) != ZU_Status_SUCCESS) {
    s->started = 0;
    return ZU_Status_PORT_ERROR;
  }
  return ZU_Status_SUCCESS;
}

ZU_Status wait_for_release(Record *s, uint32_t timeout_ms) {
  SyncCall call(s);
  if (!call.ok()) return ZU_Status_INVALID_HANDLE;
  bool pass;
  {
    ObjectLock lock(s);
    if (!lock.locked()) return ZU_Status_PORT_ERROR;
    if (s->started == 0) return ZU_Status_NOT_ALLOWED;
    ++s->arrivals;
    ++s->waiters;
    pass = s->mode == ZU_SYNCHRONIZATION_MODE_COUNTING && s->arrivals == s->count;
  }
  ZU_Status result = ZU_Status_SUCCESS;
  if (!pass) {
    // A released cycle leaves the pend activated: later callers pass at once.
    const port_Status waited = port_Pend(s->pend, timeout_ms);
    result = waited == port_Status_SUCCESS   ? ZU_Status_SUCCESS
             : waited == port_Status_TIMEOUT ? ZU_Status_TIMEOUT
             : waited == port_Status_ABORTED ? ZU_Status_ABORTED
                                             : ZU_Status_PORT_ERROR;
  }
  ObjectLock lock(s);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  --s->waiters;
  return result;
}

#if !QOR_OLDER_EDITION
std::atomic<ZU_Synchronization_Type> startup_object{nullptr};
#endif

}  // namespace

zu_synchronization_configuration_structure &synchronization_startup_configuration() {
  static zu_synchronization_configuration_structure record = {
      30, 2, 273, 0, nullptr, 100, {"syncThread", 1024, 0, 0}};
  return record;
}

bool synchronization_snapshot(ZU_Synchronization_Type synchronization,
                              SynchronizationSnapshot *snapshot) {
  SyncCall call(synchronization);
  if (!call.ok() || snapshot == nullptr) return false;
  ObjectLock lock(synchronization);
  if (!lock.locked()) return false;
  const Record *s = synchronization;
  snapshot->mode = s->mode;
  snapshot->arrivals = s->arrivals;
  snapshot->waiters = s->waiters;
  snapshot->count = s->count;
  snapshot->expected = s->expected;
  snapshot->started = s->started != 0;
  snapshot->released = s->released != 0;
  snapshot->recorded = s->recorded;
  snapshot->sum = recorded_sum(s);
  snapshot->final_remaining = s->final_remaining;
  snapshot->periods = s->periods.load(std::memory_order_relaxed);
  snapshot->report_batches = s->report_batches.load(std::memory_order_relaxed);
  snapshot->reports_sent = s->reports_sent.load(std::memory_order_relaxed);
  return true;
}

bool synchronization_node_value(ZU_Synchronization_Type synchronization, uint32_t node,
                                uint32_t *value) {
  SyncCall call(synchronization);
  if (!call.ok()) return false;
  ObjectLock lock(synchronization);
  if (!lock.locked()) return false;
  for (uint32_t i = 0; i < synchronization->recorded; ++i) {
    if (synchronization->table[i].source == node) {
      if (value != nullptr) *value = synchronization->table[i].value;
      return true;
    }
  }
  return false;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Synchronization_Type ZU_Synchronization_Create_Dynamic(
    const char *name, uint32_t type,
    const zu_synchronization_configuration_structure *configuration,
    uint32_t memory_attribute, ZU_Status *status) {
  return create(name, type, configuration, memory_attribute, status);
}

QOR_API ZU_Status ZU_Synchronization_Start(ZU_Synchronization_Type synchronization,
                                           uint32_t mode, uint32_t count, uint32_t expected) {
  if (!is_live(synchronization)) return ZU_Status_INVALID_HANDLE;
  return start_cycle(synchronization, mode, count, expected);
}

QOR_API ZU_Status ZU_Synchronization_Wait(ZU_Synchronization_Type synchronization,
                                          uint32_t timeout_ms) {
  if (!is_live(synchronization)) return ZU_Status_INVALID_HANDLE;
  return wait_for_release(synchronization, timeout_ms);
}

QOR_API ZU_Status ZU_Synchronization_Delete(ZU_Synchronization_Type synchronization) {
  if (!is_live(synchronization)) return ZU_Status_INVALID_HANDLE;
  return delete_object(synchronization);
}

#if !QOR_OLDER_EDITION
QOR_API ZU_Status initialize_qor_sync(ZU_Router_Type router, uint32_t start_count) {
  zu_synchronization_configuration_structure &record = synchronization_startup_configuration();
  record.router = router;
  ZU_Status status = ZU_Status_SUCCESS;
  ZU_Synchronization_Type made =
      ZU_Synchronization_Create_Dynamic("SYNC_OBJECT", 0, &record, 0, &status);
  startup_object.store(made, std::memory_order_release);
  if (status != ZU_Status_SUCCESS) return status;
  // The count is the total of arrivals over every node, so every
  // participating node must be recorded: with room for one node only, the
  // first node heard would be the only one ever counted.
  return ZU_Synchronization_Start(made, ZU_SYNCHRONIZATION_MODE_COUNTING, start_count,
                                  record.NUM_NODES);
}

QOR_API ZU_Status wait_qor_sync(void) {
  return ZU_Synchronization_Wait(startup_object.load(std::memory_order_acquire),
                                 QOR_WAIT_FOREVER);
}

QOR_API ZU_Status shutdown_qor_sync(void) {
  ZU_Synchronization_Type held = startup_object.load(std::memory_order_acquire);
  const ZU_Status status = ZU_Synchronization_Delete(held);
  // The handle is dead (or no longer ours) unless the delete was refused
  // while waiters are inside or only dropped the reference of a repeated
  // initialize_qor_sync; a dead handle kept here could later name a new
  // object that reuses its block.
  if (status != ZU_Status_BUSY && status != ZU_Status_STILL_REFERENCED)
    startup_object.compare_exchange_strong(held, nullptr);
  return status;
}
#endif

}  // extern "C"
