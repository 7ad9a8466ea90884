// The FIFO protocol module: a hand-over point whose channels copy each
// buffer into a byte ring of a configured size and release it at once, so
// the caller's pool is not held by queued traffic. The channels, workers and
// their ownership rule are the shared hand-over point's (handover.hpp); each
// ring and its positions are guarded by its channel's mutex.
//
// A ring record is a u32 length L (host order) and L bytes: the queued
// buffer's media address, quality-of-service word and router message header
// (16 bytes, as they lie in the buffer record) followed by its data_size
// bytes of data, so L - 16 is the data size. Records lie back to back and
// wrap at the ring's end; the ring never fills completely, so equal
// positions mean empty. The worker obtains a buffer for the data size
// without the mutex and without waiting (none: it tries again a little
// later), then copies the record out under the mutex. The record leaves the
// ring only once its buffer has been passed on (or refused for good), so a
// buffer the next layer holds back, or that a stopping worker still holds,
// is not lost: its record is taken out again later.
#include <cstddef>
#include <new>

#include "core/containers/fifo/ring_arithmetic.hpp"
#include "core/objects/object.hpp"
#include "protocols/fifo_queue/handover.hpp"
#include "qor/zu_protocols.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kLengthBytes = sizeof(uint32_t);
// Media address, quality-of-service word and router header, as they lie in
// a buffer record from the media address on.
constexpr uint32_t kRecordHead = 2 * sizeof(uint32_t) + sizeof(zu_router_message_header_structure);
static_assert(offsetof(routerProtocolHeaderStructure, quality_of_service) ==
              offsetof(routerProtocolHeaderStructure, media_address) + 4);
static_assert(offsetof(routerProtocolHeaderStructure, router_header) ==
              offsetof(routerProtocolHeaderStructure, media_address) + 8);
static_assert(sizeof(routerProtocolHeaderStructure) ==
              offsetof(routerProtocolHeaderStructure, router_header) +
                  sizeof(zu_router_message_header_structure));

struct FifoRing {
  uint8_t *storage = nullptr;
  uint32_t size = 0;
  uint32_t write = 0;
  uint32_t read = 0;
  // The length of the record at the read position once the worker has read
  // it, else 0 (no record is shorter than its head). Only the worker reads
  // records, so it keeps this without the mutex.
  uint32_t next_length = 0;
  uint32_t used() const { return size - circular_distance(storage, size, write, read); }
};

struct FifoLayer {
  HandoverLayer handover;
  FifoRing rings[2];  // down, up
  uint32_t first_extra_size = 0;
  uint32_t second_extra_size = 0;
  // The two rings' storage, then the two extra areas, follow.
};

FifoRing &ring_of(HandoverChannel &channel) { return *static_cast<FifoRing *>(channel.storage); }

uint8_t *record_start(routerProtocolHeaderStructure *buffer) {
  return reinterpret_cast<uint8_t *>(&buffer->media_address);
}

ZU_Router_Buffer_Type pool_of(const HandoverChannel &channel) {
  return std::atomic_ref<ZU_Router_Buffer_Type>(channel.owner->layer->buffer_pool)
      .load(std::memory_order_acquire);
}

ZU_Status fifo_put(HandoverChannel &channel, routerProtocolHeaderStructure *buffer) {
  FifoRing &ring = ring_of(channel);
  if (buffer->data_size > buffer->capacity) return ZU_Status_INVALID_PARAMETER;
  const uint64_t length = uint64_t{kRecordHead} + buffer->data_size;
  const uint64_t needed = kLengthBytes + length;
  const uint32_t used = ring.used();
  // The mark shows what the record would have needed, also when it is
  // refused.
  raise_high_water(channel, used + needed);
  // Never completely full, so that equal positions always mean empty.
  if (ring.size - used <= needed) return ZU_Status_NO_MEMORY;
  const uint32_t record_length = static_cast<uint32_t>(length);
  circular_copy(&record_length, kLengthBytes, Dummy_Source_Index, kLengthBytes, ring.storage,
                ring.size, &ring.write, ring.read, kLengthBytes);
  circular_copy(record_start(buffer), record_length, Dummy_Source_Index, record_length,
                ring.storage, ring.size, &ring.write, ring.read, record_length);
  // Its data now lives in the ring; the enqueue releases it.
  return ZU_Status_SUCCESS;
}

bool fifo_holds_any(HandoverChannel &channel) {
  const FifoRing &ring = ring_of(channel);
  return ring.read != ring.write;
}

// The length of the record at the read position, which stays where it is.
uint32_t peek_length(const FifoRing &ring) {
  uint32_t at = ring.read;
  uint32_t length = 0;
  circular_copy(ring.storage, ring.size, &at, ring.write, &length, kLengthBytes,
                Dummy_Destination_Index, 0, kLengthBytes);
  return length;
}

