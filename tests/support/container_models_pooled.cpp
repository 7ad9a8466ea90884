// Harness models of the pooled containers: a std::list per list with its
// cursor and direction, an unordered map of keys for the hash table, an
// ordered map in signed integer or signed-character order for the tree, and
// for all three the pool's items by id with their states and the free list
// in order. Items are named by id: the order in which the pool made them,
// which is also the order in which the fixture first sees their addresses.
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

#include "core/containers/pooled/pooled_internal.hpp"
#include "support/avl_check.hpp"
#include "support/container_models.hpp"

namespace qor_test {
namespace {

// The model stores the library's own state values, so compare_pool can test a header's state
// against the model with no translation.
constexpr uint32_t kFree = qor_internal::kItemFree;
constexpr uint32_t kAllocated = qor_internal::kItemAllocated;
constexpr uint32_t kLinked = qor_internal::kItemLinked;
constexpr uint32_t kCleared = qor_internal::kItemCleared;
// The limit is tested before an allocation, so the last growth may pass it: 2 initial items and a
// growth of 3 reach 47, which still allows one more growth, to 50.
constexpr size_t kMostItems = 48;  // keeps a run's pool small enough to compare in full

// Items by id: the pool's model, shared by the three containers.
struct PoolModel {
  // Items added at a time when the free list is empty; with 0 the pool stays at its initial size
  // and allocate() returns -1 once it is exhausted.
  uint32_t grow = 0;
  std::vector<uint32_t> state;
  // Taken from the front and refilled at the back. Growth happens just when the list is empty, so
  // items not yet handed out stand ahead of released ones. That is why ids given by first sight
  // agree with the order of creation.
  std::deque<int64_t> free;

  // The new id is the current length of `state`, so it must be read before the push that lengthens
  // it. A pool of 4 items that grows by 2 gets ids 4 and 5, in that order on the free list.
  void add(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
      free.push_back(static_cast<int64_t>(state.size()));
      state.push_back(kFree);
    }
  }
  int64_t allocate() {
    // The second test of the free list is needed because a growth of 0 adds nothing.
    if (free.empty()) add(grow);
    if (free.empty()) return -1;
    const int64_t id = free.front();
    free.pop_front();
    state[id] = kAllocated;
    return id;
  }
  // Queues the item behind the others that are free: with 1 and 2 free, releasing 0 gives 1, 2, 0,
  // and the next allocation takes 1. The caller must have unlinked the item and must not release
  // one that is already free, or its id would be queued twice.
  void release(int64_t id) {
    state[id] = kFree;
    free.push_back(id);
  }
};

// The item an argument names among the `known` ones, or -1 (a null item).
int64_t pick(uint32_t argument, size_t known) {
  const uint32_t choice = argument % static_cast<uint32_t>(known + 1);
  return choice == known ? -1 : static_cast<int64_t>(choice);
}

// The `argument`-th item (cyclically) in the given state, or -1.
int64_t pick_in_state(const PoolModel &pool, uint32_t state, uint32_t argument) {
  std::vector<int64_t> found;
  for (size_t id = 0; id < pool.state.size(); ++id)
    if (pool.state[id] == state) found.push_back(static_cast<int64_t>(id));
  return found.empty() ? -1 : found[argument % found.size()];
}

// What every fixture of a pooled container keeps beside its model.
struct PooledFixture {
  // Covers the items that have been handed out at least once, so its size may be smaller than the
  // number of items in the pool model.
  AddressIds ids;
  // A copy of what the item should hold, kept apart from the item so that compare_pool can notice
  // bytes that the library has changed.
  std::vector<std::vector<uint8_t>> content;  // by id: the bytes an allocated item holds
  PoolModel pool;
  uint32_t item_size = 0;
  // Goes up with every recorded allocation and is passed to the pattern, so that a reused item is
  // filled under a new number.
  uint32_t fills = 0;

  void *item(int64_t id) const { return const_cast<void *>(ids.address(id)); }
  // Lets through an allocation that needs no growth even at the limit. Below the limit it also
  // lets through one from an exhausted pool that cannot grow, where both sides must answer with no
  // item.
  bool can_allocate() const { return pool.state.size() < kMostItems || !pool.free.empty(); }

  // Records an item the library handed out, filling its bytes.
  int64_t learn(void *address) {
    // A negative id stands for an allocation that gave no item; it is returned before any table is
    // indexed with it.
    const int64_t id = ids.id_of(address);
    if (id < 0) return id;
    if (content.size() <= static_cast<size_t>(id)) content.resize(id + 1);
    content[id].resize(item_size);
    fill_pattern(content[id].data(), item_size, 1, ++fills);
    // Writes the full item_size, so the last byte of an odd-sized item is used too and later
    // compared.
    qor_test::copy_bytes(address, content[id].data(), item_size);
    return id;
  }
  // Changes the item and the copy together; writing just one of them would make the next
  // compare_pool report changed bytes. The id must be that of an item already recorded, and `size`
  // must not exceed item_size.
  void write(int64_t id, const void *bytes, size_t size) {
    qor_test::copy_bytes(item(id), bytes, size);
    qor_test::copy_bytes(content[id].data(), bytes, size);
  }

