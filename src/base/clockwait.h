// A task's pause on a clock (base/clock.h): waits for a time on the clock or
// until the task's stop token is stopped, whichever comes first. On the
// system clock it blocks for the time left; on a manual clock it looks again
// every few milliseconds and reports itself idle (Clock::idleUntil) while it
// waits, so a test advances the clock past the pause instead of sleeping.
//
// Thread-safety: call from the waiting task; the clock must outlive the wait
// (hand a task a ClockPtr).
#pragma once

#include <stop_token>

#include "base/clock.h"

namespace zv {

// Waits until `d` has passed on `c` or `tok` is stopped. True when stopped.
bool waitForStopOn(const Clock& c, const std::stop_token& tok, Clock::Duration d);
// The same up to a time point of `c` (taken by the caller before the task ran).
bool waitForStopUntil(const Clock& c, const std::stop_token& tok, Clock::Time due);

}  // namespace zv
