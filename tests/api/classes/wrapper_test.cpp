// The wrapper classes: every method of a wrapper whose create failed, the
// twins that report the create status, and each wrapper forwarding to its
// object.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/classes/classes_fixture.hpp"
#include "core/time/fake_clock.hpp"
#include "router/router_fixture.hpp"

namespace {

using classes_test::handle_of;
using classes_test::name;

// What a call gave: its result and, for a getter with an int&, that status.
struct Answer {
  // Every kind of return value is widened to 64 bits so that one type can hold a status, a count,
  // an enum value or a pointer value. A negative result wraps: -1 becomes the largest uint64_t,
  // which is why one row below expects static_cast<uint64_t>(-1).
  uint64_t result;
  // Holds kNoStatus when the call has no status argument.
  int status;
  bool operator==(const Answer &other) const {
    return result == other.result && status == other.status;
  }
};
// Stands in the status field of calls without a status argument. It differs from the -1 that the
// getter helpers start with, so a getter that never writes its status cannot pass for a call that
// has none.
constexpr int kNoStatus = 999;
// For methods that return the status itself: the refusal is in the result and there is no second
// status to compare.
constexpr Answer kRefused{ZU_Status_PORT_ERROR, kNoStatus};
// For getters: the value is 0 or a null pointer, and the refusal is found only in the status
// argument.
constexpr Answer kNullWithStatus2{0, static_cast<int>(ZU_Status_PORT_ERROR)};

// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the namespace
// of Answer. With it a failed comparison prints both numbers instead of the raw bytes of the
// struct.
std::ostream &operator<<(std::ostream &out, const Answer &answer) {
  return out << "{" << answer.result << ", " << answer.status << "}";
}

// Runs the call once and keeps its return value as the whole answer. It also serves the size
// getters of the encryptor, which return a plain number and take no status argument.
template <class Call>
Answer status_of(Call call) {
  return {static_cast<uint64_t>(call()), kNoStatus};
}
// The status starts at -1, so a method that returns without writing it gives an answer with -1
// rather than a stale status from an earlier call.
template <class Call>
Answer getter(Call call) {
  int status = -1;
  const auto result = call(status);
  return {static_cast<uint64_t>(result), status};
}
// A pointer cannot be static_cast to an integer, so this twin of getter goes through uintptr_t.
// Taking the result as const void * accepts pointers to const and non-const data alike, and a null
// pointer becomes 0.
template <class Call>
Answer pointer_getter(Call call) {
  int status = -1;
  const void *result = call(status);
  return {reinterpret_cast<uintptr_t>(result), status};
}

// One line of the table of refused calls. The call is stored and runs only in the loop behind the
// table, so what its lambda captures by reference must live until that loop has ended.
struct Row {
  const char *method;
  std::function<Answer()> call;
  Answer expected;
};

// One wrapper of each class whose create was refused, each through the
// constructor twin that reports the status.
class FailedWrappers : public ::testing::Test {
 protected:
  // These have to stay in front of the wrappers. Members are initialised in the order of their
  // declaration: first each status gets -1, then the constructors below write to it. Declared
  // behind the wrappers, they would be set back to -1 after the constructors had reported.
  int mutex_status = -1, semaphore_status = -1, event_status = -1, flag_status = -1,
      handler_status = -1, timer_status = -1, message_status = -1, buffer_message_status = -1,
      endpoint_status = -1;
  // Declared before the handler, whose constructor takes its address, and therefore also destroyed
  // after it.
  zu_clock_driver_configuration_structure configuration = time_test::configuration_ms(10);
  qorMutex mutex{nullptr, 0, static_cast<qorMutex::StateType>(1), qorMutex::PRIORITY_LIBRARY, 0,
                 mutex_status};
  qorSemaphore semaphore{nullptr, 0, 1, static_cast<qorSemaphore::StateType>(2), 0,
                         semaphore_status};
  // The persistence value 2 sets this event apart: with PERSISTENT and otherwise the same leading
  // arguments the create succeeds further down.
  qorEvent event{nullptr, static_cast<qorEvent::PersistenceType>(2), 0, 0, event_status};
  // The 3 is what gets this create refused; the same call with 0 in that place gives a working
  // flag in the tests below.
  qorEventFlag flag{nullptr, 3, 0, 0, flag_status};
  qorClockHandler handler{name("refusedHandler"), nullptr, &configuration, nullptr, 0,
                          handler_status};
  // The handler passed here is the refused one from above, so the timer is built on a wrapper that
  // holds no clock handler. The member order matters for this reason too.
  qorTimer timer{nullptr, 0, static_cast<qorTimer::FormatType>(0), qorTimer::KIND_PERIODIC,
                 handler, 0, timer_status};
  // This constructor has no status argument, so the failure of the encryptor can only be read with
  // getStatus.
  qorEncryptor encryptor{nullptr, nullptr, 0, 0};
  // The size is the largest uint32_t, where the working messages below ask for 64 bytes.
  qorMessage message{0xFFFFFFFFu, 0, 0, message_status};
  qorMessage buffer_message{nullptr, 0xFFFFFFFFu, 0, 0, buffer_message_status};
  qorEndpoint endpoint{nullptr, 3, 0, 8, 0, 64, 0, endpoint_status};
  // Default constructed, so no create was tried at all. Its status is therefore a success although
  // its methods refuse like those of the other wrappers.
  qorThread thread;
};

// The constructors have run with the fixture, before the body starts, so the rows can copy the
// finished statuses. For each wrapper the status argument must agree with getStatus, and the
// handle must be null.
TEST_F(FailedWrappers, TheTwinsReportTheStatusWordAndNoHandleIsHeld) {
  const struct {
    const char *wrapper;
    // What the constructor wrote to its status argument.
    int twin;
    // What the wrapper itself remembers and returns from getStatus.
    ZU_Status word;
    bool has_handle;
  } rows[] = {
      {"qorMutex", mutex_status, mutex.getStatus(), handle_of(mutex) != nullptr},
      {"qorSemaphore", semaphore_status, semaphore.getStatus(), handle_of(semaphore) != nullptr},
      {"qorEvent", event_status, event.getStatus(), handle_of(event) != nullptr},
      {"qorEventFlag", flag_status, flag.getStatus(), handle_of(flag) != nullptr},
      {"qorClockHandler", handler_status, handler.getStatus(), handle_of(handler) != nullptr},
      {"qorTimer", timer_status, timer.getStatus(), handle_of(timer) != nullptr},
      {"qorMessage", message_status, message.getStatus(), handle_of(message) != nullptr},
      {"qorMessage over a buffer", buffer_message_status, buffer_message.getStatus(),
       handle_of(buffer_message) != nullptr},
      {"qorEndpoint", endpoint_status, endpoint.getStatus(), handle_of(endpoint) != nullptr},
  };
  for (const auto &row : rows) {
    // The loop body is shared by nine rows, so the trace puts the name of the wrapper into each
    // failure message.
    SCOPED_TRACE(row.wrapper);
    EXPECT_NE(row.word, ZU_Status_SUCCESS);
    // A constructor that did not write its argument would leave the -1 from the fixture here.
    EXPECT_EQ(row.twin, static_cast<int>(row.word));
    EXPECT_FALSE(row.has_handle);
  }
  // The encryptor and the thread stay out of the table because neither has a status argument to
  // compare, and the thread expects the opposite status.
  EXPECT_NE(encryptor.getStatus(), ZU_Status_SUCCESS);
  EXPECT_EQ(handle_of(encryptor), nullptr);
  EXPECT_EQ(thread.getStatus(), ZU_Status_SUCCESS);  // a wrapper without a thread
  EXPECT_EQ(handle_of(thread), nullptr);
}

// Builds one row for each method and then runs them all. Most methods answer PORT_ERROR, in the
// result or in the status. The exceptions are the two getState methods, which have answers of
// their own, and the methods that return a size or a pointer without a status, which give 0.
TEST_F(FailedWrappers, EveryMethodWithoutAnObjectAnswersWithoutCallingAnything) {
  uint32_t word = 0;
  uint64_t seconds = 0;
  uint32_t fraction = 0;
  uint32_t label = 0, size = 0, priority_word = 0;
  // Starts with a known value because the refused conversion below gets it by reference; the check
  // at the end compares against the same value.
  qorClockHandler::ResolutionType resolution = qorClockHandler::SECONDS;
  const uint8_t key[16] = {};
  uint8_t output[16] = {};
  // The lambdas capture by reference, so the rows work on the fixture's wrappers and on the locals
  // above, and nothing is called while the table is being built.
  const std::vector<Row> rows = {
      {"qorMutex::lock(timeout)", [&] { return status_of([&] { return mutex.lock(0); }); },
       kRefused},
      {"qorMutex::lock(policy, timeout)",
       [&] { return status_of([&] { return mutex.lock(qorMutex::LOCK_POLICY_DEFAULT, 0); }); },
       kRefused},
      {"qorMutex::unlock", [&] { return status_of([&] { return mutex.unlock(); }); }, kRefused},
      // Forwarded even without a mutex.
      {"qorMutex::getState",
       [&] { return getter([&](int &status) { return mutex.getState(status); }); },
       {0, static_cast<int>(ZU_Status_INVALID_HANDLE)}},
      {"qorSemaphore::lock", [&] { return status_of([&] { return semaphore.lock(0); }); },
       kRefused},
      {"qorSemaphore::unlock", [&] { return status_of([&] { return semaphore.unlock(); }); },
       kRefused},
      {"qorSemaphore::getCount",
       [&] { return getter([&](int &status) { return semaphore.getCount(status); }); },
       kNullWithStatus2},
      {"qorSemaphore::getState",
       [&] { return getter([&](int &status) { return semaphore.getState(status); }); },
       {static_cast<uint64_t>(-1), static_cast<int>(ZU_Status_PORT_ERROR)}},
      {"qorThread::destroy", [&] { return status_of([&] { return thread.destroy(); }); },
       kRefused},
      {"qorThread::join", [&] { return status_of([&] { return thread.join(); }); }, kRefused},
#if !QOR_OLDER_EDITION
      {"qorThread::join(timeout)", [&] { return status_of([&] { return thread.join(10); }); },
       kRefused},
#endif
      {"qorEvent::setEventFlagNotification",
       [&] { return status_of([&] { return event.setEventFlagNotification(flag, 1); }); },
       kRefused},
      {"qorEvent::signal", [&] { return status_of([&] { return event.signal(); }); }, kRefused},
      {"qorEvent::enable", [&] { return status_of([&] { return event.enable(); }); }, kRefused},
      {"qorEvent::disable", [&] { return status_of([&] { return event.disable(); }); }, kRefused},
      {"qorEventFlag::associate",
       [&] {
         // Both sides lack an object here, the flag and the event, so the row shows that the call
         // is refused but not which of the two decides it.
         return status_of([&] { return flag.associate(event, qorEventFlag::TRIGGER_ON_SET); });
       },
       kRefused},
      {"qorEventFlag::set", [&] { return status_of([&] { return flag.set(1); }); }, kRefused},
      {"qorEventFlag::clear", [&] { return status_of([&] { return flag.clear(1); }); }, kRefused},
      {"qorEventFlag::peekMask", [&] { return status_of([&] { return flag.peekMask(word); }); },
       kRefused},
      {"qorEventFlag::wait",
       [&] {
         return status_of([&] { return flag.wait(1, 0, qorEventFlag::WAIT_FOR_ANY, 0, word); });
       },
       kRefused},
      {"qorClockHandler::convertToTimeInterval",
       [&] {
         // The output goes to word, which many rows share. It is not checked afterwards, so the
         // rows do not depend on each other's order.
         return status_of([&] {
           return handler.convertToTimeInterval(1, qorClockHandler::MILLISECONDS, word);
         });
       },
       kRefused},
      {"qorClockHandler::convertFromTimeInterval",
       [&] {
         return status_of([&] { return handler.convertFromTimeInterval(1000, word, resolution); });
       },
       kRefused},
      {"qorTimer::associate",
       [&] {
         // As with the flag, the event passed in has no object either.
         return status_of([&] { return timer.associate(event, qorTimer::TRIGGER_ON_EXPIRY); });
       },
       kRefused},
      {"qorTimer::setRelative", [&] { return status_of([&] { return timer.setRelative(1000); }); },
       kRefused},
      {"qorTimer::cancel", [&] { return status_of([&] { return timer.cancel(); }); }, kRefused},
      {"qorTimer::resume", [&] { return status_of([&] { return timer.resume(); }); }, kRefused},
      {"qorEncryptor::setKey",
       [&] { return status_of([&] { return encryptor.setKey(key, 16, key, 16); }); }, kRefused},
      {"qorEncryptor::execute",
       [&] {
         // The key array serves as input data as well here, since a refused call needs no separate
         // message.
         return status_of([&] {
           return encryptor.execute(OPERATION_ENCRYPT, SEQUENCE_SINGLE, key, 16, output, 16,
                                    &word);
         });
       },
       kRefused},
      {"qorEncryptor::getDataSize",
       [&] {
         // The method returns a size, so a refusal shows as 0 and not as a status; status_of only
         // carries the number.
         return status_of(
             [&] { return encryptor.getDataSize(OPERATION_ENCRYPT, SEQUENCE_SINGLE, 16); });
       },
       {0, kNoStatus}},
      {"qorEncryptor::getBlockSize",
       [&] { return status_of([&] { return encryptor.getBlockSize(); }); }, {0, kNoStatus}},
      {"qorMessage::getPriority",
       [&] { return getter([&](int &status) { return message.getPriority(status); }); },
       kNullWithStatus2},
      {"qorMessage::getDataSize",
       [&] { return getter([&](int &status) { return message.getDataSize(status); }); },
       kNullWithStatus2},
      {"qorMessage::getSize",
       [&] { return getter([&](int &status) { return message.getSize(status); }); },
       kNullWithStatus2},
      {"qorMessage::getDomain",
       [&] { return getter([&](int &status) { return message.getDomain(status); }); },
       kNullWithStatus2},
      {"qorMessage::getLabel",
       [&] { return getter([&](int &status) { return message.getLabel(status); }); },
       kNullWithStatus2},
      {"qorMessage::getBufferAddress",
       [&] { return pointer_getter([&](int &status) { return message.getBufferAddress(status); }); },
       kNullWithStatus2},
      {"qorMessage::getEncryptedBufferAddress",
       [&] {
         // The size is a second output besides the status. The row compares the pointer and the
         // status and leaves the size unchecked.
         return pointer_getter(
             [&](int &status) { return message.getEncryptedBufferAddress(size, status); });
       },
       kNullWithStatus2},
      {"qorMessage::getSignatureBufferAddress",
       [&] {
         return pointer_getter(
             [&](int &status) { return message.getSignatureBufferAddress(size, status); });
       },
       kNullWithStatus2},
      {"qorMessage::getEndian",
       [&] { return getter([&](int &status) { return message.getEndian(status); }); },
       kNullWithStatus2},
      {"qorMessage::setPriority", [&] { return status_of([&] { return message.setPriority(1); }); },
       kRefused},
      {"qorMessage::setDataSize", [&] { return status_of([&] { return message.setDataSize(1); }); },
       kRefused},
      {"qorMessage::setDomain", [&] { return status_of([&] { return message.setDomain(1); }); },
       kRefused},
      {"qorMessage::setLabel", [&] { return status_of([&] { return message.setLabel(1); }); },
       kRefused},
      {"qorMessage::setBufferAddress",
       [&] { return status_of([&] { return message.setBufferAddress(output, 16); }); }, kRefused},
      {"qorMessage::setOptions", [&] { return status_of([&] { return message.setOptions(0); }); },
       kRefused},
      {"qorMessage::getTransmitTimestamp",
       [&] { return status_of([&] { return message.getTransmitTimestamp(seconds, fraction); }); },
       kRefused},
      {"qorMessage::getReceiveTimestamp",
       [&] { return status_of([&] { return message.getReceiveTimestamp(seconds, fraction); }); },
       kRefused},
      {"qorMessage::setTransmitTimestamp",
       [&] { return status_of([&] { return message.setTransmitTimestamp(1, 2); }); }, kRefused},
      {"qorMessage::setReceiveTimestamp",
       [&] { return status_of([&] { return message.setReceiveTimestamp(1, 2); }); }, kRefused},
      {"qorMessage::setEndian", [&] { return status_of([&] { return message.setEndian(1); }); },
       kRefused},
      {"qorMessage::encrypt", [&] { return status_of([&] { return message.encrypt(0); }); },
       kRefused},
      {"qorMessage::decrypt", [&] { return status_of([&] { return message.decrypt(); }); },
       kRefused},
      {"qorMessage::sign", [&] { return status_of([&] { return message.sign(0); }); }, kRefused},
      {"qorMessage::verify", [&] { return status_of([&] { return message.verify(); }); },
       kRefused},
      {"qorMessage::invalidateData",
       [&] { return status_of([&] { return message.invalidateData(); }); }, kRefused},
      {"qorEndpoint::sendLabeled",
       [&] { return status_of([&] { return classes_test::send(endpoint, message); }); },
       kRefused},
      {"qorEndpoint::receive", [&] { return status_of([&] { return endpoint.receive(message, 0); }); },
       kRefused},
#if QOR_OLDER_EDITION
      {"qorEndpoint::receive(message, policy, timeout, endpoint)",
       [&] {
         // The refused endpoint is also its own last argument, so that no further object is needed
         // for the row.
         return status_of([&] {
           return endpoint.receive(message, qorEndpoint::HANDLING_DEFAULT, 0, endpoint);
         });
       },
       kRefused},
      {"qorEndpoint::peek",
       [&] {
         // In this edition peek takes the priority as an int, so the row brings its own variable
         // instead of the shared priority_word.
         int priority = 0;
         return status_of([&] { return endpoint.peek(label, size, priority); });
       },
       kRefused},
#else
      {"qorEndpoint::receive(message, timeout, endpoint)",
       [&] { return status_of([&] { return endpoint.receive(message, 0, endpoint); }); },
       kRefused},
      {"qorEndpoint::peek",
       [&] { return status_of([&] { return endpoint.peek(label, size, priority_word); }); },
       kRefused},
#endif
      {"qorEndpoint::Register",
       [&] { return status_of([&] { return endpoint.Register(1, nullptr); }); }, kRefused},
      {"qorEndpoint::Register_Ex",
       [&] { return status_of([&] { return endpoint.Register_Ex(1, nullptr); }); }, kRefused},
      {"qorEndpoint::deregister", [&] { return status_of([&] { return endpoint.deregister(1); }); },
       kRefused},
      {"qorEndpoint::associate",
       [&] {
         return status_of(
             [&] { return endpoint.associate(event, qorEndpoint::MESSAGE_DELIVERED); });
       },
       kRefused},
      {"qorEndpoint::empty", [&] { return status_of([&] { return endpoint.empty(); }); },
       kRefused},
      {"qorEndpoint::getStatistics",
       [&] { return Answer{reinterpret_cast<uintptr_t>(endpoint.getStatistics()), kNoStatus}; },
       {0, kNoStatus}},
      {"qorEndpoint::autoDecrypt", [&] { return status_of([&] { return endpoint.autoDecrypt(1); }); },
       kRefused},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every method that answers
  // wrongly, each by name.
  for (const Row &row : rows) EXPECT_EQ(row.call(), row.expected) << row.method;
  // A refused peek must not write its outputs. The older edition passes an int of its own to peek,
  // so there this word is not handed to that call.
  EXPECT_EQ(priority_word, 0u);
  EXPECT_EQ(resolution, qorClockHandler::SECONDS);  // left alone
}

// ---- the wrappers at work --------------------------------------------------------

TEST(Wrappers, MutexAndSemaphoreForwardToTheirObjects) {
  int status = -1;
  // Created unlocked, so the endless lock that follows finds the mutex free and returns at once.
  qorMutex mutex(name("wrappedMutex"), 0, qorMutex::STATE_UNLOCKED, qorMutex::PRIORITY_LIBRARY,
                 0, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(mutex.lock(QOR_WAIT_FOREVER), ZU_Status_SUCCESS);
  // The getter returns the state and reports its own success through the argument, which the next
  // line checks.
  EXPECT_EQ(mutex.getState(status), ZU_MUTEX_LOCKED);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(mutex.unlock(), ZU_Status_SUCCESS);
  EXPECT_EQ(mutex.getState(status), ZU_MUTEX_UNLOCKED);

  // At its maximum count a semaphore is available; taken empty it is not.
  qorSemaphore semaphore(nullptr, 0, 3, qorSemaphore::STATE_AVAILABLE, 0);
  ASSERT_EQ(semaphore.getStatus(), ZU_Status_SUCCESS);
  EXPECT_EQ(semaphore.getState(status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(semaphore.getCount(status), 3u);
  // With timeout 0 each lock takes one of the three counts without waiting, 3 to 2 to 1 to 0. The
  // fourth finds none left and gives TIMEOUT.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(semaphore.lock(0), ZU_Status_SUCCESS);
  EXPECT_EQ(semaphore.lock(0), ZU_Status_TIMEOUT);
  EXPECT_EQ(semaphore.getState(status), 0);
  // One unlock brings the count from 0 to 1, which is enough for the state to read as available
  // again.
  EXPECT_EQ(semaphore.unlock(), ZU_Status_SUCCESS);
  EXPECT_EQ(semaphore.getState(status), 1);
}

// Follows a signal from the event to the flag bits set in its notification, and then the other way
// round, from a flag that signals the event. The event has to be enabled for its signals to arrive
// and disabled for its notification to be changed.
TEST(Wrappers, AnEventSetsItsBitsInAFlagThatAWaitSees) {
  qorEventFlag flag(nullptr, 0, 0, 0);
  qorEvent event(nullptr, qorEvent::PERSISTENT, 0, 0);
  ASSERT_EQ(flag.getStatus(), ZU_Status_SUCCESS);
  ASSERT_EQ(event.getStatus(), ZU_Status_SUCCESS);
  EXPECT_EQ(event.setEventFlagNotification(flag, 0x6), ZU_Status_SUCCESS);
  EXPECT_EQ(event.signal(), ZU_Status_SUCCESS);  // disabled: nothing
  // Starts at a value that is not expected, so the 0 below shows that peekMask wrote it.
  uint32_t mask = 99;
  EXPECT_EQ(flag.peekMask(mask), ZU_Status_SUCCESS);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(event.enable(), ZU_Status_SUCCESS);
  // The notification cannot be replaced while the event is enabled, and the refused call leaves
  // the old bits in place: the signal below still sets 0x6 and not 0x1.
  EXPECT_EQ(event.setEventFlagNotification(flag, 1), ZU_Status_BUSY);  // enabled
  EXPECT_EQ(event.signal(), ZU_Status_SUCCESS);
  // The first argument is the bits waited for, the second the bits cleared afterwards. The flag
  // holds 0x6, so the wait for 0x2 is met. It returns the whole 0x6 as it was before clearing, and
  // then 0x6 without 0x2 leaves 0x4 for the peek.
  EXPECT_EQ(flag.wait(0x2, 0x2, qorEventFlag::WAIT_FOR_ANY, 0, mask), ZU_Status_SUCCESS);
  EXPECT_EQ(mask, 0x6u);
  EXPECT_EQ(flag.peekMask(mask), ZU_Status_SUCCESS);
  EXPECT_EQ(mask, 0x4u);
  // Removes the last bit, so that the check at the end can expect exactly 0x8.
  EXPECT_EQ(flag.clear(0x4), ZU_Status_SUCCESS);
  // Needed before the next setEventFlagNotification, which would give BUSY on an enabled event.
  EXPECT_EQ(event.disable(), ZU_Status_SUCCESS);

  // A flag with trigger 1 signals its event on every set.
  qorEventFlag source(nullptr, 0, 0, 0);
  EXPECT_EQ(event.setEventFlagNotification(flag, 0x8), ZU_Status_SUCCESS);
  EXPECT_EQ(event.enable(), ZU_Status_SUCCESS);
  EXPECT_EQ(source.associate(event, qorEventFlag::TRIGGER_ON_SET), ZU_Status_SUCCESS);
  // The set on source signals the event, which sets 0x8 in the other flag. The exact comparison
  // below also shows that the new notification replaced the old 0x6 instead of adding to it.
  EXPECT_EQ(source.set(1), ZU_Status_SUCCESS);
  EXPECT_EQ(flag.peekMask(mask), ZU_Status_SUCCESS);
  EXPECT_EQ(mask, 0x8u);
}

TEST(Wrappers, TheDefaultClockHandlerWithoutASystemClockHandlerHasStatus2AndDeletesNothing) {
  // A system clock handler left behind by another test would change every result below, so the
  // test stops here if there is one.
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  {
    // The inner scope runs the destructor of a wrapper without a handle before the test goes on.
    qorClockHandler none;
    EXPECT_EQ(none.getStatus(), ZU_Status_PORT_ERROR);
    EXPECT_EQ(handle_of(none), nullptr);
  }
  // A timer on its own clock handler needs one as well.
  qorTimer timer(nullptr, 0, qorTimer::FORMAT_RELATIVE, qorTimer::KIND_ONE_SHOT, 0);
  EXPECT_EQ(timer.getStatus(), ZU_Status_INVALID_PARAMETER);
}

TEST(Wrappers, ATimerWithoutAClockHandlerRunsOnTheSystemOneAndLeavesItInPlace) {
  time_test::FakeClock clock;
  ZU_Clock_Handler_Type system = nullptr;
  // Sets up the fake clock as the system clock and gives back the handler, which is compared after
  // each of the two scopes to see that no wrapper removed it.
  time_test::start_fake_system_clock(clock, system);
  {
    qorEventFlag flag(nullptr, 0, 0, 0);
    qorEvent event(nullptr, qorEvent::PERSISTENT, 1, 0);
    qorTimer timer(name("wrappedTimer"), 0, qorTimer::FORMAT_RELATIVE, qorTimer::KIND_ONE_SHOT,
                   0);
    ASSERT_EQ(timer.getStatus(), ZU_Status_SUCCESS);
    EXPECT_EQ(event.setEventFlagNotification(flag, 1), ZU_Status_SUCCESS);
    EXPECT_EQ(event.enable(), ZU_Status_SUCCESS);
    EXPECT_EQ(timer.associate(event, qorTimer::TRIGGER_ON_EXPIRY), ZU_Status_SUCCESS);
    // The interval is in microseconds. The clock moves in steps of 10 ms: after two steps 20 ms
    // have passed and the flag is still 0, and the third reaches 30 ms, past the 25 ms, so the bit
    // appears.
    EXPECT_EQ(timer.setRelative(25000), ZU_Status_SUCCESS);
    uint32_t mask = 0;
    EXPECT_EQ(clock.advance_ms(10), ZU_Status_SUCCESS);
    EXPECT_EQ(clock.advance_ms(10), ZU_Status_SUCCESS);
    EXPECT_EQ(flag.peekMask(mask), ZU_Status_SUCCESS);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(clock.advance_ms(10), ZU_Status_SUCCESS);
    EXPECT_EQ(flag.peekMask(mask), ZU_Status_SUCCESS);
    EXPECT_EQ(mask, 1u);
    // The one-shot timer has already expired at this point; cancel and resume still succeed.
    EXPECT_EQ(timer.cancel(), ZU_Status_SUCCESS);
    EXPECT_EQ(timer.resume(), ZU_Status_SUCCESS);
  }
  // The timer is gone with the scope, and the system handler it ran on is still the same one.
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), system);
  {
    // The wrapper of the system clock handler never deletes it.
    qorClockHandler wrapper;
    EXPECT_EQ(wrapper.getStatus(), ZU_Status_SUCCESS);
    uint32_t interval = 0;
    EXPECT_EQ(wrapper.convertToTimeInterval(3, qorClockHandler::TICKS, interval),
              ZU_Status_SUCCESS);
    // Three ticks give 99000, so one tick counts as 33000 microseconds here, not as the 10 ms step
    // used above.
    EXPECT_EQ(interval, 99000u);
    // The resolution of the converted value comes back in the argument.
    uint32_t value = 0;
    qorClockHandler::ResolutionType resolution = qorClockHandler::MINUTES;
    // 2500000 microseconds are 2.5 s, not a whole number of seconds, and come back as 2500
    // milliseconds. MINUTES is only a start value that shows the argument was overwritten.
    EXPECT_EQ(wrapper.convertFromTimeInterval(2500000, value, resolution), ZU_Status_SUCCESS);
    EXPECT_EQ(value, 2500u);
    EXPECT_EQ(resolution, qorClockHandler::MILLISECONDS);
  }
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), system);
  // Comes last, when the wrappers that used the system handler have been destroyed.
  time_test::stop_fake_system_clock(system);
}

TEST(Wrappers, ANamedClockHandlerAndATimerOnItGoWithTheirWrappers) {
  time_test::FakeClock system_clock;
  ZU_Clock_Handler_Type system = nullptr;
  time_test::start_fake_system_clock(system_clock, system);
  {
    time_test::FakeClock clock;
    // current() returns a reference to a shared pointer variable. It points to the local clock
    // while the handler is created and has to be set back before that clock ends.
    time_test::FakeClock::current() = &clock;
    zu_clock_driver_configuration_structure configuration = time_test::configuration_ms(5);
    int status = -1;
    qorClockHandler handler(name("wrappedHandler"), time_test::FakeClock::driver(),
                            &configuration, nullptr, 0, status);
    ASSERT_EQ(status, 0);
    int timer_status = -1;
    qorTimer timer(nullptr, 0, qorTimer::FORMAT_RELATIVE, qorTimer::KIND_PERIODIC, handler, 0,
                   timer_status);
    EXPECT_EQ(timer_status, 0);
    EXPECT_EQ(timer.setRelative(5000), ZU_Status_SUCCESS);
    // The clock is never moved in this test, so the first setting is still pending and the second
    // is refused.
    EXPECT_EQ(timer.setRelative(5000), ZU_Status_PORT_ERROR);  // armed already
    // Has to come before the end of the scope, or the shared pointer would be left on a destroyed
    // clock. The timer and the handler are destroyed after this line, the timer first because it
    // was declared last.
    time_test::FakeClock::current() = &system_clock;
  }
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), system);
  time_test::stop_fake_system_clock(system);
}

