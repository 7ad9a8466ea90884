// Harness models of the array containers: a std::vector of items for the
// collections (with the heap collection's read position and its block
// growth), a byte image of the whole item area for sequences (skipped slots
// keep their bytes), a std::string for strings and a std::deque for stacks
// (its front is the stack's bottom end). Caller memory is followed by guard
// bytes that must survive every step.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "core/containers/array/array_internal.hpp"
#include "support/container_models.hpp"

namespace qor_test {
namespace {

// An overrun of up to this many bytes still lands inside the block, where guard_intact() can see
// it.
constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuard = 0xA5;

using Bytes = std::vector<uint8_t>;

// The owner is fixed, so the call and the model each build equal bytes from the same serial
// without sharing a buffer. For size 0 the vector is empty and its data() may be null.
Bytes pattern(size_t size, uint32_t serial) {
  Bytes bytes(size);
  fill_pattern(bytes.data(), size, 2, serial);
  return bytes;
}

// The 32-bit hash is widened unsigned, so a result is never negative and cannot be mistaken for
// the -1 that stands for a null item.
int64_t hashed(const void *data, size_t size) { return int64_t{hash_bytes(data, size)}; }

// Caller memory aligned for any record, followed by guard bytes.
class CallerMemory {
 public:
  // The division rounds down and the added element makes up for it: with 16-byte elements, size 10
  // needs 42 bytes and gets 42 / 16 + 1 = 3 elements, 48 bytes. The usable part starts out as 0x5C
  // rather than zero, so an initialise function that leaves bytes unset is noticed where the model
  // expects zeros.
  explicit CallerMemory(size_t size)
      : size_(size), block_(new std::max_align_t[(size + kGuardBytes) / sizeof(std::max_align_t) + 1]) {
    std::memset(block_.get(), 0x5C, size_);
    std::memset(bytes() + size_, kGuard, kGuardBytes);
  }
  uint8_t *bytes() const { return reinterpret_cast<uint8_t *>(block_.get()); }
  // The guard starts right at size_, with no padding between, so an overrun of a single byte is
  // found.
  bool guard_intact() const {
    for (size_t i = 0; i < kGuardBytes; ++i)
      if (bytes()[size_ + i] != kGuard) return false;
    return true;
  }

 private:
  size_t size_;
  std::unique_ptr<std::max_align_t[]> block_;
};

// ---------------------------------------------------- ZU_collection

struct FixedCollectionFixture {
  std::unique_ptr<CallerMemory> memory;
  ZU_collection *collection = nullptr;
  uint16_t item_size = 0, maximum = 0, user_size = 0;
  Bytes user_pattern;
  std::vector<Bytes> items;

  // The layout in caller memory is the record, the user data and then the items, without padding:
  // with 3 bytes of user data the first item lies 3 bytes behind the record.
  uint8_t *items_base() const { return memory->bytes() + sizeof(ZU_collection) + user_size; }

