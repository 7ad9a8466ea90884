// The memory tracker: the port layer's allocation hooks record every live
// block in an AVL tree ordered by address, with the totals kept beside it.
//
// The hooks run on whatever thread allocates or frees, and a thread may have
// picked up a hook pointer just before the tracker stops. So every call that
// touches the tracker's mutex or records counts itself in (tracker_users)
// before it looks at `running`; ZU_Memory_Tracker_Disable clears `running`,
// waits until the count drains, and only then frees the records and deletes
// the mutex. A late hook call sees `running` false and leaves at once.
//
// Records come straight from malloc and go back to free, never through
// port_Malloc and port_Free, so the hooks never see (or re-enter for) them.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "core/objects/environment_internal.hpp"
#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "core/port/io_kit.hpp"
#include "qor/avl_tree.h"
#include "qor/port.h"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

struct TrackerRecord {
  avl_tree_node node;
  void *address;
  int64_t size;
  uint32_t sequence;
};

TrackerRecord *record_of(avl_tree_node *node) {
  return reinterpret_cast<TrackerRecord *>(reinterpret_cast<char *>(node) -
                                           offsetof(TrackerRecord, node));
}

int32_t compare_addresses(const void *a, const void *b) {
  const auto left = reinterpret_cast<uintptr_t>(a);
  const auto right = reinterpret_cast<uintptr_t>(b);
  return left < right ? -1 : (left > right ? 1 : 0);
}

#if QOR_OLDER_EDITION
using TrackerMutex = port_Mutex_Type;
constexpr ZU_Status kStoppedLockStatus = ZU_Status_PORT_ERROR;
#else
using TrackerMutex = ZU_Mutex_Record *;
constexpr ZU_Status kStoppedLockStatus = ZU_Status_INVALID_HANDLE;
#endif

// Everything here but the allocation counter is used only under `mutex`, or
// by Configure and Disable while no other call can be inside.
struct Tracker {
  TrackerMutex mutex = nullptr;
  avl_tree records{};
  int64_t requested = 0;
  int64_t used = 0;
  int32_t live = 0;
};

Tracker tracker;
// Written only under the tracker mutex; atomic so that it can be read for
// diagnostics while the tracker is stopped.
std::atomic<uint32_t> allocation_counter{0};
std::atomic<bool> running{false};
std::atomic<uint32_t> tracker_users{0};
// Configure and Disable never overlap.
std::mutex lifecycle_mutex;

class TrackerUse {
 public:
  TrackerUse() {
    tracker_users.fetch_add(1, std::memory_order_seq_cst);
    active_ = running.load(std::memory_order_seq_cst);
  }
  ~TrackerUse() { tracker_users.fetch_sub(1, std::memory_order_seq_cst); }
  TrackerUse(const TrackerUse &) = delete;
  TrackerUse &operator=(const TrackerUse &) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

ZU_Status lock_tracker() {
#if QOR_OLDER_EDITION
  return status_from_port(port_Mutex_Lock(tracker.mutex, QOR_WAIT_FOREVER));
#else
  return mutex_lock(tracker.mutex, QOR_WAIT_FOREVER);
#endif
}

ZU_Status unlock_tracker() {
#if QOR_OLDER_EDITION
  return port_Mutex_Unlock(tracker.mutex) == port_Status_SUCCESS ? ZU_Status_SUCCESS
                                                                 : ZU_Status_PORT_ERROR;
#else
  return mutex_unlock(tracker.mutex);
#endif
}

int on_allocate(void *address, size_t size) {
  TrackerUse use;
  if (!use.active()) return -1;
  auto *record = static_cast<TrackerRecord *>(std::malloc(sizeof(TrackerRecord)));
  if (record == nullptr) return -1;
  record->address = address;
  record->size = static_cast<int64_t>(size);
  if (lock_tracker() != ZU_Status_SUCCESS) {
    std::free(record);
    return -1;
  }
  // Taken under the mutex, so that no two blocks share a sequence number.
  record->sequence = allocation_counter.load(std::memory_order_relaxed);
  const bool inserted = avl_tree_Insert(&tracker.records, &record->node, address) != nullptr;
  if (inserted) {
    tracker.used += record->size + static_cast<int64_t>(sizeof(TrackerRecord));
    tracker.requested += record->size;
    tracker.live++;
    allocation_counter.store(record->sequence + 1, std::memory_order_relaxed);
  }
  unlock_tracker();
  if (!inserted) {
    std::free(record);
    return -1;
  }
  return 0;
}

int on_free(void *address) {
  TrackerUse use;
  if (!use.active()) return -1;
  if (lock_tracker() != ZU_Status_SUCCESS) return -1;
  int result = -1;
  if (avl_tree_node *node = avl_tree_Remove_Key(&tracker.records, address)) {
    TrackerRecord *record = record_of(node);
    tracker.used -= record->size + static_cast<int64_t>(sizeof(TrackerRecord));
    tracker.requested -= record->size;
    tracker.live--;
    std::free(record);
    result = 0;
  }
  unlock_tracker();
  return result;
}

void free_all_records() {
  while (avl_tree_node *node = tracker.records.root) {
    avl_tree_Remove(&tracker.records, node);
    std::free(record_of(node));
  }
  tracker.requested = 0;
  tracker.used = 0;
  tracker.live = 0;
}

struct ReportLine {
  void *address;
  int64_t size;
  const void *size_field;
  uint32_t sequence;
};

}  // namespace

size_t memory_tracker_record_size() { return sizeof(TrackerRecord); }

uint32_t memory_tracker_allocation_count() {
  return allocation_counter.load(std::memory_order_relaxed);
}

bool memory_tracker_running() { return running.load(); }

