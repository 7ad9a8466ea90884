// Textbook containers: operation sequences run from tables with the list and
// tree invariants checked after every step, the AVL search tree against a
// model under random operations, removal order of any tree shape (and depth),
// and the internal lists, hash table, bit arrays and string hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/containers/textbook/textbook_internal.hpp"
#include "qor/zu_textbook.h"

namespace {

using namespace qor_internal;

// Stores a plain number in a pointer-sized data slot, so most container tests need no allocated
// payload. The test callbacks read such a word back through value_of as a number and do not
// dereference it.
void *word(uintptr_t value) { return reinterpret_cast<void *>(value); }
uintptr_t value_of(const void *data) { return reinterpret_cast<uintptr_t>(data); }

// Collects the data words handed to a destroy routine, in order.
std::vector<uintptr_t> destroyed;
// A plain function, so its address fits the containers' destroy callback and can be compared in
// the merge tests. It has no context argument, which is why the record lives in a namespace-level
// vector.
void record_destroy(void *data) { destroyed.push_back(value_of(data)); }

class Textbook : public testing::Test {
 protected:
  // The record outlives each test object. Without this reset, a test that checks the destroy order
  // would also see the words destroyed by earlier tests.
  void SetUp() override { destroyed.clear(); }
};

// ---------------------------------------------------------------- linked list

testing::AssertionResult list_valid(const linked_list &list) {
  // Walks from the head and compares what it finds with the stored size and tail, so a failure
  // says which of the three disagrees.
  int32_t count = 0;
  const linked_list_element *last = nullptr;
  for (const linked_list_element *at = list.head; at != nullptr; at = at->next) {
    last = at;
    // Doubles as the loop bound: if the links form a cycle in a list of size 3, the fourth visit
    // fails here instead of walking for ever.
    if (++count > list.size) return testing::AssertionFailure() << "more elements than the size";
  }
  if (count != list.size)
    return testing::AssertionFailure() << "size " << list.size << " for " << count << " elements";
  // For an empty list last is still null, so this also demands a null tail.
  if (list.tail != last) return testing::AssertionFailure() << "tail is not the last element";
  return testing::AssertionSuccess();
}

// The walk has no bound of its own, so LinkedListSequences calls list_valid first, which rules out
// a cycle.
std::vector<uintptr_t> contents(const linked_list &list) {
  std::vector<uintptr_t> values;
  for (const linked_list_element *at = list.head; at != nullptr; at = at->next)
    values.push_back(value_of(at->data));
  return values;
}

// An index past the end gives null, and null means the head position to Insert_Next and
// Remove_Next. A table row must therefore name an element that exists, or it tests a different
// operation.
linked_list_element *element_at(linked_list &list, int index) {
  linked_list_element *at = list.head;
  while (index-- > 0 && at != nullptr) at = at->next;
  return at;
}

enum class ListOp { InsertHead, InsertBehind, RemoveHead, RemoveBehind, Enqueue, Dequeue };

// One table row. For example {Enqueue, 0, 2, 0, {1, 2}} enqueues 2, expects the return value 0 and
// then the contents 1, 2; its index is not used.
struct ListStep {
  ListOp op;
  int index;         // element for InsertBehind and RemoveBehind
  uintptr_t value;   // inserted, or expected removed when the result is 0
  int result;
  std::vector<uintptr_t> after;
};

struct ListCase {
  const char *name;
  std::vector<ListStep> steps;
};

// Insertions return straight away and leave removed untouched. Removals share the tail of the
// function, which turns the data pointer back into a number.
int run(linked_list &list, const ListStep &step, uintptr_t &removed) {
  void *data = nullptr;
  // Each removal case overwrites this; the value would be seen only for an op that matches no
  // case.
  int result = -1;
  switch (step.op) {
    case ListOp::InsertHead:
      return linked_list_Insert_Next(&list, nullptr, word(step.value));
    case ListOp::InsertBehind:
      return linked_list_Insert_Next(&list, element_at(list, step.index), word(step.value));
    case ListOp::Enqueue:
      return queue_Enqueue(&list, word(step.value));
    case ListOp::RemoveHead:
      result = linked_list_Remove_Next(&list, nullptr, &data);
      break;
    case ListOp::RemoveBehind:
      result = linked_list_Remove_Next(&list, element_at(list, step.index), &data);
      break;
    case ListOp::Dequeue:
      result = queue_Dequeue(&list, &data);
      break;
  }
  removed = value_of(data);
  return result;
}

TEST_F(Textbook, LinkedListSequences) {
  using enum ListOp;
  // The steps of a case build on each other, starting from an empty list. In the second case the
  // list is 2, 1, so index 1 is the tail and has no successor: the removal gives -1 and the
  // contents stay. Index 0 then removes 1, and a further try fails again because 2 has become the
  // tail.
  const std::vector<ListCase> cases = {
      {"queue keeps order and reports empty",
       {{Enqueue, 0, 1, 0, {1}},
        {Enqueue, 0, 2, 0, {1, 2}},
        {Enqueue, 0, 3, 0, {1, 2, 3}},
        {Dequeue, 0, 1, 0, {2, 3}},
        {Dequeue, 0, 2, 0, {3}},
        {Dequeue, 0, 3, 0, {}},
        {Dequeue, 0, 0, -1, {}}}},
      {"removing behind the tail is refused",
       {{InsertHead, 0, 1, 0, {1}},
        {InsertHead, 0, 2, 0, {2, 1}},
        {RemoveBehind, 1, 0, -1, {2, 1}},
        {RemoveBehind, 0, 1, 0, {2}},
        {RemoveBehind, 0, 0, -1, {2}}}},
      {"removing the tail moves it back to its predecessor",
       {{Enqueue, 0, 1, 0, {1}},
        {Enqueue, 0, 2, 0, {1, 2}},
        {Enqueue, 0, 3, 0, {1, 2, 3}},
        {RemoveBehind, 1, 3, 0, {1, 2}},
        {Enqueue, 0, 4, 0, {1, 2, 4}}}},
      {"inserting behind the tail moves the tail",
       {{Enqueue, 0, 1, 0, {1}},
        {InsertBehind, 0, 2, 0, {1, 2}},
        {Enqueue, 0, 3, 0, {1, 2, 3}},
        {InsertBehind, 1, 9, 0, {1, 2, 9, 3}},
        {Enqueue, 0, 4, 0, {1, 2, 9, 3, 4}}}},
      {"emptying the list clears the tail",
       {{Enqueue, 0, 1, 0, {1}},
        {RemoveHead, 0, 1, 0, {}},
        {Enqueue, 0, 2, 0, {2}},
        {InsertHead, 0, 3, 0, {3, 2}},
        {Dequeue, 0, 3, 0, {2}},
        {Dequeue, 0, 2, 0, {}},
        {Enqueue, 0, 5, 0, {5}}}},
      {"the first insert at the head sets the tail",
       {{InsertHead, 0, 5, 0, {5}}, {Enqueue, 0, 6, 0, {5, 6}}, {RemoveHead, 0, 5, 0, {6}}}},
      {"an empty list has nothing to remove",
       {{RemoveHead, 0, 0, -1, {}}, {Dequeue, 0, 0, -1, {}}}},
  };
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.name);
    linked_list list;
    linked_list_Init(&list, record_destroy);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const ListStep &step = c.steps[i];
      uintptr_t removed = 0;
      // Fatal on a mismatch, because every later row assumes the contents this step should have
      // left.
      ASSERT_EQ(run(list, step, removed), step.result);
      // The value column means the inserted word for insertions, so it is compared with the
      // removed word only for these three ops. In rows that expect -1 it is a filler 0.
      bool removal = step.op == RemoveHead || step.op == RemoveBehind || step.op == Dequeue;
      if (removal && step.result == 0) {
        EXPECT_EQ(removed, step.value);
      }
      ASSERT_TRUE(list_valid(list));
      EXPECT_EQ(contents(list), step.after);
    }
    linked_list_Destroy(&list);
  }
}

