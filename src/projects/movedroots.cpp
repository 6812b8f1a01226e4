/*
 * Keeps aliases from the old folders of moved projects to their new ones, and uses them to find
 * the registered project a hook event belongs to. A routing call tries each candidate folder
 * against the project list first and only then against the aliases, which are loaded on first use
 * and topped up from the project timelines. Functions ending in Locked need the state mutex held
 * by the caller, and the table must be loaded before it is saved, because a save replaces the file
 * with what is in memory. The hook root resolver has its own mutex and is called outside it.
 */
#include "projects/movedroots.h"

#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/brand.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/carry.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"

namespace zv::projects {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kAliasLife = hours(24 * 30);
constexpr auto kAliasUseLife = hours(2);
constexpr auto kAbandonedLife = seconds(60);
// Uses noted within this span after a save stay in memory until a later save, so a process that
// ends first loses them.
constexpr auto kSeenSaveEvery = minutes(5);

// The root keeps the spelling the caller gave; it is not turned into a path key.
struct Abandoned {
  std::string root;
  SysTime at{};
};

// The mutex resolverMu guards the resolver alone; the fields before it belong to mu.
struct State {
  std::mutex mu;
  std::vector<MovedRoot> table;
  bool loaded = false;
  std::vector<Abandoned> abandoned;  // oldest first
  std::set<std::string> backfilled;
  // Starts at the zero time, so the first routed use saves at once unless another save came before
  // it.
  SysTime savedAt{};
  std::mutex resolverMu;
  std::function<ResolvedRoot(const std::string&)> resolver;
};

State& st() {
  return services().state<State>();
}

std::string tablePath() {
  return stateFile(kMovedRootsFile);
}

std::string timeText(SysTime t) {
  return formatStoreTime(t);
}

// A JSON null reads as the zero time. Any other non-string, or a text that does not parse, gives
// nullopt, which makes decodeTable reject the whole list.
std::optional<SysTime> parseTimeText(const Json& v) {
  if (v.is_null()) return SysTime{};
  if (!v.is_string()) return std::nullopt;
  Result<SysTime> t = parseStoreTime(v.get<std::string>());
  if (!t.isOk()) return std::nullopt;
  return t.value();
}

void loadLocked() {
  State& s = st();
  if (s.loaded) return;
  // Set before the read, so the file is tried once whatever comes of it; a missing or undecodable
  // file leaves the table empty.
  s.loaded = true;
  Result<std::string> text = readFileCapped(tablePath(), 64u << 20);
  if (!text.isOk()) return;
  if (auto t = movedroots_detail::decodeTable(text.value())) s.table = std::move(*t);
}

void saveLocked(SysTime now) {
  State& s = st();
  // Noted before the write, so after a failed write the saves for last uses also wait out the full
  // interval.
  s.savedAt = now;
  std::vector<MovedRoot> kept;
  for (MovedRoot& a : s.table) {
    if (movedRootAlive(now, a)) kept.push_back(std::move(a));
  }
  // The table is replaced here, so references and iterators into it do not survive a call of this
  // function.
  s.table = std::move(kept);
  // A failed write leaves the old file (and the table in memory) as it is.
  logIfFailed("save moved roots",
              writeFileAtomic(tablePath(), movedroots_detail::encodeTable(s.table), 0600));
}

std::optional<AppProject> enabledProjectAt(const std::vector<AppProject>& list,
                                           const MovedRoot& a) {
  for (const AppProject& p : list) {
    if (p.Disabled) continue;
    if (!sameRootPath(p.Path, a.To)) continue;
    // An alias with an id holds only for that project: another project registered later at the
    // same folder does not inherit the old paths.
    if (!a.ID.empty() && p.ID != a.ID) continue;
    return p;
  }
  return std::nullopt;
}

// The match needs a delimiter before the slash, so "src/main.c" yields nothing, while
// "--out=/tmp/x;ls" yields "/tmp/x". A quoted path with a blank is cut at the blank. The
// expression is compiled once and never destroyed.
const RE2& hookCommandPathRe() {
  // An absolute path after the start, white space, a quote, "=" or "(", up to
  // white space, a quote or a shell operator.
  static const RE2* re = new RE2(R"re((?:^|[\s"'=(])(/[^\s"'|;&<>()]+))re");
  return *re;
}

}  // namespace

