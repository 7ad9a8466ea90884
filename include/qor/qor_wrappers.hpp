// Wrapper classes: each owns one handle of the object interface, creates its
// object in its constructor, deletes it in its destructor and forwards every
// method to one call of the C interface (see docs/classes.md).
//
// Every wrapper starts with the status word of its create call (0: the
// object exists; getStatus). A method called on a wrapper whose create
// failed returns 2 (ZU_Status_PORT_ERROR) without calling anything; a getter
// that reports through an int& sets it to 2 and returns 0 (the exceptions
// are noted below). The wrappers add no locking: each call has the thread
// rules of the call it forwards to.
#ifndef QOR_QOR_WRAPPERS_HPP
#define QOR_QOR_WRAPPERS_HPP

#include "qor.h"

// The type of a name argument of the wrappers' constructors.
#if QOR_OLDER_EDITION
#define QOR_NAME_PARAMETER char *const
#else
#define QOR_NAME_PARAMETER const char *
#endif

class qorEndpoint;
class qorEncryptor;
class qorEvent;
class qorEventFlag;
class qorMessage;
class qorTimer;
class CEndpoint;
class CEventFlag;
class CMessage;
class CThread;
class CTimer;

// The base of every wrapper. Its constructor starts the port layer
// (port_Configure; later calls return at once) and sets the status word to
// 2 when that fails.
class QOR_API qor {
 public:
#if !QOR_OLDER_EDITION
  // The timeouts of every waiting call: no wait at all, a wait without limit.
  static const uint32_t DO_NOT_WAIT = QOR_DO_NOT_WAIT;
  static const uint32_t WAIT_FOREVER_TIME = QOR_WAIT_FOREVER;
#endif
  qor();
  ~qor();
  // The status of the wrapped create call (0 when the object exists).
  ZU_Status getStatus() const { return statusWord; }

 protected:
  ZU_Status statusWord;
};

class QOR_API qorEnvironment {
 public:
  static ZU_Clock_Handler_Type GetTheSystemClockHandler();
};

class QOR_API qorMutex : public qor {
 public:
  enum StateType { STATE_UNLOCKED = ZU_MUTEX_UNLOCKED, STATE_LOCKED = ZU_MUTEX_LOCKED };
  enum PriorityPolicyType {
    PRIORITY_NONE = ZU_MUTEX_PRIORITY_NONE,
    PRIORITY_LIBRARY = ZU_MUTEX_PRIORITY_LIBRARY,
    PRIORITY_CEILING = ZU_MUTEX_PRIORITY_CEILING
  };
  // Accepted and not interpreted.
  enum LockPolicyType { LOCK_POLICY_PEEK = 0, LOCK_POLICY_DEFAULT = 1 };

  qorMutex(QOR_NAME_PARAMETER name, uint32_t type, StateType state, PriorityPolicyType policy,
           uint32_t memoryAttribute);
  qorMutex(QOR_NAME_PARAMETER name, uint32_t type, StateType state, PriorityPolicyType policy,
           uint32_t memoryAttribute, int &status);
  ~qorMutex();
  ZU_Status lock(uint32_t timeout);
  ZU_Status lock(LockPolicyType policy, uint32_t timeout);
  ZU_Status unlock();
  // Forwards also without a mutex (status 33).
  uint32_t getState(int &status);

 protected:
  ZU_Mutex_Type handle;

 private:
  friend class qorEncryptor;
  qorMutex() = delete;
  qorMutex(const qorMutex &) = delete;
  qorMutex &operator=(const qorMutex &) = delete;
};

class QOR_API qorSemaphore : public qor {
 public:
  enum StateType { STATE_TAKEN = ZU_SEMAPHORE_TAKEN, STATE_AVAILABLE = ZU_SEMAPHORE_AVAILABLE };

  qorSemaphore(QOR_NAME_PARAMETER name, uint32_t type, uint32_t maximumCount, StateType state,
               uint32_t memoryAttribute);
  qorSemaphore(QOR_NAME_PARAMETER name, uint32_t type, uint32_t maximumCount, StateType state,
               uint32_t memoryAttribute, int &status);
  ~qorSemaphore();
  ZU_Status lock(uint32_t timeout);
  ZU_Status unlock();
  uint32_t getCount(int &status);
  // 1 when a count is available, 0 when taken; -1 (status 2) otherwise.
  int getState(int &status);

 protected:
  ZU_Semaphore_Type handle;

 private:
  qorSemaphore() = delete;
  qorSemaphore(const qorSemaphore &) = delete;
  qorSemaphore &operator=(const qorSemaphore &) = delete;
};

