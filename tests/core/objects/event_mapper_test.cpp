// The event mapper over a fake driver: creation (sizes, the driver's init and
// its failure, attach by name), slot registration and deregistration with
// their proxies, a proxy that outlives its deregistration, deletion, the
// direct pend and signal calls, and handle checks.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "qor/zu_event.h"
#include "qor/zu_event_mapper.h"
#include "qor/zu_object.h"
#include "qor/zu_thread.h"

namespace {

#if QOR_OLDER_EDITION
// The two editions differ here in the priority handed to a registration and in the answer for a
// slot with nothing on it. Tests compare with kNotRegistered rather than a literal status, so one
// test body serves both editions.
constexpr int32_t kPriority = 128;
constexpr ZU_Status kNotRegistered = ZU_Status_SUCCESS;
#else
constexpr int32_t kPriority = 0;
constexpr ZU_Status kNotRegistered = ZU_Status_PORT_ERROR;
#endif
constexpr auto kLongWait = std::chrono::seconds(10);  // reached only when something is broken

// What the test sets up for the driver and reads back from it; the driver
// argument points here.
struct DriverControl {
  std::atomic<int> init_calls{0}, destroy_calls{0};
  // Both results are chosen by the test before the call they affect: init_result must be set
  // before the create, destroy_result before the last delete. The control must outlive its mapper,
  // because fake_destroy still writes to it.
  ZU_Status init_result = ZU_Status_SUCCESS;
  ZU_Status destroy_result = ZU_Status_SUCCESS;
  std::string name;
  uint32_t slot_count = 0;
  // Points into storage that the mapper allocated and owns. It is set even when init is told to
  // fail, and it dangles once the mapper is gone, so it may be followed only while the mapper
  // lives.
  void *data = nullptr;
  bool data_was_zero = false;
};

// The fixed part of the fake driver's private data, then one FakeSlot per
// slot. A signal is counted, so one that comes before the pend is not lost;
// a held slot's pend ignores signals until it is let go.
struct FakeSlot {
  // A count, not a flag: two signals before any pend leave 2 here, and two pends then return
  // without blocking.
  uint32_t pending;
  bool held;
  // in_pend counts the threads inside fake_pend now and most_in_pend keeps its highest value. A
  // most_in_pend of 1 at the end of a test therefore proves that two proxies were never in the
  // slot's pend together, even briefly.
  uint32_t in_pend, most_in_pend, pends_done;
};
struct FakeState {
  // Guards all the slots' fields, and one condition variable serves every slot. Each change is
  // therefore announced with notify_all: notify_one could wake a thread waiting for another slot
  // or another condition, and the right one would sleep on.
  std::mutex guard;
  std::condition_variable changed;
  DriverControl *control;
  uint32_t slot_count;
  // The slots lie directly behind this struct in the same allocation, which works because
  // kFakeDriver asks for sizeof(FakeState) fixed bytes plus one FakeSlot per slot. FakeSlot needs
  // no stricter alignment than FakeState, so the address just past the struct suits it.
  FakeSlot *slots() { return reinterpret_cast<FakeSlot *>(this + 1); }
};
constexpr uint32_t kFixedSize = sizeof(FakeState);

// Records what the mapper passed in before touching the data, then either fails or builds the
// state in place. The order matters: the zero check has to read the area before the memset spoils
// it.
ZU_Status fake_init(void *argument, void *data, const char *name, uint32_t slot_count) {
  auto *control = static_cast<DriverControl *>(argument);
  ++control->init_calls;
  control->name = name != nullptr ? name : "(null)";
  control->slot_count = slot_count;
  control->data = data;
  // The same sum the mapper has to provide: the fixed part plus slot_count times the per-slot
  // part. With 3 slots, that is kFixedSize + 3 * sizeof(FakeSlot) bytes read and then overwritten.
  const size_t bytes = kFixedSize + sizeof(FakeSlot) * slot_count;
  control->data_was_zero = true;
  for (size_t i = 0; i < bytes; ++i)
    if (static_cast<unsigned char *>(data)[i] != 0) control->data_was_zero = false;
  // Filling the area with a non-zero pattern, on the failure path too, would upset a mapper that
  // kept data of its own in there or counted on it staying clear.
  std::memset(data, 0xA5, bytes);  // the whole area is the driver's
  // Returns before the FakeState is constructed, so a failed init leaves nothing to destruct.
  // Calling fake_destroy after it would read a control pointer made of filler bytes.
  if (control->init_result != ZU_Status_SUCCESS) return control->init_result;
  // The mutex and condition variable need real construction. The plain members get no value from
  // this and still hold nothing usable, hence the two assignments below.
  auto *state = new (data) FakeState;
  state->control = control;
  state->slot_count = slot_count;
  // Without this reset the slots would keep the filler pattern: pending would be non-zero and the
  // first pend would return without a signal.
  for (uint32_t i = 0; i < slot_count; ++i) state->slots()[i] = FakeSlot{};
  return ZU_Status_SUCCESS;
}

ZU_Status fake_destroy(void *data) {
  auto *state = static_cast<FakeState *>(data);
  // Copied out first because the state, and the pointer in it, may not be used after the
  // destructor call. The memory itself is left for the mapper to free.
  DriverControl *control = state->control;
  state->~FakeState();
  ++control->destroy_calls;
  // The teardown is complete whatever this returns, so a test can make the destroy report an error
  // without leaking the mutex or the condition variable.
  return control->destroy_result;
}

// Blocks until the slot has a signal and is not held, then uses up exactly one signal. With
// pending at 2, one call leaves 1 and returns at once.
ZU_Status fake_pend(void *data, uint32_t index) {
  auto *state = static_cast<FakeState *>(data);
  std::unique_lock guard(state->guard);
  FakeSlot &slot = state->slots()[index];
  ++slot.in_pend;
  if (slot.in_pend > slot.most_in_pend) slot.most_in_pend = slot.in_pend;
  // Tells wait_for_slot that a thread has arrived. The wait below releases the guard, so a test
  // that sees in_pend at 1 knows the thread is blocked there or about to check its condition.
  state->changed.notify_all();
  state->changed.wait(guard, [&] { return slot.pending != 0 && !slot.held; });
  --slot.pending;
  --slot.in_pend;
  ++slot.pends_done;
  // Wakes tests that wait for pends_done to rise. At this point the proxy still has to return from
  // the driver and finish its own work, so a raised pends_done does not mean that the proxy has
  // ended.
  state->changed.notify_all();
  return ZU_Status_SUCCESS;
}

// Counts the signal even while the slot is held. The pend stays blocked then, but goes through as
// soon as hold() lets the slot go, with no further signal.
ZU_Status fake_signal(void *data, uint32_t index) {
  auto *state = static_cast<FakeState *>(data);
  std::lock_guard guard(state->guard);
  ++state->slots()[index].pending;
  state->changed.notify_all();
  return ZU_Status_SUCCESS;
}

const zu_event_mapper_driver_operations kFakeDriver = {
    kFixedSize, sizeof(FakeSlot), fake_init, fake_destroy, fake_pend, fake_signal};

// Valid only between a successful init and the destroy. Callers that read slots through it without
// the guard do so when no other thread is using that slot.
FakeState &state_of(DriverControl &control) { return *static_cast<FakeState *>(control.data); }

// Waits until the slot satisfies `ready`; false after the long wait.
template <typename Ready>
bool wait_for_slot(DriverControl &control, uint32_t index, Ready ready) {
  // `ready` runs with the guard held, so it sees a consistent slot but must not call anything that
  // takes the guard again, such as hold() or fake_signal.
  FakeState &state = state_of(control);
  std::unique_lock guard(state.guard);
  return state.changed.wait_for(guard, kLongWait, [&] { return ready(state.slots()[index]); });
}

// Asks for exactly one thread in the pend, so a second proxy on the same slot would make the wait
// fail rather than pass.
bool proxy_in_pend(const FakeSlot &slot) { return slot.in_pend == 1; }

void hold(DriverControl &control, uint32_t index, bool held) {
  FakeState &state = state_of(control);
  std::lock_guard guard(state.guard);
  state.slots()[index].held = held;
  // A waiting pend checks `held` only when woken, so letting a slot go without this could leave
  // its proxy asleep despite a counted signal.
  state.changed.notify_all();
}

ZU_Event_Mapper_Type make_mapper(DriverControl &control, uint32_t slots,
                                 const char *name = nullptr) {
  // Starts at an arbitrary value so that a create which never writes its status is not taken for a
  // success. The check here does not end the test, so callers still test the handle for null
  // before using it.
  ZU_Status status = 99;
  ZU_Event_Mapper_Type mapper =
      ZU_Event_Mapper_Create_Dynamic(name, 0, slots, &kFakeDriver, &control, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return mapper;
}

ZU_Event_Flag_Type make_flag() {
  ZU_Status status = 99;
  ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return flag;
}

ZU_Status register_flag(ZU_Event_Mapper_Type mapper, uint32_t slot, ZU_Event_Flag_Type flag,
                        uint32_t mask) {
  return ZU_Event_Mapper_Register_Event_Flag(mapper, slot, flag, mask, 0, kPriority, 0);
}

// Shared between the test thread and a proxy. It lives on the test's stack, so the slot has to be
// deregistered or the mapper deleted before it goes out of scope.
struct RoutineLog {
  std::mutex guard;
  std::condition_variable changed;
  int calls = 0;
  void *argument = nullptr;
  uint32_t slot = 0xFFFFFFFF;

  // `count` is the total since the log was made, not the number of new calls: a test that has seen
  // one call waits for 2 next. Calls that came before the wait count as well.
  bool wait_for_calls(int count) {
    std::unique_lock lock(guard);
    return changed.wait_for(lock, kLongWait, [&] { return calls >= count; });
  }
};

ZU_Status log_routine(void *argument, uint32_t slot) {
  // The argument has to be the RoutineLog itself; a routine with another argument type calls this
  // directly with the address of its log.
  auto *log = static_cast<RoutineLog *>(argument);
  std::lock_guard guard(log->guard);
  ++log->calls;
  log->argument = argument;
  log->slot = slot;
  log->changed.notify_all();
  return ZU_Status_SUCCESS;
}

ZU_Status register_routine(ZU_Event_Mapper_Type mapper, uint32_t slot, RoutineLog &log) {
  return ZU_Event_Mapper_Register_Event_Routine(mapper, slot, log_routine, &log, 0, kPriority,
                                                0);
}

TEST(EventMapper, IncompleteDriverTablesAreRefused) {
  DriverControl control;
  // Each bad table is a full copy of the working one with a single entry removed, so the refusal
  // can only come from that entry.
  zu_event_mapper_driver_operations missing_pend = kFakeDriver;
  missing_pend.pend = nullptr;
  zu_event_mapper_driver_operations missing_init = kFakeDriver;
  missing_init.init = nullptr;
  const zu_event_mapper_driver_operations *drivers[] = {nullptr, &missing_pend, &missing_init};
  for (const zu_event_mapper_driver_operations *driver : drivers) {
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Event_Mapper_Create_Dynamic("m", 0, 2, driver, &control, 0, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  }
  EXPECT_EQ(control.init_calls.load(), 0);
  // An absolute count, so it also relies on earlier tests in the process having released their
  // names. A refused create must not leave "m" behind.
  EXPECT_EQ(name_server_Count(), 0u);
}

// Header, slots and private data are added up in 64 bits: totals that would
// wrap a 32-bit size are refused before anything is allocated.
TEST(EventMapper, SizesThatDoNotFitAreRefused) {
  // In 32 bits the first two products wrap to 0: 2 * 0x80000000 and 0x10000 * 0x10000 are both
  // 2^32. In the fourth, a single header byte on top of 0xFFFFFFFF already reaches 2^32. In the
  // last, the private data alone is (2^32 - 1) * (2^32 - 1) + (2^32 - 1) = 2^64 - 2^32, close to
  // the 64-bit limit too.
  const struct {
    uint32_t slots, fixed, per_slot;
  } cases[] = {{2, 0, 0x80000000u},
               {0x10000, 0, 0x10000},  // exactly 2^32 per-slot bytes
               {0xFFFFFFFFu, 0, 0},    // the slot array alone
               {1, 0xFFFFFFFFu, 0},
               {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (const auto &c : cases) {
    DriverControl control;
    // Only the sizes change and the functions stay usable, so a size that slipped through would
    // show up as an init call.
    zu_event_mapper_driver_operations driver = kFakeDriver;
    driver.private_size = c.fixed;
    driver.private_size_per_slot = c.per_slot;
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Event_Mapper_Create_Dynamic("big", 0, c.slots, &driver, &control, 0, &status),
              nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER) << c.slots << " " << c.per_slot;
    EXPECT_EQ(control.init_calls.load(), 0);
    EXPECT_EQ(name_server_Count(), 0u);
  }
}

TEST(EventMapper, InitGetsItsArgumentNameSlotCountAndClearedData) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 3, "mapper1");
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(control.init_calls.load(), 1);
  EXPECT_EQ(control.name, "mapper1");
  EXPECT_EQ(control.slot_count, 3u);
  EXPECT_TRUE(control.data_was_zero);
  EXPECT_EQ(name_server_Count(), 1u);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(control.destroy_calls.load(), 1);
  // The handle now names a deleted mapper. The second delete must be refused by the handle check
  // and not reach the driver.
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_INVALID_HANDLE);
}

// A driver that fails to start gives no mapper at all: the status is the
// driver's, the name is free again and the driver is not torn down twice.
TEST(EventMapper, FailedDriverInitGivesNoMapper) {
  // Runs with and without a name, since only a named mapper has an entry to take back. The cast
  // gives both list elements one type, which the braced list needs.
  for (const char *name : {"mapper2", static_cast<const char *>(nullptr)}) {
    DriverControl failing;
    failing.init_result = ZU_Status_INVALID_DEVICE;
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Event_Mapper_Create_Dynamic(name, 0, 2, &kFakeDriver, &failing, 0, &status),
              nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_DEVICE);
    EXPECT_EQ(failing.init_calls.load(), 1);
    EXPECT_EQ(failing.destroy_calls.load(), 0);
    EXPECT_EQ(name_server_Count(), 0u);

    DriverControl working;
    // Uses the same name again. Had the failed create left it registered, this call would attach
    // to the leftover and working.init_calls would stay 0.
    ZU_Event_Mapper_Type mapper = make_mapper(working, 2, name);
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(working.init_calls.load(), 1);  // made anew, not attached
    EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  }
}

