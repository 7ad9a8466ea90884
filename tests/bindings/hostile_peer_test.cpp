// Two nodes over the udp stack on loopback, and a third party that sends
// crafted datagrams at node A. Each row is one hostile datagram (or a short
// series) and what A must still do afterwards: deliver the next message,
// keep its peer's labels, send each message once, learn a peer that comes
// late, accept a new label. The same table runs with routers that require
// authentication and sign their registration traffic.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/time/fake_clock.hpp"
#include "hostile_peer.hpp"
#include "router/endpoint_internal.hpp"
#include "router/message_test_ciphers.hpp"

namespace {

using namespace hostile;
using time_test::FakeClock;

constexpr uint32_t kLabelA = 0x501;  // A's endpoint receives it
constexpr uint32_t kLabelB = 0x502;  // B's endpoint receives it

using Datagrams = std::vector<std::vector<uint8_t>>;

enum class Expect { kDeliverNext, kKeepPeerLabels, kSendOnce, kLearnLatePeer, kAcceptNewLabel };
enum class When { kConnected, kBeforePeerStarts };

struct Row {
  const char *name;
  When when;
  uint32_t maximum_labels;  // A's database; 0 for the default
  std::function<Datagrams()> datagrams;
  Expect expect;
};

// Registrations of `count` labels from `first`, then their deregistration,
// 32 entries to a datagram, at media address 0 (the link's own).
Datagrams come_and_go(uint32_t first, uint32_t count, uint32_t per_wave) {
  Datagrams datagrams;
  for (uint32_t wave = first; wave < first + count; wave += per_wave) {
    for (uint8_t action : {uint8_t{1}, uint8_t{2}}) {
      for (uint32_t at = wave; at < wave + per_wave && at < first + count; at += 32) {
        std::vector<Entry> entries;
        for (uint32_t label = at; label < at + 32 && label < wave + per_wave; ++label)
          entries.push_back({action, label});
        datagrams.push_back(registration_datagram(ROUTER_REGISTRATION_MESSAGE, 0, entries));
      }
    }
  }
  return datagrams;
}

const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      {"EncryptedLabeledStream", When::kConnected, 0,
       [] { return Datagrams{labeled_datagram(kLabelA, {1, 2, 3, 4}, ZU_MESSAGE_STREAM_FLAG_ENCRYPTED)}; },
       Expect::kDeliverNext},
      {"LabeledStreamWithEveryFlag", When::kConnected, 0,
       [] { return Datagrams{labeled_datagram(kLabelA, {1, 2, 3, 4}, 0xFF)}; },
       Expect::kDeliverNext},
      {"DisconnectNoticeFromTheMedium", When::kConnected, 0,
       [] { return Datagrams{disconnect_datagram(0)}; }, Expect::kKeepPeerLabels},
      {"DeregistrationOfThePeersLabel", When::kConnected, 0,
       [] {
         return Datagrams{
             registration_datagram(ROUTER_REGISTRATION_MESSAGE, 0, {{2, kLabelB}})};
       },
       Expect::kKeepPeerLabels},
      {"QueryAtAMediaAddressWithoutALink", When::kConnected, 0,
       [] { return Datagrams{query_datagram(7)}; }, Expect::kSendOnce},
      {"PeersLabelAtMediaAddresses1To32", When::kConnected, 0,
       [] {
         Datagrams datagrams;
         for (uint32_t address = 1; address <= 32; ++address)
           datagrams.push_back(
               registration_datagram(ROUTER_REGISTRATION_MESSAGE, address, {{1, kLabelB}}));
         return datagrams;
       },
       Expect::kSendOnce},
      {"RegistrationsAtManyMediaAddresses", When::kConnected, 0,
       [] {
         Datagrams datagrams;
         for (uint32_t address = 1; address <= 300; ++address) {
           std::vector<Entry> entries;
           for (uint32_t label = 0; label < 32; ++label) entries.push_back({1, 0x9000 + label});
           entries[0].label = kLabelB;
           datagrams.push_back(
               registration_datagram(ROUTER_REGISTRATION_MESSAGE, address, entries));
         }
         return datagrams;
       },
       Expect::kSendOnce},
      {"ResponseBeforeThePeersStackIsUp", When::kBeforePeerStarts, 0,
       [] {
         return Datagrams{
             registration_datagram(ROUTER_REGISTRATION_RESPONSE, 0, {{1, 0x777}})};
       },
       Expect::kLearnLatePeer},
      {"LabelsThatComeAndGo", When::kConnected, 100, [] { return come_and_go(0x2000, 320, 32); },
       Expect::kAcceptNewLabel},
      {"AWithdrawnFloodOfLabels", When::kConnected, 100,
       [] { return come_and_go(0x3000, 1000, 1000); }, Expect::kAcceptNewLabel},
  };
  return table;
}

