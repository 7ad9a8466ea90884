// The FACE Transport Services interface over the library's router: the
// connection table, create / send / receive / destroy with their return
// codes, callbacks, the bounded name compare, one thread sending while
// another receives on the same connection, and the bridge service relaying
// both ways between a FACE connection and a native endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/face_internal.hpp"
#include "qor/face_ts.h"
#include "router/router_fixture.hpp"

namespace {

using namespace router_test;

#if QOR_OLDER_EDITION
// Handed on in kRelayThreads as the priority of the relay threads; the value depends on the
// edition.
constexpr int32_t kNormalPriority = 128;
#else
constexpr int32_t kNormalPriority = 0;
#endif

// The message limit of an entry unless a test gives another, and also the default size of the
// receive buffer. The limit tests go one byte above or below it.
constexpr uint32_t kMaximum = 64;

// Builds one record of the table. Starting from an all-zero record keeps its first word 0, so the
// entry does not end the table. A depth of 0 asks for a queue that keeps only the latest message.
faceConnectionConfiguration entry(const char *name, FACE_CONNECTION_DIRECTION_TYPE direction,
                                  uint32_t label, uint32_t domain = 0,
                                  uint32_t maximum = kMaximum, uint32_t depth = 8) {
  faceConnectionConfiguration record{};
  // Bounded by the field: shorter names are filled up with zeros, while a name as long as the
  // field would be stored without a terminator.
  std::strncpy(record.name, name, sizeof record.name);
  record.direction = direction;
  record.label = label;
  record.domain = domain;
  record.maximum_message_size = maximum;
  record.sizing_word = 0;
  record.queue_depth = depth;
  return record;
}

// An entry whose first word is not 0: it ends a table.
faceConnectionConfiguration end_of_table() {
  faceConnectionConfiguration record{};
  // The link is the first word of the record, and 1 is just a marker that is not 0, not the
  // address of a node.
  record.tree_link.parent = reinterpret_cast<avl_tree_node *>(uintptr_t{1});
  return record;
}

// Collects what a create call writes. The start values are ones the tests do not expect: the
// maximum of 0 required after a failed create, for example, must have been written by the call,
// since it starts at 99.
struct Created {
  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  FACE_CONNECTION_ID_TYPE id = nullptr;
  FACE_CONNECTION_DIRECTION_TYPE direction = 99;
  FACE_MESSAGE_SIZE_TYPE maximum = 99;
};

// The name and the pattern go on unchecked, so tests can pass null or a bad pattern. After a
// success the caller owns the id and has to destroy it.
Created create(const char *name, FACE_MESSAGING_PATTERN_TYPE pattern = FACE_PUB_SUB) {
  Created made;
  FACE_TS_Create_Connection(name, pattern, &made.id, &made.direction, &made.maximum, 0,
                            &made.code);
  return made;
}

// The code starts at FACE_INVALID_MODE, which no test expects from a destroy, so an unwritten code
// shows as a failure.
FACE_RETURN_CODE_TYPE destroy(FACE_CONNECTION_ID_TYPE id) {
  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  FACE_TS_Destroy_Connection(id, &code);
  return code;
}

// A connection destroyed at the end of the scope.
class Connection {
 public:
  // A constructor cannot stop the test, so a failed create is only recorded. The id then stays
  // null and the destructor leaves it alone.
  explicit Connection(const char *name) : made_(create(name)) {
    EXPECT_EQ(made_.code, FACE_NO_ERROR) << name;
  }
  ~Connection() {
    if (made_.id != nullptr) {
      // Destroying is checked as well, so a test must not destroy the id of a Connection itself;
      // the second destroy would give FACE_CONNECTION_CLOSED.
      EXPECT_EQ(destroy(made_.id), FACE_NO_ERROR);
    }
  }
  // Two copies would destroy the same id twice.
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  // Lets a Connection stand wherever the FACE calls and the helpers take an id. The id is only
  // lent and ends with the object.
  operator FACE_CONNECTION_ID_TYPE() const { return made_.id; }
  const Created &made() const { return made_; }

 private:
  Created made_;
};

FACE_RETURN_CODE_TYPE face_send(FACE_CONNECTION_ID_TYPE id, const std::vector<uint8_t> &data) {
  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  // Exactly sized heap copy: AddressSanitizer sees any read past the data.
  std::vector<uint8_t> copy(data);
  // An empty vector is sent as a null pointer with size 0, so the tests with size 0 also cover a
  // send without any data pointer.
  FACE_TS_Send_Message(id, 0, 0, copy.empty() ? nullptr : copy.data(), 0,
                       static_cast<FACE_MESSAGE_SIZE_TYPE>(copy.size()), &code);
  return code;
}

struct Got {
  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  FACE_MESSAGE_SIZE_TYPE size = 0;
  // Starts with all bits set, so an id that was not written does not look like domain 0 and label
  // 0.
  FACE_TRANSACTION_ID_TYPE transaction = ~FACE_TRANSACTION_ID_TYPE{0};
  std::vector<uint8_t> data;
};

// The size argument works both ways: it goes in as the capacity of the buffer and comes back as
// the length of the message. The default timeout of 0 does not wait.
Got face_receive(FACE_CONNECTION_ID_TYPE id, FACE_TIMEOUT_TYPE timeout_ns = 0,
                 FACE_MESSAGE_SIZE_TYPE buffer_size = kMaximum) {
  Got got;
  std::vector<uint8_t> buffer(buffer_size);
  got.size = buffer_size;
  FACE_TS_Receive_Message(id, timeout_ns, &got.transaction, buffer.data(), 0, &got.size,
                          &got.code);
  // Only a success leaves a message in the buffer. On failure data stays empty, and code and size
  // are returned as the call left them.
  if (got.code == FACE_NO_ERROR) got.data.assign(buffer.begin(), buffer.begin() + got.size);
  return got;
}

// Used where a message is sure to come. Unlike an endless wait, it turns a lost message into a
// failed test and not into one that hangs.
constexpr FACE_TIMEOUT_TYPE kLong = 30'000'000'000;  // 30 s in ns

// The connection table belongs to the library and not to a test, so it is forgotten before and
// after each one. Connections made in a test body are gone before TearDown runs and before the
// router is destroyed.
class FaceTest : public ::testing::Test {
 protected:
  void SetUp() override { qor_internal::face_forget_configuration(); }
  void TearDown() override { qor_internal::face_forget_configuration(); }