// A thread. Destroying it (destroy, the destructor, a move onto it)
// terminates a thread still running and returns only when it has ended, so
// nothing the thread runs outlives the wrapper; a thread that destroys its
// own wrapper ends at its next cancellation point instead. Terminating is a
// deferred cancellation: the body's frames unwind (their destructors run)
// from the wait or sleep it is in.
class QOR_API qorThread : public qor {
 public:
  typedef int (*EntryRoutine)(void *argument);

  // No thread.
  qorThread();
  // Starts `entry`(argument); the status word gets ZU_Thread_Create_Ex's
  // result (1 when the entry cannot be bridged for lack of memory).
  qorThread(QOR_NAME_PARAMETER name, uint32_t stackSize, int32_t priority, uintptr_t affinityMask,
            EntryRoutine entry, void *argument);
  qorThread(qorThread &&other) noexcept;
  qorThread &operator=(qorThread &&other) noexcept;
  ~qorThread();
  ZU_Status destroy();
  ZU_Status join();
#if !QOR_OLDER_EDITION
  ZU_Status join(uint32_t timeout);
#endif
  QOR_NORETURN static void end();
  static ZU_Status delay(uint32_t milliseconds);

 protected:
  ZU_Thread_Type handle;

 private:
  friend class CThread;
  // Starts the thread into this wrapper; the status word gets the result.
  ZU_Status create(const char *name, uint32_t stackSize, int32_t priority,
                   uintptr_t affinityMask, EntryRoutine entry, void *argument);
  qorThread(const qorThread &) = delete;
  qorThread &operator=(const qorThread &) = delete;
};

class QOR_API qorEvent : public qor {
 public:
  // Kept, not interpreted.
  enum PersistenceType { NOT_PERSISTENT = 0, PERSISTENT = 1 };

  qorEvent(QOR_NAME_PARAMETER name, PersistenceType persistence, uint32_t value,
           uint32_t memoryAttribute);
  qorEvent(QOR_NAME_PARAMETER name, PersistenceType persistence, uint32_t value,
           uint32_t memoryAttribute, int &status);
  ~qorEvent();
  ZU_Status setEventFlagNotification(qorEventFlag &flag, uint32_t mask);
  ZU_Status signal();
  ZU_Status enable();
  ZU_Status disable();

 protected:
  ZU_Event_Type handle;

 private:
  friend class qorEventFlag;
  friend class qorTimer;
  friend class qorEndpoint;
  friend class CEndpoint;
  friend class CEventFlag;
  friend class CTimer;
  qorEvent() = delete;
  qorEvent(const qorEvent &) = delete;
  qorEvent &operator=(const qorEvent &) = delete;
};

class QOR_API qorEventFlag : public qor {
 public:
  enum WaitPolicyType {
    WAIT_FOR_ALL = ZU_EVENT_FLAG_WAIT_ALL,
    WAIT_FOR_ANY = ZU_EVENT_FLAG_WAIT_ANY
  };
  enum TriggerType {
    TRIGGER_NONE = ZU_EVENT_FLAG_TRIGGER_NONE,
    TRIGGER_ON_SET = ZU_EVENT_FLAG_TRIGGER_ON_SET
  };

  qorEventFlag(QOR_NAME_PARAMETER name, uint32_t type, uint32_t initialMask,
               uint32_t memoryAttribute);
  qorEventFlag(QOR_NAME_PARAMETER name, uint32_t type, uint32_t initialMask,
               uint32_t memoryAttribute, int &status);
  ~qorEventFlag();
  ZU_Status associate(qorEvent &event, TriggerType trigger);
  ZU_Status set(uint32_t mask);
  ZU_Status clear(uint32_t mask);
  ZU_Status peekMask(uint32_t &mask);
  ZU_Status wait(uint32_t waitMask, uint32_t clearMask, WaitPolicyType policy, uint32_t timeout,
                 uint32_t &maskSeen);

 protected:
  ZU_Event_Flag_Type handle;

 private:
  friend class qorEvent;
  qorEventFlag() = delete;
  qorEventFlag(const qorEventFlag &) = delete;
  qorEventFlag &operator=(const qorEventFlag &) = delete;
};

class QOR_API qorClockHandler : public qor {
 public:
  enum ResolutionType {
    MINUTES = ZU_RESOLUTION_MINUTES,
    SECONDS = ZU_RESOLUTION_SECONDS,
    MILLISECONDS = ZU_RESOLUTION_MILLISECONDS,
    MICROSECONDS = ZU_RESOLUTION_MICROSECONDS,
    TICKS = ZU_RESOLUTION_TICKS
  };