  // The free list walked in the library against the model's, item by item
  // (items the fixture has not seen yet are the ones never handed out).
  template <class Header>
  std::string compare_pool(const qor_internal::ItemPool<Header> &library) const {
    // Tests the library's own counter first; the walk below then tests the links themselves.
    if (library.free_list.number_of_items != pool.free.size()) return "free count differs";
    size_t position = 0;
    for (zu_dlist_node *node = library.free_list.first; node != nullptr;
         node = zu_dlist_next(node), ++position) {
      // Keeps the index into the model's list in range, and ends the walk if the links run in a
      // circle.
      if (position >= pool.free.size()) return "free list longer than counted";
      const int64_t id = ids.find(qor_internal::ItemPool<Header>::item_of(
          qor_internal::ItemPool<Header>::from_link(node)));
      const int64_t expected = pool.free[position];
      // An expected id below ids.size() has been seen and must match exactly. A higher one belongs
      // to an item not handed out so far, for which the lookup must answer -2, its value for an
      // unknown address. With 3 items seen and a model list of 1, 3, 4, the walk must find 1, -2,
      // -2.
      if (static_cast<size_t>(expected) < ids.size() ? id != expected : id != -2)
        return "free list order differs at position " + std::to_string(position);
    }
    // Ends at the seen items, because the fixture has no address for the others.
    for (size_t id = 0; id < ids.size(); ++id) {
      auto *header = qor_internal::ItemPool<Header>::header_of(item(static_cast<int64_t>(id)));
      // The bytes below are compared in any state but free, so linked and cleared items must keep
      // their content as well. What a free item holds is left open.
      if (header->state != pool.state[id]) return "state of item " + std::to_string(id);
      if (pool.state[id] != kFree &&
          qor_test::compare_bytes(item(static_cast<int64_t>(id)), content[id].data(), item_size) != 0)
        return "bytes of item " + std::to_string(id) + " changed";
    }
    return "";
  }
};

// ---------------------------------------------------------------- ZU_List

constexpr uint32_t kPriorities[] = {0, 1, 3, 5, 5, 7, ZU_LIST_LOWEST_PRIORITY};

// Adds lists, cursors and priorities to the pool model. An item's place is stored twice, in
// `lists` and in `in_list`, and its pool state says a third time whether it is linked; link() and
// unlink() change the three together, and code that bypasses them must do the same.
struct ListFixture : PooledFixture {
  ZU_List_Type list = nullptr;
  uint32_t list_count = 0;
  // Allocating and freeing leave the priority alone, so a reused item still has the value of its
  // last add_by_priority. compare() expects the library's header to keep it too.
  std::vector<uint32_t> priority;  // by id
  std::vector<int> in_list;        // by id: the list index, -1 when not listed
  std::vector<std::list<int64_t>> lists;
  std::vector<int64_t> cursor;  // -1: none
  // Decides which way a cursor steps when ZU_List_Get or ZU_List_Free takes away the item it
  // stands on.
  std::vector<uint32_t> direction;

  // Must run after each growth of the pool, because link(), unlink() and compare() index these
  // tables by id without a range check. Entries that exist keep their values.
  void grow_tables() {
    priority.resize(pool.state.size(), ZU_LIST_LOWEST_PRIORITY);
    in_list.resize(pool.state.size(), -1);
  }
  // One value past the last list is included, so that calls with an invalid index are tried: with
  // 3 lists, argument 7 gives index 3, which the library must refuse.
  uint32_t index(uint32_t argument) const { return argument % (list_count + 1); }

  // The item must be in a list: `in_list` is -1 otherwise and cannot serve as an index.
  std::list<int64_t>::iterator where(int64_t id) {
    std::list<int64_t> &items = lists[in_list[id]];
    return std::find(items.begin(), items.end(), id);
  }
  // Inserts ahead of `before`, so end() appends. The caller has checked that the item is allocated
  // and that the index is valid. The cursor is left as it is.
  void link(int64_t id, uint32_t into, std::list<int64_t>::iterator before) {
    lists[into].insert(before, id);
    in_list[id] = static_cast<int>(into);
    pool.state[id] = kLinked;
  }
  // ZU_List_Get: a cursor on the item steps back against its direction.
  void unlink(int64_t id) {
    const int at = in_list[id];
    std::list<int64_t> &items = lists[at];
    auto it = where(id);
    // Stepping back makes the following step land on the item after the removed one. In 4, 7, 9
    // with a forward cursor on 7, removal puts the cursor on 4 and Next gives 9; with a backward
    // cursor it moves to 9 and Previous gives 4. If there is no item to step back to, the cursor
    // becomes -1 and the next step starts from the end of the list that it would have reached
    // anyway. The neighbours must be read before the erase.
    if (cursor[at] == id) {
      if (direction[at] == qor_internal::kListForward)
        cursor[at] = it == items.begin() ? -1 : *std::prev(it);
      else
        cursor[at] = std::next(it) == items.end() ? -1 : *std::next(it);
    }
    items.erase(it);
    in_list[id] = -1;
    pool.state[id] = kAllocated;
  }

