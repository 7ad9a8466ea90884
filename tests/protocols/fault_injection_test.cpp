// Faults on the linked test medium (drop, duplicate, reorder, truncate,
// corrupt, delay; scripted and seeded), and the decoupling and adaptation
// layers under them: every frame whose sizes do not hold together is refused
// whole, every other one arrives exactly as the medium delivered it, and
// every buffer goes back to its pool.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <thread>

#include "protocol_stack.hpp"
#include "protocols/protocols_internal.hpp"
#include "qor/zu_message.h"
#include "qor/zu_protocols.h"
#include "support/linked_layer.hpp"

namespace {

using namespace protocols_test;
using qor_test::Arrival;
using qor_test::FaultCounts;
using qor_test::LinkedMedium;
using qor_test::LinkMode;
using qor_test::RandomFaults;
using qor_test::ScriptedFault;

constexpr uint32_t kRoom = ZU_MESSAGE_STREAM_HEADER_SIZE;

// One side: a recording edge on top, optionally a module, a linked layer at
// the bottom; a fixed pool. Sends go into the module (or the linked layer).
class LinkedStack {
 public:
  LinkedStack(LinkedMedium &medium, int side,
              const zu_router_protocol_operations_structure *module = nullptr,
              const void *configuration = nullptr,
              std::vector<zu_router_buffer_pool_entry> bins = {{32, 128}}) {
    pool_ = make_fixed_pool(std::move(bins));
    ZU_Status status = 99;
    top_ = ZU_Router_Protocol_Create(edge_layer_operations(), &edge_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    if (module != nullptr) {
      module_ = ZU_Router_Protocol_Create(module, configuration, &status);
      EXPECT_EQ(status, ZU_Status_SUCCESS);
    }
    bottom_ =
        ZU_Router_Protocol_Create(qor_test::linked_layer_operations(), medium.side(side), &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    ZU_Router_Protocol_Type below_top = module_ != nullptr ? module_ : bottom_;
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, below_top, pool_), ZU_Status_SUCCESS);
    if (module_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Bind(module_, top_, bottom_, pool_), ZU_Status_SUCCESS);
    }
    ZU_Router_Protocol_Type above_bottom = module_ != nullptr ? module_ : top_;
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, above_bottom, nullptr, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(top_), ZU_Status_SUCCESS);
  }
  ~LinkedStack() {
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(bottom_), ZU_Status_SUCCESS);
    if (module_ != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Delete(module_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  LinkedStack(const LinkedStack &) = delete;
  LinkedStack &operator=(const LinkedStack &) = delete;

  // Sends a buffer of `data` with the given header; the status of the send.
  ZU_Status send(const std::vector<uint8_t> &data, uint8_t type, uint32_t size,
                 uint32_t media_address = 0, uint32_t quality_of_service = 0, uint8_t flags = 0) {
    routerProtocolHeaderStructure *buffer =
        make_buffer(pool_, data, type, size, media_address, quality_of_service, flags);
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    const ZU_Status sent =
        ZU_Router_Protocol_Transmit(module_ != nullptr ? module_ : bottom_, buffer);
    if (sent != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return sent;
  }

  Edge &edge() { return edge_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  ZU_Router_Protocol_Type module() const { return module_; }

 private:
  Edge edge_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, module_ = nullptr, bottom_ = nullptr;
};

std::vector<uint8_t> numbered(size_t size, uint8_t number) {
  std::vector<uint8_t> data = pattern(size, number);
  if (!data.empty()) data[0] = number;
  return data;
}

std::vector<std::vector<uint8_t>> frames_of(const std::vector<Arrival> &arrivals) {
  std::vector<std::vector<uint8_t>> frames;
  for (const Arrival &arrival : arrivals) frames.push_back(arrival.frame);
  return frames;
}

// ---- The fault plans themselves ---------------------------------------------

TEST(LinkedMediumFaults, ScriptedFaultsActOnTheirFrames) {
  LinkedMedium medium(LinkMode::kDataOnly);
  LinkedStack a(medium, 0), b(medium, 1);
  medium.record_arrivals(1);
  medium.set_fault_script(1, {
                                 {1, qor_test::drop_frame()},
                                 {2, qor_test::duplicate_frame()},
                                 {3, qor_test::reorder_frame()},
                                 {5, qor_test::truncate_to(2)},
                                 {6, qor_test::corrupt_at({0, 3, 99}, 0x0F)},
                                 // Truncated first, then corrupted where bytes remain.
                                 {8, qor_test::corrupt_at({1, 6})},
                                 {8, qor_test::truncate_to(4)},
                                 {9, qor_test::reorder_frame()},
                             });
  for (uint8_t i = 0; i < 10; ++i) ASSERT_EQ(a.send(numbered(8, i), 0, 0), ZU_Status_SUCCESS);
  ASSERT_TRUE(medium.wait_idle(1));
  // The last frame is held back until something follows it, or it is let go.
  EXPECT_EQ(b.edge().count(), 9u);
  medium.release_held(1);
  ASSERT_TRUE(b.edge().wait_for(10));
  ASSERT_TRUE(medium.wait_idle(1));

  std::vector<uint8_t> corrupted = numbered(8, 6);
  corrupted[0] ^= 0x0F;
  corrupted[3] ^= 0x0F;
  std::vector<uint8_t> cut = numbered(4, 8);
  cut[1] ^= 0xFF;
  const std::vector<std::vector<uint8_t>> expected = {
      numbered(8, 0), numbered(8, 2), numbered(8, 2),
      numbered(8, 4), numbered(8, 3), numbered(2, 5),
      corrupted,      numbered(8, 7), cut,
      numbered(8, 9)};
  EXPECT_EQ(frames_of(medium.arrivals(1)), expected);
  std::vector<std::vector<uint8_t>> delivered;
  for (const Captured &frame : b.edge().frames()) delivered.push_back(frame.data);
  EXPECT_EQ(delivered, expected);

  const FaultCounts counts = medium.fault_counts(1);
  EXPECT_EQ(counts.carried, 10u);
  EXPECT_EQ(counts.dropped, 1u);
  EXPECT_EQ(counts.duplicated, 1u);
  EXPECT_EQ(counts.reordered, 2u);
  EXPECT_EQ(counts.truncated, 2u);
  EXPECT_EQ(counts.corrupted, 2u);
  // The other direction has a plan of its own: none.
  EXPECT_EQ(medium.fault_counts(0).carried, 0u);
  // Injected frames pass no plan.
  medium.set_fault_script(1, {{10, qor_test::drop_frame()}});
  medium.inject(1, {42});
  ASSERT_TRUE(b.edge().wait_for(11));
  EXPECT_EQ(medium.fault_counts(1).carried, 10u);
}

// A delayed frame enters the queue no earlier than its delay, and the frames
// behind it are not held up by it.
TEST(LinkedMediumFaults, ADelayedFrameIsOvertaken) {
  using namespace std::chrono;
  LinkedMedium medium(LinkMode::kDataOnly);
  LinkedStack a(medium, 0), b(medium, 1);
  constexpr milliseconds kDelay(1000);
  medium.set_fault_script(1, {{0, qor_test::delay_by(kDelay)}});
  const auto sent = steady_clock::now();
  ASSERT_EQ(a.send(numbered(4, 0), 0, 0), ZU_Status_SUCCESS);
  ASSERT_EQ(a.send(numbered(4, 1), 0, 0), ZU_Status_SUCCESS);
  ASSERT_EQ(a.send(numbered(4, 2), 0, 0), ZU_Status_SUCCESS);
  ASSERT_TRUE(b.edge().wait_for(3));
  ASSERT_TRUE(medium.wait_idle(1));
  EXPECT_GE(steady_clock::now() - sent, kDelay);
  const auto frames = b.edge().frames();
  EXPECT_EQ(frames.back().data, numbered(4, 0));
  EXPECT_EQ(medium.fault_counts(1).delayed, 1u);
}

// The same seed and the same transmits give the same faults; another seed
// gives others.
TEST(LinkedMediumFaults, RandomFaultsFollowTheSeed) {
  auto run = [](uint64_t seed) {
    LinkedMedium medium(LinkMode::kDataOnly);
    LinkedStack a(medium, 0), b(medium, 1);
    medium.record_arrivals(1);
    RandomFaults faults;
    faults.seed = seed;
    faults.drop = faults.truncate = faults.corrupt = faults.duplicate = faults.reorder = 0.15;
    faults.corrupt_bytes = 3;
    medium.set_random_faults(1, faults);
    for (int i = 0; i < 300; ++i)
      EXPECT_EQ(a.send(numbered(1 + i % 40, static_cast<uint8_t>(i)), 0, 0), ZU_Status_SUCCESS);
    medium.release_held(1);
    EXPECT_TRUE(medium.wait_idle(1));
    const FaultCounts counts = medium.fault_counts(1);
    EXPECT_EQ(counts.carried, 300u);
    for (uint64_t count :
         {counts.dropped, counts.truncated, counts.corrupted, counts.duplicated, counts.reordered})
      EXPECT_GT(count, 10u);
    EXPECT_EQ(medium.arrivals(1).size(), 300 - counts.dropped + counts.duplicated);
    return frames_of(medium.arrivals(1));
  };
  const auto first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
}

// ---- Decoupling frames under faults ----------------------------------------

// What the decoupling layer must make of the bytes that arrived: nothing
// when the sizes do not hold together, else the sender's buffer.
struct DecodedFrame {
  bool sound;
  Captured buffer;
};

DecodedFrame decode_decoupling(const std::vector<uint8_t> &frame) {
  auto u32 = [&](size_t at) {
    return (uint32_t{frame[at]} << 24) | (uint32_t{frame[at + 1]} << 16) |
           (uint32_t{frame[at + 2]} << 8) | frame[at + 3];
  };
  if (frame.size() < 16) return {false, {}};
  const uint16_t header_length = static_cast<uint16_t>((frame[10] << 8) | frame[11]);
  const uint32_t size = u32(12);
  if (size > frame.size() - 16 || header_length != 8) return {false, {}};
  const uint8_t host_flag = std::endian::native == std::endian::big ? 1 : 0;
  Captured buffer{};
  buffer.media_address = u32(0);
  buffer.quality_of_service = u32(4);
  buffer.header.type = frame[8];
  buffer.header.flags = static_cast<uint8_t>((frame[9] & ~1u) | host_flag);
  buffer.header.header_length = 8;
  buffer.header.size = size;
  buffer.data.assign(frame.begin() + 16, frame.begin() + 16 + size);
  return {true, buffer};
}

void expect_same(const Captured &got, const Captured &want) {
  EXPECT_EQ(got.header.type, want.header.type);
  EXPECT_EQ(got.header.flags, want.header.flags);
  EXPECT_EQ(got.header.header_length, want.header.header_length);
  EXPECT_EQ(got.header.size, want.header.size);
  EXPECT_EQ(got.media_address, want.media_address);
  EXPECT_EQ(got.quality_of_service, want.quality_of_service);
  EXPECT_EQ(got.data, want.data);
}

// Checks one side's arrivals against what its decoupling layer did with
// them; returns the number of frames it had to refuse.
uint64_t check_decoupling_side(LinkedMedium &medium, int side, LinkedStack &stack) {
  const std::vector<Arrival> arrivals = medium.arrivals(side);
  const std::vector<Captured> delivered = stack.edge().frames();
  uint64_t refused = 0;
  size_t next = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "side " << side << " arrival " << i << " of "
                                    << arrivals[i].frame.size() << " bytes");
    const DecodedFrame want = decode_decoupling(arrivals[i].frame);
    EXPECT_EQ(arrivals[i].delivered, want.sound);
    if (!want.sound) {
      ++refused;
      continue;
    }
    if (next >= delivered.size()) {
      ADD_FAILURE() << "a sound frame never arrived";
      break;
    }
    expect_same(delivered[next++], want.buffer);
  }
  EXPECT_EQ(next, delivered.size()) << "buffers arrived that no sound frame made";
  EXPECT_EQ(qor_internal::decoupling_refused_buffers(stack.module()), refused);
  EXPECT_EQ(medium.dropped(side), refused);
  return refused;
}

// Every truncation of a frame and corruptions of its size and header length
// fields, one frame each: exactly the frames whose sizes no longer hold
// together are refused.
TEST(DecouplingUnderFaults, EveryTruncationAndSizeCorruptionIsRefused) {
  LinkedMedium medium(LinkMode::kDataOnly);
  const decoupler_protocol_configuration_structure quiet{0, 0};
  LinkedStack a(medium, 0, zu_get_zu_router_protocol_decoupling_layer(), &quiet);
  LinkedStack b(medium, 1, zu_get_zu_router_protocol_decoupling_layer(), &quiet);
  medium.record_arrivals(1);
  constexpr size_t kMessage = 20;  // frames of 36 bytes
  std::vector<ScriptedFault> script;
  uint64_t frame = 0;
  for (size_t keep = 0; keep < 16 + kMessage; ++keep)
    script.push_back({frame++, qor_test::truncate_to(keep)});
  for (size_t offset = 10; offset < 16; ++offset)  // header length and size bytes
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF})
      script.push_back({frame++, qor_test::corrupt_at({offset}, mask)});
  script.push_back({frame++, qor_test::corrupt_at({15}, 0x14)});  // size 20 becomes 0
  const uint64_t frames = frame + 1;                              // and one sound frame
  medium.set_fault_script(1, script);
  for (uint64_t i = 0; i < frames; ++i)
    ASSERT_EQ(a.send(numbered(kMessage, static_cast<uint8_t>(i)), ROUTER_LABELED_MESSAGE, kMessage,
                     static_cast<uint32_t>(i), 1),
              ZU_Status_SUCCESS);
  ASSERT_TRUE(medium.wait_settled(1, frames));
  ASSERT_TRUE(medium.wait_idle(1));
  const uint64_t refused = check_decoupling_side(medium, 1, b);
  // Every truncation is refused; of the 24 corruptions only those that make
  // the size smaller keep a sound frame: mask 0x10 at the last size byte
  // (20 becomes 4) and the last one (20 becomes 0).
  EXPECT_EQ(refused, 16 + kMessage + 24 - 1);
  EXPECT_EQ(b.edge().count(), 3u);
  EXPECT_EQ(b.edge().frames().back().data, numbered(kMessage, static_cast<uint8_t>(frames - 1)));
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(b.pool()), 0u);
}

