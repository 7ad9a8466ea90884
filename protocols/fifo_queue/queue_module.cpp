// The queue protocol module: a hand-over point whose channels link the
// buffers themselves into a list through their own list node, so a queued
// buffer costs no copy and no memory beyond its own. The channels, workers
// and their ownership rule are the shared hand-over point's (handover.hpp);
// each list is guarded by its channel's mutex.
#include <new>

#include "core/objects/object.hpp"
#include "protocols/fifo_queue/handover.hpp"
#include "qor/zu_dlist.h"
#include "qor/zu_protocols.h"

namespace qor_internal {
namespace {

struct QueueLayer {
  HandoverLayer handover;
  zu_dlist lists[2];  // down, up
};

zu_dlist &list_of(HandoverChannel &channel) { return *static_cast<zu_dlist *>(channel.storage); }

routerProtocolHeaderStructure *buffer_of(zu_dlist_node *node) {
  // The list node is the buffer record's first field.
  return reinterpret_cast<routerProtocolHeaderStructure *>(node);
}

ZU_Status queue_put(HandoverChannel &channel, routerProtocolHeaderStructure *buffer) {
  zu_dlist &list = list_of(channel);
  // A buffer already in a list (a free list, or another queue) is not this
  // caller's to hand over.
  if (zu_dlist_add_at_end(&list, &buffer->list_node) == nullptr)
    return ZU_Status_INVALID_PARAMETER;
  raise_high_water(channel, list.number_of_items);
  return ZU_Status_SUCCESS;
}

bool queue_holds_any(HandoverChannel &channel) { return list_of(channel).number_of_items != 0; }

routerProtocolHeaderStructure *queue_take(HandoverChannel &channel, bool *) {
  if (ZU_Mutex_Lock(channel.mutex, 0, QOR_WAIT_FOREVER) != ZU_Status_SUCCESS) return nullptr;
  zu_dlist &list = list_of(channel);
  zu_dlist_node *node = zu_dlist_remove_first(&list);
  if (list.number_of_items == 0) handover_emptied(channel);
  ZU_Mutex_Unlock(channel.mutex);
  return node != nullptr ? buffer_of(node) : nullptr;
}

void queue_give_back(HandoverChannel &channel, routerProtocolHeaderStructure *buffer) {
  if (zu_dlist_add_at_beginning(&list_of(channel), &buffer->list_node) == nullptr)
    ZU_Router_Buffer_Release(buffer);
}

void queue_drain(HandoverChannel &channel) {
  zu_dlist &list = list_of(channel);
  while (zu_dlist_node *node = zu_dlist_remove_first(&list)) ZU_Router_Buffer_Release(buffer_of(node));
}

constexpr HandoverStorage kQueueStorage = {queue_put,       queue_holds_any, queue_take,
                                           queue_give_back, queue_drain,
                                           {"QueueDownWorker", "QueueUpWorker"}};

QueueLayer *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<QueueLayer *>(zu_router_protocol_private_data(layer));
}

uint32_t queue_size(const void *) { return sizeof(QueueLayer); }

ZU_Status queue_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) QueueLayer;
  for (int i = 0; i < 2; ++i) {
    zu_dlist_init(&state->lists[i]);
    state->handover.channels[i].storage = &state->lists[i];
  }
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record =
      static_cast<const zu_router_protocol_queue_configuration_structure *>(configuration);
  return handover_initialize(state->handover, layer, &kQueueStorage, record->down_enabled != 0,
                             record->up_enabled != 0, record->down_worker, record->up_worker);
}

ZU_Status queue_enable(ZU_Router_Protocol_Type layer) {
  return handover_enable(state_of(layer)->handover);
}

ZU_Status queue_disable(ZU_Router_Protocol_Type layer) {
  return handover_disable(state_of(layer)->handover);
}

ZU_Status queue_destroy(ZU_Router_Protocol_Type layer) {
  QueueLayer *state = state_of(layer);
  const ZU_Status result = handover_destroy(state->handover);
  state->~QueueLayer();
  return result;
}

ZU_Status queue_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  return handover_enqueue(state_of(layer)->handover.down(), buffer);
}

ZU_Status queue_receive(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  return handover_enqueue(state_of(layer)->handover.up(), buffer);
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = queue_size;
  operations.initialize = queue_initialize;
  // Not in the table as first designed: without it a stack disabled and
  // enabled again would have no workers.
  operations.enable = queue_enable;
  operations.disable = queue_disable;
  operations.destroy = queue_destroy;
  operations.transmit = queue_transmit;
  operations.receive = queue_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_router_protocol_queue_operations =
    make_operations();

}  // namespace

bool queue_layer_lost(ZU_Router_Protocol_Type layer, uint64_t *down, uint64_t *up) {
  if (!is_live(layer) || layer->operations != &zu_router_protocol_queue_operations) return false;
  HandoverLayer &handover = state_of(layer)->handover;
  *down = handover.down().lost.load(std::memory_order_relaxed);
  *up = handover.up().lost.load(std::memory_order_relaxed);
  return true;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API const zu_router_protocol_operations_structure *zu_get_zu_router_protocol_queue(void) {
  return &zu_router_protocol_queue_operations;
}

QOR_API ZU_Status ZU_Router_Protocol_Queue_Statistics(ZU_Router_Protocol_Type protocol,
                                                      uint32_t *down_high_water,
                                                      uint32_t *up_high_water) {
  if (!is_live(protocol) || protocol->operations != &zu_router_protocol_queue_operations)
    return ZU_Status_INVALID_HANDLE;
  if (down_high_water == nullptr || up_high_water == nullptr) return ZU_Status_NULL_ARGUMENT;
  handover_marks(state_of(protocol)->handover, down_high_water, up_high_water);
  return ZU_Status_SUCCESS;
}

}  // extern "C"
