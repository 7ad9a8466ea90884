#include "support/linked_layer.hpp"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "router/router_message_header.hpp"

namespace qor_test {

LinkedMedium::LinkedMedium(LinkMode mode) : mode_(mode), sides_{{this, 0}, {this, 1}} {}

uint64_t LinkedMedium::delivered(int side) {
  std::lock_guard lock(channels_[side].mutex);
  return channels_[side].delivered;
}

uint64_t LinkedMedium::dropped(int side) {
  std::lock_guard lock(channels_[side].mutex);
  return channels_[side].dropped;
}

bool LinkedMedium::wait_settled(int side, uint64_t frames, std::chrono::milliseconds limit) {
  Channel &c = channels_[side];
  std::unique_lock lock(c.mutex);
  return c.wake.wait_for(lock, limit, [&] { return c.delivered + c.dropped >= frames; });
}

void LinkedMedium::inject(int to_side, std::vector<uint8_t> frame) {
  Channel &c = channels_[to_side];
  {
    std::lock_guard lock(c.mutex);
    c.queue.push_back(std::move(frame));
  }
  c.wake.notify_all();
}

namespace {

constexpr size_t kHeaderBytes = sizeof(zu_router_message_header_structure);

struct LinkedLayerState {
  LinkedMedium *medium = nullptr;
  int side = 0;
  std::thread worker;
};

LinkedLayerState *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<LinkedLayerState *>(zu_router_protocol_private_data(layer));
}

void count(LinkedMedium::Channel &channel, bool delivered) {
  {
    std::lock_guard lock(channel.mutex);
    ++(delivered ? channel.delivered : channel.dropped);
  }
  channel.wake.notify_all();
}

// One frame from the queue into a buffer of this stack's pool and up.
enum class Outcome { kDelivered, kDropped, kNotYetEnabled };

Outcome deliver(ZU_Router_Protocol_Type layer, LinkMode mode, const std::vector<uint8_t> &frame) {
  const bool with_header = mode == LinkMode::kHeaderAndData;
  if (with_header && frame.size() < kHeaderBytes) return Outcome::kDropped;
  const size_t data_bytes = with_header ? frame.size() - kHeaderBytes : frame.size();
  routerProtocolHeaderStructure *buffer =
      ZU_Router_Buffer_Obtain(layer->buffer_pool, static_cast<uint32_t>(data_bytes));
  if (buffer == nullptr) return Outcome::kDropped;
  const uint8_t *data = frame.data();
  if (with_header) {
    std::memcpy(&buffer->router_header, data, kHeaderBytes);
    ZU_Router_Check_Endian(&buffer->router_header);
    data += kHeaderBytes;
  }
  if (data_bytes != 0) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data, data_bytes);
  if (with_header && !qor::detail::router_message_header_valid(buffer)) {
    ZU_Router_Buffer_Release(buffer);
    return Outcome::kDropped;
  }
  const ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
  if (passed == ZU_Status_SUCCESS) return Outcome::kDelivered;
  ZU_Router_Buffer_Release(buffer);
  // The worker starts inside the layer's enable operation, before the
  // framework marks the layer enabled: a frame met in that window waits.
  return passed == ZU_Status_DISABLED ? Outcome::kNotYetEnabled : Outcome::kDropped;
}

void run_worker(ZU_Router_Protocol_Type layer) {
  LinkedLayerState *state = state_of(layer);
  LinkedMedium::Channel &channel = state->medium->channel(state->side);
  const LinkMode mode = state->medium->mode();
  for (;;) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock lock(channel.mutex);
      channel.wake.wait(lock, [&] { return channel.stop || !channel.queue.empty(); });
      if (channel.stop) return;
      frame = std::move(channel.queue.front());
      channel.queue.pop_front();
    }
    const Outcome outcome = deliver(layer, mode, frame);
    if (outcome == Outcome::kNotYetEnabled) {
      std::unique_lock lock(channel.mutex);
      channel.queue.push_front(std::move(frame));
      channel.wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return channel.stop; });
      continue;
    }
    count(channel, outcome == Outcome::kDelivered);
  }
}

void stop_worker(LinkedLayerState *state) {
  if (!state->worker.joinable()) return;
  LinkedMedium::Channel &channel = state->medium->channel(state->side);
  {
    std::lock_guard lock(channel.mutex);
    channel.stop = true;
  }
  channel.wake.notify_all();
  state->worker.join();
}

uint32_t linked_size(const void *) { return sizeof(LinkedLayerState); }

ZU_Status linked_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *side = static_cast<const LinkedMedium::Side *>(configuration);
  if (side->medium == nullptr || (side->index != 0 && side->index != 1))
    return ZU_Status_INVALID_PARAMETER;
  auto *state = new (zu_router_protocol_private_data(layer)) LinkedLayerState;
  state->medium = side->medium;
  state->side = side->index;
  return ZU_Status_SUCCESS;
}

ZU_Status linked_enable(ZU_Router_Protocol_Type layer) {
  LinkedLayerState *state = state_of(layer);
  if (state->worker.joinable()) return ZU_Status_SUCCESS;
  {
    LinkedMedium::Channel &channel = state->medium->channel(state->side);
    std::lock_guard lock(channel.mutex);
    channel.stop = false;
  }
  state->worker = std::thread(run_worker, layer);
  return ZU_Status_SUCCESS;
}

ZU_Status linked_disable(ZU_Router_Protocol_Type layer) {
  stop_worker(state_of(layer));
  return ZU_Status_SUCCESS;
}

ZU_Status linked_destroy(ZU_Router_Protocol_Type layer) {
  LinkedLayerState *state = state_of(layer);
  if (state->medium == nullptr) return ZU_Status_SUCCESS;  // initialize refused
  stop_worker(state);
  state->~LinkedLayerState();
  return ZU_Status_SUCCESS;
}

ZU_Status linked_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  LinkedLayerState *state = state_of(layer);
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data == nullptr) return ZU_Status_INVALID_HANDLE;
  if (buffer->data_size > buffer->capacity) return ZU_Status_INVALID_PARAMETER;
  std::vector<uint8_t> frame;
  if (state->medium->mode() == LinkMode::kHeaderAndData) {
    zu_router_message_header_structure header = buffer->router_header;
    ZU_Router_Set_Endian(&header);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&header);
    frame.assign(bytes, bytes + kHeaderBytes);
  }
  frame.insert(frame.end(), data, data + buffer->data_size);
  state->medium->inject(1 - state->side, std::move(frame));
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

// Nothing is below a medium.
ZU_Status linked_receive(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *) {
  return ZU_Status_WRONG_DIRECTION;
}

zu_router_protocol_operations_structure make_linked_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = linked_size;
  operations.initialize = linked_initialize;
  operations.enable = linked_enable;
  operations.disable = linked_disable;
  operations.destroy = linked_destroy;
  operations.transmit = linked_transmit;
  operations.receive = linked_receive;
  return operations;
}

const zu_router_protocol_operations_structure linked_operations = make_linked_operations();

}  // namespace

const zu_router_protocol_operations_structure *linked_layer_operations() {
  return &linked_operations;
}

}  // namespace qor_test
