// Lending a receive socket to a waiting thread: the waiter takes what comes
// itself, is still woken by anybody else's activation, times out, never
// reads from inside a reading, and lets the source retire under it; the
// owner and the waiter together hand datagrams over in the order they came.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"
#include "core/port/receive_lending.hpp"
#include "support/poll_until.hpp"

namespace {

using namespace std::chrono_literals;
using qor_internal::Deadline;
using qor_internal::LendableReceive;
using qor_internal::Served;
namespace io = qor_internal::io;

// A UDP socket on loopback read by an owner thread and lendable to waiters;
// every datagram carries a 4-byte sequence number, recorded with the thread
// that took it, and activates the pend.
class LentSocket {
 public:
  LentSocket() {
    EXPECT_TRUE(io::open_socket(io::SocketKind::kUdp, &socket_).ok());
    EXPECT_TRUE(io::open_socket(io::SocketKind::kUdp, &sender_).ok());
    io::Ipv4Address any{};
    EXPECT_TRUE(io::make_ipv4_address(&any, 0, "127.0.0.1"));
    EXPECT_TRUE(io::bind_ipv4(socket_.get(), any).ok());
    EXPECT_TRUE(io::bound_ipv4_address(socket_.get(), &address_).ok());
    EXPECT_EQ(port_Pend_Configure(&pend_), port_Status_SUCCESS);
    EXPECT_TRUE(lending_.open(socket_.get(), &LentSocket::serve, this));
  }
  ~LentSocket() {
    stop_owner();
    lending_.retire();
    EXPECT_EQ(port_Pend_Destroy(pend_), port_Status_SUCCESS);
  }

  void start_owner() {
    owner_run_ = true;
    owner_ = std::thread([this] {
      owner_id_ = std::this_thread::get_id();
      while (owner_run_.load()) {
        if (lending_.owner_wait(Deadline(20)) != LendableReceive::Ready::kReadable) continue;
        lending_.owner_read([this] {
          while (take_one() == Served::kTaken) {
          }
        });
      }
    });
  }
  void stop_owner() {
    if (!owner_.joinable()) return;
    owner_run_ = false;
    lending_.wake_owner();
    owner_.join();
  }

  void send(uint32_t sequence) {
    uint8_t bytes[4];
    std::memcpy(bytes, &sequence, sizeof bytes);
    ASSERT_TRUE(io::send_datagram(sender_.get(), bytes, sizeof bytes, &address_).ok());
  }

  port_Status wait(uint32_t timeout_ms) {
    return qor_internal::port_pend_wait_reading(pend_, timeout_ms, lending_.token());
  }

  struct Taken {
    uint32_t sequence;
    std::thread::id by;
  };
  std::vector<Taken> taken() {
    std::lock_guard hold(guard_);
    return taken_;
  }

  // Reads the next datagram as the owner would (inside a reading).
  Served take_one_now() { return take_one(); }
  LendableReceive &lending() { return lending_; }
  port_Pend_Type pend() const { return pend_; }
  std::thread::id owner_id() const { return owner_id_; }
  std::atomic<bool> refuse{false};  // the serving routine leaves everything to the owner

 private:
  static Served serve(void *context) {
    auto *self = static_cast<LentSocket *>(context);
    if (self->refuse.load()) return Served::kCannot;
    return self->take_one();
  }
  Served take_one() {
    uint8_t bytes[4] = {};
    const io::IoResult got =
        io::receive_datagram(socket_.get(), bytes, sizeof bytes, nullptr, io::Wait::kDontWait);
    if (!got.ok()) return got.error == io::kErrorWouldBlock ? Served::kNothing : Served::kCannot;
    uint32_t sequence = 0;
    std::memcpy(&sequence, bytes, sizeof sequence);
    // Activated first: a datagram seen taken has woken its waiter.
    port_Pend_Activate(pend_);
    std::lock_guard hold(guard_);
    taken_.push_back({sequence, std::this_thread::get_id()});
    return Served::kTaken;
  }

