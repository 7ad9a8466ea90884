// The simple registration layer over a fixed pool that has run dry: a sender
// that waits in the pool for a buffer while it holds the layer's mutex (as
// the decoupling layer below does) must not hold up the answer the
// delivering thread gives to a ping, since that thread's work may be what
// frees the buffer. The answer is given up with a timeout and the frame stays
// with the layer below; once the pool has buffers again, pings are answered.
// Nor does that thread wait in the pool for the frame of its answer.
#include <gtest/gtest.h>

#include <vector>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/time/fake_clock.hpp"
#include "protocol_stack.hpp"
#include "protocols/protocols_internal.hpp"
#include "qor/zu_protocols.h"
#include "qor/zu_simple_registration.h"
#include "router/router_buffer_internal.hpp"

namespace {

using protocols_test::Edge;
using protocols_test::edge_layer_operations;
using protocols_test::make_buffer;
using protocols_test::make_fixed_pool;

constexpr uint32_t kBufferSize = 64;

// A bottom layer whose transmit first obtains a buffer of its own from the
// stack's pool, waiting as long as it takes, as the decoupling layer does.
struct PoolUser {
  std::atomic<int> taken{0};
};

const zu_router_protocol_operations_structure *pool_using_layer_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure operations{};
    operations.size = [](const void *) -> uint32_t { return sizeof(PoolUser *); };
    operations.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    operations.transmit = [](ZU_Router_Protocol_Type layer,
                             routerProtocolHeaderStructure *buffer) -> ZU_Status {
      routerProtocolHeaderStructure *frame = ZU_Router_Buffer_Obtain(layer->buffer_pool, 16);
      if (frame == nullptr) return ZU_Status_NO_MEMORY;
      ZU_Router_Buffer_Release(frame);
      ZU_Router_Buffer_Release(buffer);
      (*static_cast<PoolUser **>(zu_router_protocol_private_data(layer)))->taken++;
      return ZU_Status_SUCCESS;
    };
    return operations;
  }();
  return &table;
}

uint32_t waiting_in(ZU_Router_Buffer_Type pool) {
  qor_internal::FixedBinState bin{};
  EXPECT_TRUE(qor_internal::fixed_pool_bin_state(pool, 0, &bin));
  return bin.waiting;
}


// Binds the layers, top first, into one stack over the pool and marks each
// enabled (lowest first) without a ping thread: the test is the only sender.
void bind_and_mark_enabled(const std::vector<ZU_Router_Protocol_Type> &layers,
                           ZU_Router_Buffer_Type pool) {
  for (size_t i = 0; i < layers.size(); ++i)
    ASSERT_EQ(ZU_Router_Protocol_Bind(layers[i], i > 0 ? layers[i - 1] : nullptr,
                                      i + 1 < layers.size() ? layers[i + 1] : nullptr, pool),
              ZU_Status_SUCCESS);
  for (size_t i = layers.size(); i-- > 0;)
    ASSERT_EQ(ZU_Router_Protocol_Enable_Protocol(layers[i]), ZU_Status_SUCCESS);
}