TEST(EventMapper, SameNameAttachesWithoutInitialisingAgain) {
  DriverControl control, other;
  ZU_Event_Mapper_Type first = make_mapper(control, 2, "shared");
  ASSERT_NE(first, nullptr);
  // The different slot count and driver argument have no say in an attach: the existing mapper
  // comes back and `other` is never initialised.
  ZU_Event_Mapper_Type second = make_mapper(other, 5, "shared");
  EXPECT_EQ(second, first);
  EXPECT_EQ(control.init_calls.load(), 1);
  EXPECT_EQ(other.init_calls.load(), 0);
  // Two creates returned this one handle, so it takes two deletes. The first only gives up a
  // reference and says so in its status; the driver is torn down by the second.
  EXPECT_EQ(ZU_Event_Mapper_Delete(first), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(control.destroy_calls.load(), 0);
  EXPECT_EQ(ZU_Event_Mapper_Delete(first), ZU_Status_SUCCESS);
  EXPECT_EQ(control.destroy_calls.load(), 1);
}

TEST(EventMapper, DeleteReturnsTheDriversResult) {
  DriverControl control;
  control.destroy_result = ZU_Status_INVALID_STATE;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 1);
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_INVALID_STATE);
  EXPECT_EQ(control.destroy_calls.load(), 1);
  // The driver's error is passed on but does not keep the mapper alive: its handle is already
  // invalid, so a caller must not retry the delete.
  EXPECT_EQ(ZU_Event_Mapper_Signal(mapper, 0), ZU_Status_INVALID_HANDLE);
}

