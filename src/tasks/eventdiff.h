// The diff of planner and task timeline events: one small record whose JSON
// omits every empty member, in a fixed key order. `pct` is written whenever
// it is set, 0 included.
//
// Thread-safety: plain value and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::tasks {

struct PlannerEventDiff {
  std::string Task;  // the task key
  std::string Title;
  int64_t N = 0;
  std::string Member;
  std::optional<int64_t> Pct;
  std::vector<std::string> Files;
  std::string Reason;
  std::string Note;
  std::vector<std::string> Keys;
  std::vector<std::string> Changed;
  std::string Health;
  std::string Kind;
  std::string Source;
  std::string Sub;
  int64_t WorkMin = 0;
  int64_t PauseMin = 0;
};

// The diff's JSON text (the event's raw "diff").
std::string plannerEventDiff(const PlannerEventDiff& d);

}  // namespace zv::tasks
