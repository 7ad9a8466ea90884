// The decoupling layer: carries a router buffer's media address,
// quality-of-service word and router message header inside the data, for
// media and layers below that move only a buffer's data.
//
// Going down the frame is the message behind a 16-byte big-endian header:
// written in the buffer itself when it has room for the header (the message
// moves back by 16 bytes), else into a new buffer; going up the header of a
// received frame is read and the frame's own buffer is rebuilt with the
// sender's fields. Either way a buffer that a neighbour refuses comes back
// to its owner as it was. Every size
// in a received header is checked against the bytes that arrived before
// anything is moved, so a damaged or hostile frame is refused whole.
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "core/objects/object.hpp"
#include "protocols/layer_log.hpp"
#include "protocols/protocols_internal.hpp"
#include "protocols/registration_link/peer_link.hpp"
#include "protocols/wire_bytes.hpp"
#include "qor/zu_log.h"
#include "qor/zu_protocols.h"
#include "router/router_buffer_internal.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kHeaderSize = ZU_DECOUPLING_HEADER_SIZE;
constexpr uint16_t kRouterHeaderLength = sizeof(zu_router_message_header_structure);
constexpr uint8_t kHostEndianFlag =
    std::endian::native == std::endian::big ? ZU_Router_Flag_BIG_ENDIAN : 0;

static_assert(sizeof(decoupling_header) == kHeaderSize);

struct DecouplingLayer {
  uint32_t send_switch = 0;
  uint32_t receive_switch = 0;
  ZU_Semaphore_Type log_semaphore = nullptr;
  std::atomic<uint64_t> refused_buffers{0};
};

DecouplingLayer *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<DecouplingLayer *>(zu_router_protocol_private_data(layer));
}

ZU_Router_Buffer_Type pool_of(ZU_Router_Protocol_Type layer) {
  return std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
}

// The dumps show the 16 header bytes only, and only when the logger would
// write level 9 at all.
bool dumping(uint32_t debug_switch) { return debug_switch != 0 && ZU_Get_Log_Level() > 8; }

void dump_header(DecouplingLayer *state, bool sending, const uint8_t *header) {
  LogHold hold(state->log_semaphore);
  if (sending)
    ZU_Log(9, "Decoupling Layer Send Bytes: [%d Bytes]\n", static_cast<int>(kHeaderSize));
  else
    ZU_Log(9, "Decoupling Layer Recv Bytes: [%d Bytes]\n", static_cast<int>(kHeaderSize));
  log_dump(9, header, kHeaderSize);
}

// Counts a buffer whose sizes do not hold together and refuses it: the
// caller keeps it (and the layer below releases a refused frame).
ZU_Status refuse(DecouplingLayer *state, bool sending, const char *reason, uint64_t bytes) {
  state->refused_buffers.fetch_add(1, std::memory_order_relaxed);
  if ((sending ? state->send_switch : state->receive_switch) != 0) {
    LogHold hold(state->log_semaphore);
    if (sending)
      ZU_Log(4, "Decoupling Layer Send refused buffer of %llu bytes: %s\n",
             static_cast<unsigned long long>(bytes), reason);
    else
      ZU_Log(4, "Decoupling Layer Recv refused frame of %llu bytes: %s\n",
             static_cast<unsigned long long>(bytes), reason);
  }
  return ZU_Status_INVALID_PARAMETER;
}

uint32_t decoupling_size(const void *) { return sizeof(DecouplingLayer); }

ZU_Status decoupling_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) DecouplingLayer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record =
      static_cast<const decoupler_protocol_configuration_structure *>(configuration);
  state->send_switch = record->display_debug_send;
  state->receive_switch = record->display_debug_recv;
  return create_log_semaphore(&state->log_semaphore);
}

ZU_Status decoupling_enable(ZU_Router_Protocol_Type) { return ZU_Status_SUCCESS; }
ZU_Status decoupling_disable(ZU_Router_Protocol_Type) { return ZU_Status_SUCCESS; }

