// The adaptation layer: lets a router exchange labeled messages with a peer
// that is not a router.
//
// Going up, a raw payload from the binding (40 bytes of room, then the n
// payload bytes, n in the router header's size field) becomes a labeled
// message with the configured label and domain. Going down only labeled
// messages pass, their size field lowered by the stream header so that the
// binding sends the payload alone. Sizes are checked against the buffer's
// data first, and a buffer refused by a neighbour is handed back with its
// router header as it came, so that the caller may send it again.
#include <atomic>
#include <cstring>
#include <new>

#include "core/objects/object.hpp"
#include "protocols/layer_log.hpp"
#include "protocols/protocols_internal.hpp"
#include "qor/zu_log.h"
#include "qor/zu_message.h"
#include "qor/zu_protocols.h"

namespace qor_internal {
namespace {

constexpr uint32_t kStreamHeaderSize = ZU_MESSAGE_STREAM_HEADER_SIZE;
constexpr uint16_t kRouterHeaderLength = sizeof(zu_router_message_header_structure);

struct AdaptationLayer {
  uint32_t send_switch = 0;
  uint32_t receive_switch = 0;
  ZU_Semaphore_Type log_semaphore = nullptr;
  uint32_t label = 0;
  uint32_t domain = 0;
  uint32_t payload_order = 0;
  uint32_t skip_format = 0;
  ZU_Router_Protocol_Type layer = nullptr;
  std::atomic<uint64_t> refused_buffers{0};
};

AdaptationLayer *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<AdaptationLayer *>(zu_router_protocol_private_data(layer));
}

void log_pending(AdaptationLayer *state) {
  LogHold hold(state->log_semaphore);
  ZU_Log(8, "zu_router_protocol_adaptation_layer:: ZU_Protocol_Operation_Pending\n");
}

// Counts a buffer whose sizes do not hold together and refuses it; the
// caller keeps it unchanged.
ZU_Status refuse(AdaptationLayer *state, bool sending, const char *reason,
                 const routerProtocolHeaderStructure *buffer) {
  state->refused_buffers.fetch_add(1, std::memory_order_relaxed);
  if ((sending ? state->send_switch : state->receive_switch) != 0) {
    LogHold hold(state->log_semaphore);
    ZU_Log(4, "zu_router_protocol_adaptation_layer:: %s buffer refused, %s (size %u, data %u)\n",
           sending ? "labeled" : "received", reason,
           static_cast<unsigned>(buffer->router_header.size),
           static_cast<unsigned>(buffer->data_size));
  }
  return ZU_Status_INVALID_PARAMETER;
}

uint32_t adaptation_size(const void *) { return sizeof(AdaptationLayer); }

ZU_Status adaptation_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  auto *state = new (zu_router_protocol_private_data(layer)) AdaptationLayer;
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record = static_cast<const adapter_protocol_configuration_structure *>(configuration);
  state->send_switch = record->display_debug_send;
  state->receive_switch = record->display_debug_recv;
  state->label = record->message_id;
  state->domain = record->domain & 0xFFFFu;  // the stream header's domain is 16 bits
  state->payload_order = record->payload_order;
  state->skip_format = record->skip_format;
  state->layer = layer;
  return create_log_semaphore(&state->log_semaphore);
}

ZU_Status adaptation_enable(ZU_Router_Protocol_Type) { return ZU_Status_SUCCESS; }
ZU_Status adaptation_disable(ZU_Router_Protocol_Type) { return ZU_Status_SUCCESS; }

// Also runs after a failed initialize, on whatever it left.
ZU_Status adaptation_destroy(ZU_Router_Protocol_Type layer) {
  AdaptationLayer *state = state_of(layer);
  const ZU_Status deleted = delete_log_semaphore(&state->log_semaphore);
  state->~AdaptationLayer();
  return deleted;
}

