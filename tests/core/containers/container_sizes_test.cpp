// Mended: the size computations of the containers' creators wrapped into
// short blocks (item sizes near 2^32, counts on 32-bit hosts, products past
// 2^64, message areas rounded up past 32 bits). Each row below would wrap on
// the host it runs on; every one is refused with 5 before any memory is asked
// for (the i686 preset runs the 32-bit rows, the sanitizer builds check that
// nothing is touched).
#include <gtest/gtest.h>

#include <cstdint>

#include "core/containers/message_store/block_pool.hpp"
#include "qor/zu_message_store.h"
#include "qor/zu_pooled_containers.h"

namespace {

// Drives the containers' creators through one table of oversized requests, each row pairing a
// creating call with the matching deleting call. The single test walks the table, skips the rows
// that need a 32-bit size_t on wider hosts, and expects a null object together with the
// invalid-parameter status. A row's delete function runs only when a creator returns an object
// after all, so that a failing row does not also leak.
constexpr bool kNarrowHost = sizeof(size_t) == 4;

// Both functions are plain pointers, so the lambdas in the table must capture nothing; each row
// spells out its own numbers instead.
struct WrappingSize {
  const char *what;
  bool narrow_host_only;  // wraps only where size_t is 32 bits
  void *(*create)(ZU_Status *status);
  void (*destroy)(void *made);
};

// Returns void * rather than the list handle, which lets the list rows below use lambdas without a
// written return type.
void *list(uint32_t item_size, uint32_t initial, uint32_t grow, ZU_Status *status) {
  return ZU_List_Create(ZU_LIST_MAXIMUM_LISTS, item_size, initial, grow, status);
}

// Only the four values that enter the size are left open; the remaining arguments are the same for
// each store row.
void *store(uint32_t maximum, uint32_t initial, uint32_t grow, uint32_t attributes,
            ZU_Status *status) {
  return ZU_Message_Store_Create(maximum, initial, grow, attributes, 1, nullptr, nullptr, nullptr,
                                 status);
}

// Some rows reach the limit by their payload alone: 64 bytes times 0x04000000 blocks is exactly
// 2^32, and 0x80000000 plus 0x80000000 is 2^32, which a 32-bit sum would keep as 0. Others stop
// just short and need the overhead of each item: 0xFFFFFFFF times 0xFFFFFFFF is 2^64 - 2^33 + 1,
// which three more bytes per item carry past 2^64. A check of the bare product would let those
// through.
const WrappingSize kSizes[] = {
    {"list: items near 2^32 times a count near 2^32", false,
     [](ZU_Status *s) { return list(0xFFFFFFF0u, 0xFFFFFFFFu, 0, s); },
     [](void *m) { ZU_List_Delete(static_cast<ZU_List_Type>(m)); }},
    {"list: a grow block past 2^64", false,
     [](ZU_Status *s) { return list(0xFFFFFFFFu, 1, 0xFFFFFFFFu, s); },
     [](void *m) { ZU_List_Delete(static_cast<ZU_List_Type>(m)); }},
    {"list: one item near 2^32 and its header", true,
     [](ZU_Status *s) { return list(0xFFFFFFF8u, 1, 0, s); },
     [](void *m) { ZU_List_Delete(static_cast<ZU_List_Type>(m)); }},
    {"list: many small items", true, [](ZU_Status *s) { return list(16, 0x08000000u, 0, s); },
     [](void *m) { ZU_List_Delete(static_cast<ZU_List_Type>(m)); }},
    {"hash table: buckets and items past 2^64", false,
     [](ZU_Status *s) -> void * {
       // The written return type makes the lambda convert to the create pointer, whatever handle
       // type the creator itself returns.
       return ZU_HashTable_Create(0, 0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu, 0, s);
     },
     [](void *m) { ZU_HashTable_Delete(static_cast<ZU_HashTable_Type>(m)); }},
    {"hash table: buckets past 32 bits", true,
     [](ZU_Status *s) -> void * { return ZU_HashTable_Create(0, 0x20000000u, 8, 1, 0, s); },
     [](void *m) { ZU_HashTable_Delete(static_cast<ZU_HashTable_Type>(m)); }},
    {"hash table: a grow block past 2^64", false,
     [](ZU_Status *s) -> void * {
       // The initial count is only 1, so the refusal has to come from the grow size, at creation
       // and not at the first growth.
       return ZU_HashTable_Create(1, 16, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, s);
     },
     [](void *m) { ZU_HashTable_Delete(static_cast<ZU_HashTable_Type>(m)); }},
    {"tree: items past 2^64", false,
     [](ZU_Status *s) -> void * { return ZU_Tree_Create(0, 0xFFFFFFF0u, 0xFFFFFFFFu, 0, s); },
     [](void *m) { ZU_Tree_Delete(static_cast<ZU_Tree_Type>(m)); }},
    {"tree: one item near 2^32", true,
     [](ZU_Status *s) -> void * { return ZU_Tree_Create(1, 0xFFFFFFF0u, 1, 0, s); },
     [](void *m) { ZU_Tree_Delete(static_cast<ZU_Tree_Type>(m)); }},
    {"store: a maximum rounding up to 2^32", false,
     [](ZU_Status *s) { return store(0xFFFFFFFDu, 1, 0, 0, s); },
     [](void *m) { ZU_Message_Store_Delete(static_cast<ZU_Message_Store_Type>(m)); }},
    {"store: the largest maximum", false,
     [](ZU_Status *s) { return store(0xFFFFFFFFu, 1, 0, 0, s); },
     [](void *m) { ZU_Message_Store_Delete(static_cast<ZU_Message_Store_Type>(m)); }},
    {"store: message and attributes past 32 bits", false,
     [](ZU_Status *s) { return store(0x80000000u, 1, 0, 0x80000000u, s); },
     [](void *m) { ZU_Message_Store_Delete(static_cast<ZU_Message_Store_Type>(m)); }},
    {"store: attributes rounding up past 32 bits", false,
     [](ZU_Status *s) { return store(16, 1, 0, 0xFFFFFFFFu, s); },
     [](void *m) { ZU_Message_Store_Delete(static_cast<ZU_Message_Store_Type>(m)); }},
    {"store: a grow block past the largest object", false,
     [](ZU_Status *s) { return store(0xFFFFFE00u, 1, 0xFFFFFFFFu, 0, s); },
     [](void *m) { ZU_Message_Store_Delete(static_cast<ZU_Message_Store_Type>(m)); }},
    {"store: many blocks", true, [](ZU_Status *s) { return store(64, 0x04000000u, 0, 0, s); },
     [](void *m) { ZU_Message_Store_Delete(static_cast<ZU_Message_Store_Type>(m)); }},
    {"block pool: elements near 2^32", false,
     [](ZU_Status *s) -> void * { return qor_internal::block_pool_Create(0xFFFFFFF8u, 1, 0, s); },
     [](void *m) { qor_internal::block_pool_Delete(static_cast<qor_internal::block_pool *>(m)); }},
};

TEST(ContainerSizes, SizesThatWouldWrapAreRefused) {
  int run = 0;
  for (const WrappingSize &row : kSizes) {
    // On a 64-bit host these sizes fit, so the creator could succeed and really take gigabytes.
    if (row.narrow_host_only && !kNarrowHost) continue;
    // 99 is a preset that differs from the expected status, so a creator that returns null without
    // writing its status still fails the row.
    ZU_Status status = 99;
    void *made = row.create(&status);
    EXPECT_EQ(made, nullptr) << row.what;
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER) << row.what;
    if (made != nullptr) row.destroy(made);
    ++run;
  }
  // Eleven rows apply to every host and five more to 32-bit ones, so a 64-bit run counts 11 and a
  // 32-bit run 16. Removing a general row means lowering this number.
  EXPECT_GE(run, 11);
}

}  // namespace
