// Code links of a task: branches, commits and pull requests. A link is known
// by its key (kind "|" lower-cased value; a commit by its first 7 hex
// digits, so a short and a full hash are one link). A removal stays in the
// list as an entry marked removed; every change goes through the merge,
// after which the list holds the newest entry per key and at most 200.
//
// Thread-safety: pure functions over values (the two patterns are compiled
// once, thread-safely); callers that store the result hold tasksMu().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "projects/timeline.h"
#include "tasks/task.h"

namespace zv::tasks {

inline constexpr size_t kMaxTaskLinks = 200;

struct NormLink {
  std::string kind;
  std::string value;
};
Result<NormLink> normTaskLink(std::string_view kind, std::string_view value);
std::string taskLinkKey(std::string_view kind, std::string_view value);
std::vector<TaskLink> mergeTaskLinks(const std::vector<TaskLink>& a,
                                     const std::vector<TaskLink>& b);
// Adds (remove false) or removes one link; whether the list changed.
bool taskSetLink(Task& t, bool remove, std::string_view kind, std::string_view value,
                 std::string_view title, const OffsetTime& at, std::string_view by,
                 std::string_view autoMark);
// "kind:value" of every link not removed, joined by ", ".
std::string linksLine(const std::vector<TaskLink>& links);
// "kind:value" as agents write it.
Result<NormLink> parseLinkSpec(std::string_view spec);

// The common step of an explicit link change.
struct LinkApplied {
  bool changed = false;
  Task task;
};
Result<LinkApplied> plannerLinkApply(std::string_view kind, std::string_view value,
                                     std::string_view title, std::string_view by, bool remove,
                                     Task task, const OffsetTime& now);
// The timeline event of an explicit link change.
projects::Event linkEvent(std::string_view agent, std::string_view who, std::string_view kind,
                          std::string_view value, bool removed, const Task& t);

}  // namespace zv::tasks
