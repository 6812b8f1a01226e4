#include "vcs/lfs.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/seam.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "vcs/testing/lfs.h"

#include <nlohmann/json.hpp>

namespace zv::vcs {

const char* const kLfsCredentialsMessage =
    "git has no stored credential for this repository: configure a git credential helper (for "
    "example Git Credential Manager or a libsecret credential helper) and run Clone & join "
    "again, or sign in to the provider with git";

namespace {

// The run's git-lfs steps (a seam of the services object: a test's own
// object starts from the real steps).
struct OpsHolder {
  Seam<LfsOps> ops;
};
OpsHolder& opsHolder() {
  return projects::services().state<OpsHolder>();
}
std::shared_ptr<const LfsOps> opsRef() {
  return opsHolder().ops.ref();
}

// The owner cache's time: the timer clock of the run's services.
Clock::Time nowSteady() {
  return projects::services().timerClock().now();
}

// Compiled patterns by their text.
struct GlobCache {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> byText;
};
GlobCache& globCache() {
  // Process-wide and never destroyed: a compiled pattern depends on its text
  // alone, so every run shares it, and late tasks may still match.
  static auto* c = new GlobCache();
  return *c;
}

struct AttrEntry {
  int64_t mtimeNs = 0;
  int64_t size = -1;
  std::vector<std::string> patterns;
  const re2::RE2* any = nullptr;  // lfsMatchAny's expression of the list; null when empty
};
struct AttrCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const AttrEntry>> byRoot;
};
// In the run's services object, like the owner cache.
AttrCache& attrCache() {
  return projects::services().state<AttrCache>();
}

struct OwnersEntry {
  Clock::Time at;
  std::map<std::string, std::string> owners;
  bool ok = false;
  std::string reason, message;  // of a failed query
};
struct OwnersCache {
  std::mutex mu;
  std::unordered_map<std::string, OwnersEntry> byRoot;
};
OwnersCache& ownersCache() {
  return projects::services().state<OwnersCache>();
}

std::string normProjectPath(std::string_view p) {
  std::string s = platform::toSlash(p);
  if (s.rfind("./", 0) == 0) s.erase(0, 2);
  return s;
}

std::string limitText(std::chrono::milliseconds limit) {
  return std::to_string(limit.count() / 1000) + "s";
}

// The first line of a git config value; "" when unset.
std::string configValue(const std::string& root, const std::string& key) {
  GitOut out = gitRunBare(root, {"config", "--get", key});
  if (!out.ok()) return std::string();
  std::string_view v = trimSpace(out.output);
  if (size_t nl = v.find('\n'); nl != std::string_view::npos) v = trimSpace(v.substr(0, nl));
  return std::string(v);
}

bool builtinAvailable() {
  return !platform::findExecutable("git-lfs").empty();
}

LfsRunOut builtinRun(const std::string& root, const std::vector<std::string>& args) {
  Result<std::string> dir = gitRepoDir(root);
  if (!dir) return LfsRunOut{"", dir.message(), dir.status()};
  platform::ProcessSpec spec;
  spec.argv.reserve(args.size() + 4);
  spec.argv.push_back("git");
  // The server is the one of the person's own git configuration: a value on
  // the command line outranks a .lfsconfig in the working tree, which anyone
  // who can write a project file could point elsewhere.
  if (std::string url = lfsEndpoint(root); !url.empty()) {
    spec.argv.push_back("-c");
    spec.argv.push_back("lfs.url=" + url);
  }
  spec.argv.push_back("lfs");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.workDir = *dir;
  spec.inheritEnv = true;
  for (const std::string& e : gitNonInteractiveEnv(root)) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    spec.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  spec.stdinMode = platform::StreamMode::Null;
  spec.stdoutMode = platform::StreamMode::Capture;
  spec.stderrMode = platform::StreamMode::Capture;
  spec.timeout = kLfsTimeLimit;
  Result<platform::ProcessResult> run = platform::runProcess(spec);
  if (!run) return LfsRunOut{"", projects::p43Scrub(run.message(), ""), run.status()};
  Status err;
  if (run->timedOut) {
    err = Status::timeout("killed after the time limit of " + limitText(kLfsTimeLimit));
  } else if (run->cancelled) {
    err = Status::error("cancelled");
  } else if (run->exitCode != 0) {
    err = run->exitCode >= 0 ? Status::error("exit status " + std::to_string(run->exitCode))
                             : Status::error("killed by signal " + std::to_string(run->signal));
  }
  return LfsRunOut{std::move(run->out), projects::p43Scrub(run->err, ""), std::move(err)};
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string jsonText(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

std::string lfsEndpointOf(std::string_view remoteURL) {
  std::string u(trimSpace(remoteURL));
  if (u.empty()) return u;
  const std::string lower = asciiLower(u);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return u;
  if (size_t q = u.find_first_of("?#"); q != std::string::npos) u.erase(q);
  while (!u.empty() && u.back() == '/')
    u.pop_back();
  if (u.size() >= 4 && asciiLower(std::string_view(u).substr(u.size() - 4)) == ".git")
    return u + "/info/lfs";
  return u + ".git/info/lfs";
}

std::string lfsEndpoint(const std::string& root) {
  if (std::string url = configValue(root, "lfs.url"); !url.empty()) return url;
  std::string remote = "origin";
  if (configValue(root, "remote.origin.url").empty()) {
    GitOut names = gitRunBare(root, {"remote"});
    std::string_view first = trimSpace(names.output);
    if (!names.ok() || first.empty()) return std::string();
    if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    remote = std::string(trimSpace(first));
  }
  if (std::string url = configValue(root, "remote." + remote + ".lfsurl"); !url.empty()) return url;
  return lfsEndpointOf(configValue(root, "remote." + remote + ".url"));
}

void setLfsOps(LfsOps ops) {
  opsHolder().ops.set(std::move(ops));
}

bool lfsAvailable() {
  auto ops = opsRef();
  return ops->available ? ops->available() : builtinAvailable();
}

LfsRunOut lfsRun(const std::string& root, const std::vector<std::string>& args) {
  auto ops = opsRef();
  return ops->run ? ops->run(root, args) : builtinRun(root, args);
}

bool lfsNoCredential(std::string_view text) {
  std::string t = asciiLower(text);
  return contains(t, "could not read username") || contains(t, "could not read password") ||
         contains(t, "terminal prompts disabled");
}

LfsLock44 lfsLockFromWire(const std::string& root, const Json& w) {
  LfsLock44 l;
  if (!w.is_object()) return l;
  l.id = jsonText(w, "id");
  std::string p = jsonText(w, "path");
  l.path = p.empty() ? p : gitPathToProject(root, p);
  if (auto it = w.find("owner"); it != w.end() && it->is_object()) l.owner = jsonText(*it, "name");
  l.locked_at = jsonText(w, "locked_at");
  return l;
}

LfsVerifyResult lfsVerify(const std::string& root) {
  LfsVerifyResult r;
  if (!lfsAvailable()) {
    r.reason = "lfs_missing";
    r.message = "git-lfs is not installed on this machine";
    return r;
  }
  if (!gitIsRepo(root)) {
    r.reason = "not_git";
    r.message = "the project folder is not a git working copy";
    return r;
  }
  // git-lfs run in a repository git refuses for its owner reads none of its
  // configuration and answers empty lists as a success; git itself says so.
  GitOut owned = gitRunBare(root, {"rev-parse", "--git-dir"});
  if (!owned.ok() && gitIsOwnershipRefusal(owned.output)) {
    r.reason = "server";
    r.message = owned.output;
    return r;
  }
  // git-lfs answers a repository without a remote with empty lists as a
  // success; that is no answer about locks.
  // Only the person's git configuration counts: a .lfsconfig of the working
  // tree names no server the daemon asks.
  GitOut remotes = gitRunBare(root, {"config", "--get-regexp", R"(^(remote\..*\.url|lfs\.url)$)"});
  Result<std::string> dir = gitRepoDir(root);
  if (trimSpace(remotes.output).empty()) {
    r.reason = "no_remote";
    r.message = "no remote to ask";
    return r;
  }
  LfsRunOut run = lfsRun(root, {"locks", "--verify", "--json"});
  // git-lfs reports a missing credential on its error output and may still
  // exit 0 with empty lists: the error output decides.
  if (lfsNoCredential(run.errOut)) {
    r.reason = "credentials";
    r.message = kLfsCredentialsMessage;
    return r;
  }
  if (!run.ok()) {
    std::string_view errOut = trimSpace(run.errOut);
    if (gitIsOwnershipRefusal(run.errOut)) {
      r.reason = "server";
      r.message = gitOwnershipHint(dir ? *dir : root, run.errOut);
    } else if (contains(run.errOut, "No remote") || contains(run.errOut, "missing remote") ||
               contains(run.errOut, "not configured")) {
      r.reason = "no_remote";
      r.message = errOut.empty() ? std::string("no remote to ask") : std::string(errOut);
    } else {
      r.reason = "server";
      r.message = errOut.empty() ? run.err.message() : std::string(errOut);
    }
    return r;
  }
  Result<Json> j = parseJSON(trimSpace(run.out));
  if (!j || !j->is_object()) {
    r.reason = "server";
    r.message = "git-lfs answered something that is not JSON";
    return r;
  }
  auto list = [&](const char* key, std::vector<LfsLock44>& out) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_array()) return;
    for (const Json& w : *it)
      out.push_back(lfsLockFromWire(root, w));
  };
  list("ours", r.ours);
  list("theirs", r.theirs);
  return r;
}

namespace {

// The anchored expression of one pattern (see lfsGlob).
std::string globExpr(std::string_view patternIn) {
  std::string p = platform::toSlash(trimSpace(patternIn));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::string re = "^";
  if (p.find('/') == std::string::npos) re += "(?:.*/)?";
  for (size_t i = 0; i < p.size();) {
    if (p.compare(i, 3, "**/") == 0) {
      re += "(?:.*/)?";
      i += 3;
    } else if (p.compare(i, 2, "**") == 0) {
      re += ".*";
      i += 2;
    } else if (p[i] == '*') {
      re += "[^/]*";
      ++i;
    } else if (p[i] == '?') {
      re += "[^/]";
      ++i;
    } else {
      size_t j = i;
      while (j < p.size() && p[j] != '*' && p[j] != '?')
        ++j;
      re += RE2::QuoteMeta(std::string_view(p).substr(i, j - i));
      i = j;
    }
  }
  re += "$";
  return re;
}

std::unique_ptr<re2::RE2> compileExpr(const std::string& expr) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  auto compiled = std::make_unique<re2::RE2>(expr, opt);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

// The compiled expression cached under key; expr is built outside the lock
// (it may ask for other entries).
const re2::RE2& cachedExpr(const std::string& key, const std::function<std::string()>& expr) {
  GlobCache& c = globCache();
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.byText.find(key); it != c.byText.end()) return *it->second;
  }
  std::unique_ptr<re2::RE2> compiled = compileExpr(expr());
  if (!compiled) compiled = compileExpr("^\\x00$");
  std::lock_guard lk(c.mu);
  auto [it, added] = c.byText.emplace(key, std::move(compiled));
  return *it->second;
}

}  // namespace

