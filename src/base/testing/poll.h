// Waiting in tests for a condition that another thread or process makes true
// (a task ended, a file appeared, a peer listens): pollUntil looks at the
// condition every few milliseconds until it holds or a real-time bound has
// passed. It is for conditions, not for time: a test that needs a timer of the
// code under test to expire advances that code's ManualClock instead. The
// bound is written for a machine of eight processors; waitBound makes it
// longer on fewer (two slow processors running the suite take about four
// times as long) or by ZV_TEST_WAIT_SCALE. It only ends a wait that would
// otherwise never end, so a longer one costs a passing test nothing.
//
// Thread-safety: test-only; the condition is called on the caller's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/machine.h"

namespace zv::testing {

// `limit` as written for eight processors, scaled to this machine.
inline std::chrono::milliseconds waitBound(std::chrono::milliseconds limit) {
  double scale = 0;
  if (const char* s = std::getenv("ZV_TEST_WAIT_SCALE")) scale = std::atof(s);
  if (scale <= 0)
    scale =
        std::max(1.0, 8.0 / static_cast<double>(std::max<size_t>(1, platform::usableProcessors())));
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(limit.count()) * scale));
}

// True once cond() holds; false when it still does not after `limit`
// (scaled by waitBound).
inline bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + waitBound(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace zv::testing
