// The compiled-in values of the stack records: what a record holds until
// its reader runs. They differ from the readers' defaults in places (the
// thread settings, the raw UDP MTU, the router layer's name, the TCP packet
// size and connect timeout, the MQ MTU and thread).
#pragma once

#include <array>
#include <cstdint>

#include "qor/zu_bindings.h"
#include "qor/zu_mq_binding.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_serial_binding.h"
#include "qor/zu_simple_registration.h"
#include "qor/zu_tcp_binding.h"

namespace qor_internal {

// The router word of a router-layer record until a builder writes its
// router there.
inline const ZU_Router_Type kNoRouterYet = reinterpret_cast<ZU_Router_Type>(~uintptr_t{0});

// Router layers named by their record (udp sets, udpf, udp_raw, mqf) start
// with an empty name, an unnamed layer; the others have no name at all.
inline const zu_router_protocol_configuration_structure kCompiledNamedRouterLayer = {
    kNoRouterYet, "", 0, 0};
inline const zu_router_protocol_configuration_structure kCompiledUnnamedRouterLayer = {
    kNoRouterYet, nullptr, 0, 0};

inline constexpr simple_registration_protocol_configuration_structure kCompiledRegistration = {
    1000, 5, 0, 0, 0, 0, 0, 0, 0, {"PingThread", 2048, 0, 0}};

inline constexpr decoupler_protocol_configuration_structure kCompiledDecoupler = {0, 0};

// The compiled-in fragmentation records differ from the reader's defaults in
// their periods (100 ms, not 1000) and thread stacks (16384 and 8192, not
// 2048).
constexpr fragmentation_configuration_structure compiled_fragmentation(uint32_t max_message_size,
                                                                       uint32_t mtu_size) {
  return {0,  0,  0,   0,   0, 0, 0, 0, 0, 0, 0, max_message_size, mtu_size, 1, 10, 50, 10, 50,
          100, 100, {"FragRecvThread", 16384, 0, 0}, {"FragSendThread", 8192, 0, 0}};
}
inline constexpr fragmentation_configuration_structure kCompiledUdpfFragmentation =
    compiled_fragmentation(65536, 65536);
inline constexpr fragmentation_configuration_structure kCompiledSerialFragmentation =
    compiled_fragmentation(1024, 256);
inline constexpr fragmentation_configuration_structure kCompiledMqfFragmentation =
    compiled_fragmentation(1472, 512);

inline constexpr adapter_protocol_configuration_structure kCompiledAdapter = {0, 0, 0, 0, 0, 0};

inline constexpr udp_media_binding_configuration_structure kCompiledUdpBinding = {
    "127.0.0.1", "127.0.0.1", 32010, 32020, 32011, 32021, 200, 65536, 0, 0,
    {"ZuUdpRecveiverMB", 16384, 2, 0}};

// The MTU of 1472 does not fit the udp_raw pool's largest class (1456 bytes
// for MTU + 40): a stack built without the reader is refused at enable (8).
inline constexpr udp_raw_media_binding_configuration_structure kCompiledUdpRawBinding = {
    "127.0.0.1", "127.0.0.1", 32010, 32020, 32011, 32021, 200, 1472, 0, 0,
    {"ZuUdpRecveiverMB", 16384, 2, 0}};

inline constexpr serial_media_binding_configuration_structure kCompiledSerialBinding = {
    "\\\\.\\COM24", 9600, 8, 1, 0, 0, 100, 256, 50, 512, 0, 0, 0, 0,
    {"RawRecveiverMB", 16384, 2, 0},
    {"FrameProcessingMB", 16384, 1, 0}};

inline constexpr tcp_media_binding_configuration_structure kCompiledTcpBinding = {
    9990, 32,      32, "127.0.0.1:9990", 0, 0, 0, 0, 8192, 1, 1, 1000, 1, 0, 1,
    nullptr, nullptr, 0,  nullptr,          {"TCPMediaBinding", 4096, 2, 0}, 0};

inline constexpr mq_media_binding_configuration_structure kCompiledMqBinding = {
    "mq_p0", "mq_p1", 200, 0, 1472, 0, 0, {"ZuMqReceiverMB", 16384, 0, 0}};

// Compiled-in pool lists, in the order the pool searches its classes.
using PoolEntries4 = std::array<zu_router_buffer_pool_entry, 4>;
using PoolEntries3 = std::array<zu_router_buffer_pool_entry, 3>;
inline constexpr PoolEntries4 kUdpPool = {{{10, 65536}, {10, 65536}, {50, 128}, {100, 8}}};
inline constexpr PoolEntries3 kUdpRawPool = {{{100, 8}, {50, 128}, {50, 1456}}};
inline constexpr PoolEntries4 kLocalPool = {{{100, 8}, {50, 128}, {100, 256}, {50, 1472}}};
inline constexpr PoolEntries4 kSerialPool = {{{100, 8}, {50, 128}, {100, 256}, {50, 1024}}};
inline constexpr PoolEntries4 kTcpPool = kSerialPool;
inline constexpr PoolEntries4 kMqPool = {{{100, 8}, {50, 128}, {100, 512}, {50, 1472}}};

}  // namespace qor_internal
