// The clock that timers read. Every timer of the program (a sweep interval, a
// debounce, a lock wait, a link's life, a connection deadline) reads its time
// from a `Clock` handed to it instead of from std::chrono directly, so a test
// drives time with a `ManualClock` instead of sleeping for it.
//
// A timer loop that blocks on something else as well (a poll on file
// descriptors, a condition variable) asks `realWait(due)` how long it may
// block in real time before it looks at `now()` again: the time left on the
// system clock, a short slice on a manual clock (so that an advance is seen
// within about a millisecond). Before it blocks, having handled everything
// due, it reports `idleUntil(due)`; a test waits for that with
// `ManualClock::waitIdle()` to know the loop has seen the time it set.
//
// Times are steady (monotonic) time points; wall-clock stamps that are stored
// or shown (nowTime() of base/timefmt.h) are not timers and do not go through
// here.
//
// Thread-safety: every member may be called from any thread. `systemClock()`
// lives for the whole program. A ManualClock must outlive every timer it was
// handed to (hand it over as a shared_ptr where the timer runs on a task).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zv {

class Clock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Real time to block at most before looking at now() again when the next
  // thing due is at `due` (Time::max() for nothing); never negative.
  virtual Duration realWait(Time due) const = 0;
  // Blocks until `d` has passed on this clock.
  virtual void sleepFor(Duration d) const = 0;
  // A timer loop has handled everything due and now waits for `due`.
  virtual void idleUntil(Time due) const { (void)due; }

  // realWait in whole milliseconds, rounded up and capped (for poll()).
  int pollTimeoutMs(Time due, std::chrono::milliseconds cap = std::chrono::seconds(60)) const;
};

// The steady clock of the system.
const Clock& systemClock();
// `c` when set, else the system clock.
inline const Clock& clockOr(const Clock* c) {
  return c ? *c : systemClock();
}

// A clock that moves only when told to. Starts at an arbitrary fixed point.
// With `autoAdvance`, sleepFor() moves the clock itself by the time slept and
// returns at once (for retry loops that only sleep); otherwise sleepFor()
// returns once a test has advanced the clock far enough.
class ManualClock : public Clock {
 public:
  explicit ManualClock(bool autoAdvance = false) : autoAdvance_(autoAdvance) {}

  Time now() const override;
  Duration realWait(Time due) const override;
  void sleepFor(Duration d) const override;
  void idleUntil(Time due) const override;

  void advance(Duration d);
  // Time advanced since the start (by advance() or an auto-advancing sleep).
  Duration elapsed() const;
  // Waits (bounded by real time `bound`) until a timer loop has reported idle
  // twice after this call with nothing due, that is it has gone once round its
  // loop at the current time: what it could see before the call (the time,
  // events already queued) is handled. False when the bound passed first.
  bool waitIdle(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  const bool autoAdvance_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Duration at_{0};
  mutable uint64_t idleReports_ = 0;
};

using ClockPtr = std::shared_ptr<const Clock>;
using ManualClockPtr = std::shared_ptr<ManualClock>;

}  // namespace zv
