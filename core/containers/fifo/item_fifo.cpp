// ZU_FIFO: fixed-size items in a byte ring that never fills completely (an
// add is taken only while the bytes held stay below the ring size), so equal
// read and write positions always mean empty. No lock: the caller serialises.
#include <algorithm>
#include <new>

#include "core/containers/container_memory.hpp"
#include "core/containers/fifo/ring_arithmetic.hpp"
#include "core/objects/object.hpp"
#include "qor/zu_fifo.h"

using namespace qor_internal;

namespace {

// The ring holds this many extra bytes beyond the items.
constexpr uint64_t kRingSlack = 4;

void advance(uint32_t &index, uint32_t by, uint32_t size) {
  const uint64_t moved = uint64_t{index} + by;
  index = static_cast<uint32_t>(moved >= size ? moved - size : moved);
}

}  // namespace

extern "C" {

QOR_API ZU_FIFO_Type ZU_FIFO_Create(uint32_t item_size, uint32_t item_count, uint32_t overwrite,
                                    ZU_Status *status) {
  const uint64_t ring_size = uint64_t{item_size} * item_count + kRingSlack;
  const std::optional<size_t> ring_bytes = block_bytes(0, ring_size, 1);
  if (item_size == 0 || item_count == 0 || ring_size > UINT32_MAX || !ring_bytes) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  void *record = allocate_object_block(kBlockItemFifo, sizeof(ZU_FIFO));
  void *ring = record != nullptr ? allocate_container_bytes(*ring_bytes) : nullptr;
  if (ring == nullptr) {
    if (record != nullptr) free_object_block(record, kBlockItemFifo, sizeof(ZU_FIFO));
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *fifo = new (record) ZU_FIFO{};
  fifo->item_size = item_size;
  fifo->ring_size = static_cast<uint32_t>(ring_size);
  fifo->overwrite = overwrite;
  fifo->ring = static_cast<uint8_t *>(ring);
  mark_live(fifo);
  set_status(status, ZU_Status_SUCCESS);
  return fifo;
}

QOR_API ZU_Status ZU_FIFO_Delete(ZU_FIFO_Type fifo) {
  if (!is_live(fifo)) return ZU_Status_INVALID_HANDLE;
  mark_dead(fifo);
  free_container_block(fifo->ring);
  free_object_block(fifo, kBlockItemFifo, sizeof(ZU_FIFO));
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_FIFO_Clear(ZU_FIFO_Type fifo) {
  if (!is_live(fifo)) return ZU_Status_INVALID_HANDLE;
  fifo->write_index = 0;
  fifo->read_index = 0;
  fifo->reserved = 0;
  fifo->bytes_held = 0;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_FIFO_Add_Bytes(ZU_FIFO_Type fifo, const void *data, uint32_t count) {
  if (!is_live(fifo)) return ZU_Status_INVALID_HANDLE;
  if (data == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (count == 0) return ZU_Status_INVALID_PARAMETER;
  const bool fits = uint64_t{fifo->bytes_held} + count < fifo->ring_size;
  if (!fits && fifo->overwrite == 0) return ZU_Status_NO_MEMORY;
  if (count % fifo->item_size != 0) return ZU_Status_NOT_ALLOWED;
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (!fits) {
    if (count >= fifo->ring_size) {
      // More than the ring can hold at all: only the newest whole items that
      // fit stay, and everything held before goes.
      const uint32_t kept = (fifo->ring_size - 1) / fifo->item_size * fifo->item_size;
      bytes += count - kept;
      count = kept;
      fifo->read_index = fifo->write_index;
      fifo->bytes_held = 0;
    } else {
      // The fewest whole oldest items that bring the total below the ring size.
      const uint32_t excess = fifo->bytes_held + count - fifo->ring_size;
      const uint32_t drop = (excess / fifo->item_size + 1) * fifo->item_size;
      advance(fifo->read_index, drop, fifo->ring_size);
      fifo->bytes_held -= drop;
    }
  }
  if (circular_copy(bytes, count, Dummy_Source_Index, count, fifo->ring, fifo->ring_size,
                    &fifo->write_index, fifo->read_index, count) != 0)
    return ZU_Status_NO_MEMORY;  // not reached: the room was checked above
  fifo->bytes_held += count;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_FIFO_Add(ZU_FIFO_Type fifo, const void *item) {
  if (!is_live(fifo)) return ZU_Status_INVALID_HANDLE;
  return ZU_FIFO_Add_Bytes(fifo, item, fifo->item_size);
}

QOR_API ZU_Status ZU_FIFO_Get_Bytes(ZU_FIFO_Type fifo, void *buffer, uint32_t count,
                                    uint32_t *got) {
  if (got != nullptr) *got = 0;
  if (!is_live(fifo)) return ZU_Status_INVALID_HANDLE;
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (count == 0) return ZU_Status_INVALID_PARAMETER;
  if (fifo->bytes_held == 0) return ZU_Status_NOT_FOUND;
  if (count % fifo->item_size != 0) return ZU_Status_NOT_ALLOWED;
  const uint32_t taken = std::min(count, fifo->bytes_held);
  if (circular_copy(fifo->ring, fifo->ring_size, &fifo->read_index, fifo->write_index, buffer,
                    taken, Dummy_Destination_Index, 0, taken) != 0)
    return ZU_Status_NOT_FOUND;  // not reached: positions stay inside the ring
  fifo->bytes_held -= taken;
  if (got != nullptr) *got = taken;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_FIFO_Get(ZU_FIFO_Type fifo, void *buffer) {
  if (!is_live(fifo)) return ZU_Status_INVALID_HANDLE;
  return ZU_FIFO_Get_Bytes(fifo, buffer, fifo->item_size, nullptr);
}

QOR_API uint32_t ZU_FIFO_Count(ZU_FIFO_Type fifo) {
  return is_live(fifo) ? fifo->bytes_held / fifo->item_size : 0;
}

}  // extern "C"
