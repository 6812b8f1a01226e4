#include "views/projectlist.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamroles.h"
#include "projects/teamstub.h"

namespace zv::views {

namespace {

// The seen marks of the run and the team seams the counters read.
struct ListState {
  std::mutex mu;  // the marks, their load and every write of the file
  bool loaded = false;
  std::map<std::string, std::string> marks;
  std::mutex servicesMu;
  ProjectListServices services;
};

ListState& state() {
  return projects::services().state<ListState>();
}

ProjectListServices servicesCopy() {
  ListState& s = state();
  std::lock_guard lk(s.servicesMu);
  return s.services;
}

std::string markKey(const std::string& identity, const std::string& projectID) {
  return asciiLower(identity) + "|" + projectID;
}

std::string markText(SysTime t) {
  return formatOffsetTime(localOffsetTime(t));
}

// Loads the file once; the lock is held.
void unreadLoadLocked(ListState& s) {
  if (s.loaded) return;
  s.loaded = true;
  Result<std::string> text = readRegularFile(stateFile(kSeenMarksFile), 16u << 20);
  if (!text.isOk()) return;
  nlohmann::json j = nlohmann::json::parse(text.value(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  std::map<std::string, std::string> next;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return;
    next[it.key()] = it.value().get<std::string>();
  }
  s.marks = std::move(next);
}

// Writes the whole map; the lock is held.
void unreadPersistLocked(ListState& s) {
  nlohmann::json j = nlohmann::json::object();  // keys in ascending order
  for (const auto& [k, v] : s.marks)
    j[k] = v;
  std::string text;
  try {
    text = j.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  Status st = writeFileAtomic(stateFile(kSeenMarksFile), text, 0600);
  if (!st.isOk()) logf("cannot persist project seen marks: {}", st.message());
}

}  // namespace

Json unreadCountsToJson(const UnreadCounts& u) {
  Json j = Json::object();
  j["total"] = u.Total;
  j["chat"] = u.Chat;
  j["tasks"] = u.Tasks;
  j["standups"] = u.Standups;
  j["locks"] = u.Locks;
  j["connectors"] = u.Connectors;
  return j;
}

Json projectRowToJson(const ProjectRow& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["path"] = r.Path;
  if (r.Shared) j["shared"] = true;
  if (!r.TeamID.empty()) j["team_id"] = r.TeamID;
  if (!r.TeamName.empty()) j["team_name"] = r.TeamName;
  if (!r.TeamRole.empty()) j["team_role"] = r.TeamRole;
  j["app_role"] = r.AppRole;
  if (!r.ShareMode.empty()) j["share_mode"] = r.ShareMode;
  j["unread"] = unreadCountsToJson(r.Unread);
  return j;
}

void setProjectListServices(ProjectListServices s) {
  ListState& st = state();
  std::lock_guard lk(st.servicesMu);
  st.services = std::move(s);
}

std::pair<SysTime, bool> unreadSeenAt(const std::string& identity, const std::string& projectID,
                                      SysTime now) {
  ListState& s = state();
  std::lock_guard lk(s.mu);
  unreadLoadLocked(s);
  std::string key = markKey(identity, projectID);
  if (auto it = s.marks.find(key); it != s.marks.end())
    if (Result<SysTime> t = parseRFC3339(it->second); t.isOk()) return {t.value(), false};
  s.marks[key] = markText(now);
  unreadPersistLocked(s);
  return {now, true};
}

void setUnreadSeen(const std::string& identity, const std::string& projectID, SysTime t) {
  ListState& s = state();
  std::lock_guard lk(s.mu);
  unreadLoadLocked(s);
  std::string key = markKey(identity, projectID);
  if (auto it = s.marks.find(key); it != s.marks.end())
    if (Result<SysTime> old = parseRFC3339(it->second); old.isOk() && t <= old.value()) return;
  s.marks[key] = markText(t);
  unreadPersistLocked(s);
}

std::string classifyUnreadEvent(const std::string& me, const projects::Event& ev) {
  std::string author = asciiLower(trimSpace(ev.Author));
  if (author.empty() || author == "local") return "";
  std::string meLower = asciiLower(me);
  if (author == meLower) return "";
  if (ev.Kind == "task" && (ev.Action == "created" || ev.Action == "updated" ||
                            ev.Action == "sent" || ev.Action == "sent_back")) {
    if (!meLower.empty() &&
        asciiLower(ev.Summary).find("\xE2\x86\x92 " + meLower) != std::string::npos)
      return "tasks";
    return "";
  }
  if (ev.Kind == "manager" && ev.Action == "confirmed") return "standups";
  if (ev.Kind == "lock" && ev.Action == "refused") return "locks";
  return "";
}

UnreadCounts projectUnread(const projects::SessionsDBPtr& sdb, const std::string& teamProjectID,
                           const std::string& me, SysTime since) {
  UnreadCounts u;
  if (!sdb) return u;
  projects::EventFilter f;
  f.Since = since;
  f.Limit = kUnreadEventLimit;
  for (const projects::Event& ev : projects::listEvents(sdb, f)) {
    if (ev.TS <= since) continue;
    std::string c = classifyUnreadEvent(me, ev);
    if (c == "tasks") ++u.Tasks;
    if (c == "standups") ++u.Standups;
    if (c == "locks") ++u.Locks;
  }
  ProjectListServices svc = servicesCopy();
  if (!teamProjectID.empty() && svc.listChatMessagesWhere) {
    for (const TeamChatMessage& m : svc.listChatMessagesWhere(sdb, teamProjectID))
      if (m.CreatedAt > since && !equalFold(m.Author, me)) ++u.Chat;
  }
  if (svc.publishedConnectorStatus) {
    for (const ConnectorStatusReport& rep : svc.publishedConnectorStatus(sdb))
      for (const ConnectorItem& it : rep.Items)
        if (!it.LastError.empty() && it.LastErrorAt > since) ++u.Connectors;
  }
  u.Total = u.Chat + u.Tasks + u.Standups + u.Locks + u.Connectors;
  return u;
}

UnreadCounts projectUnreadFor(const AppProject& p, SysTime now) {
  std::string me = projects::teamAuthorIdentity();
  auto [since, first] = unreadSeenAt(me, p.ID, now);
  if (first) return {};
  projects::SessionsDBPtr sdb = projects::sdbOpenFor(p.Path);
  if (!sdb) return {};
  std::string teamProjectID;
  if (std::optional<projects::TeamProjectRef> t = projects::teamProjectForRoot(p.Path))
    teamProjectID = t->teamProjectID;
  return projectUnread(sdb, teamProjectID, me, since);
}

void apiProjects(web::Request& /*r*/, HttpResponse& w) {
  std::vector<ProjectRow> rows;
  for (const AppProject& p : enabledProjects()) {
    ProjectRow row;
    row.ID = p.ID;
    row.Name = p.Name;
    row.Path = p.Path;
    row.Unread = projectUnreadFor(p, nowTime());
    if (std::optional<projects::TeamProjectRef> t = projects::teamProjectForRoot(p.Path)) {
      row.Shared = true;
      row.TeamID = t->teamID;
      row.AppRole = "member";
      if (std::optional<projects::TeamInfo> team = projects::teamByID(t->teamID)) {
        row.TeamName = team->Name;
        row.TeamRole = team->Role;
        row.ShareMode = team->ShareMode;
        row.AppRole = projects::appRoleFor(team->Role);
      }
    }
    rows.push_back(std::move(row));
  }
  projects::sortProjectRows(
      rows.size(), [&](size_t i) { return rows[i].AppRole; },
      [&](size_t i) { return rows[i].Name; },
      [&](size_t i, size_t j) { std::swap(rows[i], rows[j]); });
  Json out = Json::array();
  for (const ProjectRow& row : rows)
    out.push_back(projectRowToJson(row));
  writeJSON(w, out);
}

void apiProjectSeen(web::Request& /*r*/, HttpResponse& w, const std::string& id) {
  if (!projectByID(id)) return writeErr(w, 404, "project not found");
  setUnreadSeen(projects::teamAuthorIdentity(), id, nowTime());
  Json body = Json::object();
  body["ok"] = true;
  writeJSON(w, body);
}

}  // namespace zv::views
