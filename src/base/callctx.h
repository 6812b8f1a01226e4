// CallContext: the deadline and the cancellation of one call that waits on
// something outside (the network, a peer, a timer). A deadline and a
// std::stop_token (usually a task's own, platform/tasks.h); the call ends
// early when either runs out. A plain value: copies share the stop token.
//
// Thread-safety: a CallContext is immutable; any thread may test or wait on
// it, and any number of threads may wait on copies at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zv {

struct CallContext {
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;

  // No deadline and no cancellation.
  static CallContext background() { return {}; }
  // The same cancellation with a deadline d from now (the earlier deadline wins).
  CallContext withTimeout(Clock::duration d) const {
    CallContext c = *this;
    Clock::time_point now = Clock::now();
    Clock::time_point want =
        d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
    if (want < c.deadline) c.deadline = want;
    return c;
  }
  CallContext withStop(std::stop_token t) const {
    CallContext c = *this;
    c.stop = std::move(t);
    return c;
  }
  bool cancelled() const { return stop.stop_requested(); }
  bool expired() const { return Clock::now() >= deadline; }
  bool done() const { return cancelled() || expired(); }
  // Time left before the deadline (zero when past; a very large value without one).
  Clock::duration remaining() const {
    Clock::time_point now = Clock::now();
    if (deadline == Clock::time_point::max()) return std::chrono::hours(24 * 365);
    return deadline > now ? deadline - now : Clock::duration::zero();
  }
  // Waits d, or until the context ends; true when the whole of d passed.
  bool sleepFor(Clock::duration d) const {
    Clock::time_point until = Clock::now() + d;
    if (until > deadline) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_until(lock, stop, deadline, [] { return false; });
      return false;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace zv