// Both directions at once under every fault, for several seeds: refused
// exactly when malformed, otherwise delivered as the medium carried it.
TEST(DecouplingUnderFaults, RandomFaultsBothWays) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    LinkedMedium medium(LinkMode::kDataOnly);
    const decoupler_protocol_configuration_structure quiet{0, 0};
    LinkedStack a(medium, 0, zu_get_zu_router_protocol_decoupling_layer(), &quiet);
    LinkedStack b(medium, 1, zu_get_zu_router_protocol_decoupling_layer(), &quiet);
    RandomFaults faults;
    faults.drop = 0.05;
    faults.truncate = 0.2;
    faults.corrupt = 0.3;
    faults.corrupt_bytes = 2;
    faults.duplicate = 0.1;
    faults.reorder = 0.1;
    faults.delay = 0.05;
    faults.max_delay = std::chrono::milliseconds(2);
    for (int side : {0, 1}) {
      medium.record_arrivals(side);
      faults.seed = seed * 2 + static_cast<uint64_t>(side);
      medium.set_random_faults(side, faults);
    }
    constexpr int kFrames = 400;
    auto sender = [&](LinkedStack &stack, uint64_t stream_seed) {
      std::mt19937_64 generator(stream_seed);
      for (int i = 0; i < kFrames; ++i) {
        const size_t size = generator() % 65;
        EXPECT_EQ(stack.send(pattern(size, static_cast<uint8_t>(i)),
                             static_cast<uint8_t>(generator() % 9), static_cast<uint32_t>(size),
                             static_cast<uint32_t>(generator()), static_cast<uint32_t>(generator()),
                             static_cast<uint8_t>(generator() % 4 & ~1u)),
                  ZU_Status_SUCCESS);
      }
    };
    std::thread from_a(sender, std::ref(a), seed), from_b(sender, std::ref(b), seed + 100);
    from_a.join();
    from_b.join();
    for (int side : {0, 1}) {
      medium.release_held(side);
      ASSERT_TRUE(medium.wait_idle(side));
    }
    const uint64_t refused_at_b = check_decoupling_side(medium, 1, b);
    const uint64_t refused_at_a = check_decoupling_side(medium, 0, a);
    // The faults did reach the layers.
    EXPECT_GT(refused_at_a, 20u);
    EXPECT_GT(refused_at_b, 20u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(a.pool()), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(b.pool()), 0u);
  }
}

