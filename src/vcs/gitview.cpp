/*
 * Runs git's read commands for a project and turns their text into records, and those into JSON.
 * An operation first checks that the folder is a repository and that the revisions, dates and
 * paths it was given are acceptable, then calls gitRun and passes the output on. The parsers work
 * on text alone and skip lines they cannot read instead of failing. The history also gets its
 * graph columns computed, which relies on git listing children before their parents.
 */
#include "vcs/gitview.h"

#include <re2/re2.h>

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "vcs/gitdeny.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"

namespace zv::vcs {
namespace {

// Keeps empty parts: "a,,b" gives three parts and an empty text gives one empty part, so callers
// skip blanks themselves. parseGitLog relies on this, as a root commit has an empty parents field
// that must still count. The parts are views into s, whose text must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// At most `n` parts; the last one keeps the rest.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
      ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
      ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text must be a number that fits: "", "12x" and an overflowing value give nullopt, and
// so does a leading '+', which from_chars does not take.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class T>
Json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json a = Json::array();
  for (const T& it : items)
    a.push_back(toJSON(it));
  return a;
}

GitPathMap projectMap(const std::string& root) {
  return [root](const std::string& p) { return gitPathToProject(root, p); };
}

}  // namespace

std::string cleanRefs(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  for (std::string_view part : splitOn(text, ',')) {
    part = trimSpace(part);
    if (part.empty()) continue;
    if (hasPrefix(part, "HEAD -> ")) part.remove_prefix(8);
    if (hasPrefix(part, "tag: ")) part.remove_prefix(5);
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

// Checks the shape, not the calendar: 2024-99-99 passes. The zone belongs to the optional time
// group, so 2024-01-02T03:04Z passes and 2024-01-02Z does not.
bool gitSinceValid(std::string_view since) {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2})?(Z|[+-]\d{2}:?\d{2})?)?$)");
  return RE2::FullMatch(re2::StringPiece(since.data(), since.size()), re);
}

// A commit sits in the first lane that waits for its hash, or takes a free one as a branch tip,
// and then hands the lane to its first parent. Example: merge M of A and B, both children of root
// R. M gets lane 0, which then waits for A, and B is awaited in lane 1. After A and B both lanes
// wait for R. R sits in lane 0 and frees both, so its slots are -1, -1. A parent listed before its
// child would leave a lane waiting to the end.
void computeLanes(std::vector<GitLogEntry>& entries) {
  std::vector<std::optional<std::string>> lanes;  // the hash each lane expects next
  std::vector<int> colors;
  int counter = 0;
  auto newColor = [&] { return counter++ % 8; };
  // Reuses the leftmost free lane before adding a column, which keeps the graph narrow. The lane
  // takes the next colour in turn, so colors must grow together with lanes.
  auto takeLane = [&](const std::string& hash) {
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i]) {
        lanes[i] = hash;
        colors[i] = newColor();
        return i;
      }
    }
    lanes.emplace_back(hash);
    colors.push_back(newColor());
    return lanes.size() - 1;
  };
  for (GitLogEntry& e : entries) {
    size_t lane = lanes.size();
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i] && *lanes[i] == e.hash) {
        lane = i;
        break;
      }
    }
    if (lane == lanes.size()) lane = takeLane(e.hash);
    e.lane = static_cast<int>(lane);
    e.color = colors[lane];
    if (!e.parents.empty()) {
      lanes[lane] = e.parents[0];
    } else {
      lanes[lane].reset();
      colors[lane] = -1;
    }
    // A further parent opens a lane even when another lane already waits for the same hash; the
    // loop below frees such duplicates once that commit is reached.
    for (size_t p = 1; p < e.parents.size(); ++p)
      takeLane(e.parents[p]);
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (i != lane && lanes[i] && *lanes[i] == e.hash) {
        lanes[i].reset();
        colors[i] = -1;
      }
    }
    // Columns are freed but not removed, so slots can end in -1 and later entries have at least as
    // many columns as earlier ones.
    e.slots = colors;
  }
}

std::vector<GitLogEntry> parseGitLog(std::string_view out) {
  std::vector<GitLogEntry> entries;
  for (std::string_view line : splitOn(out, '\n')) {
    line = trimSpace(line);
    if (line.empty()) continue;
    std::vector<std::string_view> f = splitOn(line, '\x1f');
    if (f.size() < 7) continue;
    GitLogEntry e;
    e.hash = std::string(f[0]);
    e.shortHash = e.hash.substr(0, 7);
    for (std::string_view p : fields(trimSpace(f[1])))
      e.parents.emplace_back(p);
    e.refs = cleanRefs(trimSpace(f[2]));
    e.subject = std::string(f[3]);
    e.author = std::string(f[4]);
    e.date = std::string(f[5]);
    e.ts = decimal(trimSpace(f[6])).value_or(0);
    entries.push_back(std::move(e));
  }
  return entries;
}

