// The session registry's find-or-create with 10,000 registered sessions on
// one root: a new session (the naming scan over the registry, then the one
// record written to sessions.db, or kept in memory when the project's database
// is not open) and an existing one (a look-up). Runs in a temporary state
// folder; each new session is removed again outside the timing, so the
// registry keeps its size.
//
// The usage report of an agent task of 8,000 turns (with sub-agent threads,
// restarts and 2,000 reads) in a project of 500 other tasks of 20 turns each:
// agentBuildReport from the stored records, the project average included;
// median and p90 over the repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "agents/sessions.h"
#include "agents/tasks.h"
#include "agents/testing/sessions.h"
#include "agents/turns.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "projects/registry.h"
#include "reports/usagereport.h"

using namespace zv;
using namespace zv::agents;

namespace {

constexpr int kSessions = 10000;

struct Env {
  std::string root;
  SessionsDBPtr sdb;
  // One fixed instant serves as every stored time and as the "now" passed to the registry, so runs
  // do not depend on the wall clock.
  SysTime now = fromUnixSeconds(1767000000);
};

// Built on the first call and never freed. Callers fetch it before their timed loop, so filling
// the store is not measured.
Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    const std::string dir = zvbench::isolateState("zvagents", {"proj", "rep"}).string();
    if (dir.empty()) std::abort();
    e->root = dir + "/proj";
    e->sdb = projects::sdbRegistryGet(e->root).value();
    setAgentHostname([] { return std::string("bench"); });
    // 10,000 stored sessions of four host types, loaded by the first ensure.
    (void)e->sdb->sessions()->update([&](kv::Tx& tx) -> Status {
      kv::Bucket* b = tx.createBucketIfNotExists(kAgentSessionsBucket).value();
      const char* types[] = {"claude-code", "codex", "gemini", "cursor"};
      for (int i = 0; i < kSessions; ++i) {
        AgentSession s;
        s.AgentType = types[i % 4];
        // The code comes from the type and the host id "seed-<i>", so a later ensure with the same
        // pair finds this record.
        s.ID = agentSessionCode(s.AgentType, "seed-" + std::to_string(i));
        // Numbers run without gaps within each type: i = 0 to 3 all get 1, i = 4 to 7 get 2, and
        // the last four get 2500.
        s.Name = agentNameBase(s.AgentType) + " " + std::to_string(i / 4 + 1);
        s.Root = e->root;
        s.Source = "hook";
        s.Status = "active";
        s.Started = s.LastSeen = e->now;
        (void)b->put(s.ID, encodeAgentSession(s));
      }
      return Status::ok();
    });
    (void)agentSessionEnsure(e->root, e->sdb, "claude-code", "seed-0", "hook", e->now);
    return e;
  }();
  return *e;
}

// With stored false the null database keeps the session in memory. The counter restarts at 0 on
// each call of this function, so ids recur between runs; that still measures a new session because
// each one is removed before the next iteration.
void ensureNew(benchmark::State& state, bool stored) {
  Env& e = env();
  int64_t i = 0;
  for (auto _ : state) {
    std::string id = std::string(stored ? "s-" : "m-") + std::to_string(i++);
    auto s = agentSessionEnsure(e.root, stored ? e.sdb : nullptr, "claude-code", id, "hook", e.now);
    benchmark::DoNotOptimize(s);
    // The removal needs the id that ensure returned, so it has to happen inside the loop, with the
    // clock stopped around it.
    state.PauseTiming();
    agentRegistryRemove({{s->ID}, {}, false, false});
    state.ResumeTiming();
  }
  state.counters["sessions"] = kSessions;
}

void BM_EnsureNewSessionInMemory(benchmark::State& state) {
  ensureNew(state, false);
}
void BM_EnsureNewSessionStored(benchmark::State& state) {
  ensureNew(state, true);
}
// The seeds looked up are 1, 5, 9 and so on to 7997. Each has i % 4 == 1, the "codex" slot of the
// seeding loop; another type or step would miss the stored records and measure creation instead.
void BM_EnsureExistingSession(benchmark::State& state) {
  Env& e = env();
  int i = 0;
  for (auto _ : state) {
    auto s = agentSessionEnsure(e.root, e.sdb, "codex",
                                "seed-" + std::to_string(1 + 4 * (i++ % 2000)), "hook", e.now);
    benchmark::DoNotOptimize(s);
  }
}

constexpr int kReportTurns = 8000;
constexpr int kOtherTasks = 500;
constexpr int kOtherTurns = 20;

// The report project: its root and the task of 8,000 turns.
struct ReportEnv {
  std::string root;
  AgentTask task;
  SysTime now;
};

