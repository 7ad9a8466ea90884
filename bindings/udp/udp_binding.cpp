// The UDP media binding: each router buffer's data (the bytes behind its
// router message header, data size of them) travels as one datagram.
#include "bindings/udp/udp_binding_core.hpp"

namespace qor_internal {
namespace {

// Makes the shared UDP core into the plain UDP binding by supplying its variant record and its
// initialize step. The core keeps a pointer to kUdpVariant in the layer and reads it in later
// calls, so the record must outlive every layer.
constexpr UdpBindingVariant kUdpVariant = {
    .name = "UDP Media Binding",
    .default_thread_name = "ZuUdpRecveiverMB",
    .payload_offset = 0,
    .length_in_router_header = false,
    .buffer_per_datagram = false,
    .enable_failure_level = 1,
    .enable_failures_need_switch = false,
    .disable_level = 4,
    .dump_level = 9,
    .raw_dumps = false,
    .bind_failure_prefix = "",
    .receive_socket_word = "Recving",
    .mtu_word = "MAX MTU",
    .close_send_word = "s",
    .close_receive_word = "r",
};

ZU_Status initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  const auto *record = static_cast<const udp_media_binding_configuration_structure *>(configuration);
  // A null configuration still goes to the core, which builds the layer's record before it fails,
  // so that a following delete finds it whole.
  if (record == nullptr) return udp_binding_initialize(layer, nullptr, &kUdpVariant);
  const UdpBindingSettings settings = udp_binding_settings(*record, record->MTU_SIZE);
  return udp_binding_initialize(layer, &settings, &kUdpVariant);
}

constexpr zu_router_protocol_operations_structure zu_media_binding_udp_operations =
    udp_binding_operations(&initialize);

}  // namespace
}  // namespace qor_internal

// is_binding_layer compares a layer's operations with this address, so each call must return the
// same table.
extern "C" QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_udp(void) {
  return &qor_internal::zu_media_binding_udp_operations;
}
