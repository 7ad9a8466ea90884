// The endpoint queue: delivery from messages and from streams, keep-latest at
// depth 0, overflow, priority order and the looked-at head, size limits,
// verification, decryption and payload conversion on dequeue, entries that
// survive a failed read, the receive callback, the override, the trigger
// events, the timestamp routine, and delivery and dequeue from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/objects/object.hpp"
#include "qor/zu_event.h"
#include "qor/zu_log.h"
#include "router/endpoint_internal.hpp"
#include "router/message_internal.hpp"
#include "tests/router/message_test_ciphers.hpp"

namespace {

using namespace message_test;
using qor_internal::Endpoint_Dequeue;
using qor_internal::Endpoint_Deliver;
using qor_internal::Endpoint_Get_Domain;
using qor_internal::EndpointLabelRecord;

// Passed to release_object as the teardown step, so the tests release an endpoint's resources
// through the same call that retires its handle.
struct EndpointTeardown {
  ZU_Status operator()(ZU_Endpoint_Record *endpoint) const {
    return qor_internal::endpoint_release_resources(endpoint);
  }
};

// The initialiser runs inside create_object. When it refuses the sizes, the caller gets a null
// pointer and the reason in status, as the test of too large elements shows.
ZU_Endpoint_Record *make_endpoint(const char *name, uint32_t depth, uint32_t maximum_data_size,
                                  uint32_t domain, ZU_Status *status) {
  return qor_internal::create_object<ZU_Endpoint_Record>(
      name, ZU_Object_ENDPOINT, 0, status, [&](ZU_Endpoint_Record *endpoint) {
        return qor_internal::endpoint_initialise(endpoint, nullptr, domain, depth,
                                                maximum_data_size, 0);
      });
}

// An endpoint record made through the registry (type 0) and released at the
// end of the scope.
class ScopedEndpoint {
 public:
  ScopedEndpoint(uint32_t depth, uint32_t maximum_data_size, uint32_t domain = 0,
                 const char *name = "endpoint") {
    ZU_Status status = 99;
    handle_ = make_endpoint(name, depth, maximum_data_size, domain, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_NE(handle_, nullptr);
  }
  // Objects declared after an endpoint in a test are destroyed before this runs. That is why tests
  // detach their trigger events by hand first.
  ~ScopedEndpoint() {
    if (handle_ != nullptr) {
      EXPECT_EQ(qor_internal::release_object(handle_, EndpointTeardown{}), ZU_Status_SUCCESS);
    }
  }
  ScopedEndpoint(const ScopedEndpoint &) = delete;
  ScopedEndpoint &operator=(const ScopedEndpoint &) = delete;
  ZU_Endpoint_Record *get() const { return handle_; }
  ZU_Endpoint_Record *operator->() const { return handle_; }

 private:
  ZU_Endpoint_Record *handle_ = nullptr;
};

uint32_t read_counter(const uint32_t &counter) {
  // atomic_ref needs a non-const object, hence the cast. The record itself is not const, and the
  // load must be atomic because deliveries may change the counter at the same time.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(counter)).load();
}

struct Statistics {
  uint32_t current, high_water, delivered, largest;
};
// The four counters are loaded one after another, so the result is a consistent picture only while
// no delivery or dequeue is running.
Statistics statistics_of(ZU_Endpoint_Record *e) {
  return {read_counter(e->statistics.current_queue_count),
          read_counter(e->statistics.queue_high_water_mark),
          read_counter(e->statistics.messages_delivered),
          read_counter(e->statistics.largest_payload)};
}

// Counting has a side effect: pending arrivals are linked into the queue first, otherwise they
// would be missing from the count. The record's own count is also compared with that of the buffer
// pool. The mutex is recursive, so a receive callback may call this too.
uint32_t queued(ZU_Endpoint_Record *e) {
  EXPECT_EQ(port_Mutex_Lock(e->mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
  // Deliveries that did not take the mutex are linked by its next holder.
  qor_internal::endpoint_take_arrivals(e);
  const uint32_t count = e->count;
  EXPECT_EQ(qor_internal::buffer_pool_Count(&e->queue), count);
  EXPECT_EQ(port_Mutex_Unlock(e->mutex), port_Status_SUCCESS);
  return count;
}

// A clear message with a 4-byte tag as its data.
ZU_Message_Type tagged_message(uint32_t tag, int32_t priority, uint32_t label = 100) {
  // Neither an encryptor nor a signer is attached. The caller owns the returned message and
  // normally hands it to a ScopedMessage.
  ZU_Message_Type m = make_message(64, nullptr, nullptr, 0);
  put_data(m, reinterpret_cast<const uint8_t *>(&tag), sizeof tag);
  EXPECT_EQ(ZU_Message_set_Priority(m, priority), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_set_Label(m, label), ZU_Status_SUCCESS);
  return m;
}

// The message is gone when this returns, so a tag read later must come from a copy held by the
// queue.
ZU_Status deliver_tag(ZU_Endpoint_Record *e, uint32_t tag, int32_t priority) {
  ScopedMessage m(tagged_message(tag, priority));
  return Endpoint_Deliver(e, m.get(), nullptr, 0, 0);
}

// What the message's data buffer holds, read from the record: the buffer
// getter would decrypt an encrypted message on the way.
std::vector<uint8_t> data_of(ZU_Message_Type m) {
  return std::vector<uint8_t>(m->data, m->data + m->data_size);
}

uint32_t tag_of(ZU_Message_Type m) {
  const std::vector<uint8_t> data = data_of(m);
  uint32_t tag = 0;
  EXPECT_EQ(data.size(), sizeof tag);
  // The copy is made only when the size fits, so a wrong size fails the test and yields tag 0
  // instead of reading past the data.
  if (data.size() == sizeof tag) std::memcpy(&tag, data.data(), sizeof tag);
  return tag;
}

// Dequeues (removing, taking the lock) and returns the tag; fails the test
// on a non-zero status.
uint32_t dequeue_tag(ZU_Endpoint_Record *e, ZU_Message_Type receiver) {
  EXPECT_EQ(Endpoint_Dequeue(e, receiver, 1, 1), ZU_Status_SUCCESS);
  return tag_of(receiver);
}

// The stream a message writes with crypto applied.
std::vector<uint8_t> secure_stream(ZU_Message_Type m) {
  // The first call passes no buffer and just obtains the size. The second writes into a vector of
  // that size.
  uint32_t size = 0;
  EXPECT_EQ(ZU_Message_Output_Stream(m, nullptr, 0, 0, &size, nullptr, 1, 0), ZU_Status_SUCCESS);
  std::vector<uint8_t> stream(size);
  EXPECT_EQ(ZU_Message_Output_Stream(m, stream.data(), 0, size, &size, nullptr, 1, 0),
            ZU_Status_SUCCESS);
  return stream;
}

// A stream of `data` with a header in host order; the payload is marked as
// written on a host of the other byte order when `foreign_payload` is set.
std::vector<uint8_t> built_stream(const std::vector<uint8_t> &data, uint32_t label,
                                  int32_t priority, uint32_t foreign_payload = 0) {
  std::vector<uint8_t> stream(ZU_MESSAGE_STREAM_HEADER_SIZE + data.size());
  const auto size = static_cast<uint32_t>(data.size());
  // The data size is given twice, as clear size and as payload size. The two are equal for an
  // unencrypted stream, and tests that need them to differ patch the header afterwards.
  EXPECT_EQ(ZU_Message_Format_Stream_Header(stream.data(), size, size, 0, label, 0, priority, 0,
                                            foreign_payload),
            ZU_Status_SUCCESS);
  std::copy(data.begin(), data.end(), stream.begin() + ZU_MESSAGE_STREAM_HEADER_SIZE);
  return stream;
}

ZU_Status deliver_stream(ZU_Endpoint_Record *e, const std::vector<uint8_t> &stream) {
  return Endpoint_Deliver(e, nullptr, stream.data(), static_cast<uint32_t>(stream.size()), 0);
}

// An event that sets `mask` in its own event flag when signalled.
class TriggerEvent {
 public:
  // The event is bound to the flag before it is enabled, so no signal can arrive while it has
  // nowhere to go.
  explicit TriggerEvent(uint32_t mask) : mask_(mask) {
    ZU_Status status = 99;
    flag_ = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    event_ = ZU_Event_Create_Dynamic(nullptr, 0, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Set_Event_Flag_Notification(event_, flag_, mask), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Enable(event_), ZU_Status_SUCCESS);
  }
  // The event goes first because it still refers to the flag.
  ~TriggerEvent() {
    EXPECT_EQ(ZU_Event_Delete(event_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Event_Flag_Delete(flag_), ZU_Status_SUCCESS);
  }
  TriggerEvent(const TriggerEvent &) = delete;
  TriggerEvent &operator=(const TriggerEvent &) = delete;
  ZU_Event_Type event() const { return event_; }
  bool fired() const {
    uint32_t seen = 0;
    EXPECT_EQ(ZU_Event_Flag_Peek_Mask(flag_, &seen), ZU_Status_SUCCESS);
    // All bits of the mask must be set for the event to count as fired. Peeking leaves them set,
    // so a test can ask repeatedly.
    return (seen & mask_) == mask_;
  }
  void reset() { EXPECT_EQ(ZU_Event_Flag_Clear(flag_, mask_), ZU_Status_SUCCESS); }

 private:
  uint32_t mask_;
  ZU_Event_Flag_Type flag_ = nullptr;
  ZU_Event_Type event_ = nullptr;
};

// The slot holds a plain pointer to an event it does not own. Store null before the TriggerEvent
// goes out of scope, because the endpoint outlives it in these tests and could signal a deleted
// event.
void associate(ZU_Endpoint_Record *e, uint32_t slot, ZU_Event_Type event) {
  e->triggers[slot].store(event);
}

// Adds a label record as registration with a payload description does.
void add_label_record(ZU_Endpoint_Record *e, uint32_t label, uint32_t kind, void (*routine)()) {
  // The record comes from the library's allocator because the endpoint's list keeps the pointer,
  // and nothing here frees it afterwards.
  auto *record =
      static_cast<EndpointLabelRecord *>(ZU_Allocate_Cleared(sizeof(EndpointLabelRecord), 0));
  ASSERT_NE(record, nullptr);
  record->label = label;
  record->kind = kind;
  // Copying the pointer's bytes avoids naming the type of the routine field. The kind says which
  // signature the pointer really has, so a wrong kind would call it through the wrong type.
  std::memcpy(&record->routine, &routine, sizeof routine);
  ASSERT_EQ(port_Mutex_Lock(e->mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
  ASSERT_EQ(linked_list_Insert_Next(&e->labels, nullptr, record), 0);
  ASSERT_EQ(port_Mutex_Unlock(e->mutex), port_Status_SUCCESS);
}

class EndpointQueueTest : public testing::Test {
 protected:
  // The timestamp routine and the message defaults are set for the whole process. Without the
  // reset, one test's settings would reach the next.
  void TearDown() override {
    ZU_Set_Timestamp_Function(nullptr);
    ZU_Message_Set_Defaults(nullptr, nullptr, 0, 0);
  }
};

// ---------------------------------------------------------------------------
// Record

TEST_F(EndpointQueueTest, NewRecordIsEmptyWithAutoDecryptOnAndItsSizes) {
  ScopedEndpoint e(3, 100, 7);
  EXPECT_EQ(e->magic, ZU_Object_MAGIC);
  // An element holds the maximum data size plus 56 bytes: 100 + 56 = 156.
  EXPECT_EQ(e->element_size, 156u);
  EXPECT_EQ(e->depth, 3u);
  EXPECT_EQ(e->domain, 7u);
  EXPECT_EQ(e->flags.load(), qor_internal::kEndpointAutoDecrypt);
  EXPECT_EQ(e->queue.entry_count, 3u);
  EXPECT_EQ(queued(e.get()), 0u);
  EXPECT_EQ(e->labels.size, 0);
  EXPECT_EQ(e->callback, nullptr);
  EXPECT_EQ(e->override_routine.load(), nullptr);
  for (const auto &trigger : e->triggers) EXPECT_EQ(trigger.load(), nullptr);
  const Statistics s = statistics_of(e.get());
  EXPECT_EQ(s.current + s.high_water + s.delivered + s.largest, 0u);
  // The pend starts idle.
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_TIMEOUT);

  // Depth 0 still needs room for the one message it keeps.
  ScopedEndpoint sampling(0, 8, 0, "sampling");
  EXPECT_EQ(sampling->queue.entry_count, 1u);
}

TEST_F(EndpointQueueTest, ElementSizeThatWouldWrapIsRefused) {
  // With 56 bytes added per element, 0xFFFFFFFF - 55 is the smallest maximum that wraps: the sum
  // is exactly 2^32, which leaves 0 in 32 bits. An unchecked sum would produce a tiny element for
  // a huge declared size.
  for (const uint32_t maximum : {0xFFFFFFFFu, 0xFFFFFFFFu - 55u}) {
    ZU_Status status = 99;
    EXPECT_EQ(make_endpoint("too-big", 1, maximum, 0, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  }
}

TEST_F(EndpointQueueTest, DomainOfLiveDeadAndNullHandles) {
  ZU_Status status = 99;
  // 65535 is told apart from the 0 that a null or released handle yields. After the release the
  // pointer serves purely as a handle value that the calls must recognise as dead.
  ZU_Endpoint_Record *e = make_endpoint("domain", 1, 8, 65535, &status);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Endpoint_Get_Domain(e), 65535u);
  EXPECT_EQ(Endpoint_Get_Domain(nullptr), 0u);
  ASSERT_EQ(qor_internal::release_object(e, EndpointTeardown{}), ZU_Status_SUCCESS);
  EXPECT_EQ(Endpoint_Get_Domain(e), 0u);
  ScopedMessage m(tagged_message(1, 0));
  EXPECT_EQ(Endpoint_Deliver(e, m.get(), nullptr, 0, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(Endpoint_Dequeue(e, m.get(), 1, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(Endpoint_Deliver(nullptr, m.get(), nullptr, 0, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(Endpoint_Dequeue(nullptr, m.get(), 1, 1), ZU_Status_INVALID_HANDLE);
}

TEST_F(EndpointQueueTest, EmptyQueueAndNothingToDeliver) {
  ScopedEndpoint e(2, 16);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_EMPTY);
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 0, 1), ZU_Status_EMPTY);
  // With neither a message nor a stream the call is refused before it is counted, unlike the
  // refused streams further down, which do count as delivered.
  EXPECT_EQ(Endpoint_Deliver(e.get(), nullptr, nullptr, 0, 0), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(statistics_of(e.get()).delivered, 0u);
}

// ---------------------------------------------------------------------------
// Depth, overflow, order

TEST_F(EndpointQueueTest, DepthZeroKeepsTheLatestMessageForEveryDequeue) {
  ScopedEndpoint e(0, 16);
  for (uint32_t tag = 1; tag <= 3; ++tag) EXPECT_EQ(deliver_tag(e.get(), tag, 0), 0u);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 3u);
  // At depth 0 a removing dequeue still leaves the entry in place, so a second receive returns the
  // same tag.
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 3u);
  const Statistics s = statistics_of(e.get());
  EXPECT_EQ(s.current, 1u);
  EXPECT_EQ(s.delivered, 3u);
  EXPECT_EQ(s.high_water, 1u);
  EXPECT_EQ(s.largest, 4u);
  EXPECT_EQ(queued(e.get()), 1u);
  // A new delivery replaces it.
  EXPECT_EQ(deliver_tag(e.get(), 4, -5), 0u);
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 4u);
  // The pend stays activated: the entry is still there.
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_SUCCESS);
}

TEST_F(EndpointQueueTest, FullQueueDropsTheMessageSignalsTriggerTwoAndReportsSuccess) {
  ScopedEndpoint e(2, 16);
  TriggerEvent full(0x4);
  associate(e.get(), qor_internal::kEndpointTriggerFull, full.event());
  EXPECT_EQ(deliver_tag(e.get(), 1, 0), 0u);
  EXPECT_EQ(deliver_tag(e.get(), 2, 0), 0u);
  EXPECT_FALSE(full.fired());
  // The third message finds both places taken. It is dropped, yet the sender gets success, and the
  // loss shows in the trigger alone and in delivered = 3 against current = 2.
  EXPECT_EQ(deliver_tag(e.get(), 3, 0), 0u);
  EXPECT_TRUE(full.fired());
  const Statistics s = statistics_of(e.get());
  EXPECT_EQ(s.delivered, 3u);
  EXPECT_EQ(s.current, 2u);
  EXPECT_EQ(s.high_water, 2u);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 1u);
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 2u);
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_EMPTY);
  // The event dies before the endpoint at the end of the scope, so the slot must not keep pointing
  // at it.
  associate(e.get(), qor_internal::kEndpointTriggerFull, nullptr);
}

TEST_F(EndpointQueueTest, HighestPriorityFirstAndEqualPrioritiesInArrivalOrder) {
  ScopedEndpoint e(8, 16);
  // Each pair is tag and priority. Priority 9 gives 2 then 3, priority 5 gives 1, priority 1 gives
  // 4 then 6, and -3 gives 5, which is the order expected below.
  const std::array<std::pair<uint32_t, int32_t>, 6> deliveries = {
      {{1, 5}, {2, 9}, {3, 9}, {4, 1}, {5, -3}, {6, 1}}};
  for (const auto &[tag, priority] : deliveries) EXPECT_EQ(deliver_tag(e.get(), tag, priority), 0u);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  for (const uint32_t expected : {2u, 3u, 1u, 4u, 6u, 5u})
    EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), expected);
}

// Queue [10, 5]: the dequeue of 10 looks at 5, which from then on stays ahead
// of every later message of priority 256 or less.
TEST_F(EndpointQueueTest, LookedAtHeadStaysFirstUpToPriority256) {
  struct Case {
    int32_t later_priority;
    bool later_first;
  };
  // The boundary lies between 256 and 257. A later 256 ties with the held head and loses because
  // it arrived later, while 257 is strictly higher and goes first.
  for (const Case c : {Case{20, false}, Case{256, false}, Case{257, true}, Case{300, true}}) {
    SCOPED_TRACE(c.later_priority);
    ScopedEndpoint e(4, 16);
    EXPECT_EQ(deliver_tag(e.get(), 10, 10), 0u);
    EXPECT_EQ(deliver_tag(e.get(), 5, 5), 0u);
    ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
    EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 10u);
    EXPECT_EQ(deliver_tag(e.get(), 99, c.later_priority), 0u);
    EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), c.later_first ? 99u : 5u);
    EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), c.later_first ? 5u : 99u);
  }
}


