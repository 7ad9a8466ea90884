// AVL tree: every structural invariant is checked after every step of
// insertion and removal runs, removal cases are checked shape by shape, and
// the walk cursor is compared with the real position of each returned node.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qor/avl_tree.h"
#include "support/avl_check.hpp"

namespace {

// The tree links the node inside the record and the node points at the key beside it. A record
// must therefore stay at its address while it is in a tree.
struct Record {
  avl_tree_node node;
  int32_t key;
};

// Valid only for trees keyed by int32_t. The node stores an untyped pointer, so using this on the
// string tree would misread the text.
int32_t key_of(const avl_tree_node *node) { return *static_cast<const int32_t *>(node->key); }

// The checker returns null for a sound tree and otherwise a text, which goes into the failure
// message together with the node count.
testing::AssertionResult valid(const avl_tree &tree) {
  if (const char *error = qor_test::check_avl_tree(tree))
    return testing::AssertionFailure() << error << " (count " << tree.count << ")";
  return testing::AssertionSuccess();
}

// Preorder picture of the shape: "k(left,right)", "-" for no child.
std::string shape(const avl_tree_node *node) {
  if (node == nullptr) return "-";
  std::string text = std::to_string(key_of(node));
  // A leaf is written without brackets, while a node with one child shows "-" for the other side.
  // So "3(1,-)" and "3(-,1)" stay distinct, and equal pictures mean equal shape and keys.
  if (node->left == nullptr && node->right == nullptr) return text;
  return text + "(" + shape(node->left) + "," + shape(node->right) + ")";
}

// Counts the parent links up to the root, which itself has depth 0. This is worked out from the
// links alone, so it can check the depth that the cursor keeps while walking.
uint16_t real_depth(const avl_tree_node *node) {
  uint16_t depth = 0;
  for (; node->parent != nullptr; node = node->parent) ++depth;
  return depth;
}

// Uses the cursor's own coding: 0 for the root, 1 for a left child, 2 for a right child.
uint16_t real_side(const avl_tree_node *node) {
  if (node->parent == nullptr) return 0;
  return node->parent->left == node ? 1 : 2;
}

// Walks forward with First/Next and backward with Last/Previous, checking the
// cursor at every returned node; returns the keys of the forward walk.
testing::AssertionResult walks_as(avl_tree &tree, const std::vector<int32_t> &expected) {
  std::vector<int32_t> forward;
  for (avl_tree_node *at = avl_tree_First(&tree); at != nullptr; at = avl_tree_Next(&tree, at)) {
    // The cursor lives in the tree and moves with every step, so it has to be compared before the
    // next call changes it.
    if (tree.cursor_depth != real_depth(at) || tree.cursor_side != real_side(at))
      return testing::AssertionFailure() << "forward cursor wrong at " << key_of(at);
    forward.push_back(key_of(at));
    // A broken link could make the walk go in circles. More keys than the tree counts ends it with
    // a failure instead of a hang.
    if (forward.size() > tree.count) return testing::AssertionFailure() << "forward walk too long";
  }
  std::vector<int32_t> backward;
  for (avl_tree_node *at = avl_tree_Last(&tree); at != nullptr; at = avl_tree_Previous(&tree, at)) {
    if (tree.cursor_depth != real_depth(at) || tree.cursor_side != real_side(at))
      return testing::AssertionFailure() << "backward cursor wrong at " << key_of(at);
    // Adding at the front turns the descending walk into ascending order, so both walks can be
    // compared with the same list.
    backward.insert(backward.begin(), key_of(at));
    if (backward.size() > tree.count) return testing::AssertionFailure() << "backward walk too long";
  }
  if (forward != expected) return testing::AssertionFailure() << "forward walk out of order";
  if (backward != expected) return testing::AssertionFailure() << "backward walk out of order";
  return testing::AssertionSuccess();
}

// A tree over a fixed pool of records, one record per key.
class IntTree {
 public:
  // The pool gets its full size here and does not grow later. Growing it would move the records
  // and leave the tree with dangling nodes and keys. For the same reason an IntTree should not be
  // copied: the copy's tree would still point into the first pool.
  explicit IntTree(size_t capacity = 64) : records_(capacity) {
    avl_tree_Init(&tree_, avl_tree_Compare_Int);
  }
  // Takes a fresh record on each call, even for a key whose insertion is then refused, and does
  // not take records back. Once the capacity is used up, at() throws.
  Record &record(int32_t key) {
    Record &r = records_.at(next_++);
    r.key = key;
    return r;
  }
  avl_tree_node *insert(int32_t key) {
    Record &r = record(key);
    return avl_tree_Insert(&tree_, &r.node, &r.key);
  }
  void insert_all(const std::vector<int32_t> &keys) {
    // A failed assertion leaves only this helper, not the test that called it, so the test goes on
    // with a partly filled tree. The macro also needs a void return type, which is why nothing is
    // returned.
    for (int32_t key : keys) ASSERT_NE(insert(key), nullptr) << key;
  }
  // Passes the address of the local parameter, which is enough because the key is needed only
  // during the search.
  avl_tree_node *find(int32_t key) { return avl_tree_Find(&tree_, &key); }
  // Public because the tests call the tree functions on it directly.
  avl_tree tree_{};

