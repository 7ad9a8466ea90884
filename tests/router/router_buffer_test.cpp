// Router buffer pools: the framework's counting and accessors, and the fixed,
// growing and allocate-per-buffer modules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "qor/port.h"
#include "qor/zu_log.h"
#include "qor/zu_router_buffer.h"
#include "router/router_buffer_internal.hpp"

namespace {

using Buffer = routerProtocolHeaderStructure;
using qor_internal::FixedBinState;
using qor_internal::fixed_pool_bin_state;

// A pool made from a module and a list of size classes, deleted at the end.
class Pool {
 public:
  // The configuration holds a pointer into entries_, not a copy, so the list is moved into the
  // member first. A failed creation leaves a null pool and the reason in status(), which lets
  // tests look at refusals.
  Pool(const zu_router_buffer_operations_structure *module,
       std::vector<zu_router_buffer_pool_entry> entries)
      : entries_(std::move(entries)) {
    configuration_.number_of_entries = static_cast<uint32_t>(entries_.size());
    configuration_.entries = entries_.data();
    // The default member values are set before this body runs, so the 99 in status_ is replaced by
    // what the call reports and does not overwrite it.
    pool_ = ZU_Router_Buffer_Create(module, &configuration_, &status_);
  }
  // A null pool means that creation failed or that remove() has already deleted it. Otherwise the
  // delete must succeed, which makes it a check at the end of every test that uses this class.
  ~Pool() {
    if (pool_ != nullptr) {
      EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    }
  }
  ZU_Router_Buffer_Type get() const { return pool_; }
  ZU_Status status() const { return status_; }
  // Deletes the pool now (for tests of what happens afterwards).
  void remove() {
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    // Without this the destructor would delete the pool again, get an invalid handle status and
    // fail the test. It also means that get() returns null from here on, so a test that needs the
    // dead handle must take it beforehand.
    pool_ = nullptr;
  }