void parseGitPorcelain(std::string_view out, const GitPathMap& toProject, GitStatus& st) {
  // The line is not trimmed, because a blank in either of the first two columns has a meaning: x
  // is the index, y the working tree. "MM a" lands in both staged and unstaged, " M a" in unstaged
  // alone.
  for (std::string_view line : splitOn(out, '\n')) {
    if (line.size() <= 2) continue;
    const char x = line[0];
    const char y = line[1];
    std::string_view path = line.size() > 3 ? trimSpace(line.substr(3)) : std::string_view();
    if (size_t arrow = path.find(" -> "); arrow != std::string_view::npos)
      path = path.substr(arrow + 4);
    std::string p = toProject ? toProject(std::string(path)) : std::string(path);
    if (x == '?' && y == '?') {
      st.untracked.push_back({p, "?"});
      continue;
    }
    if (x != ' ' && x != '?') st.staged.push_back({p, std::string(1, x)});
    if (y != ' ' && y != '?') st.unstaged.push_back({p, std::string(1, y)});
  }
}

std::vector<GitBranch> parseGitBranches(std::string_view out) {
  std::vector<GitBranch> list;
  for (std::string_view line : splitOn(out, '\n')) {
    line = trimSpace(line);
    if (line.empty()) continue;
    // For a branch that is not checked out the marker is a blank, which the trimming removed:
    // "dev|abc1234|" still splits into three parts, the last one empty.
    std::vector<std::string_view> parts = splitN(line, '|', 3);
    if (parts.size() < 3) continue;
    GitBranch b;
    std::string_view name = parts[0];
    b.current = parts[2] == "*";
    b.remote = hasPrefix(name, "remotes/") || hasPrefix(name, "origin/");
    if (hasPrefix(name, "remotes/")) name.remove_prefix(8);
    b.name = std::string(name);
    b.hash = std::string(parts[1]);
    list.push_back(std::move(b));
  }
  return list;
}

std::vector<GitFile> parseGitCommitFiles(std::string_view out, const GitPathMap& toProject) {
  std::vector<GitFile> files;
  for (std::string_view line : splitOn(out, '\n')) {
    line = trimSpace(line);
    if (line.empty()) continue;
    std::vector<std::string_view> w = fields(line);
    if (w.size() < 2) continue;
    std::string p(w.back());
    files.push_back({toProject ? toProject(p) : p, std::string(1, w[0][0])});
  }
  return files;
}

// The cut is summed over the lists: with n 2 and lists of 5, 1 and 3 entries, left is 3 + 0 + 1 =
// 4.
CappedStatus capGitStatus(const GitStatus& st, int64_t n) {
  CappedStatus c{st, 0};
  if (n <= 0) return c;
  for (std::vector<GitFile>* list : {&c.status.staged, &c.status.unstaged, &c.status.untracked}) {
    if (static_cast<int64_t>(list->size()) > n) {
      c.left += static_cast<int64_t>(list->size()) - n;
      list->resize(static_cast<size_t>(n));
    }
  }
  return c;
}

Result<std::vector<GitLogEntry>> gitLog(const std::string& root, int n, const std::string& branch,
                                        const std::string& since) {
  if (!gitIsRepo(root)) return Status::error("not a git repository");
  std::string which = "--all";
  if (!branch.empty() && branch != "all") {
    if (!safeGitRev(branch)) return Status::invalidArgument("invalid branch");
    which = branch;
  }
  if (!since.empty() && !gitSinceValid(since)) return Status::invalidArgument("invalid since");
  // --topo-order gives computeLanes the children-first order it needs. When n cuts the history
  // short, lanes waiting for parents beyond the cut stay coloured in the last slots.
  std::vector<std::string> args = {"log", which, kGitLogFormat, "--topo-order",
                                   "-" + std::to_string(n)};
  if (!since.empty()) args.push_back("--since=" + since);
  GitOut run = gitRun(root, args);
  if (!run.ok()) return Status::error("git log: " + run.err.message());
  std::vector<GitLogEntry> entries = parseGitLog(run.output);
  computeLanes(entries);
  return entries;
}

