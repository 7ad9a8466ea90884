// Two fragmenting stacks over the UDP binding on 127.0.0.1 (decoupling over
// the fragmentation layer, as in the udpf stack): messages far larger than a
// datagram cross both ways byte for byte with the sender's header fields, in
// either header form. UDP has no flow control, so each side keeps at most a
// window of messages ahead of what its peer has taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/time/fake_clock.hpp"
#include "protocols/protocol_stack.hpp"
#include "protocols/fragmentation/fragmentation_internal.hpp"
#include "qor/zu_protocols.h"
#include "udp_test_support.hpp"

namespace {

using namespace udp_test;

struct Form {
  const char *label;
  uint32_t header_select;
  uint32_t fragment_mtu;  // MTU_SIZE of the fragmentation layer
  uint32_t receive_queue;
  uint32_t window;        // messages a sender keeps ahead of its peer
  uint32_t largest;       // largest message sent
};

std::vector<uint8_t> message_of(uint32_t sequence, uint32_t size, uint8_t side) {
  std::vector<uint8_t> data = pattern(size, static_cast<uint8_t>(sequence * 13 + side));
  data[0] = static_cast<uint8_t>(sequence);
  if (data.size() > 1) data[1] = side;
  return data;
}

using UdpFragmentingStacks = time_test::FakeSystemClockTest;

std::string describe(Stack &stack) {
  qor_internal::FragmentationCounters c;
  qor_internal::fragmentation_counters(stack.middle(1), &c);
  const qor_internal::UdpBindingCounters u = stack.counters();
  return testing::PrintToString(std::vector<uint64_t>{
             c.messages_queued, c.messages_cut, c.fragments_made, c.fragments_sent,
             c.fragments_lost_below, c.fragment_buffer_shortages}) +
         " sent; received " +
         testing::PrintToString(std::vector<uint64_t>{
             c.fragments_queued, c.fragments_refused, c.fragments_refused_full,
             c.fragments_placed, c.duplicates, c.reassembly_shortages,
             c.starved_fragments_dropped, c.evictions, c.restarts, c.retired,
             c.messages_delivered, c.deliveries_refused}) +
         "; binding delivered " + std::to_string(u.delivered) + " refused " +
         std::to_string(u.refused) + " errors " + std::to_string(u.receive_errors);
}

TEST_F(UdpFragmentingStacks, MessagesUpTo60KiBCrossBothWaysByteForByte) {
  // A window's fragments must fit the receive socket's buffer (212992 bytes
  // by default here), which holds far fewer small datagrams than their bytes
  // suggest: a 60 KiB message is 242 datagrams in the 8-byte form, more than
  // the buffer takes when the receive thread lags.
  const Form forms[] = {
      // The udpf defaults, cut to 255 bytes a fragment by the 8-byte form.
      {"8-byte form, MTU 65536", 1, 65536, 300, 1, 16384},
      {"16-byte form, MTU 1472", 2, 1472, 100, 1, 61440},
      {"16-byte form, MTU 9000", 2, 9000, 100, 2, 61440},
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.label);
    const decoupler_protocol_configuration_structure decoupler{0, 0};
    const fragmentation_configuration_structure record = protocols_test::fragmentation_record(
        form.fragment_mtu, form.header_select, 65536, form.receive_queue);
    Configuration base;
    base.mtu = form.fragment_mtu < 65507 ? form.fragment_mtu : 65507;
    Stack::Options options;
    options.module = PoolModule::kGrowing;
    options.buffer_size = 65536;
    options.middle = {{zu_get_zu_router_protocol_decoupling_layer(), &decoupler},
                      {zu_get_zu_router_protocol_fragmentation_layer(), &record}};
    Pair pair = mirrored_pair(kUdp, base, options);
    ASSERT_TRUE(pair.a && pair.b);
    Stack *stacks[2] = {pair.a.get(), pair.b.get()};

    std::vector<uint32_t> sizes;
    for (uint32_t size : {61440u, 1u, 255u, 256u, 1456u, 1457u, 16384u, 40000u, 8984u})
      sizes.push_back(std::min(size, form.largest));
    constexpr uint32_t kMessages = 24;
    std::thread senders[2];
    for (int side = 0; side < 2; ++side)
      senders[side] = std::thread([&, side] {
        qor_test::Recorder &peer = stacks[1 - side]->recorder();
        for (uint32_t i = 0; i < kMessages; ++i) {
          if (i >= form.window && !peer.wait_for(i - form.window + 1)) break;
          const std::vector<uint8_t> data =
              message_of(i, sizes[i % sizes.size()], static_cast<uint8_t>(side));
          routerProtocolHeaderStructure *buffer = stacks[side]->frame_buffer(data);
          ASSERT_NE(buffer, nullptr);
          buffer->media_address = i;
          buffer->quality_of_service = 1;
          ZU_Status sent;
          while ((sent = ZU_Router_Protocol_Transmit(stacks[side]->top(), buffer)) ==
                 ZU_Status_INVALID_STATE)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          EXPECT_EQ(sent, ZU_Status_SUCCESS);
          if (sent != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
        }
      });
    for (std::thread &sender : senders) sender.join();
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      qor_test::Recorder &recorder = stacks[1 - side]->recorder();
      ASSERT_TRUE(recorder.wait_for(kMessages))
          << "sender " << describe(*stacks[side]) << "\nreceiver " << describe(*stacks[1 - side])
          << "\narrived " << recorder.count();
      const auto frames = recorder.frames();
      ASSERT_EQ(frames.size(), kMessages);
      for (uint32_t i = 0; i < kMessages; ++i) {
        EXPECT_EQ(frames[i].data,
                  message_of(i, sizes[i % sizes.size()], static_cast<uint8_t>(side)))
            << "message " << i;
        EXPECT_EQ(frames[i].header.type, ROUTER_LABELED_MESSAGE);
        EXPECT_EQ(frames[i].header.size, sizes[i % sizes.size()]);
        EXPECT_EQ(frames[i].media_address, i);
      }
      qor_internal::FragmentationCounters counters;
      ASSERT_TRUE(qor_internal::fragmentation_counters(stacks[1 - side]->middle(1), &counters));
      EXPECT_EQ(counters.fragments_refused + counters.fragments_refused_full, 0u);
    }
  }
}

}  // namespace
