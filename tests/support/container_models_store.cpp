// Harness model of the message store: its pool's blocks by id with their
// states and contents, the free list in order, and a stable ordered queue of
// block ids (a new message goes in front of the first stored one the compare
// function puts it before, else at the end). Blocks are named by id in the
// order the pool carved them; the fixture finds their addresses by walking
// the pool's areas.
#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>

#include "core/containers/message_store/message_store_internal.hpp"
#include "support/container_models.hpp"

namespace qor_test {
namespace {

using Bytes = std::vector<uint8_t>;
using qor_internal::kMessageFree;
using qor_internal::kMessageQueued;
using qor_internal::kMessageReserved;

// The real call and the model step of an operation build their bytes here from the same size and
// serial, so equal contents can be expected without passing data between them.
Bytes pattern(size_t size, uint32_t serial) {
  Bytes bytes(size);
  fill_pattern(bytes.data(), size, 3, serial);
  return bytes;
}

// A positive result means that a's first word is the larger. The unsigned subtraction wraps and
// the cast brings the sign back: 1 - 3 is 0xFFFFFFFE, which becomes -2. Both records need at least
// four bytes.
int32_t compare_difference(const void *a, const void *b) {
  uint32_t x;
  uint32_t y;
  qor_test::copy_bytes(&x, a, sizeof x);
  qor_test::copy_bytes(&y, b, sizeof y);
  return static_cast<int32_t>(x - y);
}

const ZU_Message_Store_Compare kCompares[] = {nullptr, message_store_compare_less,
                                              compare_difference};

// Holds the real store next to its model. Real calls must run before the matching model step,
// because some of them look at the model's queue as it was before the step.
struct StoreFixture {
  ZU_Message_Store_Type store = nullptr;
  // Attributes start at message + area, where area is maximum rounded up to a multiple of four.
  // grow is the number of blocks added when the free list runs out.
  uint32_t maximum = 0, attribute_size = 0, area = 0, grow = 0;
  ZU_Message_Store_Compare order = nullptr;
  bool locked = false;
  bool notifying = false;
  std::vector<uint8_t *> address;  // message address by block id
  // Also serves as the starting value of output pointers, which shows whether a call left them
  // untouched.
  uint8_t foreign[64] = {};        // memory that is no block of the store

  struct Block {
    uint32_t state = kMessageFree;
    uint32_t size = 0;
    Bytes message;
    Bytes attributes;
  };
  // The index is the block id, and blocks are never removed, so an id stays valid for the whole
  // run.
  std::vector<Block> blocks;
  // Blocks are taken from the front and given back at the back, so the block freed last is reused
  // last.
  std::deque<int64_t> free;
  std::list<int64_t> queue;
  // in_use counts reserved and queued blocks together; held is the lock level.
  uint32_t in_use = 0, high_water = 0, held = 0;
  // The first of each pair is written by the notify routine, the model_ one by enqueue;
  // compare_state expects them to agree.
  uint32_t notified = 0, model_notified = 0;
  int64_t last_notified = -1, model_last_notified = -1;
  bool notify_wrong = false;

  // Message addresses of every block carved so far, in carving order.
  void refresh() {
    // Rebuilt from nothing each time, since a call that takes a block may have added an area. The
    // areas must be listed in carving order for an index here to equal the model's id.
    address.clear();
    const qor_internal::block_pool *pool = store->pool;
    for (zu_dlist_node *node = pool->areas.first; node != nullptr; node = zu_dlist_next(node)) {
      const auto *carved = reinterpret_cast<const qor_internal::block_pool_area *>(node);
      // Block k starts k strides after the first one, and its message follows two headers: the
      // pool's own and the StoredMessage.
      for (uint32_t k = 0; k < carved->blocks; ++k)
        address.push_back(reinterpret_cast<uint8_t *>(carved->first_block) +
                          size_t{k} * pool->block_stride + sizeof(qor_internal::block_pool_block) +
                          sizeof(qor_internal::StoredMessage));
    }
  }
  // Matches exact message addresses only. The -2 for anything else can't equal a model id, so a
  // stray node makes the list comparisons fail.
  int64_t id_of(const void *message) const {
    auto found = std::find(address.begin(), address.end(), message);
    return found == address.end() ? -2 : found - address.begin();
  }
  // A block id, or -3 foreign memory, -4 null, -5 an address inside a block.
  int64_t choose(uint32_t argument) const {
    // With 3 blocks the argument is taken modulo 6: 0 to 2 are ids, 3 gives -3, 4 gives -4 and 5
    // gives -5. Both sides of an operation must call this with the same number of blocks, or they
    // would mean different targets.
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    const uint32_t choice = argument % (n + 3);
    return choice < n ? int64_t{choice} : -3 - int64_t{choice - n};
  }
  void *chosen(int64_t choice) {
    refresh();
    if (choice >= 0) return address.at(choice);
    if (choice == -3) return foreign + 16;
    if (choice == -4) return nullptr;
    // Block 0 exists because every script starts with at least one block.
    return address.at(0) + 4;
  }

