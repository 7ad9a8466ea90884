// The router: creation and deletion, the default router, routing of local
// sends to endpoints and stacks, its protocol layer, and the stack
// destination over the linked test medium.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/objects/object.hpp"
#include "qor/zu_router.h"
#include "router/router_internal.hpp"
#include "router/router_message_header.hpp"
#include "message_test_ciphers.hpp"
#include "router_fixture.hpp"

namespace {

using namespace router_test;

// Drives the router from local sends down to endpoints and protocol stacks, and from received
// stack buffers back up to local endpoints. A typical case builds a router, registers endpoints
// for a label, has a stack want that label in the router's database, then sends one filled
// message; results are read from the endpoint queues and from the frames a capture recorded. The
// receive cases turn a message into a stream, wrap it in a pool buffer and hand it to the stack's
// top layer. The default router and the router list are shared by the whole process, so a router
// left over from one case would disturb the next.
constexpr uint32_t kLabel = 0x1234;

// Takes a snapshot by walking the live routers with a visitor. The lambda captures nothing and
// gets the vector through the context pointer instead, so the vector has to live until the walk
// returns.
std::vector<ZU_Router_Record *> router_list() {
  std::vector<ZU_Router_Record *> routers;
  qor_internal::for_each_router(
      [](ZU_Router_Record *router, void *context) {
        static_cast<std::vector<ZU_Router_Record *> *>(context)->push_back(router);
      },
      &routers);
  return routers;
}

// Compares handles by address and never looks inside the one passed in, so it can also be asked
// about a router that has already been deleted. Each call takes a new snapshot.
bool listed(ZU_Router_Type router) {
  for (ZU_Router_Record *entry : router_list())
    if (entry == router) return true;
  return false;
}

// ---- creation and deletion ---------------------------------------------------

TEST(Router, CreateRefusesUnusableArguments) {
  // 99 is a marker that no expected result uses: if a call returned without writing the status,
  // the comparison after it would fail instead of passing on an old value.
  ZU_Status status = 99;
  auto configuration = database_configuration();
  ZU_Router_Database_Type database =
      ZU_Router_Database_Create(zu_get_router_reference_database(), &configuration, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  auto router_setup = router_configuration();

  // Each row spoils one argument and keeps the others usable, so the expected status can come from
  // that argument alone. Sizes 7 and 0 are both refused as invalid parameters, while a missing
  // configuration and a missing database each have their own status.
  struct Case {
    ZU_Router_Database_Type database;
    bool with_configuration;
    uint32_t buffer_size;
    ZU_Status expected;
  } cases[] = {
      {database, false, 256, ZU_Status_NULL_ARGUMENT},
      {nullptr, true, 256, ZU_Status_INVALID_HANDLE},
      {database, true, 7, ZU_Status_INVALID_PARAMETER},
      {database, true, 0, ZU_Status_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    router_setup.BUFFER_SIZE = c.buffer_size;
    // Set back for each row; otherwise a create that forgot to write its status could pass on the
    // value left by the row before.
    status = 99;
    EXPECT_EQ(ZU_Router_Create(c.database, nullptr, nullptr,
                               c.with_configuration ? &router_setup : nullptr, &status),
              nullptr);
    EXPECT_EQ(status, c.expected) << "buffer size " << c.buffer_size;
  }
  // The test still owns the database, since no create succeeded. Its deletion must work, which
  // shows that the refused creates did not leave it in use.
  EXPECT_EQ(ZU_Router_Database_Delete(database), ZU_Status_SUCCESS);
}

// Failures in making the router's parts are reported, and nothing made
// before stays behind (the test listener checks the object memory).
TEST(Router, CreateReportsFailuresOfItsParts) {
  ZU_Status status = 99;
  auto configuration = database_configuration();
  ZU_Router_Database_Type database =
      ZU_Router_Database_Create(zu_get_router_reference_database(), &configuration, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);

  // An internal message too large to allocate.
  auto huge = router_configuration();
  // This is 4,294,967,280, just 16 below the 32-bit wrap: adding a header of 16 bytes in 32-bit
  // arithmetic would give 0. A size computed that way would look small and be granted, so the
  // create has to fail for this value.
  huge.BUFFER_SIZE = 0xFFFFFFF0u;
  // Starts as success on purpose, the opposite of the 99 used elsewhere: the check after the
  // create asks only for some failure, so a status that was never written must count as wrong.
  status = 0;
  EXPECT_EQ(ZU_Router_Create(database, nullptr, nullptr, &huge, &status), nullptr);
  EXPECT_NE(status, ZU_Status_SUCCESS);

  // A registration thread the port layer refuses (priority out of range).
  auto bad_thread = router_configuration();
  // The priority matters only if the registration thread is really made, so the messages must be
  // switched on here; with them off the create would have no thread to fail on.
  bad_thread.ENABLE_REGISTRATION_MESSAGES = 1;
  bad_thread.REGISTRATION_THREAD.priority = 100000;
  status = 0;
  EXPECT_EQ(ZU_Router_Create(database, nullptr, nullptr, &bad_thread, &status), nullptr);
  EXPECT_NE(status, ZU_Status_SUCCESS);
  // The first router made becomes the default, so a create that fails late could leave a half-made
  // router as the default or in the list. Both are checked before the database goes.
  EXPECT_EQ(ZU_Router_Get_Default(), nullptr);
  EXPECT_TRUE(router_list().empty());
  EXPECT_EQ(ZU_Router_Database_Delete(database), ZU_Status_SUCCESS);
}

TEST(Router, FirstRouterIsTheDefaultUntilItGoes) {
  // The case needs a process with no router in it; one left by an earlier test would already be
  // the default, and the first router made here would not take its place.
  ASSERT_EQ(ZU_Router_Get_Default(), nullptr);
  // Held by pointer so that it can be destroyed in the middle of the test while the second router
  // lives on.
  auto first = std::make_unique<TestRouter>(router_configuration(1));
  TestRouter second(router_configuration(2));
  EXPECT_EQ(ZU_Router_Get_Default(), first->get());
  EXPECT_TRUE(listed(first->get()));
  EXPECT_TRUE(listed(second.get()));

  // The handle is copied out before the reset because the fixture object that holds it is about to
  // go. No router is created afterwards, so the old address cannot have become a new live router
  // when it is used below.
  ZU_Router_Type deleted = first->get();
  first.reset();
  // The other stays listed; there is no default router now.
  EXPECT_EQ(ZU_Router_Get_Default(), nullptr);
  EXPECT_FALSE(listed(deleted));
  EXPECT_TRUE(listed(second.get()));
  EXPECT_EQ(ZU_Router_Delete(deleted), ZU_Status_INVALID_HANDLE);

  EXPECT_EQ(ZU_Router_Set_Default(second), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Get_Default(), second.get());
  // A refused handle must leave the current default as it was, which the next line checks: the
  // second router is still the default.
  EXPECT_EQ(ZU_Router_Set_Default(deleted), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Get_Default(), second.get());
}

TEST(Router, RegistrationThreadRunsOnlyWhenAskedFor) {
  auto with_thread = router_configuration();
  with_thread.ENABLE_REGISTRATION_MESSAGES = 1;
  {
    // Each router lives in its own block, so the first is gone before the second is made. The
    // thread and its flag come as a pair: both exist with the messages enabled and neither
    // without.
    TestRouter router(with_thread);
    EXPECT_NE(router.get()->registration_thread, nullptr);
    EXPECT_NE(router.get()->registration_flag, nullptr);
  }
  {
    TestRouter router(router_configuration());
    EXPECT_EQ(router.get()->registration_thread, nullptr);
    EXPECT_EQ(router.get()->registration_flag, nullptr);
  }
}

TEST(Router, CallsRefuseBadHandles) {
  TestRouter router;
  // The fixture has already registered this endpoint with the router by the time its constructor
  // returns; the last check of this test, which registers it again, depends on that.
  TestEndpoint endpoint(router);
  TestMessage message;
  EXPECT_EQ(ZU_Router_Send(nullptr, message, 0, nullptr), ZU_Status_INVALID_HANDLE);
  // A null message is reported as an invalid parameter, unlike the null handles of the other
  // calls, which are reported as invalid handles.
  EXPECT_EQ(ZU_Router_Send(router, nullptr, 0, nullptr), ZU_Status_INVALID_PARAMETER);
  EXPECT_EQ(ZU_Router_Register_Endpoint(router, nullptr, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Register_Label(nullptr, endpoint, 1, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Deregister_Label(router, nullptr, 1, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Register_Protocol(router, nullptr, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Deregister_Protocol(nullptr, nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Delete(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Set_Default(nullptr), ZU_Status_INVALID_HANDLE);
  // An endpoint registered twice is refused by the database.
  EXPECT_EQ(ZU_Router_Register_Endpoint(router, endpoint, 0), ZU_Status_ALREADY_EXISTS);
}

// ---- local routing ---------------------------------------------------------------

TEST(RouterSend, NobodyRegisteredIsSuccessAndDeliversNothing) {
  TestRouter router;
  // Belongs to the router but is registered for no label, so the send finds no destination. That
  // counts as success, not as an error.
  TestEndpoint endpoint(router);
  TestMessage message;
  message.fill(kLabel, 0, pattern(10, 1));
  EXPECT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(endpoint), 0u);
}

TEST(RouterSend, EveryRegisteredEndpointGetsOneCopyWithTheNodeId) {
  TestRouter router(router_configuration(42));
  TestEndpoint a(router), b(router), other(router);
  ASSERT_EQ(ZU_Endpoint_Register(a, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(b, kLabel, nullptr), ZU_Status_SUCCESS);
  // Registered for the neighbouring label 0x1235, to show that labels are matched exactly; its
  // queue must stay empty to the end.
  ASSERT_EQ(ZU_Endpoint_Register(other, kLabel + 1, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  message.fill(kLabel, 0, pattern(33, 4), 5);
  // The sender is itself registered for the label, and a plain send does not leave it out: a gets
  // a copy of its own message just as b does.
  ASSERT_EQ(send(a, message), ZU_Status_SUCCESS);
  // The router's node id, 42, is written into the sender's own message as well, not just into the
  // copies that the endpoints receive.
  EXPECT_EQ(qor_internal::message_get_source_node(message), 42u);
  for (ZU_Endpoint_Type endpoint : {a.get(), b.get()}) {
    const Received got = receive(endpoint);
    ASSERT_EQ(got.status, ZU_Status_SUCCESS);
    EXPECT_EQ(got.label, kLabel);
    EXPECT_EQ(got.priority, 5);
    EXPECT_EQ(got.source_node, 42u);
    EXPECT_EQ(got.data, pattern(33, 4));
    EXPECT_EQ(receive(endpoint).status, ZU_Status_EMPTY);  // exactly one copy
  }
  EXPECT_EQ(queued(other), 0u);
}

TEST(RouterSend, ExclusiveSendSkipsOnlyTheSender) {
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture);
  ASSERT_EQ(stack.register_with(router), ZU_Status_SUCCESS);
  stack.want(router.database(), kLabel, 0);
  TestEndpoint sender(router), listener(router);
  ASSERT_EQ(ZU_Endpoint_Register(sender, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(listener, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  message.fill(kLabel, 0, pattern(8, 0));
  // Leaves out the sending endpoint but nothing else: the sender's queue stays at 0 while the
  // listener and the stack get one message each. The plain send further down then brings the
  // sender's queue to 1, so it was the kind of send that kept it out, not its registration.
  ASSERT_EQ(send_exclusive(sender, message), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(sender), 0u);
  EXPECT_EQ(queued(listener), 1u);
  EXPECT_EQ(capture.count(), 1u);
  ASSERT_EQ(send(sender, message), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(sender), 1u);
}

// An endpoint registered for a label in the message's domain and in domain
// 0 gets the message once; domain-0 registrations receive every domain.
TEST(RouterSend, DomainZeroRegistrationsReceiveEveryDomainOnce) {
  TestRouter router;
  TestEndpoint both(router), only_zero(router), only_five(router);
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(both, kLabel, 5, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(both, kLabel, 0, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(only_zero, kLabel, 0, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(only_five, kLabel, 5, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  // A message in domain 5 matches both registrations of the first endpoint, yet its queue grows by
  // 1, not 2. The endpoint registered for domain 0 alone gets it too.
  message.fill(kLabel, 5, pattern(4, 0));
  ASSERT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(both), 1u);
  EXPECT_EQ(queued(only_zero), 1u);
  EXPECT_EQ(queued(only_five), 1u);
  // In domain 0 only the domain-0 registrations match. The queues go from 1, 1, 1 to 2, 2, 1: an
  // endpoint registered just for domain 5 does not see domain-0 traffic.
  message.fill(kLabel, 0, pattern(4, 0));
  ASSERT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(queued(both), 2u);
  EXPECT_EQ(queued(only_zero), 2u);
  EXPECT_EQ(queued(only_five), 1u);
}

// A failed delivery is reported; the other destinations are still served.
TEST(RouterSend, AFailedDeliveryIsReportedAndTheOthersAreServed) {
  TestRouter router;
  // The 100 data bytes sent below do not fit the first endpoint, but they fit the second, which is
  // made with the fixture's defaults.
  TestEndpoint small(router, nullptr, 0, 4, 8), large(router);
  ASSERT_EQ(ZU_Endpoint_Register(small, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(large, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  message.fill(kLabel, 0, pattern(100, 0));
  EXPECT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_TOO_BIG);
  EXPECT_EQ(queued(small), 0u);
  EXPECT_EQ(queued(large), 1u);
}

// ---- stacks -----------------------------------------------------------------------

TEST(RouterStacks, RegisteringEnablesAndDeregisteringDisables) {
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture);
  // A new stack counts as not enabled until it is registered. Registration both enables it and
  // ties it to the router, and deregistration turns it to disabled.
  EXPECT_EQ(ZU_Router_Protocol_Enabled(stack.top()), 0u);
  ASSERT_EQ(ZU_Router_Register_Protocol(router, stack.top(), 0), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Get_Router(stack.top()), router.get());
  EXPECT_EQ(ZU_Router_Protocol_Enabled(stack.top()), 1u);
  ASSERT_EQ(ZU_Router_Deregister_Protocol(router, stack.top()), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Disabled(stack.top()), 1u);
  // Its database entry is gone: a second deregister finds nothing.
  EXPECT_EQ(ZU_Router_Deregister_Protocol(router, stack.top()), ZU_Status_NOT_FOUND);
}

// A layer whose transmit holds a send inside the stack until it is let go.
struct TransmitGate {
  // Set by the sending thread once it is inside the layer; the test waits for it before it starts
  // the deregistration.
  std::atomic<bool> entered{false};
  // Set by the test to let the held transmit go on. Both fields are atomic because the sending
  // thread and the test thread share them without a lock.
  std::atomic<bool> open{false};
};

// Builds the operations of a layer that keeps one pointer as its private data. The table is static
// because the stack goes on using it after this function has returned.
const zu_router_protocol_operations_structure *gate_layer_operations() {
  struct Module {
    static uint32_t size(const void *) { return sizeof(TransmitGate *); }
    // Stores the configuration pointer itself and copies nothing behind it, so the gate has to
    // outlive the stack. The test gets this by declaring the gate before the stack, as locals are
    // destroyed in reverse order.
    static ZU_Status initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    }
    // Reports that it was entered, then polls every millisecond until the gate opens. The buffer
    // goes no further down from here, so this layer has to release it; otherwise it would stay
    // taken from its pool.
    static ZU_Status transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
      auto *gate = *static_cast<TransmitGate **>(zu_router_protocol_private_data(layer));
      gate->entered = true;
      while (!gate->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ZU_Router_Buffer_Release(buffer);
      return ZU_Status_SUCCESS;
    }
  };
  // The entries are matched by position: size, initialize, three unused ones, transmit, one more
  // unused. The newer edition has two further entries at the end, hence the conditional nulls.
  static const zu_router_protocol_operations_structure table = {
      &Module::size, &Module::initialize, nullptr, nullptr, nullptr, &Module::transmit, nullptr,
#if !QOR_OLDER_EDITION
      nullptr, nullptr,
#endif
  };
  return &table;
}

// A deregistered stack may be deleted at once: the deregistration returns
// only once a send that found the stack before it has left the stack.
TEST(RouterStacks, DeregisteringWaitsForASendStillInsideTheStack) {
  TestRouter router;
  qor_test::LinkedMedium medium(qor_test::LinkMode::kHeaderAndData);
  TransmitGate gate;
  TestStack stack(router, medium, 0, gate_layer_operations(), &gate);
  ASSERT_EQ(ZU_Router_Register_Protocol(router, stack.top(), 0), ZU_Status_SUCCESS);
  stack.want(router.database(), kLabel, 0);
  TestEndpoint sender(router);
  TestMessage message;
  message.fill(kLabel, 0, pattern(16, 3));
  // Needs a thread of its own, since the send does not return until the gate opens.
  std::thread sending([&] { EXPECT_EQ(send(sender, message), ZU_Status_SUCCESS); });
  // The send must be inside the stack before the deregistration starts. If the deregistration came
  // first, the send would find no stack and there would be nothing to wait for.
  ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
  std::atomic<bool> deregistered{false};
  std::thread deregistering([&] {
    EXPECT_EQ(ZU_Router_Deregister_Protocol(router, stack.top()), ZU_Status_SUCCESS);
    deregistered = true;
  });
  // Gives the deregistration time to return too early. The pause cannot make a correct router
  // fail: if the thread starts late, the flag is simply still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deregistered.load()) << "returned while a send was still inside the stack";
  // Must come before the joins: the send waits for the gate and the deregistration waits for the
  // send, so joining first would block for ever.
  gate.open = true;
  sending.join();
  deregistering.join();
  EXPECT_TRUE(deregistered.load());
}

// Each stack's buffer comes from that stack's own pool, whichever router
// layer was made last; header, media address and qos are as routed.
TEST(RouterStacks, EachStackGetsABufferFromItsOwnPool) {
  TestRouter router(router_configuration(3));
  Capture first_capture, second_capture;
  TestStack first(router, first_capture), second(router, second_capture);
  // Confirms the setup: the router's own layer pointer names the stack made last. A send that took
  // its buffers through that pointer would use the second pool for the first stack too, which the
  // pool checks below would show.
  ASSERT_EQ(router.get()->router_layer.load(), second.top());
  ASSERT_EQ(first.register_with(router), ZU_Status_SUCCESS);
  ASSERT_EQ(second.register_with(router), ZU_Status_SUCCESS);
  // The two stacks want the label at different media addresses, 4 and 9, so an address handed to
  // the wrong stack shows up in the captured frames.
  first.want(router.database(), kLabel, 0, 4);
  second.want(router.database(), kLabel, 0, 9);
  TestEndpoint local(router);
  ASSERT_EQ(ZU_Endpoint_Register(local, kLabel, nullptr), ZU_Status_SUCCESS);

  TestMessage message;
  message.fill(kLabel, 0, pattern(20, 6));
  // The third argument, 5, is the quality of service; it must arrive unchanged in the frame of
  // each stack.
  ASSERT_EQ(ZU_Router_Send(router, message, 5, nullptr), ZU_Status_SUCCESS);
  const auto at_first = first_capture.frames();
  const auto at_second = second_capture.frames();
  ASSERT_EQ(at_first.size(), 1u);
  ASSERT_EQ(at_second.size(), 1u);
  EXPECT_EQ(at_first[0].pool, first.pool());
  EXPECT_EQ(at_second[0].pool, second.pool());
  EXPECT_EQ(at_first[0].media_address, 4u);
  EXPECT_EQ(at_second[0].media_address, 9u);
  for (const auto &frame : {at_first[0], at_second[0]}) {
    EXPECT_EQ(frame.header.type, ROUTER_LABELED_MESSAGE);
    EXPECT_EQ(frame.header.flags, 0u);
    EXPECT_EQ(frame.header.header_length, 8u);
    EXPECT_EQ(frame.quality_of_service, 5u);
    // The stream is the stream header plus the 20 data bytes. The size has to be right before the
    // peek below reads the label and the data size out of it.
    ASSERT_EQ(frame.stream.size(), ZU_MESSAGE_STREAM_HEADER_SIZE + 20u);
    uint32_t label = 0, data_size = 0;
    ZU_Message_Peek_Stream(frame.stream.data(), 0, static_cast<uint32_t>(frame.stream.size()),
                           &label, nullptr, &data_size, nullptr);
    EXPECT_EQ(label, kLabel);
    EXPECT_EQ(data_size, 20u);
  }
  EXPECT_EQ(queued(local), 1u);
}

// Encryption and signing run once per send however many stacks receive it;
// every stack gets the same secured stream and local endpoints the clear data.
TEST(RouterStacks, AMessageIsSecuredOncePerSend) {
  message_test::ScopedEncryptor cipher(message_test::kPaddingCipher);
  message_test::ScopedEncryptor signer(message_test::kChecksumSigner);
  TestRouter router;
  // Declared before the stacks, so the captures outlive the stacks that report to them.
  Capture captures[3];
  std::vector<std::unique_ptr<TestStack>> stacks;
  for (Capture &capture : captures) {
    stacks.push_back(std::make_unique<TestStack>(router.get(), capture));
    ASSERT_EQ(stacks.back()->register_with(router), ZU_Status_SUCCESS);
    stacks.back()->want(router.database(), kLabel, 0);
  }
  TestEndpoint local(router);
  ASSERT_EQ(ZU_Endpoint_Register(local, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message(256, cipher.get(), signer.get(),
                      ZU_Message_Option_ENCRYPT | ZU_Message_Option_SIGN);
  message.fill(kLabel, 0, pattern(30, 2));

  ASSERT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  // One call each for three stacks; securing the message per stack would give 3.
  EXPECT_EQ(cipher.context()->encrypt_calls, 1u);
  EXPECT_EQ(signer.context()->sign_calls, 1u);
  // Uses at() so that a stack which received nothing ends the test with an exception instead of
  // reading past an empty vector.
  std::vector<uint8_t> first_stream = captures[0].frames().at(0).stream;
  // The third byte of the stream holds the flags. Both bits are masked and compared together, so a
  // stream that is only encrypted or only signed fails.
  EXPECT_EQ(first_stream[2] & (ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED),
            ZU_MESSAGE_STREAM_FLAG_ENCRYPTED | ZU_MESSAGE_STREAM_FLAG_SIGNED);
  for (Capture &capture : captures) EXPECT_EQ(capture.frames().at(0).stream, first_stream);
  const Received got = receive(local);
  ASSERT_EQ(got.status, ZU_Status_SUCCESS);
  EXPECT_EQ(got.data, pattern(30, 2));

  // The message's own options are as before: the next send secures again.
  EXPECT_EQ(message.get()->options & ZU_Message_Option_ONCE, 0u);
  message.fill(kLabel, 0, pattern(30, 3));
  ASSERT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  // The counts go from 1 to 2: the second send must neither reuse the stream secured by the first
  // nor secure it once per stack.
  EXPECT_EQ(cipher.context()->encrypt_calls, 2u);
  EXPECT_EQ(signer.context()->sign_calls, 2u);
  EXPECT_NE(captures[1].frames().at(1).stream, first_stream);
}

// Only local endpoints: nothing is encrypted at all.
TEST(RouterStacks, LocalOnlySendsAreNotSecured) {
  message_test::ScopedEncryptor cipher(message_test::kPaddingCipher);
  TestRouter router;
  TestEndpoint local(router);
  ASSERT_EQ(ZU_Endpoint_Register(local, kLabel, nullptr), ZU_Status_SUCCESS);
  // Asks for encryption and has a cipher, so a count of 0 below comes from having no stack among
  // the destinations, not from a message without the option.
  TestMessage message(256, cipher.get(), nullptr, ZU_Message_Option_ENCRYPT);
  message.fill(kLabel, 0, pattern(16, 0));
  ASSERT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(cipher.context()->encrypt_calls, 0u);
  EXPECT_EQ(receive(local).data, pattern(16, 0));
}

// A stack that refuses, or whose pool has no buffer of the size, is reported;
// its buffer goes back to its pool; the other stacks are still served.
TEST(RouterStacks, RefusalsAndExhaustedPoolsAreReported) {
  TestRouter router;
  Capture refusing, small_capture, good;
  TestStack refuser(router, refusing), small(router, small_capture, 4, 64), healthy(router, good);
  for (TestStack *stack : {&refuser, &small, &healthy}) {
    ASSERT_EQ(stack->register_with(router), ZU_Status_SUCCESS);
    stack->want(router.database(), kLabel, 0);
  }
  // The refusal comes from the bottom of the stack, after a buffer has been taken for it, so this
  // is the path on which the buffer must be given back.
  refusing.refuse_with(ZU_Protocol_Operation_Pending);
  TestMessage message;
  // 64 data bytes plus the stream header are more than the small stack's pool can supply, while
  // the 8 bytes of the second send fit. The first send therefore meets two different failures and
  // one success.
  message.fill(kLabel, 0, pattern(64, 0));
  // The last failure in result order is the one reported.
  EXPECT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_NO_MEMORY);
  EXPECT_EQ(good.count(), 1u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(refuser.pool()), 0u);

  // A disabled stack refuses with 56.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(healthy.top()), ZU_Status_SUCCESS);
  refusing.refuse_with(ZU_Status_SUCCESS);
  message.fill(kLabel, 0, pattern(8, 0));
  EXPECT_EQ(ZU_Router_Send(router, message, 0, nullptr), ZU_Status_DISABLED);
  // The count is 1 after two sends because the refused frame of the first send is not counted.
  EXPECT_EQ(refusing.count(), 1u);
  EXPECT_EQ(small_capture.count(), 1u);
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(healthy.pool()), 0u);
}

// A global, because the allocation hook is a plain function and gets no pointer to anything of the
// test's.
std::atomic<uint32_t> allocations{0};
int count_allocation(void *, size_t) {
  ++allocations;
  return 0;
}

// A send to endpoints and a stack, secured, and its receive take no memory
// once the messages have laid out their crypto areas.
TEST(RouterStacks, ASendAllocatesNothing) {
  message_test::ScopedEncryptor cipher(message_test::kPaddingCipher);
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture, 16);
  ASSERT_EQ(stack.register_with(router), ZU_Status_SUCCESS);
  stack.want(router.database(), kLabel, 0);
  TestEndpoint a(router), b(router);
  ASSERT_EQ(ZU_Endpoint_Register(a, kLabel, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register(b, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message(256, cipher.get(), nullptr, ZU_Message_Option_ENCRYPT);
  TestMessage into(256, cipher.get(), nullptr, 0);
  ZU_Message_Type handle = into.get();
  message.fill(kLabel, 0, pattern(64, 1));
  // Besides laying out the crypto areas, this leaves one message in each queue. Every round below
  // adds one and takes one, so the receives always find a message and the queues return to one.
  ASSERT_EQ(send(a, message), ZU_Status_SUCCESS);  // warm-up
  allocations = 0;
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(&count_allocation), port_Status_SUCCESS);
  // The checks inside the loop do not end the test when they fail, so the hook is still removed
  // afterwards; a return from here would leave it counting in later tests.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(send(a, message), ZU_Status_SUCCESS);
    for (ZU_Endpoint_Type endpoint : {a.get(), b.get()}) {
#if QOR_OLDER_EDITION
      EXPECT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0, 0), ZU_Status_SUCCESS);
#else
      EXPECT_EQ(ZU_Endpoint_Receive(endpoint, &handle, 0), ZU_Status_SUCCESS);
#endif
    }
  }
  ASSERT_EQ(port_Set_Memory_Alloc_Handler_Callback(nullptr), port_Status_SUCCESS);
  EXPECT_EQ(allocations.load(), 0u);
  // Four frames: the warm-up and the three rounds. It shows that the stack really was served while
  // nothing was allocated.
  EXPECT_EQ(capture.count(), 4u);
}

// ---- the router's protocol layer ------------------------------------------------

// A buffer as a lower layer would pass it up: router header and stream.
routerProtocolHeaderStructure *incoming(ZU_Router_Buffer_Type pool, uint8_t type,
                                        const std::vector<uint8_t> &stream) {
  // Takes the buffer from the stack's own pool, sized for the stream alone. The caller must check
  // for null, and then owns the buffer until a layer's receive takes it over or the caller
  // releases it.
  routerProtocolHeaderStructure *buffer =
      ZU_Router_Buffer_Obtain(pool, static_cast<uint32_t>(stream.size()));
  if (buffer == nullptr) return nullptr;
  ZU_Router_Set_Message_Header(&buffer->router_header, type, 0, 8,
                               static_cast<uint32_t>(stream.size()));
  ZU_Router_Set_Endian(&buffer->router_header);
  // The transmit test passes an empty stream, whose data pointer may be null, and memcpy must not
  // be given a null pointer even for 0 bytes.
  if (!stream.empty()) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), stream.data(), stream.size());
  return buffer;
}

// Writes the stream in two passes: the first, without a buffer, only asks for the size, and the
// second fills a vector of exactly that size. The checks are of the kind that goes on after a
// failure, because the ones that return cannot be used in a function with a result.
std::vector<uint8_t> stream_of(TestMessage &message) {
  uint32_t size = 0;
  EXPECT_EQ(ZU_Message_Output_Stream(message, nullptr, 0, 0, &size, nullptr, 0, 0),
            ZU_Status_SUCCESS);
  std::vector<uint8_t> stream(size);
  EXPECT_EQ(ZU_Message_Output_Stream(message, stream.data(), 0, size, &size, nullptr, 0, 0),
            ZU_Status_SUCCESS);
  return stream;
}

TEST(RouterLayer, TransmitIsTheWrongDirection) {
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture);
  ASSERT_EQ(stack.register_with(router), ZU_Status_SUCCESS);
  routerProtocolHeaderStructure *buffer = incoming(stack.pool(), ROUTER_LABELED_MESSAGE, {});
  ASSERT_NE(buffer, nullptr);
#if QOR_OLDER_EDITION
  EXPECT_EQ(zu_get_router_protocol_module()->transmit(stack.top(), buffer), ZU_Status_PORT_ERROR);
#else
  EXPECT_EQ(zu_get_router_protocol_module()->transmit(stack.top(), buffer),
            ZU_Status_WRONG_DIRECTION);
#endif
  // A refused transmit leaves the buffer with its caller, so the test has to give it back. A
  // receive differs: it releases the buffer itself.
  ZU_Router_Buffer_Release(buffer);
}

TEST(RouterLayer, InitializeNeedsALiveRouter) {
  TestRouter router;
  ZU_Status status = 99;
  zu_router_protocol_configuration_structure never_written{
      reinterpret_cast<ZU_Router_Type>(~uintptr_t{0}), "", 0, 0};
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &never_written, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
  // A missing configuration and a configuration without a router are told apart: the first is a
  // null argument, the second an invalid handle.
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_router_protocol_module(), nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  zu_router_protocol_configuration_structure none{nullptr, "", 0, 0};
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &none, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_INVALID_HANDLE);
}

// Every message type is taken (0) and its buffer goes back to the pool;
// a labeled message reaches the local endpoints.
TEST(RouterLayer, ReceiveTakesEveryTypeAndReleasesTheBuffer) {
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture);
  ASSERT_EQ(stack.register_with(router), ZU_Status_SUCCESS);
  TestEndpoint local(router);
  ASSERT_EQ(ZU_Endpoint_Register(local, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  message.fill(kLabel, 0, pattern(12, 9));
  const std::vector<uint8_t> stream = stream_of(message);
  // Each type carries the same valid stream, so the queue length of 1 after the loop shows that a
  // single type leads to a delivery.
  for (uint32_t type = 0; type < 12; ++type) {
    routerProtocolHeaderStructure *buffer =
        incoming(stack.pool(), static_cast<uint8_t>(type), stream);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ZU_Router_Protocol_Receive(stack.top(), buffer), ZU_Status_SUCCESS) << type;
    // Checked after each type, so a leak is pinned to the type that caused it. It also covers the
    // registration query, whose answer takes a buffer of its own on the way down.
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u) << type;
  }
  EXPECT_EQ(queued(local), 1u);
  EXPECT_EQ(receive(local).data, pattern(12, 9));
  // The one registration query is answered down the stack; nothing else is.
  const std::vector<CapturedFrame> frames = capture.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, ROUTER_REGISTRATION_RESPONSE);
}

// Header length and size come from the peer: a buffer whose header
// announces more than its data holds, or a stream shorter than a stream
// header, is dropped and released.
TEST(RouterLayer, UntrustworthyHeadersAreRefused) {
  TestRouter router;
  Capture capture;
  TestStack stack(router, capture);
  ASSERT_EQ(stack.register_with(router), ZU_Status_SUCCESS);
  TestEndpoint local(router);
  ASSERT_EQ(ZU_Endpoint_Register(local, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  message.fill(kLabel, 0, pattern(12, 9));
  const std::vector<uint8_t> stream = stream_of(message);

  // The values written over a correct header. In the second row 8 + 0xFFFFFFFF comes to 7 in
  // 32-bit arithmetic, which would pass a simple comparison with the data length; the check must
  // not be made on a wrapped sum.
  struct Case {
    uint16_t header_length;
    uint32_t size;
  } cases[] = {
      {8, static_cast<uint32_t>(stream.size()) + 1},  // more than the data holds
      {8, 0xFFFFFFFFu},                               // wraps a 32-bit sum
      {200, static_cast<uint32_t>(stream.size())},    // message area beyond the data
      {4, static_cast<uint32_t>(stream.size())},      // header length below 8
      {8, 20},                                        // shorter than a stream header
  };
  for (const Case &c : cases) {
    routerProtocolHeaderStructure *buffer = incoming(stack.pool(), ROUTER_LABELED_MESSAGE, stream);
    ASSERT_NE(buffer, nullptr);
    // The stream itself stays valid and only the header fields are changed, so nothing but the
    // header check can keep the message from the endpoint.
    buffer->router_header.header_length = c.header_length;
    buffer->router_header.size = c.size;
    // Dropping is not reported to the lower layer: the receive still returns success. The empty
    // queue and the returned buffer are the evidence that the message was refused.
    EXPECT_EQ(ZU_Router_Protocol_Receive(stack.top(), buffer), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
  }
  EXPECT_EQ(queued(local), 0u);
}

// Received messages go to local endpoints once and to the stacks that bridge
// the label, with the forwarded flag, never back down the stack they came up.
TEST(RouterLayer, ReceivedMessagesAreBridgedButNeverSentBack) {
  TestRouter router;
  Capture from_capture, bridge_capture;
  TestStack from(router, from_capture), bridge(router, bridge_capture);
  ASSERT_EQ(from.register_with(router), ZU_Status_SUCCESS);
  ASSERT_EQ(bridge.register_with(router), ZU_Status_SUCCESS);
  for (TestStack *stack : {&from, &bridge}) {
    // The stack the message arrives on bridges the label too. Without that registration its empty
    // capture would prove nothing, as it would not have been a destination anyway.
    ASSERT_EQ(ZU_Router_Database_Register_Bridge(router.database(), stack->top(), 2, kLabel, 3, 0),
              ZU_Status_SUCCESS);
  }
  TestEndpoint local(router);
  // Registered in domain 3 and in domain 0, so a received message matches twice, as in the local
  // case above, and must still be queued once.
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(local, kLabel, 3, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Register_With_Domain(local, kLabel, 0, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  message.fill(kLabel, 3, pattern(10, 1));
  routerProtocolHeaderStructure *buffer =
      incoming(from.pool(), ROUTER_LABELED_MESSAGE, stream_of(message));
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(ZU_Router_Protocol_Receive(from.top(), buffer), ZU_Status_SUCCESS);
  EXPECT_EQ(from_capture.count(), 0u);
  const auto bridged = bridge_capture.frames();
  ASSERT_EQ(bridged.size(), 1u);
  EXPECT_EQ(bridged[0].header.flags & ZU_Router_Flag_FORWARDED, ZU_Router_Flag_FORWARDED);
  EXPECT_EQ(bridged[0].media_address, 2u);
  EXPECT_EQ(bridged[0].pool, bridge.pool());
  // The bridge passes the stream on unchanged; only the router header in front of it differs, by
  // the forwarded flag.
  EXPECT_EQ(bridged[0].stream, stream_of(message));
  EXPECT_EQ(queued(local), 1u);
}

// ---- two routers over the linked medium ----------------------------------------

TEST(RouterLinked, ALabeledMessageCrossesToTheOtherRouter) {
  qor_test::LinkedMedium medium(qor_test::LinkMode::kHeaderAndData);
  TestRouter left(router_configuration(11)), right(router_configuration(22));
  TestStack left_stack(left, medium, 0), right_stack(right, medium, 1);
  ASSERT_EQ(left_stack.register_with(left), ZU_Status_SUCCESS);
  ASSERT_EQ(right_stack.register_with(right), ZU_Status_SUCCESS);
  ASSERT_EQ(Add_Protocol_List("LEFT_MB", left_stack.top()), 0);
  EXPECT_STREQ(qor_internal::router_protocol_name(left_stack.top()), "LEFT_MB");
  // Only the left stack wants the label, so the traffic runs one way, from left to right.
  left_stack.want(left.database(), kLabel, 0);

  // The receiver's queue is made with room for 32 messages because all 20 are sent before the
  // first is taken out.
  TestEndpoint sender(left), receiver(right, nullptr, 0, 32);
  ASSERT_EQ(ZU_Endpoint_Register(receiver, kLabel, nullptr), ZU_Status_SUCCESS);
  TestMessage message;
  for (int i = 0; i < 20; ++i) {
    // Lengths run from 40 to 59 bytes and the contents change with the index, so a lost, repeated
    // or reordered message fails the comparison in the receive loop.
    message.fill(kLabel, 0, pattern(40 + i, static_cast<uint8_t>(i)));
    ASSERT_EQ(send(sender, message), ZU_Status_SUCCESS);
  }
  for (int i = 0; i < 20; ++i) {
    const Received got = receive(receiver, 30000);
    ASSERT_EQ(got.status, ZU_Status_SUCCESS) << i;
    EXPECT_EQ(got.source_node, 11u);
    EXPECT_EQ(got.data, pattern(40 + i, static_cast<uint8_t>(i)));
  }
  // The drop count is read only after the medium has settled with the 20 frames for side 1; read
  // earlier, it could miss a frame still on its way.
  ASSERT_TRUE(medium.wait_settled(1, 20));
  EXPECT_EQ(medium.dropped(1), 0u);
}

}  // namespace