TEST(EventMapper, SlotIndexAndStateChecks) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 4);
  ASSERT_NE(mapper, nullptr);
  ZU_Event_Flag_Type flag = make_flag();
  RoutineLog log;
  // With 4 slots the valid indexes are 0 to 3, so 4 is the first one outside.
  EXPECT_EQ(register_flag(mapper, 4, flag, 1), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(register_routine(mapper, 0xFFFFFFFF, log), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(register_flag(mapper, 1, flag, 1), ZU_Status_SUCCESS);
  // An occupied slot refuses a second registration of either kind and the first one stays in
  // force, as the successful deregistration below shows.
  EXPECT_EQ(register_flag(mapper, 1, flag, 2), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(register_routine(mapper, 1, log), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 2), kNotRegistered);
  // Deregistration answers an index out of range like an empty slot, whereas registering, pending
  // and signalling give ZU_Status_INVALID_PARAMETER for it.
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 4), kNotRegistered);
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 1), kNotRegistered);
  EXPECT_EQ(ZU_Event_Mapper_Pend(mapper, 4), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Event_Mapper_Signal(mapper, 4), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(log.calls, 0);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventMapper, FlagSlotSetsItsBitsOnEverySignal) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 2);
  ZU_Event_Flag_Type flag = make_flag();
  ASSERT_NE(mapper, nullptr);
  ASSERT_EQ(register_flag(mapper, 1, flag, 0x30), ZU_Status_SUCCESS);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ZU_Event_Mapper_Signal(mapper, 1), ZU_Status_SUCCESS);
    uint32_t seen = 0;
    // The wait also has to take the bits away again. If 0x30 stayed set, the next round would pass
    // without its signal having done anything, and the final peek could not find 0.
    EXPECT_EQ(ZU_Event_Flag_Wait(flag, 0x30, 0x30, ZU_EVENT_FLAG_WAIT_ALL, 10000, &seen),
              ZU_Status_SUCCESS);
    EXPECT_EQ(seen, 0x30u);
  }
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 1), ZU_Status_SUCCESS);
  // The deregistration's own wake-up set nothing.
  uint32_t mask = 99;
  EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag, &mask), ZU_Status_SUCCESS);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventMapper, RoutineSlotGetsItsArgumentAndIndex) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 3);
  ASSERT_NE(mapper, nullptr);
  RoutineLog log;
  ASSERT_EQ(register_routine(mapper, 2, log), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Mapper_Signal(mapper, 2), ZU_Status_SUCCESS);
  ASSERT_TRUE(log.wait_for_calls(1));
  ASSERT_EQ(ZU_Event_Mapper_Signal(mapper, 2), ZU_Status_SUCCESS);
  ASSERT_TRUE(log.wait_for_calls(2));
  {
    // The proxy is still registered and writes these fields from its own thread, so they are read
    // under the log's guard.
    std::lock_guard guard(log.guard);
    EXPECT_EQ(log.argument, &log);
    EXPECT_EQ(log.slot, 2u);
  }
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 2), ZU_Status_SUCCESS);
  // Still 2: the signal that wakes the proxy for deregistration must not be passed on as a call.
  // The proxy has ended by now, so no lock is needed.
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
}