  // ---- the model's steps
  void add_blocks(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
      free.push_back(static_cast<int64_t>(blocks.size()));
      blocks.emplace_back();
    }
  }
  // Grows only when the free list is empty, and returns -1 with nothing changed when grow is 0.
  // With one block in use and grow 2, the next take adds ids 1 and 2, returns 1 and leaves 2 free.
  int64_t take(uint32_t state) {
    if (free.empty()) add_blocks(grow);
    if (free.empty()) return -1;
    const int64_t id = free.front();
    free.pop_front();
    blocks[id].state = state;
    high_water = std::max(high_water, ++in_use);
    return id;
  }
  void release(int64_t id) {
    blocks[id].state = kMessageFree;
    free.push_back(id);
    in_use--;
  }
  // Only a result above zero stops the search, so ties go behind the messages already stored. With
  // compare_difference and queued words 3, 1, 1, a new 2 gives -1, then 1, and lands before the
  // first 1; a new 1 gives -2, 0, 0 and goes to the end.
  void enqueue(int64_t id) {
    blocks[id].state = kMessageQueued;
    auto before = queue.end();
    if (order != nullptr && attribute_size > 0) {
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (order(blocks[id].attributes.data(), blocks[*it].attributes.data()) > 0) {
          before = it;
          break;
        }
      }
    }
    queue.insert(before, id);
    if (notifying) {
      model_notified++;
      model_last_notified = id;
    }
  }
  // The id must be in the queue, because erasing the end iterator is undefined; callers pass the
  // front or a block whose state is queued.
  void dequeue(int64_t id) {
    queue.erase(std::find(queue.begin(), queue.end(), id));
    release(id);
  }
  // Attribute records whose first word takes few values, so that orders tie.
  Bytes attributes(uint32_t serial) const {
    Bytes bytes = pattern(attribute_size, serial);
    // Serials 2 and 6 both give the word 2 and so tie. Records under four bytes keep the plain
    // pattern; scripts use them only without a compare function.
    if (attribute_size >= 4) {
      const uint32_t word = serial % 4;
      qor_test::copy_bytes(bytes.data(), &word, sizeof word);
    }
    return bytes;
  }
  // The hash takes size, message and attributes in the same order, and shifts the result the same
  // way, as the real read does; changing one side alone makes every successful read differ.
  int64_t message_result(int64_t id, bool with_attributes) const {
    const Block &block = blocks[id];
    uint32_t hash = hash_bytes(&block.size, sizeof block.size);
    hash = hash_bytes(block.message.data(), block.size, hash);
    if (with_attributes) hash = hash_bytes(block.attributes.data(), attribute_size, hash);
    return int64_t{hash} << 8;
  }