 private:
  // Must live as long as configuration_, which points into it.
  std::vector<zu_router_buffer_pool_entry> entries_;
  zu_router_buffer_configuration_structure configuration_{};
  ZU_Status status_ = 99;
  ZU_Router_Buffer_Type pool_ = nullptr;
};

// The fixed module holds the buffers it was created with and makes a caller wait when they are
// out. The growing one adds a buffer to a class that has run dry, and the per-buffer one allocates
// for each obtain and has no classes.
const zu_router_buffer_operations_structure *fixed() { return zu_get_router_buffer_linkedlist(); }
const zu_router_buffer_operations_structure *growing() {
  return zu_get_router_buffer_linkedlistmalloc();
}
const zu_router_buffer_operations_structure *per_buffer() { return zu_get_router_buffer_malloc(); }

// Works for pools of the fixed module only. The bin number is the position of the size class in
// the list given to Pool. A failed lookup is recorded but does not stop the caller.
FixedBinState bin_state(ZU_Router_Buffer_Type pool, uint32_t bin) {
  FixedBinState state{};
  EXPECT_TRUE(fixed_pool_bin_state(pool, bin, &state));
  return state;
}

// Waits (bounded) until a thread is parked on a fixed bin: its waiting count
// is raised before the wait and lowered only once a buffer is taken.
bool wait_for_waiters(ZU_Router_Buffer_Type pool, uint32_t bin, uint32_t waiters) {
  // The limit is generous so that a slow machine does not fail the test, and a thread that never
  // waits gives false instead of a hang.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (bin_state(pool, bin).waiting < waiters) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RouterBufferRecord, MessageAreaFollowsTheRouterHeader) {
  EXPECT_EQ(sizeof(zu_router_message_header_structure), 8u);
  // The 8-byte router header is the last member of the record and no padding follows it, so the
  // message bytes start right where the record ends. ZU_Router_Buffer_Get_Buffer relies on this.
  EXPECT_EQ(offsetof(Buffer, router_header) + 8, sizeof(Buffer));
  EXPECT_EQ(ZU_ROUTER_BUFFER_PRIVATE_OFFSET % ZU_ROUTER_PRIVATE_DATA_ALIGNMENT, 0u);
  EXPECT_EQ(offsetof(zu_router_message_header_structure, header_length), 2u);
  EXPECT_EQ(offsetof(zu_router_message_header_structure, size), 4u);
}

// Each refusal has to return null and a status that tells the reason. The fixed and growing
// modules read the configuration in the same way and share most cases; they part over a size class
// without buffers.
TEST(RouterBufferCreate, RefusesBadModulesAndConfigurations) {
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Router_Buffer_Create(nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);

  for (auto module : {fixed(), growing()}) {
    EXPECT_EQ(ZU_Router_Buffer_Create(module, nullptr, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
    // Claims two entries but gives no array.
    zu_router_buffer_configuration_structure no_entries{2, nullptr};
    EXPECT_EQ(ZU_Router_Buffer_Create(module, &no_entries, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
    // 0xFFFFFFF0 plus 16 is already 2^32, so adding the record and the slack does not fit in 32
    // bits. A wrapped element size would give tiny elements for a huge capacity.
    zu_router_buffer_pool_entry huge_buffer{1, 0xFFFFFFF0u};
    zu_router_buffer_configuration_structure too_big{1, &huge_buffer};
    EXPECT_EQ(ZU_Router_Buffer_Create(module, &too_big, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_TOO_BIG);
    // More buffers than the signed free count can hold.
    zu_router_buffer_pool_entry many[2] = {{0x7FFFFFFFu, 0}, {0x7FFFFFFFu, 0}};
    // Each count fits a signed 32-bit number, but the sum, 4294967294, is about twice the largest
    // one, 2147483647. The check has to look at the total and not only at each class.
    zu_router_buffer_configuration_structure too_many{2, many};
    EXPECT_EQ(ZU_Router_Buffer_Create(module, &too_many, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_TOO_BIG);
    // Only two entries stand behind this count of 100000, so it must be refused before the list is
    // walked, or the walk would run past the array.
    zu_router_buffer_configuration_structure absurd{100000, many};
    EXPECT_EQ(ZU_Router_Buffer_Create(module, &absurd, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  }
  // The fixed module cannot grow, so a size class without buffers is refused.
  zu_router_buffer_pool_entry empty_class{0, 64};
  zu_router_buffer_configuration_structure empty{1, &empty_class};
  EXPECT_EQ(ZU_Router_Buffer_Create(fixed(), &empty, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  // The growing module accepts the same empty class and starts with no free buffers; it makes the
  // first one when it is asked for.
  Pool growing_from_nothing(growing(), {{0, 64}});
  EXPECT_EQ(growing_from_nothing.status(), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(growing_from_nothing.get()), 0);
}

TEST(RouterBufferCreate, CountsTheFreeBuffersOfEveryModule) {
  Pool a(fixed(), {{3, 64}, {2, 1024}});
  Pool b(growing(), {{3, 64}, {2, 1024}});
  Pool c(per_buffer(), {});
  ASSERT_NE(a.get(), nullptr);
  ASSERT_NE(b.get(), nullptr);
  ASSERT_NE(c.get(), nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(a.get()), 5);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(b.get()), 5);
  // -1 stands for no limit, since this module has no stock to count. The other two report 3 + 2 =
  // 5.
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(c.get()), -1);
  for (auto *pool : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Statistics(pool), 0u);
  }
}

TEST(RouterBufferHandles, DeadOrNullHandlesAreRefused) {
  EXPECT_EQ(ZU_Router_Buffer_Delete(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Buffer_Obtain(nullptr, 1), nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(nullptr), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(nullptr), 0);
  EXPECT_EQ(ZU_Router_Buffer_Get_Statistics(nullptr), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Buffer(nullptr), nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Buffer_Size(nullptr), 0u);
  // 0 is the answer for a refusal here, where a successful call returns the previous size.
  EXPECT_EQ(ZU_Router_Buffer_Set_Buffer_Size(nullptr, 1), 0u);
  ZU_Router_Buffer_Release(nullptr);

  ZU_Status status = 0;
  // A null configuration is accepted by the per-buffer module, unlike the other two, because it
  // has no size classes to read.
  ZU_Router_Buffer_Type pool = ZU_Router_Buffer_Create(per_buffer(), nullptr, &status);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
  // The handle is recognised as dead after the delete, and the free count becomes 0 instead of the
  // -1 of a living per-buffer pool.
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Buffer_Obtain(pool, 1), nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool), 0);
}

// Every module hands out a buffer with every field set afresh, whatever the
// previous holder of the same memory left in it.
TEST(RouterBufferObtain, EveryFieldIsSetAfresh) {
  // With a single buffer in the class, the second round of the linked pools gets the memory that
  // the first round has written over. A field that obtain forgot to set would then show the old
  // value.
  Pool a(fixed(), {{1, 128}});
  Pool b(growing(), {{1, 128}});
  Pool c(per_buffer(), {});
  for (auto *pool : {a.get(), b.get(), c.get()}) {
    SCOPED_TRACE(pool == a.get() ? "fixed" : pool == b.get() ? "growing" : "per buffer");
    for (int round = 0; round < 2; ++round) {
      Buffer *buffer = ZU_Router_Buffer_Obtain(pool, 100);
      ASSERT_NE(buffer, nullptr);
      // This mark says that the buffer is in no queue. Release looks at it, so a stale link would
      // make the buffer impossible to give back.
      EXPECT_EQ(buffer->list_node.next, ZU_DLIST_UNLINKED);
      EXPECT_EQ(buffer->pool, pool);
      EXPECT_EQ(buffer->data_size, 100u);
      EXPECT_EQ(buffer->media_address, 0u);
      EXPECT_EQ(buffer->quality_of_service, 0u);
      EXPECT_EQ(buffer->router_header.type, 0u);
      EXPECT_EQ(buffer->router_header.flags, 0u);
      EXPECT_EQ(buffer->router_header.header_length, 8u);
      EXPECT_EQ(buffer->router_header.size, 0u);
      // The per-buffer module allocates to measure, so capacity and element size are the 100 asked
      // for. The linked modules report the size of the class, 128, and the full element with its
      // record and slack.
      if (pool == c.get()) {
        EXPECT_EQ(buffer->capacity, 100u);
        EXPECT_EQ(buffer->element_size, 100u);
      } else {
        EXPECT_EQ(buffer->capacity, 128u);
        EXPECT_EQ(buffer->element_size, qor_internal::linked_element_size(128));
      }
      // What the first holder leaves behind.
      buffer->media_address = 7;
      buffer->quality_of_service = ZU_ROUTER_QOS_RELIABLE;
      // Type 8, flags 3, header length 24 and size 99 all differ from the values checked above, so
      // the next round notices each one that is not reset.
      buffer->router_header = {8, 3, 24, 99};
      ZU_Router_Buffer_Release(buffer);
    }
  }
}

TEST(RouterBufferObtain, ElementsAreAlignedAndHoldTheirSlack) {
  for (uint32_t size : {0u, 1u, 7u, 63u, 64u, 1000u}) {
    // An element holds the record, the data and the slack, rounded up to the record's alignment,
    // because the elements of a class have to be usable as records wherever they lie.
    const uint32_t element = qor_internal::linked_element_size(size);
    EXPECT_GE(element, size + ZU_ROUTER_BUFFER_ELEMENT_SLACK + sizeof(Buffer));
    EXPECT_EQ(element % alignof(Buffer), 0u);
  }
  // Odd sizes, which would put later elements at misaligned addresses if they were not rounded.
  // All five requests ask for 5 bytes: the first three use up the 13-byte class and the last two
  // fall to the 5-byte one, so both classes are looked at.
  Pool pool(fixed(), {{3, 13}, {2, 5}});
  std::vector<Buffer *> held;
  for (int i = 0; i < 5; ++i) {
    Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), 5);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % alignof(Buffer), 0u);
    held.push_back(buffer);
  }
  for (Buffer *buffer : held) ZU_Router_Buffer_Release(buffer);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 5);
}

TEST(RouterBufferObtain, ASizeAboveEveryClassIsRefusedAtOnce) {
  Pool a(fixed(), {{1, 64}, {1, 256}});
  Pool b(growing(), {{1, 64}, {1, 256}});
  Pool empty_fixed(fixed(), {});
  for (auto *pool : {a.get(), b.get(), empty_fixed.get()}) {
    ASSERT_NE(pool, nullptr);
    // No release could ever satisfy this size, so even the fixed module must answer instead of
    // waiting. If it waited, this single thread would hang.
    EXPECT_EQ(ZU_Router_Buffer_Obtain(pool, 257), nullptr);
    EXPECT_EQ(ZU_Router_Buffer_Obtain(pool, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  }
  Pool c(per_buffer(), {});
  // The per-buffer pool has no classes; a size whose element would not fit
  // the address space is refused before any allocation.
  if (sizeof(void *) == 4) {
    EXPECT_EQ(ZU_Router_Buffer_Obtain(c.get(), 0xFFFFFFFFu), nullptr);
  }
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(c.get()), 0u);
}

// A size equal to a class's buffer size fits that class; one byte more needs
// the next; 0 fits the first.
TEST(RouterBufferObtain, ClassBoundaries) {
  const struct {
    uint32_t size;
    uint32_t capacity;  // 0: refused
  } cases[] = {{0, 64}, {1, 64}, {64, 64}, {65, 256}, {256, 256}, {257, 0}};
  // Each buffer goes back before the next request, so a class never runs out and the capacity
  // depends on the size alone. For example, 64 still gets a 64-byte buffer, and 65 moves on to
  // 256.
  for (auto module : {fixed(), growing()}) {
    Pool pool(module, {{2, 64}, {2, 256}});
    ASSERT_NE(pool.get(), nullptr);
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "size " << c.size);
      Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), c.size);
      if (c.capacity == 0) {
        EXPECT_EQ(buffer, nullptr);
        continue;
      }
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(buffer->capacity, c.capacity);
      EXPECT_EQ(ZU_Router_Buffer_Get_Buffer_Size(buffer), c.size);
      ZU_Router_Buffer_Release(buffer);
    }
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 4);
  }
}

