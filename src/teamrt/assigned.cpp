/*
 * Builds the list of team projects for the person on this machine and serves it as JSON.
 * p43Collect reads team records and asks company hubs, passes the descriptors through p43Row,
 * which adds the local state, and sorts the result. p43List puts a timed cache in front of that,
 * and p43Find goes past it with a forced collection. p43IsProjectManager and assignedRowsCached
 * read the cache alone, so they see nothing until a first collection has stored rows. The cache
 * and the replaceable sources live in the services object, each under its own mutex.
 */
#include "teamrt/assigned.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/account.h"
#include "base/files.h"
#include "base/http_iface.h"
#include "base/json.h"
#include "base/log.h"
#include "base/servicerequest.h"
#include "base/text.h"
#include "projects/services.h"
#include "team/envelopeinfo.h"
#include "team/pfactive.h"
#include "team/runtime.h"
#include "teamrt/hubcall.h"
#include "teamrt/state.h"
#include "teamrt/testing/seams.h"

namespace zv::teamrt {

using projects::AppProject43;
using projects::LfsPolicy44;
using projects::Policy45;
using projects::TeamProjectShare;

namespace {

constexpr std::string_view kHubTooOld =
    "this company hub is older than Zorvane 4.3: ask your admin to update it";
constexpr std::string_view kHubAnswerInvalid = "the hub's answer is not valid";

struct SourcesSeam {
  std::mutex mu;
  AssignedSources s;  // guarded by mu
};

// Returns a copy, so the lock is released before a caller runs one of the functions. A replacement
// may take its time or call back into this code without holding the mutex.
AssignedSources sources() {
  SourcesSeam& seam = projects::services().state<SourcesSeam>();
  std::lock_guard lk(seam.mu);
  return seam.s;
}

// Reading a descriptor: a key that is present must have its type.
struct Reader {
  const nlohmann::json& j;
  // Starts true and is never set back to true, so one check after a run of reads covers them all.
  // A missing or null key is no failure and leaves the target at its default.
  bool ok = true;

  void text(const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) {
      ok = false;
      return;
    }
    out = it->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      ok = false;
      return;
    }
    out = it->get<bool>();
  }
  // Appends as it goes, so a wrong element leaves the earlier ones in out. That does no harm while
  // callers drop the whole descriptor once ok is false.
  void texts(const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_array()) {
      ok = false;
      return;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        ok = false;
        return;
      }
      out.push_back(v.get<std::string>());
    }
  }
  // The object under key, or nullptr when absent; a non-object fails.
  const nlohmann::json* object(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      ok = false;
      return nullptr;
    }
    return &*it;
  }
};

bool readPolicy(const nlohmann::json& j, Policy45& p) {
  Reader r{j};
  r.texts("protected_paths", p.ProtectedPaths);
  if (const nlohmann::json* de = r.object("data_exclusion")) {
    Reader d{*de};
    d.flag("enabled", p.DataExclusion.Enabled);
    d.texts("patterns", p.DataExclusion.Patterns);
    d.texts("allow", p.DataExclusion.Allow);
    // Reader has no number method, so the type is tested here. A fraction loses its decimals: 2.5
    // is stored as 2.
    if (auto it = de->find("max_csv_mb"); it != de->end() && !it->is_null()) {
      if (!it->is_number()) return false;
      p.DataExclusion.MaxCSVMB = it->get<int>();
    }
    // The nested reader has its own ok, which r.ok does not include, so it must be tested before d
    // goes out of scope.
    if (!d.ok) return false;
  }
  r.text("review_required", p.ReviewRequired);
  r.flag("audit_upload", p.AuditUpload);
  return r.ok;
}

nlohmann::ordered_json policyJSON(const Policy45& p) {
  nlohmann::ordered_json j;
  j["protected_paths"] = p.ProtectedPaths;
  j["data_exclusion"] = {{"enabled", p.DataExclusion.Enabled},
                         {"patterns", p.DataExclusion.Patterns},
                         {"allow", p.DataExclusion.Allow},
                         {"max_csv_mb", p.DataExclusion.MaxCSVMB}};
  j["review_required"] = p.ReviewRequired;
  j["audit_upload"] = p.AuditUpload;
  return j;
}

