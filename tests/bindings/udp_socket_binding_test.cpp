// The UDP socket binding on loopback under a recording top layer, with
// plain sockets as its peers: binding ports, learning sources and gossip,
// exact and crafted frames, raw peers, broadcasts, the stranger rule, pools
// without the room, and the lifecycle (disable with a blocked reader, delete
// without disable, enable after disable).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/udp_socket/udp_socket_internal.hpp"
#include "qor/zu_bindings.h"
#include "qor/zu_message.h"
#include "support/recording_layer.hpp"
#include "udp_test_support.hpp"

namespace {

using qor_internal::UdpSocketView;
using udp_test::bound_socket;
using udp_test::eventually;
using udp_test::Fd;
using udp_test::port_of;

// Largest datagram in bytes, router header included, unless a test sets its own. With the 8-byte
// header a message of kMaximum - 8 (504) bytes just fits, and one of kMaximum - 7 makes 513 and is
// over.
constexpr uint32_t kMaximum = 512;

// Puts a router header in front of the message. A size of UINT32_MAX means the message's real
// length; another value goes into the header as given, so a test can announce 4 bytes and send 3.
// header_length is likewise written as given, while the bytes placed before the message stay
// sizeof header.
std::vector<uint8_t> router_frame(uint8_t type, const std::vector<uint8_t> &message,
                                  uint16_t header_length = 8, uint32_t size = UINT32_MAX) {
  zu_router_message_header_structure header{};
  ZU_Router_Set_Message_Header(&header, type, 0, header_length,
                               size == UINT32_MAX ? static_cast<uint32_t>(message.size()) : size);
  std::vector<uint8_t> frame(sizeof header + message.size());
  std::memcpy(frame.data(), &header, sizeof header);
  // An empty vector's data() may be null, and memcpy must not get a null pointer even for zero
  // bytes.
  if (!message.empty()) std::memcpy(frame.data() + sizeof header, message.data(), message.size());
  return frame;
}

std::string address_string(uint16_t port, const char *suffix = "") {
  return "127.0.0.1:" + std::to_string(port) + suffix;
}

// A pool, a recording top layer and a UDP socket binding on loopback.
class SocketStack {
 public:
  struct Options {
    std::vector<std::string> addresses;
    // Room for sources learned at run time, beyond the listed addresses. Listed peers take the
    // first indexes, so the first learned one gets index addresses.size().
    uint32_t dynamic_slots = 8;
    bool gossip = false;
    uint32_t maximum = kMaximum;
    uint32_t pool_buffer = kMaximum;  // 0: the pool's largest is smaller
    uint16_t ports_to_try = 1;
    // Left at 0, no particular port is asked for; tests read the bound one back through port().
    uint16_t first_port = 0;
  };

