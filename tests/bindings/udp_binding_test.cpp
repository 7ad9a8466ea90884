// The UDP and raw UDP media bindings on 127.0.0.1: two stacks with mirrored
// ports, stacks against a plain peer socket (well-formed, crafted, truncated,
// oversized and random datagrams), enable refusals, stopping, and log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "router/router_buffer_internal.hpp"
#include "udp_test_support.hpp"

namespace {

using namespace udp_test;
using qor_internal::udp_binding_receivers_alive;
using qor_internal::udp_binding_receiving;

// ---------------------------------------------------------------------------
// Two stacks.

TEST(UdpBindingPair, FramesCrossBothWaysIntactAndInOrder) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    Configuration base;
    // The largest frame below is 1500 bytes, so the exact limit is crossed in both directions.
    base.mtu = 1500;
    Pair pair = mirrored_pair(kind, base);
    ASSERT_TRUE(pair.a && pair.b);
    const std::vector<size_t> sizes = {1, 17, 255, 1000, 1500};
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The seeds i and 100 + i give the two directions different contents, so a frame that is
      // swapped, reordered or returned to its sender fails the comparison.
      ASSERT_EQ(pair.a->send(pattern(sizes[i], static_cast<uint8_t>(i))), ZU_Status_SUCCESS);
      ASSERT_EQ(pair.b->send(pattern(sizes[i], static_cast<uint8_t>(100 + i))),
                ZU_Status_SUCCESS);
    }
    ASSERT_TRUE(pair.b->recorder().wait_for(sizes.size()));
    ASSERT_TRUE(pair.a->recorder().wait_for(sizes.size()));
    const auto at_b = pair.b->recorder().frames();
    const auto at_a = pair.a->recorder().frames();
    // The exact count is checked as well as the wait, so a duplicated frame does not pass.
    ASSERT_EQ(at_b.size(), sizes.size());
    ASSERT_EQ(at_a.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(pair.b->frame_of(at_b[i]), pattern(sizes[i], static_cast<uint8_t>(i)));
      EXPECT_EQ(pair.a->frame_of(at_a[i]), pattern(sizes[i], static_cast<uint8_t>(100 + i)));
      if (kind.raw) {
        // The payload sits behind the room of a stream header, and the size
        // field says how long it is.
        EXPECT_EQ(at_b[i].header.size, sizes[i]);
        EXPECT_EQ(at_b[i].data.size(), kRawOffset + sizes[i]);
      } else {
        // Only the data travels: the header is the one the pool hands out.
        EXPECT_EQ(at_b[i].header.type, 0u);
        EXPECT_EQ(at_b[i].header.size, 0u);
        EXPECT_EQ(at_b[i].header.header_length, 8u);
      }
    }
    // Counted once the layer above has returned.
    EXPECT_TRUE(eventually([&] { return pair.b->counters().delivered == sizes.size(); }));
    EXPECT_TRUE(eventually([&] { return pair.a->counters().delivered == sizes.size(); }));
    // Every sent buffer went back to its pool; the UDP receive thread holds
    // one buffer for the next datagram.
    EXPECT_TRUE(pair.a->settles());
    EXPECT_TRUE(pair.b->settles());
  }
}

// ---------------------------------------------------------------------------
// One stack and a plain peer socket.

TEST(UdpBinding, FrameOfExactlyTheMtuIsSentOneByteMoreIsRefused) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    Configuration base;
    base.mtu = 512;
    Stack::Options options;
    options.buffer_size = 1024;  // room for the frame that is too long
    Peered peered = peered_stack(kind, base, options);
    ASSERT_TRUE(peered.stack);
    Stack &stack = *peered.stack;
    // The baseline below must already contain the buffer that the UDP receive thread takes for its
    // next datagram. Read too early, it would be one too low and the later count of before + 1
    // would be wrong.
    ASSERT_TRUE(stack.settles());
    const uint32_t before = ZU_Router_Buffer_Get_Allocations(stack.pool());

    routerProtocolHeaderStructure *fits = stack.frame_buffer(pattern(512, 3));
    ASSERT_NE(fits, nullptr);
    // A successful transmit takes the buffer over, so the test does not release this one. The
    // refused one further down stays with the caller and has to be released by hand.
    ASSERT_EQ(ZU_Router_Protocol_Transmit(stack.binding(), fits), ZU_Status_SUCCESS);
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(receive_datagram(peered.peer.get(), &datagram));
    // Exactly the frame: no router header, and for the raw binding no
    // stream header either.
    EXPECT_EQ(datagram, pattern(512, 3));

    routerProtocolHeaderStructure *too_long = stack.frame_buffer(pattern(513, 3));
    ASSERT_NE(too_long, nullptr);
    EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.binding(), too_long), ZU_Status_PORT_ERROR);
    // The refused buffer is still the caller's.
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), before + 1);
    ZU_Router_Buffer_Release(too_long);
    // A short wait for a datagram that must not come. It shows that the refusal happened before
    // anything reached the socket.
    EXPECT_FALSE(receive_datagram(peered.peer.get(), &datagram, std::chrono::milliseconds(50)));
  }
}