  // Returns the first difference found as text, or an empty string when store and model agree.
  std::string compare_state() {
    refresh();
    const qor_internal::block_pool *pool = store->pool;
    // Must come before the loop over the blocks below, which indexes address by model id.
    if (address.size() != blocks.size()) return "the pool holds other blocks than the model";
    if (qor_internal::block_pool_Total_Count(pool) != blocks.size() ||
        qor_internal::block_pool_Free_Count(pool) != free.size() ||
        qor_internal::block_pool_Used_Count(pool) != in_use ||
        qor_internal::block_pool_High_Water(pool) != high_water)
      return "pool counts differ";
    std::vector<int64_t> walked;
    // The walk stops one node past the model's length, so a list that is too long or runs in a
    // circle still ends and then compares unequal. A queue node sits at the start of the
    // StoredMessage.
    for (zu_dlist_node *node = store->queue.first; node != nullptr && walked.size() <= queue.size();
         node = zu_dlist_next(node))
      walked.push_back(id_of(reinterpret_cast<uint8_t *>(node) + sizeof(qor_internal::StoredMessage)));
    if (walked != std::vector<int64_t>(queue.begin(), queue.end())) return "queue order differs";
    ZU_Status status = 99;
    if (ZU_Message_Store_Count(store, &status) != queue.size() || status != ZU_Status_SUCCESS)
      return "count differs";
    std::vector<int64_t> free_walked;
    // A free list node sits at the start of the pool's block header, so both headers are skipped
    // here, where the queue walk skips one.
    for (zu_dlist_node *node = pool->free_list.first; node != nullptr && free_walked.size() <= free.size();
         node = zu_dlist_next(node))
      free_walked.push_back(id_of(reinterpret_cast<uint8_t *>(node) +
                                  sizeof(qor_internal::block_pool_block) +
                                  sizeof(qor_internal::StoredMessage)));
    if (free_walked != std::vector<int64_t>(free.begin(), free.end())) return "free list differs";
    for (size_t id = 0; id < blocks.size(); ++id) {
      const auto *stored = reinterpret_cast<const qor_internal::StoredMessage *>(
          address[id] - sizeof(qor_internal::StoredMessage));
      const Block &block = blocks[id];
      if (stored->state != block.state) return "state of block " + std::to_string(id);
      // Contents are compared for queued blocks only: a free block may hold old bytes, and a
      // reserved one has no final size yet.
      if (block.state != kMessageQueued) continue;
      if (stored->size != block.size ||
          qor_test::compare_bytes(address[id], block.message.data(), block.size) != 0 ||
          qor_test::compare_bytes(address[id] + area, block.attributes.data(), attribute_size) != 0)
        return "contents of block " + std::to_string(id);
    }
    if (notify_wrong) return "the notify routine got wrong addresses";
    if (notified != model_notified || last_notified != model_last_notified)
      return "notify calls differ";
    if (store->held != held) return "held levels differ";
    return "";
  }
  std::string compare() { return compare_state(); }

  // Uses the handle again after the delete on purpose: the store must refuse a second delete and
  // answer a count with 0 and an invalid handle status.
  std::string finish() {
    if (ZU_Message_Store_Delete(store) != ZU_Status_SUCCESS) return "delete failed";
    if (ZU_Message_Store_Delete(store) != ZU_Status_INVALID_HANDLE) return "second delete not refused";
    ZU_Status status = 0;
    if (ZU_Message_Store_Count(store, &status) != 0 || status != ZU_Status_INVALID_HANDLE)
      return "deleted store still answers";
    return "";
  }
};

// Runs inside the store's own call, before the model has stepped, so it only records what it saw.
// The refresh is needed because the message may lie in an area carved during that same call.
void notify(ZU_Message_Store_Type store, void *argument, void *message, void *attributes) {
  auto &f = *static_cast<StoreFixture *>(argument);
  f.refresh();
  f.notified++;
  f.last_notified = f.id_of(message);
  const void *expected = f.attribute_size > 0 ? static_cast<uint8_t *>(message) + f.area : nullptr;
  if (store != f.store || f.last_notified < 0 || attributes != expected) f.notify_wrong = true;
}

// Gives 0 to maximum + 1, so exactly one value is too big: with maximum 5, argument 6 gives 6 and
// argument 7 gives 0.
uint32_t write_size(const StoreFixture &f, uint32_t argument) { return argument % (f.maximum + 2); }

