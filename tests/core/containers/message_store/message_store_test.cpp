// Message store on one thread: where attributes lie, the orders a compare
// function gives, growth, reads into short buffers, the notify routine, and
// the mended faults (addresses that are no reserved or queued block of the
// store, a reserved block given back, null out-pointers, block alignment).
// Random mixed use is covered by the container harness, threads by
// message_store_threads_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/containers/message_store/message_store_internal.hpp"
#include "qor/zu_message_store.h"

namespace {

// Creates a store and deletes it when the test leaves its scope. Creation may be refused, in which
// case handle stays null, status tells why and the destructor does nothing.
struct Store {
  explicit Store(uint32_t maximum, uint32_t initial = 4, uint32_t grow = 0,
                 uint32_t attribute_size = 0, ZU_Message_Store_Compare compare = nullptr,
                 uint32_t locked = 0, ZU_Message_Store_Notify notify = nullptr,
                 void *argument = nullptr) {
    handle = ZU_Message_Store_Create(maximum, initial, grow, attribute_size, locked, compare,
                                     notify, argument, &status);
  }
  ~Store() {
    if (handle != nullptr) {
      EXPECT_EQ(ZU_Message_Store_Delete(handle), ZU_Status_SUCCESS);
    }
  }
  uint32_t count() { return ZU_Message_Store_Count(handle, nullptr); }
  // Reads the pool behind the store directly and needs a handle that was created, unlike count(),
  // which goes through the exported call.
  uint32_t free_blocks() const { return qor_internal::block_pool_Free_Count(handle->pool); }
  uint32_t total_blocks() const { return qor_internal::block_pool_Total_Count(handle->pool); }
  ZU_Message_Store_Type handle = nullptr;
  ZU_Status status = 99;
};

// Passes the length without a terminator, so a stored text is exactly its characters.
ZU_Status write_text(ZU_Message_Store_Type store, const std::string &text,
                     const void *attributes = nullptr) {
  return ZU_Message_Store_Write_Message(store, text.data(), static_cast<uint32_t>(text.size()),
                                        attributes);
}

std::string read_text(ZU_Message_Store_Type store, void *attributes = nullptr) {
  char buffer[128] = {};
  uint32_t size = 0;
  if (ZU_Message_Store_Read_Message(store, buffer, sizeof buffer, &size, attributes) != 0)
    return "<none>";
  return std::string(buffer, size);
}

TEST(MessageStore, AttributesLieBehindTheRoundedMessageArea) {
  // Messages of up to 10 bytes with 6 bytes of attributes. The message area is rounded up to a
  // multiple of 4, which puts the attributes at offset 12 whatever the length of the message.
  Store store(10, 2, 0, 6);
  ASSERT_EQ(store.status, ZU_Status_SUCCESS);
  const uint8_t written[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(write_text(store.handle, "hello", written), ZU_Status_SUCCESS);
  void *message = nullptr;
  uint32_t size = 0;
  void *attributes = nullptr;
  // Access gives addresses inside the store and leaves the message queued; the read further down
  // copies it out and removes it.
  ASSERT_EQ(ZU_Message_Store_Access_Message(store.handle, &message, &size, &attributes), 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(static_cast<uint8_t *>(attributes), static_cast<uint8_t *>(message) + 12);
  EXPECT_EQ(std::memcmp(attributes, written, 6), 0);
  EXPECT_EQ(std::memcmp(message, "hello", 5), 0);
  uint8_t read[6] = {};
  EXPECT_EQ(read_text(store.handle, read), "hello");
  EXPECT_EQ(std::memcmp(read, written, 6), 0);
  EXPECT_EQ(store.count(), 0u);
  // A store with attributes needs them for every write.
  EXPECT_EQ(write_text(store.handle, "x"), ZU_Status_INVALID_PARAMETER);
}

int32_t difference(const void *a, const void *b) {
  // Copied bytewise, so the attribute pointers need no particular alignment.
  uint32_t x;
  uint32_t y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  // Unsigned subtraction wraps and the cast restores the sign: 2 - 5 becomes -3. The sign is right
  // as long as the two values lie less than 2^31 apart.
  return static_cast<int32_t>(x - y);
}

// A positive result ranks the first argument ahead of the second. difference therefore puts larger
// words first, so 2, 5, 2 reads as b, a, c, while message_store_compare_less puts smaller ones
// first. Equal words keep the order in which they were written.
TEST(MessageStore, CompareFunctionsOrderTheQueueAndKeepArrivalAmongEquals) {
  struct Case {
    const char *name;
    ZU_Message_Store_Compare compare;
    std::vector<uint32_t> words;
    std::string expected;  // the messages' names in reading order
  };
  const Case cases[] = {
      {"difference", difference, {2, 5, 2}, "bac"},
      {"less", message_store_compare_less, {2, 5, 2, 1, 5}, "dacbe"},
      {"arrival", nullptr, {2, 5, 2}, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Store store(8, 8, 0, 4, c.compare);
    // Each message is one letter named after its turn of writing, so the string collected below
    // shows the reading order directly.
    for (size_t i = 0; i < c.words.size(); ++i)
      ASSERT_EQ(write_text(store.handle, std::string(1, static_cast<char>('a' + i)), &c.words[i]),
                0u);
    std::string order;
    while (store.count() > 0) order += read_text(store.handle);
    EXPECT_EQ(order, c.expected);
  }
  const uint32_t one = 1;
  const uint32_t two = 2;
  // The function answers 1 for less and 0 for both equal and greater, so a 0 must not move a new
  // message ahead of a queued one; otherwise equals would lose their order of arrival.
  EXPECT_EQ(message_store_compare_less(&one, &two), 1);
  EXPECT_EQ(message_store_compare_less(&two, &one), 0);
  EXPECT_EQ(message_store_compare_less(&one, &one), 0);
}

TEST(MessageStore, GrowsByItsGrowCountOnlyWhenAllowed) {
  // Two blocks and a grow count of 0: the third write fails, and so does reserving storage, since
  // both draw on the same blocks.
  Store fixed(16, 2, 0);
  EXPECT_EQ(write_text(fixed.handle, "1"), 0u);
  EXPECT_EQ(write_text(fixed.handle, "2"), 0u);
  EXPECT_EQ(write_text(fixed.handle, "3"), ZU_Status_NO_MEMORY);
  void *message = nullptr;
  EXPECT_EQ(ZU_Message_Store_Get_Storage(fixed.handle, &message, nullptr, nullptr),
            ZU_Status_NO_MEMORY);
  EXPECT_EQ(fixed.count(), 2u);
  Store growing(16, 2, 4);
  for (const char *text : {"1", "2", "3"}) EXPECT_EQ(write_text(growing.handle, text), 0u);
  // The third write adds 4 blocks to the first 2; three of the 6 are then in use.
  EXPECT_EQ(growing.total_blocks(), 6u);
  EXPECT_EQ(growing.free_blocks(), 3u);
  for (const char *text : {"1", "2", "3"}) EXPECT_EQ(read_text(growing.handle), text);
}

TEST(MessageStore, AShortBufferKeepsTheMessage) {
  Store store(64);
  const std::string text(40, 'm');
  ASSERT_EQ(write_text(store.handle, text), 0u);
  ASSERT_EQ(write_text(store.handle, "next"), 0u);
  std::vector<char> buffer(100);
  uint32_t size = 0;
  // One byte short of the 40 needed. The message stays at the front, so the caller can try again
  // with a larger buffer and lose nothing.
  EXPECT_EQ(ZU_Message_Store_Read_Message(store.handle, buffer.data(), 39, &size, nullptr),
            ZU_Status_TOO_BIG);
  EXPECT_EQ(store.count(), 2u);
  EXPECT_EQ(ZU_Message_Store_Read_Message(store.handle, buffer.data(), 100, &size, nullptr), 0u);
  EXPECT_EQ(std::string(buffer.data(), size), text);
  // Without a buffer the message is taken and only its size reported.
  EXPECT_EQ(ZU_Message_Store_Read_Message(store.handle, nullptr, 0, &size, nullptr), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ZU_Message_Store_Read_Message(store.handle, buffer.data(), 100, &size, nullptr),
            ZU_Status_EMPTY);
  // One byte above the store's maximum of 64, refused on writing although blocks are free.
  EXPECT_EQ(write_text(store.handle, std::string(65, 'x')), ZU_Status_TOO_BIG);
}

TEST(MessageStore, CreationRefusesEmptyPoolsAndMessages) {
  struct Case {
    uint32_t maximum, initial, grow;
    ZU_Status status;
  };
  // No blocks at the start is refused with or without a grow count, as is a maximum message size
  // of 0. One block of one byte is the smallest store accepted here.
  const Case cases[] = {{16, 0, 5, ZU_Status_INVALID_PARAMETER},
                        {16, 0, 0, ZU_Status_INVALID_PARAMETER},
                        {0, 2, 2, ZU_Status_INVALID_PARAMETER},
                        {1, 1, 0, ZU_Status_SUCCESS}};
  for (const Case &c : cases) {
    Store store(c.maximum, c.initial, c.grow);
    EXPECT_EQ(store.status, c.status) << c.maximum << "/" << c.initial << "/" << c.grow;
    // The handle is set exactly when the status is success, so a caller may test either.
    EXPECT_EQ(store.handle != nullptr, c.status == ZU_Status_SUCCESS);
  }
}

struct Notified {
  // Known only once the store exists, so the test fills it in after creation and before the first
  // write.
  ZU_Message_Store_Type store;
  std::vector<std::pair<void *, void *>> calls;
};

// Gets its Notified record through the argument given at creation. The addresses recorded are
// those of the block inside the store, not of the writer's data.
void record_notify(ZU_Message_Store_Type store, void *argument, void *message, void *attributes) {
  auto *notified = static_cast<Notified *>(argument);
  EXPECT_EQ(store, notified->store);
  notified->calls.emplace_back(message, attributes);
  // The routine runs under the store's lock, which it may take again.
  EXPECT_GE(ZU_Message_Store_Count(store, nullptr), 1u);
}

TEST(MessageStore, TheNotifyRoutineHearsOfEveryWrite) {
  // Declared before the store and so destroyed after it, which keeps the argument valid for as
  // long as the store can call the routine.
  Notified notified{};
  Store store(8, 4, 0, 4, nullptr, 1, record_notify, &notified);
  notified.store = store.handle;
  const uint32_t word = 9;
  ASSERT_EQ(write_text(store.handle, "a", &word), 0u);
  void *message = nullptr;
  void *attributes = nullptr;
  ASSERT_EQ(ZU_Message_Store_Get_Storage(store.handle, &message, nullptr, &attributes), 0u);
  EXPECT_EQ(notified.calls.size(), 1u);  // a reservation is no write
  std::memcpy(message, "bc", 2);
  std::memcpy(attributes, &word, 4);
  ASSERT_EQ(ZU_Message_Store_Write_Storage(store.handle, message, 2), 0u);
  ASSERT_EQ(notified.calls.size(), 2u);
  // A reserved block is queued in place: the routine hears the same addresses that Get_Storage
  // handed out, without a copy in between.
  EXPECT_EQ(notified.calls[1].first, message);
  EXPECT_EQ(notified.calls[1].second, attributes);
  void *first = nullptr;
  void *first_attributes = nullptr;
  // Nothing has been read, so the first write is still at the front and can be compared with the
  // first call.
  ZU_Message_Store_Access_Message(store.handle, &first, nullptr, &first_attributes);
  EXPECT_EQ(notified.calls[0].first, first);
  EXPECT_EQ(notified.calls[0].second, first_attributes);
}

// Mended: Write_Storage takes only a block reserved from this store, and
// Delete_Message only a queued or reserved one, so a block can no longer be
// queued twice or be queued while the pool hands it out again.
TEST(MessageStore, AddressesAreCheckedAgainstTheStoresOwnBlocks) {
  // Two stores with equal settings, so a refusal by the second can rest only on whose block it is.
  Store store(16, 3, 0);
  Store other(16, 3, 0);
  void *reserved = nullptr;
  uint32_t maximum = 0;
  ASSERT_EQ(ZU_Message_Store_Get_Storage(store.handle, &reserved, &maximum, nullptr), 0u);
  EXPECT_EQ(maximum, 16u);
  std::memcpy(reserved, "abc", 3);
  // Too large a size is refused but the reservation stays, so the same block can be written with
  // size 3 below.
  EXPECT_EQ(ZU_Message_Store_Write_Storage(store.handle, reserved, 17), ZU_Status_TOO_BIG);
  EXPECT_EQ(ZU_Message_Store_Write_Storage(other.handle, reserved, 3),
            ZU_Status_INVALID_PARAMETER);
  ASSERT_EQ(ZU_Message_Store_Write_Storage(store.handle, reserved, 3), 0u);
  EXPECT_EQ(ZU_Message_Store_Write_Storage(store.handle, reserved, 3),
            ZU_Status_INVALID_PARAMETER);  // already queued
  EXPECT_EQ(store.count(), 1u);
  char local[32] = {};
  // An address outside any block, a null, and one 4 bytes into the queued message: only the exact
  // start of a message identifies it.
  for (void *stranger : {static_cast<void *>(local + 8), static_cast<void *>(nullptr),
                         static_cast<void *>(static_cast<char *>(reserved) + 4)}) {
    EXPECT_EQ(ZU_Message_Store_Write_Storage(store.handle, stranger, 1),
              ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(ZU_Message_Store_Delete_Message(store.handle, stranger),
              ZU_Status_INVALID_PARAMETER);
  }
  // The refused calls must have left the queued message whole and in place.
  EXPECT_EQ(read_text(store.handle), "abc");
  // The block is free now: writing or deleting it again changes nothing.
  EXPECT_EQ(ZU_Message_Store_Write_Storage(store.handle, reserved, 3),
            ZU_Status_INVALID_PARAMETER);
  // Deleting a block that is already free reports success, unlike writing it. The free count below
  // stays at 3, so it is not given back twice.
  EXPECT_EQ(ZU_Message_Store_Delete_Message(store.handle, reserved), ZU_Status_SUCCESS);
  EXPECT_EQ(store.count(), 0u);
  EXPECT_EQ(store.free_blocks(), 3u);
}

// Mended: a reserved block the caller decides not to write is given back by
// Delete_Message instead of leaking.
TEST(MessageStore, DeleteMessageGivesBackAReservedBlock) {
  Store store(16, 2, 0);
  void *first = nullptr;
  void *second = nullptr;
  ASSERT_EQ(ZU_Message_Store_Get_Storage(store.handle, &first, nullptr, nullptr), 0u);
  ASSERT_EQ(ZU_Message_Store_Get_Storage(store.handle, &second, nullptr, nullptr), 0u);
  // Reserved blocks count as used even though no message is queued yet.
  EXPECT_EQ(store.free_blocks(), 0u);
  EXPECT_EQ(ZU_Message_Store_Delete_Message(store.handle, first), ZU_Status_SUCCESS);
  EXPECT_EQ(store.free_blocks(), 1u);
  // Giving the block back ends the reservation, so its address can no longer be written.
  EXPECT_EQ(ZU_Message_Store_Write_Storage(store.handle, first, 1), ZU_Status_INVALID_PARAMETER);
  // Takes the one block that was given back; the other is still reserved.
  EXPECT_EQ(write_text(store.handle, "q"), 0u);
  EXPECT_EQ(ZU_Message_Store_Write_Storage(store.handle, second, 0), 0u);
  EXPECT_EQ(read_text(store.handle), "q");
  EXPECT_EQ(read_text(store.handle), "");
  EXPECT_EQ(ZU_Message_Store_Delete_Next_Message(store.handle), ZU_Status_SUCCESS);  // empty
}

TEST(MessageStore, DeletingAQueuedMessageTakesItOutOfTheMiddle) {
  Store store(16, 4, 0);
  for (const char *text : {"a", "b", "c"}) write_text(store.handle, text);
  void *first = nullptr;
  ZU_Message_Store_Access_Message(store.handle, &first, nullptr, nullptr);
  // Removes "a" without copying it out, so the next access finds "b".
  ASSERT_EQ(ZU_Message_Store_Delete_Next_Message(store.handle), 0u);
  void *middle = nullptr;
  ZU_Message_Store_Access_Message(store.handle, &middle, nullptr, nullptr);
  write_text(store.handle, "d");
  // Removal goes by address and leaves the messages behind it linked in order: "c" and "d" follow.
  ASSERT_EQ(ZU_Message_Store_Delete_Message(store.handle, middle), 0u);  // "b"
  EXPECT_EQ(read_text(store.handle), "c");
  EXPECT_EQ(read_text(store.handle), "d");
}

TEST(MessageStore, EmptyAccessClearsItsOutputsAndNullPointersAreRefused) {
  Store store(16, 2, 0, 4);
  // The outputs start with values that are not empty, so the checks show that Access cleared them.
  void *message = &store;
  uint32_t size = 7;
  void *attributes = &store;
  EXPECT_EQ(ZU_Message_Store_Access_Message(store.handle, &message, &size, &attributes),
            ZU_Status_EMPTY);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(attributes, nullptr);
  // The message pointer is the one output that Get_Storage insists on. The refusal comes without
  // reserving a block, as the free count at the end confirms.
  EXPECT_EQ(ZU_Message_Store_Get_Storage(store.handle, nullptr, nullptr, nullptr),
            ZU_Status_NULL_ARGUMENT);
  const uint32_t word = 1;
  EXPECT_EQ(ZU_Message_Store_Write_Message(store.handle, nullptr, 3, &word),
            ZU_Status_NULL_ARGUMENT);
  // A null message is accepted when its size is 0, but the attributes are still required in this
  // store.
  EXPECT_EQ(ZU_Message_Store_Write_Message(store.handle, nullptr, 0, &word), ZU_Status_SUCCESS);
  // With a message queued, all three outputs may be null; the status alone then tells that there
  // is one.
  EXPECT_EQ(ZU_Message_Store_Access_Message(store.handle, nullptr, nullptr, nullptr), 0u);
  // Of the 2 blocks the empty message holds one; the refused calls hold none.
  EXPECT_EQ(store.free_blocks(), 1u);
}

TEST(MessageStore, DeletedOrNullStoresAreRefused) {
  ZU_Message_Store_Type store = ZU_Message_Store_Create(8, 1, 0, 0, 1, nullptr, nullptr, nullptr,
                                                        nullptr);
  ASSERT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
  // The deleted and the null handle must get the same answer from each call. The other arguments
  // are mere fillers, since the handle is judged first.
  for (ZU_Message_Store_Type bad : {store, static_cast<ZU_Message_Store_Type>(nullptr)}) {
    void *message = nullptr;
    ZU_Status status = 0;
    EXPECT_EQ(write_text(bad, "a"), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Get_Storage(bad, &message, nullptr, nullptr),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Write_Storage(bad, &message, 0), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Read_Message(bad, nullptr, 0, nullptr, nullptr),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Access_Message(bad, &message, nullptr, nullptr),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Delete_Message(bad, &message), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Delete_Next_Message(bad), ZU_Status_INVALID_HANDLE);
    // Count returns 0 for a bad handle, which looks like an empty store; the optional status tells
    // them apart.
    EXPECT_EQ(ZU_Message_Store_Count(bad, &status), 0u);
    EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Lock(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Unlock(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Message_Store_Delete(bad), ZU_Status_INVALID_HANDLE);
  }
}

// Mended: the stride is rounded up to the largest alignment, so every block
// header and every message lies aligned for any type, and the attributes
// still follow at message address + the rounded maximum size.
TEST(MessageStore, EveryMessageIsAlignedAndItsAttributesFollowTheArea) {
  // The sizes lie on and between multiples of 4, combined with attributes from none to 8 bytes, so
  // that both the rounding of the message area and that of the stride are exercised.
  for (uint32_t maximum : {1u, 4u, 10u, 12u, 20u, 33u}) {
    for (uint32_t attribute_size : {0u, 1u, 4u, 6u, 8u}) {
      Store store(maximum, 3, 2, attribute_size);
      // Five reservations with 3 blocks at the start and a grow count of 2 check blocks from the
      // first area and from a grown one. They are left reserved, and deleting the store must still
      // succeed.
      for (int i = 0; i < 5; ++i) {
        void *message = nullptr;
        void *attributes = nullptr;
        ASSERT_EQ(ZU_Message_Store_Get_Storage(store.handle, &message, nullptr, &attributes), 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(message) % alignof(std::max_align_t), 0u)
            << maximum << "/" << attribute_size;
        if (attribute_size > 0) {
          // Rounding up to a multiple of 4: 10 gives 12, 33 gives 36, and 4 stays 4.
          EXPECT_EQ(static_cast<uint8_t *>(attributes),
                    static_cast<uint8_t *>(message) + (maximum + 3) / 4 * 4);
        }
        // Fills the message and its attributes to their full sizes, so a block laid out too short
        // would run into what follows it.
        std::memset(message, 0xAB, maximum);
        if (attribute_size > 0) std::memset(attributes, 0xCD, attribute_size);
      }
    }
  }
}

TEST(MessageStore, LockAndUnlockOnAStoreWithoutAMutexOnlyMarkIt) {
  Store store(8);
  EXPECT_EQ(ZU_Message_Store_Lock(store.handle), 0u);
  // Without a mutex nothing can block, but the store still records that it is held. A second
  // unlock is accepted as well and leaves held at 0 and not below.
  EXPECT_EQ(store.handle->held, 1u);
  EXPECT_EQ(write_text(store.handle, "a"), 0u);
  EXPECT_EQ(ZU_Message_Store_Unlock(store.handle), 0u);
  EXPECT_EQ(ZU_Message_Store_Unlock(store.handle), 0u);
  EXPECT_EQ(store.handle->held, 0u);
}

TEST(MessageStore, AnUnlockWithoutALockIsRefused) {
  Store store(8, 2, 0, 0, nullptr, 1);
  // With a mutex an unlock needs a lock before it. The mutex is recursive: two locks take two
  // unlocks, and the third is refused again.
  EXPECT_EQ(ZU_Message_Store_Unlock(store.handle), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Message_Store_Lock(store.handle), 0u);
  EXPECT_EQ(ZU_Message_Store_Lock(store.handle), 0u);
  EXPECT_EQ(ZU_Message_Store_Unlock(store.handle), 0u);
  EXPECT_EQ(ZU_Message_Store_Unlock(store.handle), 0u);
  EXPECT_EQ(ZU_Message_Store_Unlock(store.handle), ZU_Status_PORT_ERROR);
}

// A holder that deletes the store gives back every level it held.
TEST(MessageStore, TheHolderMayDeleteTheStore) {
  ZU_Message_Store_Type store = ZU_Message_Store_Create(8, 2, 0, 0, 1, nullptr, nullptr, nullptr,
                                                        nullptr);
  ASSERT_EQ(ZU_Message_Store_Lock(store), 0u);
  ASSERT_EQ(ZU_Message_Store_Lock(store), 0u);
  // Locked twice and never unlocked, the store can still be deleted by its holder. The later
  // unlock meets a dead handle, hence INVALID_HANDLE and not PORT_ERROR.
  EXPECT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Message_Store_Unlock(store), ZU_Status_INVALID_HANDLE);
}

}  // namespace