// The MTU is a limit and not a fixed length. With an MTU of 64 the last datagram fills it exactly,
// and with 9000 the same 64 bytes must still arrive as 64, neither padded nor rounded up. Using
// the length as seed ties each content to its size.
TEST(UdpBinding, DatagramOfNBytesArrivesWithItsLengthWhateverTheMtu) {
  for (const Kind &kind : kKinds) {
    for (const uint32_t mtu : {64u, 1472u, 9000u}) {
      SCOPED_TRACE(std::string(kind.label) + " mtu " + std::to_string(mtu));
      Configuration base;
      base.mtu = mtu;
      Peered peered = peered_stack(kind, base);
      ASSERT_TRUE(peered.stack);
      const std::vector<size_t> sizes = {1, 40, 63, 64};
      for (size_t n : sizes) ASSERT_TRUE(peered.peer_send(pattern(n, static_cast<uint8_t>(n))));
      ASSERT_TRUE(peered.stack->recorder().wait_for(sizes.size()));
      const auto frames = peered.stack->recorder().frames();
      for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(peered.stack->frame_of(frames[i]),
                  pattern(sizes[i], static_cast<uint8_t>(sizes[i])));
        // For the raw binding the buffer's data also covers the room in front of the payload, so
        // the payload length is read from the header's size field.
        if (kind.raw) {
          EXPECT_EQ(frames[i].header.size, sizes[i]);
        } else {
          EXPECT_EQ(frames[i].data.size(), sizes[i]);
        }
      }
    }
  }
}

TEST(UdpBinding, EmptyDatagramIsNotHandedUp) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    Peered peered = peered_stack(kind);
    ASSERT_TRUE(peered.stack);
    ASSERT_TRUE(peered.peer_send({}));
    // This datagram follows the empty one on the same socket. Once it has been recorded, the empty
    // one has had its turn, and a single recorded frame proves that it was not handed up.
    ASSERT_TRUE(peered.peer_send(pattern(3, 1)));
    ASSERT_TRUE(peered.stack->recorder().wait_for(1));
    const auto frames = peered.stack->recorder().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(peered.stack->frame_of(frames[0]), pattern(3, 1));
    EXPECT_TRUE(eventually([&] { return peered.stack->counters().delivered == 1; }));
    const auto counters = peered.stack->counters();
    // An empty datagram is ignored and not treated as an error, so none of the failure counters
    // may move.
    EXPECT_EQ(counters.oversized + counters.refused + counters.receive_errors, 0u);
  }
}

// The check a layer above (a decoupling layer) makes of a frame: a 16-byte
// header whose big-endian size at offset 12 matches the bytes that follow.
bool frame_is_well_formed(const uint8_t *frame, size_t length) {
  // Checked before the size field is read, and it also keeps length - 16 below from wrapping.
  if (length < 16) return false;
  // The bytes are widened before shifting, so a top byte of 0x80 or more does not overflow a
  // signed int.
  const uint64_t announced = (uint64_t{frame[12]} << 24) | (uint64_t{frame[13]} << 16) |
                             (uint64_t{frame[14]} << 8) | frame[15];
  return announced == length - 16;
}

// Builds a frame of 16 + payload bytes and then overwrites offsets 12 to 15 with the announced
// size. The two may differ on purpose: framed(500, 20, 4) is 36 bytes long but claims 500 after
// its header.
std::vector<uint8_t> framed(uint32_t announced, size_t payload, uint8_t seed) {
  std::vector<uint8_t> frame = pattern(16 + payload, seed);
  frame[12] = static_cast<uint8_t>(announced >> 24);
  frame[13] = static_cast<uint8_t>(announced >> 16);
  frame[14] = static_cast<uint8_t>(announced >> 8);
  frame[15] = static_cast<uint8_t>(announced);
  return frame;
}

// A top layer that refuses frames failing the check (the binding releases
// them) and records the rest.
struct CheckingTop {
  // The handler captures this object's address, so the object must stay where it is and outlive
  // the stack that calls the handler.
  explicit CheckingTop(const Kind &k) : kind(k) {}
  Kind kind;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> accepted;
  // Runs on the binding's receive thread. The returned status decides who owns the buffer: on a
  // refusal the binding releases it, on success this handler must have done so.
  Handler handler = [this](routerProtocolHeaderStructure *buffer) -> ZU_Status {
    const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
    const size_t length = kind.raw ? buffer->router_header.size : buffer->data_size;
    // The length is bounded by the buffer's data before the frame is looked at. For the raw
    // binding it comes from the header, and the room in front of the payload counts too.
    if (data == nullptr || kind.offset() + length > buffer->data_size)
      return ZU_Status_INVALID_FORMAT_PACKET;
    const uint8_t *frame = data + kind.offset();
    if (!frame_is_well_formed(frame, length)) return ZU_Status_INVALID_FORMAT_PACKET;
    {
      // The lock covers only the list, which the test thread compares at the end; the buffer is
      // released outside it.
      std::lock_guard lock(mutex);
      accepted.emplace_back(frame, frame + length);
    }
    ZU_Router_Buffer_Release(buffer);
    return ZU_Status_SUCCESS;
  };
};

