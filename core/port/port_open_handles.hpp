// The open handles of one kind of port record (named-pipe queues, serial
// ports), with the calls in progress on each. A close refuses new calls,
// wakes the blocked ones and waits until every call has left before the
// record is freed, so a call racing a close, or made after it, gets a failure
// instead of freed memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qor_internal {

class OpenHandles {
 public:
  // False when no memory could be had for the entry.
  bool add(const void *handle) {
    std::lock_guard guard(guard_);
    try {
      open_.emplace(handle, Calls{});
    } catch (...) {
      return false;
    }
    return true;
  }

  // Counts a call in progress; false when the handle is not open.
  bool enter(const void *handle) {
    if (handle == nullptr) return false;
    std::lock_guard guard(guard_);
    auto found = open_.find(handle);
    if (found == open_.end() || found->second.closing) return false;
    ++found->second.in_progress;
    return true;
  }

  void leave(const void *handle) {
    std::lock_guard guard(guard_);
    auto found = open_.find(handle);
    if (found == open_.end()) return;
    if (--found->second.in_progress == 0 && found->second.closing) left_.notify_all();
  }

  // Refuses new calls, runs wake() (outside the lock) so that blocked calls
  // return, waits until the calls in progress have left and forgets the
  // handle. False when the handle is not open or another close has it.
  template <class Wake>
  bool close(const void *handle, Wake &&wake) {
    if (handle == nullptr) return false;
    {
      std::lock_guard guard(guard_);
      auto found = open_.find(handle);
      if (found == open_.end() || found->second.closing) return false;
      found->second.closing = true;
    }
    wake();
    std::unique_lock guard(guard_);
    left_.wait(guard, [&] { return open_.find(handle)->second.in_progress == 0; });
    open_.erase(handle);
    return true;
  }

 private:
  struct Calls {
    uint32_t in_progress = 0;
    bool closing = false;
  };
  std::mutex guard_;
  std::condition_variable left_;
  std::unordered_map<const void *, Calls> open_;
};

// One call on an open handle, for the length of a scope.
class HandleCall {
 public:
  HandleCall(OpenHandles &handles, const void *handle)
      : handles_(handles), handle_(handle), entered_(handles.enter(handle)) {}
  ~HandleCall() {
    if (entered_) handles_.leave(handle_);
  }
  HandleCall(const HandleCall &) = delete;
  HandleCall &operator=(const HandleCall &) = delete;
  explicit operator bool() const { return entered_; }

 private:
  OpenHandles &handles_;
  const void *handle_;
  bool entered_;
};

}  // namespace qor_internal