TEST_F(Textbook, LinkedListDestroyFromTheHeadAndClearsTheHeader) {
  linked_list list;
  linked_list_Init(&list, record_destroy);
  // The enqueue order 1 to 4 is the order from head to tail, which lets the next check tell a
  // head-first destroy from a tail-first one.
  for (uintptr_t v : {1, 2, 3, 4}) ASSERT_EQ(queue_Enqueue(&list, word(v)), 0);
  linked_list_Destroy(&list);
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{1, 2, 3, 4}));
  EXPECT_EQ(list.size, 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  // The callback is cleared along with the links, so a destroyed list has to go through Init again
  // before its data can reach a destroy routine.
  EXPECT_EQ(list.destroy, nullptr);

  // Without a destroy routine the data words are left alone.
  linked_list_Init(&list, nullptr);
  ASSERT_EQ(queue_Enqueue(&list, word(7)), 0);
  linked_list_Destroy(&list);
  // Still the four words from the first list; a fifth would mean that 7 had been handed over.
  EXPECT_EQ(destroyed.size(), 4u);
}

TEST_F(Textbook, LinkedListRefusesMissingArguments) {
  linked_list list;
  linked_list_Init(&list, nullptr);
  ASSERT_EQ(queue_Enqueue(&list, word(1)), 0);
  // Removal hands the data back through the last argument, so without that argument it is refused
  // and the element stays, as the size of 1 confirms.
  EXPECT_EQ(linked_list_Remove_Next(&list, nullptr, nullptr), -1);
  EXPECT_EQ(list.size, 1);
  EXPECT_EQ(queue_Dequeue(&list, nullptr), -1);
  EXPECT_EQ(queue_Enqueue(nullptr, word(1)), -1);
  EXPECT_EQ(linked_list_Insert_Next(nullptr, nullptr, word(1)), -1);
  void *data = nullptr;
  EXPECT_EQ(queue_Dequeue(nullptr, &data), -1);
  // There is no return value to check; the test passes this point if the call with null simply
  // returns.
  linked_list_Destroy(nullptr);
  linked_list_Destroy(&list);
}

// ---------------------------------------------------------------- binary tree

void post_order(const binary_tree_node *node, std::vector<uintptr_t> &out) {
  // The recursion makes this a simple reference to compare the library's removal with, but it uses
  // a stack frame per level. The deep-tree test therefore computes its expected order instead of
  // calling it.
  if (node == nullptr) return;
  post_order(node->left, out);
  post_order(node->right, out);
  out.push_back(value_of(node->data));
}

// Counts from the links alone, so that it can expose a stored size that does not match the nodes
// really present.
int32_t count_nodes(const binary_tree_node *node) {
  return node == nullptr ? 0 : 1 + count_nodes(node->left) + count_nodes(node->right);
}

// 1(2(4,5),3(6,-))
struct SmallTree {
  binary_tree tree{};
  binary_tree_node *one = nullptr;
  // Uses EXPECT rather than ASSERT, since the fatal macros contain a return statement that a
  // constructor does not allow. The order of calls matters: each parent has to exist before its
  // children are hung on it.
  SmallTree() {
    binary_tree_Init(&tree, record_destroy);
    EXPECT_EQ(binary_tree_Insert_Left(&tree, nullptr, word(1)), 0);
    // The root exists only after the first insertion, so the pointer cannot be taken earlier.
    one = tree.root;
    EXPECT_EQ(binary_tree_Insert_Left(&tree, one, word(2)), 0);
    EXPECT_EQ(binary_tree_Insert_Right(&tree, one, word(3)), 0);
    EXPECT_EQ(binary_tree_Insert_Left(&tree, one->left, word(4)), 0);
    EXPECT_EQ(binary_tree_Insert_Right(&tree, one->left, word(5)), 0);
    EXPECT_EQ(binary_tree_Insert_Left(&tree, one->right, word(6)), 0);
  }
  // Runs after the test body, so the words recorded here do not disturb its expectations; the next
  // SetUp drops them.
  ~SmallTree() { binary_tree_Destroy(&tree); }
};

TEST_F(Textbook, BinaryTreeRefusedInsertsChangeNothing) {
  SmallTree t;
  ASSERT_EQ(t.tree.size, 6);
  // A null node stands for the root position, which is taken as soon as the tree has a node. The
  // left flag picks the insert function to call.
  struct Refused {
    const char *name;
    binary_tree_node *node;
    bool left;
  };
  const Refused refused[] = {
      {"root position of a non-empty tree (left)", nullptr, true},
      {"root position of a non-empty tree (right)", nullptr, false},
      {"occupied left child", t.one, true},
      {"occupied right child", t.one, false},
      {"occupied left child below", t.one->right, true},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    int result = r.left ? binary_tree_Insert_Left(&t.tree, r.node, word(99))
                        : binary_tree_Insert_Right(&t.tree, r.node, word(99));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(t.tree.size, 6);
    // Size and links are checked separately, because a failed insertion could link a node without
    // counting it, or count one without linking it.
    EXPECT_EQ(count_nodes(t.tree.root), 6);
  }
  EXPECT_EQ(binary_tree_Insert_Left(nullptr, nullptr, word(1)), -1);
  // A free position still takes a node.
  EXPECT_EQ(binary_tree_Insert_Right(&t.tree, t.one->right, word(7)), 0);
  // Node 3 had only its left child 6, so its right position was free and the size goes from 6 to
  // 7.
  EXPECT_EQ(t.tree.size, 7);
}

