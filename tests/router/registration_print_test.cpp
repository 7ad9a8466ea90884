// The router diagnostics, text for text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration_fixture.hpp"

namespace {

using namespace registration_test;

// The heading that the diagnostics print for a router. The older edition has no node number in it,
// so the expected text must follow the same build switch.
std::string router_line(ZU_Router_Type router) {
#if QOR_OLDER_EDITION
  return "Router - [" + pointer_text(router) + "]\n";
#else
  return "Node " + std::to_string(router->node_id) + " Router - [" + pointer_text(router) + "]\n";
#endif
}

// Two routers; the first has an endpoint for label 0x12 in domain 3, a peer
// that registered label 0x34 at media address 2 of its stack, and a second
// stack that the peer's label is bridged to.
struct Scene {
  // The order of the steps decides the expected text: stack is registered before other and so is
  // listed as protocol 0, with other as protocol 1. The bridge is made before the peer's
  // registration comes in, so label 0x34 arrives with the bridge in place. Failures are recorded
  // with EXPECT because a constructor cannot use ASSERT, so a test goes on even when its scene is
  // incomplete.
  Scene()
      : first(node_configuration(5)),
        second(node_configuration(6)),
        stack(first, capture),
        other(first, other_capture),
        endpoint(first, nullptr, 3) {
    EXPECT_EQ(stack.register_with(first, ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES),
              ZU_Status_SUCCESS);
    EXPECT_EQ(other.register_with(first), ZU_Status_SUCCESS);
    // Only this stack is given a name, which is why PRINT_STACK ends the lines that point to it.
    EXPECT_EQ(Add_Protocol_List("PRINT_STACK", stack.top()), 0);
    EXPECT_EQ(ZU_Router_Bridge_Protocol(first, other.top(), stack.top(), 0, 0, 0xFFFFFFFFu, 0,
                                        0xFFFFFFFFu, 0),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Endpoint_Register(endpoint, 0x12, nullptr), ZU_Status_SUCCESS);
    EXPECT_EQ(hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(0x34)}),
                      2),
              ZU_Status_SUCCESS);
  }
  // The declaration order matters: the stacks and the endpoint are built on the routers and
  // captures above them, and destruction in reverse order takes them away first.
  Node first, second;
  Capture capture, other_capture;
  TestStack stack, other;
  TestEndpoint endpoint;
};

TEST(RegistrationPrint, DatabaseMapping) {
  // The exact comparison holds only while the scene's two routers are the only ones listed, in the
  // order they were made. The second argument of logged is the log level for the call.
  Scene scene;
  const std::string out = logged([] { Print_Router_Database_Mapping(); }, 8);
#if QOR_OLDER_EDITION
  const std::string expected = "Router - [" + pointer_text(scene.first.get()) + "], Database[" +
                               pointer_text(scene.first.database()) + "]\nRouter - [" +
                               pointer_text(scene.second.get()) + "], Database[" +
                               pointer_text(scene.second.database()) + "]\n\n";
#else
  const std::string expected = "Node 5 Router - [" + pointer_text(scene.first.get()) +
                               "], Database[" + pointer_text(scene.first.database()) +
                               "]\nNode 6 Router - [" + pointer_text(scene.second.get()) +
                               "], Database[" + pointer_text(scene.second.database()) + "]\n\n";
#endif
  EXPECT_EQ(out, expected);
  // Nothing at a level below 8.
  EXPECT_EQ(logged([] { Print_Router_Database_Mapping(); }, 7), "");
}

TEST(RegistrationPrint, ProtocolRegistration) {
  Scene scene;
  const std::string out = logged([] { Print_Router_Protocol_Registration(); }, 8);
  // Protocols are numbered from 0 in the order they were registered. The second router has none,
  // but its heading is printed all the same.
  EXPECT_EQ(out, router_line(scene.first) + "0) Registered Protocol [" +
                     pointer_text(scene.stack.top()) + "]\n1) Registered Protocol [" +
                     pointer_text(scene.other.top()) + "]\n" + router_line(scene.second) + "\n");
}