// Leaves an empty text out of the JSON altogether; keys that must be present even when empty are
// assigned directly instead.
void putIfSet(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

nlohmann::ordered_json errorRowJSON(const AssignedError& e) {
  return {{"team_id", e.team_id}, {"message", e.message}};
}

// The sort key: lower-cased team name, U+0000, lower-cased project name.
std::string sortKey(const AppProject43& r) {
  // U+0000 sorts below any other character, so a team's rows stay together even when its name
  // begins another's: "alpha" + U+0000 + "b" comes before "alpha b" + U+0000 + "a", where a space
  // as separator could mix the two teams.
  std::string k = asciiLower(r.team_name);
  k.push_back('\0');
  k += asciiLower(r.name);
  return k;
}

// A team on a company hub: its server record has a web address.
std::optional<TeamServerConf> hubRecordOf(const std::string& teamID) {
  std::optional<TeamServerConf> rec = teamServerOf(teamID);
  if (!rec || rec->web_url.empty()) return std::nullopt;
  return rec;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// ---- Descriptors -----------------------------------------------------------------

std::optional<AppProject43> descriptorFromJson(const nlohmann::json& j) {
  // All or nothing: a wrong type in any key read here gives nullopt, never a half-filled row.
  // Failures of the outer keys gather in r and are tested at the end, while nested objects have
  // readers of their own and are tested on the spot. Unknown keys are ignored.
  if (!j.is_object()) return std::nullopt;
  AppProject43 d;
  Reader r{j};
  r.text("team_id", d.team_id);
  r.text("team_name", d.team_name);
  r.text("project_id", d.project_id);
  r.text("name", d.name);
  r.text("initials", d.initials);
  r.text("colour", d.colour);
  r.flag("assigned", d.assigned);
  r.flag("manager", d.manager);
  r.text("manager_user_id", d.manager_user_id);
  r.texts("members", d.members);
  r.flag("everyone", d.everyone);
  if (const nlohmann::json* repo = r.object("repository")) {
    Reader rr{*repo};
    rr.text("provider", d.repository.provider);
    rr.text("url", d.repository.url);
    rr.text("path", d.repository.path);
    rr.text("default_branch", d.repository.default_branch);
    rr.text("clone_url", d.repository.clone_url);
    rr.text("stream", d.repository.stream);
    if (!rr.ok) return std::nullopt;
  }
  // Both objects are taken over as they are, with no check of their members. When absent they stay
  // null, which p43Row and assignedRowToJson rely on to fill in a default.
  if (const nlohmann::json* p = r.object("planning")) d.planning = *p;
  if (const nlohmann::json* s = r.object("slack")) d.slack = *s;
  r.text("registry_project_id", d.registry_id);
  r.flag("shared", d.shared);
  if (auto it = j.find("shared_with"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      if (!e.is_object()) return std::nullopt;
      TeamProjectShare s;
      Reader er{e};
      er.text("team_id", s.teamID);
      er.text("team_name", s.teamName);
      er.text("name", s.name);
      if (!er.ok) return std::nullopt;
      d.shared_with.push_back(std::move(s));
    }
  }
  // The optional is set just when the key is there, so p43Row can tell a missing policy from one
  // that was sent.
  if (const nlohmann::json* l = r.object("lfs")) {
    LfsPolicy44 lfs;
    Reader lr{*l};
    lr.flag("enabled", lfs.enabled);
    lr.texts("lockable_patterns", lfs.lockable_patterns);
    if (!lr.ok) return std::nullopt;
    d.lfs = std::move(lfs);
  }
  r.texts("paths", d.paths);
  if (const nlohmann::json* p = r.object("policy")) {
    Policy45 pol;
    if (!readPolicy(*p, pol)) return std::nullopt;
    d.policy = std::move(pol);
  }
  if (!r.ok) return std::nullopt;
  return d;
}

// Keys come out in the order they are assigned here, so moving a line changes the answer's layout.
// Texts written through putIfSet vanish when empty; the others are present even then.
nlohmann::ordered_json assignedRowToJson(const AppProject43& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putIfSet(j, "team_id", p.team_id);
  putIfSet(j, "team_name", p.team_name);
  putIfSet(j, "project_id", p.project_id);
  j["name"] = p.name;
  j["initials"] = p.initials;
  j["colour"] = p.colour;
  j["assigned"] = p.assigned;
  j["manager"] = p.manager;
  j["manager_user_id"] = p.manager_user_id;
  j["members"] = p.members;
  j["everyone"] = p.everyone;
  nlohmann::ordered_json repo = nlohmann::ordered_json::object();
  repo["provider"] = p.repository.provider;
  putIfSet(repo, "url", p.repository.url);
  putIfSet(repo, "path", p.repository.path);
  putIfSet(repo, "default_branch", p.repository.default_branch);
  putIfSet(repo, "clone_url", p.repository.clone_url);
  putIfSet(repo, "stream", p.repository.stream);
  j["repository"] = std::move(repo);
  // A null would reach the client as null; an empty object lets it look up members without a
  // special case.
  j["planning"] =
      p.planning.is_null() ? nlohmann::ordered_json::object() : nlohmann::ordered_json(p.planning);
  j["slack"] =
      p.slack.is_null() ? nlohmann::ordered_json::object() : nlohmann::ordered_json(p.slack);
  j["registry_project_id"] = p.registry_id;
  j["shared"] = p.shared;
  nlohmann::ordered_json with = nlohmann::ordered_json::array();
  for (const TeamProjectShare& s : p.shared_with) {
    nlohmann::ordered_json e = {{"team_id", s.teamID}, {"team_name", s.teamName}};
    putIfSet(e, "name", s.name);
    with.push_back(std::move(e));
  }
  j["shared_with"] = std::move(with);
  // Rows that went through p43Row have lfs set, so the key is missing just for a row serialised
  // without that step. The policy, by contrast, gets no default and stays absent when none was
  // sent.
  if (p.lfs)
    j["lfs"] = {{"enabled", p.lfs->enabled}, {"lockable_patterns", p.lfs->lockable_patterns}};
  j["paths"] = p.paths;
  if (p.policy) j["policy"] = policyJSON(*p.policy);
  j["source"] = p.source;
  j["state"] = p.state;
  j["path_local"] = p.path_local;
  j["needs_folder"] = p.needs_folder;
  return j;
}

// ---- Sources ---------------------------------------------------------------------

void setAssignedSources(AssignedSources s) {
  SourcesSeam& seam = projects::services().state<SourcesSeam>();
  std::lock_guard lk(seam.mu);
  seam.s = std::move(s);
}

std::string p43UserID() {
  // A replacement's answer is returned unchanged, even when empty; the "0" fallback applies to the
  // account's id alone. Callers therefore still have to handle an empty id.
  if (AssignedSources s = sources(); s.userID) return s.userID();
  std::string id = accountUserID();
  return id.empty() ? std::string(kNoAccountUserID) : id;
}

Result<std::vector<AppProject43>> p43HubProjects(const std::string& teamID) {
  if (AssignedSources s = sources(); s.hubProjects) return s.hubProjects(teamID);
  return p43HubMyProjects(teamID);
}

Result<std::vector<AppProject43>> p43HubMyProjects(const std::string& teamID) {
  HubCallResult r = hubCallFull(teamID, "GET", "/api/me/projects", "");
  if (!r.ok()) {
    // A 404 without a code is read as a hub that does not know the route. A 404 that carries a
    // code is the hub's own refusal, and its message is passed on like that of other errors.
    if (r.err->Status == 404 && r.err->Code.empty())
      return Status::notFound(std::string(kHubTooOld));
    return Status::ioError(r.err->Msg);
  }
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  // Text that does not parse gives a discarded value, which is not an object, so the test below
  // refuses it before the iterator is dereferenced.
  auto it = j.is_object() ? j.find("projects") : j.end();
  if (!j.is_object() || it == j.end() || !it->is_array())
    return Status::ioError(std::string(kHubAnswerInvalid));
  std::vector<AppProject43> out;
  for (const auto& e : *it) {
    std::optional<AppProject43> d = descriptorFromJson(e);
    // One unreadable descriptor fails the hub's whole answer, and p43Collect turns that into error
    // rows. Site descriptors are treated more mildly: a bad one is logged and skipped.
    if (!d) return Status::ioError(std::string(kHubAnswerInvalid));
    out.push_back(std::move(*d));
  }
  return out;
}

// ---- Rows and collection ---------------------------------------------------------

AppProject43 p43Row(const std::string& source, AppProject43 d) {
  // The steps can be repeated on a finished row: the defaults fill gaps only, and the local fields
  // are computed from scratch. p43List depends on this when it passes cached rows through again.
  if (d.planning.is_null()) d.planning = {{"source", "zorvane"}};
  if (d.registry_id.empty()) d.registry_id = d.project_id;
  for (TeamProjectShare& s : d.shared_with) {
    // The share's name moves into teamName when that is empty and is then cleared: {"t9", "",
    // "Ops"} becomes team id "t9" with team name "Ops", and the JSON has no "name" key.
    if (s.teamName.empty()) s.teamName = s.name;
    s.name.clear();
  }
  d.shared = d.shared || !d.shared_with.empty();
  if (!d.lfs) d.lfs = LfsPolicy44{};
  d.source = source;
  d.path_local = d.project_id.empty() ? std::string() : teamProjectPath(d.project_id);
  // A local folder outranks the assignment: a project with a path is "joined" even when it is not
  // assigned to this person. Without a project id there is no path to look up, so such a row can
  // only be "to_clone" or "available".
  d.state = !d.path_local.empty() ? "joined" : d.assigned ? "to_clone" : "available";
  // False just for a shared folder whose path exists on this machine at this moment. An unmounted
  // drive therefore turns it back to true on the next pass.
  d.needs_folder = !(d.repository.provider == "shared-folder" && !d.repository.path.empty() &&
                     dirExists(d.repository.path));
  return d;
}

AssignedList p43Collect() {
  const std::string uid = p43UserID();
  struct HubGroup {
    std::string hubID;
    std::vector<std::string> teams;
  };
  // Filled during the walk over the teams and asked afterwards, so teams that share a hub cost one
  // request together. With h1 and h2 both on "hubA", the group holds {h1, h2} and h1 alone is used
  // for the call.
  std::vector<HubGroup> groups;
  AssignedList out;
  for (const TeamInfo& t : knownTeams()) {
    if (std::optional<TeamServerConf> rec = hubRecordOf(t.teamID)) {
      // Teams without a hub id form groups of their own.
      auto g = rec->hub_id.empty()
                   ? groups.end()
                   : std::find_if(groups.begin(), groups.end(),
                                  [&](const HubGroup& x) { return x.hubID == rec->hub_id; });
      if (g == groups.end()) {
        groups.push_back({rec->hub_id, {t.teamID}});
      } else if (!contains(g->teams, t.teamID)) {
        g->teams.push_back(t.teamID);
      }
      // A hub team's rows come from its hub, so the projects in its local record are not read.
      continue;
    }
    const std::string role = asciiLower(t.role);
    for (const TeamProject& p : t.projects) {
      if (!p.registry) continue;
      std::optional<AppProject43> d = descriptorFromJson(*p.registry);
      if (!d) {
        logLine(fmt::format("team {} project {}: registry descriptor not readable", t.teamID,
                            p.projectID));
        continue;
      }
      // The team record outranks the descriptor: a "team_id" of "elsewhere" inside the descriptor
      // is overwritten with the id of the team that carries it. The name is the exception and is
      // taken from the record only when the descriptor has none.
      d->team_id = t.teamID;
      d->team_name = t.name;
      d->project_id = p.projectID;
      if (d->name.empty()) d->name = p.name;
      if (!p.registryProjectID.empty()) d->registry_id = p.registryProjectID;
      d->shared_with = p.sharedWith;
      // An empty member list means the project is open to the whole team, whatever "everyone" says
      // in the descriptor. This has to be set before assigned, which reads it.
      d->everyone = d->members.empty();
      d->assigned =
          d->everyone || d->manager_user_id == uid || (!uid.empty() && contains(d->members, uid));
      // Managing and being assigned are separate. For user "42", a project with members ["7"] in a
      // team that 42 owns gives manager true and assigned false, so its state is "available" while
      // there is no local folder.
      d->manager = role == "owner" || role == "admin" ||
                   (!d->manager_user_id.empty() && d->manager_user_id == uid);
      out.rows.push_back(p43Row("site", std::move(*d)));
    }
  }
  for (const HubGroup& g : groups) {
    Result<std::vector<AppProject43>> got = p43HubProjects(g.teams.front());
    if (!got) {
      // The one failed call stands for the whole group, so each of its teams gets the same
      // message. Other groups and the site rows are unaffected.
      for (const std::string& t : g.teams)
        out.errors.push_back({t, got.message()});
      continue;
    }
    for (AppProject43& d : *got)
      if (contains(g.teams, d.team_id)) out.rows.push_back(p43Row("hub", std::move(d)));
  }
  // Keys are built once per row and sorted with the row's index, which avoids lower-casing in each
  // comparison and moving large rows about. The sort is stable, so rows with equal keys keep their
  // collection order, site before hub.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.rows.size());
  for (size_t i = 0; i < out.rows.size(); ++i)
    keys.emplace_back(sortKey(out.rows[i]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppProject43> sorted;
  sorted.reserve(keys.size());
  for (const auto& k : keys)
    sorted.push_back(std::move(out.rows[k.second]));
  out.rows = std::move(sorted);
  return out;
}

// ---- Cache -----------------------------------------------------------------------

AssignedCache& assignedCache() {
  return projects::services().state<AssignedCache>();
}

void setAssignedCacheRows(std::vector<AppProject43> rows, SysTime at,
                          std::vector<AssignedError> errors) {
  // Built before rows is moved from and before the lock is taken. The indexes are positions in
  // exactly this vector, so rows and byIDs must be replaced together under one lock.
  std::map<std::pair<std::string, std::string>, size_t> byIDs;
  for (size_t i = 0; i < rows.size(); ++i)
    byIDs[{rows[i].team_id, rows[i].project_id}] = i;
  AssignedCache& c = assignedCache();
  std::lock_guard lk(c.mu);
  c.present = true;
  c.rows = std::move(rows);
  c.errors = std::move(errors);
  c.byIDs = std::move(byIDs);
  c.at = at;
  ++c.version;
}

AssignedList p43List(bool force) {
  AssignedCache& c = assignedCache();
  if (!force) {
    AssignedList cached;
    bool fresh = false;
    {
      std::lock_guard lk(c.mu);
      // The age must be strictly below the limit: 59 s is served from the cache, 60 s collects
      // again.
      if (c.present && team::teamWallNow() - c.at < kAssignedListLife) {
        cached.rows = c.rows;
        cached.errors = c.errors;
        fresh = true;
      }
    }
    if (fresh) {
      // Runs on the copy after the lock is released, because p43Row looks at the disk.
      for (AppProject43& r : cached.rows) {
        // p43Row takes the source by reference while r is moved into its other parameter, so the
        // text needs a copy of its own that outlives the move.
        std::string source = r.source;
        r = p43Row(source, std::move(r));
      }
      return cached;
    }
  }
  AssignedList got = p43Collect();
  // Rows and errors are copied since got is still returned. The time is read after the collection,
  // so a slow hub does not use up part of the cache's life.
  setAssignedCacheRows(got.rows, team::teamWallNow(), got.errors);
  return got;
}

void p43Invalidate() {
  // The rows stay for the readers that never collect (the write policy, the
  // audit record, the large-file gate) until a collection replaces them:
  // dropping them would lift a project's protected paths meanwhile.
  AssignedCache& c = assignedCache();
  std::lock_guard lk(c.mu);
  // Clearing this flag is enough to make the next p43List collect, whatever the age in at.
  c.present = false;
  ++c.version;
}

std::optional<AppProject43> p43Find(const std::string& teamID, const std::string& projectID) {
  // Forces a collection, so this can wait for hubs and also replaces the cache. A project whose
  // hub fails has no row and gives nullopt, the same as an unknown one.
  for (AppProject43& r : p43List(true).rows)
    if (r.team_id == teamID && r.project_id == projectID) return std::move(r);
  return std::nullopt;
}

bool p43IsProjectManager(const std::string& teamID, const std::string& projectID) {
  // Fetched before the cache lock is taken, as it may run a replacement function.
  const std::string uid = p43UserID();
  std::string manager;
  bool found = false;
  {
    AssignedCache& c = assignedCache();
    std::lock_guard lk(c.mu);
    // After p43Invalidate the old rows are still there but do not count here: the answer is false
    // until the next collection.
    if (!c.present) return false;
    for (const AppProject43& r : c.rows) {
      if (r.team_id == teamID && r.project_id == projectID) {
        manager = r.manager_user_id;
        found = true;
        break;
      }
    }
  }
  // Compares the named manager only. A team owner or admin, whose row has manager true, gets false
  // here unless also named. The test for an empty uid keeps a missing id from matching a project
  // without a manager.
  return found && !uid.empty() && uid == manager;
}

std::vector<AppProject43> assignedRowsCached() {
  AssignedCache& c = assignedCache();
  std::lock_guard lk(c.mu);
  // Does not look at present, so rows outlive p43Invalidate here. Before the first collection the
  // list is empty.
  return c.rows;
}

// ---- Endpoint --------------------------------------------------------------------

void apiTeamsAssigned(web::Response& w, web::Request& r) {
  const bool refresh = r.queryValue("refresh") == "1";
  // The team records are refreshed first because the forced collection below reads them. A failure
  // is only logged: the list is then built from the records already known, and the answer still
  // has ok true.
  if (refresh) {
    Status st = team::pfActiveTeam() ? team::refreshTeamsFromServer()
                                     : Status::error(std::string(kNoTeamMember));
    if (!st.isOk()) logLine(fmt::format("team refresh failed: {}", st.message()));
  }
  AssignedList l = p43List(refresh);
  Json rows = Json::array();
  for (const AppProject43& p : l.rows)
    rows.push_back(assignedRowToJson(p));
  Json errors = Json::array();
  for (const AssignedError& e : l.errors)
    errors.push_back(errorRowJSON(e));
  Json j;
  j["ok"] = true;
  j["projects"] = std::move(rows);
  j["errors"] = std::move(errors);
  writeJSON(w, j);
}

}  // namespace zv::teamrt
