// The deletion of one agent session with its sub-agents and merged sessions:
// the family is planned under the session registry lock, every row naming a
// member is found in one transaction per database (a read transaction for a
// dry run) and deleted after the walk, the members' claims are removed and
// the in-memory state forgotten.
#include <algorithm>
#include <mutex>

#include "agents/agentsrest.h"
#include "agents/callbind.h"
#include "agents/trace.h"
#include "base/text.h"
#include "planner/dayrec.h"
#include "projects/movedroots.h"
#include "projects/requests.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "sessiontree/service.h"
#include "sessiontree/testing/service.h"
#include "web/guards.h"
#include "writes/claims.h"

namespace zv::sessiontree {

namespace {

// Test hooks kept in the project services' state. The mutex guards both functions; readers copy
// one out under it and call the copy once it is released. An empty function means the normal path
// is taken.
struct Seams {
  std::mutex mu;
  std::function<bool(const std::string&)> team;
  std::function<Status()> timelineFault;
};

Seams& seams() {
  return projects::services().state<Seams>();
}

// Exact match only: "yes", "TRUE" and an empty value all read as off.
bool flagOn(const std::string& v) {
  return v == "1" || v == "true";
}

// The JSON test with two field names.
sessDelTest byJSON(const std::set<std::string>& codes, std::string a, std::string b) {
  // The set is captured by reference and the two names by value, so the set must outlive the
  // returned test. In agentSessionDeleteRun it belongs to the plan, which lives through both
  // transactions.
  return [&codes, a, b](std::string_view, std::string_view v) {
    // A plain substring search first spares the parse for rows that contain no code. It is not
    // enough alone: a row with the code only in "desc" passes here and is refused by the field
    // check below.
    if (!sessDelMentions(v, codes)) return false;
    Result<Json> j = parseJSON(v);
    if (!j.isOk() || !j->is_object()) return false;
    for (const std::string* name : {&a, &b}) {
      const Json* f = findKey(*j, *name);
      // One matching field is enough. A field that is missing or not a string is passed over and
      // the other one is still tried.
      if (f != nullptr && f->is_string() && codes.count(f->get<std::string>())) return true;
    }
    return false;
  };
}

// Matches the whole key and ignores the value. An empty set matches nothing, so a family without
// tasks loses no task rows.
sessDelTest byKey(const std::set<std::string>& set) {
  return [&set](std::string_view k, std::string_view) { return set.count(std::string(k)) > 0; };
}

// Matches the part of the key before the first '|'. With "t7" in the set, "t7|3" matches and
// "t70|3" does not; a key with no bar, or starting with one, is refused.
sessDelTest byKeyHead(const std::set<std::string>& set) {
  return [&set](std::string_view k, std::string_view) {
    size_t bar = k.find('|');
    if (bar == std::string_view::npos || bar == 0) return false;
    return set.count(std::string(k.substr(0, bar))) > 0;
  };
}

// For each hit, its "id" looked up in the index bucket; counts (and deletes)
// the keys held there.
Result<int64_t> dropIndex(kv::Tx& tx, std::string_view bucket, const std::vector<sessDelHit>& hits,
                          bool del) {
  kv::Bucket* b = tx.bucket(bucket);
  // A missing index bucket counts as zero rather than as an error, as in sessDelScan.
  if (b == nullptr) return int64_t{0};
  int64_t n = 0;
  for (const sessDelHit& h : hits) {
    Result<Json> j = parseJSON(h.v);
    if (!j.isOk() || !j->is_object()) continue;
    const std::string id = getStringCI(*j, "id");
    // A hit without an id, or whose id has no key in the index, adds nothing: the count is of
    // index keys, not of hits.
    if (id.empty() || !b->has(id)) continue;
    ++n;
    if (del)
      if (Status st = b->del(id); !st.isOk()) return st;
  }
  return n;
}

}  // namespace

// The keys of the "removed" object. "claims" is not a bucket but the count from the claims table.
// A bucket scanned by agentSessionDeleteRun but absent here would be added to the total and yet
// not appear in the JSON.
const std::vector<std::string>& sessDelNames() {
  static const std::vector<std::string> names = {"agent_sessions",
                                                 "planner_live",
                                                 "trace",
                                                 "savings",
                                                 "brief_code",
                                                 "zorvane_reports",
                                                 "zorvane_reports_id",
                                                 "agent_tasks",
                                                 "agent_turns",
                                                 "agent_reads",
                                                 "agent_reports",
                                                 "events",
                                                 "events_by_id",
                                                 "claims"};
  return names;
}

// Each known name is written, with 0 where nothing was counted, so a reader can rely on the keys;
// "skipped" appears only when something was left out.
Json sessDelResultToJson(const sessDelResult& r) {
  Json j = Json::object();
  j["ok"] = r.OK;
  j["dry_run"] = r.DryRun;
  j["session"] = r.Session;
  j["sessions"] = r.Codes;
  Json removed = Json::object();
  for (const std::string& n : sessDelNames()) {
    auto it = r.Removed.find(n);
    removed[n] = it == r.Removed.end() ? 0 : it->second;
  }
  j["removed"] = std::move(removed);
  j["total"] = r.Total;
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  return j;
}

bool sessDelCodeValid(std::string_view code) {
  // Two letters, a dash and eight lowercase hex digits make 11 characters, as in "cc-0123abcd".
  // The size is tested first so that reading code[2] stays in range.
  if (code.size() != 11 || code[2] != '-') return false;
  const std::string_view pre = code.substr(0, 2);
  if (pre != "cc" && pre != "cx" && pre != "gm" && pre != "cu" && pre != "ag") return false;
  for (char c : code.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An empty code is passed over because searching for an empty string succeeds in any value and
// would select the whole bucket.
bool sessDelMentions(std::string_view value, const std::set<std::string>& codes) {
  for (const std::string& c : codes)
    if (!c.empty() && value.find(c) != std::string_view::npos) return true;
  return false;
}

// An empty function brings back the lookup through the project services.
void setSessDelTeamLookup(std::function<bool(const std::string& root)> fn) {
  Seams& s = seams();
  std::lock_guard lk(s.mu);
  s.team = std::move(fn);
}

// The function runs inside the timeline transaction before its scan, so an error from it fails
// that step with no event read or deleted.
void setSessDelTimelineFault(std::function<Status()> fn) {
  Seams& s = seams();
  std::lock_guard lk(s.mu);
  s.timelineFault = std::move(fn);
}

bool projectIsTeam(const std::string& root) {
  std::function<bool(const std::string&)> fn;
  {
    // The function is copied under the lock and called after it, so a lookup that itself reaches
    // these hooks cannot deadlock.
    Seams& s = seams();
    std::lock_guard lk(s.mu);
    fn = s.team;
  }
  if (fn) return fn(root);
  return projects::teamProjectForRoot(root).has_value();
}

// Status 0 means the plan can be used. On a 409 the codes and part of the sessions are already
// filled in, so the caller must test the status before it reads the sets.
sessDelPlanned sessDelPlan(const std::string& root, const projects::SessionsDBPtr& sdb,
                           const std::string& code, bool force, SysTime now) {
  sessDelPlanned p;
  const std::string rootKey = projects::agentRootKey(root);
  agents::agentRegistryLocked([&](agents::AgentRegistryState& st) {
    agents::agentLoadRootLocked(st, root, sdb);
    auto it = st.sessions.find(code);
    // A code that exists under another root gets the same answer as one that does not exist.
    if (it == st.sessions.end() || projects::agentRootKey(it->second.s.Root) != rootKey) {
      p.status = 404;
      p.message = "unknown session";
      return;
    }
    p.codes.insert(code);
    // Passes repeat until one adds nothing, because a grandchild may be met before its parent:
    // with top > sub > subsub, a pass that meets subsub first adds only sub, and the next adds
    // subsub. Codes already taken are skipped, so a loop of parent links ends too. Links are
    // followed downwards only: deleting a sub-agent leaves its parent.
    for (bool added = true; added;) {
      added = false;
      for (const auto& [c, e] : st.sessions) {
        if (p.codes.count(c) || projects::agentRootKey(e.s.Root) != rootKey) continue;
        if (p.codes.count(e.s.Parent) || p.codes.count(e.s.MergedInto)) {
          p.codes.insert(c);
          added = true;
        }
      }
    }
    for (const std::string& c : p.codes) {
      const agents::AgentSession& s = st.sessions.at(c).s;
      p.sessions.push_back(s);
      if (force || s.Status == "ended") continue;
      // One active member stops the deletion of the whole family. Exactly 30 minutes still counts
      // as active, and so does a last sign of life later than now.
      if (now - s.LastSeen <= std::chrono::minutes(30)) {
        p.status = 409;
        p.message = "session " + c +
                    " is still active (seen in the last 30 minutes): pass force=1 to delete it "
                    "anyway";
        return;
      }
    }
    // Needs the finished family: task rows are found later through these ids, since their keys
    // carry the task and not the session.
    for (const auto& [id, t] : st.tasks)
      if (p.codes.count(t.SessionID)) p.tasks.insert(id);
  });
  return p;
}

sessDelScanned sessDelScan(kv::Tx& tx, std::string_view bucket, bool del, const sessDelTest& test) {
  sessDelScanned out;
  kv::Bucket* b = tx.bucket(bucket);
  if (b == nullptr) return out;
  Status st = b->forEachView([&](std::string_view k, std::string_view v) {
    // Key and value are copied so that the hits outlast the walk: the deletions below use the
    // keys, and dropIndex reads the values afterwards.
    if (test(k, v)) out.hits.push_back(sessDelHit{std::string(k), std::string(v)});
    return Status::ok();
  });
  if (!st.isOk()) {
    out.err = st;
    // A failed scan hands back no hits, so no caller can go on to index rows from a partial list.
    out.hits.clear();
    return out;
  }
  if (del) {
    for (const sessDelHit& h : out.hits) {
      if (Status d = b->del(h.k); !d.isOk()) {
        out.err = d;
        out.hits.clear();
        return out;
      }
    }
  }
  out.count = static_cast<int64_t>(out.hits.size());
  return out;
}

int64_t sessDelClaims(const std::string& root, const std::set<std::string>& codes, bool apply) {
  // Loaded before the lock is taken, so that the walk below sees the root's claims in the table.
  writes::claimsLoadRoot(root);
  int64_t n = 0;
  std::map<std::string, std::vector<std::string>> keys;
  const std::string rootKey = writes::claimsRootKey(root);
  {
    std::lock_guard lk(writes::claimsLock());
    writes::ClaimsState& st = writes::claimsStateLocked();
    for (auto it = st.table.begin(); it != st.table.end();) {
      const writes::FileClaim& c = it->second;
      // A claim with no session is kept, and so is one of a member code under a different root.
      if (c.Session.empty() || !codes.count(c.Session) ||
          writes::claimsRootKey(c.root) != rootKey) {
        ++it;
        continue;
      }
      ++n;
      if (!apply) {
        ++it;
        continue;
      }
      // The root and the team keys must be taken before the erase, which destroys the claim that c
      // refers to.
      st.rootsDirty[writes::claimsRootKey(c.root)] = c.root;
      auto& k = keys[c.root];
      k.insert(k.end(), c.teamKeys.begin(), c.teamKeys.end());
      it = st.table.erase(it);
    }
  }
  // Runs after the lock's scope has closed, and only if a claim was really removed; a dry run
  // returns the count alone.
  if (apply && n > 0) {
    writes::claimsReleaseTeam(keys);
    writes::claimsFlush();
  }
  return n;
}

// Only the codes and task ids are used. The caches are cleared after the registry removal: cleared
// before it, a view built in between could keep the deleted sessions.
void sessDelForget(const std::string&, const projects::SessionsDBPtr&,
                   const std::set<std::string>& codes, const std::set<std::string>& tasks,
                   const std::vector<agents::AgentSession>&) {
  agents::AgentRemoval rm;
  rm.sessions = codes;
  rm.tasks = tasks;
  rm.announcements = true;
  rm.sessionTasks = true;
  agents::agentRegistryRemove(rm);
  sessionTreeCacheClear();
  planner::plDayRecCacheClear();
  projects::alertsInvalidate();
}

// Runs plan, trace flush, sessions database, timeline, claims and memory in that order. A dry run
// takes the same path with the same tests, so its counts foretell the real ones, but deletes
// nothing and emits no event. Status 0 is success; on a failure the result may be partly filled.
sessDelOutcome agentSessionDeleteRun(const std::string& root, const projects::SessionsDBPtr& sdb,
                                     const std::string& code, bool apply, bool force, SysTime now,
                                     sessDelResult& out) {
  // The caller may pass a used result; nothing of the earlier run survives.
  out = sessDelResult{};
  out.DryRun = !apply;
  out.Session = code;
  for (const std::string& n : sessDelNames())
    out.Removed[n] = 0;
  if (!sdb || !sdb->sessions()) return {500, "project store not open"};
  sessDelPlanned plan = sessDelPlan(root, sdb, code, force, now);
  if (plan.status != 0) return {plan.status, plan.message};
  out.Codes.assign(plan.codes.begin(), plan.codes.end());
  // Pending trace rows are written out before the scan, on a dry run too, so that they are counted
  // and deleted with the rest instead of arriving after the deletion.
  agents::traceFlush(sdb, now);

  const std::set<std::string>& codes = plan.codes;
  const std::set<std::string>& tasks = plan.tasks;
  std::map<std::string, int64_t> counts;
  auto sessionsStep = [&](kv::Tx& tx) -> Status {
    struct Step {
      const char* bucket;
      sessDelTest test;
    };
    const sessDelTest sessionsKey = byKey(codes);
    // A planner row belongs to the family by its key or by either JSON field; the key test comes
    // first and spares the parse.
    const sessDelTest planner = [&](std::string_view k, std::string_view v) {
      return codes.count(std::string(k)) > 0 || byJSON(codes, "session", "parent")(k, v);
    };
    std::vector<Step> steps = {
        {"agent_sessions", sessionsKey},
        {"planner_live", planner},
        {"trace", byJSON(codes, "session", "sub")},
        {"savings", byJSON(codes, "session_id", "sender")},
        {"brief_code", byJSON(codes, "session", "name")},
        {"zorvane_reports", byJSON(codes, "session", "agent")},
    };
    // Kept because the index is keyed by the report's own id, which can be read only from the
    // deleted report's value.
    std::vector<sessDelHit> reportHits;
    for (const Step& s : steps) {
      sessDelScanned r = sessDelScan(tx, s.bucket, apply, s.test);
      if (!r.err.isOk()) return r.err;
      counts[s.bucket] += r.count;
      if (std::string_view(s.bucket) == "zorvane_reports") reportHits = std::move(r.hits);
    }
    Result<int64_t> idx = dropIndex(tx, "zorvane_reports_id", reportHits, apply);
    if (!idx.isOk()) return idx.status();
    counts["zorvane_reports_id"] += idx.value();
    // These rows are tied to a session only through its tasks: two buckets are keyed by the task
    // id itself, two by the id followed by '|'.
    const std::vector<Step> taskSteps = {{"agent_tasks", byKey(tasks)},
                                         {"agent_turns", byKeyHead(tasks)},
                                         {"agent_reads", byKeyHead(tasks)},
                                         {"agent_reports", byKey(tasks)}};
    for (const Step& s : taskSteps) {
      sessDelScanned r = sessDelScan(tx, s.bucket, apply, s.test);
      if (!r.err.isOk()) return r.err;
      counts[s.bucket] += r.count;
    }
    return Status::ok();
  };
  projects::DbRef sdbFile = sdb->sessions();
  Status st = apply ? sdbFile->update(sessionsStep) : sdbFile->view(sessionsStep);
  if (!st.isOk()) return {500, "sessions.db: " + st.message()};
  // Copied only after the transaction has succeeded, so a failed one leaves the zeros set at the
  // start.
  for (auto& [k, n] : counts)
    out.Removed[k] = n;

  // The timeline: untouched for a team project (its other members share it).
  std::string knowledgeErr;
  if (projectIsTeam(root)) {
    // The counts of both event buckets stay 0, and "skipped" tells this apart from a timeline with
    // no matching rows.
    out.Skipped.push_back("events");
  } else {
    int64_t evs = 0, byID = 0;
    auto timelineStep = [&](kv::Tx& tx) -> Status {
      {
        std::function<Status()> fault;
        {
          Seams& s = seams();
          std::lock_guard lk(s.mu);
          fault = s.timelineFault;
        }
        if (fault)
          if (Status f = fault(); !f.isOk()) return f;
      }
      sessDelScanned r = sessDelScan(tx, "events", apply, byJSON(codes, "session", "agent"));
      if (!r.err.isOk()) return r.err;
      Result<int64_t> idx = dropIndex(tx, "events_by_id", r.hits, apply);
      if (!idx.isOk()) return idx.status();
      evs = r.count;
      byID = idx.value();
      return Status::ok();
    };
    // A second database and a second transaction: the sessions step is finished by now and is not
    // undone if this one fails.
    projects::DbRef kdb = sdb->knowledge();
    Status ks = apply ? kdb->update(timelineStep) : kdb->view(timelineStep);
    if (ks.isOk()) {
      out.Removed["events"] = evs;
      out.Removed["events_by_id"] = byID;
    } else {
      knowledgeErr = "knowledge.db: " + ks.message();
      // The sessions database has changed already on a real run: the claims
      // and the in-memory state of the deleted rows still go, so that no
      // registry writes the sessions back without their rows.
      if (!apply) return {500, knowledgeErr};
    }
  }
  // Reached after a failed timeline step as well on a real run; the error is held in knowledgeErr
  // until the cleanup is done.
  out.Removed["claims"] = sessDelClaims(root, codes, apply);
  if (apply) sessDelForget(root, sdb, codes, tasks, plan.sessions);
  if (!knowledgeErr.empty()) return {500, knowledgeErr};
  out.Total = 0;
  // The total adds index rows and claims to the records: one report with its index key counts 2.
  for (const auto& [k, n] : out.Removed)
    out.Total += n;
  // Emitted last, so the timeline scan cannot meet it. A run whose timeline step failed has
  // returned already and leaves no event.
  if (apply) {
    projects::Event ev;
    ev.Agent = "zorvane";
    ev.Kind = "system";
    ev.Action = "session_deleted";
    ev.Summary =
        "sessione " + code + " cancellata dal titolare (" + std::to_string(out.Total) + " righe)";
    projects::emitEventLocal(root, std::move(ev));
  }
  return {};
}

// The loopback test comes before any parameter is read. Either project or root is enough to name
// the project, and the code's shape is checked before the project is looked up.
void apiAgentSessionDelete(web::Response& w, web::Request& r, const std::string& code) {
  if (!web::isLoopbackReq(r)) {
    writeErr(w, 403, "session delete is only accepted from 127.0.0.1");
    return;
  }
  const std::string project = r.queryValue("project"), root = r.queryValue("root");
  if (trimSpace(project).empty() && trimSpace(root).empty()) {
    writeErr(w, 400, "project is required");
    return;
  }
  if (!sessDelCodeValid(code)) {
    writeErr(w, 400, "not a session code");
    return;
  }
  std::optional<agents::CallProject> p = agents::agentAPIProject(project, root);
  if (!p) {
    writeErr(w, 404, "unknown project");
    return;
  }
  // Without dry_run the request is a real deletion.
  const bool dry = flagOn(r.queryValue("dry_run"));
  const bool force = flagOn(r.queryValue("force"));
  sessDelResult res;
  sessDelOutcome o = agentSessionDeleteRun(p->root, p->sdb, code, !dry, force, nowTime(), res);
  // On an error the partly filled result is dropped and only the message is sent.
  if (o.status != 0) {
    writeErr(w, o.status, o.message);
    return;
  }
  writeJSON(w, sessDelResultToJson(res));
}

}  // namespace zv::sessiontree