// Looking at a head of priority above 256 keeps its own priority: a later
// message of lower priority never overtakes it (what a look reported is what
// the next receive returns), one of higher priority still does, and equal
// priorities stay in arrival order. Heads of 256 or less are held at 256.
TEST_F(EndpointQueueTest, LookedAtHeadAbove256KeepsItsPriority) {
  // An entry can be looked at in two ways: as the new head after the entry before it is removed,
  // or by a read that leaves it queued. Both must pin it alike.
  enum class LookedAtBy { kDequeueOfAHigherEntry, kReadWithoutRemove };
  struct Case {
    int32_t head_priority;
    int32_t later_priority;
    bool later_first;
  };
  // A looked-at head competes with the larger of its own priority and 256. Head 900 against 500
  // stays first, where a flat hold at 256 would let 500 pass. Head -5 counts as 256, so 256 waits
  // and 257 overtakes.
  const Case cases[] = {
      {900, 500, false}, {900, 257, false}, {900, 256, false}, {900, 900, false},
      {900, 901, true},  {300, 299, false}, {257, 257, false}, {257, 258, true},
      {-5, 256, false},  {-5, 257, true},   {256, 256, false}, {256, 257, true},
  };
  for (const LookedAtBy look : {LookedAtBy::kDequeueOfAHigherEntry, LookedAtBy::kReadWithoutRemove}) {
    for (const Case c : cases) {
      SCOPED_TRACE(testing::Message() << "head " << c.head_priority << ", later "
                                      << c.later_priority << ", look "
                                      << static_cast<int>(look));
      ScopedEndpoint e(4, 16);
      ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
      if (look == LookedAtBy::kDequeueOfAHigherEntry) {
        // The highest possible priority makes sure tag 1 leaves first whatever the head's priority
        // is, so its removal is what looks at tag 2.
        EXPECT_EQ(deliver_tag(e.get(), 1, INT32_MAX), 0u);
        EXPECT_EQ(deliver_tag(e.get(), 2, c.head_priority), 0u);
        EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 1u);
      } else {
        EXPECT_EQ(deliver_tag(e.get(), 2, c.head_priority), 0u);
        EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 0, 1), ZU_Status_SUCCESS);
        EXPECT_EQ(tag_of(receiver.get()), 2u);
      }
      EXPECT_EQ(deliver_tag(e.get(), 3, c.later_priority), 0u);
      EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), c.later_first ? 3u : 2u);
      EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), c.later_first ? 2u : 3u);
    }
  }
}
TEST_F(EndpointQueueTest, DequeueWithoutRemoveLeavesTheEntryAndPinsIt) {
  ScopedEndpoint e(4, 16);
  EXPECT_EQ(deliver_tag(e.get(), 1, 3), 0u);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 0, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(tag_of(receiver.get()), 1u);
  EXPECT_EQ(queued(e.get()), 1u);
  // Priority 200 beats the original 3 but not the 256 at which the looked-at head is held, so tag
  // 1 still comes out first.
  EXPECT_EQ(deliver_tag(e.get(), 2, 200), 0u);
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 1u);
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 2u);
}

