// Pins the exported C++ classes and the legacy calls: member signatures
// (each overload by its exact type), record sizes in both widths, and the
// layout rule of CMessage, so that a change an application would notice
// fails the build.
#include <gtest/gtest.h>

#include <qor/qor.hpp>

#include <cstddef>
#include <type_traits>

namespace {

// Compares the exact type, so a changed result, parameter or const stops the build with the
// member's name as the message. A static member yields a plain function pointer, as with
// qorThread::end. An overloaded name has no single type for decltype to take, which is why
// QOR_OVERLOAD exists.
#define QOR_SIGNATURE(function, ...) \
  static_assert(std::is_same_v<decltype(&function), __VA_ARGS__>, #function)
// An overloaded member: the cast compiles only when that exact overload exists.
#define QOR_OVERLOAD(member, ...) \
  static_assert(sizeof(static_cast<__VA_ARGS__>(&member)) != 0, #member)

// 8 in a 64-bit build and 4 in a 32-bit one. Records made of pointer-sized parts are stated as
// multiples of it, the others as a pair of byte counts.
constexpr size_t kWord = sizeof(void *);

// ---- records -------------------------------------------------------------------------

static_assert(sizeof(qor) == 4);
// Two words make 16 bytes in a 64-bit build and 8 in a 32-bit one. An application reserves this
// space itself when it declares a wrapper, so an added field would break programs that are already
// built.
static_assert(sizeof(qorMutex) == 2 * kWord && sizeof(qorSemaphore) == 2 * kWord);
static_assert(sizeof(qorEvent) == 2 * kWord && sizeof(qorEventFlag) == 2 * kWord);
static_assert(sizeof(qorThread) == 2 * kWord && sizeof(qorClockHandler) == 2 * kWord);
static_assert(sizeof(qorEncryptor) == 2 * kWord && sizeof(qorEndpoint) == 2 * kWord);
static_assert(sizeof(qorMessage) == 2 * kWord);
static_assert(sizeof(qorTimer) == 3 * kWord);  // with the clock handler it may own
// One byte is the size C++ gives a class without data members; a pointer or an int added to it
// would fail here.
static_assert(sizeof(qorEnvironment) == 1);
// Table pointer, wrapper, fields.
static_assert(sizeof(CMessage) == kWord + sizeof(qorMessage));
// One word for the table pointer, two for the wrapper and two for fields: 40 bytes or 20.
static_assert(sizeof(CThread) == kWord + sizeof(qorThread) + 2 * kWord);
static_assert(sizeof(CEndpoint) == (kWord == 8 ? 72 : 36));
// 56 bytes are seven 8-byte words, while 32 bytes are eight 4-byte words, so no multiple of kWord
// fits both. Fields of fixed width do not shrink with the pointers.
static_assert(sizeof(CEventFlag) == (kWord == 8 ? 56 : 32));
static_assert(sizeof(CTimer) == (kWord == 8 ? 64 : 36));
static_assert(sizeof(cppProtocolModule) == (kWord == 8 ? 32 : 16));
static_assert(sizeof(cppProtocolModuleConfiguration) == 2 * kWord);
// Together with the size above this fixes the order of the two members: the pool comes second, at
// offset 8 or 4. Brace initialisation such as {&refuser, pool} in cxx_classes.cpp depends on that
// order.
static_assert(offsetof(cppProtocolModuleConfiguration, pool) == kWord);
// The virtual destructor makes deletion through a CThread pointer run the derived destructor as
// well.
static_assert(std::is_polymorphic_v<CThread> && std::has_virtual_destructor_v<CThread>);
static_assert(std::has_virtual_destructor_v<cppProtocolModule>);
// Neither class can be instantiated directly. Counter and Refuser in cxx_classes.cpp become
// concrete with one override each, so threadBody and transmit are all that a derived class must
// supply; a further pure virtual function would break such classes.
static_assert(std::is_abstract_v<CThread> && std::is_abstract_v<cppProtocolModule>);
// A virtual function would put a table pointer into these wrappers and so break their two-word
// size.
static_assert(!std::is_polymorphic_v<qorMessage> && !std::is_polymorphic_v<qorThread>);

// Copies: only qorThread moves; no wrapper or derivable class copies, except
// cppProtocolModule.
static_assert(!std::is_copy_constructible_v<qorMutex> && !std::is_copy_assignable_v<qorMutex>);
static_assert(!std::is_copy_constructible_v<qorEndpoint> && !std::is_copy_constructible_v<qorTimer>);
static_assert(!std::is_copy_constructible_v<qorThread> && !std::is_copy_assignable_v<qorThread>);
// The move trait is also true for a type that can merely be copied. Only together with the line
// above does it show that a qorThread hands over its contents by moving.
static_assert(std::is_move_constructible_v<qorThread> && std::is_move_assignable_v<qorThread>);
static_assert(!std::is_copy_constructible_v<CThread> && !std::is_move_constructible_v<CThread>);
static_assert(!std::is_default_constructible_v<qorMutex> &&
              !std::is_default_constructible_v<qorMessage>);
// These two can be declared without arguments, as no_clock and no_thread are in
// global_wrappers.cpp.
static_assert(std::is_default_constructible_v<qorClockHandler> &&
              std::is_default_constructible_v<qorThread>);
// Assignment can be asked of an abstract class, whereas the construction traits are false for one
// whatever its constructors look like.
static_assert(std::is_copy_assignable_v<cppProtocolModule>);

#if !QOR_OLDER_EDITION
static_assert(qor::DO_NOT_WAIT == 0 && qor::WAIT_FOREVER_TIME == 0xFFFFFFFFu);
// decltype on the bare name keeps the const and the declared type, so an enumerator with the same
// value would not pass.
static_assert(std::is_same_v<decltype(qor::WAIT_FOREVER_TIME), const uint32_t>);
#endif

// ---- wrappers ------------------------------------------------------------------------

QOR_OVERLOAD(qorMutex::lock, ZU_Status (qorMutex::*)(uint32_t));
// Both overloads need their own line, since each cast picks one and says nothing about the other.
QOR_OVERLOAD(qorMutex::lock, ZU_Status (qorMutex::*)(qorMutex::LockPolicyType, uint32_t));
QOR_SIGNATURE(qorMutex::getState, uint32_t (qorMutex::*)(int &));
// The result is int here but uint32_t for qorMutex::getState, so the two are not interchangeable
// through a member pointer.
QOR_SIGNATURE(qorSemaphore::getState, int (qorSemaphore::*)(int &));
QOR_SIGNATURE(qorSemaphore::getCount, uint32_t (qorSemaphore::*)(int &));
QOR_SIGNATURE(qorThread::destroy, ZU_Status (qorThread::*)());
// The cast also accepts a name that has just one overload, so this line does not depend on whether
// the timed join below is compiled in.
QOR_OVERLOAD(qorThread::join, ZU_Status (qorThread::*)());
#if !QOR_OLDER_EDITION
QOR_OVERLOAD(qorThread::join, ZU_Status (qorThread::*)(uint32_t));
#endif
// end and delay are static: their types are plain function pointers, and they are called without a
// qorThread object.
QOR_SIGNATURE(qorThread::end, void (*)());
QOR_SIGNATURE(qorThread::delay, ZU_Status (*)(uint32_t));
static_assert(std::is_same_v<qorThread::EntryRoutine, int (*)(void *)>);
QOR_SIGNATURE(qorEvent::setEventFlagNotification, ZU_Status (qorEvent::*)(qorEventFlag &, uint32_t));
QOR_SIGNATURE(qorEventFlag::wait, ZU_Status (qorEventFlag::*)(uint32_t, uint32_t,
                                                              qorEventFlag::WaitPolicyType,
                                                              uint32_t, uint32_t &));
QOR_SIGNATURE(qorClockHandler::convertFromTimeInterval,
              ZU_Status (qorClockHandler::*)(uint32_t, uint32_t &,
                                             qorClockHandler::ResolutionType &));
QOR_SIGNATURE(qorTimer::setRelative, ZU_Status (qorTimer::*)(ZU_Time_Interval));
QOR_SIGNATURE(qorEncryptor::getDataSize,
              uint32_t (qorEncryptor::*)(operationType, sequenceType, uint32_t));
QOR_SIGNATURE(qorMessage::getBufferAddress, void *(qorMessage::*)(int &));
QOR_SIGNATURE(qorMessage::setBufferAddress, ZU_Status (qorMessage::*)(void *, uint32_t));
QOR_SIGNATURE(qorMessage::getTransmitTimestamp,
              ZU_Status (qorMessage::*)(uint64_t &, uint32_t &));
QOR_SIGNATURE(qorMessage::setReceiveTimestamp, ZU_Status (qorMessage::*)(uint64_t, uint32_t));
QOR_SIGNATURE(qorMessage::getEndian, uint32_t (qorMessage::*)(int &));
QOR_SIGNATURE(qorEndpoint::getStatistics, ZU_Endpoint_Statistics_Struct *(qorEndpoint::*)());
#if QOR_OLDER_EDITION
QOR_SIGNATURE(qorMessage::getPriority, int (qorMessage::*)(int &));
QOR_SIGNATURE(qorEndpoint::sendLabeled,
              ZU_Status (qorEndpoint::*)(qorMessage &, uint32_t, qorEndpoint::HandlingPolicyType));
QOR_OVERLOAD(qorEndpoint::receive, ZU_Status (qorEndpoint::*)(qorMessage &,
                                                              qorEndpoint::HandlingPolicyType,
                                                              uint32_t, qorEndpoint &));
QOR_SIGNATURE(qorEndpoint::peek, ZU_Status (qorEndpoint::*)(uint32_t &, uint32_t &, int &));
#else
// Where int32_t is int, this is the same type as in the branch above; the two differ only on a
// platform that defines int32_t as another type, such as long.
QOR_SIGNATURE(qorMessage::getPriority, int32_t (qorMessage::*)(int &));
QOR_SIGNATURE(qorEndpoint::sendLabeled, ZU_Status (qorEndpoint::*)(qorMessage &, uint32_t));
QOR_OVERLOAD(qorEndpoint::receive,
             ZU_Status (qorEndpoint::*)(qorMessage &, uint32_t, qorEndpoint &));
// The last parameter is uint32_t & here and int & in the older edition. A non-const reference
// binds only to a variable of its own type, so a caller's variable must be declared to match the
// edition.
QOR_SIGNATURE(qorEndpoint::peek,
              ZU_Status (qorEndpoint::*)(uint32_t &, uint32_t &, uint32_t &));
#endif
QOR_OVERLOAD(qorEndpoint::receive, ZU_Status (qorEndpoint::*)(qorMessage &, uint32_t));

// ---- derivable classes ------------------------------------------------------------------

QOR_SIGNATURE(CThread::threadBody, int (CThread::*)(void *));
QOR_SIGNATURE(CThread::start, ZU_Status (CThread::*)(void *, int, uint32_t, const char *));
QOR_SIGNATURE(CThread::startWithAffinity,
              ZU_Status (CThread::*)(uintptr_t, void *, int, uint32_t, const char *));
QOR_SIGNATURE(CThread::threadIsRunning, int (CThread::*)());
QOR_SIGNATURE(CEndpoint::send, ZU_Status (CEndpoint::*)(qorMessage &, uint32_t));
QOR_SIGNATURE(CEndpoint::receive, ZU_Status (CEndpoint::*)(qorMessage &));
// The class of the first argument selects the overload. Only this form for an endpoint takes a
// trigger type and a uint32_t reference; the other three take just the object.
QOR_OVERLOAD(CEventFlag::associate,
             ZU_Status (CEventFlag::*)(CEndpoint &, qorEndpoint::TriggerType, uint32_t &));
QOR_OVERLOAD(CEventFlag::associate, ZU_Status (CEventFlag::*)(CEndpoint &));
QOR_OVERLOAD(CEventFlag::associate, ZU_Status (CEventFlag::*)(CEventFlag &));
QOR_OVERLOAD(CEventFlag::associate, ZU_Status (CEventFlag::*)(CTimer &));
QOR_SIGNATURE(CEventFlag::getNextMask, uint32_t (CEventFlag::*)());
QOR_SIGNATURE(CTimer::start, ZU_Status (CTimer::*)(uint32_t, qorClockHandler::ResolutionType));
QOR_SIGNATURE(cppProtocolModule::transmit,
              ZU_Status (cppProtocolModule::*)(routerProtocolHeaderStructure *));
QOR_SIGNATURE(cppProtocolModule::transmitAcknowledge,
              ZU_Status (cppProtocolModule::*)(routerProtocolHeaderStructure **));
QOR_SIGNATURE(cppProtocolModule::initialize,
              ZU_Status (cppProtocolModule::*)(ZU_Router_Protocol_Type, ZU_Router_Buffer_Type));
QOR_SIGNATURE(cppProtocolModule::cppRouterProtocolCreate,
              ZU_Router_Protocol_Type (*)(const cppProtocolModuleConfiguration *, ZU_Status *));
// Static, and so given the layer handle, whereas the virtual transmit above is called on a module
// object.
QOR_SIGNATURE(cppProtocolModule::cppProtocolModuleTransmit,
              ZU_Status (*)(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *));
// The const belongs to the compared type, so making the operations table writable would fail here.
static_assert(std::is_same_v<decltype(cppProtocolModuleOperations),
                             const zu_router_protocol_operations_structure>);

// ---- legacy calls ------------------------------------------------------------------------

QOR_SIGNATURE(endpoint_Create, int32_t (*)(uint32_t, uint32_t, uint32_t, ZU_Event_Flag_Type,
                                           ZU_Endpoint_Type *));
QOR_SIGNATURE(endpoint_Create_With_Domain,
              int32_t (*)(const char *, uint32_t, uint32_t, uint32_t, uint32_t,
                          ZU_Event_Flag_Type, ZU_Endpoint_Type *));
QOR_SIGNATURE(endpoint_Associate_Trigger,
              int32_t (*)(ZU_Endpoint_Type, uint32_t, uint32_t, ZU_Event_Flag_Type));
QOR_SIGNATURE(endpoint_Register,
              int32_t (*)(uint32_t, ZU_Endpoint_Type, ZU_Endpoint_Format_Routine));
QOR_SIGNATURE(endpoint_Peek, int32_t (*)(ZU_Endpoint_Type, uint32_t *, uint32_t *));
QOR_SIGNATURE(endpoint_Send_With_QoS,
              int32_t (*)(ZU_Endpoint_Type, ZU_Message_Type, uint32_t, uint32_t));
QOR_SIGNATURE(endpoint_Queue_Full, int32_t (*)(ZU_Endpoint_Type));
QOR_SIGNATURE(event_flag_Create_Named, int32_t (*)(ZU_Event_Flag_Type *, const char *));
QOR_SIGNATURE(event_flag_Wait, int32_t (*)(ZU_Event_Flag_Type, uint32_t *, uint32_t, uint32_t,
                                           uint32_t, uint32_t));
QOR_SIGNATURE(event_flag_Associate_Trigger,
              int32_t (*)(ZU_Event_Flag_Type, uint32_t, uint32_t, ZU_Event_Flag_Type));
// The new handle comes back through the first parameter, whereas endpoint_Create returns it
// through the last.
QOR_SIGNATURE(message_Create, int32_t (*)(ZU_Message_Type *, uint32_t, uint32_t, void **));
// Ten separate handles with neither a count nor an ellipsis, so a caller has to pass all ten.
QOR_SIGNATURE(message_Largest,
              int32_t (*)(ZU_Message_Type, ZU_Message_Type, ZU_Message_Type, ZU_Message_Type,
                          ZU_Message_Type, ZU_Message_Type, ZU_Message_Type, ZU_Message_Type,
                          ZU_Message_Type, ZU_Message_Type));
QOR_SIGNATURE(mutex_Create_Named, int32_t (*)(ZU_Mutex_Type *, uint32_t, const char *));
QOR_SIGNATURE(semaphore_Create_Named, int32_t (*)(ZU_Semaphore_Type *, uint32_t, const char *));
QOR_SIGNATURE(thread_Create_With_Affinity,
              int32_t (*)(const char *, uint32_t, int32_t, uintptr_t, ZU_Thread_Entry, void *,
                          ZU_Thread_Type *));
QOR_SIGNATURE(thread_Create_Default, int32_t (*)(ZU_Thread_Entry, void *, ZU_Thread_Type *));
QOR_SIGNATURE(thread_Delay, int32_t (*)(uint32_t));
QOR_SIGNATURE(thread_End, void (*)());
QOR_SIGNATURE(timers_Create_Named, int32_t (*)(legacy_timer_Type *, uint32_t, uint32_t, uint32_t,
                                               ZU_Event_Flag_Type, const char *));
QOR_SIGNATURE(timers_Modify, int32_t (*)(legacy_timer_Type, uint32_t, uint32_t, uint32_t));
// The codes are not unique across the families: 3 is a failed send for an endpoint but a timeout
// for a mutex, and the event flag and timer codes are negative. A value can be read only together
// with the call that returned it.
static_assert(LEGACY_EVENT_FLAG_WAIT_TIMEOUT == -99 && LEGACY_ENDPOINT_SEND_FAILED == 3 &&
              LEGACY_MUTEX_LOCK_TIMEOUT == 3 && LEGACY_TIMER_DELETE_FAILED == -4);

// Derived fields follow the CMessage part without a gap, in either width.
class TwoWords : public CMessage {
 public:
  // Hands the base the size of the whole derived object, not of CMessage alone, so that it covers
  // both fields below.
  TwoWords() : CMessage(sizeof(TwoWords), 0, 0) {}
  uint32_t first = 0, second = 0;
};
// 24 + 8 = 32 bytes in a 64-bit build and 12 + 8 = 20 in a 32-bit one. Two fields are used because
// they fill a whole 8-byte word; a single one would be padded to 32 as well.
static_assert(sizeof(TwoWords) == sizeof(CMessage) + 8);

TEST(ClassInterface, ADerivedMessagesFirstFieldLiesRightBehindTheMessagePart) {
  TwoWords message;
  // Measures the distance in bytes, 24 or 12. Some ABIs place derived fields in the tail padding
  // of a base, which would make the distance smaller than sizeof(CMessage). The cast to ptrdiff_t
  // keeps both sides of the comparison signed.
  EXPECT_EQ(reinterpret_cast<char *>(&message.first) - reinterpret_cast<char *>(&message),
            static_cast<ptrdiff_t>(sizeof(CMessage)));
}

}  // namespace