TEST(RouterBufferAccessors, ReadAndSetTheDataSize) {
  Pool pool(fixed(), {{1, 64}});
  Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), 10);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Buffer(buffer),
            reinterpret_cast<uint8_t *>(&buffer->router_header) + 8);
  EXPECT_EQ(ZU_Router_Buffer_Get_Buffer_Size(buffer), 10u);
  // Returns the size before the change, here 10, and not the new one. As 0 is also the answer for
  // a refusal, the size is read back after each call.
  EXPECT_EQ(ZU_Router_Buffer_Set_Buffer_Size(buffer, 64), 10u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Buffer_Size(buffer), 64u);
  // Beyond the capacity: refused, nothing changes.
  EXPECT_EQ(ZU_Router_Buffer_Set_Buffer_Size(buffer, 65), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Buffer_Size(buffer), 64u);
  std::memset(ZU_Router_Buffer_Get_Buffer(buffer), 0xA5, 64);  // the whole capacity is usable
  ZU_Router_Buffer_Release(buffer);
}

// A buffer that outlives its pool (the allocate-per-buffer and growing
// modules do not free buffers that are out) is refused by every accessor.
TEST(RouterBufferAccessors, ABufferOfADeletedPoolIsRefused) {
  for (auto module : {per_buffer(), growing()}) {
    // The growing pool starts empty, so the buffer below is one it has to allocate. The fixed
    // module is left out because its buffers do not outlive the pool.
    Pool pool(module, {{0, 64}});
    Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), 32);
    ASSERT_NE(buffer, nullptr);
    // Deleting a pool succeeds while one of its buffers is still out; remove() checks the status.
    pool.remove();
    EXPECT_EQ(ZU_Router_Buffer_Get_Buffer(buffer), nullptr);
    EXPECT_EQ(ZU_Router_Buffer_Get_Buffer_Size(buffer), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Set_Buffer_Size(buffer, 1), 0u);
    // The record is still readable because the delete left this memory alone. Its unchanged size
    // shows that the refused call wrote nothing.
    EXPECT_EQ(buffer->data_size, 32u);
    ZU_Router_Buffer_Release(buffer);  // changes nothing
    ZU_Free(buffer);                   // the test's own clean-up of the orphan
  }
}

