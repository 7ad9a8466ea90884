// cppProtocolModule and its adaptor table: a class in a stack between edge
// layers, refusals, exceptions, and two routers whose stacks carry labeled
// messages through a C++ module over the linked test medium.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "api/classes/classes_fixture.hpp"
#include "protocols/protocol_stack.hpp"
#include "router/router_fixture.hpp"

namespace {

using protocols_test::ModuleStack;
using router_test::TestEndpoint;
using router_test::TestMessage;
using router_test::TestRouter;

// Passes every buffer on and counts what it saw.
class PassThrough : public cppProtocolModule {
 public:
  // Atomic, so a test can read a count while a call on another thread adds to it.
  std::atomic<int> transmitted{0}, received{0}, enables{0}, disables{0};
  ZU_Status enable() override {
    ++enables;
    return ZU_Status_SUCCESS;
  }
  ZU_Status disable() override {
    ++disables;
    return ZU_Status_SUCCESS;
  }
  ZU_Status transmit(routerProtocolHeaderStructure *buffer) override {
    // Counts before passing on, so a buffer that has arrived at the far end is already in the
    // count, and a refused one is counted too.
    ++transmitted;
    // The status of the next layer goes back unchanged. That matters for ownership: a caller that
    // sees a failure still holds the buffer.
    return cppProtocolModuleTransmit(layer, buffer);
  }
  ZU_Status receive(routerProtocolHeaderStructure *buffer) override {
    ++received;
    return cppProtocolModuleReceive(layer, buffer);
  }
  // Opens the inherited layer and pool to the tests, which check when they are set and reset.
  ZU_Router_Protocol_Type own_layer() const { return layer; }
  ZU_Router_Buffer_Type own_pool() const { return pool; }
};

// Overrides only transmit.
class SendOnly : public cppProtocolModule {
 public:
  // With no receive of its own, the class answers traffic from below with the refusal of the base
  // class.
  ZU_Status transmit(routerProtocolHeaderStructure *buffer) override {
    return cppProtocolModuleTransmit(layer, buffer);
  }
};

// Throws from the operations it is told to.
class Throwing : public cppProtocolModule {
 public:
  // Off at first, so that the stack can be built and enabled; the test turns it on for a later
  // enable.
  bool throw_on_enable = false;
  ZU_Status enable() override {
    if (throw_on_enable) throw std::runtime_error("enable");
    return ZU_Status_SUCCESS;
  }
  // Throws an int, which a handler for std::exception would miss; receive throws a standard
  // exception, so both sorts are covered.
  ZU_Status transmit(routerProtocolHeaderStructure *) override { throw 42; }
  ZU_Status receive(routerProtocolHeaderStructure *) override {
    throw std::logic_error("receive");
  }
};

TEST(ProtocolModule, AClassInAStackPassesBuffersBothWaysAndIsEnabledAndDisabled) {
  // Declared outside the inner block, so the object outlives the stack and its counts can be read
  // after the stack is gone.
  PassThrough module;
  const cppProtocolModuleConfiguration configuration{&module, nullptr};
  {
    ModuleStack stack(&cppProtocolModuleOperations, &configuration);
    EXPECT_EQ(module.own_layer(), stack.layer());
    EXPECT_EQ(module.enables.load(), 1);
    // The two directions use different lengths and patterns, 40 bytes from seed 1 down and 20
    // bytes from seed 2 up, so a buffer delivered to the wrong side would show.
    routerProtocolHeaderStructure *down = protocols_test::make_buffer(
        stack.pool(), protocols_test::pattern(40, 1), ROUTER_LABELED_MESSAGE, 40);
    ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), down), ZU_Status_SUCCESS);
    routerProtocolHeaderStructure *up = protocols_test::make_buffer(
        stack.pool(), protocols_test::pattern(20, 2), ROUTER_LABELED_MESSAGE, 20);
    ASSERT_EQ(ZU_Router_Protocol_Receive(stack.layer(), up), ZU_Status_SUCCESS);
    ASSERT_EQ(stack.below().count(), 1u);
    ASSERT_EQ(stack.above().count(), 1u);
    EXPECT_EQ(stack.below().frames()[0].data, protocols_test::pattern(40, 1));
    EXPECT_EQ(stack.above().frames()[0].data, protocols_test::pattern(20, 2));
  }
  EXPECT_EQ(module.transmitted.load(), 1);
  EXPECT_EQ(module.received.load(), 1);
  // The test never disables the stack itself; the end of the block does it, once.
  EXPECT_EQ(module.disables.load(), 1);
  // The layer is gone; the object belongs to the test and lives on.
  EXPECT_EQ(module.own_pool(), nullptr);
}