TEST_F(EndpointQueueTest, StreamFromAStackIsQueuedByItsHeaderPriorityInEitherByteOrder) {
  ScopedEndpoint e(4, 16);
  std::vector<uint8_t> low = built_stream({1, 0, 0, 0}, 100, 1);
  std::vector<uint8_t> high = built_stream({2, 0, 0, 0}, 100, 7);
  // The same header written by a host of the other byte order: every number
  // reversed and byte 0 telling the reader so.
  auto reverse = [&](size_t offset, size_t length) {
    std::reverse(high.begin() + static_cast<std::ptrdiff_t>(offset),
                 high.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  // These are the header's number fields: four bytes each at the listed offsets, two bytes at 16
  // and 18, and eight at 32. The data after the header stays as it is, so the tag can still be
  // read.
  for (const size_t offset : {4u, 8u, 12u, 20u, 24u, 28u}) reverse(offset, 4);
  reverse(16, 2);
  reverse(18, 2);
  reverse(32, 8);
  // Exclusive or flips the marks whatever the host's own order is, so the header reads as foreign
  // on either kind of host.
  high[0] ^= ZU_MESSAGE_FORMAT_BIG_ENDIAN;
  high[1] ^= ZU_MESSAGE_FORMAT_BIG_ENDIAN;
  EXPECT_EQ(deliver_stream(e.get(), low), 0u);
  EXPECT_EQ(deliver_stream(e.get(), high), 0u);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 2u);
  // The order alone would not prove that the header was converted. A priority of 7 read unswapped
  // is 0x07000000, which also sorts ahead of 1, so the exact value is checked.
  EXPECT_EQ(ZU_Message_get_Priority(receiver.get(), nullptr), 7);
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 1u);
}

// ---------------------------------------------------------------------------
// Sizes

TEST_F(EndpointQueueTest, StreamLargerThanAnElementIsRefusedButCounted) {
  struct Case {
    uint32_t data_size;
    ZU_Status expected;
  };
  for (const bool as_stream : {false, true}) {
    // The endpoint takes 32 bytes of data: 32 just fits and 33 is the first size refused. Each
    // size is sent both as a message and as a raw stream, because delivery takes a different input
    // in the two cases.
    for (const Case c : {Case{32, 0}, Case{33, ZU_Status_TOO_BIG}, Case{60, ZU_Status_TOO_BIG}}) {
      SCOPED_TRACE(testing::Message() << "stream " << as_stream << " size " << c.data_size);
      ScopedEndpoint e(2, 32);
      const std::vector<uint8_t> data(c.data_size, 0xAB);
      ZU_Status status;
      if (as_stream) {
        status = deliver_stream(e.get(), built_stream(data, 100, 0));
      } else {
        ScopedMessage m(make_message(64, nullptr, nullptr, 0));
        put_data(m.get(), data.data(), c.data_size);
        status = Endpoint_Deliver(e.get(), m.get(), nullptr, 0, 0);
      }
      EXPECT_EQ(status, c.expected);
      const Statistics s = statistics_of(e.get());
      // A refused delivery still counts and still raises the largest payload, so the statistics
      // show what was sent and not just what was queued.
      EXPECT_EQ(s.delivered, 1u);
      EXPECT_EQ(s.largest, c.data_size);
      EXPECT_EQ(queued(e.get()), c.expected == 0 ? 1u : 0u);
    }
  }
}

