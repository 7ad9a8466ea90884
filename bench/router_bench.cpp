// In-process delivery through one router over the reference label database:
//   one-way: a sender thread and one or four receiving endpoints, each on its
//     own thread blocked in ZU_Endpoint_Receive; 64-byte and 4 KiB payloads.
//     "paced" sends the next message only when every receiver has the last
//     one (latency of a lone message); "stream" keeps up to 256 messages in
//     flight (throughput, and latency under load).
//   ping-pong: two endpoints on two threads bounce one message; round trip.
//   send cost: the time of ZU_Endpoint_Send_Labeled itself, into one or four
//     endpoints with nobody waiting on them (the queues are drained between
//     batches, outside the timing): the router's own work per send.
// Latency is measured from just before ZU_Endpoint_Send_Labeled to just
// after ZU_Endpoint_Receive returns, with a steady clock, per message and
// receiver. Prints median and 99th percentile and messages per second.
//
//   bench_router_bench [messages [case]]   (default 20000 per case; a case
//                                          runs only the lines whose name
//                                          contains that text)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qor/port.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_router.h"
#include "qor/zu_router_database.h"

namespace {

using Clock = std::chrono::steady_clock;

// Label every one-way and send-cost message carries and every receiving endpoint there registers
// under, so one send is addressed to all of them. Their sender endpoints register under 101, which
// no message here carries.
constexpr uint32_t kDataLabel = 100;
constexpr uint32_t kPingLabel = 200;
constexpr uint32_t kPongLabel = 201;
// Upper bound on messages in flight in stream mode. The one-way receivers are created with a depth
// of 1024, four times this, so the window and not the queue holds the sender back.
constexpr uint32_t kWindow = 256;
// A message of this sequence number tells a receiver to end.
constexpr uint64_t kStop = ~uint64_t{0};

// Both ends of a one-way latency come from here, one read on the sending thread and one on the
// receiving thread. That works because the steady clock is shared by the threads of a process and
// does not step backwards.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Travels in the first bytes of each payload, so a receiver can work out the latency without
// sharing any table with the sender. It is copied as raw bytes, so it must stay trivially
// copyable.
struct Sample {
  uint64_t sequence;
  int64_t sent_ns;
};

ZU_Message_Type make_message(uint32_t size) {
  ZU_Status status = 0;
  ZU_Message_Type message = ZU_Message_Create_Ex_With_Buffer(size, nullptr, nullptr, 0, 0, 0, &status);
  if (message == nullptr) {
    std::fprintf(stderr, "message creation failed: %u\n", status);
    std::exit(1);
  }
  return message;
}

// Creates an endpoint on the given router and registers it under one label; either failure ends
// the program. The depth suits the caller's traffic: 1 for endpoints that only send, 4 for
// ping-pong where one message is in flight, and more for the one-way and send-cost receivers.
ZU_Endpoint_Type make_endpoint(ZU_Router_Type router, uint32_t depth, uint32_t label) {
  ZU_Status status = 0;
  ZU_Endpoint_Type endpoint =
      ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router, 0, 0, depth, 0, 4096, 0, &status);
  if (endpoint == nullptr || ZU_Endpoint_Register(endpoint, label, nullptr) != 0) {
    std::fprintf(stderr, "endpoint creation failed: %u\n", status);
    std::exit(1);
  }
  return endpoint;
}

// Hides the differing argument lists of the two editions, so the cases below are the same code in
// both builds. With QOR_OLDER_EDITION undefined the preprocessor reads it as 0 and takes the
// shorter call.
ZU_Status send(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0, 0);
#else
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0);
#endif
}

// Waits without a time limit, so a receiving thread can be ended only by a message, which is what
// kStop is for. Callers loop again on a non-zero status.
ZU_Status receive(ZU_Endpoint_Type endpoint, ZU_Message_Type *message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Receive(endpoint, message, 0, QOR_WAIT_FOREVER);
#else
  return ZU_Endpoint_Receive(endpoint, message, QOR_WAIT_FOREVER);
#endif
}

