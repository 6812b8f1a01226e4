/*
 * Shares session and weekly agent reports with the team. sessionReportEnd refreshes the session
 * and its children, hands those worth sharing to agentWorkPublish, and finally lets
 * weeklyPublishDue share the weeks that are due. Both publishers stop unless sharing is on, the
 * root has a team project and the member is signed in; both store the record locally before
 * sealing it. Settings and lookups come through the replaceable functions of sharingSeams(), and a
 * time marker per week, kept in the sessions database, limits how often a week goes out.
 */
#include <charconv>

#include "base/localuser.h"
#include "base/seam.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "reports/agentreports.h"

namespace zv::reports {

namespace {

// The default usageMember answers "local" when there is no login e-mail; as it has no '@', both
// publishers stop.
bool signedIn(std::string_view member) {
  return member.find('@') != std::string_view::npos;
}

std::string weekMarkerKey(SysTime weekStart) {
  return std::string(kWeeklyMarkerPrefix) + formatLocal(weekStart, "%Y-%m-%d");
}

// The marker's time; nullopt when the week was never published.
std::optional<SysTime> readMarker(const SessionsDBPtr& sdb, const std::string& key) {
  std::optional<std::string> v;
  (void)sdb->sessions()->view([&](kv::Tx& tx) -> Status {
    if (kv::Bucket* b = tx.bucket(kReportsIDBucket)) v = b->get(key);
    return Status::ok();
  });
  if (!v) return std::nullopt;
  int64_t ns = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), ns);
  // A marker that is not a whole decimal number reads as the clock's epoch. That is older than
  // both limits in weeklyPublishDue, so the week counts as due and a successful publish rewrites
  // the marker.
  if (ec != std::errc() || p != v->data() + v->size() || v->empty()) return SysTime{};
  return fromUnixNano(ns);
}

void writeMarker(const SessionsDBPtr& sdb, const std::string& key, SysTime now) {
  (void)sdb->sessions()->update([&](kv::Tx& tx) -> Status {
    Result<kv::Bucket*> b = tx.createBucketIfNotExists(kReportsIDBucket);
    if (!b) return b.status();
    return (*b)->put(key, std::to_string(unixNano(now)));
  });
}

void storeShared(const SessionsDBPtr& sdb, const Report& rec) {
  std::lock_guard lk(reportStoreMu());
  (void)putReport(sdb, rec);
}

// Applied at each read, so setSharingSeams({}) brings the defaults back. planTaskOf and
// depsEarlyLine get no default: callers must test them before the call.
SharingSeams withDefaults(SharingSeams s) {
  if (!s.shareAgentsOn) s.shareAgentsOn = [] { return false; };
  if (!s.usageMember)
    s.usageMember = [] {
      std::string e = asciiLower(trimSpace(loginIdentity().email));
      return e.empty() ? std::string("local") : e;
    };
  if (!s.teamReportKeys)
    s.teamReportKeys = [](std::string_view t) { return fetchTeamReportKeys(t); };
  return s;
}

}  // namespace

void setSharingSeams(SharingSeams s) {
  projects::services().state<Seam<SharingSeams>>().set(std::move(s));
}

SharingSeams sharingSeams() {
  return withDefaults(projects::services().state<Seam<SharingSeams>>().get());
}

Report agentWorkReport(std::string_view teamProjectID, std::string_view member, SysTime now,
                       const AgentReport& rep) {
  Report s;
  // Built from the report id and the member alone, so sharing a session again yields the same id:
  // report r_x of Me@Y gives as_r_x_me@y.
  s.id = "as_" + rep.ID + "_" + asciiLower(member);
  s.projectID = std::string(teamProjectID);
  s.memberEmail = s.generatedBy = std::string(member);
  // The day the work started; the report's own day stands in when no start is known.
  s.day =
      rep.Work && rep.Work->Start != SysTime{} ? formatLocal(rep.Work->Start, "%Y-%m-%d") : rep.Day;
  s.agents = {rep.Agent};
  s.generatedAt = s.updatedAt = localOffsetTime(now);
  s.kind = "agent_session";
  Json aw = Json::object();
  if (rep.Work) aw["session"] = sessionWorkToJson(*rep.Work);
  if (rep.Vote != 0) aw["vote"] = rep.Vote;
  if (!rep.Notes.empty()) aw["notes"] = rep.Notes;
  s.agentWork = std::move(aw);
  return s;
}

