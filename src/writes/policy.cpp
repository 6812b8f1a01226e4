/*
 * Decides whether a project-relative path is refused by the project's policy, and keeps the
 * compiled rules between calls. A query cleans the path's spelling, takes its canonical form, and
 * asks compiledFor for the root's rules, which deniedBy then tests in a fixed order. compiledFor
 * combines the team's policy with the local settings file and rebuilds the matchers only when
 * either has changed. The per-root cache is shared by threads under one mutex, while matching runs
 * outside it on an immutable shared policy.
 */
#include "writes/policy.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/paths.h"
#include "projects/services.h"
#include "vcs/lfs.h"

namespace zv::writes {

namespace {

// One pattern ready to match a lower-cased path. Globs of the forms "*.ext"
// and "name" (no "/" and no other wildcard) are answered by comparing the
// last path element, which is what their expression says; the rest go
// through the compiled expression.
struct Matcher {
  // The kind fixes how lit is compared. kNone comes from a blank pattern and matches nothing, so
  // an empty string in a settings list has no effect.
  enum Kind { kFolderAnchored, kFolderAnyDepth, kFolderPrefix, kSuffix, kName, kRegex, kNone };
  Kind kind = kNone;
  std::string text;  // the pattern as written, for the reason
  std::string lit;   // folder, suffix or name, lower case
  // Borrowed from vcs::lfsGlob and set only for kRegex; the expression has to outlive the matcher
  // and its copies.
  const re2::RE2* re = nullptr;
};

std::string cleanPattern(std::string_view pattern) {
  return toLower(trimSpace(platform::toSlash(pattern)));
}

Matcher compileMatcher(const std::string& pattern) {
  Matcher m;
  m.text = pattern;
  std::string p = cleanPattern(pattern);
  if (p.empty()) return m;
  if (p.back() == '/') {
    std::string f = p.substr(0, p.size() - 1);
    if (!f.empty() && f.front() == '/') {
      m.kind = Matcher::kFolderAnchored;
      m.lit = f.substr(1);
    } else if (f.find('/') == std::string::npos) {
      m.kind = Matcher::kFolderAnyDepth;
      m.lit = f;
    } else {
      m.kind = Matcher::kFolderPrefix;
      m.lit = f;
    }
    return m;
  }
  std::string g = p;
  if (g.front() == '/') g.erase(0, 1);
  auto wild = [](std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; };
  if (g.find('/') == std::string::npos) {
    // The size test leaves a lone "*" to the expression, since its suffix would be empty.
    if (g.size() > 1 && g[0] == '*' && !wild(std::string_view(g).substr(1))) {
      m.kind = Matcher::kSuffix;
      m.lit = g.substr(1);
      return m;
    }
    if (!g.empty() && !wild(g)) {
      m.kind = Matcher::kName;
      m.lit = g;
      return m;
    }
  }
  m.kind = Matcher::kRegex;
  m.re = &vcs::lfsGlob(p);
  return m;
}

// Requires a "/" right after the folder name, so "data" matches "data" and "data/x" but not
// "database/x". The size comparison comes first and keeps the index in range.
bool folderMatch(std::string_view f, std::string_view path) {
  if (path == f) return true;
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

bool matches(const Matcher& m, std::string_view path) {
  switch (m.kind) {
    case Matcher::kFolderAnchored:
    case Matcher::kFolderPrefix:
      return folderMatch(m.lit, path);
    case Matcher::kFolderAnyDepth: {
      if (folderMatch(m.lit, path)) return true;
      // "/" + path + "/" holds "/" + F + "/".
      for (size_t at = path.find(m.lit); at != std::string_view::npos;
           at = path.find(m.lit, at + 1)) {
        bool before = at == 0 || path[at - 1] == '/';
        size_t end = at + m.lit.size();
        bool after = end == path.size() || path[end] == '/';
        if (before && after) return true;
      }
      return false;
    }
    case Matcher::kSuffix:
    case Matcher::kName: {
      size_t slash = path.rfind('/');
      std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (m.kind == Matcher::kName) return last == m.lit;
      // Without the length test the start offset would wrap around for a name shorter than the
      // suffix.
      return last.size() >= m.lit.size() &&
             last.compare(last.size() - m.lit.size(), m.lit.size(), m.lit) == 0;
    }
    case Matcher::kRegex:
      return RE2::FullMatch(path, *m.re);
    case Matcher::kNone:
      return false;
  }
  return false;
}

std::vector<Matcher> compileAll(const std::vector<std::string>& patterns) {
  std::vector<Matcher> out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns)
    out.push_back(compileMatcher(p));
  return out;
}

// The effective policy ready to match.
struct CompiledPolicy {
  std::vector<Matcher> protectedPaths;
  bool dataEnabled = false;
  std::vector<Matcher> allow;
  std::vector<Matcher> data;  // the built-in ones, then the policy's
  int maxCSVMB = 5;
};

std::shared_ptr<const CompiledPolicy> compilePolicy(const projects::Policy45& p) {
  auto c = std::make_shared<CompiledPolicy>();
  c->protectedPaths = compileAll(p.ProtectedPaths);
  c->dataEnabled = p.DataExclusion.Enabled;
  c->allow = compileAll(p.DataExclusion.Allow);
  // Built-in patterns go in before the policy's own, so when both match a path the denial names
  // the built-in one.
  c->data = compileAll(builtinDataPatterns());
  for (Matcher& m : compileAll(p.DataExclusion.Patterns))
    c->data.push_back(std::move(m));
  // deniedBy casts this limit to an unsigned type, so a value below 1 must not get through: a
  // negative one would turn into a huge limit.
  c->maxCSVMB = p.DataExclusion.MaxCSVMB < 1 ? 5 : p.DataExclusion.MaxCSVMB;
  return c;
}

// Tells compiledFor whether its cached matchers still hold. A policy field that influences
// matching has to be compared here, or a change to it would go on being answered from the old
// rules.
bool samePolicy(const projects::Policy45& a, const projects::Policy45& b) {
  return a.ProtectedPaths == b.ProtectedPaths &&
         a.DataExclusion.Enabled == b.DataExclusion.Enabled &&
         a.DataExclusion.Patterns == b.DataExclusion.Patterns &&
         a.DataExclusion.Allow == b.DataExclusion.Allow &&
         a.DataExclusion.MaxCSVMB == b.DataExclusion.MaxCSVMB &&
         a.ReviewRequired == b.ReviewRequired && a.AuditUpload == b.AuditUpload;
}

struct LocalEntry {
  bool present = false;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  LocalPolicySettings local;
  // The compiled policy of the last call, and the team policy it was built
  // with (none: the local rules alone).
  std::optional<projects::Policy45> team;
  // Null until compiledFor first fills it, and again after localEntryLocked resets the entry.
  std::shared_ptr<const CompiledPolicy> compiled;
};

// The local policies of one run, in its services object (the index tasks
// that read it are joined before the run ends).
struct LocalCache {
  std::mutex mu;
  std::unordered_map<std::string, LocalEntry> byRoot;  // guarded by mu
};
LocalCache& localCache() {
  return projects::services().state<LocalCache>();
}

// A missing key or a value that is not an array gives an empty list; elements that are not strings
// are skipped and the others kept.
std::vector<std::string> stringListOf(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

LocalPolicySettings parseLocal(std::string_view text) {
  LocalPolicySettings s;
  Result<Json> j = parseJSON(text);
  if (!j || !j->is_object()) return s;
  s.protectedPaths = stringListOf(*j, "protected_paths");
  if (auto it = j->find("data_exclusion"); it != j->end() && it->is_boolean())
    s.dataExclusion = it->get<bool>();
  s.allow = stringListOf(*j, "data_allow");
  if (auto it = j->find("data_max_csv_mb"); it != j->end() && it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    // Clamped before narrowing to int, so 5000000000 becomes 1048576 instead of being cut to
    // unrelated bits. A negative value becomes 0, which mergePolicy later turns into 5 when there
    // is no team policy.
    s.maxCSVMB = v > 1 << 20 ? 1 << 20 : v < 0 ? 0 : int(v);
  }
  return s;
}

// The settings file's identity: present, modification time and size.
struct PolicyStamp {
  bool present = false;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool operator==(const PolicyStamp&) const = default;
};

PolicyStamp policyStampOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return PolicyStamp{};
  // Seconds are widened before the multiplication; 2 s and 5 ns give 2000000005.
  return PolicyStamp{true, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t(st.st_size)};
}

// The root's entry, read again from the settings file when its stamp changed;
// the caller holds the cache mutex.
LocalEntry& localEntryLocked(LocalCache& c, const std::string& root, const PolicyStamp& stamp) {
  auto [it, added] = c.byRoot.try_emplace(root);
  LocalEntry& e = it->second;
  PolicyStamp have{e.present, e.mtimeNs, e.size};
  if (!added && have == stamp) return e;
  // Resetting the whole entry also drops the compiled policy, which was built from the old local
  // rules; compiledFor then has to rebuild it.
  e = LocalEntry{};
  e.present = stamp.present;
  e.mtimeNs = stamp.mtimeNs;
  e.size = stamp.size;
  if (stamp.present) {
    Result<std::string> text = readFileCapped(settingsPath(root), 16u << 20);
    if (text) e.local = parseLocal(*text);
  }
  return e;
}

projects::Policy45 mergePolicy(const std::optional<projects::Policy45>& team,
                               const LocalPolicySettings& local) {
  projects::Policy45 p;
  // With a team policy, the local data_exclusion, data_allow and data_max_csv_mb are ignored; only
  // local protected paths are added, after the team's own.
  if (team) {
    p = *team;
  } else {
    p.DataExclusion.Enabled = local.dataExclusion.value_or(false);
    p.DataExclusion.Allow = local.allow;
    p.DataExclusion.MaxCSVMB = local.maxCSVMB;
    p.ReviewRequired = "none";
    p.AuditUpload = false;
  }
  for (const std::string& lp : local.protectedPaths)
    p.ProtectedPaths.push_back(lp);
  if (p.DataExclusion.MaxCSVMB < 1) p.DataExclusion.MaxCSVMB = 5;
  return p;
}

// Returns shared ownership, so a caller can go on matching without the lock even if another thread
// replaces the entry's policy meanwhile.
std::shared_ptr<const CompiledPolicy> compiledFor(const std::string& root) {
  std::optional<projects::Policy45> team = teamPolicyFor(root);
  // The file is examined before the lock is taken: index workers ask at once.
  PolicyStamp stamp = policyStampOf(settingsPath(root));
  LocalCache& c = localCache();
  std::lock_guard lk(c.mu);
  LocalEntry& e = localEntryLocked(c, root, stamp);
  bool fresh =
      e.compiled && e.team.has_value() == team.has_value() && (!team || samePolicy(*e.team, *team));
  if (!fresh) {
    e.compiled = compilePolicy(mergePolicy(team, e.local));
    // Moved only after mergePolicy has read it.
    e.team = std::move(team);
  }
  return e.compiled;
}

// Only s is lowered, so the suffix must be passed in lower case.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return asciiLower(s.substr(s.size() - suffix.size())) == suffix;
}

// Keeps the letter case, because the size test needs the name as it is on disk; one leading "./"
// is removed.
std::string cleanSpelling(std::string_view path) {
  std::string p = platform::toSlash(path);
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  return p;
}

}  // namespace