// Sends hand-made and random datagrams one by one and predicts for each the one counter that must
// move. The prediction follows the order of the binding's own decisions: empty, then longer than
// the MTU, then the verdict of the layer above.
TEST(UdpBinding, HostilePeerDatagramsAreDroppedCountedAndTheBindingGoesOn) {
  constexpr uint32_t kMtu = 1024;
  for (const Kind &kind : kKinds) {
    for (const PoolModule module : {PoolModule::kFixed, PoolModule::kMalloc}) {
      SCOPED_TRACE(std::string(kind.label) + (module == PoolModule::kFixed ? " fixed" : " malloc"));
      // Declared before the stack, so it is destroyed after it. The receive thread may call the
      // handler for as long as the stack lives.
      CheckingTop top{kind};
      Configuration base;
      base.mtu = kMtu;
      Stack::Options options;
      options.module = module;
      // More than two hundred datagrams pass through four buffers. If a dropped one did not give
      // its buffer back, the fixed pool would soon run dry and the counters would stop moving.
      options.buffers = 4;
      options.top_module = scripted_layer_operations();
      options.top_configuration = &top.handler;
      Peered peered = peered_stack(kind, base, options);
      ASSERT_TRUE(peered.stack);
      Stack &stack = *peered.stack;

      // The third frame is 16 + 1008 = 1024 bytes, exactly the MTU. The size 0xFFFFFFF0 plus the
      // 16-byte header would wrap to 0 in 32 bits. The well-formed frame of 8000 bytes must count
      // as oversized and never reach the check above.
      std::vector<std::vector<uint8_t>> datagrams = {
          framed(100, 100, 1),                         // well formed
          framed(0, 0, 2),                             // well formed, header only
          framed(kMtu - 16, kMtu - 16, 3),             // well formed, exactly the MTU
          framed(500, 20, 4),                          // truncated: announces more
          framed(0xFFFFFFF0u, 40, 5),                  // crafted: a huge size
          pattern(15, 6),                              // shorter than a header
          pattern(kMtu + 1, 7),                        // one byte over the MTU
          framed(8000 - 16, 8000 - 16, 8),             // well formed, but oversized
          pattern(65000, 9),                           // far over
          {},                                          // empty: ignored
      };
      // A fixed seed keeps the datagrams the same in each run with the same library, so a failure
      // can be repeated. Lengths run from 0 to 2048, so about half are over the MTU.
      std::mt19937 random(20240611);
      std::uniform_int_distribution<size_t> length_of(0, 2 * kMtu);
      std::uniform_int_distribution<int> byte(0, 255);
      for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> data(length_of(random));
        for (auto &b : data) b = static_cast<uint8_t>(byte(random));
        // Some random datagrams carry a matching size, so they pass.
        if (i % 5 == 0 && data.size() >= 16) {
          const auto size = static_cast<uint32_t>(data.size() - 16);
          data[12] = static_cast<uint8_t>(size >> 24);
          data[13] = static_cast<uint8_t>(size >> 16);
          data[14] = static_cast<uint8_t>(size >> 8);
          data[15] = static_cast<uint8_t>(size);
        }
        datagrams.push_back(std::move(data));
      }

      uint64_t want_delivered = 0, want_oversized = 0, want_refused = 0;
      std::vector<std::vector<uint8_t>> want_accepted;
      for (const auto &datagram : datagrams) {
        uint64_t *counter = nullptr;
        if (datagram.empty()) {
        } else if (datagram.size() > kMtu) {
          // The size limit comes before the format check, so a frame that is both oversized and
          // well formed is counted here and not as delivered.
          counter = &want_oversized;
        } else if (frame_is_well_formed(datagram.data(), datagram.size())) {
          counter = &want_delivered;
          want_accepted.push_back(datagram);
        } else {
          counter = &want_refused;
        }
        ASSERT_TRUE(peered.peer_send(datagram));
        // An empty datagram moves no counter, so there is nothing to wait for. If it were counted
        // after all, the exact comparison for the next datagram would fail.
        if (counter == nullptr) continue;
        // The expected count goes up before the wait, since the lambda compares against these same
        // variables.
        ++*counter;
        // One datagram at a time, so that none is lost to a full socket
        // buffer and each lands in the counter it should.
        ASSERT_TRUE(eventually([&] {
          // All three counters must match together, so a datagram that lands in the wrong one, or
          // in two, makes the wait run out.
          const auto c = stack.counters();
          return c.delivered == want_delivered && c.oversized == want_oversized &&
                 c.refused == want_refused;
        })) << "datagram of " << datagram.size() << " bytes";
        ASSERT_TRUE(udp_binding_receiving(stack.binding()));
      }
      // A last well-formed frame still gets through.
      ASSERT_TRUE(peered.peer_send(framed(7, 7, 77)));
      want_accepted.push_back(framed(7, 7, 77));
      ++want_delivered;
      ASSERT_TRUE(eventually([&] { return stack.counters().delivered == want_delivered; }));
      {
        std::lock_guard lock(top.mutex);
        // Compares contents and order, which the counters alone would not show.
        EXPECT_EQ(top.accepted, want_accepted);
      }
      // The hand-made list has three refused and three oversized datagrams. These bounds can only
      // be passed if the random ones contributed to both groups.
      EXPECT_GT(want_refused, 5u);
      EXPECT_GT(want_oversized, 3u);
      // Every dropped datagram's buffer went back: only the UDP receive
      // thread's next buffer is out.
      EXPECT_TRUE(stack.settles());

      ASSERT_EQ(stack.disable(), ZU_Status_SUCCESS);
      // With the receive thread gone, its spare buffer must be back as well, so the count is
      // exactly zero and not one.
      EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
      // The counts outlive the enable they were made in.
      const auto after = stack.counters();
      EXPECT_EQ(after.delivered, want_delivered);
      EXPECT_EQ(after.oversized, want_oversized);
      EXPECT_EQ(after.refused, want_refused);
      EXPECT_EQ(after.receive_errors, 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// Enable.

struct PoolCase {
  const Kind *kind;
  PoolModule module;
  // Zero stands for a pool whose module has no fixed buffer size; the test then fills in 64.
  uint32_t buffer_size;
  uint32_t mtu;
  ZU_Status expected;
};

TEST(UdpBinding, EnableRefusesAPoolThatCannotHoldOneDatagramOfTheMtu) {
  // The raw binding needs 40 bytes more than the MTU: for 1024 a buffer of 1063 is refused and one
  // of 1064 is enough. For 0xFFFFFFF0 the sum would wrap to 24 in 32 bits and seem to fit almost
  // anywhere, so it has to be refused as too big. An MTU of 0 is an invalid parameter and not a
  // question of size.
  const PoolCase cases[] = {
      {&kUdp, PoolModule::kFixed, 512, 1024, ZU_Status_TOO_BIG},
      {&kUdp, PoolModule::kFixed, 1024, 1024, ZU_Status_SUCCESS},
      {&kRaw, PoolModule::kFixed, 1024, 1024, ZU_Status_TOO_BIG},  // needs MTU + 40
      {&kRaw, PoolModule::kFixed, 1063, 1024, ZU_Status_TOO_BIG},
      {&kRaw, PoolModule::kFixed, 1064, 1024, ZU_Status_SUCCESS},
      {&kUdp, PoolModule::kGrowing, 1023, 1024, ZU_Status_TOO_BIG},
      {&kRaw, PoolModule::kGrowing, 1064, 1024, ZU_Status_SUCCESS},
      {&kUdp, PoolModule::kMalloc, 0, 65536, ZU_Status_SUCCESS},
      {&kRaw, PoolModule::kMalloc, 0, 1472, ZU_Status_SUCCESS},
      {&kRaw, PoolModule::kMalloc, 0, 0xFFFFFFF0u, ZU_Status_TOO_BIG},  // MTU + 40 wraps
      {&kUdp, PoolModule::kMalloc, 0, 0, ZU_Status_INVALID_PARAMETER},
      {&kRaw, PoolModule::kMalloc, 0, 0, ZU_Status_INVALID_PARAMETER},
  };
  for (const PoolCase &c : cases) {
    SCOPED_TRACE(std::string(c.kind->label) + " pool " + std::to_string(c.buffer_size) +
                 " mtu " + std::to_string(c.mtu));
    Configuration configuration;
    configuration.mtu = c.mtu;
    configuration.endpoints.local_send = free_port();
    configuration.endpoints.local_receive = free_port();
    configuration.endpoints.remote_receive = free_port();
    Stack::Options options;
    options.module = c.module;
    options.buffers = 2;
    options.buffer_size = c.buffer_size != 0 ? c.buffer_size : 64;
    Stack stack(*c.kind, configuration, options);
    // Taken after the stack is built and before it is enabled, so that a difference below can only
    // come from the enable.
    const size_t descriptors = open_descriptors();
    const size_t receivers = udp_binding_receivers_alive();
    const ZU_Status enabled = ZU_Router_Protocol_Enable_Stack(stack.binding());
    // free_port only tells what was free a moment ago. Another process may have taken the port
    // since, and then this case says nothing about the pool and is skipped.
    if (c.expected == ZU_Status_SUCCESS && enabled == ZU_Status_PORT_ERROR) continue;  // port taken
    EXPECT_EQ(enabled, c.expected);
    if (c.expected != ZU_Status_SUCCESS) {
      EXPECT_EQ(open_descriptors(), descriptors);
      EXPECT_EQ(udp_binding_receivers_alive(), receivers);
      // A refused enable must not keep a buffer that was obtained for a receive thread.
      EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 0u);
    }
  }
}

TEST(UdpBinding, EnableRefusesAStackWithoutAPool) {
  Configuration configuration;
  // Starts at a value that is not success, so a create that never wrote the status would be
  // noticed.
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_media_binding_udp(), configuration.record(kUdp), &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  // The layer was created but never bound, and it is the bind that hands a layer its pool.
  // Creating it succeeds; the lack of a pool shows only at the enable.
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(layer), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
}

enum class Breakage { kSendPortTaken, kReceivePortTaken, kBadLocalAddress, kPortAbove65535 };

// Breaks one thing at a time. The two port cases matter most: whichever socket is opened first, in
// one of them the enable fails with the other socket possibly open already, and that one has to be
// closed again.
TEST(UdpBinding, FailedEnableLeavesNoSocketOpen) {
  for (const Kind &kind : kKinds) {
    for (const Breakage breakage : {Breakage::kSendPortTaken, Breakage::kReceivePortTaken,
                                    Breakage::kBadLocalAddress, Breakage::kPortAbove65535}) {
      SCOPED_TRACE(std::string(kind.label) + " case " + std::to_string(static_cast<int>(breakage)));
      // Holds its port until the end of the loop body. Port 0 lets the system pick a free one,
      // which port_of then reads back.
      Fd blocker = bound_socket("127.0.0.1", 0);
      const uint16_t taken = port_of(blocker.get());
      Configuration configuration;
      configuration.endpoints.local_send = free_port();
      configuration.endpoints.local_receive = free_port();
      configuration.endpoints.remote_receive = free_port();
      switch (breakage) {
        case Breakage::kSendPortTaken: configuration.endpoints.local_send = taken; break;
        case Breakage::kReceivePortTaken: configuration.endpoints.local_receive = taken; break;
        // Only three of the four parts of an address, so it cannot be parsed.
        case Breakage::kBadLocalAddress: configuration.endpoints.local_address = "127.0.0"; break;
        // 65616 would become port 80 when cut to 16 bits; it has to be refused instead of binding
        // some other port.
        case Breakage::kPortAbove65535: configuration.endpoints.local_receive = 65536 + 80; break;
      }
      Stack stack(kind, configuration);
      // The blocker's own descriptor is already open here, so it is part of the baseline.
      const size_t descriptors = open_descriptors();
      const size_t receivers = udp_binding_receivers_alive();
      EXPECT_EQ(stack.enable(), ZU_Status_PORT_ERROR);
      EXPECT_EQ(open_descriptors(), descriptors);
      EXPECT_EQ(udp_binding_receivers_alive(), receivers);
      EXPECT_FALSE(udp_binding_receiving(stack.binding()));
      // The port that was free is free again.
      if (breakage == Breakage::kReceivePortTaken) {
        EXPECT_TRUE(port_is_free(static_cast<uint16_t>(configuration.endpoints.local_send)));
      }
      if (breakage == Breakage::kSendPortTaken) {
        EXPECT_TRUE(port_is_free(static_cast<uint16_t>(configuration.endpoints.local_receive)));
      }
    }
  }
}

TEST(UdpBinding, AddressTextIsReadNoFurtherThanTwentyCharacters) {
  // Twenty characters and no terminator, at the end of a heap block: a read
  // past the twentieth would leave the block.
  auto text = std::make_unique<char[]>(20);
  std::memset(text.get(), '1', 20);
  // The ports stay zero, because the layer is created and deleted but never enabled.
  udp_media_binding_configuration_structure record{};
  record.LOCAL_IP_ADDRESS = text.get();
  record.REMOTE_IP_ADDRESS = text.get();
  record.MTU_SIZE = 512;
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_media_binding_udp(), &record, &status);
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  // The text is freed while the layer still lives, so a pointer kept by the layer would dangle
  // from here on.
  text.reset();  // the layer keeps its own copy
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
}

TEST(UdpBinding, CreateWithoutConfigurationIsRefused) {
  for (const Kind &kind : kKinds) {
    ZU_Status status = 99;
    // Failure is reported twice, by the null handle and by the status. With no layer made, there
    // is nothing to delete.
    EXPECT_EQ(ZU_Router_Protocol_Create(kind.operations(), nullptr, &status), nullptr);
    EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  }
}

// ---------------------------------------------------------------------------
// Transmit and receive refusals.

TEST(UdpBinding, ReceiveOperationRefusesEveryBuffer) {
  for (const Kind &kind : kKinds) {
    Peered peered = peered_stack(kind);
    ASSERT_TRUE(peered.stack);
    routerProtocolHeaderStructure *buffer = peered.stack->frame_buffer(pattern(4, 1));
#if QOR_OLDER_EDITION
    EXPECT_EQ(ZU_Router_Protocol_Receive(peered.stack->binding(), buffer), ZU_Status_PORT_ERROR);
#else
    // A media binding is the bottom of its stack, so nothing below it can hand it a frame. The
    // editions differ only in the status they return.
    EXPECT_EQ(ZU_Router_Protocol_Receive(peered.stack->binding(), buffer),
              ZU_Status_WRONG_DIRECTION);
#endif
    // The refusal left the buffer with the caller, who has to give it back.
    ZU_Router_Buffer_Release(buffer);
  }
}

TEST(UdpBinding, TransmitBeforeEnableIsRefusedAndTheBufferStays) {
  for (const Kind &kind : kKinds) {
    Configuration configuration;
    Stack stack(kind, configuration);
    routerProtocolHeaderStructure *buffer = stack.frame_buffer(pattern(4, 1));
    ASSERT_NE(buffer, nullptr);
    // Straight into the operation: the framework would stop a disabled layer.
    EXPECT_EQ(kind.operations()->transmit(stack.binding(), buffer), ZU_Status_PORT_ERROR);
    // Exactly one: the caller's buffer. No receive thread runs before the enable, so none holds a
    // spare.
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 1u);
    ZU_Router_Buffer_Release(buffer);
  }
}