std::string agentRootKey(std::string_view p) {
  return platform::pathKey(trimSpace(p));
}

bool sameRootPath(std::string_view a, std::string_view b) {
  std::string ka = agentRootKey(a);
  return !ka.empty() && ka == agentRootKey(b);
}

// An alias last used an hour before its 30 days end lives one hour beyond them. Once it has died
// it cannot be revived by use, since movedRootTarget passes over dead aliases before it updates
// Seen.
bool movedRootAlive(SysTime now, const MovedRoot& a) {
  if (now - a.At < kAliasLife) return true;
  return a.Seen != SysTime{} && now - a.Seen < kAliasUseLife;
}

void movedRootRecord(const std::string& id, const std::string& oldFolder,
                     const std::string& newFolder, SysTime at) {
  std::string from(trimSpace(oldFolder));
  std::string to(trimSpace(newFolder));
  if (from.empty() || to.empty() || sameRootPath(from, to)) return;
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  loadLocked();
  movedroots_detail::addAlias(s.table,
                              MovedRoot{id, agentRootKey(from), agentRootKey(to), at, SysTime{}});
  // The move time also serves as the current time of the save, so it decides which aliases are
  // dropped.
  saveLocked(at);
}

void movedRootNoteAbandoned(const std::string& folder, SysTime now) {
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  std::vector<Abandoned> kept;
  for (Abandoned& a : s.abandoned) {
    // Expired entries are dropped only when a new one is added, which keeps the list short; the
    // new one goes to the end.
    if (now - a.at < kAbandonedLife) kept.push_back(std::move(a));
  }
  kept.push_back(Abandoned{folder, now});
  s.abandoned = std::move(kept);
}

std::string movedRootFromDataDir(const std::string& dataDir, SysTime now) {
  std::string d(trimSpace(dataDir));
  if (d.empty()) return "";
  d = platform::pathKey(d);
  // The folder name alone settles this case: "/srv/app/.zorvane" gives "/srv/app" without a look
  // at the abandoned folders.
  if (platform::baseName(d) == std::string(brand::kDataDir)) return platform::dirName(d);
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  // Walks from the newest entry back and checks the age again, because expired entries stay until
  // the next one is noted.
  for (auto it = s.abandoned.rbegin(); it != s.abandoned.rend(); ++it) {
    if (now - it->at < kAbandonedLife) return it->root;
  }
  return "";
}

// Works in three steps: picks the unscanned projects under the lock, reads their timelines without
// it, then merges under the lock again. Two threads may scan the same project at once; addAlias
// refuses the second copy because its time is not newer.
void movedRootsBackfill(SysTime now) {
  State& s = st();
  std::vector<AppProject> todo;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    for (AppProject& p : projectsSnapshot()) {
      if (!s.backfilled.count(p.ID)) todo.push_back(std::move(p));
    }
  }
  if (todo.empty()) return;
  std::vector<std::string> scanned;
  std::vector<MovedRoot> found;
  for (const AppProject& p : todo) {
    SessionsDBPtr sdb = sdbOpenFor(p.Path);
    if (!sdb) sdb = sdbOpenForPhysical(p.Path);
    if (!sdb) continue;  // tried again by a later call
    scanned.push_back(p.ID);
    EventFilter f;
    // Older moves are of no use: a recovered alias has no last use, so it would be dead already.
    f.Since = now - kAliasLife;
    f.Kind = "project";
    f.Limit = 50;
    for (const Event& ev : listEvents(sdb, f)) {
      if (ev.Action != "moved" || ev.ObjectID != p.ID || ev.DiffJSON.empty()) continue;
      Result<Json> diff = parseJSON(ev.DiffJSON);
      if (!diff.isOk() || !diff.value().is_object()) continue;
      const Json* from = findKeyCI(diff.value(), "from");
      const Json* to = findKeyCI(diff.value(), "to");
      if (!from || !to || !from->is_string() || !to->is_string()) continue;
      std::string f1 = from->get<std::string>();
      std::string t1 = to->get<std::string>();
      // Only a move that ended in the project's present folder counts. After moves from /a to /b
      // and from /b to /c, a project now at /c gets back just the alias from /b.
      if (f1.empty() || !sameRootPath(t1, p.Path)) continue;
      found.push_back(MovedRoot{p.ID, agentRootKey(f1), agentRootKey(t1), ev.TS, SysTime{}});
    }
  }
  std::lock_guard<std::mutex> lk(s.mu);
  // Without this load, the save below could overwrite the file with nothing but the recovered
  // aliases.
  loadLocked();
  bool changed = false;
  for (const MovedRoot& a : found) {
    if (movedroots_detail::addAlias(s.table, a)) changed = true;
  }
  // Projects without any move are marked too, so their timelines are not read again on each
  // lookup.
  for (const std::string& id : scanned)
    s.backfilled.insert(id);
  if (changed) {
    saveLocked(now);
    logf("moved-folder aliases recovered from the timeline: {}", found.size());
  }
}

