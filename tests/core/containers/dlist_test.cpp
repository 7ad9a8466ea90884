// Intrusive list: linkage after every kind of insertion and removal, the
// unlinked mark, and refusals that must leave both list and node untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <random>
#include <vector>

#include "qor/zu_dlist.h"

namespace {

// Exercises the intrusive list through small items that embed a node and carry a number, so that
// an expected order can be written as a list of numbers. The fixture supplies two empty lists and
// eight unlinked items, and linked_as judges a list after the operations by walking it from both
// ends. The fixed tests cover single operations and refusals; the random test applies the same
// walk after each step and compares with a std::list. Whether a node is linked is read from its
// next field, so nodes have to be initialised before their first insertion.
struct Item {
  zu_dlist_node node;
  int value;
};

// The cast from node to item holds only while node is the first member of Item; a field placed
// before it would break every value read here.
int value_of(const zu_dlist_node *node) { return reinterpret_cast<const Item *>(node)->value; }

// Walks the list both ways, checks every link and the count, and returns the
// values front to back.
testing::AssertionResult linked_as(const zu_dlist &list, const std::vector<int> &expected) {
  std::vector<int> forward;
  // Starts as null because the first node must have a null prev; an empty list then also requires
  // a null last below.
  const zu_dlist_node *previous = nullptr;
  for (const zu_dlist_node *at = list.first; at != nullptr; at = at->next) {
    // Tested before the node is read, since the mark is not the address of a real node.
    if (at == ZU_DLIST_UNLINKED) return testing::AssertionFailure() << "unlinked mark inside the list";
    if (at->prev != previous) return testing::AssertionFailure() << "bad prev at " << value_of(at);
    forward.push_back(value_of(at));
    previous = at;
    // Ends the walk if the links form a cycle. With two values expected it gives up at the fourth
    // node; a single surplus node gets through and is caught by the later comparisons.
    if (forward.size() > expected.size() + 1) return testing::AssertionFailure() << "list too long";
  }
  if (list.last != previous) return testing::AssertionFailure() << "last does not end the chain";
  std::vector<int> backward;
  // The bound lets the backward walk take at most one node more than the forward one, enough to
  // make the two differ without looping forever.
  for (const zu_dlist_node *at = list.last; at != nullptr && backward.size() <= forward.size();
       at = at->prev)
    backward.push_back(value_of(at));
  std::reverse(backward.begin(), backward.end());
  if (backward != forward) return testing::AssertionFailure() << "backward walk differs";
  if (list.number_of_items != forward.size())
    return testing::AssertionFailure() << "count " << list.number_of_items << " for "
                                       << forward.size() << " nodes";
  // The order is compared last, so a broken link or count is reported as such and not as a wrong
  // order.
  if (forward != expected) return testing::AssertionFailure() << "wrong order";
  return testing::AssertionSuccess();
}

class DlistTest : public testing::Test {
 protected:
  // Also called directly by a test that needs fresh lists and nodes for each of its cases, so it
  // must reset everything and not rely on running once.
  void SetUp() override {
    zu_dlist_init(&list_);
    zu_dlist_init(&other_);
    for (int i = 0; i < static_cast<int>(std::size(items_)); ++i) {
      zu_dlist_init_node(&items_[i].node);
      // The value equals the index, so {0, 2} in an expectation means n(0) followed by n(2).
      items_[i].value = i;
    }
  }
  zu_dlist_node *n(int i) { return &items_[i].node; }

  zu_dlist list_{};
  zu_dlist other_{};
  Item items_[8]{};
};

TEST_F(DlistTest, InitClearsHeaderAndMarksNodeUnlinked) {
  // The header starts with non-null pointers and a count of 7, so the checks fail if any of the
  // three fields is left alone.
  zu_dlist list{n(0), n(1), 7};
  zu_dlist_init(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.number_of_items, 0u);
  // Pins the mark to a pointer with all bits set, independent of the ZU_DLIST_UNLINKED name.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(n(0)->next), ~uintptr_t{0});
  EXPECT_EQ(n(0)->prev, nullptr);
  EXPECT_EQ(zu_dlist_first(&list), nullptr);
  EXPECT_EQ(zu_dlist_last(&list), nullptr);
  // The accessors turn the unlinked state into null, so a caller never receives the mark as a
  // node.
  EXPECT_EQ(zu_dlist_next(n(0)), nullptr);
  EXPECT_EQ(zu_dlist_previous(n(0)), nullptr);
}

TEST_F(DlistTest, EachInsertionLinksWhereItSays) {
  EXPECT_EQ(zu_dlist_add_at_end(&list_, n(2)), n(2));
  EXPECT_EQ(zu_dlist_add_at_beginning(&list_, n(0)), n(0));
  EXPECT_TRUE(linked_as(list_, {0, 2}));
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(1), n(0)), n(1));
  EXPECT_TRUE(linked_as(list_, {0, 1, 2}));
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(3), n(2)), n(3));  // after the last
  EXPECT_EQ(zu_dlist_last(&list_), n(3));
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(4), n(0)), n(4));  // before the first
  EXPECT_EQ(zu_dlist_first(&list_), n(4));
  // The anchor here is an inner node, so both of its neighbours' links change: 4 0 1 2 3 becomes 4
  // 0 1 5 2 3.
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(5), n(2)), n(5));
  EXPECT_TRUE(linked_as(list_, {4, 0, 1, 5, 2, 3}));
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(6), nullptr), n(6));   // null anchor appends
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(7), nullptr), n(7));  // null anchor prepends
  EXPECT_TRUE(linked_as(list_, {7, 4, 0, 1, 5, 2, 3, 6}));
  EXPECT_EQ(zu_dlist_next(n(0)), n(1));
  EXPECT_EQ(zu_dlist_previous(n(0)), n(4));
  EXPECT_EQ(zu_dlist_next(n(6)), nullptr);
  EXPECT_EQ(zu_dlist_previous(n(7)), nullptr);
}