TEST(UdpBinding, FrameRunningPastTheBufferDataIsRefused) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    Stack::Options options;
    options.module = PoolModule::kMalloc;  // buffers exactly as large as asked for
    Peered peered = peered_stack(kind, Configuration{}, options);
    ASSERT_TRUE(peered.stack);
    Stack &stack = *peered.stack;
    routerProtocolHeaderStructure *buffer = stack.frame_buffer(pattern(10, 1));
    ASSERT_NE(buffer, nullptr);
    // Each binding takes the frame length from a different field: the raw one from the router
    // header's size, the UDP one from data_size. Each field is set one past what its buffer can
    // back, and the transmit must refuse before it reads beyond the end.
    if (kind.raw)
      buffer->router_header.size = 11;  // one byte more than the buffer holds
    else
      buffer->data_size = buffer->capacity + 1;
    EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.binding(), buffer), ZU_Status_INVALID_PARAMETER);
    ZU_Router_Buffer_Release(buffer);
    std::vector<uint8_t> datagram;
    EXPECT_FALSE(receive_datagram(peered.peer.get(), &datagram, std::chrono::milliseconds(50)));
  }
}

TEST(UdpBinding, FailedSendLeavesTheBufferWithTheCaller) {
  for (const Kind &kind : kKinds) {
    Configuration base;
    // An IPv4 datagram carries at most 65535 - 20 - 8 = 65507 bytes. With this MTU the frame
    // passes the binding's own limit, so the error comes from the socket and tests the path after
    // the checks.
    base.mtu = 65535;  // above what one IPv4 datagram holds
    Stack::Options options;
    options.module = PoolModule::kMalloc;
    Peered peered = peered_stack(kind, base, options);
    ASSERT_TRUE(peered.stack);
    routerProtocolHeaderStructure *buffer = peered.stack->frame_buffer(pattern(65535, 1));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ZU_Router_Protocol_Transmit(peered.stack->binding(), buffer), ZU_Status_PORT_ERROR);
    // The failed send did not take the buffer over; without this release it would never return to
    // the pool.
    ZU_Router_Buffer_Release(buffer);
  }
}

