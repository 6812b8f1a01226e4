/*
 * Gathers one project day into an stInputs, has buildSessionTree turn it into a view, and serves
 * that view as JSON or plain text. sessionTreeShared is the centre: it looks up the cache, gathers
 * afresh when the entry is absent or too old, and builds only if the fingerprint differs.
 * sessionTreeFor copies its result so the caller may change it, while apiSessionTree reads the
 * shared view in place. The cache and the alerts source are state held by projects::services(),
 * each with its own mutex, and neither mutex is held while a day is gathered or built.
 */
#include "sessiontree/service.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "agents/ingest.h"
#include "base/civildate.h"
#include "base/settings.h"
#include "base/text.h"
#include "briefs/deliveries.h"
#include "planner/bind.h"
#include "platform/heap.h"
#include "projects/movedroots.h"
#include "projects/services.h"
#include "reports/reports.h"
#include "vcs/gitdir.h"
#include "vcs/gitrun.h"
#include "vcs/gitview.h"
#include "web/projectrouter.h"

namespace zv::sessiontree {

namespace {

constexpr size_t kCacheMax = 200;
// The steps all cached views may hold together (a heavy day's view of about
// 54,000 steps takes some 60 MB): past it the cache starts over, as past
// kCacheMax views, so the cache stays a few hundred MB at most.
constexpr size_t kCacheNodesMax = 250000;
// Both windows are compared with a strict less-than: a view of today that is exactly 3 s old is
// gathered again.
constexpr auto kTodayWindow = std::chrono::seconds(3);
constexpr auto kPastWindow = std::chrono::seconds(600);
// Commits outside the day use up the 400 asked, whereas the 80 kept are counted after the day
// filter.
constexpr int kCommitsAsked = 400;
constexpr size_t kCommitsKept = 80;
constexpr int64_t kEventLimit = 20000;

// `at` is the time of the last build or confirmation, and `fp` is compared once the window since
// then has passed. The view is shared, so a reader keeps a valid one even after its entry is
// dropped.
struct CacheEntry {
  SysTime at{};
  std::string fp;
  std::shared_ptr<const STView> view;
  size_t nodes = 0;
};

struct TreeCache {
  std::mutex mu;
  std::unordered_map<std::string, CacheEntry> map;  // guarded by mu
  size_t nodes = 0;                                 // of every entry; guarded by mu
};

// Counts each step and its direct Items, no deeper: two steps with 3 and 0 items give 5.
size_t nodeCount(const std::vector<STNode>& nodes) {
  size_t n = nodes.size();
  for (const STNode& x : nodes)
    n += x.Items.size();
  return n;
}

// A session weighs 1 for itself, plus its steps, plus its children by recursion: 4 plain steps and
// one empty child give 1 + 4 + 1 = 6.
size_t sessionNodes(const STSession& s) {
  size_t n = 1 + nodeCount(s.Nodes);
  for (const STSession& c : s.Children)
    n += sessionNodes(c);
  return n;
}

// The steps and sessions a view holds: the weight of its cache entry.
size_t viewNodes(const STView& v) {
  size_t n = 0;
  if (v.Days)
    for (const STDay& d : *v.Days) {
      for (const STSession& s : d.Sessions)
        n += sessionNodes(s);
      if (d.System) n += nodeCount(*d.System);
    }
  return n;
}

TreeCache& treeCache() {
  return projects::services().state<TreeCache>();
}

std::string dayText(SysTime t) {
  return formatLocal(t, "%Y-%m-%d");
}

// The local midnight that starts the day n days after d.
SysTime dayStartPlus(const CivilDate& d, int64_t n) {
  // Counts in calendar days instead of adding 24 hours, so the result is a local midnight even
  // across a clock change that makes a day 23 or 25 hours long. With d = 2025-03-01 and n = -1 it
  // gives the midnight of 2025-02-28.
  return localMidnight(civilFromDays(daysFromCivil(d) + n));
}

int64_t ns(SysTime t) {
  return unixNano(t);
}

}  // namespace

namespace {
struct AlertsSnapshotSource {
  std::mutex mu;
  AlertsSnapshotFn fn;
};
AlertsSnapshotSource& alertsSnapshotSource() {
  return projects::services().state<AlertsSnapshotSource>();
}
}  // namespace

std::vector<projects::Alert> alertsSnapshot(bool force, SysTime now) {
  AlertsSnapshotFn fn;
  {
    AlertsSnapshotSource& s = alertsSnapshotSource();
    std::lock_guard lk(s.mu);
    // The function is copied under the lock and called after its release, so a slow source does
    // not hold up setAlertsSnapshotSource, and a source that comes back here does not deadlock.
    fn = s.fn;
  }
  return fn ? fn(force, now) : std::vector<projects::Alert>{};
}

void setAlertsSnapshotSource(AlertsSnapshotFn fn) {
  AlertsSnapshotSource& s = alertsSnapshotSource();
  std::lock_guard lk(s.mu);
  s.fn = std::move(fn);
}

void sessionTreeCacheClear() {
  TreeCache& c = treeCache();
  std::lock_guard lk(c.mu);
  c.map = {};
  c.nodes = 0;
}

size_t sessionTreeCacheSize() {
  TreeCache& c = treeCache();
  std::lock_guard lk(c.mu);
  return c.map.size();
}

size_t sessionTreeCacheNodes() {
  TreeCache& c = treeCache();
  std::lock_guard lk(c.mu);
  return c.nodes;
}

// The trace and events give the time of one row by position (last trace row, first event), so
// their order matters; savings and sessions are searched for their newest time. Reports and alerts
// give only their counts. Commits, briefs and system starts have no part in it, so a change in
// those alone does not cause a rebuild.
std::string stFingerprint(const stInputs& in) {
  int64_t lastTrace = in.trace.empty() ? 0 : ns(in.trace.back().TS);
  int64_t maxSaved = 0;
  for (const auto& s : in.saved)
    maxSaved = std::max(maxSaved, ns(s.Timestamp));
  int64_t firstEvent = in.events.empty() ? 0 : ns(in.events.front().TS);
  int64_t maxSeen = 0;
  for (const auto& s : in.sessions)
    maxSeen = std::max(maxSeen, ns(s.LastSeen));
  return std::to_string(in.trace.size()) + "/" + std::to_string(lastTrace) + "/" +
         std::to_string(in.saved.size()) + "/" + std::to_string(maxSaved) + "/" +
         std::to_string(in.events.size()) + "/" + std::to_string(firstEvent) + "/" +
         std::to_string(in.sessions.size()) + "/" + std::to_string(maxSeen) + "/" +
         std::to_string(in.reports.size()) + "/" + std::to_string(in.alerts.size());
}

std::vector<stCommit> stCommitsOn(const std::string& root, SysTime dayStart) {
  std::vector<stCommit> out;
  if (root.empty() || !vcs::gitIsRepo(root)) return out;
  std::optional<CivilDate> d = parseCivilDate(dayText(dayStart));
  if (!d) return out;
  const SysTime next = dayStartPlus(*d, 1);
  Result<std::vector<vcs::GitLogEntry>> log =
      vcs::gitLog(root, kCommitsAsked, "all", formatRFC3339(dayStart));
  if (!log.isOk()) return out;
  for (const vcs::GitLogEntry& e : log.value()) {
    const SysTime t = fromUnixSeconds(e.ts);
    // The day is half-open: a commit at the next midnight belongs to the next day.
    if (t < dayStart || t >= next) continue;
    stCommit c;
    c.Hash = e.hash;
    c.Short = e.hash.substr(0, 7);
    c.Subject = e.subject;
    c.Author = e.author;
    c.Refs = e.refs;
    c.TS = t;
    if (Result<std::vector<vcs::GitFile>> files = vcs::gitCommitFiles(root, e.hash); files.isOk())
      for (const vcs::GitFile& f : files.value())
        c.Files.push_back(f.status + " " + f.path);
    // Fallback for a commit without parents whose file list came back empty or failed: `git show`
    // lists a root commit's files as additions. The hash must pass safeGitRev before it becomes a
    // git argument.
    if (c.Files.empty() && e.parents.empty() && vcs::safeGitRev(e.hash)) {
      vcs::GitOut o = vcs::gitRun(root, {"show", "--name-status", "--format=", e.hash});
      if (o.ok()) {
        std::istringstream lines(o.output);
        std::string line;
        while (std::getline(lines, line)) {
          std::istringstream fields(line);
          std::vector<std::string> f;
          for (std::string w; fields >> w;)
            f.push_back(w);
          // Blank lines have no fields and are skipped. The status is cut to its first letter and
          // the last field is the path, so "R100 a.txt b.txt" is listed as R with b.txt.
          if (f.size() < 2) continue;
          c.Files.push_back(std::string(1, f.front()[0]) + " " +
                            vcs::gitPathToProject(root, f.back()));
        }
      }
    }
    out.push_back(std::move(c));
    if (out.size() >= kCommitsKept) break;
  }
  return out;
}

STView sessionTreeFor(const std::string& project, const std::string& root, const std::string& day,
                      const std::string& session, int64_t limit, SysTime now) {
  STShared s = sessionTreeShared(project, root, day, session, limit, now);
  // The cached view is const and shared, so the per-answer Cached flag is set on a copy.
  STView v = *s.view;
  v.Cached = s.cached;
  return v;
}

STShared sessionTreeShared(const std::string& project, const std::string& root,
                           const std::string& day, const std::string& session, int64_t limit,
                           SysTime now) {
  // The project id is not part of the key: two ids with the same root, day, session and limit get
  // the same entry.
  const std::string key =
      projects::agentRootKey(root) + "|" + day + "|" + session + "|" + std::to_string(limit);
  const bool today = dayText(now) == day;
  TreeCache& c = treeCache();
  // Holds a copy of the entry, which stays usable after the lock is released even if another
  // thread empties the map.
  std::optional<CacheEntry> found;
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.map.find(key); it != c.map.end()) found = it->second;
  }
  if (found) {
    const auto age = now - found->at;
    if ((!today && age < kPastWindow) || (today && age < kTodayWindow))
      return STShared{found->view, true};
  }

  projects::SessionsDBPtr sdb = web::projectHandles().sdb(project);
  std::optional<CivilDate> d = parseCivilDate(day);
  // An unparsable day leaves the epoch here, and the `if (d)` blocks below are then skipped, so
  // only the sessions are gathered.
  const SysTime dayStart = d ? dayStartPlus(*d, 0) : SysTime{};
  const std::string prevDay = d ? dayText(dayStartPlus(*d, -1)) : day;

  stInputs in;
  in.project = project;
  in.root = root;
  in.day = day;
  in.now = now;
  in.session = session;
  in.limit = limit;
  in.sessions = agents::agentSessionsFor(root, sdb);
  if (d) {
    reports::ProcInputs pi = reports::procCollect(sdb, day, day, now);
    in.trace = std::move(pi.trace);
    in.saved = std::move(pi.saved);
    projects::EventFilter f;
    f.Since = dayStart - std::chrono::hours(24);
    f.Until = dayStart + std::chrono::hours(24);
    f.Limit = kEventLimit;
    in.events = projects::listEvents(sdb, f);
    if (sdb) {
      in.reports = reports::listAgentReports(sdb, dayStart - std::chrono::hours(24));
      in.briefs = briefs::briefDeliveredList(sdb, prevDay, day);
    }
    // At 10:00 on 5 March, 4 March started 34 hours ago and gets alerts; 3 March, at 58 hours,
    // does not.
    if (today || now - dayStart < std::chrono::hours(48)) {
      for (projects::Alert& a : alertsSnapshot(false, now))
        if (a.Project.empty() || a.Project == project) in.alerts.push_back(std::move(a));
    }
    in.starts = projects::systemStartsOn(dayStart);
    in.commits = stCommitsOn(root, dayStart);
  }
  in.taskOf = [root, sdb](const std::string& code) {
    return planner::plannerSessionTask(root, sdb, code);
  };
  in.turnsOf = [sdb](const std::string& taskID) { return agents::agentTurnsOf(sdb, taskID); };
  in.me = projects::eventAuthorIdentity();
  // Must follow the live lists and turnsOf, because the merge keeps a live session over an
  // archived one with the same ID and extends turnsOf. It must precede the fingerprint, so that
  // archived rows count in it.
  if (d) stArchiveMerge(in, dayStart);

  std::string fp = stFingerprint(in);
  if (found && found->fp == fp) {
    {
      std::lock_guard lk(c.mu);
      c.map[key] = CacheEntry{now, fp, found->view};
    }
    return STShared{found->view, true};
  }
  auto built = std::make_shared<const STView>(buildSessionTree(in));
  {
    std::lock_guard lk(c.mu);
    const size_t weight = viewNodes(*built);
    if (auto it = c.map.find(key); it != c.map.end()) {
      c.nodes -= it->second.nodes;
      c.map.erase(it);
    }
    // Tested before the insertion, so 201 entries can stand; the next new key finds 201 > 200 and
    // starts from an empty map.
    if (c.map.size() > kCacheMax || c.nodes + weight > kCacheNodesMax) {
      c.map = {};
      c.nodes = 0;
    }
    c.map[key] = CacheEntry{now, std::move(fp), built, weight};
    c.nodes += weight;
  }
  // A heavy day's gathering and build leave hundreds of megabytes free in
  // the allocator's arenas; hand them back rather than keep them resident.
  platform::releaseFreeHeap();
  return STShared{built, false};
}