const re2::RE2& lfsGlob(std::string_view pattern) {
  std::string key(pattern);
  return cachedExpr(key, [&] { return globExpr(pattern); });
}

namespace {

// One expression for a whole list (cached by the list's text), so that a
// path is read once however many patterns there are; null for a list of
// blank patterns. List keys begin with a byte no pattern text holds, so they
// never meet a single pattern's key.
const re2::RE2* anyExpr(const std::vector<std::string>& patterns) {
  std::string key(1, '\x01');
  size_t n = 0;
  for (const std::string& p : patterns) {
    if (trimSpace(p).empty()) continue;
    key += p;
    key += '\0';
    ++n;
  }
  if (n == 0) return nullptr;
  return &cachedExpr(key, [&] {
    std::string expr;
    for (const std::string& p : patterns) {
      if (trimSpace(p).empty()) continue;
      // A pattern whose own expression does not compile matches nothing.
      if (lfsGlob(p).pattern() == "^\\x00$") continue;
      if (!expr.empty()) expr += '|';
      expr += "(?:" + globExpr(p) + ")";
    }
    return expr.empty() ? std::string("^\\x00$") : expr;
  });
}

}  // namespace

bool lfsMatchAny(const std::vector<std::string>& patterns, std::string_view path) {
  const re2::RE2* any = anyExpr(patterns);
  return any && RE2::PartialMatch(path, *any);
}

