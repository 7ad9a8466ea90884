/*
 * Frames coming up the stack are copied out of their pool buffers into a Recorder, where a test
 * thread can wait for them by count. The layer's private data holds just one pointer, set from the
 * configuration at initialize and read back on each receive. A mutex guards the frame list, so
 * recording and reading may happen on different threads.
 */
#include "support/recording_layer.hpp"

#include <cstring>

namespace qor_test {

bool Recorder::wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts the total since construction, so with 2 frames already recorded, waiting for 2 returns
  // at once and waiting for 3 needs one more.
  return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

std::vector<RecordedFrame> Recorder::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

size_t Recorder::count() {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void Recorder::record(RecordedFrame frame) {
  {
    // The inner scope unlocks before the notify, so a woken waiter need not block on the mutex.
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  arrived_.notify_all();
}

namespace {

Recorder *recorder_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Recorder **>(zu_router_protocol_private_data(layer));
}

uint32_t recording_size(const void *) { return sizeof(Recorder *); }

ZU_Status recording_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
  return ZU_Status_SUCCESS;
}

ZU_Status recording_transmit(ZU_Router_Protocol_Type layer,
                             routerProtocolHeaderStructure *buffer) {
  return ZU_Router_Protocol_Send_Down_Stack(layer, buffer);
}

ZU_Status recording_receive(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  RecordedFrame frame{buffer->router_header, buffer->media_address, {}};
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data != nullptr) frame.data.assign(data, data + buffer->data_size);
  // Release comes after the copies, which read the buffer, and before record, so a test woken by
  // this frame finds its buffer already released.
  ZU_Router_Buffer_Release(buffer);
  recorder_of(layer)->record(std::move(frame));
  return ZU_Status_SUCCESS;
}

zu_router_protocol_operations_structure make_recording_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = recording_size;
  operations.initialize = recording_initialize;
  operations.transmit = recording_transmit;
  operations.receive = recording_receive;
  return operations;
}

const zu_router_protocol_operations_structure recording_operations = make_recording_operations();

}  // namespace

const zu_router_protocol_operations_structure *recording_layer_operations() {
  return &recording_operations;
}

}  // namespace qor_test
