/*
 * Resolves dependency keys against an index of the plan and turns the result into JSON, waiting
 * rows, alerts and text for agents. The rows, alerts and text lines all go through taskDepsOf,
 * which takes progress from the plan facts and the end and lateness from dueEndOf, so they agree
 * on what counts as ready or late. The index holds raw pointers to tasks, so the plan it was built
 * from must stay alive and unchanged while it is used. Functions that walk a whole plan build the
 * index once and reuse it for each task.
 */
#include "tasks/depstates.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/civildate.h"
#include "base/text.h"
#include "tasks/agentlive.h"
#include "tasks/deps.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

namespace zv::tasks {

namespace {

std::string localText(SysTime t) {
  return formatOffsetTime(localOffsetTime(t));
}

// A dot anywhere counts, so ".github" is taken for a file name just as "main.go" is.
bool hasExtension(std::string_view name) {
  return name.find('.') != std::string_view::npos;
}

// The folder a path stands for ("" when it names none).
std::string folderOf(std::string_view raw) {
  std::string p(trimSpace(raw));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, "/**") == 0) p.resize(p.size() - 3);
  if (p.empty() || p == ".") return "";
  const size_t slash = p.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  // Without a trailing slash the last part is taken for a file and dropped: "src/app" gives
  // "src/". A single name has no parent to fall back on, so "docs" stays a folder and "main.go"
  // gives nothing.
  if (hasExtension(last) || p.back() != '/') {
    if (slash == std::string::npos) {
      if (hasExtension(p)) return "";
    } else {
      p.resize(slash);
      if (p.empty()) return "";
    }
  }
  // Dropping the slash here and adding one at the end gives each folder a single spelling, which
  // lets the set in taskDepsFolders merge duplicates. A lone "/" becomes empty and names no
  // folder.
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p == ".") return "";
  return p + "/";
}

}  // namespace

// The members on, pct and state are written even when empty or 0; the others appear only when set.
// A default time means not set.
Json taskDepToJson(const TaskDep& d) {
  Json j = Json::object();
  j["on"] = d.On;
  if (!d.TaskID.empty()) j["task_id"] = d.TaskID;
  if (!d.Title.empty()) j["title"] = d.Title;
  if (!d.Who.empty()) j["who"] = d.Who;
  j["pct"] = d.Pct;
  j["state"] = d.State;
  if (!d.Due.empty()) j["due"] = d.Due;
  if (d.End != SysTime{}) j["end"] = localText(d.End);
  if (d.Confirmed != SysTime{}) j["confirmed_at"] = localText(d.Confirmed);
  return j;
}

views::OVPlanFacts ovFactsOf(const Task& t) {
  views::OVPlanFacts f;
  f.source = t.Source;
  f.origin = t.Origin;
  f.assignedBy = t.AssignedBy;
  f.createdBy = t.CreatedBy;
  f.assigneeEmail = t.AssigneeEmail;
  f.startDate = t.StartDate;
  f.dueDate = t.DueDate;
  f.userStart = t.UserStart;
  f.userDue = t.UserDue;
  f.userPlanBy = t.UserPlanBy;
  f.autoCreated = t.AutoCreated;
  f.plannedPct = t.PlannedPct;
  f.status = t.Status;
  // The time decides whether a measured value exists, since a percentage of 0 could also be a real
  // measurement.
  f.actualSet = !t.ActualAt.isZero();
  f.actualPct = t.ActualPct;
  f.progressAgent = t.ProgressAgent;
  f.checkItems = t.Checklist.size();
  for (const CheckItem& c : t.Checklist)
    if (c.Done) ++f.checkDone;
  return f;
}

namespace {

// taskDueEnd over the task's facts, made once by the caller.
TaskDueEnd dueEndOf(const views::plHoursCfg& cfg, SysTime now, const Task& t,
                    const views::OVPlanFacts& f) {
  auto [m, u] = views::ovPlans(cfg, f);
  TaskDueEnd out;
  // The window that goes with UserDue wins over the one that goes with DueDate, and end and text
  // are taken from the same side. The text can be empty although an end exists, so callers must
  // not use it to tell whether there is a due end.
  if (u) {
    out.end = u->To;
    out.due = t.UserDue;
  } else if (m) {
    out.end = m->To;
    out.due = t.DueDate;
  }
  // Returning here leaves late false even when the confirmation came after the due end. A task
  // that is done but not confirmed goes on to the checks below and can still be late.
  if (t.Status == "done" && t.Confirmed) {
    if (!t.ConfirmedAt.isZero()) out.end = t.ConfirmedAt.time;
    return out;
  }
  // A task without a due end cannot be overdue, and at the exact end it is not late yet.
  out.late = out.end != SysTime{} && now > out.end;
  // Lagging progress makes a task late before its end: with 50 expected, 45 is late and 46 is not.
  if (std::optional<int64_t> exp = views::ovExpectedAt(m, u, now);
      exp && *exp - views::ovRealPct(f) >= 5)
    out.late = true;
  return out;
}

}  // namespace

