// The transfer functions as one table over blocks with guard bytes: every
// case states the local and device bytes before and after, and nothing
// outside the two regions may change. Refused cases expect both regions
// unchanged. Byte patterns assume a little-endian host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qor/zu_memory_mapped.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A write that strays up to 16 bytes outside a block lands in guard bytes and is detected; one
// that strays further may not be. The guard value also differs from the 0x00, 0x55 and 0xFF fills
// used for the blocks, so the two are easy to tell apart in a dump.
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xEE;

// A region of `bytes` placed `offset` bytes past a 16-byte aligned start,
// with guard bytes on both sides.
class Guarded {
 public:
  // The extra 16 bytes pay for alignment, since aligned() may skip up to 15 bytes at the front.
  // With 15 skipped, offset 3 and size 8, the storage is 59 bytes, the region covers 34 to 41, and
  // 17 guard bytes remain behind it.
  Guarded(const Bytes &content, size_t offset) : offset_(offset), size_(content.size()) {
    storage_.assign(kGuard * 2 + offset + size_ + 16, kGuardByte);
    std::memcpy(region(), content.data(), size_);
  }
  // The pointer stays valid while the object lives, because storage_ is not resized after
  // construction.
  uint8_t *region() { return aligned() + kGuard + offset_; }
  Bytes content() { return Bytes(region(), region() + size_); }
  // Checks from the aligned start to the end of the storage and skips only the region itself. The
  // bytes that offset_ adds count as guard too: with offset 3, 19 bytes ahead of the region are
  // checked. The padding before the aligned start is not looked at.
  bool guards_intact() {
    const uint8_t *begin = aligned();
    const uint8_t *end = storage_.data() + storage_.size();
    for (const uint8_t *p = begin; p < end; ++p) {
      if (p >= region() && p < region() + size_) continue;
      if (*p != kGuardByte) return false;
    }
    return true;
  }

 private:
  uint8_t *aligned() {
    auto address = reinterpret_cast<uintptr_t>(storage_.data());
    // An address ending in 8 moves forward by 8. The outer remainder turns the 16 of an already
    // aligned address into 0, which keeps the skip within the spare bytes.
    return storage_.data() + ((16 - address % 16) % 16);
  }
  Bytes storage_;
  size_t offset_;
  size_t size_;
};

// The rows fill this aggregate by position, so reordering fields would silently change the meaning
// of the neighbouring integers.
struct TransferCase {
  std::string name;
  zu_memory_mapped_transfer_function function;
  // The types are width codes, not sizes: 0, 1, 2 and 3 stand for elements of 1, 2, 4 and 8 bytes.
  // Strides are in bytes, from the start of one element to the start of the next.
  uint32_t local_type, local_stride, device_type, device_stride, count;
  size_t device_offset;  // bytes past an aligned address
  uint32_t operation;
  // 0 means no override, and the descriptor's count applies.
  uint32_t count_override;
  ZU_Status expected;
  Bytes local_before, device_before;
  // A refused case can leave both empty. The region keeps its full size either way, so bytes
  // behind the last element must be listed as well.
  Bytes local_after, device_after;  // empty: unchanged
};

// These are function pointers of one shared type, which lets the table store them and the loops
// below run over them in a braced list.
const auto general = zu_memory_mapped_transfer_memory_copy;
const auto bytewise = zu_memory_mapped_transfer_byte_memory_copy;
const auto wordwise = zu_memory_mapped_transfer_int_memory_copy;
const auto block = zu_memory_mapped_transfer_memcpy_memory_copy;

// The parentheses matter: with braces the vector would hold two elements, the size and the value.
Bytes filled(size_t size, uint8_t value) { return Bytes(size, value); }