TEST_F(DlistTest, NullAnchorOnEmptyListGivesSingleNode) {
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(0), nullptr), n(0));
  EXPECT_TRUE(linked_as(list_, {0}));
  zu_dlist_init(&list_);
  // Clearing the header does not touch the nodes. Without this call n(0) would still count as
  // linked and the next insertion would refuse it.
  zu_dlist_init_node(n(0));
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(0), nullptr), n(0));
  EXPECT_TRUE(linked_as(list_, {0}));
}

TEST_F(DlistTest, RemovingTheOnlyNodeEmptiesTheList) {
  zu_dlist_add_at_end(&list_, n(0));
  EXPECT_EQ(zu_dlist_remove(&list_, n(0)), n(0));
  EXPECT_EQ(list_.first, nullptr);
  EXPECT_EQ(list_.last, nullptr);
  EXPECT_EQ(list_.number_of_items, 0u);
  EXPECT_EQ(n(0)->next, ZU_DLIST_UNLINKED);
  // The mark set by the first removal makes the second one return null and keeps the count from
  // falling below zero.
  EXPECT_EQ(zu_dlist_remove(&list_, n(0)), nullptr);
}

TEST_F(DlistTest, RemovalFromEveryPositionKeepsNeighboursJoined) {
  struct Case {
    int removed;
    std::vector<int> remaining;
  };
  for (const Case &c : {Case{0, {1, 2, 3}}, Case{1, {0, 2, 3}}, Case{2, {0, 1, 3}},
                        Case{3, {0, 1, 2}}}) {
    // Nodes left linked by the previous case would be refused by the insertions below.
    SetUp();
    for (int i = 0; i < 4; ++i) zu_dlist_add_at_end(&list_, n(i));
    // Read before the removal, to show that only next is overwritten; for n(2) it is n(1).
    zu_dlist_node *prev_before = n(c.removed)->prev;
    EXPECT_EQ(zu_dlist_remove(&list_, n(c.removed)), n(c.removed)) << c.removed;
    EXPECT_TRUE(linked_as(list_, c.remaining)) << c.removed;
    EXPECT_EQ(n(c.removed)->next, ZU_DLIST_UNLINKED);
    EXPECT_EQ(n(c.removed)->prev, prev_before) << "prev is left as it was";
    EXPECT_EQ(zu_dlist_next(n(c.removed)), nullptr);
    // The prev field may still point at the former neighbour, yet the accessor answers null
    // because it goes by the unlinked mark. Code that reads prev directly has to look at next
    // first.
    EXPECT_EQ(zu_dlist_previous(n(c.removed)), nullptr);
  }
}

TEST_F(DlistTest, RemoveFirstAndLastTakeTheEnds) {
  EXPECT_EQ(zu_dlist_remove_first(&list_), nullptr);
  EXPECT_EQ(zu_dlist_remove_last(&list_), nullptr);
  for (int i = 0; i < 4; ++i) zu_dlist_add_at_end(&list_, n(i));
  EXPECT_EQ(zu_dlist_remove_first(&list_), n(0));
  EXPECT_EQ(zu_dlist_remove_last(&list_), n(3));
  EXPECT_TRUE(linked_as(list_, {1, 2}));
  // Taking the two remaining nodes from opposite ends makes the last removal clear both first and
  // last.
  EXPECT_EQ(zu_dlist_remove_last(&list_), n(2));
  EXPECT_EQ(zu_dlist_remove_first(&list_), n(1));
  EXPECT_TRUE(linked_as(list_, {}));
  EXPECT_EQ(zu_dlist_remove_first(&list_), nullptr);
}

