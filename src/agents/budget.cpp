#include "agents/budget.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "agents/hookdupe.h"
#include "agents/hookstatus.h"
#include "agents/latetable.h"
#include "agents/testing/budget.h"
#include "base/agentname.h"
#include "base/gosafe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/seam.h"
#include "base/text.h"
#include "briefs/deliveries.h"
#include "briefs/fileindex.h"
#include "briefs/records.h"
#include "briefs/resumededupe.h"
#include "knowledge/briefseams.h"
#include "knowledge/memoryget.h"
#include "knowledge/resume.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "writes/claimpath.h"
#include "writes/claims.h"
#include "writes/codelock.h"

namespace zv::agents {

namespace {

const std::string kDash = " \xE2\x80\x94 ";

// A seam of the run's services object (projects/services.h).
struct BudgetToolsSeamSlot {
  Seam<BudgetTools> value;
};
Seam<BudgetTools>& budgetToolsSeam() {
  return projects::services().state<BudgetToolsSeamSlot>().value;
}

// The table with every empty member set to the real tool.
BudgetTools resolvedTools() {
  // A copy per call: the background work captures it, so a later setBudgetTools does not affect a
  // call already under way.
  BudgetTools t = budgetTools();
  if (!t.memoryGet) t.memoryGet = knowledge::memoryGet;
  if (!t.agentBrief)
    t.agentBrief = [](const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                      const std::string& root, bool fast, const knowledge::MemoryGetArgs& a) {
      return knowledge::memoryGetAgentBriefOpt(st, sdb, root, fast, a);
    };
  if (!t.lockCall) t.lockCall = writes::teamLockCallSt;
  if (!t.servedForget)
    t.servedForget = [](const std::string& root, const std::string& session,
                        const std::string& name) {
      briefs::resumeServedForget(root, knowledge::ResumeReader{session, name});
    };
  if (t.fetchWait <= std::chrono::milliseconds{0}) t.fetchWait = kLateFetchWait;
  return t;
}

// A one-answer text slot with its end event.
struct TextSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> text;

  // The first text holds. An empty string counts as a text too and releases the waiters, which is
  // how a failed quick brief reports its end.
  void put(std::string s) {
    {
      std::lock_guard lk(mu);
      if (text) return;
      text = std::move(s);
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return text.has_value(); });
  }
  // Does not wait for a text: it gives nullopt while none is there.
  std::optional<std::string> peek() {
    std::lock_guard lk(mu);
    return text;
  }
};

// What the caller decided about a late answer, awaited by its finishing
// step (the work may end before the caller has answered).
struct LateDecision {
  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;
  bool quickGiven = false;

  // The first decision holds.
  void set(bool quick) {
    {
      std::lock_guard lk(mu);
      if (decided) return;
      decided = true;
      quickGiven = quick;
    }
    cv.notify_all();
  }
  bool quick() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return decided; });
    return quickGiven;
  }
};