  io::Descriptor socket_, sender_;
  io::Ipv4Address address_{};
  port_Pend_Type pend_ = nullptr;
  LendableReceive lending_;
  std::thread owner_;
  std::atomic<bool> owner_run_{false};
  std::thread::id owner_id_;
  std::mutex guard_;
  std::vector<Taken> taken_;
};

TEST(ReceiveLending, AWaiterTakesTheDatagramItselfWhileTheOwnerWaits) {
  // The owner steps in only for a waiter that does not take a datagram in
  // time (a loaded machine may preempt it): over 20 rounds the waiter takes
  // some itself.
  constexpr uint32_t kRounds = 20;
  LentSocket lent;
  lent.start_owner();
  for (uint32_t round = 0; round < kRounds; ++round) {
    port_Pend_Reset(lent.pend());
    std::thread sender([&] {
      ASSERT_TRUE(qor_test::eventually([&] { return lent.lending().lendings() == round + 1; }));
      lent.send(round);
    });
    EXPECT_EQ(lent.wait(10000), port_Status_SUCCESS);
    sender.join();
    ASSERT_TRUE(qor_test::eventually([&] { return lent.taken().size() == round + 1; }));
  }
  uint32_t by_waiter = 0;
  const auto taken = lent.taken();
  for (uint32_t i = 0; i < kRounds; ++i) {
    EXPECT_EQ(taken[i].sequence, i);
    if (taken[i].by == std::this_thread::get_id()) ++by_waiter;
  }
  EXPECT_GT(by_waiter, 0u) << "the owner took every datagram and had to wake the waiter";
  EXPECT_EQ(lent.lending().served_by_lenders(), by_waiter);
}

TEST(ReceiveLending, AnotherThreadsActivationWakesAWaiterReadingTheSocket) {
  LentSocket lent;
  lent.start_owner();
  std::thread activator([&] {
    ASSERT_TRUE(qor_test::eventually([&] { return lent.lending().lendings() == 1; }));
    port_Pend_Activate(lent.pend());
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lent.wait(20000), port_Status_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "woken only by the deadline";
  activator.join();
  EXPECT_TRUE(lent.taken().empty());
}

TEST(ReceiveLending, AWaiterThatComesDuringTheOwnersReadingGetsWhatTheReadingBrings) {
  // The waiter watches the reading for a moment rather than take the socket;
  // a reading that lasts longer finds the waiter lent, and the datagram
  // reaches it all the same, once.
  for (const auto reading_lasts : {0us, 20us, 5000us}) {
    SCOPED_TRACE(reading_lasts.count());
    LentSocket lent;
    std::atomic<bool> in_reading{false}, waiting{false};
    std::thread owner([&] {
      lent.lending().owner_read([&] {
        in_reading = true;
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(reading_lasts);
        EXPECT_EQ(lent.take_one_now(), Served::kTaken);
      });
    });
    ASSERT_TRUE(qor_test::eventually([&] { return in_reading.load(); }));
    lent.send(7);
    waiting = true;
    EXPECT_EQ(lent.wait(10000), port_Status_SUCCESS);
    owner.join();
    const auto taken = lent.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].sequence, 7u);
    EXPECT_NE(taken[0].by, std::this_thread::get_id());
    EXPECT_LE(lent.lending().lendings(), 1u);
  }
}

TEST(ReceiveLending, WaitersWhoseThreadsEndRightAfterTheirActivationAreAllWoken) {
  // The activation's signal comes after the activator lets go of the pend;
  // a waiter's thread that ends at once keeps its descriptor until then.
  constexpr int kWaiters = 100;
  LentSocket lent;
  lent.start_owner();
  for (int i = 0; i < kWaiters; ++i) {
    port_Pend_Reset(lent.pend());
    std::atomic<bool> woken{false};
    const uint64_t lent_before = lent.lending().lendings();
    std::thread waiter([&] { woken = lent.wait(10000) == port_Status_SUCCESS; });
    ASSERT_TRUE(qor_test::eventually([&] { return lent.lending().lendings() > lent_before; }));
    port_Pend_Activate(lent.pend());
    waiter.join();
    EXPECT_TRUE(woken.load()) << i;
  }
}

TEST(ReceiveLending, AWaitWithNothingComingTimesOut) {
  LentSocket lent;
  lent.start_owner();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lent.wait(50), port_Status_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 49ms);
  EXPECT_EQ(lent.lending().lendings(), 1u);
}

TEST(ReceiveLending, AWaitFromInsideAReadingIsNotLent) {
  LentSocket lent;
  qor_internal::ReadingScope inside(lent.lending().token());
  EXPECT_EQ(lent.wait(20), port_Status_TIMEOUT);
  EXPECT_EQ(lent.lending().lendings(), 0u);
}

TEST(ReceiveLending, DatagramsReachTheirReadersInTheOrderTheyCameWhoeverTakesThem) {
  constexpr uint32_t kDatagrams = 3000;
  LentSocket lent;
  lent.start_owner();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done.load()) {
      port_Pend_Reset(lent.pend());
      lent.wait(20);
    }
  });
  std::thread sender([&] {
    for (uint32_t i = 0; i < kDatagrams; ++i) {
      lent.send(i);
      // Bursts and gaps, so that both the owner and the waiter read; at most
      // 64 in flight, so that the socket buffer never overflows however
      // slowly the readers run.
      if (i % 16 == 15) {
        std::this_thread::sleep_for(100us);
        ASSERT_TRUE(qor_test::eventually([&] { return lent.taken().size() + 64 > i; }));
      }
    }
  });
  sender.join();
  EXPECT_TRUE(qor_test::eventually([&] { return lent.taken().size() >= kDatagrams; }, 20s));
  done = true;
  waiter.join();
  const auto taken = lent.taken();
  ASSERT_EQ(taken.size(), kDatagrams);
  for (uint32_t i = 0; i < kDatagrams; ++i) ASSERT_EQ(taken[i].sequence, i) << "at " << i;
  EXPECT_GT(lent.lending().served_by_lenders(), 0u);
}

TEST(ReceiveLending, ASourceRetiresUnderAWaiterThatStillGetsItsActivation) {
  LentSocket lent;
  lent.start_owner();
  lent.refuse = true;
  std::atomic<bool> retired{false};
  std::thread retirer([&] {
    ASSERT_TRUE(qor_test::eventually([&] { return lent.lending().lendings() == 1; }));
    // The waiter gives the socket up at the datagram it cannot take.
    lent.send(1);
    lent.lending().retire();
    retired = true;
    port_Pend_Activate(lent.pend());
  });
  EXPECT_EQ(lent.wait(20000), port_Status_SUCCESS);
  retirer.join();
  EXPECT_TRUE(retired.load());
  // The owner took the datagram the waiter left.
  EXPECT_TRUE(qor_test::eventually([&] { return lent.taken().size() == 1; }));
  // The token of the retired source lends nothing any more.
  port_Pend_Reset(lent.pend());
  EXPECT_EQ(lent.wait(20), port_Status_TIMEOUT);
  EXPECT_EQ(lent.lending().lendings(), 1u);
}

}  // namespace
