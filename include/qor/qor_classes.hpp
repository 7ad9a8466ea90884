// Derivable classes over the wrappers, and the protocol-module adaptor that
// lets a class sit in a protocol stack (see docs/classes.md).
#ifndef QOR_QOR_CLASSES_HPP
#define QOR_QOR_CLASSES_HPP

#include "qor_wrappers.hpp"

// Status of a CEndpoint whose endpoint was not created.
#define QOR_CLASS_NOT_CONSTRUCTED 100u
// No free event slot in a CEndpoint, or no free bit in a CEventFlag.
#define QOR_CLASS_NO_FREE_SLOT 101u

// An endpoint whose triggers report to CEventFlag hubs. Each trigger holds
// one event: a later createEvent on the same trigger replaces the earlier
// event there (which stays with the endpoint, unsignalled, until it goes).
class QOR_API CEndpoint : public qorEndpoint {
 public:
  CEndpoint(uint32_t maximumDataSize, uint32_t queueDepth, const char *name, uint32_t domain,
            ZU_Router_Type router);
  // Deletes the endpoint first, then its events.
  virtual ~CEndpoint();
  // 100 when the endpoint was not created.
  ZU_Status send(qorMessage &message, uint32_t qos);
  // Never waits: 6 when the queue is empty; 100 without an endpoint.
  ZU_Status receive(qorMessage &message);
  uint32_t getMask() const { return mask; }

 protected:
  // One of four event slots (101 when all are taken): an event that sets
  // `mask` in `flag` whenever the trigger fires.
  ZU_Status createEvent(CEventFlag &flag, qorEndpoint::TriggerType trigger, uint32_t mask);
  void setMask(uint32_t value) { mask = value; }

 private:
  friend class CEventFlag;
  static const unsigned kEventSlots = 4;
  uint32_t mask;
  qorEvent *events[kEventSlots];
  uint32_t constructed;

  CEndpoint(const CEndpoint &) = delete;
  CEndpoint &operator=(const CEndpoint &) = delete;
};

// A timer on the system clock handler that reports to a CEventFlag hub.
class QOR_API CTimer : public qorTimer {
 public:
  enum TimerType { ONE_SHOT_TIMER = 0, PERIODIC_TIMER = 1 };

  explicit CTimer(TimerType type);
  CTimer(TimerType type, const char *name);
  // Deletes the timer first, then its event.
  virtual ~CTimer();
  // `interval` in the unit given; a failing conversion is returned.
  ZU_Status start(uint32_t interval, qorClockHandler::ResolutionType resolution);
  ZU_Status stop();
  ZU_Status resume();
  uint32_t getMask() const { return mask; }

 protected:
  void setMask(uint32_t value) { mask = value; }

 private:
  friend class CEventFlag;
  void finishConstruction();
  uint32_t mask;
  TimerType timerType;
  qorEvent event;
  uint32_t constructed;

  CTimer(const CTimer &) = delete;
  CTimer &operator=(const CTimer &) = delete;
};

// A hub: each associated source (endpoint trigger, timer, other flag) gets
// one of the flag's 32 bits, from bit 0 up; a wait on the flag then tells
// which sources fired. Bits are never given back; the 33rd association
// returns 101. A source that already reports to a flag is refused with 16,
// a flag given as its own source with 5; a refused association takes no bit.
class QOR_API CEventFlag : public qorEventFlag {
 public:
  CEventFlag();
  explicit CEventFlag(const char *name);
  // Deletes the flag first, then the event it reports through, then its
  // mutex.
  virtual ~CEventFlag();
  using qorEventFlag::associate;
  ZU_Status associate(CEndpoint &endpoint, qorEndpoint::TriggerType trigger, uint32_t &mask);
  // Trigger 0 (message delivered).
  ZU_Status associate(CEndpoint &endpoint);
  ZU_Status associate(CEventFlag &source);
  ZU_Status associate(CTimer &timer);
  // The bit this flag was given as a source of another flag.
  uint32_t getMask() const { return mask; }
  // Takes the next free bit; 0 when all are used or the lock fails.
  uint32_t getNextMask();

 protected:
  void setMask(uint32_t value) { mask = value; }

 private:
  // The next free bit, with the mutex held: 0 and the bit, or 101. The bit
  // is taken (nextBit advanced) by the caller once its association holds.
  ZU_Status takeBit(uint32_t &bit);
  uint32_t mask;
  uint32_t nextBit;
  qorMutex *mutex;
  qorEvent *event;
  uint32_t constructed;

  CEventFlag(const CEventFlag &) = delete;
  CEventFlag &operator=(const CEventFlag &) = delete;
};

