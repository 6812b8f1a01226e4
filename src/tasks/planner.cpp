/*
 * Decides for a project folder whether work goes to the team's tasks or to the person's own, and
 * directs lookups, writes and events by that choice. plannerStoreFor fixes the choice and the
 * identity once; a store kept across a change of team or sign-in would still act on the old ones.
 */
#include "tasks/planner.h"

#include <set>

#include "base/text.h"
#include "projects/teamstub.h"
#include "tasks/mytasks.h"
#include "tasks/views.h"

namespace zv::tasks {

PlannerStore plannerStoreFor(const std::string& root, const SessionsDBPtr& sdb) {
  PlannerStore s;
  s.root = root;
  s.sdb = sdb;
  s.team = projects::teamProjectForRoot(root).has_value();
  s.identity = s.team ? asciiLower(trimSpace(projects::teamAuthorIdentity()))
                      : projects::eventAuthorIdentity();
  return s;
}

std::optional<Task> PlannerStore::find(std::string_view ref) const {
  std::string_view text = trimSpace(ref);
  // One "#" is dropped after trimming: " #P-3 " becomes "P-3", and "#" alone finds nothing.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (team) {
    if (std::optional<Task> t = getTask(sdb, text)) return t;
    if (std::optional<Task> t = taskByKey(sdb, text)) return t;
  }
  if (std::optional<Task> t = getMyTask(sdb, text)) return t;
  return myTaskByKey(sdb, text);
}

// Uses the same test as event(): a personal task of a team project must stay out of the shared
// bucket and the shared timeline alike.
Status PlannerStore::put(const Task& t) const {
  if (!team || t.Source == "personal") return putMyTaskRaw(sdb, t);
  return putTaskRaw(sdb, t);
}

void PlannerStore::event(projects::Event ev, const Task& t) const {
  if (!team || t.Source == "personal") return projects::emitEventLocal(root, std::move(ev));
  projects::emitEvent(root, std::move(ev));
}

std::vector<Task> PlannerStore::open() const {
  return team ? openTasksFor(sdb, identity) : openMyTasks(sdb);
}

std::vector<std::string> plannerFilesSince(const SessionsDBPtr& sdb, std::string_view identity,
                                           SysTime since, size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  projects::EventFilter f;
  f.Since = since;
  f.Kind = "file";
  f.Limit = 500;
  const std::string me = asciiLower(trimSpace(identity));
  std::set<std::string, std::less<>> taken;
  for (const projects::Event& ev : projects::listEvents(sdb, f)) {
    // A path enters taken only when an edit of it counts, so a newer edit by someone else does not
    // hide the person's own earlier one.
    if (ev.Action != "edited" || ev.ObjectID.empty() || taken.count(ev.ObjectID)) continue;
    const std::string author = asciiLower(trimSpace(ev.Author));
    if (!me.empty() && !author.empty() && author != "local" && author != me) continue;
    taken.insert(ev.ObjectID);
    out.push_back(ev.ObjectID);
    if (out.size() >= n) break;
  }
  return out;
}

}  // namespace zv::tasks