// The second buffer stays out during the double release. If the repeat were counted, allocations
// would drop from 1 to 0 and the free count would rise from 1 to 2, and both are checked.
TEST(RouterBufferRelease, ASecondReleaseChangesNoCount) {
  Pool a(fixed(), {{2, 64}});
  Pool b(growing(), {{2, 64}});
  for (auto *pool : {a.get(), b.get()}) {
    Buffer *first = ZU_Router_Buffer_Obtain(pool, 10);
    Buffer *second = ZU_Router_Buffer_Obtain(pool, 10);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ZU_Router_Buffer_Release(first);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 1u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool), 1);
    ZU_Router_Buffer_Release(first);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 1u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool), 1);
    ZU_Router_Buffer_Release(second);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool), 2);
  }
  FixedBinState state = bin_state(a.get(), 0);
  EXPECT_EQ(state.in_use, 0u);
  EXPECT_EQ(state.on_free_list, 2u);
  // The high-water mark is the most buffers that were out at once. It stays at 2 after both have
  // come back.
  EXPECT_EQ(state.high_water, 2u);
}

// A buffer that sits in a layer's queue (its list node linked) is not taken
// back by any module: freeing or re-listing it would corrupt that queue.
TEST(RouterBufferRelease, ABufferInAQueueIsRefused) {
  Pool a(fixed(), {{1, 64}});
  Pool b(growing(), {{1, 64}});
  Pool c(per_buffer(), {});
  for (auto *pool : {a.get(), b.get(), c.get()}) {
    Buffer *buffer = ZU_Router_Buffer_Obtain(pool, 10);
    ASSERT_NE(buffer, nullptr);
    zu_dlist queue;
    zu_dlist_init(&queue);
    ASSERT_NE(zu_dlist_add_at_end(&queue, &buffer->list_node), nullptr);
    // Refused because the list node is linked, so the buffer stays counted as out. A layer must
    // take a buffer off its queue before releasing it.
    ZU_Router_Buffer_Release(buffer);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 1u);
    // Removal marks the node as unlinked again, and that is what lets the second release through.
    zu_dlist_remove(&queue, &buffer->list_node);
    ZU_Router_Buffer_Release(buffer);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  }
}