// ---------------------------------------------------------------------------
// Stopping.

TEST(UdpBinding, DisableWakesTheReceiveThreadWithoutWaitingForItsTimeout) {
  for (const Kind &kind : kKinds) {
    // The receive thread has no datagram coming, so it sits in its receive when the disable
    // arrives. Something other than an expiring timeout has to wake it, or the join would run into
    // its limit.
    for (const uint32_t timeout : {0u, QOR_WAIT_FOREVER}) {
      Configuration base;
      base.receive_timeout = timeout;
      Peered peered = peered_stack(kind, base);
      ASSERT_TRUE(peered.stack);
      ASSERT_TRUE(udp_binding_receiving(peered.stack->binding()));
      // A receive that waits without limit ends within the join's limit:
      // the join succeeds.
      EXPECT_EQ(peered.stack->disable(), ZU_Status_SUCCESS);
      EXPECT_FALSE(udp_binding_receiving(peered.stack->binding()));
      // Enabled again, it works again.
      ASSERT_EQ(peered.stack->enable(), ZU_Status_SUCCESS);
      // A second enable has to bring up a new socket and thread on the same configuration, since
      // the first ones ended with the disable.
      ASSERT_TRUE(peered.peer_send(pattern(9, 9)));
      EXPECT_TRUE(peered.stack->recorder().wait_for(1));
    }
  }
}

