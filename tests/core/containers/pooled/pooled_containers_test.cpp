// ZU_List, ZU_HashTable and ZU_Tree: creation limits, pool growth, the list
// orders and cursors, key handling, and the mended faults (adds by priority
// of items in the wrong state, items left behind by a hash-table clear, tree
// items freed after removal or twice, a list cursor left on a freed item,
// misaligned items). Random mixed use is covered by the container harness.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/containers/container_memory.hpp"
#include "qor/zu_pooled_containers.h"

namespace {

// The pool calls of the three families, for the tests they share.
struct Family {
  const char *name;
  void *(*create)(uint32_t initial, uint32_t grow, ZU_Status *status);
  void *(*allocate)(void *container);
  void *(*free_item)(void *item);
  uint32_t (*free_count)(void *container);
  ZU_Status (*remove)(void *container);
};

const Family kFamilies[] = {
    {"list",
     [](uint32_t initial, uint32_t grow, ZU_Status *status) -> void * {
       return ZU_List_Create(2, 24, initial, grow, status);
     },
     [](void *c) { return ZU_List_Allocate(static_cast<ZU_List_Type>(c)); }, ZU_List_Free,
     [](void *c) { return ZU_List_Count(static_cast<ZU_List_Type>(c), ZU_LIST_FREE_ITEMS); },
     [](void *c) { return ZU_List_Delete(static_cast<ZU_List_Type>(c)); }},
    {"hash table",
     [](uint32_t initial, uint32_t grow, ZU_Status *status) -> void * {
       return ZU_HashTable_Create(ZU_CONTAINER_KEY_INTEGER, 16, 24, initial, grow, status);
     },
     [](void *c) { return ZU_HashTable_Allocate(static_cast<ZU_HashTable_Type>(c)); },
     ZU_HashTable_Free,
     [](void *c) { return ZU_HashTable_Free_Count(static_cast<ZU_HashTable_Type>(c)); },
     [](void *c) { return ZU_HashTable_Delete(static_cast<ZU_HashTable_Type>(c)); }},
    {"tree",
     [](uint32_t initial, uint32_t grow, ZU_Status *status) -> void * {
       return ZU_Tree_Create(ZU_CONTAINER_KEY_INTEGER, 24, initial, grow, status);
     },
     [](void *c) { return ZU_Tree_Allocate(static_cast<ZU_Tree_Type>(c)); }, ZU_Tree_Free,
     // A tree has no free count call: count what can still be allocated.
     nullptr,
     [](void *c) { return ZU_Tree_Delete(static_cast<ZU_Tree_Type>(c)); }},
};

TEST(PooledContainers, CreationRefusesArgumentsOutOfRange) {
  struct Case {
    const char *what;
    bool made;
    ZU_Status status;
    void *handle;
  };
  std::vector<Case> cases;
  auto add = [&cases](const char *what, auto make) {
    ZU_Status status = 99;
    void *handle = make(&status);
    cases.push_back({what, handle != nullptr, status, handle});
  };
  add("1024 lists", [](ZU_Status *s) -> void * { return ZU_List_Create(1024, 8, 1, 0, s); });
  add("1025 lists", [](ZU_Status *s) -> void * { return ZU_List_Create(1025, 8, 1, 0, s); });
  add("0 lists", [](ZU_Status *s) -> void * { return ZU_List_Create(0, 8, 1, 0, s); });
  add("list item size 0", [](ZU_Status *s) -> void * { return ZU_List_Create(1, 0, 1, 0, s); });
  add("list without items", [](ZU_Status *s) -> void * { return ZU_List_Create(1, 8, 0, 0, s); });
  add("list growing only", [](ZU_Status *s) -> void * { return ZU_List_Create(1, 8, 0, 4, s); });
  add("16 buckets", [](ZU_Status *s) -> void * { return ZU_HashTable_Create(0, 16, 8, 1, 0, s); });
  add("15 buckets", [](ZU_Status *s) -> void * { return ZU_HashTable_Create(0, 15, 8, 1, 0, s); });
  add("hash key kind 2", [](ZU_Status *s) -> void * { return ZU_HashTable_Create(2, 16, 8, 1, 0, s); });
  add("hash item size 0", [](ZU_Status *s) -> void * { return ZU_HashTable_Create(1, 16, 0, 1, 0, s); });
  add("hash without items", [](ZU_Status *s) -> void * { return ZU_HashTable_Create(1, 16, 8, 0, 0, s); });
  add("string tree", [](ZU_Status *s) -> void * { return ZU_Tree_Create(1, 8, 1, 0, s); });
  add("tree key kind 2", [](ZU_Status *s) -> void * { return ZU_Tree_Create(2, 8, 1, 0, s); });
  add("tree item size 0", [](ZU_Status *s) -> void * { return ZU_Tree_Create(0, 0, 1, 0, s); });
  add("tree without items", [](ZU_Status *s) -> void * { return ZU_Tree_Create(0, 8, 0, 0, s); });
  const std::set<std::string> made = {"1024 lists", "list growing only", "16 buckets",
                                      "string tree"};
  for (const Case &c : cases) {
    const bool expected = made.count(c.what) != 0;
    EXPECT_EQ(c.made, expected) << c.what;
    EXPECT_EQ(c.status, expected ? ZU_Status_SUCCESS : ZU_Status_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(ZU_List_Delete(static_cast<ZU_List_Type>(cases[0].handle)), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_List_Delete(static_cast<ZU_List_Type>(cases[5].handle)), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_HashTable_Delete(static_cast<ZU_HashTable_Type>(cases[6].handle)),
            ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Tree_Delete(static_cast<ZU_Tree_Type>(cases[11].handle)), ZU_Status_SUCCESS);
  // Without a status pointer the creators still answer.
  ZU_List_Type list = ZU_List_Create(1, 8, 1, 0, nullptr);
  EXPECT_NE(list, nullptr);
  EXPECT_EQ(ZU_List_Create(0, 8, 1, 0, nullptr), nullptr);
  EXPECT_EQ(ZU_List_Delete(list), ZU_Status_SUCCESS);
}

TEST(PooledContainers, PoolsGrowByWholeBlocksOnlyWhenAllowed) {
  for (const Family &family : kFamilies) {
    SCOPED_TRACE(family.name);
    ZU_Status status = 99;
    void *fixed = family.create(2, 0, &status);
    ASSERT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_NE(family.allocate(fixed), nullptr);
    EXPECT_NE(family.allocate(fixed), nullptr);
    EXPECT_EQ(family.allocate(fixed), nullptr);  // no item free, no growth
    EXPECT_EQ(family.remove(fixed), ZU_Status_SUCCESS);

    void *growing = family.create(2, 3, &status);
    std::set<void *> items;
    for (int i = 0; i < 3; ++i) items.insert(family.allocate(growing));
    EXPECT_EQ(items.size(), 3u);
    EXPECT_EQ(items.count(nullptr), 0u);
    if (family.free_count != nullptr) {
      EXPECT_EQ(family.free_count(growing), 2u);
    }
    for (int i = 0; i < 2; ++i) items.insert(family.allocate(growing));
    EXPECT_EQ(items.size(), 5u);
    if (family.free_count != nullptr) {
      EXPECT_EQ(family.free_count(growing), 0u);
    }
    EXPECT_EQ(family.remove(growing), ZU_Status_SUCCESS);
  }
}

// Freeing an item that is already free leaves it in the pool once: the pool
// hands out every item exactly once afterwards.
TEST(PooledContainers, FreeingTwiceKeepsEachItemInThePoolOnce) {
  for (const Family &family : kFamilies) {
    SCOPED_TRACE(family.name);
    void *container = family.create(3, 0, nullptr);
    void *item = family.allocate(container);
    EXPECT_EQ(family.free_item(item), item);
    EXPECT_EQ(family.free_item(item), item);
    std::set<void *> handed;
    for (int i = 0; i < 3; ++i) handed.insert(family.allocate(container));
    EXPECT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed.count(nullptr), 0u);
    EXPECT_EQ(family.allocate(container), nullptr);
    EXPECT_EQ(family.free_item(nullptr), nullptr);
    EXPECT_EQ(family.remove(container), ZU_Status_SUCCESS);
  }
}

// Items and their headers lie at the platform's largest alignment whatever
// the item size (header + item size as the stride used to misalign them).
TEST(PooledContainers, EveryItemIsAlignedForAnyType) {
  for (const Family &family : kFamilies) {
    SCOPED_TRACE(family.name);
    void *container = family.create(5, 3, nullptr);
    for (int i = 0; i < 11; ++i) {
      auto *item = static_cast<char *>(family.allocate(container));
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % alignof(std::max_align_t), 0u);
    }
    EXPECT_EQ(family.remove(container), ZU_Status_SUCCESS);
  }
  for (uint32_t size : {1u, 3u, 7u, 9u, 17u, 31u}) {
    ZU_List_Type list = ZU_List_Create(1, size, 4, 0, nullptr);
    for (int i = 0; i < 4; ++i) {
      auto *item = static_cast<char *>(ZU_List_Allocate(list));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % alignof(std::max_align_t), 0u) << size;
      std::memset(item, 0xEE, size);  // the whole item is the caller's
    }
    EXPECT_EQ(ZU_List_Delete(list), ZU_Status_SUCCESS);
  }
}