const std::vector<std::string>& builtinDataPatterns() {
  static const std::vector<std::string> kPatterns = {
      "/data/", "/datasets/", "*.parquet", "*.feather", "*.arrow", "*.h5",     "*.hdf5",   "*.npy",
      "*.npz",  "*.pkl",      "*.pickle",  "*.avro",    "*.orc",   "*.sqlite", "*.sqlite3"};
  return kPatterns;
}

LocalPolicySettings readLocalPolicy(const std::string& root) {
  PolicyStamp stamp = policyStampOf(settingsPath(root));
  LocalCache& c = localCache();
  std::lock_guard lk(c.mu);
  return localEntryLocked(c, root, stamp).local;
}

std::optional<projects::Policy45> teamPolicyFor(const std::string& root) {
  std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(root);
  // No value here makes the callers fall back to the local rules alone.
  if (!ref) return std::nullopt;
  for (projects::AppProject43& p : projects::p43List()) {
    if (p.team_id == ref->teamID && p.project_id == ref->teamProjectID) return std::move(p.policy);
  }
  return std::nullopt;
}

projects::Policy45 policyFor(const std::string& root) {
  return mergePolicy(teamPolicyFor(root), readLocalPolicy(root));
}

bool policyMatch(std::string_view pattern, std::string_view path) {
  std::string p = cleanSpelling(path);
  return matches(compileMatcher(std::string(pattern)), p);
}