  std::string compare() const {
    for (uint32_t i = 0; i < list_count; ++i) {
      const qor_internal::ListHeader &header = list->lists[i];
      std::vector<int64_t> walked;
      for (zu_dlist_node *node = header.items.first; node != nullptr; node = zu_dlist_next(node)) {
        // The cast relies on the link being the first member of the item, so that both have the
        // same address.
        auto *item = reinterpret_cast<qor_internal::ListItem *>(node);
        if (item->list != &header) return "an item names another list";
        walked.push_back(ids.find(qor_internal::ItemPool<qor_internal::ListItem>::item_of(item)));
        // Stops a circular chain. One item too many has been stored by then, so the comparison
        // below fails on length.
        if (walked.size() > lists[i].size()) break;
      }
      if (walked != std::vector<int64_t>(lists[i].begin(), lists[i].end()))
        return "list " + std::to_string(i) + " differs";
      if (ZU_List_Count(list, i) != lists[i].size()) return "count of a list differs";
      const int64_t at = ids.find(qor_internal::ItemPool<qor_internal::ListItem>::item_of(header.cursor));
      // With no cursor the model holds -1, the same number that stands for a null item.
      if (at != cursor[i]) return "cursor of list " + std::to_string(i) + " differs";
      if (header.direction != direction[i]) return "direction differs";
    }
    if (ZU_List_Count(list, ZU_LIST_FREE_ITEMS) != pool.free.size()) return "free count differs";
    for (size_t id = 0; id < ids.size(); ++id)
      if (qor_internal::ItemPool<qor_internal::ListItem>::header_of(item(id))->priority !=
          priority[id])
        return "priority of item " + std::to_string(id);
    return compare_pool(list->pool);
  }