  void initialize(const std::vector<faceConnectionConfiguration> &table) {
    // The copy is a member so that the array is still there after the call; some tests look at it
    // again or pass it a second time.
    table_ = table;
    FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
    // The code comes back twice, as the return value and through the argument, and both are
    // checked. A failed ASSERT only leaves this helper, so the test body would still go on.
    ASSERT_EQ(FACE_QOR_Initialize(table_.data(), 0, &code), FACE_NO_ERROR);
    ASSERT_EQ(code, FACE_NO_ERROR);
  }

  TestRouter router_;  // the default router, on which connections are made
  // Holds the array last passed to FACE_QOR_Initialize.
  std::vector<faceConnectionConfiguration> table_;
};

// ---- the connection table --------------------------------------------------------

TEST_F(FaceTest, CreateReturnCodes) {
  // No table has been given yet, which is a configuration error and not an unknown name: after
  // Initialize an unknown name gives FACE_NOT_AVAILABLE.
  Created before = create("A");
  EXPECT_EQ(before.code, FACE_INVALID_CONFIG);
  EXPECT_EQ(before.id, nullptr);
  EXPECT_EQ(before.maximum, 0u);

  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  EXPECT_EQ(FACE_QOR_Initialize(nullptr, 0, &code), FACE_INVALID_CONFIG);
  EXPECT_EQ(code, FACE_INVALID_CONFIG);

  // Two entries, then one whose first word is 1: the third is not taken.
  initialize({entry("A", FACE_SOURCE, 10), entry("B", FACE_BI_DIRECTIONAL, 11, 0, 32),
              end_of_table(), entry("C", FACE_DESTINATION, 12)});
  {
    // The maximum comes from each entry, 64 for A and 32 for B, and not from a common value.
    Connection a("A"), b("B");
    EXPECT_EQ(a.made().direction, FACE_SOURCE);
    EXPECT_EQ(a.made().maximum, kMaximum);
    EXPECT_EQ(b.made().direction, FACE_BI_DIRECTIONAL);
    EXPECT_EQ(b.made().maximum, 32u);
  }
  struct Case {
    const char *name;
    FACE_MESSAGING_PATTERN_TYPE pattern;
    FACE_RETURN_CODE_TYPE code;
  };
  // C stands behind the end mark and is as unknown as a name that was never listed. A is in the
  // table but asks for pattern 1, so the parameter error comes from the pattern alone.
  for (const Case &c : {Case{"C", 0, FACE_NOT_AVAILABLE}, Case{"nobody", 0, FACE_NOT_AVAILABLE},
                        Case{"A", 1, FACE_INVALID_PARAM}, Case{nullptr, 0, FACE_INVALID_PARAM}}) {
    const Created made = create(c.name, c.pattern);
    EXPECT_EQ(made.code, c.code) << (c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(made.id, nullptr);
    EXPECT_EQ(made.maximum, 0u);
  }
  FACE_CONNECTION_ID_TYPE id = nullptr;
  FACE_MESSAGE_SIZE_TYPE maximum = 0;
  // Set to a success first, so that the error below must come from the call.
  code = FACE_NO_ERROR;
  // The name is good and only the pointer for the direction is null, which is enough to refuse the
  // call.
  FACE_TS_Create_Connection("A", 0, &id, nullptr, &maximum, 0, &code);
  EXPECT_EQ(code, FACE_INVALID_PARAM);
}

TEST_F(FaceTest, AnAllZeroEntryDoesNotEndTheTable) {
  initialize({entry("A", FACE_SOURCE, 10), faceConnectionConfiguration{},
              entry("B", FACE_SOURCE, 11), end_of_table()});
  // B stands behind the all-zero entry and can only be found if reading went on past it; the first
  // word of that entry is 0 and so no end mark.
  Connection b("B");
}

TEST_F(FaceTest, TheTableIsOnlyReadAndCanBePassedAgain) {
  initialize({entry("A", FACE_SOURCE, 10), entry("B", FACE_SOURCE, 11),
              entry("C", FACE_SOURCE, 12), entry("D", FACE_SOURCE, 13), end_of_table()});
  // The link in each record is still null, so the library did not chain the caller's records
  // together.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(table_[i].tree_link.parent, nullptr) << i;
  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  // The same array again must be accepted and must leave all four names usable.
  ASSERT_EQ(FACE_QOR_Initialize(table_.data(), 0, &code), FACE_NO_ERROR);
  for (const char *name : {"A", "B", "C", "D"}) {
    Connection connection(name);
  }
  // The copies are the library's: the array may go.
  table_.clear();
  Connection d("D");
}

TEST_F(FaceTest, AddConnectionAfterInitializeOnly) {
  const faceConnectionConfiguration early = entry("EARLY", FACE_SOURCE, 20);
  // There is no table to add to yet. Neither this call nor the one with null reports anything;
  // that EARLY is missing shows only in the create below.
  FACE_QOR_Add_Connection(&early);
  FACE_QOR_Add_Connection(nullptr);
  initialize({entry("A", FACE_SOURCE, 10), end_of_table()});
  EXPECT_EQ(create("EARLY").code, FACE_NOT_AVAILABLE);

  const faceConnectionConfiguration late = entry("LATE", FACE_DESTINATION, 21);
  FACE_QOR_Add_Connection(&late);
  // The same name again is not taken: LATE keeps label 21.
  const faceConnectionConfiguration again = entry("LATE", FACE_DESTINATION, 22);
  FACE_QOR_Add_Connection(&again);
  Connection connection("LATE");
  TestEndpoint sender(router_);
  TestMessage message;
  // Both sends succeed, although no connection takes label 22. The lengths 4 and 5 tell the two
  // messages apart: only the 5 bytes sent on label 21 arrive, and the next receive finds nothing.
  ASSERT_EQ(send(sender, message.fill(22, 0, pattern(4, 1))), ZU_Status_SUCCESS);
  ASSERT_EQ(send(sender, message.fill(21, 0, pattern(5, 2))), ZU_Status_SUCCESS);
  const Got got = face_receive(connection);
  ASSERT_EQ(got.code, FACE_NO_ERROR);
  EXPECT_EQ(got.data, pattern(5, 2));
  EXPECT_EQ(face_receive(connection).code, FACE_NOT_AVAILABLE);
}

TEST_F(FaceTest, NamesAreComparedOverTheirDocumentedLength) {
  // The name is overwritten in full by the next line; only the other fields of the entry matter
  // here.
  faceConnectionConfiguration full = entry("", FACE_SOURCE, 30);
  std::memset(full.name, 'N', sizeof full.name);  // no NUL inside the field
  full.direction = FACE_BI_DIRECTIONAL;           // the bytes behind the name are not 0
  initialize({full, end_of_table()});
  const std::string name(FACE_CONNECTION_NAME_LENGTH, 'N');
  {
    Connection exact(name.c_str());
    Connection longer((name + "TAIL").c_str());  // the same in the first 64 bytes
  }
  // One letter shorter than the stored name. The terminator of the argument takes part in the
  // comparison, so a name that is only the beginning of the stored one does not match.
  EXPECT_EQ(create(name.substr(1).c_str()).code, FACE_NOT_AVAILABLE);
}

TEST_F(FaceTest, AnEntryWithABadDirectionIsAConfigurationError) {
  // The table is accepted with the bad entry in it; the direction 3 is reported only when the
  // connection is created.
  initialize({entry("BAD", 3, 40), end_of_table()});
  const Created made = create("BAD");
  EXPECT_EQ(made.code, FACE_INVALID_CONFIG);
  EXPECT_EQ(made.id, nullptr);
}

TEST_F(FaceTest, AConnectionTheRouterCannotServeIsNotAvailable) {
  // The domain 0x10000 is one above the largest 16-bit value. The table takes it, and the failure
  // comes from create.
  initialize({entry("FAR", FACE_DESTINATION, 41, 0x10000), end_of_table()});
  EXPECT_EQ(create("FAR").code, FACE_NOT_AVAILABLE);
}

// ---- sending and receiving -------------------------------------------------------

TEST_F(FaceTest, DestinationsReceiveAndSourcesDoNot) {
  // Both entries have the same label and domain, so only the direction decides which of them gets
  // the message.
  initialize({entry("DST", FACE_DESTINATION, 50, 3), entry("SRC", FACE_SOURCE, 50, 3),
              end_of_table()});
  Connection destination("DST"), source("SRC");
  TestEndpoint sender(router_, nullptr, 3);
  TestMessage message;
  ASSERT_EQ(send(sender, message.fill(50, 3, pattern(17, 9))), ZU_Status_SUCCESS);

  const Got got = face_receive(destination, kLong);
  ASSERT_EQ(got.code, FACE_NO_ERROR);
  EXPECT_EQ(got.size, 17u);
  // The data is compared at its sent length of 17, although the buffer had room for 64.
  EXPECT_EQ(got.data, pattern(17, 9));
  // The whole transaction id: domain above, label below.
  EXPECT_EQ(got.transaction, (uint64_t{3} << 32) | 50u);

  // The message was sent on the label of this connection too, but a source has nothing to receive.
  // The size is set to 0 and does not keep the capacity that was passed in.
  const Got none = face_receive(source);
  EXPECT_EQ(none.code, FACE_NOT_AVAILABLE);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(queued(sender), 0u);
}

TEST_F(FaceTest, ReceiveReturnCodes) {
  initialize({entry("DST", FACE_DESTINATION, 51), end_of_table()});
  Connection destination("DST");

  // Read before the call, so the measured time includes the whole wait and cannot come out shorter
  // than it.
  const auto begin = std::chrono::steady_clock::now();
  // 5'000'000 ns are 5 ms. A wait that ends without a message gives FACE_TIMED_OUT, while the
  // calls without a wait below give FACE_NOT_AVAILABLE.
  const Got late = face_receive(destination, 5'000'000);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5));
  EXPECT_EQ(late.code, FACE_TIMED_OUT);
  EXPECT_EQ(late.size, 0u);
  // Below 1 ms, and negative timeouts other than the endless one: no wait.
  for (FACE_TIMEOUT_TYPE timeout : {FACE_TIMEOUT_TYPE{0}, FACE_TIMEOUT_TYPE{999'999},
                                    FACE_TIMEOUT_TYPE{-2}, INT64_MIN}) {
    const Got none = face_receive(destination, timeout);
    EXPECT_EQ(none.code, FACE_NOT_AVAILABLE) << timeout;
    EXPECT_EQ(none.size, 0u);
  }

  TestEndpoint sender(router_);
  TestMessage message;
  ASSERT_EQ(send(sender, message.fill(51, 0, pattern(8, 3))), ZU_Status_SUCCESS);
  // One byte short: refused, and the message stays queued.
  const Got small = face_receive(destination, 0, kMaximum - 1);
  EXPECT_EQ(small.code, FACE_DATA_BUFFER_TOO_SMALL);
  // A buffer larger than the maximum is fine, and it gets the message that the refused call left
  // in the queue.
  const Got got = face_receive(destination, 0, kMaximum + 100);
  ASSERT_EQ(got.code, FACE_NO_ERROR);
  EXPECT_EQ(got.data, pattern(8, 3));

  FACE_MESSAGE_SIZE_TYPE size = kMaximum;
  FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
  // The queue is empty by now, so the code shows that the missing buffer is found before the queue
  // is asked; otherwise FACE_NOT_AVAILABLE would come back.
  FACE_TS_Receive_Message(destination, 0, nullptr, nullptr, 0, &size, &code);
  EXPECT_EQ(code, FACE_INVALID_PARAM);
  uint8_t buffer[kMaximum];
  FACE_TS_Receive_Message(destination, 0, nullptr, buffer, 0, nullptr, &code);
  EXPECT_EQ(code, FACE_INVALID_PARAM);
}

TEST_F(FaceTest, ReceiveWithoutLimitReturnsWhenAMessageArrives) {
  initialize({entry("DST", FACE_DESTINATION, 52), end_of_table()});
  Connection destination("DST");
  Got got;
  // The thread may reach its receive before or after the send below. Both orders have to work,
  // since the connection exists already and can queue the message.
  std::thread receiver([&] { got = face_receive(destination, FACE_INFINITE_TIME_VALUE); });
  TestEndpoint sender(router_);
  TestMessage message;
  ASSERT_EQ(send(sender, message.fill(52, 0, pattern(3, 4))), ZU_Status_SUCCESS);
  // got is written by the other thread and may be read only after this join.
  receiver.join();
  EXPECT_EQ(got.code, FACE_NO_ERROR);
  EXPECT_EQ(got.data, pattern(3, 4));
}

TEST_F(FaceTest, SendTakesTheCallersSize) {
  initialize({entry("SRC", FACE_SOURCE, 53, 2), end_of_table()});
  Connection source("SRC");
  TestEndpoint receiver(router_, nullptr, 2);
  // Has to come before the first send, so that the messages reach the queue of this endpoint.
  ASSERT_EQ(ZU_Endpoint_Register(receiver, 53, nullptr), ZU_Status_SUCCESS);

  // A middle size, the empty message and the exact maximum; each has to arrive with the length
  // that the sender gave.
  for (size_t size : {size_t{10}, size_t{0}, size_t{kMaximum}}) {
    ASSERT_EQ(face_send(source, pattern(size, 5)), FACE_NO_ERROR) << size;
    const Received got = receive(receiver);
    ASSERT_EQ(got.status, ZU_Status_SUCCESS);
    EXPECT_EQ(got.label, 53u);
    EXPECT_EQ(got.domain, 2u);
    EXPECT_EQ(got.data, pattern(size, 5));
  }
  // 65 bytes, one more than the entry allows.
  EXPECT_EQ(face_send(source, pattern(kMaximum + 1, 5)), FACE_INVALID_PARAM);
  FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
  // A null pointer is refused only together with a size: here 4 bytes are announced, while size 0
  // with null was accepted in the loop.
  FACE_TS_Send_Message(source, 0, 0, nullptr, 0, 4, &code);
  EXPECT_EQ(code, FACE_INVALID_PARAM);
  // Neither of the two refused sends left a message behind.
  EXPECT_EQ(queued(receiver), 0u);
}

TEST_F(FaceTest, ABidirectionalConnectionDoesNotReceiveItsOwnMessages) {
  initialize({entry("BIDI", FACE_BI_DIRECTIONAL, 54), end_of_table()});
  // Two connections from one entry share label 54. The sender gets no copy of its own message, but
  // the other connection does, so sameness is judged by connection and not by name or label.
  Connection mine("BIDI"), peer("BIDI");
  ASSERT_EQ(face_send(mine, pattern(6, 7)), FACE_NO_ERROR);
  EXPECT_EQ(face_receive(mine).code, FACE_NOT_AVAILABLE);
  const Got got = face_receive(peer);
  ASSERT_EQ(got.code, FACE_NO_ERROR);
  EXPECT_EQ(got.data, pattern(6, 7));
}

TEST_F(FaceTest, OneThreadSendsWhileAnotherReceivesOnTheSameConnection) {
  // The depth of 1024 is well above the 300 messages of each direction, so a sender that runs
  // ahead of its receiver cannot fill the queue.
  initialize({entry("DUPLEX", FACE_BI_DIRECTIONAL, 55, 0, kMaximum, 1024), end_of_table()});
  Connection left("DUPLEX"), right("DUPLEX");
  constexpr int kMessages = 300;
  auto sender = [](FACE_CONNECTION_ID_TYPE id, uint8_t seed) {
    for (int i = 0; i < kMessages; ++i) {
      // The sizes run from 1 to 64 and start again, and the seed wraps as a byte. The receiver
      // builds the same series, so a lost, repeated or reordered message shows at the first index
      // where they differ.
      ASSERT_EQ(face_send(id, pattern(1 + i % kMaximum, static_cast<uint8_t>(seed + i))),
                FACE_NO_ERROR);
    }
  };
  auto receiver = [](FACE_CONNECTION_ID_TYPE id, uint8_t seed) {
    for (int i = 0; i < kMessages; ++i) {
      const Got got = face_receive(id, kLong);
      ASSERT_EQ(got.code, FACE_NO_ERROR) << i;
      ASSERT_EQ(got.data, pattern(1 + i % kMaximum, static_cast<uint8_t>(seed + i))) << i;
    }
  };
  // std::thread copies its arguments and a Connection cannot be copied, so the plain ids are
  // passed. The connections stay alive until after the joins.
  FACE_CONNECTION_ID_TYPE a = left, b = right;
  // Each id is used by a sending and a receiving thread at once. The directions have different
  // seeds, 1 and 100, so a message that came back to its own side would not match.
  std::thread threads[] = {std::thread(sender, a, 1), std::thread(receiver, b, 1),
                           std::thread(sender, b, 100), std::thread(receiver, a, 100)};
  for (std::thread &thread : threads) thread.join();
}

// ---- callbacks -------------------------------------------------------------------

struct Delivery {
  uint32_t label;
  // A copy made during the callback, so that nothing refers to the delivered buffer after the
  // callback has returned.
  std::vector<uint8_t> data;
  FACE_TRANSACTION_ID_TYPE transaction;
  FACE_WAITSET_TYPE waitset;
};
// Guards deliveries. The callback runs inside library calls, on whichever thread makes them.
std::mutex deliveries_guard;
std::vector<Delivery> deliveries;

// Matches the callback type of the interface, so it has no place for a context pointer and has to
// record into the global list. The code is the callback's own result and must be set.
void record_delivery(uint32_t label, void *data, FACE_TRANSACTION_ID_TYPE transaction,
                     uint32_t size, FACE_WAITSET_TYPE waitset, FACE_RETURN_CODE_TYPE *code) {
  std::lock_guard guard(deliveries_guard);
  const auto *bytes = static_cast<const uint8_t *>(data);
  deliveries.push_back({label, std::vector<uint8_t>(bytes, bytes + size), transaction, waitset});
  *code = FACE_NO_ERROR;
}

// Empties the list while returning it, so each check sees only what was delivered since the last
// one.
std::vector<Delivery> take_deliveries() {
  std::lock_guard guard(deliveries_guard);
  return std::exchange(deliveries, {});
}

TEST_F(FaceTest, ACallbackTakesQueuedMessagesAtOnceAndLaterOnesOnDelivery) {
  initialize({entry("CB", FACE_DESTINATION, 56, 4), end_of_table()});
  Connection connection("CB");
  TestEndpoint sender(router_, nullptr, 4);
  TestMessage message;
  ASSERT_EQ(send(sender, message.fill(56, 4, pattern(5, 1))), ZU_Status_SUCCESS);
  ASSERT_EQ(send(sender, message.fill(56, 4, pattern(9, 2))), ZU_Status_SUCCESS);
  // The list is global; this drops whatever an earlier test may have left.
  take_deliveries();

  FACE_RETURN_CODE_TYPE code = FACE_INVALID_MODE;
  // One byte below the maximum of the connection is refused, although the queued messages have
  // only 5 and 9 bytes. They stay queued, as the next registration shows.
  FACE_TS_Register_Callback(connection, nullptr, &record_delivery, kMaximum - 1, &code);
  EXPECT_EQ(code, FACE_DATA_BUFFER_TOO_SMALL);
  EXPECT_TRUE(take_deliveries().empty());

  FACE_TS_Register_Callback(connection, nullptr, &record_delivery, kMaximum, &code);
  EXPECT_EQ(code, FACE_NO_ERROR);
  // Both waiting messages were handed over before the registration returned, in the order they
  // were sent, so there is no need to wait here.
  std::vector<Delivery> got = take_deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, pattern(5, 1));
  EXPECT_EQ(got[1].data, pattern(9, 2));
  for (const Delivery &delivery : got) {
    EXPECT_EQ(delivery.label, 56u);
    EXPECT_EQ(delivery.transaction, (uint64_t{4} << 32) | 56u);
    EXPECT_EQ(delivery.waitset, nullptr);
  }