// The payload must be at least the size of Sample and no more than the 4096 bytes the messages are
// created with; 64 and 4096 both fit. Bytes after the sample are left as they were, since only the
// data size matters to the measurement.
void stamp(ZU_Message_Type message, uint32_t label, uint32_t payload, uint64_t sequence) {
  auto *data = static_cast<uint8_t *>(ZU_Message_get_Buffer_Address(message, nullptr));
  // The clock is read before the copy and the two setters, so one-way latencies include that small
  // amount of work as well as the send.
  const Sample sample{sequence, now_ns()};
  std::memcpy(data, &sample, sizeof sample);
  ZU_Message_set_Label(message, label);
  ZU_Message_set_Data_Size(message, payload);
}

Sample read_sample(ZU_Message_Type message) {
  Sample sample{};
  std::memcpy(&sample, ZU_Message_get_Buffer_Address(message, nullptr), sizeof sample);
  return sample;
}

struct Result {
  double median_us;
  double p99_us;
  double messages_per_second;
};

// Sorts the caller's vector in place, then picks percentiles by index: with 20000 latencies the
// median is element 10000 and the 99th percentile element 19800. Nanoseconds become microseconds,
// so 2500 gives 2.5. The rate uses the message count passed in, not the number of latencies: 20000
// messages in 50,000,000 ns give 400000 per second, even when four receivers recorded 80000
// latencies.
Result summarise(std::vector<int64_t> &latencies, uint64_t messages, int64_t elapsed_ns) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double fraction) {
    const size_t index = std::min(latencies.size() - 1, static_cast<size_t>(fraction * latencies.size()));
    return latencies[index] / 1000.0;
  };
  return {at(0.5), at(0.99), messages * 1e9 / static_cast<double>(elapsed_ns)};
}

class Bench {
 public:
  Bench() {
    if (port_Configure() != port_Status_SUCCESS) std::exit(1);
    zu_router_database_configuration_structure database_configuration{2, 4, 4, 128, 32, 0, 0, 0};
    ZU_Status status = 0;
    database_ = ZU_Router_Database_Create(zu_get_router_reference_database(),
                                          &database_configuration, &status);
    zu_router_configuration_structure configuration{};
    configuration.BUFFER_SIZE = 256;
    configuration.NODE_ID = 1;
    router_ = ZU_Router_Create(database_, nullptr, nullptr, &configuration, &status);
    if (router_ == nullptr) {
      std::fprintf(stderr, "router creation failed: %u\n", status);
      std::exit(1);
    }
  }
  ~Bench() {
    // The router was created from the database, so it goes first.
    ZU_Router_Delete(router_);
    ZU_Router_Database_Delete(database_);
  }