TEST_F(DlistTest, LinkedNodeIsRefusedByEveryInsertion) {
  zu_dlist_add_at_end(&list_, n(0));
  zu_dlist_add_at_end(&list_, n(1));
  // A copy of the node, since the later comparison needs the links as they were before the refused
  // calls.
  const zu_dlist_node saved = *n(1);
  EXPECT_EQ(zu_dlist_add_at_end(&list_, n(1)), nullptr);
  EXPECT_EQ(zu_dlist_add_at_beginning(&list_, n(1)), nullptr);
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(1), n(0)), nullptr);
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(1), n(0)), nullptr);
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(1), nullptr), nullptr);
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(1), nullptr), nullptr);
  // The linked state lives in the node and not in the header, so another list can refuse it
  // without searching.
  EXPECT_EQ(zu_dlist_add_at_end(&other_, n(1)), nullptr) << "a node is in one list at most";
  EXPECT_EQ(n(1)->next, saved.next);
  EXPECT_EQ(n(1)->prev, saved.prev);
  EXPECT_TRUE(linked_as(list_, {0, 1}));
  EXPECT_TRUE(linked_as(other_, {}));
}

TEST_F(DlistTest, UnlinkedAnchorIsRefused) {
  zu_dlist_add_at_end(&list_, n(0));
  zu_dlist_add_at_end(&list_, n(1));
  zu_dlist_remove(&list_, n(1));  // a removed anchor keeps a stale prev
  // n(1) was linked once, n(2) never was; both carry the mark and must be refused alike.
  for (zu_dlist_node *anchor : {n(1), n(2)}) {
    EXPECT_EQ(zu_dlist_insert_after(&list_, n(3), anchor), nullptr);
    EXPECT_EQ(zu_dlist_insert_before(&list_, n(3), anchor), nullptr);
    // n(3) has to come out of each refusal still unlinked, because the second pass offers it
    // again.
    EXPECT_EQ(n(3)->next, ZU_DLIST_UNLINKED);
    EXPECT_EQ(n(3)->prev, nullptr);
    EXPECT_EQ(anchor->next, ZU_DLIST_UNLINKED);
    EXPECT_TRUE(linked_as(list_, {0}));
  }
}

TEST_F(DlistTest, EndOfAnotherListIsRefusedAsAnchorOrRemoval) {
  zu_dlist_add_at_end(&list_, n(0));
  zu_dlist_add_at_end(&list_, n(1));
  zu_dlist_add_at_end(&other_, n(4));
  zu_dlist_add_at_end(&other_, n(5));
  // n(5) ends other_, so its null next would call for an update of list_.last, which is n(1).
  // Accepting it would leave list_ with a last node outside its own chain.
  EXPECT_EQ(zu_dlist_insert_after(&list_, n(3), n(5)), nullptr);
  EXPECT_EQ(zu_dlist_insert_before(&list_, n(3), n(4)), nullptr);
  // Removing an end rewrites first or last in the header, and here that header belongs to the
  // wrong list.
  EXPECT_EQ(zu_dlist_remove(&list_, n(4)), nullptr);
  EXPECT_EQ(zu_dlist_remove(&list_, n(5)), nullptr);
  zu_dlist empty;
  zu_dlist_init(&empty);
  // n(0) is properly linked but the list is empty, so the refusal must come from comparing the
  // node with the header.
  EXPECT_EQ(zu_dlist_remove(&empty, n(0)), nullptr);
  EXPECT_EQ(zu_dlist_insert_after(&empty, n(3), n(0)), nullptr);
  EXPECT_EQ(n(3)->next, ZU_DLIST_UNLINKED);
  EXPECT_TRUE(linked_as(list_, {0, 1}));
  EXPECT_TRUE(linked_as(other_, {4, 5}));
  EXPECT_TRUE(linked_as(empty, {}));
}

TEST_F(DlistTest, NullArgumentsReturnZeroAndChangeNothing) {
  zu_dlist_add_at_end(&list_, n(0));
  EXPECT_EQ(zu_dlist_add_at_end(&list_, nullptr), nullptr);
  EXPECT_EQ(zu_dlist_add_at_beginning(&list_, nullptr), nullptr);
  EXPECT_EQ(zu_dlist_insert_after(&list_, nullptr, n(0)), nullptr);
  EXPECT_EQ(zu_dlist_insert_before(&list_, nullptr, n(0)), nullptr);
  EXPECT_EQ(zu_dlist_insert_after(&list_, nullptr, nullptr), nullptr);
  EXPECT_EQ(zu_dlist_remove(&list_, nullptr), nullptr);
  EXPECT_EQ(zu_dlist_next(nullptr), nullptr);
  EXPECT_EQ(zu_dlist_previous(nullptr), nullptr);
  EXPECT_TRUE(linked_as(list_, {0}));
  EXPECT_EQ(zu_dlist_first(nullptr), nullptr);
  EXPECT_EQ(zu_dlist_last(nullptr), nullptr);
  EXPECT_EQ(zu_dlist_add_at_end(nullptr, n(1)), nullptr);
  // Node and anchor are both usable here, so only the null list can cause the refusal.
  EXPECT_EQ(zu_dlist_insert_before(nullptr, n(1), n(0)), nullptr);
  EXPECT_EQ(zu_dlist_remove(nullptr, n(0)), nullptr);
  EXPECT_EQ(zu_dlist_remove_first(nullptr), nullptr);
  EXPECT_EQ(zu_dlist_remove_last(nullptr), nullptr);
  // These two return nothing; the requirement is that they accept null without touching memory.
  zu_dlist_init(nullptr);
  zu_dlist_init_node(nullptr);
  EXPECT_EQ(n(1)->next, ZU_DLIST_UNLINKED);
  EXPECT_TRUE(linked_as(list_, {0}));
}

