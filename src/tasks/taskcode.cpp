/*
 * Finds the branches, commits and pull requests that belong to tasks and serves them as JSON. The
 * git log, the branch names and the pull request events are read once per call and then matched
 * against each task. A task's own links come first, and only then what names its key, so that sets
 * of seen and removed values can hold back repeats. When git gives nothing, the stored links and
 * the events remain.
 */
#include "tasks/taskcode.h"

#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/http_iface.h"
#include "base/text.h"
#include "projects/timeline.h"
#include "tasks/links.h"
#include "tasks/mytasks.h"
#include "tasks/taskroutes.h"
#include "vcs/gitrun.h"

namespace zv::tasks {

namespace {

constexpr std::chrono::milliseconds kGitLogLimit{15000};

// The pieces are views into s, which has to outlive them. Empty pieces are kept: splitting "a,,b"
// at the comma gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t p = s.find(sep, at);
    out.push_back(s.substr(at, p == std::string_view::npos ? p : p - at));
    if (p == std::string_view::npos) break;
    at = p + 1;
  }
  return out;
}

int64_t offsetUnixSeconds(const OffsetTime& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time.time_since_epoch()).count();
}

std::string memberTextOf(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json taskCodeViewToJson(const TaskCodeView& v) {
  Json commits = Json::array();
  for (const TaskCodeCommit& c : v.commits) {
    Json j{{"hash", c.hash}, {"short", c.shortHash}};
    if (!c.subject.empty()) j["subject"] = c.subject;
    if (c.ts != 0) j["ts"] = c.ts;
    if (!c.autoMark.empty()) j["auto"] = c.autoMark;
    commits.push_back(std::move(j));
  }
  Json prs = Json::array();
  for (const TaskLink& l : v.prs)
    prs.push_back(taskLinkToJson(l));
  return Json{{"branches", v.branches}, {"commits", std::move(commits)}, {"prs", std::move(prs)}};
}

// Reads at most 3000 commits of the last 180 days over all refs. Fields are parted by 0x1f and
// records by 0x1e, since a subject may hold any visible separator.
std::vector<GitLogRow> plannerGitLog(const std::string& root) {
  std::vector<GitLogRow> rows;
  if (!vcs::gitIsRepo(root)) return rows;
  vcs::GitOut out = vcs::gitRunEnv(
      root, kGitLogLimit, vcs::gitNonInteractiveEnv(root),
      {"log", "--all", "--since=180.days", "-n", "3000", "--format=%H%x1f%h%x1f%ct%x1f%s%x1e"});
  if (!out.ok()) return rows;
  for (std::string_view rec : splitOn(out.output, '\x1e')) {
    // Git puts a newline after each record's 0x1e, so the next record starts with it. The last
    // piece becomes empty and falls to the field count below.
    while (!rec.empty() && (rec.front() == '\r' || rec.front() == '\n'))
      rec.remove_prefix(1);
    std::vector<std::string_view> f = splitOn(rec, '\x1f');
    if (f.size() < 4) continue;
    GitLogRow r;
    r.hash = std::string(trimSpace(f[0]));
    r.shortHash = std::string(trimSpace(f[1]));
    std::string_view ts = trimSpace(f[2]);
    int64_t n = 0;
    bool digits = !ts.empty();
    for (char c : ts) {
      // The bound is tested before multiplying, so n * 10 + 9 still fits in int64_t. A text that
      // is no number or too large gives time 0, which counts as unknown further on.
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    r.ts = digits ? n : 0;
    r.subject = std::string(trimSpace(f[3]));
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<std::string> plannerGitBranches(const std::string& root) {
  std::vector<std::string> out;
  if (!vcs::gitIsRepo(root)) return out;
  vcs::GitOut g = vcs::gitRun(
      root, {"for-each-ref", "--format=%(refname:short)", "refs/heads", "refs/remotes"});
  if (!g.ok()) return out;
  for (std::string_view line : splitOn(g.output, '\n')) {
    std::string_view name = trimSpace(line);
    // A remote's HEAD only points at another branch. The empty piece after the last newline is
    // dropped here too.
    if (name.empty() || hasSuffix(name, "/HEAD")) continue;
    out.emplace_back(name);
  }
  return out;
}

// Matches the key as a whole word, ignoring case: T-1 is found in "fix t-1: login" and
// "T-1_login", but not in "T-12" or "XT-1". QuoteMeta keeps characters such as a dot from acting
// as pattern.
std::string taskKeyWordRe(std::string_view key) {
  return "(?i)(^|[^A-Za-z0-9])" + RE2::QuoteMeta(key) + "($|[^A-Za-z0-9])";
}

std::map<std::string, TaskCodeView> plannerCodeFor(const std::string& root, const SessionsDBPtr& db,
                                                   const std::vector<Task>& tasks) {
  std::map<std::string, TaskCodeView> out;
  if (tasks.empty()) return out;
  const std::vector<GitLogRow> log = plannerGitLog(root);
  // Finds a log row by its short or full hash. It holds pointers into log, which must stay
  // unchanged while index is in use.
  std::unordered_map<std::string, const GitLogRow*> index;
  for (const GitLogRow& r : log) {
    index.emplace(r.shortHash, &r);
    index.emplace(asciiLower(r.hash), &r);
  }
  const std::vector<std::string> branches = plannerGitBranches(root);
  struct PrEvent {
    std::string link, branch, title, objectID;
    OffsetTime at;
  };
  std::vector<PrEvent> prs;
  projects::EventFilter f;
  f.Kind = "pr";
  f.Limit = 500;
  for (const projects::Event& ev : projects::listEvents(db, f)) {
    Json d = Json::object();
    if (!ev.DiffJSON.empty()) {
      Result<Json> j = parseJSON(ev.DiffJSON);
      if (j && j->is_object()) d = std::move(*j);
    }
    PrEvent p;
    p.link = memberTextOf(d, "url");
    if (p.link.empty()) p.link = memberTextOf(d, "html_url");
    p.branch = memberTextOf(d, "branch");
    if (p.branch.empty()) p.branch = memberTextOf(d, "head");
    p.title = memberTextOf(d, "title");
    p.objectID = ev.ObjectID;
    p.at = localOffsetTime(ev.TS);
    prs.push_back(std::move(p));
  }
  for (const Task& t : tasks) {
    TaskCodeView v;
    RE2 re(taskKeyWordRe(t.Key));
    // An empty key would leave a pattern that matches two adjacent non-alphanumeric characters, as
    // in "a: b", so a task with a blank key gets only its stored links.
    const bool keyed = !trimSpace(t.Key).empty() && re.ok();
    std::set<std::string> removed, prValues, branchSeen, shortSeen, prObjects;
    // Removed links are gathered first, because the key matches below must not bring them back,
    // wherever they stand in the list.
    for (const TaskLink& l : t.Links)
      if (l.Removed) removed.insert(taskLinkKey(l.Kind, l.Value));
    for (const TaskLink& l : t.Links) {
      if (l.Removed) continue;
      if (l.Kind == "pr") {
        if (prValues.insert(l.Value).second) v.prs.push_back(l);
      } else if (l.Kind == "branch") {
        if (branchSeen.insert(l.Value).second) v.branches.push_back(l.Value);
      } else if (l.Kind == "commit") {
        TaskCodeCommit c;
        c.hash = l.Value;
        c.shortHash = l.Value.substr(0, 7);
        c.subject = l.Title;
        c.autoMark = l.Auto;
        // The stored value may be a full or a short hash. A commit that the log does not hold,
        // such as one older than 180 days, keeps the link's own hash and title.
        auto it = index.find(asciiLower(l.Value));
        if (it == index.end()) it = index.find(c.shortHash);
        if (it != index.end()) {
          c.hash = it->second->hash;
          c.shortHash = it->second->shortHash;
          c.subject = it->second->subject;
          c.ts = it->second->ts;
        }
        if (c.ts == 0 && !l.At.isZero()) c.ts = offsetUnixSeconds(l.At);
        // Checked after the lookup, when a full hash and its short form have the same shortHash,
        // so the two give one commit.
        if (shortSeen.insert(c.shortHash).second) v.commits.push_back(std::move(c));
      }
    }
    if (keyed) {
      for (const std::string& b : branches) {
        if (!RE2::PartialMatch(b, re) || branchSeen.count(b)) continue;
        if (removed.count("branch|" + asciiLower(b))) continue;
        branchSeen.insert(b);
        v.branches.push_back(b);
      }
      for (const GitLogRow& r : log) {
        if (!RE2::PartialMatch(r.subject, re) || shortSeen.count(r.shortHash)) continue;
        if (removed.count("commit|" + asciiLower(r.shortHash.substr(0, 7)))) continue;
        shortSeen.insert(r.shortHash);
        v.commits.push_back({r.hash, r.shortHash, r.subject, r.ts, "key"});
      }
      for (const PrEvent& p : prs) {
        if (!RE2::PartialMatch(p.title, re) && !RE2::PartialMatch(p.branch, re)) continue;
        if (prValues.count(p.objectID) || prObjects.count(p.objectID)) continue;
        prObjects.insert(p.objectID);
        TaskLink l;
        l.Kind = "pr";
        l.Value = p.link.empty() ? p.objectID : p.link;
        l.Title = p.title;
        l.At = p.at;
        l.Auto = "hub";
        v.prs.push_back(std::move(l));
      }
    }
    // Oldest first, with unknown times of 0 in front. The sort is stable, so at equal times stored
    // links stay before matches by key.
    std::stable_sort(v.commits.begin(), v.commits.end(),
                     [](const TaskCodeCommit& a, const TaskCodeCommit& b) { return a.ts < b.ts; });
    // A task without any code gets no entry, so users of the map must expect missing ids.
    if (!v.branches.empty() || !v.commits.empty() || !v.prs.empty()) out[t.ID] = std::move(v);
  }
  return out;
}

void apiTasksCode(web::Response& w, web::Request&, const std::string& project, bool personal) {
  std::string root;
  SessionsDBPtr db;
  std::vector<Task> tasks;
  if (personal) {
    std::optional<MyTasksCtx> c = myTasksContext(w, project);
    if (!c) return;
    root = c->root, db = c->sdb;
    tasks = listMyTasks(db);
  } else {
    std::optional<ManagerCtx> c = managerContext(w, project, false);
    if (!c) return;
    root = c->root, db = c->sdb;
    // Admins get the code of all tasks, others just that of tasks assigned to them, with case
    // ignored.
    for (Task& t : listTasks(db))
      if (c->admin || equalFold(t.AssigneeEmail, c->me)) tasks.push_back(std::move(t));
  }
  Json code = Json::object();
  for (auto& [id, v] : plannerCodeFor(root, db, tasks))
    code[id] = taskCodeViewToJson(v);
  writeJSON(w, Json{{"ok", true}, {"code", std::move(code)}});
}

}  // namespace zv::tasks
