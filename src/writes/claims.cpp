/*
 * Keeps a run's table of advisory path claims, stores it per project and works out who overlaps
 * whom. Claims enter through claimCreate or, after a restart, claimsLoadRoot, and leave through
 * claimRelease or claimsSweepLocked. Creating, releasing and sweeping change the table under
 * claimsLock and mark the root dirty; team hooks and claimsFlush run after the lock is dropped.
 * Listings and conflict checks go through claimsLocal, which loads and sweeps first, so their
 * callers work on copies of live claims. Sessions, team layer, clock and host name come from
 * replaceable seams, and an unset member falls back to a neutral answer or the system's value.
 */
#include "writes/claims.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>
#include "base/agentname.h"

#include "base/files.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/seam.h"
#include "base/text.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/tasks.h"
#include "projects/datadir.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "writes/claimpath.h"
#include "writes/testing/claims.h"

namespace zv::writes {

namespace {

// ---- Replaceable values -----------------------------------------------------

// The claims' seams of the run (projects/services.h).
struct ClaimSeams {
  Seam<ClaimSessionServices> sessions;
  Seam<ClaimTeamHooks> team;
  Seam<std::function<SysTime()>> clock;
  Seam<std::function<std::string()>> host;
};

// Held in the run's services object rather than in a global, so installing another services object
// also replaces the seams.
ClaimSeams& claimSeams() {
  return projects::services().state<ClaimSeams>();
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// Roots are compared by key, since two claims may hold different spellings of one project root.
bool sameRoot(const FileClaim& c, const std::string& key) {
  return claimsRootKey(c.root) == key;
}

// Needs claimsLock. Two spellings of a root share one key, so they make one entry and the last
// spelling is the one claimsFlush uses to find the file.
void markDirtyLocked(ClaimsState& st, const std::string& root) {
  st.rootsDirty[claimsRootKey(root)] = root;
}

// An empty code, a missing registry and an unknown code all give nullopt. Callers therefore see an
// unknown session as having no name and no parent, and as not ended, so its claims live until
// their time runs out.
std::optional<ClaimSessionInfo> findSession(std::string_view code) {
  if (code.empty()) return std::nullopt;
  ClaimSessionServices s = claimSessionServices();
  if (!s.find) return std::nullopt;
  return s.find(code);
}

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v)
    a.push_back(s);
  return a;
}

// Lenient reader for stored lists: a value that is no array gives an empty list, and elements that
// are not strings are skipped.
std::vector<std::string> jsonStrings(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const Json& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string jsonText(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A missing, non-string or unparsable time becomes the zero time. For "until" this makes the entry
// count as expired in claimsLoadRoot.
SysTime jsonTime(const Json& o, const char* key) {
  std::string t = jsonText(o, key);
  if (t.empty()) return SysTime{};
  Result<SysTime> r = parseStoreTime(t);
  return r.isOk() ? r.value() : SysTime{};
}

// The name an event shows: the session code, else the agent name.
std::string eventWho(const FileClaim& c) {
  return !c.Session.empty() ? c.Session : c.Agent;
}

}  // namespace

// ---- JSON -------------------------------------------------------------------

Json claimToJson(const FileClaim& c) {
  // Empty texts and a false team flag are left out, while id, paths, since, until and source are
  // written in any case, so a reader can rely on those five.
  Json j = Json::object();
  j["id"] = c.ID;
  j["paths"] = stringList(c.Paths);
  if (!c.Agent.empty()) j["agent"] = c.Agent;
  if (!c.Session.empty()) j["session"] = c.Session;
  if (!c.Note.empty()) j["note"] = c.Note;
  if (!c.Machine.empty()) j["machine"] = c.Machine;
  j["since"] = formatStoreTime(c.Since);
  j["until"] = formatStoreTime(c.Until);
  if (c.Team) j["team"] = true;
  j["source"] = c.Source;
  if (!c.Holder.empty()) j["holder"] = c.Holder;
  return j;
}

Json claimStoredJson(const FileClaim& c) {
  Json j = claimToJson(c);
  // The team keys go to disk but not into answers. After a restart they are what lets a release or
  // sweep give the keys back to the team layer.
  if (!c.teamKeys.empty()) j["team_keys"] = stringList(c.teamKeys);
  return j;
}

Json claimConflictToJson(const ClaimConflict& c) {
  Json j = Json::object();
  j["claim_id"] = c.claimID;
  if (!c.agent.empty()) j["agent"] = c.agent;
  if (!c.session.empty()) j["session"] = c.session;
  if (!c.holder.empty()) j["holder"] = c.holder;
  j["source"] = c.source;
  j["paths"] = stringList(c.paths);
  j["mine"] = stringList(c.mine);
  j["until"] = formatStoreTime(c.until);
  j["since"] = formatStoreTime(c.since);
  if (!c.note.empty()) j["note"] = c.note;
  return j;
}

Json claimsToJson(const std::vector<FileClaim>& cs) {
  Json a = Json::array();
  for (const FileClaim& c : cs)
    a.push_back(claimToJson(c));
  return a;
}

Json claimConflictsToJson(const std::vector<ClaimConflict>& cs) {
  Json a = Json::array();
  for (const ClaimConflict& c : cs)
    a.push_back(claimConflictToJson(c));
  return a;
}

// ---- Seams --------------------------------------------------------------------

void setClaimSessionServices(ClaimSessionServices s) {
  claimSeams().sessions.set(std::move(s));
}

// Returns a copy of the function table, so a caller can test a member and then call it without
// another thread's set changing it in between.
ClaimSessionServices claimSessionServices() {
  return claimSeams().sessions.get();
}

void setClaimTeamHooks(ClaimTeamHooks h) {
  claimSeams().team.set(std::move(h));
}

ClaimTeamHooks claimTeamHooks() {
  return claimSeams().team.get();
}

void setClaimsClock(std::function<SysTime()> now) {
  claimSeams().clock.set(std::move(now));
}

SysTime claimsNow() {
  // An empty function in the seam means the system clock; a test's function replaces it for
  // creation, expiry and the sweeper alike.
  const auto c = claimSeams().clock.ref();
  return *c ? (*c)() : nowTime();
}

void setClaimsHostName(std::function<std::string()> fn) {
  claimSeams().host.set(std::move(fn));
}

std::string claimsHostName() {
  const auto h = claimSeams().host.ref();
  return *h ? (*h)() : platform::hostName();
}

std::vector<ClaimSessAct> claimRecentSessions(const std::string& root, SysTime now,
                                              std::chrono::nanoseconds window) {
  ClaimSessionServices s = claimSessionServices();
  if (!s.recent) return {};
  return s.recent(root, now, window);
}

void claimsSweepOrphans(const std::string& root) {
  ClaimTeamHooks h = claimTeamHooks();
  if (h.sweepOrphans) h.sweepOrphans(root);
}

bool claimTeamActive(const std::string& root) {
  ClaimTeamHooks h = claimTeamHooks();
  return h.active ? h.active(root) : false;
}

std::vector<FileClaim> claimsTeam(const std::string& root, bool fresh) {
  ClaimTeamHooks h = claimTeamHooks();
  if (!h.team) return {};
  return h.team(root, fresh);
}

// The hook is called only if at least one root has a key to release, so callers may pass the
// result of a sweep unchecked, even an empty one.
void claimsReleaseTeam(const std::map<std::string, std::vector<std::string>>& keysByRoot) {
  bool any = false;
  for (const auto& [root, keys] : keysByRoot)
    any = any || !keys.empty();
  if (!any) return;
  ClaimTeamHooks h = claimTeamHooks();
  if (h.release) h.release(keysByRoot);
}

std::string claimEditWarning(const std::string& root, const std::string& path,
                             const std::string& editor) {
  ClaimTeamHooks h = claimTeamHooks();
  return h.editWarning ? h.editWarning(root, path, editor) : std::string();
}

void claimWatchNotice(const std::string& root, const std::string& path) {
  ClaimTeamHooks h = claimTeamHooks();
  if (h.watchNotice) h.watchNotice(root, path);
}

// ---- The table ----------------------------------------------------------------

namespace {

// The claims of one run, in its services object: the table, the roots
// whose orphaned team keys were swept, and whether the run's sweeper loop
// started (a loop of the run, Services::startLoop: the daemon's stop ends it).
struct ClaimsRun {
  // Guards st. The session services may be called while it is held, so they must not come back to
  // it.
  std::mutex mu;   // claimsLock
  ClaimsState st;  // guarded by mu
  // Separate from mu because the sweeper uses it to pick roots for the orphan sweep after it has
  // let go of the table.
  std::mutex orphanMu;
  std::set<std::string> orphanSwept;  // root keys swept in this run; guarded by orphanMu
  std::once_flag sweeper;
  // Held for a whole flush, file writes included. Without it a slower flush could put its older
  // snapshot over the file a later flush has just written.
  std::mutex flushMu;  // taken before mu
};

ClaimsRun& claimsRun() {
  return projects::services().state<ClaimsRun>();
}

}  // namespace

std::mutex& claimsLock() {
  return claimsRun().mu;
}

ClaimsState& claimsStateLocked() {
  return claimsRun().st;
}

// Looks at the table without sweeping, so a claim that has expired but was not yet removed still
// counts.
bool claimsAnyLocal() {
  std::lock_guard lk(claimsLock());
  return !claimsStateLocked().table.empty();
}

std::string claimsRootKey(std::string_view root) {
  return platform::pathKey(root);
}

std::string claimsFilePath(const std::string& root) {
  return projects::projectDataDir(root) + "/claims.json";
}

// Brings a project's stored claims into the table at its first touch in the run. The root is
// marked loaded under the lock, the file is read and parsed without it, and the entries are merged
// under the lock again.
void claimsLoadRoot(const std::string& root) {
  if (trimSpace(root).empty()) return;
  const std::string key = claimsRootKey(root);
  {
    std::lock_guard lk(claimsLock());
    ClaimsState& st = claimsStateLocked();
    // The insert is test and mark in one step, so of several threads just one reads the file. The
    // mark stays even if the file is missing or unreadable, and the root is not tried again in
    // this run.
    if (!st.rootsLoaded.insert(key).second) return;
  }
  const std::string path = claimsFilePath(root);
  Result<std::string> text = readFile(path);
  if (!text.isOk()) return;
  // Parsing with exceptions off yields a discarded value for bad text, which is then logged and
  // ignored instead of being thrown at the caller.
  Json file = Json::parse(text.value(), nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    logLine("claims: " + path + " is not valid JSON, ignored");
    return;
  }
  const SysTime now = claimsNow();
  int added = 0;
  {
    std::lock_guard lk(claimsLock());
    ClaimsState& st = claimsStateLocked();
    // Set when an entry is malformed or expired. It makes the root dirty, so the flush at the end
    // rewrites the file without such entries, or deletes it if none is left.
    bool dropped = false;
    auto claims = file.find("claims");
    if (claims != file.end() && claims->is_array()) {
      for (const Json& e : *claims) {
        if (!e.is_object()) {
          dropped = true;
          continue;
        }
        FileClaim c;
        c.ID = jsonText(e, "id");
        if (auto p = e.find("paths"); p != e.end()) c.Paths = jsonStrings(*p);
        c.Until = jsonTime(e, "until");
        // The end is exclusive: an entry whose until equals now is already dead. An entry without
        // a readable until has the zero time and falls out here too.
        if (c.ID.empty() || c.Paths.empty() || !(now < c.Until)) {
          dropped = true;
          continue;
        }
        // The table's own entry wins over the file's, since it may have changed since the file was
        // written.
        if (st.table.count(c.ID) > 0) continue;
        c.Agent = jsonText(e, "agent");
        c.Session = jsonText(e, "session");
        c.Note = jsonText(e, "note");
        c.Machine = jsonText(e, "machine");
        c.Since = jsonTime(e, "since");
        c.Holder = jsonText(e, "holder");
        // Set here rather than read from the entry: whatever stands in the project's own file is a
        // local claim.
        c.Source = "local";
        c.root = root;
        if (auto k = e.find("team_keys"); k != e.end()) c.teamKeys = jsonStrings(*k);
        // Team is derived from the stored keys, not from the entry's "team" value, so the flag and
        // the keys can't disagree after a reload.
        c.Team = !c.teamKeys.empty();
        st.table.emplace(c.ID, std::move(c));
        ++added;
      }
    }
    if (dropped) markDirtyLocked(st, root);
  }
  if (added > 0) {
    // Reloaded claims need the sweeper as well; otherwise they would stay in the table after their
    // end until someone lists the project or makes a claim.
    claimsStartSweeper();
    logLine("claims: " + std::to_string(added) + " claim(s) of " + root +
            " reloaded after the start");
  }
  claimsFlush();
}

// Writes in two phases: under claimsLock it copies the entries of the dirty roots, then it touches
// the files with only the flush lock held. Call it without claimsLock, which it takes itself.
void claimsFlush() {
  std::lock_guard flk(claimsRun().flushMu);
  std::map<std::string, std::pair<std::string, Json>> work;  // key -> (root, entries)
  {
    std::lock_guard lk(claimsLock());
    ClaimsState& st = claimsStateLocked();
    if (st.rootsDirty.empty()) return;
    // Each dirty root starts with an empty list, so a root that lost its last claim still has an
    // entry in work and gets its file deleted below.
    for (auto& [key, root] : st.rootsDirty)
      work[key] = {root, Json::array()};
    // Cleared in the same locked section that takes the snapshot. A change made afterwards marks
    // its root dirty again and is left for the next flush, so none is lost between the two.
    st.rootsDirty.clear();
    for (const auto& [id, c] : st.table) {
      auto it = work.find(claimsRootKey(c.root));
      if (it != work.end()) it->second.second.push_back(claimStoredJson(c));
    }
  }
  for (auto& [key, rootEntries] : work) {
    const std::string& root = rootEntries.first;
    Json& entries = rootEntries.second;
    const std::string path = claimsFilePath(root);
    if (entries.empty()) {
      std::error_code ec;
      // The error code overload keeps a file that is already gone from throwing.
      std::filesystem::remove(path, ec);
      continue;
    }
    Json file = Json::object();
    file["version"] = 1;
    file["claims"] = std::move(entries);
    std::string bytes = encodeJSONIndent(file, 1);
    if (!projects::ensureDataDir(root, projects::projectDataDir(root)).isOk()) continue;
    Status st = writeFileAtomic(path, bytes, 0600);
    if (!st.isOk()) logLine("claims: cannot write " + path + ": " + st.message());
  }
}

// ---- Owners and life ------------------------------------------------------------

std::string claimDeclaredName(std::string_view session) {
  std::optional<ClaimSessionInfo> s = findSession(session);
  return s ? s->declared : std::string();
}

std::string claimSessionParent(std::string_view session) {
  std::optional<ClaimSessionInfo> s = findSession(session);
  return s ? s->parent : std::string();
}

// Only a known session with the status "ended" counts as ended. The time argument is unused: the
// status alone decides.
bool claimSessionEnded(std::string_view session, SysTime) {
  std::optional<ClaimSessionInfo> s = findSession(session);
  return s && s->status == "ended";
}

// Names decide before sessions. If both sides have a name, given or declared by their session, the
// names alone are compared, ignoring case: "Ada" in session s1 and "ada" in s2 are one owner,
// while "ada" and "bob" differ even within one session. Sessions are compared only if a name is
// missing on either side.
bool claimSameOwner(const FileClaim& c, std::string_view session, std::string_view agent) {
  std::string a = trimmed(c.Agent);
  std::string b = trimmed(agent);
  if (a.empty() && !c.Session.empty()) a = claimDeclaredName(c.Session);
  if (b.empty() && !session.empty()) b = claimDeclaredName(session);
  if (!a.empty() && !b.empty()) return equalFold(a, b);
  // Without a name to compare and without two sessions nothing links the sides, so two ownerless
  // claims count as different owners.
  if (c.Session.empty() || session.empty()) return false;
  if (c.Session == session) return true;
  // Parent and child match in both directions, one step only. Two nameless sub-agents of the same
  // parent are therefore different owners. An unknown session has the parent "", which can't equal
  // the non-empty codes compared here.
  if (claimSessionParent(session) == c.Session) return true;
  if (claimSessionParent(c.Session) == session) return true;
  return false;
}

// A claim dies at its until or with its session, whichever comes first. It asks the session
// registry while claimsLock is held, which the lock order allows.
bool claimLiveLocked(const FileClaim& c, SysTime now) {
  return now < c.Until && !claimSessionEnded(c.Session, now);
}

// Removes dead claims from memory and returns their team keys. The caller must, after unlocking,
// pass the result to claimsReleaseTeam and call claimsFlush, or the keys stay taken and the file
// keeps the dead claims.
std::map<std::string, std::vector<std::string>> claimsSweepLocked(std::string_view root,
                                                                  SysTime now) {
  std::map<std::string, std::vector<std::string>> out;
  ClaimsState& st = claimsStateLocked();
  // An empty key stands for all roots and switches the root test below off.
  const std::string key = root.empty() ? std::string() : claimsRootKey(root);
  for (auto it = st.table.begin(); it != st.table.end();) {
    const FileClaim& c = it->second;
    if ((!key.empty() && !sameRoot(c, key)) || claimLiveLocked(c, now)) {
      ++it;
      continue;
    }
    // The root and the keys are taken from c before the erase, because c refers into the erased
    // entry.
    markDirtyLocked(st, c.root);
    if (!c.teamKeys.empty()) {
      std::vector<std::string>& keys = out[c.root];
      keys.insert(keys.end(), c.teamKeys.begin(), c.teamKeys.end());
    }
    it = st.table.erase(it);
  }
  return out;
}

// Loads, sweeps and copies, then releases keys and flushes outside the lock. Although it reads
// like a query, it can delete claims and write files, so it must not be called with claimsLock
// held.
std::vector<FileClaim> claimsLocal(const std::string& root, SysTime now) {
  claimsLoadRoot(root);
  std::vector<FileClaim> out;
  std::map<std::string, std::vector<std::string>> removed;
  {
    std::lock_guard lk(claimsLock());
    removed = claimsSweepLocked(root, now);
    const std::string key = claimsRootKey(root);
    for (const auto& [id, c] : claimsStateLocked().table)
      if (sameRoot(c, key)) out.push_back(c);
  }
  claimsReleaseTeam(removed);
  claimsFlush();
  // The table is unordered, so the order is made here: by start time, with the id settling equal
  // times, so that listings don't shuffle between calls.
  std::stable_sort(out.begin(), out.end(), [](const FileClaim& a, const FileClaim& b) {
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<FileClaim> claimsLocal(const std::string& root) {
  return claimsLocal(root, claimsNow());
}

// Collects overlaps with others' claims, local first and then team. paths must already be in
// normal form, as claimCreate passes them.
std::vector<ClaimConflict> claimConflictsFor(const std::string& root,
                                             const std::vector<std::string>& paths,
                                             std::string_view session, std::string_view agent,
                                             bool fresh) {
  std::vector<ClaimConflict> out;
  for (const FileClaim& c : claimsLocal(root, claimsNow())) {
    if (claimSameOwner(c, session, agent)) continue;
    ClaimOverlap ov = claimOverlaps(paths, c.Paths);
    if (ov.theirs.empty()) continue;
    ClaimConflict k;
    k.claimID = c.ID;
    // A claim made without a name shows the name its session declared, if there is one.
    k.agent = !c.Agent.empty() ? c.Agent : claimDeclaredName(c.Session);
    k.session = c.Session;
    k.source = "local";
    k.paths = std::move(ov.theirs);
    k.mine = std::move(ov.mine);
    k.until = c.Until;
    k.since = c.Since;
    k.note = c.Note;
    out.push_back(std::move(k));
  }
  // No owner test here: the team list holds claims of other machines, so none of them is the
  // caller's. Agent, session and note stay empty, and claimWho shows the holder instead.
  for (const FileClaim& c : claimsTeam(root, fresh)) {
    ClaimOverlap ov = claimOverlaps(paths, c.Paths);
    if (ov.theirs.empty()) continue;
    ClaimConflict k;
    k.claimID = c.ID;
    k.holder = c.Holder;
    k.source = "team";
    k.paths = std::move(ov.theirs);
    k.mine = std::move(ov.mine);
    k.until = c.Until;
    k.since = c.Since;
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<FileClaim> claimsFilter(const std::vector<FileClaim>& claims, const std::string& path) {
  std::vector<FileClaim> out;
  // An overlap is enough, not an exact match, so a claim on a folder should be found through a
  // file inside it.
  for (const FileClaim& c : claims)
    if (!claimOverlaps({path}, c.Paths).theirs.empty()) out.push_back(c);
  return out;
}

// ---- Create and release -----------------------------------------------------------

namespace {
// The most bytes of one claimed path as given: no file of a project has a
// longer path, and a longer one only bloats every listing.
constexpr size_t kClaimPathMax = 4096;
}  // namespace

// Checks the paths, gathers conflicts, stores the claim, publishes it to the team, flushes and
// emits the event, in that order. Conflicts are reported but don't stop the claim; only bad paths
// do, and those return before the table is touched.
ClaimCreateResult claimCreate(const std::string& root, const std::vector<std::string>& paths,
                              std::string_view agent, std::string_view session,
                              std::string_view note, std::chrono::nanoseconds ttl) {
  ClaimCreateResult r;
  claimsLoadRoot(root);
  std::vector<std::string> kept;
  std::set<std::string> keys;
  for (const std::string& p : paths) {
    // A path no file of the project can have, or one that leaves the project,
    // refuses the whole claim: a claim quietly smaller than asked would tell
    // the claimer a part of the work is theirs that is not.
    if (p.size() > kClaimPathMax) {
      r.status = Status::invalidArgument("a path of " + std::to_string(p.size()) +
                                         " bytes: at most " + std::to_string(kClaimPathMax) +
                                         " per path \xE2\x80\x94 nothing was claimed");
      return r;
    }
    std::optional<std::string> n = claimNormPath(root, p);
    if (!n) {
      r.ignored.push_back(p + " (outside the project)");
      r.status = Status::invalidArgument(
          quoteQ(p) +
          " lies outside the project \xE2\x80\x94 claim project-relative files or folders "
          "(\"dir/\" for a folder); nothing was claimed");
      return r;
    }
    // Duplicates are found by lock key and the first spelling is kept, so two spellings with one
    // key make one path.
    if (keys.insert(normalizeLockKey(*n)).second) kept.push_back(*n);
  }
  if (kept.empty()) {
    r.status = Status::invalidArgument(
        "no path to claim: give paths (project-relative files or folders, \"dir/\" for a "
        "folder)");
    return r;
  }
  // Counted after duplicates are gone: 60 given paths that come down to 50 distinct ones pass, 51
  // distinct ones are refused.
  if (kept.size() > kClaimMaxPaths) {
    r.status = Status::invalidArgument(std::to_string(kept.size()) + " paths: at most " +
                                       std::to_string(kClaimMaxPaths) +
                                       " per claim — claim the folder (\"dir/\") instead");
    return r;
  }
  // Asked before the claim is stored, so it can't meet itself. That matters for a claim without
  // agent and session, which claimSameOwner would not recognize as its own. The fresh flag
  // bypasses the cached team list.
  r.conflicts = claimConflictsFor(root, kept, session, agent, true);
  const SysTime now = claimsNow();
  // Zero and negative mean "not given" and must be replaced before the clamp, which would turn
  // them into one minute. So 0 gives 2 h, 10 s gives 1 min and 48 h gives 24 h.
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kClaimDefaultTTL;
  ttl = std::clamp(ttl, kClaimMinTTL, kClaimMaxTTL);
  FileClaim c;
  c.Paths = kept;
  c.Agent = trimmed(agent);
  c.Session = std::string(session);
  c.Note = compactText(note, kClaimNoteMax);
  c.Machine = claimsHostName();
  c.Since = now;
  c.Until = now + ttl;
  c.Source = "local";
  c.root = root;
  {
    std::lock_guard lk(claimsLock());
    ClaimsState& st = claimsStateLocked();
    // The sequence number keeps ids apart if two claims get the same clock value, as with a fixed
    // test clock. It starts at 0 in a new run, where the time part tells the ids from older ones:
    // the third claim of a run ends in "_3".
    ++st.seq;
    c.ID = "c_" + std::to_string(unixNano(now)) + "_" + std::to_string(st.seq);
    st.table[c.ID] = c;
    markDirtyLocked(st, root);
  }
  claimsStartSweeper();
  // Publishing comes after storing and outside claimsLock, since it may reach the team service.
  // The claim passed already has its id.
  ClaimTeamHooks team = claimTeamHooks();
  if (team.publish) {
    std::vector<std::string> taken = team.publish(c);
    if (!taken.empty()) {
      c.teamKeys = taken;
      c.Team = true;
      std::lock_guard lk(claimsLock());
      ClaimsState& st = claimsStateLocked();
      // The lock was free during the publish, so the claim may have been released or swept by now.
      // It is looked up again and not put back if it is gone. The table holds its own copy, so the
      // keys are set there as well as in c.
      if (auto it = st.table.find(c.ID); it != st.table.end()) {
        it->second.teamKeys = taken;
        it->second.Team = true;
        markDirtyLocked(st, root);
      }
    }
  }
  // One flush after the publish lets the claim and its team keys normally reach the file in a
  // single write.
  claimsFlush();

  projects::Event ev;
  ev.Kind = "lock";
  ev.Action = "acquired";
  ev.Agent = eventWho(c);
  ev.ObjectID = c.ID;
  // The sentence prefers the agent name, whereas the event's agent field, through eventWho,
  // prefers the session code.
  std::string who = !c.Agent.empty() ? c.Agent : c.Session;
  std::string summary = who + " claimed " + claimShowJoined(kept);
  if (!r.conflicts.empty())
    summary += " (" + std::to_string(r.conflicts.size()) + " overlapping claim(s))";
  ev.Summary = compactText(summary, projects::kEventSummaryMax);
  Json diff = Json::object();
  diff["claim"] = c.ID;
  diff["paths"] = stringList(kept);
  diff["until"] = formatStoreTime(c.Until);
  diff["conflicts"] = claimConflictsToJson(r.conflicts);
  ev.DiffJSON = encodeJSON(diff);
  projects::emitEvent(root, std::move(ev));

  // Moved last, because the event above still reads c.
  r.claim = std::move(c);
  return r;
}

// Picks the claims to drop under the lock, then releases keys, flushes and emits one event per
// claim. An id takes precedence: if one is given, the paths are not looked at.
std::vector<std::string> claimRelease(const std::string& root, std::string_view id,
                                      const std::vector<std::string>& paths,
                                      std::string_view session, std::string_view agent) {
  // Loading first lets a claim made before a restart be released even if nothing else has touched
  // the project in this run.
  claimsLoadRoot(root);
  std::vector<std::string> norm;
  for (const std::string& p : paths)
    if (std::optional<std::string> n = claimNormPath(root, p)) norm.push_back(*n);
  const std::string agentT = trimmed(agent);
  std::vector<FileClaim> released;
  std::map<std::string, std::vector<std::string>> keys;
  {
    std::lock_guard lk(claimsLock());
    ClaimsState& st = claimsStateLocked();
    const std::string key = claimsRootKey(root);
    for (auto it = st.table.begin(); it != st.table.end();) {
      const FileClaim& c = it->second;
      bool drop = false;
      if (sameRoot(c, key)) {
        if (!id.empty()) {
          // By id only the owner's own claim (a caller naming nobody, the
          // person at the dashboard, may end any; a claim without an owner
          // anyone may end).
          drop = c.ID == id &&
                 ((session.empty() && agentT.empty()) || (c.Agent.empty() && c.Session.empty()) ||
                  claimSameOwner(c, session, agentT));
        } else if (!session.empty() || !agentT.empty()) {
          drop = claimSameOwner(c, session, agentT) &&
                 (c.Session.empty() || session.empty() || c.Session == session) &&
                 (norm.empty() || !claimOverlaps(norm, c.Paths).theirs.empty());
        }
      }
      if (!drop) {
        ++it;
        continue;
      }
      markDirtyLocked(st, c.root);
      if (!c.teamKeys.empty()) {
        std::vector<std::string>& k = keys[c.root];
        k.insert(k.end(), c.teamKeys.begin(), c.teamKeys.end());
      }
      // Copied before the erase; the ids and events below are made from these copies once the lock
      // is free.
      released.push_back(c);
      it = st.table.erase(it);
    }
  }
  claimsReleaseTeam(keys);
  claimsFlush();
  // The table has no order of its own, so sorting by id gives callers a stable answer and the
  // events a stable sequence.
  std::sort(released.begin(), released.end(),
            [](const FileClaim& a, const FileClaim& b) { return a.ID < b.ID; });
  std::vector<std::string> ids;
  for (const FileClaim& c : released) {
    ids.push_back(c.ID);
    projects::Event ev;
    ev.Kind = "lock";
    ev.Action = "released";
    ev.Agent = eventWho(c);
    ev.ObjectID = c.ID;
    ev.Summary = compactText(eventWho(c) + " released the claim on " + claimShowJoined(c.Paths),
                             projects::kEventSummaryMax);
    projects::emitEvent(root, std::move(ev));
  }
  return ids;
}

// ---- The sweeper ---------------------------------------------------------------------

void claimsSweepTick(SysTime now) {
  ClaimsRun& run = claimsRun();
  std::map<std::string, std::vector<std::string>> removed;
  std::map<std::string, std::string> roots;  // key -> root
  {
    std::lock_guard lk(claimsLock());
    removed = claimsSweepLocked("", now);
    for (const auto& [id, c] : claimsStateLocked().table)
      roots.emplace(claimsRootKey(c.root), c.root);
  }
  claimsReleaseTeam(removed);
  claimsFlush();
  // A root whose last claim has just died is no longer in the table, so it is added from the
  // removed keys. emplace keeps the entry if the root is already there.
  for (const auto& [root, keys] : removed)
    roots.emplace(claimsRootKey(root), root);
  for (const auto& [key, root] : roots) {
    {
      std::lock_guard lk(run.orphanMu);
      // Each root key passes once per run. The mark is set under orphanMu, but the hook runs after
      // the lock's scope has ended, so a slow team call holds nobody up.
      if (!run.orphanSwept.insert(key).second) continue;
    }
    claimsSweepOrphans(root);
  }
}

// May be called after each creation or reload: the once flag belongs to the run, so repeated calls
// start no second loop, while a new services object gets its own.
void claimsStartSweeper() {
  projects::Services& svc = projects::services();
  std::call_once(svc.state<ClaimsRun>().sweeper, [&svc] {
    svc.startLoop("claims-sweeper", [](std::stop_token stop) {
      // The wait comes first, so the first tick is about 60 s after the start, and a stop request
      // ends the loop instead of leading to another tick.
      while (!platform::waitForStop(stop, std::chrono::seconds(60)))
        claimsSweepTick(claimsNow());
    });
  });
}

// ---- Texts ------------------------------------------------------------------------

std::string claimClockText(SysTime t) {
  return formatLocal(t, "%H:%M");
}

std::string claimSinceText(SysTime t) {
  if (t == SysTime{}) return "";
  return " since " + claimClockText(t);
}

// Goes from the most to the least telling: team holder, agent, session, then a fixed phrase. The
// session is put in brackets after the agent unless both are the same text, so "ada" in session
// "s1" reads "ada (s1)" and "s1" in "S1" just "s1".
std::string claimWho(const ClaimConflict& c) {
  if (c.source == "team" && !c.holder.empty()) return "teammate " + c.holder;
  if (!c.agent.empty()) {
    if (c.session.empty() || equalFold(c.agent, c.session)) return c.agent;
    return c.agent + " (" + c.session + ")";
  }
  if (!c.session.empty()) return agentDisplayName(c.session);
  return "another agent";
}

std::string claimOwnerLabel(const FileClaim& c) {
  if (c.Source == "team" && !c.Holder.empty()) return "teammate " + c.Holder;
  if (!c.Agent.empty()) return c.Agent;
  if (!c.Session.empty()) return agentDisplayName(c.Session);
  return "an agent";
}

std::string claimWarningText(const std::vector<ClaimConflict>& conflicts) {
  if (conflicts.empty()) return "";
  std::string items;
  // At most four conflicts are spelled out, to keep the warning short. With six, the text lists
  // four and ends in "; and 2 more".
  for (size_t i = 0; i < conflicts.size() && i < 4; ++i) {
    const ClaimConflict& c = conflicts[i];
    std::string item = claimWho(c) + " claimed " + claimShowJoined(c.paths);
    if (c.until != SysTime{}) item += " until " + claimClockText(c.until);
    if (!c.note.empty()) item += " (" + compactText(c.note, 60) + ")";
    if (!items.empty()) items += "; ";
    items += item;
  }
  if (conflicts.size() > 4) items += "; and " + std::to_string(conflicts.size() - 4) + " more";
  return "another live agent works on overlapping paths: " + items +
         ". Claims are advisory: coordinate (agents_msg) or pick other files; nothing is "
         "blocked.";
}

// Compares each pair once, so three claims give at most three entries. Local claims come first in
// the list, so in a mixed pair "a" is the local side and "b" the team side.
Json claimOverlapPairs(const std::vector<FileClaim>& local, const std::vector<FileClaim>& team) {
  std::vector<const FileClaim*> all;
  for (const FileClaim& c : local)
    all.push_back(&c);
  for (const FileClaim& c : team)
    all.push_back(&c);
  Json out = Json::array();
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t k = i + 1; k < all.size(); ++k) {
      const FileClaim& a = *all[i];
      const FileClaim& b = *all[k];
      bool ta = a.Source == "team", tb = b.Source == "team";
      // A pair of two team claims is skipped, since neither side is on this machine. A mixed pair
      // skips the owner test too, as it is between machines.
      if (ta && tb) continue;
      if (!ta && !tb && claimSameOwner(a, b.Session, b.Agent)) continue;
      ClaimOverlap ov = claimOverlaps(a.Paths, b.Paths);
      if (ov.theirs.empty()) continue;
      Json p = Json::object();
      p["a"] = claimOwnerLabel(a);
      p["a_claim"] = a.ID;
      // claimOverlaps was called with a's paths first, so "mine" holds a's overlapping paths and
      // "theirs" b's. Swapping the arguments would attach the paths to the wrong claims.
      p["a_paths"] = stringList(ov.mine);
      p["b"] = claimOwnerLabel(b);
      p["b_claim"] = b.ID;
      p["b_paths"] = stringList(ov.theirs);
      p["text"] = claimOwnerLabel(b) + " claimed " + claimShowJoined(ov.theirs) + ", overlapping " +
                  claimShowJoined(ov.mine) + " claimed by " + claimOwnerLabel(a);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Applies just to sessions whose source is "mcp-connection"; an unknown session or one from
// another source gives "". The "<id>" in the text is a placeholder that the caller replaces.
std::string claimHooksWarning(std::string_view session) {
  std::optional<ClaimSessionInfo> s = findSession(session);
  if (!s || s->source != "mcp-connection") return "";
  ClaimSessionServices svc = claimSessionServices();
  std::pair<std::string, std::string> status;
  if (svc.hooksStatus) status = svc.hooksStatus(claimsNow());
  std::string text =
      "Zorvane has seen no hook from this session (known only from its MCP connection): the "
      "edit hooks are not running, so YOUR edits are not checked against the claims of others "
      "and the others are not told. Check GET /api/project/<id>/claims before editing a file.";
  if (!status.first.empty())
    text += " The old account plugin \"Zorvane\" 3.5.1 was seen at " + status.first + ".";
  return text + " " +
         "Zorvane is integrated directly (`zorvane connect claude`): remove the plugin "
         "zorvane@zorvane and the Directory plugin \"Zorvane\" — `claude plugin uninstall "
         "zorvane@zorvane`, in the Claude desktop app + > Plugins > Manage plugins > Zorvane > "
         "Remove — then start a new session." +
         " (" + status.second + ")";
}

// ---- The caller ---------------------------------------------------------------------

ClaimCallerIdent claimCaller(std::string_view root, std::string_view boundSession,
                             std::string_view requestAgent, const ClaimCallerBody& body) {
  ClaimCallerIdent out;
  out.agent = trimmed(body.agent);
  if (out.agent.empty()) out.agent = trimmed(requestAgent);
  out.session = std::string(boundSession);
  std::string given = trimmed(body.session);
  if (out.session.empty() && !given.empty()) {
    // A text in the form of a session code is taken as it is; anything else is treated as a host's
    // own conversation id and has to be mapped to a code by restSession.
    if (isAgentSessionCode(given)) {
      out.session = given;
    } else {
      // Host ids are limited to 200 printable ASCII characters without blanks. One that fails
      // leaves the session empty rather than failing the request.
      bool hostOK = given.size() <= 200 && std::all_of(given.begin(), given.end(),
                                                       [](char c) { return c >= '!' && c <= '~'; });
      std::string sub = trimmed(body.subagent);
      bool subOK =
          !sub.empty() && sub.size() <= 64 && std::all_of(sub.begin(), sub.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_';
          });
      // A sub-agent id that is too long or has other characters is dropped, not refused, and the
      // request then counts for the host session itself.
      if (!subOK) sub.clear();
      ClaimSessionServices svc = claimSessionServices();
      if (hostOK && svc.restSession)
        out.session =
            svc.restSession(std::string(root), out.agent, claimsNow(), body.provider, given, sub);
    }
  }
  // Comes last because it needs the session settled above. With no session either, the agent stays
  // empty and the caller is nameless.
  if (out.agent.empty()) out.agent = claimDeclaredName(out.session);
  return out;
}

}  // namespace zv::writes