  // On the sending thread, at delivery.
  ASSERT_EQ(send(sender, message.fill(56, 4, pattern(3, 3))), ZU_Status_SUCCESS);
  got = take_deliveries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, pattern(3, 3));
  // The message given to the callback was used up by it and is not left for a receive.
  EXPECT_EQ(face_receive(connection).code, FACE_NOT_AVAILABLE);

  FACE_TS_Unregister_Callback(connection, &code);
  EXPECT_EQ(code, FACE_NO_ERROR);
  // Without a callback the message stays in the queue again and is fetched by an ordinary receive.
  ASSERT_EQ(send(sender, message.fill(56, 4, pattern(4, 4))), ZU_Status_SUCCESS);
  EXPECT_TRUE(take_deliveries().empty());
  const Got queued_again = face_receive(connection);
  ASSERT_EQ(queued_again.code, FACE_NO_ERROR);
  EXPECT_EQ(queued_again.data, pattern(4, 4));

  // Registering again reuses the callback message.
  FACE_TS_Register_Callback(connection, nullptr, &record_delivery, kMaximum, &code);
  // The callback is still registered when the Connection ends, and its destructor expects that
  // destroy to succeed.
  EXPECT_EQ(code, FACE_NO_ERROR);
}

TEST_F(FaceTest, DeadAndNullIdsAreClosedConnections) {
  initialize({entry("X", FACE_BI_DIRECTIONAL, 57), end_of_table()});
  // A plain id and not a Connection, because the test goes on using it after it has been
  // destroyed.
  FACE_CONNECTION_ID_TYPE gone = create("X").id;
  ASSERT_NE(gone, nullptr);
  // Shows that the id is good before it is destroyed, and that the outputs and the code may be
  // null for this call.
  EXPECT_EQ(FACE_TS_Get_Connection_Parameters("X", gone, nullptr, nullptr), FACE_NO_ERROR);
  ASSERT_EQ(destroy(gone), FACE_NO_ERROR);

  // A destroyed id has to be recognised and not followed as a pointer, and it gives the same code
  // as null in every call. The code is set to a success before each call so that the error must
  // have been written.
  for (FACE_CONNECTION_ID_TYPE id : {gone, FACE_CONNECTION_ID_TYPE{nullptr}}) {
    EXPECT_EQ(destroy(id), FACE_CONNECTION_CLOSED);
    EXPECT_EQ(face_send(id, pattern(4, 0)), FACE_CONNECTION_CLOSED);
    EXPECT_EQ(face_receive(id).code, FACE_CONNECTION_CLOSED);
    FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
    FACE_TS_Register_Callback(id, nullptr, &record_delivery, kMaximum, &code);
    EXPECT_EQ(code, FACE_CONNECTION_CLOSED);
    code = FACE_NO_ERROR;
    FACE_TS_Unregister_Callback(id, &code);
    EXPECT_EQ(code, FACE_CONNECTION_CLOSED);
    code = FACE_NO_ERROR;
    EXPECT_EQ(FACE_TS_Get_Connection_Parameters("X", id, nullptr, &code),
              FACE_CONNECTION_CLOSED);
    EXPECT_EQ(code, FACE_CONNECTION_CLOSED);
  }
}

