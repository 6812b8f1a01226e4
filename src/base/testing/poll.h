// Waiting in tests for a condition that another thread or process makes true
// (a task ended, a file appeared, a peer listens): pollUntil looks at the
// condition every few milliseconds until it holds or a real-time bound has
// passed. It is for conditions, not for time: a test that needs a timer of the
// code under test to expire advances that code's ManualClock instead.
//
// Thread-safety: test-only; the condition is called on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zv::testing {

// True once cond() holds; false when it still does not after `limit`.
inline bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace zv::testing