TEST(RouterBufferRelease, AForeignRecordIsRefusedByTheLinkedListModules) {
  Pool a(fixed(), {{1, 64}});
  Pool b(growing(), {{1, 64}});
  for (auto *pool : {a.get(), b.get()}) {
    Buffer *real = ZU_Router_Buffer_Obtain(pool, 10);
    ASSERT_NE(real, nullptr);
    // A record on the test's own stack that names the right pool and a real capacity. Its list
    // node is marked as unlinked first, so that the refusal comes from the wrong element size and
    // not from the check for queued buffers.
    Buffer fake{};
    zu_dlist_init_node(&fake.list_node);
    fake.pool = pool;
    fake.capacity = 64;
    fake.element_size = 12345;  // no element of either pool has this shape
    ZU_Router_Buffer_Release(&fake);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 1u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool), 0);
    ZU_Router_Buffer_Release(real);
  }
  // The fixed module goes by address: even a well-shaped copy is refused.
  Buffer *real = ZU_Router_Buffer_Obtain(a.get(), 10);
  ASSERT_NE(real, nullptr);
  // Has the same fields as a real buffer, element size included, so only its address gives it
  // away. The growing pool is not tried with such a copy.
  Buffer copy = *real;
  ZU_Router_Buffer_Release(&copy);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(a.get()), 1u);
  ZU_Router_Buffer_Release(real);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(a.get()), 0u);
}