  // Uses the handle on purpose after deletion: a second delete must report an invalid handle, an
  // allocation must give no item and a count must be 0.
  std::string finish() {
    if (ZU_List_Delete(list) != ZU_Status_SUCCESS) return "delete failed";
    if (ZU_List_Delete(list) != ZU_Status_INVALID_HANDLE) return "second delete not refused";
    if (ZU_List_Allocate(list) != nullptr || ZU_List_Count(list, 0) != 0)
      return "deleted list still answers";
    return "";
  }
};

// The guard of the allocate operation; entries with a null guard have no such condition.
bool list_can_allocate(const ListFixture &f) { return f.can_allocate(); }

const Operation<ListFixture> kListOperations[] = {
    {"allocate", list_can_allocate,
     [](ListFixture &f, const Args &) { return f.learn(ZU_List_Allocate(f.list)); },
     [](ListFixture &f, const Args &) {
       // The pool may have grown here, so the tables by id are extended before another operation
       // can use the new id.
       const int64_t id = f.pool.allocate();
       f.grow_tables();
       return id;
     }},
    {"free", nullptr,
     [](ListFixture &f, const Args &a) {
       return f.ids.find(ZU_List_Free(f.item(pick(a.a, f.ids.size()))));
     },
     [](ListFixture &f, const Args &a) {
       const int64_t id = pick(a.a, f.ids.size());
       if (id < 0) return int64_t{-1};
       // A linked item is first unlinked, which moves a cursor standing on it and leaves it
       // allocated, so the next line then releases it. An item that is already free passes both
       // tests untouched, and its id is still the result.
       if (f.pool.state[id] == kLinked) f.unlink(id);
       if (f.pool.state[id] == kAllocated) f.pool.release(id);
       return id;
     }},
    {"add_at_beginning_or_end", nullptr,
     [](ListFixture &f, const Args &a) {
       void *item = f.item(pick(a.b, f.ids.size()));
       return f.ids.find(a.c & 1 ? ZU_List_Add_At_End(f.list, f.index(a.a), item)
                                 : ZU_List_Add_At_Beginning(f.list, f.index(a.a), item));
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       const int64_t id = pick(a.b, f.ids.size());
       // Refuses a bad index, a null item, and an item that is free or already in a list, leaving
       // everything unchanged.
       if (i >= f.list_count || id < 0 || f.pool.state[id] != kAllocated) return int64_t{-1};
       f.link(id, i, a.c & 1 ? f.lists[i].end() : f.lists[i].begin());
       return id;
     }},
    {"add_before_or_after", nullptr,
     [](ListFixture &f, const Args &a) {
       void *existing = f.item(pick(a.a, f.ids.size()));
       void *item = f.item(pick(a.b, f.ids.size()));
       return f.ids.find(a.c & 1 ? ZU_List_Add_After(existing, item)
                                 : ZU_List_Add_Before(existing, item));
     },
     [](ListFixture &f, const Args &a) {
       const int64_t existing = pick(a.a, f.ids.size());
       const int64_t id = pick(a.b, f.ids.size());
       // The two required states differ, so naming the same item twice is refused here as well.
       if (existing < 0 || id < 0 || f.pool.state[existing] != kLinked ||
           f.pool.state[id] != kAllocated)
         return int64_t{-1};
       // The new item joins whatever list the existing one is in. Inserting before the successor
       // is the same as adding after, and for the last item the successor is end().
       auto at = f.where(existing);
       f.link(id, f.in_list[existing], a.c & 1 ? std::next(at) : at);
       return id;
     }},
    {"add_by_priority", nullptr,
     [](ListFixture &f, const Args &a) {
       return f.ids.find(ZU_List_Add_By_Priority(f.list, f.index(a.a), f.item(pick(a.b, f.ids.size())),
                                                 kPriorities[a.c % std::size(kPriorities)]));
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       const int64_t id = pick(a.b, f.ids.size());
       const uint32_t priority = kPriorities[a.c % std::size(kPriorities)];
       if (i >= f.list_count || id < 0 || f.pool.state[id] != kAllocated) return int64_t{-1};
       // Stored once the call is known to succeed; a refused call must leave the old priority in
       // place.
       f.priority[id] = priority;
       std::list<int64_t> &items = f.lists[i];
       auto before = items.end();
       // An item of the lowest priority goes straight to the end, without a search and without
       // touching the cursor or the direction.
       if (priority != ZU_LIST_LOWEST_PRIORITY) {
         f.direction[i] = qor_internal::kListForward;
         f.cursor[i] = -1;
         // The search moves the list's own cursor and stops at the first item with a greater
         // number. Adding 5 to priorities 1, 5, 5, 7 puts it before the 7, after its equals, and
         // leaves the cursor on the 7. Other operations can leave a list unsorted, and the first
         // greater number still decides: 3 added to 7, 1 goes in front.
         for (auto it = items.begin(); it != items.end(); ++it) {
           f.cursor[i] = *it;
           if (f.priority[*it] > priority) {
             before = it;
             break;
           }
         }
         // The loop has left the cursor on the last item if nothing was greater; such a search
         // must end with no cursor.
         if (before == items.end()) f.cursor[i] = -1;
       }
       f.link(id, i, before);
       return id;
     }},
    {"get", nullptr,
     [](ListFixture &f, const Args &a) {
       return f.ids.find(ZU_List_Get(f.item(pick(a.a, f.ids.size()))));
     },
     [](ListFixture &f, const Args &a) {
       const int64_t id = pick(a.a, f.ids.size());
       if (id < 0 || f.pool.state[id] != kLinked) return int64_t{-1};
       f.unlink(id);
       return id;
     }},
    {"get_first_or_last", nullptr,
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       return f.ids.find(a.b & 1 ? ZU_List_Get_Last(f.list, i) : ZU_List_Get_First(f.list, i));
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       if (i >= f.list_count || f.lists[i].empty()) return int64_t{-1};
       const int64_t id = a.b & 1 ? f.lists[i].back() : f.lists[i].front();
       // Unlike unlink(), this drops the cursor instead of stepping it back. In 4, 7, 9 with a
       // forward cursor on 9, taking the last item leaves no cursor, while ZU_List_Get on the same
       // item would leave it on 7. Calling unlink() here would therefore break the model.
       if (f.cursor[i] == id) f.cursor[i] = -1;
       f.lists[i].erase(f.where(id));
       f.in_list[id] = -1;
       f.pool.state[id] = kAllocated;
       return id;
     }},
    {"first_or_last", nullptr,
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       return f.ids.find(a.b & 1 ? ZU_List_Last(f.list, i) : ZU_List_First(f.list, i));
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       if (i >= f.list_count) return int64_t{-1};
       const bool last = a.b & 1;
       const int64_t id = f.lists[i].empty() ? -1 : last ? f.lists[i].back() : f.lists[i].front();
       // On an empty list this clears the cursor, and the direction is still set.
       f.cursor[i] = id;
       f.direction[i] = last ? qor_internal::kListBackward : qor_internal::kListForward;
       return id;
     }},
    {"next_or_previous", nullptr,
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       return f.ids.find(a.b & 1 ? ZU_List_Previous(f.list, i) : ZU_List_Next(f.list, i));
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       if (i >= f.list_count) return int64_t{-1};
       const bool backward = a.b & 1;
       std::list<int64_t> &items = f.lists[i];
       int64_t id = -1;
       // Without a cursor the walk begins at the end that suits the direction. Running off a list
       // clears the cursor below, so repeated Next calls over 4, 7 give 4, 7, no item, then 4
       // again.
       if (f.cursor[i] < 0) {
         if (!items.empty()) id = backward ? items.back() : items.front();
       } else {
         auto it = f.where(f.cursor[i]);
         if (backward) {
           if (it != items.begin()) id = *std::prev(it);
         } else if (std::next(it) != items.end()) {
           id = *std::next(it);
         }
       }
       f.cursor[i] = id;
       f.direction[i] = backward ? qor_internal::kListBackward : qor_internal::kListForward;
       return id;
     }},
    {"clear", nullptr,
     [](ListFixture &f, const Args &a) {
       return int64_t{ZU_List_Clear(f.list, f.index(a.a))};
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = f.index(a.a);
       if (i >= f.list_count) return int64_t{ZU_Status_INVALID_PARAMETER};
       // Items go to the back of the free list in list order, which compare_pool checks. The
       // cursor is dropped afterwards but the direction stays as it was.
       for (int64_t id : f.lists[i]) {
         f.in_list[id] = -1;
         f.pool.release(id);
       }
       f.lists[i].clear();
       f.cursor[i] = -1;
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"count", nullptr,
     [](ListFixture &f, const Args &a) {
       // Two values follow the valid indexes. With 2 lists, 2 asks for the free items and 3 is an
       // invalid list, whose count must be 0.
       const uint32_t i = a.a % (f.list_count + 2);
       return int64_t{ZU_List_Count(f.list, i == f.list_count ? ZU_LIST_FREE_ITEMS : i)};
     },
     [](ListFixture &f, const Args &a) {
       const uint32_t i = a.a % (f.list_count + 2);
       if (i == f.list_count) return static_cast<int64_t>(f.pool.free.size());
       return i < f.list_count ? static_cast<int64_t>(f.lists[i].size()) : int64_t{0};
     }},
};