namespace {

// The policy's reason for a spelled path and its canonical form (both
// non-empty), by one compiled policy.
PolicyDenial deniedBy(const CompiledPolicy& c, const std::string& root, const std::string& spelled,
                      const std::string& norm) {
  for (const Matcher& m : c.protectedPaths) {
    if (matches(m, norm)) {
      PolicyDenial d("[protected_path] a path protected by this project's policy (" + m.text + ")");
      d.code = "protected_path";
      d.pattern = m.text;
      return d;
    }
  }
  if (!c.dataEnabled) return {};
  for (const Matcher& m : c.allow) {
    if (matches(m, norm)) return {};
  }
  for (const Matcher& m : c.data) {
    if (matches(m, norm)) {
      PolicyDenial d("[data_excluded] data excluded from agents by this project's policy (" +
                         m.text + ") \u2014 ask a member to share a sample",
                     true);
      d.code = "data_excluded";
      d.pattern = m.text;
      return d;
    }
  }
  if (endsWithFold(spelled, ".csv") || endsWithFold(spelled, ".tsv")) {
    struct stat st {};
    std::string file = platform::cleanPath(root + "/" + spelled);
    // With a limit of 5, a file of 5242880 bytes passes and one byte more is refused. A file that
    // cannot be examined is not refused for size.
    if (::stat(file.c_str(), &st) == 0 && uint64_t(st.st_size) > uint64_t(c.maxCSVMB) * 1048576u) {
      PolicyDenial d("[data_excluded] a data file larger than " + std::to_string(c.maxCSVMB) +
                         " MB excluded from agents by this project's policy \u2014 ask a member "
                         "to share a sample",
                     true);
      // The pattern stays unset, since the size and not a pattern caused this denial.
      d.code = "data_excluded";
      return d;
    }
  }
  return {};
}

}  // namespace