std::vector<std::string> lfsParseAttributes(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line =
        text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::vector<std::string_view> fields;
    std::string_view rest = trimSpace(line);
    while (!rest.empty()) {
      size_t end = 0;
      while (end < rest.size() && !isspace(static_cast<unsigned char>(rest[end])))
        ++end;
      fields.push_back(rest.substr(0, end));
      rest = trimSpace(rest.substr(end));
    }
    if (fields.size() < 2 || fields[0].front() == '#') continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i] == "lockable" || fields[i] == "filter=lfs") {
        out.emplace_back(fields[0]);
        break;
      }
    }
  }
  return out;
}

namespace {

// The git folder's lockable patterns with their expression; null when there
// is no readable .gitattributes.
std::shared_ptr<const AttrEntry> attrEntry(const std::string& root) {
  Result<std::string> dir = gitRepoDir(root);
  if (!dir) return nullptr;
  std::string file = *dir + "/.gitattributes";
  struct stat st {};
  // Like git, which does not follow a linked .gitattributes.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  AttrCache& c = attrCache();
  std::lock_guard lk(c.mu);
  if (auto it = c.byRoot.find(root);
      it != c.byRoot.end() && it->second->mtimeNs == mtime && it->second->size == st.st_size)
    return it->second;
  Result<std::string> text = readFileCapped(file, 16u << 20);
  if (!text) return nullptr;
  auto e = std::make_shared<AttrEntry>();
  e->mtimeNs = mtime;
  e->size = st.st_size;
  e->patterns = lfsParseAttributes(*text);
  e->any = anyExpr(e->patterns);
  c.byRoot[root] = e;
  return e;
}

}  // namespace