// ------------------------------------------- keyed: ZU_HashTable, ZU_Tree

// Keys as the bytes that lie at the start of an item: 32-bit integers (that
// collide in 16 buckets, and span the signed order) or NUL-terminated texts.
constexpr uint32_t kIntegerKeys[] = {0,  1,   16,          17,          32,         42,
                                     7,  100, 0xFFFFFFFFu, 0xFFFFFFFBu, 0x80000000u, 0x7FFFFFFFu};
// The bytes \xE9 and \x80 are -23 and -128 as signed characters, so the tree must place them
// before "A"; an unsigned comparison would put them after "q".
const char *const kTextKeys[] = {"", "a", "b", "ab", "ba", "abc", "\xE9", "q", "A", "Z", "\x80"};

// The bytes of an integer are in the machine's own order, as a program would store them. The
// longest text takes 4 bytes with its terminator, so each key fits the smallest item size that the
// keyed scripts pass. The choice wraps: of the 12 integers, choice 13 is the second.
std::string key_bytes(uint32_t kind, uint32_t choice) {
  if (kind == ZU_CONTAINER_KEY_INTEGER) {
    const uint32_t value = kIntegerKeys[choice % std::size(kIntegerKeys)];
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
  }
  const char *text = kTextKeys[choice % std::size(kTextKeys)];
  // The terminator is part of the key, both for writing it into an item and for callers that pass
  // data() as a text.
  return std::string(text, std::strlen(text) + 1);
}

// The tree's order: signed 32-bit integers, or bytes as signed characters.
struct KeyOrder {
  uint32_t kind;
  bool operator()(const std::string &a, const std::string &b) const {
    if (kind == ZU_CONTAINER_KEY_INTEGER) {
      int32_t x;
      int32_t y;
      // Copied out because the characters of a string need not be aligned for an integer. As
      // signed values 0xFFFFFFFB is -5 and comes before 0xFFFFFFFF, which is -1, and both come
      // before 7.
      qor_test::copy_bytes(&x, a.data(), sizeof x);
      qor_test::copy_bytes(&y, b.data(), sizeof y);
      return x < y;
    }
    // A plain comparison of strings would order the characters as unsigned, so the conversion to
    // signed is made for each pair.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char p, char q) { return static_cast<signed char>(p) < static_cast<signed char>(q); });
  }
};

// Gives the hash table calls the same names as TreeCalls below, so that one set of call_ templates
// serves both containers. A member added for those templates is needed in both structs.
struct HashCalls {
  using Handle = ZU_HashTable_Type;
  static void *allocate(Handle h) { return ZU_HashTable_Allocate(h); }
  static void *free_item(void *item) { return ZU_HashTable_Free(item); }
  static void *insert(Handle h, void *item, const void *key) {
    return ZU_HashTable_Insert(h, item, key);
  }
  static void *find(Handle h, const void *key) { return ZU_HashTable_Lookup(h, key); }
  static void *remove(void *item) { return ZU_HashTable_Remove(item); }
  static void *remove_from_key(Handle h, const void *key) {
    return ZU_HashTable_Remove_From_Key(h, key);
  }
};

struct TreeCalls {
  using Handle = ZU_Tree_Type;
  static void *allocate(Handle h) { return ZU_Tree_Allocate(h); }
  static void *free_item(void *item) { return ZU_Tree_Free(item); }
  static void *insert(Handle h, void *item, const void *key) { return ZU_Tree_Insert(h, item, key); }
  static void *find(Handle h, const void *key) { return ZU_Tree_Find(h, key); }
  static void *remove(void *item) { return ZU_Tree_Remove(item); }
  static void *remove_from_key(Handle h, const void *key) { return ZU_Tree_Remove_From_Key(h, key); }
};

// A keyed container beside its model: `index` maps key bytes to item ids.
// The fixture on top adds linked(id) and unlinked(id) for what it keeps more.
template <class CallsType, class Index>
struct KeyedFixture : PooledFixture {
  using Calls = CallsType;
  typename Calls::Handle handle = nullptr;
  uint32_t key_kind = 0;
  // Set by take() and by model_set_key. The latter picks just allocated items, so the key of a
  // linked item stays the one it was indexed under.
  std::vector<std::string> key;  // by id: the key bytes at the item's start
  Index index;

  // An item handed out gets its pattern and then a key of its own.
  int64_t take(void *address) {
    const int64_t id = learn(address);
    if (id >= 0) {
      if (key.size() <= static_cast<size_t>(id)) key.resize(id + 1);
      // Follows from the id and so repeats in a larger pool: with integers item 12 gets the key of
      // item 0, and inserting both must be refused for the second.
      key[id] = key_bytes(key_kind, static_cast<uint32_t>(id));
      // Must come after learn(), whose pattern would overwrite the key. The bytes behind the key
      // keep the pattern.
      write(id, key[id].data(), key[id].size());
    }
    return id;
  }
};

// Shared by free, remove and remove_from_key. The item must be linked, as its stored key is used
// to find the entry; the fixture's own hook runs last.
template <class F>
void model_unlink(F &f, int64_t id) {
  f.index.erase(f.key[id]);
  f.pool.state[id] = kAllocated;
  f.unlinked(id);
}

