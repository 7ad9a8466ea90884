// The router's own protocol module: the top layer of every stack. Buffers
// that come up a stack end here and are routed (labeled messages) or handed
// to the registration code; nothing goes down into this layer.
#include <atomic>

#include "core/objects/object.hpp"
#include "qor/zu_log.h"
#include "qor/zu_router.h"
#include "router/router_internal.hpp"
#include "router/router_message_header.hpp"

namespace qor_internal {
namespace {

struct RouterLayerData {
  ZU_Router_Record *router;
};

RouterLayerData *layer_data(ZU_Router_Protocol_Type layer) {
  return static_cast<RouterLayerData *>(zu_router_protocol_private_data(layer));
}

// A configuration record whose router word was never written holds all ones;
// such a word is refused before anything reads through it.
bool names_no_router(const void *router) {
  const auto word = reinterpret_cast<uintptr_t>(router);
  return router == nullptr || word == 0xFFFFFFFFu || word == ~uintptr_t{0};
}

uint32_t router_layer_size(const void *) { return sizeof(RouterLayerData); }

ZU_Status router_layer_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *record = static_cast<const zu_router_protocol_configuration_structure *>(configuration);
  ZU_Router_Type router = record->router;
  if (names_no_router(router) || !is_live(router)) return ZU_Status_INVALID_HANDLE;
  layer_data(layer)->router = router;
  // The layer initialised last is the router's router layer.
  router->router_layer.store(layer, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

ZU_Status router_layer_destroy(ZU_Router_Protocol_Type layer) {
  ZU_Router_Record *router = layer_data(layer)->router;
  if (is_live(router)) {
    ZU_Router_Protocol_Type self = layer;
    router->router_layer.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  }
  return ZU_Status_SUCCESS;
}

ZU_Status router_layer_transmit(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *) {
#if QOR_OLDER_EDITION
  return ZU_Status_PORT_ERROR;
#else
  return ZU_Status_WRONG_DIRECTION;
#endif
}

ZU_Router_Record *router_of_layer(ZU_Router_Protocol_Type layer) {
  ZU_Router_Type router = ZU_Router_Protocol_Get_Router(layer);
  if (router == nullptr && is_live(layer)) router = layer_data(layer)->router;
  return router;
}

void route_labeled_message(ZU_Router_Record *router, ZU_Router_Protocol_Type layer,
                           routerProtocolHeaderStructure *buffer) {
  const uint8_t *stream = router_message_area(buffer);
  const uint32_t stream_size = buffer->router_header.size;
  // A stream without its own header cannot be routed.
  if (stream_size < ZU_MESSAGE_STREAM_HEADER_SIZE) return;
  if (router->display_debug_label_message != 0) {
    uint32_t label = 0, domain = 0, data_size = 0;
    ZU_Message_Peek_Stream(stream, 0, stream_size, &label, &domain, &data_size, nullptr);
    ZU_Log(4, "Router RECV: LABELED MESSAGE (%08X:%08X - %d:%d) - Size %d\n", domain, label,
           static_cast<int>(domain), static_cast<int>(label), static_cast<int>(data_size));
  }
  // Local endpoints and the stacks that bridge the label, never the stack it
  // came from.
  router_route(router, nullptr, buffer, 0, ZU_ROUTER_QUERY_RECEIVED, ROUTER_LABELED_MESSAGE,
               ZU_Router_Flag_FORWARDED, layer);
}

// The receive slot: on the thread that passes the buffer up. The router layer
// always takes the buffer: it is released here in every case.
ZU_Status router_layer_receive(ZU_Router_Protocol_Type layer,
                               routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  ZU_Router_Record *router = router_of_layer(layer);
  {
    ObjectHold hold(router, HoldKind::kRouter);
    if (hold.ok() && router != nullptr && is_live(router)) {
      // Header length and size come from the peer: they are trusted only when
      // the bytes they announce lie inside the buffer's data.
      ZU_Router_Check_Endian(&buffer->router_header);
      if (router_message_header_valid(buffer)) {
        switch (buffer->router_header.type) {
          case ROUTER_LABELED_MESSAGE:
            route_labeled_message(router, layer, buffer);
            break;
          case ROUTER_REGISTRATION_QUERY:
          case ROUTER_REGISTRATION_RESPONSE:
          case ROUTER_REGISTRATION_MESSAGE:
          case ROUTER_DISCONNECT_MESSAGE:
            router_receive_registration(router, layer, buffer);
            break;
          default:
            if (ZU_Mutex_Lock(router->mutex, 0, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS) {
              ZU_Message_Input_Stream(router->internal_message, router_message_area(buffer), 0, 0,
                                      buffer->router_header.size, nullptr);
              ZU_Mutex_Unlock(router->mutex);
            }
            break;
        }
      }
    }
  }
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

const zu_router_protocol_operations_structure router_module = {
    &router_layer_size,
    &router_layer_initialize,
    nullptr,
    nullptr,
    &router_layer_destroy,
    &router_layer_transmit,
    &router_layer_receive,
#if !QOR_OLDER_EDITION
    nullptr,
    nullptr,
#endif
};

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API const zu_router_protocol_operations_structure *zu_get_router_protocol_module(void) {
  return &router_module;
}

QOR_API ZU_Router_Type ZU_Router_Get_Router(ZU_Router_Protocol_Type protocol) {
  return ZU_Router_Protocol_Get_Router(protocol);
}

}  // extern "C"
