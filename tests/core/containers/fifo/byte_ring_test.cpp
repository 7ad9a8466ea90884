// The internal byte ring: clipping and overwrite of pushes, wrap of pushes
// and pops, peeks, transfers between rings, the refusals, a free that waits
// out a holder of the mutex, and a pusher and a transferrer on two threads.
#include <gtest/gtest.h>

#include <qor/qor.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/containers/fifo/byte_ring.hpp"

namespace {

using namespace qor_internal;

// Wraps a byte ring so that a test owns it: the constructor allocates it, the destructor frees it,
// and both expect success. A test that frees the ring itself takes it out with release first,
// which leaves the destructor nothing to do. contents reads by peeking and pop_all by removing, so
// a test can compare the two views of the same bytes. The tests move from single calls on one
// thread to a mutex held elsewhere and finally to two threads sharing a ring.
class Ring {
 public:
  explicit Ring(uint32_t capacity, uint32_t overwrite = 0) {
    EXPECT_EQ(zu_fifo_alloc(&ring_, capacity, overwrite), 0);
  }
  ~Ring() {
    if (ring_ != nullptr) {
      EXPECT_EQ(zu_fifo_free(ring_), 0);
    }
  }
  Ring(const Ring &) = delete;
  Ring &operator=(const Ring &) = delete;
  zu_fifo *get() const { return ring_; }
  zu_fifo *release() { return std::exchange(ring_, nullptr); }

