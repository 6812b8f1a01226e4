/*
 * Builds the project list with its unread counters and keeps the times those counters start from.
 * A list request walks the enabled projects, finds or creates the mark of the local person for
 * each, and, unless the mark is new, scans the stored events backwards from the newest and adds
 * what the installed team callbacks report. Marks and callbacks sit in one state object of the
 * run, each behind its own lock. The marks are loaded before their first use, and a change
 * rewrites the whole file while the lock is still held. The seen route moves a mark forward, so
 * the next list counts from there. Stored events and decoded events go through the same
 * classifier, so both give the same answer.
 */
#include "views/projectlist.h"

#include <simdjson.h>

#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http_iface.h"
#include "base/httpreq.h"
#include "base/log.h"
#include "base/statedir.h"
#include "base/text.h"
#include "kv/kv.h"
#include "projects/dbfile.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamroles.h"
#include "projects/teamstub.h"

namespace zv::views {

namespace {

// The seen marks of the run and the team seams the counters read.
struct ListState {
  std::mutex mu;  // the marks, their load and every write of the file
  // True from the first load attempt on, whether or not it found usable marks.
  bool loaded = false;
  std::map<std::string, std::string> marks;
  // Separate from mu, so installing or copying the callbacks does not wait for a write of the
  // marks file.
  std::mutex servicesMu;
  ProjectListServices services;
};

ListState& state() {
  return projects::services().state<ListState>();
}

// Returns a copy so that the callbacks run with no lock held; a callback may take long or install
// other services meanwhile.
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
  // Set before the read, so each early return below still counts as the one load.
  s.loaded = true;
  // The limit is 16 MiB (16 x 1048576 bytes).
  Result<std::string> text = readRegularFile(stateFile(kSeenMarksFile), 16u << 20);
  if (!text.isOk()) return;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  nlohmann::json j = nlohmann::json::parse(text.value(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // Filled aside and moved in at the end: one value that is not a string rejects the whole file
  // instead of leaving half of it loaded.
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
  // dump throws on text that is not valid UTF-8, which an identity or id could carry. The file
  // then keeps its former content while the marks in memory stay changed.
  try {
    text = j.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  Status st = writeFileAtomic(stateFile(kSeenMarksFile), text, 0600);
  if (!st.isOk()) logf("cannot persist project seen marks: {}", st.message());
}

// The fields of a stored event the counters read (views into the value).
struct EventFields {
  // The views point into storage that the parser reuses, so they must be used before its next
  // parse.
  std::string_view author, kind, action, summary;
};

// Reads the four fields of one stored event (member names in any case);
// false when the value is no JSON object.
bool readEventFields(simdjson::dom::parser& parser, std::string_view raw, EventFields* out) {
  simdjson::dom::element doc;
  // The last argument lets simdjson copy the bytes into a padded buffer of its own, because it may
  // read past the end of its input.
  if (parser.parse(raw.data(), raw.size(), true).get(doc) != simdjson::SUCCESS) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  *out = {};
  for (auto field : obj) {
    std::string_view* slot = nullptr;
    if (equalFold(field.key, "author"))
      slot = &out->author;
    else if (equalFold(field.key, "kind"))
      slot = &out->kind;
    else if (equalFold(field.key, "action"))
      slot = &out->action;
    else if (equalFold(field.key, "summary"))
      slot = &out->summary;
    if (slot == nullptr || !slot->empty()) continue;  // the first member of a name holds
    std::string_view v;
    // A value that is not a string leaves the slot empty, so a bad member does not spoil the rest
    // of the event.
    if (field.value.get_string().get(v) == simdjson::SUCCESS) *slot = v;
  }
  return true;
}

// Expects the identity already in lower case; the author is trimmed and lowered here. Kind and
// action are compared exactly, so "Lock" is not "lock". An empty result means the event is not
// counted.
std::string classifyFields(std::string_view meLower, const EventFields& f) {
  std::string author = asciiLower(trimSpace(f.author));
  if (author.empty() || author == "local") return "";
  if (author == meLower) return "";
  if (f.kind == "task" && (f.action == "created" || f.action == "updated" || f.action == "sent" ||
                           f.action == "sent_back")) {
    // A task counts for the person named after the arrow in its summary. The test for an empty
    // identity is needed because the search text would then be the bare arrow and match tasks sent
    // to anyone.
    if (!meLower.empty() &&
        asciiLower(f.summary).find("\xE2\x86\x92 " + std::string(meLower)) != std::string::npos)
      return "tasks";
    return "";
  }
  if (f.kind == "manager" && f.action == "confirmed") return "standups";
  if (f.kind == "lock" && f.action == "refused") return "locks";
  return "";
}

// The time of an event from its key (19-digit Unix nanoseconds, ":", id).
std::optional<SysTime> keyTime(std::string_view key) {
  if (key.size() < 20 || key[19] != ':') return std::nullopt;
  int64_t ns = 0;
  // Nineteen digits can exceed int64_t, whose largest value is 9223372036854775807; from_chars
  // then reports an error and the caller falls back to the stored time.
  auto [end, ec] = std::from_chars(key.data(), key.data() + 19, ns);
  if (ec != std::errc() || end != key.data() + 19) return std::nullopt;
  return fromUnixNano(ns);
}

// Classifies the newest events since the mark (at most kUnreadEventLimit of
// them, newest first, as the timeline query gives them), counting those
// strictly after it. Reads the stored values in place.
void countTimeline(const projects::SessionsDBPtr& sdb, const std::string& me, SysTime since,
                   UnreadCounts* u) {
  projects::DbRef db = sdb->knowledge();
  if (!db) return;
  std::string meLower = asciiLower(me);
  thread_local simdjson::dom::parser parser;
  logIfFailed("read events", db->view([&](kv::Tx& tx) -> Status {
    kv::Bucket* b = tx.bucket(projects::kEventsBucket);
    if (b == nullptr) return Status::ok();
    auto cur = b->cursor();
    int64_t read = 0;
    // Keys begin with a time of fixed width, so key order is time order and walking back from the
    // last key gives the newest first.
    for (bool ok = cur->last(); ok && read < kUnreadEventLimit; ok = cur->prev()) {
      EventFields f;
      std::optional<SysTime> at = keyTime(cur->key());
      if (!at) {
        // A key of another form: the stored time decides.
        Result<projects::Event> ev = projects::decodeEvent(cur->value());
        if (!ev.isOk()) continue;
        at = ev.value().TS;
      }
      // Older keys follow from here on, so the scan can stop. An event exactly at the mark passes
      // this test, uses one of the 500 reads and is skipped below.
      if (*at < since) break;
      if (!readEventFields(parser, cur->value(), &f)) continue;
      ++read;
      if (*at <= since) continue;
      std::string c = classifyFields(meLower, f);
      if (c == "tasks") ++u->Tasks;
      if (c == "standups") ++u->Standups;
      if (c == "locks") ++u->Locks;
    }
    return Status::ok();
  }));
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
  // Written even when empty, unlike the team members around it, so a reader can tell "outside any
  // team" by its value.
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
  // A mark that does not parse is treated like a missing one and replaced by now.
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
  // A mark at or after t stays, and the file is not rewritten.
  if (auto it = s.marks.find(key); it != s.marks.end())
    if (Result<SysTime> old = parseRFC3339(it->second); old.isOk() && t <= old.value()) return;
  s.marks[key] = markText(t);
  unreadPersistLocked(s);
}

std::string classifyUnreadEvent(const std::string& me, const projects::Event& ev) {
  // The braces fill the fields by position, so their order must match EventFields. The lowered
  // identity is a temporary that lives until the call returns.
  return classifyFields(asciiLower(me), {ev.Author, ev.Kind, ev.Action, ev.Summary});
}

UnreadCounts projectUnread(const projects::SessionsDBPtr& sdb, const std::string& teamProjectID,
                           const std::string& me, SysTime since) {
  UnreadCounts u;
  if (!sdb) return u;
  countTimeline(sdb, me, since, &u);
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

// The mark is fetched before the database is looked up, so a project seen for the first time gets
// its mark even with nothing open, and its earlier history never shows as unread.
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
      // Stands when the team itself cannot be looked up; a known team replaces it with the role
      // derived below.
      row.AppRole = "member";
      if (std::optional<projects::TeamInfo> team = projects::teamByID(t->teamID)) {
        row.TeamName = team->name;
        row.TeamRole = team->role;
        row.ShareMode = team->shareMode;
        row.AppRole = projects::appRoleFor(team->role);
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

void apiProjectSeen(web::Request& r, HttpResponse& w, const std::string& id) {
  // The body carries nothing, but it is read: a body left unread costs the
  // caller its connection.
  (void)r.readBody(4096);
  // Checked before the mark is stored, so an unknown id leaves no entry in the file.
  if (!projectByID(id)) return writeErr(w, 404, "project not found");
  setUnreadSeen(projects::teamAuthorIdentity(), id, nowTime());
  Json body = Json::object();
  body["ok"] = true;
  writeJSON(w, body);
}

}  // namespace zv::views
