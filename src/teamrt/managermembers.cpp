/*
 * Builds the manager's member list by joining the roster, one walk over the timeline and the task
 * list. The walk sums activity under author keys, which are lower-case e-mails or user ids; each
 * roster row then claims the keys that match it, and unclaimed e-mail keys end up as former rows.
 * The handler checks access first and turns the finished rows into JSON. memberMatcher applies the
 * same kind of key comparison to a single member.
 */
#include "teamrt/managermembers.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/civildate.h"
#include "base/http_iface.h"
#include "base/text.h"
#include "projects/eventexport.h"
#include "projects/timeline.h"
#include "tasks/managerview.h"
#include "tasks/store.h"
#include "team/runtime.h"

namespace zv::teamrt {

namespace {

std::string lowerTrimmed(std::string_view s) {
  return asciiLower(trimSpace(s));
}

// What the timeline says about one author key.
struct Activity {
  std::vector<std::string> agents;  // distinct labels as found, untrimmed
  SysTime newest{};
  int64_t recent = 0;
};

}  // namespace

// The returned function owns its lower-case copies, so it may outlive both arguments. Whether the
// e-mail is this machine's identity is settled here, once, and not at each call.
std::function<bool(std::string_view)> memberMatcher(std::string_view email,
                                                    std::string_view userID) {
  std::string e = lowerTrimmed(email);
  std::string uid = lowerTrimmed(userID);
  const bool self = !e.empty() && e == lowerTrimmed(projects::teamAuthorIdentity());
  return [e = std::move(e), uid = std::move(uid), self](std::string_view author) {
    const std::string a = lowerTrimmed(author);
    // An author without text stands for this machine. After this line a is not empty, so an empty
    // e cannot match by accident.
    if (a.empty()) return self;
    return a == e || (!uid.empty() && a == uid);
  };
}

// Steps back by date, not by 720 hours: where clocks go forward on 30 March, noon on 10 April
// gives noon on 11 March, 719 hours earlier.
SysTime managerActivityCutoff(SysTime t) {
  CivilDateTime c = localCivil(t);
  c.date = civilFromDays(daysFromCivil(c.date) - 30);
  // The wall clock keeps the fraction of a second the civil time drops.
  const SysTime whole = localInstant(localCivil(t));
  return localInstant(c) + (t - whole);
}

Json managerMemberRowToJson(const ManagerMemberRow& r) {
  Json j = Json::object();
  if (!r.userID.empty()) j["user_id"] = r.userID;
  j["email"] = r.email;
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.role.empty()) j["role"] = r.role;
  j["status"] = r.status;
  j["online"] = r.online;
  if (!r.invitedAt.empty()) j["invited_at"] = r.invitedAt;
  if (!r.joinedAt.empty()) j["joined_at"] = r.joinedAt;
  j["agents"] = r.agents;
  // A row without events gets this fixed text in place of a formatted default time.
  j["last_activity"] =
      r.lastActivity == SysTime{} ? "0001-01-01T00:00:00Z" : formatRFC3339NanoUTC(r.lastActivity);
  j["events_30d"] = r.events30d;
  j["open_tasks"] = r.openTasks;
  j["tasks"] = r.tasks;
  return j;
}

Result<std::vector<ManagerMemberRow>> managerMemberRows(const tasks::ManagerCtx& c, SysTime now) {
  const std::vector<tasks::RosterMember> roster = tasks::managerRoster(c);
  const SysTime cutoff = managerActivityCutoff(now);
  std::map<std::string, Activity, std::less<>> byAuthor;
  Status walked = projects::forEachEventAsc(
      c.sdb,
      [&](const projects::Event& ev) {
        std::string key = lowerTrimmed(ev.Author);
        if (key.empty()) key = c.me;
        // Creates an empty entry for a new key, whose newest time is lower than that of later
        // events.
        Activity& a = byAuthor[key];
        if (tasks::managerIsAgentLabel(ev) &&
            std::find(a.agents.begin(), a.agents.end(), ev.Agent) == a.agents.end())
          a.agents.push_back(ev.Agent);
        if (ev.TS > a.newest) a.newest = ev.TS;
        if (ev.TS > cutoff) ++a.recent;
        return Status::ok();
      },
      projects::EventFilter{});
  // A broken walk gives no partial rows; the handler answers 500.
  if (!walked.isOk()) return walked;
  const std::vector<tasks::Task> tasks = tasks::listTasks(c.sdb);

  std::set<std::string, std::less<>> claimed;
  std::vector<ManagerMemberRow> rows;
  for (const tasks::RosterMember& m : roster) {
    // A removed member claims no key, so activity under the e-mail address can still return below
    // as a former row.
    if (m.status == "removed") continue;
    ManagerMemberRow row;
    row.userID = m.userID;
    row.email = asciiLower(m.email);
    row.name = m.name;
    row.role = m.role;
    row.status = m.status.empty() ? "active" : m.status;
    row.online = m.record.Online;
    row.invitedAt = m.record.InvitedAt;
    row.joinedAt = m.record.JoinedAt;
    // Activity under the e-mail and under the user id is added up: 3 and 2 recent events give 5. A
    // claimed key is skipped, so no event counts for two rows, nor twice when both keys are equal.
    for (const std::string& key : {row.email, asciiLower(m.userID)}) {
      if (key.empty() || claimed.count(key)) continue;
      auto it = byAuthor.find(key);
      if (it == byAuthor.end()) continue;
      claimed.insert(key);
      const Activity& a = it->second;
      row.agents.insert(row.agents.end(), a.agents.begin(), a.agents.end());
      if (a.newest > row.lastActivity) row.lastActivity = a.newest;
      row.events30d += a.recent;
    }
    std::sort(row.agents.begin(), row.agents.end());
    for (const tasks::Task& t : tasks) {
      // Tasks are matched by e-mail alone; a user id as assignee does not count.
      if (t.AssigneeEmail.empty() || asciiLower(t.AssigneeEmail) != row.email) continue;
      ++row.tasks;
      if (t.Status != "done") ++row.openTasks;
    }
    rows.push_back(std::move(row));
  }
  // std::map keeps the keys sorted.
  for (const auto& [key, a] : byAuthor) {
    // A key without "@", such as an unknown user id, gets no row.
    if (claimed.count(key) || key.find('@') == std::string::npos) continue;
    ManagerMemberRow row;
    row.email = key;
    row.status = "former";
    row.agents = a.agents;
    std::sort(row.agents.begin(), row.agents.end());
    row.lastActivity = a.newest;
    row.events30d = a.recent;
    rows.push_back(std::move(row));
  }
  return rows;
}

void apiManagerMembers(web::Response& w, web::Request&, const std::string& project) {
  std::optional<tasks::ManagerCtx> c = tasks::managerContext(w, project, true);
  if (!c) return;
  Result<std::vector<ManagerMemberRow>> rows = managerMemberRows(*c, team::teamWallNow());
  if (!rows.isOk()) return writeErr(w, 500, rows.status().message());
  Json members = Json::array();
  for (const ManagerMemberRow& r : rows.value())
    members.push_back(managerMemberRowToJson(r));
  // Admins may read the list too, but can_change_roles is true for the owner only.
  Json j{{"ok", true},
         {"team_id", c->teamID},
         {"team_name", c->team.name},
         {"role", c->role},
         {"me", c->me},
         {"can_change_roles", c->role == "owner"},
         {"allowed_domains", c->team.allowedDomains},
         {"members", std::move(members)}};
  writeJSON(w, j);
}

}  // namespace zv::teamrt