TEST(EventMapper, DeregisteredSlotCanBeRegisteredAgain) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 1);
  ZU_Event_Flag_Type flag = make_flag();
  ASSERT_NE(mapper, nullptr);
  RoutineLog log;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(register_flag(mapper, 0, flag, 0x1), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 0), ZU_Status_SUCCESS);
    ASSERT_EQ(register_routine(mapper, 0, log), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Event_Mapper_Signal(mapper, 0), ZU_Status_SUCCESS);
    // The log spans all rounds, so round 0 waits for 1 call in total and round 2 for 3.
    ASSERT_TRUE(log.wait_for_calls(round + 1));
    EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 0), ZU_Status_SUCCESS);
  }
  // The driver state lives as long as the mapper, so this maximum covers all six registrations
  // made on the slot.
  EXPECT_EQ(state_of(control).slots()[0].most_in_pend, 1u);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventMapper, DirectPendAndSignalReachTheDriver) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 2);
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(ZU_Event_Mapper_Signal(mapper, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(state_of(control).slots()[1].pending, 1u);
  EXPECT_EQ(ZU_Event_Mapper_Pend(mapper, 1), ZU_Status_SUCCESS);  // taken at once
  EXPECT_EQ(state_of(control).slots()[1].pends_done, 1u);
  std::thread waiter([&] { EXPECT_EQ(ZU_Event_Mapper_Pend(mapper, 0), ZU_Status_SUCCESS); });
  // Signalling only after the thread is in its pend makes this the blocking case. An earlier
  // signal would just be counted, as on slot 1 above.
  ASSERT_TRUE(wait_for_slot(control, 0, proxy_in_pend));
  EXPECT_EQ(ZU_Event_Mapper_Signal(mapper, 0), ZU_Status_SUCCESS);
  waiter.join();
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
}

TEST(EventMapper, DeleteStopsEveryProxy) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 3);
  ZU_Event_Flag_Type flag = make_flag();
  ASSERT_NE(mapper, nullptr);
  RoutineLog log;
  ASSERT_EQ(register_flag(mapper, 0, flag, 0x1), ZU_Status_SUCCESS);
  // Slot 1 stays empty between two occupied ones, so the delete has to pass over it and still stop
  // the proxy on slot 2.
  ASSERT_EQ(register_routine(mapper, 2, log), ZU_Status_SUCCESS);
  // Waiting until both proxies are in their pend means the delete has to wake them, rather than
  // catching them before they block.
  for (uint32_t slot : {0u, 2u})
    ASSERT_TRUE(wait_for_slot(control, slot, proxy_in_pend));
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(control.destroy_calls.load(), 1);
  EXPECT_EQ(log.calls, 0);
  uint32_t mask = 99;
  EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag, &mask), ZU_Status_SUCCESS);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

