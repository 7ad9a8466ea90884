// The 49 legacy calls with bad arguments: each gives its own fixed result
// and never passes an object-interface status on.
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <functional>
#include <string>
#include <vector>

namespace {

#if QOR_OLDER_EDITION
// Two rows hand this to the thread calls and expect LEGACY_THREAD_FAILED, so it has to be a
// priority that the edition being built refuses. If it were accepted, a thread would start and the
// row would fail.
constexpr int32_t kBadPriority = 999;
#else
constexpr int32_t kBadPriority = 99;
#endif

unsigned idle_entry(void *) { return 0; }
// Sets the caller's int to 1 before calling thread_End, because the thread goes no further than
// that call. The int belongs to the test and has to outlive the thread, which the join in the
// thread_End row ensures.
unsigned ending_entry(void *argument) {
  *static_cast<int *>(argument) = 1;
  thread_End();
}

// One call to try. The call is stored rather than made, so building the table runs nothing, and
// the text in the first field is shown only when the result differs from the expected one.
struct Row {
  const char *call;
  std::function<int32_t()> run;
  int32_t expected;
};

// Works in two stages: the loop checks what each call returns, then the checks below it look at
// what the calls left in the shared locals. The lambdas capture those locals by reference, so a
// new row that reuses one can change what a later check sees.
TEST(LegacyArguments, EveryCallAnswersBadArgumentsWithItsOwnResult) {
  const std::string too_long(60, 'x');  // longer than any registry name
  // The handles start at 1, an address that is neither null nor a real object. A null afterwards
  // can then only mean that a failing call wrote it. Rows pass only the addresses of these
  // variables, never the value 1 as a handle.
  ZU_Endpoint_Type endpoint = reinterpret_cast<ZU_Endpoint_Type>(1);
  ZU_Event_Flag_Type flag = reinterpret_cast<ZU_Event_Flag_Type>(1);
  ZU_Message_Type message = reinterpret_cast<ZU_Message_Type>(1);
  ZU_Mutex_Type mutex = reinterpret_cast<ZU_Mutex_Type>(1);
  ZU_Mutex_Type named_mutex = reinterpret_cast<ZU_Mutex_Type>(1);
  ZU_Semaphore_Type semaphore = reinterpret_cast<ZU_Semaphore_Type>(1);
  // These start null for the opposite reason: the four failing thread calls are expected to fill
  // them in. Each of those rows has its own slot, so no record is overwritten before it can be
  // deleted.
  ZU_Thread_Type threads[4] = {};
  legacy_timer_Type timer = nullptr;
  legacy_timer_Type named_timer = nullptr;
  // The 7 is a starting value that a write of 0 would visibly change. Only available is checked
  // afterwards; label and mask just give the calls somewhere valid to write.
  uint32_t label = 7, available = 7, mask = 7;
  void *buffer = &label;
  // The one real object passed to the bad calls. The trigger and timer rows need a valid target so
  // that the refusal comes from the null handle, the kind or the clock instead.
  ZU_Event_Flag_Type target = nullptr;
  ASSERT_EQ(event_flag_Create(&target), 0);
  int ended = 0;

  const std::vector<Row> rows = {
      {"endpoint_Create without sizes", [&] { return endpoint_Create(0, 0, 1, nullptr, &endpoint); },
       LEGACY_ENDPOINT_CREATE_FAILED},
      {"endpoint_Create without a place for the handle",
       [&] { return endpoint_Create(64, 8, 1, nullptr, nullptr); }, LEGACY_ENDPOINT_CREATE_FAILED},
      {"endpoint_Create_Named with a name too long",
       [&] { return endpoint_Create_Named(too_long.c_str(), 64, 8, 0, nullptr, &endpoint); },
       LEGACY_ENDPOINT_CREATE_FAILED},
      {"endpoint_Create_With_Domain above 65535",
       [&] { return endpoint_Create_With_Domain("", 70000, 64, 8, 0, nullptr, &endpoint); },
       LEGACY_ENDPOINT_CREATE_FAILED},
      {"endpoint_Associate_Trigger of no endpoint",
       [&] { return endpoint_Associate_Trigger(nullptr, 1, 1, target); },
       LEGACY_ENDPOINT_TRIGGER_FAILED},
      {"endpoint_Associate_Trigger of kind 3",
       [&] { return endpoint_Associate_Trigger(nullptr, 3, 1, target); },
       LEGACY_ENDPOINT_TRIGGER_FAILED},
      {"endpoint_Delete", [&] { return endpoint_Delete(nullptr); }, LEGACY_ENDPOINT_DELETE_FAILED},
      {"endpoint_Register", [&] { return endpoint_Register(1, nullptr, nullptr); },
       LEGACY_ENDPOINT_REGISTER_FAILED},
      {"endpoint_Register_Ex", [&] { return endpoint_Register_Ex(1, nullptr, nullptr); },
       LEGACY_ENDPOINT_REGISTER_FAILED},
      {"endpoint_Deregister", [&] { return endpoint_Deregister(1, nullptr); },
       LEGACY_ENDPOINT_DEREGISTER_FAILED},
      {"endpoint_Empty", [&] { return endpoint_Empty(nullptr); }, LEGACY_ENDPOINT_EMPTY_FAILED},
      {"endpoint_Peek", [&] { return endpoint_Peek(nullptr, &label, &available); },
       LEGACY_ENDPOINT_PEEK_FAILED},
      {"endpoint_Receive", [&] { return endpoint_Receive(nullptr, nullptr); },
       LEGACY_ENDPOINT_RECEIVE_FAILED},
      {"endpoint_Send", [&] { return endpoint_Send(nullptr, nullptr, 1); },
       LEGACY_ENDPOINT_SEND_FAILED},
      {"endpoint_Send_With_QoS", [&] { return endpoint_Send_With_QoS(nullptr, nullptr, 1, 1); },
       LEGACY_ENDPOINT_SEND_FAILED},
      {"endpoint_Queue_Full", [&] { return endpoint_Queue_Full(nullptr); }, 0},
      {"event_flag_Create", [&] { return event_flag_Create(nullptr); }, LEGACY_EVENT_FLAG_FAILED},
      {"event_flag_Create_Named", [&] { return event_flag_Create_Named(&flag, too_long.c_str()); },
       LEGACY_EVENT_FLAG_FAILED},
      {"event_flag_Set", [&] { return event_flag_Set(nullptr, 1); }, LEGACY_EVENT_FLAG_FAILED},
      {"event_flag_Clear", [&] { return event_flag_Clear(nullptr, 1); }, LEGACY_EVENT_FLAG_FAILED},
      {"event_flag_Peek", [&] { return event_flag_Peek(nullptr, &mask); },
       LEGACY_EVENT_FLAG_FAILED},
      {"event_flag_Wait", [&] { return event_flag_Wait(nullptr, &mask, 1, 0, 1, 0); },
       LEGACY_EVENT_FLAG_FAILED},
      {"event_flag_Delete", [&] { return event_flag_Delete(nullptr); },
       LEGACY_EVENT_FLAG_DELETE_FAILED},
      {"event_flag_Associate_Trigger of no flag",
       [&] { return event_flag_Associate_Trigger(nullptr, 1, 1, target); },
       LEGACY_EVENT_FLAG_TRIGGER_FAILED},
      {"event_flag_Associate_Trigger of kind 2",
       [&] { return event_flag_Associate_Trigger(target, 2, 1, target); },
       LEGACY_EVENT_FLAG_TRIGGER_FAILED},
      {"message_Create too big", [&] { return message_Create(&message, 0xFFFFFFFFu, 1, &buffer); },
       LEGACY_MESSAGE_CREATE_FAILED},
      {"message_Delete", [&] { return message_Delete(nullptr); }, LEGACY_MESSAGE_DELETE_FAILED},
      {"message_Largest of none",
       [&] {
         // All ten handles are null, and the answer is a plain 0, not one of the LEGACY failure
         // codes.
         return message_Largest(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
       },
       0},
      {"mutex_Create of kind 2", [&] { return mutex_Create(&mutex, 2); },
       LEGACY_MUTEX_CREATE_FAILED},
      {"mutex_Create_Named", [&] { return mutex_Create_Named(&named_mutex, 0, too_long.c_str()); },
       LEGACY_MUTEX_CREATE_FAILED},
      {"mutex_Lock", [&] { return mutex_Lock(nullptr, 0); }, LEGACY_MUTEX_LOCK_FAILED},
      {"mutex_Unlock", [&] { return mutex_Unlock(nullptr); }, LEGACY_MUTEX_UNLOCK_FAILED},
      {"mutex_Delete", [&] { return mutex_Delete(nullptr); }, LEGACY_MUTEX_DELETE_FAILED},
      {"semaphore_Create above 65535", [&] { return semaphore_Create(&semaphore, 65536); },
       LEGACY_SEMAPHORE_CREATE_FAILED},
      {"semaphore_Create of the largest count", [&] { return semaphore_Create(&semaphore, 0xFFFFFFFFu); },
       LEGACY_SEMAPHORE_CREATE_FAILED},
      {"semaphore_Create_Named",
       [&] { return semaphore_Create_Named(&semaphore, 1, too_long.c_str()); },
       LEGACY_SEMAPHORE_CREATE_FAILED},
      {"semaphore_Take", [&] { return semaphore_Take(nullptr, 0); },
       LEGACY_SEMAPHORE_TAKE_FAILED},
      {"semaphore_Give", [&] { return semaphore_Give(nullptr); }, LEGACY_SEMAPHORE_GIVE_FAILED},
      {"semaphore_Delete", [&] { return semaphore_Delete(nullptr); },
       LEGACY_SEMAPHORE_DELETE_FAILED},
      {"thread_Create at no priority",
       [&] { return thread_Create(0, kBadPriority, idle_entry, nullptr, &threads[0]); },
       LEGACY_THREAD_FAILED},
      {"thread_Create_Named without an entry",
       [&] { return thread_Create_Named("none", 0, 0, nullptr, nullptr, &threads[1]); },
       LEGACY_THREAD_FAILED},
      {"thread_Create_With_Affinity at no priority",
       [&] {
         return thread_Create_With_Affinity("refused", 0, kBadPriority, 1, idle_entry, nullptr,
                                            &threads[2]);
       },
       LEGACY_THREAD_FAILED},
      {"thread_Create_Default without an entry",
       [&] { return thread_Create_Default(nullptr, nullptr, &threads[3]); }, LEGACY_THREAD_FAILED},
      {"thread_Create without a place for the handle",
       [&] { return thread_Create(0, 0, idle_entry, nullptr, nullptr); }, LEGACY_THREAD_FAILED},
      {"thread_Delete", [&] { return thread_Delete(nullptr); }, LEGACY_THREAD_FAILED},
      {"thread_Delay", [&] { return thread_Delay(0); }, 0},
      // thread_End takes no argument: it ends the thread that calls it.
      {"thread_End",
       [&] {
         ZU_Thread_Type ending = nullptr;
         // -100 and -101 are markers of this test. Both differ from the expected 0, so the printed
         // value tells whether the create or the join went wrong.
         if (thread_Create(0, 0, ending_entry, &ended, &ending) != 0) return -100;
#if QOR_OLDER_EDITION
         ZU_Thread_Join(ending);
#else
         if (ZU_Thread_Join(ending) != ZU_Status_SUCCESS) return -101;
#endif
         // Ending the thread does not release its record, so it is deleted here, after the join.
         // The 0 from a successful delete becomes the row's result.
         return thread_Delete(ending);
       },
       0},
      {"timers_Create of kind 3", [&] { return timers_Create(&timer, 3, 10, 1, target); },
       LEGACY_TIMER_FAILED},
      {"timers_Create_Named without a system clock handler",
       [&] { return timers_Create_Named(&named_timer, 0, 10, 1, target, "noClock"); },
       LEGACY_TIMER_FAILED},
      {"timers_Start", [&] { return timers_Start(nullptr); }, LEGACY_TIMER_FAILED},
      {"timers_Stop", [&] { return timers_Stop(nullptr); }, LEGACY_TIMER_FAILED},
      {"timers_Resume", [&] { return timers_Resume(nullptr); }, LEGACY_TIMER_FAILED},
      {"timers_Modify", [&] { return timers_Modify(nullptr, 0, 10, 1); }, LEGACY_TIMER_FAILED},
      {"timers_Delete", [&] { return timers_Delete(nullptr); }, LEGACY_TIMER_FAILED},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run reports
  // every wrong result.
  for (const Row &row : rows) EXPECT_EQ(row.run(), row.expected) << row.call;

  // What the failures wrote.
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_EQ(flag, nullptr);
  EXPECT_EQ(message, nullptr);
  // This held the address of label before message_Create failed, so the failure clears the buffer
  // pointer as well as the message handle.
  EXPECT_EQ(buffer, nullptr);
  // endpoint_Peek turned the 7 into 0 even though it was given no endpoint.
  EXPECT_EQ(available, 0u);
  // Three rows share this handle, so the null shows that it was cleared, but not by which of them.
  EXPECT_EQ(semaphore, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mutex), 1u);  // kind 2: nothing was touched
  // Unlike the bad kind above, a name that is too long leads to the handle being cleared: it went
  // from 1 to null.
  EXPECT_EQ(named_mutex, nullptr);
  // This was null from the start, so the check shows that kind 3 left no record behind, in
  // contrast to named_timer below.
  EXPECT_EQ(timer, nullptr);
  // Shows that the thread body really ran. Reading a plain int is sound here because the thread
  // was joined inside its row.
  EXPECT_EQ(ended, 1);
  // A thread record whose thread did not start, and a timer record whose
  // timer could not be made, still belong to the caller.
  for (ZU_Thread_Type thread : threads) {
    // ASSERT stops the test on a null slot, since thread_Delete would only answer null with
    // LEGACY_THREAD_FAILED.
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread_Delete(thread), 0);
  }
  ASSERT_NE(named_timer, nullptr);
  EXPECT_EQ(timers_Delete(named_timer), 0);
  // Deleted last, because the timer record removed just above was created with this flag as its
  // target.
  EXPECT_EQ(event_flag_Delete(target), 0);
}

}  // namespace