template <class F>
bool keyed_can_allocate(const F &f) {
  return f.can_allocate();
}
// Guards set_key, which would otherwise index the tables with -1 when no item is allocated.
template <class F>
bool has_allocated(const F &f) {
  return pick_in_state(f.pool, kAllocated, 0) >= 0;
}

template <class F>
int64_t call_allocate(F &f, const Args &) {
  return f.take(F::Calls::allocate(f.handle));
}
// Handles the pool alone; the key and the bytes are recorded by take() on the calling side.
template <class F>
int64_t model_allocate(F &f, const Args &) {
  return f.pool.allocate();
}

template <class F>
int64_t call_free(F &f, const Args &a) {
  return f.ids.find(F::Calls::free_item(f.item(pick(a.a, f.ids.size()))));
}
template <class F>
int64_t model_free(F &f, const Args &a) {
  const int64_t id = pick(a.a, f.ids.size());
  if (id < 0) return -1;
  if (f.pool.state[id] == kLinked) model_unlink(f, id);
  // Takes items that were allocated, just unlinked or left over from a clear. A free item is not
  // queued again, yet its id is returned.
  if (f.pool.state[id] == kAllocated || f.pool.state[id] == kCleared) f.pool.release(id);
  return id;
}

// Both sides pick the item by state, and neither changes a state, so they reach the same one in
// either order.
template <class F>
int64_t call_set_key(F &f, const Args &a) {
  const std::string bytes = key_bytes(f.key_kind, a.b);
  f.write(pick_in_state(f.pool, kAllocated, a.a), bytes.data(), bytes.size());
  return 0;
}
template <class F>
int64_t model_set_key(F &f, const Args &a) {
  f.key[pick_in_state(f.pool, kAllocated, a.a)] = key_bytes(f.key_kind, a.b);
  return 0;
}

// A null key pointer (the key at the item's start) or the item's own address.
template <class F>
int64_t call_insert(F &f, const Args &a) {
  // For a null item both forms pass a null key too, and the model answers -1.
  void *item = f.item(pick(a.a, f.ids.size()));
  return f.ids.find(F::Calls::insert(f.handle, item, a.b & 1 ? nullptr : item));
}
template <class F>
int64_t model_insert(F &f, const Args &a) {
  const int64_t id = pick(a.a, f.ids.size());
  // The form of the key pointer plays no part here, since both name the same bytes. A key already
  // present is refused and the item stays allocated; free, linked and cleared items are refused by
  // their state.
  if (id < 0 || f.pool.state[id] != kAllocated || f.index.count(f.key[id]) != 0) return -1;
  f.index[f.key[id]] = id;
  f.pool.state[id] = kLinked;
  f.linked(id);
  return id;
}

template <class F>
int64_t call_find(F &f, const Args &a) {
  // The temporary string lives until the end of the whole expression, so the key pointer is valid
  // during the call.
  return f.ids.find(F::Calls::find(f.handle, key_bytes(f.key_kind, a.a).data()));
}
template <class F>
int64_t model_find(F &f, const Args &a) {
  auto found = f.index.find(key_bytes(f.key_kind, a.a));
  return found == f.index.end() ? int64_t{-1} : found->second;
}

template <class F>
int64_t call_remove(F &f, const Args &a) {
  return f.ids.find(F::Calls::remove(f.item(pick(a.a, f.ids.size()))));
}
template <class F>
int64_t model_remove(F &f, const Args &a) {
  const int64_t id = pick(a.a, f.ids.size());
  if (id < 0 || f.pool.state[id] != kLinked) return -1;
  model_unlink(f, id);
  return id;
}

template <class F>
int64_t call_remove_from_key(F &f, const Args &a) {
  return f.ids.find(F::Calls::remove_from_key(f.handle, key_bytes(f.key_kind, a.a).data()));
}
template <class F>
int64_t model_remove_from_key(F &f, const Args &a) {
  // Uses the same argument as the lookup, so the key is often one that no inserted item has, and
  // then nothing changes.
  const int64_t id = model_find(f, a);
  if (id >= 0) model_unlink(f, id);
  return id;
}

struct HashFixture : KeyedFixture<HashCalls, std::unordered_map<std::string, int64_t>> {
  std::vector<uint64_t> inserted_at;  // by id: insertion serial, for the order in a bucket
  uint64_t serial = 0;

  void linked(int64_t id) {
    if (inserted_at.size() <= static_cast<size_t>(id)) inserted_at.resize(id + 1);
    // Counts from 1, so that compare() can start each bucket from 0. An item removed and inserted
    // again gets a new, higher serial and must then stand behind the older ones in its bucket.
    inserted_at[id] = ++serial;
  }
  void unlinked(int64_t) {}