std::string strField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Wall-clock time since the ticket was made, held at zero in case the clock was set back
// meanwhile.
std::chrono::nanoseconds sinceTicket(const HookLateRec& r) {
  const auto d = nowTime() - r.at;
  return d < std::chrono::nanoseconds{0} ? std::chrono::nanoseconds{0}
                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

void setBudgetTools(BudgetTools t) {
  budgetToolsSeam().set(std::move(t));
}

BudgetTools budgetTools() {
  return budgetToolsSeam().get();
}

// One line per claim that overlaps one of the paths, however many of them it touches. At most six
// of its paths are listed, and a note follows in brackets, cut to 80.
std::vector<std::string> hookLateClaimLines(const std::string& root,
                                            const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  if (paths.empty()) return out;
  for (const writes::FileClaim& c : writes::claimsLocal(root, nowTime())) {
    bool hit = false;
    for (const std::string& p : paths) {
      for (const std::string& cp : c.Paths) {
        if (writes::claimPathsOverlap(cp, p)) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (!hit) continue;
    std::string held;
    for (size_t i = 0; i < c.Paths.size() && i < 6; ++i) {
      if (i) held += ", ";
      held += c.Paths[i];
    }
    std::string line =
        fmt::format("- {} holds {} until {}", c.Agent, held, formatLocal(c.Until, "%H:%M"));
    if (!trimSpace(c.Note).empty()) line += " (" + compactText(c.Note, 80) + ")";
    out.push_back(std::move(line));
  }
  return out;
}

// The text given when the budget ran out and no quick brief can be used. Kinds other than "brief"
// get two lines with the ticket. A brief gets a frame built from the claims and the files named in
// the query, without waiting for the work still running.
std::string hookLateText(const index::StorePtr& st, const std::string& root, std::string_view kind,
                         const std::string& ticket, std::chrono::milliseconds budget,
                         const knowledge::MemoryGetArgs& a) {
  const std::string b = hookBudgetText(budget);
  const std::string f = "memory_get{id:\"" + ticket + "\"}";
  if (kind != "brief") {
    return "Zorvane: (Zorvane: still being prepared \xE2\x80\x94 the project memory took more "
           "than " +
           b + "; " + f +
           " returns it whole in a few seconds.)\nMCP server zorvane, tools take root=\"" + root +
           "\".";
  }
  std::string out =
      "=== AGENT BRIEF (Zorvane: still being prepared: the whole brief took more than " + b +
      kDash + f + " returns it in a few seconds) ===\n";
  const std::vector<std::string> files = briefs::briefQuerySplit(st.get(), root, a.Query).files;
  std::vector<std::string> claimPaths;
  const std::string agent(trimSpace(a.Agent));
  // Claims of the agent itself can be looked up only by a session code; with another name only the
  // files of the query are checked.
  if (isAgentSessionCode(agent))
    claimPaths =
        briefs::briefSessionClaimPaths(root, agent, writes::claimDeclaredName(agent), nowTime());
  std::vector<std::string> look = files;
  look.insert(look.end(), claimPaths.begin(), claimPaths.end());
  if (std::vector<std::string> lines = hookLateClaimLines(root, look); !lines.empty()) {
    out += "\n## CLAIMS on the files of your task\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\n";
      out += lines[i];
    }
    out += "\n";
  }
  if (!files.empty()) {
    out += "\n## FILES named by the task\n";
    for (size_t i = 0; i < files.size() && i < 12; ++i)
      out += "- " + files[i] + "\n";
  }
  std::string project = projects::projectIDForRoot(root);
  if (project.empty()) project = "<project>";
  out += "\n";
  out +=
      "\n## HOW TO GO ON (Zorvane, not Read/Grep)\n"
      "\xE2\x80\xA2 a symbol not above: code_context{name, file} \xE2\x80\x94 lines: "
      "code_context{name:\"<file>:<from>-<to>\"}\n"
      "\xE2\x80\xA2 find code by name or intent: code_query{query:\"<words>\"} (& AND, | OR)\n"
      "\xE2\x80\xA2 text in files: GET /api/project/" +
      project + "/grep?q=<text>&path=<dir>&worktree=<name> (CLI: zorvane grep " + project +
      " <text>)";
  constexpr size_t kFrameMax = 9000;
  // The limit is in bytes and the cut comes off the end, so the claims and files at the top
  // survive longest.
  if (out.size() > kFrameMax) out = std::string(utf8CutBytes(out, kFrameMax));
  return out;
}

std::string memoryGetBudgeted(const index::StorePtr& st, const projects::SessionsDBPtr& sdb,
                              const std::string& root, std::string_view rawArgs) {
  const BudgetTools tools = resolvedTools();
  const knowledge::MemoryGetArgs a = knowledge::decodeMemoryGetArgs(rawArgs);
  // A call that fetches a ticket ends here, ahead of the notice, the budget and the duplicate
  // check; otherwise fetching a late answer could itself become late.
  if (HookLateFetchResult f = hookLateFetch(a.ID, tools.fetchWait); f.handled) return f.text;

  std::string notice;
  // A cheap text search first, so that calls without this key are not parsed a second time.
  if (rawArgs.find("zv_plugin") != std::string_view::npos) {
    if (Result<Json> j = parseJSON(rawArgs); j.isOk() && j->is_object())
      notice = hooksStatusPlugin(strField(*j, "zv_plugin"), nowTime());
  }
  auto withNotice = [&notice](std::string s) { return notice.empty() ? s : notice + "\n" + s; };

  const std::chrono::milliseconds budget = hookBudgetOf(rawArgs);
  if (budget.count() <= 0) return withNotice(tools.memoryGet(st, sdb, root, rawArgs));

  // An explicit "brief", in upper or lower case, wins over a start source: "Brief" with a source
  // is still a brief. Without either the call is a resume.
  const std::string kind = equalFold(trimSpace(a.Kind), "brief") ? "brief"
                           : !trimSpace(a.Start.Source).empty()  ? "start"
                                                                 : "resume";
  const knowledge::ResumeReader reader = knowledge::resumeReader(a);
  // A start with the source "Startup" is compared under "start|startup". A duplicate gets only the
  // notice, which may be empty. Resumes are never held back here.
  if (kind != "resume" && hookServeDupe(root, reader.session, reader.agent,
                                        kind + "|" + toLower(trimSpace(a.Start.Source)), nowTime()))
    return notice;

  auto rec = std::make_shared<HookLateRec>();
  rec->kind = kind;
  rec->root = root;
  rec->session = reader.session;
  rec->name = reader.agent;
  rec->hold = std::make_shared<briefs::DeliveryHold>();

  std::shared_ptr<TextSlot> quick;
  if (kind == "brief") {
    quick = std::make_shared<TextSlot>();
    knowledge::MemoryGetArgs qa = a;
    // A limit outside 1 to 9000 becomes 9000 and then 8740 below, which leaves space for the line
    // added to a late quick brief.
    if (qa.Limit < 1 || qa.Limit > 9000) qa.Limit = 9000;
    qa.Limit -= 260;
    goSafe("hook-quick-brief", [quick, tools, st, sdb, root, qa] {
      std::string text;
      try {
        text = tools.agentBrief(st, sdb, root, true, qa);
      } catch (const std::exception& e) {
        logf("quick brief failed: {}", e.what());
        text.clear();
      } catch (...) {
        text.clear();
      }
      // Reached after a failure as well. Without it the work below would wait for the slot
      // forever.
      quick->put(std::move(text));
    });
  }

  auto decision = std::make_shared<LateDecision>();
  // Whatever way this call ends, the finishing step is never left waiting.
  struct DecideOnExit {
    std::shared_ptr<LateDecision> d;
    ~DecideOnExit() { d->set(false); }
  } decideOnExit{decision};
  const briefs::DeliveryHoldPtr hold = rec->hold;
  auto work = [quick, hold, tools, st, sdb, root, raw = std::string(rawArgs)] {
    // The whole brief starts only once the quick one has ended, also when that one failed.
    if (quick) quick->wait();
    briefs::ScopedDeliveryHold scope(hold);
    return tools.memoryGet(st, sdb, root, raw);
  };
  auto finish = [decision, tools, budget](const HookLateRec& r) {
    // quick() blocks until the caller has decided. Unless a quick brief was handed out, the served
    // state of this reader is forgotten, provided a session or a name is known.
    if (!decision->quick() && (!r.session.empty() || !r.name.empty()) && tools.servedForget)
      tools.servedForget(r.root, r.session, r.name);
    // The full duration: with a budget of 2 s and a ticket made 3 s ago, 5 s are reported.
    hooksStatusLate(r.kind, budget + sinceTicket(r));
  };

  HookRunResult run = hookRun(budget, rec, work, finish);
  if (run.inTime) {
    decision->set(false);
    hold->commit();
    return withNotice(std::move(run.text));
  }
  const std::string& ticket = run.text;
  hooksStatusLate(kind, budget);
  if (kind == "brief") {
    // Only looks and does not wait, since the budget is already used up. A text without the brief
    // heading, such as the empty one of a failure, leads to the frame text below.
    std::optional<std::string> q = quick->peek();
    if (q && hasPrefix(*q, "=== AGENT BRIEF")) {
      decision->set(true);
      return withNotice(*q + "\n" + "(Zorvane: still being prepared" +
                        ": the CODE of the task took more than " + hookBudgetText(budget) + kDash +
                        "memory_get{id:\"" + ticket + "\"} returns the whole brief with it.)");
    }
  }
  decision->set(false);
  return withNotice(hookLateText(st, root, kind, ticket, budget, a));
}

std::string codeLockBudgeted(const std::string& root, const index::StorePtr& st,
                             std::string_view rawArgs) {
  const BudgetTools tools = resolvedTools();
  const std::chrono::milliseconds budget = hookBudgetOf(rawArgs);
  if (budget.count() <= 0) return tools.lockCall(root, st, rawArgs);

  std::string op, path, agent;
  if (Result<Json> j = parseJSON(rawArgs); j.isOk() && j->is_object()) {
    op = toLower(trimSpace(strField(*j, "op")));
    path = strField(*j, "path");
    agent = strField(*j, "agent");
  }
  // Keyed by root, agent and path. The lock is taken inside the work and not here, so waiting for
  // it counts against the budget.
  auto handle = std::make_shared<HookLockHandle>(hookLockMutex(hookLockKey(root, agent, path)));
  auto rec = std::make_shared<HookLateRec>();
  rec->kind = "lock";
  rec->root = root;
  auto work = [handle, tools, root, st, raw = std::string(rawArgs)] {
    handle->lock();
    // Releases the handle when lockCall throws, too.
    struct Release {
      HookLockHandle& h;
      ~Release() { h.release(); }
    } release{*handle};
    return tools.lockCall(root, st, raw);
  };
  auto finish = [op, budget](const HookLateRec& r) {
    hooksStatusLate("lock-" + op, budget + sinceTicket(r));
  };
  HookRunResult run = hookRun(budget, rec, work, finish);
  if (run.inTime) return run.text;
  // Reports the late call with the budget alone; finish reports it with the time it really took.
  hooksStatusLate("lock-" + op, budget);
  // The outcome is still open here, so the answer says pending and asks the caller to check before
  // writing.
  if (op == "acquire")
    return "ok: lock pending\nnotice: Zorvane is still taking the lock on " + path + " (over " +
           hookBudgetText(budget) +
           ", in a Team project the realtime link may be slow): a teammate may be editing it "
           "\xE2\x80\x94 check before overwriting.";
  return "ok: release queued (it completes in the background)";
}

}  // namespace zv::agents