// A message whose data are the derived object's own fields: a class derives
// from CMessage, adds its fields and passes sizeof itself as `size`. The
// data begin right behind the CMessage part, so CMessage adds no member of
// its own (its size is the table pointer and the wrapper, without padding).
class QOR_API CMessage : public qorMessage {
 public:
#if QOR_OLDER_EDITION
  typedef int PriorityArgument;
#else
  typedef uint32_t PriorityArgument;
#endif
  virtual ~CMessage();

 protected:
  // `size` is the size of the whole derived object; below sizeof(CMessage)
  // no message is made (status 5).
  CMessage(uint32_t size, uint32_t label, PriorityArgument priority);
  // Over the caller's buffer of `size` bytes.
  CMessage(uint32_t *buffer, uint32_t size, uint32_t label, PriorityArgument priority);

 private:
  CMessage(const CMessage &) = delete;
  CMessage &operator=(const CMessage &) = delete;
};

static_assert(sizeof(qorMessage) == 2 * sizeof(void *), "qorMessage is its status and handle");
static_assert(sizeof(CMessage) == sizeof(void *) + sizeof(qorMessage),
              "a CMessage subclass's fields must begin right behind the CMessage part");

// A thread whose body is a virtual function. Deleting a CThread terminates
// a body that still runs and returns only after it has ended; by then the
// derived part is already destroyed, so a derived class whose body uses its
// own members stops and joins the thread in its own destructor.
class QOR_API CThread : public qorThread {
 public:
  CThread();
  virtual ~CThread();
  virtual int threadBody(void *argument) = 0;
  // Starts the body: 0, 1 without memory, 16 while an earlier thread of
  // this object still runs, else the creation's status.
  ZU_Status start(void *argument, int priority, uint32_t stackSize, const char *name);
  ZU_Status startWithAffinity(uintptr_t affinity, void *argument, int priority,
                              uint32_t stackSize, const char *name);
  // 33 before the first start.
  ZU_Status join_thread();
  ZU_Status destroy_thread();
  // Non-zero while a started thread has not ended.
  int threadIsRunning();

 protected:
  static int entryPoint(void *object);
  int run();
  // Ends the calling thread (does not return); 33 before the first start.
  ZU_Status stop();

 private:
  void *argument;
  qorThread *thread;

  CThread(const CThread &) = delete;
  CThread &operator=(const CThread &) = delete;
};

class cppProtocolModule;

// The configuration record of a layer made from cppProtocolModuleOperations.
typedef struct cppProtocolModuleConfiguration {
  cppProtocolModule *module;
  ZU_Router_Buffer_Type pool;
} cppProtocolModuleConfiguration;

// The base of protocol modules written as classes. A layer made with
// cppRouterProtocolCreate hands every operation to the object, which
// belongs to the application and must outlive the layer. transmit and
// receive follow the stack's buffer contract: 0 after passing the buffer on
// (cppProtocolModuleTransmit down, cppProtocolModuleReceive up) or
// releasing it; anything else leaves it with the caller. An operation that
// throws is answered with 2, so it must not have passed the buffer on.
class QOR_API cppProtocolModule : public qor {
 public:
  cppProtocolModule();
  cppProtocolModule(const cppProtocolModule &other);
  cppProtocolModule &operator=(const cppProtocolModule &other);

  virtual ZU_Status enable();
  virtual ZU_Status disable();
  virtual ZU_Status transmit(routerProtocolHeaderStructure *buffer) = 0;
  // Refuses traffic from below (2) unless overridden.
  virtual ZU_Status receive(routerProtocolHeaderStructure *buffer);
  // Not called by the library.
  virtual ZU_Status transmitAcknowledge(routerProtocolHeaderStructure **buffer);
  virtual ZU_Status receiveAcknowledge(routerProtocolHeaderStructure **buffer);
  virtual ~cppProtocolModule();

  ZU_Status initialize(ZU_Router_Protocol_Type layer, ZU_Router_Buffer_Type pool);
  static ZU_Router_Protocol_Type cppRouterProtocolCreate(
      const cppProtocolModuleConfiguration *configuration, ZU_Status *status);
  static ZU_Status cppProtocolModuleTransmit(ZU_Router_Protocol_Type layer,
                                             routerProtocolHeaderStructure *buffer);
  static ZU_Status cppProtocolModuleReceive(ZU_Router_Protocol_Type layer,
                                            routerProtocolHeaderStructure *buffer);

 protected:
  ZU_Router_Protocol_Type layer;
  ZU_Router_Buffer_Type pool;
};

// The operations table of a layer over a cppProtocolModule (configuration:
// cppProtocolModuleConfiguration). A null module is refused with 3.
QOR_API extern const zu_router_protocol_operations_structure cppProtocolModuleOperations;

#endif