TaskDueEnd taskDueEnd(const views::plHoursCfg& cfg, SysTime now, const Task& t) {
  return dueEndOf(cfg, now, t, ovFactsOf(t));
}

// Returns one entry per key, in the order of the list. A key the plan does not have keeps an empty
// TaskID, 0 percent and the state "wait", and callers recognise it by that empty TaskID.
std::vector<TaskDep> taskDepsOf(const TaskKeyIndex& index, const views::plHoursCfg& cfg,
                                SysTime now, const Task& t) {
  std::vector<TaskDep> out;
  out.reserve(t.DependsOn.size());
  std::string key;
  for (const std::string& on : t.DependsOn) {
    TaskDep d;
    d.On = on;
    d.State = "wait";
    auto it = index.find(std::string(toLowerInto(trimSpace(on), key)));
    if (it != index.end()) {
      const Task& dep = *it->second;
      // The facts are made once and serve both the percentage and the due end, so the two rest on
      // the same reading.
      const views::OVPlanFacts facts = ovFactsOf(dep);
      d.Pct = views::ovRealPct(facts);
      d.TaskID = dep.ID;
      d.Title = dep.Title;
      d.Who = dep.AssigneeEmail;
      TaskDueEnd e = dueEndOf(cfg, now, dep, facts);
      d.End = e.end;
      d.Due = std::move(e.due);
      if (dep.Status == "done" && dep.Confirmed) {
        d.State = "ready";
        d.Confirmed = dep.ConfirmedAt.time;
      } else if (e.late) {
        d.State = "late";
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string whoShort(std::string_view who) {
  std::string s(trimSpace(who));
  // The position must be above 0, so "@x.io" stays whole instead of becoming empty.
  if (size_t at = s.find('@'); at != std::string::npos && at > 0) s.resize(at);
  if (s.empty()) return "?";
  // Only ASCII letters are raised; a name that starts with a multi-byte character is left as it
  // is.
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::vector<views::OVWait> taskWaits(const std::vector<Task>& plan, std::string_view me, bool all,
                                     const views::plHoursCfg& cfg, SysTime now) {
  const TaskKeyIndex index = taskDepsByKey(plan);
  std::vector<views::OVWait> rows;
  for (const Task& t : plan) {
    if (t.DependsOn.empty() || t.Status == "done") continue;
    // An empty viewer matches everyone, so each row is then both mine and for me.
    const bool mine = me.empty() || equalFold(t.AssigneeEmail, me);
    for (TaskDep& d : taskDepsOf(index, cfg, now, t)) {
      if (d.TaskID.empty() || d.State == "ready") continue;
      const bool forMe = me.empty() || equalFold(d.Who, me);
      if (!mine && !forMe && !all) continue;
      views::OVWait w;
      w.Task = t.Key;
      w.TaskID = t.ID;
      w.Title = t.Title;
      w.Assignee = t.AssigneeEmail;
      w.Status = t.Status;
      w.On = d.On;
      w.OnID = d.TaskID;
      w.OnTitle = d.Title;
      w.Who = d.Who;
      w.Pct = d.Pct;
      w.State = d.State;
      w.Due = d.Due;
      w.Mine = mine;
      w.ForMe = forMe;
      rows.push_back(std::move(w));
    }
  }
  // Late rows come first, then task keys in byte order, which puts "T-10" before "T-2". The
  // comparison is consistent because only "late" and "wait" get this far; a third state would
  // break it. The stable sort keeps a task's dependencies in their listed order within a state.
  std::stable_sort(rows.begin(), rows.end(), [](const views::OVWait& a, const views::OVWait& b) {
    if (a.State == b.State) return a.Task < b.Task;
    return a.State == "late" && b.State != "late";
  });
  return rows;
}

// The personal plan is returned whenever there is a store; the team's plan comes before it, and
// only for a project with a team. The owner is the team member whose tasks count.
std::vector<TaskDepsPlan> taskDepsStores(const std::string& root, const SessionsDBPtr& sdb) {
  std::vector<TaskDepsPlan> out;
  if (!sdb) return out;
  if (views::OVTeam team = views::ovTeamOf(root); team.team)
    out.push_back({listTasks(sdb), toLower(team.me)});
  out.push_back({listMyTasks(sdb), ""});
  return out;
}

std::vector<projects::Alert> alertsDeps(const projects::AlertProject& p, SysTime now) {
  std::vector<projects::Alert> out;
  if (!p.DB) return out;
  const views::plHoursCfg cfg = views::plannerHoursCfg(p.Root);
  // Stands in for a missing due text in the key of a late alert, so such an alert gets a new key
  // each local day.
  const std::string today = formatCivilDate(localCivil(now).date);
  for (const TaskDepsPlan& plan : taskDepsStores(p.Root, p.DB)) {
    const TaskKeyIndex index = taskDepsByKey(plan.plan);
    for (const Task& t : plan.plan) {
      if (t.DependsOn.empty() || t.Status == "done") continue;
      if (!plan.owner.empty() && !equalFold(t.AssigneeEmail, plan.owner)) continue;
      for (const TaskDep& d : taskDepsOf(index, cfg, now, t)) {
        std::map<std::string, std::string> params{{"task", t.Key},
                                                  {"on", d.On},
                                                  {"who", whoShort(d.Who)},
                                                  {"pct", std::to_string(d.Pct)},
                                                  {"title", compactText(d.Title, 80)}};
        projects::Alert a;
        a.Project = p.ID;
        a.Kind = "dependency";
        a.Route = "timeline";
        a.Detail = d.On + " " + params["title"];
        // The limit is exclusive: a confirmation exactly 7 days old raises nothing. Neither does a
        // confirmed task without a confirmation time.
        if (d.State == "ready" && d.Confirmed != SysTime{} &&
            now - d.Confirmed < kDepReadyAlertFor) {
          // The confirmation's seconds are part of the key, so confirming again at another time
          // gives a different alert.
          a.sub = t.ID + "|" + d.TaskID + "|ok|" +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     d.Confirmed.time_since_epoch())
                                     .count());
          a.Severity = "info";
          a.Title = d.On + " is confirmed: " + t.Key + " can go on";
          a.Fix = "Open " + t.Key + " in the overview and start it.";
          a.LangKey = "app.alerts.dependency_ok";
        } else if (d.State == "late") {
          params["due"] = d.Due;
          a.sub = t.ID + "|" + d.TaskID + "|late|" + (d.Due.empty() ? today : d.Due);
          a.Severity = "warn";
          a.Title = d.On + " is late: " + t.Key + " waits (" + params["who"] + ", " +
                    params["pct"] + " %)";
          a.Fix = "Talk with " + params["who"] + " or move the plan of " + t.Key + ".";
          a.LangKey = "app.alerts.dependency_late";
        } else {
          // Reached by a dependency that is on time, by an older confirmation and by an unknown
          // key, whose state is "wait". An alert therefore has a TaskID in its key.
          continue;
        }
        a.Key = p.ID + "|dependency|" + a.sub;
        // The move has to come last, because the detail, title and fix texts above read from
        // params.
        a.Params = std::move(params);
        out.push_back(std::move(a));
      }
    }
  }
  return out;
}

// The set removes duplicates and sorts, so the folders kept by the cut do not depend on the order
// of the paths.
std::vector<std::string> taskDepsFolders(const std::vector<std::string>& paths) {
  std::set<std::string> dirs;
  for (const std::string& p : paths)
    if (std::string d = folderOf(p); !d.empty()) dirs.insert(std::move(d));
  std::vector<std::string> out(dirs.begin(), dirs.end());
  if (out.size() > kDepUpstreamDirs) out.resize(kDepUpstreamDirs);
  return out;
}

std::vector<std::string> taskDepsUpstreamDirs(const std::string& root, const SessionsDBPtr& sdb,
                                              SysTime now, const Task& dep) {
  std::vector<std::string> paths = dep.ProgressFiles;
  if (!root.empty() && sdb) {
    // The local pointer keeps this binding alive while its callback runs, even if another one is
    // set meanwhile. The callback may be unset; the progress files are then the sole source.
    std::shared_ptr<const LiveBinding> b = liveBinding();
    if (b->boundClaims)
      for (std::string& p : b->boundClaims(root, sdb, dep.ID, now))
        paths.push_back(std::move(p));
  }
  return taskDepsFolders(paths);
}

std::string taskDepsBriefLines(const std::string& root, const SessionsDBPtr& sdb,
                               const std::vector<Task>& shown, const std::vector<Task>& plan,
                               SysTime now) {
  // Dependencies are resolved in the whole plan and not in the shown tasks, so a blocker that is
  // not shown is still found.
  const views::plHoursCfg cfg = views::plannerHoursCfg(root);
  const TaskKeyIndex index = taskDepsByKey(plan);
  std::string lines;
  for (const Task& t : shown) {
    if (t.DependsOn.empty()) continue;
    for (const TaskDep& d : taskDepsOf(index, cfg, now, t)) {
      if (d.TaskID.empty() || d.State == "ready") continue;
      lines += "  " + t.Key + " is blocked by " + d.On + " (" + whoShort(d.Who) + ", " +
               std::to_string(d.Pct) + " %";
      if (d.State == "late") lines += ", late";
      lines += ")";
      // A resolved dependency carries no progress files, so its task is looked up again by ID.
      const Task* dep = nullptr;
      for (const Task& c : plan)
        if (c.ID == d.TaskID) dep = &c;
      if (dep)
        if (std::vector<std::string> dirs = taskDepsUpstreamDirs(root, sdb, now, *dep);
            !dirs.empty()) {
          lines += ": do not touch ";
          for (size_t i = 0; i < dirs.size(); ++i)
            lines += (i ? ", " : "") + dirs[i];
        }
      lines +=
          " \xE2\x80\x94 not a hard block: work only on what does not need it, or wait for the "
          "confirmation\n";
    }
  }
  if (lines.empty()) return "";
  return "dependencies (SPEC-UI-5):\n" + lines;
}

}  // namespace zv::tasks
