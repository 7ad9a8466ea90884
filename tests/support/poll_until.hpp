// Waiting in tests for something that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace qor_test {

// Waits until `done` holds, looking again every `step`; false when `limit`
// passes first.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit, std::chrono::microseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Waits (with a generous limit) until `done` holds, looking again every
// 200 microseconds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return poll_until(done, limit, std::chrono::microseconds(200));
}

}  // namespace qor_test