ZU_Status memory_tracker_usage(int64_t *requested, int64_t *used, int32_t *count) {
  TrackerUse use;
  if (!use.active()) return kStoppedLockStatus;
  if (ZU_Status locked = lock_tracker(); locked != ZU_Status_SUCCESS) return locked;
  if (requested != nullptr) *requested = tracker.requested;
  if (used != nullptr) *used = tracker.used;
  if (count != nullptr) *count = tracker.live;
  return unlock_tracker();
}

bool memory_tracker_sequence_of(const void *block, uint32_t *sequence) {
  TrackerUse use;
  if (!use.active() || lock_tracker() != ZU_Status_SUCCESS) return false;
  avl_tree_node *node = avl_tree_Find(&tracker.records, block);
  if (node != nullptr && sequence != nullptr) *sequence = record_of(node)->sequence;
  unlock_tracker();
  return node != nullptr;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status ZU_Memory_Tracker_Configure(void) {
  std::lock_guard lifecycle(lifecycle_mutex);
  if (running.load()) return ZU_Status_SUCCESS;
  TrackerMutex mutex = nullptr;
#if QOR_OLDER_EDITION
  if (port_Mutex_Create(&mutex) != port_Status_SUCCESS) return ZU_Status_PORT_ERROR;
#else
  ZU_Status status = ZU_Status_SUCCESS;
  mutex = ZU_Mutex_Create_Dynamic("memTrackMutex", 0, ZU_MUTEX_UNLOCKED,
                                  ZU_MUTEX_PRIORITY_LIBRARY, 0, &status);
  if (mutex == nullptr) return status != ZU_Status_SUCCESS ? status : ZU_Status_PORT_ERROR;
#endif
  avl_tree_Init(&tracker.records, compare_addresses);
  tracker.requested = 0;
  tracker.used = 0;
  tracker.live = 0;
  tracker.mutex = mutex;
  running.store(true, std::memory_order_seq_cst);
  // The free hook goes in first: a block recorded by the allocation hook
  // must never be freed past a free hook that is not installed yet (its
  // stale record would count for ever and clash with the address's reuse).
  port_Set_Memory_Free_Handler_Callback(on_free);
  port_Set_Memory_Alloc_Handler_Callback(on_allocate);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Memory_Tracker_Disable(void) {
  std::lock_guard lifecycle(lifecycle_mutex);
  if (!running.load()) return ZU_Status_PORT_ERROR;
  port_Set_Memory_Alloc_Handler_Callback(nullptr);
  port_Set_Memory_Free_Handler_Callback(nullptr);
  running.store(false, std::memory_order_seq_cst);
  // Calls that saw the tracker running finish before anything goes away.
  while (tracker_users.load(std::memory_order_seq_cst) != 0) io::yield_thread();

  TrackerMutex mutex = tracker.mutex;
  const bool locked = lock_tracker() == ZU_Status_SUCCESS;
  free_all_records();
  const bool released = locked && unlock_tracker() == ZU_Status_SUCCESS;
  tracker.mutex = nullptr;
  if (!locked || !released) return ZU_Status_PORT_ERROR;
#if QOR_OLDER_EDITION
  return port_Mutex_Delete(mutex) == port_Status_SUCCESS ? ZU_Status_SUCCESS
                                                         : ZU_Status_PORT_ERROR;
#else
  return ZU_Mutex_Delete(mutex);
#endif
}

QOR_API ZU_Status ZU_Memory_Tracker_Display_Usage(void) {
  // The lines are gathered under the tracker mutex and logged after it is
  // released: the logger may allocate, and its hook call must neither wait
  // for the logger's own mutex in the wrong order nor change the tree while
  // it is being walked.
  std::vector<ReportLine> lines;
  int64_t requested = 0;
  int64_t used = 0;
  int32_t live = 0;
  ZU_Status released = ZU_Status_SUCCESS;
  {
    TrackerUse use;
    if (!use.active()) return kStoppedLockStatus;
    if (ZU_Status locked = lock_tracker(); locked != ZU_Status_SUCCESS) return locked;
    try {
      lines.reserve(static_cast<size_t>(tracker.live));
      for (avl_tree_node *node = avl_tree_First(&tracker.records); node != nullptr;
           node = avl_tree_Next(&tracker.records, node)) {
        const TrackerRecord *record = record_of(node);
        lines.push_back({record->address, record->size, &record->size, record->sequence});
      }
    } catch (const std::bad_alloc &) {
      unlock_tracker();
      return ZU_Status_NO_MEMORY;
    }
    requested = tracker.requested;
    used = tracker.used;
    live = tracker.live;
    released = unlock_tracker();
  }
  for (const ReportLine &line : lines) {
#if QOR_OLDER_EDITION
    ZU_Log(8, "Address - [%016llX] - size %10lld (%016llX) - magic %08X\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(line.address)),
           static_cast<long long>(line.size), static_cast<unsigned long long>(line.size),
           static_cast<unsigned>(line.sequence));
#else
    ZU_Log(8, "Address - [%p] - size %10lld (%p) - magic %08X\n", line.address,
           static_cast<long long>(line.size), line.size_field,
           static_cast<unsigned>(line.sequence));
#endif
  }
  ZU_Log(8, "Total Memory Requested: %lld\n", static_cast<long long>(requested));
  ZU_Log(8, "Total Memory Used:      %lld\n", static_cast<long long>(used));
  ZU_Log(8, "Number of Malloc Calls: %d\n", static_cast<int>(live));
  return released;
}

#if !QOR_OLDER_EDITION
QOR_API ZU_Status ZU_Memory_Tracker_Get_Usage(int64_t *requested, int64_t *used, int32_t *count) {
  return memory_tracker_usage(requested, used, count);
}
#endif

}  // extern "C"
