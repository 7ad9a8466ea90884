// Ordered list and value stack.
#include <gtest/gtest.h>

#include <vector>

#include "core/containers/buffers/ordered_list.hpp"
#include "core/containers/buffers/pointer_stack.hpp"

namespace {

using namespace qor_internal;

// Three-way compare by key value, positive when a is the greater. Comparing instead of subtracting
// keeps the sign right for the full unsigned range, where 1 - 2 would wrap to a large value.
int32_t by_key_value(const uint32_t *a, const uint32_t *b) {
  return *a > *b ? 1 : (*a == *b ? 0 : -1);
}

// Follows only the next links from the head, so count and tail need checks of their own.
std::vector<uintptr_t> data_in_order(const ordered_list &list) {
  std::vector<uintptr_t> data;
  for (const ordered_list_element *e = list.head; e != nullptr; e = e->next) data.push_back(e->data);
  return data;
}

TEST(OrderedList, InsertKeepsDescendingKeysAndEqualKeysInArrivalOrder) {
  struct Case {
    const char *name;
    ordered_list_compare compare;
    std::vector<uint32_t> keys;     // data = arrival number
    std::vector<uintptr_t> order;   // data from head to tail
  };
  // Each key is inserted with its position as data. For keys 4, 4, 7, 4 the 7 (data 2) moves to
  // the head and the equal 4s stay as 0, 1, 3, giving 2, 0, 1, 3.
  const Case cases[] = {
      {"descending keys", by_key_value, {3, 9, 1, 5}, {1, 3, 0, 2}},
      {"equal keys keep insertion order", by_key_value, {4, 4, 7, 4}, {2, 0, 1, 3}},
      {"new head", by_key_value, {1, 2, 3}, {2, 1, 0}},
      {"appended at the tail", by_key_value, {3, 2, 1}, {0, 1, 2}},
      {"no compare keeps arrival order", nullptr, {1, 9, 5}, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    ordered_list list;
    ASSERT_EQ(ordered_list_Init(&list, nullptr, c.compare), &list);
    for (size_t i = 0; i < c.keys.size(); ++i) ASSERT_EQ(ordered_list_Insert(&list, c.keys[i], i), 0);
    EXPECT_EQ(data_in_order(list), c.order) << c.name;
    EXPECT_EQ(list.count, static_cast<int32_t>(c.keys.size())) << c.name;
    // A stale tail would not show in the walk from the head.
    EXPECT_EQ(list.tail->data, c.order.back()) << c.name;
    ordered_list_Destroy(&list);
  }
}

TEST(OrderedList, RemoveNextUnlinksAndKeepsTheTail) {
  ordered_list list;
  ordered_list_Init(&list, nullptr, by_key_value);
  uintptr_t data = 99;
  // The second argument is the element before the one to remove; null selects the head.
  EXPECT_EQ(ordered_list_Remove_Next(&list, nullptr, &data), -1);  // empty
  for (uint32_t key : {30u, 20u, 10u}) ASSERT_EQ(ordered_list_Insert(&list, key, key), 0);

  // This pointer stays usable until the head itself is removed further down.
  ordered_list_element *head = list.head;
  EXPECT_EQ(ordered_list_Remove_Next(&list, head->next, &data), 0);  // removes the tail (10)
  EXPECT_EQ(data, 10u);
  EXPECT_EQ(list.tail, head->next);
  EXPECT_EQ(ordered_list_Remove_Next(&list, list.tail, &data), -1);  // nothing after the last
  ASSERT_EQ(ordered_list_Insert(&list, 5, 5), 0);                    // appended behind 20
  EXPECT_EQ(data_in_order(list), (std::vector<uintptr_t>{30, 20, 5}));

  EXPECT_EQ(ordered_list_Remove_Next(&list, nullptr, &data), 0);  // the head
  EXPECT_EQ(data, 30u);
  // The list is now 20, 5, so the element after the head is the 5, and its removal must move the
  // tail back to the head.
  EXPECT_EQ(ordered_list_Remove_Next(&list, list.head, &data), 0);
  EXPECT_EQ(data, 5u);
  EXPECT_EQ(list.tail, list.head);
  EXPECT_EQ(ordered_list_Remove_Next(&list, nullptr, &data), 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  ASSERT_EQ(ordered_list_Insert(&list, 1, 1), 0);  // an emptied list takes new elements
  EXPECT_EQ(list.tail, list.head);
  ordered_list_Destroy(&list);
}

// The destroy function receives nothing but the data, so it records into this shared vector, which
// a test must clear before use.
std::vector<uintptr_t> destroyed;
void note_destroyed(uintptr_t data) { destroyed.push_back(data); }

TEST(OrderedList, DestroyHandsEveryDataToTheDestroyFunctionFromTheHead) {
  destroyed.clear();
  ordered_list list;
  ordered_list_Init(&list, note_destroyed, by_key_value);
  // Data is ten times the key, which shows that the callback gets the data and not the key; keys
  // 8, 5, 2 from the head give 80, 50, 20.
  for (uint32_t key : {2u, 8u, 5u}) ASSERT_EQ(ordered_list_Insert(&list, key, key * 10), 0);
  ordered_list_Destroy(&list);
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{80, 50, 20}));
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.destroy, nullptr);
  EXPECT_EQ(ordered_list_Insert(nullptr, 1, 1), -1);
  EXPECT_EQ(ordered_list_Init(nullptr, nullptr, nullptr), nullptr);
}

TEST(PointerStack, LastInFirstOut) {
  pointer_stack *stack = pointer_stack_Create();
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(pointer_stack_Is_Empty(stack), 1);
  // Empty is reported in-band, so a pushed value equal to this constant could not be told from an
  // empty stack.
  EXPECT_EQ(pointer_stack_Pop(stack), kPointerStackEmpty);
  EXPECT_EQ(pointer_stack_Top(stack), kPointerStackEmpty);
  for (uint32_t value : {1u, 2u, 3u}) ASSERT_EQ(pointer_stack_Push(value, stack), 0);
  EXPECT_EQ(pointer_stack_Is_Empty(stack), 0);
  // Top leaves the value in place: the next pop returns the same 3.
  EXPECT_EQ(pointer_stack_Top(stack), 3u);
  EXPECT_EQ(pointer_stack_Pop(stack), 3u);
  EXPECT_EQ(pointer_stack_Pop(stack), 2u);
  ASSERT_EQ(pointer_stack_Push(7, stack), 0);
  EXPECT_EQ(pointer_stack_Pop(stack), 7u);
  EXPECT_EQ(pointer_stack_Pop(stack), 1u);
  EXPECT_EQ(pointer_stack_Pop(stack), kPointerStackEmpty);
  // Starts at 0, so zero is pushed as an ordinary value; the push after the clear shows the stack
  // remains usable.
  for (uint32_t value = 0; value < 100; ++value) ASSERT_EQ(pointer_stack_Push(value, stack), 0);
  pointer_stack_Clear(stack);
  EXPECT_EQ(pointer_stack_Is_Empty(stack), 1);
  ASSERT_EQ(pointer_stack_Push(5, stack), 0);
  pointer_stack_Destroy(stack);  // frees the node left on it

  EXPECT_EQ(pointer_stack_Push(1, nullptr), -1);
  EXPECT_EQ(pointer_stack_Pop(nullptr), kPointerStackEmpty);
  EXPECT_EQ(pointer_stack_Is_Empty(nullptr), 1);
  // These two return nothing to check; the test only requires that they accept null.
  pointer_stack_Clear(nullptr);
  pointer_stack_Destroy(nullptr);
}

}  // namespace