TEST_F(Textbook, BinaryTreeRemovesInPostOrder) {
  SmallTree t;
  // Cuts the subtree 2(4,5) but keeps node 1 itself. Children go before their parent, giving 4, 5,
  // 2, and the size drops from 6 to 3.
  binary_tree_Remove_Left(&t.tree, t.one);
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{4, 5, 2}));
  EXPECT_EQ(t.one->left, nullptr);
  EXPECT_EQ(t.tree.size, 3);
  binary_tree_Remove_Right(&t.tree, t.one->right);  // nothing there
  EXPECT_EQ(t.tree.size, 3);
  binary_tree_Remove_Right(&t.tree, nullptr);  // null removes the whole tree
  // The record goes on from the first removal. What remained was 1(-,3(6,-)), whose post-order 6,
  // 3, 1 is appended.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{4, 5, 2, 6, 3, 1}));
  EXPECT_EQ(t.tree.size, 0);
  EXPECT_EQ(t.tree.root, nullptr);
  binary_tree_Remove_Left(&t.tree, nullptr);  // empty: nothing
  EXPECT_EQ(destroyed.size(), 6u);
}

// Trees of random shape: removal visits the nodes in exactly the post-order
// a recursive walk gives.
TEST_F(Textbook, BinaryTreeRemovalOrderForRandomShapes) {
  // A fixed seed gives the same sequence of shapes on every run, so a failing round can be
  // repeated.
  std::mt19937 random(2024);
  for (int round = 0; round < 20; ++round) {
    binary_tree tree;
    binary_tree_Init(&tree, record_destroy);
    ASSERT_EQ(binary_tree_Insert_Left(&tree, nullptr, word(0)), 0);
    std::vector<binary_tree_node *> nodes{tree.root};
    // Gives 1 to 400 nodes, so a tree of the root alone is possible as well.
    const int target = 1 + static_cast<int>(random() % 400);
    // The value advances even when the chosen position is taken, so numbers may be skipped but no
    // two nodes share one. That uniqueness lets the recorded order identify the nodes.
    for (uintptr_t next = 1; static_cast<int>(nodes.size()) < target; ++next) {
      binary_tree_node *parent = nodes[random() % nodes.size()];
      const bool left = random() % 2 == 0;
      // Picks again when the position is occupied. The loop still ends, since a finite tree has
      // free positions below its leaves.
      if ((left ? parent->left : parent->right) != nullptr) continue;
      ASSERT_EQ(left ? binary_tree_Insert_Left(&tree, parent, word(next))
                     : binary_tree_Insert_Right(&tree, parent, word(next)),
                0);
      nodes.push_back(left ? parent->left : parent->right);
    }
    ASSERT_EQ(tree.size, target);
    // Remove one random subtree first, then the rest.
    binary_tree_node *cut = nodes[random() % nodes.size()];
    std::vector<uintptr_t> expected;
    post_order(cut->left, expected);
    // The order and the count have to be taken before the removal, because afterwards the
    // subtree's nodes are gone.
    const int32_t cut_size = count_nodes(cut->left);
    destroyed.clear();
    binary_tree_Remove_Left(&tree, cut);
    ASSERT_EQ(destroyed, expected);
    ASSERT_EQ(tree.size, target - cut_size);
    expected.clear();
    // Walks what is left after the cut, again before the nodes are destroyed. The root survives
    // every cut, since only something below a node is removed.
    post_order(tree.root, expected);
    destroyed.clear();
    binary_tree_Destroy(&tree);
    ASSERT_EQ(destroyed, expected);
    EXPECT_EQ(tree.size, 0);
  }
}

// A degenerate tree far deeper than any call stack could recurse.
TEST_F(Textbook, BinaryTreeRemovesAnyDepth) {
  constexpr uintptr_t kDepth = 300000;
  binary_tree tree;
  binary_tree_Init(&tree, record_destroy);
  ASSERT_EQ(binary_tree_Insert_Left(&tree, nullptr, word(0)), 0);
  binary_tree_node *at = tree.root;
  // Each new node becomes the parent of the next, so the depth grows by one per step: 1 goes left
  // of 0, 2 right of 1, 3 left of 2.
  for (uintptr_t v = 1; v < kDepth; ++v) {
    // A zigzag, so that both link directions are taken.
    ASSERT_EQ(v % 2 ? binary_tree_Insert_Left(&tree, at, word(v))
                    : binary_tree_Insert_Right(&tree, at, word(v)),
              0);
    at = v % 2 ? at->left : at->right;
  }
  // Reserves the space up front, so that record_destroy does not have to regrow the vector during
  // the removal.
  destroyed.reserve(kDepth);
  binary_tree_Destroy(&tree);
  ASSERT_EQ(destroyed.size(), kDepth);
  // With one child per node, post-order runs from the deepest node up to the root: 299999 first, 0
  // last.
  for (uintptr_t i = 0; i < kDepth; ++i) ASSERT_EQ(destroyed[i], kDepth - 1 - i);
}

TEST_F(Textbook, BinaryTreeMerge) {
  binary_tree left;
  binary_tree right;
  binary_tree merged;
  binary_tree_Init(&left, record_destroy);
  // Only the left tree has a destroy routine. The later check on merged.destroy thus shows that
  // the routine is taken over from the left tree and not from this one.
  binary_tree_Init(&right, nullptr);
  ASSERT_EQ(binary_tree_Insert_Left(&left, nullptr, word(1)), 0);
  ASSERT_EQ(binary_tree_Insert_Left(&left, left.root, word(2)), 0);
  ASSERT_EQ(binary_tree_Insert_Left(&right, nullptr, word(3)), 0);
  // Remembers the roots before the merge, which empties both sources. Finding the same addresses
  // below the new root shows that nodes are relinked, not copied.
  binary_tree_node *left_root = left.root;
  binary_tree_node *right_root = right.root;
  // The target gets no Init call here; the merge fills in its root, size and destroy routine. The
  // size is 2 + 1 + 1 = 4, the last being the new root that holds 9.
  ASSERT_EQ(binary_tree_Merge(&merged, &left, &right, word(9)), 0);
  EXPECT_EQ(merged.size, 4);
  EXPECT_EQ(value_of(merged.root->data), 9u);
  EXPECT_EQ(merged.root->left, left_root);
  EXPECT_EQ(merged.root->right, right_root);
  EXPECT_EQ(merged.destroy, &record_destroy);
  EXPECT_EQ(left.size, 0);
  EXPECT_EQ(left.root, nullptr);
  EXPECT_EQ(right.size, 0);
  EXPECT_EQ(right.root, nullptr);
  // The nodes now belong to merged, so destroying the emptied sources must hand over nothing;
  // otherwise the words would be recorded twice.
  binary_tree_Destroy(&left);
  binary_tree_Destroy(&right);
  EXPECT_TRUE(destroyed.empty());
  binary_tree_Destroy(&merged);
  // Post-order across the join: 2 and 1 from the left tree, 3 from the right one, then the new
  // root 9.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{2, 1, 3, 9}));
  EXPECT_EQ(binary_tree_Merge(nullptr, &left, &right, word(1)), -1);
}