 private:
  std::vector<Record> records_;
  size_t next_ = 0;
};

TEST(AvlTree, InitGivesEmptyTree) {
  avl_tree tree;
  // Fills the tree with rubbish first, so that the zeros and nulls checked below must have been
  // written by Init.
  std::memset(&tree, 0x5A, sizeof tree);
  EXPECT_EQ(avl_tree_Init(&tree, avl_tree_Compare_Int), &tree);
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.compare, &avl_tree_Compare_Int);
  EXPECT_EQ(tree.count, 0u);
  EXPECT_EQ(tree.cursor_depth, 0u);
  EXPECT_EQ(tree.cursor_side, 0u);
  int32_t key = 1;
  EXPECT_EQ(avl_tree_First(&tree), nullptr);
  EXPECT_EQ(avl_tree_Last(&tree), nullptr);
  EXPECT_EQ(avl_tree_Find(&tree, &key), nullptr);
  EXPECT_EQ(avl_tree_Remove_Key(&tree, &key), nullptr);
}

TEST(AvlTree, InsertInitialisesTheNode) {
  IntTree t;
  Record &r = t.record(5);
  // The same idea for a node: links and balance must be set by Insert, as callers may pass
  // uninitialised memory.
  std::memset(&r.node, 0x5A, sizeof r.node);
  EXPECT_EQ(avl_tree_Insert(&t.tree_, &r.node, &r.key), &r.node);
  EXPECT_EQ(r.node.parent, nullptr);
  EXPECT_EQ(r.node.left, nullptr);
  EXPECT_EQ(r.node.right, nullptr);
  EXPECT_EQ(r.node.balance, 0);
  // The node keeps the address of the caller's key and makes no copy, so the key must live and
  // stay unchanged for as long as the node is in the tree.
  EXPECT_EQ(r.node.key, &r.key);
  EXPECT_EQ(t.tree_.root, &r.node);
  EXPECT_EQ(t.tree_.count, 1u);
}