  // The system clock handler (status 2 while there is none); never deleted
  // by a wrapper.
  qorClockHandler();
  qorClockHandler(QOR_NAME_PARAMETER name, const zu_clock_driver_structure *driver,
                  zu_clock_driver_configuration_structure *configuration, void *driverArgument,
                  uint32_t memoryAttribute);
  qorClockHandler(QOR_NAME_PARAMETER name, const zu_clock_driver_structure *driver,
                  zu_clock_driver_configuration_structure *configuration, void *driverArgument,
                  uint32_t memoryAttribute, int &status);
  // Deletes the handler unless it is the system clock handler.
  ~qorClockHandler();
  ZU_Status convertToTimeInterval(uint32_t value, ResolutionType resolution,
                                  uint32_t &interval);
  ZU_Status convertFromTimeInterval(uint32_t interval, uint32_t &value,
                                    ResolutionType &resolution);

 protected:
  ZU_Clock_Handler_Type handle;

 private:
  friend class qorTimer;
  friend class CTimer;
  qorClockHandler(const qorClockHandler &) = delete;
  qorClockHandler &operator=(const qorClockHandler &) = delete;
};

class QOR_API qorTimer : public qor {
 public:
  enum FormatType { FORMAT_RELATIVE = ZU_TIMER_FORMAT_RELATIVE };
  enum KindType { KIND_PERIODIC = ZU_TIMER_PERIODIC, KIND_ONE_SHOT = ZU_TIMER_ONE_SHOT };
  // Kept, not interpreted: expiry always signals the event.
  enum TriggerType { TRIGGER_NONE = 0, TRIGGER_ON_EXPIRY = 1 };

  qorTimer(QOR_NAME_PARAMETER name, uint32_t type, FormatType format, KindType kind,
           qorClockHandler &clockHandler, uint32_t memoryAttribute);
  qorTimer(QOR_NAME_PARAMETER name, uint32_t type, FormatType format, KindType kind,
           qorClockHandler &clockHandler, uint32_t memoryAttribute, int &status);
  // On the system clock handler, through a qorClockHandler of its own.
  qorTimer(QOR_NAME_PARAMETER name, uint32_t type, FormatType format, KindType kind,
           uint32_t memoryAttribute);
  ~qorTimer();
  ZU_Status associate(qorEvent &event, TriggerType trigger);
  ZU_Status setRelative(ZU_Time_Interval interval);
  ZU_Status cancel();
  ZU_Status resume();

 protected:
  ZU_Timer_Type handle;
  qorClockHandler *ownClockHandler;

 private:
  qorTimer() = delete;
  qorTimer(const qorTimer &) = delete;
  qorTimer &operator=(const qorTimer &) = delete;
};

class QOR_API qorEncryptor : public qor {
 public:
  qorEncryptor(const encryptor_algorithm_configuration_structure *algorithm,
               void *initParameter, uint32_t initParameterSize, uint32_t memoryAttribute);
  qorEncryptor(const encryptor_algorithm_configuration_structure *algorithm, qorMutex &mutex,
               void *initParameter, uint32_t initParameterSize, uint32_t memoryAttribute);
  ~qorEncryptor();
  ZU_Status setKey(const uint8_t *key, uint32_t keyLength, const uint8_t *iv, uint32_t ivLength);
  ZU_Status execute(operationType operation, sequenceType sequence, const uint8_t *input,
                    uint32_t inputLength, uint8_t *output, uint32_t outputSize,
                    uint32_t *outputLength);
  // 0 without an encryptor.
  uint32_t getDataSize(operationType operation, sequenceType sequence, uint32_t inputLength);
  uint32_t getBlockSize();

 protected:
  ZU_Encryptor_Type handle;

 private:
  friend class qorMessage;
  qorEncryptor() = delete;
  qorEncryptor(const qorEncryptor &) = delete;
  qorEncryptor &operator=(const qorEncryptor &) = delete;
};

class QOR_API qorMessage : public qor {
 public:
#if QOR_OLDER_EDITION
  typedef int PriorityType;
#else
  typedef int32_t PriorityType;
#endif
  // A message with a buffer of its own.
  qorMessage(uint32_t size, uint32_t reserved, uint32_t memoryAttribute);
  qorMessage(uint32_t size, uint32_t reserved, uint32_t memoryAttribute, int &status);
  // A message over the caller's buffer.
  qorMessage(void *buffer, uint32_t size, uint32_t reserved, uint32_t memoryAttribute);
  qorMessage(void *buffer, uint32_t size, uint32_t reserved, uint32_t memoryAttribute,
             int &status);
  // The same with an encryptor and a signer (null: none).
  qorMessage(uint32_t size, qorEncryptor *encryptor, qorEncryptor *signer, uint32_t options,
             uint32_t reserved, uint32_t memoryAttribute);
  qorMessage(void *buffer, uint32_t size, qorEncryptor *encryptor, qorEncryptor *signer,
             uint32_t options, uint32_t reserved, uint32_t memoryAttribute);
  ~qorMessage();