  int32_t push(const std::string &bytes) {
    return zu_fifo_push(ring_, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Everything held, oldest first, without removing it.
  std::string contents() const {
    std::string seen;
    uint8_t byte = 0;
    // Peeks at rising offsets until one is refused, which happens at the offset equal to the
    // number of bytes held.
    for (uint32_t at = 0; zu_fifo_peek_at(ring_, &byte, at) == 0; ++at)
      seen += static_cast<char>(byte);
    return seen;
  }
  std::string pop_all() {
    // Sized to the capacity, so one pop can take everything the ring may hold.
    std::string out(static_cast<size_t>(zu_fifo_capacity(ring_)), '\0');
    const int32_t taken = zu_fifo_pop(ring_, out.data(), static_cast<uint32_t>(out.size()));
    // An empty ring answers -1, which must become an empty string and not a huge size.
    out.resize(taken > 0 ? static_cast<size_t>(taken) : 0);
    return out;
  }

 private:
  zu_fifo *ring_ = nullptr;
};

TEST(ByteRing, PushClipsToTheRoomThenRefusesWhenFull) {
  Ring ring(8);
  ASSERT_EQ(ring.push("abcdef"), 6);
  // Six of eight bytes are used, so only "gh" is stored and 2 is returned. A caller has to send
  // the rest again; once no room is left the answer is -1, not 0.
  EXPECT_EQ(ring.push("ghijk"), 2);
  EXPECT_EQ(zu_fifo_is_full(ring.get()), 1);
  EXPECT_EQ(ring.push("x"), -1);
  EXPECT_EQ(zu_fifo_put_byte(ring.get(), 'x'), -1);
  EXPECT_EQ(ring.contents(), "abcdefgh");
  EXPECT_EQ(zu_fifo_count(ring.get()), 8);
}

TEST(ByteRing, OverwriteReplacesTheOldestOnlyWhenFull) {
  struct Case {
    const char *name;
    const char *before;
    const char *pushed;
    int32_t result;
    const char *after;
  };
  // Overwriting starts only when the ring is already full: with one byte of room, "xyz" stores
  // just x and loses nothing old. A push longer than the ring reports all 12 bytes as taken,
  // though only the newest 8 remain.
  const Case cases[] = {
      {"FullRingLosesItsOldest", "abcdefgh", "xyz", 3, "defghxyz"},
      {"RoomIsFilledFirst", "abcdefg", "xyz", 1, "abcdefgx"},
      {"LongerThanTheRingKeepsItsNewest", "abcdefgh", "0123456789AB", 12, "456789AB"},
      {"WholeRing", "abcdefgh", "01234567", 8, "01234567"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(8, 1);
    ASSERT_EQ(ring.push(c.before), static_cast<int32_t>(std::strlen(c.before)));
    EXPECT_EQ(ring.push(c.pushed), c.result);
    EXPECT_EQ(ring.contents(), c.after);
    EXPECT_EQ(ring.pop_all(), c.after);
  }
  Ring ring(4, 1);
  ASSERT_EQ(ring.push("abcd"), 4);
  // Putting a single byte reports success as 0, unlike a push, which returns the number of bytes.
  EXPECT_EQ(zu_fifo_put_byte(ring.get(), 'e'), 0);
  EXPECT_EQ(ring.contents(), "bcde");
}

TEST(ByteRing, PushesAndPopsWrapAroundTheEnd) {
  Ring ring(8);
  std::string expected;
  std::string got;
  char next = 'a';
  // Chunks of 1 to 5 bytes go in and up to 3 bytes come out in each round, so the fill peaks at 6
  // of 8. The 120 bytes make 15 laps and cross the end at varying offsets.
  for (int round = 0; round < 40; ++round) {
    std::string chunk;
    for (int k = 0; k < round % 5 + 1; ++k) chunk += next++;
    if (next > 'z') next = 'a';
    const int32_t stored = ring.push(chunk);
    // Only the stored part is expected back, since a push may be clipped.
    if (stored > 0) expected += chunk.substr(0, static_cast<size_t>(stored));
    char out[3];
    const int32_t taken = zu_fifo_pop(ring.get(), out, 3);
    if (taken > 0) got.append(out, static_cast<size_t>(taken));
  }
  got += ring.pop_all();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(zu_fifo_is_empty(ring.get()), 1);
}

TEST(ByteRing, PopsGetsAndPeeks) {
  Ring ring(8);
  // 0xEE is neither the expected zero nor a pushed byte, so it shows that a failed read clears the
  // output.
  uint8_t byte = 0xEE;
  EXPECT_EQ(zu_fifo_get_byte(ring.get(), &byte), -1);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(zu_fifo_pop(ring.get(), nullptr, 4), -1);
  ASSERT_EQ(ring.push("xyzw"), 4);
  byte = 0xEE;
  EXPECT_EQ(zu_fifo_peek_at(ring.get(), &byte, 4), -1);  // offset equal to the bytes held
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(zu_fifo_peek_at(ring.get(), &byte, 3), 0);
  EXPECT_EQ(byte, 'w');
  EXPECT_EQ(zu_fifo_peek(ring.get(), &byte), 0);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(zu_fifo_get_byte(ring.get(), &byte), 0);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(zu_fifo_get_byte(ring.get(), nullptr), 0);  // dropped
  // Two of the four bytes are gone by now, so asking for 100 discards the remaining 2 and returns
  // that count.
  EXPECT_EQ(zu_fifo_pop(ring.get(), nullptr, 100), 2);  // a null buffer discards
  EXPECT_EQ(zu_fifo_is_empty(ring.get()), 1);
  ASSERT_EQ(ring.push("abc"), 3);
  EXPECT_EQ(zu_fifo_clear(ring.get()), 0);
  EXPECT_EQ(zu_fifo_count(ring.get()), 0);
  // Clearing puts both indices back to the start; making them equal would also empty the ring but
  // would not pass here.
  EXPECT_EQ(ring.get()->read_index, 0u);
  EXPECT_EQ(ring.get()->write_index, 0u);
}

TEST(ByteRing, TransferMovesWhatFitsInOrder) {
  struct Case {
    const char *name;
    uint32_t target_overwrite;
    const char *target_before;
    const char *source_before;
    int32_t moved;
    const char *target_after;
    const char *source_after;
  };
  // A full target in overwrite mode takes all ten bytes and keeps the last eight, "cdefghij". With
  // two bytes of room the same mode moves only "ab" and leaves "cd" in the source. Nothing to
  // move, or no room, gives 0 and not an error.
  const Case cases[] = {
      {"IntoFourBytesOfRoom", 0, "0123", "abcdefghij", 4, "0123abcd", "efghij"},
      {"IntoAFullRing", 0, "01234567", "abc", 0, "01234567", "abc"},
      {"OverwriteIntoAFullRingMovesAll", 1, "01234567", "abcdefghij", 10, "cdefghij", ""},
      {"OverwriteWithRoomStopsWhenFull", 1, "012345", "abcd", 2, "012345ab", "cd"},
      {"EmptySource", 0, "", "", 0, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ring source(12);
    Ring target(8, c.target_overwrite);
    // Start the source near its end, so that the transfer reads across it.
    ASSERT_EQ(source.push("........."), 9);
    // Both indices now stand at 9 of 12, so a source of ten bytes lies as 3 before the end and 7
    // after it.
    ASSERT_EQ(zu_fifo_pop(source.get(), nullptr, 9), 9);
    source.push(c.source_before);
    target.push(c.target_before);
    EXPECT_EQ(zu_fifo_transfer(source.get(), target.get()), c.moved);
    EXPECT_EQ(target.contents(), c.target_after);
    EXPECT_EQ(source.contents(), c.source_after);
  }
}

TEST(ByteRing, RefusesBadRingsAndArguments) {
  zu_fifo *made = nullptr;
  EXPECT_EQ(zu_fifo_alloc(nullptr, 8, 0), -5);
  EXPECT_EQ(zu_fifo_alloc(&made, 0, 0), -5);
  EXPECT_EQ(made, nullptr);
  Ring ring(4);
  uint8_t byte = 0;
  EXPECT_EQ(zu_fifo_transfer(ring.get(), ring.get()), -5);
  EXPECT_EQ(zu_fifo_transfer(ring.get(), nullptr), -5);
  EXPECT_EQ(zu_fifo_push(ring.get(), nullptr, 2), -5);
  EXPECT_EQ(zu_fifo_peek_at(ring.get(), nullptr, 0), -5);

  Ring doomed(4);
  // Taken out of the wrapper so that the destructor does not free it a second time.
  zu_fifo *freed = doomed.release();
  ASSERT_EQ(zu_fifo_free(freed), 0);
  // The header stays mapped: every call reads the cleared magic word.
  for (zu_fifo *bad : {freed, static_cast<zu_fifo *>(nullptr)}) {
    EXPECT_EQ(zu_fifo_push(bad, "a", 1), -5);
    EXPECT_EQ(zu_fifo_put_byte(bad, 1), -5);
    EXPECT_EQ(zu_fifo_pop(bad, nullptr, 1), -5);
    EXPECT_EQ(zu_fifo_get_byte(bad, &byte), -5);
    EXPECT_EQ(zu_fifo_peek_at(bad, &byte, 0), -5);
    EXPECT_EQ(zu_fifo_clear(bad), -5);
    // Freeing again is refused like the other calls, and null gets the same answer as a freed
    // ring.
    EXPECT_EQ(zu_fifo_free(bad), -5);
    EXPECT_EQ(zu_fifo_transfer(bad, ring.get()), -5);
    EXPECT_EQ(zu_fifo_is_empty(bad), -5);
    EXPECT_EQ(zu_fifo_is_full(bad), -5);
    EXPECT_EQ(zu_fifo_count(bad), -5);
    EXPECT_EQ(zu_fifo_capacity(bad), -5);
  }
}

// Another thread holds the ring's mutex for the duration of a callback.
template <class Body>
void while_held_elsewhere(zu_fifo *ring, Body body) {
  // holding tells the test that the mutex is taken, release tells the holder to give it back;
  // without the first, body could run before the lock exists.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    ASSERT_EQ(ZU_Mutex_Lock(ring->mutex, 1, QOR_WAIT_FOREVER), 0u);
    holding = true;
    while (!release) std::this_thread::yield();
    ASSERT_EQ(ZU_Mutex_Unlock(ring->mutex), 0u);
  });
  while (!holding) std::this_thread::yield();
  // Runs on the test's own thread, which does not own the mutex, so the lock attempts inside
  // really compete with the holder.
  body();
  release = true;
  holder.join();
}

TEST(ByteRing, TimedFormsGiveUpOnAHeldMutexAndChangeNothing) {
  Ring ring(8);
  ASSERT_EQ(ring.push("ab"), 2);
  while_held_elsewhere(ring.get(), [&] {
    uint8_t byte = 0;
    EXPECT_EQ(zu_fifo_push_timed(ring.get(), "cd", 2, 20), -14);
    EXPECT_EQ(zu_fifo_pop_timed(ring.get(), nullptr, 1, 20), -14);
    EXPECT_EQ(zu_fifo_peek_at_timed(ring.get(), &byte, 0, 20), -14);
    EXPECT_EQ(zu_fifo_clear_timed(ring.get(), 20), -14);
    // After giving up, the ring is still valid and still owned by the wrapper, which frees it at
    // the end of the test.
    EXPECT_EQ(zu_fifo_free_timed(ring.get(), 20), -14);  // the ring stays
    EXPECT_EQ(zu_fifo_count(ring.get()), 2);             // the queries take no lock
  });
  // Read after the holder has left, because peeking needs the mutex too.
  EXPECT_EQ(ring.contents(), "ab");
}

TEST(ByteRing, FreeWaitsForTheHolderToLeave) {
  Ring ring(8);
  // The plain free below ends the ring's life, so the wrapper must no longer own it.
  zu_fifo *freed = ring.release();
  std::atomic<bool> holding{false};
  std::atomic<bool> left{false};
  std::thread holder([&] {
    ASSERT_EQ(ZU_Mutex_Lock(freed->mutex, 1, QOR_WAIT_FOREVER), 0u);
    holding = true;
    // Keeps the mutex long enough for the free to arrive while it is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the unlock, so a free that waited for the mutex must see it as true; one that
    // returned early would find it false.
    left = true;
    ASSERT_EQ(ZU_Mutex_Unlock(freed->mutex), 0u);
  });
  while (!holding) std::this_thread::yield();
  EXPECT_EQ(zu_fifo_free(freed), 0);
  EXPECT_TRUE(left);
  holder.join();
}

// The serial binding's pattern: one thread pushes what it reads into a raw
// ring, another moves it into a smaller ring and takes it out. Every byte
// arrives once, in order; the queries are read while both run.
TEST(ByteRing, PusherAndTransferrerOnTwoThreads) {
  Ring raw(64);
  // Smaller than the raw ring, so transfers are often cut short and the rest stays queued for the
  // next turn.
  Ring frames(24);
  constexpr uint32_t kTotal = 200000;
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    uint32_t sent = 0;
    uint8_t chunk[37];
    while (sent < kTotal) {
      // Chunk sizes vary from 1 to 37 with the position, and the minimum stops the last one at the
      // total.
      const uint32_t n = std::min<uint32_t>(kTotal - sent, sent % sizeof chunk + 1);
      // Each value follows from its position in the stream, so a lost, repeated or swapped byte
      // shows up on the other side.
      for (uint32_t k = 0; k < n; ++k) chunk[k] = static_cast<uint8_t>((sent + k) * 31);
      const int32_t stored = zu_fifo_push(raw.get(), chunk, n);
      // A full ring answers -1 and is expected here; anything lower is a real refusal.
      ASSERT_GE(stored, -1);
      // Advances by what was stored, not by what was offered, so a clipped tail is built again in
      // the next turn.
      if (stored > 0) sent += static_cast<uint32_t>(stored);
      if (stored <= 0) std::this_thread::yield();
    }
    done = true;
  });
  uint32_t received = 0;
  uint8_t out[16];
  while (received < kTotal) {
    // 0 is normal when the pusher is behind.
    ASSERT_GE(zu_fifo_transfer(raw.get(), frames.get()), 0);
    ASSERT_LE(zu_fifo_count(raw.get()), 64);
    const int32_t taken = zu_fifo_pop(frames.get(), out, sizeof out);
    // An empty ring gives -1, so this also keeps a negative count out of the comparison and the
    // total.
    if (taken <= 0) {
      std::this_thread::yield();
      continue;
    }
    for (int32_t k = 0; k < taken; ++k)
      ASSERT_EQ(out[k], static_cast<uint8_t>((received + k) * 31)) << "byte " << received + k;
    received += static_cast<uint32_t>(taken);
  }
  pusher.join();
  EXPECT_TRUE(done);
  // All bytes were received, so anything left in either ring would be a duplicate.
  EXPECT_EQ(zu_fifo_is_empty(raw.get()), 1);
  EXPECT_EQ(zu_fifo_is_empty(frames.get()), 1);
}

}  // namespace
