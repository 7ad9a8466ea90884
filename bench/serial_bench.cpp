// Serial line costs, each beside its plain baseline in the same run:
//   parser   bytes per second through the frame parser (copied into its
//            window in chunks of 4 KiB, as the frame-processing thread moves
//            them, and parsed into frames) against a plain CRC-16 pass over
//            the same bytes; frames of 64, 256 and 1024 bytes back to back,
//            and the 256-byte frames with noise bursts between them;
//   round    round trips of 64 and 256 bytes between two serial stacks (a
//            top layer over the serial binding), each on the slave of its
//            own pseudo-terminal, the two masters joined by the tests'
//            relay: one side sends, the other's top layer sends the buffer
//            straight back; against the same frames' bytes written on one
//            slave and echoed back from the other by plain reads and writes
//            over the same two terminals and the same relay. The library's
//            heap allocations per round trip are counted by the port layer's
//            allocation hook after a warm-up.
// Each case runs in rounds, baseline and candidate alternating, and reports
// the median of each and their ratio.
//
//   bench_serial_bench [round trips per round]   (default 2000)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bindings/serial/serial_frame.hpp"
#include "qor/port.h"
#include "qor/zu_serial_binding.h"
#include "qor/zu_startup.h"
#include "support/pty_line.hpp"

