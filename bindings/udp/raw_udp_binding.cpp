// The raw UDP media binding: bare payloads to and from a peer that is not a
// router. A payload sits 40 bytes behind the router message header (the room
// of the message stream header the adaptation layer above writes), and the
// router header's size field gives its length in both directions.
#include "bindings/udp/udp_binding_core.hpp"

namespace qor_internal {
namespace {

constexpr UdpBindingVariant kRawVariant = {
    .name = "UDP RAW Media Binding",
    .default_thread_name = "RawRecveiverMB",
    .payload_offset = 40,
    .length_in_router_header = true,
    .buffer_per_datagram = true,
    .enable_failure_level = 8,
    .enable_failures_need_switch = true,
    .disable_level = 8,
    .dump_level = 8,
    .raw_dumps = true,
    .bind_failure_prefix = "UDP RAW Media Binding ",
    .receive_socket_word = "Receiving",
    .mtu_word = "RAW MAX MTU",
    .close_send_word = "send",
    .close_receive_word = "receive",
};

ZU_Status initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  const auto *record =
      static_cast<const udp_raw_media_binding_configuration_structure *>(configuration);
  if (record == nullptr) return udp_binding_initialize(layer, nullptr, &kRawVariant);
  const UdpBindingSettings settings = udp_binding_settings(*record, record->RAW_MAX_MTU_SIZE);
  return udp_binding_initialize(layer, &settings, &kRawVariant);
}

constexpr zu_router_protocol_operations_structure zu_media_binding_udp_raw_operations =
    udp_binding_operations(&initialize);

}  // namespace
}  // namespace qor_internal

extern "C" QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_udp_raw(
    void) {
  return &qor_internal::zu_media_binding_udp_raw_operations;
}