// Random operations against a std::list model, checking every link after
// every step.
TEST(DlistRandom, MatchesModelUnderRandomOperations) {
  constexpr int kItems = 64;
  for (uint32_t seed : {1u, 7u, 42u, 1234u}) {
    std::mt19937 rng(seed);
    std::vector<Item> items(kItems);
    for (int i = 0; i < kItems; ++i) {
      zu_dlist_init_node(&items[i].node);
      items[i].value = i;
    }
    zu_dlist list;
    zu_dlist_init(&list);
    std::list<int> model;
    std::vector<bool> in_model(kItems, false);
    // The cast turns the proxy that std::vector<bool> returns into a plain bool.
    auto linked = [&](int i) { return static_cast<bool>(in_model[i]); };
    for (int step = 0; step < 3000; ++step) {
      const int i = static_cast<int>(rng() % kItems);
      const int j = static_cast<int>(rng() % kItems);
      zu_dlist_node *node = &items[i].node;
      // An unlinked j becomes a null anchor, so the append and prepend forms are drawn as well.
      // When i equals j and is linked, node and anchor are the same and the insertion must be
      // refused.
      zu_dlist_node *anchor = linked(j) ? &items[j].node : nullptr;
      auto where = [&] { return testing::Message() << "seed " << seed << " step " << step; };
      // Taken before the operation, because in_model is rebuilt only after it.
      const bool was_linked = linked(i);
      zu_dlist_node *const inserted = was_linked ? nullptr : node;
      switch (rng() % 7) {
        case 0:
          ASSERT_EQ(zu_dlist_add_at_end(&list, node), inserted) << where();
          if (!was_linked) model.push_back(i);
          break;
        case 1:
          ASSERT_EQ(zu_dlist_add_at_beginning(&list, node), inserted) << where();
          if (!was_linked) model.push_front(i);
          break;
        case 2:
          ASSERT_EQ(zu_dlist_insert_after(&list, node, anchor), inserted) << where();
          // std::list inserts before a position, so inserting after the anchor means stepping one
          // past it; a null anchor maps to the end.
          if (!was_linked)
            model.insert(anchor ? std::next(std::find(model.begin(), model.end(), j)) : model.end(),
                         i);
          break;
        case 3:
          ASSERT_EQ(zu_dlist_insert_before(&list, node, anchor), inserted) << where();
          if (!was_linked)
            model.insert(anchor ? std::find(model.begin(), model.end(), j) : model.begin(), i);
          break;
        case 4:
          ASSERT_EQ(zu_dlist_remove(&list, node), was_linked ? node : nullptr) << where();
          // Does nothing when i is absent, which matches the null that the list returns for an
          // unlinked node.
          model.remove(i);
          break;
        case 5:
          // The model is popped only after this comparison, as its front names the node that must
          // come back.
          ASSERT_EQ(zu_dlist_remove_first(&list), model.empty() ? nullptr : &items[model.front()].node)
              << where();
          if (!model.empty()) model.pop_front();
          break;
        default:
          ASSERT_EQ(zu_dlist_remove_last(&list), model.empty() ? nullptr : &items[model.back()].node)
              << where();
          if (!model.empty()) model.pop_back();
          break;
      }
      // Rebuilt from the model instead of being updated in each case, so the flags cannot drift
      // from it.
      std::fill(in_model.begin(), in_model.end(), false);
      for (int v : model) in_model[v] = true;
      ASSERT_TRUE(linked_as(list, std::vector<int>(model.begin(), model.end()))) << where();
      // Nodes outside the list are checked too: one that was removed without its mark would not
      // show up in the walk above.
      for (int k = 0; k < kItems; ++k)
        ASSERT_EQ(items[k].node.next == ZU_DLIST_UNLINKED, !linked(k)) << k << ' ' << where();
    }
  }
}

}  // namespace