// Stream sizes close to 4 GiB must not wrap past the element-size check.
TEST_F(EndpointQueueTest, SizeCheckDoesNotWrapNearFourGigabytes) {
  ScopedEndpoint e(2, 32);
  const std::vector<uint8_t> stream = built_stream({1, 2, 3, 4}, 100, 0);
  // Adding the 56 bytes of element overhead in 32 bits would turn 0xFFFFFFF0 into 40, a size that
  // seems to fit. The vector holds just a header and 4 bytes, so the refusal must come before the
  // claimed length is read.
  for (const uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFF8u}) {
    EXPECT_EQ(Endpoint_Deliver(e.get(), nullptr, stream.data(), size, 0), ZU_Status_TOO_BIG);
  }
  EXPECT_EQ(queued(e.get()), 0u);
  EXPECT_EQ(statistics_of(e.get()).delivered, 3u);
}

TEST_F(EndpointQueueTest, StreamShorterThanItsHeaderSaysIsRefused) {
  ScopedEndpoint e(2, 64);
  const std::vector<uint8_t> good = built_stream({1, 2, 3, 4}, 100, 0);
  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back(good.begin(), good.begin() + 20);  // not even a header
  bad.emplace_back(good.begin(), good.end() - 1);     // data cut short
  std::vector<uint8_t> unsigned_signature = good;     // a signature that is not there
  unsigned_signature[2] |= ZU_MESSAGE_STREAM_FLAG_SIGNED;
  // Offset 16 holds the signature size. It now announces 8 bytes that the stream does not contain.
  qor_internal::store_field<uint16_t>(unsigned_signature.data(), 16, 8);
  bad.push_back(unsigned_signature);
  std::vector<uint8_t> ciphertext_missing = good;  // encrypted payload longer than the stream
  ciphertext_missing[2] |= ZU_MESSAGE_STREAM_FLAG_ENCRYPTED;
  // Offset 8 holds the size of the payload as carried in the stream. It claims 16 bytes while 4
  // follow the header.
  qor_internal::store_field<uint32_t>(ciphertext_missing.data(), 8, 16);
  bad.push_back(ciphertext_missing);
  for (const auto &stream : bad) EXPECT_EQ(deliver_stream(e.get(), stream), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(queued(e.get()), 0u);
  EXPECT_EQ(statistics_of(e.get()).delivered, 4u);
  // The largest payload stays at 4 although one header claimed 16 bytes of ciphertext, so the
  // statistic follows the clear data size.
  EXPECT_EQ(statistics_of(e.get()).largest, 4u);
  // The unmodified stream is accepted afterwards, which shows that the refusals left the endpoint
  // usable and took no queue place.
  EXPECT_EQ(deliver_stream(e.get(), good), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(e.get()), 1u);
}

TEST_F(EndpointQueueTest, EncryptedStreamWhoseClearDataExceedsTheEndpointIsRefused) {
  ScopedEndpoint e(2, 64);
  std::vector<uint8_t> stream = built_stream(std::vector<uint8_t>(16, 1), 100, 0);
  stream[2] |= ZU_MESSAGE_STREAM_FLAG_ENCRYPTED;
  // The 16 payload bytes would fit easily. The header's clear size at offset 4 decides, because
  // that is what a receiver would have to hold: 65 is one over the limit and 64 is accepted.
  qor_internal::store_field<uint32_t>(stream.data(), 4, 65);  // clear data size
  EXPECT_EQ(deliver_stream(e.get(), stream), ZU_Status_TOO_BIG);
  qor_internal::store_field<uint32_t>(stream.data(), 4, 64);
  EXPECT_EQ(deliver_stream(e.get(), stream), ZU_Status_SUCCESS);
}

// ---------------------------------------------------------------------------
// Reading, verification, decryption

// A read that fails because the receiving message is too small (or missing)
// leaves the entry queued, so another receive with a larger message still
// gets it.
TEST_F(EndpointQueueTest, ATooSmallMessageLeavesTheEntryQueued) {
  ScopedEncryptor cipher(kPaddingCipher);
  ScopedEndpoint e(2, 64);
  ScopedMessage sender(make_message(64, cipher.get(), nullptr, ZU_Message_Option_ENCRYPT));
  const std::vector<uint8_t> clear(16, 0x11);
  put_data(sender.get(), clear.data(), 16);
  // The last argument asks for crypto to be applied, so the queued entry holds ciphertext and the
  // receiver needs the cipher to open it.
  EXPECT_EQ(Endpoint_Deliver(e.get(), sender.get(), nullptr, 0, 1), ZU_Status_SUCCESS);

  ScopedMessage too_small(make_message(4, cipher.get(), nullptr, 0));
  // The message has room for 4 bytes and the data is 16. That is a fault of the receiver and not
  // of the entry, so the entry must survive for a larger message.
  EXPECT_EQ(Endpoint_Dequeue(e.get(), too_small.get(), 1, 1), ZU_Status_TOO_BIG);
  EXPECT_EQ(Endpoint_Dequeue(e.get(), nullptr, 1, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(queued(e.get()), 1u);
  // The pend must still be activated, otherwise a thread that waits before it receives would never
  // learn of the entry that was left.
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_SUCCESS);

  ScopedMessage receiver(make_message(64, cipher.get(), nullptr, 0));
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(data_of(receiver.get()), clear);
  EXPECT_EQ(queued(e.get()), 0u);
  // Neither failed read may count as a discard, because the entry was finally received.
  EXPECT_EQ(qor_internal::endpoint_discarded_entries(e.get()), 0u);
}

// An entry that the endpoint's messages cannot open because of their
// security state (no encryptor for an encrypted payload, whatever the other
// flags claim) would fail every receive: it is reported once, removed and
// counted, and the entries behind it are received.
TEST_F(EndpointQueueTest, AnEntryTheMessageCannotOpenIsReportedOnceAndRemoved) {
  // The second value sets all flag bits. Signature flags on top of the encrypted one must not lead
  // to a different outcome.
  for (const uint8_t flags : {uint8_t{ZU_MESSAGE_STREAM_FLAG_ENCRYPTED}, uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    ScopedEndpoint e(4, 64);
    std::vector<uint8_t> stream = built_stream(std::vector<uint8_t>(16, 1), 100, 0);
    stream[2] = flags;
    ASSERT_EQ(deliver_stream(e.get(), stream), ZU_Status_SUCCESS);
    // Priority -1 puts this entry behind the unreadable one at priority 0, so it is received only
    // if that one is removed.
    ASSERT_EQ(deliver_tag(e.get(), 77, -1), ZU_Status_SUCCESS);

    ScopedMessage no_decryptor(make_message(64, nullptr, nullptr, 0));
    // A retry with the same kind of message could never succeed. Left in place, the entry would
    // block the head of the queue for good.
    EXPECT_EQ(Endpoint_Dequeue(e.get(), no_decryptor.get(), 1, 1), ZU_Status_NOT_SUPPORTED);
    EXPECT_EQ(queued(e.get()), 1u);
    EXPECT_EQ(qor_internal::endpoint_discarded_entries(e.get()), 1u);
    EXPECT_EQ(dequeue_tag(e.get(), no_decryptor.get()), 77u);
    EXPECT_EQ(queued(e.get()), 0u);
  }
}

TEST_F(EndpointQueueTest, AutoDecryptOffReportsSignedAndEncryptedMessagesFilled) {
  ScopedEncryptor cipher(kPaddingCipher);
  ScopedEncryptor signer(kChecksumSigner);
  ScopedEndpoint e(4, 64);
  // Auto-decrypt is the one flag set on a new endpoint, so storing 0 switches it off and nothing
  // else.
  e->flags.store(0);
  const std::vector<uint8_t> clear = {1, 2, 3, 4, 5, 6};

  ScopedMessage encrypted(make_message(64, cipher.get(), nullptr, ZU_Message_Option_ENCRYPT));
  put_data(encrypted.get(), clear.data(), 6);
  ASSERT_EQ(Endpoint_Deliver(e.get(), encrypted.get(), nullptr, 0, 1), ZU_Status_SUCCESS);
  ScopedMessage receiver(make_message(64, cipher.get(), signer.get(), 0));
  // The status tells the caller that the message was received but is still protected. It is not a
  // failed read: the message is filled and the entry is gone.
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_ENCRYPTED_NOT_DECRYPTED);
  // The message holds the stream's data: the ciphertext, at the clear size.
  std::vector<uint8_t> ciphertext(6);
  // The test cipher's output is the clear byte combined with 0x5A by exclusive or, so 1 becomes
  // 0x5B. Six bytes are compared because the message keeps the clear size and drops the padding.
  for (size_t i = 0; i < 6; ++i) ciphertext[i] = clear[i] ^ 0x5A;
  EXPECT_EQ(data_of(receiver.get()), ciphertext);
  EXPECT_EQ(queued(e.get()), 0u);

  ScopedMessage signed_(make_message(64, nullptr, signer.get(), ZU_Message_Option_SIGN));
  put_data(signed_.get(), clear.data(), 6);
  ASSERT_EQ(Endpoint_Deliver(e.get(), signed_.get(), nullptr, 0, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_SIGNED_NOT_VERIFIED);
  EXPECT_EQ(data_of(receiver.get()), clear);
  EXPECT_EQ(queued(e.get()), 0u);
  // Neither the signer nor the cipher may have been called, although the receiving message carries
  // both.
  EXPECT_EQ(signer.context()->verify_calls, 0u);
  EXPECT_EQ(cipher.context()->decrypt_calls, 0u);
}

// With auto-decrypt on every protected message is opened: an encrypted one
// is decrypted whether or not it is signed, and a signature is checked over
// what it covers (the ciphertext before decrypting, the clear data after).
TEST_F(EndpointQueueTest, AutoDecryptOpensEveryProtectedMessage) {
  enum Protection { kEncrypted, kSigned, kEncryptedThenSigned, kSignedThenEncrypted };
  for (const Protection protection :
       {kEncrypted, kSigned, kEncryptedThenSigned, kSignedThenEncrypted}) {
    SCOPED_TRACE(protection);
    ScopedEncryptor cipher(kPaddingCipher);
    ScopedEncryptor signer(kChecksumSigner);
    ScopedEndpoint e(2, 64);
    // Both conditions are true for the last two values, which differ in the order in which the
    // steps are applied.
    const bool encrypt = protection != kSigned;
    const bool sign = protection != kEncrypted;
    uint32_t options = (encrypt ? ZU_Message_Option_ENCRYPT : 0u) |
                       (sign ? ZU_Message_Option_SIGN : 0u);
    // For this order the clear data is signed by an explicit call before the stream is written,
    // and writing the stream then encrypts. The other combinations leave all crypto work to the
    // writing of the stream.
    if (protection == kSignedThenEncrypted) options |= ZU_Message_Option_ONCE;
    ScopedMessage sender(make_message(64, encrypt ? cipher.get() : nullptr,
                                      sign ? signer.get() : nullptr, options));
    const std::vector<uint8_t> clear = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42};
    put_data(sender.get(), clear.data(), static_cast<uint32_t>(clear.size()));
    if (protection == kSignedThenEncrypted) {
      ASSERT_EQ(ZU_Message_Sign(sender.get(), 0), 0u);
    }
    const std::vector<uint8_t> stream = secure_stream(sender.get());
    const uint8_t flags = stream[2];
    // This flag tells the reader what the signature covers, and so whether to verify before or
    // after decrypting. It must be set for exactly one of the four combinations.
    EXPECT_EQ((flags & ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT) != 0,
              protection == kEncryptedThenSigned);
    ASSERT_EQ(deliver_stream(e.get(), stream), ZU_Status_SUCCESS);

    // The receiver has both objects in each case. The call counts below show that just the ones
    // the stream's flags ask for are used, once each.
    ScopedMessage receiver(make_message(64, cipher.get(), signer.get(), 0));
    EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_SUCCESS);
    EXPECT_EQ(data_of(receiver.get()), clear);
    EXPECT_EQ(cipher.context()->decrypt_calls, encrypt ? 1u : 0u);
    EXPECT_EQ(signer.context()->verify_calls, sign ? 1u : 0u);
  }
}

// A message that fails verification or decryption will fail again: its entry
// is removed and the failure reported with the message filled.
TEST_F(EndpointQueueTest, VerifyOrDecryptFailureRemovesTheEntryAndReportsIt) {
  struct Case {
    bool tamper_signature;
    ZU_Status decrypt_failure;
    ZU_Status expected;
  };
  // The first case fails at the signature. The second leaves the signature intact and makes the
  // cipher fail, so verification passes and the error comes from decrypting.
  for (const Case c : {Case{true, 0, ZU_Status_VERIFY_FAILED},
                       Case{false, ZU_Status_INVALID_PARAMETER, ZU_Status_INVALID_PARAMETER}}) {
    ScopedEncryptor cipher(kPaddingCipher);
    ScopedEncryptor signer(kChecksumSigner);
    ScopedEndpoint e(2, 64);
    ScopedMessage sender(make_message(64, cipher.get(), signer.get(),
                                      ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN));
    const std::vector<uint8_t> clear = {1, 2, 3};
    put_data(sender.get(), clear.data(), 3);
    std::vector<uint8_t> stream = secure_stream(sender.get());
    // The signature ends the stream, so flipping the last byte damages it and leaves the header
    // and the ciphertext whole.
    if (c.tamper_signature) stream.back() ^= 0xFF;
    ASSERT_EQ(deliver_stream(e.get(), stream), ZU_Status_SUCCESS);
    ASSERT_EQ(deliver_tag(e.get(), 77, -1), ZU_Status_SUCCESS);

    ScopedMessage receiver(make_message(64, cipher.get(), signer.get(), 0));
    // The failure is set after the stream was produced, so it affects decrypting alone. It stays
    // set for the later dequeue of tag 77, which is clear and does not need the cipher.
    cipher.context()->fail_with = c.decrypt_failure;
    EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), c.expected);
    // Size and label are filled in despite the error, so a receiver can tell which message failed.
    EXPECT_EQ(ZU_Message_get_Data_Size(receiver.get(), nullptr), 3u);
    EXPECT_EQ(ZU_Message_get_Label(receiver.get(), nullptr),
              ZU_Message_get_Label(sender.get(), nullptr));
    EXPECT_EQ(queued(e.get()), 1u);
    EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 77u);
  }
}