TEST(UdpBinding, DeletingAnEnabledBindingStopsItsThreadAndClosesItsSockets) {
  for (const Kind &kind : kKinds) {
    // Taken before the stack and the peer socket exist, which is why the peer is closed too before
    // the final comparison.
    const size_t descriptors = open_descriptors();
    const size_t receivers = udp_binding_receivers_alive();
    Peered peered = peered_stack(kind);
    ASSERT_TRUE(peered.stack);
    Stack &stack = *peered.stack;
    ASSERT_TRUE(udp_binding_receiving(stack.binding()));
    // The binding is deleted while enabled, without a disable first, so the delete itself has to
    // stop the thread and close both sockets.
    EXPECT_EQ(ZU_Router_Protocol_Delete(stack.binding()), ZU_Status_SUCCESS);
    EXPECT_EQ(udp_binding_receivers_alive(), receivers);
    EXPECT_EQ(ZU_Router_Protocol_Delete(stack.top()), ZU_Status_SUCCESS);
    // Both layers were deleted by hand above, so the stack object must not use their handles again
    // when it is destroyed.
    stack.forget_layers();
    peered.peer.reset();
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// A receive thread never waits for a buffer: with every buffer of the pool
// held above it, a datagram is dropped and counted, the thread goes on, and
// once a buffer is back the next datagram is handed up. A disable meanwhile
// ends the thread at once.
TEST(UdpBinding, ADatagramThatFindsNoBufferIsDroppedAndCountedAndTheThreadGoesOn) {
  for (const Kind &kind : kKinds) {
    SCOPED_TRACE(kind.label);
    std::mutex mutex;
    std::vector<routerProtocolHeaderStructure *> held;
    // Returning success without a release makes this handler the owner of the buffer. That is how
    // the test keeps the pool empty.
    Handler hold = [&](routerProtocolHeaderStructure *buffer) -> ZU_Status {
      std::lock_guard lock(mutex);
      held.push_back(buffer);
      return ZU_Status_SUCCESS;
    };
    Configuration base;
    base.mtu = 256;
    Stack::Options options;
    // With a single buffer, one held frame is enough to leave nothing for the next datagram.
    options.buffers = 1;
    options.top_module = scripted_layer_operations();
    options.top_configuration = &hold;
    Peered peered = peered_stack(kind, base, options);
    ASSERT_TRUE(peered.stack);
    Stack &stack = *peered.stack;
    // The receive thread adds to the list while the test thread polls it, so the size is read
    // under the same lock.
    auto held_count = [&] {
      std::lock_guard lock(mutex);
      return held.size();
    };
    // The top layer keeps the pool's only buffer.
    ASSERT_TRUE(peered.peer_send(pattern(5, 5)));
    ASSERT_TRUE(eventually([&] { return held_count() == 1; }));
    // Every later datagram finds no buffer; none waits in the pool.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peered.peer_send(pattern(6, 6)));
    ASSERT_TRUE(eventually([&] { return stack.counters().no_buffer == 3; }));
    qor_internal::FixedBinState bin{};
    ASSERT_TRUE(qor_internal::fixed_pool_bin_state(stack.pool(), 0, &bin));
    // A thread blocked on obtaining a buffer would show up as a waiter. Zero means the receive
    // thread gave up at once and went back to its socket.
    EXPECT_EQ(bin.waiting, 0u);
    EXPECT_TRUE(udp_binding_receiving(stack.binding()));
    // A buffer back: the next datagram goes up.
    {
      std::lock_guard lock(mutex);
      // Gives the only buffer back to the pool. The list is cleared under the same lock, so the
      // buffer is not released a second time at the end.
      ZU_Router_Buffer_Release(held[0]);
      held.clear();
    }
    ASSERT_TRUE(peered.peer_send(pattern(7, 7)));
    ASSERT_TRUE(eventually([&] { return held_count() == 1; }));
    // The first datagram and this one. The three that found no buffer are counted only in
    // no_buffer.
    EXPECT_EQ(stack.counters().delivered, 2u);
    // The pool is empty again; the thread, blocked in its receive, stops at once.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.top()), ZU_Status_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
    std::lock_guard lock(mutex);
    // The handler owned these buffers, so the test returns them itself, before the stack and its
    // pool are destroyed.
    for (routerProtocolHeaderStructure *buffer : held) ZU_Router_Buffer_Release(buffer);
  }
}

#if !QOR_OLDER_EDITION
// A receive thread that the layer above holds cannot see the stop; the join
// gives up after its limit, and the thread keeps its socket and memory until
// it ends, which it does once the layer above lets it go.
TEST(UdpBinding, ThreadHeldPastTheJoinLimitKeepsItsResourcesAndEndsLater) {
  std::mutex mutex;
  std::condition_variable released;
  bool let_go = false;
  // Tells the test that the receive thread is inside the handler. Disabling before that could find
  // the thread still in its receive, where it stops normally and no timeout would occur.
  std::atomic<bool> inside{false};
  Handler hold = [&](routerProtocolHeaderStructure *buffer) -> ZU_Status {
    inside.store(true);
    std::unique_lock lock(mutex);
    // The predicate covers wakeups without cause, and also a release that happened before the wait
    // began.
    released.wait(lock, [&] { return let_go; });
    ZU_Router_Buffer_Release(buffer);
    return ZU_Status_SUCCESS;
  };
  const size_t receivers = udp_binding_receivers_alive();
  Configuration base;
  base.mtu = 256;
  Stack::Options options;
  options.buffers = 2;
  options.top_module = scripted_layer_operations();
  options.top_configuration = &hold;
  Peered peered = peered_stack(kUdp, base, options);
  ASSERT_TRUE(peered.stack);
  Stack &stack = *peered.stack;
  ASSERT_TRUE(peered.peer_send(pattern(5, 5)));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  // The thread is blocked above the binding, where waking the socket does not reach it, so the
  // join has to give up and say so.
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.top()), ZU_Status_TIMEOUT);
  EXPECT_EQ(udp_binding_receivers_alive(), receivers + 1);  // kept, not freed
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the thread cannot check the flag, miss the notify and then sleep
    // for good.
    let_go = true;
  }
  released.notify_all();
  // The thread returns from the layer above, sees the stop, gives its buffer
  // back and frees what it kept.
  EXPECT_TRUE(eventually([&] { return udp_binding_receivers_alive() == receivers; }));
  // Also keeps the pool alive until the late thread has returned its last buffer; destroying the
  // stack earlier would pull the pool from under it.
  EXPECT_TRUE(eventually([&] { return ZU_Router_Buffer_Get_Allocations(stack.pool()) == 0; }));
}
#endif