  // Only the slots below the count are compared; what the library leaves in the others is not part
  // of the model. The user data sits just before the first item, so a write that starts too low
  // shows up there.
  std::string compare() const {
    if (ZU_collection_Count(collection) != items.size()) return "count differs";
    for (size_t i = 0; i < items.size(); ++i)
      if (qor_test::compare_bytes(items_base() + i * item_size, items[i].data(), item_size) != 0)
        return "item " + std::to_string(i) + " differs";
    if (qor_test::compare_bytes(memory->bytes() + sizeof(ZU_collection), user_pattern.data(), user_size) != 0)
      return "user data changed";
    if (!memory->guard_intact()) return "wrote past its memory";
    return "";
  }
  // There is nothing to delete: the memory belongs to the fixture and goes with it.
  std::string finish() const { return ""; }
};

const Operation<FixedCollectionFixture> kFixedCollectionOperations[] = {
    {"add", nullptr,
     [](FixedCollectionFixture &f, const Args &a) {
       const Bytes item = pattern(f.item_size, a.a);
       return int64_t{ZU_collection_Add(f.collection, item.data())};
     },
     [](FixedCollectionFixture &f, const Args &a) {
       // Fullness is tested before the push, so with a maximum of 0 the very first add is refused.
       if (f.items.size() >= f.maximum) return int64_t{ZU_Status_NO_MEMORY};
       f.items.push_back(pattern(f.item_size, a.a));
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"add_null", nullptr,
     [](FixedCollectionFixture &f, const Args &) {
       // The null pointer is reported even when the collection is full, so this check has to come
       // before the one for space.
       return int64_t{ZU_collection_Add(f.collection, nullptr)};
     },
     [](FixedCollectionFixture &, const Args &) { return int64_t{ZU_Status_NULL_ARGUMENT}; }},
    {"get", nullptr,
     [](FixedCollectionFixture &f, const Args &a) {
       // Two indexes past the end are drawn as well: for a maximum of 3 the range is 0 to 4, and 3
       // and 4 must give null.
       const auto index = static_cast<uint16_t>(a.a % (f.maximum + 2u));
       auto *slot = static_cast<uint8_t *>(ZU_collection_Get(f.collection, index));
       return slot == nullptr ? int64_t{-1} : int64_t{slot - f.items_base()};
     },
     [](FixedCollectionFixture &f, const Args &a) {
       const uint32_t index = a.a % (f.maximum + 2u);
       // The bound is the maximum, not the count: a slot that holds no item yet still has its
       // address returned. The result is an offset from the first item, so index 2 with 5-byte
       // items gives 10.
       return index < f.maximum ? int64_t{index} * f.item_size : int64_t{-1};
     }},
    {"clear", nullptr,
     [](FixedCollectionFixture &f, const Args &) {
       return int64_t{ZU_collection_Clear(f.collection)};
     },
     [](FixedCollectionFixture &f, const Args &) {
       f.items.clear();
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"fields", nullptr,
     [](FixedCollectionFixture &f, const Args &) {
       auto *user = static_cast<uint8_t *>(ZU_collection_Get_User_Data(f.collection));
       // Three results travel in one number: the maximum from bit 32, the item size from bit 16
       // and the user data's offset in the low 16 bits. The offset 0xFFFF stands for a null
       // pointer, expected when no user data was asked for.
       return (int64_t{ZU_collection_Maximum_Count(f.collection)} << 32) |
              (int64_t{ZU_collection_Item_Size(f.collection)} << 16) |
              (user == nullptr ? 0xFFFF : user - f.memory->bytes());
     },
     [](FixedCollectionFixture &f, const Args &) {
       return (int64_t{f.maximum} << 32) | (int64_t{f.item_size} << 16) |
              (f.user_size == 0 ? 0xFFFF : int64_t{sizeof(ZU_collection)});
     }},
};

// ---------------------------------------------------- ZU_Collection

struct CollectionFixture {
  ZU_Collection_Type collection = nullptr;
  uint16_t item_size = 0, initial = 0, grow = 0, user_size = 0;
  void *user_data = nullptr;
  Bytes user_pattern;
  std::vector<Bytes> items;
  std::vector<const void *> address;  // by index, as first handed out, until a clear
  uint32_t read_index = 0;
  uint32_t maximum = 0;

  // The item's address found through the record, without moving the read position.
  const uint8_t *stored(uint32_t index) const {
    // The first items lie in the embedded array, later ones in a list of blocks with grow items
    // each. With initial 2 and grow 3, index 6 is 4 items into the blocks: 4 / 3 = 1 skips one
    // block and 4 % 3 = 1 picks its second slot. With grow 0 the model holds no item past initial,
    // so the division is not reached.
    if (index < initial)
      return static_cast<const uint8_t *>(collection->embedded.items) + size_t{index} * item_size;
    zu_dlist_node *node = collection->grow_blocks.first;
    for (uint32_t k = (index - initial) / grow; k > 0; --k) node = zu_dlist_next(node);
    return reinterpret_cast<const uint8_t *>(node) + sizeof(qor_internal::CollectionGrowBlock) +
           size_t{(index - initial) % grow} * item_size;
  }

  // A read's result: its status and what it read; an item that moved reads -1.
  int64_t read(ZU_Status status, void *item, uint32_t index) {
    // On success the hash is shifted up by 8 bits, which leaves its low byte zero, so a status
    // from 1 to 255 cannot equal it.
    if (status != ZU_Status_SUCCESS) return status;
    if (address.size() <= index) address.resize(index + 1, nullptr);
    // The first read of an index only records the address; from then on, each read must return the
    // same one until a clear.
    if (address[index] == nullptr) address[index] = item;
    if (address[index] != item) return -1;
    return hashed(item, item_size) << 8;
  }
  // A successful read moves the read position to just behind the item, while a failed one leaves
  // it alone: after reading index 2, get_next reads index 3. Both get and get_next go through
  // here, so they share this rule.
  int64_t model_read(uint32_t index) {
    if (index >= items.size()) return ZU_Status_NOT_FOUND;
    read_index = index + 1;
    return hashed(items[index].data(), item_size) << 8;
  }

  std::string compare() const {
    // The value 99 is out of reach of both counts in this harness (at most 40 items and a maximum
    // of 42), so a call that reports success without writing its result is noticed.
    uint16_t value = 99;
    if (ZU_Collection_Count(collection, &value) != ZU_Status_SUCCESS || value != items.size())
      return "count differs";
    if (ZU_Collection_Maximum_Count(collection, &value) != ZU_Status_SUCCESS || value != maximum)
      return "maximum count differs";
    // This is read from the record itself, and the items below are found by stored(): fetching
    // them with ZU_Collection_Get would move the very position under test after every step.
    if (collection->read_index != read_index) return "read index differs";
    for (uint32_t i = 0; i < items.size(); ++i)
      if (qor_test::compare_bytes(stored(i), items[i].data(), item_size) != 0)
        return "item " + std::to_string(i) + " differs";
    if (user_size > 0 && qor_test::compare_bytes(user_data, user_pattern.data(), user_size) != 0)
      return "user data changed";
    return "";
  }
  // The deletions are themselves under test: the handle must be refused by a second delete and by
  // an add. The item passed is a real address with room for the largest item size, 9, so neither a
  // null nor a short buffer can decide the answer.
  std::string finish() const {
    if (ZU_Collection_Delete(collection) != ZU_Status_SUCCESS) return "delete failed";
    if (ZU_Collection_Delete(collection) != ZU_Status_INVALID_HANDLE)
      return "second delete not refused";
    const uint8_t item[16] = {};
    if (ZU_Collection_Add(collection, item) != ZU_Status_INVALID_HANDLE)
      return "deleted collection still answers";
    return "";
  }
};

const Operation<CollectionFixture> kCollectionOperations[] = {
    {"add", [](const CollectionFixture &f) { return f.items.size() < 40; },
     [](CollectionFixture &f, const Args &a) {
       Bytes item = pattern(f.item_size, a.a);
       item.reserve(1);  // a real address even for items of no bytes
       return int64_t{ZU_Collection_Add(f.collection, item.data())};
     },
     [](CollectionFixture &f, const Args &a) {
       // A full collection grows by one block and then takes the item. With initial 2 and grow 3,
       // the third item raises the maximum to 5 and the sixth to 8; with grow 0 the add is refused
       // and nothing changes.
       if (f.items.size() >= f.maximum) {
         if (f.grow == 0) return int64_t{ZU_Status_NO_MEMORY};
         f.maximum = std::min<uint32_t>(0xFFFF, f.maximum + f.grow);
       }
       f.items.push_back(pattern(f.item_size, a.a));
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"add_null", nullptr,
     [](CollectionFixture &f, const Args &) { return int64_t{ZU_Collection_Add(f.collection, nullptr)}; },
     [](CollectionFixture &, const Args &) { return int64_t{ZU_Status_NULL_ARGUMENT}; }},
    {"get", nullptr,
     [](CollectionFixture &f, const Args &a) {
       // The range reaches two past the last item, so an empty collection is asked for 0 and 1.
       // The call and the model compute the same index because a get leaves the number of items as
       // it was.
       const uint32_t index = a.a % (f.items.size() + 2);
       void *item = nullptr;
       const ZU_Status status =
           ZU_Collection_Get(f.collection, static_cast<uint16_t>(index), &item);
       return f.read(status, item, index);
     },
     [](CollectionFixture &f, const Args &a) {
       return f.model_read(a.a % static_cast<uint32_t>(f.items.size() + 2));
     }},
    {"get_next", nullptr,
     [](CollectionFixture &f, const Args &) {
       void *item = nullptr;
       // Taken before the call, which moves it on; read() needs the index of the item actually
       // returned to find its recorded address.
       const uint32_t index = f.collection->read_index;
       const ZU_Status status = ZU_Collection_Get_Next(f.collection, &item);
       return f.read(status, item, index);
     },
     [](CollectionFixture &f, const Args &) { return f.model_read(f.read_index); }},
    {"get_without_out_pointer", nullptr,
     [](CollectionFixture &f, const Args &) {
       // The missing out pointer must be reported even for an empty collection, and compare() then
       // checks that the read position did not move.
       return int64_t{ZU_Collection_Get(f.collection, 0, nullptr)};
     },
     [](CollectionFixture &, const Args &) { return int64_t{ZU_Status_NULL_ARGUMENT}; }},
    {"clear", nullptr,
     [](CollectionFixture &f, const Args &) {
       // The recorded addresses are dropped because items added after a clear may lie elsewhere.
       f.address.clear();
       return int64_t{ZU_Collection_Clear(f.collection)};
     },
     [](CollectionFixture &f, const Args &) {
       f.items.clear();
       f.read_index = 0;
       // A clear also gives up the growth: a collection that had grown from 2 to 8 is back at 2,
       // and the next growth starts from there.
       f.maximum = f.initial;
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"fields", nullptr,
     [](CollectionFixture &f, const Args &) {
       uint16_t size = 0;
       void *user = nullptr;
       const ZU_Status s1 = ZU_Collection_Item_Size(f.collection, &size);
       const ZU_Status s2 = ZU_Collection_Get_User_Data(f.collection, &user);
       // The low byte holds the sum of both statuses, the item size starts at bit 8, and bit 24
       // says that the user data is still where it was at creation. For 5-byte items the model
       // expects 5 * 256 + 16777216 = 16778496, which leaves no room for a failing status.
       return int64_t{s1 + s2} + (int64_t{size} << 8) + (user == f.user_data ? 1 << 24 : 0);
     },
     [](CollectionFixture &f, const Args &) { return (int64_t{f.item_size} << 8) + (1 << 24); }},
};

// ---------------------------------------------------- ZU_Sequence

struct SequenceFixture {
  std::unique_ptr<CallerMemory> memory;
  ZU_Sequence *sequence = nullptr;
  uint16_t item_size = 0, maximum = 0;
  // Slots at and above the count are included, since a put may skip some and these must keep their
  // bytes.
  Bytes image;  // the whole item area
  uint16_t count = 0;

  uint8_t *area() const { return memory->bytes() + sizeof(ZU_Sequence); }

  std::string compare() const {
    if (ZU_Sequence_Count(sequence) != count) return "count differs";
    if (ZU_Sequence_Maximum_Count(sequence) != maximum || ZU_Sequence_Item_Size(sequence) != item_size)
      return "a field changed";
    if (sequence->reserved != 0) return "reserved word changed";
    if (qor_test::compare_bytes(area(), image.data(), image.size()) != 0) return "item area differs";
    if (!memory->guard_intact()) return "wrote past its memory";
    return "";
  }
  std::string finish() const { return ""; }
};

const Operation<SequenceFixture> kSequenceOperations[] = {
    {"add_item", nullptr,
     [](SequenceFixture &f, const Args &a) {
       const Bytes item = pattern(f.item_size, a.a);
       // One value in eight of the second argument passes a null item. The model answers 0 for
       // that just as for a full sequence, so the two refusals look alike to the caller.
       return int64_t{ZU_Sequence_Add_Item(f.sequence, a.b % 8 == 0 ? nullptr : item.data())};
     },
     [](SequenceFixture &f, const Args &a) {
       if (a.b % 8 == 0 || f.count >= f.maximum) return int64_t{0};
       const Bytes item = pattern(f.item_size, a.a);
       std::copy(item.begin(), item.end(), f.image.begin() + f.count * f.item_size);
       f.count++;
       return int64_t{1};
     }},
    {"add_items", nullptr,
     [](SequenceFixture &f, const Args &a) {
       // Up to 10 items are offered while the maximum is at most 8, so requests that do not fit
       // come up often; n can also be 0, with nothing to read.
       const uint16_t n = static_cast<uint16_t>(a.b % 11);
       const Bytes items = pattern(size_t{n} * f.item_size, a.a);
       return int64_t{ZU_Sequence_Add_Items(f.sequence, items.data(), n)};
     },
     [](SequenceFixture &f, const Args &a) {
       const uint16_t n = static_cast<uint16_t>(a.b % 11);
       const Bytes items = pattern(size_t{n} * f.item_size, a.a);
       // What fits is taken from the front of the offered items and the rest is dropped: with a
       // maximum of 8, a count of 6 and 5 items offered, the first 2 are added and 2 is returned.
       const uint16_t added = std::min<uint16_t>(n, static_cast<uint16_t>(f.maximum - f.count));
       std::copy_n(items.begin(), size_t{added} * f.item_size,
                   f.image.begin() + f.count * f.item_size);
       f.count = static_cast<uint16_t>(f.count + added);
       return int64_t{added};
     }},
    {"get", nullptr,
     [](SequenceFixture &f, const Args &a) {
       const auto index = static_cast<uint16_t>(a.a % (f.maximum + 2u));
       const void *item = ZU_Sequence_Get(f.sequence, index);
       return item == nullptr ? int64_t{-1} : hashed(item, f.item_size);
     },
     [](SequenceFixture &f, const Args &a) {
       const uint32_t index = a.a % (f.maximum + 2u);
       // Unlike the fixed collection's get, this one is bounded by the count, so a slot below the
       // maximum that has not been reached yet gives null.
       return index < f.count ? hashed(&f.image[index * f.item_size], f.item_size) : int64_t{-1};
     }},
    {"put", nullptr,
     [](SequenceFixture &f, const Args &a) {
       const auto index = static_cast<uint16_t>(a.a % (f.maximum + 2u));
       const Bytes item = pattern(f.item_size, a.b);
       return int64_t{ZU_Sequence_Put(f.sequence, item.data(), index)};
     },
     [](SequenceFixture &f, const Args &a) {
       const uint32_t index = a.a % (f.maximum + 2u);
       if (index >= f.maximum) return int64_t{0};
       const Bytes item = pattern(f.item_size, a.b);
       std::copy(item.begin(), item.end(), f.image.begin() + index * f.item_size);
       // Replacing an item below the count returns 1 and leaves the count alone. Past the end, the
       // count jumps to just behind the new item and the result is the growth: with a count of 2,
       // a put at index 5 returns 4 and makes the count 6, while slots 2 to 4 keep the bytes they
       // had.
       if (index < f.count) return int64_t{1};
       const int64_t growth = index + 1 - f.count;
       f.count = static_cast<uint16_t>(index + 1);
       return growth;
     }},
    {"clear", [](const SequenceFixture &f) { return f.count > 2; },
     [](SequenceFixture &f, const Args &) {
       ZU_Sequence_Clear(f.sequence);
       return int64_t{0};
     },
     [](SequenceFixture &f, const Args &) {
       // The whole area is zeroed, not just the slots in use, so a slot skipped by a later put
       // reads as zeros.
       std::fill(f.image.begin(), f.image.end(), 0);
       f.count = 0;
       return int64_t{0};
     }},
};

// ---------------------------------------------------- ZU_String

const char *const kTexts[] = {"", "a", "xyz", "hello", "0123456789abcdef", "\xE9t\xE9"};

struct StringFixture {
  std::unique_ptr<CallerMemory> memory;
  ZU_String *string = nullptr;
  uint16_t maximum = 0;
  std::string text;

  std::string compare() const {
    if (ZU_String_Size(string) != text.size()) return "size differs";
    if (ZU_String_Maximum_Size(string) != maximum) return "maximum size changed";
    // The characters begin at byte 6 of the record itself, not behind it, and ZU_String_Get must
    // return exactly that address.
    const char *characters = reinterpret_cast<const char *>(memory->bytes()) + 6;
    if (ZU_String_Get(string) != characters) return "characters are not at the reserved word";
    // One byte more than the size is compared, so the terminating zero is checked after every
    // step, for an empty string as well.
    if (qor_test::compare_bytes(characters, text.c_str(), text.size() + 1) != 0) return "characters differ";
    if (!memory->guard_intact()) return "wrote past its memory";
    return "";
  }
  std::string finish() const { return ""; }
};

const Operation<StringFixture> kStringOperations[] = {
    {"add_string", nullptr,
     [](StringFixture &f, const Args &a) {
       return int64_t{ZU_String_Add_String(f.string, kTexts[a.a % std::size(kTexts)])};
     },
     [](StringFixture &f, const Args &a) {
       const std::string text = kTexts[a.a % std::size(kTexts)];
       // The part that fits is appended and its length returned: with a maximum of 7, "hello"
       // followed by "xyz" gives "helloxy" and a result of 2.
       const size_t added = std::min<size_t>(text.size(), f.maximum - f.text.size());
       f.text += text.substr(0, added);
       return static_cast<int64_t>(added);
     }},
    {"add_null", nullptr,
     [](StringFixture &f, const Args &) { return int64_t{ZU_String_Add_String(f.string, nullptr)}; },
     [](StringFixture &, const Args &) { return int64_t{0}; }},
    {"clear", [](const StringFixture &f) { return f.text.size() > 3; },
     [](StringFixture &f, const Args &) {
       ZU_String_Clear(f.string);
       return int64_t{0};
     },
     [](StringFixture &f, const Args &) {
       f.text.clear();
       return int64_t{0};
     }},
};

// ---------------------------------------------------- ZU_Stack

struct StackFixture {
  std::unique_ptr<CallerMemory> memory;  // null for a heap stack
  ZU_Stack_Type stack = nullptr;
  uint16_t element_size = 0, depth = 0;
  std::deque<Bytes> elements;  // front: the bottom end

  // Mirrors model_pop(): a failure gives the bare status, a success the hash shifted up by 8 bits,
  // so that the two cannot be confused for a status from 1 to 255.
  int64_t popped(ZU_Status status, const Bytes &element) const {
    return status != ZU_Status_SUCCESS ? int64_t{status}
                                       : hashed(element.data(), element_size) << 8;
  }
  int64_t model_pop(bool top) {
    if (elements.empty()) return ZU_Status_EMPTY;
    // A copy, not a reference: the element is removed before it is hashed.
    const Bytes element = top ? elements.back() : elements.front();
    if (top)
      elements.pop_back();
    else
      elements.pop_front();
    return hashed(element.data(), element_size) << 8;
  }

  std::string compare() const {
    if (ZU_Stack_Count(stack) != elements.size()) return "count differs";
    const uint8_t *at = stack->bottom;
    for (size_t k = 0; k < elements.size(); ++k) {
      if (qor_test::compare_bytes(at, elements[k].data(), element_size) != 0)
        return "element " + std::to_string(k) + " from the bottom differs";
      // The elements lie in a ring, so the slot after ring_last is ring_start. With three slots
      // and the bottom in the last one, the second element from the bottom is found in the first
      // slot.
      at = at == stack->ring_last ? stack->ring_start : at + element_size;
    }
    if (memory != nullptr && !memory->guard_intact()) return "wrote past its memory";
    return "";
  }
  // Heap stacks and stacks in caller memory go through the same checks; the fixture still holds
  // the caller memory when the deleted handle is tried again.
  std::string finish() const {
    if (ZU_Stack_Delete(stack) != ZU_Status_SUCCESS) return "delete failed";
    if (ZU_Stack_Delete(stack) != ZU_Status_INVALID_HANDLE) return "second delete not refused";
    const uint8_t element[16] = {};
    if (ZU_Stack_Push(stack, element) != ZU_Status_INVALID_HANDLE)
      return "deleted stack still answers";
    return "";
  }
};

const Operation<StackFixture> kStackOperations[] = {
    {"push", nullptr,
     [](StackFixture &f, const Args &a) {
       const Bytes element = pattern(f.element_size, a.a);
       return int64_t{ZU_Stack_Push(f.stack, element.data())};
     },
     [](StackFixture &f, const Args &a) {
       if (f.elements.size() >= f.depth) return int64_t{ZU_Status_TOO_BIG};
       // Plain push and pop both work at the bottom end, the _top calls at the other. After
       // pushing A and then B, pop returns B while pop_top returns A, so mixing the two gives a
       // queue.
       f.elements.push_front(pattern(f.element_size, a.a));
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"push_top", nullptr,
     [](StackFixture &f, const Args &a) {
       const Bytes element = pattern(f.element_size, a.a);
       return int64_t{ZU_Stack_Push_Top(f.stack, element.data())};
     },
     [](StackFixture &f, const Args &a) {
       if (f.elements.size() >= f.depth) return int64_t{ZU_Status_TOO_BIG};
       f.elements.push_back(pattern(f.element_size, a.a));
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"pop", nullptr,
     [](StackFixture &f, const Args &) {
       Bytes element(f.element_size);
       // The pop runs before popped() hashes the element, since the arguments are evaluated first
       // and the element is passed by reference.
       return f.popped(ZU_Stack_Pop(f.stack, element.data()), element);
     },
     [](StackFixture &f, const Args &) { return f.model_pop(false); }},
    {"pop_top", nullptr,
     [](StackFixture &f, const Args &) {
       Bytes element(f.element_size);
       return f.popped(ZU_Stack_Pop_Top(f.stack, element.data()), element);
     },
     [](StackFixture &f, const Args &) { return f.model_pop(true); }},
    {"null_element", nullptr,
     [](StackFixture &f, const Args &a) {
       // The lowest bit picks the call. The null pointer must be reported even by a pop from an
       // empty stack or a push onto a full one.
       return int64_t{a.a & 1 ? ZU_Stack_Pop_Top(f.stack, nullptr) : ZU_Stack_Push(f.stack, nullptr)};
     },
     [](StackFixture &, const Args &) { return int64_t{ZU_Status_NULL_ARGUMENT}; }},
    {"clear", [](const StackFixture &f) { return f.elements.size() > 1; },
     [](StackFixture &f, const Args &) { return int64_t{ZU_Stack_Clear(f.stack)}; },
     [](StackFixture &f, const Args &) {
       f.elements.clear();
       return int64_t{ZU_Status_SUCCESS};
     }},
};

}  // namespace

std::string run_fixed_collection_script(Script &script) {
  FixedCollectionFixture f;
  // The order of these draws is part of the script's format: changing it gives an existing script
  // another meaning. Here items have 1 to 9 bytes, the maximum is 0 to 6 and the user data 0 to 5
  // bytes.
  f.item_size = static_cast<uint16_t>(1 + script.below(9));
  f.maximum = static_cast<uint16_t>(script.below(7));
  f.user_size = static_cast<uint16_t>(script.below(6));
  f.memory = std::make_unique<CallerMemory>(sizeof(ZU_collection) + f.user_size +
                                            size_t{f.item_size} * f.maximum);
  f.collection = ZU_collection_Initialize(f.memory->bytes(), f.item_size, f.maximum, f.user_size);
  if (f.collection == nullptr) return "initialise failed";
  // Written once before the first step; the operations have no business there, so compare()
  // expects it unchanged.
  f.user_pattern = pattern(f.user_size, 77);
  if (f.user_size > 0)
    qor_test::copy_bytes(ZU_collection_Get_User_Data(f.collection), f.user_pattern.data(), f.user_size);
  return drive(f, kFixedCollectionOperations, script);
}

std::string run_collection_script(Script &script) {
  CollectionFixture f;
  // Items of no bytes, an initial size of 0 and a growth of 0 are all drawn, the last giving a
  // collection of fixed size.
  f.item_size = static_cast<uint16_t>(script.below(10));
  f.initial = static_cast<uint16_t>(script.below(5));
  f.grow = static_cast<uint16_t>(script.below(4));
  f.user_size = static_cast<uint16_t>(script.below(6));
  f.maximum = f.initial;
  ZU_Status status = 99;
  f.collection = ZU_Collection_Create(f.item_size, f.initial, f.user_size, f.grow, &status);
  if (f.collection == nullptr || status != ZU_Status_SUCCESS) return "create failed";
  ZU_Collection_Get_User_Data(f.collection, &f.user_data);
  // An address must be returned exactly when user data was asked for. The collection is deleted
  // here because finish() is not reached on this path.
  if ((f.user_data != nullptr) != (f.user_size > 0)) {
    ZU_Collection_Delete(f.collection);
    return "user data area wrong";
  }
  f.user_pattern = pattern(f.user_size, 78);
  if (f.user_size > 0) qor_test::copy_bytes(f.user_data, f.user_pattern.data(), f.user_size);
  std::string result = drive(f, kCollectionOperations, script);
  // A run stopped by a difference has not reached finish(), which otherwise does the deletion.
  if (!result.empty()) ZU_Collection_Delete(f.collection);
  return result;
}

std::string run_sequence_script(Script &script) {
  SequenceFixture f;
  f.item_size = static_cast<uint16_t>(1 + script.below(6));
  f.maximum = static_cast<uint16_t>(script.below(9));
  f.memory = std::make_unique<CallerMemory>(sizeof(ZU_Sequence) + size_t{f.item_size} * f.maximum);
  f.sequence = reinterpret_cast<ZU_Sequence *>(f.memory->bytes());
  ZU_Sequence_Initialize(f.sequence, f.item_size, f.maximum);
  // Initialising must clear the item area: the caller memory was filled with 0x5C, and the first
  // compare() expects zeros in slots not yet written.
  f.image.assign(size_t{f.item_size} * f.maximum, 0);
  return drive(f, kSequenceOperations, script);
}

std::string run_string_script(Script &script) {
  StringFixture f;
  f.maximum = static_cast<uint16_t>(script.below(13));
  // The terminating zero has to fit in these bytes too, as the guard begins directly behind them.
  f.memory = std::make_unique<CallerMemory>(sizeof(ZU_String) + f.maximum);
  f.string = reinterpret_cast<ZU_String *>(f.memory->bytes());
  ZU_String_Initialize(f.string, f.maximum);
  return drive(f, kStringOperations, script);
}

std::string run_stack_script(Script &script) {
  StackFixture f;
  const uint32_t type = script.below(7);
  const uint16_t fixed[] = {1, 2, 4, 8, 4};
  const auto size = static_cast<uint16_t>(1 + script.below(9));
  // Types 0 to 4 have their own element size and types 5 and 6 use the drawn one. The drawn size
  // is passed in either case, so type 3 with size 5 must still give 8-byte elements, which is
  // checked once the stack exists.
  f.element_size = type <= 4 ? fixed[type] : size;
  f.depth = static_cast<uint16_t>(2 + script.below(5));
  // The same operations run on a heap stack or on one in caller memory; only the latter has guard
  // bytes to check.
  if (script.below(2) == 0) {
    ZU_Status status = 99;
    f.stack = ZU_Stack_Create_Ex(type, size, f.depth, &status);
    if (f.stack == nullptr || status != ZU_Status_SUCCESS) return "create failed";
  } else {
    f.memory = std::make_unique<CallerMemory>(sizeof(ZU_Stack) + size_t{f.depth} * f.element_size);
    f.stack = ZU_Stack_Initialize(f.memory->bytes(), type, size, f.depth);
    if (ZU_Stack_Count(f.stack) != 0 || f.stack->magic != 0xBEEFFACEu) return "initialise failed";
  }
  if (f.stack->element_size != f.element_size) return "element size wrong";
  std::string result = drive(f, kStackOperations, script);
  if (!result.empty()) ZU_Stack_Delete(f.stack);
  return result;
}

}  // namespace qor_test
