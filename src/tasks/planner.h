// Where the tasks are that this person and their agents work on, for one
// project. A project whose folder is a team project's local folder works on
// the team's tasks (the "tasks" bucket, shared with the team) and, beside
// them, on the person's personal tasks (mytasks.h); any other project works
// on personal tasks only. A task whose source is "personal" is a personal
// task wherever it is handled: it is stored among the personal tasks and its
// events stay on this machine.
//
// The store is a small value built afresh for every call; it owns nothing,
// caches nothing and never publishes (callers that share a team task call
// publishTask themselves).
//
// Thread-safety: no lock of its own. Callers that read, change and save a
// task hold tasksMu() (store.h) from find to put and record the events after
// releasing it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "projects/timeline.h"
#include "tasks/store.h"

namespace zv::tasks {

struct PlannerStore {
  std::string root;   // the project folder as registered; events go there
  SessionsDBPtr sdb;  // the project's open databases
  bool team = false;  // the folder is a team project's local folder
  // The acting person: the team author identity lower-cased in a team store,
  // the local author identity ("local" without one) in a personal store.
  std::string identity;

  // By id or key ("#" before it and blanks around it ignored); in a team
  // store a team task wins over a personal one of the same id or key.
  std::optional<Task> find(std::string_view ref) const;
  Status put(const Task& t) const;
  // Records the event about the task: locally for a personal store or task,
  // otherwise shared with the team through the timeline.
  void event(projects::Event ev, const Task& t) const;
  // Team store: the team tasks assigned to the identity that are not done;
  // personal store: every personal task not done.
  std::vector<Task> open() const;
};

PlannerStore plannerStoreFor(const std::string& root, const SessionsDBPtr& sdb);

// The files the person edited since the moment, newest first, each once, at
// most n, read from the newest 500 file events. An author counts when it is
// empty, "local" or the identity (any author for an empty identity).
std::vector<std::string> plannerFilesSince(const SessionsDBPtr& sdb, std::string_view identity,
                                           SysTime since, size_t n);

}  // namespace zv::tasks
