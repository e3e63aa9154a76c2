// Waiting for a condition that another process or thread brings about, with a limit.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::test {

// Polls `done` every 20 ms until it holds (true) or `limit` has passed (false).
template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvane::test