// A proxy whose pend does not return in time: the deregistration reports the
// timeout, the slot stays busy (no second proxy on it) and the mapper is not
// freed under the proxy; once the proxy ends, both go on normally.
#if !QOR_OLDER_EDITION
TEST(EventMapper, ProxyOutlivingItsDeregistrationKeepsTheSlotBusy) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 2);
  ZU_Event_Flag_Type flag = make_flag();
  ASSERT_NE(mapper, nullptr);
  // Held before the registration, so the wake-up sent by the deregistration is counted but cannot
  // end the pend.
  hold(control, 0, true);
  ASSERT_EQ(register_flag(mapper, 0, flag, 0x1), ZU_Status_SUCCESS);
  ASSERT_TRUE(wait_for_slot(control, 0, proxy_in_pend));
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 0), ZU_Status_TIMEOUT);
  EXPECT_EQ(register_flag(mapper, 0, flag, 0x1), ZU_Status_BUSY);
  // The slot is in a state between the two usual ones: no longer registered, so there is nothing
  // to deregister, yet not free for a new proxy.
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 0), kNotRegistered);
  // The other slot is not affected.
  ASSERT_EQ(register_flag(mapper, 1, flag, 0x2), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 1), ZU_Status_SUCCESS);
  // Deleting now would free what the proxy still uses: refused, mapper kept.
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_TIMEOUT);
  EXPECT_EQ(control.destroy_calls.load(), 0);
  // Shows that the refused delete left the handle and the driver working.
  EXPECT_EQ(ZU_Event_Mapper_Signal(mapper, 1), ZU_Status_SUCCESS);

  hold(control, 0, false);  // the proxy leaves its pend, sees the slot inactive, ends
  ASSERT_TRUE(wait_for_slot(control, 0, [](const FakeSlot &s) { return s.pends_done == 1; }));
  // The proxy's last steps after its pend are short; retry until it is gone.
  ZU_Status again = ZU_Status_BUSY;
  const auto give_up = std::chrono::steady_clock::now() + kLongWait;
  // Registration does not wait for the old proxy but answers ZU_Status_BUSY, so the test has to
  // ask again. Any other status ends the loop and is judged below. The new mask is 0x4, not 0x1,
  // so that bits set by the old registration can be told apart.
  while ((again = register_flag(mapper, 0, flag, 0x4)) == ZU_Status_BUSY &&
         std::chrono::steady_clock::now() < give_up)
    ZU_Thread_Delay(1);
  ASSERT_EQ(again, ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Mapper_Signal(mapper, 0), ZU_Status_SUCCESS);
  uint32_t seen = 0;
  EXPECT_EQ(ZU_Event_Flag_Wait(flag, 0x4, 0x4, ZU_EVENT_FLAG_WAIT_ANY, 10000, &seen),
            ZU_Status_SUCCESS);
  EXPECT_EQ(seen & 0x1u, 0u);  // the old registration never set its bits
  EXPECT_EQ(state_of(control).slots()[0].most_in_pend, 1u);  // never two proxies at once
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(control.destroy_calls.load(), 1);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

