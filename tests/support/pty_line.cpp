/*
 * Opens raw pty pairs with timed reads and writes on the master end, and relays bytes between two
 * masters, damaging some on request. The relay runs one thread per direction, each with its own
 * buffer and random generator. Both threads poll one eventfd that nobody reads, so the single
 * write in stop() stays visible and ends them both. The relay closes only that eventfd, not the
 * masters, which must stay open until the threads are joined.
 */
#include "support/pty_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <random>

namespace qor_test {
namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped to 0 to INT_MAX because poll takes an int and waits without limit on a
// negative one. Fractions are cut: 0.9 ms left gives 0.
int left_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    master_ = -1;
    return;
  }
  slave_path_ = name;
  // Keeping a slave descriptor open here stops the master from seeing a hang-up when other users
  // of the path close theirs.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
    // Raw mode turns off echo, line buffering and newline translation, so binary data passes
    // unchanged. The setting belongs to the terminal, so later opens of the path get it as well.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
  }
  // With a non-blocking master, the read and write loops below wait in poll, where their time
  // limit applies.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  close_master();
  if (slave_ >= 0) close(slave_);
}

void PtyPair::close_master() {
  if (master_ >= 0) close(master_);
  // The reset keeps the destructor from closing the descriptor again after an explicit
  // close_master().
  master_ = -1;
}

bool PtyPair::write(const std::vector<uint8_t> &bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd watched{master_, POLLOUT, 0};
    const int wait = left_ms(deadline);
    // The limit is checked only when no byte could be moved, and a false result may leave the
    // first part of the data sent.
    if (wait == 0) return false;
    poll(&watched, 1, wait);
  }
  return true;
}

std::vector<uint8_t> PtyPair::read(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<uint8_t> got;
  uint8_t chunk[4096];
  while (got.size() < count) {
    // The request is capped at what is still missing, so later bytes stay for the next call: for a
    // count of 5000 it asks for at most 4096, then 904 if all of those came.
    const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - got.size()));
    if (n > 0) {
      got.insert(got.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd watched{master_, POLLIN, 0};
    const int wait = left_ms(deadline);
    if (wait == 0) break;
    poll(&watched, 1, wait);
  }
  return got;
}

PtyRelay::PtyRelay(int master_a, int master_b, ByteFaults a_to_b, ByteFaults b_to_a) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  directions_[0].from = master_a;
  directions_[0].to = master_b;
  directions_[0].faults = a_to_b;
  directions_[1].from = master_b;
  directions_[1].to = master_a;
  directions_[1].faults = b_to_a;
  // Threads start only after both directions are filled in. Each holds a reference to its own
  // element, so the relay must stay where it is in memory.
  for (Direction &direction : directions_)
    direction.thread = std::thread([this, &direction] { carry(direction); });
}

PtyRelay::~PtyRelay() {
  stop();
  if (wake_ >= 0) close(wake_);
}

void PtyRelay::stop() {
  // Only the first call signals and joins; the destructor's call after an explicit stop() returns
  // here.
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof one);
  (void)written;
  for (Direction &direction : directions_)
    if (direction.thread.joinable()) direction.thread.join();
}

PtyRelay::Counts PtyRelay::counts(int direction) const {
  const Direction &d = directions_[direction];
  return {d.bytes_in.load(), d.dropped.load(), d.flipped.load(), d.inserted.load()};
}

// Reads the source whenever it has bytes and writes the destination
// whenever it takes them, with whatever is in between held here: like a
// serial line without flow control, a sender is never held up by a slow
// receiver (a pseudo-terminal alone would block its writer until the far
// side reads).
void PtyRelay::carry(Direction &direction) {
  const ByteFaults &faults = direction.faults;
  // Numbers are drawn per byte, not per read, so the way the stream is cut into chunks does not
  // change which bytes are hit.
  std::mt19937 random(faults.seed);
  std::uniform_int_distribution<uint32_t> million(0, 999999);
  static constexpr uint8_t kNoise[] = {0xFB, 0xAD, 0x04, 0x52, 0x00, 0xFF};
  const auto started = Clock::now();
  uint64_t carried = 0;
  uint8_t chunk[4096];
  std::vector<uint8_t> pending;
  size_t sent = 0;  // bytes of `pending` already written
  // While nobody holds the source's slave open its master reads a hang-up
  // at once: it is left out of the wait for a little while.
  Clock::time_point source_rests_until{};
  for (;;) {
    int wait = -1;
    bool may_write = sent < pending.size();
    if (may_write && faults.bytes_per_second != 0) {
      // Holds the direction to its rate: the next byte is due when the bytes
      // carried so far are.
      wait = left_ms(started +
                     std::chrono::microseconds(carried * 1000000 / faults.bytes_per_second));
      // At 1000 bytes per second with 256 carried, the next write is due 256 ms after the start;
      // until then poll sleeps for the rest.
      may_write = wait == 0;
      if (!may_write) wait = std::max(wait, 1);
    }
    const bool resting = Clock::now() < source_rests_until;
    if (resting) {
      // At least 1 ms, since a remainder below that is cut to 0 and poll would spin.
      const int rest = std::max(left_ms(source_rests_until), 1);
      wait = wait < 0 ? rest : std::min(wait, rest);
    }
    // A negative descriptor makes poll skip the entry. POLLOUT is asked for only when bytes are
    // due, otherwise a writable destination would end each wait at once.
    pollfd watched[3] = {{wake_, POLLIN, 0},
                         {resting ? -1 : direction.from, POLLIN, 0},
                         {direction.to, static_cast<short>(may_write ? POLLOUT : 0), 0}};
    if (poll(watched, 3, wait) < 0 && errno != EINTR) return;
    // Stopping comes before moving data, so bytes still pending are discarded.
    if (watched[0].revents != 0) return;
    if ((watched[1].revents & POLLIN) != 0) {
      const ssize_t n = ::read(direction.from, chunk, sizeof chunk);
      for (ssize_t i = 0; i < n; ++i) {
        const uint64_t number = direction.bytes_in.fetch_add(1);
        uint8_t byte = chunk[i];
        if (number >= faults.faults_from && number < faults.faults_until) {
          // A rate of 1000 hits draws 0 to 999, one byte in a thousand on average. The extra byte
          // goes in front of the real one and stays even if that one is then dropped.
          if (million(random) < faults.insert_per_million) {
            pending.push_back(kNoise[random() % sizeof kNoise]);
            direction.inserted++;
          }
          if (million(random) < faults.drop_per_million) {
            direction.dropped++;
            continue;
          }
          if (million(random) < faults.flip_per_million) {
            byte ^= static_cast<uint8_t>(1u << (random() % 8));
            direction.flipped++;
          }
        }
        pending.push_back(byte);
      }
    } else if (watched[1].revents != 0) {
      // A hang-up is reported whatever events are asked for, so without this rest the loop would
      // spin.
      source_rests_until = Clock::now() + std::chrono::milliseconds(5);
    }
    if (may_write && (watched[2].revents & POLLOUT) != 0) {
      size_t batch = pending.size() - sent;
      // Small batches keep the rate even, as a large backlog would otherwise leave in one burst.
      if (faults.bytes_per_second != 0) batch = std::min<size_t>(batch, 256);
      const ssize_t put = ::write(direction.to, pending.data() + sent, batch);
      if (put > 0) {
        sent += static_cast<size_t>(put);
        carried += static_cast<uint64_t>(put);
      }
      if (sent == pending.size()) {
        pending.clear();
        sent = 0;
      }
    }
  }
}

}  // namespace qor_test
