// Which open task a prompt is about, from its words and the files its session
// holds claims on (plannerLiveMatch): every candidate is scored with weights
// that favour words few candidates contain (title hits count three times,
// label hits twice, body hits once, each hit file 2.5); a candidate needs
// evidence of its own (two title hits, a title hit and a file hit, two file
// hits, or its whole short title), and a runner-up of the same status within
// a tenth of the best makes the answer no match.
//
// File paths are compared with "/" separators, one leading "./" dropped and
// letter case kept, as every path of the program is.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task.h"

namespace zv::planner {

struct PlMatch {
  std::optional<tasks::Task> task;  // none: no clear match
  double score = 0;
};

PlMatch plannerLiveMatch(const std::vector<tasks::Task>& candidates, std::string_view prompt,
                         const std::vector<std::string>& sessionFiles);

std::string plLiveNormFile(std::string_view path);
// Whether the session file (normal form) covers the task file (normal form).
bool plLiveFileHit(std::string_view f, std::string_view g);

}  // namespace zv::planner
