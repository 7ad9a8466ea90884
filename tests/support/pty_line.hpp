// Serial lines for tests, over pseudo-terminals: a PtyPair is one line whose
// far end (the master) the test holds while a serial port opens the near end
// (the slave) by its path; a PtyRelay joins two such lines, carrying the
// bytes between their masters in both directions through a seeded fault plan
// of each direction (the serial counterpart of linked_layer's faults).
//
// The test keeps a descriptor of the slave open itself, made raw, so that
// the line exists (and echoes nothing) before a port opens it and after the
// port closes it; closing the master is a hang-up on the slave's side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qor_test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string &slave_path() const { return slave_path_; }
  int master() const { return master_; }

  // Writes every byte to the master; false when `limit` passes first or a
  // write fails.
  bool write(const std::vector<uint8_t> &bytes,
             std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads from the master until `count` bytes are in or `limit` passes, and
  // returns what came.
  std::vector<uint8_t> read(size_t count, std::chrono::milliseconds limit);
  // The slave's side then reads a hang-up.
  void close_master();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// Faults of one direction of a relay, drawn per byte from a generator seeded
// with `seed`: the same seed gives the same faults for the same bytes.
struct ByteFaults {
  uint32_t seed = 1;
  // Chances per million bytes.
  uint32_t drop_per_million = 0;    // the byte is lost
  uint32_t flip_per_million = 0;    // one bit of it is flipped
  uint32_t insert_per_million = 0;  // a noise byte goes in front of it
  // Faults fall only on the bytes numbered [faults_from, faults_until) of
  // the direction, so that a run can have a faulty phase and a clean one.
  uint64_t faults_from = 0;
  uint64_t faults_until = UINT64_MAX;
  // The direction carries at most this many bytes a second (0: as fast as
  // the lines go).
  uint64_t bytes_per_second = 0;
};

class PtyRelay {
 public:
  struct Counts {
    uint64_t bytes_in = 0;  // read from the source master
    uint64_t dropped = 0;
    uint64_t flipped = 0;
    uint64_t inserted = 0;
  };

  // Direction 0 carries a's master to b's, direction 1 b's to a's.
  PtyRelay(int master_a, int master_b, ByteFaults a_to_b, ByteFaults b_to_a);
  ~PtyRelay();
  PtyRelay(const PtyRelay &) = delete;
  PtyRelay &operator=(const PtyRelay &) = delete;

  // Wakes both threads and joins them; bytes not yet written are dropped.
  void stop();
  Counts counts(int direction) const;

 private:
  struct Direction {
    int from = -1;
    int to = -1;
    ByteFaults faults;
    std::atomic<uint64_t> bytes_in{0}, dropped{0}, flipped{0}, inserted{0};
    std::thread thread;
  };
  void carry(Direction &direction);

  int wake_ = -1;  // readable once stop() was called
  std::atomic<bool> stopping_{false};
  Direction directions_[2];
};

}  // namespace qor_test