std::vector<std::string> lfsAttrPatterns(const std::string& root) {
  std::shared_ptr<const AttrEntry> e = attrEntry(root);
  return e ? e->patterns : std::vector<std::string>{};
}

std::vector<std::string> lfsRegistryPatternsFor(const std::string& teamID,
                                                const std::string& projectID) {
  for (const projects::AppProject43& p : projects::p43List()) {
    if (p.team_id == teamID && p.project_id == projectID && p.lfs && p.lfs->enabled)
      return p.lfs->lockable_patterns;
  }
  return {};
}

std::vector<std::string> lfsRegistryPatterns(const std::string& root) {
  std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(root);
  if (!ref) return {};
  return lfsRegistryPatternsFor(ref->teamID, ref->teamProjectID);
}

bool lfsLockable(const std::string& root, std::string_view projectPath) {
  std::string p = normProjectPath(projectPath);
  auto [gitPath, inside] = gitPathFromProject(root, p);
  if (inside) {
    std::shared_ptr<const AttrEntry> e = attrEntry(root);
    if (e && e->any && RE2::PartialMatch(gitPath, *e->any)) return true;
  }
  return lfsMatchAny(lfsRegistryPatterns(root), p);
}

std::pair<std::map<std::string, std::string>, bool> lfsLockOwners(const std::string& root) {
  auto ops = opsRef();
  if (ops->lockOwners) return ops->lockOwners(root);
  OwnersCache& c = ownersCache();
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.byRoot.find(root);
        it != c.byRoot.end() && nowSteady() - it->second.at < kLfsOwnersTTL)
      return {it->second.owners, it->second.ok};
  }
  LfsVerifyResult v = lfsVerify(root);
  std::map<std::string, std::string> owners;
  for (const LfsLock44& l : v.theirs)
    owners[l.path] = l.owner;
  bool ok = v.reason.empty();
  std::lock_guard lk(c.mu);
  c.byRoot[root] = OwnersEntry{nowSteady(), owners, ok, v.reason, v.message};
  return {std::move(owners), ok};
}

LfsRefusedQuery lfsLastFailure(const std::string& root) {
  OwnersCache& c = ownersCache();
  std::lock_guard lk(c.mu);
  auto it = c.byRoot.find(root);
  if (it == c.byRoot.end() || it->second.ok) return LfsRefusedQuery{};
  return LfsRefusedQuery{it->second.reason, it->second.message};
}

void lfsForget(const std::string& root) {
  OwnersCache& c = ownersCache();
  std::lock_guard lk(c.mu);
  c.byRoot.erase(root);
}

std::string lfsWriteRefusal(const std::string& root, std::string_view projectPath) {
  return lfsWriteGate(root, projectPath).text;
}

LfsWriteGate lfsWriteGate(const std::string& root, std::string_view projectPath) {
  std::string p = normProjectPath(projectPath);
  if (!lfsLockable(root, p)) return {};
  auto [owners, ok] = lfsLockOwners(root);
  if (!ok) {
    // The lock server refused or failed: nobody can say the file is free, so
    // the write waits. Nothing to ask (no remote, no git-lfs) lets it on.
    LfsRefusedQuery q = lfsLastFailure(root);
    if (q.reason == "no_remote" || q.reason == "lfs_missing" || q.reason == "not_git") return {};
    return {"lfs_unverified",
            "\u26d4 [lfs_unverified] " + p +
                " is lockable in Git LFS and its lock server could not be asked (" +
                (q.message.empty() ? std::string("no answer") : compactText(q.message, 200)) +
                ") \u2014 nobody can tell whether someone else holds its lock. Retry once the "
                "server answers, or ask the person to check the LFS remote and its login. Nothing "
                "was written."};
  }
  auto it = owners.find(p);
  if (it == owners.end()) return {};
  std::string owner(trimSpace(it->second));
  if (owner.empty()) owner = "someone else";
  return {"lfs_locked", "\u26d4 [lfs_locked] " + p + " is locked in git by " + owner +
                            " (Git LFS lock) \u2014 ask them to unlock it (git lfs unlock), or "
                            "pick another file. Nothing was written."};
}

}  // namespace zv::vcs
