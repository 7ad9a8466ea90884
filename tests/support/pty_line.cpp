#include "support/pty_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

namespace qor_test {
namespace {

using Clock = std::chrono::steady_clock;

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
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  close_master();
  if (slave_ >= 0) close(slave_);
}

void PtyPair::close_master() {
  if (master_ >= 0) close(master_);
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
  for (Direction &direction : directions_)
    direction.thread = std::thread([this, &direction] { carry(direction); });
}

PtyRelay::~PtyRelay() {
  stop();
  if (wake_ >= 0) close(wake_);
}

void PtyRelay::stop() {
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

void PtyRelay::carry(Direction &direction) {
  const ByteFaults &faults = direction.faults;
  std::mt19937 random(faults.seed);
  std::uniform_int_distribution<uint32_t> million(0, 999999);
  static constexpr uint8_t kNoise[] = {0xFB, 0xAD, 0x04, 0x52, 0x00, 0xFF};
  const auto started = Clock::now();
  uint64_t carried = 0;
  uint8_t chunk[1024];
  std::vector<uint8_t> out;
  for (;;) {
    pollfd watched[2] = {{direction.from, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) {
      // Nobody holds the source's slave open: wait a little and look again.
      if (watched[0].revents != 0) poll(watched + 1, 1, 5);
      continue;
    }
    const ssize_t n = ::read(direction.from, chunk, sizeof chunk);
    if (n <= 0) continue;
    out.clear();
    for (ssize_t i = 0; i < n; ++i) {
      const uint64_t number = direction.bytes_in.fetch_add(1);
      uint8_t byte = chunk[i];
      if (number >= faults.faults_from && number < faults.faults_until) {
        if (million(random) < faults.insert_per_million) {
          out.push_back(kNoise[random() % sizeof kNoise]);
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
      out.push_back(byte);
    }
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t put = ::write(direction.to, out.data() + done, out.size() - done);
      if (put > 0) {
        done += static_cast<size_t>(put);
        continue;
      }
      if (put < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd room[2] = {{direction.to, POLLOUT, 0}, {wake_, POLLIN, 0}};
      poll(room, 2, 50);
      if (room[1].revents != 0) return;
    }
    carried += out.size();
    if (faults.bytes_per_second != 0) {
      // Holds the direction to its rate: sleeps until the bytes carried so
      // far are due.
      const auto due = started + std::chrono::microseconds(carried * 1000000 /
                                                           faults.bytes_per_second);
      pollfd stop[1] = {{wake_, POLLIN, 0}};
      const int wait = left_ms(due);
      if (wait > 0 && poll(stop, 1, wait) > 0) return;
    }
  }
}

}  // namespace qor_test