// ---- the bridge service ----------------------------------------------------------

const thread_spec kRelayThreads = {"faceBridge", 0, kNormalPriority, 0};
// The two sides share one router, so they need different labels; the label of a message tells
// which side of the bridge it is on.
constexpr uint32_t kFaceLabel = 100;
constexpr uint32_t kNativeLabel = 200;

// Adds the start of a bridge to the table handling of FaceTest. Each test shuts its bridge down
// itself, since the fixture keeps no handle.
class FaceBridgeTest : public FaceTest {
 protected:
  // The domain is that of the native side; the FACE side takes its domain from the table entry.
  // The native queue depth of 16 lets a relay read from it.
  faceBridgeServiceType start(const char *name, uint32_t domain = 0) {
    faceBridgeServiceType bridge = nullptr;
    EXPECT_EQ(faceBridgeInitializeService(name, nullptr, kNativeLabel, domain, 16, &kRelayThreads,
                                          &bridge),
              ZU_Status_SUCCESS);
    EXPECT_NE(bridge, nullptr);
    return bridge;
  }
};

TEST_F(FaceBridgeTest, RelaysBothWays) {
  // The application and the bridge both open this entry. A message goes from the application on
  // label 100 to the bridge's own connection, is sent on as label 200 and reaches the native
  // endpoint; replies take the same way back.
  initialize({entry("BRIDGED", FACE_BI_DIRECTIONAL, kFaceLabel), end_of_table()});
  faceBridgeServiceType bridge = start("BRIDGED");
  {
    Connection application("BRIDGED");
    TestEndpoint native(router_);
    ASSERT_EQ(ZU_Endpoint_Register(native, kNativeLabel, nullptr), ZU_Status_SUCCESS);
    TestMessage message;
    for (int i = 0; i < 5; ++i) {
      // FACE to native.
      ASSERT_EQ(face_send(application, pattern(10 + i, static_cast<uint8_t>(i))), FACE_NO_ERROR);
      const Received inbound = receive(native, 30000);
      ASSERT_EQ(inbound.status, ZU_Status_SUCCESS) << i;
      EXPECT_EQ(inbound.label, kNativeLabel);
      EXPECT_EQ(inbound.data, pattern(10 + i, static_cast<uint8_t>(i)));
      // Native to FACE, with the size the native sender gave.
      message.fill(kNativeLabel, 0, pattern(3 + i, static_cast<uint8_t>(50 + i)));
      // The native endpoint is registered for the label it sends on, and the check after the loop
      // expects to find no copy of its own message there.
      ASSERT_EQ(send_exclusive(native, message), ZU_Status_SUCCESS);
      const Got outbound = face_receive(application, kLong);
      ASSERT_EQ(outbound.code, FACE_NO_ERROR) << i;
      // The domain is 0, so the transaction id is just the label, and it is the FACE label and no
      // longer the 200 of the native sender.
      EXPECT_EQ(outbound.transaction, kFaceLabel);
      EXPECT_EQ(outbound.data, pattern(3 + i, static_cast<uint8_t>(50 + i)));
    }
    // Nothing comes back around.
    EXPECT_EQ(receive(native, 0).status, ZU_Status_EMPTY);
    EXPECT_EQ(face_receive(application).code, FACE_NOT_AVAILABLE);
  }
  const auto begin = std::chrono::steady_clock::now();
  // Both relay threads are idle and waiting at this point. The time limit makes sure that shutdown
  // ends their wait and does not sit it out.
  EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2000));
  // The handle is no longer known after the first shutdown and is refused the same way as null.
  EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_NOT_FOUND);
}