// The merged tree may be one of the given trees (merging a tree with another
// under a new root in place); one tree cannot hang on both sides, since its
// nodes would then be freed twice.
TEST_F(Textbook, BinaryTreeMergeIntoOneOfTheGivenTrees) {
  enum class Target { Left, Right };
  struct Case {
    const char *name;
    // Selects which input also serves as the output. The expected order is the same for both,
    // because left and right keep their sides whichever header receives the result.
    Target target;
    std::vector<uintptr_t> destroyed_order;
  };
  const Case cases[] = {
      {"merged tree is the left tree", Target::Left, {2, 1, 3, 9}},
      {"merged tree is the right tree", Target::Right, {2, 1, 3, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    destroyed.clear();
    binary_tree left;
    binary_tree right;
    binary_tree_Init(&left, record_destroy);
    binary_tree_Init(&right, record_destroy);
    ASSERT_EQ(binary_tree_Insert_Left(&left, nullptr, word(1)), 0);
    ASSERT_EQ(binary_tree_Insert_Left(&left, left.root, word(2)), 0);
    ASSERT_EQ(binary_tree_Insert_Left(&right, nullptr, word(3)), 0);
    binary_tree_node *left_root = left.root;
    binary_tree_node *right_root = right.root;
    // With the output aliasing an input, the merge must pick up both roots and sizes before it
    // writes the header, or that side's nodes would be lost.
    binary_tree *merged = c.target == Target::Left ? &left : &right;
    binary_tree *other = c.target == Target::Left ? &right : &left;
    ASSERT_EQ(binary_tree_Merge(merged, &left, &right, word(9)), 0);
    // Fatal, because the next lines dereference the root.
    ASSERT_NE(merged->root, nullptr);
    EXPECT_EQ(value_of(merged->root->data), 9u);
    EXPECT_EQ(merged->root->left, left_root);
    EXPECT_EQ(merged->root->right, right_root);
    EXPECT_EQ(merged->size, 4);
    EXPECT_EQ(count_nodes(merged->root), 4);
    EXPECT_EQ(merged->destroy, &record_destroy);
    EXPECT_EQ(other->root, nullptr);
    EXPECT_EQ(other->size, 0);
    // The header that was not the target must come out empty, so destroying it records nothing.
    binary_tree_Destroy(other);
    EXPECT_TRUE(destroyed.empty());
    binary_tree_Destroy(merged);
    EXPECT_EQ(destroyed, c.destroyed_order);
  }
}

TEST_F(Textbook, BinaryTreeMergeOfATreeWithItselfIsRefused) {
  binary_tree tree;
  binary_tree merged;
  binary_tree_Init(&tree, record_destroy);
  ASSERT_EQ(binary_tree_Insert_Left(&tree, nullptr, word(1)), 0);
  ASSERT_EQ(binary_tree_Insert_Right(&tree, tree.root, word(2)), 0);
  binary_tree_node *root = tree.root;
  // Tried with a separate target and with the tree as its own target; both must be refused before
  // anything is changed, as the unchanged root and size show.
  EXPECT_EQ(binary_tree_Merge(&merged, &tree, &tree, word(9)), -1);
  EXPECT_EQ(binary_tree_Merge(&tree, &tree, &tree, word(9)), -1);
  EXPECT_EQ(tree.root, root);
  EXPECT_EQ(tree.size, 2);
  binary_tree_Destroy(&tree);
  // The tree stays usable after the refusals: root 1 with right child 2 is destroyed as 2, 1.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{2, 1}));

  // Two empty sides are no conflict: the result is the new root alone.
  destroyed.clear();
  // Supplies the destroy routine again. The merged tree takes its routine from its inputs, and the
  // final check needs the 5 to be recorded.
  binary_tree_Init(&tree, record_destroy);
  ASSERT_EQ(binary_tree_Merge(&merged, &tree, &tree, word(5)), 0);
  EXPECT_EQ(merged.size, 1);
  EXPECT_EQ(count_nodes(merged.root), 1);
  binary_tree_Destroy(&merged);
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{5}));
}

// ---------------------------------------------------------- AVL search tree

struct Item {
  int key;
  // Left out of the comparison, so two items with the same key count as equal to the tree whatever
  // their tags are.
  int tag;
};