std::optional<std::string> movedRootTarget(const std::string& path, SysTime now) {
  std::string p(trimSpace(path));
  if (p.empty()) return std::nullopt;
  State& s = st();
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    loadLocked();
    count = s.table.size();
  }
  // Called with the lock released, because it takes the same non-recursive mutex itself.
  movedRootsBackfill(now);
  // The count dates from before the backfill, so an empty table is looked at once more. If it is
  // still empty, the project lookups below are spared.
  if (count == 0) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.table.empty()) return std::nullopt;
  }
  // A live project folder always wins over an alias.
  if (!registeredProjectRoot(p).empty()) return std::nullopt;
  std::lock_guard<std::mutex> lk(s.mu);
  std::vector<AppProject> list = projectsSnapshot();
  // The first live alias in table order that fits decides, not the one with the longest old
  // folder.
  for (MovedRoot& a : s.table) {
    if (!movedRootAlive(now, a)) continue;
    std::optional<std::string> rel = pathUnder(p, a.From);
    if (!rel) continue;
    // An alias without an enabled project at its target is passed over but kept, so it works again
    // if the project is enabled in time.
    if (!enabledProjectAt(list, a)) continue;
    // Set before the save, so that the alias just used counts as alive there.
    a.Seen = now;
    if (now - s.savedAt > kSeenSaveEvery) {
      std::string to = a.To;  // the save may drop entries; keep the answer
      saveLocked(now);
      return rel->empty() ? to : platform::joinPath(to, *rel);
    }
    // With an alias from /old to /new, "/old/src/a.c" gives "/new/src/a.c", and "/old" itself
    // gives "/new" without a trailing slash.
    return rel->empty() ? a.To : platform::joinPath(a.To, *rel);
  }
  return std::nullopt;
}

// Unlike movedRootTarget, this runs no backfill and does not count as a use of the aliases.
std::vector<MovedRoot> movedRootsAliveTo(const std::string& root, SysTime now) {
  State& s = st();
  std::lock_guard<std::mutex> lk(s.mu);
  loadLocked();
  std::vector<MovedRoot> out;
  for (const MovedRoot& a : s.table) {
    if (movedRootAlive(now, a) && sameRootPath(a.To, root)) out.push_back(a);
  }
  return out;
}

// ---- Routing -------------------------------------------------------------------

std::optional<std::string> pathUnder(std::string_view path, std::string_view root) {
  std::string kp = agentRootKey(path);
  std::string kr = agentRootKey(root);
  // An empty or "." root names no definite folder and so contains nothing.
  if (kr.empty() || kr == ".") return std::nullopt;
  if (kp == kr) return std::string();
  std::string prefix = kr;
  // The prefix ends in exactly one slash. For root "/srv/app" it is "/srv/app/", which keeps
  // "/srv/app2/x" out; for root "/" it stays "/", so "/etc" gives "etc".
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (!hasPrefix(kp, prefix)) return std::nullopt;
  return kp.substr(prefix.size());
}