// The atomic pointer is written by the waiting thread and read here. The test must see the waiter
// counted before it checks that nothing has been handed out, or that check would pass merely
// because the thread had not started.
TEST(RouterBufferFixed, AThirdObtainWaitsForARelease) {
  Pool pool(fixed(), {{2, 64}});
  Buffer *first = ZU_Router_Buffer_Obtain(pool.get(), 10);
  Buffer *second = ZU_Router_Buffer_Obtain(pool.get(), 10);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(bin_state(pool.get(), 0).exhausted);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 0);

  std::atomic<Buffer *> third{nullptr};
  std::thread waiter([&] { third = ZU_Router_Buffer_Obtain(pool.get(), 10); });
  ASSERT_TRUE(wait_for_waiters(pool.get(), 0, 1));
  EXPECT_EQ(third.load(), nullptr);
  // The waiter holds no pool lock: the pool answers other calls meanwhile.
  EXPECT_EQ(ZU_Router_Buffer_Get_Statistics(pool.get()), 0u);
  // A size above every class is refused even while the pool is exhausted and another thread waits.
  EXPECT_EQ(ZU_Router_Buffer_Obtain(pool.get(), 65), nullptr);
  ZU_Router_Buffer_Release(second);
  waiter.join();
  // Only one buffer came back, so the waiter must hold that very one. The count of 2 below is made
  // up of it and the first buffer.
  EXPECT_EQ(third.load(), second);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 2u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 0);
  EXPECT_EQ(bin_state(pool.get(), 0).waiting, 0u);
  ZU_Router_Buffer_Release(first);
  ZU_Router_Buffer_Release(third.load());
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 2);
}

TEST(RouterBufferFixed, AnExhaustedSearchWaitsOnTheSmallestLargeEnoughClass) {
  // The larger class comes first on purpose: a search in array order gives the 1024 buffer to the
  // first request for 100 bytes and the 128 one to the second. Waiting follows another rule and
  // goes by the smallest fitting size, which is bin 1.
  Pool pool(fixed(), {{1, 1024}, {1, 128}});
  Buffer *large = ZU_Router_Buffer_Obtain(pool.get(), 100);
  Buffer *small = ZU_Router_Buffer_Obtain(pool.get(), 100);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(large->capacity, 1024u);
  EXPECT_EQ(small->capacity, 128u);

  std::atomic<Buffer *> third{nullptr};
  std::thread waiter([&] { third = ZU_Router_Buffer_Obtain(pool.get(), 100); });
  ASSERT_TRUE(wait_for_waiters(pool.get(), 1, 1));
  EXPECT_EQ(bin_state(pool.get(), 0).waiting, 0u);

  // The 1024 buffer comes back and stays there: the waiter waits for a 128.
  ZU_Router_Buffer_Release(large);
  // Only the 1024 class holds 1000 bytes. Getting it back at once shows that the waiter did not
  // take it, although it would have been large enough.
  Buffer *again = ZU_Router_Buffer_Obtain(pool.get(), 1000);
  EXPECT_EQ(again, large);
  EXPECT_EQ(third.load(), nullptr);
  EXPECT_EQ(bin_state(pool.get(), 1).waiting, 1u);

  // This release ends the wait. The join has to come after it, or the test would wait for a thread
  // that nothing can wake.
  ZU_Router_Buffer_Release(small);
  waiter.join();
  EXPECT_EQ(third.load(), small);
  ZU_Router_Buffer_Release(again);
  ZU_Router_Buffer_Release(third.load());
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 2);
}

TEST(RouterBufferFixed, SearchesClassesInArrayOrder) {
  Pool pool(fixed(), {{1, 64}, {1, 512}, {1, 256}});
  // Each entry: requested size, capacity expected.
  const struct {
    uint32_t size;
    uint32_t capacity;
  } cases[] = {{300, 512}, {10, 64}, {10, 256}};
  std::vector<Buffer *> held;
  for (const auto &c : cases) {
    Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), c.size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->capacity, c.capacity) << "size " << c.size;
    held.push_back(buffer);
  }
  for (Buffer *buffer : held) ZU_Router_Buffer_Release(buffer);
}