// Compares instead of subtracting, because a - b can overflow for keys far apart. Zero means equal
// here, unlike same_word further down.
int compare_items(const void *key, const void *stored) {
  const int a = static_cast<const Item *>(key)->key;
  const int b = static_cast<const Item *>(stored)->key;
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<const Item *> destroyed_items;
// Records the pointer but frees nothing, as the fixture owns the items. Pointers in the record
// therefore stay valid for comparing while the test runs.
void destroy_item(void *data) { destroyed_items.push_back(static_cast<const Item *>(data)); }

// The search tree is built on the binary tree: a node's data points to a record with the balance
// factor, the hidden mark and the caller's data. An Item is thus two steps away from a node.
const binary_search_tree_node *record(const binary_tree_node *node) {
  return static_cast<const binary_search_tree_node *>(node->data);
}
int key_at(const binary_tree_node *node) {
  return static_cast<const Item *>(record(node)->data)->key;
}

// Every factor equals the real height difference and lies in -1..+1, keys
// strictly ascend in order, and the size counts every node.
struct AvlCheck {
  const char *error = nullptr;
  int32_t nodes = 0;
  // Tells "no key seen yet" apart from a real previous key, since 0 is a valid key.
  bool have_previous = false;
  int previous = 0;
  // Returns the height of the subtree and visits the nodes in order: left, the node itself, right.
  // That order is what lets previous carry the last key from one subtree into the next.
  int height(const binary_tree_node *node) {
    // Once an error is set, the descent stops and the skipped subtrees count as height 0.
    if (node == nullptr || error != nullptr) return 0;
    if (record(node) == nullptr) {
      error = "node without a record";
      return 0;
    }
    const int left = height(node->left);
    // Using >= rejects equal neighbours too, so a duplicate key is caught as well as a wrong
    // order.
    if (have_previous && previous >= key_at(node)) error = "in-order keys do not ascend";
    have_previous = true;
    previous = key_at(node);
    ++nodes;
    const int right = height(node->right);
    // The factor is left height minus right height, so a positive one means left-heavy: a node
    // with just a left leaf has 1 - 0 = 1.
    if (record(node)->factor != left - right) error = "factor differs from the heights";
    if (left - right < -1 || left - right > 1) error = "out of balance";
    if (record(node)->hidden > 1) error = "hidden flag neither 0 nor 1";
    return 1 + std::max(left, right);
  }
};

testing::AssertionResult avl_valid(const binary_search_tree &tree) {
  AvlCheck check;
  check.height(tree.root);
  // Comes before the size check, because a walk cut short by an error has not counted every node
  // and would report a misleading size.
  if (check.error != nullptr) return testing::AssertionFailure() << check.error;
  // Hidden nodes are included in both numbers, since removal leaves them in the tree.
  if (check.nodes != tree.size)
    return testing::AssertionFailure() << "size " << tree.size << " for " << check.nodes;
  return testing::AssertionSuccess();
}

// Pre-order shape with factors and hidden marks: "k[f]" with a trailing "h"
// when hidden, children in parentheses.
std::string shape(const binary_tree_node *node) {
  if (node == nullptr) return "-";
  std::string text = std::to_string(key_at(node));
  // A zero factor is left out to keep the expected texts short. In "50[-1](-,70)" node 50 has only
  // a right child, which makes it right-heavy.
  if (record(node)->factor != 0) text += "[" + std::to_string(record(node)->factor) + "]";
  if (record(node)->hidden) text += "h";
  // Leaves print without parentheses; "-" for a missing child therefore appears only beside a
  // present one, or alone for an empty tree.
  if (node->left == nullptr && node->right == nullptr) return text;
  return text + "(" + shape(node->left) + "," + shape(node->right) + ")";
}

class SearchTree : public Textbook {
 protected:
  void SetUp() override {
    Textbook::SetUp();
    destroyed_items.clear();
    binary_search_tree_Init(&tree_, compare_items, destroy_item);
  }
  // Runs after each test body, so a test that destroys tree_ itself initialises it again before it
  // ends. The items are still alive here, since members are released later.
  void TearDown() override { binary_search_tree_Destroy(&tree_); }

  // Items live in a deque-like store so that their addresses stay put.
  Item *item(int key, int tag = 0) {
    // The fixture keeps ownership of each item, including those the tree refuses or replaces, so a
    // test can still compare or reuse them.
    items_.push_back(std::make_unique<Item>(Item{key, tag}));
    return items_.back().get();
  }
  int insert(int key, int tag = 0) { return binary_search_tree_Insert(&tree_, item(key, tag)); }
  // A probe on the stack is enough, as the comparison reads nothing but its key.
  int remove(int key) {
    Item probe{key, -1};
    return binary_search_tree_Remove(&tree_, &probe);
  }
  // The data pointer works in both directions: it goes in pointing to the probe and comes back
  // pointing to the stored item. Read found only when the result is 0, because otherwise it may
  // still refer to the probe, which ends with this call.
  int lookup(int key, const Item **found = nullptr) {
    Item probe{key, -1};
    void *data = &probe;
    int result = binary_search_tree_Lookup(&tree_, &data);
    if (found != nullptr) *found = static_cast<const Item *>(data);
    return result;
  }

  binary_search_tree tree_{};
  std::vector<std::unique_ptr<Item>> items_;
};

enum class TreeOp { Insert, Remove, Lookup };

struct TreeStep {
  TreeOp op;
  int key;
  // For an insertion, 0 means added or revived and 1 means an equal visible key was there. Removal
  // and lookup give 0 for a visible key and -1 otherwise.
  int result;
};

struct TreeCase {
  const char *name;
  std::vector<TreeStep> steps;
  const char *shape;
  // Counts nodes, not visible keys: after removing one of three keys it is still 3.
  int32_t size;
};

TEST_F(SearchTree, OperationSequences) {
  using enum TreeOp;
  // In the row ending with 25, that insertion makes 50 left-heavy by two while its child 20 leans
  // right. 30 rises to the top, its child 25 moves over to 20, and 50 keeps only 70, hence 50[-1].
  // With 35 instead, the child goes to 50 and 20 is left with only 10, hence 20[1]. The mirrored
  // rows do the same on the right side.
  const std::vector<TreeCase> cases = {
      {"ascending inserts rotate left", {{Insert, 1, 0}, {Insert, 2, 0}, {Insert, 3, 0}}, "2(1,3)",
       3},
      {"descending inserts rotate right", {{Insert, 3, 0}, {Insert, 2, 0}, {Insert, 1, 0}},
       "2(1,3)", 3},
      {"left-right double rotation", {{Insert, 3, 0}, {Insert, 1, 0}, {Insert, 2, 0}}, "2(1,3)", 3},
      {"right-left double rotation", {{Insert, 1, 0}, {Insert, 3, 0}, {Insert, 2, 0}}, "2(1,3)", 3},
      {"double rotation through a left-heavy grandchild",
       {{Insert, 50, 0},
        {Insert, 20, 0},
        {Insert, 70, 0},
        {Insert, 10, 0},
        {Insert, 30, 0},
        {Insert, 25, 0}},
       "30(20(10,25),50[-1](-,70))", 6},
      {"double rotation through a right-heavy grandchild",
       {{Insert, 50, 0},
        {Insert, 20, 0},
        {Insert, 70, 0},
        {Insert, 10, 0},
        {Insert, 30, 0},
        {Insert, 35, 0}},
       "30(20[1](10,-),50(35,70))", 6},
      {"mirrored double rotation through a right-heavy grandchild",
       {{Insert, 50, 0},
        {Insert, 30, 0},
        {Insert, 80, 0},
        {Insert, 70, 0},
        {Insert, 90, 0},
        {Insert, 75, 0}},
       "70(50[1](30,-),80(75,90))", 6},
      {"mirrored double rotation through a left-heavy grandchild",
       {{Insert, 50, 0},
        {Insert, 30, 0},
        {Insert, 80, 0},
        {Insert, 70, 0},
        {Insert, 90, 0},
        {Insert, 65, 0}},
       "70(50(30,65),80[-1](-,90))", 6},
      {"insert that balances a node leaves the rest alone",
       {{Insert, 2, 0}, {Insert, 1, 0}, {Insert, 3, 0}, {Insert, 4, 0}, {Insert, 0, 0}},
       "2(1[1](0,-),3[-1](-,4))", 5},
      {"an equal visible key is refused and not counted",
       {{Insert, 2, 0}, {Insert, 1, 0}, {Insert, 2, 1}, {Insert, 1, 1}, {Lookup, 1, 0}},
       "2[1](1,-)", 2},
      {"removal hides the node in place",
       {{Insert, 1, 0}, {Insert, 2, 0}, {Insert, 3, 0}, {Remove, 1, 0}, {Lookup, 1, -1}},
       "2(1h,3)", 3},
      {"removing a hidden or absent key fails",
       {{Insert, 1, 0}, {Remove, 1, 0}, {Remove, 1, -1}, {Remove, 7, -1}, {Lookup, 7, -1}}, "1h",
       1},
      {"a hidden key is revived without growing",
       {{Insert, 1, 0},
        {Insert, 2, 0},
        {Insert, 3, 0},
        {Remove, 2, 0},
        {Insert, 2, 0},
        {Lookup, 2, 0},
        {Insert, 2, 1}},
       "2(1,3)", 3},
      {"hidden nodes still steer inserts and rotations",
       {{Insert, 1, 0}, {Remove, 1, 0}, {Insert, 2, 0}, {Insert, 3, 0}, {Lookup, 1, -1}},
       "2(1h,3)", 3},
      {"an empty tree finds nothing", {{Lookup, 1, -1}, {Remove, 1, -1}}, "-", 0},
  };
  for (const TreeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the tree left by the previous case. Destroy also clears the compare routine, so Init
    // has to follow before the first insertion.
    binary_search_tree_Destroy(&tree_);
    binary_search_tree_Init(&tree_, compare_items, destroy_item);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const TreeStep &step = c.steps[i];
      int result = step.op == Insert ? insert(step.key, static_cast<int>(i))
                   : step.op == Remove ? remove(step.key)
                                       : lookup(step.key);
      ASSERT_EQ(result, step.result);
      // Checked after each step, because a wrong factor can be covered up by a later rotation and
      // the final shape alone would not show it.
      ASSERT_TRUE(avl_valid(tree_));
    }
    EXPECT_EQ(shape(tree_.root), c.shape);
    EXPECT_EQ(tree_.size, c.size);
  }
}