// A delete that found a proxy still running succeeds once it has ended.
TEST(EventMapper, DeleteAfterALingeringProxyEnds) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 1);
  ASSERT_NE(mapper, nullptr);
  RoutineLog log;
  hold(control, 0, true);
  ASSERT_EQ(register_routine(mapper, 0, log), ZU_Status_SUCCESS);
  ASSERT_TRUE(wait_for_slot(control, 0, proxy_in_pend));
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_TIMEOUT);
  hold(control, 0, false);
  // No retry loop is needed here, unlike for a registration: the delete itself waits for the proxy
  // to finish.
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);  // joins the ending proxy
  EXPECT_EQ(control.destroy_calls.load(), 1);
  EXPECT_EQ(log.calls, 0);
}
#else
// The older edition's deregistration waits for the proxy however long it
// takes: here longer than the newer edition's limit of a second.
TEST(EventMapper, DeregistrationWaitsForTheProxyWithoutLimit) {
  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 1);
  ZU_Event_Flag_Type flag = make_flag();
  ASSERT_NE(mapper, nullptr);
  hold(control, 0, true);
  ASSERT_EQ(register_flag(mapper, 0, flag, 0x1), ZU_Status_SUCCESS);
  ASSERT_TRUE(wait_for_slot(control, 0, proxy_in_pend));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    // Nobody signals the slot in this test, so a pending count of 1 can only be the
    // deregistration's wake-up. The delay therefore starts once the deregistration is under way.
    EXPECT_TRUE(wait_for_slot(control, 0, [](const FakeSlot &s) { return s.pending == 1; }));
    ZU_Thread_Delay(1100);
    // Set before the slot is let go. In the other order the deregistration could return before the
    // flag was set, and the check after it would fail for no good reason.
    released = true;
    hold(control, 0, false);
  });
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 0), ZU_Status_SUCCESS);
  EXPECT_TRUE(released.load());
  releaser.join();
  EXPECT_EQ(register_flag(mapper, 0, flag, 0x1), ZU_Status_SUCCESS);  // free at once
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}
#endif