// ---- Adaptation payloads under faults --------------------------------------

// What reaching the adaptation layer over a medium that carries the router
// header makes of the bytes that arrived.
enum class Fate { kLinkDrops, kAdapterRefuses, kDelivered };

struct AdaptedFrame {
  Fate fate;
  std::vector<uint8_t> payload;
};

AdaptedFrame adapt(const std::vector<uint8_t> &frame) {
  if (frame.size() < 8) return {Fate::kLinkDrops, {}};
  zu_router_message_header_structure header;
  std::memcpy(&header, frame.data(), sizeof header);
  ZU_Router_Check_Endian(&header);
  const uint64_t data = frame.size() - 8;
  if (header.header_length < 8 || uint64_t{header.header_length} - 8 + header.size > data)
    return {Fate::kLinkDrops, {}};
  if (uint64_t{kRoom} + header.size > data) return {Fate::kAdapterRefuses, {}};
  const auto start = frame.begin() + 8 + kRoom;
  return {Fate::kDelivered, std::vector<uint8_t>(start, start + header.size)};
}

// Checks one side's arrivals; returns the number the adaptation layer refused.
uint64_t check_adaptation_side(LinkedMedium &medium, int side, LinkedStack &stack, uint32_t label,
                               uint32_t domain) {
  const std::vector<Arrival> arrivals = medium.arrivals(side);
  const std::vector<Captured> delivered = stack.edge().frames();
  uint64_t refused = 0, dropped = 0;
  size_t next = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "side " << side << " arrival " << i);
    const AdaptedFrame want = adapt(arrivals[i].frame);
    EXPECT_EQ(arrivals[i].delivered, want.fate == Fate::kDelivered);
    if (want.fate != Fate::kDelivered) {
      ++dropped;
      if (want.fate == Fate::kAdapterRefuses) ++refused;
      continue;
    }
    if (next >= delivered.size()) {
      ADD_FAILURE() << "a sound payload never arrived";
      break;
    }
    const Captured &got = delivered[next++];
    EXPECT_EQ(got.header.type, ROUTER_LABELED_MESSAGE);
    EXPECT_EQ(got.header.flags, 0u);
    EXPECT_EQ(got.header.header_length, 8u);
    EXPECT_EQ(got.header.size, want.payload.size() + kRoom);
    if (got.data.size() < got.header.size) {
      ADD_FAILURE() << "a message larger than its buffer's data";
      continue;
    }
    uint32_t got_label = 0, got_domain = 0, data_size = 0;
    ZU_Message_Peek_Stream(got.data.data(), 0, got.header.size, &got_label, &got_domain, &data_size,
                           nullptr);
    EXPECT_EQ(got_label, label);
    EXPECT_EQ(got_domain, domain);
    EXPECT_EQ(data_size, want.payload.size());
    EXPECT_EQ(std::vector<uint8_t>(got.data.begin() + kRoom, got.data.begin() + got.header.size),
              want.payload);
  }
  EXPECT_EQ(next, delivered.size()) << "messages arrived that no sound payload made";
  EXPECT_EQ(qor_internal::adaptation_refused_buffers(stack.module()), refused);
  EXPECT_EQ(medium.dropped(side), dropped);
  return refused;
}