  // One sender, `receivers` endpoints each on its own thread.
  Result one_way(uint32_t payload, int receivers, uint64_t messages, bool paced) {
    std::vector<ZU_Endpoint_Type> endpoints;
    // All endpoints, latency lists and counters are in place before the first thread starts,
    // because the threads index these vectors by reference and a later push_back could move the
    // elements under them.
    for (int r = 0; r < receivers; ++r) endpoints.push_back(make_endpoint(router_, 1024, kDataLabel));
    ZU_Endpoint_Type sender = make_endpoint(router_, 1, kDataLabel + 1);
    std::vector<std::vector<int64_t>> latencies(receivers);
    // An atomic can be neither copied nor moved, so the growing vector holds pointers to them.
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> received;
    for (int r = 0; r < receivers; ++r) {
      latencies[r].reserve(messages);
      received.push_back(std::make_unique<std::atomic<uint64_t>>(0));
    }
    std::atomic<int64_t> last_receive_ns{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < receivers; ++r) {
      // The index is captured by value because the loop changes it while the thread runs;
      // everything else is shared by reference and outlives the join.
      threads.emplace_back([&, r] {
        ZU_Message_Type message = make_message(4096);
        for (;;) {
          if (receive(endpoints[r], &message) != 0) continue;
          const int64_t arrived = now_ns();
          const Sample sample = read_sample(message);
          // Leaves before recording anything, so the stop message adds neither a latency nor a
          // count.
          if (sample.sequence == kStop) break;
          latencies[r].push_back(arrived - sample.sent_ns);
          // Stores how many messages have arrived, not the last sequence number: after sequence 4
          // it holds 5. This relies on messages arriving in the order sent.
          received[r]->store(sample.sequence + 1, std::memory_order_release);
          // Raises the shared maximum without a lock. A failed exchange reloads the current value
          // into latest, and the loop ends once this thread has stored its time or another has
          // stored one at least as late.
          int64_t latest = last_receive_ns.load();
          while (arrived > latest && !last_receive_ns.compare_exchange_weak(latest, arrived)) {
          }
        }
        ZU_Message_Delete(message);
      });
    }
    // Progress of the receiver furthest behind, which is what both the pacing and the final wait
    // go by.
    auto slowest = [&] {
      uint64_t low = ~uint64_t{0};
      for (auto &count : received) low = std::min(low, count->load(std::memory_order_acquire));
      return low;
    };
    ZU_Message_Type message = make_message(4096);
    const int64_t started = now_ns();
    for (uint64_t i = 0; i < messages; ++i) {
      // Paced, message 5 waits until every receiver has counted 5, that is, has taken messages 0
      // to 4. Streaming, message 256 waits until every receiver has counted at least 1.
      const uint64_t ahead = paced ? 1 : kWindow;
      while (i >= slowest() + ahead) std::this_thread::yield();
      stamp(message, kDataLabel, payload, i);
      if (send(sender, message) != 0) std::fprintf(stderr, "send failed\n");
    }
    while (slowest() < messages) std::this_thread::yield();
    const int64_t elapsed = last_receive_ns.load() - started;
    // One stop message ends all receivers, as they share the label. It goes out only after every
    // count has reached the total, so no measured message is still queued behind or before it.
    stamp(message, kDataLabel, payload, kStop);
    send(sender, message);
    for (auto &thread : threads) thread.join();
    ZU_Message_Delete(message);
    ZU_Endpoint_Delete(sender);
    for (ZU_Endpoint_Type endpoint : endpoints) ZU_Endpoint_Delete(endpoint);
    // Merged only after the joins, when no thread writes to its list any more.
    std::vector<int64_t> all;
    for (auto &list : latencies) all.insert(all.end(), list.begin(), list.end());
    return summarise(all, messages, elapsed);
  }

  // The send call alone, timed call by call.
  Result send_cost(uint32_t payload, int endpoints_count, uint64_t messages) {
    // Also the depth of the receiving endpoints, so a full batch is no more than their queues are
    // created to hold. 20000 messages make 39 full batches and a last one of 32.
    constexpr uint64_t kBatch = 512;
    std::vector<ZU_Endpoint_Type> endpoints;
    for (int r = 0; r < endpoints_count; ++r)
      endpoints.push_back(make_endpoint(router_, kBatch, kDataLabel));
    ZU_Endpoint_Type sender = make_endpoint(router_, 1, kDataLabel + 1);
    ZU_Message_Type message = make_message(4096);
    // Stamped once for the whole case: nothing reads the sequence or time back, and the label and
    // size stay set on the message.
    stamp(message, kDataLabel, payload, 0);
    std::vector<int64_t> latencies;
    latencies.reserve(messages);
    int64_t busy = 0;
    for (uint64_t done = 0; done < messages;) {
      for (uint64_t i = 0; i < kBatch && done < messages; ++i, ++done) {
        const int64_t before = now_ns();
        send(sender, message);
        const int64_t took = now_ns() - before;
        latencies.push_back(took);
        // Sums only the time inside send calls, so emptying the queues between batches does not
        // lower the reported rate.
        busy += took;
      }
      for (ZU_Endpoint_Type endpoint : endpoints) ZU_Endpoint_Empty(endpoint);
    }
    ZU_Message_Delete(message);
    ZU_Endpoint_Delete(sender);
    for (ZU_Endpoint_Type endpoint : endpoints) ZU_Endpoint_Delete(endpoint);
    return summarise(latencies, messages, busy);
  }

