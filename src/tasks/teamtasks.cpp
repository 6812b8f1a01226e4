/*
 * Carries task changes between the machines of a team. Outgoing, publishTask reduces a task to its
 * team form and hands it to the team event log; incoming, applyTeamEventPayload picks a path by
 * event kind, decodes the payload and applies it to the local store. Both task appliers work out
 * the author's standing first, change the store under tasksMu(), and write the history rows after
 * releasing it. Refused events answer ok, so an error means a bad payload or a store that failed.
 * The report kinds go to functions installed through setTeamReportAppliers.
 */
#include "tasks/teamtasks.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"
#include "tasks/changes.h"
#include "web/uiprefs.h"

namespace zv::tasks {

namespace {

std::string lowerTrimmed(std::string_view s) {
  return asciiLower(trimSpace(s));
}

TaskHistoryEntry row(const std::string& taskID, const OffsetTime& ts, const std::string& actor,
                     std::string field, std::string oldV, std::string newV) {
  TaskHistoryEntry h;
  h.TaskID = taskID;
  h.TS = ts;
  h.Actor = actor;
  h.Field = std::move(field);
  h.Old = std::move(oldV);
  h.New = std::move(newV);
  return h;
}

}  // namespace

// Empty key and by are left out, while id and deleted_at are written even when unset.
Json taskDeletePayloadToJson(const TaskDeletePayload& p) {
  Json j = Json::object();
  j["id"] = p.id;
  if (!p.key.empty()) j["key"] = p.key;
  j["deleted_at"] = formatOffsetTime(p.deletedAt);
  if (!p.by.empty()) j["by"] = p.by;
  return j;
}

// A field that is absent or null keeps its default, while one of another type fails the whole
// payload. An empty id is accepted here; applyRemoteTaskDelete turns it into a no-op.
Result<TaskDeletePayload> decodeTaskDeletePayload(std::string_view text) {
  Result<Json> j = parseJSON(text);
  if (!j) return j.status();
  if (!j->is_object()) return Status::error("task deletion: not a JSON object");
  TaskDeletePayload p;
  auto text_of = [&](const char* k, std::string& out) -> Status {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return Status::ok();
    if (!it->is_string()) return Status::error(std::string("task deletion: ") + k + " is no text");
    out = it->get<std::string>();
    return Status::ok();
  };
  std::string at;
  for (auto [k, out] :
       {std::pair{"id", &p.id}, {"key", &p.key}, {"by", &p.by}, {"deleted_at", &at}}) {
    Status s = text_of(k, *out);
    if (!s.isOk()) return s;
  }
  // An absent time leaves deletedAt at its default, and applyRemoteTaskDelete then uses the time
  // of receipt. A time that is present but unreadable is an error.
  if (!at.empty()) {
    Result<OffsetTime> t = parseOffsetTime(at);
    if (!t) return Status::error("task deletion: deleted_at: " + t.message());
    p.deletedAt = *t;
  }
  return p;
}

bool teamIsPerson(std::string_view text) {
  std::string_view author = trimSpace(text);
  if (author.find('@') != std::string_view::npos) return true;
  if (author.empty()) return false;
  for (char c : author)
    if (c < '0' || c > '9') return false;
  return true;
}

Task taskForTeam(const Task& in, bool agentSharing) {
  Task t = in;
  if (agentSharing) return t;
  t.ProgressNote.clear();
  t.ProgressBy.clear();
  t.ProgressFiles.clear();
  t.TakenBy.clear();
  t.OriginAgent.clear();
  // An update by a non-person stays in the list, so the team still sees that it happened, but
  // loses its label and note. A blank By also becomes "agent" here, unlike UserPlanBy and StatusBy
  // below, where blank stays blank.
  for (TaskUpdate& u : t.Updates) {
    if (teamIsPerson(u.By)) continue;
    u.By = "agent";
    u.Note.clear();
  }
  std::erase_if(t.Variations, [](const TaskVariation& v) { return !teamIsPerson(v.By); });
  std::erase_if(t.Links, [](const TaskLink& l) { return l.Auto == "session"; });
  if (!t.UserPlanBy.empty() && !teamIsPerson(t.UserPlanBy)) t.UserPlanBy = "agent";
  if (!t.StatusBy.empty() && !teamIsPerson(t.StatusBy)) t.StatusBy = "agent";
  return t;
}

bool agentSharingOn() {
  web::UIPrefs p = web::uiPrefsSnapshot();
  auto it = p.find("share_agents");
  return it != p.end() && it->second == "on";
}

// The folder is looked up first, so a project without a team costs no copy or encoding and answers
// a default result.
projects::TeamShareResult publishTask(const std::string& root, const Task& t) {
  if (!projects::teamProjectForRoot(root)) return {};
  Json payload = taskToJson(taskForTeam(t, agentSharingOn()));
  return projects::publishTeamEvent(root, "task", payload);
}

// True when both texts are the same identity, or when one team member has author as user ID and
// email as address. A blank on either side matches nothing, so a task without an assignee or
// creator belongs to nobody.
bool teamAuthorMatches(const std::string& teamID, const std::string& author,
                       const std::string& email) {
  const std::string a = lowerTrimmed(author), e = lowerTrimmed(email);
  if (a.empty() || e.empty()) return false;
  if (a == e) return true;
  std::optional<projects::TeamInfo> team = projects::teamByID(teamID);
  if (!team) return false;
  for (const projects::TeamMember& m : team->members)
    if (lowerTrimmed(m.Email) == e && lowerTrimmed(m.UserID) == a) return true;
  return false;
}

std::string taskAuthorRole(const std::string& teamID, const std::string& author, bool authed,
                           const Task* local, const Task& received) {
  if (!authed) return "";
  if (projects::teamAuthorIsAdmin(teamID, author)) return "admin";
  // With a local copy, its assignee decides. Reading the received one instead would let a sender
  // gain the role by naming themselves in the event; it counts only for a task this machine does
  // not hold yet.
  const std::string& assignee = local ? local->AssigneeEmail : received.AssigneeEmail;
  if (!trimSpace(assignee).empty() && teamAuthorMatches(teamID, author, assignee))
    return "assignee";
  return "";
}

// Runs from read to write under one hold of tasksMu(), so no other holder can change the task
// between the comparison and the store. Rows are gathered meanwhile and written at the end; a
// failed put returns before that, leaving no history of a change that was not stored.
Status applyRemoteTask(const SessionsDBPtr& db, const std::string& teamID,
                       const std::string& author, bool authed, Task received) {
  if (!db) return Status::error("no project store");
  received.ID = std::string(trimSpace(received.ID));
  if (received.ID.empty()) return Status::error("remote task has no id");
  std::vector<TaskHistoryEntry> rows;
  {
    std::lock_guard lk(tasksMu());
    std::optional<Task> local = getTask(db, received.ID);
    received.PendingSend = false;
    if (received.UpdatedBy.empty()) received.UpdatedBy = author;
    const std::string role =
        taskAuthorRole(teamID, author, authed, local ? &*local : nullptr, received);
    // An assignee speaks only for themselves: a person named as the author
    // of the change must be the one who sealed it.
    if (role == "assignee" && teamIsPerson(received.UpdatedBy) &&
        !teamAuthorMatches(teamID, author, received.UpdatedBy))
      received.UpdatedBy = author;
    // CreatedBy comes from the sender, so it must also agree with the local copy when there is
    // one. Otherwise an assignee could claim a task, and with it the right to re-plan, by
    // rewriting its creator.
    const bool ownTask =
        role == "assignee" && received.Source == "zorvane" &&
        teamAuthorMatches(teamID, author, received.CreatedBy) &&
        (!local || equalFold(trimSpace(local->CreatedBy), trimSpace(received.CreatedBy)));
    // Not an error for the caller: the event is logged and dropped, and the store stays as it was.
    if (role.empty()) {
      logLine("task " + received.ID + " from " + quoteQ(author) +
              " ignored \xE2\x80\x94 only an owner/admin or the assignee may change a task");
      return Status::ok();
    }
    const OffsetTime now = offsetNow();
    if (local) {
      bool planAllowed = role == "admin" || ownTask;
      const bool planDiffers = taskPlanFieldsDiffer(*local, received);
      // The assignee's own task stays theirs: a plan that hands it to
      // somebody else is refused whole.
      const bool handsOver = role == "assignee" && !received.AssigneeEmail.empty() &&
                             !teamAuthorMatches(teamID, author, received.AssigneeEmail);
      // Time of the plan group, falling back to UpdatedAt for a task without PlanAt.
      auto clock = [](const Task& t) { return t.PlanAt.isZero() ? t.UpdatedAt : t.PlanAt; };
      bool superseded = false;
      // A refused handover is kept as superseded only if its plan differs from the local one.
      // Otherwise a differing plan must be strictly later than the local plan: with both at 10:00,
      // the received one is recorded as superseded.
      if (planAllowed && handsOver) {
        planAllowed = false;
        superseded = planDiffers;
      } else if (planAllowed && planDiffers && !(clock(received) > clock(*local))) {
        superseded = true;
      }
      // The row keeps the whole received task as its old value, and is added even if the merge
      // below changes nothing.
      if (superseded)
        rows.push_back(
            row(received.ID, now, received.UpdatedBy, "superseded", encodeTask(received), ""));
      Task merged = mergeTaskGroups(planAllowed, role == "admin", *local, received);
      // Comparing with the merged task, not the received one, gives rows for what really changed
      // here. An event that brings nothing new causes no write and no field rows.
      std::vector<TaskChange> changes = taskFieldDiff(*local, merged);
      if (!changes.empty()) {
        Status st = putTaskRaw(db, merged);
        if (!st.isOk()) return st;
        for (const TaskChange& c : changes)
          rows.push_back(row(received.ID, merged.UpdatedAt, received.UpdatedBy, c.field, c.oldValue,
                             c.newValue));
      }
    } else if (role == "admin" || ownTask) {
      Status st = putTaskRaw(db, received);
      if (!st.isOk()) return st;
      rows.push_back(row(received.ID, received.UpdatedAt, received.UpdatedBy, "created", "",
                         received.Key + " " + received.Title));
    }
  }
  for (TaskHistoryEntry& h : rows)
    putTaskHistory(db, std::move(h));
  return Status::ok();
}

// Unlike a task change, a deletion has no assignee path: an author who is not an accepted admin
// gets ok and nothing happens. The same goes for a task already gone, so a repeated deletion adds
// no second history row.
Status applyRemoteTaskDelete(const SessionsDBPtr& db, const std::string& teamID,
                             const std::string& author, bool authed, const TaskDeletePayload& p) {
  const std::string id(trimSpace(p.id));
  if (!db || id.empty() || !authed || !projects::teamAuthorIsAdmin(teamID, author))
    return Status::ok();
  std::string snapshot;
  {
    std::lock_guard lk(tasksMu());
    std::optional<Task> local = getTask(db, id);
    if (!local) return Status::ok();
    // Taken before the delete, since afterwards the history row is where this copy of the task
    // remains.
    snapshot = encodeTask(*local);
    Status st = deleteTaskRaw(db, id);
    if (!st.isOk()) return st;
  }
  putTaskHistory(
      db, row(id, p.deletedAt.isZero() ? offsetNow() : p.deletedAt, p.by, "deleted", snapshot, ""));
  return Status::ok();
}

// Replaces both appliers together; a member left empty makes its kind a no-op.
void setTeamReportAppliers(TeamReportAppliers a) {
  projects::services().state<Seam<TeamReportAppliers>>().set(std::move(a));
}

Status applyTeamEventPayload(const SessionsDBPtr& db, const std::string& teamID,
                             const std::string& kind, const std::string& author, bool authed,
                             std::string_view payload) {
  if (kind == "report" || kind == "report_sealed") {
    if (!authed || !projects::teamAuthorIsAdmin(teamID, author)) return Status::ok();
    // Holding this pointer keeps the appliers alive during the call, as fn below is a reference
    // into them.
    std::shared_ptr<const TeamReportAppliers> a =
        projects::services().state<Seam<TeamReportAppliers>>().ref();
    const TeamPayloadApplier& fn = kind == "report" ? a->report : a->sealed;
    return fn ? fn(db, teamID, payload) : Status::ok();
  }
  // Decoding comes before any check of the author, so a malformed payload answers its error
  // whoever sent it.
  if (kind == "task") {
    Result<Task> t = decodeTask(payload);
    if (!t) return t.status();
    return applyRemoteTask(db, teamID, author, authed, std::move(*t));
  }
  if (kind == "task_delete") {
    Result<TaskDeletePayload> p = decodeTaskDeletePayload(payload);
    if (!p) return p.status();
    return applyRemoteTaskDelete(db, teamID, author, authed, *p);
  }
  return Status::ok();
}

}  // namespace zv::tasks