  std::string compare() const {
    if (ZU_HashTable_Count(handle) != index.size()) return "count differs";
    if (ZU_HashTable_Free_Count(handle) != pool.free.size()) return "free count differs";
    // Finds a missing entry or a wrong item for a key; the walk over the buckets below finds
    // entries that are there without belonging.
    for (const auto &[bytes, id] : index)
      if (ids.find(ZU_HashTable_Lookup(handle, bytes.data())) != id) return "a lookup differs";
    size_t linked_items = 0;
    for (uint32_t b = 0; b < handle->bucket_count; ++b) {
      uint64_t last = 0;
      for (zu_dlist_node *node = handle->buckets[b].first; node != nullptr;
           node = zu_dlist_next(node), ++linked_items) {
        auto *item = reinterpret_cast<qor_internal::HashItem *>(node);
        const int64_t id = ids.find(qor_internal::ItemPool<qor_internal::HashItem>::item_of(item));
        // A negative id covers an unknown address and must be excluded before `state` is indexed
        // with it.
        if (id < 0 || item->bucket != &handle->buckets[b] || pool.state[id] != kLinked)
          return "a bucket holds an item that is not inserted there";
        // Serials along a bucket must rise but may have gaps: 3, 5, 8 is accepted, while 3, 8, 5
        // is not.
        if (inserted_at[id] <= last) return "a bucket is not in insertion order";
        last = inserted_at[id];
        if (linked_items > index.size()) return "buckets hold more items than counted";
      }
    }
    if (linked_items != index.size()) return "buckets hold other items than counted";
    return compare_pool(handle->pool);
  }

  std::string finish() {
    if (ZU_HashTable_Delete(handle) != ZU_Status_SUCCESS) return "delete failed";
    if (ZU_HashTable_Delete(handle) != ZU_Status_INVALID_HANDLE) return "second delete not refused";
    if (ZU_HashTable_Allocate(handle) != nullptr || ZU_HashTable_Count(handle) != 0)
      return "deleted table still answers";
    return "";
  }
};

const Operation<HashFixture> kHashOperations[] = {
    {"allocate", keyed_can_allocate<HashFixture>, call_allocate<HashFixture>,
     model_allocate<HashFixture>},
    {"free", nullptr, call_free<HashFixture>, model_free<HashFixture>},
    {"set_key", has_allocated<HashFixture>, call_set_key<HashFixture>, model_set_key<HashFixture>},
    {"insert", nullptr, call_insert<HashFixture>, model_insert<HashFixture>},
    {"lookup", nullptr, call_find<HashFixture>, model_find<HashFixture>},
    {"remove", nullptr, call_remove<HashFixture>, model_remove<HashFixture>},
    {"remove_from_key", nullptr, call_remove_from_key<HashFixture>,
     model_remove_from_key<HashFixture>},
    {"clear", nullptr,
     [](HashFixture &f, const Args &) { return int64_t{ZU_HashTable_Clear(f.handle)}; },
     [](HashFixture &f, const Args &) {
       // Cleared items leave the index without joining the free list, so the free count stays the
       // same. They cannot be inserted or given a key until they have been freed and allocated
       // again, and compare_pool still checks their bytes.
       for (auto &[bytes, id] : f.index) f.pool.state[id] = kCleared;
       f.index.clear();
       return int64_t{ZU_Status_SUCCESS};
     }},
};

struct TreeFixture : KeyedFixture<TreeCalls, std::map<std::string, int64_t, KeyOrder>> {
  // Stays on a linked item or is -1. tree_step depends on this, because it looks the cursor up
  // through its key.
  int64_t cursor = -1;

  void linked(int64_t) {}
  void unlinked(int64_t id) {
    // Removal loses the position, unlike in a list, where the cursor steps back.
    if (cursor == id) cursor = -1;
  }

  std::string compare() const {
    if (ZU_Tree_Count(handle) != index.size()) return "count differs";
    // The structure is tested before the walk, which relies on the links being sound.
    if (const char *error = check_avl_tree(handle->tree)) return std::string("tree: ") + error;
    avl_tree walked_tree = handle->tree;  // the walk moves the engine's own cursor words
    auto expected = index.begin();
    for (avl_tree_node *node = avl_tree_First(&walked_tree); node != nullptr;
         node = avl_tree_Next(&walked_tree, node), ++expected) {
      // Keeps the iterator from being read past the end when the tree has more items than the
      // model.
      if (expected == index.end()) return "tree holds more than the model";
      auto *item = reinterpret_cast<qor_internal::TreeItem *>(node);
      if (ids.find(qor_internal::ItemPool<qor_internal::TreeItem>::item_of(item)) !=
          expected->second)
        return "tree order differs";
    }
    if (expected != index.end()) return "tree holds less than the model";
    if (ids.find(qor_internal::ItemPool<qor_internal::TreeItem>::item_of(handle->cursor)) !=
        cursor)
      return "cursor differs";
    return compare_pool(handle->pool);
  }

  std::string finish() {
    if (ZU_Tree_Delete(handle) != ZU_Status_SUCCESS) return "delete failed";
    if (ZU_Tree_Delete(handle) != ZU_Status_INVALID_HANDLE) return "second delete not refused";
    if (ZU_Tree_Allocate(handle) != nullptr || ZU_Tree_Count(handle) != 0)
      return "deleted tree still answers";
    return "";
  }
};

int64_t tree_step(TreeFixture &f, bool forward) {
  // No restart from an end as in the list: once past either end, further steps give no item until
  // first_or_last sets the cursor again. With keys -5, 0, 7 and the cursor on 7, each further Next
  // gives -1.
  if (f.cursor < 0) return -1;
  auto at = f.index.find(f.key[f.cursor]);
  if (forward) {
    ++at;
    f.cursor = at == f.index.end() ? -1 : at->second;
  } else {
    // The test for begin() is needed because there is no element before it to step to.
    f.cursor = at == f.index.begin() ? -1 : std::prev(at)->second;
  }
  return f.cursor;
}