Result<GitStatus> gitStatus(const std::string& root) {
  GitStatus st;
  st.hasGit = gitIsRepo(root);
  if (!st.hasGit) return st;
  GitOut head = gitRun(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  // A failure here does not end the call by itself: a repository without a commit has no HEAD to
  // resolve, and the status goes on with an empty branch. An ownership refusal is the one case
  // that returns an error.
  if (!head.ok()) {
    if (gitIsOwnershipRefusal(head.output) || gitIsOwnershipRefusal(head.err.message())) {
      Result<std::string> dir = gitRepoDir(root);
      return Status::error(gitOwnershipHint(dir ? *dir : root, head.output));
    }
  } else {
    st.branch = std::string(trimSpace(head.output));
  }
  // A branch without an upstream makes the command fail, which reads as 0, the same as being level
  // with it.
  auto count = [&](const char* range) -> int64_t {
    GitOut c = gitRun(root, {"rev-list", "--count", range});
    return c.ok() ? decimal(trimSpace(c.output)).value_or(0) : 0;
  };
  st.ahead = count("@{u}..HEAD");
  st.behind = count("HEAD..@{u}");
  GitOut porcelain = gitRun(root, {"status", "--porcelain"});
  if (porcelain.ok()) parseGitPorcelain(porcelain.output, projectMap(root), st);
  return st;
}

Result<std::vector<GitBranch>> gitBranches(const std::string& root) {
  if (!gitIsRepo(root)) return Status::error("not a git repository");
  GitOut run =
      gitRun(root, {"branch", "-a", "--format=%(refname:short)|%(objectname:short)|%(HEAD)"});
  if (!run.ok()) return Status::error("git branch: " + run.err.message());
  return parseGitBranches(run.output);
}

Result<std::string> gitDiff(const std::string& root, const std::string& ref,
                            const std::string& file) {
  if (!gitIsRepo(root)) return Status::error("not a git repository");
  std::string path;
  if (!trimSpace(file).empty()) {
    auto [p, inside] = gitPathFromProject(root, file);
    if (!inside)
      return Status::invalidArgument("the file is outside the git folder of this project");
    if (std::string why = gitFileDenied(root, std::string(trimSpace(file))); !why.empty())
      return Status::permissionDenied(gitDeniedText(trimSpace(file), why));
    path = p;
  }
  std::vector<std::string> args;
  if (ref.empty() || ref == "working") {
    // An external diff or text conversion that is configured for the repository would run another
    // program and change the text, so both are turned off.
    args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"};
  } else {
    if (!safeGitRev(ref)) return Status::invalidArgument("invalid ref");
    // For abc the range is abc^..abc, the change against the first parent. A root commit has no
    // parent, so git fails on it.
    args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv", ref + "^.." + ref};
  }
  // Without a file the whole change: no path after "--" (an empty one is
  // not a pathspec git takes).
  args.push_back("--");
  if (!path.empty()) args.push_back(path);
  return screenPatch(root, gitRun(root, args).output);
}

Result<std::vector<GitFile>> gitCommitFiles(const std::string& root, const std::string& hash) {
  if (!gitIsRepo(root)) return Status::error("not a git repository");
  if (!safeGitRev(hash)) return Status::invalidArgument("invalid commit hash");
  // -r lists the files inside subfolders rather than the folder entries, and --no-commit-id leaves
  // out the hash line git would otherwise print first.
  GitOut run = gitRun(root, {"diff-tree", "--no-commit-id", "-r", "--name-status", hash});
  if (!run.ok()) return Status::error("git diff-tree: " + run.err.message());
  return parseGitCommitFiles(run.output, projectMap(root));
}

Json toJSON(const GitLogEntry& e) {
  Json j = Json::object();
  j["hash"] = e.hash;
  j["short"] = e.shortHash;
  if (e.parents.empty()) {
    j["parents"] = nullptr;
  } else {
    j["parents"] = e.parents;
  }
  j["refs"] = e.refs;
  j["subject"] = e.subject;
  j["author"] = e.author;
  j["date"] = e.date;
  j["ts"] = e.ts;
  j["lane"] = e.lane;
  j["color"] = e.color;
  if (e.slots.empty()) {
    j["slots"] = nullptr;
  } else {
    j["slots"] = e.slots;
  }
  return j;
}

Json toJSON(const GitFile& f) {
  Json j{{"path", f.path}, {"status", f.status}};
  if (!f.denied.empty()) j["denied"] = f.denied;
  return j;
}

Json toJSON(const GitBranch& b) {
  return Json{{"name", b.name}, {"current", b.current}, {"remote", b.remote}, {"hash", b.hash}};
}

// With no repository the same keys are written with their defaults: has_git false, the counts 0
// and the lists null.
Json toJSON(const GitStatus& s) {
  Json j = Json::object();
  j["branch"] = s.branch;
  j["ahead"] = s.ahead;
  j["behind"] = s.behind;
  j["staged"] = gitFilesJSON(s.staged);
  j["unstaged"] = gitFilesJSON(s.unstaged);
  j["untracked"] = gitFilesJSON(s.untracked);
  j["has_git"] = s.hasGit;
  return j;
}

Json gitFilesJSON(const std::vector<GitFile>& files) {
  return listOrNull(files);
}

Json gitBranchesJSON(const std::vector<GitBranch>& branches) {
  return listOrNull(branches);
}

Json gitLogJSON(const std::vector<GitLogEntry>& entries) {
  return listOrNull(entries);
}

}  // namespace zv::vcs