namespace {

using qor_internal::SerialFrameParser;

constexpr int kRounds = 9;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Work>
double seconds(Work &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// About 4 MiB of frames of `payload` bytes, with up to `noise` bytes of
// noise between them.
std::vector<uint8_t> make_stream(uint32_t payload, uint32_t noise, uint32_t *frames) {
  std::mt19937 random(payload);
  std::vector<uint8_t> stream;
  std::vector<uint8_t> bytes(payload);
  std::vector<uint8_t> frame(payload + qor_internal::kSerialFrameOverhead);
  *frames = 0;
  while (stream.size() < (4u << 20)) {
    for (uint32_t k = noise == 0 ? 0 : random() % (noise + 1); k > 0; --k) {
      static constexpr uint8_t kNoise[] = {0xFB, 0xAD, 0x04, 0x52, 0x00};
      stream.push_back(kNoise[random() % 5]);
    }
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    qor_internal::build_serial_frame(frame.data(), bytes.data(), payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    ++*frames;
  }
  return stream;
}

void parser_case(uint32_t payload, uint32_t noise) {
  uint32_t frames = 0;
  const std::vector<uint8_t> stream = make_stream(payload, noise, &frames);
  constexpr uint32_t kMtu = 1024;
  constexpr uint32_t kChunk = 4096;
  std::vector<uint8_t> window(kMtu + qor_internal::kSerialFrameOverhead + kChunk);
  uint16_t crc_sink = 0;
  uint64_t payload_sink = 0;
  uint32_t parsed = 0;

  auto baseline = [&] { crc_sink ^= qor_internal::serial_crc16(stream.data(), stream.size()); };
  auto candidate = [&] {
    SerialFrameParser parser;
    parser.start(window.data(), static_cast<uint32_t>(window.size()), kMtu);
    parsed = 0;
    size_t at = 0;
    while (at < stream.size()) {
      uint32_t room = 0;
      uint8_t *space = parser.space(&room);
      const size_t n = std::min<size_t>({room, kChunk, stream.size() - at});
      std::memcpy(space, stream.data() + at, n);
      parser.commit(static_cast<uint32_t>(n));
      at += n;
      for (;;) {
        const SerialFrameParser::Event event = parser.next();
        if (event == SerialFrameParser::Event::kNeedBytes) break;
        if (event == SerialFrameParser::Event::kFrame) {
          payload_sink += parser.payload()[0];
          ++parsed;
        }
      }
    }
  };
  baseline();
  candidate();
  if (parsed != frames) {
    std::fprintf(stderr, "parser gave %u frames of %u\n", parsed, frames);
    std::exit(1);
  }
  std::vector<double> plain, parsing;
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(seconds(baseline));
    parsing.push_back(seconds(candidate));
  }
  const double mib = static_cast<double>(stream.size()) / (1 << 20);
  const double base = mib / median(plain), over = mib / median(parsing);
  char what[64];
  std::snprintf(what, sizeof what, "parser %u B frames%s", payload, noise ? ", noise" : "");
  std::printf("%-32s %12.0f %12.0f %8.3f %12.0f\n", what, base, over, over / base,
              frames / median(parsing));
  if (crc_sink == 0xFFFF && payload_sink == 1) std::printf("\n");
}

// ---- round trips ------------------------------------------------------------

[[noreturn]] void fail(const char *what, unsigned status) {
  std::fprintf(stderr, "%s failed: %u\n", what, status);
  std::exit(1);
}

std::atomic<uint64_t> allocations{0};
int count_allocation(void *, size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The top layer of both sides: the echoing side sends every buffer that comes
// up straight back down; the sending side counts what comes back.
struct Top {
  bool echo = false;
  ZU_Router_Protocol_Type layer = nullptr;
  std::atomic<uint64_t> returned{0};
};

const zu_router_protocol_operations_structure *top_operations() {
  static const zu_router_protocol_operations_structure table = [] {
    zu_router_protocol_operations_structure t{};
    t.size = [](const void *) -> uint32_t { return sizeof(Top *); };
    t.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    t.receive = [](ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
      Top *top = *static_cast<Top **>(zu_router_protocol_private_data(layer));
      if (top->echo) {
        if (ZU_Router_Protocol_Send_Down_Stack(layer, buffer) != ZU_Status_SUCCESS)
          ZU_Router_Buffer_Release(buffer);
      } else {
        ZU_Router_Buffer_Release(buffer);
        top->returned.fetch_add(1, std::memory_order_release);
        top->returned.notify_all();
      }
      return ZU_Status_SUCCESS;
    };
    return t;
  }();
  return &table;
}

struct Side {
  Top top;
  ZU_Router_Buffer_Type pool = nullptr;
  ZU_Router_Protocol_Type upper = nullptr, binding = nullptr;

  Side(const std::string &device, bool echo) {
    top.echo = echo;
    static const zu_router_buffer_pool_entry bins[] = {{32, 512}};
    static const zu_router_buffer_configuration_structure pools{1, bins};
    ZU_Status status = 0;
    pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pools, &status);
    if (pool == nullptr) fail("pool", status);
    serial_media_binding_configuration_structure record{};
    record.DEVICE_NAME = device.c_str();
    record.BAUD_RATE = 115200;
    record.DATA_BITS = 8;
    record.STOP_BITS = 1;
    record.RECV_PROCESSING_DELAY = 100;
    record.MTU_SIZE = 256;
    record.RECV_MESSAGE_QUEUE_SIZE = 50;
    record.RECV_MESSAGE_FIFO_SIZE = 4096;
    record.RECV_THREAD = {"RawRecveiverMB", 65536, 0, 0};
    record.FRAME_THREAD = {"FrameProcessingMB", 65536, 0, 0};
    upper = ZU_Router_Protocol_Create(top_operations(), &top, &status);
    if (status != 0) fail("top layer", status);
    binding = ZU_Router_Protocol_Create(zu_get_media_binding_serial(), &record, &status);
    if (status != 0) fail("serial binding", status);
    if ((status = ZU_Router_Protocol_Bind(upper, nullptr, binding, pool)) != 0 ||
        (status = ZU_Router_Protocol_Bind(binding, upper, nullptr, pool)) != 0 ||
        (status = ZU_Router_Protocol_Enable_Stack(upper)) != 0)
      fail("stack", status);
  }
  ~Side() {
    ZU_Router_Protocol_Disable_Stack(upper);
    ZU_Router_Protocol_Unbind(upper);
    ZU_Router_Protocol_Delete(binding);
    ZU_Router_Protocol_Delete(upper);
    ZU_Router_Buffer_Delete(pool);
  }
};

// One round trip of `size` bytes through both stacks.
void stack_round_trip(Side &near, uint32_t size) {
  routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(near.pool, size);
  if (buffer == nullptr) fail("obtain", 0);
  std::memset(ZU_Router_Buffer_Get_Buffer(buffer), 0x5A, size);
  const uint64_t before = near.top.returned.load(std::memory_order_acquire);
  const ZU_Status status = ZU_Router_Protocol_Send_Down_Stack(near.upper, buffer);
  if (status != 0) fail("send", status);
  for (uint64_t now; (now = near.top.returned.load(std::memory_order_acquire)) == before;)
    near.top.returned.wait(now, std::memory_order_acquire);
}

// A slave end opened raw for the plain baseline.
int open_raw(const std::string &device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail("open", 0);
  termios raw{};
  tcgetattr(fd, &raw);
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  return fd;
}

void read_exactly(int fd, uint8_t *out, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, out + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      fail("read", 0);
    }
  }
}

