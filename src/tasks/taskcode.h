// The code of each task: its linked branches, commits and pull requests,
// with the branches and commits of the project's git repository whose names
// or subjects hold the task key as a whole word, and the pull requests the
// timeline records (events of kind "pr") whose title or branch hold it.
// git runs in the project's git folder, never in a bare project root; a
// folder without git, a git failure or a time-out leaves the git sources
// empty.
//
// Thread-safety: readers only (the store, the timeline and git); no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tasks/store.h"

namespace zv::tasks {

struct GitLogRow {
  std::string hash;
  std::string shortHash;
  std::string subject;
  int64_t ts = 0;
};

struct TaskCodeCommit {
  std::string hash;
  std::string shortHash;
  std::string subject;
  int64_t ts = 0;
  std::string autoMark;
};

struct TaskCodeView {
  std::vector<std::string> branches;
  std::vector<TaskCodeCommit> commits;
  std::vector<TaskLink> prs;
};
Json taskCodeViewToJson(const TaskCodeView& v);

// Commits of all refs from the last 180 days (at most 3000).
std::vector<GitLogRow> plannerGitLog(const std::string& root);
// Local, then remote branch names; "…/HEAD" left out.
std::vector<std::string> plannerGitBranches(const std::string& root);
// The key as a whole word in any case, not next to an ASCII letter or digit.
std::string taskKeyWordRe(std::string_view key);
// Task id → its code, for the tasks with at least one branch, commit or PR.
std::map<std::string, TaskCodeView> plannerCodeFor(const std::string& root, const SessionsDBPtr& db,
                                                   const std::vector<Task>& tasks);

}  // namespace zv::tasks