std::vector<TransferCase> cases() {
  // In the first row, 2-byte elements at local offsets 0, 2 and 4 go to device offsets 0, 8 and
  // 16. Each writes 4 bytes, the upper two zero, and the 0xFF in the gaps must survive. In the
  // last two rows stride times count is 0x100000000 and 0x180000000, while the blocks hold only a
  // few bytes, so the refusal has to come before memory is touched.
  std::vector<TransferCase> table = {
      {"general 2-byte stride 2 to 4-byte stride 8 zero-extends into every second word", general,
       1, 2, 2, 8, 3, 0, ZU_MEMORY_MAPPED_WRITE, 0, ZU_Status_SUCCESS,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, filled(24, 0xFF), {},
       {0x01, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x04, 0x00, 0x00,
        0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"general 8-byte to 1-byte keeps the lowest byte", general, 3, 8, 0, 1, 3, 0,
       ZU_MEMORY_MAPPED_WRITE, 0, ZU_Status_SUCCESS,
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
        0x08, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80},
       filled(4, 0xFF), {}, {0x88, 0x01, 0xF0, 0xFF}},
      {"general read widens 1-byte device elements to 4-byte local ones", general, 2, 4, 0, 1, 2,
       0, ZU_MEMORY_MAPPED_READ, 0, ZU_Status_SUCCESS, filled(8, 0x55), {0xAB, 0xCD},
       {0xAB, 0x00, 0x00, 0x00, 0xCD, 0x00, 0x00, 0x00}, {}},
      {"general 8-byte elements at an unaligned device address", general, 3, 8, 3, 8, 2, 3,
       ZU_MEMORY_MAPPED_WRITE, 0, ZU_Status_SUCCESS,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, filled(16, 0),
       {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"general 2-byte device elements at an odd address, read", general, 1, 2, 1, 4, 2, 1,
       ZU_MEMORY_MAPPED_READ, 0, ZU_Status_SUCCESS, filled(4, 0),
       {0x10, 0x20, 0x99, 0x99, 0x30, 0x40}, {0x10, 0x20, 0x30, 0x40}, {}},
      {"byte copy, count override 0 copies the descriptor's count", bytewise, 0, 1, 0, 1, 4, 0,
       ZU_MEMORY_MAPPED_WRITE, 0, ZU_Status_SUCCESS, {1, 2, 3, 4}, filled(5, 0), {},
       {1, 2, 3, 4, 0}},
      {"byte copy, count override 3 copies 3 elements", bytewise, 0, 1, 0, 1, 4, 0,
       ZU_MEMORY_MAPPED_WRITE, 3, ZU_Status_SUCCESS, {1, 2, 3, 4}, filled(4, 0), {},
       {1, 2, 3, 0}},
      {"byte copy, count override above the count is refused", bytewise, 0, 1, 0, 1, 4, 0,
       ZU_MEMORY_MAPPED_WRITE, 5, ZU_Status_INVALID_PARAMETER, {1, 2, 3, 4, 5}, filled(5, 0), {},
       {}},
      {"word copy to an unaligned device address", wordwise, 2, 4, 2, 4, 2, 1,
       ZU_MEMORY_MAPPED_WRITE, 0, ZU_Status_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8}, filled(8, 0), {},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"word copy reads", wordwise, 2, 4, 2, 4, 2, 0, ZU_MEMORY_MAPPED_READ, 0,
       ZU_Status_SUCCESS, filled(8, 0), {8, 7, 6, 5, 4, 3, 2, 1}, {8, 7, 6, 5, 4, 3, 2, 1}, {}},
      {"word copy refuses a stride of 8", wordwise, 2, 8, 2, 4, 2, 0, ZU_MEMORY_MAPPED_READ, 0,
       ZU_Status_INVALID_PARAMETER, filled(16, 0), filled(8, 9), {}, {}},
      {"block copy reads count bytes", block, 0, 1, 0, 1, 5, 3, ZU_MEMORY_MAPPED_READ, 0,
       ZU_Status_SUCCESS, filled(5, 0), {5, 4, 3, 2, 1}, {5, 4, 3, 2, 1}, {}},
      {"block copy refuses 2-byte elements", block, 1, 2, 1, 2, 2, 0, ZU_MEMORY_MAPPED_WRITE, 0,
       ZU_Status_INVALID_PARAMETER, filled(4, 1), filled(4, 0), {}, {}},
      {"a transfer size beyond 32 bits is refused", general, 0, 0x80000000u, 0, 1, 2, 0,
       ZU_MEMORY_MAPPED_READ, 0, ZU_Status_INVALID_PARAMETER, filled(4, 0), filled(2, 7), {}, {}},
      {"a device span beyond 32 bits is refused", general, 0, 1, 0, 0x80000000u, 3, 0,
       ZU_MEMORY_MAPPED_WRITE, 0, ZU_Status_INVALID_PARAMETER, filled(3, 1), filled(4, 0), {}, {}},
  };
  // Refused for every operation, 0 and 1 included.
  for (uint32_t operation = 0; operation <= 3; ++operation) {
    // Goes into the case name so that a failure trace tells the four rounds apart.
    const std::string op = " (operation " + std::to_string(operation) + ")";
    // Operations that move no data must still have their layout checked, so these rows expect the
    // refusal even where a valid descriptor would succeed.
    table.push_back({"byte copy refuses a local stride of 2" + op, bytewise, 0, 2, 0, 1, 2, 0,
                     operation, 0, ZU_Status_INVALID_PARAMETER, filled(4, 1), filled(2, 0), {}, {}});
    // Stride 16 and a 16-byte local block leave room for a wide element, so it is the width code
    // that has to cause the refusal.
    table.push_back({"a local width code of 4 is refused" + op, general, 4, 16, 0, 1, 1, 0,
                     operation, 0, ZU_Status_INVALID_PARAMETER, filled(16, 1), filled(1, 0), {}, {}});
    table.push_back({"a device width code of 7 is refused" + op, general, 0, 1, 7, 1, 1, 0,
                     operation, 0, ZU_Status_INVALID_PARAMETER, filled(1, 1), filled(1, 0), {}, {}});
  }
  for (auto function : {general, bytewise, wordwise, block}) {
    // The word copy needs 4-byte elements at stride 4. Given the byte layout it could refuse for
    // that reason, and the operation 4 row would pass without testing the operation.
    const bool words = function == wordwise;
    // 4 is the first value past the range 0 to 3 that the loop above covers.
    table.push_back({"operation 4 is refused", function, words ? 2u : 0u, words ? 4u : 1u,
                     words ? 2u : 0u, words ? 4u : 1u, 1, 0, 4, 0, ZU_Status_INVALID_PARAMETER,
                     filled(4, 1), filled(4, 0), {}, {}});
    // The local block holds ones and the device block zeros, so a copy in either direction would
    // show up as a changed region.
    table.push_back({"operations 0 and 1 move nothing", function, words ? 2u : 0u,
                     words ? 4u : 1u, words ? 2u : 0u, words ? 4u : 1u, 1, 0,
                     ZU_MEMORY_MAPPED_SHUTDOWN, 0, ZU_Status_SUCCESS, filled(4, 1), filled(4, 0),
                     {}, {}});
  }
  return table;
}