TEST(SimpleRegistrationOverADryPool, APingAnswerDoesNotWaitForASenderWaitingInThePool) {
  time_test::FakeClock clock;
  ZU_Clock_Handler_Type handler = nullptr;
  ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock, handler));
  ZU_Router_Buffer_Type pool = make_fixed_pool({{3, kBufferSize}});
  simple_registration_protocol_configuration_structure record{};
  record.ping_rate = 100;
  record.ping_timeout = 5;
  Edge above;
  PoolUser below;
  ZU_Status status = 99;
  ZU_Router_Protocol_Type top = ZU_Router_Protocol_Create(edge_layer_operations(), &above, &status);
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(), &record, &status);
  ZU_Router_Protocol_Type bottom =
      ZU_Router_Protocol_Create(pool_using_layer_operations(), &below, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(bind_and_mark_enabled({top, layer, bottom}, pool));

  routerProtocolHeaderStructure *held = ZU_Router_Buffer_Obtain(pool, 8);
  routerProtocolHeaderStructure *ping = make_buffer(pool, {}, ROUTER_PING, 0);
  routerProtocolHeaderStructure *message = make_buffer(pool, {1, 2, 3}, ROUTER_LABELED_MESSAGE, 3);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(message, nullptr);

  // The sender takes the layer's mutex and waits in the dry pool below it.
  std::thread sender([&] {
    EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(top, message), ZU_Status_SUCCESS);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting_in(pool) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(waiting_in(pool), 1u);

  auto answered = std::async(std::launch::async, [&] {
    return ZU_Router_Protocol_Send_Up_Stack(bottom, ping);
  });
  const bool returned = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Whatever happened, the sender gets its buffer and the test ends.
  ZU_Router_Buffer_Release(held);
  sender.join();
  ASSERT_TRUE(returned) << "the ping answer waited for the sender";
  EXPECT_EQ(answered.get(), ZU_Status_TIMEOUT);
  ZU_Router_Buffer_Release(ping);  // a refused frame stays with the layer below
  EXPECT_EQ(below.taken.load(), 1);

  // With buffers in the pool a ping is answered as before.
  ping = make_buffer(pool, {}, ROUTER_PING, 0);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(bottom, ping), ZU_Status_SUCCESS);
  EXPECT_EQ(below.taken.load(), 2);

  EXPECT_EQ(ZU_Router_Protocol_Unbind(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(bottom), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
  time_test::stop_fake_system_clock(handler);
}

// The decoupling layer's frame for a header-only message of `type` from
// media address 0.
std::vector<uint8_t> decoupled_header_only(uint8_t type) {
  std::vector<uint8_t> frame(ZU_DECOUPLING_HEADER_SIZE);
  qor_internal::encode_decoupling_header(
      decoupling_header{0, 0, type, 0, 8, 0}, frame.data());
  return frame;
}

// Over the decoupling layer the answer to a ping is framed in its own buffer,
// which has room for the frame header: the thread that delivers from below
// (the one whose work frees buffers) needs nothing from the pool, so a dry
// pool neither holds the answer up nor loses it. A message without room for
// the header still needs a frame of its own, and a sender that is not
// delivering from below waits for it.
TEST(SimpleRegistrationOverADryPool, APingAnswerTakesItsDecouplingFrameWithoutWaiting) {
  time_test::FakeClock clock;
  ZU_Clock_Handler_Type handler = nullptr;
  ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock, handler));
  ZU_Router_Buffer_Type pool = make_fixed_pool({{3, kBufferSize}});
  simple_registration_protocol_configuration_structure record{};
  record.ping_rate = 100;
  record.ping_timeout = 5;
  const decoupler_protocol_configuration_structure quiet{0, 0};
  Edge above, below;
  ZU_Status status = 99;
  ZU_Router_Protocol_Type top = ZU_Router_Protocol_Create(edge_layer_operations(), &above, &status);
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(), &record, &status);
  ZU_Router_Protocol_Type decoupler =
      ZU_Router_Protocol_Create(zu_get_zu_router_protocol_decoupling_layer(), &quiet, &status);
  ZU_Router_Protocol_Type bottom =
      ZU_Router_Protocol_Create(edge_layer_operations(), &below, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(bind_and_mark_enabled({top, layer, decoupler, bottom}, pool));

  routerProtocolHeaderStructure *ping = make_buffer(pool, decoupled_header_only(ROUTER_PING), 0, 0);
  routerProtocolHeaderStructure *held[2] = {ZU_Router_Buffer_Obtain(pool, 8),
                                            ZU_Router_Buffer_Obtain(pool, 8)};
  ASSERT_NE(ping, nullptr);
  ASSERT_NE(held[0], nullptr);
  ASSERT_NE(held[1], nullptr);

  auto answered = std::async(std::launch::async, [&] {
    return ZU_Router_Protocol_Send_Up_Stack(bottom, ping);
  });
  const bool returned = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Whatever happened, a waiting answer gets a buffer and the test ends.
  for (routerProtocolHeaderStructure *buffer : held) ZU_Router_Buffer_Release(buffer);
  answered.wait();
  ASSERT_TRUE(returned) << "the ping answer waited in the dry pool";
  EXPECT_EQ(answered.get(), ZU_Status_SUCCESS);
  ASSERT_EQ(below.count(), 1u);
  const std::vector<uint8_t> response = below.frames()[0].data;
  ASSERT_EQ(response.size(), ZU_DECOUPLING_HEADER_SIZE);
  EXPECT_EQ(qor_internal::decode_decoupling_header(response.data()).message_type,
            ROUTER_PING_RESPONSE);

  // With buffers in the pool a ping is answered as before.
  ping = make_buffer(pool, decoupled_header_only(ROUTER_PING), 0, 0);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(bottom, ping), ZU_Status_SUCCESS);
  ASSERT_EQ(below.count(), 2u);

  // A sender that is not delivering from below waits for the frame that a
  // message without room for the header needs.
  ZU_Router_Buffer_Type exact = protocols_test::make_exact_pool();
  routerProtocolHeaderStructure *message =
      make_buffer(exact, {1, 2, 3}, ROUTER_LABELED_MESSAGE, 3);
  ASSERT_NE(message, nullptr);
  routerProtocolHeaderStructure *kept[3] = {ZU_Router_Buffer_Obtain(pool, 8),
                                            ZU_Router_Buffer_Obtain(pool, 8),
                                            ZU_Router_Buffer_Obtain(pool, 8)};
  for (routerProtocolHeaderStructure *buffer : kept) ASSERT_NE(buffer, nullptr);
  std::thread sender([&] {
    EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(top, message), ZU_Status_SUCCESS);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting_in(pool) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(waiting_in(pool), 1u);
  for (routerProtocolHeaderStructure *buffer : kept) ZU_Router_Buffer_Release(buffer);
  sender.join();
  EXPECT_EQ(below.count(), 3u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(exact), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(exact), ZU_Status_SUCCESS);

  EXPECT_EQ(ZU_Router_Protocol_Unbind(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(bottom), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(decoupler), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
  time_test::stop_fake_system_clock(handler);
}

}  // namespace