const Operation<TreeFixture> kTreeOperations[] = {
    {"allocate", keyed_can_allocate<TreeFixture>, call_allocate<TreeFixture>,
     model_allocate<TreeFixture>},
    {"free", nullptr, call_free<TreeFixture>, model_free<TreeFixture>},
    {"set_key", has_allocated<TreeFixture>, call_set_key<TreeFixture>, model_set_key<TreeFixture>},
    {"insert", nullptr, call_insert<TreeFixture>, model_insert<TreeFixture>},
    {"find", nullptr, call_find<TreeFixture>, model_find<TreeFixture>},
    {"remove", nullptr, call_remove<TreeFixture>, model_remove<TreeFixture>},
    {"remove_from_key", nullptr, call_remove_from_key<TreeFixture>,
     model_remove_from_key<TreeFixture>},
    {"first_or_last", nullptr,
     [](TreeFixture &f, const Args &a) {
       return f.ids.find(a.a & 1 ? ZU_Tree_Last(f.handle) : ZU_Tree_First(f.handle));
     },
     [](TreeFixture &f, const Args &a) {
       // On an empty map begin() and rbegin() cannot be read, so the cursor is cleared instead.
       if (f.index.empty())
         f.cursor = -1;
       else
         f.cursor = a.a & 1 ? f.index.rbegin()->second : f.index.begin()->second;
       return f.cursor;
     }},
    {"next_or_previous", nullptr,
     [](TreeFixture &f, const Args &a) {
       return f.ids.find(a.a & 1 ? ZU_Tree_Previous(f.handle) : ZU_Tree_Next(f.handle));
     },
     [](TreeFixture &f, const Args &a) { return tree_step(f, !(a.a & 1)); }},
};

// Initial items, grow items (never both 0) and an item size from the script.
void read_pool_setup(Script &script, PooledFixture &f, uint32_t smallest_item,
                     uint32_t &initial, uint32_t &grow) {
  initial = script.below(5);
  grow = script.below(4);
  // With both at 0 the pool could never hand out an item.
  if (initial == 0 && grow == 0) grow = 1;
  // Includes sizes that are no multiple of a word, which an item layout must cope with, and the
  // smallest one that holds the container's key.
  const uint32_t sizes[] = {smallest_item, smallest_item + 1, 8, 13, 16, 33, 100};
  f.item_size = std::max(smallest_item, sizes[script.below(std::size(sizes))]);
  f.pool.grow = grow;
  // Mirrors what the library's Create call must do, so the caller has to pass it the same
  // `initial` and `grow`.
  f.pool.add(initial);
}

}  // namespace

std::string run_list_script(Script &script) {
  ListFixture f;
  f.list_count = 1 + script.below(4);
  uint32_t initial = 0;
  uint32_t grow = 0;
  read_pool_setup(script, f, 1, initial, grow);
  // Starts at a value other than success, so a Create call that leaves the status unwritten counts
  // as failed.
  ZU_Status status = 99;
  f.list = ZU_List_Create(f.list_count, f.item_size, initial, grow, &status);
  if (f.list == nullptr || status != ZU_Status_SUCCESS) return "create failed";
  // These tables are sized by the number of lists and must exist before drive(), whose operations
  // index them.
  f.lists.resize(f.list_count);
  f.cursor.assign(f.list_count, -1);
  f.direction.assign(f.list_count, qor_internal::kListForward);
  f.grow_tables();
  std::string result = drive(f, kListOperations, script);
  // After a script with an error the list is deleted here; otherwise the deletion belongs to
  // finish().
  if (!result.empty()) ZU_List_Delete(f.list);
  return result;
}

std::string run_hash_table_script(Script &script) {
  HashFixture f;
  f.key_kind = script.below(2);
  const uint32_t buckets = 16 + script.below(3);
  uint32_t initial = 0;
  uint32_t grow = 0;
  // A list item may be as small as 1 byte, but here the key lies inside the item, so the smallest
  // size depends on its kind.
  read_pool_setup(script, f, f.key_kind == ZU_CONTAINER_KEY_INTEGER ? 4 : 5, initial, grow);
  ZU_Status status = 99;
  f.handle = ZU_HashTable_Create(f.key_kind, buckets, f.item_size, initial, grow, &status);
  if (f.handle == nullptr || status != ZU_Status_SUCCESS) return "create failed";
  std::string result = drive(f, kHashOperations, script);
  if (!result.empty()) ZU_HashTable_Delete(f.handle);
  return result;
}

std::string run_tree_script(Script &script) {
  TreeFixture f;
  f.key_kind = script.below(2);
  // The comparison object carries the kind of key, and a map takes it at construction. The map
  // must therefore be replaced before the first insertion; a default one would order by kind 0
  // whatever the script chose.
  f.index = std::map<std::string, int64_t, KeyOrder>(KeyOrder{f.key_kind});
  uint32_t initial = 0;
  uint32_t grow = 0;
  // 4 bytes hold an integer key as well as the longest text with its terminator.
  read_pool_setup(script, f, 4, initial, grow);
  ZU_Status status = 99;
  f.handle = ZU_Tree_Create(f.key_kind, f.item_size, initial, grow, &status);
  if (f.handle == nullptr || status != ZU_Status_SUCCESS) return "create failed";
  std::string result = drive(f, kTreeOperations, script);
  if (!result.empty()) ZU_Tree_Delete(f.handle);
  return result;
}

}  // namespace qor_test