struct SelfDeregistration {
  ZU_Event_Mapper_Type mapper = nullptr;
  // Written on the proxy's thread and read by the test. The routine stores it before logging its
  // call, so once wait_for_calls succeeds the value is final.
  std::atomic<ZU_Status> result{99};
  RoutineLog done;
};

ZU_Status deregister_own_slot(void *argument, uint32_t slot) {
  auto *self = static_cast<SelfDeregistration *>(argument);
  self->result = ZU_Event_Mapper_Deregister_Event(self->mapper, slot);
  return log_routine(&self->done, slot);
}

// A routine that deregisters its own slot cannot wait for its own proxy: it
// is told so at once, and the proxy ends when the routine returns.
TEST(EventMapper, RoutineDeregisteringItsOwnSlotDoesNotHang) {
  DriverControl control;
  SelfDeregistration self;
  // Filled in before the registration, because the routine reads the handle from the proxy's
  // thread.
  self.mapper = make_mapper(control, 1);
  ASSERT_NE(self.mapper, nullptr);
  ASSERT_EQ(ZU_Event_Mapper_Register_Event_Routine(self.mapper, 0, deregister_own_slot, &self, 0,
                                                   kPriority, 0),
            ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Event_Mapper_Signal(self.mapper, 0), ZU_Status_SUCCESS);
  ASSERT_TRUE(self.done.wait_for_calls(1));
  // This status means only that the proxy could not be waited for. The slot has been made inactive
  // all the same, as the next deregistration finds nothing registered.
  EXPECT_EQ(self.result.load(), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(self.mapper, 0), kNotRegistered);
  EXPECT_EQ(ZU_Event_Mapper_Delete(self.mapper), ZU_Status_SUCCESS);
}

