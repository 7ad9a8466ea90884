// Once made (and grown), the containers work in place: linking, unlinking,
// lookups, iteration, writes and reads allocate and free nothing. The
// allocator hooks count every heap block the library asks for or gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qor/zu_array_containers.h"
#include "qor/zu_message_store.h"
#include "qor/zu_pooled_containers.h"
#include "support/heap_watch.hpp"

namespace {

using qor_test::HeapWatch;

constexpr int kRounds = 50;

TEST(ContainerAllocation, PooledContainersWorkInPlace) {
  ZU_List_Type list = ZU_List_Create(2, 8, 8, 4, nullptr);
  ZU_HashTable_Type table = ZU_HashTable_Create(ZU_CONTAINER_KEY_INTEGER, 16, 8, 8, 4, nullptr);
  ZU_Tree_Type tree = ZU_Tree_Create(ZU_CONTAINER_KEY_INTEGER, 8, 8, 4, nullptr);
  std::vector<void *> listed, hashed, treed;
  for (uint32_t k = 0; k < 12; ++k) {  // past the initial items: one grow block each
    listed.push_back(ZU_List_Allocate(list));
    hashed.push_back(ZU_HashTable_Allocate(table));
    treed.push_back(ZU_Tree_Allocate(tree));
    std::memcpy(hashed.back(), &k, sizeof k);
    std::memcpy(treed.back(), &k, sizeof k);
  }
  for (void *item : listed) ZU_List_Free(item);
  HeapWatch watch;
  for (int round = 0; round < kRounds; ++round) {
    for (uint32_t k = 0; k < 12; ++k) {
      void *item = ZU_List_Allocate(list);
      ZU_List_Add_By_Priority(list, k % 2, item, k);
      ZU_HashTable_Insert(table, hashed[k], nullptr);
      ZU_Tree_Insert(tree, treed[k], nullptr);
    }
    for (void *at = ZU_List_First(list, 0); at != nullptr; at = ZU_List_Next(list, 0)) {
    }
    for (void *at = ZU_Tree_Last(tree); at != nullptr; at = ZU_Tree_Previous(tree)) {
    }
    for (uint32_t k = 0; k < 12; ++k) {
      EXPECT_NE(ZU_HashTable_Lookup(table, &k), nullptr);
      EXPECT_NE(ZU_Tree_Find(tree, &k), nullptr);
      ZU_HashTable_Remove_From_Key(table, &k);
      ZU_Tree_Remove(treed[k]);
    }
    while (void *item = ZU_List_Get_First(list, 1)) ZU_List_Free(item);
    ZU_List_Clear(list, 0);
  }
  EXPECT_EQ(watch.traffic(), 0);
  EXPECT_EQ(ZU_List_Delete(list), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_HashTable_Delete(table), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Tree_Delete(tree), ZU_Status_SUCCESS);
}

TEST(ContainerAllocation, ArrayContainersWorkInPlace) {
  ZU_Collection_Type collection = ZU_Collection_Create(4, 4, 0, 4, nullptr);
  ZU_Stack_Type stack = ZU_Stack_Create(2, 8, nullptr);
  std::vector<std::max_align_t> memory(64);
  auto *sequence = reinterpret_cast<ZU_Sequence *>(memory.data());
  ZU_Sequence_Initialize(sequence, 4, 16);
  for (uint32_t k = 0; k < 12; ++k) ZU_Collection_Add(collection, &k);  // grows now
  HeapWatch watch;
  for (int round = 0; round < kRounds; ++round) {
    void *item = nullptr;
    for (uint16_t k = 0; k < 12; ++k) ZU_Collection_Get(collection, k, &item);
    while (ZU_Collection_Get_Next(collection, &item) == ZU_Status_SUCCESS) {
    }
    for (uint32_t k = 0; k < 8; ++k) ZU_Stack_Push(stack, &k);
    uint32_t value = 0;
    while (ZU_Stack_Pop_Top(stack, &value) == ZU_Status_SUCCESS) {
    }
    ZU_Sequence_Clear(sequence);
    for (uint32_t k = 0; k < 16; ++k) ZU_Sequence_Put(sequence, &k, static_cast<uint16_t>(k));
  }
  EXPECT_EQ(watch.traffic(), 0);
  EXPECT_EQ(ZU_Collection_Delete(collection), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Stack_Delete(stack), ZU_Status_SUCCESS);
}

TEST(ContainerAllocation, TheMessageStoreWritesAndReadsInPlace) {
  for (const uint32_t locked : {0u, 1u}) {
    ZU_Message_Store_Type store = ZU_Message_Store_Create(
        32, 4, 4, 4, locked, message_store_compare_less, nullptr, nullptr, nullptr);
    const uint32_t word = 3;
    for (int k = 0; k < 8; ++k) ZU_Message_Store_Write_Message(store, "grow", 4, &word);  // grows now
    while (ZU_Message_Store_Count(store, nullptr) > 0) ZU_Message_Store_Delete_Next_Message(store);
    HeapWatch watch;
    for (int round = 0; round < kRounds; ++round) {
      ZU_Message_Store_Lock(store);
      for (uint32_t k = 0; k < 6; ++k) ZU_Message_Store_Write_Message(store, "message", 7, &k);
      void *message = nullptr;
      void *attributes = nullptr;
      ZU_Message_Store_Get_Storage(store, &message, nullptr, &attributes);
      std::memcpy(attributes, &word, sizeof word);
      ZU_Message_Store_Write_Storage(store, message, 5);
      ZU_Message_Store_Access_Message(store, &message, nullptr, &attributes);
      ZU_Message_Store_Delete_Message(store, message);
      char buffer[32];
      while (ZU_Message_Store_Read_Message(store, buffer, sizeof buffer, nullptr, nullptr) == 0) {
      }
      ZU_Message_Store_Unlock(store);
    }
    EXPECT_EQ(watch.traffic(), 0) << (locked ? "locked" : "unlocked");
    EXPECT_EQ(ZU_Message_Store_Delete(store), ZU_Status_SUCCESS);
  }
}

}  // namespace