// ---------------------------------------------------------------------------
// Log lines.

struct LifecycleLog {
  const Kind *kind;
  const char *expected_enable;
  const char *expected_send;       // three bytes 01 02 03 sent
  const char *expected_oversize;   // MTU 2048, 2049 bytes
  const char *expected_receive;    // three bytes 0A 0B 0C received
  const char *expected_disable;
  const char *expected_delete;
};

TEST(UdpBinding, LogLinesOfTheLifecycle) {
  // The two bindings log differently. UDP writes a line with the size before the bytes and no
  // newline after them, while the raw one writes only the bytes and then a newline. The texts are
  // compared whole, so spaces and line ends count.
  const LifecycleLog cases[] = {
      {&kUdp, "Initialize UDP Media Binding\nEnable UDP Media Binding\n",
       "UDP Media Binding - Send Packet Size [3] Sending Out Socket\n01 02 03 ",
       "Attempting to send 2049 bytes while MAX MTU Size is 2048 bytes\n",
       "UDP Media Binding - Recv Packet Size [3] Sending Up The Stack\n0A 0B 0C ",
       "Disable UDP Media Binding\nclose socket s UDP Media Binding 0\n"
       "close socket r UDP Media Binding 0\n",
       "Delete UDP Media Binding\n"},
      {&kRaw, "Initialize UDP RAW Media Binding\nEnable UDP RAW Media Binding\n", "01 02 03 \n",
       "Attempting to send 2049 bytes while RAW MAX MTU Size is 2048 bytes\n", "0A 0B 0C \n",
       "Disable UDP RAW Media Binding\nclose socket send UDP RAW Media Binding 0\n"
       "close socket receive UDP RAW Media Binding 0\n",
       "Delete UDP RAW Media Binding\n"},
  };
  for (const LifecycleLog &c : cases) {
    SCOPED_TRACE(c.kind->label);
    Configuration base;
    // The dumps of sent and received bytes appear only with these switches on.
    base.send_switch = 1;
    base.receive_switch = 1;
    std::unique_ptr<Stack> stack;
    Fd peer;
    std::string enable_log;
    // The ports come from a probe and may be taken by the time of the enable, so each failed
    // attempt starts again with a new peer and new ports.
    for (int attempt = 0; attempt < 20 && enable_log.empty(); ++attempt) {
      peer = bound_socket("127.0.0.1", 0);
      Configuration configuration = base;
      configuration.endpoints.local_send = free_port();
      configuration.endpoints.local_receive = free_port();
      configuration.endpoints.remote_receive = port_of(peer.get());
      ZU_Status enabled = 99;
      Stack::Options options;
      options.buffer_size = 4096;  // room for the oversized frame
      std::string log = logged([&] {
        // The stack is built inside the capture because the expected text begins with the line
        // written when the binding is created.
        stack = std::make_unique<Stack>(*c.kind, configuration, options);
        enabled = stack->enable();
      }, 8);
      if (enabled == ZU_Status_SUCCESS) enable_log = log;
    }
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(enable_log, c.expected_enable);

    EXPECT_EQ(logged([&] { EXPECT_EQ(stack->send({1, 2, 3}), ZU_Status_SUCCESS); }),
              c.expected_send);
    // The default MTU is 2048 here, so one byte more is refused. The pool's 4096-byte buffers make
    // sure that the refusal comes from the MTU and not from a missing buffer.
    EXPECT_EQ(logged([&] { EXPECT_EQ(stack->send(pattern(2049, 0)), ZU_Status_PORT_ERROR); }),
              c.expected_oversize);
    const uint16_t receive_port = static_cast<uint16_t>(stack->configuration().endpoints.local_receive);
    EXPECT_EQ(logged([&] {
                ASSERT_TRUE(send_datagram(peer.get(), {0x0A, 0x0B, 0x0C}, "127.0.0.1",
                                          receive_port));
                // The wait belongs inside the capture: the line is written on the receive thread,
                // and without waiting the capture could end before it appears.
                ASSERT_TRUE(stack->recorder().wait_for(1));
              }),
              c.expected_receive);
    EXPECT_EQ(logged([&] { EXPECT_EQ(stack->disable(), ZU_Status_SUCCESS); }),
              c.expected_disable);
    // Deleted by hand so that its log line can be captured apart from that of the disable; the top
    // layer follows, and the stack then has to forget both.
    EXPECT_EQ(logged([&] {
                EXPECT_EQ(ZU_Router_Protocol_Delete(stack->binding()), ZU_Status_SUCCESS);
              }),
              c.expected_delete);
    EXPECT_EQ(ZU_Router_Protocol_Delete(stack->top()), ZU_Status_SUCCESS);
    stack->forget_layers();
  }
}

