// ZU_collection, ZU_Collection, ZU_Sequence, ZU_String and ZU_Stack: the
// edge cases of their capacities and read positions, and the mended faults
// (a heap collection's 16-bit count and maximum at 65535, a deleted
// collection that kept its magic word, null records and out-pointers).
// Random mixed use is covered by the container harness.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qor/zu_array_containers.h"

namespace {

// Caller memory for a record, aligned as its type needs.
template <class Record>
struct Memory {
  // Rounds the request up to whole max_align_t units and adds one, so the block is larger than the
  // bytes asked for. Where a unit is 16 bytes, a request for 28 gives 28 / 16 + 1 = 2 units, or 32
  // bytes.
  explicit Memory(size_t bytes)
      : block(new std::max_align_t[bytes / sizeof(std::max_align_t) + 1]) {
    // A non-zero fill means that zeros read later must have been written by the code under test.
    // It also lets a test prove that a refused initialisation wrote nothing, because the magic
    // word still reads 0x5C5C5C5C. The rounding tail is not filled.
    std::memset(block.get(), 0x5C, bytes);
  }
  // Runs no constructor: the record is only the filled bytes until an Initialize call sets it up.
  // The pointer is valid as long as this Memory object lives.
  Record *get() { return reinterpret_cast<Record *>(block.get()); }
  // Owns the bytes, so a record placed here must not be freed by the container that uses it.
  std::unique_ptr<std::max_align_t[]> block;
};

// ---------------------------------------------------- ZU_collection

TEST(FixedCollection, HoldsItsMaximumAndHandsOutAnySlotBelowIt) {
  // The arguments of Initialize are item size, maximum count and user-data size, so the memory is
  // the record followed by three items of 4 bytes.
  Memory<ZU_collection> memory(sizeof(ZU_collection) + 3 * 4);
  ZU_collection *collection = ZU_collection_Initialize(memory.get(), 4, 3, 0);
  ASSERT_EQ(collection, memory.get());
  EXPECT_EQ(collection->magic, ZU_COLLECTION_MAGIC);
  // With a user-data size of 0 the query answers null, not the address where the items start.
  EXPECT_EQ(ZU_collection_Get_User_Data(collection), nullptr);
  // Slot 2 exists while the count is still 0.
  EXPECT_EQ(ZU_collection_Get(collection, 2),
            reinterpret_cast<uint8_t *>(memory.get()) + sizeof(ZU_collection) + 8);
  // The bound is the maximum, not the count: slot 2 is handed out and slot 3 is the first one
  // refused.
  EXPECT_EQ(ZU_collection_Get(collection, 3), nullptr);
  for (uint32_t value : {1u, 2u, 3u}) EXPECT_EQ(ZU_collection_Add(collection, &value), 0u);
  const uint32_t fourth = 4;
  EXPECT_EQ(ZU_collection_Add(collection, &fourth), ZU_Status_NO_MEMORY);
  uint32_t read = 0;
  // Slot 2 is read after the refused fourth add, so finding 3 there shows that the full collection
  // did not overwrite its last item.
  std::memcpy(&read, ZU_collection_Get(collection, 2), sizeof read);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(ZU_collection_Count(collection), 3u);
  EXPECT_EQ(ZU_collection_Clear(collection), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_collection_Count(collection), 0u);
  // Tested after the clear, when there is room again, so the status can only come from the null
  // item and not from a full collection.
  EXPECT_EQ(ZU_collection_Add(collection, nullptr), ZU_Status_NULL_ARGUMENT);
}

// Items follow a user-data area of any size, so they may be misaligned; they
// are copied bytewise (the sanitizer builds would report anything else).
TEST(FixedCollection, ItemsBehindAnOddUserAreaAreCopiedBytewise) {
  // Three user bytes push the first double to 3 bytes past the record and the second to 11 bytes
  // past it.
  Memory<ZU_collection> memory(sizeof(ZU_collection) + 3 + 2 * sizeof(double));
  ZU_collection *collection = ZU_collection_Initialize(memory.get(), sizeof(double), 2, 3);
  // The user area comes directly after the record and the items after it. Swapping the two would
  // break callers that store their data through this pointer.
  EXPECT_EQ(ZU_collection_Get_User_Data(collection),
            reinterpret_cast<uint8_t *>(memory.get()) + sizeof(ZU_collection));
  const double values[] = {1.5, -2.25};
  for (const double &value : values) EXPECT_EQ(ZU_collection_Add(collection, &value), 0u);
  for (uint16_t i = 0; i < 2; ++i) {
    double read = 0;
    // Copied out with memcpy because reading through a double pointer at such an address would be
    // undefined behaviour.
    std::memcpy(&read, ZU_collection_Get(collection, i), sizeof read);
    EXPECT_EQ(read, values[i]);
  }
  EXPECT_EQ(ZU_collection_Item_Size(collection), sizeof(double));
  EXPECT_EQ(ZU_collection_Maximum_Count(collection), 2u);
}

TEST(FixedCollection, AWrongMagicOrNullRecordIsRefused) {
  Memory<ZU_collection> memory(sizeof(ZU_collection) + 8);
  ZU_collection *collection = ZU_collection_Initialize(memory.get(), 4, 2, 0);
  // Only the magic word is damaged. Size, maximum and count keep their good values, so every
  // refusal below must come from the magic check.
  collection->magic = 1;
  const uint32_t value = 7;
  // The cast gives both list entries the same type, which the braced list needs to compile.
  for (ZU_collection *bad : {collection, static_cast<ZU_collection *>(nullptr)}) {
    // Calls that change the collection report a status, while the queries below have no status to
    // return and fall back to null or 0. A count of 0 therefore does not tell an empty collection
    // from a bad record.
    EXPECT_EQ(ZU_collection_Add(bad, &value), ZU_Status_NOT_FOUND);
    EXPECT_EQ(ZU_collection_Clear(bad), ZU_Status_NOT_FOUND);
    EXPECT_EQ(ZU_collection_Get(bad, 0), nullptr);
    EXPECT_EQ(ZU_collection_Count(bad), 0u);
    EXPECT_EQ(ZU_collection_Maximum_Count(bad), 0u);
    EXPECT_EQ(ZU_collection_Item_Size(bad), 0u);
    EXPECT_EQ(ZU_collection_Get_User_Data(bad), nullptr);
  }
  EXPECT_EQ(ZU_collection_Initialize(nullptr, 4, 2, 0), nullptr);
}

// ---------------------------------------------------- ZU_Collection

std::vector<uint32_t> read_all(ZU_Collection_Type collection) {
  // Reads from the current read position to the end, not from the first item. A caller that has
  // used Get before must allow for the position it left. Items must be 4 bytes wide, since that
  // many are copied from each address.
  std::vector<uint32_t> values;
  void *item = nullptr;
  while (ZU_Collection_Get_Next(collection, &item) == ZU_Status_SUCCESS) {
    uint32_t value;
    std::memcpy(&value, item, sizeof value);
    values.push_back(value);
    // Stops a Get_Next that fails to reach the end from looping forever. The tests here read at
    // most 7 items this way, so a run of 101 values fails the comparison that follows.
    if (values.size() > 100) break;
  }
  return values;
}

TEST(Collection, GrowsByBlocksAndReadsInOrder) {
  // Starts at a value other than success, so the check below proves that Create wrote the status.
  ZU_Status status = 99;
  // The arguments are item size 4, initial count 2, no user data and growth by blocks of 3.
  ZU_Collection_Type collection = ZU_Collection_Create(4, 2, 0, 3, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  std::vector<void *> addresses;
  // Six items spread over all three areas: 1 and 2 in the initial slots, 3 to 5 in the first
  // block, 6 in the second. The maximum is then 2 + 3 + 3 = 8.
  for (uint32_t value = 1; value <= 6; ++value) {
    ASSERT_EQ(ZU_Collection_Add(collection, &value), ZU_Status_SUCCESS);
    void *item = nullptr;
    // Get also moves the read position, which is why the position has to be set back before the
    // items are read in order.
    ASSERT_EQ(ZU_Collection_Get(collection, static_cast<uint16_t>(value - 1), &item), 0u);
    addresses.push_back(item);
  }
  uint16_t maximum = 0;
  EXPECT_EQ(ZU_Collection_Maximum_Count(collection, &maximum), ZU_Status_SUCCESS);
  EXPECT_EQ(maximum, 8u);  // the initial 2 and two blocks of 3
  // Get leaves the position on the item it returned, so Get_Next goes on with item 1. That is why
  // the value 1 is missing from the expected list.
  ASSERT_EQ(ZU_Collection_Get(collection, 0, &addresses[0]), 0u);  // back to the start
  EXPECT_EQ(read_all(collection), (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  // Pointed at something real first, so the null below shows that Get_Next clears its out-pointer
  // at the end of the items.
  void *item = &maximum;
  EXPECT_EQ(ZU_Collection_Get_Next(collection, &item), ZU_Status_NOT_FOUND);
  EXPECT_EQ(item, nullptr);
  // Stored items never move, and a jump finds each again.
  for (uint16_t i : {5, 0, 3, 2, 4, 1}) {
    // The index order goes forward and back between the areas: 5 is in the second block, 0 and 1
    // in the initial slots, 2 to 4 in the first block. A search that could only go forward from
    // the current position would fail here.
    ASSERT_EQ(ZU_Collection_Get(collection, i, &item), 0u);
    EXPECT_EQ(item, addresses[i]) << i;
  }
  // Slot 6 lies below the maximum of 8 but not below the count of 6. Unlike the fixed collection
  // above, this Get is bounded by the count.
  EXPECT_EQ(ZU_Collection_Get(collection, 6, &item), ZU_Status_NOT_FOUND);
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
}

TEST(Collection, WithoutGrowthTheInitialCountIsTheLimit) {
  // A block size of 0 turns growth off. The status pointer may be null when the caller does not
  // want the status.
  ZU_Collection_Type collection = ZU_Collection_Create(4, 2, 0, 0, nullptr);
  for (uint32_t value : {1u, 2u}) EXPECT_EQ(ZU_Collection_Add(collection, &value), 0u);
  const uint32_t third = 3;
  EXPECT_EQ(ZU_Collection_Add(collection, &third), ZU_Status_NO_MEMORY);
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
  // No initial items at all: the first add makes the first block.
  collection = ZU_Collection_Create(4, 0, 0, 2, nullptr);
  // Needs two blocks of 2: the first takes 1 and 2, the second takes 3. Reading then has to start
  // in a block, as there are no initial slots.
  for (uint32_t value : {1u, 2u, 3u}) EXPECT_EQ(ZU_Collection_Add(collection, &value), 0u);
  EXPECT_EQ(read_all(collection), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
}

TEST(Collection, ClearStartsAfreshAtTheInitialCapacity) {
  // Five bytes of user data, two initial items and growth by three.
  ZU_Collection_Type collection = ZU_Collection_Create(4, 2, 5, 3, nullptr);
  void *user = nullptr;
  ASSERT_EQ(ZU_Collection_Get_User_Data(collection, &user), 0u);
  ASSERT_NE(user, nullptr);
  // Marks the user area, so a write into it by the adds or by the clear would show in the
  // comparison at the end.
  std::memset(user, 0x77, 5);
  // Seven items use the initial 2, a full block of 3 and 2 slots of another, so the clear has two
  // blocks to give up.
  for (uint32_t value = 1; value <= 7; ++value) ZU_Collection_Add(collection, &value);
  // Leaves the read position at the end. Clear must reset it, or the later read would not begin
  // with 10.
  EXPECT_EQ(read_all(collection).size(), 7u);
  EXPECT_EQ(ZU_Collection_Clear(collection), ZU_Status_SUCCESS);
  // Both variables start at values that differ from the expected results, so a query that wrote
  // nothing would be noticed.
  uint16_t count = 9;
  uint16_t maximum = 0;
  ZU_Collection_Count(collection, &count);
  ZU_Collection_Maximum_Count(collection, &maximum);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(maximum, 2u);
  // Four items exceed the initial 2, so the collection must be able to grow again after a clear.
  for (uint32_t value = 10; value <= 13; ++value) ZU_Collection_Add(collection, &value);
  EXPECT_EQ(read_all(collection), (std::vector<uint32_t>{10, 11, 12, 13}));
  const std::vector<uint8_t> kept(5, 0x77);
  // Uses the address fetched before the clear, so the user area must stay in place as well as keep
  // its bytes.
  EXPECT_EQ(std::memcmp(user, kept.data(), 5), 0);  // the user data is the caller's
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
}

// Mended: the 16-bit count stops at 65535 (the last block may have slots
// the count cannot reach) and the maximum never passes it.
TEST(Collection, CountAndMaximumStopAt65535) {
  // The initial 65000 slots leave 535 items for one block of 1000, of which 465 slots stay out of
  // reach. The plain sum of 66000 does not fit in 16 bits and would wrap to 464.
  ZU_Collection_Type collection = ZU_Collection_Create(1, 65000, 0, 1000, nullptr);
  for (uint32_t i = 0; i < 65535; ++i) {
    // One-byte items hold the index modulo 256, so the item at 65534 must read 254.
    const uint8_t value = static_cast<uint8_t>(i);
    ASSERT_EQ(ZU_Collection_Add(collection, &value), ZU_Status_SUCCESS) << i;
  }
  const uint8_t more = 1;
  EXPECT_EQ(ZU_Collection_Add(collection, &more), ZU_Status_NO_MEMORY);
  uint16_t count = 0;
  uint16_t maximum = 0;
  ZU_Collection_Count(collection, &count);
  ZU_Collection_Maximum_Count(collection, &maximum);
  EXPECT_EQ(count, 65535u);
  EXPECT_EQ(maximum, 65535u);
  void *item = nullptr;
  // Index 65534 is the last one a count of 65535 allows. Reading on from there must end, not wrap
  // round to slot 0.
  ASSERT_EQ(ZU_Collection_Get(collection, 65534, &item), ZU_Status_SUCCESS);
  EXPECT_EQ(*static_cast<uint8_t *>(item), static_cast<uint8_t>(65534));
  EXPECT_EQ(ZU_Collection_Get_Next(collection, &item), ZU_Status_NOT_FOUND);
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
}

// Mended: a deleted collection's magic word is cleared, so its handle reads
// as invalid instead of passing every check.
TEST(Collection, DeletedOrNullHandlesAndNullOutPointersAreRefused) {
  ZU_Collection_Type collection = ZU_Collection_Create(4, 2, 0, 2, nullptr);
  const uint32_t value = 1;
  ASSERT_EQ(ZU_Collection_Add(collection, &value), 0u);
  ASSERT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
  for (ZU_Collection_Type bad : {collection, static_cast<ZU_Collection_Type>(nullptr)}) {
    uint16_t out = 99;
    // Starts non-null, so the null checked at the end of the pass shows that a refused call
    // cleared it.
    void *pointer = &out;
    EXPECT_EQ(ZU_Collection_Add(bad, &value), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Collection_Get(bad, 0, &pointer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Collection_Get_Next(bad, &pointer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Collection_Clear(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Collection_Delete(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Collection_Count(bad, &out), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(out, 0u);  // queries clear their out-parameter first
    // Set again because the count query has just cleared it. Without this the next check would
    // pass on the old zero.
    out = 99;
    EXPECT_EQ(ZU_Collection_Maximum_Count(bad, &out), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(ZU_Collection_Item_Size(bad, &out), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Collection_Get_User_Data(bad, &pointer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(pointer, nullptr);
  }
  // A valid collection, so the refusals below are due to the null arguments and not to the handle.
  collection = ZU_Collection_Create(4, 2, 0, 2, nullptr);
  EXPECT_EQ(ZU_Collection_Add(collection, nullptr), ZU_Status_NULL_ARGUMENT);
  // The collection is empty, so index 0 is out of range too. The expected status shows that the
  // null out-pointer takes precedence over NOT_FOUND.
  EXPECT_EQ(ZU_Collection_Get(collection, 0, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Collection_Get_Next(collection, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Collection_Count(collection, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Collection_Maximum_Count(collection, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Collection_Item_Size(collection, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Collection_Get_User_Data(collection, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
}

// ---------------------------------------------------- ZU_Sequence

TEST(Sequence, PutGrowsTheCountAndAddItemsStoresWhatFits) {
  // Room for eight items of 2 bytes behind the record.
  Memory<ZU_Sequence> memory(sizeof(ZU_Sequence) + 8 * 2);
  ZU_Sequence *sequence = memory.get();
  ZU_Sequence_Initialize(sequence, 2, 8);
  const uint16_t item = 0x1234;
  // Putting at index 5 of an empty sequence raises the count to 6 and returns that new count.
  // Slots 0 to 4 become readable although nothing was stored in them.
  EXPECT_EQ(ZU_Sequence_Put(sequence, &item, 5), 6u);
  EXPECT_EQ(ZU_Sequence_Count(sequence), 6u);
  // Index 8 equals the maximum and is refused with 0. A successful Put returns the new count or,
  // for a replacement, 1, so 0 is free to mean failure.
  EXPECT_EQ(ZU_Sequence_Put(sequence, &item, 8), 0u);
  EXPECT_EQ(ZU_Sequence_Put(sequence, &item, 2), 1u);  // a replacement
  // Index 6 is the first one past the count. It stays unreadable although the memory has room for
  // it.
  EXPECT_EQ(ZU_Sequence_Get(sequence, 6), nullptr);
  ASSERT_NE(ZU_Sequence_Get(sequence, 4), nullptr);  // skipped, cleared at initialisation
  // Starts at 1, and the memory was filled with 0x5C, so the 0 must come from the initialisation
  // of the sequence.
  uint16_t read = 1;
  std::memcpy(&read, ZU_Sequence_Get(sequence, 4), sizeof read);
  EXPECT_EQ(read, 0u);
  const uint16_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Six of eight slots are in use, so the first two of the ten items are stored and the return
  // value tells the caller how many. A batch that is too long is cut, not refused.
  EXPECT_EQ(ZU_Sequence_Add_Items(sequence, ten, 10), 2u);  // room for 2
  EXPECT_EQ(ZU_Sequence_Add_Item(sequence, &item), 0u);    // full
  ZU_Sequence_Clear(sequence);
  // After the clear the full capacity is available again, and eight of the ten items fit.
  EXPECT_EQ(ZU_Sequence_Add_Items(sequence, ten, 10), 8u);
  EXPECT_EQ(ZU_Sequence_Item_Size(sequence), 2u);
  EXPECT_EQ(ZU_Sequence_Maximum_Count(sequence), 8u);
  // A second sequence with a smaller maximum shows that the cut follows the record's own maximum.
  Memory<ZU_Sequence> small(sizeof(ZU_Sequence) + 4 * 2);
  ZU_Sequence_Initialize(small.get(), 2, 4);
  EXPECT_EQ(ZU_Sequence_Add_Items(small.get(), ten, 10), 4u);
}

TEST(Sequence, NullRecordsAnswerZero) {
  const uint8_t item = 1;
  // Initialize and Clear return nothing, so the test is that the calls come back at all.
  ZU_Sequence_Initialize(nullptr, 1, 4);
  ZU_Sequence_Clear(nullptr);
  EXPECT_EQ(ZU_Sequence_Add_Item(nullptr, &item), 0u);
  EXPECT_EQ(ZU_Sequence_Add_Items(nullptr, &item, 1), 0u);
  EXPECT_EQ(ZU_Sequence_Get(nullptr, 0), nullptr);
  EXPECT_EQ(ZU_Sequence_Put(nullptr, &item, 0), 0u);
  EXPECT_EQ(ZU_Sequence_Count(nullptr), 0u);
  EXPECT_EQ(ZU_Sequence_Maximum_Count(nullptr), 0u);
  EXPECT_EQ(ZU_Sequence_Item_Size(nullptr), 0u);
  // The string functions follow the same rule: lengths answer 0 and Get answers null.
  ZU_String_Initialize(nullptr, 4);
  ZU_String_Clear(nullptr);
  EXPECT_EQ(ZU_String_Add_String(nullptr, "x"), 0u);
  EXPECT_EQ(ZU_String_Get(nullptr), nullptr);
  EXPECT_EQ(ZU_String_Size(nullptr), 0u);
  EXPECT_EQ(ZU_String_Maximum_Size(nullptr), 0u);
}

// ---------------------------------------------------- ZU_String

TEST(String, AppendsWhatFitsAndKeepsItsNulInsideTheRecord) {
  // The extra 5 bytes are for characters only. The text starts at offset 6, so five characters
  // take offsets 6 to 10 and the NUL takes 11, which the size of the record has to cover.
  Memory<ZU_String> memory(sizeof(ZU_String) + 5);
  ZU_String *string = memory.get();
  ZU_String_Initialize(string, 5);
  EXPECT_STREQ(ZU_String_Get(string), "");
  EXPECT_EQ(ZU_String_Get(string), reinterpret_cast<char *>(string) + 6);
  EXPECT_EQ(ZU_String_Add_String(string, "abc"), 3u);
  // Three of five characters are used, so only "de" is appended and 2 is returned. A caller finds
  // out about the cut by comparing the result with the length it passed.
  EXPECT_EQ(ZU_String_Add_String(string, "defg"), 2u);
  EXPECT_STREQ(ZU_String_Get(string), "abcde");
  EXPECT_EQ(ZU_String_Size(string), 5u);
  EXPECT_EQ(ZU_String_Add_String(string, "x"), 0u);
  EXPECT_EQ(ZU_String_Add_String(string, nullptr), 0u);
  EXPECT_EQ(ZU_String_Maximum_Size(string), 5u);
  ZU_String_Clear(string);
  EXPECT_STREQ(ZU_String_Get(string), "");
  // There is room here and the result is still 0, so 0 means that nothing was appended, not that
  // the string is full.
  EXPECT_EQ(ZU_String_Add_String(string, ""), 0u);
}

// The largest string fills exactly the memory its record asks for: 65535
// characters and the NUL (an exact heap block, so ASan sees any overrun).
TEST(String, TheLargestStringFitsItsMemoryExactly) {
  const size_t bytes = sizeof(ZU_String) + 65535;
  // Taken from malloc and not from Memory, whose rounding leaves spare bytes that would hide a
  // short overrun.
  auto *string = static_cast<ZU_String *>(std::malloc(bytes));
  ZU_String_Initialize(string, 65535);
  // Longer than 16 bits can count: a length cut to 16 bits would be 70000 - 65536 = 4464, and the
  // append would then store too little.
  const std::string text(70000, 'q');
  EXPECT_EQ(ZU_String_Add_String(string, text.c_str()), 65535u);
  EXPECT_EQ(std::strlen(ZU_String_Get(string)), 65535u);
  EXPECT_EQ(ZU_String_Add_String(string, "more"), 0u);
  std::free(string);
}

// ---------------------------------------------------- ZU_Stack

TEST(Stack, EachEndIsLastInFirstOutAndTheEndsTogetherFirstInFirstOut) {
  ZU_Status status = 99;
  // Type 2 has 4-byte elements, which matches the uint32_t values used here. The depth of 3 is the
  // number of elements the stack holds.
  ZU_Stack_Type stack = ZU_Stack_Create(2, 3, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  // Marks a stack that owns its memory. One set up in caller memory has 0 here, and Delete must
  // not free it.
  EXPECT_EQ(stack->allocated, 1u);
  for (uint32_t value : {1u, 2u, 3u}) EXPECT_EQ(ZU_Stack_Push(stack, &value), 0u);
  const uint32_t fourth = 4;
  EXPECT_EQ(ZU_Stack_Push(stack, &fourth), ZU_Status_TOO_BIG);
  // Both ends share the same slots, so a stack that is full for one end is full for the other.
  EXPECT_EQ(ZU_Stack_Push_Top(stack, &fourth), ZU_Status_TOO_BIG);
  std::vector<uint32_t> popped;
  uint32_t value = 0;
  while (ZU_Stack_Pop(stack, &value) == ZU_Status_SUCCESS) popped.push_back(value);
  EXPECT_EQ(popped, (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(ZU_Stack_Pop(stack, &value), ZU_Status_EMPTY);
  EXPECT_EQ(ZU_Stack_Pop_Top(stack, &value), ZU_Status_EMPTY);
  // Pushed at the top end, 1 lies nearer to the end that Pop takes from. Pop therefore returns 1,
  // the older value, and Pop_Top returns 2.
  for (uint32_t pushed : {1u, 2u}) ZU_Stack_Push_Top(stack, &pushed);
  EXPECT_EQ(ZU_Stack_Pop(stack, &value), 0u);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(ZU_Stack_Pop_Top(stack, &value), 0u);
  EXPECT_EQ(value, 2u);
  for (uint32_t pushed : {5u, 6u, 7u}) ZU_Stack_Push(stack, &pushed);  // wraps the ring
  // Push placed 5, 6 and 7 at the other end, so 5 is now the one nearest the top and comes out
  // first. That leaves 6 and 7 for the clear.
  EXPECT_EQ(ZU_Stack_Pop_Top(stack, &value), 0u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(ZU_Stack_Count(stack), 2u);
  EXPECT_EQ(ZU_Stack_Clear(stack), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Stack_Count(stack), 0u);
  EXPECT_EQ(ZU_Stack_Delete(stack), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Stack_Delete(stack), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Stack_Push(stack, &value), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Stack_Count(stack), 0u);
}

TEST(Stack, CreationChecksTypesSizesAndDepths) {
  // One creation attempt. The size reaches only the extended call, and the expected element size
  // is not read when creation is meant to fail.
  struct Case {
    uint32_t type;
    uint16_t size;
    uint16_t depth;
    bool extended;
    ZU_Status status;
    uint16_t element_size;
  };
  // The rows fix these rules: the depth must be at least 2; types 0 to 4 have element sizes of 1,
  // 2, 4, 8 and 4; types 5 and 6 take the size from the caller, which must not be 0; type 7 is
  // refused. The plain call has no size to pass, so it refuses type 5.
  const Case cases[] = {
      {0, 0, 2, false, ZU_Status_SUCCESS, 1},  {1, 0, 2, false, ZU_Status_SUCCESS, 2},
      {3, 0, 2, false, ZU_Status_SUCCESS, 8},  {4, 0, 9, false, ZU_Status_SUCCESS, 4},
      {5, 12, 2, false, ZU_Status_INVALID_PARAMETER, 0},
      {2, 0, 1, false, ZU_Status_INVALID_PARAMETER, 0},
      {5, 12, 2, true, ZU_Status_SUCCESS, 12}, {6, 3, 4, true, ZU_Status_SUCCESS, 3},
      {5, 0, 2, true, ZU_Status_INVALID_PARAMETER, 0},
      {6, 3, 1, true, ZU_Status_INVALID_PARAMETER, 0},
      {2, 99, 2, true, ZU_Status_SUCCESS, 4},  // the size is ignored for the fixed types
      {7, 4, 2, true, ZU_Status_INVALID_PARAMETER, 0},
  };
  for (const Case &c : cases) {
    ZU_Status status = 99;
    ZU_Stack_Type stack = c.extended ? ZU_Stack_Create_Ex(c.type, c.size, c.depth, &status)
                                     : ZU_Stack_Create(c.type, c.depth, &status);
    EXPECT_EQ(status, c.status) << c.type << "/" << c.size << "/" << c.depth;
    // Handle and status must agree: a null handle comes with every failure and with no success.
    EXPECT_EQ(stack != nullptr, c.status == ZU_Status_SUCCESS);
    if (stack == nullptr) continue;
    EXPECT_EQ(stack->element_size, c.element_size);
    EXPECT_EQ(ZU_Stack_Delete(stack), ZU_Status_SUCCESS);
  }
}

TEST(Stack, InCallerMemoryTheRingFollowsTheRecord) {
  Memory<ZU_Stack> memory(sizeof(ZU_Stack) + 3 * 5);
  ZU_Stack_Type stack = ZU_Stack_Initialize(memory.get(), 6, 5, 3);
  ASSERT_EQ(stack, memory.get());
  EXPECT_EQ(stack->allocated, 0u);
  EXPECT_EQ(stack->ring_start, reinterpret_cast<uint8_t *>(memory.get()) + sizeof(ZU_Stack));
  // Points at the start of the last slot, not at the end of the ring: with 3 slots of 5 bytes that
  // is (3 - 1) * 5 = 10, while the ring ends at 15.
  EXPECT_EQ(stack->ring_last, stack->ring_start + 10);
  const char elements[][5] = {{'a', 'b', 'c', 'd', 'e'}, {'f', 'g', 'h', 'i', 'j'}};
  for (const auto &element : elements) EXPECT_EQ(ZU_Stack_Push_Top(stack, element), 0u);
  char read[5] = {};
  EXPECT_EQ(ZU_Stack_Pop(stack, read), 0u);
  EXPECT_EQ(std::memcmp(read, elements[0], 5), 0);
  // One element is left and two slots are free, so neither call could be refused for a full or an
  // empty stack.
  EXPECT_EQ(ZU_Stack_Push(stack, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Stack_Pop(stack, nullptr), ZU_Status_NULL_ARGUMENT);
  // The magic word stops further use, while the bytes stay with the Memory object, which releases
  // them itself.
  EXPECT_EQ(ZU_Stack_Delete(stack), ZU_Status_SUCCESS);  // ended, not freed
  EXPECT_EQ(ZU_Stack_Push(stack, elements[0]), ZU_Status_INVALID_HANDLE);

  // A bad argument leaves the memory untouched: no stack in it.
  for (const uint16_t depth : {0, 1}) {
    Memory<ZU_Stack> untouched(sizeof(ZU_Stack) + 8);
    // The memory address comes back even when the arguments are refused, so the return value does
    // not report the failure. The unchanged magic word does.
    EXPECT_EQ(ZU_Stack_Initialize(untouched.get(), 2, 0, depth), untouched.get());
    EXPECT_EQ(untouched.get()->magic, 0x5C5C5C5Cu);
    const uint32_t value = 1;
    EXPECT_EQ(ZU_Stack_Push(untouched.get(), &value), ZU_Status_INVALID_HANDLE);
  }
  Memory<ZU_Stack> no_size(sizeof(ZU_Stack) + 8);
  // The depth of 2 is valid, so only the missing element size can cause this refusal.
  ZU_Stack_Initialize(no_size.get(), 5, 0, 2);
  EXPECT_EQ(no_size.get()->magic, 0x5C5C5C5Cu);
  EXPECT_EQ(ZU_Stack_Initialize(nullptr, 2, 0, 2), nullptr);
}

// Elements of every type come back as they went in; an odd element size puts
// later slots at odd addresses, which must be copied bytewise.
TEST(Stack, EveryElementTypeRoundTrips) {
  for (uint32_t type = 0; type <= 6; ++type) {
    SCOPED_TRACE(type);
    // With 7-byte elements the slots start at offsets 0, 7, 14 and 21. The other types ignore the
    // size.
    const uint16_t size = type == 5 || type == 6 ? 7 : 0;
    ZU_Stack_Type stack = ZU_Stack_Create_Ex(type, size, 4, nullptr);
    ASSERT_NE(stack, nullptr);
    const uint16_t element_size = stack->element_size;
    std::vector<uint8_t> in(element_size * 3);
    // 37 is odd, so the pattern does not repeat within 256 bytes and a shifted or swapped byte
    // shows. For type 5 it starts 5, 42, 79.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + type);
    // Pushing at the top and popping at the other end gives first in, first out, so the two
    // buffers can be compared without reversing one.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(ZU_Stack_Push_Top(stack, &in[k * element_size]), 0u);
    std::vector<uint8_t> out(element_size * 3);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(ZU_Stack_Pop(stack, &out[k * element_size]), 0u);
    EXPECT_EQ(in, out);
    EXPECT_EQ(ZU_Stack_Delete(stack), ZU_Status_SUCCESS);
  }
}

}  // namespace