TEST_F(SearchTree, RevivalReplacesTheDataAndDestroysTheOld) {
  Item *first = item(5, 1);
  Item *second = item(5, 2);
  ASSERT_EQ(binary_search_tree_Insert(&tree_, first), 0);
  ASSERT_EQ(insert(4), 0);
  // Taken with both nodes present, to show that neither hiding nor reviving key 5 changes the
  // count.
  const int32_t size = tree_.size;
  ASSERT_EQ(remove(5), 0);
  EXPECT_EQ(lookup(5), -1);
  // Removal only hides the node. Its data stays in the tree until a revival replaces it or the
  // tree is destroyed.
  EXPECT_TRUE(destroyed_items.empty());
  ASSERT_EQ(binary_search_tree_Insert(&tree_, second), 0);
  EXPECT_EQ(destroyed_items, (std::vector<const Item *>{first}));
  EXPECT_EQ(tree_.size, size);
  const Item *found = nullptr;
  ASSERT_EQ(lookup(5, &found), 0);
  EXPECT_EQ(found, second);
  // A visible equal key is refused: neither data is destroyed.
  EXPECT_EQ(binary_search_tree_Insert(&tree_, first), 1);
  EXPECT_EQ(destroyed_items.size(), 1u);
  EXPECT_EQ(tree_.size, size);
}

// Removing a key and inserting the very same data again revives the node
// with that data: it is still the caller's and must not go to the destroy
// routine (which would leave the tree holding freed data).
TEST_F(SearchTree, ReinsertingTheRemovedDataKeepsIt) {
  Item *kept = item(5, 1);
  ASSERT_EQ(binary_search_tree_Insert(&tree_, kept), 0);
  // Gives 5(3,8), so the node hidden and revived below is the root, with children on both sides.
  for (int key : {3, 8}) ASSERT_EQ(insert(key), 0);
  const int32_t size = tree_.size;
  // Repeated, so that a revival is also checked on a node that has already been revived.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(remove(5), 0);
    ASSERT_EQ(binary_search_tree_Insert(&tree_, kept), 0);
    EXPECT_TRUE(destroyed_items.empty());
    const Item *found = nullptr;
    ASSERT_EQ(lookup(5, &found), 0);
    EXPECT_EQ(found, kept);
    EXPECT_EQ(tree_.size, size);
    ASSERT_TRUE(avl_valid(tree_));
  }
  binary_search_tree_Destroy(&tree_);
  // Across all rounds and the final destroy the item must be handed over exactly once: not during
  // a revival, and not left out at the end.
  EXPECT_EQ(std::count(destroyed_items.begin(), destroyed_items.end(), kept), 1);
  binary_search_tree_Init(&tree_, compare_items, destroy_item);
}

TEST_F(SearchTree, WalkIsPreOrderAndIncludesHiddenNodes) {
  // Inserting the middle key first needs no rotation, so the pre-order equals the insertion order
  // 2, 1, 3.
  for (int key : {2, 1, 3}) ASSERT_EQ(insert(key), 0);
  ASSERT_EQ(remove(1), 0);
  std::vector<int> visited;
  binary_search_tree_Walk(
      &tree_,
      [](void *data, void *argument) {
        // The callback is a lambda without captures, so that it converts to a function pointer;
        // the result vector travels through the argument instead.
        static_cast<std::vector<int> *>(argument)->push_back(static_cast<Item *>(data)->key);
      },
      &visited);
  EXPECT_EQ(visited, (std::vector<int>{2, 1, 3}));
  binary_search_tree_Walk(&tree_, nullptr, &visited);  // no callback: nothing
  EXPECT_EQ(visited.size(), 3u);
}

TEST_F(SearchTree, DestroyHandsEveryStoredDataToTheDestroyRoutineOnce) {
  std::set<const Item *> stored;
  for (int key = 0; key < 100; ++key) {
    Item *it = item(key);
    ASSERT_EQ(binary_search_tree_Insert(&tree_, it), 0);
    stored.insert(it);
  }
  // Hides 34 of the 100 keys (0, 3, up to 99), so the destroy has to reach the data of hidden
  // nodes too.
  for (int key = 0; key < 100; key += 3) ASSERT_EQ(remove(key), 0);
  binary_search_tree_Destroy(&tree_);
  EXPECT_EQ(std::set<const Item *>(destroyed_items.begin(), destroyed_items.end()), stored);
  // Equal sets show that no item was missed and none was foreign; the equal count adds that none
  // was handed over twice.
  EXPECT_EQ(destroyed_items.size(), stored.size());
  EXPECT_EQ(tree_.size, 0);
  EXPECT_EQ(tree_.root, nullptr);
  EXPECT_EQ(tree_.compare, nullptr);
  binary_search_tree_Init(&tree_, compare_items, destroy_item);
}

// Random inserts, removals and lookups against a model of the visible keys
// and of every node ever made, with the invariants checked after each one.
TEST_F(SearchTree, RandomOperationsMatchAModel) {
  std::mt19937 random(77);
  std::set<int> visible;
  // Only grows, because a removed key keeps its hidden node. The tree size is compared with this
  // set and not with visible.
  std::set<int> nodes;
  for (int step = 0; step < 4000; ++step) {
    // With 300 keys over 4000 steps, repeated keys are frequent, so refused insertions, revivals
    // and failed removals all occur.
    const int key = static_cast<int>(random() % 300);
    switch (random() % 3) {
      case 0: {
        // A key that is in nodes but not in visible is a revival, and it returns 0 just like a new
        // key.
        const int expected = visible.count(key) ? 1 : 0;
        ASSERT_EQ(insert(key, step), expected) << "insert " << key;
        visible.insert(key);
        nodes.insert(key);
        break;
      }
      case 1:
        ASSERT_EQ(remove(key), visible.count(key) ? 0 : -1) << "remove " << key;
        visible.erase(key);
        break;
      default: {
        const Item *found = nullptr;
        ASSERT_EQ(lookup(key, &found), visible.count(key) ? 0 : -1) << "lookup " << key;
        // The item is read only after a successful lookup, as the lookup helper requires.
        if (visible.count(key)) {
          ASSERT_EQ(found->key, key);
        }
        break;
      }
    }
    ASSERT_EQ(tree_.size, static_cast<int32_t>(nodes.size()));
    ASSERT_TRUE(avl_valid(tree_)) << "after step " << step;
  }
}

TEST_F(SearchTree, RefusesMissingArguments) {
  EXPECT_EQ(binary_search_tree_Insert(nullptr, item(1)), -1);
  EXPECT_EQ(binary_search_tree_Lookup(&tree_, nullptr), -1);
  binary_search_tree plain;
  // Without a compare routine no position can be found for a key, so the insertion is refused and
  // the size stays 0.
  binary_search_tree_Init(&plain, nullptr, nullptr);
  EXPECT_EQ(binary_search_tree_Insert(&plain, item(1)), -1);
  EXPECT_EQ(plain.size, 0);
}