ZU_Status adaptation_transmit(ZU_Router_Protocol_Type layer,
                              routerProtocolHeaderStructure *buffer) {
  AdaptationLayer *state = state_of(layer);
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  zu_router_message_header_structure &router_header = buffer->router_header;
  if (router_header.type != ROUTER_LABELED_MESSAGE) {
    if (state->send_switch != 0) {
      LogHold hold(state->log_semaphore);
      ZU_Log(4, "zu_router_protocol_adaptation_layer:: non labeled message received\n");
    }
    return ZU_Status_DISABLED;
  }
  const uint8_t *message = ZU_Router_Buffer_Get_Buffer(buffer);
  if (message == nullptr) return ZU_Status_INVALID_HANDLE;
  // The binding sends from a fixed 40 bytes behind the router header.
  if (router_header.header_length != kRouterHeaderLength)
    return refuse(state, true, "header length is not 8", buffer);
  if (buffer->data_size > buffer->capacity || router_header.size > buffer->data_size)
    return refuse(state, true, "size exceeds the data", buffer);
  if (router_header.size < kStreamHeaderSize)
    return refuse(state, true, "shorter than a stream header", buffer);

  if (state->send_switch != 0) {
    uint32_t label = 0;
    ZU_Message_Peek_Stream(message, 0, router_header.size, &label, nullptr, nullptr, nullptr);
    LogHold hold(state->log_semaphore);
    ZU_Log(8, "-> Adapter sending down stack: (%08X)\n", static_cast<unsigned>(label));
  }
  const uint32_t stream_size = router_header.size;
  router_header.size = stream_size - kStreamHeaderSize;
  const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(layer, buffer);
  if (sent == ZU_Protocol_Operation_Pending) log_pending(state);
  // Only a buffer that was not taken may be touched again.
  if (sent != ZU_Status_SUCCESS) router_header.size = stream_size;
  return sent;
}

ZU_Status adaptation_receive(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  AdaptationLayer *state = state_of(layer);
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  uint8_t *message = ZU_Router_Buffer_Get_Buffer(buffer);
  if (message == nullptr) return ZU_Status_INVALID_HANDLE;
  const uint32_t payload_size = buffer->router_header.size;
  if (buffer->data_size > buffer->capacity ||
      uint64_t{kStreamHeaderSize} + payload_size > buffer->data_size)
    return refuse(state, false, "payload exceeds the data", buffer);

  const zu_router_message_header_structure as_received = buffer->router_header;
  ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_LABELED_MESSAGE, 0,
                               kRouterHeaderLength, payload_size + kStreamHeaderSize);
  if (state->skip_format == 0) {
    // The room holds whatever the buffer's last user left; the formatter
    // leaves the source node alone, so clear it all first.
    std::memset(message, 0, kStreamHeaderSize);
    ZU_Message_Format_Stream_Header(message, payload_size, payload_size, 0, state->label,
                                    state->domain, 0, 0, state->payload_order);
  }
  if (state->receive_switch != 0) {
    LogHold hold(state->log_semaphore);
    ZU_Log(8, "<- Adapter sending up stack: (%08X)\n", static_cast<unsigned>(state->label));
  }
  const ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(state->layer, buffer);
  if (passed == ZU_Protocol_Operation_Pending) log_pending(state);
  if (passed != ZU_Status_SUCCESS) buffer->router_header = as_received;
  return passed;
}

constexpr zu_router_protocol_operations_structure make_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = adaptation_size;
  operations.initialize = adaptation_initialize;
  operations.enable = adaptation_enable;
  operations.disable = adaptation_disable;
  operations.destroy = adaptation_destroy;
  operations.transmit = adaptation_transmit;
  operations.receive = adaptation_receive;
  return operations;
}

constexpr zu_router_protocol_operations_structure zu_router_protocol_adaptation_layer_operations =
    make_operations();

}  // namespace

uint64_t adaptation_refused_buffers(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer) || layer->operations != &zu_router_protocol_adaptation_layer_operations)
    return 0;
  return state_of(layer)->refused_buffers.load(std::memory_order_relaxed);
}

}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *
zu_get_zu_router_protocol_adaptation_layer(void) {
  return &qor_internal::zu_router_protocol_adaptation_layer_operations;
}