// A deleted container answers every call as a bad handle.
TEST(PooledContainers, DeletedHandlesReadAsInvalid) {
  ZU_List_Type list = ZU_List_Create(2, 8, 2, 0, nullptr);
  ZU_HashTable_Type table = ZU_HashTable_Create(0, 16, 8, 2, 0, nullptr);
  ZU_Tree_Type tree = ZU_Tree_Create(0, 8, 2, 0, nullptr);
  ASSERT_EQ(ZU_List_Delete(list), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_HashTable_Delete(table), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Tree_Delete(tree), ZU_Status_SUCCESS);
  const uint32_t key = 1;
  EXPECT_EQ(ZU_List_Delete(list), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_List_Clear(list, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_List_Allocate(list), nullptr);
  EXPECT_EQ(ZU_List_First(list, 0), nullptr);
  EXPECT_EQ(ZU_List_Next(list, 0), nullptr);
  EXPECT_EQ(ZU_List_Get_First(list, 0), nullptr);
  EXPECT_EQ(ZU_List_Count(list, ZU_LIST_FREE_ITEMS), 0u);
  EXPECT_EQ(ZU_HashTable_Delete(table), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_HashTable_Clear(table), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_HashTable_Allocate(table), nullptr);
  EXPECT_EQ(ZU_HashTable_Lookup(table, &key), nullptr);
  EXPECT_EQ(ZU_HashTable_Count(table), 0u);
  EXPECT_EQ(ZU_HashTable_Free_Count(table), 0u);
  EXPECT_EQ(ZU_Tree_Delete(tree), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Tree_Allocate(tree), nullptr);
  EXPECT_EQ(ZU_Tree_Find(tree, &key), nullptr);
  EXPECT_EQ(ZU_Tree_First(tree), nullptr);
  EXPECT_EQ(ZU_Tree_Count(tree), 0u);
  EXPECT_EQ(ZU_List_Delete(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_List_Count(nullptr, 0), 0u);
}

// Items of one container are refused by another.
TEST(PooledContainers, ItemsOfAnotherContainerAreRefused) {
  ZU_List_Type a = ZU_List_Create(1, 8, 2, 0, nullptr);
  ZU_List_Type b = ZU_List_Create(1, 8, 2, 0, nullptr);
  void *of_a = ZU_List_Allocate(a);
  void *of_b = ZU_List_Allocate(b);
  void *linked_b = ZU_List_Add_At_End(b, 0, ZU_List_Allocate(b));
  EXPECT_EQ(ZU_List_Add_At_End(b, 0, of_a), nullptr);
  EXPECT_EQ(ZU_List_Add_By_Priority(b, 0, of_a, 3), nullptr);
  EXPECT_EQ(ZU_List_Add_After(linked_b, of_a), nullptr);
  EXPECT_NE(ZU_List_Add_After(linked_b, of_b), nullptr);
  EXPECT_EQ(ZU_List_Count(b, 0), 2u);
  EXPECT_EQ(ZU_List_Delete(a), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_List_Delete(b), ZU_Status_SUCCESS);

  ZU_HashTable_Type t = ZU_HashTable_Create(0, 16, 8, 1, 0, nullptr);
  ZU_HashTable_Type u = ZU_HashTable_Create(0, 16, 8, 1, 0, nullptr);
  EXPECT_EQ(ZU_HashTable_Insert(u, ZU_HashTable_Allocate(t), nullptr), nullptr);
  ZU_Tree_Type x = ZU_Tree_Create(0, 8, 1, 0, nullptr);
  ZU_Tree_Type y = ZU_Tree_Create(0, 8, 1, 0, nullptr);
  EXPECT_EQ(ZU_Tree_Insert(y, ZU_Tree_Allocate(x), nullptr), nullptr);
  EXPECT_EQ(ZU_Tree_Count(y), 0u);
  EXPECT_EQ(ZU_HashTable_Delete(t), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_HashTable_Delete(u), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Tree_Delete(x), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Tree_Delete(y), ZU_Status_SUCCESS);
}

// A failed growth adds nothing; the pool grows again once memory returns.
TEST(PooledContainers, AFailedGrowthOnlyAddsNothing) {
  ZU_List_Type list = ZU_List_Create(1, 8, 1, 2, nullptr);
  ASSERT_NE(ZU_List_Allocate(list), nullptr);
  qor_internal::set_container_allocator([](size_t) -> void * { return nullptr; });
  EXPECT_EQ(ZU_List_Allocate(list), nullptr);
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Tree_Create(0, 8, 1, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  qor_internal::set_container_allocator(nullptr);
  EXPECT_NE(ZU_List_Allocate(list), nullptr);
  EXPECT_EQ(ZU_List_Count(list, ZU_LIST_FREE_ITEMS), 1u);
  EXPECT_EQ(ZU_List_Delete(list), ZU_Status_SUCCESS);
}

// ---------------------------------------------------------------- ZU_List

struct Numbered {
  uint32_t number;
};

class ListTest : public testing::Test {
 protected:
  void SetUp() override { list_ = ZU_List_Create(2, sizeof(Numbered), 16, 0, nullptr); }
  void TearDown() override { EXPECT_EQ(ZU_List_Delete(list_), ZU_Status_SUCCESS); }
  void *item(uint32_t number) {
    auto *made = static_cast<Numbered *>(ZU_List_Allocate(list_));
    made->number = number;
    return made;
  }
  static uint32_t number(void *item) {
    return item == nullptr ? 0 : static_cast<Numbered *>(item)->number;
  }
  std::vector<uint32_t> forward(uint32_t index) {
    std::vector<uint32_t> numbers;
    for (void *at = ZU_List_First(list_, index); at != nullptr; at = ZU_List_Next(list_, index))
      numbers.push_back(number(at));
    return numbers;
  }
  ZU_List_Type list_ = nullptr;
};

TEST_F(ListTest, AddsByPriorityKeepAscendingOrderAndArrivalAmongEquals) {
  const uint32_t priorities[] = {5, 3, 5, ZU_LIST_LOWEST_PRIORITY, 1};
  for (uint32_t i = 0; i < 5; ++i)
    ASSERT_NE(ZU_List_Add_By_Priority(list_, 0, item(10 + i), priorities[i]), nullptr);
  // 1, 3, 5 (first), 5 (second), lowest.
  EXPECT_EQ(forward(0), (std::vector<uint32_t>{14, 11, 10, 12, 13}));
}

// The walk of an add by priority leaves the cursor on the item the new one
// went in front of, none when it was appended; the lowest priority appends
// without a walk.
TEST_F(ListTest, AddByPriorityLeavesTheCursorWhereItsWalkStopped) {
  ZU_List_Add_By_Priority(list_, 0, item(1), 1);
  ZU_List_Add_By_Priority(list_, 0, item(3), 3);
  ZU_List_Add_By_Priority(list_, 0, item(2), 2);  // in front of 3
  EXPECT_EQ(number(ZU_List_Previous(list_, 0)), 2u);  // the cursor stood on 3
  ZU_List_Add_By_Priority(list_, 0, item(9), 9);  // appended: cursor none
  EXPECT_EQ(number(ZU_List_Next(list_, 0)), 1u);
  ZU_List_Add_By_Priority(list_, 0, item(0), ZU_LIST_LOWEST_PRIORITY);
  EXPECT_EQ(number(ZU_List_Next(list_, 0)), 2u);  // the cursor did not move
  EXPECT_EQ(forward(0), (std::vector<uint32_t>{1, 2, 3, 9, 0}));
}

// Mended: an add by priority takes only an allocated item, as the other adds
// do, and stores the priority only when it adds the item.
TEST_F(ListTest, AddByPriorityRefusesFreeAndLinkedItems) {
  void *linked = item(3);
  ASSERT_NE(ZU_List_Add_By_Priority(list_, 0, linked, 3), nullptr);
  void *freed = item(4);
  ZU_List_Free(freed);
  const uint32_t free_before = ZU_List_Count(list_, ZU_LIST_FREE_ITEMS);
  EXPECT_EQ(ZU_List_Add_By_Priority(list_, 0, linked, 100), nullptr);
  EXPECT_EQ(ZU_List_Add_By_Priority(list_, 1, linked, 100), nullptr);
  EXPECT_EQ(ZU_List_Add_By_Priority(list_, 0, freed, 1), nullptr);
  EXPECT_EQ(ZU_List_Count(list_, 0), 1u);
  EXPECT_EQ(ZU_List_Count(list_, 1), 0u);
  EXPECT_EQ(ZU_List_Count(list_, ZU_LIST_FREE_ITEMS), free_before);
  // The refused call left the linked item's priority at 3: a 50 goes after it.
  ZU_List_Add_By_Priority(list_, 0, item(50), 50);
  EXPECT_EQ(forward(0), (std::vector<uint32_t>{3, 50}));
  // Out-of-range lists and null items are refused too.
  EXPECT_EQ(ZU_List_Add_By_Priority(list_, 2, item(7), 1), nullptr);
  EXPECT_EQ(ZU_List_Add_By_Priority(list_, 0, nullptr, 1), nullptr);
}

TEST_F(ListTest, GettingEachItemOfAWalkVisitsEveryItemOnce) {
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    for (uint32_t i = 1; i <= 5; ++i) ZU_List_Add_At_End(list_, 0, item(i));
    std::vector<uint32_t> seen;
    for (void *at = backward ? ZU_List_Last(list_, 0) : ZU_List_First(list_, 0); at != nullptr;
         at = backward ? ZU_List_Previous(list_, 0) : ZU_List_Next(list_, 0)) {
      seen.push_back(number(at));
      ASSERT_EQ(ZU_List_Get(at), at);
      ZU_List_Free(at);
      ASSERT_LE(seen.size(), 5u);
    }
    EXPECT_EQ(seen, backward ? (std::vector<uint32_t>{5, 4, 3, 2, 1})
                             : (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ZU_List_Count(list_, 0), 0u);
  }
}

TEST_F(ListTest, AWalkEndsWithNoCursorAndStartsAgain) {
  for (uint32_t i = 1; i <= 3; ++i) ZU_List_Add_At_End(list_, 1, item(i));
  EXPECT_EQ(forward(1), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(number(ZU_List_Next(list_, 1)), 1u);  // the walk ended with no cursor: again
  EXPECT_EQ(number(ZU_List_Previous(list_, 1)), 0u);  // before the first: none
  EXPECT_EQ(number(ZU_List_Previous(list_, 1)), 3u);  // and from none, the last
  EXPECT_EQ(ZU_List_First(list_, 0), nullptr);        // an empty list
}

// Mended: freeing the item a cursor stands on unlinks it as ZU_List_Get does,
// so the walk goes on with the item that followed instead of running into
// the free list.
TEST_F(ListTest, FreeingTheCursorItemKeepsTheWalkInTheList) {
  for (uint32_t i = 1; i <= 4; ++i) ZU_List_Add_At_End(list_, 0, item(i));
  const uint32_t free_before = ZU_List_Count(list_, ZU_LIST_FREE_ITEMS);
  std::vector<uint32_t> seen;
  for (void *at = ZU_List_First(list_, 0); at != nullptr; at = ZU_List_Next(list_, 0)) {
    seen.push_back(number(at));
    if (number(at) % 2 == 0) {
      EXPECT_EQ(ZU_List_Free(at), at);
    }
    ASSERT_LE(seen.size(), 4u) << "the walk left the list";
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(forward(0), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(ZU_List_Count(list_, ZU_LIST_FREE_ITEMS), free_before + 2);
}

TEST_F(ListTest, GetFirstOrLastOfTheCursorItemLeavesNoCursor) {
  for (uint32_t i = 1; i <= 3; ++i) ZU_List_Add_At_End(list_, 0, item(i));
  ZU_List_First(list_, 0);
  EXPECT_EQ(number(ZU_List_Get_First(list_, 0)), 1u);
  EXPECT_EQ(number(ZU_List_Next(list_, 0)), 2u);  // from no cursor: the first
  ZU_List_Last(list_, 0);
  EXPECT_EQ(number(ZU_List_Get_Last(list_, 0)), 3u);
  EXPECT_EQ(number(ZU_List_Previous(list_, 0)), 2u);
  EXPECT_EQ(ZU_List_Get_First(list_, 1), nullptr);
}

TEST_F(ListTest, AddsBesideAnItemJoinItsList) {
  void *middle = ZU_List_Add_At_End(list_, 1, item(2));
  EXPECT_NE(ZU_List_Add_Before(middle, item(1)), nullptr);
  EXPECT_NE(ZU_List_Add_After(middle, item(3)), nullptr);
  EXPECT_EQ(forward(1), (std::vector<uint32_t>{1, 2, 3}));
  void *loose = item(9);
  EXPECT_EQ(ZU_List_Add_Before(loose, item(8)), nullptr);  // the existing one is not linked
  EXPECT_EQ(ZU_List_Add_After(middle, middle), nullptr);   // the new one is not allocated
  EXPECT_EQ(ZU_List_Get(loose), nullptr);                  // not linked
}

TEST_F(ListTest, ClearGivesTheListBackToThePoolAndChecksItsArguments) {
  for (uint32_t i = 1; i <= 3; ++i) ZU_List_Add_At_End(list_, 0, item(i));
  ZU_List_First(list_, 0);
  const uint32_t free_before = ZU_List_Count(list_, ZU_LIST_FREE_ITEMS);
  EXPECT_EQ(ZU_List_Clear(list_, 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_List_Count(list_, 0), 0u);
  EXPECT_EQ(ZU_List_Count(list_, ZU_LIST_FREE_ITEMS), free_before + 3);
  EXPECT_EQ(ZU_List_Next(list_, 0), nullptr);
  EXPECT_EQ(ZU_List_Clear(list_, 2), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_List_Count(list_, 2), 0u);
}

// ----------------------------------------------------------- ZU_HashTable

struct Keyed {
  char text[12];
};

TEST(HashTable, EqualStringKeysAreRefusedAndStringsHashAsUnsignedBytes) {
  ZU_HashTable_Type table = ZU_HashTable_Create(ZU_CONTAINER_KEY_STRING, 17, sizeof(Keyed), 6, 0,
                                                nullptr);
  const char *texts[] = {"alpha", "\xE9t\xE9", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "", "beta"};
  for (const char *text : texts) {
    auto *item = static_cast<Keyed *>(ZU_HashTable_Allocate(table));
    std::strcpy(item->text, text);
    EXPECT_EQ(ZU_HashTable_Insert(table, item, nullptr), item) << text;
  }
  auto *twin = static_cast<Keyed *>(ZU_HashTable_Allocate(table));
  std::strcpy(twin->text, "alpha");
  EXPECT_EQ(ZU_HashTable_Insert(table, twin, nullptr), nullptr);
  for (const char *text : texts) {
    auto *found = static_cast<Keyed *>(ZU_HashTable_Lookup(table, text));
    ASSERT_NE(found, nullptr) << text;
    EXPECT_STREQ(found->text, text);
  }
  EXPECT_EQ(ZU_HashTable_Lookup(table, "gamma"), nullptr);
  EXPECT_EQ(ZU_HashTable_Lookup(table, nullptr), nullptr);
  EXPECT_EQ(ZU_HashTable_Count(table), 5u);
  EXPECT_EQ(ZU_HashTable_Delete(table), ZU_Status_SUCCESS);
}

TEST(HashTable, ANullKeyPointerMeansTheKeyAtTheStartOfTheItem) {
  ZU_HashTable_Type table = ZU_HashTable_Create(ZU_CONTAINER_KEY_INTEGER, 16, 8, 2, 0, nullptr);
  auto *item = static_cast<uint32_t *>(ZU_HashTable_Allocate(table));
  item[0] = 42;
  ASSERT_EQ(ZU_HashTable_Insert(table, item, nullptr), item);
  const uint32_t key = 42;
  EXPECT_EQ(ZU_HashTable_Lookup(table, &key), item);
  // An explicit key pointer is kept as given: a key beside the item.
  static const uint32_t outside = 58;  // 58 % 16 = 42 % 16: the same bucket
  auto *other = static_cast<uint32_t *>(ZU_HashTable_Allocate(table));
  ASSERT_EQ(ZU_HashTable_Insert(table, other, &outside), other);
  const uint32_t wanted = 58;
  EXPECT_EQ(ZU_HashTable_Lookup(table, &wanted), other);
  EXPECT_EQ(ZU_HashTable_Remove_From_Key(table, &key), item);
  EXPECT_EQ(ZU_HashTable_Lookup(table, &key), nullptr);
  EXPECT_EQ(ZU_HashTable_Remove(item), nullptr);  // no longer inserted
  EXPECT_EQ(ZU_HashTable_Count(table), 1u);
  EXPECT_EQ(ZU_HashTable_Delete(table), ZU_Status_SUCCESS);
}

// Mended: cleared items are neither in a bucket nor counted; insert and
// remove refuse them (so the count cannot wrap), and a free returns them to
// the pool, once.
TEST(HashTable, ClearedItemsWaitForAFree) {
  ZU_HashTable_Type table = ZU_HashTable_Create(ZU_CONTAINER_KEY_INTEGER, 16, 4, 4, 0, nullptr);
  std::vector<uint32_t *> items;
  for (uint32_t k = 0; k < 3; ++k) {
    items.push_back(static_cast<uint32_t *>(ZU_HashTable_Allocate(table)));
    *items.back() = 16 * k;  // one bucket for all three
    ASSERT_NE(ZU_HashTable_Insert(table, items.back(), nullptr), nullptr);
  }
  ASSERT_EQ(ZU_HashTable_Clear(table), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_HashTable_Count(table), 0u);
  EXPECT_EQ(ZU_HashTable_Free_Count(table), 1u);
  const uint32_t key = 16;
  EXPECT_EQ(ZU_HashTable_Lookup(table, &key), nullptr);
  for (uint32_t *item : items) {
    EXPECT_EQ(ZU_HashTable_Insert(table, item, nullptr), nullptr);
    EXPECT_EQ(ZU_HashTable_Remove(item), nullptr);
  }
  EXPECT_EQ(ZU_HashTable_Count(table), 0u);
  EXPECT_EQ(ZU_HashTable_Remove_From_Key(table, &key), nullptr);
  for (uint32_t *item : items) {
    EXPECT_EQ(ZU_HashTable_Free(item), item);
    EXPECT_EQ(ZU_HashTable_Free(item), item);  // already free: stays once
  }
  EXPECT_EQ(ZU_HashTable_Free_Count(table), 4u);
  std::set<void *> again;
  for (int i = 0; i < 4; ++i) again.insert(ZU_HashTable_Allocate(table));
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(again.count(nullptr), 0u);
  EXPECT_EQ(ZU_HashTable_Delete(table), ZU_Status_SUCCESS);
}

// ----------------------------------------------------------------- ZU_Tree

TEST(Tree, WalksInSignedKeyOrder) {
  ZU_Tree_Type ints = ZU_Tree_Create(ZU_CONTAINER_KEY_INTEGER, 4, 8, 0, nullptr);
  const int32_t keys[] = {7, -3, INT32_MIN, 0, INT32_MAX, -1};
  for (int32_t key : keys) {
    auto *item = static_cast<int32_t *>(ZU_Tree_Allocate(ints));
    *item = key;
    ASSERT_EQ(ZU_Tree_Insert(ints, item, nullptr), item);
  }
  std::vector<int32_t> walked;
  for (void *at = ZU_Tree_First(ints); at != nullptr; at = ZU_Tree_Next(ints))
    walked.push_back(*static_cast<int32_t *>(at));
  EXPECT_EQ(walked, (std::vector<int32_t>{INT32_MIN, -3, -1, 0, 7, INT32_MAX}));
  EXPECT_EQ(ZU_Tree_Next(ints), nullptr);  // the walk ended and the cursor stays none
  EXPECT_EQ(ZU_Tree_Delete(ints), ZU_Status_SUCCESS);

  ZU_Tree_Type texts = ZU_Tree_Create(ZU_CONTAINER_KEY_STRING, 8, 8, 0, nullptr);
  for (const char *text : {"b", "A", "\xE9", "ab", "a", ""}) {
    auto *item = static_cast<char *>(ZU_Tree_Allocate(texts));
    std::strcpy(item, text);
    ASSERT_EQ(ZU_Tree_Insert(texts, item, nullptr), item);
  }
  auto *twin = static_cast<char *>(ZU_Tree_Allocate(texts));
  std::strcpy(twin, "ab");
  EXPECT_EQ(ZU_Tree_Insert(texts, twin, nullptr), nullptr);
  std::vector<std::string> backward;
  for (void *at = ZU_Tree_Last(texts); at != nullptr; at = ZU_Tree_Previous(texts))
    backward.insert(backward.begin(), static_cast<char *>(at));
  // Bytes compare as signed characters: 0xE9 sorts before every ASCII letter,
  // and even before the end of the empty key.
  EXPECT_EQ(backward, (std::vector<std::string>{"\xE9", "", "A", "a", "ab", "b"}));
  EXPECT_EQ(ZU_Tree_Delete(texts), ZU_Status_SUCCESS);
}

TEST(Tree, RemovingTheCursorItemLeavesNoCursor) {
  ZU_Tree_Type tree = ZU_Tree_Create(ZU_CONTAINER_KEY_INTEGER, 4, 4, 0, nullptr);
  std::vector<int32_t *> items;
  for (int32_t key : {1, 2, 3}) {
    items.push_back(static_cast<int32_t *>(ZU_Tree_Allocate(tree)));
    *items.back() = key;
    ZU_Tree_Insert(tree, items.back(), nullptr);
  }
  EXPECT_EQ(ZU_Tree_First(tree), items[0]);
  EXPECT_EQ(ZU_Tree_Next(tree), items[1]);
  EXPECT_EQ(ZU_Tree_Remove(items[1]), items[1]);
  EXPECT_EQ(ZU_Tree_Next(tree), nullptr);
  EXPECT_EQ(ZU_Tree_Previous(tree), nullptr);
  EXPECT_EQ(ZU_Tree_Last(tree), items[2]);
  const int32_t key = 3;
  EXPECT_EQ(ZU_Tree_Remove_From_Key(tree, &key), items[2]);
  EXPECT_EQ(ZU_Tree_Previous(tree), nullptr);
  EXPECT_EQ(ZU_Tree_Find(tree, &key), nullptr);
  EXPECT_EQ(ZU_Tree_Remove(items[2]), nullptr);  // no longer inserted
  EXPECT_EQ(ZU_Tree_Count(tree), 1u);
  EXPECT_EQ(ZU_Tree_Delete(tree), ZU_Status_SUCCESS);
}

// Mended: a tree item's free-list node shares its words with its tree node,
// which a removal leaves as they were; the free decides by the item's state,
// so an item freed after its removal goes back to the pool, and one freed
// twice is in the free list once.
TEST(Tree, ItemsFreedAfterRemovalOrTwiceReturnToThePoolOnce) {
  ZU_Tree_Type tree = ZU_Tree_Create(ZU_CONTAINER_KEY_INTEGER, 4, 3, 0, nullptr);
  std::vector<int32_t *> items;
  for (int32_t key : {10, 20, 30}) {
    items.push_back(static_cast<int32_t *>(ZU_Tree_Allocate(tree)));
    *items.back() = key;
    ASSERT_EQ(ZU_Tree_Insert(tree, items.back(), nullptr), items.back());
  }
  EXPECT_EQ(ZU_Tree_Allocate(tree), nullptr);
  EXPECT_EQ(ZU_Tree_Remove(items[1]), items[1]);  // its tree words stay as they were
  EXPECT_EQ(ZU_Tree_Free(items[1]), items[1]);
  EXPECT_EQ(ZU_Tree_Free(items[1]), items[1]);
  EXPECT_EQ(ZU_Tree_Free(items[0]), items[0]);  // a linked item: removed, then freed
  EXPECT_EQ(ZU_Tree_Count(tree), 1u);
  std::set<void *> again = {ZU_Tree_Allocate(tree), ZU_Tree_Allocate(tree)};
  EXPECT_EQ(again, (std::set<void *>{items[0], items[1]}));
  EXPECT_EQ(ZU_Tree_Allocate(tree), nullptr);
  const int32_t key = 30;
  EXPECT_EQ(ZU_Tree_Find(tree, &key), items[2]);
  EXPECT_EQ(ZU_Tree_Delete(tree), ZU_Status_SUCCESS);
}

}  // namespace