TEST(UdpBinding, ByteDumpBreaksAfterEightAndSixteenBytes) {
  Configuration base;
  base.send_switch = 1;
  Peered peered = peered_stack(kRaw, base);
  ASSERT_TRUE(peered.stack);
  // Twenty bytes cross both breaks: a second space follows the eighth byte, a newline the
  // sixteenth, and the last four stand on a line of their own that also ends in a newline.
  std::vector<uint8_t> frame(20);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(logged([&] { EXPECT_EQ(peered.stack->send(frame), ZU_Status_SUCCESS); }, 8),
            "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F \n10 11 12 13 \n");
}

struct EnableFailureLog {
  const Kind *kind;
  uint32_t send_switch;
  uint32_t receive_switch;
  const char *expected;
};

TEST(UdpBinding, ReceiveSocketBindFailureLog) {
  // The receive socket is the one that fails. UDP reports that with both switches off, whereas the
  // raw binding stays silent unless the receive switch is on; the send switch alone changes
  // nothing.
  const EnableFailureLog cases[] = {
      {&kUdp, 0, 0, "Recving Socket Bind FAILED\n"},  // level 1, whatever the switches
      {&kRaw, 0, 0, ""},                                // raw: only with the receive switch
      {&kRaw, 1, 0, ""},
      {&kRaw, 0, 1, "UDP RAW Media Binding Receiving Socket Bind FAILED\n"},
  };
  for (const EnableFailureLog &c : cases) {
    SCOPED_TRACE(std::string(c.kind->label) + std::to_string(c.send_switch) +
                 std::to_string(c.receive_switch));
    Fd blocker = bound_socket("127.0.0.1", 0);
    Configuration configuration;
    configuration.endpoints.local_send = free_port();
    // The blocker already holds this port, so the bind of the receive socket fails.
    configuration.endpoints.local_receive = port_of(blocker.get());
    configuration.send_switch = c.send_switch;
    configuration.receive_switch = c.receive_switch;
    Stack stack(*c.kind, configuration);
    std::string log = logged([&] { EXPECT_EQ(stack.enable(), ZU_Status_PORT_ERROR); }, 8);
    EXPECT_EQ(log, c.expected);
  }
}

TEST(UdpBinding, PoolRefusalLog) {
  Configuration configuration;
  configuration.mtu = 1024;
  Stack::Options options;
  // 24 bytes short of the MTU. The UDP binding needs no extra room, so the message names the MTU
  // itself as the size that was not found.
  options.buffer_size = 1000;
  Stack stack(kUdp, configuration, options);
  EXPECT_EQ(logged([&] { EXPECT_EQ(stack.enable(), ZU_Status_TOO_BIG); }, 1),
            "UDP Media Binding buffer pool holds no buffer of 1024 bytes\n");
}

}  // namespace
