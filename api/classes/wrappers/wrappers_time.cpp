// Wrappers of clock handlers and timers.
#include <new>

#include "api/classes/wrappers/wrapper_internal.hpp"

using qor_internal::kNoObject;

// ---- qorClockHandler -------------------------------------------------------------

qorClockHandler::qorClockHandler() : handle(nullptr) {
  // Borrows the handler the library already has instead of creating one. The destructor recognises
  // it by comparing pointers and leaves it alone.
  handle = ZU_Environment_get_The_System_Clock_Handler();
  // The getter gives no status of its own, so one is derived from the pointer: null becomes
  // ZU_Status_PORT_ERROR.
  statusWord = handle != nullptr ? ZU_Status_SUCCESS : ZU_Status_PORT_ERROR;
}

qorClockHandler::qorClockHandler(QOR_NAME_PARAMETER name, const zu_clock_driver_structure *driver,
                                 zu_clock_driver_configuration_structure *configuration,
                                 void *driverArgument, uint32_t memoryAttribute)
    : handle(nullptr) {
  // A handler made here belongs to the wrapper and is deleted with it, unlike the one borrowed by
  // the default constructor.
  handle = ZU_Clock_Handler_Create_Dynamic(name, driver, configuration, driverArgument,
                                           memoryAttribute, &statusWord);
}

qorClockHandler::qorClockHandler(QOR_NAME_PARAMETER name, const zu_clock_driver_structure *driver,
                                 zu_clock_driver_configuration_structure *configuration,
                                 void *driverArgument, uint32_t memoryAttribute, int &status)
    : qorClockHandler(name, driver, configuration, driverArgument, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorClockHandler::~qorClockHandler() {
  // The system clock handler paces every timer of the library.
  if (handle != nullptr && handle != ZU_Environment_get_The_System_Clock_Handler())
    ZU_Clock_Handler_Delete(handle);
}

ZU_Status qorClockHandler::convertToTimeInterval(uint32_t value, ResolutionType resolution,
                                                 uint32_t &interval) {
  // interval is left as it was when there is no handler.
  if (handle == nullptr) return kNoObject;
  return ZU_Clock_Handler_Convert_To_Time_Interval(handle, value, resolution, &interval);
}

ZU_Status qorClockHandler::convertFromTimeInterval(uint32_t interval, uint32_t &value,
                                                   ResolutionType &resolution) {
  if (handle == nullptr) return kNoObject;
  // The library writes a uint32_t, which is not the type of resolution, so the value passes
  // through a local. Starting from the caller's value means that a call which writes nothing
  // leaves resolution unchanged.
  uint32_t reported = resolution;
  const ZU_Status converted =
      ZU_Clock_Handler_Convert_From_Time_Interval(handle, interval, &value, &reported);
  // Copied back whatever the outcome; converted tells the caller whether the value means anything.
  resolution = static_cast<ResolutionType>(reported);
  return converted;
}

// ---- qorTimer --------------------------------------------------------------------

qorTimer::qorTimer(QOR_NAME_PARAMETER name, uint32_t type, FormatType format, KindType kind,
                   qorClockHandler &clockHandler, uint32_t memoryAttribute)
    : handle(nullptr), ownClockHandler(nullptr) {
  // The clock handler is the caller's. ownClockHandler stays null, so the destructor's delete of
  // it does nothing.
  handle = ZU_Timer_Create_Dynamic(name, type, format, kind, clockHandler.handle, memoryAttribute,
                                   &statusWord);
}

qorTimer::qorTimer(QOR_NAME_PARAMETER name, uint32_t type, FormatType format, KindType kind,
                   qorClockHandler &clockHandler, uint32_t memoryAttribute, int &status)
    : qorTimer(name, type, format, kind, clockHandler, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

// For callers with no clock handler at hand: the timer makes a default wrapper around the system
// clock handler and owns that wrapper.
qorTimer::qorTimer(QOR_NAME_PARAMETER name, uint32_t type, FormatType format, KindType kind,
                   uint32_t memoryAttribute)
    : handle(nullptr), ownClockHandler(new (std::nothrow) qorClockHandler) {
  // The allocation does not throw, so failure shows as null. The timer then has no handle and its
  // methods answer kNoObject.
  if (ownClockHandler == nullptr) {
    statusWord = ZU_Status_NO_MEMORY;
    return;
  }
  // Without a system clock handler the handle is null, which the create
  // refuses with 5.
  handle = ZU_Timer_Create_Dynamic(name, type, format, kind, ownClockHandler->handle,
                                   memoryAttribute, &statusWord);
}

qorTimer::~qorTimer() {
  // The timer is stopped before anything it may use is taken down, and its record goes last.
  // Deleting ownClockHandler in between drops only the wrapper: its destructor does not delete the
  // system clock handler, which is the one it was built around.
  if (handle != nullptr) ZU_Timer_Cancel(handle);
  delete ownClockHandler;
  if (handle != nullptr) ZU_Timer_Delete(handle);
}

ZU_Status qorTimer::associate(qorEvent &event, TriggerType trigger) {
  if (handle == nullptr) return kNoObject;
  // The timer's handle is checked here, the event's is left to the library.
  return ZU_Timer_Associate(handle, event.handle, trigger);
}

ZU_Status qorTimer::setRelative(ZU_Time_Interval interval) {
  if (handle == nullptr) return kNoObject;
  return ZU_Timer_Set_Relative(handle, interval);
}

ZU_Status qorTimer::cancel() {
  if (handle == nullptr) return kNoObject;
  return ZU_Timer_Cancel(handle);
}

ZU_Status qorTimer::resume() {
  if (handle == nullptr) return kNoObject;
  return ZU_Timer_Resume(handle);
}