// Many threads share a pool with fewer buffers than threads: every obtain is
// eventually served and every count ends where it began.
TEST(RouterBufferFixed, ThreadsSharingAScarcePoolAllFinish) {
  // Five buffers for eight threads. A thread holds at most one buffer at a time and releases it
  // without waiting for anything else, so a waiting thread is served in the end.
  Pool pool(fixed(), {{3, 64}, {2, 256}});
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Sizes alternate within a thread and differ between neighbouring threads. 32 fits both
        // classes, while 200 fits only the one with two buffers, so that class is the more
        // contested.
        Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), (t + i) % 2 == 0 ? 32 : 200);
        // A null result is not counted, so it shows up as a total below 8 * 300 = 2400.
        if (buffer == nullptr) continue;
        ZU_Router_Buffer_Get_Buffer(buffer)[0] = static_cast<uint8_t>(t);
        ++served;
        ZU_Router_Buffer_Release(buffer);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(served.load(), kThreads * kRounds);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 5);
  for (uint32_t bin = 0; bin < 2; ++bin) {
    FixedBinState state = bin_state(pool.get(), bin);
    EXPECT_EQ(state.in_use, 0u);
    EXPECT_EQ(state.waiting, 0u);
    EXPECT_EQ(state.on_free_list, state.number_of_buffers);
    EXPECT_FALSE(state.exhausted);
  }
}

// Counts the library's calls to the allocation handler. It is a global because the handler is a
// plain function without captures.
std::atomic<int> library_allocations{0};
int count_allocation(void *, size_t) {
  ++library_allocations;
  return 0;
}

// Buffers are on every message's path: the fixed pool hands them out and
// takes them back without allocating.
TEST(RouterBufferFixed, ObtainAndReleaseAllocateNothing) {
  Pool pool(fixed(), {{4, 256}, {2, 2048}});
  std::vector<Buffer *> held;
  // Reserved before counting starts, so the six entries of a round fit and the vector itself does
  // not allocate inside the measured loop.
  held.reserve(8);
  // Installed only after the pool exists, since creating it does allocate.
  port_Set_Memory_Alloc_Handler_Callback(count_allocation);
  for (int round = 0; round < 100; ++round) {
    // These six sizes use the pool up exactly: 10, 200, 256 and 30 take the four 256 buffers, and
    // 1500 and 2048 take the two large ones. One more request would wait forever, as nothing else
    // releases.
    for (uint32_t size : {10u, 200u, 256u, 1500u, 30u, 2048u})
      held.push_back(ZU_Router_Buffer_Obtain(pool.get(), size));
    for (Buffer *buffer : held) ZU_Router_Buffer_Release(buffer);
    held.clear();
  }
  // The handler is shared by the whole program, so it must be taken out before other tests
  // allocate.
  port_Set_Memory_Alloc_Handler_Callback(nullptr);
  EXPECT_EQ(library_allocations.load(), 0);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 6);
}

TEST(RouterBufferGrowing, GrowsWhenAClassRunsDry) {
  Pool pool(growing(), {{1, 64}});
  Buffer *first = ZU_Router_Buffer_Obtain(pool.get(), 10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 0);
  Buffer *second = ZU_Router_Buffer_Obtain(pool.get(), 64);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // The new buffer goes straight to the caller and does not pass through the free count. It joins
  // the free list on release, which is why the pool ends with 2 buffers after starting with 1.
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 0);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 2u);
  ZU_Router_Buffer_Release(first);
  ZU_Router_Buffer_Release(second);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 2);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 0u);
}

TEST(RouterBufferGrowing, UsesOnlyTheFirstClassLargeEnough) {
  Pool pool(growing(), {{1, 1024}, {1, 128}});
  Buffer *a = ZU_Router_Buffer_Obtain(pool.get(), 100);
  Buffer *b = ZU_Router_Buffer_Obtain(pool.get(), 100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->capacity, 1024u);
  EXPECT_EQ(b->capacity, 1024u);  // grown in the first class, the 128 one untouched
  ZU_Router_Buffer_Release(a);
  ZU_Router_Buffer_Release(b);
  // Two buffers of 1024, one of them grown, and the 128 one that was not used. A fixed pool with
  // these classes would have given the 128 buffer to the second request.
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 3);
}

TEST(RouterBufferPerBuffer, ReportsUnlimitedAndCountsOutstanding) {
  Pool pool(per_buffer(), {});
  std::vector<Buffer *> held;
  for (uint32_t size : {0u, 1u, 100u, 70000u}) {
    Buffer *buffer = ZU_Router_Buffer_Obtain(pool.get(), size);
    ASSERT_NE(buffer, nullptr);
    // Fills exactly the size asked for, so a memory checker would notice an area that is too
    // short. A size of 0 still yields a buffer.
    std::memset(ZU_Router_Buffer_Get_Buffer(buffer), 0x5A, size);
    held.push_back(buffer);
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), -1);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), held.size());
  }
  while (!held.empty()) {
    ZU_Router_Buffer_Release(held.back());
    // Taken off the list before the checks, so that held.size() is again the number of buffers
    // still out.
    held.pop_back();
    EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), -1);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), held.size());
  }
}