Report agentWeekReport(std::string_view teamProjectID, std::string_view member, SysTime now,
                       const WeeklyReport& w) {
  // The rendered Markdown is left out of the shared record; w itself stays unchanged.
  WeeklyReport copy = w;
  copy.markdown.clear();
  copy.member = std::string(member);
  Report s;
  std::string compact;
  for (char c : w.week)
    if (c != '-') compact += c;
  s.id = "aw_" + compact + "_" + asciiLower(member);
  s.projectID = std::string(teamProjectID);
  s.memberEmail = s.generatedBy = std::string(member);
  s.day = w.week;
  for (const WeeklyAgent& a : w.agents)
    s.agents.push_back(a.agent);
  s.generatedAt = s.updatedAt = localOffsetTime(now);
  s.kind = "agent_week";
  s.agentWork = Json{{"week", weeklyReportToJson(copy)}};
  return s;
}

projects::TeamShareResult agentWorkSeal(const std::string& root, const std::string& teamID,
                                        const Report& r) {
  return publishReport(root, teamID, r);
}

void agentWorkPublish(const std::string& root, const AgentReport& rep, SysTime now) {
  if (!rep.Work) return;
  const SharingSeams seams = sharingSeams();
  if (!seams.shareAgentsOn()) return;
  std::optional<projects::TeamProjectRef> team = projects::teamProjectForRoot(root);
  if (!team) return;
  const std::string member = seams.usageMember();
  if (!signedIn(member)) return;
  SessionsDBPtr sdb = projects::sessionsDBFor(root);
  if (!sdb) return;
  Report rec = agentWorkReport(team->teamProjectID, member, now, rep);
  if (seams.planTaskOf) {
    std::string task = seams.planTaskOf(root, sdb, rep.Work->Session);
    // A subagent without a plan task of its own takes its parent's.
    if (task.empty() && !rep.Work->Parent.empty())
      task = seams.planTaskOf(root, sdb, rep.Work->Parent);
    if (!task.empty()) rec.agentWork["plan_task"] = task;
  }
  storeShared(sdb, rec);
  (void)agentWorkSeal(root, team->teamID, rec);
}

void weeklyPublishDue(const std::string& root, const SessionsDBPtr& sdb, SysTime now) {
  if (!sdb) return;
  const SharingSeams seams = sharingSeams();
  if (!seams.shareAgentsOn()) return;
  std::optional<projects::TeamProjectRef> team = projects::teamProjectForRoot(root);
  if (!team) return;
  const std::string member = seams.usageMember();
  if (!signedIn(member)) return;
  const SysTime thisWeek = weekBounds(now).first;
  // Three days before this week's start is well inside the week before, even when a clock change
  // makes a day an hour shorter or longer; weekBounds then finds that week's start.
  const SysTime lastWeek = weekBounds(thisWeek - std::chrono::hours(24 * 3)).first;
  for (SysTime week : {lastWeek, thisWeek}) {
    const std::string key = weekMarkerKey(week);
    std::optional<SysTime> marker = readMarker(sdb, key);
    if (marker) {
      // A closed week is due until it has been shared after its end, the running week at most once
      // an hour. On Monday 09:00 a marker from Saturday lets last week out one final time. At
      // 09:30 both markers say 09:00, which is past Monday 00:00 and less than an hour old, so
      // neither week goes out.
      if (week == lastWeek && *marker >= thisWeek) continue;
      if (week == thisWeek && *marker > now - std::chrono::hours(1)) continue;
    }
    WeeklyReport w = weeklyFor(root, sdb, week, now);
    // No marker is written here, so a week that is still empty is looked at again on the next
    // call.
    if (w.reports == 0 && w.tasks.done == 0 && w.tasks.planned == 0) continue;
    Report rec = agentWeekReport(team->teamProjectID, member, now, w);
    storeShared(sdb, rec);
    projects::TeamShareResult res = agentWorkSeal(root, team->teamID, rec);
    // A failed publish leaves the old marker, so the next call tries again; a queued one counts as
    // done.
    if (res.shared || res.queued) writeMarker(sdb, key, now);
  }
}

void sessionReportEnd(const std::string& root, std::string_view code, SysTime now) {
  SessionsDBPtr sdb = projects::sessionsDBFor(root);
  if (!sdb) return;
  auto [rep, ok] = sessionReportRefresh(root, sdb, code, now);
  if (!ok) return;
  if (rep.Work) {
    for (const std::string& child : rep.Work->Children) {
      auto [c, cok] = sessionReportRefresh(root, sdb, child, now);
      if (cok && c.Work && !workEmpty(*c.Work)) agentWorkPublish(root, c, now);
    }
    // Unlike a child, the session itself is also shared when its work is empty but the agent has
    // voted.
    if (!workEmpty(*rep.Work) || rep.Vote > 0) agentWorkPublish(root, rep, now);
  }
  // Comes last, when the refreshed reports of this session and its children have already been
  // written.
  weeklyPublishDue(root, sdb, now);
}

}  // namespace zv::reports