// A proxy that cannot start leaves the slot inactive and free.
TEST(EventMapper, ProxyThatCannotStartLeavesTheSlotFree) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  // The highest CPU number a uintptr_t mask can name: 8 * 8 - 1 = 63 where pointers have 64 bits.
  // If this process may run on that CPU the proxy could start, so the test is skipped.
  const int last_cpu = static_cast<int>(sizeof(uintptr_t) * CHAR_BIT) - 1;
  if (CPU_ISSET(last_cpu, &usable)) GTEST_SKIP() << "every affinity bit names a usable CPU";
  // The 1 has to be of type uintptr_t; shifting a plain int by 63 would be undefined.
  const uintptr_t unusable = uintptr_t{1} << last_cpu;

  DriverControl control;
  ZU_Event_Mapper_Type mapper = make_mapper(control, 1);
  ZU_Event_Flag_Type flag = make_flag();
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(ZU_Event_Mapper_Register_Event_Flag(mapper, 0, flag, 1, 0, kPriority, unusable),
            ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(mapper, 0), kNotRegistered);
  // The same slot and flag work once the affinity is 0, so the failed start left no trace on the
  // slot.
  EXPECT_EQ(register_flag(mapper, 0, flag, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Mapper_Delete(mapper), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

TEST(EventMapper, BadHandlesAreRefusedEverywhere) {
  DriverControl control;
  ZU_Event_Mapper_Type deleted = make_mapper(control, 1);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_Event_Mapper_Delete(deleted), ZU_Status_SUCCESS);
  // Readable, aligned memory that is not a mapper, so the refusal has to come from looking at its
  // contents. The first word is checked at the end to show that the refused calls did not write to
  // it.
  alignas(8) uint32_t fake[32] = {0x12345678};
  ZU_Event_Flag_Type flag = make_flag();
  RoutineLog log;
  for (ZU_Event_Mapper_Type bad :
       {static_cast<ZU_Event_Mapper_Type>(nullptr), reinterpret_cast<ZU_Event_Mapper_Type>(fake),
        deleted}) {
    EXPECT_EQ(register_flag(bad, 0, flag, 1), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(register_routine(bad, 0, log), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Mapper_Deregister_Event(bad, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Mapper_Pend(bad, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Mapper_Signal(bad, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Event_Mapper_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
  EXPECT_EQ(fake[0], 0x12345678u);
  // Still the one call from the real delete: deleting the stale handle again did not reach the
  // driver.
  EXPECT_EQ(control.destroy_calls.load(), 1);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), ZU_Status_SUCCESS);
}

}  // namespace
