// CTimer: a timer on the system clock handler whose expiry sets its bit in
// a CEventFlag hub.
//
// Ownership: the timer's embedded event is deleted (as a member, after the
// destructor's body) only once no tick can signal it: the body deletes the
// timer first, and when another holder keeps a shared timer it takes the
// event off the timer under the clock handler's lock, which a tick holds
// while it signals.
#include "api/classes/derived/derived_internal.hpp"
#include "core/time/clock_internal.hpp"

CTimer::CTimer(TimerType type) : CTimer(type, nullptr) {}

CTimer::CTimer(TimerType type, const char *name)
    : qorTimer(qor_internal::wrapper_name(name), 0, FORMAT_RELATIVE,
               type == ONE_SHOT_TIMER ? KIND_ONE_SHOT : KIND_PERIODIC, 0),
      mask(0),
      timerType(type),
      event(nullptr, qorEvent::PERSISTENT, 1, 0),
      constructed(0) {
  finishConstruction();
}

void CTimer::finishConstruction() {
  if (handle != nullptr && event.handle != nullptr &&
      associate(event, TRIGGER_ON_EXPIRY) == ZU_Status_SUCCESS)
    constructed = 1;
}

CTimer::~CTimer() {
  ZU_Timer_Type timer = handle;
  handle = nullptr;  // deleted here, before the event it signals
  if (timer == nullptr) return;
  ZU_Timer_Cancel(timer);
  ZU_Timer_Delete(timer);
  // A shared timer lives on with its other holders: the event leaves it.
  if (event.handle != nullptr) qor_internal::timer_exchange_event(timer, event.handle, nullptr);
}

ZU_Status CTimer::start(uint32_t interval, qorClockHandler::ResolutionType resolution) {
  if (ownClockHandler == nullptr) return qor_internal::kNoObjectStatus;
  uint32_t converted = 0;
  const ZU_Status conversion = ownClockHandler->convertToTimeInterval(interval, resolution,
                                                                      converted);
  if (conversion != ZU_Status_SUCCESS) return conversion;
  return setRelative(converted);
}

ZU_Status CTimer::stop() { return cancel(); }

ZU_Status CTimer::resume() { return qorTimer::resume(); }