TEST(MemoryMappedTransfer, TableOfCases) {
  for (const TransferCase &c : cases()) {
    SCOPED_TRACE(c.name);
    // The local block starts aligned in this table; only the device side is shifted.
    Guarded local(c.local_before, 0);
    Guarded device(c.device_before, c.device_offset);
    const zu_memory_mapped_device_structure descriptor{
        local.region(), c.local_type,   c.local_stride, device.region(),
        c.device_type,  c.device_stride, c.count};
    // The null local override makes the function use the descriptor's own local address.
    EXPECT_EQ(c.function(&descriptor, c.operation, nullptr, c.count_override), c.expected);
    EXPECT_EQ(local.content(), c.local_after.empty() ? c.local_before : c.local_after);
    EXPECT_EQ(device.content(), c.device_after.empty() ? c.device_before : c.device_after);
    EXPECT_TRUE(local.guards_intact());
    EXPECT_TRUE(device.guards_intact());
  }
}

TEST(MemoryMappedTransfer, LocalOverrideReplacesTheLocalAddress) {
  uint8_t device[4] = {9, 8, 7, 6};
  uint8_t other[4] = {};
  // The local address is null, so the read can succeed only by using the override. The count
  // override of 0 leaves the descriptor's count of 4 in force.
  const zu_memory_mapped_device_structure descriptor{nullptr, 0, 1, device, 0, 1, 4};
  EXPECT_EQ(zu_memory_mapped_transfer_byte_memory_copy(&descriptor, ZU_MEMORY_MAPPED_READ, other,
                                                       0),
            ZU_Status_SUCCESS);
  EXPECT_EQ(Bytes(other, other + 4), (Bytes{9, 8, 7, 6}));
}