void write_all(int fd, const uint8_t *data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      fail("write", 0);
    }
  }
}

void round_case(uint32_t size, uint32_t trips) {
  qor_test::PtyPair lines[2];
  if (!lines[0].ok() || !lines[1].ok()) fail("pseudo-terminals", 0);
  qor_test::PtyRelay relay(lines[0].master(), lines[1].master(), {}, {});
  const uint32_t frame_bytes = size + qor_internal::kSerialFrameOverhead;

  // The plain echo: the frame's bytes one way and back.
  const int near_fd = open_raw(lines[0].slave_path());
  const int far_fd = open_raw(lines[1].slave_path());
  std::atomic<bool> echoing{true};
  std::thread echo([&] {
    std::vector<uint8_t> bytes(frame_bytes);
    for (;;) {
      pollfd watched{far_fd, POLLIN, 0};
      if (poll(&watched, 1, 50) <= 0) {
        if (!echoing.load()) return;
        continue;
      }
      read_exactly(far_fd, bytes.data(), bytes.size());
      write_all(far_fd, bytes.data(), bytes.size());
    }
  });
  std::vector<uint8_t> out(frame_bytes, 0x5A), back(frame_bytes);
  auto plain_trip = [&] {
    write_all(near_fd, out.data(), out.size());
    read_exactly(near_fd, back.data(), back.size());
  };
  std::vector<double> plain;
  for (uint32_t i = 0; i < trips / 10; ++i) plain_trip();
  for (int round = 0; round < kRounds / 3; ++round)
    plain.push_back(seconds([&] {
                      for (uint32_t i = 0; i < trips; ++i) plain_trip();
                    }) /
                    trips);
  echoing = false;
  echo.join();
  close(near_fd);
  close(far_fd);

  std::vector<double> stacks;
  double allocations_per_trip = 0;
  {
    Side near(lines[0].slave_path(), false);
    Side far(lines[1].slave_path(), true);
    for (uint32_t i = 0; i < trips / 10; ++i) stack_round_trip(near, size);
    const uint64_t before = allocations.load();
    for (int round = 0; round < kRounds / 3; ++round)
      stacks.push_back(seconds([&] {
                         for (uint32_t i = 0; i < trips; ++i) stack_round_trip(near, size);
                       }) /
                       trips);
    allocations_per_trip =
        static_cast<double>(allocations.load() - before) / (trips * (kRounds / 3));
  }
  const double base = median(plain) * 1e6, over = median(stacks) * 1e6;
  char what[64];
  std::snprintf(what, sizeof what, "round trip %u B", size);
  std::printf("%-32s %12.1f %12.1f %8.3f %12.3f\n", what, base, over, over / base,
              allocations_per_trip);
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t trips = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 2000;
  std::printf("%-32s %12s %12s %8s %12s\n", "case", "CRC MiB/s", "parse MiB/s", "ratio",
              "frames/s");
  parser_case(64, 0);
  parser_case(256, 0);
  parser_case(1024, 0);
  parser_case(256, 16);

  if (ZU_Initialization_Configure(16384, 0, 0, 10000) != 0) fail("start-up", 0);
  port_Set_Memory_Alloc_Handler_Callback(&count_allocation);
  std::printf("\n%-32s %12s %12s %8s %12s\n", "case", "echo us", "stacks us", "ratio",
              "allocs/trip");
  round_case(64, trips);
  round_case(256, trips);
  ZU_Initialization_Shutdown();
  return 0;
}