// ---------------------------------------------------------------------------
// Payload conversion

const data_interchange_Format_Element kTwoWords[] = {{"words", 2, 4, 'i'}};
const data_interchange_Format_Element kThreeWords[] = {{"words", 3, 4, 'i'}};
data_interchange_Format_Packet two_words_packet() {
  data_interchange_Format_Packet packet{};
  std::strcpy(packet.name, "two");
  packet.count = 1;
  // The size must agree with the elements: 2 items of 4 bytes make 8. The three-word packet has 3
  // times 4, which is 12.
  packet.size = 8;
  packet.elements = const_cast<data_interchange_Format_Element *>(kTwoWords);
  return packet;
}
data_interchange_Format_Packet three_words_packet() {
  data_interchange_Format_Packet packet{};
  std::strcpy(packet.name, "three");
  packet.count = 1;
  packet.size = 12;
  packet.elements = const_cast<data_interchange_Format_Element *>(kThreeWords);
  return packet;
}
// The routines below hand out addresses of these objects, so they have to outlive the calls and
// are kept at namespace scope.
data_interchange_Format_Packet g_two_words = two_words_packet();
data_interchange_Format_Packet g_three_words = three_words_packet();
uint32_t g_label_seen = 0;

// The three kinds differ in how the description is obtained: kind 0 fills a pointer, kind 1 also
// gets the label, and kind 2 gets the label and returns the pointer. The recorded label lets the
// test check the argument.
void kind0_routine(data_interchange_Format_Packet **packet) { *packet = &g_two_words; }
void kind1_routine(uint32_t label, data_interchange_Format_Packet **packet) {
  g_label_seen = label;
  *packet = &g_two_words;
}
data_interchange_Format_Packet *kind2_routine(uint32_t label) {
  g_label_seen = label;
  return &g_two_words;
}
void no_packet_routine(data_interchange_Format_Packet **packet) { *packet = nullptr; }
void long_description_routine(data_interchange_Format_Packet **packet) {
  *packet = &g_three_words;
}