// Two raw peers, each behind an adaptation layer, over a medium that carries
// the router header: labeled messages leave as payloads, payloads arrive as
// labeled messages of the receiver's label and domain, and damaged payloads
// are refused whole.
TEST(AdaptationUnderFaults, RandomFaultsBothWays) {
  for (uint64_t seed : {11u, 12u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    LinkedMedium medium(LinkMode::kHeaderAndData);
    const adapter_protocol_configuration_structure at_a{0, 0, 0xA0A0A0A0u, 10, 0, 0};
    const adapter_protocol_configuration_structure at_b{0, 0, 0xB0B0B0B0u, 11, 0, 0};
    LinkedStack a(medium, 0, zu_get_zu_router_protocol_adaptation_layer(), &at_a);
    LinkedStack b(medium, 1, zu_get_zu_router_protocol_adaptation_layer(), &at_b);
    RandomFaults faults;
    faults.drop = 0.05;
    faults.truncate = 0.25;
    faults.corrupt = 0.3;
    faults.corrupt_bytes = 2;
    faults.duplicate = 0.1;
    faults.reorder = 0.1;
    for (int side : {0, 1}) {
      medium.record_arrivals(side);
      faults.seed = seed * 2 + static_cast<uint64_t>(side);
      medium.set_random_faults(side, faults);
    }
    constexpr int kFrames = 300;
    auto sender = [&](LinkedStack &stack, uint64_t stream_seed) {
      std::mt19937_64 generator(stream_seed);
      for (int i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t> payload =
            pattern(generator() % 60, static_cast<uint8_t>(generator()));
        std::vector<uint8_t> stream(kRoom + payload.size());
        const auto size = static_cast<uint32_t>(payload.size());
        ZU_Message_Format_Stream_Header(stream.data(), size, size, 0, 5, 5, 0, 0, 0);
        std::copy(payload.begin(), payload.end(), stream.begin() + kRoom);
        EXPECT_EQ(stack.send(stream, ROUTER_LABELED_MESSAGE, static_cast<uint32_t>(stream.size())),
                  ZU_Status_SUCCESS);
      }
    };
    std::thread from_a(sender, std::ref(a), seed), from_b(sender, std::ref(b), seed + 100);
    from_a.join();
    from_b.join();
    for (int side : {0, 1}) {
      medium.release_held(side);
      ASSERT_TRUE(medium.wait_idle(side));
    }
    EXPECT_GT(check_adaptation_side(medium, 1, b, 0xB0B0B0B0u, 11), 10u);
    EXPECT_GT(check_adaptation_side(medium, 0, a, 0xA0A0A0A0u, 10), 10u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(a.pool()), 0u);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(b.pool()), 0u);
  }
}