std::string registeredProjectRoot(const std::string& path) {
  std::string best;
  size_t bestLen = 0;
  for (const AppProject& p : projectsSnapshot()) {
    if (p.Disabled || trimSpace(p.Path).empty()) continue;
    if (!pathUnder(path, p.Path)) continue;
    // Lengths are taken from the keys, not the registered spelling. With projects at /w and
    // /w/sub, the path /w/sub/x belongs to /w/sub, as 6 is more than 2.
    size_t len = agentRootKey(p.Path).size();
    if (best.empty() || len > bestLen) {
      best = p.Path;
      bestLen = len;
    }
  }
  return best;
}

std::string msysToWindows(std::string_view s) {
  return std::string(s);
}

std::string hookProjectOf(const std::string& path, SysTime now) {
  std::string p(trimSpace(path));
  if (p.empty()) return "";
  p = msysToWindows(p);
  // A relative path is refused, since there is no base folder here to resolve it against.
  if (!platform::isAbsPath(platform::toSlash(p))) return "";
  std::string direct = registeredProjectRoot(p);
  if (!direct.empty()) return direct;
  // The redirected path is looked up again, so the answer is a registered root and not the
  // subfolder the path pointed to.
  if (std::optional<std::string> target = movedRootTarget(p, now))
    return registeredProjectRoot(*target);
  return "";
}

std::vector<std::string> hookToolPaths(std::string_view rawToolInput) {
  std::vector<std::string> out;
  if (trimSpace(rawToolInput).empty()) return out;
  Result<Json> v = parseJSON(rawToolInput);
  if (!v.isOk() || !v.value().is_object()) return out;
  const Json& obj = v.value();
  // The order matters: hookRouteRoot takes the first path that leads to a project.
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    const Json* f = findKey(obj, key);
    if (f && f->is_string()) {
      std::string text = f->get<std::string>();
      if (!trimSpace(text).empty()) out.push_back(text);
    }
  }
  const Json* cmd = findKey(obj, "command");
  if (cmd && cmd->is_string()) {
    std::string text = cmd->get<std::string>();
    // This is a view into text, and each match moves its start forward, so text must stay
    // unchanged during the loop. "cp /a/x /b/y" yields "/a/x", then "/b/y".
    re2::StringPiece input(text);
    std::string match;
    int n = 0;
    while (n < 8 && RE2::FindAndConsume(&input, hookCommandPathRe(), &match)) {
      out.push_back(match);
      ++n;
    }
  }
  return out;
}

std::string hookRouteRoot(const std::string& claimedRoot, std::string_view rawHook, SysTime now) {
  std::string cwd;
  std::string toolInput;
  // A hook that does not parse is not an error; routing then rests on the claimed root alone.
  if (Result<Json> h = parseJSON(rawHook); h.isOk() && h.value().is_object()) {
    if (const Json* c = findKeyCI(h.value(), "cwd"); c && c->is_string())
      cwd = c->get<std::string>();
    if (const Json* t = findKeyCI(h.value(), "tool_input"); t && !t->is_null())
      toolInput = encodeJSON(*t);
  }
  // Listed by priority. Blank entries may stay in, as hookProjectOf answers "" for them.
  std::vector<std::string> candidates{claimedRoot, cwd};
  for (std::string& p : hookToolPaths(toolInput))
    candidates.push_back(std::move(p));
  for (const std::string& c : candidates) {
    std::string root = hookProjectOf(c, now);
    if (!root.empty()) return root;
  }
  if (trimSpace(claimedRoot).empty()) return "";
  std::function<ResolvedRoot(const std::string&)> resolver;
  {
    std::lock_guard<std::mutex> lk(st().resolverMu);
    // Copied under the lock and called after its release, so a slow resolver does not block
    // setHookRootResolver.
    resolver = st().resolver;
  }
  if (!resolver) return "";
  ResolvedRoot r = resolver(claimedRoot);
  if (r.folder.empty() || !r.refusal.empty()) return "";
  // The resolver's folder counts only if it has a project id; an unregistered folder ends as "no
  // project".
  if (projectIDForRoot(r.folder).empty()) return "";
  return r.folder;
}