  // Round trips between two endpoints on two threads.
  Result ping_pong(uint32_t payload, uint64_t round_trips) {
    // The labels are crossed: each endpoint registers under the label the other side sends. A ping
    // labelled 200 goes to ponger, which relabels the same message 201 and sends it back to
    // pinger.
    ZU_Endpoint_Type pinger = make_endpoint(router_, 4, kPongLabel);
    ZU_Endpoint_Type ponger = make_endpoint(router_, 4, kPingLabel);
    std::thread echo([&] {
      ZU_Message_Type message = make_message(4096);
      for (;;) {
        if (receive(ponger, &message) != 0) continue;
        const bool stop = read_sample(message).sequence == kStop;
        ZU_Message_set_Label(message, kPongLabel);
        // The stop message is echoed too, before the thread ends, because the other side waits for
        // a reply to every message it sends, including that one.
        send(ponger, message);
        if (stop) break;
      }
      ZU_Message_Delete(message);
    });
    ZU_Message_Type message = make_message(4096);
    ZU_Message_Type reply = make_message(4096);
    std::vector<int64_t> latencies;
    latencies.reserve(round_trips);
    const int64_t started = now_ns();
    // Runs one pass more than the round trips asked for; the extra pass carries kStop and its
    // latency is not recorded.
    for (uint64_t i = 0; i <= round_trips; ++i) {
      const bool last = i == round_trips;
      stamp(message, kPingLabel, payload, last ? kStop : i);
      // Read again after stamping, so filling in the message is left out of the round trip. Start
      // and end are both taken on this thread.
      const int64_t sent = now_ns();
      send(pinger, message);
      while (receive(pinger, &reply) != 0) {
      }
      if (!last) latencies.push_back(now_ns() - sent);
    }
    const int64_t elapsed = now_ns() - started;
    echo.join();
    ZU_Message_Delete(message);
    ZU_Message_Delete(reply);
    ZU_Endpoint_Delete(pinger);
    ZU_Endpoint_Delete(ponger);
    return summarise(latencies, round_trips, elapsed);
  }

 private:
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
};

// Set once by main before any case runs; null selects every case.
const char *selected = nullptr;

// A case-sensitive substring match on the finished name, so "stream" picks the four streaming
// lines. The name must therefore be formatted before the test.
bool wanted(const char *name) { return selected == nullptr || std::strstr(name, selected) != nullptr; }

void print(const char *name, const Result &result) {
  std::printf("%-44s %10.2f %10.2f %14.0f\n", name, result.median_us, result.p99_us,
              result.messages_per_second);
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  if (argc > 2) selected = argv[2];
  Bench bench;
  std::printf("%-44s %10s %10s %14s\n", "case", "median us", "p99 us", "messages/s");
  char name[64];
  for (uint32_t payload : {64u, 4096u}) {
    for (int receivers : {1, 4}) {
      std::snprintf(name, sizeof name, "one-way paced  %4u B, %d receiver%s", payload, receivers,
                    receivers > 1 ? "s" : "");
      if (wanted(name)) print(name, bench.one_way(payload, receivers, messages, true));
      std::snprintf(name, sizeof name, "one-way stream %4u B, %d receiver%s", payload, receivers,
                    receivers > 1 ? "s" : "");
      if (wanted(name)) print(name, bench.one_way(payload, receivers, messages, false));
    }
  }
  for (uint32_t payload : {64u, 4096u}) {
    for (int endpoints : {1, 4}) {
      std::snprintf(name, sizeof name, "send cost      %4u B, %d endpoint%s", payload, endpoints,
                    endpoints > 1 ? "s" : "");
      if (wanted(name)) print(name, bench.send_cost(payload, endpoints, messages));
    }
  }
  for (uint32_t payload : {64u, 4096u}) {
    std::snprintf(name, sizeof name, "ping-pong round trip %4u B", payload);
    if (wanted(name)) print(name, bench.ping_pong(payload, messages));
  }
  std::printf("(messages/s: messages sent per second, each reaching every receiver; for\n"
              " send cost, sends per second of time spent in the send call; for ping-pong,\n"
              " round trips per second)\n");
  port_Destroy();
  return 0;
}
