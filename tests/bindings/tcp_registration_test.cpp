// Routers over tcp stacks (the router's own layer over the TCP binding):
// registrations cross once the mesh forms, also when every router requires
// signed registration traffic; a plain socket that joins the mesh can
// neither register labels nor withdraw or wipe another member's.
#include <gtest/gtest.h>

#include <thread>

#include "hostile_wire.hpp"
#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"
#include "qor/zu_router.h"
#include "qor/zu_router_database.h"
#include "router/message_test_ciphers.hpp"
#include "router/registration_fixture.hpp"
#include "tcp_test_support.hpp"

namespace {

using namespace tcp_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each of the two routers registers one of the first two labels. Neither registers kIntruderLabel,
// so a destination for it in a router's database can come only from the frames the test's plain
// socket sends.
constexpr uint32_t kLabelA = 0x501;
constexpr uint32_t kLabelB = 0x502;
constexpr uint32_t kIntruderLabel = 0x5FF;

// One complete router stack: database, router, buffer pool, a router layer bound to a TCP binding,
// and an endpoint with one label. The constructor builds and binds everything but leaves the
// router unattached to the layers; start() attaches it, and the destructor takes the stack apart.
class RouterNode {
 public:
  RouterNode(uint16_t node_id, uint32_t label, ZU_Encryptor_Type signer, uint16_t first_port)
      : server_("127.0.0.1:" + std::to_string(first_port)) {
    ZU_Status status = 99;
    zu_router_database_configuration_structure database{2, 4, 4, 128, 32, 0, 0, 0};
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    zu_router_configuration_structure router{};
    router.NODE_ID = node_id;
    router.BUFFER_SIZE = 256;
    router.ENABLE_REGISTRATION_MESSAGES = 1;
    // The signer decides the mode: with a null signer authentication is not required, with any
    // other it is, so one constructor serves both variants of the test.
    router.REQUIRE_AUTHENTICATION = signer != nullptr ? 1 : 0;
    router.TRANSMIT_OPTIONS = ZU_ROUTER_QOS_RELIABLE;  // registrations over the connections
    router.REGISTRATION_THREAD = {"RouterRegistration", 0, 0, 0};
    router_ = ZU_Router_Create(database_, nullptr, signer, &router, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    router_layer_ = {router_, nullptr, 0, 0};
    record_.LOCAL_PORT = first_port;
    record_.NUM_PORTS = 8;
    record_.NUM_DYNAMIC_NODES = 8;
    // This pointer reaches into server_, so that string must stay unchanged for as long as the
    // binding may read it.
    record_.SERVER_ADDRESS = server_.c_str();
    record_.TCP_SELECT_VALUE = 1;
    record_.DISABLE_NAG_DELAY = 1;
    record_.TIMER_RATE = 50;
    record_.CONNECT_KA_RATE = 1;
    record_.SERVER_CONNECT_RATE = 1;
    record_.CONNECT_TIMEOUT_MSECONDS = 500;
    layers_[0] = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &router_layer_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    layers_[1] = ZU_Router_Protocol_Create(zu_get_media_binding_tcp_socket(), &record_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    // The two layers are linked from both sides: the router layer names the binding as its
    // neighbour, and the binding names the router layer. Both use the same pool, which is why one
    // allocation count at the end covers the whole stack.
    EXPECT_EQ(ZU_Router_Protocol_Bind(layers_[0], nullptr, layers_[1], pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(layers_[1], layers_[0], nullptr, pool_), ZU_Status_SUCCESS);
    endpoint_ = ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router_, 0, 0, 64, 0, 256, 0,
                                                       &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    outgoing_ = ZU_Message_Create_With_Buffer(256, 0, 0, &status);
    incoming_ = ZU_Message_Create_With_Buffer(256, 0, 0, &status);
    // The label is registered before start(), so it is already in place when the router is
    // attached to the connections.
    EXPECT_EQ(ZU_Endpoint_Register(endpoint_, label, nullptr), ZU_Status_SUCCESS);
  }
  // Teardown runs from the outside in: the router lets go of the layers before they are unbound
  // and deleted, and the pool is counted only after layers, messages and endpoint are gone, so a
  // buffer still out then is a leak. Router and database go last.
  ~RouterNode() {
    if (started_) {
      EXPECT_EQ(ZU_Router_Deregister_Protocol(router_, layers_[0]), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Unbind(layers_[0]), ZU_Status_SUCCESS);
    for (int i = 1; i >= 0; --i) EXPECT_EQ(ZU_Router_Protocol_Delete(layers_[i]), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_Delete(outgoing_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_Delete(incoming_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Endpoint_Delete(endpoint_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Delete(router_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Database_Delete(database_), ZU_Status_SUCCESS);
  }
  // The class owns raw handles and holds a pointer into its own string, so a copy would delete the
  // handles twice and point into another object.
  RouterNode(const RouterNode &) = delete;
  RouterNode &operator=(const RouterNode &) = delete;

  ZU_Status start() {
    const ZU_Status status = ZU_Router_Register_Protocol(router_, layers_[0], 0);
    // Remembered so that the destructor deregisters only what was registered; make() discards
    // nodes whose start failed.
    started_ = status == ZU_Status_SUCCESS;
    return status;
  }
  // How many media addresses a local send of the label goes to.
  size_t sends_to(uint32_t label) const {
    return registration_test::senders_of(database_, label).size();
  }
  // Sends the sequence number as a four-byte payload. The one outgoing message is reused by every
  // call, so calls on a node must not overlap.
  ZU_Status send(uint32_t label, uint32_t sequence) {
    std::memcpy(ZU_Message_get_Buffer_Address(outgoing_, nullptr), &sequence, sizeof sequence);
    ZU_Message_set_Data_Size(outgoing_, sizeof sequence);
    ZU_Message_set_Label(outgoing_, label);
    ZU_Message_set_Domain(outgoing_, 0);
#if QOR_OLDER_EDITION
    return ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, ZU_ROUTER_QOS_RELIABLE, 0);
#else
    return ZU_Endpoint_Send_Labeled(endpoint_, outgoing_, ZU_ROUTER_QOS_RELIABLE);
#endif
  }
  // Returns false on a timeout, another failure or a payload that is not four bytes long, and then
  // leaves *sequence as it was. The handle is passed by address, so later code must use incoming_
  // and not a saved copy of it.
  bool receive(uint32_t *sequence, uint32_t timeout_ms = 10000) {
#if QOR_OLDER_EDITION
    const ZU_Status status = ZU_Endpoint_Receive(endpoint_, &incoming_, 0, timeout_ms);
#else
    const ZU_Status status = ZU_Endpoint_Receive(endpoint_, &incoming_, timeout_ms);
#endif
    if (status != ZU_Status_SUCCESS || ZU_Message_get_Data_Size(incoming_, nullptr) != 4)
      return false;
    std::memcpy(sequence, ZU_Message_get_Buffer_Address(incoming_, nullptr), 4);
    return true;
  }
  ZU_Router_Protocol_Type binding() const { return layers_[1]; }
  uint16_t port() const { return qor_internal::tcp_binding_bound_port(layers_[1]); }

 private:
  std::string server_;
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
  // The count of 3 in pool_configuration_ must match the length of this array.
  zu_router_buffer_pool_entry entries_[3] = {{64, 64}, {64, 512}, {16, 2048}};
  zu_router_buffer_configuration_structure pool_configuration_{3, entries_};
  ZU_Router_Buffer_Type pool_ = nullptr;
  zu_router_protocol_configuration_structure router_layer_{};
  tcp_media_binding_configuration_structure record_{};
  ZU_Router_Protocol_Type layers_[2] = {};
  ZU_Endpoint_Type endpoint_ = nullptr;
  ZU_Message_Type outgoing_ = nullptr;
  ZU_Message_Type incoming_ = nullptr;
  bool started_ = false;
};

// The parameter picks the variant: true gives both routers a signer, false gives neither one.
class TcpRegistration : public ::testing::TestWithParam<bool> {
 protected:
  bool authenticated() const { return GetParam(); }
  // Server A and client B, started and meshed.
  bool make() {
    // A port found free can be taken by someone else before the routers bind it, so a failed
    // attempt starts over with a new range. The old pair is destroyed first, which ends its use of
    // the earlier ports.
    for (int attempt = 0; attempt < 10; ++attempt) {
      b_.reset();
      a_.reset();
      const uint16_t first = free_range();
      ZU_Encryptor_Type sa = authenticated() ? signer_a_.get() : nullptr;
      ZU_Encryptor_Type sb = authenticated() ? signer_b_.get() : nullptr;
      a_ = std::make_unique<RouterNode>(1, kLabelA, sa, first);
      b_ = std::make_unique<RouterNode>(2, kLabelB, sb, first);
      if (a_->start() != ZU_Status_SUCCESS || b_->start() != ZU_Status_SUCCESS) continue;
      // A must sit on the first port and act as server, because that is the address B was given.
      // Otherwise the roles the test relies on would not hold.
      if (a_->port() == first && qor_internal::tcp_binding_is_server(a_->binding())) return true;
    }
    return false;
  }
  // Both signers are built from the same cipher and value, so each router can check what the other
  // signs. They are declared before the routers and so outlive them.
  message_test::ScopedEncryptor signer_a_{message_test::kChecksumSigner, 0x3C};
  message_test::ScopedEncryptor signer_b_{message_test::kChecksumSigner, 0x3C};
  std::unique_ptr<RouterNode> a_, b_;
};

TEST_P(TcpRegistration, RegistrationsCrossAndAnIntruderCanNeitherRegisterNorWipe) {
  ASSERT_TRUE(make());
  // A successful start does not mean the labels have crossed, so the test waits until each side
  // has exactly one destination for the other's label.
  ASSERT_TRUE(eventually([&] { return a_->sends_to(kLabelB) == 1 && b_->sends_to(kLabelA) == 1; }));
  ASSERT_EQ(a_->send(kLabelB, 7), ZU_Status_SUCCESS);
  uint32_t sequence = 0;
  ASSERT_TRUE(b_->receive(&sequence));
  EXPECT_EQ(sequence, 7u);

  // The intruder joins A as a member would and acknowledges A's hello.
  Peer intruder(a_->port());
  ASSERT_TRUE(intruder.ok());
  intruder.join(45000);
  ASSERT_TRUE(intruder.write(kAck));
  // Two peers at A are B and the intruder. Waiting for both makes sure the frames below arrive on
  // a connection that has joined.
  ASSERT_TRUE(eventually([&] {
    return qor_internal::tcp_binding_peers(a_->binding()).size() == 2;
  }));
  using hostile::Entry;
  const uint8_t kRegister = 1, kDeregister = 2;
  // Unsigned registration traffic: a label of its own, B's label withdrawn
  // as if at B's media address, a query, and a notice that B is gone.
  Bytes attack;
  for (const Bytes &f :
       {frame(ROUTER_REGISTRATION_MESSAGE,
              hostile::registration_stream({Entry{kRegister, kIntruderLabel}})),
        frame(ROUTER_REGISTRATION_RESPONSE,
              hostile::registration_stream({Entry{kRegister, kIntruderLabel}})),
        frame(ROUTER_REGISTRATION_MESSAGE,
              hostile::registration_stream({Entry{kDeregister, kLabelB}})),
        frame(ROUTER_REGISTRATION_QUERY, {}),
        frame(ROUTER_DISCONNECT_MESSAGE, loopback_record(b_->port()))})
    attack.insert(attack.end(), f.begin(), f.end());
  ASSERT_TRUE(intruder.write(attack));
  // The expected result is that nothing changes, which gives no event to wait for, so A gets a
  // fixed time to work through the frames.
  std::this_thread::sleep_for(milliseconds(500));

  // Without signatures A may take the intruder's own label, so the plain variant makes no claim
  // about it here.
  if (authenticated()) {
    EXPECT_EQ(a_->sends_to(kIntruderLabel), 0u) << "an unsigned registration was taken";
  }
  // Whatever the intruder says, B's registration at A stands: it withdrew
  // only what it might have registered itself, and its notice was not read.
  EXPECT_EQ(a_->sends_to(kLabelB), 1u);
  // The database count shows that a destination exists; a new number, 8 after 7, shows that
  // messages still reach B.
  ASSERT_EQ(a_->send(kLabelB, 8), ZU_Status_SUCCESS);
  ASSERT_TRUE(b_->receive(&sequence));
  EXPECT_EQ(sequence, 8u);
  EXPECT_EQ(qor_internal::tcp_binding_peers(a_->binding()).size(), 2u);

  // When the intruder leaves, nothing of the members goes with it.
  intruder.close_now();
  ASSERT_TRUE(eventually([&] {
    return qor_internal::tcp_binding_peers(a_->binding()).size() == 1;
  }));
  // The peer count may drop before A has finished withdrawing labels, so the pause lets a
  // withdrawal that goes too far show itself.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(a_->sends_to(kLabelB), 1u);
  // This holds in both variants: a label the plain router did take must leave with the connection
  // it came from.
  EXPECT_EQ(a_->sends_to(kIntruderLabel), 0u);

  // B goes: A withdraws B's label.
  b_.reset();
  ASSERT_TRUE(eventually([&] { return a_->sends_to(kLabelB) == 0; }));
}

// The generator turns false into the suffix "Plain" and true into "Signed", so a failing run names
// its variant.
INSTANTIATE_TEST_SUITE_P(Security, TcpRegistration, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Signed" : "Plain"; });

}  // namespace