template <class Routine>
void (*as_plain(Routine routine))() {
  // A function pointer may be stored under another function type, but it must be cast back before
  // it is called. The kind stored beside it carries that information.
  return reinterpret_cast<void (*)()>(routine);
}

TEST_F(EndpointQueueTest, ForeignPayloadIsConvertedByTheLabelsDescription) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each four-byte word is reversed on its own: 1 2 3 4 becomes 4 3 2 1. Reversing all eight bytes
  // as one would give 8 7 6 5 first.
  const std::vector<uint8_t> swapped = {4, 3, 2, 1, 8, 7, 6, 5};
  struct Case {
    uint32_t record_label;
    uint32_t kind;
    void (*routine)();
    uint32_t foreign;
    bool converted;
  };
  // The first three cases convert, one per kind. The others leave the data alone and still
  // succeed, because it is already in host order, the label has no record, or the routine supplies
  // no packet.
  const Case cases[] = {
      {300, 0, as_plain(&kind0_routine), 1, true},
      {300, 1, as_plain(&kind1_routine), 1, true},
      {300, 2, as_plain(&kind2_routine), 1, true},
      {300, 0, as_plain(&kind0_routine), 0, false},   // already in host format
      {301, 0, as_plain(&kind0_routine), 1, false},   // no record for the label
      {300, 0, as_plain(&no_packet_routine), 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " label " << c.record_label);
    ScopedEndpoint e(2, 64);
    // This record for label 999 must be passed over. Its routine supplies no packet, so choosing
    // it by mistake would leave the data unconverted and fail the converting cases.
    add_label_record(e.get(), 999, 0, as_plain(&no_packet_routine));
    add_label_record(e.get(), c.record_label, c.kind, c.routine);
    g_label_seen = 0;
    ASSERT_EQ(deliver_stream(e.get(), built_stream(data, 300, 0, c.foreign)), ZU_Status_SUCCESS);
    ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
    EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_SUCCESS);
    EXPECT_EQ(data_of(receiver.get()), c.converted ? swapped : data);
    if (c.converted && c.kind != 0) {
      EXPECT_EQ(g_label_seen, 300u);
    }
  }
}

// The conversion is bounded by the payload, not the message's buffer: a
// description longer than the payload converts what is there, touches
// nothing beyond it, and is reported.
TEST_F(EndpointQueueTest, ConversionStopsAtThePayloadAndReportsADescriptionTooLong) {
  ScopedEndpoint e(2, 64);
  // The description covers 12 bytes and the payload has 8, so the two words present are swapped
  // and the third does not exist.
  add_label_record(e.get(), 300, 0, as_plain(&long_description_routine));
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(deliver_stream(e.get(), built_stream(data, 300, 0, 1)), ZU_Status_SUCCESS);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  auto *buffer = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(receiver.get(), nullptr));
  // The buffer is larger than the payload, so a third word would be converted inside valid memory
  // without a crash. The fill pattern makes such a write visible in bytes 8 to 63.
  std::memset(buffer, 0xEE, 64);
  EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), ZU_Status_INVALID_FORMAT_PACKET);
  EXPECT_EQ(data_of(receiver.get()), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  for (int i = 8; i < 64; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;
  // The entry is removed although the call reports an error, since the description would be just
  // as wrong the next time.
  EXPECT_EQ(queued(e.get()), 0u);
}

// ---------------------------------------------------------------------------
// Callback, override

struct CallbackLog {
  std::vector<uint32_t> tags;
  ZU_Endpoint_Record *endpoint = nullptr;
  // One count is stored per call. It shows whether the entry had already left the queue when the
  // callback ran.
  std::vector<uint32_t> queued_during_call;
};

// Runs inside Endpoint_Deliver on the delivering thread, so the log needs no lock of its own in
// these tests.
ZU_Status log_callback(ZU_Message_Type message, void *argument) {
  auto *log = static_cast<CallbackLog *>(argument);
  log->tags.push_back(tag_of(message));
  // Still under the endpoint's (recursive) mutex.
  log->queued_during_call.push_back(queued(log->endpoint));
  return ZU_Status_SUCCESS;
}

void install_callback(ZU_Endpoint_Record *e, ZU_Message_Type message, CallbackLog *log,
                      uint32_t remove) {
  log->endpoint = e;
  // The four fields belong together, so they are set under the mutex and a delivery cannot see
  // half of them. The endpoint keeps bare pointers to the message and the log, so both must
  // outlive the deliveries that follow.
  ASSERT_EQ(port_Mutex_Lock(e->mutex, QOR_WAIT_FOREVER), port_Status_SUCCESS);
  e->callback = &log_callback;
  e->callback_message = message;
  e->callback_argument = log;
  e->callback_remove = remove;
  ASSERT_EQ(port_Mutex_Unlock(e->mutex), port_Status_SUCCESS);
}

TEST_F(EndpointQueueTest, RemovingCallbackTakesEachDeliveryAndLeavesNothingToWakeFor) {
  ScopedEndpoint e(4, 16);
  TriggerEvent delivered(0x1);
  associate(e.get(), qor_internal::kEndpointTriggerDelivered, delivered.event());
  ScopedMessage callback_message(make_message(64, nullptr, nullptr, 0));
  CallbackLog log;
  install_callback(e.get(), callback_message.get(), &log, 1);
  EXPECT_EQ(deliver_tag(e.get(), 1, 0), 0u);
  EXPECT_EQ(deliver_tag(e.get(), 2, 0), 0u);
  EXPECT_EQ(log.tags, (std::vector<uint32_t>{1, 2}));
  // With remove set, the entry is out of the queue before the callback runs, so each call sees 0.
  EXPECT_EQ(log.queued_during_call, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(queued(e.get()), 0u);
  EXPECT_EQ(statistics_of(e.get()).delivered, 2u);
  // Nothing is left to receive, so the pend must be idle and the trigger silent. A waiter woken
  // here would find the queue empty.
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_TIMEOUT);
  EXPECT_FALSE(delivered.fired());
  associate(e.get(), qor_internal::kEndpointTriggerDelivered, nullptr);
}

// A callback that leaves entries queued sees each delivered message itself,
// not whatever happens to be at the head of the queue.
TEST_F(EndpointQueueTest, CopyingCallbackSeesEachDeliveredMessage) {
  ScopedEndpoint e(4, 16);
  ScopedMessage callback_message(make_message(64, nullptr, nullptr, 0));
  CallbackLog log;
  install_callback(e.get(), callback_message.get(), &log, 0);
  // Priority 9 keeps tag 1 at the head while 2 and 3 arrive. A callback that was given the head
  // would log 1, 1, 1, and the expected 1, 2, 3 rules that out.
  EXPECT_EQ(deliver_tag(e.get(), 1, 9), 0u);
  EXPECT_EQ(deliver_tag(e.get(), 2, 1), 0u);
  EXPECT_EQ(deliver_tag(e.get(), 3, 1), 0u);
  EXPECT_EQ(log.tags, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(log.queued_during_call, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_SUCCESS);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  for (const uint32_t expected : {1u, 2u, 3u})
    EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), expected);
}

TEST_F(EndpointQueueTest, CallbackIsNotCalledWhenItsMessageCannotTakeTheEntry) {
  ScopedEndpoint e(4, 16);
  // The callback's message has room for 2 bytes and the tag needs 4. The delivery still succeeds,
  // and the entry stays queued with the pend activated, so an ordinary receive can pick it up.
  ScopedMessage too_small(make_message(2, nullptr, nullptr, 0));
  CallbackLog log;
  install_callback(e.get(), too_small.get(), &log, 1);
  EXPECT_EQ(deliver_tag(e.get(), 5, 0), 0u);
  EXPECT_TRUE(log.tags.empty());
  EXPECT_EQ(queued(e.get()), 1u);
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_SUCCESS);
  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 5u);
}