// Also runs after a failed initialize, on whatever it left.
ZU_Status decoupling_destroy(ZU_Router_Protocol_Type layer) {
  DecouplingLayer *state = state_of(layer);
  const ZU_Status deleted = delete_log_semaphore(&state->log_semaphore);
  state->~DecouplingLayer();
  return deleted;
}

// The frame written over the buffer's own data: the message moves back by
// the header's size and the header goes in front. The layer below sees the
// fields of a freshly obtained buffer, as it would with a second buffer; a
// refused buffer gets its bytes and fields back.
ZU_Status transmit_in_place(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer,
                            const decoupling_header &header) {
  DecouplingLayer *state = state_of(layer);
  uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  const uint32_t message_size = header.message_size;
  const routerProtocolHeaderStructure fields = *buffer;
  // The bytes behind the message that the moved message covers.
  uint8_t covered[kHeaderSize];
  std::memcpy(covered, data + message_size, kHeaderSize);
  if (message_size != 0) std::memmove(data + kHeaderSize, data, message_size);
  encode_decoupling_header(header, data);
  if (dumping(state->send_switch)) dump_header(state, true, data);
  buffer->data_size = message_size + kHeaderSize;
  buffer->media_address = 0;
  buffer->quality_of_service = 0;
  buffer->router_header.type = 0;
  buffer->router_header.flags = 0;
  buffer->router_header.header_length = kRouterHeaderLength;
  buffer->router_header.size = 0;

  const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(layer, buffer);
  if (sent != ZU_Status_SUCCESS) {
    if (message_size != 0) std::memmove(data, data + kHeaderSize, message_size);
    std::memcpy(data + message_size, covered, kHeaderSize);
    buffer->data_size = fields.data_size;
    buffer->media_address = fields.media_address;
    buffer->quality_of_service = fields.quality_of_service;
    buffer->router_header = fields.router_header;
  }
  return sent;
}