enum class Security { kPlain, kAuthenticated };

class HostilePeerTest : public ::testing::TestWithParam<std::tuple<Security, size_t>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(time_test::start_fake_system_clock(clock_, handler_));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    time_test::stop_fake_system_clock(handler_);
  }

  const Row &row() const { return rows()[std::get<1>(GetParam())]; }
  bool authenticated() const { return std::get<0>(GetParam()) == Security::kAuthenticated; }

  // Makes both nodes; starts A, and B too unless the row waits for it.
  void make_nodes() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      a_.reset();
      b_.reset();
      udp_test::Endpoints pa, pb;
      mirrored_ports(&pa, &pb);
      // One signer each (the same key): the test signer counts its calls
      // unguarded, and the nodes' threads sign at the same time.
      ZU_Encryptor_Type signer_a = authenticated() ? signer_a_.get() : nullptr;
      ZU_Encryptor_Type signer_b = authenticated() ? signer_b_.get() : nullptr;
      a_ = std::make_unique<UdpNode>(NodeOptions{1, kLabelA, signer_a, row().maximum_labels}, pa);
      b_ = std::make_unique<UdpNode>(NodeOptions{2, kLabelB, signer_b, 0}, pb);
      if (a_->start() != ZU_Status_SUCCESS) continue;
      if (row().when == When::kBeforePeerStarts) return;
      if (b_->start() == ZU_Status_SUCCESS) return;
    }
    FAIL() << "no free ports for two nodes";
  }

  void tick() { ASSERT_NO_FATAL_FAILURE(tick_nodes(clock_, *a_, *b_)); }
  bool linked() const { return nodes_linked(*a_, kLabelA, *b_, kLabelB); }
  void link_up(int ticks = 10) {
    ASSERT_NO_FATAL_FAILURE(link_up_nodes(clock_, *a_, kLabelA, *b_, kLabelB, ticks));
  }

  // `from` sends `count` messages to `label`; `to` must receive each exactly
  // once, and nothing more.
  void each_once(UdpNode &from, UdpNode &to, uint32_t label, uint32_t count, uint32_t first) {
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(from.send(label, first + i), ZU_Status_SUCCESS);
    std::multiset<uint32_t> got;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t sequence = 0;
      ASSERT_EQ(to.receive(&sequence, 10000), ZU_Status_SUCCESS) << "after " << got.size();
      got.insert(sequence);
    }
    uint32_t extra = 0;
    EXPECT_EQ(to.receive(&extra, 300), ZU_Status_TIMEOUT) << "a message came again: " << extra;
    std::multiset<uint32_t> expected;
    for (uint32_t i = 0; i < count; ++i) expected.insert(first + i);
    EXPECT_EQ(got, expected);
  }

  FakeClock clock_;
  ZU_Clock_Handler_Type handler_ = nullptr;
  message_test::ScopedEncryptor signer_a_{message_test::kChecksumSigner, 0x3C};
  message_test::ScopedEncryptor signer_b_{message_test::kChecksumSigner, 0x3C};
  std::unique_ptr<UdpNode> a_, b_;
  HostilePeer peer_;
};

