/*
 * Implements the system clock and the hand-driven one. On a ManualClock, the mutex guards the time
 * and the idle count; sleepers and timer loops report idle, advance() moves the time, and
 * waitIdle() watches the count.
 */
#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace zv {
namespace {

using std::chrono::milliseconds;

// How long a timer loop on a manual clock blocks before it looks again.
constexpr milliseconds kManualSlice{1};
// A fixed starting point, far from zero so that `now() - d` stays valid.
const Clock::Time kManualStart = Clock::Time() + std::chrono::hours(24 * 365);

class SystemClock final : public Clock {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }
  Duration realWait(Time due) const override {
    if (due == Time::max()) return Duration::max();
    Time t = now();
    return due > t ? due - t : Duration::zero();
  }
  void sleepFor(Duration d) const override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

int Clock::pollTimeoutMs(Time due, milliseconds cap) const {
  Duration left = realWait(due);
  if (left >= cap) return static_cast<int>(cap.count());
  // Rounding up keeps 0.2 ms from becoming a zero timeout, which would make a poll loop spin until
  // the time is due.
  return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
}

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}

Clock::Time ManualClock::now() const {
  std::lock_guard lk(mu_);
  return kManualStart + at_;
}

Clock::Duration ManualClock::realWait(Time due) const {
  // now() locks mu_, which is not recursive, so this must not be called with mu_ held.
  return due <= now() ? Duration::zero() : Duration(kManualSlice);
}

void ManualClock::sleepFor(Duration d) const {
  if (d <= Duration::zero()) return;
  std::unique_lock lk(mu_);
  if (autoAdvance_) {
    at_ += d;
    cv_.notify_all();
    return;
  }
  // The target is fixed from the time at entry, so an advance made before this call does not count
  // towards it.
  const Duration until = at_ + d;
  while (at_ < until) {
    ++idleReports_;
    cv_.notify_all();
    cv_.wait_for(lk, kManualSlice);
  }
}

void ManualClock::idleUntil(Time due) const {
  std::lock_guard lk(mu_);
  if (due <= kManualStart + at_) return;  // something is due: not idle yet
  ++idleReports_;
  cv_.notify_all();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  at_ += d;
  cv_.notify_all();
}

Clock::Duration ManualClock::elapsed() const {
  std::lock_guard lk(mu_);
  return at_;
}

bool ManualClock::waitIdle(milliseconds bound) {
  std::unique_lock lk(mu_);
  const uint64_t mark = idleReports_;
  // One report may come from a pass begun before the call; the second shows a full round since.
  // From a mark of 5, it waits for 7.
  return cv_.wait_for(lk, bound, [&] { return idleReports_ >= mark + 2; });
}

}  // namespace zv