TEST_F(FaceBridgeTest, ASourceConnectionIsRelayedOutboundOnly) {
  // LISTEN shares the FACE label with OUT and is there to see what the bridge sends.
  initialize({entry("OUT", FACE_SOURCE, kFaceLabel), entry("LISTEN", FACE_DESTINATION, kFaceLabel),
              end_of_table()});
  faceBridgeServiceType bridge = start("OUT");
  {
    Connection listener("LISTEN");
    TestEndpoint native(router_);
    TestMessage message;
    ASSERT_EQ(send(native, message.fill(kNativeLabel, 0, pattern(12, 8))), ZU_Status_SUCCESS);
    const Got got = face_receive(listener, kLong);
    ASSERT_EQ(got.code, FACE_NO_ERROR);
    EXPECT_EQ(got.data, pattern(12, 8));
  }
  EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_SUCCESS);
}

TEST_F(FaceBridgeTest, ADestinationConnectionIsRelayedInboundOnly) {
  initialize({entry("IN", FACE_DESTINATION, kFaceLabel), entry("TALK", FACE_SOURCE, kFaceLabel),
              end_of_table()});
  // Domain 6 applies to the native side only. TALK sends in domain 0, and the message has to
  // arrive in domain 6.
  faceBridgeServiceType bridge = start("IN", 6);
  {
    Connection talker("TALK");
    TestEndpoint native(router_, nullptr, 6);
    ASSERT_EQ(ZU_Endpoint_Register(native, kNativeLabel, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(face_send(talker, pattern(7, 9)), FACE_NO_ERROR);
    const Received got = receive(native, 30000);
    ASSERT_EQ(got.status, ZU_Status_SUCCESS);
    EXPECT_EQ(got.domain, 6u);
    EXPECT_EQ(got.data, pattern(7, 9));
  }
  EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_SUCCESS);
}

TEST_F(FaceBridgeTest, StartFailuresLeaveNothingBehind) {
  initialize({entry("BRIDGED", FACE_BI_DIRECTIONAL, kFaceLabel), end_of_table()});
  // An invalid value that is not null, so that the null expected after the failure must have been
  // written by the call.
  faceBridgeServiceType bridge = reinterpret_cast<faceBridgeServiceType>(uintptr_t{8});
  EXPECT_EQ(faceBridgeInitializeService("nobody", nullptr, kNativeLabel, 0, 16, &kRelayThreads,
                                        &bridge),
            ZU_Status_INVALID_STATE);
  EXPECT_EQ(bridge, nullptr);
  // The native endpoint refuses the domain: its status, the FACE connection
  // made before is destroyed again.
  bridge = reinterpret_cast<faceBridgeServiceType>(uintptr_t{8});
  // The name is good this time, and 0x10000 is a domain that no endpoint accepts, so the failure
  // comes at a later step than for the unknown name.
  EXPECT_EQ(faceBridgeInitializeService("BRIDGED", nullptr, kNativeLabel, 0x10000, 16,
                                        &kRelayThreads, &bridge),
            ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(bridge, nullptr);
  // Everything else is valid here, so the missing thread description alone gives the status; the
  // next call does the same for the missing output.
  EXPECT_EQ(faceBridgeInitializeService("BRIDGED", nullptr, kNativeLabel, 0, 16, nullptr, &bridge),
            ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(faceBridgeInitializeService("BRIDGED", nullptr, kNativeLabel, 0, 16, &kRelayThreads,
                                        nullptr),
            ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(faceBridgeShutdownService(nullptr), ZU_Status_NOT_FOUND);
}

// A queue that keeps only its latest message never gives that message up, so
// a relay reading it would send the same message again and again without
// end: a side that a relay reads must queue.
TEST_F(FaceBridgeTest, ARelayIsNotMadeOverAKeepLatestQueue) {
  // The last argument of the LATEST entries is the queue depth of 0. In the cases below
  // native_depth does the same for the native side.
  initialize({entry("BIDI", FACE_BI_DIRECTIONAL, kFaceLabel),
              entry("BIDI_LATEST", FACE_BI_DIRECTIONAL, kFaceLabel, 0, kMaximum, 0),
              entry("DST", FACE_DESTINATION, kFaceLabel),
              entry("DST_LATEST", FACE_DESTINATION, kFaceLabel, 0, kMaximum, 0),
              entry("SRC_LATEST", FACE_SOURCE, kFaceLabel, 0, kMaximum, 0), end_of_table()});
  struct Case {
    const char *name;
    uint32_t native_depth;
    ZU_Status status;
  };
  const Case cases[] = {
      {"BIDI", 0, ZU_Status_INVALID_PARAMETER},        // the outbound relay reads the native side
      {"BIDI_LATEST", 16, ZU_Status_INVALID_PARAMETER},  // the inbound relay reads the FACE side
      {"DST_LATEST", 16, ZU_Status_INVALID_PARAMETER},
      {"DST", 0, ZU_Status_SUCCESS},         // the native side is only sent on
      {"SRC_LATEST", 16, ZU_Status_SUCCESS},  // the FACE side is only sent on
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    faceBridgeServiceType bridge = reinterpret_cast<faceBridgeServiceType>(uintptr_t{8});
    EXPECT_EQ(faceBridgeInitializeService(c.name, nullptr, kNativeLabel, 0, c.native_depth,
                                          &kRelayThreads, &bridge),
              c.status);
    if (c.status != ZU_Status_SUCCESS) {
      EXPECT_EQ(bridge, nullptr);
    }
    // Also shuts down a bridge that was made against expectation, so that its threads do not
    // disturb the cases that follow.
    if (bridge != nullptr) {
      EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_SUCCESS);
    }
  }
}

// A one-way bridge over a keep-latest side that no relay reads relays each
// message once.
TEST_F(FaceBridgeTest, ASideThatIsOnlySentOnMayKeepTheLatest) {
  initialize({entry("OUT_LATEST", FACE_SOURCE, kFaceLabel, 0, kMaximum, 0),
              entry("LISTEN", FACE_DESTINATION, kFaceLabel), end_of_table()});
  faceBridgeServiceType bridge = nullptr;
  // Stops the test at once if there is no bridge, since each receive below would otherwise wait
  // its full 30 s.
  ASSERT_EQ(faceBridgeInitializeService("OUT_LATEST", nullptr, kNativeLabel, 0, 16,
                                        &kRelayThreads, &bridge),
            ZU_Status_SUCCESS);
  {
    Connection listener("LISTEN");
    TestEndpoint native(router_);
    TestMessage message;
    // Each message is received before the next is sent and carries its own seed, so a repeated one
    // would turn up in the place of its successor and fail the comparison.
    for (uint8_t i = 0; i < 3; ++i) {
      ASSERT_EQ(send(native, message.fill(kNativeLabel, 0, pattern(6, i))), ZU_Status_SUCCESS);
      const Got got = face_receive(listener, kLong);
      ASSERT_EQ(got.code, FACE_NO_ERROR) << int{i};
      EXPECT_EQ(got.data, pattern(6, i));
    }
  }
  EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_SUCCESS);
}

TEST_F(FaceBridgeTest, ShutdownWhileBothRelaysWaitAndWhileTrafficFlows) {
  initialize({entry("BRIDGED", FACE_BI_DIRECTIONAL, kFaceLabel), end_of_table()});
  // Ten rounds, as the result depends on timing. Even rounds give the traffic 2 ms to start, while
  // odd ones shut down right away, perhaps before the first message.
  for (int round = 0; round < 10; ++round) {
    faceBridgeServiceType bridge = start("BRIDGED");
    Connection application("BRIDGED");
    TestEndpoint native(router_);
    std::atomic<bool> sending{true};
    std::thread traffic([&] {
      TestMessage message;
      while (sending.load()) {
        // The results are not checked, because the bridge goes away while this loop is running and
        // nobody empties the queues. Only the shutdown is under test.
        face_send(application, pattern(4, 1));
        send_exclusive(native, message.fill(kNativeLabel, 0, pattern(4, 2)));
        std::this_thread::yield();
      }
    });
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The traffic is stopped only after this call, so messages can still arrive while the relays
    // are being ended.
    EXPECT_EQ(faceBridgeShutdownService(bridge), ZU_Status_SUCCESS) << round;
    sending.store(false);
    // The thread uses the flag, the connection and the endpoint of this round by reference, so it
    // has to end before they go out of scope.
    traffic.join();
  }
}

}  // namespace
