// Child processes of the multi-process tests: a program started with its
// arguments, its standard output and error read by the test through one
// pipe. A child still running when its ChildProcess goes is killed and
// reaped, so that every test ends by itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qor_test {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts arguments[0] with the arguments; started() tells whether it ran.
  explicit ChildProcess(const std::vector<std::string> &arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool started() const { return pid_ > 0; }
  // Everything the child wrote so far.
  const std::string &output() const { return output_; }

  // Reads until `text` is in the output, the output ends or the deadline
  // passes; true when the text was seen.
  bool read_until(const std::string &text, Clock::time_point deadline);
  // Reads to the end of the output and reaps the child: its exit status,
  // 128 + the signal that ended it, or -1 when it had to be killed at the
  // deadline.
  int finish(Clock::time_point deadline);

  // finish() for several children at once, their outputs read side by side
  // so that none of them blocks on a full pipe while the test waits for
  // another; the statuses in the order given.
  static std::vector<int> finish_all(const std::vector<ChildProcess *> &children,
                                     Clock::time_point deadline);

 private:
  // Reads what is there, waiting at most until the deadline; false at the
  // end of the output or at the deadline.
  bool read_some(Clock::time_point deadline);
  int reap(Clock::time_point deadline);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  std::string output_;
};

}  // namespace qor_test
