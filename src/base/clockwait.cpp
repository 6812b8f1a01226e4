/*
 * Pauses a task in a loop that tests the stop before the due time, so a stop wins when both hold.
 */
#include "base/clockwait.h"

#include <algorithm>

#include "platform/tasks.h"

namespace zv {

bool waitForStopOn(const Clock& c, const std::stop_token& tok, Clock::Duration d) {
  return waitForStopUntil(c, tok, c.now() + d);
}

bool waitForStopUntil(const Clock& c, const std::stop_token& tok, Clock::Time due) {
  using std::chrono::milliseconds;
  for (;;) {
    if (tok.stop_requested()) return true;
    if (c.now() >= due) return false;
    c.idleUntil(due);
    auto wait = std::chrono::ceil<milliseconds>(c.realWait(due));
    // A remainder of zero or less still waits 1 ms, so the loop does not spin.
    if (platform::waitForStop(tok, std::max(wait, milliseconds(1)))) return true;
  }
}

}  // namespace zv