// Each row has a name, an optional predicate on the fixture, the real call and the model step. The
// last two must return the same value for the same arguments.
const Operation<StoreFixture> kStoreOperations[] = {
    {"write_message", nullptr,
     [](StoreFixture &f, const Args &a) {
       const uint32_t size = write_size(f, a.a);
       const Bytes message = pattern(size, a.c);
       const Bytes attributes = f.attributes(a.c + 1);
       return int64_t{ZU_Message_Store_Write_Message(
           f.store, a.d % 16 == 0 ? nullptr : message.data(), size,
           a.b % 8 == 0 ? nullptr : attributes.data())};
     },
     [](StoreFixture &f, const Args &a) {
       const uint32_t size = write_size(f, a.a);
       // The order of these checks decides which status wins when several apply. They come before
       // take, so a refused write neither uses a block nor makes the pool grow.
       if (size > f.maximum) return int64_t{ZU_Status_TOO_BIG};
       if (f.attribute_size > 0 && a.b % 8 == 0) return int64_t{ZU_Status_INVALID_PARAMETER};
       // A null message is accepted when the size is 0.
       if (size > 0 && a.d % 16 == 0) return int64_t{ZU_Status_NULL_ARGUMENT};
       const int64_t id = f.take(kMessageReserved);
       if (id < 0) return int64_t{ZU_Status_NO_MEMORY};
       f.blocks[id].size = size;
       f.blocks[id].message = pattern(size, a.c);
       f.blocks[id].attributes = f.attributes(a.c + 1);
       f.enqueue(id);
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"get_storage", nullptr,
     [](StoreFixture &f, const Args &a) {
       void *message = nullptr;
       uint32_t maximum = 0;
       // Without attributes the store must leave this pointer alone, which the check against
       // foreign below confirms.
       void *attributes = f.foreign;
       const ZU_Status status = ZU_Message_Store_Get_Storage(f.store, &message, &maximum, &attributes);
       if (status != ZU_Status_SUCCESS) return int64_t{status};
       f.refresh();
       const void *expected =
           f.attribute_size > 0 ? static_cast<uint8_t *>(message) + f.area : f.foreign;
       if (maximum != f.maximum || attributes != expected) return int64_t{-1};
       // Fills the full maximum because the final size is chosen later, by write_storage.
       const Bytes bytes = pattern(f.maximum, a.a);
       qor_test::copy_bytes(message, bytes.data(), bytes.size());
       const Bytes record = f.attributes(a.a + 1);
       if (f.attribute_size > 0) qor_test::copy_bytes(attributes, record.data(), record.size());
       return f.id_of(message) << 8;
     },
     [](StoreFixture &f, const Args &a) {
       const int64_t id = f.take(kMessageReserved);
       if (id < 0) return int64_t{ZU_Status_NO_MEMORY};
       f.blocks[id].message = pattern(f.maximum, a.a);
       f.blocks[id].attributes = f.attributes(a.a + 1);
       return id << 8;
     }},
    {"write_storage", nullptr,
     [](StoreFixture &f, const Args &a) {
       return int64_t{ZU_Message_Store_Write_Storage(f.store, f.chosen(f.choose(a.a)),
                                                     write_size(f, a.b))};
     },
     [](StoreFixture &f, const Args &a) {
       const int64_t id = f.choose(a.a);
       const uint32_t size = write_size(f, a.b);
       // Free and queued blocks are refused as well as bad addresses, and this is tested before
       // the size.
       if (id < 0 || f.blocks[id].state != kMessageReserved)
         return int64_t{ZU_Status_INVALID_PARAMETER};
       if (size > f.maximum) return int64_t{ZU_Status_TOO_BIG};
       f.blocks[id].size = size;
       // The storage was filled to the maximum, so the message is its first size bytes.
       f.blocks[id].message.resize(size);
       f.enqueue(id);
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"read_message", nullptr,
     [](StoreFixture &f, const Args &a) {
       // Read from the model's queue, which still holds the message that the real call is about to
       // remove.
       const uint32_t first = f.queue.empty() ? 0 : f.blocks[f.queue.front()].size;
       // The modes are no buffer, an exact fit, one byte short, and 100 bytes, which is more than
       // the largest maximum of 20. One byte short of an empty message is 0 and still fits.
       const uint32_t sizes[] = {0, first, first > 0 ? first - 1 : 0, 100};
       const uint32_t mode = a.a % 4;
       // At least one byte, so that data() isn't null when the size is 0 and only mode 0 passes a
       // null buffer.
       Bytes buffer(std::max<uint32_t>(sizes[mode], 1));
       Bytes attributes(f.attribute_size);
       uint32_t size = 0xDEAD;
       const bool with_attributes = a.b & 1;
       const ZU_Status status = ZU_Message_Store_Read_Message(
           f.store, mode == 0 ? nullptr : buffer.data(), sizes[mode], a.c & 1 ? &size : nullptr,
           with_attributes ? attributes.data() : nullptr);
       if (status != ZU_Status_SUCCESS) return int64_t{status};
       if ((a.c & 1) == 0) size = first;
       uint32_t hash = hash_bytes(&size, sizeof size);
       // With no buffer the read returns no bytes to check, so the model's own message goes into
       // the hash.
       hash = hash_bytes(mode == 0 ? f.blocks[f.queue.front()].message.data() : buffer.data(), size, hash);
       if (with_attributes) hash = hash_bytes(attributes.data(), f.attribute_size, hash);
       return int64_t{hash} << 8;
     },
     [](StoreFixture &f, const Args &a) {
       if (f.queue.empty()) return int64_t{ZU_Status_EMPTY};
       const int64_t id = f.queue.front();
       const uint32_t first = f.blocks[id].size;
       const uint32_t mode = a.a % 4;
       // A buffer that is too small leaves the message queued.
       if (mode == 2 && first > 0) return int64_t{ZU_Status_TOO_BIG};
       const int64_t result = f.message_result(id, a.b & 1);
       f.dequeue(id);
       return result;
     }},
    {"access_message", nullptr,
     [](StoreFixture &f, const Args &) {
       void *message = f.foreign;
       uint32_t size = 0xDEAD;
       void *attributes = f.foreign;
       const ZU_Status status = ZU_Message_Store_Access_Message(f.store, &message, &size, &attributes);
       // On an empty queue the store must clear message and size, and must clear the attributes
       // pointer only if it has attributes.
       const void *no_attributes = f.attribute_size > 0 ? nullptr : f.foreign;
       if (status != ZU_Status_SUCCESS)
         return message == nullptr && size == 0 && attributes == no_attributes ? int64_t{status}
                                                                               : int64_t{-1};
       f.refresh();
       const int64_t id = f.id_of(message);
       const void *expected =
           f.attribute_size > 0 ? static_cast<uint8_t *>(message) + f.area : f.foreign;
       if (id < 0 || attributes != expected || size != f.blocks[id].size) return int64_t{-1};
       return id << 8;
     },
     [](StoreFixture &f, const Args &) {
       return f.queue.empty() ? int64_t{ZU_Status_EMPTY} : f.queue.front() << 8;
     }},
    {"delete_message", nullptr,
     [](StoreFixture &f, const Args &a) {
       return int64_t{ZU_Message_Store_Delete_Message(f.store, f.chosen(f.choose(a.a)))};
     },
     [](StoreFixture &f, const Args &a) {
       const int64_t id = f.choose(a.a);
       if (id < 0) return int64_t{ZU_Status_INVALID_PARAMETER};
       // Deleting a block that is already free changes nothing and still succeeds.
       if (f.blocks[id].state == kMessageQueued)
         f.dequeue(id);
       else if (f.blocks[id].state == kMessageReserved)
         f.release(id);
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"delete_next_message", nullptr,
     [](StoreFixture &f, const Args &) {
       return int64_t{ZU_Message_Store_Delete_Next_Message(f.store)};
     },
     [](StoreFixture &f, const Args &) {
       if (!f.queue.empty()) f.dequeue(f.queue.front());
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"lock", [](const StoreFixture &f) { return f.held < 3; },
     [](StoreFixture &f, const Args &) { return int64_t{ZU_Message_Store_Lock(f.store)}; },
     [](StoreFixture &f, const Args &) {
       // A store created without locking doesn't count levels: locking it twice leaves 1.
       f.held = f.locked ? f.held + 1 : 1;
       return int64_t{ZU_Status_SUCCESS};
     }},
    {"unlock", nullptr,
     [](StoreFixture &f, const Args &) { return int64_t{ZU_Message_Store_Unlock(f.store)}; },
     [](StoreFixture &f, const Args &) {
       // Without locking, an unlock that has no matching lock succeeds; with locking it is an
       // error and the level stays 0.
       if (!f.locked) {
         f.held = 0;
         return int64_t{ZU_Status_SUCCESS};
       }
       if (f.held == 0) return int64_t{ZU_Status_PORT_ERROR};
       f.held--;
       return int64_t{ZU_Status_SUCCESS};
     }},
};

}  // namespace

std::string run_message_store_script(Script &script) {
  StoreFixture f;
  f.maximum = 1 + script.below(20);
  // Rounds up to a multiple of four: 5 gives 8 / 4 * 4 = 8, and 4 gives 7 / 4 * 4 = 4.
  f.area = (f.maximum + 3) / 4 * 4;
  const uint32_t initial = 1 + script.below(3);
  f.grow = script.below(3);
  f.order = kCompares[script.below(3)];
  // A compare function gets 4 to 8 attribute bytes, since compare_difference reads a four-byte
  // word; without one, 0 to 7 will do.
  f.attribute_size = f.order != nullptr ? 4 + script.below(5) : script.below(8);
  f.locked = script.below(2) == 1;
  const bool notifying = script.below(2) == 1;
  ZU_Status status = 99;
  f.store = ZU_Message_Store_Create(f.maximum, initial, f.grow, f.attribute_size, f.locked,
                                    f.order, notifying ? notify : nullptr, &f, &status);
  if (f.store == nullptr || status != ZU_Status_SUCCESS) return "create failed";
  f.notifying = notifying;
  // Mirrors the blocks that creating the store has already carved.
  f.add_blocks(initial);
  std::string result = drive(f, kStoreOperations, script);
  // finish deletes the store itself, so this covers a run that ended with a difference.
  if (!result.empty()) ZU_Message_Store_Delete(f.store);
  return result;
}

}  // namespace qor_test
