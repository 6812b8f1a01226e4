#include "entry/daemontasks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"

namespace zv::entry {

namespace {

// How long the join may block in real time before it looks at the clock
// again; zero once `due` has passed.
std::chrono::milliseconds realTimeLeft(const Clock& clock, Clock::Time due) {
  const Clock::Duration wait = clock.realWait(due);
  if (wait <= Clock::Duration::zero()) return std::chrono::milliseconds(0);
  clock.idleUntil(due);
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(wait));
}

}  // namespace

bool stopDaemonTasks(platform::TaskGroup& g, std::chrono::milliseconds deadline,
                     const Clock* clock) {
  const Clock& c = clockOr(clock);
  g.requestStop();
  const Clock::Time due = c.now() + deadline;
  std::vector<std::string> left = g.joinWithin([&c, due] { return realTimeLeft(c, due); });
  if (left.empty()) return true;
  std::string names;
  for (const auto& n : left)
    names += (names.empty() ? "" : ", ") + n;
  logLine("stop: background tasks still running after " + std::to_string(deadline.count()) +
          " ms, abandoned: " + names);
  return false;
}

}  // namespace zv::entry