TEST(Wrappers, AnEndpointSendsReceivesAndPeeksThroughItsRouter) {
  // Declared before the endpoints and so destroyed after them.
  router_test::TestRouter router;
  qorEndpoint sender(name("wrappedSender"), 0, router, 0, 0, 8, 0, 64, 0);
  qorEndpoint receiver(name("wrappedReceiver"), 0, router, 0, 0, 8, 0, 64, 0);
  ASSERT_EQ(sender.getStatus(), ZU_Status_SUCCESS);
  ASSERT_EQ(receiver.getStatus(), ZU_Status_SUCCESS);
  // The receiver must be registered for the label before the send below, or the message would have
  // no way to its queue.
  EXPECT_EQ(receiver.Register(0x55, nullptr), ZU_Status_SUCCESS);

  qorMessage outgoing(64, 0, 0);
  int status = -1;
  // Six bytes are the five letters and the terminating zero, which the string comparison on the
  // received buffer relies on.
  std::memcpy(outgoing.getBufferAddress(status), "hello", 6);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(outgoing.setDataSize(6), ZU_Status_SUCCESS);
  EXPECT_EQ(outgoing.setLabel(0x55), ZU_Status_SUCCESS);
  EXPECT_EQ(outgoing.setPriority(4), ZU_Status_SUCCESS);
  EXPECT_EQ(classes_test::send(sender, outgoing), ZU_Status_SUCCESS);

  uint32_t label = 0, size = 0;
#if QOR_OLDER_EDITION
  int priority = 0;
#else
  uint32_t priority = 0;
#endif
  // Peek gives label, size and priority and leaves the message queued: the statistics still count
  // 1 afterwards, and the receive below gets the same message.
  EXPECT_EQ(receiver.peek(label, size, priority), ZU_Status_SUCCESS);
  EXPECT_EQ(label, 0x55u);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(static_cast<uint32_t>(priority), 4u);
  ASSERT_NE(receiver.getStatistics(), nullptr);
  EXPECT_EQ(receiver.getStatistics()->current_queue_count, 1u);

  qorMessage incoming(64, 0, 0);
  EXPECT_EQ(receiver.receive(incoming, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(incoming.getLabel(status), 0x55u);
  EXPECT_EQ(incoming.getDataSize(status), 6u);
  EXPECT_STREQ(static_cast<const char *>(incoming.getBufferAddress(status)), "hello");
  EXPECT_EQ(incoming.getEndian(status), ZU_Message_Get_Data_Format(handle_of(incoming)));
  EXPECT_EQ(status, 0);
  // The receive above took the only message, so a second one without waiting finds the queue
  // empty.
  EXPECT_EQ(receiver.receive(incoming, 0), ZU_Status_EMPTY);
  EXPECT_EQ(receiver.deregister(0x55), ZU_Status_SUCCESS);
  EXPECT_EQ(receiver.empty(), ZU_Status_SUCCESS);
  EXPECT_EQ(receiver.autoDecrypt(0), ZU_Status_SUCCESS);
}

TEST(Wrappers, AMessageOverACallersBufferAndItsFields) {
  uint8_t buffer[32] = {};
  int status = -1;
  qorMessage message(buffer, sizeof buffer, 0, 0, status);
  ASSERT_EQ(status, 0);
  // The same address comes back: the message works in the caller's array, which therefore has to
  // outlive its use.
  EXPECT_EQ(message.getBufferAddress(status), buffer);
  EXPECT_EQ(message.setDomain(9), ZU_Status_SUCCESS);
  EXPECT_EQ(message.getDomain(status), 9u);
  // The seconds value needs more than 32 bits. If it were cut to 32 bits anywhere on the way, 2
  // would come back.
  EXPECT_EQ(message.setTransmitTimestamp(0x100000002ull, 7), ZU_Status_SUCCESS);
  uint64_t seconds = 0;
  uint32_t fraction = 0;
  EXPECT_EQ(message.getTransmitTimestamp(seconds, fraction), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0x100000002ull);
  EXPECT_EQ(fraction, 7u);
  EXPECT_EQ(message.setEndian(ZU_MESSAGE_FORMAT_BIG_ENDIAN), ZU_Status_SUCCESS);
  EXPECT_EQ(message.getEndian(status), ZU_MESSAGE_FORMAT_BIG_ENDIAN);
  uint8_t other[16] = {};
  EXPECT_EQ(message.setBufferAddress(other, sizeof other), ZU_Status_SUCCESS);
  // The address must now be the second array and no longer the one given to the constructor.
  EXPECT_EQ(message.getBufferAddress(status), other);
}

}  // namespace