TEST(ProtocolModule, AClassThatOverridesOnlyTransmitRefusesTrafficFromBelow) {
  SendOnly module;
  const cppProtocolModuleConfiguration configuration{&module, nullptr};
  ModuleStack stack(&cppProtocolModuleOperations, &configuration);
  routerProtocolHeaderStructure *up = protocols_test::make_buffer(
      stack.pool(), protocols_test::pattern(20, 3), ROUTER_LABELED_MESSAGE, 20);
  // The refusal happens in the module, so the layer above sees nothing and the buffer remains with
  // this test.
  EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), up), ZU_Status_PORT_ERROR);
  ZU_Router_Buffer_Release(up);  // the layer below keeps a refused buffer
  EXPECT_EQ(stack.above().count(), 0u);
  // The acknowledge hooks are not used by the library and answer 0.
  EXPECT_EQ(module.transmitAcknowledge(nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(module.receiveAcknowledge(nullptr), ZU_Status_SUCCESS);
}

TEST(ProtocolModule, AnExceptionOutOfTheObjectIsAnsweredWith2AndTheCallerKeepsTheBuffer) {
  Throwing module;
  const cppProtocolModuleConfiguration configuration{&module, nullptr};
  ModuleStack stack(&cppProtocolModuleOperations, &configuration);
  // One buffer serves both calls. That works because a refused call leaves it with the caller, who
  // releases it once at the end.
  routerProtocolHeaderStructure *buffer = protocols_test::make_buffer(
      stack.pool(), protocols_test::pattern(8, 4), ROUTER_LABELED_MESSAGE, 8);
  EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(), buffer), ZU_Status_PORT_ERROR);
  EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(), buffer), ZU_Status_PORT_ERROR);
  ZU_Router_Buffer_Release(buffer);
  // The stack is already enabled when it is built, so it is disabled first to make the next enable
  // reach the object again.
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer()), ZU_Status_SUCCESS);
  module.throw_on_enable = true;
  // The exception in enable becomes a status as well, and the failed attempt does not block the
  // second one, which succeeds once the object stops throwing.
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer()), ZU_Status_PORT_ERROR);
  module.throw_on_enable = false;
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer()), ZU_Status_SUCCESS);
}