ZU_Status decoupling_transmit(ZU_Router_Protocol_Type layer,
                              routerProtocolHeaderStructure *buffer) {
  DecouplingLayer *state = state_of(layer);
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  const uint8_t *message = ZU_Router_Buffer_Get_Buffer(buffer);
  if (message == nullptr) return ZU_Status_INVALID_HANDLE;
  const zu_router_message_header_structure &router_header = buffer->router_header;
  // A header extension (header length above 8) has no place in the frame.
  if (router_header.header_length != kRouterHeaderLength)
    return refuse(state, true, "header length is not 8", buffer->data_size);
  if (buffer->data_size > buffer->capacity || router_header.size > buffer->data_size)
    return refuse(state, true, "message size exceeds the data", buffer->data_size);
  const uint32_t message_size = router_header.size;
  const uint64_t frame_size = uint64_t{message_size} + kHeaderSize;
  if (frame_size > UINT32_MAX) return refuse(state, true, "frame too large", frame_size);

  const uint32_t frame_bytes = static_cast<uint32_t>(frame_size);
  const decoupling_header header{buffer->media_address,       buffer->quality_of_service,
                                 router_header.type,          router_header.flags,
                                 router_header.header_length, message_size};
  if (frame_size <= buffer->capacity) return transmit_in_place(layer, buffer, header);

  // An answer sent on the thread that delivers from below (a ping response,
  // a registration query) takes its frame without waiting: that thread's
  // work is what frees the pool's buffers, so waiting there could wait for
  // good. Such an answer is lost when the pool has none, as when the layer
  // mutex is not free.
  routerProtocolHeaderStructure *frame =
      answering_from_below() ? obtain_buffer_without_waiting(pool_of(layer), frame_bytes)
                             : ZU_Router_Buffer_Obtain(pool_of(layer), frame_bytes);
  if (frame == nullptr) return ZU_Status_NO_MEMORY;
  uint8_t *out = ZU_Router_Buffer_Get_Buffer(frame);
  if (message_size != 0) std::memcpy(out + kHeaderSize, message, message_size);
  encode_decoupling_header(header, out);
  if (dumping(state->send_switch)) dump_header(state, true, out);

  const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(layer, frame);
  if (sent != ZU_Status_SUCCESS) {
    ZU_Router_Buffer_Release(frame);
    return sent;
  }
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

ZU_Status decoupling_receive(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  DecouplingLayer *state = state_of(layer);
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  const uint8_t *frame = ZU_Router_Buffer_Get_Buffer(buffer);
  if (frame == nullptr) return ZU_Status_INVALID_HANDLE;
  const uint32_t received = buffer->data_size;
  if (received > buffer->capacity)
    return refuse(state, false, "data size exceeds the buffer", received);
  if (received < kHeaderSize) return refuse(state, false, "shorter than its header", received);
  const decoupling_header header = decode_decoupling_header(frame);
  if (uint64_t{header.message_size} > uint64_t{received} - kHeaderSize)
    return refuse(state, false, "message size exceeds the data", received);
  // The rebuilt buffer holds the message right behind its router header.
  if (header.header_length != kRouterHeaderLength)
    return refuse(state, false, "header length is not 8", received);

  if (dumping(state->receive_switch)) dump_header(state, false, frame);
  // Rebuilt in place: the message moves to the front of the data. A second
  // buffer would have to come from the pool on the receiving thread, which
  // may be the very thread whose work frees the pool's buffers.
  uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  uint8_t header_bytes[kHeaderSize];
  std::memcpy(header_bytes, frame, kHeaderSize);
  const routerProtocolHeaderStructure fields = *buffer;
  if (header.message_size != 0) std::memmove(data, data + kHeaderSize, header.message_size);
  buffer->data_size = header.message_size;
  buffer->media_address = header.media_address;
  buffer->quality_of_service = header.quality_of_service;
  buffer->router_header.type = header.message_type;
  // The fields were decoded into this host's order, which the byte-order
  // flag has to say; the sender's value of that bit means nothing here.
  buffer->router_header.flags =
      static_cast<uint8_t>((header.flags & ~ZU_Router_Flag_BIG_ENDIAN) | kHostEndianFlag);
  buffer->router_header.header_length = header.header_length;
  buffer->router_header.size = header.message_size;
  const ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
  if (passed != ZU_Status_SUCCESS) {
    // The layer below keeps the frame as it handed it up.
    if (header.message_size != 0) std::memmove(data + kHeaderSize, data, header.message_size);
    std::memcpy(data, header_bytes, kHeaderSize);
    buffer->data_size = fields.data_size;
    buffer->media_address = fields.media_address;
    buffer->quality_of_service = fields.quality_of_service;
    buffer->router_header = fields.router_header;
  }
  return passed;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = decoupling_size;
  operations.initialize = decoupling_initialize;
  operations.enable = decoupling_enable;
  operations.disable = decoupling_disable;
  operations.destroy = decoupling_destroy;
  operations.transmit = decoupling_transmit;
  operations.receive = decoupling_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_router_protocol_decoupling_layer_operations =
    make_operations();

}  // namespace

void encode_decoupling_header(const decoupling_header &header,
                              uint8_t bytes[ZU_DECOUPLING_HEADER_SIZE]) {
  store_u32(bytes + 0, header.media_address);
  store_u32(bytes + 4, header.quality_of_service);
  bytes[8] = header.message_type;
  bytes[9] = header.flags;
  store_u16(bytes + 10, header.header_length);
  store_u32(bytes + 12, header.message_size);
}

decoupling_header decode_decoupling_header(const uint8_t bytes[ZU_DECOUPLING_HEADER_SIZE]) {
  return decoupling_header{load_u32(bytes + 0),  load_u32(bytes + 4), bytes[8], bytes[9],
                           load_u16(bytes + 10), load_u32(bytes + 12)};
}

uint64_t decoupling_refused_buffers(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer) || layer->operations != &zu_router_protocol_decoupling_layer_operations)
    return 0;
  return state_of(layer)->refused_buffers.load(std::memory_order_relaxed);
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_decoupling_layer(void) {
  return &qor_internal::zu_router_protocol_decoupling_layer_operations;
}