void apiSessionTree(web::Response& w, web::Request& r, const std::string& project) {
  if (r.method != "GET") {
    writeErr(w, 405, "GET only");
    return;
  }
  std::optional<AppProject> p = projectByID(project);
  if (!p || p->ID != project) {
    writeErr(w, 404, "project not found");
    return;
  }
  const SysTime now = nowTime();
  std::string day(trimSpace(r.queryValue("day")));
  if (day.empty() || day == "today") day = dayText(now);
  if (!parseCivilDate(day)) {
    writeErr(w, 400, "day must be YYYY-MM-DD");
    return;
  }
  int64_t limit = 0;
  {
    const std::string l = r.queryValue("limit");
    char* end = nullptr;
    long long n = l.empty() ? 0 : std::strtoll(l.c_str(), &end, 10);
    // The whole text must be a number: "20x" stops at the x and leaves limit at 0, the builder's
    // default, instead of giving an error.
    if (!l.empty() && end != nullptr && *end == '\0') limit = n;
  }
  const std::string session(trimSpace(r.queryValue("session")));
  // The cached view is shared: the display name goes into the answer only.
  STShared s = sessionTreeShared(project, p->Path, day, session, limit, now);
  if (equalFold(r.queryValue("format"), "text")) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(200);
    w.write(sessionTreeText(p->Name, s.view->Day, s.view->Days));
    return;
  }
  Json j = stViewToJson(*s.view);
  j["project"] = p->Name;
  if (s.cached) j["cached"] = true;
  writeJSON(w, j);
}

}  // namespace zv::sessiontree
