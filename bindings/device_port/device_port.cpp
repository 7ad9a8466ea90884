// The device port interface: dispatch through a record's table of
// operations, with chunked reads and writes.
//
// Ownership: dev_port_if_SelectDevice allocates one table per record and
// hands it to the caller with the record; nothing here frees it. The write
// timeouts set through a table are kept beside it, keyed by the table's
// address, under one mutex (timeouts are set rarely, and a chunked write
// looks its bound up once). A chunked read owns its temporary buffer for the
// length of the call.
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bindings/device_port/device_port_internal.hpp"
#include "core/port/port_internal.hpp"
#include "qor/zu_log.h"
#include "qor/zu_thread.h"

namespace qor_internal {
namespace {

// The one kind whose placeholder reports a chunk limit of 55 bytes; the others report no limit.
// The choice is made both in the Kinds constructor and when an installed table is removed, so both
// places must agree.
constexpr uint32_t kKindWithShortChunks = 11;
constexpr uint32_t kShortChunk = 55;

// The placeholders: nothing opens, nothing moves, and everything else is
// "not supported".
int32_t placeholder_open() { return -1; }
int32_t placeholder_read(int32_t, void *, uint32_t) { return -1; }
int32_t placeholder_write(int32_t, const void *, uint32_t) { return -1; }
ZU_Status placeholder_status(int32_t) { return ZU_Status_WRONG_DIRECTION; }
ZU_Status placeholder_timeout(int32_t, uint32_t) { return ZU_Status_WRONG_DIRECTION; }
// The largest uint32_t, so every length that dev_port_if_Read and dev_port_if_Write accept (at
// most INT32_MAX) goes through in a single call, never in chunks.
uint32_t placeholder_unlimited_chunk(int32_t) { return 0xFFFFFFFFu; }
uint32_t placeholder_short_chunk(int32_t) { return kShortChunk; }
// All zero, so words[0] never becomes the 1 that wait_until_ready looks for: a 56-byte write
// through the short-chunk placeholder waits out its bound and then returns -1.
dev_port_if_state_structure placeholder_state(int32_t) { return {}; }

// Initialization is by position, so the order must follow the structure's declaration. The same
// chunk function fills both the read and the write limit.
constexpr dev_port_if_operations_structure placeholder_table(uint32_t (*chunk)(int32_t)) {
  return {placeholder_open,  placeholder_read,    placeholder_write,   placeholder_status,
          placeholder_status, placeholder_timeout, chunk,              placeholder_timeout,
          chunk,             placeholder_state,   placeholder_state};
}

constexpr dev_port_if_operations_structure kPlaceholder = placeholder_table(placeholder_unlimited_chunk);
constexpr dev_port_if_operations_structure kShortChunkPlaceholder =
    placeholder_table(placeholder_short_chunk);

// What each kind's selection copies.
struct Kinds {
  // Borrowed pointers: an installed table must stay alive as long as its kind can be selected,
  // because its contents are copied only at selection.
  const dev_port_if_operations_structure *table[DEV_PORT_IF_DEVICE_KINDS];
  Kinds() {
    for (uint32_t kind = 0; kind < DEV_PORT_IF_DEVICE_KINDS; ++kind)
      table[kind] = kind == kKindWithShortChunks ? &kShortChunkPlaceholder : &kPlaceholder;
  }
};
Kinds &kinds() {
  static Kinds instance;
  return instance;
}

struct WriteTimeouts {
  // Guards by_table. The keys are only compared, never dereferenced, so an entry can outlast its
  // table until dev_port_if_SelectDevice gets the same address again.
  std::mutex guard;
  std::unordered_map<const void *, uint32_t> by_table;
};
WriteTimeouts &write_timeouts() {
  static WriteTimeouts instance;
  return instance;
}

// Returns a copy and lets go of the mutex before the caller starts waiting, so a slow device does
// not hold up threads that set timeouts. A table without an entry gets the default bound.
uint32_t readiness_wait_ms(const dev_port_if_operations_structure *table) {
  WriteTimeouts &timeouts = write_timeouts();
  std::lock_guard lock(timeouts.guard);
  const auto found = timeouts.by_table.find(table);
  return found != timeouts.by_table.end() ? found->second : kDefaultReadinessWaitMs;
}

// Asks the write-readiness state until it reports ready, with short sleeps,
// for at most `wait_ms`.
bool wait_until_ready(const dev_port_if_operations_structure &table, int32_t handle,
                      uint32_t wait_ms) {
  const Deadline deadline(wait_ms);
  for (;;) {
    // Asked before the clock is looked at, so a device that is ready now passes even when the
    // bound has already run out.
    if (table.write_readiness_state(handle).words[0] == 1) return true;
    if (!deadline.infinite() && MonotonicClock::now() >= deadline.at()) return false;
    ZU_Thread_Delay(1);
  }
}

// A byte count from a driver that asked for `asked`: -1 when it is negative
// or larger than asked.
int32_t within(int32_t result, uint32_t asked) {
  // The sign is tested first, since a negative result cast to unsigned would be a huge count. With
  // 55 asked, 60 becomes -1 and 0 stays 0; the chunked read relies on this to copy no more than
  // its buffer holds.
  return result < 0 || static_cast<uint32_t>(result) > asked ? -1 : result;
}

}  // namespace

const dev_port_if_operations_structure *device_kind_operations(uint32_t kind) {
  return kind < DEV_PORT_IF_DEVICE_KINDS ? kinds().table[kind] : nullptr;
}

// Replaces what later selections of the kind copy; records selected earlier keep their own copy. A
// null table puts the kind's placeholder back, and false means the kind is out of range.
bool set_device_kind_operations(uint32_t kind, const dev_port_if_operations_structure *operations) {
  if (kind >= DEV_PORT_IF_DEVICE_KINDS) return false;
  kinds().table[kind] = operations != nullptr
                            ? operations
                            : (kind == kKindWithShortChunks ? &kShortChunkPlaceholder : &kPlaceholder);
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// Reads the record's kind and fills in its operations. On failure the record is left as it was; on
// success the old operations pointer is overwritten, so a caller selecting again must first free
// or keep the earlier table.
QOR_API ZU_Status dev_port_if_SelectDevice(dev_port_if_device_structure *device) {
  if (device == nullptr) return ZU_Status_NULL_ARGUMENT;
  const dev_port_if_operations_structure *source = device_kind_operations(device->kind);
  if (source == nullptr) return ZU_Status_INVALID_DEVICE;
  auto *table =
      static_cast<dev_port_if_operations_structure *>(ZU_Allocate(sizeof(dev_port_if_operations_structure)));
  if (table == nullptr) return ZU_Status_NO_MEMORY;
  *table = *source;
  {
    // A table at an address an earlier, freed one had starts without its timeout.
    WriteTimeouts &timeouts = write_timeouts();
    std::lock_guard lock(timeouts.guard);
    timeouts.by_table.erase(table);
  }
  device->operations = table;
  return ZU_Status_SUCCESS;
}

// The record comes by value, so the handle from open goes to post_open and is not written back;
// the other calls use the handle that the caller's record carries.
QOR_API ZU_Status dev_port_if_Open(dev_port_if_device_structure device) {
  const dev_port_if_operations_structure *table = device.operations;
  // Both steps are checked before either runs, so a table without post_open never gets as far as
  // opening the device.
  if (table == nullptr || table->open == nullptr || table->post_open == nullptr)
    return ZU_Status_INVALID_DEVICE;
  const int32_t handle = table->open();
  if (handle < 0) return ZU_Status_PORT_ERROR;
  return table->post_open(handle);
}

QOR_API ZU_Status dev_port_if_Close(dev_port_if_device_structure device) {
  const dev_port_if_operations_structure *table = device.operations;
  if (table == nullptr || table->close == nullptr) return ZU_Status_INVALID_DEVICE;
  return table->close(device.handle);
}

QOR_API ZU_Status dev_port_if_Set_Timeout_Read(dev_port_if_device_structure device,
                                               uint32_t timeout_ms) {
  const dev_port_if_operations_structure *table = device.operations;
  if (table == nullptr || table->set_read_timeout == nullptr) return ZU_Status_INVALID_DEVICE;
  return table->set_read_timeout(device.handle, timeout_ms);
}

QOR_API ZU_Status dev_port_if_Set_Timeout_Write(dev_port_if_device_structure device,
                                                uint32_t timeout_ms) {
  const dev_port_if_operations_structure *table = device.operations;
  if (table == nullptr || table->set_write_timeout == nullptr) return ZU_Status_INVALID_DEVICE;
  {
    // Stored under the table's address, so copies of a record share the bound, and stored before
    // the driver is asked, so it holds even if the driver refuses the timeout. The lock ends
    // before the driver call.
    WriteTimeouts &timeouts = write_timeouts();
    std::lock_guard lock(timeouts.guard);
    timeouts.by_table[table] = timeout_ms;
  }
  return table->set_write_timeout(device.handle, timeout_ms);
}

QOR_API int32_t dev_port_if_Read(dev_port_if_device_structure device, void *buffer,
                                 uint32_t length) {
  const dev_port_if_operations_structure *table = device.operations;
  if (table == nullptr || table->read == nullptr || table->maximum_read_chunk == nullptr) return -1;
  // The count is returned as int32_t, which caps the length; a null buffer is accepted only with
  // length 0.
  if (length > INT32_MAX || (buffer == nullptr && length != 0)) return -1;
  const int32_t handle = device.handle;
  const uint32_t maximum = table->maximum_read_chunk(handle);
  if (length <= maximum) return within(table->read(handle, buffer, length), length);
  if (maximum == 0) return -1;

  const uint32_t chunk_room = std::min(maximum, length);
  auto *chunk = static_cast<uint8_t *>(ZU_Allocate(chunk_room));
  if (chunk == nullptr) return -1;
  uint32_t total = 0;
  bool failed = false;
  // Asking for 120 bytes with a limit of 55 reads 55, 55 and 10. A short chunk does not end the
  // loop: after 55 and 20, the next read asks for 45. Only a zero count or a failure stops it
  // early.
  while (total < length) {
    const uint32_t asked = std::min(chunk_room, length - total);
    std::memset(chunk, 0, asked);
    const int32_t got = within(table->read(handle, chunk, asked), asked);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    std::memcpy(static_cast<uint8_t *>(buffer) + total, chunk, static_cast<uint32_t>(got));
    total += static_cast<uint32_t>(got);
  }
  ZU_Free(chunk);
  // Bytes that arrived before a failure are still delivered: 55 read and then an error returns 55,
  // and -1 is left for a failure with nothing read.
  return failed && total == 0 ? -1 : static_cast<int32_t>(total);
}

// Returns the full length or -1, never a partial count. After a failure in a later chunk, the
// earlier chunks have already gone to the driver.
QOR_API int32_t dev_port_if_Write(dev_port_if_device_structure device, const void *buffer,
                                  uint32_t length) {
  const dev_port_if_operations_structure *table = device.operations;
  if (table == nullptr || table->write == nullptr || table->maximum_write_chunk == nullptr)
    return -1;
  if (length > INT32_MAX || (buffer == nullptr && length != 0)) return -1;
  const int32_t handle = device.handle;
  const uint32_t maximum = table->maximum_write_chunk(handle);
  // A write that fits one chunk goes straight to the driver without asking for readiness.
  if (length <= maximum)
    return table->write(handle, buffer, length) == static_cast<int32_t>(length)
               ? static_cast<int32_t>(length)
               : -1;
  if (maximum == 0 || table->write_readiness_state == nullptr) return -1;

  // Looked up once, but the bound applies to each chunk anew: 120 bytes with a limit of 55 go out
  // as 55, 55 and 10, with up to three full waits.
  const uint32_t wait_ms = readiness_wait_ms(table);
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t size = std::min(maximum, length - offset);
    if (!wait_until_ready(*table, handle, wait_ms)) return -1;
    if (table->write(handle, bytes + offset, size) != static_cast<int32_t>(size)) return -1;
    offset += size;
  }
  return static_cast<int32_t>(length);
}

// Either output may be null and is then skipped. A missing table or operation gives an all-zero
// state, which cannot be told from a driver reporting zeros.
QOR_API void dev_port_if_GetState(dev_port_if_device_structure device,
                                  dev_port_if_state_structure *state,
                                  dev_port_if_state_structure *write_readiness) {
  const dev_port_if_operations_structure *table = device.operations;
  if (state != nullptr)
    *state = table != nullptr && table->device_state != nullptr ? table->device_state(device.handle)
                                                                : dev_port_if_state_structure{};
  if (write_readiness != nullptr)
    *write_readiness = table != nullptr && table->write_readiness_state != nullptr
                           ? table->write_readiness_state(device.handle)
                           : dev_port_if_state_structure{};
}

}  // extern "C"