TEST(ProtocolModule, ALayerWithoutAModuleIsRefused) {
  // 99 is a value the call does not return here, so the check proves that it wrote the status.
  ZU_Status status = 99;
  EXPECT_EQ(cppProtocolModule::cppRouterProtocolCreate(nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  // A configuration that names no module is refused just like a missing configuration.
  const cppProtocolModuleConfiguration nobody{nullptr, nullptr};
  // Reset, so that the status of the first call cannot pass for that of the second.
  status = 99;
  EXPECT_EQ(cppProtocolModule::cppRouterProtocolCreate(&nobody, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
}

TEST(ProtocolModule, ACopyTakesTheStatusLayerAndPool) {
  PassThrough module;
  ZU_Status status = 99;
  // This pool belongs to the test: the layer is only told to use it, and the test deletes it at
  // the end.
  ZU_Router_Buffer_Type pool = protocols_test::make_exact_pool();
  const cppProtocolModuleConfiguration configuration{&module, pool};
  ZU_Router_Protocol_Type layer = cppProtocolModule::cppRouterProtocolCreate(&configuration, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(module.own_pool(), pool);
  PassThrough copy;
  // Assigns through the base class because the atomic counters of PassThrough cannot be copied,
  // which leaves the class without a copy assignment.
  static_cast<cppProtocolModule &>(copy) = module;
  EXPECT_EQ(copy.own_layer(), layer);
  EXPECT_EQ(copy.own_pool(), pool);
  // The layer goes first, since it was created with the pool.
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

// ---- two routers over a linked medium ---------------------------------------------------

TEST(ProtocolModule, TwoRoutersExchangeLabeledMessagesThroughACppModuleInEachStack) {
  TestRouter first(router_test::router_configuration(1));
  TestRouter second(router_test::router_configuration(2));
  qor_test::LinkedMedium medium(qor_test::LinkMode::kHeaderAndData);
  // Declared before the stacks that call them, so they are destroyed after the stacks.
  PassThrough first_module, second_module;
  const cppProtocolModuleConfiguration first_configuration{&first_module, nullptr};
  const cppProtocolModuleConfiguration second_configuration{&second_module, nullptr};
  router_test::TestStack first_stack(first, medium, 0, &cppProtocolModuleOperations,
                                     &first_configuration);
  router_test::TestStack second_stack(second, medium, 1, &cppProtocolModuleOperations,
                                      &second_configuration);
  ASSERT_EQ(first_stack.register_with(first), ZU_Status_SUCCESS);
  ASSERT_EQ(second_stack.register_with(second), ZU_Status_SUCCESS);
  EXPECT_EQ(first_module.enables.load(), 1);

  TestEndpoint sender(first, "moduleSender");
  TestEndpoint receiver(second, "moduleReceiver", 0, 32);
  // The labels cross over: 0x500 is received on the second router and 0x501 on the first, which
  // gives traffic in both directions.
  EXPECT_EQ(ZU_Endpoint_Register(receiver, 0x500, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Endpoint_Register(sender, 0x501, nullptr), ZU_Status_SUCCESS);
  // Each stack asks for the label registered at the other side, 0x500 for the first and 0x501 for
  // the second.
  first_stack.want(first.database(), 0x500, 0);
  second_stack.want(second.database(), 0x501, 0);

  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    TestMessage message;
    // Length and content depend on i, from 16 bytes for the first to 35 for the last, so a lost,
    // doubled or reordered message fails the comparison below.
    message.fill(0x500, 0, router_test::pattern(16 + i, static_cast<uint8_t>(i)));
    ASSERT_EQ(router_test::send(sender, message), ZU_Status_SUCCESS);
  }
  for (int i = 0; i < kMessages; ++i) {
    const router_test::Received got = router_test::receive(receiver, 30000);
    ASSERT_EQ(got.status, ZU_Status_SUCCESS) << i;
    EXPECT_EQ(got.label, 0x500u);
    // The message carries the node of the router it was sent from, 1, across the medium.
    EXPECT_EQ(got.source_node, 1u);
    EXPECT_EQ(got.data, router_test::pattern(16 + i, static_cast<uint8_t>(i)));
  }
  TestMessage reply;
  reply.fill(0x501, 0, router_test::pattern(8, 9));
  ASSERT_EQ(router_test::send(receiver, reply), ZU_Status_SUCCESS);
  const router_test::Received back = router_test::receive(sender, 30000);
  ASSERT_EQ(back.status, ZU_Status_SUCCESS);
  EXPECT_EQ(back.data, router_test::pattern(8, 9));
  // The exact counts show that each message passed each module once: 20 from first to second and
  // the one reply back.
  EXPECT_EQ(first_module.transmitted.load(), kMessages);
  EXPECT_EQ(second_module.received.load(), kMessages);
  EXPECT_EQ(second_module.transmitted.load(), 1);
  EXPECT_EQ(first_module.received.load(), 1);
}

}  // namespace