// ---------------------------------------------------------- internal members

std::vector<uintptr_t> forward(const double_list &list) {
  std::vector<uintptr_t> values;
  for (const double_list_element *at = list.head; at != nullptr; at = at->next)
    values.push_back(value_of(at->data));
  return values;
}

testing::AssertionResult double_valid(const double_list &list) {
  int32_t count = 0;
  const double_list_element *previous = nullptr;
  for (const double_list_element *at = list.head; at != nullptr; at = at->next) {
    // For the first element this requires a null back link; for each later one it must point to
    // the element just visited.
    if (at->previous != previous) return testing::AssertionFailure() << "previous link broken";
    previous = at;
    if (++count > list.size) return testing::AssertionFailure() << "more elements than the size";
  }
  if (list.tail != previous) return testing::AssertionFailure() << "tail is not the last";
  if (count != list.size) return testing::AssertionFailure() << "size differs";
  return testing::AssertionSuccess();
}

TEST_F(Textbook, DoubleListKeepsBothEnds) {
  double_list list;
  double_list_Init(&list, record_destroy);
  // A null element is accepted only while the list is empty. After that the position would be
  // unclear, so both insert functions refuse it.
  EXPECT_EQ(double_list_Insert_Next(&list, nullptr, word(2)), 0);
  EXPECT_EQ(double_list_Insert_Next(&list, nullptr, word(9)), -1);  // null on a non-empty list
  EXPECT_EQ(double_list_Insert_Previous(&list, nullptr, word(9)), -1);
  EXPECT_EQ(double_list_Insert_Previous(&list, list.head, word(1)), 0);
  EXPECT_EQ(double_list_Insert_Next(&list, list.tail, word(4)), 0);
  // Inserting before the tail puts 3 between 2 and 4. Together with the calls above this covers
  // both insert functions at an end and one in the middle.
  EXPECT_EQ(double_list_Insert_Previous(&list, list.tail, word(3)), 0);
  ASSERT_TRUE(double_valid(list));
  EXPECT_EQ(forward(list), (std::vector<uintptr_t>{1, 2, 3, 4}));
  void *data = nullptr;
  EXPECT_EQ(double_list_Remove(&list, nullptr, &data), -1);
  // Takes the element itself, not its predecessor as in the single list, since the back link gives
  // access to the neighbour before it.
  EXPECT_EQ(double_list_Remove(&list, list.head->next, &data), 0);  // middle
  EXPECT_EQ(value_of(data), 2u);
  EXPECT_EQ(double_list_Remove(&list, list.tail, &data), 0);
  EXPECT_EQ(value_of(data), 4u);
  EXPECT_EQ(double_list_Remove(&list, list.head, &data), 0);
  EXPECT_EQ(value_of(data), 1u);
  ASSERT_TRUE(double_valid(list));
  EXPECT_EQ(forward(list), (std::vector<uintptr_t>{3}));
  EXPECT_EQ(double_list_Insert_Next(&list, list.head, word(5)), 0);
  EXPECT_EQ(double_list_Insert_Previous(&list, list.head, word(6)), 0);
  ASSERT_TRUE(double_valid(list));
  double_list_Destroy(&list);  // from the tail
  // The list was 6, 3, 5, destroyed from the tail. The removed 2, 4 and 1 do not appear, because
  // removal returned them to the caller.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{5, 3, 6}));
  EXPECT_EQ(list.size, 0);
  EXPECT_EQ(double_list_Remove(&list, nullptr, &data), -1);
}

std::vector<uintptr_t> around(const circular_list &list) {
  std::vector<uintptr_t> values;
  const circular_list_element *at = list.head;
  // A circle has no null end, so the count ends the walk. A list of 1, 2, 3 yields 1, 2, 3, 1 when
  // it closes properly.
  for (int32_t i = 0; at != nullptr && i < list.size + 1; ++i, at = at->next)
    values.push_back(value_of(at->data));
  return values;  // one more than the size: the walk must come back to the head
}

TEST_F(Textbook, CircularListWrapsAround) {
  circular_list list;
  circular_list_Init(&list, record_destroy);
  void *data = nullptr;
  EXPECT_EQ(circular_list_Remove_Next(&list, nullptr, &data), -1);
  ASSERT_EQ(circular_list_Insert_Next(&list, nullptr, word(1)), 0);
  // A single element is its own successor, which is what closes the circle from the first
  // insertion on.
  EXPECT_EQ(list.head->next, list.head);
  EXPECT_EQ(circular_list_Insert_Next(&list, nullptr, word(9)), -1);
  ASSERT_EQ(circular_list_Insert_Next(&list, list.head, word(3)), 0);
  // Goes directly behind the head, in front of the 3 inserted before it, so the order is 1, 2, 3.
  ASSERT_EQ(circular_list_Insert_Next(&list, list.head, word(2)), 0);
  EXPECT_EQ(around(list), (std::vector<uintptr_t>{1, 2, 3, 1}));
  // Removing the head (as the successor of the last) moves the head on.
  ASSERT_EQ(circular_list_Remove_Next(&list, list.head->next->next, &data), 0);
  EXPECT_EQ(value_of(data), 1u);
  EXPECT_EQ(around(list), (std::vector<uintptr_t>{2, 3, 2}));
  ASSERT_EQ(circular_list_Insert_Next(&list, list.head, word(4)), 0);
  circular_list_Destroy(&list);  // after the head until one is left, then the head
  // The circle was 2, 4, 3: 4 and then 3 are taken from behind the head, and the head 2 goes last.
  EXPECT_EQ(destroyed, (std::vector<uintptr_t>{4, 3, 2}));
  EXPECT_EQ(list.head, nullptr);
  ASSERT_EQ(circular_list_Insert_Next(&list, nullptr, word(7)), 0);
  // Behind the only element stands the element itself, so this removal empties the list and must
  // clear the head.
  ASSERT_EQ(circular_list_Remove_Next(&list, list.head, &data), 0);
  EXPECT_EQ(value_of(data), 7u);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.size, 0);
}

// Hash routines that give negative values must still land inside the table.
int negative_hash(const void *key) { return -static_cast<int>(value_of(key)) * 7919; }
// Returns nonzero for equal words, the reverse of compare_items, where 0 means equal.
int same_word(const void *a, const void *b) { return a == b; }