  // Builds the stack from the bottom of its needs up: configuration, pool, the two layers, then
  // the links between them. Nothing is enabled here, so a test can look at initialize_status()
  // first and call enable() itself.
  explicit SocketStack(Options options) : options_(std::move(options)) {
    // The pointers lead into the strings of options_, the member, not of the parameter that was
    // moved from. Those strings must not be changed or moved afterwards.
    for (std::string &text : options_.addresses) pointers_.push_back(text.data());
    record_.first_port = options_.first_port;
    record_.ports_to_try = options_.ports_to_try;
    record_.gossip = options_.gossip ? 1 : 0;
    // Count and array address are read after the last push_back, since a growing vector moves its
    // storage.
    record_.address_count = static_cast<uint32_t>(pointers_.size());
    record_.addresses = pointers_.data();
    record_.dynamic_slots = options_.dynamic_slots;
    record_.maximum_datagram_size = options_.maximum;
    record_.receive_thread = {"UdpSocketReceiver", 0, 0, 0};
    bins_[0] = {16, 64};
    // With pool_buffer 0 the larger bin is one byte below the maximum datagram, 511 for 512, which
    // is what enable has to refuse.
    bins_[1] = {16, options_.pool_buffer == 0 ? options_.maximum - 1 : options_.pool_buffer};
    pool_configuration_ = {2, bins_};
    // A starting value other than success, so the checks below hold only if the call wrote its
    // result.
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = ZU_Router_Protocol_Create(qor_test::recording_layer_operations(), &recorder_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    // The status is kept and not checked here, because a test hands in a bad address on purpose
    // and reads it through initialize_status().
    binding_ = ZU_Router_Protocol_Create(qor_internal::udp_socket_binding_operations(), &record_,
                                         &initialize_status_);
    // Without a binding there is nothing to link. The destructor tests the same pointer and then
    // deletes just the top layer and the pool.
    if (binding_ == nullptr) return;
    // The link is made from both sides: the top layer gets the binding below it, then the binding
    // gets the top layer above it. Both share one pool, so a buffer obtained by one can be
    // released by the other.
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, binding_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(binding_, top_, nullptr, pool_), ZU_Status_SUCCESS);
  }
  // Takes the stack down in reverse: traffic stops, the layers go, and the pool is deleted last
  // because both layers were bound to it. Counting allocations after the layers are gone turns
  // every test into a leak check, including those that provoke refusals and drops.
  ~SocketStack() {
    if (binding_ != nullptr) {
      // The result is not checked, since some tests get here with a stack whose enable was
      // refused.
      ZU_Router_Protocol_Disable_Stack(top_);
      EXPECT_EQ(ZU_Router_Protocol_Delete(binding_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  // record_ and pool_configuration_ point at other members of the same object, so a copy would
  // refer to the original's strings and bins.
  SocketStack(const SocketStack &) = delete;
  SocketStack &operator=(const SocketStack &) = delete;

  ZU_Status initialize_status() const { return initialize_status_; }
  ZU_Status enable() { return ZU_Router_Protocol_Enable_Stack(top_); }
  ZU_Status disable() { return ZU_Router_Protocol_Disable_Stack(top_); }
  ZU_Router_Protocol_Type binding() const { return binding_; }
  // Clears the pointer so that the destructor does not delete the binding a second time. After
  // this call view(), port() and poke() have no binding to read.
  ZU_Status delete_binding() {
    const ZU_Status deleted = ZU_Router_Protocol_Delete(binding_);
    binding_ = nullptr;
    return deleted;
  }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  qor_test::Recorder &recorder() { return recorder_; }
  // Takes a fresh snapshot on each call, so waiting for a counter means calling view() again
  // inside the condition and not keeping the result.
  UdpSocketView view() const {
    UdpSocketView v;
    EXPECT_TRUE(qor_internal::udp_socket_view(binding_, &v));
    return v;
  }
  uint16_t port() const { return view().bound_port; }

  // Sends a router frame down with a media address; the buffer is released
  // when the binding refuses it.
  ZU_Status send(uint8_t type, const std::vector<uint8_t> &message, uint32_t media_address) {
    routerProtocolHeaderStructure *buffer =
        ZU_Router_Buffer_Obtain(pool_, static_cast<uint32_t>(message.size()));
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    // The router header has its own field in the buffer, so the size obtained above covers the
    // message bytes alone.
    ZU_Router_Set_Message_Header(&buffer->router_header, type, 0, 8,
                                 static_cast<uint32_t>(message.size()));
    if (!message.empty())
      std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), message.data(), message.size());
    buffer->media_address = media_address;
    // On success the buffer has passed to the binding and must not be touched here again, as it
    // may already be back in the pool.
    const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(top_, buffer);
    if (sent != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return sent;
  }
  // Sends a datagram to the binding from a plain socket.
  bool poke(const Fd &from, const std::vector<uint8_t> &datagram) const {
    // True says that the datagram was sent, not that the binding accepted it, so tests wait on the
    // recorder or a counter next. The port is read from the view, which requires an enabled stack.
    return udp_test::send_datagram(from.get(), datagram, "127.0.0.1", port());
  }

 private:
  // Owns the address text that pointers_ and, through it, record_.addresses lead to, so it has to
  // live as long as the binding.
  Options options_;
  std::vector<char *> pointers_;
  zu_media_binding_udp_socket_configuration_structure record_{};
  zu_router_buffer_pool_entry bins_[2]{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  qor_test::Recorder recorder_;
  ZU_Status initialize_status_ = 99;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, binding_ = nullptr;
};

TEST(UdpSocketBinding, TheGetterIsExportedInTheNewerEditionOnly) {
#if !QOR_OLDER_EDITION
  EXPECT_EQ(zu_get_media_binding_udp_socket(), qor_internal::udp_socket_binding_operations());
#endif
  const zu_router_protocol_operations_structure *table =
      qor_internal::udp_socket_binding_operations();
#if QOR_OLDER_EDITION
  // Both pointers are null, so the entry has to refuse the call before it reads either; the
  // editions differ in the status they give.
  EXPECT_EQ(table->receive(nullptr, nullptr), ZU_Status_PORT_ERROR);
#else
  EXPECT_EQ(table->receive(nullptr, nullptr), ZU_Status_WRONG_DIRECTION);
#endif
}

TEST(UdpSocketBinding, ARejectedAddressStringFailsInitialize) {
  // The first string is good and the second has a port above 65535: one bad entry fails the whole
  // configuration.
  SocketStack stack({{"127.0.0.1:5000", "127.0.0.1:70000"}});
  EXPECT_EQ(stack.initialize_status(), ZU_Status_PORT_ERROR);
}

TEST(UdpSocketBinding, EnableBindsTheFirstFreePortAndRefusesAPoolWithoutRoom) {
  // Holding the port on the wildcard address makes it busy whichever local address the binding
  // asks for.
  Fd taken = bound_socket("0.0.0.0", 0);
  const uint16_t busy = port_of(taken.get());
  {
    SocketStack::Options options;
    options.first_port = busy;
    // The range is the busy port alone, so there is nothing to fall back on.
    options.ports_to_try = 1;
    SocketStack stack(options);
    EXPECT_EQ(stack.enable(), ZU_Status_PORT_ERROR);
  }
  {
    SocketStack::Options options;
    options.first_port = busy;
    // Twenty ports from the busy one on: if that is 40000, the binding may end on 40001 to 40019,
    // hence the two strict bounds below.
    options.ports_to_try = 20;
    SocketStack stack(options);
    ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
    EXPECT_GT(stack.port(), busy);
    EXPECT_LT(stack.port(), busy + 20);
  }
  {
    SocketStack::Options options;
    options.pool_buffer = 0;  // the largest buffer is one byte short
    SocketStack stack(options);
    // The refusal comes at enable and not at initialize, because the pool is first handed over
    // when the layers are bound.
    EXPECT_EQ(stack.enable(), ZU_Status_TOO_BIG);
  }
}

TEST(UdpSocketBinding, AnUnknownSourceIsLearnedAndItsFramesGoUpWithItsIndex) {
  Fd peer = bound_socket("127.0.0.1", 0);
  SocketStack::Options options;
  options.addresses = {address_string(9)};  // a static peer that never speaks
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.poke(peer, router_frame(ROUTER_LABELED_MESSAGE, {1, 2, 3})));
  ASSERT_TRUE(stack.recorder().wait_for(1));
  const qor_test::RecordedFrame got = stack.recorder().frames()[0];
  // The media address is the index in the peer table: the silent static peer holds 0, so the
  // learned source gets 1. An answer sent to that address reaches the same peer.
  EXPECT_EQ(got.media_address, 1u);
  EXPECT_EQ(got.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(stack.view().known_peers, 2u);
  qor_internal::UdpSocketPeer learned;
  ASSERT_TRUE(qor_internal::udp_socket_peer(stack.binding(), 1, &learned));
  EXPECT_EQ(learned.port, port_of(peer.get()));
  EXPECT_EQ(learned.raw, 0);
}

TEST(UdpSocketBinding, WithoutRoomOrDynamicSlotsUnknownSourcesAreDroppedAndCounted) {
  Fd stranger = bound_socket("127.0.0.1", 0);
  SocketStack::Options options;
  // With no listed address either, the peer table has no room at all.
  options.dynamic_slots = 0;
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(stack.poke(stranger, router_frame(ROUTER_LABELED_MESSAGE, {7})));
  // Nothing reaches the recorder here, so the drop counter is the signal that all three datagrams
  // were handled. Checking for zero frames earlier would pass without proving anything.
  ASSERT_TRUE(eventually([&] { return stack.view().unknown_sources == 3; }));
  EXPECT_EQ(stack.recorder().count(), 0u);
  EXPECT_EQ(stack.view().known_peers, 0u);
}

TEST(UdpSocketBinding, OnlyExactFramesGoUpAndOversizedDatagramsAreDropped) {
  Fd peer = bound_socket("127.0.0.1", 0);
  SocketStack stack({});
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  // A frame is exact when header length plus size equals the datagram's length. The messages of
  // three bytes make 11: 8 + 4 and 8 + 2 miss it, 7 + 4 meets it but the header length is too
  // small, and 200 + 0 lies past the end. The last one has 8 + 505 = 513 bytes and counts as
  // oversized, the other five as malformed.
  const std::vector<std::vector<uint8_t>> crafted = {
      {1, 2, 3},                                                   // shorter than a header
      router_frame(ROUTER_LABELED_MESSAGE, {1, 2, 3}, 8, 4),       // announces a byte more
      router_frame(ROUTER_LABELED_MESSAGE, {1, 2, 3}, 8, 2),       // a byte left over
      router_frame(ROUTER_LABELED_MESSAGE, {1, 2, 3}, 7, 4),       // header length below 8
      router_frame(ROUTER_LABELED_MESSAGE, {1, 2, 3}, 200, 0),     // header past the end
      router_frame(ROUTER_LABELED_MESSAGE, std::vector<uint8_t>(kMaximum - 7, 1)),  // one over
  };
  for (const auto &datagram : crafted) ASSERT_TRUE(stack.poke(peer, datagram));
  // A frame of exactly the maximum size, and one whose header length is 12.
  ASSERT_TRUE(stack.poke(peer, router_frame(ROUTER_LABELED_MESSAGE,
                                            std::vector<uint8_t>(kMaximum - 8, 2))));
  // The longer header is exact too: 12 + 1 equals the 8 + 5 bytes sent.
  ASSERT_TRUE(stack.poke(peer, router_frame(ROUTER_LABELED_MESSAGE, {0, 0, 0, 0, 9}, 12, 1)));
  // The good frames were sent last from the same socket, so once both are up the bad ones before
  // them have been counted.
  ASSERT_TRUE(stack.recorder().wait_for(2));
  const std::vector<qor_test::RecordedFrame> got = stack.recorder().frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.size(), kMaximum - 8);
  EXPECT_EQ(got[1].header.header_length, 12);
  // The recorded data begins after the fixed 8 bytes, so it holds the 4 extra header bytes and the
  // 1 message byte.
  EXPECT_EQ(got[1].data.size(), 5u);
  const UdpSocketView view = stack.view();
  EXPECT_EQ(view.malformed, 5u);
  EXPECT_EQ(view.oversized, 1u);
}

TEST(UdpSocketBinding, ARawPeersDatagramGoesUpAsALabeledMessageOfItsLabel) {
  Fd raw = bound_socket("127.0.0.1", 0);
  SocketStack::Options options;
  options.addresses = {address_string(port_of(raw.get()), ":305:2")};
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.poke(raw, {0xAA, 0xBB, 0xCC}));
  ASSERT_TRUE(stack.recorder().wait_for(1));
  const qor_test::RecordedFrame got = stack.recorder().frames()[0];
  EXPECT_EQ(got.header.type, ROUTER_LABELED_MESSAGE);
  // The binding puts a 40-byte stream header before the 3 payload bytes; the router header is not
  // part of the size.
  EXPECT_EQ(got.header.size, 43u);
  EXPECT_EQ(got.media_address, 0u);
  uint32_t label = 0, domain = 0, data_size = 0;
  int32_t priority = 0;
  ZU_Message_Peek_Stream(got.data.data(), 0, static_cast<uint32_t>(got.data.size()), &label,
                         &domain, &data_size, &priority);
  EXPECT_EQ(label, 305u);
  EXPECT_EQ(domain, 2u);
  EXPECT_EQ(data_size, 3u);
  EXPECT_EQ(std::vector<uint8_t>(got.data.end() - 3, got.data.end()),
            (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
}

TEST(UdpSocketBinding, ARawPeerGetsOnlyThePayloadOfLabeledMessages) {
  Fd raw = bound_socket("127.0.0.1", 0);
  SocketStack::Options options;
  options.addresses = {address_string(port_of(raw.get()), ":305")};
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  // A stream header of 40 bytes followed by 5 bytes of payload, of which the raw peer should see
  // the payload alone.
  std::vector<uint8_t> stream(40 + 5);
  ASSERT_EQ(ZU_Message_Format_Stream_Header(stream.data(), 5, 5, 0, 305, 0, 0, 0, 0),
            ZU_Status_SUCCESS);
  for (int i = 0; i < 5; ++i) stream[40 + i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(stack.send(ROUTER_LABELED_MESSAGE, stream, 0), ZU_Status_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_TRUE(udp_test::receive_datagram(raw.get(), &got));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // A ping to it is not sent, and counts as sent.
  EXPECT_EQ(stack.send(ROUTER_PING, {}, 0), ZU_Status_SUCCESS);
  // A labeled message whose stream does not hold together is refused.
  stream.resize(44);
  // The stream header still announces 5 bytes of payload while 44 - 40 leaves 4.
  EXPECT_EQ(stack.send(ROUTER_LABELED_MESSAGE, stream, 0), ZU_Status_PORT_ERROR);
  // Silence here covers both the ping and the refused message, since either would be waiting in
  // this socket by now.
  EXPECT_FALSE(udp_test::receive_datagram(raw.get(), &got, std::chrono::milliseconds(50)));
  // Broadcast with only raw peers: nothing is sent, and that is success.
  EXPECT_EQ(stack.send(ROUTER_PING, {}, ZU_ROUTER_MEDIA_ADDRESS_ALL), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.send(ROUTER_PING, {}, 1), ZU_Status_PORT_ERROR);  // names no peer
}

TEST(UdpSocketBinding, GossipNeverGrowsPastTheMaximumDatagram) {
  std::vector<Fd> peers;
  SocketStack::Options options;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(bound_socket("127.0.0.1", 0));
    options.addresses.push_back(address_string(port_of(peers.back().get())));
  }
  options.gossip = true;
  // Nine records fit: (64 - 8) / 6 is 9 with 2 bytes left over, while all twenty peers would need
  // 8 + 120 bytes.
  options.maximum = 64;
  options.pool_buffer = 64;
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  // The response goes down empty and the binding appends the records itself. Address 4 is the
  // fifth listed peer, so the answer is read from peers[4].
  ASSERT_EQ(stack.send(ROUTER_PING_RESPONSE, {}, 4), ZU_Status_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_TRUE(udp_test::receive_datagram(peers[4].get(), &got));
  EXPECT_LE(got.size(), 64u);
  EXPECT_EQ(got.size(), 8u + 6 * 9);
  zu_router_message_header_structure header;
  std::memcpy(&header, got.data(), sizeof header);
  EXPECT_EQ(header.type, ROUTER_PING_RESPONSE);
  // The size in the header has to grow with the appended records, or the receiver would reject the
  // frame as inexact.
  EXPECT_EQ(header.size, 6u * 9);
}

TEST(UdpSocketBinding, GossipWithoutNonRawPeersCarriesNoRecords) {
  Fd raw = bound_socket("127.0.0.1", 0);
  Fd pinger = bound_socket("127.0.0.1", 0);
  SocketStack::Options options;
  options.addresses = {address_string(port_of(raw.get()), ":1")};
  options.gossip = true;
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  // A peer that is learned, then answered: it is the only non-raw peer, and
  // it is listed.
  ASSERT_TRUE(stack.poke(pinger, router_frame(ROUTER_PING, {})));
  ASSERT_TRUE(stack.recorder().wait_for(1));
  // Index 0 belongs to the raw peer, so the pinger was learned as 1.
  ASSERT_EQ(stack.send(ROUTER_PING_RESPONSE, {}, 1), ZU_Status_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_TRUE(udp_test::receive_datagram(pinger.get(), &got));
  EXPECT_EQ(got.size(), 8u + 6);
}

TEST(UdpSocketBinding, ReceivedGossipIsLearnedOnlyWhenWholeAndUsable) {
  Fd peer = bound_socket("127.0.0.1", 0);
  SocketStack stack({});
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  std::vector<uint8_t> records(6 * 3);
  qor_internal::write_peer_record(records.data(), htonl(0x0A000001), 1000);
  qor_internal::write_peer_record(records.data() + 6, htonl(0xE0000001), 1000);  // multicast
  qor_internal::write_peer_record(records.data() + 12, htonl(0x0A000002), 0);     // port 0
  std::vector<uint8_t> odd = records;
  // 19 bytes are not a multiple of 6, so the whole list is ignored although its first record is
  // usable.
  odd.push_back(0);
  ASSERT_TRUE(stack.poke(peer, router_frame(ROUTER_PING_RESPONSE, odd)));
  ASSERT_TRUE(stack.recorder().wait_for(1));
  EXPECT_EQ(stack.view().known_peers, 1u);  // the sender, nothing of the odd gossip
  ASSERT_TRUE(stack.poke(peer, router_frame(ROUTER_PING_RESPONSE, records)));
  // The view is read as soon as the frame is up, so this counts on gossip being learned before the
  // frame is passed on.
  ASSERT_TRUE(stack.recorder().wait_for(2));
  EXPECT_EQ(stack.view().known_peers, 2u);
}

TEST(UdpSocketBinding, AStrangerGetsAtMostThreeBroadcastsUntilItIsHeardFrom) {
  Fd friendly = bound_socket("127.0.0.1", 0);
  Fd stranger = bound_socket("127.0.0.1", 0);
  SocketStack::Options options;
  options.addresses = {address_string(port_of(friendly.get()))};
  SocketStack stack(options);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(stack.poke(stranger, router_frame(ROUTER_LABELED_MESSAGE, {1})));
  ASSERT_TRUE(stack.recorder().wait_for(1));
  // Twice the stranger's allowance of three, so the listed peer's six show that the limit applies
  // per peer and the send still succeeds.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(stack.send(ROUTER_PING, {}, ZU_ROUTER_MEDIA_ADDRESS_ALL), ZU_Status_SUCCESS);
  int to_friendly = 0, to_stranger = 0;
  std::vector<uint8_t> got;
  // Reads until the socket has been quiet for 100 ms, which also catches a broadcast too many.
  while (udp_test::receive_datagram(friendly.get(), &got, std::chrono::milliseconds(100)))
    ++to_friendly;
  while (udp_test::receive_datagram(stranger.get(), &got, std::chrono::milliseconds(100)))
    ++to_stranger;
  EXPECT_EQ(to_friendly, 6);
  EXPECT_EQ(to_stranger, 3);
  // Heard from again: it gets broadcasts again.
  ASSERT_TRUE(stack.poke(stranger, router_frame(ROUTER_LABELED_MESSAGE, {2})));
  // The binding must have handled the datagram before the next broadcast, or the stranger's
  // allowance would still be spent.
  ASSERT_TRUE(stack.recorder().wait_for(2));
  ASSERT_EQ(stack.send(ROUTER_PING, {}, ZU_ROUTER_MEDIA_ADDRESS_ALL), ZU_Status_SUCCESS);
  EXPECT_TRUE(udp_test::receive_datagram(stranger.get(), &got));
}

TEST(UdpSocketBinding, DisableStopsABlockedReceiveAndDeleteDisablesFirst) {
  Fd peer = bound_socket("127.0.0.1", 0);
  {
    SocketStack stack({});
    ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
    // Makes sure that disable meets a reader already in its receive and not a thread that has yet
    // to get there.
    ASSERT_TRUE(eventually([&] { return stack.view().receiving; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stack.disable(), ZU_Status_SUCCESS);
    // No datagram comes to end the read, so disable has to wake the reader itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_FALSE(stack.view().receiving);
    // Enabled again: learned peers are forgotten, and it receives again.
    ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
    ASSERT_TRUE(stack.poke(peer, router_frame(ROUTER_LABELED_MESSAGE, {5})));
    ASSERT_TRUE(stack.recorder().wait_for(1));
    EXPECT_EQ(stack.view().known_peers, 1u);
  }
  // Deleted while enabled and receiving: the stack's teardown deletes the
  // binding without a disable of its own first.
  const size_t descriptors = udp_test::open_descriptors();
  {
    SocketStack::Options options;
    SocketStack stack(options);
    ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] { return stack.view().receiving; }));
    EXPECT_EQ(stack.delete_binding(), ZU_Status_SUCCESS);
  }
  // At most as many as before: a socket or wake-up descriptor left open by the deleted binding
  // would raise the count.
  EXPECT_LE(udp_test::open_descriptors(), descriptors);
}

}  // namespace
