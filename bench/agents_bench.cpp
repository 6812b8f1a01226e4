// The session registry's find-or-create with 10,000 registered sessions on
// one root: a new session (the naming scan over the registry, then the one
// record written to sessions.db, or kept in memory when the project's database
// is not open) and an existing one (a look-up). Runs in a temporary state
// folder; each new session is removed again outside the timing, so the
// registry keeps its size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agents/sessions.h"
#include "common/timing.h"
#include "kv/kv.h"
#include "projects/registry.h"

using namespace zv;
using namespace zv::agents;

namespace {

constexpr int kSessions = 10000;

struct Env {
  std::string root;
  SessionsDBPtr sdb;
  SysTime now = fromUnixSeconds(1767000000);
};

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    const std::string dir = zvbench::isolateState("zvagents", {"proj"}).string();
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
        s.ID = agentSessionCode(s.AgentType, "seed-" + std::to_string(i));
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

void ensureNew(benchmark::State& state, bool stored) {
  Env& e = env();
  int64_t i = 0;
  for (auto _ : state) {
    std::string id = std::string(stored ? "s-" : "m-") + std::to_string(i++);
    auto s = agentSessionEnsure(e.root, stored ? e.sdb : nullptr, "claude-code", id, "hook", e.now);
    benchmark::DoNotOptimize(s);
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
void BM_EnsureExistingSession(benchmark::State& state) {
  Env& e = env();
  int i = 0;
  for (auto _ : state) {
    auto s = agentSessionEnsure(e.root, e.sdb, "codex",
                                "seed-" + std::to_string(1 + 4 * (i++ % 2000)), "hook", e.now);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BM_EnsureNewSessionInMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnsureNewSessionStored)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnsureExistingSession)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