// Calls env() first, because the "rep" folder lies beside "proj" in the isolated folder made
// there. It is also built once and kept.
ReportEnv& reportEnv() {
  static ReportEnv* r = [] {
    Env& e = env();
    auto* r = new ReportEnv;
    r->root = std::filesystem::path(e.root).parent_path().string() + "/rep";
    r->now = e.now;
    SessionsDBPtr sdb = projects::sdbRegistryGet(r->root).value();
    const char* models[] = {"claude-sonnet-4-20250514", "claude-opus-4-1", "claude-haiku-4-5"};
    // Adding 1000000 gives every key seven digits, so keys sort as text in turn order: turn 9 is
    // 1000009 and turn 10 is 1000010. The turn is copied so that the caller's stays unchanged.
    auto putTurn = [](kv::Bucket* b, const std::string& task, int i, const AgentTurn& t) {
      AgentTurn k = t;
      k.Key = std::to_string(1000000 + i);
      (void)b->put(task + "|" + k.Key, encodeJSON(agentTurnToJson(k)));
    };
    (void)sdb->sessions()->update([&](kv::Tx& tx) -> Status {
      kv::Bucket* tasks = tx.createBucketIfNotExists(kAgentTasksBucket).value();
      kv::Bucket* turns = tx.createBucketIfNotExists(kAgentTurnsBucket).value();
      kv::Bucket* reads = tx.createBucketIfNotExists(kAgentReadsBucket).value();
      auto task = [&](const std::string& id) {
        AgentTask t;
        t.ID = id;
        t.Kind = "agentic";
        t.StartedBy = "user";
        t.Root = r->root;
        t.Status = "done";
        t.Created = t.Updated = r->now;
        (void)tasks->put(t.ID, encodeAgentTask(t));
        return t;
      };
      r->task = task("t-big");
      // Early enough that nothing lies in the future: the last big-task turn falls 13 * 7999 s,
      // about 28.9 hours, after the start.
      const SysTime start = r->now - std::chrono::hours(30);
      for (int i = 0; i < kReportTurns; ++i) {
        AgentTurn t;
        // Every fifth turn belongs to a sub-agent. Those i values modulo 40 are 4, 9, 14 up to 39,
        // which makes eight sub-agent threads with 200 turns each.
        t.Thread = i % 5 == 4 ? "agent-" + std::to_string(i % 40) : "main";
        t.TS = start + std::chrono::seconds(13 * i);
        t.Model = models[i % 3];
        t.In = 50 + i % 200;
        t.Out = 300 + i % 700;
        // Turns 0, 50, 100 and so on carry the large value together with the restart flag and its
        // cause below, 160 turns in all. They are multiples of five, so they all fall on "main".
        t.CW5 = i % 50 == 0 ? 40000 : 800;
        t.CR = 30000 + i * 3;
        t.Restart = i % 50 == 0;
        t.Inval = i % 333 == 0;
        t.Cause = t.Restart ? "idle" : "";
        putTurn(turns, r->task.ID, i, t);
      }
      for (int i = 0; i < 2000; ++i) {
        AgentRead rd;
        rd.TS = start + std::chrono::seconds(50 * i);
        rd.Thread = i % 4 == 0 ? "agent-3" : "main";
        // The 2,000 reads cover 300 paths, so each file is read six or seven times.
        rd.Path = "src/file" + std::to_string(i % 300) + ".go";
        rd.Chars = 1200;
        (void)reads->put(agentReadKey(r->task.ID, rd.TS), encodeJSON(agentReadToJson(rd)));
      }
      for (int o = 0; o < kOtherTasks; ++o) {
        const std::string id = "t-other-" + std::to_string(o);
        task(id);
        for (int i = 0; i < kOtherTurns; ++i) {
          AgentTurn t;
          t.Thread = "main";
          // Tasks start a minute apart and each spans 19 seconds, so their turns never overlap in
          // time.
          t.TS = start + std::chrono::minutes(o) + std::chrono::seconds(i);
          t.Model = models[(o + i) % 3];
          t.In = 100;
          t.Out = 400;
          t.CW5 = 900;
          t.CR = 20000;
          putTurn(turns, id, i, t);
        }
      }
      return Status::ok();
    });
    return r;
  }();
  return *r;
}

// The check guards against timing a report over missing data. The average must count exactly the
// 500 other tasks, so the big task is not part of it.
void BM_BuildUsageReport(benchmark::State& state) {
  ReportEnv& r = reportEnv();
  for (auto _ : state) {
    reports::AgentUsageReport rep = reports::agentBuildReport(r.now, r.task);
    benchmark::DoNotOptimize(rep);
    if (rep.Turns != kReportTurns || !rep.ProjectAvg || rep.ProjectAvg->Tasks != kOtherTasks)
      state.SkipWithError("the report does not cover the stored records");
  }
  state.counters["turns"] = kReportTurns;
  state.counters["other_tasks"] = kOtherTasks;
}

}  // namespace

// Each repetition yields the mean of its five iterations, so the median and p90 are taken over
// nine such means, not over single reports.
BENCHMARK(BM_BuildUsageReport)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(9)
    ->ComputeStatistics("p90",
                        [](const std::vector<double>& v) { return zvbench::percentile(v, 0.9); })
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EnsureNewSessionInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnsureNewSessionStored)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnsureExistingSession)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