// A module without the optional operations still makes a working pool.
TEST(RouterBufferModule, MissingOperationsAreHandled) {
  // All operations are null here, so creation has to skip the missing ones, obtain has to return
  // null and statistics have to read 0.
  const zu_router_buffer_operations_structure bare{};
  ZU_Status status = 99;
  ZU_Router_Buffer_Type pool = ZU_Router_Buffer_Create(&bare, nullptr, &status);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Obtain(pool, 1), nullptr);
  EXPECT_EQ(ZU_Router_Buffer_Get_Statistics(pool), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

ZU_Status refuse_initialize(ZU_Router_Buffer_Type, const void *) { return 77; }
// Asks for 4096 bytes, so that a refused creation has memory of some size to give back.
uint32_t ask_much(const void *) { return 4096; }

TEST(RouterBufferModule, AFailingInitializeLeavesNothingBehind) {
  zu_router_buffer_operations_structure refusing{};
  refusing.size = ask_much;
  refusing.initialize = refuse_initialize;
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Router_Buffer_Create(&refusing, nullptr, &status), nullptr);
  // Creation passes on the status of the module unchanged instead of using one of its own.
  EXPECT_EQ(status, 77u);  // the leak check after the test sees the mutex and record gone
}

}  // namespace

TEST(RouterBufferWithoutWaiting, AnExhaustedFixedPoolAnswersAtOnce) {
  // This runs in a single thread, so an obtain that waited would hang the test.
  Pool pool(fixed(), {{1, 64}, {1, 256}});
  Buffer *small = qor_internal::obtain_buffer_without_waiting(pool.get(), 10);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->capacity, 64u);
  // The first class is empty: the next class that holds the size serves.
  Buffer *large = qor_internal::obtain_buffer_without_waiting(pool.get(), 10);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->capacity, 256u);
  EXPECT_EQ(qor_internal::obtain_buffer_without_waiting(pool.get(), 10), nullptr);
  // The failed call leaves no trace in the waiting count. A count left behind would make the pool
  // believe that a thread is still parked there.
  EXPECT_EQ(bin_state(pool.get(), 0).waiting, 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 2u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 0);
  ZU_Router_Buffer_Release(small);
  Buffer *again = qor_internal::obtain_buffer_without_waiting(pool.get(), 64);
  EXPECT_EQ(again, small);
  // The same memory was last used for 10 bytes, so 64 shows that the data size is set from the new
  // request.
  EXPECT_EQ(again->data_size, 64u);
  EXPECT_EQ(qor_internal::obtain_buffer_without_waiting(pool.get(), 257), nullptr);
  ZU_Router_Buffer_Release(again);
  ZU_Router_Buffer_Release(large);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Free_Buffers(pool.get()), 2);
}

TEST(RouterBufferWithoutWaiting, TheOtherModulesServeAsUsualAndADeadPoolNothing) {
  for (const auto *module : {growing(), per_buffer()}) {
    // The second obtain is beyond the one free buffer, but the growing module may still allocate:
    // not waiting does not mean not growing. The per-buffer module makes no use of the class.
    Pool pool(module, {{1, 64}});
    Buffer *first = qor_internal::obtain_buffer_without_waiting(pool.get(), 10);
    Buffer *second = qor_internal::obtain_buffer_without_waiting(pool.get(), 10);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool.get()), 2u);
    ZU_Router_Buffer_Release(first);
    ZU_Router_Buffer_Release(second);
  }
  Pool gone(fixed(), {{1, 64}});
  // Saved before remove(), after which get() returns null. The last check is about a deleted pool,
  // not a null handle.
  ZU_Router_Buffer_Type dead = gone.get();
  gone.remove();
  EXPECT_EQ(qor_internal::obtain_buffer_without_waiting(dead, 10), nullptr);
}