  PriorityType getPriority(int &status);
  uint32_t getDataSize(int &status);
  uint32_t getSize(int &status);
  uint32_t getDomain(int &status);
  uint32_t getLabel(int &status);
  void *getBufferAddress(int &status);
  void *getEncryptedBufferAddress(uint32_t &size, int &status);
  void *getSignatureBufferAddress(uint32_t &size, int &status);
  ZU_Status setPriority(PriorityType priority);
  ZU_Status setDataSize(uint32_t dataSize);
  ZU_Status setDomain(uint32_t domain);
  ZU_Status setLabel(uint32_t label);
  ZU_Status setBufferAddress(void *buffer, uint32_t size);
  ZU_Status setOptions(uint32_t options);
  ZU_Status getTransmitTimestamp(uint64_t &seconds, uint32_t &fraction);
  ZU_Status getReceiveTimestamp(uint64_t &seconds, uint32_t &fraction);
  ZU_Status setTransmitTimestamp(uint64_t seconds, uint32_t fraction);
  ZU_Status setReceiveTimestamp(uint64_t seconds, uint32_t fraction);
  // The payload data-format byte of the stream header.
  uint32_t getEndian(int &status);
  ZU_Status setEndian(uint32_t format);
  ZU_Status encrypt(uint32_t force);
  ZU_Status decrypt();
  ZU_Status sign(uint32_t force);
  ZU_Status verify();
  ZU_Status invalidateData();
  static ZU_Status setDefaults(qorEncryptor *encryptor, qorEncryptor *signer,
                               PriorityType priority, uint32_t options);

 protected:
  ZU_Message_Type handle;

 private:
  friend class qorEndpoint;
  friend class CMessage;
  // For CMessage: over `buffer` when `create`, else no message and status 5.
  struct DataBehind {};
  qorMessage(DataBehind, void *buffer, uint32_t size, bool create);
  qorMessage() = delete;
  qorMessage(const qorMessage &) = delete;
  qorMessage &operator=(const qorMessage &) = delete;
};

class QOR_API qorEndpoint : private qor {
 public:
  enum TriggerType { MESSAGE_DELIVERED = 0, QUEUE_EMPTIED = 1, QUEUE_FULL = 2 };
#if QOR_OLDER_EDITION
  // Passed on, not used.
  enum HandlingPolicyType { HANDLING_NONE = 0, HANDLING_DEFAULT = 1 };
#endif
  using qor::getStatus;

  qorEndpoint(QOR_NAME_PARAMETER name, uint32_t type, ZU_Router_Type router, uint32_t domain,
              uint32_t sizingA, uint32_t queueDepth, uint32_t sizingB, uint32_t maximumDataSize,
              uint32_t memoryAttribute);
  // On the default router, in domain 0.
  qorEndpoint(QOR_NAME_PARAMETER name, uint32_t type, uint32_t sizingA, uint32_t queueDepth,
              uint32_t sizingB, uint32_t maximumDataSize, uint32_t memoryAttribute);
  qorEndpoint(QOR_NAME_PARAMETER name, uint32_t type, uint32_t sizingA, uint32_t queueDepth,
              uint32_t sizingB, uint32_t maximumDataSize, uint32_t memoryAttribute, int &status);
  ~qorEndpoint();

#if QOR_OLDER_EDITION
  ZU_Status sendLabeled(qorMessage &message, uint32_t qos, HandlingPolicyType policy);
  ZU_Status receive(qorMessage &message, uint32_t timeout);
  ZU_Status receive(qorMessage &message, HandlingPolicyType policy, uint32_t timeout,
                    qorEndpoint &unused);
  ZU_Status peek(uint32_t &label, uint32_t &dataSize, int &priority);
#else
  ZU_Status sendLabeled(qorMessage &message, uint32_t qos);
  // The received message becomes the wrapper's message.
  ZU_Status receive(qorMessage &message, uint32_t timeout);
  ZU_Status receive(qorMessage &message, uint32_t timeout, qorEndpoint &unused);
  ZU_Status peek(uint32_t &label, uint32_t &dataSize, uint32_t &priority);
#endif
  ZU_Status Register(uint32_t label, ZU_Endpoint_Format_Routine routine);
  ZU_Status Register_Ex(uint32_t label, ZU_Endpoint_Format_Routine_Ex routine);
  ZU_Status deregister(uint32_t label);
  ZU_Status associate(qorEvent &event, TriggerType trigger);
  ZU_Status empty();
  // Null without an endpoint.
  ZU_Endpoint_Statistics_Struct *getStatistics();
  ZU_Status autoDecrypt(uint32_t on);

 protected:
  ZU_Endpoint_Type handle;

 private:
  qorEndpoint() = delete;
  qorEndpoint(const qorEndpoint &) = delete;
  qorEndpoint &operator=(const qorEndpoint &) = delete;
};

#endif
