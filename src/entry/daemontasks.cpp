#include "entry/daemontasks.h"

#include <string>
#include <vector>

#include "base/log.h"

namespace zv::entry {

bool stopDaemonTasks(platform::TaskGroup& g, std::chrono::milliseconds deadline) {
  g.requestStop();
  std::vector<std::string> left = g.join(deadline);
  if (left.empty()) return true;
  std::string names;
  for (const auto& n : left)
    names += (names.empty() ? "" : ", ") + n;
  logLine("stop: background tasks still running after " + std::to_string(deadline.count()) +
          " ms, abandoned: " + names);
  return false;
}

}  // namespace zv::entry
