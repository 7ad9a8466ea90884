/*
 * Starts a program with posix_spawn and follows it through one pipe that carries both its standard
 * output and its standard error. The constructor spawns and keeps the read end, read_some() moves
 * one chunk at a time into output_, and ended_ records that the pipe has nothing more to give.
 * read_until() and finish() loop over read_some(), while finish_all() polls several children
 * before reading. reap() relies on ended_, so the output has to be drained before it is called.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

extern char **environ;

namespace qor_test {
namespace {

// Rounds down, so less than a millisecond left counts as passed; the upper bound fits poll()'s int
// timeout.
int left_ms(ChildProcess::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - ChildProcess::Clock::now())
                        .count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &arguments) {
  if (arguments.empty()) return;
  int fds[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold off
  // the end of the output; the dup2 copies below lose the flag and survive the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end left open, read() would never report the end.
  close(fds[1]);
  output_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

bool ChildProcess::read_some(Clock::time_point deadline) {
  if (output_fd_ < 0 || ended_) return false;
  const int wait = left_ms(deadline);
  if (wait == 0) return false;
  pollfd entry{output_fd_, POLLIN, 0};
  const int ready = poll(&entry, 1, wait);
  // A signal during poll() is not the end: true lets the caller try again until the deadline.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  char buffer[4096];
  const ssize_t got = read(output_fd_, buffer, sizeof buffer);
  if (got <= 0) {
    if (got < 0 && errno == EINTR) return true;
    ended_ = true;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(got));
  return true;
}

bool ChildProcess::read_until(const std::string &text, Clock::time_point deadline) {
  while (output_.find(text) == std::string::npos)
    if (!read_some(deadline)) return output_.find(text) != std::string::npos;
  return true;
}

int ChildProcess::reap(Clock::time_point deadline) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // A child that closed its output is about to end; one that has not by the
  // deadline is killed.
  bool ended = false;
  while (ended_ && !ended) {
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) ended = true;
    if (got < 0 && errno != EINTR) break;
    // The deadline is tested after waitpid(), so a child already gone yields its status even when
    // no time is left.
    if (!ended && left_ms(deadline) == 0) break;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reaped_ = true;
  if (!ended) return -1;
  // A child ended by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::finish(Clock::time_point deadline) {
  while (read_some(deadline)) {
  }
  return reap(deadline);
}

std::vector<int> ChildProcess::finish_all(const std::vector<ChildProcess *> &children,
                                          Clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> watched;
    std::vector<ChildProcess *> open;
    for (ChildProcess *child : children)
      if (child->output_fd_ >= 0 && !child->ended_) {
        watched.push_back({child->output_fd_, POLLIN, 0});
        open.push_back(child);
      }
    const int wait = left_ms(deadline);
    if (watched.empty() || wait == 0) break;
    if (poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < watched.size(); ++i)
      if (watched[i].revents != 0) open[i]->read_some(deadline);
  }
  std::vector<int> statuses;
  for (ChildProcess *child : children) statuses.push_back(child->reap(deadline));
  return statuses;
}

}  // namespace qor_test