SessionHookRouting sessionHookRoute(std::string_view rawArgs, SysTime now) {
  // The default is to go on with the arguments unchanged; calls without a usable root leave
  // through this value.
  SessionHookRouting out{std::string(rawArgs), ""};
  Result<Json> parsed = parseJSON(rawArgs);
  if (!parsed.isOk() || !parsed.value().is_object()) return out;
  Json args = parsed.value();
  const Json* root = findKey(args, "root");
  if (!root || !root->is_string()) return out;
  std::string claimed = root->get<std::string>();
  if (trimSpace(claimed).empty()) return out;
  std::string hook;
  if (const Json* h = findKey(args, "hook"); h && !h->is_null()) hook = encodeJSON(*h);
  std::string folder = hookRouteRoot(claimed, hook, now);
  if (folder.empty()) {
    out.skip = std::string(kHookSkipNotRegistered);
    return out;
  }
  // Compared as text, so a mere difference in spelling also rewrites the root. When both are
  // equal, the caller's original text goes on without being encoded again.
  if (folder != claimed) {
    args["root"] = folder;
    out.args = encodeJSON(args);
  }
  return out;
}

void setHookRootResolver(std::function<ResolvedRoot(const std::string& root)> fn) {
  std::lock_guard<std::mutex> lk(st().resolverMu);
  st().resolver = std::move(fn);
}

// ---- Internals -------------------------------------------------------------------

namespace movedroots_detail {

std::string encodeTable(const std::vector<MovedRoot>& t) {
  Json arr = Json::array();
  for (const MovedRoot& a : t) {
    Json o = Json::object();
    o["id"] = a.ID;
    o["from"] = a.From;
    o["to"] = a.To;
    o["at"] = timeText(a.At);
    o["seen"] = timeText(a.Seen);
    arr.push_back(std::move(o));
  }
  return encodeJSONIndent(arr, 2);
}

std::optional<std::vector<MovedRoot>> decodeTable(std::string_view text) {
  Result<Json> v = parseJSON(text);
  if (!v.isOk()) return std::nullopt;
  if (v.value().is_null()) return std::vector<MovedRoot>{};
  if (!v.value().is_array()) return std::nullopt;
  std::vector<MovedRoot> out;
  for (const Json& e : v.value()) {
    // One malformed entry rejects the whole list, so a table is never loaded in part.
    if (!e.is_object()) return std::nullopt;
    MovedRoot a;
    for (auto [key, field] :
         {std::pair<const char*, std::string*>{"id", &a.ID}, {"from", &a.From}, {"to", &a.To}}) {
      const Json* f = findKeyCI(e, key);
      // A missing or null field keeps its default. An entry without "at" has the zero time and is
      // alive only through a recent "seen".
      if (f && !f->is_null()) {
        if (!f->is_string()) return std::nullopt;
        *field = f->get<std::string>();
      }
    }
    for (auto [key, field] : {std::pair<const char*, SysTime*>{"at", &a.At}, {"seen", &a.Seen}}) {
      const Json* f = findKeyCI(e, key);
      if (!f) continue;
      std::optional<SysTime> t = parseTimeText(*f);
      if (!t) return std::nullopt;
      *field = *t;
    }
    out.push_back(std::move(a));
  }
  return out;
}

bool addAlias(std::vector<MovedRoot>& table, const MovedRoot& a) {
  // Built aside, so that a refusal halfway through the loop leaves the table as it was.
  std::vector<MovedRoot> next;
  for (const MovedRoot& e : table) {
    if (sameRootPath(e.From, a.From)) {
      if (e.At >= a.At) return false;  // an equal or newer alias of that folder wins
      continue;                        // the newer move replaces it
    }
    // Take an alias from /a to /b, then a later move from /b to /a: the old alias goes, leaving
    // only /b to /a. Otherwise the two would point at each other.
    if (sameRootPath(e.From, a.To) && e.At < a.At) continue;  // a project folder again
    next.push_back(e);
  }
  next.push_back(a);
  table = std::move(next);
  return true;
}

std::vector<MovedRoot> tableSnapshot() {
  std::lock_guard<std::mutex> lk(st().mu);
  loadLocked();
  return st().table;
}

void saveNow(SysTime now) {
  std::lock_guard<std::mutex> lk(st().mu);
  // Needed before the save: an unloaded table is empty and would replace the aliases in the file.
  loadLocked();
  saveLocked(now);
}

}  // namespace movedroots_detail

}  // namespace zv::projects
