// CEventFlag: a hub that gives each associated source one of its 32 bits.
//
// Ownership: the hub's bit allocation is guarded by its own mutex (and, when
// a flag is associated as a source, by the source's mutex too, the two taken
// in address order). A flag that reports to a hub owns the event through
// which it does; that event is deleted only after the flag stopped
// signalling it: once the flag is gone, or, when another holder keeps a
// shared flag, after it was taken off the flag and the sets in progress
// ended.
#include <new>

#include "api/classes/derived/derived_internal.hpp"
#include "core/objects/zu_event_internal.hpp"

namespace {

constexpr uint32_t kHubBits = 32;

// Holds a CEventFlag's mutex (none: 1; a failed lock: its status).
class HubLock {
 public:
  explicit HubLock(qorMutex *mutex)
      : mutex_(mutex),
        status_(mutex == nullptr ? ZU_Status_NO_MEMORY : mutex->lock(QOR_WAIT_FOREVER)) {}
  ~HubLock() {
    if (status_ == ZU_Status_SUCCESS) mutex_->unlock();
  }
  HubLock(const HubLock &) = delete;
  HubLock &operator=(const HubLock &) = delete;
  ZU_Status status() const { return status_; }

 private:
  qorMutex *mutex_;
  ZU_Status status_;
};

qorMutex *make_mutex() {
  return new (std::nothrow)
      qorMutex(nullptr, 0, qorMutex::STATE_UNLOCKED, qorMutex::PRIORITY_LIBRARY, 0);
}

}  // namespace

CEventFlag::CEventFlag() : CEventFlag(nullptr) {}

CEventFlag::CEventFlag(const char *name)
    : qorEventFlag(qor_internal::wrapper_name(name), 0, 0, 0),
      mask(0),
      nextBit(0),
      mutex(make_mutex()),
      event(nullptr),
      constructed(0) {
  constructed = statusWord == ZU_Status_SUCCESS && mutex != nullptr &&
                        mutex->getStatus() == ZU_Status_SUCCESS
                    ? 1u
                    : 0u;
}

CEventFlag::~CEventFlag() {
  ZU_Event_Flag_Type flag = handle;
  handle = nullptr;  // deleted here, before the event it signals
  if (flag != nullptr) ZU_Event_Flag_Delete(flag);
  if (event != nullptr) {
    // A shared flag lives on with its other holders: the event leaves it.
    if (flag != nullptr &&
        !qor_internal::event_flag_exchange_event(flag, event->handle, nullptr, 0))
      event->handle = nullptr;  // kept: a set in progress may still signal it
    delete event;
  }
  delete mutex;
}

ZU_Status CEventFlag::takeBit(uint32_t &bit) {
  if (nextBit >= kHubBits) return QOR_CLASS_NO_FREE_SLOT;
  bit = 1u << nextBit;
  return ZU_Status_SUCCESS;
}

ZU_Status CEventFlag::associate(CEndpoint &endpoint, qorEndpoint::TriggerType trigger,
                                uint32_t &sourceMask) {
  HubLock lock(mutex);
  if (lock.status() != ZU_Status_SUCCESS) return lock.status();
  uint32_t bit = 0;
  ZU_Status status = takeBit(bit);
  if (status != ZU_Status_SUCCESS) return status;
  sourceMask = bit;
  status = endpoint.createEvent(*this, trigger, bit);
  if (status == ZU_Status_SUCCESS) {
    endpoint.setMask(endpoint.getMask() | bit);
    ++nextBit;
  }
  return status;
}

ZU_Status CEventFlag::associate(CEndpoint &endpoint) {
  uint32_t unused = 0;
  return associate(endpoint, qorEndpoint::MESSAGE_DELIVERED, unused);
}

ZU_Status CEventFlag::associate(CEventFlag &source) {
  if (handle == nullptr || source.handle == nullptr) return qor_internal::kNoObjectStatus;
  // A flag that reports to itself would set itself for ever.
  if (&source == this || source.handle == handle) return ZU_Status_INVALID_PARAMETER;
  const bool hub_first = this < &source;
  HubLock first(hub_first ? mutex : source.mutex);
  if (first.status() != ZU_Status_SUCCESS) return first.status();
  HubLock second(hub_first ? source.mutex : mutex);
  if (second.status() != ZU_Status_SUCCESS) return second.status();
  uint32_t bit = 0;
  ZU_Status status = takeBit(bit);
  if (status != ZU_Status_SUCCESS) return status;

  qorEvent *made = nullptr;
  qorEvent *reporter = source.event;
  if (reporter == nullptr) {
    made = new (std::nothrow) qorEvent(nullptr, qorEvent::PERSISTENT, 1, 0);
    if (made == nullptr) return ZU_Status_NO_MEMORY;
    reporter = made;
    status = made->getStatus();
  }
  // An event that already reports to a flag is enabled: 16, nothing taken.
  if (status == ZU_Status_SUCCESS) status = reporter->setEventFlagNotification(*this, bit);
  if (status == ZU_Status_SUCCESS) status = reporter->enable();
  if (status == ZU_Status_SUCCESS && made != nullptr)
    status = source.qorEventFlag::associate(*made, TRIGGER_ON_SET);
  if (status != ZU_Status_SUCCESS) {
    delete made;  // never reached the source
    return status;
  }
  if (made != nullptr) source.event = made;
  source.mask = bit;
  ++nextBit;
  return ZU_Status_SUCCESS;
}

ZU_Status CEventFlag::associate(CTimer &timer) {
  if (handle == nullptr) return qor_internal::kNoObjectStatus;
  HubLock lock(mutex);
  if (lock.status() != ZU_Status_SUCCESS) return lock.status();
  uint32_t bit = 0;
  ZU_Status status = takeBit(bit);
  if (status != ZU_Status_SUCCESS) return status;
  if (timer.event.handle == nullptr) return qor_internal::kNoObjectStatus;
  // An event that already reports to a flag is enabled: 16, nothing taken.
  status = timer.event.setEventFlagNotification(*this, bit);
  if (status == ZU_Status_SUCCESS) status = timer.event.enable();
  if (status != ZU_Status_SUCCESS) return status;
  timer.mask = bit;
  ++nextBit;
  return ZU_Status_SUCCESS;
}

uint32_t CEventFlag::getNextMask() {
  HubLock lock(mutex);
  if (lock.status() != ZU_Status_SUCCESS) return 0;
  uint32_t bit = 0;
  if (takeBit(bit) != ZU_Status_SUCCESS) return 0;
  ++nextBit;
  return bit;
}