// Sorted and zigzag insertion orders drive every rotation of the insertion
// rebalance; the tree must be valid after each insertion.
TEST(AvlTree, SequentialInsertionsStayBalanced) {
  // The function maps the step number to the key to insert.
  struct Order {
    const char *name;
    int32_t (*key)(int32_t i);
  };
  // The zigzag order runs 0, 1000, 1, 999, 2 and so on, closing in on the middle, so new keys keep
  // landing inside the tree and not at its edge. None of the three orders repeats a key, so every
  // insertion must succeed.
  const Order orders[] = {
      {"ascending", [](int32_t i) { return i + 1; }},
      {"descending", [](int32_t i) { return 1000 - i; }},
      {"zigzag", [](int32_t i) { return i % 2 == 0 ? i / 2 : 1000 - i / 2; }},
  };
  for (const Order &order : orders) {
    SCOPED_TRACE(order.name);
    // The default pool of 64 records would run out here.
    IntTree t(1000);
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < 1000; ++i) {
      ASSERT_NE(t.insert(order.key(i)), nullptr) << i;
      ASSERT_TRUE(valid(t.tree_)) << "after inserting " << order.key(i);
      keys.push_back(order.key(i));
    }
    std::sort(keys.begin(), keys.end());
    std::vector<int32_t> walked;
    // The callback captures nothing and gets the result vector through the argument pointer, which
    // Walk hands on with each node.
    avl_tree_Walk(
        &t.tree_,
        [](avl_tree_node *node, void *argument) {
          static_cast<std::vector<int32_t> *>(argument)->push_back(key_of(node));
        },
        &walked);
    EXPECT_EQ(walked, keys);
    // Walk and the First/Next steps are separate ways through the tree, so both are compared with
    // the sorted keys.
    EXPECT_TRUE(walks_as(t.tree_, keys));
  }
}

TEST(AvlTree, PreviousFromLastVisitsKeysInDescendingOrder) {
  IntTree t(1000);
  for (int32_t k = 1; k <= 1000; ++k) t.insert(k);
  int32_t expected = 1000;
  for (avl_tree_node *at = avl_tree_Last(&t.tree_); at != nullptr;
       at = avl_tree_Previous(&t.tree_, at))
    ASSERT_EQ(key_of(at), expected--);
  // Reaches 0 only if all 1000 nodes were visited. A walk that stopped early would pass the checks
  // in the loop but leave a higher number here.
  EXPECT_EQ(expected, 0);
}

TEST(AvlTree, EqualKeyIsRefusedAndChangesNothing) {
  IntTree t;
  t.insert_all({4, 2, 6, 1, 3});
  const std::string before = shape(t.tree_.root);
  // A second record with the key 3, so the refusal depends on the value of the key and not on its
  // address.
  Record &duplicate = t.record(3);
  // A pattern in the unused node reveals any write to it, even one that would store null or zero.
  std::memset(&duplicate.node, 0x5A, sizeof duplicate.node);
  const avl_tree_node untouched = duplicate.node;
  EXPECT_EQ(avl_tree_Insert(&t.tree_, &duplicate.node, &duplicate.key), nullptr);
  EXPECT_EQ(std::memcmp(&duplicate.node, &untouched, sizeof untouched), 0);
  EXPECT_EQ(shape(t.tree_.root), before);
  EXPECT_EQ(t.tree_.count, 5u);
  EXPECT_TRUE(valid(t.tree_));
}

TEST(AvlTree, FindAndRemoveKey) {
  IntTree t;
  t.insert_all({10, 5, 15, 3, 7});
  ASSERT_NE(t.find(7), nullptr);
  EXPECT_EQ(key_of(t.find(7)), 7);
  EXPECT_EQ(t.find(8), nullptr);
  // A separate variable serves as the search key. The node that comes back is the one that was
  // inserted, with its own key pointer.
  int32_t key = 5;
  avl_tree_node *removed = avl_tree_Remove_Key(&t.tree_, &key);
  ASSERT_NE(removed, nullptr);
  // The key can still be read after the removal, because the node keeps its pointer and the record
  // belongs to the test.
  EXPECT_EQ(key_of(removed), 5);
  EXPECT_EQ(t.find(5), nullptr);
  EXPECT_EQ(avl_tree_Remove_Key(&t.tree_, &key), nullptr);
  EXPECT_EQ(t.tree_.count, 4u);
  EXPECT_TRUE(valid(t.tree_));
  EXPECT_TRUE(walks_as(t.tree_, {3, 7, 10, 15}));
}

