// The time budget and cancellation of one grep (see grep.h).
#include <algorithm>
#include <string>

#include "index/grep.h"

namespace zv::index {

// ---- Budget ---------------------------------------------------------------------------

GrepControl::GrepControl(std::chrono::nanoseconds budget, std::function<bool()> gone,
                         std::function<Clock::time_point()> now)
    : budget_(budget), gone_(std::move(gone)), now_(std::move(now)), start_(this->now()) {}

std::chrono::nanoseconds GrepControl::elapsed() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start_);
}

// The tests run in order of cost: an earlier stop, then the clock, then the caller's gone_
// callback. Several workers may call this at once.
bool GrepControl::stop() {
  if (stopped()) return true;
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start_).count();
  // A budget of zero or less sets no time limit, so only gone_ can then end the search here.
  if (budget_.count() > 0 && at >= budget_.count()) {
    timedOut_.store(true, std::memory_order_relaxed);
    return true;
  }
  // The exchange lets one thread at a time into gone_; the others carry on searching instead of
  // waiting. It stands last so the flag is taken only when a probe is due.
  if (gone_ && at >= nextProbe_.load(std::memory_order_relaxed) &&
      !probing_.exchange(true, std::memory_order_acquire)) {
    nextProbe_.store(at + std::chrono::nanoseconds(kGrepProbeEvery).count(),
                     std::memory_order_relaxed);
    bool g = false;
    // An exception counts as not gone. If it escaped, probing_ would stay true and no later call
    // would probe again.
    try {
      g = gone_();
    } catch (...) {
      g = false;
    }
    probing_.store(false, std::memory_order_release);
    if (g) {
      cancelled_.store(true, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

std::string grepStoppedNote(const GrepControl& c) {
  // The cast drops fractions, so 2500 ms reads as 2 s, and the floor keeps 300 ms from reading as
  // 0 s.
  const int64_t secs =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(c.budget()).count());
  return "search stopped after " + std::to_string(secs) +
         " s: the hits are those of the files searched so far, in path order; narrow the search "
         "(path=, glob=, exclude= or a more specific pattern) to get them all";
}

}  // namespace zv::index