TEST_F(Textbook, ChainedHashWithNegativeHashValues) {
  chained_hash table;
  // A table without buckets or without a hash routine has no way to place a key, so Init refuses
  // both.
  EXPECT_EQ(chained_hash_Init(&table, 0, negative_hash, same_word, nullptr), -1);
  EXPECT_EQ(chained_hash_Init(&table, 7, nullptr, same_word, nullptr), -1);
  ASSERT_EQ(chained_hash_Init(&table, 7, negative_hash, same_word, record_destroy), 0);
  // 50 words in 7 buckets put at least 8 into some chain, so lookups and removals have to work
  // inside chains and not just at their front.
  for (uintptr_t v = 1; v <= 50; ++v) ASSERT_EQ(chained_hash_Insert(&table, word(v)), 0);
  EXPECT_EQ(chained_hash_Insert(&table, word(17)), 1);
  EXPECT_EQ(table.size, 50);
  for (uintptr_t v = 1; v <= 50; ++v) {
    // Goes in as the key to look for and comes back as the stored word; same_word makes both equal
    // here.
    void *data = word(v);
    ASSERT_EQ(chained_hash_Lookup(&table, &data), 0);
    EXPECT_EQ(value_of(data), v);
  }
  void *data = word(51);
  EXPECT_EQ(chained_hash_Lookup(&table, &data), -1);
  EXPECT_EQ(chained_hash_Remove(&table, &data), -1);
  for (uintptr_t v = 1; v <= 50; v += 2) {
    data = word(v);
    ASSERT_EQ(chained_hash_Remove(&table, &data), 0);
    EXPECT_EQ(value_of(data), v);
  }
  EXPECT_EQ(table.size, 25);
  data = word(3);
  EXPECT_EQ(chained_hash_Lookup(&table, &data), -1);
  chained_hash_Destroy(&table);
  // The destroy order follows the buckets and chains, which the test does not want to fix, so it
  // is sorted first. Only the 25 even words are expected, as the removed odd ones went back to the
  // caller.
  std::sort(destroyed.begin(), destroyed.end());
  std::vector<uintptr_t> even;
  for (uintptr_t v = 2; v <= 50; v += 2) even.push_back(v);
  EXPECT_EQ(destroyed, even);
  EXPECT_EQ(table.table, nullptr);
}

std::string bit_text(const unsigned char *bits, int size) {
  std::string text;
  for (int i = 0; i < size; ++i) text += bit_Get(bits, i) ? '1' : '0';
  return text;
}

TEST_F(Textbook, BitArrays) {
  unsigned char bits[2] = {0x80, 0x01};  // bit 0 is the top bit of byte 0
  EXPECT_EQ(bit_text(bits, 16), "1000000000000001");
  bit_Set(bits, 3, 1);
  bit_Set(bits, 0, 0);
  // Setting bit 3 turns 0x80 into 0x90, and clearing bit 0 then leaves 0x10.
  EXPECT_EQ(bits[0], 0x10);
  unsigned char other[2] = {0xFF, 0x00};
  unsigned char result[2] = {0, 0};
  bit_Xor(bits, other, result, 16);
  // 0x10 xor 0xFF is 0xEF, and 0x01 xor 0x00 stays 0x01.
  EXPECT_EQ(bit_text(result, 16), "1110111100000001");

  struct Rotation {
    const char *before;
    int count;
    const char *after;
  };
  // Bits that leave at the front come back at the end. With 12 bits a count of 13 acts like 1, and
  // the wrap has to happen at bit 11, not at the end of the second byte. In the last row bit 0
  // moves to 8 and bit 9 to 7.
  const Rotation rotations[] = {
      {"100000000001", 1, "000000000011"},
      {"101100111000", 1, "011001110001"},
      {"101100111000", 12, "101100111000"},
      {"101100111000", 13, "011001110001"},
      {"101100111000", 0, "101100111000"},
      {"1", 5, "1"},
      {"10000000", 3, "00000100"},
      {"1000000001", 2, "0000000110"},
  };
  for (const Rotation &r : rotations) {
    SCOPED_TRACE(r.before);
    const int size = static_cast<int>(std::strlen(r.before));
    // Two bytes are enough, since the longest row has 12 bits; a longer row needs a larger array.
    unsigned char array[2] = {0, 0};
    for (int i = 0; i < size; ++i) bit_Set(array, i, r.before[i] == '1');
    bit_Rotate_Left(array, size, r.count);
    EXPECT_EQ(bit_text(array, size), r.after);
  }
  unsigned char untouched[1] = {0xA5};
  // With a size of 0 the count cannot be reduced modulo the size, so the call has to return before
  // that and leave the byte alone.
  bit_Rotate_Left(untouched, 0, 3);
  EXPECT_EQ(untouched[0], 0xA5);
}

// Sizes at the top of the range: a rotation by a multiple of the size moves
// nothing, and working out the bytes of such an array must not overflow.
TEST_F(Textbook, BitRotationOfTheLargestSizes) {
  struct Case {
    int32_t size;
    int32_t count;
  };
  // INT32_MAX - 6 is the smallest size for which size + 7, the usual rounding up to whole bytes,
  // overflows: 2147483641 + 7 = 2147483648. Negative sizes must be treated as nothing to rotate.
  const Case cases[] = {
      {INT32_MAX, 0},     {INT32_MAX, INT32_MAX}, {INT32_MAX - 6, 0},
      {INT32_MAX - 6, INT32_MAX - 6}, {INT32_MIN, 1}, {-1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " by " + std::to_string(c.count));
    // Four bytes stand in for an array of up to 2147483647 bits. This works only because each case
    // must return without touching the array, so do not add a row that really rotates.
    unsigned char bits[4] = {0xA5, 0x5A, 0xC3, 0x3C};
    bit_Rotate_Left(bits, c.size, c.count);
    EXPECT_EQ(bits[0], 0xA5);
    EXPECT_EQ(bits[1], 0x5A);
    EXPECT_EQ(bits[2], 0xC3);
    EXPECT_EQ(bits[3], 0x3C);
  }
}

TEST_F(Textbook, StringHashIsUnsignedAndInRange) {
  struct Hashed {
    const char *text;
    uint32_t hash;
  };
  // The short entries fit multiplying by 16, adding the byte and taking the remainder by 1699: 97
  // * 16 + 98 = 1650, then 1650 * 16 + 99 = 26499, which leaves 1014. The single byte 0xff expects
  // 11 and not 255, so high bytes do not enter as their plain unsigned value. The last text is
  // written as two literals because a, b and c would otherwise be read as part of the hex escape.
  const Hashed hashed[] = {
      {"", 0},
      {"a", 97},
      {"ab", 1650},
      {"abc", 1014},
      {"memTrackMutex", 29},
      {"the quick brown fox jumps over", 1385},
      {"\xff", 11},
      {"\xff\xfe\x80" "abc", 514},
  };
  for (const Hashed &h : hashed) EXPECT_EQ(string_hash_modulo(h.text), h.hash) << h.text;
  std::mt19937 random(5);
  for (int i = 0; i < 1000; ++i) {
    std::string text(1 + random() % 40, '\0');
    // Bytes run from 1 to 255: zero is left out because it would end the C string early, and the
    // upper half covers characters that are negative where char is signed.
    for (char &c : text) c = static_cast<char>(1 + random() % 255);
    EXPECT_LT(string_hash_modulo(text.c_str()), 1699u);
  }
}

}  // namespace