TEST(MemoryMappedTransfer, MissingAddressesAndDescriptorsAreRefused) {
  uint8_t memory[4] = {1, 2, 3, 4};
  const zu_memory_mapped_device_structure no_local{nullptr, 0, 1, memory, 0, 1, 4};
  const zu_memory_mapped_device_structure no_device{memory, 0, 1, nullptr, 0, 1, 4};
  // The word copy is left out because these descriptors describe 1-byte elements, which would give
  // it another reason to refuse.
  for (auto function : {general, bytewise, block}) {
    EXPECT_EQ(function(&no_local, ZU_MEMORY_MAPPED_READ, nullptr, 0), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(function(&no_device, ZU_MEMORY_MAPPED_WRITE, nullptr, 0),
              ZU_Status_INVALID_PARAMETER);
    // Initialising needs no memory.
    EXPECT_EQ(function(&no_local, ZU_MEMORY_MAPPED_INITIALIZE, nullptr, 0), ZU_Status_SUCCESS);
    // A missing descriptor has a status of its own, distinct from a descriptor that lacks an
    // address.
    EXPECT_EQ(function(nullptr, ZU_MEMORY_MAPPED_READ, nullptr, 0), ZU_Status_NULL_ARGUMENT);
  }
  // The same array is the device side of one descriptor and the local side of the other, so this
  // one check covers both.
  EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{1, 2, 3, 4}));
}

// The four calls run their operation through the given function.
struct Recorded {
  const zu_memory_mapped_device_structure *device;
  uint32_t operation;
  void *local_override;
  uint32_t count_override;
};
// A plain function pointer cannot carry state, so the recorder leaves its arguments here for the
// test to read.
Recorded last_call;
ZU_Status recording_transfer(const zu_memory_mapped_device_structure *device, uint32_t operation,
                             void *local_override, uint32_t count_override) {
  last_call = {device, operation, local_override, count_override};
  // An arbitrary value that the calls must hand back unchanged.
  return 77;
}

TEST(MemoryMappedTransfer, CallsRunTheirOperationThroughTheFunction) {
  const zu_memory_mapped_device_structure descriptor{};
  int marker = 0;
  struct Row {
    // One signature for four calls whose parameters differ in number and order. Lambdas without
    // captures convert to it; those for initialize and shutdown drop the overrides, those for read
    // and write reorder them.
    ZU_Status (*call)(const zu_memory_mapped_device_structure *, zu_memory_mapped_transfer_function,
                      void *, uint32_t);
    uint32_t operation;
    bool passes_overrides;
  };
  const Row rows[] = {
      {[](const zu_memory_mapped_device_structure *d, zu_memory_mapped_transfer_function f, void *,
          uint32_t) { return zu_memory_mapped_initialize(d, f); },
       ZU_MEMORY_MAPPED_INITIALIZE, false},
      {[](const zu_memory_mapped_device_structure *d, zu_memory_mapped_transfer_function f, void *,
          uint32_t) { return zu_memory_mapped_shutdown(d, f); },
       ZU_MEMORY_MAPPED_SHUTDOWN, false},
      {[](const zu_memory_mapped_device_structure *d, zu_memory_mapped_transfer_function f,
          void *local, uint32_t count) { return zu_memory_mapped_read(d, local, count, f); },
       ZU_MEMORY_MAPPED_READ, true},
      {[](const zu_memory_mapped_device_structure *d, zu_memory_mapped_transfer_function f,
          void *local, uint32_t count) { return zu_memory_mapped_write(d, local, count, f); },
       ZU_MEMORY_MAPPED_WRITE, true},
  };
  for (const Row &row : rows) {
    // Cleared for each row, so that a call which never reached the recorder cannot pass on the
    // previous row's values.
    last_call = {};
    EXPECT_EQ(row.call(&descriptor, recording_transfer, &marker, 3), 77u);
    EXPECT_EQ(last_call.device, &descriptor);
    EXPECT_EQ(last_call.operation, row.operation);
    // Calls without override parameters must pass null and 0, the values that select the
    // descriptor's own address and count.
    EXPECT_EQ(last_call.local_override, row.passes_overrides ? &marker : nullptr);
    EXPECT_EQ(last_call.count_override, row.passes_overrides ? 3u : 0u);
    // A missing transfer function is reported as a status instead of being called.
    EXPECT_EQ(row.call(&descriptor, nullptr, &marker, 3), ZU_Status_NULL_ARGUMENT);
  }
}

}  // namespace