// Every truncation of one payload frame: refused by the link while the
// router header is cut or announces more than remains, refused by the
// adaptation layer while the header fits but the room and payload do not.
TEST(AdaptationUnderFaults, EveryTruncationIsRefused) {
  LinkedMedium medium(LinkMode::kHeaderAndData);
  const adapter_protocol_configuration_structure config{0, 0, 1, 1, 0, 0};
  LinkedStack a(medium, 0, zu_get_zu_router_protocol_adaptation_layer(), &config);
  LinkedStack b(medium, 1, zu_get_zu_router_protocol_adaptation_layer(), &config);
  medium.record_arrivals(1);
  constexpr size_t kPayload = 12;
  constexpr size_t kFrameBytes = 8 + kRoom + kPayload;
  std::vector<ScriptedFault> script;
  for (size_t keep = 0; keep < kFrameBytes; ++keep)
    script.push_back({keep, qor_test::truncate_to(keep)});
  medium.set_fault_script(1, script);
  std::vector<uint8_t> stream(kRoom + kPayload);
  ZU_Message_Format_Stream_Header(stream.data(), kPayload, kPayload, 0, 1, 1, 0, 0, 0);
  for (size_t i = 0; i <= kFrameBytes; ++i)
    ASSERT_EQ(a.send(stream, ROUTER_LABELED_MESSAGE, static_cast<uint32_t>(stream.size())),
              ZU_Status_SUCCESS);
  ASSERT_TRUE(medium.wait_settled(1, kFrameBytes + 1));
  ASSERT_TRUE(medium.wait_idle(1));
  const uint64_t refused = check_adaptation_side(medium, 1, b, 1, 1);
  // The header fits and announces 12 bytes from 20 bytes of data on: 20 to
  // 59 bytes of the 60 reach the layer and are too short for it.
  EXPECT_EQ(refused, kRoom);
  EXPECT_EQ(b.edge().count(), 1u);
}

}  // namespace