PolicyDenial projectPolicyDenial(const std::string& root, const std::string& pathIn) {
  if (root.empty() || pathIn.empty()) return {};
  std::string spelled = cleanSpelling(pathIn);
  std::string norm = normalizeProtectedPath(spelled);
  if (norm.empty()) return {};
  // The temporary shared pointer keeps the policy alive until deniedBy has returned.
  return deniedBy(*compiledFor(root), root, spelled, norm);
}

std::string policyDeniedReason(const std::string& root, const std::string& pathIn) {
  return projectPolicyDenial(root, pathIn).reason;
}

bool indexingDeniedIn(const std::string& root, const std::string& rel) {
  if (indexingDenied(rel)) return true;
  return !policyDeniedReason(root, platform::cleanPath(platform::toSlash(rel))).empty();
}

std::function<bool(const std::string& rel)> indexingDenyTestFor(const std::string& root) {
  std::shared_ptr<const CompiledPolicy> c = root.empty() ? nullptr : compiledFor(root);
  // Nothing to match (no protected paths, data exclusion off): the policy
  // allows every path, whatever its canonical form.
  if (c && c->protectedPaths.empty() && !c->dataEnabled) c = nullptr;
  // Capturing the shared pointer holds the rules for as long as the test exists, whatever happens
  // to the cache. File sizes are still examined at each call. The steps follow indexingDeniedIn
  // and projectPolicyDenial, and have to change with them for the answers to agree.
  return [root, c](const std::string& rel) {
    if (indexingDenied(rel)) return true;
    if (!c) return false;
    std::string path = platform::cleanPath(platform::toSlash(rel));
    if (path.empty()) return false;
    std::string spelled = cleanSpelling(path);
    std::string norm = normalizeProtectedPath(spelled);
    if (norm.empty()) return false;
    return !deniedBy(*c, root, spelled, norm).reason.empty();
  };
}

}  // namespace zv::writes