TEST(RegistrationPrint, InternalExternalAndBridgeRegistration) {
  Scene scene;
  // Labels are printed in hexadecimal and then in decimal: 0x12 is 18 and, below, 0x34 is 52. The
  // endpoint shows domain 3 and address 0. The peer's label shows domain 0, the default of reg,
  // and media address 2 from the scene.
  EXPECT_EQ(logged([] { Print_Router_Internal_Registration(); }, 8),
            router_line(scene.first) +
                "Registered to Recv : Domain [3] - Label [0012 - (18)] - Addr [  0] - "
                "Destination [" +
                pointer_text(scene.endpoint.get()) + "]\n" + router_line(scene.second) + "\n");
  EXPECT_EQ(logged([] { Print_Router_External_Registration(); }, 8),
            router_line(scene.first) +
                "Registered to Send : Domain [0] - Label [0034 - (52)] - Addr [  2] - "
                "Destination [" +
                pointer_text(scene.stack.top()) + "] - PRINT_STACK\n" + router_line(scene.second) +
                "\n");
  // The destination is the stack that the label came from, not the other stack that it is bridged
  // to.
  EXPECT_EQ(logged([] { Print_Router_Bridge_Registration(); }, 8),
            router_line(scene.first) +
                "Registered to Bridge : Domain [0] - Label [0034 - (52)] - Addr [  2] - "
                "Destination [" +
                pointer_text(scene.stack.top()) + "] - PRINT_STACK\n" + router_line(scene.second) +
                "\n");
}

// The database print goes straight to standard output; the diagnostics end
// with their blank line.
TEST(RegistrationPrint, DatabaseQueryPrintsEachDatabase) {
  Scene scene;
  const std::string out = logged([] { Print_Database_Query(); }, 8);
  // Only the beginnings of lines are looked for, so the layout of the tree and list print can
  // change without breaking this test.
  EXPECT_NE(out.find("Tree Node - Domain"), std::string::npos) << out;
  EXPECT_NE(out.find("List Node - Domain"), std::string::npos) << out;
  // Calling back() on an empty string is undefined, so an empty print must end the test here.
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out.back(), '\n');
}

// The receipt runs the diagnostics when DISPLAY_DEBUG_ROUTER_DATABASE asks.
TEST(RegistrationPrint, ReceiptRunsTheDiagnostics) {
  auto configuration = node_configuration(7);
  configuration.DISPLAY_DEBUG_ROUTER_DATABASE = 1;
  configuration.DISPLAY_DEBUG_STATE = 1;
  Node node(configuration);
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  // No print function is called here: the configuration switch alone makes the receipt print them.
  // Label 0x99 is 153, and address 1 is the last argument of hand_up.
  const std::string out = logged([&] {
    hand_up(stack.top(), ROUTER_REGISTRATION_MESSAGE, 0, registration_stream({reg(0x99)}), 1);
  });
  EXPECT_NE(out.find("Router RECV: REGISTRATION MESSAGE - COMPLETED\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Registered to Send : Domain [0] - Label [0099 - (153)] - Addr [  1]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("List Node - Protocol ["), std::string::npos) << out;
}

// Before any router exists there is only the one line; later programs of the
// suite have created routers long before, so this holds only in a program
// that has not.
TEST(RegistrationPrint, NoRouterEver) {
  // Google Test runs tests in the order written unless told otherwise, so the tests above have
  // made routers by now. Picking this test alone with a filter lets it reach the check below.
  if (qor_internal::for_each_router([](ZU_Router_Record *, void *) {}, nullptr))
    GTEST_SKIP() << "routers were created earlier in this program";
  EXPECT_EQ(logged([] { Print_Router_Database_Mapping(); }), "No Routers have been created!!!\n");
}

}  // namespace