// Drops the record at the read position: the worker has passed it on.
void fifo_consumed(HandoverChannel &channel) {
  FifoRing &ring = ring_of(channel);
  // The worker that ends gives its buffer back under the mutex; this one
  // runs on the worker too, so a failed lock leaves the record to be
  // offered again.
  if (ZU_Mutex_Lock(channel.mutex, 0, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) return;
  const uint32_t length = ring.next_length != 0 ? ring.next_length : peek_length(ring);
  ring.read = static_cast<uint32_t>((uint64_t{ring.read} + kLengthBytes + length) % ring.size);
  // The next record's length is read under this same lock.
  const bool more = fifo_holds_any(channel);
  ring.next_length = more ? peek_length(ring) : 0;
  if (!more) handover_emptied(channel);
  ZU_Mutex_Unlock(channel.mutex);
}

routerProtocolHeaderStructure *fifo_take(HandoverChannel &channel, bool *retry_later) {
  FifoRing &ring = ring_of(channel);
  if (ring.next_length == 0) {
    if (ZU_Mutex_Lock(channel.mutex, 0, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) {
      *retry_later = true;
      return nullptr;
    }
    if (!fifo_holds_any(channel)) {
      handover_emptied(channel);
      ZU_Mutex_Unlock(channel.mutex);
      return nullptr;
    }
    ring.next_length = peek_length(ring);
    ZU_Mutex_Unlock(channel.mutex);
  }
  const uint32_t length = ring.next_length;

  // Only this worker takes records out, so the record stays in place while
  // the buffer is found outside the mutex: an enqueue is never held up by
  // the pool.
  const uint32_t data_size = length - kRecordHead;
  ZU_Router_Buffer_Type pool = pool_of(channel);
  routerProtocolHeaderStructure *buffer = obtain_buffer_without_waiting(pool, data_size);
  if (buffer == nullptr) {
    if (pool_holds_buffer_of(pool, data_size)) {
      *retry_later = true;  // the pool is empty now
    } else {
      // No buffer of the pool can ever hold it: the record alone is lost.
      fifo_consumed(channel);
      channel.lost.fetch_add(1, std::memory_order_relaxed);
    }
    return nullptr;
  }
  if (ZU_Mutex_Lock(channel.mutex, 0, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) {
    ZU_Router_Buffer_Release(buffer);
    *retry_later = true;
    return nullptr;
  }
  uint32_t at = (ring.read + kLengthBytes) % ring.size;
  circular_copy(ring.storage, ring.size, &at, ring.write, record_start(buffer), length,
                Dummy_Destination_Index, 0, length);
  ZU_Mutex_Unlock(channel.mutex);
  return buffer;
}

void fifo_give_back(HandoverChannel &, routerProtocolHeaderStructure *buffer) {
  // Its record is still in the ring, where the next worker finds it.
  ZU_Router_Buffer_Release(buffer);
}

void fifo_drain(HandoverChannel &channel) {
  FifoRing &ring = ring_of(channel);
  ring.read = ring.write = ring.next_length = 0;
}

constexpr HandoverStorage kFifoStorage = {fifo_put,
                                          true,
                                          fifo_holds_any,
                                          fifo_take,
                                          fifo_consumed,
                                          fifo_give_back,
                                          fifo_drain,
                                          {"FifoDownWorker", "FifoUpWorker"}};

// The private size, computed in 64 bits; above what a layer can hold it is
// reported as 0xFFFFFFFF, which the framework refuses.
uint32_t fifo_size(const void *configuration) {
  if (configuration == nullptr) return sizeof(FifoLayer);
  const auto *record =
      static_cast<const zu_router_protocol_fifo_configuration_structure *>(configuration);
  const uint64_t total = uint64_t{sizeof(FifoLayer)} + record->down_ring_size +
                         record->up_ring_size + record->first_extra_size +
                         record->second_extra_size;
  return total > UINT32_MAX / 2 ? UINT32_MAX : static_cast<uint32_t>(total);
}

ZU_Status fifo_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) FifoLayer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record =
      static_cast<const zu_router_protocol_fifo_configuration_structure *>(configuration);
  uint8_t *behind = reinterpret_cast<uint8_t *>(state + 1);
  state->rings[0].storage = behind;
  state->rings[0].size = record->down_ring_size;
  state->rings[1].storage = behind + record->down_ring_size;
  state->rings[1].size = record->up_ring_size;
  state->first_extra_size = record->first_extra_size;
  state->second_extra_size = record->second_extra_size;
  for (int i = 0; i < 2; ++i) state->handover.channels[i].storage = &state->rings[i];
  return handover_initialize(state->handover, layer, &kFifoStorage, record->down_ring_size != 0,
                             record->up_ring_size != 0, record->down_worker, record->up_worker);
}

using FifoOperations = HandoverOperations<FifoLayer>;

constexpr zu_router_protocol_operations_structure zu_router_protocol_fifo_operations =
    FifoOperations::table(fifo_size, fifo_initialize);

}  // namespace

bool fifo_layer_lost(ZU_Router_Protocol_Type layer, uint64_t *down, uint64_t *up) {
  return handover_lost(FifoOperations::of(layer, &zu_router_protocol_fifo_operations), down, up);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API const zu_router_protocol_operations_structure *zu_get_zu_router_protocol_fifo(void) {
  return &zu_router_protocol_fifo_operations;
}

QOR_API ZU_Status ZU_Router_Protocol_FIFO_Statistics(ZU_Router_Protocol_Type protocol,
                                                     uint32_t *down_high_water,
                                                     uint32_t *up_high_water) {
  return handover_statistics(FifoOperations::of(protocol, &zu_router_protocol_fifo_operations),
                             down_high_water, up_high_water);
}

}  // extern "C"