struct OverrideCall {
  int calls = 0;
  ZU_Endpoint_Type endpoint = nullptr;
  ZU_Message_Type message = nullptr;
  const void *stream = nullptr;
  uint32_t stream_size = 0;
  uint32_t secure = 0;
};

// Stores its arguments unchanged for comparison. The error it returns must not reach the sender,
// who gets SUCCESS from Endpoint_Deliver.
ZU_Status record_override(ZU_Endpoint_Type endpoint, void *argument, ZU_Message_Type message,
                          const void *stream, uint32_t stream_size, uint32_t secure) {
  auto *call = static_cast<OverrideCall *>(argument);
  ++call->calls;
  call->endpoint = endpoint;
  call->message = message;
  call->stream = stream;
  call->stream_size = stream_size;
  call->secure = secure;
  return ZU_Status_PORT_ERROR;  // ignored
}

TEST_F(EndpointQueueTest, OverrideReplacesDeliveryEntirely) {
  ScopedEndpoint e(2, 16);
  TriggerEvent delivered(0x1);
  associate(e.get(), qor_internal::kEndpointTriggerDelivered, delivered.event());
  OverrideCall call;
  qor_internal::endpoint_set_override(e.get(), &record_override, &call);
  ScopedMessage m(tagged_message(1, 0));
  EXPECT_EQ(Endpoint_Deliver(e.get(), m.get(), nullptr, 0, 1), ZU_Status_SUCCESS);
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.endpoint, e.get());
  EXPECT_EQ(call.message, m.get());
  EXPECT_EQ(call.stream, nullptr);
  EXPECT_EQ(call.secure, 1u);
  const std::vector<uint8_t> stream = built_stream({1, 2}, 100, 0);
  // Even a stream that would be refused goes to the override untouched.
  EXPECT_EQ(Endpoint_Deliver(e.get(), nullptr, stream.data(), 0xFFFFFFFFu, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(call.calls, 2);
  EXPECT_EQ(call.stream, stream.data());
  EXPECT_EQ(call.stream_size, 0xFFFFFFFFu);
  EXPECT_EQ(queued(e.get()), 0u);
  const Statistics s = statistics_of(e.get());
  // None of the counters moves, because an overridden delivery bypasses the endpoint's own
  // bookkeeping along with the queue and the trigger.
  EXPECT_EQ(s.delivered + s.largest + s.high_water, 0u);
  EXPECT_FALSE(delivered.fired());

  // A null routine restores normal delivery. The next message is queued and fires the trigger, and
  // the override's call count stays at 2.
  qor_internal::endpoint_set_override(e.get(), nullptr, nullptr);
  EXPECT_EQ(Endpoint_Deliver(e.get(), m.get(), nullptr, 0, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(call.calls, 2);
  EXPECT_EQ(queued(e.get()), 1u);
  EXPECT_TRUE(delivered.fired());
  associate(e.get(), qor_internal::kEndpointTriggerDelivered, nullptr);
}

// ---------------------------------------------------------------------------
// Triggers, pend, timestamps

TEST_F(EndpointQueueTest, TriggersReportArrivalAndEmptyingAndStaleArrivalsAreCleared) {
  ScopedEndpoint e(4, 16);
  TriggerEvent delivered(0x1);
  TriggerEvent emptied(0x2);
  associate(e.get(), qor_internal::kEndpointTriggerDelivered, delivered.event());
  associate(e.get(), qor_internal::kEndpointTriggerEmptied, emptied.event());
  EXPECT_EQ(deliver_tag(e.get(), 1, 0), 0u);
  EXPECT_EQ(deliver_tag(e.get(), 2, 0), 0u);
  EXPECT_TRUE(delivered.fired());
  EXPECT_FALSE(emptied.fired());
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_SUCCESS);

  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 1u);
  // One entry remains after the first dequeue, so the arrival signal is still true and is kept.
  EXPECT_TRUE(delivered.fired());
  EXPECT_FALSE(emptied.fired());
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 2u);
  // Taking the last entry clears the arrival signal and raises the emptied one, and the pend goes
  // idle. Otherwise a waiter could wake for a message that is already gone.
  EXPECT_FALSE(delivered.fired());
  EXPECT_TRUE(emptied.fired());
  EXPECT_EQ(qor_internal::endpoint_pend_wait(e.get(), 0), ZU_Status_TIMEOUT);
  associate(e.get(), qor_internal::kEndpointTriggerDelivered, nullptr);
  associate(e.get(), qor_internal::kEndpointTriggerEmptied, nullptr);
}

// The seconds need more than 32 bits, so a value cut short on the way would come back as 5.
void fixed_timestamp(uint64_t *seconds, uint32_t *fraction) {
  *seconds = 0x100000005ull;
  *fraction = 77;
}

TEST_F(EndpointQueueTest, TimestampRoutineStampsTheReceiveTime) {
  ScopedEndpoint e(4, 16);
  // The setter returns the routine now in force, not the one it replaced: the new pointer here and
  // null after the reset.
  EXPECT_EQ(ZU_Set_Timestamp_Function(&fixed_timestamp), &fixed_timestamp);
  EXPECT_EQ(qor_internal::endpoint_timestamp_routine(), &fixed_timestamp);
  EXPECT_EQ(deliver_tag(e.get(), 1, 0), 0u);
  // The routine is removed before anything is dequeued. Tag 1 still carries the stamp, so the time
  // is taken at delivery, and tag 2, delivered without a routine, reads as zero.
  EXPECT_EQ(ZU_Set_Timestamp_Function(nullptr), nullptr);
  EXPECT_EQ(deliver_tag(e.get(), 2, 0), 0u);

  ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
  uint64_t seconds = 0;
  uint32_t fraction = 0;
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 1u);
  ASSERT_EQ(ZU_Message_get_Receive_Timestamp(receiver.get(), &seconds, &fraction), 0u);
  EXPECT_EQ(seconds, 0x100000005ull);
  EXPECT_EQ(fraction, 77u);
  EXPECT_EQ(dequeue_tag(e.get(), receiver.get()), 2u);
  ASSERT_EQ(ZU_Message_get_Receive_Timestamp(receiver.get(), &seconds, &fraction), 0u);
  EXPECT_EQ(seconds, 0u);
  EXPECT_EQ(fraction, 0u);
}

TEST_F(EndpointQueueTest, ReleaseAbortsAWaiterAndWaitsForItToLeave) {
  ZU_Status status = 99;
  // Made by hand and not as a ScopedEndpoint, because the release is the step under test and must
  // happen once, while the thread is waiting.
  ZU_Endpoint_Record *e = make_endpoint("waited-on", 2, 16, 0, &status);
  ASSERT_NE(e, nullptr);
  std::atomic<ZU_Status> waited{99};
  std::thread waiter([&] { waited = qor_internal::endpoint_pend_wait(e, QOR_WAIT_FOREVER); });
  while (e->pend_waiters.load() == 0) std::this_thread::yield();
  // The loop before this call has seen the waiter counted in, so the release meets a thread that
  // is in the wait. It must wake that thread and let it leave before the record goes away.
  EXPECT_EQ(qor_internal::release_object(e, EndpointTeardown{}), ZU_Status_SUCCESS);
  waiter.join();
  EXPECT_EQ(waited.load(), ZU_Status_ABORTED);
}

std::atomic<uint32_t> g_allocations{0};
// Counts the library's allocations while installed. The counter is atomic, so a call from another
// thread would be counted correctly as well.
int count_allocation(void *, size_t) {
  g_allocations++;
  return 0;
}