// Each removal case by the shape it leaves. The shapes before removal confirm
// that the insertions built the intended tree.
TEST(AvlTree, RemovalCasesLeaveExpectedShapes) {
  struct Case {
    const char *what;
    std::vector<int32_t> inserted;
    std::string before;
    int32_t removed;
    std::string after;
  };
  // In the second row, 3 has two children and its successor 4 takes its place with 2(1,-) on the
  // left and nothing on the right. That is two levels too deep on the left, so a right rotation
  // lifts 2 and gives 2(1,4). In the third row the successor of 50 is 60, the leftmost node on the
  // right. It becomes the root, and its right child 70 takes its old place under 80.
  const Case cases[] = {
      {"root of a three-node tree", {2, 1, 3}, "2(1,3)", 2, "3(1,-)"},
      {"two children, right child without left child; rebalance rotates",
       {5, 3, 8, 2, 4, 9, 1}, "5(3(2(1,-),4),8(-,9))", 3, "5(2(1,4),8(-,9))"},
      {"successor with a right child", {50, 20, 80, 10, 30, 60, 90, 70},
       "50(20(10,30),80(60(-,70),90))", 50, "60(20(10,30),80(70,90))"},
      {"leaf, then single rotation that shortens", {2, 1, 3, 4}, "2(1,3(-,4))", 1, "3(2,4)"},
      {"leaf, then right-left rotation", {2, 1, 4, 3}, "2(1,4(3,-))", 1, "3(2,4)"},
      {"leaf, then single rotation that keeps the height", {2, 1, 4, 3, 5}, "2(1,4(3,5))", 1,
       "4(2(-,3),5)"},
      {"left child only", {20, 10, 30, 5}, "20(10(5,-),30)", 10, "20(5,30)"},
      {"right child only", {20, 10, 30, 15}, "20(10(-,15),30)", 10, "20(15,30)"},
      {"root with one child", {1, 2}, "1(-,2)", 1, "2"},
      {"right leaf", {1, 2}, "1(-,2)", 2, "1"},
      {"only node", {1}, "1", 1, "-"},
      {"leaf, then left-right rotation", {5, 2, 6, 3}, "5(2(-,3),6)", 6, "3(2,5)"},
      {"removal shortens two levels", {8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15, 16},
       "8(4(2(1,3),6(5,7)),12(10(9,11),14(13,15(-,16))))", 1,
       "8(4(2(-,3),6(5,7)),12(10(9,11),14(13,15(-,16))))"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for each case, so the insertion order alone decides the shape before the removal.
    IntTree t;
    t.insert_all(c.inserted);
    ASSERT_EQ(shape(t.tree_.root), c.before);
    avl_tree_node *node = t.find(c.removed);
    ASSERT_NE(node, nullptr);
    avl_tree_Remove(&t.tree_, node);
    EXPECT_EQ(shape(t.tree_.root), c.after);
    EXPECT_EQ(t.tree_.count, c.inserted.size() - 1);
    EXPECT_TRUE(valid(t.tree_));
    // The expected walk is worked out from the inserted keys, not from the tree, so a node lost or
    // misplaced by a rotation is noticed.
    std::vector<int32_t> remaining;
    for (int32_t k : c.inserted)
      if (k != c.removed) remaining.push_back(k);
    std::sort(remaining.begin(), remaining.end());
    EXPECT_TRUE(walks_as(t.tree_, remaining));
  }
}

TEST(AvlTree, RemovedNodeKeepsItsFields) {
  IntTree t;
  t.insert_all({2, 1, 3});
  avl_tree_node *node = t.find(1);
  const avl_tree_node before = *node;
  avl_tree_Remove(&t.tree_, node);
  // The links are not cleared, so a removed node still names its former parent. Its fields alone
  // do not tell whether it is in a tree.
  EXPECT_EQ(std::memcmp(node, &before, sizeof before), 0);
}

// Removing a node that is not linked in the tree (twice, from another tree,
// never inserted) leaves every tree intact instead of following stale links.
TEST(AvlTree, RemovingANodeOutsideTheTreeIsIgnored) {
  IntTree t;
  IntTree other;
  t.insert_all({4, 2, 6, 1, 3, 5, 7});
  other.insert_all({4, 2, 6});
  avl_tree_node *leaf = t.find(3);
  avl_tree_node *inner = t.find(2);
  avl_tree_Remove(&t.tree_, leaf);
  avl_tree_Remove(&t.tree_, inner);
  // Removing 3 and then 2 leaves "4(1,6(5,7))". The removed 2 can still name 4 as its parent, but
  // the left child of 4 is now 1.
  const std::string expected = shape(t.tree_.root);
  avl_tree_Remove(&t.tree_, leaf);
  avl_tree_Remove(&t.tree_, inner);
  // This node is properly linked with its parent, only in the other tree. Looking at the parent is
  // not enough here; the climb has to end at this tree's root.
  avl_tree_Remove(&t.tree_, other.find(2));
  // The root of the other tree has no parent, so it must be told apart from this tree's own root.
  avl_tree_Remove(&t.tree_, other.find(4));
  Record &never = t.record(9);
  // An empty node has a null parent as well and could be mistaken for a root.
  never.node = avl_tree_node{};
  avl_tree_Remove(&t.tree_, &never.node);
  EXPECT_EQ(shape(t.tree_.root), expected);
  EXPECT_EQ(t.tree_.count, 5u);
  EXPECT_TRUE(valid(t.tree_));
  // The other tree must be unharmed too, since a removal that went by the node's own links would
  // have changed it.
  EXPECT_EQ(shape(other.tree_.root), "4(2,6)");
  EXPECT_TRUE(valid(other.tree_));
}

TEST(AvlTree, CursorTracksDepthAndSide) {
  IntTree t;
  t.insert_all({4, 2, 6, 1, 3, 5, 7});  // complete tree of height 3
  avl_tree_node *at = avl_tree_First(&t.tree_);
  EXPECT_EQ(key_of(at), 1);
  EXPECT_EQ(t.tree_.cursor_depth, 2u);
  EXPECT_EQ(t.tree_.cursor_side, 1u);
  // The inner call runs first, so the cursor goes through both steps in order.
  at = avl_tree_Next(&t.tree_, avl_tree_Next(&t.tree_, at));  // 1 -> 2 -> 3
  EXPECT_EQ(key_of(at), 3);
  EXPECT_EQ(t.tree_.cursor_depth, 2u);
  EXPECT_EQ(t.tree_.cursor_side, 2u);
  // Node 3 is the right child of 2, so the climb passes 2 and stops at 4, the first ancestor
  // reached from its left side. The cursor depth falls from 2 to 0.
  at = avl_tree_Next(&t.tree_, at);  // climbs two levels to the root
  EXPECT_EQ(key_of(at), 4);
  EXPECT_EQ(t.tree_.cursor_depth, 0u);
  EXPECT_EQ(t.tree_.cursor_side, 0u);
  at = avl_tree_Last(&t.tree_);
  EXPECT_EQ(t.tree_.cursor_depth, 2u);
  EXPECT_EQ(t.tree_.cursor_side, 2u);
  // Stepping past the last node returns null and sets the side back to 0, so the cursor no longer
  // claims to be on a right child.
  EXPECT_EQ(avl_tree_Next(&t.tree_, at), nullptr);
  EXPECT_EQ(t.tree_.cursor_side, 0u);

  // With a single node the first and last node are the root, so a step in either direction must
  // end at once.
  IntTree single;
  single.insert_all({1});
  EXPECT_EQ(key_of(avl_tree_First(&single.tree_)), 1);
  EXPECT_EQ(single.tree_.cursor_depth, 0u);
  EXPECT_EQ(single.tree_.cursor_side, 0u);
  EXPECT_EQ(avl_tree_Next(&single.tree_, single.tree_.root), nullptr);
  EXPECT_EQ(avl_tree_Previous(&single.tree_, single.tree_.root), nullptr);
}

// Seeded random runs of insertions, removals by node and by key and finds,
// against a std::map model; the tree is fully checked after every step.
TEST(AvlTreeRandom, InvariantsHoldAfterEveryStep) {
  constexpr int32_t kKeySpace = 320;
  constexpr int kSteps = 3000;
  // The output of std::mt19937 is fixed by the C++ standard, and the values are reduced with a
  // plain remainder. A seed named in a failure message therefore repeats the same run on any
  // platform.
  for (uint32_t seed : {1u, 2u, 3u, 99u, 2024u, 777777u}) {
    std::mt19937 rng(seed);
    // One record for each possible key. The vector keeps its size, so the pointers held by the
    // tree and the model stay valid.
    std::vector<Record> pool(kKeySpace);
    std::map<int32_t, Record *> model;
    avl_tree tree;
    avl_tree_Init(&tree, avl_tree_Compare_Int);
    for (int step = 0; step < kSteps; ++step) {
      auto where = [&] { return testing::Message() << "seed " << seed << " step " << step; };
      // Gives keys from -160 to 159. The cast comes before the subtraction because the generator
      // is unsigned: a draw of 0 must become -160 and not a huge positive number.
      int32_t key = static_cast<int32_t>(rng() % kKeySpace) - kKeySpace / 2;
      // Of 100 values, 50 insert, 25 remove a node, 20 remove by key and 5 search, so the tree
      // fills up but keeps losing nodes.
      const uint32_t action = rng() % 100;
      const bool present = model.count(key) != 0;
      if (action < 50) {
        // Adding 160 turns the key into an index: -160 uses slot 0 and 159 uses slot 319.
        Record &r = pool[static_cast<size_t>(key + kKeySpace / 2)];
        if (present) {
          // A duplicate is tried with a separate record, as the pool record for this key is linked
          // in the tree at this point. The spare may go out of scope only because its insertion is
          // refused.
          Record spare{};
          spare.key = key;
          ASSERT_EQ(avl_tree_Insert(&tree, &spare.node, &spare.key), nullptr) << where();
        } else {
          r.key = key;
          ASSERT_EQ(avl_tree_Insert(&tree, &r.node, &r.key), &r.node) << where();
          model[key] = &r;
        }
      } else if (action < 75) {
        // An empty model would mean a remainder by zero in the choice of a node below. Nothing has
        // changed in such a step, so its checks can be skipped.
        if (model.empty()) continue;
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        // The tree is changed first, because erasing the entry invalidates the iterator that leads
        // to the node.
        avl_tree_Remove(&tree, &it->second->node);
        model.erase(it);
      } else if (action < 95) {
        avl_tree_node *removed = avl_tree_Remove_Key(&tree, &key);
        // The model is read only when the key is present. Indexing a std::map with a missing key
        // would add an entry and make the sizes differ.
        ASSERT_EQ(removed, present ? &model[key]->node : nullptr) << where();
        model.erase(key);
      } else {
        ASSERT_EQ(avl_tree_Find(&tree, &key), present ? &model[key]->node : nullptr) << where();
      }
      ASSERT_TRUE(valid(tree)) << where();
      ASSERT_EQ(tree.count, model.size()) << where();
      // The complete walks visit every node twice, so they are done only at steps 0, 250, 500 and
      // so on, while the structure check runs at each step.
      if (step % 250 == 0) {
        std::vector<int32_t> keys;
        // A std::map iterates in ascending key order, so the list needs no sorting.
        for (const auto &[k, record] : model) keys.push_back(k);
        ASSERT_TRUE(walks_as(tree, keys)) << where();
      }
    }
    // Drain through the root, which exercises the two-child cases at every level.
    while (tree.root != nullptr) {
      avl_tree_Remove(&tree, tree.root);
      ASSERT_TRUE(valid(tree));
    }
    EXPECT_EQ(tree.count, 0u);
  }
}

TEST(AvlTree, StringKeyedTreeOrdersBySignedBytes) {
  // The bytes are chosen around the sign bit: 0xE9 is -23 as a signed byte and 0x7F is 127. The
  // letter t is not a hexadecimal digit, so it ends the escape before it.
  const char *keys[] = {"ab", "a", "A", "\xE9t\xE9", "b", "", "\x7F"};
  // Sized once, since the tree keeps pointers to the elements. The keys are string literals and
  // outlive the tree.
  std::vector<avl_tree_node> nodes(std::size(keys));
  avl_tree tree;
  avl_tree_Init(&tree, avl_tree_Compare_String);
  for (size_t i = 0; i < std::size(keys); ++i)
    ASSERT_EQ(avl_tree_Insert(&tree, &nodes[i], keys[i]), &nodes[i]);
  // The same text at another address, so a match shows that the content is compared and not the
  // pointer.
  char copy[] = "ab";
  EXPECT_EQ(avl_tree_Insert(&tree, &nodes[0], copy), nullptr) << "equal content is a duplicate";
  EXPECT_EQ(avl_tree_Find(&tree, copy), &nodes[0]);
  std::vector<std::string> walked;
  avl_tree_Walk(
      &tree,
      [](avl_tree_node *node, void *argument) {
        static_cast<std::vector<std::string> *>(argument)->push_back(
            static_cast<const char *>(node->key));
      },
      &walked);
  // The text beginning with 0xE9 comes even before the empty string, because its first byte, -23,
  // is less than the terminator 0. An order by unsigned bytes would put it last.
  const std::vector<std::string> expected = {"\xE9t\xE9", "", "A", "a", "ab", "b", "\x7F"};
  EXPECT_EQ(walked, expected);
}

// The keys are untyped, so each row must pair a routine with keys of the type that routine reads.
struct CompareCase {
  const char *what;
  int32_t (*compare)(const void *, const void *);
  const void *a;
  const void *b;
  int32_t expected;
};

// Named objects are needed because the comparison routines take the addresses of their keys.
const int32_t kIntMin = INT32_MIN;
const int32_t kIntMax = INT32_MAX;
const int32_t kMinusOne = -1;
const int32_t kOne = 1;
const float kFloatOne = 1.0f;
const float kFloatTwo = 2.0f;
const float kFloatNan = std::nanf("");
const float kFloatNegZero = -0.0f;
const float kFloatZero = 0.0f;
const double kDoubleSmall = 1.0;
// Near 1.0, neighbouring floats are about 1e-7 apart and doubles about 2e-16, so a comparison that
// narrowed to float would call these two equal.
const double kDoubleLarge = 1.0 + 1e-12;  // equal as floats, not as doubles
const double kDoubleNan = std::nan("");
const double kDoubleInf = INFINITY;

TEST(AvlTreeCompare, RoutinesReturnMinusOneZeroOrOne) {
  // Three kinds of row need care. Subtracting the int extremes would wrap: INT32_MIN - INT32_MAX
  // gives 1, the wrong sign. A NaN on either side compares as equal, so a tree of floats would
  // take it for a duplicate of the key it meets. A null key comes before every real key in these
  // rows, even the empty string and INT32_MIN, and two nulls are equal.
  const CompareCase cases[] = {
      {"a before ab", avl_tree_Compare_String, "a", "ab", -1},
      {"ab after a", avl_tree_Compare_String, "ab", "a", 1},
      {"0xE9 before A", avl_tree_Compare_String, "\xE9", "A", -1},
      {"terminator sorts after 0x80", avl_tree_Compare_String, "", "\x80", 1},
      {"0x80 before 0x7F", avl_tree_Compare_String, "\x80", "\x7F", -1},
      {"first difference decides", avl_tree_Compare_String, "abz", "aca", -1},
      {"equal strings", avl_tree_Compare_String, "same", "same", 0},
      {"empty strings", avl_tree_Compare_String, "", "", 0},
      {"int extremes do not overflow", avl_tree_Compare_Int, &kIntMin, &kIntMax, -1},
      {"int extremes reversed", avl_tree_Compare_Int, &kIntMax, &kIntMin, 1},
      {"int signed", avl_tree_Compare_Int, &kMinusOne, &kOne, -1},
      {"int equal", avl_tree_Compare_Int, &kOne, &kOne, 0},
      {"float less", avl_tree_Compare_Float, &kFloatOne, &kFloatTwo, -1},
      {"float greater", avl_tree_Compare_Float, &kFloatTwo, &kFloatOne, 1},
      {"float NaN left", avl_tree_Compare_Float, &kFloatNan, &kFloatOne, 0},
      {"float NaN right", avl_tree_Compare_Float, &kFloatOne, &kFloatNan, 0},
      {"float signed zeros", avl_tree_Compare_Float, &kFloatNegZero, &kFloatZero, 0},
      {"double precision", avl_tree_Compare_Double, &kDoubleSmall, &kDoubleLarge, -1},
      {"double greater", avl_tree_Compare_Double, &kDoubleInf, &kDoubleLarge, 1},
      {"double NaN", avl_tree_Compare_Double, &kDoubleNan, &kDoubleInf, 0},
      {"double NaN right", avl_tree_Compare_Double, &kDoubleSmall, &kDoubleNan, 0},
      {"missing key first (string)", avl_tree_Compare_String, nullptr, "", -1},
      {"missing key first (int)", avl_tree_Compare_Int, &kIntMin, nullptr, 1},
      {"two missing keys", avl_tree_Compare_Double, nullptr, nullptr, 0},
  };
  for (const CompareCase &c : cases) EXPECT_EQ(c.compare(c.a, c.b), c.expected) << c.what;
}

TEST(AvlTree, NullArgumentsAreRefused) {
  int32_t key = 1;
  avl_tree_node node{};
  EXPECT_EQ(avl_tree_Init(nullptr, avl_tree_Compare_Int), nullptr);
  EXPECT_EQ(avl_tree_Insert(nullptr, &node, &key), nullptr);
  EXPECT_EQ(avl_tree_Find(nullptr, &key), nullptr);
  EXPECT_EQ(avl_tree_Remove_Key(nullptr, &key), nullptr);
  EXPECT_EQ(avl_tree_First(nullptr), nullptr);
  EXPECT_EQ(avl_tree_Last(nullptr), nullptr);
  EXPECT_EQ(avl_tree_Next(nullptr, &node), nullptr);
  EXPECT_EQ(avl_tree_Previous(nullptr, &node), nullptr);
  // Remove and Walk return nothing, so coming back from the call is the test.
  avl_tree_Remove(nullptr, &node);
  avl_tree_Walk(nullptr, nullptr, nullptr);

  IntTree t;
  t.insert_all({1, 2});
  // From here the tree is valid and holds two nodes, so it is the node, callback or key that has
  // to be refused.
  EXPECT_EQ(avl_tree_Insert(&t.tree_, nullptr, &key), nullptr);
  EXPECT_EQ(avl_tree_Next(&t.tree_, nullptr), nullptr);
  EXPECT_EQ(avl_tree_Previous(&t.tree_, nullptr), nullptr);
  avl_tree_Remove(&t.tree_, nullptr);
  avl_tree_Walk(&t.tree_, nullptr, nullptr);
  EXPECT_EQ(t.find(0), nullptr) << "a missing key is simply absent";
  // The tree is not empty, so a null key really has to be dealt with and not just answered by a
  // null root.
  EXPECT_EQ(avl_tree_Find(&t.tree_, nullptr), nullptr);
  EXPECT_EQ(t.tree_.count, 2u);
  EXPECT_TRUE(valid(t.tree_));

  avl_tree no_compare;
  avl_tree_Init(&no_compare, nullptr);
  // The tree is empty, so this first insertion would need no comparison. It is refused all the
  // same, which keeps a tree without a compare routine empty.
  EXPECT_EQ(avl_tree_Insert(&no_compare, &node, &key), nullptr);
  EXPECT_EQ(avl_tree_Find(&no_compare, &key), nullptr);
  EXPECT_EQ(no_compare.count, 0u);
}

}  // namespace