TEST_P(HostilePeerTest, OneDatagramCostsOnlyItself) {
  SCOPED_TRACE(row().name);
  ASSERT_NO_FATAL_FAILURE(make_nodes());
  if (row().when == When::kConnected) {
    ASSERT_NO_FATAL_FAILURE(link_up());
  }
  ASSERT_TRUE(peer_.send(*a_, row().datagrams())) << "node A did not take the datagrams";

  switch (row().expect) {
    case Expect::kDeliverNext: {
      // The hostile entry is reported once and goes; the next real message
      // comes right after it.
      ASSERT_EQ(b_->send(kLabelA, 7), ZU_Status_SUCCESS);
      uint32_t sequence = 0;
      EXPECT_EQ(a_->receive(&sequence, 10000), ZU_Status_NOT_SUPPORTED);
      ASSERT_EQ(a_->receive(&sequence, 10000), ZU_Status_SUCCESS);
      EXPECT_EQ(sequence, 7u);
      EXPECT_EQ(qor_internal::endpoint_discarded_entries(a_->endpoint()), 1u);
      ASSERT_NO_FATAL_FAILURE(each_once(*b_, *a_, kLabelA, 20, 100));
      break;
    }
    case Expect::kKeepPeerLabels:
      // Whatever was withdrawn comes back within one ping period while the
      // peer answers pings.
      ASSERT_NO_FATAL_FAILURE(tick());
      EXPECT_TRUE(eventually([&] { return a_->sends_to_peer(kLabelB); },
                             std::chrono::seconds(10)))
          << "A forgot its live peer's label";
      EXPECT_EQ(a_->link_state(), uint32_t{STATE_CONNECTED});
      ASSERT_NO_FATAL_FAILURE(each_once(*a_, *b_, kLabelB, 20, 100));
      break;
    case Expect::kSendOnce: {
      // Neither A nor its peer (which would hear A's answers) gains a
      // destination: each message goes out once each way.
      size_t addresses = 0;
      EXPECT_TRUE(a_->sends_to_peer(kLabelB, &addresses));
      EXPECT_EQ(addresses, 1u) << "one destination for the one peer";
      EXPECT_TRUE(eventually([&] { return b_->sends_to_peer(kLabelA, &addresses); }));
      EXPECT_EQ(addresses, 1u) << "the peer heard an answer at another media address";
      EXPECT_FALSE(a_->sends_to_peer(0x9001));
      ASSERT_NO_FATAL_FAILURE(each_once(*a_, *b_, kLabelB, 20, 100));
      ASSERT_NO_FATAL_FAILURE(each_once(*b_, *a_, kLabelA, 20, 200));
      break;
    }
    case Expect::kLearnLatePeer:
      EXPECT_NE(a_->link_state(), uint32_t{STATE_CONNECTED});
      EXPECT_FALSE(a_->sends_to_peer(0x777));
      ASSERT_EQ(b_->start(), ZU_Status_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(link_up(3));
      ASSERT_NO_FATAL_FAILURE(each_once(*a_, *b_, kLabelB, 20, 100));
      ASSERT_NO_FATAL_FAILURE(each_once(*b_, *a_, kLabelA, 20, 200));
      break;
    case Expect::kAcceptNewLabel:
      // The peer's new label is learnt, and A's own registers and reaches B.
      ASSERT_EQ(ZU_Endpoint_Register(b_->endpoint(), 0x600, nullptr), ZU_Status_SUCCESS);
      EXPECT_TRUE(eventually([&] { return a_->sends_to_peer(0x600); }, std::chrono::seconds(10)));
      EXPECT_EQ(ZU_Endpoint_Register(a_->endpoint(), 0x601, nullptr), ZU_Status_SUCCESS);
      EXPECT_TRUE(eventually([&] { return b_->sends_to_peer(0x601); }, std::chrono::seconds(10)));
      ASSERT_NO_FATAL_FAILURE(tick());
      ASSERT_NO_FATAL_FAILURE(link_up(3));
      ASSERT_NO_FATAL_FAILURE(each_once(*a_, *b_, kLabelB, 20, 100));
      break;
  }
}

std::string row_name(const testing::TestParamInfo<std::tuple<Security, size_t>> &info) {
  return std::string(std::get<0>(info.param) == Security::kAuthenticated ? "Authenticated_"
                                                                         : "Plain_") +
         rows()[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeerTest,
                         ::testing::Combine(::testing::Values(Security::kPlain,
                                                              Security::kAuthenticated),
                                            ::testing::Range<size_t>(0, 10)),
                         row_name);

}  // namespace