// The queue is made at creation: delivery and dequeue (with decryption, once
// the receive message has its crypto area) take no memory.
TEST_F(EndpointQueueTest, DeliveryAndDequeueAllocateNothing) {
  ScopedEncryptor cipher(kPaddingCipher);
  ScopedEndpoint e(4, 64);
  ScopedMessage clear(tagged_message(1, 0));
  ScopedMessage encrypted(make_message(64, cipher.get(), nullptr, ZU_Message_Option_ENCRYPT));
  const std::vector<uint8_t> data(32, 3);
  put_data(encrypted.get(), data.data(), 32);
  ScopedMessage receiver(make_message(64, cipher.get(), nullptr, 0));
  // Warm-up: the messages lay out their crypto areas on first use.
  ASSERT_EQ(Endpoint_Deliver(e.get(), encrypted.get(), nullptr, 0, 1), 0u);
  ASSERT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), 0u);

  g_allocations = 0;
  // The handler goes in after the warm-up, so the first-use setup of the crypto areas is not
  // counted.
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(&count_allocation), port_Status_SUCCESS);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Endpoint_Deliver(e.get(), clear.get(), nullptr, 0, 0), 0u);
    EXPECT_EQ(Endpoint_Deliver(e.get(), encrypted.get(), nullptr, 0, 1), 0u);
    EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), 0u);
    EXPECT_EQ(Endpoint_Dequeue(e.get(), receiver.get(), 1, 1), 0u);
  }
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(nullptr), port_Status_SUCCESS);
  EXPECT_EQ(g_allocations.load(), 0u);
  // Both messages go through the same receiver. The comparison expects the encrypted one to come
  // out last in each round, decrypted to its 32 clear bytes.
  EXPECT_EQ(data_of(receiver.get()), data);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(EndpointQueueTest, ConcurrentDeliveryAndDequeueLoseAndReorderNothing) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kPerProducer = 400;
  constexpr uint32_t kTotal = kProducers * kPerProducer;
  // The depth equals the 1600 messages sent, so the queue cannot overflow and a missing tag would
  // mean a real loss.
  ScopedEndpoint e(kTotal, 16);
  std::atomic<uint32_t> received{0};
  std::atomic<bool> stop_reader{false};

  auto consume = [&](std::vector<uint32_t> *tags) {
    ScopedMessage receiver(make_message(64, nullptr, nullptr, 0));
    while (received.load() < kTotal) {
      const ZU_Status status = Endpoint_Dequeue(e.get(), receiver.get(), 1, 1);
      if (status == ZU_Status_SUCCESS) {
        tags->push_back(tag_of(receiver.get()));
        // Whoever takes the last message wakes a consumer that is still waiting, since no further
        // delivery will come to do it.
        if (received.fetch_add(1) + 1 == kTotal) port_Pend_Abort_All(e->pend);
      } else {
        ASSERT_EQ(status, ZU_Status_EMPTY);
        const ZU_Status waited = qor_internal::endpoint_pend_wait(e.get(), QOR_WAIT_FOREVER);
        // An aborted wait is a normal result here. The loop condition then decides whether
        // anything is left to receive.
        ASSERT_TRUE(waited == ZU_Status_SUCCESS || waited == ZU_Status_ABORTED) << waited;
      }
    }
  };
  std::vector<uint32_t> first, second;
  std::thread consumer1(consume, &first);
  std::thread consumer2(consume, &second);
  // Statistics are read while they change.
  std::thread reader([&] {
    uint32_t last = 0;
    while (!stop_reader.load()) {
      const uint32_t now = read_counter(e->statistics.messages_delivered);
      // The counter may be read at any moment during a delivery, so no exact value is known. It
      // must just never go backwards.
      EXPECT_GE(now, last);
      last = now;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      ScopedMessage m(make_message(64, nullptr, nullptr, 0));
      auto *data = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(m.get(), nullptr));
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        // The producer sits in the upper half and its sequence number in the lower: producer 2,
        // message 5 is 0x20005. 400 messages per producer stay well within 16 bits.
        const uint32_t tag = p << 16 | i;
        // Each producer refills one message buffer right after delivering it, so tags would be
        // corrupted if the queue referred to the sender's memory.
        std::memcpy(data, &tag, sizeof tag);
        ZU_Message_set_Data_Size(m.get(), sizeof tag);
        EXPECT_EQ(Endpoint_Deliver(e.get(), m.get(), nullptr, 0, 0), ZU_Status_SUCCESS);
      }
    });
  }
  for (auto &t : producers) t.join();
  consumer1.join();
  consumer2.join();
  stop_reader = true;
  reader.join();

  EXPECT_EQ(first.size() + second.size(), kTotal);
  std::vector<bool> seen(kTotal, false);
  // Order is checked within each consumer's own list. Between the two lists nothing can be
  // concluded, because a consumer records its tag after the dequeue has returned.
  for (const auto *tags : {&first, &second}) {
    std::array<int64_t, kProducers> last;
    // Starting at -1 lets sequence number 0 pass the strict comparison, which is why the array is
    // signed.
    last.fill(-1);
    for (const uint32_t tag : *tags) {
      const uint32_t p = tag >> 16, i = tag & 0xFFFF;
      ASSERT_LT(p, kProducers);
      ASSERT_LT(i, kPerProducer);
      EXPECT_GT(int64_t{i}, last[p]) << "one producer's messages out of order";
      last[p] = i;
      EXPECT_FALSE(seen[p * kPerProducer + i]);
      // Producer 2, message 5 marks index 2 * 400 + 5 = 805. No index marked twice, together with
      // a total of 1600, means that each message arrived exactly once.
      seen[p * kPerProducer + i] = true;
    }
  }
  const Statistics s = statistics_of(e.get());
  EXPECT_EQ(s.delivered, kTotal);
  EXPECT_EQ(s.current, 0u);
  EXPECT_EQ(queued(e.get()), 0u);
}

struct PairedOverride {
  void *expected;
  std::atomic<uint32_t> calls{0};
  std::atomic<uint32_t> mismatches{0};
};
// Each hook holds its own address as the argument it expects, so a routine can tell at once
// whether it was called with the other's.
PairedOverride g_first_override{&g_first_override};
PairedOverride g_second_override{&g_second_override};

ZU_Status first_override(ZU_Endpoint_Type, void *argument, ZU_Message_Type, const void *,
                         uint32_t, uint32_t) {
  g_first_override.calls++;
  if (argument != g_first_override.expected) g_first_override.mismatches++;
  return 0;
}
ZU_Status second_override(ZU_Endpoint_Type, void *argument, ZU_Message_Type, const void *,
                          uint32_t, uint32_t) {
  g_second_override.calls++;
  if (argument != g_second_override.expected) g_second_override.mismatches++;
  return 0;
}

// Delivery reads the override without the lock; a change made meanwhile is
// seen whole, never as one routine with the other's argument.
TEST_F(EndpointQueueTest, OverrideChangedDuringDeliveriesIsSeenAsAPair) {
  constexpr uint32_t kDeliveries = 3000;
  // There is a place for each of the 3000 deliveries, so however many miss the override, none is
  // dropped and the sum below stays exact.
  ScopedEndpoint e(kDeliveries, 16);
  // The hooks are global and keep their counts between runs in one process, so they are cleared
  // first.
  for (PairedOverride *hook : {&g_first_override, &g_second_override}) {
    hook->calls = 0;
    hook->mismatches = 0;
  }
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (uint32_t round = 0; !done.load(); ++round) {
      // The cycle also passes through no override, so deliveries race with the switch between
      // overridden and normal delivery as well as between the two pairs.
      switch (round % 3) {
        case 0:
          qor_internal::endpoint_set_override(e.get(), &first_override, &g_first_override);
          break;
        case 1:
          qor_internal::endpoint_set_override(e.get(), &second_override, &g_second_override);
          break;
        default:
          qor_internal::endpoint_set_override(e.get(), nullptr, nullptr);
          break;
      }
    }
  });
  ScopedMessage m(tagged_message(1, 0));
  for (uint32_t i = 0; i < kDeliveries; ++i)
    EXPECT_EQ(Endpoint_Deliver(e.get(), m.get(), nullptr, 0, 0), ZU_Status_SUCCESS);
  done = true;
  changer.join();
  EXPECT_EQ(g_first_override.mismatches.load(), 0u);
  EXPECT_EQ(g_second_override.mismatches.load(), 0u);
  const uint32_t overridden = g_first_override.calls.load() + g_second_override.calls.load();
  // Each delivery either calls one override or queues one entry. A lost or doubled one would make
  // the sum differ from 3000.
  EXPECT_EQ(overridden + queued(e.get()), kDeliveries);
  // Overridden deliveries leave the counter alone, so it must equal the number of entries queued.
  EXPECT_EQ(statistics_of(e.get()).delivered, queued(e.get()));
}

}  // namespace
